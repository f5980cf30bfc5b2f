/*
 * Removes a handset driver by asking SetupAPI which devices run on its service and working from
 * their hardware ids. Run shortens the ids to keys, and for each key first calls the companion
 * library and then deletes the INF files that mention it. The driver files go last, whether or not
 * any device was found. Most deletions are best effort: missing files and failed calls are passed
 * over silently. The folder helpers return an empty string on failure, and their callers must test
 * for that before building a path.
 */
#include "CleanupEngine.h"

#include "HardwareIds.h"
#include "OsVersion.h"
#include "Wow64.h"

#include <afxwin.h>

#include <cstring>
#include <memory>

// Each row pairs a folder template with a file pattern. Format puts the Windows folder in place of
// "%s", so every template must contain it.
const char* const kInfFolders[4][2] = {
    {"%s\\INF\\OTHER", "*.inf"},
    {"%s\\OPTIONS\\INSTALL", "*.inf"},
    {"%s\\INF", "oem*.inf"},
    {"%s\\INF", "Hv*.inf"},
};

const char* const kDriverFiles[9] = {
    "hvphone.sys",    "hvphone64.sys",  "hvfonep.dll", "hvfonerm.exe", "hvfonerm.dll",
    "hvfonerm64.exe", "hvfonerm64.dll", "Hvphone.inf", "Hvphone.dll",
};

const char* const kDriverSubfolders[6] = {
    "System", "System\\precopy", "System32", "System32\\drivers", "Inf", "Inf\\Catalog",
};

namespace
{

constexpr DWORD kCloseAppWaitMs = 2000;

std::string WindowsFolder()
{
    // When the buffer is too small, the call returns the size it needs instead of the length
    // written. Only a result from 1 to MAX_PATH - 1 is therefore a usable path.
    char szFolder[MAX_PATH] = {};
    const UINT nLength = GetWindowsDirectoryA(szFolder, MAX_PATH);
    return nLength > 0 && nLength < MAX_PATH ? std::string(szFolder, nLength) : std::string();
}

std::string SystemFolder()
{
    char szFolder[MAX_PATH] = {};
    const UINT nLength = GetSystemDirectoryA(szFolder, MAX_PATH);
    return nLength > 0 && nLength < MAX_PATH ? std::string(szFolder, nLength) : std::string();
}

std::string ProgramFolder()
{
    char szPath[MAX_PATH] = {};
    const DWORD nLength = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    // A path that does not fit is cut and reported as MAX_PATH, so that value is treated as
    // failure rather than used as a shortened path.
    if (nLength == 0 || nLength >= MAX_PATH)
        return std::string();
    std::string strPath(szPath, nLength);
    const size_t nSlash = strPath.find_last_of("\\/");
    return nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash);
}

// Replaces the first "%s" only. A template without one would make replace throw std::out_of_range,
// because find returns npos.
std::string Format(const char* pszFormat, const std::string& strFolder)
{
    std::string strResult(pszFormat);
    strResult.replace(strResult.find("%s"), 2, strFolder);
    return strResult;
}

// Reads a device's registry property with its real size: a size query, then a zero-filled buffer two bytes
// longer than the property, so a multi-string without its terminators still ends inside the buffer.
bool ReadDeviceProperty(HDEVINFO hDevices, SP_DEVINFO_DATA& device, DWORD dwProperty, std::vector<char>& data)
{
    for (int nTry = 0; nTry < 3; ++nTry)
    {
        // The size query is expected to fail with ERROR_INSUFFICIENT_BUFFER while filling
        // dwNeeded; any other error, such as a missing property, ends the read.
        DWORD dwNeeded = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(hDevices, &device, dwProperty, nullptr, nullptr, 0,
                                               &dwNeeded) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
        if (dwNeeded == 0)
            return false;
        data.assign(dwNeeded + 2, '\0');
        DWORD dwRead = 0;
        if (SetupDiGetDeviceRegistryPropertyA(hDevices, &device, dwProperty, nullptr,
                                              reinterpret_cast<BYTE*>(data.data()), dwNeeded, &dwRead))
        {
            // Keeps the bytes really read plus two zeros: 40 bytes read give a 42-byte block.
            data.resize((dwRead < dwNeeded ? dwRead : dwNeeded) + 2, '\0');
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
        // The property grew between the two calls: ask again.
    }
    return false;
}

} // namespace

BOOL ForceDeleteFile(LPCSTR pszPath)
{
    if (pszPath == nullptr || *pszPath == '\0')
        return FALSE;
    // DeleteFile refuses a read-only file, so the attributes are reset first.
    SetFileAttributesA(pszPath, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(pszPath);
    return TRUE;
}

BOOL CollectFiles(std::vector<std::string>& files, const std::string& strFolder, LPCSTR pszPattern)
{
    if (strFolder.empty())
        return FALSE;
    const DWORD dwAttributes = GetFileAttributesA(strFolder.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return FALSE;

    WIN32_FIND_DATAA found = {};
    HANDLE hFind = FindFirstFileA((strFolder + "\\" + pszPattern).c_str(), &found);
    // An existing folder without a match still counts as success; nothing is added to the list.
    if (hFind == INVALID_HANDLE_VALUE)
        return TRUE;
    do
    {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.push_back(strFolder + "\\" + found.cFileName);
    } while (FindNextFileA(hFind, &found));
    FindClose(hFind);
    return TRUE;
}

BOOL CollectHardwareIds(std::vector<std::string>& ids, LPCSTR pszService, BOOL bPresentOnly, BOOL bRemove)
{
    if (pszService == nullptr || *pszService == '\0')
        return FALSE;
    const std::string strService = UpperAscii(pszService);
    // Without DIGCF_PRESENT the list also holds devices that were installed earlier but are not
    // attached now.
    const DWORD dwFlags = DIGCF_ALLCLASSES | (bPresentOnly ? DIGCF_PRESENT : 0);
    HDEVINFO hDevices = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, dwFlags);
    if (hDevices == INVALID_HANDLE_VALUE)
        return FALSE;

    // The caller's list is emptied only once a device list exists, so a FALSE return leaves it as
    // it was.
    ids.clear();
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    for (DWORD dwIndex = 0; SetupDiEnumDeviceInfo(hDevices, dwIndex, &device); ++dwIndex)
    {
        // Only 255 of the 256 zeroed bytes are offered to the call, so the name is terminated in
        // any case. A device without a service is skipped.
        char szDeviceService[256] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(hDevices, &device, SPDRP_SERVICE, nullptr,
                                               reinterpret_cast<BYTE*>(szDeviceService), 255, nullptr))
            continue;
        if (UpperAscii(szDeviceService) != strService)
            continue;
        std::vector<char> hardwareIds;
        // The ids are read before the optional removal, since they come from the device's own
        // registry properties.
        if (ReadDeviceProperty(hDevices, device, SPDRP_HARDWAREID, hardwareIds))
            AppendHardwareIds(ids, hardwareIds.data(), hardwareIds.size());
        if (bRemove)
            SetupDiRemoveDevice(hDevices, &device);
    }
    SetupDiDestroyDeviceInfoList(hDevices);
    return TRUE;
}

std::vector<std::string> CompanionLibraryPaths()
{
    std::vector<std::string> paths;
    for (const std::string& strFolder : {ProgramFolder(), SystemFolder()})
    {
        if (!strFolder.empty())
            paths.push_back(strFolder + "\\" + kCompanionLibrary);
    }
    return paths;
}

CCleanupEngine::CCleanupEngine() : CCleanupEngine(CompanionLibraryPaths()) {}

CCleanupEngine::CCleanupEngine(std::vector<std::string> companionPaths)
    : m_companionPaths(std::move(companionPaths))
{
}

int CCleanupEngine::Run()
{
    // This test comes before the wait and every deletion, so an unsupported system is left
    // unchanged.
    if (GetOsVersionCode() == OS_CODE_OTHER)
        return 0;

    CloseRunningApp();
    std::vector<std::string> ids;
    // The two FALSE arguments include detached devices and leave the device entries themselves in
    // place.
    if (CollectHardwareIds(ids, kDriverService, FALSE, FALSE))
    {
        for (const std::string& strKey : SelectDistinctKeys(ids))
        {
            // The result is not looked at: the INF sweep for the key runs even when no companion
            // library could be called.
            CallCompanionDll(strKey.c_str(), "", 1);
            RemoveMatchingInfs(strKey.c_str());
        }
    }
    DeleteDriverFiles();
    return 0;
}

void CCleanupEngine::CloseRunningApp()
{
    // Run reaches this directly and again through DeleteDriverFiles, so a full removal asks for
    // two waits of 2000 ms.
    AfxHostSleep(kCloseAppWaitMs);
}

// A path that is missing or does not load passes the turn to the next one. The first library that
// loads ends the search, even if it lacks the export; the result is then 0.
int CCleanupEngine::CallCompanionDll(LPCSTR pszKey, LPCSTR pszText, int nFlag)
{
    for (const std::string& strPath : m_companionPaths)
    {
        if (GetFileAttributesA(strPath.c_str()) == INVALID_FILE_ATTRIBUTES)
            continue;
        // With a full path, this flag makes Windows look for the library's own dependencies in the
        // library's folder instead of the program's.
        HMODULE hLibrary = LoadLibraryExA(strPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (hLibrary == nullptr)
            continue;
        auto pfnFind = reinterpret_cast<HviFindInstalledDeviceFn>(
            reinterpret_cast<void*>(GetProcAddress(hLibrary, kCompanionExport)));
        int nCalled = 0;
        if (pfnFind)
        {
            // The export takes non-const pointers, so it gets writable local copies. lstrcpynA
            // cuts each to 259 characters and terminates it; a null argument becomes an empty
            // string.
            char szKey[MAX_PATH] = {};
            char szText[MAX_PATH] = {};
            lstrcpynA(szKey, pszKey ? pszKey : "", MAX_PATH);
            lstrcpynA(szText, pszText ? pszText : "", MAX_PATH);
            pfnFind(szKey, szText, nFlag);
            nCalled = 1;
        }
        FreeLibrary(hLibrary);
        return nCalled;
    }
    return 0;
}

int CCleanupEngine::RemoveMatchingInfs(LPCSTR pszKey)
{
    if (pszKey == nullptr || *pszKey == '\0')
        return 0;
    const std::string strWindows = WindowsFolder();
    // All folders are listed before anything is deleted, so the deletions cannot disturb a running
    // file search.
    std::vector<std::string> files;
    for (const auto& folder : kInfFolders)
    {
        if (!strWindows.empty())
            CollectFiles(files, Format(folder[0], strWindows), folder[1]);
    }
    for (const std::string& strFile : files)
    {
        if (!InfDeclaresHardwareId(strFile.c_str(), pszKey))
            continue;
        ForceDeleteFile(strFile.c_str());
        // The twin path is empty when the name does not end in ".inf"; then there is nothing more
        // to delete.
        const std::string strTwin = PnfTwinPath(strFile);
        if (!strTwin.empty())
            ForceDeleteFile(strTwin.c_str());
    }
    return 1;
}

int CCleanupEngine::GetInfField(PINFCONTEXT pContext, DWORD dwField, std::string& strText)
{
    strText.clear();
    DWORD dwNeeded = 0;
    // The needed size counts the terminator, so a size of 1 means an empty field.
    if (!SetupGetStringFieldA(pContext, dwField, nullptr, 0, &dwNeeded) || dwNeeded <= 1)
        return 1;
    std::vector<char> buffer(dwNeeded + 1, '\0');
    if (!SetupGetStringFieldA(pContext, dwField, buffer.data(), dwNeeded, nullptr))
        return 1;
    strText = buffer.data();
    return strText.empty() ? 1 : 0;
}

int CCleanupEngine::InfDeclaresHardwareId(LPCSTR pszInfPath, LPCSTR pszKey)
{
    if (pszKey == nullptr || *pszKey == '\0')
        return 0;
    // Both sides are upper-cased and the key may stand anywhere in the id: "USB\VID_1234" matches
    // "usb\vid_1234&pid_0001".
    const std::string strKey = UpperAscii(pszKey);
    HINF hInf = SetupOpenInfFileA(pszInfPath, nullptr, INF_STYLE_WIN4, nullptr);
    if (hInf == INVALID_HANDLE_VALUE)
        return 0;

    int nFound = 0;
    std::string strName, strSection;
    INFCONTEXT manufacturer = {};
    for (BOOL bLine = SetupFindFirstLineA(hInf, "Manufacturer", nullptr, &manufacturer); bLine && !nFound;
         bLine = SetupFindNextLine(&manufacturer, &manufacturer))
    {
        // Field 0 is the name left of the equals sign and field 1 the models section. GetInfField
        // returns 1 on failure, so a line lacking either is skipped.
        if (GetInfField(&manufacturer, 0, strName) || GetInfField(&manufacturer, 1, strSection))
            continue;
        // The models section itself and each decorated variant that the line names.
        std::vector<std::string> sections{strSection};
        // "%Mfg%=Models,NTx86,NTamd64" has three fields, which gives the sections Models,
        // Models.NTx86 and Models.NTamd64. At most fields 2 to 6 are used as decorations.
        const DWORD dwFields = SetupGetFieldCount(&manufacturer);
        std::string strDecoration;
        for (DWORD dwField = 2; dwField <= dwFields && dwField <= 6; ++dwField)
        {
            if (!GetInfField(&manufacturer, dwField, strDecoration))
                sections.push_back(strSection + "." + strDecoration);
        }
        for (const std::string& strModels : sections)
        {
            INFCONTEXT model = {};
            for (BOOL bModel = SetupFindFirstLineA(hInf, strModels.c_str(), nullptr, &model);
                 bModel && !nFound; bModel = SetupFindNextLine(&model, &model))
            {
                std::string strDevice, strInstall, strId;
                if (GetInfField(&model, 0, strDevice) || GetInfField(&model, 1, strInstall))
                    continue;
                // In "%Dev%=Install,IdA,IdB" field 1 is the install section, and the hardware id
                // and compatible ids start at field 2.
                const DWORD dwModelFields = SetupGetFieldCount(&model);
                for (DWORD dwField = 2; dwField <= dwModelFields && !nFound; ++dwField)
                {
                    if (!GetInfField(&model, dwField, strId) &&
                        UpperAscii(strId).find(strKey) != std::string::npos)
                        nFound = 1;
                }
            }
            // A hit ends every loop through nFound without returning, so the INF handle is still
            // closed below.
            if (nFound)
                break;
        }
    }
    SetupCloseInfFile(hInf);
    return nFound;
}

// Tries each of the 9 names in 8 places, 72 paths in all when both folders are known. An empty
// folder must be skipped, or "\" plus the name would point to the root of the current drive.
void CCleanupEngine::DeleteDriverFilesOnce(const std::string& strWindows, const std::string& strSystem)
{
    for (const char* pszFile : kDriverFiles)
    {
        if (!strWindows.empty())
            ForceDeleteFile((strWindows + "\\" + pszFile).c_str());
        if (!strSystem.empty())
            ForceDeleteFile((strSystem + "\\" + pszFile).c_str());
        for (const char* pszFolder : kDriverSubfolders)
        {
            if (!strWindows.empty())
                ForceDeleteFile((strWindows + "\\" + pszFolder + "\\" + pszFile).c_str());
        }
    }
}

int CCleanupEngine::DeleteDriverFiles()
{
    CloseRunningApp();
    const std::string strWindows = WindowsFolder();
    const std::string strSystem = SystemFolder();
    DeleteDriverFilesOnce(strWindows, strSystem);
    // A 32-bit process on 64-bit Windows has just swept the 32-bit system folder; the 64-bit driver files
    // live behind the redirection.
    if (IsRunningUnderWow64())
    {
        // The object lives only for this block, around the second sweep. If redirection could not
        // be turned off, that sweep is skipped, since it would only reach the same folders again.
        CWow64RedirectionOff redirectionOff;
        if (redirectionOff.IsOff())
            DeleteDriverFilesOnce(strWindows, strSystem);
    }
    return 1;
}
