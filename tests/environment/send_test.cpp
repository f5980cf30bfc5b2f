// Environment sends: the gains table of both variants, the Q15 gain form, level limits, ramps across
// blocks, the switch from two to four planes, and the one-pole filters against SciPy's lfilter.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "../support/oracle.h"
#include "EnvironmentSend.h"
#include "Panning.h"
#include "wav_file.h"

namespace
{
constexpr ULONG kBlock = 128;

class SendTest : public testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override
    {
        for (IEnvironmentSend* p : m_Sends)
        {
            EXPECT_EQ(p->Release(), 0u);
        }
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u) << KsimPoolReportText();
    }
    CEnvironmentSend* Make(ULONG ulFloat, ULONG ulRate = 44100)
    {
        IEnvironmentSend* p = CreateEnvironmentSend(ulFloat);
        EXPECT_NE(p, nullptr);
        EXPECT_TRUE(p->Init(ulRate, ulRate * 128 / 44100, 1));
        p->Enable();
        m_Sends.push_back(p);
        return static_cast<CEnvironmentSend*>(p);
    }
    // One block of a constant input through the send into two (or four) planes; plane values as floats.
    std::vector<std::vector<float>> Block(CEnvironmentSend* s, float flInput, ULONG ulPlanes = 2)
    {
        std::vector<float> inF(kBlock, flInput);
        std::vector<SHORT> inS(kBlock, static_cast<SHORT>(flInput));
        bool bFixed = s->IntegerOutput() != 0;
        s->SetSourceParameters(nullptr, bFixed ? static_cast<const void*>(inS.data()) : inF.data(), kBlock);
        std::vector<std::vector<float>> planes(ulPlanes, std::vector<float>(kBlock, 0.0f));
        ULONG v0 = 0, v1 = 0;
        if (ulPlanes == 2)
            s->ReadPlanar2(planes[0].data(), planes[1].data(), &v0, kBlock, 0);
        else
            s->ReadPlanar4(planes[0].data(), planes[1].data(), &v0, planes[2].data(), planes[3].data(), &v1,
                           kBlock, 0);
        if (bFixed)
            for (auto& p : planes)
                for (float& f : p)
                {
                    LONG l;
                    memcpy(&l, &f, 4);
                    f = static_cast<float>(l);
                }
        return planes;
    }
    std::vector<IEnvironmentSend*> m_Sends;
};

TEST_F(SendTest, GainsTableOfBothVariants)
{
    const float ahead[3] = {0.0f, 0.0f, 1.0f};
    const float left[3] = {-0.5f, 0.0f, 0.0f};
    struct Row
    {
        const char* name;
        ULONG ulFloat;
        ULONG ulPlanes;
        const float* direction;
        float level;
        ULONG p0, p1;
        float expect[4];
    } rows[] = {
        // Straight ahead on four planes (float): front L x 0.569, rear L x 0.098.
        {"float four ahead", 1, 4, ahead, 1.0f, 0x7FFF, 0x7FFF, {0.5684f, 0.5684f, 0.0976f, 0.0976f}},
        {"float four ahead, half", 1, 4, ahead, 0.5f, 0x7FFF, 0x7FFF, {0.2842f, 0.2842f, 0.0488f, 0.0488f}},
        // Two planes: the right side takes the second level of the pair (float scale 2^-33, fixed 2^-32).
        {"float two left", 1, 2, left, 1.0f, 0xFFFF, 0x7FFF, {0.75f, 0.125f, 0, 0}},
        {"fixed two left", 0, 2, left, 1.0f, 0xFFFF, 0x7FFF, {1.5f, 0.25f, 0, 0}},
        {"fixed four ahead", 0, 4, ahead, 1.0f, 0xFFFF, 0x7FFF, {1.707f, 0.8535f, 0.293f, 0.1465f}},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        CEnvironmentSend* s = Make(r.ulFloat);
        s->SetLevelPair(r.p0, r.p1);
        s->SetLevelAndDirection(r.level, r.direction);
        Block(s, 1000.0f, r.ulPlanes); // ramps to the new gains
        auto planes = Block(s, 1000.0f, r.ulPlanes);
        for (ULONG p = 0; p < r.ulPlanes; p++)
        {
            EXPECT_NEAR(s->Gain(p), r.expect[p], 2e-3) << "plane " << p;
            // Constant gain after the ramp: every frame carries input x gain (fixed: in 16-bit steps).
            EXPECT_NEAR(planes[p][64], 1000.0f * r.expect[p], 2.0f) << "plane " << p;
        }
    }
}

TEST_F(SendTest, GainToQ15MantissaAndExponent)
{
    struct Row
    {
        float gain;
        LONG mantissa, shift;
    } rows[] = {// g x 32767 halved while above 32763, then the 3D code's conversion
                {0.5f, 16383, 15},
                {1.0f, 16383, 14},
                {0.0f, 0, 15},
                {2.0f, 16383, 13},
                {1.5f, 24575, 14},
                {-1.0f, -16383, 14},
                {std::numeric_limits<float>::infinity(), 0, 15},
                {std::numeric_limits<float>::quiet_NaN(), 0, 15},
                {1e9f, 32762, 1}}; // the exponent stops at 15 (a shift of 1) and the mantissa saturates
    for (const Row& r : rows)
    {
        GAIN_Q15 g = GainToQ15(r.gain);
        EXPECT_EQ(g.lMantissa, r.mantissa) << r.gain;
        EXPECT_EQ(g.lShift, r.shift) << r.gain;
        EXPECT_GE(g.lShift, 1) << r.gain;
    }
    // A gain above 1 uses the exponent rather than saturating: 1000 x 3.0 comes out as 3000.
    SHORT s = 1000;
    LONG out = 0;
    ScaledCopyQ15(&out, &s, GainToQ15(3.0f), 1);
    EXPECT_NEAR(out, 3000, 1);
}

TEST_F(SendTest, LevelLimitsAndSilence)
{
    const float ahead[3] = {0.0f, 0.0f, 1.0f};
    for (ULONG ulFloat : {0u, 1u})
    {
        SCOPED_TRACE(ulFloat ? "float" : "fixed");
        CEnvironmentSend* s = Make(ulFloat);
        s->SetLevelPair(0xFFFF, 0xFFFF);
        s->SetLevelAndDirection(4.0f, ahead);
        EXPECT_EQ(s->Level(), 1.0f);
        s->SetLevelAndDirection(std::numeric_limits<float>::quiet_NaN(), ahead);
        EXPECT_EQ(s->Level(), 0.0f);
        Block(s, 1000.0f);
        // Level 0 and nothing changed: silence without ramps, and a plane already valid is left alone.
        auto planes = Block(s, 1000.0f);
        for (float f : planes[0])
            ASSERT_EQ(f, 0.0f);
        std::vector<float> l(kBlock, 7.0f), r(kBlock, 7.0f);
        ULONG valid = 1;
        std::vector<SHORT> inS(kBlock, 1000);
        std::vector<float> inF(kBlock, 1000.0f);
        s->SetSourceParameters(nullptr, ulFloat ? static_cast<const void*>(inF.data()) : inS.data(), kBlock);
        s->ReadPlanar2(l.data(), r.data(), &valid, kBlock, 0);
        EXPECT_EQ(l[5], 7.0f);
        // Without input for the block, or disabled, or skipped: nothing is written.
        valid = 0;
        l.assign(kBlock, 7.0f);
        s->ReadPlanar2(l.data(), r.data(), &valid, kBlock, 0);
        EXPECT_EQ(valid, 0u);
        EXPECT_EQ(l[0], 7.0f);
    }
}

TEST_F(SendTest, RampsAreContinuousAcrossBlocksAndLayoutSwitch)
{
    const float ahead[3] = {0.0f, 0.0f, 1.0f};
    const float right[3] = {0.8f, 0.0f, 0.0f};
    for (ULONG ulFloat : {0u, 1u})
    {
        SCOPED_TRACE(ulFloat ? "float" : "fixed");
        CEnvironmentSend* s = Make(ulFloat);
        s->SetLevelPair(0xFFFF, 0xFFFF);
        s->SetLevelAndDirection(1.0f, ahead);
        std::vector<float> left;
        std::vector<ULONG> planesPerBlock;
        auto run = [&](ULONG ulPlanes) {
            auto p = Block(s, 10000.0f, ulPlanes);
            left.insert(left.end(), p[0].begin(), p[0].end());
        };
        run(2);
        run(2);
        s->SetLevelAndDirection(0.25f, right); // ramp down over one block
        run(2);
        run(2);
        run(4); // two to four planes: ramps from the two-plane gain
        run(4);
        s->SetLevelAndDirection(1.0f, ahead);
        run(4);
        run(4);
        // No step between neighbouring frames larger than a ramp's step (plus rounding).
        float flMaxStep = 0.0f;
        for (size_t i = 1; i < left.size(); i++)
            flMaxStep = std::max(flMaxStep, std::fabs(left[i] - left[i - 1]));
        // A ramp moves by at most the largest level over its 128 frames.
        float flPeak = 0.0f;
        for (float f : left)
            flPeak = std::max(flPeak, std::fabs(f));
        float flRampStep = flPeak / kBlock;
        EXPECT_LE(flMaxStep, flRampStep * 1.05f + 2.0f);
        // The first four-plane block starts at the two-plane gain and ends at the four-plane one.
        float flTwo = left[3 * kBlock + 100], flFour = left[5 * kBlock + 100];
        EXPECT_NEAR(left[4 * kBlock], flTwo, flRampStep + 2.0f);
        EXPECT_NEAR(left[4 * kBlock + kBlock - 1], flFour, flRampStep + 2.0f);
        EXPECT_NE(flTwo, flFour);
        EXPECT_EQ(s->Flags() & (SEND_FLAG_TWO_PLANES | SEND_FLAG_FOUR_PLANES), ULONG(SEND_FLAG_FOUR_PLANES));
    }
}

TEST_F(SendTest, DirectPathInPlaceRoomPathFromTheUnfilteredInput)
{
    CEnvironmentSend* s = Make(1);
    s->SetDirectFilter(0, -2000, 2000.0f);
    s->SetRoomFilter(0, 0, 5000.0f); // pass
    std::vector<float> block(kBlock);
    for (ULONG i = 0; i < kBlock; i++)
        block[i] = (i & 1) ? 8000.0f : -8000.0f; // Nyquist: the low-pass takes most of it away
    std::vector<float> original = block;
    s->SetSourceParameters(block.data(), block.data(), kBlock);
    const float* work = static_cast<CEnvironmentSendFloat*>(s)->WorkBlock();
    for (ULONG i = 0; i < kBlock; i++)
        ASSERT_EQ(work[i], original[i]) << i;
    EXPECT_LT(std::fabs(block[kBlock - 1]), 8000.0f * 0.5f);
}

// The room path's one-pole against lfilter([b], [1, -a]) on the same noise, both variants.
TEST_F(SendTest, FiltersMatchScipyLfilter)
{
    HV_REQUIRE_ORACLE(std::system("/usr/bin/python3 -c 'import scipy.signal' >/dev/null 2>&1") == 0,
                      "python3-scipy");
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> dist(-12000, 12000);
    const ULONG kBlocks = 16;
    std::vector<SHORT> input(kBlocks * kBlock);
    for (SHORT& v : input)
        v = static_cast<SHORT>(dist(rng));
    struct Case
    {
        LONG hf;
        float reference;
    } cases[] = {{-600, 5000.0f}, {-3000, 2000.0f}, {-9000, 8000.0f}};
    for (const Case& c : cases)
    {
        for (ULONG ulFloat : {1u, 0u})
        {
            SCOPED_TRACE(std::string(ulFloat ? "float " : "fixed ") + std::to_string(c.hf));
            CEnvironmentSend* s = Make(ulFloat);
            s->SetRoomFilter(0, c.hf, c.reference);
            std::vector<double> out;
            double a, b;
            if (ulFloat)
            {
                const ONE_POLE& f = static_cast<CEnvironmentSendFloat*>(s)->RoomFilter();
                ASSERT_EQ(f.ulMode, ULONG(HF_MODE_LOWPASS));
                a = f.a, b = f.b;
            }
            else
            {
                const ONE_POLE_Q15& f = static_cast<CEnvironmentSendFixed*>(s)->RoomFilter();
                ASSERT_EQ(f.ulMode, ULONG(HF_MODE_LOWPASS));
                a = f.a / 32768.0, b = f.b / 32768.0;
            }
            for (ULONG k = 0; k < kBlocks; k++)
            {
                std::vector<float> inF(input.begin() + k * kBlock, input.begin() + (k + 1) * kBlock);
                s->SetSourceParameters(
                    nullptr, ulFloat ? static_cast<const void*>(inF.data()) : &input[k * kBlock], kBlock);
                for (ULONG i = 0; i < kBlock; i++)
                    out.push_back(ulFloat ? static_cast<CEnvironmentSendFloat*>(s)->WorkBlock()[i]
                                          : static_cast<CEnvironmentSendFixed*>(s)->WorkBlock()[i]);
            }
            std::string in = ScratchPath("send_in.txt"), script = ScratchPath("send_lfilter.py");
            {
                std::ofstream f(in);
                for (SHORT v : input)
                    f << v << "\n";
                std::ofstream py(script);
                py << "import sys, numpy as np, scipy.signal as sig\n"
                      "x = np.loadtxt(sys.argv[1])\n"
                      "y = sig.lfilter([float(sys.argv[2])], [1.0, -float(sys.argv[3])], x)\n"
                      "print('\\n'.join(repr(float(v)) for v in y))\n";
            }
            char cmd[512];
            snprintf(cmd, sizeof(cmd), "/usr/bin/python3 %s %s %.17g %.17g", script.c_str(), in.c_str(), b,
                     a);
            FILE* p = popen(cmd, "r");
            ASSERT_NE(p, nullptr);
            std::vector<double> ref;
            double v;
            while (fscanf(p, "%lf", &v) == 1)
                ref.push_back(v);
            std::remove(in.c_str());
            std::remove(script.c_str());
            ASSERT_EQ(pclose(p), 0);
            ASSERT_EQ(ref.size(), out.size());
            double flMaxError = 0.0;
            for (size_t i = 0; i < ref.size(); i++)
                flMaxError = std::max(flMaxError, std::fabs(ref[i] - out[i]));
            // Float: rounding of single precision; fixed: 16-bit output steps.
            EXPECT_LT(flMaxError, ulFloat ? 0.05 : 1.01);
        }
    }
}
} // namespace
