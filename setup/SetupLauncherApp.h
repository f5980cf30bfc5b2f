// LARKVOICE's application object: runs the progress dialog (all the work happens inside it), then removes
// the unpacked driver files and opens the application's setup.
#pragma once

#include "afxwin.h"

#include <vector>

class CSetupLauncherApp : public CWinApp
{
  public:
    CSetupLauncherApp();

    // Runs the dialog and the end of the run; FALSE always, so no message loop runs.
    BOOL InitInstance() override;

    // Display name of the running Windows version; empty for one not in the table.
    static CString GetOsName();

    // The end of the run for the given OS name: removes what the driver package's extraction wrote
    // (unless the system is Windows 2000, where it stays), then opens the main setup without waiting.
    void FinishRun(const CString& strOsName);

    // Written by the work step (CSetupProgressDlg::UnpackAndInstall).
    CString m_strDriverFolder;              // <install folder>Driver\ when driver.zip was extracted
    CString m_strMainSetup;                 // <work folder>\HvApSetup.exe when the package held it
    std::vector<CString> m_astrDriverFiles; // every file and folder the extraction wrote below it
};

inline CSetupLauncherApp* GetSetupLauncherApp()
{
    return static_cast<CSetupLauncherApp*>(AfxGetApp());
}
