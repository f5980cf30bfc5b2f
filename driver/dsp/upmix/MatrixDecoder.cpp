/*
 * Turns two input planes into up to seven decoded output planes through a decoding core that works
 * in double precision at a full scale of 1.0. Init must come first: it sets the default
 * parameters, points the core at the input and slot buffers, and allocates the delay rings and
 * crossovers of a primary decoder. The setters store clamped values, and Process packs them into
 * the control words afresh for each block, so a change takes effect with the next one. Decoded
 * slots then pass through WriteSlot, which scales, reorders and delays them, before the crossovers
 * work on the surround planes in place.
 */
#include "MatrixDecoder.h"

#include <string.h>

#include "EngineObject.h"
#include "EngineSettings.h"
#include "SoundEngine.h"

namespace
{
// Brings 16-bit full scale to 1.0, so a sample of 16384 enters the core as 0.5.
const double kInputScale = 1.0 / 32768.0;
const float kCrossoverHz = 80.0f;
// Engine planes of the four delay rings.
const ULONG kRingPlane[4] = {2, 3, 6, 7};
} // namespace

void* CMatrixDecoder::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CMatrixDecoder::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

// Settings passed in win over the engine's. With neither the pointer stays null, so each use tests
// it.
CMatrixDecoder::CMatrixDecoder(CSoundEngine* pEngine, CEngineSettings* pSettings)
    : m_pEngine(pEngine), m_pSettings(pSettings ? pSettings
                                      : pEngine ? pEngine->Settings()
                                                : nullptr),
      m_pCrossovers(nullptr), m_pScratch(nullptr), m_pRings(nullptr), m_ulRingLength(0), m_aulRingWrite{},
      m_ulCrossovers(0), m_ulEnable(0), m_ulMode(0), m_ulControlA(0), m_ulControlB(0), m_ulControlFlag(0),
      m_ulHostFlag(0), m_ulExtraBits(0), m_ulLayoutValue(0), m_ulChannelCode(0), m_ulSecondary(0),
      m_ulRate(48000), m_ulRateCode(2), m_dGain(1.0), m_Params{}
{
    memset(m_adIn, 0, sizeof(m_adIn));
    memset(m_adSlots, 0, sizeof(m_adSlots));
}

CMatrixDecoder::~CMatrixDecoder()
{
    Release();
}

// Runs at the start of Init as well as on destruction, hence the cleared pointers. The zero count
// keeps the loop in Process away from freed crossovers.
void CMatrixDecoder::Release()
{
    FreeAligned(m_pCrossovers);
    FreeAligned(m_pScratch);
    FreeAligned(m_pRings);
    m_pCrossovers = nullptr;
    m_pScratch = nullptr;
    m_pRings = nullptr;
    m_ulCrossovers = 0;
}

// Puts every parameter back to its default, so setters have to be called after it. Layout and
// secondary flag are stored before the reset command, because Command builds its context from
// them.
ULONG CMatrixDecoder::Init(ULONG ulLayout, ULONG ulChannelCode, ULONG ulSecondary, ULONG, ULONG ulRate)
{
    Release();
    m_ulLayoutValue = ulLayout;
    // The code takes bits 0-4 of the first control word; a wider value would run into the mode.
    m_ulChannelCode = ulChannelCode & 0x1F;
    m_ulSecondary = ulSecondary ? 1 : 0;
    m_ulRate = ulRate ? ulRate : 48000;
    m_ulRateCode = m_ulRate == 44100 ? 1 : 2;
    m_dGain = 1.0;
    m_ulMode = 3;
    m_ulControlB = 3;
    m_ulControlA = 7;
    m_ulControlFlag = m_ulHostFlag = m_ulExtraBits = 0;
    m_ulEnable = 0;
    m_Core.Init(m_ulRate);
    Command(MATRIX_COMMAND_RESET, nullptr);
    memset(m_adIn, 0, sizeof(m_adIn));
    memset(m_adSlots, 0, sizeof(m_adSlots));
    m_Params.apIn[0] = m_adIn[0];
    m_Params.apIn[1] = m_adIn[1];
    m_Params.ulInStride = 1;
    for (ULONG i = 0; i < MATRIX_SLOTS; i++)
    {
        m_Params.apOut[i] = m_adSlots[i];
    }
    m_Params.ulOutStride = 1;
    // A secondary decoder uses no delays and no crossovers, so it is ready here with those
    // pointers null.
    if (m_ulSecondary)
    {
        return 1;
    }
    // Rings for the longest delay (20 ms) at the mix rate.
    m_ulRingLength = m_ulRate * 20 / 1000 + 1;
    m_pRings = static_cast<double*>(AllocateEngineObject(4 * m_ulRingLength * sizeof(double)));
    m_pScratch = static_cast<float*>(AllocateEngineObject(MATRIX_BLOCK * sizeof(float)));
    // Two crossovers (the surround pair) when the engine renders six channels or folds down, else four.
    BOOL bTwo = m_ulChannelCode != 9 || (m_pSettings && m_pSettings->IsFoldDownActive());
    m_ulCrossovers = bTwo ? 2 : 4;
    m_pCrossovers =
        static_cast<CAllPassCrossover*>(AllocateEngineObject(m_ulCrossovers * sizeof(CAllPassCrossover)));
    if (!m_pRings || !m_pScratch || !m_pCrossovers)
    {
        Release();
        return 0;
    }
    for (ULONG i = 0; i < m_ulCrossovers; i++)
    {
        m_pCrossovers[i].Init(kCrossoverHz, static_cast<double>(m_ulRate));
    }
    ClearHistory();
    return 1;
}

// Also runs without rings, as in a secondary decoder. The crossovers keep their state.
void CMatrixDecoder::ClearHistory()
{
    memset(m_adSlots, 0, sizeof(m_adSlots));
    if (m_pRings)
    {
        memset(m_pRings, 0, 4 * m_ulRingLength * sizeof(double));
    }
    memset(m_aulRingWrite, 0, sizeof(m_aulRingWrite));
}

void CMatrixDecoder::SetEnable(ULONG ulOn)
{
    // Clears on the change from off to on alone, so old samples do not come out of the rings,
    // while a repeated on leaves the sound undisturbed.
    if (ulOn && !m_ulEnable)
    {
        ClearHistory();
    }
    m_ulEnable = ulOn ? 1 : 0;
}

void CMatrixDecoder::SetMode(ULONG ulMode)
{
    // The limits here and in the next setters keep each value inside its own bits of the control
    // words: mode 4 bits, control A 4 bits, control B 3 bits.
    m_ulMode = ulMode > MATRIX_MAX_MODE ? MATRIX_MAX_MODE : ulMode;
}

void CMatrixDecoder::SetControlA(ULONG ulValue)
{
    m_ulControlA = ulValue > MATRIX_MAX_CONTROL_A ? MATRIX_MAX_CONTROL_A : ulValue;
}

void CMatrixDecoder::SetControlB(ULONG ulValue)
{
    m_ulControlB = ulValue > MATRIX_MAX_CONTROL_B ? MATRIX_MAX_CONTROL_B : ulValue;
}

void CMatrixDecoder::SetControlFlag(ULONG ulValue)
{
    m_ulControlFlag = ulValue ? 1 : 0;
}

void CMatrixDecoder::SetHostFlag(ULONG ulValue)
{
    m_ulHostFlag = ulValue ? 1 : 0;
}

MATRIX_COMMAND_RESULT CMatrixDecoder::Command(ULONG ulCommand, const MATRIX_CORE_PARAMS* pParams)
{
    // Built anew for each command, so a changed speaker setting reaches the core with the next
    // block.
    MATRIX_CORE_CONTEXT context = {m_ulSecondary, 0};
    if (!m_ulSecondary && m_pSettings && (m_ulLayoutValue & 0xFF) == SPEAKER_CODE_STEREO &&
        m_pSettings->IsVirtualSpeakerOn() && m_pSettings->m_ulMatrixOption)
    {
        context.ulInvertTwoSpeakers = 1;
    }
    return m_Core.Command(ulCommand, pParams, context);
}

// 10 ms in mode 3, which is 480 samples at 48000, and none in other modes.
ULONG CMatrixDecoder::SurroundDelay() const
{
    return m_ulMode == 3 && !m_ulSecondary ? m_ulRate * 10 / 1000 : 0;
}

// For a primary decoder this is 10 ms longer than SurroundDelay in every mode: 960 samples against
// 480 in mode 3 at 48000, otherwise 480 against 0.
ULONG CMatrixDecoder::BackDelay() const
{
    return m_ulSecondary ? 0 : m_ulMode == 3 ? m_ulRate * 20 / 1000 : m_ulRate * 10 / 1000;
}

void CMatrixDecoder::WriteSlot(float* pPlane, ULONG ulSlot, double dScale, ULONG n, ULONG ulRing,
                               ULONG ulDelay, BOOL bAdd)
{
    const double* s = m_adSlots[ulSlot];
    // bAdd counts on this path alone; the calls that pass a delay replace the plane.
    if (!ulDelay || !m_pRings)
    {
        for (ULONG i = 0; i < n; i++)
        {
            float v = static_cast<float>(dScale * s[i]);
            pPlane[i] = bAdd ? pPlane[i] + v : v;
        }
        return;
    }
    double* r = m_pRings + ulRing * m_ulRingLength;
    ULONG w = m_aulRingWrite[ulRing];
    const ULONG len = m_ulRingLength;
    const ULONG d = ulDelay < len ? ulDelay : len - 1;
    for (ULONG i = 0; i < n; i++)
    {
        r[w] = dScale * s[i];
        // Compares before subtracting because the indices are unsigned. With 961 entries and a
        // delay of 480, position 500 reads 20 and position 100 reads 581.
        ULONG rd = w >= d ? w - d : w + len - d;
        pPlane[i] = static_cast<float>(r[rd]);
        w = w + 1 == len ? 0 : w + 1;
    }
    m_aulRingWrite[ulRing] = w;
}

ULONG CMatrixDecoder::Process(const float* pIn0, const float* pIn1, float* const* pp, ULONG n,
                              ULONG ulSecondary)
{
    if (n == 0 || n > MATRIX_BLOCK || (n % MATRIX_STEP) != 0 || !pIn0 || !pIn1 || !pp)
    {
        return 0;
    }
    // Both inputs are copied in full before a plane is written, so they may themselves be output
    // planes.
    for (ULONG i = 0; i < n; i++)
    {
        m_adIn[0][i] = pIn0[i] * kInputScale;
        m_adIn[1][i] = pIn1[i] * kInputScale;
    }
    // Channel code 9, mode 3 and rate code 2 give 0x2069. The defaults from Init make the second
    // word 0x730.
    m_Params.ulWord1 = m_ulChannelCode | (m_ulMode << 5) | (m_ulRateCode << 12);
    m_Params.ulWord2 = m_ulExtraBits | (m_ulControlFlag << 3) | (m_ulControlB << 4) | (m_ulControlA << 8) |
                       (m_ulHostFlag << 12);
    m_Params.ulSteps = n / MATRIX_STEP;
    m_Params.dGain = m_dGain;
    Command(MATRIX_COMMAND_DECODE, &m_Params);

    const double j = m_pSettings && m_pSettings->m_ulDolbyBoost ? kMatrixBoostScale : kMatrixScale;
    // The decoder's front pair replaces planes 2 and 3, while its surround pair is added to what
    // planes 6 and 7 already hold.
    if (ulSecondary || m_ulSecondary)
    {
        WriteSlot(pp[2], 0, j, n, 0, 0, FALSE);
        WriteSlot(pp[3], 2, j, n, 0, 0, FALSE);
        WriteSlot(pp[6], 3, j, n, 0, 0, TRUE);
        WriteSlot(pp[7], 4, j, n, 0, 0, TRUE);
        return 1;
    }
    // Every mode but 3 goes out as mode 2 does (its configuration of the core still applies).
    const BOOL bEight = m_ulChannelCode == 9;
    // Slots run left, centre, right, but the centre plane is number 4, hence the crossed indices.
    // Each delayed plane has a ring of its own, since WriteSlot advances the write position on
    // each call.
    WriteSlot(pp[0], 0, j, n, 0, 0, FALSE);
    WriteSlot(pp[1], 2, j, n, 0, 0, FALSE);
    WriteSlot(pp[4], 1, j, n, 0, 0, FALSE);
    WriteSlot(pp[2], 3, j, n, 0, SurroundDelay(), FALSE);
    WriteSlot(pp[3], 4, j, n, 1, SurroundDelay(), FALSE);
    if (bEight)
    {
        WriteSlot(pp[6], 6, j, n, 2, BackDelay(), FALSE);
        WriteSlot(pp[7], 7, j, n, 3, BackDelay(), FALSE);
    }
    // No slot feeds this plane, so it is cleared of whatever the buffer held.
    memset(pp[5], 0, n * sizeof(float));
    // Runs after the delays, on the finished planes. A count of four occurs with channel code 9
    // alone, so planes 6 and 7 have been written by then.
    for (ULONG i = 0; i < m_ulCrossovers; i++)
    {
        float* pPlane = pp[kRingPlane[i]];
        m_pCrossovers[i].Process(pPlane, pPlane, m_pScratch, n);
    }
    return 1;
}

IMatrixDecoderUnit* CreateMatrixDecoder(CSoundEngine* pEngine)
{
    // Returns null when the allocation fails. The caller still has to run Init, which sets the
    // buffer pointers Process hands to the core.
    return new CMatrixDecoder(pEngine, nullptr);
}
