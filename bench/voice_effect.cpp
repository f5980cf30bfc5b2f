// Cost of one 128-frame block of the voice effect on 16-bit interleaved stereo, per processor path and
// mode: the echo alone (mode 0) and the key shift with the echo (preset 2).
#include <benchmark/benchmark.h>

#include <ksim.h>

#include <vector>

#include "SoundEngine.h"
#include "VoiceEffectObject.h"
#include "../tests/engine_core/engine_doubles.h"

namespace
{

void BM_VoiceEffectBlock(benchmark::State& state)
{
    const bool bFloat = state.range(0) != 0;
    const bool bPreset = state.range(1) != 0;
    KsimReset(KsimDeterministic);
    if (bFloat)
    {
        int regs[4];
        __cpuid(regs, 1);
        regs[3] &= ~(1 << 23); // no MMX: the float path
        KsimSetCpuidOverride(1, regs);
    }
    CTestHost host;
    ISoundEngine* pEngine = nullptr;
    const HRESULT hr = CreateSoundEngine(&pEngine, &host, nullptr);
    KsimClearCpuidOverrides();
    CVoiceEffect* pEffect = nullptr;
    if (hr != S_OK || pEngine->CreateVoiceEffect(&pEffect) != S_OK)
    {
        state.SkipWithError("engine or voice effect creation failed");
        if (pEngine)
            pEngine->Release();
        return;
    }
    if (bPreset)
    {
        pEffect->SetPreset(2);
        pEffect->SetMode(1);
    }
    else
    {
        pEffect->SetMode(0);
    }
    pEffect->SetEnable(1);
    std::vector<SHORT> block(2 * 128);
    ULONG n = 0;
    for (auto _ : state)
    {
        for (ULONG i = 0; i < 2 * 128; i++)
            block[i] = SHORT((n++ * 97) % 20000 - 10000);
        pEffect->ProcessInterleaved16(block.data(), 128, 1);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * 128);
    pEffect->Release();
    pEngine->Release();
}

// {float path, preset 2}
BENCHMARK(BM_VoiceEffectBlock)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

} // namespace
