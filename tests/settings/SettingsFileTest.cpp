// The settings file: sources, version gate, device sections, subkeys, value tokens and the line reader.
#include "SettingsFixture.h"

#include "SettingsFile.h"

#include "../../tools/scramble/Scramble.h"

#include <cstdlib>
#include <random>

namespace
{

// The hardware id on the left has to match the one passed by Load(); the word on the right names
// the section whose values are applied.
const char kKeyLine[] = "PCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = WDM_HVMARNDEF\r\n";

// Builds a file with the version, the device list and then the caller's sections. The comment line
// ahead of the key line is deliberate: in the device list it must not stop the search, whereas
// inside a device section a comment ends the section. strSections has to open with its own header,
// which also closes the list.
std::string FileWith(ULONG ulVersion, const std::string& strSections,
                     const std::string& strKeyLine = kKeyLine)
{
    return "[VERSION]\r\nHALVORA=" + std::to_string(ulVersion) + "\r\n[HALVORA]\r\n;; a comment line\r\n" +
           strKeyLine + strSections;
}

// The bytes of a 32-bit number as the registry data holds them, lowest first: 116 is 74 00 00 00
// in hex.
std::vector<uint8_t> Dword(ULONG ul)
{
    return {uint8_t(ul), uint8_t(ul >> 8), uint8_t(ul >> 16), uint8_t(ul >> 24)};
}

// A test writes the plain file, the embedded copy or both into the sandbox, calls Load() and looks
// at the registry values that result. Files and registry stay as they are between two loads in one
// test, so a test that loads repeatedly has to raise the version or clear the registry, or the
// version gate skips the file.
class SettingsFileTest : public SettingsFixture
{
  protected:
    void Load()
    {
        const HARDWARE_ID id = {0xABCD, 0x000E, 0};
        LoadSettingsFile(m_Fdo, id);
    }
    void WritePlain(const std::string& strText)
    {
        WriteSandboxFile(u"\\SystemRoot\\hvphone.ini", strText.data(), strText.size());
    }
    // The default padding puts the text in the middle of the image, so the loader has to find it
    // and must stop at its end.
    void WriteEmbedded(const std::string& strText, size_t cbBefore = 300, size_t cbAfter = 200)
    {
        const std::vector<uint8_t> ab = scramble::MakeEmbeddedCopy(strText, cbBefore, cbAfter);
        WriteSandboxFile(u"\\SystemRoot\\system32\\hvphone.dll", ab.data(), ab.size());
    }
    // A file that does not exist is no error for std::filesystem::remove, so this may run before
    // anything was written.
    void RemoveFiles()
    {
        for (const char16_t* pwsz : {u"\\SystemRoot\\hvphone.ini", u"\\SystemRoot\\system32\\hvphone.dll"})
        {
            char szHost[1024];
            ASSERT_TRUE(KsimSandboxPath(pwsz, szHost, sizeof(szHost)));
            std::filesystem::remove(szHost);
        }
    }
    // The tests take an empty result to mean that the value was not written.
    std::vector<uint8_t> Setting(const char16_t* pwszName, ULONG* pulType = nullptr,
                                 const char16_t* pwszSubkey = nullptr)
    {
        return GetValue(SettingsKey(pwszSubkey), pwszName, pulType);
    }
    // Deletes IniVersion along with the values, so a file with the same or a lower version is
    // applied again.
    void ClearRegistry() { KsimRegDeleteTree(SettingsKey().c_str()); }
};

TEST_F(SettingsFileTest, ShippedFileWritesItsValuesAndVersion)
{
    WritePlain(
        FileWith(116, "[WDM_HVMARNDEF]\r\nUser_NoneCPL = 0x00000001\r\nVmRecord = 0x00000001\r\n"
                      "VmPlayback = 0x00000001\r\nVmMixture = 0x00000001\r\nTarvelSupport = 0x00000001\r\n"));
    Load();
    for (const char16_t* pwsz : {u"User_NoneCPL", u"VmRecord", u"VmPlayback", u"VmMixture", u"TarvelSupport"})
    {
        ULONG ulType = 0;
        EXPECT_EQ(Setting(pwsz, &ulType), Dword(1));
        // Numbers are stored as REG_BINARY, not REG_DWORD; the eight hex digits in the file give
        // the four bytes.
        EXPECT_EQ(ulType, ULONG(REG_BINARY));
    }
    EXPECT_EQ(Setting(u"IniVersion"), Dword(116));
}

TEST_F(SettingsFileTest, AppliedOnlyWhenNewerThanIniVersion)
{
    WritePlain(FileWith(116, "[WDM_HVMARNDEF]\r\nA = 1\r\n"));
    const ULONG ulEqual = 116;
    // Equal is not newer: 116 in the file against 116 in the registry must leave A unwritten.
    SetValue(SettingsKey(), u"IniVersion", REG_BINARY, &ulEqual, 4);
    Load();
    EXPECT_TRUE(Setting(u"A").empty());

    const ULONG ulOlder = 115;
    SetValue(SettingsKey(), u"IniVersion", REG_BINARY, &ulOlder, 4);
    Load();
    EXPECT_EQ(Setting(u"A"), Dword(1));
    EXPECT_EQ(Setting(u"IniVersion"), Dword(116));

    // Once applied, the same file is not applied again.
    KsimRegDeleteValue(SettingsKey().c_str(), u"A");
    Load();
    EXPECT_TRUE(Setting(u"A").empty());

    // A version above the stored one in unsigned terms.
    WritePlain(FileWith(0x80000000u, "[WDM_HVMARNDEF]\r\nA = 2\r\n"));
    // Read as a signed number, 0x80000000 would lie below the stored 116 and the file would be
    // skipped.
    Load();
    EXPECT_EQ(Setting(u"A"), Dword(2));
}

TEST_F(SettingsFileTest, TheNewerSourceWinsAndATieKeepsThePlainFile)
{
    struct
    {
        int Plain;    // version, or -1 when the file is absent
        int Embedded; // version, or -1
        ULONG Source; // 1 plain, 2 embedded, 0 none
        ULONG Version;
    } cases[] = {
        {5, 6, 2, 6}, {6, 5, 1, 6}, {5, 5, 1, 5}, {-1, 4, 2, 4}, {4, -1, 1, 4}, {-1, -1, 0, 0}, {0, 3, 2, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "plain " << c.Plain << " embedded " << c.Embedded);
        // Without this the rows would affect each other: the first one records version 6, and the
        // third, with version 5 in both files, would then be skipped as old.
        ClearRegistry();
        RemoveFiles();
        if (c.Plain >= 0)
        {
            // The value written tells which file was used: 1 comes only from the plain file and 2
            // only from the embedded copy.
            WritePlain(FileWith(ULONG(c.Plain), "[WDM_HVMARNDEF]\r\nSource = 1\r\n"));
        }
        if (c.Embedded >= 0)
        {
            WriteEmbedded(FileWith(ULONG(c.Embedded), "[WDM_HVMARNDEF]\r\nSource = 2\r\n"));
        }
        Load();
        if (c.Source)
        {
            EXPECT_EQ(Setting(u"Source"), Dword(c.Source));
            EXPECT_EQ(Setting(u"IniVersion"), Dword(c.Version));
        }
        else
        {
            EXPECT_TRUE(Setting(u"Source").empty());
            EXPECT_TRUE(Setting(u"IniVersion").empty());
        }
    }
}

TEST_F(SettingsFileTest, EmbeddedCopyAnywhereInTheImage)
{
    // The offsets cover the very start of the image, an odd position, both sides of a 4096-byte
    // boundary and a place far inside. With nothing behind the copy, the text also ends where the
    // image ends.
    for (size_t cbBefore : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(100000)})
    {
        SCOPED_TRACE(cbBefore);
        ClearRegistry();
        WriteEmbedded(FileWith(9, "[WDM_HVMARNDEF]\r\nB = 0x05\r\n"), cbBefore, 0);
        Load();
        EXPECT_EQ(Setting(u"B"), std::vector<uint8_t>{5});
    }
    // Text after the embedded length is not part of it.
    ClearRegistry();
    std::vector<uint8_t> ab = scramble::MakeEmbeddedCopy(FileWith(9, "[WDM_HVMARNDEF]\r\nB = 1\r\n"), 10, 0);
    for (char ch : std::string("C = 2\r\n"))
    {
        // The added line is scrambled with the same key and the section is still open at this
        // point, so a reader that ran past the stored length would see a valid line and write C.
        ab.push_back(uint8_t(ch ^ SETTINGS_FILE_SCRAMBLE_KEY));
    }
    WriteSandboxFile(u"\\SystemRoot\\system32\\hvphone.dll", ab.data(), ab.size());
    Load();
    EXPECT_EQ(Setting(u"B"), Dword(1));
    EXPECT_TRUE(Setting(u"C").empty());
}

// The fixture tool writes what the driver reads.
TEST_F(SettingsFileTest, TheScrambleToolWritesAReadableCopy)
{
    const std::string strTool = std::string(HV_BINARY_DIR) + "/tools/scramble/scramble";
    ASSERT_TRUE(std::filesystem::exists(strTool)) << strTool;
    char szHost[1024];
    ASSERT_TRUE(KsimSandboxPath(u"\\SystemRoot\\system32\\hvphone.dll", szHost, sizeof(szHost)));
    // The tool is run directly, without WriteSandboxFile, so the directory is made here for both
    // the input file and the output.
    std::filesystem::create_directories(std::filesystem::path(szHost).parent_path());
    const std::string strInput = std::string(szHost) + ".ini";
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the tool starts.
    std::ofstream(strInput, std::ios::binary) << FileWith(12, "[WDM_HVMARNDEF]\r\nFromTool = 0x2A\r\n");
    // 70000 bytes in front push the copy well into the image; the single quotes keep paths with
    // blanks in one piece.
    const std::string strCommand =
        "'" + strTool + "' --before 70000 --after 5 '" + strInput + "' '" + szHost + "'";
    ASSERT_EQ(std::system(strCommand.c_str()), 0) << strCommand;
    Load();
    EXPECT_EQ(Setting(u"FromTool"), std::vector<uint8_t>{0x2A});
    EXPECT_EQ(Setting(u"IniVersion"), Dword(12));
    // A padding size that is not a number must make the tool fail.
    EXPECT_NE(std::system(("'" + strTool + "' --before x a b 2>/dev/null").c_str()), 0);
}

TEST_F(SettingsFileTest, ValueTokens)
{
    // In these rows a hex token with one or two digits gives one byte and one with eight digits
    // gives four, while a decimal token always gives four. The first row is thus 1 + 1 + 4 = 6
    // bytes. Decimal reading stops at the first other character, so 12abc is 12, and it wraps at
    // 32 bits, so 4294967296 is 0. One token that does not start as a number turns the whole text
    // into a string, as in "1 x".
    struct
    {
        const char* Line;
        ULONG Type; // 0: the line is not a value line
        // Strings are expected as two bytes per character with no terminating zero.
        std::vector<uint8_t> Data;
    } cases[] = {
        {"V = 0x01 0x02 0x0000000A", REG_BINARY, {1, 2, 0x0A, 0, 0, 0}},
        {"V = 7", REG_BINARY, {7, 0, 0, 0}},
        {"V = hello", REG_SZ, {'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0}},
        {"V=0x1, 0X10,,\t255", REG_BINARY, {1, 0, 0, 0, 0x10, 255, 0, 0, 0}},
        {"V = 0xFFFFFFFF", REG_BINARY, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"V = 0xab", REG_BINARY, {0xAB}},
        {"V = 12abc", REG_BINARY, {12, 0, 0, 0}},
        {"V = 4294967296", REG_BINARY, {0, 0, 0, 0}},
        {"   V\t=\t3 ; the rest is a comment", REG_BINARY, {3, 0, 0, 0}},
        {"V = two words", REG_SZ, {'t', 0, 'w', 0, 'o', 0, ' ', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0, 's', 0}},
        {"V = 1 x", REG_SZ, {'1', 0, ' ', 0, 'x', 0}},
        {"V =", 0, {}},
        {"V = ; nothing", 0, {}},
        {"V 5", 0, {}},
        {"= 5", 0, {}},
    };
    ULONG ulVersion = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Line);
        ClearRegistry();
        // The After line shows whether the section was still being read once the tested line had
        // been handled.
        WritePlain(FileWith(ulVersion++, std::string("[WDM_HVMARNDEF]\r\n") + c.Line + "\r\nAfter = 1\r\n"));
        Load();
        ULONG ulType = 0;
        const std::vector<uint8_t> ab = Setting(u"V", &ulType);
        if (c.Type)
        {
            EXPECT_EQ(ab, c.Data);
            EXPECT_EQ(ulType, c.Type);
            EXPECT_EQ(Setting(u"After"), Dword(1));
        }
        else
        {
            EXPECT_TRUE(ab.empty());
            EXPECT_TRUE(Setting(u"After").empty()) << "a line that is not a value line ends the section";
        }
        // The version is recorded even when the section gave no value, because the device line
        // matched.
        EXPECT_FALSE(Setting(u"IniVersion").empty());
    }
}

TEST_F(SettingsFileTest, SectionsSubkeysAndRepeats)
{
    WritePlain(FileWith(3, "[WDM_HVMARNDEF]\r\nA = 1\r\n;stop\r\nB = 2\r\n"
                           "[OTHER]\r\nC = 3\r\n"
                           "[WDM_HVMARNDEF:Sub]\r\nD = 4\r\n"
                           "[WDM_HVMARNDEFX]\r\nE = 5\r\n"
                           "[wdm_hvmarndef]\r\nF = 6\r\n"
                           "[WDM_HVMARNDEF]\r\nG = 7\r\n\r\nH = 8\r\n"
                           "[WDM_HVMARNDEF]\r\nI = 9\r\n"));
    Load();
    EXPECT_EQ(Setting(u"A"), Dword(1));
    EXPECT_TRUE(Setting(u"B").empty()) << "a comment inside a section stops it";
    EXPECT_TRUE(Setting(u"C").empty());
    EXPECT_EQ(Setting(u"D", nullptr, u"Sub"), Dword(4));
    // A value of a subkey section must not show up in the main key as well.
    EXPECT_TRUE(Setting(u"D").empty());
    EXPECT_TRUE(Setting(u"E").empty());
    EXPECT_TRUE(Setting(u"F").empty()) << "section names are case-sensitive";
    EXPECT_EQ(Setting(u"G"), Dword(7));
    EXPECT_TRUE(Setting(u"H").empty()) << "a blank line stops the section";
    EXPECT_EQ(Setting(u"I"), Dword(9));
}

TEST_F(SettingsFileTest, DeviceKeyLines)
{
    // The hardware id matches in either case, unlike section names. An id line without a section
    // name does not count, nor does one that stands after another header, since it is then outside
    // the device list.
    struct
    {
        const char* KeyLine;
        bool bApplied;
    } cases[] = {
        {"PCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = WDM_HVMARNDEF\r\n", true},
        {"pci\\ven_abcd&dev_000e&subsys_00000000\t=\tWDM_HVMARNDEF ; comment\r\n", true},
        {"PCI\\VEN_ABCD&DEV_000F&SUBSYS_00000000 = WDM_HVMARNDEF\r\n", false},
        {"USB\\VID_ABCD&PID_000E = WDM_HVMARNDEF\r\n", false},
        {"PCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 =\r\n", false},
        {"[NEXT]\r\nPCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = WDM_HVMARNDEF\r\n", false},
    };
    ULONG ulVersion = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.KeyLine);
        ClearRegistry();
        WritePlain(FileWith(ulVersion++, "[WDM_HVMARNDEF]\r\nA = 1\r\n", c.KeyLine));
        Load();
        EXPECT_EQ(Setting(u"A").empty(), !c.bApplied);
        EXPECT_EQ(Setting(u"IniVersion").empty(), !c.bApplied)
            << "no device line: the version is not recorded";
    }

    // The subsystem id in the key: high half first.
    ClearRegistry();
    WritePlain(FileWith(50, "[S]\r\nA = 1\r\n", "PCI\\VEN_1234&DEV_5678&SUBSYS_9abcdef0 = S\r\n"));
    // Called directly because Load() always passes the same id.
    LoadSettingsFile(m_Fdo, HARDWARE_ID{0x1234, 0x5678, 0x9ABCDEF0});
    EXPECT_EQ(Setting(u"A"), Dword(1));
}

TEST_F(SettingsFileTest, LimitsOfLinesNamesAndData)
{
    // One character over the limit, the smallest length that has to be refused.
    const std::string strLongName(SETTINGS_FILE_MAX_SECTION + 1, 'S');
    std::string strTokens1024, strTokens1028;
    for (int i = 0; i < 256; i++)
    {
        // Each token has eight hex digits and gives four bytes, so 256 of them make 1024 bytes,
        // the largest data accepted.
        strTokens1024 += " 0x00000001";
    }
    // The decimal token adds four more bytes, 1028 in all, which is over the limit.
    strTokens1028 = strTokens1024 + " 1";
    const std::string strLongLine(5000, 'x');
    // Each line over a limit ends its section, so the header is repeated before the next case. The
    // value behind a refused line (Skipped, AfterLongName) shows that reading stopped there, and
    // End shows that the reader still finds later sections after all of them.
    WritePlain(FileWith(7, "[WDM_HVMARNDEF]\r\nMax =" + strTokens1024 + "\r\nOver =" + strTokens1028 +
                               "\r\nSkipped = 1\r\n[WDM_HVMARNDEF]\r\nL = " + strLongLine +
                               "\r\n[WDM_HVMARNDEF:" + std::string(SETTINGS_FILE_MAX_SUBKEY + 1, 'k') +
                               "]\r\nLongSub = 1\r\n[WDM_HVMARNDEF]\r\n" + std::string(300, 'N') +
                               " = 1\r\nAfterLongName = 1\r\n[WDM_HVMARNDEF]\r\nEnd = 1\r\n"));
    Load();
    EXPECT_EQ(Setting(u"Max").size(), 1024u);
    EXPECT_TRUE(Setting(u"Over").empty());
    EXPECT_TRUE(Setting(u"Skipped").empty());
    EXPECT_TRUE(Setting(u"LongSub").empty()) << "an over-long subkey makes the header unmatched";
    EXPECT_TRUE(Setting(u"AfterLongName").empty()) << "an over-long value name is not a value line";
    EXPECT_EQ(Setting(u"End"), Dword(1));
    // The long line is cut at 4096 characters; neither part is a value line (the text is over 1024 bytes).
    EXPECT_TRUE(Setting(u"L").empty());

    ClearRegistry();
    // The device line and the header carry the same over-long name, so only the length limit keeps
    // A from being written. The version stays unrecorded, as for a file without a device line.
    WritePlain(FileWith(8, "[" + strLongName + "]\r\nA = 1\r\n",
                        "PCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = " + strLongName + "\r\n"));
    Load();
    EXPECT_TRUE(Setting(u"A").empty());
    EXPECT_TRUE(Setting(u"IniVersion").empty());
}

TEST_F(SettingsFileTest, LineFeedOnlyFilesApplyNothing)
{
    std::string str = FileWith(5, "[WDM_HVMARNDEF]\n");
    for (char& ch : str)
    {
        if (ch == '\r')
        {
            // Each line end becomes two line feeds, so the text keeps its length but has no
            // carriage return left.
            ch = '\n';
        }
    }
    WritePlain(str + "A = 1\n");
    Load();
    EXPECT_TRUE(Setting(u"A").empty());
    EXPECT_TRUE(Setting(u"IniVersion").empty());
}

// Makes the first allocation of a load fail, then the second and so on. No run may leave a pool
// block behind, however far it got, and the run in which nothing failed has to give the complete
// result.
TEST_F(SettingsFileTest, EveryAllocationFailedInTurnLeavesNothingBehind)
{
    WritePlain(FileWith(5, "[WDM_HVMARNDEF]\r\nA = 1\r\n[WDM_HVMARNDEF:Sub]\r\nB = 2\r\n"));
    for (ULONG n = 1; n < 200; n++)
    {
        ClearRegistry();
        // The counter runs on across loads, so the allocations of one load are the difference.
        const ULONGLONG ullBefore = KsimPoolAllocationCount();
        KsimPoolFailNth(n);
        Load();
        // Switched off before the checks, so that the failure can hit nothing but the load.
        KsimPoolFailNth(0);
        ASSERT_EQ(KsimPoolOutstandingBlocks(0), 0u) << n;
        // Fewer than n allocations means that the chosen one was never reached. If a load needs
        // 12, for example, n = 12 still fails the last one and n = 13 is the first undisturbed
        // run.
        if (KsimPoolAllocationCount() - ullBefore < n)
        {
            EXPECT_EQ(Setting(u"A"), Dword(1));
            EXPECT_EQ(Setting(u"B", nullptr, u"Sub"), Dword(2));
            return;
        }
    }
    // Reached only if 199 rounds were not enough, which keeps a load that allocates without end
    // from passing.
    FAIL() << "the load never finished without an injected failure";
}

// Random damage to a valid file: the reader never crashes, and every value it writes has a name taken from
// the text.
TEST_F(SettingsFileTest, DamagedFilesAreReadSafely)
{
    const std::string strGood =
        FileWith(1, "[WDM_HVMARNDEF]\r\nUser_NoneCPL = 0x00000001\r\nVmRecord = 0x01 0x02\r\n"
                    "[WDM_HVMARNDEF:Sub]\r\nText = hello world\r\n");
    // The fixed seed repeats the same damage on the next run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    // Mostly characters that mean something in the file format, so that edits break headers,
    // separators and line ends and not just plain text.
    const char kBytes[] = "[]=;:\r\n \t,0x9aZ";
    for (int iteration = 0; iteration < 300; iteration++)
    {
        std::string str = strGood;
        const int cEdits = 1 + int(rng() % 6);
        for (int e = 0; e < cEdits; e++)
        {
            const size_t at = rng() % str.size();
            switch (rng() % 3)
            {
            case 0:
                // The minus 1 leaves out the zero that ends the literal.
                str[at] = kBytes[rng() % (sizeof(kBytes) - 1)];
                break;
            case 1:
                // The position is always inside the string, and erase() stops at its end when
                // fewer characters are left.
                str.erase(at, 1 + rng() % 4);
                break;
            default:
                str.insert(at, 1 + rng() % 3, char(rng() % 256));
                break;
            }
            // The next edit takes a remainder by the size, which must not be zero.
            if (str.empty())
            {
                str = "x";
            }
        }
        ClearRegistry();
        // The file of the previous round would otherwise still be there and could be chosen
        // instead of the new one.
        RemoveFiles();
        // Odd rounds go through the search and unscrambling, even rounds through the plain file.
        if (iteration % 2)
        {
            WriteEmbedded(str, rng() % 64, rng() % 64);
        }
        else
        {
            WritePlain(str);
        }
        Load();

        HANDLE hKey = nullptr;
        const std::u16string strKey = SettingsKey();
        UNICODE_STRING usKey;
        RtlInitUnicodeString(&usKey, strKey.c_str());
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &usKey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // The key is missing when the damage kept the load from writing anything, which is a valid
        // outcome.
        if (!NT_SUCCESS(ZwOpenKey(&hKey, KEY_READ, &oa)))
        {
            continue;
        }
        for (ULONG i = 0;; i++)
        {
            // The buffer is read as a structure below, so it needs that structure's alignment.
            alignas(8) UCHAR ab[1024];
            ULONG cb = 0;
            if (!NT_SUCCESS(ZwEnumerateValueKey(hKey, i, KeyValueBasicInformation, ab, sizeof(ab), &cb)))
            {
                break;
            }
            const KEY_VALUE_BASIC_INFORMATION* pInfo =
                reinterpret_cast<const KEY_VALUE_BASIC_INFORMATION*>(ab);
            std::string strName;
            // NameLength counts bytes and the name has no terminating zero, so the length alone
            // sets the end of the loop.
            for (ULONG c = 0; c < pInfo->NameLength / 2; c++)
            {
                strName.push_back(char(pInfo->Name[c]));
            }
            // IniVersion is the one name the loader adds by itself, so it need not occur in the
            // text.
            EXPECT_TRUE(strName == "IniVersion" || str.find(strName) != std::string::npos) << strName;
        }
        ZwClose(hKey);
    }
}

} // namespace
