/*
 * Gathers the output of linked sources into left and right float planes, one pair of planes per
 * stage, for a bus of one or more pairs. The primary stage holds the list of links and the
 * presence flags of all its pairs, while each pair stage holds its own sample buffer. MixBlock
 * opens a block by clearing flags rather than samples, has the links deliver through ForwardLinks,
 * turns integer sums into floats and then publishes the flags to the stages. ShiftHistory moves
 * the end of a block in front of the plane, and NoteTail tells the primary which pairs still have
 * history or carry to play out. Pair stages go through Init before their primary, and links are
 * built after that.
 */
#include "RateStage.h"

#include "MixerAvx2.h"
#include "SoundEngine.h"

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The rate must match a table entry exactly; otherwise RATE_INDEX_NONE comes back, which Init uses
// to refuse a rate.
ULONG RateIndexOf(ULONG ulRate)
{
    for (ULONG i = 0; i < RATE_INDEX_COUNT; i++)
    {
        if (kInternalRates[i] == ulRate)
        {
            return i;
        }
    }
    return RATE_INDEX_NONE;
}

// The presence flag decides what the destination holds. While it is zero the old samples are stale
// and get overwritten, so nobody has to clear a plane at the start of a block; once it is set,
// later deliveries add.
void AddOrCopyPair(float* pDstL, float* pDstR, PULONG pPresent, const float* pSrcL, const float* pSrcR,
                   ULONG ulFrames)
{
    if (!pDstL || !pDstR || !pPresent)
    {
        return;
    }
    if (*pPresent)
    {
        for (ULONG i = 0; i < ulFrames; i++)
        {
            pDstL[i] += pSrcL[i];
            pDstR[i] += pSrcR[i];
        }
    }
    else
    {
        memcpy(pDstL, pSrcL, ulFrames * sizeof(float));
        memcpy(pDstR, pSrcR, ulFrames * sizeof(float));
        *pPresent = 1;
    }
}

// This is not an empty operation: in the default rounding mode -0.0 + 0.0 gives +0.0, while other
// finite values keep their bits. Dropping the add would leave negative zeros in the planes.
void AddZerosPair(float* pDstL, float* pDstR, ULONG ulFrames)
{
    ULONG i = 0;
#if defined(__SSE2__)
    const __m128 z = _mm_setzero_ps();
    for (; i + 4 <= ulFrames; i += 4)
    {
        _mm_storeu_ps(pDstL + i, _mm_add_ps(_mm_loadu_ps(pDstL + i), z));
        _mm_storeu_ps(pDstR + i, _mm_add_ps(_mm_loadu_ps(pDstR + i), z));
    }
#endif
    // Takes the zero to three frames left after the groups of four, or the whole block in a build
    // without SSE2.
    for (; i < ulFrames; i++)
    {
        pDstL[i] += 0.0f;
        pDstR[i] += 0.0f;
    }
}

CRateStage::CRateStage()
    : m_pLinkHead(nullptr), m_ulQuietMark(0), m_ulTailMask(0), m_ulOwnStateMask(0),
      m_ulPresent(0), m_aulPairPresent{}, m_ulBlockFrames(0), m_ulCapacity(0), m_ulCarry(0), m_ulCarryLive(0),
      m_ulHistoryLive(0), m_ulConvPosition(0), m_ulConvBlock(0), m_ulConvPhase(0), m_ulHeld(0),
      m_ulHeldBack(0), m_ulHeldPhase(0), m_ulPairIndex(0), m_pPrimary(nullptr), m_pL(nullptr), m_pR(nullptr),
      m_pCarryL(nullptr), m_pCarryR(nullptr), m_ulFixed(0), m_ulPairs(1), m_aulIntPresent{}, m_pIntL(nullptr),
      m_pIntR(nullptr), m_apPairs{}, m_bFirstUseDone(0), m_ulBusKind(0), m_pEngine(nullptr), m_ulRate(0),
      m_pBuffer(nullptr), m_ulLinkCount(0),
      m_ulReadAheadLinks(0), m_aulKindLinks{}, m_FloatPlanes{}, m_IntegerPlanes{}, m_afRising{}, m_afFalling{}
{
}

CRateStage::~CRateStage()
{
    // Detaching comes first because each link points back at this stage and its removal writes to
    // the stage's counters.
    DetachLinks();
    FreeAligned(m_pBuffer);
}

// The pair stages must have been through their own Init already, since their plane pointers are
// copied into this stage's tables here. The pairs given must also fill the parameters from the
// first without a gap: m_ulPairs only counts them, and the mixing loops then take the first
// m_ulPairs - 1 entries without a null test.
NTSTATUS CRateStage::Init(ULONG ulRate, CRateStage* pPair1, CRateStage* pPair2, CRateStage* pPair3,
                          CSoundEngine* pEngine, ULONG ulBusKind)
{
    if (RateIndexOf(ulRate) == RATE_INDEX_NONE)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulRate = ulRate;
    m_pEngine = pEngine;
    // Fixed-point accumulators need an engine that reports no float path; a stage without an
    // engine works in floats.
    m_ulFixed = pEngine && !pEngine->FloatPath() ? 1 : 0;
    m_ulBusKind = ulBusKind;
    m_apPairs[0] = pPair1;
    m_apPairs[1] = pPair2;
    m_apPairs[2] = pPair3;
    m_ulPairs = 1;
    for (ULONG i = 0; i < STAGE_PAIRS - 1; i++)
    {
        if (m_apPairs[i])
        {
            m_apPairs[i]->m_pPrimary = this;
            m_apPairs[i]->m_ulPairIndex = i + 1;
            m_ulPairs++;
        }
    }
    // A pair now has a primary and an index, so its tail state is filed again, this time under its
    // own bit in the primary's mask.
    for (ULONG i = 0; i < STAGE_PAIRS - 1; i++)
    {
        if (m_apPairs[i])
        {
            m_apPairs[i]->NoteTail();
        }
    }
    // Capacity scales with the rate from one of two bases: 44100 gives 128 frames and 48000 gives
    // 256. The product is formed before the division, so the integer division loses nothing but
    // the final fraction.
    m_ulCapacity = ulRate <= 44100 ? ulRate * 128 / 44100 : ulRate * 256 / 48000;

    // Per plane: history, then the plane; the 44.1 and 48 kHz stages also carry converter output; the
    // fixed variant adds one integer accumulator per plane.
    ULONG ulPlaneFloats = STAGE_HISTORY_FLOATS + m_ulCapacity;
    BOOL bCarry = ulRate == 44100 || ulRate == 48000;
    // One allocation holds everything in this order: left history and plane, right history and
    // plane, the two carries if there are any, then the two integer planes if there are any. The
    // pointers set below must follow the same order.
    ULONG ulFloats =
        2 * ulPlaneFloats + (bCarry ? 2 * STAGE_CARRY_FLOATS : 0) + (m_ulFixed ? 2 * m_ulCapacity : 0);
    m_pBuffer = static_cast<float*>(AllocateEngineObject(ulFloats * sizeof(float)));
    if (!m_pBuffer)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(m_pBuffer, 0, ulFloats * sizeof(float));
    // The plane pointer lies past the history, so m_pL[-1] is the newest past sample and filters
    // can read backwards across the block border.
    m_pL = m_pBuffer + STAGE_HISTORY_FLOATS;
    m_pR = m_pBuffer + ulPlaneFloats + STAGE_HISTORY_FLOATS;
    float* pNext = m_pBuffer + 2 * ulPlaneFloats;
    if (bCarry)
    {
        m_pCarryL = pNext;
        m_pCarryR = m_pCarryL + STAGE_CARRY_FLOATS;
        pNext += 2 * STAGE_CARRY_FLOATS;
    }
    if (m_ulFixed)
    {
        // The integer planes live in float slots, which works because LONG and float are both four
        // bytes here.
        m_pIntL = reinterpret_cast<LONG*>(pNext);
        m_pIntR = m_pIntL + m_ulCapacity;
    }
    m_ulPresent = 0;
    memset(m_aulPairPresent, 0, sizeof(m_aulPairPresent));
    memset(m_aulIntPresent, 0, sizeof(m_aulIntPresent));
    m_ulQuietMark = 0;
    // These tables let a link deliver to any pair without asking the stages. The presence flags
    // they point to all belong to this primary; entries past the last pair stay null.
    for (ULONG i = 0; i < STAGE_PAIRS; i++)
    {
        CRateStage* pPair = i < m_ulPairs ? PairStage(i) : nullptr;
        m_FloatPlanes.apL[i] = pPair ? pPair->m_pL : nullptr;
        m_FloatPlanes.apR[i] = pPair ? pPair->m_pR : nullptr;
        m_FloatPlanes.apPresent[i] = pPair ? &m_aulPairPresent[i] : nullptr;
        // The cast only lets both tables share one type: the memory holds LONG samples, and
        // ConvertAccumulators reads it as such.
        m_IntegerPlanes.apL[i] = pPair ? reinterpret_cast<float*>(pPair->m_pIntL) : nullptr;
        m_IntegerPlanes.apR[i] = pPair ? reinterpret_cast<float*>(pPair->m_pIntR) : nullptr;
        m_IntegerPlanes.apPresent[i] = pPair ? &m_aulIntPresent[i] : nullptr;
    }
    Reset();
    // Every stage of the pairs starts from the same state.
    m_ulOwnStateMask = 0;
    return STATUS_SUCCESS;
}

void CRateStage::Planes(float** ppL, float** ppR)
{
    *ppL = m_pL;
    *ppR = m_pR;
}

// Silences the history, the carry and the converter's position, but leaves the samples of the
// current planes and the presence flags as they are.
void CRateStage::Reset()
{
    if (m_pBuffer)
    {
        memset(m_pL - STAGE_HISTORY_FLOATS, 0, STAGE_HISTORY_FLOATS * sizeof(float));
        memset(m_pR - STAGE_HISTORY_FLOATS, 0, STAGE_HISTORY_FLOATS * sizeof(float));
    }
    if (m_pCarryL)
    {
        // One call clears both carries, because the right one follows the left directly in the
        // buffer.
        memset(m_pCarryL, 0, 2 * STAGE_CARRY_FLOATS * sizeof(float));
    }
    m_ulCarry = 0;
    m_ulCarryLive = 0;
    m_ulHistoryLive = 0;
    m_ulConvPosition = 0;
    m_ulConvPhase = 0;
    m_ulConvBlock = 0;
    m_ulHeld = 0;
    // A stage reset alone no longer moves in step with the others of its bus's pairs (ResetAll resets them
    // together).
    if (m_pPrimary)
    {
        // A pair marks its own bit in the primary's mask. A primary reset alone marks every bit
        // except bit 0, its own, since all the others may now differ from it.
        m_pPrimary->m_ulOwnStateMask |= 1u << m_ulPairIndex;
    }
    else
    {
        m_ulOwnStateMask = ~1u;
    }
    NoteTail();
    for (ULONG i = 0; i < STAGE_RAMP_LENGTH; i++)
    {
        // Rising runs from 0 up to (N - 1) / N and falling from 1 down to 1 / N, with N the ramp
        // length. At the same index the two add up to one.
        m_afRising[i] = static_cast<float>(i) / static_cast<float>(STAGE_RAMP_LENGTH);
        m_afFalling[i] = static_cast<float>(STAGE_RAMP_LENGTH - i) / static_cast<float>(STAGE_RAMP_LENGTH);
    }
}

// For samples written to the plane by something other than a link. The bus-wide flag sits in the
// primary under this stage's pair index, and the quiet mark must go because the block is no longer
// known to be empty.
void CRateStage::SetPresent()
{
    m_ulPresent = 1;
    if (m_pPrimary)
    {
        m_pPrimary->m_aulPairPresent[m_ulPairIndex] = 1;
        m_pPrimary->m_ulQuietMark = 0;
    }
    else
    {
        m_aulPairPresent[0] = 1;
        m_ulQuietMark = 0;
    }
}

void CRateStage::ShiftHistory(ULONG ulFrames, ULONG ulKeep)
{
    // The history keeps the last frames of (history, block); a block shorter than the history keeps part
    // of the old history.
    if (ulFrames == 0)
    {
        return;
    }
    // With at least ulKeep frames in the block the source lies wholly in the plane and cannot
    // overlap the history, so memcpy is allowed. Only the newest STAGE_POLYPHASE_HISTORY floats
    // are refreshed; anything older in the history is stale after this.
    if (ulKeep == STAGE_POLYPHASE_HISTORY && ulFrames >= ulKeep)
    {
        // Apart: a copy of a known size, made in place.
        memcpy(m_pL - STAGE_POLYPHASE_HISTORY, m_pL + ulFrames - STAGE_POLYPHASE_HISTORY,
               STAGE_POLYPHASE_HISTORY * sizeof(float));
        memcpy(m_pR - STAGE_POLYPHASE_HISTORY, m_pR + ulFrames - STAGE_POLYPHASE_HISTORY,
               STAGE_POLYPHASE_HISTORY * sizeof(float));
    }
    else
    {
        // History and plane are contiguous, so a block of 10 frames slides the whole history by
        // ten places and appends the ten new samples. Source and target may then overlap, hence
        // memmove.
        memmove(m_pL - STAGE_HISTORY_FLOATS, m_pL + ulFrames - STAGE_HISTORY_FLOATS,
                STAGE_HISTORY_FLOATS * sizeof(float));
        memmove(m_pR - STAGE_HISTORY_FLOATS, m_pR + ulFrames - STAGE_HISTORY_FLOATS,
                STAGE_HISTORY_FLOATS * sizeof(float));
    }
    // Counts how much of the history may still be non-silent. A block with data makes all of it
    // live; an empty one ages it, so 40 live floats become 8 after 32 empty frames and 0 after the
    // next 32.
    if (m_ulPresent)
    {
        m_ulHistoryLive = STAGE_HISTORY_FLOATS;
    }
    else
    {
        m_ulHistoryLive = m_ulHistoryLive > ulFrames ? m_ulHistoryLive - ulFrames : 0;
    }
    NoteTail();
}

// Has to run after each change of the history or carry count, or the primary's mask no longer
// tells which pairs have a tail. A stage without a primary files itself under its own mask.
void CRateStage::NoteTail()
{
    CRateStage* pPrimary = m_pPrimary ? m_pPrimary : this;
    ULONG ulBit = 1u << m_ulPairIndex;
    if (m_ulHistoryLive || m_ulCarryLive)
    {
        pPrimary->m_ulTailMask |= ulBit;
    }
    else
    {
        pPrimary->m_ulTailMask &= ~ulBit;
    }
}

namespace
{
// out (+)= float(acc), four samples at a time where the processor has the vector unit, eight inside the
// pass's AVX save (bAvx2) (the conversion and the add are element-wise, so every form gives the same bits).
void AccumulatorsToPlane(float* pOut, const LONG* plAcc, ULONG n, BOOL bAdd, BOOL bAvx2)
{
    ULONG i = 0;
#if defined(__SSE2__)
    // The AVX2 routine returns how many samples it has done, and the loops below go on from there.
    if (bAvx2)
    {
        i = AccumulatorsToPlaneAvx2(pOut, plAcc, n, bAdd ? TRUE : FALSE);
    }
    // One loop for each case (the choice inside the loop costs as much as the conversion).
    if (bAdd)
    {
        for (; i + 4 <= n; i += 4)
        {
            __m128 v = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plAcc + i)));
            _mm_storeu_ps(pOut + i, _mm_add_ps(_mm_loadu_ps(pOut + i), v));
        }
    }
    else
    {
        for (; i + 4 <= n; i += 4)
        {
            _mm_storeu_ps(pOut + i,
                          _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plAcc + i))));
        }
    }
#endif
    // Finishes what the vector loops left: with 10 samples and no AVX2, the loop of four does 8
    // and this one does 2.
    for (; i < n; i++)
    {
        float f = static_cast<float>(plAcc[i]);
        pOut[i] = bAdd ? pOut[i] + f : f;
    }
}
} // namespace

// Moves the integer sums of the fixed-point path into the float planes, adding where a float
// source has already delivered and overwriting where none has. It can run several times in a
// block, between groups of links.
void CRateStage::ConvertAccumulators()
{
    if (!m_ulFixed)
    {
        return;
    }
    const BOOL bAvx2 = m_pEngine && m_pEngine->PassAvx2();
    for (ULONG p = 0; p < m_ulPairs; p++)
    {
        if (!m_aulIntPresent[p])
        {
            continue;
        }
        // The flag drops at once, so a later call in the same block does not add the same sums
        // again.
        m_aulIntPresent[p] = 0;
        CRateStage* pStage = PairStage(p);
        // Must be read before the flag is set below, or the first conversion would add onto stale
        // samples.
        BOOL bAdd = m_aulPairPresent[p] != 0;
        AccumulatorsToPlane(pStage->m_pL, pStage->m_pIntL, m_ulBlockFrames, bAdd, bAvx2);
        AccumulatorsToPlane(pStage->m_pR, pStage->m_pIntR, m_ulBlockFrames, bAdd, bAvx2);
        m_aulPairPresent[p] = 1;
    }
}

// New links go in at the head, so the latest one inserted is read first.
void CRateStage::InsertLink(CBusLink* pLink)
{
    pLink->m_pOwner = this;
    pLink->m_pPrev = nullptr;
    pLink->m_pNext = m_pLinkHead;
    if (m_pLinkHead)
    {
        m_pLinkHead->m_pPrev = pLink;
    }
    m_pLinkHead = pLink;
    m_ulLinkCount++;
    // The kind is counted from the link's immediate and late flags. They must not change while the
    // link is in the list, or RemoveLink would lower a different counter.
    m_aulKindLinks[LinkKind(pLink)]++;
    m_ulQuietMark = 0;
}

// The link must be in this stage's list: a null m_pPrev is taken to mean that it is the head.
void CRateStage::RemoveLink(CBusLink* pLink)
{
    if (pLink->m_pPrev)
    {
        pLink->m_pPrev->m_pNext = pLink->m_pNext;
    }
    else
    {
        m_pLinkHead = pLink->m_pNext;
    }
    if (pLink->m_pNext)
    {
        pLink->m_pNext->m_pPrev = pLink->m_pPrev;
    }
    pLink->m_pNext = pLink->m_pPrev = nullptr;
    pLink->m_pOwner = nullptr;
    m_ulLinkCount--;
    m_aulKindLinks[LinkKind(pLink)]--;
    m_ulQuietMark = 0;
    // The link's own read-ahead flag stays set; only the stage's count of such links goes down.
    m_ulReadAheadLinks -= pLink->m_ulReadAhead ? 1 : 0;
}

void CRateStage::DetachLinks()
{
    // Starts from the head each time, because the link just handled may no longer exist. It is
    // taken out of the list before its source lets go, so the link's destructor finds no owner and
    // does not remove it twice.
    while (m_pLinkHead)
    {
        CBusLink* pLink = m_pLinkHead;
        RemoveLink(pLink);
        // The source holds the only reference; dropping its sink frees the link.
        IAudioNode* pSource = pLink->m_pSource;
        pLink->m_pSource = nullptr;
        if (pSource)
        {
            pSource->SetSink(nullptr);
        }
    }
}

namespace
{
enum LinkSelect
{
    SELECT_ALL,
    SELECT_DIRECT,    // neither immediate nor late
    SELECT_ONLY_LATE, // late, not immediate
    SELECT_IMMEDIATE,
    SELECT_NOT_LATE,
    SELECT_LATE,
};

// The test for a single link. It must agree with the sums in SelectedLinks, because ForwardLinks
// skips the whole walk when that count is zero.
bool Selected(const CBusLink* pLink, LinkSelect eSelect)
{
    switch (eSelect)
    {
    case SELECT_ALL:
        return true;
    case SELECT_DIRECT:
        return !pLink->Immediate() && !pLink->Late();
    case SELECT_ONLY_LATE:
        return pLink->Late() && !pLink->Immediate();
    case SELECT_IMMEDIATE:
        return pLink->Immediate() != 0;
    case SELECT_NOT_LATE:
        return !pLink->Late();
    case SELECT_LATE:
        return pLink->Late() != 0;
    }
    return false;
}
} // namespace

// Gives an index from 0 to 3 into m_aulKindLinks: immediate is worth 2 and late 1, so a link that
// is both is kind 3.
ULONG CRateStage::LinkKind(const CBusLink* pLink)
{
    return (pLink->Immediate() ? 2 : 0) + (pLink->Late() ? 1 : 0);
}

// Adds up the kinds a selection covers. With counts 5, 1, 2 and 0, SELECT_NOT_LATE gives 5 + 2 = 7
// and SELECT_LATE gives 1 + 0 = 1. Stopped links are counted too.
ULONG CRateStage::SelectedLinks(ULONG ulSelect) const
{
    const ULONG* n = m_aulKindLinks; // direct, late, immediate, immediate and late
    switch (static_cast<LinkSelect>(ulSelect))
    {
    case SELECT_ALL:
        return n[0] + n[1] + n[2] + n[3];
    case SELECT_DIRECT:
        return n[0];
    case SELECT_ONLY_LATE:
        return n[1];
    case SELECT_IMMEDIATE:
        return n[2] + n[3];
    case SELECT_NOT_LATE:
        return n[0] + n[2];
    case SELECT_LATE:
        return n[1] + n[3];
    }
    return 0;
}

void CRateStage::ReadAheadLinks(ULONG ulSelect, ULONG ulFrames)
{
    // Each source books its read, then the reads run back to back: with no other work between them, more
    // of their memory waits overlap.
    for (CBusLink* pLink = m_pLinkHead; pLink; pLink = pLink->m_pNext)
    {
        // Emptied for each link, chosen or not, since the second loop hands over the read of every
        // link and must not repeat one from an earlier pass.
        pLink->m_Read.ulFrames = 0;
        if (pLink->m_ulReadAhead && pLink->m_ulEnabled && pLink->m_pSource &&
            Selected(pLink, static_cast<LinkSelect>(ulSelect)))
        {
            pLink->m_pSource->ReadAhead(ulFrames, &pLink->m_Read);
        }
    }
    for (CBusLink* pLink = m_pLinkHead; pLink; pLink = pLink->m_pNext)
    {
        MakeClientRead(pLink->m_Read);
    }
}

void CRateStage::ForwardLinks(ULONG ulSelect, ULONG ulFrames)
{
    // A selection without links reads nothing: no walk over them.
    if (!SelectedLinks(ulSelect))
    {
        return;
    }
    // The sources' client reads first, one after the other (their memory waits overlap), then the reads.
    if (m_ulReadAheadLinks)
    {
        ReadAheadLinks(ulSelect, ulFrames);
    }
    // MixBlock cleared the quiet mark, so the planes set at Init serve every link.
    for (CBusLink* pLink = m_pLinkHead; pLink; pLink = pLink->m_pNext)
    {
        // While this link reads, the links ahead come toward the processor: the link after next (the next one
        // came a link ago), and the next link's source, its first lines (the vtable pointers and, for a
        // voice, the members its read takes first).
        if (CBusLink* pNext = pLink->m_pNext)
        {
            if (CBusLink* pAfter = pNext->m_pNext)
            {
                PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, pAfter);
                // The last byte of the link is fetched as well, in case the link reaches into
                // another cache line.
                PreFetchCacheLine(PF_TEMPORAL_LEVEL_1,
                                  reinterpret_cast<PUCHAR>(pAfter) + sizeof(CBusLink) - 1);
            }
            if (pNext->m_pSource)
            {
                PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, pNext->m_pSource);
                PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, reinterpret_cast<PUCHAR>(pNext->m_pSource) + 64);
                PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, reinterpret_cast<PUCHAR>(pNext->m_pSource) + 128);
            }
        }
        // The test comes after the prefetches, so a link that is passed over still brings the
        // following ones closer.
        if (!Selected(pLink, static_cast<LinkSelect>(ulSelect)))
        {
            continue;
        }
        // Integer sources of a fixed-point stage accumulate in its integer planes.
        pLink->Forward(ulFrames, pLink->m_ulInteger && m_ulFixed ? m_IntegerPlanes : m_FloatPlanes);
    }
}

void CRateStage::MixBlock(ULONG ulFlags, ULONG ulFrames)
{
    // The caller's own number is kept for the quiet mark, as ulFrames may be cut to the capacity.
    // A request of 200 on a stage of 128 mixes 128 frames and leaves a mark of 201.
    const ULONG ulRequest = ulFrames;
    m_ulQuietMark = 0;
    if (m_pPrimary)
    {
        m_pPrimary->m_ulQuietMark = 0;
    }
    if (ulFrames > m_ulCapacity)
    {
        ulFrames = m_ulCapacity;
    }
    m_ulBlockFrames = ulFrames;
    BOOL bStart = (ulFlags & PASS_START_BLOCK) != 0;
    if (bStart)
    {
        // Clearing the flags is enough to empty the planes, as the first delivery to each pair
        // overwrites.
        memset(m_aulPairPresent, 0, sizeof(m_aulPairPresent));
        memset(m_aulIntPresent, 0, sizeof(m_aulIntPresent));
        m_ulPresent = 0;
    }
    // The pair stages are the first Pairs() - 1 entries (as PairStage and the conversions take them).
    const ULONG ulPairStages = m_ulPairs - 1;
    if (!m_pLinkHead)
    {
        // Without links nothing delivers, and no integer accumulator holds anything to convert: the flags
        // stay as the block start left them.
        for (ULONG i = 0; i < ulPairStages; i++)
        {
            m_apPairs[i]->m_ulBlockFrames = ulFrames;
            m_apPairs[i]->m_ulPresent = m_aulPairPresent[i + 1];
        }
        if (bStart && !m_bFirstUseDone)
        {
            ResetAll();
        }
        m_ulPresent = m_aulPairPresent[0];
        // Only a block start proves the flags clear; in a later pass SetPresent may have set one.
        // The added one keeps a request of zero frames apart from a mark of 0, which means no
        // mark.
        if (bStart)
        {
            // Every flag is clear: the same block start again changes nothing until something delivers.
            m_ulQuietMark = ulRequest + 1;
        }
        return;
    }
    MixLinks(ulFlags, ulFrames);
}

void CRateStage::MixLinks(ULONG ulFlags, ULONG ulFrames)
{
    BOOL bStart = (ulFlags & PASS_START_BLOCK) != 0;
    const ULONG ulPairStages = m_ulPairs - 1;
    for (ULONG i = 0; i < ulPairStages; i++)
    {
        m_apPairs[i]->m_ulBlockFrames = ulFrames;
        if (bStart)
        {
            m_apPairs[i]->m_ulPresent = 0;
        }
    }
    // Has to come before the first link delivers, so that the bus begins with silent histories and
    // all its pairs in step.
    if (bStart && !m_bFirstUseDone)
    {
        ResetAll();
    }
    if (ulFlags & PASS_ALL_INPUTS)
    {
        ForwardLinks(SELECT_ALL, ulFrames);
        ConvertAccumulators();
    }
    if (ulFlags & PASS_DIRECT_INPUTS)
    {
        ForwardLinks(SELECT_DIRECT, ulFrames);
        // Converting here puts the sums of the direct links into the float planes before the late
        // links are read.
        ConvertAccumulators();
        ForwardLinks(SELECT_ONLY_LATE, ulFrames);
    }
    if (ulFlags & PASS_LATE_INPUTS)
    {
        // On kind 0 this pass takes just the immediate links, which complements the direct pass:
        // together they read each of the four kinds once. On the other kinds this pass covers all
        // four by itself, the late links last and after a conversion.
        if (m_ulBusKind == 0)
        {
            ForwardLinks(SELECT_IMMEDIATE, ulFrames);
        }
        else
        {
            ForwardLinks(SELECT_NOT_LATE, ulFrames);
            ConvertAccumulators();
            ForwardLinks(SELECT_LATE, ulFrames);
        }
    }
    m_ulPresent = m_aulPairPresent[0];
    // Pair 0 is this stage, so entry i of m_apPairs belongs to flag i + 1. ShiftHistory later
    // relies on the published value.
    for (ULONG i = 0; i < ulPairStages; i++)
    {
        m_apPairs[i]->m_ulPresent = m_aulPairPresent[i + 1];
    }
}

void CRateStage::ResetAll()
{
    Reset();
    for (CRateStage* pPair : m_apPairs)
    {
        if (pPair)
        {
            pPair->Reset();
        }
    }
    // Each Reset above has marked its stage as out of step, so the mask can be cleared only after
    // the last of them.
    m_ulOwnStateMask = 0;
    m_bFirstUseDone = 1;
}

// The channel count is fixed here from the owner's pairs, so the owner must have finished Init.
// The link belongs to no list yet; m_pOwner stays null until InsertLink sets it.
CBusLink::CBusLink(CRateStage* pOwner, IAudioNode* pSource, ULONG ulImmediate, ULONG ulLate)
    : m_pOwner(nullptr), m_pSource(pSource), m_ulChannels(pOwner->Pairs() * 2), m_ulEnabled(1),
      m_ulImmediate(ulImmediate), m_ulLate(ulLate), m_ulInteger(0), m_ulReadAhead(0), m_Read{},
      m_pNext(nullptr), m_pPrev(nullptr)
{
}

CBusLink::~CBusLink()
{
    // A link already detached, or never inserted, has no owner and nothing to undo.
    if (m_pOwner)
    {
        m_pOwner->RemoveLink(this);
    }
}

HRESULT CBusLink::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioStream))
    {
        return EngineReturnInterface(static_cast<IAudioStream*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

NTSTATUS CBusLink::Start()
{
    m_ulEnabled = 1;
    return STATUS_SUCCESS;
}

// Stopping leaves the link in the list and in the counts; Forward and ReadAheadLinks pass over it
// until Start.
NTSTATUS CBusLink::Stop()
{
    m_ulEnabled = 0;
    return STATUS_SUCCESS;
}

void CBusLink::SetReadAhead(ULONG ulOn)
{
    ulOn = ulOn ? 1 : 0;
    if (m_pOwner)
    {
        // The unsigned difference also serves for switching off: 0 - 1 wraps round, and adding it
        // lowers the count by one. Setting the same state again adds 0.
        m_pOwner->m_ulReadAheadLinks += ulOn - m_ulReadAhead;
    }
    m_ulReadAhead = ulOn;
}

// Hands the source the planes and presence flags of as many pairs as the link was built for. A
// link that is stopped, detached or without a source delivers nothing and leaves the flags alone.
void CBusLink::Forward(ULONG ulFrames, const STAGE_PLANES& q)
{
    if (!m_ulEnabled || !m_pOwner || !m_pSource)
    {
        return;
    }
    switch (m_ulChannels)
    {
    case 2:
        m_pSource->ReadPlanar2(q.apL[0], q.apR[0], q.apPresent[0], ulFrames, 0);
        break;
    case 4:
        m_pSource->ReadPlanar4(q.apL[0], q.apR[0], q.apPresent[0], q.apL[1], q.apR[1], q.apPresent[1],
                               ulFrames, 0);
        break;
    // From six channels on, the source's argument order differs from the stage order: pair 2 goes
    // before pair 1. The eight-channel call passes pairs 0, 2, 1, 3, and both the planes and the
    // flags must follow that order.
    case 6:
        m_pSource->ReadPlanar6(q.apL[0], q.apR[0], q.apPresent[0], q.apL[2], q.apR[2], q.apPresent[2],
                               q.apL[1], q.apR[1], q.apPresent[1], ulFrames, 0);
        break;
    default:
        m_pSource->ReadPlanar8(q.apL[0], q.apR[0], q.apPresent[0], q.apL[2], q.apR[2], q.apPresent[2],
                               q.apL[1], q.apR[1], q.apPresent[1], q.apL[3], q.apR[3], q.apPresent[3],
                               ulFrames, 0);
        break;
    }
}
