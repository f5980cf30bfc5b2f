// The loop-back record source through the whole driver: a file plays through a render stream while the
// capture pin records the engine's output (the wave input). The playback mixed into the microphone, on a
// device whose selector cannot mix it, is tests/recordsource.
#include "capture_fixture.h"

#include "Settings.h"
#include "Play.h"

#include <algorithm>
#include <cmath>

namespace
{

// 50 ms from the middle of the recording appear in what the handset received, frame for frame.
void ExpectRecordingInPlayback(const std::vector<int16_t>& rec, const std::vector<int16_t>& played)
{
    const size_t probe = 2 * 2400;
    ASSERT_GT(rec.size(), 2 * probe);
    const size_t at = rec.size() / 2 - (rec.size() / 2) % 2;
    const std::vector<int16_t> chunk(rec.begin() + at, rec.begin() + at + probe);
    bool found = false;
    for (size_t d = 0; d + probe <= played.size() && !found; d += 2)
        found = std::equal(chunk.begin(), chunk.end(), played.begin() + d);
    EXPECT_TRUE(found) << "recording not found in the playback";
}

class LoopbackTest : public testing::Test, protected CaptureFixture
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

TEST_F(LoopbackTest, TheRecordingIsWhatTheHandsetReceived)
{
    // A microphone that counts: none of it may reach the recording.
    CountingMicrophone();
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    // The wave input selected while the pin records.
    ASSERT_EQ(SelectRecordSource(8), STATUS_SUCCESS);
    EXPECT_TRUE(Processor()->IsLoopbackMode());
    EXPECT_FALSE(Processor()->IsHardwareOpen()) << "the wave input needs no microphone";

    std::vector<int16_t> rec, played;
    PlayToneWhileRecording(pin, &rec, &played);
    ASSERT_GT(rec.size(), 2u * 24000);

    ExpectRecordingInPlayback(rec, played);
}

TEST_F(LoopbackSilenceTest, WithNoOutputOpenTheClientGetsSilenceAtTheCaptureRate)
{
    std::string error;
    ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, "tone", &error)) << error;
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    ASSERT_EQ(SelectRecordSource(8), STATUS_SUCCESS);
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
    void TearDown() override { EXPECT_EQ(StopDriver(), STATUS_SUCCESS); }
};

TEST_F(StoredRecordSourceTest, AStoredWaveInputRecordsThePlaybackFromTheStart)
{
    StartWithRecordSource(8);
    CountingMicrophone();
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    EXPECT_TRUE(Processor()->IsLoopbackMode());
    EXPECT_FALSE(Processor()->IsHardwareOpen()) << "the wave input needs no microphone";

    std::vector<int16_t> rec, played;
    PlayToneWhileRecording(pin, &rec, &played);
    ExpectRecordingInPlayback(rec, played);
}

// The stereo mix on a device whose selector mixes the playback in itself stays the device's record path.
TEST_F(StoredRecordSourceTest, AStoredStereoMixOnADeviceThatMixesStaysOnTheDevice)
{
    StartWithRecordSource(9);
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    EXPECT_FALSE(Processor()->IsLoopbackMode());
    EXPECT_TRUE(Processor()->IsHardwareOpen());
    pin.Close();
}

} // namespace
