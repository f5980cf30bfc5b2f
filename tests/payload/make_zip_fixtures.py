#!/usr/bin/env python3
"""Makes the ZIP archives the payload tests extract, with Info-ZIP zip and Python's zipfile.

usage: make_zip_fixtures.py OUTPUT_FOLDER
"""
import io
import os
import random
import shutil
import subprocess
import sys
import zipfile


def tree(root):
    """A small tree with nested folders, an empty folder, binary and compressible files."""
    rng = random.Random(1234)
    files = {
        "readme.txt": b"Driver package\r\n" * 40,
        "DriverSetup.exe": bytes(rng.randrange(256) for _ in range(70000)),
        "INI/HvPHONE.ini": b"[General]\r\nIniVersion=7\r\n",
        "Driver/x86/hvphone.sys": bytes(rng.randrange(4) for _ in range(150000)),
        "Driver/x86/deep/er/still/file.bin": b"\x00" * 3 + b"\xff" * 5,
        "zero.bin": b"",
    }
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "Driver", "empty"), exist_ok=True)


class Unseekable(io.RawIOBase):
    """A write-only stream without seek or tell, so zipfile writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def info(name, system=3):
    zi = zipfile.ZipInfo(name, date_time=(2020, 5, 17, 12, 30, 0))
    zi.create_system = system
    zi.external_attr = 0o644 << 16
    return zi


def write_simple(path, members, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data, system in members:
            zi = info(name, system)
            zi.compress_type = method
            z.writestr(zi, data)


def flip_crc(src, dst):
    """Flips one byte of the first member's CRC in its local and central headers."""
    data = bytearray(open(src, "rb").read())
    first = data.index(b"PK\x03\x04")
    data[first + 14] ^= 0x5A
    central = data.index(b"PK\x01\x02")
    data[central + 16] ^= 0x5A
    open(dst, "wb").write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    src = os.path.join(out, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    tree(src)


    # Info-ZIP: stored, deflated (folder entries included), encrypted.
    subprocess.run(["zip", "-q", "-X", "-0", "-r", os.path.join(out, "infozip-stored.zip"), "."], cwd=src, check=True)
    subprocess.run(["zip", "-q", "-X", "-9", "-r", os.path.join(out, "infozip-deflated.zip"), "."], cwd=src, check=True)
    subprocess.run(["zip", "-q", "-X", "-r", "-P", "secret", os.path.join(out, "infozip-encrypted.zip"), "."],
                   cwd=src, check=True)

    # zipfile: data descriptors (members written through ZipFile.open on a stream without seek),
    # deflated and stored members.
    with open(os.path.join(out, "py-descriptors.zip"), "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
            for root, dirs, files in sorted(os.walk(src)):
                for name in sorted(files):
                    full = os.path.join(root, name)
                    rel = os.path.relpath(full, src).replace(os.sep, "/")
                    zi = info(rel)
                    zi.compress_type = zipfile.ZIP_STORED if name.endswith(".bin") else zipfile.ZIP_DEFLATED
                    with z.open(zi, "w") as w:
                        w.write(open(full, "rb").read())

    # Small archives that seed the fuzz test: deflated members with and without data descriptors.
    with open(os.path.join(out, "small-descriptors.zip"), "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in (("a/b.txt", b"abcabcabc" * 20), ("c.bin", bytes(range(64))), ("d/", b"")):
                with z.open(info(name), "w") as w:
                    w.write(data)
    write_simple(os.path.join(out, "small-deflated.zip"),
                 [("x.txt", b"hello hello hello hello", 3), ("y/z.txt", b"\x00" * 300, 3), ("e.txt", b"", 3)])

    # Backslash separators as a Windows tool writes them (unzip treats them as separators there too).
    write_simple(os.path.join(out, "py-backslash.zip"),
                 [("dir\\file.txt", b"hello\n", 0), ("dir\\sub\\f2.txt", b"x" * 1000, 0), ("top.txt", b"t", 0)])

    # Member paths that would leave the extraction folder, or name a device.
    bad = {
        "py-dotdot.zip": [("good.txt", b"g", 3), ("../x", b"escaped", 3)],
        "py-dotdot-deep.zip": [("a/b/../../../x", b"escaped", 3)],
        "py-drive.zip": [("C:/x", b"escaped", 3)],
        "py-drive-relative.zip": [("C:x", b"escaped", 3)],
        "py-absolute.zip": [("/tmp/x", b"escaped", 3)],
        "py-backslash-dotdot.zip": [("ok.txt", b"ok", 0), ("..\\x", b"escaped", 0)],
        "py-backslash-absolute.zip": [("\\x", b"escaped", 0)],
        "py-unc.zip": [("\\\\server\\share\\x", b"escaped", 0)],
        "py-device.zip": [("dir/CON.txt", b"device", 3)],
        "py-trailing-dots.zip": [(".. /x", b"escaped", 3)],
    }
    for name, members in bad.items():
        write_simple(os.path.join(out, name), members)

    # An archive without members.
    with zipfile.ZipFile(os.path.join(out, "py-empty.zip"), "w"):
        pass

    # An unknown compression method for this reader.
    write_simple(os.path.join(out, "py-bzip2.zip"), [("b.txt", b"bzip2 " * 100, 3)], zipfile.ZIP_BZIP2)

    # A flipped CRC byte and a file cut short.
    flip_crc(os.path.join(out, "infozip-deflated.zip"), os.path.join(out, "py-badcrc.zip"))
    data = open(os.path.join(out, "infozip-deflated.zip"), "rb").read()
    open(os.path.join(out, "py-truncated.zip"), "wb").write(data[: len(data) * 2 // 3])


if __name__ == "__main__":
    main()
