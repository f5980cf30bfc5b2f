// The stereo source: a render stream's internal path through the engine into the output mixer's planes,
// its lifetime against the stream, the engine and reconfigurations, and the creation gates.
#include <cmath>

#include "../engine_core/engine_fixture.h"
#include "OutputMixer.h"
#include "RenderStream.h"
#include "StereoSource.h"
#include "../support/pcm_format.h"

namespace
{
// The miniport's side of a render stream, with the engine under test.
class CEngineOwner : public IRenderStreamOwner
{
  public:
    CEngineOwner() { KeInitializeMutex(&m_Mutex, 0); }
    ULONG OwnerAddRef() override { return static_cast<ULONG>(++m_lRefs); }
    ULONG OwnerRelease() override { return static_cast<ULONG>(--m_lRefs); }
    NTSTATUS ValidateFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    ISoundEngine* SoundEngine() override { return m_pEngine; }
    BOOL EngineRunning() override { return TRUE; }
    IEngineHost* EngineHost() override { return m_pHost; }
    PKMUTEX Mutex() override { return &m_Mutex; }
    void CloseEngineOutput() override {}
    void StreamClosed() override {}

    ISoundEngine* m_pEngine = nullptr;
    IEngineHost* m_pHost = nullptr;
    LONG m_lRefs = 0;
    KMUTEX m_Mutex;
};

// The internal stream of the capture client.
class StereoSourceTest : public EngineTest
{
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        m_Owner.m_pEngine = m_pEngine;
        m_Owner.m_pHost = &m_Host;
    }

    CRenderStream* OpenInternal(SHORT sLeft, SHORT sRight, ULONG ulRate = 48000)
    {
        WAVEFORMATEX format = PcmFormat(ulRate, 2, 16);
        CRenderStream* p = new (NonPagedPool) CRenderStream(nullptr);
        p->NonDelegatingAddRef();
        EXPECT_EQ(p->Init(&m_Owner, kInternalPinKind, &format, 0, 1), STATUS_SUCCESS);
        SHORT* ps = static_cast<SHORT*>(p->SystemAddress());
        for (ULONG i = 0; i < p->AllocatedBufferSize() / 4; i++)
        {
            ps[2 * i] = sLeft;
            ps[2 * i + 1] = sRight;
        }
        return p;
    }
    static void Close(CRenderStream* p) { p->NonDelegatingRelease(); }

    // One frame from the middle of the first block of a pass, in the device order.
    std::vector<SHORT> FrameOfOnePass()
    {
        m_Host.m_pOutput->Drain();
        ULONG ulStart = m_Host.m_pOutput->m_ulWrite;
        Pass();
        ULONG n = m_Host.m_pOutput->m_ulFrameBytes / 2;
        const SHORT* ps = m_Host.m_pOutput->Samples16() + ulStart / 2 + 64 * n;
        return std::vector<SHORT>(ps, ps + n);
    }

    CEngineOwner m_Owner;
};
} // namespace

TEST_F(StereoSourceTest, InternalStreamPlaysIntoTheMixerPlanesByLayout)
{
    const SHORT L = -1000, R = 601;
    const SHORT C = -200; // (L + R) >> 1: the integer average rounds down (-399 / 2 would give -199)
    const SHORT S = static_cast<SHORT>(std::lround(0.7079 * L)),
                T = static_cast<SHORT>(std::lround(0.7079 * R));
    struct Case
    {
        ULONG ulCode;
        ULONG ulDual2D;
        std::vector<SHORT> device; // L, R, C, LFE, Ls, Rs, Lb, Rb
    } aCases[] = {
        {SPEAKER_CODE_STEREO, 1, {L, R}},
        {SPEAKER_CODE_QUAD, 1, {L, R, L, R}},
        {SPEAKER_CODE_QUAD, 0, {L, R, 0, 0}},
        {SPEAKER_CODE_5POINT1, 1, {L, R, C, 0, L, R}},
        {SPEAKER_CODE_5POINT1, 0, {L, R, 0, 0, 0, 0}},
        {SPEAKER_CODE_7POINT1, 1, {L, R, C, 0, S, T, S, T}},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(testing::Message() << "code " << c.ulCode << " Dual2D " << c.ulDual2D);
        m_pEngine->SetDual2D(c.ulDual2D);
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        CRenderStream* p = OpenInternal(L, R);
        ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_NE(m_pImpl->StereoSource(), nullptr);
        EXPECT_EQ(m_pImpl->Mixer()->StereoSource(), static_cast<IAudioNode*>(m_pImpl->StereoSource()));
        std::vector<SHORT> frame = FrameOfOnePass();
        ASSERT_EQ(frame.size(), c.device.size());
        for (size_t ch = 0; ch < frame.size(); ch++)
        {
            EXPECT_EQ(frame[ch], c.device[ch]) << "channel " << ch;
        }
        // What the mixer pulled came from the stream's buffer, block by block.
        EXPECT_EQ(p->BytesPulled() % (128 * 4), 0u);
        EXPECT_GT(p->BytesPulled(), 0u);
        Close(p);
        m_pEngine->Stop();
    }
}

TEST_F(StereoSourceTest, PausedStreamIsNotPulledAndAClosedOneLeavesEngineAndMixer)
{
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_STEREO), S_OK);
    CRenderStream* p = OpenInternal(700, 300);
    ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(FrameOfOnePass(), (std::vector<SHORT>{700, 300}));

    // Paused: the stream's buffer is not played again and again.
    ASSERT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ULONG ulPulled = p->BytesPulled();
    EXPECT_EQ(FrameOfOnePass(), (std::vector<SHORT>{0, 0}));
    EXPECT_EQ(p->BytesPulled(), ulPulled);
    ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(FrameOfOnePass(), (std::vector<SHORT>{700, 300}));

    // A reconfiguration builds a new mixer; the source is attached to it again.
    ASSERT_EQ(m_pEngine->SetSpeakerConfig(SPEAKER_CODE_QUAD), S_OK);
    EXPECT_EQ(m_pImpl->Mixer()->StereoSource(), static_cast<IAudioNode*>(m_pImpl->StereoSource()));
    EXPECT_EQ(FrameOfOnePass(), (std::vector<SHORT>{700, 300, 700, 300}));

    // One stereo source at a time.
    WAVEFORMATEX format = PcmFormat(48000, 2, 16);
    CTestSource other({});
    ISoundBuffer* pSecond = nullptr;
    EXPECT_EQ(m_pEngine->CreateStereoSource(&pSecond, &other, &format, nullptr), DSERR_ALLOCATED);
    EXPECT_EQ(pSecond, nullptr);

    // The stream goes: so does its source, from the engine and from the mixer; the mix is silent.
    Close(p);
    EXPECT_EQ(m_pImpl->StereoSource(), nullptr);
    EXPECT_EQ(m_pImpl->Mixer()->StereoSource(), nullptr);
    EXPECT_EQ(FrameOfOnePass(), (std::vector<SHORT>{0, 0, 0, 0}));
    m_pEngine->Stop();
}

TEST_F(StereoSourceTest, SourceMadeBeforeTheOutputIsAttachedAtConfigureAndOutlivesTheEngine)
{
    WAVEFORMATEX format = PcmFormat(44100, 2, 16);
    CTestSource client({});
    ISoundBuffer* pSource = nullptr;
    ASSERT_EQ(m_pEngine->CreateStereoSource(&pSource, &client, &format, nullptr), S_OK);
    ASSERT_NE(pSource, nullptr);
    // The source is the client's sink (held by the client) and answers the buffer and node interfaces.
    EXPECT_EQ(client.m_pSink, static_cast<IAudioStream*>(pSource));
    IAudioNode* pNode = nullptr;
    ASSERT_EQ(pSource->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode)), S_OK);
    EXPECT_EQ(pNode, static_cast<IAudioNode*>(m_pImpl->StereoSource()));
    pNode->Release();

    ASSERT_EQ(m_pEngine->Start(44100, SPEAKER_CODE_STEREO), S_OK);
    EXPECT_EQ(m_pImpl->Mixer()->StereoSource(), static_cast<IAudioNode*>(m_pImpl->StereoSource()));
    m_pEngine->Stop();

    // The engine goes first: the source forgets it and stays with its client.
    EXPECT_EQ(m_pEngine->Release(), 0u);
    m_pEngine = nullptr;
    EXPECT_EQ(pSource->Start(), STATUS_SUCCESS);
    pSource->Release();
    client.SetSink(nullptr);
}

TEST_F(StereoSourceTest, FormatsOtherThan16BitStereoAt44Or48kHzAreRefused)
{
    CTestSource client({});
    for (WAVEFORMATEX format : {PcmFormat(48000, 2, 8), PcmFormat(48000, 2, 24), PcmFormat(48000, 1, 16),
                                PcmFormat(48000, 6, 16), PcmFormat(22050, 2, 16), PcmFormat(96000, 2, 16)})
    {
        ISoundBuffer* p = nullptr;
        EXPECT_EQ(m_pEngine->CreateStereoSource(&p, &client, &format, nullptr), DSERR_ALLOCATED)
            << format.nSamplesPerSec << " Hz, " << format.nChannels << " x " << format.wBitsPerSample;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(client.m_pSink, nullptr);
    }
}

TEST_F(StereoSourceTest, ClientRateOtherThanTheMixRateIsConverted)
{
    // A sine with a whole number of cycles in the stream's buffer (26 in 1168 frames), on the left only.
    struct Case
    {
        ULONG ulClientRate, ulDeviceRate;
    } aCases[] = {{44100, 48000}, {48000, 44100}, {48000, 48000}};
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(testing::Message() << c.ulClientRate << " Hz into " << c.ulDeviceRate << " Hz");
        ASSERT_EQ(m_pEngine->Start(c.ulDeviceRate, SPEAKER_CODE_STEREO), S_OK);
        CRenderStream* p = OpenInternal(0, 0, c.ulClientRate);
        SHORT* ps = static_cast<SHORT*>(p->SystemAddress());
        const ULONG ulRing = p->AllocatedBufferSize() / 4;
        const double kPi = 3.14159265358979323846;
        for (ULONG i = 0; i < ulRing; i++)
        {
            ps[2 * i] = static_cast<SHORT>(std::lround(10000.0 * std::sin(2 * kPi * 26 * i / ulRing)));
        }
        const double fHz = 26.0 * c.ulClientRate / ulRing;
        ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);

        // Half a second of output, past the first block.
        std::vector<SHORT> left;
        CTestOutput* pOut = m_Host.m_pOutput;
        const ULONG ulOutRing = static_cast<ULONG>(pOut->m_Ring.size()) / 4;
        while (left.size() < c.ulDeviceRate / 2)
        {
            ULONG ulFrom = pOut->m_ulWrite / 4;
            pOut->Drain();
            Pass();
            for (ULONG f = ulFrom; f != pOut->m_ulWrite / 4; f = (f + 1) % ulOutRing)
            {
                left.push_back(pOut->Samples16()[2 * f]);
            }
        }
        left.erase(left.begin(), left.begin() + 128);

        // The pitch stays: zero crossings give the sine's frequency at the output rate.
        ULONG ulCrossings = 0;
        double fSquares = 0;
        for (size_t i = 1; i < left.size(); i++)
        {
            ulCrossings += (left[i - 1] < 0) != (left[i] < 0);
            fSquares += static_cast<double>(left[i]) * left[i];
        }
        double fMeasured = ulCrossings / 2.0 * c.ulDeviceRate / left.size();
        EXPECT_NEAR(fMeasured, fHz, 5.0);
        // The level stays (unity pass band): RMS of a 10000 sine.
        EXPECT_NEAR(std::sqrt(fSquares / left.size()), 10000 / std::sqrt(2.0), 10000 * 0.005);
        // The client gives frames at its own rate.
        double fPulled = static_cast<double>(p->BytesPulled()) / 4;
        double fPlayed = static_cast<double>(left.size() + 128);
        EXPECT_NEAR(fPulled / fPlayed, static_cast<double>(c.ulClientRate) / c.ulDeviceRate, 0.01);
        Close(p);
        m_pEngine->Stop();
    }
}
