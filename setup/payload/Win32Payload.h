// The Windows side of the payload: the launcher's own file, entry files, the package INI through the
// profile calls, and the driver setup program started and waited for.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "PackageInstall.h"

// The package INI through GetPrivateProfileInt / GetPrivateProfileString.
class CProfileIni : public IPackageIni
{
  public:
    explicit CProfileIni(std::string strPath) : m_strPath(std::move(strPath)) {}
    int GetInt(const char* szSection, const char* szKey, int iDefault) override;
    std::string GetString(const char* szSection, const char* szKey, const char* szDefault,
                          unsigned uSize) override;

  private:
    std::string m_strPath;
};

// Reads the program file at strPath into image. When it cannot be opened without sharing, it is copied to
// strCopyPath (an older copy is overwritten) and the copy is read; bCopyMade tells whether that copy
// exists now. False when neither can be read.
bool ReadOwnImage(const std::string& strPath, const std::string& strCopyPath, std::vector<uint8_t>& image,
                  bool& bCopyMade);

// Creates or overwrites strPath with the data; false when it cannot be opened or fully written (a partly
// written file is removed again).
bool WriteWholeFile(const std::string& strPath, const uint8_t* pData, std::size_t uSize);

// The driver setup program's command line: its full path in double quotes and " ENVOKE SILENCE".
std::string MakeDriverSetupCommandLine(const std::string& strProgram);

// Starts the command line (handles not inherited, normal priority, shown) and waits for the process to
// end. While it waits, messages sent to this thread's windows are served, so a program that broadcasts
// with SendMessage cannot block on us; posted messages stay queued. False when the start failed.
bool StartAndWaitServingSentMessages(const std::string& strCommandLine);

// The platform side of InstallPayload, with the dialog's parts given as functions.
class CWin32InstallHost : public IInstallHost
{
  public:
    std::function<void(const std::string&)> showEntryName;
    std::function<PACKAGE_SETTINGS(IPackageIni&)> readSettings;
    std::function<bool(int, int)> isDevicePresent;
    std::function<void(const std::string&)> reportDeviceMissing;
    std::function<unsigned(const std::string&, const std::string&, bool)> extractZip;

    void SetEntryName(const std::string& strName) override;
    bool WriteEntryFile(const std::string& strPath, const uint8_t* pData, std::size_t uSize) override;
    void CreateFolderIfMissing(const std::string& strPath) override;
    PACKAGE_SETTINGS ReadPackageIni(const std::string& strIniPath) override;
    bool IsDevicePresent(int iProductId, int iVendorId) override;
    void ReportDeviceMissing(const std::string& strProductName) override;
    unsigned ExtractZipToFolder(const std::string& strZipPath, const std::string& strFolder,
                                bool bDriverPackage) override;
    void CopySettingsFile(const std::string& strFrom, const std::string& strTo) override;
};
