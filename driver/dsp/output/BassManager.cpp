/*
 * Moves bass from the main speakers to the LFE plane or, without one, to the large mains, and
 * delays the mains against each other, in place on the mixer's planes. Configure allocates the
 * filters, band buffers and delay lines; until it succeeds ProcessBlock leaves the audio
 * untouched. A configured block first takes over changed settings, then splits the mains into
 * bands, then mixes and delays frame by frame. The delay lines share one write index and differ
 * only in their read indices.
 */
#include "BassManager.h"

#include <string.h>

#include "EngineObject.h"
#include "EngineSettings.h"

namespace
{
const float kToLfe = 0.31622776f;  // -10 dB
const float kToLarge = 0.5956621f; // -4.5 dB
const float kSumFloor = 1e-12f;

// Mixer plane of the bass manager's main channel i.
const ULONG kPlane[BASS_MAX_MAIN] = {0, 1, 2, 3, 4, 6, 7};
const ULONG kLfePlane = 5;
} // namespace

void* CBassManager::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CBassManager::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

CBassManager::CBassManager(CEngineSettings* pSettings, ULONG ulMainChannels, ULONG ulLfeOutput, float fCorner,
                           ULONG ulRate, ULONG ulKeepFullRange)
    : m_pSettings(pSettings), m_ulConfigured(0), m_ulBassOn(0), m_ulCompensation(0),
      m_ulKeepFullRange(ulKeepFullRange), m_ulMain(ulMainChannels), m_ulLfe(ulLfeOutput ? 1 : 0),
      m_pCrossovers(nullptr), m_pBands(nullptr), m_pDelayLines(nullptr), m_aulLarge{}, m_aulRead{},
      m_ulDelayLength(0), m_ulWrite(0), m_fCorner(fCorner), m_fRate(static_cast<float>(ulRate))
{
}

CBassManager::~CBassManager()
{
    Release();
}

// Clears the pointers and the flag, so it can run twice, as it does when Destroy is followed by
// the destructor, and Configure can start again after it.
void CBassManager::Release()
{
    FreeAligned(m_pCrossovers);
    FreeAligned(m_pBands);
    FreeAligned(m_pDelayLines);
    m_pCrossovers = nullptr;
    m_pBands = nullptr;
    m_pDelayLines = nullptr;
    m_ulConfigured = 0;
}

void CBassManager::Destroy()
{
    Release();
    delete this;
}

ULONG CBassManager::Configure()
{
    if (m_ulConfigured)
    {
        return 1;
    }
    if (m_ulMain != 2 && m_ulMain != 4 && m_ulMain != 5 && m_ulMain != 7)
    {
        return 0;
    }
    ULONG ulFilters = m_ulMain + m_ulLfe;
    // The extra slot lets the full 20 ms fit: at 48 kHz the line has 961 entries and the longest
    // delay is 960 samples.
    m_ulDelayLength = 1 + static_cast<ULONG>(0.02f * m_fRate);
    m_pCrossovers =
        static_cast<CAllPassCrossover*>(AllocateEngineObject(ulFilters * sizeof(CAllPassCrossover)));
    m_pBands = static_cast<float*>(AllocateEngineObject(ulFilters * 2 * BASS_BLOCK_FRAMES * sizeof(float)));
    m_pDelayLines = static_cast<float*>(AllocateEngineObject(m_ulMain * m_ulDelayLength * sizeof(float)));
    if (!m_pCrossovers || !m_pBands || !m_pDelayLines)
    {
        Release();
        return 0;
    }
    for (ULONG i = 0; i < ulFilters; i++)
    {
        // The array is raw memory with no constructor run, so Init has to set every coefficient
        // and history value before first use.
        m_pCrossovers[i].Init(m_fCorner, m_fRate);
    }
    m_ulWrite = 0;
    for (ULONG i = 0; i < BASS_MAX_MAIN; i++)
    {
        m_aulRead[i] = 0;
    }
    // Runs after the indices are zeroed, because SetDelays places the read indices relative to
    // m_ulWrite.
    ApplySettings(SETTINGS_DIRTY_ALL);
    m_ulConfigured = 1;
    return 1;
}

void CBassManager::ApplySettings(ULONG ulDirty)
{
    CEngineSettings* s = m_pSettings;
    if (!s)
    {
        return;
    }
    if (ulDirty & SPKMGMT_DIRTY_MODE)
    {
        ULONG ulMode = 0, ulSecond = 0;
        s->GetBassManagement(&ulMode, &ulSecond);
        m_ulBassOn = ulMode;
        m_ulKeepFullRange = ulSecond;
    }
    if (ulDirty & SPKMGMT_DIRTY_CORNER)
    {
        SetCrossoverFrequency(static_cast<float>(s->GetBassCornerFrequency()));
    }
    if (ulDirty & SPKMGMT_DIRTY_SIZES)
    {
        const ULONG* pul = s->GetSpeakerSizes();
        for (ULONG i = 0; i < m_ulMain && i < BASS_MAX_MAIN; i++)
        {
            // Seven mains skip entry 5, the LFE.
            ULONG e = (m_ulMain == 7 && i >= 5) ? i + 1 : i;
            m_aulLarge[i] = pul[e] ? 1 : 0;
        }
    }
    if (ulDirty & SPKMGMT_DIRTY_TRIMS)
    {
        const float* p0 = nullptr;
        const float* p1 = nullptr;
        s->GetSpeakerTrim(&p0, &p1);
    }
    if (ulDirty & SPKMGMT_DIRTY_COMPENSATION)
    {
        m_ulCompensation = s->GetSpeakerCompensation();
    }
    if (ulDirty & SPKMGMT_DIRTY_DELAYS)
    {
        ULONG c = 0, ls = 0, lb = 0;
        s->GetDelays(&c, &ls, &lb);
        SetDelays(c, ls, lb);
    }
}

ULONG CBassManager::SetCrossoverFrequency(float fHz)
{
    // The negated range test refuses a NaN too. An accepted corner is kept even before Configure,
    // which passes it to Init.
    if (!(fHz >= 40.0f && fHz <= 1000.0f))
    {
        return 0;
    }
    m_fCorner = fHz;
    if (m_pCrossovers)
    {
        for (ULONG i = 0; i < m_ulMain + m_ulLfe; i++)
        {
            m_pCrossovers[i].Design(fHz, m_fRate);
        }
    }
    return 1;
}

void CBassManager::SetDelays(ULONG ulCentreMs, ULONG ulSurroundMs, ULONG ulBackMs)
{
    if (m_ulMain == 2 || m_ulDelayLength == 0)
    {
        return;
    }
    auto ReadIndex = [this](ULONG ulMs) -> ULONG {
        // The line holds 20 ms: longer delays are held at its length.
        float f = static_cast<float>(ulMs) * m_fRate * 0.001f;
        // Comparing as float first keeps a huge delay out of the integer conversion. A delay of
        // the whole length would wrap onto the write index and become no delay, hence the limit
        // one below. With 961 entries, a write index of 100 and 5 ms at 48 kHz, d is 240 and the
        // read index 100 + 961 - 240 = 821.
        ULONG d = f >= static_cast<float>(m_ulDelayLength - 1) ? m_ulDelayLength - 1 : static_cast<ULONG>(f);
        return m_ulWrite >= d ? m_ulWrite - d : m_ulWrite + m_ulDelayLength - d;
    };
    m_aulRead[0] = m_aulRead[1] = m_ulWrite;
    m_aulRead[2] = m_aulRead[3] = ReadIndex(ulSurroundMs);
    if (m_ulMain >= 5)
    {
        m_aulRead[4] = ReadIndex(ulCentreMs);
    }
    if (m_ulMain == 7)
    {
        m_aulRead[5] = m_aulRead[6] = ReadIndex(ulBackMs);
    }
}

ULONG CBassManager::Delay(ULONG i) const
{
    // Distance in samples from read to write index; the inner test avoids a modulo by zero before
    // Configure has set the length.
    return (m_ulWrite + m_ulDelayLength - m_aulRead[i]) % (m_ulDelayLength ? m_ulDelayLength : 1);
}

ULONG CBassManager::ProcessBlock(float* const* pp, ULONG n)
{
    if (n > BASS_BLOCK_FRAMES)
    {
        return 0;
    }
    if (!m_ulConfigured)
    {
        return 1;
    }
    ULONG ulDirty = m_pSettings ? m_pSettings->SpeakerManagementDirty() : 0;
    if (ulDirty)
    {
        ApplySettings(ulDirty);
    }
    if ((!m_ulBassOn && !m_ulCompensation) || m_ulMain == 2)
    {
        return 1;
    }

    // Split.
    const float* apHigh[BASS_MAX_MAIN];
    const float* apLow[BASS_MAX_MAIN];
    for (ULONG i = 0; i < m_ulMain; i++)
    {
        float* pIn = pp[kPlane[i]];
        float* pHigh = m_pBands + (2 * i) * BASS_BLOCK_FRAMES;
        float* pLow = pHigh + BASS_BLOCK_FRAMES;
        // A large speaker keeps its own bass and skips the filter, unless full range is kept: then
        // its low band is extracted as well, and the unfiltered input stands in for the high band.
        if (!m_ulBassOn || (m_aulLarge[i] && !m_ulKeepFullRange))
        {
            apHigh[i] = pIn;
            apLow[i] = nullptr;
            continue;
        }
        m_pCrossovers[i].Process(pIn, pHigh, pLow, n);
        apHigh[i] = m_ulKeepFullRange ? pIn : pHigh;
        apLow[i] = pLow;
    }
    const float* pLfeLow = nullptr;
    if (m_ulLfe)
    {
        float* pHigh = m_pBands + (2 * m_ulMain) * BASS_BLOCK_FRAMES;
        float* pLow = pHigh + BASS_BLOCK_FRAMES;
        if (m_ulBassOn)
        {
            m_pCrossovers[m_ulMain].Process(pp[kLfePlane], pHigh, pLow, n);
            pLfeLow = pLow;
        }
        else
        {
            pLfeLow = pp[kLfePlane];
        }
    }

    // Mix and delay, frame by frame (the high band may be the plane being written).
    for (ULONG j = 0; j < n; j++)
    {
        float afOut[BASS_MAX_MAIN];
        if (m_ulLfe)
        {
            float fSum = 0.0f;
            for (ULONG i = 0; i < m_ulMain; i++)
            {
                afOut[i] = apHigh[i][j];
                if (apLow[i])
                {
                    fSum += apLow[i][j];
                }
            }
            // With bass management off, fSum is 0 and pLfeLow is this same plane, so the LFE
            // passes unchanged. It gets no delay in either case.
            pp[kLfePlane][j] = fSum * kToLfe + pLfeLow[j];
        }
        else
        {
            float m = kSumFloor;
            for (ULONG i = 0; i < m_ulMain; i++)
            {
                // Large speakers are left out even when they have a low band, as they still play
                // it themselves.
                if (!m_aulLarge[i] && apLow[i])
                {
                    m += apLow[i][j];
                }
            }
            for (ULONG i = 0; i < m_ulMain; i++)
            {
                afOut[i] = m_aulLarge[i] ? apHigh[i][j] + kToLarge * m : apHigh[i][j];
            }
        }
        if (m_ulCompensation)
        {
            for (ULONG i = 0; i < m_ulMain; i++)
            {
                float* pLine = m_pDelayLines + i * m_ulDelayLength;
                // Writing before reading makes equal indices mean zero delay. Read and write
                // indices each step once per frame, so a channel's delay holds until SetDelays
                // changes it.
                pLine[m_ulWrite] = afOut[i];
                afOut[i] = pLine[m_aulRead[i]];
                if (++m_aulRead[i] == m_ulDelayLength)
                {
                    m_aulRead[i] = 0;
                }
            }
            if (++m_ulWrite == m_ulDelayLength)
            {
                m_ulWrite = 0;
            }
        }
        for (ULONG i = 0; i < m_ulMain; i++)
        {
            pp[kPlane[i]][j] = afOut[i];
        }
    }
    return 1;
}

IMixerBassManager* CreateBassManager(CEngineSettings* pSettings, ULONG ulSpeakers, ULONG ulLfe, float fCorner,
                                     ULONG ulRate, ULONG ulKeepFullRange, ULONG ulConfigure)
{
    // The class's operator new is noexcept, so a failed allocation gives null here without running
    // the constructor. With ulConfigure 0 the caller has to call Configure itself.
    CBassManager* p = new CBassManager(pSettings, ulSpeakers, ulLfe, fCorner, ulRate, ulKeepFullRange);
    if (p && ulConfigure && !p->Configure())
    {
        delete p;
        p = nullptr;
    }
    return p;
}
