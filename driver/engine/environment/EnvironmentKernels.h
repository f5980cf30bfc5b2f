// The small signal kernels of the environment sends and the reverbs: scaled copies and adds, rings,
// one-pole filters by mode, and the Q15 mantissa-and-exponent form of gains for the fixed-point variants.
#pragma once

#include "EngineCom.h"

// One-pole filter record: y = a x y[n - 1] + b x x by mode (HF_MODE_PASS, _SILENT, _GAIN, _LOWPASS).
struct ONE_POLE
{
    float a;
    float b;
    ULONG ulMode;
};
// The fixed-point form: Q15 coefficients.
struct ONE_POLE_Q15
{
    LONG a;
    LONG b;
    ULONG ulMode;
};

// A gain as a Q15 mantissa and an exponent k: gain x 32767 = mantissa x 2^(k - 1); products are shifted
// right by 16 - k. k stays within 1..15 and a non-finite gain is 0.
struct GAIN_Q15
{
    LONG lMantissa;
    LONG lShift; // 16 - k
};
GAIN_Q15 GainToQ15(float flGain);
// Q15 of a coefficient in -1..1, limited to -32763..32763.
LONG CoefficientToQ15(float flValue);
SHORT ClampToShort(LONG l);

// Filter records from a level and an HF level (mB) at a reference frequency.
ONE_POLE OnePoleFromDesign(LONG lLevel, LONG lHfLevel, float flReferenceHz, float flRateHz);
ONE_POLE_Q15 OnePoleToQ15(const ONE_POLE& f);

// Float one-pole by mode, one state: pDst may be pSrc.
void OnePoleFloat(const ONE_POLE& f, float* pState, float* pDst, const float* pSrc, ULONG ulFrames);
// The average of interleaved stereo into a mono block, one state.
void OnePoleFloatStereoToMono(const ONE_POLE& f, float* pState, float* pDst, const float* pStereo,
                              ULONG ulFrames);
// Interleaved stereo in place, one state per channel.
void OnePoleFloatStereo(const ONE_POLE& f, float* pStates, float* pStereo, ULONG ulFrames);
// Q15 variants on 16-bit samples with saturation (state in sample units).
void OnePoleQ15(const ONE_POLE_Q15& f, LONG* pState, SHORT* pDst, const SHORT* pSrc, ULONG ulFrames);
void OnePoleQ15StereoToMono(const ONE_POLE_Q15& f, LONG* pState, SHORT* pDst, const SHORT* pStereo,
                            ULONG ulFrames);
void OnePoleQ15Stereo(const ONE_POLE_Q15& f, LONG* pStates, SHORT* pStereo, ULONG ulFrames);
// OnePoleQ15 of one input by two filters (A, then B, which may filter in place): the same bits as the two
// calls in that order.
void OnePoleQ15Pair(const ONE_POLE_Q15& fA, LONG* pStateA, SHORT* pDstA, const ONE_POLE_Q15& fB,
                    LONG* pStateB, SHORT* pDstB, const SHORT* pSrc, ULONG ulFrames);

// dst = g x src, or dst += g x src.
void ScaledCopy(float* pDst, const float* pSrc, float g, ULONG ulFrames);
void ScaledAdd(float* pDst, const float* pSrc, float g, ULONG ulFrames);
// g = 0 clears, g = 1 leaves the block, else scales.
void ScaleInPlace(float* p, float g, ULONG ulFrames);
void BlockAdd(float* pDst, const float* pSrc, ULONG ulFrames);
// int16 x Q15 gain into int32, stored or added.
void ScaledCopyQ15(LONG* pDst, const SHORT* pSrc, GAIN_Q15 g, ULONG ulFrames);
void ScaledAddQ15(LONG* pDst, const SHORT* pSrc, GAIN_Q15 g, ULONG ulFrames);

// Ring reads and writes (count samples from a start position, continuing at the ring's start).
void RingReadScaled(float* pDst, const float* pRing, ULONG ulStart, ULONG ulLength, ULONG ulCount, float g,
                    BOOL bAdd);
void RingWriteScaled(float* pRing, ULONG ulStart, ULONG ulLength, const float* pSrc, ULONG ulCount, float g,
                     BOOL bAdd);
void RingReadQ15(LONG* pDst, const SHORT* pRing, ULONG ulStart, ULONG ulLength, ULONG ulCount, GAIN_Q15 g,
                 BOOL bAdd);
// A moved tap: falling ramp from the old position and rising ramp from the new one, into int32.
void RingCrossfadeQ15(LONG* pDst, const SHORT* pRing, ULONG ulOld, ULONG ulNew, ULONG ulLength, ULONG ulCount,
                      GAIN_Q15 g, BOOL bAdd);
