// The environmental reverb: decay of every preset by the Schroeder integral, the silent tail, tap and line
// positions, energy of the lossless line mix, fixed against float, and the wet planes checked by sox.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/oracle.h"
#include "EnvironmentPresets.h"
#include "ListenerEnvironment.h"
#include "Reverb.h"
#include "wav_file.h"

namespace
{
constexpr ULONG kRate = 44100;
constexpr ULONG kBlock = 128;

// A listener environment driving one reverb, as the engine wires them.
struct Room
{
    explicit Room(ULONG ulFloat, ULONG ulModel = ENV_MODEL_I3DL2)
    {
        pReverb = CreateReverb(ulFloat);
        EXPECT_EQ(pReverb->Init(kRate, 1, kBlock), ULONG(REVERB_INIT_OK));
        pListener = CListenerEnvironment::Create(ulModel);
        pListener->AttachReverb(pReverb);
        pListener->Update();
    }
    ~Room()
    {
        CListenerEnvironment::Destroy(pListener);
        pReverb->Free();
        delete pReverb;
    }
    void I3DL2(const GlobalReverbParams& p)
    {
        pListener->SetI3DL2Parameters(p);
        pListener->Update();
    }
    void Eax2(ULONG ulEnvironment)
    {
        if (pListener->Model() != ENV_MODEL_EAX2)
            pListener->ResetToModel(ENV_MODEL_EAX2);
        pListener->Eax().SetEax2Item(11, &ulEnvironment);
        pListener->Eax().CommitEax2();
        pListener->Eax().ApplyEax2();
        pListener->Update();
    }
    // One block; inputs and outputs as floats (the fixed variant's integers converted).
    ULONG Block(const float* pl, const float* pr, ULONG ulInput, float out[4][kBlock])
    {
        LONG il[kBlock], ir[kBlock], io[4][kBlock];
        void* apOut[4];
        bool bFixed = pReverb->Integer() != 0;
        for (ULONG i = 0; i < 4; i++)
            apOut[i] = bFixed ? static_cast<void*>(io[i]) : out[i];
        if (bFixed)
            for (ULONG k = 0; k < kBlock; k++)
                il[k] = lrintf(pl[k]), ir[k] = lrintf(pr[k]);
        ULONG ul = pReverb->ProcessBlock(bFixed ? static_cast<const void*>(il) : pl,
                                         bFixed ? static_cast<const void*>(ir) : pr, ulInput, apOut, 0);
        if (bFixed)
            for (ULONG i = 0; i < 4; i++)
                for (ULONG k = 0; k < kBlock; k++)
                    out[i][k] = static_cast<float>(io[i][k]);
        return ul;
    }
    CReverb* pReverb;
    CListenerEnvironment* pListener;
};

// Time from the onset (the first sound) until the backward integral of the energy is 60 dB down; with
// bSlope, the -5 to -35 dB span of the integral extrapolated to 60 dB (for 16-bit lines, whose floor lies
// near -60 dB of a tail).
double SchroederT60(const std::vector<double>& e, bool bSlope)
{
    double total = 0;
    for (double v : e)
        total += v;
    size_t onset = 0;
    while (onset < e.size() && e[onset] < total * 1e-9)
        onset++;
    double rest = total;
    double t5 = -1, t35 = -1;
    for (size_t i = 0; i < e.size(); i++)
    {
        rest -= e[i];
        double t = double(i + 1 - onset) / kRate;
        if (t5 < 0 && rest <= total * std::pow(10.0, -0.5))
            t5 = t;
        if (t35 < 0 && rest <= total * std::pow(10.0, -3.5))
            t35 = t;
        if (!bSlope && rest <= total * 1e-6)
            return t;
    }
    return bSlope && t5 >= 0 && t35 > t5 ? 2.0 * (t35 - t5) : double(e.size() - onset) / kRate;
}

struct Decay
{
    double t60;      // seconds to -60 dB of the Schroeder integral
    ULONG ulBlocks;  // blocks until ProcessBlock reported the end
    bool bSilentEnd; // zeros and no work after the end
};

// Impulse response energy (all four outputs) and its backward integral.
Decay MeasureDecay(Room& room)
{
    std::vector<double> e;
    float zeros[kBlock] = {}, impulse[kBlock] = {};
    impulse[0] = 16000.0f;
    float out[4][kBlock];
    Decay d{0, 0, true};
    bool bFixed = room.pReverb->Integer() != 0;
    ULONG ulActive = 0;
    if (bFixed)
    {
        // 16-bit lines: a loud noise burst, its decay measured from where it ends.
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 6000.0f);
        for (ULONG b = 0; b < 100; b++)
        {
            float l[kBlock], r[kBlock];
            for (ULONG k = 0; k < kBlock; k++)
                l[k] = std::round(noise(rng)), r[k] = std::round(noise(rng));
            room.Block(l, r, 1, out);
        }
        ulActive = room.Block(zeros, zeros, 1, out);
        for (ULONG i = 0; i < 4; i++)
            std::memset(out[i], 0, sizeof(out[i]));
    }
    else
    {
        ulActive = room.Block(impulse, impulse, 1, out);
    }
    for (;;)
    {
        for (ULONG k = 0; k < kBlock; k++)
            e.push_back(double(out[0][k]) * out[0][k] + double(out[1][k]) * out[1][k] +
                        double(out[2][k]) * out[2][k] + double(out[3][k]) * out[3][k]);
        d.ulBlocks++;
        if (!ulActive)
            break;
        ulActive = room.Block(zeros, zeros, 0, out);
    }
    // After the tail: zeros and no work.
    ULONGLONG ullWorked = room.pReverb->BlocksWorked();
    for (ULONG b = 0; b < 20; b++)
    {
        room.Block(zeros, zeros, 0, out);
        for (ULONG i = 0; i < 4; i++)
            for (ULONG k = 0; k < kBlock; k++)
                d.bSilentEnd = d.bSilentEnd && out[i][k] == 0.0f;
    }
    d.bSilentEnd = d.bSilentEnd && room.pReverb->BlocksWorked() == ullWorked;
    d.t60 = SchroederT60(e, bFixed);
    return d;
}

class ReverbTest : public testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override
    {
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u) << KsimPoolReportText();
    }
};

TEST_F(ReverbTest, EveryPresetDecaysToMinus60dBAtItsDecayTime)
{
    struct Row
    {
        std::string name;
        double decay;
        ULONG ulEax; // EAX 2.0 index, or ~0 for an I3DL2 preset
        const GlobalReverbParams* pI3DL2;
        double ratio; // decay HF ratio
        LONG level;   // reverb + room, mB
    };
    std::vector<Row> rows;
    for (ULONG i = 0; i < EAX_ENVIRONMENT_COUNT; i++)
    {
        const EAX2_LISTENER& v = g_aEax2Presets[i].values;
        rows.push_back({std::string("EAX 2.0 ") + g_apszEax2EnvironmentNames[i],
                        std::min(20.0, std::max(0.1, double(v.flDecayTime))), i, nullptr, v.flDecayHFRatio,
                        v.lReverb + v.lRoom});
    }
    for (const I3DL2_PRESET& p : g_aI3DL2Presets)
        rows.push_back({std::string("I3DL2 ") + p.pszName, p.values.DecayTime, ~0u, &p.values,
                        p.values.DecayHFRatio, p.values.Reverb + p.values.Room});
    std::printf("%-28s %8s %10s %10s %7s\n", "preset", "set s", "float s", "fixed s", "blocks");
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        Decay measured[2];
        for (ULONG ulFloat : {1u, 0u})
        {
            Room room(ulFloat, r.pI3DL2 ? ENV_MODEL_I3DL2 : ENV_MODEL_EAX2);
            if (r.pI3DL2)
                room.I3DL2(*r.pI3DL2);
            else
                room.Eax2(r.ulEax);
            Decay d = MeasureDecay(room);
            measured[ulFloat] = d;
            if (ulFloat)
            {
                EXPECT_NEAR(d.t60, r.decay, 0.15 * r.decay) << "float";
            }
            else if (r.ratio >= 0.5 && r.level >= -2000 && r.decay <= 10.0)
            {
                // The fixed variant's loop low-pass shortens the broadband decay, and its 16-bit lines end
                // quiet or very long tails in rounding: checked where neither dominates.
                EXPECT_NEAR(d.t60, r.decay, 0.25 * r.decay) << "fixed";
            }
            EXPECT_TRUE(d.bSilentEnd) << (ulFloat ? "float" : "fixed");
            // The end comes at the tail length after the last input.
            EXPECT_EQ(d.ulBlocks, room.pReverb->TailLength() + 1);
        }
        std::printf("%-28s %8.2f %10.3f %10.3f %7u\n", r.name.c_str(), r.decay, measured[1].t60,
                    measured[0].t60, measured[1].ulBlocks);
    }
}

TEST_F(ReverbTest, PositionsTailAndLineLengthsAt44100)
{
    Room room(1);
    EXPECT_EQ(room.pReverb->InputLength(), 44032u);
    GlobalReverbParams p = kGlobalReverbOff;
    p.ReflectionsDelay = 0.0f;
    p.ReverbDelay = 0.0f;
    p.DecayTime = 2.0f;
    p.DecayHFRatio = 0.5f;
    room.I3DL2(p);
    // The reflection offsets scaled by 4 behind the write position (0), on multiples of 16.
    const ULONG left[4] = {40, 72, 128, 168}, right[4] = {40, 88, 112, 144};
    for (ULONG i = 0; i < 4; i++)
    {
        EXPECT_EQ(room.pReverb->LeftTap(i).ulPosition, (44032 - 4 * left[i]) & ~15u) << i;
        EXPECT_EQ(room.pReverb->RightTap(i).ulPosition, (44032 - 4 * right[i]) & ~15u) << i;
        EXPECT_EQ(room.pReverb->LateTap(i).ulPosition, (44032 - 4 * left[i]) & ~15u) << i;
        EXPECT_EQ(room.pReverb->LineRead(i) % 8, 0u);
    }
    // Tail: 1.25 x 2.0 s x 44100 / 128 blocks; a ratio of 1.5 uses 3.0 s.
    EXPECT_EQ(room.pReverb->TailLength(), 861u);
    p.DecayHFRatio = 1.5f;
    room.I3DL2(p);
    EXPECT_EQ(room.pReverb->TailLength(), 1291u);
    // Size 2.0 uses 5 (S + 1) / 330, size 10.0 (S + 15) / 330 (the unspread line 1).
    struct
    {
        float decay, density, size;
    } sizes[] = {{1.4f, 100.0f, 2.0f}, {3.0f, 100.0f, 10.0f}};
    for (auto s : sizes)
    {
        p.DecayTime = s.decay;
        p.Density = s.density;
        room.I3DL2(p);
        ASSERT_NEAR(room.pListener->Block().flEnvironmentSize, s.size, 1e-4);
        double expect = kRate * (s.size < 2.5 ? 5.0 * (s.size + 1) / 330.0 : (s.size + 15.0) / 330.0);
        EXPECT_NEAR(room.pReverb->LineDelay(1), expect, 0.5) << s.size;
        EXPECT_NEAR(room.pReverb->LineDelay(0), expect * 1.746, 1.0) << s.size;
    }
}

TEST_F(ReverbTest, LineMixKeepsTheEnergyAtLineGainOne)
{
    Room room(1);
    GlobalReverbParams p = kGlobalReverbOff;
    p.Room = 0;
    p.Reverb = 0;
    p.DecayTime = 5.0f;
    p.ReflectionsDelay = 0.0f;
    p.ReverbDelay = 0.0f;
    room.I3DL2(p);
    CReverbFloat* r = static_cast<CReverbFloat*>(room.pReverb);
    for (ULONG i = 0; i < 4; i++)
        r->Record(i).flLineGain = 1.0f;
    float impulse[kBlock] = {}, zeros[kBlock] = {}, out[4][kBlock];
    impulse[3] = 10000.0f;
    room.Block(impulse, zeros, 1, out);
    // Energy in flight: the lines between their read and write positions, plus the blocks just read.
    auto energy = [&] {
        double e = 0;
        ULONG n = room.pReverb->InputLength();
        for (ULONG i = 0; i < 4; i++)
        {
            for (ULONG k = room.pReverb->LineRead(i); k != room.pReverb->LateWrite(); k = (k + 1) % n)
                e += double(r->Line(i)[k]) * r->Line(i)[k];
            for (ULONG k = 0; k < kBlock; k++)
                e += double(r->Block(i)[k]) * r->Block(i)[k];
        }
        return e;
    };
    // Past the late taps' reach nothing enters; from then on the energy stays.
    for (ULONG b = 0; b < 10; b++)
        room.Block(zeros, zeros, 1, out);
    double e0 = energy();
    EXPECT_GT(e0, 1e6);
    for (ULONG b = 0; b < 200; b++)
        room.Block(zeros, zeros, 1, out);
    EXPECT_NEAR(energy() / e0, 1.0, 1e-4);
}

// The same noise through both variants, parameters whose fixed-point filters are nearly flat.
TEST_F(ReverbTest, FixedAgreesWithFloatAbove40dB)
{
    GlobalReverbParams p = g_aI3DL2Presets[1].values; // generic
    p.RoomHF = 0;
    p.DecayHFRatio = 1.0f;
    Room a(1), b(0);
    a.I3DL2(p);
    b.I3DL2(p);
    // Low tones, where the fixed variant's input and loop low-passes leave the level as the float gains do.
    double signal = 0, error = 0;
    for (ULONG blk = 0; blk < 700; blk++)
    {
        float l[kBlock], r[kBlock], oa[4][kBlock], ob[4][kBlock];
        for (ULONG k = 0; k < kBlock; k++)
        {
            double t = double(blk * kBlock + k) / kRate;
            double v =
                6000.0 * std::sin(2 * M_PI * 110.0 * t) + 4000.0 * std::sin(2 * M_PI * 230.0 * t + 1.0);
            l[k] = blk < 200 ? std::round(float(v)) : 0.0f;
            r[k] = blk < 200 ? std::round(float(0.7 * v)) : 0.0f;
        }
        a.Block(l, r, blk < 200, oa);
        b.Block(l, r, blk < 200, ob);
        for (ULONG i = 0; i < 4; i++)
            for (ULONG k = 0; k < kBlock; k++)
            {
                signal += double(oa[i][k]) * oa[i][k];
                error += double(oa[i][k] - ob[i][k]) * (oa[i][k] - ob[i][k]);
            }
    }
    double snr = 10 * std::log10(signal / error);
    std::printf("fixed against float: SNR %.1f dB\n", snr);
    EXPECT_GT(snr, 40.0);
}

// A loud input saturates in the fixed variant's 16-bit input lines instead of wrapping.
TEST_F(ReverbTest, LoudFixedInputSaturates)
{
    Room room(0);
    GlobalReverbParams p = g_aI3DL2Presets[1].values;
    room.I3DL2(p);
    float loud[kBlock], quiet[kBlock], out[4][kBlock], ref[4][kBlock];
    for (ULONG k = 0; k < kBlock; k++)
        loud[k] = 70000.0f, quiet[k] = 32767.0f; // 70000 wraps to 4464 in the low 16 bits
    Room twin(0);
    twin.I3DL2(p);
    double diff = 0;
    for (ULONG blk = 0; blk < 40; blk++)
    {
        room.Block(loud, loud, 1, out);
        twin.Block(quiet, quiet, 1, ref);
        for (ULONG i = 0; i < 4; i++)
            for (ULONG k = 0; k < kBlock; k++)
                diff = std::max(diff, double(std::fabs(out[i][k] - ref[i][k])));
    }
    EXPECT_EQ(diff, 0.0);
}

// The wet planes of a tone and noise written as a float WAV and read back by sox: no NaN, no clipping
// (peak below full scale), no DC.
TEST_F(ReverbTest, WetPlanesAreCleanBySoxStats)
{
    HV_REQUIRE_ORACLE(std::system("sox --version >/dev/null 2>&1") == 0, "sox");
    for (ULONG ulFloat : {1u, 0u})
    {
        SCOPED_TRACE(ulFloat ? "float" : "fixed");
        Room room(ulFloat);
        room.I3DL2(FindI3DL2Preset("concert hall")->values);
        std::mt19937 rng(9);
        std::normal_distribution<float> noise(0.0f, 2000.0f);
        std::vector<float> interleaved;
        for (ULONG blk = 0; blk < 1400; blk++)
        {
            float l[kBlock], r[kBlock], o[4][kBlock];
            for (ULONG k = 0; k < kBlock; k++)
            {
                double t = double(blk * kBlock + k) / kRate;
                float tone = float(8000.0 * std::sin(2 * M_PI * 440.0 * t));
                l[k] = blk < 700 ? tone + noise(rng) : 0.0f;
                r[k] = blk < 700 ? tone - noise(rng) : 0.0f;
            }
            room.Block(l, r, blk < 700, o);
            for (ULONG k = 0; k < kBlock; k++)
                for (ULONG i = 0; i < 4; i++)
                    interleaved.push_back(o[i][k] / 32768.0f);
        }
        std::string path = ScratchPath("wet_" + std::to_string(ulFloat) + ".wav");
        ASSERT_TRUE(
            WriteTestWav(path, 3, 4, kRate, 32, interleaved.data(), uint32_t(interleaved.size() * 4)));
        std::string cmd = "sox " + path + " -n stats 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string text;
        char line[512];
        while (std::fgets(line, sizeof(line), p))
            text += line;
        std::remove(path.c_str());
        ASSERT_EQ(pclose(p), 0) << text;
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
        auto field = [&](const char* name) {
            size_t at = text.find(name);
            EXPECT_NE(at, std::string::npos) << name;
            std::vector<double> v;
            if (at == std::string::npos)
                return v;
            std::string rest =
                text.substr(at + std::strlen(name), text.find('\n', at) - at - std::strlen(name));
            char* q = rest.data();
            for (;;)
            {
                char* end;
                double d = std::strtod(q, &end);
                if (end == q)
                    break;
                v.push_back(d);
                q = end;
            }
            return v;
        };
        std::vector<double> dc = field("DC offset"), peak = field("Pk lev dB");
        ASSERT_EQ(dc.size(), 5u) << text; // overall and four channels
        for (double d : dc)
            EXPECT_LT(std::fabs(d), 2e-3) << text;
        for (double d : peak)
            EXPECT_LT(d, -0.1) << text;    // below full scale: nothing clipped
        EXPECT_GT(peak[0], -40.0) << text; // and there is a wet signal
    }
}
} // namespace
