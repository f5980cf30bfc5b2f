// The launcher's payload chain and its dispatch: any file ends in one of the outcomes, and every file the
// launcher writes, every folder it creates and every archive it extracts lies in the work folder, the
// install folder or, for the settings file, the Windows folder.
#include "FuzzSupport.h"
#include "PackageInstall.h"
#include "PayloadChain.h"

namespace
{
const std::string kWork = "/W";
const std::string kInstall = "/pf/Halvora/LARKVOICE/";
const std::string kWindows = "/win";

bool Below(const std::string& strPath, const std::string& strFolder)
{
    std::string strPrefix = strFolder.back() == '/' ? strFolder : strFolder + "/";
    if (strPath.rfind(strPrefix, 0) != 0)
        return false;
    // No step back out of the folder.
    return strPath.find("/../") == std::string::npos && strPath.find("/./") == std::string::npos;
}

class CCheckingHost : public IInstallHost
{
  public:
    void SetEntryName(const std::string&) override {}
    bool WriteEntryFile(const std::string& strPath, const uint8_t*, std::size_t) override
    {
        HV_FUZZ_CHECK(Below(strPath, kWork), "entry written to %s", strPath.c_str());
        return true;
    }
    void CreateFolderIfMissing(const std::string& strPath) override
    {
        HV_FUZZ_CHECK(Below(strPath + "/", kWork), "folder %s", strPath.c_str());
    }
    PACKAGE_SETTINGS ReadPackageIni(const std::string& strIniPath) override
    {
        HV_FUZZ_CHECK(Below(strIniPath, kWork), "INI read from %s", strIniPath.c_str());
        return {0, 0, kInstall, "Phone"};
    }
    bool IsDevicePresent(int, int) override { return true; }
    void ReportDeviceMissing(const std::string&) override {}
    unsigned ExtractZipToFolder(const std::string& strZipPath, const std::string& strFolder, bool) override
    {
        HV_FUZZ_CHECK(Below(strZipPath, kWork), "archive %s", strZipPath.c_str());
        HV_FUZZ_CHECK(Below(strFolder + "/", kWork) || Below(strFolder + "/", kInstall), "extracted into %s",
                      strFolder.c_str());
        return 1;
    }
    void CopySettingsFile(const std::string& strFrom, const std::string& strTo) override
    {
        HV_FUZZ_CHECK(Below(strFrom, kInstall) || Below(strFrom, kWork), "settings file from %s",
                      strFrom.c_str());
        HV_FUZZ_CHECK(strTo == kWindows + "/HvPHONE.ini", "settings file to %s", strTo.c_str());
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    CCheckingHost host;
    INSTALL_RESULT result = InstallPayload(pData, uSize, kWork, kWindows, host);
    if (result.outcome != InstallOutcome::Completed)
        HV_FUZZ_CHECK(result.strDriverSetup.empty(), "a driver setup program from a damaged chain");

    // The reader alone: every entry it hands out lies inside the file.
    CPayloadReader reader(pData, uSize);
    PAYLOAD_ENTRY entry;
    if (reader.ReadMagic() != PayloadResult::Ok || reader.ReadIniEntry(entry) != PayloadResult::Ok ||
        reader.ReadTotal() != PayloadResult::Ok)
        return 0;
    for (int i = 0; i < 100000 && reader.ReadNextEntry(entry) == PayloadResult::Ok; ++i)
        HV_FUZZ_CHECK(entry.pData >= pData && entry.pData + entry.uSize <= pData + uSize,
                      "an entry outside the file");
    return 0;
}
