// The filter-table file of the stereo virtualiser ("HviFltr.dll" in "\SystemRoot\System\"): from a fixed
// offset, 13 blocks, each an 11-byte header and its body, every byte scrambled by one running stream. Shared
// by the driver's loader and the tool that writes these files.
#pragma once

#include <ntddk.h>

enum : ULONG
{
    FILTER_TABLE_OFFSET = 24752,
    FILTER_TABLE_BLOCKS = 13,
    FILTER_TABLE_HEADER = 11,
    // Largest block the loader takes: the body of a block with every filter at full width is about 60 KB.
    FILTER_TABLE_MAX_BLOCK = 1u << 20,
    FILTER_TABLE_KEY_LENGTH = 29,
    FILTER_TABLE_FORMAT = 2,

    // Header offsets.
    FILTER_HEADER_FORMAT = 0,
    FILTER_HEADER_SIZE = 1, // u32 little-endian, header included
    FILTER_HEADER_ROOM = 9,
    FILTER_HEADER_RATE = 10,

    // Body offsets (from the block's start).
    FILTER_BODY_FLAGS = 11,
    FILTER_BODY_WIDTH = 12,
    FILTER_BODY_SCALE = 13,
    FILTER_BODY_SENDS = 14,  // five s16, 2^-14
    FILTER_BODY_BINS = 24,   // twelve s16
    FILTER_BODY_MATRIX = 48, // ten s16, 2^-14: (left, right) of L, C, R, Ls, Rs
    FILTER_BODY_SKIP = 69,   // N: N + 1 unused bytes follow, then the kernel bit stream
    FILTER_BODY_STREAM = 71, // + N

    // Flags.
    FILTER_FLAG_LONG = 0x01,
    FILTER_FLAG_DIRECT_LR = 0x02,
    FILTER_FLAG_DIRECT_C = 0x04,
    FILTER_FLAG_DIRECT_LS = 0x08,
    FILTER_FLAG_DIRECT_RS = 0x10,

    FILTER_PARTITION = 512,
    FILTER_GROUP = 16,
    FILTER_LONG_PARTITIONS = 12,
    FILTER_DIRECT_PARTITIONS = 2,
    FILTER_INPUTS = 5, // L, C, R, Ls, Rs
};

// Rate codes of the header; 0xFF serves any rate.
inline LONG FilterTableRate(UCHAR bCode)
{
    switch (bCode)
    {
    case 0:
        return 48000;
    case 1:
        return 44100;
    case 2:
        return 32000;
    case 3:
        return 22050;
    case 16:
        return 192000;
    case 17:
        return 96000;
    case 0xFF:
        return -1;
    default:
        return 0; // unusable
    }
}

// The block size of an (unscrambled) header: u32 little-endian at byte 1.
inline ULONG FilterBlockSize(const UCHAR* pbHeader)
{
    const UCHAR* pb = pbHeader + FILTER_HEADER_SIZE;
    return pb[0] | (static_cast<ULONG>(pb[1]) << 8) | (static_cast<ULONG>(pb[2]) << 16) |
           (static_cast<ULONG>(pb[3]) << 24);
}

// The scrambling text. It only scrambles (the files are not secret); the writer and the loader share it.
inline constexpr char kFilterTableKey[FILTER_TABLE_KEY_LENGTH + 1] = "HVPHONE-FILTER-TABLES-KEY-v01";

// One running stream over all blocks: byte ^= (c + key[i]) mod 256, then i advances; past the last key
// character i returns to 0 and c increases.
struct CFilterTableScrambler
{
    ULONG ulIndex = 0;
    UCHAR bCounter = 0;

    void Apply(UCHAR* pb, SIZE_T cb)
    {
        for (SIZE_T k = 0; k < cb; k++)
        {
            pb[k] ^= static_cast<UCHAR>(bCounter + static_cast<UCHAR>(kFilterTableKey[ulIndex]));
            if (++ulIndex == FILTER_TABLE_KEY_LENGTH)
            {
                ulIndex = 0;
                bCounter++;
            }
        }
    }
};
