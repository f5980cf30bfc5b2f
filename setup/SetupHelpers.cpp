/*
 * Small helpers over plain inputs: a Windows version record becomes a display name, a locale
 * becomes a language id, and paths are cut up or composed as text. The last two functions act on
 * the disk instead. One empties a folder whatever is in it; the other deletes only paths from a
 * given list, then tries the folders around them and relies on RemoveDirectory to refuse those
 * that still hold something. No state is kept between calls.
 */
#include "SetupHelpers.h"

#include <algorithm>

CString OsNameFromInfo(const OSVERSIONINFOA* pInfo)
{
    if (!pInfo)
    {
        return CString();
    }
    const DWORD major = pInfo->dwMajorVersion;
    const DWORD minor = pInfo->dwMinorVersion;
    const DWORD platform = pInfo->dwPlatformId;
    if (platform == VER_PLATFORM_WIN32_NT && major == 3)
    {
        return "Windows NT 3.51";
    }
    if (platform == VER_PLATFORM_WIN32_NT && major == 4)
    {
        return "Windows NT 4.0";
    }
    // Major version 4 is shared by both families, so the platform id decides: 4.10 on the Windows
    // platform is Windows 98, while major 4 on the NT platform has already returned above.
    if (platform == VER_PLATFORM_WIN32_WINDOWS && major == 4)
    {
        switch (minor)
        {
        case 0:
            return "Windows 95";
        case 10:
            return "Windows 98";
        case 90:
            return "Windows Me";
        default:
            return CString();
        }
    }
    if (major == 5)
    {
        switch (minor)
        {
        case 0:
            return "Windows 2000";
        case 1:
            return "Windows XP";
        case 2:
            return "Windows Server 2003 R2, Windows Server 2003, or Windows XP Professional x64 Edition";
        default:
            return CString();
        }
    }
    return CString();
}

LANGID LanguageIdFromLcid(LCID lcid)
{
    // The switch looks at the primary language only, so regional variants share one table:
    // Austrian German, 3079 (0x0C07), has primary language 0x07 and gives 1031.
    const LANGID langid = LANGIDFROMLCID(lcid);
    switch (PRIMARYLANGID(langid))
    {
    case LANG_BULGARIAN:
        return 1026;
    case LANG_CHINESE:
        // Chinese is the one language split by sublanguage, because its two scripts have separate
        // tables; other Chinese sublanguages take the 1033 default.
        switch (SUBLANGID(langid))
        {
        case SUBLANG_CHINESE_TRADITIONAL:
            return 1028;
        case SUBLANG_CHINESE_SIMPLIFIED:
            return 2052;
        default:
            return 1033;
        }
    case LANG_CZECH:
        return 1029;
    case LANG_DANISH:
        return 1030;
    case LANG_GERMAN:
        return 1031;
    case LANG_GREEK:
        return 1032;
    case LANG_SPANISH:
        return 1034;
    case LANG_FINNISH:
        return 1035;
    case LANG_FRENCH:
        return 1036;
    case LANG_HEBREW:
        return 1037;
    case LANG_HUNGARIAN:
        return 1038;
    case LANG_ITALIAN:
        return 1040;
    case LANG_JAPANESE:
        return 1041;
    case LANG_KOREAN:
        return 1042;
    case LANG_DUTCH:
        return 1043;
    case LANG_NORWEGIAN:
        return 1044;
    case LANG_POLISH:
        return 1045;
    case LANG_PORTUGUESE:
        // Every Portuguese locale gets the table of Portugal, Brazilian (1046) included.
        return 2070;
    case LANG_ROMANIAN:
        return 1048;
    case LANG_RUSSIAN:
        return 1049;
    default:
        return 1033;
    }
}

CString ProgramFilesFolderFromWindowsFolder(LPCSTR pszWindowsFolder)
{
    const CString windows(pszWindowsFolder);
    const int slash = windows.Find('\\');
    // "D:\WINNT" has its first backslash at index 2, which leaves "D:" and gives "D:\Program
    // Files\".
    const CString drive = slash > 0 ? windows.Left(slash) : CString("C:");
    CString folder;
    folder.Format("%s\\Program Files\\", drive.GetString());
    return folder;
}

CString FileExtensionOf(LPCSTR pszFileName)
{
    const CString name(pszFileName);
    const int dot = name.ReverseFind('.');
    return dot < 0 ? CString() : name.Mid(dot + 1);
}

int DeleteDirectoryTree(LPCSTR pszFolder)
{
    // An empty name would turn the pattern below into "\*.*", the root of the current drive.
    if (!pszFolder || !*pszFolder)
    {
        return 0;
    }
    const CString folder(pszFolder);
    CFileFind finder;
    CString pattern;
    pattern.Format("%s\\*.*", folder.GetString());
    BOOL more = finder.FindFile(pattern);
    while (more)
    {
        // CFileFind needs this call before the entry can be read. It returns FALSE on the last
        // entry, which is still valid and handled in this pass.
        more = finder.FindNextFile();
        // Following "." or ".." would recurse into this folder again or climb out of it.
        if (finder.IsDots())
        {
            continue;
        }
        CString path;
        path.Format("%s\\%s", folder.GetString(), finder.GetFileName().GetString());
        if (finder.IsDirectory() && !finder.IsReparsePoint())
        {
            // The result is not needed: whatever stays behind keeps this folder non-empty, so the
            // final RemoveDirectory reports it as 0.
            DeleteDirectoryTree(path);
        }
        else if (finder.IsDirectory())
        {
            // A junction or a folder link: remove the link, keep what it points at.
            RemoveDirectoryA(path);
        }
        else
        {
            DeleteFileA(path);
        }
    }
    // The open search holds a handle on the folder, which can keep it from being removed.
    finder.Close();
    return RemoveDirectoryA(folder) ? 1 : 0;
}

void RemoveWrittenFiles(const CString& strFolder, const std::vector<CString>& astrWritten)
{
    CString root = strFolder;
    while (root.GetLength() > 3 && root[root.GetLength() - 1] == '\\')
    {
        root = root.Left(root.GetLength() - 1);
    }
    // The closing backslash makes the match end at a folder boundary: with root "D:\Drv", the path
    // "D:\Drv2\a.sys" is not taken.
    const CString prefix = root + "\\";
    std::vector<CString> folders;
    for (const CString& path : astrWritten)
    {
        // Only what lies below the run's folder.
        if (root.IsEmpty() || path.GetLength() <= prefix.GetLength() ||
            path.Left(prefix.GetLength()).CompareNoCase(prefix) != 0)
        {
            continue;
        }
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes == INVALID_FILE_ATTRIBUTES)
        {
            continue;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        {
            // Folders wait until all files are gone, since they can only be removed when empty.
            folders.push_back(path);
        }
        else
        {
            DeleteFileA(path);
        }
        // Every folder between the file and the run's folder may have been made for it.
        for (CString parent = path;;)
        {
            const int slash = parent.ReverseFind('\\');
            if (slash <= 0)
            {
                break;
            }
            parent = parent.Left(slash);
            // For root "D:\Drv" and file "D:\Drv\x86\in\a.sys" this collects "D:\Drv\x86\in" and
            // "D:\Drv\x86", then stops at the root, which is added once after the loop.
            if (parent.GetLength() <= root.GetLength())
            {
                break;
            }
            folders.push_back(parent);
        }
    }
    if (!root.IsEmpty())
    {
        folders.push_back(root);
    }
    // Deepest first; RemoveDirectory refuses a folder that is not empty.
    std::sort(folders.begin(), folders.end(),
              [](const CString& a, const CString& b) { return a.GetLength() > b.GetLength(); });
    // A child's path is longer than its parent's, so children go first. The same folder may be
    // listed several times; the extra attempts simply fail and are ignored.
    for (const CString& folder : folders)
    {
        RemoveDirectoryA(folder);
    }
}
