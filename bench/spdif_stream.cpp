// One GetData call of each S/PDIF encoder stream as the 2 ms pass makes it: the engine output stream pulls
// one 128-frame mixer block of 5.1 (32-bit containers) at a time, so a call takes the block and encodes the
// AC-3 block or DTS burst it completes. 20 s of programme; the worst call and the mean call in processor time
// of this thread, and the worst against the 2 ms tick.
#include "encoders/SpdifEncoderStream.h"

#include <ksim.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <time.h>
#include <vector>

namespace
{
constexpr ULONG kBlock = 128;
constexpr size_t kFrames = 20 * 48000;

double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The mixer's blocks as the output converter hands them on: music-like 5.1 with a little noise, made
// beforehand (a one-second loop) so that the timed call is the stream's work alone.
class BlockSource : public IStreamSource
{
  public:
    BlockSource() : m_loop(size_t(kLoopFrames) * 6)
    {
        uint32_t seed = 1;
        for (size_t n = 0; n < kLoopFrames; n++)
            for (int c = 0; c < 6; c++)
            {
                seed = seed * 1664525u + 1013904223u;
                const double t = double(n) / 48000.0;
                const double x = 0.3 * std::sin(2 * M_PI * 110.0 * (c + 1) * t) +
                                 0.2 * std::sin(2 * M_PI * 1750.0 * (c + 1) * t) +
                                 0.05 * (double(seed >> 8) / 8388608.0 - 1.0);
                m_loop[n * 6 + c] = int32_t(std::lrint(x * 8388607)) * 256;
            }
    }
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = this;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS GetData(PVOID* p1, PULONG n1, PVOID*, PULONG) override
    {
        *p1 = m_loop.data() + m_at * 6;
        *n1 = kBlock * 24;
        m_at = (m_at + kBlock) % kLoopFrames;
        return STATUS_SUCCESS;
    }

  private:
    static constexpr size_t kLoopFrames = 48000; // a multiple of the block
    std::vector<int32_t> m_loop;
    size_t m_at = 0;
};

// The engine output stream's part: initialised with the burst format, it takes the stream as its producer.
class Tail : public COutputStreamSlots, public IStreamInput
{
  public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        *ppv = IsEqualGUIDAligned(riid, IID_IStreamInput)
                   ? static_cast<IStreamInput*>(this)
                   : static_cast<PVOID>(static_cast<IOutputStream*>(this));
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS Init(const WAVEFORMATEX*) override { return STATUS_SUCCESS; }
    NTSTATUS OutputStop() override { return STATUS_SUCCESS; }
    NTSTATUS Connect(REFIID, IUnknown*) override { return STATUS_SUCCESS; }
    NTSTATUS PowerStateChanged(ULONG, const ULONG*) override { return STATUS_SUCCESS; }
    NTSTATUS Connect(IStreamSource* p) override
    {
        pSource = p;
        return STATUS_SUCCESS;
    }
    IStreamSource* pSource = nullptr;
};

// A node that only takes the sink.
class Node : public CAudioNodeDefaults
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = this;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS SetSink(IAudioStream*) override { return STATUS_SUCCESS; }
};

void RunStream(benchmark::State& state, bool bDts)
{
    KsimReset(KsimDeterministic);
    Tail tail;
    Node node;
    BlockSource source;
    IOutputStream* pStream = bDts ? NewDtsEncoderStream(&tail) : NewAc3EncoderStream(&tail);
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 6;
    f.nSamplesPerSec = 48000;
    f.wBitsPerSample = 32;
    f.nBlockAlign = 24;
    f.nAvgBytesPerSec = 48000 * 24;
    if (!pStream || !NT_SUCCESS(pStream->Init(&f)) || !NT_SUCCESS(pStream->Connect(IID_IAudioNode, &node)))
    {
        state.SkipWithError("the stream did not open");
        return;
    }
    static_cast<IStreamInput*>(static_cast<CSpdifEncoderStream*>(pStream))->Connect(&source);
    double worst = 0, total = 0;
    size_t calls = 0, bytes = 0;
    for (auto _ : state)
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (size_t n = 0; n < kFrames; n += kBlock)
        {
            PVOID a = nullptr, b = nullptr;
            ULONG na = 0, nb = 0;
            const double t0 = ThreadSeconds();
            tail.pSource->GetData(&a, &na, &b, &nb);
            const double dt = ThreadSeconds() - t0;
            worst = std::max(worst, dt);
            total += dt;
            bytes += na + nb;
            calls++;
        }
        KeLowerIrql(old);
    }
    pStream->Release();
    state.counters["worst_call_us"] = worst * 1e6;
    state.counters["mean_call_us"] = calls ? total / double(calls) * 1e6 : 0;
    state.counters["worst_of_2ms_tick_pct"] = worst / 2e-3 * 100;
    state.counters["bytes_out_per_call"] = calls ? double(bytes) / double(calls) : 0;
}

void BM_Ac3EncoderStreamCall(benchmark::State& state)
{
    RunStream(state, false);
}
void BM_DtsEncoderStreamCall(benchmark::State& state)
{
    RunStream(state, true);
}
BENCHMARK(BM_Ac3EncoderStreamCall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtsEncoderStreamCall)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
