// Adapter start: hardware ID, settings file, user event and timer, the USB device layer, the two filters of
// the one audio function on the main miniport, and power management.
#include "Adapter.h"

#include "MainMiniport.h"
#include "PeriodicTimer.h"
#include "Settings.h"
#include "SettingsFile.h"
#include "UserEvent.h"

namespace
{

// Starts the adapter and installs its audio function. StartDevice prepares settings, user event
// and timer, creates the adapter-common object, and hands it to InstallPrimaryFunction, which
// registers a topology and a wave filter and joins their pins. Objects needed after start are
// stored in the device extension with a reference of their own, and RemoveDevice releases them.
// Local references are dropped at the end of each function through ReleaseInterface, which skips
// null and clears the pointer.
template <class T> void ReleaseInterface(T*& p)
{
    if (p)
    {
        p->Release();
        p = nullptr;
    }
}

} // namespace

// Builds a port, binds it to a new or an existing miniport and registers it under the given name.
// The out pointers are written only on success, each with a reference the caller must release, so
// callers should set them to null beforehand.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWSTR pwszName, REFGUID PortClassId,
                          PFN_CREATE_MINIPORT pfnCreateMiniport, PUNKNOWN pExistingMiniport,
                          PUNKNOWN pUnknownAdapter, PUNKNOWN* ppOutPort, PUNKNOWN* ppOutMiniport)
{
    PAGED_CODE();
    PPORT pPort = nullptr;
    NTSTATUS ntStatus = PcNewPort(&pPort, PortClassId);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    PUNKNOWN pMiniport = nullptr;
    if (pExistingMiniport)
    {
        pMiniport = pExistingMiniport;
        // The extra reference lets the one release at the end serve both cases; without it the
        // caller's own reference to an existing miniport would be used up.
        pMiniport->AddRef();
    }
    else if (pfnCreateMiniport)
    {
        ntStatus = pfnCreateMiniport(&pMiniport, IID_IUnknown, nullptr, NonPagedPool);
    }
    else
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(ntStatus))
    {
        // The port must be initialised with its miniport before it is registered, because
        // registration makes it reachable as a subdevice.
        ntStatus = pPort->Init(DeviceObject, Irp, pMiniport, pUnknownAdapter, nullptr);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = PcRegisterSubdevice(DeviceObject, pwszName, pPort);
    }
    if (NT_SUCCESS(ntStatus))
    {
        if (ppOutMiniport)
        {
            *ppOutMiniport = pMiniport;
            pMiniport->AddRef();
        }
        if (ppOutPort)
        {
            *ppOutPort = pPort;
            pPort->AddRef();
        }
    }
    // Drops only this function's references; those handed out above and those taken by the port
    // class stay.
    ReleaseInterface(pMiniport);
    ReleaseInterface(pPort);
    return ntStatus;
}

NTSTATUS InstallPrimaryFunction(PDEVICE_OBJECT DeviceObject, PIRP Irp, IAdapterCommon* pAdapterCommon)
{
    PAGED_CODE();
    ADAPTER_EXTENSION* pExtension = GetAdapterExtension(DeviceObject);
    PUNKNOWN pTopologyPort = nullptr;
    PUNKNOWN pTopologyMiniport = nullptr;
    PUNKNOWN pWavePort = nullptr;
    PUNKNOWN pWaveMiniport = nullptr;

    // The longer name has 11 characters, so with its terminator it fits in the 16.
    WCHAR wszTopology[16];
    WCHAR wszWave[16];
    AnsiToWide("AA_Topology", wszTopology, sizeof(wszTopology));
    AnsiToWide("AA_Wave", wszWave, sizeof(wszWave));

    // Topology goes first because the wave filter needs the miniport created here.
    NTSTATUS ntStatus =
        InstallSubdevice(DeviceObject, Irp, wszTopology, CLSID_PortTopology, CreateMainMiniport, nullptr,
                         pAdapterCommon, &pTopologyPort, &pTopologyMiniport);
    if (NT_SUCCESS(ntStatus))
    {
        // The wave filter is served by the same miniport object.
        ntStatus = InstallSubdevice(DeviceObject, Irp, wszWave, CLSID_PortWaveCyclic, nullptr,
                                    pTopologyMiniport, pAdapterCommon, &pWavePort, &pWaveMiniport);
    }
    // When the wave filter fails, its out pointers are still null, so only the topology pair has
    // to be released.
    if (!NT_SUCCESS(ntStatus))
    {
        ReleaseInterface(pTopologyPort);
        ReleaseInterface(pTopologyMiniport);
        return ntStatus;
    }

    // Preset to absent, so a connection is made only when both of its ends are known.
    ULONG ulWaveRender = PIN_NOT_PRESENT, ulWaveCapture = PIN_NOT_PRESENT, ulWaveDigital = PIN_NOT_PRESENT;
    ULONG ulTopologyRender = PIN_NOT_PRESENT, ulTopologyCapture = PIN_NOT_PRESENT,
          ulTopologyDigital = PIN_NOT_PRESENT;
    IMiniportPrivate* pPrivate = nullptr;
    IPortWaveCyclic* pPortWaveCyclic = nullptr;
    IUsbAudioDevice* pUsbAudioDevice = nullptr;

    ntStatus = pWaveMiniport->QueryInterface(IID_IMiniportPrivate, reinterpret_cast<PVOID*>(&pPrivate));
    if (NT_SUCCESS(ntStatus) && pPrivate)
    {
        // A failure here does not stop the installation. All six pins are reset, as the call may
        // have filled in some of them before it failed.
        if (!NT_SUCCESS(pPrivate->GetConnectionPins(&ulWaveRender, &ulWaveCapture, &ulWaveDigital,
                                                    &ulTopologyRender, &ulTopologyCapture,
                                                    &ulTopologyDigital)))
        {
            // Without pin lists there is nothing to connect.
            ulWaveRender = ulWaveCapture = ulWaveDigital = PIN_NOT_PRESENT;
            ulTopologyRender = ulTopologyCapture = ulTopologyDigital = PIN_NOT_PRESENT;
        }
        ntStatus = pWavePort->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&pPortWaveCyclic));
    }
    else if (NT_SUCCESS(ntStatus))
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }

    if (NT_SUCCESS(ntStatus))
    {
        // The references move into the extension.
        pExtension->m_apWavePorts[0] = pPortWaveCyclic;
        pExtension->m_apMiniportPrivate[0] = pPrivate;
        // Clearing the locals keeps the releases below from dropping references that the extension
        // now owns until RemoveDevice.
        pPortWaveCyclic = nullptr;
        pPrivate = nullptr;

        // The status of this query is what the function returns from here on; the results of the
        // connection calls are ignored.
        ntStatus =
            pAdapterCommon->QueryInterface(IID_IUsbAudioDevice, reinterpret_cast<PVOID*>(&pUsbAudioDevice));
        if (NT_SUCCESS(ntStatus) && pUsbAudioDevice)
        {
            // Without the handlers the capability properties are refused; the adapter still starts.
            pUsbAudioDevice->RegisterCapabilityHandlers(0, nullptr);
        }

        // The source pin comes first in each call. Capture runs from the topology filter to the
        // wave filter, render and digital from wave to topology.
        if (ulTopologyCapture != PIN_NOT_PRESENT && ulWaveCapture != PIN_NOT_PRESENT)
        {
            PcRegisterPhysicalConnection(DeviceObject, pTopologyPort, ulTopologyCapture, pWavePort,
                                         ulWaveCapture);
        }
        if (ulWaveRender != PIN_NOT_PRESENT && ulTopologyRender != PIN_NOT_PRESENT)
        {
            PcRegisterPhysicalConnection(DeviceObject, pWavePort, ulWaveRender, pTopologyPort,
                                         ulTopologyRender);
        }
        if (ulWaveDigital != PIN_NOT_PRESENT && ulTopologyDigital != PIN_NOT_PRESENT)
        {
            PcRegisterPhysicalConnection(DeviceObject, pWavePort, ulWaveDigital, pTopologyPort,
                                         ulTopologyDigital);
        }
    }

    ReleaseInterface(pUsbAudioDevice);
    ReleaseInterface(pPortWaveCyclic);
    ReleaseInterface(pPrivate);
    ReleaseInterface(pTopologyPort);
    ReleaseInterface(pTopologyMiniport);
    ReleaseInterface(pWavePort);
    ReleaseInterface(pWaveMiniport);
    return ntStatus;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    ADAPTER_EXTENSION* pExtension = GetAdapterExtension(DeviceObject);

    // A hardware ID that cannot be read leaves the record zero; start goes on.
    HARDWARE_ID HardwareId = {};
    // The record is used twice below, by the settings file loader and by the adapter-common Init,
    // so it has to be filled first.
    ParseHardwareId(DeviceObject, &HardwareId);

    // The settings file seeds the registry before anything reads a setting.
    LoadSettingsFile(DeviceObject, HardwareId);
    GetOsClass();

    pExtension->m_pUserEvent = nullptr;
    pExtension->m_pTimer = nullptr;
    pExtension->m_pUserEvent = NewUserEvent();
    pExtension->m_pTimer = CreatePeriodicTimer();

    PUNKNOWN pUnknown = nullptr;
    IAdapterCommon* pAdapterCommon = nullptr;
    IUsbAudioDevice* pUsbAudioDevice = nullptr;
    // Only the timer is essential. Without a user event the adapter still starts, and
    // DispatchDeviceControl checks for the missing holder and refuses the event requests.
    NTSTATUS ntStatus = pExtension->m_pTimer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = NewAdapterCommon(&pUnknown);
    }
    // Each step runs only if the one before it succeeded, so ntStatus keeps the first failure and
    // everything after it is skipped.
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = pUnknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&pAdapterCommon));
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = pAdapterCommon->Init(ResourceList, DeviceObject, &HardwareId);
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Start fails if the object does not offer this interface. The pointer itself is not used
        // here and is released at the end.
        ntStatus =
            pAdapterCommon->QueryInterface(IID_IUsbAudioDevice, reinterpret_cast<PVOID*>(&pUsbAudioDevice));
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = InstallPrimaryFunction(DeviceObject, Irp, pAdapterCommon);
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Its result does not change the start status.
        PcRegisterAdapterPowerManagement(pAdapterCommon, DeviceObject);
    }

    if (NT_SUCCESS(ntStatus))
    {
        pExtension->m_pAdapterCommon = pAdapterCommon;
        // The extension needs its own reference, because the local one is released below.
        // RemoveDevice gives it back.
        pAdapterCommon->AddRef();
    }
    else
    {
        // A failed start deletes the event holder and the timer at once. The pointers are cleared
        // because RemoveDevice deletes whatever it still finds in the extension, and would
        // otherwise free both a second time.
        if (pExtension->m_pUserEvent)
        {
            DeleteUserEvent(pExtension->m_pUserEvent);
            pExtension->m_pUserEvent = nullptr;
        }
        if (pExtension->m_pTimer)
        {
            DeletePeriodicTimer(pExtension->m_pTimer);
            pExtension->m_pTimer = nullptr;
        }
    }
    // These run on success and on failure alike; after a failure, pointers that were never filled
    // are null and are skipped.
    ReleaseInterface(pUnknown);
    ReleaseInterface(pAdapterCommon);
    ReleaseInterface(pUsbAudioDevice);
    return ntStatus;
}
