// The environment inside the engine: a buffer's send feeds the environment bus, the node runs the reverb
// into the main bus, the tail follows the dry sound and ends in silence (every room on the integer path
// before its tail counter ends it); and a stress of property sets changing the environment and the sends
// while the pass runs on another processor.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_pass_thread.h"
#include "../engine_core/engine_fixture.h"
#include "../support/client_node_double.h"
#include "../support/pcm_format.h"
#include "EngineFeatures.h"
#include "EnvironmentNode.h"
#include "EnvironmentSend.h"
#include "EnvironmentPresets.h"
#include "PropertySetIds.h"
#include "SoundBuffer.h"
#include "SourceEnvironment.h"

namespace
{
// A mono 16-bit client: a 1 kHz tone for the first frames, then silence.
class CBurstClient : public CTestClientNode
{
  public:
    explicit CBurstClient(ULONG ulToneFrames) : m_ulToneFrames(ulToneFrames) {}
    ~CBurstClient() { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        SHORT* ps = static_cast<SHORT*>(p);
        for (ULONG k = 0; k < n; k++, m_ulFrame++)
        {
            ps[k] = m_ulFrame < m_ulToneFrames
                        ? static_cast<SHORT>(12000.0 * std::sin(2 * M_PI * 1000.0 * m_ulFrame / 44100.0))
                        : 0;
        }
        return STATUS_SUCCESS;
    }
    std::atomic<ULONG> m_ulFrame{0};
    ULONG m_ulToneFrames;
};

// A mono 16-bit client: white noise (RMS about 6300) for the first frames, then silence.
class CNoiseBurstClient : public CTestClientNode
{
  public:
    explicit CNoiseBurstClient(ULONG ulNoiseFrames) : m_ulNoiseFrames(ulNoiseFrames) {}
    ~CNoiseBurstClient() { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        SHORT* ps = static_cast<SHORT*>(p);
        for (ULONG k = 0; k < n; k++, m_ulFrame++)
        {
            m_ulSeed = m_ulSeed * 1664525u + 1013904223u;
            ps[k] = m_ulFrame < m_ulNoiseFrames
                        ? static_cast<SHORT>(static_cast<LONG>(m_ulSeed >> 16) / 3 - 10922)
                        : 0;
        }
        return STATUS_SUCCESS;
    }
    ULONG m_ulFrame = 0;
    ULONG m_ulNoiseFrames;
    ULONG m_ulSeed = 1;
};

class EngineReverbTest : public EngineTest
{
  protected:
    // A fresh engine on the integer (MMX) processor path: 16-bit reverb lines.
    void RemakeIntegerEngine()
    {
        int regs[4];
        __cpuid(regs, 1);
        regs[3] |= 1 << 23;
        KsimSetCpuidOverride(1, regs);
        ASSERT_EQ(m_pEngine->Release(), 0u);
        m_pEngine = nullptr;
        ASSERT_EQ(CreateSoundEngine(&m_pEngine, &m_Host, nullptr), S_OK);
        KsimClearCpuidOverrides();
        m_pImpl = static_cast<CSoundEngine*>(m_pEngine);
        m_pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
        ASSERT_EQ(m_pImpl->FloatPath(), 0u);
    }
};

// Energy of the output per pass (the device plays what each pass wrote).
double PassEnergy(CTestOutput* pOutput, ULONG ulBefore)
{
    const SHORT* s = pOutput->Samples16();
    ULONG ulSamples = static_cast<ULONG>(pOutput->m_Ring.size() / 2);
    ULONG ulFrom = ulBefore / 2, ulTo = pOutput->m_ulWrite / 2;
    double e = 0;
    for (ULONG i = ulFrom; i != ulTo; i = (i + 1) % ulSamples)
        e += double(s[i]) * s[i];
    return e;
}

TEST_F(EngineReverbTest, GlobalEnvironmentAddsATailThatEndsInSilence)
{
    ASSERT_EQ(m_pEngine->Start(44100, 4), S_OK);
    IGlobalReverb* pGlobal = nullptr;
    ASSERT_EQ(m_pEngine->QueryInterface(IID_IGlobalReverb, reinterpret_cast<PVOID*>(&pGlobal)), S_OK);
    GlobalReverbParams room = FindI3DL2Preset("stone room")->values; // 2.31 s
    ASSERT_EQ(pGlobal->SetEnvironment(&room, GLOBAL_REVERB_VALUES_GIVEN), S_OK);
    pGlobal->Release();
    ASSERT_NE(m_pImpl->Reverb(), nullptr);
    ASSERT_NE(m_pImpl->EnvironmentNode(), nullptr);

    CBurstClient client(4410); // 100 ms of tone
    WAVEFORMATEX f = PcmFormat(44100, 1, 16);
    ISoundBuffer* pBuffer = nullptr;
    ASSERT_EQ(m_pEngine->CreateSoundBuffer(&pBuffer, &client, &f, 0, 0, nullptr), S_OK);
    ASSERT_EQ(pBuffer->Start(), S_OK);
    CSoundBuffer* pImpl = static_cast<CSoundBuffer*>(pBuffer);
    EXPECT_NE(pImpl->EnvironmentSend(), nullptr);

    // Passes of 10 ms; the device plays everything each pass wrote.
    std::vector<double> energy;
    for (ULONG pass = 0; pass < 400; pass++)
    {
        CTestOutput* pOutput = m_Host.m_pOutput;
        ASSERT_NE(pOutput, nullptr);
        ULONG ulBefore = pOutput->m_ulWrite;
        Pass();
        energy.push_back(PassEnergy(pOutput, ulBefore));
        pOutput->Drain();
    }
    double peak = 0;
    for (double e : energy)
        peak = std::max(peak, e);
    ASSERT_GT(peak, 0.0);
    // 0.5 s after the tone the tail still sounds (the dry path has been silent for 0.4 s) ...
    double tail = 0;
    for (size_t i = 0; i < energy.size() && i < 70; i++)
        if (i >= 50)
            tail += energy[i];
    EXPECT_GT(tail, peak * 1e-4);
    // ... and it has ended by 1.25 x 2.31 s after the tone (passes of 4 blocks), in zeros.
    for (size_t i = 280; i < energy.size(); i++)
        EXPECT_EQ(energy[i], 0.0) << "pass " << i;
    EXPECT_EQ(m_pImpl->EnvironmentNode()->ReverbActive(), 0u);
    pBuffer->Stop();
    pBuffer->Release();
}

// Every room on the integer path: after a noise burst the tail dies away into digital silence on every
// channel while the tail counter still runs, so the counter's end cuts off no offset of the 16-bit lines.
// The I3DL2 presets as the global reverb (any buffer feeds it), the EAX 2.0 environments through a 3D
// buffer's listener set.
TEST_F(EngineReverbTest, EveryRoomsTailEndsInDigitalSilenceBeforeTheCounter)
{
    struct Room
    {
        std::string name;
        const GlobalReverbParams* pI3DL2; // else the EAX 2.0 environment
        ULONG ulEax;
    };
    std::vector<Room> rooms;
    for (const I3DL2_PRESET& p : g_aI3DL2Presets)
        rooms.push_back({std::string("I3DL2 ") + p.pszName, &p.values, 0});
    for (ULONG i = 0; i < EAX_ENVIRONMENT_COUNT; i++)
        rooms.push_back({std::string("EAX 2.0 ") + g_apszEax2EnvironmentNames[i], nullptr, i});
    for (const Room& room : rooms)
    {
        SCOPED_TRACE(room.name);
        RemakeIntegerEngine();
        ASSERT_EQ(m_pEngine->Start(44100, 4), S_OK);
        CNoiseBurstClient client(13230); // 0.3 s
        WAVEFORMATEX f = PcmFormat(44100, 1, 16);
        ISoundBuffer* pBuffer = nullptr;
        ASSERT_EQ(m_pEngine->CreateSoundBuffer(&pBuffer, &client, &f, room.pI3DL2 ? 0 : 1, 0, nullptr), S_OK);
        IDsDriverPropertySet* pSet = nullptr;
        if (room.pI3DL2)
        {
            IGlobalReverb* pGlobal = nullptr;
            ASSERT_EQ(m_pEngine->QueryInterface(IID_IGlobalReverb, reinterpret_cast<PVOID*>(&pGlobal)), S_OK);
            GlobalReverbParams values = *room.pI3DL2;
            ASSERT_EQ(pGlobal->SetEnvironment(&values, GLOBAL_REVERB_VALUES_GIVEN), S_OK);
            pGlobal->Release();
        }
        else
        {
            ASSERT_EQ(pBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&pSet)),
                      S_OK);
            ULONG ulEnvironment = room.ulEax;
            DSPROPERTY environment{DSPROPSETID_Eax20Listener, 11, 0, 1};
            ASSERT_EQ(pSet->Set(&environment, nullptr, 0, &ulEnvironment, 4), S_OK);
        }
        ASSERT_EQ(pBuffer->Start(), S_OK);
        CTestOutput* pOutput = m_Host.m_pOutput;
        ASSERT_NE(pOutput, nullptr);
        const ULONG ulSamples = static_cast<ULONG>(pOutput->m_Ring.size() / 2);
        // Passes of four blocks until the tail counter has stopped the reverb (at most 1.25 x 20 s
        // after the burst); the peak of every channel per pass.
        std::vector<int> peaks;
        bool bStarted = false;
        while (peaks.size() < 3000)
        {
            ULONG ulFrom = pOutput->m_ulWrite / 2;
            Pass();
            const SHORT* s = pOutput->Samples16();
            int peak = 0;
            for (ULONG i = ulFrom; i != pOutput->m_ulWrite / 2; i = (i + 1) % ulSamples)
                peak = std::max(peak, std::abs(int(s[i])));
            peaks.push_back(peak);
            pOutput->Drain();
            ULONG ulActive = m_pImpl->EnvironmentNode() ? m_pImpl->EnvironmentNode()->ReverbActive() : 0;
            bStarted = bStarted || ulActive;
            if (bStarted && !ulActive)
                break;
        }
        ASSERT_TRUE(bStarted);
        ASSERT_LT(peaks.size(), 3000u) << "the tail did not end";
        size_t last = peaks.size() - 1;
        while (last > 0 && peaks[last] == 0)
            last--;
        // The room is heard after the burst (26 passes), and a whole pass before the end is silent.
        EXPECT_GT(last, 27u);
        std::string end;
        for (size_t i = peaks.size() > 20 ? peaks.size() - 20 : 0; i < peaks.size(); i++)
            end += " " + std::to_string(peaks[i]);
        EXPECT_LT(last + 2, peaks.size()) << "the peaks of the last passes:" << end;
        pBuffer->Stop();
        if (pSet)
            pSet->Release();
        pBuffer->Release();
        client.SetSink(nullptr);
    }
}

// A 3D buffer under the I3DL2 model gets a send; the room level reaches it through the source record.
TEST_F(EngineReverbTest, ThreeDBufferUnderI3DL2FeedsTheReverb)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    CBurstClient client(0xFFFFFFFF);
    WAVEFORMATEX f = PcmFormat(44100, 1, 16);
    ISoundBuffer* pBuffer = nullptr;
    ASSERT_EQ(m_pEngine->CreateSoundBuffer(&pBuffer, &client, &f, 1, 0, nullptr), S_OK);
    IDsDriverPropertySet* pSet = nullptr;
    ASSERT_EQ(pBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&pSet)), S_OK);
    ASSERT_EQ(pBuffer->Start(), S_OK);
    GlobalReverbParams hall = FindI3DL2Preset("concert hall")->values;
    DSPROPERTY all{DSPROPSETID_I3DL2Listener, 0, 0, 1};
    ASSERT_EQ(pSet->Set(&all, nullptr, 0, &hall, sizeof(hall)), S_OK);
    LONG lRoom = -600;
    DSPROPERTY room{DSPROPSETID_I3DL2Buffer, 5, 0, 1};
    ASSERT_EQ(pSet->Set(&room, nullptr, 0, &lRoom, 4), S_OK);
    for (ULONG i = 0; i < 20; i++)
    {
        Pass();
        m_Host.m_pOutput->Drain();
    }
    CSoundBuffer* pImpl = static_cast<CSoundBuffer*>(pBuffer);
    ASSERT_NE(pImpl->EnvironmentSend(), nullptr);
    CEnvironmentSend* pSend = static_cast<CEnvironmentSend*>(pImpl->EnvironmentSend());
    EXPECT_NEAR(pSend->Level(), std::pow(10.0, -600 / 2000.0), 1e-3);
    EXPECT_EQ(m_pImpl->EnvironmentNode()->ReverbActive(), 1u);
    pBuffer->Stop();
    pSet->Release();
    pBuffer->Release();
}

// Property sets and the global reverb change the listener environment and the source sends from two
// threads while the pass runs on a third (free-running kernel); bounded in count.
TEST(EnvironmentStress, PropertySetsWhileThePassRuns)
{
    KsimReset(KsimFreeRunning);
    CTestHost host;
    host.m_bAutoDrain = true;
    ISoundEngine* pEngine = nullptr;
    ASSERT_EQ(CreateSoundEngine(&pEngine, &host, nullptr), S_OK);
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    ASSERT_EQ(pEngine->Start(48000, 4), S_OK);
    CBurstClient clients[2] = {CBurstClient(0xFFFFFFFF), CBurstClient(0xFFFFFFFF)};
    ISoundBuffer* apBuffers[2] = {};
    IDsDriverPropertySet* apSets[2] = {};
    WAVEFORMATEX f = PcmFormat(44100, 1, 16);
    const ULONG ulBuffers = 2;
    for (ULONG i = 0; i < ulBuffers; i++)
    {
        ASSERT_EQ(pEngine->CreateSoundBuffer(&apBuffers[i], &clients[i], &f, 1, 0, nullptr), S_OK);
        ASSERT_EQ(
            apBuffers[i]->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&apSets[i])),
            S_OK);
        ASSERT_EQ(apBuffers[i]->Start(), S_OK);
    }
    // The I3DL2 model first (its rebuild happens here, not under the stress).
    GlobalReverbParams hall = FindI3DL2Preset("concert hall")->values;
    DSPROPERTY all{DSPROPSETID_I3DL2Listener, 0, 0, 1};
    ASSERT_EQ(apSets[0]->Set(&all, nullptr, 0, &hall, sizeof(hall)), S_OK);

    EnginePassThread passes(pEngine);
    auto setter = [&](ULONG ulWho) {
        IDsDriverPropertySet* pSet = apSets[ulWho];
        for (ULONG i = 0; i < 300; i++)
        {
            float decay = 0.5f + float(i % 10) * 0.3f;
            DSPROPERTY d{DSPROPSETID_I3DL2Listener, 4, 0, 1};
            EXPECT_EQ(pSet->Set(&d, nullptr, 0, &decay, 4), S_OK);
            LONG lRoom = -100 * LONG(i % 20);
            DSPROPERTY r{DSPROPSETID_I3DL2Buffer, 5, 0, 1}; // room
            EXPECT_EQ(pSet->Set(&r, nullptr, 0, &lRoom, 4), S_OK);
            LONG pair[2] = {-200 * LONG(i % 10), 0};
            float ratio = 0.25f;
            memcpy(&pair[1], &ratio, 4);
            DSPROPERTY o{DSPROPSETID_I3DL2Buffer, 2, 0, 1}; // occlusion pair
            EXPECT_EQ(pSet->Set(&o, nullptr, 0, pair, 8), S_OK);
            D3DVECTOR position{float(i % 7) - 3.0f, 0.0f, 2.0f};
            DSPROPERTY p{DSPROPSETID_DirectSound3DBuffer, 1, 0, 1};
            pSet->Set(&p, nullptr, 0, &position, sizeof(position));
            ULONG cb = 0;
            GlobalReverbParams read{};
            EXPECT_EQ(pSet->Get(&all, nullptr, 0, &read, sizeof(read), &cb), S_OK);
            if (ulWho == 1 && i % 50 == 0)
            {
                ULONG start = passes.Count();
                passes.WaitUntil(start + 2);
            }
        }
    };
    std::thread a(setter, 0), b(setter, 1);
    a.join();
    b.join();
    passes.Stop();
    EXPECT_GT(passes.Count(), 10u);
    for (ULONG i = 0; i < ulBuffers; i++)
    {
        apBuffers[i]->Stop();
        apSets[i]->Release();
        apBuffers[i]->Release();
        clients[i].SetSink(nullptr); // the client's reference on its buffer
    }
    EXPECT_EQ(pEngine->Release(), 0u);
    EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u) << KsimPoolReportText();
    EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    KsimReset(KsimDeterministic);
}
} // namespace
