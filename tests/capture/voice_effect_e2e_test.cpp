// The voice changer through the whole driver: a sox-made voice-like microphone recorded from the capture
// pin with each mode. Preset 0 is 7/8 of the microphone one block and the shifter's analysis length late;
// the other presets move the voice's fundamental by their key's ratio; the echo mode adds a wet copy whose
// start and peak come from its cross-correlation with the dry recording (the recording's own
// autocorrelation peaks at the voice's pitch period) and whose level follows "MicEchoGain".
#include "capture_fixture.h"

#include "../support/oracle.h"
#include "FeatureObjects.h"
#include "VoiceEffectObject.h"
#include "output/PitchShifter.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace
{

constexpr LONG dB = 65536;
constexpr size_t kRate = 48000;

bool HaveSox()
{
    return std::system("sox --version >/dev/null 2>&1") == 0;
}

std::string TempPath(const char* name)
{
    return std::string(HV_BINARY_DIR) + "/voice-" + std::to_string(getpid()) + "-" + name;
}

enum : ULONG
{
    ENABLE_MIC_EFFECT = 0,
    MIC_EFFECT_MODE = 1,
    ENABLE_MIC_ECHO = 2,
    MIC_ECHO_GAIN = 3,
    TARVEL_MODE = 4,
    ENABLE_TARVEL = 5,
};

// The fundamental of x[from, from + n) by the first autocorrelation peak above 0.85 of the largest
// (lags for 70 to 800 Hz), refined by a parabola.
double Fundamental(const std::vector<double>& x, size_t from, size_t n)
{
    const size_t lo = kRate / 800, hi = kRate / 70;
    std::vector<double> r(hi + 2, 0.0);
    for (size_t lag = lo - 1; lag <= hi + 1; lag++)
    {
        double s = 0, e0 = 0, e1 = 0;
        for (size_t i = from; i < from + n; i++)
        {
            s += x[i] * x[i + lag];
            e0 += x[i] * x[i];
            e1 += x[i + lag] * x[i + lag];
        }
        r[lag] = s / std::sqrt(e0 * e1 + 1e-9);
    }
    double best = 0;
    for (size_t lag = lo; lag <= hi; lag++)
        best = std::max(best, r[lag]);
    for (size_t lag = lo; lag <= hi; lag++)
        if (r[lag] >= 0.85 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1])
        {
            const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
            const double d = a - 2 * b + c;
            return double(kRate) / (double(lag) + (d != 0 ? 0.5 * (a - c) / d : 0.0));
        }
    return 0;
}

class VoiceEffectCaptureTest : public testing::Test, protected CaptureFixture
{
  protected:
    void TearDown() override { EXPECT_EQ(StopDriver(), STATUS_SUCCESS); }

    // A fresh driver, the voice changer's records given through its feature object, then ms of the
    // microphone from the capture pin: the left channel.
    std::vector<double> Record(const std::string& mic, const std::vector<VOICE_EFFECT_RECORD>& records,
                               unsigned ms)
    {
        StopDriver();
        Start();
        IProcessingNode* tarvel = MiniportProbe(Miniport()).Tarvel();
        EXPECT_NE(tarvel, nullptr);
        if (!tarvel)
            return {};
        for (VOICE_EFFECT_RECORD r : records)
            EXPECT_EQ(tarvel->Init(&r, sizeof r), STATUS_SUCCESS) << "item " << r.Item;
        std::string error;
        EXPECT_TRUE(hvhost::SetMicrophone(*m_Handset, mic, &error)) << error;
        hvhost::CaptureSession s;
        EXPECT_EQ(s.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
        EXPECT_EQ(s.Run(), STATUS_SUCCESS);
        RunAndRead(s, ms);
        const std::vector<int16_t> v = Samples16(s.Data());
        std::vector<double> left(v.size() / 2);
        for (size_t i = 0; i < left.size(); i++)
            left[i] = v[2 * i];
        return left;
    }

    static std::vector<VOICE_EFFECT_RECORD> Preset(ULONG preset)
    {
        return {{MIC_EFFECT_MODE, 1}, {TARVEL_MODE, preset}, {ENABLE_TARVEL, 1}, {ENABLE_MIC_EFFECT, 1}};
    }
    static std::vector<VOICE_EFFECT_RECORD> Echo(LONG level)
    {
        return {{MIC_EFFECT_MODE, 0},
                {MIC_ECHO_GAIN, ULONG(level)},
                {ENABLE_MIC_ECHO, 1},
                {ENABLE_MIC_EFFECT, 1}};
    }
};

TEST_F(VoiceEffectCaptureTest, EachPresetShiftsTheVoiceByItsKeyAndPresetZeroIsSevenEighthsOfItLate)
{
    HV_REQUIRE_ORACLE(HaveSox(), "sox");
    // A voice-like tone: a 200 Hz sawtooth through two formant peaks, below full scale.
    const std::string mic = TempPath("voice.wav");
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + mic +
                           "' synth 3 sawtooth 200 vol 0.5 lowpass 3500 equalizer 700 1q 8 equalizer 1200 1q 6 "
                           "gain -n -10")
                              .c_str()),
              0);
    const std::vector<double> dry = Record(mic, {}, 1500);
    ASSERT_GT(dry.size(), kRate);

    // Preset 0: no echo (level word 0), key 0 (the shifter an exact delay of its analysis length).
    const std::vector<double> plain = Record(mic, Preset(0), 1500);
    // One block of the interleaved path and the analysis length 2 (256 + 450) of the capture-side shifter.
    const size_t lag = 128 + 1412;
    size_t bad = 0, checked = 0;
    for (size_t i = kRate / 5; i < plain.size() && i < dry.size(); i++, checked++)
        bad += plain[i] != double((LONG(dry[i - lag]) * 7) >> 3);
    EXPECT_GT(checked, kRate / 2);
    EXPECT_EQ(bad, 0u) << "preset 0 is (x * 7) >> 3 of the microphone " << lag << " frames earlier";

    const double f0 = Fundamental(dry, kRate / 2, 4800);
    EXPECT_NEAR(f0, 200.0, 1.0);
    std::printf("%-8s %6s %10s %10s %10s\n", "preset", "key", "f0 Hz", "ratio", "expected");
    for (ULONG preset = 1; preset <= 4; preset++)
    {
        const LONG key = VoiceEffectPresetTable[preset].lKeyShift;
        SCOPED_TRACE(testing::Message() << "preset " << preset << ", key " << key);
        const std::vector<double> out = Record(mic, Preset(preset), 1500);
        ASSERT_GT(out.size(), kRate);
        const double f = Fundamental(out, kRate / 2, 4800);
        const double expected = kPitchRatio[key + PITCH_MAX_KEY] / 65536.0;
        std::printf("%-8u %+6d %10.2f %10.4f %10.4f\n", unsigned(preset), int(key), f, f / f0, expected);
        EXPECT_NEAR(f / f0, expected, 0.01 * expected);
    }
    unlink(mic.c_str());
}

TEST_F(VoiceEffectCaptureTest, TheEchoModeAddsAWetCopyWithItsDelayAndItsLevelFromTheGain)
{
    HV_REQUIRE_ORACLE(HaveSox(), "sox");
    // A spoken-syllable-like burst: a falling sawtooth glide of 120 ms, then silence, repeated each second.
    const std::string mic = TempPath("syllable.wav");
    ASSERT_EQ(
        std::system(("sox -n -r 48000 -c 2 -b 16 '" + mic +
                     "' synth 0.12 sawtooth 260-160 vol 0.5 lowpass 3000 fade t 0.01 0.12 0.03 gain -n -10 pad 0 "
                     "0.88")
                        .c_str()),
        0);
    const unsigned ms = 2500;
    const std::vector<double> dry = Record(mic, Echo(-100 * dB), ms);
    const std::vector<double> wet0 = Record(mic, Echo(0), ms);
    const std::vector<double> wet6 = Record(mic, Echo(-6 * dB), ms);
    const size_t n = std::min({dry.size(), wet0.size(), wet6.size()});
    ASSERT_GT(n, 2 * kRate);

    // The wet part: the echo recording less the dry one (the same start, the same dry samples).
    auto Wet = [&](const std::vector<double>& y) {
        std::vector<double> w(n);
        for (size_t i = 0; i < n; i++)
            w[i] = y[i] - dry[i];
        return w;
    };
    const std::vector<double> w0 = Wet(wet0), w6 = Wet(wet6);
    // The echo's delay: the wet part's cross-correlation with the dry part (lags up to 100 ms).
    const size_t from = kRate / 2, len = kRate;
    size_t best = 0;
    double peak = 0, e = 0;
    for (size_t i = from; i < from + len; i++)
        e += dry[i] * dry[i];
    for (size_t lag = 1; lag < kRate / 10; lag++)
    {
        double s = 0;
        for (size_t i = from; i < from + len; i++)
            s += w0[i + lag] * dry[i];
        if (s > peak)
            peak = s, best = lag;
    }
    // Where the wet part starts: the first lag whose correlation reaches a tenth of the peak.
    size_t onset = 0;
    for (size_t lag = 1; lag < kRate / 10 && !onset; lag++)
    {
        double s = 0;
        for (size_t i = from; i < from + len; i++)
            s += w0[i + lag] * dry[i];
        if (s > 0.1 * peak)
            onset = lag;
    }
    double ew0 = 0, ew6 = 0;
    for (size_t i = from; i < from + len; i++)
        ew0 += w0[i] * w0[i], ew6 += w6[i] * w6[i];
    const double level0 = 10 * std::log10(ew0 / e), level6 = 10 * std::log10(ew6 / e);
    std::printf(
        "echo: wet from %zu frames (%.1f ms), correlation peak at %zu frames (%.1f ms, %.3f of the dry "
        "energy); wet level %.1f dB at 0 dB, %.1f dB at -6 dB\n",
        onset, 1000.0 * double(onset) / kRate, best, 1000.0 * double(best) / kRate, peak / e, level0, level6);
    // The wet part starts after the node's half block and the room's reflections delay (0.007 s of the
    // chain's 44.1 kHz frames), before the reverb delay (0.011 s) and one block more have also passed.
    EXPECT_GE(onset, 64u + 309u);
    EXPECT_LE(onset, 64u + 309u + 485u + 128u);
    EXPECT_GE(best, onset);
    EXPECT_GT(peak / e, 0.01);
    EXPECT_NEAR(level6 - level0, -6.0, 0.6) << "the wet level follows \"MicEchoGain\"";
    EXPECT_LT(level0, 0.0) << "the wet copy is below the dry voice";
    unlink(mic.c_str());
}

} // namespace
