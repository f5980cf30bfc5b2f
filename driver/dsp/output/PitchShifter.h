// Pitch shifter of 2, 4, 6 or 8 channels by whole semitones (-12..+12) at an unchanged duration: each block
// is resampled by the pitch ratio with linear interpolation, then whole pitch periods (found by a minimum
// mean-square-difference search on the first channel) are dropped or repeated with a one-period linear
// cross-fade. 16-bit fixed point throughout; the output lags the input by the analysis length A.
#pragma once

#include "MixerEffects.h"

enum : ULONG
{
    PITCH_MAX_CHANNELS = 8,
};
inline constexpr LONG PITCH_MAX_KEY = 12;

// 65536 x 2^(k / 12) for k = -12..12 (k = -11 and +11 one above the rounded value).
extern const ULONG kPitchRatio[2 * PITCH_MAX_KEY + 1];

class CPitchShifter final : public IMixerPitchShifter
{
  public:
    explicit CPitchShifter(CSoundEngine* pEngine);
    ~CPitchShifter();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // 1 when ready; 0 for a channel count other than 2, 4, 6, 8, a block limit of 0 or without memory.
    // Quality 1: periods of 500 to 750 samples, else 300 to 450. Takes the engine's key-shift level.
    ULONG Init(ULONG ulChannels, ULONG ulBlockLimit, ULONG ulQuality);
    // Silent and unshifted; the first A output samples are silence.
    void Reset();
    // Clamped to -12..12, taken at the next block.
    void SetKeyShift(LONG lSemitones) override;
    // n frames in place; more than the block limit are taken in pieces of the limit. Returns n.
    ULONG ProcessFloat(float* const* ppPlanes, ULONG ulFrames);
    ULONG ProcessInt16(SHORT* const* ppPlanes, ULONG ulFrames);
    void FreeBuffers();

    void Process(float* const* ppPlanes, ULONG ulFrames) override { ProcessFloat(ppPlanes, ulFrames); }
    void Destroy() override { delete this; }

    ULONG AnalysisLength() const { return m_ulAnalysis; }
    LONG Key() const { return m_lKey; }
    LONG RequestedKey() const { return m_lRequestedKey; }
    ULONG Period() const { return m_ulPeriod; }
    ULONG SpliceCount() const { return m_ulSplices; }
    // The period search over the first channel's analysis area from sample p (exposed for tests).
    ULONG FindPeriod(ULONG ulStart) const;

  private:
    // Steps 1 and 3-5 of a block whose n samples are already behind each channel's history.
    void ShiftBlock(ULONG n);
    void TimeCorrection();
    // Appends up to ulCount samples of every channel's analysis area from p to its output area.
    ULONG CopyOut(ULONG p, ULONG ulCount);
    // Cross-fade of d samples from a into b (offsets into the analysis area) to the output area.
    ULONG FadeOut(ULONG a, ULONG b, ULONG d);
    ULONG OutputRoom() const { return m_ulOutputLength - m_ulOutputFill; }

    CSoundEngine* m_pEngine;
    SHORT* m_psMemory;
    SHORT* m_apsInput[PITCH_MAX_CHANNELS]; // the 2 history samples come just before
    SHORT* m_apsAnalysis[PITCH_MAX_CHANNELS];
    SHORT* m_apsOutput[PITCH_MAX_CHANNELS];
    SHORT m_asLast[PITCH_MAX_CHANNELS]; // last sample given out per channel
    ULONG m_ulChannels;
    ULONG m_ulBlockLimit;
    ULONG m_ulAnalysis;
    ULONG m_ulOutputLength;
    ULONG m_ulWords;
    ULONG m_ulReady;
    LONG m_lPhase; // 16.16 in the current block; the integer part may point into the history
    ULONG m_ulInputCount;
    ULONG m_ulAnalysisFill;
    ULONG m_ulOutputFill;
    LONG m_lKey;
    volatile LONG m_lRequestedKey;
    ULONG m_ulRatio;   // 16.16
    ULONG m_ulInverse; // 2^31 / ratio
    ULONG m_ulMinPeriod;
    ULONG m_ulMaxPeriod;
    ULONG m_ulSpliceDistance;
    ULONG m_ulPeriod;
    ULONG m_ulPending; // straight copy before the next splice
    ULONG m_ulSplices;
};

IMixerPitchShifter* CreatePitchShifter(CSoundEngine* pEngine, ULONG ulChannels, ULONG ulBlockLimit,
                                       ULONG ulQuality);
