// Timing an encoder against ffmpeg's encoder of the same format in one run: the two are run in turn, each run
// of ours is paired with the peer's runs on either side of it, and the figure is the median of the paired
// time ratios (ours / peer: below 1 is ahead) with the quartiles as its spread. Times are processor times:
// this thread's for ours, ffmpeg's own -benchmark user time for the peer, which starts after ffmpeg has
// loaded, parsed its options and opened its files, so the peer's process start-up is not in its time.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

namespace encoderbench
{
inline double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs an ffmpeg command line (without the program name and -benchmark) and returns the user time it reports
// for its work, or -1.
inline double FfmpegSeconds(const std::string& arguments)
{
    const std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark " + arguments + " 2>&1";
    double utime = -1;
    if (FILE* p = popen(cmd.c_str(), "r"))
    {
        char line[512];
        while (std::fgets(line, sizeof(line), p))
        {
            if (const char* at = std::strstr(line, "bench: utime="))
            {
                utime = std::atof(at + 13);
            }
        }
        if (pclose(p) != 0)
        {
            utime = -1;
        }
    }
    return utime;
}

struct Spread
{
    double median = 0, low = 0, high = 0; // the quartiles
};

inline Spread Quartiles(std::vector<double> v)
{
    Spread s;
    if (v.empty())
    {
        return s;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        const double x = q * double(v.size() - 1);
        const size_t i = size_t(x);
        return i + 1 < v.size() ? v[i] + (x - double(i)) * (v[i + 1] - v[i]) : v[i];
    };
    s.median = at(0.5);
    s.low = at(0.25);
    s.high = at(0.75);
    return s;
}

// ours[i] ran between peer[i - 1] and peer[i]: each of our runs against both neighbours.
inline Spread PairedRatios(const std::vector<double>& ours, const std::vector<double>& peer)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < peer.size(); i++)
    {
        ratios.push_back(ours[i] / peer[i]);
        if (i > 0)
        {
            ratios.push_back(ours[i] / peer[i - 1]);
        }
    }
    return Quartiles(ratios);
}

// Real-time factor of the median run.
inline double RealTime(double seconds, const std::vector<double>& runs)
{
    const double m = Quartiles(runs).median;
    return m > 0 ? seconds / m : 0;
}

// Pairs by default; HV_BENCH_PAIRS=N for another count.
inline int PairCount()
{
    const char* psz = std::getenv("HV_BENCH_PAIRS");
    const int n = psz ? std::atoi(psz) : 16;
    return n > 0 ? n : 16;
}
} // namespace encoderbench
