// The AC-3 encoder's streams as ffmpeg decodes them, CRC checks on: levels, channel placement, SNR, the LFE
// low-pass and the 2/0 mode.

#include "Ac3Harness.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace ac3test;

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 48000.0;

class Ac3Decode : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!HaveFfmpeg())
            FAIL() << "ffmpeg is required (scripts/deps.sh installs it)";
        KsimReset(KsimDeterministic);
    }
    void TearDown() override { EXPECT_TRUE(KsimCheckClean()); }
};

// Interleaved encoder-order input of `seconds` with a sine per channel (0 Hz = silent channel).
std::vector<double> Tones(double seconds, const double (&freq)[6], double amplitude)
{
    const size_t frames = size_t(seconds * kRate);
    std::vector<double> x(frames * 6);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < 6; ++c)
            x[i * 6 + c] = freq[c] > 0 ? amplitude * std::sin(2 * kPi * freq[c] * double(i) / kRate) : 0.0;
    return x;
}

// Level in dB of a sine of frequency f in a decoded channel (least-squares fit), and the SNR of the fit.
struct ToneFit
{
    double levelDb;
    double snrDb;
};

ToneFit FitTone(const std::vector<float>& y, int channels, int channel, double f, size_t skip)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, yy = 0;
    size_t n = 0;
    for (size_t i = skip; i < y.size() / channels; ++i)
    {
        const double s = std::sin(2 * kPi * f * double(i) / kRate);
        const double c = std::cos(2 * kPi * f * double(i) / kRate);
        const double v = y[i * channels + channel];
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += v * s;
        yc += v * c;
        yy += v * v;
        ++n;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    const double amplitude = std::sqrt(a * a + b * b);
    const double signal = a * ys + b * yc;
    const double residual = std::max(yy - signal, 1e-30);
    return {20 * std::log10(std::max(amplitude, 1e-30)), 10 * std::log10(std::max(signal, 1e-30) / residual)};
}

double RmsDb(const std::vector<float>& y, int channels, int channel, size_t skip)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = skip; i < y.size() / channels; ++i, ++n)
        sum += double(y[i * channels + channel]) * y[i * channels + channel];
    return 10 * std::log10(std::max(sum / std::max<size_t>(n, 1), 1e-30));
}
// Delayed input (the decoder's output lags one block) against the decoded channel: SNR in dB.
double SnrAgainstInput(const std::vector<double>& input, int inChannel, const std::vector<float>& y,
                       int channels, int channel, size_t skip)
{
    double signal = 0, noise = 0;
    const size_t frames = std::min(input.size() / 6, y.size() / channels);
    for (size_t i = skip; i + 256 < frames; ++i)
    {
        const double ref = 0.49975 * input[i * 6 + inChannel];
        const double d = y[(i + 256) * channels + channel] - ref;
        signal += ref * ref;
        noise += d * d;
    }
    return 10 * std::log10(signal / std::max(noise, 1e-30));
}

const uint8_t* Frame(const EncodedStream& s, size_t index)
{
    return s.bytes.data() + index * AC3_FRAME_WORDS * 2;
}
} // namespace

// Silence: exact 1,280-word frames, both CRCs check, the highest probed SNR offset, and ffmpeg decodes it.
TEST_F(Ac3Decode, SilenceFramesAndCrcs)
{
    const double f[6] = {0, 0, 0, 0, 0, 0};
    Ac3Session session;
    EncodedStream& s = session.Encode(Tones(0.25, f, 0));
    ASSERT_EQ(0u, s.bytes.size() % (AC3_FRAME_WORDS * 2));
    ASSERT_GE(s.bytes.size() / (AC3_FRAME_WORDS * 2), 7u);
    for (size_t i = 0; i < s.bytes.size() / (AC3_FRAME_WORDS * 2); ++i)
    {
        const uint8_t* p = Frame(s, i);
        const FrameFields fields = ParseFrame(p, AC3_FRAME_WORDS * 2);
        EXPECT_EQ(0x0B77u, fields.sync);
        EXPECT_EQ(36u, fields.frmsizecod);
        EXPECT_EQ(7u, fields.acmod);
        EXPECT_EQ(1u, fields.lfeon);
        EXPECT_EQ(31u, fields.dialnorm);
        EXPECT_EQ(255u, fields.csnroffst * 16 + fields.fsnroffst) << "frame " << i;
        EXPECT_EQ(0u, BitwiseCrc(p + 2, 1598)) << "crc1, frame " << i;
        EXPECT_EQ(0u, BitwiseCrc(p + 1600, 960)) << "crc2, frame " << i;
    }
    for (const AC3_ENCODE_RESULT& r : s.results)
    {
        EXPECT_EQ(ULONG(AC3_STATUS_BASE), r.Status);
        EXPECT_EQ(0u, r.BlockSwitch);
    }
    std::vector<float> y;
    int channels = 0;
    std::string log;
    ASSERT_TRUE(DecodeWithFfmpeg(s.bytes, "silence", &y, &channels, &log)) << log;
    EXPECT_EQ(6, channels);
    EXPECT_EQ(s.bytes.size() / 2560 * 1536 * 6, y.size());
    for (float v : y)
        ASSERT_LT(std::fabs(v), 1e-4f);
}

// Each input channel carries its own tone; every decoded channel holds its tone at half the input level
// (the encoder halves its input) and is at least 30 dB above what else it holds.
TEST_F(Ac3Decode, TonesLandOnTheirChannelsAtHalfLevel)
{
    //                   L    C     R    Ls    Rs    LFE
    const double f[6] = {440, 1000, 700, 1500, 2500, 60};
    const double amplitude = 0.5;
    Ac3Session session;
    EncodedStream& s = session.Encode(Tones(1.0, f, amplitude));
    std::vector<float> y;
    int channels = 0;
    std::string log;
    ASSERT_TRUE(DecodeWithFfmpeg(s.bytes, "tones", &y, &channels, &log)) << log;
    ASSERT_EQ(6, channels);
    const int decodedIndex[6] = {0, 2, 1, 4, 5, 3}; // encoder order -> ffmpeg's 5.1 order
    const double expected = 20 * std::log10(amplitude * 0.49975);
    for (int c = 0; c < 6; ++c)
    {
        const ToneFit fit = FitTone(y, channels, decodedIndex[c], f[c], 4800);
        EXPECT_NEAR(expected, fit.levelDb, 0.5) << "channel " << c;
        EXPECT_GT(fit.snrDb, 30.0) << "channel " << c;
        std::printf("channel %d (%g Hz): level %.2f dB (expected %.2f), SNR %.1f dB\n", c, f[c], fit.levelDb,
                    expected, fit.snrDb);
    }
}

// In every configuration with an LFE, the LFE channel keeps 60 Hz and removes 300 Hz, which its seven coded
// bins would otherwise carry; the full-bandwidth channels stay silent.
TEST_F(Ac3Decode, LfePassesSixtyHertzAndRemovesThreeHundred)
{
    struct Case
    {
        ULONG config;
        int channels; // decoded
        int lfe;      // decoded index of the LFE
    };
    const Case kCases[] = {
        {kConfig51, 6, 3},         // 3/2 with LFE: L R C LFE Ls Rs
        {kConfigStereo | 8, 3, 2}, // 2/0 with LFE: L R LFE
    };
    const size_t frames = size_t(1.0 * kRate);
    std::vector<double> x(frames * 6, 0.0);
    for (size_t i = 0; i < frames; ++i)
        x[i * 6 + kLfe] = 0.3 * std::sin(2 * kPi * 60 * double(i) / kRate) +
                          0.3 * std::sin(2 * kPi * 300 * double(i) / kRate);
    const double expected = 20 * std::log10(0.3 * 0.49975);
    for (const Case& t : kCases)
    {
        SCOPED_TRACE("config " + std::to_string(t.config));
        Ac3Session session(t.config, kConfig2);
        EncodedStream& s = session.Encode(x);
        EXPECT_EQ(1u, ParseFrame(Frame(s, 0), AC3_FRAME_WORDS * 2).lfeon);
        std::vector<float> y;
        int channels = 0;
        std::string log;
        ASSERT_TRUE(DecodeWithFfmpeg(s.bytes, "lfe" + std::to_string(t.config), &y, &channels, &log)) << log;
        ASSERT_EQ(t.channels, channels);
        const ToneFit low = FitTone(y, channels, t.lfe, 60, 9600);
        const ToneFit high = FitTone(y, channels, t.lfe, 300, 9600);
        EXPECT_NEAR(expected, low.levelDb, 0.5);
        EXPECT_LT(high.levelDb, expected - 60);
        for (int c = 0; c < channels; ++c)
        {
            if (c == t.lfe)
                continue;
            EXPECT_LT(RmsDb(y, channels, c, 9600), -90.0) << "decoded channel " << c;
        }
        std::printf("config %lu LFE: 60 Hz at %.2f dB (expected %.2f), 300 Hz at %.1f dB\n",
                    static_cast<unsigned long>(t.config), low.levelDb, expected, high.levelDb);
    }
}

// A click in the last quarter of block 0 sets that channel's block switch, coded with D45 exponents; the
// clicks decode close to the input (about 12 dB SNR), so the short transforms are the ones the decoder
// inverts.
TEST_F(Ac3Decode, ClickSetsBlockSwitch)
{
    const size_t frames = 12 * 1536;
    std::vector<double> x(frames * 6, 0.0);
    std::mt19937 rng(5);
    std::normal_distribution<double> hum(0.0, 0.001);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < 5; ++c)
            x[i * 6 + c] = hum(rng);
    // Clicks on Ls (input channel 3, coded channel 3) in block 0 of frames 2, 5 and 8: in its last quarter,
    // and in its first quarter where the window is wide open, so a wrong short-transform phase would show.
    const size_t kClickFrames[] = {2, 5, 8};
    for (size_t frame : kClickFrames)
        for (size_t k = 0; k < 16; ++k)
            x[(frame * 1536 + (frame == 5 ? 20 : 230) + k) * 6 + kLs] =
                0.8 * std::exp(-double(k) / 4) * std::cos(2 * kPi * 3000 * double(k) / kRate);
    Ac3Session session;
    EncodedStream& s = session.Encode(x);
    for (size_t frame : kClickFrames)
    {
        const FrameFields fields = ParseFrame(Frame(s, frame), AC3_FRAME_WORDS * 2);
        for (unsigned c = 0; c < 5; ++c)
        {
            EXPECT_EQ(c == 3 ? 1u : 0u, fields.blksw[c]) << "frame " << frame << " channel " << c;
            EXPECT_EQ(c == 3 ? 0u : 1u, fields.dithflag[c]) << "frame " << frame << " channel " << c;
        }
        EXPECT_EQ(3u, fields.chexpstr[3]);
        EXPECT_EQ(8u, s.results[frame * 6].BlockSwitch);
        EXPECT_EQ(0u, s.results[frame * 6 + 2].BlockSwitch);
    }
    EXPECT_EQ(0u, ParseFrame(Frame(s, 3), AC3_FRAME_WORDS * 2).blksw[3]);
    std::vector<float> y;
    int channels = 0;
    std::string log;
    ASSERT_TRUE(DecodeWithFfmpeg(s.bytes, "click", &y, &channels, &log)) << log;
    const double snr = SnrAgainstInput(x, kLs, y, channels, 4, 1536);
    EXPECT_GT(snr, 9.0); // a short transform of the wrong phase gives about 2 dB here
    std::printf("Ls with clicks: SNR %.1f dB against the input\n", snr);
}

// 2/0: two channels, rematrixing strategy with zero flags in block 0, dsurmod written; decodes as stereo.
TEST_F(Ac3Decode, StereoModeDecodesAsStereo)
{
    const double f[6] = {500, 0, 900, 0, 0, 0};
    Ac3Session session(kConfigStereo, kConfig2);
    EncodedStream& s = session.Encode(Tones(0.5, f, 0.5));
    const FrameFields fields = ParseFrame(Frame(s, 0), AC3_FRAME_WORDS * 2);
    EXPECT_EQ(2u, fields.acmod);
    EXPECT_EQ(0u, fields.lfeon);
    EXPECT_EQ(0u, fields.dsurmod);
    EXPECT_EQ(1u, fields.rematstr);
    EXPECT_EQ(0u, fields.rematflg);
    EXPECT_EQ(1u, fields.cplstre);
    EXPECT_EQ(0u, fields.cplinu);
    std::vector<float> y;
    int channels = 0;
    std::string log;
    ASSERT_TRUE(DecodeWithFfmpeg(s.bytes, "stereo", &y, &channels, &log)) << log;
    ASSERT_EQ(2, channels);
    const double expected = 20 * std::log10(0.5 * 0.49975);
    EXPECT_NEAR(expected, FitTone(y, 2, 0, 500, 2400).levelDb, 0.5);
    EXPECT_NEAR(expected, FitTone(y, 2, 1, 900, 2400).levelDb, 0.5);
    EXPECT_LT(FitTone(y, 2, 0, 900, 2400).levelDb, expected - 40);
}

// A whole minute of 5.1 music-like input: every frame decodes with CRC checks on, each channel follows its
// input; a byte flipped in the part only crc2 covers is caught, and one in the crc1 part fails crc1.
TEST_F(Ac3Decode, MinuteDecodesAndCorruptionIsCaught)
{
    const std::vector<double> x = MusicLike(60.0, 7);
    Ac3Session session;
    EncodedStream& s = session.Encode(x);
    const size_t frameCount = s.bytes.size() / 2560;
    ASSERT_EQ(x.size() / 6 / 1536, frameCount);
    for (size_t i = 0; i < frameCount; ++i)
    {
        ASSERT_EQ(0u, BitwiseCrc(Frame(s, i) + 2, 1598)) << "crc1, frame " << i;
        ASSERT_EQ(0u, BitwiseCrc(Frame(s, i) + 2, 2558)) << "crc2, frame " << i;
    }
    std::vector<float> y;
    int channels = 0;
    std::string log;
    ASSERT_TRUE(DecodeWithFfmpeg(s.bytes, "minute", &y, &channels, &log)) << log;
    ASSERT_EQ(6, channels);
    EXPECT_EQ(frameCount * 1536 * 6, y.size());
    const int decodedIndex[5] = {0, 2, 1, 4, 5};
    for (int c = 0; c < 5; ++c)
    {
        const double snr = SnrAgainstInput(x, c, y, channels, decodedIndex[c], 1536);
        EXPECT_GT(snr, 20.0) << "channel " << c;
        std::printf("channel %d: SNR %.1f dB against the input over 60 s\n", c, snr);
    }

    std::vector<uint8_t> corrupt(s.bytes.begin(), s.bytes.begin() + 10 * 2560);
    corrupt[4 * 2560 + 2000] ^= 0x10;
    EXPECT_FALSE(DecodeWithFfmpeg(corrupt, "corrupt", nullptr, nullptr, &log));
    EXPECT_NE(std::string::npos, log.find("CRC")) << log;
    corrupt[4 * 2560 + 2000] ^= 0x10;
    corrupt[6 * 2560 + 700] ^= 0x01;
    EXPECT_NE(0u, BitwiseCrc(corrupt.data() + 6 * 2560 + 2, 1598));
}

// A full-scale 1 kHz sine on every channel still fits the frame and decodes at half level.
TEST_F(Ac3Decode, FullScaleSineOnEveryChannelFits)
{
    const double f[6] = {1000, 1000, 1000, 1000, 1000, 1000};
    Ac3Session session;
    EncodedStream& s = session.Encode(Tones(0.5, f, 0.99));
    std::vector<float> y;
    int channels = 0;
    std::string log;
    ASSERT_TRUE(DecodeWithFfmpeg(s.bytes, "fullscale", &y, &channels, &log)) << log;
    const double expected = 20 * std::log10(0.99 * 0.49975);
    for (int c : {0, 1, 2, 4, 5})
        EXPECT_NEAR(expected, FitTone(y, channels, c, 1000, 2400).levelDb, 0.5) << "decoded channel " << c;
}
