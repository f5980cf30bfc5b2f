// LARKVOICE with fakes behind its seams, for tests that run the whole launcher under Wine. Set up by the
// environment:
//   HV_FAKE_USB    a simulated topology (CFakeUsbTopology::FromSpec); absent: the real device walk
//   HV_PROMPT_LOG  message boxes are appended to this file ("caption|text|type" lines) and answered IDOK
//   HV_STATE_LOG   after the run: the dialog's last caption, status and entry lines and the application
//                  object's members, one "name=value" line each
//   HV_HOLD_MS     keeps the window up this long after the work step, handling messages (screenshots)
#include "FakeUsbTopology.h"
#include "SetupLauncherApp.h"
#include "SetupProgressDlg.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
std::string Env(const char* name)
{
    char value[4096];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return (n > 0 && n < sizeof value) ? std::string(value, n) : std::string();
}

void AppendLine(const std::string& path, const std::string& line)
{
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
    {
        return;
    }
    DWORD put = 0;
    const std::string text = line + "\r\n";
    WriteFile(h, text.data(), DWORD(text.size()), &put, nullptr);
    CloseHandle(h);
}

int WINAPI LoggedMessageBox(HWND, LPCSTR text, LPCSTR caption, UINT type)
{
    AppendLine(Env("HV_PROMPT_LOG"),
               std::string(caption ? caption : "") + "|" + (text ? text : "") + "|" + std::to_string(type));
    return IDOK;
}

void WINAPI NoSleep(DWORD) {}

BOOL WINAPI NoRestart(UINT, DWORD)
{
    return TRUE;
}

struct DialogState
{
    CString caption, status, entry;
};

void WorkAndHold(CSetupProgressDlg& dlg, void* ctx)
{
    dlg.UnpackAndInstall();
    auto* state = static_cast<DialogState*>(ctx);
    state->caption = dlg.GetWindowText();
    state->status = dlg.m_ctlStatus.GetWindowText();
    state->entry = dlg.m_ctlEntryName.GetWindowText();
    const int hold = atoi(Env("HV_HOLD_MS").c_str());
    const DWORD start = GetTickCount();
    while (hold > 0 && GetTickCount() - start < DWORD(hold))
    {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        ::Sleep(20);
    }
}

class CTestHostApp : public CSetupLauncherApp
{
  public:
    BOOL InitInstance() override
    {
        static AFX_HOST_CALLS host = {LoggedMessageBox, NoSleep, NoRestart};
        if (!Env("HV_PROMPT_LOG").empty())
        {
            AfxSetHostCalls(&host);
        }
        const std::string spec = Env("HV_FAKE_USB");
        if (GetEnvironmentVariableA("HV_FAKE_USB", nullptr, 0) > 0)
        {
            m_topology = CFakeUsbTopology::FromSpec(spec);
            SetUsbIoCalls(m_topology->Calls());
        }
        DialogState state;
        CSetupProgressDlg::SetWorkHook(WorkAndHold, &state);
        const BOOL result = CSetupLauncherApp::InitInstance();
        const std::string log = Env("HV_STATE_LOG");
        if (!log.empty())
        {
            AppendLine(log, std::string("caption=") + state.caption.GetString());
            AppendLine(log, std::string("status=") + state.status.GetString());
            AppendLine(log, std::string("entry=") + state.entry.GetString());
            AppendLine(log, std::string("driverFolder=") + m_strDriverFolder.GetString());
            AppendLine(log, std::string("mainSetup=") + m_strMainSetup.GetString());
        }
        SetUsbIoCalls(nullptr);
        return result;
    }

  private:
    std::unique_ptr<CFakeUsbTopology> m_topology;
};
} // namespace

CTestHostApp theApp;
