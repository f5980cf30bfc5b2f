#!/usr/bin/env bash
# The 32-bit uninstaller must load on Windows 98 and 2000: none of the calls that only later systems
# export may be imported (the program looks them up at run time), nor what msvcrt.dll lacks there.
#   check-imports.sh OBJDUMP EXE
set -euo pipefail
objdump=$1 exe=$2
later='^(RegDeleteKeyEx[AW]|IsWow64Process|Wow64DisableWow64FsRedirection|Wow64RevertWow64FsRedirection|GetSystemWow64Directory[AW]|GetTickCount64|AddVectoredExceptionHandler|RemoveVectoredExceptionHandler|TryEnterCriticalSection|InitializeSRWLock|AcquireSRWLockExclusive|ReleaseSRWLockExclusive|InitializeConditionVariable|SleepConditionVariableCS|WakeConditionVariable|WakeAllConditionVariable|_stat64|_fstat64|_wstat64|_fseeki64|_ftelli64)$'
found=$("$objdump" -p "$exe" | sed -n '/DLL Name:/,/^$/p' | grep -Ev 'DLL Name|vma:|^$' | awk '{print $NF}' |
        grep -E "$later" || true)
if [ -n "$found" ]; then
  echo "check-imports: $exe imports calls of later systems: $found" >&2
  exit 1
fi
