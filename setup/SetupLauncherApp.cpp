/*
 * Runs the launcher from start to end: the modal dialog does the work and leaves its results in
 * the application object, and FinishRun, called after the dialog has closed, reads them.
 */
#include "SetupLauncherApp.h"

#include "SetupHelpers.h"
#include "SetupProgressDlg.h"

#include <shellapi.h>

CSetupLauncherApp::CSetupLauncherApp() : CWinApp("LARKVOICE") {}

BOOL CSetupLauncherApp::InitInstance()
{
    AfxEnableControlContainer();
    {
        CSetupProgressDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        // The dialog object dies at the end of this block, so the pointer must not outlive it.
        m_pMainWnd = nullptr;
    }
    FinishRun(GetOsName());
    return FALSE;
}

void CSetupLauncherApp::FinishRun(const CString& strOsName)
{
    if (strOsName.CompareNoCase("Windows 2000") != 0 && !m_strDriverFolder.IsEmpty())
    {
        // Only what this run wrote: the folder may be shared with files that are not the package's.
        RemoveWrittenFiles(m_strDriverFolder, m_astrDriverFiles);
    }
    if (!m_strMainSetup.IsEmpty())
    {
        // Quotes keep a path with spaces together as one file name.
        const CString quoted = "\"" + m_strMainSetup + "\"";
        ShellExecuteA(nullptr, "open", quoted, nullptr, nullptr, SW_SHOWNORMAL);
    }
}

CString CSetupLauncherApp::GetOsName()
{
    OSVERSIONINFOA info;
    ZeroMemory(&info, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info))
    {
        return CString();
    }
    return OsNameFromInfo(&info);
}
