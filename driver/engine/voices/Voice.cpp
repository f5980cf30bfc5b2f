// 2D voices: setup, start and stop, the update rule, SetPan, channel and positional mixing.
#include "Voice.h"

#include <emmintrin.h>
#include <string.h>

#include "MixBus.h"
#include "Panning.h"
#include "PcmFetch.h"
#include "SoundEngine.h"

namespace
{
// Plane group of an engine plane: 0 L/R, 1 Ls/Rs, 2 C/LFE, 3 Lb/Rb.
inline ULONG GroupOf(ULONG ulPlane)
{
    return ulPlane / 2;
}

const float kFloatZeroGain = 1e-10f;

float FallbackRising[STAGE_RAMP_LENGTH];
float FallbackFalling[STAGE_RAMP_LENGTH];
bool FallbackReady = false;

void MakeFallbackRamps()
{
    if (FallbackReady)
    {
        return;
    }
    for (ULONG i = 0; i < STAGE_RAMP_LENGTH; i++)
    {
        FallbackRising[i] = static_cast<float>(i) / static_cast<float>(STAGE_RAMP_LENGTH);
        FallbackFalling[i] =
            static_cast<float>(STAGE_RAMP_LENGTH - i) / static_cast<float>(STAGE_RAMP_LENGTH);
    }
    FallbackReady = true;
}
} // namespace

C2DVoice::C2DVoice(ULONG ulVariant, const MIX_KERNELS* pKernels, const MIX_KERNELS* const* ppPassKernels)
    : m_ulVariant(ulVariant), m_ulPlaying(0), m_pKernels(pKernels), m_ppPassKernels(ppPassKernels),
      m_pSource(nullptr), m_pHistory(nullptr), m_ullFramesMixed(0), m_ulFullScale(0), m_ulPositional(0),
      m_ulUpdateState(VOICE_UPDATE_NONE), m_ulMonoPair(0), m_ulCrossFade(0),
      m_ulBlockFrames(0), m_aulCurrent{}, m_pEngine(nullptr), m_pLink(nullptr), m_pBus(nullptr), m_ulHold(0),
      m_ulMultiOutput(0), m_ulPlaneMask(0), m_ulFourSpeaker(0), m_ulRampFrames(0), m_ulRateCapped(0),
      m_ulRate(0), m_ulSourceChannels(0), m_aulApplied{}, m_ausAppliedDelay{}, m_ausTargetDelay{},
      m_aulTarget{}, m_Format{}, m_ulOutputChannels(2), m_ulFloatSamples(ulVariant == VOICE_VARIANT_FLOAT),
      m_ulFloatOutput(ulVariant == VOICE_VARIANT_FLOAT),
      m_ulPlaneSamples(0), m_aulPending{}, m_Current{}, m_Pending{}, m_SteadyEars{}, m_ulSteadyEarsCached(0),
      m_pflRising(nullptr), m_pflFalling(nullptr), m_ulTableLength(0), m_ulLastLevel(0), m_ulRampShift(32)
{
    MakeFallbackRamps();
}

C2DVoice::~C2DVoice()
{
    SafeRelease(m_pLink);
    m_pSource = nullptr; // not referenced: the source owns the voice
    if (m_pHistory)
    {
        FreeAligned(m_pHistory);
    }
}

C2DVoiceMmx::~C2DVoiceMmx() = default;
C2DVoiceSse2::~C2DVoiceSse2() = default;
C2DVoiceFloat::~C2DVoiceFloat() = default;

HRESULT C2DVoice::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (!ppv)
    {
        return E_INVALIDARG;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioStream) ||
        IsEqualGUID(riid, IID_ISoundBuffer))
    {
        return EngineReturnInterface(static_cast<ISoundBuffer*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_I3DSoundBuffer))
    {
        return EngineReturnInterface(static_cast<I3DSoundBuffer*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_IAudioNode))
    {
        return EngineReturnInterface(static_cast<IAudioNode*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG C2DVoice::BlockFramesForRate(ULONG ulRate)
{
    return ulRate <= 44100 ? static_cast<ULONG>(static_cast<ULONGLONG>(ulRate) * 128 / 44100)
                           : static_cast<ULONG>(static_cast<ULONGLONG>(ulRate) * 256 / 48000);
}

SHORT C2DVoice::ScaleGain(ULONG ulGain, ULONG ulFullScale)
{
    if (ulGain > 0xFFFF)
    {
        ulGain = 0xFFFF;
    }
    return static_cast<SHORT>(ulFullScale ? (ulGain + 1) >> 2 : (ulGain * 2 / 3) >> 2);
}

SHORT C2DVoice::ScalePositionalGain(ULONG ulGain)
{
    if (ulGain > 0xFFFF)
    {
        ulGain = 0xFFFF;
    }
    ULONG ul = (ulGain * 2 / 3) >> 2;
    return static_cast<SHORT>(ul == 0x3FFF ? 0x4000 : ul);
}

float C2DVoice::FloatGain(ULONG ulGain, BOOL bPositional) const
{
    if (bPositional && ulGain == 0)
    {
        return kFloatZeroGain;
    }
    // The integer voices' scale: 2/3 for positional gains and without the full-scale flag.
    const float kScale = bPositional || !m_ulFullScale ? 2.0f / (3.0f * 65536.0f) : 1.0f / 65536.0f;
    return (ulGain > 0xFFFF ? 0xFFFF : ulGain) * kScale;
}

HRESULT C2DVoice::Setup(const VOICE_SETUP& s)
{
    if (!s.pSource || (s.Format.wBitsPerSample != 16 && s.Format.wBitsPerSample != 32) ||
        s.Format.nChannels == 0 || s.Format.nChannels > VOICE_PLANES || s.Format.nSamplesPerSec == 0)
    {
        return E_INVALIDARG;
    }
    m_pEngine = s.pEngine;
    m_pBus = s.pBus;
    m_Format = s.Format;
    m_ulPositional = s.ulPositional ? 1 : 0;
    m_ulFourSpeaker = m_ulPositional && s.ulFourSpeakerAllowed;
    m_ulMultiOutput = m_ulFourSpeaker || s.ulBusChannels > 3;
    m_ulOutputChannels = s.ulBusChannels ? s.ulBusChannels : 2;
    if (m_ulMultiOutput && m_ulOutputChannels < 4)
    {
        m_ulOutputChannels = 4;
    }
    m_ulPlaneMask = (1u << (m_ulOutputChannels < VOICE_PLANES ? m_ulOutputChannels : VOICE_PLANES)) - 1;
    if (!m_ulMultiOutput)
    {
        m_ulPlaneMask &= ~0xCu;
    }
    m_ulFullScale = s.ulFullScale ? 1 : 0;
    m_ulHold = 0;
    m_ulPlaying = 0;
    m_ulUpdateState = VOICE_UPDATE_NONE;
    m_ulCrossFade = 0;
    for (ULONG i = 0; i < VOICE_PLANES; i++)
    {
        m_aulApplied[i] = 0xFFFF;
        m_aulTarget[i] = i < 2 ? 0xFFFF : 0;
        m_aulCurrent[i] = m_aulPending[i] = 0;
    }
    m_ausAppliedDelay[0] = m_ausAppliedDelay[1] = m_ausTargetDelay[0] = m_ausTargetDelay[1] = 0;
    m_Current = m_Pending = POSITIONAL{};
    m_ulSteadyEarsCached = 0;

    m_ulRate = s.Format.nSamplesPerSec;
    m_ulBlockFrames = BlockFramesForRate(m_ulRate);
    m_ulRampFrames = m_ulBlockFrames / 2;
    m_ulRampShift = 32;
    for (ULONG k = 0; k < 32; k++)
    {
        if (m_ulRampFrames == 1u << k)
        {
            m_ulRampShift = k;
        }
    }
    m_ulRateCapped = m_ulRate < 44100 ? m_ulRate : 44100;
    m_ulSourceChannels = s.Format.nChannels;
    m_ulFloatSamples = m_ulVariant == VOICE_VARIANT_FLOAT || s.Format.wBitsPerSample == 32;
    m_ulFloatOutput = m_ulFloatSamples;
    // Float voices, and integer voices of 16-bit samples (not the 32-bit float samples).
    m_ulMonoPair = !m_ulPositional && m_ulSourceChannels == 1 && m_ulOutputChannels >= 2 &&
                   (m_ulVariant == VOICE_VARIANT_FLOAT || !m_ulFloatSamples);
    m_pflRising = s.pflRising ? s.pflRising : FallbackRising;
    m_pflFalling = s.pflFalling ? s.pflFalling : FallbackFalling;
    m_ulTableLength = s.pflRising && s.ulTableLength ? s.ulTableLength : STAGE_RAMP_LENGTH;

    // The history first: a failure must leave nothing linked.
    m_ulPlaneSamples = VOICE_CARRY_SAMPLES + m_ulBlockFrames;
    SIZE_T cb = static_cast<SIZE_T>(VOICE_PLANES + 1) * m_ulPlaneSamples * SampleBytes();
    m_pHistory = static_cast<PUCHAR>(AllocateEngineObject(cb));
    if (!m_pHistory)
    {
        return E_OUTOFMEMORY;
    }
    memset(m_pHistory, 0, cb);

    // The source holds the voice (its SetSink) and drops it before it goes; a reference back would make a
    // cycle that frees the buffer inside its own ReleaseVoice.
    m_pSource = s.pSource;
    NTSTATUS status = m_pSource->SetSink(static_cast<ISoundBuffer*>(this));
    if (!NT_SUCCESS(status))
    {
        m_pSource = nullptr;
        return E_FAIL;
    }
    if (m_pEngine && m_pBus)
    {
        HRESULT hr = m_pEngine->Link(m_pBus, static_cast<IAudioNode*>(this), m_ulRate, 0, 0);
        if (FAILED(hr))
        {
            // Dropping or setting a sink only swaps the pointer; it cannot fail.
            m_pSource->SetSink(nullptr);
            m_pSource = nullptr;
            SafeRelease(m_pLink);
            return hr;
        }
        // 16-bit samples mix into the integer accumulators of a fixed-point stage.
        if (m_pLink && !m_ulFloatOutput)
        {
            static_cast<CBusLink*>(m_pLink)->SetIntegerSource(1);
        }
        // Mono voices that read through the fetch's history read their source ahead. The mono pair's mixed
        // pull mixes its block straight after the client read: read ahead, that block would leave the
        // first-level cache before the mix while the other voices read theirs.
        if (m_pLink && m_ulSourceChannels == 1 && !m_ulMonoPair &&
            (m_ulVariant == VOICE_VARIANT_FLOAT || m_ulPositional || !m_ulFloatSamples))
        {
            static_cast<CBusLink*>(m_pLink)->SetReadAhead(1);
        }
    }
    return S_OK;
}

NTSTATUS C2DVoice::SetSink(IAudioStream* pSink)
{
    if (pSink)
    {
        pSink->AddRef();
    }
    IAudioStream* pOld = m_pLink;
    m_pLink = pSink;
    if (pOld)
    {
        pOld->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS C2DVoice::Start()
{
    if (m_ulPlaying)
    {
        return STATUS_SUCCESS;
    }
    memcpy(m_aulApplied, m_aulTarget, sizeof(m_aulApplied));
    m_ausAppliedDelay[0] = m_ausTargetDelay[0];
    m_ausAppliedDelay[1] = m_ausTargetDelay[1];
    m_ulUpdateState = VOICE_UPDATE_AT_ONCE;
    m_ulPlaying = 1;
    m_ullFramesMixed = 0;
    if (m_pLink)
    {
        // The link's Start and Stop only switch it; they cannot fail.
        m_pLink->Start();
    }
    return STATUS_SUCCESS;
}

NTSTATUS C2DVoice::Stop()
{
    ClearCarry(m_ulVariant == VOICE_VARIANT_FLOAT);
    if (m_pLink)
    {
        // The link's Start and Stop only switch it; they cannot fail.
        m_pLink->Stop();
    }
    m_ulPlaying = 0;
    return STATUS_SUCCESS;
}

NTSTATUS C2DVoice::SetVolume(const ULONG* pulLevels)
{
    if (!pulLevels)
    {
        return E_INVALIDARG;
    }
    m_aulTarget[0] = pulLevels[0];
    m_aulTarget[1] = pulLevels[1];
    Update(VOICE_UPDATE_CROSSFADE);
    return STATUS_SUCCESS;
}

HRESULT C2DVoice::SetChannelVolume(LONG lIndex, ULONG ulLevel)
{
    if (lIndex == -1)
    {
        for (ULONG i = 0; i < m_ulSourceChannels; i++)
        {
            m_aulTarget[i] = ulLevel;
        }
    }
    else if (lIndex >= 0 && static_cast<ULONG>(lIndex) < VOICE_PLANES)
    {
        m_aulTarget[lIndex] = ulLevel;
    }
    else
    {
        return E_INVALIDARG;
    }
    Update(VOICE_UPDATE_CROSSFADE);
    return S_OK;
}

NTSTATUS C2DVoice::GetPosition(PULONG pulFrames)
{
    if (!pulFrames)
    {
        return E_INVALIDARG;
    }
    *pulFrames = m_ulRate ? static_cast<ULONG>(m_ullFramesMixed * 44100 / m_ulRate) : 0;
    return STATUS_SUCCESS;
}

NTSTATUS C2DVoice::SetPosition(ULONG ulFrames)
{
    m_ullFramesMixed = m_ulRate ? static_cast<ULONGLONG>(ulFrames) * m_ulRate / 44100 : 0;
    return STATUS_SUCCESS;
}

HRESULT C2DVoice::SetPan(LONG lAzimuth, LONG lElevation, ULONG ulLeftDelay, ULONG ulRightDelay,
                         ULONG ulLeftLevel, ULONG ulRightLevel, ULONG ulFront, ULONG ulRear)
{
    m_ausTargetDelay[0] = ulLeftDelay > VOICE_CARRY_SAMPLES ? VOICE_CARRY_SAMPLES : ulLeftDelay;
    m_ausTargetDelay[1] = ulRightDelay > VOICE_CARRY_SAMPLES ? VOICE_CARRY_SAMPLES : ulRightDelay;
    if (ulLeftLevel > 0xFFFF)
    {
        ulLeftLevel = 0xFFFF;
    }
    if (ulRightLevel > 0xFFFF)
    {
        ulRightLevel = 0xFFFF;
    }
    if (ulFront > 0x10000)
    {
        ulFront = 0x10000;
    }
    if (ulRear > 0x10000)
    {
        ulRear = 0x10000;
    }
    if (m_ulFourSpeaker && lAzimuth != -180)
    {
        const float kInv90 = 0.011111111f;
        LONG a = lAzimuth;
        float h;
        if (a < 0)
        {
            h = a >= -44 ? (45 - a) * kInv90 : a >= -134 ? 1.0f : (a + 225) * kInv90;
            h = h < 0.0f ? 0.0f : h > 1.0f ? 1.0f : h; // azimuths outside -180..180 stay in range
            ulLeftLevel = static_cast<ULONG>(h * ulLeftLevel);
            ulRightLevel = static_cast<ULONG>((1.0f - h) * ulRightLevel);
        }
        else
        {
            h = a <= 44 ? (a + 45) * kInv90 : a < 135 ? 1.0f : (225 - a) * kInv90;
            h = h < 0.0f ? 0.0f : h > 1.0f ? 1.0f : h;
            ulLeftLevel = static_cast<ULONG>((1.0f - h) * ulLeftLevel);
            ulRightLevel = static_cast<ULONG>(h * ulRightLevel);
        }
    }
    // One store of the four: the update reads them back four at a time.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(m_aulTarget),
                     _mm_setr_epi32(static_cast<int>((static_cast<ULONGLONG>(ulLeftLevel) * ulFront) >> 16),
                                    static_cast<int>((static_cast<ULONGLONG>(ulFront) * ulRightLevel) >> 16),
                                    static_cast<int>((static_cast<ULONGLONG>(ulRear) * ulLeftLevel) >> 16),
                                    static_cast<int>((static_cast<ULONGLONG>(ulRear) * ulRightLevel) >> 16)));
    // Every variant: the float voice pans a 5.1 or 7.1 bus as the integer voices do.
    if (m_ulOutputChannels == 6)
    {
        PanGains51(lAzimuth, lElevation, &m_aulTarget[0], &m_aulTarget[1], &m_aulTarget[4]);
    }
    else if (m_ulOutputChannels == 8)
    {
        PanGains71(lAzimuth, lElevation, &m_aulTarget[0], &m_aulTarget[1], &m_aulTarget[4], &m_aulTarget[2],
                   &m_aulTarget[3], &m_aulTarget[6], &m_aulTarget[7]);
    }
    if (m_ulPlaying)
    {
        Update(VOICE_UPDATE_CROSSFADE);
    }
    return S_OK;
}

void C2DVoice::Update(ULONG ulState)
{
    if (!m_ulPlaying)
    {
        return;
    }
    // Every plane counts, the LFE plane too: a change of it alone must be heard. A plane holds when the
    // target is within 1 of the applied gain (t == a, t == a + 1 or a == t + 1 without wrapping round) and
    // did not go to 0; four planes at a time.
    static_assert(VOICE_PLANES == 8, "two quarters of planes");
    const __m128i ones = _mm_set1_epi32(-1);
    const __m128i zero = _mm_setzero_si128();
    auto Holds = [&](ULONG q) {
        __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_aulTarget + q));
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_aulApplied + q));
        __m128i aZero = _mm_cmpeq_epi32(a, zero);
        __m128i below = _mm_andnot_si128(aZero, _mm_cmpeq_epi32(a, _mm_sub_epi32(t, ones)));
        __m128i near = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi32(t, a), _mm_cmpeq_epi32(t, _mm_sub_epi32(a, ones))), below);
        __m128i dropped = _mm_andnot_si128(aZero, _mm_cmpeq_epi32(t, zero));
        return _mm_andnot_si128(dropped, near);
    };
    BOOL bSame = _mm_movemask_epi8(_mm_and_si128(Holds(0), Holds(4))) == 0xFFFF;
    if (m_ulPositional &&
        (m_ausTargetDelay[0] != m_ausAppliedDelay[0] || m_ausTargetDelay[1] != m_ausAppliedDelay[1]))
    {
        bSame = FALSE;
    }
    if (bSame)
    {
        return;
    }
    memcpy(m_aulApplied, m_aulTarget, sizeof(m_aulApplied));
    m_ulSteadyEarsCached = 0;
    if (m_ulPositional)
    {
        m_ausAppliedDelay[0] = m_ausTargetDelay[0];
        m_ausAppliedDelay[1] = m_ausTargetDelay[1];
    }
    if (m_ulUpdateState != VOICE_UPDATE_AT_ONCE)
    {
        m_ulUpdateState = ulState;
    }
}

PVOID C2DVoice::HistoryPlane(ULONG ulPlane) const
{
    return m_pHistory +
           (static_cast<SIZE_T>(ulPlane) * m_ulPlaneSamples + VOICE_CARRY_SAMPLES) * SampleBytes();
}

const void* C2DVoice::Delayed(ULONG ulDelay, ULONG ulOffset) const
{
    ULONG sb = SampleBytes();
    PUCHAR pStart = static_cast<PUCHAR>(HistoryPlane(0));
    return pStart - static_cast<SIZE_T>(ulDelay) * sb + static_cast<SIZE_T>(ulOffset) * sb;
}

void C2DVoice::ClearCarry(BOOL bWhole)
{
    if (!m_pHistory)
    {
        return;
    }
    for (ULONG p = 0; p <= VOICE_PLANES; p++)
    {
        PUCHAR pBase = m_pHistory + static_cast<SIZE_T>(p) * m_ulPlaneSamples * SampleBytes();
        memset(pBase, 0, (bWhole ? m_ulPlaneSamples : VOICE_CARRY_SAMPLES) * SampleBytes());
    }
}

void C2DVoice::CarryOver(ULONG ulFrames)
{
    // The last 64 samples go in front of the history for the next block's delayed reads (they may overlap
    // the carry area when the block is shorter than 64 frames).
    PUCHAR pBase = m_pHistory;
    ULONG sb = SampleBytes();
    if (sb == 2)
    {
        Copy128Bytes(pBase, pBase + static_cast<SIZE_T>(ulFrames) * 2);
    }
    else
    {
        memmove(pBase, pBase + static_cast<SIZE_T>(ulFrames) * 4, VOICE_CARRY_SAMPLES * 4);
    }
}

void C2DVoice::PullSource(ULONG ulFrames)
{
    if (m_ulSourceChannels == 1)
    {
        // A pull refuses only a missing client or plane; the read goes on with the history as it is.
        m_pSource->Pull(HistoryPlane(0), ulFrames);
    }
    else if (m_ulSourceChannels == 2)
    {
        m_pSource->PullStereo(static_cast<float*>(HistoryPlane(VOICE_PLANES)),
                              static_cast<float*>(HistoryPlane(0)), static_cast<float*>(HistoryPlane(1)),
                              ulFrames);
    }
    else
    {
        PCM_PLANES planes{};
        for (ULONG p = 0; p < m_ulSourceChannels; p++)
        {
            planes.apPlanes[p] = HistoryPlane(p);
        }
        m_pSource->Pull(&planes, ulFrames);
    }
}

NTSTATUS C2DVoice::Read(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulPlanes, ULONG ulFrames,
                        ULONG ulPass)
{
    if (!m_ulPlaying || !m_pSource || !m_pHistory)
    {
        return STATUS_SUCCESS;
    }
    if ((ulPass == VOICE_PASS_POSITIONAL && !m_ulPositional) ||
        (ulPass == VOICE_PASS_NON_POSITIONAL && m_ulPositional))
    {
        return STATUS_SUCCESS;
    }
    if (ulFrames > m_ulBlockFrames)
    {
        ulFrames = m_ulBlockFrames; // the stage of this rate never carries more than one block
    }
    if (m_ulMonoPair && !m_ulCrossFade && m_ulUpdateState != VOICE_UPDATE_CROSSFADE && ppPlanes[0] &&
        ppPlanes[1])
    {
        // MixChannels' mono pair without a cross-fade, its plane bookkeeping reduced to group 0's flag (both
        // planes store on the group's first writer, which then sets the flag), fetched and mixed in one pass
        // where the source can (an integer voice's 16-bit samples into the 32-bit accumulators with its
        // kernel and Q14 gains).
        if (m_ulUpdateState == VOICE_UPDATE_AT_ONCE)
        {
            memcpy(m_aulCurrent, m_aulApplied, sizeof(m_aulCurrent));
        }
        m_ulUpdateState = VOICE_UPDATE_NONE;
        PULONG pPresent = ppPresent[0];
        BOOL bAcc = pPresent && *pPresent;
        AUDIO_MIX_PAIR mix = {ppPlanes[0], ppPlanes[1], 0.0f, 0.0f, bAcc, bAcc, nullptr, 0, 0};
        if (m_ulVariant == VOICE_VARIANT_FLOAT)
        {
            mix.flGainA = FloatGain(m_aulCurrent[0], FALSE);
            mix.flGainB = FloatGain(m_aulCurrent[1], FALSE);
        }
        else
        {
            mix.pfnFixed2 = Kernels()->MixInt16FixedGain2;
            mix.sGainA = ScaleGain(m_aulCurrent[0], m_ulFullScale);
            mix.sGainB = ScaleGain(m_aulCurrent[1], m_ulFullScale);
        }
        NTSTATUS status = m_pSource->PullMixPair(&mix, ulFrames);
        if (status != STATUS_SUCCESS)
        {
            PullSource(ulFrames);
            MixPlanePair(ppPlanes[0], ppPlanes[1], HistoryPlane(0), ulFrames, m_aulCurrent[0],
                         m_aulCurrent[1], bAcc, bAcc, FALSE);
        }
        if (pPresent && !bAcc)
        {
            *pPresent = 1;
        }
        m_ullFramesMixed += ulFrames;
        return STATUS_SUCCESS;
    }
    PullSource(ulFrames);
    // A steady positional block leaves out the planes the voice does not write itself (its record says
    // which it writes).
    if (m_ulPositional && m_ulUpdateState == VOICE_UPDATE_NONE && !m_ulCrossFade &&
        MixSteadyEars(ppPlanes, ppPresent, ulFrames))
    {
        CarryOver(ulFrames);
        m_ullFramesMixed += ulFrames;
        return STATUS_SUCCESS;
    }
    if (m_ulPositional && MixMovingEars(ppPlanes, ppPresent, ulPlanes, ulFrames))
    {
        m_ullFramesMixed += ulFrames;
        return STATUS_SUCCESS;
    }
    // Only the planes the voice writes: its output count, the rear pair only with multiple outputs (every
    // read passes VOICE_PLANES entries).
    float* apPlanes[VOICE_PLANES];
    const ULONG ulMask = WrittenPlanes(ulPlanes);
    for (ULONG p = 0; p < VOICE_PLANES; p++)
    {
        apPlanes[p] = (ulMask >> p) & 1 ? ppPlanes[p] : nullptr;
    }
    if (m_ulPositional)
    {
        MixPositional(apPlanes, ppPresent, ulFrames);
    }
    else
    {
        MixChannels(apPlanes, ppPresent, ulFrames);
    }
    m_ullFramesMixed += ulFrames;
    return STATUS_SUCCESS;
}

// Present-flag bookkeeping of one read: the first writer of a group stores, later contributions add; a
// group's plane that the voice leaves out is cleared when the voice was its first writer.
struct CPlaneWrites
{
    CPlaneWrites(float* const* ppPlanes, PULONG const* ppPresent)
        : m_ppPlanes(ppPlanes), m_ppPresent(ppPresent)
    {
        for (ULONG g = 0; g < 4; g++)
        {
            m_abWasPresent[g] = m_ppPresent[g] && *m_ppPresent[g];
        }
    }
    BOOL Accumulate(ULONG p)
    {
        BOOL b = m_abWasPresent[GroupOf(p)] || (m_ulWritten & (1u << p));
        m_ulWritten |= 1u << p;
        return b;
    }
    void Finish(ULONG ulFrames)
    {
        for (ULONG g = 0; g < 4; g++)
        {
            ULONG ulMask = 3u << (2 * g);
            if (m_abWasPresent[g] || !(m_ulWritten & ulMask))
            {
                continue;
            }
            for (ULONG p = 2 * g; p < 2 * g + 2; p++)
            {
                if (!(m_ulWritten & (1u << p)) && m_ppPlanes[p])
                {
                    memset(m_ppPlanes[p], 0, ulFrames * sizeof(float));
                }
            }
            if (m_ppPresent[g])
            {
                *m_ppPresent[g] = 1;
            }
        }
    }
    float* const* m_ppPlanes;
    PULONG const* m_ppPresent;
    BOOL m_abWasPresent[4];
    ULONG m_ulWritten = 0;
};

void C2DVoice::MixPlane(float* pOut, const void* pIn, ULONG ulFrames, ULONG ulGain, BOOL bAccumulate,
                        BOOL bPositional)
{
    if (ulFrames == 0)
    {
        return;
    }
    if (m_ulVariant == VOICE_VARIANT_FLOAT)
    {
        MixFloatGain(pOut, static_cast<const float*>(pIn), ulFrames, FloatGain(ulGain, bPositional), nullptr,
                     0, bAccumulate);
    }
    else if (m_ulFloatSamples)
    {
        MixFloatSampleGain(pOut, static_cast<const float*>(pIn), ulFrames, ulGain, bAccumulate);
    }
    else
    {
        SHORT g = bPositional ? ScalePositionalGain(ulGain) : ScaleGain(ulGain, m_ulFullScale);
        Kernels()->MixInt16FixedGain(reinterpret_cast<LONG*>(pOut), static_cast<const SHORT*>(pIn), ulFrames,
                                     g, bAccumulate);
    }
}

void C2DVoice::MixPlanePair(float* pOutA, float* pOutB, const void* pIn, ULONG ulFrames, ULONG ulGainA,
                            ULONG ulGainB, BOOL bAccumulateA, BOOL bAccumulateB, BOOL bPositional)
{
    if (ulFrames == 0)
    {
        return;
    }
    if (m_ulVariant == VOICE_VARIANT_FLOAT)
    {
        float a = FloatGain(ulGainA, bPositional), b = FloatGain(ulGainB, bPositional);
        MixFloatGain2(pOutA, pOutB, static_cast<const float*>(pIn), ulFrames, a, b, bAccumulateA,
                      bAccumulateB);
    }
    else if (m_ulFloatSamples)
    {
        MixPlane(pOutA, pIn, ulFrames, ulGainA, bAccumulateA, bPositional);
        MixPlane(pOutB, pIn, ulFrames, ulGainB, bAccumulateB, bPositional);
    }
    else
    {
        SHORT a = bPositional ? ScalePositionalGain(ulGainA) : ScaleGain(ulGainA, m_ulFullScale);
        SHORT b = bPositional ? ScalePositionalGain(ulGainB) : ScaleGain(ulGainB, m_ulFullScale);
        Kernels()->MixInt16FixedGain2(reinterpret_cast<LONG*>(pOutA), reinterpret_cast<LONG*>(pOutB),
                                      static_cast<const SHORT*>(pIn), ulFrames, a, b, bAccumulateA,
                                      bAccumulateB);
    }
}

void C2DVoice::RampPlane(float* pOut, const void* pIn, ULONG ulFrames, ULONG ulFrom, ULONG ulTo,
                         BOOL bAccumulate, BOOL bPositional)
{
    // Falling from the current gain and rising to the pending one over the ramp.
    if (m_ulVariant == VOICE_VARIANT_FLOAT)
    {
        ULONG ulStep = static_cast<ULONG>((static_cast<ULONGLONG>(m_ulTableLength) << 16) / ulFrames);
        float gFrom = FloatGain(ulFrom, bPositional), gTo = FloatGain(ulTo, bPositional);
        MixFloatGain(pOut, static_cast<const float*>(pIn), ulFrames, gFrom, m_pflFalling, ulStep,
                     bAccumulate);
        MixFloatGain(pOut, static_cast<const float*>(pIn), ulFrames, gTo, m_pflRising, ulStep, TRUE);
        return;
    }
    SHORT G = bPositional ? ScalePositionalGain(ulFrom) : ScaleGain(ulFrom, m_ulFullScale);
    SHORT P = bPositional ? ScalePositionalGain(ulTo) : ScaleGain(ulTo, m_ulFullScale);
    SHORT sFall = static_cast<SHORT>(-(G / static_cast<LONG>(ulFrames)));
    SHORT sRise = static_cast<SHORT>(P / static_cast<LONG>(ulFrames));
    LONG* pl = reinterpret_cast<LONG*>(pOut);
    const SHORT* ps = static_cast<const SHORT*>(pIn);
    Kernels()->MixInt16RampedGain8(pl, ps, ulFrames, G, sFall, bAccumulate);
    Kernels()->MixInt16RampedGain8(pl, ps, ulFrames, 0, sRise, TRUE);
}

void C2DVoice::MixChannels(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulFrames)
{
    CPlaneWrites writes(ppPlanes, ppPresent);
    if (m_ulUpdateState == VOICE_UPDATE_AT_ONCE)
    {
        memcpy(m_aulCurrent, m_aulApplied, sizeof(m_aulCurrent));
        m_ulCrossFade = 0;
    }
    else if (m_ulUpdateState == VOICE_UPDATE_CROSSFADE)
    {
        memcpy(m_aulPending, m_aulApplied, sizeof(m_aulPending));
        m_ulCrossFade = 1;
    }
    m_ulUpdateState = VOICE_UPDATE_NONE;

    ULONG ulPlanes = m_ulSourceChannels <= 2   ? 2
                     : m_ulSourceChannels <= 4 ? 4
                     : m_ulSourceChannels <= 6 ? 6
                                               : 8;
    auto Source = [&](ULONG p) { return HistoryPlane(m_ulSourceChannels == 1 ? 0 : p); };

    if (m_ulFloatSamples && m_ulVariant != VOICE_VARIANT_FLOAT)
    {
        // 32-bit samples of an integer voice: the applied gains, no ramp.
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            if (ppPlanes[p])
            {
                MixPlane(ppPlanes[p], Source(p), ulFrames, m_aulApplied[p], writes.Accumulate(p), FALSE);
            }
        }
        m_ulCrossFade = 0;
        writes.Finish(ulFrames);
        return;
    }

    if (!m_ulCrossFade)
    {
        if (m_ulSourceChannels == 1 && ppPlanes[0] && ppPlanes[1])
        {
            // A mono source into both planes of the pair in one pass.
            BOOL bAcc0 = writes.Accumulate(0);
            BOOL bAcc1 = writes.Accumulate(1);
            MixPlanePair(ppPlanes[0], ppPlanes[1], Source(0), ulFrames, m_aulCurrent[0], m_aulCurrent[1],
                         bAcc0, bAcc1, FALSE);
            writes.Finish(ulFrames);
            return;
        }
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            if (ppPlanes[p])
            {
                MixPlane(ppPlanes[p], Source(p), ulFrames, m_aulCurrent[p], writes.Accumulate(p), FALSE);
            }
        }
        writes.Finish(ulFrames);
        return;
    }

    // Cross-fade: nothing at all only when every source plane is silent before and after.
    BOOL bSilent = TRUE;
    for (ULONG p = 0; p < ulPlanes; p++)
    {
        if (m_aulCurrent[p] || m_aulPending[p])
        {
            bSilent = FALSE;
        }
    }
    if (!bSilent)
    {
        ULONG ulRamp = m_ulRampFrames < ulFrames ? m_ulRampFrames : ulFrames;
        if (ulRamp == 0)
        {
            ulRamp = ulFrames;
        }
        ULONG sb = SampleBytes();
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            if (!ppPlanes[p])
            {
                continue;
            }
            BOOL bAcc = writes.Accumulate(p);
            RampPlane(ppPlanes[p], Source(p), ulRamp, m_aulCurrent[p], m_aulPending[p], bAcc, FALSE);
            MixPlane(ppPlanes[p] + ulRamp, static_cast<PUCHAR>(Source(p)) + static_cast<SIZE_T>(ulRamp) * sb,
                     ulFrames - ulRamp, m_aulPending[p], bAcc, FALSE);
        }
    }
    memcpy(m_aulCurrent, m_aulPending, sizeof(m_aulCurrent));
    m_ulCrossFade = 0;
    writes.Finish(ulFrames);
}

void C2DVoice::CacheSteadyEars()
{
    const POSITIONAL& r = m_Current;
    STEADY_EARS& c = m_SteadyEars;
    c.ulAny = r.aEar[0].ulFront || r.aEar[1].ulFront || r.aEar[0].ulRear || r.aEar[1].ulRear;
    for (ULONG e = 0; e < 2; e++)
    {
        c.aulRear[e] = r.aEar[e].ulRear != 0 && ((m_ulPlaneMask >> (2 + e)) & 1);
        c.aulDelayBytes[e] = r.aEar[e].ulDelay * SampleBytes();
        c.asGains[e] = r.aEar[e].sFront;
        c.asGains[e + 2] = r.aEar[e].sRear;
        c.afGains[e] = FloatGain(r.aEar[e].ulFront, TRUE);
        c.afGains[e + 2] = r.aEar[e].ulRear ? FloatGain(r.aEar[e].ulRear, TRUE) : 0.0f;
    }
    // The centre and back feeds (5.1 and 7.1 buses).
    c.ulCentre = m_ulOutputChannels > 4 ? m_aulApplied[4] : 0;
    c.ulBack = m_ulOutputChannels > 6 ? m_aulApplied[6] : 0;
    c.sCentre = static_cast<SHORT>(c.ulCentre > 0x7FFF ? 0x7FFF : c.ulCentre);
    c.sBack = static_cast<SHORT>(c.ulBack > 0x7FFF ? 0x7FFF : c.ulBack);
    c.flCentre = c.sCentre * (1.0f / 32768.0f);
    c.flBack = c.sBack * (1.0f / 32768.0f);
    c.ulLevel = (r.aEar[0].ulFront + r.aEar[1].ulFront) / 2;
    m_ulSteadyEarsCached = 1;
}

BOOL C2DVoice::MixSteadyEars(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulFrames)
{
    BOOL bInteger = m_ulVariant != VOICE_VARIANT_FLOAT;
    auto Present = [ppPresent](ULONG g) { return ppPresent[g] && *ppPresent[g]; };
    // The stage's first writer stores: it leaves here before the record is kept, as MixPositional drops it.
    if ((bInteger && m_ulFloatSamples) || !ppPlanes[0] || !ppPlanes[1] || !Present(0))
    {
        return FALSE;
    }
    if (!m_ulSteadyEarsCached)
    {
        CacheSteadyEars();
    }
    const STEADY_EARS& c = m_SteadyEars;
    if (!c.ulAny)
    {
        return FALSE;
    }
    BOOL abRear[2] = {ppPlanes[2] && c.aulRear[0], ppPlanes[3] && c.aulRear[1]};
    if ((abRear[0] || abRear[1]) && !Present(1))
    {
        return FALSE;
    }
    ULONG ulCentre = ppPlanes[4] ? c.ulCentre : 0;
    BOOL abBack[2] = {c.ulBack && ppPlanes[6], c.ulBack && ppPlanes[7]};
    if ((ulCentre && !Present(2)) || ((abBack[0] || abBack[1]) && !Present(3)))
    {
        return FALSE;
    }
    PUCHAR pStart = static_cast<PUCHAR>(HistoryPlane(0));
    const void* pIn0 = pStart - c.aulDelayBytes[0];
    const void* pIn1 = pStart - c.aulDelayBytes[1];
    ULONG ulFeedDelay = m_ulRate == 44100 ? 32 : m_ulRate == 22050 ? 16 : 8;
    if (!bInteger)
    {
        MixFloatEars(ppPlanes, static_cast<const float*>(pIn0), static_cast<const float*>(pIn1), ulFrames,
                     c.afGains, abRear[0], abRear[1]);
        const float* pfl = reinterpret_cast<const float*>(pStart) - ulFeedDelay;
        if (ulCentre)
        {
            MixFloatGain(ppPlanes[4], pfl, ulFrames, c.flCentre, nullptr, 0, TRUE);
        }
        if (abBack[0] && abBack[1])
        {
            MixFloatGain2(ppPlanes[6], ppPlanes[7], pfl, ulFrames, c.flBack, c.flBack, TRUE, TRUE);
        }
        else
        {
            for (ULONG p = 6; p < 8; p++)
            {
                if (abBack[p - 6])
                {
                    MixFloatGain(ppPlanes[p], pfl, ulFrames, c.flBack, nullptr, 0, TRUE);
                }
            }
        }
        m_ulLastLevel = c.ulLevel;
        return TRUE;
    }
    Kernels()->MixInt16Ears(reinterpret_cast<LONG* const*>(ppPlanes), static_cast<const SHORT*>(pIn0),
                            static_cast<const SHORT*>(pIn1), ulFrames, c.asGains, abRear[0], abRear[1]);
    if (ulCentre || c.ulBack)
    {
        const SHORT* ps = reinterpret_cast<const SHORT*>(pStart) - ulFeedDelay;
        if (ulCentre)
        {
            Kernels()->MixInt16CentreFeed(reinterpret_cast<LONG*>(ppPlanes[4]), ps, ulFrames, c.sCentre);
        }
        if (abBack[0] && abBack[1])
        {
            MixInt16Feed2(reinterpret_cast<LONG*>(ppPlanes[6]), reinterpret_cast<LONG*>(ppPlanes[7]), ps,
                          ulFrames, c.sBack);
        }
        else
        {
            for (ULONG p = 6; p < 8; p++)
            {
                if (abBack[p - 6])
                {
                    Kernels()->MixInt16CentreFeed(reinterpret_cast<LONG*>(ppPlanes[p]), ps, ulFrames,
                                                  c.sBack);
                }
            }
        }
    }
    m_ulLastLevel = c.ulLevel;
    return TRUE;
}

// The pending update into a record: at once into the current one, a cross-fade into the pending one (per
// ear: delay, front gain = gain 0 or 1, rear gain = gain 2 or 3).
void C2DVoice::TakePositionalUpdate()
{
    auto FromApplied = [this](POSITIONAL* pRecord) {
        for (ULONG e = 0; e < 2; e++)
        {
            pRecord->aEar[e].ulDelay = m_ausAppliedDelay[e];
            pRecord->aEar[e].ulFront = m_aulApplied[e];
            pRecord->aEar[e].ulRear = m_aulApplied[e + 2];
            pRecord->aEar[e].sFront = ScalePositionalGain(m_aulApplied[e]);
            pRecord->aEar[e].sRear = ScalePositionalGain(m_aulApplied[e + 2]);
        }
    };
    if (m_ulUpdateState == VOICE_UPDATE_AT_ONCE)
    {
        FromApplied(&m_Current);
        m_ulCrossFade = 0;
    }
    else if (m_ulUpdateState == VOICE_UPDATE_CROSSFADE)
    {
        FromApplied(&m_Pending);
        m_ulCrossFade = 1;
    }
    m_ulUpdateState = VOICE_UPDATE_NONE;
}

BOOL C2DVoice::AllZero(const POSITIONAL& r)
{
    return !r.aEar[0].ulFront && !r.aEar[1].ulFront && !r.aEar[0].ulRear && !r.aEar[1].ulRear;
}

// The planes of ear e that a cross-fade writes, front first: each present one, except a rear plane that both
// records give gain 0. f(p, from, to, accumulate) for each, with the plane's write marked in writes.
template <class Ear, class F>
inline void ForEachRampedPlane(float* const* ppPlanes, CPlaneWrites& writes, ULONG e, const Ear& c,
                               const Ear& n, F f)
{
    for (ULONG ulRearPlane = 0; ulRearPlane < 2; ulRearPlane++)
    {
        ULONG p = e + 2 * ulRearPlane;
        ULONG ulFrom = ulRearPlane ? c.ulRear : c.ulFront;
        ULONG ulTo = ulRearPlane ? n.ulRear : n.ulFront;
        if (ppPlanes[p] && (!ulRearPlane || ulFrom || ulTo))
        {
            f(p, ulFrom, ulTo, writes.Accumulate(p));
        }
    }
}

// The ramp frames of the block, ear by ear: the falling ramps of the current record from its delay and the
// rising ramps of the pending record from its own. Returns the frames written: the ramp's length, or the
// whole block for integer voices of 16-bit samples, which mix the rest of the block at the pending record's
// gains here (the planes the rest writes are the ones the ramp wrote, and they store or add as the ramp did).
ULONG C2DVoice::CrossFadeEars(float* const* ppPlanes, CPlaneWrites& writes, ULONG ulFrames, BOOL* abRamped,
                              BOOL* abRampAcc)
{
    ULONG ulRamp = m_ulRampFrames < ulFrames ? m_ulRampFrames : ulFrames;
    if (ulRamp == 0)
    {
        ulRamp = ulFrames;
    }
    if (m_ulVariant == VOICE_VARIANT_FLOAT || m_ulFloatSamples)
    {
        for (ULONG e = 0; e < 2; e++)
        {
            const EAR& c = m_Current.aEar[e];
            const EAR& n = m_Pending.aEar[e];
            ForEachRampedPlane(ppPlanes, writes, e, c, n, [&](ULONG p, ULONG ulFrom, ULONG ulTo, BOOL bAcc) {
                abRamped[p] = TRUE;
                abRampAcc[p] = bAcc;
                // Falling from the current delay and rising from the pending one.
                RampPlane(ppPlanes[p], Delayed(c.ulDelay, 0), ulRamp, ulFrom, 0, bAcc, TRUE);
                RampPlane(ppPlanes[p], Delayed(n.ulDelay, 0), ulRamp, 0, ulTo, TRUE, TRUE);
            });
        }
        return ulRamp;
    }
    // Integer voices: each ear's planes in one pass of the cross-fade kernel (the falling ramp from the
    // current delay and the rising one from the pending delay of each plane). The gains are not negative, so
    // a ramp of the usual power-of-two length steps by a shift.
    ULONG ulShift = ulRamp == m_ulRampFrames ? m_ulRampShift : 32;
    auto RampStep = [&](SHORT g) { return ulShift < 32 ? g >> ulShift : g / static_cast<LONG>(ulRamp); };
    LONG* apl[4] = {};
    BOOL abAcc[4] = {};
    SHORT asTo[4] = {};
    for (ULONG e = 0; e < 2; e++)
    {
        const EAR& c = m_Current.aEar[e];
        const EAR& n = m_Pending.aEar[e];
        LONG* aplEar[2] = {};
        BOOL abAccEar[2] = {};
        SHORT asRamps[8] = {};
        ULONG k = 0;
        ForEachRampedPlane(ppPlanes, writes, e, c, n, [&](ULONG p, ULONG ulFrom, ULONG ulTo, BOOL bAcc) {
            SHORT G = ScalePositionalGain(ulFrom), P = ScalePositionalGain(ulTo);
            apl[p] = aplEar[k] = reinterpret_cast<LONG*>(ppPlanes[p]);
            abAcc[p] = abAccEar[k] = bAcc;
            asTo[p] = P;
            asRamps[4 * k] = G;
            asRamps[4 * k + 1] = static_cast<SHORT>(-RampStep(G));
            asRamps[4 * k + 3] = static_cast<SHORT>(RampStep(P));
            k++;
        });
        if (k)
        {
            Kernels()->MixInt16CrossFade8(
                aplEar[0], aplEar[1], static_cast<const SHORT*>(Delayed(c.ulDelay, 0)),
                static_cast<const SHORT*>(Delayed(n.ulDelay, 0)), ulRamp, asRamps, abAccEar[0], abAccEar[1]);
        }
    }
    // The rest of the block from the pending delays at the pending gains; a plane that adds at gain 0 is left
    // as it is.
    ULONG ulRest = ulFrames - ulRamp;
    if (ulRest == 0)
    {
        return ulFrames;
    }
    LONG* aplRest[4] = {};
    BOOL bAllAdd = TRUE;
    for (ULONG p = 0; p < 4; p++)
    {
        if (apl[p] && !(abAcc[p] && asTo[p] == 0))
        {
            aplRest[p] = apl[p] + ulRamp;
            bAllAdd = bAllAdd && abAcc[p];
        }
    }
    const SHORT* aps[2] = {static_cast<const SHORT*>(Delayed(m_Pending.aEar[0].ulDelay, ulRamp)),
                           static_cast<const SHORT*>(Delayed(m_Pending.aEar[1].ulDelay, ulRamp))};
    if (bAllAdd)
    {
        // Both ears in one pass of the ear kernel (the planes left out are at gain 0).
        Kernels()->MixInt16Ears(aplRest, aps[0], aps[1], ulRest, asTo, aplRest[2] != nullptr,
                                aplRest[3] != nullptr);
        return ulFrames;
    }
    for (ULONG e = 0; e < 2; e++)
    {
        if (aplRest[e] && aplRest[e + 2])
        {
            Kernels()->MixInt16FixedGain2(aplRest[e], aplRest[e + 2], aps[e], ulRest, asTo[e], asTo[e + 2],
                                          abAcc[e], abAcc[e + 2]);
        }
        else if (aplRest[e] || aplRest[e + 2])
        {
            ULONG p = aplRest[e] ? e : e + 2;
            Kernels()->MixInt16FixedGain(aplRest[p], aps[e], ulRest, asTo[p], abAcc[p]);
        }
    }
    return ulFrames;
}

// The current record from frame ulFrom to the end of the block: each ear's front and rear planes from its
// one delayed source, in one pass when both are written. After a ramp, a ramped plane stores or adds as the
// ramp did (abRamped/abRampAcc), and a ramped rear plane is written even when its gain is now 0.
void C2DVoice::MixEars(float* const* ppPlanes, CPlaneWrites& writes, ULONG ulFrom, ULONG ulFrames,
                       const BOOL* abRamped, const BOOL* abRampAcc)
{
    const POSITIONAL& r = m_Current;
    BOOL abWrite[4] = {};
    BOOL abAcc[4] = {};
    BOOL bAllAdd = TRUE;
    for (ULONG p = 0; p < 4; p++)
    {
        ULONG ulGain = p < 2 ? r.aEar[p].ulFront : r.aEar[p - 2].ulRear;
        if (!ppPlanes[p] || (p >= 2 && !ulGain && !abRamped[p]))
        {
            continue;
        }
        abWrite[p] = TRUE;
        abAcc[p] = abRamped[p] ? abRampAcc[p] : writes.Accumulate(p);
        bAllAdd = bAllAdd && abAcc[p];
    }
    ULONG n = ulFrames - ulFrom;
    if (n == 0)
    {
        return;
    }
    if (bAllAdd && abWrite[0] && abWrite[1] && m_ulVariant != VOICE_VARIANT_FLOAT && !m_ulFloatSamples)
    {
        // Integer voices adding into both front planes: both ears in one pass of the ear kernel.
        LONG* apl[4] = {};
        SHORT asGains[4];
        for (ULONG p = 0; p < 4; p++)
        {
            apl[p] = abWrite[p] ? reinterpret_cast<LONG*>(ppPlanes[p]) + ulFrom : nullptr;
            asGains[p] = ScalePositionalGain(p < 2 ? r.aEar[p].ulFront : r.aEar[p - 2].ulRear);
        }
        Kernels()->MixInt16Ears(apl, static_cast<const SHORT*>(Delayed(r.aEar[0].ulDelay, ulFrom)),
                                static_cast<const SHORT*>(Delayed(r.aEar[1].ulDelay, ulFrom)), n, asGains,
                                abWrite[2], abWrite[3]);
        return;
    }
    for (ULONG e = 0; e < 2; e++)
    {
        const BOOL abWrite2[2] = {abWrite[e], abWrite[e + 2]};
        const BOOL abAcc2[2] = {abAcc[e], abAcc[e + 2]};
        const void* pIn = Delayed(r.aEar[e].ulDelay, ulFrom);
        if (abWrite2[0] && abWrite2[1])
        {
            MixPlanePair(ppPlanes[e] + ulFrom, ppPlanes[e + 2] + ulFrom, pIn, n, r.aEar[e].ulFront,
                         r.aEar[e].ulRear, abAcc2[0], abAcc2[1], TRUE);
        }
        else if (abWrite2[0])
        {
            MixPlane(ppPlanes[e] + ulFrom, pIn, n, r.aEar[e].ulFront, abAcc2[0], TRUE);
        }
        else if (abWrite2[1])
        {
            MixPlane(ppPlanes[e + 2] + ulFrom, pIn, n, r.aEar[e].ulRear, abAcc2[1], TRUE);
        }
    }
}

// Centre and back feeds of 5.1 and 7.1 buses: the source at a fixed delay, Q15 gains.
void C2DVoice::FeedCentreAndBack(float* const* ppPlanes, CPlaneWrites& writes, ULONG ulFrames)
{
    ULONG ulDelay = m_ulRate == 44100 ? 32 : m_ulRate == 22050 ? 16 : 8;
    const SHORT* ps = static_cast<const SHORT*>(Delayed(ulDelay, 0));
    auto Feed = [&](ULONG p, ULONG ulGain) {
        if (!ppPlanes[p] || !ulGain)
        {
            return;
        }
        if (m_ulVariant == VOICE_VARIANT_FLOAT)
        {
            float g = (ulGain > 0x7FFF ? 0x7FFF : ulGain) * (1.0f / 32768.0f);
            MixFloatGain(ppPlanes[p], static_cast<const float*>(Delayed(ulDelay, 0)), ulFrames, g, nullptr, 0,
                         writes.Accumulate(p));
            return;
        }
        if (!writes.Accumulate(p))
        {
            memset(ppPlanes[p], 0, ulFrames * sizeof(LONG));
        }
        Kernels()->MixInt16CentreFeed(reinterpret_cast<LONG*>(ppPlanes[p]), ps, ulFrames,
                                      static_cast<SHORT>(ulGain > 0x7FFF ? 0x7FFF : ulGain));
    };
    if (m_ulOutputChannels > 4)
    {
        Feed(4, m_aulApplied[4]);
    }
    if (m_ulOutputChannels > 6)
    {
        Feed(6, m_aulApplied[6]);
        Feed(7, m_aulApplied[6]);
    }
}

void C2DVoice::MixPositional(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulFrames)
{
    CPlaneWrites writes(ppPlanes, ppPresent);
    TakePositionalUpdate();
    // Which planes the ramp wrote, and whether it added to them: the rest of the block writes them alike.
    BOOL abRamped[4] = {};
    BOOL abRampAcc[4] = {};
    if (m_ulCrossFade && !(AllZero(m_Current) && AllZero(m_Pending)))
    {
        // The ramp, then the rest of the block with the pending record as the current one (the ramp's
        // planes are the rest's).
        ULONG ulDone = CrossFadeEars(ppPlanes, writes, ulFrames, abRamped, abRampAcc);
        m_Current = m_Pending;
        if (ulDone < ulFrames)
        {
            MixEars(ppPlanes, writes, ulDone, ulFrames, abRamped, abRampAcc);
        }
    }
    else
    {
        if (m_ulCrossFade)
        {
            m_Current = m_Pending;
        }
        if (!AllZero(m_Current))
        {
            MixEars(ppPlanes, writes, 0, ulFrames, abRamped, abRampAcc);
        }
    }
    m_ulCrossFade = 0;
    if (m_ulVariant == VOICE_VARIANT_FLOAT || !m_ulFloatSamples)
    {
        FeedCentreAndBack(ppPlanes, writes, ulFrames);
        // The ear level reported for the block.
        m_ulLastLevel = (m_Current.aEar[0].ulFront + m_Current.aEar[1].ulFront) / 2;
    }
    writes.Finish(ulFrames);
    CarryOver(ulFrames);
    m_ulSteadyEarsCached = 0; // the record or the feeds may have changed
}

// An integer voice of 16-bit samples that cross-fades a whole ramp into planes that all add (every voice of
// the stage after its first writer): MixPositional's steps in a straight line, the same kernels and bits (a
// plane whose Q14 ramps or gain are 0 adds nothing, so it is left out). FALSE (nothing done) otherwise.
BOOL C2DVoice::MixMovingEars(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulPlanes, ULONG ulFrames)
{
    if (m_ulVariant == VOICE_VARIANT_FLOAT || m_ulFloatSamples || m_ulRampShift >= 32 ||
        ulFrames < m_ulRampFrames ||
        !(m_ulUpdateState == VOICE_UPDATE_CROSSFADE ||
          (m_ulUpdateState == VOICE_UPDATE_NONE && m_ulCrossFade)))
    {
        return FALSE;
    }
    const ULONG ulMask = WrittenPlanes(ulPlanes);
    if ((ulMask & 3) != 3 || !ppPlanes[0] || !ppPlanes[1] || !ppPresent[0] || !*ppPresent[0])
    {
        return FALSE;
    }
    LONG* const apl[4] = {reinterpret_cast<LONG*>(ppPlanes[0]), reinterpret_cast<LONG*>(ppPlanes[1]),
                          ulMask & 4 ? reinterpret_cast<LONG*>(ppPlanes[2]) : nullptr,
                          ulMask & 8 ? reinterpret_cast<LONG*>(ppPlanes[3]) : nullptr};
    if ((apl[2] || apl[3]) && !(ppPresent[1] && *ppPresent[1]))
    {
        return FALSE;
    }
    TakePositionalUpdate();
    const POSITIONAL& c = m_Current;
    const POSITIONAL& n = m_Pending;
    const ULONG ulRamp = m_ulRampFrames;
    const ULONG s = m_ulRampShift;
    const SHORT* psBlock =
        reinterpret_cast<const SHORT*>(m_pHistory) + VOICE_CARRY_SAMPLES; // HistoryPlane(0)
    SHORT asTo[4];
    for (ULONG e = 0; e < 2; e++)
    {
        SHORT G = c.aEar[e].sFront, P = n.aEar[e].sFront;
        SHORT GRear = apl[e + 2] ? c.aEar[e].sRear : 0;
        SHORT PRear = apl[e + 2] ? n.aEar[e].sRear : 0;
        asTo[e] = P;
        asTo[e + 2] = PRear;
        // A plane whose ramps are both 0 (gain 0 before, and a rising step of 0) is left out; a far ear's
        // front or a silent rear often is, and then the other plane takes the kernel alone.
        SHORT asRamps[8] = {G,     static_cast<SHORT>(-(G >> s)),     0, static_cast<SHORT>(P >> s),
                            GRear, static_cast<SHORT>(-(GRear >> s)), 0, static_cast<SHORT>(PRear >> s)};
        LONG* plA = G || asRamps[3] ? apl[e] : nullptr;
        LONG* plB = GRear || asRamps[7] ? apl[e + 2] : nullptr;
        if (!plA)
        {
            if (!plB)
            {
                continue;
            }
            plA = plB;
            plB = nullptr;
            for (ULONG k = 0; k < 4; k++)
            {
                asRamps[k] = asRamps[k + 4];
            }
        }
        Kernels()->MixInt16CrossFade8(plA, plB, psBlock - c.aEar[e].ulDelay, psBlock - n.aEar[e].ulDelay,
                                      ulRamp, asRamps, TRUE, TRUE);
    }
    if (ULONG ulRest = ulFrames - ulRamp)
    {
        LONG* const aplRest[4] = {apl[0] + ulRamp, apl[1] + ulRamp, apl[2] ? apl[2] + ulRamp : nullptr,
                                  apl[3] ? apl[3] + ulRamp : nullptr};
        Kernels()->MixInt16Ears(aplRest, psBlock - n.aEar[0].ulDelay + ulRamp,
                                psBlock - n.aEar[1].ulDelay + ulRamp, ulRest, asTo, aplRest[2] != nullptr,
                                aplRest[3] != nullptr);
    }
    m_Current = m_Pending;
    m_ulCrossFade = 0;
    if (m_ulOutputChannels > 4)
    {
        float* apPlanes[VOICE_PLANES];
        for (ULONG p = 0; p < VOICE_PLANES; p++)
        {
            apPlanes[p] = (ulMask >> p) & 1 ? ppPlanes[p] : nullptr;
        }
        CPlaneWrites writes(apPlanes, ppPresent);
        FeedCentreAndBack(apPlanes, writes, ulFrames);
        writes.Finish(ulFrames);
    }
    m_ulLastLevel = (m_Current.aEar[0].ulFront + m_Current.aEar[1].ulFront) / 2;
    Copy128Bytes(m_pHistory, m_pHistory + static_cast<SIZE_T>(ulFrames) * 2); // CarryOver of 16-bit samples
    m_ulSteadyEarsCached = 0;
    return TRUE;
}

NTSTATUS C2DVoice::ReadAhead(ULONG ulFrames, AUDIO_CLIENT_READ* pRead)
{
    // As Read clamps and pulls (the link's pass word mixes every playing voice).
    pRead->ulFrames = 0;
    if (!m_ulPlaying || !m_pSource || !m_pHistory || m_ulSourceChannels != 1)
    {
        return STATUS_SUCCESS;
    }
    return m_pSource->ReadAhead(ulFrames < m_ulBlockFrames ? ulFrames : m_ulBlockFrames, pRead);
}

NTSTATUS C2DVoice::ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames, ULONG ulPass)
{
    float* ap[VOICE_PLANES] = {pL, pR};
    PULONG apPresent[4] = {pPresent};
    return Read(ap, apPresent, 2, ulFrames, ulPass);
}

NTSTATUS C2DVoice::ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                               PULONG pPresent1, ULONG ulFrames, ULONG ulPass)
{
    float* ap[VOICE_PLANES] = {pL, pR, pLs, pRs};
    PULONG apPresent[4] = {pPresent0, pPresent1};
    return Read(ap, apPresent, 4, ulFrames, ulPass);
}

NTSTATUS C2DVoice::ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                               PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, ULONG ulFrames,
                               ULONG ulPass)
{
    float* ap[VOICE_PLANES] = {pL, pR, pLs, pRs, pC, pLfe};
    PULONG apPresent[4] = {pPresent0, pPresent1, pPresent2};
    return Read(ap, apPresent, 6, ulFrames, ulPass);
}

NTSTATUS C2DVoice::ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                               PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, float* pLb,
                               float* pRb, PULONG pPresent3, ULONG ulFrames, ULONG ulPass)
{
    float* ap[VOICE_PLANES] = {pL, pR, pLs, pRs, pC, pLfe, pLb, pRb};
    PULONG apPresent[4] = {pPresent0, pPresent1, pPresent2, pPresent3};
    return Read(ap, apPresent, 8, ulFrames, ulPass);
}
