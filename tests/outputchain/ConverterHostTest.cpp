// The engine host and the output converter: opening the chain for the engine, the chain's shape and
// formats, the reference hand-over, the staging ring's regions, and a minute of device time through the
// whole chain with a test source in place of the engine's mixer.
#include "ChainFakes.h"

#include "EngineHost.h"
#include "OutputConverter.h"

#include <gtest/gtest.h>

namespace
{

class ConverterHostTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimSetViolationMode(KsimViolationRecord);
        ASSERT_EQ(NewEngineOutputStream(F.Miniport, &F.Adapter, nullptr, &F.Probe().OutputStream()),
                  STATUS_SUCCESS);
        Host = F.Probe().Host();
    }
    void TearDown() override { EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText(); }

    // The engine's side of OpenOutputStream: the stream it gets holds the converter's one reference.
    NTSTATUS OpenOutput(const WAVEFORMATEX& f, FakeMixer* pMixer, IAudioStream** pp, ULONG ulKind = 1)
    {
        return Host->OpenOutputStream(ulKind, pp, pMixer, &f, 0);
    }

    ChainFixture F;
    CEngineHost* Host = nullptr;
};

TEST_F(ConverterHostTest, OpenOutputStreamChecksKindRateAndChannels)
{
    struct Case
    {
        ULONG ulKind, ulChannels, ulRate;
        NTSTATUS Expected;
    } cases[] = {
        // The host lets 6 channels at 44100 Hz through; the converter refuses a rate other than the device's.
        {1, 6, 44100, STATUS_INVALID_PARAMETER}, {1, 2, 48000, STATUS_SUCCESS},
        {1, 5, 48000, STATUS_UNSUCCESSFUL},      {1, 2, 32000, STATUS_UNSUCCESSFUL},
        {129, 2, 48000, STATUS_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.ulKind << " / " << c.ulChannels << " / " << c.ulRate);
        FakeMixer mixer(c.ulChannels);
        IAudioStream* pStream = nullptr;
        EXPECT_EQ(OpenOutput(PcmFormat(c.ulChannels, c.ulRate), &mixer, &pStream, c.ulKind), c.Expected);
        EXPECT_EQ(pStream != nullptr, c.Expected == STATUS_SUCCESS);
        if (pStream)
        {
            mixer.SetSink(nullptr);
            pStream->Release();
        }
        EXPECT_EQ(Host->OutputConverter(), nullptr);
        EXPECT_FALSE(F.Probe().OutputOpen());
        EXPECT_EQ(mixer.lRefs, 0);
        EXPECT_FALSE(F.Adapter.FrontEnd.bOpen);
    }
    EXPECT_EQ(KsimPoolOutstandingBlocks(KsimTag("REND")), 0u);
    EXPECT_EQ(KsimPoolOutstandingBlocks(KsimTag("VRND")), 0u);
}

TEST_F(ConverterHostTest, SixChannelsAt44100AreOpenedWhenTheDeviceRunsAt44100)
{
    F.Probe().SpdifMode() = SPDIF_MODE_44100;
    F.Probe().SpeakerConfig().SpeakerConfig = 6;
    FakeMixer mixer(6);
    IAudioStream* pStream = nullptr;
    ASSERT_EQ(OpenOutput(PcmFormat(6, 44100), &mixer, &pStream), STATUS_SUCCESS);
    EXPECT_EQ(F.Adapter.FrontEnd.Format.nSamplesPerSec, 44100u);
    mixer.SetSink(nullptr);
    pStream->Release();
}

TEST_F(ConverterHostTest, ASecondOutputIsRefusedAndTheEnginesReleaseEndsTheChain)
{
    F.Probe().SpeakerConfig().SpeakerConfig = 6;
    FakeMixer mixer(6);
    IAudioStream* pStream = nullptr;
    ASSERT_EQ(OpenOutput(PcmFormat(6, 48000), &mixer, &pStream), STATUS_SUCCESS);
    COutputConverterStream* pConverter = Host->OutputConverter();
    ASSERT_NE(pConverter, nullptr);
    EXPECT_TRUE(F.Probe().OutputOpen());
    // The next stream got PCM at the device rate with the speaker configuration's channels.
    const WAVEFORMATEX& next = F.Adapter.FrontEnd.Format;
    EXPECT_EQ(next.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(next.nChannels, 6);
    EXPECT_EQ(next.nSamplesPerSec, 48000u);
    EXPECT_EQ(next.wBitsPerSample, 16);
    IBufferInfo* pInfo = pConverter; // offered only to the chain, not through QueryInterface
    PVOID pRing = nullptr;
    ULONG ulRing = 0;
    OUTPUT_BUFFER_FORMAT rec;
    pInfo->GetBuffer(&pRing, &ulRing, &rec);
    EXPECT_EQ(ulRing, 24576u);
    PVOID pNo = nullptr;
    EXPECT_EQ(pStream->QueryInterface(IID_IBufferInfo, &pNo), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mixer.pSink, static_cast<IAudioStream*>(pConverter)) << "connected to the mixer";

    FakeMixer other(6);
    IAudioStream* pSecond = nullptr;
    EXPECT_EQ(OpenOutput(PcmFormat(6, 48000), &other, &pSecond), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pSecond, nullptr);

    // Stop on the converter's chain interface changes nothing.
    EXPECT_EQ(static_cast<IOutputStream*>(pConverter)->Stop(), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(F.Adapter.FrontEnd.bOpen);

    // The mixer drops the converter, then the engine its one reference: the chain comes apart.
    mixer.SetSink(nullptr);
    pStream->Release();
    EXPECT_EQ(Host->OutputConverter(), nullptr);
    EXPECT_FALSE(F.Probe().OutputOpen());
    EXPECT_FALSE(F.Adapter.FrontEnd.bOpen);
    EXPECT_EQ(KsimPoolOutstandingBlocks(KsimTag("REND")), 0u);
    EXPECT_EQ(KsimPoolOutstandingBlocks(KsimTag("VRND")), 0u);
    // The engine output stream can be opened again by the next chain.
    ASSERT_EQ(OpenOutput(PcmFormat(6, 48000), &mixer, &pStream), STATUS_SUCCESS);
    mixer.SetSink(nullptr);
    pStream->Release();
}

TEST_F(ConverterHostTest, AnEngineRateOtherThanTheDevicesIsRefusedAndTheOutputClosedAgain)
{
    FakeMixer mixer(2);
    IAudioStream* pStream = nullptr;
    EXPECT_EQ(OpenOutput(PcmFormat(2, 96000), &mixer, &pStream), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(F.Adapter.FrontEnd.ulCloses, 1u) << "the engine output stream was opened and stopped again";
    EXPECT_FALSE(F.Adapter.FrontEnd.bOpen);
    EXPECT_FALSE(F.Probe().OutputOpen());
    EXPECT_EQ(KsimPoolOutstandingBlocks(KsimTag("VRND")), 0u);
}

TEST_F(ConverterHostTest, FailuresAtEachStepOfTheOpenLeaveNothingBehind)
{
    FakeMixer mixer(2);
    IAudioStream* pStream = nullptr;
    const WAVEFORMATEX f = PcmFormat(2, 48000);
    KsimPoolFailTag(KsimTag("REND"), TRUE);
    EXPECT_EQ(OpenOutput(f, &mixer, &pStream), STATUS_UNSUCCESSFUL) << "no converter";
    KsimPoolFailTag(KsimTag("REND"), FALSE);
    KsimPoolFailTag(KsimTag("VRND"), TRUE);
    EXPECT_EQ(OpenOutput(f, &mixer, &pStream), STATUS_INVALID_PARAMETER) << "no staging ring";
    KsimPoolFailTag(KsimTag("VRND"), FALSE);
    F.Adapter.FrontEnd.OpenStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(OpenOutput(f, &mixer, &pStream), STATUS_DEVICE_BUSY) << "the next stream refuses";
    F.Adapter.FrontEnd.OpenStatus = STATUS_SUCCESS;
    EXPECT_EQ(pStream, nullptr);
    EXPECT_EQ(Host->OutputConverter(), nullptr);
    EXPECT_FALSE(F.Probe().OutputOpen());
    EXPECT_EQ(mixer.lRefs, 0);
    EXPECT_EQ(KsimPoolOutstandingBlocks(KsimTag("REND")), 0u);
    EXPECT_EQ(KsimPoolOutstandingBlocks(KsimTag("VRND")), 0u);
    // Then the open succeeds.
    ASSERT_EQ(OpenOutput(f, &mixer, &pStream), STATUS_SUCCESS);
    mixer.SetSink(nullptr);
    pStream->Release();
}

TEST_F(ConverterHostTest, SpdifModesPutTheirEncoderStreamInTheChain)
{
    for (UCHAR mode : {UCHAR(SPDIF_MODE_AC3), UCHAR(SPDIF_MODE_DTS)})
    {
        F.Probe().SpdifMode() = mode;
        FakeMixer mixer(6);
        IAudioStream* pStream = nullptr;
        // The encoder takes the engine's 6 channels; the device gets the 2-channel bursts.
        ASSERT_EQ(OpenOutput(PcmFormat(6, 48000), &mixer, &pStream), STATUS_SUCCESS);
        EXPECT_TRUE(F.Adapter.FrontEnd.bOpen);
        EXPECT_EQ(F.Adapter.FrontEnd.Format.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
        EXPECT_EQ(F.Adapter.FrontEnd.Format.nChannels, 2);
        EXPECT_EQ(F.Adapter.FrontEnd.Format.wBitsPerSample, 16);
        mixer.SetSink(nullptr);
        pStream->Release();
        EXPECT_FALSE(F.Adapter.FrontEnd.bOpen);
        // A mode the device cannot carry falls back to PCM.
        F.Probe().SpdifMask() = mode;
        F.Probe().SpeakerConfig().SpeakerConfig = 6;
        ASSERT_EQ(OpenOutput(PcmFormat(6, 48000), &mixer, &pStream), STATUS_SUCCESS);
        EXPECT_EQ(F.Adapter.FrontEnd.Format.wFormatTag, WAVE_FORMAT_PCM);
        mixer.SetSink(nullptr);
        pStream->Release();
        F.Probe().SpdifMask() = 0;
    }
}

TEST_F(ConverterHostTest, ABlockThatWrapsTheStagingRingComesAsTwoRegions)
{
    FakeMixer mixer(2, 1000); // 4000 bytes a block in an 8192-byte ring
    IAudioStream* pStream = nullptr;
    ASSERT_EQ(OpenOutput(PcmFormat(2, 48000), &mixer, &pStream), STATUS_SUCCESS);
    IStreamSource* pSource = Host->OutputConverter();
    PVOID p1, p2;
    ULONG l1, l2;
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_EQ(pSource->GetData(&p1, &l1, &p2, &l2), STATUS_SUCCESS);
        EXPECT_EQ(l1, 4000u);
        EXPECT_EQ(l2, 0u);
    }
    ASSERT_EQ(pSource->GetData(&p1, &l1, &p2, &l2), STATUS_SUCCESS);
    EXPECT_EQ(l1, 192u);
    EXPECT_EQ(l2, 3808u);
    EXPECT_EQ(l1 + l2, 4000u);
    EXPECT_EQ(mixer.ulLastReadChannels, 2u);
    // A failing render passes nothing on and leaves the offset.
    mixer.RenderStatus = STATUS_UNSUCCESSFUL;
    p1 = p2 = nullptr;
    l1 = l2 = 0;
    EXPECT_EQ(pSource->GetData(&p1, &l1, &p2, &l2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(l1 + l2, 0u);
    mixer.SetSink(nullptr);
    pStream->Release();
}

// A minute of device time: the device consumes 48 frames a millisecond; every 2 ms tick the "engine" renders
// blocks of 128 frames while the output has room, as the engine's pass does through the mixer's sink.
struct EndToEnd
{
    ChainFixture* pFixture;
    IAudioStream* pStream; // the engine's view of the chain
    ULONG ulConsumedBytes = 0;
    ULONG_PTR Cookie = 0;
    static void Pass(void* p)
    {
        EndToEnd* e = static_cast<EndToEnd*>(p);
        while (e->pStream->HasSpace(128))
        {
            e->pStream->Transfer();
        }
    }
    static void DeviceMillisecond(PVOID p)
    {
        EndToEnd* e = static_cast<EndToEnd*>(p);
        FakeFrontEnd& fe = e->pFixture->Adapter.FrontEnd;
        if (fe.bRunning)
        {
            fe.ulPosition = (fe.ulPosition + 48 * 4) % ULONG(fe.Buffer.size());
            e->ulConsumedBytes += 48 * 4;
        }
        e->Cookie = KsimScheduleCallback(KsimNow() + KSIM_MS(1), DeviceMillisecond, p);
    }
};

TEST_F(ConverterHostTest, AMinuteOfBlocksReachesTheDeviceInOrderWithoutGaps)
{
    FakeMixer mixer(2);
    IAudioStream* pStream = nullptr;
    ASSERT_EQ(OpenOutput(PcmFormat(2, 48000), &mixer, &pStream), STATUS_SUCCESS);
    EndToEnd e{&F, pStream};
    F.Engine.pfnOnProcess = EndToEnd::Pass;
    F.Engine.pContext = &e;
    F.Probe().SetEngineRunning(true);

    // The engine starts its output and places the write position 10 ms ahead of the device.
    ASSERT_EQ(pStream->Start(), STATUS_SUCCESS);
    ASSERT_EQ(pStream->SetPosition(480), STATUS_SUCCESS);
    e.Cookie = KsimScheduleCallback(KsimNow() + KSIM_MS(1), EndToEnd::DeviceMillisecond, &e);
    KsimRunFor(KSIM_SEC(60));
    KsimCancelCallback(e.Cookie);

    EXPECT_GE(F.Engine.ulProcess, 29990u) << "one pass per 2 ms tick";
    const std::vector<UCHAR>& got = F.Adapter.FrontEnd.Received;
    ASSERT_GE(got.size(), 60u * 48000u * 4u);
    const SHORT* s = reinterpret_cast<const SHORT*>(got.data());
    const ULONG ulFrames = ULONG(got.size() / 4);
    ULONG ulBad = 0;
    for (ULONG f = 0; f < ulFrames && ulBad < 5; ++f)
    {
        if (s[2 * f] != FakeMixer::Sample(f, 0) || s[2 * f + 1] != FakeMixer::Sample(f, 1))
        {
            ADD_FAILURE() << "frame " << f << " out of order";
            ++ulBad;
        }
    }
    // What was written and not yet played (after the 480 frames of latency placed before the first block)
    // is what the positions report: the device never ran dry.
    ULONG ulQueued = 0;
    ASSERT_EQ(pStream->GetPosition(&ulQueued), STATUS_SUCCESS);
    EXPECT_EQ(480 * 4 + ulFrames * 4 - e.ulConsumedBytes, ulQueued * 4);
    EXPECT_GE(ulQueued, 480u - 128u);
    EXPECT_LE(ulQueued, 2048u);
    EXPECT_EQ(F.Adapter.FrontEnd.ulRefusedCopies, 0u);

    ASSERT_EQ(pStream->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(F.Timer()->GetActiveCount(), 0u);
    F.Probe().SetEngineRunning(false);
    mixer.SetSink(nullptr);
    pStream->Release();
}

} // namespace
