// Window classes of the application framework: the application object, windows, dialogs from resource
// templates (modal and modeless), dialog data exchange, and the table of host calls that tests replace.
#pragma once

#include "afx.h"

#include <map>
#include <memory>

// ---------------------------------------------------------------------------------------------------------
// Host calls: what blocks on a person or acts on the whole machine goes through this table, so tests can
// answer message boxes, skip sleeps and keep the machine from restarting. The real calls by default.
struct AFX_HOST_CALLS
{
    int(WINAPI* MessageBox)(HWND hOwner, LPCSTR pszText, LPCSTR pszCaption, UINT uType);
    void(WINAPI* Sleep)(DWORD dwMilliseconds);
    BOOL(WINAPI* ExitWindowsEx)(UINT uFlags, DWORD dwReason);
};

const AFX_HOST_CALLS& AFXAPI AfxGetHostCalls();
// Installs a table (null: the real calls again); returns the previous one. Entries left null use the real
// call.
const AFX_HOST_CALLS* AFXAPI AfxSetHostCalls(const AFX_HOST_CALLS* pCalls);
const AFX_HOST_CALLS& AFXAPI AfxGetRealHostCalls();

// Shorthands over the table.
int AFXAPI AfxHostMessageBox(HWND hOwner, LPCSTR pszText, LPCSTR pszCaption, UINT uType);
void AFXAPI AfxHostSleep(DWORD dwMilliseconds);

class CWinApp;
class CWnd;
CWinApp* AFXAPI AfxGetApp();
HINSTANCE AFXAPI AfxGetInstanceHandle();
HINSTANCE AFXAPI AfxGetResourceHandle();
CWnd* AFXAPI AfxGetMainWnd();
// The standard error report: a message box owned by the main window, captioned with the application name.
int AFXAPI AfxMessageBox(LPCSTR pszText, UINT nType = MB_OK, UINT nIDHelp = 0);
int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = UINT(-1));
// Control containers (ActiveX) are not supported; kept so programs read as they are written.
inline void AFXAPI AfxEnableControlContainer() {}

// ---------------------------------------------------------------------------------------------------------
class CWnd
{
  public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return GetSafeHwnd(); }
    BOOL Attach(HWND hWnd);
    HWND Detach();

    void SetWindowText(LPCSTR pszText);
    CString GetWindowText() const;
    void GetWindowText(CString& str) const { str = GetWindowText(); }
    // A temporary wrapper owned by this window (valid while it exists); null when there is no such child.
    CWnd* GetDlgItem(int nID) const;
    void SetDlgItemText(int nID, LPCSTR pszText);
    CString GetDlgItemText(int nID) const;
    void CheckRadioButton(int nIDFirst, int nIDLast, int nIDCheck);
    UINT IsDlgButtonChecked(int nID) const;

    BOOL ShowWindow(int nCmdShow);
    void UpdateWindow();
    void Invalidate(BOOL bErase = TRUE);
    BOOL IsIconic() const;
    BOOL IsWindowVisible() const;
    void GetClientRect(LPRECT pRect) const;
    void CenterWindow(CWnd* pAlternateOwner = nullptr);
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    BOOL EnableWindow(BOOL bEnable = TRUE);
    virtual BOOL DestroyWindow();

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // A message box owned by this window, through the host calls.
    int MessageBox(LPCSTR pszText, LPCSTR pszCaption = nullptr, UINT nType = MB_OK);

    HWND m_hWnd = nullptr;

  private:
    mutable std::map<HWND, std::unique_ptr<CWnd>> m_tempChildren;
};

class CStatic : public CWnd
{
};

class CButton : public CWnd
{
  public:
    int GetCheck() const;
    void SetCheck(int nCheck);
};

// ---------------------------------------------------------------------------------------------------------
// Dialog data exchange between a dialog's controls and its members.
class CDialog;
class CDataExchange
{
  public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd)
    {
    }
    HWND PrepareCtrl(int nIDC);

    BOOL m_bSaveAndValidate; // TRUE: controls to members
    CWnd* m_pDlgWnd;
};

// Binds control nIDC to rControl (once).
void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
// The radio group that starts at nIDC: its checked button's index (-1 for none) to and from value.
void AFXAPI DDX_Radio(CDataExchange* pDX, int nIDC, int& value);
void AFXAPI DDX_Text(CDataExchange* pDX, int nIDC, CString& value);

// ---------------------------------------------------------------------------------------------------------
// CDialog: a dialog from a resource template, modal (DoModal) or modeless (Create).
// Messages reach OnWndMsg; a derived dialog handles what it needs and passes the rest to its base.
class CDialog : public CWnd
{
  public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Runs the dialog modally; the EndDialog result, or -1 when the dialog could not be created.
    virtual INT_PTR DoModal();
    // Creates the dialog modeless; FALSE when it could not be created.
    virtual BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    void EndDialog(int nResult);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    BOOL IsModal() const { return m_bModal; }
    UINT GetTemplateId() const { return m_nIDTemplate; }

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* pDX) {}
    // WM_COMMAND other than IDOK and IDCANCEL; TRUE when handled.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam) { return FALSE; }
    // TRUE when the message was handled (*pResult then holds its result); FALSE for the default handling.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

  protected:
    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

  private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL m_bModal = FALSE;
};

// ---------------------------------------------------------------------------------------------------------
// CWinApp: the one application object. The framework's WinMain calls InitInstance; when that returns
// TRUE it runs the message loop (Run), then ExitInstance gives the exit code.
class CWinApp
{
  public:
    explicit CWinApp(LPCSTR pszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance() { return TRUE; }
    virtual int Run();
    virtual int ExitInstance() { return m_nExitCode; }

    HICON LoadIcon(UINT nIDResource) const;
    // The 3-D control look is the system's own on every supported Windows; kept for the programs' flow.
    BOOL Enable3dControls() { return TRUE; }
    BOOL Enable3dControlsStatic() { return TRUE; }

    HINSTANCE m_hInstance = nullptr;
    LPSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    LPCSTR m_pszAppName = nullptr;
    CWnd* m_pMainWnd = nullptr;
    int m_nExitCode = 0;

  private:
    std::string m_strAppName;
};

// The framework's entry: what WinMain runs. Exposed for test hosts that start a program's application
// object themselves.
int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);
