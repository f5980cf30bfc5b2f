// The 44.1 -> 48 kHz converter's AVX column: eight output frames in the eight lanes of a register, over
// rows laid out for it (RATE_WIDE_ROWS). Each frame's sum is the SSE2 column's, term for term and in its
// order (no fused multiply-add); only exact zeros are added where a frame's row does not reach, so both
// columns give the same bits for finite inputs. Callers run it inside
// KeSaveExtendedProcessorState(XSTATE_MASK_AVX), which its entry checks in debug builds.
#pragma once

#include <ntddk.h>

enum : ULONG
{
    // Taps of the wide rows: a row's 20 over the inputs of the first of eight frames, which lies up to
    // seven input frames before the last one's.
    RATE44TO48_WIDE_TAPS = 27,
    // Groups of eight start at phases that are multiples of eight: eight frames on, the phase is one again
    // (8 x 147 = 7 x 160 + 56), so 20 rows serve every group and stay in the first-level cache.
    RATE44TO48_WIDE_ROWS = 20,
};

// For each phase 8r of the first of eight output frames: tap m of lane j weighs x[b - m], b the input
// frame of the last of the eight (the first's plus aucBase[r]); the phase and the input advance of the
// next eight.
struct RATE_WIDE_ROWS
{
    alignas(32) float af[RATE44TO48_WIDE_ROWS][RATE44TO48_WIDE_TAPS][8];
    UCHAR aucBase[RATE44TO48_WIDE_ROWS];
    UCHAR aucAdvance[RATE44TO48_WIDE_ROWS];
    USHORT ausNextPhase[RATE44TO48_WIDE_ROWS];
};

// Eight frames a step from a phase that is a multiple of eight, while all eight lie inside the block
// (ulBlock input frames) and the carry planes; moves the carry count, the input position and the phase.
void RunEightFrames44To48Avx(const RATE_WIDE_ROWS* pRows, const float* pxL, const float* pxR, float* pCarryL,
                             float* pCarryR, ULONG ulBlock, ULONG ulCarryFloats, ULONG* pulCarry,
                             ULONG* pulPosition, ULONG* pulPhase);
