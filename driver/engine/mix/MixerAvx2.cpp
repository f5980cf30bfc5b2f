// This file alone of the bus pass's helpers is built for AVX2. It uses nothing inline from outside the
// file, so no AVX2 copy of a shared function can stand in for the baseline one.
#include <immintrin.h>

// immintrin.h defines the flags and time-stamp intrinsics that the kernel header declares as its own
// functions; this file uses none of them, so the header's declarations take other names here.
#define __readeflags MixerAvx2UnusedReadEflags
#define __writeeflags MixerAvx2UnusedWriteEflags
#ifndef __clang__
#define __rdtsc MixerAvx2UnusedRdtsc
#endif
#include "MixerAvx2.h"

BOOLEAN PlanePeakAvx2(const float* pPlane, ULONG ulFrames, float* pfPeak)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    const ULONG ulCount = ulFrames - ulFrames % 4;
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, nan = a0;
    ULONG i = 0;
    // Four running maxima, 32 samples a step: without a NaN the order of the maxima does not matter.
    for (; i + 32 <= ulCount; i += 32)
    {
        const __m256 v0 = _mm256_andnot_ps(sign, _mm256_loadu_ps(pPlane + i));
        const __m256 v1 = _mm256_andnot_ps(sign, _mm256_loadu_ps(pPlane + i + 8));
        const __m256 v2 = _mm256_andnot_ps(sign, _mm256_loadu_ps(pPlane + i + 16));
        const __m256 v3 = _mm256_andnot_ps(sign, _mm256_loadu_ps(pPlane + i + 24));
        nan = _mm256_or_ps(
            nan, _mm256_or_ps(_mm256_cmp_ps(v0, v1, _CMP_UNORD_Q), _mm256_cmp_ps(v2, v3, _CMP_UNORD_Q)));
        a0 = _mm256_max_ps(a0, v0);
        a1 = _mm256_max_ps(a1, v1);
        a2 = _mm256_max_ps(a2, v2);
        a3 = _mm256_max_ps(a3, v3);
    }
    __m256 peak = _mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(a2, a3));
    for (; i + 8 <= ulCount; i += 8)
    {
        const __m256 v = _mm256_andnot_ps(sign, _mm256_loadu_ps(pPlane + i));
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        peak = _mm256_max_ps(peak, v);
    }
    __m128 q = _mm_max_ps(_mm256_castps256_ps128(peak), _mm256_extractf128_ps(peak, 1));
    __m128 qnan = _mm_or_ps(_mm256_castps256_ps128(nan), _mm256_extractf128_ps(nan, 1));
    if (i < ulCount)
    {
        const __m128 v = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_loadu_ps(pPlane + i));
        qnan = _mm_or_ps(qnan, _mm_cmpunord_ps(v, v));
        q = _mm_max_ps(q, v);
    }
    if (_mm_movemask_ps(qnan))
    {
        return FALSE;
    }
    q = _mm_max_ps(q, _mm_movehl_ps(q, q));
    q = _mm_max_ss(q, _mm_shuffle_ps(q, q, _MM_SHUFFLE(1, 1, 1, 1)));
    *pfPeak = _mm_cvtss_f32(q);
    return TRUE;
}

ULONG WriteStereoInt16Avx2(const float* pL, const float* pR, PUCHAR pOut, ULONG ulFrames)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    ULONG f = 0;
    for (; f + 8 <= ulFrames; f += 8)
    {
        const __m256i l = _mm256_cvtps_epi32(_mm256_loadu_ps(pL + f));
        const __m256i r = _mm256_cvtps_epi32(_mm256_loadu_ps(pR + f));
        // In each half: frames 0-1 and 2-3 of that half as L R pairs, packed in frame order.
        const __m256i v = _mm256_packs_epi32(_mm256_unpacklo_epi32(l, r), _mm256_unpackhi_epi32(l, r));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + f * 4), v);
    }
    return f;
}

ULONG AccumulatorsToPlaneAvx2(float* pOut, const LONG* plAcc, ULONG ulCount, BOOLEAN bAdd)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    ULONG i = 0;
    if (bAdd)
    {
        for (; i + 8 <= ulCount; i += 8)
        {
            const __m256 v =
                _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plAcc + i)));
            _mm256_storeu_ps(pOut + i, _mm256_add_ps(_mm256_loadu_ps(pOut + i), v));
        }
    }
    else
    {
        for (; i + 8 <= ulCount; i += 8)
        {
            _mm256_storeu_ps(pOut + i, _mm256_cvtepi32_ps(
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plAcc + i))));
        }
    }
    return i;
}
