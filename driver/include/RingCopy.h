// Reading a cyclic buffer that a client fills: the render stream's pull of its buffer.
#pragma once

#include <ntddk.h>
#include <string.h>

// The most the next read's lines are fetched ahead for.
#define RING_PREFETCH_BYTES 4096

// Brings the lines of ulBytes of the ring from ulOffset (wrapping once) toward the processor.
inline void PrefetchRing(const UCHAR* pRing, ULONG ulRingBytes, ULONG ulOffset, ULONG ulBytes)
{
    while (ulBytes)
    {
        ULONG ulPiece = ulRingBytes - ulOffset < ulBytes ? ulRingBytes - ulOffset : ulBytes;
        const UCHAR* p = pRing + ulOffset;
        for (ULONG i = 0; i < ulPiece; i += 64)
        {
            PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, p + i);
        }
        PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, p + ulPiece - 1); // the last line when p is not on one
        ulBytes -= ulPiece;
        ulOffset = 0;
    }
}

// Copies ullBytes from the ring of ulRingBytes from ulOffset: whole pieces up to the ring's end, continuing
// at its start (also for a request larger than the ring). Returns the offset after them (0 at the ring's
// end). A reader pulls the same length block after block, so the lines of the next read of that length are
// fetched while the caller works on this one; they arrive before the next read waits on memory.
inline ULONG CopyFromRing(PUCHAR pOut, const UCHAR* pRing, ULONG ulRingBytes, ULONG ulOffset,
                          ULONGLONG ullBytes)
{
    if (ulRingBytes == 0)
    {
        return 0;
    }
    for (ULONGLONG ullLeft = ullBytes; ullLeft;)
    {
        ULONG ulPiece = ulRingBytes - ulOffset;
        if (ulPiece > ullLeft)
        {
            ulPiece = static_cast<ULONG>(ullLeft);
        }
        memcpy(pOut, pRing + ulOffset, ulPiece);
        pOut += ulPiece;
        ullLeft -= ulPiece;
        ulOffset += ulPiece;
        if (ulOffset >= ulRingBytes)
        {
            ulOffset = 0;
        }
    }
    ULONGLONG ullAhead = ullBytes < RING_PREFETCH_BYTES ? ullBytes : RING_PREFETCH_BYTES;
    PrefetchRing(pRing, ulRingBytes, ulOffset,
                 static_cast<ULONG>(ullAhead < ulRingBytes ? ullAhead : ulRingBytes));
    return ulOffset;
}
