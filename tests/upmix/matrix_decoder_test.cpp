// Matrix decoder: parameter clamps and the default cross-mix, steering of L, R, L+R and L-R inputs
// (levels per plane), the surround and back delays, the LFE plane, the 80 Hz crossover on the surrounds
// (NumPy), the boost switch and the secondary decoder's planes.
#include <gtest/gtest.h>

#include <ksim.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../support/numpy_oracle.h"
#include "EngineObject.h"
#include "EngineSettings.h"
#include "upmix/MatrixDecoder.h"

namespace
{

const char* const kPlaneNames[8] = {"L", "R", "Ls", "Rs", "C", "LFE", "Lb", "Rb"};

class MatrixDecoderTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        m_pSettings = CEngineSettings::Create(nullptr);
        ASSERT_NE(m_pSettings, nullptr);
    }
    void TearDown() override
    {
        delete m_pDecoder;
        CEngineSettings::Destroy(m_pSettings);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u);
    }
    // A primary decoder (8 channels: channel code 9, else 7) configured as the stereo-bus source does.
    void Make(ULONG ulMode, ULONG ulChannels = 8, ULONG ulSecondary = 0, ULONG ulRate = 48000)
    {
        delete m_pDecoder;
        m_pDecoder = new CMatrixDecoder(nullptr, m_pSettings);
        ULONG ulCode = ulSecondary ? 6 : ulChannels == 8 ? 9 : 7;
        ASSERT_EQ(m_pDecoder->Init(ulChannels == 8 ? 7 : 6, ulCode, ulSecondary, 0, ulRate), 1u);
        m_pDecoder->SetEnable(1);
        m_pDecoder->SetMode(ulMode);
        if (ulMode == 2 && !ulSecondary)
        {
            m_pDecoder->SetControlB(3), m_pDecoder->SetControlA(7), m_pDecoder->SetControlFlag(0);
        }
        else if (ulMode == 2)
        {
            m_pDecoder->SetControlB(3), m_pDecoder->SetControlA(3), m_pDecoder->SetControlFlag(0);
        }
        else
        {
            m_pDecoder->SetControlB(0), m_pDecoder->SetControlA(3), m_pDecoder->SetControlFlag(0);
        }
        m_pDecoder->SetHostFlag(ulSecondary);
    }
    // Runs the inputs through in blocks of 128; every plane's output, 8 x frames.
    std::vector<std::vector<double>> Run(const std::vector<double>& l, const std::vector<double>& r)
    {
        std::vector<std::vector<double>> out(8);
        std::vector<float> planes(8 * 128);
        float* pp[8];
        for (int i = 0; i < 8; i++)
            pp[i] = planes.data() + 128 * i;
        for (size_t at = 0; at + 128 <= l.size(); at += 128)
        {
            for (size_t i = 0; i < planes.size(); i++)
                planes[i] = 1234.0f; // whatever a plane held before
            for (int i = 0; i < 128; i++)
                pp[0][i] = float(l[at + i]), pp[1][i] = float(r[at + i]);
            EXPECT_EQ(m_pDecoder->Process(pp[0], pp[1], pp, 128, 0), 1u);
            for (int c = 0; c < 8; c++)
                out[c].insert(out[c].end(), pp[c], pp[c] + 128);
        }
        return out;
    }
    CEngineSettings* m_pSettings = nullptr;
    CMatrixDecoder* m_pDecoder = nullptr;
};

std::vector<double> Sine(double hz, size_t n, double amplitude)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = amplitude * std::sin(2 * M_PI * hz * double(i) / 48000.0);
    return v;
}

double RmsDb(const std::vector<double>& v, size_t from, double reference)
{
    double s = 0;
    for (size_t i = from; i < v.size(); i++)
        s += v[i] * v[i];
    double rms = std::sqrt(s / double(v.size() - from));
    return 20 * std::log10(rms / reference + 1e-12);
}

TEST_F(MatrixDecoderTest, ParametersClampAndTheDefaultCrossMixIsTheIdentity)
{
    Make(2);
    m_pDecoder->SetMode(11);
    m_pDecoder->SetControlA(20);
    m_pDecoder->SetControlB(9);
    EXPECT_EQ(m_pDecoder->Mode(), 10u);
    EXPECT_EQ(m_pDecoder->ControlA(), 14u);
    EXPECT_EQ(m_pDecoder->ControlB(), 7u);
    EXPECT_EQ(m_pDecoder->CrossoverCount(), 4u);

    Make(2);
    std::vector<double> in = Sine(1000, 1024, 8000);
    Run(in, in);
    EXPECT_EQ(m_pDecoder->Core().CrossMix(0), 0.999969);
    EXPECT_EQ(m_pDecoder->Core().CrossMix(1), 0.0);
    EXPECT_EQ(m_pDecoder->Core().TableSet(), 1u);

    // Frame counts the core cannot take leave the planes alone.
    std::vector<float> planes(8 * 136, 5.0f);
    float* pp[8];
    for (int i = 0; i < 8; i++)
        pp[i] = planes.data() + 136 * i;
    for (ULONG n : {0u, 12u, 136u})
        EXPECT_EQ(m_pDecoder->Process(pp[0], pp[1], pp, n, 0), 0u) << n;
    for (float v : planes)
        ASSERT_EQ(v, 5.0f);

    // Two crossovers for a six-channel engine; the commands' answers.
    Make(2, 6);
    EXPECT_EQ(m_pDecoder->CrossoverCount(), 2u);
    MATRIX_COMMAND_RESULT r = m_pDecoder->Command(0x10000, nullptr);
    EXPECT_EQ(r.lFirst, 1);
    r = m_pDecoder->Command(7, nullptr);
    EXPECT_EQ(r.lFirst, -1);
}

TEST_F(MatrixDecoderTest, InputsSteerToTheirPlanes)
{
    // Levels in dB against the input's level on one channel, after 0.5 s to settle; mode 2 defaults on
    // eight channels. Below -20 dB counts as silent.
    const double kSilent = -20.0;
    struct Case
    {
        const char* name;
        ULONG channels;
        double l, r;    // input gains
        double want[8]; // dB per plane, or 0 for silent
    } const cases[] = {
        {"L", 8, 1, 0, {-3.0, 0, 0, 0, 0, 0, 0, 0}},
        {"R", 8, 0, 1, {0, -3.0, 0, 0, 0, 0, 0, 0}},
        // The centre keeps s_4 of itself (control B 3) and spreads s_3 into the fronts.
        {"L+R", 8, 1, 1, {-7.4, -7.4, 0, 0, -1.8, 0, 0, 0}},
        // Steered fully to the rear, eight channels favour the backs.
        {"L-R", 8, 1, -1, {0, 0, -12.9, -12.9, 0, 0, -3.6, -3.6}},
        {"L-R, six channels", 6, 1, -1, {0, 0, -3.0, -3.0, 0, 0, 0, 0}},
        {"L+R, six channels", 6, 1, 1, {-7.4, -7.4, 0, 0, -1.8, 0, 0, 0}},
    };
    const size_t n = 48000;
    std::vector<double> tone = Sine(1000, n, 8000);
    double reference = 8000 / std::sqrt(2.0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Make(2, c.channels);
        std::vector<double> l(n), r(n);
        for (size_t i = 0; i < n; i++)
            l[i] = c.l * tone[i], r[i] = c.r * tone[i];
        std::vector<std::vector<double>> out = Run(l, r);
        std::string table;
        for (int p = 0; p < int(c.channels); p++)
        {
            double db = RmsDb(out[p], n / 2, reference);
            table += std::string(kPlaneNames[p]) + " " + std::to_string(db) + "  ";
            if (c.want[p] == 0)
                EXPECT_LT(db, kSilent) << kPlaneNames[p];
            else
                EXPECT_NEAR(db, c.want[p], 1.0) << kPlaneNames[p];
        }
        RecordProperty(c.name, table);
        EXPECT_EQ(RmsDb(out[5], 0, reference), 20 * std::log10(1e-12)) << "LFE";
    }
}

TEST_F(MatrixDecoderTest, PartlyPannedSourcesSteerSteadily)
{
    // The steering's leak feedback settles: over the last half second the direction estimate stays put and
    // the fronts' block levels hold within a fraction of a dB (no warble).
    const size_t n = 48000;
    std::vector<double> tone = Sine(1000, n, 8000);
    for (double right : {0.5, 0.25, -0.5})
    {
        SCOPED_TRACE(right);
        Make(2);
        std::vector<double> l(n), r(n);
        std::vector<double> g;
        std::vector<float> planes(8 * 128);
        float* pp[8];
        for (int i = 0; i < 8; i++)
            pp[i] = planes.data() + 128 * i;
        double lo = 1e9, hi = -1e9;
        for (size_t at = 0; at + 128 <= n; at += 128)
        {
            for (int i = 0; i < 128; i++)
                pp[0][i] = float(tone[at + i]), pp[1][i] = float(right * tone[at + i]);
            ASSERT_EQ(m_pDecoder->Process(pp[0], pp[1], pp, 128, 0), 1u);
            if (at >= n / 2)
            {
                g.push_back(m_pDecoder->Core().SteeringLr());
                double e = 0;
                for (int i = 0; i < 128; i++)
                    e += double(pp[0][i]) * pp[0][i];
                double db = 10 * std::log10(e / 128 + 1e-9);
                lo = std::min(lo, db), hi = std::max(hi, db);
            }
        }
        auto [mn, mx] = std::minmax_element(g.begin(), g.end());
        EXPECT_LT(*mx - *mn, 0.02) << "direction estimate";
        EXPECT_GT(*mn, 0.0) << "steered to the left";
        EXPECT_LT(hi - lo, 0.5) << "left plane's block level (dB)";
    }
}

// Index of the first sample of `v` above 10 % of its largest magnitude.
size_t Onset(const std::vector<double>& v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    for (size_t i = 0; i < v.size(); i++)
        if (std::fabs(v[i]) > 0.1 * m)
            return i;
    return v.size();
}

TEST_F(MatrixDecoderTest, SurroundAndBackDelaysAndTheSilentLfe)
{
    struct Case
    {
        ULONG mode, channels, rate;
        size_t surround, back; // samples after the front
    } const cases[] = {
        {3, 8, 48000, 480, 960},
        {2, 8, 48000, 0, 480},
        {3, 6, 48000, 480, 0},
        {3, 8, 44100, 441, 882},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << ", " << c.channels << " channels at " << c.rate);
        Make(c.mode, c.channels, 0, c.rate);
        // A click on the left after silence: every slot of the core answers on the same sample.
        std::vector<double> l(128 * 16, 0.0), r(128 * 16, 0.0);
        l[1000] = 20000;
        std::vector<std::vector<double>> out = Run(l, r);
        size_t front = Onset(out[0]);
        ASSERT_LT(front, l.size());
        EXPECT_EQ(Onset(out[2]) - front, c.surround);
        EXPECT_EQ(Onset(out[3]) - front, c.surround);
        if (c.channels == 8)
        {
            EXPECT_EQ(Onset(out[6]) - front, c.back);
            EXPECT_EQ(Onset(out[7]) - front, c.back);
        }
        for (double v : out[5])
            ASSERT_EQ(v, 0.0) << "LFE";
    }
}

TEST_F(MatrixDecoderTest, SurroundsCarryNothingBelowTheCrossover)
{
    HV_REQUIRE_ORACLE(hvtest::HaveNumpy(), "python3-scipy");
    // Anti-phase 30 Hz and 1 kHz: the surrounds carry the 1 kHz, and the 30 Hz far below it.
    Make(2);
    const size_t n = 96000;
    std::vector<double> lo = Sine(30, n, 6000), hi = Sine(1000, n, 6000), l(n), r(n);
    for (size_t i = 0; i < n; i++)
        l[i] = lo[i] + hi[i], r[i] = -l[i];
    std::vector<std::vector<double>> out = Run(l, r);
    std::vector<double> y = hvtest::RunNumpy("matrix_bass",
                                             "def ratio(v):\n"
                                             "    s = v[48000:] * np.hanning(len(v) - 48000)\n"
                                             "    m = np.abs(np.fft.rfft(s))\n"
                                             "    f = np.fft.rfftfreq(len(s), 1 / 48000)\n"
                                             "    a = lambda hz: m[np.argmin(np.abs(f - hz))]\n"
                                             "    return 20 * np.log10(a(30) / a(1000) + 1e-12)\n"
                                             "y = [ratio(v) for v in x]\n",
                                             {l, out[2], out[3], out[6], out[7]});
    ASSERT_EQ(y.size(), 5u);
    EXPECT_NEAR(y[0], 0.0, 0.1) << "input";
    for (size_t i = 1; i < y.size(); i++)
        EXPECT_LT(y[i], -40.0) << "plane " << (i < 3 ? i + 1 : i + 3);
}

TEST_F(MatrixDecoderTest, BoostRaisesEveryPlaneByThreeDecibelsAndTheSecondaryWritesItsPlanes)
{
    std::mt19937 rng(2);
    std::normal_distribution<double> g(0, 3000);
    std::vector<double> l(128 * 40), r(128 * 40);
    for (size_t i = 0; i < l.size(); i++)
        l[i] = g(rng), r[i] = 0.3 * l[i] + g(rng);
    Make(2);
    std::vector<std::vector<double>> plain = Run(l, r);
    m_pSettings->m_ulDolbyBoost = 1;
    Make(2);
    std::vector<std::vector<double>> boosted = Run(l, r);
    m_pSettings->m_ulDolbyBoost = 0;
    for (int p : {0, 1, 2, 3, 4, 6, 7})
        EXPECT_NEAR(RmsDb(boosted[p], 0, 1) - RmsDb(plain[p], 0, 1), 20 * std::log10(46286.0 / 32768.0), 0.01)
            << kPlaneNames[p];

    // The secondary decoder of a 7.1 output: sides replaced, backs added to, the rest untouched.
    Make(2, 8, 1);
    std::vector<float> planes(8 * 128, 100.0f);
    float* pp[8];
    for (int i = 0; i < 8; i++)
        pp[i] = planes.data() + 128 * i;
    for (int i = 0; i < 128; i++)
        pp[2][i] = float(l[i]), pp[3][i] = float(-l[i]);
    ASSERT_EQ(m_pDecoder->Process(pp[2], pp[3], pp, 128, 1), 1u);
    for (int p : {0, 1, 4, 5})
        for (int i = 0; i < 128; i++)
            ASSERT_EQ(pp[p][i], 100.0f) << kPlaneNames[p];
    bool bChanged = false;
    for (int i = 0; i < 128; i++)
        bChanged = bChanged || pp[6][i] != 100.0f;
    EXPECT_TRUE(bChanged) << "the backs get the decoded surround";
}

} // namespace
