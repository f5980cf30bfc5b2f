#!/usr/bin/env python3
"""Checks the imports of a 32-bit image against each system the programs target.

check_imports.py OBJDUMP IMAGE

A call a system does not export at all keeps the image from loading there; a call it exports only as a stub
that fails (the 9x family's wide-character calls) loads but never works. Either is an error, except the
stubs listed in HARMLESS_STUBS with the reason the program does not depend on them.
"""
import re
import subprocess
import sys

# Calls of Windows XP and later (and msvcrt.dll of later systems).
_LATER_THAN_2000 = {
    "GetTickCount64", "AddVectoredExceptionHandler", "RemoveVectoredExceptionHandler",
    "InitializeConditionVariable", "SleepConditionVariableCS", "WakeConditionVariable", "WakeAllConditionVariable",
    "InitializeSRWLock", "AcquireSRWLockExclusive", "ReleaseSRWLockExclusive", "TryAcquireSRWLockExclusive",
    "GetSystemWow64DirectoryA", "GetSystemWow64DirectoryW", "IsWow64Process", "Wow64DisableWow64FsRedirection",
    "Wow64RevertWow64FsRedirection", "RegDeleteKeyExA", "RegDeleteKeyExW", "GetNativeSystemInfo",
    "FlsAlloc", "FlsFree", "FlsGetValue", "FlsSetValue", "AttachConsole", "GetModuleHandleExA",
    "GetModuleHandleExW", "SetDllDirectoryA", "SetDllDirectoryW", "InitOnceExecuteOnce",
    "_stat64", "_fstat64", "_wstat64", "_fseeki64", "_ftelli64", "_localtime64", "_time64", "_mktime64",
}
# Calls of Windows 2000 (or NT 4) that the 9x family does not export.
_NT_ONLY = {
    "GetFileSizeEx", "SetFilePointerEx", "TryEnterCriticalSection", "GetFileAttributesExA", "GetConsoleWindow",
    "CreateHardLinkA", "SignalObjectAndWait", "SwitchToThread", "VerifyVersionInfoA",
    "GetSystemWindowsDirectoryA",
}
# Wide-character calls the 9x family implements; its other ...W calls are stubs that fail.
_WIDE_ON_9X = {
    "MultiByteToWideChar", "WideCharToMultiByte", "lstrlenW", "GetTextExtentPoint32W", "TextOutW", "ExtTextOutW",
    "MessageBoxW", "MessageBoxExW", "GetCharWidthW", "EnumResourceLanguagesW", "FindResourceW",
    "FindResourceExW",
}
# Calls the 9x family exports as stubs that fail, besides wide-character ones.
_STUBS_9X = {"OpenProcessToken", "LookupPrivilegeValueA", "AdjustTokenPrivileges", "GetTokenInformation",
             "CreateRemoteThread", "VirtualAllocEx", "VirtualFreeEx"}
# System DLLs whose ...W calls count as wide-character calls.
_SYSTEM_DLLS = {"KERNEL32.DLL", "USER32.DLL", "GDI32.DLL", "ADVAPI32.DLL", "SHELL32.DLL", "SETUPAPI.DLL"}

# What each target system lacks: "missing" keeps the image from loading, "stub" loads and fails.
SYSTEMS = [
    ("Windows 98", {"missing": _LATER_THAN_2000 | _NT_ONLY, "stub": _STUBS_9X, "wide_stubs": True}),
    ("Windows 98 SE", {"missing": _LATER_THAN_2000 | _NT_ONLY, "stub": _STUBS_9X, "wide_stubs": True}),
    ("Windows Me", {"missing": _LATER_THAN_2000 | _NT_ONLY, "stub": _STUBS_9X, "wide_stubs": True}),
    ("Windows 2000", {"missing": _LATER_THAN_2000, "stub": set(), "wide_stubs": False}),
]
# Stubs a program may import because it does not depend on them, and why.
HARMLESS_STUBS = {
    "OpenProcessToken": "the restart privilege: the 9x family needs none, ExitWindowsEx works without it",
    "LookupPrivilegeValueA": "the restart privilege (as OpenProcessToken)",
    "AdjustTokenPrivileges": "the restart privilege (as OpenProcessToken)",
}


def imports(objdump, image):
    """The (DLL, call) pairs an image imports, read with objdump -p."""
    dump = subprocess.run([objdump, "-p", image], check=True, capture_output=True, text=True).stdout
    pairs = []
    dll = None
    for line in dump.splitlines():
        m = re.match(r"^\s*DLL Name:\s*(\S+)", line)
        if m:
            dll = m.group(1).upper()
            continue
        m = re.match(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", line)
        if m and dll:
            pairs.append((dll, m.group(1)))
        elif not line.strip():
            dll = None
    return pairs


def import_errors(pairs):
    """One message per import a target system lacks or only stubs."""
    errors = []
    for system, lacks in SYSTEMS:
        for dll, name in sorted(set(pairs)):
            if name in lacks["missing"]:
                errors.append("imports %s!%s, which %s does not export (the image does not load there)"
                              % (dll, name, system))
            elif name in HARMLESS_STUBS:
                continue
            elif name in lacks["stub"] or (lacks["wide_stubs"] and dll in _SYSTEM_DLLS and
                                           re.search(r"[a-z0-9]W$", name) and name not in _WIDE_ON_9X):
                errors.append("imports %s!%s, which %s has only as a stub that fails" % (dll, name, system))
    return errors


def main():
    objdump, image = sys.argv[1:3]
    pairs = imports(objdump, image)
    if not pairs:
        print("%s: no imports found" % image)
        return 1
    errors = import_errors(pairs)
    for e in errors:
        print("%s: %s" % (image, e))
    if not errors:
        print("%s: %d imports, all present on %s" % (image, len(pairs), ", ".join(s for s, _ in SYSTEMS)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
