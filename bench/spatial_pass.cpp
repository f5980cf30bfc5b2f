// The whole processing pass with 64 moving 3D voices: 44.1 kHz mono sources on a 48 kHz stereo mix, each
// given a new position through its property set before every 128-frame block. OpenAL Soft does the same
// work on a loopback device in the same run (comparison only). Reports ns per output frame per voice for
// both and their ratio. The second benchmark gives every voice a reverb send (the I3DL2 "concert hall"
// room); OpenAL Soft gets one EAX reverb slot with the same room and a send per source.
#include <benchmark/benchmark.h>

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx.h>

#include <ksim.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "../tests/engine_core/engine_doubles.h"
#include "../tests/support/client_node_double.h"
#include "EnvironmentPresets.h"
#include "PropertySetIds.h"
#include "SoundBuffer.h"
#include "SoundEngine.h"

namespace
{
constexpr ULONG kVoices = 64;
constexpr ULONG kBlock = 128;
constexpr double kSourceRate = 44100.0;

// A looping 16-bit mono tone as a client source.
class CToneClient : public CTestClientNode
{
  public:
    explicit CToneClient(double hz)
    {
        m_Tone.resize(44100);
        for (size_t i = 0; i < m_Tone.size(); i++)
            m_Tone[i] = SHORT(std::lround(8000.0 * std::sin(2.0 * M_PI * hz * double(i) / kSourceRate)));
    }
    ~CToneClient() { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        SHORT* d = static_cast<SHORT*>(p);
        for (ULONG i = 0; i < n; i++)
        {
            d[i] = m_Tone[m_ulAt];
            m_ulAt = (m_ulAt + 1) % m_Tone.size();
        }
        return STATUS_SUCCESS;
    }

  private:
    std::vector<SHORT> m_Tone;
    size_t m_ulAt = 0;
};

// Position of voice v at block b: circles of 2..10 m around the listener at different speeds.
void Position(ULONG v, ULONGLONG b, float* p)
{
    double r = 2.0 + 8.0 * v / kVoices, w = 0.002 * (1 + v % 7), a = w * double(b) + v;
    p[0] = float(r * std::cos(a));
    p[1] = float(0.5 * std::sin(0.3 * a));
    p[2] = float(r * std::sin(a));
}

// ns per output frame per voice of the engine's pass.
double EngineFigure(ULONG ulBlocks, ULONG* pulVoices, bool bReverb)
{
    KsimReset(KsimDeterministic);
    CTestHost host;
    ISoundEngine* pEngine = nullptr;
    if (CreateSoundEngine(&pEngine, &host, nullptr) != S_OK)
        return -1;
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    double ns = -1;
    if (pEngine->Start(48000, 4) == S_OK)
    {
        CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
        std::vector<CToneClient*> clients;
        std::vector<ISoundBuffer*> buffers;
        std::vector<IDsDriverPropertySet*> sets;
        WAVEFORMATEX f = {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
        for (ULONG v = 0; v < kVoices; v++)
        {
            clients.push_back(new CToneClient(200.0 + 20.0 * v));
            ISoundBuffer* pBuffer = nullptr;
            IDsDriverPropertySet* pSet = nullptr;
            if (pEngine->CreateSoundBuffer(&pBuffer, clients.back(), &f, 1, 0, nullptr) != S_OK ||
                pBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&pSet)) != S_OK)
                break;
            pBuffer->Start();
            buffers.push_back(pBuffer);
            sets.push_back(pSet);
        }
        if (bReverb && !sets.empty())
        {
            // The I3DL2 model with a room: every 3D voice gets a send into the environment bus.
            GlobalReverbParams room = FindI3DL2Preset("concert hall")->values;
            DSPROPERTY d = {DSPROPSETID_I3DL2Listener, 0, 0, 0};
            if (sets[0]->Set(&d, nullptr, 0, &room, sizeof(room)) != S_OK || !pImpl->Reverb())
                sets.clear();
        }
        *pulVoices = pImpl->VoicesUsed(2);
        if (sets.size() == kVoices)
        {
            auto t0 = std::chrono::steady_clock::now();
            for (ULONG b = 0; b < ulBlocks; b++)
            {
                for (ULONG v = 0; v < kVoices; v++)
                {
                    float p[3];
                    Position(v, b, p);
                    DSPROPERTY d = {DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
                                    0, 0};
                    sets[v]->Set(&d, nullptr, 0, p, sizeof(p));
                }
                KIRQL irql;
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                KFLOATING_SAVE save;
                KeSaveFloatingPointState(&save);
                pImpl->RenderBlock();
                KeRestoreFloatingPointState(&save);
                KeLowerIrql(irql);
            }
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ns = s * 1e9 / (double(ulBlocks) * kBlock * kVoices);
        }
        for (IDsDriverPropertySet* p : sets)
            p->Release();
        for (ISoundBuffer* p : buffers)
        {
            p->Stop();
            p->Release();
        }
        for (CToneClient* c : clients)
            delete c;
        pEngine->Stop();
    }
    pEngine->Release();
    return ns;
}

double OpenAlFigure(ULONG ulBlocks, bool bReverb)
{
    ALCdevice* device = alcLoopbackOpenDeviceSOFT(nullptr);
    if (!device)
        return -1;
    ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT,
                      ALC_STEREO_SOFT,
                      ALC_FORMAT_TYPE_SOFT,
                      ALC_SHORT_SOFT,
                      ALC_FREQUENCY,
                      48000,
                      ALC_MONO_SOURCES,
                      64,
                      ALC_MAX_AUXILIARY_SENDS,
                      1,
                      0};
    ALCcontext* context = alcCreateContext(device, attrs);
    if (!context)
    {
        alcCloseDevice(device);
        return -1;
    }
    alcMakeContextCurrent(context);
    std::vector<ALuint> buffers(kVoices), sources(kVoices);
    alGenBuffers(kVoices, buffers.data());
    alGenSources(kVoices, sources.data());
    ALuint slot = 0, effect = 0;
    if (bReverb)
    {
        // One EAX reverb slot with the room's values.
        const GlobalReverbParams& r = FindI3DL2Preset("concert hall")->values;
        alGenEffects(1, &effect);
        alEffecti(effect, AL_EFFECT_TYPE, AL_EFFECT_EAXREVERB);
        alEffectf(effect, AL_EAXREVERB_GAIN, std::pow(10.0f, r.Room / 2000.0f));
        alEffectf(effect, AL_EAXREVERB_GAINHF, std::pow(10.0f, r.RoomHF / 2000.0f));
        alEffectf(effect, AL_EAXREVERB_DECAY_TIME, r.DecayTime);
        alEffectf(effect, AL_EAXREVERB_DECAY_HFRATIO, r.DecayHFRatio);
        alEffectf(effect, AL_EAXREVERB_REFLECTIONS_GAIN,
                  std::min(3.16f, std::pow(10.0f, r.Reflections / 2000.0f)));
        alEffectf(effect, AL_EAXREVERB_REFLECTIONS_DELAY, r.ReflectionsDelay);
        alEffectf(effect, AL_EAXREVERB_LATE_REVERB_GAIN,
                  std::min(10.0f, std::pow(10.0f, r.Reverb / 2000.0f)));
        alEffectf(effect, AL_EAXREVERB_LATE_REVERB_DELAY, r.ReverbDelay);
        alEffectf(effect, AL_EAXREVERB_DIFFUSION, r.Diffusion / 100.0f);
        alEffectf(effect, AL_EAXREVERB_DENSITY, r.Density / 100.0f);
        alEffectf(effect, AL_EAXREVERB_HFREFERENCE, r.HFReference);
        alGenAuxiliaryEffectSlots(1, &slot);
        alAuxiliaryEffectSloti(slot, AL_EFFECTSLOT_EFFECT, ALint(effect));
    }
    std::vector<SHORT> tone(44100);
    for (ULONG v = 0; v < kVoices; v++)
    {
        for (size_t i = 0; i < tone.size(); i++)
            tone[i] = SHORT(
                std::lround(8000.0 * std::sin(2.0 * M_PI * (200.0 + 20.0 * v) * double(i) / kSourceRate)));
        alBufferData(buffers[v], AL_FORMAT_MONO16, tone.data(), ALsizei(tone.size() * 2), 44100);
        alSourcei(sources[v], AL_BUFFER, ALint(buffers[v]));
        alSourcei(sources[v], AL_LOOPING, AL_TRUE);
        if (bReverb)
            alSource3i(sources[v], AL_AUXILIARY_SEND_FILTER, ALint(slot), 0, AL_FILTER_NULL);
        alSourcePlay(sources[v]);
    }
    std::vector<SHORT> out(kBlock * 2);
    auto t0 = std::chrono::steady_clock::now();
    for (ULONG b = 0; b < ulBlocks; b++)
    {
        for (ULONG v = 0; v < kVoices; v++)
        {
            float p[3];
            Position(v, b, p);
            alSource3f(sources[v], AL_POSITION, p[0], p[1], p[2]);
        }
        alcRenderSamplesSOFT(device, out.data(), kBlock);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bool bReverbOk = !bReverb || (slot && alGetError() == AL_NO_ERROR);
    alDeleteSources(kVoices, sources.data());
    alDeleteBuffers(kVoices, buffers.data());
    if (bReverb)
    {
        alDeleteAuxiliaryEffectSlots(1, &slot);
        alDeleteEffects(1, &effect);
    }
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    return bReverbOk ? s * 1e9 / (double(ulBlocks) * kBlock * kVoices) : -1;
}

void Compare(benchmark::State& state, bool bReverb)
{
    const ULONG ulBlocks = 2000;
    double engine = 0, openal = 0;
    int runs = 0;
    ULONG ulVoices = 0;
    for (auto _ : state)
    {
        engine += EngineFigure(ulBlocks, &ulVoices, bReverb);
        openal += OpenAlFigure(ulBlocks, bReverb);
        runs++;
    }
    if (engine < 0 || openal < 0)
    {
        state.SkipWithError("the engine or OpenAL Soft could not be set up");
        return;
    }
    state.counters["engine_ns_per_frame_voice"] = engine / runs;
    state.counters["openal_ns_per_frame_voice"] = openal / runs;
    state.counters["engine_over_openal"] = engine / openal;
    state.counters["engine_3d_voices"] = ulVoices;
}

void BM_MovingVoices64(benchmark::State& state)
{
    Compare(state, false);
}
BENCHMARK(BM_MovingVoices64)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each voice with a reverb send; OpenAL Soft with one EAX reverb slot and a send per source.
void BM_MovingVoices64WithReverb(benchmark::State& state)
{
    Compare(state, true);
}
BENCHMARK(BM_MovingVoices64WithReverb)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace
