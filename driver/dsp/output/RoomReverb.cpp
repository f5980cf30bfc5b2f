/*
 * Turns a stereo send into four returns, each the sum of two early ring taps and the output of one
 * of four cross-coupled delay lines, in Q15 integer arithmetic. SetParameters only stores the
 * values and flags them; the next Process clamps them and derives gains, taps and line lengths
 * before it touches a sample. Process then low-passes each send into its ring and, sample by
 * sample, reads the lines, damps and attenuates them, mixes them through the matrix and stores the
 * result with a ring tap added. Init must have succeeded first, and Release puts the object back
 * to all zeros.
 */
#include "RoomReverb.h"

#include <math.h>
#include <string.h>

#include "EngineObject.h"
#include "FixedPoint16.h"
#include "MathConstants.h"

namespace
{
enum : ULONG
{
    CHANGED_ROOM = 1u << 0,
    CHANGED_ROOM_HF = 1u << 1,
    CHANGED_ROLLOFF = 1u << 2,
    CHANGED_DECAY = 1u << 3,
    CHANGED_DECAY_HF = 1u << 4,
    CHANGED_REFLECTIONS = 1u << 5,
    CHANGED_REFLECTIONS_DELAY = 1u << 6,
    CHANGED_REVERB = 1u << 7,
    CHANGED_REVERB_DELAY = 1u << 8,
    CHANGED_DIFFUSION = 1u << 9,
    CHANGED_DENSITY = 1u << 10,
    CHANGED_HF_REFERENCE = 1u << 11,
    // Sets bits 0 to 11, one per parameter, so a new parameter needs its own bit as well as a
    // higher ROOM_REVERB_PARAMS.
    CHANGED_ALL = (1u << ROOM_REVERB_PARAMS) - 1,

    // The groups list what each derived set depends on. The HF reference is in two of them because
    // both the input low-pass and the line damping are solved at that frequency.
    CHANGED_LEVELS =
        CHANGED_ROOM | CHANGED_ROOM_HF | CHANGED_REFLECTIONS | CHANGED_REVERB | CHANGED_HF_REFERENCE,
    CHANGED_TAPS = CHANGED_REFLECTIONS_DELAY | CHANGED_REVERB_DELAY,
    CHANGED_NETWORK =
        CHANGED_DECAY | CHANGED_DECAY_HF | CHANGED_DIFFUSION | CHANGED_DENSITY | CHANGED_HF_REFERENCE,
};

// Tap offsets in samples at 11025 Hz, left and right ring.
const ULONG kOffsetLeft[ROOM_REVERB_UNITS] = {40, 72, 128, 168};
const ULONG kOffsetRight[ROOM_REVERB_UNITS] = {40, 88, 112, 144};
// Line-length spread of the four lines.
const double kSpread[ROOM_REVERB_UNITS] = {-0.361, 0.273, 1.046, 0.838};
// Longest D of the line-length formula.
const double kMaxD = 60.0;

LONG ClampLong(LONG v, LONG lo, LONG hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

float ClampFloat(float v, float lo, float hi)
{
    // Only NaN differs from itself. It would fail both comparisons below and reach the integer
    // conversions in ApplyChanges, so it becomes the lower limit.
    if (!(v == v))
    {
        return lo;
    }
    return v < lo ? lo : v > hi ? hi : v;
}

// 10^(mB / 2000), as a power of two.
double LevelToGain(LONG lMillibels)
{
    // The last factor is log2(10). For example -2000 mB gives 2^-3.3219 = 0.1, which ToQ15 turns
    // into 3277.
    return pow(2.0, static_cast<double>(lMillibels) / 2000.0 * 3.321928094887362);
}

// Rounds to the nearest step and caps the result just below one, so a gain of 1 or more becomes
// 32763 (0.99985). The bound also keeps the 32-bit products in Process within range.
LONG ToQ15(double g)
{
    double q = floor(g * 32768.0 + 0.5);
    return q > 32763.0 ? 32763 : q < -32764.0 ? -32764 : static_cast<LONG>(q);
}

// Coefficient B of the one-pole low-pass (1 - B) / (1 - B z^-1) whose power gain at w = cos(2 pi f / rate)
// is a; 0 (no filtering) when a is 1 or more.
double OnePoleForGain(double a, double w)
{
    // Also keeps the division by 1 - a below away from zero.
    if (a >= 1.0)
    {
        return 0.0;
    }
    if (a <= 0.0)
    {
        a = 1e-9;
    }
    // Setting (1 - B)^2 / (1 + B^2 - 2 B w) equal to a gives a quadratic in B whose roots multiply
    // to 1; the smaller one is taken so that the filter is stable. With a = 0.25 and w = 0, r is
    // 0.4375 and B is (1 - 0.661) / 0.75 = 0.451.
    double r = 2.0 * a * (1.0 - w) - a * a * (1.0 - w * w);
    if (r < 0.0)
    {
        r = 0.0;
    }
    return (1.0 - w * a - sqrt(r)) / (1.0 - a);
}

// (q x v) >> 15, truncated toward zero so that a loop with gains below one cannot keep a small value alive.
LONG MulQ15Toward0(LONG q, LONG v)
{
    LONG p = q * v;
    // With q = 16384 and v = -1 a plain shift of p would give -1 again and again; negating first
    // gives 0.
    return p >= 0 ? p >> 15 : -((-p) >> 15);
}
} // namespace

// Being noexcept, a null result makes the new expression yield null without running the
// constructor.
void* CRoomReverb::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CRoomReverb::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

CRoomReverb::CRoomReverb()
{
    // The null pointers let the Release at the head of Init run on a fresh object. The class has
    // no virtual functions, so the fill overwrites plain data only.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

CRoomReverb::~CRoomReverb()
{
    Release();
}

void CRoomReverb::Release()
{
    for (ULONG i = 0; i < 2; i++)
    {
        if (m_apsRing[i])
        {
            ExFreePoolWithTag(m_apsRing[i], kRoomReverbPoolTag);
        }
    }
    for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
    {
        if (m_aUnits[i].psLine)
        {
            ExFreePoolWithTag(m_aUnits[i].psLine, kRoomReverbPoolTag);
        }
    }
    // Clears the pointers against a second free and m_ulInitialised, so Process returns 0 until
    // the next Init. Stored parameters go too, hence SetParameters has to follow Init.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

ULONG CRoomReverb::Init(ULONG ulRate, ULONG /*ulOne*/, ULONG ulVariant, ULONG ulBlock)
{
    Release();
    if (ulRate < 8000 || ulRate > 192000 || ulBlock == 0 || ulBlock > ROOM_REVERB_MAX_BLOCK)
    {
        return 1;
    }
    m_ulRate = ulRate;
    m_ulBlock = ulBlock;
    m_ulVariant = ulVariant;
    m_fHfReferenceMin = 20.0f;
    // The other given values are zero after Release and pass through the same clamps on the first
    // block; a decay time of 0, for instance, becomes 0.1 s.
    m_Given.fHFReference = 5000.0f;
    m_Effective.fHFReference = 5000.0f;
    m_ulChanged = CHANGED_ALL;

    // One second of each send, whole blocks.
    m_ulRingLength = ulRate / ulBlock * ulBlock;
    // The longest line: D = 60 with the largest spread at full diffusion.
    double dMax = kMaxD * (1.0 + 1.2 * 1.046) * ulRate / 330.0;
    // At 48000 Hz this is 19681 + 16 = 19697 samples. The spare samples keep every derived length
    // below the capacity.
    ULONG ulCapacity = static_cast<ULONG>(dMax) + 16;
    for (ULONG i = 0; i < 2; i++)
    {
        m_apsRing[i] = static_cast<SHORT*>(
            ExAllocatePoolWithTag(NonPagedPool, m_ulRingLength * sizeof(SHORT), kRoomReverbPoolTag));
    }
    for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
    {
        m_aUnits[i].psLine = static_cast<SHORT*>(
            ExAllocatePoolWithTag(NonPagedPool, ulCapacity * sizeof(SHORT), kRoomReverbPoolTag));
        m_aUnits[i].ulCapacity = ulCapacity;
    }
    // All six allocations are tried before any is checked; Release frees those that succeeded and
    // skips the null ones.
    for (ULONG i = 0; i < 2; i++)
    {
        if (!m_apsRing[i])
        {
            Release();
            return 1;
        }
        memset(m_apsRing[i], 0, m_ulRingLength * sizeof(SHORT));
    }
    for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
    {
        if (!m_aUnits[i].psLine)
        {
            Release();
            return 1;
        }
        memset(m_aUnits[i].psLine, 0, ulCapacity * sizeof(SHORT));
        // Holds only until the first Process, where the full change mask makes ApplyChanges set
        // the real length.
        m_aUnits[i].ulLength = 8;
    }
    // Q15 feedback matrix 2/N - 1 on the diagonal and 2/N elsewhere.
    for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
    {
        for (ULONG j = 0; j < ROOM_REVERB_UNITS; j++)
        {
            // For N = 4 the entries are -0.5 and 0.5. The rows have length one and are orthogonal,
            // so mixing keeps the energy and the decay is set by the feedback and damping gains
            // alone.
            m_alMatrix[i][j] = i == j ? -16384 : 16384;
        }
    }
    m_ulInitialised = 1;
    return 0;
}

void CRoomReverb::SetParameters(const RoomReverbParams* pParams)
{
    if (!pParams)
    {
        return;
    }
    m_Given = *pParams;
    m_ulChanged |= CHANGED_ALL;
}

// Clamps the flagged values from m_Given into m_Effective, then recomputes the groups that depend
// on them. Line contents and filter states are kept, so a sounding tail goes on under the new
// settings, without a ramp.
void CRoomReverb::ApplyChanges()
{
    ULONG c = m_ulChanged;
    m_ulChanged = 0;
    RoomReverbParams& e = m_Effective;
    const RoomReverbParams& g = m_Given;
    if (c & CHANGED_ROOM)
        e.lRoom = ClampLong(g.lRoom, -10000, 0);
    if (c & CHANGED_ROOM_HF)
        e.lRoomHF = ClampLong(g.lRoomHF, -10000, 0);
    if (c & CHANGED_ROLLOFF)
        e.fRoomRolloff = ClampFloat(g.fRoomRolloff, 0.0f, 10.0f);
    if (c & CHANGED_DECAY)
        e.fDecayTime = ClampFloat(g.fDecayTime, 0.1f, 20.0f);
    if (c & CHANGED_DECAY_HF)
        e.fDecayHFRatio = ClampFloat(g.fDecayHFRatio, 0.1f, 2.0f);
    if (c & CHANGED_REFLECTIONS)
        e.lReflections = ClampLong(g.lReflections, -10000, 1000);
    if (c & CHANGED_REFLECTIONS_DELAY)
        e.fReflectionsDelay = ClampFloat(g.fReflectionsDelay, 0.0f, 0.3f);
    if (c & CHANGED_REVERB)
        e.lReverb = ClampLong(g.lReverb, -10000, 2000);
    if (c & CHANGED_REVERB_DELAY)
        e.fReverbDelay = ClampFloat(g.fReverbDelay, 0.0f, 0.1f);
    if (c & CHANGED_DIFFUSION)
        e.fDiffusion = ClampFloat(g.fDiffusion, 0.0f, 100.0f);
    if (c & CHANGED_DENSITY)
        e.fDensity = ClampFloat(g.fDensity, 0.0f, 100.0f);
    if (c & CHANGED_HF_REFERENCE)
        e.fHFReference = ClampFloat(g.fHFReference, m_fHfReferenceMin, 20000.0f);

    const double dRate = m_ulRate;
    double w = cos(2.0 * kPi * e.fHFReference / dRate);
    if (c & CHANGED_LEVELS)
    {
        // Room HF: a one-pole low-pass on the input whose gain at the HF reference is the RoomHF level.
        m_lRoomHfB = ToQ15(OnePoleForGain(LevelToGain(e.lRoomHF), w));
        // Levels at or below -10000 mB are silence.
        double dEarly =
            e.lRoom <= -10000 || e.lReflections <= -10000 ? 0.0 : LevelToGain(e.lReflections + e.lRoom);
        // Adding millibels multiplies the gains. Sums above 0 mB are capped by ToQ15: reverb 2000
        // with room 0 asks for a gain of 10 and gets 32763.
        double dLate = e.lRoom <= -10000 || e.lReverb <= -10000 ? 0.0 : LevelToGain(e.lReverb + e.lRoom);
        m_lLateGain = ToQ15(dLate);
        const double n = ROOM_REVERB_UNITS;
        for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
        {
            // Own and other side weights go from 1.0 and 0.5 at unit 0 to 0.625 and 0.875 at unit
            // 3, so later units mix the sides more evenly.
            m_aUnits[i].lEarlyOwnGain = ToQ15(dEarly * ((n - i) / (2.0 * n) + 0.5));
            m_aUnits[i].lEarlyOtherGain = ToQ15(dEarly * (i / (2.0 * n) + 0.5));
        }
    }
    if (c & CHANGED_TAPS)
    {
        ULONG ulReflections = static_cast<ULONG>(e.fReflectionsDelay * dRate);
        ULONG ulLate = static_cast<ULONG>((e.fReverbDelay + e.fReflectionsDelay) * dRate);
        for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
        {
            // Units 0 and 2 are left (own ring the left send), 1 and 3 right.
            const ULONG* pOwn = (i & 1) ? kOffsetRight : kOffsetLeft;
            const ULONG* pOther = (i & 1) ? kOffsetLeft : kOffsetRight;
            ULONG ulOwn = pOwn[i] * m_ulRate / 11025;
            ULONG ulOther = pOther[i] * m_ulRate / 11025;
            // Early taps are rounded down to a multiple of 16 while the late tap is not. At 48000
            // Hz without delays, offset 40 becomes 174 samples: 160 for the early tap, 174 for the
            // late one.
            m_aUnits[i].ulEarlyOwn = (ulReflections + ulOwn) & ~15u;
            m_aUnits[i].ulEarlyOther = (ulReflections + ulOther) & ~15u;
            m_aUnits[i].ulLate = ulLate + ulOwn;
        }
    }
    if (c & CHANGED_NETWORK)
    {
        double dDecay = e.fDecayTime;
        // Density 100 and a decay of 3 s give d = 10; a decay of 1 s or less ends at the lower
        // limit of 1. With d = 10 and diffusion 100 at 48000 Hz, the lines of units 0 and 2 get
        // 824 and 3280 samples.
        double d = (2.0 - e.fDensity / 100.0) * (dDecay - 1.0) * 5.0;
        d = d < 1.0 ? 1.0 : d > kMaxD ? kMaxD : d;
        // Held below one, whatever the effective ratio, so the HF decay is the shorter one and the
        // damping filter only has to attenuate.
        double dRatio = e.fDecayHFRatio < 0.1f ? 0.1 : e.fDecayHFRatio > 0.99f ? 0.99 : e.fDecayHFRatio;
        double dDecayHf = dRatio * dDecay;
        for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
        {
            Unit& u = m_aUnits[i];
            double dLength = d * (1.0 + (e.fDiffusion / 100.0 + 0.2) * kSpread[i]) * dRate / 330.0;
            ULONG ulLength = static_cast<ULONG>(dLength) & ~7u;
            if (ulLength < 8)
            {
                ulLength = 8;
            }
            if (ulLength > u.ulCapacity - 1)
            {
                ulLength = (u.ulCapacity - 1) & ~7u;
            }
            u.ulLength = ulLength;
            double dSeconds = ulLength / dRate;
            // One pass through the line loses its share of 60 dB: 824 samples at 48000 Hz with a 3
            // s decay give 0.9612, or 31498.
            u.lFeedback = ToQ15(pow(10.0, -3.0 * dSeconds / dDecay));
            // The low-pass takes the HF reference from the decay time's loss to the HF decay time's.
            double dHf = pow(10.0, -3.0 * dSeconds * (1.0 / dDecayHf - 1.0 / dDecay));
            // Squared because OnePoleForGain takes a power gain.
            u.lDamp = ToQ15(OnePoleForGain(dHf * dHf, w));
        }
    }
}

// ulNow must be below the ring length. With a ring of 44032, position 100 and delay 300 give
// 43832.
ULONG CRoomReverb::RingIndex(ULONG ulNow, ULONG ulDelay) const
{
    ULONG d = ulDelay % m_ulRingLength;
    return ulNow >= d ? ulNow - d : ulNow + m_ulRingLength - d;
}

ULONG CRoomReverb::Process(const LONG* plLeft, const LONG* plRight, ULONG ulInput, SHORT* const* ppOut,
                           ULONG ulAddMask, ULONG ulFrames)
{
    if (!m_ulInitialised || ulFrames > m_ulBlock || !ppOut)
    {
        return 0;
    }
    if (m_ulChanged)
    {
        ApplyChanges();
    }
    const ULONG ulRing = m_ulRingLength;
    const ULONG ulStart = m_ulRingWrite;
    // Sends into the rings through the room-HF low-pass.
    const LONG* aplIn[2] = {plLeft, plRight};
    // The whole block goes into the rings before any tap is read, because a tap can be shorter
    // than a block: offset 40 at 8000 Hz is 29 samples, rounded down to 16.
    for (ULONG s = 0; s < 2; s++)
    {
        SHORT* psRing = m_apsRing[s];
        LONG lState = m_alRoomHfState[s];
        ULONG p = ulStart;
        for (ULONG n = 0; n < ulFrames; n++)
        {
            LONG x = (ulInput && aplIn[s]) ? Saturate16(aplIn[s][n]) : 0;
            // y = (1 - B) x + B y[-1] = x + B (y[-1] - x)
            lState = x + MulQ15Toward0(m_lRoomHfB, lState - x);
            psRing[p] = Saturate16(lState);
            if (++p == ulRing)
            {
                p = 0;
            }
        }
        m_alRoomHfState[s] = lState;
    }

    ULONG ulActive = 0;
    for (ULONG n = 0; n < ulFrames; n++)
    {
        ULONG ulNow = ulStart + n;
        if (ulNow >= ulRing)
        {
            ulNow -= ulRing;
        }
        // The loop keeps 15 fraction bits beyond the stored samples; only the store rounds, so the
        // decay stays exponential down to the lines' last bits.
        LONGLONG allFeedback[ROOM_REVERB_UNITS];
        LONG alOut[ROOM_REVERB_UNITS];
        // All four feedback values must be ready before the next loop, since each line's new input
        // mixes all of them.
        for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
        {
            Unit& u = m_aUnits[i];
            ULONG r =
                u.ulWrite >= u.ulLength ? u.ulWrite - u.ulLength : u.ulWrite + u.ulCapacity - u.ulLength;
            LONGLONG o = static_cast<LONGLONG>(u.psLine[r]) << 15;
            alOut[i] = u.psLine[r];
            // One-pole low-pass: y = x + B (y[-1] - x), Q15 state fractions.
            u.llDampState = o + ((u.lDamp * (u.llDampState - o)) >> 15);
            allFeedback[i] = (u.lFeedback * u.llDampState) >> 15;
        }
        for (ULONG i = 0; i < ROOM_REVERB_UNITS; i++)
        {
            Unit& u = m_aUnits[i];
            const SHORT* psOwn = m_apsRing[i & 1];
            const SHORT* psOther = m_apsRing[(i & 1) ^ 1];
            LONGLONG llMix = 0;
            for (ULONG j = 0; j < ROOM_REVERB_UNITS; j++)
            {
                llMix += m_alMatrix[i][j] * allFeedback[j];
            }
            // The late input comes from the own side only; left and right meet in the tail through
            // the matrix.
            LONG lIn = psOwn[RingIndex(ulNow, u.ulLate)];
            // (llMix >> 15) carries 15 fraction bits; round them off at the store.
            LONGLONG llStore = (static_cast<LONGLONG>(lIn) << 15) + (llMix >> 15);
            u.psLine[u.ulWrite] = Saturate16((llStore + 0x4000) >> 15);
            if (++u.ulWrite == u.ulCapacity)
            {
                u.ulWrite = 0;
            }
            // Both gains are at most 32763, so even two full-scale samples plus the rounding half
            // stay below 2^31.
            LONG lEarly = ((u.lEarlyOwnGain * psOwn[RingIndex(ulNow, u.ulEarlyOwn)]) +
                           (u.lEarlyOtherGain * psOther[RingIndex(ulNow, u.ulEarlyOther)]) + 0x4000) >>
                          15;
            LONG lLate = (m_lLateGain * alOut[i] + 0x4000) >> 15;
            // Judged on the raw line output, so a tail too quiet to survive the rounding still
            // counts, as does a unit without an output plane. Early reflections do not count.
            if (alOut[i] && m_lLateGain)
            {
                ulActive = 1;
            }
            SHORT sReturn = Saturate16(lEarly + lLate);
            SHORT* psOut = ppOut[i];
            // A null plane drops only the return; the unit has already run, so the shared network
            // is unaffected.
            if (psOut)
            {
                psOut[n] = (ulAddMask & (1u << i)) ? AddSat16(psOut[n], sReturn) : sReturn;
            }
        }
    }
    m_ulRingWrite = (ulStart + ulFrames) % ulRing;
    return ulActive;
}
