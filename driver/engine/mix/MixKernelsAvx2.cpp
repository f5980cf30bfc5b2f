// The AVX2 mixing column (the two-plane fixed gain, the cross-fade, the ear kernel): sixteen or eight
// frames a step in 256-bit registers, the bits of the SSE2 kernels (integer products, the same saturating
// ramp steps). This file alone of the mixing kernels is built for AVX2; it uses nothing inline from outside
// the file, so no AVX2 copy of a shared function can stand in for the baseline one.
#include <immintrin.h>

// immintrin.h defines the flags and time-stamp intrinsics that the kernel header declares as its own
// functions; this file uses none of them, so the header's declarations take other names here.
#define __readeflags MixAvx2UnusedReadEflags
#define __writeeflags MixAvx2UnusedWriteEflags
#ifndef __clang__
#define __rdtsc MixAvx2UnusedRdtsc
#endif
#include "MixKernels.h"

namespace
{
// The first group's gains of an eight-lane ramp (the SSE2 kernel's lanes: frame k holds start + (7 - k) s
// clamped to 16 bits) and the step of a group.
inline __m128i FirstGroup(SHORT sStart, SHORT sStep)
{
    const __m128i s = _mm_set1_epi32(static_cast<USHORT>(sStep));
    const __m128i start = _mm_set1_epi32(sStart);
    const __m128i lo = _mm_madd_epi16(_mm_setr_epi16(7, 0, 6, 0, 5, 0, 4, 0), s);
    const __m128i hi = _mm_madd_epi16(_mm_setr_epi16(3, 0, 2, 0, 1, 0, 0, 0), s);
    return _mm_packs_epi32(_mm_add_epi32(lo, start), _mm_add_epi32(hi, start));
}

inline __m128i GroupStep(SHORT sStep)
{
    return _mm_set1_epi16(static_cast<SHORT>(static_cast<USHORT>(sStep) * 8));
}

// Groups k and k + 1 in the order the products take them: frames 0-3 of both, then frames 4-7 of both
// (what the in-lane unpacks of the products need to give frames 0-7, then 8-15).
inline __m256i PairOfGroups(__m128i g, __m128i s8)
{
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(g), _mm_adds_epi16(g, s8), 1);
    return _mm256_permute4x64_epi64(both, 0xD8);
}

// Sixteen samples in that order.
inline __m256i Samples16(const SHORT* ps)
{
    return _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ps)), 0xD8);
}

// (x * g) >> 14 of sixteen frames as frames 0-7 and 8-15.
inline void Products16(__m256i x, __m256i g, __m256i* p0, __m256i* p1)
{
    const __m256i lo = _mm256_mullo_epi16(x, g);
    const __m256i hi = _mm256_mulhi_epi16(x, g);
    *p0 = _mm256_srai_epi32(_mm256_unpacklo_epi16(lo, hi), 14);
    *p1 = _mm256_srai_epi32(_mm256_unpackhi_epi16(lo, hi), 14);
}

template <bool Accumulate> inline void Put8(LONG* pl, __m256i v)
{
    __m256i* p = reinterpret_cast<__m256i*>(pl);
    if (Accumulate)
    {
        v = _mm256_add_epi32(_mm256_loadu_si256(p), v);
    }
    _mm256_storeu_si256(p, v);
}

template <bool Accumulate>
inline void PutCrossFade16(LONG* pl, __m256i xo, __m256i xn, __m256i go, __m256i gn)
{
    __m256i o0, o1, n0, n1;
    Products16(xo, go, &o0, &o1);
    Products16(xn, gn, &n0, &n1);
    Put8<Accumulate>(pl, _mm256_add_epi32(o0, n0));
    Put8<Accumulate>(pl + 8, _mm256_add_epi32(o1, n1));
}

// The last eight frames (a ramp of 8 mod 16 frames): group k of a pair in natural order, as the SSE2 step.
template <bool Accumulate> inline void PutCrossFade8(LONG* pl, __m128i xo, __m128i xn, __m256i go, __m256i gn)
{
    const __m128i g0 = _mm256_castsi256_si128(_mm256_permute4x64_epi64(go, 0x08));
    const __m128i g1 = _mm256_castsi256_si128(_mm256_permute4x64_epi64(gn, 0x08));
    const __m128i lo = _mm_mullo_epi16(xo, g0), hi = _mm_mulhi_epi16(xo, g0);
    const __m128i lo2 = _mm_mullo_epi16(xn, g1), hi2 = _mm_mulhi_epi16(xn, g1);
    __m128i a = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 14),
                              _mm_srai_epi32(_mm_unpacklo_epi16(lo2, hi2), 14));
    __m128i b = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 14),
                              _mm_srai_epi32(_mm_unpackhi_epi16(lo2, hi2), 14));
    __m128i* p = reinterpret_cast<__m128i*>(pl);
    if (Accumulate)
    {
        a = _mm_add_epi32(_mm_loadu_si128(p), a);
        b = _mm_add_epi32(_mm_loadu_si128(p + 1), b);
    }
    _mm_storeu_si128(p, a);
    _mm_storeu_si128(p + 1, b);
}

template <bool AccumulateA, bool AccumulateB, bool TwoPlanes, bool SameSource>
void CrossFadeForm(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames,
                   const SHORT* r)
{
    const __m128i sA0 = GroupStep(r[1]), sA1 = GroupStep(r[3]);
    __m256i gA0 = PairOfGroups(FirstGroup(r[0], r[1]), sA0);
    __m256i gA1 = PairOfGroups(FirstGroup(r[2], r[3]), sA1);
    const __m256i tA0 = _mm256_broadcastsi128_si256(sA0), tA1 = _mm256_broadcastsi128_si256(sA1);
    __m256i gB0 = gA0, gB1 = gA1, tB0 = tA0, tB1 = tA1;
    if (TwoPlanes)
    {
        const __m128i sB0 = GroupStep(r[5]), sB1 = GroupStep(r[7]);
        gB0 = PairOfGroups(FirstGroup(r[4], r[5]), sB0);
        gB1 = PairOfGroups(FirstGroup(r[6], r[7]), sB1);
        tB0 = _mm256_broadcastsi128_si256(sB0);
        tB1 = _mm256_broadcastsi128_si256(sB1);
    }
    // Each lane moves two groups a step: two saturating adds, as the SSE2 kernel's two steps.
    auto Advance = [](__m256i g, __m256i t) { return _mm256_adds_epi16(_mm256_adds_epi16(g, t), t); };
    ULONG i = 0;
    for (; i + 16 <= ulFrames; i += 16)
    {
        const __m256i xo = Samples16(psOld + i);
        const __m256i xn = SameSource ? xo : Samples16(psNew + i);
        PutCrossFade16<AccumulateA>(plOutA + i, xo, xn, gA0, gA1);
        gA0 = Advance(gA0, tA0);
        gA1 = Advance(gA1, tA1);
        if (TwoPlanes)
        {
            PutCrossFade16<AccumulateB>(plOutB + i, xo, xn, gB0, gB1);
            gB0 = Advance(gB0, tB0);
            gB1 = Advance(gB1, tB1);
        }
    }
    if (i < ulFrames)
    {
        const __m128i xo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psOld + i));
        const __m128i xn = SameSource ? xo : _mm_loadu_si128(reinterpret_cast<const __m128i*>(psNew + i));
        PutCrossFade8<AccumulateA>(plOutA + i, xo, xn, gA0, gA1);
        if (TwoPlanes)
        {
            PutCrossFade8<AccumulateB>(plOutB + i, xo, xn, gB0, gB1);
        }
    }
}

template <bool SameSource>
void CrossFadeForms(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames,
                    const SHORT* r, BOOL bAccumulateA, BOOL bAccumulateB)
{
    if (!plOutB)
    {
        bAccumulateA
            ? CrossFadeForm<true, true, false, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r)
            : CrossFadeForm<false, true, false, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r);
    }
    else if (bAccumulateA)
    {
        bAccumulateB
            ? CrossFadeForm<true, true, true, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r)
            : CrossFadeForm<true, false, true, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r);
    }
    else
    {
        bAccumulateB
            ? CrossFadeForm<false, true, true, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r)
            : CrossFadeForm<false, false, true, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r);
    }
}
} // namespace

namespace
{
// (x * g) >> 14 of sixteen frames a step into two planes, stored or added: each sample widened by a zero high
// half and the gain in the low half of each lane, so pmaddwd gives the SSE2 kernel's product x * g.
template <bool AccumulateA, bool AccumulateB>
ULONG FixedGain2Form(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA,
                     SHORT sGainB)
{
    const __m256i ga = _mm256_set1_epi32(static_cast<USHORT>(sGainA));
    const __m256i gb = _mm256_set1_epi32(static_cast<USHORT>(sGainB));
    const __m256i zero = _mm256_setzero_si256();
    ULONG i = 0;
    for (; i + 16 <= ulFrames; i += 16)
    {
        // Frames 0-7 and 8-15.
        const __m256i x = Samples16(psIn + i);
        const __m256i lo = _mm256_unpacklo_epi16(x, zero), hi = _mm256_unpackhi_epi16(x, zero);
        Put8<AccumulateA>(plOutA + i, _mm256_srai_epi32(_mm256_madd_epi16(lo, ga), 14));
        Put8<AccumulateA>(plOutA + i + 8, _mm256_srai_epi32(_mm256_madd_epi16(hi, ga), 14));
        Put8<AccumulateB>(plOutB + i, _mm256_srai_epi32(_mm256_madd_epi16(lo, gb), 14));
        Put8<AccumulateB>(plOutB + i + 8, _mm256_srai_epi32(_mm256_madd_epi16(hi, gb), 14));
    }
    return i;
}
} // namespace

ULONG MixInt16FixedGain2Avx2(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA,
                             SHORT sGainB, BOOL bAccumulateA, BOOL bAccumulateB)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    if (bAccumulateA)
    {
        return bAccumulateB ? FixedGain2Form<true, true>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB)
                            : FixedGain2Form<true, false>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB);
    }
    return bAccumulateB ? FixedGain2Form<false, true>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB)
                        : FixedGain2Form<false, false>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB);
}

BOOL MixInt16CrossFade8Avx2(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew,
                            ULONG ulFrames, const SHORT* psRamps, BOOL bAccumulateA, BOOL bAccumulateB)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    // Only whole groups of eight with no zero ramp; the caller's SSE2 kernel takes the rest.
    if (ulFrames % 8 != 0)
    {
        return FALSE;
    }
    for (ULONG k = 0; k < (plOutB ? 8u : 4u); k += 2)
    {
        if (psRamps[k] == 0 && psRamps[k + 1] == 0)
        {
            return FALSE;
        }
    }
    if (psOld == psNew)
    {
        CrossFadeForms<true>(plOutA, plOutB, psOld, psNew, ulFrames, psRamps, bAccumulateA, bAccumulateB);
    }
    else
    {
        CrossFadeForms<false>(plOutA, plOutB, psOld, psNew, ulFrames, psRamps, bAccumulateA, bAccumulateB);
    }
    return TRUE;
}

namespace
{
// Eight 32-bit products (x * g) >> 14 added into a plane: x widened with a zero high half, g in the low half
// of each lane (pmaddwd gives the signed product x * g).
inline void AddWide8(LONG* pl, __m256i x, __m256i g)
{
    __m256i* p = reinterpret_cast<__m256i*>(pl);
    _mm256_storeu_si256(
        p, _mm256_add_epi32(_mm256_loadu_si256(p), _mm256_srai_epi32(_mm256_madd_epi16(x, g), 14)));
}

// The ear kernel's whole groups of eight frames: plane p is written where bit p of Planes is set.
template <ULONG Planes>
void Int16EarsAvx2(LONG* const* ppOut, const SHORT* psIn0, const SHORT* psIn1, ULONG ulFrames,
                   const SHORT* psGains)
{
    constexpr bool Front0 = Planes & 1, Front1 = Planes & 2, Rear0 = Planes & 4, Rear1 = Planes & 8;
    constexpr bool Ear0 = Front0 || Rear0, Ear1 = Front1 || Rear1;
    LONG* o0 = ppOut[0];
    LONG* o1 = ppOut[1];
    LONG* o2 = ppOut[2];
    LONG* o3 = ppOut[3];
    const __m256i g0 = _mm256_set1_epi32(static_cast<USHORT>(psGains[0]));
    const __m256i g1 = _mm256_set1_epi32(static_cast<USHORT>(psGains[1]));
    const __m256i g2 = _mm256_set1_epi32(static_cast<USHORT>(psGains[2]));
    const __m256i g3 = _mm256_set1_epi32(static_cast<USHORT>(psGains[3]));
    for (ULONG i = 0; i + 8 <= ulFrames; i += 8)
    {
        const __m256i x0 =
            Ear0 ? _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(psIn0 + i)))
                 : __m256i{};
        const __m256i x1 =
            Ear1 ? _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(psIn1 + i)))
                 : __m256i{};
        if (Front0)
        {
            AddWide8(o0 + i, x0, g0);
        }
        if (Front1)
        {
            AddWide8(o1 + i, x1, g1);
        }
        if (Rear0)
        {
            AddWide8(o2 + i, x0, g2);
        }
        if (Rear1)
        {
            AddWide8(o3 + i, x1, g3);
        }
    }
}

using INT16_EARS_AVX2 = void (*)(LONG* const*, const SHORT*, const SHORT*, ULONG, const SHORT*);
const INT16_EARS_AVX2 kEarsAvx2[16] = {
    Int16EarsAvx2<0>,  Int16EarsAvx2<1>,  Int16EarsAvx2<2>,  Int16EarsAvx2<3>,
    Int16EarsAvx2<4>,  Int16EarsAvx2<5>,  Int16EarsAvx2<6>,  Int16EarsAvx2<7>,
    Int16EarsAvx2<8>,  Int16EarsAvx2<9>,  Int16EarsAvx2<10>, Int16EarsAvx2<11>,
    Int16EarsAvx2<12>, Int16EarsAvx2<13>, Int16EarsAvx2<14>, Int16EarsAvx2<15>};
} // namespace

void MixInt16EarsAvx2(LONG* const* ppOut, const SHORT* psIn0, const SHORT* psIn1, ULONG ulFrames,
                      const SHORT* psGains, BOOL bRear0, BOOL bRear1)
{
    XSTATE_SAVED_CODE(XSTATE_MASK_AVX);
    // A plane at gain 0 would add zero products: it is left out (as in MixInt16Ears).
    const ULONG ulPlanes = (psGains[0] != 0) | (psGains[1] != 0) << 1 | (bRear0 && psGains[2] != 0) << 2 |
                           (bRear1 && psGains[3] != 0) << 3;
    kEarsAvx2[ulPlanes](ppOut, psIn0, psIn1, ulFrames, psGains);
    // The last frames of a count not in groups of eight: the baseline kernel.
    const ULONG ulWhole = ulFrames & ~7u;
    if (ulWhole < ulFrames)
    {
        LONG* apRest[4];
        for (ULONG p = 0; p < 4; p++)
        {
            apRest[p] = ppOut[p] ? ppOut[p] + ulWhole : nullptr;
        }
        MixInt16Ears(apRest, psIn0 ? psIn0 + ulWhole : nullptr, psIn1 ? psIn1 + ulWhole : nullptr,
                     ulFrames - ulWhole, psGains, bRear0, bRear1);
    }
}
