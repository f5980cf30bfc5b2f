#include "SystemActions.h"

#include <cfgmgr32.h>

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
        bDone = AdjustTokenPrivileges(hToken, FALSE, &privileges, 0, nullptr, nullptr) &&
                GetLastError() == ERROR_SUCCESS;
    }
    CloseHandle(hToken);
    return bDone;
}

BOOL RescanDevices()
{
    DEVINST devRoot = 0;
    if (CM_Locate_DevNodeA(&devRoot, nullptr, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
        return FALSE;
    return CM_Reenumerate_DevNode(devRoot, 0) == CR_SUCCESS;
}

BOOL CSystemActions::EnablePrivilege(LPCSTR pszPrivilege)
{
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
