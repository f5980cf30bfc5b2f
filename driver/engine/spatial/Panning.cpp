// Positional panning functions.
#include "Panning.h"

#include <math.h>
#include <string.h>
#include <xmmintrin.h>

#include "MathConstants.h"

LONG RoundToInt(double x)
{
    // NaN is the one value that differs from itself. It must leave here, because both range
    // compares in RoundedToInt are false for it and its cast to LONG would be undefined.
    if (x != x)
    {
        return 0;
    }
    // For example 2.7 becomes 2.2 and rounds to 2, while -2.7 becomes -3.2, rounds to -3 and is
    // raised to -2 in RoundedToInt.
    double r = nearbyint(x - 0.5);
    return RoundedToInt(r);
}

float Pow10(float x)
{
    double e = static_cast<double>(x) * 3.321928;
    if (e > -1022.0 && e < 1023.0)
    {
        // floor and ldexp without the library: n = floor(e) in -1022..1022, and the fraction's power y in
        // [1, 2] times 2^n is a normal double, so the product is exact (what ldexp gives).
        int n = static_cast<int>(e);
        // The cast truncates toward zero, so a negative fraction comes out one too high: e = -1.5
        // gives -1, is corrected to -2 and leaves the fraction 0.5.
        n -= static_cast<double>(n) > e ? 1 : 0;
        double y = exp2(e - static_cast<double>(n));
        // A double with a zero mantissa and the biased exponent n + 1023 is exactly 2^n; n = 0
        // gives 1.0. The range test above keeps the field within 1..2045, clear of the subnormal
        // and infinity encodings.
        ULONGLONG ullScale = static_cast<ULONGLONG>(n + 1023) << 52;
        double dScale;
        memcpy(&dScale, &ullScale, sizeof(dScale));
        return static_cast<float>(y * dScale);
    }
    double whole = floor(e);
    return static_cast<float>(ldexp(exp2(e - whole), static_cast<int>(whole)));
}

float MillibelsToGain(float flMillibels)
{
    if (flMillibels < -9999.0f)
    {
        return 0.0f;
    }
    // Millibels are hundredths of a decibel and an amplitude decade is 20 dB, hence 1/2000: -2000
    // mB gives 10^-1 = 0.1.
    return Pow10(flMillibels * 0.0005f);
}

float NormalizeVector(float x, float y, float z, float* pUnit)
{
    // Without this exit the zero vector would divide 0 by 0 and hand NaN to the angle code.
    if (x == 0.0f && y == 0.0f && z == 0.0f)
    {
        pUnit[0] = pUnit[1] = pUnit[2] = 0.0f;
        return 0.0f;
    }
    float flLength = sqrtf(x * x + y * y + z * z);
    // The three quotients in one vector division, each lane's the scalar division's (the fourth lane repeats
    // the first, so no other exception flag comes up).
    alignas(16) float afUnit[4];
    _mm_store_ps(afUnit, _mm_div_ps(_mm_setr_ps(x, y, z, x), _mm_set1_ps(flLength)));
    pUnit[0] = afUnit[0];
    pUnit[1] = afUnit[1];
    pUnit[2] = afUnit[2];
    return flLength;
}

void ClampToUnitLength(float* v)
{
    float flLength = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Shorter vectors, the zero vector included, stay as they are, so the division never sees a
    // length of 0.
    if (flLength > 1.0f)
    {
        v[0] /= flLength;
        v[1] /= flLength;
        v[2] /= flLength;
    }
}

void OnePoleHFDesign(LONG lLevel, LONG lHfLevel, float flReferenceHz, float flRateHz, PULONG pulMode,
                     float* pflCoefficient, float* pflGain)
{
    *pflCoefficient = 0.0f;
    if (lLevel < -9999)
    {
        *pulMode = HF_MODE_SILENT;
        *pflGain = 0.0f;
        return;
    }
    if (lHfLevel > 0)
    {
        lHfLevel = 0; // no boost: the square root below would go negative
    }
    // At an HF level of 0 the gain g would be 1 and the division by 1 - g below would fail, so a
    // flat filter becomes a plain gain or a pass.
    if (lHfLevel == 0 || flRateHz <= 0.0f)
    {
        *pulMode = lLevel != 0 ? HF_MODE_GAIN : HF_MODE_PASS;
        *pflGain = lLevel != 0 ? MillibelsToGain(static_cast<float>(lLevel)) : 1.0f;
        return;
    }
    // MillibelsToGain returns 0 below -9999, and g = 0 would give k = 1 and an input gain of 0.
    // The lowest usual level, -10000, becomes -9990 and keeps g above zero.
    if (lHfLevel < -9999)
    {
        lHfLevel += 10;
    }
    double g = MillibelsToGain(static_cast<float>(lHfLevel));
    double h = cos(2.0 * kPi * flReferenceHz / flRateHz);
    // From |(1 - k) / (1 - k/z)|^2 = g at the reference frequency follows a quadratic in k, and
    // this is its discriminant over 4. It equals g(1 - h)(2 - g(1 + h)), which is not negative for
    // g up to 1, so only rounding can take it below 0.
    double radicand = 2.0 * g * (1.0 - h) - g * g * (1.0 - h * h);
    if (radicand < 0.0)
    {
        radicand = 0.0;
    }
    // The two roots multiply to 1, so the smaller one, with the minus sign, is the stable pole.
    // With g = 0.1 and h = 0, k is (1 - 0.436) / 0.9 = 0.627. The factor 1 - k in the gain keeps
    // the response at DC equal to lLevel.
    double k = (1.0 - g * h - sqrt(radicand)) / (1.0 - g);
    *pulMode = HF_MODE_LOWPASS;
    *pflCoefficient = static_cast<float>(k);
    *pflGain = static_cast<float>(MillibelsToGain(static_cast<float>(lLevel)) * (1.0 - k));
}

namespace
{
// Rounds half away from zero to a multiple of the step (via the 3D code's conversion).
template <LONG kStep> LONG RoundToStep(float flValue)
{
    const float flHalf = static_cast<float>(kStep) / 2.0f;
    // Half a step is added away from zero, then the integer division drops the rest: with step 6,
    // 10.2 goes to 13.2, 13 and 12, and -10.2 to -12.
    LONG l = RoundToIntInSave(flValue >= 0.0f ? flValue + flHalf : flValue - flHalf);
    return l / kStep * kStep;
}

// Both sides share one table half through |azimuth|. Azimuth 180 gives row 60 and elevation 90
// column 30, the last ones; angles beyond the grid take the nearest edge cell instead of reading
// outside the table.
ULONG ClassAt(LONG lAzimuth, LONG lElevationIndex)
{
    LONG lRow = (lAzimuth < 0 ? -lAzimuth : lAzimuth) / 3;
    LONG lColumn = (lElevationIndex + 90) / 6;
    if (lRow > static_cast<LONG>(PAN_CLASS_ROWS) - 1)
    {
        lRow = PAN_CLASS_ROWS - 1;
    }
    if (lColumn < 0)
    {
        lColumn = 0;
    }
    if (lColumn > static_cast<LONG>(PAN_CLASS_COLUMNS) - 1)
    {
        lColumn = PAN_CLASS_COLUMNS - 1;
    }
    return g_abDirectionClass[lRow][lColumn];
}

ULONG AbsAngle(LONG l)
{
    ULONG ul = static_cast<ULONG>(l < 0 ? -l : l);
    return ul;
}
} // namespace

ULONG DirectionClass(LONG lAzimuth, LONG lElevationIndex)
{
    return ClassAt(lAzimuth, lElevationIndex);
}

void QuantizeDirection(float flAzimuth, float flElevation, PLONG plAzimuthIndex, PLONG plElevationIndex)
{
    // Elevation goes first, since the azimuth step depends on the quantised elevation and not on
    // the raw one.
    LONG e = RoundToStep<6>(flElevation);
    *plElevationIndex = e;
    // Straight up or down every azimuth is the same direction, so one index stands for all.
    if (e == 90 || e == -90)
    {
        *plAzimuthIndex = 0;
        return;
    }
    LONG lAbsE = e < 0 ? -e : e;
    // Constant steps: the divisions become multiplications.
    LONG a = lAbsE > 60    ? RoundToStep<12>(flAzimuth)
             : lAbsE <= 30 ? RoundToStep<3>(flAzimuth)
                           : RoundToStep<6>(flAzimuth);
    // -180 and 180 are the same direction; it is kept as 180 only.
    if (a < -177)
    {
        a += 360;
    }
    *plAzimuthIndex = a;
}

void FrontRearSplit(float flAzimuth, float flElevation, float flSpread, PULONG pulFront, PULONG pulRear)
{
    // On the horizontal plane d is 0 ahead, 0.5 at the side and 1 behind; toward the poles it
    // tends to 0.5. After the clamp to 0.25..0.75, ahead gives all front, the side 0x8000 each and
    // behind all rear.
    float d = ((1.0f - fabsf(flElevation) / 90.0f) * (fabsf(flAzimuth) / 90.0f - 1.0f) + 1.0f) / 2.0f;
    if (d < 0.25f)
    {
        d = 0.25f;
    }
    if (d > 0.75f)
    {
        d = 0.75f;
    }
    // A small spread pulls d toward the even split, reaching it at 0 and joining the unscaled
    // value at 0.5. With spread 0.25 and d = 0.25, d becomes 0.375, so front is 49152 and rear
    // 16384.
    if (flSpread < 0.5f)
    {
        d = flSpread * (d - 0.5f) * 2.0f + 0.5f;
    }
    LONG lFront = RoundToIntInSave((0.75f - d) * 131072.0f);
    if (lFront < 0)
    {
        lFront = 0;
    }
    if (lFront > 0x10000)
    {
        lFront = 0x10000;
    }
    *pulFront = static_cast<ULONG>(lFront);
    *pulRear = 0x10000 - static_cast<ULONG>(lFront);
}

void NearFieldGains(float flDistance, LONG lAzimuth, LONG lElevationIndex, ULONG ulStrength, PULONG pulFirst,
                    PULONG pulSecond)
{
    // Written as a negated compare so that a NaN distance also takes the unity gains.
    if (!(flDistance <= 1.0f))
    {
        *pulFirst = *pulSecond = 0x10000;
        return;
    }
    LONG lCm = RoundToInt(flDistance * 100.0f);
    if (lCm < 20)
    {
        lCm = 20;
    }
    // Columns run from 20 cm to 100 cm: a distance of 0.5 gives 50 and column 30, and anything
    // nearer than 20 cm uses column 0.
    LONG lColumn = lCm - 20;
    if (lColumn > static_cast<LONG>(PAN_NEAR_COLUMNS) - 1)
    {
        lColumn = PAN_NEAR_COLUMNS - 1;
    }
    ULONG ulClass = ClassAt(lAzimuth, lElevationIndex);
    // The strength scales the table's exponents, so strength 0 makes both gains 10^0, or 0x10000.
    float k = static_cast<float>(ulStrength) * 0.00025f;
    ULONG ulNear = static_cast<ULONG>(RoundToInt(Pow10(k * g_afNearFieldNear[ulClass][lColumn]) * 65536.0f));
    ULONG ulFar = static_cast<ULONG>(RoundToInt(Pow10(k * g_afNearFieldFar[ulClass][lColumn]) * 65536.0f));
    if (lAzimuth < 0)
    {
        *pulFirst = ulNear;
        *pulSecond = ulFar;
    }
    else
    {
        *pulFirst = ulFar;
        *pulSecond = ulNear;
    }
}

void DirectionGainLookup(PULONG pulLeft, PULONG pulRight, PULONG pulGain3D, LONG lAzimuth, LONG lElevation,
                         ULONG ulNearGain, ULONG ulFarGain)
{
    if (*pulGain3D == 0 || *pulLeft == 0)
    {
        return;
    }
    // Only the left level is read as input; the right one is overwritten. The 3D gain is folded
    // into v, which is why it is then set to 0xFFFF: applied again later it would count twice.
    ULONG v = static_cast<ULONG>((static_cast<ULONGLONG>(*pulLeft) * *pulGain3D) >> 16);
    *pulGain3D = 0xFFFF;
    ULONG c = ulNearGain, d = ulFarGain;
    ULONG m = c > d ? c : d;
    ULONG lo = c < d ? c : d;
    ULONG ulLouder, ulSofter;
    // The second test is a 32-bit bound that ensures m * v stays below 2^32, so the shifted level
    // fits 16 bits. With m = 0x20000, v = 0x4000 passes and gives 0x8000, while v = 0x8000 fails;
    // its result 0x10000 would be masked to 0.
    if (m <= 0x10000 || static_cast<ULONGLONG>((m >> 8) + 1) * ((v >> 4) + 1) < 0x100001)
    {
        ulLouder = static_cast<ULONG>((static_cast<ULONGLONG>(m) * v) >> 16) & 0xFFFF;
        ulSofter = static_cast<ULONG>((static_cast<ULONGLONG>(lo) * v) >> 16) & 0xFFFF;
    }
    else
    {
        ulLouder = 0xFFFF;
        ULONG ulClass = ClassAt(lAzimuth, lElevation);
        // With the louder ear saturated, the softer one comes from the table row of the direction
        // class; v = 0x8000 selects step 64.
        ulSofter = g_aulLateralLevel[ulClass * PAN_LATERAL_STEPS + ((v >> 9) & (PAN_LATERAL_STEPS - 1))];
    }
    if (d < c)
    {
        *pulLeft = ulLouder;
        *pulRight = ulSofter;
    }
    else
    {
        *pulRight = ulLouder;
        *pulLeft = ulSofter;
    }
}

void PanGains51(LONG lAzimuth, LONG lElevation, PULONG pulFrontLeft, PULONG pulFrontRight, PULONG pulCentre)
{
    ULONG a = AbsAngle(lAzimuth), b = AbsAngle(lElevation);
    ULONG c = 0;
    if (a <= 44 && b <= 44)
    {
        ULONG m = *pulFrontLeft > *pulFrontRight ? *pulFrontLeft : *pulFrontRight;
        // The centre is taken from the louder front before the fronts are reduced below, so this
        // order matters. The multiplication binds tighter than the shift, which makes this two Q16
        // products in a row.
        c = ((m * g_aulPanGainA[a]) >> 16) * g_aulPanGainA[b] >> 16;
        ULONG r = 0x10000 - ((g_aulPanGainB[a] * g_aulPanGainB[b]) >> 16);
        *pulFrontLeft = (r * *pulFrontLeft) >> 16;
        *pulFrontRight = (r * *pulFrontRight) >> 16;
    }
    // Scales by 100/128 before the cap: 32768 gives 25600, while 65535 gives 51199 and is held at
    // 0x7FFF.
    c = (c * 100) >> 7;
    *pulCentre = c > 0x7FFF ? 0x7FFF : c;
}

void PanGains71(LONG lAzimuth, LONG lElevation, PULONG pulFrontLeft, PULONG pulFrontRight, PULONG pulCentre,
                PULONG pulRearLeft, PULONG pulRearRight, PULONG pulBackLeft, PULONG pulBackRight)
{
    ULONG a = AbsAngle(lAzimuth), b = AbsAngle(lElevation);
    // These zeros are what the centre and back outputs receive when the direction lies outside
    // their zones; between 45 and 135 degrees the fronts and rears also stay unchanged.
    ULONG c = 0, bl = 0, br = 0;
    if (a <= 44 && b <= 44)
    {
        ULONG m = *pulFrontLeft > *pulFrontRight ? *pulFrontLeft : *pulFrontRight;
        c = ((m * g_aulPanGainA[a]) >> 16) * g_aulPanGainA[b] >> 16;
        ULONG r = 0x10000 - ((g_aulPanGainB[a] * g_aulPanGainB[b]) >> 16);
        *pulFrontLeft = (r * *pulFrontLeft) >> 16;
        *pulFrontRight = (r * *pulFrontRight) >> 16;
    }
    else if (a >= 136 && a <= 180 && b <= 44)
    {
        // Measures the angle from straight behind, so 180 gives 0 and 136 gives 44, and the back
        // pair reuses the centre's tables.
        ULONG i = 180 - a;
        ULONG m = *pulRearLeft > *pulRearRight ? *pulRearLeft : *pulRearRight;
        // Both backs get the same level. The shift by 17 halves it and the later shift by 1 halves
        // it again, so each holds a quarter of the Q16 product.
        bl = br = ((m * g_aulPanGainA[i]) >> 16) * g_aulPanGainA[b] >> 17;
        ULONG r = 0x10000 - ((g_aulPanGainB[i] * g_aulPanGainB[b]) >> 16);
        *pulRearLeft = (r * *pulRearLeft) >> 16;
        *pulRearRight = (r * *pulRearRight) >> 16;
    }
    c = (c * 100) >> 7;
    bl >>= 1;
    br >>= 1;
    *pulCentre = c > 0x7FFF ? 0x7FFF : c;
    *pulBackLeft = bl > 0x7FFF ? 0x7FFF : bl;
    *pulBackRight = br > 0x7FFF ? 0x7FFF : br;
}
