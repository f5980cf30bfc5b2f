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
} // namespace
