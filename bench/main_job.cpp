// The main job as a person runs it: hvphone-host plays a stereo 16-bit 44.1 kHz WAV file through the driver
// on the default simulated handset and writes what the handset received. One run is one whole process; the
// figures are its processor time (user + system, as the kernel accounts the child), the real-time factor
// (seconds of sound per second of processor time) and the peak resident memory. The 10-minute run shows the
// memory bound: its peak is the 1-minute one's. HV_MAIN_JOB_HOURS=3 adds a run of that many hours (its input
// takes 635 MB an hour of disk; what the handset received goes to /dev/null).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace
{
// Made at the first call, removed at exit with the files in g_files (both outlive the exit handler).
std::string g_dir;
std::vector<std::string> g_files;

const std::string& Dir()
{
    if (g_dir.empty())
    {
        char tmpl[] = "/tmp/hv-main-job-XXXXXX";
        const char* d = mkdtemp(tmpl);
        g_dir = d ? d : "/tmp";
        if (d)
            std::atexit([] {
                for (const std::string& f : g_files)
                    unlink(f.c_str());
                rmdir(g_dir.c_str());
            });
    }
    return g_dir;
}

void Put32(FILE* f, uint32_t v)
{
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

// A stereo tone pair (440 and 660 Hz at -6 dBFS), written a second at a time.
std::string Input(uint64_t seconds)
{
    std::string path = Dir() + "/in-" + std::to_string(seconds) + ".wav";
    g_files.push_back(path);
    if (FILE* probe = std::fopen(path.c_str(), "rb"))
    {
        std::fclose(probe);
        return path;
    }
    const uint32_t rate = 44100;
    const uint64_t bytes = seconds * rate * 4;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || bytes > 0xFFFFFFFFull - 36)
    {
        if (f)
            std::fclose(f);
        return std::string();
    }
    std::fwrite("RIFF", 1, 4, f);
    Put32(f, uint32_t(36 + bytes));
    std::fwrite("WAVEfmt ", 1, 8, f);
    Put32(f, 16);
    const unsigned char fmt[4] = {1, 0, 2, 0};
    std::fwrite(fmt, 1, 4, f);
    Put32(f, rate);
    Put32(f, rate * 4);
    const unsigned char align[4] = {4, 0, 16, 0};
    std::fwrite(align, 1, 4, f);
    std::fwrite("data", 1, 4, f);
    Put32(f, uint32_t(bytes));
    std::vector<int16_t> second(2 * rate);
    for (uint32_t i = 0; i < rate; i++)
    {
        second[2 * i] = int16_t(16384.0 * std::sin(2.0 * M_PI * 440.0 * i / rate));
        second[2 * i + 1] = int16_t(16384.0 * std::sin(2.0 * M_PI * 660.0 * i / rate));
    }
    for (uint64_t s = 0; s < seconds; s++)
        std::fwrite(second.data(), 2, second.size(), f);
    std::fclose(f);
    return path;
}

struct Run
{
    double cpu = 0;  // s
    double peak = 0; // MiB
    int status = -1;
};

Run RunHost(const std::string& input, const std::string& output)
{
    std::string host = std::string(HV_BINARY_DIR) + "/sim/hvphone-host";
    std::vector<std::string> args = {host, "--quiet", "--no-progress", "--input", input, "--output", output};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    Run r;
    pid_t pid;
    if (posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    {
        struct rusage ru;
        int status = 0;
        if (wait4(pid, &status, 0, &ru) == pid)
        {
            r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
            r.peak = double(ru.ru_maxrss) / 1024.0;
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

void BM_MainJob(benchmark::State& state)
{
    const uint64_t seconds = uint64_t(state.range(0));
    const std::string input = Input(seconds);
    if (input.empty())
    {
        state.SkipWithError("cannot write the input file");
        return;
    }
    const bool keep = seconds <= 600;
    const std::string output = keep ? Dir() + "/out.wav" : "/dev/null";
    if (keep)
        g_files.push_back(output);
    double best = 1e30, peak = 0;
    for (auto _ : state)
    {
        Run r = RunHost(input, output);
        if (r.status != 0)
        {
            state.SkipWithError("hvphone-host failed");
            return;
        }
        best = std::min(best, r.cpu);
        peak = std::max(peak, r.peak);
    }
    state.counters["cpu_s"] = best;
    state.counters["realtime_x"] = double(seconds) / best;
    state.counters["peak_MiB"] = peak;
}

BENCHMARK(BM_MainJob)->Arg(60)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainJob)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond);

// The long run, when asked for.
const int kLong = [] {
    const char* h = std::getenv("HV_MAIN_JOB_HOURS");
    const long hours = h ? std::strtol(h, nullptr, 10) : 0;
    if (hours > 0 && hours <= 6)
        benchmark::RegisterBenchmark("BM_MainJob", BM_MainJob)
            ->Arg(hours * 3600)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    return 0;
}();
} // namespace
