/*
 * Drives the framework's dialogs on real windows, modal and modeless, and checks the application
 * object's message boxes and the table of host calls. CTestDialog needs no user: it posts a
 * command to itself during initialisation and records which handlers ran. Message boxes go to
 * CHostCallsFake, which supplies the answers and keeps what was asked.
 */
#include "HostCallsFake.h"
#include "afxwin.h"
#include "framework_test_ids.h"

#include <gtest/gtest.h>

namespace
{
// The command passed in decides how a modal run ends: IDOK goes through OnOK, IDCANCEL does not.
// Tests that use Create pass 0, so neither is posted.
class CTestDialog : public CDialog
{
  public:
    explicit CTestDialog(WPARAM postedCommand) : CDialog(IDD_TEST), m_postedCommand(postedCommand) {}

    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Control(pDX, IDC_TEST_STATIC, m_ctlStatic);
        DDX_Radio(pDX, IDC_TEST_RADIO1, m_nChoice);
        DDX_Text(pDX, IDC_TEST_EDIT, m_strText);
    }
    BOOL OnInitDialog() override
    {
        // The base call comes first because it moves the members' start values into the controls.
        CDialog::OnInitDialog();
        m_bInitRan = TRUE;
        // Posted, not sent: the command waits in the queue until the dialog's message loop runs,
        // so initialisation finishes first.
        PostMessage(WM_COMMAND, m_postedCommand);
        return TRUE;
    }
    void OnOK() override
    {
        // The control is read before the base OnOK ends the dialog.
        m_strStaticAtOk = m_ctlStatic.GetWindowText();
        m_bOkRan = TRUE;
        CDialog::OnOK();
    }
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override
    {
        if (message == WM_QUERYDRAGICON)
        {
            *pResult = 0x1234;
            return TRUE;
        }
        return CDialog::OnWndMsg(message, wParam, lParam, pResult);
    }

    WPARAM m_postedCommand;
    CStatic m_ctlStatic;
    // Zero-based index in the radio group, so 2 means the third button.
    int m_nChoice = 2;
    CString m_strText = "typed";
    CString m_strStaticAtOk;
    BOOL m_bInitRan = FALSE;
    BOOL m_bOkRan = FALSE;
};
} // namespace

TEST(CDialogTest, ModalDialogRunsItsSelfPostedCommand)
{
    CTestDialog dlg(IDOK);
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(dlg.m_bInitRan);
    EXPECT_TRUE(dlg.m_bOkRan);
    EXPECT_STREQ(dlg.m_strStaticAtOk, "initial");
    // Data exchange both ways: members to controls at init, controls to members at OK.
    EXPECT_EQ(dlg.m_nChoice, 2);
    EXPECT_STREQ(dlg.m_strText, "typed");
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(CDialogTest, CancelEndsWithIdCancel)
{
    CTestDialog dlg(IDCANCEL);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_FALSE(dlg.m_bOkRan);
}

TEST(CDialogTest, MissingTemplateFails)
{
    // No template has this id, so DoModal gives -1 and Create gives FALSE.
    CDialog dlg(4242);
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_FALSE(dlg.Create(4242));
}

TEST(CDialogTest, ModelessDialogLivesUntilDestroyed)
{
    CTestDialog dlg(0);
    ASSERT_TRUE(dlg.Create(IDD_TEST));
    ASSERT_TRUE(IsWindow(dlg.m_hWnd));
    dlg.SetWindowText("Halvora  Uninstallation");
    EXPECT_STREQ(dlg.GetWindowText(), "Halvora  Uninstallation");
    dlg.SetDlgItemText(IDC_TEST_EDIT, "progress");
    EXPECT_STREQ(dlg.GetDlgItemText(IDC_TEST_EDIT), "progress");
    ASSERT_NE(dlg.GetDlgItem(IDC_TEST_STATIC), nullptr);
    // Asking twice for the same control must give the same object.
    EXPECT_EQ(dlg.GetDlgItem(IDC_TEST_STATIC), dlg.GetDlgItem(IDC_TEST_STATIC));
    EXPECT_EQ(dlg.GetDlgItem(9999), nullptr);
    EXPECT_EQ(dlg.SendMessage(WM_QUERYDRAGICON), 0x1234);

    dlg.m_nChoice = 0;
    dlg.UpdateData(FALSE);
    EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_TEST_RADIO1), UINT(BST_CHECKED));
    // This changes the buttons only; m_nChoice stays 0 until UpdateData(TRUE) reads the third
    // button back as 2.
    dlg.CheckRadioButton(IDC_TEST_RADIO1, IDC_TEST_RADIO3, IDC_TEST_RADIO3);
    dlg.UpdateData(TRUE);
    EXPECT_EQ(dlg.m_nChoice, 2);

    // DestroyWindow clears m_hWnd, so the handle is saved for the IsWindow check.
    HWND h = dlg.m_hWnd;
    EXPECT_TRUE(dlg.DestroyWindow());
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(CWinAppTest, MessageBoxesAreOwnedByTheMainWindowAndCaptionedWithTheAppName)
{
    CHostCallsFake host;
    // Answers the first box only; the second, with nothing queued, returns IDOK.
    host.AnswerNext(IDNO);
    CWinApp app("Framework test");
    CTestDialog dlg(0);
    ASSERT_TRUE(dlg.Create(IDD_TEST));
    app.m_pMainWnd = &dlg;
    EXPECT_EQ(AfxGetApp(), &app);

    EXPECT_EQ(AfxMessageBox("Do you really?", MB_YESNO), IDNO);
    EXPECT_EQ(dlg.MessageBox("Owned", "Caption"), IDOK);
    ASSERT_EQ(host.messageBoxes.size(), 2u);
    EXPECT_EQ(host.messageBoxes[0].hOwner, dlg.m_hWnd);
    EXPECT_EQ(host.messageBoxes[0].caption, "Framework test");
    EXPECT_EQ(host.messageBoxes[0].uType, UINT(MB_YESNO));
    EXPECT_EQ(host.messageBoxes[1].caption, "Caption");
    // dlg is declared after app and so is destroyed first; clearing the pointer keeps app from
    // pointing at a dead window.
    app.m_pMainWnd = nullptr;
}

TEST(CWinAppTest, HostCallsFallBackToTheRealOnesForEmptyEntries)
{
    static int calls = 0;
    // Only the sleep entry is filled. The lambda captures nothing, as a plain function pointer
    // requires, and reaches calls because that is static.
    const AFX_HOST_CALLS partial = {nullptr, [](DWORD) { ++calls; }, nullptr};
    const AFX_HOST_CALLS* previous = AfxSetHostCalls(&partial);
    AfxHostSleep(5000);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(AfxGetHostCalls().MessageBox, AfxGetRealHostCalls().MessageBox);
    // Puts the earlier table back so that later tests do not run with the counting sleep.
    AfxSetHostCalls(previous);
    EXPECT_EQ(AfxGetHostCalls().Sleep, AfxGetRealHostCalls().Sleep);
}
