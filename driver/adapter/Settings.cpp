// The settings store, OS classification, the port class compatibility record and the text widener.
#include "Settings.h"

#include "SettingNames.h"
#include "PoolTag.h"

#include <portcls.h>

namespace
{

const ULONG kTagSettings = PoolTag("Wdm ");

// Filled on the first call at PASSIVE_LEVEL, then read by DPC paths (floating-point save).
volatile LONG g_lOsClass = 0;
// True means the record below is filled. GetCompatibilityInfo stores the record first and this
// flag after it.
bool g_bCompatibilityKnown = false;
COMPATIBILITY_INFO g_CompatibilityInfo = {};

// NewSubKey opens the key or creates it when it is missing, so even a read can leave a new empty
// key behind. On success the caller owns the reference in *ppKey and must release it.
NTSTATUS OpenSubKey(PREGISTRYKEY pParent, PCWSTR pwszName, PREGISTRYKEY* ppKey)
{
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, pwszName);
    OBJECT_ATTRIBUTES ObjectAttributes;
    InitializeObjectAttributes(&ObjectAttributes, &usName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    ULONG ulDisposition = 0;
    return pParent->NewSubKey(ppKey, nullptr, KEY_ALL_ACCESS, &ObjectAttributes, REG_OPTION_NON_VOLATILE,
                              &ulDisposition);
}

// Reads through a temporary buffer, because the query puts a header in front of the data. A value
// shorter than ulSize succeeds and leaves the rest of pData as it was, and the stored length is
// not reported, so callers should preset their data.
NTSTATUS ReadValue(PREGISTRYKEY pKey, PCWSTR pwszValueName, PVOID pData, ULONG ulSize)
{
    // The partial-information header followed by room for the data.
    const ULONGLONG ullQuery = ULONGLONG(ulSize) + 16;
    // The sum is 64-bit so that a size near 4 GB is refused here; in 32 bits 0xFFFFFFF8 + 16 would
    // wrap to an 8-byte allocation.
    if (ullQuery > MAXULONG)
    {
        return STATUS_UNSUCCESSFUL;
    }
    PKEY_VALUE_PARTIAL_INFORMATION pInfo = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, SIZE_T(ullQuery), kTagSettings));
    if (!pInfo)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, pwszValueName);
    ULONG cbResult = 0;
    NTSTATUS ntStatus =
        pKey->QueryValueKey(&usName, KeyValuePartialInformation, pInfo, ULONG(ullQuery), &cbResult);
    if (ntStatus == STATUS_BUFFER_OVERFLOW || ntStatus == STATUS_BUFFER_TOO_SMALL)
    {
        ntStatus = STATUS_UNSUCCESSFUL; // the stored value is longer than the caller's buffer
    }
    else if (NT_SUCCESS(ntStatus))
    {
        // The query can succeed with too much data, since the data starts 12 bytes into the
        // structure while 16 were added. With ulSize = 4 there is room for 8 bytes, so a 6-byte
        // value arrives whole and has to be refused before the copy.
        if (pInfo->DataLength > ulSize)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        else
        {
            RtlCopyMemory(pData, pInfo->Data, pInfo->DataLength);
        }
    }
    ExFreePoolWithTag(pInfo, kTagSettings);
    return ntStatus;
}

} // namespace

// Walks from the driver key to its Settings subkey and on to pwszSubkey if one is given, then
// reads or writes one value there. Each step runs only if the one before it succeeded. A read
// checks ulType against the three accepted types but does not compare it with the stored type.
NTSTATUS AccessSettingEx(PDEVICE_OBJECT DeviceObject, ULONG ulOperation, PCWSTR pwszSubkey,
                         PCWSTR pwszValueName, ULONG ulType, PVOID pData, ULONG ulSize)
{
    PAGED_CODE();
    if (ulType != REG_SZ && ulType != REG_BINARY && ulType != REG_DWORD)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // A null pData is accepted only together with a size of 0.
    if ((ulOperation != SETTING_READ && ulOperation != SETTING_WRITE) || (!pData && ulSize))
    {
        return STATUS_INVALID_PARAMETER;
    }

    PREGISTRYKEY pDriverKey = nullptr;
    PREGISTRYKEY pSettingsKey = nullptr;
    PREGISTRYKEY pSubKey = nullptr;
    NTSTATUS ntStatus = PcNewRegistryKey(&pDriverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS,
                                         DeviceObject, nullptr, nullptr, 0, nullptr);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = OpenSubKey(pDriverKey, SETTINGS_SUBKEY, &pSettingsKey);
    }
    if (NT_SUCCESS(ntStatus) && pwszSubkey)
    {
        ntStatus = OpenSubKey(pSettingsKey, pwszSubkey, &pSubKey);
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Without a subkey name the value lives directly under Settings.
        PREGISTRYKEY pKey = pSubKey ? pSubKey : pSettingsKey;
        if (ulOperation == SETTING_READ)
        {
            ntStatus = ReadValue(pKey, pwszValueName, pData, ulSize);
        }
        else
        {
            UNICODE_STRING usName;
            RtlInitUnicodeString(&usName, pwszValueName);
            ntStatus = pKey->SetValueKey(&usName, ulType, pData, ulSize);
        }
    }
    // Success and failure both come through here; the pointers start as null, so just the keys
    // that were opened are released, innermost first.
    if (pSubKey)
    {
        pSubKey->Release();
    }
    if (pSettingsKey)
    {
        pSettingsKey->Release();
    }
    if (pDriverKey)
    {
        pDriverKey->Release();
    }
    return ntStatus;
}

// Shorthand for a REG_BINARY value directly under Settings. The name comes last here, after the
// data and size, unlike in AccessSettingEx.
NTSTATUS AccessSetting(PDEVICE_OBJECT DeviceObject, ULONG ulOperation, PVOID pData, ULONG ulSize,
                       PCWSTR pwszValueName)
{
    return AccessSettingEx(DeviceObject, ulOperation, nullptr, pwszValueName, REG_BINARY, pData, ulSize);
}

// Reads no value: it opens the key and closes it again, so the status tells whether the key exists
// and can be read.
NTSTATUS ReadRegistryValue(PCWSTR pwszKeyPath)
{
    PAGED_CODE();
    UNICODE_STRING usPath;
    RtlInitUnicodeString(&usPath, pwszKeyPath);
    OBJECT_ATTRIBUTES ObjectAttributes;
    InitializeObjectAttributes(&ObjectAttributes, &usPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE hKey = nullptr;
    const NTSTATUS ntStatus = ZwOpenKey(&hKey, KEY_READ, &ObjectAttributes);
    if (NT_SUCCESS(ntStatus))
    {
        // Nothing to do when closing the key fails.
        ZwClose(hKey);
    }
    return ntStatus;
}

// Classes 1 to 4 run from the newest WDM version to the oldest, and 5 is a port class without port
// events. The answer is cached, with 0 meaning not yet known.
ULONG GetOsClass()
{
    // Read on every floating-point save: a plain read of the word, not a locked exchange.
    const ULONG ulCached = ULONG(ReadNoFence(&g_lOsClass));
    if (ulCached)
    {
        return ulCached;
    }
    // Stays 0 if the port cannot be created, and the WDM version alone then decides.
    ULONG ulClass = 0;
    PPORT pPort = nullptr;
    if (NT_SUCCESS(PcNewPort(&pPort, CLSID_PortWaveCyclic)))
    {
        PVOID pEvents = nullptr;
        if (NT_SUCCESS(pPort->QueryInterface(IID_IPortEvents, &pEvents)) && pEvents)
        {
            // Only the presence of the interface matters, so its reference is dropped at once.
            static_cast<PUNKNOWN>(pEvents)->Release();
        }
        else
        {
            ulClass = 5; // the oldest port class
        }
        pPort->Release();
    }
    if (!ulClass)
    {
        // The call is true for the asked version and all older ones, so the newest must be tested
        // first. A system at 1.10 fails 0x20, passes 0x10 and gets class 2; testing 0x05 first
        // would make it class 3.
        if (IoIsWdmVersionAvailable(1, 0x20))
        {
            ulClass = 1;
        }
        else if (IoIsWdmVersionAvailable(1, 0x10))
        {
            ulClass = 2;
        }
        else if (IoIsWdmVersionAvailable(1, 0x05))
        {
            ulClass = 3;
        }
        else
        {
            ulClass = 4; // WDM 1.00, and any system that reports less
        }
    }
    // Stored once the class is final, so a concurrent reader sees either 0 or a finished answer.
    InterlockedExchange(&g_lOsClass, LONG(ulClass));
    return ulClass;
}

// Replaces the cached class, which also steers the choice of floating-point save routine; 0 makes
// the next GetOsClass detect again. A compatibility record that is already filled keeps its old
// class until ResetOsClassCache clears it.
VOID SetOsClassForTest(ULONG OsClass)
{
    InterlockedExchange(&g_lOsClass, LONG(OsClass));
}

void ResetOsClassCache()
{
    InterlockedExchange(&g_lOsClass, 0);
    g_bCompatibilityKnown = false;
    g_CompatibilityInfo = {};
}

// Returns 0 whenever the port or its version interface is unavailable, so 0 stands for unknown.
ULONG GetPortClsVersion()
{
    PPORT pPort = nullptr;
    if (!NT_SUCCESS(PcNewPort(&pPort, CLSID_PortWaveCyclic)))
    {
        return 0;
    }
    PVOID pVersion = nullptr;
    const NTSTATUS ntStatus = pPort->QueryInterface(IID_IPortClsVersion, &pVersion);
    // The version interface holds its own reference, so the port can go before the version is
    // read.
    pPort->Release();
    if (!NT_SUCCESS(ntStatus) || !pVersion)
    {
        return 0;
    }
    PPORTCLSVERSION pPortClsVersion = static_cast<PPORTCLSVERSION>(pVersion);
    const ULONG ulVersion = pPortClsVersion->GetVersion();
    pPortClsVersion->Release();
    return ulVersion;
}

// Works the record out once and then returns the same global by reference. Class 3 gets level 1
// with port class version 7 only. Class 4 gets level 3 from version 6 up, 2 for version 3, and
// otherwise 1 if either of the two update keys opens. Everything else stays at 0.
const COMPATIBILITY_INFO& GetCompatibilityInfo()
{
    if (g_bCompatibilityKnown)
    {
        return g_CompatibilityInfo;
    }
    COMPATIBILITY_INFO Info = {};
    Info.OsClass = GetOsClass();
    Info.PortClsVersion = GetPortClsVersion();
    if (Info.OsClass == 3)
    {
        Info.WorkaroundLevel = Info.PortClsVersion == 7 ? 1 : 0;
    }
    else if (Info.OsClass == 4)
    {
        if (Info.PortClsVersion >= 6)
        {
            Info.WorkaroundLevel = 3;
        }
        else if (Info.PortClsVersion == 3)
        {
            Info.WorkaroundLevel = 2;
        }
        else if (NT_SUCCESS(
                     ReadRegistryValue(SETTING_TEXT("\\Registry\\Machine\\Software\\Microsoft\\Windows\\"
                                                    "CurrentVersion\\Setup\\Updates\\W98.SE\\UPD269601"))) ||
                 NT_SUCCESS(
                     ReadRegistryValue(SETTING_TEXT("\\Registry\\Machine\\Software\\Microsoft\\Windows\\"
                                                    "CurrentVersion\\Setup\\Updates\\W98.SE\\UPD\\269601"))))
        {
            Info.WorkaroundLevel = 1;
        }
    }
    g_CompatibilityInfo = Info;
    g_bCompatibilityKnown = true;
    return g_CompatibilityInfo;
}

// cbBuffer counts bytes, not characters. The terminator comes from the zero fill behind the text:
// "abc" in a 10-byte buffer takes 6 bytes and leaves 4 zero bytes.
NTSTATUS AnsiToWide(const char* pszText, WCHAR* pwszBuffer, ULONG cbBuffer)
{
    if (!pszText || !pwszBuffer || !cbBuffer)
    {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG cch = 0;
    while (pszText[cch])
    {
        cch++;
    }
    // The constant makes the product 64-bit, so doubling a long length cannot wrap.
    if (ULONGLONG(cbBuffer) < 2ull * cch)
    {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(pwszBuffer, cbBuffer);
    for (ULONG i = 0; i < cch; i++)
    {
        // The UCHAR cast stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
        pwszBuffer[i] = WCHAR(UCHAR(pszText[i]));
    }
    return STATUS_SUCCESS;
}
