// The capture stages through the whole driver: a sox-made microphone signal with a 10 % DC offset comes
// out DC-free while the record selector leaves the DC blocker on, untouched when it switches it off; the
// first volume stage's settings against the gain measured on the recording.
#include "capture_fixture.h"

#include "../support/oracle.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace
{

std::string TempPath(const char* name)
{
    return std::string(HV_BINARY_DIR) + "/capture-" + std::to_string(getpid()) + "-" + name;
}

class CaptureStagesTest : public testing::Test, protected CaptureFixture
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(hvtest::Shell("sox --version").find("SoX"), std::string::npos)
            << "sox is needed (scripts/deps.sh)";
        Start();
    }
    void TearDown() override { EXPECT_EQ(StopDriver(), STATUS_SUCCESS); }

    // Records ms of the microphone at 48 kHz and writes it; returns the file.
    std::string Record(const char* name, unsigned ms)
    {
        hvhost::CaptureSession s;
        EXPECT_EQ(s.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
        EXPECT_EQ(s.Run(), STATUS_SUCCESS);
        RunAndRead(s, ms);
        const std::string path = TempPath(name);
        std::string error;
        EXPECT_TRUE(hvhost::WriteWavPcm(path, s.Format(), s.Data(), &error)) << error;
        return path;
    }
    void SelectInput(LONG index)
    {
        IProcessingNode* select = Processor()->VolumeSelectBinding();
        IProcessingNode* dc = Processor()->DcBinding();
        ASSERT_TRUE(select && dc);
        // What the record selector delivers to both of its bindings.
        EXPECT_EQ(dc->SetParam(&index, &index, 21), STATUS_SUCCESS);
        EXPECT_EQ(select->SetParam(&index, &index, 21), STATUS_SUCCESS);
    }
};

TEST_F(CaptureStagesTest, TenPercentDcOffsetIsRemovedUnlessTheSelectorSwitchesTheBlockerOff)
{
    const std::string mic = TempPath("dc-mic.wav");
    hvtest::Shell("sox -n -r 48000 -c 2 -b 16 '" + mic + "' synth 2 sine 440 vol 0.3 dcshift 0.1");
    std::string error;
    ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, mic, &error)) << error;
    const double input = hvtest::NumberAfter(hvtest::Shell("sox '" + mic + "' -n stats"), "DC offset");
    ASSERT_NEAR(input, 0.1, 0.005);

    struct Case
    {
        LONG index;
        double dc, tolerance;
    } cases[] = {{1, 0.0, 0.002}, {7, 0.1, 0.005}, {4, 0.0, 0.002}, {8, 0.1, 0.005}};
    for (const Case& c : cases)
    {
        SelectInput(c.index);
        const std::string rec = Record(("dc-" + std::to_string(c.index) + ".wav").c_str(), 1500);
        // The blocker settles within some 50 ms (time constant 1061 samples); the first 0.5 s go.
        const std::string stats = hvtest::Shell("sox '" + rec + "' -n trim 0.5 stats");
        const double dc = hvtest::NumberAfter(stats, "DC offset");
        EXPECT_NEAR(dc, c.dc, c.tolerance) << "record input " << c.index << "\n" << stats;
        std::printf("record input %ld: DC offset in %.4f, out %.4f\n", long(c.index), input, dc);
        unlink(rec.c_str());
    }
    unlink(mic.c_str());
}

TEST_F(CaptureStagesTest, VolumeSettingsAgainstTheMeasuredGain)
{
    std::string error;
    ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, "tone:1000", &error)) << error;
    IProcessingNode* select = Processor()->VolumeSelectBinding();
    ASSERT_NE(select, nullptr);
    SelectInput(1);
    const std::string ref = Record("gain-ref.wav", 800);
    const double refDb =
        hvtest::NumberAfter(hvtest::Shell("sox '" + ref + "' -n trim 0.3 stats"), "RMS lev dB");
    ASSERT_NEAR(refDb, -9.03, 0.1) << "a half-scale sine";
    SelectInput(8);
    std::printf("%10s %12s\n", "setting dB", "measured dB");
    for (double db : {0.0, -3.0, -6.0, -12.0, -20.0, -40.0, 3.0})
    {
        LONG l = LONG(db * 65536.0), r = l;
        ASSERT_EQ(select->SetParam(&l, &r, 29), STATUS_SUCCESS);
        const std::string rec = Record("gain.wav", 800);
        const double got =
            hvtest::NumberAfter(hvtest::Shell("sox '" + rec + "' -n trim 0.3 stats"), "RMS lev dB") - refDb;
        std::printf("%10.1f %12.2f\n", db, got);
        // Above 0 dB counts as 0 dB.
        EXPECT_NEAR(got, db > 0 ? 0.0 : db, 0.1) << "setting " << db << " dB";
        unlink(rec.c_str());
    }
    unlink(ref.c_str());
}

} // namespace
