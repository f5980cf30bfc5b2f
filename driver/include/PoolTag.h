// Pool tags of the driver, written as the platform's tools show them: PoolTag("TIME") is the tag whose four
// bytes in memory read "TIME" (the multi-character constant 'EMIT').
#pragma once

#include <ntddk.h>

constexpr ULONG PoolTag(const char (&Text)[5])
{
    return (ULONG)(UCHAR)Text[0] | ((ULONG)(UCHAR)Text[1] << 8) | ((ULONG)(UCHAR)Text[2] << 16) |
           ((ULONG)(UCHAR)Text[3] << 24);
}
