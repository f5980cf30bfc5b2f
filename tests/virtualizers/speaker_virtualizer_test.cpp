// Speaker virtualiser: the ear filter table's given rows, the far-ear offsets per mode, saturation at full
// scale, the back-pair fold, the crosstalk canceller's impulse and the high-pass corner.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <random>
#include <vector>

#include "IAudioNode.h"
#include "output/SpeakerVirtualizer.h"

namespace
{

// Eight planes of up to 128 frames.
struct Planes
{
    std::vector<float> data = std::vector<float>(8 * 128, 0.0f);
    float* p[8];
    Planes()
    {
        for (int i = 0; i < 8; i++)
            p[i] = data.data() + 128 * i;
    }
    void Clear() { std::fill(data.begin(), data.end(), 0.0f); }
};

class SpeakerVirtualizerTest : public testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override
    {
        for (CSpeakerVirtualizer* p : m_made)
            p->Destroy();
        EXPECT_EQ(KsimPoolOutstandingBlocks(kSpeakerVirtualizerPoolTag), 0u);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kRoomReverbPoolTag), 0u);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u);
    }
    CSpeakerVirtualizer* Make(ULONG channels, ULONG speakerMode)
    {
        auto* p = new CSpeakerVirtualizer(channels, nullptr);
        p->NonDelegatingAddRef();
        EXPECT_EQ(p->Init(0, speakerMode, 128, 64), S_OK);
        m_made.push_back(p);
        return p;
    }
    std::vector<CSpeakerVirtualizer*> m_made;
};

TEST(EarFilterTable, HoldsTheGivenRows)
{
    struct Row
    {
        int mode, filter;
        SHORT h[6];
        SHORT delay;
    } rows[] = {
        {0, 0, {0, 5554, 5367, -521, 840, 2271}, 0},      {0, 1, {0, 5554, 5367, -521, 840, 2271}, 0},
        {0, 2, {1484, 2839, 1403, 595, 1300, 934}, 12},   {0, 3, {1923, 10503, 3229, 159, 1815, -514}, 0},
        {0, 4, {52, 968, 1476, 1312, 979, 831}, 17},      {0, 5, {5108, 5258, 1616, -430, 72, 2692}, 0},
        {1, 0, {0, 5471, 5516, -495, 580, 2238}, 0},      {1, 1, {0, 5471, 5516, -495, 580, 2238}, 0},
        {1, 2, {2016, 2996, 1079, 592, 1259, 874}, 11},   {1, 3, {1298, 9848, 4517, -702, 2106, -35}, 0},
        {1, 5, {9828, 2566, -2707, -464, 1638, 5630}, 0},
    };
    for (const Row& r : rows)
    {
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(g_asEarFilters[r.mode][r.filter][k], r.h[k])
                << r.mode << "," << r.filter << " h" << k + 1;
        EXPECT_EQ(g_asEarFilters[r.mode][r.filter][SV_EAR_TAPS], r.delay) << r.mode << "," << r.filter;
    }
    // The one row the design does not show: speakers, surround far ear, 17 samples late.
    EXPECT_EQ(g_asEarFilters[1][4][SV_EAR_TAPS], 17);
}

TEST(EarFilterBank, FarEarStartsItsDelayAfterTheNearEar)
{
    struct Case
    {
        ULONG mode;
        ULONG channel; // 0 L, 3 Ls
        ULONG farDelay;
    } cases[] = {{0, 0, 12}, {1, 0, 11}, {0, 3, 17}, {1, 3, 17}};
    for (const Case& c : cases)
    {
        CEarFilterBank bank;
        bank.Init(c.mode);
        // Five channels of history + 128 samples; one impulse at the block's first sample.
        std::vector<std::vector<SHORT>> ch(5, std::vector<SHORT>(SV_HISTORY + 128, 0));
        ch[c.channel][SV_HISTORY] = 16384;
        const SHORT* pp[5];
        for (int i = 0; i < 5; i++)
            pp[i] = ch[i].data() + SV_HISTORY;
        const SHORT gains[5] = {32767, 32767, 32767, 32767, 32767};
        SHORT left[128], right[128];
        bank.Process(pp, gains, left, right, 128);
        auto first = [](const SHORT* s) {
            for (int i = 0; i < 128; i++)
                if (s[i])
                    return i;
            return -1;
        };
        // Near ear: the first tap (h[1]) one sample late; far ear: its delay later.
        EXPECT_EQ(first(left), 1) << "mode " << c.mode << " channel " << c.channel;
        EXPECT_EQ(first(right), int(1 + c.farDelay)) << "mode " << c.mode << " channel " << c.channel;
    }
}

TEST_F(SpeakerVirtualizerTest, FullScaleSaturatesInsteadOfWrapping)
{
    for (ULONG mode : {0u, 1u})
        for (float level : {32767.0f, -32768.0f, 1e6f})
        {
            CSpeakerVirtualizer* v = Make(8, mode);
            Planes pl;
            float lo = 1e9f, hi = -1e9f;
            for (int b = 0; b < 200; b++)
            {
                for (int c = 0; c < 8; c++)
                    for (int i = 0; i < 128; i++)
                        pl.p[c][i] = level;
                v->ProcessPlanes(pl.p, 128);
                if (b >= 150)
                    for (int c = 0; c < 2; c++)
                        for (int i = 0; i < 128; i++)
                        {
                            lo = std::min(lo, pl.p[c][i]);
                            hi = std::max(hi, pl.p[c][i]);
                        }
            }
            bool positive = level > 0;
            if (mode == 0)
            {
                // Both ears held at the rail, x 1.4.
                EXPECT_NEAR(positive ? lo : hi, positive ? 32767 * 1.4f : -32768 * 1.4f, 300.0f)
                    << "level " << level;
            }
            // With the canceller each output keeps its sign (a wrapped sum would flip it).
            if (positive)
                EXPECT_GT(lo, 0.0f) << "mode " << mode << " level " << level;
            else
                EXPECT_LT(hi, 0.0f) << "mode " << mode << " level " << level;
        }
}

TEST_F(SpeakerVirtualizerTest, BackPairFoldsIntoTheSurroundsAtPointEightAndPointFour)
{
    for (ULONG mode : {0u, 1u})
    {
        CSpeakerVirtualizer* eight = Make(8, mode);
        CSpeakerVirtualizer* surround = Make(8, mode);
        CSpeakerVirtualizer* six = Make(6, mode);
        CSpeakerVirtualizer* silent = Make(6, mode);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-8000.0f, 8000.0f);
        for (int b = 0; b < 20; b++)
        {
            Planes a, s, x, z;
            for (int i = 0; i < 128; i++)
            {
                float lb = u(rng), rb = u(rng);
                a.p[6][i] = x.p[6][i] = lb;
                a.p[7][i] = x.p[7][i] = rb;
                s.p[2][i] = 0.0f + (0.8f * lb + 0.4f * rb);
                s.p[3][i] = 0.0f + (0.4f * lb + 0.8f * rb);
            }
            eight->ProcessPlanes(a.p, 128);
            surround->ProcessPlanes(s.p, 128);
            six->ProcessPlanes(x.p, 128);
            silent->ProcessPlanes(z.p, 128);
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < 128; i++)
                {
                    ASSERT_EQ(a.p[c][i], s.p[c][i]) << "mode " << mode << " block " << b;
                    // A six-channel mix has no back pair: planes 6 and 7 are not read.
                    ASSERT_EQ(x.p[c][i], z.p[c][i]) << "mode " << mode << " block " << b;
                }
        }
    }
}

TEST(CrosstalkCanceller, ImpulseOnLeftReachesRightElevenSamplesLaterInvertedAndLowPassed)
{
    CCrosstalkCanceller x;
    x.Reset();
    std::vector<float> l(64, 0.0f), r(64, 0.0f);
    l[0] = 1.0f;
    x.Process(l.data(), r.data(), 64);
    for (int i = 0; i < 11; i++)
        EXPECT_LT(std::fabs(r[i]), 1e-6f) << i;
    EXPECT_NEAR(r[11], -0.058502197f, 1e-6f);
    // The one-pole: each later sample is the last x (1 - 0.07601929).
    for (int i = 12; i < 22; i++)
        EXPECT_NEAR(r[i], r[i - 1] * (1.0f - 0.07601929f), 1e-6f) << i;
    // And back into the left, inverted again: a positive copy 22 samples after the impulse.
    for (int i = 1; i < 22; i++)
        EXPECT_LT(std::fabs(l[i]), 1e-6f) << i;
    EXPECT_NEAR(l[22], 0.058502197f * 0.058502197f, 1e-6f);
}

// Gain in dB of the cascade for a sine of f Hz (amplitude 16000, the second half of one second).
double HighPassGainDb(const CHighPassCascade& design, double f)
{
    CHighPassCascade hp = design;
    std::vector<SHORT> s(48000);
    double in = 0, out = 0;
    for (size_t i = 0; i < s.size(); i++)
        s[i] = SHORT(std::lround(16000 * std::sin(2 * M_PI * f * i / 48000.0)));
    std::vector<SHORT> x = s;
    hp.Process(x.data(), ULONG(x.size()));
    for (size_t i = 24000; i < s.size(); i++)
    {
        in += double(s[i]) * s[i];
        out += double(x[i]) * x[i];
    }
    return 10 * std::log10(out / in);
}

TEST(HighPassCascade, ThirteenthOrderWithSixHundredFiftyHertzPointOneDecibelDown)
{
    CHighPassCascade hp;
    hp.Design(48000.0, 550.0, 0.1, 500.0, 1.0);
    EXPECT_EQ(hp.Order(), 13u);
    EXPECT_NEAR(HighPassGainDb(hp, 550.0), -0.1, 0.03);
    EXPECT_LT(HighPassGainDb(hp, 500.0), -1.0);
    EXPECT_NEAR(HighPassGainDb(hp, 2000.0), 0.0, 0.02);
    EXPECT_LT(HighPassGainDb(hp, 250.0), -60.0);
}

TEST_F(SpeakerVirtualizerTest, InterfaceInitAndBlockLimits)
{
    CSpeakerVirtualizer* v = Make(2, 1);
    EXPECT_TRUE(v->HasReverb());
    // IUnknown answers the object; anything else is refused with the pointer cleared.
    PVOID pv = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(v->NonDelegatingQueryInterface(IID_IUnknown, &pv), S_OK);
    EXPECT_NE(pv, nullptr);
    static_cast<IUnknown*>(pv)->Release();
    pv = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(v->NonDelegatingQueryInterface(IID_IAudioNode, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    // Initialised once only; more than a block refused, the planes untouched.
    EXPECT_EQ(v->Init(0, 1, 128, 64), E_FAIL);
    Planes pl;
    pl.p[0][0] = 123.0f;
    std::vector<float> big(8 * 256, 5.0f);
    float* pp[8];
    for (int i = 0; i < 8; i++)
        pp[i] = big.data() + 256 * i;
    EXPECT_EQ(v->ProcessPlanes(pp, 129), E_FAIL);
    EXPECT_EQ(big[0], 5.0f);
    // Smaller calls than the block are fine.
    EXPECT_EQ(v->ProcessPlanes(pl.p, 37), S_OK);

    // Out of memory: the buffers (E_FAIL) or the reverb's buffers (E_OUTOFMEMORY); nothing kept.
    for (auto [tag, expected] :
         {std::pair{kSpeakerVirtualizerPoolTag, E_FAIL}, std::pair{kRoomReverbPoolTag, E_OUTOFMEMORY}})
    {
        auto* w = new CSpeakerVirtualizer(2, nullptr);
        w->NonDelegatingAddRef();
        KsimPoolFailTag(tag, TRUE);
        EXPECT_EQ(w->Init(0, 0, 128, 64), expected);
        KsimPoolFailTag(tag, FALSE);
        EXPECT_EQ(w->Uninit(), E_FAIL);
        w->NonDelegatingRelease();
    }
    // Without the reverb's object (the second allocation of Init) it runs without reverb.
    auto* w = new CSpeakerVirtualizer(2, nullptr);
    w->NonDelegatingAddRef();
    KsimPoolFailNth(2);
    EXPECT_EQ(w->Init(0, 0, 128, 64), S_OK);
    KsimPoolFailNth(0);
    EXPECT_FALSE(w->HasReverb());
    EXPECT_EQ(w->ProcessPlanes(pl.p, 128), S_OK);
    w->Destroy();
}

} // namespace
