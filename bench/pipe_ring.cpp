// The ring work of one 2 ms tick of the periodic timer: the frame write (with the 8-channel expansion where
// the chip needs it), the position query, and every fifth tick the request that the pipe thread builds; and
// the capture side: one completed request copied in, the tick's read and position.
#include "PipeRing.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

struct PlaybackRing
{
    std::vector<UCHAR> buffer;
    std::vector<UCHAR> urb;
    CPipeRing ring{};
    PIPE_POSITION_STATE position{};
    ULONGLONG now = 0;
    explicit PlaybackRing(ULONG frame, ULONG packet, ULONG request)
        : buffer(request * 7), urb(GET_ISO_URB_SIZE(PIPE_RING_PACKETS))
    {
        ring.Attach(buffer.data(), ULONG(buffer.size()));
        ring.ResetCounters();
        ring.SetGeometry(frame, packet, request, request * 6);
    }
    // One request leaves, as the thread does every 10 ms; its completion frees it.
    void Consume()
    {
        ULONG ticket = 0;
        ring.BuildPlaybackRequest((PURB)urb.data(), nullptr, &ticket);
        ring.RequestDone(ticket, TRUE);
    }
};

// 8-channel device frames from a stream of 2, 4, 6 or 8 channels (the first chip class).
void BM_TickEightWide(benchmark::State& state)
{
    const ULONG channels = ULONG(state.range(0));
    PlaybackRing r(16, 768, 7680);
    std::vector<int16_t> source(96 * channels, 1234);
    int tick = 0;
    for (auto _ : state)
    {
        r.ring.WriteEightWide((const UCHAR*)source.data(), 96, channels, FALSE);
        r.now += 20000;
        benchmark::DoNotOptimize(r.ring.PlaybackPosition(&r.position, r.now));
        if (++tick % 5 == 0)
            r.Consume();
    }
    state.SetItemsProcessed(state.iterations() * 96);
    state.SetBytesProcessed(state.iterations() * 96 * channels * 2);
}
BENCHMARK(BM_TickEightWide)->Arg(2)->Arg(4)->Arg(6)->Arg(8);

// Frames copied as they are (the other chip classes), 2 to 8 channels.
void BM_TickPlain(benchmark::State& state)
{
    const ULONG channels = ULONG(state.range(0));
    const ULONG frame = channels * 2;
    PlaybackRing r(frame, 48 * frame, 480 * frame);
    std::vector<int16_t> source(96 * channels, 1234);
    int tick = 0;
    for (auto _ : state)
    {
        r.ring.WritePlain((const UCHAR*)source.data(), 96 * frame);
        r.now += 20000;
        benchmark::DoNotOptimize(r.ring.PlaybackPosition(&r.position, r.now));
        if (++tick % 5 == 0)
            r.Consume();
    }
    state.SetItemsProcessed(state.iterations() * 96);
    state.SetBytesProcessed(state.iterations() * 96 * frame);
}
BENCHMARK(BM_TickPlain)->Arg(2)->Arg(4)->Arg(6)->Arg(8);

// Capture, stereo or mono device packets: a completed request every fifth tick, a read and a position each
// tick.
void BM_TickCapture(benchmark::State& state)
{
    const BOOLEAN mono = state.range(0) == 1;
    std::vector<UCHAR> buffer(12000);
    CPipeRing ring{};
    ring.Attach(buffer.data(), 12000);
    ring.ResetCounters();
    ring.SetGeometry(4, mono ? 100 : 200, mono ? 1000 : 2000, 12000);
    WAVEFORMATEX f{1, 2, 48000, 192000, 4, 16, 0};
    ring.SetFormatSizes(&f);
    std::vector<UCHAR> packet(192, 7);
    std::vector<UCHAR> out(96 * 4);
    PIPE_POSITION_STATE position{};
    ULONGLONG now = 0;
    int tick = 0;
    for (auto _ : state)
    {
        if (++tick % 5 == 0)
            for (int k = 0; k < 10; ++k)
                ring.CapturePacket(packet.data(), mono ? 96 : 192, mono);
        ring.Read(out.data(), ULONG(out.size()));
        now += 20000;
        benchmark::DoNotOptimize(ring.CapturePosition(&position, now));
    }
    state.SetItemsProcessed(state.iterations() * 96);
}
BENCHMARK(BM_TickCapture)->Arg(2)->Arg(1);

} // namespace
