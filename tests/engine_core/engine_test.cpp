// The engine object: lifecycle, the processing pass over the render graph, failures and the setters.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <ksim.h>

#include "EngineObject.h"
#include "OutputMixer.h"
#include "SoundEngine.h"
#include "engine_fixture.h"

namespace
{

// The first two rates are mixed as they are; the last two are mixed at 48000 and raised to the
// device rate afterwards.
constexpr ULONG kRates[] = {44100, 48000, 96000, 192000};
// The speaker codes that Start accepts. The refusal test below covers 0, 8 and 21, just outside
// these ranges.
constexpr ULONG kCodes[] = {1, 2, 3, 4, 5, 6, 7, 19, 20};

// Runs all 36 pairs of rate and code through one engine, so each Start also has to work after the
// Stop before it. The sink's queue first limits a pass by latency, then its room alone does.
TEST_F(EngineTest, StartAtEachRateAndSpeakerCodeRendersBlocksWhileTheSinkHasRoom)
{
    for (ULONG ulRate : kRates)
    {
        for (ULONG ulCode : kCodes)
        {
            SCOPED_TRACE(testing::Message() << "rate " << ulRate << " code " << ulCode);
            ASSERT_EQ(m_pEngine->Start(ulRate, ulCode), S_OK);
            EXPECT_TRUE(m_pImpl->Configured());
            EXPECT_EQ(m_pImpl->StopCount(), 0);
            ASSERT_NE(m_pImpl->MainBus(), nullptr);
            // The main bus runs at the mix rate, which stays at 48000 for the two high device
            // rates.
            EXPECT_EQ(m_pImpl->MainBus()->Rate(), ulRate >= 96000 ? 48000u : ulRate);
            EXPECT_NE(m_pImpl->Bus44k(), nullptr);
            EXPECT_NE(m_pImpl->StereoBus(), nullptr);
            EXPECT_NE(m_pImpl->MultichannelBus(), nullptr); // eight engine channels
            // The high-rate bus exists only where the device runs above the mix rate.
            EXPECT_EQ(m_pImpl->HighRateBus() != nullptr, ulRate >= 96000);
            EXPECT_EQ(m_pImpl->EnvironmentBus(), nullptr);

            // The output is asked for at the device rate with the code's channels.
            ULONG ulChannels = SpeakerCodeChannels(ulCode);
            EXPECT_EQ(m_Host.m_ulLastKind, 1u);
            EXPECT_EQ(m_Host.m_LastFormat.nChannels, ulChannels);
            EXPECT_EQ(m_Host.m_LastFormat.nSamplesPerSec, ulRate);
            EXPECT_EQ(m_Host.m_LastFormat.wBitsPerSample, 16u);
            // Two bytes per sample: 48000 Hz with six channels gives 576000 bytes a second.
            EXPECT_EQ(m_Host.m_LastFormat.nAvgBytesPerSec, ulRate * ulChannels * 2);
            EXPECT_EQ(m_Host.m_SpeakerChanges.back(), ulCode);

            CTestOutput* pOutput = m_Host.m_pOutput;
            ASSERT_NE(pOutput, nullptr);
            EXPECT_EQ(pOutput->m_ulStarts, 1u);
            ASSERT_EQ(pOutput->m_ulSetPositions.size(), 1u);
            EXPECT_EQ(pOutput->m_ulSetPositions[0], ulRate / 100); // 10 ms latency ahead

            // Blocks of 128 mix frames: 128, 256 or 512 device frames; the output takes them until the
            // 10 ms latency is queued.
            ULONG ulBlock = ulRate == 192000 ? 512 : ulRate == 96000 ? 256 : 128;
            ULONG ulLatency = ulRate / 100;
            // Rounded up to whole blocks. At 48 kHz the latency is 480 frames and (480 + 127) /
            // 128 = 4; at 192 kHz it is 1920 and (1920 + 511) / 512 = 4. The four rates all come
            // to 4, the count that later tests expect as a literal.
            ULONG ulExpected = (ulLatency + ulBlock - 1) / ulBlock;
            EXPECT_EQ(TransfersOfOnePass(), ulExpected);
            // The set holds a single value, so the engine never asked for room in any other size.
            EXPECT_EQ(pOutput->m_HasSpaceFrames, std::set<ULONG>{ulBlock});
            EXPECT_EQ(pOutput->m_ulLastBlockBytes, ulBlock * ulChannels * 2);
            // Nothing was played since the last pass, so the queue still covers the latency.
            EXPECT_EQ(TransfersOfOnePass(), 0u);
            // Plays just the surplus over the latency, at 48 kHz 512 - 480 = 32 frames. Exactly
            // 480 stay queued, and that must already count as enough.
            pOutput->Play(ulExpected * ulBlock - ulLatency);
            EXPECT_EQ(TransfersOfOnePass(), 0u) << "still a latency's worth queued";
            pOutput->Drain();
            EXPECT_EQ(TransfersOfOnePass(), ulExpected);

            // A sink that reports no queue (as at 96 and 192 kHz) is bounded by its room alone.
            pOutput->m_bReportQueued = false;
            pOutput->Drain();
            // The default rings hold 16 blocks at the first three rates and 17 at 192 kHz (8704 /
            // 512).
            ULONG ulRingBlocks =
                static_cast<ULONG>(pOutput->m_Ring.size()) / (ulBlock * pOutput->m_ulFrameBytes);
            EXPECT_EQ(TransfersOfOnePass(), ulRingBlocks);
            EXPECT_EQ(TransfersOfOnePass(), 0u) << "a full sink takes nothing";

            // Stop has to take the graph down and release the output, or the next round would
            // start with two streams alive.
            ASSERT_EQ(m_pEngine->Stop(), S_OK);
            EXPECT_FALSE(m_pImpl->Started());
            EXPECT_EQ(m_pImpl->MainBus(), nullptr);
            EXPECT_EQ(m_Host.m_LiveOutputs.load(), 0);
        }
    }
}

TEST_F(EngineTest, StartRefusesRatesAndCodesItDoesNotRender)
{
    // The first two and the last have a bad rate, the others a code outside the accepted ones.
    const ULONG aulBad[][2] = {{22050, 4}, {32000, 4}, {48000, 8}, {48000, 0}, {48000, 21}, {0, 4}};
    for (const auto& bad : aulBad)
    {
        EXPECT_EQ(m_pEngine->Start(bad[0], bad[1]), E_INVALIDARG) << bad[0] << " " << bad[1];
        // No open was tried, so the arguments are checked before the host is involved.
        EXPECT_EQ(m_Host.m_ulOpens, 0u);
        EXPECT_FALSE(m_pImpl->Started());
    }
    // The geometry byte rides along.
    EXPECT_EQ(m_pEngine->Start(48000, (3u << 16) | 6), S_OK);
    // The full value is kept for the caller, while the settings hold only the code from its low
    // part.
    EXPECT_EQ(m_pImpl->CurrentSpeakerConfig(), (3u << 16) | 6);
    EXPECT_EQ(m_pImpl->Settings()->m_ulSpeakerCode, 6u);
}

TEST_F(EngineTest, HostRefusalFailsStartAndTheEngineStartsAgain)
{
    // A lack of resources at the host is reported as DSERR_ALLOCATED and a general failure as
    // E_FAIL.
    struct
    {
        NTSTATUS status;
        HRESULT hr;
    } const cases[] = {{STATUS_INSUFFICIENT_RESOURCES, DSERR_ALLOCATED}, {STATUS_UNSUCCESSFUL, E_FAIL}};
    for (const auto& c : cases)
    {
        m_Host.m_RefusedChannels = {6};
        m_Host.m_RefusalStatus = c.status;
        EXPECT_EQ(m_pEngine->Start(48000, 6), c.hr);
        EXPECT_FALSE(m_pImpl->Started());
        EXPECT_EQ(m_pImpl->MainBus(), nullptr);
        // A nonzero stop count keeps the pass idle, so the Pass below must be harmless without a
        // graph.
        EXPECT_NE(m_pImpl->StopCount(), 0);
        Pass();

        // The same engine must recover once the host agrees, without being created anew.
        m_Host.m_RefusedChannels.clear();
        ASSERT_EQ(m_pEngine->Start(48000, 6), S_OK);
        EXPECT_EQ(TransfersOfOnePass(), 4u);
        m_pEngine->Stop();
    }
}

TEST_F(EngineTest, FiveOneFallsBackToQuadThenToThePreviousCode)
{
    // Stereo is the working setup that the changes below start from.
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    m_Host.m_RefusedChannels = {6};
    EXPECT_EQ(m_pEngine->SetSpeakerConfig((2u << 16) | 6), S_OK);
    // Code 6 became 3, the quad code, while the geometry value 2 in the upper bits was kept.
    EXPECT_EQ(m_pImpl->CurrentSpeakerConfig(), (2u << 16) | 3);
    EXPECT_EQ(m_Host.m_LastFormat.nChannels, 4u);
    EXPECT_EQ(TransfersOfOnePass(), 4u);

    // Neither 5.1 nor quad: the previous code comes back and the failure is reported.
    m_Host.m_RefusedChannels = {6, 4};
    EXPECT_EQ(m_pEngine->SetSpeakerConfig(7), S_OK); // eight channels are fine
    EXPECT_EQ(m_pEngine->SetSpeakerConfig((1u << 16) | 6), E_FAIL);
    // The old configuration returns whole: neither the refused code nor its geometry value stays
    // behind.
    EXPECT_EQ(m_pImpl->CurrentSpeakerConfig(), 7u);
    EXPECT_TRUE(m_pImpl->Configured());
    EXPECT_EQ(TransfersOfOnePass(), 4u) << "a refused change leaves the engine rendering";

    // Another refused code restores the previous one too.
    m_Host.m_RefusedChannels = {2};
    // Stereo is now the refused width, so the engine goes back to eight channels, which the host
    // still takes.
    EXPECT_EQ(m_pEngine->SetSpeakerConfig(4), E_FAIL);
    EXPECT_EQ(m_pImpl->CurrentSpeakerConfig(), 7u);
    EXPECT_EQ(TransfersOfOnePass(), 4u);

    // An invalid code tears nothing down.
    ULONG ulOpens = m_Host.m_ulOpens;
    EXPECT_EQ(m_pEngine->SetSpeakerConfig(8), E_INVALIDARG);
    // An unchanged open count shows that the code was checked before the running graph was
    // touched.
    EXPECT_EQ(m_Host.m_ulOpens, ulOpens);
    EXPECT_TRUE(m_pImpl->Configured());
}

TEST_F(EngineTest, DeviceRateChangeRebuildsAtTheNewRate)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    // A rate that is not supported is turned down while the current graph keeps running.
    EXPECT_EQ(m_pEngine->SetDeviceRate(4, 22050), E_INVALIDARG);
    EXPECT_TRUE(m_pImpl->Configured());
    ASSERT_EQ(m_pEngine->SetDeviceRate(6, 96000), S_OK);
    // Tells whether the last call changed the rate: set when going from 48000 to 96000, and
    // cleared below when 96000 is asked for again.
    EXPECT_TRUE(m_pImpl->DeviceRateChanged());
    EXPECT_EQ(m_pImpl->MixRate(), 48000u);
    EXPECT_EQ(m_Host.m_LastFormat.nSamplesPerSec, 96000u);
    EXPECT_EQ(m_Host.m_LastFormat.nChannels, 6u);
    EXPECT_NE(m_pImpl->HighRateBus(), nullptr);
    EXPECT_EQ(TransfersOfOnePass(), 4u);
    ASSERT_EQ(m_pEngine->SetDeviceRate(6, 96000), S_OK);
    EXPECT_FALSE(m_pImpl->DeviceRateChanged());
    ASSERT_EQ(m_pEngine->SetDeviceRate(4, 44100), S_OK);
    EXPECT_EQ(m_pImpl->MixRate(), 44100u);
    // Going back to 44100 must also remove the high-rate bus that 96000 needed.
    EXPECT_EQ(m_pImpl->HighRateBus(), nullptr);
}

// Every allocation that Configure makes fails in turn: nothing leaks, the pass stays idle, and the
// next Configure builds the graph.
TEST_F(EngineTest, EveryConfigureAllocationFailureIsClean)
{
    // The three setups differ in what they allocate: plain stereo, a high rate with eight channels
    // and the environment bus, and the highest rate with six channels.
    struct
    {
        ULONG ulRate;
        ULONG ulCode;
        bool bEnvironment;
    } const configs[] = {{48000, 4, false}, {96000, 7, true}, {192000, 6, false}};
    for (const auto& config : configs)
    {
        SCOPED_TRACE(testing::Message() << "rate " << config.ulRate << " code " << config.ulCode);
        ASSERT_EQ(m_pEngine->Start(config.ulRate, config.ulCode), S_OK);
        if (config.bEnvironment)
        {
            ASSERT_EQ(m_pImpl->SetEnvironmentModel(ENV_MODEL_GLOBAL), S_OK);
            ASSERT_NE(m_pImpl->EnvironmentBus(), nullptr);
        }
        // Leaves the engine started but without a graph, so that Configure can be called directly.
        m_pImpl->Teardown();
        // Taken after the teardown, so it counts just the blocks that outlive a graph.
        ULONG ulBaseline = KsimPoolOutstandingBlocks(kEnginePoolTag);

        ULONG ulFailures = 0;
        // Fails the first allocation, then the second and so on, until Configure gets through
        // without meeting the failure. The upper limit only keeps a broken build from looping
        // forever.
        for (ULONG n = 1; n < 1000; n++)
        {
            KsimPoolFailNth(n);
            HRESULT hr = m_pImpl->Configure();
            // The failure is switched off before any check, or it could hit a later allocation
            // instead.
            KsimPoolFailNth(0);
            if (SUCCEEDED(hr))
            {
                break;
            }
            ulFailures++;
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            EXPECT_FALSE(m_pImpl->Configured());
            EXPECT_NE(m_pImpl->StopCount(), 0);
            EXPECT_EQ(m_pImpl->MainBus(), nullptr);
            EXPECT_EQ(m_pImpl->Mixer(), nullptr);
            EXPECT_EQ(m_Host.m_LiveOutputs.load(), 0);
            // A partly built graph has to be given back in full, whichever step failed.
            EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), ulBaseline) << KsimPoolReportText();
            // The pass may still be called after a failure and must find nothing to render.
            Pass();
            // The next Configure works and renders.
            ASSERT_EQ(m_pImpl->Configure(), S_OK);
            EXPECT_EQ(TransfersOfOnePass(), 4u);
            // Each round ends without a graph, so the next failure number counts from the same
            // starting point.
            m_pImpl->Teardown();
            EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), ulBaseline);
        }
        // Guards the test itself: if the failure never reached Configure, the loop would end at
        // once and prove nothing.
        EXPECT_GT(ulFailures, 10u);
        // The loop ends with the successful Configure still in place.
        EXPECT_TRUE(m_pImpl->Configured());
        m_pEngine->Stop();
    }
}

TEST_F(EngineTest, StartFailsCleanlyWhenItsOwnAllocationsFail)
{
    // Taken before Start, so unlike the sweep above it also covers what Start allocates besides
    // the graph.
    ULONG ulBaseline = KsimPoolOutstandingBlocks(kEnginePoolTag);
    for (ULONG n = 1; n < 1000; n++)
    {
        KsimPoolFailNth(n);
        HRESULT hr = m_pEngine->Start(48000, 7);
        KsimPoolFailNth(0);
        if (SUCCEEDED(hr))
        {
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY) << n;
        EXPECT_FALSE(m_pImpl->Started());
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), ulBaseline) << n;
    }
    // The engine is left running on purpose of the loop's last round; the fixture's Release then
    // has to free a started engine without a Stop.
    EXPECT_EQ(TransfersOfOnePass(), 4u);
}

TEST_F(EngineTest, CreationFailuresLeaveNothingBehind)
{
    // The fixture's engine goes first, so the pool checks below can expect exactly zero. The null
    // pointer tells TearDown that there is nothing to release.
    m_pEngine->Release();
    m_pEngine = nullptr;
    for (ULONG n = 1; n < 10; n++)
    {
        // A pointer that is not null shows whether a failed creation really writes null.
        ISoundEngine* pEngine = reinterpret_cast<ISoundEngine*>(1);
        KsimPoolFailNth(n);
        HRESULT hr = CreateSoundEngine(&pEngine, &m_Host, nullptr);
        KsimPoolFailNth(0);
        if (SUCCEEDED(hr))
        {
            pEngine->Release();
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY) << n;
        EXPECT_EQ(pEngine, nullptr);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u);
    }
    // Back to the host's initial count: neither the failed creations nor the released engines kept
    // a reference to it.
    EXPECT_EQ(m_Host.m_lRefs.load(), 1);
}

// Gives each engine plane its own level, so a sample in the output tells which plane it came from.
// The device order puts C and LFE ahead of the surrounds, which the engine keeps the other way
// round.
TEST_F(EngineTest, ChannelOrderThroughTheGraph)
{
    // Engine planes L, R, Ls, Rs, C, LFE, Lb, Rb carry 1000..8000.
    const float afLevels[8] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000};
    struct
    {
        ULONG ulCode;
        std::vector<SHORT> expected; // device order
    } const cases[] = {
        {7, {1000, 2000, 5000, 6000, 3000, 4000, 7000, 8000}},
        {6, {1000, 2000, 5000, 6000, 3000, 4000}},
        {3, {1000, 2000, 3000, 4000}},
        {4, {1000, 2000}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ulCode);
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        // Only the planes the layout carries are fed, so no fold-down moves a level.
        float afFed[8] = {};
        for (ULONG plane : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u})
        {
            size_t n = c.expected.size();
            // Two channels carry planes 0 and 1, four carry 0 to 3, six carry 0 to 5 and eight
            // carry all. For six, planes 6 and 7 are therefore fed zero.
            BOOL bCarried = plane < 2 || (n >= 4 && plane < 4) || (n >= 6 && plane < 6) || n == 8;
            afFed[plane] = bCarried ? afLevels[plane] : 0.0f;
        }
        CTestSource source(afFed);
        ASSERT_EQ(m_pImpl->Link(m_pImpl->MainBus(), &source, 48000, 0, 0), S_OK);
        EXPECT_NE(source.m_pSink, nullptr);
        Pass();
        CTestOutput* pOutput = m_Host.m_pOutput;
        ASSERT_GT(pOutput->m_ulTransfers, 0u);
        const SHORT* ps = pOutput->Samples16();
        // One pass writes four blocks of 128 frames, so 511 is the last frame written and 77 lies
        // inside the first block.
        for (ULONG frame : {0u, 77u, 511u})
        {
            for (size_t ch = 0; ch < c.expected.size(); ch++)
            {
                EXPECT_EQ(ps[frame * c.expected.size() + ch], c.expected[ch])
                    << "frame " << frame << " ch " << ch;
            }
        }
        m_pEngine->Stop();
        // The engine must let go of the source here, because the source dies at the end of this
        // round.
        EXPECT_EQ(source.m_pSink, nullptr) << "teardown detaches the link";
    }
}

// The bus's interleaved read in the order L, R, Ls, Rs, C, LFE, Lb, Rb, sample after sample from the
// offset, wrapping at the ring's end also inside a frame.
TEST_F(EngineTest, InterleavedBusReadWrapsAtTheRingsEnd)
{
    ASSERT_EQ(m_pEngine->Start(48000, 7), S_OK);
    // C and LFE are silent, so their places in the interleaved frame must read exactly zero.
    const float afLevels[8] = {1000, 2000, 3000, 4000, 0, 0, 7000, 8000};
    CTestSource source(afLevels);
    ASSERT_EQ(m_pImpl->Link(m_pImpl->MainBus(), &source, 48000, 0, 0), S_OK);
    Pass();
    CMixBus* pBus = m_pImpl->MainBus();
    // Counted in samples, not frames: a block of 128 frames with eight channels has 1024.
    const ULONG ulBlockSamples = 8 * pBus->BlockFrames();
    ASSERT_GT(ulBlockSamples, 0u);
    const float afExpected[8] = {1000, 2000, 3000, 4000, 0, 0, 7000, 8000};
    struct
    {
        ULONG ulCapacitySamples, ulOffsetSamples;
    } const cases[] = {
        {ulBlockSamples, 0},       // exactly one block: ends at the ring's end
        {ulBlockSamples + 40, 16}, // inside the ring
        {ulBlockSamples + 13, 23}, // wraps inside a frame
        {ulBlockSamples * 2, ulBlockSamples * 2 - 3},
    };
    // In the third case 1037 samples are written from 23 on. The end comes after 1014 samples, six
    // into a frame, and the new offset is (23 + 1024) % 1037 = 10.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.ulCapacitySamples << " samples from " << c.ulOffsetSamples);
        // The fill of -1 is no expected level, so a sample that was skipped shows up.
        std::vector<float> ring(c.ulCapacitySamples, -1.0f);
        // The bus takes its size and offset in bytes, so both are scaled by the size of a float.
        ULONG ulOffset = c.ulOffsetSamples * sizeof(float);
        ASSERT_EQ(pBus->ReadInterleaved8(ring.data(), c.ulCapacitySamples * sizeof(float), &ulOffset),
                  STATUS_SUCCESS);
        EXPECT_EQ(ulOffset, (c.ulOffsetSamples + ulBlockSamples) % c.ulCapacitySamples * sizeof(float));
        for (ULONG j = 0; j < ulBlockSamples; j++)
        {
            // The ring position wraps on its own, while the channel follows from the sample's
            // place in the block.
            ASSERT_EQ(ring[(c.ulOffsetSamples + j) % c.ulCapacitySamples], afExpected[j % 8])
                << "sample " << j;
        }
    }
    m_pEngine->Stop();
}

// The multichannel bus rests while nothing is linked into it. A source linked after resting blocks reaches
// every pair of the layout, at the mix rate and through the converter, and the output is silent again once
// it is gone.
TEST_F(EngineTest, MultichannelSourcesAfterRestingBlocksReachEveryPair)
{
    m_pEngine->SetDual2D(0);
    ASSERT_EQ(m_pEngine->Start(48000, 6), S_OK);
    // A pass renders up to the latency: the output is drained before each.
    auto Blocks = [&](int n) {
        // Each round is a whole pass of several blocks, since the drained queue lets the engine
        // fill its latency again.
        for (int i = 0; i < n; i++)
        {
            m_Host.m_pOutput->Drain();
            Pass();
        }
    };
    auto LastFrame = [&]() {
        const CTestOutput& out = *m_Host.m_pOutput;
        ULONG ulSize = ULONG(out.m_Ring.size());
        // The write offset points just past the last frame. The ring size is added before stepping
        // back, because the offset may be 0: with 24576 bytes and 12 per frame the last frame then
        // starts at 24564.
        ULONG ulAt = (out.m_ulWrite + ulSize - out.m_ulFrameBytes) % ulSize;
        return std::vector<SHORT>(reinterpret_cast<const SHORT*>(out.m_Ring.data() + ulAt),
                                  reinterpret_cast<const SHORT*>(out.m_Ring.data() + ulAt) + 6);
    };
    const std::vector<SHORT> silence(6, 0);
    ASSERT_NE(m_Host.m_pOutput, nullptr);
    // Lets the bus rest for some passes first, so the source below is linked into a bus that was
    // idle.
    Blocks(4);
    EXPECT_EQ(LastFrame(), silence);
    const float afLevels[8] = {1000, 2000, 3000, 4000, 5000, 6000, 0, 0};
    const std::vector<SHORT> expected = {1000, 2000, 5000, 6000, 3000, 4000};
    // The second rate goes through the converter. The third round returns to the mix rate to show
    // that the converter leaves nothing behind.
    for (ULONG ulRate : {48000u, 44100u, 48000u})
    {
        SCOPED_TRACE(ulRate);
        {
            // The inner scope ends the source's life while the engine runs, and that alone must
            // unlink it.
            CTestSource source(afLevels);
            ASSERT_EQ(m_pImpl->Link(m_pImpl->MultichannelBus(), &source, ulRate, 0, 0), S_OK);
            // Only the last frame after three passes is compared, so samples from the converter's
            // start do not count.
            Blocks(3);
            std::vector<SHORT> got = LastFrame();
            for (ULONG ch = 0; ch < 6; ch++)
            {
                // Exact at the mix rate; the converter may be off by two steps.
                EXPECT_NEAR(got[ch], expected[ch], ulRate == 48000 ? 0 : 2) << ch;
            }
        }
        Blocks(3);
        EXPECT_EQ(LastFrame(), silence);
    }
    m_pEngine->Stop();
}

TEST_F(EngineTest, StereoBusReachesTheFrontPair)
{
    // Without the Dual2D spread (tests/sources has it) the stereo bus plays on the front pair alone.
    m_pEngine->SetDual2D(0);
    ASSERT_EQ(m_pEngine->Start(48000, 6), S_OK);
    // The 9s would turn up on the other channels if the stereo bus took more than the front pair.
    const float afLevels[8] = {-1500, 2500, 9, 9, 9, 9, 9, 9};
    CTestSource source(afLevels);
    ASSERT_EQ(m_pImpl->Link(m_pImpl->StereoBus(), &source, 48000, 0, 0), S_OK);
    Pass();
    const SHORT* ps = m_Host.m_pOutput->Samples16();
    const SHORT expected[6] = {-1500, 2500, 0, 0, 0, 0};
    for (int ch = 0; ch < 6; ch++)
    {
        // Frame 100 lies inside the first block of the pass.
        EXPECT_EQ(ps[6 * 100 + ch], expected[ch]) << ch;
    }
    // A stage that nothing was linked into reads back silence.
    EXPECT_EQ(m_pImpl->MultichannelBus()->Stage(RATE_INDEX_48000)->PairPresent(0), 0u);
    m_pEngine->Stop();
}

TEST_F(EngineTest, ChannelMapReordersAndRefusesBadEntries)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    const float afLevels[8] = {100, 200, 0, 0, 0, 0, 0, 0};
    CTestSource source(afLevels);
    m_pImpl->Link(m_pImpl->MainBus(), &source, 48000, 0, 0);
    // Each entry names the engine plane for that device channel, so channel 0 now takes plane 1
    // and plays 200.
    const ULONG aulSwap[8] = {1, 0, 4, 5, 2, 3, 6, 7};
    ASSERT_EQ(m_pEngine->SetChannelMap(aulSwap), S_OK);
    Pass();
    EXPECT_EQ(m_Host.m_pOutput->Samples16()[0], 200);
    EXPECT_EQ(m_Host.m_pOutput->Samples16()[1], 100);
    // Only the last entry is wrong: 8 is one past the highest plane.
    const ULONG aulBad[8] = {0, 1, 4, 5, 2, 3, 6, 8};
    EXPECT_EQ(m_pEngine->SetChannelMap(aulBad), E_INVALIDARG);
    EXPECT_EQ(m_pEngine->SetChannelMap(nullptr), E_INVALIDARG);
    // Would be 8 if the refused table had been stored, even in part.
    EXPECT_EQ(m_pImpl->ChannelOrder()[7], 7u);
    m_pEngine->Stop();
}

TEST(ChannelOrder, ResolvedForEachOutputWidth)
{
    const ULONG aulDefault[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    // Planes that a narrower output lacks are dropped and the rest move up. For width 4 the table
    // 0, 1, 4, 5, 2, 3 loses 4 and 5 and leaves 0, 1, 2, 3.
    const ULONG expected[4][8] = {{0, 1}, {0, 1, 2, 3}, {0, 1, 4, 5, 2, 3}, {0, 1, 4, 5, 2, 3, 6, 7}};
    const ULONG widths[4] = {2, 4, 6, 8};
    for (int i = 0; i < 4; i++)
    {
        ULONG aulResolved[8] = {};
        ResolveChannelOrder(aulDefault, widths[i], aulResolved);
        // Only the first entries up to the width are compared; the rest are not part of the
        // result.
        EXPECT_EQ(memcmp(aulResolved, expected[i], widths[i] * sizeof(ULONG)), 0) << widths[i];
    }
    // A table without enough usable entries ends in the default order, never past its end.
    const ULONG aulFew[8] = {7, 7, 7, 7, 7, 7, 7, 1};
    ULONG aulResolved[8] = {};
    // At width 2 the sevens are out of range, so the final 1 is the only usable entry and comes
    // first. The second slot has to be filled from the default order with something below 2.
    ResolveChannelOrder(aulFew, 2, aulResolved);
    EXPECT_EQ(aulResolved[0], 1u);
    EXPECT_LT(aulResolved[1], 2u);
}

TEST_F(EngineTest, OutputPortAdjustsTheRateAndMapsHostResults)
{
    ASSERT_EQ(m_pEngine->Start(192000, 4), S_OK);
    // Asks for 48000 on purpose, while the engine runs at 192000.
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    IAudioStream* pStream = nullptr;
    // Kinds 2 and 128 are turned down, while 129 below reaches the host.
    EXPECT_EQ(m_pImpl->m_OutputPort.OpenOutputStream(2, &pStream, nullptr, &format, 0), E_NOTIMPL);
    EXPECT_EQ(m_pImpl->m_OutputPort.OpenOutputStream(128, &pStream, nullptr, &format, 0), E_NOTIMPL);
    // The host is made to refuse because no mixer is passed: a granted open would call through the
    // null pointer. The refusal still records the format for the checks below.
    m_Host.m_RefusedChannels = {2};
    m_Host.m_RefusalStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(m_pImpl->m_OutputPort.OpenOutputStream(129, &pStream, nullptr, &format, 0), DSERR_ALLOCATED);
    EXPECT_EQ(pStream, nullptr);
    EXPECT_EQ(m_Host.m_ulLastKind, 129u);
    EXPECT_EQ(m_Host.m_LastFormat.nSamplesPerSec, 192000u);
    // Worked out again from the device rate: 192000 frames of 4 bytes give 768000, in place of the
    // 192000 that was passed in.
    EXPECT_EQ(m_Host.m_LastFormat.nAvgBytesPerSec, 768000u);
    // The port's own IUnknown slots are not usable.
    PVOID pv = &format;
    // The port gives out no interface, and it must clear the caller's pointer as well.
    EXPECT_EQ(m_pImpl->m_OutputPort.QueryInterface(IID_IUnknown, &pv), DSERR_INVALIDCALL);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(m_pImpl->m_OutputPort.AddRef(), static_cast<ULONG>(DSERR_INVALIDCALL));
    EXPECT_EQ(m_pImpl->m_OutputPort.Release(), 0u);
    m_pEngine->Stop();
}

TEST_F(EngineTest, SettersRefusedWhileStarted)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    // The two setters refuse a started engine with different codes, and callers may tell them
    // apart.
    EXPECT_EQ(m_pEngine->SetDither(1), E_FAIL);
    EXPECT_EQ(m_pEngine->SetMaxChannels(6), E_NOTIMPL);
    m_pEngine->Stop();
    EXPECT_EQ(m_pEngine->SetDither(1), S_OK);
    EXPECT_EQ(m_pImpl->Settings()->m_ulDither, 1u);
    EXPECT_EQ(m_pEngine->SetMaxChannels(5), E_INVALIDARG);
    EXPECT_EQ(m_pEngine->SetMaxChannels(6), S_OK);
    // Code 7 wants eight channels, but the limit of six set above wins inside the engine.
    ASSERT_EQ(m_pEngine->Start(48000, 7), S_OK);
    EXPECT_EQ(m_pImpl->MainBus()->Channels(), 6u);
    // With fewer than eight engine channels there is no separate multichannel bus.
    EXPECT_EQ(m_pImpl->MultichannelBus(), nullptr);
    EXPECT_EQ(TransfersOfOnePass(), 4u);
    m_pEngine->Stop();

    EXPECT_EQ(m_pEngine->SetOutputFormat(1), E_INVALIDARG);
    EXPECT_EQ(m_pEngine->SetOutputFormat(2), S_OK);
    ASSERT_EQ(m_pEngine->Start(48000, 6), S_OK);
    EXPECT_EQ(m_Host.m_LastFormat.wBitsPerSample, 32u);
    // Six channels of four bytes each.
    EXPECT_EQ(m_Host.m_LastFormat.nBlockAlign, 24u);
    EXPECT_EQ(TransfersOfOnePass(), 4u);
    m_pEngine->Stop();
}

TEST_F(EngineTest, WriteBacksAreFilledAndChecked)
{
    EngineInfoRecord info;
    // The fill makes each byte that the engine does not write visible: the zero checks below would
    // read 0xCC.
    memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(m_pEngine->GetEngineInfo(&info), S_OK);
    EXPECT_STREQ(info.Version, "1073.2.0.0");
    EXPECT_EQ(reinterpret_cast<UCHAR*>(&info)[19], 0);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(&info)[127], 0);
    EXPECT_EQ(m_pEngine->GetEngineInfo(nullptr), E_INVALIDARG);

    SHORT asPeaks[8];
    memset(asPeaks, 0x55, sizeof(asPeaks));
    EXPECT_EQ(m_pEngine->GetPeakLevels(asPeaks, 8), S_OK);
    for (SHORT s : asPeaks)
    {
        EXPECT_EQ(s, 0);
    }
    // Eight channels are the most that can be asked for.
    EXPECT_EQ(m_pEngine->GetPeakLevels(asPeaks, 9), E_INVALIDARG);

    LONG alMeter[10];
    // The meter has to be switched on before it can be read.
    EXPECT_EQ(m_pEngine->GetLevelMeter(alMeter), E_FAIL);
    m_pEngine->EnableLevelMeter(1);
    ASSERT_EQ(m_pEngine->GetLevelMeter(alMeter), S_OK);
    for (LONG l : alMeter)
    {
        EXPECT_EQ(static_cast<ULONG>(l), 0xFFA00000u);
    }

    // The version report: 0x42 until the handshake, the record after it.
    EngineVersionRecord record;
    ASSERT_EQ(m_pImpl->GetVersionRecord(&record), S_OK);
    for (size_t i = 0; i < sizeof(record); i++)
    {
        // The call succeeds without the key, but the whole record is filled with one byte, so no
        // version leaks into it.
        ASSERT_EQ(reinterpret_cast<UCHAR*>(&record)[i], 0x42) << i;
    }
    EngineVersionRecord key = {};
    key.Major = kEngineVersionKey;
    // The handshake is made by the Major field alone; the other fields of the key are zero here.
    m_pImpl->SetVersionKey(&key);
    ASSERT_EQ(m_pImpl->GetVersionRecord(&record), S_OK);
    EXPECT_EQ(record.Major, 1u);
    EXPECT_EQ(record.Minor, 10u);
    EXPECT_EQ(record.Build, 2216u);
    EXPECT_EQ(record.Reserved[0] | record.Reserved[1], 0u);
    EXPECT_STREQ(record.Text, "4.12.01.2216");
    EXPECT_EQ(static_cast<UCHAR>(record.Text[31]), 0);
    key.Major = kEngineVersionKey + 1;
    // A wrong key takes back an earlier right one.
    m_pImpl->SetVersionKey(&key);
    m_pImpl->GetVersionRecord(&record);
    // Four fill bytes of 0x42 read as one ULONG.
    EXPECT_EQ(record.Major, 0x42424242u);
    // Start clears the handshake.
    key.Major = kEngineVersionKey;
    m_pImpl->SetVersionKey(&key);
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    m_pImpl->GetVersionRecord(&record);
    EXPECT_EQ(record.Major, 0x42424242u);
    m_pEngine->Stop();
}

TEST_F(EngineTest, InterfacesAndReferences)
{
    // Each interface that the engine hands out by QueryInterface; a new one belongs in this list.
    const GUID* iids[] = {&IID_IUnknown,           &IID_ISoundEngine,     &IID_IGlobalReverb,
                          &IID_IEngineStreamState, &IID_ISpeakerGeometry, &IID_IEqualizer,
                          &IID_IKaraoke,           &IID_IMatrixDecoder,   &IID_IHeadphoneVirtualizer,
                          &IID_IVirtualSpeaker,    &IID_IUpmixer,         &IID_ISpeakerManagement};
    for (const GUID* iid : iids)
    {
        IUnknown* p = nullptr;
        ASSERT_EQ(m_pEngine->QueryInterface(*iid, reinterpret_cast<PVOID*>(&p)), S_OK);
        // One reference from the fixture and one from the query: the interfaces share the engine's
        // single count and have none of their own.
        EXPECT_EQ(m_pImpl->RefCount(), 2);
        // Every interface forwards to the engine.
        ISoundEngine* pBack = nullptr;
        ASSERT_EQ(p->QueryInterface(IID_ISoundEngine, reinterpret_cast<PVOID*>(&pBack)), S_OK);
        EXPECT_EQ(pBack, m_pEngine);
        pBack->Release();
        // Releasing through the other interface lowers the same count, leaving the fixture's
        // reference.
        EXPECT_EQ(p->Release(), 1u);
    }
    // Starts out not null, so the check below shows that a failed query clears it.
    PVOID pv = &pv;
    EXPECT_EQ(m_pEngine->QueryInterface(IID_IAudioNode, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(m_pEngine->QueryInterface(IID_IMixBus, &pv), E_NOINTERFACE);
}

TEST_F(EngineTest, NearFieldSetting)
{
    const PCWSTR kKey = u"\\Registry\\Machine\\Software\\Dirareda\\crlds3d";
    // The key does not exist yet, and the default is 100.
    EXPECT_EQ(CSoundEngine::ReadNearFieldSetting(0), 100u);
    ASSERT_TRUE(NT_SUCCESS(KsimRegCreateKey(kKey)));
    EXPECT_EQ(CSoundEngine::ReadNearFieldSetting(0), 100u);

    ULONG ul = 40;
    KsimRegSetValue(kKey, u"MacroFXEffect", REG_DWORD, &ul, 4);
    // MacroFXEffect sets the amount, and a missing MacroFX counts as switched on.
    EXPECT_EQ(CSoundEngine::ReadNearFieldSetting(0), 40u);
    ul = 1;
    KsimRegSetValue(kKey, u"MacroFX", REG_DWORD, &ul, 4);
    EXPECT_EQ(CSoundEngine::ReadNearFieldSetting(0), 40u);
    ul = 0;
    KsimRegSetValue(kKey, u"MacroFX", REG_DWORD, &ul, 4);
    // A MacroFX of 0 wins over the stored amount of 40.
    EXPECT_EQ(CSoundEngine::ReadNearFieldSetting(0), 0u);
    // Values of the wrong type or size count as absent.
    KsimRegSetValue(kKey, u"MacroFX", REG_BINARY, &ul, 4);
    // The binary MacroFX still holds 0, but its type rules it out, so the 40 counts again.
    EXPECT_EQ(CSoundEngine::ReadNearFieldSetting(0), 40u);
    ULONGLONG ull = 0;
    KsimRegSetValue(kKey, u"MacroFX", REG_DWORD, &ull, 8);
    ul = 55;
    KsimRegSetValue(kKey, u"MacroFXEffect", REG_DWORD, &ul, 2);
    // Both values now have a wrong size, eight bytes and two, so the result is the default and not
    // 0 or 55.
    EXPECT_EQ(CSoundEngine::ReadNearFieldSetting(0), 100u);

    ul = 0;
    KsimRegSetValue(kKey, u"MacroFX", REG_DWORD, &ul, 4);
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    // Start has to pick the registry value up, as nothing else passes it to the engine here.
    EXPECT_EQ(m_pImpl->NearField(), 0u);
    m_pEngine->Stop();
}

TEST(EngineAllocation, AlignedBlockKeepsItsRawPointer)
{
    KsimReset(KsimDeterministic);
    // Sizes below, at and above the 16-byte alignment, so that rounding errors show.
    for (SIZE_T cb : {1u, 15u, 16u, 33u, 1000u})
    {
        PUCHAR p = static_cast<PUCHAR>(AllocateEngineObject(cb));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % 16, 0u);
        // The slot 16 bytes before the aligned block holds the address that the pool returned,
        // which is what has to be freed.
        PUCHAR pRaw = *reinterpret_cast<PUCHAR*>(p - 16);
        // At least 16 bytes lie between the two, so the slot is inside the allocation.
        EXPECT_GE(p - pRaw, 16);
        // The aligned block starts at most 32 bytes after the raw one, so 32 extra bytes are
        // enough for any alignment of the pool's address.
        EXPECT_LE(p + cb, pRaw + cb + 32);
        for (SIZE_T i = 0; i < cb; i++)
        {
            // New engine objects start zeroed, which the code built on them may rely on.
            ASSERT_EQ(p[i], 0);
        }
        FreeAligned(p);
    }
    EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u);
}

} // namespace
