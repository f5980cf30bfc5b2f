/*
 * Pull-driven reverb stage: a read of n frames fetches as many from the bus, the reverb turns full
 * blocks of them into wet planes, and the read takes its frames from the front of those. Input and
 * output wait in planes of 1.5 blocks, so reads need not match the reverb's block size. Until Init
 * has allocated these, reads return without touching the caller's planes. The planes hold floats
 * or 32-bit integers depending on the reverb; Pull converts on the way in, ReadPlanar4 on the way
 * out.
 */
#include "EnvironmentNode.h"

#include <math.h>
#include <string.h>

#include "EngineSettings.h"
#include "MixBus.h"
#include "SoundEngine.h"

namespace
{
// Saturating conversion: 2147483520 is 2^31 - 128, the largest float below 2^31, so what lies
// between the two limits fits a LONG before lrintf sees it. Infinities land on the matching end
// and NaN becomes 0.
LONG FloatToInt32(float f)
{
    if (!(f > -2147483520.0f)) // also NaN
    {
        return f != f ? 0 : -2147483647 - 1;
    }
    if (f >= 2147483520.0f)
    {
        return 2147483647;
    }
    return static_cast<LONG>(lrintf(f));
}
} // namespace

CEnvironmentNode::CEnvironmentNode()
    : m_pEngine(nullptr), m_pReverb(nullptr), m_pBus(nullptr), m_pLink(nullptr), m_ulRate(0),
      m_ulBlockFrames(0), m_ulStandalone(0), m_ulFixed(0), m_ulStarted(0), m_ulActive(0), m_ulInputFill(0),
      m_ulInputPresent(0), m_ulOutputFill(0), m_ulPlaneFrames(0), m_flFrontGain(1.0f), m_flRearGain(1.0f),
      m_pPlaneBlock(nullptr), m_apIn{}, m_apOut{}
{
}

CEnvironmentNode::~CEnvironmentNode()
{
    if (m_pReverb)
    {
        m_pReverb->Free();
    }
    SafeRelease(m_pLink);
    FreePlanes();
}

HRESULT CEnvironmentNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IAudioNode))
    {
        return EngineReturnInterface(static_cast<IAudioNode*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_IAudioStream))
    {
        return EngineReturnInterface(static_cast<IAudioStream*>(this), ppv);
    }
    return CEngineUnknown::NonDelegatingQueryInterface(riid, ppv);
}

void CEnvironmentNode::FreePlanes()
{
    if (m_pPlaneBlock)
    {
        FreeAligned(m_pPlaneBlock);
        m_pPlaneBlock = nullptr;
    }
}

// pEngine may be null only in standalone use, since the main-bus link is made through it.
HRESULT CEnvironmentNode::Init(CSoundEngine* pEngine, CReverb* pReverb, IAudioNode* pBus, ULONG ulRate,
                               ULONG ulStandalone)
{
    if (!pReverb || !pBus || !ulRate)
    {
        return E_INVALIDARG;
    }
    m_pEngine = pEngine;
    m_pReverb = pReverb;
    m_pBus = pBus;
    m_ulRate = ulRate;
    m_ulStandalone = ulStandalone ? 1 : 0;
    m_ulFixed = pReverb->Integer();
    m_flFrontGain = m_flRearGain = 1.0f;
    // Scales 128 frames at 44100 Hz to the rate, rounded down: 48000 * 128 / 44100 gives 139.
    m_ulBlockFrames = ulRate * 128 / 44100;
    if (!m_ulStandalone)
    {
        HRESULT hr = pEngine->Link(pEngine->MainBus(), static_cast<IAudioNode*>(this), ulRate, 1, 1);
        if (FAILED(hr))
        {
            return hr;
        }
    }
    // Two input planes and four output planes of 1.5 blocks; the output starts with half a block of
    // silence.
    m_ulPlaneFrames = m_ulBlockFrames + m_ulBlockFrames / 2;
    m_pPlaneBlock = AllocateEngineObject(6 * m_ulPlaneFrames * sizeof(float));
    if (!m_pPlaneBlock)
    {
        return E_OUTOFMEMORY;
    }
    memset(m_pPlaneBlock, 0, 6 * m_ulPlaneFrames * sizeof(float));
    float* p = static_cast<float*>(m_pPlaneBlock);
    for (ULONG i = 0; i < 2; i++)
    {
        m_apIn[i] = p + i * m_ulPlaneFrames;
    }
    for (ULONG i = 0; i < 4; i++)
    {
        m_apOut[i] = p + (2 + i) * m_ulPlaneFrames;
    }
    m_ulInputFill = 0;
    // The half block of lead covers reads shorter than a block. With a block of 128, a first read
    // of 64 frames gets the 64 silent ones; the second completes a block and gets its first half.
    // Exactly one block of room remains behind the lead.
    m_ulOutputFill = m_ulBlockFrames / 2;
    if (pReverb->Init(ulRate, 1, m_ulBlockFrames) != REVERB_INIT_OK)
    {
        return E_FAIL;
    }
    // A bus takes any sink (it only swaps the reference).
    pBus->SetSink(static_cast<IAudioStream*>(this));
    if (pEngine && pEngine->Settings())
    {
        pEngine->Settings()->m_ulPairSet = 1;
    }
    return S_OK;
}

void CEnvironmentNode::Disconnect()
{
    SafeRelease(m_pLink);
}

NTSTATUS CEnvironmentNode::Start()
{
    m_ulStarted = 1;
    if (!m_ulStandalone && m_pLink)
    {
        // The link's Start and Stop only switch it; they cannot fail.
        m_pLink->Start();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CEnvironmentNode::Stop()
{
    // Pull hands this flag to the reverb, so after Stop a read still takes frames from the bus,
    // but they no longer count as input.
    m_ulStarted = 0;
    if (!m_ulStandalone && m_pLink)
    {
        m_pLink->Stop();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CEnvironmentNode::SetSink(IAudioStream* pSink)
{
    if (pSink)
    {
        pSink->AddRef();
    }
    SafeRelease(m_pLink);
    m_pLink = pSink;
    return STATUS_SUCCESS;
}

// Appends n bus frames to the input planes and runs the reverb for each full block whose result
// also fits behind the waiting output. Both fills stay at or below m_ulPlaneFrames; input that
// makes no block waits for the next call.
void CEnvironmentNode::Pull(ULONG n)
{
    const ULONG B = m_ulBlockFrames;
    ULONG ulDone = 0;
    while (ulDone < n)
    {
        // Never more than the planes hold behind the input already waiting.
        ULONG ulChunk = n - ulDone;
        ULONG ulRoom = m_ulPlaneFrames - m_ulInputFill;
        ulChunk = ulChunk < ulRoom ? ulChunk : ulRoom;
        float* pl = m_apIn[0] + m_ulInputFill;
        float* pr = m_apIn[1] + m_ulInputFill;
        ULONG ulPresent = 0;
        if (m_pBus)
        {
            // ulPresent says what the bus had; a read that fails leaves it 0 (silence).
            m_pBus->ReadPlanar2(pl, pr, &ulPresent, ulChunk, 0);
        }
        if (ulPresent)
        {
            // Sends that render silence (a playing buffer without signal) do not keep the tail alive;
            // anything below a thousandth of a 16-bit step counts as silence (the filters' guards).
            ulPresent = 0;
            // Small integers look like tiny floats and would fall under the float threshold, so
            // here a single nonzero sample counts as signal.
            if (m_ulFixed && m_ulStandalone)
            {
                // A fixed-point send writes 32-bit integers straight into the planes.
                const LONG* il = reinterpret_cast<const LONG*>(pl);
                const LONG* ir = reinterpret_cast<const LONG*>(pr);
                for (ULONG k = 0; k < ulChunk && !ulPresent; k++)
                {
                    ulPresent = il[k] != 0 || ir[k] != 0;
                }
            }
            for (ULONG k = 0; k < ulChunk && !ulPresent && !(m_ulFixed && m_ulStandalone); k++)
            {
                ulPresent = fabsf(pl[k]) > 1e-3f || fabsf(pr[k]) > 1e-3f;
            }
        }
        if (!ulPresent)
        {
            memset(pl, 0, ulChunk * sizeof(float));
            memset(pr, 0, ulChunk * sizeof(float));
        }
        else if (m_ulFixed && !m_ulStandalone)
        {
            LONG* il = reinterpret_cast<LONG*>(pl);
            LONG* ir = reinterpret_cast<LONG*>(pr);
            for (ULONG k = 0; k < ulChunk; k++)
            {
                il[k] = FloatToInt32(pl[k]);
                ir[k] = FloatToInt32(pr[k]);
            }
        }
        // Sticky until a block runs: one chunk with signal is enough to mark a block assembled
        // from several.
        m_ulInputPresent |= ulPresent;
        m_ulInputFill += ulChunk;
        ulDone += ulChunk;
        while (m_ulInputFill >= B && m_ulOutputFill + B <= m_ulPlaneFrames)
        {
            void* apOut[4];
            for (ULONG i = 0; i < 4; i++)
            {
                apOut[i] = m_apOut[i] + m_ulOutputFill;
            }
            // Input is present while the node runs and a send delivered into the bus; without it the
            // tail runs out and the reverb stops working.
            m_ulActive =
                m_pReverb->ProcessBlock(m_apIn[0], m_apIn[1], m_ulStarted && m_ulInputPresent, apOut, 0);
            m_ulInputPresent = 0;
            m_ulInputFill -= B;
            memmove(m_apIn[0], m_apIn[0] + B, m_ulInputFill * sizeof(float));
            memmove(m_apIn[1], m_apIn[1] + B, m_ulInputFill * sizeof(float));
            m_ulOutputFill += B;
        }
        // A chunk of 0 means the input planes were full, so ulDone cannot advance and the loop
        // would not end.
        if (ulChunk == 0)
        {
            break;
        }
    }
}

// In the graph, a pair whose valid flag is set is added to and one whose flag is clear is
// overwritten; standalone overwrites both. On a skip the flags and planes stay untouched and the
// reverb does not advance.
NTSTATUS CEnvironmentNode::ReadPlanar4(float* pL, float* pR, PULONG pFrontValid, float* pLs, float* pRs,
                                       PULONG pRearValid, ULONG n, ULONG ulSkip)
{
    if (ulSkip || !m_pPlaneBlock)
    {
        return STATUS_SUCCESS;
    }
    // At most one block a read; frames past it stay silent.
    ULONG ulAsked = n;
    n = n < m_ulBlockFrames ? n : m_ulBlockFrames;
    // A valid front pair with an unset rear pair gets a silent rear first, so the rear is added to
    // a defined signal and comes back valid even when the reverb is idle.
    if (!m_ulStandalone && *pFrontValid && !*pRearValid)
    {
        memset(pLs, 0, ulAsked * sizeof(float));
        memset(pRs, 0, ulAsked * sizeof(float));
        *pRearValid = 1;
    }
    Pull(n);
    // Less than n when no block was completed: a first read of 100 frames at a block of 128 finds
    // only the lead of 64, and the other 36 are zeroed where the plane is overwritten.
    ULONG ulAvailable = m_ulOutputFill < n ? m_ulOutputFill : n;
    float* apDst[4] = {pL, pR, pLs, pRs};
    if (m_ulStandalone)
    {
        for (ULONG i = 0; i < 4; i++)
        {
            LONG* pOut = reinterpret_cast<LONG*>(apDst[i]);
            if (m_ulFixed)
            {
                memcpy(pOut, m_apOut[i], ulAvailable * sizeof(LONG));
            }
            else
            {
                for (ULONG k = 0; k < ulAvailable; k++)
                {
                    pOut[k] = FloatToInt32(m_apOut[i][k]);
                }
            }
            memset(pOut + ulAvailable, 0, (ulAsked - ulAvailable) * sizeof(LONG));
        }
    }
    else
    {
        CEngineSettings* pSettings = m_pEngine ? m_pEngine->Settings() : nullptr;
        // Both gains are recomputed only when the flag is raised. 65536 steps are one decibel:
        // -393216 is -6 dB, a factor of about 0.501.
        if (pSettings && pSettings->m_ulPairSet)
        {
            pSettings->m_ulPairSet = 0;
            m_flFrontGain = static_cast<float>(pow(10.0, pSettings->m_lPairFront / (65536.0 * 20.0)));
            m_flRearGain = static_cast<float>(pow(10.0, pSettings->m_lPairRear / (65536.0 * 20.0)));
        }
        // Only the frames leaving now are converted and scaled. Those behind them keep the
        // reverb's format until their own read, so nothing is converted or scaled twice.
        for (ULONG i = 0; i < 4; i++)
        {
            float* p = m_apOut[i];
            if (m_ulFixed)
            {
                LONG* pl = reinterpret_cast<LONG*>(p);
                for (ULONG k = 0; k < ulAvailable; k++)
                {
                    p[k] = static_cast<float>(pl[k]);
                }
            }
            ScaleInPlace(p, i < 2 ? m_flFrontGain : m_flRearGain, ulAvailable);
        }
        for (ULONG i = 0; i < 4; i++)
        {
            if (*(i < 2 ? pFrontValid : pRearValid))
            {
                BlockAdd(apDst[i], m_apOut[i], ulAvailable);
            }
            else
            {
                memcpy(apDst[i], m_apOut[i], ulAvailable * sizeof(float));
                memset(apDst[i] + ulAvailable, 0, (ulAsked - ulAvailable) * sizeof(float));
            }
        }
    }
    m_ulOutputFill -= ulAvailable;
    for (ULONG i = 0; i < 4; i++)
    {
        // The ranges can overlap, hence memmove: with 192 frames waiting and 32 taken, 160 move
        // down by 32.
        memmove(m_apOut[i], m_apOut[i] + ulAvailable, m_ulOutputFill * sizeof(float));
    }
    // An idle reverb raises no flag here, so a pair the caller had not marked valid does not start
    // to count as signal.
    if (m_ulActive)
    {
        *pFrontValid = 1;
        *pRearValid = 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CEnvironmentNode::ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG n, ULONG ulSkip)
{
    // A stereo main bus gets the front pair.
    float afLs[128], afRs[128];
    // The local rear planes need no initialising: with ulRear 0 they are cleared or overwritten
    // before anything is added. m is capped at their 128 entries because ReadPlanar4 writes up to
    // that many frames into them.
    ULONG ulRear = 0;
    ULONG m = n < 128 ? n : 128;
    return ReadPlanar4(pL, pR, pPresent, afLs, afRs, &ulRear, m, ulSkip);
}

NTSTATUS CEnvironmentNode::ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float*, float*, PULONG,
                                       float* pLs, float* pRs, PULONG pPresent1, ULONG n, ULONG ulSkip)
{
    // The rear pair goes to the surround planes (not to centre and LFE).
    return ReadPlanar4(pL, pR, pPresent0, pLs, pRs, pPresent1, n, ulSkip);
}

NTSTATUS CEnvironmentNode::ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float*, float*, PULONG,
                                       float* pLs, float* pRs, PULONG pPresent1, float*, float*, PULONG,
                                       ULONG n, ULONG ulSkip)
{
    return ReadPlanar4(pL, pR, pPresent0, pLs, pRs, pPresent1, n, ulSkip);
}
