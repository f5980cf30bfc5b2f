// 2D voices: gain scaling, the update rule, SetPan, cross-fades, positional delays, plane flags and the
// agreement of the processor variants.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "../pcmfetch/client_node.h"
#include "Panning.h"
#include "PcmFetch.h"
#include "Voice.h"

namespace
{
// Delivers gen(channel, frame) in the voice's sample type through Pull (mono or planes) and PullStereo.
class CVoiceSource : public CTestClientNode
{
  public:
    CVoiceSource(ULONG ulChannels, BOOL bFloat, std::function<float(ULONG, ULONG)> gen)
        : m_ulChannels(ulChannels), m_bFloat(bFloat), m_Gen(std::move(gen))
    {
    }
    void Put(PVOID p, ULONG k, float v)
    {
        if (m_bFloat)
        {
            static_cast<float*>(p)[k] = v;
        }
        else
        {
            static_cast<SHORT*>(p)[k] = static_cast<SHORT>(v);
        }
    }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID pDestination, ULONG n) override
    {
        for (ULONG k = 0; k < n; k++)
        {
            if (m_ulChannels == 1)
            {
                Put(pDestination, k, m_Gen(0, m_ulFrame + k));
            }
            else
            {
                PCM_PLANES* pPlanes = static_cast<PCM_PLANES*>(pDestination);
                for (ULONG c = 0; c < m_ulChannels; c++)
                {
                    Put(pPlanes->apPlanes[c], k, m_Gen(c, m_ulFrame + k));
                }
            }
        }
        m_ulFrame += n;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE PullStereo(float* pMid, float* pL, float* pR, ULONG n) override
    {
        for (ULONG k = 0; k < n; k++)
        {
            float l = m_Gen(0, m_ulFrame + k), r = m_Gen(1, m_ulFrame + k);
            Put(pL, k, l);
            Put(pR, k, r);
            Put(pMid, k, (l + r) / 2);
        }
        m_ulFrame += n;
        return STATUS_SUCCESS;
    }
    // With m_bMixes a mono source takes the voice's mixed pull as a buffer node does: its pull, then the
    // pair's kernel (the integer one it names, or the float two-plane mix).
    NTSTATUS STDMETHODCALLTYPE PullMixPair(const AUDIO_MIX_PAIR* pMix, ULONG n) override
    {
        if (!m_bMixes || m_ulChannels != 1)
        {
            return STATUS_NOT_IMPLEMENTED;
        }
        std::vector<float> block(n);
        Pull(block.data(), n);
        if (pMix->pfnFixed2)
        {
            pMix->pfnFixed2(reinterpret_cast<LONG*>(pMix->pflOutA), reinterpret_cast<LONG*>(pMix->pflOutB),
                            reinterpret_cast<const SHORT*>(block.data()), n, pMix->sGainA, pMix->sGainB,
                            pMix->bAccumulateA, pMix->bAccumulateB);
        }
        else
        {
            MixFloatGain2(pMix->pflOutA, pMix->pflOutB, block.data(), n, pMix->flGainA, pMix->flGainB,
                          pMix->bAccumulateA, pMix->bAccumulateB);
        }
        m_ulMixed++;
        return STATUS_SUCCESS;
    }
    ULONG m_ulChannels;
    BOOL m_bFloat;
    std::function<float(ULONG, ULONG)> m_Gen;
    ULONG m_ulFrame = 0;
    BOOL m_bMixes = FALSE;
    ULONG m_ulMixed = 0;
};

struct VoiceRig
{
    VoiceRig(ULONG ulVariant, ULONG ulChannels, ULONG ulPositional, ULONG ulBusChannels, ULONG ulFullScale,
             std::function<float(ULONG, ULONG)> gen, ULONG ulFourSpeaker = 0, ULONG ulRate = 44100)
        : source(ulChannels, ulVariant == VOICE_VARIANT_FLOAT, std::move(gen))
    {
        if (ulVariant == VOICE_VARIANT_MMX)
        {
            pVoice = new C2DVoiceMmx();
        }
        else if (ulVariant == VOICE_VARIANT_SSE2)
        {
            pVoice = new C2DVoiceSse2();
        }
        else
        {
            pVoice = new C2DVoiceFloat();
        }
        pVoice->NonDelegatingAddRef();
        VOICE_SETUP s{};
        s.pSource = &source;
        s.Format.wFormatTag = 1;
        s.Format.nChannels = static_cast<USHORT>(ulChannels);
        s.Format.nSamplesPerSec = ulRate;
        s.Format.wBitsPerSample = ulVariant == VOICE_VARIANT_FLOAT ? 32 : 16;
        s.Format.nBlockAlign = static_cast<USHORT>(ulChannels * s.Format.wBitsPerSample / 8);
        s.ulPositional = ulPositional;
        s.ulFourSpeakerAllowed = ulFourSpeaker;
        s.ulBusChannels = ulBusChannels;
        s.ulFullScale = ulFullScale;
        EXPECT_EQ(pVoice->Setup(s), S_OK);
        bFloat = ulVariant == VOICE_VARIANT_FLOAT;
    }
    ~VoiceRig()
    {
        source.SetSink(nullptr);
        EXPECT_EQ(pVoice->NonDelegatingRelease(), 0u);
    }
    // One 8-plane read into fresh planes; returns the planes as doubles (empty where not written).
    // flStale: what the planes hold before the read (a stage's accumulators keep the last block's data).
    std::vector<std::vector<double>> Read(ULONG n, ULONG* pulPresent = nullptr, float flStale = 0.0f)
    {
        std::vector<float> planes[8];
        for (auto& p : planes)
        {
            p.assign(n, 0.0f);
            for (float& v : p)
            {
                if (bFloat)
                {
                    v = flStale;
                }
                else
                {
                    LONG l = static_cast<LONG>(flStale);
                    memcpy(&v, &l, 4);
                }
            }
        }
        ULONG present[4] = {};
        pVoice->ReadPlanar8(planes[0].data(), planes[1].data(), &present[0], planes[4].data(),
                            planes[5].data(), &present[2], planes[2].data(), planes[3].data(), &present[1],
                            planes[6].data(), planes[7].data(), &present[3], n, 0);
        std::vector<std::vector<double>> out(8);
        for (int p = 0; p < 8; p++)
        {
            if (!present[p / 2])
            {
                continue;
            }
            for (ULONG k = 0; k < n; k++)
            {
                if (bFloat)
                {
                    out[p].push_back(planes[p][k]);
                }
                else
                {
                    LONG l;
                    memcpy(&l, &planes[p][k], 4);
                    out[p].push_back(l);
                }
            }
        }
        if (pulPresent)
        {
            memcpy(pulPresent, present, sizeof(present));
        }
        return out;
    }
    CVoiceSource source;
    C2DVoice* pVoice = nullptr;
    bool bFloat = false;
};

float Constant16384(ULONG, ULONG)
{
    return 16384.0f;
}
} // namespace

TEST(Voice, GainScaleOfTheIntegerVoices)
{
    EXPECT_EQ(C2DVoice::ScaleGain(0xFFFF, 0), 0x2AAA);
    EXPECT_EQ(C2DVoice::ScaleGain(0xFFFF, 1), 0x4000);
    EXPECT_EQ(C2DVoice::ScalePositionalGain(0xFFFF), 0x2AAA);
    EXPECT_EQ(C2DVoice::BlockFramesForRate(44100), 128u);
    EXPECT_EQ(C2DVoice::BlockFramesForRate(48000), 256u);
    EXPECT_EQ(C2DVoice::BlockFramesForRate(96000), 512u);
    EXPECT_EQ(C2DVoice::BlockFramesForRate(11025), 32u);
    for (ULONG variant : {VOICE_VARIANT_MMX, VOICE_VARIANT_SSE2})
    {
        VoiceRig rig(variant, 1, 0, 2, 0, Constant16384);
        rig.pVoice->Start();
        auto out = rig.Read(128);
        ASSERT_EQ(out[0].size(), 128u);
        EXPECT_EQ(out[0][5], 10922); // 16384 x 0x2AAA >> 14
        EXPECT_EQ(out[1][100], 10922);
        EXPECT_TRUE(out[2].empty()); // a 2-channel voice writes no rear planes
    }
}

TEST(Voice, UpdateRule)
{
    VoiceRig rig(VOICE_VARIANT_MMX, 6, 0, 6, 1, Constant16384);
    EXPECT_EQ(rig.pVoice->SetChannelVolume(-1, 0xFFFF), S_OK);
    rig.pVoice->Start();
    EXPECT_EQ(rig.pVoice->UpdateState(), VOICE_UPDATE_AT_ONCE);
    rig.Read(128);
    EXPECT_EQ(rig.pVoice->UpdateState(), VOICE_UPDATE_NONE);
    struct Row
    {
        LONG lIndex;
        ULONG ulLevel;
        ULONG ulState;
    } rows[] = {
        {0, 0xFFFE, VOICE_UPDATE_NONE},      // within 1: nothing
        {1, 0x8000, VOICE_UPDATE_CROSSFADE}, // a real change cross-fades
        {1, 0x8001, VOICE_UPDATE_NONE},
        {5, 0x4000, VOICE_UPDATE_CROSSFADE}, // the LFE plane alone is heard too
        {2, 0, VOICE_UPDATE_CROSSFADE},      // to 0 always cross-fades
        {2, 1, VOICE_UPDATE_NONE},           // from 0 to 1 is within 1
        // The planes of the second four, and distances over the whole word (unsigned, no wrap-around).
        {7, 0x1234, VOICE_UPDATE_CROSSFADE},
        {7, 0x1233, VOICE_UPDATE_NONE},
        {6, 0xFFFFFFFF, VOICE_UPDATE_CROSSFADE}, // from 0 to the top
        {6, 0xFFFFFFFE, VOICE_UPDATE_NONE},
        {6, 0, VOICE_UPDATE_CROSSFADE}, // from the top to 0
        {4, 0x80000000, VOICE_UPDATE_CROSSFADE},
        {4, 0x7FFFFFFF, VOICE_UPDATE_NONE}, // across the sign bit, within 1
        {4, 0x7FFFFFFE, VOICE_UPDATE_CROSSFADE},
    };
    for (const Row& r : rows)
    {
        EXPECT_EQ(rig.pVoice->SetChannelVolume(r.lIndex, r.ulLevel), S_OK);
        EXPECT_EQ(rig.pVoice->UpdateState(), r.ulState) << r.lIndex << " " << r.ulLevel;
        rig.Read(128);
    }
    EXPECT_EQ(rig.pVoice->SetChannelVolume(8, 1), E_INVALIDARG);
    EXPECT_EQ(rig.pVoice->SetChannelVolume(-2, 1), E_INVALIDARG);
    // The LFE plane at 0x4000 after its cross-fade.
    auto out = rig.Read(128);
    EXPECT_EQ(out[5][10], (16384 * C2DVoice::ScaleGain(0x4000, 1)) >> 14);
}

TEST(Voice, SetPanFourSpeakerTable)
{
    const struct
    {
        LONG az;
        ULONG left, right;
    } rows[] = {{-180, 65535, 65535}, {-135, 65535, 0},  {-90, 65535, 0},
                {-44, 64806, 728},    {0, 32767, 32767}, {44, 728, 64806},
                {90, 0, 65535},       {135, 0, 65535},   {180, 32767, 32767}};
    for (const auto& r : rows)
    {
        VoiceRig rig(VOICE_VARIANT_MMX, 1, 1, 2, 0, Constant16384, 1);
        EXPECT_EQ(rig.pVoice->OutputChannels(), 4u);
        rig.pVoice->SetPan(r.az, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0x8000);
        EXPECT_EQ(rig.pVoice->TargetGain(0), r.left) << r.az;
        EXPECT_EQ(rig.pVoice->TargetGain(1), r.right) << r.az;
        EXPECT_EQ(rig.pVoice->TargetGain(2), (0x8000u * r.left) >> 16) << r.az;
        EXPECT_EQ(rig.pVoice->TargetGain(3), (0x8000u * r.right) >> 16) << r.az;
    }
    // On a 5.1 bus every variant adds the centre gain.
    for (ULONG variant : {VOICE_VARIANT_MMX, VOICE_VARIANT_FLOAT})
    {
        VoiceRig rig(variant, 1, 1, 6, 0, Constant16384);
        rig.pVoice->SetPan(10, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0);
        ULONG fl = 0xFFFF, fr = 0xFFFF, c = 0;
        PanGains51(10, 0, &fl, &fr, &c);
        EXPECT_GT(c, 0u);
        EXPECT_EQ(rig.pVoice->TargetGain(4), c);
        EXPECT_EQ(rig.pVoice->TargetGain(0), fl);
    }
}

TEST(Voice, PositionalEarsAndDelayAcrossBlocks)
{
    // An impulse at frame 120; the left ear is 10 samples late, so its copy lands in the next block.
    auto impulse = [](ULONG, ULONG k) { return k == 120 ? 16000.0f : 0.0f; };
    for (ULONG variant : {VOICE_VARIANT_MMX, VOICE_VARIANT_SSE2, VOICE_VARIANT_FLOAT})
    {
        SCOPED_TRACE(variant);
        VoiceRig rig(variant, 1, 1, 2, 0, impulse);
        rig.pVoice->SetPan(30, 0, 10, 0, 0xFFFF, 0xFFFF, 0x10000, 0);
        rig.pVoice->Start();
        auto b0 = rig.Read(128);
        auto b1 = rig.Read(128);
        ASSERT_EQ(b0[1].size(), 128u);
        double g = variant == VOICE_VARIANT_FLOAT ? 16000.0 * 2.0 / 3.0 * 0xFFFF / 65536.0
                                                  : (16000 * C2DVoice::ScalePositionalGain(0xFFFF)) >> 14;
        EXPECT_NEAR(b0[1][120], g, 0.01);
        EXPECT_NEAR(b0[0][120], 0.0, 0.01);
        EXPECT_NEAR(b1[0][2], g, 0.01);
        EXPECT_NEAR(b1[1][2], 0.0, 0.01);
        // Four-speaker voice at azimuth 90: everything goes to the right ear.
    }
    VoiceRig rig(VOICE_VARIANT_MMX, 1, 1, 2, 1, Constant16384, 1);
    rig.pVoice->SetPan(90, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0);
    rig.pVoice->Start();
    auto out = rig.Read(128);
    EXPECT_TRUE(out[0].empty() || out[0][64] == 0);
    EXPECT_GT(out[1][64], 0);
}

TEST(Voice, CrossFadeReachesThePendingGainAndKeepsSurrounds)
{
    // A 6-channel voice whose fronts are silent still fades its surrounds (every plane is tested).
    VoiceRig rig(VOICE_VARIANT_SSE2, 6, 0, 6, 1, Constant16384);
    rig.pVoice->SetChannelVolume(-1, 0);
    rig.pVoice->Start();
    rig.Read(128);
    rig.pVoice->SetChannelVolume(2, 0xFFFF);
    auto fade = rig.Read(128);
    ASSERT_EQ(fade[2].size(), 128u);
    EXPECT_GT(fade[2][63], 0);
    EXPECT_EQ(fade[2][64], 16384); // after the ramp: the pending gain
    auto steady = rig.Read(128);
    EXPECT_EQ(steady[2][0], 16384);
    EXPECT_EQ(steady[3][0], 0);
}

TEST(Voice, PlaneFlagsFollowWhatWasWritten)
{
    VoiceRig rig(VOICE_VARIANT_MMX, 1, 1, 6, 0, Constant16384);
    rig.pVoice->SetPan(0, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0x4000);
    rig.pVoice->Start();
    ULONG present[4];
    auto out = rig.Read(128, present);
    EXPECT_EQ(present[0], 1u); // fronts
    EXPECT_EQ(present[1], 1u); // rears (multi-output on a 6-channel bus)
    EXPECT_EQ(present[2], 1u); // centre feed
    EXPECT_EQ(present[3], 0u); // no back planes on a 6-channel voice
    EXPECT_EQ(out[5][100], 0); // LFE of the centre group cleared by its first writer
    EXPECT_GT(out[4][100], 0);
    rig.pVoice->Stop();
    rig.Read(128, present);
    EXPECT_EQ(present[0] + present[1] + present[2], 0u); // a stopped voice writes nothing
}

// A 2D mono voice whose source takes the mixed pull writes what it writes through the pull and its own mix:
// the integer voices hand over their kernel and Q14 gains (both gain scales), the float voice its float
// gains; with gain changes at once and cross-faded, over stale planes, on stereo, 5.1 and 7.1 buses.
TEST(Voice, MixedPullMatchesThePullAndTheMix)
{
    struct Case
    {
        ULONG ulVariant;
        ULONG ulBus;
        ULONG ulFullScale;
    };
    const Case cases[] = {{VOICE_VARIANT_MMX, 2, 1},   {VOICE_VARIANT_SSE2, 2, 0},
                          {VOICE_VARIANT_SSE2, 6, 1},  {VOICE_VARIANT_MMX, 8, 0},
                          {VOICE_VARIANT_FLOAT, 2, 1}, {VOICE_VARIANT_FLOAT, 8, 1}};
    auto gen = [](ULONG, ULONG k) {
        return static_cast<float>(static_cast<short>((k * 7919) * 2654435761u >> 16));
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "variant " << c.ulVariant << ", bus " << c.ulBus << ", full scale " << c.ulFullScale);
        VoiceRig plain(c.ulVariant, 1, 0, c.ulBus, c.ulFullScale, gen);
        VoiceRig mixed(c.ulVariant, 1, 0, c.ulBus, c.ulFullScale, gen);
        mixed.source.m_bMixes = TRUE;
        std::mt19937 rng(9);
        for (VoiceRig* r : {&plain, &mixed})
        {
            r->pVoice->Start();
        }
        for (int block = 0; block < 12; block++)
        {
            if (block % 4 == 1)
            {
                LONG idx = static_cast<LONG>(rng() % 2) - 1;
                ULONG level = rng() % 0x10000;
                for (VoiceRig* r : {&plain, &mixed})
                {
                    r->pVoice->SetChannelVolume(idx, level);
                }
            }
            float flStale = block % 2 ? 1234.0f : 0.0f;
            ULONG ap[4], am[4];
            auto op = plain.Read(100, ap, flStale), om = mixed.Read(100, am, flStale);
            ASSERT_EQ(op, om) << "block " << block;
            ASSERT_EQ(0, memcmp(ap, am, sizeof(ap)));
        }
        EXPECT_GT(mixed.source.m_ulMixed, 0u);
    }
}

// The portable and SSE2 integer voices agree bit for bit; the float voice agrees within 2 steps of 16-bit
// scale in steady state (full scale, so the integer gains are (g + 1) / 4).
TEST(Voice, VariantsAgree)
{
    std::mt19937 rng(5);
    for (ULONG channels : {1u, 2u, 6u, 8u})
    {
        for (ULONG positional : {0u, 1u})
        {
            if (positional && channels != 1)
            {
                continue;
            }
            SCOPED_TRACE(testing::Message() << channels << " ch positional " << positional);
            auto gen = [](ULONG c, ULONG k) {
                return static_cast<float>(static_cast<short>((k * 7919 + c * 104729) * 2654435761u >> 16));
            };
            ULONG bus = channels > 2 ? channels : positional ? 8 : 2;
            VoiceRig a(VOICE_VARIANT_MMX, channels, positional, bus, 1, gen);
            VoiceRig b(VOICE_VARIANT_SSE2, channels, positional, bus, 1, gen);
            VoiceRig f(VOICE_VARIANT_FLOAT, channels, positional, bus, 1, gen);
            a.pVoice->Start();
            b.pVoice->Start();
            f.pVoice->Start();
            for (int block = 0; block < 24; block++)
            {
                bool change = block % 3 == 1;
                if (change)
                {
                    if (positional)
                    {
                        LONG az = static_cast<LONG>(rng() % 361) - 180;
                        ULONG d0 = rng() % 30, d1 = rng() % 30, l0 = rng() % 0x10000, l1 = rng() % 0x10000;
                        ULONG rear = rng() % 2 ? 0x4000 : 0;
                        for (VoiceRig* r : {&a, &b, &f})
                        {
                            r->pVoice->SetPan(az, 0, d0, d1, l0, l1, 0x10000, rear);
                        }
                    }
                    else
                    {
                        LONG idx = static_cast<LONG>(rng() % (channels + 1)) - 1;
                        ULONG level = rng() % 0x10000;
                        for (VoiceRig* r : {&a, &b, &f})
                        {
                            r->pVoice->SetChannelVolume(idx, level);
                        }
                    }
                }
                auto oa = a.Read(128), ob = b.Read(128), of = f.Read(128);
                ASSERT_EQ(oa, ob) << "block " << block;
                if (!change && block % 3 == 2 && !positional)
                {
                    for (int p = 0; p < 8; p++)
                    {
                        if (oa[p].empty() || of[p].empty())
                        {
                            continue;
                        }
                        for (int k = 64; k < 128; k++)
                        {
                            ASSERT_NEAR(oa[p][k], of[p][k], 2.0) << "plane " << p << " frame " << k;
                        }
                    }
                }
            }
        }
    }
}

TEST(Voice, PositionalTargetEveryBlockOverStaleAccumulators)
{
    // A source whose level drops a little every block (a receding source updated per block), mixed into
    // planes that still hold an earlier block: each frame stays between the old and the new level and the
    // block levels fall monotonically. A rear gain faded to 0 leaves silence, not the stale data.
    const float kStale = 7777.0f;
    struct Case
    {
        ULONG ulVariant;
        ULONG ulRate;
        ULONG ulFrames;
    } cases[] = {{VOICE_VARIANT_MMX, 44100, 128},   {VOICE_VARIANT_SSE2, 44100, 128},
                 {VOICE_VARIANT_FLOAT, 44100, 128}, {VOICE_VARIANT_SSE2, 44100, 64},
                 {VOICE_VARIANT_MMX, 48000, 128},   {VOICE_VARIANT_FLOAT, 48000, 256}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "variant " << c.ulVariant << " rate " << c.ulRate << " frames " << c.ulFrames);
        VoiceRig rig(c.ulVariant, 1, 1, 4, 0, Constant16384, 0, c.ulRate);
        auto Level = [&](ULONG g) {
            return rig.bFloat ? 16384.0 * 2.0 / 3.0 * g / 65536.0 : double(C2DVoice::ScalePositionalGain(g));
        };
        ULONG g = 0xFFFF;
        rig.pVoice->SetPan(0, 0, 0, 0, g, g, 0x10000, 0x8000);
        rig.pVoice->Start();
        rig.Read(c.ulFrames, nullptr, kStale);
        double dLastMean = Level(g) + 1;
        for (int b = 0; b < 8; b++)
        {
            ULONG gOld = g;
            g -= 0x300;
            // The rear fades out on the first step and stays silent.
            rig.pVoice->SetPan(0, 0, 0, 0, g, g, 0x10000, 0);
            auto out = rig.Read(c.ulFrames, nullptr, kStale);
            ASSERT_EQ(out[0].size(), c.ulFrames);
            double dTol = Level(0xFFFF) * 0.012 + 1;
            double dMean = 0;
            for (ULONG k = 0; k < c.ulFrames; k++)
            {
                for (ULONG e = 0; e < 2; e++)
                {
                    ASSERT_GE(out[e][k], Level(g) - dTol) << "block " << b << " frame " << k;
                    ASSERT_LE(out[e][k], Level(gOld) + dTol) << "block " << b << " frame " << k;
                }
                dMean += out[0][k] / c.ulFrames;
            }
            EXPECT_LT(dMean, dLastMean) << "block " << b;
            dLastMean = dMean;
            // Written on the fading block; later blocks may leave the silent rear out.
            ASSERT_TRUE(out[2].size() == c.ulFrames || (b > 0 && out[2].empty()));
            for (ULONG k = rig.pVoice->RampFrames(); k < out[2].size(); k++)
            {
                ASSERT_LT(std::fabs(out[2][k]), 1.0) << "block " << b << " frame " << k;
            }
        }
    }
}

TEST(Voice, MovingVoiceAddsWhatItWouldStore)
{
    // A later voice of a stage adds into planes that hold the earlier voices' sum: a moving voice (a new pan
    // and delays every block) must add exactly what the same voice stores as the stage's first writer.
    // Gains swing through 0 (a far ear's front, a silent rear), delays stay or change, and a read may be
    // shorter than the ramp.
    auto gen = [](ULONG c, ULONG k) {
        return static_cast<float>(static_cast<short>((k * 7919 + c * 104729) * 2654435761u >> 16));
    };
    struct Case
    {
        ULONG ulVariant;
        ULONG ulBus;
        ULONG ulFourSpeaker;
        ULONG ulRate;
        ULONG ulFrames;
        ULONG ulPresent; // the groups that already hold a sum (bit g: group g)
    } cases[] = {
        {VOICE_VARIANT_SSE2, 2, 1, 44100, 117, 0x3},  {VOICE_VARIANT_SSE2, 2, 0, 44100, 118, 0x1},
        {VOICE_VARIANT_MMX, 2, 1, 44100, 128, 0x3},   {VOICE_VARIANT_SSE2, 6, 0, 44100, 117, 0xF},
        {VOICE_VARIANT_MMX, 8, 0, 22050, 64, 0xF},    {VOICE_VARIANT_SSE2, 8, 0, 48000, 256, 0x7},
        {VOICE_VARIANT_SSE2, 4, 0, 44100, 40, 0x3},   {VOICE_VARIANT_SSE2, 4, 0, 44100, 117, 0x1},
        {VOICE_VARIANT_FLOAT, 4, 0, 44100, 117, 0x3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "variant " << c.ulVariant << " bus " << c.ulBus << " rate " << c.ulRate << " frames "
                     << c.ulFrames << " present " << c.ulPresent);
        VoiceRig first(c.ulVariant, 1, 1, c.ulBus, 0, gen, c.ulFourSpeaker, c.ulRate);
        VoiceRig later(c.ulVariant, 1, 1, c.ulBus, 0, gen, c.ulFourSpeaker, c.ulRate);
        first.pVoice->Start();
        later.pVoice->Start();
        std::mt19937 rng(11);
        for (int block = 0; block < 24; block++)
        {
            LONG az = static_cast<LONG>(rng() % 361) - 180;
            ULONG d0 = rng() % 3 ? block % 30 : rng() % 30, d1 = rng() % 30;
            ULONG l0 = rng() % 4 ? rng() % 0x10000 : 0, l1 = rng() % 4 ? rng() % 0x10000 : 0;
            ULONG front = rng() % 3 ? 0x10000 - rng() % 0x8000 : 0, rear = rng() % 3 ? rng() % 0x10000 : 0;
            for (VoiceRig* r : {&first, &later})
            {
                r->pVoice->SetPan(az, 0, d0, d1, l0, l1, front, rear);
            }
            auto stored = first.Read(c.ulFrames);
            // The earlier sum: a pattern in the groups marked present, stale data elsewhere.
            std::vector<float> planes[8];
            ULONG present[4] = {};
            for (ULONG p = 0; p < 8; p++)
            {
                planes[p].resize(c.ulFrames);
                for (ULONG k = 0; k < c.ulFrames; k++)
                {
                    LONG l = static_cast<LONG>((p * 131 + k * 17) % 2001) - 1000;
                    if (later.bFloat)
                    {
                        planes[p][k] = static_cast<float>(l);
                    }
                    else
                    {
                        memcpy(&planes[p][k], &l, 4);
                    }
                }
            }
            for (ULONG g = 0; g < 4; g++)
            {
                present[g] = (c.ulPresent >> g) & 1;
            }
            const std::vector<float> before[8] = {planes[0], planes[1], planes[2], planes[3],
                                                  planes[4], planes[5], planes[6], planes[7]};
            later.pVoice->ReadPlanar8(planes[0].data(), planes[1].data(), &present[0], planes[4].data(),
                                      planes[5].data(), &present[2], planes[2].data(), planes[3].data(),
                                      &present[1], planes[6].data(), planes[7].data(), &present[3],
                                      c.ulFrames, 0);
            for (ULONG p = 0; p < 8; p++)
            {
                bool bAdded = (c.ulPresent >> (p / 2)) & 1;
                ASSERT_EQ(present[p / 2] != 0, bAdded || !stored[p].empty())
                    << "block " << block << " plane " << p;
                if (!present[p / 2])
                {
                    continue;
                }
                for (ULONG k = 0; k < c.ulFrames; k++)
                {
                    double dStored = stored[p].empty() ? 0.0 : stored[p][k];
                    if (later.bFloat)
                    {
                        double dOut = planes[p][k] - (bAdded ? before[p][k] : 0.0f);
                        ASSERT_NEAR(dOut, dStored, 1e-3 * (std::fabs(dStored) + 1000.0))
                            << "block " << block << " plane " << p << " frame " << k;
                        continue;
                    }
                    LONG lOut, lBefore;
                    memcpy(&lOut, &planes[p][k], 4);
                    memcpy(&lBefore, &before[p][k], 4);
                    ASSERT_EQ(lOut - (bAdded ? lBefore : 0), dStored)
                        << "block " << block << " plane " << p << " frame " << k;
                }
            }
        }
    }
}
