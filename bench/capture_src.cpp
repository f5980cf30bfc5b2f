// Cost of the capture sample-rate converter per source frame, 2 ms blocks of 16-bit stereo into a 16-bit
// ring, for every rate pair.
//
// BM_CaptureSrc: the converter alone (for a profiler).
// BM_CaptureSrcVsSoxr: the converter (the column Init installs on this machine) and libsoxr at its 16-bit
// quality (one thread, 16-bit in and out, the same input in the same blocks) interleaved in one run: 16
// rounds of ours then libsoxr, 10 s of audio a run, thread CPU time. Each libsoxr run is paired with the runs
// of ours on both sides of it; the counters give the medians of both sides in ns per source frame, the median
// of the paired ratios (ours / libsoxr, below 1 is ahead) and their quartiles as its spread. The filters
// differ: libsoxr's 16-bit quality rejects about 96 dB from the output's Nyquist frequency, the converter's
// band stages 60 dB from 1.12 of it. BM_CaptureSrcSse2VsSoxr: the same with the processor's AVX2 hidden from
// Init, so the SSE2 column runs.
#include <benchmark/benchmark.h>

#include <soxr.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "CpuId.h"
#include "capture/CaptureSrcKernels.h"
#include "capture/CaptureStages.h"

#include <ksim.h>

namespace
{
const ULONG kRates[] = {44100, 48000, 96000, 192000};
constexpr int kRounds = 16;
constexpr ULONG kBlocksPerRun = 5000; // 10 s of 2 ms blocks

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

double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// The machine's CPUID without AVX2 (leaf 7 EBX bit 5).
void CpuidWithoutAvx2(unsigned int ulLeaf, CPUID_REGISTERS* pRegisters)
{
    GetMachineCpuInstructions()->Cpuid(ulLeaf, pRegisters);
    if (ulLeaf == 7)
        pRegisters->Ebx &= ~(1u << 5);
}

// The converter over a 64 KB ring, fed the source in 2 ms blocks from a 0.1 s loop.
struct COurs
{
    std::vector<UCHAR> m_Ring = std::vector<UCHAR>(65536);
    CAPTURE_RING m_RingDesc;
    IProcessingNode* m_pNode = nullptr;

    COurs(ULONG ulSource, ULONG ulDest)
    {
        m_RingDesc = {
            m_Ring.data(), ULONG(m_Ring.size()), 0, {WAVE_FORMAT_PCM, 2, ulDest, ulDest * 4, 4, 16}};
        CAPTURE_SRC_INIT init = {&m_RingDesc, {WAVE_FORMAT_PCM, 2, ulSource, ulSource * 4, 4, 16}};
        CreateSampleRateConverter(&m_pNode, nullptr);
        m_pNode->Init(&init, sizeof(init));
    }
    ~COurs() { m_pNode->Release(); }
    void Block(SHORT* p, ULONG ulFrames) { m_pNode->Process(p, ulFrames); }
};

struct CSoxr
{
    soxr_t m_s = nullptr;
    std::vector<SHORT> m_Out = std::vector<SHORT>(2 * 4096);

    CSoxr(ULONG ulSource, ULONG ulDest)
    {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_16_BITQ, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        soxr_error_t err = nullptr;
        m_s = soxr_create(ulSource, ulDest, 2, &err, &io, &q, &rt);
        if (err)
            m_s = nullptr;
    }
    ~CSoxr()
    {
        if (m_s)
            soxr_delete(m_s);
    }
    void Block(SHORT* p, ULONG ulFrames)
    {
        size_t done = 0;
        size_t written = 0;
        soxr_process(m_s, p, ulFrames, &done, m_Out.data(), m_Out.size() / 2, &written);
        benchmark::DoNotOptimize(written);
    }
};

// Seconds for ulBlocks blocks of the source loop.
template <class T> double TimeRun(T& rSide, std::vector<SHORT>& rIn, ULONG ulBlock, ULONG ulBlocks)
{
    const ULONG ulLoop = ULONG(rIn.size() / 2 / ulBlock);
    const double dStart = ThreadSeconds();
    for (ULONG b = 0; b < ulBlocks; b++)
        rSide.Block(rIn.data() + 2 * size_t(b % ulLoop) * ulBlock, ulBlock);
    benchmark::ClobberMemory();
    return ThreadSeconds() - dStart;
}

double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double dPos = q * double(v.size() - 1);
    const size_t i = size_t(dPos);
    const double f = dPos - double(i);
    return i + 1 < v.size() ? v[i] * (1.0 - f) + v[i + 1] * f : v[i];
}

void BM_CaptureSrc(benchmark::State& state)
{
    const ULONG ulSource = kRates[state.range(0)];
    const ULONG ulDest = kRates[state.range(1)];
    KsimReset(KsimDeterministic);
    COurs ours(ulSource, ulDest);
    std::vector<SHORT> in = Input(ulSource);
    const ULONG ulBlock = ulSource / 500;
    const ULONG ulBlocks = ULONG(in.size() / 2 / ulBlock);
    ULONG b = 0;
    for (auto _ : state)
    {
        ours.Block(in.data() + 2 * size_t(b) * ulBlock, ulBlock);
        b = b + 1 == ulBlocks ? 0 : b + 1;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * ulBlock);
    state.counters["ns/frame"] = benchmark::Counter(
        double(state.iterations()) * ulBlock, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void CaptureSrcVsSoxr(benchmark::State& state, bool bWithoutAvx2)
{
    const ULONG ulSource = kRates[state.range(0)];
    const ULONG ulDest = kRates[state.range(1)];
    KsimReset(KsimDeterministic);
    CPU_INSTRUCTIONS withoutAvx2 = *GetMachineCpuInstructions();
    withoutAvx2.Cpuid = CpuidWithoutAvx2;
    const CPU_INSTRUCTIONS* pPrevious = bWithoutAvx2 ? SetCpuInstructions(&withoutAvx2) : nullptr;
    COurs ours(ulSource, ulDest); // Init installs the column
    if (bWithoutAvx2)
    {
        SetCpuInstructions(pPrevious);
        if (CaptureSrcKernels() != &g_CaptureSrcKernelsSse2)
        {
            state.SkipWithError("the SSE2 column was not installed");
            return;
        }
    }
    CSoxr peer(ulSource, ulDest);
    if (!peer.m_s)
    {
        state.SkipWithError("soxr_create failed");
        return;
    }
    std::vector<SHORT> in = Input(ulSource);
    const ULONG ulBlock = ulSource / 500;
    const double dFrames = double(kBlocksPerRun) * ulBlock;
    std::vector<double> adOurs, adPeer, adRatio;
    for (auto _ : state)
    {
        TimeRun(ours, in, ulBlock, kBlocksPerRun / 10); // warm both
        TimeRun(peer, in, ulBlock, kBlocksPerRun / 10);
        for (int r = 0; r < kRounds; r++)
        {
            adOurs.push_back(TimeRun(ours, in, ulBlock, kBlocksPerRun));
            adPeer.push_back(TimeRun(peer, in, ulBlock, kBlocksPerRun));
        }
    }
    // Each peer run against ours before and after it.
    for (size_t i = 0; i < adPeer.size(); i++)
    {
        adRatio.push_back(adOurs[i] / adPeer[i]);
        if (i + 1 < adOurs.size())
            adRatio.push_back(adOurs[i + 1] / adPeer[i]);
    }
    state.counters["ours_ns"] = Quantile(adOurs, 0.5) / dFrames * 1e9;
    state.counters["soxr16_ns"] = Quantile(adPeer, 0.5) / dFrames * 1e9;
    state.counters["ratio"] = Quantile(adRatio, 0.5);
    state.counters["ratio_q1"] = Quantile(adRatio, 0.25);
    state.counters["ratio_q3"] = Quantile(adRatio, 0.75);
}

void BM_CaptureSrcVsSoxr(benchmark::State& state)
{
    CaptureSrcVsSoxr(state, false);
}

void BM_CaptureSrcSse2VsSoxr(benchmark::State& state)
{
    CaptureSrcVsSoxr(state, true);
}

void Pairs(benchmark::internal::Benchmark* b)
{
    for (int s = 0; s < 4; s++)
        for (int d = 0; d < 4; d++)
            if (s != d)
                b->Args({s, d});
}
} // namespace

BENCHMARK(BM_CaptureSrc)->Apply(Pairs)->ArgNames({"src", "dst"});
BENCHMARK(BM_CaptureSrcVsSoxr)
    ->Apply(Pairs)
    ->ArgNames({"src", "dst"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureSrcSse2VsSoxr)
    ->Apply(Pairs)
    ->ArgNames({"src", "dst"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
