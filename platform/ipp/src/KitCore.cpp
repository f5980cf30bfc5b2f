// Memory, status texts, vector operations and the biquad IIR cascade of the kit stand-in.

#include "KitInternal.h"

#include <ippsvariants.h>
#include <ippstest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hvipp
{

namespace
{

// Room for the raw pointer below the block and for aligning it up to 32 bytes.
constexpr size_t kAlignment = 32;
constexpr size_t kSlack = kAlignment + sizeof(void*);

std::atomic<unsigned long long> g_VariantCalls[HV_IPP_VARIANT_COUNT];

constexpr uint32_t kIirMagic = 0x49495234; // "IIR4"

} // namespace

void* AlignedAlloc(size_t cbSize)
{
    if (cbSize > SIZE_MAX - kSlack)
    {
        return nullptr;
    }
    void* pRaw = IppAllocateHook(cbSize + kSlack);
    if (pRaw == nullptr)
    {
        return nullptr;
    }
    uintptr_t aligned =
        (reinterpret_cast<uintptr_t>(pRaw) + sizeof(void*) + kAlignment - 1) & ~(kAlignment - 1);
    reinterpret_cast<void**>(aligned)[-1] = pRaw;
    return reinterpret_cast<void*>(aligned);
}

void AlignedFree(void* pBlock)
{
    if (pBlock != nullptr)
    {
        IppFreeHook(static_cast<void**>(pBlock)[-1]);
    }
}

void NoteVariantCall(int variant)
{
    g_VariantCalls[variant].fetch_add(1, std::memory_order_relaxed);
}

const char* StatusString(IppStatus status)
{
    switch (status)
    {
    case ippStsNoErr:
        return "ippStsNoErr: No error";
    case ippStsErr:
        return "ippStsErr: Unknown or unspecified error";
    case ippStsBadArgErr:
        return "ippStsBadArgErr: Function argument is out of range";
    case ippStsSizeErr:
        return "ippStsSizeErr: Wrong value of data size";
    case ippStsNullPtrErr:
        return "ippStsNullPtrErr: Null pointer";
    case ippStsMemAllocErr:
        return "ippStsMemAllocErr: Not enough memory for the operation";
    case ippStsDivByZeroErr:
        return "ippStsDivByZeroErr: Division by zero";
    case ippStsFftOrderErr:
        return "ippStsFftOrderErr: Wrong value of the FFT order";
    case ippStsFftFlagErr:
        return "ippStsFftFlagErr: Wrong value of the FFT normalisation flag";
    case ippStsContextMatchErr:
        return "ippStsContextMatchErr: The object does not match the operation";
    default:
        return "Unknown status";
    }
}

IppStatus Abs64f(const Ipp64f* pSrc, Ipp64f* pDst, int len)
{
    if (pSrc == nullptr || pDst == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (len <= 0)
    {
        return ippStsSizeErr;
    }
    int i = 0;
#if defined(__SSE2__)
    // Clearing the sign bits two at a time gives fabs exactly; arrays that overlap other than in place go one
    // at a time, as the reads and writes interleave.
    const uintptr_t src = reinterpret_cast<uintptr_t>(pSrc), dst = reinterpret_cast<uintptr_t>(pDst);
    const uintptr_t cb = sizeof(Ipp64f) * static_cast<uintptr_t>(len);
    if (src == dst || src + cb <= dst || dst + cb <= src)
    {
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
        for (; i + 2 <= len; i += 2)
        {
            _mm_storeu_pd(pDst + i, _mm_and_pd(_mm_loadu_pd(pSrc + i), magnitude));
        }
    }
#endif
    for (; i < len; ++i)
    {
        pDst[i] = std::fabs(pSrc[i]);
    }
    return ippStsNoErr;
}

IppStatus Max64f(const Ipp64f* pSrc, int len, Ipp64f* pMax)
{
    if (pSrc == nullptr || pMax == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (len <= 0)
    {
        return ippStsSizeErr;
    }
#if defined(__SSE2__)
    // Without a NaN the maximum is the value of the first element that reaches it, which any order of
    // comparisons finds; a nonzero maximum has one bit pattern. Four running maxima, then the scalar scan
    // when a NaN or a zero maximum (whose sign is the first one's) needs the order.
    if (len >= 8)
    {
        __m128d m0 = _mm_loadu_pd(pSrc), m1 = _mm_loadu_pd(pSrc + 2);
        __m128d m2 = _mm_loadu_pd(pSrc + 4), m3 = _mm_loadu_pd(pSrc + 6);
        __m128d nan = _mm_or_pd(_mm_or_pd(_mm_cmpunord_pd(m0, m0), _mm_cmpunord_pd(m1, m1)),
                                _mm_or_pd(_mm_cmpunord_pd(m2, m2), _mm_cmpunord_pd(m3, m3)));
        int i = 8;
        for (; i + 8 <= len; i += 8)
        {
            const __m128d x0 = _mm_loadu_pd(pSrc + i), x1 = _mm_loadu_pd(pSrc + i + 2);
            const __m128d x2 = _mm_loadu_pd(pSrc + i + 4), x3 = _mm_loadu_pd(pSrc + i + 6);
            m0 = _mm_max_pd(m0, x0);
            m1 = _mm_max_pd(m1, x1);
            m2 = _mm_max_pd(m2, x2);
            m3 = _mm_max_pd(m3, x3);
            nan = _mm_or_pd(nan, _mm_or_pd(_mm_or_pd(_mm_cmpunord_pd(x0, x0), _mm_cmpunord_pd(x1, x1)),
                                           _mm_or_pd(_mm_cmpunord_pd(x2, x2), _mm_cmpunord_pd(x3, x3))));
        }
        const __m128d m = _mm_max_pd(_mm_max_pd(m0, m1), _mm_max_pd(m2, m3));
        Ipp64f max = _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
        for (; i < len; ++i)
        {
            nan = _mm_or_pd(nan, _mm_cmpunord_sd(_mm_set_sd(pSrc[i]), _mm_set_sd(pSrc[i])));
            max = pSrc[i] > max ? pSrc[i] : max;
        }
        if (_mm_movemask_pd(nan) == 0 && max != 0.0)
        {
            *pMax = max;
            return ippStsNoErr;
        }
    }
#endif
    Ipp64f max = pSrc[0];
    for (int i = 1; i < len; ++i)
    {
        if (pSrc[i] > max)
        {
            max = pSrc[i];
        }
    }
    *pMax = max;
    return ippStsNoErr;
}

IppStatus DotProd64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pDp)
{
    if (pSrc1 == nullptr || pSrc2 == nullptr || pDp == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (len <= 0)
    {
        return ippStsSizeErr;
    }
    Ipp64f sum = 0.0;
    for (int i = 0; i < len; ++i)
    {
        sum += pSrc1[i] * pSrc2[i];
    }
    *pDp = sum;
    return ippStsNoErr;
}

IppStatus NormDiffL2_16s32f(const Ipp16s* pSrc1, const Ipp16s* pSrc2, int len, Ipp32f* pNorm)
{
    if (pSrc1 == nullptr || pSrc2 == nullptr || pNorm == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (len <= 0)
    {
        return ippStsSizeErr;
    }
    double sum = 0.0;
    for (int i = 0; i < len; ++i)
    {
        double d = static_cast<double>(pSrc1[i]) - static_cast<double>(pSrc2[i]);
        sum += d * d;
    }
    *pNorm = static_cast<Ipp32f>(std::sqrt(sum));
    return ippStsNoErr;
}

} // namespace hvipp

// Transposed direct form II per section: five normalised taps and two delay values each.
struct IppsIIRState_64f
{
    uint32_t ulMagic;
    int numBq;
    Ipp64f* pTaps;  // b0, b1, b2, a1, a2 per section, divided by a0
    Ipp64f* pDelay; // two per section
};

namespace hvipp
{

IppStatus IirInitAllocBiQuad(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int numBq,
                             const Ipp64f* pDlyLine)
{
    if (ppState == nullptr || pTaps == nullptr)
    {
        return ippStsNullPtrErr;
    }
    *ppState = nullptr;
    if (numBq <= 0)
    {
        return ippStsSizeErr;
    }
    for (int i = 0; i < numBq; ++i)
    {
        if (pTaps[6 * i + 3] == 0.0)
        {
            return ippStsDivByZeroErr;
        }
    }
    size_t cbHeader = (sizeof(IppsIIRState_64f) + 15) & ~size_t(15);
    size_t cb = cbHeader + sizeof(Ipp64f) * 7 * static_cast<size_t>(numBq);
    auto* pState = static_cast<IppsIIRState_64f*>(AlignedAlloc(cb));
    if (pState == nullptr)
    {
        return ippStsMemAllocErr;
    }
    pState->ulMagic = kIirMagic;
    pState->numBq = numBq;
    pState->pTaps = reinterpret_cast<Ipp64f*>(reinterpret_cast<Ipp8u*>(pState) + cbHeader);
    pState->pDelay = pState->pTaps + 5 * static_cast<size_t>(numBq);
    for (int i = 0; i < numBq; ++i)
    {
        const Ipp64f* t = pTaps + 6 * i;
        Ipp64f* n = pState->pTaps + 5 * i;
        n[0] = t[0] / t[3];
        n[1] = t[1] / t[3];
        n[2] = t[2] / t[3];
        n[3] = t[4] / t[3];
        n[4] = t[5] / t[3];
        pState->pDelay[2 * i] = pDlyLine != nullptr ? pDlyLine[2 * i] : 0.0;
        pState->pDelay[2 * i + 1] = pDlyLine != nullptr ? pDlyLine[2 * i + 1] : 0.0;
    }
    *ppState = pState;
    return ippStsNoErr;
}

IppStatus IirFree(IppsIIRState_64f* pState)
{
    if (pState == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (pState->ulMagic != kIirMagic)
    {
        return ippStsContextMatchErr;
    }
    pState->ulMagic = 0;
    AlignedFree(pState);
    return ippStsNoErr;
}

namespace
{

// GCC pairs the sections' operations into vectors, which ties the sections' recursions together.
#if defined(__GNUC__) && !defined(__clang__)
#define HV_IIR_SCALAR __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define HV_IIR_SCALAR
#endif

// The cascade with its taps and delay values in locals for the whole call: the destination may be the
// source or overlap the state, so values kept behind pointers would go to memory and back every sample.
// From three sections on, section i works on sample n - i in step n, so the sections' recursions within a
// step do not wait for each other; every sample still passes the sections in order with the same arithmetic.
template <int kSections>
HV_IIR_SCALAR void IirCascade(const Ipp64f* pSrc, Ipp64f* pDst, int len, const Ipp64f* pTaps, Ipp64f* pDelay)
{
    Ipp64f b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections];
    Ipp64f z0[kSections], z1[kSections];
    for (int i = 0; i < kSections; ++i)
    {
        b0[i] = pTaps[5 * i];
        b1[i] = pTaps[5 * i + 1];
        b2[i] = pTaps[5 * i + 2];
        a1[i] = pTaps[5 * i + 3];
        a2[i] = pTaps[5 * i + 4];
        z0[i] = pDelay[2 * i];
        z1[i] = pDelay[2 * i + 1];
    }
    auto section = [&](int i, Ipp64f x) {
        const Ipp64f y = b0[i] * x + z0[i];
        z0[i] = b1[i] * x - a1[i] * y + z1[i];
        z1[i] = b2[i] * x - a2[i] * y;
        return y;
    };
    if (kSections < 3 || len < kSections)
    {
        for (int n = 0; n < len; ++n)
        {
            Ipp64f x = pSrc[n];
#pragma GCC unroll 8
            for (int i = 0; i < kSections; ++i)
            {
                x = section(i, x);
            }
            pDst[n] = x;
        }
    }
    else
    {
        // v[i]: the sample waiting for section i. Steps 0 .. kSections - 2 fill the pipe, the last steps
        // drain it; sections run last to first within a step, so each takes its input before it is replaced.
        Ipp64f v[kSections + 1];
#pragma GCC unroll 8
        for (int n = 0; n < kSections - 1; ++n)
        {
            v[0] = pSrc[n];
#pragma GCC unroll 8
            for (int i = kSections - 1; i >= 0; --i)
            {
                if (i <= n)
                {
                    v[i + 1] = section(i, v[i]);
                }
            }
        }
        for (int n = kSections - 1; n < len; ++n)
        {
            v[0] = pSrc[n];
#pragma GCC unroll 8
            for (int i = kSections - 1; i >= 0; --i)
            {
                v[i + 1] = section(i, v[i]);
            }
            pDst[n - (kSections - 1)] = v[kSections];
        }
#pragma GCC unroll 8
        for (int n = len; n < len + kSections - 1; ++n)
        {
            const int first = n - len + 1; // sections before it have run out of samples
#pragma GCC unroll 8
            for (int i = kSections - 1; i >= 0; --i)
            {
                if (i >= first)
                {
                    v[i + 1] = section(i, v[i]);
                }
            }
            pDst[n - (kSections - 1)] = v[kSections];
        }
    }
    for (int i = 0; i < kSections; ++i)
    {
        pDelay[2 * i] = z0[i];
        pDelay[2 * i + 1] = z1[i];
    }
}

} // namespace

IppStatus Iir(const Ipp64f* pSrc, Ipp64f* pDst, int len, IppsIIRState_64f* pState)
{
    if (pSrc == nullptr || pDst == nullptr || pState == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (pState->ulMagic != kIirMagic)
    {
        return ippStsContextMatchErr;
    }
    if (len <= 0)
    {
        return ippStsSizeErr;
    }
    const int numBq = pState->numBq;
    switch (numBq)
    {
    case 1:
        IirCascade<1>(pSrc, pDst, len, pState->pTaps, pState->pDelay);
        return ippStsNoErr;
    case 2:
        IirCascade<2>(pSrc, pDst, len, pState->pTaps, pState->pDelay);
        return ippStsNoErr;
    case 3:
        IirCascade<3>(pSrc, pDst, len, pState->pTaps, pState->pDelay);
        return ippStsNoErr;
    case 4:
        IirCascade<4>(pSrc, pDst, len, pState->pTaps, pState->pDelay);
        return ippStsNoErr;
    default:
        break;
    }
    for (int n = 0; n < len; ++n)
    {
        Ipp64f x = pSrc[n];
        for (int i = 0; i < numBq; ++i)
        {
            const Ipp64f* t = pState->pTaps + 5 * i;
            Ipp64f* z = pState->pDelay + 2 * i;
            Ipp64f y = t[0] * x + z[0];
            z[0] = t[1] * x - t[3] * y + z[1];
            z[1] = t[2] * x - t[4] * y;
            x = y;
        }
        pDst[n] = x;
    }
    return ippStsNoErr;
}

} // namespace hvipp

extern "C" unsigned long long HvIppVariantCallCount(int variant)
{
    if (variant < 0 || variant >= HV_IPP_VARIANT_COUNT)
    {
        return 0;
    }
    return hvipp::g_VariantCalls[variant].load(std::memory_order_relaxed);
}

extern "C" void HvIppResetVariantCallCounts(void)
{
    for (auto& count : hvipp::g_VariantCalls)
    {
        count.store(0, std::memory_order_relaxed);
    }
}
