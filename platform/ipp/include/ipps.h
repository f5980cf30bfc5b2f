#pragma once

// The kit operations as the driver calls them. The client's dispatch table provides these names and
// forwards each call to the processor variant it installed (see ippsvariants.h for the variants).

#include "ippdefs.h"

#ifdef __cplusplus
extern "C"
{
#endif

    // Biquad IIR cascade over doubles: numBq sections of six taps (b0, b1, b2, a0, a1, a2); pDlyLine holds
    // two values per section or is null for a zero initial state. The state carries over between calls.
    IppStatus ippsIIRInitAlloc_BiQuad_64f(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int numBq,
                                          const Ipp64f* pDlyLine);
    IppStatus ippsIIRFree_64f(IppsIIRState_64f* pState);
    // pDst may be pSrc.
    IppStatus ippsIIR_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, IppsIIRState_64f* pState);

    // Complex double FFT of 2^order points; pBuffer may be null.
    IppStatus ippsFFTInitAlloc_C_64fc(IppsFFTSpec_C_64fc** ppFFTSpec, int order, int flag,
                                      IppHintAlgorithm hint);
    IppStatus ippsFFTFree_C_64fc(IppsFFTSpec_C_64fc* pFFTSpec);
    IppStatus ippsFFTFwd_CToC_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, const IppsFFTSpec_C_64fc* pFFTSpec,
                                   Ipp8u* pBuffer);

    IppStatus ippsAbs_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len);
    IppStatus ippsMax_64f(const Ipp64f* pSrc, int len, Ipp64f* pMax);
    IppStatus ippsDotProd_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pDp);

    // Complex single-precision FFT of 2^order points; pBuffer may be null.
    IppStatus ippsFFTInitAlloc_C_32fc(IppsFFTSpec_C_32fc** ppFFTSpec, int order, int flag,
                                      IppHintAlgorithm hint);
    IppStatus ippsFFTFree_C_32fc(IppsFFTSpec_C_32fc* pFFTSpec);
    IppStatus ippsFFTFwd_CToC_32fc(const Ipp32fc* pSrc, Ipp32fc* pDst, const IppsFFTSpec_C_32fc* pFFTSpec,
                                   Ipp8u* pBuffer);
    IppStatus ippsFFTGetBufSize_C_32fc(const IppsFFTSpec_C_32fc* pFFTSpec, int* pSize);

#ifdef __cplusplus
}
#endif
