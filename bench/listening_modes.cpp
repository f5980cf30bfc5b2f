// Cost of the listening modes per 2 ms block (128 frames at 48 kHz), in ns per frame: the key shift's
// block (averaged over its splices) and one splice's period search; the matrix decoder's block; the upmixer's
// block and its filterbank.
#include "BenchBlock.h"

#include <ksim.h>

#include <cmath>
#include <vector>

#include "EngineSettings.h"
#include "output/PitchShifter.h"
#include "upmix/MatrixDecoder.h"
#include "upmix/Upmixer.h"

namespace
{

using Block = BenchBlock<128>;

// The mixer's shifter: 8 channels, block limit 140, quality 1.
CPitchShifter* MixerShifter(LONG lKey)
{
    KsimReset(KsimDeterministic);
    CPitchShifter* p = new CPitchShifter(nullptr);
    p->Init(8, 140, 1);
    p->SetKeyShift(lKey);
    return p;
}

// The mixer's shifter on a tone; every block of the run, so the splices (one in about 17 periods at +-1,
// every period at +-12) are averaged in.
void BM_KeyShiftBlock(benchmark::State& state)
{
    CPitchShifter* p = MixerShifter(LONG(state.range(0)));
    Block b;
    size_t n = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        b.Fill(n++);
        state.ResumeTiming();
        p->Process(b.p, 128);
        benchmark::DoNotOptimize(b.data.data());
    }
    PerFrame(state, 128);
    state.counters["splices"] = double(p->SpliceCount());
    p->Destroy();
}
BENCHMARK(BM_KeyShiftBlock)->ArgName("key")->Arg(0)->Arg(1)->Arg(-1)->Arg(12)->Arg(-12);

// One period search (periods 500 to 750), the cost a splice adds to its block; per frame of that block.
void BM_KeyShiftPeriodSearch(benchmark::State& state)
{
    CPitchShifter* p = MixerShifter(-12);
    Block b;
    for (size_t n = 0; n < 40; n++)
    {
        b.Fill(n);
        p->Process(b.p, 128);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(p->FindPeriod(0));
    PerFrame(state, 128);
    p->Destroy();
}
BENCHMARK(BM_KeyShiftPeriodSearch);

// The stereo-bus decoder of a 7.1 engine (mode 2 or 3) on a tone with some anti-phase content: the core's
// 16 steps, the delays and the four crossovers.
void BM_MatrixDecoderBlock(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    CEngineSettings* s = CEngineSettings::Create(nullptr);
    CMatrixDecoder* p = new CMatrixDecoder(nullptr, s);
    p->Init(7, 9, 0, 0, 48000);
    p->SetEnable(1);
    p->SetMode(ULONG(state.range(0)));
    Block b;
    size_t n = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        b.Fill(n++);
        for (int j = 0; j < 128; j++)
            b.p[1][j] = -0.5f * b.p[1][j];
        state.ResumeTiming();
        p->Process(b.p[0], b.p[1], b.p, 128, 0);
        benchmark::DoNotOptimize(b.data.data());
    }
    PerFrame(state, 128);
    p->Destroy();
    CEngineSettings::Destroy(s);
}
BENCHMARK(BM_MatrixDecoderBlock)->ArgName("mode")->Arg(2)->Arg(3);

// The upmixer on a 5.1 (layout 5) or 7.1 (layout 7) output: four steps of analysis, steering, synthesis of
// every output and the preset stage (preset 3).
void BM_UpmixerBlock(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    CUpmixer* p = static_cast<CUpmixer*>(CreateUpmixer(nullptr, ULONG(state.range(0)), 48000));
    p->SetType(1);
    p->SetPreset(3);
    Block b;
    size_t n = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        b.Fill(n++);
        for (int j = 0; j < 128; j++)
            b.p[1][j] = 0.3f * b.p[1][j] + 0.1f * float(j);
        state.ResumeTiming();
        const float* in[2] = {b.p[0], b.p[1]};
        p->Process(in, b.p);
        benchmark::DoNotOptimize(b.data.data());
    }
    PerFrame(state, 128);
    p->Destroy();
}
BENCHMARK(BM_UpmixerBlock)->ArgName("layout")->Arg(5)->Arg(7);

// The filterbank alone: one 32-sample analysis and one synthesis through the kit's 64-point transform.
void BM_UpmixFilterbankStep(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    CUpmixFilterbank* bank = new CUpmixFilterbank;
    bank->Create();
    bank->DesignTables();
    std::vector<double> hist(UPMIX_TAPS), out(32);
    for (size_t i = 0; i < hist.size(); i++)
        hist[i] = std::sin(0.01 * double(i));
    UPMIX_SYNTH_STATE* st = new UPMIX_SYNTH_STATE{};
    double sub[32];
    for (auto _ : state)
    {
        bank->Analyse(hist.data(), sub);
        bank->Synthesise(sub, st, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    PerFrame(state, 32);
    delete st;
    bank->Free();
    delete bank;
}
BENCHMARK(BM_UpmixFilterbankStep);

} // namespace
