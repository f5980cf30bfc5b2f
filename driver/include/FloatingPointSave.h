// The floating-point save pair that every floating-point path at DISPATCH_LEVEL brackets itself with (the
// kernel's routine, or the driver's own on the systems that need it).
#pragma once

#include <ntddk.h>

// Floating-point save area: bytes 0..511 the FXSAVE (or FNSAVE) image or the kernel's record, 512..515 the
// saved CR0, 516..519 the way it was saved (the restore takes the same).
#define FLOATING_SAVE_AREA_SIZE 544
typedef struct DECLSPEC_ALIGN(16) _FLOATING_POINT_SAVE_AREA
{
    UCHAR Bytes[FLOATING_SAVE_AREA_SIZE];
} FLOATING_POINT_SAVE_AREA, *PFLOATING_POINT_SAVE_AREA;

// The area must be 16-byte aligned and at least 520 bytes.
NTSTATUS SaveFloatingPointState(PVOID pArea);
NTSTATUS RestoreFloatingPointState(PVOID pArea);
