// Small ZIP reader on zlib's raw inflate: opens an existing single-volume archive, lists its members and
// extracts them below a folder with their stored relative paths. Every error raises CZipException.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

class CZipException : public std::exception
{
  public:
    enum ZipErrors
    {
        genericError = 1,
        badZipFile, // not an archive, or its directory or a header is damaged or cut short
        badCrc,     // a member's data does not match its checksum
        badSize,    // a member's data does not have its stated size
        encrypted,  // encrypted members are not supported
        unsupportedMethod,
        unsupportedArchive, // multi-volume or ZIP64 archives
        unsafePath,         // a member path that would leave the extraction folder
        fileError,          // reading the archive or writing a member failed
        notOpen,
        badIndex,
        tooLarge, // the members would extract to more than the archive's limit
    };

    CZipException(int iCause, std::string strMessage) : m_iCause(iCause), m_strMessage(std::move(strMessage))
    {
    }

    int GetCause() const { return m_iCause; }
    const std::string& GetErrorMessage() const { return m_strMessage; }
    const char* what() const noexcept override { return m_strMessage.c_str(); }

    int m_iCause;

  private:
    std::string m_strMessage;
};

// One member as the central directory describes it.
class CZipFileHeader
{
  public:
    const std::string& GetFileName() const { return m_strFileName; }
    bool IsDirectory() const;
    bool IsEncrypted() const { return (m_uFlag & 0x0001) != 0 || (m_uFlag & 0x0040) != 0; }
    bool IsDataDescriptor() const { return (m_uFlag & 0x0008) != 0; }

    uint16_t m_uVersionMadeBy = 0;
    uint16_t m_uVersionNeeded = 0;
    uint16_t m_uFlag = 0;
    uint16_t m_uMethod = 0;
    uint16_t m_uModTime = 0;
    uint16_t m_uModDate = 0;
    uint32_t m_uCrc32 = 0;
    uint32_t m_uComprSize = 0;
    uint32_t m_uUncomprSize = 0;
    uint32_t m_uExternalAttr = 0;
    uint32_t m_uOffset = 0; // of the local header
    std::string m_strFileName;
};

class CZipArchive
{
  public:
    enum OpenMode
    {
        zipOpenReadOnly = 1,
    };

    CZipArchive() = default;
    ~CZipArchive();
    CZipArchive(const CZipArchive&) = delete;
    CZipArchive& operator=(const CZipArchive&) = delete;

    // What the members of one archive may extract to in all (their stated sizes); an archive that states
    // more is refused when it opens. Ample for any installation package.
    static constexpr uint64_t kDefaultMaxTotalSize = 64ull << 20;
    void SetMaxTotalSize(uint64_t uBytes) { m_uMaxTotalSize = uBytes; }

    // Opens an existing archive file; only read-only access is offered. Refused besides a damaged
    // directory: members whose local header and data do not lie before the directory, members that
    // share bytes with one another, and stated sizes past the limit above.
    void Open(const char* szPathName, int iMode = zipOpenReadOnly);
    // Opens an archive held in memory; the bytes must outlive the archive object.
    void OpenFrom(const void* pData, std::size_t uSize);
    void Close();
    bool IsClosed() const { return !m_bOpen; }

    unsigned GetCount() const;
    // false for an index past the end.
    bool GetFileInfo(CZipFileHeader& info, unsigned uIndex) const;

    // Raises the error that extracting member uIndex would raise before anything is written: an unsafe
    // path, encryption or an unsupported method.
    void CheckFile(unsigned uIndex) const;

    // Extracts member uIndex below szPath with its stored relative path, creating the folders on the way.
    // The member path is checked first: one that would leave szPath is refused. A member that fails its
    // size or checksum check is removed again and the error raised.
    bool ExtractFile(unsigned uIndex, const char* szPath, unsigned uBufSize = 65535);
    // Extracts member uIndex into memory, with the same checks.
    void ExtractToMemory(unsigned uIndex, std::vector<uint8_t>& data, unsigned uBufSize = 65535);

    // The member path below the extraction folder, with '/' between its parts; folder entries keep their
    // trailing '/'. Raises unsafePath for an absolute path, a drive, "..", a device name or a character that
    // Windows does not allow in file names; backslashes count as separators.
    static std::string SafeRelativePath(const std::string& strName);

  private:
    template <typename Sink> void Decode(const CZipFileHeader& header, unsigned uBufSize, Sink&& sink);
    void Read(uint64_t uOffset, void* pBuffer, std::size_t uSize) const;
    void ReadDirectory();
    void CheckLayout();
    void CheckOpen() const;
    [[noreturn]] void Throw(int iCause, const std::string& strWhat) const;

    bool m_bOpen = false;
    std::string m_strArchiveName;
    std::FILE* m_pFile = nullptr;
    const uint8_t* m_pMemory = nullptr;
    uint64_t m_uArchiveSize = 0;
    uint64_t m_uDirectoryStart = 0; // members' data must lie before the central directory
    uint64_t m_uMaxTotalSize = kDefaultMaxTotalSize;
    std::vector<CZipFileHeader> m_headers;
};
