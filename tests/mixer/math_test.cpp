// Level conversions, rounding, the PCM writers, vocal cancel, the 2x upsampler, the limiter and the ramps.
#include <gtest/gtest.h>

#include <math.h>
#include <random>
#include <string.h>
#include <vector>
#include <xmmintrin.h>

#include <ntddk.h>

#include "CpuIdentification.h"
#include "MixerMath.h"
#include "PcmWriter.h"

namespace
{

TEST(MixerLevels, DbToGainQ10)
{
    struct
    {
        double dDb;
        LONG lExpected;
    } const cases[] = {
        {0.0, 1024},
        {-6.0, 513},
        {-100.0, 0},
        {-120.0, 0},
        {23.0, 14464},
        {40.0, 14464},
        {-20.0, 102},
        {6.0, 2043},
        {-99.0, 0},
        {-1.0, 912},
        {20.0, 10240},
        {-99.5, 0},
        // Half-way values interpolate the table linearly.
        {-0.5, 968},
        {0.5, 1086},
        {22.5, 13677},
        {-6.5, 485},
    };
    for (const auto& c : cases)
    {
        LONG lLevel = static_cast<LONG>(lround(c.dDb * 65536.0));
        EXPECT_EQ(DbToGainQ10(lLevel), c.lExpected) << c.dDb;
    }
    // Between whole dB the table is interpolated in 1/256 dB steps: monotonic and within a step of 10^(x/20).
    LONG lPrevious = 0;
    for (LONG l = -100 * 65536 + 1; l < 23 * 65536; l += 4099)
    {
        LONG lGain = DbToGainQ10(l);
        EXPECT_GE(lGain, lPrevious) << l;
        double dExact = 1024.0 * pow(10.0, l / 65536.0 / 20.0);
        EXPECT_NEAR(lGain, dExact, 1.0 + dExact * 0.004) << l;
        lPrevious = lGain;
    }
}

TEST(MixerLevels, LinearToMillibels)
{
    struct
    {
        float f;
        LONG lExpected;
    } const cases[] = {
        {1.0f, 0},
        {0.5f, -602},
        {2.0f, 602},
        {10.0f, 2000},
        {0.00001f, -10000},
        {0.0f, -10000},
        {-1.0f, -10000},
        {NAN, -10000},
        {0.1f, -1999}, // the x - 0.5 rule cuts exact integers by one
        {INFINITY, 2000000000},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(LinearToMillibels(c.f), c.lExpected) << c.f;
    }
}

TEST(MixerLevels, RoundToInt16)
{
    struct
    {
        float f;
        SHORT sExpected;
    } const cases[] = {
        {2.5f, 2},           {3.5f, 4},   {2.4f, 2},         {-1.5f, -1},       {-0.3f, 0},
        {-0.5f, -1},         {-2.0f, -2}, {40000.0f, 32763}, {32763.4f, 32763}, {-40000.0f, -32763},
        {-32764.5f, -32763}, {NAN, 0},    {0.0f, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(RoundToInt16(c.f), c.sExpected) << c.f;
    }
}

// The vector forms this processor runs: SSE, and AVX2 where it has AVX2, inside a save of the AVX state
// (as the engine's pass runs it).
struct CVectorForms
{
    CVectorForms()
    {
        if ((GetCpuVectorExtensions() & CPU_VECTOR_AVX2) != 0 &&
            NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &m_Save)))
        {
            m_bSaved = true;
            m_Forms.push_back(MIXER_VECTOR_AVX2);
        }
    }
    ~CVectorForms()
    {
        if (m_bSaved)
        {
            KeRestoreExtendedProcessorState(&m_Save);
        }
    }
    XSTATE_SAVE m_Save;
    bool m_bSaved = false;
    std::vector<ULONG> m_Forms{MIXER_VECTOR_SSE};
};

// Writes a single plane pair through both writers (bAvx2: the vector one's AVX2 form).
std::vector<UCHAR> Write(ULONG ulFormat, const std::vector<float>& left, const std::vector<float>& right,
                         bool bVector, bool bAvx2 = false)
{
    std::vector<float> l = left, r = right;
    float* apPlanes[2] = {l.data(), r.data()};
    const ULONG aulResolved[2] = {0, 1};
    ULONG ulFrames = static_cast<ULONG>(l.size());
    std::vector<UCHAR> out(ulFrames * 2 * PcmSampleBytes(ulFormat), 0xAA);
    std::vector<float> scratch(ulFrames * 2);
    if (bVector)
    {
        WritePcmVector(ulFormat, apPlanes, aulResolved, 2, 0, ulFrames, out.data(), scratch.data(),
                       bAvx2 ? TRUE : FALSE);
    }
    else
    {
        WritePcmScalar(ulFormat, apPlanes, aulResolved, 2, 0, ulFrames, out.data());
    }
    return out;
}

TEST(MixerWriters, Int16RoundingAtTheLimits)
{
    // Three frames: the first two go four samples at a time on the vector path, the last pair the scalar way.
    std::vector<float> left = {32767.5f, 2.5f, 2.5f};
    std::vector<float> right = {-32768.7f, -2.5f, 1e9f};
    std::vector<UCHAR> scalar = Write(PCM_FORMAT_INT16, left, right, false);
    std::vector<UCHAR> vector = Write(PCM_FORMAT_INT16, left, right, true);
    const SHORT* ps = reinterpret_cast<const SHORT*>(scalar.data());
    const SHORT* pv = reinterpret_cast<const SHORT*>(vector.data());
    const SHORT expectedScalar[6] = {32767, -32768, 3, -3, 3, 32767};
    const SHORT expectedVector[6] = {32767, -32768, 2, -2, 3, 32767};
    for (int i = 0; i < 6; i++)
    {
        EXPECT_EQ(ps[i], expectedScalar[i]) << i;
        EXPECT_EQ(pv[i], expectedVector[i]) << i;
    }
    EXPECT_EQ(PcmToInt16(NAN), 0);
}

TEST(MixerWriters, Int16StereoVectorPathKeepsFrameOrderAndRounding)
{
    // Six frames: four interleaved and converted at once, the last two four samples at a time; the vector
    // conversion rounds halves to even and saturates.
    std::vector<float> left = {0.5f, 1.5f, -0.5f, -1.5f, 40000.0f, 2.5f};
    std::vector<float> right = {-40000.0f, 3.5f, 1e9f, -2.5f, 0.49f, 32767.5f};
    std::vector<UCHAR> vector = Write(PCM_FORMAT_INT16, left, right, true);
    const SHORT* pv = reinterpret_cast<const SHORT*>(vector.data());
    const SHORT expected[12] = {0, -32768, 2, 4, 0, 32767, -2, -2, 32767, 0, 2, 32767};
    for (int i = 0; i < 12; i++)
    {
        EXPECT_EQ(pv[i], expected[i]) << i;
    }
}

TEST(MixerWriters, Int16StereoAvx2FormHasTheSse2Bits)
{
    CVectorForms forms;
    if (forms.m_Forms.size() < 2)
    {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    // Eight frames a step, then the four-frame and the scalar tails; halves, saturation and NaN in every
    // lane.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> level(-40000.0f, 40000.0f);
    const float aEdges[] = {0.5f, -0.5f, 1.5f, -2.5f, 32767.5f, -32768.5f, 1e9f, -1e9f, NAN, -0.0f, INFINITY};
    for (size_t ulFrames : {8u, 13u, 16u, 67u})
    {
        std::vector<float> left(ulFrames), right(ulFrames);
        for (size_t i = 0; i < ulFrames; i++)
        {
            left[i] = i < std::size(aEdges) ? aEdges[i] : level(rng);
            right[i] = i < std::size(aEdges) ? aEdges[std::size(aEdges) - 1 - i] : level(rng);
        }
        EXPECT_EQ(Write(PCM_FORMAT_INT16, left, right, true, true),
                  Write(PCM_FORMAT_INT16, left, right, true))
            << ulFrames << " frames";
    }
}

TEST(MixerWriters, ThirtyTwoBitFormats)
{
    struct
    {
        float x;
        LONG l24In32;
        LONG l24;
        float f;
    } const cases[] = {
        {1.0f, 256 << 8, 256, 1.0f / 32768},
        {-1.0f, static_cast<LONG>(0xFFFF0000u), -256, -1.0f / 32768},
        {32767.999f, 8388607 << 8, 8388607, 32767.999f / 32768},
        {40000.0f, 8388607 << 8, 8388607, 1.0f},
        {-32768.0f, static_cast<LONG>(0x80000000u), -8388608, -1.0f},
        {-50000.0f, static_cast<LONG>(0x80000000u), -8388608, -1.0f},
        {16384.0f, 4194304 << 8, 4194304, 0.5f},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(PcmToInt24In32(c.x), c.l24In32) << c.x;
        EXPECT_EQ(PcmToInt24(c.x), c.l24) << c.x;
        EXPECT_FLOAT_EQ(PcmToFloat32(c.x), c.f) << c.x;
    }
    // Vector and scalar writers agree away from rounding ties.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-40000.0f, 40000.0f);
    std::vector<float> left(129), right(129);
    for (size_t i = 0; i < left.size(); i++)
    {
        left[i] = floorf(dist(rng)) + 0.25f;
        right[i] = floorf(dist(rng)) + 0.75f;
    }
    for (ULONG ulFormat : {0u, 2u, 3u, 5u})
    {
        EXPECT_EQ(Write(ulFormat, left, right, false), Write(ulFormat, left, right, true)) << ulFormat;
    }
    EXPECT_EQ(PcmSampleBytes(1), 0u);
    EXPECT_EQ(PcmSampleBytes(4), 0u);
}

TEST(MixerWriters, ChannelOrderAndFrameOffset)
{
    // Sample c of frame f is plane resolved[c] at first + f: 100 x plane + frame. Five frames go four at a
    // time and one alone on the vector path.
    struct
    {
        ULONG ulChannels;
        std::vector<ULONG> resolved;
        ULONG ulFirst, ulFrames;
    } aCases[] = {
        {6, {0, 1, 4, 5, 2, 3}, 3, 2},
        {2, {1, 0}, 2, 5},
        {8, {0, 1, 4, 5, 6, 7, 2, 3}, 1, 5},
    };
    float afPlanes[8][8];
    float* apPlanes[8];
    for (int c = 0; c < 8; c++)
    {
        for (int i = 0; i < 8; i++)
        {
            afPlanes[c][i] = static_cast<float>(100 * c + i);
        }
        apPlanes[c] = afPlanes[c];
    }
    for (const auto& k : aCases)
    {
        std::vector<SHORT> expected;
        for (ULONG f = 0; f < k.ulFrames; f++)
        {
            for (ULONG c = 0; c < k.ulChannels; c++)
            {
                expected.push_back(static_cast<SHORT>(100 * k.resolved[c] + k.ulFirst + f));
            }
        }
        for (bool bVector : {false, true})
        {
            std::vector<SHORT> as(expected.size());
            std::vector<float> scratch(expected.size());
            if (bVector)
            {
                WritePcmVector(0, apPlanes, k.resolved.data(), k.ulChannels, k.ulFirst, k.ulFrames, as.data(),
                               scratch.data());
            }
            else
            {
                WritePcmScalar(0, apPlanes, k.resolved.data(), k.ulChannels, k.ulFirst, k.ulFrames,
                               as.data());
            }
            EXPECT_EQ(as, expected) << k.ulChannels << " channels, vector " << bVector;
        }
    }
}

TEST(MixerMath, VectorPlanePeakIsTheInOrderLaneMaximum)
{
    // The vector peak's reference (each vector form's): one running maximum of four lanes in frame order (max
    // gives its second operand when either is a NaN, so after a NaN a lane restarts from the next sample).
    auto InOrder = [](const std::vector<float>& v) {
        __m128 peak = _mm_setzero_ps();
        for (size_t i = 0; i + 4 <= v.size(); i += 4)
        {
            peak = _mm_max_ps(peak, _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_loadu_ps(v.data() + i)));
        }
        float af[4];
        _mm_storeu_ps(af, peak);
        float p = af[0];
        for (int k = 1; k < 4; k++)
        {
            p = af[k] > p ? af[k] : p;
        }
        return p;
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(-30000.0f, 30000.0f);
    CVectorForms forms;
    struct
    {
        const char* pszName;
        size_t frames;
        bool bRandom; // random levels, else -100 everywhere
        std::vector<std::pair<size_t, float>> samples;
    } aCases[] = {
        {"block, no NaN", 128, true, {}},
        {"odd length, no NaN", 37, true, {}},
        {"32, 8 and 4 frames, no NaN", 44, true, {}},
        {"largest in the eight-frame step", 44, false, {{38, -31000.0f}}},
        // Past the whole groups of 32: steps of eight frames, then the last four.
        {"NaN after the largest, in the steps of eight", 56, false, {{37, 30000.0f}, {41, NAN}}},
        {"NaN after the largest, in the last four frames", 44, false, {{36, 30000.0f}, {40, NAN}}},
        // Lane 1: its largest sample, then a NaN four frames on; in order only what follows the NaN counts.
        {"NaN after the lane's largest sample", 128, false, {{1, 30000.0f}, {5, NAN}}},
        {"NaN in the last frames", 128, false, {{2, 20000.0f}, {126, NAN}}},
        {"NaN in the four-frame tail", 40, false, {{1, 30000.0f}, {33, NAN}}},
        {"NaNs in two lanes", 64, false, {{0, -25000.0f}, {4, NAN}, {3, 9000.0f}, {51, NAN}}},
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        std::vector<float> v(c.frames, -100.0f);
        for (float& f : v)
        {
            f = c.bRandom ? level(rng) : f;
        }
        for (const auto& [n, f] : c.samples)
        {
            v[n] = f;
        }
        float fExpected = InOrder(v);
        for (ULONG ulForm : forms.m_Forms)
        {
            float fPeak = PlanePeak(v.data(), static_cast<ULONG>(v.size()), ulForm);
            EXPECT_EQ(memcmp(&fPeak, &fExpected, sizeof(float)), 0)
                << fPeak << " " << fExpected << (ulForm == MIXER_VECTOR_AVX2 ? " AVX2" : " SSE");
        }
    }
}

TEST(MixerMath, VocalCancelPair)
{
    float a[2] = {1000.0f, 0.0f};
    float b[2] = {0.0f, 1000.0f};
    VocalCancelPair(a, b, 2, 0);
    EXPECT_EQ(a[0], 1000.0f);
    EXPECT_EQ(b[1], 1000.0f);
    VocalCancelPair(a, b, 2, 50);
    // A' = (1 - 0.02 v) A + 0.01 v B; B' = B - 0.01 v A.
    EXPECT_NEAR(a[0], 0.0f, 1e-3);
    EXPECT_NEAR(b[0], -500.0f, 1e-3);
    EXPECT_NEAR(a[1], 500.0f, 1e-3);
    EXPECT_NEAR(b[1], 1000.0f, 1e-3);
}

TEST(MixerMath, Upsample2xImpulseResponseAndHistory)
{
    // The impulse response: even outputs carry the six symmetric taps, odd output 11 the delayed sample.
    std::vector<float> in(UPSAMPLE2X_HISTORY + 128, 0.0f), out(256, -1.0f);
    in[UPSAMPLE2X_HISTORY] = 1.0f;
    Upsample2x(in.data() + UPSAMPLE2X_HISTORY, out.data(), 128);
    std::vector<float> expected(256, 0.0f);
    for (int t = 0; t < 6; t++)
    {
        expected[2 * t] = kUpsample2xTaps[t];
        expected[22 - 2 * t] = kUpsample2xTaps[t];
    }
    expected[11] = 1.0f;
    for (int i = 0; i < 256; i++)
    {
        EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
    }
    // DC gain close to one.
    float fSum = 0.0f;
    for (int i = 0; i < 24; i += 2)
    {
        fSum += expected[i];
    }
    EXPECT_NEAR(fSum, 1.0f, 0.001f);

    // Blocks in a row equal one long filter run: the history carries the last twelve samples.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    std::vector<float> signal(3 * 128);
    for (float& f : signal)
    {
        f = dist(rng);
    }
    std::vector<float> plane(UPSAMPLE2X_HISTORY + 128, 0.0f), blockOut(256);
    for (int b = 0; b < 3; b++)
    {
        memcpy(plane.data() + UPSAMPLE2X_HISTORY, signal.data() + 128 * b, 128 * sizeof(float));
        Upsample2x(plane.data() + UPSAMPLE2X_HISTORY, blockOut.data(), 128);
        for (int j = 0; j < 128; j++)
        {
            auto x = [&](int k) { return k >= 0 ? static_cast<double>(signal[k]) : 0.0; };
            int n = 128 * b + j;
            double dEven = 0.0;
            for (int t = 0; t < 6; t++)
            {
                dEven += kUpsample2xTaps[t] * (x(n - 11 + t) + x(n - t));
            }
            ASSERT_NEAR(blockOut[2 * j], dEven, 0.01) << n;
            ASSERT_EQ(blockOut[2 * j + 1], static_cast<float>(x(n - 5))) << n;
        }
    }
}

// Runs the stage for blocks of a constant plane level and returns the output of the last block.
std::vector<float> RunBlock(CGainStage& stage, float fLevel, ULONG ulFrames, bool bLimit, bool bVector)
{
    std::vector<float> plane(ulFrames, fLevel);
    float* apPlanes[1] = {plane.data()};
    stage.Apply(apPlanes, 1, ulFrames, bLimit, bVector);
    return plane;
}

TEST(MixerGainStage, LimiterHoldsItsTargetWhileThePeakIsInTheHistory)
{
    for (bool bVector : {false, true})
    {
        SCOPED_TRACE(bVector);
        CGainStage stage;
        const LONG alPlus6[1] = {6 * 65536};
        stage.SetLevels(alPlus6, 1);
        EXPECT_NEAR(stage.Gain(0), 2043.0f / 1024.0f, 1e-6);
        stage.StartRamps(1);
        RunBlock(stage, 30000.0f, 128, true, bVector);
        EXPECT_EQ(stage.Limited(0), 1u);
        EXPECT_FLOAT_EQ(stage.TargetGain(0), 32767.0f / 30000.0f);
        EXPECT_EQ(stage.PeakLevel(0), 30000);
        // The ramp falls towards the target within the block (64 samples at most).
        EXPECT_FLOAT_EQ(stage.CurrentGain(0), 32767.0f / 30000.0f);
        // Quiet blocks: the peak stays in the ten-block history for nine more blocks.
        for (int b = 1; b < 10; b++)
        {
            RunBlock(stage, 100.0f, 128, true, bVector);
            EXPECT_FLOAT_EQ(stage.TargetGain(0), 32767.0f / 30000.0f) << b;
            EXPECT_EQ(stage.PeakLevel(0), 30000) << b;
        }
        RunBlock(stage, 100.0f, 128, true, bVector);
        EXPECT_EQ(stage.Limited(0), 0u);
        EXPECT_NEAR(stage.TargetGain(0), 2043.0f / 1024.0f, 1e-6);
        EXPECT_EQ(stage.PeakLevel(0), 100);

        // Without the limiter the channel gain stands.
        CGainStage unlimited;
        unlimited.SetLevels(alPlus6, 1);
        unlimited.StartRamps(1);
        std::vector<float> out = RunBlock(unlimited, 30000.0f, 128, false, bVector);
        EXPECT_EQ(unlimited.Limited(0), 0u);
        EXPECT_NEAR(out[127], 30000.0f * 2043.0f / 1024.0f, 0.5f);
    }
}

// A gain that has reached its target scales every sample, vector groups and tail alike, as the scalar form.
TEST(MixerGainStage, SteadyGainScalesEverySampleAsTheScalarForm)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-40000.0f, 40000.0f);
    for (ULONG ulFrames : {1u, 4u, 7u, 128u, 131u})
    {
        std::vector<float> in(ulFrames);
        for (float& f : in)
        {
            f = dist(rng);
        }
        std::vector<float> outs[2];
        for (int v = 0; v < 2; v++)
        {
            RampState ramp;
            RampReset(&ramp, 0.3f);
            outs[v] = in;
            RampApply(&ramp, outs[v].data(), ulFrames, v == 1);
            EXPECT_EQ(ramp.fCurrent, 0.3f);
        }
        for (ULONG i = 0; i < ulFrames; i++)
        {
            ASSERT_EQ(outs[0][i], in[i] * 0.3f) << ulFrames << " frames, sample " << i;
        }
        EXPECT_EQ(outs[1], outs[0]) << ulFrames << " frames";
    }
}

TEST(MixerGainStage, RampLengths)
{
    const LONG alSilent[1] = {-100 * 65536};
    const LONG alUnity[1] = {0};
    for (bool bVector : {false, true})
    {
        SCOPED_TRACE(bVector);
        // 1.0 to 0.0: 64 samples.
        CGainStage falling;
        falling.SetLevels(alUnity, 1);
        falling.StartRamps(1);
        falling.SetLevels(alSilent, 1);
        std::vector<float> out = RunBlock(falling, 1000.0f, 128, false, bVector);
        EXPECT_GT(out[62], 0.0f);
        EXPECT_EQ(out[63], 0.0f);
        EXPECT_NEAR(out[0], 1000.0f * 63.0f / 64.0f, 0.01f);

        // 0.0 to 1.0: 4096 samples, across 32 blocks.
        CGainStage rising;
        rising.SetLevels(alSilent, 1);
        rising.StartRamps(1);
        rising.SetLevels(alUnity, 1);
        ULONG ulFirstUnity = 0;
        for (ULONG b = 0; b < 40 && !ulFirstUnity; b++)
        {
            out = RunBlock(rising, 1000.0f, 128, false, bVector);
            for (ULONG i = 0; i < 128; i++)
            {
                if (out[i] == 1000.0f)
                {
                    ulFirstUnity = b * 128 + i + 1;
                    break;
                }
            }
        }
        EXPECT_EQ(ulFirstUnity, 4096u);
        EXPECT_EQ(rising.CurrentGain(0), 1.0f);
    }
}

} // namespace
