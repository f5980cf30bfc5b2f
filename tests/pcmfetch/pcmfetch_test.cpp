// PCM fetch: conversion per format and variant, interpolation arithmetic, split independence, the fold,
// the send block and WAV fixtures made by sox.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "CpuIdentification.h"
#include "MixKernels.h"
#include "PcmFetch.h"
#include "client_node.h"

namespace
{
struct FetchSetup
{
    ULONG ulChannels;
    ULONG ulBits;
    ULONG ulVariant;
    ULONG ulEngineChannels = 8;
};

ULONG ClientFrameBytes(const FetchSetup& s)
{
    return s.ulChannels * s.ulBits / 8;
}

// Runs the fetch over pull sizes; returns the output planes as doubles: mono {0}, stereo {mid, L, R},
// otherwise the eight engine planes.
std::vector<std::vector<double>> Fetch(const FetchSetup& s, std::vector<unsigned char> bytes, ULONG ulStep,
                                       const std::vector<ULONG>& pulls, ULONG ulHistoryFrames = 2048,
                                       CByteClient** ppClient = nullptr, BOOL bAvx2 = FALSE)
{
    static CByteClient* s_pLast = nullptr;
    delete s_pLast;
    s_pLast = new CByteClient(std::move(bytes), ClientFrameBytes(s), s.ulBits == 8 ? 0x80 : 0);
    if (ppClient)
    {
        *ppClient = s_pLast;
    }
    CPcmFetch fetch;
    EXPECT_EQ(fetch.Configure(s.ulChannels, s.ulBits, s.ulVariant, s.ulEngineChannels), STATUS_SUCCESS);
    EXPECT_EQ(fetch.AllocateHistory(ulHistoryFrames), STATUS_SUCCESS);
    fetch.SetStep(ulStep);
    BOOL bFloat = fetch.FloatOutput();
    ULONG ulPlanes = s.ulChannels == 1 ? 1 : s.ulChannels == 2 ? 3 : 8;
    std::vector<std::vector<double>> out(ulPlanes);
    for (ULONG n : pulls)
    {
        std::vector<float> af[8];
        std::vector<short> as[8];
        PCM_PLANES planes{};
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            af[p].assign(n, -12345.0f);
            as[p].assign(n, -12345);
            planes.apPlanes[p] = bFloat ? static_cast<PVOID>(af[p].data()) : static_cast<PVOID>(as[p].data());
        }
        if (s.ulChannels == 1)
        {
            EXPECT_EQ(fetch.Pull(s_pLast, planes.apPlanes[0], n, bAvx2), STATUS_SUCCESS);
        }
        else if (s.ulChannels == 2)
        {
            EXPECT_EQ(
                fetch.PullStereo(s_pLast, planes.apPlanes[0], planes.apPlanes[1], planes.apPlanes[2], n),
                STATUS_SUCCESS);
        }
        else
        {
            EXPECT_EQ(fetch.Pull(s_pLast, &planes, n), STATUS_SUCCESS);
        }
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            for (ULONG k = 0; k < n; k++)
            {
                out[p].push_back(bFloat ? af[p][k] : as[p][k]);
            }
        }
    }
    return out;
}

// Client sample values as the fetch sees them at 16-bit scale.
double ClientValue(const FetchSetup& s, const std::vector<unsigned char>& b, ULONG frame, ULONG ch)
{
    size_t i = (static_cast<size_t>(frame) * s.ulChannels + ch) * (s.ulBits / 8);
    if (s.ulBits == 8)
    {
        return (static_cast<int>(b[i]) - 128) * 256;
    }
    if (s.ulBits == 16)
    {
        return static_cast<short>(b[i] | (b[i + 1] << 8));
    }
    int v = static_cast<int>((static_cast<unsigned>(b[i]) << 8) | (static_cast<unsigned>(b[i + 1]) << 16) |
                             (static_cast<unsigned>(b[i + 2]) << 24));
    return static_cast<float>(v) * (1.0f / 65536.0f);
}

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> b(n);
    for (auto& x : b)
    {
        x = static_cast<unsigned char>(rng());
    }
    return b;
}

// Pull lengths of 1 to longest frames until they make at least atLeast; their sum in *pTotal.
std::vector<ULONG> RandomChunks(std::mt19937& rng, ULONG atLeast, ULONG longest, ULONG* pTotal)
{
    std::vector<ULONG> chunks;
    *pTotal = 0;
    while (*pTotal < atLeast)
    {
        ULONG n = 1 + rng() % longest;
        chunks.push_back(n);
        *pTotal += n;
    }
    return chunks;
}

long Sat16(long v)
{
    return v > 32767 ? 32767 : v < -32768 ? -32768 : v;
}

// The scalar form of a mono fetch: the output frame read at point p (16.16 frames into the client).
double MonoModel(const FetchSetup& s, const std::vector<unsigned char>& bytes, unsigned long long p)
{
    ULONG i = static_cast<ULONG>(p >> 16), w = static_cast<ULONG>(p & 0xFFFF);
    double a = ClientValue(s, bytes, i, 0), b = ClientValue(s, bytes, i + 1, 0);
    if (s.ulBits == 24)
    {
        return (static_cast<float>(0x10000 - w) * static_cast<float>(a) +
                static_cast<float>(w) * static_cast<float>(b)) *
               (1.0f / 65536.0f);
    }
    if (s.ulVariant == PCM_FETCH_FIXED)
    {
        long long v = w >> 1;
        return Sat16((static_cast<long long>(a) * (0x7FFF - v) + static_cast<long long>(b) * v) >> 15);
    }
    long long sum = static_cast<long long>(a) * (0x10000 - w) + static_cast<long long>(b) * w;
    return static_cast<double>(sum / 65536);
}
} // namespace

// At step 1.0 every accepted format converts exactly and lands on its planes; 7- and 8-channel clients
// fold on a 6-channel engine.
TEST(PcmFetchConversion, UnityStepPerChannelsBitsAndVariant)
{
    const ULONG kFrames = 48;
    for (ULONG ch : {1u, 2u, 4u, 6u, 7u, 8u})
    {
        for (ULONG bits : {8u, 16u, 24u})
        {
            for (ULONG variant : {0u, 1u})
            {
                for (ULONG engine : {6u, 8u})
                {
                    if (!CPcmFetch::IsSupported(ch, bits, engine) || (engine == 6 && ch < 7))
                    {
                        continue;
                    }
                    SCOPED_TRACE(testing::Message() << ch << " ch, " << bits << " bits, variant " << variant
                                                    << ", engine " << engine);
                    FetchSetup s{ch, bits, variant, engine};
                    auto bytes = RandomBytes((kFrames + 8) * ch * bits / 8, ch * 100 + bits + variant);
                    auto out = Fetch(s, bytes, PCM_STEP_UNITY, {kFrames});
                    bool bFloat = variant == 1 || bits == 24;
                    for (ULONG k = 0; k < kFrames; k++)
                    {
                        auto v = [&](ULONG c) { return ClientValue(s, bytes, k, c); };
                        if (ch == 1)
                        {
                            ASSERT_EQ(out[0][k], v(0));
                            continue;
                        }
                        if (ch == 2)
                        {
                            ASSERT_EQ(out[1][k], v(0));
                            ASSERT_EQ(out[2][k], v(1));
                            double mid =
                                bFloat ? static_cast<double>(static_cast<float>(
                                             (static_cast<float>(v(0)) + static_cast<float>(v(1))) * 0.5f))
                                       : static_cast<double>(
                                             (static_cast<long>(v(0)) + static_cast<long>(v(1))) / 2);
                            ASSERT_EQ(out[0][k], mid);
                            continue;
                        }
                        std::vector<double> expect(8, -12345.0);
                        if (ch == 4)
                        {
                            for (ULONG c = 0; c < 4; c++)
                            {
                                expect[c] = v(c);
                            }
                        }
                        else if (ch == 6)
                        {
                            const int map[6] = {0, 1, 4, 5, 2, 3};
                            for (ULONG c = 0; c < 6; c++)
                            {
                                expect[map[c]] = v(c);
                            }
                        }
                        else if (engine == 8)
                        {
                            const int map8[8] = {0, 1, 4, 5, 6, 7, 2, 3};
                            const int map7[7] = {0, 1, 4, 5, 2, 3, 6};
                            for (ULONG c = 0; c < ch; c++)
                            {
                                expect[ch == 8 ? map8[c] : map7[c]] = v(c);
                            }
                            if (ch == 7)
                            {
                                expect[7] = v(6);
                            }
                        }
                        else
                        {
                            expect[0] = v(0);
                            expect[1] = v(1);
                            expect[4] = v(2);
                            expect[5] = v(3);
                            if (bFloat)
                            {
                                auto f = [&](ULONG c) { return static_cast<float>(v(c)); };
                                if (ch == 8)
                                {
                                    expect[2] = f(6) * kFoldSide + f(4) * kFoldNear + f(5) * kFoldFar;
                                    expect[3] = f(7) * kFoldSide + f(5) * kFoldNear + f(4) * kFoldFar;
                                }
                                else
                                {
                                    expect[2] = f(4) * kFoldSide + f(6) * (kFoldNear + kFoldFar);
                                    expect[3] = f(5) * kFoldSide + f(6) * (kFoldNear + kFoldFar);
                                }
                            }
                            else
                            {
                                auto l = [&](ULONG c) { return static_cast<long long>(v(c)); };
                                if (ch == 8)
                                {
                                    expect[2] = Sat16((l(6) * 13893 + l(4) * 12101 + l(5) * 6807) >> 15);
                                    expect[3] = Sat16((l(7) * 13893 + l(5) * 12101 + l(4) * 6807) >> 15);
                                }
                                else
                                {
                                    expect[2] = Sat16((l(4) * 13893 + l(6) * 18908) >> 15);
                                    expect[3] = Sat16((l(5) * 13893 + l(6) * 18908) >> 15);
                                }
                            }
                        }
                        for (ULONG p = 0; p < (engine == 6 ? 6u : ch == 7 ? 8u : ch); p++)
                        {
                            ASSERT_EQ(out[p][k], expect[p]) << "plane " << p << " frame " << k;
                        }
                    }
                }
            }
        }
    }
}

TEST(PcmFetchConversion, InterpolationArithmeticOfTheVariants)
{
    // Mono 16-bit 0, 1000, 2000 at step 1.5: 15-bit weights in the fixed variant, exact in the float one.
    FetchSetup mono16{1, 16, PCM_FETCH_FIXED};
    auto bytes = Bytes16({0, 1000, 2000, 3000, 4000, 5000, 6000, 7000});
    auto fixed = Fetch(mono16, bytes, 0x18000, {2});
    EXPECT_EQ(fixed[0], (std::vector<double>{0, 1499}));
    mono16.ulVariant = PCM_FETCH_FLOAT;
    auto flt = Fetch(mono16, bytes, 0x18000, {2});
    EXPECT_EQ(flt[0], (std::vector<double>{0.0, 1500.0}));

    // Negative halves: the fixed variant floors, the float variant truncates toward zero.
    FetchSetup stereo{2, 16, PCM_FETCH_FIXED};
    auto neg = Bytes16({-1, -1, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2});
    EXPECT_EQ(Fetch(stereo, neg, 0x8000, {2})[1][1], -2);
    stereo.ulVariant = PCM_FETCH_FLOAT;
    EXPECT_EQ(Fetch(stereo, neg, 0x8000, {2})[1][1], -1);

    // 24-bit extremes.
    FetchSetup mono24{1, 24, PCM_FETCH_FIXED};
    auto out24 =
        Fetch(mono24, Bytes24({0x7FFFFF, static_cast<int>(0x800000), 0, 0, 0, 0}), PCM_STEP_UNITY, {2});
    EXPECT_EQ(out24[0], (std::vector<double>{32767.99609375, -32768.0}));

    // 8-bit at unity: (x - 128) x 256 exactly, in both variants.
    for (ULONG variant : {0u, 1u})
    {
        FetchSetup mono8{1, 8, variant};
        auto out8 = Fetch(mono8, {0, 128, 255, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
                          PCM_STEP_UNITY, {4});
        EXPECT_EQ(out8[0], (std::vector<double>{-32768, 0, 32512, -32512}));
    }
}

TEST(PcmFetchConversion, SevenAndEightChannelPlacement)
{
    // A 7-channel client on an 8-channel engine: channel 6 on both back planes.
    FetchSetup s7{7, 16, PCM_FETCH_FIXED, 8};
    std::vector<short> f7;
    for (int k = 0; k < 20; k++)
    {
        for (int c = 0; c < 7; c++)
        {
            f7.push_back(static_cast<short>(100 * (c + 1)));
        }
    }
    auto out7 = Fetch(s7, Bytes16(f7), PCM_STEP_UNITY, {8});
    EXPECT_EQ(out7[6][0], 700);
    EXPECT_EQ(out7[7][0], 700);
    EXPECT_EQ(out7[2][0], 500);
    EXPECT_EQ(out7[4][0], 300);

    // With 6 engine channels, an 8-channel client with only c6 = 32767 gives plane 2 = 13892.
    FetchSetup s8{8, 16, PCM_FETCH_FIXED, 6};
    std::vector<short> f8(8 * 20, 0);
    for (int k = 0; k < 20; k++)
    {
        f8[k * 8 + 6] = 32767;
    }
    auto out8 = Fetch(s8, Bytes16(f8), PCM_STEP_UNITY, {8});
    EXPECT_EQ(out8[2][0], 13892);
    EXPECT_EQ(out8[3][0], 0);
}

// The output does not depend on how a pull is split: random steps and chunk sequences against one pull and
// against a scalar model of the common frame.
TEST(PcmFetchSplit, RandomStepsAndChunks)
{
    std::mt19937 rng(7);
    const FetchSetup setups[] = {{1, 16, 0}, {1, 16, 1},    {1, 8, 0},  {1, 8, 1},  {1, 24, 0},
                                 {2, 16, 0}, {2, 8, 1},     {2, 24, 1}, {4, 16, 0}, {6, 16, 1},
                                 {6, 24, 0}, {8, 16, 0, 6}, {7, 24, 1}};
    for (const FetchSetup& s : setups)
    {
        for (int trial = 0; trial < 6; trial++)
        {
            ULONG ulStep = 0x1000 + rng() % 0x9F000;
            if (trial == 0)
            {
                ulStep = PCM_STEP_UNITY;
            }
            ULONG total = 0;
            std::vector<ULONG> chunks = RandomChunks(rng, 600, 130, &total);
            SCOPED_TRACE(testing::Message() << s.ulChannels << " ch " << s.ulBits << " bits variant "
                                            << s.ulVariant << " step 0x" << std::hex << ulStep);
            size_t need = (static_cast<size_t>(total) * ulStep >> 16) + 64;
            auto bytes = RandomBytes(need * ClientFrameBytes(s), trial + 31 * s.ulChannels);
            auto whole = Fetch(s, bytes, ulStep, {total});
            auto split = Fetch(s, bytes, ulStep, chunks, 1400);
            ASSERT_EQ(whole, split);

            if (s.ulChannels != 1 || ulStep == PCM_STEP_UNITY)
            {
                continue;
            }
            // Scalar model of the mono converters.
            unsigned long long p = 0;
            for (ULONG k = 0; k < total; k++, p += ulStep)
            {
                ASSERT_EQ(whole[0][k], MonoModel(s, bytes, p)) << "frame " << k;
            }
        }
    }
}

// Steps within 1/8 of unity (the Doppler range, read eight frames a step along a run of held frames, or
// sixteen with AVX2 inside the pass's save) on both sides, up to the largest drift of a frame within a step
// and just past it, against the scalar form: random and full-scale samples (runs of -32768 and 32767, the
// multiply-add's extreme products), and a walk whose frame differences all fit 16 bits, up to -32768 and
// 32767 (the float variant's 16-bit lanes), pulls of every length so that steps start at every fraction.
TEST(PcmFetchMono16, NearUnityStepsMatchTheScalarForm)
{
    const ULONG kSteps[] = {0x10000 - 0x2001, 0x10000 - 0x2000, 0x10000 - 0x1235, 0x10000 - 1,
                            0x10001,          0x10000 + 0x0FFF, 0x10000 + 0x2000, 0x10000 + 0x2001};
    std::mt19937 rng(11);
    // The AVX2 read runs where the processor has it, inside a save of the AVX state (as in the pass).
    struct CAvxSave
    {
        XSTATE_SAVE save;
        const bool bHeld = (GetCpuVectorExtensions() & CPU_VECTOR_AVX2) != 0 &&
                           NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save));
        ~CAvxSave()
        {
            if (bHeld)
            {
                KeRestoreExtendedProcessorState(&save);
            }
        }
    } avx;
    for (auto [variant, bAvx2] : {std::pair{PCM_FETCH_FIXED, FALSE}, std::pair{PCM_FETCH_FLOAT, FALSE},
                                  std::pair{PCM_FETCH_FIXED, TRUE}})
    {
        if (bAvx2 && !avx.bHeld)
        {
            continue;
        }
        const FetchSetup s{1, 16, variant};
        for (ULONG ulStep : kSteps)
        {
            SCOPED_TRACE(testing::Message() << "variant " << variant << (bAvx2 ? " avx2" : "") << " step 0x"
                                            << std::hex << ulStep);
            ULONG total = 0;
            std::vector<ULONG> chunks = RandomChunks(rng, 1500, 70, &total);
            size_t frames = (static_cast<size_t>(total) * ulStep >> 16) + 64;
            auto bytes = RandomBytes(frames * 2, ulStep);
            auto Put = [&](size_t f, int v) {
                bytes[2 * f] = static_cast<unsigned char>(v & 0xFF);
                bytes[2 * f + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
            };
            for (size_t f = 200; f < 500 && f < frames; f++)
            {
                Put(f, (f / 5) % 3 == 0 ? -32768 : (f / 7) % 2 ? 32767 : -32768);
            }
            // From 600 on: steps of up to a half scale, every 37th the largest that fits either way.
            int v = 0;
            for (size_t f = 600; f < frames; f++)
            {
                int d = f % 37 == 0 ? (v < 0 ? 32767 : -32768) : static_cast<int>(rng() % 65536) - 32768;
                v = std::clamp(v + d, -32768, 32767);
                Put(f, v);
            }
            auto out = Fetch(s, bytes, ulStep, chunks, 300, nullptr, bAvx2);
            unsigned long long p = 0;
            for (ULONG k = 0; k < total; k++, p += ulStep)
            {
                ASSERT_EQ(out[0][k], MonoModel(s, bytes, p)) << "frame " << k;
            }
        }
    }
}

TEST(PcmFetchMono16, DirectPullAndDecimation)
{
    FetchSetup s{1, 16, PCM_FETCH_FIXED};
    std::vector<short> v;
    for (int i = 0; i < 400; i++)
    {
        v.push_back(static_cast<short>(i * 37 - 5000));
    }
    CByteClient* pClient = nullptr;
    auto out = Fetch(s, Bytes16(v), PCM_STEP_UNITY, {128, 128}, 2048, &pClient);
    EXPECT_EQ(pClient->m_ulPulled, 256u); // straight into the destination, no read-ahead
    EXPECT_EQ(pClient->m_ulCalls, 2u);
    for (int k = 0; k < 256; k++)
    {
        ASSERT_EQ(out[0][k], v[k]);
    }
    auto dec = Fetch(s, Bytes16(v), 0x20000, {16, 32, 64});
    for (int k = 0; k < 112; k++)
    {
        ASSERT_EQ(dec[0][k], v[2 * k]) << k;
    }
}

// The mixed pull of a mono 16-bit client on the float variant gives the bits of Pull and then the two-plane
// mix, over chunks of a small history, between plain pulls and across a stepped stretch (which it declines,
// reading nothing, so the plain pull that follows is where a fetch without it would be).
TEST(PcmFetchMono16, MixedPullIsPullThenMix)
{
    std::mt19937 rng(11);
    std::vector<short> v(4000);
    for (auto& x : v)
    {
        x = static_cast<short>(rng());
    }
    CByteClient mixedClient(Bytes16(v), 2), plainClient(Bytes16(v), 2);
    CPcmFetch mixed, plain;
    for (CPcmFetch* p : {&mixed, &plain})
    {
        ASSERT_EQ(p->Configure(1, 16, PCM_FETCH_FLOAT, 2), STATUS_SUCCESS);
        ASSERT_EQ(p->AllocateHistory(40), STATUS_SUCCESS); // 35 frames a chunk
    }
    std::vector<float> a(200), b(200), refA(200), refB(200), block(200);
    for (size_t i = 0; i < a.size(); i++)
    {
        a[i] = refA[i] = static_cast<float>(i) * 0.37f;
        b[i] = refB[i] = static_cast<float>(i) * -1.9f;
    }
    struct Step
    {
        ULONG ulFrames;
        ULONG ulStep;
        BOOL bAccumulateA, bAccumulateB;
        BOOL bMixed; // the mixed fetch uses PullMixPair (else both pull)
    };
    const Step steps[] = {{128, PCM_STEP_UNITY, FALSE, TRUE, TRUE}, {128, PCM_STEP_UNITY, TRUE, TRUE, TRUE},
                          {77, PCM_STEP_UNITY, TRUE, FALSE, FALSE}, {35, PCM_STEP_UNITY, TRUE, TRUE, TRUE},
                          {100, 0x11234, TRUE, TRUE, TRUE},         {100, 0x11234, TRUE, TRUE, FALSE},
                          {1, PCM_STEP_UNITY, FALSE, FALSE, TRUE},  {150, PCM_STEP_UNITY, TRUE, TRUE, TRUE}};
    for (const Step& st : steps)
    {
        SCOPED_TRACE(testing::Message() << st.ulFrames << " frames, step 0x" << std::hex << st.ulStep);
        mixed.SetStep(st.ulStep);
        plain.SetStep(st.ulStep);
        ASSERT_EQ(plain.Pull(&plainClient, block.data(), st.ulFrames), STATUS_SUCCESS);
        MixFloatGain2(refA.data(), refB.data(), block.data(), st.ulFrames, 0.61f, -0.25f, st.bAccumulateA,
                      st.bAccumulateB);
        const AUDIO_MIX_PAIR mix = {a.data(),        b.data(), 0.61f, -0.25f, st.bAccumulateA,
                                    st.bAccumulateB, nullptr,  0,     0};
        // Unity steps with no fraction left mix; a stepped read or a fraction declines and reads nothing.
        BOOL bCopy = st.ulStep == PCM_STEP_UNITY && mixed.Fraction() == 0;
        ULONG ulPulled = mixedClient.m_ulPulled;
        NTSTATUS status =
            st.bMixed ? mixed.PullMixPair(&mixedClient, &mix, st.ulFrames) : STATUS_NOT_IMPLEMENTED;
        ASSERT_EQ(status == STATUS_SUCCESS, st.bMixed && bCopy);
        if (status != STATUS_SUCCESS)
        {
            ASSERT_EQ(mixedClient.m_ulPulled, ulPulled);
            ASSERT_EQ(mixed.Pull(&mixedClient, block.data(), st.ulFrames), STATUS_SUCCESS);
            MixFloatGain2(a.data(), b.data(), block.data(), st.ulFrames, 0.61f, -0.25f, st.bAccumulateA,
                          st.bAccumulateB);
        }
        ASSERT_EQ(a, refA);
        ASSERT_EQ(b, refB);
        ASSERT_EQ(mixed.Fraction(), plain.Fraction());
    }
    // Only that read mixes: the fixed variant without an integer kernel, other widths and layouts decline.
    const FetchSetup declined[] = {{1, 16, PCM_FETCH_FIXED},
                                   {1, 8, PCM_FETCH_FLOAT},
                                   {1, 24, PCM_FETCH_FLOAT},
                                   {2, 16, PCM_FETCH_FLOAT}};
    for (const FetchSetup& d : declined)
    {
        CPcmFetch fetch;
        ASSERT_EQ(fetch.Configure(d.ulChannels, d.ulBits, d.ulVariant, 8), STATUS_SUCCESS);
        ASSERT_EQ(fetch.AllocateHistory(256), STATUS_SUCCESS);
        CByteClient client(RandomBytes(4096, 3), ClientFrameBytes(d));
        const AUDIO_MIX_PAIR mix = {a.data(), b.data(), 1.0f, 1.0f, FALSE, FALSE, nullptr, 0, 0};
        EXPECT_NE(fetch.PullMixPair(&client, &mix, 64), STATUS_SUCCESS);
        EXPECT_EQ(client.m_ulCalls, 0u);
    }
}

// The fixed variant's mixed pull of a straight copy gives the bits of Pull and then the integer two-plane
// mix, with or without a read ahead before it (held frames of several read aheads, a pull shorter than the
// read ahead), and the client reads of a fetch without either; a stepped stretch declines and reads nothing.
TEST(PcmFetchMono16, FixedMixedPullIsPullThenMix)
{
    std::mt19937 rng(17);
    std::vector<short> v(5000);
    for (auto& x : v)
    {
        x = static_cast<short>(rng());
    }
    v[3] = -32768;
    v[4] = 32767;
    CByteClient mixedClient(Bytes16(v), 2), plainClient(Bytes16(v), 2);
    CPcmFetch mixed, plain;
    for (CPcmFetch* p : {&mixed, &plain})
    {
        ASSERT_EQ(p->Configure(1, 16, PCM_FETCH_FIXED, 2), STATUS_SUCCESS);
        ASSERT_EQ(p->AllocateHistory(140), STATUS_SUCCESS);
    }
    const MIX_KERNELS* pRef = PortableMixKernels();
    const MIX_KERNELS* pMixer = Sse2MixKernels();
    std::vector<LONG> a(200), b(200), refA(200), refB(200);
    for (size_t i = 0; i < a.size(); i++)
    {
        a[i] = refA[i] = static_cast<LONG>(i * 0x01234567u);
        b[i] = refB[i] = static_cast<LONG>(i * 0x89ABCDEFu);
    }
    std::vector<short> block(200);
    struct Step
    {
        ULONG ulFrames;
        ULONG ulStep;
        ULONG ulAhead; // frames read ahead first (0: none)
        BOOL bAccumulateA, bAccumulateB;
        BOOL bMixed; // the mixed fetch uses PullMixPair (else both pull)
        SHORT sGainA, sGainB;
    };
    const Step steps[] = {
        {128, PCM_STEP_UNITY, 0, FALSE, TRUE, TRUE, 0x4000, -0x4000},
        {128, PCM_STEP_UNITY, 128, TRUE, TRUE, TRUE, 0x7FFF, -0x8000},
        {100, PCM_STEP_UNITY, 100, TRUE, FALSE, FALSE, 0x1234, 0x2345}, // read ahead, then the plain copy
        {60, PCM_STEP_UNITY, 60, TRUE, TRUE, TRUE, 0x3000, 0x0001},
        {40, PCM_STEP_UNITY, 90, TRUE, TRUE, TRUE, -0x2000, 0x4000},  // 50 frames stay held
        {30, PCM_STEP_UNITY, 0, FALSE, FALSE, FALSE, 0x4000, 0x4000}, // the plain copy takes 30 held
        {90, PCM_STEP_UNITY, 0, TRUE, TRUE, TRUE, 0x0100, -0x0100},   // 20 held and 70 from the client
        {100, 0x11234, 100, TRUE, TRUE, TRUE, 0x4000, 0x4000},
        {50, PCM_STEP_UNITY, 50, TRUE, TRUE, TRUE, 0x4000, 0x4000}, // held history: a fetch's own pull
        {1, PCM_STEP_UNITY, 0, FALSE, FALSE, TRUE, 0x4000, 0x4000}};
    for (const Step& st : steps)
    {
        SCOPED_TRACE(testing::Message() << st.ulFrames << " frames, step 0x" << std::hex << st.ulStep
                                        << ", ahead " << std::dec << st.ulAhead);
        BOOL bStraight = mixed.Fraction() == 0 && mixed.Fill() == 0;
        mixed.SetStep(st.ulStep);
        plain.SetStep(st.ulStep);
        ASSERT_EQ(plain.Pull(&plainClient, block.data(), st.ulFrames), STATUS_SUCCESS);
        pRef->MixInt16FixedGain2(refA.data(), refB.data(), block.data(), st.ulFrames, st.sGainA, st.sGainB,
                                 st.bAccumulateA, st.bAccumulateB);
        if (st.ulAhead)
        {
            AUDIO_CLIENT_READ read;
            mixed.ReadAhead(&mixedClient, st.ulAhead, &read);
            MakeClientRead(read);
        }
        const AUDIO_MIX_PAIR mix = {reinterpret_cast<float*>(a.data()),
                                    reinterpret_cast<float*>(b.data()),
                                    0.0f,
                                    0.0f,
                                    st.bAccumulateA,
                                    st.bAccumulateB,
                                    pMixer->MixInt16FixedGain2,
                                    st.sGainA,
                                    st.sGainB};
        ULONG ulPulled = mixedClient.m_ulPulled;
        NTSTATUS status =
            st.bMixed ? mixed.PullMixPair(&mixedClient, &mix, st.ulFrames) : STATUS_NOT_IMPLEMENTED;
        if (st.bMixed && st.ulStep == PCM_STEP_UNITY && bStraight)
        {
            ASSERT_EQ(status, STATUS_SUCCESS);
        }
        if (status != STATUS_SUCCESS)
        {
            if (st.bMixed)
            {
                ASSERT_EQ(mixedClient.m_ulPulled, ulPulled);
            }
            ASSERT_EQ(mixed.Pull(&mixedClient, block.data(), st.ulFrames), STATUS_SUCCESS);
            pRef->MixInt16FixedGain2(a.data(), b.data(), block.data(), st.ulFrames, st.sGainA, st.sGainB,
                                     st.bAccumulateA, st.bAccumulateB);
        }
        ASSERT_EQ(a, refA);
        ASSERT_EQ(b, refB);
        ASSERT_EQ(mixed.Fraction(), plain.Fraction());
        // The fetch holds at most what was read ahead and not yet taken.
        ASSERT_LE(mixedClient.m_ulPulled - plainClient.m_ulPulled, mixed.Fill());
    }
}

// A read ahead books the next pull's own client read for the caller to make earlier: booking reads nothing;
// once the caller has made the read, the pull that follows reads nothing more from the client, and the
// client reads and the output stay those of a fetch without it, a client that fails some reads included
// (silence either way). It declines (booking nothing) for a pull in several chunks; the fixed variant's
// straight copy reads exactly its frames.
TEST(PcmFetchMono16, ReadAheadIsTheNextPullsClientRead)
{
    std::mt19937 rng(5);
    std::vector<short> v(6000);
    for (auto& x : v)
    {
        x = static_cast<short>(rng());
    }
    struct Pull
    {
        ULONG ulFrames;
        ULONG ulStep;
    };
    const Pull pulls[] = {{128, PCM_STEP_UNITY}, {30, PCM_STEP_UNITY}, {30, 0x11234}, {20, 0x20000},
                          {35, 0x8000},          {30, PCM_STEP_UNITY}, {1, 0x10001},  {35, PCM_STEP_UNITY},
                          {36, PCM_STEP_UNITY},  {25, 0x18000}};
    for (ULONG ulVariant : {PCM_FETCH_FLOAT, PCM_FETCH_FIXED})
    {
        for (ULONG ulFailEvery : {0u, 3u})
        {
            CByteClient aheadClient(Bytes16(v), 2), plainClient(Bytes16(v), 2);
            aheadClient.m_ulFailEvery = plainClient.m_ulFailEvery = ulFailEvery;
            CPcmFetch ahead, plain;
            for (CPcmFetch* p : {&ahead, &plain})
            {
                ASSERT_EQ(p->Configure(1, 16, ulVariant, 2), STATUS_SUCCESS);
                ASSERT_EQ(p->AllocateHistory(40), STATUS_SUCCESS); // 35 frames a chunk at unity
            }
            BOOL bFloat = ahead.FloatOutput();
            for (const Pull& pl : pulls)
            {
                SCOPED_TRACE(testing::Message()
                             << "variant " << ulVariant << ", failing every " << ulFailEvery << ", "
                             << pl.ulFrames << " frames, step 0x" << std::hex << pl.ulStep);
                ahead.SetStep(pl.ulStep);
                plain.SetStep(pl.ulStep);
                BOOL bStraight = ulVariant == PCM_FETCH_FIXED && pl.ulStep == PCM_STEP_UNITY &&
                                 ahead.Fraction() == 0 && ahead.Fill() == 0;
                ULONG ulCalls = aheadClient.m_ulCalls;
                ULONG ulAttempts = aheadClient.m_ulCalls + aheadClient.m_ulFailCount;
                AUDIO_CLIENT_READ read;
                NTSTATUS status = ahead.ReadAhead(&aheadClient, pl.ulFrames, &read);
                ASSERT_EQ(aheadClient.m_ulCalls + aheadClient.m_ulFailCount, ulAttempts); // booked, not read
                MakeClientRead(read);
                if (pl.ulFrames > 35)
                {
                    ASSERT_NE(status, STATUS_SUCCESS);
                }
                else if (bStraight)
                {
                    ASSERT_EQ(status, STATUS_SUCCESS);
                }
                if (status != STATUS_SUCCESS)
                {
                    ASSERT_EQ(aheadClient.m_ulCalls, ulCalls);
                }
                ulCalls = aheadClient.m_ulCalls;
                std::vector<float> fa(pl.ulFrames), fp(pl.ulFrames);
                std::vector<short> sa(pl.ulFrames), sp(pl.ulFrames);
                ASSERT_EQ(
                    ahead.Pull(&aheadClient, bFloat ? static_cast<PVOID>(fa.data()) : sa.data(), pl.ulFrames),
                    STATUS_SUCCESS);
                ASSERT_EQ(
                    plain.Pull(&plainClient, bFloat ? static_cast<PVOID>(fp.data()) : sp.data(), pl.ulFrames),
                    STATUS_SUCCESS);
                if (status == STATUS_SUCCESS)
                {
                    ASSERT_EQ(aheadClient.m_ulCalls, ulCalls); // the pull found its frames held
                }
                ASSERT_EQ(fa, fp);
                ASSERT_EQ(sa, sp);
                ASSERT_EQ(aheadClient.m_ulPulled, plainClient.m_ulPulled);
                ASSERT_EQ(aheadClient.m_ulFailCount, plainClient.m_ulFailCount);
                ASSERT_EQ(ahead.Fraction(), plain.Fraction());
            }
        }
    }
}

TEST(PcmFetchSend, MonoBlockOfTheSend)
{
    struct Case
    {
        FetchSetup s;
        std::vector<short> planeValues; // per engine plane, at 16-bit scale
        double expect;
    };
    // Planes hold 1000 x (plane + 1); the LFE plane (5) never counts.
    std::vector<short> pv = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000};
    const Case cases[] = {
        {{4, 16, 0}, pv, (1000 + 2000 + 3000 + 4000) >> 1},
        {{6, 16, 0}, pv, (1000 + 2000 + 3000 + 4000 + 5000) >> 1},
        {{8, 16, 0}, pv, (1000 + 2000 + 3000 + 4000 + 5000 + 7000 + 8000) >> 2},
        {{6, 16, 1}, pv, (1000 + 2000 + 3000 + 4000 + 5000) * 0.25},
        {{4, 24, 0}, pv, (1000 + 2000 + 3000 + 4000) * 0.5},
        {{7, 24, 1}, pv, (1000 + 2000 + 3000 + 4000 + 5000 + 7000) * 0.25},
        {{7, 16, 0}, pv, (1000 + 2000 + 3000 + 4000 + 5000 + 7000 + 8000) >> 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.s.ulChannels << " ch " << c.s.ulBits << " bits v" << c.s.ulVariant);
        CPcmFetch fetch;
        ASSERT_EQ(fetch.Configure(c.s.ulChannels, c.s.ulBits, c.s.ulVariant, 8), STATUS_SUCCESS);
        ASSERT_TRUE(fetch.PrepareSend());
        bool bFloat = fetch.FloatOutput();
        std::vector<float> af[8];
        std::vector<short> as[8];
        PCM_PLANES planes{};
        for (int p = 0; p < 8; p++)
        {
            af[p].assign(16, c.planeValues[p]);
            as[p].assign(16, c.planeValues[p]);
            planes.apPlanes[p] = bFloat ? static_cast<PVOID>(af[p].data()) : static_cast<PVOID>(as[p].data());
        }
        BOOL bSendFloat = FALSE;
        const void* pBlock = fetch.SendBlock(&planes, 16, &bSendFloat);
        ASSERT_NE(pBlock, nullptr);
        EXPECT_EQ(bSendFloat, c.s.ulVariant == PCM_FETCH_FLOAT);
        double got = bSendFloat ? static_cast<const float*>(pBlock)[3] : static_cast<const short*>(pBlock)[3];
        EXPECT_EQ(got, c.expect);
    }
    // Without the scratch a multichannel send has no block.
    CPcmFetch fetch;
    ASSERT_EQ(fetch.Configure(6, 16, 0, 8), STATUS_SUCCESS);
    PCM_PLANES planes{};
    BOOL b;
    EXPECT_EQ(fetch.SendBlock(&planes, 16, &b), nullptr);
}

TEST(PcmFetchFormats, RefusedLayouts)
{
    struct Row
    {
        ULONG ch, bits, engine;
        BOOL ok;
    } rows[] = {{1, 8, 2, TRUE},   {2, 24, 2, TRUE},  {3, 16, 8, FALSE}, {5, 16, 8, FALSE},
                {4, 8, 8, FALSE},  {6, 16, 4, FALSE}, {6, 16, 6, TRUE},  {8, 24, 8, TRUE},
                {9, 16, 8, FALSE}, {0, 16, 8, FALSE}, {2, 32, 8, FALSE}, {7, 16, 6, TRUE}};
    for (const Row& r : rows)
    {
        EXPECT_EQ(CPcmFetch::IsSupported(r.ch, r.bits, r.engine), r.ok)
            << r.ch << "/" << r.bits << "/" << r.engine;
        CPcmFetch fetch;
        EXPECT_EQ(NT_SUCCESS(fetch.Configure(r.ch, r.bits, 0, r.engine)), r.ok);
    }
}

// WAV fixtures made by sox play through the fetch: 8- and 16-bit exactly as sox's 16-bit conversion, 24-bit
// as sox's float value x 32768.
namespace
{
std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> WavData(const std::vector<unsigned char>& wav)
{
    size_t i = 12;
    while (i + 8 <= wav.size())
    {
        unsigned len =
            wav[i + 4] | (wav[i + 5] << 8) | (wav[i + 6] << 16) | (static_cast<unsigned>(wav[i + 7]) << 24);
        if (memcmp(&wav[i], "data", 4) == 0)
        {
            return std::vector<unsigned char>(wav.begin() + i + 8, wav.begin() + i + 8 + len);
        }
        i += 8 + len + (len & 1);
    }
    return {};
}
} // namespace

TEST(PcmFetchSox, FixturesOfEveryWidth)
{
    char szDir[] = "/tmp/pcmfetch.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    std::string dir = szDir;
    const struct
    {
        ULONG ch, bits;
    } formats[] = {{1, 8}, {2, 8}, {1, 16}, {2, 16}, {6, 16}, {8, 16}, {1, 24}, {2, 24}, {4, 24}, {8, 24}};
    for (auto fmt : formats)
    {
        for (ULONG variant : {0u, 1u})
        {
            SCOPED_TRACE(testing::Message() << fmt.ch << " ch " << fmt.bits << " bits v" << variant);
            std::string wav = dir + "/in.wav", ref = dir + "/ref.raw";
            std::string enc = fmt.bits == 8 ? "unsigned-integer" : "signed-integer";
            std::string cmd = "sox -q -n -r 44100 -c " + std::to_string(fmt.ch) + " -b " +
                              std::to_string(fmt.bits) + " -e " + enc + " " + wav +
                              " synth 0.01 sine 440 sine 1000 vol 0.9";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            bool b24 = fmt.bits == 24;
            std::string conv =
                "sox -q " + wav + " -t raw " +
                (b24 ? std::string("-e floating-point -b 32 ") : std::string("-e signed-integer -b 16 ")) +
                ref;
            ASSERT_EQ(std::system(conv.c_str()), 0) << conv;
            auto data = WavData(ReadFile(wav));
            auto refBytes = ReadFile(ref);
            ULONG frames = static_cast<ULONG>(data.size() / (fmt.ch * fmt.bits / 8));
            ASSERT_GT(frames, 300u);
            FetchSetup s{fmt.ch, fmt.bits, variant};
            ULONG pullFrames = frames - 8;
            auto out = Fetch(s, data, PCM_STEP_UNITY, {pullFrames});
            for (ULONG k = 0; k < pullFrames; k++)
            {
                for (ULONG c = 0; c < fmt.ch; c++)
                {
                    double expect;
                    size_t idx = static_cast<size_t>(k) * fmt.ch + c;
                    if (b24)
                    {
                        float f;
                        memcpy(&f, &refBytes[idx * 4], 4);
                        expect = static_cast<double>(f) * 32768.0;
                    }
                    else
                    {
                        short v;
                        memcpy(&v, &refBytes[idx * 2], 2);
                        expect = v;
                    }
                    double got;
                    if (fmt.ch == 1)
                    {
                        got = out[0][k];
                    }
                    else if (fmt.ch == 2)
                    {
                        got = out[1 + c][k];
                    }
                    else
                    {
                        const int map4[4] = {0, 1, 2, 3}, map6[6] = {0, 1, 4, 5, 2, 3},
                                  map8[8] = {0, 1, 4, 5, 6, 7, 2, 3};
                        got = out[fmt.ch == 4 ? map4[c] : fmt.ch == 6 ? map6[c] : map8[c]][k];
                    }
                    ASSERT_EQ(got, expect) << "frame " << k << " channel " << c;
                }
            }
        }
    }
    std::system(("rm -rf " + dir).c_str());
}
