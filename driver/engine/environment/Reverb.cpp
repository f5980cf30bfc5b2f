/*
 * Renders a block-based reverb: tapped early reflections plus a late tail from four delay lines
 * that feed each other through a lossless matrix. SetParameters turns dirty parameter bits into
 * tap positions, line delays and gains, and then lets the float or the fixed-point variant derive
 * its own coefficients. ProcessBlock writes the input into two rings, feeds and damps the lines,
 * mixes four planes and reads the lines for the next block. A counter of blocks, restarted by
 * input, decides how long the tail is rendered. Init has to succeed first, and parameters are to
 * be changed between blocks, since the tap positions are relative to the write position.
 */
#include "Reverb.h"

#include <math.h>
#include <string.h>

#include "Panning.h"

namespace
{
// 10^(mB / 2000); silence at -10000 mB and below.
float LevelGain(LONG lMillibels)
{
    // The callers pass sums of two levels, so -6000 and -5000 together fall below the floor and
    // are silent, while a sum of -2000 gives 0.1.
    return lMillibels <= -10000 ? 0.0f : Pow10(static_cast<float>(lMillibels) / 2000.0f);
}

// The one-pole design of the input and loop filters: the pole that gives the power ratio g at c = cos(w).
float OnePolePole(double g, double c)
{
    // The negated tests also catch a NaN. A pole of 0 leaves the signal unfiltered, which fits a
    // ratio of about 1, where the division by 1 - g below would blow up.
    if (!(g < 0.999999) || !(g > 0.0))
    {
        return 0.0f;
    }
    double radicand = 2.0 * g * (1.0 - c) - g * g * (1.0 - c * c);
    if (radicand < 0.0)
    {
        radicand = 0.0;
    }
    // Setting (1 - a)^2 / (1 - 2ac + a^2) equal to g gives a quadratic in a; this is its smaller
    // root, the stable one. For g = 0.5 and c = 0 the radicand is 0.75 and a is about 0.268. The
    // cap at 0.9999 keeps the pole inside the unit circle.
    double a = (1.0 - g * c - sqrt(radicand)) / (1.0 - g);
    return static_cast<float>(a < 0.0 ? 0.0 : a > 0.9999 ? 0.9999 : a);
}

constexpr double kTwoPi = 6.283185307179586;

// A Q15 product back to samples, to the nearest with halves toward zero: the line mix of +-0.5 lands on
// halves for every odd sum, and rounding those up would feed the loop a steady offset.
inline LONG RoundQ15TiesToZero(LONGLONG v)
{
    // 16384, which is exactly one half, gives 32767 >> 15 = 0, and 16385 gives 1. Negative values
    // are negated first, because a plain right shift would round them downwards.
    return static_cast<LONG>(v >= 0 ? (v + 16383) >> 15 : -((-v + 16383) >> 15));
}

template <class T> T* AllocateZeroed(ULONG ulCount)
{
    T* p = static_cast<T*>(AllocateEngineObject(ulCount * sizeof(T)));
    if (p)
    {
        memset(p, 0, ulCount * sizeof(T));
    }
    return p;
}

template <class T> void FreeBlock(T*& p)
{
    if (p)
    {
        FreeAligned(p);
        // Clearing the pointer lets Free run again, as it does when the destructor follows a
        // failed Init.
        p = nullptr;
    }
}

// Both variants' lines: two input lines, four late lines (with a guard after the ring) and their blocks.
template <class T>
BOOL AllocateLines(T** ppInput, T** ppLines, T** ppBlocks, ULONG ulInput, ULONG ulLate, ULONG ulBlock)
{
    // A failure does not stop the loops or release anything; the caller has to free whatever was
    // allocated.
    BOOL bOk = TRUE;
    for (ULONG i = 0; i < 2; i++)
    {
        ppInput[i] = AllocateZeroed<T>(ulInput);
        bOk = bOk && ppInput[i];
    }
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        // The 8 extra samples hold the guard: a read at the last ring position also looks at the
        // sample after it.
        ppLines[i] = AllocateZeroed<T>(ulLate + 8);
        ppBlocks[i] = AllocateZeroed<T>(ulBlock);
        bOk = bOk && ppLines[i] && ppBlocks[i];
    }
    return bOk;
}

template <class T> void FreeLines(T** ppInput, T** ppLines, T** ppBlocks)
{
    for (ULONG i = 0; i < 2; i++)
    {
        FreeBlock(ppInput[i]);
    }
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        FreeBlock(ppLines[i]);
        FreeBlock(ppBlocks[i]);
    }
}

template <class T>
void ClearLines(T** ppInput, T** ppLines, T** ppBlocks, ULONG ulInput, ULONG ulLate, ULONG ulBlock)
{
    // One pointer stands for all the blocks, because Init either keeps the complete set or frees
    // it.
    if (!ppInput[0])
    {
        return;
    }
    for (ULONG i = 0; i < 2; i++)
    {
        memset(ppInput[i], 0, ulInput * sizeof(T));
    }
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        memset(ppLines[i], 0, (ulLate + 8) * sizeof(T));
        memset(ppBlocks[i], 0, ulBlock * sizeof(T));
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------------------
// Base

CReverb::CReverb()
    : m_ulDirty(0), m_ulRate(0), m_ulActive(0), m_ulBlockFrames(0), m_ulLines(REVERB_LINES),
      m_ulTailLength(0), m_ulTailCounter(0), m_ulInputLength(0), m_ulInputWrite(0), m_ulLateLength(0),
      m_ulLateWrite(0), m_aLeftTaps{}, m_aRightTaps{}, m_aLateTaps{}, m_aulLineRead{}, m_adLineDelay{},
      m_flReflectionGain(0.0f), m_flLateGain(0.0f), m_flMatrixDiagonal(-0.5f), m_flMatrixOther(0.5f),
      m_ullWorked(0)
{
}

CReverb::~CReverb() {}

ULONG CReverb::Init(ULONG ulRate, ULONG ulActive, ULONG ulBlockFrames)
{
    Reset();
    m_ulRate = ulRate;
    m_ulActive = ulActive;
    m_ulBlockFrames = ulBlockFrames;
    m_ulLines = REVERB_LINES;
    m_ulTailCounter = 0;
    // The largest whole number of blocks within one second: 48000 Hz and 1024 frames give 46 x
    // 1024 = 47104. Because the ring is a multiple of the block, a block written at the write
    // position never has to be split at the end. The block size must be nonzero and no larger than
    // the rate.
    m_ulInputLength = ulBlockFrames * (ulRate / ulBlockFrames);
    m_ulLateLength = m_ulInputLength;
    m_ulInputWrite = m_ulLateWrite = 0;
    return REVERB_INIT_OK;
}

void CReverb::Free()
{
    Reset();
}

// Rate, block size and ring lengths are kept, and the samples in the rings are not touched here.
// The gains stay at zero until SetParameters brings new ones.
void CReverb::Reset()
{
    m_ulDirty = 0;
    m_ulTailLength = m_ulTailCounter = 0;
    m_ulInputWrite = m_ulLateWrite = 0;
    memset(m_aLeftTaps, 0, sizeof(m_aLeftTaps));
    memset(m_aRightTaps, 0, sizeof(m_aRightTaps));
    memset(m_aLateTaps, 0, sizeof(m_aLateTaps));
    memset(m_aulLineRead, 0, sizeof(m_aulLineRead));
    memset(m_adLineDelay, 0, sizeof(m_adLineDelay));
    m_flReflectionGain = m_flLateGain = 0.0f;
    m_flMatrixDiagonal = -0.5f;
    m_flMatrixOther = 0.5f;
}

void CReverb::SetParameters(const ReverbParams* pBlock, PULONG pulDirty)
{
    // Before Init the dirty bits are left with the caller, so nothing is lost for a later call.
    if (!m_ulBlockFrames)
    {
        return;
    }
    const ReverbParams& b = *pBlock;
    ULONG d = *pulDirty;
    *pulDirty = 0;
    if (d & REVERB_BIT_RESET_ROOM)
    {
        d |= REVERB_BIT_ROOM;
    }
    // Rolloff has no part in this calculation, so its bit is dropped before the variant sees the
    // set.
    d &= ~REVERB_BIT_ROLLOFF;
    const double rate = static_cast<double>(m_ulRate);
    // The tap offset tables are scaled in whole steps of 11025 Hz: 22050 Hz gives 2, and both
    // 44100 and 48000 Hz give 4. A rate below 11025 Hz gives 0, which puts all taps at the plain
    // delay.
    const LONG lScale = static_cast<LONG>(m_ulRate / 11025);
    const ULONG L = m_ulInputLength;

    // Tail: 1.25 times the longer of the decay times.
    if (d & (REVERB_BIT_DECAY | REVERB_BIT_DECAY_HF_RATIO))
    {
        double T =
            b.flDecayHFRatio >= 1.0f ? static_cast<double>(b.flDecayTime) * b.flDecayHFRatio : b.flDecayTime;
        // The tail is counted in blocks: a decay of 2 s at 48000 Hz with 480-frame blocks gives
        // 1.25 x 2 x 48000 / 480 = 250. At least 1 is kept, since a length of 0 would stop input
        // from starting the reverb.
        LONG l = RoundToInt(1.25 * T * rate / m_ulBlockFrames);
        m_ulTailLength = l > 0 ? static_cast<ULONG>(l) : 1;
        // A running tail starts over with the new length, while an idle one stays idle.
        if (m_ulTailCounter)
        {
            m_ulTailCounter = m_ulTailLength;
        }
    }
    // Reflections: taps on both input lines behind the write position.
    if (d & (REVERB_BIT_ROOM | REVERB_BIT_REFLECTIONS | REVERB_BIT_REFLECTIONS_DELAY))
    {
        m_flReflectionGain = LevelGain(b.lReflections + b.lRoom);
    }
    if (d & REVERB_BIT_REFLECTIONS_DELAY)
    {
        // The taps trail the write position by offset plus delay, rounded down to a multiple of
        // 16. With a ring of 47104, write position 0, a delay of 0.25 s at 48000 Hz and a scaled
        // offset of 10, the position is 47104 - 10 - 12000 = 35094, rounded to 35088. Adding L
        // keeps the difference from going negative in ordinary cases, and Wrap covers the rest.
        LONGLONG llDelay = static_cast<LONGLONG>(b.flReflectionsDelay * rate);
        for (ULONG i = 0; i < REVERB_TAPS; i++)
        {
            REVERB_TAP* apTaps[2] = {&m_aLeftTaps[i], &m_aRightTaps[i]};
            const ULONG aulOffsets[2] = {kReverbLeftOffsets[i], kReverbRightOffsets[i]};
            for (ULONG side = 0; side < 2; side++)
            {
                REVERB_TAP& t = *apTaps[side];
                ULONG ulNew =
                    Wrap(static_cast<LONGLONG>(m_ulInputWrite) + L - aulOffsets[side] * lScale - llDelay, L) &
                    ~15u;
                // The old position stays available so that the fixed variant can crossfade to the
                // new one.
                t.ulOldPosition = t.ulPosition;
                t.ulPosition = ulNew;
                t.ulChanged = 1;
            }
        }
        // The late taps lie behind the reflections delay as well, so they have to move with it.
        d |= REVERB_BIT_REVERB_DELAY;
    }
    if (d & (REVERB_BIT_ROOM | REVERB_BIT_REFLECTIONS | REVERB_BIT_REFLECTIONS_DELAY))
    {
        for (ULONG i = 0; i < REVERB_TAPS; i++)
        {
            // The weights run against each other across the taps: 1, 0.875, 0.75 and 0.625 on the
            // left, 0.5, 0.625, 0.75 and 0.875 on the right.
            m_aLeftTaps[i].flGain = m_flReflectionGain * (static_cast<float>(REVERB_LINES - i) / 8.0f + 0.5f);
            m_aRightTaps[i].flGain = m_flReflectionGain * (static_cast<float>(i) / 8.0f + 0.5f);
        }
    }
    // Late-input taps.
    if (d & REVERB_BIT_REVERB_DELAY)
    {
        // The late taps use the left offsets only, because FeedLines reads both input rings at the
        // same position.
        LONGLONG llDelay = static_cast<LONGLONG>((b.flReverbDelay + b.flReflectionsDelay) * rate);
        for (ULONG i = 0; i < REVERB_TAPS; i++)
        {
            REVERB_TAP& t = m_aLateTaps[i];
            t.ulOldPosition = t.ulPosition;
            t.ulPosition =
                Wrap(static_cast<LONGLONG>(m_ulInputWrite) + L - kReverbLeftOffsets[i] * lScale - llDelay,
                     L) &
                ~15u;
            t.flGain = 1.0f;
            t.ulChanged = 1;
        }
    }
    // Line lengths from the environment size and the diffusion.
    if (d &
        (REVERB_BIT_SIZE | REVERB_BIT_DIFFUSION | REVERB_BIT_MODULATION_RATE | REVERB_BIT_MODULATION_DEPTH))
    {
        // A NaN would slip through the comparisons below and reach the integer cast, so values
        // that are not finite are replaced here.
        double S = isfinite(b.flEnvironmentSize) ? b.flEnvironmentSize : 7.5;
        // The two branches meet at S = 2.5, where both give 17.5 / 330, about 53 ms. A size of 7.5
        // gives 22.5 / 330, about 68 ms or 3273 samples at 48000 Hz, before the spread of the
        // line.
        double flBase = S < 2.5 ? 5.0 * (S + 1.0) / 330.0 : (S + 15.0) / 330.0;
        double diffusion = isfinite(b.flDiffusion) ? b.flDiffusion : 1.0;
        for (ULONG i = 0; i < REVERB_LINES; i++)
        {
            double delay = rate * (1.0 + kReverbLineSpread[i] * diffusion) * flBase;
            // A line shorter than a block cannot recirculate, a longer one than the ring does not fit.
            double lo = 2.0 * m_ulBlockFrames, hi = static_cast<double>(m_ulLateLength - 2 * m_ulBlockFrames);
            // With 1024-frame blocks and a ring of 47104 the delay is held between 2048 and 45056
            // samples.
            delay = delay < lo ? lo : delay > hi ? hi : delay;
            m_adLineDelay[i] = delay;
            // The read position trails the late write position and is rounded down to a multiple
            // of 8; the decay gains are computed from the unrounded delay.
            m_aulLineRead[i] =
                Wrap(static_cast<LONGLONG>(m_ulLateWrite) + m_ulLateLength - static_cast<LONGLONG>(delay),
                     m_ulLateLength) &
                ~7u;
        }
    }
    if (d & REVERB_BIT_RESET_MATRIX)
    {
        // With four lines this is -0.5 on the diagonal and 0.5 elsewhere, the values Reset also
        // sets.
        m_flMatrixDiagonal = 2.0f / static_cast<float>(REVERB_LINES) - 1.0f;
        m_flMatrixOther = 2.0f / static_cast<float>(REVERB_LINES);
    }
    if (d & (REVERB_BIT_ROOM | REVERB_BIT_REVERB))
    {
        m_flLateGain = LevelGain(b.lReverb + b.lRoom) * 0.8f;
    }
    m_ulDirty = d;
    // Comes last, because the variants read the tap gains, line delays and matrix values computed
    // above.
    SetVariantParameters(b, d);
}

// Called by WriteInput after the ring has been written. Input restarts the tail counter, and each
// block without input takes one off. With a tail length of 1 the first silent block already ends
// the tail, and ProcessBlock then gives silence for that same block.
void CReverb::StepInput(ULONG ulInput)
{
    if (ulInput)
    {
        m_ulTailCounter = m_ulTailLength;
    }
    else if (m_ulTailCounter)
    {
        if (--m_ulTailCounter == 0)
        {
            // The rings must be emptied here: WriteInput stops writing them once the counter is 0,
            // so old samples would sound again when input returns.
            TailEnded();
        }
    }
    m_ulInputWrite = (m_ulInputWrite + m_ulBlockFrames) % m_ulInputLength;
}

// Renders one block into four planes and returns whether a tail is still running. When it is idle,
// the planes are cleared, or left as they are if the caller accumulates.
ULONG CReverb::ProcessBlock(const void* pLeft, const void* pRight, ULONG ulInput, void* const* ppOut,
                            ULONG ulAccumulate)
{
    if (!m_ulBlockFrames)
    {
        return 0;
    }
    BOOL bRunning = m_ulTailCounter != 0 || ulInput;
    WriteInput(pLeft, pRight, ulInput);
    // The counter is tested again because WriteInput may have just ended the tail. It also stays 0
    // despite input as long as no decay time has set a tail length.
    if (bRunning && m_ulTailCounter)
    {
        // The order matters. FeedLines adds new input to the blocks that ReadLines left in the
        // previous pass and writes their mix to the lines; DampLines works on exactly that stretch
        // and then moves the late write position. MixQuad needs the blocks before ReadLines
        // overwrites them for the next pass.
        FeedLines();
        DampLines();
        m_ullWorked++;
        MixQuad(ppOut, ulAccumulate);
        ReadLines();
    }
    else if (!ulAccumulate)
    {
        ClearOutputs(ppOut);
    }
    // The taps move with the write position, also while the tail is silent.
    const ULONG B = m_ulBlockFrames, L = m_ulInputLength;
    // WriteInput has already advanced the write position, so the reads above still used the
    // positions belonging to the block just written; a tap with no delay reads that very block.
    // Old positions move along so that a pending crossfade stays aligned.
    for (ULONG i = 0; i < REVERB_TAPS; i++)
    {
        m_aLeftTaps[i].ulPosition = (m_aLeftTaps[i].ulPosition + B) % L;
        m_aRightTaps[i].ulPosition = (m_aRightTaps[i].ulPosition + B) % L;
        m_aLeftTaps[i].ulOldPosition = (m_aLeftTaps[i].ulOldPosition + B) % L;
        m_aRightTaps[i].ulOldPosition = (m_aRightTaps[i].ulOldPosition + B) % L;
        m_aLateTaps[i].ulPosition = (m_aLateTaps[i].ulPosition + B) % L;
        m_aLateTaps[i].ulOldPosition = (m_aLateTaps[i].ulOldPosition + B) % L;
    }
    return m_ulTailCounter != 0;
}

// ---------------------------------------------------------------------------------------------------------
// Float variant

CReverbFloat::CReverbFloat() : m_apInput{}, m_apLines{}, m_apBlocks{}, m_pScratch(nullptr), m_aRecords{} {}

CReverbFloat::~CReverbFloat()
{
    Free();
}

ULONG CReverbFloat::Init(ULONG ulRate, ULONG ulActive, ULONG ulBlockFrames)
{
    // Releases the buffers of an earlier Init, whose pointers would otherwise be overwritten.
    Free();
    CReverb::Init(ulRate, ulActive, ulBlockFrames);
    m_pScratch = AllocateZeroed<float>(m_ulBlockFrames);
    if (!AllocateLines(m_apInput, m_apLines, m_apBlocks, m_ulInputLength, m_ulLateLength, m_ulBlockFrames) ||
        !m_pScratch)
    {
        // Also releases the part of the buffers that could be allocated.
        Free();
        return REVERB_INIT_NO_MEMORY;
    }
    return REVERB_INIT_OK;
}

void CReverbFloat::Free()
{
    FreeLines(m_apInput, m_apLines, m_apBlocks);
    FreeBlock(m_pScratch);
    CReverb::Free();
}

void CReverbFloat::Reset()
{
    CReverb::Reset();
    // Zero gains in the records keep the output silent until parameters arrive.
    memset(m_aRecords, 0, sizeof(m_aRecords));
}

void CReverbFloat::TailEnded()
{
    ClearLines(m_apInput, m_apLines, m_apBlocks, m_ulInputLength, m_ulLateLength, m_ulBlockFrames);
}

void CReverbFloat::SetVariantParameters(const ReverbParams& b, ULONG d)
{
    if (d & (REVERB_BIT_ROOM | REVERB_BIT_REFLECTIONS | REVERB_BIT_REFLECTIONS_DELAY))
    {
        // MixQuad and MixStereo take the reflection gains from these records and not from the
        // taps, so they have to be refreshed whenever the tap gains change.
        for (ULONG i = 0; i < REVERB_LINES; i++)
        {
            m_aRecords[i].flReflectionA = m_aLeftTaps[i].flGain;
            m_aRecords[i].flReflectionB = m_aRightTaps[i].flGain;
        }
    }
    if (d & (REVERB_BIT_ROOM | REVERB_BIT_REVERB))
    {
        for (LINE_RECORD& r : m_aRecords)
        {
            r.flLateGain = m_flLateGain;
        }
    }
    // -60 dB per decay time; the line lengths change with the size and the diffusion as well.
    if (d & (REVERB_BIT_DECAY | REVERB_BIT_SIZE | REVERB_BIT_DIFFUSION | REVERB_BIT_MODULATION_RATE |
             REVERB_BIT_MODULATION_DEPTH))
    {
        double T = b.flDecayTime > 0.0f ? b.flDecayTime : 0.1;
        for (ULONG i = 0; i < REVERB_LINES; i++)
        {
            // The gain for one pass through the line: a delay of 0.1 s with a decay time of 3 s
            // gives 10^-0.1, about 0.794, and after 30 passes, or 3 s, the level has fallen by 60
            // dB.
            m_aRecords[i].flLineGain =
                static_cast<float>(pow(10.0, -3.0 * (m_adLineDelay[i] / m_ulRate) / T));
        }
    }
}

void CReverbFloat::WriteInput(const void* pLeft, const void* pRight, ULONG ulInput)
{
    ULONG B = m_ulBlockFrames;
    float* pl = m_apInput[0] + m_ulInputWrite;
    float* pr = m_apInput[1] + m_ulInputWrite;
    if (ulInput)
    {
        memcpy(pl, pLeft, B * sizeof(float));
        memcpy(pr, pRight, B * sizeof(float));
    }
    else if (m_ulTailCounter)
    {
        // A running tail still reads the ring, so silence has to be written over the old samples.
        // Without a tail the ring is already zero and the work is skipped.
        memset(pl, 0, B * sizeof(float));
        memset(pr, 0, B * sizeof(float));
    }
    StepInput(ulInput);
}

void CReverbFloat::FeedLines()
{
    ULONG B = m_ulBlockFrames;
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        const REVERB_TAP& t = m_aLateTaps[i];
        float g = m_aRecords[i].flLateGain * t.flGain;
        // The blocks still hold what ReadLines took from the lines, so both input channels are
        // added to it.
        RingReadScaled(m_apBlocks[i], m_apInput[0], t.ulPosition, m_ulInputLength, B, g, TRUE);
        RingReadScaled(m_apBlocks[i], m_apInput[1], t.ulPosition, m_ulInputLength, B, g, TRUE);
    }
    // The lossless mix: (2/N - 1) x own block + 2/N x every other block.
    const float flDiag = m_flMatrixDiagonal, flOther = m_flMatrixOther;
    for (ULONG k = 0; k < B; k++)
    {
        // Taking the sum once gives each line its share of the others as s - own. A 1 in the first
        // block alone becomes -0.5, 0.5, 0.5, 0.5, whose squares again add up to 1: the matrix
        // itself loses no energy, and the decay comes from DampLines alone.
        float s = m_apBlocks[0][k] + m_apBlocks[1][k] + m_apBlocks[2][k] + m_apBlocks[3][k];
        for (ULONG i = 0; i < REVERB_LINES; i++)
        {
            float own = m_apBlocks[i][k];
            m_apLines[i][m_ulLateWrite + k] = flDiag * own + flOther * (s - own);
        }
    }
}

void CReverbFloat::DampLines()
{
    ULONG B = m_ulBlockFrames;
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        float* p = m_apLines[i] + m_ulLateWrite;
        float g = m_aRecords[i].flLineGain;
        for (ULONG k = 0; k < B; k++)
        {
            p[k] = p[k] * g + 1e-12f; // off the denormals
        }
    }
    // Moves on only now, since FeedLines and the loop above work on the same stretch of the line.
    m_ulLateWrite = (m_ulLateWrite + B) % m_ulLateLength;
}

void CReverbFloat::ReadLines()
{
    ULONG B = m_ulBlockFrames;
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        // Overwrites the block at unity gain; the decay was already applied when the samples were
        // written.
        RingReadScaled(m_apBlocks[i], m_apLines[i], m_aulLineRead[i], m_ulLateLength, B, 1.0f, FALSE);
        m_aulLineRead[i] = (m_aulLineRead[i] + B) % m_ulLateLength;
    }
}

// One output plane is the sum of two neighbouring taps on an input line and one late block. The
// first read overwrites the scratch block and the second adds to it.
void CReverbFloat::MixPair(float* pOut, const float* pLine, const REVERB_TAP* pTaps, ULONG ulFirst,
                           const float* pLate, BOOL bAdd)
{
    ULONG B = m_ulBlockFrames;
    RingReadScaled(m_pScratch, pLine, pTaps[ulFirst].ulPosition, m_ulInputLength, B, pTaps[ulFirst].flGain,
                   FALSE);
    RingReadScaled(m_pScratch, pLine, pTaps[ulFirst + 1].ulPosition, m_ulInputLength, B,
                   pTaps[ulFirst + 1].flGain, TRUE);
    for (ULONG k = 0; k < B; k++)
    {
        float v = m_pScratch[k] + pLate[k];
        pOut[k] = bAdd ? pOut[k] + v : v;
    }
}

void CReverbFloat::MixQuad(void* const* ppOut, ULONG ulAccumulate)
{
    float* const* pp = reinterpret_cast<float* const*>(ppOut);
    // The record gains of the taps (A on the left line, B on the right).
    REVERB_TAP aLeft[REVERB_TAPS], aRight[REVERB_TAPS];
    // Works on copies, so the gains in the member taps stay as SetParameters left them. The change
    // marks are cleared without a crossfade: this variant goes straight to the new tap position.
    for (ULONG i = 0; i < REVERB_TAPS; i++)
    {
        aLeft[i] = m_aLeftTaps[i];
        aLeft[i].flGain = m_aRecords[i].flReflectionA;
        aRight[i] = m_aRightTaps[i];
        aRight[i].flGain = m_aRecords[i].flReflectionB;
        m_aLeftTaps[i].ulChanged = m_aRightTaps[i].ulChanged = 0;
    }
    // The first two planes take taps 0 and 1 with late blocks 0 and 3, the other two take taps 2
    // and 3 with blocks 1 and 2, so each late block is heard in one plane.
    MixPair(pp[0], m_apInput[0], aLeft, 0, m_apBlocks[0], ulAccumulate);
    MixPair(pp[1], m_apInput[1], aRight, 0, m_apBlocks[3], ulAccumulate);
    MixPair(pp[2], m_apInput[0], aLeft, 2, m_apBlocks[1], ulAccumulate);
    MixPair(pp[3], m_apInput[1], aRight, 2, m_apBlocks[2], ulAccumulate);
}

// Gives the same signal as the first two planes of MixQuad and always overwrites; taps 2 and 3 and
// late blocks 1 and 2 are not part of it.
void CReverbFloat::MixStereo(void* pLeft, void* pRight)
{
    float* pl = static_cast<float*>(pLeft);
    float* pr = static_cast<float*>(pRight);
    REVERB_TAP aLeft[REVERB_TAPS], aRight[REVERB_TAPS];
    for (ULONG i = 0; i < REVERB_TAPS; i++)
    {
        aLeft[i] = m_aLeftTaps[i];
        aLeft[i].flGain = m_aRecords[i].flReflectionA;
        aRight[i] = m_aRightTaps[i];
        aRight[i].flGain = m_aRecords[i].flReflectionB;
    }
    MixPair(pl, m_apInput[0], aLeft, 0, m_apBlocks[0], FALSE);
    MixPair(pr, m_apInput[1], aRight, 0, m_apBlocks[3], FALSE);
}

void CReverbFloat::ClearOutputs(void* const* ppOut)
{
    for (ULONG i = 0; i < 4; i++)
    {
        memset(ppOut[i], 0, m_ulBlockFrames * sizeof(float));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Fixed variant

CReverbFixed::CReverbFixed()
    : m_apInput{}, m_apLines{}, m_apBlocks{}, m_pScratch(nullptr), m_aLines{}, m_LateGain{0, 15},
      m_lMatrixDiagonal(-16384), m_lMatrixOther(16384), m_InputFilter{0, 32767, 0}, m_alInputState{},
      m_ulModLow(65536), m_ulModHigh(65536)
{
    for (ULONG i = 0; i < REVERB_TAPS; i++)
    {
        m_aLeftGains[i] = m_aRightGains[i] = GainToQ15(0.0f);
    }
}

CReverbFixed::~CReverbFixed()
{
    Free();
}

ULONG CReverbFixed::Init(ULONG ulRate, ULONG ulActive, ULONG ulBlockFrames)
{
    Free();
    CReverb::Init(ulRate, ulActive, ulBlockFrames);
    // The scratch block is 32 bits wide, so two 16-bit reads can be added in it without wrapping.
    m_pScratch = AllocateZeroed<LONG>(m_ulBlockFrames);
    // The guard after each late ring: the interpolating read looks one sample ahead.
    if (!AllocateLines(m_apInput, m_apLines, m_apBlocks, m_ulInputLength, m_ulLateLength, m_ulBlockFrames) ||
        !m_pScratch)
    {
        Free();
        return REVERB_INIT_NO_MEMORY;
    }
    return REVERB_INIT_OK;
}

void CReverbFixed::Free()
{
    FreeLines(m_apInput, m_apLines, m_apBlocks);
    FreeBlock(m_pScratch);
    CReverb::Free();
}

void CReverbFixed::Reset()
{
    CReverb::Reset();
    memset(m_aLines, 0, sizeof(m_aLines));
    for (LINE_STATE& l : m_aLines)
    {
        // 65536 is a step of one sample in 16.16. The zero left by the memset would keep ReadLines
        // on the same sample forever.
        l.ulStep = 65536;
    }
    for (ULONG i = 0; i < REVERB_TAPS; i++)
    {
        m_aLeftGains[i] = m_aRightGains[i] = GainToQ15(0.0f);
    }
    m_LateGain = GainToQ15(0.0f);
    // -0.5 and 0.5 in Q15, where 32768 stands for 1.
    m_lMatrixDiagonal = -16384;
    m_lMatrixOther = 16384;
    m_InputFilter = ONE_POLE_Q15{0, 32767, HF_MODE_PASS};
    m_alInputState[0] = m_alInputState[1] = 0;
    m_ulModLow = m_ulModHigh = 65536;
}

void CReverbFixed::TailEnded()
{
    ClearLines(m_apInput, m_apLines, m_apBlocks, m_ulInputLength, m_ulLateLength, m_ulBlockFrames);
    // The filter memories go with the rings, or a remainder of the old tail would leak into the
    // next sound.
    for (LINE_STATE& l : m_aLines)
    {
        l.lLoopState = 0;
    }
    m_alInputState[0] = m_alInputState[1] = 0;
}

void CReverbFixed::SetVariantParameters(const ReverbParams& b, ULONG d)
{
    const double rate = static_cast<double>(m_ulRate);
    if (d & (REVERB_BIT_ROOM | REVERB_BIT_REFLECTIONS | REVERB_BIT_REFLECTIONS_DELAY))
    {
        for (ULONG i = 0; i < REVERB_TAPS; i++)
        {
            m_aLeftGains[i] = GainToQ15(m_aLeftTaps[i].flGain);
            m_aRightGains[i] = GainToQ15(m_aRightTaps[i].flGain);
        }
    }
    if (d & (REVERB_BIT_ROOM | REVERB_BIT_REVERB))
    {
        m_LateGain = GainToQ15(m_flLateGain);
    }
    if (d & REVERB_BIT_RESET_MATRIX)
    {
        m_lMatrixDiagonal = CoefficientToQ15(m_flMatrixDiagonal);
        m_lMatrixOther = CoefficientToQ15(m_flMatrixOther);
    }
    double c = cos(kTwoPi * b.flHFReference / rate);
    // Input low-pass: room HF, treated as -1 mB at 0 and above.
    if (d & (REVERB_BIT_ROOM_HF | REVERB_BIT_HF_REFERENCE))
    {
        // At -1 mB g is about 0.9988, still under the limit in OnePolePole, so the filter can stay
        // in low-pass mode for all settings.
        LONG h = b.lRoomHF < 0 ? b.lRoomHF : -1;
        double g = pow(10.0, h / 2000.0);
        float a = OnePolePole(g, c);
        m_InputFilter.ulMode = HF_MODE_LOWPASS;
        m_InputFilter.a = CoefficientToQ15(a);
        // The two coefficients add up to 1, so low frequencies pass at unity gain.
        m_InputFilter.b = CoefficientToQ15(1.0f - a);
    }
    // Line loop: low-pass with gain, -60 dB per decay time at low frequencies and per HF decay time above.
    if (d & (REVERB_BIT_DECAY | REVERB_BIT_DECAY_HF_RATIO | REVERB_BIT_RESET_LOOP | REVERB_BIT_SIZE |
             REVERB_BIT_DIFFUSION | REVERB_BIT_AIR_ABSORPTION | REVERB_BIT_HF_REFERENCE |
             REVERB_BIT_MODULATION_RATE | REVERB_BIT_MODULATION_DEPTH))
    {
        double T = b.flDecayTime > 0.0f ? b.flDecayTime : 0.1;
        // Held below 1, so that high frequencies die away faster than low ones even when the
        // parameter asks for a ratio of up to 2.
        double ratio = ClampFloat(b.flDecayHFRatio, 0.1f, 0.99f);
        double dHF = ratio * T;
        if (b.flDecayHFLimit > 0.0f && dHF > b.flDecayHFLimit)
        {
            dHF = b.flDecayHFLimit;
        }
        double S = isfinite(b.flEnvironmentSize) ? b.flEnvironmentSize : 7.5;
        for (ULONG i = 0; i < REVERB_LINES; i++)
        {
            // y is the loss in dB per pass at low frequencies and x the loss at the HF reference.
            // With t = 0.1 s, T = 2 s, a ratio of 0.5 and no air absorption, y is -3 and x is -6,
            // so g is 10^-0.3, about 0.5, the power ratio between them. The filter passes low
            // frequencies at w / (1 - a) = 10^(-3 / 20), about 0.708, so one filter does both the
            // decay and the damping.
            double t = m_adLineDelay[i] / rate;
            double y = -60.0 * t / T;
            double x = -60.0 * t / dHF + S * b.flAirAbsorptionHF * 0.01;
            double g = pow(10.0, (x - y) / 10.0);
            double a = OnePolePole(g, c);
            double w = (1.0 - a) * pow(10.0, y / 20.0);
            m_aLines[i].lLoopA = CoefficientToQ15(static_cast<float>(a));
            m_aLines[i].lLoopW = CoefficientToQ15(static_cast<float>(w));
        }
    }
    // Modulation of the line reads (16.16 steps swept by a triangle).
    if (d &
        (REVERB_BIT_SIZE | REVERB_BIT_DIFFUSION | REVERB_BIT_MODULATION_RATE | REVERB_BIT_MODULATION_DEPTH))
    {
        // Full depth sweeps the step between 64512 and 66560, which is 1024 / 65536 or about 1.6
        // percent slower and faster.
        double depth = ClampFloat(b.flModulationDepth, 0.0f, 1.0f);
        m_ulModLow = static_cast<ULONG>(65536.0 - depth * 1024.0);
        m_ulModHigh = static_cast<ULONG>(65536.0 + depth * 1024.0);
        double span = static_cast<double>(m_ulModHigh) - 65536.0;
        for (ULONG i = 0; i < REVERB_LINES; i++)
        {
            LINE_STATE& l = m_aLines[i];
            // The same dirty bits have just made the base class set new read positions, so the
            // sweep starts over from the centre with no fraction.
            l.ulStep = 65536;
            l.ulPhase = 0;
            l.lIncrement = 0;
            // Without depth the step remains 65536 and ReadLines uses its plain copy loop.
            if (m_ulModLow == m_ulModHigh)
            {
                continue;
            }
            // The change of the step per block. One triangle covers four spans, hence the factor
            // 4: a span of 1024 at 1 Hz with 480 frames at 48000 Hz gives 40.96, which crosses one
            // span in 25 blocks or 0.25 s. The last factor varies this speed from line to line.
            double inc = span * m_ulBlockFrames * ClampFloat(b.flModulationRate, 0.0f, 100.0f) * 4.0 / rate *
                         ((b.flDiffusion + 0.2) * kReverbLineSpread[i] * 0.5 + 1.0);
            inc = inc > span ? span : inc;
            // Two lines start by slowing down and two by speeding up, so their pitch shifts oppose
            // each other.
            l.lIncrement = static_cast<LONG>(i < 2 ? -inc : inc);
            if (i >= 2)
            {
                // 2 x (high - 65536) in 16.16: the read starts that far back.
                ULONG ulBack = (2 * (m_ulModHigh - 65536)) >> 16;
                m_aulLineRead[i] =
                    Wrap(static_cast<LONGLONG>(m_aulLineRead[i]) - ulBack, m_ulLateLength) & ~7u;
            }
        }
    }
}

void CReverbFixed::WriteInput(const void* pLeft, const void* pRight, ULONG ulInput)
{
    ULONG B = m_ulBlockFrames;
    SHORT* pl = m_apInput[0] + m_ulInputWrite;
    SHORT* pr = m_apInput[1] + m_ulInputWrite;
    if (ulInput)
    {
        // Saturated to 16 bits (the low half of a loud bus sum would wrap).
        const LONG* sl = static_cast<const LONG*>(pLeft);
        const LONG* sr = static_cast<const LONG*>(pRight);
        for (ULONG k = 0; k < B; k++)
        {
            pl[k] = ClampToShort(sl[k]);
            pr[k] = ClampToShort(sr[k]);
        }
        // Filters in place, after the clamp because the ring holds 16-bit samples. Each channel
        // has its own state, which carries over from block to block.
        OnePoleQ15(m_InputFilter, &m_alInputState[0], pl, pl, B);
        OnePoleQ15(m_InputFilter, &m_alInputState[1], pr, pr, B);
    }
    else if (m_ulTailCounter)
    {
        memset(pl, 0, B * sizeof(SHORT));
        memset(pr, 0, B * sizeof(SHORT));
    }
    StepInput(ulInput);
}

void CReverbFixed::FeedLines()
{
    ULONG B = m_ulBlockFrames;
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        const REVERB_TAP& t = m_aLateTaps[i];
        // The first read overwrites the scratch block and the second adds the other channel. The
        // gain is the shared late gain; the tap supplies only its position.
        RingReadQ15(m_pScratch, m_apInput[0], t.ulPosition, m_ulInputLength, B, m_LateGain, FALSE);
        RingReadQ15(m_pScratch, m_apInput[1], t.ulPosition, m_ulInputLength, B, m_LateGain, TRUE);
        SHORT* blk = m_apBlocks[i];
        for (ULONG k = 0; k < B; k++)
        {
            // The recirculated block plus new input can exceed 16 bits, and saturating is far less
            // audible than wrapping.
            blk[k] = ClampToShort(blk[k] + m_pScratch[k]);
        }
    }
    const LONG lDiag = m_lMatrixDiagonal, lOther = m_lMatrixOther;
    for (ULONG k = 0; k < B; k++)
    {
        LONG s = static_cast<LONG>(m_apBlocks[0][k]) + m_apBlocks[1][k] + m_apBlocks[2][k] + m_apBlocks[3][k];
        for (ULONG i = 0; i < REVERB_LINES; i++)
        {
            LONG own = m_apBlocks[i][k];
            LONGLONG v = static_cast<LONGLONG>(lDiag) * own + static_cast<LONGLONG>(lOther) * (s - own);
            // A single 1 among zeros becomes -0.5 and three times 0.5, which all round to 0, so
            // the smallest remainders die out in the loop.
            m_apLines[i][m_ulLateWrite + k] = ClampToShort(RoundQ15TiesToZero(v));
        }
    }
}

void CReverbFixed::DampLines()
{
    ULONG B = m_ulBlockFrames;
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        LINE_STATE& l = m_aLines[i];
        SHORT* p = m_apLines[i] + m_ulLateWrite;
        // y = w x + a y[n - 1], the state with 15 fraction bits.
        LONGLONG y = l.lLoopState;
        for (ULONG k = 0; k < B; k++)
        {
            y = static_cast<LONGLONG>(l.lLoopW) * p[k] +
                ((static_cast<LONGLONG>(l.lLoopA) * y + 16384) >> 15);
            // The limits are full 16-bit scale with 15 fraction bits. They keep the state within
            // the 32 bits of lLoopState, which takes it over for the next block.
            if (y > 32767LL * 32768)
            {
                y = 32767LL * 32768;
            }
            else if (y < -32768LL * 32768)
            {
                y = -32768LL * 32768;
            }
            // Toward zero: every pass through the line loses what the 16 bits cannot hold, so a
            // quiet tail keeps decaying into silence instead of settling on a step of a few LSB.
            p[k] = ClampToShort(static_cast<LONG>(y >= 0 ? y >> 15 : -(-y >> 15)));
        }
        l.lLoopState = static_cast<LONG>(y);
        // Tested before the write position moves on, and after the damping, so that the guard gets
        // the final value of the first sample.
        if (m_ulLateWrite == 0)
        {
            // The guard sample after the ring mirrors its first one for the interpolating read.
            m_apLines[i][m_ulLateLength] = p[0];
        }
    }
    m_ulLateWrite = (m_ulLateWrite + B) % m_ulLateLength;
}

void CReverbFixed::ReadLines()
{
    ULONG B = m_ulBlockFrames, N = m_ulLateLength;
    for (ULONG i = 0; i < REVERB_LINES; i++)
    {
        LINE_STATE& l = m_aLines[i];
        const SHORT* line = m_apLines[i];
        SHORT* blk = m_apBlocks[i];
        ULONG p = m_aulLineRead[i];
        // Unmodulated lines sit on whole samples and can be copied without interpolation.
        if (l.ulStep == 65536 && l.ulPhase == 0)
        {
            for (ULONG k = 0; k < B; k++)
            {
                blk[k] = line[p];
                if (++p == N)
                {
                    p = 0;
                }
            }
        }
        else
        {
            ULONG frac = l.ulPhase;
            for (ULONG k = 0; k < B; k++)
            {
                // At the last ring position p + 1 is the guard sample. With s0 = 100, s1 = 200 and
                // a fraction of 16384, a quarter, the result is 125.
                LONG s0 = line[p], s1 = line[p + 1];
                blk[k] = static_cast<SHORT>(s0 + ((static_cast<LONGLONG>(s1 - s0) * frac) >> 16));
                // The whole part of the sum moves the position and the rest stays as the fraction:
                // a step of 66560 from fraction 0 moves on by 1 and leaves 1024.
                frac += l.ulStep;
                p = (p + (frac >> 16)) % N;
                frac &= 0xFFFF;
            }
            // The fraction is kept for the next block, or the read would jump at each block
            // boundary.
            l.ulPhase = frac;
        }
        m_aulLineRead[i] = p;
        if (l.lIncrement)
        {
            // The step sweeps between the depth's bounds.
            LONG lStep = static_cast<LONG>(l.ulStep) + l.lIncrement;
            // The step changes once per block. Testing the direction as well as the bound keeps
            // the sign from flipping back in the next block if the step is still outside after an
            // overshoot.
            if ((l.lIncrement < 0 && lStep <= static_cast<LONG>(m_ulModLow)) ||
                (l.lIncrement > 0 && lStep >= static_cast<LONG>(m_ulModHigh)))
            {
                l.lIncrement = -l.lIncrement;
            }
            l.ulStep = static_cast<ULONG>(lStep);
        }
    }
}

void CReverbFixed::MixPair(LONG* pOut, const SHORT* pLine, REVERB_TAP* pTaps, ULONG ulFirst,
                           const GAIN_Q15* pGains, const SHORT* pLate, BOOL bAdd)
{
    ULONG B = m_ulBlockFrames;
    for (ULONG j = ulFirst; j < ulFirst + 2; j++)
    {
        REVERB_TAP& t = pTaps[j];
        BOOL bAddTap = j != ulFirst;
        // A moved tap fades from its old to its new position within this one block, which avoids a
        // click; clearing the mark returns the next block to the plain read. The gains are indexed
        // like the taps, so both arrays have to be passed from their start.
        if (t.ulChanged)
        {
            RingCrossfadeQ15(m_pScratch, pLine, t.ulOldPosition, t.ulPosition, m_ulInputLength, B, pGains[j],
                             bAddTap);
            t.ulChanged = 0;
        }
        else
        {
            RingReadQ15(m_pScratch, pLine, t.ulPosition, m_ulInputLength, B, pGains[j], bAddTap);
        }
    }
    for (ULONG k = 0; k < B; k++)
    {
        // The sum goes out in 32 bits without a clamp, leaving room for further sources on an
        // accumulating bus.
        LONG v = m_pScratch[k] + pLate[k];
        pOut[k] = bAdd ? pOut[k] + v : v;
    }
}

void CReverbFixed::MixQuad(void* const* ppOut, ULONG ulAccumulate)
{
    LONG* const* pp = reinterpret_cast<LONG* const*>(ppOut);
    // Each tap belongs to exactly one plane, so its change mark is used and cleared once per
    // block.
    MixPair(pp[0], m_apInput[0], m_aLeftTaps, 0, m_aLeftGains, m_apBlocks[0], ulAccumulate);
    MixPair(pp[1], m_apInput[1], m_aRightTaps, 0, m_aRightGains, m_apBlocks[3], ulAccumulate);
    MixPair(pp[2], m_apInput[0], m_aLeftTaps, 2, m_aLeftGains, m_apBlocks[1], ulAccumulate);
    MixPair(pp[3], m_apInput[1], m_aRightTaps, 2, m_aRightGains, m_apBlocks[2], ulAccumulate);
}

void CReverbFixed::MixStereo(void* pLeft, void* pRight)
{
    // Also consumes the change marks of taps 0 and 1, because MixPair clears them.
    MixPair(static_cast<LONG*>(pLeft), m_apInput[0], m_aLeftTaps, 0, m_aLeftGains, m_apBlocks[0], FALSE);
    MixPair(static_cast<LONG*>(pRight), m_apInput[1], m_aRightTaps, 0, m_aRightGains, m_apBlocks[3], FALSE);
}

void CReverbFixed::ClearOutputs(void* const* ppOut)
{
    for (ULONG i = 0; i < 4; i++)
    {
        memset(ppOut[i], 0, m_ulBlockFrames * sizeof(LONG));
    }
}

// The caller owns the object and has to call Init before use; until then the block size is 0, and
// SetParameters and ProcessBlock return at once.
CReverb* CreateReverb(ULONG ulFloat)
{
    return ulFloat ? static_cast<CReverb*>(new CReverbFloat()) : static_cast<CReverb*>(new CReverbFixed());
}
