// The engine output through the real device layer: a test source in place of the engine's mixer feeds the
// output chain on the 2 ms tick, front end 0 writes it into the playback pipe, and the simulated handset
// receives the blocks in order and without a gap for a minute of device time.
#include "MiniportDoubles.h"

#include "../outputchain/ChainFakes.h"
#include "../support/miniport_probe.h"
#include "EngineHost.h"

#include <cstdlib>

namespace
{

class DevicePathTest : public DriverFixture
{
  protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        M = Miniport();
        // The engine's passes are the test's: each renders blocks while less than the engine's latency is
        // queued and the output has room, as the engine's own pass does through its mixer's sink.
        m_pRealEngine = Probe().Engine();
        Probe().Engine() = &m_Engine;
        m_Engine.pfnOnProcess = Pass;
        m_Engine.pContext = this;
    }
    void TearDown() override
    {
        if (M)
        {
            Probe().SetEngineRunning(false);
            Probe().Engine() = m_pRealEngine;
        }
        DriverFixture::TearDown();
    }
    static void Pass(void* p)
    {
        DevicePathTest* t = static_cast<DevicePathTest*>(p);
        ULONG ulQueued = 0;
        while (t->m_pStream && NT_SUCCESS(t->m_pStream->GetPosition(&ulQueued)) && ulQueued < 480 &&
               t->m_pStream->HasSpace(128))
            t->m_pStream->Transfer();
    }

    MiniportProbe Probe() const { return MiniportProbe(M); }

    CMainMiniport* M = nullptr;
    ISoundEngine* m_pRealEngine = nullptr;
    FakeEngine m_Engine;
    IAudioStream* m_pStream = nullptr;
};

TEST_F(DevicePathTest, AMinuteOfEngineOutputReachesTheHandsetInOrder)
{
    FakeMixer mixer(2);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(Probe().Host()->OpenOutputStream(1, &m_pStream, &mixer, &f, 0), STATUS_SUCCESS);
    Probe().SetEngineRunning(true);
    ASSERT_EQ(m_pStream->Start(), STATUS_SUCCESS);
    ASSERT_EQ(m_pStream->SetPosition(480), STATUS_SUCCESS);
    KsimRunFor(KSIM_SEC(60));

    // Positions and free space agree with what the device consumed: at most the ring is queued.
    ULONG ulQueued = 0;
    ASSERT_EQ(m_pStream->GetPosition(&ulQueued), STATUS_SUCCESS);
    EXPECT_LE(ulQueued, 2048u);
    EXPECT_GT(ulQueued, 0u) << "the device never ran dry";

    // The handset's playback endpoint: 8 channels of 16 bits, the stereo pair in channels 0 and 1.
    uint8_t endpoint = 0;
    unsigned channels = 0;
    for (uint8_t a = 1; a < 16 && !endpoint; ++a)
        if (const hvsim::EndpointInfo* info = m_Handset->ActiveEndpoint(a))
        {
            endpoint = a;
            channels = info->channels;
        }
    ASSERT_NE(endpoint, 0);
    ASSERT_GE(channels, 2u);
    const hvsim::Bytes& got = m_Handset->Received(endpoint);
    const size_t frameBytes = channels * 2;
    const size_t frames = got.size() / frameBytes;
    EXPECT_GE(frames, size_t(59.9 * 48000)) << "a minute of frames reached the device";
    auto sample = [&](size_t frame, unsigned channel) {
        const uint8_t* p = got.data() + frame * frameBytes + channel * 2;
        return int16_t(p[0] | (p[1] << 8));
    };
    size_t first = 0;
    while (first < frames &&
           !(sample(first, 0) == FakeMixer::Sample(0, 0) && sample(first, 1) == FakeMixer::Sample(0, 1)))
        ++first;
    ASSERT_LT(first, frames);
    ULONG ulBad = 0;
    size_t n = 0;
    for (; first + n < frames && n < mixer.ulFrames; ++n)
    {
        if (sample(first + n, 0) != FakeMixer::Sample(ULONG(n), 0) ||
            sample(first + n, 1) != FakeMixer::Sample(ULONG(n), 1))
        {
            if (++ulBad < 5)
                ADD_FAILURE() << "device frame " << first + n << " holds the wrong engine frame";
        }
    }
    EXPECT_EQ(ulBad, 0u);
    EXPECT_GE(n, size_t(59.9 * 48000));
    // What the engine output reports as not yet played is what was rendered and has not reached the device,
    // within the request on its way; the position also counts the silence the pipe sent before the first
    // frame arrived.
    const long long llPlayed = (long long)mixer.ulFrames - (long long)ulQueued;
    const long long llArrived = (long long)(frames - first);
    EXPECT_LE(std::llabs(llPlayed - llArrived - (long long)first), 480)
        << "played " << llPlayed << " arrived " << llArrived << " after " << first << " frames of silence";

    ASSERT_EQ(m_pStream->Stop(), STATUS_SUCCESS);
    mixer.SetSink(nullptr);
    m_pStream->Release();
    m_pStream = nullptr;
    EXPECT_FALSE(Probe().OutputOpen());
}

struct MutexHolder
{
    CMainMiniport* pMiniport;
    ULONGLONG ullHold;
    static VOID Thread(PVOID p)
    {
        MutexHolder* h = static_cast<MutexHolder*>(p);
        h->pMiniport->LockConfiguration();
        LARGE_INTEGER delay;
        delay.QuadPart = -LONGLONG(h->ullHold);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        h->pMiniport->UnlockConfiguration();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(DevicePathTest, TicksSkippedWhileAConfigurationHoldsTheMutexAreMadeUpAfterwards)
{
    FakeMixer mixer(2);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(Probe().Host()->OpenOutputStream(1, &m_pStream, &mixer, &f, 0), STATUS_SUCCESS);
    Probe().SetEngineRunning(true);
    ASSERT_EQ(m_pStream->Start(), STATUS_SUCCESS);
    ASSERT_EQ(m_pStream->SetPosition(480), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(500));

    // A configuration path holds the mutex for 6 ms: three ticks skip their pass, the engine's latency
    // covers them, and the device gets every frame in order.
    MutexHolder h{M, KSIM_MS(6)};
    HANDLE hThread = nullptr;
    const ULONG ulPasses = m_Engine.ulProcess;
    const ULONG ulRendered = mixer.ulFrames;
    ASSERT_EQ(
        PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, MutexHolder::Thread, &h),
        STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(5));
    EXPECT_LE(mixer.ulFrames, ulRendered + 128) << "no pass while the mutex is held";
    KsimRunFor(KSIM_MS(500));
    ZwClose(hThread);
    EXPECT_GT(m_Engine.ulProcess, ulPasses + 200);

    const hvsim::Bytes& got = m_Handset->Received(1);
    const size_t frameBytes = m_Handset->ActiveEndpoint(1)->channels * 2;
    const size_t frames = got.size() / frameBytes;
    auto sample = [&](size_t frame, unsigned channel) {
        const uint8_t* p = got.data() + frame * frameBytes + channel * 2;
        return int16_t(p[0] | (p[1] << 8));
    };
    size_t first = 0;
    while (first < frames && !(sample(first, 0) == 0 && sample(first, 1) == 1))
        ++first;
    ULONG ulBad = 0;
    for (size_t n = 0; first + n < frames && n < mixer.ulFrames; ++n)
        if (sample(first + n, 0) != FakeMixer::Sample(ULONG(n), 0) && ++ulBad < 3)
            ADD_FAILURE() << "device frame " << first + n;
    EXPECT_EQ(ulBad, 0u);
    ASSERT_EQ(m_pStream->Stop(), STATUS_SUCCESS);
    mixer.SetSink(nullptr);
    m_pStream->Release();
    m_pStream = nullptr;
}

TEST_F(DevicePathTest, TheRealEngineStartsItsOutputWithTheFirstStream)
{
    Probe().Engine() = m_pRealEngine;
    EXPECT_EQ(M->OpenEngineOutput(), STATUS_SUCCESS);
    EXPECT_TRUE(Probe().EngineRunning());
    EXPECT_TRUE(Probe().OutputOpen());
    KsimRunFor(KSIM_MS(200));
    M->CloseEngineOutput();
    EXPECT_FALSE(Probe().EngineRunning());
    EXPECT_FALSE(Probe().OutputOpen());
    Probe().Engine() = &m_Engine;
}

TEST_F(DevicePathTest, PowerDownStopsThePlaybackAndD0ResumesIt)
{
    Probe().Engine() = m_pRealEngine;
    ASSERT_EQ(M->OpenEngineOutput(), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(200));
    const uint8_t endpoint = 1;
    ASSERT_NE(m_Handset->ActiveEndpoint(endpoint), nullptr);
    const size_t before = m_Handset->Received(endpoint).size();
    EXPECT_GT(before, 0u);

    pcsim::ChangeAdapterPowerState(m_Fdo, PowerDeviceD3);
    EXPECT_EQ(Probe().PowerState(), ULONG(PowerDeviceD3));
    KsimRunFor(KSIM_MS(100));
    const size_t suspended = m_Handset->Received(endpoint).size();
    KsimRunFor(KSIM_MS(200));
    EXPECT_EQ(m_Handset->Received(endpoint).size(), suspended) << "nothing is played while the device is off";
    EXPECT_TRUE(Probe().EngineRunning()) << "the engine output stays open across the power-down";

    pcsim::ChangeAdapterPowerState(m_Fdo, PowerDeviceD0);
    EXPECT_EQ(Probe().PowerState(), ULONG(PowerDeviceD0));
    KsimRunFor(KSIM_MS(500));
    const size_t resumed = m_Handset->Received(endpoint).size() - suspended;
    const size_t frameBytes =
        m_Handset->ActiveEndpoint(endpoint) ? m_Handset->ActiveEndpoint(endpoint)->channels * 2 : 16;
    EXPECT_GE(resumed / frameBytes, size_t(0.45 * 48000)) << "playback resumed at D0";
    M->CloseEngineOutput();
    Probe().Engine() = &m_Engine;
}

} // namespace
