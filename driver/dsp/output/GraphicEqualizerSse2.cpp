// Four-lane single-precision kernel of the graphic equaliser: three steps of four bands per sample.
#include <emmintrin.h>

#include "GraphicEqualizer.h"

// Keeps the filter state in local vectors during the block. Arithmetic is single precision where
// EqualizeScalar uses double for its sums, so the two can differ slightly in rounding.
void EqualizeSse2(EqChannelState* s, float* pPlane, ULONG n, BOOL bApply, float* pfPeak)
{
    const __m128 kTiny = _mm_set1_ps(1e-12f);
    __m128 a[3], b[3], g[3], w1[3], w2[3], peak[3];
    for (int q = 0; q < 3; q++)
    {
        a[q] = _mm_loadu_ps(kEqBands.A + 4 * q);
        b[q] = _mm_loadu_ps(kEqBands.B + 4 * q);
        g[q] = _mm_loadu_ps(s->afCoef + 4 * q);
        w1[q] = _mm_loadu_ps(s->afW1 + 4 * q);
        w2[q] = _mm_loadu_ps(s->afW2 + 4 * q);
        peak[q] = _mm_loadu_ps(pfPeak + 4 * q);
    }
    // Spare lanes carry no coefficient.
    g[2] = _mm_and_ps(g[2], _mm_castsi128_ps(_mm_set_epi32(0, 0, -1, -1)));
    for (ULONG i = 0; i < n; i++)
    {
        // The offset enters the filters but not the plane; during silence it keeps the recursion
        // from decaying into slow denormal numbers.
        __m128 x = _mm_add_ps(_mm_set1_ps(pPlane[i]), kTiny);
        __m128 acc = _mm_setzero_ps();
        for (int q = 0; q < 3; q++)
        {
            __m128 w = _mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(a[q], w1[q])), _mm_mul_ps(b[q], w2[q]));
            __m128 band = _mm_sub_ps(w, w2[q]);
            w2[q] = w1[q];
            w1[q] = w;
            // Lane 0 gathers bands 0, 4 and 8, lane 1 bands 1, 5 and 9, and so on; the four lanes
            // are added up below.
            acc = _mm_add_ps(acc, _mm_mul_ps(g[q], band));
            peak[q] = _mm_max_ps(peak[q], band);
        }
        if (bApply)
        {
            float af[4];
            _mm_storeu_ps(af, acc);
            pPlane[i] = pPlane[i] + ((af[0] + af[1]) + (af[2] + af[3]));
        }
    }
    for (int q = 0; q < 3; q++)
    {
        // Without this write-back the next block would start from stale state and click.
        _mm_storeu_ps(s->afW1 + 4 * q, w1[q]);
        _mm_storeu_ps(s->afW2 + 4 * q, w2[q]);
        _mm_storeu_ps(pfPeak + 4 * q, peak[q]);
    }
}
