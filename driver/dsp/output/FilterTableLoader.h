// The stereo virtualiser's filter tables: the 13 blocks of the filter-table file, read once at the
// engine's start, unscrambled and kept whole (header included). A file that does not hold 13 well-formed
// blocks is refused whole.
#pragma once

#include "FilterTableFormat.h"

class CFilterTableLoader
{
  public:
    CFilterTableLoader();
    ~CFilterTableLoader();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // Reads "\SystemRoot\System\" + name; 1 when all 13 blocks came (or were loaded before), else 0 with
    // nothing kept. PASSIVE_LEVEL.
    ULONG LoadFromFile(PCSTR pszName);
    // Copies the 13 block pointers (shared, not duplicated); 0 with the destination cleared when nothing
    // is loaded.
    ULONG CopyTables(const UCHAR** ppDestination) const;
    void FreeTables();

  private:
    UCHAR* m_apBlocks[FILTER_TABLE_BLOCKS];
};

// Bounded access to one block: bytes beyond its size read as 0.
class CFilterBlock
{
  public:
    explicit CFilterBlock(const UCHAR* pBlock);
    ULONG Size() const { return m_ulSize; }
    UCHAR Byte(ULONG ulOffset) const { return ulOffset < m_ulSize ? m_pb[ulOffset] : 0; }
    SHORT S16(ULONG ulOffset) const
    {
        return static_cast<SHORT>(Byte(ulOffset) | (static_cast<USHORT>(Byte(ulOffset + 1)) << 8));
    }
    // Format byte 2 and a rate code of the table.
    BOOL HeaderUsable() const;

  private:
    const UCHAR* m_pb;
    ULONG m_ulSize;
};

// The kernel bit stream of a block: fields least significant bit first, sign-extended.
class CKernelBitReader
{
  public:
    CKernelBitReader(const CFilterBlock& block, ULONG ulByteOffset)
        : m_Block(block), m_ullBit(static_cast<ULONGLONG>(ulByteOffset) * 8)
    {
    }
    ULONG Unsigned(ULONG ulBits);
    LONG Signed(ULONG ulBits);
    // One partition of 512 samples, each x fScale (32 groups of a 5-bit width and 16 samples).
    void ExpandPartition(ULONG ulWidthMax, float fScale, float* pfOut);

  private:
    const CFilterBlock& m_Block;
    ULONGLONG m_ullBit;
};
