/*
 * Turns each block of a mix bus into surround planes for the sink. Transfer picks up changed
 * settings, reads the bus into eight working planes, lets StereoBusBlock or SecondBusBlock process
 * them, and passes the call on; the planar reads then deliver the planes in groups of two. The
 * stereo bus chooses between matrix decoder, upmixer, Dual2D gains and plain output, while the
 * multichannel bus mostly adjusts what it already has. Group flags and a state per plane link the
 * steps: they save clearing and delivering silence, so code that writes a plane must update its
 * state. Init comes first, and each Transfer needs its read before the next one.
 */
#include "UpmixSource.h"

#include <atomic>
#include <math.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "EngineSettings.h"
#include "FloatScope.h"
#include "MixerMath.h"
#include "SoundEngine.h"
#include "upmix/MatrixDecoder.h"
#include "upmix/Upmixer.h"

namespace
{
// Engine planes of each delivery group.
constexpr ULONG kGroupPlanes[4][2] = {{0, 1}, {4, 5}, {2, 3}, {6, 7}};

// What a plane's block is known to hold.
enum : UCHAR
{
    // This state is right for any content, zeros included, and merely costs a full clear. The
    // other two are promises: set wrongly, they make ZeroPlane leave old samples behind.
    UPMIX_PLANE_ANY = 0,        // anything
    UPMIX_PLANE_ZERO = 1,       // zeros
    UPMIX_PLANE_ZERO_GUARD = 2, // zeros, the guard alone in its first sample
};

const UpmixEffectFactories g_BuiltInUpmixEffects = {
    CreateMatrixDecoder,
    CreateUpmixer,
};
std::atomic<const UpmixEffectFactories*> g_pUpmixEffects{&g_BuiltInUpmixEffects};
} // namespace

const UpmixEffectFactories* SetUpmixEffectFactories(const UpmixEffectFactories* pTable)
{
    // The table is kept by pointer, so it must outlive its use. The previous one is returned so
    // that a caller can put it back; units that already exist are not rebuilt.
    return g_pUpmixEffects.exchange(pTable ? pTable : &g_BuiltInUpmixEffects);
}

const UpmixEffectFactories* GetUpmixEffectFactories()
{
    return g_pUpmixEffects.load();
}

CUpmixSource::CUpmixSource()
    : m_pUpstream(nullptr), m_pBus(nullptr), m_pSink(nullptr), m_pEngine(nullptr),
      m_pDecoder(nullptr), m_Matrix{}, m_pUpmixer(nullptr), m_Upmix{}, m_ulHistoryFrames(0), m_ulDelayed(0),
      m_ulQuiet(0), m_ulSpeakerCode(SPEAKER_CODE_STEREO), m_ulEngineChannels(8), m_ulSecondBus(0),
      m_ulMixRate(48000), m_ulReaderBit(SETTINGS_READER_STEREO_UPMIX),
      m_pPlaneBlock(nullptr), m_apPlanes{}, m_apOwnFront{}, m_aucPlaneState{}, m_aulGroupPresent{},
      m_ulLayout(2), m_Dual2D{1, 7, 3}, m_Gains{}
{
    // Float work is done only when the scope reports the state as saved. Otherwise the gains stay
    // zero here, and Init computes them again or fails.
    CFloatSaveScope fp;
    if (fp.Saved())
    {
        m_Gains = Dual2DGains(m_Dual2D);
    }
}

CUpmixSource::~CUpmixSource()
{
    Disconnect();
    FreeUnits();
    FreeAligned(m_pPlaneBlock);
}

HRESULT CUpmixSource::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioStream))
    {
        return EngineReturnInterface(static_cast<IAudioStream*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_IAudioNode))
    {
        return EngineReturnInterface(static_cast<IAudioNode*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT CUpmixSource::Init(CSoundEngine* pEngine, CMixBus* pBus, ULONG ulSpeakerCode, ULONG ulMixRate,
                           ULONG ulEngineChannels, ULONG ulSecondBus)
{
    m_pEngine = pEngine;
    m_ulSpeakerCode = ulSpeakerCode;
    m_ulMixRate = ulMixRate;
    m_ulEngineChannels = ulEngineChannels;
    m_ulSecondBus = ulSecondBus;
    m_ulReaderBit = ulSecondBus ? SETTINGS_READER_MULTI_UPMIX : SETTINGS_READER_STEREO_UPMIX;
    const ULONG ulCode = SpeakerCodeOf(ulSpeakerCode);
    // The layout number doubles as the Spread rule and decides the plane count in LayoutPlanes.
    // Codes not listed are treated as stereo.
    switch (ulCode)
    {
    case SPEAKER_CODE_QUAD:
    case SPEAKER_CODE_SURROUND:
    case SPEAKER_CODE_4_1_IN_SIX:
        m_ulLayout = 4;
        break;
    case SPEAKER_CODE_5POINT1:
        m_ulLayout = 5;
        break;
    case SPEAKER_CODE_7POINT1:
        m_ulLayout = 7;
        break;
    default:
        m_ulLayout = 2;
        break;
    }
    pEngine->Settings()->GetDual2D(&m_Dual2D, m_ulReaderBit);
    {
        CFloatSaveScope fp;
        if (!fp.Saved())
        {
            return E_FAIL;
        }
        m_Gains = Dual2DGains(m_Dual2D);
    }
    // The 7.1 decoder of the multichannel bus runs 5 ms ahead of the decoded front pair: its planes go
    // out that much later.
    m_ulHistoryFrames = ulSecondBus && ulCode == SPEAKER_CODE_7POINT1 ? ulMixRate * 5 / 1000 : 0;

    // Each plane is its history followed by the current block, and m_apPlanes points at the block,
    // so indices down to -m_ulHistoryFrames are valid. At 48000 Hz the history is 48000 x 5 / 1000
    // = 240 frames, at 44100 Hz 220, as the division drops the half.
    ULONG ulStride = m_ulHistoryFrames + UPMIX_BLOCK_FRAMES;
    m_pPlaneBlock = static_cast<float*>(AllocateEngineObject(UPMIX_PLANES * ulStride * sizeof(float)));
    if (!m_pPlaneBlock)
    {
        return E_OUTOFMEMORY;
    }
    for (ULONG i = 0; i < UPMIX_PLANES; i++)
    {
        m_apPlanes[i] = m_pPlaneBlock + i * ulStride + m_ulHistoryFrames;
    }
    // Transfer may point planes 0 and 1 into the bus's memory, so the own addresses are kept to go
    // back to.
    m_apOwnFront[0] = m_apPlanes[0];
    m_apOwnFront[1] = m_apPlanes[1];

    IAudioNode* pNode = nullptr;
    HRESULT hr = pBus->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode));
    if (FAILED(hr))
    {
        return hr;
    }
    // The reference from QueryInterface is held here. m_pBus is the same object without a
    // reference of its own, so the two must be dropped together.
    m_pUpstream = pNode;
    m_pBus = pBus;
    // Dropping or setting a sink only swaps the pointer; it cannot fail.
    pBus->SetSink(static_cast<IAudioStream*>(this));
    // The first block reads every parameter block.
    pEngine->Settings()->MarkSourceBlocks();
    return S_OK;
}

void CUpmixSource::Disconnect()
{
    // The quiet path of Transfer calls through m_pBus, so the flag must not outlive it. From here
    // on Transfer returns STATUS_INVALID_DEVICE_STATE.
    m_ulQuiet = 0;
    SafeRelease(m_pSink);
    SafeRelease(m_pUpstream);
    m_pBus = nullptr;
}

NTSTATUS CUpmixSource::SetSink(IAudioStream* pSink)
{
    if (pSink)
    {
        // Taken before the old reference is released, so that setting the same sink again cannot
        // destroy it in between.
        pSink->AddRef();
    }
    IAudioStream* pOld = m_pSink;
    m_pSink = pSink;
    if (pOld)
    {
        pOld->Release();
    }
    return STATUS_SUCCESS;
}

CUpmixSource::DUAL2D_GAINS CUpmixSource::Dual2DGains(const Dual2DParams& params)
{
    // The limits keep the roots below real and stop 7 - ulCentre from wrapping, since it is
    // unsigned.
    ULONG ulBalance = params.Balance > 14 ? 14 : params.Balance;
    ULONG ulCentre = params.Centre > 7 ? 7 : params.Centre;
    float g = static_cast<float>(ulBalance) / 14.0f;
    float e = static_cast<float>(7 - ulCentre) / 7.0f;
    DUAL2D_GAINS gains;
    // Front and surround split the power: their squares add up to 1. Balance 7 gives 0.707 for
    // both, and 14 leaves the surround silent. With Centre 3, e is 4/7, so the centre gain is
    // 0.756 x 0.707 = 0.535 and the front drops to 0.598; Centre 7 turns the centre off.
    gains.fFront = sqrtf(g);
    gains.fSurround = sqrtf(1.0f - g);
    gains.fCentre = sqrtf(e) * gains.fFront;
    gains.fFrontWithCentre = gains.fFront * sqrtf(1.0f - e / 2.0f);
    // Spread sends this gain to both sides and backs; two pairs at 0.7079 have the power of one at
    // fSurround.
    gains.fSurround71 = 0.7079f * gains.fSurround;
    return gains;
}

void CUpmixSource::FreeUnits()
{
    if (m_pDecoder)
    {
        IMatrixDecoderUnit* p = m_pDecoder;
        m_pDecoder = nullptr;
        p->Destroy();
    }
    if (m_pUpmixer)
    {
        IUpmixerUnit* p = m_pUpmixer;
        m_pUpmixer = nullptr;
        p->Destroy();
    }
}

void CUpmixSource::ReadParameters()
{
    CEngineSettings* pSettings = m_pEngine->Settings();
    // Both sources follow the Dual2D block (the multichannel bus's side-to-back feed hangs on its switch).
    if (pSettings->IsDual2DChanged(m_ulReaderBit))
    {
        pSettings->GetDual2D(&m_Dual2D, m_ulReaderBit);
        m_Gains = Dual2DGains(m_Dual2D);
    }
    // On the multichannel bus only the 7.1 layout reads the matrix block, so with any other layout
    // that source never owns a decoder.
    BOOL bMatrixReader = !m_ulSecondBus || SpeakerCodeOf(m_ulSpeakerCode) == SPEAKER_CODE_7POINT1;
    if (bMatrixReader && pSettings->IsMatrixChanged(m_ulReaderBit))
    {
        pSettings->GetMatrixParams(&m_Matrix, m_ulReaderBit);
        ApplyMatrixParams();
    }
    if (!m_ulSecondBus && pSettings->IsUpmixChanged(m_ulReaderBit))
    {
        pSettings->GetUpmixParams(&m_Upmix, m_ulReaderBit);
        ApplyUpmixParams();
    }
}

void CUpmixSource::ApplyMatrixParams()
{
    if (!m_Matrix.Enable)
    {
        if (m_pDecoder)
        {
            IMatrixDecoderUnit* p = m_pDecoder;
            m_pDecoder = nullptr;
            p->Destroy();
        }
        return;
    }
    if (!m_pDecoder)
    {
        const UpmixEffectFactories* pTable = GetUpmixEffectFactories();
        IMatrixDecoderUnit* p =
            pTable->pfnCreateMatrixDecoder ? pTable->pfnCreateMatrixDecoder(m_pEngine) : nullptr;
        // On failure m_pDecoder stays null and the block functions take their next choice. Another
        // attempt comes with the next change of the matrix parameters, not with the next block.
        if (!p)
        {
            return;
        }
        ULONG ulChannelCode = m_ulSecondBus ? 6 : m_ulEngineChannels == 6 ? 7 : 9;
        // A unit is published in m_pDecoder only after its Init has succeeded, so the block
        // functions never meet a half-made one.
        if (!p->Init(m_ulSpeakerCode, ulChannelCode, m_ulSecondBus, 0, m_ulMixRate))
        {
            p->Destroy();
            return;
        }
        m_pDecoder = p;
    }
    IMatrixDecoderUnit* p = m_pDecoder;
    p->SetEnable(m_Matrix.Enable);
    p->SetMode(m_Matrix.Mode);
    // The user's controls count only in mode 2 on the stereo bus. The multichannel bus gets fixed
    // values in that mode, and all other modes share one fixed set.
    if (m_Matrix.Mode == 2 && !m_ulSecondBus)
    {
        p->SetControlB(m_Matrix.ControlB);
        p->SetControlA(m_Matrix.ControlA);
        p->SetControlFlag(m_Matrix.Flag);
    }
    else if (m_Matrix.Mode == 2)
    {
        p->SetControlB(3);
        p->SetControlA(3);
        p->SetControlFlag(0);
    }
    else
    {
        p->SetControlB(0);
        p->SetControlA(3);
        p->SetControlFlag(0);
    }
    p->SetHostFlag(m_ulSecondBus);
}

void CUpmixSource::ApplyUpmixParams()
{
    if (!m_Upmix.Enable)
    {
        if (m_pUpmixer)
        {
            IUpmixerUnit* p = m_pUpmixer;
            m_pUpmixer = nullptr;
            p->Destroy();
        }
        return;
    }
    // An existing unit is kept and merely gets the new values below. Engines with other channel
    // counts never get an upmixer, so the stereo bus falls through to Dual2D or plain output.
    if (!m_pUpmixer && (m_ulEngineChannels == 8 || m_ulEngineChannels == 6))
    {
        const UpmixEffectFactories* pTable = GetUpmixEffectFactories();
        m_pUpmixer = pTable->pfnCreateUpmixer
                         ? pTable->pfnCreateUpmixer(m_pEngine, m_ulEngineChannels == 8 ? 7 : 5, m_ulMixRate)
                         : nullptr;
    }
    if (m_pUpmixer)
    {
        m_pUpmixer->SetType(m_Upmix.Type);
        m_pUpmixer->SetLevel(m_Upmix.Level);
        m_pUpmixer->SetPreset(m_Upmix.Preset);
    }
}

ULONG CUpmixSource::LayoutPlanes() const
{
    // The engine's plane order puts the sides before centre and LFE, so each layout is a run from
    // plane 0: 4 means front and sides, 6 adds centre and LFE, 8 the backs.
    switch (m_ulLayout)
    {
    case 4:
        return 4;
    case 5:
        return 6;
    case 7:
        return 8;
    default:
        return 2;
    }
}

void CUpmixSource::Guard(ULONG ulFirst, ULONG ulEnd)
{
    for (ULONG i = ulFirst; i < ulEnd && i < UPMIX_PLANES; i++)
    {
        // The guard is added, not stored, so a second call on the same block leaves twice the
        // value. That is why only a plane in the zero state becomes ZERO_GUARD, and one already
        // guarded falls back to ANY.
        m_apPlanes[i][0] += kUpmixGuard;
        m_aucPlaneState[i] =
            m_aucPlaneState[i] == UPMIX_PLANE_ZERO ? UPMIX_PLANE_ZERO_GUARD : UPMIX_PLANE_ANY;
    }
}

void CUpmixSource::MarkWritten(ULONG ulFirst, ULONG ulEnd)
{
    for (ULONG i = ulFirst; i < ulEnd; i++)
    {
        m_aucPlaneState[i] = UPMIX_PLANE_ANY;
    }
}

void CUpmixSource::Scale(ULONG ulPlane, float fFactor)
{
    m_aucPlaneState[ulPlane] = UPMIX_PLANE_ANY;
    float* p = m_apPlanes[ulPlane];
    for (ULONG i = 0; i < UPMIX_BLOCK_FRAMES; i++)
    {
        p[i] *= fFactor;
    }
}

void CUpmixSource::ZeroPlane(ULONG ulPlane)
{
    // The old state decides the cost: nothing for zeros, one sample for a lone guard, a full clear
    // otherwise. This holds only while every write to a plane is followed by a state update.
    UCHAR ucState = m_aucPlaneState[ulPlane];
    m_aucPlaneState[ulPlane] = UPMIX_PLANE_ZERO;
    if (ucState == UPMIX_PLANE_ZERO)
    {
        return;
    }
    if (ucState == UPMIX_PLANE_ZERO_GUARD)
    {
        m_apPlanes[ulPlane][0] = 0.0f;
        return;
    }
    ClearPlane(m_apPlanes[ulPlane], UPMIX_BLOCK_FRAMES);
}

// The stereo block over a layout's rule (engine planes L, R, Ls, Rs, C, LFE, Lb, Rb; the right-hand sides use
// the old L and R). Planes 2 and up come in cleared (Transfer, after the read), which is all the stereo rule
// leaves in them.
void CUpmixSource::Spread(ULONG ulRule)
{
    float** p = m_apPlanes;
    const ULONG n = UPMIX_BLOCK_FRAMES;
    if (ulRule == 2)
    {
        return;
    }
    MarkWritten(0, UPMIX_PLANES);
    const DUAL2D_GAINS& g = m_Gains;
    // Rule 4 has no centre, so the front keeps its full gain; rules 5 and 7 take the centre's
    // share out of it. With Balance 7, Centre 3 and rule 5, L = R = 1000 gives about 598 in each
    // front, 707 in each side and 1069 in the centre.
    float fSurround = ulRule == 7 ? g.fSurround71 : g.fSurround;
    float fFront = ulRule == 4 ? g.fFront : g.fFrontWithCentre;
    float fCentre = ulRule == 4 ? 0.0f : g.fCentre;
    ULONG i = 0;
#if defined(__SSE2__)
    // Four frames at a time; every sample is the same product or sum as below.
    {
        const __m128 vSurround = _mm_set1_ps(fSurround);
        const __m128 vFront = _mm_set1_ps(fFront);
        const __m128 vCentre = _mm_set1_ps(fCentre);
        const __m128 z = _mm_setzero_ps();
        for (; i + 4 <= n; i += 4)
        {
            // Both inputs are loaded before planes 0 and 1 are overwritten in place. Unaligned
            // access is needed, as those planes may lie in the bus's memory and history shifts the
            // others.
            __m128 l = _mm_loadu_ps(p[0] + i);
            __m128 r = _mm_loadu_ps(p[1] + i);
            __m128 sl = _mm_mul_ps(vSurround, l);
            __m128 sr = _mm_mul_ps(vSurround, r);
            _mm_storeu_ps(p[2] + i, sl);
            _mm_storeu_ps(p[3] + i, sr);
            _mm_storeu_ps(p[4] + i, _mm_mul_ps(vCentre, _mm_add_ps(l, r)));
            _mm_storeu_ps(p[5] + i, z);
            _mm_storeu_ps(p[0] + i, _mm_mul_ps(vFront, l));
            _mm_storeu_ps(p[1] + i, _mm_mul_ps(vFront, r));
            _mm_storeu_ps(p[6] + i, ulRule == 7 ? sl : z);
            _mm_storeu_ps(p[7] + i, ulRule == 7 ? sr : z);
        }
    }
#endif
    // Takes the frames left over from the groups of four, or the whole block without SSE2.
    for (; i < n; i++)
    {
        float l = p[0][i];
        float r = p[1][i];
        p[2][i] = fSurround * l;
        p[3][i] = fSurround * r;
        p[4][i] = fCentre * (l + r);
        p[5][i] = 0.0f;
        p[0][i] = fFront * l;
        p[1][i] = fFront * r;
        p[6][i] = ulRule == 7 ? p[2][i] : 0.0f;
        p[7][i] = ulRule == 7 ? p[3][i] : 0.0f;
    }
}

void CUpmixSource::StereoBusBlock()
{
    CEngineSettings* pSettings = m_pEngine->Settings();
    ULONG ulCode = m_ulSpeakerCode & 0xFF;
    BOOL bDolby = pSettings->m_ulDolbyDownmix != 0;
    BOOL bMatrix = pSettings->IsMatrixActive();
    // Order of preference: decoder, upmixer, Dual2D, plain. A unit must both exist and be active
    // in the settings, so one that could not be created is passed over.
    if (m_pDecoder && bMatrix)
    {
        m_pDecoder->Process(m_apPlanes[0], m_apPlanes[1], m_apPlanes, UPMIX_BLOCK_FRAMES, 0);
        MarkWritten(0, UPMIX_PLANES);
        if (pSettings->IsFoldDownActive())
        {
            // Has to follow MarkWritten: a stale zero state from before the decoder ran would make
            // ZeroPlane skip the clear.
            ZeroPlane(6);
            ZeroPlane(7);
            if (bDolby)
            {
                Scale(2, kUpmixSideDolby);
                Scale(3, kUpmixSideDolby);
            }
        }
        Guard(0, LayoutPlanes());
    }
    else if (m_pUpmixer && pSettings->IsUpmixActive())
    {
        // Inputs and outputs share planes 0 and 1, so the upmixer works in place.
        const float* apIn[2] = {m_apPlanes[0], m_apPlanes[1]};
        m_pUpmixer->Process(apIn, m_apPlanes);
        MarkWritten(0, UPMIX_PLANES);
        Guard(0, LayoutPlanes());
    }
    else if (m_Dual2D.On)
    {
        // A matrix block without its decoder spreads as the 5.1 or 7.1 layout would.
        ULONG ulRule = bMatrix ? (m_ulEngineChannels >= 8 ? 7 : 5) : m_ulLayout;
        Spread(ulRule);
    }
    else
    {
        // Planes 2 and up were cleared after the read: silent, with the guard alone in their first sample.
        for (ULONG i = 2; i < m_ulEngineChannels && i < UPMIX_PLANES; i++)
        {
            // Stored rather than added, because Transfer may already have guarded this plane: one
            // guard remains either way and ZERO_GUARD stays true. A plane in state ANY keeps it,
            // since its other samples are unknown.
            m_apPlanes[i][0] = kUpmixGuard;
            m_aucPlaneState[i] =
                m_aucPlaneState[i] == UPMIX_PLANE_ANY ? UPMIX_PLANE_ANY : UPMIX_PLANE_ZERO_GUARD;
        }
        if ((pSettings->m_ulDownmixFlags & DOWNMIX_FOLD_DOWN) &&
            (ulCode == SPEAKER_CODE_STEREO || ulCode == SPEAKER_CODE_HEADPHONES) &&
            !pSettings->IsVirtualizerActive() && bDolby)
        {
            Scale(0, kUpmixFrontDolby);
            Scale(1, kUpmixFrontDolby);
        }
    }
    // Every plane of the engine's layout goes to the main bus.
    m_aulGroupPresent[0] = 1;
    // Six channels give groups 0, 1 and 2, four give 0 and 2. The flags go by channel count, not
    // by content; DeliverGroup still drops a group whose planes are both known to be zero.
    m_aulGroupPresent[1] = m_ulEngineChannels >= 6 ? 1 : 0;
    m_aulGroupPresent[2] = m_ulEngineChannels >= 4 ? 1 : 0;
    m_aulGroupPresent[3] = m_ulEngineChannels >= 8 ? 1 : 0;
}

void CUpmixSource::SecondBusBlock()
{
    CEngineSettings* pSettings = m_pEngine->Settings();
    ULONG ulCode = m_ulSpeakerCode & 0xFF;
    BOOL bMatrix = pSettings->IsMatrixActive();
    if (!(m_pDecoder && bMatrix))
    {
        if (m_Dual2D.On)
        {
            // Sides feed the backs on eight channels.
            if (m_ulEngineChannels >= 8 && (ulCode == SPEAKER_CODE_7POINT1 || bMatrix) &&
                m_aulGroupPresent[2])
            {
                float** p = m_apPlanes;
                for (ULONG i = 0; i < UPMIX_BLOCK_FRAMES; i++)
                {
                    // If the bus had no backs, Transfer has cleared these planes, so adding
                    // amounts to a scaled copy and the flag below turns the new pair into a
                    // present one.
                    p[6][i] += kUpmixSideToBack * p[2][i];
                    p[7][i] += kUpmixSideToBack * p[3][i];
                }
                MarkWritten(6, 8);
                m_aulGroupPresent[3] = 1;
            }
        }
        else if ((pSettings->IsFoldDownActive() || pSettings->IsFoldDownWithoutVirtualizer()) &&
                 pSettings->m_ulDolbyDownmix)
        {
            Scale(2, kUpmixSideDolby);
            Scale(3, kUpmixSideDolby);
        }
    }
    else if (ulCode == SPEAKER_CODE_7POINT1)
    {
        // The surround pair decoded into sides and backs.
        m_pDecoder->Process(m_apPlanes[2], m_apPlanes[3], m_apPlanes, UPMIX_BLOCK_FRAMES, 1);
        MarkWritten(0, UPMIX_PLANES);
        // The decoder fills sides and backs even when the bus brought no sides. The flags of front
        // and centre stay as the bus set them.
        m_aulGroupPresent[2] = 1;
        m_aulGroupPresent[3] = 1;
    }
}

NTSTATUS CUpmixSource::Transfer()
{
    if (!m_pUpstream)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ReadParameters();
    if (m_ulQuiet && !m_pBus->AnyPairPresent())
    {
        // Nothing again: the read and the clears below would leave every plane and flag as it is.
        return m_pSink ? m_pSink->Transfer() : STATUS_SUCCESS;
    }
    CEngineSettings* pSettings = m_pEngine->Settings();
    // Must come before the read: a set flag tells a planar read to add, which would pile the new
    // block onto the previous one.
    memset(m_aulGroupPresent, 0, sizeof(m_aulGroupPresent));
    float** p = m_apPlanes;
    if (m_ulSecondBus)
    {
        // The present flags say what the bus had; a failed read leaves them 0 (silence).
        m_pUpstream->ReadPlanar8(p[0], p[1], &m_aulGroupPresent[0], p[4], p[5], &m_aulGroupPresent[1], p[2],
                                 p[3], &m_aulGroupPresent[2], p[6], p[7], &m_aulGroupPresent[3],
                                 UPMIX_BLOCK_FRAMES, 0);
        // The bus leaves the planes of the groups it does not have as they were.
        for (ULONG g = 0; g < 4; g++)
        {
            if (!m_aulGroupPresent[g])
            {
                ZeroPlane(kGroupPlanes[g][0]);
                ZeroPlane(kGroupPlanes[g][1]);
            }
            else
            {
                m_aucPlaneState[kGroupPlanes[g][0]] = UPMIX_PLANE_ANY;
                m_aucPlaneState[kGroupPlanes[g][1]] = UPMIX_PLANE_ANY;
            }
        }
        m_ulDelayed = SpeakerCodeOf(m_ulSpeakerCode) == SPEAKER_CODE_7POINT1 && m_pDecoder &&
                      pSettings->IsMatrixActive();
        if (m_ulDelayed)
        {
            // Group 1, centre and LFE, keeps its level. Absent groups are skipped because Scale
            // would replace their zero state with ANY and cost a full clear later.
            for (ULONG g : {0u, 2u, 3u})
            {
                if (m_aulGroupPresent[g])
                {
                    Scale(kGroupPlanes[g][0], kUpmixBehindDecoder);
                    Scale(kGroupPlanes[g][1], kUpmixBehindDecoder);
                }
            }
        }
    }
    else
    {
        // The bus's front pair is worked in where it lies (the bus is done with it), else copied; the present
        // flags say what the bus had, and a failed read leaves them 0 (silence).
        p[0] = m_apOwnFront[0];
        p[1] = m_apOwnFront[1];
        // While the front pair is borrowed, the states of planes 0 and 1 describe the bus's
        // memory. MarkWritten below sets them to ANY, so that once the pointers return to the own
        // planes a later ZeroPlane clears those in full.
        if (m_pBus && m_pBus->PairPlanes(0, UPMIX_BLOCK_FRAMES, &p[0], &p[1]))
        {
            m_aulGroupPresent[0] = 1;
        }
        else
        {
            m_pUpstream->ReadPlanar2(p[0], p[1], &m_aulGroupPresent[0], UPMIX_BLOCK_FRAMES, 0);
        }
        if (m_aulGroupPresent[0])
        {
            MarkWritten(0, 2);
        }
        // Nothing present: all planes silent. Otherwise only L and R came from the bus; the rest is cleared
        // here, so that a unit that writes only its layout's planes leaves no earlier block behind.
        for (ULONG i = m_aulGroupPresent[0] ? 2 : 0; i < UPMIX_PLANES; i++)
        {
            ZeroPlane(i);
        }
    }
    Guard(0, LayoutPlanes());
    // Both block functions rely on a front pair. Without one no unit runs, and the other groups go
    // out as they were read.
    if (m_aulGroupPresent[0])
    {
        if (m_ulSecondBus)
        {
            SecondBusBlock();
        }
        else
        {
            StereoBusBlock();
        }
    }
    // Set only when the whole block was silent and nothing from earlier blocks is still to come,
    // which is why history, delay and the 7.1 layout rule it out. The next Transfer may then skip
    // everything except the parameters.
    m_ulQuiet = m_ulSecondBus && m_pBus && m_pUpstream == static_cast<IAudioNode*>(m_pBus) &&
                !m_ulHistoryFrames && !m_ulDelayed &&
                SpeakerCodeOf(m_ulSpeakerCode) != SPEAKER_CODE_7POINT1 &&
                !(m_aulGroupPresent[0] | m_aulGroupPresent[1] | m_aulGroupPresent[2] | m_aulGroupPresent[3]);
    return m_pSink ? m_pSink->Transfer() : STATUS_SUCCESS;
}

void CUpmixSource::MoveHistory()
{
    if (!m_ulHistoryFrames)
    {
        return;
    }
    for (ULONG i = 0; i < UPMIX_PLANES; i++)
    {
        // Drops the oldest block and keeps the newest m_ulHistoryFrames samples in front of the
        // next one, so it must run once per block, after all groups are delivered. Borrowed front
        // planes never get here, as the stereo bus has no history.
        float* pBase = m_apPlanes[i] - m_ulHistoryFrames;
        memmove(pBase, pBase + UPMIX_BLOCK_FRAMES, m_ulHistoryFrames * sizeof(float));
    }
}

void CUpmixSource::DeliverGroup(ULONG ulGroup, float* pL, float* pR, PULONG pPresent, ULONG ulFrames)
{
    // The delayed view carries earlier blocks too: every group goes out.
    if (!m_aulGroupPresent[ulGroup] && !m_ulDelayed)
    {
        return;
    }
    ULONG n = ulFrames < UPMIX_BLOCK_FRAMES ? ulFrames : UPMIX_BLOCK_FRAMES;
    // Example: stereo speakers on an eight-channel engine with Dual2D on. Spread leaves planes 2
    // to 7 at zero and the guard covers only 0 and 1, so groups 1 to 3 are flagged present but end
    // here.
    if (!m_ulDelayed && m_aucPlaneState[kGroupPlanes[ulGroup][0]] == UPMIX_PLANE_ZERO &&
        m_aucPlaneState[kGroupPlanes[ulGroup][1]] == UPMIX_PLANE_ZERO)
    {
        // A group of zeros leaves an empty pair absent (the reader's silence); a pair that holds a delivery
        // gets what adding the zeros gives.
        if (pL && pR && pPresent && *pPresent)
        {
            AddZerosPair(pL, pR, n);
        }
        return;
    }
    // With 240 history frames the delayed view starts 240 samples before the block, so the reader
    // gets sound that is 5 ms old at 48 kHz.
    ULONG ulBack = m_ulDelayed ? m_ulHistoryFrames : 0;
    AddOrCopyPair(pL, pR, pPresent, m_apPlanes[kGroupPlanes[ulGroup][0]] - ulBack,
                  m_apPlanes[kGroupPlanes[ulGroup][1]] - ulBack, n);
}

NTSTATUS CUpmixSource::ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames, ULONG)
{
    DeliverGroup(0, pL, pR, pPresent, ulFrames);
    return STATUS_SUCCESS;
}

NTSTATUS CUpmixSource::ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                                   PULONG pPresent1, ULONG ulFrames, ULONG)
{
    DeliverGroup(0, pL, pR, pPresent0, ulFrames);
    // Groups 1 and 3, the centre with LFE and the backs, are not mixed into the four planes.
    DeliverGroup(2, pLs, pRs, pPresent1, ulFrames);
    return STATUS_SUCCESS;
}

NTSTATUS CUpmixSource::ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                   PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, ULONG ulFrames,
                                   ULONG)
{
    // A shortcut with the same result: in the quiet state all group flags are 0, nothing is
    // delayed and there is no history to move.
    if (m_ulQuiet)
    {
        return STATUS_SUCCESS;
    }
    DeliverGroup(0, pL, pR, pPresent0, ulFrames);
    DeliverGroup(1, pC, pLfe, pPresent2, ulFrames);
    DeliverGroup(2, pLs, pRs, pPresent1, ulFrames);
    MoveHistory();
    return STATUS_SUCCESS;
}

NTSTATUS CUpmixSource::ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                   PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, float* pLb,
                                   float* pRb, PULONG pPresent3, ULONG ulFrames, ULONG)
{
    if (m_ulQuiet)
    {
        return STATUS_SUCCESS;
    }
    DeliverGroup(0, pL, pR, pPresent0, ulFrames);
    DeliverGroup(1, pC, pLfe, pPresent2, ulFrames);
    DeliverGroup(2, pLs, pRs, pPresent1, ulFrames);
    DeliverGroup(3, pLb, pRb, pPresent3, ulFrames);
    // Comes after the last group, because the delayed deliveries above still read the samples this
    // shifts out.
    MoveHistory();
    return STATUS_SUCCESS;
}
