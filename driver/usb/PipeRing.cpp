// The ring of an isochronous pipe (see PipeRing.h). Every member runs under the pipe's ring spin lock.
#include "PipeRing.h"

// Moves audio through a circular buffer described by a read position, a write position and two
// flags, needed because equal positions can mean either empty or full. For playback, writers copy
// in what fits and commit it, then each request lends a stretch of the ring to the USB stack under
// a ticket. Those bytes count as free again only when their ticket retires. For capture, packets
// are copied in, pushing out the oldest data when space runs short, and a reader drains them.
// Buffer and geometry must be set before data flows. The position functions turn elapsed time into
// ring offsets, two of them steered by the fill level.
void CPipeRing::Attach(PUCHAR pBuffer, ULONG ulAllocated)
{
    m_pBuffer = pBuffer;
    m_ulAllocated = ulAllocated;
}

NTSTATUS CPipeRing::SetGeometry(ULONG ulFrameBytes, ULONG ulPacketBytes, ULONG ulRequestBytes,
                                ULONG ulRingBytes)
{
    // Packet and request sizes are stored in 16 bits, so larger values would be cut off. The ring
    // must hold whole frames, or a frame could straddle its end.
    if (!ulFrameBytes || !ulPacketBytes || !ulRequestBytes || !ulRingBytes || ulPacketBytes > 0xFFFF ||
        ulRequestBytes > 0xFFFF || ulRingBytes % ulFrameBytes)
        return STATUS_INVALID_PARAMETER;
    // With a buffer attached, a ring longer than its allocation is refused; before that, only the
    // numbers are recorded.
    if (m_pBuffer && ulRingBytes > m_ulAllocated)
        return STATUS_INVALID_PARAMETER;
    // A new packet size alone does not count as a change, so queued data survives it.
    BOOLEAN bChanged =
        ulRingBytes != m_ulRingBytes || ulFrameBytes != m_ulFrameBytes || ulRequestBytes != m_usRequestBytes;
    m_ulFrameBytes = ulFrameBytes;
    m_usPacketBytes = (USHORT)ulPacketBytes;
    m_usRequestBytes = (USHORT)ulRequestBytes;
    m_ulRingBytes = ulRingBytes;
    // Positions of the old layout mean nothing in the new one (and could lie past its end).
    if (bChanged)
        ResetPositions();
    return STATUS_SUCCESS;
}

void CPipeRing::SetFormatSizes(const WAVEFORMATEX* pFormat)
{
    ULONG ulSampleBytes = pFormat->wBitsPerSample / 8;
    // Bytes per millisecond, with the rate cut to whole frames: 48 kHz stereo at 16 bits gives
    // 192, 44.1 kHz gives 44 * 4 = 176.
    m_ulFormatPacketBytes = (pFormat->nSamplesPerSec / 1000) * ulSampleBytes * pFormat->nChannels;
    // Bytes per 10 ms, computed from the rate again because ten packets can fall short: 44.1 kHz
    // stereo gives 441 * 4 = 1764, not 1760.
    m_ulFormatRequestBytes = (pFormat->nSamplesPerSec / 100) * ulSampleBytes * pFormat->nChannels;
}

// The bytes in the buffer stay; they merely stop counting as queued.
void CPipeRing::ResetPositions()
{
    m_ulRead = 0;
    m_ulWrite = 0;
    m_bFull = FALSE;
    m_bEmpty = TRUE;
}

void CPipeRing::ResetCounters()
{
    ResetPositions();
    m_ullBytesPlayed = 0;
    m_ulInFlight = 0;
    // Makes every outstanding ticket stale, so a late completion cannot lower the new in-flight
    // count. The next ticket number is not rewound, which keeps old and new numbers apart.
    m_ulOldestTicket = m_ulNextTicket;
    InterlockedExchange(&m_lRateChange, 0);
    InterlockedExchange(&m_lRateCounter, PIPE_RATE_COUNTER_AT_START);
    InterlockedExchange(&m_lDropCount, PIPE_CAPTURE_DROP_AT_START);
}

// Clears the whole allocation, including the part past the ring's end where MirrorHead keeps its
// copy.
void CPipeRing::Zero()
{
    if (m_pBuffer)
        RtlZeroMemory(m_pBuffer, m_ulAllocated);
}

ULONG CPipeRing::Queued() const
{
    if (m_bFull)
        return m_ulRingBytes;
    if (m_bEmpty || !m_ulRingBytes)
        return 0;
    // Adding the ring size first keeps the unsigned difference from going below zero: in a ring of
    // 1000 with read at 900 and write at 100, the result is 200.
    return (m_ulWrite + m_ulRingBytes - m_ulRead) % m_ulRingBytes;
}

// Bytes behind the read position may still be in use by the controller, so those in flight are
// taken off. In a ring of 11520 with read at 3840, write at 5760 and 3840 in flight, 9600 bytes
// look free but only 5760 may be written.
ULONG CPipeRing::Free() const
{
    ULONG ulFree;
    if (m_bEmpty)
        ulFree = m_ulRingBytes;
    else if (m_bFull || !m_ulRingBytes)
        return 0;
    else
        ulFree = (m_ulRead + m_ulRingBytes - m_ulWrite) % m_ulRingBytes;
    return ulFree > m_ulInFlight ? ulFree - m_ulInFlight : 0;
}

void CPipeRing::RequestDone(ULONG ulTicket, BOOLEAN bTransferred)
{
    // A ticket from before the last reset is no longer tracked.
    if (ulTicket - m_ulOldestTicket >= m_ulNextTicket - m_ulOldestTicket)
        return;
    m_abTicketDone[ulTicket % PIPE_RING_TICKETS] = TRUE;
    // A request that transferred data implies that the earlier ones are through as well. With
    // tickets 5, 6 and 7 open, a transfer on 7 retires all three; a completion of 6 without a
    // transfer marks only 6, which then waits for 5.
    if (bTransferred)
        for (ULONG t = m_ulOldestTicket; t != ulTicket; ++t)
            m_abTicketDone[t % PIPE_RING_TICKETS] = TRUE;
    // Retires strictly from the oldest ticket onward and stops at the first unfinished one, so
    // space is released in ring order.
    while (m_ulOldestTicket != m_ulNextTicket && m_abTicketDone[m_ulOldestTicket % PIPE_RING_TICKETS])
    {
        ULONG ulBytes = m_aulTicketBytes[m_ulOldestTicket % PIPE_RING_TICKETS];
        m_ulInFlight = m_ulInFlight > ulBytes ? m_ulInFlight - ulBytes : 0;
        ++m_ulOldestTicket;
    }
}

// Copies in up to two pieces without moving the write position; the caller has to limit the length
// and advance afterwards. With 11520 ring bytes and write at 11000, a copy of 1000 puts 520 at the
// end and 480 at the start.
void CPipeRing::CopyIn(const UCHAR* pSource, ULONG ulBytes)
{
    ULONG ulFirst = m_ulRingBytes - m_ulWrite;
    if (ulFirst > ulBytes)
        ulFirst = ulBytes;
    RtlCopyMemory(m_pBuffer + m_ulWrite, pSource, ulFirst);
    if (ulBytes > ulFirst)
        RtlCopyMemory(m_pBuffer, pSource + ulFirst, ulBytes - ulFirst);
}

// Splits at the ring's end the same way as CopyIn, and also leaves the positions alone.
void CPipeRing::ZeroAt(ULONG ulOffset, ULONG ulBytes)
{
    ULONG ulFirst = m_ulRingBytes - ulOffset;
    if (ulFirst > ulBytes)
        ulFirst = ulBytes;
    RtlZeroMemory(m_pBuffer + ulOffset, ulFirst);
    if (ulBytes > ulFirst)
        RtlZeroMemory(m_pBuffer, ulBytes - ulFirst);
}

void CPipeRing::Commit(ULONG ulBytes)
{
    // Must return before the comparison below: on an empty ring the positions are equal, and a
    // zero-length write would mark it full.
    if (!ulBytes)
        return;
    m_bEmpty = FALSE;
    m_ulWrite = (m_ulWrite + ulBytes) % m_ulRingBytes;
    // A write that fills the ring exactly leaves read == write: that is a full ring, not an empty one.
    if (m_ulWrite == m_ulRead)
        m_bFull = TRUE;
}

ULONG CPipeRing::WritePlain(const UCHAR* pSource, ULONG ulBytes)
{
    if (!m_pBuffer || !m_ulRingBytes)
        return 0;
    // What does not fit is dropped; a ring filled up to the read position is marked full by Commit.
    ULONG ulFree = Free();
    // Cuts to whole frames so that channels stay aligned: 1003 free bytes with 4-byte frames
    // accept 1000.
    if (ulFree < ulBytes)
        ulBytes = ulFree - ulFree % m_ulFrameBytes;
    if (ulBytes)
    {
        CopyIn(pSource, ulBytes);
        Commit(ulBytes);
    }
    return ulBytes;
}

namespace
{
// Writes 16-byte device frames from 16-bit source frames of Channels; unused slots are zero. Device channel
// order: 0-1 front, 2-3 centre and LFE, 4-5 surround, 6-7 back; Back puts the last source pair on 6-7.
template <ULONG Channels, bool Back> void ExpandFrames(PUCHAR pOut, const UCHAR* pIn, ULONG ulFrames)
{
    for (ULONG f = 0; f < ulFrames; ++f, pIn += Channels * sizeof(USHORT), pOut += 16)
    {
        // The local copy lets the source sit at any alignment.
        USHORT in[Channels];
        RtlCopyMemory(in, pIn, sizeof(in));
        USHORT out[8] = {};
        out[0] = in[0];
        out[1] = in[1];
        // The compile-time test drops branches that would index past the source frame; with two
        // channels there is no in[2].
        if constexpr (Channels == 4)
        {
            out[Back ? 6 : 4] = in[2];
            out[Back ? 7 : 5] = in[3];
        }
        if constexpr (Channels == 6)
        {
            out[2] = in[2];
            out[3] = in[3];
            out[Back ? 6 : 4] = in[4];
            out[Back ? 7 : 5] = in[5];
        }
        RtlCopyMemory(pOut, out, sizeof(out)); // two 64-bit stores
    }
}

// Picks a loop built for the channel count and pair choice once per call, so neither is tested
// again for each frame.
void Expand(PUCHAR pOut, const UCHAR* pIn, ULONG ulFrames, ULONG ulChannels, BOOLEAN bBackPair)
{
    switch (ulChannels)
    {
    // Stereo has no surround pair to move, so the flag has no effect.
    case 2:
        ExpandFrames<2, false>(pOut, pIn, ulFrames);
        break;
    case 4:
        bBackPair ? ExpandFrames<4, true>(pOut, pIn, ulFrames) : ExpandFrames<4, false>(pOut, pIn, ulFrames);
        break;
    case 6:
        bBackPair ? ExpandFrames<6, true>(pOut, pIn, ulFrames) : ExpandFrames<6, false>(pOut, pIn, ulFrames);
        break;
    case 8:
        // Eight 16-bit channels already form a 16-byte frame in device order.
        RtlCopyMemory(pOut, pIn, ulFrames * 16);
        break;
    default:
        // Other counts fill the slots from the front in source order. The caller caps the count at
        // 8, which keeps the copy inside the local array.
        for (ULONG f = 0; f < ulFrames; ++f, pIn += ulChannels * sizeof(USHORT), pOut += 16)
        {
            USHORT out[8] = {};
            RtlCopyMemory(out, pIn, ulChannels * sizeof(USHORT));
            RtlCopyMemory(pOut, out, sizeof(out));
        }
        break;
    }
}
} // namespace

ULONG CPipeRing::WriteEightWide(const UCHAR* pSource, ULONG ulFrames, ULONG ulChannels, BOOLEAN bBackPair)
{
    const ULONG kDeviceFrame = 16;
    // The channel limit protects Expand's 8-slot frame, and the frame size check keeps the
    // divisions below exact.
    if (!m_pBuffer || !m_ulRingBytes || m_ulFrameBytes != kDeviceFrame || !ulChannels || ulChannels > 8)
        return 0;
    ULONG ulFree = Free();
    // Frames that do not fit are dropped whole: 100 free bytes take 6 frames.
    if (ulFree / kDeviceFrame < ulFrames)
        ulFrames = ulFree / kDeviceFrame;
    // The ring holds whole device frames, so the split at its end falls between two frames.
    ULONG ulFirst = (m_ulRingBytes - m_ulWrite) / kDeviceFrame;
    if (ulFirst > ulFrames)
        ulFirst = ulFrames;
    Expand(m_pBuffer + m_ulWrite, pSource, ulFirst, ulChannels, bBackPair);
    // Source and ring advance by different amounts: ten stereo frames are 40 source bytes but 160
    // ring bytes.
    if (ulFrames > ulFirst)
        Expand(m_pBuffer, pSource + ulFirst * ulChannels * sizeof(USHORT), ulFrames - ulFirst, ulChannels,
               bBackPair);
    ULONG ulBytes = ulFrames * kDeviceFrame;
    Commit(ulBytes);
    return ulBytes;
}

// Repeats the first request's worth of the ring behind its end. BuildPlaybackRequest passes one
// unbroken buffer starting at the read position, so a request that begins near the end reads on
// into this copy. Without spare room in the allocation nothing is mirrored.
void CPipeRing::MirrorHead(ULONG ulOldWrite, ULONG ulBytes)
{
    ULONG ulHead = m_ulFormatRequestBytes;
    if (!ulBytes || !ulHead || m_ulRingBytes + ulHead > m_ulAllocated)
        return;
    // The copy is refreshed only if the write may have touched the head. With a ring of 11520 and
    // a head of 1920, writing 1000 bytes at 11000 wraps and lands in it, while 1000 bytes at 5000
    // leaves it alone.
    BOOLEAN bWrapped = ulOldWrite + ulBytes >= m_ulRingBytes;
    if (m_ulWrite < ulHead || ulOldWrite < ulHead || bWrapped)
        RtlCopyMemory(m_pBuffer + m_ulRingBytes, m_pBuffer, ulHead);
}

void CPipeRing::PadWithSilence()
{
    if (!m_pBuffer || !m_ulRingBytes)
        return;
    ULONG ulQueued = Queued();
    if (ulQueued >= m_usRequestBytes)
        return;
    // Tops the queue up to exactly one request: with 500 of 1920 bytes queued, 1420 zeros follow.
    // They are committed like real data, so later writes land behind them.
    ULONG ulNeed = m_usRequestBytes - ulQueued;
    ZeroAt(m_ulWrite, ulNeed);
    Commit(ulNeed);
}

ULONG CPipeRing::BuildPlaybackRequest(PURB pUrb, USBD_PIPE_HANDLE hPipe, PULONG pulTicket)
{
    ULONG ulRequest = m_usRequestBytes;
    ULONG ulPacket = m_usPacketBytes;
    // An underrun sends silence, never what an older pass left in the ring.
    PadWithSilence();
    // Taken after the padding and before the read position moves; the empty test further down
    // relies on it.
    ULONG ulQueued = Queued();

    RtlZeroMemory(pUrb, GET_ISO_URB_SIZE(PIPE_RING_PACKETS));
    struct _URB_ISOCH_TRANSFER* pIso = &pUrb->UrbIsochronousTransfer;
    pIso->Hdr.Length = GET_ISO_URB_SIZE(PIPE_RING_PACKETS);
    pIso->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    pIso->PipeHandle = hPipe;
    // Leaves the choice of the start frame to the USB stack.
    pIso->TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
    pIso->TransferBufferLength = ulRequest;
    // The controller reads straight from the ring, which is why these bytes must not be
    // overwritten until the ticket retires.
    pIso->TransferBuffer = m_pBuffer + m_ulRead;
    pIso->NumberOfPackets = PIPE_RING_PACKETS;
    ULONG ulOffset = 0;
    for (ULONG k = 0; k < PIPE_RING_PACKETS; ++k)
    {
        // The last packet takes the remainder, so the lengths add up to the request. With ten
        // packets of 176 bytes in a 1764-byte request, it would carry 180.
        ULONG ulLength =
            k + 1 < PIPE_RING_PACKETS ? ulPacket : ulRequest - (PIPE_RING_PACKETS - 1) * ulPacket;
        pIso->IsoPacket[k].Offset = ulOffset;
        pIso->IsoPacket[k].Length = ulLength;
        ulOffset += ulLength;
    }

    m_ulRead = (m_ulRead + ulRequest) % m_ulRingBytes;
    // Moving the read position alone would make the bytes look free; this count holds them back in
    // Free until RequestDone.
    m_ulInFlight += ulRequest;
    // Ticket slots are reused in a circle, so more open tickets than slots would overwrite one
    // still in use.
    ASSERT(m_ulNextTicket - m_ulOldestTicket < PIPE_RING_TICKETS);
    m_aulTicketBytes[m_ulNextTicket % PIPE_RING_TICKETS] = ulRequest;
    // The slot may still carry TRUE from the ticket that used it before, which would retire this
    // one too early.
    m_abTicketDone[m_ulNextTicket % PIPE_RING_TICKETS] = FALSE;
    if (pulTicket)
        *pulTicket = m_ulNextTicket;
    ++m_ulNextTicket;
    // The read position has caught up with the write position, and only this flag tells that apart
    // from a full ring.
    if (ulQueued <= ulRequest)
        m_bEmpty = TRUE;
    m_bFull = FALSE;
    return ulRequest;
}

void CPipeRing::BuildCaptureRequest(PURB pUrb, USBD_PIPE_HANDLE hPipe, PUCHAR pCaptureBuffer)
{
    RtlZeroMemory(pUrb, GET_ISO_URB_SIZE(PIPE_RING_PACKETS));
    struct _URB_ISOCH_TRANSFER* pIso = &pUrb->UrbIsochronousTransfer;
    pIso->Hdr.Length = GET_ISO_URB_SIZE(PIPE_RING_PACKETS);
    pIso->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    pIso->PipeHandle = hPipe;
    // Short packets are normal for capture, so a packet that does not fill its slot is no error.
    pIso->TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    pIso->TransferBufferLength = m_usRequestBytes;
    pIso->TransferBuffer = pCaptureBuffer;
    // What a packet leaves of its slot reads as silence, also when the controller reports a packet longer
    // than the device sent: never frames that an earlier request left in the buffer.
    if (pCaptureBuffer)
        RtlZeroMemory(pCaptureBuffer, m_usRequestBytes);
    pIso->NumberOfPackets = PIPE_RING_PACKETS;
    for (ULONG k = 0; k < PIPE_RING_PACKETS; ++k)
    {
        // Slots lie at fixed distances, 0, 200, 400 for 200-byte packets, however much each one
        // brings. The USB stack reports the received lengths on completion.
        pIso->IsoPacket[k].Offset = (ULONG)m_usPacketBytes * k;
        pIso->IsoPacket[k].Length = 0;
    }
}

void CPipeRing::CapturePacket(const UCHAR* pData, ULONG ulLength, BOOLEAN bMono)
{
    if (!m_pBuffer || !m_ulRingBytes || !ulLength)
        return;
    // The device reports the length; never take more than its slot holds.
    if (ulLength > m_usPacketBytes)
        ulLength = m_usPacketBytes;
    // A mono sample of 2 bytes becomes a 4-byte frame, so 100 bytes turn into 200. Stereo is cut
    // only to whole samples, 199 to 198, so the write position can end up in the middle of a
    // frame.
    ULONG ulBytes = bMono ? (ulLength / 2) * 4 : ulLength - ulLength % 2;
    if (ulBytes > m_ulRingBytes)
        ulBytes = m_ulRingBytes - m_ulRingBytes % PIPE_STEREO_FRAME_BYTES;
    ULONG ulFree;
    if (m_bEmpty)
    {
        ulFree = m_ulRingBytes;
        m_bEmpty = FALSE;
        m_ulRead = m_ulWrite;
    }
    else
    {
        // read == write while not empty: the ring is full (0 free).
        ulFree = (m_ulRead + m_ulRingBytes - m_ulWrite) % m_ulRingBytes;
    }
    // An exact fit also drops data, since the write position would otherwise land on the read
    // position.
    if (ulBytes >= ulFree)
    {
        // Drop the oldest 30 ms.
        ULONG ulDrop = 3 * m_ulFormatRequestBytes;
        // Half the ring goes when the format sizes are not set or 30 ms would reach the whole
        // ring. At 48 kHz stereo the normal drop is 5760 bytes.
        if (!ulDrop || ulDrop >= m_ulRingBytes)
            ulDrop = m_ulRingBytes / 2;
        m_ulRead = (m_ulRead + ulDrop) % m_ulRingBytes;
        m_ulDroppedBytes += ulDrop;
    }
    if (bMono)
    {
        // Each 16-bit sample becomes a stereo frame (left = right).
        const UCHAR* pIn = pData;
        ULONG ulOffset = m_ulWrite;
        ULONG ulFrames = ulBytes / 4;
        while (ulFrames)
        {
            // Whole frames that fit before the ring's end, so the inner loop needs no wrap check.
            ULONG ulRun = (m_ulRingBytes - ulOffset) / 4;
            if (ulRun == 0)
            {
                // A frame that straddles the ring's end (only after an odd stereo length): byte by byte.
                UCHAR frame[4] = {pIn[0], pIn[1], pIn[0], pIn[1]};
                for (ULONG i = 0; i < 4; ++i)
                    m_pBuffer[(ulOffset + i) % m_ulRingBytes] = frame[i];
                ulOffset = (ulOffset + 4) % m_ulRingBytes;
                pIn += 2;
                --ulFrames;
                continue;
            }
            if (ulRun > ulFrames)
                ulRun = ulFrames;
            PUCHAR pOut = m_pBuffer + ulOffset;
            for (ULONG s = 0; s < ulRun; ++s, pIn += 2, pOut += 4)
            {
                // Copying bytes instead of samples works at any ring offset.
                pOut[0] = pOut[2] = pIn[0];
                pOut[1] = pOut[3] = pIn[1];
            }
            ulOffset = (ulOffset + ulRun * 4) % m_ulRingBytes;
            ulFrames -= ulRun;
        }
    }
    else
    {
        CopyIn(pData, ulBytes);
    }
    // Advances directly instead of through Commit, and moves only after the data is in place.
    m_ulWrite = (m_ulWrite + ulBytes) % m_ulRingBytes;
}

// Judges the capture rate by the mean packet length and changes the pending format only after a
// run of contradicting measurements. One that agrees restarts the count, so a brief disturbance
// does not switch the rate.
BOOLEAN CPipeRing::DetectRate(ULONG ulByteSum, ULONG ulPackets, WAVEFORMATEX* pPendingFormat)
{
    if (!ulPackets)
        return FALSE;
    // One millisecond of 16-bit stereo is 192 bytes at 48 kHz but averages 176.4 at 44.1 kHz, so
    // packets vary in length and the mean is the steadier measure.
    ULONG ulMean = ulByteSum / ulPackets;
    ULONG ulRate = ulMean < PIPE_RATE_THRESHOLD_BYTES ? 44100 : 48000;
    if (pPendingFormat->nSamplesPerSec == ulRate)
    {
        InterlockedExchange(&m_lRateCounter, PIPE_RATE_COUNTER_AT_START);
        return FALSE;
    }
    if (InterlockedDecrement(&m_lRateCounter) > 0)
        return FALSE;
    pPendingFormat->nSamplesPerSec = ulRate;
    // The byte rate must follow the sample rate, at 4 bytes per stereo frame: 44100 gives 176400.
    pPendingFormat->nAvgBytesPerSec = ulRate * 4;
    InterlockedExchange(&m_lRateCounter, PIPE_RATE_COUNTER_AT_START);
    return TRUE;
}

// Fills the whole destination but returns only the count of ring bytes, so a caller can tell data
// from the silence behind it.
ULONG CPipeRing::Read(PUCHAR pDestination, ULONG ulBytes)
{
    ULONG ulTake = 0;
    if (m_pBuffer && m_ulRingBytes && !m_bEmpty)
    {
        ULONG ulQueued = m_bFull ? m_ulRingBytes : (m_ulWrite + m_ulRingBytes - m_ulRead) % m_ulRingBytes;
        if (!ulQueued)
            ulQueued = m_ulRingBytes; // read == write while not empty
        ulTake = ulBytes < ulQueued ? ulBytes : ulQueued;
        ULONG ulFirst = m_ulRingBytes - m_ulRead;
        if (ulFirst > ulTake)
            ulFirst = ulTake;
        RtlCopyMemory(pDestination, m_pBuffer + m_ulRead, ulFirst);
        if (ulTake > ulFirst)
            RtlCopyMemory(pDestination + ulFirst, m_pBuffer, ulTake - ulFirst);
        m_ulRead = (m_ulRead + ulTake) % m_ulRingBytes;
        m_bFull = FALSE;
        // The full flag was cleared just above, so equal positions now mean the ring is drained.
        if (m_ulRead == m_ulWrite)
            m_bEmpty = TRUE;
    }
    // What the ring could not give is silence, not what the caller's buffer held before.
    if (ulTake < ulBytes)
        RtlZeroMemory(pDestination + ulTake, ulBytes - ulTake);
    return ulTake;
}

LONGLONG CPipeRing::ElapsedMs(ULONGLONG ullStart, ULONGLONG ullNow)
{
    if (ullNow < ullStart)
        return 0;
    // Times are in 100 ns units; adding half a millisecond rounds to the nearest: 14999 gives 1
    // and 15000 gives 2.
    return (LONGLONG)((ullNow - ullStart + 5000) / 10000);
}

namespace
{
// Halves rounded toward minus infinity.
LONGLONG FloorHalf(LONGLONG v)
{
    // Plain division rounds toward zero, so negatives need their own branch: 3 gives 1, -3 gives
    // -2.
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

ULONG TimeToOffset(LONGLONG t, ULONG ulRequest, ULONG ulPacket, ULONG ulRing)
{
    if (t < 0 || !ulRing)
        return 0;
    // Each full 10 ms counts as a request and each leftover millisecond as a packet: 23 ms with
    // 1920 and 192 give 3840 + 576 = 4416. Whole requests keep 44.1 kHz from drifting through the
    // cut packet size.
    ULONGLONG ull = (ULONGLONG)(t / 10) * ulRequest + (ULONGLONG)(t % 10) * ulPacket;
    return (ULONG)(ull % ulRing);
}
} // namespace

ULONG CPipeRing::PlaybackPosition(PIPE_POSITION_STATE* pState, ULONGLONG ullNow) const
{
    LONGLONG ms = ElapsedMs(pState->ullStartTime, ullNow);
    LONGLONG t = ms + pState->llAdjustment;
    // A repeated query within the same millisecond must not adjust again, or the position would
    // depend on how often it is asked.
    if (t != pState->llLastReported)
    {
        LONGLONG d = t - pState->llLastReported;
        // The adjustment steers the clock by the fill level. An empty ring pushes the position 1
        // ms ahead; a full one takes back half the advance, so 10 ms of time moves it by 5.
        if (m_bEmpty)
            pState->llAdjustment += 1;
        else if (m_bFull)
            pState->llAdjustment -= FloorHalf(d);
        else
        {
            ULONG ulQueued = Queued();
            // Between five packets and two requests the position simply follows the clock.
            if (ulQueued > 2u * m_usRequestBytes)
                pState->llAdjustment -= FloorHalf(d);
            else if (ulQueued < 5u * m_usPacketBytes)
                pState->llAdjustment += 1;
        }
        t = ms + pState->llAdjustment;
        pState->llLastReported = t;
    }
    return TimeToOffset(t, m_usRequestBytes, m_usPacketBytes, m_ulRingBytes);
}

ULONG CPipeRing::CapturePosition(PIPE_POSITION_STATE* pState, ULONGLONG ullNow) const
{
    LONGLONG ms = ElapsedMs(pState->ullStartTime, ullNow);
    if (m_bEmpty)
        pState->llAdjustment = pState->llLastReported - ms;
    else if (m_bFull)
        pState->llAdjustment += 5;
    else
    {
        ULONG ulQueued = Queued();
        LONGLONG d = ms + pState->llAdjustment - pState->llLastReported;
        // Steers the opposite way to playback: a long queue speeds the position up, a short one
        // slows it down. An advance of 10 ms becomes 15 above two requests and 5 below five
        // packets.
        if (ulQueued > 2 * m_ulFormatRequestBytes)
            pState->llAdjustment += FloorHalf(d);
        else if (ulQueued < 5 * m_ulFormatPacketBytes)
            pState->llAdjustment -= FloorHalf(d);
    }
    LONGLONG t = ms + pState->llAdjustment;
    pState->llLastReported = t;
    return TimeToOffset(t, m_ulFormatRequestBytes, m_ulFormatPacketBytes, m_ulRingBytes);
}

ULONG CPipeRing::TimedPosition(PIPE_POSITION_STATE* pState, ULONGLONG ullNow, ULONG ulRate,
                               ULONG ulFrameBytes, ULONG ulRingBytes)
{
    if (!ulRingBytes)
        return 0;
    LONGLONG t = ElapsedMs(pState->ullStartTime, ullNow) + pState->llAdjustment;
    if (t < 0)
        return 0;
    // Widening to 64 bits first avoids overflow, and dividing last keeps precision: 10 ms at 48000
    // Hz with 4-byte frames gives 1920, and 1 ms at 44100 Hz gives 176. The fill level plays no
    // part, and the state is only read.
    ULONGLONG ull = (ULONGLONG)t * ulRate * ulFrameBytes / 1000;
    return (ULONG)(ull % ulRingBytes);
}
