// CSpdifEncoderStream: what the AC-3 and DTS encoder streams share: the chain's interfaces, the input ring,
// the block loop and the two-half output ring.
#include "SpdifEncoderStream.h"

namespace
{
inline ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

// Copies bytes between a straight buffer and a ring from *pulOffset on, wrapping at the ring's end, and
// leaves the offset after them.
VOID RingCopy(PUCHAR pRing, ULONG ulRingBytes, PULONG pulOffset, PUCHAR pLinear, ULONG ulBytes,
              BOOLEAN bIntoRing)
{
    ULONG ulDone = 0;
    while (ulDone < ulBytes)
    {
        const ULONG ulPiece = Smaller(ulBytes - ulDone, ulRingBytes - *pulOffset);
        if (bIntoRing)
        {
            RtlCopyMemory(pRing + *pulOffset, pLinear + ulDone, ulPiece);
        }
        else
        {
            RtlCopyMemory(pLinear + ulDone, pRing + *pulOffset, ulPiece);
        }
        ulDone += ulPiece;
        *pulOffset = (*pulOffset + ulPiece) % ulRingBytes;
    }
}
} // namespace

CSpdifEncoderStream::CSpdifEncoderStream(PUNKNOWN pUnknownOuter, IOutputStream* pNext, ULONG ulBlockFrames,
                                         ULONG ulPeriodFrames)
    : CUnknown(pUnknownOuter), m_ulChannels(0), m_ulBytesPerSample(0), m_pStaging(nullptr), m_pNext(pNext),
      m_pNode(nullptr), m_pSink(nullptr), m_pSource(nullptr), m_pInputRing(nullptr), m_ulInputRingBytes(0),
      m_ulInputWrite(0), m_ulInputRead(0), m_ulInputBuffered(0), m_ulInputFrameBytes(0), m_InputFormat(),
      m_OutputFormat(), m_bInputDrained(TRUE), m_bNextInitialised(FALSE), m_ulBlockFrames(ulBlockFrames),
      m_ulHalfBytes(ulPeriodFrames * SPDIF_OUTPUT_FRAME_BYTES), m_ulCurrentHalf(1), m_aHalf(),
      m_ulOutputRead(0), m_ulOutputPending(0), m_ulDroppedFrames(0), m_ulBursts(0)
{
    if (m_pNext)
    {
        m_pNext->AddRef();
    }
    m_OutputFormat.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    m_OutputFormat.nChannels = 2;
    m_OutputFormat.nSamplesPerSec = SPDIF_RATE;
    m_OutputFormat.wBitsPerSample = 16;
    m_OutputFormat.nBlockAlign = SPDIF_OUTPUT_FRAME_BYTES;
    m_OutputFormat.nAvgBytesPerSec = SPDIF_RATE * SPDIF_OUTPUT_FRAME_BYTES;
}

CSpdifEncoderStream::~CSpdifEncoderStream()
{
    ReleaseNextChainStream(&m_pNext);
    if (m_pSink)
    {
        m_pSink->Release();
        m_pSink = nullptr;
    }
    FreeBuffers();
}

VOID CSpdifEncoderStream::FreeBuffers()
{
    if (m_pInputRing)
    {
        ExFreePoolWithTag(m_pInputRing, SPDIF_INPUT_RING_POOL_TAG);
        m_pInputRing = nullptr;
    }
    m_ulInputRingBytes = 0;
    m_ulInputWrite = m_ulInputRead = m_ulInputBuffered = 0;
    // The subclass destructor frees its encoder; here only the base's part is undone.
}

NTSTATUS CSpdifEncoderStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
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
    else if (IsEqualGUIDAligned(riid, IID_IBufferInfo))
    {
        *ppvObject = static_cast<IBufferInfo*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IStreamSource))
    {
        *ppvObject = static_cast<IStreamSource*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IStreamInput))
    {
        *ppvObject = static_cast<IStreamInput*>(this);
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// IOutputStream

VOID CSpdifEncoderStream::ResetOutput()
{
    PUCHAR pRing = OutputRing();
    if (pRing)
    {
        RtlZeroMemory(pRing, 2 * m_ulHalfBytes);
    }
    // The first half plays as silence while the encoder fills the second.
    m_aHalf[0] = HALF_READY;
    m_aHalf[1] = HALF_FREE;
    m_ulCurrentHalf = 1;
    m_ulOutputRead = 0;
    m_ulOutputPending = 0;
    m_ulDroppedFrames = 0;
    m_ulBursts = 0;
    m_bInputDrained = TRUE;
}

NTSTATUS CSpdifEncoderStream::Init(const WAVEFORMATEX* pFormat)
{
    PAGED_CODE();
    if (!pFormat || !m_pNext)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // A second Init starts from nothing.
    if (m_bNextInitialised)
    {
        m_pNext->Stop();
        m_bNextInitialised = FALSE;
    }
    DeleteEncoder();
    FreeBuffers();

    // 1. The encoder, and the output ring and counters cleared.
    NTSTATUS ntStatus = CreateEncoder(pFormat->wBitsPerSample);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    ResetOutput();

    // 2. The format: PCM, 16-bit samples or 32-bit containers in whole frames, the channels, 48 kHz.
    m_InputFormat = *pFormat;
    const ULONG ulChannels = m_InputFormat.nChannels;
    const ULONG ulBits = m_InputFormat.wBitsPerSample;
    if (m_InputFormat.wFormatTag != WAVE_FORMAT_PCM || !AcceptsChannels(ulChannels) ||
        m_InputFormat.nSamplesPerSec != SPDIF_RATE || (ulBits != 16 && ulBits != 32) ||
        m_InputFormat.nBlockAlign != ulChannels * (ulBits / 8))
    {
        DeleteEncoder();
        return STATUS_INVALID_PARAMETER;
    }
    m_ulChannels = ulChannels;
    m_ulBytesPerSample = ulBits / 8;
    m_ulInputFrameBytes = ulChannels * m_ulBytesPerSample;

    // 3. The input ring.
    const ULONG ulRingBytes = m_ulInputFrameBytes * SPDIF_INPUT_RING_FRAMES;
    m_pInputRing = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, ulRingBytes, SPDIF_INPUT_RING_POOL_TAG));
    if (!m_pInputRing)
    {
        DeleteEncoder();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pInputRing, ulRingBytes);
    m_ulInputRingBytes = ulRingBytes;

    // 4. The next stream takes the bursts as 2-channel 16-bit PCM.
    ntStatus = m_pNext->Init(&m_OutputFormat);
    if (NT_SUCCESS(ntStatus))
    {
        m_bNextInitialised = TRUE;
        // 5. This stream is its producer.
        ntStatus = ConnectChainProducer(m_pNext, static_cast<IStreamSource*>(this));
    }
    if (!NT_SUCCESS(ntStatus))
    {
        if (m_bNextInitialised)
        {
            m_pNext->Stop();
            m_bNextInitialised = FALSE;
        }
        FreeBuffers();
        DeleteEncoder();
        return ntStatus;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSpdifEncoderStream::OutputStop()
{
    PAGED_CODE();
    m_bNextInitialised = FALSE;
    return m_pNext ? m_pNext->Stop() : STATUS_SUCCESS;
}

NTSTATUS CSpdifEncoderStream::Connect(REFIID riid, IUnknown* pNode)
{
    if (!IsEqualGUIDAligned(riid, IID_IAudioNode) || !m_pNext)
    {
        return STATUS_UNSUCCESSFUL;
    }
    if (pNode && !m_pNode)
    {
        m_pNode = static_cast<IAudioNode*>(pNode);
        m_pNode->SetSink(static_cast<IAudioStream*>(this));
        return m_pNext->Connect(IID_IAudioNode, static_cast<IAudioNode*>(this));
    }
    if (!pNode && m_pNode)
    {
        m_pNode->SetSink(nullptr);
        m_pNode = nullptr;
        return m_pNext->Connect(IID_IAudioNode, nullptr);
    }
    return STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------------------------
// IAudioNode, IStreamInput, IBufferInfo

NTSTATUS CSpdifEncoderStream::SetSink(IAudioStream* pSink)
{
    return BindChainSink(&m_pSink, pSink);
}

NTSTATUS CSpdifEncoderStream::Connect(IStreamSource* pSource)
{
    if (pSource && !m_pSource)
    {
        m_pSource = pSource;
        return STATUS_SUCCESS;
    }
    if (!pSource && m_pSource)
    {
        m_pSource = nullptr;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CSpdifEncoderStream::GetWriteOffset(PULONG pulOffset)
{
    if (!pulOffset)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *pulOffset = m_ulInputWrite;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// IAudioStream

NTSTATUS CSpdifEncoderStream::Start()
{
    return m_pSink ? m_pSink->Start() : STATUS_UNSUCCESSFUL;
}

NTSTATUS CSpdifEncoderStream::StreamStop()
{
    return m_pSink ? m_pSink->Stop() : STATUS_UNSUCCESSFUL;
}

NTSTATUS CSpdifEncoderStream::Transfer()
{
    return m_pSink ? m_pSink->Transfer() : STATUS_UNSUCCESSFUL;
}

NTSTATUS CSpdifEncoderStream::GetPosition(PULONG pulFrames)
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
    // The frames queued in the device ring, as the PCM chain reports them: the engine renders until they
    // reach its latency, which is also what keeps the playback pipe's requests full. The input still
    // waiting for its block is left out: counted, it would hold the device queue below a request.
    return m_pSink->GetPosition(pulFrames);
}

NTSTATUS CSpdifEncoderStream::SetPosition(ULONG ulFrames)
{
    if (!m_pSink)
    {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS ntStatus = m_pSink->SetPosition(ulFrames);
    if (!NT_SUCCESS(ntStatus) || !m_pNext || !m_ulInputRingBytes)
    {
        return ntStatus;
    }
    IBufferInfo* pInfo = nullptr;
    if (NT_SUCCESS(m_pNext->QueryInterface(IID_IBufferInfo, reinterpret_cast<PVOID*>(&pInfo))) && pInfo)
    {
        ULONG ulOffset = 0;
        if (NT_SUCCESS(pInfo->GetWriteOffset(&ulOffset)))
        {
            // The next stream's frame position in this ring; the input starts over from there.
            const ULONG ulInput =
                (ulOffset / SPDIF_OUTPUT_FRAME_BYTES * m_ulInputFrameBytes) % m_ulInputRingBytes;
            m_ulInputWrite = m_ulInputRead = ulInput;
            m_ulInputBuffered = 0;
            m_bInputDrained = TRUE;
        }
        pInfo->Release();
    }
    return ntStatus;
}

ULONG CSpdifEncoderStream::HasSpace(ULONG ulFrames)
{
    if (!m_pSink || !m_pSink->HasSpace(ulFrames))
    {
        return 0;
    }
    if (m_bInputDrained)
    {
        return 1;
    }
    return ULONGLONG(ulFrames) * m_ulInputFrameBytes <= FreeInputBytes() ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The data path (timer DPC).

ULONG CSpdifEncoderStream::AppendInput(const UCHAR* pData, ULONG ulBytes)
{
    // Whole frames only, and no more than the ring has room for: the rest is dropped, never written over
    // input that is still to be encoded.
    ulBytes -= ulBytes % m_ulInputFrameBytes;
    const ULONG ulFree = FreeInputBytes();
    if (ulBytes > ulFree)
    {
        m_ulDroppedFrames += (ulBytes - ulFree) / m_ulInputFrameBytes;
        ulBytes = ulFree;
    }
    RingCopy(m_pInputRing, m_ulInputRingBytes, &m_ulInputWrite, const_cast<PUCHAR>(pData), ulBytes, TRUE);
    m_ulInputBuffered += ulBytes;
    return ulBytes;
}

VOID CSpdifEncoderStream::ReleaseHandedHalves()
{
    for (ULONG h = 0; h < 2; h++)
    {
        if (m_aHalf[h] == HALF_HANDED)
        {
            m_aHalf[h] = HALF_FREE;
        }
    }
}

NTSTATUS CSpdifEncoderStream::EncodeAvailable()
{
    NTSTATUS ntStatus = STATUS_SUCCESS;
    const ULONG ulBlockBytes = m_ulBlockFrames * m_ulInputFrameBytes;
    PUCHAR pRing = OutputRing();
    // Every whole block, so that the bursts keep pace with what is handed out; at most a ring's worth (8 AC-3
    // blocks or 4 DTS bursts). A burst starts only in a half the reader has left.
    while (m_ulInputBuffered >= ulBlockBytes)
    {
        HALF_STATE& Half = m_aHalf[m_ulCurrentHalf];
        if (NextBlockStartsBurst())
        {
            if (Half != HALF_FREE)
            {
                break;
            }
            Half = HALF_FILLING;
        }
        RingCopy(m_pInputRing, m_ulInputRingBytes, &m_ulInputRead, m_pStaging, ulBlockBytes, FALSE);
        m_ulInputBuffered -= ulBlockBytes;
        if (m_ulInputBuffered == 0)
        {
            m_bInputDrained = TRUE;
        }
        BOOLEAN bBurstDone = FALSE;
        const NTSTATUS ntBlock = EncodeBlock(pRing + m_ulCurrentHalf * m_ulHalfBytes, &bBurstDone);
        if (ntStatus == STATUS_SUCCESS)
        {
            ntStatus = ntBlock;
        }
        if (bBurstDone)
        {
            Half = HALF_READY;
            m_ulCurrentHalf ^= 1;
            m_ulBursts++;
        }
    }
    return ntStatus;
}

VOID CSpdifEncoderStream::HandOut(PVOID* ppFirst, PULONG pulFirst, PVOID* ppSecond, PULONG pulSecond)
{
    PUCHAR pRing = OutputRing();
    const ULONG ulRingBytes = 2 * m_ulHalfBytes;
    // Only complete halves, from the read offset on, in order.
    ULONG ulReadable = 0;
    ULONG h = m_ulOutputRead / m_ulHalfBytes;
    if (m_aHalf[h] == HALF_READY)
    {
        ulReadable = (h + 1) * m_ulHalfBytes - m_ulOutputRead;
        if (m_aHalf[h ^ 1] == HALF_READY)
        {
            ulReadable += m_ulHalfBytes;
        }
    }
    const ULONG ulAmount = Smaller(ulReadable, m_ulOutputPending);
    if (ulAmount == 0)
    {
        return;
    }
    const ULONG ulFirst = Smaller(ulAmount, ulRingBytes - m_ulOutputRead);
    *ppFirst = pRing + m_ulOutputRead;
    *pulFirst = ulFirst;
    if (ulAmount > ulFirst)
    {
        *ppSecond = pRing;
        *pulSecond = ulAmount - ulFirst;
    }
    // Halves handed out to their end are free for the encoder from the next call on.
    ULONG ulEnd = m_ulOutputRead + ulAmount;
    for (ULONG ulBoundary = (h + 1) * m_ulHalfBytes; ulBoundary <= ulEnd; ulBoundary += m_ulHalfBytes)
    {
        m_aHalf[(ulBoundary / m_ulHalfBytes - 1) & 1] = HALF_HANDED;
    }
    m_ulOutputRead = ulEnd % ulRingBytes;
    m_ulOutputPending -= ulAmount;
}

NTSTATUS CSpdifEncoderStream::GetData(PVOID* ppFirst, PULONG pulFirst, PVOID* ppSecond, PULONG pulSecond)
{
    if (!m_pNode || !ppFirst || !pulFirst || !ppSecond || !pulSecond)
    {
        return STATUS_UNSUCCESSFUL;
    }
    *ppFirst = *ppSecond = nullptr;
    *pulFirst = *pulSecond = 0;
    // Stopped (the DTS stream has no encoder then) or not initialised: nothing to hand out.
    if (!m_pSource || !m_pInputRing || !HasEncoder())
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ReleaseHandedHalves();

    PVOID apRegion[2] = {nullptr, nullptr};
    ULONG aulLength[2] = {0, 0};
    NTSTATUS ntStatus = m_pSource->GetData(&apRegion[0], &aulLength[0], &apRegion[1], &aulLength[1]);
    ULONG ulAppended = 0;
    if (NT_SUCCESS(ntStatus))
    {
        for (ULONG i = 0; i < 2; i++)
        {
            if (apRegion[i] && aulLength[i])
            {
                ulAppended += AppendInput(static_cast<const UCHAR*>(apRegion[i]), aulLength[i]);
            }
        }
    }
    if (ulAppended)
    {
        m_bInputDrained = FALSE;
    }

    ntStatus = EncodeAvailable();
    m_ulOutputPending += ulAppended / m_ulInputFrameBytes * SPDIF_OUTPUT_FRAME_BYTES;
    HandOut(ppFirst, pulFirst, ppSecond, pulSecond);
    return ntStatus;
}

NTSTATUS CSpdifEncoderStream::RenderInto(PVOID pBuffer, ULONG ulLength, PULONG pulPosition)
{
    if (!m_pNode)
    {
        return STATUS_UNSUCCESSFUL;
    }
    if (!pBuffer || !pulPosition || ulLength < SPDIF_OUTPUT_FRAME_BYTES ||
        ulLength % SPDIF_OUTPUT_FRAME_BYTES || *pulPosition >= ulLength ||
        *pulPosition % SPDIF_OUTPUT_FRAME_BYTES || !m_pInputRing || !HasEncoder())
    {
        return STATUS_INVALID_PARAMETER;
    }
    ReleaseHandedHalves();

    // The node renders one block into the input ring at the write offset and wraps there itself.
    const ULONG ulOld = m_ulInputWrite;
    ULONG ulOffset = m_ulInputWrite;
    NTSTATUS ntPull;
    switch (m_ulChannels)
    {
    case 2:
        ntPull = m_pNode->ReadInterleaved2(m_pInputRing, m_ulInputRingBytes, &ulOffset);
        break;
    case 4:
        ntPull = m_pNode->ReadInterleaved4(m_pInputRing, m_ulInputRingBytes, &ulOffset);
        break;
    case 6:
        ntPull = m_pNode->ReadInterleaved6(m_pInputRing, m_ulInputRingBytes, &ulOffset);
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulAppended = 0;
    if (NT_SUCCESS(ntPull) && ulOffset < m_ulInputRingBytes && ulOffset % m_ulInputFrameBytes == 0)
    {
        ulAppended = (ulOffset + m_ulInputRingBytes - ulOld) % m_ulInputRingBytes;
        m_ulInputWrite = ulOffset;
        if (ulAppended > FreeInputBytes())
        {
            // The block overwrote the oldest input: what is left starts at the write offset.
            m_ulDroppedFrames += (ulAppended - FreeInputBytes()) / m_ulInputFrameBytes;
            m_ulInputBuffered = m_ulInputRingBytes;
            m_ulInputRead = m_ulInputWrite;
        }
        else
        {
            m_ulInputBuffered += ulAppended;
        }
    }
    if (ulAppended)
    {
        m_bInputDrained = FALSE;
    }

    const NTSTATUS ntEncode = EncodeAvailable();
    m_ulOutputPending += ulAppended / m_ulInputFrameBytes * SPDIF_OUTPUT_FRAME_BYTES;
    PVOID apRegion[2] = {nullptr, nullptr};
    ULONG aulLength[2] = {0, 0};
    HandOut(&apRegion[0], &aulLength[0], &apRegion[1], &aulLength[1]);
    for (ULONG i = 0; i < 2; i++)
    {
        RingCopy(static_cast<PUCHAR>(pBuffer), ulLength, pulPosition, static_cast<PUCHAR>(apRegion[i]),
                 aulLength[i], TRUE);
    }
    return NT_SUCCESS(ntPull) ? ntEncode : ntPull;
}
