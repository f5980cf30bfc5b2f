// The isochronous pipe of the USB device layer: one audio streaming interface, its real-time thread and its
// ring. The chip classes create the pipes; the stream front ends drive them.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

#include "AdapterCommon.h"
#include "UsbChipClass.h"

// {0E5EABD1-341A-4590-8539-E5BF1D5F6C25}
DEFINE_GUID(IID_IUsbAudioPipe, 0x0E5EABD1, 0x341A, 0x4590, 0x85, 0x39, 0xE5, 0xBF, 0x1D, 0x5F, 0x6C, 0x25);

// Stream kinds: what a front end moves through its pipe.
#define PIPE_KIND_PCM 0
#define PIPE_KIND_CAPTURE 1
#define PIPE_KIND_NONPCM 2

// Pipe states: 1 while the device is powered and the pipe may stream; 4 before the device sleeps (D3).
#define PIPE_STATE_RUN 1
#define PIPE_STATE_SLEEP 4

// The request geometry of every pipe: three requests of ten 1 ms packets.
#define PIPE_PACKETS_PER_REQUEST 10
#define PIPE_REQUESTS_IN_FLIGHT 3

// Interface numbers of the two streaming interfaces.
#define PIPE_PLAYBACK_INTERFACE 1
#define PIPE_CAPTURE_INTERFACE 2

struct _PIPE_REQUEST_SLOT;

struct IUsbAudioPipe : public IUnknown
{
    // Allocations and the thread (PASSIVE_LEVEL, once).
    virtual NTSTATUS Start() = 0;
    virtual NTSTATUS Open(const WAVEFORMATEX* pFormat, ULONG ulKind,
                          const FORMAT_CHANGE_CALLBACK* pCallback) = 0;
    virtual NTSTATUS Close(ULONG ulKind) = 0;
    // Frames of the stream kind's format into the ring (DISPATCH_LEVEL); always 0.
    virtual NTSTATUS WriteFrames(ULONG ulKind, PVOID pReserved, const VOID* pSource, ULONG ulFrames) = 0;
    // Frames out of the capture ring (DISPATCH_LEVEL); always 0, a shortfall is silence.
    virtual NTSTATUS ReadFrames(ULONG ulKind, PVOID pDestination, PVOID pReserved, ULONG ulFrames) = 0;
    virtual NTSTATUS StartKind(ULONG ulKind) = 0;
    virtual NTSTATUS StopKind(ULONG ulKind) = 0;
    virtual ULONG GetRingSize(ULONG ulKind, ULONG ulIgnored) = 0;
    virtual PUCHAR GetRingBuffer(ULONG ulKind, ULONG ulIgnored) = 0;
    virtual ULONG GetFrameBytes(ULONG ulKind) = 0;
    // Byte offset of the device's progress in the kind's ring.
    virtual ULONG GetPosition(ULONG ulKind) = 0;
    // GetRingSize and GetFrameBytes into *pulRingBytes and *pulFrameBytes and, when both are nonzero,
    // GetPosition's answer (otherwise 0, the position not taken), under one hold of the ring lock.
    virtual ULONG GetRingPosition(ULONG ulKind, ULONG* pulRingBytes, ULONG* pulFrameBytes) = 0;
    // STATUS_UNSUCCESSFUL for a format the chip cannot stream; bRewrite turns a refusal into the 2-channel,
    // 48000 Hz, 16-bit format where the class allows it.
    virtual NTSTATUS CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite) = 0;
    // Stores the state; any state but 1 stops the streaming and returns once the thread is idle.
    virtual NTSTATUS SetPipeState(ULONG ulState) = 0;
    // Makes the format current and sets the ring geometry for it (under the ring lock).
    virtual NTSTATUS ApplyFormat(const WAVEFORMATEX* pFormat) = 0;
    virtual NTSTATUS BuildIsoRequest(struct _PIPE_REQUEST_SLOT* pSlot) = 0;
    virtual NTSTATUS ChooseAlternateSetting() = 0;
    virtual NTSTATUS SelectAlternateSetting() = 0;
    virtual NTSTATUS SelectIdleSetting() = 0;
    virtual NTSTATUS PadWithSilence(struct _PIPE_REQUEST_SLOT* pSlot) = 0;
    // TRUE when the stream has stopped (the thread goes back to waiting for a start).
    virtual BOOLEAN OnControlEvent(const WAVEFORMATEX* pFormat) = 0;
    virtual void Reserved() = 0;
    virtual ULONG PacketsPerRequest() = 0;
    virtual ULONG RequestsInFlight() = 0;
    virtual NTSTATUS OnCaptureComplete(struct _PIPE_REQUEST_SLOT* pSlot) = 0;
    virtual NTSTATUS OnIrpComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp,
                                   struct _PIPE_REQUEST_SLOT* pSlot) = 0;
    virtual NTSTATUS ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat) = 0;
};
typedef IUsbAudioPipe* PUSBAUDIOPIPE;

// Creates the chip class's pipe for interface 1 (playback) or 2 (capture); hal is CHalUsb's unknown. Returns
// the pipe with one reference; Start is the caller's.
NTSTATUS CreateUsbAudioPipe(USB_CHIP_CLASS ChipClass, PUNKNOWN pHal, ULONG ulInterface, POOL_TYPE PoolType,
                            ULONG ulTag, PUSBAUDIOPIPE* ppPipe);
