/*
 * Opens one file by path and reads it synchronously through the Zw calls. Open closes a file left
 * from before, builds the Unicode path and stores a kernel handle; Seek and Read then work on that
 * handle and on a byte position kept in the object. Without an open file Seek returns -1 and Read
 * returns 0.
 */
#include "FileReader.h"

#include <string.h>

ULONG CFileReader::Open(PCSTR pszName, ULONG bPrefix, ULONG bRead)
{
    PAGED_CODE();
    Close();
    if (!pszName)
    {
        return 0;
    }
    static const char kPrefix[] = "\\SystemRoot\\";
    CHAR szPath[260];
    SIZE_T cchPrefix = bPrefix ? sizeof(kPrefix) - 1 : 0;
    SIZE_T cchName = strlen(pszName);
    // The >= leaves room for the terminator: with the 12-character prefix a name of 247 characters
    // fits and one of 248 is refused.
    if (cchPrefix + cchName >= sizeof(szPath))
    {
        return 0;
    }
    memcpy(szPath, kPrefix, cchPrefix);
    memcpy(szPath + cchPrefix, pszName, cchName + 1);

    ANSI_STRING asPath;
    RtlInitAnsiString(&asPath, szPath);
    UNICODE_STRING usPath;
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&usPath, &asPath, TRUE)))
    {
        return 0;
    }
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &usPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    NTSTATUS status;
    if (bRead)
    {
        status = ZwCreateFile(&m_hFile, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr,
                              FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    }
    else
    {
        status = ZwCreateFile(&m_hFile, GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                              FILE_ATTRIBUTE_NORMAL, 0, FILE_OVERWRITE_IF,
                              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    }
    // The conversion allocated this buffer (TRUE above), so it is released before the result of
    // the open is looked at and neither path can leak it.
    RtlFreeUnicodeString(&usPath);
    if (!NT_SUCCESS(status))
    {
        m_hFile = nullptr;
        return 0;
    }
    m_llPosition = 0;
    return 1;
}

LONGLONG CFileReader::Seek(LONGLONG llOffset, ULONG ulOrigin)
{
    if (!m_hFile)
    {
        return -1;
    }
    LONGLONG llBase = 0;
    if (ulOrigin == 1)
    {
        llBase = m_llPosition;
    }
    else if (ulOrigin == 2)
    {
        FILE_STANDARD_INFORMATION info;
        IO_STATUS_BLOCK iosb;
        if (!NT_SUCCESS(ZwQueryInformationFile(m_hFile, &iosb, &info, sizeof(info), FileStandardInformation)))
        {
            return -1;
        }
        llBase = info.EndOfFile.QuadPart;
    }
    // Only a position before the start is refused. One beyond the end is accepted, and a Read
    // there reports 0 bytes.
    if (llBase + llOffset < 0)
    {
        return -1;
    }
    m_llPosition = llBase + llOffset;
    return m_llPosition;
}

ULONG CFileReader::Read(PVOID pBuffer, ULONG cb, PULONG pulRead)
{
    if (pulRead)
    {
        *pulRead = 0;
    }
    if (!m_hFile || !pBuffer)
    {
        return 0;
    }
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER liOffset;
    // The explicit offset makes the read start at m_llPosition, which is why Seek need not tell
    // the system about a move.
    liOffset.QuadPart = m_llPosition;
    NTSTATUS status = ZwReadFile(m_hFile, nullptr, nullptr, nullptr, &iosb, pBuffer, cb, &liOffset, nullptr);
    if (status == STATUS_END_OF_FILE)
    {
        return 1; // nothing more: a read of 0 bytes
    }
    if (!NT_SUCCESS(status))
    {
        return 0;
    }
    ULONG ulRead = static_cast<ULONG>(iosb.Information);
    // Advance by what arrived, not by cb: asking for 100 bytes with 40 left moves on by 40 and
    // still returns 1, so a caller that needs them all must compare *pulRead.
    m_llPosition += ulRead;
    if (pulRead)
    {
        *pulRead = ulRead;
    }
    return 1;
}

ULONG CFileReader::Close()
{
    if (m_hFile)
    {
        // Nothing to do when closing the file fails.
        ZwClose(m_hFile);
        m_hFile = nullptr;
    }
    return 1;
}
