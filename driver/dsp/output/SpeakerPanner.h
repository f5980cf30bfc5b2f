// Speaker panner: each main channel of the mixer's planes spread by constant-power panning over the two
// speakers of the layout that enclose its azimuth; the LFE kept on its plane or folded into the front pair.
// Position changes are picked up at the start of the next block and faded in over it.
#pragma once

#include <atomic>

#include "MixerEffects.h"

enum : ULONG
{
    PANNER_BLOCK_FRAMES = 128,
    PANNER_MAX_CHANNELS = 7,
    PANNER_LFE_INDEX = 7,
};

class CSpeakerPanner final : public IMixerSpeakerPanner
{
  public:
    // (the engine's output channel count, speaker configuration code); allocates nothing.
    CSpeakerPanner(ULONG ulOutputChannels, ULONG ulSpeakerCode);
    ~CSpeakerPanner();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // The work buffers, speaker azimuths, default channel azimuths; 0 (nothing kept) when out of memory.
    ULONG Allocate();
    void Free();

    // Index 0-6 a channel, 7 the LFE (gain only). The new state is computed by the next block.
    void SetSpeakerPosition(ULONG ulChannel, float fAzimuth, float fGain) override;
    void Process(float* const* ppPlanes, ULONG ulFrames) override { ProcessBlock(ppPlanes, ulFrames); }
    void Destroy() override;
    // 0 for more than 128 frames (planes untouched).
    ULONG ProcessBlock(float* const* ppPlanes, ULONG ulFrames);

    struct Route
    {
        LONG lLower, lUpper;
        float fLower, fUpper;
    };
    ULONG ChannelCount() const { return m_ulChannels; }
    ULONG SpeakerCount() const { return m_ulSpeakers; }
    ULONG FoldsLfe() const { return m_ulFoldLfe; }
    float SpeakerAzimuth(ULONG s) const { return m_afSpeakerAzimuth[s]; }
    float ChannelAzimuth(ULONG c) const { return m_afChannelAzimuth[c]; }
    const Route& NewRoute(ULONG c) const { return m_aNew[c]; }
    float LfeGain() const { return m_fLfeGain; }

    // Brings the azimuth into -180..180 (540 -> 180, -200 -> 160).
    static float WrapAzimuth(float fAzimuth);

  private:
    void ApplyPending();

    ULONG m_ulChannels;
    ULONG m_ulSpeakers;
    float m_afSpeakerAzimuth[PANNER_MAX_CHANNELS];
    float m_afChannelAzimuth[PANNER_MAX_CHANNELS + 1];
    ULONG m_ulFoldLfe;
    ULONG m_ulCrossfade;
    ULONG m_ulPrimed;
    float* m_apBuffers[PANNER_MAX_CHANNELS];
    float* m_pLfeBuffer;
    float m_fLfeGain;
    float m_fLfeGainOld;
    Route m_aNew[PANNER_MAX_CHANNELS];
    Route m_aOld[PANNER_MAX_CHANNELS];

    // Written by the setter, taken by the pass.
    struct Pending
    {
        std::atomic<float> fAzimuth;
        std::atomic<float> fGain;
    } m_aPending[PANNER_MAX_CHANNELS + 1];
    std::atomic<ULONG> m_ulPendingMask;
};

IMixerSpeakerPanner* CreateSpeakerPanner(CSoundEngine* pEngine, ULONG ulChannels, ULONG ulMode);
