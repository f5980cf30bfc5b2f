// The 4x upsampler against SciPy's polyphase filter and its image rejection; the dither's range, clip,
// DC, noise level (sox) and spectrum (Welch).
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "output/Dither.h"
#include "EngineObject.h"
#include "output/Upsampler4x.h"
#include "oracle.h"

namespace
{

std::vector<float> Upsample(const std::vector<float>& in)
{
    CUpsampler4x* p = new CUpsampler4x;
    std::vector<float> out(in.size() * 4);
    for (size_t b = 0; b < in.size() / 128; b++)
        p->Process(in.data() + 128 * b, out.data() + 512 * b);
    p->Destroy();
    return out;
}

TEST(Upsampler4x, MatchesSciPysPolyphaseFilterAndRejectsImages)
{
    KsimReset(KsimDeterministic);
    // A constant: each branch's sum once the history is full.
    std::vector<float> one(256, 1.0f);
    std::vector<float> y1 = Upsample(one);
    for (size_t i = 4 * 31; i < y1.size(); i++)
        ASSERT_NEAR(y1[i], 1.0f, 0.01f) << i;

    // Noise plus a 1 kHz tone: upfirdn of the 128-tap prototype (h[4i + p] = h_p[31 - i]) on the same input.
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0, 3000);
    std::vector<float> in(128 * 400);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (i < in.size() / 2 ? g(rng) : 0.0f) + 10000.0f * std::sin(2 * float(M_PI) * 1000 * i / 48000);
    std::vector<float> out = Upsample(in);
    std::vector<double> taps(128);
    for (int p = 0; p < 4; p++)
        for (int i = 0; i < 32; i++)
            taps[4 * i + p] = kUpsampler4xTaps[p][31 - i];
    std::vector<double> y = oracle::Run(
        "upsampler",
        "h, u, ours = x\n"
        "ref = sig.upfirdn(h, u, up=4)[:len(ours)]\n"
        "tone = ours[len(ours) // 2 + 4096:]\n"
        "f, p = sig.welch(tone, fs=192000, nperseg=8192, window='blackmanharris')\n"
        "pk = lambda lo, hi: 10 * np.log10(np.max(p[(f >= lo) & (f <= hi)]))\n"
        "sig_db = pk(900, 1100)\n"
        "images = max(pk(46000, 50000), pk(94000, 96000))\n"
        "y = [np.max(np.abs(ref - ours)) / np.max(np.abs(ref)), sig_db - images]\n",
        {taps, std::vector<double>(in.begin(), in.end()), std::vector<double>(out.begin(), out.end())});
    ASSERT_EQ(y.size(), 2u);
    EXPECT_LT(y[0], 1e-5) << "relative to the peak, against upfirdn";
    EXPECT_GT(y[1], 75.0) << "images of a 1 kHz tone below it (dB)";
    RecordProperty("ImageRejectionDb", std::to_string(y[1]));
}

// 16-bit mono WAV.
void WriteWav16(const std::string& path, const std::vector<float>& v, ULONG rate)
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](uint32_t x) { o.write(reinterpret_cast<const char*>(&x), 4); };
    auto u16 = [&](uint16_t x) { o.write(reinterpret_cast<const char*>(&x), 2); };
    o.write("RIFF", 4), u32(uint32_t(36 + v.size() * 2)), o.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    o.write("data", 4), u32(uint32_t(v.size() * 2));
    for (float f : v)
        u16(uint16_t(int16_t(f)));
}

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    return out;
}

TEST(Dither, RangeClipAndNonFiniteInput)
{
    KsimReset(KsimDeterministic);
    CDither d;
    ULONG ulSeed = 1;
    std::vector<float> v(48000, 0.0f);
    d.Run(v.data(), v.data(), ULONG(v.size()), &ulSeed);
    int seen[3] = {};
    for (float x : v)
    {
        ASSERT_TRUE(x == -1 || x == 0 || x == 1) << x;
        seen[int(x) + 1]++;
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[2], 0);
    float odd[] = {40000.0f, -40000.0f, INFINITY, -INFINITY, NAN, 32767.0f, -32768.0f};
    float out[7];
    d.Run(odd, out, 7, &ulSeed);
    EXPECT_EQ(out[0], 32767.0f);
    EXPECT_EQ(out[1], -32768.0f);
    EXPECT_EQ(out[2], 32767.0f);
    EXPECT_EQ(out[3], -32768.0f);
    EXPECT_LE(std::fabs(out[4]), 2.0f) << "NaN as silence";
    // Only the block's samples are touched.
    std::vector<float> w(512, 5.5f);
    d.Process(w.data(), 128, &ulSeed);
    for (int i = 128; i < 512; i++)
        ASSERT_EQ(w[i], 5.5f);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(w[i], std::floor(w[i]));
}

TEST(Dither, KeepsTheLevelAndShapesItsNoiseUpwards)
{
    KsimReset(KsimDeterministic);
    // DC of a third of a step survives as its mean.
    CDither d;
    ULONG ulSeed = 1;
    std::vector<float> dc(96000, 0.3f), o(96000);
    d.Run(dc.data(), o.data(), ULONG(dc.size()), &ulSeed);
    double mean = 0;
    for (float x : o)
        mean += x;
    EXPECT_NEAR(mean / o.size(), 0.3, 0.01);

    // A quiet 1 kHz tone (a few steps, between whole values) dithered block by block.
    const size_t n = 48000 * 4;
    std::vector<float> in(n), out(n);
    for (size_t i = 0; i < n; i++)
        in[i] = 3.3f * std::sin(2 * float(M_PI) * 1000 * i / 48000) + 0.25f;
    CDither e;
    for (size_t b = 0; b < n / 128; b++)
        e.Run(in.data() + 128 * b, out.data() + 128 * b, 128, &ulSeed);
    std::vector<float> silence(n, 0.0f), dithered(n);
    CDither s;
    s.Run(silence.data(), dithered.data(), ULONG(n), &ulSeed);

    // sox: the dithered silence's RMS level (dBFS). Dither noise with first-order feedback is about one
    // step RMS: between -96 and -88 dBFS.
    std::string dir = oracle::TempDir();
    WriteWav16(dir + "/dither_silence.wav", dithered, 48000);
    std::string stats = Shell("sox " + dir + "/dither_silence.wav -n stats 2>&1");
    size_t at = stats.find("RMS lev dB");
    ASSERT_NE(at, std::string::npos) << "sox stats (sox from scripts/deps.sh): " << stats;
    double rms = std::strtod(stats.c_str() + at + 10, nullptr);
    EXPECT_GT(rms, -96.0) << stats;
    EXPECT_LT(rms, -88.0) << stats;

    // Welch: the tone's dither error rises with frequency (first-order shaping: about 17 dB from 2 kHz to
    // 20 kHz), and the tone's distortion (its harmonics at 1 and 3 kHz in the error) stays far below what
    // plain rounding to whole steps leaves.
    std::vector<double> err(n), tone(in.begin(), in.end());
    for (size_t i = 0; i < n; i++)
        err[i] = double(out[i]) - in[i];
    std::vector<double> y = oracle::Run(
        "dither",
        "err, tone = x\n"
        "f, p = sig.welch(err, fs=48000, nperseg=4096)\n"
        "_, q = sig.welch(np.round(tone) - tone, fs=48000, nperseg=4096)\n"
        "band = lambda lo, hi: 10 * np.log10(np.mean(p[(f >= lo) & (f <= hi)]))\n"
        "at = lambda s, hz: np.max(s[(f >= hz - 30) & (f <= hz + 30)])\n"
        "y = [band(18000, 22000) - band(1500, 2500),\n"
        "     10 * np.log10(at(q, 1000) / at(p, 1000)), 10 * np.log10(at(q, 3000) / at(p, 3000))]\n",
        {err, tone});
    ASSERT_EQ(y.size(), 3u);
    EXPECT_NEAR(y[0], 20 * std::log10(std::sin(M_PI * 20000 / 48000) / std::sin(M_PI * 2000 / 48000)), 2.0);
    EXPECT_GT(y[1], 12.0) << "1 kHz in the error, below rounding's (dB)";
    EXPECT_GT(y[2], 5.0) << "3 kHz in the error, below rounding's (dB)";
    RecordProperty("DistortionBelowRoundingDb", std::to_string(y[1]) + " " + std::to_string(y[2]));
}

} // namespace
