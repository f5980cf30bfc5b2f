// The settings file reader: the plain file or the scrambled copy, [VERSION], [HALVORA] and the device's
// sections of value lines, written under the driver key's Settings subkey.
#include "SettingsFile.h"

#include "Settings.h"
#include "SettingNames.h"
#include "PoolTag.h"

#include <stdunk.h>

namespace
{

// Pool tags as the tools show them: "PINI" and " INI".
const ULONG kTagReader = PoolTag("PINI");
// Tags the line buffer, the read cache and the value records; each free must pass the same tag as
// its allocation.
const ULONG kTagLine = PoolTag(" INI");

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A comma counts the same as a blank, and callers skip whole runs of separators, so "1,,2" holds
// two tokens and no empty one.
bool IsTokenSeparator(char c)
{
    return c == ' ' || c == '\t' || c == ',';
}

// A semicolon starts a comment even in the middle of a text value.
bool IsLineEnd(char c)
{
    return c == '\r' || c == ';';
}

// Returns -1 for anything that is not a hex digit, since 0 is a valid digit; callers test the
// sign.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

char ToLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

ULONG StringLength(const char* psz)
{
    ULONG cch = 0;
    while (psz[cch])
    {
        cch++;
    }
    return cch;
}

// "[" name followed by the given character, at the start of the line.
bool MatchBracketName(const char* pLine, LONG lLength, const char* pszName, char cAfter)
{
    // The two extra characters are the bracket and cAfter, so "[VERSION]" needs a length of at
    // least 9. The name is compared with case, and the bracket must be in the first column.
    const ULONG cchName = StringLength(pszName);
    if (lLength < LONG(cchName + 2) || pLine[0] != '[')
    {
        return false;
    }
    for (ULONG i = 0; i < cchName; i++)
    {
        if (pLine[1 + i] != pszName[i])
        {
            return false;
        }
    }
    return pLine[1 + cchName] == cAfter;
}

// Fills exactly cDigits characters from the right, so short values get leading zeros and higher
// bits are dropped. It writes no terminator, which lets it patch the middle of a string.
void WriteHex(char* p, ULONG ulValue, int cDigits)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = cDigits - 1; i >= 0; i--)
    {
        p[i] = kDigits[ulValue & 0xF];
        ulValue >>= 4;
    }
}

} // namespace

// Allocates nothing, so construction cannot fail; AllocateLineBuffer must succeed before a file is
// opened and read.
CSettingsFile::CSettingsFile(PDEVICE_OBJECT DeviceObject)
    : m_hFile(nullptr), m_IoStatus(), m_pLine(nullptr), m_szSection(), m_lCurrent(0), m_lStart(0),
      m_lEnd(MAXLONG), m_pDeviceObject(DeviceObject), m_bPlain(1), m_pCache(nullptr), m_llCacheOffset(0),
      m_ulCacheBytes(0), m_pValue(nullptr)
{
}

CSettingsFile::~CSettingsFile()
{
    Release();
}

// Allocates just the buffers that are still missing, so a repeated call is harmless. After a
// partial failure the buffers that were obtained stay in the members until Release frees them.
NTSTATUS CSettingsFile::AllocateLineBuffer()
{
    PAGED_CODE();
    if (!m_pLine)
    {
        m_pLine = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, SETTINGS_FILE_LINE_BUFFER, kTagLine));
    }
    if (!m_pCache)
    {
        m_pCache = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, CACHE_BYTES, kTagLine));
    }
    if (!m_pValue)
    {
        m_pValue =
            static_cast<SETTINGS_VALUE*>(ExAllocatePoolWithTag(PagedPool, sizeof(SETTINGS_VALUE), kTagLine));
    }
    if (!m_pLine || !m_pCache || !m_pValue)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Each pointer is cleared after its free, so the destructor may run this again after an explicit
// call.
void CSettingsFile::Release()
{
    Close();
    if (m_pLine)
    {
        ExFreePoolWithTag(m_pLine, kTagLine);
        m_pLine = nullptr;
    }
    if (m_pCache)
    {
        ExFreePoolWithTag(m_pCache, kTagLine);
        m_pCache = nullptr;
    }
    if (m_pValue)
    {
        ExFreePoolWithTag(m_pValue, kTagLine);
        m_pValue = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Text helpers.

ULONG CSettingsFile::ParseNumber(const char* pszText, ULONG cchText)
{
    // Parsing stops at the first character that is not a digit: "12ab" gives 12, "0x" gives 0.
    // There is no overflow check: a long decimal wraps modulo 2^32, and a long hex number keeps
    // its last eight digits.
    ULONG ulValue = 0;
    if (cchText >= 2 && pszText[0] == '0' && (pszText[1] == 'x' || pszText[1] == 'X'))
    {
        for (ULONG i = 2; i < cchText; i++)
        {
            const int d = HexDigit(pszText[i]);
            if (d < 0)
            {
                break;
            }
            ulValue = (ulValue << 4) | ULONG(d);
        }
        return ulValue;
    }
    for (ULONG i = 0; i < cchText && pszText[i] >= '0' && pszText[i] <= '9'; i++)
    {
        ulValue = ulValue * 10 + ULONG(pszText[i] - '0');
    }
    return ulValue;
}

// Splits "name = tokens" into a registry value: numbers become REG_BINARY, and a single token that
// does not start with a digit turns the whole value into REG_SZ. "Gain = 0x01, 0x02 300" gives the
// bytes 01 02 2C 01 00 00. On false, pValue may be partly overwritten and must not be used.
bool CSettingsFile::ParseValueLine(const char* pLine, LONG lLength, SETTINGS_VALUE* pValue)
{
    LONG i = 0;
    while (i < lLength && IsBlank(pLine[i]))
    {
        i++;
    }
    if (i >= lLength || IsLineEnd(pLine[i]))
    {
        return false; // blank line or comment
    }

    // The name runs to the first blank, tab or "=".
    const LONG lNameStart = i;
    // A semicolon does not end the name; it starts a comment only as the first character after the
    // leading blanks or once the value has begun.
    while (i < lLength && !IsBlank(pLine[i]) && pLine[i] != '=' && pLine[i] != '\r')
    {
        i++;
    }
    const LONG cchName = i - lNameStart;
    // A name that is too long makes the line invalid; it is not cut, since a cut name could hit a
    // different value.
    if (cchName <= 0 || cchName > SETTINGS_FILE_MAX_VALUE_NAME)
    {
        return false;
    }
    while (i < lLength && IsBlank(pLine[i]))
    {
        i++;
    }
    // Only blanks may stand between name and "=", so "a b = 1" is refused.
    if (i >= lLength || pLine[i] != '=')
    {
        return false;
    }
    i++;

    // Tokens up to the line end or a comment.
    ULONG ulBytes = 0;
    ULONG cTokens = 0;
    bool bText = false;
    // Kept for the second pass that a text value needs.
    const LONG lValueStart = i;
    for (;;)
    {
        while (i < lLength && IsTokenSeparator(pLine[i]))
        {
            i++;
        }
        if (i >= lLength || IsLineEnd(pLine[i]))
        {
            break;
        }
        const LONG lTokenStart = i;
        while (i < lLength && !IsTokenSeparator(pLine[i]) && !IsLineEnd(pLine[i]))
        {
            i++;
        }
        const ULONG cchToken = ULONG(i - lTokenStart);
        const char* pToken = pLine + lTokenStart;
        cTokens++;
        // The spelling decides the width: "0x" with exactly two hex digits is one byte, and any
        // other token starting with a digit is four. "0x12" stores 12, while "0x0012" stores 12 00
        // 00 00.
        if (cchToken == 4 && pToken[0] == '0' && (pToken[1] == 'x' || pToken[1] == 'X') &&
            HexDigit(pToken[2]) >= 0 && HexDigit(pToken[3]) >= 0)
        {
            if (ulBytes + 1 > SETTINGS_FILE_MAX_DATA)
            {
                return false;
            }
            pValue->abData[ulBytes++] = UCHAR(ParseNumber(pToken, cchToken));
        }
        else if (pToken[0] >= '0' && pToken[0] <= '9')
        {
            if (ulBytes + 4 > SETTINGS_FILE_MAX_DATA)
            {
                return false;
            }
            const ULONG ulNumber = ParseNumber(pToken, cchToken);
            // Stored low byte first, whatever the number's size.
            for (int b = 0; b < 4; b++)
            {
                pValue->abData[ulBytes++] = UCHAR(ulNumber >> (8 * b));
            }
        }
        else
        {
            // Only noted here. The number bytes gathered so far are thrown away below, because
            // numbers in a text value are kept as text too.
            bText = true;
        }
    }
    if (cTokens == 0)
    {
        return false; // no value
    }

    if (bText)
    {
        // A value with text is a string: its tokens joined by single blanks, widened, without a terminator.
        ulBytes = 0;
        i = lValueStart;
        for (;;)
        {
            while (i < lLength && IsTokenSeparator(pLine[i]))
            {
                i++;
            }
            if (i >= lLength || IsLineEnd(pLine[i]))
            {
                break;
            }
            // Each token writes at least one character, so a non-zero count means this is not the
            // first token and a blank goes in front.
            if (ulBytes)
            {
                if (ulBytes + 2 > SETTINGS_FILE_MAX_DATA)
                {
                    return false;
                }
                pValue->abData[ulBytes++] = ' ';
                pValue->abData[ulBytes++] = 0;
            }
            while (i < lLength && !IsTokenSeparator(pLine[i]) && !IsLineEnd(pLine[i]))
            {
                if (ulBytes + 2 > SETTINGS_FILE_MAX_DATA)
                {
                    return false;
                }
                // Low byte, then zero: the little-endian UTF-16 form of a single-byte character.
                pValue->abData[ulBytes++] = UCHAR(pLine[i]);
                pValue->abData[ulBytes++] = 0;
                i++;
            }
        }
        pValue->ulType = REG_SZ;
    }
    else
    {
        pValue->ulType = REG_BINARY;
    }
    pValue->ulSize = ulBytes;

    // The length was checked against SETTINGS_FILE_MAX_VALUE_NAME above, so wszName needs that
    // many characters plus one for the terminator.
    for (LONG c = 0; c < cchName; c++)
    {
        pValue->wszName[c] = WCHAR(UCHAR(pLine[lNameStart + c]));
    }
    pValue->wszName[cchName] = 0;
    return true;
}

// Takes any value line with at least four bytes of binary data as the version; the name is not
// checked. "x = 3" gives 3, while "x = 0x03" is one byte and is refused. *pulVersion is left alone
// on false.
bool CSettingsFile::ParseVersionLine(const char* pLine, LONG lLength, ULONG* pulVersion)
{
    SETTINGS_VALUE* pValue =
        static_cast<SETTINGS_VALUE*>(ExAllocatePoolWithTag(PagedPool, sizeof(SETTINGS_VALUE), kTagLine));
    if (!pValue)
    {
        return false;
    }
    bool bVersion =
        ParseValueLine(pLine, lLength, pValue) && pValue->ulType == REG_BINARY && pValue->ulSize >= 4;
    if (bVersion)
    {
        *pulVersion = ULONG(pValue->abData[0]) | ULONG(pValue->abData[1]) << 8 |
                      ULONG(pValue->abData[2]) << 16 | ULONG(pValue->abData[3]) << 24;
    }
    ExFreePoolWithTag(pValue, kTagLine);
    return bVersion;
}

// Fills the digits of a fixed template. The offsets 8, 17, 29 and 33 are where its x runs begin,
// so they must change together with the template text. A SubsystemId of 0x1234ABCD ends the key
// with "1234abcd".
void CSettingsFile::BuildDeviceKey(const HARDWARE_ID& HardwareId, char (&szKey)[40])
{
    static const char kTemplate[] = "PCI\\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx";
    static_assert(sizeof(kTemplate) <= sizeof(szKey), "device key fits");
    // sizeof includes the terminator, so the copy ends the string as well.
    for (ULONG i = 0; i < sizeof(kTemplate); i++)
    {
        szKey[i] = kTemplate[i];
    }
    WriteHex(szKey + 8, HardwareId.VendorId, 4);
    WriteHex(szKey + 17, HardwareId.DeviceId, 4);
    // High half first, then the low half.
    WriteHex(szKey + 29, HardwareId.SubsystemId >> 16, 4);
    WriteHex(szKey + 33, HardwareId.SubsystemId & 0xFFFF, 4);
}

// Matches a line that begins with the device key and copies out the section name that follows. The
// key is compared without case, as BuildDeviceKey writes lowercase hex. The section name keeps its
// case, because the header match later compares it exactly. szSection is written only on success.
bool CSettingsFile::MatchDeviceLine(const char* pLine, LONG lLength, const char* pszKey,
                                    char (&szSection)[52])
{
    const ULONG cchKey = StringLength(pszKey);
    if (lLength < LONG(cchKey))
    {
        return false;
    }
    for (ULONG i = 0; i < cchKey; i++)
    {
        if (ToLower(pLine[i]) != ToLower(pszKey[i]))
        {
            return false;
        }
    }
    LONG i = LONG(cchKey);
    while (i < lLength && IsBlank(pLine[i]))
    {
        i++;
    }
    if (i >= lLength)
    {
        return false;
    }
    i++; // the "="
    while (i < lLength && IsBlank(pLine[i]))
    {
        i++;
    }
    const LONG lStart = i;
    while (i < lLength && pLine[i] != '\t' && pLine[i] != '\r' && pLine[i] != ' ' && pLine[i] != ';')
    {
        i++;
    }
    const LONG cch = i - lStart;
    // A missing or overlong section name is refused before anything is copied, so the caller's
    // section stays unchanged.
    if (cch <= 0 || cch > SETTINGS_FILE_MAX_SECTION)
    {
        return false;
    }
    for (LONG c = 0; c < cch; c++)
    {
        szSection[c] = pLine[lStart + c];
    }
    szSection[cch] = 0;
    return true;
}

// Accepts "[name]" and, if allowed, "[name:subkey]". szSubkey is filled only when *pbHasSubkey
// comes back true, so callers must test that flag before using it.
bool CSettingsFile::MatchSectionHeader(const char* pLine, LONG lLength, const char* pszName,
                                       bool bAllowSubkey, char (&szSubkey)[SETTINGS_FILE_MAX_SUBKEY + 1],
                                       bool* pbHasSubkey)
{
    *pbHasSubkey = false;
    if (MatchBracketName(pLine, lLength, pszName, ']'))
    {
        return true;
    }
    if (!bAllowSubkey || !MatchBracketName(pLine, lLength, pszName, ':'))
    {
        return false;
    }
    // Skips the bracket, the name and the colon: for "[Sec:Eq]" the subkey starts at 3 + 2 = 5.
    const LONG lStart = LONG(StringLength(pszName)) + 2;
    LONG i = lStart;
    while (i < lLength && pLine[i] != ']' && pLine[i] != '\r')
    {
        i++;
    }
    const LONG cch = i - lStart;
    // The scan can also stop at the line's end, so the closing bracket is tested again here; a
    // header without one is not a match.
    if (i >= lLength || pLine[i] != ']' || cch > SETTINGS_FILE_MAX_SUBKEY)
    {
        return false;
    }
    for (LONG c = 0; c < cch; c++)
    {
        szSubkey[c] = pLine[lStart + c];
    }
    szSubkey[cch] = 0;
    *pbHasSubkey = true;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// File access.

NTSTATUS CSettingsFile::Open(bool bPlain)
{
    PAGED_CODE();
    // Closing first lets one object open one source after the other without losing a handle.
    Close();
    // Set before any reading, since ReadLine uses it to decide whether to unscramble. It keeps the
    // new value even if the open fails.
    m_bPlain = bPlain ? 1 : 0;

    WCHAR wszPath[64];
    NTSTATUS ntStatus =
        AnsiToWide(bPlain ? SETTINGS_FILE_PLAIN_PATH : SETTINGS_FILE_EMBEDDED_PATH, wszPath, sizeof(wszPath));
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    UNICODE_STRING usPath;
    RtlInitUnicodeString(&usPath, wszPath);
    OBJECT_ATTRIBUTES ObjectAttributes;
    InitializeObjectAttributes(&ObjectAttributes, &usPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    // Synchronous I/O makes each ZwReadFile finish before it returns, so ReadAt can use m_IoStatus
    // straight away. FILE_OPEN fails on a missing file and does not create one.
    ntStatus = ZwCreateFile(&m_hFile, GENERIC_READ | SYNCHRONIZE, &ObjectAttributes, &m_IoStatus, nullptr,
                            FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (!NT_SUCCESS(ntStatus))
    {
        // Close and ReadLine take a null handle to mean that no file is open.
        m_hFile = nullptr;
        return ntStatus;
    }
    // The cache may still describe the previous file; with a count of 0 the first ReadAt must go
    // to the disk.
    m_ulCacheBytes = 0;
    m_llCacheOffset = 0;
    m_lStart = 0;
    // A plain file has no stored length: the limit stays out of reach and reading stops when
    // ReadAt returns nothing. LocateEmbeddedText narrows both bounds for the scrambled copy.
    m_lEnd = MAXLONG;
    if (!bPlain)
    {
        ntStatus = LocateEmbeddedText();
        if (!NT_SUCCESS(ntStatus))
        {
            Close();
            return ntStatus;
        }
    }
    m_lCurrent = m_lStart;
    return STATUS_SUCCESS;
}

// Closes the file and empties the cache but keeps the buffers for the next Open.
void CSettingsFile::Close()
{
    if (m_hFile)
    {
        ZwClose(m_hFile);
        m_hFile = nullptr;
    }
    m_ulCacheBytes = 0;
}

// Returns how many bytes it copied; fewer than cb means the end of the file or a read error, which
// callers cannot tell apart. The one-block cache makes ReadLine's single-byte reads and the
// overlapping reads of the marker search cheap.
ULONG CSettingsFile::ReadAt(LONGLONG llOffset, UCHAR* pBuffer, ULONG cb)
{
    ULONG cbDone = 0;
    while (cbDone < cb)
    {
        const LONGLONG llWanted = llOffset + cbDone;
        // The cache covers m_ulCacheBytes bytes from m_llCacheOffset; with a count of 0 this test
        // always asks for a refill.
        if (llWanted < m_llCacheOffset || llWanted >= m_llCacheOffset + m_ulCacheBytes)
        {
            // Refill the cache with the block that holds the wanted byte.
            LARGE_INTEGER liOffset;
            liOffset.QuadPart = llWanted;
            // Emptied before the read, so a failure cannot leave old bytes filed under the new
            // offset.
            m_ulCacheBytes = 0;
            m_llCacheOffset = llWanted;
            const NTSTATUS ntStatus = ZwReadFile(m_hFile, nullptr, nullptr, nullptr, &m_IoStatus, m_pCache,
                                                 CACHE_BYTES, &liOffset, nullptr);
            if (!NT_SUCCESS(ntStatus) || m_IoStatus.Information == 0)
            {
                m_IoStatus.Information = cbDone;
                return cbDone;
            }
            // May be less than CACHE_BYTES near the end of the file; the loop then asks again for
            // what is still wanted.
            m_ulCacheBytes = ULONG(m_IoStatus.Information);
        }
        const ULONG ulIndex = ULONG(llWanted - m_llCacheOffset);
        // A request can straddle two blocks. With 4 bytes wanted and 1 left in the cache, this
        // pass copies 1 and the next refills and copies 3.
        ULONG cbCopy = m_ulCacheBytes - ulIndex;
        if (cbCopy > cb - cbDone)
        {
            cbCopy = cb - cbDone;
        }
        RtlCopyMemory(pBuffer + cbDone, m_pCache + ulIndex, cbCopy);
        cbDone += cbCopy;
    }
    m_IoStatus.Information = cbDone;
    return cbDone;
}

// Finds the scrambled text inside a larger file: a marker, then decimal digits with the text's
// length, then the text at a fixed distance from the marker. It tries every byte offset, so the
// marker needs no alignment, and the first match wins.
NTSTATUS CSettingsFile::LocateEmbeddedText()
{
    UCHAR abMarker[SETTINGS_FILE_LENGTH_MARKER_SIZE];
    for (ULONG i = 0; i < SETTINGS_FILE_LENGTH_MARKER_SIZE; i++)
    {
        // The marker is scrambled once so that the file can be compared as it is, without
        // unscrambling every position.
        abMarker[i] = UCHAR(SETTINGS_FILE_LENGTH_MARKER[i] ^ SETTINGS_FILE_SCRAMBLE_KEY);
    }
    UCHAR abRead[SETTINGS_FILE_LENGTH_MARKER_SIZE];
    for (LONGLONG k = 0; k < MAXLONG; k++)
    {
        // Fewer bytes than the marker remain, so no later offset can match either.
        if (ReadAt(k, abRead, sizeof(abRead)) < sizeof(abRead))
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (RtlCompareMemory(abRead, abMarker, sizeof(abMarker)) != sizeof(abMarker))
        {
            continue;
        }
        char szDigits[SETTINGS_FILE_LENGTH_DIGITS];
        const ULONG cbDigits = ReadAt(k + SETTINGS_FILE_LENGTH_MARKER_SIZE,
                                      reinterpret_cast<UCHAR*>(szDigits), sizeof(szDigits));
        for (ULONG i = 0; i < cbDigits; i++)
        {
            // XOR with the same key undoes the scrambling.
            szDigits[i] = char(szDigits[i] ^ SETTINGS_FILE_SCRAMBLE_KEY);
        }
        const LONGLONG llStart = k + SETTINGS_FILE_TEXT_OFFSET;
        // ParseNumber stops at the first non-digit, so the length may be shorter than its field.
        LONGLONG llEnd = llStart + LONGLONG(ParseNumber(szDigits, cbDigits));
        // Positions are kept as LONG, so the start must be below MAXLONG before the casts; an end
        // beyond that is clamped.
        if (llStart >= MAXLONG)
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (llEnd > MAXLONG)
        {
            llEnd = MAXLONG;
        }
        m_lStart = LONG(llStart);
        m_lEnd = LONG(llEnd);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Reads the next line into m_pLine, replacing the previous one, and returns its length without the
// CR LF that it puts behind the text. An empty line returns 0 and the end returns -1, so callers
// must test for a negative value, not for zero.
LONG CSettingsFile::ReadLine()
{
    if (!m_hFile || !m_pLine)
    {
        return -1;
    }
    LONG lCount = 0;
    while (m_lCurrent < m_lEnd)
    {
        UCHAR b;
        // Leaves the loop without returning, so a last line that has no CR is still delivered
        // below.
        if (ReadAt(m_lCurrent, &b, 1) != 1)
        {
            break;
        }
        if (!m_bPlain)
        {
            // Unscrambled before the CR test; in the file the CR is scrambled like everything
            // else.
            b ^= SETTINGS_FILE_SCRAMBLE_KEY;
        }
        // Only a CR ends a line; a lone LF would stay in the text. Near MAXLONG the position is
        // pinned, so adding 2 cannot overflow.
        if (b == '\r')
        {
            // The CR and the byte after it.
            m_lCurrent = (m_lCurrent > MAXLONG - 2) ? MAXLONG : m_lCurrent + 2;
            m_pLine[lCount] = '\r';
            m_pLine[lCount + 1] = '\n';
            return lCount;
        }
        m_pLine[lCount++] = char(b);
        m_lCurrent++;
        // The line buffer must hold SETTINGS_FILE_MAX_LINE characters plus the CR and LF stored
        // after them.
        if (lCount == SETTINGS_FILE_MAX_LINE)
        {
            break; // the line is cut here; the rest is read as the next line
        }
    }
    if (lCount == 0)
    {
        return -1;
    }
    m_pLine[lCount] = '\r';
    m_pLine[lCount + 1] = '\n';
    return lCount;
}

// Searches forward from the current position and does not rewind, so a section that has already
// been passed is not found. On success the next ReadLine returns the first line under the header.
NTSTATUS CSettingsFile::FindSection(const char* pszName)
{
    for (;;)
    {
        const LONG lLength = ReadLine();
        if (lLength < 0)
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (MatchBracketName(m_pLine, lLength, pszName, ']'))
        {
            return STATUS_SUCCESS;
        }
    }
}

// Takes the first usable version line under [VERSION], skipping blank lines, comments and lines
// that do not parse. Returns 0 when there is none before the next bracket or the end, which ranks
// such a file lowest.
ULONG CSettingsFile::ReadVersion()
{
    ULONG ulVersion = 0;
    if (!NT_SUCCESS(FindSection("VERSION")))
    {
        return 0;
    }
    for (;;)
    {
        const LONG lLength = ReadLine();
        if (lLength < 0 || (lLength > 0 && m_pLine[0] == '['))
        {
            return 0;
        }
        if (ParseVersionLine(m_pLine, lLength, &ulVersion))
        {
            return ulVersion;
        }
    }
}

// Reads the version of both sources and leaves the choice in m_bPlain, which OpenForDevice uses. A
// source that cannot be opened counts as 0. Both files are closed again on return.
ULONG CSettingsFile::SelectSource()
{
    PAGED_CODE();
    ULONG ulPlain = 0;
    ULONG ulEmbedded = 0;
    if (NT_SUCCESS(Open(true)))
    {
        ulPlain = ReadVersion();
        Close();
    }
    if (NT_SUCCESS(Open(false)))
    {
        ulEmbedded = ReadVersion();
        Close();
    }
    // Strictly less, so equal versions favour the plain file: 3 against 3 picks plain, 3 against 4
    // the scrambled copy. m_bPlain must be set in both cases, because the Open(false) above left
    // it at 0.
    if (ulPlain < ulEmbedded)
    {
        m_bPlain = 0;
        return ulEmbedded;
    }
    m_bPlain = 1;
    return ulPlain;
}

// Looks through the device list under [HALVORA] for the key and stores the section name it points
// to in m_szSection. The list ends at the next line that starts with a bracket.
NTSTATUS CSettingsFile::FindDeviceSection(const char* pszKey)
{
    NTSTATUS ntStatus = FindSection("HALVORA");
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    for (;;)
    {
        const LONG lLength = ReadLine();
        if (lLength < 0 || (lLength > 0 && m_pLine[0] == '['))
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (MatchDeviceLine(m_pLine, lLength, pszKey, m_szSection))
        {
            return STATUS_SUCCESS;
        }
    }
}

// Call after SelectSource, which picks the file. Opening again restarts at the top. On success the
// file stays open just behind the matched device line, so the device's sections must come later in
// the file; on failure it is closed.
NTSTATUS CSettingsFile::OpenForDevice(const HARDWARE_ID& HardwareId)
{
    PAGED_CODE();
    NTSTATUS ntStatus = Open(m_bPlain != 0);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    char szKey[40];
    BuildDeviceKey(HardwareId, szKey);
    ntStatus = FindDeviceSection(szKey);
    if (!NT_SUCCESS(ntStatus))
    {
        Close();
    }
    return ntStatus;
}

// Finds the next header of the device's section. *plLength is the length of the line already in
// m_pLine, so a header that ended the previous section is examined and not skipped.
NTSTATUS CSettingsFile::FindSectionWithSubkey(WCHAR* pwszSubkey, ULONG cbSubkey, bool* pbHasSubkey,
                                              LONG* plLength)
{
    char szSubkey[SETTINGS_FILE_MAX_SUBKEY + 1];
    // 0 or less means that no useful line is waiting. At the end of the file the new read returns
    // -1 again, and the loop reports failure.
    if (*plLength < 1)
    {
        *plLength = ReadLine();
    }
    for (;;)
    {
        if (*plLength < 0)
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (MatchSectionHeader(m_pLine, *plLength, m_szSection, true, szSubkey, pbHasSubkey))
        {
            // pwszSubkey is written only for a header with a subkey; for a plain "[name]" it keeps
            // its old content.
            if (*pbHasSubkey && !NT_SUCCESS(AnsiToWide(szSubkey, pwszSubkey, cbSubkey)))
            {
                return STATUS_UNSUCCESSFUL;
            }
            return STATUS_SUCCESS;
        }
        *plLength = ReadLine();
    }
}

// Applies one section and returns with the line that ended it still in m_pLine and its length in
// *plLength, ready for the next call. It fails only when no further header is found.
NTSTATUS CSettingsFile::ApplySection(LONG* plLength)
{
    WCHAR wszSubkey[SETTINGS_FILE_MAX_SUBKEY + 1];
    bool bHasSubkey = false;
    NTSTATUS ntStatus = FindSectionWithSubkey(wszSubkey, sizeof(wszSubkey), &bHasSubkey, plLength);
    if (!NT_SUCCESS(ntStatus))
    {
        return STATUS_UNSUCCESSFUL;
    }
    // Starts as true so that the first line under the header is not taken for the section's end.
    bool bPreviousParsed = true;
    for (;;)
    {
        *plLength = ReadLine();
        // The end is noticed one line late: after a line that failed to parse, one more is read
        // and left pending. With "a = 1", an empty line and "b = 2", only a is written, and "b =
        // 2" is then tested as a header.
        if (!bPreviousParsed && *plLength >= 0)
        {
            return STATUS_SUCCESS; // the section ends at a line that is not a value line
        }
        if (*plLength < 0 || (*plLength > 0 && m_pLine[0] == '['))
        {
            return STATUS_SUCCESS;
        }
        // m_pValue is reused for each line, so the value must be written before the next line is
        // parsed.
        bPreviousParsed = ParseValueLine(m_pLine, *plLength, m_pValue);
        if (bPreviousParsed)
        {
            // A failed write is ignored; the next line is processed.
            AccessSettingEx(m_pDeviceObject, SETTING_WRITE, bHasSubkey ? wszSubkey : nullptr,
                            m_pValue->wszName, m_pValue->ulType, m_pValue->abData, m_pValue->ulSize);
        }
    }
}

// Runs through all the sections, with and without subkeys, in file order, so a later line for the
// same value overwrites an earlier one. Running out of headers is the normal end and counts as
// success.
NTSTATUS CSettingsFile::ApplyAllSections()
{
    PAGED_CODE();
    // 0 tells the first call that no line is waiting.
    LONG lLength = 0;
    while (NT_SUCCESS(ApplySection(&lLength)))
    {
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------

void LoadSettingsFile(PDEVICE_OBJECT DeviceObject, const HARDWARE_ID& HardwareId)
{
    PAGED_CODE();
    CSettingsFile* pFile = PcNewPoolObject<CSettingsFile>(NonPagedPool, kTagReader, DeviceObject);
    if (!pFile)
    {
        return;
    }
    if (NT_SUCCESS(pFile->AllocateLineBuffer()))
    {
        const ULONG ulVersion = pFile->SelectSource();
        ULONG ulApplied = 0;
        // The status is not needed: a missing value leaves ulApplied at 0, so any file version
        // above 0 counts as newer.
        AccessSetting(DeviceObject, SETTING_READ, &ulApplied, sizeof(ulApplied), SETTING_INI_VERSION);
        // With 5 stored, a version 5 file does nothing and a version 6 file is applied. A device
        // that is not listed fails here, so no version is stored and the next load looks again.
        if (ulApplied < ulVersion && NT_SUCCESS(pFile->OpenForDevice(HardwareId)))
        {
            pFile->ApplyAllSections();
            // The version is stored after the sections, so a run that is cut short is repeated on
            // the next load.
            ulApplied = ulVersion;
            AccessSetting(DeviceObject, SETTING_WRITE, &ulApplied, sizeof(ulApplied), SETTING_INI_VERSION);
        }
    }
    // The file may still be open after the sections were applied; the handle and buffers are left
    // to the destructor's Release.
    PcDeletePoolObject(pFile);
}
