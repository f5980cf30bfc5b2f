// The USB access layer's interface for the rest of the USB device layer, and the chip object's private
// interface that CHalUsb drives.
#pragma once

#include <portcls.h>
#include <usbdlib.h>

#include "AdapterCommon.h"
#include "HardwareId.h"
#include "UsbChipClass.h"

// {FFFB012F-B26B-425F-83B3-1E34A0B2EA25}
DEFINE_GUID(IID_IHalUsb, 0xFFFB012F, 0xB26B, 0x425F, 0x83, 0xB3, 0x1E, 0x34, 0xA0, 0xB2, 0xEA, 0x25);
// {E6E24FD9-4AC0-4303-BBBD-247818981867}
DEFINE_GUID(IID_IUsbAudioChip, 0xE6E24FD9, 0x4AC0, 0x4303, 0xBB, 0xBD, 0x24, 0x78, 0x18, 0x98, 0x18, 0x67);

// Number of IRP holders and of URB holders that CHalUsb makes at Init; the pools never grow.
#define HALUSB_POOL_HOLDERS 10

// A control IRP with the event its completion signals. Always on CHalUsb's free list or on its busy list.
typedef struct _IRP_HOLDER
{
    PIRP Irp;
    KEVENT Event; // synchronisation event
    struct _IRP_HOLDER* Next;
} IRP_HOLDER, *PIRP_HOLDER;

// A URB buffer large enough for every request of the layer, plus one word a caller may use as a small
// transfer buffer.
typedef struct _URB_HOLDER
{
    PURB Urb; // sizeof(URB) bytes, non-paged
    ULONG Data;
    struct _URB_HOLDER* Next;
} URB_HOLDER, *PURB_HOLDER;

struct IUsbAudioChip;

struct IHalUsb : public IUnknown
{
    // The configuration descriptor read at Init (wTotalLength bytes, owned by CHalUsb).
    virtual PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() = 0;
    // A URB holder from the pool, or null when all are taken.
    virtual PURB_HOLDER AllocateUrb() = 0;
    virtual NTSTATUS FreeUrb(PURB_HOLDER Holder) = 0;
    // An IRP holder with its IRP re-initialised, or null when all are taken.
    virtual PIRP_HOLDER AllocateIrp() = 0;
    virtual NTSTATUS FreeIrp(PIRP_HOLDER Holder) = 0;
    virtual NTSTATUS SetConnectStatus(BOOLEAN Connected) = 0;
    virtual NTSTATUS CallDriver(PIRP Irp) = 0;
    // Synchronous submission (PASSIVE_LEVEL).
    virtual NTSTATUS CallUSBD(PURB Urb) = 0;
    // UrbSize must hold the interface's endpoints; a smaller one is refused with STATUS_INVALID_PARAMETER.
    virtual NTSTATUS BuildSelectInterfaceUrb(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, USHORT UrbSize,
                                             PURB Urb) = 0;
    virtual NTSTATUS BuildResetPipeUrb(ULONG Reserved, PUSBD_PIPE_INFORMATION PipeInformation, PURB Urb) = 0;
    virtual NTSTATUS BuildAbortPipeUrb(ULONG Reserved, PUSBD_PIPE_INFORMATION PipeInformation, PURB Urb) = 0;
    // Asynchronous submission of a pipe request (a copy travels; the caller's URB is not kept).
    virtual NTSTATUS SubmitUrbAsync(PURB Urb) = 0;
    virtual CCHAR GetStackSize() = 0;
    // The chip's private interface, no reference added.
    virtual IUsbAudioChip* GetChip() = 0;
    // The adapter's one 2 ms system timer resolution request: TRUE takes it unless held, FALSE drops it
    // when held. CHalUsb takes it at Init and drops it at destruction; the chip's power management drops it
    // in D1-D3 and takes it again at D0.
    virtual void SetTimerResolutionHold(BOOLEAN Hold) = 0;
    // The chip class chosen at Init (USB_CHIP_NONE before).
    virtual USB_CHIP_CLASS GetChipClass() = 0;
};
typedef IHalUsb* PHALUSB;

// The contract between CHalUsb, the chip device base and the chip classes.
struct IUsbAudioChip : public IUnknown
{
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, const HARDWARE_ID* HardwareId) = 0;
    virtual NTSTATUS OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream) = 0;
    virtual NTSTATUS SetNonPcmMode(BOOLEAN On, ULONG Phase) = 0;
    virtual NTSTATUS SetMuteLed(BOOLEAN On) = 0;
    virtual NTSTATUS DispatchIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) = 0;
    virtual NTSTATUS InitChip() = 0;
    virtual NTSTATUS RestoreRegisters() = 0;
    virtual NTSTATUS CreateStreams() = 0;
    virtual NTSTATUS SetPipeState(ULONG State) = 0;
};
typedef IUsbAudioChip* PUSBAUDIOCHIP;
