// Writes filter-table files in the layout the driver's loader reads: 13 blocks from the fixed offset,
// scrambled by the running stream. Kernels are given as integers with the block's scale exponent e (a
// sample's value is its integer x 2^-(e-1)).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace filtertable
{

struct BlockSpec
{
    uint8_t format = 2;
    uint8_t roomKey = 1;
    uint8_t rateCode = 0;  // 0 48000, 1 44100, 2 32000, 3 22050, 16 192000, 17 96000, 0xFF any
    uint8_t widthMax = 16; // maximum stored sample width
    uint8_t scaleExponent = 16;
    int16_t sendGains[5] = {};  // 2^-14, L C R Ls Rs
    int16_t binCounts[12] = {}; // per long partition, non-increasing
    int16_t matrix[10] = {};    // 2^-14, (left, right) of L C R Ls Rs
    uint8_t skip = 0;           // N: N + 1 unused bytes before the bit stream
    // Present filters: the long filter (12 x 512 taps per ear) and the direct filters (2 x 512 per ear) of
    // L and R (both or neither), C, Ls, Rs. Empty vectors mean absent.
    std::vector<int32_t> longFilter[2];
    std::vector<int32_t> direct[5][2];
};

// Width of the signed field that holds v (0 for 0).
unsigned SignedWidth(int32_t v);
// The unscrambled block (header included).
std::vector<uint8_t> EncodeBlock(const BlockSpec& spec);
// The whole file: filler up to the offset, then the blocks scrambled by one stream.
std::vector<uint8_t> EncodeFile(const std::vector<std::vector<uint8_t>>& blocks);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The designed set of 13 blocks (model in FilterTableDesign.cpp).
std::vector<std::vector<uint8_t>> DesignedBlocks();
// Float kernel samples to integers with the exponent that fits the largest into 16 bits.
uint8_t ScaleFor(const std::vector<const std::vector<double>*>& kernels);
std::vector<int32_t> Quantize(const std::vector<double>& h, uint8_t scaleExponent);

} // namespace filtertable
