// The user-mode programs' OS code, shared by the setup launcher and the uninstaller.
#pragma once

#include <windows.h>

enum OS_VERSION_CODE
{
    OS_CODE_WIN95 = 0,
    OS_CODE_WIN98 = 1,
    OS_CODE_WIN98SE = 2,
    OS_CODE_WINME = 3,
    OS_CODE_NT4 = 4, // NT 4 or older
    OS_CODE_WIN2000 = 5,
    OS_CODE_NT5 = 6, // any other 5.x: XP, 2003, XP x64
    OS_CODE_OTHER = 7,
};

// The code of a version record as GetVersionEx fills it; null (a failing GetVersionEx) gives 7.
int OsVersionCodeFromInfo(const OSVERSIONINFOA* pInfo);

// The code of the running system (GetVersionEx with a zero-filled 148-byte record).
int GetOsVersionCode();
