// Both loop-back record sources through the whole driver: a file plays through a render stream while the
// capture pin records the engine's output, copied (the stereo-mix input) or mixed into the microphone.
#include "capture_fixture.h"

#include "LoopbackSource.h"
#include "Settings.h"
#include "Play.h"

#include <algorithm>
#include <cmath>

namespace
{

// The front pair of what the handset received.
std::vector<int16_t> FrontPair(const hvhost::Captured& c)
{
    std::vector<int16_t> out;
    for (size_t f = 0; c.channels && f < c.samples.size() / c.channels; f++)
    {
        out.push_back(c.samples[f * c.channels]);
        out.push_back(c.samples[f * c.channels + 1]);
    }
    return out;
}

// 50 ms from the middle of the recording appear in what the handset received, frame for frame (the
// microphone's share taken out of a mixed recording first: the microphone counts on the left).
void ExpectRecordingInPlayback(const std::vector<int16_t>& rec, const std::vector<int16_t>& played, bool mix)
{
    const size_t probe = 2 * 2400;
    ASSERT_GT(rec.size(), 2 * probe);
    const size_t at = rec.size() / 2 - (rec.size() / 2) % 2;
    std::vector<int16_t> chunk(rec.begin() + at, rec.begin() + at + probe);
    size_t found = std::string::npos;
    for (size_t d = 0; d + probe <= played.size() && found == std::string::npos; d += 2)
    {
        bool same = true;
        for (size_t i = 0; i < probe && same; i += 2)
        {
            const int right = chunk[i + 1] - played[d + i + 1];
            const int left = chunk[i] - played[d + i];
            same = right == 0 && (mix ? left >= 0 && left < 1000 : left == 0);
        }
        if (same)
            found = d;
    }
    EXPECT_NE(found, std::string::npos)
        << (mix ? "mixed" : "copied") << " recording not found in the playback";
    if (mix && found != std::string::npos)
    {
        // The left channel's difference is the microphone's count, one step a frame.
        int steps = 0;
        for (size_t i = 2; i < probe; i += 2)
            steps +=
                ((chunk[i] - played[found + i]) - (chunk[i - 2] - played[found + i - 2]) + 1000) % 1000 == 1;
        EXPECT_GT(steps, int(probe / 2) - 10);
    }
}

class LoopbackTest : public testing::TestWithParam<bool>, protected CaptureFixture
{
  protected:
    void SetUp() override { Start(); }
    void TearDown() override { EXPECT_EQ(StopDriver(), STATUS_SUCCESS); }
};

class LoopbackSilenceTest : public testing::Test, protected CaptureFixture
{
  protected:
    void SetUp() override { Start(); }
    void TearDown() override { EXPECT_EQ(StopDriver(), STATUS_SUCCESS); }
};

TEST_P(LoopbackTest, TheRecordingIsWhatTheHandsetReceived)
{
    const bool mix = GetParam();
    // Mixed with a microphone that counts on the left and is silent on the right.
    m_Handset->SetMicrophoneGenerator(
        [](uint64_t frame, unsigned channel) { return int16_t(channel == 0 ? int16_t(frame % 1000) : 0); });
    CLoopbackSource* source = static_cast<CLoopbackSource*>(Miniport()->m_pLoopback);
    ASSERT_NE(source, nullptr);
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    // What the record selector does for the stereo-mix input or the microphone mixed with the playback.
    Miniport()->m_bLoopbackMix = mix ? 1 : 0;
    source->SetActive(TRUE);
    EXPECT_TRUE(Processor()->IsLoopbackMode());
    EXPECT_EQ(bool(Processor()->IsHardwareOpen()), mix);

    const hvhost::WavData input = StereoTone(1.0, 8000.0, 440.0, 880.0);
    hvhost::PlayOptions opt;
    opt.progress = false;
    opt.quiet = true;
    opt.tick = [&] { pin.Poll(); };
    hvhost::Captured out;
    ASSERT_EQ(hvhost::PlayWavs(m_Fdo, *m_Handset, {input}, opt, &out), 0);
    const std::vector<int16_t> played = FrontPair(out);
    std::vector<int16_t> rec = Samples16(pin.Data());
    pin.Close();
    source->SetActive(FALSE);
    ASSERT_GT(rec.size(), 2u * 24000);

    ExpectRecordingInPlayback(rec, played, mix);
}

TEST_F(LoopbackSilenceTest, WithNoOutputOpenTheClientGetsSilenceAtTheCaptureRate)
{
    std::string error;
    ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, "tone", &error)) << error;
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    static_cast<CLoopbackSource*>(Miniport()->m_pLoopback)->SetActive(TRUE);
    RunAndRead(pin, 100);
    pin.Data().clear();
    RunAndRead(pin, 1000);
    const std::vector<int16_t> s = Samples16(pin.Data());
    // The fill keeps the fraction of a frame, so a second of device time is 48000 frames (to a tick).
    EXPECT_NEAR(double(s.size() / 2), 48000.0, 96.0 + 1.0);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; }));
    pin.Close();
}

// The record source a control panel left stored: the start brings the loop-back with it, before any client
// asks, as the selector's own set does.
class StoredRecordSourceTest : public testing::Test, protected CaptureFixture
{
  protected:
    void StartWithRecordSource(LONG kind)
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        m_Handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile("t4a0-315"));
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        ASSERT_EQ(AccessSetting(m_Fdo, SETTING_WRITE, &kind, sizeof(kind), u"RecordSel"), STATUS_SUCCESS);
        ASSERT_EQ(pcsim::StartDevice(m_Fdo), STATUS_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(StopDriver(), STATUS_SUCCESS); }
};

TEST_F(StoredRecordSourceTest, AStoredWaveInputRecordsThePlaybackFromTheStart)
{
    StartWithRecordSource(8);
    m_Handset->SetMicrophoneGenerator(
        [](uint64_t frame, unsigned channel) { return int16_t(channel == 0 ? int16_t(frame % 1000) : 0); });
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    EXPECT_TRUE(Processor()->IsLoopbackMode());
    EXPECT_FALSE(Processor()->IsHardwareOpen()) << "the wave input needs no microphone";

    const hvhost::WavData input = StereoTone(1.0, 8000.0, 440.0, 880.0);
    hvhost::PlayOptions opt;
    opt.progress = false;
    opt.quiet = true;
    opt.tick = [&] { pin.Poll(); };
    hvhost::Captured out;
    ASSERT_EQ(hvhost::PlayWavs(m_Fdo, *m_Handset, {input}, opt, &out), 0);
    const std::vector<int16_t> played = FrontPair(out);
    const std::vector<int16_t> rec = Samples16(pin.Data());
    pin.Close();
    ExpectRecordingInPlayback(rec, played, false);
}

// The stereo mix on a device whose selector mixes the playback in itself stays the device's record path.
TEST_F(StoredRecordSourceTest, AStoredStereoMixOnADeviceThatMixesStaysOnTheDevice)
{
    StartWithRecordSource(9);
    EXPECT_FALSE(Miniport()->m_bLoopbackMix);
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    EXPECT_FALSE(Processor()->IsLoopbackMode());
    EXPECT_TRUE(Processor()->IsHardwareOpen());
    pin.Close();
}

INSTANTIATE_TEST_SUITE_P(CopyAndMix, LoopbackTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Mix" : "Copy"; });

} // namespace
