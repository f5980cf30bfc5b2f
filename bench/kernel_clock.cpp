// Virtual time per wall time of the deterministic kernel for an idle device (one 2 ms periodic timer and one
// waiting system thread), the cost of a baton hand-over, and of the floating-point save pair.
#include <benchmark/benchmark.h>

#include <ksim.h>

#include "OsClass.h"
#include "PeriodicTimer.h"

#include <algorithm>
#include <vector>

namespace
{
// The context is the benchmark's own counter, so the callback must be off the timer before that
// local goes away.
NTSTATUS Tick(PVOID Context, PVOID, PVOID)
{
    ++*static_cast<ULONGLONG*>(Context);
    return STATUS_SUCCESS;
}

struct Waiter
{
    KEVENT Stop;
};

// Blocks without a timeout until Stop is signalled; returning then ends the thread.
VOID WaitForStop(PVOID Context)
{
    KeWaitForSingleObject(&static_cast<Waiter*>(Context)->Stop, Executive, KernelMode, FALSE, nullptr);
}

// Each iteration advances the virtual clock by one second, about 500 timer ticks, while the
// waiting thread stays blocked.
void BM_IdleDeviceVirtualSeconds(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    Waiter w;
    // A notification event stays signalled once set, so the thread gets out even if it reaches its
    // wait late.
    KeInitializeEvent(&w.Stop, NotificationEvent, FALSE);
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitForStop, &w);
    CPeriodicTimer* timer = CreatePeriodicTimer();
    ULONGLONG ticks = 0;
    TIMER_CALLBACK_ENTRY e = {(ULONG)-1, &ticks, Tick};
    ULONG slot;
    timer->AddCallback(&e, &slot);
    for (auto _ : state)
        KsimRunFor(KSIM_SEC(1));
    // items = virtual seconds: items_per_second is virtual seconds per wall second.
    state.SetItemsProcessed(state.iterations());
    state.counters["ticks"] = (double)ticks;
    // The callback goes first, since it writes to a local and the timer is deleted next.
    timer->RemoveCallback(slot);
    DeletePeriodicTimer(timer);
    KeSetEvent(&w.Stop, 0, FALSE);
    PVOID t;
    // The handle is turned into an object reference before it is closed, because the wait below
    // needs the thread object. A thread object is signalled when its thread ends, so after that
    // wait nothing uses the event on this stack frame.
    ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &t, nullptr);
    ZwClose(h);
    KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(t);
}
BENCHMARK(BM_IdleDeviceVirtualSeconds)->Unit(benchmark::kMillisecond);

struct PingPong
{
    // Both events are initialised as synchronization events: each wait that is satisfied resets
    // the event, so one set releases one wait.
    KEVENT Ping;
    KEVENT Pong;
    bool Stop = false;
};

VOID Ponger(PVOID Context)
{
    auto* p = static_cast<PingPong*>(Context);
    for (;;)
    {
        KeWaitForSingleObject(&p->Ping, Executive, KernelMode, FALSE, nullptr);
        // Stop is read only after a Ping, so whoever sets it must also signal Ping to wake the
        // thread.
        if (p->Stop)
            break;
        KeSetEvent(&p->Pong, 0, FALSE);
    }
}

// Each iteration wakes Ponger and blocks until it answers, so control goes over and comes back
// once.
void BM_BatonHandOver(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    PingPong p;
    KeInitializeEvent(&p.Ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&p.Pong, SynchronizationEvent, FALSE);
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Ponger, &p);
    for (auto _ : state)
    {
        KeSetEvent(&p.Ping, 0, FALSE);
        KeWaitForSingleObject(&p.Pong, Executive, KernelMode, FALSE, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * 2); // two hand-overs per round trip
    // Set before the last Ping; otherwise Ponger could answer as usual and wait again.
    p.Stop = true;
    KeSetEvent(&p.Ping, 0, FALSE);
    // Lets Ponger see Stop and return while the events on this stack still exist.
    KsimRunPending();
    ZwClose(h);
}
BENCHMARK(BM_BatonHandOver);

void BM_FloatingPointSaveRestore(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    SetOsClassForTest((ULONG)state.range(0));
    FLOATING_POINT_SAVE_AREA area;
    KIRQL old;
    // The pair is measured at DISPATCH_LEVEL, raised once outside the loop so that the IRQL change
    // is not part of the cost.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto _ : state)
    {
        SaveFloatingPointState(&area);
        // Makes the compiler treat the saved area as read and changed between the two calls.
        benchmark::ClobberMemory();
        RestoreFloatingPointState(&area);
    }
    KeLowerIrql(old);
    // Puts class 1 back, so an argument of 3 does not carry over into later benchmarks.
    SetOsClassForTest(1);
}
BENCHMARK(BM_FloatingPointSaveRestore)->Arg(1)->Arg(3);

struct IntervalLog
{
    // Zero means no tick seen yet, so the first tick only sets the starting point and logs no
    // interval.
    ULONGLONG Last = 0;
    std::vector<ULONGLONG> Intervals;
};

VOID RecordInterval(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto* log = static_cast<IntervalLog*>(Context);
    ULONGLONG now = KeQueryInterruptTime();
    if (log->Last)
        log->Intervals.push_back(now - log->Last);
    log->Last = now;
}

// Tick intervals of the free-running timer thread: a 2 ms periodic DPC over 10 s of real time.
void BM_FreeRunningTickIntervals(benchmark::State& state)
{
    for (auto _ : state)
    {
        KsimReset(KsimFreeRunning);
        IntervalLog log;
        // 10 s at 2 ms gives about 5000 intervals; the spare room keeps push_back from
        // reallocating inside the DPC.
        log.Intervals.reserve(6000);
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, RecordInterval, &log);
        LARGE_INTEGER due;
        // Negative means relative, in 100 ns units: 20000 of them are 2 ms. The period passed
        // below is in milliseconds.
        due.QuadPart = -20000;
        KeSetTimerEx(&timer, due, 2, &dpc);
        KsimRunFor(KSIM_SEC(10));
        // Cancelling stops new expirations, then the flush waits for DPCs already queued. Only
        // after both may the log be sorted, as RecordInterval appends to it.
        KeCancelTimer(&timer);
        KeFlushQueuedDpcs();
        std::sort(log.Intervals.begin(), log.Intervals.end());
        // Takes the sorted entry at the rounded-down position, without interpolation: with 4999
        // intervals, p = 0.99 picks index 4948. Dividing by 10 turns 100 ns units into
        // microseconds, so 20000 reads as 2000.
        auto pct = [&](double p) {
            return log.Intervals.empty()
                       ? 0.0
                       : (double)log.Intervals[(size_t)(p * (log.Intervals.size() - 1))] / 10.0;
        };
        // One more than the intervals, as the first tick logged none.
        state.counters["ticks"] = (double)log.Intervals.size() + 1;
        state.counters["min_us"] = pct(0.0);
        state.counters["p50_us"] = pct(0.5);
        state.counters["p99_us"] = pct(0.99);
        state.counters["max_us"] = pct(1.0);
        KsimReset(KsimDeterministic);
    }
}
BENCHMARK(BM_FreeRunningTickIntervals)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UncontendedMutexTry(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    LARGE_INTEGER zero;
    // A zero timeout makes the wait a try that returns at once instead of blocking. The mutex is
    // free at each pass, so the try acquires it, and the release keeps ownership from nesting
    // deeper with every iteration.
    zero.QuadPart = 0;
    for (auto _ : state)
    {
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero);
        KeReleaseMutex(&m, FALSE);
    }
}
BENCHMARK(BM_UncontendedMutexTry);
} // namespace
