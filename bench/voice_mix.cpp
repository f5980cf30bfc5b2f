// Voice cost per frame: the PCM fetch of a looping 16-bit client (resampled at a step of 0.93) and the
// voice's mix into 32-bit accumulators, for mono, stereo, 8-channel and positional voices, with the
// portable and the SSE2 kernel tables; a cross-fade every other block.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/pcmfetch/client_node.h"
#include "PcmFetch.h"
#include "Voice.h"

namespace
{
// A looping client behind a fetch: the node the voice pulls from.
class CFetchNode : public CTestClientNode
{
  public:
    // The client's second argument is the frame size in bytes, 2 per channel for 16-bit samples.
    CFetchNode(ULONG ulChannels, ULONG ulStep) : m_Client(MakeBytes(ulChannels), ulChannels * 2)
    {
        m_Fetch.Configure(ulChannels, 16, PCM_FETCH_FIXED, 8);
        m_Fetch.AllocateHistory(2048);
        m_Fetch.SetStep(ulStep);
    }
    // Makes 4096 frames of repeatable, noise-like samples by multiplying the index and keeping
    // bits from 18 up: index 0 gives 0 and index 1 gives 10125.
    static std::vector<unsigned char> MakeBytes(ULONG ulChannels)
    {
        std::vector<short> v(ulChannels * 4096);
        for (size_t i = 0; i < v.size(); i++)
        {
            v[i] = static_cast<short>((i * 2654435761u) >> 18);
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
    void Rewind()
    {
        // Keeps at least 16384 bytes ahead of each pull where the buffer is that long. Eight
        // channels hold 65536 bytes and rewind once the offset passes 49152; stereo holds exactly
        // 16384 and rewinds from any offset above 0; mono holds 8192 and starts from 0 on every
        // pull.
        if (m_Client.m_Offset + 16384 > m_Client.m_Bytes.size())
        {
            m_Client.m_Offset = 0;
        }
    }
    CByteClient m_Client;
    CPcmFetch m_Fetch;
};

void BM_Voice(benchmark::State& state)
{
    ULONG ulVariant = static_cast<ULONG>(state.range(0));
    ULONG ulChannels = static_cast<ULONG>(state.range(1));
    ULONG ulPositional = static_cast<ULONG>(state.range(2));
    const ULONG kFrames = 128;
    // 0xEE14 is 60948, and 60948 / 65536 is about 0.93, so 128 output frames use about 119 source
    // frames.
    CFetchNode node(ulChannels, 0xEE14);
    C2DVoice* pVoice = ulVariant == VOICE_VARIANT_SSE2 ? static_cast<C2DVoice*>(new C2DVoiceSse2())
                                                       : static_cast<C2DVoice*>(new C2DVoiceMmx());
    // The benchmark holds this reference itself and drops it at the end, while node is still
    // alive.
    pVoice->NonDelegatingAddRef();
    VOICE_SETUP s{};
    s.pSource = &node;
    s.Format = {1,
                static_cast<USHORT>(ulChannels),
                44100,
                44100 * 2 * ulChannels,
                static_cast<USHORT>(2 * ulChannels),
                16,
                0};
    s.ulPositional = ulPositional;
    s.ulFourSpeakerAllowed = 1;
    s.ulBusChannels = 8;
    if (pVoice->Setup(s) != S_OK)
    {
        state.SkipWithError("setup failed");
        return;
    }
    pVoice->Start();
    // Eight planes of 128 frames. The voice takes float pointers, so the 32-bit integer storage is
    // passed through a cast.
    std::vector<LONG> planes(8 * kFrames);
    ULONG present[4];
    float* p[8];
    for (int i = 0; i < 8; i++)
    {
        p[i] = reinterpret_cast<float*>(&planes[i * kFrames]);
    }
    ULONG ulBlock = 0;
    for (auto _ : state)
    {
        // Only even blocks set a parameter. Without position, blocks 4 and 6 set 0xFFFF and blocks
        // 8 and 10 set 0x8000; with position, the first argument is -178 at block 2 and -176 at
        // block 4.
        if (++ulBlock % 2 == 0)
        {
            if (ulPositional)
            {
                pVoice->SetPan(static_cast<LONG>(ulBlock % 360) - 180, 0, ulBlock % 20, 0, 0xFFFF, 0xFFFF,
                               0xC000, 0x4000);
            }
            else
            {
                pVoice->SetChannelVolume(-1, (ulBlock & 4) ? 0xFFFF : 0x8000);
            }
        }
        present[0] = present[1] = present[2] = present[3] = 0;
        // The plane pairs are not passed in numeric order: 0-1, 4-5, 2-3, 6-7. Each flag's index
        // is half its pair's first plane, so planes 4 and 5 go with present[2].
        pVoice->ReadPlanar8(p[0], p[1], &present[0], p[4], p[5], &present[2], p[2], p[3], &present[1], p[6],
                            p[7], &present[3], kFrames, 0);
        benchmark::DoNotOptimize(planes.data());
    }
    // The rate is frames per second; inverting it gives seconds per frame.
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The node lets go of its sink before the voice is released.
    node.SetSink(nullptr);
    pVoice->NonDelegatingRelease();
}
} // namespace

// Arguments: variant (0 portable, 1 SSE2), source channels, positional.
BENCHMARK(BM_Voice)
    ->ArgNames({"sse2", "channels", "positional"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 2, 0})
    ->Args({1, 2, 0})
    ->Args({0, 8, 0})
    ->Args({1, 8, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1});
