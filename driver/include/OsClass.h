// Operating-system class of the running platform, cached at first use.
#pragma once

#include <ntddk.h>

EXTERN_C_START

// 1..4; 3 and 4 are the classes whose floating-point state the driver saves with its own routine.
ULONG GetOsClass(void);

// Replaces the cached class (tests).
VOID SetOsClassForTest(ULONG OsClass);

EXTERN_C_END
