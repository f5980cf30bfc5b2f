// Kernel-mode COM basics of the audio port class beyond the kernel's IUnknown: the non-delegating unknown of
// aggregated objects and GUID comparison.
#pragma once

#include <ntddk.h>

inline bool IsEqualGUIDAligned(REFGUID a, REFGUID b)
{
    return IsEqualGUID(a, b) != 0;
}

// The three IUnknown methods without forwarding to an outer unknown (aggregation).
struct INonDelegatingUnknown
{
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

  protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;
