// Vector pieces the mixing kernels share: the alignment test that picks a kernel's aligned form, and the
// stores of four products into a plane (aligned: the add reads the plane from memory directly; the sums are
// the same either way round).
#pragma once

#include "EngineCom.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Both planes lie on 16-byte boundaries.
inline bool PlanesAligned(const void* pA, const void* pB)
{
    return ((reinterpret_cast<ULONG_PTR>(pA) | reinterpret_cast<ULONG_PTR>(pB)) & 15) == 0;
}

#if defined(__SSE__)
// Four float products stored or added into a plane.
template <bool Accumulate, bool Aligned> inline void PutFour(float* pfl, __m128 v)
{
    if (Accumulate)
    {
        v = Aligned ? _mm_add_ps(v, _mm_load_ps(pfl)) : _mm_add_ps(_mm_loadu_ps(pfl), v);
    }
    if (Aligned)
    {
        _mm_store_ps(pfl, v);
    }
    else
    {
        _mm_storeu_ps(pfl, v);
    }
}
#endif

#if defined(__SSE2__)
// A 16-bit gain in the low lane of every 32-bit lane: pmaddwd of it with a sample widened by a zero high lane
// is the 32-bit product x * g.
inline __m128i WideGain(SHORT sGain)
{
    return _mm_set1_epi32(static_cast<USHORT>(sGain));
}

// Four 32-bit values stored or added into four accumulators.
template <bool Accumulate, bool Aligned> inline void PutLanes(LONG* pl, __m128i v)
{
    __m128i* p = reinterpret_cast<__m128i*>(pl);
    if (Accumulate)
    {
        v = Aligned ? _mm_add_epi32(v, _mm_load_si128(p)) : _mm_add_epi32(_mm_loadu_si128(p), v);
    }
    if (Aligned)
    {
        _mm_store_si128(p, v);
    }
    else
    {
        _mm_storeu_si128(p, v);
    }
}

// (x * g) >> Shift of four widened samples, stored or added into four 32-bit accumulators.
template <ULONG Shift, bool Accumulate, bool Aligned> inline void PutWide4(LONG* pl, __m128i x, __m128i g)
{
    PutLanes<Accumulate, Aligned>(pl, _mm_srai_epi32(_mm_madd_epi16(x, g), Shift));
}
#endif
