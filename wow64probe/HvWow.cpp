// HvWow: tells a 32-bit caller whether it runs under WOW64.
//
// GetSystemWow64DirectoryA is an ordinary static import on purpose: on a system whose KERNEL32 lacks it
// (before Windows XP) the library refuses to load, which its caller treats as "not WOW64". The library has no
// C runtime and keeps no state.
#include <windows.h>

extern "C" int __cdecl HviIsWow64(void)
{
    CHAR szFolder[MAX_PATH];
    return GetSystemWow64DirectoryA(szFolder, MAX_PATH) != 0 ? 1 : 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pvReserved)
{
    (void)hInstance;
    (void)dwReason;
    (void)pvReserved;
    return TRUE;
}
