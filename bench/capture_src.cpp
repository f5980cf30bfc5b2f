// Cost of the capture sample-rate converter per source frame, 2 ms blocks of 16-bit stereo into a 16-bit
// ring, for every rate pair; libsoxr converting the same input in the same blocks is measured alongside (its
// high- and very-high-quality settings).
#include <benchmark/benchmark.h>

#include <soxr.h>

#include <cmath>
#include <vector>

#include "capture/CaptureStages.h"

#include <ksim.h>

namespace
{
const ULONG kRates[] = {44100, 48000, 96000, 192000};

std::vector<SHORT> Input(ULONG ulRate)
{
    std::vector<SHORT> v(2 * size_t(ulRate) / 10);
    for (size_t i = 0; i < v.size() / 2; i++)
    {
        v[2 * i] = SHORT(12000.0 * std::sin(2 * 3.14159265358979 * 997.0 * double(i) / ulRate));
        v[2 * i + 1] = SHORT(9000.0 * std::sin(2 * 3.14159265358979 * 6007.0 * double(i) / ulRate));
    }
    return v;
}

void BM_CaptureSrc(benchmark::State& state)
{
    const ULONG ulSource = kRates[state.range(0)];
    const ULONG ulDest = kRates[state.range(1)];
    KsimReset(KsimDeterministic);
    std::vector<UCHAR> ring(65536);
    CAPTURE_RING r = {ring.data(), ULONG(ring.size()), 0, {WAVE_FORMAT_PCM, 2, ulDest, ulDest * 4, 4, 16}};
    CAPTURE_SRC_INIT init = {&r, {WAVE_FORMAT_PCM, 2, ulSource, ulSource * 4, 4, 16}};
    IProcessingNode* p = nullptr;
    CreateSampleRateConverter(&p, nullptr);
    p->Init(&init, sizeof(init));
    std::vector<SHORT> in = Input(ulSource);
    const ULONG ulBlock = ulSource / 500;
    const ULONG ulBlocks = ULONG(in.size() / 2 / ulBlock);
    ULONG b = 0;
    for (auto _ : state)
    {
        p->Process(in.data() + 2 * size_t(b) * ulBlock, ulBlock);
        b = b + 1 == ulBlocks ? 0 : b + 1;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * ulBlock);
    state.counters["ns/frame"] = benchmark::Counter(
        double(state.iterations()) * ulBlock, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    p->Release();
}

void BM_Soxr(benchmark::State& state)
{
    const ULONG ulSource = kRates[state.range(0)];
    const ULONG ulDest = kRates[state.range(1)];
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(state.range(2) ? SOXR_VHQ : SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(ulSource, ulDest, 2, &err, &io, &q, nullptr);
    if (!s || err)
    {
        state.SkipWithError("soxr_create failed");
        return;
    }
    std::vector<SHORT> in = Input(ulSource);
    const ULONG ulBlock = ulSource / 500;
    const ULONG ulBlocks = ULONG(in.size() / 2 / ulBlock);
    std::vector<SHORT> out(2 * 4096);
    ULONG b = 0;
    for (auto _ : state)
    {
        size_t done = 0;
        size_t written = 0;
        soxr_process(s, in.data() + 2 * size_t(b) * ulBlock, ulBlock, &done, out.data(), out.size() / 2,
                     &written);
        b = b + 1 == ulBlocks ? 0 : b + 1;
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * ulBlock);
    state.counters["ns/frame"] = benchmark::Counter(
        double(state.iterations()) * ulBlock, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    soxr_delete(s);
}

void Pairs(benchmark::internal::Benchmark* b)
{
    for (int s = 0; s < 4; s++)
        for (int d = 0; d < 4; d++)
            if (s != d)
                b->Args({s, d});
}

void SoxrPairs(benchmark::internal::Benchmark* b)
{
    for (int s = 0; s < 4; s++)
        for (int d = 0; d < 4; d++)
            if (s != d)
                for (int q = 0; q < 2; q++)
                    b->Args({s, d, q});
}
} // namespace

BENCHMARK(BM_CaptureSrc)->Apply(Pairs)->ArgNames({"src", "dst"});
BENCHMARK(BM_Soxr)->Apply(SoxrPairs)->ArgNames({"src", "dst", "vhq"});
