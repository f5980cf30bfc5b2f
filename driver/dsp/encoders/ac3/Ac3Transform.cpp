// AC-3 encoder: the KBD-windowed MDCT (one 512-point or two interleaved 256-point transforms), each a
// DCT-IV through an N/4-point complex FFT of the kit, and the exponents with their strategy.

#include "Ac3Encoder.h"

#include "Ac3Tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
inline SHORT MinS(SHORT a, SHORT b)
{
    return a < b ? a : b;
}
} // namespace

// out[k * stride] = -2 / (2M) * sum v[n] cos(pi / M (n + 1/2)(k + 1/2)), k < M: the MDCT of 2M samples in the
// coded scale. Even outputs are the real parts, odd ones (from the top) the imaginary parts of an M/2-point
// complex FFT between two rotations by pi (8n + 1) / (8M); the kit's FFT divides by M/2, hence the -1/2.
VOID CAc3Encoder::Dct4(const double* pIn, ULONG ulPoints, double* pOut, ULONG ulOutStride)
{
    const ULONG half = ulPoints / 2;
    const double* pCos = ulPoints == 256 ? ac3::kTwiddleCos256 : ac3::kTwiddleCos128;
    const double* pSin = ulPoints == 256 ? ac3::kTwiddleSin256 : ac3::kTwiddleSin128;
    ULONG n = 0;
#if defined(__SSE2__)
    // Two points at a time: the real parts from the front (every other sample), the imaginary parts from the
    // back.
    for (; n < half; n += 2)
    {
        const __m128d re = _mm_unpacklo_pd(_mm_loadu_pd(pIn + 2 * n), _mm_loadu_pd(pIn + 2 * n + 2));
        const __m128d im = _mm_unpackhi_pd(_mm_loadu_pd(pIn + ulPoints - 2 - 2 * n),
                                           _mm_loadu_pd(pIn + ulPoints - 4 - 2 * n));
        const __m128d c = _mm_loadu_pd(pCos + n), s = _mm_loadu_pd(pSin + n);
        const __m128d a = _mm_add_pd(_mm_mul_pd(re, c), _mm_mul_pd(im, s));
        const __m128d b = _mm_sub_pd(_mm_mul_pd(im, c), _mm_mul_pd(re, s));
        _mm_store_pd(&m_FftIn[n].re, _mm_unpacklo_pd(a, b));
        _mm_store_pd(&m_FftIn[n + 1].re, _mm_unpackhi_pd(a, b));
    }
#endif
    for (; n < half; ++n)
    {
        const double re = pIn[2 * n];
        const double im = pIn[ulPoints - 1 - 2 * n];
        m_FftIn[n].re = re * pCos[n] + im * pSin[n];
        m_FftIn[n].im = im * pCos[n] - re * pSin[n];
    }
    ippsFFTFwd_CToC_64fc(m_FftIn, m_FftOut, ulPoints == 256 ? m_pFft128 : m_pFft64, nullptr);
    ULONG k = 0;
#if defined(__SSE2__)
    const __m128d minusHalf = _mm_set1_pd(-0.5), plusHalf = _mm_set1_pd(0.5);
    for (; k < half; k += 2)
    {
        const __m128d x0 = _mm_load_pd(&m_FftOut[k].re), x1 = _mm_load_pd(&m_FftOut[k + 1].re);
        const __m128d re = _mm_unpacklo_pd(x0, x1), im = _mm_unpackhi_pd(x0, x1);
        const __m128d c = _mm_loadu_pd(pCos + k), s = _mm_loadu_pd(pSin + k);
        const __m128d a = _mm_mul_pd(minusHalf, _mm_add_pd(_mm_mul_pd(re, c), _mm_mul_pd(im, s)));
        const __m128d b = _mm_mul_pd(plusHalf, _mm_sub_pd(_mm_mul_pd(im, c), _mm_mul_pd(re, s)));
        _mm_storel_pd(pOut + 2 * k * ulOutStride, a);
        _mm_storeh_pd(pOut + (2 * k + 2) * ulOutStride, a);
        _mm_storel_pd(pOut + (ulPoints - 1 - 2 * k) * ulOutStride, b);
        _mm_storeh_pd(pOut + (ulPoints - 3 - 2 * k) * ulOutStride, b);
    }
#endif
    for (; k < half; ++k)
    {
        const double re = m_FftOut[k].re;
        const double im = m_FftOut[k].im;
        pOut[2 * k * ulOutStride] = -0.5 * (re * pCos[k] + im * pSin[k]);
        pOut[(ulPoints - 1 - 2 * k) * ulOutStride] = 0.5 * (im * pCos[k] - re * pSin[k]);
    }
}

namespace
{
// Folds N windowed samples into the N/2 inputs of the DCT-IV that gives their MDCT.
void Fold(const double* x, ULONG ulSamples, double* v)
{
    const ULONG m = ulSamples / 2;
    const ULONG q = m / 2;
    for (ULONG n = 0; n < q; ++n)
        v[n] = -x[3 * q - 1 - n] - x[3 * q + n];
    for (ULONG n = q; n < m; ++n)
        v[n] = x[n - q] - x[3 * q - 1 - n];
}
} // namespace

VOID CAc3Encoder::Transform(Channel& ch, const double* pBlock)
{
    const double* w = ac3::kKbdWindow;
    DECLSPEC_ALIGN(16) double v[AC3_BLOCK_SAMPLES];
    if (!ch.Short)
    {
        // The fold of the windowed 512 samples (previous block, then this one) taken straight from both.
        const double* o = ch.Overlap;
        ULONG n = 0;
#if defined(__SSE2__)
        // Two at a time; the reversed reads swap their pairs.
        const __m128d sign = _mm_set1_pd(-0.0);
        for (; n < 128; n += 2)
        {
            const __m128d a = _mm_loadu_pd(pBlock + 126 - n), b = _mm_loadu_pd(w + 128 + n);
            const __m128d c = _mm_loadu_pd(pBlock + 128 + n), d = _mm_loadu_pd(w + 126 - n);
            const __m128d ab = _mm_xor_pd(_mm_mul_pd(_mm_shuffle_pd(a, a, 1), b), sign);
            _mm_store_pd(v + n, _mm_sub_pd(ab, _mm_mul_pd(c, _mm_shuffle_pd(d, d, 1))));
        }
        for (; n < 256; n += 2)
        {
            const __m128d a = _mm_loadu_pd(o + n - 128), b = _mm_loadu_pd(w + n - 128);
            const __m128d cd = _mm_mul_pd(_mm_loadu_pd(o + 382 - n), _mm_loadu_pd(w + 382 - n));
            _mm_store_pd(v + n, _mm_sub_pd(_mm_mul_pd(a, b), _mm_shuffle_pd(cd, cd, 1)));
        }
#endif
        for (; n < 128; ++n)
            v[n] = -(pBlock[127 - n] * w[128 + n]) - pBlock[128 + n] * w[127 - n];
        for (; n < 256; ++n)
            v[n] = o[n - 128] * w[n - 128] - o[383 - n] * w[383 - n];
        RtlCopyMemory(ch.Overlap, pBlock, sizeof(ch.Overlap));
        Dct4(v, 256, ch.Coef, 1);
        return;
    }

    double* x = m_Work;
    for (ULONG n = 0; n < AC3_BLOCK_SAMPLES; ++n)
    {
        x[n] = ch.Overlap[n] * w[n];
        x[AC3_BLOCK_SAMPLES + n] = pBlock[n] * w[AC3_BLOCK_SAMPLES - 1 - n];
    }
    RtlCopyMemory(ch.Overlap, pBlock, sizeof(ch.Overlap));

    // Two 256-point transforms whose phases are shifted by a quarter period, one each way; the kernel
    // changes sign over a whole period, so the shift is a rotation of the input with the wrapped part
    // negated.
    double y[AC3_BLOCK_SAMPLES];
    const double* x1 = x;
    const double* x2 = x + AC3_BLOCK_SAMPLES;
    for (ULONG m = 0; m < 192; ++m)
        y[m] = x1[m + 64];
    for (ULONG m = 192; m < 256; ++m)
        y[m] = -x1[m - 192];
    Fold(y, 256, v);
    Dct4(v, 128, ch.Coef, 2);
    for (ULONG m = 0; m < 64; ++m)
        y[m] = -x2[m + 192];
    for (ULONG m = 64; m < 256; ++m)
        y[m] = x2[m - 64];
    Fold(y, 256, v);
    Dct4(v, 128, ch.Coef + 1, 2);
}

VOID CAc3Encoder::ComputeExponents(Channel& ch)
{
    // The exponent is the count of leading zeros of the magnitude in 24 bits: for a magnitude in
    // [2^-n-1, 2^-n) it is n, which the double's own exponent gives without a conversion.
    SHORT raw[AC3_BLOCK_SAMPLES + 32];
    ULONG bin = 0;
#if defined(__SSE2__)
    // Eight bins at a time: the upper halves of the clamped doubles hold their exponents.
    const __m128d low = _mm_set1_pd(-1.0), high = _mm_set1_pd(0.99999999);
    const __m128i field = _mm_set1_epi32(0x7FF), bias = _mm_set1_epi32(1022);
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(24);
    for (; bin + 8 <= ch.EndBin; bin += 8)
    {
        __m128i e[2];
        for (ULONG h = 0; h < 2; ++h)
        {
            double* p = ch.Coef + bin + 4 * h;
            const __m128d a = _mm_min_pd(_mm_max_pd(_mm_loadu_pd(p), low), high);
            const __m128d b = _mm_min_pd(_mm_max_pd(_mm_loadu_pd(p + 2), low), high);
            _mm_storeu_pd(p, a);
            _mm_storeu_pd(p + 2, b);
            const __m128i upper =
                _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(a), _mm_castpd_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
            e[h] = _mm_sub_epi32(bias, _mm_and_si128(_mm_srli_epi32(upper, 20), field));
        }
        const __m128i packed = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(e[0], e[1]), zero), top);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(raw + bin), packed);
    }
#endif
    for (; bin < ch.EndBin; ++bin)
    {
        double c = ch.Coef[bin];
        if (c < -1.0)
            c = -1.0;
        if (c > 0.99999999)
            c = 0.99999999;
        ch.Coef[bin] = c;
        ULONGLONG u;
        RtlCopyMemory(&u, &c, sizeof(u));
        const LONG e = 1022 - LONG((u >> 52) & 0x7FF);
        raw[bin] = SHORT(e < 0 ? 0 : e > 24 ? 24 : e);
    }

    // One exponent for bin 0, then one per group of 1, 2 or 4 bins: the smallest of the group.
    const ULONG shift = ch.ExpStrategy == 1 ? 0 : ch.ExpStrategy == 2 ? 1 : 2;
    const ULONG width = 1u << shift;
    const ULONG count = 1 + 3 * ch.Groups;
    const ULONG end = ch.EndBin;
    SHORT* e = ch.GroupExp;
    e[0] = MinS(raw[0], 15);
    ULONG g = 1;
#if defined(__SSE2__)
    if (width == 2)
    {
        // Eight pairs at a time; past the end the bins read 24, which is what a group's minimum starts from.
        for (ULONG pad = end; pad < end + 32; ++pad)
            raw[pad] = 24;
        for (; g < count; g += 8)
        {
            __m128i low[2];
            for (ULONG h = 0; h < 2; ++h)
            {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 2 * g - 1 + 8 * h));
                low[h] = _mm_min_epi16(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16), _mm_srai_epi32(x, 16));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(e + g), _mm_packs_epi32(low[0], low[1]));
        }
    }
#endif
    for (; g < count && g * width < end; ++g) // whole groups
    {
        const SHORT* p = raw + 1 + (g - 1) * width;
        SHORT low = p[0];
        for (ULONG i = 1; i < width; ++i)
            low = MinS(low, p[i]);
        e[g] = low;
    }
    for (; g < count; ++g)
    {
        SHORT low = 24;
        for (ULONG i = 0; i < width; ++i)
        {
            const ULONG bin = 1 + (g - 1) * width + i;
            if (bin < end)
                low = MinS(low, raw[bin]);
        }
        e[g] = low;
    }
    // Differences within -2..+2, only by lowering exponents; the neighbour each step needs stays in a
    // register rather than going through the array.
    SHORT last = e[0];
    for (ULONG g = 1; g < count; ++g)
        e[g] = last = MinS(e[g], SHORT(last + 2));
    for (ULONG g = count - 1; g > 0; --g)
        e[g - 1] = last = MinS(e[g - 1], SHORT(last + 2));

    ch.Exp[0] = e[0];
    bin = 1;
#if defined(__SSE2__)
    if (width == 2)
    {
        for (; bin + 16 <= end; bin += 16)
        {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 1 + ((bin - 1) >> 1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ch.Exp + bin), _mm_unpacklo_epi16(x, x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ch.Exp + bin + 8), _mm_unpackhi_epi16(x, x));
        }
    }
#endif
    for (; bin < end; ++bin)
        ch.Exp[bin] = e[1 + ((bin - 1) >> shift)];
}
