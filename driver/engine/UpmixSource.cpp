/*
 * Moves audio one block at a time from an upstream mix bus to a downstream sink, turning a stereo
 * pair into a surround layout on the way when the Dual2D switch is on. Init allocates the planes
 * and hooks the object onto the bus, so it has to succeed before the first Transfer. Each Transfer
 * pulls a block into the planes, records which channel groups hold sound, may spread it, and then
 * passes the call on to the sink. The sink side fetches the result through the ReadPlanar methods,
 * which share the planes and group flags that Transfer left behind.
 */
#include "UpmixSource.h"

#include <math.h>
#include <string.h>

#include "EngineSettings.h"
#include "SoundEngine.h"

namespace
{
// Engine planes of each delivery group.
constexpr ULONG kGroupPlanes[4][2] = {{0, 1}, {4, 5}, {2, 3}, {6, 7}};
} // namespace

// m_Gains is computed from m_Dual2D, so m_Dual2D has to stay declared before it in the class.
CUpmixSource::CUpmixSource()
    : m_pUpstream(nullptr), m_pSink(nullptr), m_pEngine(nullptr), m_ulSpeakerCode(SPEAKER_CODE_STEREO),
      m_ulEngineChannels(8), m_ulSecondBus(0), m_ulMixRate(48000),
      m_ulReaderBit(SETTINGS_READER_STEREO_UPMIX), m_pPlaneBlock(nullptr), m_apPlanes{}, m_aulGroupPresent{},
      m_ulLayout(2), m_Dual2D{1, 7, 3}, m_Gains(Dual2DGains(m_Dual2D))
{
}

CUpmixSource::~CUpmixSource()
{
    Disconnect();
    FreeAligned(m_pPlaneBlock);
}

HRESULT CUpmixSource::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    // IUnknown is answered with the IAudioStream base each time, because COM identity needs one
    // fixed pointer although two bases are interfaces.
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
    // Stored without an AddRef, so the engine has to outlive this object; ReadParameters goes
    // through it.
    m_pEngine = pEngine;
    m_ulSpeakerCode = ulSpeakerCode;
    m_ulMixRate = ulMixRate;
    m_ulEngineChannels = ulEngineChannels;
    m_ulSecondBus = ulSecondBus;
    m_ulReaderBit = ulSecondBus ? SETTINGS_READER_MULTI_UPMIX : SETTINGS_READER_STEREO_UPMIX;
    ULONG ulCode = ulSpeakerCode & 0xFF;
    // Just the low byte picks the layout: a code of 0x00140006 gives 6 and so layout 5. Codes not
    // listed get layout 2, which Spread leaves as plain stereo.
    m_ulLayout = (ulCode == 3 || ulCode == 5 || ulCode == 19) ? 4 : ulCode == 6 ? 5 : ulCode == 7 ? 7 : 2;
    pEngine->Settings()->GetDual2D(&m_Dual2D, m_ulReaderBit);
    m_Gains = Dual2DGains(m_Dual2D);

    // One allocation of 8 x 128 floats (4096 bytes) holds all planes; plane 3, for example, starts
    // at float 384.
    m_pPlaneBlock =
        static_cast<float*>(AllocateEngineObject(UPMIX_PLANES * UPMIX_BLOCK_FRAMES * sizeof(float)));
    if (!m_pPlaneBlock)
    {
        return E_OUTOFMEMORY;
    }
    for (ULONG i = 0; i < UPMIX_PLANES; i++)
    {
        m_apPlanes[i] = m_pPlaneBlock + i * UPMIX_BLOCK_FRAMES;
    }

    IAudioNode* pNode = nullptr;
    HRESULT hr = pBus->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode));
    if (FAILED(hr))
    {
        return hr;
    }
    // Keeps the reference from QueryInterface until Disconnect. It is stored before SetSink, since
    // Transfer refuses to run without an upstream.
    m_pUpstream = pNode;
    pBus->SetSink(static_cast<IAudioStream*>(this));
    // The first block reads every parameter block.
    pEngine->Settings()->MarkSourceBlocks();
    return S_OK;
}

void CUpmixSource::Disconnect()
{
    SafeRelease(m_pSink);
    SafeRelease(m_pUpstream);
}

NTSTATUS CUpmixSource::SetSink(IAudioStream* pSink)
{
    // The new sink is referenced before the old one is released, so setting the same sink again
    // cannot drop its last reference. Null detaches, and Transfer then ends with STATUS_SUCCESS.
    if (pSink)
    {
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

// Balance divides power between front and surround, so their squared gains add up to 1. Balance 7
// and centre 3 give g = 0.5 and e = 4/7: front and surround 0.707, centre 0.535, front beside a
// centre 0.598.
CUpmixSource::DUAL2D_GAINS CUpmixSource::Dual2DGains(const Dual2DParams& params)
{
    ULONG ulBalance = params.Balance > 14 ? 14 : params.Balance;
    ULONG ulCentre = params.Centre > 7 ? 7 : params.Centre;
    float g = static_cast<float>(ulBalance) / 14.0f;
    // Runs backwards: centre 7 gives e = 0 and a silent centre, centre 0 gives e = 1 and a centre
    // as strong as the front gain.
    float e = static_cast<float>(7 - ulCentre) / 7.0f;
    DUAL2D_GAINS gains;
    gains.fFront = sqrtf(g);
    gains.fSurround = sqrtf(1.0f - g);
    gains.fCentre = sqrtf(e) * gains.fFront;
    gains.fFrontWithCentre = gains.fFront * sqrtf(1.0f - e / 2.0f);
    // About 3 dB down, because layout 7 plays the same surround signal on two pairs.
    gains.fSurround71 = 0.7079f * gains.fSurround;
    return gains;
}

void CUpmixSource::ReadParameters()
{
    CEngineSettings* pSettings = m_pEngine->Settings();
    // Only the stereo bus is ever spread, so the second-bus source has no use for new gains.
    if (!m_ulSecondBus && pSettings->IsDual2DChanged(m_ulReaderBit))
    {
        pSettings->GetDual2D(&m_Dual2D, m_ulReaderBit);
        m_Gains = Dual2DGains(m_Dual2D);
    }
}

// The stereo block over the layout (engine planes L, R, Ls, Rs, C, LFE, Lb, Rb; the right-hand sides use the
// old L and R). Without the matrix decoder the layout's own rule applies.
void CUpmixSource::Spread()
{
    float** p = m_apPlanes;
    const ULONG n = UPMIX_BLOCK_FRAMES;
    BOOL b8 = m_ulEngineChannels >= 8;
    // Returns with the flags of groups 1 to 3 still clear, so readers get just the front pair.
    if (m_ulLayout == 2)
    {
        for (ULONG i = 2; i < UPMIX_PLANES; i++)
        {
            memset(p[i], 0, n * sizeof(float));
        }
        return;
    }
    const DUAL2D_GAINS& g = m_Gains;
    float fSurround = m_ulLayout == 7 ? g.fSurround71 : g.fSurround;
    // Layout 4 has no centre, so its front pair gives nothing up to one.
    float fFront = m_ulLayout == 4 ? g.fFront : g.fFrontWithCentre;
    for (ULONG i = 0; i < n; i++)
    {
        float l = p[0][i];
        float r = p[1][i];
        p[2][i] = fSurround * l;
        p[3][i] = fSurround * r;
        p[4][i] = m_ulLayout == 4 ? 0.0f : g.fCentre * (l + r);
        p[5][i] = 0.0f;
        p[0][i] = fFront * l;
        p[1][i] = fFront * r;
        // Copies the surround samples written a few lines above, so these lines have to come after
        // them.
        p[6][i] = m_ulLayout == 7 ? p[2][i] : 0.0f;
        p[7][i] = m_ulLayout == 7 ? p[3][i] : 0.0f;
    }
    m_aulGroupPresent[1] = 1;
    m_aulGroupPresent[2] = 1;
    m_aulGroupPresent[3] = b8 ? 1 : 0;
}

NTSTATUS CUpmixSource::Transfer()
{
    if (!m_pUpstream)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ReadParameters();
    // Flags left from the previous block would make old samples pass as present.
    memset(m_aulGroupPresent, 0, sizeof(m_aulGroupPresent));
    float** p = m_apPlanes;
    if (m_ulSecondBus)
    {
        m_pUpstream->ReadPlanar8(p[0], p[1], &m_aulGroupPresent[0], p[4], p[5], &m_aulGroupPresent[1], p[2],
                                 p[3], &m_aulGroupPresent[2], p[6], p[7], &m_aulGroupPresent[3],
                                 UPMIX_BLOCK_FRAMES, 0);
    }
    else
    {
        m_pUpstream->ReadPlanar2(p[0], p[1], &m_aulGroupPresent[0], UPMIX_BLOCK_FRAMES, 0);
    }
    // Planes of an absent group still hold the last block, and Plane() exposes them.
    for (ULONG g = 0; g < 4; g++)
    {
        if (!m_aulGroupPresent[g])
        {
            memset(p[kGroupPlanes[g][0]], 0, UPMIX_BLOCK_FRAMES * sizeof(float));
            memset(p[kGroupPlanes[g][1]], 0, UPMIX_BLOCK_FRAMES * sizeof(float));
        }
    }
    // Stereo bus: the decoder and the upmixer do not exist yet, so a present block takes the Dual2D spread
    // when its switch is on and stays stereo otherwise.
    if (!m_ulSecondBus && m_aulGroupPresent[0] && m_Dual2D.On)
    {
        Spread();
    }
    // Comes last, so that the sink finds finished planes when it reads back.
    return m_pSink ? m_pSink->Transfer() : STATUS_SUCCESS;
}

// An absent group leaves the caller's buffers and present flag untouched.
void CUpmixSource::DeliverGroup(ULONG ulGroup, float* pL, float* pR, PULONG pPresent, ULONG ulFrames)
{
    if (!m_aulGroupPresent[ulGroup])
    {
        return;
    }
    // A plane holds 128 frames, so longer requests are cut to that.
    ULONG n = ulFrames < UPMIX_BLOCK_FRAMES ? ulFrames : UPMIX_BLOCK_FRAMES;
    AddOrCopyPair(pL, pR, pPresent, m_apPlanes[kGroupPlanes[ulGroup][0]],
                  m_apPlanes[kGroupPlanes[ulGroup][1]], n);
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
    // The caller's second pair is Ls/Rs, which is group 2 here; group 1 is C/LFE.
    DeliverGroup(2, pLs, pRs, pPresent1, ulFrames);
    return STATUS_SUCCESS;
}

NTSTATUS CUpmixSource::ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                   PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, ULONG ulFrames,
                                   ULONG)
{
    DeliverGroup(0, pL, pR, pPresent0, ulFrames);
    DeliverGroup(1, pC, pLfe, pPresent2, ulFrames);
    DeliverGroup(2, pLs, pRs, pPresent1, ulFrames);
    return STATUS_SUCCESS;
}

NTSTATUS CUpmixSource::ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                   PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, float* pLb,
                                   float* pRb, PULONG pPresent3, ULONG ulFrames, ULONG)
{
    DeliverGroup(0, pL, pR, pPresent0, ulFrames);
    DeliverGroup(1, pC, pLfe, pPresent2, ulFrames);
    DeliverGroup(2, pLs, pRs, pPresent1, ulFrames);
    DeliverGroup(3, pLb, pRb, pPresent3, ulFrames);
    return STATUS_SUCCESS;
}
