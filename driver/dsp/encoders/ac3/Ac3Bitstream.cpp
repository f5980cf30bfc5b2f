// AC-3 encoder: parametric bit allocation, the SNR offset search, the block budget and the bitstream
// (bit writer, audio blocks, grouped mantissas, CRCs).

#include "Ac3Encoder.h"

#include "Ac3Tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
// Fixed bit-allocation parameters of every channel.
constexpr ULONG kSdcycod = 2, kFdcycod = 1, kSgaincod = 1, kDbpbcod = 2, kFloorcod = 7, kFgaincod = 4;
constexpr ULONG kChbwcod = 36;
constexpr ULONG kFrameSizeCode = 36;
constexpr SHORT kPadPsd = -16384;  // bins past the end: address 0 under any mask
constexpr ULONG kSingleBands = 28; // bands 0..27 are one bin each
constexpr ULONG kFullEndBin = 181; // chbwcod 36

// Mantissa bits per bap 3 and 5..15 (1, 2 and 4 are grouped).
const UCHAR kGroupListOf[16] = {3, 0, 1, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}; // bap 1, 2, 4: lists 0..2
const UCHAR kMantissaBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// 1, 2^1 .. 2^24 as doubles.
constexpr double Pow2(int e)
{
    return e == 0 ? 1.0 : 2.0 * Pow2(e - 1);
}
const double kPow2[25] = {Pow2(0),  Pow2(1),  Pow2(2),  Pow2(3),  Pow2(4),  Pow2(5),  Pow2(6),
                          Pow2(7),  Pow2(8),  Pow2(9),  Pow2(10), Pow2(11), Pow2(12), Pow2(13),
                          Pow2(14), Pow2(15), Pow2(16), Pow2(17), Pow2(18), Pow2(19), Pow2(20),
                          Pow2(21), Pow2(22), Pow2(23), Pow2(24)};

struct CrcTable
{
    USHORT v[256];
    constexpr CrcTable() : v()
    {
        for (unsigned i = 0; i < 256; ++i)
        {
            unsigned crc = i << 8;
            for (int b = 0; b < 8; ++b)
                crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1);
            v[i] = USHORT(crc);
        }
    }
};
constexpr CrcTable kCrc;

// The CRC of a byte followed by a zero byte: a word's two table look-ups no longer wait for each other.
struct CrcTable2
{
    USHORT v[256];
    constexpr CrcTable2() : v()
    {
        for (unsigned i = 0; i < 256; ++i)
            v[i] = USHORT(((unsigned(kCrc.v[i]) << 8) ^ kCrc.v[kCrc.v[i] >> 8]) & 0xFFFF);
    }
};
constexpr CrcTable2 kCrc2;

inline LONG MinL(LONG a, LONG b)
{
    return a < b ? a : b;
}
inline LONG MaxL(LONG a, LONG b)
{
    return a > b ? a : b;
}

inline LONG LogAdd(LONG a, LONG b)
{
    const LONG c = a - b;
    const LONG address = MinL((c < 0 ? -c : c) >> 1, 255);
    return (c >= 0 ? a : b) + ac3::kLogAdd[address];
}

inline LONG LowComp(LONG a, LONG b0, LONG b1, ULONG bin)
{
    if (bin < 7)
    {
        if (b0 + 256 == b1)
            a = 384;
        else if (b0 > b1)
            a = MaxL(0, a - 64);
    }
    else if (bin < 20)
    {
        if (b0 + 256 == b1)
            a = 320;
        else if (b0 > b1)
            a = MaxL(0, a - 64);
    }
    else
    {
        a = MaxL(0, a - 128);
    }
    return a;
}

// GF(2) product of two remainders modulo x^16 + x^15 + x^2 + 1.
ULONG CrcMultiply(ULONG a, ULONG b)
{
    ULONG product = 0;
    for (int bit = 15; bit >= 0; --bit)
    {
        product <<= 1;
        if (product & 0x10000)
            product ^= 0x18005;
        if (b & (1u << bit))
            product ^= a;
    }
    return product & 0xFFFF;
}
} // namespace

ULONG CAc3Encoder::Crc16(const USHORT* pWords, ULONG ulCount, ULONG ulCrc)
{
    for (ULONG i = 0; i < ulCount; ++i)
    {
        const ULONG w = pWords[i];
        ulCrc = ULONG(kCrc2.v[((ulCrc >> 8) ^ (w >> 8)) & 0xFF]) ^ kCrc.v[(ulCrc ^ w) & 0xFF];
    }
    return ulCrc;
}

VOID CAc3Encoder::ComputeMask(Channel& ch)
{
    const LONG fgain = ac3::kFastGain[kFgaincod];
    const LONG sgain = ac3::kSlowGain[kSgaincod];
    const LONG fdecay = ac3::kFastDecay[kFdcycod];
    const LONG sdecay = ac3::kSlowDecay[kSdcycod];
    const LONG dbknee = ac3::kDbPerBit[kDbpbcod];
    const ULONG end = ch.EndBin;

    ULONG bin = 0;
#if defined(__SSE2__)
    for (; bin + 8 <= end; bin += 8)
    {
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ch.Exp + bin));
        _mm_store_si128(reinterpret_cast<__m128i*>(ch.Psd + bin),
                        _mm_sub_epi16(_mm_set1_epi16(3072), _mm_slli_epi16(e, 7)));
    }
#endif
    for (; bin < end; ++bin)
        ch.Psd[bin] = SHORT(3072 - (LONG(ch.Exp[bin]) << 7));
    for (bin = end; bin < ((end + 7) & ~7u); ++bin)
        ch.Psd[bin] = kPadPsd;

    // The first 28 bands are single bins; from bin 1 on, D25 and D45 give bins 2i + 1 and 2i + 2 the same
    // exponent.
    const BOOLEAN bPairs = ch.ExpStrategy != 1;
    LONG bndpsd[50];
    const ULONG singles = end < kSingleBands ? end : kSingleBands;
    ULONG j = singles, k = 0, lastbin = singles;
    for (; k < singles; ++k)
        bndpsd[k] = ch.Psd[k];
    while (end > lastbin)
    {
        lastbin = ac3::kBandStart[k] + ac3::kBandSize[k];
        if (lastbin > end)
            lastbin = end;
        LONG sum = ch.Psd[j++];
        while (j < lastbin)
        {
            if (bPairs && (j & 1) && j + 1 < lastbin)
            {
                // Both bins of a pair share an exponent: the two log-additions in one look-up.
                const LONG d = MinL(MaxL(sum - ch.Psd[j], -kLogAddTwiceLow), kLogAddTwiceHigh - 1);
                sum = ch.Psd[j] + m_LogAddTwice[d + kLogAddTwiceLow];
                j += 2;
            }
            else
            {
                sum = LogAdd(sum, ch.Psd[j]);
                ++j;
            }
        }
        bndpsd[k] = sum;
        ++k;
    }

    const ULONG bndend = ac3::kBinToBand[end - 1] + 1;
    LONG excite[50];
    LONG lowcomp = 0, fastleak = 0, slowleak = 0;
    lowcomp = LowComp(lowcomp, bndpsd[0], bndpsd[1], 0);
    excite[0] = bndpsd[0] - fgain - lowcomp;
    lowcomp = LowComp(lowcomp, bndpsd[1], bndpsd[2], 1);
    excite[1] = bndpsd[1] - fgain - lowcomp;
    ULONG begin = 7;
    for (ULONG bin = 2; bin < 7; ++bin)
    {
        if (bndend != 7 || bin != 6)
            lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
        fastleak = bndpsd[bin] - fgain;
        slowleak = bndpsd[bin] - sgain;
        excite[bin] = fastleak - lowcomp;
        if (bndend != 7 || bin != 6)
        {
            if (bndpsd[bin] <= bndpsd[bin + 1])
            {
                begin = bin + 1;
                break;
            }
        }
    }
    const ULONG mid = bndend < 22 ? bndend : 22;
    for (ULONG bin = begin; bin < mid; ++bin)
    {
        if (bndend != 7 || bin != 6)
            lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
        fastleak = MaxL(fastleak - fdecay, bndpsd[bin] - fgain);
        slowleak = MaxL(slowleak - sdecay, bndpsd[bin] - sgain);
        excite[bin] = MaxL(fastleak - lowcomp, slowleak);
    }
    for (ULONG bin = 22; bin < bndend; ++bin)
    {
        fastleak = MaxL(fastleak - fdecay, bndpsd[bin] - fgain);
        slowleak = MaxL(slowleak - sdecay, bndpsd[bin] - sgain);
        excite[bin] = MaxL(fastleak, slowleak);
    }
    for (ULONG bin = 0; bin < bndend; ++bin)
    {
        if (bndpsd[bin] < dbknee)
            excite[bin] += (dbknee - bndpsd[bin]) >> 2;
        ch.Mask[bin] = SHORT(MaxL(excite[bin], ac3::kHearingThreshold[bin][0]));
    }
    // Each bin gets its band's mask: the single-bin bands copied, the wider ones filled (on vectors, each
    // band from its start, overwriting what the band before wrote past its end), zero past the end.
    for (bin = 0; bin < singles; ++bin)
        ch.BinMask[bin] = ch.Mask[bin];
#if defined(__SSE2__)
    static_assert(kFullEndBin + 24 + 8 <= AC3_BLOCK_SAMPLES, "a band's fill stays within the arrays");
    for (ULONG band = singles; band < bndend; ++band)
    {
        const __m128i m = _mm_set1_epi16(ch.Mask[band]);
        for (ULONG at = 0; at < ac3::kBandSize[band]; at += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ch.BinMask + ac3::kBandStart[band] + at), m);
    }
#else
    for (bin = singles; bin < end; ++bin)
        ch.BinMask[bin] = ch.Mask[ac3::kBinToBand[bin]];
#endif
    for (bin = end; bin < ((end + 7) & ~7u); ++bin)
        ch.BinMask[bin] = 0;
}

VOID CAc3Encoder::ApplyOffset(Channel& ch, LONG lOffset)
{
    // The baps of every bin (to the end of its last vector), and the counts OffsetCost prices.
    DECLSPEC_ALIGN(16) USHORT address[8];
    ULONGLONG total = 0;
    for (ULONG v = 0; v < (ULONG(ch.EndBin) + 7) / 8; ++v)
    {
        Addresses(ch, lOffset, v, address);
        for (ULONG i = 0; i < 8; ++i)
        {
            ch.Bap[8 * v + i] = ac3::kBapTable[address[i]];
            total += m_AddressCost[address[i]];
        }
    }
    // Grouped baps are counted in mantissas, the others in bits.
    ch.Grouped[0] = ULONG(total >> 24) & 0xFFF;
    ch.Grouped[1] = ULONG(total >> 36) & 0xFFF;
    ch.Grouped[2] = ULONG(total >> 48) & 0xFFF;
    ch.SingleBits = ULONG(total & 0xFFFFFF);
}

VOID CAc3Encoder::BuildAddressCost()
{
    // LogAdd(a, p) - p depends on d = a - p alone: h(d). Two log-additions of p are h(h(d)); below the table
    // both give latab[0], above it h is the identity.
    auto h = [](LONG d) { return MaxL(d, 0) + ac3::kLogAdd[MinL((d < 0 ? -d : d) >> 1, 255)]; };
    for (LONG d = -kLogAddTwiceLow; d < kLogAddTwiceHigh; ++d)
        m_LogAddTwice[d + kLogAddTwiceLow] = SHORT(h(h(d)));
    for (ULONG a = 0; a < 64; ++a)
    {
        const UCHAR bap = ac3::kBapTable[a];
        m_AddressCost[a] = bap == 1   ? 1ull << 24
                           : bap == 2 ? 1ull << 36
                           : bap == 4 ? 1ull << 48
                                      : ULONGLONG(kMantissaBits[bap]);
    }
}

// The bit-allocation addresses of bins 8v..8v+7 under an offset, as the A/52 allocation forms them from the
// PSD and the band's masking curve; the values stay within 16 bits (PSD 0..3072, masks below 6,200, offsets
// -956..60).
inline VOID CAc3Encoder::Addresses(const Channel& ch, LONG lOffset, ULONG v, USHORT* pAddress)
{
    const LONG floor = ac3::kFloor[kFloorcod];
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i binMask = _mm_load_si128(reinterpret_cast<const __m128i*>(ch.BinMask) + v);
    const __m128i psd = _mm_load_si128(reinterpret_cast<const __m128i*>(ch.Psd) + v);
    __m128i mask = _mm_max_epi16(_mm_subs_epi16(binMask, _mm_set1_epi16(SHORT(lOffset + floor))), zero);
    mask = _mm_adds_epi16(_mm_and_si128(mask, _mm_set1_epi16(0x1FE0)), _mm_set1_epi16(SHORT(floor)));
    __m128i a = _mm_srai_epi16(_mm_subs_epi16(psd, mask), 5);
    a = _mm_min_epi16(_mm_max_epi16(a, zero), _mm_set1_epi16(63));
    _mm_store_si128(reinterpret_cast<__m128i*>(pAddress), a);
#else
    for (ULONG i = 0; i < 8; ++i)
    {
        LONG mask = LONG(ch.BinMask[8 * v + i]) - lOffset - floor;
        if (mask < 0)
            mask = 0;
        mask &= 0x1FE0;
        mask += floor;
        pAddress[i] = USHORT(MinL(63, MaxL(0, (LONG(ch.Psd[8 * v + i]) - mask) >> 5)));
    }
#endif
}

// The packed price (see m_AddressCost) of a channel's mantissas under an offset: what ApplyOffset counts,
// without writing the baps.
ULONGLONG CAc3Encoder::OffsetCost(const Channel& ch, LONG lOffset) const
{
    DECLSPEC_ALIGN(16) USHORT address[8];
    ULONGLONG total = 0;
    for (ULONG v = 0; v < (ULONG(ch.EndBin) + 7) / 8; ++v)
    {
        Addresses(ch, lOffset, v, address);
        total += m_AddressCost[address[0]] + m_AddressCost[address[1]] + m_AddressCost[address[2]] +
                 m_AddressCost[address[3]] + m_AddressCost[address[4]] + m_AddressCost[address[5]] +
                 m_AddressCost[address[6]] + m_AddressCost[address[7]];
    }
    return total;
}

ULONG CAc3Encoder::MantissaBits() const
{
    ULONG n1 = 0, n2 = 0, n4 = 0, bits = 0;
    for (ULONG c = 0; c < m_ulChannels + m_ulLfeOn; ++c)
    {
        const Channel& ch = m_Channels[c];
        n1 += ch.Grouped[0];
        n2 += ch.Grouped[1];
        n4 += ch.Grouped[2];
        bits += ch.SingleBits;
    }
    return bits + (n1 + 2) / 3 * 5 + (n2 + 2) / 3 * 7 + (n4 + 1) / 2 * 7;
}

ULONG CAc3Encoder::SideInfoBits(ULONG ulBlock) const
{
    const ULONG n = m_ulChannels;
    ULONG bits = 2 * n + 1 + 1 + (ulBlock == 0 ? 1 : 0); // blksw, dithflag, dynrnge, cplstre, cplinu
    if (m_ulAcmod == 2)
        bits += 1 + (ulBlock == 0 ? 4 : 0);
    bits += 2 * n + m_ulLfeOn + 6 * n; // chexpstr, lfeexpstr, chbwcod
    for (ULONG c = 0; c < n; ++c)
        bits += 4 + 7 * m_Channels[c].Groups + 2;
    if (m_ulLfeOn)
        bits += 4 + 14;
    bits += 1 + (ulBlock == 0 ? 11 : 0);   // baie
    bits += 1 + 6 + 7 * n + 7 * m_ulLfeOn; // snroffste
    bits += 1 + 1;                         // deltbaie, skiple
    return bits;
}

VOID CAc3Encoder::SearchOffset(LONG lBudget)
{
    const ULONG count = m_ulChannels + m_ulLfeOn;
    // The bits of the first channels never exceed those of all: a probe fails as soon as they pass the
    // budget.
    auto bitsOf = [](ULONGLONG cost) {
        const ULONG n1 = ULONG(cost >> 24) & 0xFFF, n2 = ULONG(cost >> 36) & 0xFFF,
                    n4 = ULONG(cost >> 48) & 0xFFF;
        return LONG(ULONG(cost & 0xFFFFFF) + (n1 + 2) / 3 * 5 + (n2 + 2) / 3 * 7 + (n4 + 1) / 2 * 7);
    };
    auto fits = [&](ULONG y) {
        if (lBudget < 0)
            return false;
        ULONGLONG cost = 0;
        for (ULONG c = 0; c < count; ++c)
        {
            cost += OffsetCost(m_Channels[c], (LONG(y) - 240) << 2);
            if (bitsOf(cost) > lBudget)
                return false;
        }
        return true;
    };
    ULONG lo, hi;
    if (fits(128))
    {
        lo = 128;
        hi = 256;
    }
    else
    {
        lo = 0;
        hi = 128;
    }
    for (ULONG probe = 0; probe < 7 && hi - lo > 1; ++probe)
    {
        const ULONG mid = (lo + hi) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid;
    }
    m_ulSnr = lo;
    if (lo == 0)
    {
        for (ULONG c = 0; c < count; ++c)
        {
            RtlZeroMemory(m_Channels[c].Bap, sizeof(m_Channels[c].Bap));
            m_Channels[c].Grouped[0] = m_Channels[c].Grouped[1] = m_Channels[c].Grouped[2] = 0;
            m_Channels[c].SingleBits = 0;
        }
        return;
    }
    for (ULONG c = 0; c < count; ++c)
        ApplyOffset(m_Channels[c], (LONG(lo) - 240) << 2);
}

VOID CAc3Encoder::FlushWord()
{
    const USHORT w = USHORT(m_ulAccumulator >> (m_ulBitCount - 16));
    if (m_pOut && m_ulWordPos < AC3_FRAME_WORDS)
        m_pOut[m_ulWordPos] = w;
    ++m_ulWordPos;
    m_ulBitCount -= 16;
    m_ulAccumulator &= (1u << m_ulBitCount) - 1;
}

VOID CAc3Encoder::PutBits(ULONG ulValue, ULONG ulBits)
{
    // At most 16 bits at a time; the accumulator holds fewer than 16 between calls.
    m_ulAccumulator = (m_ulAccumulator << ulBits) | (ulValue & ((1u << ulBits) - 1));
    m_ulBitCount += ulBits;
    if (m_ulBitCount >= 16)
        FlushWord();
}

VOID CAc3Encoder::WriteBlock(ULONG ulBlock, LONG lBudget)
{
    const ULONG n = m_ulChannels;
    const ULONG all = n + m_ulLfeOn;
    if (ulBlock == 0)
    {
        PutBits(0x0B77, 16);
        PutBits(0, 16); // crc1, set after block 3
        PutBits(0, 2);  // fscod 48 kHz
        PutBits(kFrameSizeCode, 6);
        PutBits(4, 5); // bsid
        PutBits(0, 3); // bsmod
        PutBits(m_ulAcmod, 3);
        if ((m_ulAcmod & 1) && m_ulAcmod != 1)
            PutBits(0, 2); // cmixlev
        if (m_ulAcmod & 4)
            PutBits(0, 2); // surmixlev
        if (m_ulAcmod == 2)
            PutBits(m_ulDsurmod, 2);
        PutBits(m_ulLfeOn, 1);
        PutBits(m_ulDialnorm, 5);
        PutBits(0, 1); // compre
        PutBits(0, 1); // langcode
        PutBits(0, 1); // audprodie
        PutBits(0, 1); // copyrightb
        PutBits(1, 1); // origbs
        PutBits(0, 3); // timecod1e, timecod2e, addbsie
    }
    for (ULONG c = 0; c < n; ++c)
        PutBits(m_Channels[c].Short, 1);
    for (ULONG c = 0; c < n; ++c)
        PutBits(m_Channels[c].Dither, 1);
    PutBits(0, 1); // dynrnge
    if (ulBlock == 0)
        PutBits(2, 2); // cplstre 1, cplinu 0
    else
        PutBits(0, 1);
    if (m_ulAcmod == 2)
    {
        if (ulBlock == 0)
            PutBits(0x10, 5); // rematstr 1, four rematflg 0
        else
            PutBits(0, 1);
    }
    for (ULONG c = 0; c < n; ++c)
        PutBits(m_Channels[c].ExpStrategy, 2);
    if (m_ulLfeOn)
        PutBits(1, 1); // lfeexpstr D15
    for (ULONG c = 0; c < n; ++c)
        PutBits(kChbwcod, 6);
    for (ULONG c = 0; c < all; ++c)
    {
        const Channel& ch = m_Channels[c];
        const SHORT* e = ch.GroupExp;
        PutBits(ULONG(e[0]), 4);
        for (ULONG g = 0; g < ch.Groups; ++g)
        {
            const ULONG d1 = ULONG(e[3 * g + 1] - e[3 * g] + 2);
            const ULONG d2 = ULONG(e[3 * g + 2] - e[3 * g + 1] + 2);
            const ULONG d3 = ULONG(e[3 * g + 3] - e[3 * g + 2] + 2);
            PutBits(25 * d1 + 5 * d2 + d3, 7);
        }
        if (c < n)
            PutBits(0, 2); // gainrng
    }
    if (ulBlock == 0)
    {
        PutBits(1, 1); // baie
        PutBits(kSdcycod, 2);
        PutBits(kFdcycod, 2);
        PutBits(kSgaincod, 2);
        PutBits(kDbpbcod, 2);
        PutBits(kFloorcod, 3);
    }
    else
    {
        PutBits(0, 1);
    }
    PutBits(1, 1); // snroffste
    PutBits(m_ulSnr >> 4, 6);
    for (ULONG c = 0; c < all; ++c)
    {
        PutBits(m_ulSnr & 15, 4);
        PutBits(kFgaincod, 3);
    }
    PutBits(0, 1); // deltbaie

    LONG remaining = lBudget - LONG(MantissaBits());
    if (remaining >= 9)
    {
        ULONG skip = ULONG(remaining - 9) / 8;
        if (skip > 511)
            skip = 511;
        remaining -= LONG(9 + 8 * skip);
        PutBits(1, 1);
        PutBits(skip, 9);
        for (ULONG i = 0; i < skip / 2; ++i)
            PutBits(0, 16);
        if (skip & 1)
            PutBits(0, 8);
    }
    else
    {
        PutBits(0, 1);
    }
    WriteMantissas();
    m_lCarry = remaining;
}

namespace
{
// One quantiser for every bap: u = (m P + Q) R, kept within [low, high] and rounded down. bap 1 to 5 (L
// levels): P 1, Q 1, R L / 2, within [0, L - 1]: ((1 + m) / 2) L truncated, the product rounded once either
// way. bap 6 and above (width w): P 32768, Q half a step of w bits, R 2^(w - 16), within the 16-bit range
// times R: the rounded-down 16-bit value shifted down to w bits, R and P being powers of two.
struct QUANTISER
{
    double p, q, r, low, high;
    USHORT mask;
};
constexpr QUANTISER Coarse(int levels)
{
    return {1.0, 1.0, levels * 0.5, 0.0, double(levels - 1), 0x7F};
}
constexpr QUANTISER Fine(int width)
{
    return {32768.0,
            Pow2(16 - width) * 0.5,
            1.0 / Pow2(16 - width),
            -32768.0 / Pow2(16 - width),
            32767.0 / Pow2(16 - width),
            USHORT((1u << width) - 1)};
}
const QUANTISER kQuantiser[16] = {
    {0, 0, 0, 0, 0, 0},
    Coarse(3),
    Coarse(5),
    Coarse(7),
    Coarse(11),
    Coarse(15),
    Fine(5),
    Fine(6),
    Fine(7),
    Fine(8),
    Fine(9),
    Fine(10),
    Fine(11),
    Fine(12),
    Fine(14),
    Fine(16),
};

// Folds the levels of each group (three or two mantissas, listed by their code index) into the code of the
// group's first mantissa; the others send nothing. An open group is completed with the middle level.
VOID FoldGroups(USHORT* pValue, UCHAR* pBits, const USHORT* pList, ULONG ulCount, ULONG ulSize,
                const USHORT* pWeight, USHORT usMiddle, UCHAR ucBits)
{
    ULONG first = 0;
    if (ulSize == 3)
    {
        for (; first + 3 <= ulCount; first += 3)
        {
            const ULONG i0 = pList[first], i1 = pList[first + 1], i2 = pList[first + 2];
            const ULONG code = pWeight[0] * ULONG(pValue[i0]) + pWeight[1] * ULONG(pValue[i1]) +
                               pWeight[2] * ULONG(pValue[i2]);
            pValue[i1] = pValue[i2] = 0;
            pValue[i0] = USHORT(code);
            pBits[i0] = ucBits;
        }
    }
    else
    {
        for (; first + 2 <= ulCount; first += 2)
        {
            const ULONG i0 = pList[first], i1 = pList[first + 1];
            const ULONG code = pWeight[0] * ULONG(pValue[i0]) + pWeight[1] * ULONG(pValue[i1]);
            pValue[i1] = 0;
            pValue[i0] = USHORT(code);
            pBits[i0] = ucBits;
        }
    }
    // The open group at the end.
    for (; first < ulCount; first += ulSize)
    {
        ULONG code = 0;
        for (ULONG k = 0; k < ulSize; ++k)
        {
            if (first + k < ulCount)
            {
                code += pWeight[k] * ULONG(pValue[pList[first + k]]);
                pValue[pList[first + k]] = 0;
            }
            else
            {
                code += pWeight[k] * ULONG(usMiddle);
            }
        }
        pValue[pList[first]] = USHORT(code);
        pBits[pList[first]] = ucBits;
    }
}
} // namespace

VOID CAc3Encoder::WriteMantissas()
{
    // Every bin gets a code in bitstream order (nothing for bap 0); a group's code takes the place of its
    // first mantissa and is complete only when its last mantissa, maybe in a later channel, is quantised.
    static const USHORT kWeight1[3] = {9, 3, 1};
    static const USHORT kWeight2[3] = {25, 5, 1};
    static const USHORT kWeight4[2] = {11, 1};
    const ULONG all = m_ulChannels + m_ulLfeOn;
    ULONG codes = 0;
    ULONGLONG lengths = 0;
    for (ULONG c = 0; c < all; ++c)
    {
        const Channel& ch = m_Channels[c];
        const ULONG end = ch.EndBin;
        USHORT* pValue = m_CodeValue + codes;
        UCHAR* pBits = m_CodeBits + codes;
        ULONG bin = 0;
#if defined(__SSE2__)
        for (; bin + 2 <= end; bin += 2)
        {
            const QUANTISER& k0 = kQuantiser[ch.Bap[bin]];
            const QUANTISER& k1 = kQuantiser[ch.Bap[bin + 1]];
            const __m128d m = _mm_mul_pd(_mm_loadu_pd(ch.Coef + bin),
                                         _mm_set_pd(kPow2[ch.Exp[bin + 1]], kPow2[ch.Exp[bin]]));
            __m128d u = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(m, _mm_set_pd(k1.p, k0.p)), _mm_set_pd(k1.q, k0.q)),
                                   _mm_set_pd(k1.r, k0.r));
            u = _mm_min_pd(_mm_max_pd(u, _mm_set_pd(k1.low, k0.low)), _mm_set_pd(k1.high, k0.high));
            __m128i v = _mm_cvttpd_epi32(u);
            const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(v), u); // rounded down
            v = _mm_add_epi32(v, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0)));
            pValue[bin] = USHORT(ULONG(_mm_cvtsi128_si32(v)) & k0.mask);
            pValue[bin + 1] = USHORT(ULONG(_mm_cvtsi128_si32(_mm_srli_si128(v, 4))) & k1.mask);
            pBits[bin] = kMantissaBits[ch.Bap[bin]];
            pBits[bin + 1] = kMantissaBits[ch.Bap[bin + 1]];
        }
#endif
        for (; bin < end; ++bin)
        {
            const ULONG bap = ch.Bap[bin];
            const QUANTISER& k = kQuantiser[bap];
            const double m = ch.Coef[bin] * kPow2[ch.Exp[bin]];
            double u = (m * k.p + k.q) * k.r;
            u = u < k.low ? k.low : u;
            u = u > k.high ? k.high : u;
            LONG v = LONG(u);
            v -= double(v) > u ? 1 : 0; // rounded down
            pValue[bin] = USHORT(ULONG(v) & k.mask);
            pBits[bin] = kMantissaBits[bap];
        }
        // Every code goes on its list (bap 1, 2, 4, or the unused fourth), the lists' lengths kept in one
        // word.
        for (bin = 0; bin < end; ++bin, ++codes)
        {
            const ULONG list = kGroupListOf[ch.Bap[bin]];
            m_GroupList[list][(lengths >> (16 * list)) & 0xFFFF] = USHORT(codes);
            lengths += 1ull << (16 * list);
        }
    }
    const ULONG n1 = ULONG(lengths) & 0xFFFF, n2 = ULONG(lengths >> 16) & 0xFFFF,
                n4 = ULONG(lengths >> 32) & 0xFFFF;
    FoldGroups(m_CodeValue, m_CodeBits, m_GroupList[0], n1, 3, kWeight1, 1, 5);
    FoldGroups(m_CodeValue, m_CodeBits, m_GroupList[1], n2, 3, kWeight2, 2, 7);
    FoldGroups(m_CodeValue, m_CodeBits, m_GroupList[2], n4, 2, kWeight4, 5, 7);

    // Then the bits, as PutBits writes them, into whole words. With t bits written in all, the last whole
    // word sits just above the t mod 16 newest bits of the accumulator; it is stored at slot t / 16 after
    // every code (slot 0 before the first word is complete), so only the running count and the accumulator
    // carry from one code to the next.
    ULONGLONG acc = m_ulAccumulator;
    ULONG total = m_ulBitCount;
    for (ULONG i = 0; i < codes; ++i)
    {
        acc = (acc << m_CodeBits[i]) | m_CodeValue[i];
        total += m_CodeBits[i];
        m_Words[total >> 4] = USHORT(acc >> (total & 15));
    }
    const ULONG words = total >> 4, bits = total & 15;
    for (ULONG i = 1; i <= words; ++i, ++m_ulWordPos)
    {
        if (m_pOut && m_ulWordPos < AC3_FRAME_WORDS)
            m_pOut[m_ulWordPos] = m_Words[i];
    }
    m_ulAccumulator = ULONG(acc) & ((1u << bits) - 1);
    m_ulBitCount = bits;
}

VOID CAc3Encoder::FinishFrame(ULONG ulBlock)
{
    // crc1 makes the CRC of words 1..799 zero; block 3 normally ends past word 800.
    if (!m_bCrc1Done && (m_ulWordPos >= 800 || ulBlock == AC3_BLOCKS_PER_FRAME - 1))
    {
        if (ulBlock == AC3_BLOCKS_PER_FRAME - 1)
            PadFrame();
        if (m_pOut)
        {
            m_pOut[1] = 0;
            m_pOut[1] = USHORT(CrcMultiply(Crc16(m_pOut + 2, 798), m_ulCrc1Step));
        }
        m_bCrc1Done = TRUE;
    }
    if (ulBlock != AC3_BLOCKS_PER_FRAME - 1)
        return;
    PadFrame();
    // crc2 over words 800..1278 makes the CRC of words 800..1279 zero.
    if (m_pOut && m_ulWordPos == AC3_FRAME_WORDS)
        m_pOut[AC3_FRAME_WORDS - 1] = USHORT(Crc16(m_pOut + 800, AC3_FRAME_WORDS - 801));
    m_lCarry = 0;
}

VOID CAc3Encoder::PadFrame()
{
    if (m_ulWordPos >= AC3_FRAME_WORDS)
        return;
    LONG pad = LONG(AC3_FRAME_WORDS * 16) - 18 - LONG(BitPosition());
    while (pad > 0)
    {
        const ULONG bits = pad > 16 ? 16 : ULONG(pad);
        PutBits(0, bits);
        pad -= LONG(bits);
    }
    PutBits(0, 2);  // auxdatae, crcrsv
    PutBits(0, 16); // crc2
}
