/*
 * Looks up the WOW64 calls by name at run time and falls back to a plain "no" or an error code
 * where Windows lacks them. The redirection object pairs its two calls through constructor and
 * destructor, so a scope bounds the change.
 */
#include "Wow64.h"

namespace
{

// T must match the export's exact signature, as the casts check nothing. GetModuleHandle adds no
// reference, so nothing is freed.
template <typename T> T Kernel32Proc(const char* pszName)
{
    HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    return hKernel ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(hKernel, pszName))) : nullptr;
}

} // namespace

bool IsRunningUnderWow64()
{
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    auto pfnIsWow64Process = Kernel32Proc<IsWow64ProcessFn>("IsWow64Process");
    BOOL bWow64 = FALSE;
    return pfnIsWow64Process && pfnIsWow64Process(GetCurrentProcess(), &bWow64) && bWow64;
}

LONG DeleteKeyIn64BitView(HKEY hRoot, LPCSTR pszSubKey)
{
    using RegDeleteKeyExAFn = LONG(WINAPI*)(HKEY, LPCSTR, REGSAM, DWORD);
    HMODULE hAdvapi = GetModuleHandleA("advapi32.dll");
    auto pfnDelete = hAdvapi ? reinterpret_cast<RegDeleteKeyExAFn>(
                                   reinterpret_cast<void*>(GetProcAddress(hAdvapi, "RegDeleteKeyExA")))
                             : nullptr;
    if (!pfnDelete)
        return ERROR_CALL_NOT_IMPLEMENTED;
    return pfnDelete(hRoot, pszSubKey, KEY_WOW64_64KEY, 0);
}

CWow64RedirectionOff::CWow64RedirectionOff()
{
    using DisableFn = BOOL(WINAPI*)(PVOID*);
    auto pfnDisable = Kernel32Proc<DisableFn>("Wow64DisableWow64FsRedirection");
    m_bOff = pfnDisable && pfnDisable(&m_pOldValue);
}

CWow64RedirectionOff::~CWow64RedirectionOff()
{
    using RevertFn = BOOL(WINAPI*)(PVOID);
    auto pfnRevert = Kernel32Proc<RevertFn>("Wow64RevertWow64FsRedirection");
    // Reverts only what the constructor turned off, as m_pOldValue has no meaning otherwise.
    if (m_bOff && pfnRevert)
        pfnRevert(m_pOldValue);
}
