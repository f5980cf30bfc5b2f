/*
 * Turns filter kernels and block settings into the bytes of a filter-table file. ScaleFor picks
 * one exponent for a set of kernels and Quantize applies it; EncodeBlock then fills the fixed
 * fields and packs the kernels that are present as a variable-width bit stream. EncodeFile runs
 * one scrambler over the blocks in turn, so their order affects the bytes, and WriteFile stores
 * the result.
 */
#include "FilterTableWriter.h"

#include "FilterTableFormat.h"

#include <cmath>
#include <cstdio>

namespace filtertable
{
namespace
{
// Appends fields least significant bit first, adding a byte to the vector when one is needed. A 3
// in 5 bits followed by a 1 in 3 bits gives the byte 0x23. It holds a reference, so the vector
// must outlive it, and nothing else may append while a byte is half full.
class BitWriter
{
  public:
    explicit BitWriter(std::vector<uint8_t>& out) : m_out(out) {}
    // Takes the low bits of value, so a negative sample cast to uint32_t is stored in two's
    // complement. Zero bits write nothing.
    void Put(uint32_t value, unsigned bits)
    {
        for (unsigned k = 0; k < bits; k++)
        {
            if (m_bit == 0)
                m_out.push_back(0);
            if ((value >> k) & 1)
                m_out.back() |= uint8_t(1u << m_bit);
            m_bit = (m_bit + 1) & 7;
        }
    }

  private:
    std::vector<uint8_t>& m_out;
    unsigned m_bit = 0;
};

void PutS16(std::vector<uint8_t>& b, size_t at, int16_t v)
{
    b[at] = uint8_t(uint16_t(v) & 0xFF);
    b[at + 1] = uint8_t(uint16_t(v) >> 8);
}

// One partition: 32 groups of a 5-bit width and 16 samples of min(w, w_max) bits (the low bits dropped
// when the group needs more than w_max).
void PutPartition(BitWriter& w, const int32_t* h, unsigned widthMax)
{
    for (unsigned g = 0; g < 32; g++)
    {
        unsigned width = 0;
        for (unsigned k = 0; k < 16; k++)
            width = std::max(width, SignedWidth(h[g * 16 + k]));
        // The width field has 5 bits, so 32 can't be stored.
        if (width > 31)
            width = 31;
        // The full width is stored even when fewer bits follow, so a reader can work out the
        // shift. With width 18 and a maximum of 16, 100000 is stored as 25000, shifted by 2. A
        // group of zeros takes just these 5 bits.
        w.Put(width, 5);
        unsigned bits = std::min(width, widthMax);
        unsigned shift = width - bits;
        for (unsigned k = 0; k < 16; k++)
            w.Put(uint32_t(h[g * 16 + k] >> shift), bits);
    }
}
} // namespace

// Finds the smallest two's complement width by trying each in turn: -8 to 7 need at most 4 bits, 8
// needs 5. Width 32 needs no test, since it holds any int32_t.
unsigned SignedWidth(int32_t v)
{
    if (v == 0)
        return 0;
    unsigned n = 1;
    while (n < 32 && (v < -(int64_t(1) << (n - 1)) || v > (int64_t(1) << (n - 1)) - 1))
        n++;
    return n;
}

// Presence is judged by the left-ear vector, and for L and R by L alone, so the matching vectors
// must be filled too. PutPartition reads through bare pointers: a long filter needs 6144 samples
// per ear, a direct one 1024.
std::vector<uint8_t> EncodeBlock(const BlockSpec& s)
{
    std::vector<uint8_t> b(FILTER_BODY_STREAM + s.skip, 0);
    b[FILTER_HEADER_FORMAT] = s.format;
    b[FILTER_HEADER_ROOM] = s.roomKey;
    b[FILTER_HEADER_RATE] = s.rateCode;
    uint8_t flags = 0;
    if (!s.longFilter[0].empty())
        flags |= FILTER_FLAG_LONG;
    if (!s.direct[0][0].empty())
        flags |= FILTER_FLAG_DIRECT_LR;
    if (!s.direct[1][0].empty())
        flags |= FILTER_FLAG_DIRECT_C;
    if (!s.direct[3][0].empty())
        flags |= FILTER_FLAG_DIRECT_LS;
    if (!s.direct[4][0].empty())
        flags |= FILTER_FLAG_DIRECT_RS;
    b[FILTER_BODY_FLAGS] = flags;
    b[FILTER_BODY_WIDTH] = s.widthMax;
    b[FILTER_BODY_SCALE] = s.scaleExponent;
    for (int k = 0; k < 5; k++)
        PutS16(b, FILTER_BODY_SENDS + 2 * k, s.sendGains[k]);
    for (int j = 0; j < 12; j++)
        PutS16(b, FILTER_BODY_BINS + 2 * j, s.binCounts[j]);
    for (int k = 0; k < 10; k++)
        PutS16(b, FILTER_BODY_MATRIX + 2 * k, s.matrix[k]);
    b[FILTER_BODY_SKIP] = s.skip;
    // Created once the fixed part and the skipped bytes exist, because the stream is appended
    // behind them.
    BitWriter w(b);
    if (flags & FILTER_FLAG_LONG)
        for (int e = 0; e < 2; e++)
            for (int j = 0; j < 12; j++)
                PutPartition(w, s.longFilter[e].data() + 512 * j, s.widthMax);
    const uint8_t inputFlag[5] = {FILTER_FLAG_DIRECT_LR, FILTER_FLAG_DIRECT_C, FILTER_FLAG_DIRECT_LR,
                                  FILTER_FLAG_DIRECT_LS, FILTER_FLAG_DIRECT_RS};
    for (int k = 0; k < 5; k++)
        if (flags & inputFlag[k])
            for (int e = 0; e < 2; e++)
                for (int p = 0; p < 2; p++)
                    PutPartition(w, s.direct[k][e].data() + 512 * p, s.widthMax);
    // The size covers the header as well and is known only after the stream is complete, so it is
    // filled in last, low byte first.
    uint32_t size = uint32_t(b.size());
    for (int k = 0; k < 4; k++)
        b[FILTER_HEADER_SIZE + k] = uint8_t(size >> (8 * k));
    return b;
}

std::vector<uint8_t> EncodeFile(const std::vector<std::vector<uint8_t>>& blocks)
{
    // The bytes before the tables are not read; a recognisable filler.
    std::vector<uint8_t> out(FILTER_TABLE_OFFSET);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(i * 7);
    // Declared outside the loop so that its state carries on from one block to the next.
    CFilterTableScrambler stream;
    for (const std::vector<uint8_t>& block : blocks)
    {
        // Apply works in place, so it gets a copy and the caller's block stays unscrambled.
        std::vector<uint8_t> b = block;
        stream.Apply(b.data(), b.size());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even when the write failed.
    return std::fclose(f) == 0 && ok;
}

uint8_t ScaleFor(const std::vector<const std::vector<double>*>& kernels)
{
    double peak = 0;
    for (const std::vector<double>* k : kernels)
        for (double v : *k)
            peak = std::max(peak, std::fabs(v));
    // Silent kernels would divide by zero below; any exponent suits them.
    if (peak == 0)
        return 1;
    // max x 2^(e-1) <= 32767
    int e = 1 + int(std::floor(std::log2(32767.0 / peak)));
    return uint8_t(std::max(0, std::min(255, e)));
}

std::vector<int32_t> Quantize(const std::vector<double>& h, uint8_t e)
{
    std::vector<int32_t> q(h.size());
    double scale = std::ldexp(1.0, int(e) - 1);
    for (size_t i = 0; i < h.size(); i++)
        q[i] = int32_t(std::lround(h[i] * scale));
    return q;
}

} // namespace filtertable
