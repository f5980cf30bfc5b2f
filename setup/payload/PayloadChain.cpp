/*
 * Parses the payload from its end by lowering a single position, m_uPos, past each block it
 * accepts. The reads must follow the order of the Step values, and each success unlocks the next.
 * A failure moves the reader to Done, where ReadNextEntry answers End, so callers must act on the
 * first error they get. Returned data pointers refer into the caller's image, which the reader
 * neither copies nor owns.
 */
#include "PayloadChain.h"

#include <cstring>

#include "ZipArchive.h"

namespace
{
char ToUpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
} // namespace

bool CPayloadReader::ReadU32(uint32_t& uValue)
{
    // Tested before subtracting, because m_uPos is unsigned and would wrap. At position 100 the
    // number occupies bytes 96 to 99.
    if (m_uPos < 4)
        return false;
    m_uPos -= 4;
    const uint8_t* p = m_pImage + m_uPos;
    uValue = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
             (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

bool CPayloadReader::ReadBlock(uint32_t uLength, const uint8_t*& pBlock)
{
    if (uLength > m_uPos)
        return false;
    m_uPos -= uLength;
    pBlock = m_pImage + m_uPos;
    return true;
}

PayloadResult CPayloadReader::ReadMagic()
{
    if (m_step != Step::Magic)
        return Fail(PayloadResult::OutOfOrder);
    if (m_uPos < kPayloadMagicLength)
        return Fail(PayloadResult::BadMagic);
    const uint8_t* p = m_pImage + m_uPos - kPayloadMagicLength;
    for (std::size_t i = 0; i < kPayloadMagicLength; ++i)
    {
        // Only the file's byte is folded, which works because kPayloadMagic is itself upper case.
        if (ToUpperAscii(static_cast<char>(p[i])) != kPayloadMagic[i])
            return Fail(PayloadResult::BadMagic);
    }
    m_uPos -= kPayloadMagicLength;
    m_step = Step::Ini;
    return PayloadResult::Ok;
}

// Reads backwards: name length, name, data length, data. An 8-byte name with 100 data bytes lowers
// the position by 4 + 8 + 4 + 100 = 116. The caller's entry is filled only after all checks pass,
// so a failure leaves it unchanged.
PayloadResult CPayloadReader::ReadEntry(PAYLOAD_ENTRY& entry, bool bCheckTotal)
{
    uint32_t uNameLength = 0;
    uint32_t uDataLength = 0;
    const uint8_t* pName = nullptr;
    const uint8_t* pData = nullptr;
    if (!ReadU32(uNameLength) || !ReadBlock(uNameLength, pName) || !ReadU32(uDataLength))
        return Fail(PayloadResult::OutOfBounds);
    if (bCheckTotal && uDataLength > m_uRemaining)
        return Fail(PayloadResult::OverTotal);
    if (!ReadBlock(uDataLength, pData))
        return Fail(PayloadResult::OutOfBounds);
    entry.strName.assign(reinterpret_cast<const char*>(pName), uNameLength);
    entry.pData = pData;
    entry.uSize = uDataLength;
    // Cannot wrap, given the check above. An empty entry leaves the total alone but still uses 8
    // bytes or more, so repeated reads must end.
    if (bCheckTotal)
        m_uRemaining -= uDataLength;
    return PayloadResult::Ok;
}

PayloadResult CPayloadReader::ReadIniEntry(PAYLOAD_ENTRY& entry)
{
    if (m_step != Step::Ini)
        return Fail(PayloadResult::OutOfOrder);
    PayloadResult result = ReadEntry(entry, false);
    if (result == PayloadResult::Ok)
        m_step = Step::Total;
    return result;
}

PayloadResult CPayloadReader::ReadTotal()
{
    if (m_step != Step::Total)
        return Fail(PayloadResult::OutOfOrder);
    if (!ReadU32(m_uRemaining))
        return Fail(PayloadResult::OutOfBounds);
    m_step = Step::Entries;
    return PayloadResult::Ok;
}

PayloadResult CPayloadReader::ReadNextEntry(PAYLOAD_ENTRY& entry)
{
    if (m_step == Step::Done)
        return PayloadResult::End;
    if (m_step != Step::Entries)
        return Fail(PayloadResult::OutOfOrder);
    // Goes through Fail so that the reader closes and later calls also return End.
    if (m_uRemaining == 0)
        return Fail(PayloadResult::End);
    return ReadEntry(entry, true);
}

bool IsSafeEntryName(const std::string& strName)
{
    if (strName.empty() || strName.size() > 255)
        return false;
    if (strName.find_first_of("/\\") != std::string::npos)
        return false;
    // A name is refused both when the check throws and when it returns a different spelling.
    try
    {
        // One name part under the same rules as an archive member's path.
        return CZipArchive::SafeRelativePath(strName) == strName;
    }
    catch (const CZipException&)
    {
        return false;
    }
}
