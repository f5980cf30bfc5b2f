// Simulation control and the kernel-streaming client of the port class stand-in.
#include "pcinternal.h"

#include <ksim.h>

#include <cstring>

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime entry points, used in CopyBufferMemory to hide one copy from race
// detection.
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);
#endif

namespace pcsim::detail
{
std::vector<GeneratedEvent> TakeEvents(bool bClear);
}

using namespace pcsim::detail;

namespace pcsim
{

// Hands out a reference to the one shared configuration, so changes take effect at once for
// everyone who reads it. There is no lock around it.
Config& GetConfig()
{
    static Config s_Config;
    return s_Config;
}

// Restores the default configuration and empties the event record. Devices, registrations and the
// live object count stay as they are.
void Reset()
{
    GetConfig() = Config();
    TakeEvents(true);
}

// A momentary count; compare it only when no other thread is creating or releasing objects.
ULONG LiveObjectCount()
{
    return ULONG(g_lLiveObjects.load());
}

// ---------------------------------------------------------------------------------------------------------------
// Driver and device life.

NTSTATUS LoadDriver(PDRIVER_INITIALIZE DriverEntry, PDRIVER_OBJECT* ppDriverObject)
{
    // The scope object lasts until the function returns, so it spans DriverEntry as well as the
    // clean-up after a failure.
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "DriverEntry");
    *ppDriverObject = nullptr;
    PDRIVER_OBJECT DriverObject = KsimCreateDriverObject(u"\\Driver\\hvphone");
    if (!DriverObject)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // RtlInitUnicodeString only points at the text, so a static buffer keeps the characters valid
    // after the call. The UNICODE_STRING itself is on the stack and lasts only until LoadDriver
    // returns.
    static WCHAR s_wszRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hvphone";
    UNICODE_STRING usRegistryPath;
    RtlInitUnicodeString(&usRegistryPath, s_wszRegistryPath);
    const NTSTATUS ntStatus = DriverEntry(DriverObject, &usRegistryPath);
    // A driver whose DriverEntry fails is not asked to unload: its object is deleted directly and
    // the caller's pointer stays null.
    if (!NT_SUCCESS(ntStatus))
    {
        KsimDeleteDriverObject(DriverObject);
        return ntStatus;
    }
    *ppDriverObject = DriverObject;
    return ntStatus;
}

// DriverUnload is optional, and a null driver object is accepted. The object is deleted after the
// routine returns because the routine receives it as its argument.
void UnloadDriver(PDRIVER_OBJECT DriverObject)
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "DriverUnload");
    if (DriverObject)
    {
        if (DriverObject->DriverUnload)
        {
            DriverObject->DriverUnload(DriverObject);
        }
        KsimDeleteDriverObject(DriverObject);
    }
}

// The counter gives each device its own name, USBPDO-0, then USBPDO-1 and so on; being atomic it
// also works for concurrent callers. With a null hardware ID no property is set.
PDEVICE_OBJECT CreatePhysicalDevice(const char16_t* pwszHardwareId)
{
    static std::atomic<ULONG> s_ulNext{0};
    std::u16string strName = u"\\Device\\USBPDO-";
    for (char c : std::to_string(s_ulNext++))
    {
        strName.push_back(char16_t(c));
    }
    PDEVICE_OBJECT Pdo = KsimCreatePhysicalDevice(strName.c_str());
    if (Pdo && pwszHardwareId)
    {
        // A multi-string: the ID, its terminator and the list's terminator.
        std::u16string strId(pwszHardwareId);
        strId.push_back(0);
        strId.push_back(0);
        // The two pushed zeros are part of the size: an ID of 2 characters becomes 4 characters,
        // or 8 bytes.
        KsimSetDeviceProperty(Pdo, DevicePropertyHardwareID, strId.data(),
                              ULONG(strId.size() * sizeof(WCHAR)));
    }
    return Pdo;
}

void DeletePhysicalDevice(PDEVICE_OBJECT Pdo)
{
    if (Pdo)
    {
        IoDeleteDevice(Pdo);
    }
}

// Calls the driver's AddDevice and finds the new function device as the top of the stack above the
// physical one. A driver that reports success without attaching anything leaves the output null.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PDEVICE_OBJECT* ppFdo)
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "AddDevice");
    *ppFdo = nullptr;
    if (!DriverObject->DriverExtension->AddDevice)
    {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const NTSTATUS ntStatus = DriverObject->DriverExtension->AddDevice(DriverObject, Pdo);
    if (NT_SUCCESS(ntStatus))
    {
        PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Pdo);
        // The reference is dropped at once, so the returned pointer is borrowed and ends with the
        // device's removal.
        ObDereferenceObject(Top);
        *ppFdo = Top != Pdo ? Top : nullptr;
    }
    return ntStatus;
}

namespace
{

struct Completion
{
    KEVENT Event;
};

// Keeps the I/O manager from finishing the IRP, which SendPnp still has to read and free itself.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(&static_cast<Completion*>(Context)->Event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Sends one PnP request to the device and waits for its result. After IRP_MN_REMOVE_DEVICE the
// device may no longer exist, so it is not touched once the call has been made.
NTSTATUS SendPnp(PDEVICE_OBJECT Fdo, UCHAR MinorFunction)
{
    // The device's stack size counts the devices below it too, so there is a location for every
    // driver the IRP passes.
    PIRP Irp = IoAllocateIrp(Fdo->StackSize, FALSE);
    if (!Irp)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // PnP requests start as not supported, so a request that no driver handles comes back with
    // that status.
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(Irp);
    pStack->MajorFunction = IRP_MJ_PNP;
    pStack->MinorFunction = MinorFunction;
    Completion completion;
    KeInitializeEvent(&completion.Event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, SignalCompletion, &completion, TRUE, TRUE, TRUE);
    NTSTATUS ntStatus = IoCallDriver(Fdo, Irp);
    if (ntStatus == STATUS_PENDING)
    {
        KeWaitForSingleObject(&completion.Event, Executive, KernelMode, FALSE, nullptr);
    }
    // Read from the IRP in both cases; it is still valid because SignalCompletion held it back.
    ntStatus = Irp->IoStatus.Status;
    IoFreeIrp(Irp);
    return ntStatus;
}

// Sends a device control request and waits for it. Unlike in SendPnp, the I/O manager frees this
// IRP on completion, so the results are taken from IoStatus and never from the IRP.
DeviceControlResult DeviceControl(PDEVICE_OBJECT Fdo, ULONG IoControlCode, const void* pInput, ULONG cbInput,
                                  void* pOutput, ULONG cbOutput, KPROCESSOR_MODE RequestorMode,
                                  PFILE_OBJECT pFile)
{
    DeviceControlResult Result;
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    // Zeroed first, so Information reads as 0 if completion does not fill the block in.
    IO_STATUS_BLOCK IoStatus = {};
    PIRP Irp = IoBuildDeviceIoControlRequest(IoControlCode, Fdo, const_cast<void*>(pInput), cbInput, pOutput,
                                             cbOutput, FALSE, &Event, &IoStatus);
    if (!Irp)
    {
        Result.Status = STATUS_INSUFFICIENT_RESOURCES;
        return Result;
    }
    // Set after the build, before the driver sees the IRP, so the driver can tell a user-mode
    // caller from a kernel one.
    Irp->RequestorMode = RequestorMode;
    IoGetNextIrpStackLocation(Irp)->FileObject = pFile;
    NTSTATUS ntStatus = IoCallDriver(Fdo, Irp);
    if (ntStatus == STATUS_PENDING)
    {
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
        ntStatus = IoStatus.Status;
    }
    Result.Status = ntStatus;
    Result.Information = IoStatus.Information;
    return Result;
}

namespace
{

// Shared by open and close: a request without data that names the file object and comes from user
// mode. It returns the final status, waiting if the driver pends.
NTSTATUS SendFileRequest(PDEVICE_OBJECT Device, UCHAR MajorFunction, PFILE_OBJECT pFile)
{
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK IoStatus = {};
    PIRP Irp = IoBuildSynchronousFsdRequest(MajorFunction, Device, nullptr, 0, nullptr, &Event, &IoStatus);
    if (!Irp)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Irp->RequestorMode = UserMode;
    IoGetNextIrpStackLocation(Irp)->FileObject = pFile;
    NTSTATUS ntStatus = IoCallDriver(Device, Irp);
    if (ntStatus == STATUS_PENDING)
    {
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
        ntStatus = IoStatus.Status;
    }
    return ntStatus;
}

} // namespace

// Builds a file object by hand and sends the create request with it. A refused create deletes the
// object and returns null; otherwise the caller owns it and must pass it to CloseDevice.
PFILE_OBJECT OpenDevice(PDEVICE_OBJECT Fdo)
{
    PFILE_OBJECT pFile = new FILE_OBJECT{};
    pFile->Type = 5; // IO_TYPE_FILE
    pFile->Size = sizeof(FILE_OBJECT);
    pFile->DeviceObject = Fdo;
    if (!NT_SUCCESS(SendFileRequest(Fdo, IRP_MJ_CREATE, pFile)))
    {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

void CloseDevice(PFILE_OBJECT pFile)
{
    if (!pFile)
    {
        return;
    }
    // Cleanup comes before close, the order Windows uses when the last handle goes. Both results
    // are ignored, because the file object is deleted whatever the driver answers.
    SendFileRequest(pFile->DeviceObject, IRP_MJ_CLEANUP, pFile);
    SendFileRequest(pFile->DeviceObject, IRP_MJ_CLOSE, pFile);
    delete pFile;
}

// ---------------------------------------------------------------------------------------------------------------
// What the port class knows of an adapter.

namespace
{

// Characters outside ASCII become '?', one for each UTF-16 unit, so two different names can look
// the same afterwards.
std::string Narrow(const std::u16string& str)
{
    std::string out;
    for (char16_t c : str)
    {
        out.push_back(c < 0x80 ? char(c) : '?');
    }
    return out;
}

// Walks the subdevice list without locking, so the caller must hold StateLock. A port that is
// connected but not registered as a subdevice gives an empty string.
std::string SubdeviceName(DeviceContext* pContext, CPort* pPort)
{
    for (const Subdevice& s : pContext->Subdevices)
    {
        if (s.pPort == pPort)
        {
            return Narrow(s.Name);
        }
    }
    return std::string();
}

// The returned port carries no added reference, so it is usable only while its subdevice stays
// registered.
CPort* FindPort(PDEVICE_OBJECT Fdo, const char* pszName)
{
    // Looked up before the lock is taken, because FindDevice takes the same non-recursive lock.
    DeviceContext* pContext = FindDevice(Fdo);
    if (!pContext || !pszName)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> Guard(StateLock());
    for (const Subdevice& s : pContext->Subdevices)
    {
        if (Narrow(s.Name) == pszName)
        {
            return s.pPort;
        }
    }
    return nullptr;
}

} // namespace

// Names come in registration order; an unknown device gives an empty list.
std::vector<std::string> SubdeviceNames(PDEVICE_OBJECT Fdo)
{
    std::vector<std::string> Names;
    DeviceContext* pContext = FindDevice(Fdo);
    if (pContext)
    {
        std::lock_guard<std::mutex> Guard(StateLock());
        for (const Subdevice& s : pContext->Subdevices)
        {
            Names.push_back(Narrow(s.Name));
        }
    }
    return Names;
}

std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT Fdo)
{
    std::vector<PhysicalConnection> Connections;
    DeviceContext* pContext = FindDevice(Fdo);
    if (pContext)
    {
        // Held across the whole walk, as SubdeviceName relies on it.
        std::lock_guard<std::mutex> Guard(StateLock());
        for (const Connection& c : pContext->Connections)
        {
            Connections.push_back(
                {SubdeviceName(pContext, c.pFrom), c.ulFromPin, SubdeviceName(pContext, c.pTo), c.ulToPin});
        }
    }
    return Connections;
}

bool HasPowerManagement(PDEVICE_OBJECT Fdo)
{
    DeviceContext* pContext = FindDevice(Fdo);
    return pContext && pContext->pPower;
}

PPORT FindSubdevicePort(PDEVICE_OBJECT Fdo, const char* pszName)
{
    CPort* pPort = FindPort(Fdo, pszName);
    if (!pPort)
    {
        return nullptr;
    }
    // Both interfaces of the port lead to an IPort, so the cast has to name the one to go through.
    // The result is borrowed, without a reference.
    return pPort->IsWaveCyclic() ? static_cast<PPORT>(static_cast<IPortWaveCyclic*>(pPort))
                                 : static_cast<PPORT>(static_cast<IPortTopology*>(pPort));
}

// Null stands both for an unknown subdevice and for a port that has no descriptor.
const PCFILTER_DESCRIPTOR* FilterDescriptor(PDEVICE_OBJECT Fdo, const char* pszName)
{
    CPort* pPort = FindPort(Fdo, pszName);
    return pPort ? pPort->Descriptor() : nullptr;
}

// Finds the first pin from ulFrom on that takes client data in the given subformat, or ~0u if
// there is none. To look for further pins, call again with the last result plus one.
ULONG FindSinkPin(PDEVICE_OBJECT Fdo, const char* pszName, const GUID& SubFormat, ULONG ulFrom)
{
    const PCFILTER_DESCRIPTOR* pFilter = FilterDescriptor(Fdo, pszName);
    if (!pFilter)
    {
        return ~0u;
    }
    const UCHAR* pPins = reinterpret_cast<const UCHAR*>(pFilter->Pins);
    // Pins are stepped by PinSize bytes, since a miniport's entries may be larger than
    // PCPIN_DESCRIPTOR.
    for (ULONG i = ulFrom; i < pFilter->PinCount; i++)
    {
        const KSPIN_DESCRIPTOR& ks =
            reinterpret_cast<const PCPIN_DESCRIPTOR*>(pPins + i * pFilter->PinSize)->KsPinDescriptor;
        if (ks.DataFlow != KSPIN_DATAFLOW_IN || ks.Communication != KSPIN_COMMUNICATION_SINK)
        {
            continue;
        }
        for (ULONG r = 0; r < ks.DataRangesCount; r++)
        {
            // An exact comparison: a range with a wildcard subformat is found only when the
            // wildcard itself is asked for.
            if (IsEqualGUIDAligned(ks.DataRanges[r]->SubFormat, SubFormat))
            {
                return i;
            }
        }
    }
    return ~0u;
}

ULONG PortClsDeviceControlCount(PDEVICE_OBJECT Fdo)
{
    DeviceContext* pContext = FindDevice(Fdo);
    return pContext ? pContext->ulDeviceControls : 0;
}

ULONG PortClsLastDeviceControlCode(PDEVICE_OBJECT Fdo)
{
    DeviceContext* pContext = FindDevice(Fdo);
    return pContext ? pContext->ulLastDeviceControl : 0;
}

// Includes requests that failed or were only forwarded; an unknown device gives zero.
ULONG PortClsPnpCount(PDEVICE_OBJECT Fdo, UCHAR MinorFunction)
{
    DeviceContext* pContext = FindDevice(Fdo);
    return pContext ? pContext->aulPnpCounts[MinorFunction] : 0;
}

// Plays a power change to the adapter and its miniports. Going from D0 to D3 notifies the
// miniports and then the adapter; returning to D0 notifies the adapter and then the miniports.
void ChangeAdapterPowerState(PDEVICE_OBJECT Fdo, DEVICE_POWER_STATE State)
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "a power notification");
    DeviceContext* pContext = FindDevice(Fdo);
    if (!pContext)
    {
        return;
    }
    POWER_STATE PowerState;
    PowerState.DeviceState = State;
    // The miniports that want to know (IPowerNotify), one call per registered subdevice.
    std::vector<PPOWERNOTIFY> Notify;
    {
        std::lock_guard<std::mutex> Guard(StateLock());
        for (const Subdevice& s : pContext->Subdevices)
        {
            PVOID pv = nullptr;
            if (s.pPort->Miniport() &&
                NT_SUCCESS(s.pPort->Miniport()->QueryInterface(IID_IPowerNotify, &pv)) && pv)
            {
                // The query's reference is kept in the list, so the miniport stays alive until its
                // notification is done.
                Notify.push_back(static_cast<PPOWERNOTIFY>(pv));
            }
        }
    }
    const bool bPowerUp = State == PowerDeviceD0;
    // Powering down: the miniports first, then the adapter; powering up the other way round.
    if (!bPowerUp)
    {
        for (PPOWERNOTIFY p : Notify)
        {
            p->PowerChangeNotify(PowerState);
        }
    }
    if (pContext->pPower)
    {
        pContext->pPower->PowerChangeState(PowerState);
    }
    pContext->PowerState = State;
    // One loop for two jobs: it notifies on power-up, and in both directions it releases the
    // references collected above.
    for (PPOWERNOTIFY p : Notify)
    {
        if (bPowerUp)
        {
            p->PowerChangeNotify(PowerState);
        }
        p->Release();
    }
}

// Reads the record and leaves it in place, whereas Reset discards it.
std::vector<GeneratedEvent> GeneratedEvents()
{
    return TakeEvents(false);
}

// ---------------------------------------------------------------------------------------------------------------
// Kernel-streaming client.

namespace
{

// GUID_NULL is the wildcard of kernel-streaming formats and matches on either side.
bool GuidMatches(REFGUID Client, REFGUID Own)
{
    return IsEqualGUIDAligned(Client, GUID_NULL) || IsEqualGUIDAligned(Own, GUID_NULL) ||
           IsEqualGUIDAligned(Client, Own);
}

// All three GUIDs must match. A data format begins with the same structure as a data range, which
// is why OpenPin can pass a format as the client's side.
bool RangeMatches(const KSDATARANGE* pClient, const KSDATARANGE* pOwn)
{
    return GuidMatches(pClient->MajorFormat, pOwn->MajorFormat) &&
           GuidMatches(pClient->SubFormat, pOwn->SubFormat) &&
           GuidMatches(pClient->Specifier, pOwn->Specifier);
}

// Returns null for a null port, a port without a descriptor or a pin number out of range, so
// callers need test only the result.
const PCPIN_DESCRIPTOR* PinDescriptor(CPort* pPort, ULONG PinId)
{
    const PCFILTER_DESCRIPTOR* pFilter = pPort ? pPort->Descriptor() : nullptr;
    if (!pFilter || PinId >= pFilter->PinCount || !pFilter->Pins)
    {
        return nullptr;
    }
    // A PinSize of zero means plain entries. Pin 2 then starts 2 * sizeof(PCPIN_DESCRIPTOR) bytes
    // into the array.
    const ULONG cbPin = pFilter->PinSize ? pFilter->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(pFilter->Pins) +
                                                     PinId * cbPin);
}

} // namespace

// Asks the miniport for a concrete format that suits the client's range. The pin's ranges are
// tried in order and the first one that yields a format wins; pFormat is left empty on failure.
NTSTATUS Intersect(PDEVICE_OBJECT Fdo, const char* pszFilter, ULONG PinId, const KSDATARANGE* pClientRange,
                   std::vector<uint8_t>* pFormat)
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "DataRangeIntersection");
    pFormat->clear();
    CPort* pPort = FindPort(Fdo, pszFilter);
    const PCPIN_DESCRIPTOR* pPin = PinDescriptor(pPort, PinId);
    if (!pPin || !pClientRange || pClientRange->FormatSize < sizeof(KSDATARANGE))
    {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < pPin->KsPinDescriptor.DataRangesCount; i++)
    {
        PKSDATARANGE pOwn = pPin->KsPinDescriptor.DataRanges[i];
        if (!RangeMatches(pClientRange, pOwn))
        {
            continue;
        }
        ULONG cbFormat = 0;
        // The first call passes no buffer and only asks for the size, which the miniport reports
        // with STATUS_BUFFER_OVERFLOW.
        NTSTATUS ntStatus = pPort->Miniport()->DataRangeIntersection(
            PinId, const_cast<PKSDATARANGE>(pClientRange), pOwn, 0, nullptr, &cbFormat);
        if (ntStatus == STATUS_NO_MATCH)
        {
            continue;
        }
        // Success without a buffer to fill breaks that agreement and is turned into an error.
        // Other failures end the search, unlike STATUS_NO_MATCH.
        if (ntStatus != STATUS_BUFFER_OVERFLOW || cbFormat == 0)
        {
            return NT_SUCCESS(ntStatus) ? STATUS_INVALID_DEVICE_REQUEST : ntStatus;
        }
        pFormat->assign(cbFormat, 0);
        ULONG cbResult = 0;
        ntStatus = pPort->Miniport()->DataRangeIntersection(PinId, const_cast<PKSDATARANGE>(pClientRange),
                                                            pOwn, cbFormat, pFormat->data(), &cbResult);
        // The miniport may still decline when it builds the format; the search then moves on to
        // the next range.
        if (ntStatus == STATUS_NO_MATCH)
        {
            pFormat->clear();
            continue;
        }
        if (!NT_SUCCESS(ntStatus))
        {
            pFormat->clear();
            return ntStatus;
        }
        if (cbResult > cbFormat)
        {
            pFormat->clear();
            return STATUS_BUFFER_OVERFLOW;
        }
        // The miniport may use less than it asked for: with 100 bytes requested and 80 written,
        // the caller gets 80.
        pFormat->resize(cbResult);
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

// Opens a stream on a wave pin after checking the format and the instance limit. On success the
// caller owns the Pin; on failure the output is null and the instance count is as before.
NTSTATUS OpenPin(PDEVICE_OBJECT Fdo, const char* pszFilter, ULONG PinId, const KSDATAFORMAT* pFormat,
                 Pin** ppPin)
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "IMiniportWaveCyclic::NewStream");
    *ppPin = nullptr;
    CPort* pPort = FindPort(Fdo, pszFilter);
    const PCPIN_DESCRIPTOR* pPin = PinDescriptor(pPort, PinId);
    if (!pPin || !pFormat || pFormat->FormatSize < sizeof(KSDATAFORMAT))
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (!pPort->IsWaveCyclic() || pPin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK)
    {
        return STATUS_INVALID_DEVICE_REQUEST; // bridge pins and topology filters have no streams
    }
    bool bMatch = false;
    for (ULONG i = 0; i < pPin->KsPinDescriptor.DataRangesCount && !bMatch; i++)
    {
        // One matching range is enough. This compares GUIDs only; sample rate, channels and the
        // like are for the miniport to judge in NewStream.
        bMatch = RangeMatches(pFormat, pPin->KsPinDescriptor.DataRanges[i]);
    }
    if (!bMatch)
    {
        return STATUS_NO_MATCH;
    }
    // The instance is taken before the miniport sees the request, so concurrent opens keep the limit.
    {
        std::lock_guard<std::mutex> Guard(StateLock());
        ULONG& ulInstances = pPort->PinInstances()[PinId];
        // The smaller of the two limits decides. With a limit of 1 the first open raises the count
        // from 0 to 1 and the next is refused until the first Pin closes.
        if (ulInstances >= pPin->MaxFilterInstanceCount || ulInstances >= pPin->MaxGlobalInstanceCount)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ulInstances++;
    }
    // Undoes the reservation on the failure paths. It takes StateLock itself and so must run
    // outside the block above.
    auto GiveBack = [&]() {
        std::lock_guard<std::mutex> Guard(StateLock());
        pPort->PinInstances()[PinId]--;
    };
    // The direction is the filter's: data flowing out of the pin goes to the client, which is
    // capture.
    const BOOLEAN bCapture = pPin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    PMINIPORTWAVECYCLICSTREAM pStream = nullptr;
    PDMACHANNEL pDma = nullptr;
    PSERVICEGROUP pGroup = nullptr;
    const NTSTATUS ntStatus = pPort->WaveMiniport()->NewStream(
        &pStream, nullptr, NonPagedPool, PinId, bCapture, const_cast<PKSDATAFORMAT>(pFormat), &pDma, &pGroup);
    if (!NT_SUCCESS(ntStatus))
    {
        GiveBack();
        return ntStatus;
    }
    // A stream and a DMA channel are required, the service group is optional. Whatever did arrive
    // is released here, since no Pin will own it.
    if (!pStream || !pDma)
    {
        GiveBack();
        if (pStream)
        {
            pStream->Release();
        }
        if (pDma)
        {
            pDma->Release();
        }
        if (pGroup)
        {
            pGroup->Release();
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Keeps the port alive as long as the Pin. The Pin also takes over the references returned by
    // NewStream, and Close gives all of them back.
    pPort->AddRef();
    *ppPin = new Pin(pPort, PinId, pStream, pDma, pGroup);
    return STATUS_SUCCESS;
}

Pin::Pin(void* pPort, ULONG ulPinId, PMINIPORTWAVECYCLICSTREAM pStream, PDMACHANNEL pDma,
         PSERVICEGROUP pGroup)
    : m_pPort(pPort), m_ulPinId(ulPinId), m_pStream(pStream), m_pDmaChannel(pDma), m_pServiceGroup(pGroup),
      m_pSink(new CServiceSink)
{
    // The sink must know its Pin before it joins the group, because a service notification can
    // arrive as soon as AddMember has added it.
    static_cast<CServiceSink*>(m_pSink)->Attach(this);
    if (m_pServiceGroup)
    {
        m_pServiceGroup->AddMember(m_pSink);
    }
}

Pin::~Pin()
{
    // Harmless after an explicit Close, which leaves m_pStream null and so makes the second call
    // return early.
    Close();
}

// Falls back to zero once the Pin is closed, because the sink and its count are gone.
ULONG Pin::ServiceCount() const
{
    return m_pSink ? static_cast<CServiceSink*>(m_pSink)->Requests() : 0;
}

namespace
{
// The cyclic buffer is memory the stream and its client share without a lock, as a device's DMA buffer is:
// the client's copies are not ordered against the stream's writes, and a client a buffer behind reads what
// was overwritten. The copies are therefore kept out of the race detector's sight; Read tells an overrun by
// the positions instead.
void CopyBufferMemory(void* pTo, const void* pFrom, size_t cb)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
#endif
    std::memcpy(pTo, pFrom, cb);
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
}

// Carries the arguments and the result through the single context pointer of a DPC. It sits on
// GetPosition's stack, so the DPC must have run before that function returns.
struct PositionCall
{
    Pin* pPin;
    ULONG* pulPosition;
    NTSTATUS Status;
};
} // namespace

VOID Pin::PositionDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
    PositionCall* pCall = static_cast<PositionCall*>(Context);
    // PollPosition changes the play counters, which other threads read under the sink's lock.
    std::lock_guard<std::recursive_mutex> Guard(static_cast<CServiceSink*>(pCall->pPin->m_pSink)->Lock());
    pCall->Status = pCall->pPin->PollPosition(pCall->pulPosition);
}

// Asks the stream for its position at DISPATCH_LEVEL. Below that level the query goes through a
// DPC that is delivered before returning; at that level it runs directly. A closed Pin gives an
// error and position 0.
NTSTATUS Pin::GetPosition(ULONG* pulPosition)
{
    *pulPosition = 0;
    if (!m_pStream)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PositionCall Call = {this, pulPosition, STATUS_SUCCESS};
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
    {
        KsimInterruptWithDpc(PositionDpc, &Call);
        KsimDeliverDpcs();
    }
    else
    {
        PositionDpc(nullptr, &Call, nullptr, nullptr);
    }
    return Call.Status;
}

// Keeps the play counter moving while the client is not asking; the position itself is dropped. It
// reads m_State without locking, so the caller must hold the sink's lock.
void Pin::ServicePosition()
{
    if (m_State == KSSTATE_RUN)
    {
        ULONG ulPosition = 0;
        PollPosition(&ulPosition);
    }
}

// Reads the stream's position and adds the distance moved since the last poll to m_ullPlayed. Call
// it with the sink's lock held.
NTSTATUS Pin::PollPosition(ULONG* pulPosition)
{
    KsimDriverCall DriverCall(KsimCallDpc, nullptr, "IMiniportWaveCyclicStream::GetPosition");
    *pulPosition = 0;
    const NTSTATUS ntStatus = m_pStream->GetPosition(pulPosition);
    const ULONG ulSize = m_pDmaChannel ? m_pDmaChannel->BufferSize() : 0;
    if (NT_SUCCESS(ntStatus) && ulSize)
    {
        const ULONG ulPosition = *pulPosition % ulSize;
        // Adding the size keeps the unsigned difference from going below zero at the wrap. With
        // size 1000, last position 900 and new position 100 it adds 200. A full turn between two
        // polls looks like no movement, so polls must come more often than that.
        m_ullPlayed += (ulPosition + ulSize - m_ulLastPosition % ulSize) % ulSize;
        m_ulLastPosition = ulPosition;
    }
    return ntStatus;
}

// Reports the running byte totals since the last stop, not offsets within the buffer.
NTSTATUS Pin::GetAudioPosition(PKSAUDIO_POSITION pPosition)
{
    if (!pPosition)
    {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulPosition = 0;
    // Comes first for two reasons: it brings m_ullPlayed up to date, and it fails on a closed Pin,
    // whose sink pointer is null.
    const NTSTATUS ntStatus = GetPosition(&ulPosition);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    std::lock_guard<std::recursive_mutex> Guard(static_cast<CServiceSink*>(m_pSink)->Lock());
    pPosition->PlayOffset = m_ullPlayed;
    pPosition->WriteOffset = m_ullClientBytes;
    return STATUS_SUCCESS;
}

// Copies as much as fits between the client's cursor and the play position and returns that
// number, which may be less than cb or zero. It does not wait for space.
ULONG Pin::Write(const void* pData, ULONG cb)
{
    UCHAR* pBuffer = m_pDmaChannel ? static_cast<UCHAR*>(m_pDmaChannel->SystemAddress()) : nullptr;
    const ULONG ulSize = m_pDmaChannel ? m_pDmaChannel->BufferSize() : 0;
    ULONG ulPosition = 0;
    if (!pBuffer || !ulSize || !NT_SUCCESS(GetPosition(&ulPosition)))
    {
        return 0;
    }
    ulPosition %= ulSize;
    // The buffer size is asked afresh on each call, so the stored cursor is brought back into
    // range before use.
    m_ulCursor %= ulSize;
    // One byte stays free, because a full buffer would otherwise have cursor and position equal
    // and look empty. With size 100, position 30 and cursor 90 there is room for 39 bytes.
    const ULONG ulSpace = (ulPosition + ulSize - m_ulCursor - 1) % ulSize;
    const ULONG cbWrite = cb < ulSpace ? cb : ulSpace;
    if (!cbWrite)
    {
        return 0;
    }
    // Up to the buffer's end, then from its start.
    const ULONG cbFirst = cbWrite < ulSize - m_ulCursor ? cbWrite : ulSize - m_ulCursor;
    // In that example 10 bytes go to offsets 90 to 99 and 29 to the start, leaving the cursor at
    // 29. Without a wrap the second copy has length zero.
    CopyBufferMemory(pBuffer + m_ulCursor, pData, cbFirst);
    CopyBufferMemory(pBuffer, static_cast<const UCHAR*>(pData) + cbFirst, cbWrite - cbFirst);
    m_ulCursor = (m_ulCursor + cbWrite) % ulSize;
    m_ullClientBytes += cbWrite;
    return cbWrite;
}

// Copies recorded data that the client has not yet read and returns the byte count. Zero means
// nothing new or an overrun, and m_ulOverruns tells the two apart.
ULONG Pin::Read(void* pData, ULONG cb)
{
    const UCHAR* pBuffer =
        m_pDmaChannel ? static_cast<const UCHAR*>(m_pDmaChannel->SystemAddress()) : nullptr;
    const ULONG ulSize = m_pDmaChannel ? m_pDmaChannel->BufferSize() : 0;
    ULONG ulPosition = 0;
    if (!pBuffer || !ulSize || !NT_SUCCESS(GetPosition(&ulPosition)))
    {
        return 0;
    }
    ulPosition %= ulSize;
    m_ulCursor %= ulSize;
    // GetPosition has just refreshed the total. With size 1000, 2500 bytes produced and 1400 read,
    // the client is 1100 behind and the oldest 100 are already overwritten.
    if (Produced() - m_ullClientBytes > ulSize)
    {
        SkipToNewest(ulPosition);
        return 0;
    }
    // No byte is held back here as in Write, since equal positions mean nothing to read. Size 100,
    // position 30 and cursor 90 give 40 bytes.
    const ULONG ulAvailable = (ulPosition + ulSize - m_ulCursor) % ulSize;
    const ULONG cbRead = cb < ulAvailable ? cb : ulAvailable;
    if (!cbRead)
    {
        return 0;
    }
    const ULONG cbFirst = cbRead < ulSize - m_ulCursor ? cbRead : ulSize - m_ulCursor;
    CopyBufferMemory(pData, pBuffer + m_ulCursor, cbFirst);
    CopyBufferMemory(static_cast<UCHAR*>(pData) + cbFirst, pBuffer, cbRead - cbFirst);
    // On real threads the stream may have written into what was just copied: it had to come within half a
    // buffer of the copy's start (a tick's writes can be that long), and then the copy is not kept.
    if (KsimGetMode() == KsimFreeRunning && NT_SUCCESS(GetPosition(&ulPosition)) &&
        Produced() - m_ullClientBytes > ulSize / 2)
    {
        SkipToNewest(ulPosition % ulSize);
        // The caller's buffer has been written to by now, so only the returned count tells whether
        // its contents are usable.
        return 0;
    }
    // The cursor and the total advance together, and only after the copy has been accepted.
    m_ulCursor = (m_ulCursor + cbRead) % ulSize;
    m_ullClientBytes += cbRead;
    return cbRead;
}

// Takes the sink's lock because a service notification may be updating the total on another
// thread.
ULONGLONG Pin::Produced()
{
    std::lock_guard<std::recursive_mutex> Guard(static_cast<CServiceSink*>(m_pSink)->Lock());
    return m_ullPlayed;
}

// Gives up the unread data and resumes at the stream's current position, which must already be
// reduced to the buffer size. Setting the client's total to the produced one brings the backlog to
// zero, so 1100 bytes behind become 0.
void Pin::SkipToNewest(ULONG ulPosition)
{
    m_ulOverruns++;
    m_ulCursor = ulPosition;
    m_ullClientBytes = Produced();
}

// Walks through the states one at a time, as streaming drivers expect: from stop to run the stream
// sees acquire, pause and run. If a step fails, the Pin stays in the last state reached.
NTSTATUS Pin::SetState(KSSTATE State)
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "IMiniportWaveCyclicStream::SetState");
    if (!m_pStream)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    while (m_State != State)
    {
        const KSSTATE Next = KSSTATE(State > m_State ? m_State + 1 : m_State - 1);
        const NTSTATUS ntStatus = m_pStream->SetState(Next);
        if (!NT_SUCCESS(ntStatus))
        {
            return ntStatus;
        }
        // Taken only after the stream's SetState has returned, so driver code does not run under
        // this lock here; it keeps the state and the counters consistent for the service side.
        std::lock_guard<std::recursive_mutex> Guard(static_cast<CServiceSink*>(m_pSink)->Lock());
        m_State = Next;
        // The totals and the positions are reset together. A stale last position would make the
        // next poll add a distance the stream did not cover.
        if (m_State == KSSTATE_STOP)
        {
            // The stream starts again at the beginning of its buffer.
            m_ulCursor = 0;
            m_ulLastPosition = 0;
            m_ullPlayed = 0;
            m_ullClientBytes = 0;
        }
    }
    return STATUS_SUCCESS;
}

// Passes the new format straight to the stream, which decides whether it can take it in its
// present state.
NTSTATUS Pin::SetFormat(const KSDATAFORMAT* pFormat)
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "IMiniportWaveCyclicStream::SetFormat");
    if (!m_pStream || !pFormat)
    {
        return STATUS_INVALID_PARAMETER;
    }
    return m_pStream->SetFormat(const_cast<PKSDATAFORMAT>(pFormat));
}

// Stops the stream and gives back what OpenPin acquired. A second call finds m_pStream null and
// does nothing.
void Pin::Close()
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "the stream's release");
    if (!m_pStream)
    {
        return;
    }
    // Done while the sink and the DMA channel still exist, since SetState uses the sink's lock. A
    // failure is ignored, because the releases have to happen anyway.
    SetState(KSSTATE_STOP);
    // The sink is cut off from the Pin before it leaves the group, so a late notification does not
    // reach a Pin being closed.
    static_cast<CServiceSink*>(m_pSink)->Attach(nullptr);
    if (m_pServiceGroup)
    {
        m_pServiceGroup->RemoveMember(m_pSink);
        m_pServiceGroup->Release();
        m_pServiceGroup = nullptr;
    }
    m_pSink->Release();
    m_pSink = nullptr;
    m_pDmaChannel->Release();
    m_pDmaChannel = nullptr;
    m_pStream->Release();
    m_pStream = nullptr;
    CPort* pPort = static_cast<CPort*>(m_pPort);
    {
        std::lock_guard<std::mutex> Guard(StateLock());
        // The instance is freed only after the stream's reference is gone, so a new open is not
        // admitted while this Pin still holds the old stream.
        pPort->PinInstances()[m_ulPinId]--;
    }
    // Last, because the instance counts belong to the port.
    pPort->Release();
}

// Finds the handler for a property in the filter's automation tables and calls it the way the port
// class would. pPin and pcbReturned may be null; NodeId is KSFILTER_NODE for requests not aimed at
// a node.
NTSTATUS Property(PDEVICE_OBJECT Fdo, const char* pszFilter, Pin* pPin, REFGUID Set, ULONG Id, ULONG Verb,
                  ULONG NodeId, const void* pInstance, ULONG cbInstance, void* pValue, ULONG cbValue,
                  ULONG* pcbReturned)
{
    KsimDriverCall DriverCall(KsimCallMiniport, nullptr, "a property handler");
    if (pcbReturned)
    {
        *pcbReturned = 0;
    }
    CPort* pPort = FindPort(Fdo, pszFilter);
    const PCFILTER_DESCRIPTOR* pFilter = pPort ? pPort->Descriptor() : nullptr;
    if (!pFilter)
    {
        return STATUS_INVALID_PARAMETER;
    }
    const PCAUTOMATION_TABLE* pTable = nullptr;
    // A node takes precedence over a pin: with both given, the node's table is searched and the
    // pin only supplies the stream as minor target.
    if (NodeId != KSFILTER_NODE)
    {
        if (NodeId >= pFilter->NodeCount || !pFilter->Nodes)
        {
            return STATUS_NOT_FOUND;
        }
        const ULONG cbNode = pFilter->NodeSize ? pFilter->NodeSize : sizeof(PCNODE_DESCRIPTOR);
        pTable = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(pFilter->Nodes) +
                                                            NodeId * cbNode)
                     ->AutomationTable;
    }
    else if (pPin)
    {
        const PCPIN_DESCRIPTOR* pPinDescriptor = PinDescriptor(pPort, pPin->PinId());
        pTable = pPinDescriptor ? pPinDescriptor->AutomationTable : nullptr;
    }
    else
    {
        pTable = pFilter->AutomationTable;
    }

    const PCPROPERTY_ITEM* pItem = nullptr;
    if (pTable && pTable->Properties)
    {
        // As with pins and nodes, a size of zero means plain entries, while a larger one steps
        // over a miniport's extra data.
        const ULONG cbItem = pTable->PropertyItemSize ? pTable->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
        for (ULONG i = 0; i < pTable->PropertyCount && !pItem; i++)
        {
            const PCPROPERTY_ITEM* p = reinterpret_cast<const PCPROPERTY_ITEM*>(
                reinterpret_cast<const UCHAR*>(pTable->Properties) + i * cbItem);
            // Both the set and the ID must match, and the first such item ends the search.
            if (p->Set && IsEqualGUIDAligned(*p->Set, Set) && p->Id == Id)
            {
                pItem = p;
            }
        }
    }
    if (!pItem)
    {
        return STATUS_NOT_FOUND;
    }

    // Drops the other flag bits a client may send along, so the tests below see only the three
    // verbs.
    const ULONG ulVerb = Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if (ulVerb == KSPROPERTY_TYPE_BASICSUPPORT && !(pItem->Flags & KSPROPERTY_TYPE_BASICSUPPORT))
    {
        // The port class answers basic support itself with the item's access flags.
        const ULONG ulAccess = pItem->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
        // The answer depends on the room given: a full description if it fits, the bare access
        // flags if only a ULONG does, otherwise an error.
        if (cbValue >= sizeof(KSPROPERTY_DESCRIPTION))
        {
            KSPROPERTY_DESCRIPTION Description = {};
            Description.AccessFlags = ulAccess;
            Description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
            Description.PropTypeSet.Set = KSPROPTYPESETID_General;
            std::memcpy(pValue, &Description, sizeof(Description));
            if (pcbReturned)
            {
                *pcbReturned = sizeof(Description);
            }
            return STATUS_SUCCESS;
        }
        if (cbValue >= sizeof(ULONG))
        {
            std::memcpy(pValue, &ulAccess, sizeof(ulAccess));
            if (pcbReturned)
            {
                *pcbReturned = sizeof(ULONG);
            }
            return STATUS_SUCCESS;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The item must list the verb in its flags and have a handler.
    if (!ulVerb || !(pItem->Flags & ulVerb) || !pItem->Handler)
    {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    PCPROPERTY_REQUEST Request = {};
    Request.MajorTarget = pPort->Miniport();
    // Without a pin there is no stream, and the handler sees null as its minor target.
    Request.MinorTarget = pPin ? pPin->Stream() : nullptr;
    Request.Node = NodeId;
    Request.PropertyItem = pItem;
    Request.Verb = ulVerb;
    Request.InstanceSize = cbInstance;
    // An empty instance or value is passed as a null pointer whatever the caller supplied, so size
    // and pointer agree for the handler.
    Request.Instance = cbInstance ? const_cast<void*>(pInstance) : nullptr;
    Request.ValueSize = cbValue;
    Request.Value = cbValue ? pValue : nullptr;
    Request.Irp = nullptr;
    const NTSTATUS ntStatus = pItem->Handler(&Request);
    // The handler leaves the size it used in ValueSize. It is also passed on with
    // STATUS_BUFFER_OVERFLOW, where it tells the caller how much room is needed.
    if (pcbReturned && (NT_SUCCESS(ntStatus) || ntStatus == STATUS_BUFFER_OVERFLOW))
    {
        *pcbReturned = Request.ValueSize;
    }
    return ntStatus;
}

} // namespace pcsim
