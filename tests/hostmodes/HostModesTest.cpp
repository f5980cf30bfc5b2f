// The host program plays a stereo WAV with each listening mode switched on through its option; NumPy
// measures what the handset received.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../support/host_program.h"
#include "../support/numpy_oracle.h"

namespace
{

std::string Dir()
{
    return hvtest::HostTestDir("hostmodes");
}

// Stereo 16-bit 48 kHz, 2 s: left = a sine at hzL x ampL, right = a sine at hzR x ampR (negative: inverted).
std::string StereoWav(const std::string& name, double hzL, double ampL, double hzR, double ampR)
{
    return hvtest::WriteStereoWav(Dir() + "/" + name + ".wav", 96000, [&](uint32_t i) {
        const double t = double(i / 2) / 48000.0;
        const double v = (i & 1) ? ampR * std::sin(2 * M_PI * hzR * t) : ampL * std::sin(2 * M_PI * hzL * t);
        return int16_t(std::lround(v));
    });
}

// Plays `input` through the host with `options`; the output WAV's path.
std::string Play(const std::string& input, const std::string& options, const std::string& name)
{
    return hvtest::PlayThroughHost(Dir(), input, options, name);
}

// A NumPy script over WAV files (w: a list of int arrays, frames x channels) that sets y.
std::vector<double> Measure(const std::string& body, const std::vector<std::string>& wavs)
{
    std::string load = "from scipy.io import wavfile\nw = [wavfile.read(f)[1].astype(np.float64) for f in [";
    for (const std::string& f : wavs)
        load += "'" + f + "', ";
    load += "]]\n";
    return hvtest::RunNumpy("hostmodes", load + body, {});
}

// The peak frequency of a channel's middle second, by an interpolated FFT peak.
const char kPeak[] = "def peak(a, c):\n"
                     "    s = a[24000:72000, c] * np.hanning(48000)\n"
                     "    m = np.abs(np.fft.rfft(s, 8 * 48000)) + 1e-9\n"
                     "    i = int(np.argmax(m))\n"
                     "    p, q, r = np.log(m[i - 1]), np.log(m[i]), np.log(m[i + 1])\n"
                     "    return (i + 0.5 * (p - r) / (p - 2 * q + r)) / 8\n";

struct Handset
{
    const char* name;
    const char* options;
    size_t channels; // what the handset receives
};
const Handset kHandsets[] = {
    {"5.1", "--handset t4a0alt-440 --speakers 5.1", 6},
    {"7.1", "--speakers 7.1", 8},
};

TEST(HostModes, KeyShiftMovesThePitchOfEveryChannel)
{
    HV_REQUIRE_ORACLE(hvtest::HaveNumpy(), "python3-scipy");
    std::string tone = StereoWav("tone", 440, 9000, 440, 9000);
    std::string up = Play(tone, "--key-shift 12", "up12");
    std::string down = Play(tone, "--key-shift -1", "down1");
    std::vector<std::string> wavs = {up, down};
    for (const Handset& h : kHandsets)
        wavs.push_back(Play(tone, std::string(h.options) + " --key-shift 12", std::string("up12_") + h.name));
    std::vector<double> y = Measure(std::string(kPeak) + "y = [len(w[0]), len(w[1])]\n"
                                                         "for a in w:\n"
                                                         "    y += [peak(a, 0), peak(a, 1)]\n",
                                    wavs);
    ASSERT_EQ(y.size(), 2 + 2 * wavs.size());
    EXPECT_EQ(y[0], y[1]) << "the same length whatever the key";
    const double want[] = {880.0, 440 * std::pow(2.0, -1 / 12.0), 880.0, 880.0};
    const char* const names[] = {"+12", "-1", "+12 on 5.1", "+12 on 7.1"};
    for (size_t i = 0; i < wavs.size(); i++)
        for (int c = 0; c < 2; c++)
            EXPECT_NEAR(y[2 + 2 * i + c], want[i], want[i] * 0.003) << names[i] << ", channel " << c;
}

// Levels per device channel (L R C LFE Ls Rs Lb Rb) of the middle second, in dB against `ref`.
const char kLevels[] = "def levels(a, ref):\n"
                       "    m = np.sqrt(np.mean(a[24000:72000] ** 2, axis=0))\n"
                       "    return list(20 * np.log10(m / ref + 1e-9))\n";

TEST(HostModes, ModesOffLeaveTheStereoAsItIs)
{
    HV_REQUIRE_ORACLE(hvtest::HaveNumpy(), "python3-scipy");
    std::string in = StereoWav("pair", 440, 9000, 1000, 6000);
    std::vector<std::string> wavs = {in, Play(in, "--speakers 5.1", "off51"),
                                     Play(in, "--speakers 7.1", "off71")};
    // The first frame of sound, then every sample against the input.
    std::vector<double> y =
        Measure("b = w[0]\n"
                "y = []\n"
                "for o in w[1:]:\n"
                "    a = o[:, :2]\n"
                "    k = int(np.argmax(np.any(a != 0, axis=1))) - 1\n"
                "    y += [np.max(np.abs(a[k:k + len(b)] - b)), np.max(np.abs(o[:, 2:]))]\n",
                wavs);
    ASSERT_EQ(y.size(), 4u);
    for (int i = 0; i < 2; i++)
    {
        EXPECT_EQ(y[2 * i], 0.0) << (i ? "7.1" : "5.1") << ": front pair";
        EXPECT_EQ(y[2 * i + 1], 0.0) << (i ? "7.1" : "5.1") << ": the other channels";
    }
}

TEST(HostModes, DecoderAndUpmixerSpreadTheStereoOnFiveAndSevenChannelHandsets)
{
    HV_REQUIRE_ORACLE(hvtest::HaveNumpy(), "python3-scipy");
    std::string mono = StereoWav("mono", 440, 9000, 440, 9000);
    std::string anti = StereoWav("anti", 440, 9000, 440, -9000);
    const double ref = 9000 / std::sqrt(2.0);
    struct Mode
    {
        const char* name;
        const char* option;
    } const modes[] = {{"decoder", "--matrix-decoder 2"},
                       {"decoder mode 3", "--matrix-decoder 3"},
                       {"upmixer", "--upmix 1"}};
    // Every run first, then one measurement of all of them: levels of the mono and the anti-phase run,
    // eight values each (a six-channel file padded with silence).
    std::vector<std::string> wavs;
    for (const Handset& h : kHandsets)
        for (const Mode& m : modes)
        {
            std::string tag = std::string(h.name) + "_" + (m.option + 2);
            for (char& ch : tag)
                ch = (ch == ' ' || ch == ',') ? '_' : ch;
            wavs.push_back(Play(mono, std::string(h.options) + " " + m.option, tag + "_mono"));
            wavs.push_back(Play(anti, std::string(h.options) + " " + m.option, tag + "_anti"));
        }
    std::vector<double> y = Measure(std::string(kLevels) +
                                        "y = []\n"
                                        "for a in w:\n"
                                        "    v = levels(a, " +
                                        std::to_string(ref) +
                                        ")\n"
                                        "    y += [a.shape[1]] + v + [-300.0] * (8 - len(v))\n",
                                    wavs);
    ASSERT_EQ(y.size(), 9 * wavs.size());
    size_t at = 0;
    for (const Handset& h : kHandsets)
        for (const Mode& m : modes)
        {
            SCOPED_TRACE(testing::Message() << m.name << " on " << h.name);
            const double* mo = &y[9 * at++];
            const double* an = &y[9 * at++];
            EXPECT_EQ(size_t(mo[0]), h.channels);
            mo++, an++;
            // Mono: the centre leads, the fronts follow, nothing behind; no LFE.
            EXPECT_GT(mo[2], -3.0);
            EXPECT_GT(mo[2], mo[0] + 3.0);
            for (size_t c = 4; c < h.channels; c++)
                EXPECT_LT(mo[c], -20.0) << "mono, channel " << c;
            EXPECT_LT(mo[3], -60.0) << "LFE";
            // Anti-phase: behind the listener, nothing in the centre.
            double rear = -100;
            for (size_t c = 4; c < h.channels; c++)
                rear = std::max(rear, an[c]);
            EXPECT_GT(rear, -9.0);
            EXPECT_LT(an[2], -20.0) << "anti-phase, centre";
            EXPECT_LT(an[0], rear - 10.0) << "anti-phase, front left";
        }
}

} // namespace
