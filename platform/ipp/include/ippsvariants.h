#pragma once

// The kit's four processor variants, each a complete set of the operations under its own prefix:
// px generic, m6 MMX, a6 SSE, w7 SSE2. All variants share one object layout, so an object created by one
// variant may be used and freed by another.

#include "ippdefs.h"

#ifdef __cplusplus
extern "C"
{
#endif

#define HV_IPP_VARIANT_DECLARATIONS(p)                                                                       \
    const IppLibraryVersion* p##_ippsGetLibVersion(void);                                                    \
    Ipp32f* p##_ippsMalloc_32f(int len);                                                                     \
    void p##_ippsFree(void* ptr);                                                                            \
    const char* p##_ippGetStatusString(IppStatus stsCode);                                                   \
    IppStatus p##_ippsIIRInitAlloc_BiQuad_64f(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int numBq,    \
                                              const Ipp64f* pDlyLine);                                       \
    IppStatus p##_ippsIIRFree_64f(IppsIIRState_64f* pState);                                                 \
    IppStatus p##_ippsIIR_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, IppsIIRState_64f* pState);          \
    IppStatus p##_ippsFFTInitAlloc_C_64fc(IppsFFTSpec_C_64fc** ppFFTSpec, int order, int flag,               \
                                          IppHintAlgorithm hint);                                            \
    IppStatus p##_ippsFFTFree_C_64fc(IppsFFTSpec_C_64fc* pFFTSpec);                                          \
    IppStatus p##_ippsFFTFwd_CToC_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst,                                   \
                                       const IppsFFTSpec_C_64fc* pFFTSpec, Ipp8u* pBuffer);                  \
    IppStatus p##_ippsAbs_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len);                                    \
    IppStatus p##_ippsMax_64f(const Ipp64f* pSrc, int len, Ipp64f* pMax);                                    \
    IppStatus p##_ippsDotProd_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pDp);           \
    IppStatus p##_ippsFFTInitAlloc_C_32fc(IppsFFTSpec_C_32fc** ppFFTSpec, int order, int flag,               \
                                          IppHintAlgorithm hint);                                            \
    IppStatus p##_ippsFFTFree_C_32fc(IppsFFTSpec_C_32fc* pFFTSpec);                                          \
    IppStatus p##_ippsFFTFwd_CToC_32fc(const Ipp32fc* pSrc, Ipp32fc* pDst,                                   \
                                       const IppsFFTSpec_C_32fc* pFFTSpec, Ipp8u* pBuffer);                  \
    IppStatus p##_ippsFFTGetBufSize_C_32fc(const IppsFFTSpec_C_32fc* pFFTSpec, int* pSize);                  \
    IppStatus p##_ippsNormDiff_L2_16s32f(const Ipp16s* pSrc1, const Ipp16s* pSrc2, int len, Ipp32f* pNorm);

    HV_IPP_VARIANT_DECLARATIONS(px)
    HV_IPP_VARIANT_DECLARATIONS(m6)
    HV_IPP_VARIANT_DECLARATIONS(a6)
    HV_IPP_VARIANT_DECLARATIONS(w7)

    // Supplied by the kit's client: every byte the kit uses comes from these two hooks. The allocation hook
    // returns null when no memory is left; the kit then fails the call with ippStsMemAllocErr.
    void* IppAllocateHook(size_t cbSize);
    void IppFreeHook(void* pBlock);

#ifdef __cplusplus
}
#endif
