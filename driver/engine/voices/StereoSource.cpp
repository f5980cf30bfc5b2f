/*
 * Plays a client's 16-bit stereo stream into the mixer's float planes, one block per planar read.
 * Once Init has tied client, source and engine together and Start has set the playing flag, a read
 * calls PullBlock, which fills the interleaved work buffer straight from the client or through the
 * polyphase ConvertBlock. The deliver helpers then spread that buffer over the planes, adding or
 * overwriting as the caller's present flags say. Filter history, phase and pending count carry
 * over between blocks, so every read uses up client frames and must happen once per block.
 */
#include "StereoSource.h"

#include <string.h>

#include "RateConversion.h"
#include "SoundEngine.h"

CStereoSource::CStereoSource()
    : m_pClient(nullptr), m_pEngine(nullptr), m_psWork(nullptr), m_psPulled(nullptr), m_pfHistory(nullptr),
      m_pSink(nullptr), m_ulPlaying(0), m_ulRate(48000), m_ulMode(0), m_ulPhase(0), m_ulPending(0)
{
}

CStereoSource::~CStereoSource()
{
    if (m_pEngine)
    {
        // The engine holds this pointer since Init, unless EngineGone has cleared m_pEngine. The
        // one free below covers m_psPulled and m_pfHistory too, which point into the same
        // allocation.
        m_pEngine->DetachStereoSource(this);
    }
    FreeAligned(m_psWork);
}

HRESULT CStereoSource::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (!ppv)
    {
        return E_INVALIDARG;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISoundBuffer))
    {
        return EngineReturnInterface(static_cast<ISoundBuffer*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_IAudioNode))
    {
        return EngineReturnInterface(static_cast<IAudioNode*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

namespace
{
constexpr ULONG kHistoryStride = STEREO_SOURCE_HISTORY + STEREO_SOURCE_MAX_PULL;
// 512 + 576 + 1344 = 2432 bytes. The 16-bit parts come first and total 1088 bytes, a multiple of
// four, so the floats behind them stay aligned.
constexpr SIZE_T kWorkBytes = STEREO_SOURCE_BLOCK_FRAMES * 2 * sizeof(SHORT) +
                              STEREO_SOURCE_MAX_PULL * 2 * sizeof(SHORT) + 2 * kHistoryStride * sizeof(float);

SHORT RoundSample(float f)
{
    // Rounds half away from zero: 2.5 gives 3, -2.5 gives -3. The limits are tested before the
    // cast, because filter overshoot would not fit 16 bits.
    float r = f >= 0.0f ? f + 0.5f : f - 0.5f;
    return static_cast<SHORT>(r >= 32767.0f ? 32767 : r <= -32768.0f ? -32768 : static_cast<LONG>(r));
}
} // namespace

HRESULT CStereoSource::Init(IAudioNode* pClient, CSoundEngine* pEngine, ULONG ulRate)
{
    if (!pClient || !pEngine)
    {
        return E_INVALIDARG;
    }
    PUCHAR pWork = static_cast<PUCHAR>(AllocateEngineObject(kWorkBytes));
    if (!pWork)
    {
        return E_OUTOFMEMORY;
    }
    m_psWork = reinterpret_cast<SHORT*>(pWork);
    m_psPulled = m_psWork + STEREO_SOURCE_BLOCK_FRAMES * 2;
    m_pfHistory = reinterpret_cast<float*>(m_psPulled + STEREO_SOURCE_MAX_PULL * 2);
    m_ulRate = ulRate;
    m_pEngine = pEngine;
    // If the client then refuses the sink, this record and the buffer stay until the destructor
    // undoes them, and the cleared m_pClient makes PullBlock return 0.
    pEngine->RecordStereoSource(this);
    m_pClient = pClient;
    NTSTATUS status = pClient->SetSink(static_cast<IAudioStream*>(static_cast<ISoundBuffer*>(this)));
    if (!NT_SUCCESS(status))
    {
        m_pClient = nullptr;
        return status;
    }
    return S_OK;
}

NTSTATUS CStereoSource::Start()
{
    m_ulPlaying = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::Stop()
{
    m_ulPlaying = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::SetSink(IAudioStream* pSink)
{
    if (!pSink)
    {
        m_pSink = nullptr;
    }
    else if (!m_pSink)
    {
        m_pSink = pSink;
    }
    return STATUS_SUCCESS;
}

ULONG CStereoSource::PullBlock(ULONG ulFrames)
{
    if (!m_ulPlaying || !m_pClient || !m_psWork)
    {
        return 0;
    }
    if (ulFrames > STEREO_SOURCE_BLOCK_FRAMES)
    {
        ulFrames = STEREO_SOURCE_BLOCK_FRAMES;
    }
    ULONG ulMix = m_pEngine ? m_pEngine->MixRate() : m_ulRate;
    // Mode 0 covers equal rates and every other combination: the client's frames are read
    // unchanged. The mix rate is looked up per block, so a change takes effect at the next read.
    ULONG ulMode = m_ulRate == 44100 && ulMix == 48000 ? 1 : m_ulRate == 48000 && ulMix == 44100 ? 2 : 0;
    if (ulMode != m_ulMode)
    {
        // A new conversion starts from silence.
        m_ulMode = ulMode;
        // m_ulMode starts at 0, so the first converted block also passes here and clears the
        // history before a filter reads it.
        m_ulPhase = 0;
        m_ulPending = 0;
        memset(m_pfHistory, 0, 2 * kHistoryStride * sizeof(float));
    }
    if (ulMode)
    {
        return ConvertBlock(ulFrames);
    }
    if (!NT_SUCCESS(m_pClient->Pull(m_psWork, ulFrames)))
    {
        return 0;
    }
    return ulFrames;
}

// Polyphase: output frame t sits at t M / L input frames; with n = floor(t M / L) and p = t M mod L it is
// the sum over k of row p, tap k, times input frame n - k.
ULONG CStereoSource::ConvertBlock(ULONG ulFrames)
{
    const ULONG L = m_ulMode == 1 ? RATE44TO48_PHASES : RATE48TO44_PHASES;
    const ULONG M = m_ulMode == 1 ? RATE44TO48_STEP : RATE48TO44_STEP;
    const ULONG K = m_ulMode == 1 ? RATE44TO48_TAPS : RATE48TO44_TAPS;

    // Input frames this block moves on.
    ULONG ulNeeded = 0;
    // Dry run of the phase steps below, to know the pull size before filtering. At 48 to 44.1 kHz,
    // 128 output frames span 128 x 160 / 147, about 139.3 input frames, so at most 140 are needed.
    for (ULONG t = 0, p = m_ulPhase, ulOwed = m_ulPending; t < ulFrames; t++)
    {
        ulNeeded += ulOwed;
        ulOwed = 0;
        for (p += M; p >= L; p -= L)
        {
            ulOwed++;
        }
    }
    if (ulNeeded > STEREO_SOURCE_MAX_PULL)
    {
        return 0; // cannot happen with blocks of 128 frames
    }
    float* pfL = m_pfHistory;
    float* pfR = m_pfHistory + kHistoryStride;
    if (ulNeeded)
    {
        if (!NT_SUCCESS(m_pClient->Pull(m_psPulled, ulNeeded)))
        {
            // The phase moves on by ulNeeded frames even when the client fails, so silence is
            // filtered in their place.
            memset(m_psPulled, 0, ulNeeded * 2 * sizeof(SHORT));
        }
        for (ULONG i = 0; i < ulNeeded; i++)
        {
            pfL[STEREO_SOURCE_HISTORY + i] = static_cast<float>(m_psPulled[2 * i]);
            pfR[STEREO_SOURCE_HISTORY + i] = static_cast<float>(m_psPulled[2 * i + 1]);
        }
    }
    // Newest frame of the previous block; new ones start one above. K must not exceed
    // STEREO_SOURCE_HISTORY, or n - k could fall below zero at the first output.
    ULONG n = STEREO_SOURCE_HISTORY - 1;
    ULONG p = m_ulPhase;
    ULONG ulOwed = m_ulPending;
    for (ULONG t = 0; t < ulFrames; t++)
    {
        n += ulOwed;
        ulOwed = 0;
        const float* pfRow = m_ulMode == 1 ? g_afRate44To48[p] : g_afRate48To44[p];
        float l = 0.0f, r = 0.0f;
        for (ULONG k = 0; k < K; k++)
        {
            l += pfRow[k] * pfL[n - k];
            r += pfRow[k] * pfR[n - k];
        }
        m_psWork[2 * t] = RoundSample(l);
        m_psWork[2 * t + 1] = RoundSample(r);
        // The advance is applied before the next output, so its frames are not pulled until they
        // are needed: one or two at 48 to 44.1 kHz, none or one the other way.
        for (p += M; p >= L; p -= L)
        {
            ulOwed++;
        }
    }
    m_ulPhase = p;
    m_ulPending = ulOwed;
    // The history keeps the last frames of (history, new frames).
    memmove(pfL, pfL + ulNeeded, STEREO_SOURCE_HISTORY * sizeof(float));
    // The last frame used now sits at STEREO_SOURCE_HISTORY - 1 again, where the next block
    // starts. Small shifts overlap, hence memmove.
    memmove(pfR, pfR + ulNeeded, STEREO_SOURCE_HISTORY * sizeof(float));
    return ulFrames;
}

void CStereoSource::DeliverPair(float* pL, float* pR, PULONG pPresent, ULONG ulFrames, float fGain) const
{
    if (!pL || !pR || !pPresent)
    {
        return;
    }
    const SHORT* ps = m_psWork;
    if (*pPresent)
    {
        for (ULONG i = 0; i < ulFrames; i++)
        {
            pL[i] += fGain * static_cast<float>(ps[2 * i]);
            pR[i] += fGain * static_cast<float>(ps[2 * i + 1]);
        }
    }
    else
    {
        for (ULONG i = 0; i < ulFrames; i++)
        {
            pL[i] = fGain * static_cast<float>(ps[2 * i]);
            pR[i] = fGain * static_cast<float>(ps[2 * i + 1]);
        }
        *pPresent = 1;
    }
}

void CStereoSource::DeliverMid(float* pC, PULONG pPresent, ULONG ulFrames) const
{
    if (!pC || !pPresent)
    {
        return;
    }
    const SHORT* ps = m_psWork;
    BOOL bAdd = *pPresent != 0;
    for (ULONG i = 0; i < ulFrames; i++)
    {
        // Summed in 32 bits, so full-scale samples cannot overflow. The shift rounds down: 3 and 4
        // give 3, -3 and -4 give -4.
        LONG lMid = (static_cast<LONG>(ps[2 * i]) + static_cast<LONG>(ps[2 * i + 1])) >> 1;
        pC[i] = (bAdd ? pC[i] : 0.0f) + static_cast<float>(lMid);
    }
    *pPresent = 1;
}

NTSTATUS CStereoSource::ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames, ULONG)
{
    ULONG n = PullBlock(ulFrames);
    if (n)
    {
        DeliverPair(pL, pR, pPresent, n, 1.0f);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                                    PULONG pPresent1, ULONG ulFrames, ULONG)
{
    ULONG n = PullBlock(ulFrames);
    if (n)
    {
        DeliverPair(pL, pR, pPresent0, n, 1.0f);
        DeliverPair(pLs, pRs, pPresent1, n, 1.0f);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                    PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                    ULONG ulFrames, ULONG)
{
    ULONG n = PullBlock(ulFrames);
    if (n)
    {
        DeliverPair(pL, pR, pPresent0, n, 1.0f);
        DeliverPair(pLs, pRs, pPresent1, n, 1.0f);
        // LFE shares its flag with the centre, and DeliverMid sets it. Clearing must come first,
        // or the LFE plane would count as present with old content.
        if (pLfe && pPresent2 && !*pPresent2)
        {
            memset(pLfe, 0, n * sizeof(float));
        }
        DeliverMid(pC, pPresent2, n);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                    PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, float* pLb,
                                    float* pRb, PULONG pPresent3, ULONG ulFrames, ULONG)
{
    ULONG n = PullBlock(ulFrames);
    if (n)
    {
        DeliverPair(pL, pR, pPresent0, n, 1.0f);
        // Sides and backs carry the same samples, so each pair gets about -3 dB: together they
        // have the power of one pair at full gain.
        DeliverPair(pLs, pRs, pPresent1, n, kStereoSourceRearGain);
        if (pLfe && pPresent2 && !*pPresent2)
        {
            memset(pLfe, 0, n * sizeof(float));
        }
        DeliverMid(pC, pPresent2, n);
        DeliverPair(pLb, pRb, pPresent3, n, kStereoSourceRearGain);
    }
    return STATUS_SUCCESS;
}
