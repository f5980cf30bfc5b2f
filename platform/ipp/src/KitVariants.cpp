// The four processor variants of the kit stand-in. Each is its own set of entry points over the shared
// implementation, with its own version record and call count, so the variant that served a call shows.

#include "KitInternal.h"

#include <ippstest.h>
#include <ippsvariants.h>

// Pasting the prefix onto each name gives every expansion its own full set of functions; px, for
// instance, yields px_ippsMalloc_32f. Each function notes the call before forwarding, so calls
// that end in an error are counted too. As all sets forward to the same code, an object made
// through one can be used and freed through another. The allocation function returns null for a
// length of zero or less without calling the allocator, and 1024 elements ask for 4096 bytes. Each
// line but the last must end in a backslash, and a line comment inside would swallow what follows
// it.
#define HV_IPP_VARIANT_DEFINITIONS(p, variant, name)                                                         \
    static const IppLibraryVersion p##_Version = {2, 0, 6, name, "v2.0 gold", "Dec 10 2001"};                \
    const IppLibraryVersion* p##_ippsGetLibVersion(void)                                                     \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return &p##_Version;                                                                                 \
    }                                                                                                        \
    Ipp32f* p##_ippsMalloc_32f(int len)                                                                      \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return len > 0                                                                                       \
                   ? static_cast<Ipp32f*>(hvipp::AlignedAlloc(sizeof(Ipp32f) * static_cast<size_t>(len)))    \
                   : nullptr;                                                                                \
    }                                                                                                        \
    void p##_ippsFree(void* ptr)                                                                             \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        hvipp::AlignedFree(ptr);                                                                             \
    }                                                                                                        \
    const char* p##_ippGetStatusString(IppStatus stsCode)                                                    \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::StatusString(stsCode);                                                                 \
    }                                                                                                        \
    IppStatus p##_ippsIIRInitAlloc_BiQuad_64f(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int numBq,    \
                                              const Ipp64f* pDlyLine)                                        \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::IirInitAllocBiQuad(ppState, pTaps, numBq, pDlyLine);                                   \
    }                                                                                                        \
    IppStatus p##_ippsIIRFree_64f(IppsIIRState_64f* pState)                                                  \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::IirFree(pState);                                                                       \
    }                                                                                                        \
    IppStatus p##_ippsIIR_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, IppsIIRState_64f* pState)           \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::Iir(pSrc, pDst, len, pState);                                                          \
    }                                                                                                        \
    IppStatus p##_ippsFFTInitAlloc_C_64fc(IppsFFTSpec_C_64fc** ppFFTSpec, int order, int flag,               \
                                          IppHintAlgorithm hint)                                             \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::FftInitAlloc64fc(ppFFTSpec, order, flag, hint);                                        \
    }                                                                                                        \
    IppStatus p##_ippsFFTFree_C_64fc(IppsFFTSpec_C_64fc* pFFTSpec)                                           \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::FftFree64fc(pFFTSpec);                                                                 \
    }                                                                                                        \
    IppStatus p##_ippsFFTFwd_CToC_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst,                                   \
                                       const IppsFFTSpec_C_64fc* pFFTSpec, Ipp8u* pBuffer)                   \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::FftFwd64fc(pSrc, pDst, pFFTSpec, pBuffer);                                             \
    }                                                                                                        \
    IppStatus p##_ippsAbs_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len)                                     \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::Abs64f(pSrc, pDst, len);                                                               \
    }                                                                                                        \
    IppStatus p##_ippsMax_64f(const Ipp64f* pSrc, int len, Ipp64f* pMax)                                     \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::Max64f(pSrc, len, pMax);                                                               \
    }                                                                                                        \
    IppStatus p##_ippsDotProd_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pDp)            \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::DotProd64f(pSrc1, pSrc2, len, pDp);                                                    \
    }                                                                                                        \
    IppStatus p##_ippsFFTInitAlloc_C_32fc(IppsFFTSpec_C_32fc** ppFFTSpec, int order, int flag,               \
                                          IppHintAlgorithm hint)                                             \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::FftInitAlloc32fc(ppFFTSpec, order, flag, hint);                                        \
    }                                                                                                        \
    IppStatus p##_ippsFFTFree_C_32fc(IppsFFTSpec_C_32fc* pFFTSpec)                                           \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::FftFree32fc(pFFTSpec);                                                                 \
    }                                                                                                        \
    IppStatus p##_ippsFFTFwd_CToC_32fc(const Ipp32fc* pSrc, Ipp32fc* pDst,                                   \
                                       const IppsFFTSpec_C_32fc* pFFTSpec, Ipp8u* pBuffer)                   \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::FftFwd32fc(pSrc, pDst, pFFTSpec, pBuffer);                                             \
    }                                                                                                        \
    IppStatus p##_ippsFFTGetBufSize_C_32fc(const IppsFFTSpec_C_32fc* pFFTSpec, int* pSize)                   \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::FftGetBufSize32fc(pFFTSpec, pSize);                                                    \
    }                                                                                                        \
    IppStatus p##_ippsNormDiff_L2_16s32f(const Ipp16s* pSrc1, const Ipp16s* pSrc2, int len, Ipp32f* pNorm)   \
    {                                                                                                        \
        hvipp::NoteVariantCall(variant);                                                                     \
        return hvipp::NormDiffL2_16s32f(pSrc1, pSrc2, len, pNorm);                                           \
    }

// C linkage gives the functions plain, unmangled names, so no two may share a name and differ only
// in parameters; the prefix alone keeps the four sets apart.
extern "C"
{
    // Prefix, variant constant and version name have to be kept in step by hand, as nothing
    // compares them. Pairing px with the constant of m6 would still compile, but its calls would
    // be noted under m6. A function added to the macro appears in all four sets at once.
    HV_IPP_VARIANT_DEFINITIONS(px, HV_IPP_VARIANT_PX, "ippspx")
    HV_IPP_VARIANT_DEFINITIONS(m6, HV_IPP_VARIANT_M6, "ippsm6")
    HV_IPP_VARIANT_DEFINITIONS(a6, HV_IPP_VARIANT_A6, "ippsa6")
    HV_IPP_VARIANT_DEFINITIONS(w7, HV_IPP_VARIANT_W7, "ippsw7")
}
