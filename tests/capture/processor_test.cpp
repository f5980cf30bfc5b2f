// The capture processor's slots over the started driver, and two clients recording a counting microphone
// at different rates across ring wraps, restarts, a power-down and the device's switch to 44.1 kHz.
#include "capture_fixture.h"

#include "../support/pcm_format.h"
#include "PeriodicTimer.h"
#include "capture/CaptureSrcKernels.h"
#include "capture/CaptureStages.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace
{

// A client with its own converter and ring, as the capture stream has; it keeps all it got.
class RingClient : public ICaptureClient
{
  public:
    explicit RingClient(ULONG rate) : m_rate(rate) {}
    ~RingClient()
    {
        if (m_converter)
            m_converter->Release();
    }
    NTSTATUS Init(const WAVEFORMATEX& source)
    {
        m_buffer.assign(16384, 0);
        m_ring.pBase = m_buffer.data();
        m_ring.ulSize = ULONG(m_buffer.size());
        m_ring.ulWriteOffset = 0;
        m_ring.Format = {WAVE_FORMAT_PCM, 2, m_rate, m_rate * 4, 4, 16};
        if (!m_converter && !NT_SUCCESS(CreateSampleRateConverter(&m_converter, nullptr)))
            return STATUS_INSUFFICIENT_RESOURCES;
        m_read = 0;
        m_source = source;
        CAPTURE_SRC_INIT block = {&m_ring, {}};
        std::memcpy(&block.Source, &source, sizeof(block.Source));
        return m_converter->Init(&block, sizeof(block));
    }
    NTSTATUS Write(PVOID data, ULONG bytes) override
    {
        writes++;
        if (!m_converter)
            return STATUS_SUCCESS;
        m_converter->Process(data, bytes / 4);
        const ULONG w = m_ring.ulWriteOffset;
        while (m_read != w)
        {
            received.push_back(int16_t(m_buffer[m_read] | (m_buffer[m_read + 1] << 8)));
            m_read = (m_read + 2) % m_ring.ulSize;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS FormatChanged(WAVEFORMATEX* format) override
    {
        formatChanges++;
        switchedAt = received.size();
        if (format->nSamplesPerSec != m_source.nSamplesPerSec)
            return Init(*format);
        return STATUS_SUCCESS;
    }
    std::vector<int16_t> received;
    int writes = 0, formatChanges = 0;
    size_t switchedAt = 0;

  private:
    ULONG m_rate;
    std::vector<uint8_t> m_buffer;
    CAPTURE_RING m_ring{};
    ULONG m_read = 0;
    IProcessingNode* m_converter = nullptr;
    WAVEFORMATEX m_source{};
};

WAVEFORMATEX Zero()
{
    WAVEFORMATEX f;
    std::memset(&f, 0, sizeof(f));
    return f;
}

class ProcessorTest : public testing::Test, protected CaptureFixture
{
  protected:
    void SetUp() override { Start(); }
    void TearDown() override { EXPECT_EQ(StopDriver(), STATUS_SUCCESS); }
    ULONG TimerCallbacks() const { return GetAdapterExtension(m_Fdo)->m_pTimer->GetActiveCount(); }
};

TEST_F(ProcessorTest, SlotsOpenTheCaptureOnceAndTheTimerCallbackFollowsTheRunningClients)
{
    CCaptureProcessor* p = Processor();
    ASSERT_NE(p, nullptr);
    RingClient a(48000), b(48000), c(48000), d(48000);
    WAVEFORMATEX real = PcmFormat(48000, 2, 16);
    const ULONG idle = TimerCallbacks();
    struct Step
    {
        const char* what;
        std::function<NTSTATUS()> call;
        NTSTATUS status;
        bool open, started;
        ULONG callbacks; // above the idle count
    } steps[] = {
        {"zero format takes slot 0 and opens the hardware",
         [&] {
             WAVEFORMATEX z = Zero();
             return p->AddClient(&a, &z);
         },
         STATUS_SUCCESS, true, false, 0},
        {"a real format takes slot 1", [&] { return p->AddClient(&b, &real); }, STATUS_SUCCESS, true, false,
         0},
        {"slot 1 is busy", [&] { return p->AddClient(&c, &real); }, STATUS_INSUFFICIENT_RESOURCES, true,
         false, 0},
        {"start of slot 0", [&] { return p->StartClient(&a); }, STATUS_SUCCESS, true, true, 1},
        {"start of slot 1 adds no callback", [&] { return p->StartClient(&b); }, STATUS_SUCCESS, true, true,
         1},
        {"stop of one keeps it", [&] { return p->StopClient(&a); }, STATUS_SUCCESS, true, true, 1},
        {"stop of both removes it", [&] { return p->StopClient(&b); }, STATUS_SUCCESS, true, false, 0},
        {"an unknown client is not removed", [&] { return p->RemoveClient(&c); }, STATUS_UNSUCCESSFUL, true,
         false, 0},
        {"start of slot 0 again", [&] { return p->StartClient(&a); }, STATUS_SUCCESS, true, true, 1},
        {"a zero format replaces slot 0 and stops it",
         [&] {
             WAVEFORMATEX z = Zero();
             return p->AddClient(&d, &z);
         },
         STATUS_SUCCESS, true, false, 0},
        {"the replaced client starts nothing", [&] { return p->StartClient(&a); }, STATUS_UNSUCCESSFUL, true,
         false, 0},
        {"nor is it removed", [&] { return p->RemoveClient(&a); }, STATUS_UNSUCCESSFUL, true, false, 0},
        {"slot 0 goes", [&] { return p->RemoveClient(&d); }, STATUS_SUCCESS, true, false, 0},
        {"the last client closes the hardware", [&] { return p->RemoveClient(&b); }, STATUS_SUCCESS, false,
         false, 0},
    };
    for (const Step& s : steps)
    {
        EXPECT_EQ(s.call(), s.status) << s.what;
        EXPECT_EQ(bool(p->IsHardwareOpen()), s.open) << s.what;
        EXPECT_EQ(bool(p->IsStarted()), s.started) << s.what;
        EXPECT_EQ(TimerCallbacks(), idle + s.callbacks) << s.what;
        EXPECT_EQ(p->StagingSize(), 4096u) << s.what;
        KsimRunFor(KSIM_MS(5));
    }
}

// Consecutive left samples of a counting microphone after conversion: a ramp of the given slope, modulo
// 2^16. The filters ring where the count wraps, and a new cascade settles after a rate switch; those
// stretches are skipped. Returns the samples checked.
size_t ExpectRamp(const std::vector<int16_t>& s, double slope, size_t from, size_t to, const char* what)
{
    size_t checked = 0;
    int skip = 0;
    for (size_t f = from + 1; f < to && 2 * f + 2 < s.size(); f++)
    {
        const int d = int(uint16_t(s[2 * f]) - uint16_t(s[2 * f - 2]));
        const int dm = ((d + 32768) & 0xFFFF) - 32768;
        // As signed samples the count jumps from 32767 to -32768; the filters ring around that step.
        if (std::abs(dm) > 1000 || std::abs(int(uint16_t(s[2 * f])) - 32768) < 400)
        {
            skip = 80;
            continue;
        }
        if (skip > 0)
        {
            skip--;
            continue;
        }
        if (std::fabs(dm - slope) > 1.01)
        {
            ADD_FAILURE() << what << ": frame " << f << " steps " << dm << " (slope " << slope << ")";
            return checked;
        }
        checked++;
    }
    return checked;
}

TEST_F(ProcessorTest, TwoClientsAtDifferentRatesSeeAnUnbrokenCountAcrossRestartsPowerAndTheRateSwitch)
{
    std::string error;
    ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, "counting", &error)) << error;
    CCaptureProcessor* p = Processor();
    // The microphone mute starts on, and slot 0 follows it: unmuted for this case.
    CMixerControl* micMute = nullptr;
    ASSERT_EQ(FindNodeByType(MiniportProbe(Miniport()).MixerControls(), 9, &micMute), STATUS_SUCCESS);
    ASSERT_EQ(micMute->SetValue(0, 0), STATUS_SUCCESS);
    RingClient slow(44100);
    WAVEFORMATEX zero = Zero();
    ASSERT_EQ(p->AddClient(&slow, &zero), STATUS_SUCCESS);
    ASSERT_EQ(slow.Init(zero), STATUS_SUCCESS);
    ASSERT_EQ(p->StartClient(&slow), STATUS_SUCCESS);

    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    RunAndRead(pin, 1500); // past the count's wrap at 65536 frames
    EXPECT_GE(ExpectUnbrokenCount(Samples16(pin.Data()), "48 kHz pin"), 48u * 1400);

    // The pin restarts while slot 0 keeps running.
    ASSERT_EQ(pin.Pause(), STATUS_SUCCESS);
    RunAndRead(pin, 30);
    pin.Data().clear();
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    RunAndRead(pin, 200);
    EXPECT_GE(ExpectUnbrokenCount(Samples16(pin.Data()), "48 kHz pin after its restart"), 48u * 150);

    // A power-down stops the capture; D0 resumes it where the device goes on counting.
    const size_t down = slow.received.size() / 2;
    pcsim::ChangeAdapterPowerState(m_Fdo, PowerDeviceD3);
    EXPECT_TRUE(p->IsSuspended());
    RunAndRead(pin, 50);
    const std::vector<int16_t> beforeDown = Samples16(pin.Data());
    EXPECT_GE(ExpectUnbrokenCount(beforeDown, "48 kHz pin up to D3"), 48u * 150);
    pin.Data().clear();
    EXPECT_EQ(slow.received.size() / 2, down) << "nothing while the device sleeps";
    pcsim::ChangeAdapterPowerState(m_Fdo, PowerDeviceD0);
    EXPECT_FALSE(p->IsSuspended());
    RunAndRead(pin, 300);
    const std::vector<int16_t> afterUp = Samples16(pin.Data());
    ASSERT_GT(afterUp.size(), 2u);
    EXPECT_GE(ExpectUnbrokenCount(afterUp, "48 kHz pin after D0"), 48u * 150);
    EXPECT_GT(uint16_t(afterUp[0]), uint16_t(beforeDown[beforeDown.size() - 2]));

    // The device switches to 44.1 kHz: both clients get the new format and go on.
    pin.Data().clear();
    SetDeviceRate(44100);
    RunAndRead(pin, 600);
    EXPECT_EQ(p->CaptureFormat().nSamplesPerSec, 44100u);
    EXPECT_EQ(slow.formatChanges, 1);
    const std::vector<int16_t> after = Samples16(pin.Data());
    EXPECT_GE(
        ExpectRamp(after, 44100.0 / 48000.0, after.size() / 4, after.size() / 2, "48 kHz pin from 44.1 kHz"),
        48u * 100);

    // Slot 0 received every tick: before the switch 48 kHz converted to 44.1 kHz, after it a copy. The pipe
    // drops its first requests after a start, so the count goes on with a gap after D0.
    const size_t sw = slow.switchedAt / 2;
    EXPECT_GE(ExpectRamp(slow.received, 48000.0 / 44100.0, 2000, down, "44.1 kHz client"), 44u * 1500);
    EXPECT_GE(ExpectRamp(slow.received, 48000.0 / 44100.0, down + 100, sw, "44.1 kHz client after D0"),
              44u * 200);
    EXPECT_GE(ExpectRamp(slow.received, 1.0, sw + 100, slow.received.size() / 2, "44.1 kHz client, copied"),
              44u * 300);
    pin.Close();
    EXPECT_EQ(p->StopClient(&slow), STATUS_SUCCESS);
    EXPECT_EQ(p->RemoveClient(&slow), STATUS_SUCCESS);
    EXPECT_FALSE(p->IsHardwareOpen());
}

TEST_F(ProcessorTest, TheConvertingPassSavesTheAvxStateOnceAWriteWhereTheAvx2ColumnIsInstalled)
{
    CCaptureProcessor* p = Processor();
    RingClient slow(44100);
    WAVEFORMATEX format = Zero();
    ASSERT_EQ(p->AddClient(&slow, &format), STATUS_SUCCESS);
    ASSERT_EQ(slow.Init(format), STATUS_SUCCESS);
    const bool bAvx2 = CaptureSrcKernels() == &g_CaptureSrcKernelsAvx2;
    if (!bAvx2)
        std::printf("this machine runs the %s column: no save of the AVX state expected\n",
                    CaptureSrcKernels() == &g_CaptureSrcKernelsSse2 ? "SSE2" : "generic");
    ASSERT_EQ(p->StartClient(&slow), STATUS_SUCCESS);
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    const ULONGLONG ullSaves = KsimExtendedStateSaveCount();
    const ULONGLONG ullRestores = KsimExtendedStateRestoreCount();
    const int nWrites = slow.writes;
    RunAndRead(pin, 100);
    ASSERT_GT(slow.writes - nWrites, 40);
    ASSERT_GT(slow.received.size(), 44u * 50);
    // Slot 0 converts 48 to 44.1 kHz in each pass (DPC, inside the pass's floating-point save); the 48 kHz
    // pin copies.
    const ULONGLONG ullExpected = bAvx2 ? ULONGLONG(slow.writes - nWrites) : 0;
    EXPECT_EQ(KsimExtendedStateSaveCount() - ullSaves, ullExpected);
    EXPECT_EQ(KsimExtendedStateRestoreCount() - ullRestores, ullExpected);
    pin.Close();
    EXPECT_EQ(p->StopClient(&slow), STATUS_SUCCESS);
    EXPECT_EQ(p->RemoveClient(&slow), STATUS_SUCCESS);
}

} // namespace
