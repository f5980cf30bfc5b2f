/*
 * Runs ten resonators per channel over the mixer's planes and derives both the equalised samples
 * and the band levels from them. Init ties the object to the planes and settings and must come
 * before Process. For each block, Process refreshes the coefficients of channels marked as
 * changed, lets the scalar or the SSE2 kernel filter each plane in place, and turns the collected
 * band peaks into decibel levels for the settings object. Filter state stays in m_aState between
 * blocks, so the signal continues without a break.
 */
#include "GraphicEqualizer.h"

#include <math.h>
#include <string.h>

#include "EngineObject.h"
#include "EngineSettings.h"
#include "SoundEngine.h"

// Columns are bands 0 to 9. The two zeros closing each row fill the spare lanes, which
// EqualizeSse2 loads together with bands 8 and 9.
const EqBandTable kEqBands = {
    {-1.99570501f, -1.99139202f, -1.98271191f, -1.96513808f, -1.92915213f, -1.85395861f, -1.69168699f,
     -1.32711816f, -0.494424701f, 0.790367484f, 0.0f, 0.0f},
    {0.995723248f, 0.991464734f, 0.983001769f, 0.966287553f, 0.933673978f, 0.871464372f, 0.757446468f,
     0.560805798f, 0.241332889f, -0.0272993483f, 0.0f, 0.0f},
    {0.00144297141f, 0.00239983154f, 0.0047793542f, 0.00947883725f, 0.0186487157f, 0.0361400321f,
     0.0681981444f, 0.1234871f, 0.191981211f, 0.462148964f, 0.0f, 0.0f},
};

namespace
{
const float kSpareLane = 1e-12f;
const float kFullScaleInverse = 5.4466233e-5f;
const float kTopBandScale = 0.625f;
// Gains beyond these give no audible difference and keep 10^(g/20) finite.
const float kMinGainDb = -100.0f;
const float kMaxGainDb = 40.0f;
} // namespace

void EqualizeScalar(EqChannelState* s, float* pPlane, ULONG n, BOOL bApply, float* pfPeak)
{
    for (ULONG i = 0; i < n; i++)
    {
        double x = pPlane[i];
        double acc = 0.0;
        for (ULONG k = 0; k < EQ_BAND_COUNT; k++)
        {
            float w = static_cast<float>(x - static_cast<double>(kEqBands.A[k]) * s->afW1[k] -
                                         static_cast<double>(kEqBands.B[k]) * s->afW2[k]);
            // Uses the state from two samples back, so it must come before afW2 is overwritten;
            // likewise afW2 has to take the old afW1 before that changes.
            float b = w - s->afW2[k];
            s->afW2[k] = s->afW1[k];
            s->afW1[k] = w;
            acc += static_cast<double>(s->afCoef[k]) * b;
            if (b > pfPeak[k])
            {
                pfPeak[k] = b;
            }
        }
        if (bApply)
        {
            pPlane[i] = static_cast<float>(x + acc);
        }
    }
}

void* CGraphicEqualizer::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CGraphicEqualizer::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

CGraphicEqualizer::CGraphicEqualizer()
    : m_ulChannels(0), m_aState{}, m_apPlanes{}, m_alHistory{}, m_alMeter{}, m_ulHistoryIndex(0),
      m_ulVector(0), m_pSettings(nullptr)
{
}

void CGraphicEqualizer::Init(float* const* ppPlanes, ULONG ulChannels, CEngineSettings* pSettings,
                             ULONG ulVector)
{
    m_pSettings = pSettings;
    m_ulVector = ulVector;
    m_ulChannels = ulChannels > EQ_MAX_CHANNELS ? EQ_MAX_CHANNELS : ulChannels;
    // Runs over all eight entries whatever ulChannels says, so ppPlanes must hold eight pointers.
    for (ULONG c = 0; c < EQ_MAX_CHANNELS; c++)
    {
        m_apPlanes[c] = ppPlanes[c];
        memset(&m_aState[c], 0, sizeof(m_aState[c]));
        m_aState[c].afCoef[10] = m_aState[c].afCoef[11] = kSpareLane;
    }
    // The first block computes every channel's coefficients.
    pSettings->TakeEqualizerDirty(SETTINGS_DIRTY_ALL);
    pSettings->MarkEqualizerChannels((1u << EQ_MAX_CHANNELS) - 1);
    ResetLevels();
}

void CGraphicEqualizer::ResetLevels()
{
    for (ULONG k = 0; k < EQ_BAND_COUNT; k++)
    {
        for (ULONG h = 0; h < EQ_HISTORY_BLOCKS; h++)
        {
            m_alHistory[k][h] = kLevelMeterFloor;
        }
        m_alMeter[k] = kLevelMeterFloor;
    }
    m_ulHistoryIndex = 0;
}

void CGraphicEqualizer::UpdateCoefficients()
{
    ULONG ulDirty = m_pSettings->TakeEqualizerDirty((1u << m_ulChannels) - 1);
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        if (!(ulDirty & (1u << c)))
        {
            continue;
        }
        for (ULONG k = 0; k < EQ_BAND_COUNT; k++)
        {
            // Working gains are decibels in 16.16 fixed point: 0x60000 is 6 dB.
            float g = static_cast<float>(m_pSettings->GetWorkingGain(c, k)) / 65536.0f;
            g = g < kMinGainDb ? kMinGainDb : g > kMaxGainDb ? kMaxGainDb : g;
            // The input itself is passed on by the kernels, so a band adds only its difference
            // from unity: 0 dB gives 0 and 20 dB gives 9 x C.
            m_aState[c].afCoef[k] = (powf(10.0f, g / 20.0f) - 1.0f) * kEqBands.C[k];
        }
    }
}

void CGraphicEqualizer::Process(ULONG n)
{
    BOOL bApply = m_pSettings->m_ulEqualizerOn != 0;
    // With only the meter on, the filters still run to measure the bands, but the samples stay
    // unchanged.
    if (!bApply && !m_pSettings->m_ulLevelMeterOn)
    {
        return;
    }
    UpdateCoefficients();
    // Shared by the channels, so the loudest one sets each band's peak. Starting from 0, it
    // ignores negative swings.
    float afPeak[EQ_LANES] = {};
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        // The LFE plane is left as it is, on every processor.
        if (c == EQ_LFE_PLANE)
        {
            continue;
        }
        if (m_ulVector)
        {
            EqualizeSse2(&m_aState[c], m_apPlanes[c], n, bApply, afPeak);
        }
        else
        {
            EqualizeScalar(&m_aState[c], m_apPlanes[c], n, bApply, afPeak);
        }
    }

    // Band levels after channel 0's gains, relative to full scale, held over 20 blocks.
    afPeak[9] *= kTopBandScale;
    for (ULONG k = 0; k < EQ_BAND_COUNT; k++)
    {
        // Adding C restores the full gain: at 20 dB, C + 9C = 10C. With the equaliser off, the
        // level is that of the band before any gain.
        float fWeight = kEqBands.C[k] + (bApply ? m_aState[0].afCoef[k] : 0.0f);
        float v = fWeight * afPeak[k] * kFullScaleInverse;
        LONG lLevel;
        // Written as a negation so that NaN lands here too, and zero never reaches the logarithm.
        if (!(v > 0.0f))
        {
            lLevel = kLevelMeterFloor;
        }
        else if (v >= 1.0f)
        {
            lLevel = 0;
        }
        else
        {
            float db = 20.0f * log10f(v);
            // Levels are 16.16 decibels like the gains: v = 0.1 is -20 dB, stored as -1310720.
            lLevel = db <= -96.0f ? kLevelMeterFloor : static_cast<LONG>(db * 65536.0f);
        }
        m_alHistory[k][m_ulHistoryIndex] = lLevel;
        LONG lMax = kLevelMeterFloor;
        // The maximum is searched anew for each block, so the meter falls once the loudest entry
        // has been overwritten in the ring.
        for (ULONG h = 0; h < EQ_HISTORY_BLOCKS; h++)
        {
            lMax = m_alHistory[k][h] > lMax ? m_alHistory[k][h] : lMax;
        }
        m_alMeter[k] = lMax;
    }
    m_ulHistoryIndex = m_ulHistoryIndex + 1 == EQ_HISTORY_BLOCKS ? 0 : m_ulHistoryIndex + 1;
    m_pSettings->StoreLevels(m_alMeter);
}

IMixerEqualizer* CreateGraphicEqualizer(CSoundEngine* pEngine, float* const* ppPlanes, ULONG ulChannels)
{
    CGraphicEqualizer* p = new CGraphicEqualizer;
    // The class's operator new is noexcept, so a failed allocation gives null here and the
    // constructor is not run.
    if (p)
    {
        p->Init(ppPlanes, ulChannels, pEngine->Settings(), pEngine->Sse2Path());
    }
    return p;
}
