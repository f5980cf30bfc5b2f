// The engine's pass against OpenAL Soft on the same work (bench/PeerMixer.h): stereo and 7.1 output, 1, 16
// and 64 voices, the integer and the float path, 2D voices and positional voices that get a new position
// and velocity before every block (Doppler). Counters (PeerMixer.h): engine_ns and peer_ns per output frame
// per voice and ratio, the median of 16 paired runs with its quartiles and extremes, and what the two
// outputs differ in.
#include "PeerMixer.h"

namespace
{
void BM_PeerMixer(benchmark::State& state)
{
    peer::MixWork w;
    w.ulSpeakerCode = ULONG(state.range(0));
    w.ulVoices = ULONG(state.range(1));
    w.bFloatPath = state.range(2) != 0;
    w.bPositional = w.bMoving = w.bDoppler = state.range(3) != 0;
    // Runs of about the same length for every voice count.
    w.ulBlocks = 750 * std::max<ULONG>(1, 16 / w.ulVoices);
    peer::Compare(state, w);
}

void Cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"code", "voices", "float", "3d"});
    for (int code : {4, 7})
    {
        for (int positional : {0, 1})
        {
            for (int path : {0, 1})
            {
                for (int voices : {1, 16, 64})
                {
                    b->Args({code, voices, path, positional});
                }
            }
        }
    }
}
BENCHMARK(BM_PeerMixer)->Apply(Cases)->Iterations(16)->Unit(benchmark::kMillisecond);

// The engine's side alone on 20 s of output, for profiling (perf record --benchmark_filter=EngineAlone).
void BM_EngineAlone(benchmark::State& state)
{
    peer::MixWork w;
    w.ulSpeakerCode = ULONG(state.range(0));
    w.ulVoices = ULONG(state.range(1));
    w.bFloatPath = state.range(2) != 0;
    w.bPositional = w.bMoving = w.bDoppler = state.range(3) != 0;
    w.ulBlocks = 7500;
    double ns = 1e300;
    for (auto _ : state)
    {
        ns = std::min(ns, peer::RunEngine(w).ns);
    }
    state.counters["engine_ns"] = ns;
}
BENCHMARK(BM_EngineAlone)->Apply(Cases)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
