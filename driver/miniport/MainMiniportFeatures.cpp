// The main miniport's feature objects: made at the end of the wave Init, released with the miniport.
#include "MainMiniportObject.h"

#include "CaptureClient.h"
#include "FeatureObjects.h"

namespace
{

const ULONG kLineMicrophone = 3;
const ULONG kNodeMicrophoneMix = 2;
const ULONG kExtSpeakerManagement = 0x10;
const ULONG kExtUpmix = 0x40;

template <class T> void ReleaseNode(T*& p)
{
    if (p)
    {
        p->Release();
        p = nullptr;
    }
}

} // namespace

void CMainMiniport::CreateFeatureObjects(ULONG ulExtendedFunctionMask)
{
    PAGED_CODE();
    IMiniportPrivate* pPrivate = this;
    const PDEVICE_OBJECT pDevice = DeviceObject();
    // A feature object that cannot be made is absent: its properties are refused.
    CreateChannelVolumes(&m_pChannelVolumes, pPrivate, pDevice, nullptr, m_FunctionInfo.CapabilityBits);
    if (ulExtendedFunctionMask & kExtUpmix)
        CreateUpmixSettings(&m_pUpmixSettings, pPrivate, pDevice, nullptr);
    if (ulExtendedFunctionMask & kExtSpeakerManagement)
        CreateSpeakerManagement(&m_pSpeakerManagement, pPrivate, pDevice, nullptr);

    // The voice changer, with the capture client that feeds it when the microphone is mixed.
    CCaptureClient* pClient = nullptr;
    if (m_pUsbAudioDevice && m_pUsbAudioDevice->IsLineEnabled(m_ulFunction, kLineMicrophone) &&
        m_pUsbAudioDevice->IsNodeEnabled(m_ulFunction, kNodeMicrophoneMix))
    {
        pClient = CreateCaptureClient(this);
    }
    if (!NT_SUCCESS(CreateTarvel(&m_pTarvel, pPrivate, pDevice, nullptr, pClient)) && pClient)
        DeleteCaptureClient(pClient);
}

void CMainMiniport::ReleaseFeatureObjects()
{
    ReleaseNode(m_pTarvel);
    ReleaseNode(m_pChannelVolumes);
    ReleaseNode(m_pUpmixSettings);
    ReleaseNode(m_pSpeakerManagement);
    for (IProcessingNode*& p : m_apVoiceRecorder)
        ReleaseNode(p);
}
