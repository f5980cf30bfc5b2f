// The device's periodic timer: a 2 ms DPC that calls up to six registered callbacks in slot order. The
// floating-point save pair it brackets each pass with is in FloatingPointSave.h.
#pragma once

#include "FloatingPointSave.h"
#include "PoolTag.h"

#include <ntddk.h>

#define PERIODIC_TIMER_POOL_TAG PoolTag("TIME")
#define PERIODIC_TIMER_SLOTS 6
#define PERIODIC_TIMER_PERIOD_MS 2

// Status fn(Context, 0, 0); the timer ignores the result.
typedef NTSTATUS (*PFN_TIMER_CALLBACK)(PVOID Context, PVOID Argument1, PVOID Argument2);

typedef struct _TIMER_CALLBACK_ENTRY
{
    ULONG Cookie; // callers store -1; the timer never reads it
    PVOID Context;
    PFN_TIMER_CALLBACK Callback; // a slot is busy while this is non-null
} TIMER_CALLBACK_ENTRY, *PTIMER_CALLBACK_ENTRY;

class CPeriodicTimer
{
  public:
    CPeriodicTimer();
    ~CPeriodicTimer();

    // Lowest free slot; the timer is armed by the first registration and fires at once.
    NTSTATUS AddCallback(const TIMER_CALLBACK_ENTRY* pEntry, PULONG pulSlotIndex);
    // Frees the slot; the last removal cancels the timer. Called below DISPATCH_LEVEL and outside the timer's
    // DPC it returns only when no pass of the DPC is running, so the caller may free the callback's context.
    NTSTATUS RemoveCallback(ULONG ulSlotIndex);

    static VOID TimerDpc(PKDPC pDpc, PVOID pDeferredContext, PVOID pSystemArgument1, PVOID pSystemArgument2);

    ULONG GetActiveCount() const { return m_ulActiveCount; }

    void* operator new(size_t, void* pPlace) { return pPlace; }
    void operator delete(void*, void*) {}

  private:
    friend VOID DeletePeriodicTimer(CPeriodicTimer* pTimer);

    void Dispatch();
    void WaitForDispatchToEnd();

    ULONG m_ulPeriodMs;
    KTIMER m_Timer;
    KDPC m_Dpc;
    ULONG m_ulActiveCount;
    TIMER_CALLBACK_ENTRY m_aSlots[PERIODIC_TIMER_SLOTS];
    KSPIN_LOCK m_SlotLock;        // slots, count and arming
    volatile LONG m_lDispatching; // a pass of the DPC is running
    PKTHREAD m_pDispatchThread;   // context of the running pass
};

// Allocates and constructs the device's timer; null when the pool is exhausted.
CPeriodicTimer* CreatePeriodicTimer();
// Cancels the timer if a client left it armed, waits for a running pass, releases the timer resolution and
// frees.
VOID DeletePeriodicTimer(CPeriodicTimer* pTimer);
