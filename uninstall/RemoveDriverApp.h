// The uninstaller's application object: the whole removal runs in InitInstance.
#pragma once

#include "CommandLine.h"
#include "SystemActions.h"

#include <afxwin.h>

// Message posted to the caller's window when a silent removal is done.
inline constexpr UINT kRemovalDoneMessage = 0x500;

// The package's Uninstall keys under HKEY_LOCAL_MACHINE.
extern const char* const kUninstallKeys[2];

class CRemoveDriverApp : public CWinApp
{
  public:
    CRemoveDriverApp();
    // For test hosts: the system actions to use instead of the real ones.
    explicit CRemoveDriverApp(ISystemActions& actions);

    BOOL InitInstance() override;
    int RemoveDriver();

    const RemovalOptions& Options() const { return m_options; }

  private:
    CSystemActions m_realActions;
    ISystemActions& m_actions;
    RemovalOptions m_options;
};
