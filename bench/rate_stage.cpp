// Cost of one block of each rate conversion, with a signal and with a silent source (silent stages cost
// only the converters' bookkeeping).
#include <benchmark/benchmark.h>

#include <cmath>

#include "../tests/rate/rate_fixture.h"
#include "CpuIdentification.h"

namespace
{
// These values are the benchmark's first argument, so they appear as plain numbers in the name of
// each run.
enum Kind
{
    KIND_44_TO_48,
    KIND_48_TO_44,
    KIND_UP_48_TO_96,
    KIND_DOWN_96_TO_48,
};

// Each pass mixes a block into the source stage, prepares a destination block, and then lets the
// converter fill the second from the first. The stages persist across passes, so the frames left
// over in the source carry into the next one.
void BM_RateStage(benchmark::State& state)
{
    Kind eKind = static_cast<Kind>(state.range(0));
    bool bSignal = state.range(1) != 0;
    // The polyphase loop's column: SSE2, or AVX where the processor has it.
    const bool bAvx = state.range(2) != 0;
    // The check comes before the stages are allocated, so returning here leaves nothing to free.
    if (bAvx && (GetCpuVectorExtensions() & CPU_VECTOR_AVX) == 0)
    {
        state.SkipWithError("no AVX here");
        return;
    }
    PrepareRateConverters(bAvx ? TRUE : FALSE);
    ULONG ulSourceRate = eKind == KIND_44_TO_48 ? 44100 : eKind == KIND_DOWN_96_TO_48 ? 96000 : 48000;
    ULONG ulDestinationRate = eKind == KIND_48_TO_44 ? 44100 : eKind == KIND_UP_48_TO_96 ? 96000 : 48000;
    CRateStage* pSource = new CRateStage();
    CRateStage* pDestination = new CRateStage();
    pSource->Init(ulSourceRate, nullptr, nullptr, nullptr, nullptr, 0);
    pDestination->Init(ulDestinationRate, nullptr, nullptr, nullptr, nullptr, 0);
    CSignalSource source;
    // A table of the signal, so that the source costs little beside the converter.
    std::vector<float> afSignal(1000);
    for (ULONG i = 0; i < 1000; i++)
    {
        afSignal[i] = 10000.0f * std::sin(0.05f * static_cast<float>(i));
    }
    // The table is captured by reference and must live as long as the source is pulled. The index
    // wraps at 1000 because the run asks for far more samples than that.
    source.m_Signal = [&afSignal](ULONG i) { return afSignal[i % 1000]; };
    source.m_Delivering = [bSignal](ULONG) { return bSignal; };
    LinkSource(pSource, &source);
    for (auto _ : state)
    {
        // The carry is read before the source mixes, since it decides how many new frames this
        // pass needs.
        ULONG ulCarry = pSource->CarryCount();
        switch (eKind)
        {
        case KIND_44_TO_48: {
            // The limit is 128 * 201 / 441 = 58 in integer arithmetic. 128 frames at 48 kHz use
            // about 117.6 at 44.1 kHz, so a full source block leaves some 10.4 over. Once more
            // than 58 are carried, a block of 64 is enough and draws the surplus down.
            ULONG b = 128 * 201 / 441 < ulCarry ? 64 : 128;
            pSource->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, b);
            pDestination->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 128);
            Resample44To48(pSource, pDestination, b);
            break;
        }
        case KIND_48_TO_44: {
            // 128 frames at 44.1 kHz use about 139.3 at 48 kHz, some 11.3 more than one block
            // holds. The limit is 128 * 39 / 480 = 10, so a carry of 10 or less calls for 256
            // frames and a larger one for 128.
            ULONG c = 128 * 39 / 480 >= ulCarry ? 256 : 128;
            pSource->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, c);
            pDestination->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 128);
            Resample48To44(pSource, pDestination, c);
            break;
        }
        // The 2:1 ratios come out even, so the block sizes are fixed and the carry is not
        // consulted. These two converters take the destination first, unlike the two above.
        case KIND_UP_48_TO_96:
            pSource->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 128);
            pDestination->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 256);
            Upsample2x(pDestination, pSource);
            break;
        case KIND_DOWN_96_TO_48:
            pSource->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 256);
            pDestination->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 128);
            Decimate2x(pDestination, pSource);
            break;
        }
        benchmark::DoNotOptimize(pDestination->Present());
    }
    // An item is a destination frame except in the 48 to 96 kHz case, where 128 counts source
    // frames and 256 come out.
    state.SetItemsProcessed(state.iterations() * 128);
    delete pSource;
    delete pDestination;
    // The converter choice outlasts this run, so it is put back to the non-AVX one.
    PrepareRateConverters(FALSE);
}
} // namespace

BENCHMARK(BM_RateStage)->ArgNames({"kind", "signal", "avx"})->Apply([](benchmark::internal::Benchmark* b) {
    // Only the 44.1 -> 48 kHz loop has an AVX column.
    for (int iSignal : {1, 0})
    {
        for (int iKind : {KIND_44_TO_48, KIND_48_TO_44, KIND_UP_48_TO_96, KIND_DOWN_96_TO_48})
        {
            b->Args({iKind, iSignal, 0});
            if (iKind == KIND_44_TO_48)
            {
                b->Args({iKind, iSignal, 1});
            }
        }
    }
});
