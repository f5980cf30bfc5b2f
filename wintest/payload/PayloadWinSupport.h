// Helpers of the payload tests under Wine.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "WineTestUtil.h"

namespace paywin
{
// A path of the build machine ("/work/...") as Wine's Z: drive sees it.
inline std::string HostPath(const std::string& strUnixPath)
{
    std::string strPath = "Z:" + strUnixPath;
    for (char& c : strPath)
        c = c == '/' ? '\\' : c;
    return strPath;
}

// The archives and source tree that make_zip_fixtures.py wrote at build time.
inline std::string Fixture(const std::string& strName)
{
    return HostPath(HV_BINARY_DIR "/payload-fixtures/") + strName;
}

// Relative path (with '/') -> contents, "<dir>" for folders.
inline void SnapshotInto(const std::string& strRoot, const std::string& strPrefix,
                         std::map<std::string, std::string>& tree)
{
    WIN32_FIND_DATAA found;
    HANDLE hFind = FindFirstFileA((strRoot + "\\*").c_str(), &found);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do
    {
        std::string strName = found.cFileName;
        if (strName == "." || strName == "..")
            continue;
        std::string strRelative = strPrefix + strName;
        std::string strFull = strRoot + "\\" + strName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        {
            tree[strRelative] = "<dir>";
            SnapshotInto(strFull, strRelative + "/", tree);
        }
        else
        {
            std::string strBytes;
            wintest::ReadFileBytes(strFull, &strBytes);
            tree[strRelative] = strBytes;
        }
    } while (FindNextFileA(hFind, &found));
    FindClose(hFind);
}

inline std::map<std::string, std::string> Snapshot(const std::string& strRoot)
{
    std::map<std::string, std::string> tree;
    SnapshotInto(strRoot, "", tree);
    return tree;
}
} // namespace paywin
