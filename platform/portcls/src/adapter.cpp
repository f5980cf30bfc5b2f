// The port class's adapter side: driver initialisation, adapter devices and their IRP dispatch, subdevice,
// physical-connection and power-management registration, device properties and registry keys.
#include "pcinternal.h"

#include <algorithm>
#include <cstring>

namespace pcsim::detail
{

// Atomic because LiveObjectCount reads it without taking StateLock.
std::atomic<LONG> g_lLiveObjects{0};

namespace
{
// Raw pointers, guarded by StateLock. PcAddAdapterDevice enters a context once its device is
// attached; the remove request takes it out before deleting it.
std::vector<DeviceContext*> g_Devices;
}

// Guards the device list and the registration lists and pin instance counts reached through it.
// The mutex is not recursive, so code that holds it must not call FindDevice or release a port
// whose destruction might come back here.
std::mutex& StateLock()
{
    static std::mutex s_Lock;
    return s_Lock;
}

// Maps a device object to its context, or null for a device not in the list. The lock covers the
// search alone, so the pointer is good only until IRP_MN_REMOVE_DEVICE deletes the context.
DeviceContext* FindDevice(PVOID DeviceObject)
{
    std::lock_guard<std::mutex> Guard(StateLock());
    for (DeviceContext* pContext : g_Devices)
    {
        if (pContext->Fdo == DeviceObject)
        {
            return pContext;
        }
    }
    return nullptr;
}

namespace
{

void AddDeviceContext(DeviceContext* pContext)
{
    std::lock_guard<std::mutex> Guard(StateLock());
    g_Devices.push_back(pContext);
}

// Takes the pointer out of the list without deleting the context; a pointer that is not listed
// changes nothing.
void RemoveDeviceContext(DeviceContext* pContext)
{
    std::lock_guard<std::mutex> Guard(StateLock());
    g_Devices.erase(std::remove(g_Devices.begin(), g_Devices.end(), pContext), g_Devices.end());
}

// The resource list handed to the adapter's start routine. It is always empty, so a driver that
// walks its resources finds none.
class CResourceList : public IResourceList, public CStandInObject
{
  public:
    // A successful query adds a reference the caller must release; a failed one sets the output to
    // null.
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override
    {
        if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IResourceList))
        {
            *ppvObject = static_cast<IResourceList*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STANDIN_UNKNOWN()
    ULONG NumberOfEntries() override { return 0; }
    ULONG NumberOfEntriesOfType(UCHAR) override { return 0; }
};

// After IoCompleteRequest the IRP may already be freed, so the status is returned from the
// parameter and not read back from the IRP.
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS ntStatus, ULONG_PTR Information = 0)
{
    Irp->IoStatus.Status = ntStatus;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return ntStatus;
}

// Everything the port class holds for a device: subdevices (their ports and, through them, the miniports),
// physical connections and power management.
void ReleaseRegistrations(DeviceContext* pContext)
{
    std::vector<Connection> Connections;
    std::vector<Subdevice> Subdevices;
    PADAPTERPOWERMANAGEMENT pPower = nullptr;
    {
        // The lists are moved out under the lock and released after it is dropped: a release can
        // run driver code, which would deadlock if it reached a function that takes StateLock.
        std::lock_guard<std::mutex> Guard(StateLock());
        Connections.swap(pContext->Connections);
        Subdevices.swap(pContext->Subdevices);
        pPower = pContext->pPower;
        pContext->pPower = nullptr;
    }
    if (pPower)
    {
        pPower->Release();
    }
    for (Connection& c : Connections)
    {
        c.pFrom->Release();
        c.pTo->Release();
    }
    // The extra reference keeps a port alive across the release of its registration. A port held
    // by its registration alone goes from 1 to 2 here, then to 1 and 0 in the last loop.
    for (Subdevice& s : Subdevices)
    {
        s.pPort->AddRef();
    }
    // All ports drop their children before any registration is released, so a miniport being torn
    // down can still reach the other registered ports.
    for (Subdevice& s : Subdevices)
    {
        s.pPort->ReleaseChildren();
    }
    for (Subdevice& s : Subdevices)
    {
        s.pPort->Release(); // the registration's reference
        s.pPort->Release(); // the one taken above
    }
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this level, which hands the
// IRP back to ForwardAndWait instead of letting it finish.
NTSTATUS SignalForwarded(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down the stack and waits until the lower drivers have completed it; the IRP stays ours.
NTSTATUS ForwardAndWait(DeviceContext* pContext, PIRP Irp)
{
    // The event may live on this stack because the function does not return before the completion
    // routine has signalled it: either the call completed at once or the wait below covers it.
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    // Copied rather than skipped, since the completion routine needs a stack location of its own.
    // The three TRUE values make it run on success, error and cancellation.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForwarded, &Event, TRUE, TRUE, TRUE);
    NTSTATUS ntStatus = IoCallDriver(pContext->NextDevice, Irp);
    if (ntStatus == STATUS_PENDING)
    {
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING is not a result; the final status is in the IRP once the event is set.
        ntStatus = Irp->IoStatus.Status;
    }
    return ntStatus;
}

// Gives the lower driver this driver's stack location and installs no completion routine, so the
// IRP must not be touched after the call.
NTSTATUS ForwardOnly(DeviceContext* pContext, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(pContext->NextDevice, Irp);
}

NTSTATUS DispatchPnp(DeviceContext* pContext, PIRP Irp)
{
    const PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    // Counted before the request is handled, so failed and merely forwarded requests are included.
    // PortClsPnpCount reads the numbers.
    pContext->aulPnpCounts[pStack->MinorFunction]++;
    switch (pStack->MinorFunction)
    {
    case IRP_MN_START_DEVICE: {
        // The bus starts the device first; then the adapter's start routine runs.
        NTSTATUS ntStatus = ForwardAndWait(pContext, Irp);
        // If the lower drivers fail the start, the adapter's start routine is not called and their
        // status completes the IRP.
        if (NT_SUCCESS(ntStatus))
        {
            CResourceList* pResources = new CResourceList;
            ntStatus = pContext->StartDevice(pContext->Fdo, Irp, pResources);
            // Dropped as soon as the start routine returns; an adapter that wants to keep the list
            // has to take its own reference.
            pResources->Release();
        }
        pContext->bStarted = NT_SUCCESS(ntStatus);
        // The start routine may have registered a power-management object just before; it is told
        // about D0 here, after a successful start only.
        if (NT_SUCCESS(ntStatus) && pContext->pPower)
        {
            POWER_STATE PowerState;
            PowerState.DeviceState = PowerDeviceD0;
            pContext->PowerState = PowerDeviceD0;
            pContext->pPower->PowerChangeState(PowerState);
        }
        return CompleteIrp(Irp, ntStatus);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // Ports release their miniports; the miniports may still reach the device extension meanwhile.
        ReleaseRegistrations(pContext);
        // Both pointers are copied because the context is deleted before the device object is.
        PDEVICE_OBJECT Fdo = pContext->Fdo;
        PDEVICE_OBJECT NextDevice = pContext->NextDevice;
        // Taken off the list before the IRP travels down, so FindDevice no longer returns a
        // context that is about to be deleted.
        RemoveDeviceContext(pContext);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        const NTSTATUS ntStatus = IoCallDriver(NextDevice, Irp);
        // Detaching waits until the lower drivers have seen the removal. The device object goes
        // last, because its extension holds the pointer to the context.
        IoDetachDevice(NextDevice);
        delete pContext;
        IoDeleteDevice(Fdo);
        return ntStatus;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // The function driver agrees to these requests by setting success before passing them on;
        // unknown ones below keep the status they came with.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardOnly(pContext, Irp);
    default:
        return ForwardOnly(pContext, Irp);
    }
}

} // namespace
} // namespace pcsim::detail

using namespace pcsim::detail;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    if (!DriverObject || !AddDevice)
    {
        return STATUS_INVALID_PARAMETER;
    }
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // IRP_MJ_MAXIMUM_FUNCTION is the highest valid index, not a count, hence the inclusive bound.
    // PcDispatchIrp then sorts out the major functions; a driver may replace single entries
    // afterwards.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
    {
        DriverObject->MajorFunction[i] = PcDispatchIrp;
    }
    return STATUS_SUCCESS;
}

// Creates the function device, attaches it above the physical one and publishes its context.
// StartDevice is only stored here and runs when IRP_MN_START_DEVICE arrives.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    PAGED_CODE();
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Zero asks for the default size. Any other size must leave room for the port class's own
    // part, so one byte less than the minimum is refused.
    if (DeviceExtensionSize == 0)
    {
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    }
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
    {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT Fdo = nullptr;
    NTSTATUS ntStatus =
        IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS, 0, FALSE, &Fdo);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    DeviceContext* pContext = new DeviceContext;
    pContext->Fdo = Fdo;
    pContext->Pdo = PhysicalDeviceObject;
    pContext->StartDevice = StartDevice;
    pContext->ulMaxObjects = MaxObjects;
    *static_cast<DeviceContext**>(Fdo->DeviceExtension) = pContext;
    pContext->NextDevice = IoAttachDeviceToDeviceStack(Fdo, PhysicalDeviceObject);
    // Nothing has been published yet, so undoing the work means deleting the context and the
    // device.
    if (!pContext->NextDevice)
    {
        delete pContext;
        IoDeleteDevice(Fdo);
        return STATUS_DEVICE_REMOVED;
    }
    AddDeviceContext(pContext);
    // The I/O manager does not clear this flag for devices created in an AddDevice routine; until
    // it is cleared no other device can attach on top.
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// The single entry point for the driver's IRPs. Requests for a device without a context are
// completed with an error, so the handlers below can rely on a valid one.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext* pContext = FindDevice(DeviceObject);
    if (!pContext)
    {
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    const PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    switch (pStack->MajorFunction)
    {
    case IRP_MJ_PNP:
        return DispatchPnp(pContext, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        // No kernel-streaming object is open through this path: the request is not one the port class serves.
        pContext->ulDeviceControls++;
        // Kept for PortClsLastDeviceControlCode, since the request itself is refused.
        pContext->ulLastDeviceControl = pStack->Parameters.DeviceIoControl.IoControlCode;
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_POWER:
        return CompleteIrp(Irp, STATUS_SUCCESS);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return CompleteIrp(Irp, STATUS_SUCCESS);
    default:
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Completes with an Information value of zero. The caller must not use the IRP afterwards.
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ntStatus)
{
    return CompleteIrp(Irp, ntStatus);
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    PAGED_CODE();
    DeviceContext* pContext = FindDevice(DeviceObject);
    CPort* pPort = PortFromUnknown(Unknown);
    if (!pContext || !Name || !pPort)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The name is copied, so the caller's buffer may go away after the call.
    std::u16string strName(Name);
    {
        std::lock_guard<std::mutex> Guard(StateLock());
        // With MaxObjects 2 the third registration fails here, even if its name is new.
        if (pContext->Subdevices.size() >= pContext->ulMaxObjects)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (const Subdevice& s : pContext->Subdevices)
        {
            // The comparison is exact, so names that differ only in case count as different.
            if (s.Name == strName)
            {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
        pContext->Subdevices.push_back({strName, pPort});
    }
    // The registration's reference, given back by ReleaseRegistrations.
    pPort->AddRef();
    return STATUS_SUCCESS;
}

// Pin numbers start at zero, so a filter with 4 pins accepts 0 to 3. The connection keeps a
// reference on both ports until the device is removed.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    PAGED_CODE();
    DeviceContext* pContext = FindDevice(DeviceObject);
    CPort* pFrom = PortFromUnknown(FromUnknown);
    CPort* pTo = PortFromUnknown(ToUnknown);
    if (!pContext || !pFrom || !pTo)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Both ends must be pins of the filters' descriptors.
    if (!pFrom->Descriptor() || !pTo->Descriptor() || FromPin >= pFrom->Descriptor()->PinCount ||
        ToPin >= pTo->Descriptor()->PinCount)
    {
        return STATUS_INVALID_PARAMETER;
    }
    pFrom->AddRef();
    pTo->AddRef();
    std::lock_guard<std::mutex> Guard(StateLock());
    pContext->Connections.push_back({pFrom, FromPin, pTo, ToPin});
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    PAGED_CODE();
    DeviceContext* pContext = FindDevice(pvContext1);
    if (!pContext || !Unknown)
    {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID pPower = nullptr;
    // The reference gained by the query passes to the context, so there is no extra AddRef.
    const NTSTATUS ntStatus = Unknown->QueryInterface(IID_IAdapterPowerManagement, &pPower);
    if (!NT_SUCCESS(ntStatus) || !pPower)
    {
        // A query that reports success but yields no pointer becomes a failure.
        return NT_SUCCESS(ntStatus) ? STATUS_UNSUCCESSFUL : ntStatus;
    }
    // A later registration replaces the earlier one. The old object is released outside the lock,
    // as its destructor is driver code.
    PADAPTERPOWERMANAGEMENT pOld = nullptr;
    {
        std::lock_guard<std::mutex> Guard(StateLock());
        pOld = pContext->pPower;
        pContext->pPower = static_cast<PADAPTERPOWERMANAGEMENT>(pPower);
    }
    if (pOld)
    {
        pOld->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    PAGED_CODE();
    DeviceContext* pContext = FindDevice(DeviceObject);
    if (!pContext)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The property is asked of the physical device, because the bus driver's properties belong to
    // it and not to the function device.
    return IoGetDeviceProperty(pContext->Pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}
