// Cost of one 128-frame block of the render graph without sources: buses, links, the mixer frame and
// the PCM write into the output ring.
#include <benchmark/benchmark.h>

#include <ksim.h>

#include "SoundEngine.h"
#include "../tests/engine_core/engine_doubles.h"

namespace
{

void BM_EmptyGraphBlock(benchmark::State& state)
{
    ULONG ulRate = static_cast<ULONG>(state.range(0));
    ULONG ulCode = static_cast<ULONG>(state.range(1));
    KsimReset(KsimDeterministic);
    CTestHost host;
    ISoundEngine* pEngine = nullptr;
    if (CreateSoundEngine(&pEngine, &host, nullptr) != S_OK)
    {
        state.SkipWithError("engine creation failed");
        return;
    }
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    if (pEngine->Start(ulRate, ulCode) != S_OK)
    {
        state.SkipWithError("start failed");
        pEngine->Release();
        return;
    }
    CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
    for (auto _ : state)
    {
        pImpl->RenderBlock();
    }
    state.counters["out_channels"] = SpeakerCodeChannels(ulCode);
    state.SetItemsProcessed(state.iterations() * 128);
    pEngine->Stop();
    pEngine->Release();
}

// {device rate, speaker code}: 48 kHz with 2, 6 and 8 output channels; 192 kHz with 2 and 8.
BENCHMARK(BM_EmptyGraphBlock)
    ->Args({48000, 4})
    ->Args({48000, 6})
    ->Args({48000, 7})
    ->Args({192000, 4})
    ->Args({192000, 7})
    ->Unit(benchmark::kNanosecond);

} // namespace
