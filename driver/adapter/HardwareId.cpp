// The hardware ID parser: vendor, device and subsystem ids of the first string of DevicePropertyHardwareID.
#include "HardwareId.h"
#include "PoolTag.h"

#include <portcls.h>

namespace
{

const ULONG kTagHardwareId = PoolTag("Wdm ");
// 1023 characters and a terminator; the buffer itself has room for one more unit, left zero.
const ULONG kHardwareIdBytes = 2048;
const ULONG kHardwareIdRead = kHardwareIdBytes - 2 * sizeof(WCHAR);

bool MatchTag(const WCHAR* pwsz, ULONG cchLeft, const char* pszTag)
{
    ULONG i = 0;
    for (; pszTag[i]; i++)
    {
        if (i >= cchLeft || pwsz[i] != WCHAR(pszTag[i]))
        {
            return false;
        }
    }
    return true;
}

// Finds the first position at or after ulFrom where one of the tags begins; returns the position after the
// tag.
bool FindTag(const WCHAR* pwsz, ULONG cch, ULONG ulFrom, const char* pszTagA, const char* pszTagB,
             ULONG* pulAfter)
{
    const char* const apszTags[2] = {pszTagA, pszTagB};
    for (ULONG i = ulFrom; i < cch; i++)
    {
        for (const char* pszTag : apszTags)
        {
            if (pszTag && MatchTag(pwsz + i, cch - i, pszTag))
            {
                ULONG cchTag = 0;
                while (pszTag[cchTag])
                {
                    cchTag++;
                }
                *pulAfter = i + cchTag;
                return true;
            }
        }
    }
    return false;
}

// Converts up to cchDigits characters (fewer at the end of the string) as hexadecimal.
ULONG ConvertHex(const WCHAR* pwsz, ULONG cch, ULONG ulAt, ULONG cchDigits, ULONG* pulNext)
{
    ULONG cchTake = cchDigits;
    if (ulAt + cchTake > cch)
    {
        cchTake = cch - ulAt;
    }
    *pulNext = ulAt + cchTake;
    WCHAR awc[9] = {};
    for (ULONG i = 0; i < cchTake; i++)
    {
        awc[i] = pwsz[ulAt + i];
    }
    UNICODE_STRING usDigits;
    usDigits.Buffer = awc;
    usDigits.Length = USHORT(cchTake * sizeof(WCHAR));
    usDigits.MaximumLength = sizeof(awc);
    ULONG ulValue = 0;
    if (!NT_SUCCESS(RtlUnicodeStringToInteger(&usDigits, 16, &ulValue)))
    {
        ulValue = 0;
    }
    return ulValue;
}

} // namespace

void ParseHardwareIdText(const WCHAR* pwszText, ULONG cchText, HARDWARE_ID* pHardwareId)
{
    ULONG cch = 0;
    while (cch < cchText && pwszText[cch])
    {
        cch++;
    }
    ULONG ulAt = 0;
    if (!FindTag(pwszText, cch, 0, "VEN_", "VID_", &ulAt))
    {
        return;
    }
    pHardwareId->VendorId = USHORT(ConvertHex(pwszText, cch, ulAt, 4, &ulAt));
    if (!FindTag(pwszText, cch, ulAt, "DEV_", "PID_", &ulAt))
    {
        return;
    }
    pHardwareId->DeviceId = USHORT(ConvertHex(pwszText, cch, ulAt, 4, &ulAt));
    if (!FindTag(pwszText, cch, ulAt, "SUBSYS_", nullptr, &ulAt))
    {
        return;
    }
    pHardwareId->SubsystemId = ConvertHex(pwszText, cch, ulAt, 8, &ulAt);
}

NTSTATUS ParseHardwareId(PDEVICE_OBJECT DeviceObject, HARDWARE_ID* pHardwareId)
{
    PAGED_CODE();
    WCHAR* pwszId = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, kHardwareIdBytes, kTagHardwareId));
    if (!pwszId)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pwszId, kHardwareIdBytes);
    ULONG cbResult = 0;
    const NTSTATUS ntStatus =
        PcGetDeviceProperty(DeviceObject, DevicePropertyHardwareID, kHardwareIdRead, pwszId, &cbResult);
    if (NT_SUCCESS(ntStatus) && pwszId[0])
    {
        // Only the first string of the multi-string is scanned.
        ULONG cch = 0;
        while (cch < kHardwareIdRead / sizeof(WCHAR) && pwszId[cch])
        {
            cch++;
        }
        UNICODE_STRING usId;
        usId.Buffer = pwszId;
        usId.Length = USHORT(cch * sizeof(WCHAR));
        usId.MaximumLength = USHORT(kHardwareIdBytes);
        RtlUpcaseUnicodeString(&usId, &usId, FALSE);
        ParseHardwareIdText(pwszId, cch, pHardwareId);
    }
    ExFreePoolWithTag(pwszId, kTagHardwareId);
    return ntStatus;
}
