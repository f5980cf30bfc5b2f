// A client's PCM through a render stream, the engine, the output chain and the playback pipe to the
// simulated handset, on the virtual clock; and the host program's main command.
#include <gtest/gtest.h>

#include "../support/driver_on_handset.h"
#include "Play.h"

#include <ksim.h>
#include <pcsim.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// A WAV in memory: 16-bit, one sine per channel.
hvhost::WavData Sine(uint32_t rate, uint16_t channels, double seconds, double frequency, double amplitude)
{
    hvhost::WavData w;
    w.channels = channels;
    w.rate = rate;
    w.bits = 16;
    w.blockAlign = uint16_t(2 * channels);
    size_t frames = size_t(seconds * rate);
    w.data.resize(frames * w.blockAlign);
    for (size_t f = 0; f < frames; f++)
        for (unsigned c = 0; c < channels; c++)
        {
            double phase = 2.0 * M_PI * frequency * (c + 1) * double(f) / rate;
            int16_t s = int16_t(std::lround(amplitude * std::sin(phase)));
            w.data[f * w.blockAlign + 2 * c] = uint8_t(s);
            w.data[f * w.blockAlign + 2 * c + 1] = uint8_t(uint16_t(s) >> 8);
        }
    return w;
}

// The front pair of what arrived (the device may carry more channels than the engine renders); the other
// channels must be silent.
std::vector<int16_t> FrontPair(const hvhost::Captured& c)
{
    std::vector<int16_t> out;
    size_t frames = c.channels ? c.samples.size() / c.channels : 0;
    out.reserve(frames * 2);
    for (size_t f = 0; f < frames; f++)
    {
        out.push_back(c.samples[f * c.channels]);
        out.push_back(c.samples[f * c.channels + 1]);
        for (unsigned ch = 2; ch < c.channels; ch++)
        {
            EXPECT_EQ(c.samples[f * c.channels + ch], 0) << "frame " << f << " channel " << ch;
            if (c.samples[f * c.channels + ch] != 0)
                return out;
        }
    }
    return out;
}

// The delay (frames) at which the input's first 100 ms appear in the output unchanged, or the
// difference of the first sounds when they appear nowhere.
size_t FindDelay(const std::vector<int16_t>& out, const std::vector<int16_t>& in)
{
    size_t probe = std::min<size_t>(in.size(), 2 * 4800);
    for (size_t d = 0; 2 * d + in.size() <= out.size(); d++)
        if (std::equal(in.begin(), in.begin() + probe, out.begin() + 2 * d))
            return d;
    size_t a = 0, b = 0;
    while (a < out.size() && !out[a])
        a++;
    while (b < in.size() && !in[b])
        b++;
    return a / 2 > b / 2 ? a / 2 - b / 2 : 0;
}

// The first frame with any sound.
size_t FirstSound(const std::vector<int16_t>& s, unsigned channels)
{
    for (size_t i = 0; i < s.size(); i++)
        if (s[i])
            return i / channels;
    return s.size() / channels;
}

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string TempPath(const char* name)
{
    return std::string(HV_BINARY_DIR) + "/e2e-" + std::to_string(getpid()) + "-" + name;
}

// The driver loaded, a handset plugged in and the adapter started, as the host program does: a stereo
// handset, whose device frames are the streams' stereo frames, and the default one, whose chip carries them
// in 8-channel device frames (the front pair checked, the rest silent).
class PlaybackTest : public testing::TestWithParam<const char*>, protected DriverOnHandset
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        m_Profile = *hvsim::MakeHandsetProfile(GetParam());
        // The bundled settings file where the driver looks for it, as the host program puts it.
        char host[1024];
        ASSERT_TRUE(KsimSandboxPath(u"\\SystemRoot\\hvphone.ini", host, sizeof host));
        std::string dir(host);
        dir = dir.substr(0, dir.find_last_of('/'));
        Shell("mkdir -p '" + dir + "' && cp '" HV_SOURCE_DIR "/sim/host/hvphone.ini' '" + std::string(host) +
              "'");
        StartDriver(m_Profile);
    }

    void TearDown() override { StopDriver(); }

    // Plays the inputs at once, each through its own render stream.
    bool Play(const std::vector<hvhost::WavData>& inputs, hvhost::Captured* out)
    {
        hvhost::PlayOptions opt;
        opt.progress = false;
        int rc = hvhost::PlayWavs(m_Fdo, *m_Handset, inputs, opt, out);
        EXPECT_EQ(rc, 0) << "status " << std::hex << out->status;
        return rc == 0;
    }

    hvsim::HandsetProfile m_Profile;
};

TEST_P(PlaybackTest, SixteenBitStereoAt48kHzArrivesUnaltered)
{
    hvhost::WavData input;
    std::string error;
    ASSERT_TRUE(hvhost::ReadWav(HV_SOURCE_DIR "/sim/data/default.wav", &input, &error)) << error;
    hvhost::Captured out;
    if (!Play({input}, &out))
        return;
    EXPECT_EQ(out.rate, 48000u);
    ASSERT_GE(out.channels, 2u);
    std::vector<int16_t> front = FrontPair(out);
    std::vector<int16_t> in = hvhost::To16(input);
    size_t delay = FindDelay(front, in);
    ASSERT_LE(delay * 2 + in.size(), front.size()) << "the whole file arrived";
    std::vector<int16_t> aligned(front.begin() + delay * 2, front.begin() + delay * 2 + in.size());
    EXPECT_EQ(hvhost::Measure(out, input).dropouts, 0u);

    // sox: statistics of the difference between the input and the aligned output.
    std::string inPath = TempPath("in.wav"), alignedPath = TempPath("aligned.wav");
    ASSERT_TRUE(hvhost::WriteWav16(inPath, 2, 48000, in, &error)) << error;
    ASSERT_TRUE(hvhost::WriteWav16(alignedPath, 2, 48000, aligned, &error)) << error;
    std::string stats = Shell("sox -m -v 1 " + inPath + " -v -1 " + alignedPath + " -n stats 2>&1");
    // The first value after "Pk lev dB" (sox prints one column per channel, spaced by their count).
    size_t peak = stats.find("Pk lev dB");
    ASSERT_NE(peak, std::string::npos) << stats;
    size_t value = stats.find_first_not_of(' ', peak + 9);
    EXPECT_EQ(stats.compare(value, 4, "-inf"), 0) << stats;
    std::remove(inPath.c_str());
    std::remove(alignedPath.c_str());
    EXPECT_EQ(aligned, in) << "delay " << delay << " frames";
}

TEST_P(PlaybackTest, At44kHzTheDeviceRateWithLevelAndFrequencyKept)
{
    hvhost::WavData input = Sine(44100, 2, 1.0, 1000.0, 8000.0);
    hvhost::Captured out;
    if (!Play({input}, &out))
        return;
    EXPECT_EQ(out.rate, 48000u);
    ASSERT_GE(out.channels, 2u);
    std::vector<int16_t> front = FrontPair(out);
    // The middle half second of the left channel: level and frequency (zero crossings).
    size_t start = FirstSound(front, 2) + 12000;
    ASSERT_LT((start + 24000) * 2, front.size());
    double sum = 0.0;
    unsigned crossings = 0;
    for (size_t f = start; f < start + 24000; f++)
    {
        double x = front[2 * f];
        sum += x * x;
        if ((front[2 * f] >= 0) != (front[2 * f + 2] >= 0))
            crossings++;
    }
    double rms = std::sqrt(sum / 24000);
    EXPECT_NEAR(20 * std::log10(rms / (8000.0 / std::sqrt(2.0))), 0.0, 0.5);
    EXPECT_NEAR(crossings / 2.0 / 0.5, 1000.0, 5.0);
    EXPECT_EQ(hvhost::Measure(out, input).dropouts, 0u);
}

TEST_P(PlaybackTest, SeveralStreamsMix)
{
    std::vector<hvhost::WavData> inputs = {Sine(48000, 2, 0.5, 300.0, 3000.0),
                                           Sine(48000, 2, 0.5, 700.0, 2000.0),
                                           Sine(48000, 2, 0.5, 1100.0, 1000.0)};
    hvhost::Captured out;
    if (!Play(inputs, &out))
        return;
    std::vector<int16_t> sum(hvhost::To16(inputs[0]).size(), 0);
    for (const auto& w : inputs)
    {
        std::vector<int16_t> s = hvhost::To16(w);
        for (size_t i = 0; i < s.size(); i++)
            sum[i] = int16_t(sum[i] + s[i]);
    }
    std::vector<int16_t> front = FrontPair(out);
    size_t delay = FindDelay(front, sum);
    ASSERT_LE(delay * 2 + sum.size(), front.size());
    EXPECT_TRUE(std::equal(sum.begin(), sum.end(), front.begin() + delay * 2));
}

TEST_P(PlaybackTest, SixtyFourStreamsWithoutDropouts)
{
    std::vector<hvhost::WavData> inputs;
    for (int i = 0; i < 64; i++)
        inputs.push_back(Sine(48000, 2, 0.5, 200.0 + 13.0 * i, 400.0));
    hvhost::Captured out;
    if (!Play(inputs, &out))
        return;
    std::vector<int16_t> sum(hvhost::To16(inputs[0]).size(), 0);
    for (const auto& w : inputs)
    {
        std::vector<int16_t> s = hvhost::To16(w);
        for (size_t i = 0; i < s.size(); i++)
            sum[i] = int16_t(sum[i] + s[i]);
    }
    EXPECT_EQ(hvhost::Measure(out, inputs[0]).dropouts, 0u);
    std::vector<int16_t> front = FrontPair(out);
    size_t delay = FindDelay(front, sum);
    ASSERT_LE(delay * 2 + sum.size(), front.size());
    EXPECT_TRUE(std::equal(sum.begin(), sum.end(), front.begin() + delay * 2));
}

// Every block the started driver holds carries one of its documented tags, read as the tools show them, so
// a leak report names the class that leaked it.
TEST_P(PlaybackTest, TheDriversBlocksCarryTheirDocumentedTags)
{
    static const char* const kTags[] = {"Wdm ", " INI", "ASIO", "CAP2", "CAPT", "CDMA", "CHAN", "DCCL",
                                        "DTSE", "DTSN", "EVEN", "FBAS", "FWAV", "HALB", "HPTR", "HPTV",
                                        "IRP ", "PHCP", "PINI", "PcCr", "PcNw", "RDVL", "REND", "SPMG",
                                        "SRC1", "SRC2", "SRC3", "SRC4", "SRC5", "SRC6", "TIME", "TOPO",
                                        "TRVL", "URB ", "VCMG", "VOLU", "VRND", "WAVE", "T4A0", "T4B0",
                                        "T4C0", "T4D0", "Irp "}; // the I/O manager's own, for IoAllocateIrp
    std::vector<KSIM_POOL_TAG_INFO> live(KsimPoolTags(nullptr, 0));
    live.resize(KsimPoolTags(live.data(), ULONG(live.size())));
    ASSERT_FALSE(live.empty());
    for (const KSIM_POOL_TAG_INFO& info : live)
    {
        char text[5];
        KsimFormatTag(info.Tag, text);
        EXPECT_NE(std::find_if(std::begin(kTags), std::end(kTags),
                               [&](const char* t) { return std::string(t) == text; }),
                  std::end(kTags))
            << "'" << text << "' " << KsimPoolReportText();
    }
    // The periodic timer lives as long as the device.
    EXPECT_NE(KsimPoolReportText().find("'TIME' (0x454D4954) 1 block(s)"), std::string::npos)
        << KsimPoolReportText();
}

INSTANTIATE_TEST_SUITE_P(Handsets, PlaybackTest, testing::Values("t4d0-116", "t4a0-315"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// The README's main command: the host program plays the bundled WAV and writes a WAV that ffprobe reads.
TEST(HostProgram, PlaysTheBundledWavIntoAWavFile)
{
    std::string outPath = TempPath("host-out.wav");
    std::string log = Shell(std::string(HV_BINARY_DIR) + "/sim/hvphone-host --quiet --no-progress --output " +
                            outPath + " 2>&1; echo rc=$?");
    ASSERT_NE(log.find("rc=0"), std::string::npos) << log;
    // The default handset's chip carries every stream in 8-channel device frames.
    EXPECT_NE(log.find("the device received 8 channels, 48000 Hz"), std::string::npos) << log;
    EXPECT_NE(log.find(", 0 dropouts;"), std::string::npos) << log;
    std::string probe = Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                              "default=noprint_wrappers=1 " +
                              outPath + " 2>&1");
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=8"), std::string::npos) << probe;
    std::remove(outPath.c_str());
}

TEST(HostProgram, RefusesABadInputFile)
{
    std::string bad = TempPath("bad.wav");
    FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const char riff[] = "RIFF\x0c\x00\x00\x00WAVEjunk\x00\x00\x00\x00";
    std::fwrite(riff, 1, sizeof riff - 1, f);
    std::fclose(f);
    std::string log = Shell(std::string(HV_BINARY_DIR) + "/sim/hvphone-host --quiet --no-progress --input " +
                            bad + " --output " + TempPath("never.wav") + " 2>&1; echo rc=$?");
    EXPECT_NE(log.find("has no format chunk"), std::string::npos) << log;
    EXPECT_NE(log.find("rc=2"), std::string::npos) << log;
    std::remove(bad.c_str());
}

TEST(HostProgram, SpeakerAndChipOptions)
{
    const std::string host = std::string(HV_BINARY_DIR) + "/sim/hvphone-host --no-play ";
    struct
    {
        std::string args;
        std::string expected;
    } const cases[] = {
        {"--speakers 5.1", "Settings: SpeakerConfig = 6"},
        {"--speakers headphones", "Settings: SpeakerConfig = 1"},
        {"--speakers 20", "Settings: SpeakerConfig = 20"},
        {"--chip CDeviceT4B0 --quiet", "Adapter started: chip class CDeviceT4B0 (configuration 110 bytes"},
        {"--speakers 9 --quiet", "unknown speaker configuration \"9\""},
        {"--chip CDeviceX --quiet", "no simulated handset of chip class \"CDeviceX\""},
    };
    for (const auto& c : cases)
    {
        std::string log = Shell(host + c.args + " 2>&1");
        EXPECT_NE(log.find(c.expected), std::string::npos) << c.args << "\n" << log;
    }
}

TEST(WavFiles, ReadWhatIsWrittenAndRefuseWhatThePinCannotTake)
{
    std::string path = TempPath("rt.wav"), error;
    std::vector<int16_t> samples = {1, -2, 3, -4, 32767, -32768};
    ASSERT_TRUE(hvhost::WriteWav16(path, 2, 44100, samples, &error));
    hvhost::WavData w;
    ASSERT_TRUE(hvhost::ReadWav(path, &w, &error)) << error;
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_EQ(hvhost::To16(w), samples);
    EXPECT_EQ(Shell("sox --i -r " + path), "44100\n");
    // A float file is refused with the reason.
    std::string floatPath = TempPath("float.wav");
    Shell("sox -n -r 48000 -c 2 -e floating-point -b 32 " + floatPath + " synth 0.01 sine 440");
    EXPECT_FALSE(hvhost::ReadWav(floatPath, &w, &error));
    EXPECT_NE(error.find("not integer PCM"), std::string::npos) << error;
    EXPECT_FALSE(hvhost::ReadWav(TempPath("missing.wav"), &w, &error));
    std::remove(path.c_str());
    std::remove(floatPath.c_str());
    EXPECT_EQ(hvhost::SpeakerCodeByName("5.1"), 6u);
    EXPECT_EQ(hvhost::SpeakerCodeByName("20"), 20u);
    EXPECT_EQ(hvhost::SpeakerCodeByName("8"), 0u);
    EXPECT_EQ(hvhost::SpeakerCodeByName("loud"), 0u);
}

} // namespace

// Samples of every width to 16 bits, rounded half away from zero and clamped (the reference is lround of
// the sample at 16-bit scale), and the level meter's sums, peak and silent runs against a direct count.
TEST(WavFiles, SixteenBitConversionAndLevels)
{
    const int32_t values[] = {0,         1,        -1,      127,      128,        -128,
                              -129,      255,      256,     -32768,   32767,      0x7FFF80,
                              -0x800000, 0x7FFFFF, 0x12345, -0x12345, 0x7FFFFFFF, int32_t(0x80000000),
                              0x8000,    -0x8000};
    for (uint16_t bits : {8, 16, 24, 32})
    {
        SCOPED_TRACE(bits);
        hvhost::WavData w;
        w.channels = 2;
        w.rate = 48000;
        w.bits = bits;
        w.blockAlign = uint16_t(2 * bits / 8);
        std::vector<int16_t> expected;
        for (int32_t v : values)
        {
            double scaled;
            uint32_t u;
            switch (bits)
            {
            case 8:
                u = uint32_t(v & 0xFF);
                scaled = (int(u) - 128) * 256.0;
                break;
            case 16:
                u = uint32_t(v & 0xFFFF);
                scaled = int16_t(u);
                break;
            case 24:
                u = uint32_t(v & 0xFFFFFF);
                scaled = (int32_t(u << 8) >> 8) / 256.0;
                break;
            default:
                u = uint32_t(v);
                scaled = int32_t(u) / 65536.0;
                break;
            }
            for (unsigned b = 0; b < bits / 8u; b++)
                w.data.push_back(uint8_t(u >> (8 * b)));
            expected.push_back(int16_t(std::clamp(std::lround(scaled), -32768l, 32767l)));
        }
        EXPECT_EQ(hvhost::To16(w), expected);
    }

    // Two, six and eight channels (even channels as the left, odd ones as the right, scaled per channel),
    // a 2 ms silent gap inside the sound and a shorter one, added in two pieces that split a frame group.
    for (unsigned channels : {2u, 6u, 8u})
    {
        SCOPED_TRACE(channels);
        std::vector<int16_t> s;
        auto Frames = [&](size_t n, int16_t l, int16_t r) {
            for (size_t i = 0; i < n; i++)
                for (unsigned c = 0; c < channels; c++)
                    s.push_back(int16_t((c % 2 ? r : l) / int(1 + c / 2)));
        };
        Frames(10, 1000, -32768);
        Frames(96, 0, 0);
        Frames(10, 0, 3);
        Frames(20, 0, 0);
        Frames(10, -5, 5);
        const size_t frames = s.size() / channels;
        hvhost::LevelMeter m;
        m.Add(s.data(), 101, channels, 48000);
        m.Add(s.data() + 101 * channels, frames - 101, channels, 48000);
        double total = 0.0;
        for (int16_t v : s)
            total += double(v) * v;
        EXPECT_EQ(m.SilentRuns(), 1u);
        EXPECT_EQ(m.SoundChannels(), channels);
        EXPECT_EQ(m.Frames(), frames);
        EXPECT_DOUBLE_EQ(m.PeakDb(), 0.0);
        EXPECT_DOUBLE_EQ(m.RmsDb(),
                         10.0 * std::log10(total / (double(frames) * channels) / (32768.0 * 32768.0)));

        // A gap of exactly 1 ms counts and one a frame shorter does not, wherever it starts within the
        // frames the meter takes together.
        for (size_t start = 1; start <= 17; start++)
        {
            for (size_t gap : {47u, 48u})
            {
                SCOPED_TRACE(testing::Message() << "start " << start << " gap " << gap);
                s.clear();
                Frames(start, 0, 7);
                Frames(gap, 0, 0);
                Frames(5, -7, 0);
                hvhost::LevelMeter g;
                g.Add(s.data(), s.size() / channels, channels, 48000);
                EXPECT_EQ(g.SilentRuns(), gap == 48u ? 1u : 0u);
            }
        }
    }
}

// A dropout is a gap of at least 1 ms in what arrived where the input had sound: the input's own silence,
// the near-silent end of a decaying sound rounded to zero and the padding between S/PDIF bursts are none.
TEST(WavFiles, DropoutsAreGapsWhereTheInputHadSound)
{
    using Samples = std::vector<int16_t>;
    auto Stretch = [](Samples& s, size_t frames, int16_t level) {
        for (size_t i = 0; i < frames; i++)
        {
            const int16_t v = level ? int16_t(((i / 24) % 2) ? level : -level) : 0;
            s.push_back(v);
            s.push_back(v);
        }
    };
    // Bursts of 300 words every 1536 frames (AC-3, data type 1), zeros between; one left out when asked.
    auto Bursts = [](size_t count, size_t missing) {
        Samples s(count * 1536 * 2, 0);
        for (size_t b = 0; b < count; b++)
        {
            if (b == missing)
                continue;
            int16_t* p = s.data() + b * 1536 * 2;
            p[0] = int16_t(0xF872), p[1] = int16_t(0x4E1F), p[2] = 1, p[3] = 300 * 16;
            for (size_t i = 4; i < 300; i++)
                p[i] = int16_t(1000 + i);
        }
        return s;
    };
    Samples tone, toneWithGap, toneAfterSilence, decay, decayRounded, toneWithQuietGap;
    Stretch(tone, 4800, 8000); // 100 ms
    Stretch(toneWithGap, 2400, 8000), Stretch(toneWithGap, 240, 0), Stretch(toneWithGap, 2160, 8000);
    Stretch(toneAfterSilence, 1440, 0), Stretch(toneAfterSilence, 4800, 8000);
    // The input's own 5 ms of silence.
    Stretch(toneWithQuietGap, 2400, 8000), Stretch(toneWithQuietGap, 240, 0),
        Stretch(toneWithQuietGap, 2160, 8000);
    // A sound whose last 50 ms are at about -76 dBFS; an effect rounds them to zero, but for a few samples.
    Stretch(decay, 2400, 8000), Stretch(decay, 2400, 5);
    Stretch(decayRounded, 2400, 8000);
    for (int k = 0; k < 10; k++)
        Stretch(decayRounded, 220, 0), Stretch(decayRounded, 20, 1);
    const Samples burstInput = [&] {
        Samples s;
        Stretch(s, 48000, 8000);
        return s;
    }();
    struct Case
    {
        const char* what;
        const Samples& input;
        Samples output;
        unsigned dropouts;
    } cases[] = {
        {"the same sound", tone, tone, 0},
        {"5 ms lost in the middle", tone, toneWithGap, 1},
        {"the same sound later", tone, toneAfterSilence, 0},
        {"the input's own silence", toneWithQuietGap, toneWithQuietGap, 0},
        {"a decaying end rounded to zero", decay, decayRounded, 0},
        {"AC-3 bursts", burstInput, Bursts(30, 99), 0},
        {"an AC-3 burst missing", burstInput, Bursts(30, 12), 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        hvhost::WavData input;
        input.channels = 2, input.rate = 48000, input.bits = 16, input.blockAlign = 4;
        input.data.resize(2 * c.input.size());
        std::memcpy(input.data.data(), c.input.data(), input.data.size());
        hvhost::Captured got;
        got.channels = 2, got.rate = 48000, got.samples = c.output;
        EXPECT_EQ(hvhost::Measure(got, input).dropouts, c.dropouts);
    }
}

// A file whose data chunk is empty reads as no frames, converts to no samples and measures as silence.
TEST(WavFiles, AnEmptyDataChunkIsNoSamples)
{
    const std::string path = testing::TempDir() + "/empty-data.wav";
    std::string error;
    hvhost::WavWriter w;
    ASSERT_TRUE(w.Open(path, 2, 48000, &error)) << error;
    ASSERT_TRUE(w.Close(&error)) << error;
    hvhost::WavData wav;
    ASSERT_TRUE(hvhost::ReadWav(path, &wav, &error)) << error;
    EXPECT_TRUE(wav.data.empty());
    EXPECT_TRUE(hvhost::To16(wav).empty());
    hvhost::Captured nothing;
    nothing.channels = 2, nothing.rate = 48000;
    const hvhost::PlayReport r = hvhost::Measure(nothing, wav);
    EXPECT_EQ(r.dropouts, 0u);
    EXPECT_EQ(r.seconds, 0.0);
    std::remove(path.c_str());
}
