// The adapter's factory for the main miniport, alone in its file so that a test program can put its own in
// its place.
#include "MainMiniport.h"
#include "MainMiniportObject.h"

NTSTATUS CreateMainMiniport(PUNKNOWN* ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(ClassId);
    return NewMainMiniport(ppUnknown, pUnknownOuter, PoolType);
}
