// Fifth-order power-complementary crossover: a second- and a third-order all-pass whose half sum is the
// low band and half difference the high band, warped from a half-band prototype to the corner frequency.
#pragma once

#include "EngineCom.h"

class CAllPassCrossover
{
  public:
    // Design, then clear the history.
    void Init(double dCorner, double dRate);
    // New coefficients; the history stays.
    void Design(double dCorner, double dRate);
    void Process(const float* pIn, float* pHigh, float* pLow, ULONG ulCount);

    double Warp() const { return m_c; }
    // a1, b1 of the second-order all-pass; a2, b2, d2 of the third-order one.
    void Coefficients(double* pd) const;

  private:
    double m_c;
    double m_a1, m_b1;
    double m_a2, m_b2, m_d2;
    // x'[n-1], x'[n-2], x'[n-3]; y1[n-1], y1[n-2]; y2[n-1], y2[n-2], y2[n-3].
    double m_x1, m_x2, m_x3;
    double m_y11, m_y12;
    double m_y21, m_y22, m_y23;
};
