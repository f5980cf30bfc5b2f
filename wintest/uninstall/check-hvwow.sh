#!/usr/bin/env bash
# Checks an HvWow.dll image: the expected PE kind (PE32 or PE32+), one export "HviIsWow64" at ordinal 1
# with an undecorated name, and one import only: GetSystemWow64DirectoryA from KERNEL32.
#   check-hvwow.sh OBJDUMP DLL PE32|PE32+
set -euo pipefail
objdump=$1 dll=$2 magic=$3
dump=$("$objdump" -p "$dll")
fail() { echo "check-hvwow: $dll: $*" >&2; exit 1; }

grep -Eq "^Magic[[:space:]]+[0-9a-f]+[[:space:]]+\(${magic//+/\\+}\)$" <<<"$dump" || fail "not $magic"
grep -q "Ordinal Base 1$" <<<"$dump" || fail "export ordinal base is not 1"
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -E '^\s+\[' || true)
[ "$(wc -l <<<"$exports")" -eq 1 ] || fail "expected one named export, got: $exports"
grep -Eq '^\s+\[\s*0\] HviIsWow64$' <<<"$exports" || fail "export is not the undecorated HviIsWow64: $exports"
grep -Eq '^\s+\[\s*0\] \+base\[\s*1\] ' <<<"$dump" || fail "HviIsWow64 is not at ordinal 1"
dlls=$(grep -E '^\s+DLL Name:' <<<"$dump" | awk '{print toupper($3)}')
[ "$dlls" = "KERNEL32.DLL" ] || fail "imports from: $dlls"
imports=$(sed -n '/DLL Name:/,/^$/p' <<<"$dump" | grep -Ev 'DLL Name|vma:|^$' | awk '{print $NF}')
[ "$imports" = "GetSystemWow64DirectoryA" ] || fail "imports: $imports"
echo "check-hvwow: $dll: $magic, HviIsWow64 @1, imports KERNEL32!GetSystemWow64DirectoryA only"
