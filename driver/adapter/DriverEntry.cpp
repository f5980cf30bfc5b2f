// Driver entry, AddDevice, and the PnP and device-control dispatch that the driver puts over the port class.
#include "Adapter.h"

#include "MainMiniport.h"
#include "PeriodicTimer.h"
#include "Settings.h"
#include "UserEvent.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    ResetOsClassCache();
    const NTSTATUS ntStatus = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(ntStatus))
    {
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
        DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    }
    return ntStatus;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();
    // The device on top of the physical device's stack receives every URB.
    PDEVICE_OBJECT pLowerDevice = IoGetAttachedDeviceReference(PhysicalDeviceObject);

    NTSTATUS ntStatus = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice,
                                           MAX_ADAPTER_SUBDEVICES, ADAPTER_DEVICE_EXTENSION_SIZE);
    if (!NT_SUCCESS(ntStatus))
    {
        ObDereferenceObject(pLowerDevice);
        return ntStatus;
    }

    PDEVICE_OBJECT pAdapterDevice = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    ADAPTER_EXTENSION* pExtension = GetAdapterExtension(pAdapterDevice);
    pExtension->m_pPhysicalDevice = PhysicalDeviceObject;
    pExtension->m_pAdapterCommon = nullptr;
    pExtension->m_pLowerDevice = pLowerDevice;
    for (ULONG i = 0; i < MAX_AUDIO_FUNCTIONS; i++)
    {
        pExtension->m_apMiniportPrivate[i] = nullptr;
    }
    pExtension->m_aulReserved[0] = 0;
    pExtension->m_aulReserved[1] = 0;
    ObDereferenceObject(pAdapterDevice);
    return ntStatus;
}

namespace
{

NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ADAPTER_EXTENSION* pExtension = GetAdapterExtension(DeviceObject);
    for (ULONG i = 0; i < MAX_AUDIO_FUNCTIONS; i++)
    {
        if (pExtension->m_apWavePorts[i])
        {
            pExtension->m_apWavePorts[i]->Release();
            pExtension->m_apWavePorts[i] = nullptr;
        }
        if (pExtension->m_apMiniportPrivate[i])
        {
            pExtension->m_apMiniportPrivate[i]->Release();
            pExtension->m_apMiniportPrivate[i] = nullptr;
        }
    }
    if (pExtension->m_pAdapterCommon)
    {
        pExtension->m_pAdapterCommon->Release();
        pExtension->m_pAdapterCommon = nullptr;
    }
    if (pExtension->m_pUserEvent)
    {
        DeleteUserEvent(pExtension->m_pUserEvent);
        pExtension->m_pUserEvent = nullptr;
    }

    // The port class releases the miniport while it handles the IRP, and the miniport stops its streams and
    // frees the shared capture buffer it owns; the streams give their timer slots back on the way. So the
    // timer is deleted only afterwards, and the extension (freed with the device object) is not touched
    // again.
    CPeriodicTimer* pTimer = pExtension->m_pTimer;
    PDEVICE_OBJECT pLowerDevice = pExtension->m_pLowerDevice;
    const NTSTATUS ntStatus = PcDispatchIrp(DeviceObject, Irp);
    if (pTimer)
    {
        DeletePeriodicTimer(pTimer);
    }
    if (NT_SUCCESS(ntStatus) && pLowerDevice)
    {
        ObDereferenceObject(pLowerDevice);
    }
    return ntStatus;
}

NTSTATUS SurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (GetOsClass() == 2)
    {
        ADAPTER_EXTENSION* pExtension = GetAdapterExtension(DeviceObject);
        for (ULONG i = 0; i < MAX_AUDIO_FUNCTIONS; i++)
        {
            IMiniportPrivate* pPrivate = pExtension->m_apMiniportPrivate[i];
            if (!pPrivate)
            {
                continue;
            }
            PVOID pNotify = nullptr;
            if (NT_SUCCESS(pPrivate->QueryInterface(IID_IPowerNotify, &pNotify)) && pNotify)
            {
                POWER_STATE PowerState;
                PowerState.DeviceState = PowerDeviceD3;
                static_cast<PPOWERNOTIFY>(pNotify)->PowerChangeNotify(PowerState);
                static_cast<PPOWERNOTIFY>(pNotify)->Release();
            }
            // A wait that always ends with STATUS_SUCCESS.
            pPrivate->WaitForStreamsClosed();
        }
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

// Runs a device-control hook. The bytes of the system buffer beyond the input are zeroed first, so what goes
// back to the caller is what the hook wrote or zero.
NTSTATUS RunCommandHook(PFN_DEVICE_COMMAND pfnCommand, PVOID pContext, PIRP Irp, ULONG cbInput,
                        ULONG cbOutput)
{
    Irp->IoStatus.Information = 0;
    if (!pfnCommand)
    {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID pSystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    const ULONG cbBuffer = pSystemBuffer ? (cbInput > cbOutput ? cbInput : cbOutput) : 0;
    if (cbBuffer > cbInput)
    {
        RtlZeroMemory(static_cast<PUCHAR>(pSystemBuffer) + cbInput, cbBuffer - cbInput);
    }
    const NTSTATUS ntStatus = pfnCommand(pContext, IoGetCurrentIrpStackLocation(Irp)->FileObject,
                                         pSystemBuffer, pSystemBuffer ? cbInput : 0, cbBuffer);
    if (NT_SUCCESS(ntStatus))
    {
        Irp->IoStatus.Information = pSystemBuffer ? cbOutput : 0;
    }
    return ntStatus;
}

} // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    const PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    switch (pStack->MinorFunction)
    {
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(DeviceObject, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemoval(DeviceObject, Irp);
    default:
        return PcDispatchIrp(DeviceObject, Irp);
    }
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    // The shared capture buffer ends a session whose handle goes without a close; the port class then
    // cleans up its own objects.
    ADAPTER_EXTENSION* pExtension = GetAdapterExtension(DeviceObject);
    PFILE_OBJECT pFile = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (pFile && pExtension->m_pfnSharedBufferCleanup)
    {
        pExtension->m_pfnSharedBufferCleanup(pExtension->m_pSharedBufferContext, pFile);
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    ADAPTER_EXTENSION* pExtension = GetAdapterExtension(DeviceObject);
    const PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG ulCode = pStack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG cbInput = pStack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG cbOutput = pStack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;

    switch (ulCode)
    {
    case IOCTL_DRIVER_SET_EVENT:
        if (cbInput >= sizeof(ULONG) && Irp->AssociatedIrp.SystemBuffer && pExtension->m_pUserEvent)
        {
            ntStatus = pExtension->m_pUserEvent->ReferenceByHandle(Irp);
        }
        Irp->IoStatus.Information = 0;
        break;
    case IOCTL_DRIVER_CLEAR_EVENT:
        if (pExtension->m_pUserEvent)
        {
            ntStatus = pExtension->m_pUserEvent->Dereference();
        }
        Irp->IoStatus.Information = 0;
        break;
    case IOCTL_DRIVER_USER_COMMAND:
        ntStatus = RunCommandHook(pExtension->m_pfnUserCommand, pExtension->m_pUserCommandContext, Irp,
                                  cbInput, cbOutput);
        break;
    case IOCTL_DRIVER_SHARED_BUFFER:
        ntStatus = RunCommandHook(pExtension->m_pfnSharedBufferCommand, pExtension->m_pSharedBufferContext,
                                  Irp, cbInput, cbOutput);
        break;
    default:
        if (pExtension->m_pAdapterCommon)
        {
            ntStatus = pExtension->m_pAdapterCommon->DispatchIoctl(DeviceObject, Irp);
            if (NT_SUCCESS(ntStatus))
            {
                return ntStatus; // the device layer owns the IRP
            }
        }
        return PcDispatchIrp(DeviceObject, Irp);
    }
    Irp->IoStatus.Status = ntStatus;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return ntStatus;
}
