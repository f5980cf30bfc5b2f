// What the effect benchmarks share: the eight planes of one mixer block in one array, filled with sines
// (channel c: 8000 sin(0.01 (c + 1) j)) from the start, and the ns-per-frame counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

template <size_t N> struct BenchBlock
{
    std::vector<float> data = std::vector<float>(8 * N);
    float* p[8];
    BenchBlock()
    {
        for (int c = 0; c < 8; c++)
            p[c] = data.data() + N * c;
        Fill();
    }
    // The sines again.
    void Fill()
    {
        for (int c = 0; c < 8; c++)
            for (size_t j = 0; j < N; j++)
                p[c][j] = 8000.0f * std::sin(0.01f * float(j * (c + 1)));
    }
    // A 440 Hz tone at 48 kHz on every channel, continuing from block `n`.
    void Fill(size_t n)
    {
        for (int c = 0; c < 8; c++)
            for (size_t j = 0; j < N; j++)
                p[c][j] = 8000.0f * std::sin(2.0f * float(M_PI) * 440.0f * float(n * N + j) / 48000.0f);
    }
};

inline void PerFrame(benchmark::State& state, double frames)
{
    state.counters["ns_per_frame"] =
        benchmark::Counter(frames * double(state.iterations()) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
