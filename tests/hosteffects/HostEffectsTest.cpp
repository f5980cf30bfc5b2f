// The host program plays noise with each output effect switched on through its option; SciPy measures
// the effect on what the handset received against the same noise played with the effects off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../support/host_program.h"

namespace
{

std::string Dir()
{
    return hvtest::HostTestDir("hosteffects");
}

// Stereo 16-bit 48 kHz noise (left only when bLeftOnly), 2 s.
std::string NoiseWav(bool bLeftOnly)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 3000);
    return hvtest::WriteStereoWav(Dir() + (bLeftOnly ? "/left.wav" : "/noise.wav"), 96000, [&](uint32_t i) {
        double v = (bLeftOnly && (i & 1)) ? 0.0 : std::max(-32768.0, std::min(32767.0, g(rng)));
        return int16_t(std::lround(v));
    });
}

// Plays `input` through the host with `options`; the output WAV's path.
std::string Play(const std::string& input, const std::string& options, const std::string& name)
{
    return hvtest::PlayThroughHost(Dir(), input, options, name);
}

// Runs a SciPy script over WAV files (a list w of (rate, int array)); it prints numbers.
std::vector<double> Oracle(const std::string& body, const std::vector<std::string>& wavs)
{
    std::string script = Dir() + "/oracle.py";
    {
        std::ofstream s(script, std::ios::trunc);
        s << "import sys\nimport numpy as np\nimport scipy.signal as sig\nfrom scipy.io import wavfile\n"
             "w = [wavfile.read(f)[1].astype(np.float64) for f in sys.argv[1:]]\n"
          << body << "\nprint(' '.join(repr(float(v)) for v in y))\n";
    }
    std::string command = "/usr/bin/python3 " + script;
    for (const std::string& f : wavs)
        command += " " + f;
    std::vector<double> y;
    FILE* p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p)
        return y;
    double v;
    while (fscanf(p, "%lf", &v) == 1)
        y.push_back(v);
    EXPECT_EQ(pclose(p), 0) << "the SciPy oracle failed (python3-scipy from scripts/deps.sh): " << command;
    return y;
}

// Transfer function between two runs' channel c (same noise in), in dB at the frequencies asked.
const char kTransfer[] = "def transfer(a, b, c, freqs):\n"
                         "    n = min(len(a), len(b))\n"
                         "    f, pab = sig.csd(a[:n, c], b[:n, c], fs=48000, nperseg=16384)\n"
                         "    _, paa = sig.welch(a[:n, c], fs=48000, nperseg=16384)\n"
                         "    h = np.abs(pab / paa)\n"
                         "    return [20 * np.log10(np.interp(q, f, h)) for q in freqs]\n";

TEST(HostEffects, EqualiserBandGainsOnNoise)
{
    std::string noise = NoiseWav(false);
    std::string plain = Play(noise, "", "plain");
    const char gains[] = "9,-6,3,12,-12,6,0,-3,8,-9";
    std::string eq = Play(noise, std::string("--eq ") + gains, "eq");
    // Expected: the resonator bank with the gains less their positive mean, at each band's peak.
    std::vector<double> y = Oracle(
        std::string(kTransfer) +
            "A = [-1.99570501, -1.99139202, -1.98271191, -1.96513808, -1.92915213, -1.85395861, "
            "-1.69168699,\n"
            "     -1.32711816, -0.494424701, 0.790367484]\n"
            "B = [0.995723248, 0.991464734, 0.983001769, 0.966287553, 0.933673978, 0.871464372, "
            "0.757446468,\n"
            "     0.560805798, 0.241332889, -0.0272993483]\n"
            "C = [0.00144297141, 0.00239983154, 0.0047793542, 0.00947883725, 0.0186487157, 0.0361400321,\n"
            "     0.0681981444, 0.1234871, 0.191981211, 0.462148964]\n"
            "g = np.array([" +
            gains +
            "], dtype=float)\n"
            "g = g - g.mean() if g.mean() > 0 else g\n"
            "freqs = [33, 65, 131, 261, 523, 1050, 2100, 4200, 8900, 16000]\n"
            "om = 2 * np.pi * np.array(freqs) / 48000\n"
            "H = 1 + sum((10 ** (g[k] / 20) - 1) * C[k] * sig.freqz([1, 0, -1], [1, A[k], B[k]], "
            "worN=om)[1]\n"
            "            for k in range(10))\n"
            "y = list(20 * np.log10(np.abs(H))) + transfer(w[0], w[1], 0, freqs) + transfer(w[0], w[1], 1, "
            "freqs)\n",
        {plain, eq});
    ASSERT_EQ(y.size(), 30u);
    for (int k = 0; k < 10; k++)
    {
        EXPECT_NEAR(y[10 + k], y[k], 0.5) << "left, band " << k;
        EXPECT_NEAR(y[20 + k], y[k], 0.5) << "right, band " << k;
    }
}

TEST(HostEffects, BassManagementPlacementDitherAndNothingOn)
{
    std::string left = NoiseWav(true);
    std::string plain = Play(left, "--speakers 5.1", "plain51");
    std::string bass = Play(left, "--speakers 5.1 --bass-management", "bass51");
    // At the driver's reference distance (3/7 m, restored at the start) the moved speaker keeps its level.
    std::string moved = Play(left, "--speakers 5.1 --speaker-position L=0.4285714,0,0", "moved51");
    std::string dither = Play(left, "--dither", "dither");
    std::string stereo = Play(left, "", "plain2");
    std::vector<double> y =
        Oracle(std::string(kTransfer) +
                   "plain, bass, moved, dith, st = w\n"
                   "rms = lambda a: np.sqrt(np.mean(a * a))\n"
                   "n = min(len(plain), len(bass))\n"
                   "f, plfe = sig.csd(plain[:n, 0], bass[:n, 3], fs=48000, nperseg=16384)\n"
                   "_, pll = sig.welch(plain[:n, 0], fs=48000, nperseg=16384)\n"
                   "lfe = lambda q: 20 * np.log10(np.interp(q, f, np.abs(plfe / pll)))\n"
                   "m = min(len(plain), len(moved))\n"
                   "d = dith[:len(st)] - st[:len(dith)]\n"
                   "y = transfer(plain, bass, 0, [30, 2000]) + [lfe(30), lfe(2000)] +\\\n"
                   "    [rms(moved[:m, 0]) / rms(plain[:m, 0]), rms(moved[:m, 1]) / rms(plain[:m, 0]),\n"
                   "     rms(moved[:m, 5]) / rms(plain[:m, 0]), np.max(np.abs(d)), np.mean(d != 0)]\n",
               {plain, bass, moved, dither, stereo});
    ASSERT_EQ(y.size(), 9u);
    // Bass management: left loses its bass (about -30 dB at 30 Hz against a 100 Hz corner), keeps its
    // treble; the LFE carries the left's bass at -10 dB and nothing of its treble.
    EXPECT_LT(y[0], -25.0);
    EXPECT_NEAR(y[1], 0.0, 0.5);
    EXPECT_NEAR(y[2], -10.0, 0.5);
    EXPECT_LT(y[3], -40.0);
    // Left placed at 90 degrees: between the right (45) and the right surround (135), -3 dB on each.
    EXPECT_LT(y[4], 0.01);
    EXPECT_NEAR(y[5], std::sqrt(0.5), 0.02);
    EXPECT_NEAR(y[6], std::sqrt(0.5), 0.02);
    // Dither on 16-bit input: within a step or two of it, changing some samples.
    EXPECT_LE(y[7], 2.0);
    EXPECT_GT(y[8], 0.05);
}

} // namespace

namespace
{
// Each virtualiser mode on left-only noise: the filter-table modes by their delay and gains, the built-in
// modes by what reaches each ear; without a filter-table file the output is the plain one.
TEST(HostEffects, VirtualizersOnLeftNoise)
{
    std::string left = NoiseWav(true);
    std::string plain = Play(left, "", "vplain");
    std::string hp = Play(left, "--virtualizer headphones", "vheadphones");
    std::string spk = Play(left, "--virtualizer speakers", "vspeakers");
    std::string matrix = Play(left, "--virtualizer speakers --virtualizer-room 4", "vmatrix");
    std::string none = Play(left, "--virtualizer headphones --filter-table none", "vnone");
    std::string hp3d = Play(left, "--virtualizer headphones-3d", "vheadphones3d");
    std::string spk3d = Play(left, "--virtualizer speakers-3d", "vspeakers3d");
    std::vector<double> y =
        Oracle(std::string(kTransfer) +
                   "pl, hp, spk, mx, no, h3, s3 = w\n"
                   "rms = lambda a: np.sqrt(np.mean(a * a))\n"
                   "def lag(a, b):\n"
                   "    n = min(len(a), len(b), 48000)\n"
                   "    c = sig.correlate(a[:n], b[:n], mode='full', method='fft')\n"
                   "    return float(np.argmax(np.abs(c)) - (n - 1))\n"
                   "n = min(len(pl), len(no))\n"
                   "y = [lag(hp[:, 0], pl[:, 0]), lag(hp[:, 1], pl[:, 0]), rms(hp[:, 1]) / rms(hp[:, 0]),\n"
                   "     lag(spk[:, 0], pl[:, 0])] + transfer(pl, spk, 0, [1000]) +\\\n"
                   "    [rms(spk[:, 1]) / rms(spk[:, 0])] + transfer(pl, mx, 0, [1000]) +\\\n"
                   "    [np.max(np.abs(pl[:n, :2] - no[:n, :2])),\n"
                   "     rms(h3[:, 0]) / rms(pl[:, 0]), rms(h3[:, 1]) / rms(pl[:, 0]),\n"
                   "     rms(s3[:, 1]) / rms(pl[:, 0]), rms(h3[:, :2] - s3[:len(h3), :2]) / rms(pl[:, 0])]\n",
               {plain, hp, spk, matrix, none, hp3d, spk3d});
    ASSERT_EQ(y.size(), 12u);
    // Headphones (room 1): the left ear 384 frames late, the right ear about 13 samples later again
    // (the head's delay at 30 degrees), quieter.
    EXPECT_EQ(y[0], 384.0);
    EXPECT_GE(y[1] - y[0], 8.0);
    EXPECT_LE(y[1] - y[0], 18.0);
    EXPECT_GT(y[2], 0.2);
    EXPECT_LT(y[2], 1.0);
    // Speakers (room 5): the left straight through, nothing on the right; room 4 by the matrix at -6 dB.
    EXPECT_EQ(y[3], 384.0);
    EXPECT_NEAR(y[4], 0.0, 0.5);
    EXPECT_LT(y[5], 1e-3);
    EXPECT_NEAR(y[6], -6.0, 0.5);
    // Without the file nothing changes.
    EXPECT_EQ(y[7], 0.0);
    // The built-in modes: both ears carry the left; the two modes differ (the crosstalk canceller).
    EXPECT_GT(y[8], 0.1);
    EXPECT_GT(y[9], 0.1);
    EXPECT_GT(y[10], 0.05);
    EXPECT_GT(y[11], 0.05);
}
} // namespace
