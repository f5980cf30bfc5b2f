/*
 * Feeds hand-built version records to OsVersionCodeFromInfo, so the results do not depend on the
 * system that runs the test.
 */
#include "OsVersion.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
OSVERSIONINFOA Version(DWORD platform, DWORD major, DWORD minor, const char* csd = "")
{
    OSVERSIONINFOA v;
    ZeroMemory(&v, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    v.dwPlatformId = platform;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    // lstrcpynA cuts the text to the field and still terminates it.
    lstrcpynA(v.szCSDVersion, csd, sizeof v.szCSDVersion);
    return v;
}
} // namespace

TEST(OsVersionCodeTest, Table)
{
    // The service pack text matters by position: for 1, 4.10 the text " A " gives 2, but "A "
    // without the leading space gives 1. Combinations without a code of their own, such as 2, 6.0,
    // give 7.
    struct Case
    {
        DWORD platform, major, minor;
        const char* csd;
        int code;
    } cases[] = {
        {1, 4, 0, "", 0},    {1, 4, 0, " B", 0},
        {1, 4, 10, "", 1},   {1, 4, 10, " A ", 2},
        {1, 4, 10, "A ", 1}, {1, 4, 90, "", 3},
        {1, 4, 20, "", 7},   {1, 5, 0, "", 7},
        {2, 3, 51, "", 4},   {2, 4, 0, "Service Pack 6", 4},
        {2, 5, 0, "", 5},    {2, 5, 1, "Service Pack 2", 6},
        {2, 5, 2, "", 6},    {2, 6, 0, "", 7},
        {2, 6, 1, "", 7},    {2, 10, 0, "", 7},
        {0, 3, 10, "", 7},   {3, 5, 0, "", 7},
    };
    for (const Case& c : cases)
    {
        const OSVERSIONINFOA v = Version(c.platform, c.major, c.minor, c.csd);
        EXPECT_EQ(OsVersionCodeFromInfo(&v), c.code)
            << "platform " << c.platform << " " << c.major << "." << c.minor << " '" << c.csd << "'";
    }
    // A null record gives the same code as an unknown system.
    EXPECT_EQ(OsVersionCodeFromInfo(nullptr), 7);
}
