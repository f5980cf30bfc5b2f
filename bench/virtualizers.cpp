// Cost of the virtualisers per mixer call (128 frames, one 2 ms tick at 48 kHz): the stereo virtualiser
// averaged over its four calls per 512-frame block and on the call that runs the block, the speaker
// virtualiser in each mode, the room reverb alone, and a room change (the stereo virtualiser's filter
// rebuild inside the call). The tick is 2 ms (2,000,000 ns): each time is to be read against it.
#include "BenchBlock.h"

#include <ksim.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "EngineSettings.h"
#include "FilterTableWriter.h"
#include "output/FilterTableLoader.h"
#include "output/RoomReverb.h"
#include "output/SpeakerVirtualizer.h"
#include "output/StereoVirtualizer.h"

namespace
{

using Block = BenchBlock<128>;

// The designed tables in the sandbox; a loader and a virtualiser on them.
struct StereoFixture
{
    CEngineSettings* settings = nullptr;
    CFilterTableLoader* loader = nullptr;
    CStereoVirtualizer* v = nullptr;
    explicit StereoFixture(ULONG room, ULONG code)
    {
        KsimReset(KsimDeterministic);
        char path[512];
        KsimSandboxPath(u"\\SystemRoot\\System\\HviFltr.dll", path, sizeof(path));
        std::string p(path);
        std::system(("mkdir -p '" + p.substr(0, p.rfind('/')) + "'").c_str());
        filtertable::WriteFile(p, filtertable::EncodeFile(filtertable::DesignedBlocks()));
        settings = CEngineSettings::Create(nullptr);
        settings->m_ulSpeakerCode = code;
        loader = new CFilterTableLoader();
        loader->LoadFromFile("HviFltr.dll");
        v = new CStereoVirtualizer(loader, nullptr, settings);
        v->CreateFft();
        v->Init();
        v->SetRoom(room, 48000);
    }
    ~StereoFixture()
    {
        v->Destroy();
        delete loader;
        CEngineSettings::Destroy(settings);
    }
};

void BM_StereoVirtualizer(benchmark::State& state)
{
    StereoFixture f(ULONG(state.range(0)), ULONG(state.range(1)));
    Block b;
    const bool blockCall = state.range(2) != 0;
    for (int i = 0; i < 4; i++)
        f.v->Process(b.p, 128); // the room taken, the block aligned
    for (auto _ : state)
    {
        if (blockCall)
        {
            // Three cheap calls untimed, then the one that runs the block.
            state.PauseTiming();
            for (int i = 0; i < 3; i++)
                f.v->Process(b.p, 128);
            b.Fill();
            state.ResumeTiming();
        }
        f.v->Process(b.p, 128);
        benchmark::DoNotOptimize(b.data.data());
    }
}
BENCHMARK(BM_StereoVirtualizer)
    ->ArgNames({"room", "code", "block_call"})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({6, 4, 1})
    ->Args({0, 1, 1});

void BM_StereoVirtualizerRoomChange(benchmark::State& state)
{
    StereoFixture f(1, 1);
    Block b;
    ULONG room = 1;
    for (auto _ : state)
    {
        room = room == 1 ? 3 : 1;
        f.v->SetRoom(room, 48000);
        f.v->Process(b.p, 128);
        benchmark::DoNotOptimize(b.data.data());
    }
}
BENCHMARK(BM_StereoVirtualizerRoomChange)->Unit(benchmark::kMillisecond);

void BM_SpeakerVirtualizer(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    IMixerSpeakerVirtualizer* v = CreateSpeakerVirtualizer(nullptr, 8, ULONG(state.range(0)), 128, 64);
    Block b;
    for (auto _ : state)
    {
        b.Fill();
        v->Process(b.p, 128);
        benchmark::DoNotOptimize(b.data.data());
    }
    v->Destroy();
}
BENCHMARK(BM_SpeakerVirtualizer)->ArgNames({"speaker_mode"})->Arg(0)->Arg(1);

void BM_RoomReverb(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    CRoomReverb* r = new CRoomReverb();
    r->Init(48000, 1, 0, 128);
    RoomReverbParams p = {0, -300, 0.0f, 1.5f, 0.7f, -500, 0.02f, -200, 0.01f, 100.0f, 100.0f, 5000.0f};
    r->SetParameters(&p);
    std::vector<LONG> send(128, 1000);
    std::vector<SHORT> out(4 * 128);
    SHORT* pp[4] = {&out[0], &out[128], &out[256], &out[384]};
    for (auto _ : state)
    {
        r->Process(send.data(), send.data(), 1, pp, 0, 128);
        benchmark::DoNotOptimize(out.data());
    }
    delete r;
}
BENCHMARK(BM_RoomReverb);

} // namespace
