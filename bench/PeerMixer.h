// Shared harness of the benchmarks that run the engine beside OpenAL Soft (a peer mixer, comparison only)
// on the same work in the same process: N looping 1 s mono 16-bit 44.1 kHz tones, 48 kHz 16-bit output in
// 128-frame blocks, through the engine's CreateSoundBuffer and RenderBlock and through a loopback device.
// Positional voices are placed around the listener once or move before every block; with Doppler they
// carry their velocity, so every voice plays at a shifted pitch. The reverb variant gives every voice a
// send into one I3DL2 room. Figures are ns of thread CPU time per output frame per voice.
//
// A comparison interleaves the two sides (engine then peer, then peer then engine, ...), pairs each engine
// run with the peer run beside it and reports the median of the paired ratios (engine / peer time) with its
// quartiles and extremes. The tones' level is shared out over the voices so that no mix can clip, and one
// untimed second of each side's output is measured, so a difference in the work shows in the counters:
// the level difference in dB, the clipped samples and the silent channels of each side.
//
// The peer's limiter and dither are off through its own configuration file (ALSOFT_CONF names a file
// written before the first device opens), as are its HRTF and its stereo panning's headphone mode;
// HV_PEER_DEFAULTS=1 in the environment leaves its limiter and dither at their defaults.
#pragma once

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx.h>

#include <benchmark/benchmark.h>
#include <ksim.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "../tests/engine_core/engine_doubles.h"
#include "../tests/support/client_node_double.h"
#include "CpuId.h"
#include "CpuIdentification.h"
#include "EnvironmentPresets.h"
#include "PropertySetIds.h"
#include "RingCopy.h"
#include "SoundBuffer.h"
#include "SoundEngine.h"

namespace peer
{
constexpr ULONG kBlock = 128;
constexpr ULONG kOutputRate = 48000;
constexpr ULONG kSourceRate = 44100;

struct MixWork
{
    ULONG ulSpeakerCode = 4; // 4: stereo, 7: 7.1
    ULONG ulVoices = 1;
    bool bFloatPath = false; // engine on a processor without MMX (the float voices and stages)
    bool bHostPath = false;  // engine on this processor as it is (ignores bFloatPath)
    bool bPositional = false;
    bool bMoving = false;  // positional voices get a new position before every block (else once)
    bool bDoppler = false; // positional voices are given their velocity (moving ones also move radially)
    bool bReverb = false;  // positional voices with a send into one room
    ULONG ulBlocks = 750;  // 2 s of output
};

inline ULONG OutputChannels(const MixWork& w)
{
    return w.ulSpeakerCode == 7 ? 8 : 2;
}

inline double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Amplitude of each of n tones: their sum stays below 32000 on every path (gains of at most 1).
inline double ToneAmplitude(ULONG ulVoices)
{
    return std::min(8000.0, 32000.0 / std::max<ULONG>(ulVoices, 1));
}

// One second of 16-bit tone of voice v of n.
inline std::vector<SHORT> Tone(ULONG v, ULONG ulVoices)
{
    std::vector<SHORT> tone(kSourceRate);
    const double a = ToneAmplitude(ulVoices);
    for (size_t i = 0; i < tone.size(); i++)
    {
        tone[i] = SHORT(std::lround(a * std::sin(2.0 * M_PI * (200.0 + 20.0 * v) * double(i) / kSourceRate)));
    }
    return tone;
}

// What one side wrote: 16-bit interleaved frames of up to 8 channels.
struct OutputLevels
{
    double adSquares[8] = {};
    ULONGLONG ullFrames = 0;
    ULONGLONG ullClipped = 0; // samples at -32768 or 32767
    ULONG ulChannels = 0;

    void Add(const SHORT* p, ULONG ulFrames, ULONG ulChannels)
    {
        this->ulChannels = ulChannels;
        for (ULONG i = 0; i < ulFrames; i++)
        {
            for (ULONG c = 0; c < ulChannels; c++)
            {
                SHORT s = p[i * ulChannels + c];
                adSquares[c] += double(s) * s;
                ullClipped += s == 32767 || s == -32768;
            }
        }
        ullFrames += ulFrames;
    }
    double Rms(ULONG c) const { return ullFrames ? std::sqrt(adSquares[c] / double(ullFrames)) : 0.0; }
    double TotalRms() const
    {
        double d = 0;
        for (ULONG c = 0; c < ulChannels; c++)
        {
            d += adSquares[c];
        }
        return ullFrames ? std::sqrt(d / double(ullFrames)) : 0.0;
    }
    // Channels below 1 LSB RMS.
    ULONG Silent() const
    {
        ULONG n = 0;
        for (ULONG c = 0; c < ulChannels; c++)
        {
            n += Rms(c) < 1.0;
        }
        return n;
    }
};

// A looping 16-bit mono tone as the engine's client (what a render stream's cyclic buffer gives).
class CToneClient : public CTestClientNode
{
  public:
    CToneClient(ULONG v, ULONG ulVoices) : m_Tone(Tone(v, ulVoices)) {}
    ~CToneClient() { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        // Read as the render stream reads its buffer.
        m_ulAt = CopyFromRing(static_cast<PUCHAR>(p), reinterpret_cast<const UCHAR*>(m_Tone.data()),
                              ULONG(m_Tone.size() * sizeof(SHORT)), m_ulAt, ULONGLONG(n) * sizeof(SHORT));
        return STATUS_SUCCESS;
    }

  private:
    std::vector<SHORT> m_Tone;
    ULONG m_ulAt = 0; // bytes
};

// Position (and velocity, m/s) of voice v at block b: circles of 2..10 m around the listener at different
// speeds; with Doppler the radius also swings by 1.5 m, so every voice approaches or recedes.
inline void Motion(const MixWork& w, ULONG v, ULONGLONG b, float* p, float* vel)
{
    auto At = [&](double blk, double* q) {
        double r = 2.0 + 8.0 * v / w.ulVoices, a = 0.002 * (1 + v % 7) * blk + v;
        if (w.bDoppler)
        {
            r += 1.5 * std::sin(0.01 * (1 + v % 5) * blk + v);
        }
        q[0] = r * std::cos(a);
        q[1] = 0.5 * std::sin(0.3 * a);
        q[2] = r * std::sin(a);
    };
    double q0[3], q1[3];
    At(double(b), q0);
    At(double(b) + 1.0, q1);
    const double dBlocksPerSecond = double(kOutputRate) / kBlock;
    for (int i = 0; i < 3; i++)
    {
        p[i] = float(q0[i]);
        vel[i] = float((q1[i] - q0[i]) * dBlocksPerSecond);
    }
}

// The motion of every voice at every block, made before the clock runs: position and velocity.
struct MotionTable
{
    explicit MotionTable(const MixWork& w)
        : ulVoices(w.bPositional ? w.ulVoices : 0), ulBlocks(w.bMoving ? w.ulBlocks : 1),
          m(size_t(ulVoices) * ulBlocks * 6)
    {
        for (ULONG b = 0; b < ulBlocks && ulVoices; b++)
        {
            for (ULONG v = 0; v < ulVoices; v++)
            {
                float* p = At(b, v);
                Motion(w, v, b, p, p + 3);
            }
        }
    }
    float* At(ULONG b, ULONG v) { return m.data() + (size_t(b) * ulVoices + v) * 6; }
    ULONG ulVoices;
    ULONG ulBlocks; // 1 for voices placed once
    std::vector<float> m;
};

// Limiter, dither (unless HV_PEER_DEFAULTS) and HRTF off in a configuration file the peer reads at its first
// use; the file goes once the first device is open.
inline std::string& PeerConfigPath()
{
    static std::string s_path;
    return s_path;
}

// HV_PEER_DEFAULTS=1 leaves the peer's limiter and dither at their defaults (on).
inline bool PeerDefaults()
{
    const char* psz = getenv("HV_PEER_DEFAULTS");
    return psz && *psz && strcmp(psz, "0") != 0;
}

inline void ConfigurePeer()
{
    static bool s_bDone = false;
    if (s_bDone)
    {
        return;
    }
    s_bDone = true;
    char path[] = "/tmp/hv-peer-mixer-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
    {
        return;
    }
    const std::string text = std::string("[general]\n") +
                             (PeerDefaults() ? "" : "output-limiter = false\ndither = false\n") +
                             "hrtf = false\nstereo-mode = speakers\n";
    bool bWritten = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (bWritten)
    {
        setenv("ALSOFT_CONF", path, 1);
        PeerConfigPath() = path;
    }
    else
    {
        unlink(path);
    }
}

struct EngineRun
{
    double ns = -1; // per output frame per voice
    ULONG ulVoices3D = 0;
    ULONG ulFloatPath = 0;
};

inline void SetBufferVector(IDsDriverPropertySet* pSet, ULONG ulId, const float* p)
{
    DSPROPERTY d = {DSPROPSETID_DirectSound3DBuffer, ulId, 0, 0};
    pSet->Set(&d, nullptr, 0, const_cast<float*>(p), 3 * sizeof(float));
}

// With pLevels the output of every block is measured too (a check run, not timed).
inline EngineRun RunEngine(const MixWork& w, OutputLevels* pLevels = nullptr)
{
    EngineRun run;
    KsimReset(KsimDeterministic);
    if (!w.bHostPath)
    {
        // FPU, SSE and SSE2, with or without MMX: MMX picks the integer voices. The AVX, OSXSAVE and AVX2
        // bits are this processor's, so that the engine runs the columns it would run here.
        CPUID_REGISTERS host = {};
        GetMachineCpuInstructions()->Cpuid(0, &host);
        const bool bLeaf7 = host.Eax >= 7;
        GetMachineCpuInstructions()->Cpuid(1, &host);
        const unsigned int ulAvxBits = host.Ecx & (CPU_FEATURE2_OSXSAVE | CPU_FEATURE2_AVX);
        unsigned int ulAvx2Bit = 0;
        if (bLeaf7)
        {
            GetMachineCpuInstructions()->Cpuid(7, &host);
            ulAvx2Bit = host.Ebx & CPU_LEAF7_AVX2;
        }
        const int vendor[4] = {ulAvx2Bit ? 7 : 1, 0x756E6547, 0x6C65746E, 0x49656E69};
        const int leaf1[4] = {0x683, 0, int(ulAvxBits),
                              int((1u << 0) | (1u << 25) | (1u << 26) | (w.bFloatPath ? 0 : 1u << 23))};
        const int leaf7[4] = {0, int(ulAvx2Bit), 0, 0};
        KsimSetCpuidOverride(0, vendor);
        KsimSetCpuidOverride(1, leaf1);
        if (ulAvx2Bit)
        {
            KsimSetCpuidOverride(7, leaf7);
        }
    }
    CTestHost host;
    ISoundEngine* pEngine = nullptr;
    HRESULT hr = CreateSoundEngine(&pEngine, &host, nullptr);
    KsimClearCpuidOverrides();
    if (hr != S_OK)
    {
        return run;
    }
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    if (pEngine->Start(kOutputRate, w.ulSpeakerCode) == S_OK)
    {
        CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
        run.ulFloatPath = pImpl->FloatPath();
        std::vector<CToneClient*> clients;
        std::vector<ISoundBuffer*> buffers;
        std::vector<IDsDriverPropertySet*> sets;
        WAVEFORMATEX f = {WAVE_FORMAT_PCM, 1, kSourceRate, 2 * kSourceRate, 2, 16, 0};
        bool bReady = true;
        for (ULONG v = 0; v < w.ulVoices && bReady; v++)
        {
            clients.push_back(new CToneClient(v, w.ulVoices));
            ISoundBuffer* pBuffer = nullptr;
            bReady = pEngine->CreateSoundBuffer(&pBuffer, clients.back(), &f, w.bPositional ? 1 : 0, 0,
                                                nullptr) == S_OK;
            if (!bReady)
            {
                break;
            }
            buffers.push_back(pBuffer);
            if (w.bPositional)
            {
                IDsDriverPropertySet* pSet = nullptr;
                bReady = pBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&pSet)) ==
                         S_OK;
                if (bReady)
                {
                    sets.push_back(pSet);
                }
            }
            pBuffer->Start();
        }
        if (bReady && w.bReverb && !sets.empty())
        {
            // The I3DL2 model with a room: every 3D voice gets a send into the environment bus.
            GlobalReverbParams room = FindI3DL2Preset("concert hall")->values;
            DSPROPERTY d = {DSPROPSETID_I3DL2Listener, 0, 0, 0};
            bReady = sets[0]->Set(&d, nullptr, 0, &room, sizeof(room)) == S_OK && pImpl->Reverb();
        }
        run.ulVoices3D = pImpl->VoicesUsed(2);
        if (bReady)
        {
            MotionTable motion(w);
            auto Place = [&](ULONG b) {
                for (ULONG v = 0; v < sets.size(); v++)
                {
                    const float* p = motion.At(b, v);
                    SetBufferVector(sets[v], DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, p);
                    if (w.bDoppler)
                    {
                        SetBufferVector(sets[v], DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY, p + 3);
                    }
                }
            };
            Place(0);
            double t0 = ThreadSeconds();
            for (ULONG b = 0; b < w.ulBlocks; b++)
            {
                if (b && motion.ulBlocks > 1)
                {
                    Place(b);
                }
                RenderBlockAtDispatch(pImpl);
                if (pLevels && host.m_pOutput)
                {
                    const CTestOutput& out = *host.m_pOutput;
                    ULONG ulChannels = out.m_ulFrameBytes / 2, ulBytes = kBlock * out.m_ulFrameBytes;
                    ULONG ulSize = ULONG(out.m_Ring.size());
                    ULONG ulAt = (out.m_ulWrite + ulSize - ulBytes) % ulSize;
                    pLevels->Add(reinterpret_cast<const SHORT*>(out.m_Ring.data() + ulAt), kBlock,
                                 ulChannels);
                }
            }
            run.ns = (ThreadSeconds() - t0) * 1e9 / (double(w.ulBlocks) * kBlock * w.ulVoices);
        }
        for (IDsDriverPropertySet* p : sets)
        {
            p->Release();
        }
        for (ISoundBuffer* p : buffers)
        {
            p->Stop();
            p->Release();
        }
        for (CToneClient* c : clients)
        {
            delete c;
        }
        pEngine->Stop();
    }
    pEngine->Release();
    return run;
}

// The peer's default resampler's name (what its voices interpolate with).
inline std::string PeerResampler()
{
    const ALchar* psz = alGetStringiSOFT(AL_RESAMPLER_NAME_SOFT, alGetInteger(AL_DEFAULT_RESAMPLER_SOFT));
    return psz ? psz : "?";
}

inline double RunPeer(const MixWork& w, std::string* pResampler = nullptr, OutputLevels* pLevels = nullptr)
{
    ConfigurePeer();
    ALCdevice* device = alcLoopbackOpenDeviceSOFT(nullptr);
    if (!PeerConfigPath().empty())
    {
        unlink(PeerConfigPath().c_str());
        PeerConfigPath().clear();
    }
    if (!device)
    {
        return -1;
    }
    ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT,
                      w.ulSpeakerCode == 7 ? ALC_7POINT1_SOFT : ALC_STEREO_SOFT,
                      ALC_FORMAT_TYPE_SOFT,
                      ALC_SHORT_SOFT,
                      ALC_FREQUENCY,
                      ALCint(kOutputRate),
                      ALC_MONO_SOURCES,
                      ALCint(std::max<ULONG>(w.ulVoices, 64)),
                      ALC_MAX_AUXILIARY_SENDS,
                      w.bReverb ? 1 : 0,
                      ALC_HRTF_SOFT,
                      ALC_FALSE,
                      ALC_OUTPUT_LIMITER_SOFT,
                      ALC_FALSE,
                      0};
    ALCcontext* context = alcCreateContext(device, attrs);
    if (!context)
    {
        alcCloseDevice(device);
        return -1;
    }
    alcMakeContextCurrent(context);
    if (pResampler)
    {
        *pResampler = PeerResampler();
    }
    std::vector<ALuint> buffers(w.ulVoices), sources(w.ulVoices);
    alGenBuffers(ALsizei(w.ulVoices), buffers.data());
    alGenSources(ALsizei(w.ulVoices), sources.data());
    ALuint slot = 0, effect = 0;
    if (w.bReverb)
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
    for (ULONG v = 0; v < w.ulVoices; v++)
    {
        std::vector<SHORT> tone = Tone(v, w.ulVoices);
        alBufferData(buffers[v], AL_FORMAT_MONO16, tone.data(), ALsizei(tone.size() * 2),
                     ALsizei(kSourceRate));
        alSourcei(sources[v], AL_BUFFER, ALint(buffers[v]));
        alSourcei(sources[v], AL_LOOPING, AL_TRUE);
        if (!w.bPositional)
        {
            // A 2D voice: at the listener, no distance attenuation.
            alSourcei(sources[v], AL_SOURCE_RELATIVE, AL_TRUE);
            alSource3f(sources[v], AL_POSITION, 0.0f, 0.0f, 0.0f);
            alSourcef(sources[v], AL_ROLLOFF_FACTOR, 0.0f);
        }
        if (w.bReverb)
        {
            alSource3i(sources[v], AL_AUXILIARY_SEND_FILTER, ALint(slot), 0, AL_FILTER_NULL);
        }
        alSourcePlay(sources[v]);
    }
    std::vector<SHORT> out(kBlock * OutputChannels(w));
    MotionTable motion(w);
    auto Place = [&](ULONG b) {
        for (ULONG v = 0; v < motion.ulVoices; v++)
        {
            const float* p = motion.At(b, v);
            alSource3f(sources[v], AL_POSITION, p[0], p[1], p[2]);
            if (w.bDoppler)
            {
                alSource3f(sources[v], AL_VELOCITY, p[3], p[4], p[5]);
            }
        }
    };
    Place(0);
    double t0 = ThreadSeconds();
    for (ULONG b = 0; b < w.ulBlocks; b++)
    {
        if (b && motion.ulBlocks > 1)
        {
            Place(b);
        }
        alcRenderSamplesSOFT(device, out.data(), kBlock);
        if (pLevels)
        {
            pLevels->Add(out.data(), kBlock, OutputChannels(w));
        }
    }
    double s = ThreadSeconds() - t0;
    bool bOk = alGetError() == AL_NO_ERROR && (!w.bReverb || slot);
    alDeleteSources(ALsizei(w.ulVoices), sources.data());
    alDeleteBuffers(ALsizei(w.ulVoices), buffers.data());
    if (w.bReverb)
    {
        alDeleteAuxiliaryEffectSlots(1, &slot);
        alDeleteEffects(1, &effect);
    }
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    return bOk ? s * 1e9 / (double(w.ulBlocks) * kBlock * w.ulVoices) : -1;
}

inline double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    double x = q * double(v.size() - 1);
    size_t i = size_t(x);
    return i + 1 < v.size() ? v[i] + (x - double(i)) * (v[i + 1] - v[i]) : v[i];
}

// One untimed second of both sides' output: the level difference (engine - peer, dB over all channels),
// the clipped samples and the silent channels of each.
inline void CompareOutputs(benchmark::State& state, const MixWork& w)
{
    MixWork check = w;
    check.ulBlocks = kOutputRate / kBlock;
    OutputLevels engine, peer;
    RunEngine(check, &engine);
    RunPeer(check, nullptr, &peer);
    state.counters["level_db"] =
        20.0 * std::log10(std::max(engine.TotalRms(), 1e-9) / std::max(peer.TotalRms(), 1e-9));
    state.counters["clip_engine"] = double(engine.ullClipped);
    state.counters["clip_peer"] = double(peer.ullClipped);
    state.counters["silent_engine"] = engine.Silent();
    state.counters["silent_peer"] = peer.Silent();
}

// Engine and peer interleaved, one pair per benchmark iteration (the order alternates, so each engine run
// sits beside its peer run); the counters give the median of the paired ratios (engine / peer) with its
// quartiles and extremes, the median of each side, and the load average at the end.
inline void Compare(benchmark::State& state, const MixWork& w)
{
    std::vector<double> engine, peer, ratio;
    EngineRun last;
    std::string resampler;
    for (auto _ : state)
    {
        EngineRun run;
        double ns;
        if (ratio.size() % 2 == 0)
        {
            run = RunEngine(w);
            ns = RunPeer(w, &resampler);
        }
        else
        {
            ns = RunPeer(w, &resampler);
            run = RunEngine(w);
        }
        if (run.ns < 0 || ns < 0)
        {
            state.SkipWithError("the engine or OpenAL Soft could not be set up");
            return;
        }
        engine.push_back(run.ns);
        peer.push_back(ns);
        ratio.push_back(run.ns / ns);
        last = run;
    }
    state.counters["engine_ns"] = Quantile(engine, 0.5);
    state.counters["peer_ns"] = Quantile(peer, 0.5);
    state.counters["ratio"] = Quantile(ratio, 0.5);
    state.counters["ratio_q1"] = Quantile(ratio, 0.25);
    state.counters["ratio_q3"] = Quantile(ratio, 0.75);
    state.counters["ratio_min"] = Quantile(ratio, 0.0);
    state.counters["ratio_max"] = Quantile(ratio, 1.0);
    if (w.bPositional)
    {
        state.counters["voices_3d"] = last.ulVoices3D;
    }
    CompareOutputs(state, w);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
    {
        state.counters["load"] = load[0];
    }
    state.SetLabel(std::string(w.bHostPath        ? "host path"
                               : last.ulFloatPath ? "float path"
                                                  : "integer path") +
                   ", peer resampler " + resampler + (PeerDefaults() ? ", peer limiter and dither on" : ""));
}
} // namespace peer
