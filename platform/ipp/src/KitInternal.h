/*
 * Declares the common functions that the entry points of each variant forward to, together with
 * the aligned allocator and the call counter they use. IIR states and FFT specifications appear
 * here only as pointers: an init function hands one out, the processing calls take it, and the
 * matching free function ends its life.
 */
#pragma once

// Shared implementation behind the four processor variants of the kit stand-in.

#include <ippdefs.h>

namespace hvipp
{

void* AlignedAlloc(size_t cbSize);
void AlignedFree(void* pBlock);
void NoteVariantCall(int variant);

const char* StatusString(IppStatus status);

IppStatus IirInitAllocBiQuad(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int numBq,
                             const Ipp64f* pDlyLine);
IppStatus IirFree(IppsIIRState_64f* pState);
IppStatus Iir(const Ipp64f* pSrc, Ipp64f* pDst, int len, IppsIIRState_64f* pState);

// A specification made here must go back through the free function of the same precision, which
// checks its magic before releasing it.
IppStatus FftInitAlloc64fc(IppsFFTSpec_C_64fc** ppSpec, int order, int flag, IppHintAlgorithm hint);
IppStatus FftFree64fc(IppsFFTSpec_C_64fc* pSpec);
IppStatus FftFwd64fc(const Ipp64fc* pSrc, Ipp64fc* pDst, const IppsFFTSpec_C_64fc* pSpec, Ipp8u* pBuffer);
IppStatus FftInitAlloc32fc(IppsFFTSpec_C_32fc** ppSpec, int order, int flag, IppHintAlgorithm hint);
IppStatus FftFree32fc(IppsFFTSpec_C_32fc* pSpec);
IppStatus FftFwd32fc(const Ipp32fc* pSrc, Ipp32fc* pDst, const IppsFFTSpec_C_32fc* pSpec, Ipp8u* pBuffer);
// Reports zero, in keeping with a forward transform that ignores its buffer argument.
IppStatus FftGetBufSize32fc(const IppsFFTSpec_C_32fc* pSpec, int* pSize);

IppStatus Abs64f(const Ipp64f* pSrc, Ipp64f* pDst, int len);
IppStatus Max64f(const Ipp64f* pSrc, int len, Ipp64f* pMax);
IppStatus DotProd64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pDp);
IppStatus NormDiffL2_16s32f(const Ipp16s* pSrc1, const Ipp16s* pSrc2, int len, Ipp32f* pNorm);

} // namespace hvipp
