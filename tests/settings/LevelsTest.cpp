// Level conversions against their tables and the values the driver relies on.
#include "Levels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cmath>

namespace
{

// Turns decibels into the fixed-point unit of the conversions, 65536 to the dB. Rounding rather
// than cutting keeps fractions exact: -0.5 becomes -32768.
LONG Db(double dDb)
{
    return LONG(std::lround(dDb * LEVEL_ONE_DB));
}

TEST(LevelsTest, TablesFollowTheirFormulas)
{
    // The index is the attenuation in whole dB and the entries are 24-bit fractions, so 1 dB gives
    // 2^24 x 0.89125 = 14952709. The two ends leave the formula: entry 0 is held at 2^24 - 1, and
    // from 100 on the entry is 0, where the formula would still give 168. The loop therefore runs
    // from 1 to 99.
    EXPECT_EQ(g_aulAttenuationTable[0], 0xFFFFFFu);
    EXPECT_EQ(g_aulAttenuationTable[1], 14952709u);
    EXPECT_EQ(g_aulAttenuationTable[99], 188u);
    EXPECT_EQ(g_aulAttenuationTable[100], 0u);
    EXPECT_EQ(g_aulAttenuationTable[101], 0u);
    for (int k = 1; k <= 99; k++)
    {
        EXPECT_EQ(g_aulAttenuationTable[k], ULONG(std::llround(std::ldexp(std::pow(10.0, -k / 20.0), 24))))
            << k;
    }
    // The bias lets negative dB values index the table. Unity is 2^21 = 2097152; the entries at
    // -100 and 19 are fixed end marks outside the formula.
    EXPECT_EQ(g_aulBoostTable[-100 + BOOST_TABLE_BIAS], 0u);
    EXPECT_EQ(g_aulBoostTable[-99 + BOOST_TABLE_BIAS], 24u);
    EXPECT_EQ(g_aulBoostTable[0 + BOOST_TABLE_BIAS], 2097152u);
    EXPECT_EQ(g_aulBoostTable[18 + BOOST_TABLE_BIAS], 16658270u);
    EXPECT_EQ(g_aulBoostTable[19 + BOOST_TABLE_BIAS], 0xFFFFFFFFu);
    for (int k = -99; k <= 18; k++)
    {
        EXPECT_EQ(g_aulBoostTable[k + BOOST_TABLE_BIAS],
                  ULONG(std::llround(std::ldexp(std::pow(10.0, k / 20.0), 21))))
            << k;
    }
}

TEST(LevelsTest, KnownConversions)
{
    // The two levels are added before the lookup, so +6 with -6 gives full gain. For -0.5 dB the
    // result is the midpoint of the first two table entries, 61972, where the exact gain would be
    // about 61870.
    struct
    {
        double A;
        double B;
        ULONG Gain;
    } linear[] = {
        {0, 0, 65535}, {-6, 0, 32845}, {0, -6, 32845}, {-20, 0, 6553},  {-50, -50, 0},    {-100, 0, 0},
        {-99, 0, 0},   {-99.5, 0, 0},  {+6, 0, 65535}, {+6, -6, 65535}, {+40, -3, 65535}, {-0.5, 0, 61972},
    };
    for (const auto& c : linear)
    {
        EXPECT_EQ(DbToLinear(Db(c.A), Db(c.B)), c.Gain) << c.A << " + " << c.B;
    }
    // Unity is 4096 here, so 6 dB gives 8172, and 30 dB stays at the 18 dB value.
    struct
    {
        double A;
        ULONG Gain;
    } boost[] = {{0, 4096}, {6, 8172}, {-6, 2052}, {18, 32536}, {30, 32536}, {-100, 0}, {-120, 0}};
    for (const auto& c : boost)
    {
        EXPECT_EQ(DbToLinearBoost(Db(c.A)), c.Gain) << c.A;
    }
    // The bit pattern is the float one step above 1/65536, which makes an exact comparison
    // possible.
    const float fTop = float(0xFFFF) * std::bit_cast<float>(0x37800001u);
    EXPECT_EQ(DbToGain(0), fTop);
    EXPECT_EQ(DbToGain(Db(3)), fTop);
    EXPECT_FLOAT_EQ(DbToGain(0), 0.99998486f);
    EXPECT_EQ(DbToGain(Db(-100)), 0.0f);
    EXPECT_NEAR(DbToGain(Db(-6)), 32845 * 1.5258791e-05f, 1e-7f);
}

TEST(LevelsTest, ExtremeSumsNeitherOverflowNorReadOutsideTheTable)
{
    // INT32_MAX twice does not fit in 32 bits. INT32_MIN with INT32_MAX would add up to -1, almost
    // full gain, yet silence must win.
    EXPECT_EQ(DbToLinear(INT32_MAX, INT32_MAX), 65535u);
    EXPECT_EQ(DbToLinear(INT32_MAX, -Db(3)), 65535u);
    EXPECT_EQ(DbToLinear(INT32_MIN, INT32_MAX), 0u);
    EXPECT_EQ(DbToLinear(INT32_MIN, INT32_MIN), 0u);
    EXPECT_EQ(DbToLinearBoost(INT32_MAX), 32536u);
    EXPECT_EQ(DbToLinearBoost(INT32_MIN), 0u);
    EXPECT_EQ(DbToGain(INT32_MAX), DbToGain(0));
    EXPECT_EQ(DbToGain(INT32_MIN), 0.0f);
}

// Every 1/256 dB step from -100 dB to the top: never rising as the level falls, and within 0.2 % of the exact
// gain where the gain is large enough to tell.
TEST(LevelsTest, SweepFromMinus100DbIsMonotoneAndClose)
{
    ULONG ulLinear = 0, ulBoost = 0;
    float fGain = 0.0f;
    for (LONG l = LEVEL_SILENCE; l <= 18 * LEVEL_ONE_DB; l += 256)
    {
        const ULONG ulL = DbToLinear(l, 0);
        const ULONG ulB = DbToLinearBoost(l);
        const float fG = DbToGain(l);
        ASSERT_GE(ulL, ulLinear) << l;
        ASSERT_GE(ulB, ulBoost) << l;
        ASSERT_GE(fG, fGain) << l;
        ulLinear = ulL;
        ulBoost = ulB;
        fGain = fG;
        const double dDb = double(l) / LEVEL_ONE_DB;
        // DbToLinear stops rising at 0 dB, so the exact value is held there too.
        const double dExact = std::pow(10.0, (dDb > 0 ? 0 : dDb) / 20.0);
        if (dDb > -60 && dDb <= 0)
        {
            // Halfway between whole dB steps the result is about 0.17 % high, just inside the
            // limit. The extra 1 covers the cut to an integer, which weighs more as the gain
            // falls.
            EXPECT_NEAR(ulL, dExact * 65535, dExact * 65535 * 0.002 + 1) << dDb;
        }
        if (dDb > -60 && dDb < 18)
        {
            const double dBoost = std::pow(10.0, dDb / 20.0) * 4096;
            EXPECT_NEAR(ulB, dBoost, dBoost * 0.002 + 1) << dDb;
        }
    }
    EXPECT_EQ(ulLinear, 65535u);
    EXPECT_EQ(ulBoost, 32536u);
}

} // namespace
