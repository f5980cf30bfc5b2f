// CCaptureStream: Init, states, position, the converter's Write and the cyclic buffer.
#include "CaptureStream.h"

#include "MiniportOwners.h"
#include "MiniportStreams.h"
#include "RaisedIrql.h"

namespace
{

// Fills in the two derived fields from rate, depth and channels: 48000 Hz, 16 bits, 2 channels
// gives 16 * 2 / 8 = 4 bytes a frame and 192000 bytes a second.
void CompleteFormat(WAVEFORMATEX& Format)
{
    Format.nBlockAlign = static_cast<USHORT>(Format.wBitsPerSample * Format.nChannels / 8);
    Format.nAvgBytesPerSec = Format.nSamplesPerSec * Format.nBlockAlign;
}

} // namespace

CCaptureStream::CCaptureStream(PUNKNOWN pUnknownOuter)
    : CDmaBuffer(pUnknownOuter), m_pMiniport(nullptr), m_State(KSSTATE_STOP), m_ulNotifyMs(CAPTURE_NOTIFY_MS),
      m_llLastNotify(0), m_pTap(nullptr), m_Ring{}, m_pConverter(nullptr), m_Format{}, m_SourceFormat{},
      m_bRegistered(FALSE), m_bCounted(FALSE)
{
}

// The order matters: Teardown still needs the miniport to give up the client slot, and the buffer
// goes last because a Service pass could write into it until the slot is free.
CCaptureStream::~CCaptureStream()
{
    Teardown();
    if (m_pMiniport)
    {
        // Only a stream marked by MarkCounted reports its close, so one that was never counted
        // leaves the miniport's totals alone.
        if (m_bCounted)
        {
            m_pMiniport->CaptureStreamClosed();
            m_pMiniport->StreamClosed();
        }
        m_pMiniport->OwnerRelease();
        m_pMiniport = nullptr;
    }
    FreeBuffer();
}

NTSTATUS CCaptureStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return QueryStreamInterface(riid, ppvObject, static_cast<IMiniportWaveCyclicStream*>(this),
                                static_cast<IDmaChannel*>(this));
}

// Shared by the destructor and a failed Init. Each step clears its flag or pointer, so a second
// call does nothing. The slot is given up before the converter is released, because Write uses the
// converter.
void CCaptureStream::Teardown()
{
    if (m_pMiniport && m_bRegistered && m_pMiniport->CaptureProcessor())
    {
        // Takes the miniport mutex: no Service pass writes through this stream meanwhile.
        if (m_pTap && m_State == KSSTATE_RUN)
        {
            m_pTap->StopClient(this);
        }
        m_pMiniport->CaptureProcessor()->RemoveClient(this);
    }
    m_bRegistered = FALSE;
    if (m_pTap)
    {
        m_pTap->Release();
        m_pTap = nullptr;
    }
    if (m_pConverter)
    {
        m_pConverter->Release();
        m_pConverter = nullptr;
    }
}

void CCaptureStream::SetRingFormat(const WAVEFORMATEX& Format)
{
    m_Ring.Format.wFormatTag = Format.wFormatTag;
    m_Ring.Format.nChannels = Format.nChannels;
    m_Ring.Format.nSamplesPerSec = Format.nSamplesPerSec;
    m_Ring.Format.nAvgBytesPerSec = Format.nAvgBytesPerSec;
    m_Ring.Format.nBlockAlign = Format.nBlockAlign;
    m_Ring.Format.wBitsPerSample = Format.wBitsPerSample;
}

// Runs whenever either side of the conversion changes: from Init, SetFormat and FormatChanged. The
// source's frame size is completed here since FormatChanged replaces only rate, depth and
// channels, and Write divides by that size.
NTSTATUS CCaptureStream::InitConverter()
{
    if (!m_pConverter)
    {
        return STATUS_UNSUCCESSFUL;
    }
    CompleteFormat(m_SourceFormat);
    CAPTURE_SRC_INIT Block;
    Block.pRing = &m_Ring;
    RtlCopyMemory(&Block.Source, &m_SourceFormat, sizeof(Block.Source));
    return m_pConverter->Init(&Block, sizeof(Block));
}

// The buffer exists before the stream becomes a client, and the converter comes last; until it is
// there, Write drops its data. On failure, the buffer and the miniport reference stay for the
// destructor to release.
NTSTATUS CCaptureStream::Init(ICaptureStreamOwner* pMiniport, const WAVEFORMATEX* pFormat)
{
    PAGED_CODE();
    if (!pMiniport || !pFormat)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_State = KSSTATE_STOP;
    m_pMiniport = pMiniport;
    m_pMiniport->OwnerAddRef();
    m_pMiniport->LockConfiguration();

    m_ulNotifyMs = CAPTURE_NOTIFY_MS;
    RtlCopyMemory(&m_Format, pFormat, sizeof(WAVEFORMATEX));
    m_Format.cbSize = 0;
    // The source starts out as the client's own format. AddClient gets it by non-const pointer and
    // may change it, so from then on it describes what Write receives, while m_Format describes
    // the cyclic buffer.
    m_SourceFormat = m_Format;
    CompleteFormat(m_Format);
    SetRingFormat(m_Format);

    NTSTATUS ntStatus = m_pMiniport->CaptureProcessor() ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(ntStatus))
    {
        // At 48000 Hz, 16 bits, stereo: 48000 / 11025 = 4 steps, 4 * 256 * 16 / 8 * 2 = 4096
        // bytes, about 21 ms of sound.
        ntStatus = AllocateBuffer(
            CaptureStreamBufferBytes(m_Format.nSamplesPerSec, m_Format.wBitsPerSample, m_Format.nChannels),
            nullptr);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = m_pMiniport->CaptureProcessor()->AddClient(this, &m_SourceFormat);
        // Teardown removes the client only when this is set, so a refused AddClient is not
        // followed by a RemoveClient.
        m_bRegistered = NT_SUCCESS(ntStatus);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = m_pMiniport->CaptureProcessor()->QueryInterface(IID_ICaptureTap,
                                                                   reinterpret_cast<PVOID*>(&m_pTap));
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = CreateSampleRateConverter(&m_pConverter, nullptr);
        if (NT_SUCCESS(ntStatus) && !m_pConverter)
        {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = InitConverter();
    }
    if (!NT_SUCCESS(ntStatus))
    {
        DbgPrint("Capture Fail\n");
        Teardown();
    }
    DbgPrint("Capture completed\n");
    m_pMiniport->UnlockConfiguration();
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// IMiniportWaveCyclicStream.

NTSTATUS CCaptureStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    PWAVEFORMATEX pWave = nullptr;
    // A running stream is refused, since its buffer would be replaced while Service writes into
    // it.
    if (m_State == KSSTATE_RUN || !m_pMiniport ||
        !NT_SUCCESS(m_pMiniport->ValidateFormat(TRUE, DataFormat, &pWave)))
    {
        return STATUS_UNSUCCESSFUL;
    }
    // With the same rate, channels and depth, the buffer keeps its contents and write offset.
    if (pWave->nSamplesPerSec == m_Format.nSamplesPerSec && pWave->nChannels == m_Format.nChannels &&
        pWave->wBitsPerSample == m_Format.wBitsPerSample)
    {
        return STATUS_SUCCESS;
    }
    // A stopped stream takes the new format whole: buffer, ring and converter follow it.
    m_pMiniport->LockConfiguration();
    WAVEFORMATEX Format;
    RtlCopyMemory(&Format, pWave, sizeof(Format));
    Format.cbSize = 0;
    CompleteFormat(Format);
    // AllocateBuffer frees the old buffer only once it has the new one, so when memory runs out
    // the stream keeps its former buffer and format.
    NTSTATUS ntStatus = AllocateBuffer(
        CaptureStreamBufferBytes(Format.nSamplesPerSec, Format.wBitsPerSample, Format.nChannels), nullptr);
    if (NT_SUCCESS(ntStatus))
    {
        m_Format = Format;
        SetRingFormat(m_Format);
        ntStatus = InitConverter();
    }
    m_pMiniport->UnlockConfiguration();
    return NT_SUCCESS(ntStatus) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The requested interval is ignored: notices come every 10 ms. FrameSize receives the bytes of
// that time in the client's format, e.g. 480 frames * 2 * 2 = 1920 at 48000 Hz, 16 bits, stereo.
// The frame count rounds down, so 11025 Hz gives 110.
ULONG CCaptureStream::SetNotificationFreq(ULONG Interval, PULONG FrameSize)
{
    UNREFERENCED_PARAMETER(Interval);
    if (FrameSize)
    {
        *FrameSize = m_Format.nSamplesPerSec * 10 / 1000 * (m_Format.wBitsPerSample / 8) * m_Format.nChannels;
    }
    return CAPTURE_NOTIFY_MS;
}

NTSTATUS CCaptureStream::SetState(KSSTATE State)
{
    PAGED_CODE();
    if (State == m_State)
    {
        return STATUS_SUCCESS;
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Leaving RUN for any other state stops the client first. The states other than RUN are merely
    // recorded.
    if (m_State == KSSTATE_RUN && m_pTap)
    {
        DbgPrint("Capture stop\n");
        m_pTap->StopClient(this);
    }
    if (State == KSSTATE_RUN)
    {
        // Restarts the notice clock, so that the first notice after a start waits a full interval.
        m_llLastNotify = PcGetTimeInterval(0);
        DbgPrint("Capture start\n");
        ntStatus = m_pTap ? m_pTap->StartClient(this) : STATUS_INVALID_DEVICE_STATE;
        // m_State is left as it was on a failed start: RUN has to mean that StartClient succeeded,
        // because Teardown and SetFormat rely on it.
        if (!NT_SUCCESS(ntStatus))
        {
            return ntStatus;
        }
    }
    m_State = State;
    return ntStatus;
}

NTSTATUS CCaptureStream::GetPosition(PULONG Position)
{
    if (!Position)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Runs a capture pass now, so the position includes what arrived since the last timer tick.
    if (m_pTap)
    {
        // Service runs at DISPATCH_LEVEL, as from the timer.
        CRaisedIrql Raised;
        m_pTap->Service();
    }
    // The converter stores the offset from the timer's Service on another processor.
    *Position = static_cast<ULONG>(ReadNoFence(reinterpret_cast<volatile LONG*>(&m_Ring.ulWriteOffset)));
    return STATUS_SUCCESS;
}

NTSTATUS CCaptureStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition)
{
    // Uses the client's format, not the source's, because the position counts bytes of the cyclic
    // buffer.
    return NormalizeStreamPosition(m_Format, PhysicalPosition);
}

void CCaptureStream::Silence(PVOID Buffer, ULONG ByteCount)
{
    // The depth matters because silence in 8-bit PCM is 128, while wider samples use 0.
    SilenceInBuffer(Buffer, ByteCount, m_Format.wBitsPerSample);
}

// ---------------------------------------------------------------------------------------------------------------
// The cyclic buffer.

NTSTATUS CCaptureStream::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint)
{
    // No device transfers into this buffer; the converter fills it with the processor, so its
    // physical address is of no concern.
    UNREFERENCED_PARAMETER(PhysicalAddressConstraint);
    if (!BufferSize)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Nonpaged, because the converter writes here at DISPATCH_LEVEL, where a page fault is not
    // allowed.
    PUCHAR pNew = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, BufferSize, CAPTURE_STREAM_BUFFER_TAG));
    if (!pNew)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pNew, BufferSize);
    FreeBuffer();
    m_pBuffer = pNew;
    m_ulAllocatedSize = m_ulBufferSize = BufferSize;
    m_Ring.pBase = pNew;
    m_Ring.ulSize = BufferSize;
    // The converter writes from the new buffer's start.
    m_Ring.ulWriteOffset = 0;
    return STATUS_SUCCESS;
}

void CCaptureStream::FreeBuffer()
{
    // The ring is cleared along with the buffer: Write tests m_Ring.pBase and so stops using freed
    // memory. Calling this without a buffer is harmless.
    if (m_pBuffer)
    {
        ExFreePoolWithTag(m_pBuffer, CAPTURE_STREAM_BUFFER_TAG);
        m_pBuffer = nullptr;
    }
    m_ulAllocatedSize = m_ulBufferSize = 0;
    m_Ring.pBase = nullptr;
    m_Ring.ulSize = 0;
    m_Ring.ulWriteOffset = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// ICaptureClient.

NTSTATUS CCaptureStream::Write(PVOID pData, ULONG ulBytes)
{
    // Reports success while the stream is not ready, so the block is dropped without an error for
    // the capture processor.
    if (!m_pConverter || !m_Ring.pBase || !m_SourceFormat.nBlockAlign)
    {
        return STATUS_SUCCESS;
    }
    // The converter takes whole source frames; a trailing part of a frame is dropped, e.g. 1922
    // bytes at 4 a frame pass as 480 frames.
    m_pConverter->Process(pData, ulBytes / m_SourceFormat.nBlockAlign);
    // Times are in 100 ns units, so 10 ms is 100000. The check runs only when data arrives, and
    // the clock restarts from now rather than from the due time, so a late block causes one
    // notice, not a burst.
    if (PcGetTimeInterval(m_llLastNotify) >= ULONGLONG(m_ulNotifyMs) * 10000)
    {
        m_llLastNotify = PcGetTimeInterval(0);
        m_pMiniport->NotifyCaptureService();
    }
    return STATUS_SUCCESS;
}

// Only the source side of the converter follows the change. The client's format and the cyclic
// buffer stay the same, so the reader of the stream notices nothing.
NTSTATUS CCaptureStream::FormatChanged(WAVEFORMATEX* pFormat)
{
    if (!pFormat || pFormat->nSamplesPerSec == m_SourceFormat.nSamplesPerSec)
    {
        return STATUS_SUCCESS;
    }
    m_pMiniport->LockConfiguration();
    m_SourceFormat.nSamplesPerSec = pFormat->nSamplesPerSec;
    m_SourceFormat.wBitsPerSample = pFormat->wBitsPerSample;
    m_SourceFormat.nChannels = pFormat->nChannels;
    NTSTATUS ntStatus = InitConverter();
    m_pMiniport->UnlockConfiguration();
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
