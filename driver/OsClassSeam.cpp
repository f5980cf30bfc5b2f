// Cached operating-system class. A settable value until the settings store supplies the real detection.
#include "OsClass.h"

namespace
{
volatile LONG g_osClass = 1;
}

EXTERN_C ULONG GetOsClass(void)
{
    return (ULONG)InterlockedCompareExchange(&g_osClass, 0, 0);
}

EXTERN_C VOID SetOsClassForTest(ULONG OsClass)
{
    InterlockedExchange(&g_osClass, (LONG)OsClass);
}
