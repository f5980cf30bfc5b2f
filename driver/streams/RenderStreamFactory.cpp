// The render stream's factory, alone in its file so that tests can put their own in its place.
#include "MiniportStreams.h"
#include "RenderStream.h"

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
    NTSTATUS ntStatus = pStream->Init(pMiniport, static_cast<LONG>(ulPinKind), pFormat, bDrivesEngine ? 1 : 0,
                                      bInternal ? 1 : 0);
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
