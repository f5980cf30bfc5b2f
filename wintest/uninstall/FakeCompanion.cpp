// A stand-in for the companion removal library: appends one line per call to the file that
// HV_COMPANION_LOG names: "<this library's path>|<key>|<text>|<flag>".
#include <windows.h>

#include <cstdio>

namespace
{
HMODULE g_hSelf = nullptr;
}

extern "C" __declspec(dllexport) int __cdecl HviFindInstalledDevice(char* pszKey, char* pszText, int nFlag)
{
    char szLog[MAX_PATH] = {};
    if (GetEnvironmentVariableA("HV_COMPANION_LOG", szLog, MAX_PATH) == 0)
        return 0;
    char szSelf[MAX_PATH] = {};
    GetModuleFileNameA(g_hSelf, szSelf, MAX_PATH);
    FILE* pLog = std::fopen(szLog, "ab");
    if (pLog == nullptr)
        return 0;
    std::fprintf(pLog, "%s|%s|%s|%d\n", szSelf, pszKey, pszText, nFlag);
    std::fclose(pLog);
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
        g_hSelf = hInstance;
    return TRUE;
}
