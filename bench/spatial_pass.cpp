// The whole processing pass with 64 moving 3D voices: 44.1 kHz mono sources on a 48 kHz stereo mix, each
// given a new position through its property set before every 128-frame block. OpenAL Soft does the same
// work on a loopback device in the same run (comparison only; bench/PeerMixer.h). Reports ns per output
// frame per voice for both and their ratio (the median of 16 paired runs). The second benchmark gives every
// voice a reverb send (the I3DL2 "concert hall" room); OpenAL Soft gets one EAX reverb slot with the same
// room and a send per source.
#include "PeerMixer.h"

namespace
{
void Compare(benchmark::State& state, bool bReverb)
{
    peer::MixWork w;
    w.ulSpeakerCode = 4;
    w.ulVoices = 64;
    w.bHostPath = true;
    w.bPositional = w.bMoving = true;
    w.bReverb = bReverb;
    w.ulBlocks = 2000;
    peer::Compare(state, w);
}

void BM_MovingVoices64(benchmark::State& state)
{
    Compare(state, false);
}
BENCHMARK(BM_MovingVoices64)->Unit(benchmark::kMillisecond)->Iterations(16);

// Each voice with a reverb send; OpenAL Soft with one EAX reverb slot and a send per source.
void BM_MovingVoices64WithReverb(benchmark::State& state)
{
    Compare(state, true);
}
BENCHMARK(BM_MovingVoices64WithReverb)->Unit(benchmark::kMillisecond)->Iterations(16);
} // namespace
