// The fixed-point send kernels against their sample-by-sample references: the Q15 one-pole in every mode
// (alone, in place, and two filters of one input at once) and the scaled copy and add, limits included.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "EnvironmentKernels.h"
#include "Panning.h"

namespace
{
short Clamp(long long v)
{
    return static_cast<short>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// One step as the filter record defines it, the state held between steps as a 32-bit word.
short RefStep(const ONE_POLE_Q15& f, LONG* pState, LONG x)
{
    switch (f.ulMode)
    {
    case HF_MODE_PASS:
        return Clamp(x);
    case HF_MODE_SILENT:
        *pState = 0;
        return 0;
    case HF_MODE_GAIN:
        return Clamp((x * f.b + 16384) >> 15);
    default: {
        long long y =
            ((static_cast<long long>(f.a) * *pState + 16384) >> 15) + static_cast<long long>(f.b) * x;
        y = y > 32767LL * 32768 ? 32767LL * 32768 : y < -32768LL * 32768 ? -32768LL * 32768 : y;
        *pState = static_cast<LONG>(y);
        return Clamp((y + 16384) >> 15);
    }
    }
}

std::vector<SHORT> RefFilter(const ONE_POLE_Q15& f, LONG* pState, const std::vector<SHORT>& x)
{
    std::vector<SHORT> y(x.size());
    for (size_t i = 0; i < x.size(); i++)
    {
        y[i] = RefStep(f, pState, x[i]);
    }
    return y;
}
} // namespace

TEST(EnvironmentKernels, OnePoleQ15MatchesItsSteps)
{
    std::mt19937 rng(3);
    // Coefficients from gentle to the limits (a near 1 with a large gain reaches the state's limits), and
    // states left anywhere by an earlier block.
    const ONE_POLE_Q15 filters[] = {
        {20000, 12000, HF_MODE_LOWPASS}, {32763, 32763, HF_MODE_LOWPASS}, {-32763, 500, HF_MODE_LOWPASS},
        {32000, 700, HF_MODE_LOWPASS},   {0, 32767, HF_MODE_LOWPASS},     {1000, -30000, HF_MODE_LOWPASS},
        {0, 20000, HF_MODE_GAIN},        {0, 0, HF_MODE_SILENT},          {0, 0, HF_MODE_PASS}};
    const LONG states[] = {0, 123456789, -32768 * 32768, 32767 * 32768, -5};
    for (const ONE_POLE_Q15& f : filters)
    {
        for (LONG state : states)
        {
            for (ULONG n : {128u, 1u, 37u})
            {
                SCOPED_TRACE(testing::Message() << "a " << f.a << " b " << f.b << " mode " << f.ulMode
                                                << " state " << state << " n " << n);
                std::vector<SHORT> x(n);
                for (auto& v : x)
                {
                    v = static_cast<SHORT>(rng() % 4 ? rng() % 2001 - 1000 : rng());
                }
                x[0] = -32768;
                LONG ref = state, got = state;
                std::vector<SHORT> want = RefFilter(f, &ref, x), out(n, 7);
                OnePoleQ15(f, &got, out.data(), x.data(), n);
                ASSERT_EQ(out, want);
                ASSERT_EQ(got, ref);
                // In place.
                std::vector<SHORT> in = x;
                got = state;
                OnePoleQ15(f, &got, in.data(), in.data(), n);
                ASSERT_EQ(in, want);
                ASSERT_EQ(got, ref);
                // Two filters of one input, the second in place: as the two calls in turn.
                const ONE_POLE_Q15& g = filters[rng() % 6];
                LONG refB = -state / 3, gotA = state, gotB = -state / 3;
                std::vector<SHORT> wantB = RefFilter(g, &refB, x), outA(n), inB = x;
                OnePoleQ15Pair(f, &gotA, outA.data(), g, &gotB, inB.data(), inB.data(), n);
                ASSERT_EQ(outA, want);
                ASSERT_EQ(inB, wantB);
                ASSERT_EQ(gotA, ref);
                ASSERT_EQ(gotB, refB);
            }
        }
    }
}

TEST(EnvironmentKernels, ScaledQ15CopyAndAddMatchTheirSteps)
{
    std::mt19937 rng(8);
    const GAIN_Q15 gains[] = {GainToQ15(1.0f), GainToQ15(0.3f), GainToQ15(7.5f), GainToQ15(-0.8f),
                              GainToQ15(0.0f), {32767, 1},      {-32768, 15},    {40000, 3}};
    for (const GAIN_Q15& g : gains)
    {
        for (ULONG n : {128u, 8u, 13u, 3u})
        {
            SCOPED_TRACE(testing::Message()
                         << "mantissa " << g.lMantissa << " shift " << g.lShift << " n " << n);
            std::vector<SHORT> x(n);
            std::vector<LONG> acc(n);
            for (ULONG i = 0; i < n; i++)
            {
                x[i] = static_cast<SHORT>(rng());
                acc[i] = static_cast<LONG>(rng() % 2000000) - 1000000;
            }
            x[0] = -32768;
            std::vector<LONG> copy(n, 9), add = acc, wantCopy(n), wantAdd = acc;
            for (ULONG i = 0; i < n; i++)
            {
                wantCopy[i] = (x[i] * g.lMantissa) >> g.lShift;
                wantAdd[i] += (x[i] * g.lMantissa) >> g.lShift;
            }
            ScaledCopyQ15(copy.data(), x.data(), g, n);
            ScaledAddQ15(add.data(), x.data(), g, n);
            ASSERT_EQ(copy, wantCopy);
            ASSERT_EQ(add, wantAdd);
        }
    }
}
