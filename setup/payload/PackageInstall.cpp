/*
 * Turns a payload image in memory into files in a work folder and tells the caller which setup
 * programs to start. InstallPayload drives the walk: CPayloadReader yields entries, the INI entry
 * is written first and read back for the settings, the device check decides whether to go on, and
 * ClassifyEntry then gives each further entry its destination. Side effects of the walk go through
 * IInstallHost, while ExtractZipArchive works directly on the disk and can serve as the host's
 * extraction step. Nothing is launched here; the result only carries paths.
 */
#include "PackageInstall.h"

#include "PayloadChain.h"
#include "ZipArchive.h"

namespace
{
// Changes only A to Z, so the result does not depend on the locale and bytes above 127 stay as
// they are.
std::string ToLowerAscii(std::string str)
{
    for (char& c : str)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return str;
}

std::string Trim(const std::string& str)
{
    const char* kBlanks = " \t\r\n";
    std::size_t uFirst = str.find_first_not_of(kBlanks);
    if (uFirst == std::string::npos)
        return std::string();
    // A non-blank character is known to exist here, so the backward search cannot fail. For " a
    // b\r\n" it finds 1 and 3, giving length 3 and "a b".
    return str.substr(uFirst, str.find_last_not_of(kBlanks) - uFirst + 1);
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}
} // namespace

// Strips separators from the end of the folder and the start of the name before adding one, so
// "C:\Work\" and "\a.ini" give "C:\Work\a.ini". An empty name leaves the folder with one trailing
// separator.
std::string JoinPath(const std::string& strFolder, const std::string& strName)
{
    std::string strPath = strFolder;
    while (!strPath.empty() && IsSeparator(strPath.back()))
        strPath.pop_back();
    std::size_t uStart = 0;
    while (uStart < strName.size() && IsSeparator(strName[uStart]))
        ++uStart;
    strPath += kPathSeparator;
    strPath.append(strName, uStart, std::string::npos);
    return strPath;
}

std::string MakeWorkFolder(const std::string& strTempFolder)
{
    // No separator is inserted, so the temporary folder must already end with one.
    return strTempFolder + "~HvAp-" + kWorkFolderKey;
}

PACKAGE_SETTINGS ReadPackageSettings(IPackageIni& ini, const std::string& strProgramFiles,
                                     unsigned uLanguageId, const std::string& strDefaultProductName)
{
    const std::string strDefaultPath = std::string("Halvora") + kPathSeparator + "LARKVOICE" + kPathSeparator;
    PACKAGE_SETTINGS settings;
    settings.iProductId = ini.GetInt("DEVICE", "PID", 0);
    settings.iVendorId = ini.GetInt("DEVICE", "VID", 0);
    // Only whether the text is empty matters; it is not used as a path.
    std::string strInstallPath = Trim(ini.GetString("CUSTOMER", "InstallPath", strDefaultPath.c_str(), 260));
    // Plain concatenation, so strProgramFiles must end with a separator. A missing key returns the
    // non-empty default; only a key that is present but blank selects the first branch.
    settings.strInstallFolder = strInstallPath.empty() ? strProgramFiles : strProgramFiles + strDefaultPath;
    // Language 1031 looks up "ID1031" first; an empty answer falls through to ID1033 and then to
    // the caller's default.
    std::string strKey = "ID" + std::to_string(uLanguageId);
    settings.strProductName = ini.GetString("ProductName", strKey.c_str(), "", 1024);
    if (settings.strProductName.empty())
        settings.strProductName = ini.GetString("ProductName", "ID1033", "", 1024);
    if (settings.strProductName.empty())
        settings.strProductName = strDefaultProductName;
    return settings;
}

std::string GetEntryExtension(const std::string& strName)
{
    // The last dot counts: "a.b.zip" gives "zip", while "name." and "name" both give an empty
    // extension.
    std::size_t uDot = strName.rfind('.');
    return uDot == std::string::npos ? std::string() : strName.substr(uDot + 1);
}

ENTRY_TARGET ClassifyEntry(const std::string& strName, const std::string& strWorkFolder,
                           const std::string& strInstallFolder)
{
    ENTRY_TARGET target;
    std::string strExtension = ToLowerAscii(GetEntryExtension(strName));
    if (strExtension == "ico")
    {
        target.bIconFolder = true;
        target.strPath = JoinPath(JoinPath(strWorkFolder, "Icons"), strName);
    }
    else
    {
        target.strPath = JoinPath(strWorkFolder, strName);
    }
    // Replaces the path chosen above, so the entry is stored under the program name that is later
    // started.
    if (ToLowerAscii(strName) == "_setuppackage.dat")
    {
        target.bMainSetup = true;
        target.strPath = JoinPath(strWorkFolder, "HvApSetup.exe");
    }
    if (strExtension == "zip")
    {
        // The names are matched in their exact letter case: "Driver.zip" is an ordinary archive.
        target.bZip = true;
        target.strExtractFolder = strWorkFolder;
        // A substring match, so "MyRingtone.zip" qualifies too. The driver test below comes later
        // and wins if a name contains both texts.
        if (strName.find("Ringtone.zip") != std::string::npos)
            target.strExtractFolder = JoinPath(strWorkFolder, "Ringtone");
        if (strName.find("driver.zip") != std::string::npos)
        {
            target.bDriverPackage = true;
            target.strExtractFolder = JoinPath(strInstallFolder, "Driver") + kPathSeparator;
        }
    }
    return target;
}

// The order is fixed by the reader: magic, INI entry, total, then entries from the end of the file
// towards its start. The image must stay in memory throughout, because each entry's data pointer
// refers into it.
INSTALL_RESULT InstallPayload(const uint8_t* pImage, std::size_t uSize, const std::string& strWorkFolder,
                              const std::string& strWindowsFolder, IInstallHost& host)
{
    INSTALL_RESULT result;
    CPayloadReader reader(pImage, uSize);
    PAYLOAD_ENTRY entry;
    // Returning here leaves the outcome at its initial NotRecognised, before anything has been
    // written.
    if (reader.ReadMagic() != PayloadResult::Ok || reader.ReadIniEntry(entry) != PayloadResult::Ok ||
        !IsSafeEntryName(entry.strName))
        return result;

    // The keys come from the file this run writes, under the name the entry carries.
    host.SetEntryName(entry.strName);
    std::string strIniPath = JoinPath(strWorkFolder, entry.strName);
    if (host.WriteEntryFile(strIniPath, entry.pData, entry.uSize))
        ++result.uEntriesWritten;
    PACKAGE_SETTINGS settings = host.ReadPackageIni(strIniPath);
    result.strProductName = settings.strProductName;
    // Checked before the total is read, so without the device the INI file is the only entry
    // written.
    if (!host.IsDevicePresent(settings.iProductId, settings.iVendorId))
    {
        host.ReportDeviceMissing(settings.strProductName);
        result.outcome = InstallOutcome::DeviceMissing;
        return result;
    }

    result.outcome = InstallOutcome::Completed;
    if (reader.ReadTotal() != PayloadResult::Ok)
        result.outcome = InstallOutcome::ChainDamaged;
    // Leaves in three ways: End keeps Completed, a read error sets ChainDamaged, and a damaged
    // total prevents the first pass. An entry that cannot be written is skipped without ending the
    // walk.
    while (result.outcome == InstallOutcome::Completed)
    {
        host.SetEntryName(std::string());
        PayloadResult read = reader.ReadNextEntry(entry);
        if (read == PayloadResult::End)
            break;
        if (read != PayloadResult::Ok)
        {
            result.outcome = InstallOutcome::ChainDamaged;
            break;
        }
        host.SetEntryName(entry.strName);
        if (!IsSafeEntryName(entry.strName))
            continue; // cannot be created, like any entry whose file cannot be opened

        ENTRY_TARGET target = ClassifyEntry(entry.strName, strWorkFolder, settings.strInstallFolder);
        if (target.bIconFolder)
            host.CreateFolderIfMissing(JoinPath(strWorkFolder, "Icons"));
        if (!host.WriteEntryFile(target.strPath, entry.pData, entry.uSize))
            continue; // an older file of that name is neither run nor extracted
        ++result.uEntriesWritten;
        // If several entries match, the last one written wins.
        if (target.bMainSetup)
            result.strMainSetup = target.strPath;
        if (!target.bZip)
            continue;
        // Recorded before extraction, so the folder is known to the caller even when the archive
        // yields no members.
        if (target.bDriverPackage)
            result.strDriverFolder = target.strExtractFolder;
        unsigned uCount =
            host.ExtractZipToFolder(target.strPath, target.strExtractFolder, target.bDriverPackage);
        // A count of 0 means extraction failed or the archive was empty, so no driver setup is
        // named and no settings file is copied.
        if (uCount >= 1 && target.bDriverPackage)
        {
            result.strDriverSetup = JoinPath(target.strExtractFolder, "DriverSetup.exe");
            host.CopySettingsFile(JoinPath(JoinPath(target.strExtractFolder, "INI"), "HvPHONE.ini"),
                                  JoinPath(strWindowsFolder, "HvPHONE.ini"));
        }
    }
    if (result.outcome == InstallOutcome::ChainDamaged)
    {
        // As for a package that is not recognised: what was written stays, nothing is started.
        result.strDriverSetup.clear();
        result.strMainSetup.clear();
    }
    return result;
}

unsigned ExtractZipArchive(const std::string& strZipPath, const std::string& strFolder,
                           const std::function<void(const std::string&)>& reportError,
                           std::vector<std::string>* pWritten)
{
    // Without this, the separator added below would turn an empty folder into the root of the
    // current drive.
    if (strFolder.empty())
        return 0;
    std::string strTarget = strFolder;
    if (strTarget.back() != kPathSeparator)
        strTarget += kPathSeparator;
    CZipArchive zip;
    try
    {
        zip.Open(strZipPath.c_str(), CZipArchive::zipOpenReadOnly);
        unsigned uCount = zip.GetCount();
        // Refuse the whole archive before anything is written when one member could not be extracted.
        for (unsigned i = 0; i < uCount; ++i)
            zip.CheckFile(i);
        CZipFileHeader info;
        for (unsigned i = 0; i < uCount; ++i)
        {
            zip.GetFileInfo(info, i);
            zip.ExtractFile(i, strTarget.c_str(), 65535);
            // Each path is recorded only after its member was extracted, so the list survives a
            // failure at a later member. Member "INI/HvPHONE.ini" under "C:\D\" is listed as
            // "C:\D\INI\HvPHONE.ini" on Windows.
            if (pWritten)
            {
                std::string strPath = strTarget;
                for (char c : CZipArchive::SafeRelativePath(info.GetFileName()))
                    strPath += c == '/' ? kPathSeparator : c;
                // Folder members end with a separator; dropping it gives folders and files the
                // same form of path.
                if (strPath.back() == kPathSeparator)
                    strPath.pop_back();
                pWritten->push_back(strPath);
            }
        }
        zip.Close();
        return uCount;
    }
    catch (const CZipException& e)
    {
        // The archive is closed before the error is reported, so it is not held open while the
        // callback runs.
        zip.Close();
        reportError(e.GetErrorMessage());
        return 0;
    }
}
