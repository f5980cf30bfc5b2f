// Positional panning: direction quantisation, front/rear split, near-field ear gains, the lateral gain
// lookup, the extra centre and back gains of 5.1 and 7.1 outputs, and the numeric helpers of the 3D code.
// All pure functions of their arguments and the tables of PanningTables.cpp.
#pragma once

#include "EngineCom.h"

enum : ULONG
{
    PAN_CLASS_ROWS = 61,     // |azimuth| / 3
    PAN_CLASS_COLUMNS = 31,  // (elevation + 90) / 6
    PAN_CLASSES = 30,        // direction classes 0..29
    PAN_LATERAL_STEPS = 128, // level >> 9
    PAN_NEAR_COLUMNS = 81,   // distance in cm - 20
    PAN_GAIN_ENTRIES = 46,   // angle in degrees, 0..45
};

extern const UCHAR g_abDirectionClass[PAN_CLASS_ROWS][PAN_CLASS_COLUMNS];
extern const ULONG g_aulLateralLevel[PAN_CLASSES * PAN_LATERAL_STEPS];
extern const float g_afNearFieldNear[PAN_CLASSES][PAN_NEAR_COLUMNS];
extern const float g_afNearFieldFar[PAN_CLASSES][PAN_NEAR_COLUMNS];
extern const ULONG g_aulPanGainA[PAN_GAIN_ENTRIES];
extern const ULONG g_aulPanGainB[PAN_GAIN_ENTRIES];

// The 3D code's float-to-integer conversion: the nearest integer to x - 0.5 (ties to even), plus 1 when
// that is negative. Non-integral values truncate toward zero; an odd integral x >= 1 comes out one lower
// (3.0 gives 2, 4.0 stays) and a negative even one one higher (-250.0 gives -249), as stored values expect.
// NaN gives 0; values beyond the 32-bit range saturate.
LONG RoundToInt(double x);
// The common end of both forms: r, the nearest integer to x - 0.5, plus 1 when negative, saturated to 32
// bits.
inline LONG RoundedToInt(double r)
{
    if (r < 0)
    {
        r += 1;
    }
    if (r >= 2147483647.0)
    {
        return 0x7FFFFFFF;
    }
    if (r <= -2147483648.0)
    {
        return static_cast<LONG>(0x80000000u);
    }
    return static_cast<LONG>(r);
}

// RoundToInt for callers inside a floating-point save, without the library call: below 2^52 adding and
// taking back 2^52 rounds to an integer by the current rounding mode as nearbyint does, but flags an inexact
// result where nearbyint does not (RoundToInt also serves integral values outside a save).
inline LONG RoundToIntInSave(double x)
{
    if (x != x)
    {
        return 0;
    }
    double y = x - 0.5;
    double r =
        y >= 0.0 ? (y < 0x1p52 ? (y + 0x1p52) - 0x1p52 : y) : (y > -0x1p52 ? (y - 0x1p52) + 0x1p52 : y);
    return RoundedToInt(r);
}

// 10^x as 2^(x * 3.321928) split into integer and fractional exponent.
float Pow10(float x);
// 0 below -9999 mB, else 10^(mB / 2000).
float MillibelsToGain(float flMillibels);
// Zero vector: (0, 0, 0) and length 0; else the unit vector and the length.
float NormalizeVector(float x, float y, float z, float* pUnit);
// Divides v by its length when that exceeds 1.
void ClampToUnitLength(float* pVector);

enum : ULONG
{
    HF_MODE_PASS = 0,
    HF_MODE_SILENT = 1,
    HF_MODE_GAIN = 2,
    HF_MODE_LOWPASS = 3, // out = gain x in + coefficient x previous out
};
// One-pole high-frequency damping from a level and an HF level (mB) at a reference frequency. HF levels
// above 0 mB are taken as 0 (the design has no boost). The design gives |H(f)|^2 = 10^(HF / 2000).
void OnePoleHFDesign(LONG lLevel, LONG lHfLevel, float flReferenceHz, float flRateHz, PULONG pulMode,
                     float* pflCoefficient, float* pflGain);

// Direction to the table grid (degrees): elevation to a multiple of 6, azimuth to 3, 6 or 12 by elevation.
void QuantizeDirection(float flAzimuth, float flElevation, PLONG plAzimuthIndex, PLONG plElevationIndex);
// Front and rear factors (Q16, summing to 0x10000).
void FrontRearSplit(float flAzimuth, float flElevation, float flSpread, PULONG pulFront, PULONG pulRear);
// Direction class at an azimuth (degrees) and an elevation index (multiple of 6 in -90..90).
ULONG DirectionClass(LONG lAzimuth, LONG lElevationIndex);
// Near-field ear gains (Q16): for azimuth < 0 the near gain is the first, else the second.
void NearFieldGains(float flDistance, LONG lAzimuth, LONG lElevationIndex, ULONG ulStrength, PULONG pulFirst,
                    PULONG pulSecond);
// Spreads a level over the two ears by the near and far gains; the 3D gain becomes 0xFFFF.
void DirectionGainLookup(PULONG pulLeft, PULONG pulRight, PULONG pulGain3D, LONG lAzimuth, LONG lElevation,
                         ULONG ulNearGain, ULONG ulFarGain);
// Centre gain (and reduced fronts) for 5.1 outputs; angles in degrees.
void PanGains51(LONG lAzimuth, LONG lElevation, PULONG pulFrontLeft, PULONG pulFrontRight, PULONG pulCentre);
// Centre and back gains (and reduced fronts or rears) for 7.1 outputs.
void PanGains71(LONG lAzimuth, LONG lElevation, PULONG pulFrontLeft, PULONG pulFrontRight, PULONG pulCentre,
                PULONG pulRearLeft, PULONG pulRearRight, PULONG pulBackLeft, PULONG pulBackRight);
