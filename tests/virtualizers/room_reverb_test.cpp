// Room reverb: parameter clamps, silence at the room level's floor, and the late reverb's decay time
// measured on an impulse's energy decay curve.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <vector>

#include "EngineObject.h"
#include "output/RoomReverb.h"

namespace
{

// The values are given by position, so a field added to RoomReverbParams anywhere but at the end
// would shift the ones after it.
RoomReverbParams Loud()
{
    // Everything audible: levels at their tops, a 1 s decay.
    return {0, 0, 0.0f, 1.0f, 0.99f, 1000, 0.02f, 2000, 0.01f, 100.0f, 100.0f, 5000.0f};
}

class RoomReverbTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        m_pReverb = new CRoomReverb();
        ASSERT_NE(m_pReverb, nullptr);
        ASSERT_EQ(m_pReverb->Init(48000, 1, 0, 128), 0u);
    }
    void TearDown() override
    {
        // The reverb has to go before the pools are counted, or its own buffers would show up as
        // leaks.
        delete m_pReverb;
        EXPECT_EQ(KsimPoolOutstandingBlocks(kRoomReverbPoolTag), 0u);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u);
    }
    // Runs blocks; the first block's left send starts with an impulse of `impulse`. Returns the four
    // returns, one vector each.
    std::vector<std::vector<double>> Run(ULONG blocks, LONG impulse, bool noise = false)
    {
        std::vector<std::vector<double>> out(4);
        LONG left[128], right[128];
        SHORT ret[4][128];
        SHORT* pp[4] = {ret[0], ret[1], ret[2], ret[3]};
        // A fixed seed gives the same noise on each run, so a failure can be repeated.
        unsigned seed = 7;
        for (ULONG b = 0; b < blocks; b++)
        {
            for (int n = 0; n < 128; n++)
            {
                seed = seed * 1103515245u + 12345u;
                // The upper 16 bits give 0 to 65535, and the remainder less 10000 lies between
                // -10000 and 9999. For example 65535 leaves 5535 and becomes -4465.
                left[n] = noise ? LONG(int(seed >> 16) % 20000 - 10000) : 0;
                right[n] = noise ? -left[n] : 0;
            }
            if (b == 0)
                left[0] = impulse;
            // The fifth argument is 0, so the returns are overwritten. Adding would mix in
            // whatever the uninitialised ret held before the first block.
            m_pReverb->Process(left, right, 1, pp, 0, 128);
            for (int k = 0; k < 4; k++)
                out[k].insert(out[k].end(), ret[k], ret[k] + 128);
        }
        return out;
    }
    CRoomReverb* m_pReverb = nullptr;
};

TEST_F(RoomReverbTest, ParametersAreClampedToTheirRanges)
{
    struct Case
    {
        RoomReverbParams given;
        RoomReverbParams expected;
    } cases[] = {
        // Below every range.
        {{-20000, -20000, -1.0f, 0.01f, 0.0f, -20000, -1.0f, -20000, -0.5f, -5.0f, -5.0f, 1.0f},
         {-10000, -10000, 0.0f, 0.1f, 0.1f, -10000, 0.0f, -10000, 0.0f, 0.0f, 0.0f, 20.0f}},
        // Above every range: a 30 s decay is used as 20 s.
        {{100, 100, 11.0f, 30.0f, 3.0f, 2000, 0.5f, 3000, 0.2f, 150.0f, 150.0f, 30000.0f},
         {0, 0, 10.0f, 20.0f, 2.0f, 1000, 0.3f, 2000, 0.1f, 100.0f, 100.0f, 20000.0f}},
        // Inside: kept.
        {{-500, -300, 1.5f, 2.5f, 0.7f, -800, 0.05f, -200, 0.02f, 60.0f, 40.0f, 4000.0f},
         {-500, -300, 1.5f, 2.5f, 0.7f, -800, 0.05f, -200, 0.02f, 60.0f, 40.0f, 4000.0f}},
    };
    for (const Case& c : cases)
    {
        m_pReverb->SetParameters(&c.given);
        // A silent block is processed before the values are read back, so the test does not depend
        // on SetParameters taking effect at once.
        Run(1, 0);
        const RoomReverbParams& e = m_pReverb->Effective();
        EXPECT_EQ(e.lRoom, c.expected.lRoom);
        EXPECT_EQ(e.lRoomHF, c.expected.lRoomHF);
        EXPECT_FLOAT_EQ(e.fRoomRolloff, c.expected.fRoomRolloff);
        EXPECT_FLOAT_EQ(e.fDecayTime, c.expected.fDecayTime);
        EXPECT_FLOAT_EQ(e.fDecayHFRatio, c.expected.fDecayHFRatio);
        EXPECT_EQ(e.lReflections, c.expected.lReflections);
        EXPECT_FLOAT_EQ(e.fReflectionsDelay, c.expected.fReflectionsDelay);
        EXPECT_EQ(e.lReverb, c.expected.lReverb);
        EXPECT_FLOAT_EQ(e.fReverbDelay, c.expected.fReverbDelay);
        EXPECT_FLOAT_EQ(e.fDiffusion, c.expected.fDiffusion);
        EXPECT_FLOAT_EQ(e.fDensity, c.expected.fDensity);
        EXPECT_FLOAT_EQ(e.fHFReference, c.expected.fHFReference);
    }
}

TEST_F(RoomReverbTest, DerivedValuesFollowTheModel)
{
    RoomReverbParams p = Loud();
    p.fDecayTime = 2.0f; // D = (2 - 1) x (2 - 1) x 5 = 5
    p.lRoomHF = -600;
    m_pReverb->SetParameters(&p);
    Run(1, 0);
    const double t[4] = {-0.361, 0.273, 1.046, 0.838};
    for (ULONG i = 0; i < 4; i++)
    {
        ULONG expected = ULONG(5.0 * (1.0 + 1.2 * t[i]) * 48000 / 330) & ~7u;
        EXPECT_EQ(m_pReverb->LineLength(i), expected) << i;
        // Sixty decibels are a factor of 10^-3 in amplitude, spread over the passes that fit into
        // the decay time. A line of 408 samples at 2 s takes 408 / 96000 of that per pass, a gain
        // of about 0.971. The check compares it scaled by 32768 and allows one step of rounding.
        double g = std::pow(10.0, -3.0 * expected / (48000.0 * 2.0));
        EXPECT_NEAR(m_pReverb->FeedbackGain(i), g * 32768, 1.0) << i;
        EXPECT_EQ(m_pReverb->EarlyDelay(i, 0) % 16, 0u);
    }
    // 0.02 s of reflections delay plus 40 x 48000 / 11025 samples, down to a multiple of 16.
    EXPECT_EQ(m_pReverb->EarlyDelay(0, 0), (960u + 174u) & ~15u);
    // Reflections +1000 mB with Room 0: limited to just under one.
    EXPECT_EQ(m_pReverb->EarlyGain(0, 0), 32763);
    EXPECT_GT(m_pReverb->RoomHfCoefficient(), 0);

    // RoomHF at 0 mB needs no filter (the coefficient's formula divides by zero there).
    p.lRoomHF = 0;
    // The same reverb is used again, so the positive coefficient from -600 mB must be replaced by
    // 0 and not just left as it was.
    m_pReverb->SetParameters(&p);
    Run(1, 0);
    EXPECT_EQ(m_pReverb->RoomHfCoefficient(), 0);
}

TEST_F(RoomReverbTest, RoomAtItsFloorSilencesEveryReturn)
{
    RoomReverbParams p = Loud();
    p.lRoom = -10000;
    m_pReverb->SetParameters(&p);
    // Noise on both sends as well as the impulse, for 5120 samples or about 107 ms. This is well
    // past the 20 ms and 10 ms delays set in Loud, so the zeros are not merely a signal that has
    // yet to arrive.
    auto out = Run(40, 32767, true);
    for (int k = 0; k < 4; k++)
        for (double v : out[k])
            ASSERT_EQ(v, 0.0) << "return " << k;
}

TEST_F(RoomReverbTest, ImpulseDecaysBySixtyDecibelsInTheDecayTime)
{
    for (float decay : {1.0f, 2.0f})
    {
        // A new reverb for each decay time, as the tail of the previous run would otherwise add to
        // the energy measured here. TearDown deletes the last one.
        delete m_pReverb;
        m_pReverb = new CRoomReverb();
        ASSERT_EQ(m_pReverb->Init(48000, 1, 0, 128), 0u);
        RoomReverbParams p = Loud();
        p.lReflections = -10000; // the late reverb alone
        p.fDecayTime = decay;
        m_pReverb->SetParameters(&p);
        // Twice the decay time, 750 blocks for 1 s, so that the -60 dB point lies well inside the
        // recording.
        ULONG blocks = ULONG(decay * 2 * 48000 / 128);
        auto out = Run(blocks, 32767);
        // Schroeder's energy decay curve of the four returns together.
        size_t n = out[0].size();
        std::vector<double> edc(n + 1, 0.0);
        // Summing from the end gives the energy still to come at each sample. The index is
        // unsigned, so it is tested before it is decreased: the loop ends after sample 0 without
        // wrapping.
        for (size_t i = n; i-- > 0;)
            edc[i] = edc[i + 1] + out[0][i] * out[0][i] + out[1][i] * out[1][i] + out[2][i] * out[2][i] +
                     out[3][i] * out[3][i];
        ASSERT_GT(edc[0], 0.0);
        // If the curve never falls by 60 dB, cross stays at the end and gives about twice the
        // decay time, which fails the check below.
        size_t cross = n;
        // The tiny addend keeps the logarithm finite where no energy is left: it gives -300 dB
        // there.
        for (size_t i = 0; i < n; i++)
            if (10 * std::log10(edc[i] / edc[0] + 1e-30) <= -60.0)
            {
                cross = i;
                break;
            }
        double seconds = cross / 48000.0;
        EXPECT_NEAR(seconds, decay, 0.15 * decay) << "decay " << decay;
    }
}

TEST_F(RoomReverbTest, RefusesLongerBlocksAndAddsWhereAsked)
{
    RoomReverbParams p = Loud();
    m_pReverb->SetParameters(&p);
    // Only the first sample is 20000, the rest are zero. The arrays hold 129 samples so that the
    // call with one sample too many still gets buffers of the length it names.
    LONG send[129] = {20000};
    SHORT ret[4][129] = {};
    SHORT* pp[4] = {ret[0], ret[1], ret[2], ret[3]};
    EXPECT_EQ(m_pReverb->Process(send, send, 1, pp, 0, 129), 0u);
    // A full-scale existing value plus a return saturates instead of wrapping.
    for (int n = 0; n < 128; n++)
        ret[0][n] = 32767;
    // Here the fifth argument is 1, so each block is added to what the returns already hold.
    for (int b = 0; b < 4; b++)
        m_pReverb->Process(send, send, 1, pp, 1, 128);
    bool anyBelow = false;
    for (int n = 0; n < 128; n++)
        anyBelow |= ret[0][n] < 0;
    EXPECT_FALSE(anyBelow);
}

} // namespace

namespace
{
TEST(RoomReverbInit, AFailedAllocationReportsOneAndKeepsNothing)
{
    KsimReset(KsimDeterministic);
    // Each round lets a later allocation of Init fail, from the first to the sixth, so the
    // clean-up is tested with more buffers already in hand each time.
    for (ULONG nth = 1; nth <= 6; nth++)
    {
        CRoomReverb reverb;
        KsimPoolFailNth(nth);
        EXPECT_EQ(reverb.Init(48000, 1, 0, 128), 1u) << nth;
        KsimPoolFailNth(0);
        // The reverb still exists at this point, so its destructor has not helped: Init itself
        // must have freed what it had allocated.
        EXPECT_EQ(KsimPoolOutstandingBlocks(kRoomReverbPoolTag), 0u) << nth;
    }
}
} // namespace
