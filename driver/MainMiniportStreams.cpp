// The stream factories of CMainMiniport::NewStream until the stream classes exist: each stream kind is
// refused. A stream class replaces its factory here with its own (the render stream's is in
// RenderStream.cpp).
#include "MiniportStreams.h"

NTSTATUS NewCaptureStream(CMainMiniport*, PUNKNOWN, POOL_TYPE, PWAVEFORMATEX, PUNKNOWN* ppStream,
                          PDMACHANNEL* ppDmaChannel)
{
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS NewDirectStream(CMainMiniport*, PUNKNOWN, POOL_TYPE, PKSDATAFORMAT, PUNKNOWN* ppStream,
                         PDMACHANNEL* ppDmaChannel)
{
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    return STATUS_NOT_SUPPORTED;
}
