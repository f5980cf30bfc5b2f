#!/usr/bin/env bash
# The 32-bit uninstaller must load and work on every target system down to Windows 98: no call a target
# system lacks or only stubs may be imported (the program looks later calls up at run time). The list of
# what each system lacks is wintest/common/check_imports.py.
#   check-imports.sh OBJDUMP EXE
set -euo pipefail
exec python3 "$(dirname "$0")/../common/check_imports.py" "$1" "$2"
