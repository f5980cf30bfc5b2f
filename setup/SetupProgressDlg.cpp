/*
 * Drives the progress window and offers the work step its display and folder functions.
 * OnInitDialog posts an OK command to itself; OnOK then runs the work, or the hook set in its
 * place, synchronously on the window's thread and closes the dialog when it returns. Because
 * messages are not pumped in the meantime, new status text shows only when RepaintNow is called.
 */
#include "SetupProgressDlg.h"

#include "SetupHelpers.h"
#include "SetupLauncherApp.h"

#include <vector>

// Shared by every instance, so a hook stays in force until SetWorkHook is called with null.
CSetupProgressDlg::WorkHook CSetupProgressDlg::s_pfnWorkHook = nullptr;
void* CSetupProgressDlg::s_pWorkHookContext = nullptr;

CSetupProgressDlg::CSetupProgressDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    m_hIcon = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
}

void CSetupProgressDlg::SetWorkHook(WorkHook pfnHook, void* pContext)
{
    s_pfnWorkHook = pfnHook;
    s_pWorkHookContext = pContext;
}

void CSetupProgressDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_STATUS, m_ctlStatus);
    DDX_Control(pDX, IDC_ENTRY_NAME, m_ctlEntryName);
}

BOOL CSetupProgressDlg::OnInitDialog()
{
    // The base call runs DoDataExchange, which attaches the two text controls; SetStatus and
    // SetEntryName depend on that.
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    AfxHostSleep(50);
    // The work starts by itself once the window is up: the posted OK arrives after the window is shown.
    PostMessage(WM_COMMAND, IDOK);
    return TRUE;
}

void CSetupProgressDlg::OnOK()
{
    if (!m_hWnd || !::IsWindow(m_hWnd))
    {
        return;
    }
    if (s_pfnWorkHook)
    {
        s_pfnWorkHook(*this, s_pWorkHookContext);
    }
    else
    {
        UnpackAndInstall();
    }
    CDialog::OnOK();
}

void CSetupProgressDlg::OnCancel()
{
    CDialog::OnCancel();
}

BOOL CSetupProgressDlg::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    switch (message)
    {
    case WM_PAINT:
        if (IsIconic())
        {
            OnPaint();
            *pResult = 0;
            return TRUE;
        }
        // FALSE marks the message as not handled here, so default processing takes over.
        return FALSE; // the dialog's own painting
    case WM_QUERYDRAGICON:
        *pResult = reinterpret_cast<LRESULT>(m_hIcon);
        return TRUE;
    case WM_SYSCOMMAND:
    case WM_TIMER:
        return FALSE;
    default:
        return CDialog::OnWndMsg(message, wParam, lParam, pResult);
    }
}

void CSetupProgressDlg::OnPaint()
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT rect;
    GetClientRect(&rect);
    // Half the space left beside the icon, rounded: a client width of 100 and an icon width of 32
    // give 69 / 2 = 34.
    const int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(m_hWnd, &ps);
}

void CSetupProgressDlg::SetStatus(LPCSTR pszText)
{
    m_ctlStatus.SetWindowText(pszText);
}

void CSetupProgressDlg::SetStatusString(UINT nID, LPCSTR pszArgument)
{
    CString format;
    format.LoadString(nID);
    if (!pszArgument)
    {
        SetStatus(format);
        return;
    }
    // The table's text has one %s; any other '%' in a translation stays as it is.
    CString text = format;
    // Plain search and splice rather than Format, which would read a stray '%' as a format
    // specification.
    const int at = format.Find("%s");
    if (at >= 0)
    {
        text = format.Left(at) + pszArgument + format.Mid(at + 2);
    }
    SetStatus(text);
}

void CSetupProgressDlg::SetEntryName(LPCSTR pszName)
{
    m_ctlEntryName.SetWindowText(pszName);
}

void CSetupProgressDlg::RepaintNow()
{
    Invalidate(TRUE);
    MSG msg;
    // WM_PAINT leaves the queue only once the window's update region is validated, so the loop
    // ends when the dispatched handlers have painted.
    while (PeekMessageA(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE))
    {
        DispatchMessageA(&msg);
    }
}

LANGID CSetupProgressDlg::GetSystemLanguageId()
{
    return LanguageIdFromLcid(GetSystemDefaultLCID());
}

CString CSetupProgressDlg::GetTempFolder()
{
    std::vector<char> buffer(80, '\0');
    DWORD n = GetTempPathA(DWORD(buffer.size()), buffer.data());
    // When the buffer is too small, the call returns the size it needs including the NUL; on
    // success it returns the length without it. A need of 101 bytes thus gives 101 here and 100
    // from the second call.
    if (n > buffer.size())
    {
        buffer.assign(n, '\0');
        n = GetTempPathA(DWORD(buffer.size()), buffer.data());
    }
    if (n == 0 || n >= buffer.size())
    {
        return CString();
    }
    CString folder(buffer.data(), int(n));
    // The index is valid because a zero length has already returned above.
    if (folder[folder.GetLength() - 1] != '\\')
    {
        folder += '\\';
    }
    return folder;
}

CString CSetupProgressDlg::GetProgramFilesFolder()
{
    char windows[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    if (n == 0 || n >= sizeof windows)
    {
        // An empty path makes the helper fall back to drive "C:".
        windows[0] = '\0';
    }
    return ProgramFilesFolderFromWindowsFolder(windows);
}

CString CSetupProgressDlg::GetFileExtension(LPCSTR pszFileName)
{
    return FileExtensionOf(pszFileName);
}
