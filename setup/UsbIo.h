// The seam of the device check: the calls that reach host controllers and hubs. On Windows the real
// calls; tests install a simulated topology.
#pragma once

#include "afx.h"

#include <vector>

struct USB_IO_CALLS
{
    void* pContext;
    // Opens a controller or hub device path ("\\.\..."), GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING;
    // INVALID_HANDLE_VALUE when it does not open.
    HANDLE (*Open)(void* pContext, LPCSTR pszPath);
    // A buffered device-control request: the same buffer carries inSize bytes in and up to outSize out.
    BOOL(*Ioctl)
    (void* pContext, HANDLE hDevice, DWORD dwCode, void* pBuffer, DWORD inSize, DWORD outSize,
     DWORD* pReturned);
    void (*Close)(void* pContext, HANDLE hDevice);
    // Device paths of the present host-controller device interfaces, in enumeration order.
    void (*ListHostControllerInterfaces)(void* pContext, std::vector<CString>* pPaths);
    // The OS code (OsVersion.h) that decides whether the device interfaces are walked.
    int (*GetOsVersionCode)(void* pContext);
};

// Host-controller device interface class {3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}.
extern const GUID HV_GUID_DEVINTERFACE_USB_HOST_CONTROLLER;

const USB_IO_CALLS& GetRealUsbIoCalls();
// The installed table, or the real calls.
const USB_IO_CALLS& GetUsbIoCalls();
// Installs a table (null: the real calls again); returns the previous one.
const USB_IO_CALLS* SetUsbIoCalls(const USB_IO_CALLS* pCalls);
