// What the adapter and the streams of the driver ask of the USB device layer: the adapter-common object
// (IAdapterCommon) and the chip device's interface (IUsbAudioDevice).
#pragma once

#include <portcls.h>

#include "HardwareId.h"

DEFINE_GUID(IID_IAdapterCommon, 0x7EDA2950, 0xBF9F, 0x11D0, 0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IUsbAudioDevice, 0xEEFCBC4C, 0x73F7, 0x4699, 0xAB, 0x1D, 0xED, 0xDE, 0xA0, 0x54, 0xD3, 0xEF);
DEFINE_GUID(IID_IUsbAudioStream, 0xF5E81E58, 0x7348, 0x4876, 0x9C, 0x70, 0x3D, 0xF3, 0xBA, 0xBA, 0x60, 0xBA);

struct IProcessingNode;
// The stream front end of the device layer (declared with the device layer).
struct IUsbAudioStream;

// Called by the device layer when it changes a stream's format (the capture rate).
typedef NTSTATUS (*PFN_FORMAT_CHANGE)(PVOID Context, WAVEFORMATEX* pNewFormat);
struct FORMAT_CHANGE_CALLBACK
{
    PFN_FORMAT_CHANGE Callback;
    PVOID Context;
};

// What a stream asks the device layer for; front end 1 when Capture is set, 2 when NonPcm is set, else 0.
struct STREAM_OPEN_REQUEST
{
    ULONG Function; // always 0
    ULONG Capture;
    ULONG NonPcm;
    FORMAT_CHANGE_CALLBACK* FormatCallback; // or null
    WAVEFORMATEX Format;
};

// IAdapterCommon GetDeviceInfo: vendor id in the low half and product id in the high half, the same again,
// and the chip version (model in bits 0-15, up to two suffix characters in bits 16-31).
#pragma pack(push, 1)
struct DEVICE_INFO
{
    ULONG DeviceId;
    ULONG DeviceIdCopy;
    ULONG ChipVersion;
};
#pragma pack(pop)
static_assert(sizeof(DEVICE_INFO) == 12, "DEVICE_INFO is three words");

struct IAdapterCommon : public IUnknown
{
    // Builds the whole USB side.
    virtual NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject,
                          const HARDWARE_ID* pHardwareId) = 0;
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    // Hands out a front end without adding a reference.
    virtual NTSTATUS OpenStream(STREAM_OPEN_REQUEST* pRequest, IUsbAudioStream** ppStream) = 0;
    virtual NTSTATUS GetDeviceInfo(DEVICE_INFO* pInfo) = 0;
    // Device-control codes that the adapter does not serve.
    virtual NTSTATUS DispatchIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) = 0;
    virtual BOOLEAN IsConnected() = 0;
};
typedef IAdapterCommon* PADAPTERCOMMON;

// The record of one audio function, five words.
#pragma pack(push, 1)
struct AUDIO_FUNCTION_INFO
{
    ULONG HasCapture;
    ULONG CapabilityBits;
    ULONG FlagWordA;
    ULONG FlagWordB;
    ULONG ExtendedFunctionMask;
};
#pragma pack(pop)
static_assert(sizeof(AUDIO_FUNCTION_INFO) == 20, "AUDIO_FUNCTION_INFO is five words");

// IUsbAudioDevice FindControlNode: the control node and its flag byte.
struct CONTROL_NODE_INFO
{
    IProcessingNode* pNode; // no reference added
    ULONG ulFlag;
};

struct IUsbAudioDevice : public IUnknown
{
    virtual NTSTATUS Reserved(PVOID pArgument1, PVOID pArgument2) = 0;
    virtual NTSTATUS GetFunctionCount(PULONG pulCount) = 0;
    // Registers the device layer's private-property nodes with the function's miniport.
    virtual NTSTATUS RegisterCapabilityHandlers(ULONG ulFunction, PVOID pIgnored) = 0;
    virtual NTSTATUS GetFunctionInfo(ULONG ulFunction, AUDIO_FUNCTION_INFO* pInfo) = 0;
    virtual BOOLEAN IsLineEnabled(ULONG ulFunction, ULONG ulId) = 0;
    virtual BOOLEAN IsNodeEnabled(ULONG ulFunction, ULONG ulId) = 0;
    virtual NTSTATUS FindControlNode(ULONG ulFunction, ULONG ulNodeId, CONTROL_NODE_INFO* pInfo) = 0;
    virtual NTSTATUS SetPipeState(ULONG ulState) = 0;
    virtual NTSTATUS GetDeviceProperty(ULONG ulId, PULONG pulValue) = 0;
};
typedef IUsbAudioDevice* PUSBAUDIODEVICE;

// Creates the adapter-common object (CHalUsb); STATUS_INSUFFICIENT_RESOURCES when the out pointer is null or
// the allocation fails.
NTSTATUS NewAdapterCommon(PUNKNOWN* ppUnknown);

// The device layer's factory: CHalUsb with one reference, created without an outer unknown.
NTSTATUS CreateHalUsb(PUNKNOWN* ppUnknown);
