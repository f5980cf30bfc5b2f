#include "HostCallsFake.h"
#include "SetupLauncherApp.h"
#include "SetupProgressDlg.h"
#include "WineTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{
// Every text set on the dialog or its controls while a hook is installed: (control id, text); the
// dialog's own caption has id 0.
std::vector<std::pair<int, std::string>> g_texts;
HWND g_dialog = nullptr;

LRESULT CALLBACK RecordSetText(int code, WPARAM wParam, LPARAM lParam)
{
    const auto* msg = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && msg->message == WM_SETTEXT && msg->lParam && g_dialog &&
        (msg->hwnd == g_dialog || GetParent(msg->hwnd) == g_dialog))
    {
        g_texts.emplace_back(msg->hwnd == g_dialog ? 0 : GetDlgCtrlID(msg->hwnd),
                             reinterpret_cast<const char*>(msg->lParam));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

struct Seen
{
    int calls = 0;
    CString captionBefore, statusBefore, captionAfter, statusAfter, entryAfter;
    BOOL visible = FALSE;
    HICON bigIcon = nullptr, smallIcon = nullptr, dragIcon = nullptr;
    size_t sleepsBefore = 0;
};

void Observe(CSetupProgressDlg& dlg, void* ctx)
{
    auto* seen = static_cast<Seen*>(ctx);
    ++seen->calls;
    seen->captionBefore = dlg.GetWindowText();
    seen->statusBefore = dlg.m_ctlStatus.GetWindowText();
    seen->visible = dlg.IsWindowVisible();
    seen->bigIcon = reinterpret_cast<HICON>(dlg.SendMessage(WM_GETICON, ICON_BIG));
    seen->smallIcon = reinterpret_cast<HICON>(dlg.SendMessage(WM_GETICON, ICON_SMALL));
    seen->dragIcon = reinterpret_cast<HICON>(dlg.SendMessage(WM_QUERYDRAGICON));
    g_dialog = dlg.m_hWnd;
    g_texts.clear();
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, RecordSetText, nullptr, GetCurrentThreadId());
    dlg.UnpackAndInstall();
    UnhookWindowsHookEx(hook);
    g_dialog = nullptr;
    seen->captionAfter = dlg.GetWindowText();
    seen->statusAfter = dlg.m_ctlStatus.GetWindowText();
    seen->entryAfter = dlg.m_ctlEntryName.GetWindowText();
}
} // namespace

TEST(SetupProgressDlgTest, StartsItsWorkByItselfUnderTheTemplatesTexts)
{
    CHostCallsFake host;
    CSetupLauncherApp app;
    Seen seen;
    CSetupProgressDlg::SetWorkHook(Observe, &seen);
    CSetupProgressDlg dlg;
    app.m_pMainWnd = &dlg;
    const INT_PTR result = dlg.DoModal();
    app.m_pMainWnd = nullptr;
    CSetupProgressDlg::SetWorkHook(nullptr, nullptr);

    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.visible);
    EXPECT_STREQ(seen.captionBefore, "");
    EXPECT_STREQ(seen.statusBefore, "Install Begin...");
    EXPECT_EQ(host.sleeps, std::vector<DWORD>{50});
    ASSERT_NE(dlg.m_hIcon, nullptr);
    EXPECT_EQ(seen.bigIcon, dlg.m_hIcon);
    EXPECT_EQ(seen.smallIcon, dlg.m_hIcon);
    EXPECT_EQ(seen.dragIcon, dlg.m_hIcon);
    // The work step sets the caption, then its first status line. This test program carries no package, so
    // the work ends silently after it has looked for one.
    ASSERT_GE(g_texts.size(), 3u);
    EXPECT_EQ(g_texts[0], std::make_pair(0, std::string("Setup")));
    EXPECT_EQ(g_texts[1], std::make_pair(int(IDC_STATUS), std::string("Install Begin")));
    EXPECT_EQ(g_texts[2], std::make_pair(int(IDC_STATUS), std::string("Pickup Installation file...")));
    EXPECT_STREQ(seen.captionAfter, "Setup");
    EXPECT_STREQ(seen.entryAfter, "");
}

TEST(SetupProgressDlgTest, StatusLinesFillTheirArgument)
{
    CHostCallsFake host;
    struct Lines
    {
        CString driver, product, plain;
    } lines;
    CSetupProgressDlg::SetWorkHook(
        [](CSetupProgressDlg& dlg, void* ctx) {
            auto* l = static_cast<Lines*>(ctx);
            dlg.SetStatusString(IDS_INSTALL_DRIVER, "USB VOIP Phone");
            l->driver = dlg.m_ctlStatus.GetWindowText();
            dlg.SetStatusString(IDS_INSTALL_PRODUCT, "100%s");
            l->product = dlg.m_ctlStatus.GetWindowText();
            dlg.SetStatusString(IDS_PICKUP_FILES);
            l->plain = dlg.m_ctlStatus.GetWindowText();
        },
        &lines);
    CSetupProgressDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    CSetupProgressDlg::SetWorkHook(nullptr, nullptr);
    EXPECT_STREQ(lines.driver, "Install USB VOIP Phone Driver. Please wait......");
    EXPECT_STREQ(lines.product, "Install 100%s. Please wait......");
    EXPECT_STREQ(lines.plain, "Pickup Installation file...");
}

namespace
{
// One variable of this process's environment for a scope (the programs started in it inherit it).
class CScopedVariable
{
  public:
    CScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        char old[1024] = {};
        const DWORD n = GetEnvironmentVariableA(name, old, sizeof old);
        m_had = n > 0 && n < sizeof old;
        m_old = m_had ? old : "";
        SetEnvironmentVariableA(name, value.c_str());
    }
    ~CScopedVariable() { SetEnvironmentVariableA(m_name, m_had ? m_old.c_str() : nullptr); }
    CScopedVariable(const CScopedVariable&) = delete;
    CScopedVariable& operator=(const CScopedVariable&) = delete;

  private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};
} // namespace

TEST(SetupLauncherTest, WholeProgramRunsHeadlessAndEnds)
{
    // The launcher itself under Wine: it shows the dialog, the work runs by itself, and the program ends
    // with nothing opened (no package is appended to it).
    wintest::CScratchFolder dir;
    const std::string log = dir / "state.log";
    const std::string exe = wintest::BesideThisProgram(HV_TESTHOST_EXE);
    // A temporary folder of its own: the work folder and its copy of the program have fixed names there,
    // which a launcher of another test running at the same time would share.
    const std::string temp = dir / "temp";
    ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
    CScopedVariable tmp("TMP", temp), tempVariable("TEMP", temp);
    SetEnvironmentVariableA("HV_STATE_LOG", log.c_str());
    SetEnvironmentVariableA("HV_FAKE_USB", "d8c:e:110");
    DWORD code = 99;
    const bool ended = wintest::RunAndWait("\"" + exe + "\"", &code, 60000);
    SetEnvironmentVariableA("HV_STATE_LOG", nullptr);
    SetEnvironmentVariableA("HV_FAKE_USB", nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, 0u);
    std::string state;
    ASSERT_TRUE(wintest::ReadFileBytes(log, &state));
    EXPECT_NE(state.find("caption=Setup\r\n"), std::string::npos) << state;
    EXPECT_NE(state.find("status=Pickup Installation file...\r\n"), std::string::npos) << state;
    EXPECT_NE(state.find("driverFolder=\r\n"), std::string::npos) << state;
    EXPECT_NE(state.find("mainSetup=\r\n"), std::string::npos) << state;

    // The real program too: it ends by itself.
    const std::string real = wintest::BesideThisProgram(HV_LARKVOICE_EXE);
    ASSERT_TRUE(wintest::RunAndWait("\"" + real + "\"", &code, 60000));
    EXPECT_EQ(code, 0u);
}

namespace
{
// Cancels the dialog before its own posted OK arrives: posted from its WM_INITDIALOG, ahead of the dialog's.
LRESULT CALLBACK CancelAtInit(int code, WPARAM wParam, LPARAM lParam)
{
    const auto* msg = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && msg->message == WM_INITDIALOG)
    {
        PostMessageA(msg->hwnd, WM_COMMAND, IDCANCEL, 0);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
} // namespace

TEST(SetupLauncherTest, CancelBeforeTheWorkStartsEndsWithNothingDone)
{
    CHostCallsFake host;
    static int workRuns = 0;
    CSetupProgressDlg::SetWorkHook([](CSetupProgressDlg&, void*) { ++workRuns; }, nullptr);
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, CancelAtInit, nullptr, GetCurrentThreadId());
    CSetupLauncherApp app;
    EXPECT_FALSE(app.InitInstance());
    UnhookWindowsHookEx(hook);
    CSetupProgressDlg::SetWorkHook(nullptr, nullptr);
    EXPECT_EQ(workRuns, 0);
    EXPECT_TRUE(app.m_strDriverFolder.IsEmpty());
    EXPECT_TRUE(app.m_strMainSetup.IsEmpty());
    EXPECT_EQ(app.m_pMainWnd, nullptr);
}
