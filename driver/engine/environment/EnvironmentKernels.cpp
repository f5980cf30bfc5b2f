/*
 * Filters, scales and copies blocks of samples in two number formats: float, and 16-bit samples
 * with Q15 coefficients whose scaled results go into 32-bit sums. GainToQ15 and OnePoleToQ15 turn
 * float settings into the records that the fixed-point loops take. Filter memory belongs to the
 * caller and carries from one block to the next: pass and gain modes leave it alone, silent mode
 * zeroes it and low-pass mode advances it. The Q15 low-pass exists in several loop forms that must
 * all give the same bits as StepQ15. The ring functions keep no position of their own, so the
 * caller supplies the start for each block.
 */
#include "EnvironmentKernels.h"

#include <math.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Panning.h"

SHORT ClampToShort(LONG l)
{
    return static_cast<SHORT>(l > 32767 ? 32767 : l < -32768 ? -32768 : l);
}

// Halves the scaled gain until it fits the mantissa and counts the halvings in k. A gain of 3
// gives 98301, then 49150.5, then 24575.25 at k = 3, so the mantissa is 24575 and the shift 13; a
// sample of 1000 becomes (1000 x 24575) >> 13 = 2999.
GAIN_Q15 GainToQ15(float flGain)
{
    GAIN_Q15 g = {0, 15};
    if (!isfinite(flGain))
    {
        return g;
    }
    double v = static_cast<double>(flGain) * 32767.0;
    LONG k = 1;
    while ((v > 32763.0 || v < -32763.0) && k < 15)
    {
        v *= 0.5;
        k++;
    }
    // Reached with a value still too large only when k has stopped at 15, for gains above roughly
    // 16382. Limiting here keeps a 16-bit sample times the mantissa within 32 bits.
    if (v > 32763.0)
    {
        v = 32763.0;
    }
    else if (v < -32763.0)
    {
        v = -32763.0;
    }
    g.lMantissa = RoundToInt(v);
    g.lShift = 16 - k;
    return g;
}

LONG CoefficientToQ15(float flValue)
{
    double v = static_cast<double>(flValue) * 32767.0;
    // Written as a negated comparison because every comparison with NaN is false, so NaN takes
    // this branch and never reaches the cast. The limit of 32763 also keeps a feedback coefficient
    // below 32768, which stands for 1 in the filter shifts, so the recursion decays.
    if (!(v > -32763.0)) // also NaN
    {
        return -32763;
    }
    if (v > 32763.0)
    {
        return 32763;
    }
    return static_cast<LONG>(v >= 0 ? v + 0.5 : v - 0.5);
}

ONE_POLE OnePoleFromDesign(LONG lLevel, LONG lHfLevel, float flReferenceHz, float flRateHz)
{
    ONE_POLE f;
    OnePoleHFDesign(lLevel, lHfLevel, flReferenceHz, flRateHz, &f.ulMode, &f.a, &f.b);
    return f;
}

ONE_POLE_Q15 OnePoleToQ15(const ONE_POLE& f)
{
    ONE_POLE_Q15 q;
    q.ulMode = f.ulMode;
    q.a = CoefficientToQ15(f.a);
    q.b = CoefficientToQ15(f.b);
    // Without this case a gain of 1 would become 32763 / 32768 and slightly attenuate the signal.
    // The test on the float value keeps gains just below 1 that also limit to 32763 in gain mode.
    if (f.ulMode == HF_MODE_GAIN && q.b == 32763 && f.b >= 1.0f)
    {
        q.ulMode = HF_MODE_PASS; // a gain of 1 or more passes (the send levels are at most 0 mB)
    }
    return q;
}

void OnePoleFloat(const ONE_POLE& f, float* pState, float* pDst, const float* pSrc, ULONG n)
{
    switch (f.ulMode)
    {
    case HF_MODE_PASS:
        if (pDst != pSrc)
        {
            for (ULONG i = 0; i < n; i++)
            {
                pDst[i] = pSrc[i];
            }
        }
        break;
    case HF_MODE_SILENT:
        for (ULONG i = 0; i < n; i++)
        {
            pDst[i] = 0.0f;
        }
        *pState = 0.0f;
        break;
    case HF_MODE_GAIN:
        for (ULONG i = 0; i < n; i++)
        {
            pDst[i] = f.b * pSrc[i];
        }
        break;
    default: {
        float y = *pState;
        for (ULONG i = 0; i < n; i++)
        {
            // The tiny constant gives the recursion a nonzero resting value, so during silence the
            // state settles there instead of decaying into denormal floats, which are slow on many
            // processors.
            y = f.a * y + f.b * pSrc[i] + 1e-12f; // off the denormals
            pDst[i] = y;
        }
        *pState = y;
        break;
    }
    }
}

// Mixes down first and then filters the mono block in place, so a single state serves both
// channels. Frame i is written only after samples 2i and 2i + 1 are read.
void OnePoleFloatStereoToMono(const ONE_POLE& f, float* pState, float* pDst, const float* pStereo, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        pDst[i] = (pStereo[2 * i] + pStereo[2 * i + 1]) * 0.5f;
    }
    OnePoleFloat(f, pState, pDst, pDst, n);
}

void OnePoleFloatStereo(const ONE_POLE& f, float* pStates, float* pStereo, ULONG n)
{
    if (f.ulMode == HF_MODE_PASS)
    {
        return;
    }
    // The states are worked on in locals and written back after the loop; gain mode therefore
    // stores them unchanged.
    float y0 = pStates[0], y1 = pStates[1];
    for (ULONG i = 0; i < n; i++)
    {
        float* p = pStereo + 2 * i;
        switch (f.ulMode)
        {
        case HF_MODE_SILENT:
            p[0] = p[1] = y0 = y1 = 0.0f;
            break;
        case HF_MODE_GAIN:
            p[0] *= f.b;
            p[1] *= f.b;
            break;
        default:
            y0 = f.a * y0 + f.b * p[0] + 1e-12f;
            y1 = f.a * y1 + f.b * p[1] + 1e-12f;
            p[0] = y0;
            p[1] = y1;
            break;
        }
    }
    pStates[0] = y0;
    pStates[1] = y1;
}

namespace
{
// One Q15 step; the state keeps 15 fraction bits so that small signals decay instead of sticking.
inline SHORT StepQ15(const ONE_POLE_Q15& f, LONG* pState, LONG x)
{
    switch (f.ulMode)
    {
    case HF_MODE_PASS:
        return ClampToShort(x);
    case HF_MODE_SILENT:
        *pState = 0;
        return 0;
    case HF_MODE_GAIN:
        return ClampToShort((x * f.b + 16384) >> 15);
    default: {
        // The state is the output sample times 32768. Only the feedback product is shifted back by
        // 15; b times x already has that scale. With a = b = 16384, a zero state and x = 1000, y
        // is 16384000 and the output 500; a following x = 0 gives 8192000 and 250.
        LONGLONG y = (static_cast<LONGLONG>(f.a) * *pState + 16384) >> 15;
        y += static_cast<LONGLONG>(f.b) * x;
        // Limits the state itself, not just the output, so it always fits the LONG it is stored in
        // and an overload does not build up beyond full scale.
        if (y > 32767LL * 32768)
        {
            y = 32767LL * 32768;
        }
        else if (y < -32768LL * 32768)
        {
            y = -32768LL * 32768;
        }
        *pState = static_cast<LONG>(y);
        return ClampToShort(static_cast<LONG>((y + 16384) >> 15));
    }
    }
}
} // namespace

namespace
{
inline SHORT Clamp16(LONG l)
{
    return static_cast<SHORT>(l > 32767 ? 32767 : l < -32768 ? -32768 : l);
}

// StepQ15's low-pass step on a state kept in a register.
inline SHORT LowPassQ15(LONG a, LONG b, LONGLONG* pY, LONG x)
{
    LONGLONG y = (static_cast<LONGLONG>(a) * *pY + 16384) >> 15;
    y += static_cast<LONGLONG>(b) * x;
    y = y > 32767LL * 32768 ? 32767LL * 32768 : y < -32768LL * 32768 ? -32768LL * 32768 : y;
    *pY = y;
    return Clamp16(static_cast<LONG>((y + 16384) >> 15));
}
} // namespace

// True when no state of the low-pass can reach its limits from y: with |a| < 1 every state stays within
// M = (1 + |b| 32768) 32768 / (32768 - |a|) (the rounded product adds at most 1) once it starts there.
inline bool LowPassStaysInRange(LONG a, LONG b, LONGLONG y)
{
    double A = a < 0 ? -double(a) : double(a), B = b < 0 ? -double(b) : double(b);
    // At 32768 or more the feedback does not decay and the division below would have a zero or
    // negative divisor, so no bound exists.
    if (A >= 32768.0)
    {
        return false;
    }
    // Any bound above M holds as well: a margin covers the rounding of the division.
    double M = (1.0 + B * 32768.0) * 32768.0 / (32768.0 - A) * (1.0 + 1e-9) + 1.0;
    double Y = y < 0 ? -double(y) : double(y);
    // Both parts matter: M covers any 16-bit input from here on, and Y covers the state left by
    // the previous block, perhaps under other coefficients. With a = 16384, b = 8192 gives M near
    // 536870914 and passes; b = 16384 gives about 1073741826, above the limit of 1073709056, and
    // fails.
    return M < 32767.0 * 32768.0 && Y <= M;
}

void OnePoleQ15(const ONE_POLE_Q15& f, LONG* pState, SHORT* pDst, const SHORT* pSrc, ULONG n)
{
    if (f.ulMode == HF_MODE_PASS)
    {
        // A 16-bit sample passes unchanged.
        if (pDst != pSrc)
        {
            memmove(pDst, pSrc, n * sizeof(SHORT));
        }
        return;
    }
    if (f.ulMode == HF_MODE_LOWPASS)
    {
        // StepQ15's default step with the mode chosen once.
        LONGLONG y = *pState;
        // One test per block is enough, since the bound holds for every possible 16-bit sample.
        if (LowPassStaysInRange(f.a, f.b, y))
        {
            // The limits cannot be reached: the step is (a y + 16384 + b x 2^15) >> 15, the same value (b x
            // 2^15 is a whole multiple of 2^15), and the output within 16 bits.
            for (ULONG i = 0; i < n; i++)
            {
                // Scaling b x by a further 2^15 lets one shift serve the whole sum. The terms need
                // 64 bits: b x 2^15 alone can reach about 3.5e13.
                LONGLONG c = 16384 + static_cast<LONGLONG>(f.b) * pSrc[i] * 32768;
                LONGLONG t = (static_cast<LONGLONG>(f.a) * y + c) >> 15;
                y = t;
                pDst[i] = static_cast<SHORT>((y + 16384) >> 15);
            }
        }
        else
        {
            for (ULONG i = 0; i < n; i++)
            {
                pDst[i] = LowPassQ15(f.a, f.b, &y, pSrc[i]);
            }
        }
        *pState = static_cast<LONG>(y);
        return;
    }
    for (ULONG i = 0; i < n; i++)
    {
        pDst[i] = StepQ15(f, pState, pSrc[i]);
    }
}

void OnePoleQ15Pair(const ONE_POLE_Q15& fA, LONG* pStateA, SHORT* pDstA, const ONE_POLE_Q15& fB,
                    LONG* pStateB, SHORT* pDstB, const SHORT* pSrc, ULONG n)
{
    // When A filters in place, B has to read A's finished output, which a shared loop cannot give,
    // so the two calls run one after the other. B writing over the source is fine in the loop.
    if (fA.ulMode != HF_MODE_LOWPASS || fB.ulMode != HF_MODE_LOWPASS || pDstA == pSrc)
    {
        OnePoleQ15(fA, pStateA, pDstA, pSrc, n);
        OnePoleQ15(fB, pStateB, pDstB, pSrc, n);
        return;
    }
    // Two independent recursions in one loop; each sample is read before either output is written.
    LONGLONG yA = *pStateA, yB = *pStateB;
    for (ULONG i = 0; i < n; i++)
    {
        LONG x = pSrc[i];
        // The limited step is used without the range test; where the limits cannot be reached it
        // yields the same bits as OnePoleQ15's unlimited loop.
        SHORT sA = LowPassQ15(fA.a, fA.b, &yA, x);
        SHORT sB = LowPassQ15(fB.a, fB.b, &yB, x);
        pDstA[i] = sA;
        pDstB[i] = sB;
    }
    *pStateA = static_cast<LONG>(yA);
    *pStateB = static_cast<LONG>(yB);
}

void OnePoleQ15StereoToMono(const ONE_POLE_Q15& f, LONG* pState, SHORT* pDst, const SHORT* pStereo, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        // The shift rounds the average down, so -1 and -2 give -2. The average of two 16-bit
        // samples always fits 16 bits again.
        pDst[i] = StepQ15(f, pState, (static_cast<LONG>(pStereo[2 * i]) + pStereo[2 * i + 1]) >> 1);
    }
}

void OnePoleQ15Stereo(const ONE_POLE_Q15& f, LONG* pStates, SHORT* pStereo, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        pStereo[2 * i] = StepQ15(f, &pStates[0], pStereo[2 * i]);
        pStereo[2 * i + 1] = StepQ15(f, &pStates[1], pStereo[2 * i + 1]);
    }
}

void ScaledCopy(float* pDst, const float* pSrc, float g, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        pDst[i] = g * pSrc[i];
    }
}

void ScaledAdd(float* pDst, const float* pSrc, float g, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        pDst[i] += g * pSrc[i];
    }
}

void ScaleInPlace(float* p, float g, ULONG n)
{
    if (g == 1.0f)
    {
        return;
    }
    for (ULONG i = 0; i < n; i++)
    {
        // Zero is stored rather than multiplied, so an infinity or NaN in the block is cleared
        // too.
        p[i] = g == 0.0f ? 0.0f : g * p[i];
    }
}

void BlockAdd(float* pDst, const float* pSrc, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        pDst[i] += pSrc[i];
    }
}

namespace
{
// Eight frames a step of (x * mantissa) >> shift: a mantissa within 16 bits makes pmaddwd of a sample widened
// by a zero high lane the exact 32-bit product. Returns the frames done.
template <bool Add> ULONG ScaledQ15Steps(LONG* pDst, const SHORT* pSrc, GAIN_Q15 g, ULONG n)
{
#if defined(__SSE2__)
    // Outside these ranges the vector product or shift would differ from the scalar one. Returning
    // 0 leaves the whole block to the caller's scalar loop. Records from GainToQ15 always pass,
    // with shifts of 1 to 15.
    if (g.lMantissa < -32768 || g.lMantissa > 32767 || g.lShift < 0 || g.lShift > 31)
    {
        return 0;
    }
    const __m128i m = _mm_set1_epi32(static_cast<USHORT>(g.lMantissa));
    const __m128i shift = _mm_cvtsi32_si128(g.lShift);
    const __m128i zero = _mm_setzero_si128();
    ULONG i = 0;
    for (; i + 8 <= n; i += 8)
    {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + i));
        // Each 32-bit lane holds a sample below a zero half, so the second product of the
        // multiply-add vanishes. The arithmetic shift rounds down, exactly as the scalar loop
        // does.
        __m128i lo = _mm_sra_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x, zero), m), shift);
        __m128i hi = _mm_sra_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x, zero), m), shift);
        __m128i* p = reinterpret_cast<__m128i*>(pDst + i);
        if (Add)
        {
            lo = _mm_add_epi32(_mm_loadu_si128(p), lo);
            hi = _mm_add_epi32(_mm_loadu_si128(p + 1), hi);
        }
        _mm_storeu_si128(p, lo);
        _mm_storeu_si128(p + 1, hi);
    }
    return i;
#else
    return 0;
#endif
}
} // namespace

void ScaledCopyQ15(LONG* pDst, const SHORT* pSrc, GAIN_Q15 g, ULONG n)
{
    // The scalar loop starts where the vector steps stopped and finishes the last 0 to 7 frames,
    // or all of them when no vector step ran.
    for (ULONG i = ScaledQ15Steps<false>(pDst, pSrc, g, n); i < n; i++)
    {
        pDst[i] = (pSrc[i] * g.lMantissa) >> g.lShift;
    }
}

void ScaledAddQ15(LONG* pDst, const SHORT* pSrc, GAIN_Q15 g, ULONG n)
{
    for (ULONG i = ScaledQ15Steps<true>(pDst, pSrc, g, n); i < n; i++)
    {
        // The sum is not limited to 16 bits here, so several sends can add up beyond the sample
        // range before a later stage reduces them.
        pDst[i] += (pSrc[i] * g.lMantissa) >> g.lShift;
    }
}

void RingReadScaled(float* pDst, const float* pRing, ULONG ulStart, ULONG ulLength, ULONG ulCount, float g,
                    BOOL bAdd)
{
    // The start may lie beyond the ring, but the length must not be zero. With length 8, start 6
    // and count 4 the positions are 6, 7, 0 and 1; a count above the length goes round again.
    ULONG p = ulStart % ulLength;
    for (ULONG i = 0; i < ulCount; i++)
    {
        float v = g * pRing[p];
        pDst[i] = bAdd ? pDst[i] + v : v;
        if (++p == ulLength)
        {
            p = 0;
        }
    }
}

void RingWriteScaled(float* pRing, ULONG ulStart, ULONG ulLength, const float* pSrc, ULONG ulCount, float g,
                     BOOL bAdd)
{
    ULONG p = ulStart % ulLength;
    for (ULONG i = 0; i < ulCount; i++)
    {
        float v = g * pSrc[i];
        pRing[p] = bAdd ? pRing[p] + v : v;
        if (++p == ulLength)
        {
            p = 0;
        }
    }
}

void RingReadQ15(LONG* pDst, const SHORT* pRing, ULONG ulStart, ULONG ulLength, ULONG ulCount, GAIN_Q15 g,
                 BOOL bAdd)
{
    ULONG p = ulStart % ulLength;
    for (ULONG i = 0; i < ulCount; i++)
    {
        LONG v = (pRing[p] * g.lMantissa) >> g.lShift;
        pDst[i] = bAdd ? pDst[i] + v : v;
        if (++p == ulLength)
        {
            p = 0;
        }
    }
}

void RingCrossfadeQ15(LONG* pDst, const SHORT* pRing, ULONG ulOld, ULONG ulNew, ULONG ulLength, ULONG ulCount,
                      GAIN_Q15 g, BOOL bAdd)
{
    ULONG po = ulOld % ulLength, pn = ulNew % ulLength;
    for (ULONG i = 0; i < ulCount; i++)
    {
        // The weights always add up to the count. Over 4 frames, a steady 1000 at the old tap and
        // 2000 at the new give 1000, 1250, 1500 and 1750, so the new tap is reached in full only
        // by the next block's plain read. Equal positions return the sample exactly. The weighted
        // sum fits 32 bits for counts up to 65535, and a zero count never reaches the division.
        LONG s = (pRing[po] * static_cast<LONG>(ulCount - i) + pRing[pn] * static_cast<LONG>(i)) /
                 static_cast<LONG>(ulCount);
        LONG v = (s * g.lMantissa) >> g.lShift;
        pDst[i] = bAdd ? pDst[i] + v : v;
        if (++po == ulLength)
        {
            po = 0;
        }
        if (++pn == ulLength)
        {
            pn = 0;
        }
    }
}
