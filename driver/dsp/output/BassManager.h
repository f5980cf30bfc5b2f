// Bass manager of outputs with three or more channels: splits each main channel at the corner frequency,
// routes the bass of small speakers to the LFE output (or to the large speakers without one), low-passes
// the LFE and delays the speaker groups. Settings come from the engine settings' speaker-management group
// and are picked up at the start of a block.
#pragma once

#include "AllPassCrossover.h"
#include "MixerEffects.h"

enum : ULONG
{
    BASS_BLOCK_FRAMES = 128,
    BASS_MAX_MAIN = 7,
};

class CBassManager final : public IMixerBassManager
{
  public:
    CBassManager(CEngineSettings* pSettings, ULONG ulMainChannels, ULONG ulLfeOutput, float fCorner,
                 ULONG ulRate, ULONG ulKeepFullRange);
    ~CBassManager();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // One-time set-up; 0 for a main channel count other than 2, 4, 5, 7 or without memory (nothing kept).
    ULONG Configure();
    void ApplySettings(ULONG ulDirty);
    // 40..1000 Hz, else 0 and nothing changes.
    ULONG SetCrossoverFrequency(float fHz);
    void SetDelays(ULONG ulCentreMs, ULONG ulSurroundMs, ULONG ulBackMs);
    void Release();

    void Process(float* const* ppPlanes, ULONG ulFrames) override { ProcessBlock(ppPlanes, ulFrames); }
    void Destroy() override;
    // 0 for more than 128 frames.
    ULONG ProcessBlock(float* const* ppPlanes, ULONG ulFrames);

    ULONG DelayLength() const { return m_ulDelayLength; }
    ULONG Delay(ULONG i) const;
    float Corner() const { return m_fCorner; }
    ULONG Large(ULONG i) const { return m_aulLarge[i]; }

  private:
    CEngineSettings* m_pSettings;
    ULONG m_ulConfigured;
    ULONG m_ulBassOn;
    ULONG m_ulCompensation;
    ULONG m_ulKeepFullRange;
    ULONG m_ulMain;
    ULONG m_ulLfe;
    CAllPassCrossover* m_pCrossovers; // main channels, then the LFE
    float* m_pBands;                  // per channel a high and a low band of 128 floats
    float* m_pDelayLines;             // per main channel
    ULONG m_aulLarge[BASS_MAX_MAIN];
    ULONG m_aulRead[BASS_MAX_MAIN];
    ULONG m_ulDelayLength;
    ULONG m_ulWrite;
    float m_fCorner;
    float m_fRate;
};

IMixerBassManager* CreateBassManager(CEngineSettings* pSettings, ULONG ulSpeakers, ULONG ulLfe, float fCorner,
                                     ULONG ulRate, ULONG ulKeepFullRange, ULONG ulConfigure);
