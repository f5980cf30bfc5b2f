/*
 * Splits a sample stream into a high and a low band by running it through two recursive all-pass
 * filters and taking half their difference and half their sum. Init must come before Process,
 * which carries the filter history from block to block; Design alone retunes a running filter.
 */
#include "AllPassCrossover.h"

#include <math.h>

#include "MathConstants.h"

namespace
{
const double kGuard = 0.00001; // keeps the recursions out of denormals
} // namespace

void CAllPassCrossover::Init(double dCorner, double dRate)
{
    Design(dCorner, dRate);
    m_x1 = m_x2 = m_x3 = 0.0;
    m_y11 = m_y12 = 0.0;
    m_y21 = m_y22 = m_y23 = 0.0;
}

void CAllPassCrossover::Design(double f, double fs)
{
    // Prototype at fs/4: A1 = (0.12 + z^-2) / (1 + 0.12 z^-2), A2 = z^-1 (0.5545 + z^-2) / (1 + 0.5545 z^-2),
    // moved to f by z^-1 -> (z^-1 - c) / (1 - c z^-1).
    double c = sin(kPi * (0.25 - f / fs)) / sin(kPi * (0.25 + f / fs));
    double d = c * c;
    double e = 1.0 / (0.12 * d + 1.0);
    m_c = c;
    m_a1 = e * (d + 0.12);
    m_b1 = -2.24 * c * e;
    double g = 1.0 / (0.5545 * d + 1.0);
    m_a2 = -c * (d + 0.5545) * g;
    m_b2 = (4.109 * d + 0.5545) * g;
    m_d2 = -c * (0.5545 * d + 4.109) * g;
}

void CAllPassCrossover::Coefficients(double* pd) const
{
    pd[0] = m_a1, pd[1] = m_b1, pd[2] = m_a2, pd[3] = m_b2, pd[4] = m_d2;
}

void CAllPassCrossover::Process(const float* pIn, float* pHigh, float* pLow, ULONG ulCount)
{
    double x1 = m_x1, x2 = m_x2, x3 = m_x3;
    double y11 = m_y11, y12 = m_y12;
    double y21 = m_y21, y22 = m_y22, y23 = m_y23;
    for (ULONG i = 0; i < ulCount; i++)
    {
        double x = static_cast<double>(pIn[i]) + kGuard;
        // The feedback terms reuse the feedforward coefficients in reverse order, which holds both
        // filters at unit gain at all frequencies.
        double y1 = m_a1 * x + m_b1 * x1 + x2 - m_b1 * y11 - m_a1 * y12;
        double y2 = m_a2 * x + m_b2 * x1 + m_d2 * x2 + x3 - m_d2 * y21 - m_b2 * y22 - m_a2 * y23;
        x3 = x2, x2 = x1, x1 = x;
        y12 = y11, y11 = y1;
        y23 = y22, y22 = y21, y21 = y2;
        // Both filters have gain 1 at DC, so the guard settles out of the high band and stays in
        // the low one as 0.00001.
        pHigh[i] = static_cast<float>((y1 - y2) * 0.5);
        pLow[i] = static_cast<float>((y1 + y2) * 0.5);
    }
    m_x1 = x1, m_x2 = x2, m_x3 = x3;
    m_y11 = y11, m_y12 = y12;
    m_y21 = y21, m_y22 = y22, m_y23 = y23;
}
