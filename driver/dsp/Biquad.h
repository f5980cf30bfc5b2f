// The two second-order section runners. They are not interchangeable: each keeps its own structure,
// precision and rounding, so the effects built on them keep their output.
#pragma once

// Transposed direct form II over float, coefficients b[0..2] and a[0..1] (a0 = 1), state st[0..1]; skips the
// arithmetic while input and state are all zero.
inline float RunBiquadTdf2(float x, const float* b, const float* a, float* st)
{
    if (x == 0.0f && st[0] == 0.0f && st[1] == 0.0f)
    {
        return 0.0f;
    }
    float y = b[0] * x + st[0];
    st[0] = b[1] * x - a[0] * y + st[1];
    st[1] = b[2] * x - a[1] * y;
    return y;
}

// Direct form I over double (a0 = 1).
struct BIQUAD_DF1
{
    double b0, b1, b2, a1, a2;
};

struct BIQUAD_DF1_STATE
{
    double x1, x2, y1, y2;
};

inline double RunBiquadDf1(const BIQUAD_DF1& s, BIQUAD_DF1_STATE& st, double x)
{
    double y = s.b0 * x + s.b1 * st.x1 + s.b2 * st.x2 - s.a1 * st.y1 - s.a2 * st.y2;
    st.x2 = st.x1;
    st.x1 = x;
    st.y2 = st.y1;
    st.y1 = y;
    return y;
}
