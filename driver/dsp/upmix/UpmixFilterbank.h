// 32-band cosine-modulated filterbank of the upmixer (pseudo-QMF): a 512-tap low-pass prototype, modulated
// by cos(pi / 32 (k + 1/2)(n - 511/2) +- (-1)^k pi / 4) for analysis and synthesis. The cosine modulation
// of each 32-sample step is a 64-point complex FFT of the kit with a twiddle before and after it. Analysis
// then synthesis gives the input back delayed by 480 samples and scaled by 2^-5 / sqrt 2.
#pragma once

#include <ipps.h>

#include "EngineCom.h"

enum : ULONG
{
    UPMIX_BANDS = 32,
    UPMIX_TAPS = 512,
    UPMIX_FOLD = 64,
    UPMIX_SYNTH_STEPS = UPMIX_TAPS / UPMIX_BANDS, // 16
    UPMIX_BANK_DELAY = UPMIX_TAPS - UPMIX_BANDS,  // 480
};

// One output channel's synthesis history: the last 16 steps' 64-value modulations.
struct UPMIX_SYNTH_STATE
{
    double adV[UPMIX_SYNTH_STEPS][UPMIX_FOLD];
    ULONG ulNewest;
};

class CUpmixFilterbank
{
  public:
    // The kit's 64-point transform; 0 when the kit has no memory.
    ULONG Create();
    void Free();
    // The prototype and the twiddles (floating point: inside the caller's save bracket).
    void DesignTables();

    // 32 subband samples of the step whose newest input sample is pHistory[511] (pHistory[511 - n] is
    // x[t - n]).
    void Analyse(const double* pHistory, double* pSubbands);
    // 32 output samples from this step's subbands.
    void Synthesise(const double* pSubbands, UPMIX_SYNTH_STATE* pState, double* pOut);

    const double* Prototype() const { return m_adPrototype; }

  private:
    IppsFFTSpec_C_64fc* m_pSpec = nullptr;
    double m_adPrototype[UPMIX_TAPS];
    Ipp64fc m_aFoldTwiddle[UPMIX_FOLD];      // e^(-i pi m / 64)
    Ipp64fc m_aAnalysisTwiddle[UPMIX_BANDS]; // e^(i (theta_k - phi_k))
    Ipp64fc m_aSynthTwiddle[UPMIX_BANDS];    // e^(i (theta_k + phi_k))
    Ipp64fc m_aWork[2][UPMIX_FOLD];
};
