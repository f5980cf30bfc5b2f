/*
 * Reduces a float plane at 16-bit scale to whole 16-bit values, working in steps of 1/256. The
 * rounding error of one sample is carried in m_lError to the next sample and the next call.
 */
#include "Dither.h"

#include "EngineObject.h"

void* CDither::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CDither::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

void CDither::Run(const float* pIn, float* pOut, ULONG n, ULONG* pulSeed)
{
    LONG lError = m_lError;
    for (ULONG i = 0; i < n; i++)
    {
        // 24-bit units; NaN is silence, anything beyond the clip range is held just past it.
        float v = pIn[i] * 256.0f;
        LONG lIn = v >= 16777216.0f    ? 16777216
                   : v <= -16777216.0f ? -16777216
                   : v == v            ? static_cast<LONG>(v)
                                       : 0;
        LONG c = lIn - lError;
        LONG r1 = static_cast<LONG>(DitherRandom(pulSeed));
        LONG r2 = static_cast<LONG>(DitherRandom(pulSeed));
        LONG t = (r1 + r2 - 32767) >> 8;
        LONG d = (c + t) & ~0xFF;
        // Taken before the limits below, so clipping adds nothing to the carried error. With t =
        // 0, two inputs of 1.5 (384) give 256 and error -128, then c = 512: outputs 1 and 2.
        lError = d - c;
        if (d < -0x8000FF)
        {
            d = -0x800000;
        }
        else if (d > 0x7FFF00)
        {
            d = 0x7FFFFF;
        }
        pOut[i] = static_cast<float>(d >> 8);
    }
    m_lError = lError;
}

IMixerDither* CreateDither()
{
    return new CDither;
}
