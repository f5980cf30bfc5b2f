// Ports (wave-cyclic and topology), service groups, DMA channels, registry keys and the time interval.
#include "pcinternal.h"

#include <ksim.h>

#include <cstring>

namespace pcsim::detail
{

namespace
{
// Gives an audio driver the port objects, service groups, DMA channels and registry keys it asks
// for, each reference counted and handed out with one reference that the caller owns. A port is
// created first, then Init binds it to one miniport, whose descriptor and reference it keeps until
// its children are released. A running stream reaches its sinks through Notify, which asks a
// service group to queue a DPC that calls the members one by one. Events that a miniport raises
// are not delivered but gathered in this list, which is touched only under StateLock and emptied
// through TakeEvents.
std::vector<GeneratedEvent> g_Events;

// Holds one reference on each sink in its list and calls the sinks from a DPC. There are two ways
// in: RequestService queues m_ServiceDpc directly, while RequestDelayedService arms m_Timer, which
// queues m_Dpc. Both end in ServeMembers.
class CServiceGroup : public IServiceGroup, public CStandInObject
{
  public:
    CServiceGroup()
    {
        KeInitializeSpinLock(&m_Lock);
        KeInitializeTimer(&m_Timer);
        // Each route has a DPC object of its own, because a DPC object can be queued only once at
        // a time: a pending timer DPC does not swallow a direct request, nor the reverse. Both get
        // the group as their context.
        KeInitializeDpc(&m_Dpc, DelayedServiceDpc, this);
        KeInitializeDpc(&m_ServiceDpc, ServiceDpc, this);
    }
    ~CServiceGroup() override
    {
        KeCancelTimer(&m_Timer);
        // Drops the references that AddMember took for sinks never removed.
        for (PSERVICESINK pSink : m_Members)
        {
            pSink->Release();
        }
    }
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override
    {
        if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IServiceSink) ||
            IsEqualGUIDAligned(riid, IID_IServiceGroup))
        {
            *ppvObject = static_cast<IServiceGroup*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STANDIN_UNKNOWN()

    // As on the platform the members run in the group's DPC, at DISPATCH_LEVEL: at once when asked below
    // DISPATCH_LEVEL, after the asking DPC (or raised section) when asked at it. The queued DPC holds a
    // reference; requests while it is queued are one.
    void RequestService() override
    {
        // The reference is taken before queueing, since the DPC may run and release it before
        // KeInsertQueueDpc even returns. If the DPC was already queued the call returns FALSE and
        // the extra reference is given back. With one owner, two quick requests take the count 1,
        // 2, 3, 2, and the single DPC run brings it to 1.
        AddRef();
        if (!KeInsertQueueDpc(&m_ServiceDpc, nullptr, nullptr))
        {
            Release();
        }
    }
    NTSTATUS AddMember(PSERVICESINK pServiceSink) override
    {
        if (!pServiceSink)
        {
            return STATUS_INVALID_PARAMETER;
        }
        // Referenced before it enters the list, so ServeMembers can't find a pointer there that
        // the group does not hold. A sink added twice is stored twice, with a reference for each
        // entry, and is then called twice per DPC.
        pServiceSink->AddRef();
        KIRQL OldIrql;
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        m_Members.push_back(pServiceSink);
        KeReleaseSpinLock(&m_Lock, OldIrql);
        return STATUS_SUCCESS;
    }
    // Takes out the first matching entry only, so a sink added twice needs two removals. A sink
    // that is not in the list is left alone and its count does not change.
    void RemoveMember(PSERVICESINK pServiceSink) override
    {
        bool bFound = false;
        KIRQL OldIrql;
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        for (size_t i = 0; i < m_Members.size(); i++)
        {
            if (m_Members[i] == pServiceSink)
            {
                m_Members.erase(m_Members.begin() + LONG(i));
                bFound = true;
                break;
            }
        }
        KeReleaseSpinLock(&m_Lock, OldIrql);
        // Released after the spin lock is dropped, because this may be the last reference and the
        // sink's destructor would otherwise run with the lock held.
        if (bFound)
        {
            pServiceSink->Release();
        }
    }
    void SupportDelayedService() override { m_bDelayed = true; }
    void RequestDelayedService(ULONGLONG ullDelay) override
    {
        LARGE_INTEGER liDue;
        // KeSetTimer reads a negative due time as relative, in units of 100 ns: a delay of 10000
        // becomes -10000 and fires after about 1 ms. A positive value would mean an absolute
        // system time. Setting a timer that is still pending replaces its due time, so the latest
        // request wins.
        liDue.QuadPart = -LONGLONG(ullDelay);
        KeSetTimer(&m_Timer, liDue, &m_Dpc);
    }
    void CancelDelayedService() override { KeCancelTimer(&m_Timer); }

  private:
    // In the group's DPC.
    void ServeMembers()
    {
        KIRQL OldIrql;
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        // Referenced under the lock: a member removed meanwhile stays alive until its call is done.
        std::vector<PSERVICESINK> Members = m_Members;
        for (PSERVICESINK pSink : Members)
        {
            pSink->AddRef();
        }
        KeReleaseSpinLock(&m_Lock, OldIrql);
        for (PSERVICESINK pSink : Members)
        {
            {
                // The inner braces end the life of Call before the reference is dropped, so it
                // spans the sink's RequestService and not a destructor that Release may run.
                KsimDriverCall Call(KsimCallDpc, nullptr, "IServiceSink::RequestService");
                pSink->RequestService();
            }
            pSink->Release();
        }
    }
    static VOID ServiceDpc(PKDPC, PVOID Context, PVOID, PVOID)
    {
        CServiceGroup* pGroup = static_cast<CServiceGroup*>(Context);
        pGroup->ServeMembers();
        // Gives back the reference RequestService took for the queued DPC. It must come last, as
        // it may delete the group.
        pGroup->Release();
    }
    static VOID DelayedServiceDpc(PKDPC, PVOID Context, PVOID, PVOID)
    {
        static_cast<CServiceGroup*>(Context)->ServeMembers();
    }

    // Guards m_Members.
    KSPIN_LOCK m_Lock;
    KTIMER m_Timer;
    KDPC m_Dpc;
    KDPC m_ServiceDpc;
    bool m_bDelayed = false;
    std::vector<PSERVICESINK> m_Members;
};

// A bus-master DMA channel: a common buffer that the miniport's stream fills or drains.
class CDmaChannel : public IDmaChannel, public CStandInObject
{
  public:
    explicit CDmaChannel(ULONG ulMaximumLength) : m_ulMaximum(ulMaximumLength) {}
    ~CDmaChannel() override { FreeBuffer(); }
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override
    {
        if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IDmaChannel))
        {
            *ppvObject = static_cast<IDmaChannel*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STANDIN_UNKNOWN()

    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS) override
    {
        // The size is checked before the old buffer is freed, so a refused size leaves the channel
        // as it was: with a maximum of 4096, asking for 8192 fails and the present buffer stays.
        if (BufferSize == 0 || BufferSize > m_ulMaximum)
        {
            return STATUS_INVALID_PARAMETER;
        }
        FreeBuffer();
        // The trailing parentheses fill the buffer with zeros. If the allocation fails the old
        // buffer is already gone, and the channel is left with no buffer and both sizes at 0.
        m_pBuffer = new (std::nothrow) UCHAR[BufferSize]();
        if (!m_pBuffer)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_ulAllocated = m_ulSize = BufferSize;
        return STATUS_SUCCESS;
    }
    // Resets the pointer and both sizes, so a second call, or the destructor after an explicit
    // call, does nothing more.
    void FreeBuffer() override
    {
        delete[] m_pBuffer;
        m_pBuffer = nullptr;
        m_ulAllocated = m_ulSize = 0;
    }
    ULONG TransferCount() override { return m_ulMaximum; }
    ULONG MaximumBufferSize() override { return m_ulMaximum; }
    ULONG AllocatedBufferSize() override { return m_ulAllocated; }
    ULONG BufferSize() override { return m_ulSize; }
    void SetBufferSize(ULONG BufferSize) override
    {
        // Clamped to what was allocated: with 4096 bytes allocated, 1024 is taken as is and 8192
        // becomes 4096. Without a buffer the result is 0. The allocation itself does not change,
        // so the size can be raised again later.
        m_ulSize = BufferSize <= m_ulAllocated ? BufferSize : m_ulAllocated;
    }
    PVOID SystemAddress() override { return m_pBuffer; }
    PHYSICAL_ADDRESS PhysicalAddress() override
    {
        PHYSICAL_ADDRESS Address;
        // The buffer's virtual address stands in for a physical one, and it is 0 while there is no
        // buffer.
        Address.QuadPart = LONGLONG(reinterpret_cast<ULONG_PTR>(m_pBuffer));
        return Address;
    }
    PVOID GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override
    {
        // Copies between the two pointers as given, without looking at the channel's buffer or its
        // size, so the caller must keep ByteCount within both ranges. The ranges may overlap.
        std::memmove(Destination, Source, ByteCount);
    }
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override
    {
        std::memmove(Destination, Source, ByteCount);
    }

  private:
    ULONG m_ulMaximum;
    UCHAR* m_pBuffer = nullptr;
    ULONG m_ulAllocated = 0;
    ULONG m_ulSize = 0;
};

// Owns one open registry handle and passes the calls on to the Zw routines with it. The handle is
// closed by the destructor or by a successful DeleteKey, whichever comes first.
class CRegistryKey : public IRegistryKey, public CStandInObject
{
  public:
    explicit CRegistryKey(HANDLE hKey) : m_hKey(hKey) {}
    ~CRegistryKey() override
    {
        if (m_hKey)
        {
            ZwClose(m_hKey);
        }
    }
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override
    {
        if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IRegistryKey))
        {
            *ppvObject = static_cast<IRegistryKey*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STANDIN_UNKNOWN()

    NTSTATUS QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                      PULONG ResultLength) override
    {
        return ZwQueryKey(m_hKey, KeyInformationClass, KeyInformation, Length, ResultLength);
    }
    NTSTATUS EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                          ULONG Length, PULONG ResultLength) override
    {
        return ZwEnumerateKey(m_hKey, Index, KeyInformationClass, KeyInformation, Length, ResultLength);
    }
    NTSTATUS QueryValueKey(PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override
    {
        return ZwQueryValueKey(m_hKey, ValueName, KeyValueInformationClass, KeyValueInformation, Length,
                               ResultLength);
    }
    NTSTATUS EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override
    {
        return ZwEnumerateValueKey(m_hKey, Index, KeyValueInformationClass, KeyValueInformation, Length,
                                   ResultLength);
    }
    NTSTATUS SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) override
    {
        return ZwSetValueKey(m_hKey, ValueName, 0, Type, Data, DataSize);
    }
    NTSTATUS QueryRegistryValues(PVOID, PVOID) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN, ACCESS_MASK DesiredAccess,
                       POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition) override
    {
        if (!RegistrySubKey || !ObjectAttributes)
        {
            return STATUS_INVALID_PARAMETER;
        }
        *RegistrySubKey = nullptr;
        // Works on a copy, so the caller's attributes stay untouched. Setting the root directory
        // to this key makes the caller's object name relative to it; a root the caller had set is
        // replaced.
        OBJECT_ATTRIBUTES Attributes = *ObjectAttributes;
        Attributes.RootDirectory = m_hKey;
        HANDLE hSubKey = nullptr;
        const NTSTATUS ntStatus =
            ZwCreateKey(&hSubKey, DesiredAccess, &Attributes, 0, nullptr, CreateOptions, Disposition);
        if (!NT_SUCCESS(ntStatus))
        {
            return ntStatus;
        }
        *RegistrySubKey = new CRegistryKey(hSubKey);
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteKey() override
    {
        const NTSTATUS ntStatus = ZwDeleteKey(m_hKey);
        // A deleted key goes away only once its last handle is closed, so the handle is closed
        // here at once. Clearing m_hKey keeps the destructor from closing it a second time. If the
        // deletion fails the handle stays open and usable.
        if (NT_SUCCESS(ntStatus))
        {
            ZwClose(m_hKey);
            m_hKey = nullptr;
        }
        return ntStatus;
    }

  private:
    HANDLE m_hKey;
};

} // namespace

void RecordEvent(const GeneratedEvent& Event)
{
    std::lock_guard<std::mutex> Guard(StateLock());
    g_Events.push_back(Event);
}

// Returns a copy of the recorded events in the order they were recorded. Copying and clearing
// happen under one hold of the lock, so an event recorded by another thread meanwhile lands either
// in this result or in the next.
std::vector<GeneratedEvent> TakeEvents(bool bClear)
{
    std::lock_guard<std::mutex> Guard(StateLock());
    std::vector<GeneratedEvent> Events = g_Events;
    if (bClear)
    {
        g_Events.clear();
    }
    return Events;
}

CPort* PortFromUnknown(PUNKNOWN pUnknown)
{
    if (!pUnknown)
    {
        return nullptr;
    }
    PVOID pPort = nullptr;
    // Other objects do not know this private interface and refuse it, which is how a port is told
    // from any other IUnknown.
    if (!NT_SUCCESS(pUnknown->QueryInterface(IID_StandInPort, &pPort)) || !pPort)
    {
        return nullptr;
    }
    CPort* p = static_cast<CPort*>(pPort);
    // Undoes the reference QueryInterface added. The returned pointer is thus good only as long as
    // the caller holds the port by some other reference.
    p->Release();
    return p;
}

CPort::~CPort()
{
    ReleaseChildren();
}

// Called by the destructor too, so it must stand being called twice: the second call finds null
// members and does nothing.
void CPort::ReleaseChildren()
{
    // The pointers move to locals and the members are cleared before anything is released.
    // Releasing a miniport may make it drop its reference on this port and so delete the port,
    // after which no member may be touched. The code below uses the locals alone.
    PMINIPORTWAVECYCLIC pWave = m_pWaveMiniport;
    PMINIPORTTOPOLOGY pTopology = m_pTopologyMiniport;
    m_pWaveMiniport = nullptr;
    m_pTopologyMiniport = nullptr;
    m_pMiniport = nullptr;
    m_pDescriptor = nullptr;
    if (pWave)
    {
        pWave->Release();
    }
    if (pTopology)
    {
        pTopology->Release();
    }
}

NTSTATUS CPort::QueryInterface(REFIID riid, PVOID* ppvObject)
{
    const Config& config = GetConfig();
    PVOID p = nullptr;
    // IPort is a base of both IPortWaveCyclic and IPortTopology, so a direct cast would be
    // ambiguous; the cast goes through the interface that fits the kind of port. Each query for
    // IUnknown on one port gives the same pointer, as COM requires for comparing identities.
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IPort))
    {
        p = m_bWaveCyclic ? static_cast<IPort*>(static_cast<IPortWaveCyclic*>(this))
                          : static_cast<IPort*>(static_cast<IPortTopology*>(this));
    }
    else if (m_bWaveCyclic && IsEqualGUIDAligned(riid, IID_IPortWaveCyclic))
    {
        p = static_cast<IPortWaveCyclic*>(this);
    }
    else if (!m_bWaveCyclic && IsEqualGUIDAligned(riid, IID_IPortTopology))
    {
        p = static_cast<IPortTopology*>(this);
    }
    else if (config.bPortEvents && IsEqualGUIDAligned(riid, IID_IPortEvents))
    {
        p = static_cast<IPortEvents*>(this);
    }
    else if (config.bPortClsVersion && IsEqualGUIDAligned(riid, IID_IPortClsVersion))
    {
        p = static_cast<IPortClsVersion*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_StandInPort))
    {
        // Must be the plain CPort address, because PortFromUnknown casts the void pointer straight
        // back to CPort. A pointer to one of the later bases would differ from it by an offset.
        p = this;
    }
    *ppvObject = p;
    if (!p)
    {
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// Binds the port to its miniport: asks for the interface that fits the kind of port, runs the
// miniport's own Init with this port, then fetches the filter descriptor. If the miniport's Init
// or GetDescription fails, the miniport is released and the port may be initialised again.
NTSTATUS CPort::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                     PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    // A port that already has a miniport refuses a second Init.
    if (!DeviceObject || !UnknownMiniport || m_pMiniport)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_pDeviceObject = DeviceObject;
    NTSTATUS ntStatus;
    PVOID pMiniport = nullptr;
    if (m_bWaveCyclic)
    {
        ntStatus = UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, &pMiniport);
        if (!NT_SUCCESS(ntStatus) || !pMiniport)
        {
            // A query that reports success but yields no pointer is turned into an error, so the
            // caller does not take the port for initialised.
            return NT_SUCCESS(ntStatus) ? STATUS_INVALID_PARAMETER : ntStatus;
        }
        // Keeps the reference that QueryInterface returned; ReleaseChildren or the failure path
        // below gives it back.
        m_pWaveMiniport = static_cast<PMINIPORTWAVECYCLIC>(pMiniport);
        ntStatus = m_pWaveMiniport->Init(UnknownAdapter, ResourceList, this);
        // A second pointer to the same miniport without a reference of its own, so only the typed
        // pointer is ever released. It is set after the miniport's Init, which means Miniport()
        // still returns null during that call.
        m_pMiniport = m_pWaveMiniport;
    }
    else
    {
        ntStatus = UnknownMiniport->QueryInterface(IID_IMiniportTopology, &pMiniport);
        if (!NT_SUCCESS(ntStatus) || !pMiniport)
        {
            return NT_SUCCESS(ntStatus) ? STATUS_INVALID_PARAMETER : ntStatus;
        }
        m_pTopologyMiniport = static_cast<PMINIPORTTOPOLOGY>(pMiniport);
        ntStatus = m_pTopologyMiniport->Init(UnknownAdapter, ResourceList, this);
        m_pMiniport = m_pTopologyMiniport;
    }
    if (NT_SUCCESS(ntStatus))
    {
        PPCFILTER_DESCRIPTOR pDescriptor = nullptr;
        ntStatus = m_pMiniport->GetDescription(&pDescriptor);
        if (NT_SUCCESS(ntStatus) && !pDescriptor)
        {
            // Success without a descriptor counts as failure, since the pin count is read from it
            // next.
            ntStatus = STATUS_INVALID_DEVICE_REQUEST;
        }
        if (NT_SUCCESS(ntStatus))
        {
            // Only the pointer is kept, not a copy, so it is cleared whenever the miniport is
            // released.
            m_pDescriptor = pDescriptor;
            // One entry per pin of the descriptor, starting at zero: a filter with 4 pins gets 4
            // zeros.
            m_aulPinInstances.assign(pDescriptor->PinCount, 0);
        }
    }
    if (!NT_SUCCESS(ntStatus))
    {
        // A port whose miniport did not initialise holds no miniport.
        if (m_pWaveMiniport)
        {
            m_pWaveMiniport->Release();
        }
        if (m_pTopologyMiniport)
        {
            m_pTopologyMiniport->Release();
        }
        m_pWaveMiniport = nullptr;
        m_pTopologyMiniport = nullptr;
        m_pMiniport = nullptr;
        m_pDescriptor = nullptr;
    }
    return ntStatus;
}

NTSTATUS CPort::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                  PVOID PropertyBuffer, PULONG ResultLength)
{
    return PcGetDeviceProperty(m_pDeviceObject, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

NTSTATUS CPort::NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                               ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               ULONG CreateOptions, PULONG Disposition)
{
    // Passes the port's own device object on, so the device, driver and hardware profile keys can
    // be opened only after Init has set it.
    return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess, m_pDeviceObject,
                            this, ObjectAttributes, CreateOptions, Disposition);
}

// With a CServiceGroup this only queues the group's DPC, so the members are not called from within
// it. A null group is ignored.
void CPort::Notify(PSERVICEGROUP ServiceGroup)
{
    if (ServiceGroup)
    {
        ServiceGroup->RequestService();
    }
}

NTSTATUS CPort::NewSlaveDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                                   ULONG)
{
    if (DmaChannel)
    {
        *DmaChannel = nullptr;
    }
    return STATUS_NOT_SUPPORTED; // a USB device has no system DMA
}

NTSTATUS CPort::NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG MaximumLength,
                                    BOOLEAN, BOOLEAN, ULONG, ULONG)
{
    // A maximum of 0 is refused here because AllocateBuffer could then accept no size at all. The
    // new channel has no buffer until AllocateBuffer is called.
    if (!DmaChannel || MaximumLength == 0)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *DmaChannel = new CDmaChannel(MaximumLength);
    return STATUS_SUCCESS;
}

void CPort::AddEventToEventList(PVOID) {}

void CPort::GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                              ULONG NodeId)
{
    // Starts zeroed, so a null Set is recorded as an all-zero GUID.
    GeneratedEvent Event = {};
    if (Set)
    {
        Event.Set = *Set;
    }
    Event.EventId = EventId;
    Event.PinEvent = PinEvent;
    Event.PinId = PinId;
    Event.NodeEvent = NodeEvent;
    Event.NodeId = NodeId;
    RecordEvent(Event);
}

DWORD CPort::GetVersion()
{
    return GetConfig().ulPortClsVersion;
}

void CServiceSink::RequestService()
{
    // Counted before the lock and whether or not a pin is attached, so the count shows the calls
    // received, not the positions read.
    m_ulRequests++;
    // Held across the whole position call. Attach takes the same lock, so once Attach(nullptr) has
    // returned on another thread, the old pin is no longer in use here. The mutex is recursive, so
    // the same thread may take Lock() again further down.
    std::lock_guard<std::recursive_mutex> Guard(m_Lock);
    if (m_pPin)
    {
        m_pPin->ServicePosition();
    }
}

NTSTATUS CServiceSink::QueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IServiceSink))
    {
        *ppvObject = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppvObject = nullptr;
    return STATUS_INVALID_PARAMETER;
}

} // namespace pcsim::detail

using namespace pcsim::detail;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    if (!OutPort)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    // Lets a configuration make port creation fail as if memory had run out; it is checked before
    // the class, so it applies to unknown classes too.
    if (pcsim::GetConfig().bFailNewPort)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The flag given to CPort fixes the kind of port for its whole life, and with it the
    // interfaces and the type of miniport it accepts. The cast takes the same route to IPort as
    // CPort::QueryInterface.
    if (IsEqualGUIDAligned(ClassId, CLSID_PortWaveCyclic))
    {
        *OutPort = static_cast<IPortWaveCyclic*>(new CPort(true));
        return STATUS_SUCCESS;
    }
    if (IsEqualGUIDAligned(ClassId, CLSID_PortTopology))
    {
        *OutPort = static_cast<IPortTopology*>(new CPort(false));
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown)
{
    if (!OutServiceGroup)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = new CServiceGroup;
    return STATUS_SUCCESS;
}

ULONGLONG PcGetTimeInterval(ULONGLONG Since)
{
    // Both values are in units of 100 ns. With Since at 1000000 and the clock at 1500000 the
    // result is 500000, or 50 ms; a Since of 0 gives the present time itself.
    return KeQueryInterruptTime() - Since;
}

// Opens a key in one of two ways. A general key is created or opened from the caller's object
// attributes and needs no device. The other kinds are found through the device, and for them
// ObjectAttributes and CreateOptions are ignored and Disposition is not written.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition)
{
    PAGED_CODE();
    if (!OutRegistryKey)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *OutRegistryKey = nullptr;
    HANDLE hKey = nullptr;
    NTSTATUS ntStatus;
    if (RegistryKeyType == GeneralRegistryKey)
    {
        if (!ObjectAttributes)
        {
            return STATUS_INVALID_PARAMETER;
        }
        ntStatus =
            ZwCreateKey(&hKey, DesiredAccess, ObjectAttributes, 0, nullptr, CreateOptions, Disposition);
    }
    else
    {
        // Only a device that FindDevice knows has such keys.
        DeviceContext* pContext = FindDevice(DeviceObject);
        if (!pContext)
        {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG ulKeyType;
        switch (RegistryKeyType)
        {
        case DeviceRegistryKey:
            ulKeyType = PLUGPLAY_REGKEY_DEVICE;
            break;
        case DriverRegistryKey:
            ulKeyType = PLUGPLAY_REGKEY_DRIVER;
            break;
        case HwProfileRegistryKey:
            // The two flags together select the device's key within the current hardware profile
            // instead of its global one.
            ulKeyType = PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
        }
        // IoOpenDeviceRegistryKey expects the physical device object, so the one stored in the
        // context is used, not the DeviceObject passed in.
        ntStatus = IoOpenDeviceRegistryKey(pContext->Pdo, ulKeyType, DesiredAccess, &hKey);
    }
    // On failure there is no handle to close and the out pointer is still null. On success the new
    // CRegistryKey takes over the handle and closes it.
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    *OutRegistryKey = new CRegistryKey(hKey);
    return STATUS_SUCCESS;
}
