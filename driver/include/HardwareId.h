// The device's identity parsed from its hardware ID.
#pragma once

#include <ntddk.h>

struct HARDWARE_ID
{
    USHORT VendorId;   // four hexadecimal digits after "VEN_" or "VID_"
    USHORT DeviceId;   // four hexadecimal digits after "DEV_" or "PID_"
    ULONG SubsystemId; // eight hexadecimal digits after "SUBSYS_"
};
typedef HARDWARE_ID* PHARDWARE_ID;

// Reads DevicePropertyHardwareID and parses its first string. Returns the status of the property read; the
// record stays zero when the ID cannot be read or has no vendor tag.
NTSTATUS ParseHardwareId(PDEVICE_OBJECT DeviceObject, HARDWARE_ID* pHardwareId);

// The parser on its own: an upper-cased, terminated UTF-16 string of at most cchText characters.
void ParseHardwareIdText(const WCHAR* pwszText, ULONG cchText, HARDWARE_ID* pHardwareId);
