// A whole processing pass as the 2 ms tick runs it: the buses, the output mixer with its gain stage and
// the PCM write, with 1, 16 and 64 sources mixed into the main bus, at 48 kHz with 2 and 8 output
// channels. Each pass renders what the device played in one tick (96 frames); "tick_load_percent" is
// the processor time of a pass as a share of the 2 ms period.
#include <benchmark/benchmark.h>

#include <math.h>
#include <time.h>
#include <memory>
#include <vector>

#include <ksim.h>

#include "SoundEngine.h"
#include "../tests/engine_core/engine_doubles.h"

namespace
{

// A voice stand-in: a sine per channel pair, added into whatever planes the stage reads.
class CSineSource : public CTestSource
{
  public:
    explicit CSineSource(float fFrequency) : CTestSource(kSilent), m_fStep(6.2831853f * fFrequency / 48000.0f)
    {
    }

    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG p0, ULONG n, ULONG) override
    {
        Add(pL, pR, p0, n);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG p0, float* pC, float* pLfe, PULONG p2,
                                           float* pLs, float* pRs, PULONG p1, float* pLb, float* pRb,
                                           PULONG p3, ULONG n, ULONG) override
    {
        Add(pL, pR, p0, n);
        Add(pC, pLfe, p2, n);
        Add(pLs, pRs, p1, n);
        Add(pLb, pRb, p3, n);
        return STATUS_SUCCESS;
    }

  private:
    static constexpr float kSilent[8] = {};
    void Add(float* pL, float* pR, PULONG pPresent, ULONG n)
    {
        float fPhase = m_fPhase;
        for (ULONG i = 0; i < n; i++, fPhase += m_fStep)
        {
            float s = 300.0f * sinf(fPhase);
            pL[i] = (*pPresent ? pL[i] : 0.0f) + s;
            pR[i] = (*pPresent ? pR[i] : 0.0f) - s;
        }
        *pPresent = 1;
        m_fPhase = fmodf(fPhase, 6.2831853f);
    }
    float m_fStep;
    float m_fPhase = 0.0f;
};

void BM_RenderPass(benchmark::State& state)
{
    ULONG ulVoices = static_cast<ULONG>(state.range(0));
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
    if (pEngine->Start(48000, ulCode) != S_OK)
    {
        state.SkipWithError("start failed");
        pEngine->Release();
        return;
    }
    CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
    std::vector<std::unique_ptr<CSineSource>> sources;
    for (ULONG v = 0; v < ulVoices; v++)
    {
        sources.push_back(std::make_unique<CSineSource>(200.0f + 37.0f * v));
        pImpl->Link(pImpl->MainBus(), sources.back().get(), 48000, 0, 0);
    }
    ULONG ulBlocks = 0;
    timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (auto _ : state)
    {
        ULONG ulBefore = host.m_pOutput->m_ulTransfers;
        host.m_pOutput->Play(96);
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        pEngine->Process();
        KeLowerIrql(oldIrql);
        ulBlocks += host.m_pOutput->m_ulTransfers - ulBefore;
    }
    state.counters["blocks_per_pass"] = static_cast<double>(ulBlocks) / state.iterations();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    double dSeconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
    // Processor time of one pass over the 2 ms period.
    state.counters["tick_load_percent"] = 100.0 * dSeconds / state.iterations() / 0.002;
    for (auto& p : sources)
    {
        p->SetSink(nullptr);
    }
    pEngine->Stop();
    pEngine->Release();
}

// {voices, speaker code}: stereo (4) and 7.1 (7).
BENCHMARK(BM_RenderPass)
    ->Args({1, 4})
    ->Args({16, 4})
    ->Args({64, 4})
    ->Args({1, 7})
    ->Args({16, 7})
    ->Args({64, 7})
    ->Unit(benchmark::kMicrosecond);

} // namespace
