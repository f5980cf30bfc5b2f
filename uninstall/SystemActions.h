// What the uninstaller asks of the system beyond files, registry and SetupAPI: waits, the shutdown privilege,
// the restart, the device-tree rescan and the message box. Tests replace these, so nothing here blocks or
// restarts the machine while a test runs.
#pragma once

#include <windows.h>

class ISystemActions
{
  public:
    virtual ~ISystemActions() = default;
    virtual void Sleep(DWORD dwMilliseconds) = 0;
    // Enables a privilege of the process token; 1 on success.
    virtual BOOL EnablePrivilege(LPCSTR pszPrivilege) = 0;
    // Restarts Windows (ExitWindowsEx with EWX_REBOOT).
    virtual BOOL RestartWindows() = 0;
    // Re-enumerates the device tree from its root.
    virtual BOOL RescanDevices() = 0;
    // The high bit of GetVersion: clear on the NT family.
    virtual BOOL IsNtFamily() = 0;
};

class IPrompt
{
  public:
    virtual ~IPrompt() = default;
    virtual int MessageBox(HWND hOwner, LPCSTR pszText, LPCSTR pszCaption, UINT uType) = 0;
};

// The real system.
class CSystemActions : public ISystemActions
{
  public:
    void Sleep(DWORD dwMilliseconds) override;
    BOOL EnablePrivilege(LPCSTR pszPrivilege) override;
    BOOL RestartWindows() override;
    BOOL RescanDevices() override;
    BOOL IsNtFamily() override;
};

class CMessageBoxPrompt : public IPrompt
{
  public:
    int MessageBox(HWND hOwner, LPCSTR pszText, LPCSTR pszCaption, UINT uType) override;
};

// The real operations behind CSystemActions, for callers that need them directly.
BOOL EnablePrivilege(LPCSTR pszPrivilege);
BOOL RescanDevices();
