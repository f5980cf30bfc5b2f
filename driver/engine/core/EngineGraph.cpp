// The render graph: Configure, Teardown, the processing pass and the links between buses.
#include <string.h>

#include "EnvironmentNode.h"
#include "FloatScope.h"
#include "MixKernels.h"
#include "OutputMixer.h"
#include "SoundEngine.h"
#include "ListenerEnvironment.h"
#include "StereoSource.h"
#include "UpmixSource.h"

HRESULT CSoundEngine::CreateBus(CMixBus** ppBus, ULONG ulKind, ULONG ulRate, ULONG ulChannels)
{
    PAGED_CODE();
    CMixBus* pBus = new CMixBus(this);
    if (!pBus)
    {
        return E_OUTOFMEMORY;
    }
    pBus->NonDelegatingAddRef();
    NTSTATUS status = pBus->Init(ulKind, ulRate, m_ulDeviceRate, ulChannels, m_pSettings->m_ulRateCode,
                                 m_pSettings->m_ulLatencyMs);
    if (!NT_SUCCESS(status))
    {
        pBus->NonDelegatingRelease();
        return status == STATUS_INSUFFICIENT_RESOURCES ? E_OUTOFMEMORY : E_INVALIDARG;
    }
    *ppBus = pBus;
    return S_OK;
}

void CSoundEngine::ReleaseBus(CMixBus*& pBus)
{
    if (!pBus)
    {
        return;
    }
    CMixBus* p = pBus;
    pBus = nullptr;
    if (p->Sink())
    {
        // Teardown: a sink that fails to stop is released all the same.
        p->Sink()->Stop();
    }
    p->Disconnect();
    p->NonDelegatingRelease();
}

void CSoundEngine::ReleaseUpmix(CUpmixSource*& pSource)
{
    if (!pSource)
    {
        return;
    }
    CUpmixSource* p = pSource;
    pSource = nullptr;
    p->Disconnect();
    p->NonDelegatingRelease();
}

HRESULT CSoundEngine::Link(CMixBus* pBus, IAudioNode* pSource, ULONG ulRate, ULONG ulImmediate, ULONG ulLate,
                           ULONG ulInteger)
{
    if (!pBus || !pSource)
    {
        return E_INVALIDARG;
    }
    CRateStage* pStage = pBus->StageForRate(ulRate);
    if (!pStage)
    {
        return E_INVALIDARG;
    }
    CBusLink* pLink = new CBusLink(pStage, pSource, ulImmediate, ulLate);
    if (!pLink)
    {
        return E_OUTOFMEMORY;
    }
    pLink->NonDelegatingAddRef();
    pLink->SetIntegerSource(ulInteger);
    pStage->InsertLink(pLink);
    NTSTATUS status = pSource->SetSink(static_cast<IAudioStream*>(pLink));
    // The source now holds the link; without it the link goes (and leaves the stage).
    pLink->NonDelegatingRelease();
    return NT_SUCCESS(status) ? S_OK : E_FAIL;
}

HRESULT CSoundEngine::RegisterEnvironmentSend(IAudioNode* pSend, ULONG ulRate, ULONG ulInteger)
{
    PAGED_CODE();
    if (!m_pEnvironmentBus)
    {
        return E_FAIL;
    }
    m_RenderLock.Acquire();
    HRESULT hr = Link(m_pEnvironmentBus, pSend, ulRate, 1, 0, ulInteger);
    m_RenderLock.Release();
    return hr;
}

// The main bus and the output mixer, its sink.
HRESULT CSoundEngine::CreateMainBusAndMixer(ULONG ulCode)
{
    HRESULT hr = CreateBus(&m_pMainBus, BUS_KIND_MAIN, m_ulMixRate, m_ulOutputChannels);
    if (FAILED(hr))
    {
        return hr;
    }
    m_pMixer = new COutputMixer();
    if (!m_pMixer)
    {
        return E_OUTOFMEMORY;
    }
    m_pMixer->NonDelegatingAddRef();
    // The mixer's effects derive their filters in floating point.
    CFloatSaveScope fp;
    return fp.Saved() ? m_pMixer->Configure(this, m_pMainBus, ulCode, m_ulMixRate, m_ulDeviceRate,
                                            m_ulOutputChannels)
                      : E_FAIL;
}

// The output stream in the format of the speaker code's channels at the mix rate, fed by the mixer.
HRESULT CSoundEngine::OpenOutput(ULONG ulOutputChannels)
{
    WAVEFORMATEX format;
    memset(&format, 0, sizeof(format));
    ULONG ulBits = m_pSettings->m_ulOutputFormat == 0 ? 16 : m_pSettings->m_ulOutputFormat == 1 ? 24 : 32;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<USHORT>(ulOutputChannels);
    format.nSamplesPerSec = m_ulMixRate;
    format.wBitsPerSample = static_cast<USHORT>(ulBits);
    format.nBlockAlign = static_cast<USHORT>(ulOutputChannels * ulBits / 8);
    format.nAvgBytesPerSec = m_ulMixRate * format.nBlockAlign;
    format.cbSize = 0;
    return m_OutputPort.OpenOutputStream(ENGINE_OUTPUT_KIND_PCM, &m_pOutputStream,
                                         static_cast<IAudioStream*>(m_pMixer), &format, 0);
}

// The 44.1 kHz bus into the main bus's 44100 stage.
HRESULT CSoundEngine::CreateBus44k()
{
    HRESULT hr = CreateBus(&m_pBus44k, BUS_KIND_44K, 44100, m_ulOutputChannels);
    if (SUCCEEDED(hr))
    {
        hr = Link(m_pMainBus, static_cast<IAudioNode*>(m_pBus44k), 44100, 1, 1);
    }
    return hr;
}

// The stereo bus (2 channels) or the multichannel bus, each with its upmix source as sink, linked into the
// main bus's stage of the mix rate.
HRESULT CSoundEngine::CreateUpmixBus(CMixBus** ppBus, CUpmixSource** ppUpmix, ULONG ulKind, ULONG ulChannels,
                                     ULONG ulCode, ULONG ulSecondBus)
{
    HRESULT hr = CreateBus(ppBus, ulKind, m_ulMixRate, ulChannels);
    if (FAILED(hr))
    {
        return hr;
    }
    *ppUpmix = new CUpmixSource();
    if (!*ppUpmix)
    {
        return E_OUTOFMEMORY;
    }
    (*ppUpmix)->NonDelegatingAddRef();
    hr = (*ppUpmix)->Init(this, *ppBus, ulCode, m_ulMixRate, m_ulOutputChannels, ulSecondBus);
    if (SUCCEEDED(hr))
    {
        hr = Link(m_pMainBus, static_cast<IAudioNode*>(*ppUpmix), m_ulMixRate, 1, 1);
    }
    return hr;
}

// The high-rate bus at the device rate (the mixer links its front pair into it).
HRESULT CSoundEngine::CreateHighRateBus()
{
    HRESULT hr = CreateBus(&m_pHighRateBus, BUS_KIND_HIGH_RATE, m_ulDeviceRate, m_ulOutputChannels);
    if (FAILED(hr))
    {
        return hr;
    }
    return m_pMixer->AttachHighRateBus(m_pHighRateBus);
}

// The graph is built: the host is told, every bus starts, the buffers get voices and the stereo source its
// mixer, the output its latency and the listener environment its update.
void CSoundEngine::StartGraph()
{
    // A notice: its answer counted in ApplySpeakerConfig, the graph stands here whatever it is.
    m_pHost->SpeakerConfigChanged(m_ulCurrentConfig);

    CMixBus* apBuses[] = {m_pMainBus,   m_pEnvironmentBus, m_pBus44k,
                          m_pStereoBus, m_pMultiBus,       m_pHighRateBus};
    for (CMixBus* pBus : apBuses)
    {
        if (pBus && pBus->Sink())
        {
            // A bus sink's Start only marks it running.
            pBus->Sink()->Start();
        }
    }

    for (CEngineBuffer* p = m_pBufferHead; p; p = p->m_pNextBuffer)
    {
        // A buffer that gets no voice stays silent until one is free.
        AllocateVoice(p, FALSE);
    }
    if (m_pStereoSource)
    {
        // The mixer is new, so it has no stereo source yet and this one is taken.
        m_pMixer->AttachStereoSource(static_cast<ISoundBuffer*>(m_pStereoSource));
    }

    if (m_pMainBus->Sink())
    {
        // The mixer's sink is the output stream opened above; a refusal only leaves the latency at 0.
        m_pMainBus->Sink()->SetPosition(m_pSettings->m_ulLatencyMs * m_ulDeviceRate / 1000);
    }
    if (m_pListenerEnvironment)
    {
        // The sets are clamped and the reverb derives its lines in floating point.
        CFloatSaveScope fp;
        if (fp.Saved())
        {
            m_pListenerEnvironment->Update();
        }
    }
}

HRESULT CSoundEngine::Configure()
{
    PAGED_CODE();
    ULONG ulCode = SpeakerCodeOf(m_ulCurrentConfig);
    ULONG ulOutputChannels = SpeakerCodeChannels(ulCode);

    // Whatever fails, nothing half-built stays: the stop count stays raised and the graph is released.
    auto Fail = [this](HRESULT hr) {
        ReleaseGraph();
        return hr;
    };

    HRESULT hr = CreateMainBusAndMixer(ulCode);
    if (SUCCEEDED(hr))
    {
        hr = OpenOutput(ulOutputChannels);
    }
    if (FAILED(hr))
    {
        return Fail(hr);
    }

    // Environment bus, node and reverb; the listener's parameters are applied again in floating point.
    if (m_pListenerEnvironment)
    {
        CFloatSaveScope fp;
        hr = fp.Saved() ? ConfigureEnvironment() : E_FAIL;
        if (FAILED(hr))
        {
            return Fail(hr);
        }
    }

    hr = CreateBus44k();
    if (SUCCEEDED(hr))
    {
        hr = CreateUpmixBus(&m_pStereoBus, &m_pStereoUpmix, BUS_KIND_STEREO, 2, ulCode, 0);
    }
    if (SUCCEEDED(hr) && m_ulOutputChannels > 6)
    {
        hr = CreateUpmixBus(&m_pMultiBus, &m_pMultiUpmix, BUS_KIND_MULTICHANNEL, m_ulOutputChannels, ulCode,
                            1);
    }
    if (SUCCEEDED(hr) && m_ulDeviceRate >= 96000)
    {
        hr = CreateHighRateBus();
    }
    if (FAILED(hr))
    {
        return Fail(hr);
    }

    StartGraph();
    m_ulConfigured = 1;
    if (m_ulGraphHold)
    {
        m_ulGraphHold = 0;
        LowerStopCount();
    }
    return S_OK;
}

HRESULT CSoundEngine::ConfigureEnvironment()
{
    PAGED_CODE();
    HRESULT hr = CreateBus(&m_pEnvironmentBus, BUS_KIND_ENVIRONMENT, m_ulEnvironmentRate, 2);
    if (FAILED(hr))
    {
        return hr;
    }
    m_pReverb = CreateReverb(m_ulFloatPath);
    m_pEnvironmentNode = m_pReverb ? new CEnvironmentNode() : nullptr;
    if (m_pEnvironmentNode)
    {
        m_pEnvironmentNode->NonDelegatingAddRef();
        hr = m_pEnvironmentNode->Init(this, m_pReverb, m_pEnvironmentBus, m_ulEnvironmentRate, 0);
    }
    if (!m_pEnvironmentNode || FAILED(hr))
    {
        // Without its lines the engine runs without environment.
        ReleaseEnvironment();
        return S_OK;
    }
    m_pListenerEnvironment->AttachReverb(m_pReverb);
    if (m_pListenerEnvironment->Model() == ENV_MODEL_GLOBAL || m_ulModelLock)
    {
        m_pListenerEnvironment->SetGlobalParameters(m_GlobalParams, m_ulModelLock);
    }
    else
    {
        m_pListenerEnvironment->ReapplyAll();
        m_ulGlobalSetOff = 0;
    }
    return S_OK;
}

void CSoundEngine::ReleaseEnvironment()
{
    PAGED_CODE();
    if (m_pListenerEnvironment)
    {
        m_pListenerEnvironment->DetachReverb();
    }
    if (m_pEnvironmentNode)
    {
        CEnvironmentNode* pNode = m_pEnvironmentNode;
        m_pEnvironmentNode = nullptr;
        pNode->Disconnect();
        pNode->NonDelegatingRelease();
    }
    // The bus holds the node as its sink: the node (and its use of the reverb) goes with the bus.
    ReleaseBus(m_pEnvironmentBus);
    if (m_pReverb)
    {
        delete m_pReverb;
        m_pReverb = nullptr;
    }
}

void CSoundEngine::Teardown()
{
    PAGED_CODE();
    // Raised once for the missing graph, however often a teardown follows another.
    if (!m_ulGraphHold)
    {
        m_ulGraphHold = 1;
        RaiseStopCount();
    }
    m_pEvents->WaitEngineEvent(ENGINE_EVENT_PASS);

    ReleaseGraph();
    m_ulConfigured = 0;
}

void CSoundEngine::ReleaseGraph()
{
    PAGED_CODE();
    // Take the next buffer first: releasing a voice may end its buffer.
    for (CEngineBuffer *p = m_pBufferHead, *pNext = nullptr; p; p = pNext)
    {
        pNext = p->m_pNextBuffer;
        p->ReleaseVoice();
    }
    ReleaseEnvironment();
    ReleaseBus(m_pBus44k);
    ReleaseUpmix(m_pStereoUpmix);
    ReleaseBus(m_pStereoBus);
    ReleaseUpmix(m_pMultiUpmix);
    ReleaseBus(m_pMultiBus);
    ReleaseBus(m_pHighRateBus);
    ReleaseBus(m_pMainBus);
    if (m_pMixer)
    {
        m_pMixer->Disconnect();
        COutputMixer* pMixer = m_pMixer;
        m_pMixer = nullptr;
        pMixer->NonDelegatingRelease();
    }
    SafeRelease(m_pOutputStream);
}

ULONG CSoundEngine::FramesWanted(ULONG ulBlockFrames)
{
    if (!m_pMainBus)
    {
        return 0;
    }
    IAudioStream* pSink = m_pMainBus->Sink();
    if (!pSink)
    {
        return 0;
    }
    ULONG ulQueued = 0;
    // A sink that cannot tell leaves 0 queued: the pass renders while there is room.
    pSink->GetPosition(&ulQueued);
    ULONG ulLatencyFrames = m_pSettings->m_ulLatencyMs * m_ulDeviceRate / 1000;
    if (ulQueued >= ulLatencyFrames)
    {
        return 0;
    }
    return pSink->HasSpace(ulBlockFrames);
}

HRESULT CSoundEngine::Process()
{
    m_pEvents->ClearEngineEvent(ENGINE_EVENT_PASS);
    if (StopCount() != 0)
    {
        m_pEvents->SignalEngineEvent(ENGINE_EVENT_PASS);
        return S_OK;
    }
    m_RenderLock.Acquire();
    for (CEngineBuffer* p = m_pBufferHead; p; p = p->m_pNextBuffer)
    {
        p->PreStep();
    }
    ULONG ulBlock = m_ulDeviceRate == 192000 ? 512 : m_ulDeviceRate == 96000 ? 256 : 128;
    for (ULONG ulBlocks = 0; ulBlocks < kMaxBlocksPerPass && FramesWanted(ulBlock); ulBlocks++)
    {
        // Every block runs with the floating-point state saved; without it the pass ends.
        CFloatSaveScope fp;
        if (!fp.Saved())
        {
            break;
        }
        RenderBlock();
    }
    m_RenderLock.Release();
    m_pEvents->SignalEngineEvent(ENGINE_EVENT_PASS);
    return S_OK;
}

void CSoundEngine::RenderBlock()
{
    // The AVX2 columns (the voices', the bus pass's helpers, the rate stages' AVX loop) use the upper halves
    // of the YMM registers, which the pass's floating-point save does not cover: they run only inside this
    // save of the AVX state, else the SSE2 columns (the rate stages then open a save of their own).
    XSTATE_SAVE YmmSave;
    BOOLEAN bYmmSaved = FALSE;
    if (m_ulAvx2Pass && NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &YmmSave)))
    {
        bYmmSaved = TRUE;
        m_ulPassAvx2 = 1;
        if (m_ulAvx2Mix)
        {
            m_pPassMixKernels = Avx2MixKernels();
        }
    }
    RenderBlockInSave();
    if (bYmmSaved)
    {
        m_pPassMixKernels = Sse2MixKernels();
        m_ulPassAvx2 = 0;
        KeRestoreExtendedProcessorState(&YmmSave);
    }
}

void CSoundEngine::RenderBlockInSave()
{
    // The 3D sets since the last block: one update a buffer, with its latest record.
    RunPending3DLocked();
    for (CEngineBuffer* p = m_pBufferHead; p; p = p->m_pNextBuffer)
    {
        if (p->m_ulTransferStep)
        {
            p->TransferStep();
        }
    }

    // Block sizes of the 44.1 kHz and 48 kHz families, held so that converter carry stays below a block.
    CMixBus* pMain = m_pMainBus;
    CRateStage* pStage44 = pMain->StageForRate(44100);
    CRateStage* pStage48 = pMain->StageForRate(48000);
    ULONG a = 128;
    if (pMain->Rate() != 44100 && pStage44 && 128 * 201 / 441 < pStage44->CarryCount())
    {
        a = 64;
    }
    ULONG b = 0;
    if (pStage48)
    {
        b = (pMain->Rate() == 44100 && 128 * 39 / 480 >= pStage48->CarryCount()) ? 256 : 128;
    }

    if (m_pBus44k)
    {
        m_pBus44k->ProcessPass(PASS_START_BLOCK | PASS_ALL_INPUTS, a);
    }
    ULONG ulBusFrames = m_ulMixRate == 44100 ? a : b;
    if (m_pStereoBus)
    {
        m_pStereoBus->ProcessPass(PASS_START_BLOCK | PASS_LATE_INPUTS, ulBusFrames);
    }
    if (m_pMultiBus)
    {
        m_pMultiBus->ProcessPass(PASS_START_BLOCK | PASS_LATE_INPUTS, ulBusFrames);
    }
    if (m_pHighRateBus)
    {
        m_pHighRateBus->ProcessPass(PASS_START_BLOCK | PASS_LATE_INPUTS, 128);
    }
    pMain->ProcessPass(PASS_START_BLOCK | PASS_DIRECT_INPUTS, 128);

    if (m_pEnvironmentBus)
    {
        CListenerEnvironment* pEnvironment = m_pListenerEnvironment;
        if (pEnvironment)
        {
            if (pEnvironment->Model() == ENV_MODEL_GLOBAL)
            {
                pEnvironment->Update();
            }
            else if (m_ulRevertToGlobal)
            {
                // The last EAX or I3DL2 user went away: back to the global reverb set.
                pEnvironment->ResetToModel(ENV_MODEL_GLOBAL);
                m_ulGlobalValuesGiven = 1;
                pEnvironment->SetGlobalParameters(m_GlobalParams, m_ulModelLock);
                pEnvironment->Update();
                m_ulRevertToGlobal = 0;
            }
        }
        m_pEnvironmentBus->ProcessPass(PASS_START_BLOCK | PASS_LATE_INPUTS, a);
    }

    pMain->ProcessPass(PASS_LATE_INPUTS, 128);
}

HRESULT CSoundEngine::OpenOutputStream(ULONG ulKind, IAudioStream** ppStream, IUnknown* pMixer,
                                       const WAVEFORMATEX* pFormat, ULONG ulWord)
{
    PAGED_CODE();
    if (ulKind != ENGINE_OUTPUT_KIND_PCM && ulKind != ENGINE_OUTPUT_KIND_PCM_ALT)
    {
        return E_NOTIMPL;
    }
    if (!ppStream || !pFormat)
    {
        return E_INVALIDARG;
    }
    *ppStream = nullptr;
    WAVEFORMATEX format = *pFormat;
    ULONG ulFactor = m_ulDeviceRate == 192000 ? 4 : m_ulDeviceRate == 96000 ? 2 : 1;
    format.nSamplesPerSec *= ulFactor;
    format.nAvgBytesPerSec *= ulFactor;
    NTSTATUS status = m_pHost->OpenOutputStream(ulKind, ppStream, pMixer, &format, ulWord);
    if (status == STATUS_SUCCESS)
    {
        return *ppStream ? S_OK : E_FAIL;
    }
    *ppStream = nullptr;
    return status == STATUS_INSUFFICIENT_RESOURCES ? DSERR_ALLOCATED : E_FAIL;
}

HRESULT CSoundEngine::RebuildOnce()
{
    PAGED_CODE();
    if (!m_pMainBus)
    {
        return E_FAIL;
    }
    if (m_ulRebuilt)
    {
        return S_OK;
    }
    Teardown();
    m_ulRebuilt = 1;
    return Configure();
}

void CSoundEngine::SyncVoicePosition(IAudioStream* pVoice)
{
    if (!pVoice)
    {
        return;
    }
    m_RenderLock.Acquire();
    if (m_pMainBus && m_pMainBus->Sink())
    {
        ULONG ulPosition = 0;
        // A sink that cannot tell gives position 0, where the voice then starts.
        m_pMainBus->Sink()->GetPosition(&ulPosition);
        pVoice->SetPosition(ulPosition);
    }
    m_RenderLock.Release();
}

void CSoundEngine::InsertBuffer(CEngineBuffer* pBuffer)
{
    PAGED_CODE();
    m_RenderLock.Acquire();
    m_BufferListLock.Acquire();
    pBuffer->m_pPrevBuffer = nullptr;
    pBuffer->m_pNextBuffer = m_pBufferHead;
    if (m_pBufferHead)
    {
        m_pBufferHead->m_pPrevBuffer = pBuffer;
    }
    m_pBufferHead = pBuffer;
    m_ulBufferCount++;
    m_BufferListLock.Release();
    m_RenderLock.Release();
}

void CSoundEngine::RemoveBuffer(CEngineBuffer* pBuffer)
{
    PAGED_CODE();
    // Under the render lock too: the pass walks the list.
    m_RenderLock.Acquire();
    m_BufferListLock.Acquire();
    if (pBuffer->m_pPrevBuffer)
    {
        pBuffer->m_pPrevBuffer->m_pNextBuffer = pBuffer->m_pNextBuffer;
    }
    else if (m_pBufferHead == pBuffer)
    {
        m_pBufferHead = pBuffer->m_pNextBuffer;
    }
    if (pBuffer->m_pNextBuffer)
    {
        pBuffer->m_pNextBuffer->m_pPrevBuffer = pBuffer->m_pPrevBuffer;
    }
    pBuffer->m_pNextBuffer = pBuffer->m_pPrevBuffer = nullptr;
    m_ulBufferCount--;
    // Off the list, the buffer's pending update is never run: it leaves the count with it.
    Clear3DPending(pBuffer);
    m_BufferListLock.Release();
    m_RenderLock.Release();
}

void CSoundEngine::Mark3DPending(CEngineBuffer* pBuffer)
{
    if (!pBuffer->m_ul3DPending)
    {
        pBuffer->m_ul3DPending = 1;
        m_ul3DPendingCount++;
    }
}

void CSoundEngine::Clear3DPending(CEngineBuffer* pBuffer)
{
    if (pBuffer->m_ul3DPending)
    {
        pBuffer->m_ul3DPending = 0;
        m_ul3DPendingCount--;
    }
}

void CSoundEngine::RunPending3DLocked()
{
    for (CEngineBuffer* p = m_pBufferHead; p && m_ul3DPendingCount; p = p->m_pNextBuffer)
    {
        if (p->m_ul3DPending)
        {
            Clear3DPending(p);
            p->Apply3DParameters();
        }
    }
}

void CSoundEngine::RunPending3D()
{
    // The count is read under the lock: the pass clears it. The save only when there is work.
    m_RenderLock.Acquire();
    ULONG ulPending = m_ul3DPendingCount;
    m_RenderLock.Release();
    if (!ulPending)
    {
        return;
    }
    CFloatSaveScope fp;
    if (!fp.Saved())
    {
        return;
    }
    m_RenderLock.Acquire();
    RunPending3DLocked();
    m_RenderLock.Release();
}

void CSoundEngine::Add3DBuffer()
{
    m_l3DBufferCount++;
}

void CSoundEngine::Remove3DBuffer()
{
    if (--m_l3DBufferCount <= 0)
    {
        m_l3DBufferCount = 0;
        m_ulRevertToGlobal = 1;
    }
}
