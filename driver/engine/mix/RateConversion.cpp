#include "RateConversion.h"
#include "RateConversionAvx.h"

#include <atomic>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const float g_afHalfBand[33] = {
    0.000713737f, 0.000320026f, -0.00111696f, -7.0671e-05f, 0.0014818f,   0.000209751f, -0.00238505f,
    1.35413e-06f, 0.00330683f,  -0.00016831f, -0.00462775f, 0.000614507f, 0.00617883f,  -0.00124145f,
    -0.00814429f, 0.00224072f,  0.0105145f,   -0.00366984f, -0.0134453f,  0.00574231f,  0.0170829f,
    -0.008711f,   -0.0217647f,  0.0130777f,   0.0281169f,   -0.0198183f,  -0.0376023f,  0.0313378f,
    0.054318f,    -0.0555032f,  -0.0956121f,  0.142191f,    0.456936f,
};

namespace
{
// Adds n frames into a destination pair (copying into an empty one, zero-filling up to its block).
void Deliver(CRateStage* pDst, const float* pL, const float* pR, ULONG n)
{
    float* pDstL;
    float* pDstR;
    pDst->Planes(&pDstL, &pDstR);
    ULONG ulBlock = pDst->BlockFrames();
    if (n > ulBlock)
    {
        n = ulBlock;
    }
    if (pDst->Present())
    {
        for (ULONG i = 0; i < n; i++)
        {
            pDstL[i] += pL[i];
            pDstR[i] += pR[i];
        }
    }
    else
    {
        memcpy(pDstL, pL, n * sizeof(float));
        memcpy(pDstR, pR, n * sizeof(float));
        if (n < ulBlock)
        {
            memset(pDstL + n, 0, (ulBlock - n) * sizeof(float));
            memset(pDstR + n, 0, (ulBlock - n) * sizeof(float));
        }
    }
}

// Whether a source stage must run its filter this block; a silent one with live history runs on zeros.
bool PrepareSource(CRateStage* pSource, float* pL, float* pR, ULONG ulFrames, ULONG ulHistoryLive)
{
    if (pSource->Present())
    {
        return true;
    }
    if (ulHistoryLive == 0)
    {
        return false;
    }
    memset(pL, 0, ulFrames * sizeof(float));
    memset(pR, 0, ulFrames * sizeof(float));
    return true;
}

// One output frame of both channels: sum over k of row[k] x[-k]. Four independent partial sums (tap k
// goes to sum k mod 4), added as (s0 + s2) + (s1 + s3); the vector and the portable forms give the same
// bits.
template <ULONG Taps>
inline void PolyphaseDot(const float* pRow, const float* pxL, const float* pxR, float* pL, float* pR)
{
    static_assert(Taps % 4 == 0, "whole groups of four taps");
#if defined(__SSE2__)
    // The row's four taps reversed against x[-k - 3] .. x[-k] as loaded: lane j holds sum 3 - j, and the
    // sums of both channels are added pairwise in one vector at the end (addition commutes, so the order
    // of each sum's terms and of the final adds is the scalar form's).
    __m128 aL = _mm_setzero_ps();
    __m128 aR = _mm_setzero_ps();
#pragma GCC unroll 8
    for (ULONG k = 0; k < Taps; k += 4)
    {
        __m128 r = _mm_loadu_ps(pRow + k);
        r = _mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 1, 2, 3));
        aL = _mm_add_ps(aL, _mm_mul_ps(r, _mm_loadu_ps(pxL - k - 3)));
        aR = _mm_add_ps(aR, _mm_mul_ps(r, _mm_loadu_ps(pxR - k - 3)));
    }
    // (s3 + s1, s2 + s0) of each channel, then their sum.
    __m128 t = _mm_add_ps(_mm_movelh_ps(aL, aR), _mm_movehl_ps(aR, aL));
    __m128 u = _mm_add_ps(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 3, 0, 1)));
    _mm_store_ss(pL, u);
    _mm_store_ss(pR, _mm_movehl_ps(u, u));
#else
    float aL[4] = {};
    float aR[4] = {};
    for (ULONG k = 0; k < Taps; k += 4)
    {
        for (ULONG j = 0; j < 4; j++)
        {
            aL[j] += pRow[k + j] * pxL[-static_cast<LONG>(k + j)];
            aR[j] += pRow[k + j] * pxR[-static_cast<LONG>(k + j)];
        }
    }
    *pL = (aL[0] + aL[2]) + (aL[1] + aL[3]);
    *pR = (aR[0] + aR[2]) + (aR[1] + aR[3]);
#endif
}

#if defined(__SSE2__)
// Lane i of a[j] holds sum 3 - i of frame j (PolyphaseDot's order): (s3 + s1) + (s2 + s0) of the four frames.
// The sums start with their first product instead of 0 + it; the two differ only in the sign of an exact
// zero, and the final + 0 gives the one-frame form's +0 there.
inline __m128 ReduceFour(const __m128* a)
{
    __m128 t01 = _mm_add_ps(_mm_movelh_ps(a[0], a[1]), _mm_movehl_ps(a[1], a[0]));
    __m128 t23 = _mm_add_ps(_mm_movelh_ps(a[2], a[3]), _mm_movehl_ps(a[3], a[2]));
    __m128 u = _mm_add_ps(_mm_shuffle_ps(t01, t23, _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm_shuffle_ps(t01, t23, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_ps(u, _mm_setzero_ps());
}

// The phase walk of four output frames from each phase: the rows (as float offsets) and input frames (after
// the first frame's) of the four, then the phase and the input advance of the next four.
template <ULONG Phases, ULONG Taps, ULONG Step> struct CPhaseWalk
{
    struct Entry
    {
        USHORT ausRow[4];
        UCHAR aucFrame[4];
        USHORT usNextPhase;
        UCHAR ucAdvance;
    };
    Entry a[Phases];
    constexpr CPhaseWalk() : a{}
    {
        for (ULONG p = 0; p < Phases; p++)
        {
            ULONG ulPhase = p;
            ULONG ulFrame = 0;
            for (ULONG j = 0; j < 4; j++)
            {
                a[p].ausRow[j] = static_cast<USHORT>(ulPhase * Taps);
                a[p].aucFrame[j] = static_cast<UCHAR>(ulFrame);
                ulPhase += Step;
                ulFrame += ulPhase / Phases;
                ulPhase %= Phases;
            }
            a[p].usNextPhase = static_cast<USHORT>(ulPhase);
            a[p].ucAdvance = static_cast<UCHAR>(ulFrame);
        }
    }
};
template <ULONG Phases, ULONG Taps, ULONG Step> constexpr CPhaseWalk<Phases, Taps, Step> kPhaseWalk{};

// Four output frames of both channels from one phase walk entry over the inputs at pxL and pxR: the bits of
// four PolyphaseDot calls, with the reduction done once for the four. Reversed rows (ReversedRows) hold each
// group of four taps in the order the vector multiplies them, aligned; plain rows are shuffled here.
template <ULONG Taps, bool bReversed, class Entry>
inline void PolyphaseDotFour(const float* pRows, const Entry& e, const float* pxL, const float* pxR,
                             __m128* pL, __m128* pR)
{
    __m128 aL[4];
    __m128 aR[4];
    // Both channels' inputs from one pointer a frame (the right plane at a fixed distance).
    const ptrdiff_t lRight = pxR - pxL;
#pragma GCC unroll 4
    for (ULONG j = 0; j < 4; j++)
    {
        const float* pRow = pRows + e.ausRow[j];
        const float* pjL = pxL + e.aucFrame[j];
        const float* pjR = pjL + lRight;
        __m128 r = bReversed ? _mm_load_ps(pRow) : _mm_loadu_ps(pRow);
        r = bReversed ? r : _mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 1, 2, 3));
        __m128 sL = _mm_mul_ps(r, _mm_loadu_ps(pjL - 3));
        __m128 sR = _mm_mul_ps(r, _mm_loadu_ps(pjR - 3));
#pragma GCC unroll 8
        for (ULONG k = 4; k < Taps; k += 4)
        {
            r = bReversed ? _mm_load_ps(pRow + k) : _mm_loadu_ps(pRow + k);
            r = bReversed ? r : _mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 1, 2, 3));
            sL = _mm_add_ps(sL, _mm_mul_ps(r, _mm_loadu_ps(pjL - k - 3)));
            sR = _mm_add_ps(sR, _mm_mul_ps(r, _mm_loadu_ps(pjR - k - 3)));
        }
        aL[j] = sL;
        aR[j] = sR;
    }
    *pL = ReduceFour(aL);
    *pR = ReduceFour(aR);
}

// Four frames a step while all four lie inside the block and the carry planes.
template <ULONG Phases, ULONG Taps, ULONG Step, bool bReversed>
void RunFourFrames(const float* pRows, const float* pxL, const float* pxR, float* pCarryL, float* pCarryR,
                   ULONG ulBlock, ULONG* pulCarry, ULONG* pulPosition, ULONG* pulPhase)
{
    const auto& walk = kPhaseWalk<Phases, Taps, Step>;
    ULONG ulCarry = *pulCarry;
    ULONG ulPosition = *pulPosition;
    ULONG ulPhase = *pulPhase;
    while (ulCarry + 4 <= STAGE_CARRY_FLOATS)
    {
        const auto& e = walk.a[ulPhase];
        if (ulPosition + e.aucFrame[3] >= ulBlock)
        {
            break;
        }
        __m128 vL, vR;
        PolyphaseDotFour<Taps, bReversed>(pRows, e, pxL + ulPosition, pxR + ulPosition, &vL, &vR);
        _mm_storeu_ps(pCarryL + ulCarry, vL);
        _mm_storeu_ps(pCarryR + ulCarry, vR);
        ulCarry += 4;
        ulPosition += e.ucAdvance;
        ulPhase = e.usNextPhase;
    }
    *pulCarry = ulCarry;
    *pulPosition = ulPosition;
    *pulPhase = ulPhase;
}

#endif

// A table of polyphase rows with each group of four taps reversed, built once by the first converter that
// claims it; the others use the plain rows until it is ready.
template <ULONG Phases, ULONG Taps> struct CReversedRows
{
    alignas(16) float af[Phases * Taps];
    std::atomic<LONG> lState; // 0: not built, 1: being built, 2: ready
};
CReversedRows<RATE44TO48_PHASES, RATE44TO48_TAPS> g_Reversed44To48;
CReversedRows<RATE48TO44_PHASES, RATE48TO44_TAPS> g_Reversed48To44;

template <ULONG Phases, ULONG Taps>
const float* ReversedRows(CReversedRows<Phases, Taps>* pTable, const float (*pRows)[Taps])
{
    static_assert(Taps % 4 == 0, "whole groups of four taps");
    LONG lState = pTable->lState.load(std::memory_order_acquire);
    if (lState == 2)
    {
        return pTable->af;
    }
    LONG lFree = 0;
    if (lState != 0 || !pTable->lState.compare_exchange_strong(lFree, 1, std::memory_order_acquire))
    {
        return nullptr;
    }
    for (ULONG p = 0; p < Phases; p++)
    {
        for (ULONG k = 0; k < Taps; k += 4)
        {
            for (ULONG j = 0; j < 4; j++)
            {
                pTable->af[p * Taps + k + j] = pRows[p][k + 3 - j];
            }
        }
    }
    pTable->lState.store(2, std::memory_order_release);
    return pTable->af;
}

// The AVX column's rows of the 44.1 -> 48 kHz converter, built by PrepareRateConverters where it installs
// that column.
struct CWideRows
{
    RATE_WIDE_ROWS Rows;
    std::atomic<LONG> lState; // 0: not built, 2: ready (the column is installed)
};
CWideRows g_Wide44To48;

void BuildWideRows(RATE_WIDE_ROWS* pWide, const float (*pRows)[RATE44TO48_TAPS])
{
    static_assert(RATE44TO48_PHASES == 8 * RATE44TO48_WIDE_ROWS, "a row for every eighth phase");
    static_assert(RATE44TO48_WIDE_TAPS == RATE44TO48_TAPS + 1, "one window more than the taps");
    for (ULONG r = 0; r < RATE44TO48_WIDE_ROWS; r++)
    {
        const ULONG p = 8 * r;
        ULONG ulLast = 0;
        for (ULONG j = 0; j < 8; j++)
        {
            // Frame j reads the input frame j, or j - 1 where the phase has wrapped one time less.
            const ULONG ulTotal = p + j * RATE44TO48_STEP;
            const ULONG ulPhase = ulTotal % RATE44TO48_PHASES;
            const ULONG ulFrame = ulTotal / RATE44TO48_PHASES;
            const ULONG ulShift = j - ulFrame;
            for (ULONG w = 0; w < RATE44TO48_WIDE_TAPS; w++)
            {
                const LONG k = static_cast<LONG>(w) - static_cast<LONG>(ulShift);
                pWide->af[r][w][j] =
                    k >= 0 && k < static_cast<LONG>(RATE44TO48_TAPS) ? pRows[ulPhase][k] : 0.0f;
            }
            ulLast = ulFrame;
        }
        const ULONG ulNext = p + 8 * RATE44TO48_STEP;
        pWide->aucBase[r] = static_cast<UCHAR>(ulLast);
        pWide->aucAdvance[r] = static_cast<UCHAR>(ulNext / RATE44TO48_PHASES);
        pWide->ausNextPhase[r] = static_cast<USHORT>(ulNext % RATE44TO48_PHASES);
    }
}

// The AVX state save of one conversion call, opened by the first pair that runs the AVX column unless the
// caller holds one (bHeld); without the column, or when the save is refused, the SSE2 loop runs.
class CRateAvxSave
{
  public:
    explicit CRateAvxSave(BOOLEAN bHeld = FALSE) : m_bOpen(FALSE), m_bRefused(FALSE), m_bHeld(bHeld) {}
    ~CRateAvxSave()
    {
        if (m_bOpen)
        {
            KeRestoreExtendedProcessorState(&m_Save);
        }
    }
    CRateAvxSave(const CRateAvxSave&) = delete;
    CRateAvxSave& operator=(const CRateAvxSave&) = delete;

    // The wide rows when the AVX column runs (the save is opened the first time), else null.
    const RATE_WIDE_ROWS* Ready()
    {
        if (m_bOpen)
        {
            return &g_Wide44To48.Rows;
        }
        if (m_bRefused || g_Wide44To48.lState.load(std::memory_order_acquire) != 2)
        {
            return nullptr;
        }
        if (m_bHeld)
        {
            return &g_Wide44To48.Rows;
        }
        m_bOpen = NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &m_Save));
        m_bRefused = !m_bOpen;
        return m_bOpen ? &g_Wide44To48.Rows : nullptr;
    }

  private:
    XSTATE_SAVE m_Save;
    BOOLEAN m_bOpen;
    BOOLEAN m_bRefused;
    BOOLEAN m_bHeld;
};

// Scratch for one block of converter output at the destination rate (at most 1024 frames).
struct CScratch
{
    float afL[1024];
    float afR[1024];
};
} // namespace

struct CRateConverter
{
    static void Upsample2x(CRateStage* pDestination, CRateStage* pSource);
    static void Decimate2x(CRateStage* pDestination, CRateStage* pSource);
    // pReversed: the rows as ReversedRows gives them, or null; pAvx: the call's AVX save (null: SSE2 only).
    // pDirect: a destination without signal whose planes hold the carry planes' frames; the outputs are
    // made there (true when they were). ulHoldAt: the destination block; once the carry holds that many
    // made frames, the eight-frame column leaves the block's last frames to the next block's first group.
    template <ULONG Phases, ULONG Taps, ULONG Step>
    static bool RunPolyphase(CRateStage* pConv, const float (*pRows)[Taps], const float* pReversed,
                             CRateAvxSave* pAvx, ULONG ulBlock, CRateStage* pDirect, ULONG ulHoldAt);
    // bDirect: the outputs are in the destination's planes (RunPolyphase made them there).
    static void CarryOut(CRateStage* pConv, CRateStage* pDestination, ULONG ulBlock, bool bDirect);
    // RunPolyphase and CarryOut of a source without signal, history or live carry (only the bookkeeping
    // moves); false when the source has any of them.
    template <ULONG Phases, ULONG Step>
    static bool RunIdle(CRateStage* pConv, CRateStage* pDestination, ULONG ulBlock);
    // The conversion of every pair that has signal, history or carry (ResamplePolyphase each) and the
    // primary's bookkeeping.
    template <ULONG Phases, ULONG Taps, ULONG Step, class Table>
    static void ResamplePairs(CRateStage* const* apFrom, CRateStage* const* apTo, ULONG ulPairs,
                              const float (*pRows)[Taps], Table* pReversedTable, CRateAvxSave* pAvx);
};

template <ULONG Phases, ULONG Step>
bool CRateConverter::RunIdle(CRateStage* pConv, CRateStage* pDestination, ULONG ulBlock)
{
    if (pConv->m_ulPresent || pConv->m_ulHistoryLive || pConv->m_ulCarryLive || !pConv->m_pCarryL)
    {
        return false;
    }
    if (ulBlock > pConv->m_ulCapacity)
    {
        ulBlock = pConv->m_ulCapacity;
    }
    pConv->m_ulConvBlock = ulBlock;
    ULONG ulPosition = pConv->m_ulConvPosition;
    ULONG ulCarry = pConv->m_ulCarry;
    if (ulPosition < ulBlock)
    {
        ULONG ulPhase = pConv->m_ulConvPhase;
        ULONG ulUnits = (ulBlock - ulPosition) * Phases - ulPhase;
        ULONG ulCount = (ulUnits + Step - 1) / Step;
        ULONG ulTotal = ulPhase + ulCount * Step;
        ulPosition += ulTotal / Phases;
        pConv->m_ulConvPhase = ulTotal % Phases;
        ulCarry += ulCount;
        ulCarry = ulCarry < STAGE_CARRY_FLOATS ? ulCarry : STAGE_CARRY_FLOATS;
    }
    ULONG ulDestinationBlock = pDestination->BlockFrames();
    ulCarry -= ulDestinationBlock < ulCarry ? ulDestinationBlock : ulCarry;
    pConv->m_ulCarry = ulCarry;
    pConv->m_ulConvPosition = ulPosition > ulBlock ? ulPosition - ulBlock : 0;
    return true;
}

void CRateConverter::Upsample2x(CRateStage* pDestination, CRateStage* pSource)
{
    ULONG n = pSource->m_ulBlockFrames;
    float* x[2] = {pSource->m_pL, pSource->m_pR};
    if (!PrepareSource(pSource, x[0], x[1], n, pSource->m_ulHistoryLive))
    {
        return;
    }
    if (2 * n > pDestination->m_ulCapacity)
    {
        n = pDestination->m_ulCapacity / 2;
    }
    // h[2k] and h[2k + 1] over x[i - k]; h is symmetric (h[j] = h[65 - j]).
    float afEven[33];
    float afOdd[33];
    for (ULONG k = 0; k < 33; k++)
    {
        ULONG j0 = 2 * k;
        ULONG j1 = 2 * k + 1;
        afEven[k] = j0 < 33 ? g_afHalfBand[j0] : g_afHalfBand[65 - j0];
        afOdd[k] = j1 < 33 ? g_afHalfBand[j1] : g_afHalfBand[65 - j1];
    }
    CScratch scratch;
    float* y[2] = {scratch.afL, scratch.afR};
    for (ULONG c = 0; c < 2; c++)
    {
        const float* px = x[c];
        float* py = y[c];
        for (ULONG i = 0; i < n; i++)
        {
            const float* pxi = px + i;
            float fEven = 0.0f;
            float fOdd = 0.0f;
            for (LONG k = 0; k < 33; k++)
            {
                float fX = pxi[-k];
                fEven += afEven[k] * fX;
                fOdd += afOdd[k] * fX;
            }
            py[2 * i] = 2.0f * fEven;
            py[2 * i + 1] = 2.0f * fOdd;
        }
    }
    Deliver(pDestination, y[0], y[1], 2 * n);
    pDestination->SetPresent();
    pSource->ShiftHistory(pSource->m_ulBlockFrames);
}

void CRateConverter::Decimate2x(CRateStage* pDestination, CRateStage* pSource)
{
    ULONG n = pSource->m_ulBlockFrames / 2;
    float* x[2] = {pSource->m_pL, pSource->m_pR};
    if (!PrepareSource(pSource, x[0], x[1], pSource->m_ulBlockFrames, pSource->m_ulHistoryLive))
    {
        return;
    }
    CScratch scratch;
    float* y[2] = {scratch.afL, scratch.afR};
    for (ULONG c = 0; c < 2; c++)
    {
        const float* px = x[c];
        float* py = y[c];
        for (ULONG i = 0; i < n; i++)
        {
            LONG lBase = static_cast<LONG>(2 * i);
            float fSum = 0.0f;
            for (LONG k = 0; k < 33; k++)
            {
                fSum += g_afHalfBand[k] * (px[lBase - k] + px[lBase - 65 + k]);
            }
            py[i] = fSum;
        }
    }
    Deliver(pDestination, y[0], y[1], n);
    pDestination->SetPresent();
    pSource->ShiftHistory(pSource->m_ulBlockFrames);
}

template <ULONG Phases, ULONG Taps, ULONG Step>
bool CRateConverter::RunPolyphase(CRateStage* pConv, const float (*pRows)[Taps], const float* pReversed,
                                  CRateAvxSave* pAvx, ULONG ulBlock, CRateStage* pDirect, ULONG ulHoldAt)
{
    float* x[2] = {pConv->m_pL, pConv->m_pR};
    float* pCarry[2] = {pConv->m_pCarryL, pConv->m_pCarryR};
    if (!pCarry[0])
    {
        return false;
    }
    if (ulBlock > pConv->m_ulCapacity)
    {
        ulBlock = pConv->m_ulCapacity;
    }
    pConv->m_ulConvBlock = ulBlock;
    ULONG ulPosition = pConv->m_ulConvPosition;
    ULONG ulPhase = pConv->m_ulConvPhase;
    // The held frames are the last of the carry and of its live part; the rest was made.
    const ULONG ulHeld = pConv->m_ulHeld;
    const ULONG ulMadeLive = pConv->m_ulCarryLive - ulHeld;
    const ULONG ulMade = pConv->m_ulCarry - ulHeld;
    pConv->m_ulHeld = 0;
    bool bActive = PrepareSource(pConv, x[0], x[1], ulBlock, pConv->m_ulHistoryLive);
    if (!bActive)
    {
        if (ulHeld)
        {
            // Their inputs are in the history, which is all zeros: so are they.
            memset(pCarry[0] + ulMade, 0, ulHeld * sizeof(float));
            memset(pCarry[1] + ulMade, 0, ulHeld * sizeof(float));
        }
        // Silent: the outputs the loop would produce are zeros; only the bookkeeping moves.
        if (ulPosition < ulBlock)
        {
            ULONG ulUnits = (ulBlock - ulPosition) * Phases - ulPhase;
            ULONG ulCount = (ulUnits + Step - 1) / Step;
            ULONG ulTotal = ulPhase + ulCount * Step;
            ulPosition += ulTotal / Phases;
            ulPhase = ulTotal % Phases;
            ULONG ulCarry = pConv->m_ulCarry + ulCount;
            pConv->m_ulCarry = ulCarry < STAGE_CARRY_FLOATS ? ulCarry : STAGE_CARRY_FLOATS;
        }
    }
    else
    {
        if (pDirect)
        {
            // The carried frames go ahead of the new ones in the destination's planes.
            memcpy(pDirect->m_pL, pCarry[0], ulMadeLive * sizeof(float));
            memcpy(pDirect->m_pR, pCarry[1], ulMadeLive * sizeof(float));
            pCarry[0] = pDirect->m_pL;
            pCarry[1] = pDirect->m_pR;
        }
        // Frames past the live part of the carry may be stale: they become real zeros first.
        if (ulMadeLive < ulMade)
        {
            ULONG ulStale = ulMade - ulMadeLive;
            memset(pCarry[0] + ulMadeLive, 0, ulStale * sizeof(float));
            memset(pCarry[1] + ulMadeLive, 0, ulStale * sizeof(float));
        }
        // Held frames start the run, from their inputs in the history: positions count from ulBack frames
        // before the block start.
        const ULONG ulBack = ulHeld ? pConv->m_ulHeldBack : 0;
        const float* xs[2] = {x[0] - ulBack, x[1] - ulBack};
        const ULONG ulEnd = ulBlock + ulBack;
        if (ulHeld)
        {
            ulPosition = 0;
            ulPhase = pConv->m_ulHeldPhase;
        }
        ULONG ulCarry = ulMade;
        // One frame of the scalar form (every column gives its bits); a frame past the carry planes is
        // dropped (the block-size rule keeps the carry below them).
        auto OneFrame = [&]() {
            float fL, fR;
            PolyphaseDot<Taps>(pRows[ulPhase], xs[0] + ulPosition, xs[1] + ulPosition, &fL, &fR);
            if (ulCarry < STAGE_CARRY_FLOATS)
            {
                pCarry[0][ulCarry] = fL;
                pCarry[1][ulCarry] = fR;
                ulCarry++;
            }
            ulPhase += Step;
            while (ulPhase >= Phases)
            {
                ulPhase -= Phases;
                ulPosition++;
            }
        };
        ULONG ulLeft = 0;
#if defined(__SSE2__)
        if constexpr (Phases == RATE44TO48_PHASES && Taps == RATE44TO48_TAPS && Step == RATE44TO48_STEP)
        {
            const RATE_WIDE_ROWS* pWide = pAvx && pReversed ? pAvx->Ready() : nullptr;
            if (pWide)
            {
                // Up to seven frames to the next phase that is a multiple of eight, where the groups start.
                while (ulPhase % 8 != 0 && ulPosition < ulEnd)
                {
                    OneFrame();
                }
                if (ulPhase % 8 == 0)
                {
                    RunEightFrames44To48Avx(pWide, xs[0], xs[1], pCarry[0], pCarry[1], ulEnd,
                                            STAGE_CARRY_FLOATS, &ulCarry, &ulPosition, &ulPhase);
                    // Once the destination's block is made, the frames short of a whole group wait for the
                    // next block, whose first group starts on this phase: no single frames at either end.
                    if (ulHoldAt && ulCarry >= ulHoldAt && ulPosition < ulEnd)
                    {
                        ULONG ulUnits = (ulEnd - ulPosition) * Phases - ulPhase;
                        ULONG ulCount = (ulUnits + Step - 1) / Step;
                        if (ulCarry + ulCount <= STAGE_CARRY_FLOATS)
                        {
                            ulLeft = ulCount;
                        }
                    }
                }
            }
        }
        if (ulLeft == 0)
        {
            if (pReversed)
            {
                RunFourFrames<Phases, Taps, Step, true>(pReversed, xs[0], xs[1], pCarry[0], pCarry[1], ulEnd,
                                                        &ulCarry, &ulPosition, &ulPhase);
            }
            else
            {
                RunFourFrames<Phases, Taps, Step, false>(pRows[0], xs[0], xs[1], pCarry[0], pCarry[1], ulEnd,
                                                         &ulCarry, &ulPosition, &ulPhase);
            }
        }
#endif
        if (ulLeft)
        {
            // What the frames left would have moved.
            pConv->m_ulHeld = ulLeft;
            pConv->m_ulHeldBack = ulEnd - ulPosition;
            pConv->m_ulHeldPhase = ulPhase;
            ULONG ulTotal = ulPhase + ulLeft * Step;
            ulPosition += ulTotal / Phases;
            ulPhase = ulTotal % Phases;
            ulCarry += ulLeft;
        }
        while (ulPosition < ulEnd)
        {
            OneFrame();
        }
        ulPosition -= ulBack;
        pConv->m_ulCarry = ulCarry;
        pConv->m_ulCarryLive = ulCarry;
        pConv->NoteTail();
    }
    pConv->m_ulConvPosition = ulPosition;
    pConv->m_ulConvPhase = ulPhase;
    return bActive && pDirect;
}

// Delivers the first destination block of the carry, moves the rest forward and the history on.
void CRateConverter::CarryOut(CRateStage* pConv, CRateStage* pDestination, ULONG ulBlock, bool bDirect)
{
    ULONG ulDestinationBlock = pDestination->BlockFrames();
    ULONG n = ulDestinationBlock < pConv->m_ulCarry ? ulDestinationBlock : pConv->m_ulCarry;
    if (bDirect)
    {
        // The destination's first n frames are in place (all live: the conversion made them); Deliver's
        // zeros up to its block, and the rest back to the carry planes.
        if (pConv->m_ulCarryLive > 0)
        {
            if (n < ulDestinationBlock)
            {
                memset(pDestination->m_pL + n, 0, (ulDestinationBlock - n) * sizeof(float));
                memset(pDestination->m_pR + n, 0, (ulDestinationBlock - n) * sizeof(float));
            }
            pDestination->SetPresent();
            // The made frames after the block (the held ones are made next block).
            ULONG ulRest = pConv->m_ulCarry - pConv->m_ulHeld - n;
            memcpy(pConv->m_pCarryL, pDestination->m_pL + n, ulRest * sizeof(float));
            memcpy(pConv->m_pCarryR, pDestination->m_pR + n, ulRest * sizeof(float));
        }
    }
    else if (pConv->m_ulCarryLive > 0)
    {
        ULONG ulLive = pConv->m_ulCarryLive < n ? pConv->m_ulCarryLive : n;
        Deliver(pDestination, pConv->m_pCarryL, pConv->m_pCarryR, ulLive);
        pDestination->SetPresent();
        ULONG ulRest = pConv->m_ulCarry - pConv->m_ulHeld - n;
        memmove(pConv->m_pCarryL, pConv->m_pCarryL + n, ulRest * sizeof(float));
        memmove(pConv->m_pCarryR, pConv->m_pCarryR + n, ulRest * sizeof(float));
    }
    pConv->m_ulCarry -= n;
    pConv->m_ulCarryLive = pConv->m_ulCarryLive > n ? pConv->m_ulCarryLive - n : 0;
    pConv->NoteTail();

    if (pConv->Present() || pConv->m_ulHistoryLive)
    {
        // The stage's history is read by this converter alone.
        static_assert(ULONG(RATE44TO48_WIDE_TAPS) + 7 <= ULONG(STAGE_POLYPHASE_HISTORY) &&
                          ULONG(RATE48TO44_TAPS) <= ULONG(STAGE_POLYPHASE_HISTORY),
                      "the taps and the frames left to the next block");
        pConv->ShiftHistory(ulBlock, STAGE_POLYPHASE_HISTORY);
    }
    pConv->m_ulConvPosition = pConv->m_ulConvPosition > ulBlock ? pConv->m_ulConvPosition - ulBlock : 0;
}

void Upsample2x(CRateStage* pDestination, CRateStage* pSource)
{
    CRateConverter::Upsample2x(pDestination, pSource);
}

void Decimate2x(CRateStage* pDestination, CRateStage* pSource)
{
    CRateConverter::Decimate2x(pDestination, pSource);
}

namespace
{
// A polyphase conversion of one block from pFrom into pTo: only the bookkeeping for an idle source, else the
// rows (reversed once for the vector loop) and the carry out.
template <ULONG Phases, ULONG Taps, ULONG Step>
void ResamplePolyphase(CRateStage* pFrom, CRateStage* pTo, ULONG ulBlock, const float (*pRows)[Taps],
                       CReversedRows<Phases, Taps>* pReversedTable, CRateAvxSave* pAvx)
{
    ULONG ulCapacity = pFrom->Capacity();
    ulBlock = ulBlock < ulCapacity ? ulBlock : ulCapacity;
    if (CRateConverter::RunIdle<Phases, Step>(pFrom, pTo, ulBlock))
    {
        return;
    }
    const float* pReversed = nullptr;
#if defined(__SSE2__)
    pReversed = ReversedRows(pReversedTable, pRows);
#else
    (void)pReversedTable;
#endif
    // An empty destination whose planes hold the carry planes' frames takes the outputs in place.
    CRateStage* pDirect = !pTo->Present() && pTo->Capacity() >= STAGE_CARRY_FLOATS ? pTo : nullptr;
    const bool bDirect = CRateConverter::RunPolyphase<Phases, Taps, Step>(
        pFrom, pRows, pReversed, pAvx, ulBlock, pDirect, pTo->BlockFrames());
    CRateConverter::CarryOut(pFrom, pTo, ulBlock, bDirect);
}
} // namespace

template <ULONG Phases, ULONG Taps, ULONG Step, class Table>
void CRateConverter::ResamplePairs(CRateStage* const* apFrom, CRateStage* const* apTo, ULONG ulPairs,
                                   const float (*pRows)[Taps], Table* pReversedTable, CRateAvxSave* pAvx)
{
    if (ulPairs == 0)
    {
        return;
    }
    // The pairs of a stage share its block sizes, and signal changes a converter's outputs but not its
    // bookkeeping: a pair reset with its primary starts every block from the primary's state. Such a pair
    // without signal, history or carry is not touched (the accessors give the primary's state); one that
    // converts takes that state first. A pair reset on its own keeps and moves its own state.
    CRateStage* pPrimary = apFrom[0];
    // No pair with signal, history or carry, and none on its own state: the primary's bookkeeping is all
    // that the conversions below would move.
    ULONG ulAnyPresent = 0;
    for (ULONG p = 0; p < ulPairs && p < STAGE_PAIRS; p++)
    {
        ulAnyPresent |= pPrimary->m_aulPairPresent[p];
    }
    if (!ulAnyPresent && !pPrimary->m_ulTailMask && !pPrimary->m_ulOwnStateMask &&
        RunIdle<Phases, Step>(pPrimary, apTo[0], pPrimary->m_ulBlockFrames))
    {
        return;
    }
    const ULONG ulPosition = pPrimary->m_ulConvPosition;
    const ULONG ulPhase = pPrimary->m_ulConvPhase;
    const ULONG ulCarry = pPrimary->m_ulCarry;
    const ULONG ulConvBlock = pPrimary->m_ulConvBlock;
    const ULONG ulOwnState = pPrimary->m_ulOwnStateMask;
    ResamplePolyphase<Phases, Taps, Step>(pPrimary, apTo[0], pPrimary->m_ulBlockFrames, pRows, pReversedTable,
                                          pAvx);
    for (ULONG p = 1; p < ulPairs; p++)
    {
        const ULONG ulBit = 1u << p;
        const BOOL bOwn = (ulOwnState & ulBit) != 0;
        if (!bOwn && !pPrimary->m_aulPairPresent[p] && !(pPrimary->m_ulTailMask & ulBit))
        {
            continue;
        }
        CRateStage* pFrom = apFrom[p];
        if (!bOwn)
        {
            pFrom->m_ulConvPosition = ulPosition;
            pFrom->m_ulConvPhase = ulPhase;
            pFrom->m_ulCarry = ulCarry;
            pFrom->m_ulConvBlock = ulConvBlock;
        }
        ResamplePolyphase<Phases, Taps, Step>(pFrom, apTo[p], pFrom->m_ulBlockFrames, pRows, pReversedTable,
                                              pAvx);
    }
}

void Resample44To48Pairs(CRateStage* const* apStage44, CRateStage* const* apStage48, ULONG ulPairs,
                         BOOLEAN bAvxHeld)
{
    CRateAvxSave avx(bAvxHeld);
    CRateConverter::ResamplePairs<RATE44TO48_PHASES, RATE44TO48_TAPS, RATE44TO48_STEP>(
        apStage44, apStage48, ulPairs, g_afRate44To48, &g_Reversed44To48, &avx);
}

void Resample48To44Pairs(CRateStage* const* apStage48, CRateStage* const* apStage44, ULONG ulPairs)
{
    CRateConverter::ResamplePairs<RATE48TO44_PHASES, RATE48TO44_TAPS, RATE48TO44_STEP>(
        apStage48, apStage44, ulPairs, g_afRate48To44, &g_Reversed48To44, nullptr);
}

void PrepareRateConverters(BOOLEAN bAvx)
{
#if defined(__SSE2__)
    ReversedRows(&g_Reversed44To48, g_afRate44To48);
    ReversedRows(&g_Reversed48To44, g_afRate48To44);
    // The wide rows never change once built; only whether the column runs does.
    static std::atomic<LONG> s_lWideBuilt{0};
    LONG lFree = 0;
    if (bAvx && s_lWideBuilt.compare_exchange_strong(lFree, 1, std::memory_order_acquire))
    {
        BuildWideRows(&g_Wide44To48.Rows, g_afRate44To48);
        s_lWideBuilt.store(2, std::memory_order_release);
    }
    g_Wide44To48.lState.store(bAvx && s_lWideBuilt.load(std::memory_order_acquire) == 2 ? 2 : 0,
                              std::memory_order_release);
#else
    (void)bAvx;
#endif
}

void Resample44To48(CRateStage* pStage44, CRateStage* pStage48, ULONG ulBlock)
{
    CRateAvxSave avx;
    ResamplePolyphase<RATE44TO48_PHASES, RATE44TO48_TAPS, RATE44TO48_STEP>(
        pStage44, pStage48, ulBlock, g_afRate44To48, &g_Reversed44To48, &avx);
}

void Resample48To44(CRateStage* pStage48, CRateStage* pStage44, ULONG ulBlock)
{
    ResamplePolyphase<RATE48TO44_PHASES, RATE48TO44_TAPS, RATE48TO44_STEP>(
        pStage48, pStage44, ulBlock, g_afRate48To44, &g_Reversed48To44, nullptr);
}
