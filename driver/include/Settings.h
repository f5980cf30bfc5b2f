// The settings store (registry values under the driver key's Settings subkey) and the small shared helpers:
// OS classification, the port class compatibility record and the text widener.
#pragma once

#include <ntddk.h>

#include "OsClass.h"

#define SETTING_READ 1
#define SETTING_WRITE 2

// Reads or writes one value under Settings (or Settings\Subkey). Type REG_SZ, REG_BINARY or REG_DWORD.
// A read copies the stored bytes to the start of the buffer and leaves the rest as the caller preset it; an
// absent value, or one longer than the buffer, leaves the whole buffer untouched.
NTSTATUS AccessSettingEx(PDEVICE_OBJECT DeviceObject, ULONG ulOperation, PCWSTR pwszSubkey,
                         PCWSTR pwszValueName, ULONG ulType, PVOID pData, ULONG ulSize);

// AccessSettingEx without a subkey, as REG_BINARY. The caller fills its buffer with the preset first.
NTSTATUS AccessSetting(PDEVICE_OBJECT DeviceObject, ULONG ulOperation, PVOID pData, ULONG ulSize,
                       PCWSTR pwszValueName);

// Whether an absolute registry key can be opened for reading.
NTSTATUS ReadRegistryValue(PCWSTR pwszKeyPath);

// Forgets the cached OS class and compatibility record (a new driver load).
void ResetOsClassCache();

struct COMPATIBILITY_INFO
{
    ULONG OsClass;
    ULONG WorkaroundLevel;
    ULONG PortClsVersion;
};

// The port class version (IPortClsVersion), or 0.
ULONG GetPortClsVersion();

// Computed on the first call and cached for the driver's life.
const COMPATIBILITY_INFO& GetCompatibilityInfo();

// Widens an ANSI text into UTF-16 units (low byte = the character). The buffer is zeroed first; a terminator
// exists when the buffer has a whole unit beyond the text.
NTSTATUS AnsiToWide(const char* pszText, WCHAR* pwszBuffer, ULONG cbBuffer);
