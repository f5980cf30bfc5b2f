// Buffer format rules, voice chains on the engine's buses, voice processor variants, limits and stealing.
#include <gtest/gtest.h>

#include "../cpu/FakeCpu.h"
#include "../engine_core/engine_fixture.h"
#include "../pcmfetch/client_node.h"
#include "CpuIdentification.h"
#include "Voice.h"
#include "MixBus.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
// A buffer as voice allocation sees it: Restore builds a real voice chain for its node.
class CFakeBuffer : public CEngineBuffer
{
  public:
    // The engine keeps a list of its buffers, and the constructor enters this one by address. A
    // CFakeBuffer must therefore stay where it was made and die before its engine does, because
    // the destructor calls back into it.
    CFakeBuffer(CSoundEngine* pEngine, ULONG ul3D, ULONG ulLevel = 1000, ULONG ulPriority = 0)
        : m_pEngine(pEngine), m_ul3D(ul3D), m_ulLevel(ulLevel), m_ulPriority(ulPriority)
    {
        m_pEngine->InsertBuffer(this);
    }
    ~CFakeBuffer() override
    {
        // The voice goes back while the buffer is still on the engine's list, since AccountVoice
        // is given this buffer to find. ReleaseVoice does nothing when the test or the engine has
        // already taken the voice.
        ReleaseVoice();
        m_pEngine->RemoveBuffer(this);
    }
    void PreStep() override {}
    void TransferStep() override {}
    HRESULT Restore(BOOL bForce) override
    {
        // A buffer that holds a voice succeeds without a second chain. Building again would count
        // the same buffer twice in the engine's usage.
        if (m_Node.m_pSink)
        {
            return S_OK;
        }
        // BuildVoiceChain rewrites the format it is given to that of the voice, so it works on a
        // copy. A 24-bit stereo buffer, for example, comes back as 32 bits, while m_Format keeps
        // the client's format for the next Restore.
        WAVEFORMATEX format = m_Format;
        ULONG usage[3] = {};
        HRESULT hr = m_pEngine->BuildVoiceChain(&m_Node, &format, m_ul3D, usage, 0, 0, bForce, 0, nullptr);
        if (SUCCEEDED(hr))
        {
            // The voice format and the usage are recorded only on success, so a failed chain
            // leaves the engine's counters as they were. The usage array is filled by
            // BuildVoiceChain and handed on with TRUE to add; ReleaseVoice passes FALSE to
            // subtract.
            m_VoiceFormat = format;
            m_pEngine->AccountVoice(this, usage, TRUE);
        }
        return hr;
    }
    void ReleaseVoice() override
    {
        // Without this test a release followed by the destructor would subtract one voice twice.
        if (!m_Node.m_pSink)
        {
            return;
        }
        // Stop comes first because the voice is reached through the node's sink pointer, which the
        // next call clears. A cleared sink is also what HasVoice and Restore take as having no
        // voice.
        m_Node.m_pSink->Stop();
        m_Node.SetSink(nullptr);
        ULONG usage[3] = {1, 0, 0};
        m_pEngine->AccountVoice(this, usage, FALSE);
    }
    HRESULT SelectEnvironmentModel(ULONG) override { return S_OK; }
    void DeleteSourceEnvironment() override {}
    ULONG Is3D() const override { return m_ul3D; }
    ULONG ListenerId() const override { return 0; }
    void Apply3DParameters() override {}
    ULONG PlayState() const override { return m_ulPlayState; }
    ULONG GetLevel() const override { return m_ulLevel; }
    ULONG Priority() const override { return m_ulPriority; }
    ULONG AuxWord() const override { return m_ulAux; }
    // Only the state changes here; the voice stays attached until ReleaseVoice. StealingModes
    // relies on this to tell a buffer that was stopped from one that merely lost its voice.
    void StopVoice() override { m_ulPlayState = 2; }

    HRESULT Play()
    {
        // A buffer that still has its voice is restarted without asking the engine, so it cannot
        // be refused or steal. When allocation fails the play state keeps its earlier value, 0 for
        // a buffer that has never played.
        HRESULT hr = m_Node.m_pSink ? S_OK : m_pEngine->AllocateVoice(this, TRUE);
        if (SUCCEEDED(hr))
        {
            m_ulPlayState = 1;
        }
        return hr;
    }
    BOOL HasVoice() const { return m_Node.m_pSink != nullptr; }
    // The sink is an interface pointer, brought down to the voice class in two unchecked steps.
    // Call it only after a successful Play: a null sink stays null through the casts, and a method
    // called on the result would be undefined.
    C2DVoice* Voice() const { return static_cast<C2DVoice*>(static_cast<ISoundBuffer*>(m_Node.m_pSink)); }

    CSoundEngine* m_pEngine;
    ULONG m_ul3D;
    ULONG m_ulLevel;
    ULONG m_ulPriority;
    ULONG m_ulAux = 0;
    ULONG m_ulPlayState = 0;
    CTestClientNode m_Node;
    // Mono PCM of 16 bits at 44.1 kHz: a frame is 2 bytes, so a second is 44100 x 2 = 88200 bytes.
    // Tests that need another format overwrite this before Play.
    WAVEFORMATEX m_Format{1, 1, 44100, 88200, 2, 16, 0};
    WAVEFORMATEX m_VoiceFormat{};
};

WAVEFORMATEX Format(ULONG ch, ULONG rate, ULONG bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = static_cast<USHORT>(ch);
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = static_cast<USHORT>(bits);
    // The block size and the byte rate are derived, so that each row is consistent unless a test
    // breaks it on purpose. Stereo at 24 bits gives 2 x 24 / 8 = 6 bytes a frame and, at 44100 Hz,
    // 264600 bytes a second.
    f.nBlockAlign = static_cast<USHORT>(ch * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}
} // namespace

class VoiceAllocTest : public EngineTest
{
};

TEST_F(VoiceAllocTest, CreationRefusesFormatsWithoutARenderer)
{
    // The check needs no started engine, and every refusal carries the same code, DSERR_ALLOCATED.
    // Neighbouring rows differ in few fields, so that a failure points at one rule: 6 channels at
    // 16 bits pass with the multichannel flag, 4 channels do not.
    const struct
    {
        WAVEFORMATEX f;
        ULONG ul3D;
        ULONG ulMulti;
        HRESULT hr;
    } rows[] = {
        {Format(2, 44100, 16), 1, 0, S_OK},
        {Format(1, 22050, 8), 1, 0, S_OK},
        {Format(1, 44100, 24), 1, 0, DSERR_ALLOCATED}, // 3D at 24 bits
        {Format(3, 44100, 16), 1, 0, DSERR_ALLOCATED}, // 3D with 3 channels
        {Format(2, 44100, 24), 0, 0, S_OK},
        {Format(3, 44100, 16), 0, 0, DSERR_ALLOCATED}, // no converter for 3 or 5 channels
        {Format(5, 44100, 16), 0, 0, DSERR_ALLOCATED},
        {Format(6, 44100, 8), 0, 0, DSERR_ALLOCATED}, // 8-bit multichannel
        {Format(6, 44100, 8), 0, 1, DSERR_ALLOCATED},
        {Format(6, 48000, 16), 0, 1, S_OK},
        {Format(4, 48000, 16), 0, 1, DSERR_ALLOCATED}, // multichannel buffers: 6 or 8 channels
        {Format(8, 48000, 24), 0, 1, S_OK},
        {Format(2, 44100, 32), 0, 0, DSERR_ALLOCATED},
        {Format(2, 50, 16), 0, 0, DSERR_ALLOCATED},
        {Format(2, 200000, 16), 0, 0, DSERR_ALLOCATED},
    };
    for (const auto& r : rows)
    {
        EXPECT_EQ(m_pImpl->CheckBufferFormat(&r.f, r.ul3D, r.ulMulti), r.hr)
            << r.f.nChannels << " ch " << r.f.wBitsPerSample << " bits 3D " << r.ul3D << " multi "
            << r.ulMulti;
    }
    WAVEFORMATEX bad = Format(2, 44100, 16);
    // Two channels of 16 bits need a block of 4. The byte rate keeps its value of 176400, so the
    // block size is the only field that disagrees with the rest.
    bad.nBlockAlign = 3;
    EXPECT_EQ(m_pImpl->CheckBufferFormat(&bad, 0, 0), DSERR_ALLOCATED);
    // Multichannel needs an engine of six or more channels.
    ASSERT_EQ(m_pEngine->SetMaxChannels(6), S_OK);
    // Eight channels are accepted although the engine's maximum is now six: the buffer's own
    // channel count is not held to the engine's.
    WAVEFORMATEX eight = Format(8, 48000, 16);
    EXPECT_EQ(m_pImpl->CheckBufferFormat(&eight, 0, 1), S_OK);
}

TEST_F(VoiceAllocTest, ChainsChooseTheBus)
{
    ASSERT_EQ(m_pEngine->Start(96000, 6), S_OK);
    struct Row
    {
        WAVEFORMATEX f;
        ULONG ul3D;
        ULONG ulPassThrough;
        // The getter is kept as a pointer to member and called inside the loop, after Start, so a
        // row can name its bus before any bus is looked up.
        CMixBus* (CSoundEngine::*bus)() const;
        ULONG ulVoiceChannels;
        ULONG ulVoiceBits;
    } rows[] = {
        {Format(2, 96000, 16), 0, 1, &CSoundEngine::HighRateBus, 2, 16},
        {Format(2, 96000, 16), 0, 0, &CSoundEngine::StereoBus, 2, 16},
        {Format(1, 44100, 16), 1, 0, &CSoundEngine::Bus44k, 1, 16},
        {Format(6, 48000, 16), 0, 0, &CSoundEngine::MultichannelBus, 6, 16},
        {Format(8, 48000, 24), 0, 0, &CSoundEngine::MainBus, 8, 32},
        {Format(2, 44100, 24), 0, 0, &CSoundEngine::StereoBus, 2, 32},
    };
    for (const Row& r : rows)
    {
        // This must be set before Play, because the chain picks its bus when it is built. It is
        // all that separates the first two rows: the same 96 kHz stereo format goes to the
        // high-rate bus with 1 and to the stereo bus with 0.
        m_pEngine->SetHighRatePassThrough(r.ulPassThrough);
        CRateStage* pStage = (m_pImpl->*r.bus)()->StageForRate(r.f.nSamplesPerSec);
        ASSERT_NE(pStage, nullptr);
        // The links are counted before the voice exists and compared by difference, so the test
        // does not depend on what the stage already carries. The buffer dies at the end of each
        // turn and gives its voice back.
        ULONG ulLinks = pStage->LinkCount();
        CFakeBuffer buffer(m_pImpl, r.ul3D);
        buffer.m_Format = r.f;
        ASSERT_EQ(buffer.Play(), S_OK) << r.f.nChannels << " ch " << r.f.nSamplesPerSec;
        EXPECT_EQ(pStage->LinkCount(), ulLinks + 1) << r.f.nChannels << " ch " << r.f.nSamplesPerSec;
        // The voice keeps the source's channel count, but not always its sample size: 16-bit
        // sources stay at 16 bits and the 24-bit ones are delivered as 32.
        EXPECT_EQ(buffer.m_VoiceFormat.nChannels, r.ulVoiceChannels);
        EXPECT_EQ(buffer.m_VoiceFormat.wBitsPerSample, r.ulVoiceBits);
        EXPECT_EQ(buffer.Voice()->Positional(), r.ul3D);
    }
    EXPECT_EQ(m_pImpl->VoicesUsed(0), 0u);
}

TEST_F(VoiceAllocTest, LimitsAndTables)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    EXPECT_EQ(m_pImpl->VoiceLimit2D(), 65u);
    EXPECT_EQ(m_pImpl->VoiceLimit3D(), 65u);
    EXPECT_EQ(m_pImpl->VoiceTableSize2D(), 321u);
    EXPECT_EQ(m_pImpl->VoiceTableSize3D(), 321u);
    // The engine holds the address of each buffer, so the vector stores pointers. When it grows
    // only the pointers move, and the registered objects stay in place.
    std::vector<std::unique_ptr<CFakeBuffer>> buffers;
    for (int i = 0; i < 65; i++)
    {
        buffers.emplace_back(new CFakeBuffer(m_pImpl, 1));
        ASSERT_EQ(buffers.back()->Play(), S_OK) << i;
    }
    // A 3D voice is counted under index 0 and under index 2 alike. Slots are handed out in order
    // from 0, so the 65th buffer sits in slot 64 of the 3D table.
    EXPECT_EQ(m_pImpl->VoicesUsed(0), 65u);
    EXPECT_EQ(m_pImpl->VoicesUsed(2), 65u);
    EXPECT_EQ(m_pImpl->VoiceSlot(1, 64), buffers[64].get());
    // The 66th gets none (mode 0), and the total limit also keeps 2D buffers out.
    CFakeBuffer extra(m_pImpl, 1);
    EXPECT_EQ(extra.Play(), DSERR_ALLOCATED);
    CFakeBuffer flat(m_pImpl, 0);
    EXPECT_EQ(flat.Play(), DSERR_ALLOCATED);
    // A released voice frees its slot for the next buffer.
    buffers[3]->ReleaseVoice();
    // The released slot is empty at once. The next 3D buffer takes 3 and not a higher number,
    // which shows that the search for a free slot begins at the front of the table.
    EXPECT_EQ(m_pImpl->VoiceSlot(1, 3), nullptr);
    EXPECT_EQ(extra.Play(), S_OK);
    EXPECT_EQ(m_pImpl->VoiceSlot(1, 3), &extra);
    // Teardown takes every voice; the next Configure hands them out again.
    m_pEngine->Stop();
    EXPECT_EQ(m_pImpl->VoicesUsed(0), 0u);
}

TEST_F(VoiceAllocTest, StealingModes)
{
    struct Victim
    {
        ULONG ulLevel;
        ULONG ulPriority;
        ULONG ulAux;
        ULONG ulState; // 1 playing, 2 stopped
    };
    struct Case
    {
        const char* pszName;
        ULONG ulMode;
        ULONG ulLevel;               // of the new buffer
        ULONG ulPriority;            // of the new buffer
        std::vector<Victim> special; // placed in the first slots; the rest play at level 5000, priority 0
        HRESULT hr;
        int victim; // index into special, -1 for none
    };
    // For a new buffer of level 1000 the limit lies between 889, which is taken, and 890, which
    // stays. Higher priority numbers are given up first, so 9 goes before 7. Ties fall to the
    // later slot, except at level 0, where the search ends at the first one found. In the last row
    // all 65 voices have level 5000 and priority 0; a newcomer of equal priority and level 1000 is
    // not louder and is refused.
    const Case cases[] = {
        {"mode 0 refuses", 0, 1000, 0, {{889, 0, 0, 1}}, DSERR_ALLOCATED, -1},
        {"mode 2 only reports", 2, 1000, 0, {{889, 0, 0, 1}}, DSERR_ALLOCATED, -1},
        {"stopped first, any mode", 0, 1000, 0, {{5000, 0, 0, 1}, {5000, 0, 0, 2}}, S_OK, 1},
        {"quietest 889 goes for 1000", 1, 1000, 0, {{889, 0, 0, 1}}, S_OK, 0},
        {"quietest 890 stays for 1000", 1, 1000, 0, {{890, 0, 0, 1}}, DSERR_ALLOCATED, -1},
        {"quietest, later slot on a tie", 1, 5000, 0, {{900, 0, 0, 1}, {900, 0, 0, 1}}, S_OK, 1},
        {"quietest skips flagged voices", 1, 5000, 0, {{10, 0, 1, 1}, {900, 0, 0, 1}}, S_OK, 1},
        {"level 0 is taken at once", 1, 1, 0, {{0, 0, 0, 1}, {0, 0, 0, 1}}, S_OK, 0},
        {"priority 9 before 7", 3, 1000, 5, {{5000, 7, 0, 1}, {5000, 9, 0, 1}}, S_OK, 1},
        {"priority 9 before 7, other order", 3, 1000, 5, {{5000, 9, 0, 1}, {5000, 7, 0, 1}}, S_OK, 0},
        {"two of 9: the quieter", 3, 1000, 5, {{3000, 9, 0, 1}, {2000, 9, 0, 1}}, S_OK, 1},
        {"two of 9: a tie goes to the later", 3, 1000, 5, {{2000, 9, 0, 1}, {2000, 9, 0, 1}}, S_OK, 1},
        {"equal priority, not louder", 3, 1000, 0, {}, DSERR_ALLOCATED, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // Each case starts the engine afresh and ends with Stop, so the slots fill from 0 again
        // and a buffer's index in the vector is also its slot.
        ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
        ASSERT_EQ(m_pImpl->SetVoiceStealMode(c.ulMode), S_OK);
        std::vector<std::unique_ptr<CFakeBuffer>> buffers;
        for (int i = 0; i < 65; i++)
        {
            Victim v = i < static_cast<int>(c.special.size()) ? c.special[i] : Victim{5000, 0, 0, 1};
            buffers.emplace_back(new CFakeBuffer(m_pImpl, 1, v.ulLevel, v.ulPriority));
            // The flag word is in place before the buffer can become a candidate. The play state
            // has to wait until after Play, which sets it to 1; written earlier, a stopped victim
            // would count as playing.
            buffers.back()->m_ulAux = v.ulAux;
            ASSERT_EQ(buffers.back()->Play(), S_OK);
            buffers.back()->m_ulPlayState = v.ulState;
        }
        // The 65 buffers above have used up the limit, so this one can succeed only by taking a
        // voice.
        CFakeBuffer fresh(m_pImpl, 1, c.ulLevel, c.ulPriority);
        EXPECT_EQ(fresh.Play(), c.hr);
        for (int i = 0; i < 65; i++)
        {
            // With a victim of -1 the comparison holds for every slot, so a refusal must leave all
            // 65 voices alone. Otherwise exactly the named slot has lost its voice.
            EXPECT_EQ(buffers[i]->HasVoice(), i != c.victim) << "slot " << i;
        }
        if (c.victim >= 0)
        {
            // ReleaseVoice does not touch the play state, so a victim that was playing reads 2
            // here only if the engine also called StopVoice on it.
            EXPECT_EQ(buffers[c.victim]->PlayState(), 2u);
            EXPECT_TRUE(fresh.HasVoice());
        }
        m_pEngine->Stop();
        buffers.clear();
    }
    // The cases use modes 0 to 3; the first number beyond them is an invalid argument.
    EXPECT_EQ(m_pImpl->SetVoiceStealMode(4), E_INVALIDARG);
}

TEST_F(VoiceAllocTest, TwoDimensionalBuffersStealOnlyStoppedVoicesWithTheOption)
{
    // Limits of 4 let four buffers fill the engine. The option is the seventh argument, 1 here and
    // 0 in the processor test below.
    m_pEngine->Initialize(4, 4, 0, 0, 0xFFFFFFFF, 0, 1, 192000, 48000, 10); // 2D buffers may steal
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    std::vector<std::unique_ptr<CFakeBuffer>> buffers;
    for (int i = 0; i < 4; i++)
    {
        buffers.emplace_back(new CFakeBuffer(m_pImpl, 0));
        ASSERT_EQ(buffers.back()->Play(), S_OK);
    }
    CFakeBuffer fresh(m_pImpl, 0);
    EXPECT_EQ(fresh.Play(), DSERR_ALLOCATED); // every voice plays
    // Only the state is changed and the voice stays attached, so the engine is still full. The
    // second Play therefore has to take this very voice, where the first found nothing stopped.
    buffers[2]->m_ulPlayState = 2;
    EXPECT_EQ(fresh.Play(), S_OK);
    EXPECT_FALSE(buffers[2]->HasVoice());
    m_pEngine->Stop();
}

// The voice variant follows the processor: no MMX -> float, MMX -> portable integer, SSE2 -> SSE2.
TEST(VoiceByProcessor, CreateVoiceFollowsCpuInfo)
{
    const struct
    {
        unsigned int ulFeatures;
        ULONG ulVariant;
        ULONG ulBits;
    } rows[] = {
        {CPU_FEATURE_FPU, VOICE_VARIANT_FLOAT, 32},
        {CPU_FEATURE_FPU | CPU_FEATURE_MMX, VOICE_VARIANT_MMX, 16},
        {CPU_FEATURE_FPU | CPU_FEATURE_MMX | CPU_FEATURE_SSE | CPU_FEATURE_SSE2, VOICE_VARIANT_SSE2, 16}};
    for (const auto& r : rows)
    {
        // The simulated kernel is reset for each processor, so the pool count at the end of the
        // turn covers this engine alone.
        KsimReset(KsimDeterministic);
        CTestHost host;
        ISoundEngine* pEngine = nullptr;
        {
            // The fake processor lives only while the engine is created. The variant checked
            // further down thus depends on what the engine read at creation and kept, not on the
            // processor at the time a voice is made.
            FakeCpu cpu;
            cpu.SetVendor("GenuineIntel", 2);
            cpu.SetLeaf(1, 0x683, 0, 0, r.ulFeatures);
            ASSERT_EQ(CreateSoundEngine(&pEngine, &host, nullptr), S_OK);
        }
        CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
        pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 48000, 10);
        ASSERT_EQ(pEngine->Start(48000, 4), S_OK);
        {
            // The inner scope ends the buffer before the engine is released, as its destructor
            // still calls the engine.
            CFakeBuffer buffer(pImpl, 1);
            ASSERT_EQ(buffer.Play(), S_OK);
            EXPECT_EQ(buffer.Voice()->Variant(), r.ulVariant) << std::hex << r.ulFeatures;
            EXPECT_EQ(buffer.m_VoiceFormat.wBitsPerSample, r.ulBits);
        }
        // A result of 0 means this was the last reference. Only then can the pool be expected to
        // hold no block under the engine's tag.
        EXPECT_EQ(pEngine->Release(), 0u);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u);
    }
}

// A voice plays through the real graph: a constant stereo source on the stereo bus and a positional one on
// the 44.1 kHz bus reach the engine's output.
namespace
{
class CConstantNode : public CTestClientNode
{
  public:
    explicit CConstantNode(SHORT s) : m_s(s) {}
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        for (ULONG k = 0; k < n; k++)
        {
            // The count is in 16-bit samples, not bytes, so this source fits only chains whose
            // client format has 16 bits.
            static_cast<SHORT*>(p)[k] = m_s;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE PullStereo(float* pMid, float* pL, float* pR, ULONG n) override
    {
        for (float* p : {pMid, pL, pR})
        {
            Pull(p, n);
        }
        return STATUS_SUCCESS;
    }
    SHORT m_s;
};
} // namespace

TEST_F(VoiceAllocTest, VoicesReachTheOutput)
{
    for (ULONG ul3D : {0u, 1u})
    {
        SCOPED_TRACE(ul3D);
        ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
        CFakeBuffer buffer(m_pImpl, ul3D);
        buffer.m_Format = ul3D ? Format(1, 44100, 16) : Format(2, 48000, 16);
        CConstantNode node(8000);
        // The fake buffer's node is replaced by a constant source.
        WAVEFORMATEX format = buffer.m_Format;
        ULONG usage[3] = {};
        IAudioStream* pVoice = nullptr;
        // The last argument asks for the voice itself, which CFakeBuffer leaves null. The test
        // then owns that pointer and releases it at the end of the turn. The buffer above never
        // plays; it only supplies the format.
        ASSERT_EQ(m_pImpl->BuildVoiceChain(&node, &format, ul3D, usage, 0, 0, TRUE, 0, &pVoice), S_OK);
        C2DVoice* pImpl = static_cast<C2DVoice*>(static_cast<ISoundBuffer*>(pVoice));
        if (ul3D)
        {
            // The pan is set before Start and before any pass, so no output is rendered without
            // it.
            pImpl->SetPan(0, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0);
        }
        pVoice->Start();
        CTestOutput* pOutput = m_Host.m_pOutput;
        ASSERT_NE(pOutput, nullptr);
        for (int i = 0; i < 8; i++)
        {
            Pass();
            pOutput->Drain();
        }
        const SHORT* ps = pOutput->Samples16();
        size_t n = pOutput->m_Ring.size() / 2;
        // A look at single samples could pass by luck on stale data, so more than a quarter of the
        // ring must be non-zero as well.
        int nonZero = 0;
        for (size_t i = 0; i < n; i++)
        {
            nonZero += ps[i] != 0;
        }
        EXPECT_GT(nonZero, static_cast<int>(n / 4));
        // 8000 x 2/3 on the stereo bus; the positional voice at azimuth 0 gives each ear half of that
        // (through the 44.1 to 48 kHz converter).
        if (ul3D)
        {
            EXPECT_NEAR(ps[400], (8000 * C2DVoice::ScalePositionalGain(32767)) >> 14, 2);
            EXPECT_NEAR(ps[401], (8000 * C2DVoice::ScalePositionalGain(32767)) >> 14, 2);
        }
        else
        {
            // Samples 400 and 401 are the left and right of frame 200. The gain has 14 fraction
            // bits, so 2/3 is about 10922 and 8000 x 10922 >> 14 gives 5333. A 48 kHz source needs
            // no rate conversion, hence the exact comparison; the positional branch, near 2667,
            // allows 2 for its converter.
            EXPECT_EQ(ps[400], (8000 * C2DVoice::ScaleGain(0xFFFF, 0)) >> 14);
            EXPECT_EQ(ps[401], (8000 * C2DVoice::ScaleGain(0xFFFF, 0)) >> 14);
        }
        pVoice->Stop();
        // The node is a local object, so it is detached from the voice before the test drops its
        // reference and the node goes out of scope.
        node.SetSink(nullptr);
        pVoice->Release();
        m_pEngine->Stop();
    }
}

// WAV fixtures made by sox play through the engine's own sound buffers and voices to the output: 16- and
// 8-bit stereo at the 2D gain (2/3 with the full-scale flag clear), 24-bit through the float samples of the
// integer voice (unity gain), mono on both front channels.
namespace
{
std::vector<unsigned char> SoxWavData(const std::string& args, const std::string& path)
{
    std::string cmd = "sox -q -n " + args + " " + path + " synth 0.2 sine 440 sine 1100 vol 0.8";
    if (std::system(cmd.c_str()) != 0)
    {
        return {};
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The walk starts after the 12-byte RIFF header and goes from chunk to chunk, as the samples
    // do not begin at the same offset in every WAV file. The condition asks for a whole 8-byte
    // chunk header before it is read.
    for (size_t i = 12; i + 8 <= wav.size();)
    {
        // Chunk lengths are little-endian. The top byte is made unsigned before the shift, so a
        // high bit does not land in the sign of an int.
        unsigned len =
            wav[i + 4] | (wav[i + 5] << 8) | (wav[i + 6] << 16) | (static_cast<unsigned>(wav[i + 7]) << 24);
        if (memcmp(&wav[i], "data", 4) == 0)
        {
            return std::vector<unsigned char>(wav.begin() + i + 8, wav.begin() + i + 8 + len);
        }
        // RIFF pads chunks of odd length to an even one: a chunk of 17 bytes takes 8 + 17 + 1 =
        // 26.
        i += 8 + len + (len & 1);
    }
    return {};
}
} // namespace

TEST_F(VoiceAllocTest, SoxFixturesPlayThroughTheEngineBuffers)
{
    const struct
    {
        ULONG ch, bits;
        const char* enc;
    } formats[] = {{2, 16, "signed-integer"},
                   {2, 8, "unsigned-integer"},
                   {2, 24, "signed-integer"},
                   {1, 16, "signed-integer"}};
    // mkdtemp writes the final name over the X characters, so this has to be an array and not a
    // pointer to a literal.
    char szDir[] = "/tmp/voicesox.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    for (auto fmt : formats)
    {
        SCOPED_TRACE(testing::Message() << fmt.ch << " ch " << fmt.bits << " bits");
        std::string path = std::string(szDir) + "/in.wav";
        auto data = SoxWavData("-r 48000 -c " + std::to_string(fmt.ch) + " -b " + std::to_string(fmt.bits) +
                                   " -e " + fmt.enc,
                               path);
        ASSERT_FALSE(data.empty());
        ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
        ULONG ulFrameBytes = fmt.ch * fmt.bits / 8;
        // Unsigned 8-bit samples have their zero level at 128, so that format is given 0x80 where
        // the signed ones are given 0.
        CByteClient client(data, ulFrameBytes, fmt.bits == 8 ? 0x80 : 0);
        WAVEFORMATEX f = Format(fmt.ch, 48000, fmt.bits);
        ISoundBuffer* pBuffer = nullptr;
        ASSERT_EQ(m_pEngine->CreateSoundBuffer(&pBuffer, &client, &f, 0, 0, nullptr), S_OK);
        ASSERT_EQ(pBuffer->Start(), S_OK);
        CTestOutput* pOutput = m_Host.m_pOutput;
        ASSERT_NE(pOutput, nullptr);
        std::vector<short> got;
        for (int pass = 0; pass < 12; pass++)
        {
            ULONG ulBefore = pOutput->m_ulWrite;
            Pass();
            ULONG ulAfter = pOutput->m_ulWrite;
            size_t cb = pOutput->m_Ring.size();
            // The samples of one pass are those between the write positions before and after it,
            // followed around the end of the ring: with a ring of cb bytes, offset cb - 2 is
            // followed by 0. Equal positions mean that nothing was written.
            for (size_t o = ulBefore; o != ulAfter; o = (o + 2) % cb)
            {
                short s;
                memcpy(&s, &pOutput->m_Ring[o], 2);
                got.push_back(s);
            }
            pOutput->Drain();
        }
        ASSERT_GT(got.size(), 4000u);
        // Expected output frames (left, right) from the client's samples.
        auto Expected = [&](size_t frame, ULONG c) -> double {
            // Stereo at 24 bits puts channel 1 of frame 10 at (10 x 2 + 1) x 3 = byte 63. A mono
            // client has one sample a frame, which is expected on both channels.
            size_t i = (frame * fmt.ch + (fmt.ch == 1 ? 0 : c)) * (fmt.bits / 8);
            if (fmt.bits == 24)
            {
                // The three bytes go into the top of a 32-bit word so that the sample's sign
                // becomes the word's. Dividing by 65536 brings it to the 16-bit scale: bytes 00 00
                // 40 make 0x40000000, which is 16384.
                int v = static_cast<int>((static_cast<unsigned>(data[i]) << 8) |
                                         (static_cast<unsigned>(data[i + 1]) << 16) |
                                         (static_cast<unsigned>(data[i + 2]) << 24));
                return v / 65536.0;
            }
            // An 8-bit sample is centred and widened first, so 192 becomes (192 - 128) x 256 =
            // 16384. Both integer formats then take the same gain and the same rounding down as
            // the voice.
            long x = fmt.bits == 8 ? (static_cast<long>(data[i]) - 128) * 256
                                   : static_cast<short>(data[i] | (data[i + 1] << 8));
            return static_cast<double>((x * C2DVoice::ScaleGain(0xFFFF, 0)) >> 14);
        };
        // The output starts with the client's first frame (after any silence of the latency).
        size_t start = 0;
        while (start < got.size() && got[start] == 0)
        {
            start++;
        }
        // The first non-zero sample may be a right one. Clearing the low bit turns 101 into 100,
        // so even offsets from here on stay left.
        start &= ~static_cast<size_t>(1);
        ASSERT_LT(start + 3000, got.size());
        size_t first = 0;
        // A sine starts at zero, and frames that come out as zero cannot be told from the
        // latency's silence skipped above. The same leading zeros are skipped on the expected
        // side, after the gain, so both sequences begin at the same frame.
        while (Expected(first, 0) == 0 && Expected(first, 1) == 0)
        {
            first++;
        }
        for (size_t k = 0; k < 1400; k++)
        {
            for (ULONG c = 0; c < 2; c++)
            {
                // The integer formats must match exactly. The 24-bit expectation keeps a fraction
                // that the 16-bit output cannot hold, so it may differ by one step.
                ASSERT_NEAR(got[start + 2 * k + c], Expected(first + k, c), fmt.bits == 24 ? 1.0 : 0.0)
                    << "frame " << k << " channel " << c;
            }
        }
        pBuffer->Stop();
        // The client is a local object and outlives the buffer, so its sink is cleared before the
        // release that may free what the sink points to.
        client.SetSink(nullptr);
        pBuffer->Release();
        // The client's last release frees the buffer at once (its voice holds no reference back).
        EXPECT_EQ(m_pImpl->BufferCount(), 0u);
        m_pEngine->Stop();
    }
    std::system((std::string("rm -rf ") + szDir).c_str());
}
