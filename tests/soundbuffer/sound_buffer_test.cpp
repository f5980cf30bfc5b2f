// The sound buffer: format gates, internal rates, the play/stop/voice state machine with a test voice,
// levels and the channel-to-plane map, the rate step, positions and the 3D voice parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "../engine_core/engine_fixture.h"
#include "../support/client_node_double.h"
#include "../support/sound_stream_double.h"
#include "Panning.h"
#include "PropertySetIds.h"
#include "SoundBuffer.h"
#include "../support/pcm_format.h"

namespace
{
// The client: counts the frames it is asked for.
class CTestClient : public CTestClientNode
{
  public:
    ULONGLONG m_ullFrames = 0;
    // The client holds a reference on the buffer that is its sink; letting go here keeps the
    // buffer from outliving its client with a pointer to it.
    ~CTestClient() { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID, ULONG n) override
    {
        // The destination is left as it is: the tests with this client look at frame counts, steps
        // and parameters, not at samples.
        m_ullFrames += n;
        return STATUS_SUCCESS;
    }
};

// The environment chain as a buffer drives it: an environment reverb with its two flags, the blocks it
// makes, and one log of what the buffer did to them, in order.
struct EnvironmentWorld
{
    // These three are what CTestBuffer answers for the engine. They are read at every question, so
    // a test can change them while a buffer lives.
    ULONG ulReverb = 1, ulGlobal = 0, ulRoom = 0;
    HRESULT hrNewEnvironment = S_OK; // S_FALSE: no environment model
    HRESULT hrNewSend = S_OK;
    BOOL bSendInit = TRUE;
    HRESULT hrRegister = S_OK;
    ULONG ulInitialModel = 0; // model of a new source environment
    // 99 means that no send was asked for yet; the activation test compares the variant only when
    // this has changed.
    ULONG ulSendFloat = 99;   // variant of the last send made
    std::vector<std::string> log;
    // Raised in the constructors and lowered when the object is deleted, so both must be back at 0
    // once the buffer is gone.
    LONG lLiveSends = 0, lLiveEnvironments = 0;
};

class CTestSend final : public IEnvironmentSend
{
  public:
    explicit CTestSend(EnvironmentWorld* pWorld) : m_pWorld(pWorld) { m_pWorld->lLiveSends++; }
    ULONG AddRef() override { return static_cast<ULONG>(++m_lRefs); }
    ULONG Release() override
    {
        // The count is kept in a local because the members are gone after the delete.
        LONG l = --m_lRefs;
        if (l == 0)
        {
            m_pWorld->log.push_back("send freed");
            m_pWorld->lLiveSends--;
            delete this;
        }
        return static_cast<ULONG>(l);
    }
    BOOL Init(ULONG ulRate, ULONG ulBlock, ULONG ulChannels) override
    {
        m_pWorld->log.push_back("send init " + std::to_string(ulRate) + " " + std::to_string(ulBlock) + " " +
                                std::to_string(ulChannels));
        return m_pWorld->bSendInit;
    }
    void Enable() override { m_pWorld->log.push_back("send enable"); }
    void Disable() override { m_pWorld->log.push_back("send disable"); }
    // There is no node behind the test send; CTestBuffer overrides the registration as well, so
    // nothing here looks for one.
    IAudioNode* Node() override { return nullptr; }
    ULONG IntegerOutput() const override { return 0; }
    void SetSourceParameters(void*, const void*, ULONG) override {}
    void SetLevelAndDirection(float, const float*) override {}
    void SetLevelPair(ULONG, ULONG) override {}
    void SetDirectFilter(LONG, LONG, float) override {}
    void SetRoomFilter(LONG, LONG, float) override {}

  private:
    EnvironmentWorld* m_pWorld;
    LONG m_lRefs = 1;
};

// Unlike the send, this object has no reference count: it has a single owner, and Destroy ends it.
class CTestSourceEnvironment final : public CSourceEnvironmentBase
{
  public:
    explicit CTestSourceEnvironment(EnvironmentWorld* pWorld)
        : m_pWorld(pWorld), m_ulModel(pWorld->ulInitialModel)
    {
        m_pWorld->lLiveEnvironments++;
    }
    ULONG Model() const override { return m_ulModel; }
    void ResetToModel(ULONG ulModel) override
    {
        m_ulModel = ulModel;
        m_pWorld->log.push_back("env reset " + std::to_string(ulModel));
    }
    void SetSendLevels(ULONG ulLeft, ULONG ulRight) override
    {
        m_pWorld->log.push_back("env levels " + std::to_string(ulLeft) + " " + std::to_string(ulRight));
    }
    void LinkSend(IEnvironmentSend* pSend) override
    {
        // Only whether a send is linked or unlinked is logged, which is enough to check the order
        // against the send's release.
        m_pWorld->log.push_back(pSend ? "env link" : "env unlink");
    }
    void Destroy() override
    {
        m_pWorld->log.push_back("env destroyed");
        m_pWorld->lLiveEnvironments--;
        delete this;
    }

  private:
    EnvironmentWorld* m_pWorld;
    ULONG m_ulModel;
};

// A float buffer whose voice chain is a test voice (or none, when refused), and whose environment side
// is the test's world when one is given.
class CTestBuffer : public CSoundBufferFloat
{
  public:
    using CSoundBufferFloat::CSoundBufferFloat;
    // To make creation itself fail, this must be set before Init, since a 2D buffer builds its
    // chain there. Make does so.
    HRESULT m_hrChain = S_OK;
    // Borrowed: it dangles after ReleaseVoice until the next successful BuildVoiceChain replaces
    // it.
    CTestSoundStream* m_pVoice = nullptr; // the last voice made (the buffer holds it)
    ULONG m_ulChains = 0;
    // When null, the environment overrides below fall back to the base class, and the three engine
    // questions answer 0.
    EnvironmentWorld* m_pWorld = nullptr;

  protected:
    ULONG EngineHasReverb() const override { return m_pWorld ? m_pWorld->ulReverb : 0; }
    ULONG EngineGlobalEnvironment() const override { return m_pWorld ? m_pWorld->ulGlobal : 0; }
    ULONG EngineRoomFlag() const override { return m_pWorld ? m_pWorld->ulRoom : 0; }
    HRESULT NewSourceEnvironment(CSourceEnvironmentBase** pp) override
    {
        if (!m_pWorld)
        {
            return CSoundBufferFloat::NewSourceEnvironment(pp);
        }
        *pp = m_pWorld->hrNewEnvironment == S_OK ? new CTestSourceEnvironment(m_pWorld) : nullptr;
        if (*pp)
        {
            m_pWorld->log.push_back("env created");
        }
        // S_FALSE is passed on with a null pointer: it is a success code, so the buffer has to
        // tell it from S_OK to see that there is no environment.
        return m_pWorld->hrNewEnvironment;
    }
    HRESULT NewEnvironmentSend(ULONG ulFloat, IEnvironmentSend** pp) override
    {
        if (!m_pWorld)
        {
            return CSoundBufferFloat::NewEnvironmentSend(ulFloat, pp);
        }
        *pp = SUCCEEDED(m_pWorld->hrNewSend) ? new CTestSend(m_pWorld) : nullptr;
        m_pWorld->ulSendFloat = ulFloat;
        // Logged for a refused send too: the entry records the request, not its success.
        m_pWorld->log.push_back("send created");
        return m_pWorld->hrNewSend;
    }
    HRESULT RegisterEnvironmentSend(IEnvironmentSend* pSend, ULONG ulRate) override
    {
        if (!m_pWorld)
        {
            return CSoundBufferFloat::RegisterEnvironmentSend(pSend, ulRate);
        }
        m_pWorld->log.push_back("send registered " + std::to_string(ulRate));
        return m_pWorld->hrRegister;
    }
    HRESULT BuildVoiceChain(ULONG) override
    {
        // Counts refused attempts as well as voices made.
        m_ulChains++;
        if (FAILED(m_hrChain))
        {
            return m_hrChain;
        }
        m_pVoice = new CTestSoundStream();
        Node()->SetSink(static_cast<ISoundBuffer*>(m_pVoice));
        // The node holds the voice as its sink from here on, so the creator's reference is dropped
        // and the voice goes when the buffer releases it.
        m_pVoice->Release();
        return S_OK;
    }
    void AccountVoice(BOOL) override {}
};

class SoundBufferTest : public EngineTest
{
  protected:
    // Makes a buffer through Init instead of the engine's CreateSoundBuffer, so that the test
    // voice and world can be put in place first. The result of Init is left in m_hrInit and the
    // buffer is returned even when it failed; the caller owes one NonDelegatingRelease either way.
    CTestBuffer* Make(const WAVEFORMATEX& format, ULONG ul3D = 0, HRESULT hrChain = S_OK,
                      EnvironmentWorld* pWorld = nullptr)
    {
        CTestBuffer* p = new CTestBuffer(m_pImpl, nullptr);
        p->m_hrChain = hrChain;
        p->m_pWorld = pWorld;
        // The test's own reference is taken before Init, so the object can still be examined after
        // a failed Init.
        p->NonDelegatingAddRef();
        ISoundBuffer* pOut = nullptr;
        m_hrInit = p->Init(&pOut, &m_Client, &format, ul3D, 0, nullptr, 0);
        return p;
    }
    void TearDown() override
    {
        // The client may hold the last reference to a buffer. Dropping it first lets the buffer
        // leave the engine's list while the engine still exists.
        m_Client.SetSink(nullptr);
        EngineTest::TearDown();
    }
    CTestClient m_Client;
    HRESULT m_hrInit = S_OK;
};
} // namespace

TEST(SoundBufferFormats, InternalRatesAndPlanes)
{
    // With code 4 the 2D rows go up to the next of 11025, 22050, 44100 and 48000, and 96000 is
    // held at 48000. Code 5 lets 96000 through, and code 6 takes 176400 up to 192000. At 46000 a
    // 2D buffer gets 48000 but a 3D one 44100.
    struct Rate
    {
        ULONG ulClient, ul3D, ulCode, ulInternal;
    } aRates[] = {
        {8000, 0, 4, 11025},  {22050, 0, 4, 22050},   {30000, 0, 4, 44100},
        {46000, 0, 4, 48000}, {46000, 1, 4, 44100},   {96000, 0, 5, 96000},
        {96000, 0, 4, 48000}, {176400, 0, 6, 192000}, {176400, 0, 5, 96000},
    };
    for (const Rate& r : aRates)
    {
        EXPECT_EQ(InternalRateFor(r.ulClient, r.ul3D, 0, r.ulCode), r.ulInternal) << r.ulClient;
    }
    // The plane of each client channel.
    const ULONG a6[] = {0, 1, 4, 5, 2, 3};
    // With eight channels, client channels 2 and 3 lie on planes 4 and 5, and channels 4 and 5 on
    // planes 6 and 7. In both layouts the last pair of client channels lands on planes 2 and 3.
    const ULONG a8[] = {0, 1, 4, 5, 6, 7, 2, 3};
    for (ULONG i = 0; i < 6; i++)
    {
        EXPECT_EQ(ClientChannelPlane(6, i), a6[i]);
    }
    for (ULONG i = 0; i < 8; i++)
    {
        EXPECT_EQ(ClientChannelPlane(8, i), a8[i]);
    }
}

TEST_F(SoundBufferTest, EngineCreationRefusesFormatsAndReportsTheMissingVoice)
{
    ISoundBuffer* p = nullptr;
    WAVEFORMATEX f = PcmFormat(44100, 2, 24);
    // A 3D buffer with 24-bit samples is stopped by the format gate.
    EXPECT_EQ(m_pEngine->CreateSoundBuffer(&p, &m_Client, &f, 1, 0, nullptr), DSERR_ALLOCATED);
    EXPECT_EQ(p, nullptr);
    // A 2D buffer takes its voice at creation; without one the creation reports it and leaves nothing.
    f = PcmFormat(44100, 2, 16);
    // The status is the same as above but the cause differs: 16-bit samples pass the gate, and it
    // is the voice that cannot be had.
    EXPECT_EQ(m_pEngine->CreateSoundBuffer(&p, &m_Client, &f, 0, 0, nullptr), DSERR_ALLOCATED);
    EXPECT_EQ(m_pImpl->BufferCount(), 0u);
    // The failed buffer must have been taken off the client too, or the client would keep a sink
    // that creation reported as never made.
    EXPECT_EQ(m_Client.m_pSink, nullptr);
}

TEST_F(SoundBufferTest, PlayStopAndTheVoiceStates)
{
    CTestBuffer* p = Make(PcmFormat(22050, 2, 16));
    ASSERT_EQ(m_hrInit, S_OK);
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_IDLE);
    EXPECT_EQ(p->PlayState(), SOUNDBUFFER_PLAY_NEW);
    EXPECT_EQ(p->HasVoice(), 1u);
    // The cast goes through ISoundBuffer to name the IAudioStream base that the client was given;
    // with several bases the addresses can differ.
    EXPECT_EQ(m_Client.m_pSink, static_cast<IAudioStream*>(static_cast<ISoundBuffer*>(p)));
    EXPECT_EQ(m_pImpl->BufferCount(), 1u);
    EXPECT_EQ(ULONG(p->InternalFormat().nSamplesPerSec), 22050u);
    EXPECT_EQ(p->BlockFrames(), 64u);
    // History: min(10 blocks, a block at the maximum rate 192000 = 1024) + 16 frames of 4 bytes.
    EXPECT_EQ(p->HistoryBytes(), (640u + 16) * 4);
    // All eight levels start at full, although this client has only two channels.
    for (ULONG i = 0; i < 8; i++)
    {
        EXPECT_EQ(p->Level(i), 0xFFFFu);
    }

    // Good only until ReleaseVoice below; after that the current voice is read from the buffer
    // again.
    CTestSoundStream* pVoice = p->m_pVoice;
    EXPECT_EQ(p->Play(), S_OK);
    // A second Play succeeds but does not start the voice again, as the single start below shows.
    EXPECT_EQ(p->Play(), S_OK);
    EXPECT_EQ(pVoice->m_ulStarts, 1u);
    EXPECT_EQ(p->PlayState(), SOUNDBUFFER_PLAYING);
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_PLAYED);
    EXPECT_EQ(m_pImpl->StopCount(), 1) << "the graph is not built; nothing left raised by Play";

    // GetPosition: voice frames at 44.1 kHz scaled to the client (22050 Hz, 4 bytes a frame); an hour in,
    // frames x frequency is far past 2^32.
    pVoice->m_ulPosition = 44100;
    // 44100 voice frames are one second, which is 22050 client frames of 4 bytes, or 88200 bytes.
    ULONG ulBytes = 0;
    EXPECT_EQ(p->GetPosition(&ulBytes), S_OK);
    EXPECT_EQ(ulBytes, 88200u);
    // An hour is 158760000 voice frames; times 22050 that is about 3.5 x 10^12, so the product
    // needs 64 bits although the result, 317520000, fits in 32.
    pVoice->m_ulPosition = 44100u * 3600;
    EXPECT_EQ(p->GetPosition(&ulBytes), S_OK);
    EXPECT_EQ(ulBytes, 22050u * 3600 * 4);

    EXPECT_EQ(p->Stop(), S_OK);
    EXPECT_EQ(pVoice->m_ulStops, 1u);
    EXPECT_EQ(p->PlayState(), SOUNDBUFFER_STOPPED);
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_IDLE);
    // Stopping a stopped buffer succeeds without reaching the voice.
    EXPECT_EQ(p->Stop(), S_OK);
    EXPECT_EQ(pVoice->m_ulStops, 1u);

    // Stolen: states 2, the position is not available; the buffer gets a voice again at Play.
    p->StopVoice();
    // A voice is taken away in this order, stopped and then released. The buffer remembers that it
    // was stolen, which sets this state apart from the idle one that Stop leaves.
    p->ReleaseVoice();
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_STOLEN);
    EXPECT_EQ(p->HasVoice(), 0u);
    EXPECT_EQ(p->GetPosition(&ulBytes), E_NOTIMPL);
    // The output is cleared on failure; it still held the position an hour in.
    EXPECT_EQ(ulBytes, 0u);
    EXPECT_EQ(p->Play(), S_OK);
    // One chain was built at creation and one by this Play.
    EXPECT_EQ(p->m_ulChains, 2u);
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_PLAYED);

    // A graph rebuild restores a playing buffer: voice again, levels re-applied, playing again.
    p->ReleaseVoice();
    // ReleaseVoice alone does not end the playing state, so Restore knows that the new voice has
    // to be started.
    EXPECT_EQ(p->Restore(0u), S_OK);
    EXPECT_EQ(p->PlayState(), SOUNDBUFFER_PLAYING);
    // This is a new voice with its own counters: it was started once and received one level for
    // each of the two client channels.
    EXPECT_EQ(p->m_pVoice->m_ulStarts, 1u);
    EXPECT_EQ(p->m_pVoice->m_ChannelVolumes.size(), 2u);
    // The client holds the buffer as its sink: the buffer goes when both let go.
    p->NonDelegatingRelease();
    EXPECT_EQ(m_pImpl->BufferCount(), 1u);
    m_Client.SetSink(nullptr);
    EXPECT_EQ(m_pImpl->BufferCount(), 0u);
}

TEST_F(SoundBufferTest, PlayWithoutAVoice)
{
    // 2D: E_FAIL; 3D: the allocator's error and voice state 3 (silent; the caller may retry).
    CTestBuffer* p2D = Make(PcmFormat(44100, 2, 16));
    // Creation already gave this buffer a voice. It is released so that Play has to ask for
    // another, which is then refused.
    p2D->ReleaseVoice();
    p2D->m_hrChain = DSERR_ALLOCATED;
    EXPECT_EQ(p2D->Play(), E_FAIL);
    EXPECT_NE(p2D->PlayState(), SOUNDBUFFER_PLAYING);
    p2D->NonDelegatingRelease();

    // The shared client takes the new buffer as its sink and thereby lets go of the 2D one.
    CTestBuffer* p3D = Make(PcmFormat(44100, 1, 16), 1);
    ASSERT_EQ(m_hrInit, S_OK);
    p3D->ReleaseVoice();
    p3D->m_hrChain = DSERR_ALLOCATED;
    EXPECT_EQ(p3D->Play(), DSERR_ALLOCATED);
    EXPECT_EQ(p3D->VoiceState(), VOICE_STATE_NO_3D_VOICE);
    p3D->m_hrChain = S_OK;
    // The failed attempt is not final: the same buffer gets its voice once the allocator agrees.
    EXPECT_EQ(p3D->Play(), S_OK);
    p3D->NonDelegatingRelease();

    // Creation without a voice fails as the allocator said and leaves the engine's list as it was.
    CTestBuffer* pNone = Make(PcmFormat(44100, 2, 16), 0, DSERR_ALLOCATED);
    EXPECT_EQ(m_hrInit, DSERR_ALLOCATED);
    // Make returned the object despite the failure, so the test's reference still has to be given
    // back.
    pNone->NonDelegatingRelease();
    m_Client.SetSink(nullptr);
    EXPECT_EQ(m_pImpl->BufferCount(), 0u);
}

TEST_F(SoundBufferTest, ChannelVolumesGoToTheClientChannelsPlanes)
{
    // Channel -1 means all channels and reaches the voice as a single call with -1. The last
    // channel of a seven-channel client feeds planes 6 and 7, so one call becomes two. A mono
    // client accepts channel 1 as well.
    struct Case
    {
        USHORT usChannels;
        LONG lChannel;
        std::vector<LONG> planes;
    } aCases[] = {
        {2, 1, {1}}, {1, 1, {1}},    {6, 2, {4}}, {6, 4, {2}},   {8, 4, {6}},
        {8, 6, {2}}, {7, 6, {6, 7}}, {7, 4, {2}}, {2, -1, {-1}},
    };
    for (const Case& c : aCases)
    {
        CTestBuffer* p = Make(PcmFormat(48000, c.usChannels, 16));
        ASSERT_EQ(m_hrInit, S_OK);
        // Levels the voice was sent earlier are dropped, so the list holds only what the next call
        // sends.
        p->m_pVoice->m_ChannelVolumes.clear();
        EXPECT_EQ(p->SetChannelVolume(c.lChannel, 0x8000), S_OK);
        std::vector<LONG> planes;
        for (auto& v : p->m_pVoice->m_ChannelVolumes)
        {
            planes.push_back(v.first);
            EXPECT_EQ(v.second, 0x8000u);
        }
        EXPECT_EQ(planes, c.planes) << c.usChannels << " channels, channel " << c.lChannel;
        // Channel -1 names no single level to read back.
        if (c.lChannel >= 0)
        {
            EXPECT_EQ(p->Level(static_cast<ULONG>(c.lChannel)), 0x8000u);
        }
        p->NonDelegatingRelease();
    }
    // Indexes beyond the client's channels (and the eight levels) are refused.
    CTestBuffer* p = Make(PcmFormat(48000, 2, 16));
    EXPECT_EQ(p->SetChannelVolume(2, 1), E_INVALIDARG);
    // 100 lies past the array of eight levels and -2 before it. Of the negative numbers tried
    // here, only -1 has a meaning.
    EXPECT_EQ(p->SetChannelVolume(100, 1), E_INVALIDARG);
    EXPECT_EQ(p->SetChannelVolume(-2, 1), E_INVALIDARG);
    ULONG aul[2] = {0x1000, 0x2000};
    EXPECT_EQ(p->SetVolume(aul), S_OK);
    EXPECT_EQ(p->m_pVoice->m_aulVolume[1], 0x2000u);
    // The mean of the two levels is 0x1800, or 6144, and 6144 x 65535 + 1 gives 402647041.
    EXPECT_EQ(p->GetLevel(), ((0x1000u + 0x2000u) / 2) * 0xFFFFu + 1);
    p->NonDelegatingRelease();
}

TEST_F(SoundBufferTest, FrequencyStepCapsAndFormatChanges)
{
    CTestBuffer* p = Make(PcmFormat(22050, 2, 16));
    std::vector<float> mid(1024), left(1024), right(1024);
    auto Pull = [&](ULONG n) { p->PullStereo(mid.data(), left.data(), right.data(), n); };
    Pull(64);
    // The step is the number of client frames per internal frame in 16.16 fixed point. Client and
    // internal rate are both 22050 here, so it is 1.0.
    EXPECT_EQ(p->ReadStep(), 0x10000u);
    // The first pull may fetch more than its 64 frames, so the later check counts from this point.
    ULONGLONG ullFirst = m_Client.m_ullFrames;
    EXPECT_GE(ullFirst, 64u);
    EXPECT_EQ(p->SetFrequency(22050), S_OK);
    EXPECT_EQ(p->SetFrequency(44100), S_OK);
    EXPECT_EQ(p->ReadStep(), 0x10000u) << "the step changes at the next pull";
    Pull(64);
    // 44100 / 22050 is 2.0, or 0x20000.
    EXPECT_EQ(p->ReadStep(), 0x20000u);
    EXPECT_EQ(m_Client.m_ullFrames - ullFirst, 128u) << "twice the client frames at twice the frequency";
    // Capped at the engine's maximum rate (192000: 192000 x 4096 / 22050 x 16) and at 10.0.
    p->SetFrequency(400000);
    Pull(64);
    // 192000 x 4096 is 786432000, which still fits in 32 bits; divided by 22050 it gives 35665,
    // and x 16 makes 570640, a step of about 8.71. The low four bits of a step made this way are
    // zero.
    EXPECT_EQ(p->ReadStep(), (192000u * 4096 / 22050) * 16);
    // Raises the rate cap to 400000 so that 300000 Hz gets past it and meets the other limit:
    // 300000 / 22050 is about 13.6, which is held at 10.0, or 0xA0000.
    m_pImpl->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 400000, 192000, 10);
    p->SetFrequency(300000);
    Pull(64);
    EXPECT_EQ(p->ReadStep(), 0xA0000u);

    // Format changes: refused while playing; the creation rules apply; a new format takes its rate.
    p->SetFrequency(22050);
    ASSERT_EQ(p->Play(), S_OK);
    WAVEFORMATEX f = PcmFormat(48000, 2, 16);
    // The refusal is due to playing alone: the same format is accepted after Stop.
    EXPECT_EQ(p->SetFormat(&f), DSERR_INVALIDCALL);
    p->Stop();
    EXPECT_EQ(p->SetFormat(&f), S_OK);
    EXPECT_EQ(p->Frequency(), 48000u);
    EXPECT_EQ(ULONG(p->InternalFormat().nSamplesPerSec), 48000u);
    // The buffer has a voice after the change, without a Play in between.
    EXPECT_EQ(p->HasVoice(), 1u);
    p->NonDelegatingRelease();

    CTestBuffer* p3D = Make(PcmFormat(44100, 2, 16), 1);
    WAVEFORMATEX f24 = PcmFormat(44100, 2, 24);
    EXPECT_EQ(p3D->SetFormat(&f24), DSERR_ALLOCATED);
    // A refused format leaves the old one in place.
    EXPECT_EQ(ULONG(p3D->ClientFormat().wBitsPerSample), 16);
    p3D->NonDelegatingRelease();
}

TEST_F(SoundBufferTest, ThreeDParametersClampTheDopplerAndDelayTheFarEar)
{
    CTestBuffer* p = Make(PcmFormat(44100, 1, 16), 1);
    ASSERT_EQ(m_hrInit, S_OK);
    ASSERT_EQ(p->Play(), S_OK);
    // A Doppler factor of 4 on 44.1 kHz would play at 176.4 kHz: held at 100 kHz.
    p->m_Source3D.ulDoppler = 0x40000;
    // Azimuths are in degrees, positive to the right: at 90 the left ear is the far one and gets
    // the delay.
    p->m_Source3D.lAzimuth = 90;
    p->m_Source3D.ulGain = 0x8000;
    p->ApplyVoiceParameters();
    std::vector<SHORT> out(512);
    // As with SetFrequency, the new step shows only after a pull, so one is made before the step
    // is read.
    p->Pull(out.data(), 128);
    // Turns the 16.16 step back into the rate at which the client's 44100 Hz are played.
    double dPlayed = p->ReadStep() / 65536.0 * 44100.0;
    EXPECT_NEAR(dPlayed, 100000.0, 100.0);
    ASSERT_FALSE(p->m_pVoice->m_Pans.empty());
    // In a recorded pan, entries 2 and 3 are the left and right delays, 4 and 5 the left and right
    // levels, and 6 and 7 the front and rear gains.
    std::vector<ULONG> pan = p->m_pVoice->m_Pans.back();
    EXPECT_EQ(pan[2], 29u) << "left-ear delay at azimuth 90";
    EXPECT_EQ(pan[3], 0u);
    EXPECT_EQ(pan[6], 0x8000u) << "front = gain x front factor";
    // Below 100 Hz: held at 100 Hz; the other side delays the right ear.
    p->m_Source3D.ulDoppler = 0x80;
    // The factor of 0x80 is 1/512 in 16.16, which would play 44100 Hz at about 86 Hz.
    p->m_Source3D.lAzimuth = -45;
    p->ApplyVoiceParameters();
    p->Pull(out.data(), 128);
    // 100 / 44100 in 12 bits is 9.29, cut to 9, which plays at about 96.9 Hz; hence the tolerance
    // of 5.
    EXPECT_NEAR(p->ReadStep() / 65536.0 * 44100.0, 100.0, 5.0); // the step keeps 12 bits of the scale
    pan = p->m_pVoice->m_Pans.back();
    EXPECT_EQ(pan[2], 0u);
    EXPECT_EQ(pan[3], 15u) << "right-ear delay at azimuth -45";
    p->NonDelegatingRelease();
}

TEST_F(SoundBufferTest, NearFieldSourcesTakeTheirEarLevelsFromTheDirectionLookup)
{
    // ulStrength turns the direction lookup on; at 0 both ears get the louder of the two levels
    // whatever the near and far gains say.
    struct Case
    {
        const char* name;
        ULONG ulLevel0, ulLevel1, ulGain;
        LONG lAzimuth, lElevation;
        ULONG ulStrength, ulNear, ulFar;
    } aCases[] = {
        {"no strength: both ears at the louder level", 0xFFFF, 0x8000, 0x8000, 60, 0, 0, 0x14000, 0xC000},
        {"scaled by the ear gains", 0xFFFF, 0x8000, 0x8000, 60, 0, 1000, 0x14000, 0xC000},
        {"far ear louder", 0x4000, 0x6000, 0xC000, -30, 12, 1000, 0x8000, 0x18000},
        {"louder ear saturates: the lateral table", 0xFFFF, 0xFFFF, 0xFFFF, -90, 0, 1000, 0x30000, 0x8000},
        {"no 3D gain: nothing changes", 0xFFFF, 0xFFFF, 0, 90, -6, 1000, 0x30000, 0x8000},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.name);
        CTestBuffer* p = Make(PcmFormat(44100, 1, 16), 1);
        ASSERT_EQ(m_hrInit, S_OK);
        ULONG aulLevels[2] = {c.ulLevel0, c.ulLevel1};
        p->SetVolume(aulLevels);
        p->m_Source3D.ulGain = c.ulGain;
        p->m_Source3D.lAzimuth = c.lAzimuth;
        p->m_Source3D.lElevation = c.lElevation;
        p->m_Source3D.ulNearField = c.ulStrength;
        p->m_Source3D.ulNearGain = c.ulNear;
        p->m_Source3D.ulFarGain = c.ulFar;
        // Front 0.75 and rear 0.25 in 16.16. In the first row the 3D gain of 0x8000 stays as it
        // is, so the voice must get 0x6000 in front and 0x2000 behind.
        p->m_Source3D.ulFront = 0xC000;
        p->m_Source3D.ulRear = 0x4000;
        // No ApplyVoiceParameters is needed here: Play hands the parameters to the voice, so they
        // have to be set before it.
        ASSERT_EQ(p->Play(), S_OK);

        // The expected levels come from the lookup itself, starting with the louder level on both
        // ears. The test therefore checks what the buffer feeds in and where the results go, not
        // the numbers in the lookup.
        ULONG ulLeft = c.ulLevel0 > c.ulLevel1 ? c.ulLevel0 : c.ulLevel1, ulRight = ulLeft, ulGain = c.ulGain;
        if (c.ulStrength)
        {
            DirectionGainLookup(&ulLeft, &ulRight, &ulGain, c.lAzimuth, c.lElevation, c.ulNear, c.ulFar);
        }
        ASSERT_FALSE(p->m_pVoice->m_Pans.empty());
        const std::vector<ULONG>& pan = p->m_pVoice->m_Pans.back();
        EXPECT_EQ(pan[4], ulLeft);
        EXPECT_EQ(pan[5], ulRight);
        EXPECT_EQ(pan[6], (ulGain * 0xC000ull) >> 16) << "front from the adjusted 3D gain";
        EXPECT_EQ(pan[7], (ulGain * 0x4000ull) >> 16);
        // The buffer reports the gain after the lookup has adjusted it, not the one set in
        // m_Source3D.
        EXPECT_EQ(p->Gain3D(), ulGain);
        // With a 3D gain of 0 the lookup leaves both ears alike, so only rows with strength and
        // gain can show a difference.
        if (c.ulStrength && c.ulGain)
        {
            EXPECT_NE(ulLeft, ulRight) << "the case spreads the level";
        }
        p->NonDelegatingRelease();
        // Frees this row's buffer before the next one is made.
        m_Client.SetSink(nullptr);
    }
}

TEST_F(SoundBufferTest, OnlyThreeDBuffersAnswerThePropertySetInterface)
{
    // The last two rows are interfaces of the voice and of the node inside the buffer; asking the
    // buffer for them must fail instead of handing out its inner parts.
    struct Iid
    {
        const char* name;
        const GUID* pIid;
        bool b2D, b3D;
    } aIids[] = {
        {"IUnknown", &IID_IUnknown, true, true},
        {"IAudioStream", &IID_IAudioStream, true, true},
        {"ISoundBuffer", &IID_ISoundBuffer, true, true},
        {"ISoundBufferFormat", &IID_ISoundBufferFormat, true, true},
        {"ISoundBufferAux", &IID_ISoundBufferAux, true, true},
        {"IDsDriverPropertySet", &IID_IDsDriverPropertySet, false, true},
        {"I3DSoundBuffer (the voice's)", &IID_I3DSoundBuffer, false, false},
        {"IAudioNode (the node's)", &IID_IAudioNode, false, false},
    };
    for (ULONG ul3D = 0; ul3D < 2; ul3D++)
    {
        CTestBuffer* p = Make(PcmFormat(44100, 2, 16), ul3D);
        ASSERT_EQ(m_hrInit, S_OK);
        IUnknown* pSelf = static_cast<ISoundBuffer*>(p);
        for (const Iid& i : aIids)
        {
            SCOPED_TRACE(testing::Message() << i.name << (ul3D ? " of a 3D buffer" : " of a 2D buffer"));
            bool bExpected = ul3D ? i.b3D : i.b2D;
            LONG lBefore = p->RefCount();
            // A pointer that is not null shows that a refused query really clears its output.
            PVOID pv = reinterpret_cast<PVOID>(1);
            HRESULT hr = static_cast<ISoundBuffer*>(p)->QueryInterface(*i.pIid, &pv);
            if (!bExpected)
            {
                EXPECT_EQ(hr, E_NOINTERFACE);
                EXPECT_EQ(pv, nullptr);
                // A refused query must not leave a reference behind, or the buffer would never be
                // freed.
                EXPECT_EQ(p->RefCount(), lBefore);
                continue;
            }
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(p->RefCount(), lBefore + 1);
            IUnknown* pInterface = static_cast<IUnknown*>(pv);
            // Every interface's IUnknown is the buffer's.
            PVOID pvUnknown = nullptr;
            // COM compares objects by their IUnknown pointer, so a query through any interface has
            // to lead back to the same address.
            ASSERT_EQ(pInterface->QueryInterface(IID_IUnknown, &pvUnknown), S_OK);
            EXPECT_EQ(pvUnknown, static_cast<PVOID>(pSelf));
            EXPECT_EQ(p->RefCount(), lBefore + 2);
            static_cast<IUnknown*>(pvUnknown)->Release();
            // Release returns the remaining count, so both references taken in this round are
            // accounted for.
            EXPECT_EQ(pInterface->Release(), static_cast<ULONG>(lBefore));
        }
        p->NonDelegatingRelease();
        m_Client.SetSink(nullptr);
    }

    // The interface reaches the buffer's 3D record.
    CTestBuffer* p = Make(PcmFormat(44100, 1, 16), 1);
    IDsDriverPropertySet* pSet = nullptr;
    ASSERT_EQ(static_cast<ISoundBuffer*>(p)->QueryInterface(IID_IDsDriverPropertySet,
                                                            reinterpret_cast<PVOID*>(&pSet)),
              S_OK);
    DSPROPERTY property = {DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_ALL, 0, 0};
    DS3DBUFFER record = {};
    // The preset 99 shows that Get writes the size itself.
    ULONG cbReturned = 99;
    EXPECT_EQ(pSet->Get(&property, nullptr, 0, &record, sizeof(record), &cbReturned), S_OK);
    EXPECT_EQ(cbReturned, sizeof(record));
    // 360 degrees is DirectSound's default cone. The record was zeroed, so the value must have
    // come from the buffer.
    EXPECT_EQ(record.dwInsideConeAngle, 360u);
    ULONG ulSupport = 0;
    // A buffer's interface answers for the listener's property set too; 3 is the get bit 1 plus
    // the set bit 2.
    EXPECT_EQ(pSet->QuerySupport(DSPROPSETID_DirectSound3DListener, 0, &ulSupport), S_OK);
    EXPECT_EQ(ulSupport, 3u);
    pSet->Release();
    p->NonDelegatingRelease();
    m_Client.SetSink(nullptr);
}

namespace
{
// An engine with a listener environment (I3DL2) over which buffers feed the reverb.
class SoundBufferEnvironmentTest : public SoundBufferTest
{
  protected:
    void SetUp() override
    {
        SoundBufferTest::SetUp();
        ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
        // A buffer makes its source environment at Init for the listener's current model, so the
        // listener environment has to exist before the first Make.
        ASSERT_EQ(m_pImpl->SetEnvironmentModel(ENV_MODEL_I3DL2), S_OK);
        ASSERT_NE(m_pImpl->ListenerEnvironment(), nullptr);
    }
    void TearDown() override
    {
        // The engine stops before the base teardown drops the client's buffer and the engine.
        m_pEngine->Stop();
        SoundBufferTest::TearDown();
    }
};

using Log = std::vector<std::string>;
} // namespace

TEST_F(SoundBufferEnvironmentTest, ActivationMakesTheSendOrFallsBackAsTold)
{
    // hrActivate is what Restore(1) returns and ulFlag what EnvironmentFlag says afterwards. Rows
    // that go dry succeed with flag 0: no reverb, 2D without either flag, a send whose Init fails,
    // no environment model. Rows that fail keep flag 1: no memory, a refused registration, and
    // E_NOTIMPL for 3D without either flag.
    struct Case
    {
        const char* name;
        ULONG ulReverb, ulGlobal, ulRoom, ul3D;
        HRESULT hrNewEnvironment, hrNewSend;
        BOOL bSendInit;
        HRESULT hrRegister;
        HRESULT hrActivate;
        ULONG ulFlag;
        // 0xFFFF halved is 32767. The levels line comes twice because a stereo buffer re-applies
        // two channels and each sends the pair. The send is made with one channel, even for a
        // stereo client.
        Log log; // after the source environment's creation at Init
    } aCases[] = {
        // (the re-applied levels reach the source environment halved while the global environment is on)
        {"no reverb: dry",
         0,
         1,
         1,
         0,
         S_OK,
         S_OK,
         TRUE,
         S_OK,
         S_OK,
         0,
         {"env levels 32767 32767", "env levels 32767 32767"}},
        {"reverb without either flag, 2D: dry", 1, 0, 0, 0, S_OK, S_OK, TRUE, S_OK, S_OK, 0, {}},
        {"global environment: send at the internal rate, linked and registered",
         1,
         1,
         0,
         0,
         S_OK,
         S_OK,
         TRUE,
         S_OK,
         S_OK,
         1,
         {"send created", "send init 22050 64 1", "env link", "send registered 22050",
          "env levels 32767 32767", "env levels 32767 32767"}},
        {"room flag, 3D",
         1,
         0,
         1,
         1,
         S_OK,
         S_OK,
         TRUE,
         S_OK,
         S_OK,
         1,
         {"send created", "send init 22050 64 1", "env link", "send registered 22050"}},
        {"3D without either flag", 1, 0, 0, 1, S_OK, S_OK, TRUE, S_OK, E_NOTIMPL, 1, {}},
        {"no memory for the send",
         1,
         1,
         0,
         0,
         S_OK,
         E_OUTOFMEMORY,
         TRUE,
         S_OK,
         E_OUTOFMEMORY,
         1,
         {"send created"}},
        {"the send's blocks cannot be made: dry, the send freed",
         1,
         1,
         0,
         0,
         S_OK,
         S_OK,
         FALSE,
         S_OK,
         S_OK,
         0,
         {"send created", "send init 22050 64 1", "send freed", "env levels 32767 32767",
          "env levels 32767 32767"}},
        {"the bus refuses the send",
         1,
         1,
         0,
         0,
         S_OK,
         S_OK,
         TRUE,
         E_FAIL,
         E_FAIL,
         1,
         {"send created", "send init 22050 64 1", "env link", "send registered 22050"}},
        {"no environment model: dry", 1, 1, 0, 0, S_FALSE, S_OK, TRUE, S_OK, S_OK, 0, {}},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.name);
        // Declared before the buffer and alive until its last release, because the send and the
        // source environment still write to the log as they go.
        EnvironmentWorld world;
        world.ulReverb = c.ulReverb;
        world.ulGlobal = c.ulGlobal;
        world.ulRoom = c.ulRoom;
        world.hrNewEnvironment = c.hrNewEnvironment;
        world.hrNewSend = c.hrNewSend;
        world.bSendInit = c.bSendInit;
        world.hrRegister = c.hrRegister;
        // The world is filled in before this call because Init already consults it. m_hrInit is
        // not checked; the rows judge the Restore below.
        CTestBuffer* p = Make(PcmFormat(22050, c.ul3D ? 1 : 2, 16), c.ul3D, S_OK, &world);
        // Init made the source environment for the listener's model (I3DL2 defaults).
        Log created = c.hrNewEnvironment == S_OK ? Log{"env created", "env reset 2"} : Log{};
        ASSERT_GE(world.log.size(), created.size());
        // Only the start is compared, because Init of a 2D buffer goes on to make its voice and
        // can add entries for the send.
        EXPECT_EQ(Log(world.log.begin(), world.log.begin() + created.size()), created);
        world.log.clear();
        p->ReleaseVoice();
        // Init's voice is gone and so are its traces; what follows is logged by Restore alone.
        world.log.clear();
        EXPECT_EQ(p->Restore(1u), c.hrActivate);
        EXPECT_EQ(p->EnvironmentFlag(), c.ulFlag);
        // In the rows that fail, the log ends at the failing step: no levels are re-applied after
        // it.
        EXPECT_EQ(world.log, c.log);
        if (world.ulSendFloat != 99)
        {
            EXPECT_EQ(world.ulSendFloat, m_pImpl->FloatPath()) << "the send's variant is the engine's path's";
        }
        // The buffer must hold the only send alive, or none must be left, on the failing paths
        // too.
        EXPECT_EQ(world.lLiveSends, p->EnvironmentSend() ? 1 : 0);
        p->NonDelegatingRelease();
        m_Client.SetSink(nullptr);
        EXPECT_EQ(world.lLiveSends, 0);
        EXPECT_EQ(world.lLiveEnvironments, 0);
    }
}

TEST_F(SoundBufferEnvironmentTest, TheSendFollowsTheVoiceAndTheLevelsReachTheSourceEnvironment)
{
    EnvironmentWorld world;
    world.ulGlobal = 1;
    CTestBuffer* p = Make(PcmFormat(22050, 2, 16), 0, S_OK, &world);
    ASSERT_EQ(m_hrInit, S_OK);
    // A 2D buffer has its send from Init on, before any Play.
    ASSERT_NE(p->EnvironmentSend(), nullptr);
    world.log.clear();

    ASSERT_EQ(p->Play(), S_OK);
    // Halved these are 16384 and 8192. The channel volume of 0x2000 then changes only the left
    // one, to 4096, but the pair is sent again as a whole.
    ULONG aulLevels[2] = {0x8000, 0x4000};
    EXPECT_EQ(p->SetVolume(aulLevels), S_OK);
    EXPECT_EQ(p->SetChannelVolume(0, 0x2000), S_OK);
    EXPECT_EQ(p->Stop(), S_OK);
    p->StopVoice();
    // Stop and StopVoice each disable the send, so the entry appears twice; disabling is repeated
    // without a check.
    EXPECT_EQ(world.log, (Log{"send enable", "env levels 16384 8192", "env levels 4096 8192", "send disable",
                              "send disable"}));

    // Without the global environment the 2D levels stay with the voice.
    world.ulGlobal = 0;
    // The flags change under a living buffer, which works because it asks for them at every level
    // change. The room flag alone does not route 2D levels.
    world.ulRoom = 1;
    world.log.clear();
    EXPECT_EQ(p->SetVolume(aulLevels), S_OK);
    EXPECT_EQ(world.log, Log{});

    // The send goes with the voice; the source environment stays until the buffer goes.
    p->ReleaseVoice();
    // The order matters: the source environment is unlinked before the send is freed, so it never
    // holds a pointer to a freed send.
    EXPECT_EQ(world.log, (Log{"send disable", "env unlink", "send freed"}));
    EXPECT_EQ(p->EnvironmentSend(), nullptr);
    EXPECT_EQ(world.lLiveEnvironments, 1);

    // A model switch resets the block only to a later model (EAX 2.0 after I3DL2, not back).
    world.log.clear();
    EXPECT_EQ(p->SelectEnvironmentModel(8), S_OK);
    EXPECT_EQ(p->SelectEnvironmentModel(2), S_OK);
    EXPECT_EQ(p->SelectEnvironmentModel(1), S_OK);
    EXPECT_EQ(world.log, Log{"env reset 8"});
    world.log.clear();
    p->NonDelegatingRelease();
    m_Client.SetSink(nullptr);
    // The send went with the voice, so only the source environment is left to destroy.
    EXPECT_EQ(world.log, Log{"env destroyed"});

    // A 3D buffer's source environment gets the ear levels divided by 4 with every parameter update.
    world.log.clear();
    // The room flag set above is still on and the global one off, which is enough for a 3D buffer
    // to feed its source environment.
    CTestBuffer* p3D = Make(PcmFormat(44100, 1, 16), 1, S_OK, &world);
    ASSERT_EQ(m_hrInit, S_OK);
    ASSERT_EQ(p3D->Play(), S_OK);
    // 0xFFFF / 4 is 16383. The line is searched for because Init and Play log other steps around
    // it.
    EXPECT_NE(std::find(world.log.begin(), world.log.end(), "env levels 16383 16383"), world.log.end());
    p3D->NonDelegatingRelease();
    m_Client.SetSink(nullptr);
    EXPECT_EQ(world.lLiveEnvironments, 0);
    EXPECT_EQ(world.lLiveSends, 0);
}

namespace
{
// A looping 16-bit mono tone whose every third read cannot deliver: it scribbles over the destination and
// fails (bFail), or stands for the silence the engine must play then, delivering zeros.
class CFailingTone : public CTestClientNode
{
  public:
    CFailingTone(ULONG ulVoice, bool bFail) : m_bFail(bFail)
    {
        for (ULONG i = 0; i < m_asTone.size(); i++)
        {
            // The samples run from -10000 to 9999 and differ by voice: voice 0 advances by 2931 a
            // sample and voice 1 by 3908, so mixed-up voices would change the output.
            m_asTone[i] = static_cast<SHORT>((i * (ulVoice + 3) * 977) % 20000) - 10000;
        }
    }
    ~CFailingTone() override { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        SHORT* ps = static_cast<SHORT*>(p);
        // Counted before the test, so calls 3, 6, 9 and so on are the ones that do not deliver.
        bool bDeliver = ++m_ulCalls % 3 != 0;
        // The position moves on through undelivered reads as well. Both kinds of client thus stay
        // at the same place in the tone, without which the two renderings could not be compared.
        for (ULONG i = 0; i < n; i++, m_ulAt = (m_ulAt + 1) % m_asTone.size())
        {
            // 0x5555 is a loud value, so the output would change if the engine played what a
            // failed read left behind.
            ps[i] = bDeliver ? m_asTone[m_ulAt] : m_bFail ? SHORT(0x5555) : SHORT(0);
        }
        return bDeliver || !m_bFail ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

  private:
    std::array<SHORT, 1000> m_asTone{};
    bool m_bFail;
    ULONG m_ulAt = 0;
    ULONG m_ulCalls = 0;
};

// Every output block of an engine playing mono voices of the given kinds from failing tones (or their
// silent stand-ins).
std::vector<std::vector<UCHAR>> RenderFailingTones(bool bFail, ULONG ulSpeakerCode)
{
    // Both renderings start from the same simulator state, so any difference between them comes
    // from the clients.
    KsimReset(KsimDeterministic);
    CTestHost host;
    ISoundEngine* pEngine = nullptr;
    std::vector<std::vector<UCHAR>> blocks;
    // The empty list returned here fails the block count in the test.
    if (CreateSoundEngine(&pEngine, &host, nullptr) != S_OK)
    {
        return blocks;
    }
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    if (pEngine->Start(48000, ulSpeakerCode) == S_OK)
    {
        CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
        // 2D at the mix family's rate (the straight copy), 2D at another rate, positional moving away.
        struct Voice
        {
            ULONG ulRate;
            ULONG ul3D;
        } const voices[] = {{44100, 0}, {32000, 0}, {44100, 1}, {22050, 1}};
        // Held by pointer so that a client's address stays the same while the vector grows, as the
        // buffers keep using it. The clients go at the end of this block, before the engine is
        // released.
        std::vector<std::unique_ptr<CFailingTone>> clients;
        std::vector<ISoundBuffer*> buffers;
        for (ULONG v = 0; v < std::size(voices); v++)
        {
            clients.push_back(std::make_unique<CFailingTone>(v, bFail));
            // Mono, 16 bits: 2 bytes a frame and so twice the rate in bytes a second.
            WAVEFORMATEX f = {WAVE_FORMAT_PCM, 1, voices[v].ulRate, 2 * voices[v].ulRate, 2, 16, 0};
            ISoundBuffer* pBuffer = nullptr;
            EXPECT_EQ(
                pEngine->CreateSoundBuffer(&pBuffer, clients.back().get(), &f, voices[v].ul3D, 0, nullptr),
                S_OK);
            if (!pBuffer)
            {
                continue;
            }
            buffers.push_back(pBuffer);
            if (voices[v].ul3D)
            {
                IDsDriverPropertySet* pSet = nullptr;
                pBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&pSet));
                if (pSet)
                {
                    // The two positional voices have v = 2 and 3, so they stand at depths 3 and 4.
                    // Their speed of 15 along the same axis brings in the Doppler shift, so their
                    // reads do not run at the plain client rate.
                    const float afPosition[3] = {2.0f, 0.0f, 1.0f + v}, afVelocity[3] = {0.0f, 0.0f, 15.0f};
                    DSPROPERTY d = {DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
                                    0, 0};
                    pSet->Set(&d, nullptr, 0, const_cast<float*>(afPosition), sizeof(afPosition));
                    // The descriptor is reused; only the property's number changes.
                    d.Id = DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY;
                    pSet->Set(&d, nullptr, 0, const_cast<float*>(afVelocity), sizeof(afVelocity));
                    pSet->Release();
                }
            }
            pBuffer->Start();
        }
        for (ULONG b = 0; b < 60; b++)
        {
            RenderBlockAtDispatch(pImpl);
            if (host.m_pOutput)
            {
                // The block is copied before Drain takes it from the output.
                blocks.push_back(host.m_pOutput->m_Ring);
                host.m_pOutput->Drain();
            }
        }
        for (ISoundBuffer* p : buffers)
        {
            p->Stop();
            // This gives back the creation's reference; the client still holds the buffer until
            // the vector of clients is destroyed.
            p->Release();
        }
        pEngine->Stop();
    }
    pEngine->Release();
    return blocks;
}
} // namespace

// A client read that fails plays silence, whether the voice's fetch reads its client itself or books the
// read for its stage to make ahead of the pass (the stage clears what the failed read left).
TEST(SoundBufferClients, AFailedClientReadPlaysSilence)
{
    for (ULONG ulSpeakerCode : {4u, 7u})
    {
        SCOPED_TRACE(testing::Message() << "speaker code " << ulSpeakerCode);
        std::vector<std::vector<UCHAR>> failing = RenderFailingTones(true, ulSpeakerCode);
        std::vector<std::vector<UCHAR>> silent = RenderFailingTones(false, ulSpeakerCode);
        // Without this check two renderings that both failed to start would compare equal as empty
        // lists.
        ASSERT_EQ(failing.size(), 60u);
        // Rules out the other empty match, in which both renderings are nothing but zeros.
        ASSERT_TRUE(std::any_of(failing.begin(), failing.end(), [](const std::vector<UCHAR>& b) {
            return std::any_of(b.begin(), b.end(), [](UCHAR x) { return x != 0; });
        }));
        // The blocks are compared byte by byte: a failed read has to sound exactly like a
        // successful read of zeros, including what filters and interpolation make of it in later
        // blocks.
        ASSERT_EQ(failing, silent);
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    }
}
