// 16-bit fixed-point helpers of the integer effects: Q15 gains applied as (gain x sample) >> 16 << 1 and
// additions that saturate to the 16-bit range.
#pragma once

#include <ntddk.h>

#include "Saturate16.h"

inline SHORT AddSat16(SHORT a, SHORT b)
{
    return Saturate16(static_cast<LONG>(a) + static_cast<LONG>(b));
}

// (gain x sample) >> 16 << 1: the Q15 product, its lowest bit cleared.
inline LONG MulQ15(LONG lGain, LONG lSample)
{
    return ((lGain * lSample) >> 16) * 2;
}
