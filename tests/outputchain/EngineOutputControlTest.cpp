// The miniport's engine output: the first render stream starts the engine with the current output format,
// the last one stops it, a reconfiguration changes the running engine's rate, and power changes reach the
// engine output stream.
#include "ChainFakes.h"

#include <gtest/gtest.h>

namespace
{

// F is built before SetUp runs, so the fixture's simulator reset does not come after the violation
// mode is set. TearDown reads the violation count before F is destroyed.
class EngineOutputControlTest : public ::testing::Test
{
  protected:
    void SetUp() override { KsimSetViolationMode(KsimViolationRecord); }
    void TearDown() override { EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText(); }
    ChainFixture F;
};

TEST_F(EngineOutputControlTest, FirstRenderStreamStartsTheEngineAndTheLastStopsIt)
{
    // bMode and ulSpeakers are the settings, the rest what the engine must receive. Rows with code
    // 0 pass the speaker value through unchanged. The AC3 and DTS rows expect code 2, 48000 Hz and
    // 6 speakers, whether 4 or 1 is configured.
    struct Case
    {
        UCHAR bMode;
        ULONG ulSpeakers;
        ULONG ulCode, ulRate, ulStartSpeakers;
    } cases[] = {
        {0, 4, 0, 48000, 4},
        {2, 6, 0, 44100, 6},
        {128, 7, 0, 192000, 7},
        {SPDIF_MODE_AC3, 4, 2, 48000, 6},
        {SPDIF_MODE_DTS, 1, 2, 48000, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.bMode));
        F.Probe().SpdifMode() = c.bMode;
        F.Probe().SpeakerConfig().SpeakerConfig = c.ulSpeakers;
        // All cases share one fixture and the fake's counters are not reset, so each case compares
        // with a snapshot.
        const ULONG ulStarts = F.Engine.ulStarts;
        EXPECT_EQ(F.Miniport->OpenEngineOutput(), STATUS_SUCCESS);
        EXPECT_EQ(F.Miniport->OpenEngineOutput(), STATUS_SUCCESS);
        EXPECT_EQ(F.Engine.ulStarts, ulStarts + 1) << "only the first stream starts the engine";
        EXPECT_EQ(F.Engine.ulOutputFormat, c.ulCode);
        EXPECT_EQ(F.Engine.ulStartRate, c.ulRate);
        EXPECT_EQ(F.Engine.ulStartSpeakers, c.ulStartSpeakers);
        EXPECT_TRUE(F.Probe().EngineRunning());
        EXPECT_EQ(F.Probe().RenderStreams(), 2);
        const ULONG ulStops = F.Engine.ulStops;
        // The first close takes the stream count from 2 to 1 and must leave the engine running;
        // the second reaches 0 and stops it.
        F.Miniport->CloseEngineOutput();
        EXPECT_EQ(F.Engine.ulStops, ulStops);
        F.Miniport->CloseEngineOutput();
        EXPECT_EQ(F.Engine.ulStops, ulStops + 1);
        EXPECT_FALSE(F.Probe().EngineRunning());
        EXPECT_EQ(F.Probe().RenderStreams(), 0);
    }
}

TEST_F(EngineOutputControlTest, AFailedEngineStartStillCountsTheStream)
{
    // The failed open still raises the stream count, so the caller owes a matching close. As the
    // engine is not marked running, that close brings the count back to 0 without calling Stop.
    F.Engine.StartResult = E_FAIL;
    EXPECT_EQ(F.Miniport->OpenEngineOutput(), STATUS_UNSUCCESSFUL) << "the port's status for E_FAIL";
    EXPECT_EQ(F.Probe().RenderStreams(), 1);
    EXPECT_FALSE(F.Probe().EngineRunning());
    F.Miniport->CloseEngineOutput();
    EXPECT_EQ(F.Engine.ulStops, 0u) << "nothing was started";
    EXPECT_EQ(F.Probe().RenderStreams(), 0);
}

TEST_F(EngineOutputControlTest, ReconfigureOutputChangesOnlyARunningEngine)
{
    // With no engine running the call succeeds and passes nothing on.
    EXPECT_EQ(F.Miniport->ReconfigureOutput(), STATUS_SUCCESS);
    EXPECT_EQ(F.Engine.ulRateChanges, 0u);
    F.Miniport->OpenEngineOutput();
    // The settings change while the engine runs, and the engine hears of them through
    // ReconfigureOutput.
    F.Probe().SpdifMode() = SPDIF_MODE_96000;
    F.Probe().SpeakerConfig().SpeakerConfig = 6;
    EXPECT_EQ(F.Miniport->ReconfigureOutput(), STATUS_SUCCESS);
    EXPECT_EQ(F.Engine.ulRateChanges, 1u);
    EXPECT_EQ(F.Engine.ulStartRate, 96000u);
    EXPECT_EQ(F.Engine.ulStartSpeakers, 6u);
    EXPECT_EQ(F.Engine.ulOutputFormat, 0u);
    F.Miniport->CloseEngineOutput();
}

TEST_F(EngineOutputControlTest, PowerNotificationSuspendsAndResumesTheOutput)
{
    // Created straight into the miniport's stream field, where PowerChangeNotify finds it.
    ASSERT_EQ(NewEngineOutputStream(F.Miniport, &F.Adapter, nullptr, &F.Probe().OutputStream()),
              STATUS_SUCCESS);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(F.Probe().OutputStream()->Init(&f), STATUS_SUCCESS);
    CEngineOutputStream* pOut = static_cast<CEngineOutputStream*>(F.Probe().OutputStream());
    ASSERT_EQ(static_cast<IAudioStream*>(pOut)->Start(), STATUS_SUCCESS);
    POWER_STATE s;
    s.DeviceState = PowerDeviceD0;
    // The one run counted is the one from Start; a repeated D0 must not run the front end again.
    F.Miniport->PowerChangeNotify(s); // unchanged: nothing
    EXPECT_EQ(F.Adapter.FrontEnd.ulRuns, 1u);
    s.DeviceState = PowerDeviceD3;
    F.Miniport->PowerChangeNotify(s);
    EXPECT_TRUE(pOut->IsSuspended());
    EXPECT_FALSE(F.Adapter.FrontEnd.bRunning);
    EXPECT_EQ(F.Timer()->GetActiveCount(), 0u);
    EXPECT_EQ(F.Probe().PowerState(), ULONG(PowerDeviceD3));
    s.DeviceState = PowerDeviceD0;
    F.Miniport->PowerChangeNotify(s);
    EXPECT_FALSE(pOut->IsSuspended());
    EXPECT_TRUE(F.Adapter.FrontEnd.bRunning);
    EXPECT_EQ(F.Timer()->GetActiveCount(), 1u);
    EXPECT_EQ(F.Probe().PowerState(), ULONG(PowerDeviceD0));
    // Gives the timer slot back before the fixture deletes the timer.
    static_cast<IAudioStream*>(pOut)->Stop();
}

} // namespace
