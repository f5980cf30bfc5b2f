// Numeric stages of the output mixer: level conversions, rounding, the gain stage with its peak limiter
// and volume ramps, vocal cancel and the 2x upsampler. Planes are 32-bit floats at 16-bit scale.
#pragma once

#include "EngineCom.h"

enum : ULONG
{
    GAIN_STAGE_CHANNELS = 8,
    GAIN_STAGE_HISTORY = 10,
    UPSAMPLE2X_HISTORY = 12,
};

// 16.16 dB to a linear gain with 1024 = 0 dB: 0 at -100 dB and below, 14464 at +23 dB and above.
LONG DbToGainQ10(LONG lLevel);
// Linear amplitude to hundredths of a dB, cut toward zero; -10000 at 0.00001 and below (and for NaN).
LONG LinearToMillibels(float fValue);
// The fixed-point reverb's rounding: limited to -32763..32763, nearest even, negative values cut by one.
SHORT RoundToInt16(float fValue);

// Vocal cancel on a pair; level 0 leaves the pair untouched.
void VocalCancelPair(float* pA, float* pB, ULONG ulFrames, ULONG ulLevel);

// Half-band 2x interpolation of one plane. pIn has UPSAMPLE2X_HISTORY samples of history before index 0,
// which are replaced by the block's last samples; pOut receives 2 x ulFrames samples.
void Upsample2x(float* pIn, float* pOut, ULONG ulFrames);
inline constexpr float kUpsample2xTaps[6] = {-0.0021246f, 0.0114588f,  -0.0333623f,
                                             0.0784434f,  -0.1792272f, 0.6249558f};

// Zeroes a short plane by vector stores (a string store's start-up costs more than the stores).
void ClearPlane(float* pPlane, ULONG ulFrames);

// The vector forms of PlanePeak and CGainStage::Apply: none, SSE, or AVX2 inside the pass's save of the
// AVX state (the SSE form's bits).
enum : ULONG
{
    MIXER_VECTOR_NONE = 0,
    MIXER_VECTOR_SSE = 1,
    MIXER_VECTOR_AVX2 = 2,
};

// Largest magnitude of a plane; the vector forms look at whole groups of four only.
float PlanePeak(const float* pPlane, ULONG ulFrames, ULONG ulVector);

// Volume ramp of one plane. The step is kept per channel and recomputed only when the target changes,
// so a ramp takes its full length (64 samples falling, 4096 rising) over as many blocks as it needs.
struct RampState
{
    float fCurrent;
    float fTarget;
    float fStep;
    float fStepTarget; // the target the step was computed for
    ULONG ulStepValid;
};
void RampReset(RampState* pRamp, float fGain);
void RampApply(RampState* pRamp, float* pPlane, ULONG ulFrames, BOOL bVector);

// Channel gains, ten-block peak history, the limiter and the ramps of up to eight output channels.
class CGainStage
{
  public:
    CGainStage();

    // The channel levels (16.16 dB, plane order) become linear gains.
    void SetLevels(const LONG* plLevels, ULONG ulChannels);
    // Ramps start at the channel gains (no fade at start).
    void StartRamps(ULONG ulChannels);
    // Peaks, the limiter's targets and the ramps over ulChannels planes of ulFrames samples.
    void Apply(float* const* ppPlanes, ULONG ulChannels, ULONG ulFrames, BOOL bLimit, ULONG ulVector);

    float Gain(ULONG i) const { return m_afGain[i]; }
    float CurrentGain(ULONG i) const { return m_aRamp[i].fCurrent; }
    float TargetGain(ULONG i) const { return m_aRamp[i].fTarget; }
    SHORT PeakLevel(ULONG i) const { return m_asPeakLevel[i]; }
    ULONG Limited(ULONG i) const { return m_aulLimited[i]; }

  private:
    float m_afGain[GAIN_STAGE_CHANNELS];
    RampState m_aRamp[GAIN_STAGE_CHANNELS];
    float m_afPeak[GAIN_STAGE_CHANNELS];
    float m_afHistory[GAIN_STAGE_CHANNELS][GAIN_STAGE_HISTORY];
    SHORT m_asPeakLevel[GAIN_STAGE_CHANNELS];
    ULONG m_aulLimited[GAIN_STAGE_CHANNELS];
    ULONG m_ulHistoryIndex;
};
