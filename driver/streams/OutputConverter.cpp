// COutputConverterStream: the staging ring, the chain's shape and the regions handed down.
#include "OutputConverter.h"

#include "EngineHost.h"
#include "MiniportOwners.h"
#include "encoders/SpdifEncoderStream.h"

// The stream takes its own reference on pNext and leaves the caller's untouched. pMiniport and
// pHost are stored without one, so both must outlive this object, whose destructor still calls
// them.
COutputConverterStream::COutputConverterStream(PUNKNOWN pUnknownOuter, IOutputConverterOwner* pMiniport,
                                               CEngineHost* pHost, IOutputStream* pNext)
    : CUnknown(pUnknownOuter), m_pMiniport(pMiniport), m_pHost(pHost), m_pNext(pNext)
{
    if (m_pNext)
    {
        m_pNext->AddRef();
    }
}

COutputConverterStream* NewOutputConverterStream(IOutputConverterOwner* pMiniport, CEngineHost* pHost,
                                                 IOutputStream* pNext)
{
    COutputConverterStream* p = new (NonPagedPool, OUTPUT_CONVERTER_POOL_TAG)
        COutputConverterStream(nullptr, pMiniport, pHost, pNext);
    if (p)
    {
        // CUnknown starts its count at zero, so this is the one reference the caller receives.
        p->NonDelegatingAddRef();
    }
    return p;
}

COutputConverterStream::~COutputConverterStream()
{
    if (m_pHost)
    {
        m_pHost->ConverterClosed(this);
    }
    // The next stream is unhooked and stopped before the ring is freed, because GetData hands out
    // pointers straight into that ring.
    ReleaseNextChainStream(&m_pNext);
    if (m_pSink)
    {
        m_pSink->Release();
        m_pSink = nullptr;
    }
    FreeRing();
    if (m_pMiniport)
    {
        m_pMiniport->SetOutputOpen(0);
    }
}

void COutputConverterStream::FreeRing()
{
    if (m_pRing)
    {
        ExFreePool(m_pRing);
        m_pRing = nullptr;
    }
    // The zero size also makes SetPosition skip its remainder, which would otherwise divide by
    // zero.
    m_ulRingBytes = 0;
}

NTSTATUS COutputConverterStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IOutputStream))
    {
        *ppvObject = static_cast<IOutputStream*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IAudioStream))
    {
        *ppvObject = static_cast<IAudioStream*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IAudioNode))
    {
        *ppvObject = static_cast<IAudioNode*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IStreamSource))
    {
        *ppvObject = static_cast<IStreamSource*>(this);
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

// Builds the staging ring in the engine's format, settles what the next stream will receive,
// initialises it and links it back here as its producer. Once the ring is allocated, each failure
// frees it again, and the miniport is told that the output is open only after the last step has
// succeeded.
NTSTATUS COutputConverterStream::Init(const WAVEFORMATEX* pFormat)
{
    PAGED_CODE();
    if (!pFormat || !m_pNext || !m_pMiniport)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulWriteOffset = 0;
    m_pNode = nullptr;
    m_bRunning = FALSE;
    m_Format = *pFormat;
    const ULONG ulChannels = m_Format.nChannels;
    // These are the channel counts for which GetData has an interleaved read, which is why its
    // default case can stand for 8.
    if (ulChannels != 2 && ulChannels != 4 && ulChannels != 6 && ulChannels != 8)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Six channels of 16 bits make 6 * 2 = 12 bytes per frame.
    m_ulFrameBytes = ulChannels * (m_Format.wBitsPerSample / 8);
    FreeRing();
    const ULONG ulRingBytes = OutputRingBytes(m_Format.nSamplesPerSec, m_ulFrameBytes);
    if (ulRingBytes == 0)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_pRing = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, ulRingBytes, OUTPUT_RING_POOL_TAG));
    if (!m_pRing)
    {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(m_pRing, ulRingBytes);
    m_ulRingBytes = ulRingBytes;

    m_pMiniport->GetOutputFormat(&m_OutFormat, nullptr);
    if (m_OutFormat.wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF || m_OutFormat.wFormatTag == WAVE_FORMAT_DTS)
    {
        // The encoder stream joins the chain between this stream and the engine output stream, takes the
        // engine's PCM as it is and gives the next stream the 2-channel bursts itself.
        IOutputStream* pEncoder = m_OutFormat.wFormatTag == WAVE_FORMAT_DTS ? NewDtsEncoderStream(m_pNext)
                                                                            : NewAc3EncoderStream(m_pNext);
        if (!pEncoder)
        {
            FreeRing();
            return STATUS_INVALID_PARAMETER;
        }
        // The encoder was created around the old next stream. This stream gives up its own
        // reference to that one and holds the encoder's in its place, so later calls go through
        // the encoder.
        m_pNext->Release();
        m_pNext = pEncoder;
        // From here on the encoder is handled like a PCM stream in the engine's own format. The
        // next frame size therefore equals this ring's, and the rate comparison below cannot fail.
        m_OutFormat = m_Format;
    }

    NTSTATUS ntStatus = m_pNext->Init(&m_OutFormat);
    if (!NT_SUCCESS(ntStatus))
    {
        FreeRing();
        return ntStatus;
    }
    m_bNextInitialised = TRUE;

    ntStatus = ConnectChainProducer(m_pNext, static_cast<IStreamSource*>(this));
    // Nothing in this stream resamples, so an engine at 48000 Hz in front of an output at 44100 Hz
    // is refused. The producer link made just before is undone first, as it points at this object.
    if (NT_SUCCESS(ntStatus) && m_Format.nSamplesPerSec != m_OutFormat.nSamplesPerSec)
    {
        ConnectChainProducer(m_pNext, nullptr);
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(ntStatus))
    {
        m_pNext->Stop();
        m_bNextInitialised = FALSE;
        FreeRing();
        return ntStatus;
    }
    m_ulNextFrameBytes = m_OutFormat.nChannels * (m_OutFormat.wBitsPerSample / 8);
    m_pMiniport->SetOutputOpen(1);
    return STATUS_SUCCESS;
}

// Links both neighbours: the mixer node gets this stream as its sink, and the next stream gets
// this object as its node. The interface id is the only check on pNode, since static_cast looks
// nothing up, so the caller must pass a genuine IAudioNode pointer.
NTSTATUS COutputConverterStream::Connect(REFIID riid, IUnknown* pNode)
{
    if (!IsEqualGUIDAligned(riid, IID_IAudioNode) || !pNode || !m_pNext)
    {
        return STATUS_UNSUCCESSFUL;
    }
    m_pNode = static_cast<IAudioNode*>(pNode);
    m_pNode->SetSink(static_cast<IAudioStream*>(this));
    return m_pNext->Connect(IID_IAudioNode, static_cast<IAudioNode*>(this));
}

NTSTATUS COutputConverterStream::SetSink(IAudioStream* pSink)
{
    return BindChainSink(&m_pSink, pSink);
}

NTSTATUS COutputConverterStream::Start()
{
    if (!m_pSink)
    {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS ntStatus = m_pSink->Start();
    if (NT_SUCCESS(ntStatus))
    {
        // The flag follows the sink's result, so a failed start leaves it as it was; StreamStop
        // does the same.
        m_bRunning = TRUE;
    }
    return ntStatus;
}

NTSTATUS COutputConverterStream::StreamStop()
{
    if (!m_pSink)
    {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS ntStatus = m_pSink->Stop();
    if (NT_SUCCESS(ntStatus))
    {
        m_bRunning = FALSE;
    }
    return ntStatus;
}

NTSTATUS COutputConverterStream::Transfer()
{
    return m_pSink ? m_pSink->Transfer() : STATUS_UNSUCCESSFUL;
}

NTSTATUS COutputConverterStream::GetPosition(PULONG pulFrames)
{
    if (!pulFrames)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *pulFrames = 0;
    if (!m_pSink)
    {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ulFrames = 0;
    NTSTATUS ntStatus = m_pSink->GetPosition(&ulFrames);
    if (NT_SUCCESS(ntStatus))
    {
        *pulFrames = ulFrames;
    }
    return ntStatus;
}

// Moves the sink first, then lines the staging ring up with the offset the next stream reports, so
// that the next rendered block starts at the matching frame.
NTSTATUS COutputConverterStream::SetPosition(ULONG ulFrames)
{
    if (!m_pSink)
    {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS ntStatus = m_pSink->SetPosition(ulFrames);
    // Both sizes are divisors below. With 4-byte frames in the next stream and 12-byte frames
    // here, a reported offset of 400 is frame 100 and becomes 1200, wrapped to this ring's size.
    if (NT_SUCCESS(ntStatus) && m_pNext && m_ulNextFrameBytes && m_ulRingBytes)
    {
        IBufferInfo* pInfo = nullptr;
        // A next stream without IBufferInfo leaves the write offset alone, and the call still
        // returns the sink's result.
        if (NT_SUCCESS(m_pNext->QueryInterface(IID_IBufferInfo, reinterpret_cast<PVOID*>(&pInfo))) && pInfo)
        {
            ULONG ulOffset = 0;
            if (NT_SUCCESS(pInfo->GetWriteOffset(&ulOffset)))
            {
                // The same frame position in this ring.
                m_ulWriteOffset = (ulOffset / m_ulNextFrameBytes * m_ulFrameBytes) % m_ulRingBytes;
            }
            pInfo->Release();
        }
    }
    return ntStatus;
}

ULONG COutputConverterStream::HasSpace(ULONG ulFrames)
{
    return m_pSink ? m_pSink->HasSpace(ulFrames) : 0;
}

// Succeeds even when there is no ring: after FreeRing the caller gets a null address with size 0.
NTSTATUS COutputConverterStream::GetBuffer(PVOID* ppAddress, PULONG pulSize, OUTPUT_BUFFER_FORMAT* pFormat)
{
    if (!ppAddress || !pulSize || !pFormat)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppAddress = m_pRing;
    *pulSize = m_ulRingBytes;
    RtlZeroMemory(pFormat, sizeof(*pFormat));
    pFormat->Format = m_Format;
    return STATUS_SUCCESS;
}

NTSTATUS COutputConverterStream::GetWriteOffset(PULONG pulOffset)
{
    if (!pulOffset)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *pulOffset = m_ulWriteOffset;
    return STATUS_SUCCESS;
}

// Has the mixer render one block into the ring at the write offset, then describes what was
// written as one or two regions. The regions point into the ring itself, so the caller has to
// consume them before later blocks come round and overwrite them.
NTSTATUS COutputConverterStream::GetData(PVOID* ppFirst, PULONG pulFirst, PVOID* ppSecond, PULONG pulSecond)
{
    if (!m_pNode || !m_pRing || !ppFirst || !pulFirst || !ppSecond || !pulSecond)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // The mixer advances m_ulWriteOffset itself. The old value marks where the block starts and is
    // put back if the block is rejected.
    const ULONG ulOld = m_ulWriteOffset;
    NTSTATUS ntStatus;
    switch (m_Format.nChannels)
    {
    case 2:
        ntStatus = m_pNode->ReadInterleaved2(m_pRing, m_ulRingBytes, &m_ulWriteOffset);
        break;
    case 4:
        ntStatus = m_pNode->ReadInterleaved4(m_pRing, m_ulRingBytes, &m_ulWriteOffset);
        break;
    case 6:
        ntStatus = m_pNode->ReadInterleaved6(m_pRing, m_ulRingBytes, &m_ulWriteOffset);
        break;
    default:
        ntStatus = m_pNode->ReadInterleaved8(m_pRing, m_ulRingBytes, &m_ulWriteOffset);
        break;
    }
    if (!NT_SUCCESS(ntStatus))
    {
        m_ulWriteOffset = ulOld;
        return ntStatus;
    }
    // A producer that leaves the offset outside the ring gets nothing passed on.
    if (m_ulWriteOffset >= m_ulRingBytes)
    {
        m_ulWriteOffset = ulOld;
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG ulNew = m_ulWriteOffset;
    // In a ring of 1000 bytes, moving from 900 to 100 gives 100 bytes at the end and 100 at the
    // start. Moving from 200 to 300 gives a single region of 100. Equal offsets mean an empty
    // block, so a block must stay shorter than the whole ring.
    if (ulNew >= ulOld)
    {
        *ppFirst = m_pRing + ulOld;
        *pulFirst = ulNew - ulOld;
        *ppSecond = nullptr;
        *pulSecond = 0;
    }
    else
    {
        *ppFirst = m_pRing + ulOld;
        *pulFirst = m_ulRingBytes - ulOld;
        *ppSecond = m_pRing;
        *pulSecond = ulNew;
    }
    return ntStatus;
}
