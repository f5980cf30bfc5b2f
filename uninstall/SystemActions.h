// What the uninstaller asks of the system beyond files, registry and SetupAPI: the shutdown privilege and
// the device-tree rescan. Waits, the restart and the message box go through the framework's host calls.
// Tests replace both, so nothing here re-enumerates devices or restarts the machine while a test runs.
#pragma once

#include <windows.h>

class ISystemActions
{
  public:
    virtual ~ISystemActions() = default;
    // Enables a privilege of the process token; 1 on success.
    virtual BOOL EnablePrivilege(LPCSTR pszPrivilege) = 0;
    // Re-enumerates the device tree from its root.
    virtual BOOL RescanDevices() = 0;
    // The high bit of GetVersion: clear on the NT family.
    virtual BOOL IsNtFamily() = 0;
};

// The real system.
class CSystemActions : public ISystemActions
{
  public:
    BOOL EnablePrivilege(LPCSTR pszPrivilege) override;
    BOOL RescanDevices() override;
    BOOL IsNtFamily() override;
};

// The real operations behind CSystemActions.
BOOL EnablePrivilege(LPCSTR pszPrivilege);
BOOL RescanDevices();
