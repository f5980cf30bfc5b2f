// Requests of the USB host-controller and hub device-control interface, as the device check sends them.
// Byte-exact records (packed): the sizes and offsets are the system's.
#pragma once

#include <windows.h>

// Device-control codes (FILE_DEVICE_USB, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr DWORD HV_IOCTL_USB_GET_ROOT_HUB_NAME = 0x220408;                   // to a host controller
constexpr DWORD HV_IOCTL_USB_GET_NODE_INFORMATION = 0x220408;                // to a hub
constexpr DWORD HV_IOCTL_USB_GET_NODE_CONNECTION_INFORMATION = 0x22040C;     // to a hub, per port
constexpr DWORD HV_IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION = 0x220410; // to a hub, per port
constexpr DWORD HV_IOCTL_USB_GET_NODE_CONNECTION_NAME = 0x220414;            // to a hub, per port

#pragma pack(push, 1)

// Root hub name of a host controller: the probe is the bare record; ActualLength is the size needed.
struct HV_USB_ROOT_HUB_NAME
{
    ULONG ActualLength;
    WCHAR RootHubName[1];
};
static_assert(sizeof(HV_USB_ROOT_HUB_NAME) == 6);

struct HV_USB_HUB_DESCRIPTOR
{
    UCHAR bDescriptorLength;
    UCHAR bDescriptorType;
    UCHAR bNumberOfPorts;
    USHORT wHubCharacteristics;
    UCHAR bPowerOnToPowerGood;
    UCHAR bHubControlCurrent;
    UCHAR bRemoveAndPowerMask[64];
};
static_assert(sizeof(HV_USB_HUB_DESCRIPTOR) == 71);

// Node information of a hub (NodeType 0 = hub).
struct HV_USB_NODE_INFORMATION
{
    ULONG NodeType;
    HV_USB_HUB_DESCRIPTOR HubDescriptor;
    UCHAR HubIsBusPowered;
};
static_assert(sizeof(HV_USB_NODE_INFORMATION) == 76);
static_assert(offsetof(HV_USB_NODE_INFORMATION, HubDescriptor.bNumberOfPorts) == 6);

struct HV_USB_DEVICE_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
static_assert(sizeof(HV_USB_DEVICE_DESCRIPTOR) == 18);

constexpr ULONG HV_USB_DEVICE_CONNECTED = 1;

// Connection information of one port: the fixed part, without the pipe list.
struct HV_USB_NODE_CONNECTION_INFORMATION
{
    ULONG ConnectionIndex;
    HV_USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    UCHAR CurrentConfigurationValue;
    UCHAR LowSpeed;
    UCHAR DeviceIsHub;
    USHORT DeviceAddress;
    ULONG NumberOfOpenPipes;
    ULONG ConnectionStatus;
};
static_assert(sizeof(HV_USB_NODE_CONNECTION_INFORMATION) == 35);
static_assert(offsetof(HV_USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor.idVendor) == 12);
static_assert(offsetof(HV_USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor.idProduct) == 14);
static_assert(offsetof(HV_USB_NODE_CONNECTION_INFORMATION, DeviceIsHub) == 24);
static_assert(offsetof(HV_USB_NODE_CONNECTION_INFORMATION, ConnectionStatus) == 31);

// Name of the hub on a port: the probe is the bare record; ActualLength is the size needed.
struct HV_USB_NODE_CONNECTION_NAME
{
    ULONG ConnectionIndex;
    ULONG ActualLength;
    WCHAR NodeName[1];
};
static_assert(sizeof(HV_USB_NODE_CONNECTION_NAME) == 10);

struct HV_USB_SETUP_PACKET
{
    UCHAR bmRequest;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};
static_assert(sizeof(HV_USB_SETUP_PACKET) == 8);

constexpr DWORD HV_USB_DESCRIPTOR_DATA_BYTES = 1024;
constexpr USHORT HV_USB_CONFIG_REQUEST_BYTES = 256;

// A descriptor of the device on a port: the request header, then the data area.
struct HV_USB_DESCRIPTOR_REQUEST
{
    ULONG ConnectionIndex;
    HV_USB_SETUP_PACKET SetupPacket;
    UCHAR Data[HV_USB_DESCRIPTOR_DATA_BYTES];
};
static_assert(sizeof(HV_USB_DESCRIPTOR_REQUEST) == 1036);
static_assert(offsetof(HV_USB_DESCRIPTOR_REQUEST, Data) == 12);

#pragma pack(pop)
