// The uninstaller's plain logic: command line, brand replacement, hardware-id lists and keys, INF twins.
#include "BrandText.h"
#include "CommandLine.h"
#include "HardwareIds.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

struct CommandLineCase
{
    const char* pszLine;
    RemovalMode eMode;
    std::intptr_t nWindow;
    std::string strBrand;
    std::string strIcon;
};

TEST(CommandLine, Table)
{
    const CommandLineCase cases[] = {
        {"", RemovalMode::Interactive, 0, "Halvora", ""},
        {"/q", RemovalMode::Interactive, 0, "Halvora", ""},
        {"SILENCE 1234", RemovalMode::Silent, 1234, "Halvora", ""},
        {"silence 99", RemovalMode::Silent, 99, "Halvora", ""},
        {"SiLeNcE 00042", RemovalMode::Silent, 42, "Halvora", ""},
        // Shorter than the handle's position: no handle, and nothing is read past the end.
        {"SILENCE", RemovalMode::Silent, 0, "Halvora", ""},
        {"SILENCE ", RemovalMode::Silent, 0, "Halvora", ""},
        // The handle is always read from character 8, wherever the keyword stands.
        {"ab SILENCE 7", RemovalMode::Silent, 0, "Halvora", ""},
        {"xxSILENCE7", RemovalMode::Silent, 0, "Halvora", ""},
        {"xSILENCE 55", RemovalMode::Silent, 55, "Halvora", ""},
        {"SILENCE x12", RemovalMode::Silent, 0, "Halvora", ""},
        // atoi-like, but saturated instead of overflowing.
        {"SILENCE 99999999999999999999", RemovalMode::Silent, 2147483647, "Halvora", ""},
        {"FORCE", RemovalMode::Forced, 0, "Halvora", ""},
        {"force", RemovalMode::Forced, 0, "Halvora", ""},
        {"FORCE#Acme", RemovalMode::Forced, 0, "Acme", ""},
        {"FORCE#Acme Audio#C:\\i.ico", RemovalMode::Forced, 0, "Acme Audio", "C:\\i.ico"},
        // Values are taken as written, not upper-cased; text after the second '#' is the icon path whole.
        {"FORCE#acme#C:\\a#b.ico", RemovalMode::Forced, 0, "acme", "C:\\a#b.ico"},
        {"FORCE#", RemovalMode::Forced, 0, "", ""},
        {"FORCE##C:\\i.ico", RemovalMode::Forced, 0, "", "C:\\i.ico"},
        // Both keywords: silent wins, and the brand is not taken.
        {"FORCE#Acme SILENCE 5", RemovalMode::Silent, 0, "Halvora", ""},
        {"SILENCE 5 FORCE#Acme", RemovalMode::Silent, 5, "Halvora", ""},
    };
    for (const CommandLineCase& c : cases)
    {
        SCOPED_TRACE(c.pszLine);
        const RemovalOptions options = ParseCommandLine(c.pszLine);
        EXPECT_EQ(options.eMode, c.eMode);
        EXPECT_EQ(options.nNotifyWindow, c.nWindow);
        EXPECT_EQ(options.strBrand, c.strBrand);
        EXPECT_EQ(options.strIconPath, c.strIcon);
    }
    EXPECT_EQ(ParseCommandLine(nullptr).eMode, RemovalMode::Interactive);
}

TEST(CommandLine, LongFieldsAreCut)
{
    const std::string strBrand(300, 'b');
    const std::string strIcon(400, 'i');
    RemovalOptions options = ParseCommandLine(("FORCE#" + strBrand + "#" + strIcon).c_str());
    EXPECT_EQ(options.strBrand, strBrand.substr(0, 259));
    EXPECT_EQ(options.strIconPath, strIcon.substr(0, 259));
    options = ParseCommandLine(("FORCE#" + strBrand).c_str());
    EXPECT_EQ(options.strBrand, strBrand.substr(0, 259));
}

TEST(BrandText, Replacement)
{
    const struct
    {
        const char* pszText;
        const char* pszBrand;
        const char* pszExpected;
    } cases[] = {
        {"Finish", "Acme", "Finish"},
        {"Halvora  Uninstallation", "Acme", "Acme  Uninstallation"},
        {"Halvora and Halvora", "X", "X and X"},
        {"HalvoraHalvora", "", ""},
        // A brand that itself holds the word is inserted once, not searched again.
        {"Remove Halvora driver", "Halvora Pro Halvora", "Remove Halvora Pro Halvora driver"},
        {"halvora stays", "Acme", "halvora stays"},
        {"Halvor", "Acme", "Halvor"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszText);
        EXPECT_EQ(ReplaceBrand(c.pszText, c.pszBrand), c.pszExpected);
    }
    // A 259-character brand in every place of a long message: no fixed buffer to overflow.
    const std::string strBrand(259, 'B');
    EXPECT_EQ(ReplaceBrand("Halvora Halvora Halvora", strBrand), strBrand + " " + strBrand + " " + strBrand);
}

TEST(HardwareIds, DistinctKeysTable)
{
    using Ids = std::vector<std::string>;
    const struct
    {
        Ids ids;
        Ids keys;
    } cases[] = {
        {{}, {}},
        // Ids that share their first 21 characters give one key; the same key after another comes again.
        {{"USB\\VID_1234&PID_000E&MI_00", "USB\\VID_1234&PID_000E&REV_0100", "USB\\VID_9999&PID_0001",
          "USB\\VID_1234&PID_000E"},
         {"USB\\VID_1234&PID_000E", "USB\\VID_9999&PID_0001", "USB\\VID_1234&PID_000E"}},
        // Compared without regard to case; the first spelling is kept.
        {{"usb\\vid_1234&pid_000e&mi_00", "USB\\VID_1234&PID_000E&MI_01"}, {"usb\\vid_1234&pid_000e"}},
        // Ids shorter than a key are keys themselves.
        {{"ROOT\\X", "ROOT\\X", "ROOT\\Y"}, {"ROOT\\X", "ROOT\\Y"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SelectDistinctKeys(c.ids), c.keys);
}

TEST(HardwareIds, MultiStringWalk)
{
    std::vector<std::string> ids{"USB\\VID_1234&PID_000E&MI_00"};
    const char block[] = "usb\\vid_1234&pid_000e&mi_00\0USB\\Class_01\0usb\\class_01\0\0IGNORED\0";
    AppendHardwareIds(ids, block, sizeof(block));
    EXPECT_EQ(ids, (std::vector<std::string>{"USB\\VID_1234&PID_000E&MI_00", "USB\\CLASS_01"}));

    // A block that is full to its last byte, without terminators: the walk stays inside it.
    std::vector<char> full(16, 'A');
    full[7] = '\0';
    ids.clear();
    AppendHardwareIds(ids, full.data(), full.size());
    EXPECT_EQ(ids, (std::vector<std::string>{"AAAAAAA", "AAAAAAAA"}));

    ids.clear();
    AppendHardwareIds(ids, "", 0);
    EXPECT_TRUE(ids.empty());
}

TEST(HardwareIds, PnfTwinReplacesOnlyTheTrailingExtension)
{
    const struct
    {
        const char* pszInf;
        const char* pszPnf;
    } cases[] = {
        {"C:\\WINDOWS\\INF\\oem1.inf", "C:\\WINDOWS\\INF\\oem1.pnf"},
        {"C:\\WINDOWS\\INF\\OEM1.INF", "C:\\WINDOWS\\INF\\OEM1.pnf"},
        // A folder whose name holds ".inf" is left alone.
        {"C:\\x.inf\\INF\\oem2.inf", "C:\\x.inf\\INF\\oem2.pnf"},
        {"C:\\WINDOWS\\INF\\a.inf.inf", "C:\\WINDOWS\\INF\\a.inf.pnf"},
        // Names that only matched "*.inf" through their short names have no twin.
        {"C:\\WINDOWS\\INF\\OTHER\\notes.info", ""},
        {"inf", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PnfTwinPath(c.pszInf), c.pszPnf) << c.pszInf;
}

} // namespace
