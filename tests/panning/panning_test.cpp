// Positional panning functions and their tables.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "Panning.h"

// Pins the exact results of the small numeric helpers that the panning code builds on. Bounds and
// tolerances are tight because table indices and 16-bit gains come from these results.
TEST(PanningNumeric, RoundToIntAndLevels)
{
    // Whole numbers are ties once 0.5 is taken off: 3.0 gives 2.5 and goes to the even 2, while
    // 4.0 gives 3.5 and goes to 4. So an odd positive whole number comes out one lower, and -250.0
    // comes out as -249. NaN gives 0, and values beyond the LONG range stop at its ends.
    const struct
    {
        double x;
        LONG expect;
    } rows[] = {{2.7, 2},           {-2.7, -2},
                {0.4, 0},           {-0.4, 0},
                {4.0, 4},           {3.0, 2},
                {1.0, 0},           {-250.0, -249},
                {65536.0, 65536},   {std::numeric_limits<double>::quiet_NaN(), 0},
                {1e12, 0x7FFFFFFF}, {-1e12, static_cast<LONG>(0x80000000u)}};
    for (const auto& r : rows)
    {
        EXPECT_EQ(RoundToInt(r.x), r.expect) << r.x;
    }
    // The bottom level must be exactly zero, not the 0.00001 that 10^(-10000 / 2000) would give.
    EXPECT_EQ(MillibelsToGain(-10000.0f), 0.0f);
    EXPECT_EQ(MillibelsToGain(0.0f), 1.0f);
    EXPECT_NEAR(MillibelsToGain(-600.0f), 0.5012f, 1e-4);
    for (float x = -5.0f; x <= 5.0f; x += 0.173f)
    {
        EXPECT_NEAR(Pow10(x) / std::pow(10.0, x), 1.0, 1e-5) << x;
    }
    float v[3];
    // The return value is the length before scaling. A zero vector has no direction, so it must
    // come back as zeros and not as NaN from a division by 0.
    EXPECT_EQ(NormalizeVector(0, 0, 0, v), 0.0f);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(NormalizeVector(3, 0, 4, v), 5.0f);
    EXPECT_FLOAT_EQ(v[2], 0.8f);
    float w[3] = {0.3f, 0.4f, 0.0f};
    // The length here is 0.5, within the unit sphere, so the vector must stay bit for bit as it
    // was. The next one has length 5 and is scaled to 4 / 5 = 0.8.
    ClampToUnitLength(w);
    EXPECT_EQ(w[0], 0.3f);
    float u[3] = {3.0f, 4.0f, 0.0f};
    ClampToUnitLength(u);
    EXPECT_FLOAT_EQ(u[1], 0.8f);
}

namespace
{
// The library form of Pow10 (floor and ldexp).
float LibraryPow10(float x)
{
    double e = static_cast<double>(x) * 3.321928;
    // floor, not truncation, keeps the fraction in 0 to 1 for negative input too: x = -0.1 gives e
    // = -0.332, whole = -1 and fraction 0.668, so 1.589 x 2^-1 = 0.794.
    double whole = floor(e);
    return static_cast<float>(ldexp(exp2(e - whole), static_cast<int>(whole)));
}

// Comparing bit patterns allows no tolerance and also tells -0.0 from 0.0, which a float
// comparison would not.
ULONG Bits(float f)
{
    ULONG u;
    memcpy(&u, &f, sizeof(u));
    return u;
}
} // namespace

TEST(PanningNumeric, RoundToIntInSaveMatchesRoundToIntInEveryMode)
{
    // Against the library's rounding (nearbyint by the current mode), ties and their neighbours included.
    std::vector<double> xs;
    // A step of 0.25 is exact in binary, so the loop hits each whole number and half exactly,
    // without drift.
    for (double x = -70000.0; x <= 70000.0; x += 0.25) // every tie of x - 0.5 and the values between
    {
        xs.insert(xs.end(), {x, nextafter(x, -INFINITY), nextafter(x, INFINITY)});
    }
    // 2^31 is where LONG ends, from 2^52 on a double holds no fraction, and from 2^53 on it no
    // longer holds every whole number.
    for (double dBig : {0x1p31, 0x1p52, 0x1p53})
    {
        for (double x : {dBig, nextafter(dBig, 0.0), nextafter(dBig, INFINITY), dBig + 0.5, dBig - 0.5})
        {
            xs.insert(xs.end(), {x, -x});
        }
    }
    xs.insert(xs.end(), {0.0, -0.0, 1e300, -1e300, INFINITY, -INFINITY, 5e-324, -5e-324});
    for (int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO})
    {
        ASSERT_EQ(fesetround(mode), 0);
        for (double x : xs)
        {
            // Both functions run under the mode set above, so the expected value follows that mode
            // too.
            LONG lGot = RoundToIntInSave(x), lWant = RoundToInt(x);
            if (lGot != lWant)
            {
                // The mode belongs to the thread and FAIL returns at once, so it is restored
                // first. Otherwise the message and the tests after this one would run with the
                // wrong rounding.
                fesetround(FE_TONEAREST);
                FAIL() << "mode " << mode << " x " << std::hexfloat << x << ": " << lGot << " for " << lWant;
            }
        }
    }
    fesetround(FE_TONEAREST);
}

TEST(PanningNumeric, Pow10GivesTheBitsOfTheLibraryForm)
{
    // Finite inputs whose exponent fits an int (the library form's own range): a stride through every bit
    // pattern, every millibel level, and the patterns around the ends of the integer-step path.
    auto Check = [](float x) {
        if (std::isfinite(x) && std::fabs(static_cast<double>(x) * 3.321928) < 2147483647.0)
        {
            ASSERT_EQ(Bits(Pow10(x)), Bits(LibraryPow10(x))) << std::hexfloat << x;
        }
    };
    // The counter needs 64 bits. 257 divides 0xFFFFFFFF, so the last step lands exactly on that
    // pattern, and a 32-bit counter would wrap to 256 and never end the loop.
    for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 257)
    {
        float x;
        ULONG w = static_cast<ULONG>(u);
        memcpy(&x, &w, sizeof(x));
        Check(x);
    }
    for (LONG mB = -20000; mB <= 20000; mB++)
    {
        // 0.0005 is 1 / 2000, the factor from millibels to a power of ten for amplitudes, so this
        // covers x from -10 to 10.
        Check(static_cast<float>(mB) * 0.0005f);
    }
    // These are values of the binary exponent, turned back into x. Each walk only goes downward,
    // so checking -x as well covers the patterns on the mirrored side.
    for (double dEnd : {-1022.0, 1023.0, 0.0})
    {
        float x = static_cast<float>(dEnd / 3.321928);
        for (int i = 0; i < 100000; i++)
        {
            Check(x);
            Check(-x);
            x = nextafterf(x, -INFINITY);
        }
    }
}

TEST(PanningDirection, QuantizeAndSplit)
{
    // Elevation goes to steps of 6 first, and the result picks the azimuth step. For (40, 75), 75
    // + 3 = 78 stays 78, which selects step 12, and 40 + 6 = 46 is cut to 36. Ties differ by sign:
    // elevation 3 becomes 6 but -3 becomes 0.
    const struct
    {
        float a, e;
        LONG ai, ei;
    } q[] = {{-178.6f, 0, 180, 0}, {40, 75, 36, 78},   {40, 88, 0, 90},   {44, 10, 45, 12}, {-3, -3, -3, 0},
             {3, 3, 3, 6},         {100, 40, 102, 42}, {-180, 0, 180, 0}, {0, -90, 0, -90}};
    for (const auto& r : q)
    {
        LONG ai, ei;
        QuantizeDirection(r.a, r.e, &ai, &ei);
        EXPECT_EQ(ai, r.ai) << r.a << "," << r.e;
        EXPECT_EQ(ei, r.ei) << r.a << "," << r.e;
    }
    // The shares are fractions of 0x10000. Spread 0 splits evenly whatever the direction, and
    // spread 1 straight ahead puts all in front. The way between is not linear: 0.25 already gives
    // 0xC000, where a straight line would give 0xA000.
    const struct
    {
        float a, e, spread;
        ULONG front, rear;
    } s[] = {{0, 0, 1.0f, 0x10000, 0},   {90, 0, 1.0f, 0x8000, 0x8000}, {180, 0, 0.0f, 0x8000, 0x8000},
             {180, 0, 1.0f, 0, 0x10000}, {0, 90, 1.0f, 0x8000, 0x8000}, {0, 0, 0.25f, 0xC000, 0x4000}};
    for (const auto& r : s)
    {
        ULONG f, b;
        FrontRearSplit(r.a, r.e, r.spread, &f, &b);
        EXPECT_EQ(f, r.front) << r.a << "," << r.e << "," << r.spread;
        EXPECT_EQ(b, r.rear);
    }
    // Against the form with the step as a variable, around every rounding point of the three bands.
    auto StepForm = [](float v, LONG lStep) {
        float flHalf = static_cast<float>(lStep) / 2.0f;
        // The integer division drops the remainder toward zero: 10 with step 6 gives 13, rounded
        // to 12, then 2 x 6 = 12.
        return RoundToInt(v >= 0.0f ? v + flHalf : v - flHalf) / lStep * lStep;
    };
    for (float e = -90.0f; e <= 90.0f; e += 0.5f)
    {
        LONG lE = StepForm(e, 6), lAbsE = lE < 0 ? -lE : lE;
        LONG lStep = lAbsE > 60 ? 12 : lAbsE <= 30 ? 3 : 6;
        for (float a = -181.0f; a <= 181.0f; a += 0.25f)
        {
            // The neighbouring floats catch a comparison that is off by one bit at a rounding
            // point such as 1.5.
            for (float v : {nextafterf(a, -INFINITY), a, nextafterf(a, INFINITY)})
            {
                // At the poles azimuth has no meaning and is fixed at 0. Below, -180 is folded
                // onto 180 so that the direction behind has a single name.
                LONG lA = lE == 90 || lE == -90 ? 0 : StepForm(v, lStep);
                lA += lA < -177 ? 360 : 0;
                LONG ai, ei;
                QuantizeDirection(v, e, &ai, &ei);
                ASSERT_EQ(ei, lE) << v << "," << e;
                ASSERT_EQ(ai, lA) << v << "," << e;
            }
        }
    }
    for (float a = -180; a <= 180; a += 7.3f)
    {
        for (float e = -90; e <= 90; e += 11.1f)
        {
            ULONG f, b;
            FrontRearSplit(a, e, 0.7f, &f, &b);
            ASSERT_EQ(f + b, 0x10000u);
            // The sum alone is not enough: a front share above 0x10000 with a rear share wrapped
            // below zero would still add up to 0x10000 in unsigned arithmetic.
            ASSERT_LE(f, 0x10000u);
        }
    }
}

TEST(PanningGains, FivePointOneAndSevenPointOne)
{
    ULONG fl = 0xFFFF, fr = 0xFFFF, c = 0;
    PanGains51(0, 0, &fl, &fr, &c);
    // The table value 46341 squared and shifted by 16 is 32768, which leaves 0x10000 - 32768 =
    // 32768 as the factor, so 0xFFFF becomes 0x7FFF.
    EXPECT_EQ(fl, 0x7FFFu);
    EXPECT_EQ(fr, 0x7FFFu);
    EXPECT_EQ(c, 0x7FFFu); // clamped from 36203

    fl = fr = 0xFFFF;
    // Both tables reach 0 at index 45, so the centre falls silent and the front pair keeps its
    // full level.
    PanGains51(45, 0, &fl, &fr, &c);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(fl, 0xFFFFu);

    // Unequal fronts show that the centre is fed from the 0xFFFF side, while each front channel
    // keeps its own level under the same factor r.
    fl = 0xFFFF, fr = 0x1000;
    PanGains51(30, 10, &fl, &fr, &c);
    ULONG expectC = ((((0xFFFFu * g_aulPanGainA[30]) >> 16) * g_aulPanGainA[10] >> 16) * 100) >> 7;
    EXPECT_EQ(c, expectC);
    ULONG r = 0x10000 - ((g_aulPanGainB[30] * g_aulPanGainB[10]) >> 16);
    EXPECT_EQ(fl, (r * 0xFFFF) >> 16);
    EXPECT_EQ(fr, (r * 0x1000) >> 16);

    // The back outputs start at 1 so that a call that fails to write them shows up. Straight
    // behind, the rear pair is halved just as the front pair is at azimuth 0.
    ULONG rl = 0xFFFF, rr = 0xFFFF, bl = 1, br = 1;
    fl = fr = 0xFFFF;
    PanGains71(180, 0, &fl, &fr, &c, &rl, &rr, &bl, &br);
    EXPECT_EQ(bl, 11585u);
    EXPECT_EQ(br, 11585u);
    EXPECT_EQ(rl, 0x7FFFu);
    EXPECT_EQ(rr, 0x7FFFu);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(fl, 0xFFFFu);

    rl = rr = 0xFFFF;
    PanGains71(90, 0, &fl, &fr, &c, &rl, &rr, &bl, &br);
    // At the side neither the centre nor the back channels take part, and the sum of the three
    // unsigned levels is 0 only if each one is.
    EXPECT_EQ(bl + br + c, 0u);
    EXPECT_EQ(rl, 0xFFFFu);
}

TEST(PanningTables, ValuesGivenAndModelShape)
{
    const ULONG a0[] = {55109, 55075, 54975}, b0[] = {46341, 46285, 46115};
    for (int i = 0; i < 3; i++)
    {
        EXPECT_EQ(g_aulPanGainA[i], a0[i]);
        EXPECT_EQ(g_aulPanGainB[i], b0[i]);
    }
    EXPECT_EQ(g_aulPanGainA[44], 1923u);
    EXPECT_EQ(g_aulPanGainA[45], 0u);
    EXPECT_EQ(g_aulPanGainB[44], 56u);
    EXPECT_EQ(g_aulPanGainB[45], 0u);

    // Rows are 3 degrees of azimuth apart, so row 30 is azimuth 90 and row 15 is 45. The 31
    // columns fit the 6 degree elevation steps from pole to pole.
    const UCHAR row90[31] = {0,  2,  5,  8,  12, 14, 16, 18, 19, 21, 22, 24, 26, 27, 28, 28,
                             29, 29, 28, 26, 25, 22, 20, 17, 15, 12, 10, 7,  5,  2,  0};
    const UCHAR row45[31] = {0,  2,  3,  5,  6,  8,  9,  10, 12, 13, 14, 15, 15, 15, 16, 16,
                             16, 15, 15, 15, 14, 13, 12, 11, 10, 8,  7,  5,  4,  2,  0};
    for (int c = 0; c < 31; c++)
    {
        EXPECT_EQ(g_abDirectionClass[30][c], row90[c]) << c;
        EXPECT_EQ(g_abDirectionClass[15][c], row45[c]) << c;
    }
    int maxClass = 0;
    for (int r = 0; r < 61; r++)
    {
        EXPECT_EQ(g_abDirectionClass[r][0], 0);
        EXPECT_EQ(g_abDirectionClass[r][30], 0);
        for (int c = 0; c < 31; c++)
        {
            EXPECT_EQ(g_abDirectionClass[0][c] + g_abDirectionClass[60][c], 0);
            maxClass = std::max<int>(maxClass, g_abDirectionClass[r][c]);
            // Symmetric about azimuth 90; non-decreasing toward the side.
            EXPECT_EQ(g_abDirectionClass[r][c], g_abDirectionClass[60 - r][c]);
            if (r > 0 && r <= 30)
            {
                EXPECT_GE(g_abDirectionClass[r][c], g_abDirectionClass[r - 1][c]);
            }
        }
    }
    // The highest class must be 29, because the lateral and near-field tables are read below with
    // 30 classes, 0 to 29.
    EXPECT_EQ(maxClass, 29);

    const ULONG lateral0[] = {0, 11195, 22391, 33587, 44783, 55978, 61704, 61264};
    for (int i = 0; i < 8; i++)
    {
        EXPECT_EQ(g_aulLateralLevel[i], lateral0[i]);
    }
    for (int c = 0; c < 30; c++)
    {
        for (int i = 0; i < 128; i++)
        {
            // Each class owns 128 consecutive entries, and a level must fit in 16 bits.
            EXPECT_LE(g_aulLateralLevel[c * 128 + i], 0xFFFFu);
        }
    }

    EXPECT_EQ(g_afNearFieldNear[0][0], 26.88f);
    EXPECT_EQ(g_afNearFieldFar[0][0], 26.80f);
    EXPECT_EQ(g_afNearFieldNear[29][0], 34.47f);
    EXPECT_EQ(g_afNearFieldFar[29][0], 21.70f);
    for (int c = 0; c < 30; c++)
    {
        // The last column is 0, which means unity gain, so the near-field effect fades out without
        // a jump.
        EXPECT_EQ(g_afNearFieldNear[c][80], 0.0f);
        EXPECT_EQ(g_afNearFieldFar[c][80], 0.0f);
        for (int col = 1; col < 81; col++)
        {
            EXPECT_LT(g_afNearFieldNear[c][col], g_afNearFieldNear[c][col - 1]);
        }
    }
}

TEST(PanningNearField, GainsAndLookup)
{
    ULONG a, b;
    NearFieldGains(1.5f, 30, 0, 100, &a, &b);
    EXPECT_EQ(a, 0x10000u);
    EXPECT_EQ(b, 0x10000u);
    NearFieldGains(0.2f, 0, 0, 100, &a, &b);
    // 0.025 x 26.88 = 0.672 and 10^0.672 is about 4.7, so the result is a boost well above
    // 0x10000. Azimuth 0 counts as the right side: the near gain is the second output.
    EXPECT_EQ(b, static_cast<ULONG>(RoundToInt(Pow10(0.025f * 26.88f) * 65536.0f)));
    EXPECT_EQ(a, static_cast<ULONG>(RoundToInt(Pow10(0.025f * 26.80f) * 65536.0f)));
    ULONG c, d;
    NearFieldGains(0.5f, -90, 0, 100, &c, &d); // left side: the near gain comes first
    EXPECT_GT(c, d);
    NearFieldGains(0.05f, 0, 0, 100, &c, &d); // closer than 20 cm counts as 20 cm
    NearFieldGains(0.2f, 0, 0, 100, &a, &b);
    EXPECT_EQ(c, a);

    // Lookup, unsaturated: louder = m x v >> 16 on the ear whose gain is larger.
    ULONG l = 0x8000, r = 0, g = 0x8000;
    // The level comes in through l and the 3D gain through g. Here v = 0x4000, so l becomes 0x8000
    // and r 0x4000. The gain is then contained in both levels, and g is set to 0xFFFF so that it
    // is not applied twice.
    DirectionGainLookup(&l, &r, &g, 90, 0, 0x20000, 0x10000);
    EXPECT_EQ(g, 0xFFFFu);
    ULONG v = (0x8000u * 0x8000u) >> 16;
    EXPECT_EQ(l, (0x20000u * v) >> 16);
    EXPECT_EQ(r, (0x10000u * v) >> 16);
    // Saturated: the louder ear at 0xFFFF, the softer from the lateral table.
    l = 0xFFFF, r = 0, g = 0xFFFF;
    DirectionGainLookup(&l, &r, &g, -90, 0, 0x10000, 0x30000);
    EXPECT_EQ(r, 0xFFFFu);
    // The product is 0xFFFE, and shifted by 9 it gives 127, the last of the 128 level entries of
    // the class.
    EXPECT_EQ(l, g_aulLateralLevel[DirectionClass(-90, 0) * 128 + (((0xFFFFu * 0xFFFFu) >> 16) >> 9)]);
    // Zero level or zero 3D gain: nothing changes.
    l = 0, r = 5, g = 0x1234;
    DirectionGainLookup(&l, &r, &g, 0, 0, 0x30000, 0x10000);
    EXPECT_EQ(g, 0x1234u);
    EXPECT_EQ(r, 5u);
}

TEST(PanningHfDesign, ModesAndResponse)
{
    ULONG mode;
    float k, gain;
    // The overall level is judged first: at -10000 the result is silence, at 0 with no HF loss a
    // plain pass, and at -600 with no HF loss a gain without a filter.
    OnePoleHFDesign(-10000, 0, 5000, 44100, &mode, &k, &gain);
    EXPECT_EQ(mode, HF_MODE_SILENT);
    EXPECT_EQ(gain, 0.0f);
    OnePoleHFDesign(0, 0, 5000, 44100, &mode, &k, &gain);
    EXPECT_EQ(mode, HF_MODE_PASS);
    EXPECT_EQ(gain, 1.0f);
    OnePoleHFDesign(-600, 0, 5000, 44100, &mode, &k, &gain);
    EXPECT_EQ(mode, HF_MODE_GAIN);
    EXPECT_NEAR(gain, 0.5012f, 1e-4);
    for (LONG hf : {-100, -600, -1200, -3000})
    {
        OnePoleHFDesign(0, hf, 5000, 44100, &mode, &k, &gain);
        ASSERT_EQ(mode, HF_MODE_LOWPASS);
        double w = 2 * 3.14159265358979 * 5000 / 44100;
        // Squared magnitude of gain / (1 - k z^-1) at angle w. At DC z is 1, which leaves the gain
        // / (1 - k) checked below.
        double h2 = gain * gain / (1 - 2 * k * std::cos(w) + k * k);
        EXPECT_NEAR(h2, std::pow(10.0, hf / 2000.0), 1e-3) << hf; // |H(f)|^2 = 10^(HF / 2000)
        EXPECT_NEAR(gain / (1 - k), 1.0, 1e-5);                   // unity at DC
    }
    // An HF level above 0 is no boost, and never NaN.
    OnePoleHFDesign(0, 500, 5000, 44100, &mode, &k, &gain);
    EXPECT_FALSE(std::isnan(gain));
    EXPECT_FALSE(std::isnan(k));
}

// The checked-in tables are what the generator writes from its models.
TEST(PanningTables, CheckedInTablesMatchTheGenerator)
{
    std::string tool = std::string(HV_BINARY_DIR) + "/tools/pantables/pantables";
    if (access(tool.c_str(), X_OK) != 0)
    {
        GTEST_SKIP() << "generator not built: " << tool;
    }
    char szPath[] = "/tmp/pantables.XXXXXX";
    int fd = mkstemp(szPath);
    ASSERT_GE(fd, 0);
    // mkstemp has already created the file to reserve its name. The generator opens it by path, so
    // this descriptor is not needed.
    close(fd);
    ASSERT_EQ(std::system((tool + " " + szPath).c_str()), 0);
    auto Read = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    std::string generated = Read(szPath);
    unlink(szPath);
    // The comparison is byte for byte, so a change made by hand to the checked-in file fails here,
    // even in spacing. Change the generator's models and write the file anew instead.
    EXPECT_EQ(generated, Read(std::string(HV_SOURCE_DIR) + "/driver/engine/spatial/PanningTables.cpp"));
}
