// Free-running (real threads, four processors): the voice changer switches on and off and changes mode,
// preset and echo gain while the capture pipe runs the effect in its service. Asserts that the effect never
// works on a freed chain (AddressSanitizer, ThreadSanitizer), that the recording goes on and nothing leaks.
#include "capture_fixture.h"

#include "FeatureObjects.h"

#include <random>

namespace
{

TEST(StressVoiceEffect, ModeChangesWhileCaptureRuns)
{
    KsimReset(KsimFreeRunning);
    pcsim::Reset();
    KsimSetProcessorCount(4);
    size_t bytes = 0;
    int changes = 0, active = 0;
    {
        CaptureFixture f;
        f.StartDriver(*hvsim::MakeHandsetProfile("t4a0-315"));
        std::string error;
        ASSERT_TRUE(hvhost::SetMicrophone(*f.m_Handset, "tone:300", &error)) << error;
        IProcessingNode* tarvel = MiniportProbe(f.Miniport()).Tarvel();
        ASSERT_NE(tarvel, nullptr);
        hvhost::CaptureSession pin;
        ASSERT_EQ(pin.Open(f.m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
        ASSERT_EQ(pin.Run(), STATUS_SUCCESS);

        std::mt19937 rng(31);
        for (int step = 0; step < 150; ++step)
        {
            // The pin runs while the change is made and is read only once it is paused: a read of the cyclic
            // buffer while the DPC writes it is the platform's shared DMA buffer, not this test's subject.
            pin.Run();
            KsimRunFor(KSIM_MS(1 + rng() % 4));
            VOICE_EFFECT_RECORD r{};
            switch (rng() % 6)
            {
            case 0: // the effect on or off
                r = {0, ULONG(rng() % 2)};
                break;
            case 1: // echo or voice preset
                r = {1, ULONG(rng() % 2)};
                break;
            case 2:
                r = {2, ULONG(rng() % 2)};
                break;
            case 3: // echo gain -20..+10 dB
                r = {3, ULONG(LONG(rng() % 31) - 20) << 16};
                break;
            case 4:
                r = {4, ULONG(rng() % 5)};
                break;
            default:
                r = {5, ULONG(rng() % 2)};
                break;
            }
            const NTSTATUS status = tarvel->Init(&r, sizeof r);
            EXPECT_TRUE(NT_SUCCESS(status))
                << "item " << r.Item << " value " << r.Value << ": " << std::hex << status;
            changes += NT_SUCCESS(status);
            active += static_cast<CTarvel*>(tarvel)->IsActive();
            KsimRunFor(KSIM_MS(1));
            pin.Pause();
            pin.Poll();
        }
        VOICE_EFFECT_RECORD off = {0, 0};
        EXPECT_EQ(tarvel->Init(&off, sizeof off), STATUS_SUCCESS);
        // The recording goes on after the changes: wait for it, however slowly the machine runs.
        pin.Run();
        for (int tries = 0; tries < 1000 && pin.Data().empty(); tries++)
        {
            KsimRunFor(KSIM_MS(10));
            pin.Poll();
        }
        bytes = pin.Data().size();
        pin.Close();
        EXPECT_EQ(f.StopDriver(), STATUS_SUCCESS);
    }
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    KsimSetProcessorCount(1);
    KsimReset(KsimDeterministic);
    EXPECT_EQ(changes, 150);
    EXPECT_GT(active, 20) << "steps with the effect on";
    EXPECT_GT(bytes, 0u);
}

} // namespace
