/*
 * Fills the finish dialog with branded texts and turns the chosen radio button into m_bRestart.
 * The caller sets the title and brand before DoModal, because OnInitDialog reads them, and reads
 * m_bRestart after OnOK has stored it.
 */
#include "FinishDlg.h"

#include "Texts.h"
#include "resource.h"

CFinishDlg::CFinishDlg(CWnd* pParentWnd) : CDialog(IDD_FINISH, pParentWnd) {}

void CFinishDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    // Maps the radio group to a zero-based index: 0 is restart now, -1 is no selection.
    DDX_Radio(pDX, IDC_RESTART_NOW, m_nRestartChoice);
}

BOOL CFinishDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    const std::string strBrand = m_strBrand.Str();
    const HINSTANCE hResources = AfxGetResourceHandle();
    SetWindowText(m_strTitle);
    const std::string strMessage = LoadText(IDS_UNINSTALL_SUCCESS, true, strBrand, hResources) + "\r\n\r\n" +
                                   LoadText(IDS_NEED_RESTART, true, strBrand, hResources);
    SetDlgItemText(IDC_MESSAGE, strMessage.c_str());

    const struct
    {
        int nControl;
        UINT nText;
    } controls[] = {
        {IDC_RESTART_NOW, IDS_RESTART_NOW}, {IDC_RESTART_LATER, IDS_RESTART_LATER}, {IDOK, IDS_FINISH}};
    for (const auto& control : controls)
    {
        SetDlgItemText(control.nControl, LoadText(control.nText, false, strBrand, hResources).c_str());
        if (CWnd* pControl = GetDlgItem(control.nControl))
            pControl->ShowWindow(SW_SHOW);
    }
    // Must be set before UpdateData(FALSE), which copies it to the buttons.
    m_nRestartChoice = 0;
    UpdateData(FALSE);
    // Centred, with the focus on the preselected choice rather than on the read-only message.
    CenterWindow();
    if (CWnd* pChoice = GetDlgItem(IDC_RESTART_NOW))
    {
        ::SetFocus(pChoice->GetSafeHwnd());
        // FALSE tells the dialog manager that the focus is already set; TRUE would let it move to
        // the default control.
        return FALSE;
    }
    return TRUE;
}

void CFinishDlg::OnOK()
{
    // Fetches the current selection first; the comparison below would otherwise use the old value.
    UpdateData(TRUE);
    m_bRestart = m_nRestartChoice == 0;
    CDialog::OnOK();
}
