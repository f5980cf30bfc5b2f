// Kernel and COM basics of the sound engine's interfaces.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>

#define DSERR_ALLOCATED ((HRESULT)0x8878000AL)
#define DSERR_INVALIDCALL ((HRESULT)0x88780032L)

// The engine's results as the port expects them: every engine result that reaches PortCls passes through
// here. Kernel status codes (some engine paths return them) pass unchanged.
inline NTSTATUS EngineResultToStatus(HRESULT hr)
{
    if (SUCCEEDED(hr))
    {
        return STATUS_SUCCESS;
    }
    if ((static_cast<ULONG>(hr) & 0xC0000000UL) == 0xC0000000UL)
    {
        return static_cast<NTSTATUS>(hr);
    }
    switch (hr)
    {
    case E_OUTOFMEMORY:
    case DSERR_ALLOCATED:
        return STATUS_INSUFFICIENT_RESOURCES;
    case E_INVALIDARG:
    case E_NOINTERFACE:
        return STATUS_INVALID_PARAMETER;
    case E_NOTIMPL:
        return STATUS_NOT_IMPLEMENTED;
    case DSERR_INVALIDCALL:
        return STATUS_INVALID_DEVICE_REQUEST;
    case STATUS_BUFFER_OVERFLOW: // a size query's answer
        return STATUS_BUFFER_OVERFLOW;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
