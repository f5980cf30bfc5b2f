// Kernel streaming: identifiers, property requests, data formats and ranges, pin descriptors, states.
#pragma once

#include "punknown.h"

#pragma pack(push, 8)

// Defines the data layouts and numbers used in kernel streaming requests. A request starts with a
// KSIDENTIFIER, a set GUID plus an id within it, and the longer forms add a node, a pin or a state
// behind it. Replies and formats begin with fixed headers that variable data follows. Pin
// descriptors and topology connections describe a filter's shape. Packing is set to 8 around the
// structures, and compile-time checks pin the size of several of them.
typedef struct
{
    union {
        struct
        {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        // Never read as a value: it raises the alignment to 8 bytes, which the GUID and two ULONGs
        // alone would not require.
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24, "KSIDENTIFIER is 24 bytes");

// All of these are one type, so the compiler cannot catch a method passed as a property, nor can
// overloads tell them apart.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET 0x00000800
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// Covers the request flags above except KSPROPERTY_TYPE_TOPOLOGY, whose bit lies outside this
// mask.
#define KSPROPERTY_TYPE_ALL 0x000F7FF7

// Used in place of a node number to mean the filter itself; in a connection, the pin number beside
// it is then one of the filter's pins.
#define KSFILTER_NODE ((ULONG)-1)
#define KSINSTANCE_INDETERMINATE ((ULONG)-1)

// A property addressed to one node of a filter.
typedef struct
{
    // The property must stay first, so that a pointer to the whole request can also be read as a
    // plain KSPROPERTY.
    KSPROPERTY Property;
    ULONG NodeId;
    // Fills the size to a multiple of 8: 24 + 4 + 4 = 32.
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;
static_assert(sizeof(KSP_NODE) == 32, "KSP_NODE is 32 bytes");

// A property addressed to one pin factory of a filter.
typedef struct
{
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN is 32 bytes");

typedef struct
{
    // The event counterpart of KSP_NODE, with the same layout.
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
} KSE_NODE, *PKSE_NODE;

typedef struct
{
    // Bytes of the whole reply, this header included: two GUIDs give 8 + 2 * 16 = 40, with a Count
    // of 2.
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// Property description returned by a basic-support request.
typedef struct
{
    ULONG AccessFlags;
    // Size of the description with all member lists behind it. One list holding one stepped LONG
    // range takes 40 + 16 + 16 = 72 bytes.
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    // Number of member lists that follow, each starting with its own KSPROPERTY_MEMBERSHEADER.
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION is 40 bytes");

// These are codes, not bits: 3 means a list of values, not ranges combined with stepped ranges.
// The MEMBER_FLAG values below are bits.
#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003

#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

typedef struct
{
    ULONG MembersFlags;
    // Size in bytes of the member data behind this header, which a reader uses to reach the next
    // list.
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16, "KSPROPERTY_MEMBERSHEADER is 16 bytes");

// The same 8 bytes seen as signed or unsigned; the property's value type decides which view
// applies. A signed minimum of -1 reads as 0xFFFFFFFF through the unsigned one.
typedef union {
    struct
    {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct
    {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef struct
{
    // Distance between neighbouring valid values, in the same units as Bounds.
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16, "KSPROPERTY_STEPPING_LONG is 16 bytes");

// Property value types of a description (a subset of the variant types).
#define VT_EMPTY 0
#define VT_I2 2
#define VT_I4 3
#define VT_BOOL 11
#define VT_UI1 17
#define VT_UI2 18
#define VT_UI4 19
#define VT_I8 20
#define VT_UI8 21

// Data formats and ranges: 64 bytes of header, followed by the specifier's own structure.
typedef union {
    struct
    {
        // Total size, including the structure that follows for the specifier, so it is 64 only
        // when nothing follows. Check it before reading beyond the header.
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
// Four ULONGs and three GUIDs: 16 + 48 = 64. Formats and ranges share this type, so only the
// context tells them apart.
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");

#define KSDATAFORMAT_ATTRIBUTES 0x00000002
#define KSDATARANGE_ATTRIBUTES 0x00000002

typedef enum
{
    // The order matters: a stream moves up from stop to run and down again through the states
    // between, so values can be compared.
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN
} KSSTATE, *PKSSTATE;

typedef enum
{
    // Starts at 1, so a zeroed descriptor has no valid direction.
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum
{
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

// Each count belongs to the array pointer after it. The descriptor holds only pointers, so the
// arrays and GUIDs must live as long as it is used.
typedef struct
{
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    // An array of pointers, unlike Interfaces and Mediums, because ranges vary in size with their
    // specifier.
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    // Setting Reserved to 0 also sets the constrained count to 0, as the two share storage.
    union {
        LONGLONG Reserved;
        struct
        {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

// One directed link, from an output to an input. Either end may be KSFILTER_NODE, which is how the
// signal enters and leaves the filter.
typedef struct
{
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

typedef struct
{
    // Selects the valid union member: with KSEVENTF_EVENT_HANDLE it is EventHandle.
    ULONG NotificationType;
    union {
        struct
        {
            PVOID Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct
        {
            // Three pointer-sized values, the same size as EventHandle.
            LONG_PTR Alignment[3];
        } Alignment;
    };
} KSEVENTDATA, *PKSEVENTDATA;

#define KSEVENTF_EVENT_HANDLE 0x00000001
#define KSEVENTF_DPC 0x00000010

typedef struct
{
    // Comes first for the same reason as in KSP_NODE; the state follows at offset 24.
    KSPROPERTY Property;
    KSSTATE State;
    ULONG Reserved;
} KSPROPERTY_STATE_REQUEST;

#pragma pack(pop)

// Property sets of every filter and pin.
DEFINE_GUID(KSPROPSETID_General, 0x1464EDA5, 0x6A8F, 0x11D1, 0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSPROPSETID_Pin, 0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Topology, 0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
            0x00);
DEFINE_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
            0x00);

typedef enum
{
    // Ids count from 0 by position, so DATARANGES is 3 and NAME is 12. Inserting an entry would
    // renumber those after it.
    KSPROPERTY_PIN_CINSTANCES,
    KSPROPERTY_PIN_CTYPES,
    KSPROPERTY_PIN_DATAFLOW,
    KSPROPERTY_PIN_DATARANGES,
    KSPROPERTY_PIN_DATAINTERSECTION,
    KSPROPERTY_PIN_INTERFACES,
    KSPROPERTY_PIN_MEDIUMS,
    KSPROPERTY_PIN_COMMUNICATION,
    KSPROPERTY_PIN_GLOBALCINSTANCES,
    KSPROPERTY_PIN_NECESSARYINSTANCES,
    KSPROPERTY_PIN_PHYSICALCONNECTION,
    KSPROPERTY_PIN_CATEGORY,
    KSPROPERTY_PIN_NAME
} KSPROPERTY_PIN;

typedef enum
{
    KSPROPERTY_TOPOLOGY_CATEGORIES,
    KSPROPERTY_TOPOLOGY_NODES,
    KSPROPERTY_TOPOLOGY_CONNECTIONS,
    KSPROPERTY_TOPOLOGY_NAME
} KSPROPERTY_TOPOLOGY;

typedef enum
{
    // State requests use this id, 0, in KSPROPSETID_Connection; the same number means other things
    // in the pin and topology sets.
    KSPROPERTY_CONNECTION_STATE,
    KSPROPERTY_CONNECTION_PRIORITY,
    KSPROPERTY_CONNECTION_DATAFORMAT,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT,
    KSPROPERTY_CONNECTION_ACQUIREORDERING,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX,
    KSPROPERTY_CONNECTION_STARTAT
} KSPROPERTY_CONNECTION;

// Data format identifiers. The wildcards are the null GUID.
DEFINE_GUID(KSDATAFORMAT_TYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00);
// Equal to the other wildcards, so only the field it stands in tells which part of a format is
// left open.
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00);
// Not a wildcard: it says that no specifier structure follows the header.
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31,
            0x96);

DEFINE_GUID(KSINTERFACESETID_Standard, 0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
            0x00);
DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
            0x00);
// An id within KSINTERFACESETID_Standard; a pin's interface or medium is matched by set and id
// together.
#define KSINTERFACE_STANDARD_STREAMING 0
#define KSMEDIUM_TYPE_ANYINSTANCE 0

// Filter categories.
DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// Differs from the capture category only in the last digit of the first field, so compare the
// whole GUID.
DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_TOPOLOGY, 0xDDA54A40, 0x1E4C, 0x11D1, 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSCATEGORY_DATATRANSFORM, 0x2EB07EA0, 0x7E70, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
            0x00);
