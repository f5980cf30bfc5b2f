// A 32-bit uninstaller on 64-bit Windows sees the 32-bit registry view and a redirected system folder. These
// helpers reach the 64-bit side too; each call they need is looked up at run time, so the program still loads
// on systems that lack them, where they do nothing.
#pragma once

#include <windows.h>

bool IsRunningUnderWow64();

// Deletes a key of the 64-bit registry view (RegDeleteKeyExA with KEY_WOW64_64KEY).
LONG DeleteKeyIn64BitView(HKEY hRoot, LPCSTR pszSubKey);

// Turns file-system redirection off for the calling thread while it lives.
class CWow64RedirectionOff
{
  public:
    CWow64RedirectionOff();
    ~CWow64RedirectionOff();
    CWow64RedirectionOff(const CWow64RedirectionOff&) = delete;
    CWow64RedirectionOff& operator=(const CWow64RedirectionOff&) = delete;
    bool IsOff() const { return m_bOff; }

  private:
    PVOID m_pOldValue = nullptr;
    bool m_bOff = false;
};
