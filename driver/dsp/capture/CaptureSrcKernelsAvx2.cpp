// AVX2 kernels of the capture converter's stages: the filters in four double-precision lanes with fused
// multiply-adds (the bodies are in CaptureSrcKernelsDouble.h); the sample conversions are the SSE2 column's.
// This file alone is compiled for AVX2 and FMA; Init installs its column only where CPUID reports both and
// the OS saves the YMM state, and the converter runs it inside a save of the AVX state. It uses nothing
// inline from outside the file, so no AVX2 copy of a shared function can stand in for the baseline one.
#include <immintrin.h>

// immintrin.h defines the flags and time-stamp intrinsics that the kernel header declares as its own
// functions; this file uses none of them, so the header's declarations take other names here.
#define __readeflags CaptureAvx2UnusedReadEflags
#define __writeeflags CaptureAvx2UnusedWriteEflags
#ifndef __clang__
#define __rdtsc CaptureAvx2UnusedRdtsc
#endif
#include "CaptureSrcKernelsDouble.h"

namespace
{
struct CAvx2Lanes
{
    using V = __m256d;
    static constexpr int L = 4;
    static V Zero() { return _mm256_setzero_pd(); }
    static V Constant(double d) { return _mm256_set1_pd(d); }
    static constexpr int W = 1; // broadcast by the load
    static V Tap(const double* p) { return _mm256_broadcast_sd(p); }
    static V Load(const double* p) { return _mm256_loadu_pd(p); }
    static V Add(V a, V b) { return _mm256_add_pd(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V MulAdd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    static V Floats(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static void Widen4(__m128 v, double* p) { _mm256_storeu_pd(p, _mm256_cvtps_pd(v)); }
    static void StoreFloats(float* p, V v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    static void StoreInterleaved2(float* p, V e, V o)
    {
        const __m128 fe = _mm256_cvtpd_ps(e);
        const __m128 fo = _mm256_cvtpd_ps(o);
        _mm_storeu_ps(p, _mm_unpacklo_ps(fe, fo));
        _mm_storeu_ps(p + 4, _mm_unpackhi_ps(fe, fo));
    }
    static void StoreInterleaved4(float* p, V a0, V a1, V a2, V a3)
    {
        __m128 f0 = _mm256_cvtpd_ps(a0);
        __m128 f1 = _mm256_cvtpd_ps(a1);
        __m128 f2 = _mm256_cvtpd_ps(a2);
        __m128 f3 = _mm256_cvtpd_ps(a3);
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
        _mm_storeu_ps(p, f0);
        _mm_storeu_ps(p + 4, f1);
        _mm_storeu_ps(p + 8, f2);
        _mm_storeu_ps(p + 12, f3);
    }
    static void StorePairSums(float* p0, float* p1, V a, V b)
    {
        const __m256d h = _mm256_hadd_pd(a, b); // a0+a1 b0+b1 a2+a3 b2+b3
        const __m128 f = _mm_cvtpd_ps(_mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1)));
        _mm_store_ss(p0, f);
        _mm_store_ss(p1, _mm_shuffle_ps(f, f, _MM_SHUFFLE(1, 1, 1, 1)));
    }
};

using CAvx2 = CCaptureSrcDoubleKernels<CAvx2Lanes>;

// The filters' entries: they run only inside the caller's save of the AVX state (debug check).
void HalfBandDown(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    CAvx2::HalfBandDown(apx, apOut, ulCount);
}

void HalfBandUp(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    CAvx2::HalfBandUp(apx, apOut, ulCount);
}

void QuarterBandDown(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    CAvx2::QuarterBandDown(apx, apOut, ulCount);
}

void QuarterBandUp(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    CAvx2::QuarterBandUp(apx, apOut, ulCount);
}

ULONG Rate48To441(const float* const apx[2], float* const apOut[2], ULONG ulCapacity, ULONG ulCount,
                  ULONG* pulIndex, ULONG* pulPhase)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    return CAvx2::Rate48To441(apx, apOut, ulCapacity, ulCount, pulIndex, pulPhase);
}

ULONG Rate441To48(const float* const apx[2], float* const apOut[2], ULONG ulCapacity, ULONG ulCount,
                  ULONG* pulIndex, ULONG* pulPhase)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    return CAvx2::Rate441To48(apx, apOut, ulCapacity, ulCount, pulIndex, pulPhase);
}
} // namespace

const CAPTURE_SRC_KERNELS g_CaptureSrcKernelsAvx2 = {HalfBandDown,
                                                     HalfBandUp,
                                                     QuarterBandDown,
                                                     QuarterBandUp,
                                                     Rate48To441,
                                                     Rate441To48,
                                                     CaptureToPlanes16Sse2,
                                                     CaptureToPlanes32Sse2,
                                                     CaptureFromPlanes16Sse2};
