// Portable mixing kernels and the kernel-table selection.
#include "MixKernels.h"
#include "MixLanes.h"

#include <string.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
// Runs K<A, B>::Run(args...) for two flags known only at run time: one loop per form, no test inside it.
template <template <bool, bool> class K, class... Args> inline void ByFlags(BOOL bA, BOOL bB, Args... args)
{
    // The two flags are tested once per call, before any frame is touched; each of the four
    // branches instantiates K separately, so the choice is a compile-time constant inside the
    // loops. The arguments travel by value, which suits the pointers, counts and gains passed
    // here.
    if (bA)
    {
        bB ? K<true, true>::Run(args...) : K<true, false>::Run(args...);
    }
    else
    {
        bB ? K<false, true>::Run(args...) : K<false, false>::Run(args...);
    }
}

// Adds in 32 bits, where two 16-bit values can't overflow, and then clamps: 32000 + 1000 gives
// 33000 and returns 32767 instead of wrapping to a negative gain.
inline SHORT AddSaturate16(SHORT a, SHORT b)
{
    LONG l = static_cast<LONG>(a) + b;
    return static_cast<SHORT>(l > 32767 ? 32767 : l < -32768 ? -32768 : l);
}

// Storing ignores the old contents of *pl, so a plane whose first writer stores need not be
// cleared beforehand. Adding goes through ULONG because signed overflow is undefined in C++ while
// unsigned arithmetic wraps.
inline void Put(LONG* pl, LONG v, BOOL bAccumulate)
{
    // Wrapping 32-bit accumulation, as the packed adds do.
    *pl = bAccumulate ? static_cast<LONG>(static_cast<ULONG>(*pl) + static_cast<ULONG>(v)) : v;
}

void FixedGain(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sGain, BOOL bAccumulate)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        // The product of two 16-bit values is at most 2^30 in size, so it fits a LONG. With gain
        // 8192 (0.5 in Q14) sample 1000 gives 8192000 >> 14 = 500. The arithmetic shift rounds
        // towards minus infinity, so sample -1 at that gain gives -1, not 0.
        Put(&plOut[i], (static_cast<LONG>(psIn[i]) * sGain) >> 14, bAccumulate);
    }
}

// Scalar model of a packed ramp: each lane keeps its own gain and frame i uses lane i % ulLanes.
// ulLanes must be from 1 to 8, the size of asLane. Gains fall back within a group and rise between
// groups for a positive step, an order that must stay as it is for the tables to agree bit for
// bit.
void RampedGainLanes(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep,
                     BOOL bAccumulate, ULONG ulLanes)
{
    SHORT asLane[8];
    for (ULONG k = 0; k < ulLanes; k++)
    {
        asLane[k] = sStart;
        // Lane k gets ulLanes - 1 - k steps, so the first frame has the largest offset. With 4
        // lanes, start 1000 and step 10 the lanes hold 1030, 1020, 1010, 1000. All steps have one
        // sign, so clamping after each add ends at the same value as clamping the full sum once.
        for (ULONG j = 0; j < ulLanes - 1 - k; j++)
        {
            asLane[k] = AddSaturate16(asLane[k], sStep);
        }
    }
    // The group step is reduced modulo 2^16 before it is used as a signed value, while the later
    // adds saturate. For step 10 and 4 lanes it is 40; for step 5000 and 8 lanes, 40000 becomes
    // -25536. The AVX2 GroupStep reduces it in the same way, so clamping here instead would break
    // the match.
    SHORT sGroupStep = static_cast<SHORT>(static_cast<USHORT>(sStep) * ulLanes);
    for (ULONG i = 0; i < ulFrames; i++)
    {
        ULONG k = i % ulLanes;
        Put(&plOut[i], (static_cast<LONG>(psIn[i]) * asLane[k]) >> 14, bAccumulate);
        // Lanes advance together, only after the last lane of a group has been used. In the
        // example above the second group runs 1070, 1060, 1050, 1040. A partial last group simply
        // ends with its gains unadvanced.
        if (k == ulLanes - 1)
        {
            for (ULONG j = 0; j < ulLanes; j++)
            {
                asLane[j] = AddSaturate16(asLane[j], sGroupStep);
            }
        }
    }
}

// Not interchangeable with the eight-lane form: for the same start and step, frame 0 gets start +
// 3 steps here and start + 7 steps there.
void RampedGain4(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep, BOOL bAccumulate)
{
    RampedGainLanes(plOut, psIn, ulFrames, sStart, sStep, bAccumulate, 4);
}

void RampedGain8(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep, BOOL bAccumulate)
{
    RampedGainLanes(plOut, psIn, ulFrames, sStart, sStep, bAccumulate, 8);
}

// Shifts by 15 rather than 14, so the same number means half the gain it has in the Q14 kernels:
// 16384 turns sample 1000 into 500. TRUE makes it add, so the plane must already hold valid data.
void CentreFeed(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sGainQ15)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        Put(&plOut[i], (static_cast<LONG>(psIn[i]) * sGainQ15) >> 15, TRUE);
    }
}

// Each plane has its own store-or-add flag, so one can be started while the other is mixed into.
// Neither pointer is tested for null, unlike plane B of the cross-fade.
void FixedGain2(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA, SHORT sGainB,
                BOOL bAccumulateA, BOOL bAccumulateB)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        Put(&plOutA[i], (static_cast<LONG>(psIn[i]) * sGainA) >> 14, bAccumulateA);
        Put(&plOutB[i], (static_cast<LONG>(psIn[i]) * sGainB) >> 14, bAccumulateB);
    }
}

void CrossFade8(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew, ULONG ulFrames,
                const SHORT* psRamps, BOOL bAccumulateA, BOOL bAccumulateB)
{
    RampedGain8(plOutA, psOld, ulFrames, psRamps[0], psRamps[1], bAccumulateA);
    // The new source must add whatever the caller's flag says: the pass before it has already put
    // the old source into this plane, and a store would erase it. The same holds for plane B
    // below.
    RampedGain8(plOutA, psNew, ulFrames, psRamps[2], psRamps[3], TRUE);
    // With no plane B the last four values of psRamps are not read, so four are enough in that
    // case.
    if (plOutB)
    {
        RampedGain8(plOutB, psOld, ulFrames, psRamps[4], psRamps[5], bAccumulateB);
        RampedGain8(plOutB, psNew, ulFrames, psRamps[6], psRamps[7], TRUE);
    }
}

// The entries are matched to the fields of MIX_KERNELS by position, so a new or moved field needs
// the same change here. MixInt16Ears is defined further down and is usable at this point through
// its declaration in the header.
const MIX_KERNELS kPortable = {"portable", FixedGain,  RampedGain4, RampedGain8,
                               CentreFeed, FixedGain2, CrossFade8,  MixInt16Ears};
} // namespace

const MIX_KERNELS* PortableMixKernels()
{
    // The table is a constant with static lifetime, so the caller may keep the pointer and must
    // not free it.
    return &kPortable;
}

const MIX_KERNELS* SelectMixKernels(const CpuInfo& cpu)
{
    // Only the SSE2 flag is consulted. The AVX2 table is not handed out here, because its kernels
    // may run only while the extended processor state is saved.
    return cpu.ulSse2 ? Sse2MixKernels() : PortableMixKernels();
}

namespace
{
// out (+)= x * g with g per frame (pg) or one for all; element by element, so every form gives the same
// bits. The vector loop takes groups of four, the tail runs scalar.
template <bool Accumulate>
inline void ScaleInto(float* __restrict pflOut, const float* __restrict pflIn, ULONG ulFrames, float flGain)
{
    // The index is shared by the vector loop and the tail, which carries on where the groups stop:
    // of 10 frames, 0 to 7 go in two groups and 8 and 9 run scalar. Without SSE the tail loop does
    // all frames.
    ULONG i = 0;
#if defined(__SSE__)
    const __m128 g = _mm_set1_ps(flGain);
    for (; i + 4 <= ulFrames; i += 4)
    {
        // Unaligned loads and stores let both buffers start at any float. The buffers must not
        // overlap, as both pointers are declared __restrict.
        __m128 v = _mm_mul_ps(_mm_loadu_ps(pflIn + i), g);
        _mm_storeu_ps(pflOut + i, Accumulate ? _mm_add_ps(_mm_loadu_ps(pflOut + i), v) : v);
    }
#endif
    for (; i < ulFrames; i++)
    {
        float v = pflIn[i] * flGain;
        pflOut[i] = Accumulate ? pflOut[i] + v : v;
    }
}

template <bool Accumulate>
inline void ScaleIntoByTable(float* __restrict pflOut, const float* __restrict pflIn, ULONG ulFrames,
                             float flGain, const float* pflTable, ULONG ulTableStep)
{
    // The table index of frame i is (i * step) >> 16; it never passes 32 bits for a 128-entry table.
    ULONG i = 0;
#if defined(__SSE__)
    const __m128 g = _mm_set1_ps(flGain);
    for (; i + 4 <= ulFrames; i += 4)
    {
        // Four separate lookups, placed with frame i in the lowest lane to line up with the loaded
        // samples. A 128-entry table spread over 256 frames has step 32768: frames 0 and 1 read
        // entry 0, and frame 255 reads 255 * 32768 >> 16 = 127. The caller must pick a step that
        // keeps the last frame inside the table.
        __m128 t = _mm_setr_ps(pflTable[(static_cast<ULONGLONG>(i) * ulTableStep) >> 16],
                               pflTable[(static_cast<ULONGLONG>(i + 1) * ulTableStep) >> 16],
                               pflTable[(static_cast<ULONGLONG>(i + 2) * ulTableStep) >> 16],
                               pflTable[(static_cast<ULONGLONG>(i + 3) * ulTableStep) >> 16]);
        // Gain and table value are multiplied first, then the sample, as in the scalar tail. Float
        // products depend on their grouping in the last bit, so regrouping one loop would make the
        // result depend on whether a frame falls in a group or in the tail.
        __m128 v = _mm_mul_ps(_mm_loadu_ps(pflIn + i), _mm_mul_ps(g, t));
        _mm_storeu_ps(pflOut + i, Accumulate ? _mm_add_ps(_mm_loadu_ps(pflOut + i), v) : v);
    }
#endif
    for (; i < ulFrames; i++)
    {
        float v = pflIn[i] * (flGain * pflTable[(static_cast<ULONGLONG>(i) * ulTableStep) >> 16]);
        pflOut[i] = Accumulate ? pflOut[i] + v : v;
    }
}
} // namespace

void MixFloatGain(float* pflOut, const float* pflIn, ULONG ulFrames, float flGain, const float* pflTable,
                  ULONG ulTableStep, BOOL bAccumulate)
{
    // A null table selects the plain gain, and ulTableStep is then ignored. Both flags are settled
    // here so that the loops carry no test.
    if (pflTable)
    {
        if (bAccumulate)
        {
            ScaleIntoByTable<true>(pflOut, pflIn, ulFrames, flGain, pflTable, ulTableStep);
        }
        else
        {
            ScaleIntoByTable<false>(pflOut, pflIn, ulFrames, flGain, pflTable, ulTableStep);
        }
    }
    else if (bAccumulate)
    {
        ScaleInto<true>(pflOut, pflIn, ulFrames, flGain);
    }
    else
    {
        ScaleInto<false>(pflOut, pflIn, ulFrames, flGain);
    }
}

namespace
{

// out (+)= x * g into two planes, x float or 16-bit (widened exactly); four frames a step (16-bit: eight,
// then four).
template <bool AccumulateA, bool AccumulateB, bool Aligned, class T>
void ScaleIntoTwoForm(float* __restrict pflOutA, float* __restrict pflOutB, const T* __restrict pIn,
                      ULONG ulFrames, float flGainA, float flGainB)
{
    SIZE_T i = 0; // a full-width index: no 32-bit wrap between the addresses
#if defined(__SSE2__)
    const __m128 ga = _mm_set1_ps(flGainA), gb = _mm_set1_ps(flGainB);
    // Writes one group of four to both planes from a single loaded and converted x, which is what
    // doing two planes in one pass saves. The index is a parameter because the eight-frame step
    // calls it twice, at i and i + 4.
    auto Four = [&](SIZE_T k, __m128 x) {
        PutFour<AccumulateA, Aligned>(pflOutA + k, _mm_mul_ps(x, ga));
        PutFour<AccumulateB, Aligned>(pflOutB + k, _mm_mul_ps(x, gb));
    };
    // The sample type is told by its size, which works because T is either SHORT or float. The
    // test must be if constexpr: the float load in the other branch would not compile for a SHORT
    // pointer.
    if constexpr (sizeof(T) == sizeof(SHORT))
    {
        for (; i + 8 <= ulFrames; i += 8)
        {
            // Eight samples widened to 32 bits by sign (each in the high half of its lane, shifted down).
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + i));
            // Unpacking x with itself puts each sample in both halves of a 32-bit lane, and the
            // arithmetic shift leaves it sign-extended: -2 is 0xFFFE, becomes 0xFFFEFFFE and
            // shifts down to -2.
            Four(i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)));
            Four(i + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16)));
        }
        // After the eights at most one group of four is left, so an if is enough. Its load reads
        // only 8 bytes and so stays inside the source: 15 frames go as 8, 4 and then 3 scalar.
        if (i + 4 <= ulFrames)
        {
            __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pIn + i));
            Four(i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)));
            i += 4;
        }
    }
    else
    {
        for (; i + 4 <= ulFrames; i += 4)
        {
            Four(i, _mm_loadu_ps(pIn + i));
        }
    }
#endif
    for (; i < ulFrames; i++)
    {
        // Every 16-bit integer has an exact float value, so the conversion adds no rounding and
        // the tail agrees with the packed conversion.
        float x = static_cast<float>(pIn[i]);
        float a = x * flGainA, b = x * flGainB;
        pflOutA[i] = AccumulateA ? pflOutA[i] + a : a;
        pflOutB[i] = AccumulateB ? pflOutB[i] + b : b;
    }
}

// Both planes on 16-byte boundaries (the stages' planes at the usual rates) take the aligned form.
template <bool AccumulateA, bool AccumulateB, class T>
void ScaleIntoTwo(float* pflOutA, float* pflOutB, const T* pIn, ULONG ulFrames, float flGainA, float flGainB)
{
    // Only the two output planes decide the form; the source is read with unaligned loads in both.
    if (PlanesAligned(pflOutA, pflOutB))
    {
        ScaleIntoTwoForm<AccumulateA, AccumulateB, true>(pflOutA, pflOutB, pIn, ulFrames, flGainA, flGainB);
    }
    else
    {
        ScaleIntoTwoForm<AccumulateA, AccumulateB, false>(pflOutA, pflOutB, pIn, ulFrames, flGainA, flGainB);
    }
}

// ByFlags takes a class template, and a function template can't be passed in that place, so this
// struct carries the call. Run deduces the sample type from its arguments, which lets one adapter
// serve both the float and the 16-bit entry points.
template <bool A, bool B> struct ScaleIntoTwoK
{
    template <class... Args> static void Run(Args... args) { ScaleIntoTwo<A, B>(args...); }
};
} // namespace

void MixFloatGain2(float* pflOutA, float* pflOutB, const float* pflIn, ULONG ulFrames, float flGainA,
                   float flGainB, BOOL bAccumulateA, BOOL bAccumulateB)
{
    ByFlags<ScaleIntoTwoK>(bAccumulateA, bAccumulateB, pflOutA, pflOutB, pflIn, ulFrames, flGainA, flGainB);
}

void MixInt16FloatGain2(float* pflOutA, float* pflOutB, const SHORT* psIn, ULONG ulFrames, float flGainA,
                        float flGainB, BOOL bAccumulateA, BOOL bAccumulateB)
{
    ByFlags<ScaleIntoTwoK>(bAccumulateA, bAccumulateB, pflOutA, pflOutB, psIn, ulFrames, flGainA, flGainB);
}

void MixFloatSampleGain(float* pflOut, const float* pflIn, ULONG ulFrames, ULONG ulGain, BOOL bAccumulate)
{
    // The product needs at most 49 bits, which a double holds exactly, where 32-bit integer
    // arithmetic would wrap. The factor 65537 makes 65535 reach full scale: 65535 * 65537 is 2^32
    // - 1, which after the division rounds to 1.0 as a float. 32768 gives about 0.500008.
    float g = static_cast<float>(static_cast<double>(ulGain) * 65537.0 / 4294967296.0);
    if (bAccumulate)
    {
        ScaleInto<true>(pflOut, pflIn, ulFrames, g);
    }
    else
    {
        ScaleInto<false>(pflOut, pflIn, ulFrames, g);
    }
}

// The size is fixed: both regions must hold 128 bytes, and neither needs any alignment.
void Copy128Bytes(PVOID pDestination, const void* pSource)
{
#if defined(__SSE2__)
    // Every load before the first store, so overlapping regions copy as memmove does.
    const __m128i* ps = static_cast<const __m128i*>(pSource);
    __m128i* pd = static_cast<__m128i*>(pDestination);
    __m128i v[8];
    for (int i = 0; i < 8; i++)
    {
        v[i] = _mm_loadu_si128(ps + i);
    }
    for (int i = 0; i < 8; i++)
    {
        _mm_storeu_si128(pd + i, v[i]);
    }
#else
    // memcpy would not do here, as its regions may not overlap.
    memmove(pDestination, pSource, 128);
#endif
}

namespace
{
// The planes a two-ear kernel writes all lie on 16-byte boundaries.
template <bool Rear0, bool Rear1> inline bool EarPlanesAligned(const void* const* ppOut)
{
    // ORing the addresses keeps any low bit that is set in one of them, so a single mask tests
    // them all: 0x1000 | 0x2008 ends in 8 and fails. A rear plane that is not asked for counts as
    // 0, so its pointer has no influence and may be null.
    ULONG_PTR ulAddresses = reinterpret_cast<ULONG_PTR>(ppOut[0]) | reinterpret_cast<ULONG_PTR>(ppOut[1]) |
                            (Rear0 ? reinterpret_cast<ULONG_PTR>(ppOut[2]) : 0) |
                            (Rear1 ? reinterpret_cast<ULONG_PTR>(ppOut[3]) : 0);
    return (ulAddresses & 15) == 0;
}

// One pass of a positional voice's two ears: each ear's delayed source adds into its front plane and, where
// asked, its rear plane. Element by element as ScaleInto and ScaleIntoTwo (the same bits).
template <bool Rear0, bool Rear1, bool Aligned>
void ScaleEarsForm(float* const* ppOut, const float* __restrict pflIn0, const float* __restrict pflIn1,
                   ULONG ulFrames, const float* pflGains)
{
    // All four entries of ppOut are read whatever the flags say, so the array must have four
    // elements. A rear pointer that is not asked for is only copied, never followed.
    float* __restrict o0 = ppOut[0];
    float* __restrict o1 = ppOut[1];
    float* __restrict o2 = ppOut[2];
    float* __restrict o3 = ppOut[3];
    SIZE_T i = 0; // a pointer-sized index: the loop steps pointers instead of recomputing them
#if defined(__SSE__)
    // The SSE form also reads all four gains up front, so pflGains needs four values even without
    // rear planes.
    const __m128 g0 = _mm_set1_ps(pflGains[0]), g1 = _mm_set1_ps(pflGains[1]);
    const __m128 g2 = _mm_set1_ps(pflGains[2]), g3 = _mm_set1_ps(pflGains[3]);
    // Each ear's source is loaded once and feeds its front and rear plane: plane 2 takes ear 0 and
    // plane 3 takes ear 1.
    auto Step4 = [&](SIZE_T j) {
        __m128 x0 = _mm_loadu_ps(pflIn0 + j), x1 = _mm_loadu_ps(pflIn1 + j);
        PutFour<true, Aligned>(o0 + j, _mm_mul_ps(x0, g0));
        PutFour<true, Aligned>(o1 + j, _mm_mul_ps(x1, g1));
        if (Rear0)
        {
            PutFour<true, Aligned>(o2 + j, _mm_mul_ps(x0, g2));
        }
        if (Rear1)
        {
            PutFour<true, Aligned>(o3 + j, _mm_mul_ps(x1, g3));
        }
    };
    for (; i + 8 <= ulFrames; i += 8)
    {
        Step4(i);
        Step4(i + 4);
    }
    // At most seven frames remain here, so one group of four may be taken and up to three frames
    // go to the scalar loop.
    if (i + 4 <= ulFrames)
    {
        Step4(i);
        i += 4;
    }
#endif
    for (; i < ulFrames; i++)
    {
        o0[i] = o0[i] + pflIn0[i] * pflGains[0];
        o1[i] = o1[i] + pflIn1[i] * pflGains[1];
        if (Rear0)
        {
            o2[i] = o2[i] + pflIn0[i] * pflGains[2];
        }
        if (Rear1)
        {
            o3[i] = o3[i] + pflIn1[i] * pflGains[3];
        }
    }
}

// Planes on 16-byte boundaries (the stages' planes at the usual rates) take the aligned form.
template <bool Rear0, bool Rear1>
void ScaleEars(float* const* ppOut, const float* pflIn0, const float* pflIn1, ULONG ulFrames,
               const float* pflGains)
{
    // The cast only adds const and drops the element type for the address test; the planes
    // themselves are not read there.
    if (EarPlanesAligned<Rear0, Rear1>(reinterpret_cast<const void* const*>(ppOut)))
    {
        ScaleEarsForm<Rear0, Rear1, true>(ppOut, pflIn0, pflIn1, ulFrames, pflGains);
    }
    else
    {
        ScaleEarsForm<Rear0, Rear1, false>(ppOut, pflIn0, pflIn1, ulFrames, pflGains);
    }
}

template <bool A, bool B> struct ScaleEarsK
{
    template <class... Args> static void Run(Args... args) { ScaleEars<A, B>(args...); }
};

// Adds an already shifted product with wrapping, like Put with accumulation on. The ear and
// two-plane feed kernels never store, so no flag is needed.
inline void AddProduct16(LONG* pl, LONG v)
{
    *pl = static_cast<LONG>(static_cast<ULONG>(*pl) + static_cast<ULONG>(v));
}

// The integer ear kernel's planes: plane p is written where bit p of Planes is set.
template <ULONG Planes, bool Aligned>
void Int16EarsForm(LONG* const* ppOut, const SHORT* psIn0, const SHORT* psIn1, ULONG ulFrames,
                   const SHORT* psGains)
{
    // An ear's source is needed if either of its planes is written. Planes = 5 means planes 0 and
    // 2, so Ear0 is true, Ear1 is false and psIn1 is never read.
    constexpr bool Front0 = Planes & 1, Front1 = Planes & 2, Rear0 = Planes & 4, Rear1 = Planes & 8;
    constexpr bool Ear0 = Front0 || Rear0, Ear1 = Front1 || Rear1;
    LONG* o0 = ppOut[0];
    LONG* o1 = ppOut[1];
    LONG* o2 = ppOut[2];
    LONG* o3 = ppOut[3];
    SIZE_T i = 0;
#if defined(__SSE2__)
    // All four gains are loaded even for planes left out, so psGains must have four values
    // whatever the flags say.
    const __m128i g0 = WideGain(psGains[0]), g1 = WideGain(psGains[1]);
    const __m128i g2 = WideGain(psGains[2]), g3 = WideGain(psGains[3]);
    const __m128i zero = _mm_setzero_si128();
    // Four widened frames of each ear into its written planes.
    auto Ears = [&](SIZE_T k, __m128i x0, __m128i x1) {
        // The conditions are compile-time constants, so each instantiation keeps just the writes
        // for its own planes. A plane that is left out is not touched, and its pointer may be
        // null.
        if (Front0)
        {
            PutWide4<14, true, Aligned>(o0 + k, x0, g0);
        }
        if (Front1)
        {
            PutWide4<14, true, Aligned>(o1 + k, x1, g1);
        }
        if (Rear0)
        {
            PutWide4<14, true, Aligned>(o2 + k, x0, g2);
        }
        if (Rear1)
        {
            PutWide4<14, true, Aligned>(o3 + k, x1, g3);
        }
    };
    // An unused ear yields zeros without following its pointer. The lambda captures i by
    // reference, so each call reads at the loop's current position.
    auto Load8 = [&](bool bEar, const SHORT* ps) {
        return bEar ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(ps + i)) : zero;
    };
    for (; i + 8 <= ulFrames; i += 8)
    {
        __m128i x0 = Load8(Ear0, psIn0);
        __m128i x1 = Load8(Ear1, psIn1);
        Ears(i, _mm_unpacklo_epi16(x0, zero), _mm_unpacklo_epi16(x1, zero));
        Ears(i + 4, _mm_unpackhi_epi16(x0, zero), _mm_unpackhi_epi16(x1, zero));
    }
    if (i + 4 <= ulFrames)
    {
        // The half load takes exactly four samples, so nothing past the source is read: 13 frames
        // go as 8, 4 and 1.
        __m128i x0 = Ear0 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(psIn0 + i)) : zero;
        __m128i x1 = Ear1 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(psIn1 + i)) : zero;
        Ears(i, _mm_unpacklo_epi16(x0, zero), _mm_unpacklo_epi16(x1, zero));
        i += 4;
    }
#endif
    for (; i < ulFrames; i++)
    {
        if (Front0)
        {
            // The shift comes before the add, as in FixedGain, so every product is rounded on its
            // own. Summing products first and shifting afterwards would change the low bits.
            AddProduct16(&o0[i], (static_cast<LONG>(psIn0[i]) * psGains[0]) >> 14);
        }
        if (Front1)
        {
            AddProduct16(&o1[i], (static_cast<LONG>(psIn1[i]) * psGains[1]) >> 14);
        }
        if (Rear0)
        {
            AddProduct16(&o2[i], (static_cast<LONG>(psIn0[i]) * psGains[2]) >> 14);
        }
        if (Rear1)
        {
            AddProduct16(&o3[i], (static_cast<LONG>(psIn1[i]) * psGains[3]) >> 14);
        }
    }
}

// Written planes on 16-byte boundaries (the stages' accumulators at the usual rates) take the aligned form.
template <ULONG Planes>
void Int16Ears(LONG* const* ppOut, const SHORT* psIn0, const SHORT* psIn1, ULONG ulFrames,
               const SHORT* psGains)
{
    ULONG_PTR ulAddresses = 0;
    for (ULONG p = 0; p < 4; p++)
    {
        // Only planes in the mask count, so a null or unaligned pointer of a skipped plane does
        // not force the unaligned form. With an empty mask the OR stays 0 and the aligned form
        // runs without writing anything.
        ulAddresses |= (Planes >> p) & 1 ? reinterpret_cast<ULONG_PTR>(ppOut[p]) : 0;
    }
    if ((ulAddresses & 15) == 0)
    {
        Int16EarsForm<Planes, true>(ppOut, psIn0, psIn1, ulFrames, psGains);
    }
    else
    {
        Int16EarsForm<Planes, false>(ppOut, psIn0, psIn1, ulFrames, psGains);
    }
}

using INT16_EARS = void (*)(LONG* const*, const SHORT*, const SHORT*, ULONG, const SHORT*);
// The position in the table is the plane mask itself, so entry n must stay Int16Ears<n>; a swapped
// pair would write the wrong planes.
const INT16_EARS kInt16Ears[16] = {Int16Ears<0>,  Int16Ears<1>,  Int16Ears<2>,  Int16Ears<3>,
                                   Int16Ears<4>,  Int16Ears<5>,  Int16Ears<6>,  Int16Ears<7>,
                                   Int16Ears<8>,  Int16Ears<9>,  Int16Ears<10>, Int16Ears<11>,
                                   Int16Ears<12>, Int16Ears<13>, Int16Ears<14>, Int16Ears<15>};
} // namespace

void MixFloatEars(float* const* ppOut, const float* pflIn0, const float* pflIn1, ULONG ulFrames,
                  const float* pflGains, BOOL bRear0, BOOL bRear1)
{
    // The flags become Rear0 and Rear1 in that order. Unlike the integer version, planes with gain
    // 0 are not left out, so both front planes and both sources must be valid.
    ByFlags<ScaleEarsK>(bRear0, bRear1, ppOut, pflIn0, pflIn1, ulFrames, pflGains);
}

void MixInt16Ears(LONG* const* ppOut, const SHORT* psIn0, const SHORT* psIn1, ULONG ulFrames,
                  const SHORT* psGains, BOOL bRear0, BOOL bRear1)
{
    // A plane at gain 0 would add zero products: it is left out.
    ULONG ulPlanes = (psGains[0] != 0) | (psGains[1] != 0) << 1 | (bRear0 && psGains[2] != 0) << 2 |
                     (bRear1 && psGains[3] != 0) << 3;
    // Gains 16384, 0, 8192, 8192 with only bRear0 set give 1 | 4 = 5: planes 0 and 2 are written
    // from ear 0, while plane 1 drops out by its gain and plane 3 by its flag. The AVX2 ear kernel
    // also comes here for its last one to seven frames, with pointers already moved forward.
    kInt16Ears[ulPlanes](ppOut, psIn0, psIn1, ulFrames, psGains);
}

namespace
{
template <bool Aligned>
void Feed2Form(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainQ15)
{
    // Each product is computed once and added to both planes; the Aligned flag concerns only those
    // planes, as the source is loaded unaligned.
    SIZE_T i = 0;
#if defined(__SSE2__)
    const __m128i g = WideGain(sGainQ15);
    const __m128i zero = _mm_setzero_si128();
    auto Feed4 = [&](SIZE_T k, __m128i x) {
        // Each lane of x has the sample in its low half and zero in its high half, so the
        // multiply-add yields one signed product per lane and the zero half contributes nothing.
        // No sign extension of the sample is needed first: -3 at gain 16384 gives -49152, and >>
        // 15 gives -2, as in the scalar loop.
        __m128i v = _mm_srai_epi32(_mm_madd_epi16(x, g), 15);
        PutLanes<true, Aligned>(plOutA + k, v);
        PutLanes<true, Aligned>(plOutB + k, v);
    };
    for (; i + 8 <= ulFrames; i += 8)
    {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psIn + i));
        Feed4(i, _mm_unpacklo_epi16(x, zero));
        Feed4(i + 4, _mm_unpackhi_epi16(x, zero));
    }
    if (i + 4 <= ulFrames)
    {
        Feed4(i, _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(psIn + i)), zero));
        i += 4;
    }
#endif
    for (; i < ulFrames; i++)
    {
        // The same rounding as CentreFeed, which this must match for each plane. The value is
        // worked out before either add, so both planes receive the same number.
        LONG v = (static_cast<LONG>(psIn[i]) * sGainQ15) >> 15;
        AddProduct16(&plOutA[i], v);
        AddProduct16(&plOutB[i], v);
    }
}
} // namespace

void MixInt16Feed2(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainQ15)
{
    // Both planes must be on 16-byte boundaries for the aligned form; one that is not sends both
    // through the unaligned form.
    if (PlanesAligned(plOutA, plOutB))
    {
        Feed2Form<true>(plOutA, plOutB, psIn, ulFrames, sGainQ15);
    }
    else
    {
        Feed2Form<false>(plOutA, plOutB, psIn, ulFrames, sGainQ15);
    }
}
