// Speaker panner: positions onto the layout's speakers, the power property, the LFE fold, crossfades.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <vector>

#include "EngineObject.h"
#include "EngineRecords.h"
#include "output/SpeakerPanner.h"

namespace
{

// Eight planes of 128 frames, initially zero, in one buffer. The pointers in p refer to this
// object's own data, so a copy would still point into the original.
struct Planes
{
    std::vector<float> data = std::vector<float>(8 * 128);
    float* p[8];
    Planes()
    {
        for (int i = 0; i < 8; i++)
            p[i] = data.data() + 128 * i;
    }
    void Fill(int plane, float v)
    {
        for (int j = 0; j < 128; j++)
            p[plane][j] = v;
    }
};

struct PannerCase
{
    const char* what;
    ULONG ulCode;
    float fAzimuth, fGain;
    // The azimuth after wrapping to within 180 degrees either side of the front, then the indices
    // of the two speakers around it and the gain of each.
    float fWrapped;
    LONG lLower, lUpper;
    float fLowerGain, fUpperGain;
};

class PannerTest : public testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    // Every engine pool block must be returned by the end of a test, so each panner needs its
    // Destroy call.
    void TearDown() override { EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u); }
};

TEST_F(PannerTest, PositionsBecomeSpeakerPairsAndGains)
{
    // For 5.1 at -165: the gap behind the listener runs from 135 to -135, 90 degrees wide, and
    // -165 lies 60 degrees into it. The fraction is 2/3, so the lower speaker gets sqrt(1/3) and
    // the upper sqrt(2/3).
    const float s13 = std::sqrt(1.0f / 3), s23 = std::sqrt(2.0f / 3);
    const PannerCase cases[] = {
        {"540 wraps to 180 (between the surrounds of 7 speakers: 165 and -165)", SPEAKER_CODE_STEREO, 540, 1,
         180, 6, 5, std::sqrt(0.5f), std::sqrt(0.5f)},
        {"-200 wraps to 160", SPEAKER_CODE_7POINT1, -200, 1, 160, 3, 6, std::sqrt(1 - 25.0f / 30),
         std::sqrt(25.0f / 30)},
        {"a channel on a speaker", SPEAKER_CODE_5POINT1, 45, 1, 45, 1, 1, 1, 1e-12f},
        {"5.1 at -165: right and left surround", SPEAKER_CODE_5POINT1, -165, 1, -165, 3, 2, s13, s23},
        {"zero gain floors both speakers", SPEAKER_CODE_5POINT1, 10, 0, 10, 4, 1, 1e-12f, 1e-12f},
        {"quad, front centre between L and R", SPEAKER_CODE_QUAD, 0, 2, 0, 0, 1, 2 * std::sqrt(0.5f),
         2 * std::sqrt(0.5f)},
        {"an unlisted code pans as stereo", 12, -45, 1, -45, 0, 0, 1, 1e-12f},
    };
    for (const PannerCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CSpeakerPanner* p = new CSpeakerPanner(8, c.ulCode);
        ASSERT_EQ(p->Allocate(), 1u);
        p->SetSpeakerPosition(0, c.fAzimuth, c.fGain);
        Planes planes;
        ASSERT_EQ(p->ProcessBlock(planes.p, 128), 1u);
        EXPECT_FLOAT_EQ(p->ChannelAzimuth(0), c.fWrapped);
        EXPECT_EQ(p->NewRoute(0).lLower, c.lLower);
        EXPECT_EQ(p->NewRoute(0).lUpper, c.lUpper);
        // The tolerance is far above the 1e-12 floor, so a floored gain and a true zero both pass.
        EXPECT_NEAR(p->NewRoute(0).fLower, c.fLowerGain, 1e-6);
        EXPECT_NEAR(p->NewRoute(0).fUpper, c.fUpperGain, 1e-6);
        p->Destroy();
    }
}

TEST_F(PannerTest, SquaredGainsSumToTheSquaredInputGain)
{
    const ULONG codes[] = {SPEAKER_CODE_STEREO, SPEAKER_CODE_QUAD, SPEAKER_CODE_5POINT1,
                           SPEAKER_CODE_7POINT1};
    for (ULONG code : codes)
    {
        CSpeakerPanner* p = new CSpeakerPanner(8, code);
        ASSERT_EQ(p->Allocate(), 1u);
        Planes planes;
        // The sweep goes past a full turn on both sides, so wrapping is covered as well. The gain
        // varies with it, from 0.25 near the front to about 1.25 at the ends.
        for (float a = -400; a <= 400; a += 7.3f)
        {
            float g = 0.25f + std::fabs(a) / 400;
            p->SetSpeakerPosition(3, a, g);
            p->ProcessBlock(planes.p, 16);
            const CSpeakerPanner::Route& r = p->NewRoute(3);
            // A position at fraction t between two speakers gets gains g * sqrt(1 - t) and g *
            // sqrt(t), whose squares add up to g * g. The tolerance scales with that sum.
            EXPECT_NEAR(r.fLower * r.fLower + r.fUpper * r.fUpper, g * g, 1e-5 * g * g) << code << " " << a;
        }
        p->Destroy();
    }
}

TEST_F(PannerTest, LayoutsAndTheLfe)
{
    struct
    {
        ULONG ulCode;
        ULONG ulSpeakers;
        ULONG ulFold;
    } const layouts[] = {{SPEAKER_CODE_HEADPHONES, 7, 1}, {SPEAKER_CODE_STEREO, 7, 1},
                         {SPEAKER_CODE_QUAD, 4, 1},       {SPEAKER_CODE_SURROUND, 4, 1},
                         {SPEAKER_CODE_5POINT1, 5, 0},    {SPEAKER_CODE_7POINT1, 7, 0},
                         {SPEAKER_CODE_4_1_IN_SIX, 4, 0}, {SPEAKER_CODE_2_1_IN_SIX, 7, 0}};
    for (const auto& l : layouts)
    {
        CSpeakerPanner* p = new CSpeakerPanner(8, l.ulCode);
        ASSERT_EQ(p->Allocate(), 1u);
        // With eight engine channels, stereo and headphones pan over a virtual ring of seven
        // speakers rather than two.
        EXPECT_EQ(p->SpeakerCount(), l.ulSpeakers) << l.ulCode;
        EXPECT_EQ(p->FoldsLfe(), l.ulFold) << l.ulCode;
        // Every channel at its default place, the LFE at gain 1.
        for (ULONG c = 0; c < 7; c++)
            p->SetSpeakerPosition(c, p->ChannelAzimuth(c), 1.0f);
        // The LFE is channel 7 in calls to the panner but plane 5 in the audio. Its azimuth has no
        // effect on the fold, which reaches left and right equally.
        p->SetSpeakerPosition(7, 90, 1.0f);
        Planes planes;
        planes.Fill(5, 1000.0f);
        planes.Fill(0, 100.0f);
        p->ProcessBlock(planes.p, 128);
        // Layouts without an LFE output add it to both fronts at -3 dB, 1000 * 0.70795 = 707.95,
        // and clear its plane. Left therefore holds 100 + 707.95.
        if (l.ulFold)
        {
            EXPECT_EQ(planes.p[5][10], 0.0f);
            EXPECT_NEAR(planes.p[0][10], 100.0f + 707.95f, 0.01f);
            EXPECT_NEAR(planes.p[1][10], 707.95f, 0.01f);
        }
        else
        {
            EXPECT_FLOAT_EQ(planes.p[5][10], 1000.0f);
            EXPECT_NEAR(planes.p[0][10], 100.0f, 1e-3f);
        }
        p->Destroy();
    }
    // Six engine channels: five panned channels on a virtual five-speaker layout.
    CSpeakerPanner* p = new CSpeakerPanner(6, SPEAKER_CODE_STEREO);
    ASSERT_EQ(p->Allocate(), 1u);
    // The LFE is not panned, so six engine channels leave five.
    EXPECT_EQ(p->ChannelCount(), 5u);
    EXPECT_EQ(p->SpeakerCount(), 5u);
    EXPECT_EQ(p->SpeakerAzimuth(4), 0.0f);
    p->Destroy();
}

TEST_F(PannerTest, OversizedBlockLeavesThePlanes)
{
    CSpeakerPanner* p = new CSpeakerPanner(8, SPEAKER_CODE_5POINT1);
    ASSERT_EQ(p->Allocate(), 1u);
    // Planes has room for only 128 frames each, so this test lays out its own buffer with a stride
    // of 129.
    std::vector<float> big(8 * 129, 3.0f);
    float* pp[8];
    for (int i = 0; i < 8; i++)
        pp[i] = big.data() + 129 * i;
    EXPECT_EQ(p->ProcessBlock(pp, 129), 0u);
    for (float v : big)
        ASSERT_EQ(v, 3.0f);
    p->Destroy();
}

TEST_F(PannerTest, ChangesFadeInOverTheNextBlock)
{
    CSpeakerPanner* p = new CSpeakerPanner(8, SPEAKER_CODE_5POINT1);
    ASSERT_EQ(p->Allocate(), 1u);
    Planes planes;
    // The first block after Allocate starts at the given place: channel 0 on speaker 0.
    p->SetSpeakerPosition(0, -45, 1.0f);
    planes.Fill(0, 1.0f);
    p->ProcessBlock(planes.p, 128);
    // Sample 64 is already at full level, which shows that the first block does not fade in.
    EXPECT_NEAR(planes.p[0][64], 1.0f, 1e-6);
    // Two moves before one block: both are heard, faded from the last block's state.
    p->SetSpeakerPosition(0, 45, 1.0f);
    p->SetSpeakerPosition(1, -45, 1.0f);
    planes.Fill(0, 1.0f);
    planes.Fill(1, 2.0f);
    p->ProcessBlock(planes.p, 128);
    for (int j : {0, 32, 64, 127})
    {
        // The weight starts at 0 and reaches 127/128 at the end of the block. At j = 32 it is
        // 0.25, so plane 0 holds 0.75 * 1 + 0.25 * 2 = 1.25 and plane 1 holds 0.75 * 2 + 0.25 * 1
        // = 1.75.
        float w = j / 128.0f;
        EXPECT_NEAR(planes.p[0][j], (1 - w) * 1.0f + w * 2.0f + (j == 0 ? 1e-12f : 0), 1e-5) << j;
        EXPECT_NEAR(planes.p[1][j], (1 - w) * 2.0f + w * 1.0f, 1e-5) << j;
    }
    // The next block holds the new state.
    planes.Fill(0, 1.0f);
    // The planes are processed in place, so the input has to be written again before each block.
    planes.Fill(1, 2.0f);
    p->ProcessBlock(planes.p, 128);
    EXPECT_NEAR(planes.p[0][5], 2.0f, 1e-5);
    EXPECT_NEAR(planes.p[1][5], 1.0f, 1e-5);
    // Non-finite positions are ignored.
    p->SetSpeakerPosition(0, INFINITY, 1.0f);
    // The azimuth is valid here and only the gain is not. The whole call must be dropped, or the
    // azimuth would read 0 instead of 45.
    p->SetSpeakerPosition(0, 0, NAN);
    p->ProcessBlock(planes.p, 128);
    EXPECT_FLOAT_EQ(p->ChannelAzimuth(0), 45.0f);
    p->Destroy();
}

} // namespace
