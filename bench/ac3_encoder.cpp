// The AC-3 encoder on 60 s of 5.1 48 kHz input (noise and music-like), against ffmpeg's own ac3 encoder at
// the same bit rate on the same input in the same run; and the worst time of one block against the 2 ms
// tick on input that keeps every channel on short blocks.
#include <benchmark/benchmark.h>

#include <ksim.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <time.h>

#include "../tests/ac3encoder/Ac3Harness.h"

namespace
{
using namespace ac3test;

// CPU time of the calling thread: a block's cost without the time the machine gives to others.
double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr double kSeconds = 60.0;

const std::vector<double>& Input(int kind)
{
    static const std::vector<double> noise = Noise(kSeconds, 3);
    static const std::vector<double> music = MusicLike(kSeconds, 4);
    return kind == 0 ? noise : music;
}

// CPU seconds ffmpeg's ac3 encoder spends on the same input (its -benchmark utime), or -1.
double FfmpegEncodeSeconds(const std::vector<double>& x, const char* name)
{
    const std::string dir = std::string(HV_BINARY_DIR) + "/ac3bench";
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string raw = dir + "/" + name + ".f32";
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f)
        return -1;
    static const int kToFfmpeg[6] = {kL, kR, kC, kLfe, kLs, kRs}; // ffmpeg 5.1 order from encoder order
    std::vector<float> frame(6);
    for (size_t i = 0; i < x.size() / 6; ++i)
    {
        for (int c = 0; c < 6; ++c)
            frame[c] = float(x[i * 6 + kToFfmpeg[c]]);
        std::fwrite(frame.data(), sizeof(float), 6, f);
    }
    std::fclose(f);
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -benchmark -f f32le -ar 48000 -ac 6 -channel_layout 5.1 -i '" + raw +
        "' -c:a ac3 -b:a 640k -f null - 2>&1";
    double utime = -1;
    if (FILE* p = popen(cmd.c_str(), "r"))
    {
        char line[512];
        while (std::fgets(line, sizeof(line), p))
        {
            const char* at = std::strstr(line, "bench: utime=");
            if (at)
                utime = std::atof(at + 13);
        }
        pclose(p);
    }
    return utime;
}

void BM_Ac3Encode60s(benchmark::State& state)
{
    const int kind = int(state.range(0));
    const std::vector<double>& x = Input(kind);
    KsimReset(KsimDeterministic);
    double ours = 0;
    for (auto _ : state)
    {
        const double start = ThreadSeconds(); // CPU time, as ffmpeg's utime
        Ac3Session session;
        benchmark::DoNotOptimize(session.Encode(x).bytes.data());
        ours = ThreadSeconds() - start;
    }
    const double theirs = FfmpegEncodeSeconds(x, kind == 0 ? "noise" : "music");
    state.counters["rtf"] = kSeconds / ours;
    state.counters["ffmpeg_rtf"] = theirs > 0 ? kSeconds / theirs : 0;
    state.counters["ffmpeg_over_ours"] = theirs > 0 ? ours / theirs : 0;
    std::printf("%s: encoder %.0fx real time, ffmpeg ac3 %.0fx real time (both CPU time), time ratio "
                "ours/ffmpeg %.2f\n",
                kind == 0 ? "noise" : "music", kSeconds / ours, theirs > 0 ? kSeconds / theirs : 0.0,
                theirs > 0 ? ours / theirs : 0.0);
}
BENCHMARK(BM_Ac3Encode60s)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every channel bursts in the last quarter of every other block after a quiet one, so half the blocks are
// short (ten half-size transforms) and the rest follow with D45 exponents; the offset search runs its eight
// probes. The first frame (the kit's first transforms) is left out of the worst case.
void BM_Ac3WorstBlock(benchmark::State& state)
{
    std::vector<double> x = Noise(10.0, 9);
    for (size_t i = 0; i < x.size() / 6; ++i)
        for (int c = 0; c < 5; ++c)
            x[i * 6 + c] *= ((i / 256) % 2 == 1 && (i % 256) >= 192) ? 1.0 : 0.001;
    KsimReset(KsimDeterministic);
    Ac3Session session;
    const size_t blocks = x.size() / (6 * 256);
    // No reallocation or first touch of fresh pages inside a timed block.
    session.Stream().bytes.resize(blocks / 6 * 2560 + 2560);
    session.Stream().bytes.clear();
    session.Stream().results.resize(blocks);
    session.Stream().results.clear();
    double worst = 0;
    size_t shortBlocks = 0;
    for (auto _ : state)
    {
        for (size_t b = 0; b < blocks; ++b)
        {
            const double start = ThreadSeconds();
            const AC3_ENCODE_RESULT r = session.EncodeBlock(x.data() + b * 6 * 256);
            if (b >= 6)
                worst = std::max(worst, ThreadSeconds() - start);
            shortBlocks += r.BlockSwitch != 0;
        }
    }
    state.counters["worst_block_us"] = worst * 1e6;
    state.counters["worst_of_2ms_tick"] = worst / 0.002;
    state.counters["short_block_share"] = double(shortBlocks) / double(blocks * state.iterations());
    std::printf("worst block (thread CPU time) %.1f us = %.1f%% of the 2 ms tick\n", worst * 1e6,
                worst / 0.002 * 100);
}
BENCHMARK(BM_Ac3WorstBlock)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
