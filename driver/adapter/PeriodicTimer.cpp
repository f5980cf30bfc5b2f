// Periodic timer and floating-point state.
#include "PeriodicTimer.h"

#include "OsClass.h"

CPeriodicTimer::CPeriodicTimer()
{
    m_ulPeriodMs = PERIODIC_TIMER_PERIOD_MS;
    KeInitializeDpc(&m_Dpc, TimerDpc, this);
    KeInitializeTimer(&m_Timer);
    m_ulActiveCount = 0;
    RtlZeroMemory(m_aSlots, sizeof(m_aSlots));
    KeInitializeSpinLock(&m_SlotLock);
    m_lDispatching = 0;
    m_pDispatchThread = NULL;
    ExSetTimerResolution(m_ulPeriodMs * 10000, TRUE);
}

CPeriodicTimer::~CPeriodicTimer()
{
    ExSetTimerResolution(0, FALSE);
}

NTSTATUS CPeriodicTimer::AddCallback(const TIMER_CALLBACK_ENTRY* pEntry, PULONG pulSlotIndex)
{
    if (pEntry == NULL || pEntry->Callback == NULL || pulSlotIndex == NULL)
        return STATUS_INVALID_PARAMETER;

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SlotLock, &oldIrql);
    ULONG ulSlot = 0;
    while (ulSlot < PERIODIC_TIMER_SLOTS && m_aSlots[ulSlot].Callback != NULL)
        ulSlot++;
    if (ulSlot == PERIODIC_TIMER_SLOTS)
    {
        KeReleaseSpinLock(&m_SlotLock, oldIrql);
        return STATUS_INVALID_PARAMETER;
    }
    m_aSlots[ulSlot].Cookie = pEntry->Cookie;
    m_aSlots[ulSlot].Context = pEntry->Context;
    m_aSlots[ulSlot].Callback = pEntry->Callback;
    if (m_ulActiveCount == 0)
    {
        // A positive due time is absolute system time; this one lies in the past, so the first tick is at
        // once.
        LARGE_INTEGER dueTime;
        dueTime.QuadPart = (LONGLONG)m_ulPeriodMs * 10000;
        KeSetTimerEx(&m_Timer, dueTime, (LONG)m_ulPeriodMs, &m_Dpc);
    }
    m_ulActiveCount++;
    KeReleaseSpinLock(&m_SlotLock, oldIrql);
    *pulSlotIndex = ulSlot;
    return STATUS_SUCCESS;
}

NTSTATUS CPeriodicTimer::RemoveCallback(ULONG ulSlotIndex)
{
    if (ulSlotIndex >= PERIODIC_TIMER_SLOTS)
        return STATUS_INVALID_PARAMETER;

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SlotLock, &oldIrql);
    if (m_aSlots[ulSlotIndex].Callback == NULL)
    {
        KeReleaseSpinLock(&m_SlotLock, oldIrql);
        return STATUS_INVALID_PARAMETER;
    }
    m_aSlots[ulSlotIndex].Callback = NULL;
    m_aSlots[ulSlotIndex].Context = NULL;
    if (m_ulActiveCount > 0)
    {
        m_ulActiveCount--;
        if (m_ulActiveCount == 0)
            KeCancelTimer(&m_Timer);
    }
    KeReleaseSpinLock(&m_SlotLock, oldIrql);
    WaitForDispatchToEnd();
    return STATUS_SUCCESS;
}

// A pass that is running elsewhere may still call the removed callback; wait it out unless the caller is that
// pass itself (a callback removing a slot). At DISPATCH_LEVEL the caller may hold a spin lock that the
// running callback is spinning on, so only callers below DISPATCH_LEVEL wait.
void CPeriodicTimer::WaitForDispatchToEnd()
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
        return;
    while (InterlockedCompareExchange(&m_lDispatching, 0, 0) != 0)
    {
        if ((PKTHREAD)InterlockedCompareExchangePointer((PVOID volatile*)&m_pDispatchThread, NULL, NULL) ==
            KeGetCurrentThread())
            break;
        YieldProcessor();
    }
}

VOID CPeriodicTimer::TimerDpc(PKDPC pDpc, PVOID pDeferredContext, PVOID pSystemArgument1,
                              PVOID pSystemArgument2)
{
    UNREFERENCED_PARAMETER(pDpc);
    UNREFERENCED_PARAMETER(pSystemArgument1);
    UNREFERENCED_PARAMETER(pSystemArgument2);
    static_cast<CPeriodicTimer*>(pDeferredContext)->Dispatch();
}

void CPeriodicTimer::Dispatch()
{
    // A tick that finds the previous pass still running (on another processor) is skipped.
    if (InterlockedCompareExchange(&m_lDispatching, 1, 0) != 0)
        return;
    InterlockedExchangePointer((PVOID volatile*)&m_pDispatchThread, KeGetCurrentThread());
    // Each slot is read under the lock when its turn comes; the lock is let go only around a call.
    KeAcquireSpinLockAtDpcLevel(&m_SlotLock);
    for (ULONG i = 0; i < PERIODIC_TIMER_SLOTS; i++)
    {
        PFN_TIMER_CALLBACK pfnCallback = m_aSlots[i].Callback;
        PVOID pContext = m_aSlots[i].Context;
        if (pfnCallback == NULL)
            continue;
        KeReleaseSpinLockFromDpcLevel(&m_SlotLock);
        // Each client handles its own pass; the timer only calls it.
        pfnCallback(pContext, NULL, NULL);
        KeAcquireSpinLockAtDpcLevel(&m_SlotLock);
    }
    KeReleaseSpinLockFromDpcLevel(&m_SlotLock);
    InterlockedExchangePointer((PVOID volatile*)&m_pDispatchThread, NULL);
    InterlockedExchange(&m_lDispatching, 0);
}

CPeriodicTimer* CreatePeriodicTimer()
{
    PVOID pMemory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CPeriodicTimer), PERIODIC_TIMER_POOL_TAG);
    if (pMemory == NULL)
        return NULL;
    RtlZeroMemory(pMemory, sizeof(CPeriodicTimer));
    return new (pMemory) CPeriodicTimer();
}

VOID DeletePeriodicTimer(CPeriodicTimer* pTimer)
{
    if (pTimer == NULL)
        return;
    // Every client should have removed its slot; if one did not, the armed timer must not outlive the object.
    KeCancelTimer(&pTimer->m_Timer);
    KeRemoveQueueDpc(&pTimer->m_Dpc);
    KeFlushQueuedDpcs();
    pTimer->WaitForDispatchToEnd();
    pTimer->~CPeriodicTimer();
    ExFreePoolWithTag(pTimer, PERIODIC_TIMER_POOL_TAG);
}

// ---------------------------------------------------------------------------------------------------------------
// Floating-point state. OS classes 3 and 4 use the driver's own routine; the others the kernel's. The save
// notes in the area how it saved, so the restore takes the same way without asking again.
namespace
{
const ULONG kCr0Offset = 512;
const ULONG kWayOffset = 516;
const int kCpuidFxsrBit = 1 << 24;

enum SAVE_WAY : ULONG
{
    SaveWayKernel = 0x4B524E4C, // "LNRK"
    SaveWayFxsave = 0x53584646, // "FFXS"
    SaveWayFnsave = 0x534E4646, // "FFNS"
};

bool ProcessorHasFxsr()
{
    int regs[4];
    __cpuid(regs, 1);
    return (regs[3] & kCpuidFxsrBit) != 0;
}

NTSTATUS OwnSave(PUCHAR pArea)
{
    ULONG_PTR flags = __readeflags();
    _disable();
    *(PULONG)(pArea + kCr0Offset) = (ULONG)__readcr0();
    __clts();
    if (ProcessorHasFxsr())
    {
        __fxsave(pArea);
        __fninit();
        *(PULONG)(pArea + kWayOffset) = SaveWayFxsave;
    }
    else
    {
        __fnsave(pArea);
        *(PULONG)(pArea + kWayOffset) = SaveWayFnsave;
    }
    __writeeflags(flags);
    return STATUS_SUCCESS;
}

NTSTATUS OwnRestore(PUCHAR pArea, bool bFxsave)
{
    ULONG_PTR flags = __readeflags();
    _disable();
    if (bFxsave)
        __fxrstor(pArea);
    else
        __frstor(pArea);
    __writecr0(*(PULONG)(pArea + kCr0Offset));
    __writeeflags(flags);
    return STATUS_SUCCESS;
}

bool UsesOwnRoutine()
{
    ULONG ulOsClass = GetOsClass();
    return ulOsClass == 3 || ulOsClass == 4;
}
} // namespace

NTSTATUS SaveFloatingPointState(PVOID pArea)
{
    PUCHAR pBytes = static_cast<PUCHAR>(pArea);
    if (UsesOwnRoutine())
        return OwnSave(pBytes);
    *(PULONG)(pBytes + kWayOffset) = SaveWayKernel;
    return KeSaveFloatingPointState(static_cast<PKFLOATING_SAVE>(pArea));
}

NTSTATUS RestoreFloatingPointState(PVOID pArea)
{
    PUCHAR pBytes = static_cast<PUCHAR>(pArea);
    switch (*(PULONG)(pBytes + kWayOffset))
    {
    case SaveWayFxsave:
        return OwnRestore(pBytes, true);
    case SaveWayFnsave:
        return OwnRestore(pBytes, false);
    default:
        // The kernel's way, or an area no save wrote: the kernel reports that one.
        return KeRestoreFloatingPointState(static_cast<PKFLOATING_SAVE>(pArea));
    }
}
