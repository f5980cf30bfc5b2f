// PCM writers of the output mixer: output channel i of each frame comes from plane pulResolved[i],
// frames interleaved, in the sample format of the output format code.
#pragma once

#include "EngineCom.h"

enum : ULONG
{
    PCM_FORMAT_INT16 = 0,
    PCM_FORMAT_INT24_IN_32 = 2,  // 24 significant bits in the top of a 32-bit word
    PCM_FORMAT_INT24_LOW_32 = 3, // the 24-bit value in a 32-bit word
    PCM_FORMAT_FLOAT32 = 5,
};

// Bytes of one sample, 0 for a code without a writer.
ULONG PcmSampleBytes(ULONG ulFormat);

// One sample by the scalar rules.
SHORT PcmToInt16(float x);
LONG PcmToInt24In32(float x);
LONG PcmToInt24(float x);
float PcmToFloat32(float x);

// Scalar writer: ulFrames frames from plane offset ulFirstFrame.
void WritePcmScalar(ULONG ulFormat, float* const* ppPlanes, const ULONG* pulResolved, ULONG ulChannels,
                    ULONG ulFirstFrame, ULONG ulFrames, PVOID pDestination);
// Vector writer: interleaves into pScratch (ulChannels x ulFrames floats) and converts four samples at a
// time with the processor's rounding (nearest even); the odd remaining pair goes the scalar way. bAvx2:
// the caller holds the pass's save of the AVX state (16-bit stereo then takes eight frames a step).
void WritePcmVector(ULONG ulFormat, float* const* ppPlanes, const ULONG* pulResolved, ULONG ulChannels,
                    ULONG ulFirstFrame, ULONG ulFrames, PVOID pDestination, float* pScratch,
                    BOOL bAvx2 = FALSE);
