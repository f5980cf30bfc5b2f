// CDialog.
#include "afxwin.h"

namespace
{
// Dialog procedures return these messages' results directly instead of through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message)
{
    // For these messages the system reads the return value itself, for instance a brush for the
    // WM_CTLCOLOR group, so a value left in DWLP_MSGRESULT would be missed.
    switch (message)
    {
    case WM_INITDIALOG:
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
        return true;
    default:
        return false;
    }
}
} // namespace

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog()
{
    if (m_hWnd && ::IsWindow(m_hWnd))
    {
        // A modeless dialog still open: its procedure must not reach this object any more.
        SetWindowLongPtrA(m_hWnd, DWLP_USER, 0);
        ::DestroyWindow(m_hWnd);
    }
    m_hWnd = nullptr;
}

INT_PTR CDialog::DoModal()
{
    // Set before the call because DialogBoxParamA runs the whole dialog before it returns, and
    // EndDialog chooses how to close by this flag.
    m_bModal = TRUE;
    HWND parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    const INT_PTR result = DialogBoxParamA(AfxGetResourceHandle(), MAKEINTRESOURCEA(m_nIDTemplate), parent,
                                           DialogProc, reinterpret_cast<LPARAM>(this));
    m_bModal = FALSE;
    m_hWnd = nullptr;
    return result;
}

// Returns while the dialog is still open. m_hWnd is filled in by DialogProc during WM_INITDIALOG,
// not from the handle returned here.
BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd)
{
    m_nIDTemplate = nIDTemplate;
    m_pParentWnd = pParentWnd;
    m_bModal = FALSE;
    HWND parent = pParentWnd ? pParentWnd->m_hWnd : nullptr;
    HWND h = CreateDialogParamA(AfxGetResourceHandle(), MAKEINTRESOURCEA(nIDTemplate), parent, DialogProc,
                                reinterpret_cast<LPARAM>(this));
    return h != nullptr;
}

// For a modal dialog nResult becomes the return value of DoModal; for a modeless one the window is
// destroyed and nResult is dropped.
void CDialog::EndDialog(int nResult)
{
    if (!m_hWnd)
    {
        return;
    }
    if (m_bModal)
    {
        ::EndDialog(m_hWnd, nResult);
    }
    else
    {
        DestroyWindow();
    }
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    if (!m_hWnd)
    {
        return FALSE;
    }
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // Data is exchanged first, while the controls still exist; EndDialog may destroy them.
    if (!UpdateData(TRUE))
    {
        return;
    }
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    switch (message)
    {
    case WM_INITDIALOG:
        *pResult = OnInitDialog();
        return TRUE;
    case WM_COMMAND:
        // Only the control identifier is tested, so Enter and Esc, which the dialog manager turns
        // into IDOK and IDCANCEL, take the same path as the buttons. These two do not reach
        // OnCommand.
        switch (LOWORD(wParam))
        {
        case IDOK:
            OnOK();
            *pResult = 0;
            return TRUE;
        case IDCANCEL:
            OnCancel();
            *pResult = 0;
            return TRUE;
        default:
            if (OnCommand(wParam, lParam))
            {
                *pResult = 0;
                return TRUE;
            }
            return FALSE;
        }
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CDialog* dlg = nullptr;
    if (message == WM_INITDIALOG)
    {
        dlg = reinterpret_cast<CDialog*>(lParam);
        SetWindowLongPtrA(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(dlg));
        // Must come before OnWndMsg: OnInitDialog calls UpdateData, which does nothing while
        // m_hWnd is null.
        dlg->m_hWnd = hWnd;
    }
    else
    {
        dlg = reinterpret_cast<CDialog*>(GetWindowLongPtrA(hWnd, DWLP_USER));
    }
    // Messages that arrive before WM_INITDIALOG, such as WM_SETFONT, find no object yet and get
    // the default handling.
    if (!dlg)
    {
        return FALSE;
    }

    LRESULT result = 0;
    const BOOL handled = dlg->OnWndMsg(message, wParam, lParam, &result);
    // The link is cut only after the handler has seen this message, the last one a window
    // receives.
    if (message == WM_NCDESTROY)
    {
        SetWindowLongPtrA(hWnd, DWLP_USER, 0);
        dlg->m_hWnd = nullptr;
    }
    if (!handled)
    {
        return FALSE;
    }
    if (ReturnsResultDirectly(message))
    {
        return static_cast<INT_PTR>(result);
    }
    // TRUE only says that the message was handled; a handled WM_COMMAND, for example, leaves its
    // result 0 here.
    SetWindowLongPtrA(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}
