// Constant tables of the DTS core bitstream (generated into DtsTables.cpp by tools/dtstables).
#pragma once

// 7-bit scale-factor table (RMS values, 24-bit sample units); entries 125..127 are unused and 0.
extern const int g_aiDtsScaleFactor7[128];
// Lossy quantiser step per ABITS 0..26, in 2^-22 units of the scale factor.
extern const int g_aiDtsStepSizeQ22[27];
// 32-band analysis/synthesis prototype, 512 taps, sign built in.
extern const float g_afDtsQmfPrototype[512];
// Fourth-order prediction codebook, Q13; [index][k] multiplies the sample k + 1 steps back.
extern const short g_asDtsPredictionCodebook[4096][4];
