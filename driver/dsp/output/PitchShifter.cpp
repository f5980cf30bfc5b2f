/*
 * Changes the pitch of 16-bit or float planes without changing their length. Input is cut into
 * chunks of at most m_ulBlockLimit frames; ShiftBlock resamples a chunk into the analysis area,
 * which changes pitch and duration together, and TimeCorrection restores the duration by dropping
 * or repeating whole signal periods on the way to the output area. The Process methods then take
 * as many frames from the output as they put in. Init must succeed first, otherwise the audio
 * passes through untouched. A new key is only noted by SetKeyShift and takes effect at the next
 * chunk.
 */
#include "PitchShifter.h"

#include <string.h>

#include "EngineObject.h"
#include "Saturate16.h"
#include "SoundEngine.h"

// Resampling steps in 16.16, 65536 x 2^(key/12), indexed by key + PITCH_MAX_KEY: entry 0 is an
// octave down (0.5), entry 12 no shift, entry 24 an octave up (2.0).
const ULONG kPitchRatio[2 * PITCH_MAX_KEY + 1] = {
    32768, 34717, 36781, 38968, 41285, 43740, 46341, 49097,  52016,  55109,  58386,  61858,  65536,
    69433, 73562, 77936, 82570, 87480, 92682, 98193, 104032, 110218, 116772, 123716, 131072,
};

namespace
{
const ULONG kHistory = 2;
const ULONG kUnity = 0x10000;
const ULONG kInverseUnity = 0x8000;
const float kDenormalGuard = 1e-12f;

// The key indexes kPitchRatio, so both places that set m_lRequestedKey pass through here.
LONG ClampKey(LONG lKey)
{
    return lKey > PITCH_MAX_KEY ? PITCH_MAX_KEY : lKey < -PITCH_MAX_KEY ? -PITCH_MAX_KEY : lKey;
}
} // namespace

void* CPitchShifter::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CPitchShifter::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

CPitchShifter::CPitchShifter(CSoundEngine* pEngine)
    : m_pEngine(pEngine), m_psMemory(nullptr), m_apsInput{}, m_apsAnalysis{}, m_apsOutput{}, m_asLast{},
      m_ulChannels(0), m_ulBlockLimit(0), m_ulAnalysis(0), m_ulOutputLength(0), m_ulWords(0), m_ulReady(0),
      m_lPhase(0), m_ulInputCount(0), m_ulAnalysisFill(0), m_ulOutputFill(0), m_lKey(0), m_lRequestedKey(0),
      m_ulRatio(kUnity), m_ulInverse(kInverseUnity), m_ulMinPeriod(300), m_ulMaxPeriod(450),
      m_ulSpliceDistance(0), m_ulPeriod(600), m_ulPending(0), m_ulSplices(0)
{
}

CPitchShifter::~CPitchShifter()
{
    FreeBuffers();
}

ULONG CPitchShifter::Init(ULONG ulChannels, ULONG ulBlockLimit, ULONG ulQuality)
{
    if (ulChannels != 2 && ulChannels != 4 && ulChannels != 6 && ulChannels != 8)
    {
        return 0;
    }
    // A second call keeps the existing buffers and sizes, even when its arguments differ.
    if (m_ulReady)
    {
        return 1;
    }
    if (ulBlockLimit == 0)
    {
        return 0;
    }
    m_ulMinPeriod = ulQuality == 1 ? 500 : 300;
    m_ulMaxPeriod = ulQuality == 1 ? 750 : 450;
    m_ulChannels = ulChannels;
    m_ulBlockLimit = ulBlockLimit;
    // Sized for the worst case: an octave down yields two samples per input frame, and fewer than
    // 2 x m_ulMaxPeriod can be left over from the chunk before. A limit of 512 with a period of
    // 450 gives 1924.
    m_ulAnalysis = 2 * (ulBlockLimit + m_ulMaxPeriod);
    m_ulOutputLength = 2 * m_ulAnalysis;
    ULONG ulPerChannel = kHistory + ulBlockLimit + m_ulAnalysis + m_ulOutputLength;
    m_ulWords = ulChannels * ulPerChannel;
    m_psMemory = static_cast<SHORT*>(AllocateEngineObject(m_ulWords * sizeof(SHORT)));
    if (!m_psMemory)
    {
        return 0;
    }
    for (ULONG c = 0; c < ulChannels; c++)
    {
        SHORT* ps = m_psMemory + c * ulPerChannel;
        // The two samples in front of the input area hold the end of the previous chunk, so x[-1]
        // and x[-2] are valid.
        m_apsInput[c] = ps + kHistory;
        m_apsAnalysis[c] = ps + kHistory + ulBlockLimit;
        m_apsOutput[c] = m_apsAnalysis[c] + m_ulAnalysis;
    }
    m_ulReady = 1;
    Reset();
    if (m_pEngine)
    {
        m_lRequestedKey = ClampKey(m_pEngine->KeyShiftLevel());
    }
    return 1;
}

void CPitchShifter::Reset()
{
    if (m_ulReady)
    {
        memset(m_psMemory, 0, m_ulWords * sizeof(SHORT));
    }
    memset(m_asLast, 0, sizeof(m_asLast));
    m_lPhase = 0;
    m_ulInputCount = 0;
    m_ulAnalysisFill = 0;
    // The output starts with m_ulAnalysis samples of silence. This reserve is the latency, and it
    // covers chunks in which TimeCorrection is still waiting for enough input to splice.
    m_ulOutputFill = m_ulAnalysis;
    m_ulPending = 0;
    m_ulPeriod = 600;
    // The requested key is left alone: ShiftBlock sees that it differs from 0 and sets the ratio
    // and inverse again.
    m_lKey = 0;
    m_ulRatio = kUnity;
    m_ulInverse = kInverseUnity;
}

void CPitchShifter::SetKeyShift(LONG lSemitones)
{
    m_lRequestedKey = ClampKey(lSemitones);
}

void CPitchShifter::FreeBuffers()
{
    FreeAligned(m_psMemory);
    m_psMemory = nullptr;
    m_ulReady = 0;
}

// Tries lags in steps of 2 and returns the one whose shifted copy differs least from the signal.
// Only channel 0 is searched, so that the channels are cut at the same points and keep their
// relative timing. On a tie, as in silence, the shortest lag wins.
ULONG CPitchShifter::FindPeriod(ULONG ulStart) const
{
    const SHORT* s = m_apsAnalysis[0] + ulStart;
    ULONGLONG ullBest = ~0ull;
    ULONG ulBest = m_ulMinPeriod;
    for (ULONG t = m_ulMinPeriod; t <= m_ulMaxPeriod; t += 2)
    {
        ULONG t4 = t & ~3u;
        const SHORT* q = s + t;
        ULONGLONG ullSum = 0;
        for (ULONG k = 0; k < t4; k += 4)
        {
            // Halving first keeps the difference within 16 bits and its square below 2^30;
            // full-range samples could overflow the 32-bit product.
            LONG d0 = (s[k] >> 1) - (q[k] >> 1);
            LONG d1 = (s[k + 1] >> 1) - (q[k + 1] >> 1);
            LONG d2 = (s[k + 2] >> 1) - (q[k + 2] >> 1);
            LONG d3 = (s[k + 3] >> 1) - (q[k + 3] >> 1);
            ullSum += static_cast<ULONG>(d0 * d0) >> 10;
            ullSum += static_cast<ULONG>(d1 * d1) >> 10;
            ullSum += static_cast<ULONG>(d2 * d2) >> 10;
            ullSum += static_cast<ULONG>(d3 * d3) >> 10;
        }
        // Longer lags sum more pairs, so only the mean makes them comparable.
        ULONGLONG ullMean = ullSum / t4;
        if (ullMean < ullBest)
        {
            ullBest = ullMean;
            ulBest = t;
        }
    }
    return ulBest;
}

ULONG CPitchShifter::CopyOut(ULONG p, ULONG ulCount)
{
    // The count may be cut to the free room, so callers advance by the returned value unless they
    // have checked the room beforehand.
    ULONG n = ulCount < OutputRoom() ? ulCount : OutputRoom();
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        memcpy(m_apsOutput[c] + m_ulOutputFill, m_apsAnalysis[c] + p, n * sizeof(SHORT));
    }
    m_ulOutputFill += n;
    return n;
}

ULONG CPitchShifter::FadeOut(ULONG a, ULONG b, ULONG d)
{
    ULONG n = d < OutputRoom() ? d : OutputRoom();
    // The weights add up to d - 1, so the first sample is purely from a and the last purely from
    // b. Both joins are then continuous, and the result stays between the two inputs.
    LONG lDiv = static_cast<LONG>(d) - 1;
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        const SHORT* s = m_apsAnalysis[c];
        SHORT* o = m_apsOutput[c] + m_ulOutputFill;
        for (ULONG j = 0; j < n; j++)
        {
            LONG lFrom = static_cast<LONG>(d - 1 - j) * s[a + j];
            LONG lTo = static_cast<LONG>(j) * s[b + j];
            o[j] = static_cast<SHORT>((lFrom + lTo) / lDiv);
        }
    }
    m_ulOutputFill += n;
    return n;
}

void CPitchShifter::TimeCorrection()
{
    const ULONG ulFill = m_ulAnalysisFill;
    ULONG p = 0;
    if (m_lKey == 0)
    {
        p = CopyOut(0, ulFill);
    }
    else
    {
        // FindPeriod and a splice reach up to two of the longest periods past p, so fewer samples
        // than this must wait for the next chunk.
        const ULONG ulNeed = 2 * m_ulMaxPeriod;
        const BOOL bShorten = m_lKey < 0;
        for (;;)
        {
            BOOL bSplice = m_ulPending == 0 && ulFill - p >= ulNeed;
            if (!bSplice && !(m_ulPending && ulFill > p))
            {
                break;
            }
            if (bSplice)
            {
                // A splice goes out whole (it waits for room), so the output never carries half of one.
                ULONG d = FindPeriod(p);
                if (OutputRoom() < (bShorten ? d : 2 * d))
                {
                    break;
                }
                m_ulPeriod = d;
                if (bShorten)
                {
                    // Output samples per splice, so that the ratio of input to output comes to
                    // m_ulInverse / 0x8000. An octave down has an inverse of 65536, hence a
                    // distance of d: 2d samples go in and d come out.
                    m_ulSpliceDistance = static_cast<ULONG>(static_cast<ULONGLONG>(d) * kInverseUnity /
                                                            (m_ulInverse - kInverseUnity));
                    p += d + FadeOut(p, p + d, d);
                }
                else
                {
                    // Here the distance counts input samples. For key 7 the inverse is 21870, so d
                    // = 400 gives 802: 400 samples become 800, the 402 pending ones are copied,
                    // and 802 in make 1202 out, close to the ratio of 1.498.
                    m_ulSpliceDistance = static_cast<ULONG>(static_cast<ULONGLONG>(d) * m_ulInverse /
                                                            (kInverseUnity - m_ulInverse));
                    CopyOut(p, d);
                    // Fades from the second period back into the first, which plays the first
                    // twice. The fade ends on sample p + d - 1, so copying goes on smoothly at p +
                    // d.
                    p += FadeOut(p + d, p, d);
                }
                m_ulPending = m_ulSpliceDistance > d ? m_ulSpliceDistance - d : 0;
                m_ulSplices++;
            }
            ULONG ulWant = m_ulPending < ulFill - p ? m_ulPending : ulFill - p;
            ULONG ulCopied = CopyOut(p, ulWant);
            p += ulCopied;
            m_ulPending -= ulCopied;
            // After a splice with nothing pending, as at an octave up or down, the copy is 0 as
            // well; that must not end the loop, since another splice may follow.
            if (!bSplice && ulCopied == 0)
            {
                break; // no output room
            }
        }
    }
    if (p)
    {
        for (ULONG c = 0; c < m_ulChannels; c++)
        {
            memmove(m_apsAnalysis[c], m_apsAnalysis[c] + p, (ulFill - p) * sizeof(SHORT));
        }
        m_ulAnalysisFill = ulFill - p;
    }
}

void CPitchShifter::ShiftBlock(ULONG n)
{
    LONG lRequested = m_lRequestedKey;
    if (lRequested != m_lKey)
    {
        m_lKey = lRequested;
        m_ulRatio = kPitchRatio[lRequested + PITCH_MAX_KEY];
        // The reciprocal of the ratio with 0x8000 as 1.0: an octave up gives 16384.
        m_ulInverse = static_cast<ULONG>((1ull << 31) / m_ulRatio);
    }
    m_ulInputCount = n;

    // Resample with one shared phase. The analysis area cannot overflow while the output drains; should
    // the output stall, samples beyond its end are dropped rather than written past it.
    LONG lPhase = m_lPhase;
    ULONG ulFill = m_ulAnalysisFill;
    const LONG lLast = static_cast<LONG>(n) - 1;
    // Stops when i + 1 would lie beyond the chunk. The phase carried over can be as low as -1.0,
    // in which case the next chunk begins between x[-1] and x[0].
    while ((lPhase >> 16) < lLast)
    {
        LONG i = lPhase >> 16;
        LONG f = lPhase & 0xFFFF;
        if (ulFill < m_ulAnalysis)
        {
            for (ULONG c = 0; c < m_ulChannels; c++)
            {
                const SHORT* x = m_apsInput[c];
                // The weights add up to 0x10000, so even two samples of -32768 give exactly -2^31
                // and fit. Samples 100 and 200 with f = 0x4000 give 125.
                LONG v = (x[i] * (0x10000 - f) + x[i + 1] * f) >> 16;
                m_apsAnalysis[c][ulFill] = static_cast<SHORT>(v);
            }
            ulFill++;
        }
        lPhase += static_cast<LONG>(m_ulRatio);
    }
    m_lPhase = lPhase - static_cast<LONG>(n << 16);
    m_ulAnalysisFill = ulFill;
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        SHORT* x = m_apsInput[c];
        // This order matters for a chunk of one frame, where x[lLast - 1] is the old x[-1] and
        // must be read before it is replaced.
        x[-2] = x[lLast - 1];
        x[-1] = x[lLast];
    }
    TimeCorrection();
}

ULONG CPitchShifter::ProcessInt16(SHORT* const* pp, ULONG ulFrames)
{
    if (!m_ulReady)
    {
        return ulFrames;
    }
    for (ULONG ulDone = 0; ulDone < ulFrames;)
    {
        ULONG n = ulFrames - ulDone < m_ulBlockLimit ? ulFrames - ulDone : m_ulBlockLimit;
        for (ULONG c = 0; c < m_ulChannels; c++)
        {
            // The input is copied out before anything is written back, which lets the result go
            // into the same planes.
            memcpy(m_apsInput[c], pp[c] + ulDone, n * sizeof(SHORT));
        }
        ShiftBlock(n);
        ULONG ulOut = n < m_ulOutputFill ? n : m_ulOutputFill;
        for (ULONG c = 0; c < m_ulChannels; c++)
        {
            SHORT* pDst = pp[c] + ulDone;
            memcpy(pDst, m_apsOutput[c], ulOut * sizeof(SHORT));
            if (ulOut)
            {
                m_asLast[c] = pDst[ulOut - 1];
            }
            // If the output runs short, the last sample is held, which avoids a jump to zero.
            for (ULONG i = ulOut; i < n; i++)
            {
                pDst[i] = m_asLast[c];
            }
            memmove(m_apsOutput[c], m_apsOutput[c] + ulOut, (m_ulOutputFill - ulOut) * sizeof(SHORT));
        }
        m_ulOutputFill -= ulOut;
        ulDone += n;
    }
    return ulFrames;
}

ULONG CPitchShifter::ProcessFloat(float* const* pp, ULONG ulFrames)
{
    if (!m_ulReady)
    {
        return ulFrames;
    }
    for (ULONG ulDone = 0; ulDone < ulFrames;)
    {
        ULONG n = ulFrames - ulDone < m_ulBlockLimit ? ulFrames - ulDone : m_ulBlockLimit;
        for (ULONG c = 0; c < m_ulChannels; c++)
        {
            const float* pSrc = pp[c] + ulDone;
            SHORT* x = m_apsInput[c];
            for (ULONG i = 0; i < n; i++)
            {
                x[i] = FloatToSat16(pSrc[i]);
            }
        }
        ShiftBlock(n);
        ULONG ulOut = n < m_ulOutputFill ? n : m_ulOutputFill;
        for (ULONG c = 0; c < m_ulChannels; c++)
        {
            float* pDst = pp[c] + ulDone;
            const SHORT* o = m_apsOutput[c];
            for (ULONG i = 0; i < ulOut; i++)
            {
                pDst[i] = static_cast<float>(o[i]);
            }
            if (ulOut)
            {
                m_asLast[c] = o[ulOut - 1];
            }
            for (ULONG i = ulOut; i < n; i++)
            {
                pDst[i] = static_cast<float>(m_asLast[c]);
            }
            // The samples are whole numbers here, so the guard rounds away on all but a zero,
            // which becomes tiny but not denormal.
            pDst[0] += kDenormalGuard;
            memmove(m_apsOutput[c], m_apsOutput[c] + ulOut, (m_ulOutputFill - ulOut) * sizeof(SHORT));
        }
        m_ulOutputFill -= ulOut;
        ulDone += n;
    }
    return ulFrames;
}

IMixerPitchShifter* CreatePitchShifter(CSoundEngine* pEngine, ULONG ulChannels, ULONG ulBlockLimit,
                                       ULONG ulQuality)
{
    CPitchShifter* p = new CPitchShifter(pEngine);
    if (!p)
    {
        return nullptr;
    }
    // A refused channel count, a block limit of 0 or lack of memory ends here, and the caller gets
    // null instead of an object that cannot shift.
    if (!p->Init(ulChannels, ulBlockLimit, ulQuality))
    {
        delete p;
        return nullptr;
    }
    return p;
}
