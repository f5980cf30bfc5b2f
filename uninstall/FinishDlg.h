// The finish dialog: reports the removal and offers to restart now or later.
#pragma once

#include "CommandLine.h"

#include <afxwin.h>

class CFinishDlg : public CDialog
{
  public:
    explicit CFinishDlg(CWnd* pParentWnd = nullptr);

    int m_bRestart = 1;        // the user chose to restart now
    CString m_strTitle;        // caption, set before DoModal
    int m_nRestartChoice = -1; // selected radio button of the IDC_RESTART_NOW group
    CString m_strBrand = kDefaultBrand;

  protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    // Esc and the close box do not end the dialog: only "Finish" does.
    void OnCancel() override {}
};
