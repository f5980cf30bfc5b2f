// The bus pass's AVX2 helpers: the output mixer's plane peak and 16-bit stereo write, and the integer
// stages' accumulator conversion, each eight samples a step with the bits of the SSE2 form. Callers run
// them only inside the pass's save of the AVX state (CSoundEngine::PassAvx2), which each entry checks in
// debug builds.
#pragma once

#include <ntddk.h>

// The largest magnitude of the first ulFrames - ulFrames % 4 samples (the groups of four the SSE2 form
// reads); FALSE where one of them is a NaN, whose place in the order counts (the caller reads the plane
// in order then).
BOOLEAN PlanePeakAvx2(const float* pPlane, ULONG ulFrames, float* pfPeak);

// Frames of two planes as interleaved 16-bit samples (the processor's rounding, nearest even, and signed
// saturation), eight frames a step; returns the frames written (the rest are for the caller).
ULONG WriteStereoInt16Avx2(const float* pL, const float* pR, PUCHAR pOut, ULONG ulFrames);

// out (+)= float(acc), eight samples a step; returns the samples done.
ULONG AccumulatorsToPlaneAvx2(float* pOut, const LONG* plAcc, ULONG ulCount, BOOLEAN bAdd);
