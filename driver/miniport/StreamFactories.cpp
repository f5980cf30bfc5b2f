// The factories of the streams that CMainMiniport::NewStream makes, alone in their file so that tests can put
// their own in their place.
#include "MiniportStreams.h"
#include "MainMiniportObject.h"
#include "CaptureStream.h"
#include "DirectStream.h"
#include "RenderStream.h"

namespace
{
// The end of a capture or pass-through stream's factory, after its Init: the DMA channel and the stream
// handed out, and from here the miniport counts the stream (its destruction reports back). On failure the
// stream goes and nothing is handed out.
template <class TStream>
NTSTATUS HandOutCountedStream(TStream* pStream, NTSTATUS ntStatus, PUNKNOWN* ppStream,
                              PDMACHANNEL* ppDmaChannel)
{
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus =
            pStream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(ppDmaChannel));
    }
    if (!NT_SUCCESS(ntStatus))
    {
        pStream->NonDelegatingRelease();
        *ppDmaChannel = nullptr;
        return ntStatus;
    }
    pStream->MarkCounted();
    *ppStream = pStream->GetNonDelegatingUnknown();
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS NewRenderStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                         ULONG ulPinKind, PWAVEFORMATEX pFormat, BOOLEAN bDrivesEngine, BOOLEAN bInternal,
                         PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel)
{
    if (!ppStream || !ppDmaChannel)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    if (!pMiniport || !pFormat)
    {
        return STATUS_INVALID_PARAMETER;
    }
    CRenderStream* pStream = new (PoolType) CRenderStream(pOuterUnknown);
    if (!pStream)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pStream->NonDelegatingAddRef();
    NTSTATUS ntStatus = pStream->Init(&pMiniport->m_RenderStreamOwner, static_cast<LONG>(ulPinKind), pFormat,
                                      bDrivesEngine ? 1 : 0, bInternal ? 1 : 0);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus =
            pStream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(ppDmaChannel));
    }
    if (!NT_SUCCESS(ntStatus))
    {
        // Not counted by the miniport: the stream reports nothing when it goes.
        pStream->m_bCounted = 0;
        pStream->NonDelegatingRelease();
        *ppDmaChannel = nullptr;
        return ntStatus;
    }
    *ppStream = pStream->GetNonDelegatingUnknown();
    return STATUS_SUCCESS;
}

NTSTATUS NewCaptureStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                          PWAVEFORMATEX pFormat, PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel)
{
    if (!ppStream || !ppDmaChannel)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    CCaptureStream* pStream = new (PoolType) CCaptureStream(pOuterUnknown);
    if (!pStream)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pStream->NonDelegatingAddRef();
    return HandOutCountedStream(pStream, pStream->Init(pMiniport, pFormat), ppStream, ppDmaChannel);
}

NTSTATUS NewDirectStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                         PKSDATAFORMAT pDataFormat, PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel)
{
    if (!ppStream || !ppDmaChannel)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    if (!pMiniport)
    {
        return STATUS_INVALID_PARAMETER;
    }
    CDirectStream* pStream = new (PoolType) CDirectStream(pOuterUnknown);
    if (!pStream)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pStream->NonDelegatingAddRef();
    return HandOutCountedStream(
        pStream, pStream->Init(pMiniport, WAVE_PIN_DIGITAL, pDataFormat, pMiniport->m_pAdapterCommon),
        ppStream, ppDmaChannel);
}
