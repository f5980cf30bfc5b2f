// Saturation to the 16-bit sample range, from integers and from float.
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
