// Pitch shifter: key 0 as an exact delay of the analysis length, the key clamps, sines shifted by whole
// semitones measured by their FFT peak (NumPy), the duration kept, and a tone whose period lies below
// the search range.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../support/numpy_oracle.h"
#include "EngineObject.h"
#include "output/PitchShifter.h"

namespace
{

class PitchTest : public testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override { EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u); }
};

// Runs `in` (mono, duplicated to every channel) through a shifter in blocks of `block`; channel 0 out.
std::vector<double> Shift(const std::vector<double>& in, LONG key, ULONG channels, ULONG quality, bool int16,
                          ULONG block = 128, ULONG* pPeriod = nullptr)
{
    CPitchShifter* p = new CPitchShifter(nullptr);
    EXPECT_EQ(p->Init(channels, int16 ? 256 : 140, quality), 1u);
    p->SetKeyShift(key);
    std::vector<double> out;
    std::vector<std::vector<float>> f(channels, std::vector<float>(block));
    std::vector<std::vector<SHORT>> s(channels, std::vector<SHORT>(block));
    std::vector<float*> pf(channels);
    std::vector<SHORT*> ps(channels);
    for (ULONG c = 0; c < channels; c++)
        pf[c] = f[c].data(), ps[c] = s[c].data();
    for (size_t at = 0; at + block <= in.size(); at += block)
    {
        for (ULONG c = 0; c < channels; c++)
            for (ULONG i = 0; i < block; i++)
                f[c][i] = float(in[at + i]), s[c][i] = SHORT(in[at + i]);
        if (int16)
            EXPECT_EQ(p->ProcessInt16(ps.data(), block), block);
        else
            EXPECT_EQ(p->ProcessFloat(pf.data(), block), block);
        for (ULONG i = 0; i < block; i++)
            out.push_back(int16 ? double(s[0][i]) : double(f[0][i]));
        if (pPeriod && at <= in.size() / 2 && at + block > in.size() / 2)
            *pPeriod = p->Period(); // the period of the latest splice, half way through
        for (ULONG c = 1; c < channels; c++)
            for (ULONG i = 0; i < block; i++)
                EXPECT_EQ(int16 ? double(s[c][i]) : double(f[c][i]), out[at + i]) << "channel " << c;
    }
    p->Destroy();
    return out;
}

std::vector<double> Sine(double hz, size_t n, double amplitude = 8000.0)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = std::trunc(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000.0));
    return v;
}

TEST_F(PitchTest, KeyZeroIsAnExactDelayOfTheAnalysisLengthAndKeysClamp)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> u(-32768, 32767);
    std::vector<double> in(128 * 60);
    for (double& v : in)
        v = u(rng);
    struct Case
    {
        const char* name;
        ULONG channels, quality;
        bool int16;
        ULONG delay; // A = 2 (B + W2)
        ULONG block;
    } cases[] = {
        {"mixer: float, 8 channels, quality 1", 8, 1, false, 2 * (140 + 750), 128},
        {"voice: int16, 2 channels, quality 0", 2, 0, true, 2 * (256 + 450), 128},
        {"uneven blocks of 100", 2, 1, false, 2 * (140 + 750), 100},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<double> in2(in.begin(), in.begin() + (in.size() / c.block) * c.block);
        std::vector<double> out = Shift(in2, 0, c.channels, c.quality, c.int16, c.block);
        ASSERT_EQ(out.size(), in2.size());
        for (size_t i = 0; i < out.size(); i++)
        {
            // The float output carries the 1e-12 guard in the first sample of each block.
            double want = i < c.delay ? 0.0 : in2[i - c.delay];
            ASSERT_NEAR(out[i], want, 1e-6) << i;
        }
    }

    CPitchShifter* p = new CPitchShifter(nullptr);
    ASSERT_EQ(p->Init(2, 140, 1), 1u);
    EXPECT_EQ(p->AnalysisLength(), 1780u);
    for (auto [set, want] : {std::pair<LONG, LONG>{15, 12}, {-20, -12}, {7, 7}, {-12, -12}})
    {
        p->SetKeyShift(set);
        EXPECT_EQ(p->RequestedKey(), want) << set;
    }
    EXPECT_EQ(p->Init(3, 140, 1), 0u) << "three channels";
    p->Destroy();
    CPitchShifter q(nullptr);
    EXPECT_EQ(q.Init(5, 140, 1), 0u);
    EXPECT_EQ(q.Init(2, 0, 1), 0u) << "no block";
}

// Onset and end of a tone burst, by the envelope: the first and last sample above half the amplitude.
void Edges(const std::vector<double>& v, double amplitude, size_t* pFirst, size_t* pLast)
{
    *pFirst = *pLast = 0;
    for (size_t i = 0; i < v.size(); i++)
        if (std::fabs(v[i]) > amplitude / 2)
        {
            if (!*pFirst)
                *pFirst = i;
            *pLast = i;
        }
}

TEST_F(PitchTest, SinesComeOutAtTheSemitoneRatioWithTheirDuration)
{
    HV_REQUIRE_ORACLE(hvtest::HaveNumpy(), "python3-scipy");
    struct Case
    {
        LONG key;
        double hz;
        ULONG channels, quality;
        bool int16;
    } cases[] = {
        {1, 440, 2, 1, false},
        {-1, 440, 2, 1, false},
        {12, 440, 8, 1, false},
        {-12, 440, 6, 1, false},
        {12, 300, 2, 0, true},
        {-1, 523.25, 2, 0, true},
        // A period of 12 samples, far below the search range (6 after the resampling at +12).
        {12, 4000, 2, 1, false},
        {-12, 4000, 2, 1, false},
    };
    const size_t kSilence = 4800, kTone = 96000, kTotal = 128 * 1200;
    std::vector<double> all;
    for (const Case& c : cases)
    {
        std::vector<double> in(kTotal, 0.0);
        std::vector<double> tone = Sine(c.hz, kTone);
        std::copy(tone.begin(), tone.end(), in.begin() + kSilence);
        ULONG ulPeriod = 0;
        std::vector<double> out = Shift(in, c.key, c.channels, c.quality, c.int16, 128, &ulPeriod);
        ASSERT_EQ(out.size(), in.size());
        size_t first, last;
        Edges(out, 8000, &first, &last);
        SCOPED_TRACE(testing::Message() << "key " << c.key << " at " << c.hz << " Hz");
        // The duration: the burst's length within one search span of the input's.
        EXPECT_NEAR(double(last - first), double(kTone), 2.0 * 750) << first << ".." << last;
        // Whatever the tone, the period lies in the search range.
        ULONG lo = c.quality ? 500 : 300, hi = c.quality ? 750 : 450;
        EXPECT_GE(ulPeriod, lo);
        EXPECT_LE(ulPeriod, hi);
        if (c.hz == 4000 && c.key == 12)
        {
            EXPECT_EQ(ulPeriod % 6, 0u) << ulPeriod << ": a multiple of the resampled tone's period";
        }
        // The middle second of the burst.
        all.insert(all.end(), out.begin() + first + 24000, out.begin() + first + 72000);
    }
    std::vector<double> y =
        hvtest::RunNumpy("pitch",
                         "sig_all, n = x[0], int(x[1][0])\n"
                         "y = []\n"
                         "for k in range(len(sig_all) // n):\n"
                         "    s = sig_all[k * n:(k + 1) * n] * np.hanning(n)\n"
                         "    m = np.abs(np.fft.rfft(s, 8 * n))\n"
                         "    i = int(np.argmax(m))\n"
                         "    a, b, c = np.log(m[i - 1]), np.log(m[i]), np.log(m[i + 1])\n"
                         "    y.append((i + 0.5 * (a - c) / (a - 2 * b + c)) * 48000.0 / (8 * n))\n",
                         {all, {48000.0}});
    ASSERT_EQ(y.size(), std::size(cases));
    for (size_t i = 0; i < y.size(); i++)
    {
        double want = cases[i].hz * std::pow(2.0, cases[i].key / 12.0);
        // 0.3 % is a twentieth of a semitone.
        EXPECT_NEAR(y[i] / want, 1.0, 0.003)
            << "key " << cases[i].key << " at " << cases[i].hz << " Hz: " << y[i] << " Hz, want " << want;
    }
}

} // namespace
