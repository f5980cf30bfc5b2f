// SSE2 mixing kernels: eight frames a step with packed 16-bit multiplies (the two-plane kernel: pmaddwd
// products, then a four-frame step); tails run scalar.
#include <emmintrin.h>
#include <string.h>

#include "MixKernels.h"
#include "MixLanes.h"

namespace
{
inline void Store4(LONG* pl, __m128i v, BOOL bAccumulate)
{
    __m128i* p = reinterpret_cast<__m128i*>(pl);
    if (bAccumulate)
    {
        v = _mm_add_epi32(_mm_loadu_si128(p), v);
    }
    _mm_storeu_si128(p, v);
}

// Eight products (x * g) >> shift as two vectors of four 32-bit lanes.
inline void Products(__m128i x, __m128i g, int iShift, __m128i* pLo, __m128i* pHi)
{
    __m128i lo = _mm_mullo_epi16(x, g);
    __m128i hi = _mm_mulhi_epi16(x, g);
    *pLo = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), iShift);
    *pHi = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), iShift);
}

inline void Products(const SHORT* ps, __m128i g, int iShift, __m128i* pLo, __m128i* pHi)
{
    Products(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ps)), g, iShift, pLo, pHi);
}

inline void Tail(LONG* plOut, const SHORT* psIn, ULONG ulFrames, const SHORT* psGains, ULONG ulLanes,
                 int iShift, BOOL bAccumulate)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        LONG v = (static_cast<LONG>(psIn[i]) * psGains[i % ulLanes]) >> iShift;
        plOut[i] = bAccumulate ? static_cast<LONG>(static_cast<ULONG>(plOut[i]) + static_cast<ULONG>(v)) : v;
    }
}

// The eight-frame steps of FixedGain with the store or add chosen outside the loop.
template <bool Accumulate> ULONG FixedGainSteps(LONG* plOut, const SHORT* psIn, ULONG ulFrames, __m128i g)
{
    ULONG ulSteps = ulFrames / 8;
    for (ULONG k = 0; k < ulSteps; k++, psIn += 8, plOut += 8)
    {
        __m128i lo, hi;
        Products(psIn, g, 14, &lo, &hi);
        Store4(plOut, lo, Accumulate);
        Store4(plOut + 4, hi, Accumulate);
    }
    return ulSteps * 8;
}

void FixedGain(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sGain, BOOL bAccumulate)
{
    __m128i g = _mm_set1_epi16(sGain);
    ULONG i = bAccumulate ? FixedGainSteps<true>(plOut, psIn, ulFrames, g)
                          : FixedGainSteps<false>(plOut, psIn, ulFrames, g);
    if (i + 4 <= ulFrames)
    {
        // Four frames more: the low half of a step.
        __m128i lo, hi;
        Products(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(psIn + i)), g, 14, &lo, &hi);
        Store4(plOut + i, lo, bAccumulate);
        i += 4;
    }
    Tail(plOut + i, psIn + i, ulFrames - i, &sGain, 1, 14, bAccumulate);
}

// The first group's gains of an eight-lane ramp: lane k (frame k of a group) holds start + (7 - k) s, built
// with saturating adds. Adds of one step stop at a bound and stay there, so each lane is start + (7 - k) s
// clamped to 16 bits: the 32-bit sums (pmaddwd of the lane counts and the step) packed with saturation.
inline __m128i RampLanes(SHORT sStart, SHORT sStep)
{
    const __m128i s = WideGain(sStep);
    const __m128i start = _mm_set1_epi32(sStart);
    __m128i lo = _mm_madd_epi16(_mm_setr_epi16(7, 0, 6, 0, 5, 0, 4, 0), s);
    __m128i hi = _mm_madd_epi16(_mm_setr_epi16(3, 0, 2, 0, 1, 0, 0, 0), s);
    return _mm_packs_epi32(_mm_add_epi32(lo, start), _mm_add_epi32(hi, start));
}

inline __m128i RampGroupStep(SHORT sStep)
{
    return _mm_set1_epi16(static_cast<SHORT>(static_cast<USHORT>(sStep) * 8));
}

void RampedGain8(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep, BOOL bAccumulate)
{
    alignas(16) SHORT asLanes[8];
    __m128i g = RampLanes(sStart, sStep);
    __m128i s8 = RampGroupStep(sStep);
    ULONG i = 0;
    for (; i + 8 <= ulFrames; i += 8)
    {
        __m128i lo, hi;
        Products(psIn + i, g, 14, &lo, &hi);
        Store4(plOut + i, lo, bAccumulate);
        Store4(plOut + i + 4, hi, bAccumulate);
        g = _mm_adds_epi16(g, s8);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(asLanes), g);
    Tail(plOut + i, psIn + i, ulFrames - i, asLanes, 8, 14, bAccumulate);
}

void RampedGain4(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep, BOOL bAccumulate)
{
    // Two groups of four per step: the second group is the first plus 4s, saturated, as the groups follow.
    __m128i s = _mm_set1_epi16(sStep);
    __m128i acc = _mm_set1_epi16(sStart);
    alignas(16) SHORT asLanes[8];
    asLanes[3] = sStart;
    for (int k = 2; k >= 0; k--)
    {
        acc = _mm_adds_epi16(acc, s);
        asLanes[k] = static_cast<SHORT>(_mm_extract_epi16(acc, 0));
    }
    for (int k = 4; k < 8; k++)
    {
        asLanes[k] = 0;
    }
    __m128i g4 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(asLanes));
    __m128i s4 = _mm_set1_epi16(static_cast<SHORT>(static_cast<USHORT>(sStep) * 4));
    ULONG i = 0;
    for (; i + 8 <= ulFrames; i += 8)
    {
        __m128i gNext = _mm_adds_epi16(g4, s4);
        __m128i g = _mm_unpacklo_epi64(g4, gNext);
        __m128i lo, hi;
        Products(psIn + i, g, 14, &lo, &hi);
        Store4(plOut + i, lo, bAccumulate);
        Store4(plOut + i + 4, hi, bAccumulate);
        g4 = _mm_adds_epi16(gNext, s4);
    }
    if (i + 4 <= ulFrames)
    {
        __m128i lo, hi;
        alignas(16) SHORT asIn[8] = {};
        for (int k = 0; k < 4; k++)
        {
            asIn[k] = psIn[i + k];
        }
        Products(asIn, g4, 14, &lo, &hi);
        Store4(plOut + i, lo, bAccumulate);
        g4 = _mm_adds_epi16(g4, s4);
        i += 4;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(asLanes), g4);
    Tail(plOut + i, psIn + i, ulFrames - i, asLanes, 4, 14, bAccumulate);
}

void CentreFeed(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sGainQ15)
{
    __m128i g = _mm_set1_epi16(sGainQ15);
    ULONG i = 0;
    for (; i + 8 <= ulFrames; i += 8)
    {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psIn + i));
        __m128i lo = _mm_mullo_epi16(x, g);
        __m128i hi = _mm_mulhi_epi16(x, g);
        Store4(plOut + i, _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15), TRUE);
        Store4(plOut + i + 4, _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15), TRUE);
    }
    Tail(plOut + i, psIn + i, ulFrames - i, &sGainQ15, 1, 15, TRUE);
}

template <bool AccumulateA, bool AccumulateB, bool Aligned>
void FixedGain2Form(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA, SHORT sGainB)
{
    const __m128i ga = WideGain(sGainA), gb = WideGain(sGainB);
    const __m128i zero = _mm_setzero_si128();
    SIZE_T i = 0;
    for (; i + 8 <= ulFrames; i += 8)
    {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psIn + i));
        __m128i lo = _mm_unpacklo_epi16(x, zero), hi = _mm_unpackhi_epi16(x, zero);
        PutWide4<14, AccumulateA, Aligned>(plOutA + i, lo, ga);
        PutWide4<14, AccumulateA, Aligned>(plOutA + i + 4, hi, ga);
        PutWide4<14, AccumulateB, Aligned>(plOutB + i, lo, gb);
        PutWide4<14, AccumulateB, Aligned>(plOutB + i + 4, hi, gb);
    }
    if (i + 4 <= ulFrames)
    {
        __m128i x = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(psIn + i)), zero);
        PutWide4<14, AccumulateA, Aligned>(plOutA + i, x, ga);
        PutWide4<14, AccumulateB, Aligned>(plOutB + i, x, gb);
        i += 4;
    }
    Tail(plOutA + i, psIn + i, static_cast<ULONG>(ulFrames - i), &sGainA, 1, 14, AccumulateA);
    Tail(plOutB + i, psIn + i, static_cast<ULONG>(ulFrames - i), &sGainB, 1, 14, AccumulateB);
}

// Both planes on 16-byte boundaries (the stages' accumulators at the usual rates) take the aligned form.
template <bool AccumulateA, bool AccumulateB>
void FixedGain2Steps(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA,
                     SHORT sGainB)
{
    if (PlanesAligned(plOutA, plOutB))
    {
        FixedGain2Form<AccumulateA, AccumulateB, true>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB);
    }
    else
    {
        FixedGain2Form<AccumulateA, AccumulateB, false>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB);
    }
}

void FixedGain2(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA, SHORT sGainB,
                BOOL bAccumulateA, BOOL bAccumulateB)
{
    if (bAccumulateA)
    {
        bAccumulateB ? FixedGain2Steps<true, true>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB)
                     : FixedGain2Steps<true, false>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB);
    }
    else
    {
        bAccumulateB ? FixedGain2Steps<false, true>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB)
                     : FixedGain2Steps<false, false>(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB);
    }
}

// (xo * go) >> 14 + (xn * gn) >> 14 of eight frames, stored or added into a plane.
template <bool Accumulate> inline void PutCrossFade(LONG* pl, __m128i xo, __m128i xn, __m128i go, __m128i gn)
{
    __m128i lo, hi, lo2, hi2;
    Products(xo, go, 14, &lo, &hi);
    Products(xn, gn, 14, &lo2, &hi2);
    Store4(pl, _mm_add_epi32(lo, lo2), Accumulate);
    Store4(pl + 4, _mm_add_epi32(hi, hi2), Accumulate);
}

// The sources are loaded once a step for both planes, and once for both ramps where the old and the new
// delay are the same (SameSource).
template <bool AccumulateA, bool AccumulateB, bool TwoPlanes, bool SameSource>
void CrossFade8Form(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames,
                    const SHORT* r)
{
    __m128i gA0 = RampLanes(r[0], r[1]), gA1 = RampLanes(r[2], r[3]);
    const __m128i sA0 = RampGroupStep(r[1]), sA1 = RampGroupStep(r[3]);
    __m128i gB0 = gA0, gB1 = gA1, sB0 = sA0, sB1 = sA1;
    if (TwoPlanes)
    {
        gB0 = RampLanes(r[4], r[5]);
        gB1 = RampLanes(r[6], r[7]);
        sB0 = RampGroupStep(r[5]);
        sB1 = RampGroupStep(r[7]);
    }
    for (ULONG i = 0; i < ulFrames; i += 8)
    {
        __m128i xo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psOld + i));
        __m128i xn = SameSource ? xo : _mm_loadu_si128(reinterpret_cast<const __m128i*>(psNew + i));
        PutCrossFade<AccumulateA>(plOutA + i, xo, xn, gA0, gA1);
        gA0 = _mm_adds_epi16(gA0, sA0);
        gA1 = _mm_adds_epi16(gA1, sA1);
        if (TwoPlanes)
        {
            PutCrossFade<AccumulateB>(plOutB + i, xo, xn, gB0, gB1);
            gB0 = _mm_adds_epi16(gB0, sB0);
            gB1 = _mm_adds_epi16(gB1, sB1);
        }
    }
}

template <bool SameSource>
void CrossFade8Forms(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames,
                     const SHORT* r, BOOL bAccumulateA, BOOL bAccumulateB)
{
    if (!plOutB)
    {
        bAccumulateA
            ? CrossFade8Form<true, true, false, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r)
            : CrossFade8Form<false, true, false, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r);
    }
    else if (bAccumulateA)
    {
        bAccumulateB
            ? CrossFade8Form<true, true, true, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r)
            : CrossFade8Form<true, false, true, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r);
    }
    else
    {
        bAccumulateB
            ? CrossFade8Form<false, true, true, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r)
            : CrossFade8Form<false, false, true, SameSource>(plOutA, plOutB, psOld, psNew, ulFrames, r);
    }
}

void FadeBoth(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames,
              const SHORT* psRamps, BOOL bAccumulateA, BOOL bAccumulateB)
{
    if (ulFrames % 8)
    {
        // A ramp with a tail: the one-plane kernels in turn.
        RampedGain8(plOutA, psOld, ulFrames, psRamps[0], psRamps[1], bAccumulateA);
        RampedGain8(plOutA, psNew, ulFrames, psRamps[2], psRamps[3], TRUE);
        if (plOutB)
        {
            RampedGain8(plOutB, psOld, ulFrames, psRamps[4], psRamps[5], bAccumulateB);
            RampedGain8(plOutB, psNew, ulFrames, psRamps[6], psRamps[7], TRUE);
        }
        return;
    }
    if (psOld == psNew)
    {
        CrossFade8Forms<true>(plOutA, plOutB, psOld, psNew, ulFrames, psRamps, bAccumulateA, bAccumulateB);
    }
    else
    {
        CrossFade8Forms<false>(plOutA, plOutB, psOld, psNew, ulFrames, psRamps, bAccumulateA, bAccumulateB);
    }
}

// A ramp of start 0 and step 0 is 0 in every lane: its products are 0 and leave the sum as it is.
inline bool ZeroRamp(const SHORT* r)
{
    return r[0] == 0 && r[1] == 0;
}

// One plane of a cross-fade where a ramp may be zero: the other ramp alone, or zeros.
void FadePlane(LONG* pl, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames, const SHORT* r,
               BOOL bAccumulate)
{
    bool bOld = !ZeroRamp(r), bNew = !ZeroRamp(r + 2);
    if (bOld && bNew)
    {
        FadeBoth(pl, nullptr, psOld, psNew, ulFrames, r, bAccumulate, FALSE);
    }
    else if (bOld || bNew)
    {
        const SHORT* ps = bOld ? psOld : psNew;
        const SHORT* rr = bOld ? r : r + 2;
        RampedGain8(pl, ps, ulFrames, rr[0], rr[1], bAccumulate);
    }
    else if (!bAccumulate)
    {
        memset(pl, 0, ulFrames * sizeof(LONG));
    }
}

void CrossFade8(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames,
                const SHORT* psRamps, BOOL bAccumulateA, BOOL bAccumulateB)
{
    // A far ear's front ramps are often zero (its gain 0 before or after): each plane on its own then.
    if (ZeroRamp(psRamps) || ZeroRamp(psRamps + 2) ||
        (plOutB && (ZeroRamp(psRamps + 4) || ZeroRamp(psRamps + 6))))
    {
        FadePlane(plOutA, psOld, psNew, ulFrames, psRamps, bAccumulateA);
        if (plOutB)
        {
            FadePlane(plOutB, psOld, psNew, ulFrames, psRamps + 4, bAccumulateB);
        }
        return;
    }
    FadeBoth(plOutA, plOutB, psOld, psNew, ulFrames, psRamps, bAccumulateA, bAccumulateB);
}

const MIX_KERNELS kSse2 = {"sse2",     FixedGain,  RampedGain4, RampedGain8,
                           CentreFeed, FixedGain2, CrossFade8,  MixInt16Ears};

// The AVX2 column's cross-fade where it takes the frames, else the SSE2 one.
void CrossFade8Avx2(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames,
                    const SHORT* psRamps, BOOL bAccumulateA, BOOL bAccumulateB)
{
    if (!MixInt16CrossFade8Avx2(plOutA, plOutB, psOld, psNew, ulFrames, psRamps, bAccumulateA, bAccumulateB))
    {
        CrossFade8(plOutA, plOutB, psOld, psNew, ulFrames, psRamps, bAccumulateA, bAccumulateB);
    }
}

// The AVX2 column's two-plane fixed gain for the groups of sixteen, the SSE2 one for the rest.
void FixedGain2Avx2(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA, SHORT sGainB,
                    BOOL bAccumulateA, BOOL bAccumulateB)
{
    const ULONG ulDone =
        MixInt16FixedGain2Avx2(plOutA, plOutB, psIn, ulFrames, sGainA, sGainB, bAccumulateA, bAccumulateB);
    if (ulDone < ulFrames)
    {
        FixedGain2(plOutA + ulDone, plOutB + ulDone, psIn + ulDone, ulFrames - ulDone, sGainA, sGainB,
                   bAccumulateA, bAccumulateB);
    }
}

const MIX_KERNELS kAvx2 = {"avx2",     FixedGain,      RampedGain4,    RampedGain8,
                           CentreFeed, FixedGain2Avx2, CrossFade8Avx2, MixInt16EarsAvx2};
} // namespace

const MIX_KERNELS* Sse2MixKernels()
{
    return &kSse2;
}

const MIX_KERNELS* Avx2MixKernels()
{
    return &kAvx2;
}
