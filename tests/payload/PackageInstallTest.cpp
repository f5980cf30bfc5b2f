// The package INI keys, the dispatch of entries by name and the install walk against a recording host.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ChainWriter.h"
#include "PackageInstall.h"
#include "PayloadChain.h"
#include "PayloadTestSupport.h"

using namespace payloadtest;

namespace
{
// Profile reads as the platform answers them: a missing key gives the default, a present one its value.
class CFakeIni : public IPackageIni
{
  public:
    std::map<std::string, std::string> values; // "section/key"
    // A present value goes through std::stoi, so a case has to give decimal text. Text that is no
    // number would throw out of the read instead of falling back to the default.
    int GetInt(const char* szSection, const char* szKey, int iDefault) override
    {
        auto it = values.find(std::string(szSection) + "/" + szKey);
        return it == values.end() ? iDefault : std::stoi(it->second);
    }
    // A key that is present but empty returns the empty string, not szDefault; the "InstallPath
    // empty" and "empty name for the language" cases depend on that difference.
    std::string GetString(const char* szSection, const char* szKey, const char* szDefault,
                          unsigned uSize) override
    {
        auto it = values.find(std::string(szSection) + "/" + szKey);
        std::string str = it == values.end() ? szDefault : it->second;
        // uSize counts the terminating null of a caller's buffer, so at most uSize - 1 characters
        // come back.
        return str.substr(0, uSize - 1);
    }
};

// One row of the key table: the keys put into the fake INI and the two settings expected from
// them. The row's name only labels a failure.
struct IniCase
{
    const char* szName;
    std::map<std::string, std::string> values;
    std::string strInstallFolder;
    std::string strProductName;
};

// Records what the walk asks of the platform.
class CRecordingHost : public IInstallHost
{
  public:
    // One line for each recorded call, in call order, so that a test can compare a whole run and
    // not only its end state.
    std::vector<std::string> log;
    std::map<std::string, std::vector<uint8_t>> files;
    // Paths whose write is refused. A refused write leaves neither a log line nor an entry in
    // files.
    std::set<std::string> unwritable;
    // A count of 0 makes the extraction of that archive look failed.
    std::map<std::string, unsigned> zipCounts; // default 1
    bool bDevicePresent = true;
    // Handed back whatever INI bytes the package carried, so the walk tests do not depend on how
    // the keys are parsed; PackageIni covers that. The first two values are the product id and the
    // vendor id.
    PACKAGE_SETTINGS settings{14, 1234, "/pf/Halvora/LARKVOICE/", "Phone"};
    std::vector<std::string> iniReads;

    void SetEntryName(const std::string& strName) override
    {
        // An empty name is not logged, so the expected logs hold named entries only.
        if (!strName.empty())
            log.push_back("name " + strName);
    }
    bool WriteEntryFile(const std::string& strPath, const uint8_t* pData, std::size_t uSize) override
    {
        if (unwritable.count(strPath))
            return false;
        log.push_back("write " + strPath);
        files[strPath].assign(pData, pData + uSize);
        return true;
    }
    void CreateFolderIfMissing(const std::string& strPath) override { log.push_back("folder " + strPath); }
    PACKAGE_SETTINGS ReadPackageIni(const std::string& strIniPath) override
    {
        log.push_back("ini " + strIniPath);
        return settings;
    }
    bool IsDevicePresent(int iProductId, int iVendorId) override
    {
        log.push_back("device " + std::to_string(iProductId) + " " + std::to_string(iVendorId));
        return bDevicePresent;
    }
    void ReportDeviceMissing(const std::string& strProductName) override
    {
        log.push_back("missing " + strProductName);
    }
    // Nothing is unpacked: the call is logged and the number of extracted members is made up, 1
    // unless zipCounts names the archive.
    unsigned ExtractZipToFolder(const std::string& strZipPath, const std::string& strFolder,
                                bool bDriverPackage) override
    {
        log.push_back(std::string(bDriverPackage ? "extract driver " : "extract ") + strZipPath + " -> " +
                      strFolder);
        auto it = zipCounts.find(strZipPath);
        return it == zipCounts.end() ? 1 : it->second;
    }
    void CopySettingsFile(const std::string& strFrom, const std::string& strTo) override
    {
        log.push_back("copy " + strFrom + " -> " + strTo);
    }
};

// Builds a package as the walk reads it: some launcher bytes in front, the payload chain behind
// them. The default INI entry lets a test vary only the entries.
std::vector<uint8_t> Package(std::vector<PAYLOAD_ITEM> entries,
                             PAYLOAD_ITEM ini = {"HvCust.dll", Bytes("[DEVICE]")})
{
    std::vector<uint8_t> file = Bytes("MZ launcher");
    AppendPayloadChain(file, ini, entries);
    return file;
}

// One entry for each way of handling a name: the ringtone archive, the driver archive, a plain
// file, an icon and the main setup. They are listed in the order the walk visits them, which is
// the reverse of their order in the file.
std::vector<PAYLOAD_ITEM> FullPackage()
{
    return {{"Ringtone.zip", Bytes("ring")},
            {"driver.zip", Bytes("driver")},
            {"HvAp.dat", Bytes("app")},
            {"logo.ICO", Bytes("icon")},
            {"_SetupPackage.dat", Bytes("setup")}};
}

// The work folder and the Windows folder are plain strings here; the recording host keeps
// everything in memory, so no such folder has to exist.
INSTALL_RESULT Install(const std::vector<uint8_t>& file, CRecordingHost& host)
{
    return InstallPayload(file.data(), file.size(), "/tmp/W", "/win", host);
}
} // namespace

// A missing InstallPath and one holding other text both give the default folder, while a present
// but empty or blank one gives the program files folder itself. The product name is looked up for
// the language first, then under ID1033, then falls back to the name passed in; an empty name
// counts as none.
TEST(PackageIni, KeysTable)
{
    const std::string kDefault = "/pf/Halvora/LARKVOICE/";
    const IniCase cases[] = {
        {"no keys", {}, kDefault, "LARKVOICE"},
        {"InstallPath empty", {{"CUSTOMER/InstallPath", ""}}, "/pf/", "LARKVOICE"},
        {"InstallPath blanks", {{"CUSTOMER/InstallPath", "   "}}, "/pf/", "LARKVOICE"},
        {"InstallPath other text", {{"CUSTOMER/InstallPath", "Elsewhere\\Folder"}}, kDefault, "LARKVOICE"},
        {"InstallPath with a parent reference is not a path",
         {{"CUSTOMER/InstallPath", "..\\..\\Windows"}},
         kDefault,
         "LARKVOICE"},
        {"name for the language",
         {{"ProductName/ID1031", "Telefon"}, {"ProductName/ID1033", "Phone"}},
         kDefault,
         "Telefon"},
        {"English name when the language has none", {{"ProductName/ID1033", "Phone"}}, kDefault, "Phone"},
        {"empty name for the language",
         {{"ProductName/ID1031", ""}, {"ProductName/ID1033", "Phone"}},
         kDefault,
         "Phone"},
        {"other languages only", {{"ProductName/ID1036", "Telephone"}}, kDefault, "LARKVOICE"},
    };
    for (const IniCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        CFakeIni ini;
        ini.values = c.values;
        // Language 1031 makes ProductName/ID1031 the first name asked for. With ID1031 empty and
        // ID1033 set to "Phone", the result is "Phone".
        PACKAGE_SETTINGS settings = ReadPackageSettings(ini, "/pf/", 1031, "LARKVOICE");
        EXPECT_EQ(settings.strInstallFolder, c.strInstallFolder);
        EXPECT_EQ(settings.strProductName, c.strProductName);
        // No row sets a DEVICE key, so both ids must come out as 0.
        EXPECT_EQ(settings.iProductId, 0);
        EXPECT_EQ(settings.iVendorId, 0);
    }
    CFakeIni ini;
    // The ids are kept apart from the table because the rows there expect 0 for both.
    ini.values = {{"DEVICE/PID", "14"}, {"DEVICE/VID", "4660"}};
    PACKAGE_SETTINGS settings = ReadPackageSettings(ini, "/pf/", 1033, "LARKVOICE");
    EXPECT_EQ(settings.iProductId, 14);
    EXPECT_EQ(settings.iVendorId, 4660);
}

TEST(PackageEntries, DispatchByName)
{
    // Expected target of one entry name. The extract folder is compared for archives only, so the
    // other rows leave it empty.
    struct Case
    {
        const char* szName;
        const char* szPath;
        bool bZip;
        const char* szExtractFolder;
        bool bDriver;
        bool bMainSetup;
    };
    // Letter case matters for some names and not for others. The setup name and the zip and ICO
    // extensions match in either case, but "Ringtone.zip" and "driver.zip" must match exactly:
    // "Driver.zip" is still an archive, yet it unpacks into the work folder like any other. In
    // "a.b.zip" the last dot decides the extension.
    const Case cases[] = {
        {"HvAp.dat", "/tmp/W/HvAp.dat", false, "", false, false},
        {"noext", "/tmp/W/noext", false, "", false, false},
        {"x.ICO", "/tmp/W/Icons/x.ICO", false, "", false, false},
        {"_SetupPackage.dat", "/tmp/W/HvApSetup.exe", false, "", false, true},
        {"_SETUPPACKAGE.DAT", "/tmp/W/HvApSetup.exe", false, "", false, true},
        {"Ringtone.zip", "/tmp/W/Ringtone.zip", true, "/tmp/W/Ringtone", false, false},
        {"ringtone.zip", "/tmp/W/ringtone.zip", true, "/tmp/W", false, false},
        {"driver.zip", "/tmp/W/driver.zip", true, "/pf/H/Driver/", true, false},
        {"Driver.zip", "/tmp/W/Driver.zip", true, "/tmp/W", false, false},
        {"other.ZIP", "/tmp/W/other.ZIP", true, "/tmp/W", false, false},
        {"a.b.zip", "/tmp/W/a.b.zip", true, "/tmp/W", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szName);
        // The install folder matters only to driver.zip, whose extract folder is "/pf/H/" plus
        // "Driver/"; the other targets lie in the work folder.
        ENTRY_TARGET target = ClassifyEntry(c.szName, "/tmp/W", "/pf/H/");
        EXPECT_EQ(target.strPath, c.szPath);
        EXPECT_EQ(target.bZip, c.bZip);
        if (c.bZip)
        {
            EXPECT_EQ(target.strExtractFolder, c.szExtractFolder);
        }
        EXPECT_EQ(target.bDriverPackage, c.bDriver);
        EXPECT_EQ(target.bMainSetup, c.bMainSetup);
        // x.ICO is the one row that goes to the Icons folder, so the flag is derived from the name
        // instead of taking a column.
        EXPECT_EQ(target.bIconFolder, std::string(c.szName) == "x.ICO");
    }
    // The match is on the entry's name, not on a work folder that happens to contain the text.
    EXPECT_FALSE(ClassifyEntry("other.zip", "/tmp/driver.zip/W", "/pf/").bDriverPackage);
    EXPECT_EQ(ClassifyEntry("other.zip", "/tmp/Ringtone.zip/W", "/pf/").strExtractFolder,
              "/tmp/Ringtone.zip/W");
    // The extension is returned in its own letter case, without the dot. A name that ends in a dot
    // and a name without one both give an empty extension.
    EXPECT_EQ(GetEntryExtension("a.b.ZIP"), "ZIP");
    EXPECT_EQ(GetEntryExtension("x."), "");
    EXPECT_EQ(GetEntryExtension("noext"), "");
}

// Fixes the full order of calls: the INI is written and read and the device is looked for before
// any other entry is touched.
TEST(PackageInstall, FullPackageInOrder)
{
    CRecordingHost host;
    INSTALL_RESULT result = Install(Package(FullPackage()), host);
    // The order inside an entry matters too. An archive is written before it is extracted, the
    // Icons folder is asked for before the icon is written, and the settings file is copied only
    // after the driver archive it comes from has been extracted. The "PHONE" in its name is not
    // the product name "Phone" of the settings.
    const std::vector<std::string> expected = {
        "name HvCust.dll",
        "write /tmp/W/HvCust.dll",
        "ini /tmp/W/HvCust.dll",
        "device 14 1234",
        "name Ringtone.zip",
        "write /tmp/W/Ringtone.zip",
        "extract /tmp/W/Ringtone.zip -> /tmp/W/Ringtone",
        "name driver.zip",
        "write /tmp/W/driver.zip",
        "extract driver /tmp/W/driver.zip -> /pf/Halvora/LARKVOICE/Driver/",
        "copy /pf/Halvora/LARKVOICE/Driver/INI/HvPHONE.ini -> /win/HvPHONE.ini",
        "name HvAp.dat",
        "write /tmp/W/HvAp.dat",
        "name logo.ICO",
        "folder /tmp/W/Icons",
        "write /tmp/W/Icons/logo.ICO",
        "name _SetupPackage.dat",
        "write /tmp/W/HvApSetup.exe",
    };
    EXPECT_EQ(host.log, expected);
    EXPECT_EQ(result.outcome, InstallOutcome::Completed);
    EXPECT_EQ(result.strProductName, "Phone");
    EXPECT_EQ(result.strDriverFolder, "/pf/Halvora/LARKVOICE/Driver/");
    EXPECT_EQ(result.strDriverSetup, "/pf/Halvora/LARKVOICE/Driver/DriverSetup.exe");
    EXPECT_EQ(result.strMainSetup, "/tmp/W/HvApSetup.exe");
    // The setup entry keeps its bytes although it is stored under another name.
    EXPECT_EQ(host.files["/tmp/W/HvApSetup.exe"], Bytes("setup"));
    EXPECT_EQ(host.files["/tmp/W/HvCust.dll"], Bytes("[DEVICE]"));
}

// With the device absent the walk ends after the report, which carries the product name from the
// INI. The result names no setup and no driver folder, so a caller has nothing to start or remove.
TEST(PackageInstall, DeviceMissingWritesOnlyTheIni)
{
    CRecordingHost host;
    host.bDevicePresent = false;
    INSTALL_RESULT result = Install(Package(FullPackage()), host);
    const std::vector<std::string> expected = {"name HvCust.dll", "write /tmp/W/HvCust.dll",
                                               "ini /tmp/W/HvCust.dll", "device 14 1234", "missing Phone"};
    EXPECT_EQ(host.log, expected);
    EXPECT_EQ(result.outcome, InstallOutcome::DeviceMissing);
    EXPECT_TRUE(result.strDriverSetup.empty());
    EXPECT_TRUE(result.strMainSetup.empty());
    EXPECT_TRUE(result.strDriverFolder.empty());
}

TEST(PackageInstall, UnrecognisedPackagesTouchNothing)
{
    std::vector<uint8_t> wrongMagic = Package(FullPackage());
    // The magic ends the file, so changing the last byte is enough to break it.
    wrongMagic.back() = 'X';
    std::vector<uint8_t> badIniName = Bytes("MZ");
    // A total of 0 means no entries follow, so the parent reference in the INI name is the only
    // thing wrong with this chain.
    AppendU32(badIniName, 0);
    AppendEntry(badIniName, "..\\HvCust.dll", Bytes("[DEVICE]"));
    badIniName.insert(badIniName.end(), kPayloadMagic, kPayloadMagic + kPayloadMagicLength);
    // The last two inputs are a file of 4 bytes and one of no bytes at all; both must be turned
    // down like the others, without a single call to the host.
    for (const auto& file : {wrongMagic, badIniName, Bytes("tiny"), std::vector<uint8_t>()})
    {
        CRecordingHost host;
        INSTALL_RESULT result = Install(file, host);
        EXPECT_TRUE(host.log.empty());
        EXPECT_EQ(result.outcome, InstallOutcome::NotRecognised);
    }
}

TEST(PackageInstall, TotalZeroWritesOnlyTheIni)
{
    CRecordingHost host;
    INSTALL_RESULT result = Install(Package({}), host);
    // The four lines are the name, the write, the INI read and the device check, as at the head of
    // the full package's log.
    EXPECT_EQ(host.log.size(), 4u);
    EXPECT_EQ(result.outcome, InstallOutcome::Completed);
    EXPECT_TRUE(result.strMainSetup.empty());
    EXPECT_TRUE(result.strDriverSetup.empty());
}

TEST(PackageInstall, KeysComeFromTheIniFileAsWritten)
{
    CRecordingHost host;
    Install(Package({}, {"Package.ini", Bytes("[DEVICE]")}), host);
    // Index 2 follows the name and write lines. The INI is read from the path just written, so its
    // name comes from the package and is not fixed to HvCust.dll.
    EXPECT_EQ(host.log[2], "ini /tmp/W/Package.ini");
}

// A refused name is passed over without ending the walk. The setup entry lies farthest from the
// end of the file, so it is reached only if both refused entries before it are stepped across
// correctly.
TEST(PackageInstall, UnsafeEntryNamesAreSkipped)
{
    CRecordingHost host;
    std::vector<uint8_t> file = Bytes("MZ");
    // The packer refuses such names; build the chain by hand.
    for (const char* szName : {"_SetupPackage.dat", "..\\evil.exe", "C:x.dll", "HvAp.dat"})
        AppendEntry(file, szName, Bytes("data"));
    // Four entries of 4 data bytes ("data") make 16; the entries to be skipped count as well.
    AppendU32(file, 16);
    AppendEntry(file, "HvCust.dll", Bytes("[DEVICE]"));
    file.insert(file.end(), kPayloadMagic, kPayloadMagic + kPayloadMagicLength);

    INSTALL_RESULT result = Install(file, host);
    EXPECT_EQ(result.outcome, InstallOutcome::Completed);
    std::vector<std::string> writes;
    // Only the write lines are compared, so the test does not depend on what else is logged for a
    // skipped entry.
    for (const std::string& str : host.log)
    {
        if (str.rfind("write ", 0) == 0)
            writes.push_back(str);
    }
    // The writes come in reverse of the order of appending, because the walk starts at the end of
    // the file.
    const std::vector<std::string> expected = {"write /tmp/W/HvCust.dll", "write /tmp/W/HvAp.dat",
                                               "write /tmp/W/HvApSetup.exe"};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(result.strMainSetup, "/tmp/W/HvApSetup.exe");
}

TEST(PackageInstall, DamagedChainKeepsWhatWasWrittenAndStartsNothing)
{
    CRecordingHost host;
    std::vector<uint8_t> file = Package(FullPackage());
    // Cut the launcher image and the first entry ("_SetupPackage.dat") short: the walk runs out of bytes.
    file.erase(file.begin(), file.begin() + 13);
    INSTALL_RESULT result = Install(file, host);
    EXPECT_EQ(result.outcome, InstallOutcome::ChainDamaged);
    EXPECT_TRUE(host.files.count("/tmp/W/driver.zip"));
    EXPECT_TRUE(host.files.count("/tmp/W/Icons/logo.ICO"));
    EXPECT_FALSE(host.files.count("/tmp/W/HvApSetup.exe"));
    // The driver archive was extracted before the damage was found, yet its setup is not offered;
    // a damaged chain clears both programs.
    EXPECT_TRUE(result.strDriverSetup.empty());
    EXPECT_TRUE(result.strMainSetup.empty());
    EXPECT_EQ(result.strDriverFolder, "/pf/Halvora/LARKVOICE/Driver/"); // still removed afterwards
}

// An extraction count of 0 suppresses the driver setup and the settings copy but does not fail the
// install. The driver folder is still reported, since the extraction was tried there.
TEST(PackageInstall, DriverPackageThatDoesNotExtractStartsNothing)
{
    CRecordingHost host;
    host.zipCounts["/tmp/W/driver.zip"] = 0;
    INSTALL_RESULT result = Install(Package(FullPackage()), host);
    EXPECT_EQ(result.outcome, InstallOutcome::Completed);
    EXPECT_TRUE(result.strDriverSetup.empty());
    // rfind with position 0 returns 0 only when the line begins with "copy ".
    for (const std::string& str : host.log)
        EXPECT_NE(str.rfind("copy ", 0), 0u) << str;
    EXPECT_EQ(result.strDriverFolder, "/pf/Halvora/LARKVOICE/Driver/");
}

// Failed writes leave the outcome at Completed, but nothing that depends on the file follows.
// Unlike an archive that fails to extract, one that was never written gives no driver folder, as
// no extraction was begun.
TEST(PackageInstall, EntriesThatCannotBeWrittenAreNeitherRunNorExtracted)
{
    CRecordingHost host;
    host.unwritable = {"/tmp/W/driver.zip", "/tmp/W/HvApSetup.exe"};
    INSTALL_RESULT result = Install(Package(FullPackage()), host);
    EXPECT_EQ(result.outcome, InstallOutcome::Completed);
    EXPECT_TRUE(result.strDriverSetup.empty());
    EXPECT_TRUE(result.strMainSetup.empty());
    EXPECT_TRUE(result.strDriverFolder.empty());
    // Only an extract line puts an arrow straight after the archive's path, so the name line
    // cannot match.
    for (const std::string& str : host.log)
        EXPECT_EQ(str.find("/tmp/W/driver.zip ->"), std::string::npos) << str;
}

TEST(PackageInstall, InstallPathEmptyPutsTheDriverBelowProgramFiles)
{
    CRecordingHost host;
    // This is the folder the key table expects for an empty InstallPath; the driver then lands
    // directly under it, with no vendor or product folder between.
    host.settings.strInstallFolder = "/pf/";
    INSTALL_RESULT result = Install(Package(FullPackage()), host);
    EXPECT_EQ(result.strDriverFolder, "/pf/Driver/");
    EXPECT_EQ(result.strDriverSetup, "/pf/Driver/DriverSetup.exe");
}

// Separators at the joint are reduced to one, however many either side brings: "/a//" and "/b"
// give "/a/b". The work folder is a fixed name joined to the temporary folder in the same way.
TEST(PackageInstall, JoinPathPutsOneSeparatorBetween)
{
    EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a//", "/b"), "/a/b");
    EXPECT_EQ(MakeWorkFolder("/tmp/"), "/tmp/~HvAp-{EB51DF62-121D-4B23-83CB-14D88827B11A}");
}
