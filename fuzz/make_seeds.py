#!/usr/bin/env python3
"""Writes the checked-in seed inputs of the fuzz targets (fuzz/corpus/NAME/), in the layouts the targets
read. Run it again after a target's input layout changes."""
import io
import os
import struct
import sys
import zipfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


# The uninstaller's command line.
for i, line in enumerate([b"", b"SILENCE 1234", b"silence  77", b"FORCE#Brand#C:\\brand.ico", b"x FORCE#only",
                          b"FORCE SILENCE 5"]):
    put("cmdline", "line%d" % i, line)


# WAV files.
def wav(channels, rate, bits, frames, extensible=False, rf64=False, extra=b""):
    block = channels * bits // 8
    data = bytes((i * 37) & 0xFF for i in range(frames * block))
    if extensible:
        fmt = struct.pack("<HHIIHHHHI16s", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits,
                          (1 << channels) - 1, b"\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71")
    else:
        fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, bits)
    chunks = b"fmt " + u32(len(fmt)) + fmt + extra
    if rf64:
        ds64 = struct.pack("<QQQI", 4 + 8 + 28 + len(chunks) + 8 + len(data), len(data), frames, 0)
        return b"RF64" + u32(0xFFFFFFFF) + b"WAVE" + b"ds64" + u32(len(ds64)) + ds64 + chunks + b"data" + \
            u32(0xFFFFFFFF) + data
    body = b"WAVE" + chunks + b"data" + u32(len(data)) + data
    return b"RIFF" + u32(len(body)) + body


put("wav", "stereo16", wav(2, 48000, 16, 64))
put("wav", "mono8", wav(1, 8000, 8, 33))
put("wav", "six24ext", wav(6, 44100, 24, 16, extensible=True))
put("wav", "rf64", wav(2, 48000, 16, 32, rf64=True))
put("wav", "listbefore", wav(2, 22050, 16, 8, extra=b"LIST" + u32(5) + b"INFOx\x00"))

# The driver's WAV parser: the recorders' own layout, and what sox and ffmpeg write.
def recording(channels, rate, frames):
    block = 2 * channels
    data = bytes((i * 53) & 0xFF for i in range(frames * block))
    fmt = struct.pack("<HHIIHHHHI16s", 1, channels, rate, rate * block, block, 16, 22, 16, (1 << channels) - 1,
                      b"\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71")
    text = b"(C) HVPHONE handset 2026"
    listc = b"LIST" + u32(36) + b"INFO" + b"ICOP" + u32(24) + text
    return b"RIFF" + u32(104 + len(data)) + b"WAVE" + b"fmt " + u32(40) + fmt + b"data" + u32(len(data)) + data + \
        listc


put("wavefile", "recording48k", recording(2, 48000, 300))
put("wavefile", "recording8kmono", recording(1, 8000, 123))
put("wavefile", "sox8kmono", wav(1, 8000, 16, 50))
put("wavefile", "ffmpeg6ch", wav(6, 48000, 16, 20, extensible=True, extra=b"LIST" + u32(26) + b"INFOISFT" +
                                 u32(14) + b"Lavf59.27.100\x00"))
put("wavefile", "oddchunk", wav(2, 48000, 16, 10, extra=b"junk" + u32(3) + b"abc\x00"))


# ZIP archives.
def archive(members, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


put("zip", "deflated", archive([("Driver/x86/hvphone.sys", b"driver" * 40), ("readme.txt", b"hello\r\n"),
                               ("Driver/", b"")]))
put("zip", "stored", archive([("a.bin", b"abc"), ("sub/b.bin", b"\x00" * 20)], zipfile.ZIP_STORED))
put("zip", "dotdot", archive([("../evil.txt", b"x"), ("ok.txt", b"y")], zipfile.ZIP_STORED))
put("zip", "empty", archive([]))
# Two directory entries naming the same member.
one = archive([("one.bin", b"k" * 64)], zipfile.ZIP_STORED)
end = one.rindex(b"PK\x05\x06")
start = struct.unpack("<I", one[end + 16:end + 20])[0]
entry = one[start:end]
twice = one[:start] + entry + entry.replace(b"one.bin", b"two.bin") + \
    b"PK\x05\x06" + u32(0) + u16(2) + u16(2) + u32(2 * len(entry)) + u32(start) + u16(0)
put("zip", "overlap", twice)


# Payload chains: [data][len][name][len] ... [total][ini data][len][ini name][len] LARKVOICE.
def chain(entries, ini=(b"HvCust.dll", b"[DEVICE]\r\nPID=14\r\n")):
    out = b"MZ launcher image"
    total = 0
    for name, data in entries:
        out += data + u32(len(data)) + name + u32(len(name))
        total += len(data)
    out += u32(total) + ini[1] + u32(len(ini[1])) + ini[0] + u32(len(ini[0])) + b"LARKVOICE"
    return out


put("payload", "full", chain([(b"Ringtone.zip", archive([("ring.wav", b"RIFF")])),
                             (b"driver.zip", archive([("DriverSetup.exe", b"MZ"), ("INI/HvPHONE.ini", b"[x]")])),
                             (b"HvAp.dat", b"app"), (b"logo.ICO", b"icon"), (b"_SetupPackage.dat", b"setup")]))
put("payload", "iniOnly", chain([]))
put("payload", "badName", chain([(b"..\\x.dat", b"data")]))

# The settings file: hardware-id text, the plain file (u16 length first), the image with the embedded copy.
HWID = b"USB\\VID_ABCD&PID_000E&MI_00"
INI = (b"[VERSION]\r\nHALVORA=116\r\n[HALVORA]\r\n;; a comment\r\n"
       b"PCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = WDM_HVMARNDEF\r\n[WDM_HVMARNDEF]\r\n"
       b"User_NoneCPL = 0x00000001\r\nVmRecord = 0x00000001\r\nEqGain = 0x01, 0x02, 0x0000000A\r\n"
       b"Name = hello\r\n[WDM_HVMARNDEF:Sub]\r\nSpeakerConfig = 6\r\n")


def scrambled(text, before=32):
    header = b"IniLength=" + b"%010d" % len(text) + b"\r\n"
    return bytes((i * 131 + 7) & 0xFF for i in range(before)) + bytes(c ^ 0xA5 for c in header + text)


put("settings", "plain", bytes([len(HWID)]) + HWID + u16(len(INI)) + INI)
put("settings", "embedded", bytes([len(HWID)]) + HWID + u16(0) + scrambled(INI.replace(b"116", b"117")))
put("settings", "both", bytes([len(HWID)]) + HWID + u16(len(INI)) + INI + scrambled(INI.replace(b"116", b"200")))
put("settings", "lfonly", bytes([len(HWID)]) + HWID + u16(len(INI)) + INI.replace(b"\r\n", b"\n"))

# Registry settings: a byte for the handset, then {name index, type (0 binary, 1 dword, 2 text), length, data}.
NAMES = ["IniVersion", "OemLogo", "DisableCPL", "DisableAdvanced", "MaximumDevice", "MultiStreaming",
         "SpDigitalOut", "Dual2D", "MuteSubwoofer", "HeadphoneLRXchg", "SideRearXchg", "HeadphoneMuteRear",
         "AuxLineIn1NameAux", "TvTunerNameCD", "AuxInNameCD", "LineInNameCD", "HideCenterBass",
         "CutMsSpeaker", "ListenerMode", "SpeakerConfig", "CenterBassXchg", "FrontRearXchg",
         "HeadphonesAsRear", "GlobalReverb", "RoomSize", "EqEnable", "EqGain"]


def record(name, kind, data):
    return bytes([NAMES.index(name), kind, len(data)]) + data


for handset in range(5):
    put("registry", "defaults%d" % handset, bytes([handset]))
put("registry", "sixChannels", bytes([0]) + record("SpeakerConfig", 0, u32(6)) + record("EqEnable", 0, b"\x01") +
    record("EqGain", 0, b"".join(u32(0x30000 * i) for i in range(10))))
put("registry", "spdif", bytes([2]) + record("SpDigitalOut", 0, u32(16)) + record("GlobalReverb", 0, u32(5) + u32(2)))
put("registry", "wrongSizes", bytes([3]) + record("SpeakerConfig", 0, b"\x07") + record("EqGain", 0, b"\xff" * 41) +
    record("ListenerMode", 2, b"a\x00b\x00"))

# USB descriptors: handset, descriptor (0 configuration, 1 device, 2 string 50), edit (0 flip, 1 cut, 2 replace).
for handset in range(5):
    put("descriptors", "unedited%d" % handset, bytes([handset, 0, 0]))
put("descriptors", "cutConfiguration", bytes([0, 0, 1]) + u16(60))
put("descriptors", "flipTotal", bytes([1, 0, 0]) + u16(2) + b"\x01")
put("descriptors", "shortDevice", bytes([3, 1, 1]) + u16(8))
put("descriptors", "string50", bytes([4, 2, 2]) + b"\x08\x03\x0a\x00\x21\x00\x59\x00")


# Property and device-control requests: handset, then requests (see fuzz/properties.cpp).
def prop(item, flags, instance, value):
    return bytes([0]) + u16(item) + bytes([flags, len(instance)]) + instance + u16(len(value)) + value


def ioctl(code_choice, data, out):
    return bytes([3, code_choice]) + u16(len(data)) + data + u16(out)


requests = b"".join(prop(i, verb, u32(0), u32(0x10000)) for i in range(0, 40, 3) for verb in (0, 1, 2))
put("properties", "walk", bytes([0]) + requests)
put("properties", "pin", bytes([3]) + b"".join(prop(i, 4 | verb, b"", b"\x00" * 64) for i in range(40)
                                               for verb in (0, 1)))
put("properties", "ioctls", bytes([0]) + ioctl(0, u32(0x1234), 0) + ioctl(1, b"", 4) + ioctl(2, b"abcd", 16) +
    ioctl(3, u32(1), 8200) + ioctl(3, u32(2), 0))


# Filter tables (unscrambled, from the tables' offset; the first byte 0 has the target scramble them).
class Bits:
    def __init__(self):
        self.out = bytearray()
        self.bit = 0

    def put(self, value, bits):
        for k in range(bits):
            if self.bit == 0:
                self.out.append(0)
            if (value >> k) & 1:
                self.out[-1] |= 1 << self.bit
            self.bit = (self.bit + 1) & 7


def signed_width(v):
    n = 0 if v == 0 else 1
    while n and n < 32 and not (-(1 << (n - 1)) <= v <= (1 << (n - 1)) - 1):
        n += 1
    return n


def filter_block(room, rate, matrix=(), flags=0, kernel=None, width=16, scale=16, sends=(), bins=(), skip=0):
    """kernel(part) gives the 512 integers of each partition the flags call for, in the loader's order."""
    b = bytearray(71 + skip)
    b[0], b[9], b[10], b[11], b[12], b[13], b[69] = 2, room, rate, flags, width, scale, skip
    for k, v in enumerate(sends):
        b[14 + 2 * k:16 + 2 * k] = struct.pack("<h", v)
    for k, v in enumerate(bins):
        b[24 + 2 * k:26 + 2 * k] = struct.pack("<h", v)
    for k, v in enumerate(matrix):
        b[48 + 2 * k:50 + 2 * k] = struct.pack("<h", v)
    parts = (24 if flags & 1 else 0) + 4 * sum(n for f, n in ((2, 2), (4, 1), (8, 1), (16, 1)) if flags & f)
    w = Bits()
    for p in range(parts):
        h = kernel(p)
        for g in range(32):
            width_g = min(31, max(signed_width(v) for v in h[16 * g:16 * g + 16]))
            w.put(width_g, 5)
            bits = min(width_g, width)
            for v in h[16 * g:16 * g + 16]:
                w.put((v >> (width_g - bits)) & ((1 << bits) - 1), bits)
    b += w.out
    b[1:5] = u32(len(b))
    return bytes(b)


identity = (16384, 0, 8192, 8192, 0, 16384, 11585, 0, 0, 11585)
matrix_rooms = [filter_block(k, 0xFF, identity) for k in (1, 0, 4, 2, 3, 0, 4, 5, 6, 0, 4, 7, 8)]
put("filtertable", "matrixOnly", b"\x00" + b"".join(matrix_rooms))
tap = lambda p: [8192 if (p % 4 in (0, 3) and i == 3) else 0 for i in range(512)]
direct = [filter_block(1, r, identity, flags=0x02, kernel=tap) for r in (0, 1, 0xFF)]
put("filtertable", "directLR", b"\x00" + b"".join(direct + matrix_rooms[:10]))
decay = lambda p: [((i * 2654435761) % 4001 - 2000) >> (p % 12) for i in range(512)]
long_block = filter_block(1, 0, identity, flags=0x1F, kernel=decay, width=12, scale=17,
                          sends=(4096, 4096, 4096, 2048, 2048), bins=(512, 512, 256, 256, 128, 128, 64, 64, 32, 32, 16, 8),
                          skip=3)
put("filtertable", "longAndDirect", b"\x00" + long_block + b"".join(matrix_rooms[:12]))
put("filtertable", "storedShort", b"\x01" + bytes((i * 7) & 0xFF for i in range(100)))
