// The Windows side of the payload under Wine: profile reads, ZIP extraction on Windows paths, the
// launcher's own file, and the driver setup program's start and wait.
#include <gtest/gtest.h>

#include "PackageInstall.h"
#include "PayloadWinSupport.h"
#include "Win32Payload.h"
#include "ZipArchive.h"

using namespace paywin;

namespace
{
PACKAGE_SETTINGS SettingsFrom(const std::string& strIniText, unsigned uLanguage)
{
    wintest::CScratchFolder folder("hvini");
    std::string strPath = folder / "HvCust.dll";
    EXPECT_TRUE(wintest::WriteFileBytes(strPath, strIniText));
    CProfileIni ini(strPath);
    return ReadPackageSettings(ini, "C:\\Program Files\\", uLanguage, "LARKVOICE");
}
} // namespace

TEST(PayloadWin, PackageIniThroughTheProfileCalls)
{
    const std::string kDefault = "C:\\Program Files\\Halvora\\LARKVOICE\\";
    struct Case
    {
        const char* szIni;
        const char* szInstallFolder;
        const char* szProductName;
    };
    const Case cases[] = {
        {"[DEVICE]\r\nPID=14\r\nVID=1234\r\n", kDefault.c_str(), "LARKVOICE"},
        {"[CUSTOMER]\r\nInstallPath=\r\n", "C:\\Program Files\\", "LARKVOICE"},
        {"[CUSTOMER]\r\nInstallPath=   \r\n", "C:\\Program Files\\", "LARKVOICE"},
        {"[CUSTOMER]\r\nInstallPath=Acme\\Phone\r\n", kDefault.c_str(), "LARKVOICE"},
        {"[CUSTOMER]\r\nOther=1\r\n", kDefault.c_str(), "LARKVOICE"},
        {"[ProductName]\r\nID1033=Phone Deluxe\r\nID1031=Telefon\r\n", kDefault.c_str(), "Telefon"},
        {"[ProductName]\r\nID1033=Phone Deluxe\r\n", kDefault.c_str(), "Phone Deluxe"},
        {"[ProductName]\r\nID1036=Telephone\r\n", kDefault.c_str(), "LARKVOICE"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szIni);
        PACKAGE_SETTINGS settings = SettingsFrom(c.szIni, 1031);
        EXPECT_EQ(settings.strInstallFolder, c.szInstallFolder);
        EXPECT_EQ(settings.strProductName, c.szProductName);
    }
    PACKAGE_SETTINGS settings = SettingsFrom("[DEVICE]\r\nPID=14\r\nVID=1234\r\n", 1033);
    EXPECT_EQ(settings.iProductId, 14);
    EXPECT_EQ(settings.iVendorId, 1234);
    settings = SettingsFrom("[OTHER]\r\nPID=14\r\n", 1033);
    EXPECT_EQ(settings.iProductId, 0);
    EXPECT_EQ(settings.iVendorId, 0);
}

TEST(PayloadWin, ArchivesExtractToTheTreeThatWasZipped)
{
    const auto source = Snapshot(Fixture("src"));
    ASSERT_FALSE(source.empty());
    for (const char* szArchive : {"infozip-stored.zip", "infozip-deflated.zip"})
    {
        SCOPED_TRACE(szArchive);
        wintest::CScratchFolder folder("hvzip");
        std::string strTarget = folder / "Program Files\\Halvora\\LARKVOICE\\Driver\\";
        std::vector<std::string> errors;
        unsigned uCount = ExtractZipArchive(Fixture(szArchive), strTarget,
                                            [&](const std::string& str) { errors.push_back(str); });
        EXPECT_GT(uCount, 0u);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(Snapshot(folder / "Program Files\\Halvora\\LARKVOICE\\Driver"), source);
    }
    // zipfile with data descriptors stores no folder entries: the files are the same.
    wintest::CScratchFolder folder("hvzip");
    EXPECT_GT(ExtractZipArchive(Fixture("py-descriptors.zip"), folder.Path(), [](const std::string&) {}), 0u);
    for (const auto& [strPath, strContents] : Snapshot(folder.Path()))
    {
        ASSERT_TRUE(source.count(strPath)) << strPath;
        EXPECT_EQ(source.at(strPath), strContents) << strPath;
    }
    wintest::CScratchFolder backslash("hvzip");
    EXPECT_EQ(ExtractZipArchive(Fixture("py-backslash.zip"), backslash.Path(), [](const std::string&) {}),
              3u);
    const std::map<std::string, std::string> expected = {{"dir", "<dir>"},
                                                         {"dir/file.txt", "hello\n"},
                                                         {"dir/sub", "<dir>"},
                                                         {"dir/sub/f2.txt", std::string(1000, 'x')},
                                                         {"top.txt", "t"}};
    EXPECT_EQ(Snapshot(backslash.Path()), expected);
}

TEST(PayloadWin, RefusedArchivesWriteNothingAnywhere)
{
    for (const char* szArchive :
         {"infozip-encrypted.zip", "py-dotdot.zip", "py-dotdot-deep.zip", "py-drive.zip",
          "py-drive-relative.zip", "py-absolute.zip", "py-backslash-dotdot.zip", "py-backslash-absolute.zip",
          "py-unc.zip", "py-device.zip", "py-trailing-dots.zip", "py-bzip2.zip", "py-badcrc.zip",
          "py-truncated.zip"})
    {
        SCOPED_TRACE(szArchive);
        wintest::CScratchFolder folder("hvbad");
        std::vector<std::string> errors;
        unsigned uCount = ExtractZipArchive(Fixture(szArchive), folder / "a\\target",
                                            [&](const std::string& str) { errors.push_back(str); });
        EXPECT_EQ(uCount, 0u);
        EXPECT_EQ(errors.size(), 1u);
        for (const auto& [strPath, strContents] : Snapshot(folder.Path()))
            EXPECT_EQ(strContents, "<dir>") << strPath;
        EXPECT_FALSE(wintest::FileExists("C:\\x"));
        EXPECT_FALSE(wintest::FileExists("C:\\tmp\\x"));
    }
}

TEST(PayloadWin, OwnFileHeldOpenIsReadThroughACopy)
{
    wintest::CScratchFolder folder("hvown");
    std::string strProgram = folder / "launcher.exe";
    std::string strCopy = folder / "~HvInstall158";
    ASSERT_TRUE(wintest::WriteFileBytes(strProgram, "MZ image and payload"));

    std::vector<uint8_t> image;
    bool bCopy = true;
    ASSERT_TRUE(ReadOwnImage(strProgram, strCopy, image, bCopy));
    EXPECT_FALSE(bCopy);
    EXPECT_EQ(std::string(image.begin(), image.end()), "MZ image and payload");

    HANDLE hHolder =
        CreateFileA(strProgram.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHolder, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ReadOwnImage(strProgram, strCopy, image, bCopy));
    EXPECT_TRUE(bCopy);
    EXPECT_EQ(std::string(image.begin(), image.end()), "MZ image and payload");
    EXPECT_TRUE(wintest::FileExists(strCopy));
    CloseHandle(hHolder);

    EXPECT_FALSE(ReadOwnImage(folder / "missing.exe", folder / "copy2", image, bCopy));
    EXPECT_FALSE(bCopy);
}

TEST(PayloadWin, EntryFilesAreWrittenWholeOrNotAtAll)
{
    wintest::CScratchFolder folder("hvwrite");
    const uint8_t data[] = {1, 2, 3};
    EXPECT_TRUE(WriteWholeFile(folder / "a.bin", data, sizeof(data)));
    EXPECT_TRUE(WriteWholeFile(folder / "a.bin", data, 1)); // overwrites
    std::string strBytes;
    ASSERT_TRUE(wintest::ReadFileBytes(folder / "a.bin", &strBytes));
    EXPECT_EQ(strBytes, std::string("\x01", 1));
    EXPECT_FALSE(WriteWholeFile(folder / "missing\\a.bin", data, sizeof(data)));
}

namespace
{
LRESULT CALLBACK AnswerProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP + 1)
        return 0x1234;
    return DefWindowProcA(hWnd, message, wParam, lParam);
}
} // namespace

TEST(PayloadWin, DriverSetupIsWaitedForWhileSentMessagesAreServed)
{
    wintest::CScratchFolder folder("hvrun");
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = AnswerProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "HvPayloadAnswer";
    RegisterClassA(&windowClass);
    HWND hWnd = CreateWindowA("HvPayloadAnswer", "answer", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                              windowClass.hInstance, nullptr);
    ASSERT_NE(hWnd, nullptr);
    ASSERT_TRUE(PostMessageA(hWnd, WM_APP + 2, 0, 0));

    std::string strLog = folder / "log.txt";
    std::string strProgram = wintest::BesideThisProgram("hv_fake_driversetup.exe");
    SetEnvironmentVariableA("HV_FAKE_LOG", strLog.c_str());
    SetEnvironmentVariableA("HV_NOTIFY_HWND", std::to_string(reinterpret_cast<INT_PTR>(hWnd)).c_str());
    std::string strCommandLine = MakeDriverSetupCommandLine(strProgram);
    EXPECT_EQ(strCommandLine, "\"" + strProgram + "\" ENVOKE SILENCE");
    EXPECT_TRUE(StartAndWaitServingSentMessages(strCommandLine));
    SetEnvironmentVariableA("HV_NOTIFY_HWND", nullptr);
    SetEnvironmentVariableA("HV_FAKE_LOG", nullptr);

    std::string strText;
    ASSERT_TRUE(wintest::ReadFileBytes(strLog, &strText));
    EXPECT_EQ(strText, "driversetup start " + strCommandLine + "\ndriversetup answered " +
                           std::to_string(0x1234) + "\ndriversetup end " + strProgram + "\n");
    // The posted message is still queued: only sent messages were served.
    MSG msg;
    EXPECT_TRUE(PeekMessageA(&msg, hWnd, WM_APP + 2, WM_APP + 2, PM_REMOVE));
    DestroyWindow(hWnd);

    EXPECT_FALSE(StartAndWaitServingSentMessages(MakeDriverSetupCommandLine(folder / "missing.exe")));
}
