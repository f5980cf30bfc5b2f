// CHalUsb: control IRP and URB pools, descriptor reads, configuration selection, the chip-class choice and
// synchronous and asynchronous URB submission.
//
// Everything the device returns is outside input: descriptor lengths are checked against the bytes that
// actually arrived before anything is read from them.

#include "HalUsb.h"

#include "AdapterExtension.h"

// ---------------------------------------------------------------------------------------------------------------
// Chip-class choice

const char* UsbChipClassName(USB_CHIP_CLASS ChipClass)
{
    // The default branch also takes USB_CHIP_NONE and values outside the enum, so the result is
    // never null. The strings are literals, and the caller must not free them.
    switch (ChipClass)
    {
    case USB_CHIP_T4A0:
        return "CDeviceT4A0";
    case USB_CHIP_T4B0:
        return "CDeviceT4B0";
    case USB_CHIP_T4C0:
        return "CDeviceT4C0";
    case USB_CHIP_T4D0:
        return "CDeviceT4D0";
    case USB_CHIP_T4A0_ALT:
        return "CDeviceT4A0Alt";
    default:
        return "none";
    }
}

// Matches wTotalLength of the configuration descriptor exactly, with no ranges: 113, 199 and 228
// all give T4C0, while 114 gives USB_CHIP_NONE. ChooseChipClass takes that NONE as the cue to read
// the signature string, so a length added here stops the string from being read for such devices.
USB_CHIP_CLASS ChooseChipClassByLength(USHORT TotalLength)
{
    switch (TotalLength)
    {
    case 110:
        return USB_CHIP_T4B0;
    case 113:
    case 199:
    case 228:
        return USB_CHIP_T4C0;
    case 116:
        return USB_CHIP_T4D0;
    case 119:
    case 315:
        return USB_CHIP_T4A0;
    default:
        return USB_CHIP_NONE;
    }
}

// All three units must match. Two different signatures lead to the same class, and anything else
// gives USB_CHIP_NONE, which makes ChooseChipClass and then Init fail.
USB_CHIP_CLASS ChooseChipClassBySignature(const USHORT Units[3])
{
    if (Units[0] == 0x000A && Units[1] == 0x0021 && Units[2] == 0x0059)
        return USB_CHIP_T4A0_ALT;
    if (Units[0] == 0x000B && Units[1] == 0x0005 && Units[2] == 0x0050)
        return USB_CHIP_T4A0_ALT;
    return USB_CHIP_NONE;
}

// ---------------------------------------------------------------------------------------------------------------
// Creation and lifetime

NTSTATUS CreateHalUsb(PUNKNOWN* ppUnknown)
{
    // A null output pointer is answered with the same status as a failed allocation, so a caller
    // cannot tell the two apart.
    if (!ppUnknown)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ppUnknown = NULL;
    CHalUsb* p = new (NonPagedPool, HALUSB_TAG_OBJECT) CHalUsb(NULL);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // CUnknown starts with no references, so this one belongs to the caller, whose Release ends
    // the object. Nothing has touched the device yet: that waits for Init.
    p->AddRef();
    *ppUnknown = static_cast<IAdapterCommon*>(p);
    return STATUS_SUCCESS;
}

// The version 0xFFFFFFFF stands for "not known". GetDeviceInfo compares against it to decide
// whether to ask the chip.
CHalUsb::CHalUsb(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    m_ulChipVersion = 0xFFFFFFFF;
    m_ChipClass = USB_CHIP_NONE;
}

// The chip goes first, while the configuration descriptor and the pools still exist for its
// teardown. m_pChip, m_pDevice and m_pPower point into the chip without references of their own,
// so they are cleared, not released.
CHalUsb::~CHalUsb()
{
    if (m_pChipUnknown)
    {
        m_pChipUnknown->Release();
        m_pChipUnknown = NULL;
    }
    m_pChip = NULL;
    m_pDevice = NULL;
    m_pPower = NULL;
    if (m_pConfigurationDescriptor)
    {
        ExFreePool(m_pConfigurationDescriptor);
        m_pConfigurationDescriptor = NULL;
    }
    m_hConfiguration = NULL;
    FreeHolderLists();
    SetTimerResolutionHold(FALSE);
}

// Besides its own interfaces this hands out two that the chip implements. Until Init has fetched
// them, m_pDevice and m_pPower hold nothing to give, and the query ends in
// STATUS_INVALID_PARAMETER like one for an unknown interface.
NTSTATUS CHalUsb::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
        return STATUS_INVALID_PARAMETER;
    *ppvObject = NULL;
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IAdapterCommon))
        *ppvObject = static_cast<IAdapterCommon*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IHalUsb))
        *ppvObject = static_cast<IHalUsb*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IUsbAudioDevice))
        *ppvObject = m_pDevice;
    else if (IsEqualGUIDAligned(riid, IID_IAdapterPowerManagement))
        *ppvObject = m_pPower;
    if (!*ppvObject)
        return STATUS_INVALID_PARAMETER;
    // Works on an untyped pointer because a COM interface begins with the IUnknown methods. For
    // the chip's interfaces the reference lands on this object, the chip's outer.
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// IAdapterCommon

NTSTATUS CHalUsb::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, const HARDWARE_ID* HardwareId)
{
    // Each step below runs only if the one before succeeded, and the order is fixed: the pools
    // carry the descriptor reads, the descriptors feed the configuration and the class choice, and
    // the class decides which chip is created.
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    if (!DeviceObject || !HardwareId)
        return STATUS_INVALID_PARAMETER;

    m_pDeviceObject = DeviceObject;
    // The vendor goes in the low half and the device in the high half: vendor 0x1234 with device
    // 0x5678 gives 0x56781234.
    m_ulDeviceId = (ULONG)HardwareId->VendorId | ((ULONG)HardwareId->DeviceId << 16);
    m_ulDeviceIdCopy = m_ulDeviceId;
    m_ulChipVersion = 0xFFFFFFFF;
    // Must be set before the first descriptor read, because CallUSBD refuses requests while this
    // is FALSE.
    m_bConnected = TRUE;

    // The lower device, the target of every IRP sent here, comes from the adapter extension.
    // Without it nothing could be sent, so Init stops before it allocates anything.
    ADAPTER_EXTENSION* pExtension = DeviceObject->DeviceExtension ? GetAdapterExtension(DeviceObject) : NULL;
    m_pLowerDevice = pExtension ? pExtension->m_pLowerDevice : NULL;
    if (!m_pLowerDevice)
        return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS ntStatus = CreatePools();
    if (NT_SUCCESS(ntStatus))
        ntStatus = ReadDescriptors();
    if (NT_SUCCESS(ntStatus))
        ntStatus = SelectConfiguration();
    USB_CHIP_CLASS chipClass = USB_CHIP_NONE;
    if (NT_SUCCESS(ntStatus))
        ntStatus = ChooseChipClass(&chipClass);
    if (NT_SUCCESS(ntStatus))
    {
        m_ChipClass = chipClass;
        // This object is passed as the chip's outer unknown, while m_pChipUnknown receives the
        // pointer that owns the chip and that the destructor releases.
        ntStatus =
            CreateUsbAudioChip(chipClass, static_cast<IAdapterCommon*>(this), NonPagedPool, &m_pChipUnknown);
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Each answer adds a reference to this object (the chip's outer); the pointers keep none.
        NTSTATUS q1 = m_pChipUnknown->QueryInterface(IID_IUsbAudioDevice, (PVOID*)&m_pDevice);
        NTSTATUS q2 = m_pChipUnknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID*)&m_pPower);
        NTSTATUS q3 = m_pChipUnknown->QueryInterface(IID_IUsbAudioChip, (PVOID*)&m_pChip);
        // Giving each reference back at once matters: a kept one would be a reference of this
        // object to itself, its count could not reach zero and the destructor would not run.
        if (NT_SUCCESS(q1))
            m_pDevice->Release();
        if (NT_SUCCESS(q2))
            m_pPower->Release();
        if (NT_SUCCESS(q3))
            m_pChip->Release();
        // One missing interface discards all three pointers, so that OpenStream and DispatchIoctl
        // see no chip and not a half-usable one.
        if (!NT_SUCCESS(q1) || !NT_SUCCESS(q2) || !NT_SUCCESS(q3))
        {
            m_pDevice = NULL;
            m_pPower = NULL;
            m_pChip = NULL;
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        // The chip starts last, when the configuration is selected and its interface pointers are
        // in place. The timer hold is taken only after success, so the failure path below has no
        // hold to give back.
        ntStatus = m_pChip->Init(DeviceObject, HardwareId);
        if (NT_SUCCESS(ntStatus))
            SetTimerResolutionHold(TRUE);
    }
    // Only the descriptor and the configuration handle are dropped here. Pools and a chip already
    // created stay until the destructor, which also copes with pools that were built only in part.
    if (!NT_SUCCESS(ntStatus))
    {
        if (m_pConfigurationDescriptor)
        {
            ExFreePool(m_pConfigurationDescriptor);
            m_pConfigurationDescriptor = NULL;
        }
        m_hConfiguration = NULL;
    }
    return ntStatus;
}

PDEVICE_OBJECT CHalUsb::GetDeviceObject()
{
    return m_pDeviceObject;
}

// The chip does the work; this only turns away callers that come before Init has obtained a chip.
NTSTATUS CHalUsb::OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream)
{
    PAGED_CODE();
    if (!m_pChip)
        return STATUS_UNSUCCESSFUL;
    return m_pChip->OpenStream(Request, Stream);
}

NTSTATUS CHalUsb::GetDeviceInfo(DEVICE_INFO* Info)
{
    PAGED_CODE();
    if (!Info)
        return STATUS_INVALID_PARAMETER;
    // The chip is asked at the first call that finds it, not in Init. The asked flag keeps a chip
    // that left the preset value from being queried again at each call; with no device pointer the
    // flag stays clear, so a later call can still ask.
    if (m_ulChipVersion == 0xFFFFFFFF && !m_bChipVersionAsked && m_pDevice)
    {
        ULONG ulVersion = 0xFFFFFFFF;
        // A chip that cannot tell leaves the preset 0xFFFFFFFF.
        m_pDevice->GetDeviceProperty(0, &ulVersion);
        m_ulChipVersion = ulVersion;
        m_bChipVersionAsked = TRUE;
    }
    Info->DeviceId = m_ulDeviceId;
    Info->DeviceIdCopy = m_ulDeviceIdCopy;
    Info->ChipVersion = m_ulChipVersion;
    return STATUS_SUCCESS;
}

NTSTATUS CHalUsb::DispatchIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Without a chip the IRP is left untouched and not completed here; the caller gets only the
    // status.
    if (!m_pChip)
        return STATUS_NOT_IMPLEMENTED;
    return m_pChip->DispatchIoctl(DeviceObject, Irp);
}

BOOLEAN CHalUsb::IsConnected()
{
    // This is the last known state, not a fresh query. CallUSBD turns it to FALSE when a failed
    // request shows that the device has gone, and Init sets it to TRUE.
    return m_bConnected;
}

// ---------------------------------------------------------------------------------------------------------------
// Pools

NTSTATUS CHalUsb::CreatePools()
{
    PAGED_CODE();
    // One mutex guards all four holder lists. The ready flag lets AllocateUrb and AllocateIrp
    // return null, and not wait on an uninitialized mutex, when they are called before this point.
    KeInitializeMutex(&m_PoolMutex, 0);
    m_bPoolMutexReady = TRUE;
    // One stack location more than the lower device needs. ReinitializeIrp must use the same count
    // as the allocation, so the value is kept in a member.
    m_cStackSize = (CCHAR)(m_pLowerDevice->StackSize + 1);

    // Each round adds one IRP holder and one URB holder. A failure returns at once and leaves the
    // linked holders in their lists, where FreeHolderLists finds them later.
    for (int i = 0; i < HALUSB_POOL_HOLDERS; ++i)
    {
        PIRP_HOLDER pIrpHolder =
            (PIRP_HOLDER)ExAllocatePoolWithTag(NonPagedPool, sizeof(IRP_HOLDER), HALUSB_TAG_IRP);
        if (!pIrpHolder)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(pIrpHolder, sizeof(IRP_HOLDER));
        pIrpHolder->Irp = IoAllocateIrp(m_cStackSize, FALSE);
        if (!pIrpHolder->Irp)
        {
            // This holder is not linked yet, so FreeHolderLists would miss it and it has to be
            // freed on the spot. The same holds for the URB holder below.
            ExFreePool(pIrpHolder);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // A synchronization event resets itself when a wait is satisfied, so one completion
        // releases one wait and the holder can be used for the next request.
        KeInitializeEvent(&pIrpHolder->Event, SynchronizationEvent, FALSE);
        pIrpHolder->Next = m_pIrpFree;
        m_pIrpFree = pIrpHolder;

        PURB_HOLDER pUrbHolder =
            (PURB_HOLDER)ExAllocatePoolWithTag(NonPagedPool, sizeof(URB_HOLDER), HALUSB_TAG_URB);
        if (!pUrbHolder)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(pUrbHolder, sizeof(URB_HOLDER));
        pUrbHolder->Urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), HALUSB_TAG_BUFFER);
        if (!pUrbHolder->Urb)
        {
            ExFreePool(pUrbHolder);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        pUrbHolder->Next = m_pUrbFree;
        m_pUrbFree = pUrbHolder;
    }
    return STATUS_SUCCESS;
}

void CHalUsb::FreeHolderLists()
{
    // The busy lists are emptied too, and without the mutex. A request still in flight would lose
    // its IRP, URB and event, so all submissions must have ended before this runs. No null checks
    // are needed, since CreatePools links only complete holders.
    PURB_HOLDER* urbLists[] = {&m_pUrbFree, &m_pUrbBusy};
    for (PURB_HOLDER* list : urbLists)
    {
        while (*list)
        {
            PURB_HOLDER p = *list;
            *list = p->Next;
            ExFreePool(p->Urb);
            ExFreePool(p);
        }
    }
    PIRP_HOLDER* irpLists[] = {&m_pIrpFree, &m_pIrpBusy};
    for (PIRP_HOLDER* list : irpLists)
    {
        while (*list)
        {
            PIRP_HOLDER p = *list;
            *list = p->Next;
            IoFreeIrp(p->Irp);
            ExFreePool(p);
        }
    }
}

// Moves the head of the free list to the busy list. The result is null when all holders are out;
// the call does not wait for one to return. The URB keeps the contents of its last use, so the
// caller has to clear it, as ReadDescriptor does.
PURB_HOLDER CHalUsb::AllocateUrb()
{
    PAGED_CODE();
    if (!m_bPoolMutexReady)
        return NULL;
    // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
    KeWaitForSingleObject(&m_PoolMutex, Executive, KernelMode, FALSE, NULL);
    PURB_HOLDER p = m_pUrbFree;
    if (p)
    {
        m_pUrbFree = p->Next;
        p->Next = m_pUrbBusy;
        m_pUrbBusy = p;
    }
    KeReleaseMutex(&m_PoolMutex, FALSE);
    return p;
}

// Moves a holder from the busy list back to the free list. A holder that is not on the busy list,
// such as one freed twice, changes nothing and still gives STATUS_SUCCESS; putting it on the free
// list again would make a cycle.
NTSTATUS CHalUsb::FreeUrb(PURB_HOLDER Holder)
{
    PAGED_CODE();
    if (!Holder)
        return STATUS_INVALID_PARAMETER;
    // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
    KeWaitForSingleObject(&m_PoolMutex, Executive, KernelMode, FALSE, NULL);
    // The loop walks the address of each link and not the holders, so removing the first entry
    // needs no special case: the same assignment updates either m_pUrbBusy or the previous
    // holder's Next.
    for (PURB_HOLDER* link = &m_pUrbBusy; *link; link = &(*link)->Next)
    {
        if (*link == Holder)
        {
            *link = Holder->Next;
            Holder->Next = m_pUrbFree;
            m_pUrbFree = Holder;
            break;
        }
    }
    KeReleaseMutex(&m_PoolMutex, FALSE);
    return STATUS_SUCCESS;
}

// IoInitializeIrp wipes the whole packet, including the allocation flags that IoFreeIrp relies on
// when FreeHolderLists frees it. They are therefore saved and put back.
void CHalUsb::ReinitializeIrp(PIRP Irp)
{
    UCHAR ucAllocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, IoSizeOfIrp(m_cStackSize), m_cStackSize);
    Irp->AllocationFlags = ucAllocationFlags;
}

PIRP_HOLDER CHalUsb::AllocateIrp()
{
    PAGED_CODE();
    if (!m_bPoolMutexReady)
        return NULL;
    // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
    KeWaitForSingleObject(&m_PoolMutex, Executive, KernelMode, FALSE, NULL);
    PIRP_HOLDER p = m_pIrpFree;
    if (p)
    {
        m_pIrpFree = p->Next;
        p->Next = m_pIrpBusy;
        m_pIrpBusy = p;
    }
    KeReleaseMutex(&m_PoolMutex, FALSE);
    // Needs no mutex: the holder is already on the busy list and belongs to this caller alone. The
    // reset gives SendOnHolder clean stack locations whatever the last request left behind.
    if (p)
        ReinitializeIrp(p->Irp);
    return p;
}

NTSTATUS CHalUsb::FreeIrp(PIRP_HOLDER Holder)
{
    PAGED_CODE();
    if (!Holder)
        return STATUS_INVALID_PARAMETER;
    // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
    KeWaitForSingleObject(&m_PoolMutex, Executive, KernelMode, FALSE, NULL);
    // A request that completed without anyone waiting leaves the event set. It is cleared before
    // the holder can be taken again, or the next CallUSBD would return from its wait before its
    // own request had finished.
    KeClearEvent(&Holder->Event);
    for (PIRP_HOLDER* link = &m_pIrpBusy; *link; link = &(*link)->Next)
    {
        if (*link == Holder)
        {
            *link = Holder->Next;
            Holder->Next = m_pIrpFree;
            m_pIrpFree = Holder;
            break;
        }
    }
    KeReleaseMutex(&m_PoolMutex, FALSE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Submission

NTSTATUS CHalUsb::SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // Can run at DISPATCH_LEVEL, so it touches only the event, which lies in a holder from
    // nonpaged pool. The status returned below stops the I/O manager's completion work, which lets
    // the same IRP be sent again.
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    // The IRP stays the layer's.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The IRP must be freshly initialized, and the holder and Argument1 must stay valid until the
// event is set. Argument1 is the URB for a submission and the address of a ULONG for the port
// status query.
NTSTATUS CHalUsb::SendOnHolder(PIRP_HOLDER Holder, ULONG IoControlCode, PVOID Argument1)
{
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(Holder->Irp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    pStack->Parameters.Others.Argument1 = Argument1;
    // The three TRUE values ask for the callback on success, error and cancellation, so a waiter
    // is released however the request ends.
    IoSetCompletionRoutine(Holder->Irp, SignalCompletion, &Holder->Event, TRUE, TRUE, TRUE);
    return IoCallDriver(m_pLowerDevice, Holder->Irp);
}

// For IRPs the caller has built itself. It must have set the next stack location and any
// completion routine; neither the connection state nor the pools play a part here.
NTSTATUS CHalUsb::CallDriver(PIRP Irp)
{
    return IoCallDriver(m_pLowerDevice, Irp);
}

// Sends one URB and waits for its result, so the caller may free or reuse the URB on return. After
// a failure it also finds out whether the device is still there and records a loss, which makes
// later calls fail at once.
NTSTATUS CHalUsb::CallUSBD(PURB Urb)
{
    PAGED_CODE();
    if (!m_bConnected)
        return STATUS_DEVICE_NOT_CONNECTED;

    // With every holder in use the request fails; the device is not marked gone for that.
    PIRP_HOLDER pHolder = AllocateIrp();
    if (!pHolder)
        return STATUS_UNSUCCESSFUL;

    // STATUS_PENDING counts as success for NT_SUCCESS, so both a pending request and one that
    // completed at once reach the wait. In the second case the event is already set and the wait
    // returns immediately; the final status is then read from the IRP.
    NTSTATUS ntStatus = SendOnHolder(pHolder, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb);
    if (!NT_SUCCESS(ntStatus))
    {
        DbgPrint("CHalUsb :: Fail in CallUSBD status = %x\n", ntStatus);
    }
    else
    {
        // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
        KeWaitForSingleObject(&pHolder->Event, Executive, KernelMode, FALSE, NULL);
        ntStatus = pHolder->Irp->IoStatus.Status;
    }

    if (!NT_SUCCESS(ntStatus))
    {
        if (ntStatus == STATUS_DEVICE_NOT_CONNECTED)
        {
            SetConnectStatus(FALSE);
        }
        else
        {
            // Tell a failed request from a device that has gone by the port status.
            ReinitializeIrp(pHolder->Irp);
            // The failed request may have completed without a wait and left the event set. Without
            // this the wait for the port status could end too early, and ulPortStatus, a local
            // variable, would be written after use.
            KeClearEvent(&pHolder->Event);
            ULONG ulPortStatus = 0;
            DbgPrint("Error Call UsbD\n");
            NTSTATUS portStatus = SendOnHolder(pHolder, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &ulPortStatus);
            DbgPrint("Return Error Call UsbD\n");
            if (portStatus == STATUS_PENDING)
            {
                DbgPrint("Error Waiting UsbD\n");
                // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
                KeWaitForSingleObject(&pHolder->Event, Executive, KernelMode, FALSE, NULL);
                portStatus = pHolder->Irp->IoStatus.Status;
                DbgPrint("Error Waited UsbD\n");
            }
            // A query that fails counts as a lost device, just like a port without the connected
            // bit. If the port is still connected, the status of the original request is returned
            // unchanged.
            if (!NT_SUCCESS(portStatus) || !(ulPortStatus & USBD_PORT_CONNECTED))
            {
                DbgPrint("SetConnectStatus to FALSE\n");
                SetConnectStatus(FALSE);
                ntStatus = STATUS_DEVICE_NOT_CONNECTED;
            }
        }
    }
    // FreeIrp and FreeUrb only move the holder back to its free list (always 0).
    FreeIrp(pHolder);
    return ntStatus;
}

// The context is the URB copy made by SubmitUrbAsync. Nobody waits for these requests, so the URB
// and the IRP are freed here, and STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager off the
// freed IRP.
NTSTATUS CHalUsb::AsyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    ExFreePool(Context);
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a pipe request without waiting, with its own IRP and not one of the pool's. It takes no
// mutex and does not look at the connection state. The final result of a pending request is not
// reported to the caller.
NTSTATUS CHalUsb::SubmitUrbAsync(PURB Urb)
{
    if (!Urb)
        return STATUS_INVALID_PARAMETER;
    PIRP pIrp = IoAllocateIrp(m_cStackSize, FALSE);
    if (!pIrp)
        return STATUS_INSUFFICIENT_RESOURCES;
    PURB pCopy =
        (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), HALUSB_TAG_BUFFER);
    if (!pCopy)
    {
        IoFreeIrp(pIrp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The copy lets the caller's URB go out of scope right after the call. Only the size of a pipe
    // request is copied, so this fits URBs such as BuildPipeUrb makes; a larger kind would be cut
    // short.
    RtlCopyMemory(pCopy, Urb, sizeof(struct _URB_PIPE_REQUEST));
    pCopy->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);

    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pIrp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pStack->Parameters.Others.Argument1 = pCopy;
    IoSetCompletionRoutine(pIrp, AsyncCompletion, pCopy, TRUE, TRUE, TRUE);
    // Neither pIrp nor pCopy may be touched after this call, since AsyncCompletion may already
    // have freed both.
    return IoCallDriver(m_pLowerDevice, pIrp);
}

// FALSE makes CallUSBD refuse further requests; CallDriver and SubmitUrbAsync do not check it.
NTSTATUS CHalUsb::SetConnectStatus(BOOLEAN Connected)
{
    m_bConnected = Connected;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Descriptors and configuration

NTSTATUS CHalUsb::ReadDescriptor(UCHAR Type, UCHAR Index, USHORT LanguageId, PVOID Buffer, ULONG Length,
                                 PULONG Returned)
{
    // Reads through a pooled URB and waits for the answer. Returned is 0 unless the read succeeds,
    // and a success may still be short, so callers have to compare the count with what they need.
    PAGED_CODE();
    *Returned = 0;
    PURB_HOLDER pHolder = AllocateUrb();
    if (!pHolder)
        return STATUS_UNSUCCESSFUL;
    PURB pUrb = pHolder->Urb;
    RtlZeroMemory(pUrb, sizeof(URB));
    UsbBuildGetDescriptorRequest(pUrb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, Index,
                                 LanguageId, Buffer, NULL, Length, NULL);
    NTSTATUS ntStatus = CallUSBD(pUrb);
    if (NT_SUCCESS(ntStatus))
    {
        // Never trust a count larger than the buffer.
        ULONG n = pUrb->UrbControlDescriptorRequest.TransferBufferLength;
        *Returned = n < Length ? n : Length;
    }
    // FreeIrp and FreeUrb only move the holder back to its free list (always 0).
    FreeUrb(pHolder);
    return ntStatus;
}

NTSTATUS CHalUsb::ReadDescriptors()
{
    // Reads in three steps: the device descriptor, which is only checked and then dropped, the
    // fixed header of configuration 0 for its total length, and then the whole configuration. Only
    // the last one is kept.
    PAGED_CODE();
    ULONG n = 0;
    PUSB_DEVICE_DESCRIPTOR pDevice = (PUSB_DEVICE_DESCRIPTOR)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), HALUSB_TAG_BUFFER);
    if (!pDevice)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(pDevice, sizeof(USB_DEVICE_DESCRIPTOR));
    NTSTATUS ntStatus =
        ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, pDevice, sizeof(USB_DEVICE_DESCRIPTOR), &n);
    if (NT_SUCCESS(ntStatus) &&
        (n < sizeof(USB_DEVICE_DESCRIPTOR) || pDevice->bLength < sizeof(USB_DEVICE_DESCRIPTOR) ||
         pDevice->bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE))
    {
        DbgPrint("CHalUsb :: malformed device descriptor (%u bytes)\n", n);
        ntStatus = STATUS_DEVICE_DATA_ERROR;
    }
    ExFreePool(pDevice);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;

    USB_CONFIGURATION_DESCRIPTOR header;
    RtlZeroMemory(&header, sizeof(header));
    PUSB_CONFIGURATION_DESCRIPTOR pHeader = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(USB_CONFIGURATION_DESCRIPTOR), HALUSB_TAG_BUFFER);
    if (!pHeader)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(pHeader, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    ntStatus = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, pHeader,
                              sizeof(USB_CONFIGURATION_DESCRIPTOR), &n);
    // Copied to a local so that the transfer buffer can be freed before the checks, which leaves
    // no cleanup on the error returns below.
    header = *pHeader;
    ExFreePool(pHeader);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    if (n < sizeof(USB_CONFIGURATION_DESCRIPTOR) || header.bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header.wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
    {
        DbgPrint("CHalUsb :: malformed configuration descriptor header (%u bytes, total length %u)\n", n,
                 header.wTotalLength);
        return STATUS_DEVICE_DATA_ERROR;
    }

    // A 16-bit field, already checked to be at least the size of the header, so the allocation is
    // never empty and stays below 64 KB.
    ULONG ulTotal = header.wTotalLength;
    PUSB_CONFIGURATION_DESCRIPTOR pConfig =
        (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, ulTotal, HALUSB_TAG_BUFFER);
    if (!pConfig)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(pConfig, ulTotal);
    ntStatus = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, pConfig, ulTotal, &n);
    if (NT_SUCCESS(ntStatus))
    {
        // The whole descriptor must have arrived, say the same length again, and chain to its end.
        BOOLEAN bWellFormed = n == ulTotal && pConfig->wTotalLength == ulTotal &&
                              pConfig->bLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
                              pConfig->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
                              pConfig->bNumInterfaces != 0;
        ULONG pos = pConfig->bLength;
        while (bWellFormed && pos < ulTotal)
        {
            PUCHAR d = (PUCHAR)pConfig + pos;
            // Two bytes must remain before the length byte is read. A length under 2 is refused
            // because 0 would keep the loop in place forever, and one beyond the rest would step
            // outside the buffer: at position 108 of 110, a length of 3 exceeds the 2 bytes left.
            if (ulTotal - pos < 2 || d[0] < 2 || d[0] > ulTotal - pos)
                bWellFormed = FALSE;
            else
                pos += d[0];
        }
        if (!bWellFormed)
        {
            DbgPrint("CHalUsb :: malformed configuration descriptor (%u of %u bytes)\n", n, ulTotal);
            ntStatus = STATUS_DEVICE_DATA_ERROR;
        }
    }
    if (!NT_SUCCESS(ntStatus))
    {
        ExFreePool(pConfig);
        return ntStatus;
    }
    // The member owns the buffer from here on; a failing Init or the destructor frees it.
    m_pConfigurationDescriptor = pConfig;
    return STATUS_SUCCESS;
}

NTSTATUS CHalUsb::SelectConfiguration()
{
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = m_pConfigurationDescriptor;
    if (!pConfig)
        return STATUS_UNSUCCESSFUL;

    // The list has one entry more than there are interfaces. The zeroed last entry, with its null
    // descriptor, marks the end for USBD_CreateConfigurationRequestEx.
    ULONG ulInterfaces = pConfig->bNumInterfaces;
    ULONG cbList = (ulInterfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    PUSBD_INTERFACE_LIST_ENTRY pList =
        (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(NonPagedPool, cbList, HALUSB_TAG_BUFFER);
    if (!pList)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(pList, cbList);

    // Interface numbers are 8-bit: a descriptor with fewer interfaces than it claims ends the search.
    ULONG ulFound = 0;
    // Interface numbers may have gaps, so numbers are probed and hits are packed: interfaces 0 and
    // 2 land in entries 0 and 1. Alternate setting 0 is looked up for each, and -1 leaves class,
    // subclass and protocol open.
    for (LONG lNumber = 0; lNumber <= 0xFF && ulFound < ulInterfaces; ++lNumber)
    {
        PUSB_INTERFACE_DESCRIPTOR pInterface =
            USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, lNumber, 0, -1, -1, -1);
        if (pInterface)
            pList[ulFound++].InterfaceDescriptor = pInterface;
    }
    if (ulFound < ulInterfaces)
    {
        DbgPrint("CHalUsb :: configuration names %u interfaces but holds %u\n", ulInterfaces, ulFound);
        ExFreePool(pList);
        return STATUS_DEVICE_DATA_ERROR;
    }

    PURB pUrb = USBD_CreateConfigurationRequestEx(pConfig, pList);
    if (!pUrb)
    {
        ExFreePool(pList);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // USBD_CreateConfigurationRequestEx has pointed each entry's Interface into the URB, so these
    // writes change the request itself and must come before it is sent. The pointer dies with the
    // URB.
    PUSBD_INTERFACE_INFORMATION pInfo = pList[0].Interface;
    for (ULONG i = 0; i < pInfo->NumberOfPipes; ++i)
    {
        pInfo->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        pInfo->Pipes[i].PipeFlags = 0;
    }
    NTSTATUS ntStatus = CallUSBD(pUrb);
    // BuildSelectInterfaceUrb needs this handle for later changes of alternate setting.
    if (NT_SUCCESS(ntStatus))
        m_hConfiguration = pUrb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(pUrb);
    ExFreePool(pList);
    return ntStatus;
}

// Needs the descriptor stored by ReadDescriptors. A known total length decides alone, so at 119
// the result is T4A0 and no string is read; only unknown lengths cost another request to the
// device.
NTSTATUS CHalUsb::ChooseChipClass(USB_CHIP_CLASS* ChipClass)
{
    PAGED_CODE();
    *ChipClass = ChooseChipClassByLength(m_pConfigurationDescriptor->wTotalLength);
    if (*ChipClass != USB_CHIP_NONE)
        return STATUS_SUCCESS;

    PUCHAR pBuffer =
        (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, HALUSB_STRING_BUFFER_BYTES, HALUSB_TAG_BUFFER);
    if (!pBuffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(pBuffer, HALUSB_STRING_BUFFER_BYTES);
    ULONG n = 0;
    NTSTATUS ntStatus = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, HALUSB_SIGNATURE_STRING_INDEX,
                                       HALUSB_SIGNATURE_LANGUAGE, pBuffer, HALUSB_STRING_BUFFER_BYTES, &n);
    if (NT_SUCCESS(ntStatus))
    {
        // The signature is the three units after bLength and bDescriptorType: 8 bytes that must have arrived
        // and that the descriptor must claim.
        if (n < 8 || pBuffer[0] < 8 || pBuffer[0] > n || pBuffer[1] != USB_STRING_DESCRIPTOR_TYPE)
        {
            DbgPrint("CHalUsb :: string descriptor %u too short for a signature (%u bytes)\n",
                     HALUSB_SIGNATURE_STRING_INDEX, n);
            ntStatus = STATUS_DEVICE_DATA_ERROR;
        }
        else
        {
            USHORT units[3];
            // Units are sent low byte first and are put together bytewise, independent of
            // alignment. The bytes 0A 00 21 00 59 00 after the two header bytes give 0x000A,
            // 0x0021 and 0x0059, which select T4A0_ALT.
            for (int i = 0; i < 3; ++i)
                units[i] = (USHORT)(pBuffer[2 + 2 * i] | (pBuffer[3 + 2 * i] << 8));
            DbgPrint("data = %x %x %x\n", units[0], units[1], units[2]);
            *ChipClass = ChooseChipClassBySignature(units);
            if (*ChipClass == USB_CHIP_NONE)
            {
                DbgPrint("Error Not March\n");
                ntStatus = STATUS_UNSUCCESSFUL;
            }
        }
    }
    ExFreePool(pBuffer);
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// Request builders and small accessors

PUSB_CONFIGURATION_DESCRIPTOR CHalUsb::GetConfigurationDescriptor()
{
    // Still owned by this object, and null before ReadDescriptors succeeds or after a failed Init.
    // Callers must not free it.
    return m_pConfigurationDescriptor;
}

// Only fills the URB; the caller sends it. The configuration must have been selected before, since
// its handle goes into the request.
NTSTATUS CHalUsb::BuildSelectInterfaceUrb(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, USHORT UrbSize,
                                          PURB Urb)
{
    if (!InterfaceDescriptor || !Urb)
        return STATUS_INVALID_PARAMETER;
    ULONG ulEndpoints = InterfaceDescriptor->bNumEndpoints;
    // A request too small for the interface's pipes would be written past its end.
    if (UrbSize < GET_SELECT_INTERFACE_REQUEST_SIZE(ulEndpoints))
        return STATUS_INVALID_PARAMETER;
    // Clears the caller's full size, which may exceed what the pipes need. An alternate setting
    // with no endpoints is valid and simply leaves the pipe loop with nothing to do.
    RtlZeroMemory(Urb, UrbSize);
    Urb->UrbHeader.Length = UrbSize;
    Urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    Urb->UrbSelectInterface.ConfigurationHandle = m_hConfiguration;
    PUSBD_INTERFACE_INFORMATION pInfo = &Urb->UrbSelectInterface.Interface;
    pInfo->Length = GET_USBD_INTERFACE_SIZE(ulEndpoints);
    pInfo->InterfaceNumber = InterfaceDescriptor->bInterfaceNumber;
    pInfo->AlternateSetting = InterfaceDescriptor->bAlternateSetting;
    pInfo->NumberOfPipes = ulEndpoints;
    for (ULONG i = 0; i < ulEndpoints; ++i)
    {
        pInfo->Pipes[i].MaximumTransferSize = 192000;
        pInfo->Pipes[i].PipeFlags = 0;
    }
    return STATUS_SUCCESS;
}

// Common part of the reset and abort requests. The pipe handle must come from a completed select
// request, and the buffer needs room only for a pipe request, not for a full URB.
NTSTATUS CHalUsb::BuildPipeUrb(USHORT Function, PUSBD_PIPE_INFORMATION PipeInformation, PURB Urb)
{
    if (!PipeInformation || !Urb)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(Urb, sizeof(struct _URB_PIPE_REQUEST));
    Urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    Urb->UrbHeader.Function = Function;
    Urb->UrbPipeRequest.PipeHandle = PipeInformation->PipeHandle;
    return STATUS_SUCCESS;
}

NTSTATUS CHalUsb::BuildResetPipeUrb(ULONG Reserved, PUSBD_PIPE_INFORMATION PipeInformation, PURB Urb)
{
    UNREFERENCED_PARAMETER(Reserved);
    // Clears the error state on the host side and the stall condition of the endpoint with one
    // request.
    return BuildPipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, PipeInformation, Urb);
}

NTSTATUS CHalUsb::BuildAbortPipeUrb(ULONG Reserved, PUSBD_PIPE_INFORMATION PipeInformation, PURB Urb)
{
    UNREFERENCED_PARAMETER(Reserved);
    // Cancels the transfers still outstanding on the pipe; they come back to their own completion
    // routines.
    return BuildPipeUrb(URB_FUNCTION_ABORT_PIPE, PipeInformation, Urb);
}

CCHAR CHalUsb::GetStackSize()
{
    return m_cStackSize;
}

IUsbAudioChip* CHalUsb::GetChip()
{
    // Borrowed pointer: no reference is added, so it is valid only as long as this object lives.
    // It is null until Init has obtained the chip's interfaces.
    return m_pChip;
}

// The flag pairs the system calls: a second TRUE or an unmatched FALSE does nothing, so the
// destructor can release without knowing whether Init got that far. The resolution applies to the
// whole system, which is why each hold must be given back.
void CHalUsb::SetTimerResolutionHold(BOOLEAN Hold)
{
    if (Hold && !m_bTimerResolutionHeld)
    {
        // The unit is 100 ns, so 20000 asks for 2 ms.
        ExSetTimerResolution(20000, TRUE);
        m_bTimerResolutionHeld = TRUE;
    }
    else if (!Hold && m_bTimerResolutionHeld)
    {
        ExSetTimerResolution(0, FALSE);
        m_bTimerResolutionHeld = FALSE;
    }
}

USB_CHIP_CLASS CHalUsb::GetChipClass()
{
    // Stays USB_CHIP_NONE until Init has chosen a class; the class is set before the chip is
    // created, so a value here does not prove that a chip exists.
    return m_ChipClass;
}
