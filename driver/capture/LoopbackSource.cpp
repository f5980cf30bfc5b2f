// CLoopbackSource: the engine output's device buffer read back as 16-bit stereo.
#include "LoopbackSource.h"

#include "CaptureProcessor.h"

namespace
{

// Bytes per sample of a render format: wider samples travel in 4-byte containers.
ULONG SampleBytes(ULONG ulBits)
{
    return ulBits > 16 ? 4 : 2;
}

// Clamps to -32767..32767, the same limit on both sides: 30000 + 10000 becomes 32767, and -32768
// becomes -32767.
LONG Saturate(LONG lValue)
{
    return lValue > 32767 ? 32767 : (lValue < -32767 ? -32767 : lValue);
}

} // namespace

// The default of 48000 Hz, 16-bit stereo gives SetNotify a valid format to report before any
// render stream is attached. Read fails until then.
void CLoopbackSource::Init()
{
    m_pRender = nullptr;
    m_pBuffer = nullptr;
    m_ulSize = 0;
    m_ulReadOffset = 0;
    m_Notify.pfnNotify = nullptr;
    m_Notify.pContext = nullptr;
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    m_Format.wFormatTag = WAVE_FORMAT_PCM;
    m_Format.nChannels = 2;
    m_Format.nSamplesPerSec = 48000;
    m_Format.wBitsPerSample = 16;
    m_Format.nBlockAlign = 4;
    m_Format.nAvgBytesPerSec = 48000 * 4;
    m_ulChannels = 2;
    m_ulFrameBytes = 4;
    m_bActive = FALSE;
    m_bPrimed = FALSE;
}

// Forgets the read position before the callback, so that the next Read starts afresh at the render
// stream's current write offset.
void CLoopbackSource::Notify()
{
    if (m_Notify.pfnNotify && m_Notify.pContext)
    {
        m_bPrimed = FALSE;
        // A notice to the capture processor, which handles its own failures.
        m_Notify.pfnNotify(m_Notify.pContext, &m_Format);
    }
}

BOOLEAN CLoopbackSource::SetActive(BOOLEAN bActive)
{
    // Any nonzero value counts as TRUE, so that going from 1 to 2 is no change and sends no second
    // notice.
    bActive = bActive ? TRUE : FALSE;
    if (bActive != m_bActive)
    {
        m_bActive = bActive;
        Notify();
    }
    return m_bActive;
}

// One render stream at a time: a second attach fails until the first is detached. No reference is
// taken here, so the stream must be detached before it goes away. Detaching drops whichever stream
// is attached, without looking at pRender.
NTSTATUS CLoopbackSource::AttachRenderStream(IBufferInfo* pRender, BOOLEAN bAttach)
{
    if (bAttach)
    {
        if (m_pRender || !pRender)
        {
            return STATUS_UNSUCCESSFUL;
        }
        // The record is 20 bytes; the format is its first 18.
        PVOID pAddress = nullptr;
        ULONG ulSize = 0;
        OUTPUT_BUFFER_FORMAT Record;
        RtlZeroMemory(&Record, sizeof(Record));
        // Nothing is stored until this succeeds, so a failed attach leaves the source as it was.
        NTSTATUS ntStatus = pRender->GetBuffer(&pAddress, &ulSize, &Record);
        if (!NT_SUCCESS(ntStatus))
        {
            return ntStatus;
        }
        m_pRender = pRender;
        m_pBuffer = static_cast<PUCHAR>(pAddress);
        m_ulSize = ulSize;
        m_ulReadOffset = 0;
        RtlCopyMemory(&m_Format, &Record.Format, sizeof(WAVEFORMATEX));
        m_ulChannels = m_Format.nChannels;
        // Two frame sizes that can differ: this one counts 4-byte containers and steps through the
        // ring, while nBlockAlign counts bare sample bits. For 24-bit stereo they are 8 and 6.
        m_ulFrameBytes = m_ulChannels * SampleBytes(m_Format.wBitsPerSample);
        m_Format.nBlockAlign = static_cast<USHORT>(m_ulChannels * m_Format.wBitsPerSample / 8);
        m_Format.nAvgBytesPerSec = m_Format.nBlockAlign * m_Format.nSamplesPerSec;
        // An inactive source stays quiet here; SetActive sends the notice when it is switched on.
        if (m_bActive)
        {
            Notify();
        }
        return STATUS_SUCCESS;
    }
    if (!m_pRender)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // The format is kept, so SetNotify goes on reporting that of the last stream.
    m_pRender = nullptr;
    m_pBuffer = nullptr;
    m_ulSize = 0;
    m_bPrimed = FALSE;
    return STATUS_SUCCESS;
}

void CLoopbackSource::SetNotify(const LOOPBACK_NOTIFY* pNotify, WAVEFORMATEX* pFormat)
{
    if (pNotify)
    {
        m_Notify = *pNotify;
    }
    else
    {
        m_Notify.pfnNotify = nullptr;
        m_Notify.pContext = nullptr;
    }
    // A new listener starts at the live position instead of where the previous one stopped
    // reading.
    m_bPrimed = FALSE;
    if (pNotify && pFormat)
    {
        RtlCopyMemory(pFormat, &m_Format, sizeof(WAVEFORMATEX));
    }
}

// On entry *pulBytes is the room in the destination, on return the bytes produced, in 4-byte
// frames of 16-bit stereo whatever the render format. With bMix the samples are added to those
// already there; otherwise they replace them. The rate is not converted.
NTSTATUS CLoopbackSource::Read(PVOID pDestination, PULONG pulBytes, BOOLEAN bMix)
{
    if (!pulBytes)
    {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG ulWanted = *pulBytes / 4;
    *pulBytes = 0;
    if (!m_pRender || !m_pBuffer || !m_ulFrameBytes || m_ulSize < m_ulFrameBytes)
    {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ulWrite = 0;
    NTSTATUS ntStatus = m_pRender->GetWriteOffset(&ulWrite);
    if (!NT_SUCCESS(ntStatus))
    {
        // Without a write offset the distance to the reader is unknown, so the next successful
        // Read has to set its start again.
        m_bPrimed = FALSE;
        return ntStatus;
    }
    // Whole frames of a whole-frame ring: an offset never lands inside a frame or past the end.
    const ULONG ulRing = m_ulSize - m_ulSize % m_ulFrameBytes;
    // With 8-byte frames, a buffer of 4100 bytes is used as a ring of 4096, and a write offset of
    // 13 counts as 8, leaving out the unfinished frame.
    ulWrite -= ulWrite % m_ulFrameBytes;
    if (ulWrite >= ulRing)
    {
        ulWrite = 0;
    }
    // The first Read only marks the start and yields no bytes, so that sound already lying in the
    // ring is not captured.
    if (!m_bPrimed)
    {
        m_ulReadOffset = ulWrite;
        m_bPrimed = TRUE;
        return STATUS_UNSUCCESSFUL;
    }
    if (m_ulReadOffset >= ulRing)
    {
        m_ulReadOffset = 0;
    }

    // Compressed data is no sample data: it yields silence, or leaves the destination untouched
    // when mixing. Its frames are still consumed, so the read offset keeps up.
    const BOOLEAN bCompressed =
        m_Format.wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF || m_Format.wFormatTag == WAVE_FORMAT_DTS;
    const BOOLEAN bWide = m_Format.wBitsPerSample > 16;
    PSHORT pOut = static_cast<PSHORT>(pDestination);
    ULONG ulProduced = 0;
    // Two pieces cover the wrap. In a ring of 4096 with 8-byte frames, read offset 4088 and write
    // offset 16, the first piece takes one frame up to the end, the second takes two from the
    // start. Without a wrap the second piece is skipped.
    for (int piece = 0; piece < 2 && ulProduced < ulWanted; ++piece)
    {
        ULONG ulEnd;
        if (piece == 0)
        {
            ulEnd = ulWrite >= m_ulReadOffset ? ulWrite : ulRing;
        }
        else
        {
            if (m_ulReadOffset != 0 || ulWrite == 0)
            {
                break;
            }
            ulEnd = ulWrite;
        }
        ULONG ulFrames = (ulEnd - m_ulReadOffset) / m_ulFrameBytes;
        // Frames beyond the room in the destination stay in the ring for the next Read.
        if (ulFrames > ulWanted - ulProduced)
        {
            ulFrames = ulWanted - ulProduced;
        }
        const PUCHAR pIn = m_pBuffer + m_ulReadOffset;
        for (ULONG i = 0; i < ulFrames; ++i)
        {
            LONG lLeft = 0, lRight = 0;
            if (!bCompressed)
            {
                const PUCHAR pFrame = pIn + i * m_ulFrameBytes;
                if (bWide)
                {
                    // Keeps the upper 16 bits of the container, sign included: 0x12345678 gives
                    // 0x1234. A mono stream goes to both sides, and channels after the second are
                    // ignored.
                    lLeft = static_cast<LONG>(*reinterpret_cast<const LONG*>(pFrame)) >> 16;
                    lRight = m_ulChannels > 1
                                 ? static_cast<LONG>(*reinterpret_cast<const LONG*>(pFrame + 4)) >> 16
                                 : lLeft;
                }
                else
                {
                    lLeft = *reinterpret_cast<const SHORT*>(pFrame);
                    lRight = m_ulChannels > 1 ? *reinterpret_cast<const SHORT*>(pFrame + 2) : lLeft;
                }
            }
            PSHORT pDst = pOut + 2 * (ulProduced + i);
            if (bMix)
            {
                if (!bCompressed)
                {
                    pDst[0] = static_cast<SHORT>(Saturate(pDst[0] + lLeft));
                    pDst[1] = static_cast<SHORT>(Saturate(pDst[1] + lRight));
                }
            }
            else
            {
                pDst[0] = static_cast<SHORT>(lLeft);
                pDst[1] = static_cast<SHORT>(lRight);
            }
        }
        m_ulReadOffset += ulFrames * m_ulFrameBytes;
        if (m_ulReadOffset >= ulRing)
        {
            m_ulReadOffset = 0;
        }
        ulProduced += ulFrames;
    }
    *pulBytes = ulProduced * 4;
    // Also the result when the reader has caught up with the writer: success with zero bytes.
    return STATUS_SUCCESS;
}

CLoopbackSource* CreateLoopbackSource()
{
    PVOID pMemory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CLoopbackSource), CAPTURE_PROCESSOR_TAG);
    if (!pMemory)
    {
        return nullptr;
    }
    RtlZeroMemory(pMemory, sizeof(CLoopbackSource));
    CLoopbackSource* pSource = new (pMemory) CLoopbackSource;
    pSource->Init();
    return pSource;
}

// The object was built by placement new in pool memory, so its destructor is called by hand and
// the block is freed with the tag it was allocated under. A null pointer is accepted.
void DeleteLoopbackSource(CLoopbackSource* pSource)
{
    if (pSource)
    {
        pSource->~CLoopbackSource();
        ExFreePoolWithTag(pSource, CAPTURE_PROCESSOR_TAG);
    }
}
