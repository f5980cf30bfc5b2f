// CFileFind.
#include "afx.h"

#include <algorithm>

// Walks the files that match a pattern, reading one match ahead. FindFile fetches the first match
// into m_found, but the getters return empty values until FindNextFile has moved it to m_current.
// With matches a and b, the first FindNextFile selects a and returns TRUE, the second selects b
// and returns FALSE, so callers must use the entry before they test the result. The folder is kept
// separately because the system returns bare file names.
BOOL CFileFind::FindFile(LPCSTR pszName, DWORD)
{
    Close();
    CString pattern = (pszName && *pszName) ? CString(pszName) : CString("*.*");
    const int slash = std::max(pattern.ReverseFind('\\'), pattern.ReverseFind('/'));
    if (slash >= 0)
    {
        m_strRoot = pattern.Left(slash);
    }
    else
    {
        char cwd[MAX_PATH];
        const DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
        m_strRoot = (n > 0 && n < sizeof cwd) ? CString(cwd) : CString();
        if (m_strRoot.GetLength() > 0 && m_strRoot[m_strRoot.GetLength() - 1] == '\\')
        {
            m_strRoot = m_strRoot.Left(m_strRoot.GetLength() - 1);
        }
    }

    m_hFind = FindFirstFileA(pattern, &m_found);
    if (m_hFind == INVALID_HANDLE_VALUE)
    {
        m_strRoot.Empty();
        return FALSE;
    }
    m_bHaveNext = TRUE;
    return TRUE;
}

BOOL CFileFind::FindNextFile()
{
    // A call past the last match leaves m_current as it was.
    if (m_hFind == INVALID_HANDLE_VALUE || !m_bHaveNext)
    {
        return FALSE;
    }
    m_current = m_found;
    m_bHaveCurrent = TRUE;
    // The end of the list and a read error both end the search here.
    m_bHaveNext = ::FindNextFileA(m_hFind, &m_found);
    return m_bHaveNext;
}

// m_strRoot survives, but the entry getters return empty values afterwards.
void CFileFind::Close()
{
    if (m_hFind != INVALID_HANDLE_VALUE)
    {
        FindClose(m_hFind);
        m_hFind = INVALID_HANDLE_VALUE;
    }
    m_bHaveNext = FALSE;
    m_bHaveCurrent = FALSE;
}

CString CFileFind::GetFileName() const
{
    return m_bHaveCurrent ? CString(m_current.cFileName) : CString();
}

CString CFileFind::GetFilePath() const
{
    if (!m_bHaveCurrent)
    {
        return CString();
    }
    // The root has no trailing backslash: C:\*.txt leaves C: and yields C:\a.txt.
    return m_strRoot.IsEmpty() ? CString(m_current.cFileName) : m_strRoot + "\\" + m_current.cFileName;
}

ULONGLONG CFileFind::GetLength() const
{
    return m_bHaveCurrent ? (ULONGLONG(m_current.nFileSizeHigh) << 32) | m_current.nFileSizeLow : 0;
}

BOOL CFileFind::MatchesMask(DWORD dwMask) const
{
    // One shared bit is enough; dwMask need not match completely.
    return m_bHaveCurrent && (m_current.dwFileAttributes & dwMask) != 0;
}

BOOL CFileFind::IsDots() const
{
    if (!m_bHaveCurrent || !IsDirectory())
    {
        return FALSE;
    }
    const char* n = m_current.cFileName;
    // Compares whole names, so a folder called ..old does not count.
    return (n[0] == '.' && n[1] == '\0') || (n[0] == '.' && n[1] == '.' && n[2] == '\0');
}
