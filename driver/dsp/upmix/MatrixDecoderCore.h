// Core of the active matrix decoder: double precision, steps of 8 samples, driven by a command word and
// a parameter block. The two inputs are weighted and cross-mixed, band-limited for the control path, their
// sum and difference followed by envelope detectors; once per step the direction estimates steer the
// output matrix over the steering tables, and the coefficients are interpolated per sample.
#pragma once

#include "Biquad.h"
#include "EngineCom.h"

enum : ULONG
{
    MATRIX_STEP = 8,
    MATRIX_SLOTS = 8,
    MATRIX_ALIGN_RING = 2048,
    MATRIX_COMMAND_RESET = 0,
    MATRIX_COMMAND_DECODE = 10,
};

// Output slots: 0 left, 1 centre, 2 right, 3 left surround, 4 right surround, 5 unused, 6 left back,
// 7 right back.
struct MATRIX_CORE_PARAMS
{
    ULONG ulWord1; // bits 0-4 channel code (bits 0-3 the layout), 5-11 mode (5-8 read), 12-14 rate code
    ULONG ulWord2; // bits 0-2 further control bits, 3 control flag, 4-7 control B, 8-11 control A, 12 host
    ULONG ulSteps;
    double dGain;
    const double* apIn[2];
    ULONG ulInStride;
    double* apOut[MATRIX_SLOTS];
    ULONG ulOutStride;
};

struct MATRIX_COMMAND_RESULT
{
    LONG lFirst;
    LONG lSecond;
};

// The decoder's context besides the parameter block: the engine switches that the mode table reads.
struct MATRIX_CORE_CONTEXT
{
    ULONG ulSecondary;         // the decoder of the multichannel bus's surround pair
    ULONG ulInvertTwoSpeakers; // mode 2: two speakers, virtual speaker and the matrix option word on
};

// Log-domain level helpers of the steering (exposed for tests): Lg(x) = log2(x) / 16 limited to -1..0,
// Ex(y) = 2^(16 y) limited to 2^-16..0.999969, both by their low-order polynomials.
double MatrixLg(double x);
double MatrixEx(double y);

class CMatrixDecoderCore
{
  public:
    // Designs the rate's constants; the first decode initialises the state.
    void Init(ULONG ulRate);
    MATRIX_COMMAND_RESULT Command(ULONG ulCommand, const MATRIX_CORE_PARAMS* pParams,
                                  const MATRIX_CORE_CONTEXT& context);

    // State after the last decode (tests).
    double SteeringLr() const { return m_g; }
    double SteeringFb() const { return m_h; }
    double InputWeight(ULONG i) const { return m_adWeight[i]; }
    ULONG TableSet() const { return m_ulTableSet; }
    ULONG Layout() const { return m_ulLayout; }
    double CrossMix(ULONG i) const { return i == 0 ? m_dCrossE : m_dCrossD; }
    const double* Coefficients() const { return m_adCoef; }

    static ULONG SlotsOfLayout(ULONG ulLayout); // bit mask of the slots a layout writes

  private:
    using SECTION = BIQUAD_DF1;
    using SECTION_STATE = BIQUAD_DF1_STATE;
    void Reinitialise();
    void Prepare(const MATRIX_CORE_PARAMS* p, const MATRIX_CORE_CONTEXT& context);
    void DecodeStep(const MATRIX_CORE_PARAMS* p, ULONG ulStep);
    // Once per step: the steps below in order.
    void UpdateSteering();
    void EstimateDirection();
    void UpdateLeaks();
    void UpdateRearBias();
    void SteeringWeights(double* pWeights) const;
    void NextCoefficients(const double* pWeights);
    void AdaptInputWeights();

    // Rate constants.
    ULONG m_ulRate;
    SECTION m_aFilter[2]; // control path: high-pass, then low-pass
    SECTION m_MonoSurround;
    double m_dFollowA, m_dFollowB;
    double m_dSmoothA, m_dSmoothB;
    double m_dSurroundA; // first-order surround low-pass
    double m_dAdaptStep;
    ULONG m_ulHoldSteps;
    ULONG m_ulDelay; // audio path behind the control path

    // Configuration of the current block.
    ULONG m_ulNeedsInit;
    ULONG m_ulLayout;
    ULONG m_ulMode;
    ULONG m_ulFixedWeights;
    ULONG m_ulSurround;
    ULONG m_ulTableSet;
    ULONG m_ulInvert;
    ULONG m_ulFlag;
    ULONG m_ulControlA;
    ULONG m_ulControlB;
    ULONG m_ulHost;
    ULONG m_ulSlotCount;
    double m_dGain;
    double m_dCrossE, m_dCrossD;
    double m_dAWeight;    // control A's weight outside 4..10
    ULONG m_ulFirstOrder; // first-order output filters allowed by control A
    double m_dWidthKeep, m_dWidthSpread;

    // State.
    double m_adWeight[2];
    double m_adLeak[4]; // L, R, S, D
    SECTION_STATE m_aFilterState[2][2];
    double m_adEnvelope[4];
    double m_g, m_h;
    double m_dSideFactor, m_dBackFactor;
    double m_adCoef[10];
    double m_adIncrement[10];
    double m_adSurroundState[MATRIX_SLOTS];
    SECTION_STATE m_MonoState;
    ULONG m_ulHold;
    double m_adRing[2][MATRIX_ALIGN_RING];
    ULONG m_ulRingWrite;
};
