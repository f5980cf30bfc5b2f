// The sound buffer: format gates, internal rates, the play/stop/voice state machine with a test voice,
// levels and the channel-to-plane map, the rate step, positions and the 3D voice parameters.
#include <gtest/gtest.h>

#include <vector>

#include "../engine_core/engine_fixture.h"
#include "SoundBuffer.h"

namespace
{
// A voice as the buffer sees it: its stream table with per-plane levels and the positional part.
class CTestVoice : public ISoundBuffer, public I3DSoundBuffer
{
  public:
    LONG m_lRefs = 1;
    ULONG m_ulStarts = 0, m_ulStops = 0;
    ULONG m_ulPosition = 0;
    std::vector<std::pair<LONG, ULONG>> m_ChannelVolumes;
    std::vector<std::vector<ULONG>> m_Pans;
    ULONG m_aulVolume[2] = {};
    virtual ~CTestVoice() = default;

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_ISoundBuffer) || IsEqualGUID(riid, IID_IAudioStream) ||
            IsEqualGUID(riid, IID_IUnknown))
        {
            *ppv = static_cast<ISoundBuffer*>(this);
        }
        else if (IsEqualGUID(riid, IID_I3DSoundBuffer))
        {
            *ppv = static_cast<I3DSoundBuffer*>(this);
        }
        else
        {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_lRefs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG l = --m_lRefs;
        if (l == 0)
        {
            delete this;
        }
        return static_cast<ULONG>(l);
    }
    NTSTATUS STDMETHODCALLTYPE Start() override
    {
        m_ulStarts++;
        return S_OK;
    }
    NTSTATUS STDMETHODCALLTYPE Stop() override
    {
        m_ulStops++;
        return S_OK;
    }
    NTSTATUS STDMETHODCALLTYPE Transfer() override { return S_OK; }
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG* p) override
    {
        m_aulVolume[0] = p[0];
        m_aulVolume[1] = p[1];
        return S_OK;
    }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG p) override
    {
        *p = m_ulPosition;
        return S_OK;
    }
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Hold() override { return S_OK; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return S_OK; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 1; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(LONG l, ULONG v) override
    {
        m_ChannelVolumes.push_back({l, v});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Restore(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetPan(LONG a, LONG e, ULONG dl, ULONG dr, ULONG ll, ULONG lr, ULONG f,
                                     ULONG r) override
    {
        m_Pans.push_back({static_cast<ULONG>(a), static_cast<ULONG>(e), dl, dr, ll, lr, f, r});
        return S_OK;
    }
};

// The client: counts the frames it is asked for.
class CTestClient : public IAudioNode
{
  public:
    IAudioStream* m_pSink = nullptr;
    ULONGLONG m_ullFrames = 0;
    ~CTestClient() { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID, ULONG n) override
    {
        m_ullFrames += n;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* p) override
    {
        if (p)
        {
            p->AddRef();
        }
        if (m_pSink)
        {
            m_pSink->Release();
        }
        m_pSink = p;
        return STATUS_SUCCESS;
    }
#define NI(...)                                                                                              \
    NTSTATUS STDMETHODCALLTYPE __VA_ARGS__ override                                                          \
    {                                                                                                        \
        return STATUS_NOT_IMPLEMENTED;                                                                       \
    }
    NI(Reserved5())
    NI(ReadStage2(float*, float*))
    NI(Reserved7())
    NI(PullStereo(float*, float*, float*, ULONG))
    NI(ReadPlanar2(float*, float*, PULONG, ULONG, ULONG))
    NI(ReadPlanar4(float*, float*, PULONG, float*, float*, PULONG, ULONG, ULONG))
    NI(Reserved11())
    NI(Reserved12())
    NI(ReadInterleaved2(PVOID, ULONG, PULONG))
    NI(Reserved14())
    NI(Reserved15())
    NI(ReadInterleaved4(PVOID, ULONG, PULONG))
    NI(ReadInterleaved6(PVOID, ULONG, PULONG))
    NI(Reserved18())
    NI(Reserved19())
    NI(ReadPlanar6(float*, float*, PULONG, float*, float*, PULONG, float*, float*, PULONG, ULONG, ULONG))
    NI(ReadPlanar8(float*, float*, PULONG, float*, float*, PULONG, float*, float*, PULONG, float*, float*,
                   PULONG, ULONG, ULONG))
    NI(ReadInterleaved8(PVOID, ULONG, PULONG))
    NI(Reserved23())
#undef NI
};

// A float buffer whose voice chain is a test voice (or none, when refused).
class CTestBuffer : public CSoundBufferFloat
{
  public:
    using CSoundBufferFloat::CSoundBufferFloat;
    HRESULT m_hrChain = S_OK;
    CTestVoice* m_pVoice = nullptr; // the last voice made (the buffer holds it)
    ULONG m_ulChains = 0;

  protected:
    HRESULT BuildVoiceChain(ULONG) override
    {
        m_ulChains++;
        if (FAILED(m_hrChain))
        {
            return m_hrChain;
        }
        m_pVoice = new CTestVoice();
        Node()->SetSink(static_cast<ISoundBuffer*>(m_pVoice));
        m_pVoice->Release();
        return S_OK;
    }
    void AccountVoice(BOOL) override {}
};

WAVEFORMATEX Format(ULONG ulRate, USHORT usChannels, USHORT usBits)
{
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = usChannels;
    f.nSamplesPerSec = ulRate;
    f.wBitsPerSample = usBits;
    f.nBlockAlign = static_cast<USHORT>(usChannels * usBits / 8);
    f.nAvgBytesPerSec = ulRate * f.nBlockAlign;
    return f;
}

class SoundBufferTest : public EngineTest
{
  protected:
    CTestBuffer* Make(const WAVEFORMATEX& format, ULONG ul3D = 0, HRESULT hrChain = S_OK)
    {
        CTestBuffer* p = new CTestBuffer(m_pImpl, nullptr);
        p->m_hrChain = hrChain;
        p->NonDelegatingAddRef();
        ISoundBuffer* pOut = nullptr;
        m_hrInit = p->Init(&pOut, &m_Client, &format, ul3D, 0, nullptr, 0);
        return p;
    }
    void TearDown() override
    {
        m_Client.SetSink(nullptr);
        EngineTest::TearDown();
    }
    CTestClient m_Client;
    HRESULT m_hrInit = S_OK;
};
} // namespace

TEST(SoundBufferFormats, InternalRatesAndPlanes)
{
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
    WAVEFORMATEX f = Format(44100, 2, 24);
    EXPECT_EQ(m_pEngine->CreateSoundBuffer(&p, &m_Client, &f, 1, 0, nullptr), DSERR_ALLOCATED);
    EXPECT_EQ(p, nullptr);
    // A 2D buffer takes its voice at creation; without one the creation reports it and leaves nothing.
    f = Format(44100, 2, 16);
    EXPECT_EQ(m_pEngine->CreateSoundBuffer(&p, &m_Client, &f, 0, 0, nullptr), DSERR_ALLOCATED);
    EXPECT_EQ(m_pImpl->BufferCount(), 0u);
    EXPECT_EQ(m_Client.m_pSink, nullptr);
}

TEST_F(SoundBufferTest, PlayStopAndTheVoiceStates)
{
    CTestBuffer* p = Make(Format(22050, 2, 16));
    ASSERT_EQ(m_hrInit, S_OK);
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_IDLE);
    EXPECT_EQ(p->PlayState(), SOUNDBUFFER_PLAY_NEW);
    EXPECT_EQ(p->HasVoice(), 1u);
    EXPECT_EQ(m_Client.m_pSink, static_cast<IAudioStream*>(static_cast<ISoundBuffer*>(p)));
    EXPECT_EQ(m_pImpl->BufferCount(), 1u);
    EXPECT_EQ(ULONG(p->InternalFormat().nSamplesPerSec), 22050u);
    EXPECT_EQ(p->BlockFrames(), 64u);
    // History: min(10 blocks, a block at the maximum rate 192000 = 1024) + 16 frames of 4 bytes.
    EXPECT_EQ(p->HistoryBytes(), (640u + 16) * 4);
    for (ULONG i = 0; i < 8; i++)
    {
        EXPECT_EQ(p->Level(i), 0xFFFFu);
    }

    CTestVoice* pVoice = p->m_pVoice;
    EXPECT_EQ(p->Play(), S_OK);
    EXPECT_EQ(p->Play(), S_OK);
    EXPECT_EQ(pVoice->m_ulStarts, 1u);
    EXPECT_EQ(p->PlayState(), SOUNDBUFFER_PLAYING);
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_PLAYED);
    EXPECT_EQ(m_pImpl->StopCount(), 1) << "the graph is not built; nothing left raised by Play";

    // GetPosition: voice frames at 44.1 kHz scaled to the client (22050 Hz, 4 bytes a frame); an hour in,
    // frames x frequency is far past 2^32.
    pVoice->m_ulPosition = 44100;
    ULONG ulBytes = 0;
    EXPECT_EQ(p->GetPosition(&ulBytes), S_OK);
    EXPECT_EQ(ulBytes, 88200u);
    pVoice->m_ulPosition = 44100u * 3600;
    EXPECT_EQ(p->GetPosition(&ulBytes), S_OK);
    EXPECT_EQ(ulBytes, 22050u * 3600 * 4);

    EXPECT_EQ(p->Stop(), S_OK);
    EXPECT_EQ(pVoice->m_ulStops, 1u);
    EXPECT_EQ(p->PlayState(), SOUNDBUFFER_STOPPED);
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_IDLE);
    EXPECT_EQ(p->Stop(), S_OK);
    EXPECT_EQ(pVoice->m_ulStops, 1u);

    // Stolen: states 2, the position is not available; the buffer gets a voice again at Play.
    p->StopVoice();
    p->ReleaseVoice();
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_STOLEN);
    EXPECT_EQ(p->HasVoice(), 0u);
    EXPECT_EQ(p->GetPosition(&ulBytes), E_NOTIMPL);
    EXPECT_EQ(ulBytes, 0u);
    EXPECT_EQ(p->Play(), S_OK);
    EXPECT_EQ(p->m_ulChains, 2u);
    EXPECT_EQ(p->VoiceState(), VOICE_STATE_PLAYED);

    // A graph rebuild restores a playing buffer: voice again, levels re-applied, playing again.
    p->ReleaseVoice();
    EXPECT_EQ(p->Restore(0u), S_OK);
    EXPECT_EQ(p->PlayState(), SOUNDBUFFER_PLAYING);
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
    CTestBuffer* p2D = Make(Format(44100, 2, 16));
    p2D->ReleaseVoice();
    p2D->m_hrChain = DSERR_ALLOCATED;
    EXPECT_EQ(p2D->Play(), E_FAIL);
    EXPECT_NE(p2D->PlayState(), SOUNDBUFFER_PLAYING);
    p2D->NonDelegatingRelease();

    CTestBuffer* p3D = Make(Format(44100, 1, 16), 1);
    ASSERT_EQ(m_hrInit, S_OK);
    p3D->ReleaseVoice();
    p3D->m_hrChain = DSERR_ALLOCATED;
    EXPECT_EQ(p3D->Play(), DSERR_ALLOCATED);
    EXPECT_EQ(p3D->VoiceState(), VOICE_STATE_NO_3D_VOICE);
    p3D->m_hrChain = S_OK;
    EXPECT_EQ(p3D->Play(), S_OK);
    p3D->NonDelegatingRelease();

    // Creation without a voice fails as the allocator said and leaves the engine's list as it was.
    CTestBuffer* pNone = Make(Format(44100, 2, 16), 0, DSERR_ALLOCATED);
    EXPECT_EQ(m_hrInit, DSERR_ALLOCATED);
    pNone->NonDelegatingRelease();
    m_Client.SetSink(nullptr);
    EXPECT_EQ(m_pImpl->BufferCount(), 0u);
}

TEST_F(SoundBufferTest, ChannelVolumesGoToTheClientChannelsPlanes)
{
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
        CTestBuffer* p = Make(Format(48000, c.usChannels, 16));
        ASSERT_EQ(m_hrInit, S_OK);
        p->m_pVoice->m_ChannelVolumes.clear();
        EXPECT_EQ(p->SetChannelVolume(c.lChannel, 0x8000), S_OK);
        std::vector<LONG> planes;
        for (auto& v : p->m_pVoice->m_ChannelVolumes)
        {
            planes.push_back(v.first);
            EXPECT_EQ(v.second, 0x8000u);
        }
        EXPECT_EQ(planes, c.planes) << c.usChannels << " channels, channel " << c.lChannel;
        if (c.lChannel >= 0)
        {
            EXPECT_EQ(p->Level(static_cast<ULONG>(c.lChannel)), 0x8000u);
        }
        p->NonDelegatingRelease();
    }
    // Indexes beyond the client's channels (and the eight levels) are refused.
    CTestBuffer* p = Make(Format(48000, 2, 16));
    EXPECT_EQ(p->SetChannelVolume(2, 1), E_INVALIDARG);
    EXPECT_EQ(p->SetChannelVolume(100, 1), E_INVALIDARG);
    EXPECT_EQ(p->SetChannelVolume(-2, 1), E_INVALIDARG);
    ULONG aul[2] = {0x1000, 0x2000};
    EXPECT_EQ(p->SetVolume(aul), S_OK);
    EXPECT_EQ(p->m_pVoice->m_aulVolume[1], 0x2000u);
    EXPECT_EQ(p->GetLevel(), ((0x1000u + 0x2000u) / 2) * 0xFFFFu + 1);
    p->NonDelegatingRelease();
}

TEST_F(SoundBufferTest, FrequencyStepCapsAndFormatChanges)
{
    CTestBuffer* p = Make(Format(22050, 2, 16));
    std::vector<float> mid(1024), left(1024), right(1024);
    auto Pull = [&](ULONG n) { p->PullStereo(mid.data(), left.data(), right.data(), n); };
    Pull(64);
    EXPECT_EQ(p->ReadStep(), 0x10000u);
    ULONGLONG ullFirst = m_Client.m_ullFrames;
    EXPECT_GE(ullFirst, 64u);
    EXPECT_EQ(p->SetFrequency(22050), S_OK);
    EXPECT_EQ(p->SetFrequency(44100), S_OK);
    EXPECT_EQ(p->ReadStep(), 0x10000u) << "the step changes at the next pull";
    Pull(64);
    EXPECT_EQ(p->ReadStep(), 0x20000u);
    EXPECT_EQ(m_Client.m_ullFrames - ullFirst, 128u) << "twice the client frames at twice the frequency";
    // Capped at the engine's maximum rate (192000: 192000 x 4096 / 22050 x 16) and at 10.0.
    p->SetFrequency(400000);
    Pull(64);
    EXPECT_EQ(p->ReadStep(), (192000u * 4096 / 22050) * 16);
    m_pImpl->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 400000, 192000, 10);
    p->SetFrequency(300000);
    Pull(64);
    EXPECT_EQ(p->ReadStep(), 0xA0000u);

    // Format changes: refused while playing; the creation rules apply; a new format takes its rate.
    p->SetFrequency(22050);
    ASSERT_EQ(p->Play(), S_OK);
    WAVEFORMATEX f = Format(48000, 2, 16);
    EXPECT_EQ(p->SetFormat(&f), DSERR_INVALIDCALL);
    p->Stop();
    EXPECT_EQ(p->SetFormat(&f), S_OK);
    EXPECT_EQ(p->Frequency(), 48000u);
    EXPECT_EQ(ULONG(p->InternalFormat().nSamplesPerSec), 48000u);
    EXPECT_EQ(p->HasVoice(), 1u);
    p->NonDelegatingRelease();

    CTestBuffer* p3D = Make(Format(44100, 2, 16), 1);
    WAVEFORMATEX f24 = Format(44100, 2, 24);
    EXPECT_EQ(p3D->SetFormat(&f24), DSERR_ALLOCATED);
    EXPECT_EQ(ULONG(p3D->ClientFormat().wBitsPerSample), 16);
    p3D->NonDelegatingRelease();
}

TEST_F(SoundBufferTest, ThreeDParametersClampTheDopplerAndDelayTheFarEar)
{
    CTestBuffer* p = Make(Format(44100, 1, 16), 1);
    ASSERT_EQ(m_hrInit, S_OK);
    ASSERT_EQ(p->Play(), S_OK);
    // A Doppler factor of 4 on 44.1 kHz would play at 176.4 kHz: held at 100 kHz.
    p->m_Source3D.ulDoppler = 0x40000;
    p->m_Source3D.lAzimuth = 90;
    p->m_Source3D.ulGain = 0x8000;
    p->ApplyVoiceParameters();
    std::vector<SHORT> out(512);
    p->Pull(out.data(), 128);
    double dPlayed = p->ReadStep() / 65536.0 * 44100.0;
    EXPECT_NEAR(dPlayed, 100000.0, 100.0);
    ASSERT_FALSE(p->m_pVoice->m_Pans.empty());
    std::vector<ULONG> pan = p->m_pVoice->m_Pans.back();
    EXPECT_EQ(pan[2], 29u) << "left-ear delay at azimuth 90";
    EXPECT_EQ(pan[3], 0u);
    EXPECT_EQ(pan[6], 0x8000u) << "front = gain x front factor";
    // Below 100 Hz: held at 100 Hz; the other side delays the right ear.
    p->m_Source3D.ulDoppler = 0x80;
    p->m_Source3D.lAzimuth = -45;
    p->ApplyVoiceParameters();
    p->Pull(out.data(), 128);
    EXPECT_NEAR(p->ReadStep() / 65536.0 * 44100.0, 100.0, 5.0); // the step keeps 12 bits of the scale
    pan = p->m_pVoice->m_Pans.back();
    EXPECT_EQ(pan[2], 0u);
    EXPECT_EQ(pan[3], 15u) << "right-ear delay at azimuth -45";
    p->NonDelegatingRelease();
}
