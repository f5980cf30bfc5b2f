// The adapter-common object of the driver is the USB access layer. This factory lives alone in its file so
// that tests can put a double of it in place.
#include "AdapterCommon.h"

NTSTATUS NewAdapterCommon(PUNKNOWN* ppUnknown)
{
    if (!ppUnknown)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ppUnknown = nullptr;
    return CreateHalUsb(ppUnknown);
}
