// The launcher's one window: a small progress dialog that starts its work by itself once it is shown.
#pragma once

#include "afxwin.h"
#include "resource.h"

#include <vector>

class CSetupProgressDlg : public CDialog
{
  public:
    enum
    {
        IDD = IDD_SETUP_PROGRESS
    };

    explicit CSetupProgressDlg(CWnd* pParent = nullptr);

    // The work that OnOK runs to its end: reads the package appended to the program, checks the device,
    // unpacks and runs the driver setup. Defined in setup/payload/UnpackAndInstall.cpp. It fills the
    // application object's m_strDriverFolder, m_astrDriverFiles and m_strMainSetup.
    void UnpackAndInstall();
    // Extracts every entry of a ZIP archive below a folder with its stored relative path; the number of
    // entries, or 0 when the archive could not be read (reported in a message box). pWritten receives every
    // file and folder the extraction wrote. Defined with the work step.
    UINT ExtractZipToFolder(LPCSTR pszZipPath, LPCSTR pszFolder, std::vector<CString>* pWritten = nullptr);

    // 1 when a supported device with these ids is attached, or when both are 0 and any supported device
    // is; else 0.
    static BOOL IsDevicePresent(ULONG nPid, ULONG nVid);
    // One of the 22 string-table languages, from the system locale.
    static LANGID GetSystemLanguageId();
    // The temporary folder, ending with a backslash; empty when the system gives none (the caller treats
    // that like an unreadable program file: a relative work folder would land in the current folder).
    static CString GetTempFolder();
    // "<drive of the Windows folder>\Program Files\".
    static CString GetProgramFilesFolder();
    static CString GetFileExtension(LPCSTR pszFileName);

    // Status and entry-name lines for the work step.
    void SetStatus(LPCSTR pszText);
    // The status line from string nID, with %s filled by pszArgument when given.
    void SetStatusString(UINT nID, LPCSTR pszArgument = nullptr);
    void SetEntryName(LPCSTR pszName);
    // Invalidates the window and dispatches the pending WM_PAINT messages (only those), so the last status
    // line is drawn although no other message is handled during the work.
    void RepaintNow();

    // Test seam: a hook that OnOK runs in place of UnpackAndInstall (null: UnpackAndInstall again).
    using WorkHook = void (*)(CSetupProgressDlg& dlg, void* pContext);
    static void SetWorkHook(WorkHook pfnHook, void* pContext);

    CStatic m_ctlStatus;
    HICON m_hIcon;
    CStatic m_ctlEntryName;
    CString m_strProductName;

  protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

  private:
    void OnPaint();

    static WorkHook s_pfnWorkHook;
    static void* s_pWorkHookContext;
};
