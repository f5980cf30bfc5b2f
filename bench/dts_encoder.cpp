// The DTS encoder on 60 s of 5.1 48 kHz 16-bit input, run in turn with ffmpeg's own DTS encoder (one
// thread) on the same input at its nearest bit rate: the real-time factor of each, the median of the paired
// time ratios (ours / ffmpeg, below 1 is ahead) with its quartiles, and the worst time of one frame against
// the 512 frames (10.67 ms) it covers. Times are processor times (this thread; ffmpeg's own -benchmark user
// time, without its start-up), so a loaded machine shows the work rather than the waiting.
#include "encoders/dts/DtsEncoder.h"

#include "EncoderPeerRuns.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr double kSeconds = 60.0;
constexpr int kChannels = 6;

std::vector<int16_t> Input()
{
    size_t frames = static_cast<size_t>(kSeconds * 48000) / DTS_FRAMES_PER_BURST * DTS_FRAMES_PER_BURST;
    std::vector<int16_t> v(frames * kChannels);
    uint32_t seed = 1;
    double lp[kChannels] = {};
    for (size_t n = 0; n < frames; n++)
    {
        double t = static_cast<double>(n) / 48000.0;
        for (int c = 0; c < kChannels; c++)
        {
            seed = seed * 1664525u + 1013904223u;
            double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
            lp[c] += 0.05 * (noise - lp[c]); // darker noise, as programme material is
            double x = 0.3 * std::sin(2 * M_PI * 220.0 * (c + 1) * t) + 0.8 * lp[c] + 0.05 * noise;
            v[n * kChannels + c] = static_cast<int16_t>(std::lround(std::clamp(x, -1.0, 1.0) * 32767));
        }
    }
    return v;
}

using encoderbench::ThreadSeconds;

void BM_DtsEncoderAgainstFfmpeg(benchmark::State& state)
{
    static const std::vector<int16_t> input = Input();
    const char* tmp = std::getenv("TMPDIR");
    const std::string raw =
        std::string(tmp ? tmp : "/tmp") + "/dts-bench-" + std::to_string(getpid()) + ".raw";
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f || std::fwrite(input.data(), 2, input.size(), f) != input.size())
    {
        state.SkipWithError("cannot write the input file");
        return;
    }
    std::fclose(f);
    const std::string ffmpeg = "-threads 1 -f s16le -ar 48000 -ac 6 -channel_layout '5.1(side)' -i '" + raw +
                               "' -c:a dca -strict -2 -b:a 1509750 -f null -";
    std::vector<unsigned char> burst(DTS_BURST_BYTES);
    const size_t blocks = input.size() / (DTS_FRAMES_PER_BURST * kChannels);
    std::vector<double> ours, theirs;
    double worst = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < encoderbench::PairCount(); i++)
        {
            CDtsEncoder* enc = CDtsEncoder::Create(16);
            double t0 = ThreadSeconds();
            for (size_t b = 0; b < blocks; b++)
            {
                double f0 = ThreadSeconds();
                enc->EncodeBurst(input.data() + b * DTS_FRAMES_PER_BURST * kChannels, burst.data());
                worst = std::max(worst, ThreadSeconds() - f0);
            }
            ours.push_back(ThreadSeconds() - t0);
            benchmark::DoNotOptimize(burst.data());
            CDtsEncoder::Destroy(enc);
            theirs.push_back(encoderbench::FfmpegSeconds(ffmpeg));
            if (theirs.back() <= 0)
            {
                state.SkipWithError("ffmpeg's DTS encoder failed (is ffmpeg installed?)");
                std::remove(raw.c_str());
                return;
            }
        }
    }
    std::remove(raw.c_str());
    const double rtfOurs = encoderbench::RealTime(kSeconds, ours);
    const double rtfFfmpeg = encoderbench::RealTime(kSeconds, theirs);
    const encoderbench::Spread ratio = encoderbench::PairedRatios(ours, theirs);
    state.counters["rtf_ours"] = rtfOurs;
    state.counters["rtf_ffmpeg"] = rtfFfmpeg;
    state.counters["ours_over_ffmpeg"] = ratio.median;
    state.counters["worst_frame_ms"] = worst * 1000;
    state.counters["budget_ms"] = 1000.0 * DTS_FRAMES_PER_BURST / 48000.0;
    std::printf(
        "DTS encoder, %zu pairs: ours %.1fx real time; ffmpeg dca at 1509750 bit/s %.1fx (processor "
        "time); time ours/ffmpeg %.2f (quartiles %.2f-%.2f); worst frame %.3f ms of a %.2f ms budget\n",
        ours.size(), rtfOurs, rtfFfmpeg, ratio.median, ratio.low, ratio.high, worst * 1000,
        1000.0 * DTS_FRAMES_PER_BURST / 48000.0);
}
BENCHMARK(BM_DtsEncoderAgainstFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace
