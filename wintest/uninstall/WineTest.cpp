// The uninstaller against Wine's real registry, files, SetupAPI and INF parser, and its dialogs.
#include "CleanupEngine.h"
#include "FinishDlg.h"
#include "HardwareIds.h"
#include "OsVersion.h"
#include "RemoveDriverApp.h"
#include "Texts.h"
#include "resource.h"

#include "HostCallsFake.h"
#include "WineTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

namespace
{

using wintest::CScratchFolder;
using wintest::FileExists;
using wintest::FolderExists;
using wintest::WriteFileBytes;

// The setup class of MEDIA devices. CFakeDevice passes it together with the class name "MEDIA", so
// the two have to agree.
const GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The buffer starts zeroed, so a failed call gives an empty string and not stray bytes.
std::string WindowsFolder()
{
    char sz[MAX_PATH] = {};
    GetWindowsDirectoryA(sz, MAX_PATH);
    return sz;
}

std::string SystemFolder()
{
    char sz[MAX_PATH] = {};
    GetSystemDirectoryA(sz, MAX_PATH);
    return sz;
}

// Cuts at the last backslash and drops it, so "C:\t\a.exe" gives "C:\t" and callers add their own
// separator.
std::string ProgramFolder()
{
    const std::string strPath = wintest::ThisProgramPath();
    return strPath.substr(0, strPath.find_last_of('\\'));
}

// A folder of the Unix side as Wine's Z: drive shows it.
std::string FromUnixPath(const std::string& strPath)
{
    // For example "/b/HvWow.dll" becomes "Z:\b\HvWow.dll".
    std::string strResult = "Z:" + strPath;
    for (char& c : strResult)
        c = c == '/' ? '\\' : c;
    return strResult;
}

// ASSERT_EQ needs a function that returns void, and a failure leaves only this function. Called
// from a fixture's SetUp it keeps the test body from running; called from a test body it marks the
// test as failed while the body goes on.
void RequireWindowsXp()
{
    ASSERT_EQ(GetOsVersionCode(), OS_CODE_NT5)
        << "this program must see Windows XP (ctest test test_uninstall_versions sets it)";
}

// An open that fails for whatever reason counts as a missing key.
bool KeyExists(const char* pszKey)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

// Opens the key when it already exists, so it can be called again for keys that an earlier case
// left in place.
void CreateKey(const char* pszKey)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, pszKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
        ERROR_SUCCESS);
    // An array and not a pointer, so that sizeof counts the text together with its NUL, as REG_SZ
    // data should.
    const char szValue[] = "hvfonerm.exe";
    RegSetValueExA(hKey, "UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(szValue),
                   sizeof(szValue));
    RegCloseKey(hKey);
}

// A device registered through SetupAPI with a service and hardware ids; removed again at destruction.
class CFakeDevice
{
  public:
    // Builds a device in SetupAPI's order: create the element, give it its properties, then
    // register it. The chain stops at the first step that fails, and m_bRegistered is true only
    // when all of them worked.
    CFakeDevice(const char* pszService, const std::vector<std::string>& ids)
    {
        m_hSet = SetupDiCreateDeviceInfoList(&kMediaClass, nullptr);
        // SetupAPI checks this size to recognise the structure and refuses one without it.
        m_device.cbSize = sizeof(m_device);
        std::string strIds;
        // Hardware ids are stored as a multi-string: a NUL ends each id and one more ends the
        // list, so "A" and "B" become A, NUL, B, NUL, NUL.
        for (const std::string& strId : ids)
            strIds += strId + '\0';
        strIds += '\0';
        m_bRegistered = m_hSet != INVALID_HANDLE_VALUE &&
                        SetupDiCreateDeviceInfoA(m_hSet, "MEDIA", &kMediaClass, nullptr, nullptr,
                                                 DICD_GENERATE_ID, &m_device) &&
                        SetupDiSetDeviceRegistryPropertyA(m_hSet, &m_device, SPDRP_HARDWAREID,
                                                          reinterpret_cast<const BYTE*>(strIds.data()),
                                                          static_cast<DWORD>(strIds.size())) &&
                        SetupDiSetDeviceRegistryPropertyA(m_hSet, &m_device, SPDRP_SERVICE,
                                                          reinterpret_cast<const BYTE*>(pszService),
                                                          static_cast<DWORD>(strlen(pszService) + 1)) &&
                        SetupDiRegisterDeviceInfo(m_hSet, &m_device, 0, nullptr, nullptr, nullptr);
        // A constructor cannot use the ASSERT macros, since they return from the function. A
        // failed registration is therefore noted as a test failure, and the object stays
        // destructible.
        EXPECT_TRUE(m_bRegistered) << "SetupAPI error " << GetLastError();
    }
    // The device goes first, because its data refer to the set that is destroyed after it. The
    // code under test may already have removed the device, so the result of the removal is not
    // looked at.
    ~CFakeDevice()
    {
        if (m_bRegistered)
            SetupDiRemoveDevice(m_hSet, &m_device);
        if (m_hSet != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(m_hSet);
    }
    // A copy would remove the same device and destroy the same set a second time.
    CFakeDevice(const CFakeDevice&) = delete;
    CFakeDevice& operator=(const CFakeDevice&) = delete;

  private:
    HDEVINFO m_hSet = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA m_device = {};
    bool m_bRegistered = false;
};

// The companion stand-in's call log, in a scratch file that HV_COMPANION_LOG names while this lives.
class CCompanionLog
{
  public:
    CCompanionLog() : m_strPath(m_folder / "companion.log")
    {
        // Both the companion library loaded into this process and programs started later, which
        // inherit the environment, find the log through this variable.
        SetEnvironmentVariableA("HV_COMPANION_LOG", m_strPath.c_str());
    }
    ~CCompanionLog() { SetEnvironmentVariableA("HV_COMPANION_LOG", nullptr); }
    std::vector<std::string> Lines() const
    {
        std::string strText;
        wintest::ReadFileBytes(m_strPath, &strText);
        std::vector<std::string> lines;
        std::istringstream stream(strText);
        for (std::string strLine; std::getline(stream, strLine);)
            lines.push_back(strLine);
        return lines;
    }

  private:
    // Must stay declared before m_strPath: members are initialised in this order, and the path is
    // built from the folder.
    CScratchFolder m_folder{"hvlog"};
    std::string m_strPath;
};

// Takes the place of the system actions, so that no test changes privileges or starts a device
// rescan. Both actions report success and add one entry each, in call order; the question for the
// system family is answered from bNtFamily and leaves no entry.
class CRecordingActions : public ISystemActions
{
  public:
    BOOL EnablePrivilege(LPCSTR pszPrivilege) override
    {
        calls.push_back(std::string("privilege ") + pszPrivilege);
        return TRUE;
    }
    BOOL RescanDevices() override
    {
        calls.push_back("rescan");
        return TRUE;
    }
    BOOL IsNtFamily() override { return bNtFamily; }

    std::vector<std::string> calls;
    BOOL bNtFamily = TRUE;
};

// ---------------------------------------------------------------------------------------------------------

TEST(CollectHardwareIds, FindsEveryIdOfTheDriversDevicesOnce)
{
    // Each id has 27 characters and a NUL, so 48 of them and the final NUL make 48 * 28 + 1 = 1345
    // bytes.
    std::vector<std::string> longList;
    for (int n = 0; n < 48; ++n)
    {
        char sz[64];
        wsprintfA(sz, "USB\\VID_2222&PID_%04X&MI_00", n);
        longList.push_back(sz);
    }
    const CFakeDevice first("hvphone",
                            {"USB\\VID_1234&PID_000E&REV_0100&MI_00", "USB\\VID_1234&PID_000E&MI_00"});
    // The service name differs from the one asked for only in case and has to match all the same.
    // Of the ids, the first repeats one of the device above in lower case and must not appear
    // again; the second is new and comes back in upper case.
    const CFakeDevice second("HVPHONE", {"usb\\vid_1234&pid_000e&mi_00", "usb\\vid_1234&pid_000f&mi_00"});
    const CFakeDevice other("usbaudio", {"USB\\VID_9999&PID_0001"});
    // More than 1,024 bytes of ids: read with the property's real size, nothing is lost.
    const CFakeDevice many("hvphone", longList);

    // The old entry shows that the list is replaced and not added to.
    std::vector<std::string> ids{"LEFT OVER"};
    ASSERT_TRUE(CollectHardwareIds(ids, "hvphone", FALSE, FALSE));
    std::vector<std::string> expected{"USB\\VID_1234&PID_000E&REV_0100&MI_00", "USB\\VID_1234&PID_000E&MI_00",
                                      "USB\\VID_1234&PID_000F&MI_00"};
    expected.insert(expected.end(), longList.begin(), longList.end());
    EXPECT_EQ(ids, expected);

    // A missing service name is an error, while an unknown service further down is a success with
    // an empty list.
    EXPECT_FALSE(CollectHardwareIds(ids, "", FALSE, FALSE));
    EXPECT_FALSE(CollectHardwareIds(ids, nullptr, FALSE, FALSE));
    ASSERT_TRUE(CollectHardwareIds(ids, "nosuchservice", FALSE, FALSE));
    EXPECT_TRUE(ids.empty());
}

TEST(CollectHardwareIds, RemovesTheDevicesWhenAsked)
{
    {
        const CFakeDevice device("hvphone", {"USB\\VID_1234&PID_000E&MI_00"});
        std::vector<std::string> ids;
        // The last argument asks for the removal. The ids still have to be returned, so they must
        // be read before the device goes.
        ASSERT_TRUE(CollectHardwareIds(ids, "hvphone", FALSE, TRUE));
        EXPECT_EQ(ids, std::vector<std::string>{"USB\\VID_1234&PID_000E&MI_00"});
        // The second collection finds nothing, which proves that the device is gone and that the
        // earlier id was cleared from the list.
        ASSERT_TRUE(CollectHardwareIds(ids, "hvphone", FALSE, FALSE));
        EXPECT_TRUE(ids.empty());
    }
}

TEST(SystemActions, EnablePrivilege)
{
    EXPECT_TRUE(EnablePrivilege("SeShutdownPrivilege"));
    // A privilege name the system does not know has to come back as a failure.
    EXPECT_FALSE(EnablePrivilege("SeNoSuchPrivilege"));
}

TEST(CompanionLibrary, CalledOncePerDistinctKeyFromTheProgramsFolder)
{
    RequireWindowsXp();
    const CFakeDevice first("hvphone",
                            {"USB\\VID_1234&PID_000E&REV_0100&MI_00", "USB\\VID_1234&PID_000E&MI_00"});
    const CFakeDevice second("hvphone", {"USB\\VID_1234&PID_000F&MI_00"});
    // Its id is new, but its first 21 characters equal the first device's key. Because another key
    // stands in between, that key is passed on again.
    const CFakeDevice third("hvphone", {"USB\\VID_1234&PID_000E&MI_02"});
    const CFakeDevice other("usbaudio", {"USB\\VID_9999&PID_0001"});
    const CCompanionLog log;
    // Records the engine's waits, which the last check compares.
    CHostCallsFake host;

    CCleanupEngine engine;
    EXPECT_EQ(engine.Run(), 0);

    const std::string strLibrary = ProgramFolder() + "\\hvfonerm.dll";
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{strLibrary + "|USB\\VID_1234&PID_000E||1",
                                                     strLibrary + "|USB\\VID_1234&PID_000F||1",
                                                     strLibrary + "|USB\\VID_1234&PID_000E||1"}));
    // Two waits for a running control application: before the walk and before the driver files.
    EXPECT_EQ(host.sleeps, (std::vector<DWORD>{2000, 2000}));
}

TEST(CompanionLibrary, LoadedByFullPathOnly)
{
    // The order matters: the program's own folder is tried before the system folder.
    EXPECT_EQ(CompanionLibraryPaths(), (std::vector<std::string>{ProgramFolder() + "\\hvfonerm.dll",
                                                                 SystemFolder() + "\\hvfonerm.dll"}));

    // A library planted in the current folder and on PATH is never picked up by name.
    const CScratchFolder folder("hvcomp");
    CreateDirectoryA((folder / "planted").c_str(), nullptr);
    CreateDirectoryA((folder / "second").c_str(), nullptr);
    CreateDirectoryA((folder / "noexport").c_str(), nullptr);
    const std::string strFake = ProgramFolder() + "\\hvfonerm.dll";
    ASSERT_TRUE(CopyFileA(strFake.c_str(), (folder / "planted\\hvfonerm.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(strFake.c_str(), (folder / "second\\hvfonerm.dll").c_str(), FALSE));
    // A library without the export is passed over silently.
    ASSERT_TRUE(CopyFileA(FromUnixPath(HV_BINARY_DIR "/wow64probe/HvWow.dll").c_str(),
                          (folder / "noexport\\hvfonerm.dll").c_str(), FALSE));

    char szOldFolder[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, szOldFolder);
    std::string strOldPath(32767, '\0');
    // The call returns the length without the NUL, and resize cuts the large buffer down to it, so
    // the old value can be joined to the new one and restored later.
    strOldPath.resize(GetEnvironmentVariableA("PATH", strOldPath.data(), 32767));
    // From here on a load by bare name would find the planted copy, both as the current folder's
    // and as the first on PATH, and its call would show up in the log.
    SetCurrentDirectoryA((folder / "planted").c_str());
    SetEnvironmentVariableA("PATH", ((folder / "planted") + ";" + strOldPath).c_str());

    const CCompanionLog log;
    EXPECT_EQ(
        CCleanupEngine({folder / "missing\\hvfonerm.dll"}).CallCompanionDll("USB\\VID_1234&PID_000E", "", 1),
        0);
    EXPECT_EQ(
        CCleanupEngine({folder / "noexport\\hvfonerm.dll"}).CallCompanionDll("USB\\VID_1234&PID_000E", "", 1),
        0);
    // Neither the missing file nor the library without the export led to a call, and the planted
    // copy was not used as a substitute.
    EXPECT_TRUE(log.Lines().empty());
    // The first path that holds the library wins; the key travels as a copy.
    EXPECT_EQ(CCleanupEngine({folder / "missing\\hvfonerm.dll", folder / "second\\hvfonerm.dll"})
                  .CallCompanionDll("USB\\VID_1234&PID_000E", "", 1),
              1);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{(folder / "second\\hvfonerm.dll") + "|USB\\VID_1234&PID_000E||1"}));

    // Both settings belong to the whole process, so later tests would inherit them. The ASSERT
    // checks all come before the change, so the test cannot leave early between the two. A folder
    // also cannot be removed while it is the current one.
    SetCurrentDirectoryA(szOldFolder);
    SetEnvironmentVariableA("PATH", strOldPath.c_str());
}

// ---------------------------------------------------------------------------------------------------------

struct InfFixture
{
    const char* pszFolder; // below the Windows folder
    const char* pszName;
    const char* pszText;
    bool bDeclares; // declares an id containing the key (judged by the INF parser)
    bool bGoes;     // removed by the sweep
};

// The manufacturer line names two decorations but only the NTamd64 section exists, so the id is
// found only when the decorated sections are searched too, whatever system the test sees.
const char kDecoratedOnly[] = "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=MEDIA\r\n"
                              "[Manufacturer]\r\n%Mfg%=Halvora,NTx86,NTamd64\r\n"
                              "[Halvora.NTamd64]\r\n%Dev%=HvInstall,USB\\VID_1234&PID_000E&MI_00\r\n"
                              "[Strings]\r\nMfg=\"Maker\"\r\nDev=\"Handset\"\r\n";
// Differs from the key only in the last digit of the product id, so a comparison that stops early
// would remove it wrongly.
const char kOtherProduct[] = "[Version]\r\nSignature=\"$Windows NT$\"\r\n"
                             "[Manufacturer]\r\n%Mfg%=Models\r\n"
                             "[Models]\r\n%Dev%=HvInstall,USB\\VID_1234&PID_000F&MI_00\r\n"
                             "[Strings]\r\nMfg=\"Maker\"\r\nDev=\"Handset\"\r\n";
// The key stands in the second id of the line and in lower case, so every id has to be compared,
// without regard to case.
const char kCompatibleIdLowerCase[] =
    "[Version]\r\nSignature=\"$CHICAGO$\"\r\n"
    "[Manufacturer]\r\nMaker=Models\r\n"
    "[Models]\r\nHandset=Install,USB\\VID_5555&PID_0001,usb\\vid_1234&pid_000e&mi_00\r\n";
// The manufacturer line names Models without a decoration, so the section Models.NTamd64 belongs
// to no manufacturer and its id does not count.
const char kUnnamedSection[] = "[Version]\r\nSignature=\"$Windows NT$\"\r\n"
                               "[Manufacturer]\r\nMaker=Models\r\n"
                               "[Models]\r\nHandset=Install,USB\\VID_5555&PID_0001\r\n"
                               "[Models.NTamd64]\r\nHandset=Install,USB\\VID_1234&PID_000E&MI_00\r\n";
// Without a Manufacturer section nothing leads to Models, although the id is written there in
// plain text.
const char kNoManufacturer[] = "[Version]\r\nSignature=\"$Windows NT$\"\r\n"
                               "[Models]\r\nHandset=Install,USB\\VID_1234&PID_000E&MI_00\r\n";
// The models line holds only %HwId%; the id appears after the string is replaced, so the parser's
// view of the field counts and not its raw text.
const char kThroughStrings[] =
    "[Version]\r\nSignature=\"$Windows NT$\"\r\n"
    "[Manufacturer]\r\n%Mfg%=Models,NT.5.1\r\n"
    "[Models.NT.5.1]\r\n%Dev%=Install,%HwId%\r\n"
    "[Strings]\r\nMfg=\"Maker\"\r\nDev=\"Handset\"\r\nHwId=\"USB\\VID_1234&PID_000E&MI_00\"\r\n";
// In a models line the ids start after the device description and the install section. The key
// fills just those two places, and the single id, USB\VID_5555, does not contain it.
const char kKeyOnlyInInstallSection[] =
    "[Version]\r\nSignature=\"$Windows NT$\"\r\n"
    "[Manufacturer]\r\nMaker=Models\r\n"
    "[Models]\r\nUSB\\VID_1234&PID_000E=USB\\VID_1234&PID_000E,USB\\VID_5555\r\n";

// Each row gives its own reason for staying or going. The two flags differ in one row alone,
// z9005.inf, whose name the sweep does not look for.
const InfFixture kInfFixtures[] = {
    {"INF", "oem9001.inf", kDecoratedOnly, true, true},
    {"INF", "Hv9002.inf", kOtherProduct, false, false},
    {"INF\\OTHER", "x9003.inf", kCompatibleIdLowerCase, true, true},
    {"OPTIONS\\INSTALL", "y9004.inf", kUnnamedSection, false, false},
    // Outside the sweep's patterns: stays although it declares the id.
    {"INF", "z9005.inf", kDecoratedOnly, true, false},
    {"INF", "oem9006.inf", kNoManufacturer, false, false},
    {"OPTIONS\\INSTALL", "w9007.inf", kThroughStrings, true, true},
    {"INF", "HV9008.INF", kKeyOnlyInInstallSection, false, false},
};

// Makes sure that the folders of the sweep exist and puts the Windows folder back as it was. Only
// folders created here are noted, so those that were there before are left standing.
class InfSweep : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A parent comes before its child, because CreateDirectoryA makes a single level at a
        // time.
        for (const char* pszFolder : {"INF\\OTHER", "OPTIONS", "OPTIONS\\INSTALL"})
        {
            const std::string strFolder = m_strWindows + "\\" + pszFolder;
            if (!FolderExists(strFolder) && CreateDirectoryA(strFolder.c_str(), nullptr))
                m_created.push_back(strFolder);
        }
    }
    void TearDown() override
    {
        // Goes through all the fixtures even when the test stopped halfway; deleting a file that
        // is already gone merely fails.
        for (const InfFixture& fixture : kInfFixtures)
        {
            DeleteFileA(Path(fixture).c_str());
            DeleteFileA(PnfTwinPath(Path(fixture)).c_str());
        }
        // Runs backwards, so a folder goes before the parent that was created ahead of it.
        for (auto it = m_created.rbegin(); it != m_created.rend(); ++it)
            wintest::RemoveTree(*it);
    }
    std::string Path(const InfFixture& fixture) const
    {
        return m_strWindows + "\\" + fixture.pszFolder + "\\" + fixture.pszName;
    }

    const std::string m_strWindows = WindowsFolder();
    std::vector<std::string> m_created;
};

TEST_F(InfSweep, RemovesOnlyTheInfsThatDeclareTheKeyAndTheirTwins)
{
    for (const InfFixture& fixture : kInfFixtures)
    {
        ASSERT_TRUE(WriteFileBytes(Path(fixture), fixture.pszText)) << Path(fixture);
        // Every fixture gets a twin, also those that stay, so a twin deleted without its INF would
        // be noticed.
        ASSERT_TRUE(WriteFileBytes(PnfTwinPath(Path(fixture)), "PNF"));
    }
    // A folder whose name matches the pattern is not an INF file.
    const std::string strFolderInf = m_strWindows + "\\INF\\OTHER\\folder9009.inf";
    ASSERT_TRUE(CreateDirectoryA(strFolderInf.c_str(), nullptr));

    CCleanupEngine engine;
    // The key is given in lower case here and in upper case to the sweep below; both have to match
    // the same ids.
    for (const InfFixture& fixture : kInfFixtures)
        EXPECT_EQ(engine.InfDeclaresHardwareId(Path(fixture).c_str(), "usb\\vid_1234&pid_000e"),
                  fixture.bDeclares)
            << fixture.pszName;
    // A file that cannot be opened declares nothing.
    EXPECT_EQ(
        engine.InfDeclaresHardwareId((m_strWindows + "\\INF\\nosuch.inf").c_str(), "USB\\VID_1234&PID_000E"),
        0);

    // An empty text is contained in every id, so an empty key has to be refused before the search;
    // otherwise each INF with an id would match.
    EXPECT_EQ(engine.RemoveMatchingInfs(""), 0);
    // The result is a success value and not a count: three of the files go.
    EXPECT_EQ(engine.RemoveMatchingInfs("USB\\VID_1234&PID_000E"), 1);
    for (const InfFixture& fixture : kInfFixtures)
    {
        EXPECT_EQ(FileExists(Path(fixture)), !fixture.bGoes) << fixture.pszName;
        EXPECT_EQ(FileExists(PnfTwinPath(Path(fixture))), !fixture.bGoes) << fixture.pszName << " twin";
    }
    EXPECT_TRUE(FolderExists(strFolderInf));
    RemoveDirectoryA(strFolderInf.c_str());
}

// ---------------------------------------------------------------------------------------------------------

TEST(DriverFiles, PlantedFilesGoAndTheirNeighboursStay)
{
    const std::string strWindows = WindowsFolder();
    // The eight folders of the sweep; the system folder is among them twice.
    std::vector<std::string> folders{strWindows, SystemFolder()};
    for (const char* pszFolder : kDriverSubfolders)
    {
        const std::string strFolder = strWindows + "\\" + pszFolder;
        // One of the subfolders is the system folder itself. Leaving it out here keeps its files
        // from being planted and checked twice.
        if (!EqualNoCase(strFolder, SystemFolder()))
            folders.push_back(strFolder);
    }
    std::vector<std::string> created;
    for (const std::string& strFolder : folders)
    {
        if (!FolderExists(strFolder) && CreateDirectoryA(strFolder.c_str(), nullptr))
            created.push_back(strFolder);
    }
    std::vector<std::string> planted, neighbours;
    for (const std::string& strFolder : folders)
    {
        for (const char* pszFile : kDriverFiles)
            planted.push_back(strFolder + "\\" + pszFile);
        // These names hold a driver file's name with something added behind or in front, or share
        // a base name with another extension, so a search by pattern or by part of a name would
        // hit them.
        for (const char* pszFile : {"hvphone.sys.old", "xhvphone.sys", "hvfonerm.ini"})
            neighbours.push_back(strFolder + "\\" + pszFile);
    }
    for (const std::string& strFile : planted)
    {
        ASSERT_TRUE(WriteFileBytes(strFile, "driver file")) << strFile;
        // DeleteFileA refuses a read-only file, so the files go only if the attribute is cleared
        // first.
        SetFileAttributesA(strFile.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    for (const std::string& strFile : neighbours)
        ASSERT_TRUE(WriteFileBytes(strFile, "neighbour")) << strFile;

    CHostCallsFake host;
    CCleanupEngine engine;
    EXPECT_EQ(engine.DeleteDriverFiles(), 1);
    // One wait, the one before the driver files; the second that a full run shows belongs to the
    // walk over the devices.
    EXPECT_EQ(host.sleeps, std::vector<DWORD>{2000});
    for (const std::string& strFile : planted)
        EXPECT_FALSE(FileExists(strFile)) << strFile;
    for (const std::string& strFile : neighbours)
    {
        EXPECT_TRUE(FileExists(strFile)) << strFile;
        // Deleted here because nothing else cleans up the folders that existed before the test.
        DeleteFileA(strFile.c_str());
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        wintest::RemoveTree(*it);

    // An empty or null path is answered with failure.
    EXPECT_FALSE(ForceDeleteFile(""));
    EXPECT_FALSE(ForceDeleteFile(nullptr));
}

// ---------------------------------------------------------------------------------------------------------
// Dialogs: a hook sees every dialog of this thread once it is initialised and when it is destroyed, and
// runs a script on the finish dialog from inside its modal loop.

struct DialogSeen
{
    std::string strCaption;
    std::string strMessage;
    // Tells the finish dialog, which shows the restart choices, from the progress window, which
    // does not.
    bool bChoicesShown;
    bool bHasBigIcon;
};

// Watches and operates dialogs from inside their own modal loop. When a dialog has handled
// WM_INITDIALOG, one hook posts its handle to a hidden helper window; the loop then delivers that
// message and the script runs. A second hook notes the texts just before the dialog is destroyed.
// The hook procedures are static and reach the object through s_pCurrent, so only one watcher may
// live at a time, on the thread that shows the dialogs.
class CDialogWatcher
{
  public:
    // The script runs on the finish dialog (the one that shows the restart choices) once it is up.
    explicit CDialogWatcher(std::function<void(HWND)> script) : m_script(std::move(script))
    {
        // Set before the hooks are installed, as they use it from their first message on.
        s_pCurrent = this;
        m_hHelper = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        // Replacing the procedure of a STATIC window saves registering a window class. The old
        // procedure is not called any more; HelperProc passes the rest to DefWindowProcA.
        SetWindowLongPtrA(m_hHelper, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HelperProc));
        m_hHook = SetWindowsHookExA(WH_CALLWNDPROCRET, &HookProc, nullptr, GetCurrentThreadId());
        // This kind of hook runs before the window gets its message, so at WM_DESTROY the controls
        // still exist and can be read. The other kind runs afterwards, which is what WM_INITDIALOG
        // needs.
        m_hDestroyHook = SetWindowsHookExA(WH_CALLWNDPROC, &DestroyHookProc, nullptr, GetCurrentThreadId());
    }
    // The hooks go first, so that no callback posts to a helper window that no longer exists.
    ~CDialogWatcher()
    {
        UnhookWindowsHookEx(m_hHook);
        UnhookWindowsHookEx(m_hDestroyHook);
        DestroyWindow(m_hHelper);
        s_pCurrent = nullptr;
    }

    std::vector<DialogSeen> destroyed;
    int nScriptRuns = 0;

  private:
    static std::string ItemText(HWND hDialog, int nId)
    {
        char sz[1024] = {};
        GetDlgItemTextA(hDialog, nId, sz, sizeof(sz));
        return sz;
    }
    // IsWindowVisible is true only when the parents are visible too, so this also tells whether
    // the dialog itself is on screen. A dialog without these controls gives null handles and
    // counts as not showing them.
    static bool ChoicesShown(HWND hDialog)
    {
        return IsWindowVisible(GetDlgItem(hDialog, IDC_RESTART_NOW)) &&
               IsWindowVisible(GetDlgItem(hDialog, IDOK));
    }
    static LRESULT CALLBACK HookProc(int nCode, WPARAM wParam, LPARAM lParam)
    {
        const auto* pMessage = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        // The handle is posted and not sent: during WM_INITDIALOG the dialog is not shown yet, and
        // the script would run before its modal loop.
        if (nCode == HC_ACTION && pMessage->message == WM_INITDIALOG && s_pCurrent)
            PostMessageA(s_pCurrent->m_hHelper, WM_APP, 0, reinterpret_cast<LPARAM>(pMessage->hwnd));
        // Handed on in every case, so that other hooks in the chain still see the message.
        return CallNextHookEx(nullptr, nCode, wParam, lParam);
    }
    static LRESULT CALLBACK DestroyHookProc(int nCode, WPARAM wParam, LPARAM lParam)
    {
        const auto* pMessage = reinterpret_cast<const CWPSTRUCT*>(lParam);
        // WM_DESTROY also arrives for controls and other windows; only a window with the message
        // control is taken for one of the program's dialogs.
        if (nCode == HC_ACTION && pMessage->message == WM_DESTROY && s_pCurrent &&
            GetDlgItem(pMessage->hwnd, IDC_MESSAGE) != nullptr)
        {
            char szCaption[512] = {};
            GetWindowTextA(pMessage->hwnd, szCaption, sizeof(szCaption));
            // Gives 0 when no large icon was set on the window, so it shows whether the brand's
            // icon was loaded.
            const bool bIcon = SendMessageA(pMessage->hwnd, WM_GETICON, ICON_BIG, 0) != 0;
            s_pCurrent->destroyed.push_back(
                {szCaption, ItemText(pMessage->hwnd, IDC_MESSAGE), ChoicesShown(pMessage->hwnd), bIcon});
        }
        return CallNextHookEx(nullptr, nCode, wParam, lParam);
    }
    static LRESULT CALLBACK HelperProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
    {
        if (uMessage == WM_APP && s_pCurrent)
        {
            const HWND hDialog = reinterpret_cast<HWND>(lParam);
            // The dialog may be gone by the time the posted message arrives. The progress window
            // also reports here, but it shows no choices, so the script passes it by.
            if (IsWindow(hDialog) && ChoicesShown(hDialog))
            {
                ++s_pCurrent->nScriptRuns;
                s_pCurrent->m_script(hDialog);
            }
            return 0;
        }
        return DefWindowProcA(hWnd, uMessage, wParam, lParam);
    }

    std::function<void(HWND)> m_script;
    HWND m_hHelper = nullptr;
    HHOOK m_hHook = nullptr;
    HHOOK m_hDestroyHook = nullptr;
    static CDialogWatcher* s_pCurrent;
};
CDialogWatcher* CDialogWatcher::s_pCurrent = nullptr;

// Choose "restart now" (0) or "later" (1) and press Finish.
void Choose(HWND hDialog, int nChoice)
{
    // Clears the other button of the range while checking the wanted one, as a click would.
    CheckRadioButton(hDialog, IDC_RESTART_NOW, IDC_RESTART_LATER,
                     nChoice == 0 ? IDC_RESTART_NOW : IDC_RESTART_LATER);
    // Posted, so the script returns before the dialog starts to close.
    PostMessageA(hDialog, WM_COMMAND, IDOK, 0);
}

TEST(FinishDialog, ShowsItsTextsPreselectsRestartAndIgnoresEsc)
{
    bool bContinued = false;
    std::string strNow, strLater, strFinish;
    bool bNowChecked = false, bFocusOnChoice = false;
    // Starting values far from the centre make the checks fail if the script never runs.
    int nOffCentreX = 1000, nOffCentreY = 1000;
    CDialogWatcher watcher([&](HWND hDialog) {
        char sz[512];
        GetDlgItemTextA(hDialog, IDC_RESTART_NOW, sz, sizeof(sz));
        strNow = sz;
        GetDlgItemTextA(hDialog, IDC_RESTART_LATER, sz, sizeof(sz));
        strLater = sz;
        GetDlgItemTextA(hDialog, IDOK, sz, sizeof(sz));
        strFinish = sz;
        bNowChecked = IsDlgButtonChecked(hDialog, IDC_RESTART_NOW) == BST_CHECKED;
        bFocusOnChoice = GetFocus() == GetDlgItem(hDialog, IDC_RESTART_NOW);
        RECT rcDialog, rcArea;
        GetWindowRect(hDialog, &rcDialog);
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcArea, 0);
        // The left margin minus the right one, which is 0 for a centred dialog. With an odd
        // remainder one pixel is left over: 401 pixels in an area of 1024 give margins of 311 and
        // 312, a difference of -1, so the check allows 1.
        nOffCentreX = (rcDialog.left - rcArea.left) - (rcArea.right - rcDialog.right);
        nOffCentreY = (rcDialog.top - rcArea.top) - (rcArea.bottom - rcDialog.bottom);
        // Esc and the close box: neither may end the dialog.
        SendMessageA(hDialog, WM_COMMAND, IDCANCEL, 0);
        // Sent and not posted, so each attempt to close has been handled before the next step.
        SendMessageA(hDialog, WM_CLOSE, 0, 0);
        SendMessageA(hDialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        // Only when the dialog still runs does this posted step come through.
        PostMessageA(hDialog, WM_NULL, 0, 0);
        // SetTimer wants a plain function, so a static member of a local type is used in place of
        // a capturing lambda.
        struct Later
        {
            static VOID CALLBACK Run(HWND hWnd, UINT, UINT_PTR nId, DWORD)
            {
                // A timer repeats until it is killed, and a second run would press Finish again.
                KillTimer(hWnd, nId);
                Choose(hWnd, 1);
            }
        };
        // The timer fires through the dialog's own message loop, so Finish is pressed only if the
        // dialog outlived the attempts to close it.
        bContinued = SetTimer(hDialog, 1, 10, &Later::Run) != 0;
    });

    CFinishDlg finish;
    finish.m_strTitle = "Acme  Uninstallation";
    finish.m_strBrand = "Acme";
    EXPECT_EQ(finish.DoModal(), IDOK);
    EXPECT_EQ(watcher.nScriptRuns, 1);
    EXPECT_TRUE(bContinued);
    EXPECT_TRUE(bNowChecked);
    // Centred on the screen's work area, the focus on the preselected choice, not the message.
    EXPECT_TRUE(bFocusOnChoice);
    EXPECT_LE(std::abs(nOffCentreX), 1);
    EXPECT_LE(std::abs(nOffCentreY), 1);
    // The preselected choice was to restart, so these two values show that the changed selection
    // was read back when Finish was pressed.
    EXPECT_EQ(finish.m_bRestart, 0);
    EXPECT_EQ(finish.m_nRestartChoice, 1);
    EXPECT_EQ(strNow, "Yes, I want to Restart my computer now.");
    EXPECT_EQ(strLater, "No, I will Restart my computer later.");
    EXPECT_EQ(strFinish, "Finish");
    // An ASSERT, because the next lines read the first entry.
    ASSERT_EQ(watcher.destroyed.size(), 1u);
    EXPECT_EQ(watcher.destroyed[0].strCaption, "Acme  Uninstallation");
    EXPECT_EQ(watcher.destroyed[0].strMessage, "Acme driver successfully uninstalled.\r\n\r\nTo Complete the "
                                               "uninstall process Windows needs to Restart.");
}

// ---------------------------------------------------------------------------------------------------------
// The whole program flow, in process, with the system actions recorded.

class RemovalFlow : public testing::Test
{
  protected:
    // The loops below call this again for each case, because a successful run deletes the keys it
    // needs.
    void SetUp() override
    {
        RequireWindowsXp();
        for (const char* pszKey : kUninstallKeys)
            CreateKey(pszKey);
        CreateKey(kNeighbourKey);
    }
    void TearDown() override
    {
        for (const char* pszKey : kUninstallKeys)
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, pszKey);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kNeighbourKey);
    }
    bool KeysGone() const { return !KeyExists(kUninstallKeys[0]) && !KeyExists(kUninstallKeys[1]); }

    // Sits beside the program's own keys and has to survive, so the deletion must go by the exact
    // key and not by a similar name.
    static constexpr const char* kNeighbourKey =
        "Software\\microsoft\\windows\\currentversion\\Uninstall\\Halvora USB PHONE Device Driver 2";
    CHostCallsFake m_host;
    CRecordingActions m_actions;
    // One device with one id, so that a removal leads to exactly one call of the companion
    // library.
    const CFakeDevice m_device{"hvphone", {"USB\\VID_1234&PID_000E&MI_00"}};
    const CCompanionLog m_log;
};

// A 16 x 16 icon file (32 bits per pixel) for the icon path after "FORCE".
std::string IconFileBytes()
{
    std::string strBytes;
    // Appends the bytes as they lie in memory; on Windows that is little-endian, the order an icon
    // file uses.
    auto put16 = [&](WORD w) { strBytes.append(reinterpret_cast<const char*>(&w), 2); };
    auto put32 = [&](DWORD d) { strBytes.append(reinterpret_cast<const char*>(&d), 4); };
    // A header of 40 bytes, 16 * 16 pixels of 4 bytes each, and a mask of 16 rows padded to 4
    // bytes: 40 + 1024 + 64 = 1128.
    const DWORD dwImage = 40 + 16 * 16 * 4 + 16 * 4;
    put16(0), put16(1), put16(1);                                   // icon file, one image
    strBytes += std::string{16, 16, 0, 0};                          // width, height, colours, reserved
    put16(1), put16(32), put32(dwImage), put32(6 + 16);             // planes, bits, size, offset
    put32(40), put32(16), put32(32), put16(1), put16(32), put32(0); // BITMAPINFOHEADER (double height)
    put32(0), put32(0), put32(0), put32(0), put32(0);
    for (int n = 0; n < 16 * 16; ++n)
        put32(0xFF2080C0);
    strBytes += std::string(16 * 4, '\0'); // AND mask: all opaque
    return strBytes;
}

// The application takes a writable pointer to its command line, so the text is copied into a local
// string, and the pointer holds only for the length of this call. InitInstance does the whole work
// and returns FALSE, which in MFC means that no message loop follows.
BOOL RunApp(CRemoveDriverApp& app, const char* pszCommandLine)
{
    std::string strLine(pszCommandLine);
    app.m_lpCmdLine = strLine.data();
    return app.InitInstance();
}

TEST_F(RemovalFlow, RemoveDriverDeletesBothUninstallKeysOnly)
{
    CRemoveDriverApp app(m_actions);
    EXPECT_EQ(app.RemoveDriver(), 0);
    EXPECT_TRUE(KeysGone());
    EXPECT_TRUE(KeyExists(kNeighbourKey));
    // One key for the one device, hence one call.
    EXPECT_EQ(m_log.Lines().size(), 1u);
}

TEST_F(RemovalFlow, InteractiveRefusalDoesNothing)
{
    m_host.AnswerNext(IDNO);
    // No dialog is expected. If one came up all the same, the script would close it, so the test
    // would fail on its checks and not hang.
    CDialogWatcher watcher([](HWND hDialog) { Choose(hDialog, 0); });
    CRemoveDriverApp app(m_actions);
    EXPECT_FALSE(RunApp(app, ""));
    ASSERT_EQ(m_host.messageBoxes.size(), 1u);
    EXPECT_EQ(m_host.messageBoxes[0].hOwner, nullptr);
    EXPECT_EQ(m_host.messageBoxes[0].text, "Do you really want to remove Halvora driver ??");
    EXPECT_EQ(m_host.messageBoxes[0].caption, "Halvora  Uninstallation");
    EXPECT_EQ(m_host.messageBoxes[0].uType, static_cast<UINT>(MB_YESNO));
    EXPECT_TRUE(KeyExists(kUninstallKeys[0]));
    // An empty log shows that the refusal comes before the companion library is used, and not only
    // before the keys are deleted.
    EXPECT_TRUE(m_log.Lines().empty());
    EXPECT_TRUE(watcher.destroyed.empty());
    EXPECT_TRUE(m_actions.calls.empty());
    EXPECT_TRUE(m_host.exitWindowsFlags.empty());
}

// On the NT family a restart needs the shutdown privilege first; the 9x family restarts without
// it. Choosing "later" asks for a rescan in both. An icon path that leads nowhere costs only the
// icon and not the run.
TEST_F(RemovalFlow, FinishChoicesReachRestartOrRescan)
{
    const struct
    {
        const char* pszLine;
        int nAnswer; // to the confirmation, when there is one
        BOOL bNt;
        int nChoice; // 0 restart now, 1 later
        const char* pszBrand;
        std::vector<std::string> calls;
        bool bRestart;
    } cases[] = {
        {"", IDYES, TRUE, 0, "Halvora", {"privilege SeShutdownPrivilege"}, true},
        {"", IDYES, FALSE, 0, "Halvora", {}, true},
        {"", IDYES, TRUE, 1, "Halvora", {"rescan"}, false},
        {"FORCE#Acme#C:\\nosuch.ico", 0, TRUE, 0, "Acme", {"privilege SeShutdownPrivilege"}, true},
        {"FORCE#Acme Pro#ICON", 0, TRUE, 1, "Acme Pro", {"rescan"}, false},
        {"FORCE", 0, FALSE, 1, "Halvora", {"rescan"}, false},
    };
    const CScratchFolder folder("hvicon");
    const std::string strIcon = folder / "brand.ico";
    ASSERT_TRUE(WriteFileBytes(strIcon, IconFileBytes()));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszLine);
        // The fixture's own call served the first case at most; each run deletes the keys, so they
        // are created anew.
        SetUp();
        std::string strLine = c.pszLine;
        const bool bIcon = strLine.ends_with("#ICON");
        // Cuts the four letters of the placeholder and keeps the '#' before them, which separates
        // the brand from the icon path.
        if (bIcon)
            strLine.replace(strLine.size() - 4, 4, strIcon);
        // A fresh fake for each case, so that the message boxes and restarts of one do not count
        // for the next.
        CHostCallsFake host;
        // Zero marks the forced runs, which ask no question.
        if (c.nAnswer)
            host.AnswerNext(c.nAnswer);
        CRecordingActions actions;
        actions.bNtFamily = c.bNt;
        CDialogWatcher watcher([&](HWND hDialog) { Choose(hDialog, c.nChoice); });
        CRemoveDriverApp app(actions);
        EXPECT_FALSE(RunApp(app, strLine.c_str()));

        EXPECT_EQ(host.messageBoxes.size(), c.nAnswer ? 1u : 0u);
        EXPECT_TRUE(KeysGone());
        EXPECT_EQ(actions.calls, c.calls);
        EXPECT_EQ(host.exitWindowsFlags, c.bRestart ? std::vector<UINT>{EWX_REBOOT} : std::vector<UINT>{});
        // The progress window first, then the finish dialog; the brand in every text.
        const std::string strBrand = c.pszBrand;
        ASSERT_EQ(watcher.destroyed.size(), 2u);
        EXPECT_EQ(watcher.destroyed[0].strCaption, strBrand + "  Uninstallation");
        EXPECT_EQ(watcher.destroyed[0].strMessage, "Start to uninstall " + strBrand + " driver....");
        EXPECT_FALSE(watcher.destroyed[0].bChoicesShown);
        EXPECT_EQ(watcher.destroyed[0].bHasBigIcon, bIcon);
        EXPECT_EQ(watcher.destroyed[1].strCaption, strBrand + "  Uninstallation");
        // The added 7 is the length of " driver": for "Acme" the first 11 characters are compared.
        // The rest of the message has its own test.
        EXPECT_EQ(watcher.destroyed[1].strMessage.substr(0, strBrand.size() + 7), strBrand + " driver");
    }
}

TEST_F(RemovalFlow, SilentRunPostsItsMessageToTheCallersWindow)
{
    const HWND hCaller =
        CreateWindowExA(0, "STATIC", "caller", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(hCaller, nullptr);
    const HWND hGone =
        CreateWindowExA(0, "STATIC", "gone", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    // The handle stays a number but names no window any more, so the program must notice this and
    // post nothing.
    DestroyWindow(hGone);
    // The command line parser reads decimal digits, so the handle is written as a plain number.
    auto handleText = [](HWND h) { return std::to_string(reinterpret_cast<std::intptr_t>(h)); };

    // A silent run rescans only on the NT family, unlike the choice "later" in the finish dialog.
    // A missing, zero or dead handle drops the message but not the removal.
    const struct
    {
        std::string strLine;
        BOOL bNt;
        bool bPosted;
        std::vector<std::string> calls;
    } cases[] = {
        {"SILENCE " + handleText(hCaller), TRUE, true, {"rescan"}},
        {"silence " + handleText(hCaller), FALSE, true, {}},
        {"SILENCE 0", TRUE, false, {"rescan"}},
        {"SILENCE", TRUE, false, {"rescan"}},
        {"SILENCE " + handleText(hGone), TRUE, false, {"rescan"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.strLine);
        SetUp();
        CRecordingActions actions;
        actions.bNtFamily = c.bNt;
        // A silent run shows no dialog; should one appear, the script closes it and the watcher's
        // record gives it away.
        CDialogWatcher watcher([](HWND hDialog) { Choose(hDialog, 0); });
        CRemoveDriverApp app(actions);
        EXPECT_FALSE(RunApp(app, c.strLine.c_str()));
        EXPECT_TRUE(KeysGone());
        EXPECT_EQ(actions.calls, c.calls);
        EXPECT_TRUE(watcher.destroyed.empty());
        MSG msg;
        int nPosted = 0;
        // The application runs on this thread, so its message is already in the queue when it
        // returns. The filter on the window leaves messages for others alone, and each comparison
        // adds 1 or 0.
        while (PeekMessageA(&msg, hCaller, 0, 0, PM_REMOVE))
            nPosted += msg.message == kRemovalDoneMessage && msg.wParam == 0 && msg.lParam == 0;
        EXPECT_EQ(nPosted, c.bPosted ? 1 : 0);
    }
    EXPECT_TRUE(m_host.messageBoxes.empty());
    EXPECT_TRUE(m_host.exitWindowsFlags.empty());
    DestroyWindow(hCaller);
}

// ---------------------------------------------------------------------------------------------------------
// The real program, started silently as its callers start it. Wine shows it Windows 98 SE: the whole removal
// runs, and the 9x family gets no device rescan, so no Configuration Manager call is made.

TEST(Program, SilentRemovalEndToEnd)
{
    const CScratchFolder folder("hvprog");
    const std::string strProgram = folder / "hvfonerm.exe";
    ASSERT_TRUE(
        CopyFileA(FromUnixPath(HV_BINARY_DIR "/uninstall/hvfonerm.exe").c_str(), strProgram.c_str(), FALSE));
    // The program looks for its companion beside itself, so the copy has to go into the same
    // folder.
    ASSERT_TRUE(
        CopyFileA((ProgramFolder() + "\\hvfonerm.dll").c_str(), (folder / "hvfonerm.dll").c_str(), FALSE));
    // The version is set by program name, so this test program itself keeps its own.
    ASSERT_TRUE(wintest::SetWineVersionFor("hvfonerm.exe", "win98"));
    for (const char* pszKey : kUninstallKeys)
        CreateKey(pszKey);
    const std::string strDriver = SystemFolder() + "\\drivers\\hvphone.sys";
    ASSERT_TRUE(WriteFileBytes(strDriver, "driver"));
    const CFakeDevice device("hvphone", {"USB\\VID_1234&PID_000E&MI_00"});
    const CCompanionLog log;
    const HWND hCaller =
        CreateWindowExA(0, "STATIC", "caller", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(hCaller, nullptr);

    // Starts as 1, so a program that never ran cannot pass for a success.
    DWORD dwExit = 1;
    const std::string strLine =
        "\"" + strProgram + "\" SILENCE " + std::to_string(reinterpret_cast<std::intptr_t>(hCaller));
    // The program sees what follows its own name: "SILENCE", a blank and the handle from character 8.
    EXPECT_TRUE(wintest::RunAndWait(strLine, &dwExit, 60000));
    // Reset right after the run and before the ASSERT-free checks, so that the setting does not
    // outlast this test.
    wintest::SetWineVersionFor("hvfonerm.exe", "");
    EXPECT_EQ(dwExit, 0u);

    MSG msg;
    int nPosted = 0;
    // The other process posted to a window of this thread, and the message waits in the queue
    // until it is fetched here.
    while (PeekMessageA(&msg, hCaller, 0, 0, PM_REMOVE))
        nPosted += msg.message == kRemovalDoneMessage;
    EXPECT_EQ(nPosted, 1);
    EXPECT_FALSE(KeyExists(kUninstallKeys[0]));
    EXPECT_FALSE(KeyExists(kUninstallKeys[1]));
    EXPECT_FALSE(FileExists(strDriver));
    // The path proves that the copy beside the program was loaded, and the line that the started
    // program inherited HV_COMPANION_LOG.
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{(folder / "hvfonerm.dll") + "|USB\\VID_1234&PID_000E||1"});
    DestroyWindow(hCaller);
}

// ---------------------------------------------------------------------------------------------------------
// Run as a copy of this program that Wine shows Windows 7: only the Uninstall keys go.

TEST(Win7, OnlyTheUninstallKeysAreRemoved)
{
    if (GetOsVersionCode() != OS_CODE_OTHER)
        GTEST_SKIP() << "runs as test_uninstall_win7.exe";
    for (const char* pszKey : kUninstallKeys)
        CreateKey(pszKey);
    const std::string strDriver = SystemFolder() + "\\drivers\\hvphone.sys";
    const std::string strInf = WindowsFolder() + "\\INF\\oem9101.inf";
    ASSERT_TRUE(WriteFileBytes(strDriver, "driver"));
    // On Windows XP this file would go: its name fits the sweep and it declares the device's key.
    // That it stays shows that the system version decides.
    ASSERT_TRUE(WriteFileBytes(strInf, kDecoratedOnly));
    const CFakeDevice device("hvphone", {"USB\\VID_1234&PID_000E&MI_00"});
    const CCompanionLog log;
    CHostCallsFake host;
    CRecordingActions actions;

    CRemoveDriverApp app(actions);
    EXPECT_FALSE(RunApp(app, "SILENCE 0"));
    EXPECT_FALSE(KeyExists(kUninstallKeys[0]));
    EXPECT_FALSE(KeyExists(kUninstallKeys[1]));
    EXPECT_TRUE(FileExists(strDriver));
    EXPECT_TRUE(FileExists(strInf));
    EXPECT_TRUE(log.Lines().empty());
    // The cleanup waits 2000 ms before its steps, so no recorded wait means that it was not
    // started at all.
    EXPECT_TRUE(host.sleeps.empty());
    // The rescan still takes place, as in every silent run on the NT family.
    EXPECT_EQ(actions.calls, std::vector<std::string>{"rescan"});
    // Nothing in the run removed these files, so the test does it.
    DeleteFileA(strDriver.c_str());
    DeleteFileA(strInf.c_str());
}

// ---------------------------------------------------------------------------------------------------------
// Run with a Japanese system (LANG=ja_JP): the built-in Japanese texts, in the ANSI code page 932.

TEST(Japanese, BuiltInTextsReplaceTheTableInCodePage932)
{
    if (PRIMARYLANGID(LANGIDFROMLCID(GetSystemDefaultLCID())) != LANG_JAPANESE)
        GTEST_SKIP() << "runs with LANG=ja_JP (test_uninstall_japanese)";
    // The expected bytes are valid in this code page alone, so with another one the comparisons
    // below would mean nothing.
    ASSERT_EQ(GetACP(), 932u);
    // Expected bytes from iconv -f UTF-8 -t CP932.
    EXPECT_EQ(LoadText(IDS_FINISH, false, "Acme"), "\x8a\xae\x97\xb9");
    EXPECT_EQ(
        LoadText(IDS_UNINSTALL_TITLE, true, "Acme"),
        "Acme  "
        "\x83\x49\x81\x5b\x83\x66\x83\x42\x83\x49\x82\xcc\x83\x41\x83\x93\x83\x43\x83\x93\x83\x58\x83\x67"
        "\x81\x5b\x83\x8b");
    EXPECT_EQ(
        LoadText(IDS_RESTART_NOW, true, "Acme"),
        "\x82\xcd\x82\xa2\x81\x41\x8d\xa1\x82\xb7\x82\xae\x83\x52\x83\x93\x83\x73\x83\x85\x81\x5b\x83\x5e\x81"
        "\x5b\x8d\xc4\x8b\x4e\x93\xae\x82\xb5\x82\xdc\x82\xb7\x81\x42");
    // The finish dialog shows them too.
    std::string strFinish, strLater;
    CDialogWatcher watcher([&](HWND hDialog) {
        char sz[512] = {};
        GetDlgItemTextA(hDialog, IDOK, sz, sizeof(sz));
        strFinish = sz;
        GetDlgItemTextA(hDialog, IDC_RESTART_LATER, sz, sizeof(sz));
        strLater = sz;
        Choose(hDialog, 1);
    });
    CFinishDlg finish;
    EXPECT_EQ(finish.DoModal(), IDOK);
    EXPECT_EQ(strFinish, "\x8a\xae\x97\xb9");
    // This text carries no brand, so the one named here makes no difference.
    EXPECT_EQ(strLater, LoadText(IDS_RESTART_LATER, false, "Acme"));
    ASSERT_EQ(watcher.destroyed.size(), 1u);
    // No brand was set on this dialog, and its message comes out with the default word. Two texts
    // are joined by an empty line.
    EXPECT_EQ(watcher.destroyed[0].strMessage, LoadText(IDS_UNINSTALL_SUCCESS, true, "Halvora") + "\r\n\r\n" +
                                                   LoadText(IDS_NEED_RESTART, true, "Halvora"));
    // No built-in text: the table's own.
    std::string strConfirm = "table text";
    // Without a built-in text for the id the string must stay as it was, so the caller can apply
    // this to any text it has loaded.
    ApplyJapaneseText(IDS_CONFIRM_REMOVE, strConfirm);
    EXPECT_EQ(strConfirm, "table text");
}

TEST(Texts, WideToAnsiBoundsItsBuffer)
{
    // Filled with other characters, so a NUL found later must have been written by the call.
    char sz[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(WideToAnsi(nullptr, L"a", 4), E_INVALIDARG);
    EXPECT_EQ(WideToAnsi(sz, nullptr, 4), E_INVALIDARG);
    EXPECT_EQ(WideToAnsi(sz, L"a", 0), E_INVALIDARG);
    // Three characters and the NUL fill the buffer exactly, the longest text that fits.
    EXPECT_EQ(WideToAnsi(sz, L"abc", 4), S_OK);
    EXPECT_STREQ(sz, "abc");
    EXPECT_EQ(WideToAnsi(sz, L"abcdef", 4), E_FAIL);
    // Even when the text is too long and the call fails, the buffer ends in a NUL and can be read
    // as a string.
    EXPECT_EQ(sz[3], '\0');
}

// Every language's table holds all eight texts, and the branded ones carry the word the brand replaces.
TEST(Texts, EveryLanguageHasTheWholeTable)
{
    const LANGID languages[] = {1025, 1028, 1030, 1031, 1033, 1034, 1036, 1040, 1041,
                                1042, 1043, 1046, 1053, 1054, 1055, 2052, 2058, 2070};
    const struct
    {
        UINT nId;
        bool bBranded;
    } texts[] = {{IDS_UNINSTALL_TITLE, true}, {IDS_UNINSTALL_START, true}, {IDS_UNINSTALL_SUCCESS, true},
                 {IDS_NEED_RESTART, false},   {IDS_CONFIRM_REMOVE, true},  {IDS_RESTART_NOW, false},
                 {IDS_RESTART_LATER, false},  {IDS_FINISH, false}};
    const HMODULE hModule = GetModuleHandleA(nullptr);
    for (const LANGID language : languages)
    {
        for (const auto& text : texts)
        {
            // A string table block holds 16 counted UTF-16 strings.
            const HRSRC hBlock = FindResourceExW(hModule, reinterpret_cast<LPCWSTR>(RT_STRING),
                                                 MAKEINTRESOURCEW(text.nId / 16 + 1), language);
            // Stops the test here, because the lines below would read through the missing block.
            ASSERT_NE(hBlock, nullptr) << language;
            const auto* pWords = static_cast<const WORD*>(LockResource(LoadResource(hModule, hBlock)));
            // Each string is a length word followed by that many characters, so a step is 1 plus
            // the length, and an unused place is a single zero word. An id of 35, for example,
            // lies in block 35 / 16 + 1 = 3, behind three others.
            for (UINT n = 0; n < text.nId % 16; ++n)
                pWords += 1 + *pWords;
            // The strings in the block have no NUL at their end, so the length has to come from
            // the count.
            const std::wstring strText(reinterpret_cast<const wchar_t*>(pWords + 1), *pWords);
            // An id missing from a block that exists shows up as an empty string and not as an
            // error.
            EXPECT_FALSE(strText.empty()) << language << " " << text.nId;
            if (text.bBranded)
            {
                EXPECT_NE(strText.find(L"Halvora"), std::wstring::npos) << language << " " << text.nId;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------

TEST(HvWow, LoadsAndAnswersByNameAndByOrdinal)
{
    const HMODULE hLibrary = LoadLibraryA(FromUnixPath(HV_BINARY_DIR "/wow64probe/HvWow.dll").c_str());
    ASSERT_NE(hLibrary, nullptr) << GetLastError();
    const FARPROC pByName = GetProcAddress(hLibrary, "HviIsWow64");
    const FARPROC pByOrdinal = GetProcAddress(hLibrary, MAKEINTRESOURCEA(1));
    ASSERT_NE(pByName, nullptr);
    EXPECT_EQ(pByName, pByOrdinal);
    // A second ordinal must not exist, so the library exports nothing under the number after the
    // first.
    EXPECT_EQ(GetProcAddress(hLibrary, MAKEINTRESOURCEA(2)), nullptr);
    // The calling convention has to match the library's, or the stack would be wrong after the
    // call. Going through void* avoids a direct cast between unlike function types.
    EXPECT_EQ(reinterpret_cast<int(__cdecl*)()>(reinterpret_cast<void*>(pByName))(), 1);
    FreeLibrary(hLibrary);
}

} // namespace
