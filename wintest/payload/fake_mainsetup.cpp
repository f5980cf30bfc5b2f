// Stands in for the application's setup program: appends "mainsetup" and its command line to the log
// named by HV_FAKE_LOG.
#include <windows.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    char szLog[MAX_PATH];
    if (!GetEnvironmentVariableA("HV_FAKE_LOG", szLog, sizeof(szLog)))
        return 1;
    HANDLE hFile = CreateFileA(szLog, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return 1;
    std::string strText = std::string("mainsetup ") + GetCommandLineA() + "\n";
    DWORD dwWritten = 0;
    WriteFile(hFile, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr);
    CloseHandle(hFile);
    return 0;
}
