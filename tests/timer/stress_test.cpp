// Free-running timer: a real DPC thread against two threads adding and removing callbacks (run under
// ThreadSanitizer). Checks that no registration is lost and that no callback runs after its removal returned.
#include <gtest/gtest.h>

#include <ksim.h>

#include "PeriodicTimer.h"

#include <atomic>
#include <thread>
#include <vector>

namespace
{
// Runs the timer in real time, with its callbacks on a DPC thread while other threads register and
// remove clients. The callbacks and the tests share only atomic flags and counters, which the
// tests evaluate after the last removal. The first test looks for calls that reach a client
// outside its registration, the second for callbacks that overlap or are still running when the
// removal returns. Both switch the simulator back to deterministic mode at the end for the tests
// that follow.
struct StressClient
{
    std::atomic<bool> Live{false};
    std::atomic<int> Calls{0};
    std::atomic<int> LateCalls{0};
};

NTSTATUS StressCallback(PVOID Context, PVOID, PVOID)
{
    auto* c = static_cast<StressClient*>(Context);
    if (!c->Live.load())
        c->LateCalls++;
    c->Calls++;
    return STATUS_SUCCESS;
}

TEST(TimerStress, AddersAndTheDpcThreadKeepSlotsConsistent)
{
    KsimReset(KsimFreeRunning);
    CPeriodicTimer* timer = CreatePeriodicTimer();
    ASSERT_NE(timer, nullptr);
    constexpr int kThreads = 2, kCycles = 150;
    // Sized once, because the atomics make a client impossible to copy or move.
    std::vector<StressClient> clients(kThreads * 2);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The thread number is captured by value, since the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCycles; ++i)
            {
                // Each thread alternates between two clients of its own; thread 1 uses 2 and 3. A
                // late call from one cycle therefore meets a client that stays not live through
                // the next cycle, instead of one already set live again.
                StressClient& c = clients[t * 2 + (i & 1)];
                TIMER_CALLBACK_ENTRY e = {(ULONG)-1, &c, StressCallback};
                ULONG slot = 99;
                // Set before the registration, because the first tick comes at once and may run
                // before AddCallback returns.
                c.Live = true;
                if (timer->AddCallback(&e, &slot) != STATUS_SUCCESS || slot >= PERIODIC_TIMER_SLOTS)
                {
                    failures++;
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300 + 100 * t));
                if (timer->RemoveCallback(slot) != STATUS_SUCCESS)
                    failures++;
                c.Live = false; // from here on the callback must not run
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(timer->GetActiveCount(), 0u);
    int calls = 0;
    for (auto& c : clients)
    {
        EXPECT_EQ(c.LateCalls.load(), 0);
        calls += c.Calls.load();
    }
    // With no calls at all, the zero late calls above would prove nothing.
    EXPECT_GT(calls, 0);
    DeletePeriodicTimer(timer);
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);
    EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u);
    KsimReset(KsimDeterministic);
}
} // namespace

namespace
{
struct SlowClient
{
    std::atomic<int> Inside{0};
    std::atomic<int> Overlaps{0};
    std::atomic<int> Calls{0};
};

NTSTATUS SlowCallback(PVOID Context, PVOID, PVOID)
{
    auto* c = static_cast<SlowClient*>(Context);
    // fetch_add returns the count before the addition, so anything but zero means that another
    // call is still inside.
    if (c->Inside.fetch_add(1) != 0)
        c->Overlaps++;
    c->Calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(3)); // a tick longer than the period
    c->Inside--;
    return STATUS_SUCCESS;
}

TEST(TimerStress, LongTicksOnTwoProcessorsNeverOverlap)
{
    // With two processors, a second pass could start while the first is still in its callback.
    KsimSetProcessorCount(2);
    KsimReset(KsimFreeRunning);
    CPeriodicTimer* timer = CreatePeriodicTimer();
    ASSERT_NE(timer, nullptr);
    SlowClient c;
    TIMER_CALLBACK_ENTRY e = {(ULONG)-1, &c, SlowCallback};
    ULONG slot;
    ASSERT_EQ(timer->AddCallback(&e, &slot), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // A loaded machine may not have run a tick yet.
    for (int i = 0; i < 2000 && c.Calls.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(timer->RemoveCallback(slot), STATUS_SUCCESS);
    int calls = c.Calls.load();
    EXPECT_GT(calls, 0);
    EXPECT_EQ(c.Overlaps.load(), 0);
    // The removal must wait for a running callback: the client is a local, and a call still inside
    // would use it after the test has returned.
    EXPECT_EQ(c.Inside.load(), 0) << "the removal returned while a pass was running";
    DeletePeriodicTimer(timer);
    KsimSetProcessorCount(1);
    KsimReset(KsimDeterministic);
}
} // namespace
