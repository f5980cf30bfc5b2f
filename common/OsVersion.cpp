/*
 * Turns the Windows version record into one of the OS_CODE values. GetOsVersionCode fills the
 * record and passes it to OsVersionCodeFromInfo, which decides by platform first, then by major
 * and minor number. Whatever matches no case, and a failed query, ends as OS_CODE_OTHER.
 */
#include "OsVersion.h"

static_assert(sizeof(OSVERSIONINFOA) == 148, "GetVersionEx takes the 148-byte record");

int OsVersionCodeFromInfo(const OSVERSIONINFOA* pInfo)
{
    if (!pInfo)
    {
        return OS_CODE_OTHER;
    }
    const DWORD major = pInfo->dwMajorVersion;
    const DWORD minor = pInfo->dwMinorVersion;
    switch (pInfo->dwPlatformId)
    {
    case VER_PLATFORM_WIN32_WINDOWS:
        if (major == 4 && minor == 0)
        {
            return OS_CODE_WIN95;
        }
        if (major == 4 && minor == 10)
        {
            // Second edition: the service-pack text reads " A " (its second character is 'A').
            return pInfo->szCSDVersion[0] != '\0' && pInfo->szCSDVersion[1] == 'A' ? OS_CODE_WIN98SE
                                                                                   : OS_CODE_WIN98;
        }
        if (major == 4 && minor == 90)
        {
            return OS_CODE_WINME;
        }
        return OS_CODE_OTHER;
    case VER_PLATFORM_WIN32_NT:
        // Also takes in 3.x.
        if (major <= 4)
        {
            return OS_CODE_NT4;
        }
        if (major == 5)
        {
            // 5.0 is Windows 2000, while 5.1 and 5.2 give OS_CODE_NT5; 6.0 and later fall through
            // to OS_CODE_OTHER.
            return minor == 0 ? OS_CODE_WIN2000 : OS_CODE_NT5;
        }
        return OS_CODE_OTHER;
    default:
        return OS_CODE_OTHER;
    }
}

int GetOsVersionCode()
{
    OSVERSIONINFOA info;
    ZeroMemory(&info, sizeof info);
    // GetVersionExA fails unless the size is set beforehand.
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info))
    {
        return OS_CODE_OTHER;
    }
    return OsVersionCodeFromInfo(&info);
}
