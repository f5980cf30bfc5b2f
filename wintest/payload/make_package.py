#!/usr/bin/env python3
"""Makes the members of a test package for the launcher: the package INI, the ring tones, the driver
package (Info-ZIP zip) holding the stand-in driver setup program, the application image and the
application's setup program.

usage: make_package.py OUTPUT_FOLDER FAKE_DRIVERSETUP.exe FAKE_MAINSETUP.exe
"""
import os
import shutil
import subprocess
import sys
import zipfile

INI = (
    "[DEVICE]\r\nPID=14\r\nVID=3468\r\n"
    "[CUSTOMER]\r\nInstallPath=Halvora\\LARKVOICE\\\r\n"
    "[ProductName]\r\nID1033=LARKVOICE Phone\r\n"
    "[APPLICATION]\r\nSkin=Blue\r\n"
)
SETTINGS = "[General]\r\nIniVersion=20070401\r\n[VID_0D8C&PID_000E]\r\nMasterVolume=80\r\n"


def main():
    out, driver_setup, main_setup = sys.argv[1:4]
    shutil.rmtree(out, ignore_errors=True)
    stage = os.path.join(out, "driver-stage")
    files = {
        "DriverSetup.exe": open(driver_setup, "rb").read(),
        "DriverSetup64.exe": open(driver_setup, "rb").read(),
        "HvWow.dll": b"MZ wow64 probe stand-in",
        "setup.bat": b"@echo off\r\nDriverSetup.exe ENVOKE SILENCE\r\n",
        "INI/HvPHONE.ini": SETTINGS.encode(),
        "Driver/hvphone.inf": b"; driver INF stand-in\r\n",
        "Driver/hvphone.sys": bytes(range(256)) * 64,
        "Driver/HVFONERM64.exe": b"MZ uninstaller stand-in",
    }
    for name, data in files.items():
        path = os.path.join(stage, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    subprocess.run(["zip", "-q", "-X", "-r", os.path.join(out, "driver.zip"), "."], cwd=stage, check=True)
    with zipfile.ZipFile(os.path.join(out, "Ringtone.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Ring01.wav", b"RIFF" + bytes(4000))
    with open(os.path.join(out, "HvCust.dll"), "wb") as f:
        f.write(INI.encode())
    with open(os.path.join(out, "HvAp.dat"), "wb") as f:
        f.write(b"MZ application image" + bytes(1000))
    shutil.copyfile(main_setup, os.path.join(out, "_SetupPackage.dat"))


if __name__ == "__main__":
    main()
