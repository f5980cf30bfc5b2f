// USBD helper library: descriptor parsing, configuration requests and URB builders.
#pragma once

#include <usbdi.h>

#include <stddef.h>

typedef struct _USBD_INTERFACE_LIST_ENTRY
{
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface; // set by USBD_CreateConfigurationRequestEx, points into the URB
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Bytes of an interface record with n pipes (n may be 0).
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                                                \
    ((USHORT)(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + (numEndpoints) * sizeof(USBD_PIPE_INFORMATION)))

// Bytes of a SELECT_INTERFACE request for an interface with n pipes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(numPipes)                                                          \
    ((USHORT)(offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(numPipes)))

// Bytes of an isochronous request with n packets.
#define GET_ISO_URB_SIZE(n)                                                                                  \
    ((USHORT)(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + (n) * sizeof(USBD_ISO_PACKET_DESCRIPTOR)))

// Pool tag of the requests this library allocates ("USBD" in memory).
#define USBD_POOL_TAG ((ULONG)0x44425355)

#ifdef __cplusplus
extern "C"
{
#endif

    // Walks the configuration descriptor (bounded by its wTotalLength) from StartPosition and returns the
    // first interface descriptor that matches; -1 matches any value. The walk stops at a descriptor shorter
    // than 2 bytes or one that runs past wTotalLength; an interface descriptor shorter than 9 bytes never
    // matches.
    PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
        PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
        LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol);

    // Returns the first descriptor of the given type (-1: any) at or after StartPosition inside
    // [DescriptorBuffer, DescriptorBuffer + TotalLength), with the same stopping rules.
    PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                 PVOID StartPosition, LONG DescriptorType);

    // Allocates (non-paged pool; free with ExFreePool) a SELECT_CONFIGURATION request for the interfaces of
    // the list, which ends with an entry whose InterfaceDescriptor is null, and points each entry's Interface
    // at its record. Returns null when the list is empty, when a descriptor lies outside the configuration
    // descriptor, when the request would exceed 65535 bytes, or when the allocation fails.
    PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                           PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

#ifdef __cplusplus
}
#endif

// URB builders. They write through the request's own record, so a buffer of exactly that request's size is
// enough (the URB union is larger).

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link)
{
    auto* r = (struct _URB_CONTROL_DESCRIPTOR_REQUEST*)urb;
    r->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r->Hdr.Length = length;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMDL;
    r->TransferBuffer = transferBuffer;
    r->DescriptorType = descriptorType;
    r->Index = descriptorIndex;
    r->LanguageId = languageId;
    r->UrbLink = link;
}

// function: one of the URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* codes.
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL, ULONG transferBufferLength,
                                  PURB link)
{
    auto* r = (struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST*)urb;
    r->Hdr.Function = function;
    r->Hdr.Length = length;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMDL;
    r->TransferBuffer = transferBuffer;
    r->RequestTypeReservedBits = reservedBits;
    r->Request = request;
    r->Value = value;
    r->Index = index;
    r->TransferFlags = transferFlags;
    r->UrbLink = link;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor)
{
    auto* r = (struct _URB_SELECT_CONFIGURATION*)urb;
    r->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    r->Hdr.Length = length;
    r->ConfigurationDescriptor = configurationDescriptor;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length,
                                           USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting)
{
    auto* r = (struct _URB_SELECT_INTERFACE*)urb;
    r->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    r->Hdr.Length = length;
    r->Interface.AlternateSetting = alternateSetting;
    r->Interface.InterfaceNumber = interfaceNumber;
    r->Interface.Length = (USHORT)(length - offsetof(struct _URB_SELECT_INTERFACE, Interface));
    r->ConfigurationHandle = configurationHandle;
}
