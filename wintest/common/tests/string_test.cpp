/*
 * Pins down the CString behaviour that callers depend on: replacing, slicing, searching, trimming,
 * formatting, raw buffer access and loading string resources. Most checks sit at the edges, such
 * as indexes out of range, empty search text and texts too long for a first buffer.
 */
#include "afx.h"
#include "framework_test_ids.h"

#include <gtest/gtest.h>

// In "aaa" the match at 0 uses up two characters and the single "a" left cannot match, giving "ba"
// and a count of 1. An empty search text replaces nothing.
TEST(CStringTest, ReplaceScansOnceSoAReplacementContainingTheTargetEnds)
{
    struct Case
    {
        const char* text;
        const char* from;
        const char* to;
        const char* want;
        int count;
    } cases[] = {
        {"Halvora driver", "Halvora", "Acme Halvora Co", "Acme Halvora Co driver", 1},
        {"Halvora  Halvora", "Halvora", "X", "X  X", 2},
        {"nothing here", "Halvora", "X", "nothing here", 0},
        {"aaa", "aa", "b", "ba", 1},
        {"abc", "", "x", "abc", 0},
    };
    for (const Case& c : cases)
    {
        CString s(c.text);
        EXPECT_EQ(s.Replace(c.from, c.to), c.count) << c.text;
        EXPECT_STREQ(s, c.want) << c.text;
    }
}

TEST(CStringTest, SlicingAndSearchingStayInBounds)
{
    const CString s("a.b.ZIP");
    // The last dot is at 3, so Mid starts at 4. Without a dot, -1 + 1 would give the whole string.
    EXPECT_STREQ(s.Mid(s.ReverseFind('.') + 1), "ZIP");
    EXPECT_STREQ(s.Mid(100), "");
    // A negative start becomes 0 while the count stays 2.
    EXPECT_STREQ(s.Mid(-3, 2), "a.");
    EXPECT_STREQ(s.Left(100), "a.b.ZIP");
    EXPECT_STREQ(s.Right(3), "ZIP");
    EXPECT_STREQ(s.Right(-1), "");
    EXPECT_EQ(s.Find('.'), 1);
    EXPECT_EQ(s.Find('.', 2), 3);
    EXPECT_EQ(s.Find("ZIP", 100), -1);
    EXPECT_EQ(CString("noext").ReverseFind('.'), -1);
    EXPECT_EQ(s.GetAt(99), '\0');
}

TEST(CStringTest, CaseAndTrim)
{
    EXPECT_EQ(CString("Windows 2000").CompareNoCase("WINDOWS 2000"), 0);
    EXPECT_NE(CString("Windows 2000").CompareNoCase("Windows 200"), 0);
    CString id("vid_0d8c&pid_000e");
    EXPECT_STREQ(id.MakeUpper(), "VID_0D8C&PID_000E");
    // The trailing backslash is not white space and must survive.
    EXPECT_STREQ(CString("  \tHalvora\\LARKVOICE\\ \r\n").Trim(), "Halvora\\LARKVOICE\\");
    EXPECT_STREQ(CString("   ").Trim(), "");
}

TEST(CStringTest, FormatGrowsToAnyLength)
{
    CString s;
    const std::string longText(5000, 'x');
    s.Format("%s\\%s|%04X", "C:\\Program Files", longText.c_str(), 0xbeefu);
    // 17 characters of folder and backslash, 5000 of text and 5 for "|BEEF" make 5022.
    EXPECT_EQ(s.GetLength(), int(strlen("C:\\Program Files\\") + longText.size() + 5));
    EXPECT_STREQ(s.Right(5), "|BEEF");
}

TEST(CStringTest, BufferAccessForWin32Calls)
{
    CString s;
    // GetBuffer leaves room for the terminator beyond the length asked for, hence MAX_PATH + 1.
    const DWORD n = GetWindowsDirectoryA(s.GetBuffer(MAX_PATH), MAX_PATH + 1);
    // Without an argument, the length is taken from the terminator that the call wrote.
    s.ReleaseBuffer();
    EXPECT_EQ(s.GetLength(), int(n));
    EXPECT_GT(n, 0u);
}

TEST(CStringTest, LoadStringReadsTextsLongerThanItsFirstBuffer)
{
    CString s;
    ASSERT_TRUE(s.LoadString(IDS_TEST_SHORT));
    EXPECT_STREQ(s, "short text");
    ASSERT_TRUE(s.LoadString(IDS_TEST_LONG));
    // The full length and the closing "end" together show that nothing was cut off.
    EXPECT_EQ(s.GetLength(), 313);
    EXPECT_STREQ(s.Right(3), "end");
    // A failed load must also empty the string, which still held the long text.
    EXPECT_FALSE(s.LoadString(999));
    EXPECT_TRUE(s.IsEmpty());
}
