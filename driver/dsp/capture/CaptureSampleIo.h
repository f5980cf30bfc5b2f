// Sample conversions shared by the capture stages.
#pragma once

#include <ntddk.h>

#include <type_traits>

// A value rounded half away from zero into a 16-bit sample (limits 32,767 and -32,768) or a 32-bit sample
// (limits 2,147,483,647 and -2,147,483,647). The limits are applied after rounding, so a value just below the
// positive limit cannot round past it.
template <class T> inline T CaptureRoundToSample(double y)
{
    if constexpr (std::is_same_v<T, SHORT>)
    {
        if (y >= 32767.0)
            return 32767;
        if (y <= -32768.0)
            return -32768;
        const double r = y >= 0.0 ? y + 0.5 : y - 0.5;
        if (r >= 32767.0)
            return 32767;
        if (r <= -32768.0)
            return -32768;
        return SHORT(r);
    }
    else
    {
        if (y >= 2147483648.0)
            return 2147483647;
        if (y <= -2147483648.0)
            return -2147483647;
        const double r = y >= 0.0 ? y + 0.5 : y - 0.5;
        if (r >= 2147483647.0)
            return 2147483647;
        if (r <= -2147483647.0)
            return -2147483647;
        return LONG(r);
    }
}
