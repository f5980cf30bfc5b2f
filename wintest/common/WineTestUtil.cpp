/*
 * Gives the Wine tests scratch folders, whole-file reads and writes, child processes and a
 * per-program Windows version, all through the ANSI Win32 calls. A scratch folder makes its
 * directory on construction and hands the path to RemoveTree at the end, while WaitForFile polls
 * through FileExists. The version setting lives in the registry and outlasts the process, so a
 * caller has to clear it again with an empty version.
 */
#include "WineTestUtil.h"

#include <cstdio>
#include <vector>

namespace wintest
{
// The process id keeps test programs running side by side apart, and the counter keeps folders
// within one process apart: process 1234 gets "hvtest-1234-1", then "hvtest-1234-2".
CScratchFolder::CScratchFolder(const char* tag)
{
    char temp[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof temp, temp);
    // GetTempPathA returns 0 on failure and the needed size when the buffer is too small, so
    // either case falls back to the drive root.
    std::string base = (n > 0 && n < sizeof temp) ? std::string(temp, n) : std::string("C:\\");
    if (base.back() != '\\')
    {
        base += '\\';
    }
    static LONG counter = 0;
    for (int attempt = 0;; ++attempt)
    {
        m_path = base + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(InterlockedIncrement(&counter));
        // CreateDirectoryA fails on a name that is already taken, and the next counter value is
        // then tried.
        if (CreateDirectoryA(m_path.c_str(), nullptr) || attempt > 100)
        {
            break;
        }
    }
}

CScratchFolder::~CScratchFolder()
{
    RemoveTree(m_path);
}

// Works depth first, because RemoveDirectoryA only removes an empty folder.
void RemoveTree(const std::string& path)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::string name = fd.cFileName;
            if (name == "." || name == "..")
            {
                continue;
            }
            const std::string full = path + "\\" + name;
            // A junction or folder link is not entered, so the contents of its target stay
            // untouched.
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            {
                RemoveTree(full);
            }
            else
            {
                // DeleteFileA refuses read-only files, so the attributes are reset first.
                SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(h, &fd));
        // The search is closed before the folder is removed, since an open handle can hold the
        // folder.
        FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
}

bool WriteFileBytes(const std::string& path, const std::string& bytes)
{
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
    {
        return false;
    }
    DWORD put = 0;
    // Empty content skips the write; put stays 0 and equals the size, so an empty file counts as
    // written.
    const BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr);
    CloseHandle(h);
    return ok && put == bytes.size();
}

bool ReadFileBytes(const std::string& path, std::string* bytes)
{
    // Sharing for writing lets a test read a log that another program still has open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
    {
        return false;
    }
    bytes->clear();
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
    {
        bytes->append(buf, got);
    }
    CloseHandle(h);
    return true;
}

bool FileExists(const std::string& path)
{
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& path)
{
    const DWORD a = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled
    // out before that bit is tested.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ThisProgramPath()
{
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that does not fit makes GetModuleFileNameA return the buffer size; the result is then
    // empty instead of a cut-off path.
    return std::string(path, n < sizeof path ? n : 0);
}

std::string BesideThisProgram(const std::string& name)
{
    std::string self = ThisProgramPath();
    const size_t slash = self.find_last_of('\\');
    // Keeps the backslash: for "C:\t\a.exe" the last one is at 4, and the first 5 characters are
    // "C:\t\".
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + name;
}

bool RunAndWait(const std::string& commandLine, DWORD* exitCode, DWORD timeoutMs, const char* environment)
{
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // CreateProcessA takes a non-const command line, so it gets a writable copy with its own
    // terminator.
    std::vector<char> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back('\0');
    // Wine now and then refuses a start while other tests start programs; a refusal that lasts is reported.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3 && !started; ++attempt)
    {
        if (attempt)
        {
            Sleep(500);
        }
        started = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0,
                                 const_cast<char*>(environment), nullptr, &si, &pi);
        if (!started)
        {
            fprintf(stderr, "RunAndWait: CreateProcess(%s) failed, error %lu\n", commandLine.c_str(),
                    (unsigned long)GetLastError());
        }
    }
    if (!started)
    {
        return false;
    }
    const DWORD wait = WaitForSingleObject(pi.hProcess, timeoutMs);
    if (wait != WAIT_OBJECT_0)
    {
        // After a time-out the child is ended with code 1, and the second wait lets it finish so
        // that its exit code can be read. The result still follows the first wait, so it stays
        // false.
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    if (exitCode)
    {
        *exitCode = code;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return wait == WAIT_OBJECT_0;
}

bool SetWineVersionFor(const std::string& exeName, const std::string& version)
{
    const std::string key = "Software\\Wine\\AppDefaults\\" + exeName;
    if (version.empty())
    {
        // Deletes the program's whole key, not just its Version value; a key that is already
        // missing counts as success.
        const LONG rc = RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());
        return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
    }
    HKEY h;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
    {
        return false;
    }
    // The size of a REG_SZ value includes the terminating null, hence the + 1.
    const LONG rc = RegSetValueExA(h, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                                   DWORD(version.size() + 1));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

bool WaitForFile(const std::string& path, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (!FileExists(path))
    {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (GetTickCount() - start > timeoutMs)
        {
            return false;
        }
        ::Sleep(50);
    }
    return true;
}
} // namespace wintest
