/*
 * Builds the table of system calls through which the USB device check finds, opens, queries and
 * closes host controllers and hubs. The wrappers in the unnamed namespace adapt Win32 and SetupAPI
 * functions to the table's signatures and ignore the context argument, so the built-in table
 * carries a null one. GetUsbIoCalls picks the table at each call from one shared pointer that has
 * no locking, so a switch affects later lookups but not references already handed out.
 */
#include "UsbIo.h"

#include "OsVersion.h"

#include <setupapi.h>

const GUID HV_GUID_DEVINTERFACE_USB_HOST_CONTROLLER = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

namespace
{
HANDLE RealOpen(void*, LPCSTR pszPath)
{
    return CreateFileA(pszPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL RealIoctl(void*, HANDLE hDevice, DWORD dwCode, void* pBuffer, DWORD inSize, DWORD outSize,
               DWORD* pReturned)
{
    // The request is synchronous: no OVERLAPPED is passed, which also means pReturned must not be
    // null. The one buffer must hold the larger of inSize and outSize.
    return DeviceIoControl(hDevice, dwCode, pBuffer, inSize, pBuffer, outSize, pReturned, nullptr);
}

void RealClose(void*, HANDLE hDevice)
{
    CloseHandle(hDevice);
}

void RealListHostControllerInterfaces(void*, std::vector<CString>* pPaths)
{
    GUID guid = HV_GUID_DEVINTERFACE_USB_HOST_CONTROLLER;
    HDEVINFO info = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (info == INVALID_HANDLE_VALUE)
    {
        return;
    }
    for (DWORD index = 0;; ++index)
    {
        SP_DEVICE_INTERFACE_DATA iface;
        ZeroMemory(&iface, sizeof iface);
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(info, nullptr, &guid, index, &iface))
        {
            break;
        }
        DWORD needed = 0;
        // This sizing call is expected to fail for lack of a buffer; only the byte count it leaves
        // in needed matters.
        SetupDiGetDeviceInterfaceDetailA(info, &iface, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        {
            continue;
        }
        // The extra zeroed byte keeps the path terminated even if the record fills all needed
        // bytes.
        std::vector<BYTE> buffer(needed + sizeof(char), 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // The record's own size (5 on i686, 8 on x86-64), not the size of the whole buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(info, &iface, detail, needed, nullptr, nullptr))
        {
            const size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
            const char* path = detail->DevicePath;
            // The path starts 4 bytes into the record, so needed = 40 lets at most 36 characters
            // be scanned.
            pPaths->push_back(CString(path, int(strnlen(path, needed - offset))));
        }
    }
    SetupDiDestroyDeviceInfoList(info);
}

int RealGetOsVersionCode(void*)
{
    return GetOsVersionCode();
}

const USB_IO_CALLS kRealCalls = {
    nullptr, RealOpen, RealIoctl, RealClose, RealListHostControllerInterfaces, RealGetOsVersionCode};
// Not owned: an installed table must outlive its use here.
const USB_IO_CALLS* g_pInstalled = nullptr;
} // namespace

const USB_IO_CALLS& GetRealUsbIoCalls()
{
    return kRealCalls;
}

const USB_IO_CALLS& GetUsbIoCalls()
{
    return g_pInstalled ? *g_pInstalled : kRealCalls;
}

const USB_IO_CALLS* SetUsbIoCalls(const USB_IO_CALLS* pCalls)
{
    const USB_IO_CALLS* previous = g_pInstalled;
    g_pInstalled = pCalls;
    return previous;
}
