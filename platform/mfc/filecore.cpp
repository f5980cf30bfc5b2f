// CFile.
#include "afx.h"

#include <algorithm>

namespace
{
// Wraps one Win32 file handle and turns failed system calls into CFileException pointers. Open
// stores the handle in m_hFile, the other operations use it, and Close or Abort resets it to
// INVALID_HANDLE_VALUE, which is what IsOpen tests. Most failures pass through this helper, which
// translates the system code and attaches the file name. Open itself reports through its result,
// and Abort ignores errors.
[[noreturn]] void ThrowOsError(DWORD error, const CString& name)
{
    AfxThrowFileException(CFileException::OsErrorToException(LONG(error)), LONG(error), name);
}
} // namespace

CFile::CFile(LPCSTR pszFileName, UINT nOpenFlags)
{
    // A local record collects the details from Open; the throw then builds a separate heap object
    // that the handler can Delete.
    CFileException error;
    if (!Open(pszFileName, nOpenFlags, &error))
    {
        AfxThrowFileException(error.m_cause, error.m_lOsError, error.m_strFileName);
    }
}

CFile::~CFile()
{
    if (IsOpen())
    {
        // Abort rather than Close, because Close can throw and an exception must not leave a
        // destructor.
        Abort();
    }
}

// A file that is already open is closed first, even if the new open then fails. The new name is
// kept in either case, so later exceptions carry it.
BOOL CFile::Open(LPCSTR pszFileName, UINT nOpenFlags, CFileException* pError)
{
    if (IsOpen())
    {
        Abort();
    }
    m_strFileName = pszFileName;

    DWORD access = 0;
    switch (nOpenFlags & 3)
    {
    case modeRead:
        access = GENERIC_READ;
        break;
    case modeWrite:
        access = GENERIC_WRITE;
        break;
    case modeReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
    default:
        access = GENERIC_READ;
        break;
    }

    DWORD share = 0;
    // These bits form one number, not separate flags. Values without a case leave share at 0,
    // which is exclusive access.
    switch (nOpenFlags & 0x70)
    {
    case shareCompat:
    case shareExclusive:
        share = 0;
        break;
    case shareDenyWrite:
        share = FILE_SHARE_READ;
        break;
    case shareDenyRead:
        share = FILE_SHARE_WRITE;
        break;
    case shareDenyNone:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break;
    default:
        break;
    }

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, (nOpenFlags & modeNoInherit) ? FALSE : TRUE};
    DWORD creation = OPEN_EXISTING;
    if (nOpenFlags & modeCreate)
    {
        // modeCreate alone empties an existing file; with modeNoTruncate the contents stay.
        // Without modeCreate the file must exist, and modeNoTruncate has no effect.
        creation = (nOpenFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
    }

    HANDLE h = (pszFileName && *pszFileName)
                   ? CreateFileA(pszFileName, access, share, &sa, creation, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE)
    {
        // For a null or empty name no system call was made, so the code is supplied here; it maps
        // to badPath.
        const DWORD err = (pszFileName && *pszFileName) ? GetLastError() : ERROR_INVALID_NAME;
        if (pError)
        {
            pError->m_lOsError = LONG(err);
            pError->m_cause = CFileException::OsErrorToException(LONG(err));
            pError->m_strFileName = pszFileName;
        }
        return FALSE;
    }
    m_hFile = h;
    return TRUE;
}

// May return less than nCount; at the end of a disk file it returns 0 without throwing.
UINT CFile::Read(void* pBuffer, UINT nCount)
{
    if (!IsOpen())
    {
        AfxThrowFileException(CFileException::invalidFile, ERROR_INVALID_HANDLE, m_strFileName);
    }
    if (nCount == 0)
    {
        return 0;
    }
    DWORD got = 0;
    if (!ReadFile(m_hFile, pBuffer, nCount, &got, nullptr))
    {
        ThrowOsError(GetLastError(), m_strFileName);
    }
    return UINT(got);
}

void CFile::Write(const void* pBuffer, UINT nCount)
{
    if (!IsOpen())
    {
        AfxThrowFileException(CFileException::invalidFile, ERROR_INVALID_HANDLE, m_strFileName);
    }
    if (nCount == 0)
    {
        return;
    }
    DWORD put = 0;
    if (!WriteFile(m_hFile, pBuffer, nCount, &put, nullptr))
    {
        ThrowOsError(GetLastError(), m_strFileName);
    }
    // A short write counts as a full disk: 1024 of 4096 bytes written throws diskFull, and those
    // 1024 bytes stay in the file.
    if (put < nCount)
    {
        AfxThrowFileException(CFileException::diskFull, ERROR_DISK_FULL, m_strFileName);
    }
}

// SetFilePointer and GetFileSize with their high parts: the *Ex forms are missing on the 9x family.
ULONGLONG CFile::Seek(LONGLONG lOff, UINT nFrom)
{
    if (!IsOpen())
    {
        ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    }
    // The offset travels in two halves: 0x100000005 becomes high 1 and low 5. The shift keeps the
    // sign, so negative offsets work too.
    LONG high = LONG(lOff >> 32);
    // INVALID_SET_FILE_POINTER is also a valid low half, for example at position 0xFFFFFFFF.
    // Clearing the error first lets the test below tell the two apart.
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(m_hFile, LONG(lOff & 0xFFFFFFFF), &high, nFrom);
    const DWORD err = GetLastError();
    if (low == INVALID_SET_FILE_POINTER && err != NO_ERROR)
    {
        ThrowOsError(err, m_strFileName);
    }
    // The cast to DWORD stops a sign extension when the high half is widened; 1 and 5 give
    // 4294967301.
    return (ULONGLONG(DWORD(high)) << 32) | low;
}

ULONGLONG CFile::GetPosition() const
{
    if (!IsOpen())
    {
        ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    }
    LONG high = 0;
    SetLastError(NO_ERROR);
    // Moving by 0 bytes from the current position reads the position without changing it.
    const DWORD low = SetFilePointer(m_hFile, 0, &high, FILE_CURRENT);
    const DWORD err = GetLastError();
    if (low == INVALID_SET_FILE_POINTER && err != NO_ERROR)
    {
        ThrowOsError(err, m_strFileName);
    }
    return (ULONGLONG(DWORD(high)) << 32) | low;
}

ULONGLONG CFile::GetLength() const
{
    if (!IsOpen())
    {
        ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    }
    DWORD high = 0;
    // A length whose low half is 0xFFFFFFFF looks like the failure value, hence the same check as
    // in Seek.
    SetLastError(NO_ERROR);
    const DWORD low = GetFileSize(m_hFile, &high);
    const DWORD err = GetLastError();
    if (low == INVALID_FILE_SIZE && err != NO_ERROR)
    {
        ThrowOsError(err, m_strFileName);
    }
    return (ULONGLONG(high) << 32) | low;
}

// On a closed file this does nothing, unlike Read and Write, which throw.
void CFile::Flush()
{
    if (IsOpen() && !FlushFileBuffers(m_hFile))
    {
        ThrowOsError(GetLastError(), m_strFileName);
    }
}

void CFile::Close()
{
    if (!IsOpen())
    {
        return;
    }
    const BOOL ok = CloseHandle(m_hFile);
    const DWORD err = GetLastError();
    // Reset before any throw, so the destructor does not close the handle a second time; the error
    // code was saved above.
    m_hFile = INVALID_HANDLE_VALUE;
    if (!ok)
    {
        ThrowOsError(err, m_strFileName);
    }
}

void CFile::Abort()
{
    if (IsOpen())
    {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

CString CFile::GetFileName() const
{
    // The later of the two separators counts: C:/data\log.txt gives log.txt. With no separator
    // both searches yield -1, and Mid(0) returns the whole name.
    const int slash = std::max(m_strFileName.ReverseFind('\\'), m_strFileName.ReverseFind('/'));
    return m_strFileName.Mid(slash + 1);
}

void AFXAPI CFile::Remove(LPCSTR pszFileName)
{
    if (!DeleteFileA(pszFileName))
    {
        ThrowOsError(GetLastError(), pszFileName);
    }
}

// The exception names the old file, even when the new name caused the failure.
void AFXAPI CFile::Rename(LPCSTR pszOldName, LPCSTR pszNewName)
{
    if (!MoveFileA(pszOldName, pszNewName))
    {
        ThrowOsError(GetLastError(), pszOldName);
    }
}
