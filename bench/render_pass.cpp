// A whole processing pass as the 2 ms tick runs it, with 1, 16 and 64 voices at 48 kHz and 2 or 8 output
// channels: the voices' PCM fetch and mix, the buses, the output mixer with its gain stage and the PCM
// write. Each pass renders what the device played in one tick (96 frames); "tick_load_percent" is the
// processor time of a pass as a share of the 2 ms period.
#include <benchmark/benchmark.h>

#include <memory>
#include <time.h>
#include <vector>

#include <ksim.h>

#include "../tests/engine_core/engine_doubles.h"
#include "../tests/pcmfetch/client_node.h"
#include "MixerMath.h"
#include "PcmFetch.h"
#include "PcmWriter.h"
#include "SoundEngine.h"

namespace
{

// A looping 16-bit stereo client at 48 kHz behind a PCM fetch: what a voice pulls from.
class CLoopingClient : public CTestClientNode
{
  public:
    explicit CLoopingClient(ULONG ulSeed) : m_Client(MakeBytes(ulSeed), 4)
    {
        m_Fetch.Configure(2, 16, PCM_FETCH_FIXED, 8);
        m_Fetch.AllocateHistory(2048);
        m_Fetch.SetStep(0x10000);
    }
    static std::vector<unsigned char> MakeBytes(ULONG ulSeed)
    {
        std::vector<short> v(2 * 4096);
        for (size_t i = 0; i < v.size(); i++)
        {
            v[i] = static_cast<short>(((i + ulSeed) * 2654435761u) >> 21);
        }
        return Bytes16(v);
    }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        Rewind();
        return m_Fetch.Pull(&m_Client, p, n);
    }
    NTSTATUS STDMETHODCALLTYPE PullStereo(float* pMid, float* pL, float* pR, ULONG n) override
    {
        Rewind();
        return m_Fetch.PullStereo(&m_Client, pMid, pL, pR, n);
    }

  private:
    void Rewind()
    {
        if (m_Client.m_Offset + 8192 > m_Client.m_Bytes.size())
        {
            m_Client.m_Offset = 0;
        }
    }
    CByteClient m_Client;
    CPcmFetch m_Fetch;
};

void BM_RenderPass(benchmark::State& state)
{
    ULONG ulVoices = static_cast<ULONG>(state.range(0));
    ULONG ulCode = static_cast<ULONG>(state.range(1));
    KsimReset(KsimDeterministic);
    CTestHost host;
    ISoundEngine* pEngine = nullptr;
    if (CreateSoundEngine(&pEngine, &host, nullptr) != S_OK)
    {
        state.SkipWithError("engine creation failed");
        return;
    }
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    if (pEngine->Start(48000, ulCode) != S_OK)
    {
        state.SkipWithError("start failed");
        pEngine->Release();
        return;
    }
    CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
    std::vector<std::unique_ptr<CLoopingClient>> clients;
    std::vector<IAudioStream*> voices;
    for (ULONG v = 0; v < ulVoices; v++)
    {
        clients.push_back(std::make_unique<CLoopingClient>(v * 977));
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        ULONG aulUsage[3] = {};
        IAudioStream* pVoice = nullptr;
        if (pImpl->BuildVoiceChain(clients.back().get(), &format, 0, aulUsage, 0, 0, TRUE, 0, &pVoice) !=
            S_OK)
        {
            state.SkipWithError("no voice");
            break;
        }
        pVoice->Start();
        voices.push_back(pVoice);
    }
    ULONG ulBlocks = 0;
    timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (auto _ : state)
    {
        ULONG ulBefore = host.m_pOutput->m_ulTransfers;
        host.m_pOutput->Play(96);
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        pEngine->Process();
        KeLowerIrql(oldIrql);
        ulBlocks += host.m_pOutput->m_ulTransfers - ulBefore;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    double dSeconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
    state.counters["blocks_per_pass"] = static_cast<double>(ulBlocks) / state.iterations();
    state.counters["tick_load_percent"] = 100.0 * dSeconds / state.iterations() / 0.002;
    // Share of non-zero samples in the output ring: the voices are heard.
    const std::vector<UCHAR>& ring = host.m_pOutput->m_Ring;
    size_t ulNonZero = 0;
    for (size_t i = 0; i + 1 < ring.size(); i += 2)
    {
        ulNonZero += ring[i] || ring[i + 1];
    }
    state.counters["nonzero_share"] = 2.0 * ulNonZero / ring.size();
    for (size_t v = 0; v < voices.size(); v++)
    {
        voices[v]->Stop();
        clients[v]->SetSink(nullptr);
        voices[v]->Release();
    }
    pEngine->Stop();
    pEngine->Release();
}

// The mixer's per-sample stages on a 192 kHz block of eight channels (512 x 8 samples), scalar against
// vector: peaks with the limiter and a ramp, and the 16-bit writer.
void BM_GainStage(benchmark::State& state)
{
    BOOL bVector = static_cast<BOOL>(state.range(0));
    std::vector<float> planes(8 * 512);
    float* apPlanes[8];
    for (int c = 0; c < 8; c++)
    {
        apPlanes[c] = planes.data() + 512 * c;
    }
    CGainStage stage;
    LONG alLevels[8] = {0, -65536, 0, 0, 0, 0, 0, 0};
    ULONG ulBlock = 0;
    for (auto _ : state)
    {
        // Alternating levels keep one channel ramping.
        alLevels[1] = (ulBlock++ & 1) ? -6 * 65536 : 0;
        stage.SetLevels(alLevels, 8);
        for (size_t i = 0; i < planes.size(); i++)
        {
            planes[i] = static_cast<float>((i * 37) % 20000) - 10000.0f;
        }
        stage.Apply(apPlanes, 8, 512, TRUE, bVector);
        benchmark::DoNotOptimize(planes.data());
    }
    state.SetItemsProcessed(state.iterations() * 512 * 8);
}
BENCHMARK(BM_GainStage)->Arg(0)->Arg(1);

void BM_PcmWriter16(benchmark::State& state)
{
    BOOL bVector = static_cast<BOOL>(state.range(0));
    std::vector<float> planes(8 * 512), scratch(8 * 512);
    float* apPlanes[8];
    for (int c = 0; c < 8; c++)
    {
        apPlanes[c] = planes.data() + 512 * c;
    }
    for (size_t i = 0; i < planes.size(); i++)
    {
        planes[i] = static_cast<float>((i * 37) % 70000) - 35000.0f;
    }
    const ULONG aulResolved[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    std::vector<SHORT> out(8 * 512);
    for (auto _ : state)
    {
        if (bVector)
        {
            WritePcmVector(PCM_FORMAT_INT16, apPlanes, aulResolved, 8, 0, 512, out.data(), scratch.data());
        }
        else
        {
            WritePcmScalar(PCM_FORMAT_INT16, apPlanes, aulResolved, 8, 0, 512, out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 512 * 8);
}
BENCHMARK(BM_PcmWriter16)->Arg(0)->Arg(1);

// {voices, speaker code}: stereo (4) and 7.1 (7).
BENCHMARK(BM_RenderPass)
    ->Args({1, 4})
    ->Args({16, 4})
    ->Args({64, 4})
    ->Args({1, 7})
    ->Args({16, 7})
    ->Args({64, 7})
    ->Unit(benchmark::kMicrosecond);

} // namespace
