/*
 * Splits a source's block into a filtered dry signal for the caller and a filtered mono room
 * signal, which waits in a work buffer until the bus reads it and is then mixed into two or four
 * planes. The base class holds levels, flags and the order of steps; the float and fixed variants
 * supply buffers, filters and gains. Init has to come before the filter setters, because the
 * design uses its rate. Each block then takes one SetSourceParameters and one read: the first sets
 * the input flag, the second clears it, and further reads add nothing.
 */
#include "EnvironmentSend.h"

#include <math.h>
#include <string.h>

#include "EaxListener.h"
#include "EngineObject.h"
#include "Panning.h"

// ---------------------------------------------------------------------------------------------------------
// Base

CEnvironmentSend::CEnvironmentSend()
    : m_ulRate(0), m_ulBlockFrames(0), m_ulChannels(0), m_flLevel(0.0f), m_aulLevelPair{}, m_afDirection{},
      m_ulFlags(0), m_pSink(nullptr)
{
}

CEnvironmentSend::~CEnvironmentSend()
{
    SafeRelease(m_pSink);
}

HRESULT CEnvironmentSend::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    return CEngineUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// For a fresh object only: m_pSink is cleared without a release, and the reference taken at the
// end belongs to the creator.
void CEnvironmentSend::Reset()
{
    m_ulRate = m_ulBlockFrames = m_ulChannels = 0;
    m_flLevel = 0.0f;
    m_aulLevelPair[0] = m_aulLevelPair[1] = 0;
    m_afDirection[0] = m_afDirection[1] = m_afDirection[2] = 0.0f;
    m_ulFlags = 0;
    m_pSink = nullptr;
    // Zeroed keys differ from the keys the filter setters build, whose last field is 1, so the
    // first call always designs its filter.
    memset(m_aFilterKeys, 0, sizeof(m_aFilterKeys));
    NonDelegatingAddRef();
}

BOOL CEnvironmentSend::Init(ULONG ulRate, ULONG ulBlockFrames, ULONG ulChannels)
{
    // The old buffers go before the sizes change, and AllocateBlocks comes last because it reads
    // m_ulBlockFrames. Channel counts other than 2 are handled as mono.
    Free();
    m_ulRate = ulRate;
    m_ulBlockFrames = ulBlockFrames;
    m_ulChannels = ulChannels == 2 ? 2 : 1;
    return AllocateBlocks();
}

void CEnvironmentSend::Free()
{
    FreeBlocks();
    // Without the work buffer nothing may render; clearing both flags makes the reads return
    // early. Init passes through here too, so Enable has to follow it.
    m_ulFlags &= ~(SEND_FLAG_INPUT | SEND_FLAG_ENABLED);
}

NTSTATUS CEnvironmentSend::SetSink(IAudioStream* pSink)
{
    // The new sink is referenced before the old one is released, so setting the same sink again
    // cannot drop its last reference. Null just clears the link.
    if (pSink)
    {
        pSink->AddRef();
    }
    SafeRelease(m_pSink);
    m_pSink = pSink;
    return STATUS_SUCCESS;
}

void CEnvironmentSend::Enable()
{
    m_ulFlags |= SEND_FLAG_ENABLED;
    if (m_pSink)
    {
        // The link's Start and Stop only switch it; they cannot fail.
        m_pSink->Start();
    }
}

void CEnvironmentSend::Disable()
{
    m_ulFlags &= ~SEND_FLAG_ENABLED;
    if (m_pSink)
    {
        m_pSink->Stop();
    }
}

// pDry may be null, which leaves only the room filter to run. Frames beyond m_ulBlockFrames, the
// size of the work buffer, are dropped; a null input sets no input flag.
void CEnvironmentSend::SetSourceParameters(void* pDry, const void* pInput, ULONG ulFrames)
{
    if (!m_ulBlockFrames || !pInput)
    {
        return;
    }
    if (ulFrames > m_ulBlockFrames)
    {
        ulFrames = m_ulBlockFrames;
    }
    if (m_ulChannels == 2)
    {
        FilterStereo(pDry, pInput, ulFrames);
    }
    else
    {
        FilterMono(pDry, pInput, ulFrames);
    }
    m_ulFlags |= SEND_FLAG_INPUT;
}

void CEnvironmentSend::SetLevelAndDirection(float flLevel, const float* pDirection)
{
    float flNew = ClampFloat(flLevel, 0.0f, 1.0f);
    // A copy: the caller's vector may go.
    float afNew[3];
    for (ULONG i = 0; i < 3; i++)
    {
        // A null direction counts as the zero vector and a NaN or infinite component as 0, so
        // neither reaches the gains.
        float f = pDirection ? pDirection[i] : 0.0f;
        afNew[i] = isfinite(f) ? ClampFloat(f, -1.0f, 1.0f) : 0.0f;
    }
    // The same values again (a commit every block) start no ramp.
    if (flNew == m_flLevel && !memcmp(afNew, m_afDirection, sizeof(afNew)) &&
        (m_ulFlags & SEND_FLAG_DESIGNED))
    {
        return;
    }
    m_flLevel = flNew;
    memcpy(m_afDirection, afNew, sizeof(afNew));
    // SEND_FLAG_DESIGNED records that values were set once. Without it, a first call with level 0
    // and no direction would equal the values left by Reset and be dropped.
    m_ulFlags |= SEND_FLAG_CHANGED | SEND_FLAG_DESIGNED;
}

void CEnvironmentSend::SetLevelPair(ULONG ulLeft, ULONG ulRight)
{
    if (ulLeft == m_aulLevelPair[0] && ulRight == m_aulLevelPair[1] && (m_ulFlags & SEND_FLAG_DESIGNED))
    {
        return;
    }
    m_aulLevelPair[0] = ulLeft;
    m_aulLevelPair[1] = ulRight;
    m_ulFlags |= SEND_FLAG_CHANGED | SEND_FLAG_PAIR_CHANGED;
}

void CEnvironmentSend::SetDirectFilter(LONG lLevel, LONG lHfLevel, float flReferenceHz)
{
    FILTER_KEY key = {lLevel, lHfLevel, flReferenceHz, 1};
    if (memcmp(&key, &m_aFilterKeys[0], sizeof(key)))
    {
        m_aFilterKeys[0] = key;
        DesignFilter(TRUE, lLevel, lHfLevel, flReferenceHz);
    }
}

void CEnvironmentSend::SetRoomFilter(LONG lLevel, LONG lHfLevel, float flReferenceHz)
{
    FILTER_KEY key = {lLevel, lHfLevel, flReferenceHz, 1};
    if (memcmp(&key, &m_aFilterKeys[1], sizeof(key)))
    {
        m_aFilterKeys[1] = key;
        DesignFilter(FALSE, lLevel, lHfLevel, flReferenceHz);
    }
}

// After a change the old gains fade out while the new ones fade in, within this block. Halfway
// through a ramp from 0.5 to 1.0 the two passes give 0.25 + 0.5 = 0.75. Otherwise the gain is
// constant, or the send is silent.
void CEnvironmentSend::Render(float** ppPlanes, ULONG ulPlanes, PULONG* ppValid, ULONG ulFrames)
{
    if (ulFrames > m_ulBlockFrames)
    {
        ulFrames = m_ulBlockFrames;
    }
    BOOL bFour = ulPlanes == SEND_PLANES;
    // A switch of layout ramps from the gains of the other one.
    ULONG ulOther = bFour ? SEND_FLAG_TWO_PLANES : SEND_FLAG_FOUR_PLANES;
    // Two planes ramp over the whole block, four over 128 frames at 44100 Hz, scaled to the rate
    // and cut to the block.
    ULONG ulRamp = ulFrames;
    if (bFour)
    {
        ulRamp = m_ulRate * 128 / 44100;
        ulRamp = ulRamp < ulFrames ? ulRamp : ulFrames;
    }
    if (m_ulFlags & (SEND_FLAG_CHANGED | ulOther))
    {
        // This pass needs the old gains, so it must run before FourWayGains or TwoWayGains
        // overwrites them. The rising pass then always adds, since the planes are already written.
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            ApplyGain(SEND_GAIN_FALLING, ppPlanes[p], p, ulFrames, ulRamp, *ppValid[p] != 0);
        }
        if (bFour)
        {
            FourWayGains();
        }
        else
        {
            TwoWayGains();
        }
        m_ulFlags &= ~SEND_FLAG_CHANGED;
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            ApplyGain(SEND_GAIN_RISING, ppPlanes[p], p, ulFrames, ulRamp, TRUE);
        }
    }
    else if (m_flLevel != 0.0f)
    {
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            ApplyGain(SEND_GAIN_CONSTANT, ppPlanes[p], p, ulFrames, ulFrames, *ppValid[p] != 0);
        }
    }
    else
    {
        // Silence: only a plane that holds nothing yet is written (zeroing a valid one would erase the
        // other sends of the bus).
        for (ULONG p = 0; p < ulPlanes; p++)
        {
            if (!*ppValid[p])
            {
                ZeroPlane(ppPlanes[p], ulFrames);
            }
        }
    }
    for (ULONG p = 0; p < ulPlanes; p++)
    {
        *ppValid[p] = 1;
    }
    m_ulFlags &= ~(SEND_FLAG_INPUT | ulOther);
    m_ulFlags |= bFour ? SEND_FLAG_FOUR_PLANES : SEND_FLAG_TWO_PLANES;
}

NTSTATUS CEnvironmentSend::ReadPlanar2(float* pL, float* pR, PULONG pValid, ULONG ulFrames, ULONG ulSkip)
{
    if (ulSkip || !(m_ulFlags & SEND_FLAG_ENABLED) || !(m_ulFlags & SEND_FLAG_INPUT))
    {
        return STATUS_SUCCESS;
    }
    float* apPlanes[2] = {pL, pR};
    // One flag can serve both planes because Render raises the flags only after the last plane is
    // written.
    PULONG apValid[2] = {pValid, pValid};
    Render(apPlanes, 2, apValid, ulFrames);
    return STATUS_SUCCESS;
}

NTSTATUS CEnvironmentSend::ReadPlanar4(float* pL, float* pR, PULONG pFrontValid, float* pLs, float* pRs,
                                       PULONG pRearValid, ULONG ulFrames, ULONG ulSkip)
{
    if (ulSkip || !(m_ulFlags & SEND_FLAG_ENABLED) || !(m_ulFlags & SEND_FLAG_INPUT))
    {
        return STATUS_SUCCESS;
    }
    float* apPlanes[4] = {pL, pR, pLs, pRs};
    PULONG apValid[4] = {pFrontValid, pFrontValid, pRearValid, pRearValid};
    // Each pair's flag is read before either plane of it is written.
    ULONG aulValid[4] = {*pFrontValid, *pFrontValid, *pRearValid, *pRearValid};
    PULONG apCopy[4] = {&aulValid[0], &aulValid[1], &aulValid[2], &aulValid[3]};
    Render(apPlanes, 4, apCopy, ulFrames);
    *apValid[0] = *apValid[2] = 1;
    return STATUS_SUCCESS;
}

// The caller receives the reference taken in Reset and must call Init before the send renders
// anything.
IEnvironmentSend* CreateEnvironmentSend(ULONG ulFloat)
{
    CEnvironmentSend* p = ulFloat ? static_cast<CEnvironmentSend*>(new CEnvironmentSendFloat())
                                  : static_cast<CEnvironmentSend*>(new CEnvironmentSendFixed());
    if (!p)
    {
        return nullptr;
    }
    p->Reset();
    return static_cast<IEnvironmentSend*>(p);
}

// ---------------------------------------------------------------------------------------------------------
// Gains shared by the variants

namespace
{
// 65535 * 65537 is 2^32 - 1, so a full 16-bit level comes out just under 0.5 in the float variant
// and just under 1.0 in the fixed one.
constexpr double kPairScaleFloat = 65537.0 / 8589934592.0; // 2^33
constexpr double kPairScaleFixed = 65537.0 / 4294967296.0; // 2^32

// Four-plane direction factors: front left, front right, rear left, rear right.
void FourWayFactors(const float* d, double* pf)
{
    // Straight ahead (x 0, z 1) gives 1.707 in front and 0.293 behind; fully right (x 1, z 0)
    // gives 1.707 on the right and 0.293 on the left. The four factors add up to 4, and d[1] plays
    // no part.
    double x = d[0], z = d[2];
    pf[0] = 0.707 * (z - x) + 1.0;
    pf[1] = 0.707 * (z + x) + 1.0;
    pf[2] = 1.0 - 0.707 * (z + x);
    pf[3] = 1.0 - 0.707 * (z - x);
}
} // namespace

// ---------------------------------------------------------------------------------------------------------
// Float variant

CEnvironmentSendFloat::CEnvironmentSendFloat()
    : m_pWork(nullptr), m_afGains{}, m_Direct{}, m_Room{}, m_afDirectState{}, m_flRoomState(0.0f)
{
}

CEnvironmentSendFloat::~CEnvironmentSendFloat()
{
    // Freed here rather than in the base destructor, where a virtual call no longer reaches this
    // class.
    FreeBlocks();
}

BOOL CEnvironmentSendFloat::AllocateBlocks()
{
    m_pWork = static_cast<float*>(AllocateEngineObject(m_ulBlockFrames * sizeof(float)));
    if (!m_pWork)
    {
        return FALSE;
    }
    memset(m_pWork, 0, m_ulBlockFrames * sizeof(float));
    m_afDirectState[0] = m_afDirectState[1] = m_flRoomState = 0.0f;
    return TRUE;
}

void CEnvironmentSendFloat::FreeBlocks()
{
    if (m_pWork)
    {
        FreeAligned(m_pWork);
        m_pWork = nullptr;
    }
}

void CEnvironmentSendFloat::FilterMono(void* pDry, const void* pInput, ULONG n)
{
    const float* pIn = static_cast<const float*>(pInput);
    // The room path reads the input before the direct path may filter it in place.
    OnePoleFloat(m_Room, &m_flRoomState, m_pWork, pIn, n);
    if (pDry)
    {
        OnePoleFloat(m_Direct, &m_afDirectState[0], static_cast<float*>(pDry), pIn, n);
    }
}

void CEnvironmentSendFloat::FilterStereo(void* pDry, const void* pInput, ULONG n)
{
    // The room filter comes first because it needs the unfiltered input, which pDry may share. The
    // direct filter works in place, hence the copy; the factor 2 stands for the two interleaved
    // samples of a frame.
    const float* pIn = static_cast<const float*>(pInput);
    OnePoleFloatStereoToMono(m_Room, &m_flRoomState, m_pWork, pIn, n);
    if (pDry)
    {
        float* pOut = static_cast<float*>(pDry);
        if (pOut != pIn)
        {
            memcpy(pOut, pIn, n * 2 * sizeof(float));
        }
        OnePoleFloatStereo(m_Direct, m_afDirectState, pOut, n);
    }
}

// With level 1 and a full level pair, x 0 gives about 0.5 a side, and x -1 gives about 1.0 left
// and 0 right.
void CEnvironmentSendFloat::TwoWayGains()
{
    double x = m_afDirection[0];
    m_afGains[0] = static_cast<float>(m_flLevel * (1.0 - x) * m_aulLevelPair[0] * kPairScaleFloat);
    m_afGains[1] = static_cast<float>(m_flLevel * (1.0 + x) * m_aulLevelPair[1] * kPairScaleFloat);
    // Rear gains of 0 let a later switch to four planes fade the rear in from silence.
    m_afGains[2] = m_afGains[3] = 0.0f;
}

void CEnvironmentSendFloat::FourWayGains()
{
    double af[4];
    FourWayFactors(m_afDirection, af);
    for (ULONG i = 0; i < 4; i++)
    {
        // The level pair is not used here. Level 1 with the zero vector gives 0.333 in each plane;
        // straight ahead gives 1.707 * 0.333 = 0.568 in front.
        m_afGains[i] = static_cast<float>(m_flLevel * af[i] * 0.333);
    }
}

// Falling starts at the full gain and is 0 from frame ulRamp on; rising starts at 0 and holds the
// full gain from there. Between equal gains the two passes add up to that gain, apart from
// rounding, so no dip is heard.
void CEnvironmentSendFloat::ApplyGain(ULONG ulKind, float* pPlane, ULONG ulGain, ULONG n, ULONG ulRamp,
                                      BOOL bAccumulate)
{
    const float* s = m_pWork;
    float g = m_afGains[ulGain];
    float flStep = ulRamp ? g / static_cast<float>(ulRamp) : 0.0f;
    for (ULONG i = 0; i < n; i++)
    {
        float k = g;
        if (ulKind == SEND_GAIN_FALLING)
        {
            k = i < ulRamp ? flStep * static_cast<float>(ulRamp - i) : 0.0f;
        }
        else if (ulKind == SEND_GAIN_RISING)
        {
            k = i < ulRamp ? flStep * static_cast<float>(i) : g;
        }
        float v = k * s[i];
        pPlane[i] = bAccumulate ? pPlane[i] + v : v;
    }
}

void CEnvironmentSendFloat::ZeroPlane(float* pPlane, ULONG n)
{
    memset(pPlane, 0, n * sizeof(float));
}

void CEnvironmentSendFloat::DesignFilter(BOOL bDirect, LONG lLevel, LONG lHfLevel, float flReferenceHz)
{
    ONE_POLE f = OnePoleFromDesign(lLevel, lHfLevel, flReferenceHz, static_cast<float>(m_ulRate));
    (bDirect ? m_Direct : m_Room) = f;
}

// ---------------------------------------------------------------------------------------------------------
// Fixed variant: 16-bit samples, Q15 gains with an exponent, 32-bit integer planes.

CEnvironmentSendFixed::CEnvironmentSendFixed()
    : m_pWork(nullptr), m_Direct{}, m_Room{}, m_alDirectState{}, m_lRoomState(0)
{
    for (GAIN_Q15& g : m_aGains)
    {
        g = GainToQ15(0.0f);
    }
}

CEnvironmentSendFixed::~CEnvironmentSendFixed()
{
    FreeBlocks();
}

float CEnvironmentSendFixed::Gain(ULONG ulPlane) const
{
    const GAIN_Q15& g = m_aGains[ulPlane];
    // Turns mantissa and shift back into a factor: mantissa 32767 with shift 15 is 1.0, with shift
    // 14 it is 2.0.
    return static_cast<float>(g.lMantissa * ldexp(1.0, 15 - static_cast<int>(g.lShift)) / 32767.0);
}

BOOL CEnvironmentSendFixed::AllocateBlocks()
{
    m_pWork = static_cast<SHORT*>(AllocateEngineObject(m_ulBlockFrames * sizeof(SHORT)));
    if (!m_pWork)
    {
        return FALSE;
    }
    memset(m_pWork, 0, m_ulBlockFrames * sizeof(SHORT));
    m_alDirectState[0] = m_alDirectState[1] = m_lRoomState = 0;
    return TRUE;
}

void CEnvironmentSendFixed::FreeBlocks()
{
    if (m_pWork)
    {
        FreeAligned(m_pWork);
        m_pWork = nullptr;
    }
}

void CEnvironmentSendFixed::FilterMono(void* pDry, const void* pInput, ULONG n)
{
    const SHORT* pIn = static_cast<const SHORT*>(pInput);
    if (pDry)
    {
        OnePoleQ15Pair(m_Room, &m_lRoomState, m_pWork, m_Direct, &m_alDirectState[0],
                       static_cast<SHORT*>(pDry), pIn, n);
    }
    else
    {
        OnePoleQ15(m_Room, &m_lRoomState, m_pWork, pIn, n);
    }
}

void CEnvironmentSendFixed::FilterStereo(void* pDry, const void* pInput, ULONG n)
{
    const SHORT* pIn = static_cast<const SHORT*>(pInput);
    OnePoleQ15StereoToMono(m_Room, &m_lRoomState, m_pWork, pIn, n);
    if (pDry)
    {
        SHORT* pOut = static_cast<SHORT*>(pDry);
        if (pOut != pIn)
        {
            memcpy(pOut, pIn, n * 2 * sizeof(SHORT));
        }
        OnePoleQ15Stereo(m_Direct, m_alDirectState, pOut, n);
    }
}

void CEnvironmentSendFixed::TwoWayGains()
{
    double x = m_afDirection[0];
    m_aGains[0] = GainToQ15(static_cast<float>(m_flLevel * (1.0 - x) * m_aulLevelPair[0] * kPairScaleFixed));
    m_aGains[1] = GainToQ15(static_cast<float>(m_flLevel * (1.0 + x) * m_aulLevelPair[1] * kPairScaleFixed));
    m_aGains[2] = m_aGains[3] = GainToQ15(0.0f);
}

void CEnvironmentSendFixed::FourWayGains()
{
    double af[4];
    FourWayFactors(m_afDirection, af);
    for (ULONG i = 0; i < 4; i++)
    {
        // The low bit of the index picks the side: planes 0 and 2 take the left level, 1 and 3 the
        // right. The float variant leaves the pair out here.
        ULONG ulPair = m_aulLevelPair[i & 1];
        m_aGains[i] = GainToQ15(static_cast<float>(m_flLevel * af[i] * ulPair * kPairScaleFixed));
    }
}

void CEnvironmentSendFixed::ApplyGain(ULONG ulKind, float* pPlane, ULONG ulGain, ULONG n, ULONG ulRamp,
                                      BOOL bAccumulate)
{
    LONG* pOut = reinterpret_cast<LONG*>(pPlane);
    const SHORT* s = m_pWork;
    GAIN_Q15 g = m_aGains[ulGain];
    if (ulKind == SEND_GAIN_CONSTANT)
    {
        if (bAccumulate)
        {
            ScaledAddQ15(pOut, s, g, n);
        }
        else
        {
            ScaledCopyQ15(pOut, s, g, n);
        }
        return;
    }
    // At least 1, because the ramp length is a divisor below.
    LONG lRamp = static_cast<LONG>(ulRamp ? ulRamp : 1);
    for (ULONG i = 0; i < n; i++)
    {
        LONG m;
        LONG li = static_cast<LONG>(i);
        if (ulKind == SEND_GAIN_FALLING)
        {
            // Only the mantissa is ramped; the shift stays. Multiplying before dividing keeps the
            // precision: 32767 * 64 / 128 gives 16383 halfway down a ramp of 128.
            m = li < lRamp ? g.lMantissa * (lRamp - li) / lRamp : 0;
        }
        else
        {
            m = li < lRamp ? g.lMantissa * li / lRamp : g.lMantissa;
        }
        // With a mantissa of up to 32767 the product fits 32 bits: -32768 * 32767 is -1073709056.
        // A shift of 15 brings it back to sample scale.
        LONG v = (s[i] * m) >> g.lShift;
        pOut[i] = bAccumulate ? pOut[i] + v : v;
    }
}

void CEnvironmentSendFixed::ZeroPlane(float* pPlane, ULONG n)
{
    memset(pPlane, 0, n * sizeof(LONG));
}

void CEnvironmentSendFixed::DesignFilter(BOOL bDirect, LONG lLevel, LONG lHfLevel, float flReferenceHz)
{
    // The design is done in float and only then quantised, so both variants start from the same
    // coefficients.
    ONE_POLE f = OnePoleFromDesign(lLevel, lHfLevel, flReferenceHz, static_cast<float>(m_ulRate));
    (bDirect ? m_Direct : m_Room) = OnePoleToQ15(f);
}
