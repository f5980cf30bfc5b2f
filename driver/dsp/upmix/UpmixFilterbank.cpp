/*
 * Splits a signal into 32 subbands and rebuilds it, 32 samples per call, with one 64-point FFT in
 * each direction. Create and DesignTables both have to run before Analyse or Synthesise. Analyse
 * reads a 512-sample history owned by the caller, while Synthesise keeps its past in a per-channel
 * state, so one object can serve several channels. Both share the same work arrays and must not
 * run at the same time on one object.
 */
#include "UpmixFilterbank.h"

#include <math.h>
#include <string.h>

#include "MathConstants.h"

namespace
{
// Prototype: Kaiser-windowed sinc (beta 9) whose cut-off, 1.131984 x pi / 64, makes adjacent bands
// power-complementary within 0.13 %; its sum is 2^-1/4, so that a round trip scales by 2^-5 / sqrt 2.
const double kKaiserBeta = 9.0;
const double kCutoff = 1.1319838043379986 * kPi / 64.0;
const double kPrototypeSum = 0.84089641525371454; // 2^-0.25

double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; k++)
    {
        // Each term is the previous one times (x / 2k)^2: for x = 9 the first two are 20.25 and
        // about 102.5. The loop stops once a term no longer changes the sum.
        double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
        if (term < 1e-17 * sum)
        {
            break;
        }
    }
    return sum;
}
} // namespace

ULONG CUpmixFilterbank::Create()
{
    // A second call keeps the existing transform instead of allocating another; Free resets the
    // pointer so that Create can run again.
    if (m_pSpec)
    {
        return 1;
    }
    return ippsFFTInitAlloc_C_64fc(&m_pSpec, 6, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate) == ippStsNoErr &&
                   m_pSpec
               ? 1
               : 0;
}

void CUpmixFilterbank::Free()
{
    if (m_pSpec)
    {
        ippsFFTFree_C_64fc(m_pSpec);
        m_pSpec = nullptr;
    }
}

void CUpmixFilterbank::DesignTables()
{
    const double c = (UPMIX_TAPS - 1) / 2.0;
    const double i0 = BesselI0(kKaiserBeta);
    double sum = 0.0;
    for (ULONG n = 0; n < UPMIX_TAPS; n++)
    {
        // The centre, 255.5, falls between two taps, so t is never zero and the sinc division
        // holds. At the end taps r is exactly 1 in size, which leaves a root of 0.
        double t = n - c;
        double sinc = sin(kCutoff * t) / (kPi * t);
        double r = t / c;
        double w = BesselI0(kKaiserBeta * sqrt(1.0 - r * r)) / i0;
        m_adPrototype[n] = sinc * w;
        sum += m_adPrototype[n];
    }
    for (ULONG n = 0; n < UPMIX_TAPS; n++)
    {
        m_adPrototype[n] *= kPrototypeSum / sum;
    }
    for (ULONG m = 0; m < UPMIX_FOLD; m++)
    {
        // Shifts the FFT by half a bin, so that bin k lands on the band centre (k + 1/2) pi / 32.
        m_aFoldTwiddle[m].re = cos(kPi * m / 64.0);
        m_aFoldTwiddle[m].im = -sin(kPi * m / 64.0);
    }
    for (ULONG k = 0; k < UPMIX_BANDS; k++)
    {
        double theta = (k & 1) ? -kPi / 4 : kPi / 4;
        double phi = kPi * (2.0 * k + 1.0) * 511.0 / 128.0; // (L - 1) / (4 M)
        m_aAnalysisTwiddle[k].re = cos(theta - phi);
        m_aAnalysisTwiddle[k].im = sin(theta - phi);
        m_aSynthTwiddle[k].re = cos(theta + phi);
        m_aSynthTwiddle[k].im = sin(theta + phi);
    }
}

void CUpmixFilterbank::Analyse(const double* pHistory, double* pSub)
{
    // Window and fold with the sign of each 64-sample period, then twiddle.
    double u[UPMIX_FOLD];
    for (ULONG m = 0; m < UPMIX_FOLD; m++)
    {
        double v = 0.0;
        for (ULONG j = 0; j < UPMIX_TAPS / UPMIX_FOLD; j++)
        {
            ULONG n = m + UPMIX_FOLD * j;
            double z = m_adPrototype[n] * pHistory[UPMIX_TAPS - 1 - n];
            v += (j & 1) ? -z : z;
        }
        u[m] = v;
    }
    Ipp64fc* a = m_aWork[0];
    Ipp64fc* b = m_aWork[1];
    for (ULONG m = 0; m < UPMIX_FOLD; m++)
    {
        a[m].re = u[m] * m_aFoldTwiddle[m].re;
        a[m].im = u[m] * m_aFoldTwiddle[m].im;
    }
    ippsFFTFwd_CToC_64fc(a, b, m_pSpec, nullptr);
    // s_k = 2 Re(e^(i (theta - phi)) conj(B_k)).
    for (ULONG k = 0; k < UPMIX_BANDS; k++)
    {
        pSub[k] = 2.0 * (m_aAnalysisTwiddle[k].re * b[k].re + m_aAnalysisTwiddle[k].im * b[k].im);
    }
}

void CUpmixFilterbank::Synthesise(const double* pSub, UPMIX_SYNTH_STATE* st, double* pOut)
{
    // V[m] = Re(e^(i pi m / 64) conj(FFT(y_k e^(i (theta + phi)))[m])).
    Ipp64fc* a = m_aWork[0];
    Ipp64fc* b = m_aWork[1];
    for (ULONG k = 0; k < UPMIX_BANDS; k++)
    {
        a[k].re = pSub[k] * m_aSynthTwiddle[k].re;
        a[k].im = pSub[k] * m_aSynthTwiddle[k].im;
    }
    // The work array still holds values from the last transform, and these would leak into the
    // result.
    memset(a + UPMIX_BANDS, 0, (UPMIX_FOLD - UPMIX_BANDS) * sizeof(Ipp64fc));
    ippsFFTFwd_CToC_64fc(a, b, m_pSpec, nullptr);
    // Moving on before writing replaces the oldest of the 16 steps.
    ULONG ulNewest = (st->ulNewest + 1) % UPMIX_SYNTH_STEPS;
    st->ulNewest = ulNewest;
    double* v = st->adV[ulNewest];
    for (ULONG m = 0; m < UPMIX_FOLD; m++)
    {
        // Re((c + i s)(re - i im)) with c + i s = conj of the fold twiddle.
        v[m] = m_aFoldTwiddle[m].re * b[m].re - m_aFoldTwiddle[m].im * b[m].im;
    }
    // x[j] = sum over the last 16 steps q of 2 p[j + 32 q] (-1)^(q / 2) V_(now - q)[j + 32 (q & 1)].
    for (ULONG j = 0; j < UPMIX_BANDS; j++)
    {
        double acc = 0.0;
        for (ULONG q = 0; q < UPMIX_SYNTH_STEPS; q++)
        {
            // For q = 5 this takes the step five back, taps j + 160 and the upper half of its 64
            // values, with a plus sign.
            const double* vq = st->adV[(ulNewest + UPMIX_SYNTH_STEPS - q) % UPMIX_SYNTH_STEPS];
            double t = m_adPrototype[j + UPMIX_BANDS * q] * vq[j + UPMIX_BANDS * (q & 1)];
            acc += (q & 2) ? -t : t;
        }
        pOut[j] = 2.0 * acc;
    }
}
