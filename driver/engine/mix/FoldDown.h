// Fold-down matrices of the output mixer: the engine's eight planes (L, R, Ls, Rs, C, LFE, Lb, Rb) turned
// into the speaker layout of the mixer mode. Only the named planes change; all eight planes exist.
#pragma once

#include "EngineCom.h"

enum : ULONG
{
    PLANE_L = 0,
    PLANE_R = 1,
    PLANE_LS = 2,
    PLANE_RS = 3,
    PLANE_C = 4,
    PLANE_LFE = 5,
    PLANE_LB = 6,
    PLANE_RB = 7,
    PLANE_COUNT = 8,
};

// Mode, engine channel count (6 or 8), whether a virtualiser is active, and the groups known to hold only
// +0 (bit g: planes 2g and 2g + 1), which a fold need not read.
struct FoldDownCase
{
    ULONG ulMode;
    ULONG ulEngineChannels;
    BOOL bVirtualizer;
    ULONG ulZeroGroups = 0;
};

void FoldDownBasic(float* const* ppPlanes, ULONG ulFrames, const FoldDownCase& c);
// Whether FoldDownBasic of the case reads only the front pair (the stereo fold with every folded group +0).
BOOL FoldDownBasicReadsFrontOnly(const FoldDownCase& c);
void FoldDownDolbyBlend(float* const* ppPlanes, ULONG ulFrames, const FoldDownCase& c);
void FoldDownDolby(float* const* ppPlanes, ULONG ulFrames, const FoldDownCase& c);
// Modes 1, 4 and 20 only.
void FoldDownWide(float* const* ppPlanes, ULONG ulFrames, const FoldDownCase& c);
// Dispatcher: Dolby downmix with the fold-down flag -> Dolby; Dolby downmix without geometry -> blend;
// otherwise basic.
void FoldDown(float* const* ppPlanes, ULONG ulFrames, const FoldDownCase& c, BOOL bDolbyDownmix,
              BOOL bFoldDownFlag, BOOL bGeometry);
// A six-plane mix on an eight-channel output: the sides at -3 dB feed the backs too.
void FillBacksFromSides(float* const* ppPlanes, ULONG ulFrames);
