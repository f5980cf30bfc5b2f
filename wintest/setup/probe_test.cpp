// Runs of this test program under a language or a Windows version that Wine fixes per prefix or per
// program file.
#include "OsVersion.h"
#include "SetupLauncherApp.h"
#include "SetupProgressDlg.h"
#include "WineTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
std::string Env(const char* name)
{
    char value[1024];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return (n > 0 && n < sizeof value) ? std::string(value, n) : std::string();
}

// Runs this program's probe with the given variables set; its "key=value" lines.
std::map<std::string, std::string> RunProbe(const std::string& program,
                                            const std::map<std::string, std::string>& env)
{
    wintest::CScratchFolder dir("hvprobe");
    const std::string out = dir / "probe.txt";
    std::map<std::string, std::string> saved;
    for (const auto& [name, value] : env)
    {
        saved[name] = Env(name.c_str());
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    SetEnvironmentVariableA("HV_PROBE_OUT", out.c_str());
    DWORD code = 1;
    const bool ran = wintest::RunAndWait("\"" + program + "\" --gtest_filter=Probe.Write", &code, 60000);
    SetEnvironmentVariableA("HV_PROBE_OUT", nullptr);
    for (const auto& [name, value] : saved)
    {
        SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
    }
    std::map<std::string, std::string> result;
    std::string text;
    if (!ran || code != 0 || !wintest::ReadFileBytes(out, &text))
    {
        return result;
    }
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        const std::string line = text.substr(pos, end - pos);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
        {
            result[line.substr(0, eq)] = line.substr(eq + 1);
        }
        pos = end + 1;
    }
    return result;
}

// What LoadStringA gives, as hexadecimal bytes (the child's ANSI code page).
std::string Hex(const CString& s)
{
    std::string hex;
    char buf[4];
    for (int i = 0; i < s.GetLength(); ++i)
    {
        snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(s[i]));
        hex += buf;
    }
    return hex;
}

// The bytes of a UTF-16 text in a code page.
std::string HexInCodePage(const wchar_t* text, UINT codePage)
{
    char bytes[512] = {};
    const int n = WideCharToMultiByte(codePage, 0, text, -1, bytes, sizeof bytes, nullptr, nullptr);
    return Hex(CString(bytes, n > 0 ? n - 1 : 0));
}
} // namespace

// The child's side: only when started with HV_PROBE_OUT.
TEST(Probe, Write)
{
    const std::string out = Env("HV_PROBE_OUT");
    if (out.empty())
    {
        GTEST_SKIP() << "run by the probe tests as a child";
    }
    std::string text;
    text += "acp=" + std::to_string(GetACP()) + "\n";
    text += "langid=" + std::to_string(CSetupProgressDlg::GetSystemLanguageId()) + "\n";
    text += "oscode=" + std::to_string(GetOsVersionCode()) + "\n";
    text += "osname=" + std::string(CSetupLauncherApp::GetOsName().GetString()) + "\n";
    ASSERT_TRUE(wintest::WriteFileBytes(out, text));
}

// Wine takes the locale from LANG when it makes a prefix, so each language runs in a prefix of its own:
// wintest/setup/check-language.sh starts this test with LANG and HV_EXPECT_LANG set.
TEST(LanguageProbe, LoadStringPicksTheTableOfTheUserInterfaceLanguage)
{
    const std::string lang = Env("HV_EXPECT_LANG");
    if (lang.empty())
    {
        GTEST_SKIP() << "run by check-language.sh in a prefix made under that language";
    }
    struct Case
    {
        const char* lang;
        UINT codePage;
        LANGID langid;
        const wchar_t* begin; // string 2 of that language's table
        const wchar_t* kind;  // string 7
    } cases[] = {
        {"de_DE.UTF-8", 1252, 1031, L"Installation beginnt", L"USB-VoIP-Telefon"},
        {"ja_JP.UTF-8", 932, 1041, L"インストールを開始します", L"USB VoIP 電話"},
        {"ru_RU.UTF-8", 1251, 1049, L"Начало установки", L"USB VoIP-телефон"},
        // Chinese (Hong Kong) is none of the table's languages: English.
        {"zh_HK.UTF-8", 950, 1033, L"Install Begin", L"USB VOIP Phone"},
    };
    const Case* found = nullptr;
    for (const Case& c : cases)
    {
        if (lang == c.lang)
        {
            found = &c;
        }
    }
    ASSERT_NE(found, nullptr) << lang;
    EXPECT_EQ(GetACP(), found->codePage);
    EXPECT_EQ(CSetupProgressDlg::GetSystemLanguageId(), found->langid);
    CString s;
    ASSERT_TRUE(s.LoadString(IDS_INSTALL_BEGIN));
    EXPECT_EQ(Hex(s), HexInCodePage(found->begin, found->codePage));
    ASSERT_TRUE(s.LoadString(IDS_DEVICE_KIND));
    EXPECT_EQ(Hex(s), HexInCodePage(found->kind, found->codePage));
    ASSERT_TRUE(s.LoadString(IDS_PRODUCT_NAME));
    EXPECT_STREQ(s, "LARKVOICE");
}

TEST(OsVersionUnderWineTest, ConfiguredVersionsGiveTheirCodes)
{
    struct Case
    {
        const char* version;
        int code;
        const char* name;
    } cases[] = {
        {"win95", 0, "Windows 95"},
        {"win98", 2, "Windows 98"},
        {"winme", 3, "Windows Me"},
        {"nt40", 4, "Windows NT 4.0"},
        {"win2k", 5, "Windows 2000"},
        {"winxp", 6, "Windows XP"},
        {"win7", 7, ""},
    };
    wintest::CScratchFolder dir("hvosver");
    const std::string self = wintest::ThisProgramPath();
    for (const Case& c : cases)
    {
        const std::string exeName = std::string("hv_osver_") + c.version + ".exe";
        const std::string copy = dir / exeName;
        ASSERT_TRUE(CopyFileA(self.c_str(), copy.c_str(), FALSE));
        ASSERT_TRUE(wintest::SetWineVersionFor(exeName, c.version));
        auto seen = RunProbe(copy, {});
        wintest::SetWineVersionFor(exeName, "");
        ASSERT_FALSE(seen.empty()) << c.version;
        EXPECT_EQ(seen["oscode"], std::to_string(c.code)) << c.version;
        EXPECT_EQ(seen["osname"], c.name) << c.version;
    }
}
