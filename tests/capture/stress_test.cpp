// Free-running (real threads, real time, four processors): a capture pin and an internal client start,
// stop, change format and close while the capture pipe runs with random faults and power changes. Asserts
// invariants only: a client is written only while it runs, the pin's 48 kHz count never steps back or
// repeats, nothing leaks and every thread ends.
#include "capture_fixture.h"

#include "capture/CaptureStages.h"

#include <atomic>
#include <cstring>
#include <random>

namespace
{

// A slot-0 client that only counts what it gets and whether it got it while it was meant to run.
class CountingClient : public ICaptureClient
{
  public:
    NTSTATUS Write(PVOID, ULONG bytes) override
    {
        if (!running.load())
            strayWrites++;
        delivered += bytes;
        return STATUS_SUCCESS;
    }
    NTSTATUS FormatChanged(WAVEFORMATEX*) override
    {
        formatChanges++;
        return STATUS_SUCCESS;
    }
    std::atomic<bool> running{false};
    std::atomic<int> strayWrites{0};
    std::atomic<int> formatChanges{0};
    std::atomic<size_t> delivered{0};
};

// Steps of a 48 kHz count read in stretches (a new stretch after every restart of the pin).
struct CountCheck
{
    void Stretch(const std::vector<uint8_t>& bytes)
    {
        const std::vector<int16_t> s = Samples16(bytes);
        bool have = false;
        uint16_t last = 0;
        for (size_t f = 0; f + 1 < s.size() / 2 + 1 && 2 * f + 1 < s.size(); f++)
        {
            const uint16_t l = uint16_t(s[2 * f]), r = uint16_t(s[2 * f + 1]);
            if (l == 0 && r == 0)
                continue; // silence before the first packets
            if (r != uint16_t(~l))
                broken++;
            if (have)
            {
                const uint16_t step = uint16_t(l - last);
                if (step == 0 || step > 30000)
                    backwards++;
            }
            have = true;
            last = l;
            frames++;
        }
    }
    size_t frames = 0, broken = 0, backwards = 0;
};

TEST(CaptureStress, ClientsStartStopChangeFormatAndCloseWhileThePipeRunsWithFaults)
{
    KsimReset(KsimFreeRunning);
    pcsim::Reset();
    KsimSetProcessorCount(4);
    CountCheck check;
    int strays = 0, opens = 0, overrunReads = 0;
    {
        CaptureFixture f;
        f.StartDriver(*hvsim::MakeHandsetProfile("t4a0-315"));
        std::string error;
        ASSERT_TRUE(hvhost::SetMicrophone(*f.m_Handset, "counting", &error)) << error;
        CCaptureProcessor* p = f.Processor();
        ASSERT_NE(p, nullptr);

        CountingClient internal;
        WAVEFORMATEX zero;
        std::memset(&zero, 0, sizeof(zero));
        bool added = false;
        hvhost::CaptureSession pin;
        hvhost::RecordFormat format{48000, 2, 16};
        bool pinOpen = false;

        std::mt19937 rng(20261216);
        // The pin takes the first two; the last is refused.
        const hvhost::RecordFormat formats[] = {{48000, 2, 16}, {44100, 2, 16}, {96000, 2, 24}};
        for (int step = 0; step < 60; ++step)
        {
            for (int ms = 0; ms < 20; ms++)
            {
                KsimRunFor(KSIM_MS(1));
                const ULONG overruns = pin.Pin() ? pin.Pin()->Overruns() : 0;
                pin.Poll();
                if (pin.Pin() && pin.Pin()->Overruns() != overruns)
                {
                    // The client fell behind (the machine is loaded): what follows is not continuous.
                    if (format.rate == 48000 && format.bits == 16)
                        check.Stretch(pin.Data());
                    pin.Data().clear();
                    overrunReads++;
                }
            }
            switch (rng() % 9)
            {
            case 0: // the pin opens (or reopens) at some format and runs
                if (pinOpen && format.rate == 48000 && format.bits == 16)
                    check.Stretch(pin.Data());
                pin.Close();
                format = formats[rng() % 3];
                pinOpen = NT_SUCCESS(pin.Open(f.m_Fdo, format)) && NT_SUCCESS(pin.Run());
                opens += pinOpen;
                break;
            case 1: // the pin pauses and runs again
                if (pinOpen)
                {
                    pin.Pause();
                    if (format.rate == 48000 && format.bits == 16)
                        check.Stretch(pin.Data());
                    pin.Data().clear();
                    pin.Run();
                }
                break;
            case 2: // the internal client comes or goes
                if (!added)
                {
                    WAVEFORMATEX fmt = zero;
                    added = NT_SUCCESS(p->AddClient(&internal, &fmt));
                    if (added)
                    {
                        internal.running = true;
                        if (!NT_SUCCESS(p->StartClient(&internal)))
                            internal.running = false;
                    }
                }
                else
                {
                    p->StopClient(&internal);
                    internal.running = false;
                    p->RemoveClient(&internal);
                    added = false;
                }
                break;
            case 3:
                f.m_Bus->FailPackets(kCaptureEndpoint, 1 + int(rng() % 12));
                break;
            case 4:
                f.m_Bus->DelayNextRequest(kCaptureEndpoint, 5 + rng() % 40);
                break;
            case 5:
                f.m_Bus->StallEndpoint(kCaptureEndpoint);
                break;
            case 6:
                pcsim::ChangeAdapterPowerState(f.m_Fdo, PowerDeviceD3);
                KsimRunFor(KSIM_MS(10));
                pcsim::ChangeAdapterPowerState(f.m_Fdo, PowerDeviceD0);
                break;
            case 7: // the pin's format changes while it is stopped
                if (pinOpen)
                {
                    if (format.rate == 48000 && format.bits == 16)
                        check.Stretch(pin.Data());
                    pin.Close();
                    pinOpen = false;
                }
                break;
            default:
                break;
            }
        }
        if (pinOpen && format.rate == 48000 && format.bits == 16)
            check.Stretch(pin.Data());
        pin.Close();
        if (added)
        {
            p->StopClient(&internal);
            internal.running = false;
            p->RemoveClient(&internal);
        }
        KsimRunFor(KSIM_MS(50));
        strays = internal.strayWrites.load();
        EXPECT_FALSE(p->IsHardwareOpen());
        EXPECT_EQ(f.StopDriver(), STATUS_SUCCESS);
    }
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    KsimSetProcessorCount(1);
    KsimReset(KsimDeterministic);
    EXPECT_GT(opens, 0);
    EXPECT_EQ(strays, 0) << "a stopped client was written";
    EXPECT_EQ(check.broken, 0u);
    EXPECT_EQ(check.backwards, 0u) << "of " << check.frames << " frames, " << overrunReads << " overruns";
}

} // namespace
