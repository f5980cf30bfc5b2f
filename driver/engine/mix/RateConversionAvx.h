// The 44.1 -> 48 kHz converter's AVX column: eight output frames in the eight lanes of a register, over
// rows laid out for it (RATE_WIDE_ROWS). Each frame's sum is the SSE2 column's, term for term and in its
// order (no fused multiply-add); only exact zeros are added where a frame's row does not reach, so both
// columns give the same bits for finite inputs. Callers run it inside
// KeSaveExtendedProcessorState(XSTATE_MASK_AVX), which its entry checks in debug builds.
#pragma once

#include <ntddk.h>

enum : ULONG
{
    // Windows of the wide rows: lane j of a group reads the group's input frame j, or j - 1 where its phase
    // has wrapped one time less, so its 20 taps lie in 21 windows of eight consecutive inputs.
    RATE44TO48_WIDE_TAPS = 21,
    // Groups of eight start at phases that are multiples of eight: eight frames on, the phase is one again
    // (8 x 147 = 7 x 160 + 56), so 20 rows serve every group and stay in the first-level cache.
    RATE44TO48_WIDE_ROWS = 20,
};

// For each phase 8r of the first of eight output frames: window m of lane j weighs x[a + j - m], a the
// input frame of the first of the eight; the input frame of the last of them (a + aucBase[r]), and the
// phase and the input advance of the next eight.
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
