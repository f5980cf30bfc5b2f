/*
 * Places each input channel at an azimuth by dividing it between the two neighbouring speakers
 * with equal-power gains, in place on planar float blocks. SetSpeakerPosition only posts a
 * position and a mask bit through atomics; the next ProcessBlock collects them, works out new
 * routes and cross-fades from the old ones over that block. The LFE plane bypasses the routing and
 * is either scaled on plane 5 or folded into planes 0 and 1. Allocate must succeed before
 * ProcessBlock does anything.
 */
#include "SpeakerPanner.h"

#include <math.h>
#include <string.h>

#include "EngineObject.h"
#include "EngineRecords.h"

namespace
{
// Stands in for a gain of exactly zero and is also the offset added to each written plane.
const float kGainFloor = 1e-12f;
const float kMinSpan = 1.1920929e-7f;
const float kLfeFoldGain = 0.70795f; // -3 dB
const float kDefaultAzimuth[PANNER_MAX_CHANNELS + 1] = {-45.0f, 45.0f,   -135.0f, 135.0f,
                                                        0.0f,   -165.0f, 165.0f,  90.0f};
// The first four and first five entries are also the layouts for four and five speakers.
const float kLayout7[PANNER_MAX_CHANNELS] = {-45.0f, 45.0f, -135.0f, 135.0f, 0.0f, -165.0f, 165.0f};

// Plane of channel or speaker index i (index 5 and 6 skip the LFE plane).
inline ULONG PlaneOf(ULONG i)
{
    return i <= 4 ? i : i + 1;
}

// x taken modulo 360 into 0..360.
inline float Mod360(float x)
{
    float r = x - 360.0f * floorf(x / 360.0f);
    // Rounding can give a full 360: x = -1e-9 plus 360 is 360 in float. It has to count as 0, or a
    // speaker right at the azimuth would seem a whole turn away.
    return r >= 360.0f || r < 0.0f ? 0.0f : r;
}
} // namespace

void* CSpeakerPanner::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CSpeakerPanner::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

CSpeakerPanner::CSpeakerPanner(ULONG ulOutputChannels, ULONG ulSpeakerCode)
    : m_ulChannels(0), m_ulSpeakers(0), m_afSpeakerAzimuth{}, m_afChannelAzimuth{}, m_ulFoldLfe(1),
      m_ulCrossfade(0), m_ulPrimed(0), m_apBuffers{}, m_pLfeBuffer(nullptr), m_fLfeGain(1.0f),
      m_fLfeGainOld(1.0f), m_ulPendingMask(0)
{
    // One of the output channels is the LFE, so 6 gives 5 routed channels and 8 gives 7.
    ULONG n = ulOutputChannels > 1 ? ulOutputChannels - 1 : 1;
    m_ulChannels = n > PANNER_MAX_CHANNELS ? PANNER_MAX_CHANNELS : n;
    // Chooses how many speakers receive sound and whether the LFE keeps its plane; m_ulFoldLfe
    // stays 1 unless a case clears it.
    switch (ulSpeakerCode)
    {
    case SPEAKER_CODE_QUAD:
    case SPEAKER_CODE_SURROUND:
        m_ulSpeakers = 4;
        break;
    case SPEAKER_CODE_5POINT1:
        m_ulSpeakers = 5, m_ulFoldLfe = 0;
        break;
    case SPEAKER_CODE_7POINT1:
        m_ulSpeakers = 7, m_ulFoldLfe = 0;
        break;
    case SPEAKER_CODE_4_1_IN_SIX:
        m_ulSpeakers = 4, m_ulFoldLfe = 0;
        break;
    case SPEAKER_CODE_2_1_IN_SIX:
        m_ulSpeakers = m_ulChannels, m_ulFoldLfe = 0;
        break;
    default: // headphones, stereo, and any code the table does not list
        m_ulSpeakers = m_ulChannels;
        break;
    }
    for (ULONG c = 0; c < PANNER_MAX_CHANNELS; c++)
    {
        // Until a position arrives, channel c goes to speaker c at full gain.
        m_aNew[c] = {LONG(c), LONG(c), 1.0f, kGainFloor};
        m_aOld[c] = m_aNew[c];
    }
    for (ULONG c = 0; c <= PANNER_MAX_CHANNELS; c++)
    {
        m_aPending[c].fAzimuth.store(0.0f, std::memory_order_relaxed);
        m_aPending[c].fGain.store(1.0f, std::memory_order_relaxed);
    }
}

CSpeakerPanner::~CSpeakerPanner()
{
    Free();
}

ULONG CSpeakerPanner::Allocate()
{
    Free();
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        m_apBuffers[c] = static_cast<float*>(AllocateEngineObject(PANNER_BLOCK_FRAMES * sizeof(float)));
        if (!m_apBuffers[c])
        {
            Free();
            return 0;
        }
    }
    // Allocated last, so a non-null m_pLfeBuffer means that the channel buffers exist too;
    // ProcessBlock tests only this pointer.
    m_pLfeBuffer = static_cast<float*>(AllocateEngineObject(PANNER_BLOCK_FRAMES * sizeof(float)));
    if (!m_pLfeBuffer)
    {
        Free();
        return 0;
    }
    for (ULONG s = 0; s < m_ulSpeakers; s++)
    {
        if (m_ulSpeakers == 4 || m_ulSpeakers == 5 || m_ulSpeakers == 7)
        {
            m_afSpeakerAzimuth[s] = kLayout7[s];
        }
        else
        {
            // Other counts are spaced evenly from 0, so three speakers stand at 0, 120 and 240
            // degrees. Values above 180 are fine because the search compares modulo 360.
            m_afSpeakerAzimuth[s] = static_cast<float>(s) * 360.0f / static_cast<float>(m_ulSpeakers);
        }
    }
    memcpy(m_afChannelAzimuth, kDefaultAzimuth, sizeof(m_afChannelAzimuth));
    m_fLfeGain = m_fLfeGainOld = 1.0f;
    return 1;
}

void CSpeakerPanner::Free()
{
    for (ULONG c = 0; c < PANNER_MAX_CHANNELS; c++)
    {
        FreeAligned(m_apBuffers[c]);
        m_apBuffers[c] = nullptr;
    }
    FreeAligned(m_pLfeBuffer);
    m_pLfeBuffer = nullptr;
}

// The object deletes itself, so the caller's pointer is dead afterwards.
void CSpeakerPanner::Destroy()
{
    Free();
    delete this;
}

float CSpeakerPanner::WrapAzimuth(float a)
{
    // As repeated steps of 360 would give, in one step: above 180 down into (-180, 180], below -180 up
    // into [-180, 180).
    if (a > 180.0f)
    {
        // 190 leaves 10 and becomes -170. 540 leaves 0 and has to return 180, as one step of 360
        // down from it is no longer above 180.
        float r = fmodf(a - 180.0f, 360.0f);
        return r == 0.0f ? 180.0f : r - 180.0f;
    }
    if (a < -180.0f)
    {
        float r = fmodf(-a - 180.0f, 360.0f);
        return r == 0.0f ? -180.0f : 180.0f - r;
    }
    return a;
}

void CSpeakerPanner::SetSpeakerPosition(ULONG ulChannel, float fAzimuth, float fGain)
{
    // A NaN would fail every comparison in the speaker search and end up in the gains, so such a
    // call is dropped whole.
    if (ulChannel > PANNER_LFE_INDEX || !isfinite(fAzimuth) || !isfinite(fGain))
    {
        return;
    }
    m_aPending[ulChannel].fAzimuth.store(fAzimuth, std::memory_order_relaxed);
    m_aPending[ulChannel].fGain.store(fGain, std::memory_order_relaxed);
    // Set after the two values; the release order pairs with the acquire in ApplyPending, so a
    // block that sees the bit also sees the values. Of several calls before one block, the last
    // counts.
    m_ulPendingMask.fetch_or(1u << ulChannel, std::memory_order_release);
}

void CSpeakerPanner::ApplyPending()
{
    // Takes and clears all bits in one step; a bit set later waits for the next block.
    ULONG ulMask = m_ulPendingMask.exchange(0, std::memory_order_acquire);
    if (!ulMask)
    {
        return;
    }
    // Every change taken here fades in over this block, from the state of the block before.
    memcpy(m_aOld, m_aNew, sizeof(m_aOld));
    m_fLfeGainOld = m_fLfeGain;
    for (ULONG c = 0; c <= PANNER_LFE_INDEX; c++)
    {
        if (!(ulMask & (1u << c)))
        {
            continue;
        }
        float a = WrapAzimuth(m_aPending[c].fAzimuth.load(std::memory_order_relaxed));
        float g = m_aPending[c].fGain.load(std::memory_order_relaxed);
        m_afChannelAzimuth[c] = a;
        if (c == PANNER_LFE_INDEX)
        {
            // Folding puts the LFE on two planes, and two gains of 0.708 together carry about the
            // power of one at full gain.
            m_fLfeGain = m_ulFoldLfe ? g * kLfeFoldGain : g;
            continue;
        }
        if (c >= m_ulChannels || m_ulSpeakers == 0)
        {
            continue;
        }
        // Nearest speaker at or to the left of a, and at or to the right; the lower number wins a tie.
        ULONG ulLower = 0, ulUpper = 0;
        // Larger than any distance in 0..360, so the first speaker is always accepted.
        float fLowerDist = 1e30f, fUpperDist = 1e30f;
        for (ULONG s = 0; s < m_ulSpeakers; s++)
        {
            float dl = Mod360(a - m_afSpeakerAzimuth[s]);
            float du = Mod360(m_afSpeakerAzimuth[s] - a);
            if (dl < fLowerDist)
            {
                fLowerDist = dl, ulLower = s;
            }
            if (du < fUpperDist)
            {
                fUpperDist = du, ulUpper = s;
            }
        }
        // With speakers at -45 and 45 and a = 22.5, l is 67.5, the span 90 and r 0.75, giving
        // gains of 0.5 and 0.866 whose squares add up to 1.
        float l = Mod360(a - m_afSpeakerAzimuth[ulLower]);
        float fSpan = m_afSpeakerAzimuth[ulUpper] - m_afSpeakerAzimuth[ulLower];
        // The pair lies across the rear: from 135 to -135 the difference is -270, so the span is
        // 90.
        if (fSpan < 0.0f)
        {
            fSpan += 360.0f;
        }
        float fLowerGain = 1.0f, fUpperGain = kGainFloor;
        // When a is exactly at a speaker, both searches pick it and the span is 0; the lower gain
        // then stays 1 and no division takes place.
        if (fSpan > kMinSpan)
        {
            float r = l / fSpan;
            r = r < 0.0f ? 0.0f : r > 1.0f ? 1.0f : r;
            fLowerGain = sqrtf(1.0f - r);
            fUpperGain = sqrtf(r);
        }
        fLowerGain *= g;
        fUpperGain *= g;
        m_aNew[c] = {LONG(ulLower), LONG(ulUpper), fLowerGain == 0.0f ? kGainFloor : fLowerGain,
                     fUpperGain == 0.0f ? kGainFloor : fUpperGain};
    }
    // The first block after Allocate starts at the given positions.
    m_ulCrossfade = m_ulPrimed;
    if (!m_ulPrimed)
    {
        memcpy(m_aOld, m_aNew, sizeof(m_aOld));
        m_fLfeGainOld = m_fLfeGain;
    }
}

// Needs at least six planes whatever the channel count, because plane 5 is always read and
// written. A block that is too long is refused with its samples untouched.
ULONG CSpeakerPanner::ProcessBlock(float* const* pp, ULONG n)
{
    if (n > PANNER_BLOCK_FRAMES || !m_pLfeBuffer)
    {
        return 0;
    }
    ApplyPending();
    // Set only after ApplyPending, which uses it to tell the first block from later ones.
    m_ulPrimed = 1;
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        // The input planes are also the outputs, so the samples are copied before speaker sums
        // overwrite them.
        memcpy(m_apBuffers[c], pp[PlaneOf(c)], n * sizeof(float));
    }
    memcpy(m_pLfeBuffer, pp[5], n * sizeof(float));

    float afAcc[PANNER_MAX_CHANNELS];
    float fStep = n ? 1.0f / static_cast<float>(n) : 0.0f;
    for (ULONG j = 0; j < n; j++)
    {
        for (ULONG s = 0; s < m_ulSpeakers; s++)
        {
            afAcc[s] = 0.0f;
        }
        float fLfe;
        if (m_ulCrossfade)
        {
            // Runs from 0 to (n - 1) / n, so the first sample still has the old routes and the
            // next block continues at full new weight. The weights add up to 1, which leaves
            // unchanged channels at a constant gain.
            float wNew = static_cast<float>(j) * fStep;
            float wOld = 1.0f - wNew;
            for (ULONG c = 0; c < m_ulChannels; c++)
            {
                float x = m_apBuffers[c][j];
                const Route& o = m_aOld[c];
                const Route& r = m_aNew[c];
                afAcc[o.lLower] += wOld * o.fLower * x;
                afAcc[o.lUpper] += wOld * o.fUpper * x;
                afAcc[r.lLower] += wNew * r.fLower * x;
                afAcc[r.lUpper] += wNew * r.fUpper * x;
            }
            fLfe = (wOld * m_fLfeGainOld + wNew * m_fLfeGain) * m_pLfeBuffer[j];
        }
        else
        {
            for (ULONG c = 0; c < m_ulChannels; c++)
            {
                float x = m_apBuffers[c][j];
                const Route& r = m_aNew[c];
                afAcc[r.lLower] += r.fLower * x;
                afAcc[r.lUpper] += r.fUpper * x;
            }
            fLfe = m_fLfeGain * m_pLfeBuffer[j];
        }
        for (ULONG s = 0; s < m_ulSpeakers; s++)
        {
            pp[PlaneOf(s)][j] = afAcc[s];
        }
        // Has to follow the loop above, which assigns planes 0 and 1 and would overwrite the added
        // LFE.
        if (m_ulFoldLfe)
        {
            pp[0][j] += fLfe;
            pp[1][j] += fLfe;
            pp[5][j] = 0.0f;
        }
        else
        {
            pp[5][j] = fLfe;
        }
    }
    m_ulCrossfade = 0;
    // Denormal guard on the planes written.
    if (n)
    {
        for (ULONG s = 0; s < m_ulSpeakers; s++)
        {
            pp[PlaneOf(s)][0] += kGainFloor;
        }
    }
    return 1;
}

IMixerSpeakerPanner* CreateSpeakerPanner(CSoundEngine* pEngine, ULONG ulChannels, ULONG ulMode)
{
    (void)pEngine;
    CSpeakerPanner* p = new CSpeakerPanner(ulChannels, ulMode);
    // The class's operator new is noexcept, so p can be null here. If a buffer is missing the
    // object is deleted and the caller gets null.
    if (p && !p->Allocate())
    {
        delete p;
        p = nullptr;
    }
    return p;
}
