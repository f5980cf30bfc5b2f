/*
 * Mixes the sources attached at one sample rate into float planes, one stage per channel pair,
 * with the first stage acting for up to three more. Init lays out the planes, InsertLink attaches
 * sources, and Mix then has the selected links' sources write straight into the planes. One
 * present flag per pair, held in the first stage, tells a source whether to overwrite or add.
 * Links are owned by their sources and only listed here, so teardown goes through the source's
 * SetSink.
 */
#include "RateStage.h"

#include <string.h>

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

// While the flag is 0 the pair is copied, afterwards it is added, so planes need no clearing
// between blocks: with a stale 0.9 in the plane, sources of 0.25 and 0.5 still give 0.75. The
// source pointers are not checked.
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

CRateStage::CRateStage()
    : m_bFirstUseDone(0), m_ulBusKind(0), m_apPairs{}, m_ulPairs(1), m_pEngine(nullptr),
      m_ulPresent(0), m_aulPairPresent{}, m_ulRate(0), m_ulCapacity(0), m_ulBlockFrames(0), m_ulCarry(0),
      m_pBuffer(nullptr), m_pL(nullptr), m_pR(nullptr), m_pCarryL(nullptr),
      m_pCarryR(nullptr), m_afRising{}, m_afFalling{}, m_pLinkHead(nullptr), m_ulLinkCount(0)
{
}

CRateStage::~CRateStage()
{
    DetachLinks();
    FreeAligned(m_pBuffer);
}

NTSTATUS CRateStage::Init(ULONG ulRate, CRateStage* pPair1, CRateStage* pPair2, CRateStage* pPair3,
                          CSoundEngine* pEngine, ULONG ulBusKind)
{
    m_ulRate = ulRate;
    m_pEngine = pEngine;
    m_ulBusKind = ulBusKind;
    m_apPairs[0] = pPair1;
    m_apPairs[1] = pPair2;
    m_apPairs[2] = pPair3;
    // The stage itself counts as pair 0. Pair stages must be passed without gaps, since Forward
    // walks the indices below this count.
    m_ulPairs = 1 + (pPair1 ? 1 : 0) + (pPair2 ? 1 : 0) + (pPair3 ? 1 : 0);
    // Multiplying first keeps the integer division exact: 11025 * 128 / 44100 is 32, while 11025 /
    // 44100 alone would be 0. A 96000 stage gets 512 frames.
    m_ulCapacity = ulRate <= 44100 ? ulRate * 128 / 44100 : ulRate * 256 / 48000;

    // Per plane: history, then the plane; the 44.1 and 48 kHz stages also carry converter output.
    ULONG ulPlaneFloats = STAGE_HISTORY_FLOATS + m_ulCapacity;
    BOOL bCarry = ulRate == 44100 || ulRate == 48000;
    ULONG ulFloats = 2 * ulPlaneFloats + (bCarry ? 2 * STAGE_CARRY_FLOATS : 0);
    m_pBuffer = static_cast<float*>(AllocateEngineObject(ulFloats * sizeof(float)));
    if (!m_pBuffer)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pL = m_pBuffer + STAGE_HISTORY_FLOATS;
    m_pR = m_pBuffer + ulPlaneFloats + STAGE_HISTORY_FLOATS;
    if (bCarry)
    {
        m_pCarryL = m_pBuffer + 2 * ulPlaneFloats;
        m_pCarryR = m_pCarryL + STAGE_CARRY_FLOATS;
    }
    m_ulPresent = 0;
    memset(m_aulPairPresent, 0, sizeof(m_aulPairPresent));
    Reset();
    return STATUS_SUCCESS;
}

void CRateStage::Planes(float** ppL, float** ppR)
{
    *ppL = m_pL;
    *ppR = m_pR;
}

// Zeroes only the history in front of each plane, since the present flags guard the planes
// themselves. The two ramps add up to 1 at each index, rising from 0 and falling from 1.
void CRateStage::Reset()
{
    if (m_pBuffer)
    {
        memset(m_pL - STAGE_HISTORY_FLOATS, 0, STAGE_HISTORY_FLOATS * sizeof(float));
        memset(m_pR - STAGE_HISTORY_FLOATS, 0, STAGE_HISTORY_FLOATS * sizeof(float));
    }
    m_ulCarry = 0;
    for (ULONG i = 0; i < STAGE_RAMP_LENGTH; i++)
    {
        m_afRising[i] = static_cast<float>(i) / static_cast<float>(STAGE_RAMP_LENGTH);
        m_afFalling[i] = static_cast<float>(STAGE_RAMP_LENGTH - i) / static_cast<float>(STAGE_RAMP_LENGTH);
    }
}

// New links go to the head, so within one selection the latest source is forwarded first. The link
// must not be listed already.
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
}

// The link must be in this stage's list. Clearing m_pOwner keeps the link's destructor from
// removing it a second time.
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
}

void CRateStage::DetachLinks()
{
    while (m_pLinkHead)
    {
        // Unlink before calling SetSink(nullptr): that call can destroy the link, and its pointers
        // could not be read afterwards.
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

// The next pointer is read after Forward returns, so a source must not drop its link while being
// read.
void CRateStage::ForwardLinks(ULONG ulSelect, ULONG ulFrames)
{
    for (CBusLink* pLink = m_pLinkHead; pLink; pLink = pLink->m_pNext)
    {
        if (Selected(pLink, static_cast<LinkSelect>(ulSelect)))
        {
            pLink->Forward(ulFrames);
        }
    }
}

// One block may be mixed over several calls; only PASS_START_BLOCK clears the present flags, so
// later calls add to what is there. Frames beyond this stage's capacity are cut, and the pair
// stages must hold as many.
void CRateStage::Mix(ULONG ulFlags, ULONG ulFrames)
{
    if (ulFrames > m_ulCapacity)
    {
        ulFrames = m_ulCapacity;
    }
    m_ulBlockFrames = ulFrames;
    for (CRateStage* pPair : m_apPairs)
    {
        if (pPair)
        {
            pPair->m_ulBlockFrames = ulFrames;
        }
    }

    if (ulFlags & PASS_START_BLOCK)
    {
        memset(m_aulPairPresent, 0, sizeof(m_aulPairPresent));
        m_ulPresent = 0;
        if (!m_bFirstUseDone)
        {
            Reset();
            for (CRateStage* pPair : m_apPairs)
            {
                if (pPair)
                {
                    pPair->Reset();
                }
            }
            m_bFirstUseDone = 1;
        }
    }
    if (ulFlags & PASS_ALL_INPUTS)
    {
        ForwardLinks(SELECT_ALL, ulFrames);
    }
    if (ulFlags & PASS_DIRECT_INPUTS)
    {
        ForwardLinks(SELECT_DIRECT, ulFrames);
        ForwardLinks(SELECT_ONLY_LATE, ulFrames);
    }
    // For bus kind 0 this reads the immediate links, which the direct pass leaves out, so the two
    // passes together cover each link once. For other kinds it covers them all, late ones last.
    if (ulFlags & PASS_LATE_INPUTS)
    {
        if (m_ulBusKind == 0)
        {
            ForwardLinks(SELECT_IMMEDIATE, ulFrames);
        }
        else
        {
            ForwardLinks(SELECT_NOT_LATE, ulFrames);
            ForwardLinks(SELECT_LATE, ulFrames);
        }
    }
    // Links set the flags in this stage only; copying them out tells each pair stage whether its
    // own planes hold audio.
    m_ulPresent = m_aulPairPresent[0];
    for (ULONG i = 0; i < STAGE_PAIRS - 1; i++)
    {
        if (m_apPairs[i])
        {
            m_apPairs[i]->m_ulPresent = m_aulPairPresent[i + 1];
        }
    }
}

// The channel count is fixed here, but m_pOwner stays null until InsertLink, and Forward does
// nothing before that. No reference to the source is taken, since the source holds the link.
CBusLink::CBusLink(CRateStage* pOwner, IAudioNode* pSource, ULONG ulImmediate, ULONG ulLate)
    : m_pOwner(nullptr), m_pSource(pSource), m_ulChannels(pOwner->Pairs() * 2), m_ulEnabled(1),
      m_ulImmediate(ulImmediate), m_ulLate(ulLate), m_pNext(nullptr), m_pPrev(nullptr)
{
}

CBusLink::~CBusLink()
{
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

NTSTATUS CBusLink::Stop()
{
    m_ulEnabled = 0;
    return STATUS_SUCCESS;
}

void CBusLink::Forward(ULONG ulFrames)
{
    if (!m_ulEnabled || !m_pOwner || !m_pSource)
    {
        return;
    }
    float* apL[STAGE_PAIRS] = {};
    float* apR[STAGE_PAIRS] = {};
    for (ULONG i = 0; i < m_pOwner->Pairs(); i++)
    {
        m_pOwner->PairStage(i)->Planes(&apL[i], &apR[i]);
    }
    CRateStage* p = m_pOwner;
    switch (m_ulChannels)
    {
    case 2:
        m_pSource->ReadPlanar2(apL[0], apR[0], p->PairPresentFlag(0), ulFrames, 0);
        break;
    case 4:
        m_pSource->ReadPlanar4(apL[0], apR[0], p->PairPresentFlag(0), apL[1], apR[1], p->PairPresentFlag(1),
                               ulFrames, 0);
        break;
    // Pair 2 goes before pair 1 because ReadPlanar6 takes centre and LFE ahead of the surrounds;
    // the eight channel read does the same.
    case 6:
        m_pSource->ReadPlanar6(apL[0], apR[0], p->PairPresentFlag(0), apL[2], apR[2], p->PairPresentFlag(2),
                               apL[1], apR[1], p->PairPresentFlag(1), ulFrames, 0);
        break;
    default:
        m_pSource->ReadPlanar8(apL[0], apR[0], p->PairPresentFlag(0), apL[2], apR[2], p->PairPresentFlag(2),
                               apL[1], apR[1], p->PairPresentFlag(1), apL[3], apR[3], p->PairPresentFlag(3),
                               ulFrames, 0);
        break;
    }
}
