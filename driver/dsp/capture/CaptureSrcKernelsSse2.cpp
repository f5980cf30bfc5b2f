// SSE2 kernels of the capture converter's stages: four single-precision lanes, both channels in one pass
// (the taps are loaded once for the two). The down-filters run along the taps (mirrored pairs pre-added),
// the half-band up-filter across four inputs, the quarter-band up-filter across its four output phases, the
// polyphase rows along the taps.
#include <emmintrin.h>

#include "CaptureFilterTables.h"
#include "CaptureSrcKernels.h"

namespace
{
inline __m128 Reverse(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// Lanes of a and b summed: (sum a, sum b) in the two low lanes.
inline __m128 SumPair(__m128 a, __m128 b)
{
    const __m128 s = _mm_add_ps(_mm_unpacklo_ps(a, b), _mm_unpackhi_ps(a, b)); // a0+a2 b0+b2 a1+a3 b1+b3
    return _mm_add_ps(s, _mm_movehl_ps(s, s));
}

inline void StorePair(__m128 s, float* p0, float* p1)
{
    _mm_store_ss(p0, s);
    _mm_store_ss(p1, _mm_shuffle_ps(s, s, _MM_SHUFFLE(1, 1, 1, 1)));
}

// One tap pair of eight outputs of both channels: the streams' forward and backward elements pre-added.
inline void TapPair(__m128 tap, const float* pF0, const float* pB0, const float* pF1, const float* pB1,
                    __m128& a0, __m128& a1, __m128& b0, __m128& b1)
{
    a0 = _mm_add_ps(a0, _mm_mul_ps(tap, _mm_add_ps(_mm_loadu_ps(pF0), _mm_loadu_ps(pB0))));
    a1 = _mm_add_ps(a1, _mm_mul_ps(tap, _mm_add_ps(_mm_loadu_ps(pF0 + 4), _mm_loadu_ps(pB0 + 4))));
    b0 = _mm_add_ps(b0, _mm_mul_ps(tap, _mm_add_ps(_mm_loadu_ps(pF1), _mm_loadu_ps(pB1))));
    b1 = _mm_add_ps(b1, _mm_mul_ps(tap, _mm_add_ps(_mm_loadu_ps(pF1 + 4), _mm_loadu_ps(pB1 + 4))));
}

// Eight outputs from element g of the streams, both channels: tap k = D a + r.
template <int N, int D, int M, ULONG S>
inline void Accumulate(const float* t, const float (*aafStream)[D][S], ULONG g, __m128 acc[2][2])
{
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
    for (int a = 0; a < N / D; a++)
    {
        for (int r = 0; r < D; r++)
        {
            TapPair(_mm_set1_ps(t[D * a + r]), &aafStream[0][r][g + a],
                    &aafStream[0][D - 1 - r][g + M - 1 - a], &aafStream[1][r][g + a],
                    &aafStream[1][D - 1 - r][g + M - 1 - a], a0, a1, b0, b1);
        }
    }
    // The taps left after the whole groups of D.
    for (int k = N / D * D; k < N; k++)
    {
        const int a = k / D;
        const int r = k % D;
        TapPair(_mm_set1_ps(t[k]), &aafStream[0][r][g + a], &aafStream[0][D - 1 - r][g + M - 1 - a],
                &aafStream[1][r][g + a], &aafStream[1][D - 1 - r][g + M - 1 - a], a0, a1, b0, b1);
    }
    acc[0][0] = a0;
    acc[0][1] = a1;
    acc[1][0] = b0;
    acc[1][1] = b1;
}

// Symmetric filter of 2N taps, t[0 .. N - 1] the first half; output j weighs x[D j] .. x[D j + 2N - 1].
// Split into D streams P_r[m] = x[D m + r] (M = 2N / D taps each), tap k = D a + r pairs P_r[j + a] with
// P_(D-1-r)[j + M - 1 - a], so four consecutive outputs are four lanes of contiguous loads. The streams are
// built on the stack for C outputs at a time; eight outputs (two vectors) a step for both channels.
template <int N, int D>
inline void DownSymmetric(const float* t, const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    constexpr int M = 2 * N / D;
    static_assert(M * D == 2 * N, "whole streams");
    constexpr ULONG C = 32;
    constexpr ULONG S = C + M - 1 + 4; // stream length with room for the padded last step
    alignas(16) float aafStream[2][D][S];
    for (ULONG j0 = 0; j0 < ulCount; j0 += C)
    {
        const ULONG n = ulCount - j0 < C ? ulCount - j0 : C;
        const ULONG nPadded = (n + 7) / 8 * 8;
        const ULONG ulLength = n + M - 1; // stream elements the chunk's inputs give
        for (int c = 0; c < 2; c++)
        {
            const float* x = apx[c] + D * SIZE_T(j0);
            ULONG m = 0;
            for (; m + 4 <= ulLength; m += 4)
            {
                const float* p = x + D * m;
                if constexpr (D == 2)
                {
                    const __m128 v0 = _mm_loadu_ps(p);
                    const __m128 v1 = _mm_loadu_ps(p + 4);
                    _mm_store_ps(&aafStream[c][0][m], _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
                    _mm_store_ps(&aafStream[c][1][m], _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)));
                }
                else
                {
                    __m128 v0 = _mm_loadu_ps(p);
                    __m128 v1 = _mm_loadu_ps(p + 4);
                    __m128 v2 = _mm_loadu_ps(p + 8);
                    __m128 v3 = _mm_loadu_ps(p + 12);
                    _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
                    _mm_store_ps(&aafStream[c][0][m], v0);
                    _mm_store_ps(&aafStream[c][1][m], v1);
                    _mm_store_ps(&aafStream[c][2][m], v2);
                    _mm_store_ps(&aafStream[c][3][m], v3);
                }
            }
            for (; m < ulLength; m++)
                for (int r = 0; r < D; r++)
                    aafStream[c][r][m] = x[D * m + r];
            for (; m < nPadded + M - 1; m++)
                for (int r = 0; r < D; r++)
                    aafStream[c][r][m] = 0.0f;
        }
        for (ULONG g = 0; g < nPadded; g += 8)
        {
            __m128 acc[2][2];
            Accumulate<N, D, M, S>(t, aafStream, g, acc);
            for (int c = 0; c < 2; c++)
            {
                float* pOut = apOut[c] + j0 + g;
                if (g + 8 <= n)
                {
                    _mm_storeu_ps(pOut, acc[c][0]);
                    _mm_storeu_ps(pOut + 4, acc[c][1]);
                }
                else
                {
                    alignas(16) float af[8];
                    _mm_store_ps(af, acc[c][0]);
                    _mm_store_ps(af + 4, acc[c][1]);
                    for (ULONG i = 0; g + i < n; i++)
                        pOut[i] = af[i];
                }
            }
        }
    }
}

void HalfBandDown(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    DownSymmetric<CAPTURE_HALF_BAND_TAPS / 2, 2>(g_afCaptureHalfBand, apx, apOut, ulCount);
}

void QuarterBandDown(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    DownSymmetric<CAPTURE_QUARTER_BAND_TAPS / 2, 4>(g_afCaptureQuarterBand, apx, apOut, ulCount);
}

// The branch pair h[2k], h[2k + 1] (at ph) times x[m - k] .. x[m + 3 - k] of both channels.
inline void UpPairTap(const float* ph, const float* x0, const float* x1, __m128& e0, __m128& o0, __m128& e1,
                      __m128& o1)
{
    const __m128 p = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(ph)));
    const __m128 he = _mm_shuffle_ps(p, p, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128 ho = _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 v0 = _mm_loadu_ps(x0);
    const __m128 v1 = _mm_loadu_ps(x1);
    e0 = _mm_add_ps(e0, _mm_mul_ps(he, v0));
    o0 = _mm_add_ps(o0, _mm_mul_ps(ho, v0));
    e1 = _mm_add_ps(e1, _mm_mul_ps(he, v1));
    o1 = _mm_add_ps(o1, _mm_mul_ps(ho, v1));
}

// Four inputs m .. m + 3 a step, one lane each: the even branch h[2k] and the odd branch h[2k + 1] weigh
// x[m - k]; the outputs interleave even and odd. Even and odd k keep separate sums.
void HalfBandUp(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    const float* h = g_afCaptureHalfBand;
    const ULONG ulSteps = ulCount / 4;
    for (ULONG s = 0; s < ulSteps; s++)
    {
        const float* x0 = apx[0] + 4 * SIZE_T(s);
        const float* x1 = apx[1] + 4 * SIZE_T(s);
        __m128 e0 = _mm_setzero_ps(), o0 = _mm_setzero_ps(), e1 = _mm_setzero_ps(), o1 = _mm_setzero_ps();
        __m128 f0 = _mm_setzero_ps(), p0 = _mm_setzero_ps(), f1 = _mm_setzero_ps(), p1 = _mm_setzero_ps();
        int k = 0;
        for (; k < 32; k += 2)
        {
            UpPairTap(h + 2 * k, x0 - k, x1 - k, e0, o0, e1, o1);
            UpPairTap(h + 2 * k + 2, x0 - k - 1, x1 - k - 1, f0, p0, f1, p1);
        }
        UpPairTap(h + 64, x0 - 32, x1 - 32, e0, o0, e1, o1);
        const __m128 two = _mm_set1_ps(2.0f);
        const __m128 E0 = _mm_mul_ps(_mm_add_ps(e0, f0), two);
        const __m128 O0 = _mm_mul_ps(_mm_add_ps(o0, p0), two);
        const __m128 E1 = _mm_mul_ps(_mm_add_ps(e1, f1), two);
        const __m128 O1 = _mm_mul_ps(_mm_add_ps(o1, p1), two);
        float* pOut0 = apOut[0] + 8 * SIZE_T(s);
        float* pOut1 = apOut[1] + 8 * SIZE_T(s);
        _mm_storeu_ps(pOut0, _mm_unpacklo_ps(E0, O0));
        _mm_storeu_ps(pOut0 + 4, _mm_unpackhi_ps(E0, O0));
        _mm_storeu_ps(pOut1, _mm_unpacklo_ps(E1, O1));
        _mm_storeu_ps(pOut1 + 4, _mm_unpackhi_ps(E1, O1));
    }
    if (ulCount % 4)
    {
        const float* apxTail[2] = {apx[0] + 4 * SIZE_T(ulSteps), apx[1] + 4 * SIZE_T(ulSteps)};
        float* const apOutTail[2] = {apOut[0] + 8 * SIZE_T(ulSteps), apOut[1] + 8 * SIZE_T(ulSteps)};
        CaptureHalfBandUpGeneric(apxTail, apOutTail, ulCount % 4);
    }
}

// Four inputs m .. m + 3 a step, one lane each, for each output phase q: t[4k + q] weighs x[m - k]; a 4 x 4
// transpose puts the four phases of each input together.
void QuarterBandUp(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    const float* t = g_afCaptureQuarterBand;
    const ULONG ulSteps = ulCount / 4;
    const __m128 four = _mm_set1_ps(4.0f);
    for (ULONG s = 0; s < ulSteps; s++)
    {
        const float* x0 = apx[0] + 4 * SIZE_T(s);
        const float* x1 = apx[1] + 4 * SIZE_T(s);
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
        __m128 b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps(), b2 = _mm_setzero_ps(), b3 = _mm_setzero_ps();
        for (int k = 0; k <= 32; k++)
        {
            const __m128 tq = _mm_loadu_ps(t + 4 * k);
            const __m128 v0 = _mm_loadu_ps(x0 - k);
            const __m128 v1 = _mm_loadu_ps(x1 - k);
            const __m128 t0 = _mm_shuffle_ps(tq, tq, _MM_SHUFFLE(0, 0, 0, 0));
            const __m128 t1 = _mm_shuffle_ps(tq, tq, _MM_SHUFFLE(1, 1, 1, 1));
            const __m128 t2 = _mm_shuffle_ps(tq, tq, _MM_SHUFFLE(2, 2, 2, 2));
            const __m128 t3 = _mm_shuffle_ps(tq, tq, _MM_SHUFFLE(3, 3, 3, 3));
            a0 = _mm_add_ps(a0, _mm_mul_ps(t0, v0));
            a1 = _mm_add_ps(a1, _mm_mul_ps(t1, v0));
            a2 = _mm_add_ps(a2, _mm_mul_ps(t2, v0));
            a3 = _mm_add_ps(a3, _mm_mul_ps(t3, v0));
            b0 = _mm_add_ps(b0, _mm_mul_ps(t0, v1));
            b1 = _mm_add_ps(b1, _mm_mul_ps(t1, v1));
            b2 = _mm_add_ps(b2, _mm_mul_ps(t2, v1));
            b3 = _mm_add_ps(b3, _mm_mul_ps(t3, v1));
        }
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
        float* p0 = apOut[0] + 16 * SIZE_T(s);
        float* p1 = apOut[1] + 16 * SIZE_T(s);
        _mm_storeu_ps(p0, _mm_mul_ps(a0, four));
        _mm_storeu_ps(p0 + 4, _mm_mul_ps(a1, four));
        _mm_storeu_ps(p0 + 8, _mm_mul_ps(a2, four));
        _mm_storeu_ps(p0 + 12, _mm_mul_ps(a3, four));
        _mm_storeu_ps(p1, _mm_mul_ps(b0, four));
        _mm_storeu_ps(p1 + 4, _mm_mul_ps(b1, four));
        _mm_storeu_ps(p1 + 8, _mm_mul_ps(b2, four));
        _mm_storeu_ps(p1 + 12, _mm_mul_ps(b3, four));
    }
    if (ulCount % 4)
    {
        const float* apxTail[2] = {apx[0] + 4 * SIZE_T(ulSteps), apx[1] + 4 * SIZE_T(ulSteps)};
        float* const apOutTail[2] = {apOut[0] + 16 * SIZE_T(ulSteps), apOut[1] + 16 * SIZE_T(ulSteps)};
        CaptureQuarterBandUpGeneric(apxTail, apOutTail, ulCount % 4);
    }
}

// One row of T taps (a multiple of four) weighing x[0], x[-1], ... of each channel; two sums a channel.
template <int T> inline __m128 RowPair(const float* pRow, const float* x0, const float* x1)
{
    static_assert(T % 4 == 0, "whole lanes");
    __m128 a0 = _mm_setzero_ps(), b0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
    int k = 0;
    for (; k + 8 <= T; k += 8)
    {
        const __m128 r0 = _mm_loadu_ps(pRow + k);
        const __m128 r1 = _mm_loadu_ps(pRow + k + 4);
        a0 = _mm_add_ps(a0, _mm_mul_ps(r0, Reverse(_mm_loadu_ps(x0 - k - 3))));
        b0 = _mm_add_ps(b0, _mm_mul_ps(r0, Reverse(_mm_loadu_ps(x1 - k - 3))));
        a1 = _mm_add_ps(a1, _mm_mul_ps(r1, Reverse(_mm_loadu_ps(x0 - k - 7))));
        b1 = _mm_add_ps(b1, _mm_mul_ps(r1, Reverse(_mm_loadu_ps(x1 - k - 7))));
    }
    if constexpr (T % 8)
    {
        const __m128 r0 = _mm_loadu_ps(pRow + k);
        a0 = _mm_add_ps(a0, _mm_mul_ps(r0, Reverse(_mm_loadu_ps(x0 - k - 3))));
        b0 = _mm_add_ps(b0, _mm_mul_ps(r0, Reverse(_mm_loadu_ps(x1 - k - 3))));
    }
    return SumPair(_mm_add_ps(a0, a1), _mm_add_ps(b0, b1));
}

ULONG Rate48To441(const float* const apx[2], float* const apOut[2], ULONG ulCapacity, ULONG ulCount,
                  ULONG* pulIndex, ULONG* pulPhase)
{
    ULONG ulOut = 0;
    ULONG i = *pulIndex;
    ULONG ulPhase = *pulPhase;
    while (i < ulCount && ulOut < ulCapacity)
    {
        StorePair(RowPair<CAPTURE_48_TO_441_TAPS>(g_afCapture48To441[ulPhase], apx[0] + i, apx[1] + i),
                  apOut[0] + ulOut, apOut[1] + ulOut);
        ulOut++;
        ulPhase += 13;
        i++;
        if (ulPhase >= 147)
        {
            ulPhase -= 147;
            i++;
        }
    }
    *pulIndex = i;
    *pulPhase = ulPhase;
    return ulOut;
}

ULONG Rate441To48(const float* const apx[2], float* const apOut[2], ULONG ulCapacity, ULONG ulCount,
                  ULONG* pulIndex, ULONG* pulPhase)
{
    ULONG ulOut = 0;
    ULONG i = *pulIndex;
    ULONG ulPhase = *pulPhase;
    while (i < ulCount && ulOut < ulCapacity)
    {
        StorePair(RowPair<CAPTURE_441_TO_48_TAPS>(g_afCapture441To48[ulPhase], apx[0] + i, apx[1] + i),
                  apOut[0] + ulOut, apOut[1] + ulOut);
        ulOut++;
        ulPhase += 147;
        if (ulPhase > 159)
        {
            ulPhase -= 160;
            i++;
        }
    }
    *pulIndex = i;
    *pulPhase = ulPhase;
    return ulOut;
}
// Four frames a step: 32-bit lanes (left, right, left, right) scaled, then split into the planes.
void ToPlanes16(const SHORT* pSource, float* pLeft, float* pRight, ULONG ulFrames)
{
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
    ULONG i = 0;
    for (; i + 4 <= ulFrames; i += 4)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSource + 2 * SIZE_T(i)));
        const __m128 lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)), scale);
        const __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)), scale);
        _mm_storeu_ps(pLeft + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(pRight + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    CaptureToPlanes16Generic(pSource + 2 * SIZE_T(i), pLeft + i, pRight + i, ulFrames - i);
}

void ToPlanes32(const LONG* pSource, float* pLeft, float* pRight, ULONG ulFrames)
{
    const __m128 scale = _mm_set1_ps(1.0f / 2147483648.0f);
    ULONG i = 0;
    for (; i + 4 <= ulFrames; i += 4)
    {
        const __m128i* p = reinterpret_cast<const __m128i*>(pSource + 2 * SIZE_T(i));
        const __m128 lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(p)), scale);
        const __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(p + 1)), scale);
        _mm_storeu_ps(pLeft + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(pRight + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    CaptureToPlanes32Generic(pSource + 2 * SIZE_T(i), pLeft + i, pRight + i, ulFrames - i);
}

// x limited to [-1, 1], times 32768, plus 0.5 with the sign of the product (exact in single precision below
// 2^23), truncated; the pack saturates 32768 to 32767.
inline __m128i Round16(__m128 x)
{
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 y =
        _mm_mul_ps(_mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f)), _mm_set1_ps(32768.0f));
    const __m128 half = _mm_or_ps(_mm_and_ps(y, sign), _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_add_ps(y, half));
}

void FromPlanes16(const float* pLeft, const float* pRight, UCHAR* pDest, ULONG ulFrames)
{
    ULONG i = 0;
    for (; i + 4 <= ulFrames; i += 4)
    {
        const __m128i p =
            _mm_packs_epi32(Round16(_mm_loadu_ps(pLeft + i)), Round16(_mm_loadu_ps(pRight + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDest + 4 * SIZE_T(i)),
                         _mm_unpacklo_epi16(p, _mm_srli_si128(p, 8)));
    }
    CaptureFromPlanes16Generic(pLeft + i, pRight + i, pDest + 4 * SIZE_T(i), ulFrames - i);
}
} // namespace

const CAPTURE_SRC_KERNELS g_CaptureSrcKernelsSse2 = {HalfBandDown,  HalfBandUp,  QuarterBandDown,
                                                     QuarterBandUp, Rate48To441, Rate441To48,
                                                     ToPlanes16,    ToPlanes32,  FromPlanes16};
