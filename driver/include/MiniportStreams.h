// The stream factories that CMainMiniport::NewStream calls: render (also the capture clients' internal
// stream), capture and compressed pass-through. Each makes its stream, initialises it for this miniport and
// hands out the stream and its DMA channel with one reference each; on failure nothing is left.
#pragma once

#include <portcls.h>

class CMainMiniport;

NTSTATUS NewRenderStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                         ULONG ulPinKind, PWAVEFORMATEX pFormat, BOOLEAN bDrivesEngine, BOOLEAN bInternal,
                         PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel);
NTSTATUS NewCaptureStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                          PWAVEFORMATEX pFormat, PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel);
NTSTATUS NewDirectStream(CMainMiniport* pMiniport, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                         PKSDATAFORMAT pDataFormat, PUNKNOWN* ppStream, PDMACHANNEL* ppDmaChannel);
