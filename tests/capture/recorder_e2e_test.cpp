// The voice recorders through the whole driver, switched on in the registry before the start: a known tone
// recorded from what the handset plays (recorder 0), from its microphone and from the microphone mixed with
// the playback (recorder 2), at each rate and channel count, checked by soxi, ffprobe and sox; and a sox file
// played into the capture in place of the microphone (recorder 1).
#include "capture_fixture.h"

#include "../support/oracle.h"
#include "FeatureObjects.h"
#include "Play.h"
#include "Settings.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

bool HaveTools()
{
    return hvtest::HaveTool("sox") && hvtest::HaveTool("soxi") && hvtest::HaveTool("ffprobe");
}

double RmsDb(const std::vector<int16_t>& s, size_t skip)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = skip; i < s.size(); i++, n++)
        sum += double(s[i]) * s[i];
    return n ? 10 * std::log10(sum / n / (32768.0 * 32768.0)) : NAN;
}

struct FileFormat
{
    ULONG rate, channels;
};
// Each recording test runs once per entry. 44100 Hz is absent because the recorder refuses it, as
// the last test checks.
const FileFormat kFormats[] = {{48000, 2}, {48000, 1}, {8000, 2}, {8000, 1}};

class VoiceRecorderTest : public testing::Test, protected CaptureFixture
{
  protected:
    // Brings the driver up step by step instead of through the fixture's Start(), because the
    // recorder settings have to be written between AddDevice, which yields the m_Fdo they are
    // stored under, and StartDevice.
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        m_Handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile("t4a0-315"));
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        for (const char16_t* name : {u"VmRecord", u"VmPlayback", u"VmMixture"})
        {
            ULONG on = 1;
            AccessSetting(m_Fdo, SETTING_WRITE, &on, sizeof on, name);
        }
        ASSERT_EQ(pcsim::StartDevice(m_Fdo), STATUS_SUCCESS);
        LONG noDc = 7;
        Processor()->DcBinding()->SetParam(&noDc, nullptr, 21);
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        m_Dir = std::string(HV_BINARY_DIR) + "/recorder-e2e-" + std::to_string(getpid());
        std::filesystem::create_directories(m_Dir);
        ASSERT_TRUE(KsimSandboxPath(u"\\??\\C:\\", m_HostC, sizeof m_HostC));
    }
    void TearDown() override
    {
        EXPECT_EQ(StopDriver(), STATUS_SUCCESS);
        std::filesystem::remove_all(m_Dir);
    }

    CVoiceRecorder* Recorder(ULONG index)
    {
        // A null recorder stays null through the cast, so the tests can check for it before they
        // send a command.
        return static_cast<CVoiceRecorder*>(MiniportProbe(Miniport()).VoiceRecorder(index));
    }
    // The property's block for a recorder, as a control program sends it.
    NTSTATUS Command(ULONG index, ULONG command, const char16_t* path = u"", ULONG rate = 0,
                     ULONG channels = 0)
    {
        VOICE_RECORDER_BLOCK b{};
        b.Command = command;
        b.Recorder = index;
        std::memcpy(b.Path, path, (std::char_traits<char16_t>::length(path) + 1) * 2);
        b.SampleRate = rate;
        b.Channels = channels;
        return MiniportProbe(Miniport()).VoiceRecorder(index)->Init(&b, sizeof b);
    }
    std::string HostPath(const char* name) { return std::string(m_HostC) + "/" + name; }

    // soxi, ffprobe and sox on a recording: they agree on the format and the duration; returns the level
    // of the tone (0.3 to 0.8 s into the recording).
    double Check(const std::string& path, const FileFormat& f, double seconds)
    {
        const std::string soxi = hvtest::Shell("soxi '" + path + "'");
        EXPECT_EQ(hvtest::NumberAfter(soxi, "Sample Rate    :"), double(f.rate)) << soxi;
        EXPECT_EQ(hvtest::NumberAfter(soxi, "Channels       :"), double(f.channels)) << soxi;
        EXPECT_EQ(hvtest::NumberAfter(soxi, "Precision      :"), 16.0) << soxi;
        const double soxiSeconds = std::atof(hvtest::Shell("soxi -D '" + path + "'").c_str());
        const std::string probe = hvtest::Shell("ffprobe -v error -show_streams '" + path + "'");
        EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
        EXPECT_EQ(hvtest::NumberAfter(probe, "sample_rate="), double(f.rate)) << probe;
        EXPECT_EQ(hvtest::NumberAfter(probe, "channels="), double(f.channels)) << probe;
        EXPECT_NEAR(hvtest::NumberAfter(probe, "duration="), soxiSeconds, 0.001) << probe;
        EXPECT_NEAR(soxiSeconds, seconds, 0.15) << "the recording's length";
        // trim takes a start and a length, so 0.3 0.5 ends at 0.8 s and leaves out the first 0.3
        // s, where the start of the signal would pull the level down.
        const std::string stats = hvtest::Shell("sox '" + path + "' -n trim 0.3 0.5 stats");
        const double db = hvtest::NumberAfter(stats, "RMS lev dB");
        std::printf("%s: %u Hz, %u ch, %.3f s, %.2f dB RMS\n", path.substr(path.rfind('/') + 1).c_str(),
                    unsigned(f.rate), unsigned(f.channels), soxiSeconds, db);
        return db;
    }

    // Plays the input while the capture pin runs (it drives the capture path), `ms` of device time in all.
    std::vector<int16_t> PlayAndCapture(const hvhost::WavData* input, unsigned ms,
                                        hvhost::CaptureSession& pin)
    {
        // Collects the front pair the handset received. Without an input it stays empty, and only
        // then does ms set the running time; with an input the playback itself decides how long
        // the run lasts.
        std::vector<int16_t> front;
        if (input)
        {
            hvhost::PlayOptions opt;
            opt.progress = false;
            opt.quiet = true;
            // Reads the pin during the playback, so that the capture client keeps up while
            // PlayWavs is in control of the clock.
            opt.tick = [&] { pin.Poll(); };
            hvhost::Captured out;
            EXPECT_EQ(hvhost::PlayWavs(m_Fdo, *m_Handset, {*input}, opt, &out), 0);
            // Takes the first two samples of each frame: with four channels these are samples 0,
            // 1, 4, 5 and so on. The test of out.channels also ends the loop when nothing was
            // captured, where a step of 0 would never advance.
            for (size_t i = 0; out.channels && i + 1 < out.samples.size(); i += out.channels)
            {
                front.push_back(out.samples[i]);
                front.push_back(out.samples[i + 1]);
            }
        }
        else
        {
            RunAndRead(pin, ms);
        }
        return front;
    }

    std::string m_Dir;
    char m_HostC[1024] = {};
};

TEST_F(VoiceRecorderTest, ThePlaybackMixAtEachRateAndChannelCount)
{
    HV_REQUIRE_ORACLE(HaveTools(), "sox, soxi and ffprobe");
    ASSERT_NE(Recorder(0), nullptr);
    const hvhost::WavData tone = StereoTone(1.0, 16384, 1000, 1000);
    for (const FileFormat& f : kFormats)
    {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz, " << f.channels << " channels");
        // The recorder is started before the pin opens and stopped after it closes, so the
        // recording spans the whole playback. Each pass reuses the file name, so Check has to run
        // before the next start.
        ASSERT_EQ(Command(0, 1, u"\\??\\C:\\mix.wav", f.rate, f.channels), STATUS_SUCCESS);
        hvhost::CaptureSession pin;
        ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
        ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
        const std::vector<int16_t> front = PlayAndCapture(&tone, 0, pin);
        pin.Close();
        ASSERT_EQ(Command(0, 0), STATUS_SUCCESS);
        // The expected length comes from what the handset received at 48 kHz: 96000 samples are
        // 48000 frames, or 1 s.
        const double db = Check(HostPath("mix.wav"), f, double(front.size() / 2) / 48000.0);
        EXPECT_NEAR(db, -9.03, 0.1) << "a half-scale sine, as the handset played it";
    }
}

TEST_F(VoiceRecorderTest, TheMicrophoneAndTheMixtureAtEachRateAndChannelCount)
{
    HV_REQUIRE_ORACLE(HaveTools(), "sox, soxi and ffprobe");
    ASSERT_NE(Recorder(2), nullptr);
    std::string error;
    ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, "tone:1000", &error)) << error; // a half-scale sine
    const hvhost::WavData played = StereoTone(1.0, 8192, 440, 440);               // -15.05 dB RMS
    // Tones of different frequencies add in power, not in amplitude: 0.125 + 0.03125 = 0.15625, or
    // -8.06 dB. That is almost 1 dB above the microphone alone, well outside the tolerance of 0.15
    // dB, so a recording that lacks the playback fails.
    const double mixture = 10 * std::log10(std::pow(10, -9.03 / 10) + std::pow(10, -15.05 / 10));
    for (bool mix : {false, true})
        for (const FileFormat& f : kFormats)
        {
            SCOPED_TRACE(testing::Message() << (mix ? "mixture " : "microphone ") << f.rate << " Hz, "
                                            << f.channels << " channels");
            hvhost::CaptureSession pin;
            ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
            ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
            // The capture pipe needs some 50 ms to deliver its first data. Starting the recorder
            // after that keeps the start-up gap out of the file.
            RunAndRead(pin, 50);
            ASSERT_EQ(Command(2, 1, u"\\??\\C:\\mic.wav", f.rate, f.channels), STATUS_SUCCESS);
            const std::vector<int16_t> front = PlayAndCapture(mix ? &played : nullptr, 800, pin);
            ASSERT_EQ(Command(2, 0), STATUS_SUCCESS);
            pin.Close();
            // The microphone pass has no playback to measure, so its length is the 800 ms asked
            // for above.
            const double seconds = mix ? double(front.size() / 2) / 48000.0 : 0.8;
            const double db = Check(HostPath("mic.wav"), f, seconds);
            EXPECT_NEAR(db, mix ? mixture : -9.03, 0.15);
        }
}

TEST_F(VoiceRecorderTest, ASoxFilePlaysIntoTheCaptureInPlaceOfTheMicrophone)
{
    HV_REQUIRE_ORACLE(HaveTools(), "sox");
    ASSERT_NE(Recorder(1), nullptr);
    std::string error;
    // This tone goes on throughout the test, so any of it that reached the capture would show up
    // as non-zero samples in the stretch that must be silent.
    ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, "tone:440", &error)) << error;
    for (const FileFormat& f : kFormats)
    {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz, " << f.channels << " channels");
        // sox writes the 16-byte format.
        hvtest::Shell("sox -D -n -r " + std::to_string(f.rate) + " -c " + std::to_string(f.channels) +
                      " -b 16 '" + HostPath("in.wav") + "' synth 0.5 sine 1000 vol 0.5");
        hvhost::CaptureSession pin;
        ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
        ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
        RunAndRead(pin, 50);
        // Dropping what was read so far makes index 0 of the recording fall at about the moment
        // the file starts to play; the windows below count from there.
        pin.Data().clear();
        ASSERT_EQ(Command(1, 1, u"\\??\\C:\\in.wav"), STATUS_SUCCESS);
        RunAndRead(pin, 800);
        ASSERT_EQ(Command(1, 0), STATUS_SUCCESS);
        // 800 ms give about 38400 frames. The tone window, frames 4800 to 19200, is 0.1 to 0.4 s
        // and lies inside the half-second file. The silent window, frames 28800 to 36000, is 0.6
        // to 0.75 s, past the file's end but before the recorder is stopped. Both keep clear of
        // the edges, where a small delay would mix tone and silence.
        const std::vector<int16_t> rec = Samples16(pin.Data());
        pin.Close();
        // Half a second of the file's tone, then silence: the microphone stays replaced while the recorder
        // is open.
        const std::vector<int16_t> tone(rec.begin() + 2 * 4800, rec.begin() + 2 * 19200);
        const std::vector<int16_t> after(rec.begin() + 2 * 28800, rec.begin() + 2 * 36000);
        EXPECT_NEAR(RmsDb(tone, 0), -9.03, 0.3);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](int16_t v) { return v == 0; }));
        // Left and right carry the same samples.
        for (size_t i = 0; i + 1 < tone.size(); i += 2)
            ASSERT_EQ(tone[i], tone[i + 1]) << i;
    }
}

TEST_F(VoiceRecorderTest, IecBurstsAndOtherFormatsAreNotRecorded)
{
    // The channel count is one that works at other rates, so it is the rate that is refused here.
    EXPECT_EQ(Command(0, 1, u"\\??\\C:\\x.wav", 44100, 2), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(std::filesystem::exists(HostPath("x.wav"))) << "no file for a format without a converter";
    // Rate and sample width match a file that plays in the test above; the channel count is beyond
    // the one or two used there.
    hvtest::Shell("sox -n -r 48000 -c 6 -b 16 '" + HostPath("six.wav") + "' synth 0.1 sine 1000");
    EXPECT_EQ(Command(1, 1, u"\\??\\C:\\six.wav"), STATUS_UNSUCCESSFUL)
        << "six channels play into no capture";
    // A refused start must leave the recorder closed, since an open one keeps the microphone
    // replaced.
    EXPECT_FALSE(Recorder(1)->IsOpen());
}

} // namespace
