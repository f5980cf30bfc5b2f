// AC-3 encoder: command entry, frame set-up, signal path (DC removal, LFE low-pass, transient detector), the
// windowed MDCT and the exponents.

#include "Ac3Encoder.h"

#include "Ac3Tables.h"
#include "PoolTag.h"

#include <IppDispatch.h>
#include <PeriodicTimer.h>

#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
// ExFreePoolWithTag in DeleteAc3Encoder must be given this same tag, so both sides use the
// constant.
constexpr ULONG kEncoderPoolTag = PoolTag("PcNw");
constexpr ULONG kFrameSizeCode = 36; // 640 kbit/s
constexpr ULONG kBandwidthSetting = 9;
constexpr ULONG kFullEndBin = 37 + 3 * (4 * kBandwidthSetting + 12); // chbwcod 36: 181 bins
constexpr ULONG kLfeEndBin = 7;
// The first five eighths of the frame, the span crc1 covers: 640 + 160 words of 1280.
constexpr ULONG kCrc1Words = AC3_FRAME_WORDS / 2 + AC3_FRAME_WORDS / 8; // 800

// Low-pass of the LFE channel: four biquads (b0, b1, b2, a0, a1, a2).
const double kLfeTaps[24] = {
    0.063059, -0.126074, 0.063059, 1, -1.988872, 0.988917, //
    0.222851, -0.445496, 0.222851, 1, -1.994911, 0.995118, //
    0.008162, -0.016206, 0.008162, 1, -1.991431, 0.99155,  //
    0.134852, -0.269445, 0.134852, 1, -1.998188, 0.998448,
};
// High-pass of the transient detector: two biquads.
const double kTransientTaps[12] = {
    0.3501609, -0.6967755, 0.3501609, 1, -0.7891901, 0.1865639, //
    0.4616118, -0.8963049, 0.4616118, 1, -1.012085,  0.5611688,
};

constexpr double kPeakCap = 0.99999999;
constexpr double kSilentPeak = 0.0015259;
// Indexed by level: whole block, halves, quarters. A segment counts as a jump when peak *
// threshold exceeds the segment before it, so 0.1 asks for more than ten times the earlier peak
// and 0.05 for more than twenty.
const double kSwitchThreshold[3] = {0.1, 0.075, 0.05};
// The same test with a lower bar, 2.5 times at whole-block level, so a jump that passes
// kSwitchThreshold passes this one as well.
const double kStrongThreshold[3] = {0.4, 0.25, 0.15};

inline double Min(double a, double b)
{
    return a < b ? a : b;
}
inline double Max(double a, double b)
{
    return a > b ? a : b;
}

// x^-1 modulo x^16 + x^15 + x^2 + 1, applied n times.
ULONG CrcStepBack(ULONG ulValue, ULONG ulSteps)
{
    // An odd value cannot be divided by x directly; XOR with the polynomial, whose constant term
    // is 1, clears bit 0 without changing the residue. One step from 1 gives 0x18004 >> 1 =
    // 0xC002, and shifting that left and reducing returns 1.
    for (ULONG i = 0; i < ulSteps; ++i)
        ulValue = (ulValue & 1) ? ((ulValue ^ 0x18005u) >> 1) : (ulValue >> 1);
    return ulValue;
}
} // namespace

CAc3Encoder::CAc3Encoder()
{
    // The pool block arrives with undefined contents, and the null checks in Release and the
    // m_bStarted test rely on zeros. A virtual function or a member with its own initialiser would
    // be wiped by this line.
    RtlZeroMemory(this, sizeof(*this));
    m_pCurrentHalf = m_OutputRing + AC3_OUTPUT_RING_BYTES / 2;
    // 16 * 798 + 16 = 12784 steps back. The result depends on constants only, so the long loop
    // runs once here and not for each frame.
    m_ulCrc1Step = CrcStepBack(1, 16 * (kCrc1Words - 2) + 16);
    BuildAddressCost();

    IppDispatcher::Kit().Select();

    // The kit works in floating point while it builds its objects. The filter states are made here rather
    // than on first use in the timer DPC, so a failed allocation is known before the stream runs.
    FLOATING_POINT_SAVE_AREA save;
    NTSTATUS fp = SaveFloatingPointState(&save);
    // The order is the base-2 logarithm of the length: 6 gives 64 points and 7 gives 128. The flag
    // puts the 1/N scaling in the forward transform.
    ippsFFTInitAlloc_C_64fc(&m_pFft64, 6, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate);
    ippsFFTInitAlloc_C_64fc(&m_pFft128, 7, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate);
    for (ULONG c = 0; c < AC3_INPUT_CHANNELS; ++c)
    {
        // Slot 5 gets the low-pass and slots 0 to 4 the high-pass, whatever channel mode is
        // configured later. The last argument but one counts biquads, six taps each, and the null
        // delay line starts the filter from zero.
        const BOOLEAN bLfe = c == AC3_INPUT_CHANNELS - 1;
        ippsIIRInitAlloc_BiQuad_64f(&m_Channels[c].pFilter, bLfe ? kLfeTaps : kTransientTaps, bLfe ? 4 : 2,
                                    nullptr);
    }
    if (NT_SUCCESS(fp))
        // Restoring a save that succeeded cannot fail.
        RestoreFloatingPointState(&save);
}

// The null tests skip objects that were never allocated, and clearing each pointer after its free
// makes a second call harmless.
VOID CAc3Encoder::Release()
{
    for (ULONG c = 0; c < AC3_INPUT_CHANNELS; ++c)
    {
        if (m_Channels[c].pFilter)
            ippsIIRFree_64f(m_Channels[c].pFilter);
        m_Channels[c].pFilter = nullptr;
    }
    if (m_pFft64)
        ippsFFTFree_C_64fc(m_pFft64);
    if (m_pFft128)
        ippsFFTFree_C_64fc(m_pFft128);
    m_pFft64 = m_pFft128 = nullptr;
}

CAc3Encoder* CreateAc3Encoder()
{
    // Non-paged memory, because the encoder is used from a DPC, where a page fault cannot be
    // served. Null is returned when the pool is exhausted.
    PVOID pBlock = ExAllocatePoolWithTag(NonPagedPool, sizeof(CAc3Encoder), kEncoderPoolTag);
    return pBlock ? new (pBlock) CAc3Encoder() : nullptr;
}

VOID DeleteAc3Encoder(CAc3Encoder* pEncoder)
{
    if (!pEncoder)
        return;
    // The kit's objects are freed while the pointers to them still exist. The block came from
    // placement new, so the destructor is called by hand and the memory goes back to the pool, not
    // to operator delete.
    pEncoder->Release();
    pEncoder->~CAc3Encoder();
    ExFreePoolWithTag(pEncoder, kEncoderPoolTag);
}

VOID CAc3Encoder::ResetHistory()
{
    for (ULONG c = 0; c < AC3_INPUT_CHANNELS; ++c)
    {
        Channel& ch = m_Channels[c];
        ch.DcState = 0;
        RtlZeroMemory(ch.Overlap, sizeof(ch.Overlap));
        // With zero peaks and zero reference energy, the first block that is not near silence
        // counts as a jump and is flagged both Short and Strong.
        ch.Peak[0] = ch.Peak[1] = ch.Peak[2] = 0;
        ch.RefEnergy = 0;
        ch.PrevShort = FALSE;
    }
}

// Returns the code of the first check that fails. The checks up to the bandwidth come before any
// member is written, so a configuration they reject leaves the earlier one in place; the side
// information check comes last, after the new layout is stored.
ULONG CAc3Encoder::ParseConfig(ULONG ulConfig, ULONG ulConfig2)
{
    const ULONG ulAcmod = AC3_CONFIG_ACMOD(ulConfig);
    if (ulAcmod != 2 && ulAcmod != 7)
        return AC3_ERROR_ACMOD;
    if (AC3_CONFIG_FSCOD(ulConfig) != 0)
        return AC3_ERROR_FSCOD;
    if (AC3_CONFIG2_DSURMOD(ulConfig2) > 3)
        return AC3_ERROR_DSURMOD;
    if (AC3_CONFIG2_DIALNORM(ulConfig2) == 0)
        return AC3_ERROR_DIALNORM;
    if (AC3_CONFIG2_BANDWIDTH(ulConfig2) != kBandwidthSetting)
        return AC3_ERROR_BANDWIDTH;

    m_ulAcmod = ulAcmod;
    m_ulLfeOn = AC3_CONFIG_LFEON(ulConfig);
    m_ulDialnorm = AC3_CONFIG2_DIALNORM(ulConfig2);
    m_ulDsurmod = AC3_CONFIG2_DSURMOD(ulConfig2);
    m_ulChannels = ac3::kChannelsByAcmod[ulAcmod];
    // Input order L, C, R, Ls, Rs, LFE; coded order L, C, R, Ls, Rs (3/2) or L, R (2/0).
    static const UCHAR kOrder7[5] = {0, 1, 2, 3, 4};
    static const UCHAR kOrder2[2] = {0, 2};
    for (ULONG c = 0; c < m_ulChannels; ++c)
        m_InputIndex[c] = ulAcmod == 7 ? kOrder7[c] : kOrder2[c];
    // The LFE is always input 5 but takes the slot right after the full-bandwidth channels: slot 5
    // in 3/2, slot 2 in 2/0.
    m_InputIndex[m_ulChannels] = 5;
    for (ULONG c = 0; c < m_ulChannels; ++c)
    {
        m_Channels[c].EndBin = kFullEndBin;
        m_Channels[c].ExpStrategy = 2;
        // (181 - 1 + 3) / 6 = 30 groups. EncodeCommand chooses strategy and groups again for each
        // block, but only for full-bandwidth channels; the LFE keeps the values set below.
        m_Channels[c].Groups = (kFullEndBin - 1 + 3) / 6;
    }
    Channel& lfe = m_Channels[m_ulChannels];
    lfe.EndBin = kLfeEndBin;
    lfe.ExpStrategy = 1;
    lfe.Groups = 2;

    // Syncinfo and BSI, then auxdatae, crcrsv and crc2 at the end.
    ULONG ulHeader = 40 + 25 + 18;
    if ((ulAcmod & 1) && ulAcmod != 1)
        ulHeader += 2;
    if (ulAcmod & 4)
        ulHeader += 2;
    if (ulAcmod == 2)
        ulHeader += 2;
    const LONG lFree = LONG(ac3::kFrameSizeWords[kFrameSizeCode][0]) * 16 - LONG(ulHeader);
    // Splits the free bits so that the six shares add up to exactly lFree. For 1280 words in 2/0
    // the header is 85 bits and 20395 are free; less 47 that is 20348, or 3391 per block with 2
    // left over, which go to blocks 0 and 1. Block 3 then takes the 47.
    const LONG lShare = (lFree - 47) / 6;
    const LONG lExtra = lFree - 47 - 6 * lShare;
    for (LONG b = 0; b < AC3_BLOCKS_PER_FRAME; ++b)
        m_lShare[b] = lShare + (b < lExtra ? 1 : 0);
    m_lShare[3] += 47;
    // Block 0 starts with no carry, so its side information has to fit inside its own share with
    // bits to spare.
    if (LONG(SideInfoBits(0)) >= lShare)
        return AC3_ERROR_SIDE_INFO;
    return AC3_ERROR_NONE;
}

// Encodes one block per call, six calls to a frame. An unknown command or a null pCommand returns
// 0xFFFFFFFF with no state words; a nonzero upper half of the command is echoed in the status and
// nothing is encoded.
AC3_ENCODE_RESULT CAc3Encoder::EncodeCommand(ULONG ulCommand, AC3_ENCODE_COMMAND* pCommand)
{
    AC3_ENCODE_RESULT result = {0xFFFFFFFFu, nullptr, 0};
    if ((ulCommand & 0xFFFF) != AC3_COMMAND_ENCODE_BLOCK || !pCommand)
        return result;
    result.pStateWords = m_StateWords;
    if (ulCommand >> 16)
    {
        result.Status = (ulCommand & 0xFFFF0000u) | AC3_STATUS_BASE;
        return result;
    }

    const ULONG ulBlock = pCommand->BlockIndex % AC3_BLOCKS_PER_FRAME;
    // The index advances before the configuration is checked, so a rejected frame still steps
    // through its six blocks and the next frame starts at 0 again.
    pCommand->BlockIndex = (ulBlock + 1) % AC3_BLOCKS_PER_FRAME;
    if (!m_bStarted)
    {
        ResetHistory();
        m_bStarted = TRUE;
    }
    // Configuration and output pointer are read at block 0 only and hold for the whole frame. The
    // stored error does too, so blocks 1 to 5 of a rejected frame return it again.
    if (ulBlock == 0)
    {
        m_ulConfigError = ParseConfig(pCommand->Config, pCommand->Config2);
        m_pOut = pCommand->pOutput;
        m_ulWordPos = m_ulAccumulator = m_ulBitCount = 0;
        m_lCarry = 0;
        m_bCrc1Done = FALSE;
    }
    result.Status = (m_ulConfigError << 16) | AC3_STATUS_BASE;
    if (m_ulConfigError != AC3_ERROR_NONE)
    {
        m_StateWords[0] = 13;
        m_StateWords[1] = 0;
        m_StateWords[2] = m_StateWords[3] = pCommand->WordsWritten;
        return result;
    }

    const ULONG ulStartWord = m_ulWordPos;
    RemoveDc(pCommand);
    for (ULONG c = 0; c < m_ulChannels + m_ulLfeOn; ++c)
        AnalyseChannel(c, c == m_ulChannels);

    // Strategies from this block's and the previous block's transients.
    ULONG ulSwitch = 0;
    for (ULONG c = 0; c < m_ulChannels; ++c)
    {
        Channel& ch = m_Channels[c];
        // At block 0 PrevShort still describes block 4 of the previous frame, because the update
        // below skips block 5; it is left out of the strategy there but still counts for Dither.
        // Strong alone selects strategy 3 without a block switch.
        ch.ExpStrategy = (ch.Short || (ulBlock != 0 && ch.PrevShort) || ch.Strong) ? 3 : 2;
        // Strategy 3 gives (180 + 9) / 12 = 15 groups, strategy 2 gives 30.
        ch.Groups = ch.ExpStrategy == 3 ? (kFullEndBin - 1 + 9) / 12 : (kFullEndBin - 1 + 3) / 6;
        ch.Dither = !ch.Short && !ch.PrevShort;
        // Bit c stands for coded channel c: channels 0 and 2 switching give 5.
        if (ch.Short)
            ulSwitch |= 1u << c;
    }
    for (ULONG c = 0; c < m_ulChannels + m_ulLfeOn; ++c)
    {
        ComputeExponents(m_Channels[c]);
        ComputeMask(m_Channels[c]);
    }

    // The carry is cleared at block 0, so bits left over never move from one frame into the next.
    const LONG lBudget = m_lShare[ulBlock] + m_lCarry - LONG(SideInfoBits(ulBlock));
    SearchOffset(lBudget);
    WriteBlock(ulBlock, lBudget);
    // In 3/2 the shares of blocks 0 to 3 come to 4 * 3391 + 47 = 13611 bits, past the 12800 bits
    // of the crc1 span, so block 3 is the first after which that span can be complete.
    if (ulBlock >= 3)
        FinishFrame(ulBlock);

    if (ulBlock < AC3_BLOCKS_PER_FRAME - 1)
    {
        // The reference energy and the previous flag follow blocks 0 to 4 of a frame, not block 5.
        for (ULONG c = 0; c < m_ulChannels; ++c)
        {
            m_Channels[c].PrevShort = m_Channels[c].Short;
            m_Channels[c].RefEnergy = m_Channels[c].PendingEnergy;
        }
    }

    pCommand->WordsWritten = m_ulWordPos;
    m_StateWords[0] = 13;
    // Words added by this block; the two entries after it hold the running total of the frame.
    m_StateWords[1] = m_ulWordPos - ulStartWord;
    m_StateWords[2] = m_ulWordPos;
    m_StateWords[3] = m_ulWordPos;
    result.BlockSwitch = ulSwitch;
    return result;
}

// Each channel computes y = 0.49975 * x - state, then state += 0.0001 * y. For a constant input
// the state creeps towards 0.49975 * x and y decays to zero, over about 10000 samples; faster
// signals pass at roughly half amplitude. DcState carries the recursion across blocks.
VOID CAc3Encoder::RemoveDc(const AC3_ENCODE_COMMAND* pCommand)
{
    // All coded channels at once, two to an SSE2 vector and the vectors in one loop: each channel's recursion
    // is a chain of dependent operations, and the channels' chains overlap. An absent channel reads a zero.
    static const double kSilence = 0.0;
    const ULONG count = m_ulChannels + m_ulLfeOn;
    const double* apSource[AC3_INPUT_CHANNELS];
    ULONG aulStride[AC3_INPUT_CHANNELS];
    double* apOut[AC3_INPUT_CHANNELS];
    double state[AC3_INPUT_CHANNELS];
    for (ULONG c = 0; c < AC3_INPUT_CHANNELS; ++c)
    {
        const ULONG in = m_InputIndex[c];
        apSource[c] = c < count && pCommand->ppChannels ? pCommand->ppChannels[in] : nullptr;
        aulStride[c] = apSource[c] && pCommand->pStrides ? pCommand->pStrides[in] : 0;
        // A zero stride also means an absent channel. Since i * 0 stays 0, the loops keep reading
        // the single kSilence value and never run past it.
        if (!aulStride[c])
            apSource[c] = &kSilence;
        // Channels past the coded ones run on silence into the work buffer.
        apOut[c] = c < count ? m_Block[c] : m_Work;
        state[c] = c < count ? m_Channels[c].DcState : 0.0;
    }
#if defined(__SSE2__)
    const __m128d gain = _mm_set1_pd(0.49975), leak = _mm_set1_pd(0.0001);
    // _mm_set_pd takes the high lane first, so the even channel sits in the low lane, matching the
    // storel and storeh pairs below.
    __m128d s0 = _mm_set_pd(state[1], state[0]);
    __m128d s1 = _mm_set_pd(state[3], state[2]);
    __m128d s2 = _mm_set_pd(state[5], state[4]);
    // Five or six channels give 3. Two give 1 and three give 2, and both take the two-vector loop,
    // where unused lanes carry silence.
    const ULONG pairs = (count + 1) / 2;
    if (pairs == 3)
    {
        for (ULONG i = 0; i < AC3_BLOCK_SAMPLES; ++i)
        {
            const __m128d x0 = _mm_set_pd(apSource[1][i * aulStride[1]], apSource[0][i * aulStride[0]]);
            const __m128d x1 = _mm_set_pd(apSource[3][i * aulStride[3]], apSource[2][i * aulStride[2]]);
            const __m128d x2 = _mm_set_pd(apSource[5][i * aulStride[5]], apSource[4][i * aulStride[4]]);
            const __m128d y0 = _mm_sub_pd(_mm_mul_pd(gain, x0), s0);
            const __m128d y1 = _mm_sub_pd(_mm_mul_pd(gain, x1), s1);
            const __m128d y2 = _mm_sub_pd(_mm_mul_pd(gain, x2), s2);
            s0 = _mm_add_pd(s0, _mm_mul_pd(leak, y0));
            s1 = _mm_add_pd(s1, _mm_mul_pd(leak, y1));
            s2 = _mm_add_pd(s2, _mm_mul_pd(leak, y2));
            _mm_storel_pd(apOut[0] + i, y0);
            _mm_storeh_pd(apOut[1] + i, y0);
            _mm_storel_pd(apOut[2] + i, y1);
            _mm_storeh_pd(apOut[3] + i, y1);
            _mm_storel_pd(apOut[4] + i, y2);
            _mm_storeh_pd(apOut[5] + i, y2);
        }
    }
    else
    {
        // 2/0: two or three channels, two vectors.
        for (ULONG i = 0; i < AC3_BLOCK_SAMPLES; ++i)
        {
            const __m128d x0 = _mm_set_pd(apSource[1][i * aulStride[1]], apSource[0][i * aulStride[0]]);
            const __m128d x1 = _mm_set_pd(apSource[3][i * aulStride[3]], apSource[2][i * aulStride[2]]);
            const __m128d y0 = _mm_sub_pd(_mm_mul_pd(gain, x0), s0);
            const __m128d y1 = _mm_sub_pd(_mm_mul_pd(gain, x1), s1);
            s0 = _mm_add_pd(s0, _mm_mul_pd(leak, y0));
            s1 = _mm_add_pd(s1, _mm_mul_pd(leak, y1));
            _mm_storel_pd(apOut[0] + i, y0);
            _mm_storeh_pd(apOut[1] + i, y0);
            _mm_storel_pd(apOut[2] + i, y1);
            _mm_storeh_pd(apOut[3] + i, y1);
        }
    }
    _mm_storel_pd(state + 0, s0);
    _mm_storeh_pd(state + 1, s0);
    _mm_storel_pd(state + 2, s1);
    _mm_storeh_pd(state + 3, s1);
    _mm_storel_pd(state + 4, s2);
    _mm_storeh_pd(state + 5, s2);
#else
    for (ULONG i = 0; i < AC3_BLOCK_SAMPLES; ++i)
    {
        for (ULONG c = 0; c < count; ++c)
        {
            const double y = 0.49975 * apSource[c][i * aulStride[c]] - state[c];
            state[c] += 0.0001 * y;
            apOut[c][i] = y;
        }
    }
#endif
    // Only coded channels are written back; the state of the spare lanes is dropped.
    for (ULONG c = 0; c < count; ++c)
        m_Channels[c].DcState = state[c];
}

// Expects m_Block[c] already filled by RemoveDc. The low-pass works in place because the LFE is
// coded from the filtered signal, while the detector filters into m_Work and leaves the block
// intact for Transform.
VOID CAc3Encoder::AnalyseChannel(ULONG c, BOOLEAN bLfe)
{
    Channel& ch = m_Channels[c];
    double* pBlock = m_Block[c];
    if (bLfe)
    {
        // The low-pass is the last slot's, whichever slot the LFE is coded in (2 in 2/0).
        ippsIIR_64f(pBlock, pBlock, AC3_BLOCK_SAMPLES, m_Channels[AC3_INPUT_CHANNELS - 1].pFilter);
        ch.Short = FALSE;
        ch.Strong = FALSE;
    }
    else
    {
        DetectTransient(ch, pBlock);
    }
    Transform(ch, pBlock);
}

// Looks for a sudden rise in the high-passed signal by comparing peaks at three time scales, then
// vetoes the result by the block's energy. After a peak of 0.01, a peak of 0.3 passes the switch
// test (0.3 * 0.1 = 0.03), while 0.05 passes only the strong one (0.05 * 0.4 = 0.02).
VOID CAc3Encoder::DetectTransient(Channel& ch, const double* pBlock)
{
    double energy = 0;
    // Mean energy of the block before the high-pass, so low frequencies count here though they
    // hardly affect the peaks.
    ippsDotProd_64f(pBlock, pBlock, AC3_BLOCK_SAMPLES, &energy);
    energy /= AC3_BLOCK_SAMPLES;

    double* pHigh = m_Work;
    if (ippsIIR_64f(pBlock, pHigh, AC3_BLOCK_SAMPLES, ch.pFilter) != ippStsNoErr)
        // Without its state the filter leaves its output as it was: the block itself.
        RtlCopyMemory(pHigh, pBlock, AC3_BLOCK_SAMPLES * sizeof(double));
    ippsAbs_64f(pHigh, pHigh, AC3_BLOCK_SAMPLES);
    double quarter[4];
    for (ULONG q = 0; q < 4; ++q)
    {
        ippsMax_64f(pHigh + 64 * q, 64, &quarter[q]);
        quarter[q] = Min(quarter[q], kPeakCap);
    }
    const double half[2] = {Max(quarter[0], quarter[1]), Max(quarter[2], quarter[3])};
    const double whole = Max(half[0], half[1]);

    // Levels: whole block, halves, quarters; each segment against the one before it.
    const double* segments[3] = {&whole, half, quarter};
    const ULONG counts[3] = {1, 2, 4};
    BOOLEAN bSwitch = FALSE, bStrong = FALSE;
    for (ULONG level = 0; level < 3; ++level)
    {
        // The first segment is compared with the last segment of the same length in the previous
        // block, so a jump at the block boundary is seen too.
        double previous = ch.Peak[level];
        for (ULONG i = 0; i < counts[level]; ++i)
        {
            const double peak = segments[level][i];
            if (peak * kSwitchThreshold[level] > previous)
                bSwitch = TRUE;
            if (peak * kStrongThreshold[level] > previous)
                bStrong = TRUE;
            previous = peak;
        }
        ch.Peak[level] = previous;
    }
    // A switch needs at least twice the reference energy, Strong only as much as the reference.
    // With a reference of 0.01, an energy of 0.015 clears Short and keeps Strong.
    if (whole < kSilentPeak || energy * 0.5 < ch.RefEnergy)
        bSwitch = FALSE;
    if (whole < kSilentPeak || energy < ch.RefEnergy)
        bStrong = FALSE;
    ch.Short = bSwitch;
    ch.Strong = bStrong;
    // Held back because RefEnergy must not move on every block; EncodeCommand commits it after
    // blocks 0 to 4. The peaks above are updated on each block.
    ch.PendingEnergy = energy;
}
