// The integer and the float path render the same work to the same output: 2D and positional voices, stereo
// and 7.1, through CreateSoundBuffer, the buffers' 3D property set and the engine's blocks.
#include <gtest/gtest.h>
#include <ksim.h>

#include "../engine_core/engine_doubles.h"
#include "../support/client_node_double.h"
#include "CpuId.h"
#include "CpuIdentification.h"
#include "PropertySetIds.h"
#include "RingCopy.h"
#include "SoundBuffer.h"
#include "SoundEngine.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace
{
constexpr ULONG kVoices = 4;
constexpr ULONG kBlocks = 40;
constexpr ULONG kSettleBlocks = 8; // the start's and the placement's cross-fades are over by then

// A looping mono 16-bit tone as a render stream's buffer gives it.
class CTone : public CTestClientNode
{
  public:
    explicit CTone(ULONG v) : m_Tone(44100)
    {
        for (size_t i = 0; i < m_Tone.size(); i++)
        {
            m_Tone[i] =
                SHORT(std::lround(4000.0 * std::sin(2.0 * M_PI * (300.0 + 110.0 * v) * double(i) / 44100)));
        }
    }
    ~CTone() override { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        m_ulAt = CopyFromRing(static_cast<PUCHAR>(p), reinterpret_cast<const UCHAR*>(m_Tone.data()),
                              ULONG(m_Tone.size() * sizeof(SHORT)), m_ulAt, ULONGLONG(n) * sizeof(SHORT));
        return STATUS_SUCCESS;
    }

  private:
    std::vector<SHORT> m_Tone;
    ULONG m_ulAt = 0;
};

// kBlocks blocks of 48 kHz 16-bit output of kVoices tones; positional voices stand ahead, to the left, behind
// and to the right of the listener, moving.
// ulLeaf1Ecx, ulLeaf7Ebx: the processor's CPUID leaf-1 ECX and leaf-7 EBX (AVX and OSXSAVE pick the rate
// stages' AVX column, AVX2 too the voices' AVX2 column; leaf 7 is the highest with ulLeaf7Ebx, else 1).
std::vector<SHORT> Render(bool bFloatPath, ULONG ulSpeakerCode, bool bPositional, unsigned int ulLeaf1Ecx = 0,
                          unsigned int ulLeaf7Ebx = 0)
{
    const int vendor[4] = {ulLeaf7Ebx ? 7 : 1, 0x756E6547, 0x6C65746E, 0x49656E69};
    const int leaf1[4] = {0x683, 0, int(ulLeaf1Ecx),
                          int((1u << 0) | (1u << 25) | (1u << 26) | (bFloatPath ? 0 : 1u << 23))};
    const int leaf7[4] = {0, int(ulLeaf7Ebx), 0, 0};
    KsimSetCpuidOverride(0, vendor);
    KsimSetCpuidOverride(1, leaf1);
    if (ulLeaf7Ebx)
    {
        KsimSetCpuidOverride(7, leaf7);
    }
    CTestHost host;
    ISoundEngine* pEngine = nullptr;
    HRESULT hr = CreateSoundEngine(&pEngine, &host, nullptr);
    KsimClearCpuidOverrides();
    std::vector<SHORT> out;
    if (hr != S_OK)
    {
        ADD_FAILURE() << "no engine";
        return out;
    }
    CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    EXPECT_EQ(pEngine->Start(48000, ulSpeakerCode), S_OK);
    EXPECT_EQ(pImpl->FloatPath() != 0, bFloatPath);
    std::vector<CTone*> tones;
    std::vector<ISoundBuffer*> buffers;
    WAVEFORMATEX f = {WAVE_FORMAT_PCM, 1, 44100, 2 * 44100, 2, 16, 0};
    const float aPositions[kVoices][3] = {{0, 0, 2}, {-2, 0, 0.5f}, {0.5f, 0, -2}, {2, 0.3f, 0}};
    const float aVelocities[kVoices][3] = {{0, 0, -15}, {-9, 0, 0}, {0, 0, -25}, {4, 0, 3}};
    for (ULONG v = 0; v < kVoices; v++)
    {
        tones.push_back(new CTone(v));
        ISoundBuffer* pBuffer = nullptr;
        EXPECT_EQ(pEngine->CreateSoundBuffer(&pBuffer, tones.back(), &f, bPositional ? 1 : 0, 0, nullptr),
                  S_OK);
        if (!pBuffer)
        {
            break;
        }
        buffers.push_back(pBuffer);
        if (bPositional)
        {
            IDsDriverPropertySet* pSet = nullptr;
            EXPECT_EQ(pBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&pSet)),
                      S_OK);
            if (pSet)
            {
                DSPROPERTY d = {DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, 0,
                                0};
                EXPECT_EQ(pSet->Set(&d, nullptr, 0, const_cast<float*>(aPositions[v]), sizeof(aPositions[v])),
                          S_OK);
                // Each at its own speed, so each reads its client at its own step near unity (the Doppler
                // shift), rising for one and falling for the others.
                d.Id = DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY;
                EXPECT_EQ(
                    pSet->Set(&d, nullptr, 0, const_cast<float*>(aVelocities[v]), sizeof(aVelocities[v])),
                    S_OK);
                pSet->Release();
            }
        }
        pBuffer->Start();
    }
    for (ULONG b = 0; b < kBlocks; b++)
    {
        RenderBlockAtDispatch(pImpl);
        const CTestOutput& o = *host.m_pOutput;
        ULONG ulBytes = 128 * o.m_ulFrameBytes, ulSize = ULONG(o.m_Ring.size());
        const SHORT* ps =
            reinterpret_cast<const SHORT*>(o.m_Ring.data() + (o.m_ulWrite + ulSize - ulBytes) % ulSize);
        out.insert(out.end(), ps, ps + ulBytes / 2);
    }
    for (ISoundBuffer* p : buffers)
    {
        p->Stop();
        p->Release();
    }
    for (CTone* t : tones)
    {
        delete t;
    }
    pEngine->Stop();
    pEngine->Release();
    return out;
}
} // namespace

// Each voice may differ by 2 steps of 16-bit scale between the paths (their gain scales round differently);
// the same channels carry the same signal, at the same level.
TEST(PathAgreement, IntegerAndFloatPathsGiveTheSameOutput)
{
    for (ULONG code : {4u, 7u})
    {
        for (bool bPositional : {false, true})
        {
            SCOPED_TRACE(testing::Message()
                         << "speaker code " << code << (bPositional ? " positional" : " 2D"));
            std::vector<SHORT> i = Render(false, code, bPositional), f = Render(true, code, bPositional);
            ASSERT_EQ(i.size(), f.size());
            ASSERT_FALSE(i.empty());
            const ULONG ulChannels = code == 7 ? 8 : 2;
            std::vector<double> adLevel(ulChannels);
            int iWorst = 0;
            for (size_t k = kSettleBlocks * 128 * ulChannels; k < i.size(); k++)
            {
                iWorst = std::max(iWorst, std::abs(i[k] - f[k]));
                // The quieter path's peak of each channel.
                adLevel[k % ulChannels] =
                    std::max(adLevel[k % ulChannels], double(std::min(std::abs(i[k]), std::abs(f[k]))));
            }
            EXPECT_LE(iWorst, int(2 * kVoices + 1));
            // Not a silent comparison: the fronts always carry the tones, and on 7.1 positional voices the
            // centre and the side pair too.
            EXPECT_GT(adLevel[0], 500.0);
            EXPECT_GT(adLevel[1], 500.0);
            if (code == 7 && bPositional)
            {
                for (ULONG c : {2u, 4u, 5u})
                {
                    EXPECT_GT(adLevel[c], 100.0) << "channel " << c;
                }
            }
        }
    }
}

// The AVX columns (the rate stages' AVX loop; with AVX2 the voices' cross-fade and ear kernels, the mono
// fetch's stepped read and the bus pass's helpers too) give the SSE2 columns' output bit for bit, on both
// paths, 2D and positional; they run inside one save of the AVX state a block, and where a save is refused
// the SSE2 columns run.
TEST(PathAgreement, TheAvxColumnsGiveTheSse2ColumnsOutput)
{
    CPUID_REGISTERS host = {};
    GetMachineCpuInstructions()->Cpuid(1, &host);
    const unsigned int ulAvx = host.Ecx & (CPU_FEATURE2_OSXSAVE | CPU_FEATURE2_AVX);
    const unsigned int ulVector = GetCpuVectorExtensions();
    if (ulAvx != (CPU_FEATURE2_OSXSAVE | CPU_FEATURE2_AVX) || (ulVector & CPU_VECTOR_AVX) == 0)
    {
        GTEST_SKIP() << "no AVX on this processor";
    }
    const unsigned int ulAvx2 = (ulVector & CPU_VECTOR_AVX2) != 0 ? unsigned(CPU_LEAF7_AVX2) : 0u;
    for (bool bFloatPath : {false, true})
    {
        for (bool bPositional : {false, true})
        {
            SCOPED_TRACE(testing::Message()
                         << (bFloatPath ? "float" : "integer") << (bPositional ? " positional" : " 2D"));
            const std::vector<SHORT> sse2 = Render(bFloatPath, 4, bPositional);
            ASSERT_FALSE(sse2.empty());
            for (unsigned int ulLeaf7 : {0u, ulAvx2})
            {
                SCOPED_TRACE(ulLeaf7 ? "AVX2" : "AVX");
                const ULONGLONG ullBefore = KsimExtendedStateSaveCount();
                EXPECT_EQ(Render(bFloatPath, 4, bPositional, ulAvx, ulLeaf7), sse2);
                // The pass's save each block with AVX2, which the rate stages use; else the rate stages' own.
                const ULONGLONG ullSaves = KsimExtendedStateSaveCount() - ullBefore;
                EXPECT_GE(ullSaves, ULONGLONG(kBlocks - 1));
                EXPECT_LE(ullSaves, ULONGLONG(kBlocks));
                KsimExtendedStateFailSaves(TRUE);
                const ULONGLONG ullRefused = KsimExtendedStateSaveCount();
                EXPECT_EQ(Render(bFloatPath, 4, bPositional, ulAvx, ulLeaf7), sse2);
                KsimExtendedStateFailSaves(FALSE);
                EXPECT_EQ(KsimExtendedStateSaveCount(), ullRefused);
            }
        }
    }
}
