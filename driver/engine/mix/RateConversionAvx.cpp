// This file alone in the engine is built for AVX. It uses nothing inline from outside the file, so no AVX
// copy of a shared function can stand in for the baseline one.
#include <immintrin.h>

// immintrin.h defines the flags and time-stamp intrinsics that the kernel header declares as its own
// functions; this file uses none of them, so the header's declarations take other names here.
#define __readeflags RateAvxUnusedReadEflags
#define __writeeflags RateAvxUnusedWriteEflags
#ifndef __clang__
#define __rdtsc RateAvxUnusedRdtsc
#endif
#include "RateConversionAvx.h"

namespace
{
// Four windows m0 .. m0 + 3 of both planes into the sums of their classes.
inline void FourTaps(const float* pc, const float* pbL, const float* pbR, __m256* aL, __m256* aR)
{
#pragma GCC unroll 4
    for (ULONG i = 0; i < 4; i++)
    {
        __m256 c = _mm256_load_ps(pc + 8 * i);
        // One load of the taps for both planes (else each multiply reads them from memory).
        __asm__("" : "+x"(c));
        aL[i] = _mm256_add_ps(aL[i], _mm256_mul_ps(c, _mm256_loadu_ps(pbL - i)));
        aR[i] = _mm256_add_ps(aR[i], _mm256_mul_ps(c, _mm256_loadu_ps(pbR - i)));
    }
}

// (s3 + s1) + (s2 + s0) + 0 in every lane. A lane whose taps start one window into the wide row keeps its
// class k mod 4 in sum (k + 1) mod 4: the odd and the even classes stay paired, so the adds are the
// one-frame form's.
inline __m256 Reduce(const __m256* a)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a[3], a[1]), _mm256_add_ps(a[2], a[0])),
                         _mm256_setzero_ps());
}
} // namespace

void RunEightFrames44To48Avx(const RATE_WIDE_ROWS* pRows, const float* pxL, const float* pxR, float* pCarryL,
                             float* pCarryR, ULONG ulBlock, ULONG ulCarryFloats, ULONG* pulCarry,
                             ULONG* pulPosition, ULONG* pulPhase)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    ULONG ulCarry = *pulCarry;
    ULONG ulPosition = *pulPosition;
    ULONG ulPhase = *pulPhase;
    ASSERT(ulPhase % 8 == 0 && ulPhase < 8 * RATE44TO48_WIDE_ROWS);
    while (ulCarry + 8 <= ulCarryFloats)
    {
        const ULONG r = ulPhase / 8;
        const ULONG ulLast = ulPosition + pRows->aucBase[r];
        if (ulLast >= ulBlock)
        {
            break;
        }
        const float* pc = pRows->af[r][0];
        const float* pbL = pxL + ulPosition;
        const float* pbR = pxR + ulPosition;
        // The first four windows start the four sums of each plane.
        __m256 aL[4];
        __m256 aR[4];
#pragma GCC unroll 4
        for (ULONG i = 0; i < 4; i++)
        {
            const __m256 c = _mm256_load_ps(pc + 8 * i);
            aL[i] = _mm256_mul_ps(c, _mm256_loadu_ps(pbL - i));
            aR[i] = _mm256_mul_ps(c, _mm256_loadu_ps(pbR - i));
        }
#pragma GCC unroll 1
        for (ULONG m = 4; m + 4 <= RATE44TO48_WIDE_TAPS; m += 4)
        {
            FourTaps(pc + 8 * m, pbL - m, pbR - m, aL, aR);
        }
        // The last window.
        static_assert(RATE44TO48_WIDE_TAPS % 4 == 1, "one window after the whole groups");
        {
            const ULONG m = RATE44TO48_WIDE_TAPS - 1;
            const __m256 c = _mm256_load_ps(pc + 8 * m);
            aL[0] = _mm256_add_ps(aL[0], _mm256_mul_ps(c, _mm256_loadu_ps(pbL - m)));
            aR[0] = _mm256_add_ps(aR[0], _mm256_mul_ps(c, _mm256_loadu_ps(pbR - m)));
        }
        _mm256_storeu_ps(pCarryL + ulCarry, Reduce(aL));
        _mm256_storeu_ps(pCarryR + ulCarry, Reduce(aR));
        ulCarry += 8;
        ulPosition += pRows->aucAdvance[r];
        ulPhase = pRows->ausNextPhase[r];
    }
    *pulCarry = ulCarry;
    *pulPosition = ulPosition;
    *pulPhase = ulPhase;
}
