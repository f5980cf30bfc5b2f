// Voice mixing kernels: 16-bit samples times 16-bit signed Q14 gains (0x4000 = 1.0) into 32-bit
// accumulators (the 32-bit product shifted right arithmetically by 14), and the float kernels.
//
// One table per instruction-set family (portable, SSE2), chosen once from the processor facts. Every table
// computes the same results bit for bit; frame counts need not be multiples of 8 (tails run scalar).
#pragma once

#include "CpuInfo.h"
#include "EngineCom.h"

struct MIX_KERNELS
{
    const char* pszName;
    // out (+)= (x * g) >> 14; bAccumulate adds, otherwise stores.
    void (*MixInt16FixedGain)(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sGain, BOOL bAccumulate);
    // Groups of 4 frames: the lanes hold start + 3s, start + 2s, start + s, start (first frame first); after
    // each group every lane adds 4s with signed 16-bit saturation (s modulo 2^16).
    void (*MixInt16RampedGain4)(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep,
                                BOOL bAccumulate);
    // Groups of 8 frames: lanes start + 7s ... start; after each group every lane adds 8s with saturation.
    void (*MixInt16RampedGain8)(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep,
                                BOOL bAccumulate);
    // out += (x * g) >> 15 (Q15 gain), always accumulating.
    void (*MixInt16CentreFeed)(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sGainQ15);
    // MixInt16FixedGain of one source into two planes at once (each with its gain and its store or add).
    void (*MixInt16FixedGain2)(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA,
                               SHORT sGainB, BOOL bAccumulateA, BOOL bAccumulateB);
    // A positional ear's cross-fade in one pass: plane A, and plane B unless it is null, each get
    // MixInt16RampedGain8 of the old source (its store or add) and then, adding, of the new source.
    // psRamps: start and step of A's old and new ramps, then of B's (eight values).
    void (*MixInt16CrossFade8)(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew,
                               ULONG ulFrames, const SHORT* psRamps, BOOL bAccumulateA, BOOL bAccumulateB);
    // MixInt16Ears (below).
    void (*MixInt16Ears)(LONG* const* ppOut, const SHORT* psIn0, const SHORT* psIn1, ULONG ulFrames,
                         const SHORT* psGains, BOOL bRear0, BOOL bRear1);
};

// The portable and the SSE2 tables; SelectMixKernels picks the SSE2 table when the processor has SSE2.
const MIX_KERNELS* PortableMixKernels();
const MIX_KERNELS* Sse2MixKernels();
const MIX_KERNELS* SelectMixKernels(const CpuInfo& cpu);
// The SSE2 table with the two-plane fixed gain, the cross-fade and the ear kernel in AVX2 registers: for a
// processor with AVX2 whose OS saves the YMM state, called only inside
// KeSaveExtendedProcessorState(XSTATE_MASK_AVX) (the engine's pass opens one).
const MIX_KERNELS* Avx2MixKernels();
// Its two-plane fixed gain's whole groups of sixteen frames (the same bits); returns the frames done.
ULONG MixInt16FixedGain2Avx2(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA,
                             SHORT sGainB, BOOL bAccumulateA, BOOL bAccumulateB);
// Its cross-fade: FALSE (nothing written) for a ramp of frames not in groups of eight or with a zero ramp.
BOOL MixInt16CrossFade8Avx2(LONG* plOutA, LONG* plOutB, const SHORT* psOld, const SHORT* psNew,
                            ULONG ulFrames, const SHORT* psRamps, BOOL bAccumulateA, BOOL bAccumulateB);
// Its ear kernel (MixInt16Ears, the same bits).
void MixInt16EarsAvx2(LONG* const* ppOut, const SHORT* psIn0, const SHORT* psIn1, ULONG ulFrames,
                      const SHORT* psGains, BOOL bRear0, BOOL bRear1);

// Float kernels (every path): out (+)= x * gain, or x * gain * table[i] per frame when a table is given
// (the table is indexed i * ulTableStep >> 16, so a 128-entry ramp spans any ramp length).
void MixFloatGain(float* pflOut, const float* pflIn, ULONG ulFrames, float flGain, const float* pflTable,
                  ULONG ulTableStep, BOOL bAccumulate);
// MixFloatGain without a table of one source into two planes at once, the same bits.
void MixFloatGain2(float* pflOutA, float* pflOutB, const float* pflIn, ULONG ulFrames, float flGainA,
                   float flGainB, BOOL bAccumulateA, BOOL bAccumulateB);
// MixFloatGain2 of 16-bit samples, each converted to float first (exact): the bits of a conversion into a
// float block followed by MixFloatGain2 of that block.
void MixInt16FloatGain2(float* pflOutA, float* pflOutB, const SHORT* psIn, ULONG ulFrames, float flGainA,
                        float flGainB, BOOL bAccumulateA, BOOL bAccumulateB);
// out (+)= x * gain for a 32-bit float source of an integer voice: gain = g * 65537 / 2^32.
void MixFloatSampleGain(float* pflOut, const float* pflIn, ULONG ulFrames, ULONG ulGain, BOOL bAccumulate);
// Copies the 64-sample carry-over (128 bytes of 16-bit samples); regions may overlap.
void Copy128Bytes(PVOID pDestination, const void* pSource);
// A positional voice's two ears in one pass, always adding: plane 0 += in0 x gain 0, plane 1 += in1 x gain 1
// and, with bRear0 / bRear1, plane 2 += in0 x gain 2, plane 3 += in1 x gain 3. Each plane gets the bits of
// MixFloatGain, or of the MixInt16FixedGain kernels (Q14 gains); an integer plane at gain 0 is left as it is
// (nor read: its pointer may be null).
void MixFloatEars(float* const* ppOut, const float* pflIn0, const float* pflIn1, ULONG ulFrames,
                  const float* pflGains, BOOL bRear0, BOOL bRear1);
void MixInt16Ears(LONG* const* ppOut, const SHORT* psIn0, const SHORT* psIn1, ULONG ulFrames,
                  const SHORT* psGains, BOOL bRear0, BOOL bRear1);
// MixInt16CentreFeed of one source into two planes (the back pair of a 7.1 bus), the same bits.
void MixInt16Feed2(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainQ15);
