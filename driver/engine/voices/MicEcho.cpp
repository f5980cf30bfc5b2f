/*
 * Runs microphone blocks through a reverb chain of its own and writes the result back in place.
 * BuildChain allocates the sample buffer, creates the parts and wires them; Process averages the
 * input to mono, brings the parameters up to date, feeds the send and has the node render four wet
 * planes, which it folds to two channels. The node's reference passes from this object to the send
 * during the build, and m_ulNodeIsSink records that for Process and Release.
 */
#include "MicEcho.h"

#include <string.h>

#include "EnvironmentNode.h"
#include "EnvironmentSend.h"
#include "ListenerEnvironment.h"
#include "Reverb.h"
#include "Saturate16.h"
#include "SoundEngine.h"
#include "SourceEnvironment.h"

const GlobalReverbParams MicEchoEnvironment = {-1000,  -300, 0.0f,   2.0f,  0.59f,  -1219,
                                               0.007f, 441,  0.011f, 20.0f, 100.0f, 5000.0f};

namespace
{
// Bytes for one block of 128 four-byte samples.
constexpr ULONG kSubBuffer = 512;
} // namespace

CMicEcho::CMicEcho()
    : m_pEngine(nullptr), m_pNode(nullptr), m_pReverb(nullptr), m_pListener(nullptr), m_pSource(nullptr),
      m_pSend(nullptr), m_pBuffer(nullptr), m_aplPlanes{}, m_pMono(nullptr), m_ulLevel(MIC_ECHO_LEVEL_START),
      m_ulFloat(0), m_ulNodeIsSink(0)
{
}

HRESULT CMicEcho::BuildChain(CSoundEngine* pEngine)
{
    // m_pBuffer marks a chain as begun, so after a later step has failed a new attempt is refused
    // until Release has run.
    if (!pEngine || m_pBuffer)
    {
        return E_FAIL;
    }
    m_pEngine = pEngine;
    m_ulFloat = pEngine->FloatPath() ? 1 : 0;

    // Five sub-buffers 512 bytes apart from the first 8-byte boundary: four int32 wet planes, then the
    // mono block (float, or int16 on the fixed path).
    const SIZE_T cbBuffer = (m_ulFloat ? 5 * kSubBuffer : 4 * kSubBuffer + 256) + 8;
    m_pBuffer = AllocateEngineObject(cbBuffer);
    if (!m_pBuffer)
    {
        return E_OUTOFMEMORY;
    }
    memset(m_pBuffer, 0, cbBuffer);
    PUCHAR p = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(m_pBuffer) + 7) & ~ULONG_PTR(7));
    for (ULONG i = 0; i < 4; i++)
    {
        m_aplPlanes[i] = reinterpret_cast<LONG*>(p + i * kSubBuffer);
    }
    m_pMono = p + 4 * kSubBuffer;

    // The reference taken here is the echo's own and keeps the node alive until the send holds
    // one.
    m_pNode = new CEnvironmentNode();
    if (m_pNode)
    {
        m_pNode->NonDelegatingAddRef();
    }
    m_pListener = CListenerEnvironment::Create(ENV_MODEL_GLOBAL, pEngine);
    if (m_pListener)
    {
        m_pSource = CSourceEnvironment::Create(m_pListener, SOURCE_ENV_I3DL2);
    }
    m_pReverb = CreateReverb(m_ulFloat);
    m_pSend = m_ulFloat ? static_cast<CEnvironmentSend*>(new CEnvironmentSendFloat())
                        : static_cast<CEnvironmentSend*>(new CEnvironmentSendFixed());
    if (m_pSend)
    {
        m_pSend->Reset();
    }
    if (!m_pNode || !m_pListener || !m_pSource || !m_pReverb || !m_pSend)
    {
        return E_OUTOFMEMORY;
    }
    if (!m_pSend->Init(MIC_ECHO_RATE, MIC_ECHO_BLOCK, 1))
    {
        return E_OUTOFMEMORY;
    }
    m_pSource->LinkSend(m_pSend);
    m_pSource->ResetToModel(SOURCE_ENV_I3DL2);

    // Standalone: the send is the node's environment bus; the node becomes its sink last.
    if (FAILED(m_pNode->Init(pEngine, m_pReverb, static_cast<IAudioNode*>(m_pSend), MIC_ECHO_RATE, 1)))
    {
        return E_OUTOFMEMORY;
    }
    // The send's sink reference keeps the node from here on.
    m_ulNodeIsSink = 1;
    // From here m_pNode is a borrowed pointer, valid as long as the send keeps its sink.
    m_pNode->NonDelegatingRelease();

    // The echo's own listener values: nothing here reaches the engine's render reverb.
    m_pListener->AttachReverb(m_pReverb);
    m_pListener->ResetToI3DL2();
    m_pListener->ResetToGlobal();
    m_pListener->SetGlobalParameters(MicEchoEnvironment, 1);
    m_pListener->Update();

    // A rebuilt chain starts from this level again; a word given to SetLevel before Release is not
    // carried over.
    m_ulLevel = MIC_ECHO_LEVEL_START;
    m_pSource->SetSendLevels(m_ulLevel, m_ulLevel);
    m_pSend->Enable();
    return S_OK;
}

HRESULT CMicEcho::SetLevel(ULONG ulWord)
{
    if (!m_pSource)
    {
        return E_FAIL;
    }
    m_ulLevel = ulWord;
    m_pSource->SetSendLevels(ulWord, ulWord);
    return S_OK;
}

void CMicEcho::SetEnvironment(const GlobalReverbParams* pParams)
{
    if (m_pListener && pParams)
    {
        m_pListener->SetGlobalParameters(*pParams, 1);
    }
}

ULONG CMicEcho::Process(SHORT* psLeft, SHORT* psRight, ULONG ulMix)
{
    // A chain whose build did not get as far as linking the node returns 0 and leaves the samples
    // untouched.
    if (!m_pSend || !m_ulNodeIsSink)
    {
        return 0;
    }
    const ULONG n = MIC_ECHO_BLOCK;
    if (m_ulFloat)
    {
        float* pf = static_cast<float*>(m_pMono);
        for (ULONG k = 0; k < n; k++)
        {
            // The float path keeps the half that the fixed path rounds down: 3 and 4 give 3.5
            // here, but 7 >> 1 = 3 below.
            pf[k] = static_cast<float>(LONG(psLeft[k]) + LONG(psRight[k])) * 0.5f;
        }
    }
    else
    {
        SHORT* ps = static_cast<SHORT*>(m_pMono);
        for (ULONG k = 0; k < n; k++)
        {
            ps[k] = SHORT((LONG(psLeft[k]) + LONG(psRight[k])) >> 1);
        }
    }
    // Both calls come before the block is fed, so that changes made through SetLevel and
    // SetEnvironment are picked up first.
    m_pListener->Update();
    m_pSource->Commit();
    m_pSend->SetSourceParameters(m_pMono, m_pMono, n);
    ULONG ulFront = 0, ulRear = 0;
    // The node's interface takes float pointers, but the loop below reads the planes as 32-bit
    // integers on both paths.
    float** ppf = reinterpret_cast<float**>(m_aplPlanes);
    m_pNode->ReadPlanar4(ppf[0], ppf[1], &ulFront, ppf[2], ppf[3], &ulRear, n, 0);
    const LONG* pFL = m_aplPlanes[0];
    const LONG* pFR = m_aplPlanes[1];
    const LONG* pRL = m_aplPlanes[2];
    const LONG* pRR = m_aplPlanes[3];
    for (ULONG k = 0; k < n; k++)
    {
        // Front and rear are added in 64 bits, since two full-range LONG values can exceed 32.
        LONGLONG l = LONGLONG(pFL[k]) + pRL[k];
        LONGLONG r = LONGLONG(pFR[k]) + pRR[k];
        if (ulMix)
        {
            // A wet sum of 800 and a dry sample of 1600 give 2400 x 7 >> 3 = 2100.
            l = ((l + psLeft[k]) * 7) >> 3;
            r = ((r + psRight[k]) * 7) >> 3;
        }
        psLeft[k] = Saturate16(l);
        psRight[k] = Saturate16(r);
    }
    return 1;
}

// Each step checks for null, so a partly built chain and a repeated call both work. The order
// matters: the send goes first because it may hold the node, the reverb is deleted after the node,
// and the source goes before the listener it was created on.
void CMicEcho::Release()
{
    if (m_pSend)
    {
        m_pSend->Disable();
        // The send's sink reference goes with it, and with it the node (which frees the reverb's lines).
        CEnvironmentSend* pSend = m_pSend;
        m_pSend = nullptr;
        pSend->NonDelegatingRelease();
    }
    if (m_pNode)
    {
        // Without the sink link the reference from BuildChain is still ours to drop; with it,
        // another release here would be one too many.
        if (!m_ulNodeIsSink)
        {
            m_pNode->NonDelegatingRelease();
        }
        m_pNode = nullptr;
    }
    m_ulNodeIsSink = 0;
    if (m_pSource)
    {
        m_pSource->Destroy();
        m_pSource = nullptr;
    }
    if (m_pReverb)
    {
        delete m_pReverb;
        m_pReverb = nullptr;
    }
    if (m_pListener)
    {
        CListenerEnvironment::Destroy(m_pListener);
        m_pListener = nullptr;
    }
    // Freed after the send and the node, which were given pointers into this block; the null
    // pointer lets BuildChain run again.
    if (m_pBuffer)
    {
        FreeAligned(m_pBuffer);
        m_pBuffer = nullptr;
    }
    m_pMono = nullptr;
    for (LONG*& p : m_aplPlanes)
    {
        p = nullptr;
    }
}
