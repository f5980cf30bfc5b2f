// What the pass does with the buffer list, the floating-point state, the environment and voice positions.
#include "engine_fixture.h"

#include "OsClass.h"
#include "Settings.h"
#include "ListenerEnvironment.h"

namespace
{

// Records what the engine asks of a sound buffer.
class CTestBuffer : public CEngineBuffer
{
  public:
    void PreStep() override { m_ulPreSteps++; }
    void TransferStep() override { m_ulTransferSteps++; }
    HRESULT Restore(BOOL bForce) override
    {
        m_ulRestores++;
        m_bLastForce = bForce;
        return m_hrRestore;
    }
    void ReleaseVoice() override { m_ulReleases++; }
    HRESULT SelectEnvironmentModel(ULONG ulModel) override
    {
        m_ulModel = ulModel;
        return m_hrModel;
    }
    void DeleteSourceEnvironment() override { m_ulDrops++; }
    ULONG Is3D() const override { return m_ul3D; }
    ULONG ListenerId() const override { return m_ulListener; }
    void Apply3DParameters() override { m_ulApplies++; }

    ULONG m_ulPreSteps = 0, m_ulTransferSteps = 0, m_ulRestores = 0, m_ulReleases = 0, m_ulDrops = 0;
    ULONG m_ulApplies = 0, m_ulModel = 0, m_ul3D = 0, m_ulListener = 0;
    BOOL m_bLastForce = TRUE;
    HRESULT m_hrRestore = S_OK;
    HRESULT m_hrModel = S_OK;
};

TEST_F(EngineTest, BuffersAreSteppedPerPassAndPerBlock)
{
    CTestBuffer first, second;
    second.m_hrRestore = DSERR_ALLOCATED; // a buffer that gets no voice stays silent; the graph still stands
    m_pImpl->InsertBuffer(&first);
    m_pImpl->InsertBuffer(&second);
    EXPECT_EQ(m_pImpl->BufferCount(), 2u);
    EXPECT_EQ(m_pImpl->FirstBuffer(), &second);

    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    EXPECT_EQ(first.m_ulRestores, 1u);
    EXPECT_FALSE(first.m_bLastForce);
    EXPECT_EQ(second.m_ulRestores, 1u);

    ULONGLONG ullSaves = KsimFloatingPointSaveCount();
    EXPECT_EQ(TransfersOfOnePass(), 4u);
    EXPECT_EQ(first.m_ulPreSteps, 1u);
    EXPECT_EQ(first.m_ulTransferSteps, 4u);
    EXPECT_EQ(second.m_ulTransferSteps, 4u);
    // One save per block, none left open.
    EXPECT_EQ(KsimFloatingPointSaveCount() - ullSaves, 4u);
    EXPECT_EQ(KsimFloatingPointDepth(), 0u);

    // A pass with the count raised (a buffer starting its voice) renders nothing and steps nothing.
    m_Host.m_pOutput->Drain();
    m_pImpl->RaiseStopCount();
    EXPECT_EQ(TransfersOfOnePass(), 0u);
    EXPECT_EQ(first.m_ulPreSteps, 1u);
    m_pImpl->LowerStopCount();
    EXPECT_EQ(TransfersOfOnePass(), 4u);

    // A rebuild takes the voices away and hands them out again.
    ASSERT_EQ(m_pEngine->SetSpeakerConfig(6), S_OK);
    EXPECT_EQ(first.m_ulReleases, 1u);
    EXPECT_EQ(first.m_ulRestores, 2u);

    // Listener changes reach the 3D buffers of that listener only.
    first.m_ul3D = 1;
    first.m_ulListener = 5;
    second.m_ulListener = 5;
    m_pImpl->UpdateListenerBuffers(5);
    m_pImpl->UpdateListenerBuffers(6);
    EXPECT_EQ(first.m_ulApplies, 1u);
    EXPECT_EQ(second.m_ulApplies, 0u);

    // Environment selection reaches every buffer; the first error is reported.
    second.m_hrModel = E_OUTOFMEMORY;
    EXPECT_EQ(m_pImpl->SetEnvironmentModel(ENV_MODEL_EAX2), E_OUTOFMEMORY);
    EXPECT_EQ(first.m_ulModel, ENV_MODEL_EAX2);
    EXPECT_EQ(second.m_ulModel, ENV_MODEL_EAX2);
    EXPECT_TRUE(m_pImpl->Configured());

    m_pEngine->Stop();
    EXPECT_EQ(first.m_ulDrops, 1u);
    m_pImpl->RemoveBuffer(&second);
    m_pImpl->RemoveBuffer(&first);
    EXPECT_EQ(m_pImpl->BufferCount(), 0u);
    EXPECT_EQ(m_pImpl->FirstBuffer(), nullptr);
}

// Systems without WDM 1.10 (OS classes 3 and 4) save the floating-point state around each block with the
// driver's own routine, the others with the kernel's.
TEST_F(EngineTest, EachBlockIsSavedWithTheRoutineOfTheOsClass)
{
    const struct
    {
        UCHAR wdmMinor;
        ULONG osClass;
        ULONG kernelSaves; // in a pass of four blocks
    } rows[] = {
        {0x30, 1, 4},
        {0x10, 2, 4},
        {0x05, 3, 0},
        {0x00, 4, 0},
    };
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    for (const auto& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "OS class " << r.osClass);
        KsimSetWdmVersion(1, r.wdmMinor);
        ResetOsClassCache();
        ASSERT_EQ(GetOsClass(), r.osClass);
        m_Host.m_pOutput->Drain();
        const ULONGLONG ullSaves = KsimFloatingPointSaveCount();
        const ULONG_PTR cr0 = __readcr0();
        EXPECT_EQ(TransfersOfOnePass(), 4u);
        EXPECT_EQ(KsimFloatingPointSaveCount() - ullSaves, r.kernelSaves);
        EXPECT_EQ(KsimFloatingPointDepth(), 0u);
        EXPECT_EQ(__readcr0(), cr0) << "the own routine gives CR0 back";
    }
    m_pEngine->Stop();
    KsimSetWdmVersion(1, 0x30);
    ResetOsClassCache();
}

TEST_F(EngineTest, LastThreeDBufferReturnsTheEnvironmentToTheGlobalSet)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    ASSERT_EQ(m_pImpl->SelectEax2Model(), S_OK);
    ASSERT_NE(m_pImpl->EnvironmentBus(), nullptr);
    m_pImpl->Add3DBuffer();
    m_pImpl->Add3DBuffer();
    m_pImpl->Remove3DBuffer();
    Pass();
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->Model(), ENV_MODEL_EAX2);
    m_pImpl->Remove3DBuffer();
    m_Host.m_pOutput->Drain();
    Pass();
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->Model(), ENV_MODEL_GLOBAL);
    EXPECT_TRUE(m_pImpl->GlobalValuesGiven());
    m_pEngine->Stop();
}

TEST_F(EngineTest, VoicePositionFollowsTheOutput)
{
    CTestOutput voice(WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0}, 16, nullptr);
    m_pImpl->SyncVoicePosition(&voice);
    EXPECT_TRUE(voice.m_ulSetPositions.empty()) << "no graph, no position";
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    Pass();
    m_pImpl->SyncVoicePosition(&voice);
    ASSERT_EQ(voice.m_ulSetPositions.size(), 1u);
    EXPECT_EQ(voice.m_ulSetPositions[0], 512u);
    m_pEngine->Stop();
}

TEST_F(EngineTest, ChannelLevelsAtOtherRates)
{
    const float afLevels[8] = {-700, 700, 0, 0, 0, 0, 0, 0};
    for (ULONG ulRate : {44100u, 96000u, 192000u})
    {
        SCOPED_TRACE(ulRate);
        ASSERT_EQ(m_pEngine->Start(ulRate, 4), S_OK);
        CTestSource source(afLevels);
        ASSERT_EQ(m_pImpl->Link(m_pImpl->MainBus(), &source, m_pImpl->MixRate(), 0, 0), S_OK);
        Pass();
        const SHORT* ps = m_Host.m_pOutput->Samples16();
        ULONG ulFrames = m_Host.m_pOutput->m_ulQueuedBytes / 4;
        ASSERT_GT(ulFrames, 0u);
        // Past the 2x interpolator's delay at 96 kHz; at 192 kHz past the 4x interpolator's 31 samples of
        // history, whose branches sum to 0.994-0.998.
        ULONG ulFirst = ulRate == 192000 ? 128 : 24;
        int iSlack = ulRate == 192000 ? 5 : 0;
        for (ULONG f = ulFirst; f < ulFrames; f += 37)
        {
            ASSERT_NEAR(ps[2 * f], -700, iSlack) << f;
            ASSERT_NEAR(ps[2 * f + 1], 700, iSlack) << f;
        }
        // A link into a rate the bus does not run at, without converters, plays nothing there.
        EXPECT_EQ(m_pImpl->Link(m_pImpl->MainBus(), &source, 32000, 0, 0), E_INVALIDARG);
        m_pEngine->Stop();
    }
}

} // namespace
