// Exceptions of the framework.
#include "afxwin.h"

#include <cstdio>
#include <cstring>

namespace
{
// Turns failures into exception objects and those into text for the user. The throw functions
// create the object on the heap; a handler calls ReportError, which asks the virtual
// GetErrorMessage for the text, and then Delete. File errors pass through two tables:
// OsErrorToException reduces a Win32 code to a cause, and CFileException::GetErrorMessage builds a
// sentence from that cause and the file name. The derived classes hand their text to this helper,
// which cuts it to nMaxError - 1 characters plus the terminator and still returns TRUE.
BOOL CopyMessage(LPCSTR text, LPSTR pszError, UINT nMaxError)
{
    if (!pszError || nMaxError == 0)
    {
        return FALSE;
    }
    lstrcpynA(pszError, text, int(nMaxError));
    return TRUE;
}
} // namespace

BOOL CException::GetErrorMessage(LPSTR pszError, UINT nMaxError, PUINT pnHelpContext) const
{
    if (pnHelpContext)
    {
        *pnHelpContext = 0;
    }
    if (pszError && nMaxError)
    {
        *pszError = '\0';
    }
    return FALSE;
}

// The exception's own text wins; nMessageID is used only when GetErrorMessage returns FALSE, and
// the fixed sentence only when that string is not given or cannot be loaded.
int CException::ReportError(UINT nType, UINT nMessageID) const
{
    char text[512];
    if (GetErrorMessage(text, sizeof text))
    {
        return AfxMessageBox(text, nType);
    }
    CString fallback;
    if (nMessageID == 0 || !fallback.LoadString(nMessageID))
    {
        fallback = "An unsupported operation was attempted.";
    }
    return AfxMessageBox(fallback, nType);
}

// The object may be gone after this call, so the caller must not touch it again. With
// m_bAutoDelete off, its owner has to free it.
void CException::Delete()
{
    if (m_bAutoDelete)
    {
        delete this;
    }
}

BOOL CMemoryException::GetErrorMessage(LPSTR pszError, UINT nMaxError, PUINT pnHelpContext) const
{
    if (pnHelpContext)
    {
        *pnHelpContext = 0;
    }
    return CopyMessage("Out of memory.", pszError, nMaxError);
}

BOOL CFileException::GetErrorMessage(LPSTR pszError, UINT nMaxError, PUINT pnHelpContext) const
{
    // Indexed by the cause enumeration, so the entries must keep its order, from none at 0 to
    // endOfFile at 14.
    static const char* const kCauses[] = {
        "No error occurred",
        "An unspecified error occurred while accessing",
        "was not found",
        "contains an invalid path",
        "could not be opened because there are too many open files",
        "Access to %s was denied",
        "An invalid file handle was associated with",
        "could not be removed because it is the current directory",
        "could not be created because the directory is full",
        "Seek failed on",
        "A hardware I/O error was reported while accessing",
        "A sharing violation occurred while accessing",
        "A locking violation occurred while accessing",
        "Disk full while accessing",
        "An attempt was made to access beyond the end of",
    };
    if (pnHelpContext)
    {
        *pnHelpContext = UINT(m_cause);
    }
    // Keeps the index inside the table: a cause of 99 is worded as genericException, while the
    // help context above still receives 99.
    const int cause = (m_cause >= none && m_cause <= endOfFile) ? m_cause : genericException;
    const char* name = m_strFileName.IsEmpty() ? "an unnamed file" : static_cast<LPCSTR>(m_strFileName);
    CString text;
    switch (cause)
    {
    case none:
        text = kCauses[none];
        text += '.';
        break;
    case fileNotFound:
    case badPath:
    case tooManyOpenFiles:
    case removeCurrentDir:
    case directoryFull:
        // The file name leads the sentence for these causes: fileNotFound with a.txt gives "a.txt
        // was not found."
        text.Format("%s %s.", name, kCauses[cause]);
        break;
    case accessDenied:
        // Here the name stands in the middle, so neither of the other two word orders fits.
        text.Format("Access to %s was denied.", name);
        break;
    default:
        // The name comes last: diskFull with a.txt gives "Disk full while accessing a.txt."
        text.Format("%s %s.", kCauses[cause], name);
        break;
    }
    return CopyMessage(text, pszError, nMaxError);
}

// Several system codes share one cause, so the mapping cannot be reversed; m_lOsError keeps the
// exact code. Codes not listed become genericException.
int CFileException::OsErrorToException(LONG lOsError)
{
    switch (lOsError)
    {
    case NO_ERROR:
        return none;
    case ERROR_FILE_NOT_FOUND:
        return fileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return badPath;
    case ERROR_TOO_MANY_OPEN_FILES:
        return tooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    // A target that already exists counts as denied access, since the causes have no value of
    // their own for it.
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return accessDenied;
    case ERROR_INVALID_HANDLE:
        return invalidFile;
    case ERROR_CURRENT_DIRECTORY:
        return removeCurrentDir;
    case ERROR_CANNOT_MAKE:
        return directoryFull;
    case ERROR_SEEK:
    case ERROR_NEGATIVE_SEEK:
        return badSeek;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
        return hardIO;
    case ERROR_SHARING_VIOLATION:
        return sharingViolation;
    case ERROR_LOCK_VIOLATION:
        return lockViolation;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return diskFull;
    case ERROR_HANDLE_EOF:
        return endOfFile;
    default:
        return genericException;
    }
}

void AFXAPI AfxThrowMemoryException()
{
    throw new CMemoryException;
}

// The caller passes a cause that is already translated; lOsError is stored beside it unchecked. A
// null file name is stored as an empty string and reported as "an unnamed file".
void AFXAPI AfxThrowFileException(int cause, LONG lOsError, LPCSTR pszFileName)
{
    throw new CFileException(cause, lOsError, pszFileName);
}
