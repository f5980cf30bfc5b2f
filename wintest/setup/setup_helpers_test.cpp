#include "SetupHelpers.h"
#include "SetupLauncherApp.h"
#include "SetupProgressDlg.h"
#include "WineTestUtil.h"

#include <gtest/gtest.h>

using wintest::CScratchFolder;

namespace
{
OSVERSIONINFOA Version(DWORD platform, DWORD major, DWORD minor)
{
    OSVERSIONINFOA v;
    ZeroMemory(&v, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    v.dwPlatformId = platform;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    return v;
}
} // namespace

TEST(GetOsNameTest, Table)
{
    const char* const k2003 =
        "Windows Server 2003 R2, Windows Server 2003, or Windows XP Professional x64 Edition";
    struct Case
    {
        DWORD platform, major, minor;
        const char* name;
    } cases[] = {
        {2, 3, 51, "Windows NT 3.51"},
        {2, 3, 10, "Windows NT 3.51"},
        {2, 4, 0, "Windows NT 4.0"},
        {1, 4, 0, "Windows 95"},
        {1, 4, 10, "Windows 98"},
        {1, 4, 90, "Windows Me"},
        {1, 4, 20, ""},
        {2, 5, 0, "Windows 2000"},
        {1, 5, 0, "Windows 2000"},
        {2, 5, 1, "Windows XP"},
        {2, 5, 2, k2003},
        {2, 5, 3, ""},
        {2, 6, 0, ""},
        {2, 6, 1, ""},
        {1, 3, 0, ""},
    };
    for (const Case& c : cases)
    {
        const OSVERSIONINFOA v = Version(c.platform, c.major, c.minor);
        EXPECT_STREQ(OsNameFromInfo(&v), c.name) << c.platform << " " << c.major << "." << c.minor;
    }
    EXPECT_STREQ(OsNameFromInfo(nullptr), "");
}

TEST(GetSystemLanguageIdTest, Table)
{
    struct Case
    {
        LCID lcid;
        LANGID want;
    } cases[] = {
        {0x0402, 1026}, {0x0404, 1028}, {0x0804, 2052}, {0x0C04, 1033}, {0x1004, 1033}, {0x1404, 1033},
        {0x0405, 1029}, {0x0406, 1030}, {0x0407, 1031}, {0x0807, 1031}, {0x0408, 1032}, {0x0409, 1033},
        {0x0809, 1033}, {0x040A, 1034}, {0x0C0A, 1034}, {0x040B, 1035}, {0x040C, 1036}, {0x080C, 1036},
        {0x040D, 1037}, {0x040E, 1038}, {0x0410, 1040}, {0x0411, 1041}, {0x0412, 1042}, {0x0413, 1043},
        {0x0414, 1044}, {0x0814, 1044}, {0x0415, 1045}, {0x0416, 2070}, {0x0816, 2070}, {0x0418, 1048},
        {0x0419, 1049}, {0x041F, 1033}, {0x0401, 1033}, {0x0000, 1033},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(LanguageIdFromLcid(c.lcid), c.want) << std::hex << c.lcid;
    }
}

TEST(GetProgramFilesFolderTest, Table)
{
    struct Case
    {
        const char* windows;
        const char* want;
    } cases[] = {
        {"D:\\WINNT", "D:\\Program Files\\"}, {"C:\\windows", "C:\\Program Files\\"},
        {"\\WINDOWS", "C:\\Program Files\\"}, {"WINDOWS", "C:\\Program Files\\"},
        {"", "C:\\Program Files\\"},          {"E:\\", "E:\\Program Files\\"},
    };
    for (const Case& c : cases)
    {
        EXPECT_STREQ(ProgramFilesFolderFromWindowsFolder(c.windows), c.want) << c.windows;
    }
    EXPECT_STREQ(ProgramFilesFolderFromWindowsFolder(nullptr), "C:\\Program Files\\");
    // Under Wine the Windows folder is C:\windows.
    EXPECT_STREQ(CSetupProgressDlg::GetProgramFilesFolder(), "C:\\Program Files\\");
}

TEST(GetFileExtensionTest, Table)
{
    struct Case
    {
        const char* name;
        const char* want;
    } cases[] = {
        {"a.b.ZIP", "ZIP"}, {"x.", ""}, {"noext", ""}, {"Ringtone.zip", "zip"}, {".ico", "ico"}, {"", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_STREQ(CSetupProgressDlg::GetFileExtension(c.name), c.want) << c.name;
    }
}

TEST(GetTempFolderTest, LongFolderTakesTheSecondCall)
{
    char saved[MAX_PATH] = {};
    const DWORD had = GetEnvironmentVariableA("TMP", saved, sizeof saved);

    CScratchFolder base;
    std::string longFolder = base.Path() + "\\";
    while (longFolder.size() < 120)
    {
        longFolder += "abcdefghij";
    }
    ASSERT_TRUE(CreateDirectoryA(longFolder.c_str(), nullptr));
    ASSERT_TRUE(SetEnvironmentVariableA("TMP", longFolder.c_str()));
    const CString folder = CSetupProgressDlg::GetTempFolder();
    SetEnvironmentVariableA("TMP", had ? saved : nullptr);

    EXPECT_STREQ(folder, (longFolder + "\\").c_str());
    const CString normal = CSetupProgressDlg::GetTempFolder();
    ASSERT_FALSE(normal.IsEmpty());
    EXPECT_EQ(normal[normal.GetLength() - 1], '\\');
}

TEST(DeleteDirectoryTreeTest, RemovesTheTreeAndReportsTheFolder)
{
    CScratchFolder dir;
    const std::string tree = dir / "Driver";
    ASSERT_TRUE(CreateDirectoryA(tree.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((tree + "\\INI").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((tree + "\\Driver").c_str(), nullptr));
    ASSERT_TRUE(wintest::WriteFileBytes(tree + "\\DriverSetup.exe", "x"));
    ASSERT_TRUE(wintest::WriteFileBytes(tree + "\\INI\\HvPHONE.ini", "x"));
    ASSERT_TRUE(wintest::WriteFileBytes(tree + "\\Driver\\hvphone.sys", "x"));

    EXPECT_EQ(DeleteDirectoryTree(tree.c_str()), 1);
    EXPECT_FALSE(wintest::FolderExists(tree));
    EXPECT_EQ(DeleteDirectoryTree(tree.c_str()), 0);
    EXPECT_EQ(DeleteDirectoryTree(""), 0);
}

TEST(RemoveWrittenFilesTest, RemovesOnlyWhatTheRunWrote)
{
    CScratchFolder dir;
    const std::string driver = dir / "Driver";
    ASSERT_TRUE(CreateDirectoryA(driver.c_str(), nullptr));
    ASSERT_TRUE(wintest::WriteFileBytes(driver + "\\other-product.dll", "keep"));
    ASSERT_TRUE(CreateDirectoryA((driver + "\\INI").c_str(), nullptr));
    ASSERT_TRUE(wintest::WriteFileBytes(driver + "\\INI\\HvPHONE.ini", "x"));
    ASSERT_TRUE(CreateDirectoryA((driver + "\\Sub").c_str(), nullptr));
    ASSERT_TRUE(wintest::WriteFileBytes(driver + "\\Sub\\a.sys", "x"));
    ASSERT_TRUE(wintest::WriteFileBytes(driver + "\\DriverSetup.exe", "x"));
    ASSERT_TRUE(wintest::WriteFileBytes(dir / "outside.txt", "keep"));

    RemoveWrittenFiles(CString((driver + "\\").c_str()), {CString((driver + "\\INI\\HvPHONE.ini").c_str()),
                                                          CString((driver + "\\Sub\\a.sys").c_str()),
                                                          CString((driver + "\\DriverSetup.exe").c_str()),
                                                          CString((dir / "outside.txt").c_str())});
    EXPECT_FALSE(wintest::FileExists(driver + "\\DriverSetup.exe"));
    EXPECT_FALSE(wintest::FolderExists(driver + "\\INI"));
    EXPECT_FALSE(wintest::FolderExists(driver + "\\Sub"));
    EXPECT_TRUE(wintest::FileExists(driver + "\\other-product.dll"));
    EXPECT_TRUE(wintest::FolderExists(driver));
    EXPECT_TRUE(wintest::FileExists(dir / "outside.txt"));

    // With nothing else in it, the folder goes too.
    ASSERT_TRUE(DeleteFileA((driver + "\\other-product.dll").c_str()));
    RemoveWrittenFiles(CString(driver.c_str()), {});
    EXPECT_FALSE(wintest::FolderExists(driver));
}

TEST(FinishRunTest, DeletesUnlessWindows2000AndOpensTheSetup)
{
    const std::string child = wintest::BesideThisProgram(HV_TESTHOST_EXE);
    struct Case
    {
        const char* osName;
        bool driverFolder;
        bool mainSetup;
        bool deleted;
    } cases[] = {
        {"Windows 2000", true, true, false}, {"windows 2000", true, false, false},
        {"Windows XP", true, true, true},    {"", true, false, true},
        {"Windows XP", false, true, false},
    };
    for (const Case& c : cases)
    {
        CScratchFolder dir;
        const std::string driver = dir / "Driver";
        ASSERT_TRUE(CreateDirectoryA(driver.c_str(), nullptr));
        ASSERT_TRUE(wintest::WriteFileBytes(driver + "\\DriverSetup.exe", "x"));
        const std::string marker = dir / "opened.log";

        CSetupLauncherApp app;
        if (c.driverFolder)
        {
            app.m_strDriverFolder = (driver + "\\").c_str();
            app.m_astrDriverFiles.push_back(CString((driver + "\\DriverSetup.exe").c_str()));
        }
        // The main setup here is the test host: it writes its state log when it has run.
        std::string setup;
        if (c.mainSetup)
        {
            setup = dir / "HvApSetup.exe";
            ASSERT_TRUE(CopyFileA(child.c_str(), setup.c_str(), FALSE));
            app.m_strMainSetup = setup.c_str();
        }
        SetEnvironmentVariableA("HV_STATE_LOG", marker.c_str());
        SetEnvironmentVariableA("HV_FAKE_USB", "");
        SetEnvironmentVariableA("HV_PROMPT_LOG", (dir / "prompts.log").c_str());
        app.FinishRun(c.osName);
        SetEnvironmentVariableA("HV_STATE_LOG", nullptr);
        SetEnvironmentVariableA("HV_FAKE_USB", nullptr);
        SetEnvironmentVariableA("HV_PROMPT_LOG", nullptr);

        EXPECT_EQ(!wintest::FolderExists(driver), c.deleted && c.driverFolder) << c.osName;
        EXPECT_EQ(wintest::WaitForFile(marker, c.mainSetup ? 20000 : 500), c.mainSetup) << c.osName;
        if (c.mainSetup)
        {
            // Let the opened program end before its folder goes.
            for (int i = 0; i < 100 && !DeleteFileA(setup.c_str()); ++i)
            {
                ::Sleep(100);
            }
        }
    }
}
