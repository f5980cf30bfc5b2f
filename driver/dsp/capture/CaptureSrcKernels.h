// Kernels of the capture sample-rate converter's stages, one column per instruction set, every filter summing
// in double precision and rounding each output to float once: the generic column (the reference), the SSE2
// column (two double lanes) and the AVX2 column (four double lanes, fused multiply-adds). The vector columns'
// filter outputs stay within CAPTURE_SRC_SSE2_TOLERANCE of full scale of the generic column's, their sample
// conversions are bit-exact. Each kernel runs both channels of a block; x[c] and pOut[c] are the channel's
// input and output planes.
#pragma once

#include <ntddk.h>

// Largest difference between a vector column's outputs and the generic column's, as a fraction of full scale:
// the double sums differ in order (and in the fused roundings of the AVX2 column), so an output can round to
// the neighbouring float, one step of 2^-24 near full scale.
#define CAPTURE_SRC_SSE2_TOLERANCE (1.0 / (1 << 23))

// Down by D (2 or 4) through a symmetric filter of L taps: output j of a channel weighs
// x[D j] .. x[D j + L - 1]; ulCount outputs.
typedef void (*PFN_CAPTURE_SRC_DOWN)(const float* const apx[2], float* const apOut[2], ULONG ulCount);
// Up by U (2 or 4): for input m (m = 0 .. ulCount - 1) the U outputs U m .. U m + U - 1 weigh x[m - 32] ..
// x[m].
typedef void (*PFN_CAPTURE_SRC_UP)(const float* const apx[2], float* const apOut[2], ULONG ulCount);
// 48 <-> 44.1 kHz polyphase: outputs while the read index is below ulCount and fewer than ulCapacity are
// written; each weighs x[index - taps + 1] .. x[index] with the phase's row, then steps the phase and the
// index. Returns the outputs written; the index and phase are updated.
typedef ULONG (*PFN_CAPTURE_SRC_POLYPHASE)(const float* const apx[2], float* const apOut[2], ULONG ulCapacity,
                                           ULONG ulCount, ULONG* pulIndex, ULONG* pulPhase);

// Interleaved stereo source samples (16 or 32 bits) into the two float planes: x 2^-15 or x 2^-31.
typedef void (*PFN_CAPTURE_SRC_TO_PLANES16)(const SHORT* pSource, float* pLeft, float* pRight,
                                            ULONG ulFrames);
typedef void (*PFN_CAPTURE_SRC_TO_PLANES32)(const LONG* pSource, float* pLeft, float* pRight, ULONG ulFrames);
// The two planes into interleaved 16-bit samples: 1.0 or more gives 32767, -1.0 or less -32768, otherwise
// x 32768 rounded half away from zero. pDest needs no alignment.
typedef void (*PFN_CAPTURE_SRC_FROM_PLANES16)(const float* pLeft, const float* pRight, UCHAR* pDest,
                                              ULONG ulFrames);

struct CAPTURE_SRC_KERNELS
{
    PFN_CAPTURE_SRC_DOWN pfnHalfBandDown;
    PFN_CAPTURE_SRC_UP pfnHalfBandUp;
    PFN_CAPTURE_SRC_DOWN pfnQuarterBandDown;
    PFN_CAPTURE_SRC_UP pfnQuarterBandUp;
    PFN_CAPTURE_SRC_POLYPHASE pfn48To441;
    PFN_CAPTURE_SRC_POLYPHASE pfn441To48;
    PFN_CAPTURE_SRC_TO_PLANES16 pfnToPlanes16;
    PFN_CAPTURE_SRC_TO_PLANES32 pfnToPlanes32;
    PFN_CAPTURE_SRC_FROM_PLANES16 pfnFromPlanes16;
};

extern const CAPTURE_SRC_KERNELS g_CaptureSrcKernelsGeneric;
extern const CAPTURE_SRC_KERNELS g_CaptureSrcKernelsSse2;
// Its filters use the upper halves of the YMM registers: callers run them inside
// KeSaveExtendedProcessorState(XSTATE_MASK_AVX), which the filters' entries check in debug builds.
extern const CAPTURE_SRC_KERNELS g_CaptureSrcKernelsAvx2;

// Installs the column the processor supports: AVX2 when CPUID reports AVX2 and FMA and the OS saves the YMM
// state, else SSE2 when CPUID reports it, else generic; PASSIVE_LEVEL. A converter's
// Init runs it; Process of a converter on another processor reaches the old or the new column.
void SelectCaptureSrcKernels();

// The installed column (generic until the first selection).
const CAPTURE_SRC_KERNELS* CaptureSrcKernels();

// The generic kernels that the vector columns use for what is left after their whole steps.
void CaptureHalfBandUpGeneric(const float* const apx[2], float* const apOut[2], ULONG ulCount);
void CaptureQuarterBandUpGeneric(const float* const apx[2], float* const apOut[2], ULONG ulCount);
void CaptureToPlanes16Generic(const SHORT* pSource, float* pLeft, float* pRight, ULONG ulFrames);
void CaptureToPlanes32Generic(const LONG* pSource, float* pLeft, float* pRight, ULONG ulFrames);
void CaptureFromPlanes16Generic(const float* pLeft, const float* pRight, UCHAR* pDest, ULONG ulFrames);

// The SSE2 sample conversions, which the AVX2 column shares.
void CaptureToPlanes16Sse2(const SHORT* pSource, float* pLeft, float* pRight, ULONG ulFrames);
void CaptureToPlanes32Sse2(const LONG* pSource, float* pLeft, float* pRight, ULONG ulFrames);
void CaptureFromPlanes16Sse2(const float* pLeft, const float* pRight, UCHAR* pDest, ULONG ulFrames);
