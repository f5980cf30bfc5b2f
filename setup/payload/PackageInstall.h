// What the launcher does with its payload once its own file is in memory: the package INI, the device
// check, and every entry written, dispatched by name and extracted. The platform side (files, INI reads,
// device check, message box, ZIP extraction) is reached through IInstallHost, so the walk itself runs the
// same on Windows and in native tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// "%s~HvAp-%s" with the temporary folder (ending with a separator) and the package's fixed key.
inline constexpr char kWorkFolderKey[] = "{EB51DF62-121D-4B23-83CB-14D88827B11A}";
std::string MakeWorkFolder(const std::string& strTempFolder);

// Joins a folder and a name with exactly one separator between them.
std::string JoinPath(const std::string& strFolder, const std::string& strName);

// The package INI's keys, read through the platform's profile calls.
class IPackageIni
{
  public:
    virtual ~IPackageIni() = default;
    virtual int GetInt(const char* szSection, const char* szKey, int iDefault) = 0;
    virtual std::string GetString(const char* szSection, const char* szKey, const char* szDefault,
                                  unsigned uSize) = 0;
};

struct PACKAGE_SETTINGS
{
    int iProductId = 0;
    int iVendorId = 0;
    std::string strInstallFolder; // ends with a separator
    std::string strProductName;
};

// [DEVICE] PID and VID, [CUSTOMER] InstallPath (present and empty: the Program Files folder itself;
// otherwise Program Files + "Halvora\LARKVOICE\"), [ProductName] ID<language> then ID1033, else the
// default product name.
PACKAGE_SETTINGS ReadPackageSettings(IPackageIni& ini, const std::string& strProgramFiles,
                                     unsigned uLanguageId, const std::string& strDefaultProductName);

// Where an entry goes, by its name.
struct ENTRY_TARGET
{
    std::string strPath;          // the file the entry's data is written to
    bool bIconFolder = false;     // strPath lies in <work>\Icons, which must exist first
    bool bMainSetup = false;      // "_SetupPackage.dat" in any letter case, written as HvApSetup.exe
    bool bZip = false;            // extension "zip" in any letter case: extracted after writing
    bool bDriverPackage = false;  // the name contains "driver.zip" (exact case)
    std::string strExtractFolder; // for bZip
};

std::string GetEntryExtension(const std::string& strName);
ENTRY_TARGET ClassifyEntry(const std::string& strName, const std::string& strWorkFolder,
                           const std::string& strInstallFolder);

class IInstallHost
{
  public:
    virtual ~IInstallHost() = default;
    virtual void SetEntryName(const std::string& strName) = 0;
    // Creates or overwrites the file; false when it cannot be opened or written.
    virtual bool WriteEntryFile(const std::string& strPath, const uint8_t* pData, std::size_t uSize) = 0;
    virtual void CreateFolderIfMissing(const std::string& strPath) = 0;
    virtual PACKAGE_SETTINGS ReadPackageIni(const std::string& strIniPath) = 0;
    virtual bool IsDevicePresent(int iProductId, int iVendorId) = 0;
    virtual void ReportDeviceMissing(const std::string& strProductName) = 0;
    // The number of members extracted, 0 when the archive could not be read or a member not written.
    // bDriverPackage: the driver package, whose folder the run removes again afterwards.
    virtual unsigned ExtractZipToFolder(const std::string& strZipPath, const std::string& strFolder,
                                        bool bDriverPackage) = 0;
    virtual void CopySettingsFile(const std::string& strFrom, const std::string& strTo) = 0;
};

enum class InstallOutcome
{
    NotRecognised, // wrong magic, a bad chain before the device check, or an unusable INI entry name
    DeviceMissing,
    ChainDamaged, // the walk stopped at an entry that does not fit; what was written stays
    Completed,
};

struct INSTALL_RESULT
{
    InstallOutcome outcome = InstallOutcome::NotRecognised;
    std::string strProductName;
    std::string strDriverFolder; // set once "driver.zip" is met, as the application deletes it later
    std::string strDriverSetup;  // set when the driver package was extracted
    std::string strMainSetup;
    unsigned uEntriesWritten = 0;
};

// Steps from the magic check to the last entry. strWindowsFolder receives the driver's settings file.
INSTALL_RESULT InstallPayload(const uint8_t* pImage, std::size_t uSize, const std::string& strWorkFolder,
                              const std::string& strWindowsFolder, IInstallHost& host);

// Extracts every member of the archive below strFolder with its stored path. Every member path, the
// encryption flag and the method are checked before anything is written; a member that cannot be read or
// written fails the whole archive: the kit's error text goes to reportError and the result is 0. Otherwise
// the result is the number of members.
// pWritten, when given, receives the full path of every file and folder entry written, also those written
// before a failure, so the run can remove exactly what it wrote.
unsigned ExtractZipArchive(const std::string& strZipPath, const std::string& strFolder,
                           const std::function<void(const std::string&)>& reportError,
                           std::vector<std::string>* pWritten = nullptr);
