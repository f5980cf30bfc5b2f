// Level conversions: 16.16 fixed-point decibels to linear gains.
#pragma once

#include <ntddk.h>

// 0x10000 is one decibel; -100 dB and below is silence.
#define LEVEL_ONE_DB 0x10000
#define LEVEL_SILENCE (-100 * LEVEL_ONE_DB)

// Attenuation table: A[0] = 0xFFFFFF, A[k] = 2^24 x 10^(-k/20) for k = 1..99, then two zero entries.
#define ATTENUATION_TABLE_SIZE 102
extern const ULONG g_aulAttenuationTable[ATTENUATION_TABLE_SIZE];

// Boost table indexed -100..19: B[-100] = 0, B[k] = 2^21 x 10^(k/20) for k = -99..18, B[19] = 0xFFFFFFFF.
#define BOOST_TABLE_SIZE 120
#define BOOST_TABLE_BIAS 100
extern const ULONG g_aulBoostTable[BOOST_TABLE_SIZE];

// Gain for the sum of two levels, 0..0xFFFF (0 dB gives 0xFFFF; a sum above 0 dB counts as 0 dB).
ULONG DbToLinear(LONG lLevelA, LONG lLevelB);

// Gain with 4096 = 0 dB, up to +18 dB (32536), 0..0x7FFF.
ULONG DbToLinearBoost(LONG lLevel);

// Single-precision gain, 0.0..0.99998486 (a level above 0 dB counts as 0 dB).
float DbToGain(LONG lLevel);
