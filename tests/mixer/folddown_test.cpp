// Fold-down matrices: an impulse per input plane, for every mode, engine channel count and virtualiser
// state, against the matrices written out from the layout tables.
#include <gtest/gtest.h>

#include <array>
#include <string.h>

#include "FoldDown.h"
#include "fold_reference.h"

using namespace foldref;

namespace
{

// Checks the fold-downs by measurement: Measure drives one input plane at a time with ones, runs
// the chosen family in place and reads each output plane as one column of a gain matrix. The main
// test compares that matrix with Expected over every listed combination. Two further tests cover
// the choice of family by FoldDown and the filling of the back planes.
Matrix Measure(Family f, const FoldDownCase& c)
{
    Matrix m{};
    for (ULONG in = 0; in < c.ulEngineChannels; in++)
    {
        // Zeroed again for each input because the fold overwrites the planes; leftovers would leak
        // into the next column. All eight planes are passed even when the engine has six channels.
        float afPlanes[8][4] = {};
        float* apPlanes[8];
        for (int p = 0; p < 8; p++)
        {
            apPlanes[p] = afPlanes[p];
        }
        for (float& x : afPlanes[in])
        {
            x = 1.0f;
        }
        switch (f)
        {
        case BASIC:
            FoldDownBasic(apPlanes, 4, c);
            break;
        case BLEND:
            FoldDownDolbyBlend(apPlanes, 4, c);
            break;
        case DOLBY:
            FoldDownDolby(apPlanes, 4, c);
            break;
        case WIDE:
            FoldDownWide(apPlanes, 4, c);
            break;
        }
        for (int out = 0; out < 8; out++)
        {
            // With an input of 1 the output value is the gain itself. Reading the last of the four
            // samples shows that the fold reached the end of the block.
            m[out][in] = afPlanes[out][3];
        }
    }
    return m;
}

TEST(FoldDown, MatrixForEveryModeChannelCountAndVirtualizerState)
{
    for (Family f : {BASIC, BLEND, DOLBY, WIDE})
    {
        // Mode 7 has no branch of its own in Expected, so without the virtualiser it checks that
        // the planes pass unchanged.
        for (ULONG mode : {1u, 3u, 4u, 5u, 6u, 7u, 19u, 20u})
        {
            for (ULONG n : {6u, 8u})
            {
                for (bool v : {false, true})
                {
                    Matrix measured = Measure(f, {mode, n, v});
                    Matrix expected = Expected(f, mode, n, v);
                    for (ULONG out = 0; out < 8; out++)
                    {
                        // Stops at n because Measure leaves the columns past the engine's channels
                        // at zero, where Expected may hold a gain.
                        for (ULONG in = 0; in < n; in++)
                        {
                            ASSERT_NEAR(measured[out][in], expected[out][in], 1e-6)
                                << "family " << f << " mode " << mode << " N " << n << " V " << v << " out "
                                << out << " in " << in;
                        }
                    }
                }
            }
        }
    }
}

TEST(FoldDown, DispatcherChoosesTheFamily)
{
    // Impulse on Ls of a stereo mode tells the families apart: basic 1, blend a (with b on R), Dolby < 0.
    struct
    {
        // Read by row: without bDolby the result is basic; with bDolby and bFlag it is Dolby
        // whatever bGeometry says; with bDolby alone, bGeometry turns blend into basic.
        BOOL bDolby, bFlag, bGeometry;
        double dLeft, dRight;
    } const cases[] = {
        {FALSE, FALSE, FALSE, 1.0, 0.0},
        {FALSE, TRUE, FALSE, 1.0, 0.0},
        {TRUE, TRUE, FALSE, -0.1388583, 0.07811776},
        {TRUE, TRUE, TRUE, -0.1388583, 0.07811776},
        {TRUE, FALSE, FALSE, a, b},
        {TRUE, FALSE, TRUE, 1.0, 0.0},
    };
    for (const auto& c : cases)
    {
        float afPlanes[8][1] = {};
        float* apPlanes[8];
        for (int p = 0; p < 8; p++)
        {
            apPlanes[p] = afPlanes[p];
        }
        afPlanes[Ls][0] = 1.0f;
        // Mode 4 with eight channels and no virtualiser takes the stereo fold, where Ls reaches L
        // by the same-side gain and R by the cross gain.
        FoldDown(apPlanes, 1, {4, 8, FALSE}, c.bDolby, c.bFlag, c.bGeometry);
        EXPECT_NEAR(afPlanes[L][0], c.dLeft, 1e-6) << c.bDolby << c.bFlag << c.bGeometry;
        EXPECT_NEAR(afPlanes[R][0], c.dRight, 1e-6) << c.bDolby << c.bFlag << c.bGeometry;
    }
}

TEST(FoldDown, FillBacksFromSides)
{
    // The 99s mark the backs: they must be overwritten, since adding would give 806 in Lb. The
    // sides are scaled as well, 1000 x 0.707 = 707, and both planes of a side end up equal.
    float afPlanes[8][1] = {{1}, {2}, {1000}, {-2000}, {5}, {6}, {99}, {99}};
    float* apPlanes[8];
    for (int p = 0; p < 8; p++)
    {
        apPlanes[p] = afPlanes[p];
    }
    FillBacksFromSides(apPlanes, 1);
    EXPECT_FLOAT_EQ(afPlanes[Ls][0], 707.0f);
    EXPECT_FLOAT_EQ(afPlanes[Lb][0], 707.0f);
    EXPECT_FLOAT_EQ(afPlanes[Rs][0], -1414.0f);
    EXPECT_FLOAT_EQ(afPlanes[Rb][0], -1414.0f);
    EXPECT_EQ(afPlanes[C][0], 5.0f);
}

} // namespace
