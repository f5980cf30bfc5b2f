#!/usr/bin/env bash
# Builds the i686 deliverables (preset win32: this machine cannot run them), inspects LARKVOICE's image,
# checks the uninstaller's imports, and shows that the import check catches a call the oldest target lacks.
# check-i686.sh SOURCE_DIR
set -euo pipefail
cd "$1"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs" --target LARKVOICE hvfonerm >/dev/null
python3 wintest/setup/check_image.py i686-w64-mingw32-objdump i686-w64-mingw32-windres build/win32/LARKVOICE.exe PE32
python3 wintest/common/check_imports.py i686-w64-mingw32-objdump build/win32/uninstall/hvfonerm.exe

# A program that imports a call Windows 98 does not export and one it only stubs must fail the check.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cpp" <<'C'
#include <windows.h>
int WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR c, int d)
{
    LARGE_INTEGER size;
    HANDLE file = CreateFileW(L"x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return GetFileSizeEx(file, &size);
}
C
i686-w64-mingw32-g++-win32 -O2 -mwindows -o "$probe/probe.exe" "$probe/probe.cpp"
if out=$(python3 wintest/common/check_imports.py i686-w64-mingw32-objdump "$probe/probe.exe"); then
  echo "check-i686: the import check passed an image that imports GetFileSizeEx and CreateFileW" >&2
  exit 1
fi
for want in "KERNEL32.DLL!GetFileSizeEx, which Windows 98 does not export" \
            "KERNEL32.DLL!CreateFileW, which Windows 98 has only as a stub"; do
  if ! grep -qF "$want" <<<"$out"; then
    echo "check-i686: the import check did not report \"$want\":" >&2
    echo "$out" >&2
    exit 1
  fi
done
echo "check-i686: the import check refuses a deliberately added GetFileSizeEx and CreateFileW"
