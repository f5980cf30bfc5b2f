// Complex FFTs of the kit stand-in, computed by FFTW.
//
// FFTW's plans are the engine's own tables: one plan per precision, size, in-place-ness and alignment,
// built once under a lock and kept for the life of the process (FFTW allocates them itself). Every kit
// object, the FFT specifications included, lives in memory from the client's hooks.

#include "KitInternal.h"

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

// Order 16 means 65536 points. The bound sizes the cache's slot array and is what
// CheckFftArguments enforces, so every order that passes the check has a slot.
constexpr int kMaxOrder = 16;
constexpr uint32_t kSpec64Magic = 0x46363443; // "F64C"
constexpr uint32_t kSpec32Magic = 0x46333243; // "F32C"

// [in place][aligned]
template <typename Plan> struct PlanSet
{
    // FFTW allows a plan to run on new arrays only if they match the planned ones in being in
    // place or not and, unless the plan was made unaligned, in alignment. Hence four plans per
    // size: plan[0][1], for example, serves two distinct arrays that are both aligned.
    Plan plan[2][2];
};

// FFTW planner wrappers per precision.
struct DoubleFftw
{
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    // Memory from FFTW's allocator has the alignment its SIMD code wants, so a plan made on it
    // without the unaligned flag may assume that alignment later.
    static Complex* Alloc(int n) { return fftw_alloc_complex(static_cast<size_t>(n)); }
    static void FreeArray(Complex* p) { fftw_free(p); }
    static Plan Make(int n, Complex* in, Complex* out, unsigned flags)
    {
        // The forward transform comes out unnormalised; any division is left to Scale after
        // execution.
        return fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
    }
    static void Destroy(Plan p) { fftw_destroy_plan(p); }
    // The new-array call takes its arrays from the arguments and not from the plan, which is why
    // the planning arrays can be freed. It is also the part of FFTW that threads may run at once
    // on a shared plan.
    static void Execute(Plan p, Complex* in, Complex* out) { fftw_execute_dft(p, in, out); }
    static int AlignmentOf(const void* p)
    {
        // Zero means aligned as FFTW's own allocations are. The pointer is only examined as an
        // address, so casting const away changes nothing.
        return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p)));
    }
};

// The single precision library has its own plan and complex types, so its plans cannot be mixed
// with those of the double version.
struct FloatFftw
{
    using Plan = fftwf_plan;
    using Complex = fftwf_complex;
    static Complex* Alloc(int n) { return fftwf_alloc_complex(static_cast<size_t>(n)); }
    static void FreeArray(Complex* p) { fftwf_free(p); }
    static Plan Make(int n, Complex* in, Complex* out, unsigned flags)
    {
        return fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
    }
    static void Destroy(Plan p) { fftwf_destroy_plan(p); }
    static void Execute(Plan p, Complex* in, Complex* out) { fftwf_execute_dft(p, in, out); }
    static int AlignmentOf(const void* p)
    {
        return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p)));
    }
};

// Owns the plans of one precision, in slots indexed by order and filled on demand. Callers receive
// copies of the handles and must not destroy them, since other specifications of the same size
// share them.
template <typename F> class PlanCache
{
  public:
    ~PlanCache()
    {
        for (auto& set : m_Sets)
        {
            for (auto& row : set.plan)
            {
                for (auto& plan : row)
                {
                    // Slots of sizes nobody asked for are still null from the array's initialiser.
                    if (plan != nullptr)
                    {
                        F::Destroy(plan);
                    }
                }
            }
        }
    }

    // The four plans of one size, built on first use; false when FFTW could not build them.
    bool Get(int order, PlanSet<typename F::Plan>* pSet)
    {
        // Held through both lookup and build, so two threads asking this cache for the same new
        // size cannot both build it.
        std::lock_guard<std::mutex> lock(PlannerLock());
        // The order is not checked here; the caller must have limited it to 0 through kMaxOrder.
        PlanSet<typename F::Plan>& set = m_Sets[order];
        // One handle can stand for all four because a slot is written only with a complete set.
        if (set.plan[0][0] == nullptr)
        {
            // The order is the base-2 logarithm of the length: order 0 gives 1 point, order 10
            // gives 1024.
            const int n = 1 << order;
            typename F::Complex* in = F::Alloc(n);
            typename F::Complex* out = F::Alloc(n);
            if (in == nullptr || out == nullptr)
            {
                F::FreeArray(in);
                F::FreeArray(out);
                return false;
            }
            PlanSet<typename F::Plan> made{};
            for (int inPlace = 0; inPlace < 2; ++inPlace)
            {
                for (int aligned = 0; aligned < 2; ++aligned)
                {
                    // With the estimate flag FFTW chooses a plan by heuristics and leaves the
                    // arrays untouched, so the scratch arrays need no contents. The unaligned flag
                    // forbids it to rely on SIMD alignment.
                    unsigned flags = FFTW_ESTIMATE | (aligned ? 0u : static_cast<unsigned>(FFTW_UNALIGNED));
                    // Passing the same array as input and output is what makes FFTW build an
                    // in-place plan.
                    made.plan[inPlace][aligned] = F::Make(n, in, inPlace ? in : out, flags);
                }
            }
            F::FreeArray(in);
            F::FreeArray(out);
            bool complete = true;
            for (auto& row : made.plan)
            {
                for (auto& plan : row)
                {
                    complete = complete && plan != nullptr;
                }
            }
            // A partial set is destroyed and the slot stays null, so a later call for this size
            // tries again from the start.
            if (!complete)
            {
                for (auto& row : made.plan)
                {
                    for (auto& plan : row)
                    {
                        if (plan != nullptr)
                        {
                            F::Destroy(plan);
                        }
                    }
                }
                return false;
            }
            set = made;
        }
        *pSet = set;
        return true;
    }

  private:
    // FFTW's planner is not reentrant across precisions either: one lock for both caches.
    static std::mutex& PlannerLock()
    {
        static std::mutex lock;
        return lock;
    }

    PlanSet<typename F::Plan> m_Sets[kMaxOrder + 1] = {};
};

PlanCache<DoubleFftw>& DoublePlans()
{
    // Constructed on the first call and destroyed at process exit along with its plans, so no
    // specification may run a transform after that.
    static PlanCache<DoubleFftw> cache;
    return cache;
}

PlanCache<FloatFftw>& FloatPlans()
{
    static PlanCache<FloatFftw> cache;
    return cache;
}

} // namespace

// Holds copies of the cache's plan handles and does not own them. The magic marks an initialised
// object of this precision and is compared before the other fields are used.
struct IppsFFTSpec_C_64fc
{
    uint32_t ulMagic;
    int order;
    int len;
    int flag;
    Ipp64f scale; // applied to the forward result
    PlanSet<fftw_plan> plans;
};

struct IppsFFTSpec_C_32fc
{
    uint32_t ulMagic;
    int order;
    int len;
    int flag;
    // Computed in double by ForwardScale and then narrowed to float.
    Ipp32f scale;
    PlanSet<fftwf_plan> plans;
};

namespace
{

// Taking the address as a void pointer lets both precisions share this check. The order of the
// tests decides the status when several arguments are bad: a null pointer is reported before a bad
// order, and that before a bad flag.
IppStatus CheckFftArguments(const void* ppSpec, int order, int flag, IppHintAlgorithm hint)
{
    if (ppSpec == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (order < 0 || order > kMaxOrder)
    {
        return ippStsFftOrderErr;
    }
    // The flag is compared for equality and not tested bit by bit, so exactly one of the four
    // values has to be given.
    if (flag != IPP_FFT_DIV_FWD_BY_N && flag != IPP_FFT_DIV_INV_BY_N && flag != IPP_FFT_DIV_BY_SQRTN &&
        flag != IPP_FFT_NODIV_BY_ANY)
    {
        return ippStsFftFlagErr;
    }
    // The hint is only range-checked; it has no influence on which plans are used.
    if (hint < ippAlgHintNone || hint > ippAlgHintAccurate)
    {
        return ippStsBadArgErr;
    }
    return ippStsNoErr;
}

// For 1024 points this gives 1/1024 when the forward transform is divided by N and 1/32 when it is
// divided by the square root of N. The other two accepted flags leave the forward result as it is.
double ForwardScale(int flag, int len)
{
    switch (flag)
    {
    case IPP_FFT_DIV_FWD_BY_N:
        return 1.0 / len;
    case IPP_FFT_DIV_BY_SQRTN:
        return 1.0 / std::sqrt(static_cast<double>(len));
    default:
        return 1.0;
    }
}

// A rejected argument leaves the caller's pointer untouched, while a failure after the checks
// leaves it null. It is set to the new object only once that object is complete.
template <typename Spec, typename F, typename Cache>
IppStatus InitAlloc(Spec** ppSpec, int order, int flag, IppHintAlgorithm hint, uint32_t magic, Cache& cache)
{
    IppStatus status = CheckFftArguments(ppSpec, order, flag, hint);
    if (status != ippStsNoErr)
    {
        return status;
    }
    *ppSpec = nullptr;
    auto* pSpec = static_cast<Spec*>(hvipp::AlignedAlloc(sizeof(Spec)));
    if (pSpec == nullptr)
    {
        return ippStsMemAllocErr;
    }
    std::memset(static_cast<void*>(pSpec), 0, sizeof(Spec));
    // This has to follow the argument check, as the order indexes the cache directly. On failure
    // the block is released here because the caller never sees it.
    if (!cache.Get(order, &pSpec->plans))
    {
        hvipp::AlignedFree(pSpec);
        return ippStsMemAllocErr;
    }
    pSpec->ulMagic = magic;
    pSpec->order = order;
    pSpec->len = 1 << order;
    pSpec->flag = flag;
    pSpec->scale = static_cast<decltype(pSpec->scale)>(ForwardScale(flag, pSpec->len));
    *ppSpec = pSpec;
    return ippStsNoErr;
}

// Releases only the specification's own block; its plans stay in the cache for other
// specifications of the same size.
template <typename Spec> IppStatus Free(Spec* pSpec, uint32_t magic)
{
    if (pSpec == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (pSpec->ulMagic != magic)
    {
        return ippStsContextMatchErr;
    }
    pSpec->ulMagic = 0;
    hvipp::AlignedFree(pSpec);
    return ippStsNoErr;
}

template <typename C, typename R> void Scale(C* p, size_t len, R scale)
{
    for (size_t k = 0; k < len; ++k)
    {
        p[k].re *= scale;
        p[k].im *= scale;
    }
}

#if defined(__SSE2__)
// A complex double per vector.
void Scale(Ipp64fc* p, size_t len, Ipp64f scale)
{
    // This overload is not a template, so overload resolution prefers it for double precision;
    // float data still goes through the generic loop.
    const __m128d s = _mm_set1_pd(scale);
    for (size_t k = 0; k < len; ++k)
    {
        // Loading from the real part also takes the imaginary part that follows it. The unaligned
        // forms are needed because the destination may have any alignment.
        _mm_storeu_pd(&p[k].re, _mm_mul_pd(_mm_loadu_pd(&p[k].re), s));
    }
}
#endif

// Reads the specification without changing it, so several threads can share one as long as their
// destination arrays do not clash.
template <typename Spec, typename F, typename C>
IppStatus Forward(const C* pSrc, C* pDst, const Spec* pSpec, uint32_t magic)
{
    if (pSrc == nullptr || pDst == nullptr || pSpec == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (pSpec->ulMagic != magic)
    {
        return ippStsContextMatchErr;
    }
    const size_t len = static_cast<size_t>(pSpec->len);
    // Overlapping but distinct arrays become an in-place transform of the destination.
    const uintptr_t src = reinterpret_cast<uintptr_t>(pSrc);
    const uintptr_t dst = reinterpret_cast<uintptr_t>(pDst);
    const uintptr_t cb = len * sizeof(C);
    // Tests two half-open byte ranges. For 4 double points the size is 64 bytes: a destination 32
    // bytes after the source overlaps, while one 64 bytes after it only touches and stays out of
    // place. Identical pointers are excluded since they need no copy.
    if (src != dst && src < dst + cb && dst < src + cb)
    {
        // The ranges share bytes, so memcpy would be undefined here. Redirecting the source
        // afterwards makes the next test pick the in-place plan.
        std::memmove(pDst, pSrc, len * sizeof(C));
        pSrc = pDst;
    }
    const int inPlace = pSrc == pDst ? 1 : 0;
    // Both arrays must be aligned for the aligned plan; one misaligned pointer is enough to select
    // the unaligned one.
    const int aligned = (F::AlignmentOf(pSrc) == 0 && F::AlignmentOf(pDst) == 0) ? 1 : 0;
    // FFTW's signature takes a non-const input, but an out-of-place complex plan preserves it by
    // default, so the caller's source is not modified in that case.
    F::Execute(pSpec->plans.plan[inPlace][aligned],
               reinterpret_cast<typename F::Complex*>(const_cast<C*>(pSrc)),
               reinterpret_cast<typename F::Complex*>(pDst));
    // An exact comparison is enough, as undivided transforms store exactly 1. A single point also
    // gives 1 under every flag, and the pass over the data is skipped.
    if (pSpec->scale != 1)
    {
        Scale(pDst, len, pSpec->scale);
    }
    return ippStsNoErr;
}

// Forward reinterprets the caller's arrays as FFTW's complex type, which needs elements of the
// same size.
static_assert(sizeof(Ipp64fc) == sizeof(fftw_complex), "interleaved complex layouts must agree");
static_assert(sizeof(Ipp32fc) == sizeof(fftwf_complex), "interleaved complex layouts must agree");

} // namespace

namespace hvipp
{

IppStatus FftInitAlloc64fc(IppsFFTSpec_C_64fc** ppSpec, int order, int flag, IppHintAlgorithm hint)
{
    return InitAlloc<IppsFFTSpec_C_64fc, DoubleFftw>(ppSpec, order, flag, hint, kSpec64Magic, DoublePlans());
}

IppStatus FftFree64fc(IppsFFTSpec_C_64fc* pSpec)
{
    return Free(pSpec, kSpec64Magic);
}

// The work buffer is ignored, so it may be null.
IppStatus FftFwd64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, const IppsFFTSpec_C_64fc* pSpec, Ipp8u*)
{
    return Forward<IppsFFTSpec_C_64fc, DoubleFftw>(pSrc, pDst, pSpec, kSpec64Magic);
}

IppStatus FftInitAlloc32fc(IppsFFTSpec_C_32fc** ppSpec, int order, int flag, IppHintAlgorithm hint)
{
    return InitAlloc<IppsFFTSpec_C_32fc, FloatFftw>(ppSpec, order, flag, hint, kSpec32Magic, FloatPlans());
}

IppStatus FftFree32fc(IppsFFTSpec_C_32fc* pSpec)
{
    return Free(pSpec, kSpec32Magic);
}

IppStatus FftFwd32fc(const Ipp32fc* pSrc, Ipp32fc* pDst, const IppsFFTSpec_C_32fc* pSpec, Ipp8u*)
{
    return Forward<IppsFFTSpec_C_32fc, FloatFftw>(pSrc, pDst, pSpec, kSpec32Magic);
}

// Checks the specification as the transform does, and leaves the size unwritten when it returns an
// error.
IppStatus FftGetBufSize32fc(const IppsFFTSpec_C_32fc* pSpec, int* pSize)
{
    if (pSpec == nullptr || pSize == nullptr)
    {
        return ippStsNullPtrErr;
    }
    if (pSpec->ulMagic != kSpec32Magic)
    {
        return ippStsContextMatchErr;
    }
    // The transform needs no work buffer.
    *pSize = 0;
    return ippStsNoErr;
}

} // namespace hvipp
