// Upmixer of the stereo bus for 5.1 and 7.1 outputs: both inputs are split into 32 subbands, the energy's
// division between left and right and between sum and difference is measured for the whole signal and
// per group of subbands, every output channel's subbands are mixed from the two inputs with gains
// interpolated from a steering grid, and each output is resynthesised; a preset then moves level between
// the front and the surrounds.
#pragma once

#include "UpmixEffects.h"
#include "UpmixFilterbank.h"

class CEngineSettings;

enum : ULONG
{
    UPMIX_FRAMES = 128,
    UPMIX_STEP = 32,
    UPMIX_GROUPS = 13,
    UPMIX_MAX_PRESET = 14,
    UPMIX_NEUTRAL_PRESET = 7,
    UPMIX_DOMINANCE_STEPS = 80,
};

// Output signals of the grid, in its order: left, centre, right, first surround, back, second surround.
enum : ULONG
{
    UPMIX_OUT_LEFT,
    UPMIX_OUT_CENTRE,
    UPMIX_OUT_RIGHT,
    UPMIX_OUT_SURROUND1,
    UPMIX_OUT_BACK,
    UPMIX_OUT_SURROUND2,
    UPMIX_GRID_OUTPUTS,
    UPMIX_OUT_BACK2 = UPMIX_GRID_OUTPUTS, // the back's second half on 7.1
    UPMIX_SYNTH_CHANNELS,
};

struct UPMIX_STEERING
{
    double lr, fb;
};

class CUpmixer final : public IUpmixerUnit
{
  public:
    // Output layout 3 to 7 (the engine uses 5 and 7) and the mix rate.
    CUpmixer(CSoundEngine* pEngine, ULONG ulLayout, ULONG ulRate);
    ~CUpmixer();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // The kit's transform; 0 without memory.
    ULONG Create();
    // Type 1, 2 or 3 (anything else counts as 1); reconfigures only on a change.
    void SetType(ULONG ulType) override;
    // A level that is not finite is ignored.
    void SetLevel(float fLevel) override;
    void SetPreset(ULONG ulPreset) override;
    void Process(const float* const* ppIn, float* const* ppPlanes) override;
    void Destroy() override { delete this; }

    ULONG Configured() const { return m_ulConfigured; }
    ULONG Type() const { return m_ulType; }
    double CentreGain() const { return m_dCentreGain; }
    float Level() const { return m_fLevel; }
    void PresetGains(double* pA, double* pB, double* pC) const { *pA = m_dA, *pB = m_dB, *pC = m_dC; }
    UPMIX_STEERING Broadband() const { return m_Broadband; }
    UPMIX_STEERING Group(ULONG g) const { return m_aGroup[g]; }
    ULONG DominanceRun() const { return m_ulDominanceRun; }
    // New weights: the broadband |L| and |R|, sum and difference, steering and slow level; the groups'.
    void Smoothing(double* pBroadband, double* pGroups) const
    {
        pBroadband[0] = m_dBroadLevel, pBroadband[1] = m_dBroadSumDiff, pBroadband[2] = m_dBroadSteer,
        pBroadband[3] = m_dSlow;
        for (ULONG g = 0; g < UPMIX_GROUPS; g++)
        {
            pGroups[g] = m_adGroupNew[g];
        }
    }
    // The grid's 12 gains at (lr, fb) by bilinear interpolation.
    void Gains(double lr, double fb, double* pGains) const;

    // Steering from two smoothed measures: s = 1 - (y + 4) / (x + 4) when x >= y, else (x + 4) / (y + 4) - 1.
    static double Steer(double x, double y);

  private:
    void Reconfigure();
    void LoadGrid();
    void LoadSmoothing();
    // The fb < 0 reshaping (with the smoothed difference) and the limits.
    static void Reshape(UPMIX_STEERING* p, double dDifference);
    // One step of UPMIX_STEP samples: the steps below in order, then the preset stage.
    void Step(const float* pL, const float* pR, float* const* ppPlanes, ULONG ulAt);
    void MeasureBroadband(const float* pL, const float* pR, ULONG ulAt);
    UPMIX_STEERING SteerBroadband();
    void SteerGroups(UPMIX_STEERING* pOwn);
    void TrackDominance(UPMIX_STEERING* pOwn);
    void OutputSubbands(const UPMIX_STEERING* pOwn, const UPMIX_STEERING& broad);
    void Synthesise(float* const* ppPlanes, ULONG ulAt);
    void PresetStage(float* const* ppPlanes, ULONG ulAt);
    BOOL HasPlane(ULONG ulPlane) const;

    CSoundEngine* m_pEngine;
    ULONG m_ulConfigured;
    ULONG m_ulRate;
    ULONG m_ulLayout;
    ULONG m_ulType;
    ULONG m_ulPreset;
    double m_dCentreGain;
    float m_fLevel;
    double m_dA, m_dB, m_dC;

    // Smoothing: new weights of the broadband measures (|L|, |R|, sum, difference), of the group measures
    // (normal and dominated sets) and of the slow level behind the group selection.
    double m_dBroadLevel, m_dBroadSumDiff, m_dBroadSteer, m_dSlow;
    double m_adGroupNew[UPMIX_GROUPS];
    double m_adGroupDominated[UPMIX_GROUPS];

    double m_adGrid[3][3][12]; // [fb +1, 0, -1][lr +1, 0, -1]

    // Measures and steering.
    double m_adBroad[4];
    UPMIX_STEERING m_Broadband;
    double m_adGroupMeasure[UPMIX_GROUPS][4]; // |L - R|, |L + R|, |L|, |R|
    double m_adGroupLevel[UPMIX_GROUPS];      // slow |L| + |R|
    UPMIX_STEERING m_aGroup[UPMIX_GROUPS];
    ULONG m_aulDominated[UPMIX_DOMINANCE_STEPS];
    ULONG m_ulCycle;
    ULONG m_ulDominanceRun;

    CUpmixFilterbank m_Bank;
    double m_adHistory[2][UPMIX_TAPS];
    double m_adSub[2][UPMIX_BANDS];
    double m_adOutSub[UPMIX_SYNTH_CHANNELS][UPMIX_BANDS];
    double m_adOut[UPMIX_SYNTH_CHANNELS][UPMIX_STEP];
    UPMIX_SYNTH_STATE m_aSynth[UPMIX_SYNTH_CHANNELS];
};

IUpmixerUnit* CreateUpmixer(CSoundEngine* pEngine, ULONG ulOutputMode, ULONG ulRate);
