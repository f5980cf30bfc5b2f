/*
 * Loads a fixed number of size-prefixed blocks from one file and decodes packed samples out of
 * them. LoadFromFile reads and unscrambles block after block, keeping the set only when it is
 * complete, and CopyTables lends out the pointers, which stay valid until FreeTables or the
 * destructor runs. A CFilterBlock wraps one such pointer with its size, and CKernelBitReader pulls
 * bit fields through it, so running past the end of a block yields zero bits.
 */
#include "FilterTableLoader.h"

#include <string.h>

#include "EngineObject.h"
#include "FileReader.h"

void* CFilterTableLoader::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CFilterTableLoader::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

CFilterTableLoader::CFilterTableLoader() : m_apBlocks{} {}

CFilterTableLoader::~CFilterTableLoader()
{
    FreeTables();
}

void CFilterTableLoader::FreeTables()
{
    for (ULONG i = 0; i < FILTER_TABLE_BLOCKS; i++)
    {
        if (m_apBlocks[i])
        {
            FreeAligned(m_apBlocks[i]);
            m_apBlocks[i] = nullptr;
        }
    }
}

ULONG CFilterTableLoader::LoadFromFile(PCSTR pszName)
{
    PAGED_CODE();
    // Block 0 stands for the whole set: a failed load frees what it had stored, so a non-null
    // first entry means a complete one.
    if (m_apBlocks[0])
    {
        return 1;
    }
    CHAR szPath[128] = "System\\";
    SIZE_T cchFolder = strlen(szPath);
    if (!pszName || strlen(pszName) + cchFolder >= sizeof(szPath))
    {
        return 0;
    }
    memcpy(szPath + cchFolder, pszName, strlen(pszName) + 1);

    CFileReader file;
    if (!file.Open(szPath, 1, 1))
    {
        return 0;
    }
    // The sizes in the headers are outside input: every block must lie inside the file, hold at least its
    // header and at most FILTER_TABLE_MAX_BLOCK bytes, and every read must deliver what it asked for.
    const LONGLONG llFileSize = file.Seek(0, 2);
    // Finding the size left the position at the end of the file, so it has to be moved back to the
    // first block.
    ULONG ulOk =
        llFileSize >= FILTER_TABLE_OFFSET && file.Seek(FILTER_TABLE_OFFSET, 0) == FILTER_TABLE_OFFSET;
    LONGLONG llPosition = FILTER_TABLE_OFFSET;
    CFilterTableScrambler stream;
    for (ULONG i = 0; ulOk && i < FILTER_TABLE_BLOCKS; i++)
    {
        UCHAR abHeader[FILTER_TABLE_HEADER];
        ULONG ulRead = 0;
        if (!file.Read(abHeader, sizeof(abHeader), &ulRead) || ulRead != sizeof(abHeader))
        {
            ulOk = 0;
            break;
        }
        // One scrambler object is given the bytes in file order. The header comes first because
        // the block's size must be readable before its body can be allocated.
        stream.Apply(abHeader, sizeof(abHeader));
        ULONG ulSize = FilterBlockSize(abHeader);
        // A size below the header would make ulBody wrap to a huge unsigned count. The end of the
        // block is computed in 64 bits, so that sum cannot wrap.
        if (ulSize < FILTER_TABLE_HEADER || ulSize > FILTER_TABLE_MAX_BLOCK ||
            llPosition + ulSize > llFileSize)
        {
            ulOk = 0;
            break;
        }
        UCHAR* pBlock = static_cast<UCHAR*>(AllocateEngineObject(ulSize));
        if (!pBlock)
        {
            ulOk = 0;
            break;
        }
        // Stored before the body is read, so that FreeTables finds and releases this block if the
        // read fails.
        m_apBlocks[i] = pBlock;
        memcpy(pBlock, abHeader, sizeof(abHeader));
        ULONG ulBody = ulSize - FILTER_TABLE_HEADER;
        if (ulBody)
        {
            if (!file.Read(pBlock + FILTER_TABLE_HEADER, ulBody, &ulRead) || ulRead != ulBody)
            {
                ulOk = 0;
                break;
            }
            stream.Apply(pBlock + FILTER_TABLE_HEADER, ulBody);
        }
        llPosition += ulSize;
    }
    file.Close();
    if (!ulOk)
    {
        FreeTables();
    }
    return ulOk;
}

ULONG CFilterTableLoader::CopyTables(const UCHAR** ppDestination) const
{
    for (ULONG i = 0; i < FILTER_TABLE_BLOCKS; i++)
    {
        ppDestination[i] = nullptr;
    }
    if (!m_apBlocks[0])
    {
        return 0;
    }
    for (ULONG i = 0; i < FILTER_TABLE_BLOCKS; i++)
    {
        ppDestination[i] = m_apBlocks[i];
    }
    return 1;
}

CFilterBlock::CFilterBlock(const UCHAR* pBlock) : m_pb(pBlock), m_ulSize(0)
{
    if (pBlock)
    {
        // The loader checked the size against the file and the cap.
        m_ulSize = FilterBlockSize(pBlock);
    }
}

BOOL CFilterBlock::HeaderUsable() const
{
    return m_ulSize >= FILTER_TABLE_HEADER && Byte(FILTER_HEADER_FORMAT) == FILTER_TABLE_FORMAT &&
           FilterTableRate(Byte(FILTER_HEADER_RATE)) != 0;
}

ULONG CKernelBitReader::Unsigned(ULONG ulBits)
{
    ULONG v = 0;
    for (ULONG k = 0; k < ulBits; k++)
    {
        ULONGLONG b = m_ullBit++;
        // An index too large for 32 bits becomes 0xFFFFFFFF, which is beyond the largest possible
        // block, so Byte returns 0 instead of wrapping round to the start.
        ULONG ulByte = b / 8 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(b / 8);
        v |= static_cast<ULONG>((m_Block.Byte(ulByte) >> (b & 7)) & 1) << k;
    }
    return v;
}

LONG CKernelBitReader::Signed(ULONG ulBits)
{
    if (ulBits == 0)
    {
        return 0;
    }
    ULONG v = Unsigned(ulBits);
    // The 3-bit field 101 is 5 unsigned; its top bit is set, so it becomes -3. A 32-bit field is
    // full width already, and shifting by 32 would be undefined.
    if (ulBits < 32 && (v & (1u << (ulBits - 1))))
    {
        v |= ~((1u << ulBits) - 1);
    }
    return static_cast<LONG>(v);
}

void CKernelBitReader::ExpandPartition(ULONG ulWidthMax, float fScale, float* pfOut)
{
    for (ULONG g = 0; g < FILTER_PARTITION / FILTER_GROUP; g++)
    {
        // Widths above ulWidthMax turn into a scale: with a maximum of 16, a width of 18 reads 16
        // bits per sample and multiplies by 4. Width 0 gives 16 zeros and takes no further bits.
        ULONG w = Unsigned(5);
        ULONG ulBits = w < ulWidthMax ? w : ulWidthMax;
        ULONG ulShift = w > ulWidthMax ? w - ulWidthMax : 0;
        for (ULONG k = 0; k < FILTER_GROUP; k++)
        {
            LONGLONG v = static_cast<LONGLONG>(Signed(ulBits)) * (1ll << ulShift);
            pfOut[g * FILTER_GROUP + k] = static_cast<float>(v) * fScale;
        }
    }
}
