// Free-running kernel on real threads (run under ThreadSanitizer): events, mutexes, semaphores, spin locks
// and timer DPCs with invariants rather than exact timing.
#include "fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace
{
struct Shared
{
    KSEMAPHORE Items;
    KMUTEX Mutex;
    KSPIN_LOCK Lock;
    KEVENT Stop;
    LONG Produced = 0;
    LONG Consumed = 0;
    LONG InsideMutex = 0;
    LONG MutexOverlaps = 0;
    LONGLONG Counter = 0;
};

constexpr int kItems = 400;

VOID Consumer(PVOID Context)
{
    auto* s = static_cast<Shared*>(Context);
    PVOID objs[2] = {&s->Items, &s->Stop};
    for (;;)
    {
        NTSTATUS st =
            KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (st == STATUS_WAIT_1)
            break;
        KeWaitForSingleObject(&s->Mutex, Executive, KernelMode, FALSE, nullptr);
        if (InterlockedIncrement(&s->InsideMutex) != 1)
            InterlockedIncrement(&s->MutexOverlaps);
        InterlockedDecrement(&s->InsideMutex);
        KeReleaseMutex(&s->Mutex, FALSE);
        KIRQL old;
        KeAcquireSpinLock(&s->Lock, &old);
        s->Counter++;
        KeReleaseSpinLock(&s->Lock, old);
        InterlockedIncrement(&s->Consumed);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

struct TickCount
{
    std::atomic<int> Ticks{0};
    std::atomic<int> WrongIrql{0};
};

VOID CountTick(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto* t = static_cast<TickCount*>(Context);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        t->WrongIrql++;
    t->Ticks++;
}

TEST(KernelStress, FreeRunningProducersConsumersAndTimerDpcs)
{
    KsimReset(KsimFreeRunning);
    Shared s;
    KeInitializeSemaphore(&s.Items, 0, MAXLONG);
    KeInitializeMutex(&s.Mutex, 0);
    KeInitializeSpinLock(&s.Lock);
    KeInitializeEvent(&s.Stop, NotificationEvent, FALSE);
    TickCount ticks;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, CountTick, &ticks);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    KeSetTimerEx(&timer, due, 1, &dpc);

    std::vector<HANDLE> consumers(3);
    for (auto& h : consumers)
        ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Consumer, &s),
                  STATUS_SUCCESS);
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < kItems / 2; ++i)
            {
                KIRQL old;
                KeAcquireSpinLock(&s.Lock, &old);
                s.Counter++;
                KeReleaseSpinLock(&s.Lock, old);
                InterlockedIncrement(&s.Produced);
                KeReleaseSemaphore(&s.Items, 0, 1, FALSE);
                if (i % 50 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    for (auto& t : producers)
        t.join();
    while (InterlockedCompareExchange(&s.Consumed, 0, 0) < kItems)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KeSetEvent(&s.Stop, 0, FALSE);
    for (auto h : consumers)
    {
        PVOID t;
        ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &t, nullptr),
                  STATUS_SUCCESS);
        ZwClose(h);
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(t);
    }
    KeCancelTimer(&timer);
    KeFlushQueuedDpcs();
    EXPECT_EQ(s.Produced, kItems);
    EXPECT_EQ(s.Consumed, kItems);
    EXPECT_EQ(s.Counter, 2 * kItems);
    EXPECT_EQ(s.MutexOverlaps, 0);
    EXPECT_GT(ticks.Ticks.load(), 0);
    EXPECT_EQ(ticks.WrongIrql.load(), 0);
    EXPECT_EQ(KsimSystemThreadCount(), 0u);
    KsimReset(KsimDeterministic);
}

// IoCancelIrp racing the lower driver's own completion of the same request on another thread, the way a
// streaming thread cancels its requests while the bus completes them. The submitter takes the IRP back as
// soon as its completion routine has run (STATUS_MORE_PROCESSING_REQUIRED) and re-initialises it at once,
// while the completing thread may still be on its way out of IoCompleteRequest.
struct CancelRace
{
    KSPIN_LOCK QueueLock;
    PIRP Queued = nullptr; // under QueueLock
    std::atomic<int> Round{0};
    std::atomic<int> Taken{0}; // the round whose request the completing side has looked at
    std::atomic<int> Acked{0};
    std::atomic<bool> Quit{false};
    KEVENT Done;
    NTSTATUS Status = STATUS_PENDING;
    int Completions = 0;
};

CancelRace* g_race;

VOID RaceCancelRoutine(PDEVICE_OBJECT, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&g_race->QueueLock, &old);
    g_race->Queued = nullptr;
    KeReleaseSpinLock(&g_race->QueueLock, old);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS RacePendDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    IoMarkIrpPending(Irp);
    KIRQL old;
    KeAcquireSpinLock(&g_race->QueueLock, &old);
    g_race->Queued = Irp;
    IoSetCancelRoutine(Irp, RaceCancelRoutine);
    KeReleaseSpinLock(&g_race->QueueLock, old);
    return STATUS_PENDING;
}

NTSTATUS RaceClaim(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* r = static_cast<CancelRace*>(Context);
    r->Status = Irp->IoStatus.Status;
    r->Completions++;
    KeSetEvent(&r->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(KernelStress, CancelRacesTheCompletionOfTheSameIrp)
{
    KsimReset(KsimFreeRunning);
    CancelRace r;
    g_race = &r;
    KeInitializeEvent(&r.Done, NotificationEvent, FALSE);
    KeInitializeSpinLock(&r.QueueLock);
    PDRIVER_OBJECT driver = KsimCreateDriverObject(u"\\Driver\\Racer");
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = RacePendDispatch;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(device->StackSize + 1, FALSE);
    ASSERT_NE(irp, nullptr);

    // The lower driver's completing side: takes the cancel routine back under its queue lock, and completes
    // only if it got it (else the cancel routine, which waits for that lock, completes the request).
    std::thread completer([&] {
        for (int seen = 0;;)
        {
            while (r.Round.load() == seen && !r.Quit.load())
                std::this_thread::yield();
            if (r.Round.load() == seen)
                return;
            seen = r.Round.load();
            KIRQL old;
            KeAcquireSpinLock(&r.QueueLock, &old);
            PIRP p = r.Queued;
            if (p && IoSetCancelRoutine(p, NULL) == NULL)
                p = nullptr;
            if (p)
                r.Queued = nullptr;
            KeReleaseSpinLock(&r.QueueLock, old);
            r.Taken = seen;
            if (p)
            {
                p->IoStatus.Status = STATUS_SUCCESS;
                IoCompleteRequest(p, IO_NO_INCREMENT);
            }
            r.Acked = seen;
        }
    });

    int cancelled = 0, completed = 0, wrong = 0;
    for (int round = 1; round <= 3000; ++round)
    {
        IoSetNextIrpStackLocation(irp); // the submitter's own location
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, RaceClaim, &r, TRUE, TRUE, TRUE);
        KeClearEvent(&r.Done);
        r.Completions = 0;
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        r.Round = round;
        // Odd rounds race for the request; even ones cancel just after the completing side took it, while it
        // is inside IoCompleteRequest.
        if (round % 2 == 0)
            while (r.Taken.load() != round)
                std::this_thread::yield();
        IoCancelIrp(irp);
        KeWaitForSingleObject(&r.Done, Executive, KernelMode, FALSE, nullptr);
        // The IRP is the submitter's again: it is made ready for the next round before the completing side
        // is known to be done.
        NTSTATUS status = r.Status;
        int completions = r.Completions;
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        while (r.Acked.load() != round)
            std::this_thread::yield();
        if (completions != 1 || (status != STATUS_SUCCESS && status != STATUS_CANCELLED))
            ++wrong;
        (status == STATUS_CANCELLED ? cancelled : completed)++;
    }
    r.Quit = true;
    completer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(completed, 0);
    IoFreeIrp(irp);
    IoDeleteDevice(device);
    KsimDeleteDriverObject(driver);
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText();
    KsimReset(KsimDeterministic);
}
} // namespace
