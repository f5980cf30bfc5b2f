// The 9x family exports these wide-character calls only as stubs that fail. The compiler's runtime calls
// them (the semaphores behind its mutexes, the C library's look-up of its own module), so the 32-bit
// programs define the import entries themselves: the calls go to the ANSI forms, which every target system
// has, and the images import no wide-character call the oldest system lacks.
#include <windows.h>

namespace
{

// A wide name as ANSI in the system code page; false when it does not fit.
bool Narrow(LPCWSTR wide, char* out, int size)
{
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, out, size, nullptr, nullptr) > 0)
        return true;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

HANDLE WINAPI CreateSemaphoreAnsi(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum, LPCWSTR name)
{
    char ansi[MAX_PATH];
    if (name && !Narrow(name, ansi, sizeof ansi))
        return nullptr;
    return CreateSemaphoreA(attributes, initial, maximum, name ? ansi : nullptr);
}

HMODULE WINAPI GetModuleHandleAnsi(LPCWSTR name)
{
    char ansi[MAX_PATH];
    if (name && !Narrow(name, ansi, sizeof ansi))
        return nullptr;
    return GetModuleHandleA(name ? ansi : nullptr);
}

HMODULE WINAPI LoadLibraryAnsi(LPCWSTR name)
{
    char ansi[MAX_PATH];
    if (!name || !Narrow(name, ansi, sizeof ansi))
        return nullptr;
    return LoadLibraryA(ansi);
}

} // namespace

// The import entries the runtime calls through (i686 names: stdcall decoration, leading underscore).
extern "C" void* const hvImpCreateSemaphoreW __asm__("__imp__CreateSemaphoreW@16") =
    reinterpret_cast<void*>(&CreateSemaphoreAnsi);
extern "C" void* const hvImpGetModuleHandleW __asm__("__imp__GetModuleHandleW@4") =
    reinterpret_cast<void*>(&GetModuleHandleAnsi);
extern "C" void* const hvImpLoadLibraryW __asm__("__imp__LoadLibraryW@4") =
    reinterpret_cast<void*>(&LoadLibraryAnsi);
