/*
 * Turns dB levels into linear gains, measures plane peaks and scales float planes block by block,
 * with vocal cancel and a 2x upsampler as free-standing helpers. For output gain, SetLevels stores
 * the channel gains, and Apply measures each plane, picks a ramp target from the gain or the
 * limiter, then multiplies the samples along the ramp. Ramp and peak history live in the
 * CGainStage object and carry over from one Apply to the next, so a fade or a limited peak can
 * span blocks. At setup StartRamps has to follow SetLevels, because it copies the stored gains
 * into the ramps.
 */
#include "MixerMath.h"

#include "MixerAvx2.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>

namespace
{
// round(262144 x 10^(k / 20)) for k = -100..+23, with -100 dB as 0.
const LONG kDbGainTable[124] = {
    0,       3,       3,       4,       4,       5,       5,       6,       7,       7,       8,
    9,       10,      12,      13,      15,      17,      19,      21,      23,      26,      29,
    33,      37,      42,      47,      52,      59,      66,      74,      83,      93,      104,
    117,     131,     147,     165,     186,     208,     234,     262,     294,     330,     370,
    415,     466,     523,     587,     658,     739,     829,     930,     1044,    1171,    1314,
    1474,    1654,    1856,    2082,    2336,    2621,    2941,    3300,    3703,    4155,    4662,
    5230,    5869,    6585,    7388,    8290,    9301,    10436,   11710,   13138,   14741,   16540,
    18558,   20823,   23364,   26214,   29413,   33002,   37029,   41547,   46617,   52305,   58687,
    65848,   73882,   82897,   93012,   104361,  117095,  131383,  147414,  165402,  185584,  208228,
    233636,  262144,  294130,  330020,  370288,  415470,  466165,  523046,  586867,  658476,  738822,
    828972,  930122,  1043614, 1170954, 1313832, 1474144, 1654017, 1855837, 2082284, 2336361, 2621440,
    2941304, 3300197, 3702882,
};
constexpr LONG kDbTableFirst = -100;
// At 48000 samples a second the fall takes about 1.3 ms and the rise about 85 ms: gain drops
// quickly when the limiter needs it and comes back slowly.
constexpr float kFoldRampFallLength = 64.0f;
constexpr float kFoldRampRiseLength = 4096.0f;
constexpr float kRampEpsilonScale = 1.0f / 8388608.0f; // 2^-23
} // namespace

// Interpolates linearly between two whole-dB entries in steps of 1/256 dB. The table has 2^18 at 0
// dB and the weights add up to 2^8, so the shift by 16 leaves 2^10 = 1024 for 0 dB.
LONG DbToGainQ10(LONG lLevel)
{
    if (lLevel <= -100 * 65536)
    {
        return 0;
    }
    // With the guard above, this keeps both lookups inside the 124 entries: the whole part ends up
    // between -100 and 22, and the entry after it is at most index 123.
    if (lLevel >= 23 * 65536)
    {
        return 14464;
    }
    LONG lWhole = lLevel >> 16; // floor
    LONG lFraction = (lLevel & 0xFFFF) >> 8;
    if (lLevel < 0 && (lLevel & 0xFFFF) == 0)
    {
        // An exact negative whole dB is interpolated from below with the full weight on its own entry.
        lWhole -= 1;
        // For -6 dB the whole part becomes -7 and the weight 256 falls on the -6 dB entry: 256 x
        // 131383 >> 16 = 513.
        lFraction = 256;
    }
    LONGLONG llLow = kDbGainTable[lWhole - kDbTableFirst];
    LONGLONG llHigh = kDbGainTable[lWhole + 1 - kDbTableFirst];
    LONGLONG llGain = ((256 - lFraction) * llLow + lFraction * llHigh) >> 16;
    return llGain > 0x7FFF ? 0x7FFF : static_cast<LONG>(llGain);
}

// Subtracting 0.5 before rounding gives a floor, and adding one to a negative result turns that
// into a cut toward zero: 0.5 gives v = -602.06, which rounds from -602.56 to -603 and returns
// -602.
LONG LinearToMillibels(float fValue)
{
    // Written as a negated comparison because a comparison with a NaN is false, so a NaN takes
    // this exit too.
    if (!(fValue > 0.00001f))
    {
        return -10000; // also NaN
    }
    float v = 2000.0f * log10f(fValue);
    // Keeps the conversion to LONG below in range; an infinite input would otherwise reach the
    // cast.
    if (v > 2.0e9f)
    {
        v = 2.0e9f; // infinity and beyond
    }
    LONG l = static_cast<LONG>(nearbyintf(v - 0.5f));
    return l < 0 ? l + 1 : l;
}

SHORT RoundToInt16(float fValue)
{
    if (fValue != fValue)
    {
        return 0;
    }
    // Negative values are moved down by one here and back up after rounding: -2.3 becomes -3.3,
    // rounds to -3 and returns -2. Ties therefore land differently by sign: 2.5 gives 2, but -2.5
    // gives -3.
    float a = fValue < 0.0f ? fValue - 1.0f : fValue;
    // The limit is one lower than the result because a negative value has already been moved down
    // by one.
    if (a < -32764.0f)
    {
        return -32763;
    }
    if (a > 32763.0f)
    {
        return 32763;
    }
    LONG l = static_cast<LONG>(nearbyintf(a));
    return static_cast<SHORT>(l < 0 ? l + 1 : l);
}

// Equal samples x on both sides both become (1 - 0.01 x level) x, so level 50 halves them and
// level 100 leaves b - a on both sides, which removes what the two share.
void VocalCancelPair(float* pA, float* pB, ULONG ulFrames, ULONG ulLevel)
{
    if (ulLevel == 0)
    {
        return;
    }
    float v = static_cast<float>(ulLevel);
    float fKeep = 1.0f - 0.02f * v;
    float fCross = 0.01f * v;
    for (ULONG i = 0; i < ulFrames; i++)
    {
        // Both samples are read before either is written, since each output needs the original
        // pair.
        float a = pA[i];
        float b = pB[i];
        pA[i] = fKeep * a + fCross * b;
        pB[i] = b - fCross * a;
    }
}

// Each input sample yields two outputs: an interpolated one midway between x[-6] and x[-5], then
// x[-5] itself. Input sample k thus appears unchanged at output 2k + 11. The doubled sum of the
// taps is about 1.0003, so a steady level passes almost unchanged.
void Upsample2x(float* pIn, float* pOut, ULONG ulFrames)
{
    const float* c = kUpsample2xTaps;
    for (LONG j = 0; j < static_cast<LONG>(ulFrames); j++)
    {
        const float* x = pIn + j;
        pOut[2 * j] = c[0] * (x[-11] + x[0]) + c[1] * (x[-10] + x[-1]) + c[2] * (x[-9] + x[-2]) +
                      c[3] * (x[-8] + x[-3]) + c[4] * (x[-7] + x[-4]) + c[5] * (x[-6] + x[-5]);
        pOut[2 * j + 1] = x[-5];
    }
    // The history is replaced only after the loop, which still reads up to 11 samples before the
    // block. With 12 or more frames the source starts at or after pIn, so the two ranges cannot
    // overlap.
    if (ulFrames >= UPSAMPLE2X_HISTORY)
    {
        memcpy(pIn - UPSAMPLE2X_HISTORY, pIn + ulFrames - UPSAMPLE2X_HISTORY,
               UPSAMPLE2X_HISTORY * sizeof(float));
    }
    else
    {
        // A short block shifts the history along.
        memmove(pIn - UPSAMPLE2X_HISTORY, pIn - UPSAMPLE2X_HISTORY + ulFrames,
                (UPSAMPLE2X_HISTORY - ulFrames) * sizeof(float));
        // The shift has to come first, or this copy would overwrite history still to be moved.
        // With 4 frames, samples -8..-1 move to -12..-5 and the new ones fill -4..-1.
        memcpy(pIn - ulFrames, pIn, ulFrames * sizeof(float));
    }
}

void ClearPlane(float* pPlane, ULONG ulFrames)
{
    ULONG i = 0;
    const __m128 z = _mm_setzero_ps();
    for (; i + 8 <= ulFrames; i += 8)
    {
        _mm_storeu_ps(pPlane + i, z);
        _mm_storeu_ps(pPlane + i + 4, z);
    }
    for (; i < ulFrames; i++)
    {
        pPlane[i] = 0.0f;
    }
}

// The vector path leaves out the last one to three samples of a length that is not a multiple of
// four; the scalar path reads them all and skips NaNs.
float PlanePeak(const float* pPlane, ULONG ulFrames, ULONG ulVector)
{
    float fPeak;
    // fPeak is used only on TRUE; a NaN in the plane falls through to the SSE path, which reads it
    // in order.
    if (ulVector >= MIXER_VECTOR_AVX2 && PlanePeakAvx2(pPlane, ulFrames, &fPeak))
    {
        return fPeak;
    }
    if (ulVector)
    {
        const __m128 sign = _mm_set1_ps(-0.0f);
        __m128 peak = _mm_setzero_ps();
        ULONG i = 0;
        // Four running maxima, sixteen frames a step. Without a NaN the order of the maxima does not matter;
        // a NaN (max gives its second operand) makes the order count, and the plane is read again in order.
        __m128 a0 = peak, a1 = peak, a2 = peak, a3 = peak, nan = peak;
        for (; i + 16 <= ulFrames; i += 16)
        {
            __m128 v0 = _mm_andnot_ps(sign, _mm_loadu_ps(pPlane + i));
            __m128 v1 = _mm_andnot_ps(sign, _mm_loadu_ps(pPlane + i + 4));
            __m128 v2 = _mm_andnot_ps(sign, _mm_loadu_ps(pPlane + i + 8));
            __m128 v3 = _mm_andnot_ps(sign, _mm_loadu_ps(pPlane + i + 12));
            // A lane of cmpunord(a, b) is set where a or b is a NaN.
            nan = _mm_or_ps(nan, _mm_or_ps(_mm_cmpunord_ps(v0, v1), _mm_cmpunord_ps(v2, v3)));
            a0 = _mm_max_ps(a0, v0);
            a1 = _mm_max_ps(a1, v1);
            a2 = _mm_max_ps(a2, v2);
            a3 = _mm_max_ps(a3, v3);
        }
        if (_mm_movemask_ps(nan))
        {
            // peak is still zero here, so the next loop reads the whole plane from the start;
            // otherwise that loop only takes the groups left over from the sixteens.
            i = 0;
        }
        else
        {
            peak = _mm_max_ps(_mm_max_ps(a0, a1), _mm_max_ps(a2, a3));
        }
        for (; i + 4 <= ulFrames; i += 4)
        {
            // With the running peak as first operand, a NaN sample replaces it and the next sample
            // replaces the NaN: a lane reading 5, NaN, 2 ends at 2.
            peak = _mm_max_ps(peak, _mm_andnot_ps(sign, _mm_loadu_ps(pPlane + i)));
        }
        float af[4];
        _mm_storeu_ps(af, peak);
        float p = af[0];
        for (int k = 1; k < 4; k++)
        {
            // A NaN in lanes 1 to 3 fails the comparison and is skipped, but one in lane 0 stays,
            // so the result can be a NaN; CGainStage::Apply counts it as 0.
            p = af[k] > p ? af[k] : p;
        }
        return p;
    }
    float p = 0.0f;
    for (ULONG i = 0; i < ulFrames; i++)
    {
        float a = fabsf(pPlane[i]);
        p = a > p ? a : p;
    }
    return p;
}

void RampReset(RampState* pRamp, float fGain)
{
    pRamp->fCurrent = fGain;
    pRamp->fTarget = fGain;
    pRamp->fStep = 0.0f;
    pRamp->fStepTarget = fGain;
    pRamp->ulStepValid = 0;
}

// Moves the gain toward fTarget by one step before each sample and multiplies the plane in place.
// The position is stored at the end, so the next block continues from there.
void RampApply(RampState* pRamp, float* pPlane, ULONG ulFrames, BOOL bVector)
{
    float fCurrent = pRamp->fCurrent;
    float fTarget = pRamp->fTarget;
    if (fCurrent == 1.0f && fTarget == 1.0f)
    {
        return;
    }
    if (fCurrent == fTarget)
    {
        ULONG i = 0;
        if (bVector)
        {
            const __m128 g = _mm_set1_ps(fCurrent);
            for (; i + 4 <= ulFrames; i += 4)
            {
                _mm_storeu_ps(pPlane + i, _mm_mul_ps(_mm_loadu_ps(pPlane + i), g));
            }
        }
        for (; i < ulFrames; i++)
        {
            pPlane[i] *= fCurrent;
        }
        pRamp->ulStepValid = 0;
        return;
    }
    BOOL bFalling = fCurrent > fTarget;
    // The sign of a kept step must match the direction, because the limiting below picks maximum
    // or minimum by bFalling.
    if (!pRamp->ulStepValid || pRamp->fStepTarget != fTarget || (pRamp->fStep < 0.0f) != (bFalling != 0))
    {
        // This is at least one unit in the last place of the current gain. A smaller step could be
        // lost in the addition, and the ramp would never arrive.
        float e = fCurrent * kRampEpsilonScale;
        // From 1.0 to 0.5 the step is 0.5 / 64 = 0.0078125 a sample; from 0.5 to 1.0 it is 0.5 /
        // 4096, about 0.000122.
        float fStep = bFalling ? (fCurrent - fTarget) / kFoldRampFallLength
                               : (fTarget - fCurrent) / kFoldRampRiseLength;
        fStep = fStep > e ? fStep : e;
        pRamp->fStep = bFalling ? -fStep : fStep;
        pRamp->fStepTarget = fTarget;
        pRamp->ulStepValid = 1;
    }
    float fStep = pRamp->fStep;
    ULONG i = 0;
    if (bVector)
    {
        // Four gains at once: current + 1..4 steps, each limited to the target at once.
        const __m128 lanes = _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f);
        const __m128 target = _mm_set1_ps(fTarget);
        const __m128 step = _mm_set1_ps(fStep);
        for (; i + 4 <= ulFrames; i += 4)
        {
            __m128 g = _mm_add_ps(_mm_set1_ps(fCurrent), _mm_mul_ps(step, lanes));
            g = bFalling ? _mm_max_ps(g, target) : _mm_min_ps(g, target);
            _mm_storeu_ps(pPlane + i, _mm_mul_ps(_mm_loadu_ps(pPlane + i), g));
            float af[4];
            _mm_storeu_ps(af, g);
            // The last lane is the gain of the fourth sample, from which the next group or the
            // scalar tail goes on.
            fCurrent = af[3];
        }
    }
    for (; i < ulFrames; i++)
    {
        if (fCurrent != fTarget)
        {
            fCurrent += fStep;
            if (bFalling ? fCurrent < fTarget : fCurrent > fTarget)
            {
                fCurrent = fTarget;
            }
        }
        pPlane[i] *= fCurrent;
    }
    pRamp->fCurrent = fCurrent;
    // Exact equality works because both loops set the gain to the target itself once a step would
    // pass it.
    if (fCurrent == fTarget)
    {
        pRamp->ulStepValid = 0;
    }
}

CGainStage::CGainStage() : m_afPeak{}, m_afHistory{}, m_asPeakLevel{}, m_aulLimited{}, m_ulHistoryIndex(0)
{
    for (ULONG i = 0; i < GAIN_STAGE_CHANNELS; i++)
    {
        m_afGain[i] = 1.0f;
        RampReset(&m_aRamp[i], 1.0f);
    }
}

// Only the stored gains change here; the next Apply makes them ramp targets, so a level change
// during playback fades in. The division by 1024 makes 0 dB exactly 1.0.
void CGainStage::SetLevels(const LONG* plLevels, ULONG ulChannels)
{
    for (ULONG i = 0; i < ulChannels && i < GAIN_STAGE_CHANNELS; i++)
    {
        m_afGain[i] = static_cast<float>(DbToGainQ10(plLevels[i])) / 1024.0f;
    }
}

void CGainStage::StartRamps(ULONG ulChannels)
{
    for (ULONG i = 0; i < ulChannels && i < GAIN_STAGE_CHANNELS; i++)
    {
        RampReset(&m_aRamp[i], m_afGain[i]);
    }
}

// Works in two passes: the first measures the planes and sets the targets, the second scales them.
// Peaks must be read before scaling, since the limiter test multiplies by the gain itself.
void CGainStage::Apply(float* const* ppPlanes, ULONG ulChannels, ULONG ulFrames, BOOL bLimit, ULONG ulVector)
{
    const BOOL bVector = ulVector != MIXER_VECTOR_NONE;
    if (ulChannels > GAIN_STAGE_CHANNELS)
    {
        ulChannels = GAIN_STAGE_CHANNELS;
    }
    for (ULONG i = 0; i < ulChannels; i++)
    {
        float fPeak = PlanePeak(ppPlanes[i], ulFrames, ulVector);
        m_afPeak[i] = fPeak;
        float P = 0.0f;
        if (bVector)
        {
            // The largest entry above 0 (a NaN counts as 0, as in the loop below): the order of the maxima
            // does not matter once every NaN is 0. The new peak goes into its lane in the registers, so the
            // loads do not wait for its store.
            static_assert(GAIN_STAGE_HISTORY == 10, "two vectors and a pair");
            const float* h = m_afHistory[i];
            const __m128 z = _mm_setzero_ps();
            __m128 a = _mm_loadu_ps(h);
            __m128 b = _mm_loadu_ps(h + 4);
            // Lanes 2 and 3 are zero, and the -1 entries in the mask below match no index, so they
            // add nothing to the maximum.
            __m128 c = _mm_unpacklo_ps(_mm_load_ss(h + 8), _mm_load_ss(h + 9));
            m_afHistory[i][m_ulHistoryIndex] = fPeak;
            const __m128 vPeak = _mm_set1_ps(fPeak);
            const __m128i vIndex = _mm_set1_epi32(static_cast<int>(m_ulHistoryIndex));
            const __m128 ma = _mm_castsi128_ps(_mm_cmpeq_epi32(vIndex, _mm_setr_epi32(0, 1, 2, 3)));
            const __m128 mb = _mm_castsi128_ps(_mm_cmpeq_epi32(vIndex, _mm_setr_epi32(4, 5, 6, 7)));
            const __m128 mc = _mm_castsi128_ps(_mm_cmpeq_epi32(vIndex, _mm_setr_epi32(8, 9, -1, -1)));
            a = _mm_or_ps(_mm_andnot_ps(ma, a), _mm_and_ps(ma, vPeak));
            b = _mm_or_ps(_mm_andnot_ps(mb, b), _mm_and_ps(mb, vPeak));
            c = _mm_or_ps(_mm_andnot_ps(mc, c), _mm_and_ps(mc, vPeak));
            a = _mm_and_ps(_mm_cmpgt_ps(a, z), a);
            b = _mm_and_ps(_mm_cmpgt_ps(b, z), b);
            c = _mm_and_ps(_mm_cmpgt_ps(c, z), c);
            __m128 m = _mm_max_ps(_mm_max_ps(a, b), c);
            // Folds lanes 2 and 3 onto 0 and 1, then lane 1 onto 0, leaving the largest in the
            // lowest lane.
            m = _mm_max_ps(m, _mm_movehl_ps(m, m));
            m = _mm_max_ss(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1)));
            P = _mm_cvtss_f32(m);
        }
        else
        {
            m_afHistory[i][m_ulHistoryIndex] = fPeak;
            for (float h : m_afHistory[i])
            {
                P = h > P ? h : P;
            }
        }
        float fRounded = floorf(P + 0.5f);
        // Testing before the cast keeps a large or infinite peak out of the SHORT conversion.
        m_asPeakLevel[i] = fRounded >= 32767.0f ? 32767 : static_cast<SHORT>(fRounded);
        float fGain = m_afGain[i];
        // With gain 2.0 and a peak of 20000 the product is 40000, so the target becomes 32767 /
        // 20000 = 1.638. P covers the last ten calls, so the reduced gain is held until the loud
        // block leaves the history.
        if (bLimit && fGain * P > 32768.0f)
        {
            m_aRamp[i].fTarget = 32767.0f / P;
            m_aulLimited[i] = 1;
        }
        else
        {
            m_aRamp[i].fTarget = fGain;
            m_aulLimited[i] = 0;
        }
    }
    // Advances once per call, after all channels, because they share one slot index.
    m_ulHistoryIndex = m_ulHistoryIndex + 1 < GAIN_STAGE_HISTORY ? m_ulHistoryIndex + 1 : 0;
    for (ULONG i = 0; i < ulChannels; i++)
    {
        RampApply(&m_aRamp[i], ppPlanes[i], ulFrames, bVector);
    }
}
