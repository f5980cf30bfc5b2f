// Stands in for the driver package's setup program: appends its command line to the log named by
// HV_FAKE_LOG, and, when HV_NOTIFY_HWND or HV_NOTIFY_CAPTION names a window, sends it a message and logs
// the answer, as a setup program that broadcasts would. A caption is looked up among the windows of the
// program that started this one: other tests sharing the Wine session may show windows of the same caption.
// Then it waits a moment, so an early start of the next program shows.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
void AppendLog(const std::string& strLine)
{
    char szLog[MAX_PATH];
    if (!GetEnvironmentVariableA("HV_FAKE_LOG", szLog, sizeof(szLog)))
        return;
    HANDLE hFile = CreateFileA(szLog, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return;
    std::string strText = strLine + "\n";
    DWORD dwWritten = 0;
    WriteFile(hFile, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr);
    CloseHandle(hFile);
}

DWORD ParentProcessId()
{
    DWORD dwParent = 0;
    const DWORD dwSelf = GetCurrentProcessId();
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Process32First(hSnapshot, &entry); bMore; bMore = Process32Next(hSnapshot, &entry))
    {
        if (entry.th32ProcessID == dwSelf)
        {
            dwParent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(hSnapshot);
    return dwParent;
}

struct CAPTION_SEARCH
{
    const char* pszCaption;
    DWORD dwProcessId;
    HWND hFound;
};

BOOL CALLBACK MatchCaption(HWND hWnd, LPARAM lParam)
{
    auto* pSearch = reinterpret_cast<CAPTION_SEARCH*>(lParam);
    DWORD dwProcessId = 0;
    GetWindowThreadProcessId(hWnd, &dwProcessId);
    char szText[260] = {};
    if (dwProcessId != pSearch->dwProcessId || !GetWindowTextA(hWnd, szText, sizeof(szText)) ||
        std::strcmp(szText, pSearch->pszCaption) != 0)
        return TRUE;
    pSearch->hFound = hWnd;
    return FALSE;
}

HWND FindParentWindow(const char* pszCaption)
{
    CAPTION_SEARCH search = {pszCaption, ParentProcessId(), nullptr};
    if (search.dwProcessId)
        EnumWindows(MatchCaption, reinterpret_cast<LPARAM>(&search));
    return search.hFound;
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    char szModule[MAX_PATH];
    GetModuleFileNameA(nullptr, szModule, sizeof(szModule));
    AppendLog(std::string("driversetup start ") + GetCommandLineA());
    // The window to send to: by handle (HV_NOTIFY_HWND) or by caption (HV_NOTIFY_CAPTION).
    HWND hWnd = nullptr;
    char szWindow[260];
    if (GetEnvironmentVariableA("HV_NOTIFY_HWND", szWindow, sizeof(szWindow)))
        hWnd = reinterpret_cast<HWND>(static_cast<INT_PTR>(std::strtoll(szWindow, nullptr, 10)));
    else if (GetEnvironmentVariableA("HV_NOTIFY_CAPTION", szWindow, sizeof(szWindow)))
        hWnd = FindParentWindow(szWindow);
    if (hWnd)
    {
        DWORD_PTR dwResult = 0;
        LRESULT lSent = SendMessageTimeoutA(hWnd, WM_APP + 1, 0, 0, SMTO_NORMAL, 20000, &dwResult);
        AppendLog(lSent ? "driversetup answered " + std::to_string(static_cast<unsigned long long>(dwResult))
                        : std::string("driversetup not answered"));
        // The waiting launcher's status line (control 1001), read the way another program would.
        HWND hStatus = GetDlgItem(hWnd, 1001);
        char szStatus[256] = {};
        if (hStatus && SendMessageTimeoutA(hStatus, WM_GETTEXT, sizeof(szStatus),
                                           reinterpret_cast<LPARAM>(szStatus), SMTO_NORMAL, 20000, &dwResult))
            AppendLog(std::string("driversetup status ") + szStatus);
    }
    else if (GetEnvironmentVariableA("HV_NOTIFY_CAPTION", szWindow, sizeof(szWindow)))
    {
        AppendLog("driversetup found no window");
    }
    Sleep(300);
    AppendLog(std::string("driversetup end ") + szModule);
    return 7;
}
