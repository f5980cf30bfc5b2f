// Semantics of dispatcher objects, IRQL rules, pool checks and DPC context that drivers rely on.
#include "fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Pins down what drivers may expect from waits, events, mutexes, IRQL changes, DPCs, pool, work
// items, strings and handles in the simulated kernel. A test typically sets up objects on its own
// stack, lets a system thread or DPC act on them through a context pointer, and then checks the
// results, the virtual clock or the recorded violations. Helper threads are joined before those
// locals go out of scope. Deliberate misuse runs inside Violations, which yields how many reports
// it caused. Exact clock values hold because virtual time moves with waits, stalls and explicit
// runs.
class Semantics : public KernelFixture
{
};

TEST_F(Semantics, WaitAnyReturnsTheLowestSignalledIndex)
{
    KEVENT e[3];
    for (auto& ev : e)
        KeInitializeEvent(&ev, NotificationEvent, FALSE);
    PVOID objs[3] = {&e[0], &e[1], &e[2]};
    // Event 2 is set before event 1, so the result of 1 shows that the index decides and not the
    // order of signalling. Notification events stay set, so the second wait finds all three
    // signalled and returns 0.
    KeSetEvent(&e[2], 0, FALSE);
    KeSetEvent(&e[1], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    KeSetEvent(&e[0], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);
}

// Delay is in 100 ns units, the unit KSIM_MS yields.
struct Signaller
{
    KEVENT* Event;
    ULONGLONG Delay;
};

VOID SignalLater(PVOID Context)
{
    auto* s = static_cast<Signaller*>(Context);
    LARGE_INTEGER d;
    KeDelayExecutionThread(KernelMode, FALSE, Relative(d, s->Delay));
    KeSetEvent(s->Event, 0, FALSE);
}

HANDLE StartThread(PKSTART_ROUTINE Routine, PVOID Context)
{
    HANDLE h;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Routine, Context),
              STATUS_SUCCESS);
    return h;
}

// Takes over the handle: it is closed here and must not be used again by the caller. The wait ends
// when the thread has terminated, after which the context it was given may go away.
void Join(HANDLE h)
{
    PVOID t;
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &t, nullptr),
              STATUS_SUCCESS);
    // The reference taken above keeps the thread object valid for the wait once the handle is
    // closed.
    ZwClose(h);
    KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(t);
}

TEST_F(Semantics, WaitAllCompletesWhenTheLastObjectIsSignalled)
{
    KEVENT a, b;
    // One object is signalled from the start, so a wait that returned at once would show up as a
    // clock still at 0 instead of 30 ms.
    KeInitializeEvent(&a, SynchronizationEvent, TRUE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    Signaller s{&b, KSIM_MS(30)};
    HANDLE h = StartThread(SignalLater, &s);
    PVOID objs[2] = {&a, &b};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(KsimNow(), KSIM_MS(30));
    EXPECT_EQ(KeReadStateEvent(&a), 0) << "both synchronization events were consumed";
    EXPECT_EQ(KeReadStateEvent(&b), 0);
    Join(h);
}

TEST_F(Semantics, WaitTimeOutsRelativeAbsoluteAndZero)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER t;
    // A zero time-out only polls: it fails at once and the clock stays at 0.
    t.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(KsimNow(), 0u);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, Relative(t, KSIM_MS(15))),
              STATUS_TIMEOUT);
    EXPECT_EQ(KsimNow(), KSIM_MS(15));
    // A positive value is an absolute system time. The clock stands at 15 ms here, so 5 ms more
    // ends the wait at 20 ms.
    KeQuerySystemTime(&t);
    t.QuadPart += KSIM_MS(5);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(KsimNow(), KSIM_MS(20));
}

// The waiters share one instance and its counter. The plain int is enough because the
// deterministic kernel is used here.
struct EventWaiter
{
    KEVENT* Event;
    int* Woken;
};

VOID WaitOnce(PVOID Context)
{
    auto* w = static_cast<EventWaiter*>(Context);
    KeWaitForSingleObject(w->Event, Executive, KernelMode, FALSE, nullptr);
    ++*w->Woken;
}

TEST_F(Semantics, NotificationEventReleasesAllWaitersSynchronizationEventOne)
{
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent})
    {
        KEVENT e;
        KeInitializeEvent(&e, type, FALSE);
        int woken = 0;
        EventWaiter w{&e, &woken};
        HANDLE h[3];
        for (auto& x : h)
            x = StartThread(WaitOnce, &w);
        // Lets the three threads reach their waits first, so that the set below meets blocked
        // waiters.
        KsimRunPending();
        KeSetEvent(&e, 0, FALSE);
        KsimRunPending();
        if (type == NotificationEvent)
        {
            EXPECT_EQ(woken, 3);
            EXPECT_EQ(KeReadStateEvent(&e), 1);
        }
        else
        {
            EXPECT_EQ(woken, 1);
            EXPECT_EQ(KeReadStateEvent(&e), 0) << "a satisfied wait resets it";
            // Two waiters are left and each set can satisfy one of them, which brings the count
            // from 1 to 3 and lets the joins below finish.
            KeSetEvent(&e, 0, FALSE);
            KeSetEvent(&e, 0, FALSE); // the second set finds no waiter... until the first one ran
            KsimRunPending();
            EXPECT_EQ(woken, 3);
        }
        for (auto& x : h)
            Join(x);
    }
}

// Result starts as STATUS_PENDING, which neither outcome of the try produces, so a probe that
// never ran cannot pass a check.
struct MutexProbe
{
    KMUTEX* Mutex;
    NTSTATUS Result = STATUS_PENDING;
    PKTHREAD Thread = nullptr;
};

// Tries without blocking: the zero time-out gives STATUS_SUCCESS or STATUS_TIMEOUT at once, which
// also makes it usable from a DPC. On success the caller owes one release.
NTSTATUS TryMutex(KMUTEX* m)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return KeWaitForSingleObject(m, Executive, KernelMode, FALSE, &zero);
}

// Gives the mutex back only if the try got it, since a thread must not end while owning one.
VOID TryFromThread(PVOID Context)
{
    auto* p = static_cast<MutexProbe*>(Context);
    p->Result = TryMutex(p->Mutex);
    if (p->Result == STATUS_SUCCESS)
        KeReleaseMutex(p->Mutex, FALSE);
}

// Records the thread it runs on as well, because ownership, and with it the outcome of the try,
// follows the current thread.
VOID TryFromDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto* p = static_cast<MutexProbe*>(Context);
    p->Thread = KeGetCurrentThread();
    p->Result = TryMutex(p->Mutex);
    if (p->Result == STATUS_SUCCESS)
        KeReleaseMutex(p->Mutex, FALSE);
}

TEST_F(Semantics, MutexIsRecursiveForItsOwnerAndTheZeroTimeOutTryFailsForOthers)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    // The state is 1 when free and drops by one per acquisition, so the two tries below take it to
    // 0 and then -1.
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    EXPECT_EQ(TryMutex(&m), STATUS_SUCCESS);
    EXPECT_EQ(TryMutex(&m), STATUS_SUCCESS) << "recursive acquisition";
    MutexProbe other{&m};
    Join(StartThread(TryFromThread, &other));
    EXPECT_EQ(other.Result, STATUS_TIMEOUT);

    // A DPC interrupting the owner runs in the owner's context: the try succeeds there, as on the platform.
    MutexProbe interrupt{&m};
    // The DPC's own acquire and release cancel out, so the test still holds the mutex twice
    // afterwards.
    KsimInterruptWithDpc(TryFromDpc, &interrupt);
    EXPECT_EQ(interrupt.Thread, KeGetCurrentThread());
    EXPECT_EQ(interrupt.Result, STATUS_SUCCESS);

    // A timer DPC that runs while every thread is blocked runs on the idle context and fails.
    MutexProbe idle{&m};
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, TryFromDpc, &idle);
    LARGE_INTEGER due;
    // A one-shot timer due at 1 ms, inside the 2 ms run below, during which the test thread is not
    // running.
    KeSetTimer(&timer, *Relative(due, KSIM_MS(1)), &dpc);
    KsimRunFor(KSIM_MS(2));
    EXPECT_NE(idle.Thread, KeGetCurrentThread());
    EXPECT_EQ(idle.Result, STATUS_TIMEOUT);

    // The return value is the state before the release: -1 while held twice, then 0, after which
    // the mutex is free.
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    EXPECT_EQ(Violations([&] { KeReleaseMutex(&m, FALSE); }), 1u) << "release by a non-owner";
}

// Notes thread name, time and IRQL in one string. The clock counts 100 ns units, so dividing by 10
// gives microseconds.
VOID NoteStallContext(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto* v = static_cast<std::vector<std::string>*>(Context);
    v->push_back(std::string(KsimGetThreadName(KeGetCurrentThread())) + "@" + std::to_string(KsimNow() / 10) +
                 " irql" + std::to_string(KeGetCurrentIrql()));
}

TEST_F(Semantics, StallAdvancesTheClockAndDeliversDueDpcsOnTheStallingThread)
{
    std::vector<std::string> seen;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, NoteStallContext, &seen);
    LARGE_INTEGER due;
    // Due at 300 us and then every 1 ms, so a stall of 2500 us covers the expiries at 300, 1300
    // and 2300 us; the next is due at 3300 us.
    KeSetTimerEx(&timer, *Relative(due, KSIM_US(300)), 1, &dpc);
    KeStallExecutionProcessor(2500);
    EXPECT_EQ(KsimNow(), KSIM_US(2500));
    EXPECT_EQ(seen, (std::vector<std::string>{"test@300 irql2", "test@1300 irql2", "test@2300 irql2"}));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeStallExecutionProcessor(1000); // at DISPATCH_LEVEL the DPC stays queued...
    EXPECT_EQ(seen.size(), 3u);
    KeLowerIrql(old); // ...and runs when the thread lowers its IRQL
    EXPECT_EQ(seen.size(), 4u);
    // The expiry was due at 3300 us, but the stall at DISPATCH_LEVEL ran on to 3500 us, and the
    // stamp shows when the DPC ran.
    EXPECT_EQ(seen.back(), "test@3500 irql2");
    KeCancelTimer(&timer);
}

// Leaves the name of the thread it ran on, which tells the test who delivered it.
VOID NoteDpcThread(PKDPC, PVOID Context, PVOID, PVOID)
{
    *static_cast<std::string*>(Context) = KsimGetThreadName(KeGetCurrentThread());
}

// Lowering looks at the queue without the dispatcher lock: a DPC that another thread queued before it (here
// ordered by a flag) must still run at that lowering, not wait for its queuer to lower.
TEST_F(Semantics, ADpcQueuedByAnotherThreadRunsWhereTheIrqlIsLoweredNext)
{
    std::string ranOn;
    KDPC dpc;
    KeInitializeDpc(&dpc, NoteDpcThread, &ranOn);
    // The first flag says the DPC is in the queue. The second holds the other thread at
    // DISPATCH_LEVEL until the checks are done, so it cannot deliver the DPC itself in the
    // meantime.
    std::atomic<bool> queued{false}, delivered{false};
    std::thread other([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        queued = true;
        while (!delivered)
            std::this_thread::yield();
        KeLowerIrql(old);
    });
    while (!queued)
        std::this_thread::yield();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(ranOn, "");
    KeLowerIrql(old);
    EXPECT_EQ(ranOn, "test");
    delivered = true;
    other.join();
    // The other thread has lowered its IRQL by now; an unchanged name shows that it did not run
    // the DPC a second time.
    EXPECT_EQ(ranOn, "test");
}

TEST_F(Semantics, FastMutexIsNotRecursiveAndRaisesToApcLevel)
{
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    ExAcquireFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    // With violations recorded the call returns instead of hanging, and the single release below
    // is enough to get back to PASSIVE_LEVEL.
    EXPECT_EQ(Violations([&] { ExAcquireFastMutex(&m); }), 1u);
    ExReleaseFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&m));
    ExReleaseFastMutex(&m);
}

TEST_F(Semantics, WrongIrqlIsCaught)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER t;
    KIRQL old;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Everything up to the release of this lock runs at DISPATCH_LEVEL, which is what makes the
    // calls below wrong.
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(Violations([&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); }), 1u);
    EXPECT_EQ(Violations([&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, Relative(t, 10)); }),
              1u);
    t.QuadPart = 0;
    EXPECT_EQ(Violations([&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t); }), 0u)
        << "a zero time-out poll is allowed at DISPATCH_LEVEL";
    EXPECT_EQ(Violations([&] { KeDelayExecutionThread(KernelMode, FALSE, Relative(t, 10)); }), 1u);
    PVOID p = nullptr;
    // The allocation is reported but execution goes on, so the block is still handed to the free
    // below.
    EXPECT_EQ(Violations([&] { p = ExAllocatePoolWithTag(PagedPool, 16, 'tseT'); }), 1u);
    ExFreePoolWithTag(p, 'tseT'); // a second violation: paged free
    EXPECT_EQ(Violations([&] { p = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT'); }), 0u);
    ExFreePoolWithTag(p, 'tseT');
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    // Registry and file calls require PASSIVE_LEVEL, so each is reported once here.
    EXPECT_EQ(Violations([&] { ZwOpenKey(&h, KEY_READ, &oa); }), 1u);
    IO_STATUS_BLOCK iosb;
    RtlInitUnicodeString(&name, u"\\SystemRoot\\x.bin");
    EXPECT_EQ(Violations([&] {
                  ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0);
              }),
              1u);
    EXPECT_EQ(Violations([&] { KeAcquireSpinLockAtDpcLevel(&lock); }), 1u) << "the owner acquiring again";
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Raising from PASSIVE_LEVEL to itself is allowed; the one report comes from a lower that
    // would in fact raise the IRQL.
    EXPECT_EQ(Violations([&] {
                  KeRaiseIrql(PASSIVE_LEVEL, &old);
                  KeLowerIrql(DISPATCH_LEVEL);
              }),
              1u);
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(Semantics, LeakedBlocksAreReportedByTag)
{
    // Tags are written backwards because the bytes of the constant are stored low end first:
    // 'EMIT' is 0x454D4954 and reads as TIME in memory.
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 40, 'EMIT');
    PVOID b = ExAllocatePoolWithTag(PagedPool, 24, 'EMIT');
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 8, ' mdW');
    ExFreePoolWithTag(c, ' mdW');
    EXPECT_EQ(KsimPoolOutstandingBlocks(KsimTag("TIME")), 2u);
    // Tag 0 stands for every tag: 40 + 24 bytes, as the 8-byte block has been freed.
    EXPECT_EQ(KsimPoolOutstandingBytes(0), 64u);
    EXPECT_EQ(KsimPoolReportText(), "'TIME' (0x454D4954) 2 block(s) 64 bytes (paged)\n");
    // The check itself records the leak as a violation, which is why the text can be searched
    // right after it.
    EXPECT_FALSE(KsimCheckClean());
    EXPECT_NE(KsimViolationText().find("leak: 'TIME'"), std::string::npos);
    ExFreePoolWithTag(a, 'EMIT');
    ExFreePool(b);
    EXPECT_TRUE(KsimCheckClean());
}

TEST_F(Semantics, NthAllocationAndTaggedAllocationsFailOnRequest)
{
    // Counts from here and fails one request only: the first two succeed, the third returns null,
    // the fourth and fifth succeed again.
    KsimPoolFailNth(3);
    std::vector<PVOID> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT'));
    EXPECT_NE(got[0], nullptr);
    EXPECT_NE(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_NE(got[3], nullptr);
    EXPECT_NE(got[4], nullptr);
    // Unlike the Nth failure this one stays on until it is switched off, and other tags are
    // unaffected.
    KsimPoolFailTag('tseT', TRUE);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT'), nullptr);
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, 'rhtO');
    EXPECT_NE(other, nullptr);
    KsimPoolFailTag('tseT', FALSE);
    ExFreePoolWithTag(other, 'rhtO');
    for (PVOID p : got)
        if (p)
            ExFreePoolWithTag(p, 'tseT');
    // Five in the loop plus two after it: the requests that were made to fail are counted too.
    EXPECT_EQ(KsimPoolAllocationCount(), 7u);
}

TEST_F(Semantics, DoubleAndWrongTagFreesAreCaught)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, 'tseT');
    EXPECT_EQ(Violations([&] { ExFreePoolWithTag(p, 'gnrW'); }), 1u);
    EXPECT_NE(KsimViolationText().find("freed with tag 'Wrng'"), std::string::npos);
    EXPECT_EQ(KsimPoolOutstandingBlocks('tseT'), 1u) << "a wrong-tag free frees nothing";
    // The block survived the wrong-tag free, so this free is valid and the next one is the double
    // free.
    ExFreePoolWithTag(p, 'tseT');
    EXPECT_EQ(Violations([&] { ExFreePoolWithTag(p, 'tseT'); }), 1u);
    EXPECT_NE(KsimViolationText().find("double free"), std::string::npos);
    // An address that never came from the pool must be reported as well.
    int local;
    EXPECT_EQ(Violations([&] { ExFreePool(&local); }), 1u);
}

TEST_F(Semantics, PoolIsNotZeroFilled)
{
    // Fresh blocks hold no zero byte, so a driver that forgets to initialise its memory does not
    // get zeros by luck.
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, 'tseT'));
    int zeros = 0;
    for (int i = 0; i < 64; ++i)
        zeros += p[i] == 0;
    EXPECT_EQ(zeros, 0);
    ExFreePoolWithTag(p, 'tseT');
}

TEST_F(Semantics, TimerResolutionReleaseWithoutRequestIsCaught)
{
    // The unit is 100 ns, so this asks for 2 ms. The balance rises by one per request, and an open
    // request makes the clean check fail.
    EXPECT_EQ(ExSetTimerResolution(20000, TRUE), 20000u);
    EXPECT_EQ(KsimTimerResolutionBalance(), 1);
    EXPECT_FALSE(KsimCheckClean());
    ExSetTimerResolution(0, FALSE);
    EXPECT_EQ(Violations([] { ExSetTimerResolution(0, FALSE); }), 1u);
    // The unmatched release was reported and left the balance at 0 instead of taking it to -1.
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);
}

struct PriorityProbe
{
    KPRIORITY Before = 0;
    KPRIORITY After = 0;
};

VOID RaisePriority(PVOID Context)
{
    auto* p = static_cast<PriorityProbe*>(Context);
    // Returns the priority held before the change, which the test expects to be 8 for a new system
    // thread.
    p->Before = KeSetPriorityThread(KeGetCurrentThread(), HIGH_PRIORITY);
    p->After = KeQueryPriorityThread(KeGetCurrentThread());
}

TEST_F(Semantics, SystemThreadPrioritiesAreRecorded)
{
    PriorityProbe p;
    Join(StartThread(RaisePriority, &p));
    EXPECT_EQ(p.Before, 8);
    EXPECT_EQ(p.After, HIGH_PRIORITY);
    EXPECT_EQ(KsimSystemThreadCount(), 0u);
}

// A reset frees the thread objects of the generation before it: the test and idle threads, a system thread
// that ended, and the timer and DPC threads of a free-running kernel. A driver's fuzz target resets for
// every input.
TEST_F(Semantics, ResetsFreeTheThreadObjectsOfTheGenerationBefore)
{
    KsimReset(KsimDeterministic);
    // The baseline is taken just after a deterministic reset, the same state in which the count is
    // read again at the end.
    const ULONG live = KsimLiveObjectCount();
    for (int i = 0; i < 200; i++)
    {
        // Ten of the 200 rounds run free (19, 39, ... 199), and five of those (39, 79, ... 199)
        // with two processors. The count is set before the reset that starts the new generation.
        const bool freeRunning = i % 20 == 19;
        KsimSetProcessorCount(i % 40 == 39 ? 2 : 1);
        KsimReset(freeRunning ? KsimFreeRunning : KsimDeterministic);
        KsimSetViolationMode(KsimViolationRecord);
        PriorityProbe p;
        Join(StartThread(RaisePriority, &p));
    }
    // Round 199 left two processors and a free-running kernel, so both are put back before the
    // objects are compared.
    KsimSetProcessorCount(1);
    KsimReset(KsimDeterministic);
    KsimSetViolationMode(KsimViolationRecord);
    EXPECT_EQ(KsimLiveObjectCount(), live);
    EXPECT_EQ(KsimViolationCount(), 0u);
}

// The starting values, HIGH_LEVEL and a null device, differ from the expected ones, so the checks
// fail if the routine never ran.
struct WorkProbe
{
    KEVENT Done;
    KIRQL Irql = HIGH_LEVEL;
    PDEVICE_OBJECT Device = nullptr;
};

VOID WorkRoutine(PDEVICE_OBJECT Device, PVOID Context)
{
    auto* w = static_cast<WorkProbe*>(Context);
    w->Irql = KeGetCurrentIrql();
    w->Device = Device;
    // Signalled last, because the waiting test reads the other fields as soon as it wakes.
    KeSetEvent(&w->Done, 0, FALSE);
}

TEST_F(Semantics, WorkItemRunsAtPassiveLevelOnTheWorkerThread)
{
    PDEVICE_OBJECT pdo = KsimCreatePhysicalDevice(u"\\Device\\Work");
    PIO_WORKITEM item = IoAllocateWorkItem(pdo);
    WorkProbe w;
    KeInitializeEvent(&w.Done, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // queued from a DPC-level path
    IoQueueWorkItem(item, WorkRoutine, DelayedWorkQueue, &w);
    KeLowerIrql(old);
    KeWaitForSingleObject(&w.Done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(w.Irql, PASSIVE_LEVEL);
    EXPECT_EQ(w.Device, pdo);
    // Done is set from inside the routine, so the worker may not have returned from it yet. This
    // lets it finish before the item is freed.
    KsimRunPending();
    IoFreeWorkItem(item);
    IoDeleteDevice(pdo);
}

TEST_F(Semantics, DebugPrintIsCapturedWithThePlatformsFormats)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"Settings");
    ULONG value = 0xDEADBEEF;
    ULONGLONG big = 0x123456789ull;
    // %wZ takes a pointer to a UNICODE_STRING while %ws takes a plain wide string; mixing them up
    // would misread the argument.
    DbgPrint("HV: %wZ %lu %08lX %I64x %ws %s %c\n", &u, (ULONG)42, value, big, u"wide", "narrow", 'z');
    // KdPrint is a macro with one parameter, so the whole argument list needs its own parentheses.
    KdPrint(("HV: %d%%\n", -5));
    EXPECT_EQ(KsimDebugText(), "HV: Settings 42 DEADBEEF 123456789 wide narrow z\nHV: -5%\n");
}
} // namespace

namespace
{
TEST_F(Semantics, AllBlockedWithNothingDueIsReportedAndAnOutsideThreadCanStillWakeUs)
{
    // Shortens the wait before a deadlock is reported so that the test ends quickly; the last line
    // sets 10000 ms for the tests that follow.
    KsimSetDeadlockTimeoutMs(50);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // The outside thread sets the event only once the deadlock has been reported, however long that takes.
    std::thread outside([&] {
        while (KsimViolationCount() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KeSetEvent(&e, 0, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    outside.join();
    // The stall is reported once, however long the outside thread takes to wake the test.
    EXPECT_EQ(KsimViolationCount(), 1u);
    EXPECT_NE(KsimViolationText().find(
                  "deadlock: every simulated thread is blocked with nothing due: test waits for "
                  "notification-event"),
              std::string::npos)
        << KsimViolationText();
    KsimSetDeadlockTimeoutMs(10000);
}
} // namespace

namespace
{
// Makes wide text printable in failure messages. Each unit is cut to a char, so it suits ASCII
// only.
std::string Narrow(PCWSTR w)
{
    std::string s;
    while (*w)
        s += (char)*w++;
    return s;
}

TEST_F(Semantics, StringRoutinesFollowThePlatform)
{
    UNICODE_STRING s = RTL_CONSTANT_STRING(u"USB\\Vid_0d8c&Pid_000C");
    // Length counts bytes without the terminator: 21 characters make 42 bytes.
    EXPECT_EQ(s.Length, 21 * sizeof(WCHAR));
    UNICODE_STRING up;
    // TRUE has the routine allocate the result, so it must be freed, and the zero block count
    // below proves that it was.
    ASSERT_EQ(RtlUpcaseUnicodeString(&up, &s, TRUE), STATUS_SUCCESS);
    UNICODE_STRING want = RTL_CONSTANT_STRING(u"USB\\VID_0D8C&PID_000C");
    EXPECT_TRUE(RtlEqualUnicodeString(&up, &want, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&s, &want, TRUE));
    RtlFreeUnicodeString(&up);
    EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u);

    // The table covers parsing that stops at the first non-digit ("000C&" gives 0xC), a base taken
    // from the prefix when Base is 0, a negative number wrapped into a ULONG, success with 0 when
    // there are no digits, and an unsupported base. Value is not compared for a failing status.
    struct Case
    {
        PCWSTR Text;
        ULONG Base;
        NTSTATUS Status;
        ULONG Value;
    } cases[] = {
        {u"0d8c", 16, STATUS_SUCCESS, 0x0D8C},  {u"000C&", 16, STATUS_SUCCESS, 0xC},
        {u"12", 10, STATUS_SUCCESS, 12},        {u"0x1F", 0, STATUS_SUCCESS, 0x1F},
        {u"-5", 10, STATUS_SUCCESS, (ULONG)-5}, {u"zz", 16, STATUS_SUCCESS, 0},
        {u"7", 7, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases)
    {
        UNICODE_STRING t;
        RtlInitUnicodeString(&t, c.Text);
        ULONG v = 0;
        EXPECT_EQ(RtlUnicodeStringToInteger(&t, c.Base, &v), c.Status) << Narrow(c.Text);
        if (NT_SUCCESS(c.Status))
        {
            EXPECT_EQ(v, c.Value);
        }
    }
    WCHAR buf[4];
    // Room for 8 bytes: "abc" uses 6, and adding "de" would need 10. The failed append must leave
    // Length at 6 and not copy a part.
    UNICODE_STRING small = {0, sizeof buf, buf};
    EXPECT_EQ(RtlAppendUnicodeToString(&small, u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&small, u"de"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.Length, 6u);
}
} // namespace

namespace
{
// Returns without releasing, so the thread ends as the owner of the mutex.
VOID TakeMutexAndLeave(PVOID Context)
{
    KeWaitForSingleObject(static_cast<PKMUTEX>(Context), Executive, KernelMode, FALSE, nullptr);
}

TEST_F(Semantics, ThreadEndingWhileOwningAMutexIsCaught)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TakeMutexAndLeave, &m),
              STATUS_SUCCESS);
    // The report is made when the thread ends, so the wait for that end has to happen inside the
    // counted call.
    EXPECT_EQ(Violations([&] {
                  PVOID t;
                  ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &t, nullptr);
                  ZwClose(h);
                  KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
                  ObDereferenceObject(t);
              }),
              1u);
    EXPECT_NE(KsimViolationText().find("ended owning 1 mutex"), std::string::npos);
}
} // namespace

namespace
{
TEST_F(Semantics, HandlesLeftOpenAreReported)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_SUCCESS);
    // The open key alone makes the check fail, and the report names the number and type of the
    // handles; closing it is enough to pass the next check.
    EXPECT_FALSE(KsimCheckClean());
    EXPECT_NE(KsimViolationText().find("handles not closed: 1 Key"), std::string::npos)
        << KsimViolationText();
    ZwClose(h);
    EXPECT_TRUE(KsimCheckClean());
}
} // namespace
