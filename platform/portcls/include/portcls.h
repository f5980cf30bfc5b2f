// The audio port class driver: adapter entry points, ports, miniports, streams, DMA channels, service groups,
// registry keys, power management, and the filter descriptors that miniports hand to their ports.
#pragma once

#include <ntddk.h>

#include "punknown.h"
#include "ks.h"
#include "ksmedia.h"

// The part of every adapter device extension that the port class keeps for itself; the adapter's own words
// follow it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// ---------------------------------------------------------------------------------------------------------------
// Class and interface identifiers.

DEFINE_GUID(CLSID_PortWaveCyclic, 0xB4C90A2A, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// A CLSID picks the kind of port that PcNewPort creates. The IPort it returns is then queried with
// the matching IID, here IID_IPortTopology, to reach the methods of that kind.
DEFINE_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortWaveCyclic, 0xB4C90A26, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
DEFINE_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0x8B, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1,
            0xB0);
// A port may refuse this interface and IID_IPortClsVersion, so callers must take a failed
// QueryInterface as a normal answer and go on without the pointer.
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IPortClsVersion, 0x7D89A7BB, 0x869B, 0x4567, 0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8, 0x53, 0xDE);

// ---------------------------------------------------------------------------------------------------------------
// Automation tables: the properties, events and methods of a filter, a pin or a node.

struct IIrpTarget;

// Named ahead because requests and items refer to each other: a request points to its item, and an
// item holds a handler that takes the request.
typedef struct _PCPROPERTY_ITEM PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
typedef struct _PCEVENT_ITEM PCEVENT_ITEM, *PPCEVENT_ITEM;
typedef struct _PCMETHOD_ITEM PCMETHOD_ITEM, *PPCMETHOD_ITEM;

// One property request as the port hands it to a miniport's handler.
typedef struct _PCPROPERTY_REQUEST
{
    PUNKNOWN MajorTarget; // the miniport
    PUNKNOWN MinorTarget; // the stream for pin properties, else null
    ULONG Node;           // node id, or ULONG(-1) for the filter or pin itself
    // The table row that matched, so that a handler shared by several rows can tell them apart by
    // Set and Id.
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb; // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
    // Bytes available at Instance. A handler that reads a channel number there must first check
    // that at least sizeof(LONG) bytes arrived.
    ULONG InstanceSize;
    PVOID Instance;  // the request's data after the KSPROPERTY (or KSNODEPROPERTY) header
    // One field serves both directions, so a handler must compare it with the size it needs before
    // overwriting it. An 8-byte value asked for with a 4-byte buffer has to be turned down before
    // anything is written to Value.
    ULONG ValueSize; // in: the value buffer's length; out: the bytes returned
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

// A plain function pointer without an object, so handlers are free functions or static members and
// reach their miniport or stream through MajorTarget and MinorTarget.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);

struct _PCPROPERTY_ITEM
{
    // Only the address of the GUID is kept, so it must live as long as the table.
    const GUID* Set;
    ULONG Id;
    // Verbs that the row accepts, as a combination of the PCPROPERTY_ITEM_FLAG_ bits.
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
};

// These are the same bits as the request verbs, so a request's Verb can be tested against an
// item's Flags with a plain AND.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZESET KSPROPERTY_TYPE_SERIALIZESET

typedef struct _PCEVENT_REQUEST
{
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    // Opaque to the miniport. On PCEVENT_VERB_ADD the handler passes it to
    // IPortEvents::AddEventToEventList, and GenerateEventList can signal it from then on.
    PVOID EventEntry;
    ULONG Verb;
    PIRP Irp;
} PCEVENT_REQUEST, *PPCEVENT_REQUEST;

// Event verbs are numbered apart from the item flags and must not be tested against them: 0x2 is
// REMOVE as a verb but ONESHOT as a flag, and support is 0x4 here but 0x200 there.
#define PCEVENT_VERB_NONE 0x00000000
#define PCEVENT_VERB_ADD 0x00000001
#define PCEVENT_VERB_REMOVE 0x00000002
#define PCEVENT_VERB_SUPPORT 0x00000004

typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

struct _PCEVENT_ITEM
{
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};

// The KSEVENT_TYPE names are defined a few lines further down. That works because a macro is
// expanded where it is used, not where it is defined.
#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT
#define KSEVENT_TYPE_ENABLE 0x00000001
#define KSEVENT_TYPE_ONESHOT 0x00000002
#define KSEVENT_TYPE_BASICSUPPORT 0x00000200

typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PVOID MethodRequest);

struct _PCMETHOD_ITEM
{
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
};

typedef struct
{
    // The distance in bytes from one row to the next. Code that walks the table must step by this
    // and not by sizeof(PCPROPERTY_ITEM), since a driver may append its own fields to each row.
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// PropertyTable must be a true array with its bound visible here. With 24-byte rows on a 64-bit
// build, five rows give 120 / 24 = 5, while a pointer would give 8 / 24 = 0 properties without an
// error. The initializers are positional and must follow the member order of PCAUTOMATION_TABLE.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                                       \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                                    \
                                                ULONG(sizeof(PropertyTable) / sizeof(PropertyTable[0])),     \
                                                PropertyTable,                                               \
                                                0,                                                           \
                                                0,                                                           \
                                                nullptr,                                                     \
                                                0,                                                           \
                                                0,                                                           \
                                                nullptr,                                                     \
                                                0}

// Fills the event slots as well, while the method slots stay 0 and null. EventTable must be a true
// array for the same reason as PropertyTable.
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable)                     \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                                    \
                                                ULONG(sizeof(PropertyTable) / sizeof(PropertyTable[0])),     \
                                                PropertyTable,                                               \
                                                0,                                                           \
                                                0,                                                           \
                                                nullptr,                                                     \
                                                sizeof(EventTable[0]),                                       \
                                                ULONG(sizeof(EventTable) / sizeof(EventTable[0])),           \
                                                EventTable,                                                  \
                                                0}

// ---------------------------------------------------------------------------------------------------------------
// Filter descriptors.

typedef struct
{
    // Limits open instances of the pin over all instances of the filter, whereas the next field
    // limits them within one filter instance. An open has to satisfy both.
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    // Embedded by value. Its data ranges are what a client's format is matched against, and its
    // data flow tells a sink pin from a source pin.
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

// A node carries no id: its id is its index in the Nodes array. Inserting a node in the middle
// renumbers all later ones, so connections, handlers and generated events that use those numbers
// must change with it.
typedef struct
{
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// Stands in a connection for the filter itself. It equals the ULONG(-1) that a property request
// carries in Node when no node is addressed.
#define PCFILTER_NODE KSFILTER_NODE

// The pin number next to PCFILTER_NODE is an index into the filter's Pins; next to a node id it is
// a pin of that node, by convention 0 for output and 1 for input.
typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

typedef struct
{
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    // Stride of the Pins array in bytes: pin i starts i * PinSize bytes after Pins. NodeSize does
    // the same for Nodes.
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---------------------------------------------------------------------------------------------------------------
// Resources, registry keys, DMA channels and service groups.

struct IResourceList : public IUnknown
{
    // Callers reach these methods through their position in the interface, so adding or moving a
    // virtual function in any interface here requires every caller and implementer to be rebuilt
    // together.
    virtual ULONG NumberOfEntries() = 0;
    virtual ULONG NumberOfEntriesOfType(UCHAR Type) = 0;
};
typedef IResourceList* PRESOURCELIST;

// The values travel as the plain ULONG RegistryKeyType of the NewRegistryKey functions, so the
// order matters: the list starts at 0 and DeviceInterfaceRegistryKey is 4.
typedef enum
{
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey
} PCREGISTRY_KEY_TYPE;
#define REGISTRY_KEY_TYPE PCREGISTRY_KEY_TYPE

struct IRegistryKey : public IUnknown
{
    virtual NTSTATUS QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                              PULONG ResultLength) = 0;
    // Index counts from 0 until the call reports no more entries. Adding or deleting subkeys
    // during the walk can shift the indexes.
    virtual NTSTATUS EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                  PVOID KeyInformation, ULONG Length, PULONG ResultLength) = 0;
    // Length must cover the information header as well as the data. For KeyValuePartialInformation
    // the data starts at byte 12, so a DWORD value needs 12 + 4 = 16 bytes.
    virtual NTSTATUS QueryValueKey(PUNICODE_STRING ValueName,
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                       PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) = 0;
    // DataSize is in bytes, and for a string it includes the terminator: the two characters of
    // "On" take 3 * 2 = 6 bytes.
    virtual NTSTATUS SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) = 0;
    virtual NTSTATUS QueryRegistryValues(PVOID QueryTable, PVOID Context) = 0;
    // The subkey comes back as an object of its own with a reference for the caller, who must
    // release it separately from this key.
    virtual NTSTATUS NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                               ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               ULONG CreateOptions, PULONG Disposition) = 0;
    virtual NTSTATUS DeleteKey() = 0;
};
typedef IRegistryKey* PREGISTRYKEY;

struct IDmaChannel : public IUnknown
{
    // Has to succeed before the buffer's addresses and size mean anything.
    virtual NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    // Sets how much of the allocated buffer the transfer cycles through; it allocates nothing and
    // must not exceed AllocatedBufferSize(). For 100 ms of 44.1 kHz 16-bit stereo the size is
    // 44100 * 4 / 10 = 17640 bytes, a whole number of frames.
    virtual void SetBufferSize(ULONG BufferSize) = 0;
    // The address for the processor. The device must be programmed with PhysicalAddress() instead.
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PVOID GetAdapterObject() = 0;
    // For CopyTo the destination lies in the DMA buffer, for CopyFrom the source does. Both take
    // the destination first.
    virtual void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
    virtual void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
};
typedef IDmaChannel* PDMACHANNEL;

struct IServiceSink : public IUnknown
{
    virtual void RequestService() = 0;
};
typedef IServiceSink* PSERVICESINK;

// A group is itself a sink: RequestService on the group leads to RequestService on its members, so
// one notification can serve several streams.
struct IServiceGroup : public IServiceSink
{
    virtual NTSTATUS AddMember(PSERVICESINK pServiceSink) = 0;
    // Must undo AddMember before the sink is destroyed, or the group would call into a dead
    // object.
    virtual void RemoveMember(PSERVICESINK pServiceSink) = 0;
    // Has to be called once before the first RequestDelayedService, since it prepares the timer
    // side of the group.
    virtual void SupportDelayedService() = 0;
    // The delay is in 100 ns units, which the GTI_ macros produce: GTI_MILLISECONDS(10) is 100000.
    virtual void RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual void CancelDelayedService() = 0;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---------------------------------------------------------------------------------------------------------------
// Ports and miniports.

struct IPort : public IUnknown
{
    // Binds the port to its miniport and leads to the miniport's own Init, which receives
    // UnknownAdapter and ResourceList. It comes after PcNewPort and before PcRegisterSubdevice.
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                          PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;
    virtual NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                       PVOID PropertyBuffer, PULONG ResultLength) = 0;
    virtual NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                    ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                    PULONG Disposition) = 0;
};
typedef IPort* PPORT;

struct IMiniport : public IUnknown
{
    // Hands out a pointer, not a copy, so the descriptor and all tables it refers to must stay
    // valid after the call; static data is the simplest way.
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    // DataRange is the client's and MatchingDataRange the pin's own. The call is made twice: with
    // OutputBufferLength 0 the miniport only reports the needed size through
    // ResultantFormatLength, and with a buffer of that size it writes the format.
    virtual NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                           PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                           PVOID ResultantFormat, PULONG ResultantFormatLength) = 0;
};
typedef IMiniport* PMINIPORT;

// Adds no methods to IPort. The separate type lets a topology miniport's Init accept only a
// topology port.
struct IPortTopology : public IPort
{
};
typedef IPortTopology* PPORTTOPOLOGY;

struct IMiniportTopology : public IMiniport
{
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) = 0;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

struct IPortWaveCyclic : public IPort
{
    // Called from the miniport's interrupt routine. The group's members are served later in a DPC,
    // so the interrupt routine stays short.
    virtual void Notify(PSERVICEGROUP ServiceGroup) = 0;
    // DmaIndex selects among the DMA resources of ResourceList. The master variant has no such
    // index because a bus-master device runs its own transfers.
    virtual NTSTATUS NewSlaveDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                        PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                        BOOLEAN DemandMode, ULONG DmaSpeed) = 0;
    virtual NTSTATUS NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                         PRESOURCELIST ResourceList, ULONG MaximumLength,
                                         BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, ULONG DmaWidth,
                                         ULONG DmaSpeed) = 0;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

struct IMiniportWaveCyclicStream : public IUnknown
{
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    // Interval is in milliseconds, and the return value is the interval really set. FrameSize
    // receives the bytes of one interval: 10 ms of 48 kHz 16-bit stereo is 192000 / 100 = 1920.
    virtual ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) = 0;
    // States arrive one step at a time, STOP, ACQUIRE, PAUSE, RUN and back the same way, so an
    // implementation need not handle a jump from STOP to RUN.
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    // A byte offset inside the cyclic buffer, asked for at DISPATCH_LEVEL, so it must not wait or
    // touch pageable memory. Callers derive progress modulo the buffer size: from 4000 to 100 in a
    // 4096-byte buffer is 196 bytes.
    virtual NTSTATUS GetPosition(PULONG Position) = 0;
    // Converts in place from a byte count to a time in 100 ns units. At 192000 bytes per second,
    // 192000 becomes 10000000.
    virtual NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) = 0;
    // The fill depends on the current format: zero bytes for signed 16-bit PCM, but 0x80 for
    // unsigned 8-bit PCM.
    virtual void Silence(PVOID Buffer, ULONG ByteCount) = 0;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

struct IMiniportWaveCyclic : public IMiniport
{
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) = 0;
    // On success three objects go back to the port: the stream, its DMA channel and its service
    // group. Each needs a reference for the port to release, separate from any that the miniport
    // or stream keeps.
    virtual NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                               ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                               PSERVICEGROUP* ServiceGroup) = 0;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

// Events that a miniport raises on its port's filter (mixer line changes).
struct IPortEvents : public IUnknown
{
    virtual void AddEventToEventList(PVOID EventEntry) = 0;
    // PinId counts only when PinEvent is TRUE, and NodeId only when NodeEvent is TRUE. The ids are
    // those of the filter descriptor.
    virtual void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                   ULONG NodeId) = 0;
};
typedef IPortEvents* PPORTEVENTS;

// The port class version (kVersion... values below).
struct IPortClsVersion : public IUnknown
{
    // The result is unsigned, so kVersionInvalid arrives as 0xFFFFFFFF and would pass a test such
    // as >= kVersionWin2K. Check for it first.
    virtual DWORD GetVersion() = 0;
};
typedef IPortClsVersion* PPORTCLSVERSION;

// The values do not rank system families: kVersionWin98SE_QFE2 is 4 and so lies above
// kVersionWin2K at 3. A simple greater-than test can therefore mix both lines.
enum
{
    kVersionInvalid = -1,
    kVersionWin98 = 1,
    kVersionWin98SE = 2,
    kVersionWin2K = 3,
    kVersionWin98SE_QFE2 = 4,
    kVersionWin2K_SP2 = 5,
    kVersionWinME = 6,
    kVersionWin98SE_QFE3 = 7,
    kVersionWinME_QFE1 = 8,
    kVersionWinXP = 9
};

// ---------------------------------------------------------------------------------------------------------------
// Power.

struct IPowerNotify : public IUnknown
{
    // Miniports hear of a power-down before the adapter's power management acts and of a power-up
    // after it, so the hardware is still, or again, powered during this call.
    virtual void PowerChangeNotify(POWER_STATE PowerState) = 0;
};
typedef IPowerNotify* PPOWERNOTIFY;

struct IAdapterPowerManagement : public IUnknown
{
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    // Only asks whether the change is acceptable. The state must not be changed here, because the
    // change may never follow.
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// ---------------------------------------------------------------------------------------------------------------
// Functions.

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Fills the driver object's dispatch table, so a driver that wants its own handler for a request
// must install it after this call.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// MaxObjects bounds the subdevices that can be registered. A driver with its own extension data
// asks for PORT_CLASS_DEVICE_EXTENSION_SIZE plus that data: on 64-bit, 512 + 16 = 528 bytes for
// two pointers.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// A driver's own dispatch routine passes on here what it does not handle. The IRP may be complete
// on return and must not be touched again.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ntStatus);

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// Data flows from the first filter's pin to the second's. Both subdevices must be registered
// before they are connected.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
// pvContext1 is untyped but has to be the adapter's device object.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
// Passing 0 yields the current time; passing that value later yields the time elapsed since, in
// 100 ns units.
ULONGLONG PcGetTimeInterval(ULONGLONG Since);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition);
NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);

// The cast comes before the multiplication, so the product is 64-bit: 430 seconds is 4300000000,
// which would not fit in 32 bits.
#define GTI_SECONDS(t) (ULONGLONG(t) * 10000000)
#define GTI_MILLISECONDS(t) (ULONGLONG(t) * 10000)
#define GTI_MICROSECONDS(t) (ULONGLONG(t) * 10)
