// Graphic equaliser and band meter: band responses against SciPy, the scalar and vector kernels, the
// mean removal, the meter's floor, hold and top.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "EngineObject.h"
#include "EngineSettings.h"
#include "output/GraphicEqualizer.h"
#include "oracle.h"
#include "plane_fixture.h"

namespace
{

const LONG kDb = 65536;

class EqualizerTest : public EffectPlanesTest
{
  protected:
    void TearDown() override
    {
        for (CGraphicEqualizer* p : m_Made)
            p->Destroy();
        EffectPlanesTest::TearDown();
    }
    CGraphicEqualizer* Make(ULONG ulChannels, ULONG ulVector)
    {
        CGraphicEqualizer* p = new CGraphicEqualizer;
        p->Init(m_apPlanes, ulChannels, m_pSettings, ulVector);
        m_Made.push_back(p);
        return p;
    }
    void SetGains(ULONG c, const std::vector<double>& db)
    {
        for (ULONG k = 0; k < 10; k++)
            m_pSettings->SetBandGain(c, k, LONG(std::lround(db[k] * kDb)));
        m_pSettings->MarkEqualizerChannels(1u << c);
    }
    // Runs `in` through channel 0 block by block.
    std::vector<float> Through(CGraphicEqualizer* p, const std::vector<float>& in)
    {
        std::vector<float> out;
        for (size_t b = 0; b < in.size() / 128; b++)
        {
            std::copy(in.begin() + b * 128, in.begin() + b * 128 + 128, m_apPlanes[0]);
            p->Process(128);
            out.insert(out.end(), m_apPlanes[0], m_apPlanes[0] + 128);
        }
        return out;
    }
    std::vector<CGraphicEqualizer*> m_Made;
};

TEST_F(EqualizerTest, EachBandsResponseAgainstSciPy)
{
    // SciPy: the sum of the ten resonators, weighted by the channel's working gains, by freqz; our
    // measured response is the impulse response's spectrum. Band k is raised 12 dB and band k + 5 cut
    // 9 dB; compared at band k's peak and half an octave either side.
    const std::string script =
        "A, B, C = x[0][0:10], x[0][10:20], x[0][20:30]\n"
        "gains, hs = x[1].reshape(-1, 10), x[2].reshape(len(x[1]) // 10, -1)\n"
        "fs = 48000.0\n"
        "band = lambda j, w: sig.freqz([1, 0, -1], [1, A[j], B[j]], worN=w)[1]\n"
        "wk = 2 * np.pi * np.geomspace(10, 23900, 4000) / fs\n"
        "y = []\n"
        "for row in range(len(hs)):\n"
        "    k = row % 10\n"
        "    fk = wk[np.argmax(np.abs(band(k, wk)))] * fs / (2 * np.pi)\n"
        "    w = 2 * np.pi * np.array([fk / np.sqrt(2), fk, min(fk * np.sqrt(2), 23500)]) / fs\n"
        "    H = 1 + sum((10 ** (gains[row][j] / 20) - 1) * C[j] * band(j, w) for j in range(10))\n"
        "    ours = dtft(hs[row], w) / 1000.0\n"
        "    for e in range(3):\n"
        "        y += [w[e] * fs / (2 * np.pi), 20 * np.log10(abs(H[e])), 20 * np.log10(abs(ours[e]))]\n";
    std::vector<double> table;
    for (const float* p : {kEqBands.A, kEqBands.B, kEqBands.C})
        table.insert(table.end(), p, p + 10);
    const double peaks[10] = {33, 65, 131, 261, 523, 1050, 2100, 4200, 8900, 19000};
    std::vector<double> working, responses;
    for (ULONG ulVector : {0u, 1u})
    {
        for (ULONG k = 0; k < 10; k++)
        {
            std::vector<double> db(10, 0.0);
            db[k] = 12.0;
            db[(k + 5) % 10] = -9.0;
            SetGains(0, db);
            for (ULONG j = 0; j < 10; j++)
                working.push_back(m_pSettings->GetWorkingGain(0, j) / double(kDb));
            m_pSettings->m_ulEqualizerOn = 1;
            std::vector<float> in(16384, 0.0f);
            in[0] = 1000.0f;
            std::vector<float> out = Through(Make(2, ulVector), in);
            responses.insert(responses.end(), out.begin(), out.end());
        }
    }
    std::vector<double> y = oracle::Run("eqband", script, {table, working, responses});
    ASSERT_EQ(y.size(), 180u);
    for (ULONG row = 0; row < 20; row++)
    {
        ULONG k = row % 10;
        const char* kernel = row < 10 ? "scalar" : "vector";
        EXPECT_NEAR(y[3 * (3 * row + 1)], peaks[k], peaks[k] * 0.06) << "band " << k << "'s peak frequency";
        for (int e = 0; e < 3; e++)
        {
            const double* r = &y[3 * (3 * row + e)];
            EXPECT_NEAR(r[2], r[1], 0.02) << kernel << ", band " << k << " at " << r[0] << " Hz";
        }
    }
}

TEST_F(EqualizerTest, ScalarAndVectorAgreeAndZeroGainGivesTheInputBack)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-20000, 20000);
    std::vector<float> noise(128 * 200);
    for (float& v : noise)
        v = u(rng);
    m_pSettings->m_ulEqualizerOn = 1;
    // All 0 dB: exactly the input, on both kernels.
    for (ULONG ulVector : {0u, 1u})
        EXPECT_EQ(Through(Make(2, ulVector), noise), noise) << ulVector;
    SetGains(0, {9, -6, 3, 12, -12, 6, 0, -3, 8, -9});
    std::vector<float> s = Through(Make(2, 0), noise);
    SetGains(0, {9, -6, 3, 12, -12, 6, 0, -3, 8, -9});
    std::vector<float> v = Through(Make(2, 1), noise);
    double dMax = 0;
    for (size_t i = 0; i < s.size(); i++)
        dMax = std::max(dMax, double(std::fabs(s[i] - v[i])));
    // The low bands' resonators carry several hundred times the input; single precision on full-scale
    // noise with gains up to 12 dB keeps the two kernels within 1.5 16-bit steps.
    EXPECT_LT(dMax, 1.5);
    EXPECT_GT(dMax, 0.0) << "two kernels";
}

TEST_F(EqualizerTest, PositiveMeanIsTakenOutAndTheLfeIsLeftAlone)
{
    m_pSettings->m_ulEqualizerOn = 1;
    SetGains(0, std::vector<double>(10, 6.0));
    SetGains(1, std::vector<double>(10, -6.0));
    SetGains(5, {12, 12, 12, 0, 0, 0, 0, 0, 0, -12});
    for (ULONG ulVector : {0u, 1u})
    {
        CGraphicEqualizer* p = Make(6, ulVector);
        for (int i = 0; i < 8 * 128; i++)
            m_Data[i] = float((i * 7919) % 2000) - 1000.0f;
        std::vector<float> lfe(m_apPlanes[5], m_apPlanes[5] + 128);
        p->Process(128);
        for (ULONG k = 0; k < 10; k++)
        {
            EXPECT_EQ(p->Coefficient(0, k), 0.0f) << "+6 dB everywhere is no change";
            EXPECT_NEAR(p->Coefficient(1, k), (std::pow(10.0, -6.0 / 20) - 1) * kEqBands.C[k], 1e-7);
        }
        EXPECT_EQ(std::vector<float>(m_apPlanes[5], m_apPlanes[5] + 128), lfe) << "LFE plane, " << ulVector;
        SetGains(0, std::vector<double>(10, 6.0));
        SetGains(1, std::vector<double>(10, -6.0));
        SetGains(5, {12, 12, 12, 0, 0, 0, 0, 0, 0, -12});
    }
    // Gains far out of range stay finite.
    SetGains(0, {-32000, 32000, 0, 0, 0, 0, 0, 0, 0, 0});
    CGraphicEqualizer* p = Make(2, 0);
    for (int j = 0; j < 128; j++)
        m_apPlanes[0][j] = 1000.0f * std::sin(j * 0.01f);
    for (int b = 0; b < 10; b++)
        p->Process(128);
    for (int j = 0; j < 128; j++)
        ASSERT_TRUE(std::isfinite(m_apPlanes[0][j]));
}

TEST_F(EqualizerTest, MeterFloorHoldAndTop)
{
    m_pSettings->m_ulLevelMeterOn = 1;
    CGraphicEqualizer* p = Make(2, 0);
    LONG alLevels[10];
    // Silence: -96 dB everywhere.
    p->Process(128);
    m_pSettings->GetLevels(alLevels);
    for (LONG l : alLevels)
        EXPECT_EQ(l, kLevelMeterFloor);
    // A 1 kHz tone for one block with the equaliser off: samples untouched, band 5 measured with C_k.
    auto Tone = [&](float a) {
        for (int c = 0; c < 2; c++)
            for (int j = 0; j < 128; j++)
                m_apPlanes[c][j] = a * std::sin(2 * float(M_PI) * 1050 * j / 48000);
    };
    Tone(1000);
    std::vector<float> before(m_apPlanes[0], m_apPlanes[0] + 128);
    p->Process(128);
    EXPECT_EQ(std::vector<float>(m_apPlanes[0], m_apPlanes[0] + 128), before);
    LONG lTone = p->Meter()[5];
    EXPECT_GT(lTone, -40 * kDb);
    EXPECT_LT(lTone, -20 * kDb);
    // Held for the next 19 blocks of silence, gone at the 20th.
    for (int b = 1; b < 20; b++)
    {
        Tone(0);
        p->Process(128);
        ASSERT_EQ(p->Meter()[5], lTone) << b;
    }
    Tone(0);
    p->Process(128);
    EXPECT_LT(p->Meter()[5], lTone);
    // At or above full scale: 0 dB.
    Tone(32767);
    p->Process(128);
    EXPECT_EQ(p->Meter()[5], 0);
    // ResetLevels goes back to the floor.
    p->ResetLevels();
    EXPECT_EQ(p->Meter()[5], kLevelMeterFloor);
}

} // namespace
