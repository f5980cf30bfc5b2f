// The stream factories that CMainMiniport::NewStream calls: render (also the capture clients' internal
// stream), capture and compressed pass-through. Each makes its stream, initialises it for this miniport and
// hands out the stream and its DMA channel with one reference each; on failure nothing is left.
#pragma once

#include <portcls.h>

#include "PoolTag.h"

// The wave filter's pool: its streams and the capture processor.
#define WAVE_POOL_TAG PoolTag("WAVE")

class CMainMiniport;

NTSTATUS NewRenderStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                         ULONG ulPinKind, PWAVEFORMATEX pFormat, BOOLEAN bDrivesEngine, BOOLEAN bInternal,
                         PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel);
NTSTATUS NewCaptureStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                          PWAVEFORMATEX pFormat, PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel);
NTSTATUS NewDirectStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                         PKSDATAFORMAT pDataFormat, PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel);

// Where the engine reads a render stream's cyclic buffer (a byte offset): how a capture client keeps its
// internal render stream's writes ahead of the engine.
ULONG RenderStreamReadOffset(IMiniportWaveCyclicStream* pStream);

// How the open pass-through stream learns of device power changes: it sets the hook in the miniport when it
// is counted and clears it at its destruction; the power notification calls it. Both under the miniport
// mutex, at PASSIVE_LEVEL.
typedef VOID (*PSTREAM_POWER_ROUTINE)(PVOID Context, ULONG ulDeviceState);
struct STREAM_POWER_HOOK
{
    PSTREAM_POWER_ROUTINE Routine;
    PVOID Context;
};

// The position rule of every stream: a byte offset in its cyclic buffer becomes 100 ns units as
// (10000000 / frame bytes) x position / rate, the first quotient in 32-bit integers.
inline NTSTATUS NormalizeStreamPosition(const WAVEFORMATEX& Format, PLONGLONG PhysicalPosition)
{
    if (!PhysicalPosition)
    {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG ulFrameBytes = static_cast<ULONG>(Format.nChannels) * Format.wBitsPerSample / 8;
    if (!ulFrameBytes || !Format.nSamplesPerSec)
    {
        return STATUS_UNSUCCESSFUL;
    }
    const LONGLONG llUnits = static_cast<LONGLONG>(10000000UL / ulFrameBytes);
    *PhysicalPosition = llUnits * *PhysicalPosition / static_cast<LONGLONG>(Format.nSamplesPerSec);
    return STATUS_SUCCESS;
}

// The query of every stream: IUnknown and the stream interface give the stream, IDmaChannel its buffer;
// anything else is refused with the out pointer zeroed.
inline NTSTATUS QueryStreamInterface(REFIID riid, PVOID* ppvObject, IMiniportWaveCyclicStream* pStream,
                                     IDmaChannel* pDmaChannel)
{
    if (!ppvObject)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IMiniportWaveCyclicStream))
    {
        *ppvObject = pStream;
    }
    else if (IsEqualGUIDAligned(riid, IID_IDmaChannel))
    {
        *ppvObject = pDmaChannel;
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}
