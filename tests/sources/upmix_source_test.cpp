// The stereo bus's upmix source: the Dual2D gains and spread over each speaker layout, through the graph to
// the output's device order (L, R, C, LFE, Ls, Rs, Lb, Rb).
#include <cmath>

#include "../engine_core/engine_fixture.h"
#include "UpmixSource.h"

TEST(Dual2D, GainsAndOutOfRangeBlocks)
{
    // {1, 7, 3}: front 0.7071, surround 0.7071, centre 0.5345, front with centre 0.5976.
    CUpmixSource::DUAL2D_GAINS g = CUpmixSource::Dual2DGains({1, 7, 3});
    EXPECT_NEAR(g.fFront, 0.7071, 1e-4);
    EXPECT_NEAR(g.fSurround, 0.7071, 1e-4);
    EXPECT_NEAR(g.fCentre, 0.5345, 1e-4);
    EXPECT_NEAR(g.fFrontWithCentre, 0.5976, 1e-4);
    EXPECT_NEAR(g.fSurround71, 0.7079 * 0.7071, 1e-4);
    // Past the ranges the block counts as the range ends: no NaN reaches the mix.
    struct Case
    {
        Dual2DParams params;
        Dual2DParams clamped;
    } aCases[] = {
        {{1, 15, 3}, {1, 14, 3}}, {{1, 7, 8}, {1, 7, 7}}, {{1, 0xFFFFFFFF, 0xFFFFFFFF}, {1, 14, 7}}};
    for (const Case& c : aCases)
    {
        CUpmixSource::DUAL2D_GAINS a = CUpmixSource::Dual2DGains(c.params);
        CUpmixSource::DUAL2D_GAINS b = CUpmixSource::Dual2DGains(c.clamped);
        for (float f : {a.fFront, a.fSurround, a.fCentre, a.fFrontWithCentre, a.fSurround71})
        {
            EXPECT_FALSE(std::isnan(f));
        }
        EXPECT_EQ(a.fFront, b.fFront);
        EXPECT_EQ(a.fCentre, b.fCentre);
    }
}

class UpmixTest : public EngineTest
{
};

TEST_F(UpmixTest, StereoBusSpreadByLayout)
{
    const float L = -1400, R = 2600;
    CUpmixSource::DUAL2D_GAINS g = CUpmixSource::Dual2DGains({1, 7, 3});
    auto Q = [](float f) { return static_cast<SHORT>(std::lround(f)); };
    struct Case
    {
        ULONG ulCode;
        ULONG ulDual2D;
        std::vector<float> device; // expected in the device order L, R, C, LFE, Ls, Rs, Lb, Rb
    } aCases[] = {
        {4, 1, {L, R}},                                                         // stereo: nothing to spread
        {3, 1, {g.fFront * L, g.fFront * R, g.fSurround * L, g.fSurround * R}}, // quad: L R Ls Rs
        {6,
         1,
         {g.fFrontWithCentre * L, g.fFrontWithCentre * R, g.fCentre * (L + R), 0, g.fSurround * L,
          g.fSurround * R}},
        {6, 0, {L, R, 0, 0, 0, 0}}, // switch off: surround, centre and LFE silent
        {7,
         1,
         {g.fFrontWithCentre * L, g.fFrontWithCentre * R, g.fCentre * (L + R), 0, g.fSurround71 * L,
          g.fSurround71 * R, g.fSurround71 * L, g.fSurround71 * R}},
    };
    for (const Case& c : aCases)
    {
        m_pEngine->SetDual2D(c.ulDual2D);
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        const float afLevels[8] = {L, R, 0, 0, 0, 0, 0, 0};
        CTestSource source(afLevels);
        ASSERT_EQ(m_pImpl->Link(m_pImpl->StereoBus(), &source, 48000, 0, 0), S_OK);
        Pass();
        const SHORT* ps = m_Host.m_pOutput->Samples16();
        size_t n = c.device.size();
        for (size_t ch = 0; ch < n; ch++)
        {
            EXPECT_NEAR(ps[n * 100 + ch], Q(c.device[ch]), 1) << "code " << c.ulCode << " channel " << ch;
        }
        m_pEngine->Stop();
    }
}
