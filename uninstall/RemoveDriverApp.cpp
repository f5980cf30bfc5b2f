/*
 * Runs the whole removal inside InitInstance, which returns FALSE so that MFC ends the program
 * without entering its message loop. The command line picks the course: an interactive run asks
 * first, a silent one shows no dialog and posts a message to the caller's window, and a run that
 * is not silent ends with the finish dialog. RemoveDriver does the work in between, registry keys
 * first and then the cleanup engine. Privilege, rescan and Windows family go through m_actions, so
 * a test host can supply its own.
 */
#include "RemoveDriverApp.h"

#include "CleanupEngine.h"
#include "FinishDlg.h"
#include "Texts.h"
#include "Wow64.h"
#include "resource.h"

const char* const kUninstallKeys[2] = {
    "Software\\microsoft\\windows\\currentversion\\Uninstall\\Halvora USB PHONE Device Driver",
    "Software\\Wow6432Node\\microsoft\\windows\\currentversion\\Uninstall\\Halvora USB PHONE Device Driver",
};

CRemoveDriverApp::CRemoveDriverApp() : m_actions(m_realActions) {}

// Only a reference is kept, so the caller's object must outlive the application object.
CRemoveDriverApp::CRemoveDriverApp(ISystemActions& actions) : m_actions(actions) {}

BOOL CRemoveDriverApp::InitInstance()
{
    AfxEnableControlContainer();
    Enable3dControls();

    m_options = ParseCommandLine(m_lpCmdLine);
    const std::string& strBrand = m_options.strBrand;
    const HINSTANCE hResources = AfxGetResourceHandle();
    const std::string strTitle = LoadText(IDS_UNINSTALL_TITLE, true, strBrand, hResources);

    if (m_options.eMode == RemovalMode::Interactive)
    {
        const std::string strConfirm = LoadText(IDS_CONFIRM_REMOVE, true, strBrand, hResources);
        if (AfxHostMessageBox(nullptr, strConfirm.c_str(), strTitle.c_str(), MB_YESNO) != IDYES)
            return FALSE;
    }

    // Stays null without a path or when loading fails; the later uses test for that.
    HICON hIcon = nullptr;
    if (!m_options.strIconPath.empty())
        hIcon = static_cast<HICON>(LoadImageA(nullptr, m_options.strIconPath.c_str(), IMAGE_ICON, 0, 0,
                                              LR_LOADFROMFILE | LR_DEFAULTSIZE));

    const bool bSilent = m_options.eMode == RemovalMode::Silent;
    CDialog progress(IDD_FINISH);
    if (!bSilent && progress.Create(IDD_FINISH))
    {
        progress.CenterWindow();
        progress.SetWindowText(strTitle.c_str());
        progress.SetDlgItemText(IDC_MESSAGE,
                                LoadText(IDS_UNINSTALL_START, true, strBrand, hResources).c_str());
        if (CWnd* pMessage = progress.GetDlgItem(IDC_MESSAGE))
            pMessage->UpdateWindow();
        progress.ShowWindow(SW_SHOW);
        if (hIcon)
            progress.SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hIcon));
    }

    RemoveDriver();

    if (bSilent)
    {
        // The handle comes in as a number and its window may be gone by now, hence IsWindow.
        // Posting does not wait for the caller to handle the message.
        const HWND hCaller = reinterpret_cast<HWND>(m_options.nNotifyWindow);
        if (hCaller != nullptr && IsWindow(hCaller))
            PostMessageA(hCaller, kRemovalDoneMessage, 0, 0);
        if (m_actions.IsNtFamily())
            m_actions.RescanDevices();
    }
    else
    {
        if (progress.GetSafeHwnd())
            progress.DestroyWindow();
        CFinishDlg finish;
        finish.m_strTitle = strTitle.c_str();
        finish.m_strBrand = strBrand.c_str();
        if (finish.DoModal() == IDOK)
        {
            if (finish.m_bRestart)
            {
                // On the NT family ExitWindowsEx needs this privilege enabled in the process
                // token, so it comes first.
                if (m_actions.IsNtFamily())
                    m_actions.EnablePrivilege("SeShutdownPrivilege");
                AfxGetHostCalls().ExitWindowsEx(EWX_REBOOT, 0);
            }
            else
            {
                m_actions.RescanDevices();
            }
        }
    }

    // An icon loaded from a file is not shared and must be destroyed, but only after the progress
    // window that shows it.
    if (hIcon)
        DestroyIcon(hIcon);
    return FALSE;
}

int CRemoveDriverApp::RemoveDriver()
{
    // A key that does not exist only makes its call fail, and the result is ignored.
    for (const char* pszKey : kUninstallKeys)
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, pszKey);
    // A 32-bit uninstaller on 64-bit Windows has just deleted the 32-bit view's key twice over; the
    // package's 64-bit key lies in the other view.
    if (IsRunningUnderWow64())
        DeleteKeyIn64BitView(HKEY_LOCAL_MACHINE, kUninstallKeys[0]);

    CCleanupEngine engine;
    return engine.Run();
}
