// The mono 16-bit fetch's AVX2 column: the fixed variant's stepped read at steps near unity, sixteen frames
// a step as two of the SSE2 form's eight-frame steps in the two halves of a register, so every frame has
// the SSE2 form's bits. Callers run it only inside the pass's save of the AVX state
// (CSoundEngine::PassAvx2), which its entry checks in debug builds.
#pragma once

#include <ntddk.h>

// Frames d[0 ..] read at points *pp, *pp + s, ... (16.16, within 2^13 of unity) from the held 16-bit
// samples h: (h[i] (0x7FFF - v) + h[i + 1] v) >> 15 with v the fraction halved. Whole groups of sixteen
// while they fit in ulFrames; *pp advances past them. Returns the frames written.
ULONG MonoNearUnity16Avx2(const SHORT* h, ULONG ulFrames, ULONG* pp, ULONG s, SHORT* d);
