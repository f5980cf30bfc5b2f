// CDirectStream: Init, states, the tick that feeds front end 2, position and the cyclic buffer.
#include "DirectStream.h"

#include "AdapterExtension.h"
#include "MiniportOwners.h"
#include "MiniportStreams.h"
#include "OsClass.h"
#include "PeriodicTimer.h"

// Feeds a client's wave-cyclic buffer straight into a USB front end, with the front end's own
// position as the clock. Init opens the front end and gives both sides a buffer of the same size;
// entering KSSTATE_RUN takes a timer slot and starts the front end. Each tick then copies as many
// bytes as that position advanced and moves the read offset that GetPosition reports. State and
// power changes meet under the miniport's configuration lock, while the tick runs without it, so
// the timer slot has to be given back before the front end or the buffer goes away.
ULONG DirectStreamBufferBytes(ULONG ulOsClass)
{
    // At 48000 Hz, 16 bits and two channels, 192 bytes a millisecond, 3072 bytes last 16 ms and
    // 8192 bytes about 43 ms.
    return ulOsClass == 4 || ulOsClass == 5 ? 3072 : 8192;
}

CDirectStream::CDirectStream(PUNKNOWN pUnknownOuter)
    : CDmaBuffer(pUnknownOuter), m_pMiniport(nullptr), m_lPinKind(0), m_State(KSSTATE_STOP),
      m_pTimer(nullptr), m_ulTimerSlot(DIRECT_STREAM_NO_SLOT),
      m_ulNotifyMs(DIRECT_STREAM_NOTIFY_MS), m_Format{}, m_ulReadOffset(0), m_pFrontEnd(nullptr),
      m_pFrontEndDma(nullptr), m_OpenFormat{}, m_ulFrontEndSize(0), m_ulFrontEndPos(0),
      m_bFrontEndOpen(FALSE), m_bCounted(FALSE), m_bSuspended(FALSE)
{
}

CDirectStream::~CDirectStream()
{
    // The power hook is set only by MarkCounted, so a stream that was never counted has nothing to
    // withdraw.
    if (m_pMiniport && m_bCounted)
    {
        // No power change reaches the stream from here on.
        m_pMiniport->LockConfiguration();
        // The miniport has one place for the hook and the latest MarkCounted takes it, so it is
        // cleared only while it still names this stream.
        if (m_pMiniport->DirectStreamPower().Context == this)
        {
            m_pMiniport->DirectStreamPower().Routine = nullptr;
            m_pMiniport->DirectStreamPower().Context = nullptr;
        }
        m_pMiniport->UnlockConfiguration();
    }
    // Tick uses the front end, its channel and the cyclic buffer, so the slot goes back before
    // Teardown and FreeBuffer take those away.
    if (m_ulTimerSlot != DIRECT_STREAM_NO_SLOT && m_pTimer)
    {
        m_pTimer->RemoveCallback(m_ulTimerSlot);
        m_ulTimerSlot = DIRECT_STREAM_NO_SLOT;
    }
    Teardown();
    // Freed here under the tag it was allocated with. The base destructor frees a leftover buffer
    // under DMABUFFER_TAG, and now finds a null pointer instead.
    FreeBuffer();
    // Null after a failed Init, which has already given its reference back.
    if (m_pMiniport)
    {
        if (m_bCounted)
        {
            m_pMiniport->DirectStreamClosed();
            m_pMiniport->StreamClosed();
        }
        // The reference goes last, because the two close reports above still need the miniport.
        m_pMiniport->OwnerRelease();
        m_pMiniport = nullptr;
    }
}

NTSTATUS CDirectStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return QueryStreamInterface(riid, ppvObject, static_cast<IMiniportWaveCyclicStream*>(this),
                                static_cast<IDmaChannel*>(this));
}

void CDirectStream::Teardown()
{
    // The channel reference came from the front end's QueryInterface and is dropped before the
    // front end is closed.
    if (m_pFrontEndDma)
    {
        m_pFrontEndDma->Release();
        m_pFrontEndDma = nullptr;
    }
    if (m_pFrontEnd)
    {
        // Pointer and flag are cleared before Close, so a second Teardown, as in the destructor
        // after a failed Init, finds nothing to do. Close is called only for an open that
        // succeeded.
        IUsbAudioStream* pFrontEnd = m_pFrontEnd;
        m_pFrontEnd = nullptr;
        if (m_bFrontEndOpen)
        {
            m_bFrontEndOpen = FALSE;
            pFrontEnd->Close();
        }
    }
}

NTSTATUS CDirectStream::Init(IDirectStreamOwner* pMiniport, ULONG ulPinKind, PKSDATAFORMAT pDataFormat,
                             IAdapterCommon* pAdapterCommon)
{
    // Each step below runs only if the one before it succeeded, so ntStatus carries the first
    // failure down to the single cleanup at the end.
    PAGED_CODE();
    if (!pMiniport || !pDataFormat || !pAdapterCommon)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_pMiniport = pMiniport;
    m_pMiniport->OwnerAddRef();
    m_lPinKind = static_cast<LONG>(ulPinKind);
    m_State = KSSTATE_STOP;
    m_ulNotifyMs = DIRECT_STREAM_NOTIFY_MS;
    m_ulReadOffset = 0;

    PDEVICE_OBJECT pDevice = pAdapterCommon->GetDeviceObject();
    // A missing timer does not fail Init; it makes StartFeed fail when the client asks for
    // KSSTATE_RUN.
    m_pTimer = pDevice ? GetAdapterExtension(pDevice)->m_pTimer : nullptr;

    PWAVEFORMATEX pWave = nullptr;
    NTSTATUS ntStatus = m_pMiniport->ValidateFormat(FALSE, pDataFormat, &pWave);
    if (NT_SUCCESS(ntStatus))
    {
        // Only the WAVEFORMATEX head is kept, and cbSize is cleared because no extension bytes
        // follow the copy.
        RtlCopyMemory(&m_Format, pWave, sizeof(WAVEFORMATEX));
        m_Format.cbSize = 0;
        m_OpenFormat = m_Format;

        STREAM_OPEN_REQUEST Request;
        RtlZeroMemory(&Request, sizeof(Request));
        Request.NonPcm = 1;
        Request.Format = m_Format;
        ntStatus = pAdapterCommon->OpenStream(&Request, &m_pFrontEnd);
        // Success without a pointer counts as a failure, so the later steps can use m_pFrontEnd
        // unchecked.
        if (NT_SUCCESS(ntStatus) && !m_pFrontEnd)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        m_bFrontEndOpen = NT_SUCCESS(ntStatus);
    }
    if (NT_SUCCESS(ntStatus))
    {
        m_ulFrontEndSize = DirectStreamBufferBytes(GetOsClass());
        ntStatus = m_pFrontEnd->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&m_pFrontEndDma));
        if (NT_SUCCESS(ntStatus) && !m_pFrontEndDma)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = m_pFrontEndDma->AllocateBuffer(m_ulFrontEndSize, nullptr);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = m_pFrontEnd->SetFormat(&m_OpenFormat);
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Starts at the front end's size, but the two may differ later: SetBufferSize can change
        // how much of this buffer is used, which MoveSpan allows for.
        ntStatus = AllocateBuffer(m_ulFrontEndSize, nullptr);
    }
    if (!NT_SUCCESS(ntStatus))
    {
        // Nothing is left, and the destructor does not report a stream the miniport never counted.
        Teardown();
        FreeBuffer();
        m_pMiniport->OwnerRelease();
        m_pMiniport = nullptr;
    }
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// IMiniportWaveCyclicStream.

NTSTATUS CDirectStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    PWAVEFORMATEX pWave = nullptr;
    // No change while running; a refused format leaves m_Format as it was.
    if (m_State == KSSTATE_RUN || !m_pMiniport ||
        !NT_SUCCESS(m_pMiniport->ValidateFormat(FALSE, DataFormat, &pWave)))
    {
        return STATUS_UNSUCCESSFUL;
    }
    if (pWave->nSamplesPerSec == m_Format.nSamplesPerSec && pWave->nChannels == m_Format.nChannels &&
        pWave->wBitsPerSample == m_Format.wBitsPerSample)
    {
        return STATUS_SUCCESS;
    }
    // The front end keeps the format it was opened with.
    RtlCopyMemory(&m_Format, pWave, sizeof(WAVEFORMATEX));
    m_Format.cbSize = 0;
    return STATUS_SUCCESS;
}

ULONG CDirectStream::SetNotificationFreq(ULONG Interval, PULONG FrameSize)
{
    UNREFERENCED_PARAMETER(Interval);
    // The requested interval is ignored and the period is fixed at 2 ms. For 48000 Hz, 16 bits,
    // two channels: 48000 * 2 / 1000 = 96 frames, times 2 bytes, times 2 channels, gives 384
    // bytes. At 44100 Hz the division drops the remainder: 88 frames, 352 bytes.
    if (FrameSize)
    {
        *FrameSize = m_Format.nSamplesPerSec * 2 / 1000 * (m_Format.wBitsPerSample / 8) * m_Format.nChannels;
    }
    return DIRECT_STREAM_NOTIFY_MS;
}

NTSTATUS CDirectStream::SetState(KSSTATE State)
{
    PAGED_CODE();
    if (!m_pMiniport)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // Under the miniport mutex, as the power notification.
    m_pMiniport->LockConfiguration();
    const NTSTATUS ntStatus = SetStateLocked(State);
    m_pMiniport->UnlockConfiguration();
    return ntStatus;
}

NTSTATUS CDirectStream::SetStateLocked(KSSTATE State)
{
    // Asking for the current state changes nothing, so a running stream never takes a second timer
    // slot.
    if (State == m_State)
    {
        return STATUS_SUCCESS;
    }
    if (State == KSSTATE_RUN)
    {
        if (!m_pBuffer || !m_pFrontEnd)
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (m_ulTimerSlot == DIRECT_STREAM_NO_SLOT)
        {
            // m_State becomes KSSTATE_RUN only after this succeeds. A failed start keeps the old
            // state, and a tick that arrives in between sees a state other than RUN and moves
            // nothing.
            NTSTATUS ntStatus = StartFeed();
            if (!NT_SUCCESS(ntStatus))
            {
                return ntStatus;
            }
        }
    }
    else if (m_State == KSSTATE_RUN)
    {
        // Leaving RUN for any other state stops the feed. The suspend mark goes too, or a later
        // return to D0 would restart a stream the client has stopped.
        StopFeed();
        m_bSuspended = FALSE;
    }
    m_State = State;
    return STATUS_SUCCESS;
}

NTSTATUS CDirectStream::StartFeed()
{
    // The front end's position starts from 0 at its Run; so does the last one seen, or the first tick would
    // send the rest of the buffer again.
    m_ulFrontEndPos = 0;
    TIMER_CALLBACK_ENTRY Entry;
    Entry.Cookie = ULONG(-1);
    Entry.Context = this;
    Entry.Callback = TimerTick;
    // The slot is taken first and returned if Run fails, so the tick and the front end are either
    // both on or both off.
    NTSTATUS ntStatus = m_pTimer ? m_pTimer->AddCallback(&Entry, &m_ulTimerSlot) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(ntStatus))
    {
        m_ulTimerSlot = DIRECT_STREAM_NO_SLOT;
        return ntStatus;
    }
    ntStatus = m_pFrontEnd->Run();
    if (!NT_SUCCESS(ntStatus))
    {
        m_pTimer->RemoveCallback(m_ulTimerSlot);
        m_ulTimerSlot = DIRECT_STREAM_NO_SLOT;
    }
    return ntStatus;
}

void CDirectStream::StopFeed()
{
    // The removal waits out a running tick.
    if (m_ulTimerSlot != DIRECT_STREAM_NO_SLOT)
    {
        m_pTimer->RemoveCallback(m_ulTimerSlot);
        m_ulTimerSlot = DIRECT_STREAM_NO_SLOT;
    }
    // Only after the tick is gone, because the tick reads the front end's position.
    if (m_pFrontEnd)
    {
        // A front end that fails to stop is stopped again by its Close.
        m_pFrontEnd->Stop();
    }
}

void CDirectStream::MarkCounted()
{
    // Needs a successful Init, as m_pMiniport is used unchecked. From here on the destructor
    // reports the close to the miniport.
    m_bCounted = TRUE;
    m_pMiniport->LockConfiguration();
    m_pMiniport->DirectStreamPower().Routine = PowerHook;
    m_pMiniport->DirectStreamPower().Context = this;
    m_pMiniport->UnlockConfiguration();
}

VOID CDirectStream::PowerHook(PVOID Context, ULONG ulDeviceState)
{
    static_cast<CDirectStream*>(Context)->SetPowerState(ulDeviceState);
}

void CDirectStream::SetPowerState(ULONG ulState)
{
    PAGED_CODE();
    // m_State stays KSSTATE_RUN through a suspension, so any other value means there is nothing to
    // stop or to resume.
    if (m_State != KSSTATE_RUN)
    {
        return;
    }
    if (ulState == PowerDeviceD0)
    {
        if (m_bSuspended)
        {
            // The front end starts the pipe's stream again. A start that fails leaves the stream silent
            // until the client runs it anew; the power notification has no one to tell.
            m_bSuspended = FALSE;
            if (m_pFrontEnd && m_pBuffer)
            {
                StartFeed();
            }
        }
    }
    else if (!m_bSuspended)
    {
        // The flag makes this happen once per power-down: D2 followed by D3 stops the feed only at
        // D2.
        StopFeed();
        m_bSuspended = TRUE;
    }
}

NTSTATUS CDirectStream::GetPosition(PULONG Position)
{
    if (!Position)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The tick stores the offset on another processor.
    *Position = static_cast<ULONG>(ReadNoFence(reinterpret_cast<volatile LONG*>(&m_ulReadOffset)));
    return STATUS_SUCCESS;
}

NTSTATUS CDirectStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition)
{
    return NormalizeStreamPosition(m_Format, PhysicalPosition);
}

void CDirectStream::Silence(PVOID Buffer, ULONG ByteCount)
{
    SilenceInBuffer(Buffer, ByteCount, m_Format.wBitsPerSample);
}

// ---------------------------------------------------------------------------------------------------------------
// The tick.

NTSTATUS CDirectStream::TimerTick(PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    return static_cast<CDirectStream*>(Context)->Tick();
}

void CDirectStream::MoveSpan(PUCHAR pFrontEndBase, ULONG ulStart, ULONG ulLength)
{
    // The cyclic buffer's size as the client wraps it; a span longer than the buffer wraps it again.
    ULONG ulSize = BufferSize();
    // SetBufferSize stores whatever it is given, so the size is held to what was really allocated
    // before it bounds a copy.
    if (ulSize > m_ulAllocatedSize)
    {
        ulSize = m_ulAllocatedSize;
    }
    if (!ulSize)
    {
        return;
    }
    // An offset left past the end after the client shortened the buffer starts over at 0. This
    // also keeps every piece below at least one byte long, so the loop ends.
    ULONG ulReadOffset = m_ulReadOffset < ulSize ? m_ulReadOffset : 0;
    while (ulLength)
    {
        // With a size of 3072, an offset of 3000 and 200 bytes to move, the first piece is 72
        // bytes up to the end, the second 128 bytes from the start, and the new offset is 128.
        const ULONG ulPiece = ulLength < ulSize - ulReadOffset ? ulLength : ulSize - ulReadOffset;
        m_pFrontEndDma->CopyTo(pFrontEndBase + ulStart, m_pBuffer + ulReadOffset, ulPiece);
        ulStart += ulPiece;
        ulLength -= ulPiece;
        ulReadOffset += ulPiece;
        if (ulReadOffset == ulSize)
        {
            // The position never reads as the buffer's size.
            ulReadOffset = 0;
        }
    }
    // Stored once, after the copying, so GetPosition sees only the finished result of a span.
    WriteNoFence(reinterpret_cast<volatile LONG*>(&m_ulReadOffset), static_cast<LONG>(ulReadOffset));
}

NTSTATUS CDirectStream::Tick()
{
    if (m_State != KSSTATE_RUN || !m_pFrontEnd || !m_pFrontEndDma || !m_pBuffer)
    {
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR pBase = static_cast<PUCHAR>(m_pFrontEndDma->SystemAddress());
    // The stretch between the last position and this one has just been consumed; it is refilled
    // now and reached again one lap later. Positions tell the distance only within one lap, so
    // ticks have to come more often than the front end's buffer goes round.
    const ULONG ulPosition = m_pFrontEnd->GetPosition();
    if (pBase && ulPosition < m_ulFrontEndSize && m_ulFrontEndPos < m_ulFrontEndSize)
    {
        if (ulPosition >= m_ulFrontEndPos)
        {
            MoveSpan(pBase, m_ulFrontEndPos, ulPosition - m_ulFrontEndPos);
        }
        else
        {
            // The position wrapped. With a size of 8192, going from 8000 to 200 refills 192 bytes
            // at the end and 200 at the start, 392 in all. The order matters, as each span
            // continues from the read offset the previous one left.
            MoveSpan(pBase, m_ulFrontEndPos, m_ulFrontEndSize - m_ulFrontEndPos);
            MoveSpan(pBase, 0, ulPosition);
        }
    }
    // A position outside the buffer moves no data, and the next tick measures from 0.
    m_ulFrontEndPos = ulPosition < m_ulFrontEndSize ? ulPosition : 0;
    m_pMiniport->NotifyCaptureService();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// The cyclic buffer.

NTSTATUS CDirectStream::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint)
{
    UNREFERENCED_PARAMETER(PhysicalAddressConstraint);
    if (!BufferSize)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The new buffer is obtained before the old one is freed, so a failed allocation leaves the
    // old buffer and its sizes in place.
    PUCHAR pNew = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, BufferSize, DIRECT_STREAM_BUFFER_TAG));
    if (!pNew)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pNew, BufferSize);
    FreeBuffer();
    m_pBuffer = pNew;
    // Set after FreeBuffer, which zeroes both sizes.
    m_ulAllocatedSize = m_ulBufferSize = BufferSize;
    m_ulReadOffset = 0;
    return STATUS_SUCCESS;
}

void CDirectStream::FreeBuffer()
{
    if (m_pBuffer)
    {
        ExFreePoolWithTag(m_pBuffer, DIRECT_STREAM_BUFFER_TAG);
        m_pBuffer = nullptr;
    }
    // With the sizes at zero, MoveSpan returns before it copies and SystemAddress answers null.
    m_ulAllocatedSize = m_ulBufferSize = 0;
    m_ulReadOffset = 0;
}

// ---------------------------------------------------------------------------------------------------------------
