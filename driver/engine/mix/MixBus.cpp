/*
 * Mixes inputs at several internal rates and converts the result to one bus rate. Init builds a
 * grid of stages, one per rate and channel pair, and a fixed list of converter steps. ProcessPass
 * then mixes each rate, runs the steps so that everything gathers in the bus-rate stage, and
 * triggers the sink. The Read methods hand out that stage's planes, planar or interleaved into a
 * ring, so they are useful only after the pass has mixed and chained the block. Pair 0's stage
 * answers for the presence of all pairs of its rate.
 */
#include "MixBus.h"

#include <string.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "RateConversion.h"
#include "SoundEngine.h"

namespace
{
enum : ULONG
{
    // Longest block the fast path of ReadInterleaved may take, since absent pairs read this many
    // zeros; longer blocks go sample by sample.
    MIX_BUS_ZERO_FRAMES = 1024,
};

// What an absent pair reads.
const float s_afSilence[MIX_BUS_ZERO_FRAMES] = {};

// Pairs planes into interleaved frames (unaligned destination); with the vector unit four frames of four
// planes at a time by a transpose.
template <ULONG Pairs>
void InterleavePairs(PUCHAR pOut, const float* const* apL, const float* const* apR, ULONG ulFrames)
{
    // Channels come out in pair order, so the sides (pair 1) precede centre and LFE (pair 2) in
    // each frame.
    const float* P[2 * Pairs];
    for (ULONG p = 0; p < Pairs; p++)
    {
        P[2 * p] = apL[p];
        P[2 * p + 1] = apR[p];
    }
    ULONG i = 0;
#if defined(__SSE__)
    // Two and four channels skip the vector path and use the scalar loop below.
    if (Pairs >= 3)
    {
        for (; i + 4 <= ulFrames; i += 4)
        {
            __m128 a0 = _mm_loadu_ps(P[0] + i), a1 = _mm_loadu_ps(P[1] + i);
            __m128 a2 = _mm_loadu_ps(P[2] + i), a3 = _mm_loadu_ps(P[3] + i);
            // After the transpose, a0 holds the first four channels of frame i, a1 those of frame
            // i + 1, and so on; the second transpose does the same for the remaining channels.
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            __m128 b0 = _mm_loadu_ps(P[4] + i), b1 = _mm_loadu_ps(P[5] + i);
            // The inner index choice keeps the subscript inside P for three pairs, where this arm
            // is still compiled though not taken.
            __m128 b2 = Pairs == 4 ? _mm_loadu_ps(P[Pairs == 4 ? 6 : 4] + i) : _mm_setzero_ps();
            __m128 b3 = Pairs == 4 ? _mm_loadu_ps(P[Pairs == 4 ? 7 : 5] + i) : _mm_setzero_ps();
            _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
            const __m128 a[4] = {a0, a1, a2, a3};
            const __m128 b[4] = {b0, b1, b2, b3};
            for (ULONG j = 0; j < 4; j++)
            {
                float af[8];
                _mm_storeu_ps(af, a[j]);
                _mm_storeu_ps(af + 4, b[j]);
                // Copies only the real channels: 24 of the 32 bytes for six, so the two zero lanes
                // do not reach the ring.
                memcpy(pOut, af, 2 * Pairs * sizeof(float));
                pOut += 2 * Pairs * sizeof(float);
            }
        }
    }
#endif
    for (; i < ulFrames; i++)
    {
        float afFrame[2 * Pairs];
        for (ULONG c = 0; c < 2 * Pairs; c++)
        {
            afFrame[c] = P[c][i];
        }
        // Goes through a local frame and memcpy because pOut is a byte pointer with no promised
        // float alignment.
        memcpy(pOut, afFrame, sizeof(afFrame));
        pOut += sizeof(afFrame);
    }
}
} // namespace

// Until Init has run the stage grid is all null, so Stage returns null and the planar reads leave
// their buffers alone.
CMixBus::CMixBus(CSoundEngine* pEngine)
    : m_pEngine(pEngine), m_ulRate(0), m_ulDeviceRate(0), m_ulRateIndex(RATE_INDEX_NONE), m_ulChannels(0),
      m_ulBlockFrames(0), m_pSink(nullptr), m_ulPassFlags(0), m_ulKind(0), m_ulStageCount(0),
      m_ulLatencyMs(0), m_apStages{}, m_aChain{}, m_ulChainSteps(0)
{
}

CMixBus::~CMixBus()
{
    // Must come before the deletes, because it calls into the primary stages to detach their
    // links.
    Disconnect();
    // Primary stages first: they detach the links, which only they hold.
    for (ULONG i = 0; i < RATE_INDEX_COUNT; i++)
    {
        delete m_apStages[i][0];
        m_apStages[i][0] = nullptr;
    }
    for (ULONG i = 0; i < RATE_INDEX_COUNT; i++)
    {
        for (ULONG p = 1; p < STAGE_PAIRS; p++)
        {
            delete m_apStages[i][p];
            m_apStages[i][p] = nullptr;
        }
    }
}

HRESULT CMixBus::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMixBus) ||
        IsEqualGUID(riid, IID_IAudioNode))
    {
        // All three identifiers yield the IAudioNode pointer, IID_IMixBus included, so a caller
        // that wants the bus object has to cast down from IAudioNode.
        return EngineReturnInterface(static_cast<IAudioNode*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Accepts bus rates from 44100 upwards and an even channel count from 2 to 8. Call it once per
// object: stage pointers are stored without freeing earlier ones. After a failure the stages built
// so far stay in the grid and the destructor frees them.
NTSTATUS CMixBus::Init(ULONG ulKind, ULONG ulRate, ULONG ulDeviceRate, ULONG ulChannels, ULONG ulRateCode,
                       ULONG ulLatencyMs)
{
    ULONG ulRateIndex = RateIndexOf(ulRate);
    if (ulRateIndex == RATE_INDEX_NONE || ulRateIndex < RATE_INDEX_44100 || ulChannels < 2 ||
        ulChannels > 8 || (ulChannels & 1))
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulKind = ulKind;
    m_ulRate = ulRate;
    m_ulDeviceRate = ulDeviceRate;
    m_ulRateIndex = ulRateIndex;
    m_ulChannels = ulChannels;
    m_ulLatencyMs = ulLatencyMs;

    // Index of the highest rate that gets a stage; all rates below it get one too.
    ULONG ulTop;
    if (ulKind == BUS_KIND_44K || ulKind == BUS_KIND_ENVIRONMENT)
    {
        ulTop = RATE_INDEX_44100;
    }
    else
    {
        ulTop = ulRateCode >= 6 ? RATE_INDEX_192000 : ulRateCode == 5 ? RATE_INDEX_96000 : RATE_INDEX_48000;
    }
    // The bus rate needs its own stage even if the settings stop lower: rate code 3 on a 96000 bus
    // raises the top from 48000 to 96000.
    if (ulTop < ulRateIndex)
    {
        ulTop = ulRateIndex;
    }

    ULONG ulPairs = ulChannels / 2;
    for (ULONG i = 0; i <= ulTop; i++)
    {
        // The secondary pairs come first because the primary stage's Init takes their pointers;
        // pairs beyond the channel count are passed as null.
        for (ULONG p = 1; p < ulPairs; p++)
        {
            CRateStage* pPair = new CRateStage();
            if (!pPair)
            {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // Stored before its Init so that the destructor finds it if that Init fails.
            m_apStages[i][p] = pPair;
            NTSTATUS status = pPair->Init(kInternalRates[i], nullptr, nullptr, nullptr, m_pEngine, ulKind);
            if (!NT_SUCCESS(status))
            {
                return status;
            }
        }
        CRateStage* pPrimary = new CRateStage();
        if (!pPrimary)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_apStages[i][0] = pPrimary;
        NTSTATUS status = pPrimary->Init(kInternalRates[i], m_apStages[i][1], m_apStages[i][2],
                                         m_apStages[i][3], m_pEngine, ulKind);
        if (!NT_SUCCESS(status))
        {
            return status;
        }
        // Counts rates whose pairs all initialised, not single stages.
        m_ulStageCount++;
    }
    // Has to wait until the grid is complete, because a step is dropped when one of its stages
    // does not exist.
    BuildChain();
    return STATUS_SUCCESS;
}

// Order matters, since each step's target may be the next step's source. On a 48000 bus the low
// rates climb 11025, 22050, 44100, 48000 and the high ones come down 192000, 96000, 48000. Two
// shared steps plus three per case fill CHAIN_MAX_STEPS exactly, so a further step needs a larger
// array.
void CMixBus::BuildChain()
{
    // Every pair has a stage at the same rates as pair 0.
    m_ulChainSteps = 0;
    auto Add = [this](UCHAR ucKind, ULONG ulTo, ULONG ulFrom) {
        // The target is named first. With a top rate of 96000, for example, the step from 192000
        // is left out here.
        if (m_apStages[ulTo][0] && m_apStages[ulFrom][0])
        {
            m_aChain[m_ulChainSteps++] = {ucKind, static_cast<UCHAR>(ulFrom), static_cast<UCHAR>(ulTo)};
        }
    };
    Add(CHAIN_UP, RATE_INDEX_22050, RATE_INDEX_11025);
    Add(CHAIN_UP, RATE_INDEX_44100, RATE_INDEX_22050);
    switch (m_ulRate)
    {
    case 44100:
        Add(CHAIN_DOWN, RATE_INDEX_96000, RATE_INDEX_192000);
        Add(CHAIN_DOWN, RATE_INDEX_48000, RATE_INDEX_96000);
        Add(CHAIN_TO44, RATE_INDEX_44100, RATE_INDEX_48000);
        break;
    case 48000:
        Add(CHAIN_DOWN, RATE_INDEX_96000, RATE_INDEX_192000);
        Add(CHAIN_DOWN, RATE_INDEX_48000, RATE_INDEX_96000);
        Add(CHAIN_TO48, RATE_INDEX_48000, RATE_INDEX_44100);
        break;
    case 96000:
        // The 44100 signal must reach 48000 before the last step doubles 48000 to the bus rate.
        Add(CHAIN_TO48, RATE_INDEX_48000, RATE_INDEX_44100);
        Add(CHAIN_DOWN, RATE_INDEX_96000, RATE_INDEX_192000);
        Add(CHAIN_UP, RATE_INDEX_96000, RATE_INDEX_48000);
        break;
    default:
        Add(CHAIN_TO48, RATE_INDEX_48000, RATE_INDEX_44100);
        Add(CHAIN_UP, RATE_INDEX_96000, RATE_INDEX_48000);
        Add(CHAIN_UP, RATE_INDEX_192000, RATE_INDEX_96000);
        break;
    }
}

ULONG CMixBus::BlockFrames() const
{
    CRateStage* pStage = Stage(m_ulRateIndex);
    return pStage ? pStage->BlockFrames() : 0;
}

// Presence is asked of pair 0's stage, the block length and planes of the pair's own stage. On
// FALSE the output pointers are not written.
BOOL CMixBus::PairPlanes(ULONG ulPair, ULONG ulFrames, float** ppL, float** ppR) const
{
    CRateStage* pPrimary = Stage(m_ulRateIndex);
    CRateStage* pStage = Stage(m_ulRateIndex, ulPair);
    if (!pPrimary || !pStage || !pPrimary->PairPresent(ulPair) || pStage->BlockFrames() < ulFrames)
    {
        return FALSE;
    }
    pStage->Planes(ppL, ppR);
    return TRUE;
}

void CMixBus::ProcessPass(ULONG ulFlags, ULONG ulFrames)
{
    m_ulPassFlags = ulFlags;
    m_ulBlockFrames = ulFrames;
    // Without a sink nothing is mixed or converted; only the flags and block size are recorded.
    if (!m_pSink)
    {
        return;
    }

    CRateStage* pStage44 = Stage(RATE_INDEX_44100);
    CRateStage* pStage48 = Stage(RATE_INDEX_48000);
    // b is the frame count for the 44100 stage, c for the 48000 stage; the other rates are scaled
    // from these.
    ULONG b = ulFrames;
    // 128 frames at 48000 last as long as 117.6 at 44100, so full blocks would pile up a surplus.
    // With ulFrames = 128 the limit is 58: a carry of 59 or more halves b to 64, and the 22050 and
    // 11025 stages then mix 32 and 16.
    if (m_ulRate != 44100 && pStage44 && ulFrames * 201 / 441 < pStage44->CarryCount())
    {
        b /= 2;
    }
    ULONG c = pStage48 ? ulFrames : 0;
    // The reverse case: 128 frames at 44100 need about 139.3 at 48000, so one block can fall
    // short. With ulFrames = 128 the limit is 10: a carry of 10 or less doubles c to 256, which
    // gives 512 frames at 96000 and 1024 at 192000.
    if (m_ulRate == 44100 && pStage48 && ulFrames * 39 / 480 >= pStage48->CarryCount())
    {
        c *= 2;
    }
    // One call a rate, written out: most stages are quiet and cost only Mix's inline test.
    auto MixRate = [this, ulFlags](ULONG i, ULONG n) {
        // Only pair 0's stage is called; it was given the other pairs of its rate in Init.
        if (CRateStage* pStage = m_apStages[i][0])
        {
            pStage->Mix(ulFlags, n);
        }
    };
    MixRate(RATE_INDEX_11025, b / 4);
    MixRate(RATE_INDEX_22050, b / 2);
    MixRate(RATE_INDEX_44100, b);
    MixRate(RATE_INDEX_48000, c);
    MixRate(RATE_INDEX_96000, 2 * c);
    MixRate(RATE_INDEX_192000, 4 * c);

    // Runs after all rates are mixed, as the converters read those mixes, and before the sink is
    // triggered.
    if (!(ulFlags & PASS_DIRECT_INPUTS))
    {
        ChainStages();
    }
    if (ulFlags & PASS_LATE_INPUTS)
    {
        m_pSink->Transfer();
    }
}

void CMixBus::ChainStages()
{
    // Step by step over the pairs: a converter reads and writes only its own pair's stages, so this is the
    // pair-by-pair order's result.
    const ULONG ulPairs = m_ulChannels / 2;
    // Read once for the whole pass and handed to the 44100 to 48000 converter only.
    const BOOLEAN bAvxHeld = m_pEngine && m_pEngine->PassAvx2() ? TRUE : FALSE;
    for (ULONG k = 0; k < m_ulChainSteps; k++)
    {
        const CHAIN_STEP& step = m_aChain[k];
        CRateStage* const* apFrom = m_apStages[step.ucFrom];
        CRateStage* const* apTo = m_apStages[step.ucTo];
        switch (step.ucKind)
        {
        // The converters between 44100 and 48000 are called on each chained pass, with no idle
        // test here, unlike the 2:1 steps below.
        case CHAIN_TO48:
            Resample44To48Pairs(apFrom, apTo, ulPairs, bAvxHeld);
            break;
        case CHAIN_TO44:
            Resample48To44Pairs(apFrom, apTo, ulPairs);
            break;
        default:
            // A 2:1 converter whose source has neither signal nor a tail does nothing.
            if (apFrom[0]->PairsIdle())
            {
                break;
            }
            for (ULONG p = 0; p < ulPairs; p++)
            {
                // Pair 0's stage has ruled out that all pairs are idle; now each pair is tested
                // alone, so one active pair does not cost a conversion of the others.
                if (apFrom[p]->HasSignalOrTail())
                {
                    if (step.ucKind == CHAIN_UP)
                    {
                        Upsample2x(apTo[p], apFrom[p]);
                    }
                    else
                    {
                        Decimate2x(apTo[p], apFrom[p]);
                    }
                }
            }
            break;
        }
    }
}

// Lets go of the neighbours but keeps the stages, which live until the destructor.
void CMixBus::Disconnect()
{
    SafeRelease(m_pSink);
    for (ULONG i = 0; i < RATE_INDEX_COUNT; i++)
    {
        if (m_apStages[i][0])
        {
            m_apStages[i][0]->DetachLinks();
        }
    }
}

// The new sink is referenced before the old one is released, so setting the same sink again cannot
// drop its last reference. Null just removes the sink.
NTSTATUS CMixBus::SetSink(IAudioStream* pSink)
{
    if (pSink)
    {
        pSink->AddRef();
    }
    IAudioStream* pOld = m_pSink;
    m_pSink = pSink;
    if (pOld)
    {
        pOld->Release();
    }
    return STATUS_SUCCESS;
}

// For an absent pair neither the buffers nor *pPresent are written, so the caller must clear
// *pPresent beforehand and test it afterwards.
inline void CMixBus::ReadPair(ULONG ulPair, float* pL, float* pR, PULONG pPresent, ULONG ulFrames)
{
    // An absent pair (the common case) returns here, without the copy's call.
    CRateStage* pPrimary = Stage(m_ulRateIndex);
    if (pPrimary && pPrimary->PairPresent(ulPair))
    {
        CopyPair(ulPair, pL, pR, pPresent, ulFrames);
    }
}

void CMixBus::CopyPair(ULONG ulPair, float* pL, float* pR, PULONG pPresent, ULONG ulFrames)
{
    CRateStage* pStage = Stage(m_ulRateIndex, ulPair);
    if (!pStage || !pL || !pR || !pPresent)
    {
        return;
    }
    ULONG ulAvailable = pStage->BlockFrames();
    ULONG n = ulFrames < ulAvailable ? ulFrames : ulAvailable;
    float* pSrcL;
    float* pSrcR;
    pStage->Planes(&pSrcL, &pSrcR);
    // Zero means the caller's buffers hold nothing yet; otherwise the pair is added to what is
    // there. Taken now because the flag may change before the padding test below.
    BOOL bCopy = *pPresent == 0;
    if (bCopy && pSrcL == pL && pSrcR == pR)
    {
        // A reader that works in the stage's own planes (the output mixer) reads them in place.
        *pPresent = 1;
    }
    else
    {
        AddOrCopyPair(pL, pR, pPresent, pSrcL, pSrcR, n);
    }
    // Pads a short block after a copy: 256 frames asked and 128 available leave frames 128 to 255
    // zeroed. When adding, the caller's samples beyond n stay as they are.
    if (bCopy && n < ulFrames)
    {
        memset(pL + n, 0, (ulFrames - n) * sizeof(float));
        memset(pR + n, 0, (ulFrames - n) * sizeof(float));
    }
}

// Takes no length: it writes the stage's whole block, so both buffers must hold BlockFrames()
// floats. Unlike the planar reads it writes zeros for an absent pair.
NTSTATUS CMixBus::ReadStage2(float* pL, float* pR)
{
    CRateStage* pStage = Stage(m_ulRateIndex);
    if (!pStage || !pL || !pR)
    {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG n = pStage->BlockFrames();
    if (pStage->PairPresent(0))
    {
        float* pSrcL;
        float* pSrcR;
        pStage->Planes(&pSrcL, &pSrcR);
        memcpy(pL, pSrcL, n * sizeof(float));
        memcpy(pR, pSrcR, n * sizeof(float));
    }
    else
    {
        memset(pL, 0, n * sizeof(float));
        memset(pR, 0, n * sizeof(float));
    }
    return STATUS_SUCCESS;
}

// Succeeds even when nothing was read; *pPresent tells the difference. The last parameter is
// ignored, as in the other planar reads.
NTSTATUS CMixBus::ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames, ULONG)
{
    ReadPair(0, pL, pR, pPresent, ulFrames);
    return STATUS_SUCCESS;
}

NTSTATUS CMixBus::ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                              PULONG pPresent1, ULONG ulFrames, ULONG)
{
    ReadPair(0, pL, pR, pPresent0, ulFrames);
    ReadPair(1, pLs, pRs, pPresent1, ulFrames);
    return STATUS_SUCCESS;
}

NTSTATUS CMixBus::ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                              PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, ULONG ulFrames,
                              ULONG)
{
    ReadPair(0, pL, pR, pPresent0, ulFrames);
    // The parameters put centre and LFE before the sides, but in the grid they are pair 2 and the
    // sides pair 1.
    ReadPair(2, pC, pLfe, pPresent2, ulFrames);
    ReadPair(1, pLs, pRs, pPresent1, ulFrames);
    return STATUS_SUCCESS;
}

NTSTATUS CMixBus::ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                              PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, float* pLb,
                              float* pRb, PULONG pPresent3, ULONG ulFrames, ULONG)
{
    ReadPair(0, pL, pR, pPresent0, ulFrames);
    ReadPair(2, pC, pLfe, pPresent2, ulFrames);
    ReadPair(1, pLs, pRs, pPresent1, ulFrames);
    ReadPair(3, pLb, pRb, pPresent3, ulFrames);
    return STATUS_SUCCESS;
}

// Writes one block into a byte ring at *pOffset and advances it. Capacity and offset must be
// multiples of four bytes, so a sample never straddles the ring's end.
NTSTATUS CMixBus::ReadInterleaved(ULONG ulChannels, PVOID pRing, ULONG ulCapacity, PULONG pOffset)
{
    if (!pRing || !pOffset || ulCapacity == 0 || (ulCapacity % sizeof(float)) != 0 ||
        *pOffset >= ulCapacity || (*pOffset % sizeof(float)) != 0)
    {
        return STATUS_INVALID_PARAMETER;
    }
    CRateStage* pPrimary = Stage(m_ulRateIndex);
    if (!pPrimary)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const float* apL[STAGE_PAIRS] = {};
    const float* apR[STAGE_PAIRS] = {};
    for (ULONG p = 0; p < ulChannels / 2; p++)
    {
        CRateStage* pStage = Stage(m_ulRateIndex, p);
        // Absent pairs keep null pointers and come out as silence on both paths.
        if (pStage && pPrimary->PairPresent(p))
        {
            float* pL;
            float* pR;
            pStage->Planes(&pL, &pR);
            apL[p] = pL;
            apR[p] = pR;
        }
    }
    PUCHAR pBytes = static_cast<PUCHAR>(pRing);
    ULONG ulOffset = *pOffset;
    ULONG ulFrames = pPrimary->BlockFrames();
    // Computed in 64 bits so the product cannot wrap before it is compared with the room left.
    const ULONGLONG ullBytes = static_cast<ULONGLONG>(ulFrames) * ulChannels * sizeof(float);
    if (ullBytes <= ulCapacity - ulOffset && ulFrames <= MIX_BUS_ZERO_FRAMES)
    {
        // The block fits before the ring's end: frame after frame without a wrap inside; absent pairs read
        // from a silent plane.
        for (ULONG p = 0; p < ulChannels / 2; p++)
        {
            apL[p] = apL[p] ? apL[p] : s_afSilence;
            apR[p] = apR[p] ? apR[p] : s_afSilence;
        }
        PUCHAR pOut = pBytes + ulOffset;
        switch (ulChannels)
        {
        case 2:
            InterleavePairs<1>(pOut, apL, apR, ulFrames);
            break;
        case 4:
            InterleavePairs<2>(pOut, apL, apR, ulFrames);
            break;
        case 6:
            InterleavePairs<3>(pOut, apL, apR, ulFrames);
            break;
        default:
            InterleavePairs<4>(pOut, apL, apR, ulFrames);
            break;
        }
        // A block that ends exactly at the capacity puts the offset back to 0: 128 stereo frames
        // are 1024 bytes, so in a 4096-byte ring offset 3072 becomes 0.
        ULONGLONG ullEnd = ulOffset + ullBytes;
        *pOffset = ullEnd >= ulCapacity ? 0 : static_cast<ULONG>(ullEnd);
        return STATUS_SUCCESS;
    }
    // The wrap is tested after each sample: in the same ring, offset 3584 puts 64 stereo frames at
    // the end and 64 at the start, leaving the offset at 512.
    for (ULONG i = 0; i < ulFrames; i++)
    {
        for (ULONG p = 0; p < ulChannels / 2; p++)
        {
            float afPair[2] = {apL[p] ? apL[p][i] : 0.0f, apR[p] ? apR[p][i] : 0.0f};
            for (float fSample : afPair)
            {
                memcpy(pBytes + ulOffset, &fSample, sizeof(float));
                ulOffset += sizeof(float);
                if (ulOffset >= ulCapacity)
                {
                    ulOffset = 0;
                }
            }
        }
    }
    *pOffset = ulOffset;
    return STATUS_SUCCESS;
}

NTSTATUS CMixBus::ReadInterleaved2(PVOID pRing, ULONG ulCapacity, PULONG pOffset)
{
    return ReadInterleaved(2, pRing, ulCapacity, pOffset);
}

NTSTATUS CMixBus::ReadInterleaved4(PVOID pRing, ULONG ulCapacity, PULONG pOffset)
{
    return ReadInterleaved(4, pRing, ulCapacity, pOffset);
}

NTSTATUS CMixBus::ReadInterleaved6(PVOID pRing, ULONG ulCapacity, PULONG pOffset)
{
    return ReadInterleaved(6, pRing, ulCapacity, pOffset);
}

// The width comes from the method, not from the bus: on a bus with fewer channels the missing
// pairs are written as zeros and a frame still takes 32 bytes.
NTSTATUS CMixBus::ReadInterleaved8(PVOID pRing, ULONG ulCapacity, PULONG pOffset)
{
    return ReadInterleaved(8, pRing, ulCapacity, pOffset);
}
