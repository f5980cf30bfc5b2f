// CUsbAudioStream: open with the pipe's format check, close, run, stop, position, CopyTo and CopyFrom.

#include "UsbAudioStreamImpl.h"

// Ties one stream kind to its pipe by passing control calls on and moving audio between the DMA
// buffer, the caller and the pipe's ring. CreateUsbAudioStream calls Init, which sets the pipe
// state that Run requires; Open then stores the format and takes a reference that Close gives
// back. Run clears the ring offset and both positions before it starts the kind. The run state
// guards the rest: copies do nothing and GetPosition answers 0 unless the stream is running, and
// SetFormat is refused while it is.
CUsbAudioStream::CUsbAudioStream(PUNKNOWN Hal, PUSBAUDIOPIPE Pipe, ULONG Kind) : CDmaBuffer(NULL)
{
    m_pHal = Hal;
    m_pPipe = Pipe;
    m_ucKind = (UCHAR)Kind;
    m_lOpen = 0;
    m_bCapture = 0;
    m_bNonPcm = 0;
    m_ulRunState = FRONT_END_STOPPED;
    m_ulPipeState = 0;
    m_ulFrameBytes = 0;
    m_ulRingOffset = 0;
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    m_ulLastPipePosition = 0;
    m_ulBufferPosition = 0;
    m_Callback.Callback = NULL;
    m_Callback.Context = NULL;
}

CUsbAudioStream::~CUsbAudioStream() = default;

// The two bases are separate subobjects, so each interface needs its own cast; returning plain
// this for IID_IDmaChannel would hand out the wrong vtable.
NTSTATUS CUsbAudioStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
        return STATUS_INVALID_PARAMETER;
    *ppvObject = NULL;
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IUsbAudioStream))
        *ppvObject = static_cast<IUsbAudioStream*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IDmaChannel))
        *ppvObject = static_cast<IDmaChannel*>(this);
    else
        return STATUS_INVALID_PARAMETER;
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::Init()
{
    PAGED_CODE();
    m_ulPipeState = PIPE_STATE_RUN;
    return CDmaBuffer::AllocateBuffer((PPORTWAVECYCLIC)NULL);
}

NTSTATUS CUsbAudioStream::Open(const WAVEFORMATEX* pFormat, UCHAR bCapture, UCHAR bNonPcm,
                               FORMAT_CHANGE_CALLBACK* pCallback)
{
    PAGED_CODE();
    if (!pFormat || !m_pPipe)
        return STATUS_INVALID_PARAMETER;
    // Only a capture open may have the caller's format rewritten (to 2 channels, 48000 Hz, 16 bits).
    NTSTATUS ntStatus =
        m_pPipe->CheckFormat(const_cast<WAVEFORMATEX*>(pFormat), m_ucKind, bCapture ? TRUE : FALSE);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    // Testing and setting the flag in one step lets only one of two simultaneous callers open the
    // pipe. A repeated Open keeps the format and callback of the first.
    if (InterlockedExchange(&m_lOpen, 1) != 0)
        return STATUS_SUCCESS; // already open: the pipe is not opened twice
    ntStatus = m_pPipe->Open(pFormat, m_ucKind, pCallback);
    if (!NT_SUCCESS(ntStatus))
    {
        InterlockedExchange(&m_lOpen, 0);
        return ntStatus;
    }
    AddRef(); // held until Close
    // Copied only after CheckFormat, which may have rewritten a capture format. Just the fixed
    // WAVEFORMATEX part is kept, not the extra bytes cbSize may announce.
    RtlCopyMemory(&m_Format, pFormat, sizeof(m_Format));
    // The frame size follows the format, so that a copy before the first SetFormat works on whole frames.
    m_ulFrameBytes = (ULONG)m_Format.wBitsPerSample * m_Format.nChannels / 8;
    m_ulRunState = FRONT_END_STOPPED;
    m_bCapture = bCapture;
    m_bNonPcm = bNonPcm;
    if (pCallback)
        m_Callback = *pCallback;
    return ntStatus;
}

NTSTATUS CUsbAudioStream::Close()
{
    PAGED_CODE();
    // A second Close must end here, or it would drop a reference that Open never took.
    if (!m_lOpen)
        return STATUS_SUCCESS;
    // Stop before the pipe closes: closing the pass-through may restart PCM streaming, and a running kind
    // must not be left behind.
    Stop();
    // The front end is closed whatever the pipe answers; the pipe ends the kind on its side.
    m_pPipe->Close(m_ucKind);
    m_Callback.Callback = NULL;
    m_Callback.Context = NULL;
    InterlockedExchange(&m_lOpen, 0);
    Release(); // the reference taken by Open; may be the last one
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::Run()
{
    PAGED_CODE();
    if (m_ulRunState == FRONT_END_RUNNING)
        return STATUS_SUCCESS;
    if (m_ulRunState != FRONT_END_STOPPED || m_ulPipeState != PIPE_STATE_RUN || !m_pPipe)
        return STATUS_UNSUCCESSFUL;
    // Cleared before the kind starts, so that the first position is measured from 0 and the first
    // copy lands at the ring's start.
    m_ulLastPipePosition = 0;
    m_ulBufferPosition = 0;
    m_ulRingOffset = 0;
    NTSTATUS ntStatus = m_pPipe->StartKind(m_ucKind);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    m_ulRunState = FRONT_END_RUNNING;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::Stop()
{
    PAGED_CODE();
    if (m_ulRunState == FRONT_END_STOPPED)
        return STATUS_SUCCESS;
    NTSTATUS ntStatus = m_pPipe->StopKind(m_ucKind);
    // On failure the state stays running, so a later Stop asks the pipe again.
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    m_ulRunState = FRONT_END_STOPPED;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::Reserved6()
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbAudioStream::Reserved7()
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbAudioStream::Reserved8()
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbAudioStream::SetFormat(const WAVEFORMATEX* pFormat)
{
    PAGED_CODE();
    // The frame size scales positions and copies, so it must not change under a running stream.
    if (m_ulRunState == FRONT_END_RUNNING)
        return STATUS_UNSUCCESSFUL;
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&m_Format, pFormat, sizeof(m_Format));
    // 16 bits on 2 channels give 4 bytes. A result of 0 makes CopyTo and CopyFrom return before
    // they divide by it.
    m_ulFrameBytes = (ULONG)m_Format.wBitsPerSample * m_Format.nChannels / 8;
    return STATUS_SUCCESS;
}

// Turns the pipe's progress since the last call into bytes of the stream's buffer. A full lap of
// the ring between two calls looks like no movement, so it must be called more often than that.
ULONG CUsbAudioStream::GetPosition()
{
    if (m_ulRunState != FRONT_END_RUNNING || m_ulPipeState != PIPE_STATE_RUN)
        return 0;
    ULONG bufferSize = BufferSize();
    if (!bufferSize)
        return m_ulBufferPosition;
    ULONG ring = 0, deviceFrame = 0;
    ULONG p = m_pPipe->GetRingPosition(m_ucKind, &ring, &deviceFrame);
    if (!ring || !deviceFrame)
        return m_ulBufferPosition;
    // Adding ring before subtracting keeps the result from going negative across a wrap: with a
    // ring of 1000, from 900 to 100 is (100 + 1000 - 900) % 1000 = 200.
    ULONG delta = (ULONG)(((ULONGLONG)p + ring - m_ulLastPipePosition % ring) % ring);
    m_ulLastPipePosition = p;
    // Rescales device bytes to stream bytes: 200 bytes in device frames of 8 are 25 frames, or 100
    // bytes in stream frames of 4. The 64-bit product cannot overflow.
    m_ulBufferPosition =
        (ULONG)(((ULONGLONG)m_ulBufferPosition + (ULONGLONG)delta * m_ulFrameBytes / deviceFrame) %
                bufferSize);
    return m_ulBufferPosition;
}

NTSTATUS CUsbAudioStream::SetState(ULONG ulState)
{
    PAGED_CODE();
    m_ulPipeState = ulState;
    if (m_pPipe)
        // A pipe answers only STATUS_SUCCESS.
        m_pPipe->SetPipeState(ulState);
    return STATUS_SUCCESS;
}

// Counts in the pipe's frame size, not m_ulFrameBytes: from offset 4000 in a ring of 4096, 40
// frames of 8 bytes lead to 4320 % 4096 = 224. The callers have checked the running state, which
// Run grants only with a pipe.
void CUsbAudioStream::AdvanceRingOffset(ULONG ulFrames)
{
    ULONG ring = m_pPipe->GetRingSize(m_ucKind, 0);
    if (!ring)
        return;
    m_ulRingOffset =
        (ULONG)(((ULONGLONG)m_ulRingOffset + (ULONGLONG)ulFrames * m_pPipe->GetFrameBytes(m_ucKind)) % ring);
}

void CUsbAudioStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    if (!Destination || !Source || !IsInsideBuffer(Destination, ByteCount) ||
        m_ulRunState != FRONT_END_RUNNING || !m_ulFrameBytes)
        return;
    RtlCopyMemory(Destination, Source, ByteCount);
    ULONG frames = ByteCount / m_ulFrameBytes;
    // Without a ring the pipe gets NULL, not a bare offset posing as an address.
    PUCHAR pRing = m_pPipe->GetRingBuffer(m_ucKind, 0);
    // WriteFrames and ReadFrames always answer 0.
    m_pPipe->WriteFrames(m_ucKind, pRing ? pRing + m_ulRingOffset : NULL, Source, frames);
    AdvanceRingOffset(frames);
}

// Source serves only for the bounds check; the samples come from the pipe's ring at the current
// offset, and the DMA buffer is not touched.
void CUsbAudioStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    if (!Destination || !Source || !IsInsideBuffer(Source, ByteCount) || m_ulRunState != FRONT_END_RUNNING ||
        !m_ulFrameBytes)
        return;
    ULONG frames = ByteCount / m_ulFrameBytes;
    PUCHAR pRing = m_pPipe->GetRingBuffer(m_ucKind, 0);
    // WriteFrames and ReadFrames always answer 0.
    m_pPipe->ReadFrames(m_ucKind, Destination, pRing ? pRing + m_ulRingOffset : NULL, frames);
    AdvanceRingOffset(frames);
}

NTSTATUS CreateUsbAudioStream(PUNKNOWN Hal, PUSBAUDIOPIPE Pipe, ULONG Kind, ULONG PoolTag,
                              CUsbAudioStream** ppStream)
{
    if (!ppStream)
        return STATUS_INVALID_PARAMETER;
    *ppStream = NULL;
    CUsbAudioStream* p = new (NonPagedPool, PoolTag) CUsbAudioStream(Hal, Pipe, Kind);
    if (!p)
        return STATUS_UNSUCCESSFUL;
    // Taken before Init, so that the Release on failure destroys the object.
    p->AddRef();
    NTSTATUS ntStatus = p->Init();
    if (!NT_SUCCESS(ntStatus))
    {
        p->Release();
        return ntStatus;
    }
    *ppStream = p;
    return STATUS_SUCCESS;
}
