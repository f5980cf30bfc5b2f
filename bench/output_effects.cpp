// Cost of each output effect per 2 ms block (128 frames at 48 kHz, 512 output frames for the 4x
// upsampler at 192 kHz), reported in ns per frame.
#include "BenchBlock.h"

#include <ksim.h>

#include <cmath>
#include <vector>

#include "EngineSettings.h"
#include "output/BassManager.h"
#include "output/Dither.h"
#include "output/GraphicEqualizer.h"
#include "output/SpeakerPanner.h"
#include "output/Upsampler4x.h"

namespace
{

using Block = BenchBlock<512>;

// With the fade argument at 1, speaker 2 gets a position before each block. The call sits inside
// the timed loop, so its own cost counts in the figure as well as its effect on Process.
void BM_SpeakerPanner(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    CSpeakerPanner* p = static_cast<CSpeakerPanner*>(CreateSpeakerPanner(nullptr, 8, ULONG(state.range(0))));
    Block b;
    bool bFade = state.range(1) != 0;
    for (auto _ : state)
    {
        if (bFade)
            p->SetSpeakerPosition(2, -120.0f, 1.0f);
        p->Process(b.p, 128);
        benchmark::DoNotOptimize(b.data.data());
    }
    PerFrame(state, 128);
    p->Destroy();
}
BENCHMARK(BM_SpeakerPanner)->ArgNames({"code", "fade"})->Args({4, 0})->Args({7, 0})->Args({7, 1});

// The settings are filled in before CreateBassManager receives them. They are destroyed only after
// the manager, which was built on them.
void BM_BassManager(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    CEngineSettings* s = CEngineSettings::Create(nullptr);
    for (ULONG i = 0; i < 8; i++)
        s->SetSpeakerSize(i, 0);
    s->SetBassManagement(1, 0);
    s->SetSpeakerCompensation(1);
    s->SetDelays(5, 15, 10);
    ULONG ulMain = ULONG(state.range(0));
    IMixerBassManager* p = CreateBassManager(s, ulMain, 1, 100.0f, 48000, 0, 1);
    Block b;
    for (auto _ : state)
    {
        p->Process(b.p, 128);
        benchmark::DoNotOptimize(b.data.data());
    }
    PerFrame(state, 128);
    p->Destroy();
    CEngineSettings::Destroy(s);
}
BENCHMARK(BM_BassManager)->ArgName("mains")->Arg(5)->Arg(7);

void BM_GraphicEqualizer(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    CEngineSettings* s = CEngineSettings::Create(nullptr);
    s->m_ulEqualizerOn = 1;
    s->m_ulLevelMeterOn = 1;
    // The gains step by 65536 per band and are the same on every channel: band 0 gets -5 * 65536 =
    // -327680, band 5 gets 0 and band 9 gets 4 * 65536 = 262144. Only one of the ten bands is
    // therefore flat.
    for (ULONG c = 0; c < 8; c++)
        for (ULONG k = 0; k < 10; k++)
            s->SetBandGain(c, k, LONG(k) * 65536 - 5 * 65536);
    Block b;
    CGraphicEqualizer* p = new CGraphicEqualizer;
    // Init takes the channel pointers and Process only a frame count, so the block must outlive
    // the equalizer.
    p->Init(b.p, ULONG(state.range(1)), s, ULONG(state.range(0)));
    for (auto _ : state)
    {
        p->Process(128);
        benchmark::DoNotOptimize(b.data.data());
    }
    PerFrame(state, 128);
    p->Destroy();
    CEngineSettings::Destroy(s);
}
BENCHMARK(BM_GraphicEqualizer)
    ->ArgNames({"vector", "channels"})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({0, 8})
    ->Args({1, 8});

// One call turns 128 input frames into 512 output frames. The cost is divided by 512, so the cost
// per input frame is four times the reported figure.
void BM_Upsampler4x(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    IMixerUpsampler4x* p = CreateUpsampler4x();
    Block b;
    std::vector<float> out(512);
    for (auto _ : state)
    {
        p->Process(b.p[0], out.data());
        benchmark::DoNotOptimize(out.data());
    }
    PerFrame(state, 512); // output frames at 192 kHz, one channel
    p->Destroy();
}
BENCHMARK(BM_Upsampler4x);

// The seed lives outside the loop and is passed by address, so the dither can carry it from block
// to block. The larger run of 512 frames uses the full length of the block.
void BM_Dither(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    IMixerDither* p = CreateDither();
    Block b;
    ULONG ulSeed = 1;
    ULONG n = ULONG(state.range(0));
    for (auto _ : state)
    {
        p->Process(b.p[0], n, &ulSeed);
        benchmark::DoNotOptimize(b.data.data());
    }
    PerFrame(state, n);
    p->Destroy();
}
BENCHMARK(BM_Dither)->ArgName("frames")->Arg(128)->Arg(512);

} // namespace
