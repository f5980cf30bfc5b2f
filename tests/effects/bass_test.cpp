// Bass manager and its crossover: the crossover against SciPy, routing by layout and speaker size,
// delays, corner limits.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "output/AllPassCrossover.h"
#include "output/BassManager.h"
#include "EngineObject.h"
#include "EngineSettings.h"
#include "oracle.h"
#include "plane_fixture.h"

namespace
{

// Our crossover's impulse responses (the input guard's constant removed by a second run on silence).
void ImpulseResponses(double f, double fs, size_t n, std::vector<double>* pHigh, std::vector<double>* pLow)
{
    // Both filters get the same corner and start fresh, so their outputs differ only by the
    // impulse's part. The guard's constant appears in both runs and cancels in the subtraction.
    CAllPassCrossover x, z;
    x.Init(f, fs);
    z.Init(f, fs);
    std::vector<float> in(n, 0.0f), zero(n, 0.0f), h(n), l(n), hz(n), lz(n);
    in[0] = 1.0f;
    x.Process(in.data(), h.data(), l.data(), ULONG(n));
    z.Process(zero.data(), hz.data(), lz.data(), ULONG(n));
    pHigh->resize(n);
    pLow->resize(n);
    for (size_t i = 0; i < n; i++)
    {
        (*pHigh)[i] = double(h[i]) - hz[i];
        (*pLow)[i] = double(l[i]) - lz[i];
    }
}

TEST(Crossover, PairIsPowerComplementaryAndSumsToAnAllPassAgainstSciPy)
{
    // SciPy: the prototype half-band pair warped by its own substitution (not our closed form), against
    // our measured responses (the impulse responses' spectra) on one frequency grid; one row per corner.
    const std::string script =
        "corners, hs, ls = x[0], x[1].reshape(len(x[0]), -1), x[2].reshape(len(x[0]), -1)\n"
        "fs = 48000.0\n"
        "y = []\n"
        "for f, h, l in zip(corners, hs, ls):\n"
        "    c = np.sin(np.pi * (0.25 - f / fs)) / np.sin(np.pi * (0.25 + f / fs))\n"
        "    w = np.linspace(0.002, np.pi - 0.002, 200)\n"
        "    u = (np.exp(-1j * w) - c) / (1 - c * np.exp(-1j * w))\n"
        "    A1 = (0.12 + u**2) / (1 + 0.12 * u**2)\n"
        "    A2 = u * (0.5545 + u**2) / (1 + 0.5545 * u**2)\n"
        "    H, L = dtft(h, w), dtft(l, w)\n"
        "    Hc, Lc = dtft(h, [2 * np.pi * f / fs]), dtft(l, [2 * np.pi * f / fs])\n"
        "    y += [np.max(np.abs(H - (A1 - A2) / 2)), np.max(np.abs(L - (A1 + A2) / 2)),\n"
        "          np.max(np.abs(np.abs(H)**2 + np.abs(L)**2 - 1)), np.max(np.abs(np.abs(H + L) - 1)),\n"
        "          np.max(np.abs(np.angle((H + L) / A1))), 20 * np.log10(abs(Hc[0])), 20 * "
        "np.log10(abs(Lc[0]))]\n";
    // 40 and 1000 Hz are the lowest and highest corners the bass manager accepts. 12000 Hz is a
    // quarter of 48 kHz, where the script's c is sin(0) / sin(pi / 2) = 0 and the warp vanishes.
    const std::vector<double> corners = {40.0, 100.0, 250.0, 1000.0, 12000.0};
    std::vector<double> hs, ls;
    for (double f : corners)
    {
        std::vector<double> h, l;
        ImpulseResponses(f, 48000, 8192, &h, &l);
        // The script reshapes each flat list into one row per corner, so every response must have
        // the same length and follow the order of corners.
        hs.insert(hs.end(), h.begin(), h.end());
        ls.insert(ls.end(), l.begin(), l.end());
    }
    std::vector<double> y = oracle::Run("crossover", script, {corners, hs, ls});
    // Seven figures come back per corner. A failed script returns an empty vector, so this has to
    // stop the test before y is indexed.
    ASSERT_EQ(y.size(), 7 * corners.size());
    for (size_t i = 0; i < corners.size(); i++)
    {
        SCOPED_TRACE(corners[i]);
        const double* r = &y[7 * i];
        EXPECT_LT(r[0], 1e-4) << "high band against the warped prototype";
        EXPECT_LT(r[1], 1e-4) << "low band against the warped prototype";
        EXPECT_LT(r[2], 1e-4) << "|H|^2 + |L|^2 = 1";
        EXPECT_LT(r[3], 1e-4) << "H + L is an all-pass: flat magnitude";
        // With H = (A1 - A2) / 2 and L = (A1 + A2) / 2 the sum is A1 alone, so dividing by A1
        // should leave an angle of zero.
        EXPECT_LT(r[4], 1e-3) << "H + L has the first all-pass's phase (radians)";
        // Power-complementary bands that are equal at the corner each carry half the power there:
        // 10 * log10(0.5) = -3.01 dB.
        EXPECT_NEAR(r[5], -3.01, 0.02) << "high band at the corner";
        EXPECT_NEAR(r[6], -3.01, 0.02) << "low band at the corner";
    }
}

TEST(Crossover, QuarterRateIsThePrototypeAndTheBandEdges)
{
    // At 12000 / 48000 the warp is 0 and u becomes a plain one-sample delay. The first section
    // then keeps only 0.12 and the second only 0.5545, and the remaining coefficients are zero.
    CAllPassCrossover x;
    x.Init(12000, 48000);
    double c[5];
    x.Coefficients(c);
    EXPECT_NEAR(x.Warp(), 0.0, 1e-15);
    EXPECT_NEAR(c[0], 0.12, 1e-15);
    EXPECT_NEAR(c[1], 0.0, 1e-15);
    EXPECT_NEAR(c[2], 0.0, 1e-15);
    EXPECT_NEAR(c[3], 0.5545, 1e-15);
    EXPECT_NEAR(c[4], 0.0, 1e-15);
    // DC stays in the low band, fs/2 goes to the high band.
    x.Init(200, 48000);
    std::vector<float> dc(4096, 1000.0f), nyq(4096), h(4096), l(4096);
    for (size_t i = 0; i < nyq.size(); i++)
        nyq[i] = i & 1 ? -1000.0f : 1000.0f;
    // At DC u = 1, so A1 = A2 = 1, which gives L = 1 and H = 0. Only the last of the 4096 samples
    // is checked, after the start-up transient has died away.
    x.Process(dc.data(), h.data(), l.data(), 4096);
    EXPECT_NEAR(l[4095], 1000.0f, 0.01f);
    EXPECT_NEAR(h[4095], 0.0f, 0.01f);
    x.Init(200, 48000);
    x.Process(nyq.data(), h.data(), l.data(), 4096);
    // At fs/2 u = -1, so A1 = 1 and A2 = -1, which gives H = 1 and L = 0. Sample 4095 of the input
    // is -1000, hence the absolute value.
    EXPECT_NEAR(std::fabs(h[4095]), 1000.0f, 0.05f);
    EXPECT_NEAR(l[4095], 0.0f, 0.05f);
}

// Holds one bass manager at a time. Run feeds it tones in place through the shared planes and
// collects the output, and Amplitude then measures one tone in what Run collected.
class BassTest : public EffectPlanesTest
{
  protected:
    void TearDown() override
    {
        // The pointer is null when a test has destroyed its manager itself or when the last Make
        // was refused.
        if (m_pBass)
            m_pBass->Destroy();
        EffectPlanesTest::TearDown();
    }
    // Overwrites m_pBass without destroying the old manager, so a test that makes a second one
    // must call Destroy first. Returns null for a refused layout. The corner is 100 Hz throughout.
    CBassManager* Make(ULONG ulMain, ULONG ulLfe, ULONG ulRate = 48000)
    {
        m_pBass =
            static_cast<CBassManager*>(CreateBassManager(m_pSettings, ulMain, ulLfe, 100.0f, ulRate, 0, 1));
        return m_pBass;
    }
    // Tones per plane: bass (50 Hz) and treble (3 kHz) amplitudes, `blocks` blocks; the output is kept.
    void Run(const float (&bass)[8], const float (&treble)[8], int blocks)
    {
        for (auto& o : m_Out)
            o.clear();
        for (int b = 0; b < blocks; b++)
        {
            for (int c = 0; c < 8; c++)
                for (int j = 0; j < 128; j++)
                {
                    // Time counts from the start of the run, so the tones continue without a phase
                    // jump from block to block. The planes are refilled for each block because
                    // ProcessBlock overwrites them.
                    double t = (b * 128 + j) / 48000.0;
                    m_apPlanes[c][j] = float(bass[c] * std::sin(2 * M_PI * 50 * t) +
                                             treble[c] * std::sin(2 * M_PI * 3000 * t));
                }
            ASSERT_EQ(m_pBass->ProcessBlock(m_apPlanes, 128), 1u);
            for (int c = 0; c < 8; c++)
                m_Out[c].insert(m_Out[c].end(), m_apPlanes[c], m_apPlanes[c] + 128);
        }
    }
    // Amplitude of the f Hz part of a plane over the last 4800 frames (whole periods of both tones).
    double Amplitude(int plane, double f)
    {
        const std::vector<float>& o = m_Out[plane];
        double s = 0, c = 0;
        // Needs at least 4800 collected frames, as the unsigned subtraction would wrap below that;
        // 200 blocks give 25600. At 48 kHz the window spans 5 periods of 50 Hz and 300 of 3 kHz,
        // so neither tone leaks into the other's sum.
        size_t n0 = o.size() - 4800;
        for (size_t j = n0; j < o.size(); j++)
        {
            double t = j / 48000.0;
            s += std::sin(2 * M_PI * f * t) * o[j], c += std::cos(2 * M_PI * f * t) * o[j];
        }
        // Combining the sine and cosine sums makes the result independent of phase. A tone of
        // amplitude 1000 sums to 1000 * 4800 / 2 = 2400000, and 2 * 2400000 / 4800 gives 1000
        // back.
        return 2 * std::sqrt(s * s + c * c) / 4800;
    }
    std::vector<float> m_Out[8];
    CBassManager* m_pBass = nullptr;
};

TEST_F(BassTest, CornerLimitsAndLayouts)
{
    ASSERT_NE(Make(5, 1), nullptr);
    // Both limits are inclusive, and NaN is refused like a value out of range.
    const std::pair<float, ULONG> corners[] = {{39.0f, 0}, {40.0f, 1}, {1000.0f, 1}, {1001.0f, 0}, {NAN, 0}};
    for (auto [hz, ok] : corners)
    {
        // A refused value must keep the corner in force: starting from 100, the corner reads 100,
        // 40, 1000, 1000, 1000 after the five calls.
        float before = m_pBass->Corner();
        EXPECT_EQ(m_pBass->SetCrossoverFrequency(hz), ok) << hz;
        EXPECT_EQ(m_pBass->Corner(), ok ? hz : before);
    }
    // 20 ms at 48 kHz is 960 frames, and the line holds one more so that the full 20 ms delay
    // fits. At 44.1 kHz it is 882 + 1.
    EXPECT_EQ(m_pBass->DelayLength(), 961u);
    m_pBass->Destroy();
    m_pBass = nullptr;
    EXPECT_EQ(Make(3, 1), nullptr) << "three main channels are refused";
    ASSERT_NE(Make(4, 0, 44100), nullptr) << "quad without an LFE output";
    EXPECT_EQ(m_pBass->DelayLength(), 883u);
}

TEST_F(BassTest, SmallSpeakersBassGoesToTheLfe)
{
    // 5.1, every speaker small, bass management on, compensation off.
    for (ULONG s = 0; s < 8; s++)
        m_pSettings->SetSpeakerSize(s, 0);
    m_pSettings->SetBassManagement(1, 0);
    ASSERT_NE(Make(5, 1), nullptr);
    // Plane 5, the LFE, gets treble but no bass, so any 50 Hz found there came from the five main
    // planes: 5 * 1000 * 0.31622776 is about 1581.
    const float bass[8] = {1000, 1000, 1000, 1000, 1000, 0, 0, 0};
    const float treble[8] = {1000, 1000, 1000, 1000, 1000, 1000, 0, 0};
    Run(bass, treble, 200);
    for (int p : {0, 1, 2, 3, 4})
    {
        EXPECT_LT(Amplitude(p, 50), 40.0) << "bass leaves main plane " << p; // |H(50 Hz)| about -30 dB
        EXPECT_NEAR(Amplitude(p, 3000), 1000.0, 5.0) << p;
    }
    // Five in-phase low bands at -10 dB (the low band's phase is the same for all), the LFE's own
    // treble low-passed away.
    EXPECT_NEAR(Amplitude(5, 50), 5 * 1000 * 0.31622776, 60.0);
    EXPECT_LT(Amplitude(5, 3000), 5.0);
}

TEST_F(BassTest, QuadSendsSmallSurroundsBassToTheLargeFronts)
{
    m_pSettings->SetBassManagement(1, 0); // sizes preset: L and R large
    ASSERT_NE(Make(4, 0), nullptr);
    const float bass[8] = {0, 0, 1000, 1000, 0, 0, 0, 0};
    const float treble[8] = {0, 0, 1000, 1000, 0, 0, 0, 0};
    Run(bass, treble, 200);
    // The fronts have no input of their own. Each one receives the low bands of both surrounds, 2
    // * 1000 * 0.5956621, or about 1191.
    EXPECT_NEAR(Amplitude(0, 50), 2 * 1000 * 0.5956621, 40.0);
    EXPECT_NEAR(Amplitude(1, 50), 2 * 1000 * 0.5956621, 40.0);
    EXPECT_LT(Amplitude(2, 50), 40.0);
    EXPECT_NEAR(Amplitude(2, 3000), 1000.0, 5.0);
    // Without a large speaker the small speakers' bass is dropped.
    m_pSettings->SetSpeakerSize(0, 0);
    // The manager is not made again, so this also checks that new speaker sizes reach one that is
    // already running. The surrounds stay high-passed even though their bass now has nowhere to
    // go.
    m_pSettings->SetSpeakerSize(1, 0);
    Run(bass, treble, 200);
    EXPECT_LT(Amplitude(0, 50), 1.0);
    EXPECT_LT(Amplitude(2, 50), 40.0);
}

TEST_F(BassTest, DelaysAlignTheSpeakerGroups)
{
    // Delays are given in milliseconds and expected in whole frames, rounded down: 15 ms at 44.1
    // kHz is 661.5, so 661. In the last row 25 ms would be 1200 frames and is held at 960.
    struct
    {
        ULONG ulRate, ulCentre, ulSide, ulBack;
        ULONG ulExpectCentre, ulExpectSide, ulExpectBack;
    } const cases[] = {
        {48000, 5, 15, 0, 240, 720, 0},
        {44100, 0, 15, 3, 0, 661, 132},
        {48000, 20, 25, 1000, 960, 960, 960}, // held at the line's 20 ms
    };
    for (const auto& c : cases)
    {
        m_pSettings->SetSpeakerCompensation(1);
        m_pSettings->SetDelays(c.ulCentre, c.ulSide, c.ulBack);
        ASSERT_NE(Make(7, 1, c.ulRate), nullptr);
        EXPECT_EQ(m_pBass->Delay(0), 0u);
        EXPECT_EQ(m_pBass->Delay(4), c.ulExpectCentre);
        EXPECT_EQ(m_pBass->Delay(2), c.ulExpectSide);
        // Delay counts main channels and skips the LFE, so index 5 is the first back speaker here,
        // while in the planes 5 is the LFE and that speaker is plane 6.
        EXPECT_EQ(m_pBass->Delay(5), c.ulExpectBack);
        // An impulse on every main plane comes out after its group's delay; the LFE is never delayed.
        std::vector<int> at(8, -1);
        // Ten blocks are 1280 frames, enough for the longest case, where the impulse from frame 3
        // leaves at frame 963.
        for (int b = 0; b < 10; b++)
        {
            for (int p = 0; p < 8; p++)
                for (int j = 0; j < 128; j++)
                    m_apPlanes[p][j] = (b == 0 && j == 3) ? 1000.0f : 0.0f;
            m_pBass->ProcessBlock(m_apPlanes, 128);
            // Keeps the first frame above half the impulse's height, less the 3 frames it started
            // at. A plane where it never appears stays at -1 and fails the comparison.
            for (int p = 0; p < 8; p++)
                for (int j = 0; j < 128; j++)
                    if (m_apPlanes[p][j] > 500 && at[p] < 0)
                        at[p] = b * 128 + j - 3;
        }
        EXPECT_EQ(at[0], 0);
        EXPECT_EQ(at[1], 0);
        EXPECT_EQ(at[4], int(c.ulExpectCentre));
        EXPECT_EQ(at[2], int(c.ulExpectSide));
        EXPECT_EQ(at[3], int(c.ulExpectSide));
        EXPECT_EQ(at[6], int(c.ulExpectBack));
        EXPECT_EQ(at[5], 0);
        m_pBass->Destroy();
        m_pBass = nullptr;
    }
}

TEST_F(BassTest, OffOrTwoSpeakersLeaveThePlanes)
{
    // With two main speakers both features are switched on and must still do nothing; with five
    // they are switched off.
    for (ULONG ulMain : {2u, 5u})
    {
        if (ulMain == 2)
        {
            m_pSettings->SetBassManagement(1, 0);
            m_pSettings->SetSpeakerCompensation(1);
        }
        else
        {
            m_pSettings->SetBassManagement(0, 0);
            m_pSettings->SetSpeakerCompensation(0);
        }
        ASSERT_NE(Make(ulMain, 1), nullptr);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-3e4f, 3e4f);
        for (float& v : m_Data)
            v = u(rng);
        std::vector<float> before = m_Data;
        EXPECT_EQ(m_pBass->ProcessBlock(m_apPlanes, 128), 1u);
        // The comparison is exact and covers the whole buffer, so even a gain of one with rounding
        // would fail.
        EXPECT_EQ(m_Data, before) << ulMain;
        // 129 frames is one more than a block may hold, and the call reports 0.
        EXPECT_EQ(m_pBass->ProcessBlock(m_apPlanes, 129), 0u);
        m_pBass->Destroy();
        m_pBass = nullptr;
    }
}

} // namespace
