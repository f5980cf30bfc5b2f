// The designed filter tables.
//
// Model: five virtual speakers (L -30, C 0, R +30, Ls -110, Rs +110 degrees) heard by a spherical head of
// radius 8.75 cm (c = 343 m/s). Each ear's direct response is the one-pole, one-zero head-shadow filter
// (alpha s + 2 w0) / (s + 2 w0), w0 = c / a, alpha = 1.05 + 0.95 cos(theta / 150 deg x 180 deg), theta the
// angle between the source and the ear's axis, by the bilinear transform at the block's rate; the far ear
// is delayed by Woodworth's a / c (phi + sin phi), phi the source's lateral angle. Two early reflections
// (2.5 ms at -6 dB, 6 ms at -9 dB, same ear response) follow in the 1024-tap direct filters. Every direct
// path is scaled by 0.5.
// The long filter (6144 taps, fed by each input at 0.5) is a room tail: Gaussian noise (a fixed seed per
// room and ear) faded in over the first 10 ms and decaying by 60 dB in T60 = 0.3, 0.5, 0.8 s (headphone
// rooms 1, 2, 3) or 0.4 s (speaker room 6), at -18 dB; its later partitions keep fewer bins (512 for
// partitions 0-3, then 384, 320, 256, 192, 160, 128, 96, 64), so the tail darkens.
// Speaker rooms 5 and 6: the fronts straight to their own speaker (a unit tap at 1.0, so a stereo source
// passes unchanged), the centre to both at -3 dB, each surround as its near-ear response minus 0.6 x its
// far-ear response (a first-order crosstalk cancellation). Matrix rooms 0 (headphones) and 4 (speakers): L +
// 0.707 C + 0.707 Ls per side, scaled by 0.5; room 4 adds -0.2 of the opposite surround. Room 7 is the dry
// binaural rendering (no long filter) at any rate. Blocks: rooms 1, 2, 3, 5, 6 at 48000 and at 44100; rooms
// 0, 4, 7 at any rate.
#include "FilterTableWriter.h"

#include <cmath>
#include <random>

namespace filtertable
{
namespace
{
const double kPi = 3.14159265358979323846;
const double kRadius = 0.0875;
const double kSound = 343.0;
const double kAzimuth[5] = {-30, 0, 30, -110, 110}; // L C R Ls Rs

std::vector<double> Shadow(double thetaDeg, double rate, size_t n)
{
    double w0 = kSound / kRadius, k = 2 * rate;
    double alpha = 1.05 + 0.95 * std::cos(thetaDeg / 150.0 * kPi);
    double b0 = (alpha * k + 2 * w0) / (k + 2 * w0), b1 = (-alpha * k + 2 * w0) / (k + 2 * w0);
    double a1 = (-k + 2 * w0) / (k + 2 * w0);
    std::vector<double> h(n);
    double x1 = 0, y1 = 0;
    for (size_t i = 0; i < n; i++)
    {
        double x = i == 0 ? 1 : 0;
        double y = b0 * x + b1 * x1 - a1 * y1;
        h[i] = y;
        x1 = x, y1 = y;
    }
    return h;
}

void AddAt(std::vector<double>& dst, const std::vector<double>& src, size_t at, double g)
{
    for (size_t i = 0; i < src.size() && at + i < dst.size(); i++)
        dst[at + i] += g * src[i];
}

// Ear e (0 left, 1 right) of input k: 1024 taps.
std::vector<double> Binaural(int k, int e, double rate)
{
    double az = kAzimuth[k];
    bool sourceLeft = az < 0;
    bool near = az == 0 || (sourceLeft == (e == 0));
    double lateral = std::fabs(az) > 90 ? 180 - std::fabs(az) : std::fabs(az);
    double theta = near ? 90 - std::fabs(az) : 90 + std::fabs(az);
    if (az == 0)
        theta = 90;
    double phi = lateral * kPi / 180;
    size_t delay = near ? 0 : size_t(std::lround(kRadius / kSound * (phi + std::sin(phi)) * rate));
    std::vector<double> ear = Shadow(theta, rate, 256);
    std::vector<double> h(1024, 0.0);
    AddAt(h, ear, delay, 0.5);
    AddAt(h, ear, delay + size_t(0.0025 * rate), 0.5 * 0.5);
    AddAt(h, ear, delay + size_t(0.006 * rate), 0.5 * 0.355);
    return h;
}

std::vector<double> Tail(double t60, double rate, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    std::vector<double> h(6144);
    size_t fade = size_t(0.010 * rate);
    for (size_t i = 0; i < h.size(); i++)
    {
        double t = i / rate;
        double env = std::pow(10.0, -3.0 * t / t60) * 0.125 * 0.1; // -18 dB, per-sample noise
        if (i < fade)
            env *= double(i) / fade;
        h[i] = g(rng) * env;
    }
    return h;
}

void Matrix(BlockSpec& s, double opposite)
{
    const double m[10] = {0.5, 0, 0.354, 0.354, 0, 0.5, 0.354, -opposite, -opposite, 0.354};
    for (int i = 0; i < 10; i++)
        s.matrix[i] = int16_t(std::lround(m[i] * 16384));
}

std::vector<uint8_t> Make(uint8_t room, uint8_t rateCode, double rate, bool binaural, bool speakers,
                          double t60)
{
    BlockSpec s;
    s.roomKey = room;
    s.rateCode = rateCode;
    Matrix(s, room == 4 ? 0.2 : 0.0);
    std::vector<double> direct[5][2];
    std::vector<double> tail[2];
    if (binaural || speakers)
        for (int k = 0; k < 5; k++)
            for (int e = 0; e < 2; e++)
            {
                if (binaural)
                    direct[k][e] = Binaural(k, e, rate);
                else if (k == 0 || k == 2)
                {
                    direct[k][e].assign(1024, 0.0);
                    direct[k][e][0] = (k == 0) == (e == 0) ? 1.0 : 0.0;
                }
                else if (k == 1)
                {
                    direct[k][e].assign(1024, 0.0);
                    direct[k][e][0] = 0.707;
                }
                else
                {
                    // Near minus 0.6 x far of the surround.
                    int nearEar = k == 3 ? 0 : 1;
                    std::vector<double> n = Binaural(k, e, rate);
                    std::vector<double> f = Binaural(k, 1 - e, rate);
                    direct[k][e].assign(1024, 0.0);
                    for (size_t i = 0; i < 1024; i++)
                        direct[k][e][i] = e == nearEar ? n[i] - 0.6 * f[i] : f[i] - 0.6 * n[i];
                }
            }
    if (t60 > 0)
        for (int e = 0; e < 2; e++)
            tail[e] = Tail(t60, rate, 100 + room * 2 + e);
    std::vector<const std::vector<double>*> all;
    for (auto& d : direct)
        for (auto& x : d)
            if (!x.empty())
                all.push_back(&x);
    for (auto& t : tail)
        if (!t.empty())
            all.push_back(&t);
    s.scaleExponent = all.empty() ? 1 : ScaleFor(all);
    for (int k = 0; k < 5; k++)
        for (int e = 0; e < 2; e++)
            if (!direct[k][e].empty())
                s.direct[k][e] = Quantize(direct[k][e], s.scaleExponent);
    if (t60 > 0)
    {
        for (int e = 0; e < 2; e++)
            s.longFilter[e] = Quantize(tail[e], s.scaleExponent);
        const int16_t bins[12] = {512, 512, 512, 512, 384, 320, 256, 192, 160, 128, 96, 64};
        for (int j = 0; j < 12; j++)
            s.binCounts[j] = bins[j];
        for (int k = 0; k < 5; k++)
            s.sendGains[k] = 8192;
    }
    return EncodeBlock(s);
}
} // namespace

std::vector<std::vector<uint8_t>> DesignedBlocks()
{
    std::vector<std::vector<uint8_t>> b;
    const double t60[4] = {0, 0.3, 0.5, 0.8};
    for (uint8_t room = 1; room <= 3; room++)
    {
        b.push_back(Make(room, 0, 48000, true, false, t60[room]));
        b.push_back(Make(room, 1, 44100, true, false, t60[room]));
    }
    b.push_back(Make(0, 0xFF, 48000, false, false, 0));
    b.push_back(Make(4, 0xFF, 48000, false, false, 0));
    b.push_back(Make(5, 0, 48000, false, true, 0));
    b.push_back(Make(5, 1, 44100, false, true, 0));
    b.push_back(Make(6, 0, 48000, false, true, 0.4));
    b.push_back(Make(6, 1, 44100, false, true, 0.4));
    b.push_back(Make(7, 0xFF, 48000, true, false, 0));
    return b;
}

} // namespace filtertable
