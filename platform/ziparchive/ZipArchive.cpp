/*
 * Reads a ZIP archive from a file or from caller-owned memory: the directory is parsed into a list
 * of headers when the archive opens, and members are unpacked later by index. Open and OpenFrom
 * both run ReadDirectory and then CheckLayout, and either one failing closes the archive again, so
 * an open archive has passed both. Archive bytes are fetched through Read, which checks the range
 * first. ExtractFile and ExtractToMemory share Decode, which hands unpacked blocks to a callback
 * and verifies size and checksum at the end. Errors leave as CZipException.
 */
#include "ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Kernel32 calls only: the msvcrt.dll of Windows 98 and 2000 has no _stat64.
#define HV_ZIP_MKDIR(p) CreateDirectoryA(p, nullptr)
// Offsets in the archive are unsigned 32-bit values, while long has 32 signed bits on Windows, so
// plain fseek could not reach past 2 GiB.
#define HV_ZIP_FSEEK _fseeki64
#else
#include <sys/stat.h>
#include <sys/types.h>
#define HV_ZIP_MKDIR(p) mkdir(p, 0755)
#define HV_ZIP_FSEEK fseeko
#endif

namespace
{
#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Get32 reads little-endian, so 0x04034b50 matches the file bytes 50 4B 03 04.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfDirectorySignature = 0x06054b50;
// These sizes cover only the fixed part of each record. Names, extra fields and comments follow
// it, with lengths stored inside the fixed part.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Assembling the value byte by byte works at any alignment and on any host byte order. Each byte
// is widened before the shift, because a byte of 0x80 or more shifted by 24 would not fit a signed
// int.
uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool IsFolder(const std::string& strPath)
{
#ifdef _WIN32
    DWORD dwAttributes = GetFileAttributesA(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    // stat follows links, so a link to a folder counts as a folder here. Finding links is left to
    // IsLink.
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

// A symbolic link, or on Windows any reparse point (junctions included).
bool IsLink(const std::string& strPath)
{
#ifdef _WIN32
    DWORD dwAttributes = GetFileAttributesA(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    // lstat looks at the link itself and not at its target. A path that does not exist yields
    // false, so folders still to be created pass the link check in ExtractFile.
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
#endif
}

// Creates strPath and every missing folder above it; true when strPath is a folder afterwards.
bool CreateFolders(const std::string& strPath)
{
    // Each end of a path part yields a prefix to create: "a/bc" gives "a" at i = 1 and "a/bc" at i
    // = 4. Starting at 1 skips a leading separator, and a position right after a separator is
    // skipped, so "a//b" and "a/" produce no empty part. An empty path skips the loop and fails
    // the final check.
    for (std::size_t i = 1; i <= strPath.size(); ++i)
    {
        if (i == strPath.size() || IsSeparator(strPath[i]))
        {
            if (IsSeparator(strPath[i - 1]))
                continue;
            std::string strPrefix = strPath.substr(0, i);
            if (!IsFolder(strPrefix))
                HV_ZIP_MKDIR(strPrefix.c_str()); // a failure shows in the final check
        }
    }
    std::string strFolder = strPath;
    while (strFolder.size() > 1 && IsSeparator(strFolder.back()))
        strFolder.pop_back();
    return IsFolder(strFolder);
}

// Only the text before the first dot counts, less trailing blanks: "nul.txt" becomes "NUL" and
// "con .log" becomes "CON", and both match.
bool IsDeviceName(const std::string& strPart)
{
    // Windows reserves these names with any extension, in any letter case.
    std::string strBase = strPart.substr(0, strPart.find('.'));
    while (!strBase.empty() && strBase.back() == ' ')
        strBase.pop_back();
    // Only ASCII letters are changed, so the result does not depend on the process locale.
    std::transform(strBase.begin(), strBase.end(), strBase.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    if (strBase == "CON" || strBase == "PRN" || strBase == "AUX" || strBase == "NUL" || strBase == "CONIN$" ||
        strBase == "CONOUT$" || strBase == "CLOCK$")
        return true;
    if (strBase.size() == 4 && (strBase.compare(0, 3, "COM") == 0 || strBase.compare(0, 3, "LPT") == 0))
    {
        unsigned char c = static_cast<unsigned char>(strBase[3]);
        return (c >= '0' && c <= '9') || c == 0xB9 || c == 0xB2 || c == 0xB3; // digits and superscripts 1-3
    }
    return false;
}

// Ties inflateEnd to scope, because Decode can be left by an exception from a read, from a size
// check or from the callback. IsReady must be true before the stream is used.
class CInflater
{
  public:
    CInflater()
    {
        // Null allocator pointers make zlib use its own default allocation, and inflateInit2 reads
        // these fields, so they must be cleared first.
        std::memset(&m_stream, 0, sizeof(m_stream));
        // Negative window bits select raw deflate data. ZIP members carry no zlib header or
        // trailer, so zlib verifies no checksum here and Decode compares the CRC itself.
        m_bReady = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
    }
    ~CInflater()
    {
        if (m_bReady)
            inflateEnd(&m_stream);
    }
    bool IsReady() const { return m_bReady; }
    z_stream& Stream() { return m_stream; }

  private:
    z_stream m_stream;
    bool m_bReady = false;
};

struct FileCloser
{
    void operator()(std::FILE* p) const { std::fclose(p); }
};
} // namespace

// A trailing separator decides alone, whatever the size. The attribute bit counts only for a
// member of size 0, so one that carries the bit but has content is still extracted as a file.
bool CZipFileHeader::IsDirectory() const
{
    if (!m_strFileName.empty() && IsSeparator(m_strFileName.back()))
        return true;
    return (m_uExternalAttr & 0x10) != 0 && m_uUncomprSize == 0; // FILE_ATTRIBUTE_DIRECTORY
}

CZipArchive::~CZipArchive()
{
    Close();
}

// Puts the archive name in front of the message when there is one. An archive opened from memory
// has none, so its messages stand alone.
void CZipArchive::Throw(int iCause, const std::string& strWhat) const
{
    throw CZipException(iCause, m_strArchiveName.empty() ? strWhat : m_strArchiveName + ": " + strWhat);
}

void CZipArchive::CheckOpen() const
{
    if (!m_bOpen)
        throw CZipException(CZipException::notOpen, "The archive is not open.");
}

void CZipArchive::Open(const char* szPathName, int iMode)
{
    // The previous archive is closed before the arguments are looked at, so a failed Open leaves
    // the object closed and not on the old archive.
    Close();
    m_strArchiveName = szPathName ? szPathName : "";
    if (iMode != zipOpenReadOnly)
        Throw(CZipException::genericError, "Only reading an existing archive is supported.");
    m_pFile = std::fopen(m_strArchiveName.c_str(), "rb");
    if (!m_pFile)
        Throw(CZipException::fileError, "The archive cannot be opened.");
    if (HV_ZIP_FSEEK(m_pFile, 0, SEEK_END) != 0)
    {
        Close();
        throw CZipException(CZipException::fileError,
                            std::string(szPathName) + ": The archive cannot be read.");
    }
#ifdef _WIN32
    long long iEnd = _ftelli64(m_pFile);
#else
    long long iEnd = ftello(m_pFile);
#endif
    if (iEnd < 0)
    {
        Close();
        throw CZipException(CZipException::fileError,
                            std::string(szPathName) + ": The archive cannot be read.");
    }
    m_uArchiveSize = static_cast<uint64_t>(iEnd);
    m_bOpen = true;
    try
    {
        ReadDirectory();
    }
    catch (...)
    {
        Close();
        throw;
    }
}

void CZipArchive::OpenFrom(const void* pData, std::size_t uSize)
{
    Close();
    // Close keeps the old name, so without this line errors about the memory archive would name
    // the file opened before.
    m_strArchiveName.clear();
    m_pMemory = static_cast<const uint8_t*>(pData);
    m_uArchiveSize = uSize;
    m_bOpen = true;
    try
    {
        ReadDirectory();
    }
    catch (...)
    {
        Close();
        throw;
    }
}

// May be called repeatedly and on an object that was never opened. The size limit set by the
// caller and the archive name survive it.
void CZipArchive::Close()
{
    if (m_pFile)
        std::fclose(m_pFile);
    m_pFile = nullptr;
    m_pMemory = nullptr;
    m_uArchiveSize = 0;
    m_uDirectoryStart = 0;
    m_headers.clear();
    m_bOpen = false;
}

unsigned CZipArchive::GetCount() const
{
    CheckOpen();
    return static_cast<unsigned>(m_headers.size());
}

bool CZipArchive::GetFileInfo(CZipFileHeader& info, unsigned uIndex) const
{
    CheckOpen();
    if (uIndex >= m_headers.size())
        return false;
    // The caller gets a copy that stays valid after Close. With an index past the end, info is
    // left untouched.
    info = m_headers[uIndex];
    return true;
}

// The source is memory when m_pMemory is set, otherwise the file. Each file read seeks to an
// absolute offset, so callers need not care where an earlier read stopped. Despite the const, the
// shared file position moves, so two threads must not read through one file-backed object at the
// same time.
void CZipArchive::Read(uint64_t uOffset, void* pBuffer, std::size_t uSize) const
{
    // Comparing against the remaining space avoids the overflow that uOffset + uSize could have.
    // With 100 bytes and offset 90, a request for 20 exceeds the 10 left and is refused.
    if (uOffset > m_uArchiveSize || uSize > m_uArchiveSize - uOffset)
        Throw(CZipException::badZipFile, "The archive is cut short.");
    // An empty vector may hand in a null pointer, which memcpy must not get even for zero bytes.
    // An empty central directory takes this way out.
    if (uSize == 0)
        return;
    if (m_pMemory)
    {
        std::memcpy(pBuffer, m_pMemory + uOffset, uSize);
        return;
    }
    if (HV_ZIP_FSEEK(m_pFile, static_cast<long long>(uOffset), SEEK_SET) != 0 ||
        std::fread(pBuffer, 1, uSize, m_pFile) != uSize)
        Throw(CZipException::fileError, "The archive cannot be read.");
}

void CZipArchive::ReadDirectory()
{
    if (m_uArchiveSize < kEndOfDirectorySize)
        Throw(CZipException::badZipFile, "Not a ZIP archive.");

    // The end record sits in the last 22 bytes plus at most a 65535-byte comment; take the last one whose
    // comment fits into the file.
    std::size_t uTail =
        static_cast<std::size_t>(std::min<uint64_t>(m_uArchiveSize, kEndOfDirectorySize + 65535));
    std::vector<uint8_t> tail(uTail);
    Read(m_uArchiveSize - uTail, tail.data(), uTail);
    std::size_t uFound = SIZE_MAX;
    // Searches backwards from the last place where a whole record fits. With a tail of 100 bytes,
    // i starts at 79 and the first position tested is 78; the decrement inside the condition lets
    // the unsigned index reach 0 and stop there.
    for (std::size_t i = uTail - kEndOfDirectorySize + 1; i-- > 0;)
    {
        if (Get32(&tail[i]) == kEndOfDirectorySignature &&
            i + kEndOfDirectorySize + Get16(&tail[i + 20]) <= uTail)
        {
            uFound = i;
            break;
        }
    }
    if (uFound == SIZE_MAX)
        Throw(CZipException::badZipFile, "Not a ZIP archive (no end of central directory).");
    const uint8_t* pEnd = &tail[uFound];
    // Turns the position in the tail into a file offset. For 100000 bytes the tail is 65557 long
    // and starts at 34443; a record without a comment is found at 65535 and so lies at 99978.
    uint64_t uEndOffset = m_uArchiveSize - uTail + uFound;
    uint16_t uDisk = Get16(pEnd + 4);
    uint16_t uDirectoryDisk = Get16(pEnd + 6);
    uint16_t uEntriesHere = Get16(pEnd + 8);
    uint16_t uEntries = Get16(pEnd + 10);
    uint32_t uDirectorySize = Get32(pEnd + 12);
    uint32_t uDirectoryOffset = Get32(pEnd + 16);
    if (uDisk != 0 || uDirectoryDisk != 0 || uEntriesHere != uEntries)
        Throw(CZipException::unsupportedArchive, "Multi-volume archives are not supported.");
    // These all-ones values mark fields whose real value is held in ZIP64 records, so they must
    // not be used as counts, sizes or offsets.
    if (uEntries == 0xFFFF || uDirectorySize == 0xFFFFFFFF || uDirectoryOffset == 0xFFFFFFFF)
        Throw(CZipException::unsupportedArchive, "ZIP64 archives are not supported.");
    // Bounding the directory by the end record also limits the allocation below to the size of the
    // archive. The cast keeps the sum from wrapping at 32 bits.
    if (static_cast<uint64_t>(uDirectoryOffset) + uDirectorySize > uEndOffset)
        Throw(CZipException::badZipFile, "The central directory is damaged.");

    std::vector<uint8_t> directory(uDirectorySize);
    Read(uDirectoryOffset, directory.data(), directory.size());
    std::size_t uPos = 0;
    m_headers.reserve(uEntries);
    for (unsigned i = 0; i < uEntries; ++i)
    {
        // The subtraction cannot wrap: uPos advances by a record length only after that length was
        // found to fit into the remaining bytes. The fixed part must be complete before the
        // lengths inside it are read.
        if (directory.size() - uPos < kCentralHeaderSize ||
            Get32(&directory[uPos]) != kCentralHeaderSignature)
            Throw(CZipException::badZipFile, "The central directory is damaged.");
        const uint8_t* p = &directory[uPos];
        CZipFileHeader header;
        header.m_uVersionMadeBy = Get16(p + 4);
        header.m_uVersionNeeded = Get16(p + 6);
        header.m_uFlag = Get16(p + 8);
        header.m_uMethod = Get16(p + 10);
        header.m_uModTime = Get16(p + 12);
        header.m_uModDate = Get16(p + 14);
        header.m_uCrc32 = Get32(p + 16);
        header.m_uComprSize = Get32(p + 20);
        header.m_uUncomprSize = Get32(p + 24);
        std::size_t uNameLength = Get16(p + 28);
        std::size_t uExtraLength = Get16(p + 30);
        std::size_t uCommentLength = Get16(p + 32);
        uint16_t uStartDisk = Get16(p + 34);
        header.m_uExternalAttr = Get32(p + 38);
        header.m_uOffset = Get32(p + 42);
        std::size_t uRecord = kCentralHeaderSize + uNameLength + uExtraLength + uCommentLength;
        if (directory.size() - uPos < uRecord)
            Throw(CZipException::badZipFile, "The central directory is damaged.");
        if (uStartDisk != 0)
            Throw(CZipException::unsupportedArchive, "Multi-volume archives are not supported.");
        if (header.m_uComprSize == 0xFFFFFFFF || header.m_uUncomprSize == 0xFFFFFFFF ||
            header.m_uOffset == 0xFFFFFFFF)
            Throw(CZipException::unsupportedArchive, "ZIP64 archives are not supported.");
        header.m_strFileName.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), uNameLength);
        m_headers.push_back(std::move(header));
        uPos += uRecord;
    }
    // CheckLayout compares members against this offset, so it must be set before the call.
    m_uDirectoryStart = uDirectoryOffset;
    CheckLayout();
}

// Every member's local header, name, extra field and data lie before the directory, no two members share
// a byte (one block of data stated as many members would multiply what is written), and the stated sizes
// stay within the limit.
void CZipArchive::CheckLayout()
{
    // At most 65534 members of less than 4 GiB each are added, so the 64-bit sum cannot overflow.
    uint64_t uTotal = 0;
    for (const CZipFileHeader& header : m_headers)
        uTotal += header.m_uUncomprSize;
    // The limit is consulted only here, so SetMaxTotalSize has to be called before the archive is
    // opened. Stated sizes suffice for the check because Decode refuses to hand out more than a
    // member states.
    if (uTotal > m_uMaxTotalSize)
        Throw(CZipException::tooLarge, "The members would extract to " + std::to_string(uTotal) +
                                           " bytes, more than the " + std::to_string(m_uMaxTotalSize) +
                                           " bytes allowed for one archive.");

    struct Span
    {
        uint64_t uStart, uEnd;
        std::size_t uIndex;
    };
    std::vector<Span> spans;
    spans.reserve(m_headers.size());
    for (std::size_t i = 0; i < m_headers.size(); ++i)
    {
        const CZipFileHeader& header = m_headers[i];
        uint8_t local[kLocalHeaderSize];
        uint64_t uStart = header.m_uOffset;
        if (uStart + kLocalHeaderSize > m_uDirectoryStart)
            Throw(CZipException::badZipFile,
                  "The local header of \"" + header.m_strFileName + "\" lies outside the archive's members.");
        Read(uStart, local, sizeof(local));
        if (Get32(local) != kLocalHeaderSignature)
            Throw(CZipException::badZipFile,
                  "The local header of \"" + header.m_strFileName + "\" is damaged.");
        // Name and extra lengths come from the local header, since they may differ from those in
        // the directory. A member at offset 0 with a 5-byte name, no extra field and 100 data
        // bytes ends at 135, so the next one may start at 135 but not before.
        uint64_t uEnd =
            uStart + kLocalHeaderSize + Get16(local + 26) + Get16(local + 28) + header.m_uComprSize;
        if (uEnd > m_uDirectoryStart)
            Throw(CZipException::badZipFile,
                  "The data of \"" + header.m_strFileName + "\" runs past the archive's members.");
        spans.push_back({uStart, uEnd, i});
    }
    // Once sorted by start, comparing neighbours is enough: if each span begins at or after the
    // end of the one before, no two can meet. Two entries that point to the same local header have
    // equal starts and are caught as well.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.uStart < b.uStart; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].uStart < spans[i - 1].uEnd)
            Throw(CZipException::badZipFile, "Members \"" + m_headers[spans[i - 1].uIndex].m_strFileName +
                                                 "\" and \"" + m_headers[spans[i].uIndex].m_strFileName +
                                                 "\" overlap.");
}

// Splits the name at either separator, checks each part and joins the parts with '/'. "a\\b//c"
// written with single backslashes becomes "a/b/c" and "dir\" becomes "dir/", while "a/../b" and
// "a/./b" are refused and not resolved.
std::string CZipArchive::SafeRelativePath(const std::string& strName)
{
    auto refuse = [&strName](const char* szWhy) -> std::string {
        throw CZipException(CZipException::unsafePath, "Refused member \"" + strName + "\": " + szWhy);
    };
    if (strName.empty())
        refuse("empty name");
    if (IsSeparator(strName[0]))
        refuse("absolute path");

    std::string strResult;
    std::size_t uStart = 0;
    while (uStart < strName.size())
    {
        std::size_t uEnd = uStart;
        while (uEnd < strName.size() && !IsSeparator(strName[uEnd]))
            ++uEnd;
        std::string strPart = strName.substr(uStart, uEnd - uStart);
        bool bLast = uEnd >= strName.size() - 1; // nothing but a trailing separator follows
        uStart = uEnd + 1;
        if (strPart.empty())
            continue; // "a//b" is "a/b"
        for (char c : strPart)
        {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F)
                refuse("control character in the name");
            // strchr would also match a zero byte, as the end of the list. The control character
            // test above has already refused that one.
            if (std::strchr("<>:\"|?*", c))
                refuse(c == ':' ? "drive or stream name" : "character not allowed in file names");
        }
        // Windows drops trailing dots and blanks, which would turn ".. " or "..." into "..".
        if (strPart.back() == '.' || strPart.back() == ' ')
            refuse(strPart == ".." ? "parent folder reference" : "name part ends with a dot or blank");
        if (IsDeviceName(strPart))
            refuse("device name");
        if (strPart.size() > 255)
            refuse("name part too long");
        strResult += strPart;
        if (!bLast || IsSeparator(strName.back()))
            strResult += '/';
    }
    if (strResult.empty())
        refuse("empty name");
    return strResult;
}

// The sink receives blocks before the final size and checksum tests, so what it collected is valid
// only if Decode returns normally; a caller must discard it on an exception. A uBufSize of 0
// selects the default block size.
template <typename Sink>
void CZipArchive::Decode(const CZipFileHeader& header, unsigned uBufSize, Sink&& sink)
{
    if (header.IsEncrypted())
        Throw(CZipException::encrypted, "Member \"" + header.m_strFileName + "\" is encrypted.");
    if (header.m_uMethod != kMethodStored && header.m_uMethod != kMethodDeflated)
        Throw(CZipException::unsupportedMethod, "Member \"" + header.m_strFileName +
                                                    "\" uses unsupported compression method " +
                                                    std::to_string(header.m_uMethod) + ".");
    if (uBufSize == 0)
        uBufSize = 65535;

    uint8_t local[kLocalHeaderSize];
    // CheckLayout tested this when the archive opened, but the header is read anew here and the
    // file or memory behind it may have changed since.
    if (static_cast<uint64_t>(header.m_uOffset) + kLocalHeaderSize > m_uDirectoryStart)
        Throw(CZipException::badZipFile, "The local header of \"" + header.m_strFileName + "\" is damaged.");
    Read(header.m_uOffset, local, sizeof(local));
    if (Get32(local) != kLocalHeaderSignature)
        Throw(CZipException::badZipFile, "The local header of \"" + header.m_strFileName + "\" is damaged.");
    if ((Get16(local + 6) & 0x0041) != 0)
        Throw(CZipException::encrypted, "Member \"" + header.m_strFileName + "\" is encrypted.");
    uint64_t uData =
        static_cast<uint64_t>(header.m_uOffset) + kLocalHeaderSize + Get16(local + 26) + Get16(local + 28);
    if (uData > m_uDirectoryStart || header.m_uComprSize > m_uDirectoryStart - uData)
        Throw(CZipException::badZipFile, "The data of \"" + header.m_strFileName + "\" is cut short.");

    // The buffer is no larger than the compressed data and has at least one byte: 200 compressed
    // bytes need 200 and not the full block size.
    std::vector<uint8_t> input(std::min<uint32_t>(uBufSize, std::max<uint32_t>(header.m_uComprSize, 1)));
    uint32_t uCrc = crc32(0, nullptr, 0);
    uint64_t uWritten = 0;
    uint32_t uLeft = header.m_uComprSize;
    auto badSize = [&]() {
        Throw(CZipException::badSize,
              "Member \"" + header.m_strFileName + "\" does not have its stated size.");
    };

    if (header.m_uMethod == kMethodStored)
    {
        // Stored data is copied as it is, so both sizes must agree. Testing this first keeps the
        // loop from passing on more than the stated size.
        if (header.m_uComprSize != header.m_uUncomprSize)
            badSize();
        while (uLeft > 0)
        {
            uint32_t uChunk = std::min<uint32_t>(uLeft, static_cast<uint32_t>(input.size()));
            Read(uData, input.data(), uChunk);
            uCrc = crc32(uCrc, input.data(), uChunk);
            sink(input.data(), uChunk);
            uData += uChunk;
            uLeft -= uChunk;
        }
        uWritten = header.m_uComprSize;
    }
    else
    {
        CInflater inflater;
        if (!inflater.IsReady())
            Throw(CZipException::genericError, "Out of memory.");
        z_stream& zs = inflater.Stream();
        std::vector<uint8_t> output(uBufSize);
        int iResult = Z_OK;
        while (iResult != Z_STREAM_END)
        {
            // Refill only when zlib has used up the buffer, because next_in points into it and a
            // new read would overwrite bytes not yet consumed.
            if (zs.avail_in == 0 && uLeft > 0)
            {
                uint32_t uChunk = std::min<uint32_t>(uLeft, static_cast<uint32_t>(input.size()));
                Read(uData, input.data(), uChunk);
                uData += uChunk;
                uLeft -= uChunk;
                zs.next_in = input.data();
                zs.avail_in = uChunk;
            }
            // Taken before inflate runs, so a call that swallows the last input without producing
            // output is not yet an error. Only a following round that starts with no input and
            // still yields nothing means the data is cut short.
            bool bInputLeft = zs.avail_in > 0 || uLeft > 0;
            zs.next_out = output.data();
            zs.avail_out = static_cast<uInt>(output.size());
            iResult = inflate(&zs, Z_NO_FLUSH);
            std::size_t uProduced = output.size() - zs.avail_out;
            if (iResult == Z_DATA_ERROR || iResult == Z_NEED_DICT)
                Throw(CZipException::badZipFile,
                      "The compressed data of \"" + header.m_strFileName + "\" is damaged.");
            if (iResult == Z_MEM_ERROR)
                Throw(CZipException::genericError, "Out of memory.");
            // Tested before the sink sees the block, so output never exceeds the stated size. With
            // 100 stated and 80 written, a round producing 30 exceeds the 20 left and none of the
            // 30 is passed on. uWritten stays at or below the stated size, so the subtraction
            // cannot wrap.
            if (uProduced > header.m_uUncomprSize - uWritten)
                badSize();
            if (uProduced > 0)
            {
                uCrc = crc32(uCrc, output.data(), static_cast<uInt>(uProduced));
                sink(output.data(), uProduced);
                uWritten += uProduced;
            }
            else if (iResult == Z_BUF_ERROR || (iResult != Z_STREAM_END && !bInputLeft))
                Throw(CZipException::badZipFile,
                      "The compressed data of \"" + header.m_strFileName + "\" is cut short.");
        }
    }
    // Catches the opposite case, a stream that ends properly but too early.
    if (uWritten != header.m_uUncomprSize)
        badSize();
    if (uCrc != header.m_uCrc32)
        Throw(CZipException::badCrc, "Member \"" + header.m_strFileName + "\" fails its checksum.");
}

void CZipArchive::CheckFile(unsigned uIndex) const
{
    CheckOpen();
    if (uIndex >= m_headers.size())
        Throw(CZipException::badIndex, "No member " + std::to_string(uIndex) + ".");
    const CZipFileHeader& header = m_headers[uIndex];
    try
    {
        SafeRelativePath(header.m_strFileName);
    }
    catch (const CZipException& e)
    {
        // SafeRelativePath is static and does not know the archive, so the error is raised again
        // with the same cause and the archive name in front.
        Throw(e.GetCause(), e.GetErrorMessage());
    }
    if (header.IsEncrypted())
        Throw(CZipException::encrypted, "Member \"" + header.m_strFileName + "\" is encrypted.");
    // The method of a directory entry is not checked, since ExtractFile creates the folder without
    // decoding anything.
    if (!header.IsDirectory() && header.m_uMethod != kMethodStored && header.m_uMethod != kMethodDeflated)
        Throw(CZipException::unsupportedMethod, "Member \"" + header.m_strFileName +
                                                    "\" uses unsupported compression method " +
                                                    std::to_string(header.m_uMethod) + ".");
}

// Order matters: the member is checked, then the path is examined for links, then folders are
// made, and only then is the target opened. The result is true whenever the call returns; failures
// arrive as exceptions.
bool CZipArchive::ExtractFile(unsigned uIndex, const char* szPath, unsigned uBufSize)
{
    CheckFile(uIndex);
    const CZipFileHeader& header = m_headers[uIndex];
    std::string strRelative = SafeRelativePath(header.m_strFileName);

    std::string strBase = szPath ? szPath : "";
    // One character is kept so that the root folder "/" does not turn into an empty path.
    while (strBase.size() > 1 && IsSeparator(strBase.back()))
        strBase.pop_back();
    if (strBase.empty())
        Throw(CZipException::genericError, "No extraction folder given.");
    std::string strTarget = strBase;
    strTarget += kSeparator;
    for (char c : strRelative)
        strTarget += c == '/' ? kSeparator : c;

    // Nothing is written through a link or junction below the folder: it could lead anywhere.
    std::string strWalk = strBase;
    // Tests each prefix below the base, the target itself included: for "a/b.txt" first "a", then
    // "a/b.txt". The base folder is the caller's choice and may itself be a link.
    for (std::size_t uStart = 0; uStart < strRelative.size();)
    {
        std::size_t uEnd = strRelative.find('/', uStart);
        if (uEnd == std::string::npos)
            uEnd = strRelative.size();
        strWalk += kSeparator;
        strWalk.append(strRelative, uStart, uEnd - uStart);
        if (IsLink(strWalk))
            Throw(CZipException::unsafePath,
                  "Refused member \"" + header.m_strFileName + "\": \"" + strWalk + "\" is a link.");
        uStart = uEnd + 1;
    }

    if (header.IsDirectory())
    {
        if (!CreateFolders(strTarget))
            Throw(CZipException::fileError, "Cannot create folder \"" + strTarget + "\".");
        return true;
    }
    std::string strFolder = strTarget.substr(0, strTarget.rfind(kSeparator));
    if (!CreateFolders(strFolder))
        Throw(CZipException::fileError, "Cannot create folder \"" + strFolder + "\".");
    if (IsFolder(strTarget))
        Throw(CZipException::fileError,
              "Cannot create file \"" + strTarget + "\": a folder of that name exists.");
    // An existing file of that name is emptied here, so its old content is lost even if decoding
    // fails later.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(strTarget.c_str(), "wb"));
    if (!file)
        Throw(CZipException::fileError, "Cannot create file \"" + strTarget + "\".");
    try
    {
        Decode(header, uBufSize, [&](const uint8_t* p, std::size_t n) {
            if (std::fwrite(p, 1, n, file.get()) != n)
                Throw(CZipException::fileError, "Cannot write file \"" + strTarget + "\".");
        });
        // Buffered data may reach the disk only on closing, so a full disk can show up here first.
        // release gives up ownership beforehand, which keeps the file from being closed twice.
        if (std::fclose(file.release()) != 0)
            Throw(CZipException::fileError, "Cannot write file \"" + strTarget + "\".");
    }
    catch (...)
    {
        // Close before removing, because Windows does not delete a file that is still open this
        // way. If the file was already released above, this does nothing.
        file.reset();
        std::remove(strTarget.c_str()); // no partial member stays behind
        throw;
    }
    return true;
}

// The member path is not examined, as nothing is written under it. A bad index leaves data
// untouched; after that point the old content is gone, and an exception from Decode can leave part
// of the member in it.
void CZipArchive::ExtractToMemory(unsigned uIndex, std::vector<uint8_t>& data, unsigned uBufSize)
{
    CheckOpen();
    if (uIndex >= m_headers.size())
        Throw(CZipException::badIndex, "No member " + std::to_string(uIndex) + ".");
    data.clear();
    const CZipFileHeader& header = m_headers[uIndex];
    // An empty folder entry gives empty data without decoding. One that states a size is decoded
    // like a file.
    if (header.IsDirectory() && header.m_uUncomprSize == 0 && !header.IsEncrypted())
        return;
    Decode(header, uBufSize, [&](const uint8_t* p, std::size_t n) { data.insert(data.end(), p, p + n); });
}
