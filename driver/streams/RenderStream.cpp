/*
 * Holds the audio of one render pin in a cyclic pool buffer that the port side fills through
 * CopyTo and the engine empties through Pull. The two sides meet only in the ring and its read
 * offset, which is also the position reported to the port. Entering run opens the engine output,
 * creates the engine's sound buffer on first use and starts it; leaving run stops that buffer but
 * keeps it for the next run. State and format changes take the miniport mutex, so the ring, its
 * size and the format do not change under a processing pass. Init must succeed before the stream
 * is used, and the destructor undoes only what Init reached.
 */
#include "RenderStream.h"

#include <string.h>

#include "DmaBuffer.h"
#include "Levels.h"
#include "RingCopy.h"
#include "MiniportStreams.h"
#include "RaisedIrql.h"

// The ring holds a fixed number of frames, so its size depends on channels and sample width but
// not on the rate. For 16-bit stereo it is 4 * RENDER_BUFFER_FRAMES.
ULONG CRenderStream::BufferBytesFor(const WAVEFORMATEX& format)
{
    return static_cast<ULONG>(format.nChannels) * (format.wBitsPerSample / 8) * RENDER_BUFFER_FRAMES;
}

// Null means either a zero size or an exhausted pool. The memory is not cleared here, so callers
// zero it before the ring goes into use.
PUCHAR CRenderStream::NewCyclicBuffer(ULONG cb)
{
    if (cb == 0)
    {
        return nullptr;
    }
    return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, cb, RENDER_POOL_TAG));
}

CRenderStream::~CRenderStream()
{
    IRenderStreamOwner* pOwner = m_pMiniport;
    PKMUTEX pMutex = pOwner ? pOwner->Mutex() : nullptr;
    if (pMutex)
    {
        // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
        KeWaitForSingleObject(pMutex, Executive, KernelMode, FALSE, nullptr);
    }
    // The engine stops pulling before the buffer goes.
    if (m_pSink)
    {
        // Teardown: what fails to stop is released all the same.
        m_pSink->Stop();
    }
    IAudioStream* pSink = m_pSink;
    // The member is emptied before the Release, so nothing that runs during it can find the old
    // pointer here.
    m_pSink = nullptr;
    if (pSink)
    {
        pSink->Release();
    }
    if (m_pSoundBuffer)
    {
        ISoundBuffer* pBuffer = m_pSoundBuffer;
        m_pSoundBuffer = nullptr;
        pBuffer->Stop();
        pBuffer->Release();
    }
    FreeBuffer();
    // m_bCounted is set as the last step of Init, so a stream whose Init failed does not close an
    // output it was never counted for.
    if (m_bCounted && pOwner)
    {
        pOwner->CloseEngineOutput();
    }
    if (pMutex)
    {
        KeReleaseMutex(pMutex, FALSE);
    }
    // This comes after the mutex is given back, because OwnerRelease may drop the last reference
    // to the object that supplied it. Internal streams took no reference in Init and return none.
    if (pOwner && m_lPinKind != kInternalPinKind)
    {
        if (m_bCounted)
        {
            pOwner->StreamClosed();
        }
        pOwner->OwnerRelease();
    }
}

NTSTATUS CRenderStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IMiniportWaveCyclicStream) ||
        IsEqualGUIDAligned(riid, IID_CRenderStream))
    {
        *ppvObject = static_cast<IMiniportWaveCyclicStream*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IDmaChannel))
    {
        *ppvObject = static_cast<IDmaChannel*>(this);
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CRenderStream::Init(IRenderStreamOwner* pOwner, LONG lPinKind, const WAVEFORMATEX* pFormat,
                             ULONG ulDrivesEngine, ULONG ulInternal)
{
    if (!pOwner || !pFormat)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_pMiniport = pOwner;
    m_lPinKind = lPinKind;
    // The reference is taken before the checks that can still fail. The destructor decides by
    // m_pMiniport and m_lPinKind, both already set, so a failing Init needs no undo of its own.
    if (lPinKind != kInternalPinKind)
    {
        pOwner->OwnerAddRef();
    }
    m_State = KSSTATE_STOP;
    m_ulNotifyMs = RENDER_NOTIFY_MS;
    SetReadOffset(0);
    m_ulTransferCount = RENDER_IDLE_TRANSFER_COUNT;
    m_ulFrequency = 0;
    m_pSoundBuffer = nullptr;
    m_pSink = nullptr;
    m_b3D = 0;
    m_b3DAtCreate = 0;
    m_bDrivesEngine = ulDrivesEngine ? 1 : 0;
    m_bInternal = ulInternal ? 1 : 0;
    // Whole-byte samples keep the size formulas in agreement: 20-bit stereo would come to 4 bytes
    // per frame in BufferBytesFor but 5 in Pull.
    if (pFormat->nChannels == 0 || pFormat->wBitsPerSample < 8 || (pFormat->wBitsPerSample % 8) != 0)
    {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AllocateBuffer(BufferBytesFor(*pFormat), nullptr);
    if (!NT_SUCCESS(status))
    {
        return status;
    }
    memcpy(&m_Format, pFormat, sizeof(WAVEFORMATEX));
    m_bCounted = 1;
    return STATUS_SUCCESS;
}

// State and format changes build, start, stop and release the engine buffer's voice chain, which the
// processing pass walks on another processor. The pass runs only while its tick holds the miniport mutex
// (it only tries it), so these run under the mutex and never overlap a pass.
void CRenderStream::LockOwner()
{
    PKMUTEX pMutex = m_pMiniport ? m_pMiniport->Mutex() : nullptr;
    if (pMutex)
    {
        // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
        KeWaitForSingleObject(pMutex, Executive, KernelMode, FALSE, nullptr);
    }
}

void CRenderStream::UnlockOwner()
{
    PKMUTEX pMutex = m_pMiniport ? m_pMiniport->Mutex() : nullptr;
    if (pMutex)
    {
        KeReleaseMutex(pMutex, FALSE);
    }
}

NTSTATUS CRenderStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    LockOwner();
    NTSTATUS status = SetFormatLocked(DataFormat);
    UnlockOwner();
    return status;
}

// The caller must hold the miniport mutex. A change is refused while running, though a paused or
// stopped stream may already own a sound buffer, which then has to accept the new format too.
NTSTATUS CRenderStream::SetFormatLocked(PKSDATAFORMAT DataFormat)
{
    if (m_State == KSSTATE_RUN || !DataFormat || !m_pMiniport)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // The size test comes first so that the wave header copied below is known to lie within the
    // given format block.
    if (DataFormat->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
        !NT_SUCCESS(m_pMiniport->ValidateFormat(DataFormat)))
    {
        return STATUS_UNSUCCESSFUL;
    }
    WAVEFORMATEX format;
    memcpy(&format, &reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(DataFormat)->WaveFormatEx, sizeof(format));
    // Only these three fields count as a change. When they match, the present ring stays, with its
    // contents and read offset.
    if (format.nSamplesPerSec == m_Format.nSamplesPerSec && format.nChannels == m_Format.nChannels &&
        format.wBitsPerSample == m_Format.wBitsPerSample)
    {
        return STATUS_SUCCESS;
    }
    if (format.nChannels == 0 || format.wBitsPerSample < 8 || (format.wBitsPerSample % 8) != 0)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // The new buffer first: a failure leaves the engine buffer and the stream on the old format.
    ULONG cbNew = BufferBytesFor(format);
    PUCHAR pNew = NewCyclicBuffer(cbNew);
    if (!pNew)
    {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(pNew, cbNew);
    if (m_pSoundBuffer)
    {
        ISoundBufferFormat* pFormatInterface = nullptr;
        NTSTATUS status = m_pSoundBuffer->QueryInterface(IID_ISoundBufferFormat,
                                                         reinterpret_cast<PVOID*>(&pFormatInterface));
        // A sound buffer that does not offer the format interface counts as having refused the
        // change, because it would go on reading the ring in the old layout.
        HRESULT hr =
            NT_SUCCESS(status) && pFormatInterface ? pFormatInterface->SetFormat(&format) : E_NOINTERFACE;
        if (pFormatInterface)
        {
            pFormatInterface->Release();
        }
        if (FAILED(hr))
        {
            ExFreePoolWithTag(pNew, RENDER_POOL_TAG);
            return STATUS_UNSUCCESSFUL;
        }
    }
    // Pull works from the ring, its size, the offset and the format together, so all four have to
    // change within the same hold of the mutex.
    PUCHAR pOld = m_pDmaBuffer;
    m_pDmaBuffer = pNew;
    m_ulDmaSize = cbNew;
    SetReadOffset(0);
    if (pOld)
    {
        ExFreePoolWithTag(pOld, RENDER_POOL_TAG);
    }
    m_Format = format;
    return STATUS_SUCCESS;
}

// The requested interval is ignored and the fixed period returned. The frame count is rounded down
// before it is turned into bytes, so FrameSize is a whole number of frames: with a period of 10
// ms, 11025 Hz would give 110 frames, or 440 bytes in 16-bit stereo.
ULONG CRenderStream::SetNotificationFreq(ULONG /*Interval*/, PULONG FrameSize)
{
    if (FrameSize)
    {
        *FrameSize = m_Format.nSamplesPerSec * RENDER_NOTIFY_MS / 1000 * (m_Format.wBitsPerSample / 8) *
                     m_Format.nChannels;
    }
    return m_ulNotifyMs;
}

// The read offset is left alone, so a pause resumes where it stopped; only the stop state sets it
// back to 0.
void CRenderStream::LeaveRun()
{
    m_ulTransferCount = RENDER_IDLE_TRANSFER_COUNT;
    if (m_pSoundBuffer)
    {
        m_pSoundBuffer->Stop();
        m_ullBytesPulled = 0;
    }
}

NTSTATUS CRenderStream::SetState(KSSTATE State)
{
    LockOwner();
    NTSTATUS status = SetStateLocked(State);
    UnlockOwner();
    return status;
}

NTSTATUS CRenderStream::SetStateLocked(KSSTATE State)
{
    // Acquire is folded into pause, so moving between those two is no change and m_State never
    // holds acquire.
    if (State == KSSTATE_ACQUIRE)
    {
        State = KSSTATE_PAUSE;
    }
    if (State == m_State)
    {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    switch (State)
    {
    case KSSTATE_STOP:
        // A direct stop from run stops the engine buffer as a pause would.
        if (m_State == KSSTATE_RUN)
        {
            LeaveRun();
        }
        SetReadOffset(0);
        break;
    case KSSTATE_PAUSE:
        if (m_State == KSSTATE_RUN)
        {
            LeaveRun();
        }
        break;
    case KSSTATE_RUN: {
        if (!m_pDmaBuffer)
        {
            return STATUS_UNSUCCESSFUL;
        }
        // The order matters: the engine output is opened before the sound buffer is made, and
        // EnsureSoundBuffer's success guarantees that m_pSoundBuffer is not null when Start is
        // called on it.
        status = m_pMiniport->StartEngineOutput();
        if (NT_SUCCESS(status))
        {
            status = EnsureSoundBuffer();
        }
        if (NT_SUCCESS(status))
        {
            status = EngineResultToStatus(m_pSoundBuffer->Start());
        }
        if (!NT_SUCCESS(status))
        {
            // Not running: a later run tries again.
            return status;
        }
        m_ulTransferCount = BufferSize();
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    m_State = State;
    return status;
}

NTSTATUS CRenderStream::GetPosition(PULONG Position)
{
    if (!Position)
    {
        return STATUS_INVALID_PARAMETER;
    }
    IEngineHost* pHost = m_pMiniport ? m_pMiniport->EngineHost() : nullptr;
    // A stream that drives the engine runs a tick before answering, so the offset read below
    // includes whatever that tick pulled.
    if (m_bDrivesEngine && pHost && m_pMiniport->EngineRunning())
    {
        // The tick runs at DISPATCH_LEVEL, as from the timer.
        CRaisedIrql Raised;
        pHost->Tick();
    }
    // The pass moves the offset on another processor.
    *Position = ReadOffset();
    return STATUS_SUCCESS;
}

NTSTATUS CRenderStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition)
{
    return NormalizeStreamPosition(m_Format, PhysicalPosition);
}

void CRenderStream::Silence(PVOID Buffer, ULONG ByteCount)
{
    if (!IsInsideRange(m_pDmaBuffer, m_ulDmaSize, Buffer, ByteCount))
    {
        return;
    }
    // 8-bit PCM is unsigned with its midpoint at 0x80, while wider samples are signed and rest at
    // 0.
    memset(Buffer, m_Format.wBitsPerSample == 8 ? 0x80 : 0, ByteCount);
}

// The new ring is allocated before the old one is freed, so a failure leaves the stream with the
// ring it had. This method takes no mutex itself.
NTSTATUS CRenderStream::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS /*PhysicalAddressConstraint*/)
{
    PUCHAR pNew = NewCyclicBuffer(BufferSize);
    if (!pNew)
    {
        return BufferSize ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(pNew, BufferSize);
    PUCHAR pOld = m_pDmaBuffer;
    m_pDmaBuffer = pNew;
    m_ulDmaSize = BufferSize;
    SetReadOffset(0);
    if (pOld)
    {
        ExFreePoolWithTag(pOld, RENDER_POOL_TAG);
    }
    return STATUS_SUCCESS;
}

// Calling it again is harmless, as the pointer and size are cleared. Pull then delivers silence
// instead of reading a ring.
void CRenderStream::FreeBuffer()
{
    if (m_pDmaBuffer)
    {
        ExFreePoolWithTag(m_pDmaBuffer, RENDER_POOL_TAG);
    }
    m_pDmaBuffer = nullptr;
    m_ulDmaSize = 0;
    SetReadOffset(0);
}

// The ring is ordinary pool memory that the processor copies from, so there is no device address
// to report.
PHYSICAL_ADDRESS CRenderStream::PhysicalAddress()
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    return address;
}

// A request that fails the range check is dropped whole, not trimmed to the part that would fit.
void CRenderStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    if (!Source || !IsInsideRange(m_pDmaBuffer, m_ulDmaSize, Destination, ByteCount))
    {
        return;
    }
    memmove(Destination, Source, ByteCount);
}

// Copies the next ulFrames from the ring in the stream's own format and moves the read offset on,
// which is how playback progress reaches GetPosition. pDestination must have room for the full
// count; for 16-bit stereo, 480 frames take 1920 bytes.
NTSTATUS CRenderStream::Pull(PVOID pDestination, ULONG ulFrames)
{
    if (!pDestination)
    {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulFrameBytes = static_cast<ULONG>(m_Format.wBitsPerSample) * m_Format.nChannels / 8;
    // The product is formed in 64 bits so that a large frame count cannot wrap.
    ULONGLONG ullBytes = static_cast<ULONGLONG>(ulFrames) * ulFrameBytes;
    PUCHAR pOut = static_cast<PUCHAR>(pDestination);
    // Without a ring the engine still gets a full block of silence and a success code, and neither
    // the offset nor the pulled total moves.
    if (!m_pDmaBuffer || m_ulDmaSize == 0)
    {
        memset(pOut, m_Format.wBitsPerSample == 8 ? 0x80 : 0, static_cast<size_t>(ullBytes));
        return STATUS_SUCCESS;
    }
    // No underrun test: the engine plays what the buffer holds.
    ULONG ulOffset = CopyFromRing(pOut, m_pDmaBuffer, m_ulDmaSize, ReadOffset(), ullBytes);
    SetReadOffset(ulOffset);
    m_ullBytesPulled += ullBytes;
    return STATUS_SUCCESS;
}

NTSTATUS CRenderStream::SetSink(IAudioStream* pSink)
{
    if (pSink)
    {
        // The new sink is referenced before the old one is released, so setting the same sink
        // again cannot drop its last reference in between.
        pSink->AddRef();
    }
    IAudioStream* pOld = m_pSink;
    m_pSink = pSink;
    if (pOld)
    {
        pOld->Release();
    }
    return STATUS_SUCCESS;
}

// Creates the sound buffer on the first run only. It then survives pauses and stops until the
// destructor releases it, with SetFormatLocked adjusting it in place.
NTSTATUS CRenderStream::EnsureSoundBuffer()
{
    if (m_pSoundBuffer)
    {
        return STATUS_SUCCESS;
    }
    ISoundEngine* pEngine = m_pMiniport ? m_pMiniport->SoundEngine() : nullptr;
    if (!pEngine)
    {
        return STATUS_UNSUCCESSFUL;
    }
    m_b3DAtCreate = m_b3D;
    ISoundBuffer* pCreated = nullptr;
    HRESULT hr;
    if (m_bInternal)
    {
        hr = pEngine->CreateStereoSource(&pCreated, static_cast<IAudioNode*>(this), &m_Format, nullptr);
    }
    else
    {
        hr = pEngine->CreateSoundBuffer(&pCreated, static_cast<IAudioNode*>(this), &m_Format, m_b3D, 0,
                                        nullptr);
    }
    if (FAILED(hr))
    {
        return EngineResultToStatus(hr);
    }
    if (!pCreated)
    {
        return STATUS_UNSUCCESSFUL;
    }
    ISoundBuffer* pBuffer = nullptr;
    NTSTATUS status = pCreated->QueryInterface(IID_ISoundBuffer, reinterpret_cast<PVOID*>(&pBuffer));
    // The creation reference is dropped whether or not the query worked. On success m_pSoundBuffer
    // keeps the one that QueryInterface returned.
    pCreated->Release();
    if (!NT_SUCCESS(status) || !pBuffer)
    {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_pSoundBuffer = pBuffer;
    // Levels stored before the buffer existed are applied now. A mono stream still sets channels 0
    // and 1, a 6-channel stream sets 0 to 5, and the loop stops at 8.
    ULONG ulChannels = m_Format.nChannels > 2 ? m_Format.nChannels : 2;
    for (ULONG i = 0; i < ulChannels && i < 8; i++)
    {
        m_pSoundBuffer->SetChannelVolume(static_cast<LONG>(i), DbToLinear(m_alLevel[i], m_alLevel2[i]));
    }
    return STATUS_SUCCESS;
}

// The cast does no lookup, so pStream must really be a CRenderStream.
ULONG RenderStreamReadOffset(IMiniportWaveCyclicStream* pStream)
{
    return static_cast<CRenderStream*>(pStream)->ReadOffset();
}
