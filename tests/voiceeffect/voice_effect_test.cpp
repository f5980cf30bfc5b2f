// The voice effect on an engine of each processor path: the level words, the setters' limits and
// refusals, the untouched data while off, the one-block delay of the interleaved entry points for any call
// size, the 7/8 mix, and injected allocation failures while switching on.
#include <gtest/gtest.h>

#include <ksim.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "../engine_core/engine_fixture.h"
#include "MicEcho.h"
#include "MixerMath.h"
#include "VoiceEffectObject.h"
#include "output/PitchShifter.h"

namespace
{

constexpr LONG dB = 65536;

// The engine on the fixed-point path (the default with MMX) or, with MMX hidden from CPUID, on the float
// path.
class VoiceEffectTest : public EngineTest, public testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        if (GetParam())
        {
            int regs[4];
            __cpuid(regs, 1);
            regs[3] &= ~(1 << 23); // no MMX
            KsimSetCpuidOverride(1, regs);
        }
        ASSERT_EQ(CreateSoundEngine(&m_pEngine, &m_Host, nullptr), S_OK);
        KsimClearCpuidOverrides();
        m_pImpl = static_cast<CSoundEngine*>(m_pEngine);
        ASSERT_EQ(m_pImpl->FloatPath(), GetParam() ? 1u : 0u);
        CVoiceEffect* p = nullptr;
        ASSERT_EQ(m_pEngine->CreateVoiceEffect(&p), S_OK);
        m_pEffect = static_cast<CVoiceEffectObject*>(p);
    }
    void TearDown() override
    {
        if (m_pEffect)
        {
            EXPECT_EQ(m_pEffect->Release(), 0u);
        }
        EngineTest::TearDown();
    }

    CVoiceEffectObject* m_pEffect = nullptr;
};

std::string PathName(const testing::TestParamInfo<bool>& info)
{
    return info.param ? "Float" : "Fixed";
}

TEST_P(VoiceEffectTest, LevelWordsAndWhatEachSetterAndPresetGivesTheChain)
{
    struct Row
    {
        const char* what;
        LONG level;
        ULONG word;
    };
    // 16 x the Q10 gain, capped: 0 below -100 dB, 1024 at 0 dB, 1820 at +5 dB, 4076 at +12 dB.
    const Row rows[] = {
        {"-100 dB", -100 * dB, 0},   {"-96 dB (preset 0)", -96 * dB, 0},  {"-6 dB", -6 * dB, 8208},
        {"0 dB", 0, 16384},          {"+5 dB (preset 2)", 5 * dB, 29120}, {"+12 dB", 12 * dB, 65216},
        {"+13 dB", 13 * dB, 0xFFFF}, {"+23 dB", 23 * dB, 0xFFFF}};
    if (!GetParam())
        std::printf("%-20s %10s %8s\n", "echo level", "Q10 gain", "word");
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(m_pEffect->SetEchoLevel(r.level), S_OK);
        EXPECT_EQ(m_pEffect->EchoLevelWord(), r.word);
        EXPECT_EQ(m_pEffect->AppliedLevelWord(), r.word);
        if (!GetParam())
            std::printf("%-20s %10d %8u\n", r.what, int(DbToGainQ10(r.level)), unsigned(r.word));
    }

    // Untouched object: no mode, no preset, switches off.
    EXPECT_EQ(m_pEffect->Mode(), -1);
    EXPECT_EQ(m_pEffect->Preset(), -1);
    EXPECT_EQ(m_pEffect->EchoSwitch() | m_pEffect->KeyShiftSwitch() | m_pEffect->Enabled(), 0u);

    EXPECT_EQ(m_pEffect->SetKeyShift(20), S_OK);
    EXPECT_EQ(m_pEffect->KeyShift(), 12);
    EXPECT_EQ(m_pEffect->SetKeyShift(-13), S_OK);
    EXPECT_EQ(m_pEffect->KeyShift(), -12);

    // Mode 1 without a preset: the stored level and key (the preset row -1 does not exist).
    ASSERT_EQ(m_pEffect->SetEchoLevel(0), S_OK);
    ASSERT_EQ(m_pEffect->SetMode(1), S_OK);
    EXPECT_EQ(m_pEffect->AppliedLevelWord(), 16384u);
    EXPECT_EQ(m_pEffect->AppliedKeyShift(), -12);
    EXPECT_EQ(m_pEffect->EchoSwitch(), 1u);
    EXPECT_EQ(m_pEffect->KeyShiftSwitch(), 1u);

    struct PresetRow
    {
        ULONG word;
        LONG key;
    };
    const PresetRow presets[] = {{0, 0}, {16384, -6}, {29120, 10}, {16384, -3}, {16384, 5}};
    for (ULONG i = 0; i < 5; i++)
    {
        SCOPED_TRACE(testing::Message() << "preset " << i);
        EXPECT_EQ(m_pEffect->SetPreset(i), S_OK);
        EXPECT_EQ(m_pEffect->AppliedLevelWord(), presets[i].word);
        EXPECT_EQ(m_pEffect->AppliedKeyShift(), presets[i].key);
    }
    // The stored level and key stay.
    EXPECT_EQ(m_pEffect->EchoLevelWord(), 16384u);
    EXPECT_EQ(m_pEffect->KeyShift(), -12);

    // Refused, and nothing changes.
    EXPECT_EQ(m_pEffect->SetMode(2), E_INVALIDARG);
    EXPECT_EQ(m_pEffect->SetMode(ULONG(-1)), E_INVALIDARG);
    EXPECT_EQ(m_pEffect->SetPreset(5), E_INVALIDARG);
    EXPECT_EQ(m_pEffect->SetPreset(ULONG(-1)), E_INVALIDARG);
    EXPECT_EQ(m_pEffect->Mode(), 1);
    EXPECT_EQ(m_pEffect->Preset(), 4);
    EXPECT_EQ(m_pEffect->AppliedLevelWord(), 16384u);
    EXPECT_EQ(m_pEffect->AppliedKeyShift(), 5);

    // Mode 0: echo at the stored level, no key shift.
    ASSERT_EQ(m_pEffect->SetEchoLevel(-6 * dB), S_OK);
    ASSERT_EQ(m_pEffect->SetMode(0), S_OK);
    EXPECT_EQ(m_pEffect->AppliedLevelWord(), 8208u);
    EXPECT_EQ(m_pEffect->EchoSwitch(), 1u);
    EXPECT_EQ(m_pEffect->KeyShiftSwitch(), 0u);

    // Switched on, the chain gets the mode's values; a level set while on reaches it with the next block.
    ASSERT_EQ(m_pEffect->SetEnable(1), S_OK);
    ASSERT_NE(m_pEffect->Echo(), nullptr);
    EXPECT_EQ(m_pEffect->Echo()->LevelWord(), 8208u);
    EXPECT_EQ(m_pEffect->SetEnable(1), S_OK) << "on again changes nothing";
    ASSERT_EQ(m_pEffect->SetEchoLevel(5 * dB), S_OK);
    std::vector<SHORT> l(128), r(128);
    ASSERT_EQ(m_pEffect->Process(l.data(), r.data(), 1), S_OK);
    EXPECT_EQ(m_pEffect->Echo()->LevelWord(), 29120u);
    ASSERT_EQ(m_pEffect->SetPreset(2), S_OK);
    ASSERT_EQ(m_pEffect->SetMode(1), S_OK);
    ASSERT_EQ(m_pEffect->Process(l.data(), r.data(), 1), S_OK);
    EXPECT_EQ(m_pEffect->PitchShifter()->RequestedKey(), 10);
    ASSERT_EQ(m_pEffect->SetEnable(0), S_OK);
    EXPECT_EQ(m_pEffect->Echo(), nullptr);
    EXPECT_EQ(m_pEffect->PitchShifter(), nullptr);
}

TEST_P(VoiceEffectTest, WhileOffEveryEntryPointLeavesTheDataUntouched)
{
    std::vector<SHORT> s16(2 * 300), l(128), r(128);
    std::vector<LONG> s32(2 * 300);
    for (size_t i = 0; i < s16.size(); i++)
    {
        s16[i] = SHORT(i * 37 - 5000);
        s32[i] = LONG(i * 123457 - 40000000);
    }
    for (size_t i = 0; i < 128; i++)
        l[i] = SHORT(i * 11), r[i] = SHORT(-LONG(i) * 13);
    const auto s16Before = s16, lBefore = l, rBefore = r;
    const auto s32Before = s32;
    for (int round = 0; round < 2; round++)
    {
        SCOPED_TRACE(round ? "switched on and off again" : "never switched on");
        ASSERT_EQ(m_pEffect->SetMode(0), S_OK);
        EXPECT_EQ(m_pEffect->ProcessInterleaved16(s16.data(), 300, 1), S_OK);
        EXPECT_EQ(m_pEffect->ProcessInterleaved32(s32.data(), 300, 1), S_OK);
        EXPECT_EQ(m_pEffect->Process(l.data(), r.data(), 1), S_OK);
        EXPECT_EQ(s16, s16Before);
        EXPECT_EQ(s32, s32Before);
        EXPECT_EQ(l, lBefore);
        EXPECT_EQ(r, rBefore);
        ASSERT_EQ(m_pEffect->SetEnable(1), S_OK);
        ASSERT_EQ(m_pEffect->SetEnable(0), S_OK);
    }
}

// With both switches off the interleaved paths are a pure delay of one block.
TEST_P(VoiceEffectTest, InterleavedPathsDelayByOneBlockForAnyCallSize)
{
    const ULONG total = 1200;
    for (ULONG call : {1u, 100u, 128u, 300u})
    {
        for (int wide = 0; wide < 2; wide++)
        {
            SCOPED_TRACE(testing::Message()
                         << "calls of " << call << (wide ? " frames, 32-bit" : " frames, 16-bit"));
            // A fresh effect each time: the first block out is the zeroed work area.
            CVoiceEffect* p = nullptr;
            ASSERT_EQ(m_pEngine->CreateVoiceEffect(&p), S_OK);
            CVoiceEffectObject* e = static_cast<CVoiceEffectObject*>(p);
            ASSERT_EQ(e->SetEnable(1), S_OK);
            std::vector<LONG> in(2 * total), out;
            for (ULONG f = 0; f < total; f++)
            {
                in[2 * f] = LONG(f + 1) * 17 % 30000;
                in[2 * f + 1] = -LONG(f + 1) * 23 % 30000;
            }
            for (ULONG at = 0; at < total; at += call)
            {
                const ULONG n = std::min(call, total - at);
                if (wide)
                {
                    std::vector<LONG> b(2 * n);
                    for (ULONG i = 0; i < 2 * n; i++)
                        b[i] = in[2 * at + i] * 65536 + 0x1234; // the low bits go
                    ASSERT_EQ(e->ProcessInterleaved32(b.data(), n, 1), S_OK);
                    for (ULONG i = 0; i < 2 * n; i++)
                    {
                        EXPECT_EQ(b[i] & 0xFFFF, 0) << "the lower 16 bits are zero";
                        out.push_back(b[i] >> 16);
                    }
                }
                else
                {
                    std::vector<SHORT> b(2 * n);
                    for (ULONG i = 0; i < 2 * n; i++)
                        b[i] = SHORT(in[2 * at + i]);
                    ASSERT_EQ(e->ProcessInterleaved16(b.data(), n, 1), S_OK);
                    out.insert(out.end(), b.begin(), b.end());
                }
            }
            ASSERT_EQ(out.size(), in.size());
            ULONG bad = 0;
            for (ULONG f = 0; f < total; f++)
                for (ULONG c = 0; c < 2; c++)
                {
                    const LONG want = f < 128 ? 0 : in[2 * (f - 128) + c];
                    bad += out[2 * f + c] != want;
                }
            EXPECT_EQ(bad, 0u) << "samples other than the input of 128 frames earlier";
            EXPECT_EQ(e->FillCount(), total % 128);
            EXPECT_EQ(e->Release(), 0u);
        }
    }
}

// Switched off and on, the fill position stays and the fresh work area is zeroed: still one block of delay.
TEST_P(VoiceEffectTest, TheFillCountSurvivesSwitchingOffAndOn)
{
    ASSERT_EQ(m_pEffect->SetEnable(1), S_OK);
    std::vector<SHORT> a(2 * 100, 1000);
    ASSERT_EQ(m_pEffect->ProcessInterleaved16(a.data(), 100, 0), S_OK);
    ASSERT_EQ(m_pEffect->SetEnable(0), S_OK);
    ASSERT_EQ(m_pEffect->SetEnable(1), S_OK);
    EXPECT_EQ(m_pEffect->FillCount(), 100u);
    std::vector<SHORT> b(2 * 300);
    for (ULONG f = 0; f < 300; f++)
        b[2 * f] = b[2 * f + 1] = SHORT(f + 1);
    const auto in = b;
    ASSERT_EQ(m_pEffect->ProcessInterleaved16(b.data(), 300, 0), S_OK);
    // The 28 frames that end the first block are the zeroed area; the block that follows holds the 100
    // zeroed frames before them, then b: one block of delay.
    for (ULONG f = 0; f < 300; f++)
        ASSERT_EQ(b[2 * f], f < 128 ? 0 : SHORT(f - 127)) << "frame " << f;
}

TEST_P(VoiceEffectTest, MixFlagScalesTheMicrophoneBySevenEighthsBesideASilentEcho)
{
    // Preset 0: echo level word 0, key 0; the key switch off so the block is the echo alone.
    ASSERT_EQ(m_pEffect->SetPreset(0), S_OK);
    ASSERT_EQ(m_pEffect->SetMode(1), S_OK);
    ASSERT_EQ(m_pEffect->SetKeyShiftEnable(0), S_OK);
    ASSERT_EQ(m_pEffect->SetEnable(1), S_OK);
    ASSERT_EQ(m_pEffect->Echo()->LevelWord(), 0u);
    struct Case
    {
        SHORT in;
        ULONG mix;
        SHORT out;
    };
    const Case cases[] = {
        {32767, 1, 28671}, {-32768, 1, -28672}, {1000, 1, 875}, {32767, 0, 0}, {-1234, 0, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.in << (c.mix ? " mixed" : " wet only"));
        std::vector<SHORT> l(128, c.in), r(128, c.in);
        for (int block = 0; block < 20; block++)
        {
            std::fill(l.begin(), l.end(), c.in);
            std::fill(r.begin(), r.end(), c.in);
            ASSERT_EQ(m_pEffect->Process(l.data(), r.data(), c.mix), S_OK);
        }
        EXPECT_EQ(l, std::vector<SHORT>(128, c.out));
        EXPECT_EQ(r, std::vector<SHORT>(128, c.out));
    }
}

// A wet-only click shows the echo: nothing before the chain's delay, then the room at the level word.
TEST_P(VoiceEffectTest, TheEchoOfAClickFollowsTheLevelWord)
{
    auto Energy = [&](LONG level) {
        CVoiceEffect* p = nullptr;
        EXPECT_EQ(m_pEngine->CreateVoiceEffect(&p), S_OK);
        CVoiceEffectObject* e = static_cast<CVoiceEffectObject*>(p);
        e->SetEchoLevel(level);
        e->SetMode(0);
        EXPECT_EQ(e->SetEnable(1), S_OK);
        double energy = 0;
        ULONG first = 0;
        for (ULONG block = 0; block < 200; block++)
        {
            std::vector<SHORT> l(128), r(128);
            if (block == 0)
                for (int i = 0; i < 32; i++)
                    l[i] = r[i] = SHORT(i % 2 ? -20000 : 20000);
            e->Process(l.data(), r.data(), 0);
            for (ULONG i = 0; i < 128; i++)
            {
                energy += double(l[i]) * l[i] + double(r[i]) * r[i];
                if (!first && (l[i] || r[i]))
                    first = block * 128 + i;
            }
        }
        EXPECT_GT(first, 64u) << "the node's half block and the reflections' delay come first";
        e->Release();
        return energy;
    };
    const double e0 = Energy(0), e6 = Energy(-6 * dB);
    ASSERT_GT(e0, 0);
    EXPECT_NEAR(10 * std::log10(e6 / e0), -6.0, 0.5);
}

TEST_P(VoiceEffectTest, AllocationFailuresWhileSwitchingOnLeaveItOffWithNothingLeft)
{
    const ULONGLONG before = KsimPoolAllocationCount();
    ASSERT_EQ(m_pEffect->SetEnable(1), S_OK);
    const ULONG allocations = ULONG(KsimPoolAllocationCount() - before);
    ASSERT_EQ(m_pEffect->SetEnable(0), S_OK);
    ASSERT_GE(allocations, 10u);
    const ULONG outstanding = KsimPoolOutstandingBlocks(kEnginePoolTag);
    for (ULONG n = 1; n <= allocations; n++)
    {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations);
        KsimPoolFailNth(n);
        EXPECT_EQ(m_pEffect->SetEnable(1), E_OUTOFMEMORY);
        KsimPoolFailNth(0);
        EXPECT_EQ(m_pEffect->Enabled(), 0u);
        EXPECT_EQ(m_pEffect->Echo(), nullptr);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), outstanding);
        std::vector<SHORT> s(2 * 200, 77);
        m_pEffect->ProcessInterleaved16(s.data(), 200, 1);
        EXPECT_EQ(s, std::vector<SHORT>(2 * 200, 77)) << "off after the failure";
    }
    KsimPoolFailNth(allocations + 1);
    EXPECT_EQ(m_pEffect->SetEnable(1), S_OK);
    KsimPoolFailNth(0);
}

INSTANTIATE_TEST_SUITE_P(Paths, VoiceEffectTest, testing::Bool(), PathName);

} // namespace
