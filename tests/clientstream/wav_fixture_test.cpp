// WAV files made by sox of each PCM format the render pin takes play through a render stream opened with
// the port class's client side, the engine and the device path; the simulated handset's stereo frames are
// compared with the expected conversion of each format.
#include "client_fixture.h"

#include "Play.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <tuple>

namespace
{

std::string TempPath(const std::string& name)
{
    return std::string(HV_BINARY_DIR) + "/clientstream-" + std::to_string(getpid()) + "-" + name;
}

// Distinct tones per client channel (none a harmonic of another within the band).
const double kTones[8] = {500, 700, 1100, 1300, 1700, 1900, 2300, 2900};

// Amplitude of one frequency in a channel of interleaved 16-bit frames (Hann-windowed projection).
double Amplitude(const std::vector<int16_t>& s, unsigned channels, unsigned channel, size_t first,
                 size_t frames, double rate, double frequency)
{
    std::complex<double> sum = 0;
    double window = 0;
    for (size_t n = 0; n < frames; n++)
    {
        double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / double(frames));
        double x = s[(first + n) * channels + channel];
        sum += w * x * std::polar(1.0, -2 * M_PI * frequency * double(first + n) / rate);
        window += w;
    }
    return 2.0 * std::abs(sum) / window;
}

class WavFixtureTest : public ClientStreamTest
{
  protected:
    // sox writes the file: one tone per channel at this level (dBFS).
    bool MakeWav(unsigned rate, unsigned channels, unsigned bits, double seconds, double level,
                 hvhost::WavData* wav)
    {
        std::string path = TempPath(std::to_string(rate) + "-" + std::to_string(channels) + "-" +
                                    std::to_string(bits) + ".wav");
        std::string cmd = std::string(HV_SOX) + " -q -n -r " + std::to_string(rate) + " -c " +
                          std::to_string(channels) + " -b " + std::to_string(bits) + " -e " +
                          (bits == 8 ? "unsigned-integer" : "signed-integer") + " " + path + " synth " +
                          std::to_string(seconds);
        for (unsigned c = 0; c < channels; c++)
            cmd += " sine " + std::to_string(kTones[c]);
        char gain[32];
        std::snprintf(gain, sizeof gain, " gain %.1f", level);
        cmd += gain;
        if (std::system(cmd.c_str()) != 0)
        {
            ADD_FAILURE() << cmd;
            return false;
        }
        std::string error;
        bool ok = hvhost::ReadWav(path, wav, &error);
        EXPECT_TRUE(ok) << error;
        std::remove(path.c_str());
        return ok;
    }
};

// The gains of one client channel on the device's left and right outputs.
struct Gains
{
    double dLeft, dRight;
};
const double k = 0.70795; // centre and LFE into the front pair
const Gains L{1, 0}, R{0, 1}, K{k, k}, B{1, 1};

// A client channel's sample at 16-bit scale, as the engine's fetch sees it.
double SampleAt(const hvhost::WavData& w, size_t frame, unsigned channel)
{
    const uint8_t* p = w.data.data() + frame * w.blockAlign + channel * (w.bits / 8);
    switch (w.bits)
    {
    case 8:
        return (int(p[0]) - 128) * 256.0;
    case 16:
        return int16_t(p[0] | p[1] << 8);
    default:
        return (int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8) / 256.0;
    }
}

int16_t ToDevice(double x)
{
    x = x >= 0 ? x + 0.5 : x - 0.5; // the writer rounds half away from zero
    return int16_t(std::clamp(std::trunc(x), -32768.0, 32767.0));
}

TEST_F(WavFixtureTest, EveryAcceptedFormatPlaysAsItsConversion)
{
    // The stereo output folds the client's planes (in the file's channel order): centre and LFE at -3 dB
    // into both sides, the surround and back channels of each side into that side; a mono client plays on
    // both. At 48 kHz the engine runs at the client's rate and the device frames are the conversion
    // itself (±1 where float sums meet); other rates are resampled, and each channel's tone must arrive at
    // its gain within 0.2 dB.
    struct Format
    {
        unsigned rate, channels, bits;
        std::vector<Gains> gains;
    } const formats[] = {
        {48000, 1, 8, {B}},
        {48000, 1, 16, {B}},
        {48000, 1, 24, {B}},
        {48000, 2, 8, {L, R}},
        {48000, 2, 16, {L, R}},
        {48000, 2, 24, {L, R}},
        {48000, 4, 16, {L, R, L, R}},
        {48000, 4, 24, {L, R, L, R}},
        {48000, 6, 16, {L, R, K, K, L, R}},
        {48000, 6, 24, {L, R, K, K, L, R}},
        {48000, 7, 16, {L, R, K, K, L, R, B}},
        {48000, 7, 24, {L, R, K, K, L, R, B}},
        {48000, 8, 16, {L, R, K, K, L, R, L, R}},
        {48000, 8, 24, {L, R, K, K, L, R, L, R}},
        {44100, 1, 8, {B}},
        {44100, 2, 16, {L, R}},
        {44100, 2, 24, {L, R}},
        {44100, 6, 16, {L, R, K, K, L, R}},
        {44100, 8, 24, {L, R, K, K, L, R, L, R}},
        {11025, 1, 8, {B}},
        {32000, 2, 16, {L, R}},
        {32000, 8, 16, {L, R, K, K, L, R, L, R}},
        {37800, 2, 24, {L, R}},
        {96000, 2, 16, {L, R}},
    };
    for (const Format& f : formats)
    {
        SCOPED_TRACE(testing::Message()
                     << f.rate << " Hz, " << f.channels << " channels, " << f.bits << " bits");
        hvhost::WavData wav;
        ASSERT_TRUE(MakeWav(f.rate, f.channels, f.bits, 0.5, -18, &wav));
        ASSERT_EQ(wav.channels, f.channels);
        ASSERT_EQ(wav.bits, f.bits);
        hvhost::PlayOptions opt;
        opt.progress = false;
        hvhost::Captured out;
        ASSERT_EQ(hvhost::PlayWavs(m_Fdo, *m_Handset, {wav}, opt, &out), 0) << std::hex << out.status;
        ASSERT_EQ(out.channels, 2u);
        ASSERT_EQ(out.rate, 48000u);
        const size_t outFrames = out.samples.size() / 2;
        const size_t inFrames = wav.data.size() / wav.blockAlign;

        // The expected front pair of each client frame.
        const bool folds = f.channels > 2; // several planes summed in float
        std::vector<double> expected(inFrames * 2);
        for (size_t n = 0; n < inFrames; n++)
            for (unsigned c = 0; c < f.channels; c++)
            {
                double x = SampleAt(wav, n, c);
                expected[2 * n] += f.gains[c].dLeft * x;
                expected[2 * n + 1] += f.gains[c].dRight * x;
            }

        if (f.rate == 48000)
        {
            // Where the client's frames begin in the device's: the best match of the first 20 ms (from the
            // file's first frame, so that a tone's period cannot stand in for the delay).
            size_t best = 0;
            double bestError = 1e300;
            for (size_t d = 0; d + inFrames <= outFrames && d < 9600; d++)
            {
                double e = 0;
                for (size_t n = 0; n < 960 && e < bestError; n++)
                    e += std::fabs(out.samples[2 * (d + n)] - expected[2 * n]) +
                         std::fabs(out.samples[2 * (d + n) + 1] - expected[2 * n + 1]);
                if (e < bestError)
                {
                    bestError = e;
                    best = d;
                }
            }
            ASSERT_LE(best + inFrames, outFrames) << "the whole file arrived";
            const int tolerance = folds ? 1 : 0;
            size_t bad = 0;
            for (size_t i = 0; i < 2 * inFrames; i++)
            {
                int diff = out.samples[2 * best + i] - ToDevice(expected[i]);
                if (std::abs(diff) > tolerance && bad++ < 3)
                    ADD_FAILURE() << "frame " << i / 2 << (i % 2 ? " right: " : " left: ")
                                  << out.samples[2 * best + i] << ", expected " << ToDevice(expected[i]);
            }
            EXPECT_EQ(bad, 0u);
            continue;
        }

        // Resampled: each tone at its gain on each side, measured over 0.3 s after the start. A client rate
        // that is not an engine rate is read with two-point interpolation, whose response at f is
        // sinc^2(f / client rate); the engine's own rate stages are flat in this band.
        const bool interpolated = f.rate != 11025 && f.rate != 22050 && f.rate != 44100 && f.rate != 96000;
        size_t first = 0;
        while (first < outFrames && !out.samples[2 * first] && !out.samples[2 * first + 1])
            first++;
        ASSERT_LT(first + 2400 + 14400, outFrames);
        std::vector<int16_t> in = hvhost::To16(wav);
        const size_t inWindow = 14400 * f.rate / 48000;
        for (unsigned c = 0; c < f.channels; c++)
        {
            double a = Amplitude(in, f.channels, c, 2400 * f.rate / 48000, inWindow, f.rate, kTones[c]);
            if (interpolated)
            {
                const double x = M_PI * kTones[c] / f.rate;
                a *= std::pow(std::sin(x) / x, 2);
            }
            double left = Amplitude(out.samples, 2, 0, first + 2400, 14400, 48000, kTones[c]);
            double right = Amplitude(out.samples, 2, 1, first + 2400, 14400, 48000, kTones[c]);
            for (auto [got, gain, side] :
                 {std::tuple{left, f.gains[c].dLeft, "left"}, std::tuple{right, f.gains[c].dRight, "right"}})
            {
                if (gain == 0)
                    EXPECT_LT(got / a, 0.003) << "channel " << c << " leaks into the " << side;
                else
                    EXPECT_NEAR(20 * std::log10(got / a / gain), 0.0, 0.2) << "channel " << c << " " << side;
            }
        }
    }
}

TEST_F(WavFixtureTest, FormatsWithoutAConversionAreRefusedClearly)
{
    // The pin takes 8, 16 and 24 bits, and 8 bits for one or two channels only; the engine has no
    // converter for 3 or 5 channels and refuses the run.
    struct Refused
    {
        unsigned channels, bits;
        NTSTATUS status;
    } const refused[] = {
        {2, 32, STATUS_INVALID_PARAMETER},      {3, 16, STATUS_INSUFFICIENT_RESOURCES},
        {5, 24, STATUS_INSUFFICIENT_RESOURCES}, {4, 8, STATUS_INVALID_PARAMETER},
        {6, 8, STATUS_INVALID_PARAMETER},
    };
    for (const Refused& r : refused)
    {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << r.bits << " bits");
        hvhost::WavData wav;
        ASSERT_TRUE(MakeWav(48000, r.channels, r.bits, 0.05, -18, &wav));
        hvhost::PlayOptions opt;
        opt.progress = false;
        hvhost::Captured out;
        EXPECT_EQ(hvhost::PlayWavs(m_Fdo, *m_Handset, {wav}, opt, &out), 1);
        EXPECT_EQ(out.status, r.status) << std::hex << out.status;
    }
}

} // namespace
