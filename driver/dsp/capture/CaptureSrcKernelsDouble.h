// The filter kernels of the double-precision vector columns, written once over a lane type: the SSE2 column
// instantiates them with two lanes, the AVX2 column with four. Floats are widened once (the down-filters'
// polyphase streams, the up-filters' and the polyphase rows' inputs go into double buffers on the stack,
// at most 3.6 KB); products and sums are in double, each output is rounded to float once.
//
// A lane type T gives: V and L (lanes); Zero(); Constant(double); W, the doubles a kept tap takes, and
// Tap(const double*), a kept tap in every lane; Load(const double*) (unaligned);
// Add, Mul, MulAdd(a, b, c) = a b + c; Floats(const float*) (L floats widened); Widen4(__m128, double*) (four
// floats widened and stored); StoreFloats(float*, V) (L floats); StoreInterleaved2(float*, e, o): e0 o0 e1
// o1 ...; StoreInterleaved4(float*, a0, a1, a2, a3): a0[0] a1[0] a2[0] a3[0] a0[1] ...; and
// StorePairSums(float*, float*, a, b): the sums of the lanes of a and of b. The lane type is internal to the
// including file, so every instantiation is too.
#pragma once

#include <emmintrin.h>

#include <utility>

#include "CaptureFilterTables.h"
#include "CaptureSrcKernels.h"

template <class T> struct CCaptureSrcDoubleKernels
{
    using V = typename T::V;
    static constexpr int L = T::L;

    // N taps widened and kept as the lane type loads them.
    template <int N> struct CTaps
    {
        alignas(32) double ad[N * T::W];
        explicit CTaps(const float* t)
        {
            for (int k = 0; k < N; k++)
                for (int w = 0; w < T::W; w++)
                    ad[k * T::W + w] = t[k];
        }
        V operator[](int k) const { return T::Tap(&ad[k * T::W]); }
    };

    // Symmetric filter of 2N taps, t[0 .. N - 1] the first half; output j weighs x[D j] .. x[D j + 2N - 1].
    // Split into D streams P_r[m] = x[D m + r] (M = 2N / D taps each), tap k = D a + r pairs P_r[j + a] with
    // P_(D-1-r)[j + M - 1 - a], so L consecutive outputs are L lanes of contiguous loads. The streams are
    // widened on the stack for C outputs of a channel at a time; 4 L outputs (four sums) a step.
    template <int N, int D>
    static void DownSymmetric(const float* t, const float* const apx[2], float* const apOut[2], ULONG ulCount)
    {
        constexpr int M = 2 * N / D;
        static_assert(M * D == 2 * N, "whole streams");
        constexpr ULONG G = 4 * L;
        constexpr ULONG C = 4 * G;
        constexpr ULONG S = C + M - 1; // the last step of a chunk reads up to element C + M - 2
        const CTaps<N> Taps(t);
        alignas(32) double aadStream[D][S];
        for (int c = 0; c < 2; c++)
        {
            for (ULONG j0 = 0; j0 < ulCount; j0 += C)
            {
                const ULONG n = ulCount - j0 < C ? ulCount - j0 : C;
                const ULONG nPadded = (n + G - 1) / G * G;
                const ULONG ulLength = n + M - 1; // stream elements the chunk's inputs give
                const float* x = apx[c] + D * SIZE_T(j0);
                ULONG m = 0;
                for (; m + 4 <= ulLength; m += 4)
                {
                    const float* p = x + D * m;
                    if constexpr (D == 2)
                    {
                        const __m128 v0 = _mm_loadu_ps(p);
                        const __m128 v1 = _mm_loadu_ps(p + 4);
                        T::Widen4(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)), &aadStream[0][m]);
                        T::Widen4(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)), &aadStream[1][m]);
                    }
                    else
                    {
                        __m128 v0 = _mm_loadu_ps(p);
                        __m128 v1 = _mm_loadu_ps(p + 4);
                        __m128 v2 = _mm_loadu_ps(p + 8);
                        __m128 v3 = _mm_loadu_ps(p + 12);
                        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
                        T::Widen4(v0, &aadStream[0][m]);
                        T::Widen4(v1, &aadStream[1][m]);
                        T::Widen4(v2, &aadStream[2][m]);
                        T::Widen4(v3, &aadStream[3][m]);
                    }
                }
                for (; m < ulLength; m++)
                    for (int r = 0; r < D; r++)
                        aadStream[r][m] = x[D * m + r];
                for (; m < nPadded + M - 1; m++)
                    for (int r = 0; r < D; r++)
                        aadStream[r][m] = 0.0;
                for (ULONG g = 0; g < nPadded; g += G)
                {
                    V s0 = T::Zero(), s1 = T::Zero(), s2 = T::Zero(), s3 = T::Zero();
                    const auto Tap = [&](int k) {
                        const int a = k / D;
                        const int r = k % D;
                        const V tap = Taps[k];
                        const double* pF = &aadStream[r][g + a];
                        const double* pB = &aadStream[D - 1 - r][g + M - 1 - a];
                        s0 = T::MulAdd(tap, T::Add(T::Load(pF), T::Load(pB)), s0);
                        s1 = T::MulAdd(tap, T::Add(T::Load(pF + L), T::Load(pB + L)), s1);
                        s2 = T::MulAdd(tap, T::Add(T::Load(pF + 2 * L), T::Load(pB + 2 * L)), s2);
                        s3 = T::MulAdd(tap, T::Add(T::Load(pF + 3 * L), T::Load(pB + 3 * L)), s3);
                    };
                    [&]<int... K>(std::integer_sequence<int, K...>)
                    {
                        (Tap(K), ...);
                    }
                    (std::make_integer_sequence<int, N>());
                    float* pOut = apOut[c] + j0 + g;
                    if (g + G <= n)
                    {
                        T::StoreFloats(pOut, s0);
                        T::StoreFloats(pOut + L, s1);
                        T::StoreFloats(pOut + 2 * L, s2);
                        T::StoreFloats(pOut + 3 * L, s3);
                    }
                    else
                    {
                        alignas(16) float af[G];
                        T::StoreFloats(af, s0);
                        T::StoreFloats(af + L, s1);
                        T::StoreFloats(af + 2 * L, s2);
                        T::StoreFloats(af + 3 * L, s3);
                        for (ULONG i = 0; g + i < n; i++)
                            pOut[i] = af[i];
                    }
                }
            }
        }
    }

    static void HalfBandDown(const float* const apx[2], float* const apOut[2], ULONG ulCount)
    {
        DownSymmetric<CAPTURE_HALF_BAND_TAPS / 2, 2>(g_afCaptureHalfBand, apx, apOut, ulCount);
    }

    static void QuarterBandDown(const float* const apx[2], float* const apOut[2], ULONG ulCount)
    {
        DownSymmetric<CAPTURE_QUARTER_BAND_TAPS / 2, 4>(g_afCaptureQuarterBand, apx, apOut, ulCount);
    }

    // x[m0 - 32] .. x[m0 + n - 1] widened into ad (n a multiple of four).
    static void WidenInputs(const float* x, ULONG n, double* ad)
    {
        for (ULONG i = 0; i < n + 32; i += 4)
            T::Widen4(_mm_loadu_ps(x - 32 + i), ad + i);
    }

    // 2 L inputs a step, one lane each: the even branch h[2k] and the odd branch h[2k + 1] weigh x[m - k];
    // the outputs interleave even and odd. Even and odd k keep separate sums. The inputs left after the
    // whole steps go to the generic kernel.
    static void HalfBandUp(const float* const apx[2], float* const apOut[2], ULONG ulCount)
    {
        constexpr ULONG G = 2 * L;
        constexpr ULONG C = 64;
        const CTaps<CAPTURE_HALF_BAND_TAPS> Taps(g_afCaptureHalfBand);
        alignas(32) double adx[32 + C];
        const ULONG ulWhole = ulCount / G * G;
        const V two = T::Constant(2.0);
        for (int c = 0; c < 2; c++)
        {
            for (ULONG m0 = 0; m0 < ulWhole; m0 += C)
            {
                const ULONG n = ulWhole - m0 < C ? ulWhole - m0 : C;
                WidenInputs(apx[c] + m0, n, adx);
                for (ULONG s = 0; s < n; s += G)
                {
                    const double* p = adx + 32 + s; // p[i - k] is x[m0 + s + i - k]
                    V e0 = T::Zero(), o0 = T::Zero(), e1 = T::Zero(), o1 = T::Zero();
                    V f0 = T::Zero(), q0 = T::Zero(), f1 = T::Zero(), q1 = T::Zero();
                    for (int k = 0; k < 32; k += 2)
                    {
                        const V he = Taps[2 * k];
                        const V ho = Taps[2 * k + 1];
                        const V v0 = T::Load(p - k);
                        const V v1 = T::Load(p - k + L);
                        e0 = T::MulAdd(he, v0, e0);
                        o0 = T::MulAdd(ho, v0, o0);
                        e1 = T::MulAdd(he, v1, e1);
                        o1 = T::MulAdd(ho, v1, o1);
                        const V he2 = Taps[2 * k + 2];
                        const V ho2 = Taps[2 * k + 3];
                        const V w0 = T::Load(p - k - 1);
                        const V w1 = T::Load(p - k - 1 + L);
                        f0 = T::MulAdd(he2, w0, f0);
                        q0 = T::MulAdd(ho2, w0, q0);
                        f1 = T::MulAdd(he2, w1, f1);
                        q1 = T::MulAdd(ho2, w1, q1);
                    }
                    const V he = Taps[64];
                    const V ho = Taps[65];
                    const V v0 = T::Load(p - 32);
                    const V v1 = T::Load(p - 32 + L);
                    e0 = T::MulAdd(he, v0, e0);
                    o0 = T::MulAdd(ho, v0, o0);
                    e1 = T::MulAdd(he, v1, e1);
                    o1 = T::MulAdd(ho, v1, o1);
                    float* pOut = apOut[c] + 2 * SIZE_T(m0 + s);
                    T::StoreInterleaved2(pOut, T::Mul(T::Add(e0, f0), two), T::Mul(T::Add(o0, q0), two));
                    T::StoreInterleaved2(pOut + 2 * L, T::Mul(T::Add(e1, f1), two),
                                         T::Mul(T::Add(o1, q1), two));
                }
            }
        }
        if (ulWhole < ulCount)
        {
            const float* apxTail[2] = {apx[0] + ulWhole, apx[1] + ulWhole};
            float* const apOutTail[2] = {apOut[0] + 2 * SIZE_T(ulWhole), apOut[1] + 2 * SIZE_T(ulWhole)};
            CaptureHalfBandUpGeneric(apxTail, apOutTail, ulCount - ulWhole);
        }
    }

    // 2 L inputs a step, one lane each, for each output phase q: t[4k + q] weighs x[m - k]; the outputs
    // interleave the four phases.
    static void QuarterBandUp(const float* const apx[2], float* const apOut[2], ULONG ulCount)
    {
        constexpr ULONG G = 2 * L;
        constexpr ULONG C = 64;
        const CTaps<CAPTURE_QUARTER_BAND_TAPS> Taps(g_afCaptureQuarterBand);
        alignas(32) double adx[32 + C];
        const ULONG ulWhole = ulCount / G * G;
        const V four = T::Constant(4.0);
        for (int c = 0; c < 2; c++)
        {
            for (ULONG m0 = 0; m0 < ulWhole; m0 += C)
            {
                const ULONG n = ulWhole - m0 < C ? ulWhole - m0 : C;
                WidenInputs(apx[c] + m0, n, adx);
                for (ULONG s = 0; s < n; s += G)
                {
                    const double* p = adx + 32 + s;
                    V a0 = T::Zero(), a1 = T::Zero(), a2 = T::Zero(), a3 = T::Zero();
                    V b0 = T::Zero(), b1 = T::Zero(), b2 = T::Zero(), b3 = T::Zero();
                    for (int k = 0; k <= 32; k++)
                    {
                        const V v0 = T::Load(p - k);
                        const V v1 = T::Load(p - k + L);
                        const V t0 = Taps[4 * k];
                        const V t1 = Taps[4 * k + 1];
                        const V t2 = Taps[4 * k + 2];
                        const V t3 = Taps[4 * k + 3];
                        a0 = T::MulAdd(t0, v0, a0);
                        a1 = T::MulAdd(t1, v0, a1);
                        a2 = T::MulAdd(t2, v0, a2);
                        a3 = T::MulAdd(t3, v0, a3);
                        b0 = T::MulAdd(t0, v1, b0);
                        b1 = T::MulAdd(t1, v1, b1);
                        b2 = T::MulAdd(t2, v1, b2);
                        b3 = T::MulAdd(t3, v1, b3);
                    }
                    float* pOut = apOut[c] + 4 * SIZE_T(m0 + s);
                    T::StoreInterleaved4(pOut, T::Mul(a0, four), T::Mul(a1, four), T::Mul(a2, four),
                                         T::Mul(a3, four));
                    T::StoreInterleaved4(pOut + 4 * L, T::Mul(b0, four), T::Mul(b1, four), T::Mul(b2, four),
                                         T::Mul(b3, four));
                }
            }
        }
        if (ulWhole < ulCount)
        {
            const float* apxTail[2] = {apx[0] + ulWhole, apx[1] + ulWhole};
            float* const apOutTail[2] = {apOut[0] + 4 * SIZE_T(ulWhole), apOut[1] + 4 * SIZE_T(ulWhole)};
            CaptureQuarterBandUpGeneric(apxTail, apOutTail, ulCount - ulWhole);
        }
    }

    // Outputs while the read index is below ulCount and fewer than ulCapacity are written; Step advances the
    // index and the phase. The inputs of up to C indices at a time are widened on the stack in reverse, so
    // that a row's taps k = 0 .. R - 1 meet x[index - k] in ascending order.
    template <int R, class STEP>
    static ULONG Rows(const float (*aafRows)[R], const float* const apx[2], float* const apOut[2],
                      ULONG ulCapacity, ULONG ulCount, ULONG* pulIndex, ULONG* pulPhase, STEP Step)
    {
        static_assert(R % (2 * L) == 0 || R % L == 0, "whole lanes");
        constexpr ULONG C = 64;
        alignas(32) double aadReversed[2][C + R - 1];
        ULONG ulOut = 0;
        ULONG i = *pulIndex;
        ULONG ulPhase = *pulPhase;
        while (i < ulCount && ulOut < ulCapacity)
        {
            const ULONG ulEnd = ulCount - i < C ? ulCount : i + C;
            const ULONG ulLength = ulEnd - i + R - 1; // x[ulEnd - 1] down to x[i - R + 1]
            for (int c = 0; c < 2; c++)
            {
                const float* x = apx[c] + ulEnd - 1;
                double* pd = aadReversed[c];
                ULONG j = 0;
                for (; j + 4 <= ulLength; j += 4)
                {
                    const __m128 v = _mm_loadu_ps(x - j - 3);
                    T::Widen4(_mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)), pd + j);
                }
                for (; j < ulLength; j++)
                    pd[j] = x[-LONG_PTR(j)];
            }
            while (i < ulEnd && ulOut < ulCapacity)
            {
                const float* pRow = aafRows[ulPhase];
                const double* p0 = aadReversed[0] + (ulEnd - 1 - i); // p0[k] is x[i - k]
                const double* p1 = aadReversed[1] + (ulEnd - 1 - i);
                V a0 = T::Zero(), b0 = T::Zero(), a1 = T::Zero(), b1 = T::Zero();
                int k = 0;
                for (; k + 2 * L <= R; k += 2 * L)
                {
                    const V r0 = T::Floats(pRow + k);
                    const V r1 = T::Floats(pRow + k + L);
                    a0 = T::MulAdd(r0, T::Load(p0 + k), a0);
                    b0 = T::MulAdd(r0, T::Load(p1 + k), b0);
                    a1 = T::MulAdd(r1, T::Load(p0 + k + L), a1);
                    b1 = T::MulAdd(r1, T::Load(p1 + k + L), b1);
                }
                if constexpr (R % (2 * L) != 0)
                {
                    const V r0 = T::Floats(pRow + k);
                    a0 = T::MulAdd(r0, T::Load(p0 + k), a0);
                    b0 = T::MulAdd(r0, T::Load(p1 + k), b0);
                }
                T::StorePairSums(apOut[0] + ulOut, apOut[1] + ulOut, T::Add(a0, a1), T::Add(b0, b1));
                ulOut++;
                Step(i, ulPhase);
            }
        }
        *pulIndex = i;
        *pulPhase = ulPhase;
        return ulOut;
    }

    // 147 outputs for 160 inputs: the phase steps by 13 and an extra input is skipped when it wraps.
    static ULONG Rate48To441(const float* const apx[2], float* const apOut[2], ULONG ulCapacity,
                             ULONG ulCount, ULONG* pulIndex, ULONG* pulPhase)
    {
        return Rows<CAPTURE_48_TO_441_TAPS>(g_afCapture48To441, apx, apOut, ulCapacity, ulCount, pulIndex,
                                            pulPhase, [](ULONG& i, ULONG& ulPhase) {
                                                ulPhase += 13;
                                                i++;
                                                if (ulPhase >= 147)
                                                {
                                                    ulPhase -= 147;
                                                    i++;
                                                }
                                            });
    }

    // 160 outputs for 147 inputs: the phase steps by 147 and the index by one when it wraps.
    static ULONG Rate441To48(const float* const apx[2], float* const apOut[2], ULONG ulCapacity,
                             ULONG ulCount, ULONG* pulIndex, ULONG* pulPhase)
    {
        return Rows<CAPTURE_441_TO_48_TAPS>(g_afCapture441To48, apx, apOut, ulCapacity, ulCount, pulIndex,
                                            pulPhase, [](ULONG& i, ULONG& ulPhase) {
                                                ulPhase += 147;
                                                if (ulPhase > 159)
                                                {
                                                    ulPhase -= 160;
                                                    i++;
                                                }
                                            });
    }
};
