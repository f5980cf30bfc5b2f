// The whole launcher under Wine: the launcher's test host (fakes behind the USB and prompt seams) with a
// payload chain appended by the packer's writer, a driver package whose setup program is a stand-in that
// logs its command line and sends the launcher's window a message, and a stand-in application setup.
#include <gtest/gtest.h>

#include <sstream>

#include "ChainWriter.h"
#include "PayloadWinSupport.h"

using namespace paywin;

namespace
{
const char kInstallFolder[] = "C:\\Program Files\\Halvora\\LARKVOICE\\";
const char kSettingsCopy[] = "C:\\windows\\HvPHONE.ini";

std::string PackageFile(const std::string& strName)
{
    return HostPath(HV_BINARY_DIR "/payload-package/") + strName;
}

std::string Contents(const std::string& strPath)
{
    std::string strBytes;
    wintest::ReadFileBytes(strPath, &strBytes);
    return strBytes;
}

std::vector<uint8_t> Bytes(const std::string& str)
{
    return std::vector<uint8_t>(str.begin(), str.end());
}

std::vector<std::string> Lines(const std::string& strText)
{
    std::vector<std::string> lines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);)
    {
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        lines.push_back(strLine);
    }
    return lines;
}

class LauncherEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_pScratch = std::make_unique<wintest::CScratchFolder>("hve2e");
        m_strTemp = *m_pScratch / "temp";
        CreateDirectoryA(m_strTemp.c_str(), nullptr);
        m_strWork = m_strTemp + "\\~HvAp-{EB51DF62-121D-4B23-83CB-14D88827B11A}";
        SetEnv("TMP", m_strTemp);
        SetEnv("TEMP", m_strTemp);
        SetEnv("HV_FAKE_LOG", *m_pScratch / "programs.log");
        SetEnv("HV_PROMPT_LOG", *m_pScratch / "prompts.log");
        SetEnv("HV_STATE_LOG", *m_pScratch / "state.log");
        SetEnv("HV_NOTIFY_CAPTION", "Setup");
        SetEnv("HV_FAKE_USB", "d8c:e:110"); // the package's device (VID 3468, PID 14)
        DeleteFileA(kSettingsCopy);
        wintest::RemoveTree("C:\\Program Files\\Halvora");
    }

    void TearDown() override
    {
        for (const auto& [strName, strOld] : m_savedEnv)
            SetEnvironmentVariableA(strName.c_str(), strOld.empty() ? nullptr : strOld.c_str());
        DeleteFileA(kSettingsCopy);
        wintest::RemoveTree("C:\\Program Files\\Halvora");
        m_pScratch.reset();
    }

    void SetEnv(const std::string& strName, const std::string& strValue)
    {
        if (!m_savedEnv.count(strName))
        {
            char szOld[1024] = {};
            GetEnvironmentVariableA(strName.c_str(), szOld, sizeof(szOld));
            m_savedEnv[strName] = szOld;
        }
        SetEnvironmentVariableA(strName.c_str(),
                                strValue.empty() && strName != "HV_FAKE_USB" ? nullptr : strValue.c_str());
    }

    // The test host with the package appended, under its own program name (Wine versions go by name).
    std::string Pack(const std::string& strExeName,
                     const std::string& strDriverZip = PackageFile("driver.zip"))
    {
        std::string strHost;
        EXPECT_TRUE(wintest::ReadFileBytes(wintest::BesideThisProgram(HV_TESTHOST_EXE), &strHost));
        std::vector<uint8_t> image = Bytes(strHost);
        AppendPayloadChain(image, {"HvCust.dll", Bytes(Contents(PackageFile("HvCust.dll")))},
                           {{"Ringtone.zip", Bytes(Contents(PackageFile("Ringtone.zip")))},
                            {"driver.zip", Bytes(Contents(strDriverZip))},
                            {"HvAp.dat", Bytes(Contents(PackageFile("HvAp.dat")))},
                            {"_SetupPackage.dat", Bytes(Contents(PackageFile("_SetupPackage.dat")))}});
        std::string strExe = *m_pScratch / strExeName;
        EXPECT_TRUE(wintest::WriteFileBytes(strExe, std::string(image.begin(), image.end())));
        return strExe;
    }

    void RunLauncher(const std::string& strExe, bool bExpectMainSetup)
    {
        DWORD dwExit = 0;
        ASSERT_TRUE(wintest::RunAndWait("\"" + strExe + "\"", &dwExit, 120000));
        if (bExpectMainSetup)
        {
            // The application's setup is opened without waiting: give it a moment to log.
            for (int i = 0; i < 200 && ProgramsLog().find("mainsetup") == std::string::npos; ++i)
                Sleep(50);
        }
        else
        {
            Sleep(300);
        }
    }

    std::string ProgramsLog() const { return Contents(*m_pScratch / "programs.log"); }
    std::string PromptsLog() const { return Contents(*m_pScratch / "prompts.log"); }
    std::vector<std::string> State() const { return Lines(Contents(*m_pScratch / "state.log")); }

    std::unique_ptr<wintest::CScratchFolder> m_pScratch;
    std::string m_strTemp;
    std::string m_strWork;
    std::map<std::string, std::string> m_savedEnv;
};
} // namespace

TEST_F(LauncherEndToEnd, InstallsThePackageAndOpensTheSetupAfterTheDriverSetup)
{
    std::string strExe = Pack("pkg_winxp.exe");
    ASSERT_TRUE(wintest::SetWineVersionFor("pkg_winxp.exe", "winxp"));
    // Another program shows a window of the launcher's caption: the driver setup answers to its own.
    HWND hDecoy = CreateWindowExA(WS_EX_TOPMOST, "STATIC", "Setup", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(hDecoy, nullptr);
    // Someone holds the program file open for reading: the launcher reads a copy of it instead.
    HANDLE hHolder =
        CreateFileA(strExe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHolder, INVALID_HANDLE_VALUE);
    RunLauncher(strExe, true);
    CloseHandle(hHolder);
    DestroyWindow(hDecoy);
    wintest::SetWineVersionFor("pkg_winxp.exe", "");

    // The work folder holds the members as they were packed; the copy of the program is gone.
    EXPECT_EQ(Contents(m_strWork + "\\HvCust.dll"), Contents(PackageFile("HvCust.dll")));
    EXPECT_EQ(Contents(m_strWork + "\\Ringtone.zip"), Contents(PackageFile("Ringtone.zip")));
    EXPECT_EQ(Contents(m_strWork + "\\Ringtone\\Ring01.wav"), "RIFF" + std::string(4000, '\0'));
    EXPECT_EQ(Contents(m_strWork + "\\driver.zip"), Contents(PackageFile("driver.zip")));
    EXPECT_EQ(Contents(m_strWork + "\\HvAp.dat"), Contents(PackageFile("HvAp.dat")));
    EXPECT_EQ(Contents(m_strWork + "\\HvApSetup.exe"), Contents(PackageFile("_SetupPackage.dat")));
    EXPECT_FALSE(wintest::FileExists(m_strWork + "\\~HvInstall158"));
    EXPECT_FALSE(wintest::FileExists(m_strWork + "\\_SetupPackage.dat"));

    // The driver's settings file went to the Windows folder.
    EXPECT_EQ(Contents(kSettingsCopy), Contents(PackageFile("driver-stage\\INI\\HvPHONE.ini")));

    // The driver setup ran with the exact command line, its message was answered while the launcher
    // waited, and the application's setup opened only after it had ended.
    const std::string strDriverSetup = std::string(kInstallFolder) + "Driver\\DriverSetup.exe";
    std::vector<std::string> programs = Lines(ProgramsLog());
    ASSERT_EQ(programs.size(), 5u) << ProgramsLog();
    EXPECT_EQ(programs[0], "driversetup start \"" + strDriverSetup + "\" ENVOKE SILENCE");
    EXPECT_EQ(programs[1], "driversetup answered 0");
    EXPECT_EQ(programs[2], "driversetup status Install USB VOIP Phone Driver. Please wait......");
    EXPECT_EQ(programs[3], "driversetup end " + strDriverSetup);
    EXPECT_EQ(programs[4].rfind("mainsetup ", 0), 0u);
    EXPECT_NE(programs[4].find(m_strWork + "\\HvApSetup.exe"), std::string::npos) << programs[4];

    // Outside Windows 2000 the extracted driver files are removed again.
    EXPECT_FALSE(wintest::FolderExists(std::string(kInstallFolder) + "Driver"));
    EXPECT_TRUE(PromptsLog().empty()) << PromptsLog();
    std::vector<std::string> state = State();
    EXPECT_NE(std::find(state.begin(), state.end(), "status=Install LARKVOICE. Please wait......"),
              state.end());
    EXPECT_NE(
        std::find(state.begin(), state.end(), "driverFolder=" + std::string(kInstallFolder) + "Driver\\"),
        state.end());
    EXPECT_NE(std::find(state.begin(), state.end(), "mainSetup=" + m_strWork + "\\HvApSetup.exe"),
              state.end());
}

TEST_F(LauncherEndToEnd, Windows2000KeepsTheDriverFolder)
{
    std::string strExe = Pack("pkg_win2k.exe");
    ASSERT_TRUE(wintest::SetWineVersionFor("pkg_win2k.exe", "win2k"));
    RunLauncher(strExe, true);
    wintest::SetWineVersionFor("pkg_win2k.exe", "");
    const std::string strDriver = std::string(kInstallFolder) + "Driver";
    EXPECT_EQ(Contents(strDriver + "\\DriverSetup.exe"),
              Contents(PackageFile("driver-stage\\DriverSetup.exe")));
    EXPECT_EQ(Contents(strDriver + "\\Driver\\hvphone.sys"),
              Contents(PackageFile("driver-stage\\Driver\\hvphone.sys")));
    EXPECT_NE(ProgramsLog().find("driversetup start"), std::string::npos);
}

TEST_F(LauncherEndToEnd, NoDeviceShowsTheMessageAndInstallsNothing)
{
    SetEnv("HV_FAKE_USB", ""); // a host controller without devices
    RunLauncher(Pack("pkg_nodevice.exe"), false);
    EXPECT_EQ(PromptsLog(),
              "LARKVOICE Phone|Please have your USB Audio Device inserted correctly onto your "
              "system before your installing LARKVOICE Phone software. Please re-try again.|0\r\n");
    EXPECT_TRUE(ProgramsLog().empty()) << ProgramsLog();
    EXPECT_EQ(Snapshot(m_strWork),
              (std::map<std::string, std::string>{{"HvCust.dll", Contents(PackageFile("HvCust.dll"))}}));
    EXPECT_FALSE(wintest::FileExists(kSettingsCopy));
    EXPECT_FALSE(wintest::FolderExists(std::string(kInstallFolder) + "Driver"));
}

TEST_F(LauncherEndToEnd, RefusedDriverPackageRunsNoDriverSetup)
{
    // An encrypted driver package: the kit's message, no settings file, no driver setup; the
    // application's setup still opens.
    RunLauncher(Pack("pkg_badzip.exe", Fixture("infozip-encrypted.zip")), true);
    std::vector<std::string> prompts = Lines(PromptsLog());
    ASSERT_EQ(prompts.size(), 1u) << PromptsLog();
    EXPECT_NE(prompts[0].find("is encrypted"), std::string::npos) << prompts[0];
    EXPECT_FALSE(wintest::FileExists(kSettingsCopy));
    std::vector<std::string> programs = Lines(ProgramsLog());
    ASSERT_EQ(programs.size(), 1u) << ProgramsLog();
    EXPECT_EQ(programs[0].rfind("mainsetup ", 0), 0u);
    EXPECT_FALSE(wintest::FolderExists(std::string(kInstallFolder) + "Driver\\INI"));
}

TEST_F(LauncherEndToEnd, ProgramWithoutPayloadEndsQuietly)
{
    RunLauncher(wintest::BesideThisProgram(HV_TESTHOST_EXE), false);
    EXPECT_TRUE(PromptsLog().empty());
    EXPECT_TRUE(ProgramsLog().empty());
    EXPECT_TRUE(Snapshot(m_strWork).empty());
    std::vector<std::string> state = State();
    EXPECT_NE(std::find(state.begin(), state.end(), "mainSetup="), state.end());
    EXPECT_NE(std::find(state.begin(), state.end(), "driverFolder="), state.end());
}
