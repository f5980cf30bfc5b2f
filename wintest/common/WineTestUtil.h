// Helpers for tests that run under Wine: scratch folders, files, child programs and per-program settings.
#pragma once

#include <windows.h>

#include <string>

namespace wintest
{
// A fresh, empty folder below the temporary folder, removed with everything in it at destruction.
class CScratchFolder
{
  public:
    explicit CScratchFolder(const char* tag = "hvtest");
    ~CScratchFolder();
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    const std::string& Path() const { return m_path; } // no trailing backslash
    std::string operator/(const std::string& name) const { return m_path + "\\" + name; }

  private:
    std::string m_path;
};

// Removes a folder tree (test clean-up only: follows nothing but plain folders).
void RemoveTree(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::string& bytes);
bool ReadFileBytes(const std::string& path, std::string* bytes);
bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);

// Full path of this test program, and of a file beside it.
std::string ThisProgramPath();
std::string BesideThisProgram(const std::string& name);

// Runs a program with a command line and waits for it; false when it cannot start or outlives the
// time-out. exitCode receives its exit code.
bool RunAndWait(const std::string& commandLine, DWORD* exitCode, DWORD timeoutMs = 60000,
                const char* environment = nullptr);

// Sets the Windows version Wine reports to the program file named exeName (HKCU\Software\Wine\AppDefaults);
// an empty version removes the setting.
bool SetWineVersionFor(const std::string& exeName, const std::string& version);

// Waits until the file exists (polling), up to the time-out.
bool WaitForFile(const std::string& path, DWORD timeoutMs);
} // namespace wintest
