// Host calls, CWnd and dialog data exchange.
#include "afxwin.h"

namespace
{
// Wraps window handles in CWnd, moves values between dialog controls and variables, and keeps the
// table that message boxes, sleeps and restarts go through. Installing a table merges it over the
// real calls into g_hostCalls, and the Afx helpers and CWnd::MessageBox call through that merged
// copy. A CWnd only holds its handle: its destructor does not destroy the window. The DDX
// functions find their control through PrepareCtrl and take their direction from
// m_bSaveAndValidate.
int WINAPI RealMessageBox(HWND hOwner, LPCSTR pszText, LPCSTR pszCaption, UINT uType)
{
    return ::MessageBoxA(hOwner, pszText, pszCaption, uType);
}
void WINAPI RealSleep(DWORD dwMilliseconds)
{
    ::Sleep(dwMilliseconds);
}
BOOL WINAPI RealExitWindowsEx(UINT uFlags, DWORD dwReason)
{
    return ::ExitWindowsEx(uFlags, dwReason);
}

const AFX_HOST_CALLS kRealHostCalls = {RealMessageBox, RealSleep, RealExitWindowsEx};
// The table in effect. Its entries are never null after an install, so callers use them without a
// check.
AFX_HOST_CALLS g_hostCalls = kRealHostCalls;
// Kept only to be returned by the next install; calls never go through it. Changing the caller's
// table after installing it therefore has no effect.
const AFX_HOST_CALLS* g_pInstalledHostCalls = nullptr;
} // namespace

const AFX_HOST_CALLS& AFXAPI AfxGetHostCalls()
{
    // This refers to the live table, so a kept reference also sees later installs.
    return g_hostCalls;
}

const AFX_HOST_CALLS& AFXAPI AfxGetRealHostCalls()
{
    return kRealHostCalls;
}

// To override for a while, keep the returned pointer and pass it back afterwards; null restores
// the real calls. That table must still exist when it is installed again.
const AFX_HOST_CALLS* AFXAPI AfxSetHostCalls(const AFX_HOST_CALLS* pCalls)
{
    const AFX_HOST_CALLS* previous = g_pInstalledHostCalls;
    g_pInstalledHostCalls = pCalls;
    // Starting from the real calls drops the entries of the previous table. A table with only
    // Sleep set leaves the other two real.
    g_hostCalls = kRealHostCalls;
    if (pCalls)
    {
        if (pCalls->MessageBox)
        {
            g_hostCalls.MessageBox = pCalls->MessageBox;
        }
        if (pCalls->Sleep)
        {
            g_hostCalls.Sleep = pCalls->Sleep;
        }
        if (pCalls->ExitWindowsEx)
        {
            g_hostCalls.ExitWindowsEx = pCalls->ExitWindowsEx;
        }
    }
    return previous;
}

int AFXAPI AfxHostMessageBox(HWND hOwner, LPCSTR pszText, LPCSTR pszCaption, UINT uType)
{
    return g_hostCalls.MessageBox(hOwner, pszText, pszCaption, uType);
}

void AFXAPI AfxHostSleep(DWORD dwMilliseconds)
{
    g_hostCalls.Sleep(dwMilliseconds);
}

int AFXAPI AfxMessageBox(LPCSTR pszText, UINT nType, UINT)
{
    CWinApp* app = AfxGetApp();
    CWnd* main = AfxGetMainWnd();
    // The main window object may outlive its window, so the handle is checked; without a live
    // window the box has no owner.
    HWND owner = (main && ::IsWindow(main->m_hWnd)) ? main->m_hWnd : nullptr;
    // With a null caption, Windows supplies its own default title.
    LPCSTR caption = (app && app->m_pszAppName) ? app->m_pszAppName : nullptr;
    return AfxHostMessageBox(owner, pszText, caption, nType);
}

int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType, UINT)
{
    CString text;
    // The result is not tested: a failed load leaves the text empty, and the box is still shown.
    text.LoadString(nIDPrompt);
    return AfxMessageBox(text, nType);
}

// ---------------------------------------------------------------------------------------------------------
CWnd::~CWnd() = default;

BOOL CWnd::Attach(HWND hWnd)
{
    // An object that already holds a handle refuses a new one, so Detach must come first.
    if (!hWnd || m_hWnd)
    {
        return FALSE;
    }
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND h = m_hWnd;
    m_hWnd = nullptr;
    // Pointers obtained from GetDlgItem end here; the child windows themselves are untouched.
    m_tempChildren.clear();
    return h;
}

void CWnd::SetWindowText(LPCSTR pszText)
{
    ::SetWindowTextA(m_hWnd, pszText ? pszText : "");
}

CString CWnd::GetWindowText() const
{
    CString text;
    const int n = ::GetWindowTextLengthA(m_hWnd);
    if (n > 0)
    {
        // The extra character is for the terminator. The reported length can exceed the real one,
        // so ReleaseBuffer cuts to what was copied.
        const int got = ::GetWindowTextA(m_hWnd, text.GetBuffer(n + 1), n + 1);
        text.ReleaseBuffer(got > 0 ? got : 0);
    }
    return text;
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    HWND child = ::GetDlgItem(m_hWnd, nID);
    if (!child)
    {
        return nullptr;
    }
    // Keyed by handle, so repeated calls for the same child return the same wrapper instead of
    // adding new ones.
    auto& slot = m_tempChildren[child];
    if (!slot)
    {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = child;
    }
    return slot.get();
}

void CWnd::SetDlgItemText(int nID, LPCSTR pszText)
{
    ::SetDlgItemTextA(m_hWnd, nID, pszText ? pszText : "");
}

CString CWnd::GetDlgItemText(int nID) const
{
    HWND child = ::GetDlgItem(m_hWnd, nID);
    if (!child)
    {
        return CString();
    }
    // A local wrapper borrows the handle just for the read, which adds nothing to m_tempChildren.
    CWnd temp;
    temp.m_hWnd = child;
    CString text = temp.GetWindowText();
    temp.m_hWnd = nullptr;
    return text;
}

void CWnd::CheckRadioButton(int nIDFirst, int nIDLast, int nIDCheck)
{
    ::CheckRadioButton(m_hWnd, nIDFirst, nIDLast, nIDCheck);
}

UINT CWnd::IsDlgButtonChecked(int nID) const
{
    return ::IsDlgButtonChecked(m_hWnd, nID);
}

BOOL CWnd::ShowWindow(int nCmdShow)
{
    // The result tells whether the window was visible before, not whether the call succeeded.
    return ::ShowWindow(m_hWnd, nCmdShow);
}

void CWnd::UpdateWindow()
{
    ::UpdateWindow(m_hWnd);
}

void CWnd::Invalidate(BOOL bErase)
{
    ::InvalidateRect(m_hWnd, nullptr, bErase);
}

BOOL CWnd::IsIconic() const
{
    return ::IsIconic(m_hWnd);
}

BOOL CWnd::IsWindowVisible() const
{
    return ::IsWindowVisible(m_hWnd);
}

void CWnd::GetClientRect(LPRECT pRect) const
{
    if (!::GetClientRect(m_hWnd, pRect))
    {
        // The caller gets an empty rectangle on failure instead of unset values.
        SetRectEmpty(pRect);
    }
}

void CWnd::CenterWindow(CWnd* pAlternateOwner)
{
    RECT self;
    if (!::GetWindowRect(m_hWnd, &self))
    {
        return;
    }
    RECT area;
    HWND owner = pAlternateOwner ? pAlternateOwner->m_hWnd : ::GetWindow(m_hWnd, GW_OWNER);
    // An owner that is hidden or minimized gives no useful position, so the desktop work area is
    // used instead.
    if (!owner || !::IsWindowVisible(owner) || ::IsIconic(owner) || !::GetWindowRect(owner, &area))
    {
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    }
    const int w = self.right - self.left;
    const int h = self.bottom - self.top;
    // Half the spare width goes on each side: a 400 wide window over an area from 100 to 900 lands
    // at 100 + (800 - 400) / 2 = 300. A window larger than the area starts to the left of it.
    const int x = area.left + ((area.right - area.left) - w) / 2;
    const int y = area.top + ((area.bottom - area.top) - h) / 2;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    // Returns the icon that was set before, or null; neither icon is destroyed here.
    return reinterpret_cast<HICON>(::SendMessageA(m_hWnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL,
                                                  reinterpret_cast<LPARAM>(hIcon)));
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    // The result is nonzero when the window was disabled before the call.
    return ::EnableWindow(m_hWnd, bEnable);
}

BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd)
    {
        return FALSE;
    }
    HWND h = m_hWnd;
    // Windows sends WM_DESTROY inside this call, so m_hWnd is cleared only afterwards and handlers
    // can still use this object.
    const BOOL ok = ::DestroyWindow(h);
    m_hWnd = nullptr;
    m_tempChildren.clear();
    return ok;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}

int CWnd::MessageBox(LPCSTR pszText, LPCSTR pszCaption, UINT nType)
{
    CWinApp* app = AfxGetApp();
    if (!pszCaption)
    {
        pszCaption = (app && app->m_pszAppName) ? app->m_pszAppName : "Error";
    }
    return AfxHostMessageBox(m_hWnd, pszText, pszCaption, nType);
}

int CButton::GetCheck() const
{
    return int(::SendMessageA(m_hWnd, BM_GETCHECK, 0, 0));
}

void CButton::SetCheck(int nCheck)
{
    ::SendMessageA(m_hWnd, BM_SETCHECK, WPARAM(nCheck), 0);
}

// ---------------------------------------------------------------------------------------------------------
HWND CDataExchange::PrepareCtrl(int nIDC)
{
    // Null when the dialog has no such control; the DDX functions handle that case themselves.
    return ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
}

void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    // Runs in both directions of exchange. Attach refuses null, so a missing control leaves
    // rControl unbound and the next exchange tries again.
    if (!rControl.m_hWnd)
    {
        rControl.Attach(pDX->PrepareCtrl(nIDC));
    }
}

void AFXAPI DDX_Radio(CDataExchange* pDX, int nIDC, int& value)
{
    HWND h = pDX->PrepareCtrl(nIDC);
    if (!h)
    {
        return;
    }
    if (pDX->m_bSaveAndValidate)
    {
        // Stays -1 when no button is checked. A missing first control returns earlier and leaves
        // value as it was.
        value = -1;
    }
    // The group runs from nIDC until the next control with WS_GROUP, over radio buttons only.
    int index = 0;
    do
    {
        const LRESULT code = ::SendMessageA(h, WM_GETDLGCODE, 0, 0);
        if (code & DLGC_RADIOBUTTON)
        {
            if (pDX->m_bSaveAndValidate)
            {
                if (::SendMessageA(h, BM_GETCHECK, 0, 0) == BST_CHECKED)
                {
                    value = index;
                }
            }
            else
            {
                ::SendMessageA(h, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
            }
            // Only radio buttons count, so a label between them does not shift the index. With the
            // second of three buttons checked, value becomes 1; writing -1 back clears all three.
            ++index;
        }
        // The step comes before the WS_GROUP test because the first button normally carries that
        // style itself and would otherwise end the loop at once.
        h = ::GetWindow(h, GW_HWNDNEXT);
    } while (h && !(GetWindowLongPtrA(h, GWL_STYLE) & WS_GROUP));
}

void AFXAPI DDX_Text(CDataExchange* pDX, int nIDC, CString& value)
{
    HWND h = pDX->PrepareCtrl(nIDC);
    if (!h)
    {
        return;
    }
    if (pDX->m_bSaveAndValidate)
    {
        CWnd temp;
        temp.m_hWnd = h;
        // Reading replaces value with the whole control text, while a missing control has already
        // returned and left value unchanged.
        value = temp.GetWindowText();
        temp.m_hWnd = nullptr;
    }
    else
    {
        ::SetWindowTextA(h, value);
    }
}
