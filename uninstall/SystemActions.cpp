/*
 * Enables a privilege in the process token and re-enumerates the device tree. The free functions
 * do the work; CSystemActions only passes calls on to them, so callers can depend on the interface
 * instead.
 */
#include "SystemActions.h"

#include <cfgmgr32.h>

#include <initializer_list>

BOOL EnablePrivilege(LPCSTR pszPrivilege)
{
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &hToken))
        // Windows 9x has no tokens: nothing to enable there.
        return GetLastError() == ERROR_CALL_NOT_IMPLEMENTED;

    BOOL bDone = FALSE;
    TOKEN_PRIVILEGES privileges = {};
    if (LookupPrivilegeValueA(nullptr, pszPrivilege, &privileges.Privileges[0].Luid))
    {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        // AdjustTokenPrivileges also returns TRUE when the token does not hold the privilege; only
        // the last error tells, so both are checked.
        bDone = AdjustTokenPrivileges(hToken, FALSE, &privileges, 0, nullptr, nullptr) &&
                GetLastError() == ERROR_SUCCESS;
    }
    CloseHandle(hToken);
    return bDone;
}

BOOL RescanDevices()
{
    // Looked up at run time: the Configuration Manager lives in cfgmgr32 (forwarded to setupapi on later
    // systems), and a system without it simply has nothing to rescan.
    using LocateFn = CONFIGRET(WINAPI*)(PDEVINST, DEVINSTID_A, ULONG);
    using ReenumerateFn = CONFIGRET(WINAPI*)(DEVINST, ULONG);
    // The second library is tried only when the first cannot be loaded or lacks one of the two
    // functions.
    for (const char* pszLibrary : {"cfgmgr32.dll", "setupapi.dll"})
    {
        HMODULE hLibrary = LoadLibraryA(pszLibrary);
        if (hLibrary == nullptr)
            continue;
        auto pfnLocate = reinterpret_cast<LocateFn>(
            reinterpret_cast<void*>(GetProcAddress(hLibrary, "CM_Locate_DevNodeA")));
        auto pfnReenumerate = reinterpret_cast<ReenumerateFn>(
            reinterpret_cast<void*>(GetProcAddress(hLibrary, "CM_Reenumerate_DevNode")));
        BOOL bDone = FALSE;
        bool bFound = pfnLocate && pfnReenumerate;
        if (bFound)
        {
            DEVINST devRoot = 0;
            // A null device id locates the root of the tree, so the rescan covers all devices.
            bDone = pfnLocate(&devRoot, nullptr, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS &&
                    pfnReenumerate(devRoot, 0) == CR_SUCCESS;
        }
        FreeLibrary(hLibrary);
        // Once both functions were found their result is final, even a failure.
        if (bFound)
            return bDone;
    }
    return FALSE;
}

BOOL CSystemActions::EnablePrivilege(LPCSTR pszPrivilege)
{
    // Without the leading :: the method would call itself.
    return ::EnablePrivilege(pszPrivilege);
}

BOOL CSystemActions::RescanDevices()
{
    return ::RescanDevices();
}

BOOL CSystemActions::IsNtFamily()
{
    return (GetVersion() & 0x80000000u) == 0;
}
