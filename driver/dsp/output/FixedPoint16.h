// 16-bit fixed-point helpers of the integer effects: Q15 gains applied as (gain x sample) >> 16 << 1 and
// additions that saturate to the 16-bit range.
#pragma once

#include <ntddk.h>

inline SHORT Saturate16(LONG l)
{
    return static_cast<SHORT>(l > 32767 ? 32767 : l < -32768 ? -32768 : l);
}

inline SHORT Saturate16(LONGLONG ll)
{
    return static_cast<SHORT>(ll > 32767 ? 32767 : ll < -32768 ? -32768 : ll);
}

inline SHORT AddSat16(SHORT a, SHORT b)
{
    return Saturate16(static_cast<LONG>(a) + static_cast<LONG>(b));
}

// (gain x sample) >> 16 << 1: the Q15 product, its lowest bit cleared.
inline LONG MulQ15(LONG lGain, LONG lSample)
{
    return ((lGain * lSample) >> 16) * 2;
}

// Float to 16 bits with saturation, truncating toward zero; NaN gives 0.
inline SHORT FloatToSat16(float f)
{
    if (!(f == f))
    {
        return 0;
    }
    if (f >= 32767.0f)
    {
        return 32767;
    }
    if (f <= -32768.0f)
    {
        return -32768;
    }
    return static_cast<SHORT>(static_cast<LONG>(f));
}
