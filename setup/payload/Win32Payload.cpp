/*
 * Does the Windows work of an installation: loads the program's own file into memory, writes data
 * to disk, reads INI settings and runs the driver setup program to its end. ReadOwnImage tries the
 * file itself first and a copy second, reading either one through ReadWholeFile. The host class
 * adds little of its own and passes its calls on to the file helpers, to Windows or to the
 * functions its owner has put in. Those functions must be in place before they are called, except
 * the one that shows entry names, which may stay empty.
 */
#include "Win32Payload.h"

#include <algorithm>
#include <new>

int CProfileIni::GetInt(const char* szSection, const char* szKey, int iDefault)
{
    return static_cast<int>(GetPrivateProfileIntA(szSection, szKey, iDefault, m_strPath.c_str()));
}

std::string CProfileIni::GetString(const char* szSection, const char* szKey, const char* szDefault,
                                   unsigned uSize)
{
    // The size includes the terminator, so 64 leaves room for 63 characters; a size of 0 still
    // gets one byte, which yields an empty string.
    std::vector<char> buffer(uSize ? uSize : 1, '\0');
    DWORD dwLength = GetPrivateProfileStringA(szSection, szKey, szDefault, buffer.data(),
                                              static_cast<DWORD>(buffer.size()), m_strPath.c_str());
    return std::string(buffer.data(), dwLength < buffer.size() ? dwLength : buffer.size() - 1);
}

namespace
{
bool ReadWholeFile(HANDLE hFile, std::vector<uint8_t>& image)
{
    // GetFileSize, not GetFileSizeEx: the launcher also runs on Windows 98 and Me.
    DWORD dwHigh = 0;
    DWORD dwSize = GetFileSize(hFile, &dwHigh);
    // 0xFFFFFFFF can be an error or a real low word, so GetLastError decides; sizes from 2 GiB up
    // are refused either way.
    if ((dwSize == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || dwHigh != 0 || dwSize > 0x7FFFFFFF)
        return false;
    try
    {
        image.resize(dwSize);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    std::size_t uDone = 0;
    while (uDone < image.size())
    {
        DWORD dwRead = 0;
        DWORD dwWant = static_cast<DWORD>(std::min<std::size_t>(image.size() - uDone, 1u << 20));
        // A read of 0 bytes means the file ended before its reported size; without this test the
        // loop would never finish.
        if (!ReadFile(hFile, image.data() + uDone, dwWant, &dwRead, nullptr) || dwRead == 0)
            return false;
        uDone += dwRead;
    }
    return true;
}

HANDLE OpenExclusive(const std::string& strPath)
{
    return CreateFileA(strPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}
} // namespace

bool ReadOwnImage(const std::string& strPath, const std::string& strCopyPath, std::vector<uint8_t>& image,
                  bool& bCopyMade)
{
    bCopyMade = false;
    image.clear();
    HANDLE hFile = OpenExclusive(strPath);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        bCopyMade = CopyFileA(strPath.c_str(), strCopyPath.c_str(), FALSE) != FALSE;
        if (bCopyMade)
            hFile = OpenExclusive(strCopyPath);
        // bCopyMade stays true here when the copy was made but could not be opened, so the caller
        // still knows there is a file to remove.
        if (hFile == INVALID_HANDLE_VALUE)
            return false;
    }
    bool bRead = ReadWholeFile(hFile, image);
    CloseHandle(hFile);
    // A failed read can leave the buffer at full size and only partly filled, so it is emptied.
    if (!bRead)
        image.clear();
    return bRead;
}

bool WriteWholeFile(const std::string& strPath, const uint8_t* pData, std::size_t uSize)
{
    HANDLE hFile = CreateFileA(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    std::size_t uDone = 0;
    bool bOk = true;
    while (bOk && uDone < uSize)
    {
        DWORD dwWritten = 0;
        DWORD dwWant = static_cast<DWORD>(std::min<std::size_t>(uSize - uDone, 1u << 20));
        // A short write counts as a failure even when the call itself succeeds.
        bOk = WriteFile(hFile, pData + uDone, dwWant, &dwWritten, nullptr) && dwWritten == dwWant;
        uDone += dwWritten;
    }
    // CloseHandle stands first so that it runs after a failed write too. The file was opened
    // without sharing, so it must be closed before DeleteFileA can remove it.
    bOk = CloseHandle(hFile) && bOk;
    if (!bOk)
        DeleteFileA(strPath.c_str());
    return bOk;
}

std::string MakeDriverSetupCommandLine(const std::string& strProgram)
{
    return "\"" + strProgram + "\"" + " ENVOKE SILENCE";
}

bool StartAndWaitServingSentMessages(const std::string& strCommandLine)
{
    std::vector<char> commandLine(strCommandLine.begin(), strCommandLine.end());
    commandLine.push_back('\0');
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof(process));
    // With no application name given, Windows takes the program from the start of the command
    // line, so a path with spaces needs its quotes.
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                        nullptr, &startup, &process))
        return false;
    const bool bWindows9x = (GetVersion() & 0x80000000u) != 0;
    for (;;)
    {
        // With one handle, WAIT_OBJECT_0 means the process ended and WAIT_OBJECT_0 + 1 that a sent
        // message is waiting.
        DWORD dwWait = MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, INFINITE, QS_SENDMESSAGE);
        if (dwWait != WAIT_OBJECT_0 + 1)
            break; // the process ended (or the wait failed)
        // Peeking serves the messages sent to this thread; nothing is removed from the queue. Windows 9x
        // knows no PM_QS_* flags.
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, bWindows9x ? PM_NOREMOVE : PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // True means only that the program ran; its exit code is not looked at.
    return true;
}

void CWin32InstallHost::SetEntryName(const std::string& strName)
{
    if (showEntryName)
        showEntryName(strName);
}

bool CWin32InstallHost::WriteEntryFile(const std::string& strPath, const uint8_t* pData, std::size_t uSize)
{
    return WriteWholeFile(strPath, pData, uSize);
}

void CWin32InstallHost::CreateFolderIfMissing(const std::string& strPath)
{
    // CreateDirectoryA makes just the last folder of the path, so the parent must exist already.
    if (GetFileAttributesA(strPath.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryA(strPath.c_str(), nullptr);
}

PACKAGE_SETTINGS CWin32InstallHost::ReadPackageIni(const std::string& strIniPath)
{
    CProfileIni ini(strIniPath);
    return readSettings(ini);
}

bool CWin32InstallHost::IsDevicePresent(int iProductId, int iVendorId)
{
    return isDevicePresent(iProductId, iVendorId);
}

void CWin32InstallHost::ReportDeviceMissing(const std::string& strProductName)
{
    reportDeviceMissing(strProductName);
}

unsigned CWin32InstallHost::ExtractZipToFolder(const std::string& strZipPath, const std::string& strFolder,
                                               bool bDriverPackage)
{
    return extractZip(strZipPath, strFolder, bDriverPackage);
}

void CWin32InstallHost::CopySettingsFile(const std::string& strFrom, const std::string& strTo)
{
    CopyFileA(strFrom.c_str(), strTo.c_str(), FALSE);
}
