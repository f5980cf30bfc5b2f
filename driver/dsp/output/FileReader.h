// Kernel file access of the filter-table loader (PASSIVE_LEVEL only).
#pragma once

#include <ntddk.h>

class CFileReader
{
  public:
    CFileReader() : m_hFile(nullptr), m_llPosition(0) {}
    ~CFileReader() { Close(); }

    // With bPrefix, "\SystemRoot\" goes before the name. bRead: open an existing file for shared reading;
    // otherwise create or overwrite it for writing. 1 on success; the position becomes 0.
    ULONG Open(PCSTR pszName, ULONG bPrefix, ULONG bRead);
    // Origin 0 the start, 1 the current position, 2 the end; returns the new position (-1 on failure).
    LONGLONG Seek(LONGLONG llOffset, ULONG ulOrigin);
    // 1 when the read succeeded; *pulRead says how many bytes came (fewer at the end of the file).
    ULONG Read(PVOID pBuffer, ULONG cb, PULONG pulRead);
    ULONG Close();

  private:
    HANDLE m_hFile;
    LONGLONG m_llPosition;
};
