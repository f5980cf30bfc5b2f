// The isochronous pipe engine: the real-time thread that keeps three requests of ten packets in flight over
// the ring, the stream-kind control with its start handshake, the stop drain, error recovery and the
// alternate-setting selection.
#include "IsoPipe.h"
#include "FloatingPointSave.h"

#include <usbioctl.h>

namespace
{

// The drain after a stop keeps streaming for at most this many completions.
const ULONG kDrainCompletions = 50;
// A gap between completions above this many milliseconds asks for recovery.
const LONGLONG kGapLimitMs = 30;

// Takes the ring lock from any IRQL up to DISPATCH_LEVEL.
class CRingLock
{
  public:
    // The constructor takes the lock and the destructor frees it, so the scope of the variable is
    // the locked region. The lock is not recursive: code inside the region must not call a method
    // that takes it again, and it must not wait, because it runs at DISPATCH_LEVEL.
    explicit CRingLock(PKSPIN_LOCK pLock) : m_pLock(pLock)
    {
        // The choice is remembered because the release must match the acquire. At DISPATCH_LEVEL,
        // as in a completion routine, there is no lower IRQL to save; below it the old IRQL is
        // kept and restored.
        m_bAtDpc = KeGetCurrentIrql() >= DISPATCH_LEVEL;
        if (m_bAtDpc)
            KeAcquireSpinLockAtDpcLevel(m_pLock);
        else
            KeAcquireSpinLock(m_pLock, &m_OldIrql);
    }
    ~CRingLock()
    {
        if (m_bAtDpc)
            KeReleaseSpinLockFromDpcLevel(m_pLock);
        else
            KeReleaseSpinLock(m_pLock, m_OldIrql);
    }
    // A copy would release the same lock a second time.
    CRingLock(const CRingLock&) = delete;
    CRingLock& operator=(const CRingLock&) = delete;

  private:
    PKSPIN_LOCK m_pLock;
    KIRQL m_OldIrql = PASSIVE_LEVEL;
    BOOLEAN m_bAtDpc;
};

// Kernel time-outs count units of 100 ns, and a negative value means relative to now.
// RelativeMs(10) gives -100000, which is 10 ms from the call.
LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// This compares the bytes of the fixed WAVEFORMATEX part, including the block alignment and
// cbSize; data that may follow the structure is not looked at. The thread uses it to tell a
// resumed stream from a new format.
BOOLEAN SameFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b)
{
    return RtlEqualMemory(a, b, sizeof(WAVEFORMATEX));
}

} // namespace

NTSTATUS CUsbAudioPipe::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
        return STATUS_INVALID_PARAMETER;
    *ppvObject = NULL;
    if (IsEqualGUIDAligned(riid, IID_IUnknown))
        *ppvObject = GetNonDelegatingUnknown();
    else if (IsEqualGUIDAligned(riid, IID_IUsbAudioPipe))
        *ppvObject = static_cast<IUsbAudioPipe*>(this);
    if (!*ppvObject)
        return STATUS_INVALID_PARAMETER;
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Construction and teardown

CUsbAudioPipeEngine::CUsbAudioPipeEngine(PUNKNOWN pHal, ULONG ulInterface) : CUsbAudioPipe(NULL)
{
    // The HAL is kept as a plain pointer here, and the two interfaces below are released as soon
    // as they are queried. The pipe holds no reference, so the HAL must outlive it.
    m_pHal = pHal;
    m_lInterfaceIndex = (LONG)ulInterface;
    m_bCapture = ulInterface == PIPE_CAPTURE_INTERFACE;
    m_lPipeState = PIPE_STATE_RUN;
    // These are the sizes SetPlaybackGeometry computes for 48000 Hz with 4-byte frames: 48 * 4 =
    // 192 bytes a packet, and 480 * 4 = 1920 a request of ten packets. Start sizes its buffers
    // from them.
    m_usInitialPacketBytes = 192;
    m_usInitialRequestBytes = 1920;
    if (pHal)
    {
        if (NT_SUCCESS(pHal->QueryInterface(IID_IHalUsb, (PVOID*)&m_pHalUsb)))
            m_pHalUsb->Release();
        else
            m_pHalUsb = NULL;
        if (NT_SUCCESS(pHal->QueryInterface(IID_IAdapterCommon, (PVOID*)&m_pAdapterCommon)))
            m_pAdapterCommon->Release();
        else
            m_pAdapterCommon = NULL;
    }
    KeInitializeEvent(&m_evIdle, NotificationEvent, TRUE);
    // The start event and its two answers are synchronization events, so one wait consumes one
    // signal. The others are notification events, which stay set until cleared, so a level such as
    // exit or acknowledge can be seen by more than one wait.
    KeInitializeEvent(&m_evStart, SynchronizationEvent, FALSE);
    KeInitializeEvent(&m_evStarted, SynchronizationEvent, FALSE);
    KeInitializeEvent(&m_evStartFailed, SynchronizationEvent, FALSE);
    KeInitializeEvent(&m_evControl, NotificationEvent, FALSE);
    KeInitializeEvent(&m_evExit, NotificationEvent, FALSE);
    KeInitializeEvent(&m_evExited, NotificationEvent, FALSE);
    KeInitializeEvent(&m_evRecover, NotificationEvent, FALSE);
    KeInitializeEvent(&m_evCompletion, NotificationEvent, FALSE);
    // Acknowledge begins set because no stream runs yet: SetPipeState on an idle pipe must not
    // wait. BeginStreaming clears it, and the ways out of streaming set it again.
    KeInitializeEvent(&m_evAck, NotificationEvent, TRUE);
    KeInitializeEvent(&m_evCallbackIdle, NotificationEvent, TRUE);
    m_lCallbackCalls = 0;
    m_bRestarting = FALSE;
    RtlZeroMemory(&m_Callback, sizeof(m_Callback));
    KeInitializeMutex(&m_Mutex, 0);
    KeInitializeSpinLock(&m_RingLock);
    m_Ring.ResetCounters();
}

// Stops the thread first, then waits for completion routines. The thread cancels its requests and
// waits for them before it reports its exit, so afterwards there can only be routines on their
// last instructions. It may be called twice, since the thread pointer is cleared, and it needs
// PASSIVE_LEVEL because it waits.
void CUsbAudioPipeEngine::EndActivity()
{
    if (m_pThread)
    {
        KeSetEvent(&m_evExit, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&m_evExited, Executive, KernelMode, FALSE, NULL);
        // The thread has left its body; wait until it has really ended before its object goes.
        KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, NULL);
        // This gives back the reference that Start took with ObReferenceObjectByHandle.
        ObDereferenceObject(m_pThread);
        m_pThread = NULL;
    }
    // A completion routine may still be on its way out.
    while (InterlockedCompareExchange(&m_lInCompletion, 0, 0) != 0)
    {
        LARGE_INTEGER t = RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
}

// The last release stops all activity before the destructor chain begins, so the caller of that
// release must be at PASSIVE_LEVEL and must not be the pipe's own thread, which would wait for
// itself.
ULONG CUsbAudioPipeEngine::NonDelegatingRelease()
{
    const LONG lRefCount = InterlockedDecrement(&m_lRefCount);
    if (lRefCount == 0)
    {
        m_lRefCount = 1; // keeps a release from the destructor from deleting twice
        // The thread and the completion routines call this object's virtual methods: they are done before
        // the derived parts go.
        EndActivity();
        delete this;
    }
    return ULONG(lRefCount);
}

CUsbAudioPipeEngine::~CUsbAudioPipeEngine()
{
    // After a normal last release this finds no thread and returns quickly. Only then may the
    // requests be freed, because the thread and the completion routines use them.
    EndActivity();
    FreeRequests();
}

void CUsbAudioPipeEngine::FreeRequests()
{
    {
        // The ring lets go of its buffer under the lock before the memory is freed below, so a
        // front end that holds the lock cannot be copying into it at that moment.
        CRingLock lock(&m_RingLock);
        m_Ring.Attach(NULL, 0);
    }
    for (ULONG i = 0; i < PIPE_REQUESTS_IN_FLIGHT; ++i)
    {
        PIPE_REQUEST_SLOT& s = m_aSlots[i];
        if (s.Urb)
            ExFreePoolWithTag(s.Urb, PIPE_TAG_BUFFER);
        if (s.Irp)
            IoFreeIrp(s.Irp);
        if (s.CaptureBuffer)
            ExFreePoolWithTag(s.CaptureBuffer, PIPE_TAG_BUFFER);
        // Cleared pointers make a second call harmless: Start calls this before it allocates, and
        // the destructor calls it again. A slot that was filled only in part is handled too, since
        // each pointer is tested on its own.
        s.Urb = NULL;
        s.Irp = NULL;
        s.CaptureBuffer = NULL;
    }
    if (m_pSelectUrb)
        ExFreePoolWithTag(m_pSelectUrb, PIPE_TAG_BUFFER);
    if (m_pResetPipeUrb)
        ExFreePoolWithTag(m_pResetPipeUrb, PIPE_TAG_BUFFER);
    if (m_pAbortPipeUrb)
        ExFreePoolWithTag(m_pAbortPipeUrb, PIPE_TAG_BUFFER);
    if (m_pRingBuffer)
        ExFreePoolWithTag(m_pRingBuffer, PIPE_TAG_BUFFER);
    m_pSelectUrb = NULL;
    m_pResetPipeUrb = NULL;
    m_pAbortPipeUrb = NULL;
    m_pRingBuffer = NULL;
}

// Allocates the requests, URBs and ring, then creates the thread. A second call after success
// returns at once. A failed allocation returns with what was obtained so far still in the members;
// the next Start or the destructor frees it.
NTSTATUS CUsbAudioPipeEngine::Start()
{
    if (m_bStarted)
        return STATUS_SUCCESS;
    if (!m_pHalUsb || !m_pAdapterCommon)
        return STATUS_INVALID_DEVICE_REQUEST;
    // What an earlier, failed start allocated goes first: no thread runs, no request is with the bus.
    FreeRequests();
    InterlockedExchange(&m_lPipeState, PIPE_STATE_RUN);
    m_cStackSize = m_pHalUsb->GetStackSize();
    m_pDeviceObject = m_pAdapterCommon->GetDeviceObject();

    ULONG ulRequests = RequestsInFlight();
    ULONG ulPackets = PacketsPerRequest();
    // With three requests of ten packets, capture gets 192 * 3 * 10 * 2 = 11520 bytes. Playback
    // gets 1920 * (2 * 3 + 1) = 13440, which is six requests of ring and one request more, the
    // room that SetRingGeometry asks for.
    m_ulRingAllocated = m_bCapture ? (ULONG)m_usInitialPacketBytes * ulRequests * ulPackets * 2
                                   : (ULONG)m_usInitialRequestBytes * (2 * ulRequests + 1);

    for (ULONG i = 0; i < PIPE_REQUESTS_IN_FLIGHT; ++i)
    {
        PIPE_REQUEST_SLOT& s = m_aSlots[i];
        s.Pipe = this;
        s.Index = i;
        s.Busy = 0;
        s.Irp = IoAllocateIrp(m_cStackSize, FALSE);
        // An isochronous URB ends in an array with one descriptor per packet, so its size depends
        // on the packet count and sizeof(URB) would not do. The memory is nonpaged because
        // completion routines read it at DISPATCH_LEVEL.
        s.Urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, GET_ISO_URB_SIZE(PIPE_PACKETS_PER_REQUEST),
                                            PIPE_TAG_BUFFER);
        if (!s.Irp || !s.Urb)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(s.Urb, GET_ISO_URB_SIZE(PIPE_PACKETS_PER_REQUEST));
        if (m_bCapture)
        {
            // Each capture request receives into its own buffer, from which the completion copies
            // into the ring. Playback requests need none, since they send straight from the ring.
            s.CaptureBuffer =
                (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, m_usInitialRequestBytes, PIPE_TAG_BUFFER);
            if (!s.CaptureBuffer)
                return STATUS_INSUFFICIENT_RESOURCES;
            RtlZeroMemory(s.CaptureBuffer, m_usInitialRequestBytes);
        }
    }
    m_pSelectUrb = (PURB)ExAllocatePoolWithTag(
        NonPagedPool, GET_SELECT_INTERFACE_REQUEST_SIZE(PIPE_SELECT_MAX_ENDPOINTS), PIPE_TAG_BUFFER);
    m_pResetPipeUrb =
        (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), PIPE_TAG_BUFFER);
    m_pAbortPipeUrb =
        (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), PIPE_TAG_BUFFER);
    m_pRingBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, m_ulRingAllocated, PIPE_TAG_BUFFER);
    if (!m_pSelectUrb || !m_pResetPipeUrb || !m_pAbortPipeUrb || !m_pRingBuffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(m_pSelectUrb, GET_SELECT_INTERFACE_REQUEST_SIZE(PIPE_SELECT_MAX_ENDPOINTS));
    RtlZeroMemory(m_pResetPipeUrb, sizeof(struct _URB_PIPE_REQUEST));
    RtlZeroMemory(m_pAbortPipeUrb, sizeof(struct _URB_PIPE_REQUEST));
    RtlZeroMemory(m_pRingBuffer, m_ulRingAllocated);
    {
        CRingLock lock(&m_RingLock);
        // The ring gets its buffer under the lock and before the thread exists, so the thread
        // finds it attached.
        m_Ring.Attach(m_pRingBuffer, m_ulRingAllocated);
    }

    HANDLE hThread = NULL;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS ntStatus =
        PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, &attributes, NULL, NULL, ThreadRoutine, this);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    PVOID pThread = NULL;
    // The object pointer is needed to set the priority, to recognise the thread in RequestStart
    // and Close, and to wait for its real end. It holds its own reference, so the handle can be
    // closed right after.
    ntStatus = ObReferenceObjectByHandle(hThread, THREAD_ALL_ACCESS, NULL, KernelMode, &pThread, NULL);
    if (NT_SUCCESS(ntStatus))
    {
        m_pThread = (PKTHREAD)pThread;
        KeSetPriorityThread(m_pThread, HIGH_PRIORITY);
    }
    ZwClose(hThread);
    if (!NT_SUCCESS(ntStatus))
    {
        // Without its object the thread cannot be waited for: ask it to end and wait for its last word.
        KeSetEvent(&m_evExit, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&m_evExited, Executive, KernelMode, FALSE, NULL);
        return ntStatus;
    }
    m_bStarted = TRUE;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Stream-kind control (PASSIVE_LEVEL, under the pipe mutex)

NTSTATUS CUsbAudioPipeEngine::WaitFor(PVOID pObject)
{
    return KeWaitForSingleObject(pObject, Executive, KernelMode, FALSE, NULL);
}

// Hands a start to the thread and waits for its answer. The caller holds the pipe mutex, so there
// is a single waiter for the two answer events. The wait has no time-out: each start the thread
// takes must end in m_evStarted or m_evStartFailed, or the caller hangs with the mutex held.
NTSTATUS CUsbAudioPipeEngine::RequestStart()
{
    if (InterlockedCompareExchange(&m_lPipeState, 0, 0) != PIPE_STATE_RUN)
        return STATUS_UNSUCCESSFUL;
    if (!m_pThread)
        return STATUS_UNSUCCESSFUL;
    // A start asked from the thread itself (a format callback during a capture rate change) is answered at
    // once: the thread is about to stream again.
    if (KeGetCurrentThread() == m_pThread)
        return STATUS_SUCCESS;
    {
        CRingLock lock(&m_RingLock);
        // So is one asked while a rate change is between its stop and its restart: the thread streams again
        // after the callback if the kind is started then.
        if (m_bRestarting)
            return STATUS_SUCCESS;
        // Set under the lock, so that a rate change beginning now finds it and answers it.
        KeSetEvent(&m_evStart, IO_NO_INCREMENT, FALSE);
    }
    // Index 0 is the success event, so STATUS_WAIT_0 means the stream runs; index 1 means the
    // device was asleep or the alternate setting could not be selected.
    PVOID objects[2] = {&m_evStarted, &m_evStartFailed};
    NTSTATUS ntStatus =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    return ntStatus == STATUS_WAIT_0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Lays out the ring for one kind and records its format and callback, without starting the stream.
// The mutex is taken first and the ring lock inside it; the other control methods keep the same
// order.
NTSTATUS CUsbAudioPipeEngine::Open(const WAVEFORMATEX* pFormat, ULONG ulKind,
                                   const FORMAT_CHANGE_CALLBACK* pCallback)
{
    if (!pFormat || ulKind > PIPE_KIND_NONPCM || (ulKind == PIPE_KIND_CAPTURE) != (m_bCapture != FALSE))
        return STATUS_INVALID_PARAMETER;
    WaitFor(&m_Mutex);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (ulKind == PIPE_KIND_NONPCM)
    {
        // The pass-through takes the device from a running PCM stream. m_bPcmStarted stays TRUE,
        // which is how Close later knows that PCM has to be resumed.
        if (m_bPcmOpen && m_bPcmStarted)
            KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
        CRingLock lock(&m_RingLock);
        ntStatus = ApplyFormat(pFormat);
        if (NT_SUCCESS(ntStatus))
        {
            m_PendingFormat = *pFormat;
            InterlockedExchange(&m_Ring.m_lRateChange, 0);
            // The sizes are stored per kind because the ring has one layout at a time. While the
            // pass-through owns it, PCM still reports its own ring and frame size from these
            // arrays.
            m_aulKindFrameBytes[PIPE_KIND_NONPCM] = m_Ring.m_ulFrameBytes;
            m_aulKindRingBytes[PIPE_KIND_NONPCM] = m_Ring.m_ulRingBytes;
            m_bPassThroughOpen = TRUE;
        }
    }
    else if (ulKind == PIPE_KIND_CAPTURE)
    {
        CRingLock lock(&m_RingLock);
        // Opening a capture stream that is already open succeeds without applying the new format;
        // a callback passed with it still replaces the old one below.
        if (!m_bCaptureOpen)
        {
            ntStatus = ApplyFormat(pFormat);
            if (NT_SUCCESS(ntStatus))
            {
                m_bCaptureOpen = TRUE;
                InterlockedExchange(&m_Ring.m_lRateChange, 0);
                m_PendingFormat = *pFormat;
            }
        }
    }
    else
    {
        CRingLock lock(&m_RingLock);
        // ComputeRates or ApplyFormat may refuse the format. The earlier one is then put back, so
        // a failed open does not change what Close would restore after a pass-through.
        WAVEFORMATEX previous = m_PcmFormat;
        m_PcmFormat = *pFormat;
        // While a pass-through is open the ring belongs to it, so only the sizes for PCM are
        // computed. The real layout is applied when the pass-through closes.
        if (m_bPassThroughOpen)
            ntStatus = ComputeRates(PIPE_KIND_PCM, &m_PcmFormat);
        else
        {
            ntStatus = ApplyFormat(pFormat);
            if (NT_SUCCESS(ntStatus))
            {
                m_aulKindRingBytes[PIPE_KIND_PCM] = m_Ring.m_ulRingBytes;
                m_aulKindFrameBytes[PIPE_KIND_PCM] = m_Ring.m_ulFrameBytes;
            }
        }
        if (NT_SUCCESS(ntStatus))
        {
            m_PendingFormat = *pFormat;
            InterlockedExchange(&m_Ring.m_lRateChange, 0);
            m_bPcmOpen = TRUE;
        }
        else
            m_PcmFormat = previous;
    }
    if (NT_SUCCESS(ntStatus) && pCallback)
    {
        CRingLock lock(&m_RingLock);
        m_Callback = *pCallback;
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return ntStatus;
}

// Closing a pass-through gives the ring back to PCM and restarts it if it was running. The two
// other kinds just lose their open flag; their stream is ended by StopKind, not here.
NTSTATUS CUsbAudioPipeEngine::Close(ULONG ulKind)
{
    if (ulKind > PIPE_KIND_NONPCM)
        return STATUS_INVALID_PARAMETER;
    WaitFor(&m_Mutex);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (ulKind == PIPE_KIND_NONPCM)
    {
        // A pass-through that still streams is stopped first: its thread must be draining, where it sees
        // the start that resumes PCM.
        if (m_bAc3Started)
        {
            KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
            CRingLock lock(&m_RingLock);
            m_bAc3Started = FALSE;
        }
        // This is read before the layout changes. If PCM is not to be resumed, the thread simply
        // finishes its drain and selects the idle setting.
        BOOLEAN bResume = m_bPcmOpen && m_bPcmStarted;
        {
            CRingLock lock(&m_RingLock);
            m_bPassThroughOpen = FALSE;
            if (m_bPcmOpen)
            {
                // PCM gets its own layout back before it streams again.
                if (NT_SUCCESS(ApplyFormat(&m_PcmFormat)))
                {
                    m_aulKindRingBytes[PIPE_KIND_PCM] = m_Ring.m_ulRingBytes;
                    m_aulKindFrameBytes[PIPE_KIND_PCM] = m_Ring.m_ulFrameBytes;
                }
                m_PendingFormat = m_PcmFormat;
            }
        }
        if (bResume)
        {
            ntStatus = RequestStart();
            if (NT_SUCCESS(ntStatus))
            {
                // The resumed PCM stream counts its position from zero again, because the device
                // was started anew for it.
                CRingLock lock(&m_RingLock);
                RtlZeroMemory(&m_aPosition[PIPE_KIND_PCM], sizeof(PIPE_POSITION_STATE));
            }
            else
            {
                // When the restart fails the flag is dropped, so the next StartKind for PCM makes
                // a real attempt instead of finding it started.
                CRingLock lock(&m_RingLock);
                m_bPcmStarted = FALSE;
            }
        }
    }
    else if (ulKind == PIPE_KIND_CAPTURE)
        m_bCaptureOpen = FALSE;
    else
        m_bPcmOpen = FALSE;
    {
        // The callback goes for whichever kind was closed. After this TakeCallback finds none, so
        // a call that has not begun yet will not begin.
        CRingLock lock(&m_RingLock);
        RtlZeroMemory(&m_Callback, sizeof(m_Callback));
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    // A callback the thread is calling still has its context: it returns before the close does. (Not on the
    // thread itself, whose callback may close and reopen its stream, nor under the mutex that the
    // callback's own stop and start take.)
    if (m_bCapture && KeGetCurrentThread() != m_pThread)
        WaitFor(&m_evCallbackIdle);
    return ntStatus;
}

// Starting a kind that is already started succeeds without touching the stream or its position.
// The kind must match the pipe's direction, so a capture pipe refuses both playback kinds.
NTSTATUS CUsbAudioPipeEngine::StartKind(ULONG ulKind)
{
    if (ulKind > PIPE_KIND_NONPCM || (ulKind == PIPE_KIND_CAPTURE) != (m_bCapture != FALSE))
        return STATUS_INVALID_PARAMETER;
    WaitFor(&m_Mutex);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (ulKind == PIPE_KIND_PCM)
    {
        if (!m_bPcmStarted)
        {
            if (m_bPassThroughOpen)
            {
                // The pass-through owns the device: PCM only keeps time.
                CRingLock lock(&m_RingLock);
                RtlZeroMemory(&m_aPosition[PIPE_KIND_PCM], sizeof(PIPE_POSITION_STATE));
                // No request is made to the thread here. PositionLocked derives the PCM position
                // from this start time for as long as the pass-through is open.
                m_aPosition[PIPE_KIND_PCM].ullStartTime = KeQueryInterruptTime();
                m_bPcmStarted = TRUE;
            }
            else
            {
                ntStatus = RequestStart();
                if (NT_SUCCESS(ntStatus))
                {
                    CRingLock lock(&m_RingLock);
                    RtlZeroMemory(&m_aPosition[PIPE_KIND_PCM], sizeof(PIPE_POSITION_STATE));
                    m_bPcmStarted = TRUE;
                }
            }
        }
    }
    else
    {
        // The reference lets one path serve pass-through and capture; writing it at the end sets
        // the flag of the kind that was asked for.
        BOOLEAN& bStarted = ulKind == PIPE_KIND_NONPCM ? m_bAc3Started : m_bCaptureStarted;
        if (!bStarted)
        {
            ntStatus = RequestStart();
            if (NT_SUCCESS(ntStatus))
            {
                CRingLock lock(&m_RingLock);
                RtlZeroMemory(&m_aPosition[ulKind], sizeof(PIPE_POSITION_STATE));
                // The time comes from the thread, which took it after the alternate setting was
                // selected, so the delay of the selection is not counted as playing time.
                m_aPosition[ulKind].ullStartTime = m_ullStartTime;
                bStarted = TRUE;
            }
        }
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return ntStatus;
}

// Clears the started flag and returns without waiting: the thread drains on its own, and a start
// within the drain can carry on without a gap. For a kind that is not started no event is raised.
NTSTATUS CUsbAudioPipeEngine::StopKind(ULONG ulKind)
{
    if (ulKind > PIPE_KIND_NONPCM)
        return STATUS_INVALID_PARAMETER;
    WaitFor(&m_Mutex);
    {
        CRingLock lock(&m_RingLock);
        if (ulKind == PIPE_KIND_NONPCM)
        {
            if (m_bAc3Started)
                KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
            m_bAc3Started = FALSE;
        }
        else if (ulKind == PIPE_KIND_CAPTURE)
        {
            if (m_bCaptureStarted)
                KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
            m_bCaptureStarted = FALSE;
        }
        else
        {
            // While the pass-through is open the stream belongs to it. Raising control here would
            // stop the compressed stream, so PCM only loses its flag.
            if (m_bPcmStarted && !m_bPassThroughOpen)
                KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
            m_bPcmStarted = FALSE;
        }
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return STATUS_SUCCESS;
}

// Used for power changes. The state is written before control is raised, so the thread sees the
// new state when it wakes. For a state other than run this returns once the thread has
// acknowledged; it must not be called on the pipe thread, which would wait for itself.
NTSTATUS CUsbAudioPipeEngine::SetPipeState(ULONG ulState)
{
    InterlockedExchange(&m_lPipeState, (LONG)ulState);
    // Going back to run drops a control signal that is still set, but it does not start the
    // stream: the thread waits for a new start.
    if (ulState == PIPE_STATE_RUN)
        KeClearEvent(&m_evControl);
    else if (m_pThread)
    {
        KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
        WaitFor(&m_evAck);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Ring access for the front ends

BOOLEAN CUsbAudioPipeEngine::PlaybackAdmitted(ULONG ulKind) const
{
    // The caller holds the ring lock. PCM frames are refused while a pass-through is open, since
    // they would be mixed into the compressed data in the same ring.
    if (m_bCapture)
        return FALSE;
    if (ulKind == PIPE_KIND_NONPCM)
        return m_bAc3Started;
    if (ulKind == PIPE_KIND_PCM)
        return m_bPcmStarted && !m_bPassThroughOpen;
    return FALSE;
}

// Stores frames under the ring lock and wakes the thread when there is work. The call reports
// success even if frames were dropped, either because the kind is not admitted or because the ring
// is full; the refused bytes of a full ring are counted in the statistics.
NTSTATUS CUsbAudioPipeEngine::WriteFrames(ULONG ulKind, PVOID pReserved, const VOID* pSource, ULONG ulFrames)
{
    UNREFERENCED_PARAMETER(pReserved);
    if (!pSource || !ulFrames)
        return STATUS_SUCCESS;
    CRingLock lock(&m_RingLock);
    if (!PlaybackAdmitted(ulKind))
        return STATUS_SUCCESS;
    ULONG ulWanted = ulFrames * m_Ring.m_ulFrameBytes;
    ULONG ulStored = StoreFrames(ulKind, (const UCHAR*)pSource, ulFrames);
    if (ulStored < ulWanted)
        m_Statistics.BytesRefused += ulWanted - ulStored;
    // The thread is woken when a whole request is queued, or when the ring is full or refused
    // bytes. With 1920-byte requests, a write that brings the queue to 1000 bytes does not wake
    // it; one that brings it to 1920 does.
    if (m_Ring.Queued() >= m_Ring.m_usRequestBytes || m_Ring.m_bFull || ulStored < ulWanted)
        KeSetEvent(&m_evCompletion, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

ULONG CUsbAudioPipeEngine::StoreFrames(ULONG ulKind, const UCHAR* pSource, ULONG ulFrames)
{
    UNREFERENCED_PARAMETER(ulKind);
    return m_Ring.WritePlain(pSource, ulFrames * m_Ring.m_ulFrameBytes);
}

NTSTATUS CUsbAudioPipeEngine::ReadFrames(ULONG ulKind, PVOID pDestination, PVOID pReserved, ULONG ulFrames)
{
    UNREFERENCED_PARAMETER(pReserved);
    if (!pDestination || !ulFrames || ulKind != PIPE_KIND_CAPTURE)
        return STATUS_SUCCESS;
    CRingLock lock(&m_RingLock);
    ULONG ulBytes = ulFrames * m_Ring.m_ulFrameBytes;
    // A reader that comes before the start gets silence of the full length it asked for, so its
    // buffer is never left with old contents.
    if (!m_bCaptureStarted)
        RtlZeroMemory(pDestination, ulBytes);
    else
        m_Ring.Read((PUCHAR)pDestination, ulBytes);
    return STATUS_SUCCESS;
}

// The caller holds the ring lock. A kind whose size was not recorded yet reports the current
// layout of the ring.
ULONG CUsbAudioPipeEngine::RingBytesLocked(ULONG ulKind) const
{
    if (ulKind == PIPE_KIND_PCM || ulKind == PIPE_KIND_NONPCM)
        return m_aulKindRingBytes[ulKind] ? m_aulKindRingBytes[ulKind] : m_Ring.m_ulRingBytes;
    return m_Ring.m_ulRingBytes;
}

ULONG CUsbAudioPipeEngine::GetRingSize(ULONG ulKind, ULONG ulIgnored)
{
    UNREFERENCED_PARAMETER(ulIgnored);
    CRingLock lock(&m_RingLock);
    return RingBytesLocked(ulKind);
}

PUCHAR CUsbAudioPipeEngine::GetRingBuffer(ULONG ulKind, ULONG ulIgnored)
{
    UNREFERENCED_PARAMETER(ulKind);
    UNREFERENCED_PARAMETER(ulIgnored);
    return m_pRingBuffer;
}

ULONG CUsbAudioPipeEngine::FrameBytesLocked(ULONG ulKind) const
{
    if (ulKind == PIPE_KIND_PCM || ulKind == PIPE_KIND_NONPCM)
        return m_aulKindFrameBytes[ulKind] ? m_aulKindFrameBytes[ulKind] : m_Ring.m_ulFrameBytes;
    return m_Ring.m_ulFrameBytes;
}

ULONG CUsbAudioPipeEngine::GetFrameBytes(ULONG ulKind)
{
    CRingLock lock(&m_RingLock);
    return FrameBytesLocked(ulKind);
}

// Reports the position in the kind's ring, or 0 while the pipe is powered down. The time is taken
// before the lock, so it is the time of the question and not of the end of a wait.
ULONG CUsbAudioPipeEngine::GetPosition(ULONG ulKind)
{
    if (InterlockedCompareExchange(&m_lPipeState, 0, 0) != PIPE_STATE_RUN)
        return 0;
    ULONGLONG ullNow = KeQueryInterruptTime();
    CRingLock lock(&m_RingLock);
    return PositionLocked(ulKind, ullNow);
}

ULONG CUsbAudioPipeEngine::GetRingPosition(ULONG ulKind, ULONG* pulRingBytes, ULONG* pulFrameBytes)
{
    CRingLock lock(&m_RingLock);
    *pulRingBytes = RingBytesLocked(ulKind);
    *pulFrameBytes = FrameBytesLocked(ulKind);
    // Sizes of zero mean that no layout exists yet. The position is then 0, and the sizes were
    // still written, so a caller that divides by them must test them itself.
    if (!*pulRingBytes || !*pulFrameBytes ||
        InterlockedCompareExchange(&m_lPipeState, 0, 0) != PIPE_STATE_RUN)
        return 0;
    return PositionLocked(ulKind, KeQueryInterruptTime());
}

// The caller holds the ring lock. The position comes from the ring for the kind that streams, and
// from the clock for PCM while a pass-through has the device. A kind that is not started gives 0.
ULONG CUsbAudioPipeEngine::PositionLocked(ULONG ulKind, ULONGLONG ullNow)
{
    switch (ulKind)
    {
    case PIPE_KIND_PCM:
        if (!m_bPcmStarted)
        {
            DbgPrint("m_bPcmStarted = FALSE but want to get position\n");
            return 0;
        }
        if (m_bPassThroughOpen)
            return CPipeRing::TimedPosition(&m_aPosition[PIPE_KIND_PCM], ullNow, m_PcmFormat.nSamplesPerSec,
                                            m_aulKindFrameBytes[PIPE_KIND_PCM],
                                            m_aulKindRingBytes[PIPE_KIND_PCM]);
        // The start time is copied at each query, because the thread may have restarted the stream
        // since the last one.
        m_aPosition[PIPE_KIND_PCM].ullStartTime = m_ullStartTime;
        return m_Ring.PlaybackPosition(&m_aPosition[PIPE_KIND_PCM], ullNow);
    case PIPE_KIND_NONPCM:
        if (!m_bAc3Started)
        {
            DbgPrint("m_bAc3Started = FALSE but want to get position\n");
            return 0;
        }
        return m_Ring.PlaybackPosition(&m_aPosition[PIPE_KIND_NONPCM], ullNow);
    case PIPE_KIND_CAPTURE:
        if (!m_bCaptureStarted)
        {
            DbgPrint("m_bCaptureStarted = FALSE but want to get position\n");
            return 0;
        }
        return m_Ring.CapturePosition(&m_aPosition[PIPE_KIND_CAPTURE], ullNow);
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Requests

NTSTATUS CUsbAudioPipeEngine::BuildIsoRequest(PPIPE_REQUEST_SLOT pSlot)
{
    // The caller holds the ring lock, since the request is described from the ring's current
    // position. The byte count is kept in the slot for the completion routine; playback also keeps
    // the ticket that RequestDone needs.
    if (m_bCapture)
    {
        m_Ring.BuildCaptureRequest(pSlot->Urb, m_PipeInformation.PipeHandle, pSlot->CaptureBuffer);
        pSlot->Bytes = m_Ring.m_usRequestBytes;
    }
    else
        pSlot->Bytes = m_Ring.BuildPlaybackRequest(pSlot->Urb, m_PipeInformation.PipeHandle, &pSlot->Ticket);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioPipeEngine::PadWithSilence(PPIPE_REQUEST_SLOT pSlot)
{
    UNREFERENCED_PARAMETER(pSlot);
    if (!m_bCapture)
        m_Ring.PadWithSilence();
    return STATUS_SUCCESS;
}

// Marks the slot busy as it takes it, and the completion routine frees it. NULL means that all
// slots are with the bus; callers then leave without sending.
PPIPE_REQUEST_SLOT CUsbAudioPipeEngine::NextSlot()
{
    // Completions need not come back in the order of submission (they may even run on two processors at
    // once): the next slot is the first after the last one used whose completion routine is done with it.
    for (ULONG n = 0; n < PIPE_REQUESTS_IN_FLIGHT; ++n)
    {
        // The counter is taken as unsigned before the remainder, so the index stays in range when
        // the counter passes the largest LONG and turns negative.
        ULONG ulIndex = (ULONG)InterlockedIncrement(&m_lRequestCounter) % PIPE_REQUESTS_IN_FLIGHT;
        PPIPE_REQUEST_SLOT pSlot = &m_aSlots[ulIndex];
        if (InterlockedCompareExchange(&pSlot->Busy, 1, 0) == 0)
            return pSlot;
    }
    return NULL;
}

// Sends the slot's URB down the stack. The return value tells only whether the request was
// accepted; its result arrives in OnIrpComplete, which also frees the slot.
NTSTATUS CUsbAudioPipeEngine::CallUsbIsoUSBD(PPIPE_REQUEST_SLOT pSlot)
{
    // The IRP is made ready here, by the only submitter, and never by the completion routine: a completion
    // can thus not disturb a slot that the thread is already reusing.
    PIRP pIrp = pSlot->Irp;
    // IoInitializeIrp clears the whole IRP, including the flags that IoAllocateIrp set to record
    // where the memory came from. They are put back so that IoFreeIrp returns the IRP to the right
    // place.
    UCHAR ucAllocationFlags = pIrp->AllocationFlags;
    IoInitializeIrp(pIrp, IoSizeOfIrp(m_cStackSize), m_cStackSize);
    pIrp->AllocationFlags = ucAllocationFlags;
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pIrp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pStack->Parameters.Others.Argument1 = pSlot->Urb;
    // The three TRUE values ask for the routine on success, error and cancel. Without one of them
    // such an end would leave the slot busy and the pending count too high, and WaitIdle would not
    // return.
    IoSetCompletionRoutine(pIrp, IrpCompletion, pSlot, TRUE, TRUE, TRUE);
    // Counted before the call, because the completion routine may run before CallDriver returns
    // and would otherwise take the count below zero.
    if (InterlockedIncrement(&m_lPending) == 1)
        KeClearEvent(&m_evIdle);
    NTSTATUS ntStatus = m_pHalUsb->CallDriver(pIrp);
    if (ntStatus != STATUS_PENDING)
    {
        DbgPrint("Error on CallUSBD %x Pending Irp Count = %d\n", ntStatus,
                 InterlockedCompareExchange(&m_lPending, 0, 0));
        if (!NT_SUCCESS(ntStatus))
            InterlockedIncrement((PLONG)&m_Statistics.SubmitFailures);
        return ntStatus;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioPipeEngine::IrpCompletion(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext)
{
    PPIPE_REQUEST_SLOT pSlot = (PPIPE_REQUEST_SLOT)pContext;
    return pSlot->Pipe->OnIrpComplete(pDeviceObject, pIrp, pSlot);
}

// Runs up to DISPATCH_LEVEL, so it uses spin locks and events and does not wait. It hands the data
// to the ring, frees the slot, lowers the count and wakes the thread, in that order. It submits
// nothing itself; refilling is the thread's work.
NTSTATUS CUsbAudioPipeEngine::OnIrpComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PPIPE_REQUEST_SLOT pSlot)
{
    UNREFERENCED_PARAMETER(pDeviceObject);
    // EndActivity polls this count. m_lPending reaches zero while the routine is still using the
    // object, so it alone could not tell that the object may go.
    InterlockedIncrement(&m_lInCompletion);
    NTSTATUS irpStatus = pIrp->IoStatus.Status;
    BOOLEAN bOk = NT_SUCCESS(irpStatus) && USBD_SUCCESS(pSlot->Urb->UrbHeader.Status);
    BOOLEAN bRunning = InterlockedCompareExchange(&m_lPipeState, 0, 0) == PIPE_STATE_RUN;
    if (bOk && bRunning && m_bCapture)
        OnCaptureComplete(pSlot);
    else if (!m_bCapture)
    {
        CRingLock lock(&m_RingLock);
        // The ring is told about failed playback requests as well, so that it can account for the
        // ticket; the counters of played bytes move only for a good request on a running pipe.
        m_Ring.RequestDone(pSlot->Ticket, bOk);
        if (bOk && bRunning)
        {
            m_Ring.m_ullBytesPlayed += pSlot->Bytes;
            m_ullBytesMoved += pSlot->Bytes;
        }
    }
    // The slot (its IRP, URB and buffer) is the thread's again from here; only the pipe's count and events
    // are touched after that. The count drops after the slot is free, so a count below the limit always
    // leaves the thread a free slot.
    InterlockedExchange(&pSlot->Busy, 0);
    if (InterlockedDecrement(&m_lPending) == 0)
        KeSetEvent(&m_evIdle, IO_NO_INCREMENT, FALSE);
    if (bRunning)
    {
        if (bOk)
            KeSetEvent(&m_evCompletion, IO_NO_INCREMENT, FALSE);
        else if (irpStatus != STATUS_CANCELLED)
        {
            KeSetEvent(&m_evRecover, IO_NO_INCREMENT, FALSE);
            KeSetEvent(&m_evCompletion, IO_NO_INCREMENT, FALSE);
        }
    }
    InterlockedDecrement(&m_lInCompletion);
    // The status keeps the I/O manager from finishing the IRP, which belongs to the slot and is
    // used again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Cancels the slots' requests and waits until they have come back. It has no time limit, and after
// it the thread may reuse the slots, select another setting or free memory.
void CUsbAudioPipeEngine::CancelAndWaitIdle()
{
    for (ULONG i = 0; i < PIPE_REQUESTS_IN_FLIGHT; ++i)
        if (m_aSlots[i].Irp)
            IoCancelIrp(m_aSlots[i].Irp);
    WaitIdle();
}

void CUsbAudioPipeEngine::WaitIdle()
{
    // The idle event is a hint; the count decides (a late set from an earlier completion must not end the
    // wait while a request is still with the bus).
    while (InterlockedCompareExchange(&m_lPending, 0, 0) != 0)
    {
        // The wait wakes at least every 10 ms to read the count again, so a missed signal costs a
        // short delay and not a hang.
        LARGE_INTEGER t = RelativeMs(10);
        KeWaitForSingleObject(&m_evIdle, Executive, KernelMode, FALSE, &t);
        if (InterlockedCompareExchange(&m_lPending, 0, 0) != 0 && KeReadStateEvent(&m_evIdle))
            KeClearEvent(&m_evIdle);
    }
    KeSetEvent(&m_evIdle, IO_NO_INCREMENT, FALSE);
}

void CUsbAudioPipeEngine::ClearRecoverAndCompletion()
{
    KeClearEvent(&m_evRecover);
    KeClearEvent(&m_evCompletion);
}

// Measures the time since the previous call and restarts the clock. The division cuts fractions:
// 30.9 ms is 309000 units, gives 30 and passes; 31 ms exceeds the limit of 30. WriteFrames raises
// the completion event too, so the streaming loop measures the gap between its wake-ups, whichever
// side caused them.
BOOLEAN CUsbAudioPipeEngine::CheckGap()
{
    ULONGLONG ullNow = KeQueryInterruptTime();
    LONGLONG llGapMs = (LONGLONG)((ullNow - m_ullLastCompletion) / 10000);
    m_ullLastCompletion = ullNow;
    return llGapMs > kGapLimitMs;
}

// Sends the first requests of a stream, or the first after a recovery. On FALSE some requests may
// already be with the bus, so the callers cancel and wait before they go on.
BOOLEAN CUsbAudioPipeEngine::PrimeRequests()
{
    for (ULONG i = 0; i < RequestsInFlight(); ++i)
    {
        PPIPE_REQUEST_SLOT pSlot = NextSlot();
        if (!pSlot)
            break; // every slot is still with the bus: nothing more to prime
        {
            CRingLock lock(&m_RingLock);
            BuildIsoRequest(pSlot);
        }
        if (!NT_SUCCESS(CallUsbIsoUSBD(pSlot)))
        {
            DbgPrint("CallUsbIsoUSBD Failed\n");
            return FALSE;
        }
    }
    return TRUE;
}

// Submits until the limit of requests is in flight or, for playback without padding, until less
// than one request is queued. With padding, as used by the drain, silence fills what is missing so
// the device keeps receiving data.
void CUsbAudioPipeEngine::Refill(BOOLEAN bPad)
{
    for (;;)
    {
        PPIPE_REQUEST_SLOT pSlot;
        {
            CRingLock lock(&m_RingLock);
            // A full ring counts as enough data even if the queued count alone would say
            // otherwise. Capture requests need no data, so they are limited by the pending count
            // alone.
            BOOLEAN bShort =
                !m_bCapture && !bPad && m_Ring.Queued() < m_Ring.m_usRequestBytes && !m_Ring.m_bFull;
            if (bShort || InterlockedCompareExchange(&m_lPending, 0, 0) >= (LONG)RequestsInFlight())
            {
                // Cleared under the lock that WriteFrames holds while it stores and signals: a
                // write after this check sets the event again and is not lost.
                KeClearEvent(&m_evCompletion);
                return;
            }
            pSlot = NextSlot();
            if (!pSlot)
            {
                KeClearEvent(&m_evCompletion);
                return;
            }
            if (bPad)
                PadWithSilence(pSlot);
            BuildIsoRequest(pSlot);
            KeClearEvent(&m_evCompletion);
        }
        // The request is sent outside the ring lock, because its completion routine may run within
        // the call and takes the same lock.
        if (!NT_SUCCESS(CallUsbIsoUSBD(pSlot)))
        {
            DbgPrint("CallUsbIsoUSBD Failed\n");
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The thread

VOID CUsbAudioPipeEngine::ThreadRoutine(PVOID pContext)
{
    static_cast<CUsbAudioPipeEngine*>(pContext)->ThreadBody();
}

void CUsbAudioPipeEngine::SetNonPcmModeForStart(ULONG ulPhase)
{
    // The playback pipe owns the chip's compressed-output mode; the capture pipe leaves it alone, so that
    // starting the microphone does not end a compressed stream.
    if (m_bCapture || !m_pHalUsb)
        return;
    IUsbAudioChip* pChip = m_pHalUsb->GetChip();
    if (pChip)
        pChip->SetNonPcmMode(m_bNonPcm, ulPhase);
}

void CUsbAudioPipeEngine::ThreadBody()
{
    WAVEFORMATEX format;
    for (;;)
    {
        // While idle the thread listens for a start or the exit and nothing else. A control signal
        // left over from an earlier stop is cleared in BeginStreaming.
        PVOID objects[2] = {&m_evStart, &m_evExit};
        NTSTATUS ntStatus =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (ntStatus != STATUS_WAIT_0)
        {
            KeSetEvent(&m_evExited, IO_NO_INCREMENT, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        if (BeginStreaming(&format))
            StreamingLoop(&format);
    }
}

// Selects the alternate setting, resets the ring and answers the starter. It returns FALSE after
// answering with m_evStartFailed, and the thread goes back to its idle wait; after TRUE the
// streaming loop must run, even if priming failed.
BOOLEAN CUsbAudioPipeEngine::BeginStreaming(WAVEFORMATEX* pFormat)
{
    // A stop or power change asked before this start is moot; one asked from now on is seen.
    KeClearEvent(&m_evAck);
    KeClearEvent(&m_evControl);
    if (InterlockedCompareExchange(&m_lPipeState, 0, 0) != PIPE_STATE_RUN)
    {
        KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&m_evStartFailed, IO_NO_INCREMENT, FALSE);
        return FALSE;
    }
    {
        // The thread keeps its own copy of the format it started with. A start during the drain is
        // compared with this copy to decide between resuming and selecting anew.
        CRingLock lock(&m_RingLock);
        *pFormat = m_CurrentFormat;
    }
    NTSTATUS ntStatus = SelectAlternateSetting();
    ULONGLONG ullNow = KeQueryInterruptTime();
    if (!NT_SUCCESS(ntStatus))
    {
        KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&m_evStartFailed, IO_NO_INCREMENT, FALSE);
        return FALSE;
    }
    {
        CRingLock lock(&m_RingLock);
        m_ullStartTime = ullNow;
        // The ring is emptied before the starter is released, so frames written after the start
        // are not wiped.
        m_Ring.Zero();
    }
    InterlockedIncrement((PLONG)&m_Statistics.Starts);
    m_ullLastCompletion = ullNow;
    // Everything is ready before the starter learns of it (it may write frames at once).
    KeSetEvent(&m_evStarted, IO_NO_INCREMENT, FALSE);
    // The starter already has its success, so a failure here can no longer be reported as a failed
    // start. Raising control sends the loop through the stop path instead.
    if (!PrimeRequests())
    {
        CancelAndWaitIdle();
        ClearRecoverAndCompletion();
        KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
    }
    return TRUE;
}

// Serves three events until the stream ends: completions refill or recover, control stops or
// powers down, exit leaves. After the return the thread is back in ThreadBody; the exit event is
// still set there and ends it.
void CUsbAudioPipeEngine::StreamingLoop(WAVEFORMATEX* pFormat)
{
    for (;;)
    {
        PVOID objects[3] = {&m_evCompletion, &m_evControl, &m_evExit};
        LARGE_INTEGER timeout = RelativeMs(1000);
        NTSTATUS ntStatus =
            KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL);
        // No wake-up for a second is normal for playback whose writer has paused, so nothing is
        // stopped here.
        if (ntStatus == STATUS_TIMEOUT)
        {
            DbgPrint("Dbg :: Time Out Waiting\n");
            continue;
        }
        if (ntStatus == STATUS_WAIT_0)
        {
            if (CheckGap())
                KeSetEvent(&m_evRecover, IO_NO_INCREMENT, FALSE);
            if (!KeReadStateEvent(&m_evRecover))
            {
                Refill(FALSE);
                // The order of the tests matters: the rate-change flag is read and cleared only if
                // a callback exists, so a change detected earlier is still there when a callback
                // is installed later.
                if (m_bCapture && HasCallback() && InterlockedExchange(&m_Ring.m_lRateChange, 0) &&
                    ApplyCaptureRateChange(pFormat))
                    return;
                continue;
            }
            CancelAndWaitIdle();
            ClearRecoverAndCompletion();
            NTSTATUS recovery = RecoverFromError();
            if (!NT_SUCCESS(recovery))
            {
                // A failed recovery ends the stream through the control path, which tries a drain
                // and then selects the idle setting.
                KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
                continue;
            }
            {
                // Capture starts over; playback keeps what is queued (the cancelled requests are the gap).
                CRingLock lock(&m_RingLock);
                if (m_bCapture)
                    m_Ring.ResetPositions();
            }
            if (!PrimeRequests())
            {
                CancelAndWaitIdle();
                ClearRecoverAndCompletion();
                KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
            }
            // The time spent on recovery is left out of the next gap; otherwise the first
            // completion would look late and start another recovery.
            m_ullLastCompletion = KeQueryInterruptTime();
            continue;
        }
        if (ntStatus == STATUS_WAIT_1)
        {
            KeClearEvent(&m_evControl);
            if (OnControlEvent(pFormat))
                return;
            continue;
        }
        // Exit.
        CancelAndWaitIdle();
        // On a pipe that is powered down the device is left alone and only the requests are taken
        // back.
        if (InterlockedCompareExchange(&m_lPipeState, 0, 0) == PIPE_STATE_RUN)
            SelectIdleSetting();
        ClearRecoverAndCompletion();
        return;
    }
}

// Handles a stop or a power change. TRUE means the stream has ended and the idle wait follows;
// FALSE means it was resumed within the drain. A stop does not end the stream at once: up to 50
// more completions are served, about half a second with ten packets of 1 ms in each request.
BOOLEAN CUsbAudioPipeEngine::OnControlEvent(const WAVEFORMATEX* pFormat)
{
    if (InterlockedCompareExchange(&m_lPipeState, 0, 0) != PIPE_STATE_RUN)
    {
        // Powering down: what is in flight completes and is not renewed; the alternate setting stays.
        WaitIdle();
        ClearRecoverAndCompletion();
        KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    ULONG ulCompletions = 0;
    if (InterlockedCompareExchange(&m_lPending, 0, 0) == 0)
    {
        // Nothing in flight (a failed recovery stopped the stream): send the drain's first requests now, and
        // when none can be sent there is nothing to drain.
        m_ullLastCompletion = KeQueryInterruptTime();
        Refill(!m_bCapture);
        if (InterlockedCompareExchange(&m_lPending, 0, 0) == 0)
            ulCompletions = kDrainCompletions;
    }
    while (ulCompletions < kDrainCompletions)
    {
        // The start event is watched here because a stop returns before the drain ends, so the
        // next start may arrive while requests still run.
        PVOID objects[4] = {&m_evCompletion, &m_evStart, &m_evExit, &m_evControl};
        LARGE_INTEGER timeout = RelativeMs(1000);
        // Four objects are more than the three wait blocks built into a thread, so the caller must
        // supply the array. It lives in the object and is used by this thread alone.
        NTSTATUS ntStatus = KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE,
                                                     &timeout, m_aWaitBlocks);
        if (ntStatus == STATUS_WAIT_1)
        {
            WAVEFORMATEX current;
            {
                CRingLock lock(&m_RingLock);
                current = m_CurrentFormat;
            }
            if (SameFormat(&current, pFormat))
            {
                // Started again within the drain: streaming goes on without a gap.
                ULONGLONG ullNow = KeQueryInterruptTime();
                {
                    CRingLock lock(&m_RingLock);
                    // The positions and the played count restart at zero because the resumed
                    // stream is new to its client, even though the bus sees no break.
                    RtlZeroMemory(m_aPosition, sizeof(m_aPosition));
                    m_Ring.m_ullBytesPlayed = 0;
                    if (m_bCapture)
                    {
                        m_Ring.ResetCounters();
                        m_Ring.m_ullBytesPlayed = 0;
                    }
                    m_ullStartTime = ullNow;
                }
                KeClearEvent(&m_evAck);
                // The streaming loop tops the requests up at once (a drain may have had none in flight).
                m_ullLastCompletion = ullNow;
                KeSetEvent(&m_evCompletion, IO_NO_INCREMENT, FALSE);
                KeSetEvent(&m_evStarted, IO_NO_INCREMENT, FALSE);
                return FALSE;
            }
            CancelAndWaitIdle();
            ClearRecoverAndCompletion();
            SelectIdleSetting();
            KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
            // The wait consumed the start, so it is raised again. ThreadBody then finds it and
            // BeginStreaming selects the setting with the new format; the starter keeps waiting
            // for that answer.
            KeSetEvent(&m_evStart, IO_NO_INCREMENT, FALSE);
            return TRUE;
        }
        if (ntStatus == STATUS_WAIT_2)
        {
            CancelAndWaitIdle();
            KeClearEvent(&m_evRecover);
            if (InterlockedCompareExchange(&m_lPipeState, 0, 0) == PIPE_STATE_RUN)
                SelectIdleSetting();
            KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
            return TRUE;
        }
        if (ntStatus == STATUS_WAIT_3)
        {
            // A power change during the drain is served at once.
            KeClearEvent(&m_evControl);
            if (InterlockedCompareExchange(&m_lPipeState, 0, 0) != PIPE_STATE_RUN)
            {
                CancelAndWaitIdle();
                ClearRecoverAndCompletion();
                KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
                return TRUE;
            }
            continue;
        }
        // A completion (a time-out counts as one).
        ++ulCompletions;
        // After a time-out the gap is at least 1000 ms, far above the limit of 30, so a time-out
        // in the drain leads straight into the recovery below.
        if (CheckGap())
            KeSetEvent(&m_evRecover, IO_NO_INCREMENT, FALSE);
        if (KeReadStateEvent(&m_evRecover))
        {
            for (ULONG i = 0; i < PIPE_REQUESTS_IN_FLIGHT; ++i)
                IoCancelIrp(m_aSlots[i].Irp);
            // The abort is sent before the wait, since CancelAndWaitIdle has no time limit and the
            // abort helps to bring stuck requests back. It needs a selected pipe, because the URB
            // holds that pipe's handle.
            if (m_bPipeSelected)
                m_pHalUsb->CallUSBD(m_pAbortPipeUrb);
            CancelAndWaitIdle();
            ClearRecoverAndCompletion();
            if (NT_SUCCESS(RecoverFromError()))
                SelectIdleSetting();
            KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
            return TRUE;
        }
        Refill(!m_bCapture);
        if (InterlockedCompareExchange(&m_lPending, 0, 0) == 0)
            break; // nothing could be sent: the drain has nothing to wait for
    }
    CancelAndWaitIdle();
    ClearRecoverAndCompletion();
    // Acknowledge follows the selection of the idle setting, so a power change that waits for it
    // does not meet a selection still under way.
    if (InterlockedCompareExchange(&m_lPipeState, 0, 0) == PIPE_STATE_RUN)
        SelectIdleSetting();
    KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOLEAN CUsbAudioPipeEngine::HasCallback()
{
    CRingLock lock(&m_RingLock);
    return m_Callback.Callback != NULL;
}

// Copies the callback under the lock and counts the call before it begins. Close clears the
// callback under the same lock, so either it withdraws it in time or it sees the idle event
// cleared and waits. A TRUE must be paired with one ReturnCallback.
BOOLEAN CUsbAudioPipeEngine::TakeCallback(FORMAT_CHANGE_CALLBACK* pCallback)
{
    CRingLock lock(&m_RingLock);
    if (!m_Callback.Callback)
        return FALSE;
    *pCallback = m_Callback;
    if (++m_lCallbackCalls == 1)
        KeClearEvent(&m_evCallbackIdle);
    return TRUE;
}

void CUsbAudioPipeEngine::ReturnCallback()
{
    CRingLock lock(&m_RingLock);
    if (--m_lCallbackCalls == 0)
        KeSetEvent(&m_evCallbackIdle, IO_NO_INCREMENT, FALSE);
}

// Runs on the thread after capture has detected another rate: it stops the stream, tells the
// client through the callback, then restarts with the format that holds. TRUE means the streaming
// loop must end, FALSE that it goes on. The callback runs with neither the ring lock nor the pipe
// mutex held, so it may close, open, stop and start its stream.
BOOLEAN CUsbAudioPipeEngine::ApplyCaptureRateChange(WAVEFORMATEX* pThreadFormat)
{
    WAVEFORMATEX kept;
    WAVEFORMATEX detected;
    BOOLEAN bAsked;
    {
        CRingLock lock(&m_RingLock);
        // The old format is saved because the detected one replaces it now; it is applied again if
        // the callback refuses the change or no callback is left.
        kept = m_CurrentFormat;
        m_CurrentFormat = m_PendingFormat;
        detected = m_PendingFormat;
        // Until the restart below, a start is the rate change's own (RequestStart answers it at once). One
        // already waiting is answered now: its caller holds the pipe mutex that the callback may need.
        m_bRestarting = TRUE;
        bAsked = KeReadStateEvent(&m_evStart) != 0;
        KeClearEvent(&m_evStart);
    }
    if (bAsked)
        KeSetEvent(&m_evStarted, IO_NO_INCREMENT, FALSE);
    if (SameFormat(&detected, pThreadFormat))
    {
        // The drain would take the start for a resumption of the same stream: stop it here as it would.
        CancelAndWaitIdle();
        ClearRecoverAndCompletion();
        SelectIdleSetting();
        KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
    }
    else
    {
        // The formats differ, so this stops the stream and selects alternate setting 0.
        KeSetEvent(&m_evStart, IO_NO_INCREMENT, FALSE);
        OnControlEvent(pThreadFormat);
    }
    // Taken after the stop: a close meanwhile has withdrawn it, and one from now on waits for the call.
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    FORMAT_CHANGE_CALLBACK callback;
    if (TakeCallback(&callback))
    {
        ntStatus = callback.Callback(callback.Context, &detected);
        ReturnCallback();
    }

    // The events that the stop and the callback raised are spent; what was asked meanwhile, by the callback
    // or by other threads, is in the kind's state (read under the pipe mutex, so in the order it was asked),
    // the pipe state and the exit. A stop or power change from here on raises control again.
    WaitFor(&m_Mutex);
    KeClearEvent(&m_evStart);
    KeClearEvent(&m_evControl);
    KeClearEvent(&m_evAck);
    BOOLEAN bStream;
    {
        CRingLock lock(&m_RingLock);
        m_bRestarting = FALSE;
        // The thread streams on only if the client has capture started, the pipe has power and no
        // exit was asked. A callback that stopped its stream and did not start it again therefore
        // ends the loop here.
        bStream = m_bCaptureStarted && InterlockedCompareExchange(&m_lPipeState, 0, 0) == PIPE_STATE_RUN &&
                  !KeReadStateEvent(&m_evExit);
        if (!NT_SUCCESS(ntStatus))
            ApplyFormat(&kept);
        else
            ApplyFormat(&detected);
        *pThreadFormat = m_CurrentFormat;
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    InterlockedIncrement((PLONG)&m_Statistics.RateChanges);
    if (!bStream)
    {
        // Stopped, asleep or ending: the thread goes back to waiting for a start (or its exit).
        KeSetEvent(&m_evAck, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    NTSTATUS selected = SelectAlternateSetting();
    ULONGLONG ullNow = KeQueryInterruptTime();
    {
        CRingLock lock(&m_RingLock);
        m_ullStartTime = ullNow;
        // The client did not go through a new start, so StartKind did not refresh the capture
        // position's start time; it is set here together with the pipe's.
        m_aPosition[PIPE_KIND_CAPTURE].ullStartTime = ullNow;
        m_Ring.Zero();
    }
    m_ullLastCompletion = ullNow;
    // On success the completion event makes the loop's Refill send the first requests, since
    // nothing is in flight. On failure control leads to the stop path.
    if (!NT_SUCCESS(selected))
        KeSetEvent(&m_evControl, IO_NO_INCREMENT, FALSE);
    else
        KeSetEvent(&m_evCompletion, IO_NO_INCREMENT, FALSE);
    return FALSE;
}

// ---------------------------------------------------------------------------------------------------------------
// Alternate settings

NTSTATUS CUsbAudioPipeEngine::ChooseAlternateSetting()
{
    m_lAlternateSetting = 1;
    return STATUS_SUCCESS;
}

// The counters and positions belong to the stream before the selection. No request may be in
// flight, or its completion would add old bytes to the fresh counters.
void CUsbAudioPipeEngine::ResetAfterSelection()
{
    ASSERT(InterlockedCompareExchange(&m_lPending, 0, 0) == 0);
    {
        CRingLock lock(&m_RingLock);
        m_Ring.ResetCounters();
        RtlZeroMemory(m_aPosition, sizeof(m_aPosition));
    }
    ClearRecoverAndCompletion();
}

// Prepares the device for streaming: select the interface setting, find the endpoint of the right
// direction, set its rate, build the reset and abort URBs for later recovery, then reset the pipe.
// An error before the rate step returns early. It sends requests and waits for them, so it is
// called without the ring lock.
NTSTATUS CUsbAudioPipeEngine::SelectAlternateSetting()
{
    ChooseAlternateSetting();
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = m_pHalUsb->GetConfigurationDescriptor();
    if (!pConfiguration)
        return STATUS_INVALID_PARAMETER;
    // The search asks for interface class 1 and subclass 2, audio streaming, with any protocol. A
    // setting without endpoints cannot carry data, and one with more than the maximum would not
    // fit the URB that Start allocated.
    PUSB_INTERFACE_DESCRIPTOR pInterface = USBD_ParseConfigurationDescriptorEx(
        pConfiguration, pConfiguration, m_lInterfaceIndex, m_lAlternateSetting, 1, 2, -1);
    if (!pInterface || pInterface->bNumEndpoints == 0 ||
        pInterface->bNumEndpoints > PIPE_SELECT_MAX_ENDPOINTS)
        return STATUS_INVALID_PARAMETER;
    USHORT usSize = GET_SELECT_INTERFACE_REQUEST_SIZE(pInterface->bNumEndpoints);
    NTSTATUS ntStatus = m_pHalUsb->BuildSelectInterfaceUrb(pInterface, usSize, m_pSelectUrb);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    ntStatus = m_pHalUsb->CallUSBD(m_pSelectUrb);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;

    PUSBD_INTERFACE_INFORMATION pInfo = &m_pSelectUrb->UrbSelectInterface.Interface;
    PUSBD_PIPE_INFORMATION pPipe = NULL;
    // Both bounds are needed: the count the bus driver returned, and the number of endpoints the
    // URB was sized for.
    for (ULONG i = 0; i < pInfo->NumberOfPipes && i < pInterface->bNumEndpoints; ++i)
    {
        // Bit 7 of the address gives the direction: 0x81 is an IN endpoint and matches a capture
        // pipe, 0x02 is OUT and matches playback. The first match is taken.
        BOOLEAN bIn = (pInfo->Pipes[i].EndpointAddress & 0x80) != 0;
        if (bIn == (m_bCapture != FALSE))
        {
            pPipe = &pInfo->Pipes[i];
            break;
        }
    }
    if (!pPipe)
    {
        DbgPrint("m_lAlternateSetting = %d, m_lInterfaceIndex = %d\n", m_lAlternateSetting,
                 m_lInterfaceIndex);
        return STATUS_UNSUCCESSFUL;
    }
    // A copy is kept because m_pSelectUrb is reused for the idle setting, which overwrites the
    // pipe list that pPipe points into.
    m_PipeInformation = *pPipe;
    m_ucEndpointAddress = pPipe->EndpointAddress;

    // SET_CUR sampling frequency of the endpoint: three bytes, little endian. Its result does not matter
    // (an endpoint without the control stalls it).
    ULONG ulRate;
    {
        CRingLock lock(&m_RingLock);
        ulRate = m_CurrentFormat.nSamplesPerSec;
    }
    PURB_HOLDER pHolder = m_pHalUsb->AllocateUrb();
    if (pHolder)
    {
        PUCHAR pData = (PUCHAR)&pHolder->Data;
        // For 48000 Hz, 0xBB80, the bytes are 80, BB, 00; for 44100 Hz, 0xAC44, they are 44, AC,
        // 00. The fourth byte is not sent, as the length below is 3.
        pData[0] = (UCHAR)(ulRate & 0xFF);
        pData[1] = (UCHAR)((ulRate >> 8) & 0xFF);
        pData[2] = (UCHAR)((ulRate >> 16) & 0xFF);
        pData[3] = 0;
        RtlZeroMemory(pHolder->Urb, sizeof(URB));
        UsbBuildVendorRequest(
            pHolder->Urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
            USBD_TRANSFER_DIRECTION_OUT, 0, 0x01, 0x0100, m_ucEndpointAddress, pData, NULL, 3, NULL);
        m_pHalUsb->CallUSBD(pHolder->Urb);
        m_pHalUsb->FreeUrb(pHolder);
    }

    m_pHalUsb->BuildResetPipeUrb(0, &m_PipeInformation, m_pResetPipeUrb);
    m_pHalUsb->BuildAbortPipeUrb(0, &m_PipeInformation, m_pAbortPipeUrb);
    // Set once both URBs carry the new pipe handle: from here recovery may use them.
    m_bPipeSelected = TRUE;
    ntStatus = m_pHalUsb->CallUSBD(m_pResetPipeUrb);
    if (NT_SUCCESS(ntStatus))
    {
        ResetAfterSelection();
        if (!m_bCapture)
        {
            {
                CRingLock lock(&m_RingLock);
                // The flag is taken from the format being started and kept, because
                // SelectIdleSetting passes it to the chip again when the stream ends.
                m_bNonPcm = m_CurrentFormat.wFormatTag != WAVE_FORMAT_PCM;
            }
            SetNonPcmModeForStart(2);
        }
    }
    return ntStatus;
}

// Moves the interface to alternate setting 0 once no request is in flight. On a pipe that is
// powered down it does nothing and reports success, so the setting stays as it was.
NTSTATUS CUsbAudioPipeEngine::SelectIdleSetting()
{
    if (InterlockedCompareExchange(&m_lPipeState, 0, 0) != PIPE_STATE_RUN)
        return STATUS_SUCCESS;
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = m_pHalUsb->GetConfigurationDescriptor();
    if (!pConfiguration)
        return STATUS_INVALID_PARAMETER;
    PUSB_INTERFACE_DESCRIPTOR pInterface =
        USBD_ParseConfigurationDescriptorEx(pConfiguration, pConfiguration, m_lInterfaceIndex, 0, -1, -1, -1);
    if (!pInterface || pInterface->bNumEndpoints > PIPE_SELECT_MAX_ENDPOINTS)
        return STATUS_INVALID_PARAMETER;
    USHORT usSize = GET_SELECT_INTERFACE_REQUEST_SIZE(pInterface->bNumEndpoints);
    NTSTATUS ntStatus = m_pHalUsb->BuildSelectInterfaceUrb(pInterface, usSize, m_pSelectUrb);
    if (NT_SUCCESS(ntStatus))
        ntStatus = m_pHalUsb->CallUSBD(m_pSelectUrb);
    // The pipe handle belongs to the setting just left. The flag drops even if the selection
    // failed, so the abort and reset URBs are not sent with an old handle.
    m_bPipeSelected = FALSE;
    InterlockedIncrement((PLONG)&m_Statistics.IdleSelections);
    if (!m_bCapture)
    {
        IUsbAudioChip* pChip = m_pHalUsb->GetChip();
        if (pChip)
            pChip->SetNonPcmMode(m_bNonPcm, 0);
    }
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// Recovery

NTSTATUS CUsbAudioPipeEngine::SignalCompletion(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext)
{
    UNREFERENCED_PARAMETER(pDeviceObject);
    UNREFERENCED_PARAMETER(pIrp);
    // The IRP must not be touched after this: the waiter may give it back as soon as it wakes. The
    // status returned below keeps the I/O manager from finishing it.
    KeSetEvent((PKEVENT)pContext, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one port request and waits until its completion routine has run, so the argument may point
// to the caller's stack. The holder stays the caller's to free.
NTSTATUS CUsbAudioPipeEngine::SendPortRequest(PIRP_HOLDER pHolder, ULONG ulIoControlCode, PVOID pArgument)
{
    KeClearEvent(&pHolder->Event);
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pHolder->Irp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = ulIoControlCode;
    pStack->Parameters.Others.Argument1 = pArgument;
    IoSetCompletionRoutine(pHolder->Irp, SignalCompletion, &pHolder->Event, TRUE, TRUE, TRUE);
    NTSTATUS ntStatus = m_pHalUsb->CallDriver(pHolder->Irp);
    // The completion routine runs in every case; its event says when the IRP is ours again.
    KeWaitForSingleObject(&pHolder->Event, Executive, KernelMode, FALSE, NULL);
    // With STATUS_PENDING the call's own result says nothing about the outcome; the final status
    // is in the IRP, which is readable now that the wait is over.
    if (ntStatus == STATUS_PENDING)
        ntStatus = pHolder->Irp->IoStatus.Status;
    return ntStatus;
}

// Asks the port for its state, then repairs from the outside in: a disabled port has its pipe
// aborted and is reset, and after that the pipe itself is reset. An enabled port goes straight to
// the pipe reset. The callers cancel their requests and wait for them first.
NTSTATUS CUsbAudioPipeEngine::RecoverFromError()
{
    DbgPrint("RecoverFromError m_bCapture = %d\n", m_bCapture);
    InterlockedIncrement((PLONG)&m_Statistics.Recoveries);
    // With every IRP holder in use the recovery fails, but the device is not taken for gone.
    PIRP_HOLDER pHolder = m_pHalUsb->AllocateIrp();
    if (!pHolder)
    {
        InterlockedIncrement((PLONG)&m_Statistics.FailedRecoveries);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ulPortStatus = 0;
    NTSTATUS ntStatus = SendPortRequest(pHolder, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &ulPortStatus);
    m_pHalUsb->FreeIrp(pHolder);
    // If the port's state cannot be read, the recovery fails without marking the device as
    // disconnected, because nothing was learned about it.
    if (!NT_SUCCESS(ntStatus))
    {
        InterlockedIncrement((PLONG)&m_Statistics.FailedRecoveries);
        return ntStatus;
    }

    if (!(ulPortStatus & USBD_PORT_CONNECTED))
    {
        DbgPrint("Device Not Connected bCapture = %d\n", m_bCapture);
        ntStatus = STATUS_DEVICE_NOT_CONNECTED;
    }
    else
    {
        ntStatus = STATUS_SUCCESS;
        if (!(ulPortStatus & USBD_PORT_ENABLED))
        {
            ntStatus = m_bPipeSelected ? m_pHalUsb->CallUSBD(m_pAbortPipeUrb) : STATUS_SUCCESS;
            if (!NT_SUCCESS(ntStatus))
            {
                DbgPrint("Device Abort Pipe Failed\n");
                ntStatus = STATUS_DEVICE_NOT_CONNECTED;
            }
            else
            {
                pHolder = m_pHalUsb->AllocateIrp();
                if (!pHolder)
                    ntStatus = STATUS_UNSUCCESSFUL;
                else
                {
                    ntStatus = SendPortRequest(pHolder, IOCTL_INTERNAL_USB_RESET_PORT, NULL);
                    m_pHalUsb->FreeIrp(pHolder);
                }
                if (!NT_SUCCESS(ntStatus))
                    DbgPrint("Device Reset Port Failed\n");
            }
        }
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = m_bPipeSelected ? m_pHalUsb->CallUSBD(m_pResetPipeUrb) : STATUS_UNSUCCESSFUL;
            if (!NT_SUCCESS(ntStatus))
                DbgPrint("Device Reset Pipe Failed\n");
        }
    }
    if (!NT_SUCCESS(ntStatus))
    {
        m_pHalUsb->SetConnectStatus(FALSE);
        InterlockedIncrement((PLONG)&m_Statistics.FailedRecoveries);
    }
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// Shared pieces of the chip classes

NTSTATUS CUsbAudioPipeEngine::SetRingGeometry(const WAVEFORMATEX* pFormat, ULONG ulFrameBytes,
                                              ULONG ulPacketBytes, ULONG ulRequestBytes, ULONG ulRingBytes)
{
    // Playback requests are read in one piece at a read position that moves by whole requests.
    if (!m_bCapture && ulRequestBytes && ulRingBytes % ulRequestBytes)
        return STATUS_INVALID_PARAMETER;
    // Capture buffers were allocated with the initial request size, so a larger request would have
    // the bus write past their end.
    if (m_bCapture && ulRequestBytes > m_usInitialRequestBytes)
        return STATUS_INVALID_PARAMETER;
    // The buffer must hold the ring and one request more. For 48000 Hz with 4-byte frames that is
    // 11520 + 1920 = 13440, which just fits; 96000 Hz would need 23040 + 3840 = 26880 and is
    // refused with the same allocation.
    if (!m_bCapture && ulRingBytes + ulRequestBytes > m_ulRingAllocated && m_pRingBuffer)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS ntStatus = m_Ring.SetGeometry(ulFrameBytes, ulPacketBytes, ulRequestBytes, ulRingBytes);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    // The format is recorded only after the ring has accepted the sizes, so a refused format
    // leaves the current one in place. This runs under the caller's ring lock, as the thread reads
    // the format under it.
    m_CurrentFormat = *pFormat;
    m_Ring.SetFormatSizes(pFormat);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioPipeEngine::SetPlaybackGeometry(const WAVEFORMATEX* pFormat, ULONG ulFrameBytes)
{
    // A request holds 10 ms of sound, and the ring holds six requests. For 44100 Hz and 4-byte
    // frames the request is 441 * 4 = 1764 bytes, the packet 44 * 4 = 176 and the ring 10584, a
    // whole number of requests as SetRingGeometry demands.
    ULONG ulRequest = (pFormat->nSamplesPerSec / 100) * ulFrameBytes;
    return SetRingGeometry(pFormat, ulFrameBytes, (pFormat->nSamplesPerSec / 1000) * ulFrameBytes, ulRequest,
                           ulRequest * 6);
}

NTSTATUS CUsbAudioPipeEngine::SetKindRates(ULONG ulKind, const WAVEFORMATEX* pFormat, ULONG ulFrameBytes)
{
    // Records what the layout would be without touching the ring, for a kind that does not own it
    // at the moment. At 48000 Hz with 4-byte frames the ring size is 192000 / 100 * 6 = 11520, the
    // same as SetPlaybackGeometry gives.
    m_aulKindFrameBytes[ulKind] = ulFrameBytes;
    m_aulKindRingBytes[ulKind] = (pFormat->nSamplesPerSec * ulFrameBytes / 100) * 6;
    return STATUS_SUCCESS;
}

// Copies the good packets of a finished capture request into the ring and feeds their sizes to the
// rate detection. A detected change lands in m_PendingFormat; the flag that makes the thread act
// on it is raised only if the caller asks for that.
NTSTATUS CUsbAudioPipeEngine::CaptureStereo(PPIPE_REQUEST_SLOT pSlot, BOOLEAN bRaiseRateChange)
{
    FLOATING_POINT_SAVE_AREA save;
    // The floating-point state is saved before the lock is taken and restored after it is freed,
    // and only if the save succeeded.
    NTSTATUS fp = SaveFloatingPointState(&save);
    {
        CRingLock lock(&m_RingLock);
        struct _URB_ISOCH_TRANSFER* pIso = &pSlot->Urb->UrbIsochronousTransfer;
        ULONG ulSum = 0;
        ULONG ulCount = 0;
        // Taken once before the loop, so a request is dropped or kept as a whole. The lengths are
        // still summed for a dropped one.
        BOOLEAN bDropping = m_Ring.m_lDropCount > 0;
        for (ULONG k = 0; k < PIPE_PACKETS_PER_REQUEST && k < pIso->NumberOfPackets; ++k)
        {
            USBD_ISO_PACKET_DESCRIPTOR& p = pIso->IsoPacket[k];
            if (!USBD_SUCCESS(p.Status) || !p.Length)
                continue;
            // Packets lie at fixed distances in the buffer, packet 3 at 3 * 192 = 576 with
            // 192-byte packets. The limit keeps a copy from running into the next packet's place.
            ULONG ulLength = p.Length < m_Ring.m_usPacketBytes ? p.Length : m_Ring.m_usPacketBytes;
            ++ulCount;
            ulSum += ulLength;
            if (bDropping)
                continue;
            m_Ring.CapturePacket(pSlot->CaptureBuffer + (ULONG)m_Ring.m_usPacketBytes * k, ulLength, FALSE);
        }
        // The count falls by one per request. When it goes from 1 to 0 this request's data was
        // dropped, but its lengths already take part in the detection below.
        if (m_Ring.m_lDropCount > 0)
            InterlockedDecrement(&m_Ring.m_lDropCount);
        // Both counters grow for dropped requests as well, so the time a drop takes is still
        // counted as captured.
        m_Ring.m_ullBytesPlayed += pIso->TransferBufferLength;
        m_ullBytesMoved += pIso->TransferBufferLength;
        if (m_Ring.m_lDropCount == 0 && ulCount && m_Ring.DetectRate(ulSum, ulCount, &m_PendingFormat) &&
            bRaiseRateChange)
            InterlockedExchange(&m_Ring.m_lRateChange, 1);
    }
    if (NT_SUCCESS(fp))
        RestoreFloatingPointState(&save);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioPipeEngine::CaptureMono(PPIPE_REQUEST_SLOT pSlot)
{
    CRingLock lock(&m_RingLock);
    struct _URB_ISOCH_TRANSFER* pIso = &pSlot->Urb->UrbIsochronousTransfer;
    for (ULONG k = 0; k < PIPE_PACKETS_PER_REQUEST && k < pIso->NumberOfPackets; ++k)
    {
        USBD_ISO_PACKET_DESCRIPTOR& p = pIso->IsoPacket[k];
        if (!USBD_SUCCESS(p.Status) || !p.Length)
            continue;
        m_Ring.CapturePacket(pSlot->CaptureBuffer + (ULONG)m_Ring.m_usPacketBytes * k, p.Length, TRUE);
    }
    // The ring's counter moves by twice the bytes received, while m_ullBytesMoved counts what came
    // over the bus: 960 bytes add 1920 to the first and 960 to the second.
    m_Ring.m_ullBytesPlayed += 2ull * pIso->TransferBufferLength;
    m_ullBytesMoved += pIso->TransferBufferLength;
    return STATUS_SUCCESS;
}

void CUsbAudioPipeEngine::GetStatistics(PIPE_STATISTICS* pStatistics)
{
    CRingLock lock(&m_RingLock);
    // An exchange of 0 for 0 changes nothing and serves as an atomic read, because the thread
    // raises these counters without the ring lock. The two byte counts at the end are plain reads
    // under the lock.
    pStatistics->Recoveries = (ULONG)InterlockedCompareExchange((PLONG)&m_Statistics.Recoveries, 0, 0);
    pStatistics->FailedRecoveries =
        (ULONG)InterlockedCompareExchange((PLONG)&m_Statistics.FailedRecoveries, 0, 0);
    pStatistics->Starts = (ULONG)InterlockedCompareExchange((PLONG)&m_Statistics.Starts, 0, 0);
    pStatistics->IdleSelections =
        (ULONG)InterlockedCompareExchange((PLONG)&m_Statistics.IdleSelections, 0, 0);
    pStatistics->RateChanges = (ULONG)InterlockedCompareExchange((PLONG)&m_Statistics.RateChanges, 0, 0);
    pStatistics->SubmitFailures =
        (ULONG)InterlockedCompareExchange((PLONG)&m_Statistics.SubmitFailures, 0, 0);
    pStatistics->BytesRefused = m_Statistics.BytesRefused;
    pStatistics->CaptureBytesDropped = m_Ring.m_ulDroppedBytes;
}

ULONGLONG CUsbAudioPipeEngine::BytesMoved()
{
    // The total is 64 bits wide, which a 32-bit processor reads in two halves; the lock keeps a
    // completion from changing it in between.
    CRingLock lock(&m_RingLock);
    return m_ullBytesMoved;
}
