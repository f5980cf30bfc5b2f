// USB driver interface: descriptors, USBD status codes and URBs.
//
// The descriptor records are what travels on the wire and are packed to their USB sizes. The URB records are
// in-memory requests between a client driver and the host controller; they use native pointers, so their
// sizes follow this build's pointer width. Use sizeof() and the size macros of usbdlib.h, never literals.
#pragma once

#include <ntddk.h>

// ---------------------------------------------------------------------------------------------------------------
// Descriptors (wire format)

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// Bit 7 of bEndpointAddress gives the direction. For 0x81 the IN macro yields 0x80, not 1, so test
// it for non-zero rather than comparing it with TRUE.
#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr)&USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr)&USB_ENDPOINT_DIRECTION_MASK)
// Apply the mask to bmAttributes before comparing, because isochronous endpoints carry more flags
// above these two bits: 0x05 & 0x03 gives 0x01, isochronous.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B

#define USB_DEVICE_CLASS_AUDIO 0x01
#define USB_DEVICE_CLASS_HUMAN_INTERFACE 0x03

#pragma pack(push, 1)

// The two bytes that begin each descriptor below. A walker can read them without knowing the type
// and use bLength to reach the next descriptor.
typedef struct _USB_COMMON_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);

typedef struct _USB_DEVICE_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Binary-coded decimal: 0x0200 means USB 2.0.
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    // This and the next two fields are string descriptor indexes, not text; zero means the device
    // has no such string.
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

typedef struct _USB_CONFIGURATION_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Counts this descriptor plus the interface, endpoint and class descriptors that follow it.
    // The parsers in usbd.cpp use it as the end of their walk, so the buffer must really hold that
    // many bytes.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    // The value to send with SET_CONFIGURATION; it is not an index into the list of
    // configurations.
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);

typedef struct _USB_INTERFACE_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    // Several descriptors may share one bInterfaceNumber and differ only here, so it takes both
    // fields to identify one of them.
    UCHAR bAlternateSetting;
    // Leaves out endpoint zero, so 0 is valid. USBD_CreateConfigurationRequestEx reserves one pipe
    // record for each endpoint counted here.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

typedef struct _USB_ENDPOINT_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Bits 0 to 3 are the endpoint number and bit 7 the direction: 0x81 is endpoint 1 IN, 0x01 is
    // endpoint 1 OUT.
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    // Not a plain byte count on high-speed periodic endpoints: bits 0 to 10 are the size and bits
    // 11 to 12 the extra transactions per microframe. 0x1400 means 1024 bytes with two extra, 3072
    // in total.
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// bString holds UTF-16LE code units; a descriptor of bLength bytes holds (bLength - 2) / 2 of them.
typedef struct _USB_STRING_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Declared with one element but runs on to bLength, without a terminating null. A bLength of
    // 10 gives (10 - 2) / 2 = 4 code units.
    USHORT bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);

// The eight bytes of a control transfer's setup stage.
typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET
{
    UCHAR bmRequestType;
    UCHAR bRequest;
    // The meaning depends on bRequest. For GET_DESCRIPTOR the high byte is the descriptor type and
    // the low byte its index, so 0x0100 asks for the device descriptor.
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);

#pragma pack(pop)

// bmRequestType fields
#define BMREQUEST_HOST_TO_DEVICE 0
#define BMREQUEST_DEVICE_TO_HOST 1
#define BMREQUEST_STANDARD 0
#define BMREQUEST_CLASS 1
#define BMREQUEST_VENDOR 2
#define BMREQUEST_TO_DEVICE 0
#define BMREQUEST_TO_INTERFACE 1
#define BMREQUEST_TO_ENDPOINT 2
#define BMREQUEST_TO_OTHER 3
// Direction goes to bit 7, type to bits 5 and 6, recipient to the low bits. Device-to-host, class,
// interface gives 0x80 | 0x20 | 0x01 = 0xA1. The arguments are not masked, so an oversized one
// spills into its neighbour.
#define USB_MAKE_REQUEST_TYPE(dir, type, recipient) ((UCHAR)(((dir) << 7) | ((type) << 5) | (recipient)))

// ---------------------------------------------------------------------------------------------------------------
// USBD status

typedef LONG USBD_STATUS;

// Tests the sign only, so USBD_STATUS_PENDING (0x40000000) passes too. Code that needs a finished
// request must rule out pending separately.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// Looks at the top two bits as unsigned: 0x40000000 gives 1, while 0x80000200 gives 2 and
// 0xC0000004 gives 3, which are both errors.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// ---------------------------------------------------------------------------------------------------------------
// Handles, pipes and interfaces

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The values run from 0 to 3 in the order of the USB_ENDPOINT_TYPE_* codes, so the order must not
// change.
typedef enum _USBD_PIPE_TYPE
{
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

// USBD_CreateConfigurationRequestEx stores this in each pipe record, leaving the client free to
// lower it before submitting.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001

typedef struct _USBD_PIPE_INFORMATION
{
    // Filled by the host controller on selection.
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    // Set by the client before selection.
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// A variable-length record. With 8-byte pointers Pipes starts at offset 24 and an entry takes 24
// bytes, so two pipes need 24 + 2 * 24 = 72 bytes and no pipes need 24, less than sizeof reports.
typedef struct _USBD_INTERFACE_INFORMATION
{
    // Also the distance to the next record when several are laid end to end in a configuration
    // request.
    USHORT Length; // bytes of this record including every Pipes[] entry
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    // Filled by the host controller on selection.
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // NumberOfPipes gives the real count, which may be zero; size the record with
    // GET_USBD_INTERFACE_SIZE.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// ---------------------------------------------------------------------------------------------------------------
// URB function codes

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028

// TransferFlags
#define USBD_TRANSFER_DIRECTION_OUT 0
// OUT is the absence of this bit, so test for IN with a mask; OUT, being zero, cannot be tested
// that way.
#define USBD_TRANSFER_DIRECTION_IN 1
// Lets an IN transfer that returns less data than requested complete without an error.
#define USBD_SHORT_TRANSFER_OK 2
// The host controller picks the starting frame, so the client need not compute StartFrame.
#define USBD_START_ISO_TRANSFER_ASAP 4
#define USBD_DEFAULT_PIPE_TRANSFER 8

// ---------------------------------------------------------------------------------------------------------------
// URBs

struct _URB;

// First member of each request record, so it can be read through URB::UrbHeader before the kind of
// request is known. Function then tells which union member applies.
struct _URB_HEADER
{
    // Being 16 bits wide, it caps a request at 65535 bytes, the limit
    // USBD_CreateConfigurationRequestEx checks before allocating.
    USHORT Length; // bytes of the whole request
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_HCD_AREA
{
    // Working space for the host controller side; clients leave it alone.
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION
{
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; // null selects the unconfigured state
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Must stay last, because the records grow past the declared struct. With 8-byte pointers it
    // starts at offset 40, so one interface with two pipes makes a request of 40 + 72 = 112 bytes.
    USBD_INTERFACE_INFORMATION Interface; // one record per interface, each Interface.Length bytes long
};

struct _URB_SELECT_INTERFACE
{
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Holds a single interface. Its Length is the request's length minus the offset of this
    // member, as UsbBuildSelectInterfaceRequest computes it.
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_NUMBER
{
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle; // ignored with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    // Describes the data buffer when the client supplies an MDL instead of a TransferBuffer
    // address.
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Holds the bytes of a USB_DEFAULT_PIPE_SETUP_PACKET in wire order.
    UCHAR SetupPacket[8];
};

// Up to hca the fields have the same sizes and offsets as in _URB_CONTROL_TRANSFER, with reserved
// fields in place of the pipe handle and flags. The eight bytes after hca line up with
// SetupPacket: Index and DescriptorType are the low and high bytes of wValue, LanguageId is
// wIndex. Moving a field breaks that match.
struct _URB_CONTROL_DESCRIPTOR_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength; // in: buffer size; out: bytes received
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// Follows the same layout; after hca, Request, Value and Index fall on bRequest, wValue and wIndex
// of the setup packet.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

typedef struct _USBD_ISO_PACKET_DESCRIPTOR
{
    // Offsets ascend through the array: 192-byte packets start at 0, 192, 384 and so on. An OUT
    // packet's size follows from the next packet's offset, or from TransferBufferLength for the
    // last one.
    ULONG Offset; // in: offset of the packet in the transfer buffer
    ULONG Length; // out (IN transfers): bytes received
    // Set per packet, so one packet can fail while others carry good data.
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

struct _URB_ISOCH_TRANSFER
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    // NumberOfPackets entries really follow; GET_ISO_URB_SIZE gives the size to allocate.
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// sizeof(URB) covers one pipe or one packet at most, so longer requests exceed it, while shorter
// ones may be allocated below it. Touch only the member that matches Function.
typedef struct _URB
{
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
} URB, *PURB;
