// The isochronous pipes: CUsbAudioPipe (the generic base), CUsbAudioPipeEngine (the streaming engine with its
// real-time thread) and one class per chip kind.
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include <usbdlib.h>

#include "IHalUsb.h"
#include "IUsbAudioPipe.h"
#include "PipeRing.h"
#include "PoolTag.h"

#define PIPE_TAG_BUFFER PoolTag("Wdm ")

// Room of the select URB: the streaming interfaces of the family have one or two endpoints.
#define PIPE_SELECT_MAX_ENDPOINTS 4

class CUsbAudioPipeEngine;

typedef struct _PIPE_REQUEST_SLOT
{
    PIRP Irp;
    PURB Urb; // GET_ISO_URB_SIZE(10) bytes
    CUsbAudioPipeEngine* Pipe;
    ULONG Bytes;          // bytes of this request
    ULONG Ticket;         // the ring's ticket of a playback request
    PUCHAR CaptureBuffer; // device request bytes; capture only
    ULONG Index;
    volatile LONG Busy; // 1 from submission until its completion routine is done with the slot
} PIPE_REQUEST_SLOT, *PPIPE_REQUEST_SLOT;

// Generic base: every slot answers STATUS_NOT_IMPLEMENTED (or nothing).
class CUsbAudioPipe : public IUsbAudioPipe, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CUsbAudioPipe(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

    NTSTATUS Start() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Open(const WAVEFORMATEX*, ULONG, const FORMAT_CHANGE_CALLBACK*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Close(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS WriteFrames(ULONG, PVOID, const VOID*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReadFrames(ULONG, PVOID, PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS StartKind(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS StopKind(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetRingSize(ULONG, ULONG) override { return 0; }
    PUCHAR GetRingBuffer(ULONG, ULONG) override { return NULL; }
    ULONG GetFrameBytes(ULONG) override { return 0; }
    ULONG GetPosition(ULONG) override { return 0; }
    ULONG GetRingPosition(ULONG, ULONG* pulRingBytes, ULONG* pulFrameBytes) override
    {
        *pulRingBytes = *pulFrameBytes = 0;
        return 0;
    }
    NTSTATUS CheckFormat(WAVEFORMATEX*, ULONG, BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetPipeState(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ApplyFormat(const WAVEFORMATEX*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS BuildIsoRequest(PPIPE_REQUEST_SLOT) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ChooseAlternateSetting() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SelectAlternateSetting() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SelectIdleSetting() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS PadWithSilence(PPIPE_REQUEST_SLOT) override { return STATUS_NOT_IMPLEMENTED; }
    BOOLEAN OnControlEvent(const WAVEFORMATEX*) override { return TRUE; }
    void Reserved() override {}
    ULONG PacketsPerRequest() override { return PIPE_PACKETS_PER_REQUEST; }
    ULONG RequestsInFlight() override { return PIPE_REQUESTS_IN_FLIGHT; }
    NTSTATUS OnCaptureComplete(PPIPE_REQUEST_SLOT) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS OnIrpComplete(PDEVICE_OBJECT, PIRP, PPIPE_REQUEST_SLOT) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS ComputeRates(ULONG, const WAVEFORMATEX*) override { return STATUS_SUCCESS; }
};

// What the tests and the stress run read from a pipe.
struct PIPE_STATISTICS
{
    ULONG Recoveries;          // RecoverFromError calls
    ULONG FailedRecoveries;    // of which failed
    ULONG Starts;              // streaming starts (alternate setting selected)
    ULONG IdleSelections;      // alternate setting 0 selected
    ULONG RateChanges;         // capture rate changes applied
    ULONG SubmitFailures;      // requests the bus refused
    ULONG BytesRefused;        // playback bytes a full ring could not take
    ULONG CaptureBytesDropped; // oldest capture bytes a full ring dropped for newer packets
};

class CUsbAudioPipeEngine : public CUsbAudioPipe
{
  public:
    CUsbAudioPipeEngine(PUNKNOWN pHal, ULONG ulInterface);
    ~CUsbAudioPipeEngine() override;
    // The last release ends the pipe thread and waits out the completion routines before the object goes.
    ULONG NonDelegatingRelease() override;

    NTSTATUS Start() override;
    NTSTATUS Open(const WAVEFORMATEX* pFormat, ULONG ulKind,
                  const FORMAT_CHANGE_CALLBACK* pCallback) override;
    NTSTATUS Close(ULONG ulKind) override;
    NTSTATUS WriteFrames(ULONG ulKind, PVOID pReserved, const VOID* pSource, ULONG ulFrames) override;
    NTSTATUS ReadFrames(ULONG ulKind, PVOID pDestination, PVOID pReserved, ULONG ulFrames) override;
    NTSTATUS StartKind(ULONG ulKind) override;
    NTSTATUS StopKind(ULONG ulKind) override;
    ULONG GetRingSize(ULONG ulKind, ULONG ulIgnored) override;
    PUCHAR GetRingBuffer(ULONG ulKind, ULONG ulIgnored) override;
    ULONG GetFrameBytes(ULONG ulKind) override;
    ULONG GetPosition(ULONG ulKind) override;
    ULONG GetRingPosition(ULONG ulKind, ULONG* pulRingBytes, ULONG* pulFrameBytes) override;
    // Under the ring lock.
    ULONG RingBytesLocked(ULONG ulKind) const;
    ULONG FrameBytesLocked(ULONG ulKind) const;
    ULONG PositionLocked(ULONG ulKind, ULONGLONG ullNow);
    NTSTATUS SetPipeState(ULONG ulState) override;
    NTSTATUS BuildIsoRequest(PPIPE_REQUEST_SLOT pSlot) override;
    NTSTATUS ChooseAlternateSetting() override;
    NTSTATUS SelectAlternateSetting() override;
    NTSTATUS SelectIdleSetting() override;
    NTSTATUS PadWithSilence(PPIPE_REQUEST_SLOT pSlot) override;
    BOOLEAN OnControlEvent(const WAVEFORMATEX* pFormat) override;
    NTSTATUS OnIrpComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PPIPE_REQUEST_SLOT pSlot) override;

    // For tests and diagnostics.
    void GetStatistics(PIPE_STATISTICS* pStatistics);
    ULONGLONG BytesMoved();
    LONG AlternateSetting() const { return m_lAlternateSetting; }
    BOOLEAN IsCapture() const { return m_bCapture; }

  protected:
    // The chip class's geometry for a format (called by its ApplyFormat under the ring lock).
    NTSTATUS SetRingGeometry(const WAVEFORMATEX* pFormat, ULONG ulFrameBytes, ULONG ulPacketBytes,
                             ULONG ulRequestBytes, ULONG ulRingBytes);
    // Playback in device frames of ulFrameBytes: a packet a millisecond, a request of 10 ms, a ring of six.
    NTSTATUS SetPlaybackGeometry(const WAVEFORMATEX* pFormat, ULONG ulFrameBytes);
    // A kind's device frame and ring sizes (60 ms of the format's rate) beside the ring's own geometry.
    NTSTATUS SetKindRates(ULONG ulKind, const WAVEFORMATEX* pFormat, ULONG ulFrameBytes);
    // The capture copy and rate detection shared by the classes with a stereo microphone path.
    NTSTATUS CaptureStereo(PPIPE_REQUEST_SLOT pSlot, BOOLEAN bRaiseRateChange);
    NTSTATUS CaptureMono(PPIPE_REQUEST_SLOT pSlot);
    // Admission of a playback write (under the ring lock).
    BOOLEAN PlaybackAdmitted(ULONG ulKind) const;
    // The chip class's frame writer, under the ring lock; returns the device bytes stored.
    virtual ULONG StoreFrames(ULONG ulKind, const UCHAR* pSource, ULONG ulFrames);
    PHALUSB Hal() const { return m_pHalUsb; }
    IAdapterCommon* AdapterCommon() const { return m_pAdapterCommon; }
    PUNKNOWN HalUnknown() const { return m_pHal; }

    CPipeRing m_Ring;
    KSPIN_LOCK m_RingLock;
    LONG m_lInterfaceIndex;
    LONG m_lAlternateSetting;
    BOOLEAN m_bCapture;
    USHORT m_usInitialPacketBytes; // constructor sizes: the allocation is made from them
    USHORT m_usInitialRequestBytes;
    WAVEFORMATEX m_CurrentFormat;
    WAVEFORMATEX m_PendingFormat;
    WAVEFORMATEX m_PcmFormat;
    ULONG m_aulKindFrameBytes[3];
    ULONG m_aulKindRingBytes[3];
    BOOLEAN m_bPassThroughOpen;

  private:
    static VOID ThreadRoutine(PVOID pContext);
    static NTSTATUS IrpCompletion(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);
    static NTSTATUS SignalCompletion(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);

    void ThreadBody();
    // Streams until a stop; returns when the thread goes back to waiting for a start.
    void StreamingLoop(WAVEFORMATEX* pFormat);
    BOOLEAN BeginStreaming(WAVEFORMATEX* pFormat);
    void Refill(BOOLEAN bPad);
    BOOLEAN PrimeRequests();
    void CancelAndWaitIdle();
    void WaitIdle(); // until no request is with the bus
    // Ends the thread and waits for the completion routines; nothing calls into the pipe afterwards.
    void EndActivity();
    void ClearRecoverAndCompletion();
    // Frees the requests, the URBs and the ring (no thread, no request with the bus).
    void FreeRequests();
    // The completion gap rule: TRUE when the gap since the last completion asks for recovery.
    BOOLEAN CheckGap();
    NTSTATUS CallUsbIsoUSBD(PPIPE_REQUEST_SLOT pSlot);
    NTSTATUS RecoverFromError();
    NTSTATUS SendPortRequest(PIRP_HOLDER pHolder, ULONG ulIoControlCode, PVOID pArgument);
    // Returns TRUE when the stream stays stopped (a stop, power change or exit came meanwhile).
    BOOLEAN ApplyCaptureRateChange(WAVEFORMATEX* pThreadFormat);
    BOOLEAN HasCallback();
    // The callback for a call (counted until ReturnCallback), or FALSE when none is registered.
    BOOLEAN TakeCallback(FORMAT_CHANGE_CALLBACK* pCallback);
    void ReturnCallback();
    NTSTATUS RequestStart();
    NTSTATUS WaitFor(PVOID pObject);
    PPIPE_REQUEST_SLOT NextSlot();
    void ResetAfterSelection();
    void SetNonPcmModeForStart(ULONG ulPhase);

    PUNKNOWN m_pHal;
    PHALUSB m_pHalUsb;                // no reference: CHalUsb outlives its pipes
    IAdapterCommon* m_pAdapterCommon; // no reference
    PDEVICE_OBJECT m_pDeviceObject;
    CCHAR m_cStackSize;
    volatile LONG m_lPipeState;
    BOOLEAN m_bNonPcm;
    PUCHAR m_pRingBuffer;
    ULONG m_ulRingAllocated;
    PIPE_REQUEST_SLOT m_aSlots[PIPE_REQUESTS_IN_FLIGHT];
    LONG m_lRequestCounter;
    volatile LONG m_lPending;
    volatile LONG m_lInCompletion;
    PURB m_pSelectUrb;
    PURB m_pResetPipeUrb;
    PURB m_pAbortPipeUrb;
    USBD_PIPE_INFORMATION m_PipeInformation;
    UCHAR m_ucEndpointAddress;
    BOOLEAN m_bPipeSelected;
    BOOLEAN m_bPcmOpen;
    BOOLEAN m_bPcmStarted;
    BOOLEAN m_bAc3Started;
    BOOLEAN m_bCaptureOpen;
    BOOLEAN m_bCaptureStarted;
    PIPE_POSITION_STATE m_aPosition[3];
    // The capture format callback: read and written under the ring lock; a call in progress counts in
    // m_lCallbackCalls, and m_evCallbackIdle is set when none is.
    FORMAT_CHANGE_CALLBACK m_Callback;
    LONG m_lCallbackCalls;
    // A capture rate change is between its stop and its restart (under the ring lock): a start asked then
    // is the restart's.
    BOOLEAN m_bRestarting;
    KMUTEX m_Mutex;
    PKTHREAD m_pThread;
    ULONGLONG m_ullStartTime;
    ULONGLONG m_ullLastCompletion;
    BOOLEAN m_bStarted;
    PIPE_STATISTICS m_Statistics;
    ULONGLONG m_ullBytesMoved; // device bytes completed (playback sent, capture received)

    KEVENT m_evIdle;
    KEVENT m_evStart;
    KEVENT m_evStarted;
    KEVENT m_evStartFailed;
    KEVENT m_evControl;
    KEVENT m_evExit;
    KEVENT m_evExited;
    KEVENT m_evRecover;
    KEVENT m_evCompletion;
    KEVENT m_evAck;
    KEVENT m_evCallbackIdle;
    KWAIT_BLOCK m_aWaitBlocks[4];
};

class CPipeT4A0 : public CUsbAudioPipeEngine
{
  public:
    CPipeT4A0(PUNKNOWN pHal, ULONG ulInterface);
    NTSTATUS Start() override;
    NTSTATUS WriteFrames(ULONG ulKind, PVOID pReserved, const VOID* pSource, ULONG ulFrames) override;
    NTSTATUS CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite) override;
    NTSTATUS ApplyFormat(const WAVEFORMATEX* pFormat) override;
    NTSTATUS OnCaptureComplete(PPIPE_REQUEST_SLOT pSlot) override;
    NTSTATUS ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat) override;

  protected:
    ULONG StoreFrames(ULONG ulKind, const UCHAR* pSource, ULONG ulFrames) override;

  private:
    BOOLEAN m_bSurroundToBack; // "SendSurroundToBackIn6ChannelMode", read at Start
};

class CPipeT4B0 : public CUsbAudioPipeEngine
{
  public:
    CPipeT4B0(PUNKNOWN pHal, ULONG ulInterface);
    NTSTATUS CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite) override;
    NTSTATUS ApplyFormat(const WAVEFORMATEX* pFormat) override;
    NTSTATUS ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat) override;
};

class CPipeT4C0 : public CUsbAudioPipeEngine
{
  public:
    CPipeT4C0(PUNKNOWN pHal, ULONG ulInterface);
    NTSTATUS CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite) override;
    NTSTATUS ApplyFormat(const WAVEFORMATEX* pFormat) override;
    NTSTATUS OnCaptureComplete(PPIPE_REQUEST_SLOT pSlot) override;
    NTSTATUS ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat) override;
};

class CPipeT4D0 : public CUsbAudioPipeEngine
{
  public:
    CPipeT4D0(PUNKNOWN pHal, ULONG ulInterface);
    NTSTATUS CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite) override;
    NTSTATUS ApplyFormat(const WAVEFORMATEX* pFormat) override;
    NTSTATUS ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat) override;
};

class CPipeT4A0Alt : public CUsbAudioPipeEngine
{
  public:
    CPipeT4A0Alt(PUNKNOWN pHal, ULONG ulInterface);
    NTSTATUS Start() override;
    NTSTATUS CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite) override;
    NTSTATUS ApplyFormat(const WAVEFORMATEX* pFormat) override;
    NTSTATUS OnCaptureComplete(PPIPE_REQUEST_SLOT pSlot) override;
    NTSTATUS ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat) override;
    NTSTATUS ChooseAlternateSetting() override;

  protected:
    ULONG StoreFrames(ULONG ulKind, const UCHAR* pSource, ULONG ulFrames) override;

  private:
    BOOLEAN m_bSurroundLine; // line switch 9 of the chip, read at Start
};
