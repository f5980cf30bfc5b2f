// Ten-band graphic equaliser and band level meter: each channel runs through a parallel bank of ten fixed
// second-order band-pass resonators; the output is the input plus each band weighted by the channel's
// band gain. The same bank measures the band levels, held at their peak over the last 20 blocks.
#pragma once

#include "MixerEffects.h"

enum : ULONG
{
    EQ_LANES = 12, // ten bands and two spare lanes for the four-lane kernel
    EQ_BAND_COUNT = 10,
    EQ_MAX_CHANNELS = 8,
    EQ_HISTORY_BLOCKS = 20,
    EQ_LFE_PLANE = 5,
};

// Band k: w[n] = x[n] - A_k w[n-1] - B_k w[n-2], band signal w[n] - w[n-2]; C_k its weight.
struct EqBandTable
{
    float A[EQ_LANES];
    float B[EQ_LANES];
    float C[EQ_LANES];
};
extern const EqBandTable kEqBands;

// One channel's bank: coefficients and two history rows, twelve lanes each.
struct EqChannelState
{
    float afCoef[EQ_LANES];
    float afW1[EQ_LANES];
    float afW2[EQ_LANES];
};

// The kernels per processor family: one plane in place; raise afPeak (twelve lanes) to each band
// signal's largest value; when bApply, add the weighted bands to the samples.
void EqualizeScalar(EqChannelState* pState, float* pPlane, ULONG ulFrames, BOOL bApply, float* pfPeak);
void EqualizeSse2(EqChannelState* pState, float* pPlane, ULONG ulFrames, BOOL bApply, float* pfPeak);

class CGraphicEqualizer final : public IMixerEqualizer
{
  public:
    CGraphicEqualizer();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // (the mixer's eight planes, channel count, engine, vector flag).
    void Init(float* const* ppPlanes, ULONG ulChannels, CEngineSettings* pSettings, ULONG ulVector);
    void ResetLevels() override;
    void Process(ULONG ulFrames) override;
    void Destroy() override { delete this; }

    const LONG* Meter() const { return m_alMeter; }
    float Coefficient(ULONG c, ULONG k) const { return m_aState[c].afCoef[k]; }

  private:
    void UpdateCoefficients();

    ULONG m_ulChannels;
    EqChannelState m_aState[EQ_MAX_CHANNELS];
    float* m_apPlanes[EQ_MAX_CHANNELS];
    LONG m_alHistory[EQ_BAND_COUNT][EQ_HISTORY_BLOCKS];
    LONG m_alMeter[EQ_BAND_COUNT];
    ULONG m_ulHistoryIndex;
    ULONG m_ulVector;
    CEngineSettings* m_pSettings;
};

IMixerEqualizer* CreateGraphicEqualizer(CSoundEngine* pEngine, float* const* ppPlanes, ULONG ulChannels);
