// Free-running (real threads, real time): playback and capture pipes with a 2 ms producer and reader,
// random faults, stops and starts, power changes and capture rate switches. Asserts invariants only: nothing
// replayed or reordered, nothing lost beyond what the faults and stops account for, the microphone's frames
// read in order, no leak, every thread ended.
#include "PipeFixture.h"

#include <atomic>
#include <random>

namespace
{

const UCHAR kPlaybackEndpoint = 0x01;
const UCHAR kCaptureEndpoint = 0x82;
const ULONG kReadFrames = 960;
// Capture frames a start, recovery or stop may leave out: the ring it starts over (3000 frames) and the
// requests dropped after a start.
const size_t kCaptureFramesPerRestart = 3000 + PIPE_CAPTURE_DROP_AT_START * 480;

struct Activity
{
    std::atomic<bool> playing{false};
    std::atomic<bool> capturing{false};
    IUsbAudioPipe* playback = nullptr;
    IUsbAudioPipe* capture = nullptr;
    // A timer DPC can run again on another processor before its previous run has ended; the later one
    // skips its tick, so the fields below are touched by one DPC run at a time.
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    uint32_t next = 0;
    ULONG last = 0;
    bool have = false;
    ULONG carry = 0;
    std::vector<uint16_t> scratch;
    size_t readPairs = 0;
    CaptureOrder captureOrder;
    KTIMER timer;
    KDPC dpc;
};

// The capture client's format callback, as the capture processor's: it restarts the stream at the new rate.
// Once the test has closed the stream (and changed what the callback reads, without a lock) it must not run.
struct CaptureClient
{
    IUsbAudioPipe* pipe = nullptr;
    std::atomic<bool> open{true};
    std::atomic<int> callsAfterClose{0};
    std::atomic<int> calls{0};
    int generation = 0; // written by the test after each close, read by the callback
    static NTSTATUS Changed(PVOID context, WAVEFORMATEX*)
    {
        auto* c = static_cast<CaptureClient*>(context);
        ++c->calls;
        if (!c->open.load() || c->generation < 0)
            ++c->callsAfterClose;
        c->pipe->StopKind(PIPE_KIND_CAPTURE);
        return c->pipe->StartKind(PIPE_KIND_CAPTURE);
    }
};

VOID ActivityTick(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* a = static_cast<Activity*>(context);
    if (a->busy.test_and_set(std::memory_order_acquire))
        return;
    if (a->playing.load())
    {
        ULONG ring = a->playback->GetRingSize(PIPE_KIND_PCM, 0);
        ULONG pos = a->playback->GetPosition(PIPE_KIND_PCM);
        ULONG frames = 96;
        if (a->have && ring)
        {
            a->carry += (pos + ring - a->last) % ring;
            frames = a->carry / 16;
            a->carry -= frames * 16;
        }
        a->have = true;
        a->last = pos;
        if (frames > 2400)
            frames = 2400;
        a->scratch.resize(size_t(frames) * 2);
        for (ULONG f = 0; f < frames; ++f)
        {
            a->scratch[2 * f] = FrameSample(a->next + f, 0);
            a->scratch[2 * f + 1] = FrameSample(a->next + f, 1);
        }
        if (frames)
            a->playback->WriteFrames(PIPE_KIND_PCM, nullptr, a->scratch.data(), frames);
        a->next += frames;
    }
    if (a->capturing.load())
    {
        // Up to 20 ms a tick: a reader held up by a loaded machine catches up before the ring overflows.
        int16_t block[kReadFrames * 2];
        a->capture->ReadFrames(PIPE_KIND_CAPTURE, block, nullptr, kReadFrames);
        a->capture->GetPosition(PIPE_KIND_CAPTURE);
        for (ULONG i = 0; i < kReadFrames; ++i)
            if (block[2 * i] || block[2 * i + 1])
                ++a->readPairs;
        a->captureOrder.Feed(block, kReadFrames);
    }
    a->busy.clear(std::memory_order_release);
}

TEST(PipeStress, FreeRunningPlaybackAndCaptureWithRandomFaults)
{
    hvsim::Bytes received;
    uint32_t written = 0;
    size_t readPairs = 0;
    CaptureOrder captureOrder;
    PIPE_STATISTICS playStats{}, captureStats{};
    int faults = 0, stops = 0, emptyPackets = 0, closes = 0, callbackCalls = 0, lateCallbacks = 0;
    // Timer DPCs run on four processors, so completions due close together can run at the same time.
    KsimSetProcessorCount(4);
    {
        PipeBench b("t4a0-315", KsimFreeRunning);
        b.Handset().SetMicrophone(CountingMicrophone());
        CUsbAudioPipeEngine* playback = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
        CUsbAudioPipeEngine* capture = b.MakePipe(PIPE_CAPTURE_INTERFACE);
        ASSERT_TRUE(playback && capture);
        WAVEFORMATEX f = PcmFormat(2, 48000);
        ASSERT_EQ(playback->Open(&f, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
        CaptureClient client;
        client.pipe = capture;
        FORMAT_CHANGE_CALLBACK callback{CaptureClient::Changed, &client};
        ASSERT_EQ(capture->Open(&f, PIPE_KIND_CAPTURE, &callback), STATUS_SUCCESS);
        ULONG deviceRate = 48000;

        Activity a;
        a.playback = playback;
        a.capture = capture;
        KeInitializeTimer(&a.timer);
        KeInitializeDpc(&a.dpc, ActivityTick, &a);
        LARGE_INTEGER due;
        due.QuadPart = -20000;
        KeSetTimerEx(&a.timer, due, 2, &a.dpc);

        ASSERT_EQ(playback->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
        a.playing = true;
        ASSERT_EQ(capture->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
        a.capturing = true;

        std::mt19937 rng(20261216);
        for (int step = 0; step < 40; ++step)
        {
            KsimRunFor(KSIM_MS(40));
            switch (rng() % 10)
            {
            case 0:
                b.Bus().FailPackets(kPlaybackEndpoint, 1 + int(rng() % 12));
                ++faults;
                break;
            case 1:
                b.Bus().FailPackets(kCaptureEndpoint, 1 + int(rng() % 12));
                ++faults;
                break;
            case 2:
                b.Bus().DelayNextRequest(rng() % 2 ? kPlaybackEndpoint : kCaptureEndpoint, 5 + rng() % 40);
                ++faults;
                break;
            case 3:
                b.Bus().StallEndpoint(rng() % 2 ? kPlaybackEndpoint : kCaptureEndpoint);
                ++faults;
                break;
            case 4:
                b.Bus().ZeroLengthPackets(kCaptureEndpoint, 3);
                b.Bus().OversizePackets(kCaptureEndpoint, 3);
                ++emptyPackets;
                break;
            case 5:
                a.playing = false;
                playback->StopKind(PIPE_KIND_PCM);
                ++stops;
                KsimRunFor(KSIM_MS(rng() % 2 ? 30 : 600));
                if (NT_SUCCESS(playback->StartKind(PIPE_KIND_PCM)))
                    a.playing = true;
                break;
            case 6:
                a.playing = false;
                a.capturing = false;
                playback->SetPipeState(PIPE_STATE_SLEEP);
                capture->SetPipeState(PIPE_STATE_SLEEP);
                ++stops;
                KsimRunFor(KSIM_MS(20));
                playback->SetPipeState(PIPE_STATE_RUN);
                capture->SetPipeState(PIPE_STATE_RUN);
                playback->StopKind(PIPE_KIND_PCM);
                capture->StopKind(PIPE_KIND_CAPTURE);
                if (NT_SUCCESS(playback->StartKind(PIPE_KIND_PCM)))
                    a.playing = true;
                if (NT_SUCCESS(capture->StartKind(PIPE_KIND_CAPTURE)))
                    a.capturing = true;
                break;
            case 7:
                deviceRate = deviceRate == 48000 ? 44100 : 48000;
                SetDeviceRate(b.Bus(), kCaptureEndpoint, deviceRate);
                break;
            case 8:
                // A rate change, and the client closes and reopens somewhere in what follows it.
                deviceRate = deviceRate == 48000 ? 44100 : 48000;
                SetDeviceRate(b.Bus(), kCaptureEndpoint, deviceRate);
                KsimRunFor(KSIM_MS(10 + rng() % 40));
                a.capturing = false;
                capture->StopKind(PIPE_KIND_CAPTURE);
                capture->Close(PIPE_KIND_CAPTURE);
                client.open = false;
                ++client.generation;
                ++closes;
                KsimRunFor(KSIM_MS(20));
                client.open = true;
                if (NT_SUCCESS(capture->Open(&f, PIPE_KIND_CAPTURE, &callback)) &&
                    NT_SUCCESS(capture->StartKind(PIPE_KIND_CAPTURE)))
                    a.capturing = true;
                break;
            default:
                break;
            }
        }
        a.playing = false;
        a.capturing = false;
        KeCancelTimer(&a.timer);
        KsimRunFor(KSIM_MS(50));
        playback->StopKind(PIPE_KIND_PCM);
        capture->StopKind(PIPE_KIND_CAPTURE);
        KsimRunFor(KSIM_MS(700));
        playback->GetStatistics(&playStats);
        capture->GetStatistics(&captureStats);
        capture->Close(PIPE_KIND_CAPTURE);
        client.open = false;
        callbackCalls = client.calls.load();
        lateCallbacks = client.callsAfterClose.load();
        written = a.next;
        readPairs = a.readPairs;
        captureOrder = a.captureOrder;
        b.ReleasePipe(playback);
        b.ReleasePipe(capture);
        EXPECT_EQ(KsimSystemThreadCount(), b.m_ulThreadsAfterInit);
        received = b.Handset().Received(kPlaybackEndpoint);
        EXPECT_TRUE(b.m_common->IsConnected());
        b.Teardown();
    }
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    KsimSetProcessorCount(1);
    KsimReset(KsimDeterministic);

    // Playback: every frame that arrived came after the one before it.
    DeviceFrames d = SplitDeviceFrames(received, 16);
    long long last = -1, base = 0;
    size_t lost = 0, reordered = 0, arrived = 0;
    for (const auto& fr : d.frames)
    {
        if (fr.first == 0 && fr.second == 0)
            continue;
        ASSERT_EQ(fr.second, uint16_t(fr.first + 30001)) << "frames arrive whole";
        long long n = base + fr.first - 1;
        if (n < last - 15000)
        {
            base += 30000;
            n += 30000;
        }
        if (n <= last)
            ++reordered;
        else
        {
            lost += size_t(n - last - 1);
            last = n;
        }
        ++arrived;
    }
    EXPECT_EQ(reordered, 0u);
    EXPECT_GT(arrived, 0u);
    // What was lost: the requests each fault, recovery or stop cut short (in flight and queued) and what a
    // full ring refused.
    size_t events = size_t(faults + stops) + playStats.Recoveries + 2;
    EXPECT_LE(lost + (written - 1 - size_t(last)), events * 5760 + playStats.BytesRefused / 16)
        << "faults " << faults << " stops " << stops << " recoveries " << playStats.Recoveries;
    EXPECT_GT(readPairs, 0u);
    // Capture: the microphone's frames come out of the ring in the order they were recorded, whichever
    // processor completed their requests; only what the faults, recoveries and stops dropped is missing.
    EXPECT_EQ(captureOrder.outOfOrder, 0u) << "of " << captureOrder.frames << " frames";
    EXPECT_EQ(captureOrder.torn, 0u);
    EXPECT_GT(captureOrder.frames, 0u);
    // Missing: what the restarts left out, the packets that came back empty (48 frames each) and the oldest
    // frames a full ring dropped because the reader fell behind.
    size_t restarts =
        size_t(captureStats.Starts + captureStats.Recoveries + captureStats.RateChanges + stops + closes) + 2;
    EXPECT_LE(captureOrder.skipped, restarts * kCaptureFramesPerRestart + size_t(emptyPackets) * 3 * 48 +
                                        captureStats.CaptureBytesDropped / 4)
        << "starts " << captureStats.Starts << " recoveries " << captureStats.Recoveries << " stops " << stops
        << " dropped " << captureStats.CaptureBytesDropped;
    // The callback never ran once its stream was closed.
    EXPECT_EQ(lateCallbacks, 0) << "of " << callbackCalls << " calls, " << closes << " closes";
    RecordProperty("recoveries", int(playStats.Recoveries + captureStats.Recoveries));
    RecordProperty("rate changes", int(captureStats.RateChanges));
}

} // namespace
