// The isochronous pipes against the simulated handset on the virtual clock: playback order and positions,
// capture and its rate switch, the gap rule, recovery per fault, stop and restart, power, teardown.
#include "PipeFixture.h"

#include <algorithm>
#include <functional>

namespace
{

const UCHAR kPlaybackEndpoint = 0x01;
const UCHAR kCaptureEndpoint = 0x82;

// Checks the device's stream against the frames the producer wrote: the non-silent frames are exactly the
// written ones in order. Returns the number of silent frames between the first and the last non-silent one.
size_t ExpectInOrder(const DeviceFrames& d, uint32_t written, unsigned channels)
{
    uint32_t next = 0;
    size_t gaps = 0;
    bool started = false;
    size_t pendingSilence = 0;
    for (const auto& f : d.frames)
    {
        if (f.first == 0 && f.second == 0)
        {
            if (started)
                ++pendingSilence;
            continue;
        }
        EXPECT_EQ(f.first, FrameSample(next, 0)) << "frame " << next;
        if (channels > 1)
        {
            EXPECT_EQ(f.second, FrameSample(next, 1)) << "frame " << next;
        }
        if (f.first != FrameSample(next, 0))
            return gaps;
        ++next;
        started = true;
        gaps += pendingSilence;
        pendingSilence = 0;
    }
    EXPECT_EQ(next, written);
    return gaps;
}

class PipeEngineTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        if (m_bench)
            m_bench->Teardown();
        EXPECT_EQ(KsimViolationText(), "");
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
        m_bench.reset();
        KsimSetViolationMode(KsimViolationAbort);
    }

    PipeBench& Bench(const char* profile = "t4a0-315")
    {
        m_bench = std::make_unique<PipeBench>(profile);
        return *m_bench;
    }

    std::unique_ptr<PipeBench> m_bench;
};

TEST_F(PipeEngineTest, PlaybackReachesTheDeviceInOrderWithPositionsOnDeviceTime)
{
    struct Case
    {
        const char* profile;
        USHORT channels;
        ULONG rate;
        unsigned deviceFrame;
        ULONG request;
    };
    for (Case c : {Case{"t4a0-315", 2, 48000, 16, 7680}, Case{"t4a0-315", 6, 44100, 16, 7056},
                   Case{"t4c0-228", 2, 44100, 4, 1764}})
    {
        SCOPED_TRACE(::testing::Message() << c.profile << " " << c.channels << " " << c.rate);
        PipeBench& b = Bench(c.profile);
        CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
        WAVEFORMATEX f = PcmFormat(c.channels, c.rate);
        ASSERT_EQ(pipe->Open(&f, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
        EXPECT_EQ(b.Handset().SamplingFrequency(kPlaybackEndpoint), c.rate);
        PipeBench::Producer producer;
        producer.pipe = pipe;
        producer.channels = c.channels;
        producer.framesPerTick = 0; // a client that refills what the position says the device took
        b.StartTicks(&producer);
        KsimRunFor(KSIM_SEC(2));
        b.StopTicks();
        uint32_t written = producer.next;
        ASSERT_EQ(pipe->StopKind(PIPE_KIND_PCM), STATUS_SUCCESS);
        KsimRunFor(KSIM_MS(700)); // the drain pads with silence and selects alternate setting 0

        PIPE_STATISTICS s{};
        pipe->GetStatistics(&s);
        EXPECT_EQ(s.BytesRefused, 0u);
        EXPECT_EQ(s.Recoveries, 0u);
        EXPECT_EQ(s.IdleSelections, 1u);
        EXPECT_EQ(b.Handset().AlternateSetting(1), 0);

        DeviceFrames d = SplitDeviceFrames(b.Handset().Received(kPlaybackEndpoint), c.deviceFrame);
        // Two seconds at least (the priming silence and the drain come on top).
        EXPECT_GE(d.frames.size(), size_t(c.rate) * 2);
        EXPECT_EQ(ExpectInOrder(d, written, 2), 0u) << "no silence inside a continuous stream";

        // Positions: monotonic, and within 40 ms of the device's time (a request, plus the fill-level trim).
        ASSERT_GT(producer.samples.size(), 100u);
        for (size_t i = 1; i < producer.samples.size(); ++i)
            ASSERT_GE(producer.samples[i].second, producer.samples[i - 1].second);
        const double bytesPerMs = c.request / 10.0;
        for (const auto& [t, pos] : producer.samples)
        {
            double ms = double(t - producer.firstTime) / 10000.0;
            ASSERT_NEAR(double(pos) / bytesPerMs, ms, 40.0) << "at " << ms << " ms";
        }
        m_bench->Teardown();
        EXPECT_EQ(KsimViolationText(), "");
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }
}

// Order check that allows gaps: every non-silent frame comes after the one before it (nothing replayed,
// nothing reordered); returns the frames that never arrived.
struct OrderResult
{
    size_t lost = 0;
    size_t reordered = 0;
    size_t received = 0;
};

OrderResult CheckOrder(const DeviceFrames& d)
{
    OrderResult r;
    long long last = -1;
    long long base = 0;
    for (const auto& f : d.frames)
    {
        if (f.first == 0 && f.second == 0)
            continue;
        // FrameSample(n, 0) = n % 30000 + 1: unwrap the frame number.
        long long n = base + (long long)f.first - 1;
        if (n < last - 15000)
        {
            base += 30000;
            n += 30000;
        }
        if (n <= last)
            ++r.reordered;
        else
        {
            r.lost += size_t(n - last - 1);
            last = n;
        }
        ++r.received;
    }
    return r;
}

// Runs a blocking call on a system thread so that a hang shows up as a time-out instead of a stuck test.
struct BlockingCall
{
    std::function<void()> fn;
    KEVENT done;
    static VOID Body(PVOID context)
    {
        auto* c = static_cast<BlockingCall*>(context);
        c->fn();
        KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    void Start(std::function<void()> f)
    {
        fn = std::move(f);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        HANDLE h = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Body, this),
                  STATUS_SUCCESS);
        ZwClose(h);
    }
    // TRUE when the call returned within the virtual time limit.
    bool Wait(ULONGLONG limit)
    {
        LARGE_INTEGER t;
        t.QuadPart = -(LONGLONG)limit;
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
    }
    bool Run(std::function<void()> f, ULONGLONG limit)
    {
        Start(std::move(f));
        return Wait(limit);
    }
};

struct CaptureReader
{
    IUsbAudioPipe* pipe = nullptr;
    std::vector<int16_t> data;
    KTIMER timer;
    KDPC dpc;
    static VOID Tick(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* r = static_cast<CaptureReader*>(context);
        int16_t block[96 * 2];
        r->pipe->ReadFrames(PIPE_KIND_CAPTURE, block, nullptr, 96);
        r->data.insert(r->data.end(), block, block + 96 * 2);
    }
    void Start(IUsbAudioPipe* p)
    {
        pipe = p;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Tick, this);
        LARGE_INTEGER due;
        due.QuadPart = -20000;
        KeSetTimerEx(&timer, due, 2, &dpc);
    }
    void Stop() { KeCancelTimer(&timer); }
};

struct RateCallback
{
    IUsbAudioPipe* pipe = nullptr;
    int calls = 0;
    WAVEFORMATEX format{};
    ULONGLONG time = 0;
    NTSTATUS reopen = STATUS_SUCCESS;
    // Once reopened, the call signals `entered` and holds the pipe thread until `release` is set.
    bool hold = false;
    KEVENT entered;
    KEVENT release;
    void Hold()
    {
        hold = true;
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
        KeInitializeEvent(&release, NotificationEvent, FALSE);
    }
    // The capture side reopens its stream at the new rate, as the capture processor does.
    static NTSTATUS Changed(PVOID context, WAVEFORMATEX* f)
    {
        auto* c = static_cast<RateCallback*>(context);
        ++c->calls;
        c->format = *f;
        c->time = KeQueryInterruptTime();
        c->pipe->StopKind(PIPE_KIND_CAPTURE);
        c->pipe->Close(PIPE_KIND_CAPTURE);
        FORMAT_CHANGE_CALLBACK cb{Changed, c};
        c->reopen = c->pipe->Open(f, PIPE_KIND_CAPTURE, &cb);
        if (NT_SUCCESS(c->reopen))
            c->reopen = c->pipe->StartKind(PIPE_KIND_CAPTURE);
        if (c->hold)
        {
            KeSetEvent(&c->entered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&c->release, Executive, KernelMode, FALSE, nullptr);
        }
        return c->reopen;
    }
};

TEST_F(PipeEngineTest, OnlyThePlaybackPipeWritesTheCompressedOutputMode)
{
    // The chip's mode register belongs to playback: a capture start leaves it alone.
    PipeBench& b = Bench();
    WAVEFORMATEX f = PcmFormat(2, 48000);
    auto ChipRequestsAtStart = [&](CUsbAudioPipeEngine* pipe, ULONG kind) {
        EXPECT_EQ(pipe->Open(&f, kind, nullptr), STATUS_SUCCESS);
        b.Bus().ClearLog();
        EXPECT_EQ(pipe->StartKind(kind), STATUS_SUCCESS);
        KsimRunFor(KSIM_MS(50));
        size_t requests = b.Bus().CountRequests("CLASS_INTERFACE") + b.Bus().CountRequests("VENDOR_OTHER");
        pipe->StopKind(kind);
        return requests;
    };
    EXPECT_EQ(ChipRequestsAtStart(b.MakePipe(PIPE_CAPTURE_INTERFACE), PIPE_KIND_CAPTURE), 0u);
    EXPECT_GT(ChipRequestsAtStart(b.MakePipe(PIPE_PLAYBACK_INTERFACE), PIPE_KIND_PCM), 0u);
    KsimRunFor(KSIM_MS(700));
}

TEST_F(PipeEngineTest, CaptureFillsTheRingAndSwitchesTo44100AfterTwoAgreeingCompletions)
{
    PipeBench& b = Bench();
    std::vector<int16_t> mic;
    for (int i = 0; i < 4800; ++i)
    {
        mic.push_back(int16_t(i + 1));
        mic.push_back(int16_t(-(i + 1)));
    }
    b.Handset().SetMicrophone(mic);
    CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_CAPTURE_INTERFACE);
    RateCallback cb;
    cb.pipe = pipe;
    FORMAT_CHANGE_CALLBACK pair{RateCallback::Changed, &cb};
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(pipe->Open(&f, PIPE_KIND_CAPTURE, &pair), STATUS_SUCCESS);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
    CaptureReader reader;
    reader.Start(pipe);
    KsimRunFor(KSIM_MS(500));

    // What was read is the microphone's stream: consecutive stereo pairs (the first requests are dropped).
    size_t pairs = 0;
    int16_t last = 0;
    for (size_t i = 0; i + 1 < reader.data.size(); i += 2)
    {
        int16_t l = reader.data[i], r = reader.data[i + 1];
        if (l == 0 && r == 0)
            continue;
        ASSERT_EQ(r, int16_t(-l));
        if (last && l != 1)
        {
            ASSERT_EQ(l, int16_t(last + 1)) << "at pair " << pairs;
        }
        last = l;
        ++pairs;
    }
    EXPECT_GT(pairs, 48u * 400);
    EXPECT_EQ(cb.calls, 0);

    // The device turns to 44.1 kHz: the switch follows two agreeing completions (20 ms), not one.
    ULONGLONG switchTime = KeQueryInterruptTime();
    SetDeviceRate(b.Bus(), kCaptureEndpoint, 44100);
    KsimRunFor(KSIM_MS(500));
    reader.Stop();
    ASSERT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.reopen, STATUS_SUCCESS);
    EXPECT_EQ(cb.format.nSamplesPerSec, 44100u);
    EXPECT_EQ(cb.format.nAvgBytesPerSec, 176400u);
    // The first completion after the switch carries 44.1 kHz packets and the second agrees.
    ULONGLONG ms = (cb.time - switchTime) / 10000;
    EXPECT_GE(ms, 10u);
    EXPECT_LE(ms, 30u);
    PIPE_STATISTICS s{};
    pipe->GetStatistics(&s);
    EXPECT_EQ(s.RateChanges, 1u);
    EXPECT_EQ(s.Recoveries, 0u);
    // The sampling-frequency request of the new selection carries 44100.
    bool sent = false;
    for (const auto& e : b.Bus().Log())
        if (e.request == "CLASS_ENDPOINT" && e.time > switchTime && e.data.size() == 3 &&
            (e.data[0] | e.data[1] << 8 | e.data[2] << 16) == 44100)
            sent = true;
    EXPECT_TRUE(sent) << b.Bus().LogText(60);
    EXPECT_EQ(b.Handset().AlternateSetting(2), 1);
    // And capture goes on at the new rate.
    size_t before = reader.data.size();
    reader.Start(pipe);
    KsimRunFor(KSIM_MS(100));
    reader.Stop();
    size_t fresh = 0;
    for (size_t i = before; i + 1 < reader.data.size(); i += 2)
        if (reader.data[i] || reader.data[i + 1])
            ++fresh;
    EXPECT_GT(fresh, 44u * 80);
    EXPECT_EQ(pipe->StopKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(700));
}

// What another thread asks while the format callback of a rate change runs (after the callback has reopened
// its stream) is what the pipe does afterwards: a stop stops the stream and the next start streams again, a
// start is answered, a power-down leaves the device alone until the pipe runs again.
TEST_F(PipeEngineTest, WhatIsAskedDuringTheRateChangeCallbackIsKept)
{
    const WAVEFORMATEX f48 = PcmFormat(2, 48000);
    const WAVEFORMATEX f44 = PcmFormat(2, 44100);
    struct Case
    {
        const char* name;
        std::function<void(CUsbAudioPipeEngine*)> meanwhile;
        bool streamsOn; // capture goes on by itself after the callback
        bool reopen;    // the test opens the stream again before its start
        bool asleep;    // the pipe sleeps after the callback until the test runs it again
    };
    const std::vector<Case> cases = {
        {"a stop", [](CUsbAudioPipeEngine* p) { p->StopKind(PIPE_KIND_CAPTURE); }, false, false, false},
        {"a stop and a start",
         [](CUsbAudioPipeEngine* p) {
             p->StopKind(PIPE_KIND_CAPTURE);
             EXPECT_EQ(p->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
         },
         true, false, false},
        {"a stop and a close",
         [](CUsbAudioPipeEngine* p) {
             p->StopKind(PIPE_KIND_CAPTURE);
             p->Close(PIPE_KIND_CAPTURE);
         },
         false, true, false},
        {"a power-down", [](CUsbAudioPipeEngine* p) { p->SetPipeState(PIPE_STATE_SLEEP); }, false, false,
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PipeBench& b = Bench();
        CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_CAPTURE_INTERFACE);
        RateCallback cb;
        cb.pipe = pipe;
        cb.Hold();
        FORMAT_CHANGE_CALLBACK pair{RateCallback::Changed, &cb};
        WAVEFORMATEX f = f48;
        ASSERT_EQ(pipe->Open(&f, PIPE_KIND_CAPTURE, &pair), STATUS_SUCCESS);
        ASSERT_EQ(pipe->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
        KsimRunFor(KSIM_MS(100));

        SetDeviceRate(b.Bus(), kCaptureEndpoint, 44100);
        LARGE_INTEGER limit;
        limit.QuadPart = -(LONGLONG)KSIM_SEC(1);
        ASSERT_EQ(KeWaitForSingleObject(&cb.entered, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
        BlockingCall meanwhile;
        meanwhile.Start([&] { c.meanwhile(pipe); });
        KsimRunFor(KSIM_MS(10));
        b.Bus().ClearLog();
        KeSetEvent(&cb.release, IO_NO_INCREMENT, FALSE);
        ASSERT_TRUE(meanwhile.Wait(KSIM_SEC(2))) << "what was asked returns";
        KsimRunFor(KSIM_MS(100));
        EXPECT_EQ(cb.calls, 1);
        EXPECT_EQ(cb.reopen, STATUS_SUCCESS);

        if (c.asleep)
        {
            EXPECT_EQ(b.Bus().CountRequests("SELECT_INTERFACE"), 0u) << b.Bus().LogText(20);
            EXPECT_EQ(b.Bus().CountRequests("ISOCH_TRANSFER"), 0u) << "nothing goes to a sleeping device";
            // Powered up, the owner stops and runs its stream again.
            EXPECT_EQ(pipe->SetPipeState(PIPE_STATE_RUN), STATUS_SUCCESS);
            pipe->StopKind(PIPE_KIND_CAPTURE);
        }
        ULONGLONG moved = pipe->BytesMoved();
        KsimRunFor(KSIM_MS(100));
        if (c.streamsOn)
        {
            EXPECT_GE(pipe->BytesMoved() - moved, 8u * 1764) << "capture goes on at 44.1 kHz";
        }
        else
        {
            EXPECT_EQ(pipe->BytesMoved(), moved) << "the stream stopped";
            EXPECT_EQ(b.Handset().AlternateSetting(2), 0);
            f = f44;
            if (c.reopen)
            {
                EXPECT_EQ(pipe->Open(&f, PIPE_KIND_CAPTURE, &pair), STATUS_SUCCESS);
            }
            BlockingCall start;
            ASSERT_TRUE(start.Run([&] { EXPECT_EQ(pipe->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS); },
                                  KSIM_SEC(2)))
                << "the next start returns";
            moved = pipe->BytesMoved();
            KsimRunFor(KSIM_MS(100));
            EXPECT_GE(pipe->BytesMoved() - moved, 8u * 1764) << "and streams";
        }
        EXPECT_EQ(b.Handset().SamplingFrequency(kCaptureEndpoint), 44100u);
        EXPECT_EQ(b.Handset().AlternateSetting(2), 1);
        pipe->StopKind(PIPE_KIND_CAPTURE);
        KsimRunFor(KSIM_MS(700));
        m_bench->Teardown();
        EXPECT_EQ(KsimViolationText(), "");
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }
}

// A controller that reports a capture packet longer than what the device sent: what lies past the device's
// bytes in the packet's slot is silence, never frames an earlier request left there (at 44.1 kHz the device
// fills 176 or 180 bytes of a 200-byte slot, where it filled 192 at 48 kHz).
TEST_F(PipeEngineTest, ACapturePacketReportedLongerThanItWasBringsSilenceNotOlderFrames)
{
    PipeBench& b = Bench();
    b.Handset().SetMicrophone(CountingMicrophone());
    CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_CAPTURE_INTERFACE);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    // Without a callback the pipe keeps its format and slots when the device switches its rate.
    ASSERT_EQ(pipe->Open(&f, PIPE_KIND_CAPTURE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
    CaptureReader reader;
    reader.Start(pipe);
    KsimRunFor(KSIM_MS(100));
    SetDeviceRate(b.Bus(), kCaptureEndpoint, 44100);
    KsimRunFor(KSIM_MS(100));
    b.Bus().OversizePackets(kCaptureEndpoint, 40);
    KsimRunFor(KSIM_MS(100));
    reader.Stop();
    CaptureOrder order;
    order.Feed(reader.data.data(), reader.data.size() / 2);
    EXPECT_GT(order.frames, 44u * 250);
    EXPECT_EQ(order.outOfOrder, 0u);
    EXPECT_EQ(order.torn, 0u);
    pipe->StopKind(PIPE_KIND_CAPTURE);
    KsimRunFor(KSIM_MS(700));
}

TEST_F(PipeEngineTest, ACompletionGapOf30MsIsToleratedAnd31MsRecovers)
{
    struct Case
    {
        ULONG delayMs;
        ULONG recoveries;
    };
    // Requests complete every 10 ms; a delay of n frames makes a gap of 10 + n ms.
    for (Case c : {Case{20, 0}, Case{21, 1}, Case{0, 0}, Case{60, 1}})
    {
        SCOPED_TRACE(c.delayMs);
        PipeBench& b = Bench();
        CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_CAPTURE_INTERFACE);
        WAVEFORMATEX f = PcmFormat(2, 48000);
        ASSERT_EQ(pipe->Open(&f, PIPE_KIND_CAPTURE, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(pipe->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
        KsimRunFor(KSIM_MS(100));
        if (c.delayMs)
            b.Bus().DelayNextRequest(kCaptureEndpoint, c.delayMs);
        KsimRunFor(KSIM_MS(300));
        PIPE_STATISTICS s{};
        pipe->GetStatistics(&s);
        EXPECT_EQ(s.Recoveries, c.recoveries);
        EXPECT_EQ(s.FailedRecoveries, 0u);
        // Streaming goes on either way.
        ULONGLONG moved = pipe->BytesMoved();
        KsimRunFor(KSIM_MS(100));
        EXPECT_GE(pipe->BytesMoved() - moved, 9u * 1920);
        pipe->StopKind(PIPE_KIND_CAPTURE);
        m_bench->Teardown();
        EXPECT_EQ(KsimViolationText(), "");
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }
}

TEST_F(PipeEngineTest, CompletionsOutOfOrderNeverReuseARequestStillWithTheBus)
{
    // Each delayed completion comes 5 ms after the one of the request queued behind it: the thread gets a
    // completion while the oldest request is still with the bus, and must send the next one on the slot
    // that just came back.
    PipeBench& b = Bench();
    CUsbAudioPipeEngine* playback = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
    CUsbAudioPipeEngine* capture = b.MakePipe(PIPE_CAPTURE_INTERFACE);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(playback->Open(&f, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(capture->Open(&f, PIPE_KIND_CAPTURE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(playback->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    ASSERT_EQ(capture->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
    PipeBench::Producer producer;
    producer.pipe = playback;
    producer.framesPerTick = 0;
    b.StartTicks(&producer);
    KsimRunFor(KSIM_MS(100));
    ULONGLONG captured = capture->BytesMoved();
    for (int i = 0; i < 8; ++i)
    {
        b.Bus().DelayNextCompletion(kPlaybackEndpoint, 15);
        b.Bus().DelayNextCompletion(kCaptureEndpoint, 15);
        KsimRunFor(KSIM_MS(50));
    }
    b.StopTicks();
    uint32_t written = producer.next;
    EXPECT_GE(capture->BytesMoved() - captured, 35u * 1920) << "capture streams on";
    ASSERT_EQ(playback->StopKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    ASSERT_EQ(capture->StopKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(700));
    PIPE_STATISTICS s{};
    playback->GetStatistics(&s);
    EXPECT_EQ(s.Recoveries, 0u);
    EXPECT_EQ(s.SubmitFailures, 0u);
    DeviceFrames d = SplitDeviceFrames(b.Handset().Received(kPlaybackEndpoint), 16);
    EXPECT_EQ(ExpectInOrder(d, written, 2), 0u) << "nothing lost or replayed";
    EXPECT_EQ(b.Bus().PendingIsochronous(), 0u);
}

struct FaultCase
{
    const char* name;
    std::function<void(hvsim::SimUsbBus&)> inject;
    size_t resets;     // pipe resets by the recovery
    size_t aborts;     // pipe aborts by the recovery
    ULONG portResets;  // port resets
    bool resumes;      // playback goes on afterwards
    bool disconnected; // the device is marked gone
};

TEST_F(PipeEngineTest, EachFaultTakesItsRecoveryPathAndPlaybackResumesWhereItCan)
{
    std::vector<FaultCase> cases = {
        {"packet error", [](hvsim::SimUsbBus& bus) { bus.FailPackets(kPlaybackEndpoint, 10); }, 1, 0, 0, true,
         false},
        {"stall", [](hvsim::SimUsbBus& bus) { bus.StallEndpoint(kPlaybackEndpoint); }, 1, 0, 0, true, false},
        {"port disabled", [](hvsim::SimUsbBus& bus) { bus.SetPortEnabled(false); }, 1, 1, 1, true, false},
        {"device gone", [](hvsim::SimUsbBus& bus) { bus.Unplug(); }, 0, 0, 0, false, true},
    };
    for (const FaultCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        PipeBench& b = Bench();
        CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
        WAVEFORMATEX f = PcmFormat(2, 48000);
        ASSERT_EQ(pipe->Open(&f, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
        PipeBench::Producer producer;
        producer.pipe = pipe;
        producer.framesPerTick = 0;
        b.StartTicks(&producer);
        KsimRunFor(KSIM_MS(300));
        size_t resetsBefore = b.Bus().CountRequests("SYNC_RESET_PIPE_AND_CLEAR_STALL");
        size_t received = b.Handset().Received(kPlaybackEndpoint).size();
        c.inject(b.Bus());
        KsimRunFor(KSIM_MS(300));
        size_t receivedAfterFault = b.Handset().Received(kPlaybackEndpoint).size();
        KsimRunFor(KSIM_MS(300));
        b.StopTicks();

        PIPE_STATISTICS s{};
        pipe->GetStatistics(&s);
        EXPECT_EQ(s.Recoveries, 1u);
        EXPECT_EQ(s.FailedRecoveries, c.disconnected ? 1u : 0u);
        EXPECT_EQ(b.Bus().CountRequests("SYNC_RESET_PIPE_AND_CLEAR_STALL") - resetsBefore, c.resets);
        EXPECT_EQ(b.Bus().CountRequests("ABORT_PIPE"), c.aborts);
        EXPECT_EQ(b.Bus().PortResets(), c.portResets);
        EXPECT_EQ(b.m_common->IsConnected(), c.disconnected ? FALSE : TRUE);
        size_t end = b.Handset().Received(kPlaybackEndpoint).size();
        if (c.resumes)
        {
            // 300 ms more of playback after the recovery.
            EXPECT_GE(end - receivedAfterFault, 16u * 48 * 290);
            OrderResult r = CheckOrder(SplitDeviceFrames(b.Handset().Received(kPlaybackEndpoint), 16));
            EXPECT_EQ(r.reordered, 0u);
            // At most what was in flight (three requests) and what the failed request carried is lost.
            EXPECT_LE(r.lost, 4u * 480);
        }
        else
        {
            EXPECT_LE(end - received, 16u * 480 * 4);
        }
        pipe->StopKind(PIPE_KIND_PCM);
        KsimRunFor(KSIM_MS(200));
        m_bench->Teardown();
        EXPECT_EQ(KsimViolationText(), "");
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }
}

TEST_F(PipeEngineTest, StopAndStartWithinTheDrainKeepsTheAlternateSetting)
{
    PipeBench& b = Bench();
    CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(pipe->Open(&f, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    PipeBench::Producer producer;
    producer.pipe = pipe;
    producer.readPosition = false;
    b.StartTicks(&producer);
    KsimRunFor(KSIM_MS(200));
    ASSERT_EQ(pipe->StopKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(150));
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(200));
    PIPE_STATISTICS s{};
    pipe->GetStatistics(&s);
    EXPECT_EQ(s.Starts, 1u);
    EXPECT_EQ(s.IdleSelections, 0u);
    EXPECT_EQ(b.Handset().AlternateSetting(1), 1);

    // A stop that outlasts the drain (50 completions) selects alternate setting 0; the next start selects 1.
    ASSERT_EQ(pipe->StopKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(700));
    pipe->GetStatistics(&s);
    EXPECT_EQ(s.IdleSelections, 1u);
    EXPECT_EQ(b.Handset().AlternateSetting(1), 0);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    EXPECT_EQ(b.Handset().AlternateSetting(1), 1);
    pipe->GetStatistics(&s);
    EXPECT_EQ(s.Starts, 2u);
    pipe->StopKind(PIPE_KIND_PCM);
    KsimRunFor(KSIM_MS(700));
}

TEST_F(PipeEngineTest, AFailedStartIsReportedAndTheNextStartStreams)
{
    PipeBench& b = Bench();
    CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(pipe->Open(&f, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
    hvsim::SimUsbBus::FaultRule rule;
    rule.function = URB_FUNCTION_SELECT_INTERFACE;
    rule.count = 1;
    b.Bus().AddFault(rule);
    EXPECT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_UNSUCCESSFUL);
    // Not started: a stop does not disturb the idle thread, and the next start really starts.
    EXPECT_EQ(pipe->StopKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    PipeBench::Producer producer;
    producer.pipe = pipe;
    producer.readPosition = false;
    b.StartTicks(&producer);
    KsimRunFor(KSIM_MS(100));
    PIPE_STATISTICS s{};
    pipe->GetStatistics(&s);
    EXPECT_EQ(s.Starts, 1u);
    EXPECT_GE(pipe->BytesMoved(), 8u * 7680);
    pipe->StopKind(PIPE_KIND_PCM);
    KsimRunFor(KSIM_MS(700));
}

TEST_F(PipeEngineTest, PassThroughOpenedAndClosedWhilePcmPlaysResumesPcmInItsOwnLayout)
{
    PipeBench& b = Bench("t4c0-228");
    CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
    WAVEFORMATEX pcm = PcmFormat(2, 44100);
    ASSERT_EQ(pipe->Open(&pcm, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    EXPECT_EQ(pipe->GetRingSize(PIPE_KIND_PCM, 0), 10584u);
    PipeBench::Producer pcmProducer;
    pcmProducer.pipe = pipe;
    pcmProducer.framesPerTick = 0;
    b.StartTicks(&pcmProducer);
    PipeBench::Producer ac3Producer;
    ac3Producer.kind = PIPE_KIND_NONPCM;
    ac3Producer.readPosition = false;
    b.StartTicks(&ac3Producer);
    KsimRunFor(KSIM_MS(100));

    WAVEFORMATEX ac3 = PcmFormat(2, 48000, 0x0092);
    ASSERT_EQ(pipe->Open(&ac3, PIPE_KIND_NONPCM, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pipe->GetRingSize(PIPE_KIND_NONPCM, 0), 11520u);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_NONPCM), STATUS_SUCCESS);
    ac3Producer.pipe = pipe;
    KsimRunFor(KSIM_MS(100));
    EXPECT_EQ(b.Handset().SamplingFrequency(kPlaybackEndpoint), 48000u);
    EXPECT_GT(pipe->BytesMoved(), 0u);

    // Closed while it still streams: PCM comes back at 44.1 kHz in its own ring.
    BlockingCall close;
    ac3Producer.pipe = nullptr;
    ASSERT_TRUE(close.Run([&] { EXPECT_EQ(pipe->Close(PIPE_KIND_NONPCM), STATUS_SUCCESS); }, KSIM_SEC(2)));
    EXPECT_EQ(pipe->GetRingSize(PIPE_KIND_PCM, 0), 10584u);
    EXPECT_EQ(pipe->GetFrameBytes(PIPE_KIND_PCM), 4u);
    KsimRunFor(KSIM_MS(100));
    EXPECT_EQ(b.Handset().SamplingFrequency(kPlaybackEndpoint), 44100u);
    PIPE_STATISTICS s{};
    pipe->GetStatistics(&s);
    EXPECT_EQ(s.Starts, 3u);
    ULONGLONG moved = pipe->BytesMoved();
    KsimRunFor(KSIM_MS(100));
    EXPECT_GE(pipe->BytesMoved() - moved, 9u * 1764);
    pipe->StopKind(PIPE_KIND_PCM);
    KsimRunFor(KSIM_MS(700));
}

TEST_F(PipeEngineTest, PowerDownWaitsForTheRequestsInFlightAndKeepsTheAlternateSetting)
{
    PipeBench& b = Bench();
    CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
    // Idle: the acknowledgement is already there.
    ULONGLONG t0 = KeQueryInterruptTime();
    EXPECT_EQ(pipe->SetPipeState(PIPE_STATE_SLEEP), STATUS_SUCCESS);
    EXPECT_EQ(KeQueryInterruptTime(), t0);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(pipe->Open(&f, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_UNSUCCESSFUL) << "no start while asleep";
    EXPECT_EQ(pipe->SetPipeState(PIPE_STATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    PipeBench::Producer producer;
    producer.pipe = pipe;
    producer.readPosition = false;
    b.StartTicks(&producer);
    KsimRunFor(KSIM_MS(100));

    // Streaming: returns once the requests in flight (30 ms) have completed; they are not cancelled, so
    // what they carry reaches the device.
    t0 = KeQueryInterruptTime();
    const size_t received = b.Handset().Received(0x01).size();
    EXPECT_EQ(pipe->SetPipeState(PIPE_STATE_SLEEP), STATUS_SUCCESS);
    EXPECT_LE(KeQueryInterruptTime() - t0, KSIM_MS(40));
    EXPECT_EQ(b.Bus().PendingIsochronous(), 0u);
    EXPECT_GE(b.Handset().Received(0x01).size() - received, 2u * 1920) << "the requests in flight went out";
    EXPECT_EQ(b.Handset().AlternateSetting(1), 1);
    EXPECT_EQ(pipe->GetPosition(PIPE_KIND_PCM), 0u);

    // Draining: the power change is served at once, not after the drain.
    EXPECT_EQ(pipe->SetPipeState(PIPE_STATE_RUN), STATUS_SUCCESS);
    pipe->StopKind(PIPE_KIND_PCM);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(100));
    pipe->StopKind(PIPE_KIND_PCM);
    KsimRunFor(KSIM_MS(50));
    t0 = KeQueryInterruptTime();
    EXPECT_EQ(pipe->SetPipeState(PIPE_STATE_SLEEP), STATUS_SUCCESS);
    EXPECT_LE(KeQueryInterruptTime() - t0, KSIM_MS(40));

    // Power up: streaming starts again.
    EXPECT_EQ(pipe->SetPipeState(PIPE_STATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_PCM), STATUS_SUCCESS);
    ULONGLONG moved = pipe->BytesMoved();
    KsimRunFor(KSIM_MS(100));
    EXPECT_GE(pipe->BytesMoved() - moved, 8u * 7680);
    pipe->StopKind(PIPE_KIND_PCM);
    KsimRunFor(KSIM_MS(700));
}

struct HeldRequest
{
    IHalUsb* hal;
    static VOID Body(PVOID context)
    {
        UCHAR buffer[18];
        auto* h = static_cast<HeldRequest*>(context);
        PURB_HOLDER u = h->hal->AllocateUrb();
        if (u)
        {
            RtlZeroMemory(u->Urb, sizeof(URB));
            UsbBuildGetDescriptorRequest(u->Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                         USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, NULL, 18, NULL);
            h->hal->CallUSBD(u->Urb);
            h->hal->FreeUrb(u);
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(PipeEngineTest, ARecoveryWithoutAFreeIrpHolderFailsButLeavesTheDeviceConnected)
{
    PipeBench& b = Bench();
    CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_CAPTURE_INTERFACE);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(pipe->Open(&f, PIPE_KIND_CAPTURE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(50));
    // Ten control requests held by the bus take every IRP holder of the adapter.
    b.Bus().HoldControlRequests(true);
    HeldRequest held{b.m_hal};
    for (int i = 0; i < HALUSB_POOL_HOLDERS; ++i)
    {
        HANDLE h = nullptr;
        ASSERT_EQ(
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, HeldRequest::Body, &held),
            STATUS_SUCCESS);
        ZwClose(h);
    }
    KsimRunFor(KSIM_MS(5));
    ASSERT_EQ(b.Bus().HeldCount(), size_t(HALUSB_POOL_HOLDERS));
    b.Bus().StallEndpoint(kCaptureEndpoint);
    KsimRunFor(KSIM_MS(100));
    PIPE_STATISTICS s{};
    pipe->GetStatistics(&s);
    // The stream's recovery fails, and so does the drain's that follows it; the stream stops.
    EXPECT_GE(s.Recoveries, 1u);
    EXPECT_EQ(s.FailedRecoveries, s.Recoveries);
    EXPECT_TRUE(b.m_common->IsConnected());
    b.Bus().HoldControlRequests(false);
    b.Bus().ReleaseHeld();
    KsimRunFor(KSIM_MS(700));
    EXPECT_EQ(KsimSystemThreadCount(), b.m_ulThreadsAfterInit + 1u) << "only the pipe threads are left";
    // The stream stopped; a new start recovers the endpoint through its selection.
    pipe->StopKind(PIPE_KIND_CAPTURE);
    ASSERT_EQ(pipe->StartKind(PIPE_KIND_CAPTURE), STATUS_SUCCESS);
    ULONGLONG moved = pipe->BytesMoved();
    KsimRunFor(KSIM_MS(100));
    EXPECT_GE(pipe->BytesMoved() - moved, 8u * 1920);
    pipe->StopKind(PIPE_KIND_CAPTURE);
    KsimRunFor(KSIM_MS(700));
}

TEST_F(PipeEngineTest, AFormatWhoseRingDoesNotFitTheBufferIsRefused)
{
    PipeBench& b = Bench("t4c0-228");
    CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
    WAVEFORMATEX six = PcmFormat(6, 48000); // 34560 ring bytes; the buffer holds 13440
    EXPECT_EQ(pipe->Open(&six, PIPE_KIND_PCM, nullptr), STATUS_INVALID_PARAMETER);
    WAVEFORMATEX two = PcmFormat(2, 48000);
    ASSERT_EQ(pipe->Open(&two, PIPE_KIND_PCM, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pipe->GetRingSize(PIPE_KIND_PCM, 0), 11520u);
}

TEST_F(PipeEngineTest, TeardownFromEveryThreadStateEndsTheThreadAndFreesEverything)
{
    struct Case
    {
        const char* name;
        std::function<void(PipeBench&, CUsbAudioPipeEngine*)> reach;
    };
    WAVEFORMATEX f = PcmFormat(2, 48000);
    std::vector<Case> cases = {
        {"idle", [](PipeBench&, CUsbAudioPipeEngine*) {}},
        {"streaming",
         [&](PipeBench&, CUsbAudioPipeEngine* p) {
             p->Open(&f, PIPE_KIND_PCM, nullptr);
             p->StartKind(PIPE_KIND_PCM);
             KsimRunFor(KSIM_MS(55));
         }},
        {"draining",
         [&](PipeBench&, CUsbAudioPipeEngine* p) {
             p->Open(&f, PIPE_KIND_PCM, nullptr);
             p->StartKind(PIPE_KIND_PCM);
             KsimRunFor(KSIM_MS(50));
             p->StopKind(PIPE_KIND_PCM);
             KsimRunFor(KSIM_MS(25));
         }},
        {"recovering",
         [&](PipeBench& b, CUsbAudioPipeEngine* p) {
             p->Open(&f, PIPE_KIND_PCM, nullptr);
             p->StartKind(PIPE_KIND_PCM);
             KsimRunFor(KSIM_MS(50));
             b.Bus().StallEndpoint(kPlaybackEndpoint);
             KsimRunFor(KSIM_MS(11));
         }},
        {"asleep",
         [&](PipeBench&, CUsbAudioPipeEngine* p) {
             p->Open(&f, PIPE_KIND_PCM, nullptr);
             p->StartKind(PIPE_KIND_PCM);
             KsimRunFor(KSIM_MS(50));
             p->SetPipeState(PIPE_STATE_SLEEP);
         }},
        {"device gone",
         [&](PipeBench& b, CUsbAudioPipeEngine* p) {
             p->Open(&f, PIPE_KIND_PCM, nullptr);
             p->StartKind(PIPE_KIND_PCM);
             KsimRunFor(KSIM_MS(50));
             b.Bus().Unplug();
             KsimRunFor(KSIM_MS(30));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PipeBench& b = Bench();
        CUsbAudioPipeEngine* pipe = b.MakePipe(PIPE_PLAYBACK_INTERFACE);
        c.reach(b, pipe);
        BlockingCall release;
        EXPECT_TRUE(release.Run([&] { b.ReleasePipe(pipe); }, KSIM_SEC(2)));
        EXPECT_EQ(KsimSystemThreadCount(), b.m_ulThreadsAfterInit);
        EXPECT_EQ(b.Bus().PendingIsochronous(), 0u);
        m_bench->Teardown();
        EXPECT_EQ(KsimViolationText(), "");
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }
    // A pipe that was never started.
    PipeBench& b = Bench();
    PUSBAUDIOPIPE pipe = nullptr;
    ASSERT_EQ(CreateUsbAudioPipe(USB_CHIP_T4A0, b.m_common, PIPE_PLAYBACK_INTERFACE, NonPagedPool,
                                 KsimTag("PIPE"), &pipe),
              STATUS_SUCCESS);
    pipe->Release();
}

TEST_F(PipeEngineTest, AStartRetriedAfterAFailedAllocationStreamsAndLeaksNothing)
{
    // The n-th allocation of the start fails (its requests, URBs, ring); the retry succeeds and the
    // pipe holds one set of each, freed at its release.
    for (ULONG interfaceNumber : {PIPE_PLAYBACK_INTERFACE, PIPE_CAPTURE_INTERFACE})
        for (ULONG n = 1;; ++n)
        {
            SCOPED_TRACE(testing::Message() << "interface " << interfaceNumber << " allocation " << n);
            PipeBench& b = Bench();
            PUSBAUDIOPIPE pipe = nullptr;
            ASSERT_EQ(CreateUsbAudioPipe(USB_CHIP_T4A0, b.m_common, interfaceNumber, NonPagedPool,
                                         KsimTag("PIPE"), &pipe),
                      STATUS_SUCCESS);
            const SIZE_T bytesBefore = KsimPoolOutstandingBytes(KsimTag("Wdm "));
            const ULONG irpsBefore = KsimLiveIrpCount();
            KsimPoolFailNth(n);
            const NTSTATUS first = pipe->Start();
            KsimPoolFailNth(0);
            if (NT_SUCCESS(first))
            {
                pipe->Release();
                m_bench->Teardown();
                EXPECT_GT(n, 8u) << "every allocation of the start was tried";
                break;
            }
            EXPECT_EQ(first, STATUS_INSUFFICIENT_RESOURCES);
            SIZE_T bytesOnce = 0;
            ULONG irpsOnce = 0;
            {
                // What one successful start holds, for comparison.
                PUSBAUDIOPIPE other = nullptr;
                ASSERT_EQ(CreateUsbAudioPipe(USB_CHIP_T4A0, b.m_common, interfaceNumber, NonPagedPool,
                                             KsimTag("PIPE"), &other),
                          STATUS_SUCCESS);
                const SIZE_T bytes = KsimPoolOutstandingBytes(KsimTag("Wdm "));
                const ULONG irps = KsimLiveIrpCount();
                ASSERT_EQ(other->Start(), STATUS_SUCCESS);
                bytesOnce = KsimPoolOutstandingBytes(KsimTag("Wdm ")) - bytes;
                irpsOnce = KsimLiveIrpCount() - irps;
                other->Release();
            }
            ASSERT_EQ(pipe->Start(), STATUS_SUCCESS);
            EXPECT_EQ(KsimPoolOutstandingBytes(KsimTag("Wdm ")) - bytesBefore, bytesOnce);
            EXPECT_EQ(KsimLiveIrpCount() - irpsBefore, irpsOnce);
            WAVEFORMATEX f = PcmFormat(2, 48000);
            const ULONG kind = interfaceNumber == PIPE_CAPTURE_INTERFACE ? PIPE_KIND_CAPTURE : PIPE_KIND_PCM;
            ASSERT_EQ(pipe->Open(&f, kind, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(pipe->StartKind(kind), STATUS_SUCCESS);
            KsimRunFor(KSIM_MS(50));
            EXPECT_GT(static_cast<CUsbAudioPipeEngine*>(pipe)->BytesMoved(), 0u);
            pipe->StopKind(kind);
            KsimRunFor(KSIM_MS(700));
            pipe->Release();
            m_bench->Teardown();
            EXPECT_EQ(KsimViolationText(), "");
            EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
        }
}

} // namespace
