// The main miniport seen by its clients: the render streams' owner and the owner interfaces of the capture
// and pass-through streams, the engine host, the output chain and the capture side.
#include "MainMiniportObject.h"

ULONG CMainMiniportOwner::OwnerAddRef()
{
    return static_cast<IMiniportWaveCyclic*>(m_pMiniport)->AddRef();
}

ULONG CMainMiniportOwner::OwnerRelease()
{
    return static_cast<IMiniportWaveCyclic*>(m_pMiniport)->Release();
}

NTSTATUS CMainMiniportOwner::ValidateFormat(PKSDATAFORMAT pFormat)
{
    PWAVEFORMATEX pWave = nullptr;
    return m_pMiniport->ValidateFormat(FALSE, pFormat, &pWave);
}

ISoundEngine* CMainMiniportOwner::SoundEngine()
{
    // The miniport keeps its engine for as long as any stream exists; GetSoundEngine adds no reference.
    ISoundEngine* pEngine = nullptr;
    if (!NT_SUCCESS(m_pMiniport->GetSoundEngine(&pEngine)) || !pEngine)
    {
        return nullptr;
    }
    return pEngine;
}

BOOL CMainMiniportOwner::EngineRunning()
{
    // Changed under the mutex; this reader does not hold it.
    return ReadNoFence(reinterpret_cast<const volatile LONG*>(&m_pMiniport->m_bEngineRunning)) != 0;
}

IEngineHost* CMainMiniportOwner::EngineHost()
{
    return m_pMiniport->EngineHost();
}

PKMUTEX CMainMiniportOwner::Mutex()
{
    return &m_pMiniport->m_Mutex;
}

void CMainMiniportOwner::CloseEngineOutput()
{
    m_pMiniport->CloseEngineOutput();
}

void CMainMiniportOwner::StreamClosed()
{
    m_pMiniport->StreamClosed();
}

NTSTATUS CMainMiniportOwner::StartEngineOutput()
{
    return m_pMiniport->StartEngineOutput();
}

IGlobalReverb* CMainMiniportOwner::GlobalReverb()
{
    return m_pMiniport->m_pGlobalReverb;
}

ULONG CMainMiniport::OwnerAddRef()
{
    return static_cast<IMiniportWaveCyclic*>(this)->AddRef();
}

ULONG CMainMiniport::OwnerRelease()
{
    return static_cast<IMiniportWaveCyclic*>(this)->Release();
}

void CMainMiniport::NotifyCaptureService()
{
    if (m_pPort && m_pCaptureServiceGroup)
    {
        m_pPort->Notify(m_pCaptureServiceGroup);
    }
}

void CMainMiniport::NotifyRenderService()
{
    if (m_pPort && m_pRenderServiceGroup)
    {
        m_pPort->Notify(m_pRenderServiceGroup);
    }
}

ICaptureProcessor* CMainMiniport::CaptureProcessor()
{
    return m_pCaptureProcessor;
}

void CMainMiniport::CaptureStreamClosed()
{
    m_bCaptureStreamOpen = 0;
}

STREAM_POWER_HOOK& CMainMiniport::DirectStreamPower()
{
    return m_DirectStreamPower;
}

void CMainMiniport::DirectStreamClosed()
{
    m_bDirectStreamOpen = 0;
}

void CMainMiniport::SetOutputOpen(UCHAR bOpen)
{
    m_bOutputOpen = bOpen;
}

UCHAR CMainMiniport::OutputOpen()
{
    return m_bOutputOpen;
}

BOOL CMainMiniport::EngineRunning()
{
    // Changed under the mutex; a reader need not hold it.
    return ReadNoFence(reinterpret_cast<const volatile LONG*>(&m_bEngineRunning)) != 0;
}

ISoundEngine* CMainMiniport::Engine()
{
    return m_pEngine;
}

IOutputStream* CMainMiniport::OutputStream()
{
    return m_pOutputStream;
}

IOutputConverterOwner* CMainMiniport::ConverterOwner()
{
    return this;
}

PVOID CMainMiniport::Loopback()
{
    return m_pLoopback;
}

void CMainMiniport::SetLoopback(PVOID pLoopback)
{
    m_pLoopback = pLoopback;
}

UCHAR CMainMiniport::LoopbackMix()
{
    return m_bLoopbackMix;
}

IProcessingNode* CMainMiniport::VoiceChanger()
{
    return m_pTarvel;
}

IUsbAudioDevice* CMainMiniport::UsbAudioDevice()
{
    return m_pUsbAudioDevice;
}
