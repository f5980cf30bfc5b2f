// SSE2 kernels of the capture converter's stages: the filters in two double-precision lanes (the bodies are
// in CaptureSrcKernelsDouble.h), the sample conversions in four single-precision lanes (bit-exact against the
// generic ones; the AVX2 column uses them too).
#include <emmintrin.h>

#include "CaptureSrcKernelsDouble.h"

namespace
{
// Static operations on two doubles, handed to CCaptureSrcDoubleKernels as its template argument;
// samples enter and leave as floats, with double arithmetic in between.
struct CSse2Lanes
{
    using V = __m128d;
    static constexpr int L = 2;
    static V Zero() { return _mm_setzero_pd(); }
    static V Constant(double d) { return _mm_set1_pd(d); }
    static constexpr int W = 2; // kept in both lanes: one aligned load
    // Faults unless p is 16-byte aligned; Load is the variant for any other address.
    static V Tap(const double* p) { return _mm_load_pd(p); }
    static V Load(const double* p) { return _mm_loadu_pd(p); }
    static V Add(V a, V b) { return _mm_add_pd(a, b); }
    static V Mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V MulAdd(V a, V b, V c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
    static V Floats(const float* p)
    {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static void Widen4(__m128 v, double* p)
    {
        _mm_storeu_pd(p, _mm_cvtps_pd(v));
        // The conversion reads only the two low floats, so movehl first brings floats 2 and 3
        // down.
        _mm_storeu_pd(p + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    static void StoreFloats(float* p, V v)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
    }
    static void StoreInterleaved2(float* p, V e, V o)
    {
        _mm_storeu_ps(p, _mm_unpacklo_ps(_mm_cvtpd_ps(e), _mm_cvtpd_ps(o)));
    }
    static void StoreInterleaved4(float* p, V a0, V a1, V a2, V a3)
    {
        const __m128 lo = _mm_unpacklo_ps(_mm_cvtpd_ps(a0), _mm_cvtpd_ps(a1)); // a0[0] a1[0] a0[1] a1[1]
        const __m128 hi = _mm_unpacklo_ps(_mm_cvtpd_ps(a2), _mm_cvtpd_ps(a3)); // a2[0] a3[0] a2[1] a3[1]
        _mm_storeu_ps(p, _mm_movelh_ps(lo, hi));
        // The operands are swapped because movehl puts the upper half of its second one lowest,
        // which gives a0[1] a1[1] a2[1] a3[1].
        _mm_storeu_ps(p + 4, _mm_movehl_ps(hi, lo));
    }
    static void StorePairSums(float* p0, float* p1, V a, V b)
    {
        // Adds (a0, b0) to (a1, b1) in double and narrows once: a = (1, 2) and b = (3, 4) give 3
        // for p0 and 7 for p1.
        const __m128 f = _mm_cvtpd_ps(_mm_add_pd(_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b)));
        _mm_store_ss(p0, f);
        _mm_store_ss(p1, _mm_shuffle_ps(f, f, _MM_SHUFFLE(1, 1, 1, 1)));
    }
};

using CSse2 = CCaptureSrcDoubleKernels<CSse2Lanes>;

// x limited to [-1, 1], times 32768, plus 0.5 with the sign of the product (exact in single precision below
// 2^23), truncated; the pack saturates 32768 to 32767.
inline __m128i Round16(__m128 x)
{
    const __m128 sign = _mm_set1_ps(-0.0f);
    // A NaN leaves the max as its second operand, -1.0, and so ends as -32768.
    const __m128 y =
        _mm_mul_ps(_mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f)), _mm_set1_ps(32768.0f));
    // The half takes the sign of y, so ties round away from zero: -2.5 becomes -3 and 2.5 becomes
    // 3.
    const __m128 half = _mm_or_ps(_mm_and_ps(y, sign), _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_add_ps(y, half));
}

} // namespace

// Filled by position, so the order must follow the fields of CAPTURE_SRC_KERNELS. The two down
// filters share a function type, as do the two up filters and the two rate filters, so swapping
// such a pair would still compile.
const CAPTURE_SRC_KERNELS g_CaptureSrcKernelsSse2 = {
    CSse2::HalfBandDown,   CSse2::HalfBandUp,     CSse2::QuarterBandDown,
    CSse2::QuarterBandUp,  CSse2::Rate48To441,    CSse2::Rate441To48,
    CaptureToPlanes16Sse2, CaptureToPlanes32Sse2, CaptureFromPlanes16Sse2};

// Four frames a step: 32-bit lanes (left, right, left, right) scaled, then split into the planes.
void CaptureToPlanes16Sse2(const SHORT* pSource, float* pLeft, float* pRight, ULONG ulFrames)
{
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
    ULONG i = 0;
    for (; i + 4 <= ulFrames; i += 4)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSource + 2 * SIZE_T(i)));
        // Each sample lands in both halves of a 32-bit lane and the arithmetic shift keeps the
        // upper copy with its sign: 0xFFFE becomes 0xFFFEFFFE, then -2.
        const __m128 lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)), scale);
        const __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)), scale);
        _mm_storeu_ps(pLeft + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(pRight + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // Takes the 0 to 3 frames left over, or the whole block when it is shorter than four.
    CaptureToPlanes16Generic(pSource + 2 * SIZE_T(i), pLeft + i, pRight + i, ulFrames - i);
}

void CaptureToPlanes32Sse2(const LONG* pSource, float* pLeft, float* pRight, ULONG ulFrames)
{
    const __m128 scale = _mm_set1_ps(1.0f / 2147483648.0f);
    ULONG i = 0;
    for (; i + 4 <= ulFrames; i += 4)
    {
        const __m128i* p = reinterpret_cast<const __m128i*>(pSource + 2 * SIZE_T(i));
        // The conversion rounds to 24 significant bits, so 2147483647 becomes 2147483648.0 and
        // scales to exactly 1.0.
        const __m128 lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(p)), scale);
        const __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(p + 1)), scale);
        _mm_storeu_ps(pLeft + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(pRight + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    CaptureToPlanes32Generic(pSource + 2 * SIZE_T(i), pLeft + i, pRight + i, ulFrames - i);
}

void CaptureFromPlanes16Sse2(const float* pLeft, const float* pRight, UCHAR* pDest, ULONG ulFrames)
{
    ULONG i = 0;
    for (; i + 4 <= ulFrames; i += 4)
    {
        const __m128i p =
            _mm_packs_epi32(Round16(_mm_loadu_ps(pLeft + i)), Round16(_mm_loadu_ps(pRight + i)));
        // The pack left L0..L3 in the low half and R0..R3 in the high half; shifting by 8 bytes
        // lets the unpack interleave them as L0 R0 L1 R1. The store is unaligned because the
        // converter passes a ring cursor here.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDest + 4 * SIZE_T(i)),
                         _mm_unpacklo_epi16(p, _mm_srli_si128(p, 8)));
    }
    CaptureFromPlanes16Generic(pLeft + i, pRight + i, pDest + 4 * SIZE_T(i), ulFrames - i);
}
