// The removal steps of the uninstaller: the installed handsets' hardware ids, the hand-off of each distinct
// key to the companion removal library, the INF sweep and the driver files.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

// The driver's service; devices running on it are the package's.
inline constexpr const char* kDriverService = "hvphone";

// The companion removal library and its one export.
inline constexpr const char* kCompanionLibrary = "hvfonerm.dll";
inline constexpr const char* kCompanionExport = "HviFindInstalledDevice";
using HviFindInstalledDeviceFn = int(__cdecl*)(char* pszKey, char* pszText, int nFlag);

// Sets the file's attributes to normal and deletes it (the deletion's result is not looked at); 0 for an
// empty path, else 1.
BOOL ForceDeleteFile(LPCSTR pszPath);

// Adds the full path of every file (not folder) matching strFolder\pszPattern; 0 when the folder name is
// empty or does not name an existing folder.
BOOL CollectFiles(std::vector<std::string>& files, const std::string& strFolder, LPCSTR pszPattern);

// Lists the hardware ids (upper-cased, each once) of every device whose service is pszService (compared
// without regard to case); bPresentOnly limits the walk to attached devices, bRemove also removes each
// device. 0 for an empty service name or when no device list can be made.
BOOL CollectHardwareIds(std::vector<std::string>& ids, LPCSTR pszService, BOOL bPresentOnly, BOOL bRemove);

// Full paths at which the companion library is looked for, in order: the program's own folder, then the
// system folder. The library is never loaded by bare name, so the current folder and PATH play no part.
std::vector<std::string> CompanionLibraryPaths();

class CCleanupEngine
{
  public:
    CCleanupEngine();
    // Looks for the companion library at these full paths instead (first one that loads).
    explicit CCleanupEngine(std::vector<std::string> companionPaths);

    // The whole removal; always 0. Touches nothing on a system newer than the 5.x family.
    int Run();

    // Gives a running control application time to close (2 s, through the framework's host calls).
    void CloseRunningApp();

    // Loads the companion library, calls its export with (copy of the key, text, flag) and frees it again.
    // A missing library or export is silent. Returns 1 when the export was called.
    int CallCompanionDll(LPCSTR pszKey, LPCSTR pszText, int nFlag);

    // Deletes every INF file (and its precompiled twin) in the package's INF folders that declares a
    // hardware id containing the key. 0 for an empty key, else 1.
    int RemoveMatchingInfs(LPCSTR pszKey);

    // 1 when a models section of the INF (plain or decorated, as [Manufacturer] names them) has a line
    // with a hardware or compatible id containing the key (without regard to case).
    int InfDeclaresHardwareId(LPCSTR pszInfPath, LPCSTR pszKey);

    // Reads one field of an INF line: 0 on success; 1 when it is absent, empty or unreadable (text emptied).
    static int GetInfField(PINFCONTEXT pContext, DWORD dwField, std::string& strText);

    // Deletes the package's driver files from the Windows folder, the system folder and six folders below
    // the Windows folder. Gives 1.
    int DeleteDriverFiles();

  private:
    void DeleteDriverFilesOnce(const std::string& strWindows, const std::string& strSystem);

    std::vector<std::string> m_companionPaths;
};

// Folders and file names of the sweeps.
extern const char* const kInfFolders[4][2];
extern const char* const kDriverFiles[9];
extern const char* const kDriverSubfolders[6];
