// Helpers of the setup launcher, each with a pure form over its inputs for tests.
#pragma once

#include "afx.h"

#include <vector>

// Display name of a Windows version as GetVersionEx reports it; empty for one not in the table and for
// null (a failing GetVersionEx).
CString OsNameFromInfo(const OSVERSIONINFOA* pInfo);

// One of the 22 string-table languages for a system locale.
LANGID LanguageIdFromLcid(LCID lcid);

// "<drive>\Program Files\" for a Windows folder path; drive "C:" when the path has no backslash or begins
// with one.
CString ProgramFilesFolderFromWindowsFolder(LPCSTR pszWindowsFolder);

// Text after the last dot of a file name, as it is; empty when there is no dot.
CString FileExtensionOf(LPCSTR pszFileName);

// Removes a folder and everything below it; 1 when the folder itself was removed, else 0. Junctions and
// symbolic links below it are removed as links: the walk never descends into them.
int DeleteDirectoryTree(LPCSTR pszFolder);

// Removes what one run wrote below a folder: the listed files, then the listed folders and the folder
// itself, deepest first, each only when it is empty. Nothing that was there before is touched.
void RemoveWrittenFiles(const CString& strFolder, const std::vector<CString>& astrWritten);
