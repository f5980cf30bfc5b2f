// The output mixer inside the engine: layouts per speaker code, rates, the cyclic write, peaks, the
// stereo source, and the order in which it calls its effects (doubles behind the effect table).
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_pass_thread.h"
#include "../engine_core/engine_fixture.h"
#include "OutputMixer.h"
#include "fold_reference.h"

namespace
{

// ---- effect doubles ----

struct EffectLog
{
    // Names are appended in the order the mixer calls the doubles, so comparing this vector with
    // an expected list checks both which effects ran and their order.
    std::vector<std::string> calls;
    // The stress test turns recording off, because its passes run for as long as the thread does
    // and the vector would otherwise grow with each of them.
    bool bRecord = true;
    // Doubles constructed minus doubles destroyed. It has to be back at 0 once the engine is gone;
    // iCreated only goes up, so it also shows an effect that was made and freed again.
    int iLive = 0;
    int iCreated = 0;
    int iFailPitch = 0;
    // The count is zero-based: with 3, creations 0, 1 and 2 succeed and the fourth returns null.
    // The default of -1 never matches, as iDithers starts at 0 and goes up.
    int iFailDitherAfter = -1; // fail the n-th dither creation
    // Creation attempts so far, the failed one included, so one setting of iFailDitherAfter fails
    // a single creation and later ones succeed.
    int iDithers = 0;
    void Add(const char* p)
    {
        if (bRecord)
        {
            calls.push_back(p);
        }
    }
};
// The factories are plain function pointers with no context argument, so the doubles find their
// log through this global. It must be set before the first double is made and stay set until the
// last is destroyed, since constructor and destructor both write through it.
EffectLog* g_pLog = nullptr;

template <class I> struct CFake : public I
{
    CFake() { g_pLog->iLive++, g_pLog->iCreated++; }
    virtual ~CFake() { g_pLog->iLive--; }
    // The object frees itself, so doubles must come from new, as the factories below do. The
    // virtual destructor makes this run the derived destructor and lower iLive.
    void Destroy() override { delete this; }
};

struct CFakePanner : CFake<IMixerSpeakerPanner>
{
    void SetSpeakerPosition(ULONG, float, float) override { g_pLog->Add("position"); }
    void Process(float* const*, ULONG) override { g_pLog->Add("panner"); }
};
struct CFakeEqualizer : CFake<IMixerEqualizer>
{
    void ResetLevels() override { g_pLog->Add("eq-reset"); }
    void Process(ULONG) override { g_pLog->Add("eq"); }
};
struct CFakePitch : CFake<IMixerPitchShifter>
{
    // Stored but not logged, so setting a key does not show up in the expected call lists.
    void SetKeyShift(LONG l) override { lKey = l; }
    void Process(float* const*, ULONG) override { g_pLog->Add("pitch"); }
    LONG lKey = 0;
};
struct CFakeBass : CFake<IMixerBassManager>
{
    void Process(float* const*, ULONG) override { g_pLog->Add("bass"); }
};
struct CFakeStereoVirtualizer : CFake<IMixerStereoVirtualizer>
{
    void SetRoom(ULONG, ULONG) override { g_pLog->Add("room"); }
    void Process(float* const*, ULONG) override { g_pLog->Add("stereo-virtualizer"); }
};
struct CFakeSpeakerVirtualizer : CFake<IMixerSpeakerVirtualizer>
{
    void Process(float* const*, ULONG) override { g_pLog->Add("speaker-virtualizer"); }
};
struct CFakeUpsampler : CFake<IMixerUpsampler4x>
{
    void Process(const float* pIn, float* pOut) override
    {
        // Each of the 128 input samples is held for four outputs: pOut[0] to pOut[3] take pIn[0],
        // and pOut[511] takes pIn[127]. The output is filled in full, so a block at four times the
        // rate holds defined values.
        for (int i = 0; i < 512; i++)
        {
            pOut[i] = pIn[i / 4];
        }
        g_pLog->Add("up4x");
    }
};
struct CFakeDither : CFake<IMixerDither>
{
    void Process(float*, ULONG, ULONG*) override { g_pLog->Add("dither"); }
};

// The entries are matched to the table's members by position, so their order must follow the
// declaration of MixerEffectFactories. None of the lambdas captures anything, which is what lets
// them convert to function pointers.
const MixerEffectFactories kFakeEffects = {
    [](CSoundEngine*, ULONG, ULONG) -> IMixerSpeakerPanner* { return new CFakePanner; },
    [](CSoundEngine*, float* const*, ULONG) -> IMixerEqualizer* { return new CFakeEqualizer; },
    [](CSoundEngine*, ULONG, ULONG, ULONG) -> IMixerPitchShifter* {
        // A null return stands for a failed allocation. That differs from a null entry in the
        // table, which means the effect does not exist at all; the tests expect E_OUTOFMEMORY for
        // the first and E_NOTIMPL for the second.
        return g_pLog->iFailPitch ? nullptr : new CFakePitch;
    },
    [](CEngineSettings*, ULONG, ULONG, float, ULONG, ULONG, ULONG) -> IMixerBassManager* {
        return new CFakeBass;
    },
    [](CSoundEngine*) -> IMixerStereoVirtualizer* { return new CFakeStereoVirtualizer; },
    [](CSoundEngine*, ULONG, ULONG, ULONG, ULONG) -> IMixerSpeakerVirtualizer* {
        return new CFakeSpeakerVirtualizer;
    },
    []() -> IMixerUpsampler4x* { return new CFakeUpsampler; },
    []() -> IMixerDither* {
        // The post-increment compares the old count and advances it even when the creation fails.
        return g_pLog->iDithers++ == g_pLog->iFailDitherAfter ? nullptr : new CFakeDither;
    },
};

// Fixture for tests that need a running engine. Helpers reach the mixer through the engine
// implementation; Mixer() is null when a start has failed, so fetch it again after each start
// instead of keeping the pointer.
class MixerTest : public EngineTest
{
  protected:
    // The base teardown comes first, so that effects the engine still holds can go before the live
    // count is checked. Only then are the built-in factories restored and the log pointer cleared,
    // because a double destroyed later would write through a null pointer.
    void TearDown() override
    {
        EngineTest::TearDown();
        if (g_pLog)
        {
            EXPECT_EQ(g_pLog->iLive, 0) << "every effect is destroyed";
            SetMixerEffectFactories(nullptr);
            g_pLog = nullptr;
        }
    }
    // Call this before Start: the mixer makes its effects while starting, and the log must already
    // be in place for their constructors.
    void UseFakeEffects()
    {
        g_pLog = &m_Log;
        SetMixerEffectFactories(&kFakeEffects);
    }
    COutputMixer* Mixer() { return m_pImpl->Mixer(); }
    CEngineSettings* Settings() { return m_pImpl->Settings(); }

    // One pass with a constant level per plane; the device-order samples of one frame.
    std::vector<SHORT> FrameOfOnePass(const float (&afLevels)[8], ULONG ulFrame = 64)
    {
        CTestSource source(afLevels);
        return FrameOfOnePass(&source, ulFrame);
    }
    // Links the source to the main bus at the mix rate, runs a pass, and reads one frame back out
    // of the output ring. The source is unlinked before returning, so a test can call this
    // repeatedly with different sources.
    std::vector<SHORT> FrameOfOnePass(IAudioNode* pSource, ULONG ulFrame = 64)
    {
        EXPECT_EQ(m_pImpl->Link(m_pImpl->MainBus(), pSource, m_pImpl->MixRate(), 0, 0), S_OK);
        Pass();
        // A frame of the last block written.
        CTestOutput* pOutput = m_Host.m_pOutput;
        ULONG n = Mixer()->OutputChannels();
        ULONG ulRing = static_cast<ULONG>(pOutput->m_Ring.size());
        // The write position is already past the last block, so step back by the block's size.
        // Adding the ring size first keeps the unsigned sum from going below zero: with a
        // 4096-byte ring, write position 0 and a 512-byte block, the start is 3584.
        ULONG ulStart = (pOutput->m_ulWrite + ulRing - pOutput->m_ulLastBlockBytes) % ulRing;
        const SHORT* ps = reinterpret_cast<const SHORT*>(pOutput->m_Ring.data() + ulStart);
        // Samples are interleaved, so frame 64 of a stereo block is elements 128 and 129. The
        // block is read as one contiguous run from its start.
        std::vector<SHORT> frame(ps + ulFrame * n, ps + ulFrame * n + n);
        // The overload taking levels passes a local source, which must not stay linked to the bus
        // after it goes out of scope.
        pSource->SetSink(nullptr);
        return frame;
    }

    EffectLog m_Log;
};

// Pins the whole mapping. Codes 2 and 4 share mode 4, while codes 6, 19 and 20 all have six
// outputs but 5, 4 and 2 bass speakers.
TEST(MixerLayoutTable, EverySpeakerCode)
{
    struct
    {
        ULONG ulCode, ulMode, ulOutputs, ulBass, ulLfe;
    } const cases[] = {
        {1, 1, 2, 2, 0}, {2, 4, 2, 2, 0}, {3, 3, 4, 4, 0},   {4, 4, 2, 2, 0},   {5, 5, 4, 4, 0},
        {6, 6, 6, 5, 1}, {7, 7, 8, 7, 1}, {19, 19, 6, 4, 1}, {20, 20, 6, 2, 1},
    };
    for (const auto& c : cases)
    {
        MixerLayout layout = MixerLayoutOf(c.ulCode);
        EXPECT_EQ(layout.ulMode, c.ulMode) << c.ulCode;
        EXPECT_EQ(layout.ulOutputChannels, c.ulOutputs) << c.ulCode;
        EXPECT_EQ(layout.ulBassSpeakers, c.ulBass) << c.ulCode;
        EXPECT_EQ(layout.ulLfeOutput, c.ulLfe) << c.ulCode;
    }
}

// Which fold-down the mixer runs with no panner or virtualiser: as RenderBlock's layout step decides.
foldref::Family FamilyOf(ULONG ulMode, ULONG ulBass, ULONG ulFlags, BOOL bDolby)
{
    // The fold-down flag is tested first and wins over the headphone flag, whatever the mode.
    if (ulFlags & DOWNMIX_FOLD_DOWN)
    {
        return bDolby ? foldref::DOLBY : foldref::BASIC;
    }
    // Mode 1 is what the layout table gives for code 1 alone, so the wide fold is expected there
    // and the same flag has no effect on codes 2 and 4, which also have two bass speakers. Dolby
    // is not consulted on this branch.
    if (ulBass == 2 && (ulFlags & DOWNMIX_HEADPHONE_SIX_TO_TWO) && ulMode == 1)
    {
        return foldref::WIDE;
    }
    return bDolby ? foldref::BLEND : foldref::BASIC;
}

// Drives one input channel at a time, so each pass measures one column of the fold matrix, and
// compares every device channel with the reference for each engine width, speaker code and downmix
// setting.
TEST_F(MixerTest, EverySpeakerCodeFoldsAsItsLayout)
{
    struct Variant
    {
        ULONG ulFlags;
        ULONG ulDolby;
    } const variants[] = {
        {0, 0}, {0, 1}, {DOWNMIX_FOLD_DOWN, 1}, {DOWNMIX_FOLD_DOWN, 0}, {DOWNMIX_HEADPHONE_SIX_TO_TWO, 0}};
    // Indexed by device channel, giving the plane it carries: device channel 2 takes plane 4.
    // ResolveChannelOrder adapts this to the layout's number of outputs.
    const ULONG aulDefaultOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (ULONG ulEngineChannels : {8u, 6u})
    {
        m_pEngine->Stop();
        ASSERT_EQ(m_pEngine->SetMaxChannels(ulEngineChannels), S_OK);
        for (ULONG ulCode : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 19u, 20u})
        {
            ASSERT_EQ(m_pEngine->Start(48000, ulCode), S_OK);
            MixerLayout layout = MixerLayoutOf(ulCode);
            ULONG ulOutputs = layout.ulOutputChannels;
            ULONG aulResolved[8];
            ResolveChannelOrder(aulDefaultOrder, ulOutputs, aulResolved);
            for (const Variant& v : variants)
            {
                Settings()->m_ulDownmixFlags = v.ulFlags;
                Settings()->m_ulDolbyDownmix = v.ulDolby;
                foldref::Family family = FamilyOf(layout.ulMode, layout.ulBassSpeakers, v.ulFlags, v.ulDolby);
                foldref::Matrix m = foldref::Expected(family, layout.ulMode, ulEngineChannels, false);
                // A six-channel engine has no back inputs, so an eight-channel output feeds side
                // and back from the side planes. A coefficient of 1 becomes 0.707 in each, which
                // keeps the summed power about the same.
                if (ulEngineChannels == 6 && ulOutputs == 8)
                {
                    for (int in = 0; in < 8; in++)
                    {
                        m[PLANE_LS][in] *= 0.707, m[PLANE_RS][in] *= 0.707;
                        // Copied after the scaling above, so the backs get the reduced value as
                        // well.
                        m[PLANE_LB][in] = m[PLANE_LS][in], m[PLANE_RB][in] = m[PLANE_RS][in];
                    }
                }
                for (ULONG in = 0; in < ulEngineChannels; in++)
                {
                    float afLevels[8] = {};
                    afLevels[in] = 1000.0f;
                    std::vector<SHORT> frame = FrameOfOnePass(afLevels);
                    for (ULONG d = 0; d < ulOutputs; d++)
                    {
                        // The matrix is addressed by output plane and then input channel, so the
                        // device channel goes through the resolved order first. The tolerance of 1
                        // covers rounding to 16 bits.
                        EXPECT_NEAR(frame[d], 1000.0 * m[aulResolved[d]][in], 1.0)
                            << "code " << ulCode << " N " << ulEngineChannels << " flags " << v.ulFlags
                            << " dolby " << v.ulDolby << " in " << in << " device channel " << d;
                    }
                    m_Host.m_pOutput->Drain();
                }
            }
            m_pEngine->Stop();
            // The settings outlive Stop, so put them back before the next speaker code starts.
            Settings()->m_ulDownmixFlags = 0;
            Settings()->m_ulDolbyDownmix = 0;
        }
    }
}

// Delivers a level into the front pair only: the bus has none of the other groups.
class CFrontPairSource : public CTestClientNode
{
  public:
    CFrontPairSource(float fL, float fR) : m_fL(fL), m_fR(fR) {}
    // Unlinks itself if a test has not done so, so that the bus keeps no pointer to a dead source.
    ~CFrontPairSource() override { SetSink(nullptr); }
    // The present words of the other groups are left alone, which is how the bus learns that this
    // source supplied nothing for them.
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float* pL, float* pR, PULONG p0, float*, float*, PULONG, float*,
                                           float*, PULONG, ULONG n, ULONG) override
    {
        Front(pL, pR, p0, n);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG p0, float*, float*, PULONG, float*,
                                           float*, PULONG, float*, float*, PULONG, ULONG n, ULONG) override
    {
        Front(pL, pR, p0, n);
        return STATUS_SUCCESS;
    }

  private:
    // Follows the present word: zero means the planes hold leftovers and must be overwritten,
    // nonzero means another source has already written and this one adds. With a leftover 700 and
    // a zero word, the left plane becomes m_fL, not 700 + m_fL.
    void Front(float* pL, float* pR, PULONG pPresent, ULONG n)
    {
        for (ULONG i = 0; i < n; i++)
        {
            pL[i] = (*pPresent ? pL[i] : 0.0f) + m_fL;
            pR[i] = (*pPresent ? pR[i] : 0.0f) + m_fR;
        }
        *pPresent = 1;
    }
    float m_fL, m_fR;
};

TEST_F(MixerTest, GroupsTheBusLacksAreSilentInEveryTwoChannelLayout)
{
    // Blocks that fill every group, then blocks of the front pair alone: whatever the layout reads of the
    // other groups, nothing of the earlier blocks is left in them.
    struct Variant
    {
        ULONG ulFlags;
        ULONG ulDolby;
    } const variants[] = {
        {0, 0}, {0, 1}, {DOWNMIX_FOLD_DOWN, 1}, {DOWNMIX_FOLD_DOWN, 0}, {DOWNMIX_HEADPHONE_SIX_TO_TWO, 0}};
    // The front pair is zero here, so any trace of this block in the second one can only come from
    // the other groups.
    const float afEveryGroup[8] = {0, 0, 1000, 1000, 1000, 1000, 1000, 1000};
    for (ULONG ulEngineChannels : {8u, 6u})
    {
        m_pEngine->Stop();
        ASSERT_EQ(m_pEngine->SetMaxChannels(ulEngineChannels), S_OK);
        for (ULONG ulCode : {1u, 2u, 4u})
        {
            ASSERT_EQ(m_pEngine->Start(48000, ulCode), S_OK);
            MixerLayout layout = MixerLayoutOf(ulCode);
            for (const Variant& v : variants)
            {
                Settings()->m_ulDownmixFlags = v.ulFlags;
                Settings()->m_ulDolbyDownmix = v.ulDolby;
                foldref::Matrix m =
                    foldref::Expected(FamilyOf(layout.ulMode, layout.ulBassSpeakers, v.ulFlags, v.ulDolby),
                                      layout.ulMode, ulEngineChannels, false);
                // Only run to leave old samples behind in the other groups; its result is ignored.
                FrameOfOnePass(afEveryGroup);
                m_Host.m_pOutput->Drain();
                // Unequal levels of opposite sign, so that swapped or wrongly mixed channels give
                // a different sum.
                CFrontPairSource front(1000.0f, -500.0f);
                std::vector<SHORT> frame = FrameOfOnePass(&front);
                for (ULONG d = 0; d < 2; d++)
                {
                    // Only the two front columns of the matrix may contribute. With a plain
                    // pass-through of the front pair the frame is 1000 and -500.
                    EXPECT_NEAR(frame[d], 1000.0 * m[d][PLANE_L] - 500.0 * m[d][PLANE_R], 1.0)
                        << "code " << ulCode << " N " << ulEngineChannels << " flags " << v.ulFlags
                        << " dolby " << v.ulDolby << " channel " << d;
                }
                m_Host.m_pOutput->Drain();
            }
            m_pEngine->Stop();
            Settings()->m_ulDownmixFlags = 0;
            Settings()->m_ulDolbyDownmix = 0;
        }
    }
}

// Both codes resolve to mode 4. The complete rings are compared byte for byte, so a difference in
// any frame shows, not just in the sampled one.
TEST_F(MixerTest, MonoRendersExactlyLikeStereo)
{
    const float afLevels[8] = {1000, -2000, 3000, -4000, 5000, 600, 700, -800};
    std::vector<UCHAR> rings[2];
    for (int i = 0; i < 2; i++)
    {
        ASSERT_EQ(m_pEngine->Start(48000, i == 0 ? SPEAKER_CODE_MONO : SPEAKER_CODE_STEREO), S_OK);
        EXPECT_EQ(Mixer()->Mode(), 4u);
        FrameOfOnePass(afLevels);
        rings[i] = m_Host.m_pOutput->m_Ring;
        m_pEngine->Stop();
    }
    EXPECT_EQ(rings[0], rings[1]);
}

// A block is 128 frames at 48 kHz and grows with the multiple of that rate: 256 at 96 kHz, 512 at
// 192 kHz. 44.1 kHz keeps 128. Each frame takes two bytes per channel, so 7.1 at 96 kHz gives 256
// * 16 = 4096 bytes.
TEST_F(MixerTest, DeviceRateSetsTheBytesOfABlock)
{
    struct
    {
        ULONG ulRate, ulCode, ulBlockBytes;
    } const cases[] = {
        {48000, 4, 128 * 4},  {44100, 4, 128 * 4},  {96000, 4, 256 * 4},
        {192000, 4, 512 * 4}, {96000, 7, 256 * 16},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(m_pEngine->Start(c.ulRate, c.ulCode), S_OK);
        EXPECT_EQ(Mixer()->OutputBytesPerBlock(), c.ulBlockBytes) << c.ulRate;
        Pass();
        EXPECT_EQ(m_Host.m_pOutput->m_ulLastBlockBytes, c.ulBlockBytes) << c.ulRate;
        m_pEngine->Stop();
    }
}

TEST_F(MixerTest, CyclicWriteContinuesAtTheStartAndRefusesBadRings)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    COutputMixer* pMixer = Mixer();
    // 192 frames of 16-bit stereo: the second block wraps after 64 frames.
    std::vector<SHORT> ring(192 * 2, 0);
    ULONG ulOffset = 0;
    auto Block = [&](int iFirst) {
        float* pIn = pMixer->InputBuffer();
        // The input buffer holds 128 frames of eight interleaved floats. Clearing it first leaves
        // only the front pair set below.
        memset(pIn, 0, 8 * 128 * sizeof(float));
        for (int i = 0; i < 128; i++)
        {
            // A rising count, negated on the right, gives every frame its own value, so a
            // misplaced or repeated frame is caught.
            pIn[i * 8 + PLANE_L] = static_cast<float>(iFirst + i);
            pIn[i * 8 + PLANE_R] = static_cast<float>(-(iFirst + i));
        }
        return pMixer->RenderBlock(reinterpret_cast<PUCHAR>(ring.data()), 192 * 4, &ulOffset);
    };
    EXPECT_EQ(Block(1), 0u);
    EXPECT_EQ(ulOffset, 512u);
    // The block starts at byte 512 of 768 and runs 256 bytes past the end, so the call reports the
    // wrap with 1 and leaves the offset at 256.
    EXPECT_EQ(Block(129), 1u);
    EXPECT_EQ(ulOffset, 256u);
    for (int f = 0; f < 192; f++)
    {
        // Frames 128 to 191 hold the start of the second block: 129 + (f - 128) = f + 1. Its
        // remaining 64 frames start at value 129 + 64 = 193 and overwrite frames 0 to 63, while 64
        // to 127 still hold the first block's f + 1.
        int iExpected = f >= 128 ? f + 1 : f < 64 ? f + 193 : f + 1;
        ASSERT_EQ(ring[2 * f], iExpected) << f;
        ASSERT_EQ(ring[2 * f + 1], -iExpected) << f;
    }
    // Ending exactly at the end of the ring counts as a wrap; the offset goes back to 0.
    ulOffset = 256 * 4 - 512;
    std::vector<SHORT> exact(256 * 2);
    // 512 + 512 equals the capacity of 1024. The offset has to go to 0 and not stay at 1024,
    // because an offset equal to the capacity is refused below.
    EXPECT_EQ(pMixer->RenderBlock(reinterpret_cast<PUCHAR>(exact.data()), 256 * 4, &ulOffset), 1u);
    EXPECT_EQ(ulOffset, 0u);

    // Torn frames, an offset inside a frame, a ring smaller than a block: refused, nothing written.
    struct
    {
        // In order: 766 bytes is no whole number of 4-byte frames, offset 2 lies inside a frame,
        // offset 768 equals the capacity, 400 bytes cannot take a 512-byte block, and an empty
        // ring.
        ULONG ulCapacity, ulOffset;
    } const refused[] = {{192 * 4 - 2, 0}, {192 * 4, 2}, {192 * 4, 192 * 4}, {100 * 4, 0}, {0, 0}};
    for (const auto& r : refused)
    {
        ULONG ul = r.ulOffset;
        std::vector<SHORT> untouched(ring);
        EXPECT_EQ(pMixer->ReadInterleaved2(ring.data(), r.ulCapacity, &ul), STATUS_INVALID_PARAMETER)
            << r.ulCapacity << " " << r.ulOffset;
        EXPECT_EQ(ring, untouched);
        EXPECT_EQ(ul, r.ulOffset);
    }
    m_pEngine->Stop();
}

TEST_F(MixerTest, SilenceLfeOnlyWhereTheOutputCarriesIt)
{
    const float afLevels[8] = {0, 0, 0, 0, 0, 1000, 0, 0};
    Settings()->m_ulSilenceLfe = 1;
    // Quad folds LFE into the front pair before the silence step; 5.1 and 7.1 carry a silent LFE.
    struct
    {
        ULONG ulCode;
        std::vector<SHORT> expected;
    } const cases[] = {{3, {708, 708, 0, 0}}, {6, {0, 0, 0, 0, 0, 0}}, {7, {0, 0, 0, 0, 0, 0, 0, 0}}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        EXPECT_EQ(FrameOfOnePass(afLevels), c.expected) << c.ulCode;
        m_pEngine->Stop();
    }
    Settings()->m_ulSilenceLfe = 0;
    ASSERT_EQ(m_pEngine->Start(48000, 6), S_OK);
    // Device channel 3 is LFE in the 5.1 order. With the setting off the same input comes through
    // unchanged.
    EXPECT_EQ(FrameOfOnePass(afLevels)[3], 1000);
    m_pEngine->Stop();
}

TEST_F(MixerTest, PeakLevelsInTheirFixedPositions)
{
    const float afLevels[8] = {1000, -2000, 3000, 4000, 5000, 6000, 7000, 8000};
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_QUAD), S_OK);
    // Quad folds C and LFE into the front and the backs into the sides.
    FrameOfOnePass(afLevels);
    SHORT as[8];
    // A marker no expected peak equals, so entries the call does not write can be told from
    // entries it sets to 0.
    for (SHORT& s : as)
    {
        s = 0x5555;
    }
    // Quad has four outputs, so asking for eight is an error.
    EXPECT_EQ(m_pEngine->GetPeakLevels(as, 8), E_INVALIDARG);
    for (SHORT& s : as)
    {
        s = 0x5555;
    }
    ASSERT_EQ(m_pEngine->GetPeakLevels(as, 4), S_OK);
    // C and LFE enter each front channel at -3 dB, about 0.708: (5000 + 6000) * 0.708 is about
    // 7787, giving 1000 + 7787 = 8787 and -2000 + 7787 = 5787. The sides are 3000 + 7000 and 4000
    // + 8000. Positions 2 and 3 are written as 0, while 6 and 7 keep the marker.
    const SHORT expectedQuad[8] = {8787, 5787, 0, 0, 10000, 12000, 0x5555, 0x5555};
    for (int i = 0; i < 8; i++)
    {
        EXPECT_NEAR(as[i], expectedQuad[i], 1) << i;
    }
    m_pEngine->Stop();

    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_7POINT1), S_OK);
    FrameOfOnePass(afLevels);
    ASSERT_EQ(m_pEngine->GetPeakLevels(as, 8), S_OK);
    // Peaks are magnitudes, so -2000 reads as 2000. C and LFE sit at positions 2 and 3, ahead of
    // the sides.
    const SHORT expected71[8] = {1000, 2000, 5000, 6000, 3000, 4000, 7000, 8000};
    EXPECT_EQ(memcmp(as, expected71, sizeof(as)), 0);
    m_pEngine->Stop();
}

TEST_F(MixerTest, ChannelLevelsReachTheOutputWithARamp)
{
    const float afLevels[8] = {10000, 10000, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    // Levels are decibels in units of 1/65536. -6 dB is a factor of about 0.501, or 513/1024, so
    // 10000 becomes about 5009; -100 dB rounds to a gain of 0.
    LONG alLevels[8] = {-6 * 65536, -100 * 65536, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(m_pEngine->SetChannelLevels(alLevels), S_OK);
    // The ramp falls over 64 samples; the limiter is not involved at these levels.
    std::vector<SHORT> frame = FrameOfOnePass(afLevels, 100);
    EXPECT_NEAR(frame[0], 10000 * 513 / 1024, 1);
    EXPECT_EQ(frame[1], 0);
    m_pEngine->Stop();
}

TEST_F(MixerTest, VocalCancelOnTheFrontPair)
{
    const float afLevels[8] = {1000, 0, 0, 0, 0, 0, 0, 0};
    m_pImpl->SetKaraokeEnable(1);
    m_pImpl->SetVocalCancelEnable(1);
    m_pImpl->SetVocalCancelLevel(50);
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    // The switches were set before Start, so this also checks that a newly made mixer picks them
    // up. Turning the cancel off below acts on the running mixer.
    EXPECT_EQ(FrameOfOnePass(afLevels), (std::vector<SHORT>{0, -500}));
    m_pImpl->SetVocalCancelEnable(0);
    m_Host.m_pOutput->Drain();
    EXPECT_EQ(FrameOfOnePass(afLevels), (std::vector<SHORT>{1000, 0}));
    m_pEngine->Stop();
}

TEST_F(MixerTest, StereoSourceAddsIntoThePlanesByDual2D)
{
    const float afSource[8] = {100, 200, 300, 400, 500, 600, 700, 800};
    const float afSilent[8] = {};
    CTestSource stereo(afSource);
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_5POINT1), S_OK);
    ASSERT_EQ(Mixer()->AttachStereoSource(&stereo), S_OK);
    EXPECT_EQ(stereo.m_pSink, static_cast<IAudioStream*>(Mixer()));
    // One stereo source at a time: a second attach is refused, even for the same source, until it
    // is detached.
    EXPECT_EQ(Mixer()->AttachStereoSource(&stereo), DSERR_ALLOCATED);
    // Dual2D on (the default): all six planes; device order L, R, C, LFE, Ls, Rs.
    EXPECT_EQ(FrameOfOnePass(afSilent), (std::vector<SHORT>{100, 200, 500, 600, 300, 400}));
    // A zero first member turns Dual2D off, so only the front pair still receives the source.
    const Dual2DParams off = {0, 7, 3};
    Settings()->SetDual2D(&off);
    m_Host.m_pOutput->Drain();
    EXPECT_EQ(FrameOfOnePass(afSilent), (std::vector<SHORT>{100, 200, 0, 0, 0, 0}));
    Mixer()->DetachStereoSource();
    EXPECT_EQ(stereo.m_pSink, nullptr);
    m_pEngine->Stop();
    // Back to the test's own reference, so attaching and detaching leaves no count behind.
    EXPECT_EQ(stereo.m_lRefs.load(), 1);
}

// The source fills all eight channels, but only its front pair may reach the output; the zeros
// expected in the other two quad channels prove the rest is dropped.
TEST_F(MixerTest, HighRateBusAddsIntoTheFrontPairAtTheDeviceRate)
{
    const float afLevels[8] = {300, -300, 1000, 1000, 1000, 1000, 1000, 1000};
    for (ULONG ulRate : {96000u, 192000u})
    {
        SCOPED_TRACE(ulRate);
        ASSERT_EQ(m_pEngine->Start(ulRate, SPEAKER_CODE_QUAD), S_OK);
        ASSERT_NE(m_pImpl->HighRateBus(), nullptr);
        CTestSource source(afLevels);
        ASSERT_EQ(m_pImpl->Link(m_pImpl->HighRateBus(), &source, ulRate, 0, 0), S_OK);
        Pass();
        CTestOutput* pOutput = m_Host.m_pOutput;
        ULONG ulRing = static_cast<ULONG>(pOutput->m_Ring.size());
        ULONG ulStart = (pOutput->m_ulWrite + ulRing - pOutput->m_ulLastBlockBytes) % ulRing;
        const SHORT* ps = reinterpret_cast<const SHORT*>(pOutput->m_Ring.data() + ulStart);
        // 256 frames at 96 kHz and 512 at 192 kHz. Multiplying before dividing keeps the result
        // whole.
        ULONG ulFrames = ulRate * 128 / 48000;
        // A step of 17 is odd, so the checked frames land on each position within a group of two
        // or four instead of the same one every time.
        for (ULONG f = 0; f < ulFrames; f += 17)
        {
            ASSERT_EQ(ps[4 * f], 300) << f;
            ASSERT_EQ(ps[4 * f + 1], -300) << f;
            ASSERT_EQ(ps[4 * f + 2], 0) << f;
            ASSERT_EQ(ps[4 * f + 3], 0) << f;
        }
        source.SetSink(nullptr);
        m_pEngine->Stop();
    }
}

// ---- effects through the table ----

std::vector<std::string> BlockCalls(EffectLog& log)
{
    // Returns the processing calls logged since the last use and empties the log, so consecutive
    // calls separate one block from the next. Position, room and equaliser reset are set-up calls,
    // dropped so that the lists show processing order alone.
    std::vector<std::string> calls;
    for (const std::string& s : log.calls)
    {
        if (s != "position" && s != "room" && s != "eq-reset")
        {
            calls.push_back(s);
        }
    }
    log.calls.clear();
    return calls;
}

TEST_F(MixerTest, AbsentEffectsAreLeftOut)
{
    // A table without the pitch shifter and the virtualisers: every step that needs one is skipped.
    static MixerEffectFactories without = g_BuiltInMixerEffects;
    // A null entry marks the effect as absent, and the mixer has to test for it before calling.
    without.pfnCreatePitchShifter = nullptr;
    without.pfnCreateStereoVirtualizer = nullptr;
    without.pfnCreateSpeakerVirtualizer = nullptr;
    SetMixerEffectFactories(&without);
    m_pImpl->SetKaraokeEnable(1);
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_5POINT1), S_OK);
    EXPECT_EQ(m_pImpl->SetKeyShiftEnable(1), E_NOTIMPL);
    EXPECT_EQ(Mixer()->KeyShiftOn(), 0u);
    EXPECT_FALSE(Mixer()->HasStereoVirtualizer());
    EXPECT_EQ(Mixer()->EnableStereoVirtualizer(1), 0u);
    const float afLevels[8] = {1000, 2000, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(FrameOfOnePass(afLevels), (std::vector<SHORT>{1000, 2000, 0, 0, 0, 0}));
    m_pEngine->Stop();
    // TearDown restores the table only when g_pLog is set, which this test never does, so it must
    // do so itself.
    SetMixerEffectFactories(nullptr);
}

TEST_F(MixerTest, EffectsRunInTheirOrder)
{
    UseFakeEffects();
    struct
    {
        const char* pName;
        ULONG ulCode, ulRate, ulGeometry, ulVirtualSpeaker, ulBypass, ulDither;
        // Dither runs once per output channel, hence six entries for 5.1, and the upsampler
        // likewise, hence four for quad at 192 kHz. Speaker bypass removes the bass step, and a
        // stereo layout has none to begin with.
        std::vector<std::string> expected; // one block
    } const cases[] = {
        {"5.1 with geometry", 6, 48000, 1, 0, 0, 0, {"pitch", "panner", "eq", "bass"}},
        {"5.1 without geometry", 6, 48000, 0, 0, 0, 0, {"pitch", "eq", "bass"}},
        {"5.1 bypass and dither",
         6,
         48000,
         0,
         0,
         1,
         1,
         {"pitch", "eq", "dither", "dither", "dither", "dither", "dither", "dither"}},
        {"stereo virtualiser", 4, 48000, 0, 1, 0, 0, {"pitch", "stereo-virtualizer", "eq"}},
        {"quad at 192 kHz", 3, 192000, 0, 0, 0, 0, {"pitch", "eq", "bass", "up4x", "up4x", "up4x", "up4x"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pName);
        m_Log.calls.clear();
        m_pImpl->SetDither(c.ulDither);
        Settings()->SetGeometryEnable(c.ulGeometry);
        Settings()->SetVirtualSpeakerEnable(c.ulVirtualSpeaker);
        Settings()->m_ulSpeakerBypass = c.ulBypass;
        m_pImpl->SetKaraokeEnable(1);
        m_pImpl->SetKeyShiftEnable(1);
        ASSERT_EQ(m_pEngine->Start(c.ulRate, c.ulCode), S_OK);
        // Throws away whatever was logged while starting, so the check below sees one block only.
        BlockCalls(m_Log);
        m_Host.m_ulRingFrames = 0;
        // One block exactly.
        COutputMixer* pMixer = Mixer();
        std::vector<UCHAR> ring(pMixer->OutputBytesPerBlock() * 2);
        ULONG ulOffset = 0;
        // Rendering directly instead of through Pass gives exactly one block, and the call list
        // can be compared in full.
        pMixer->RenderBlock(ring.data(), static_cast<ULONG>(ring.size()), &ulOffset);
        EXPECT_EQ(BlockCalls(m_Log), c.expected);
        m_pEngine->Stop();
        // These switches survive Stop and would otherwise change the next case.
        m_pImpl->SetKaraokeEnable(0);
        Settings()->SetVirtualSpeakerEnable(0);
        Settings()->m_ulSpeakerBypass = 0;
    }
    m_pImpl->SetDither(0);
}

TEST_F(MixerTest, SpeakerVirtualizerIsSwitchedInThePassNotMade)
{
    UseFakeEffects();
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_STEREO), S_OK);
    COutputMixer* pMixer = Mixer();
    // The virtualiser exists from the start although geometry is off and the first block does not
    // use it. That is what allows the switch to happen in a pass without an allocation.
    ASSERT_TRUE(pMixer->HasSpeakerVirtualizer());
    std::vector<UCHAR> ring(pMixer->OutputBytesPerBlock() * 2);
    ULONG ulOffset = 0;
    pMixer->RenderBlock(ring.data(), static_cast<ULONG>(ring.size()), &ulOffset);
    EXPECT_EQ(BlockCalls(m_Log), (std::vector<std::string>{"eq"}));
    // Taken after the first block, so anything made by the two later blocks would raise the count
    // and fail the last check.
    int iCreated = m_Log.iCreated;
    // Geometry on sets the force word for the two-speaker modes; the next block uses the virtualiser.
    Settings()->SetGeometryEnable(1);
    pMixer->RenderBlock(ring.data(), static_cast<ULONG>(ring.size()), &ulOffset);
    EXPECT_EQ(BlockCalls(m_Log), (std::vector<std::string>{"panner", "speaker-virtualizer", "eq"}));
    EXPECT_EQ(pMixer->SpeakerVirtualizerOn(), 1u);
    Settings()->SetGeometryEnable(0);
    pMixer->RenderBlock(ring.data(), static_cast<ULONG>(ring.size()), &ulOffset);
    EXPECT_EQ(BlockCalls(m_Log), (std::vector<std::string>{"eq"}));
    EXPECT_EQ(m_Log.iCreated, iCreated) << "nothing is made inside the pass";
    m_pEngine->Stop();
}

TEST_F(MixerTest, KaraokeMakesAndFreesThePitchShifter)
{
    UseFakeEffects();
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_STEREO), S_OK);
    // The other effects are alive already, so the shifter is measured against this baseline: one
    // more when enabled, equal again when disabled.
    int iLive = m_Log.iLive;
    m_pImpl->SetKeyShiftLevel(5);
    EXPECT_EQ(m_pImpl->SetKaraokeEnable(1), S_OK);
    EXPECT_EQ(m_pImpl->SetKeyShiftEnable(1), S_OK);
    EXPECT_EQ(Mixer()->KeyShiftOn(), 1u);
    EXPECT_EQ(m_Log.iLive, iLive + 1);
    EXPECT_EQ(m_pImpl->SetKeyShiftEnable(0), S_OK);
    EXPECT_EQ(Mixer()->KeyShiftOn(), 0u);
    EXPECT_EQ(m_Log.iLive, iLive);
    // A shifter that cannot be made leaves key shift off.
    m_Log.iFailPitch = 1;
    // Karaoke is still on and the factory now returns null, so the error must reach the caller and
    // the on state must not be set.
    EXPECT_EQ(m_pImpl->SetKeyShiftEnable(1), E_OUTOFMEMORY);
    EXPECT_EQ(Mixer()->KeyShiftOn(), 0u);
    m_pEngine->Stop();
}

TEST_F(MixerTest, FailedDitherAllocationFailsTheStartCleanly)
{
    UseFakeEffects();
    m_pImpl->SetDither(1);
    // 5.1 needs six dithers. Three are made and the fourth fails, so the failed start has to
    // destroy those three and the other effects before returning, which the live count of 0
    // confirms.
    m_Log.iFailDitherAfter = 3;
    EXPECT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_5POINT1), E_OUTOFMEMORY);
    EXPECT_EQ(m_pImpl->Mixer(), nullptr);
    EXPECT_EQ(m_Log.iLive, 0);
    m_Log.iFailDitherAfter = -1;
    // The same engine must be able to start after the failure, so nothing from the first attempt
    // may be left in the way.
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_5POINT1), S_OK);
    m_pEngine->Stop();
    m_pImpl->SetDither(0);
}

// Switches the pitch shifter on and off from this thread while another runs passes that use it,
// then checks that no effect and no pool block is left. It stands outside the fixture, so it does
// its own set-up and restoring.
TEST(MixerStress, KaraokeSwapWhileThePassRuns)
{
    KsimReset(KsimFreeRunning);
    EffectLog log;
    log.bRecord = false;
    g_pLog = &log;
    SetMixerEffectFactories(&kFakeEffects);
    CTestHost host;
    // Passes run without pause here, so the output has to be emptied without the test's help.
    host.m_bAutoDrain = true;
    ISoundEngine* pEngine = nullptr;
    ASSERT_EQ(CreateSoundEngine(&pEngine, &host, nullptr), S_OK);
    CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    ASSERT_EQ(pEngine->Start(48000, 4), S_OK);
    pImpl->SetKaraokeEnable(1);

    EnginePassThread passes(pEngine);
    for (int i = 0; i < 200; i++)
    {
        // The count is read before the switch and the loop waits for two more passes, so the 200
        // switches are spread over running passes instead of finishing before the pass thread gets
        // a turn.
        ULONG ulStart = passes.Count();
        // Even rounds make a shifter and odd rounds free it; the last round, 199, leaves it off.
        EXPECT_EQ(pImpl->SetKeyShiftEnable(i % 2 == 0), S_OK);
        passes.WaitUntil(ulStart + 2);
    }
    // The pass thread uses the engine, so it must have ended before the last reference is
    // released.
    passes.Stop();
    // A return of 0 means this was the last reference, so the leak checks that follow look at an
    // engine already destroyed.
    EXPECT_EQ(pEngine->Release(), 0u);
    EXPECT_EQ(log.iLive, 0);
    EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u) << KsimPoolReportText();
    SetMixerEffectFactories(nullptr);
    // Cleared only after the engine has gone, because the doubles' destructors use it and the log
    // is local to this test.
    g_pLog = nullptr;
    // Puts the simulated kernel back into the deterministic mode for the tests that run after this
    // one.
    KsimReset(KsimDeterministic);
}

} // namespace
