#!/usr/bin/env python3
"""Checks a built LARKVOICE image with the toolchain's own tools (objdump, windres).

check_image.py OBJDUMP WINDRES IMAGE FORMAT   (FORMAT: PE32 for i686, PE32+ for x86-64)

- the PE header: the format, a Windows GUI program;
- the imports: system DLLs only, nothing that has to ship beside the program; for i686, none that a
  target system lacks or only stubs (wintest/common/check_imports.py);
- the resources, read back with windres: the string table in all 22 languages with ids 1-4 and 6-8,
  string 6 "LARKVOICE" in every one, the progress dialog and the icon.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import check_imports  # noqa: E402

LANGIDS = [1026, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038, 1040, 1041, 1042,
           1043, 1044, 1045, 1048, 1049, 2052, 2070]
STRING_IDS = {1, 2, 3, 4, 6, 7, 8}
ALLOWED_DLLS = {"KERNEL32.DLL", "USER32.DLL", "GDI32.DLL", "ADVAPI32.DLL", "SHELL32.DLL", "SETUPAPI.DLL",
                "MSVCRT.DLL"}


def main():
    objdump, windres, image, fmt = sys.argv[1:5]
    errors = []
    header = subprocess.run([objdump, "-p", image], check=True, capture_output=True, text=True).stdout
    magic = {"PE32": "010b", "PE32+": "020b"}[fmt]
    if not re.search(r"^Magic\s+%s\s+\(%s\)" % (magic, re.escape(fmt)), header, re.M):
        errors.append("not a %s image" % fmt)
    if not re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", header, re.M):
        errors.append("not a Windows GUI program")
    dlls = {m.upper() for m in re.findall(r"^\s*DLL Name:\s*(\S+)", header, re.M)}
    if not dlls:
        errors.append("no imports found")
    for dll in sorted(dlls - ALLOWED_DLLS):
        errors.append("imports %s, which does not come with Windows" % dll)
    functions = set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", header, re.M))
    if not functions:
        errors.append("no imported functions found")
    if fmt == "PE32":
        errors += check_imports.import_errors(check_imports.imports(objdump, image))

    rc = subprocess.run([windres, "-i", image, "-O", "rc"], check=True, capture_output=True,
                        text=True, errors="replace").stdout
    tables = {}
    language = None
    in_table = False
    for line in rc.splitlines():
        m = re.match(r"^LANGUAGE (\d+), (\d+)", line)
        if m:
            language = int(m.group(1)) | (int(m.group(2)) << 10)
            continue
        if line.strip() == "STRINGTABLE":
            in_table = True
            tables.setdefault(language, {})
            continue
        if in_table and line.strip() == "END":
            in_table = False
            continue
        m = re.match(r"^\s+(\d+), L?\"(.*)\"$", line)
        if in_table and m:
            tables[language][int(m.group(1))] = m.group(2)
    if sorted(tables) != LANGIDS:
        errors.append("string tables for %s, want %s" % (sorted(tables), LANGIDS))
    for langid, strings in sorted(tables.items()):
        if set(strings) != STRING_IDS:
            errors.append("language %d has ids %s" % (langid, sorted(strings)))
        if strings.get(6) != "LARKVOICE":
            errors.append("language %d: string 6 is %r" % (langid, strings.get(6)))
    if tables.get(1033, {}).get(2) != "Install Begin":
        errors.append("English string 2 is %r" % tables.get(1033, {}).get(2))
    if not re.search(r"^102 DIALOGEX 0, 0, 319, 51", rc, re.M):
        errors.append("no progress dialog 102 of 319 x 51 units")
    if not re.search(r"^128 14 /\* RT_GROUP_ICON \*/", rc, re.M):
        errors.append("no icon 128")

    for e in errors:
        print("%s: %s" % (image, e))
    print("%d passed, %d failed" % (1 if not errors else 0, 1 if errors else 0))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
