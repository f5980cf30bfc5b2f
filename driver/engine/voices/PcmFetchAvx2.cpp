// This file alone of the voices is built for AVX2. It uses nothing inline from outside the file, so no AVX2
// copy of a shared function can stand in for the baseline one.
#include <immintrin.h>

// immintrin.h defines the flags and time-stamp intrinsics that the kernel header declares as its own
// functions; this file uses none of them, so the header's declarations take other names here.
#define __readeflags FetchAvx2UnusedReadEflags
#define __writeeflags FetchAvx2UnusedWriteEflags
#ifndef __clang__
#define __rdtsc FetchAvx2UnusedRdtsc
#endif
#include "PcmFetchAvx2.h"

namespace
{
// Lanes j = 0 .. 15 of x j (16-bit, modulo 2^16); for the two halves, lanes 0 .. 7 of each.
inline __m256i Multiples16(ULONG x)
{
    return _mm256_mullo_epi16(_mm256_set1_epi16(static_cast<SHORT>(x)),
                              _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

inline __m256i Halves(const SHORT* pLow, const SHORT* pHigh)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pLow))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pHigh)), 1);
}

// Each half is the SSE2 form's step: its frames lie on a run of consecutive held frames from its first read
// point, except the lanes past a one-frame drift (j |s - 2^16| past the threshold of the half's first
// fraction), which read the run one frame on (Up) or back.
template <bool Up> ULONG Steps(const SHORT* h, ULONG n, ULONG* pp, ULONG s, SHORT* d)
{
    const ULONG p = *pp;
    const ULONG ulDrift = Up ? s - 0x10000 : 0x10000 - s;
    // The fractions of read points p + js, j = 0 .. 15: the high half starts eight frames on.
    __m256i w = _mm256_add_epi16(_mm256_set1_epi16(static_cast<SHORT>(p)), Multiples16(s));
    const __m128i d8 = _mm_xor_si128(
        _mm_mullo_epi16(_mm_set1_epi16(static_cast<SHORT>(ulDrift)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)),
        _mm_set1_epi16(static_cast<SHORT>(0x8000)));
    const __m256i dv = _mm256_broadcastsi128_si256(d8);
    const ULONG w0 = p & 0xFFFF;
    const SHORT sT = static_cast<SHORT>((Up ? 0xFFFF - w0 : w0) ^ 0x8000);
    const SHORT sT8 = static_cast<SHORT>(Up ? 0u - 8 * s : 8 * s);
    __m256i t = _mm256_setr_m128i(_mm_set1_epi16(sT), _mm_set1_epi16(static_cast<SHORT>(sT + sT8)));
    const __m256i w16 = _mm256_set1_epi16(static_cast<SHORT>(16 * s));
    const __m256i t16 = _mm256_set1_epi16(static_cast<SHORT>(2 * sT8));
    const __m256i vMax = _mm256_set1_epi16(0x7FFF);
    SIZE_T k = 0, q64 = p;
    const SIZE_T s8 = static_cast<SIZE_T>(8) * s;
    for (; k + 16 <= n; k += 16, q64 += 2 * s8)
    {
        const SHORT* q = h + (q64 >> 16);
        const SHORT* q2 = h + ((q64 + s8) >> 16);
        __m256i a = Halves(q, q2);
        __m256i b = Halves(q + 1, q2 + 1);
        const __m256i m = _mm256_cmpgt_epi16(dv, t);
        // The drifted lanes' pairs: frames j + 1 and j + 2, or j - 1 and j (lane 0 of a half never drifts).
        const __m256i x = Up ? b : _mm256_slli_si256(a, 2);
        const __m256i y = Up ? Halves(q + 2, q2 + 2) : a;
        a = _mm256_blendv_epi8(a, x, m);
        b = _mm256_blendv_epi8(b, y, m);
        // (0x7FFF - v, v) from v = w >> 1, one multiply-add of 16-bit lanes; the in-lane packs keep the
        // frames in order.
        const __m256i v = _mm256_srli_epi16(w, 1);
        const __m256i vInv = _mm256_xor_si256(v, vMax);
        const __m256i l0 = _mm256_srai_epi32(
            _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), _mm256_unpacklo_epi16(vInv, v)), 15);
        const __m256i l1 = _mm256_srai_epi32(
            _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), _mm256_unpackhi_epi16(vInv, v)), 15);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_packs_epi32(l0, l1));
        w = _mm256_add_epi16(w, w16);
        t = _mm256_add_epi16(t, t16);
    }
    *pp = static_cast<ULONG>(q64);
    return static_cast<ULONG>(k);
}
} // namespace

ULONG MonoNearUnity16Avx2(const SHORT* h, ULONG ulFrames, ULONG* pp, ULONG s, SHORT* d)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    if (s < 0x10000 - 0x2000 || s > 0x10000 + 0x2000)
    {
        return 0;
    }
    return s >= 0x10000 ? Steps<true>(h, ulFrames, pp, s, d) : Steps<false>(h, ulFrames, pp, s, d);
}
