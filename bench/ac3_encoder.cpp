// The AC-3 encoder on 60 s of 5.1 48 kHz input (a 2 s loop of noise or of music-like sound), against ffmpeg's
// own ac3 encoder (one thread) on the same input in the same run, at 448 kbit/s and at the 640 kbit/s our
// stream writes: runs in turn, the median of the paired time ratios (ours / ffmpeg, below 1 is ahead) with
// its quartiles; and the worst time of one block against the 2 ms tick on input that keeps every channel on
// short blocks.
#include <benchmark/benchmark.h>

#include <ksim.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "../tests/ac3encoder/Ac3Harness.h"
#include "EncoderPeerRuns.h"

namespace
{
using namespace ac3test;
using encoderbench::ThreadSeconds;

constexpr double kSeconds = 60.0;
constexpr size_t kLoopBlocks = 375; // 2 s: the input is a 2 s loop, as a render ring is, played for 60 s
constexpr size_t kBlocks = size_t(kSeconds * 48000) / 256;

const std::vector<double>& Input(int kind)
{
    static const std::vector<double> noise = Noise(2.0, 3);
    static const std::vector<double> music = MusicLike(2.0, 4);
    return kind == 0 ? noise : music;
}

// The input as ffmpeg reads it (32-bit float, its 5.1 order); the file's path, or empty.
std::string WritePeerInput(const std::vector<double>& x, const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string raw =
        std::string(tmp ? tmp : "/tmp") + "/ac3-bench-" + name + "-" + std::to_string(getpid()) + ".f32";
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f)
        return std::string();
    static const int kToFfmpeg[6] = {kL, kR, kC, kLfe, kLs, kRs}; // ffmpeg 5.1 order from encoder order
    std::vector<float> loop(x.size());
    for (size_t i = 0; i < x.size() / 6; ++i)
        for (int c = 0; c < 6; ++c)
            loop[i * 6 + c] = float(x[i * 6 + kToFfmpeg[c]]);
    bool ok = true;
    for (size_t b = 0; b < kBlocks / kLoopBlocks && ok; ++b)
        ok = std::fwrite(loop.data(), sizeof(float), loop.size(), f) == loop.size();
    std::fclose(f);
    return ok ? raw : std::string();
}

double PeerSeconds(const std::string& raw, int kbps)
{
    return encoderbench::FfmpegSeconds("-threads 1 -f f32le -ar 48000 -ac 6 -channel_layout 5.1 -i '" + raw +
                                       "' -c:a ac3 -b:a " + std::to_string(kbps) + "k -f null -");
}

// Our encoder on 60 s of the loop, as the stream drives it (conversion to doubles included), in thread CPU
// seconds.
double OurSeconds(const std::vector<double>& x)
{
    Ac3Session session;
    session.Stream().bytes.reserve(kBlocks / 6 * 2560 + 2560);
    session.Stream().results.reserve(kBlocks + 6);
    const double start = ThreadSeconds();
    for (size_t b = 0; b < kBlocks; ++b)
        session.EncodeBlock(x.data() + (b % kLoopBlocks) * 6 * 256);
    const double seconds = ThreadSeconds() - start;
    benchmark::DoNotOptimize(session.Stream().bytes.data());
    return seconds;
}

void BM_Ac3Encode60s(benchmark::State& state)
{
    const int kind = int(state.range(0));
    const char* name = kind == 0 ? "noise" : "music";
    const std::vector<double>& x = Input(kind);
    KsimReset(KsimDeterministic);
    const std::string raw = WritePeerInput(x, name);
    if (raw.empty())
    {
        state.SkipWithError("cannot write the peer's input file");
        return;
    }
    std::vector<double> ours, peer448, peer640;
    for (auto _ : state)
    {
        for (int i = 0; i < encoderbench::PairCount(); ++i)
        {
            ours.push_back(OurSeconds(x));
            peer448.push_back(PeerSeconds(raw, 448));
            peer640.push_back(PeerSeconds(raw, 640));
            if (peer448.back() <= 0 || peer640.back() <= 0)
            {
                state.SkipWithError("ffmpeg's ac3 encoder failed (is ffmpeg installed?)");
                std::remove(raw.c_str());
                return;
            }
        }
    }
    std::remove(raw.c_str());
    const encoderbench::Spread r448 = encoderbench::PairedRatios(ours, peer448);
    const encoderbench::Spread r640 = encoderbench::PairedRatios(ours, peer640);
    state.counters["rtf"] = encoderbench::RealTime(kSeconds, ours);
    state.counters["ffmpeg_448_rtf"] = encoderbench::RealTime(kSeconds, peer448);
    state.counters["ffmpeg_640_rtf"] = encoderbench::RealTime(kSeconds, peer640);
    state.counters["ours_over_ffmpeg_448"] = r448.median;
    state.counters["ours_over_ffmpeg_640"] = r640.median;
    std::printf("%s, %zu pairs: ours %.0fx real time; ffmpeg ac3 448k %.0fx, 640k %.0fx (processor time); "
                "time ours/ffmpeg at 448k %.2f (quartiles %.2f-%.2f), at 640k %.2f (%.2f-%.2f)\n",
                name, ours.size(), encoderbench::RealTime(kSeconds, ours),
                encoderbench::RealTime(kSeconds, peer448), encoderbench::RealTime(kSeconds, peer640),
                r448.median, r448.low, r448.high, r640.median, r640.low, r640.high);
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
