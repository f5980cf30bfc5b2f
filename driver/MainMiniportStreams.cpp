// The stream factories of CMainMiniport::NewStream until the stream classes exist: each stream kind is
// refused. A stream class replaces its factory here with its own (the render stream's is in
// RenderStream.cpp, the capture stream's in CaptureStream.cpp).
#include "MiniportStreams.h"

NTSTATUS NewDirectStream(CMainMiniport*, PUNKNOWN, POOL_TYPE, PKSDATAFORMAT, PUNKNOWN* ppStream,
                         PDMACHANNEL* ppDmaChannel)
{
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    return STATUS_NOT_SUPPORTED;
}
