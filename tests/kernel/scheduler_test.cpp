// Clock, scheduling, waits and DPC context of the kernel stand-in.
#include <gtest/gtest.h>

#include <ksim.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
// Drives the simulated kernel on its deterministic clock. One test stamps each expiry of a
// periodic timer over ten virtual seconds, the other runs a two-thread handshake twice and
// compares the traces. The fixture resets the kernel before each test and records violations
// instead of aborting. Callbacks reach their results through a context pointer to a local of the
// test, so that local has to outlive them.
class KernelTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        KsimSetViolationMode(KsimViolationRecord);
    }
    void TearDown() override { KsimSetViolationMode(KsimViolationAbort); }
};

struct TickLog
{
    std::vector<ULONGLONG> Times;
};

VOID CountingDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
    static_cast<TickLog*>(Context)->Times.push_back(KeQueryInterruptTime());
}

TEST_F(KernelTest, PeriodicTimerFiresExactlyOverTenVirtualSeconds)
{
    TickLog log;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, CountingDpc, &log);
    LARGE_INTEGER due;
    due.QuadPart = -20000; // 2 ms from now
    KeSetTimerEx(&timer, due, 2, &dpc);
    KsimRunFor(KSIM_SEC(10));
    KeCancelTimer(&timer);
    ASSERT_EQ(log.Times.size(), 5000u);
    // First due time and period are both 2 ms, so entry 0 is stamped 2 ms and entry 4999 exactly
    // 10 s: an expiry at the very end of the run counts.
    for (size_t i = 0; i < log.Times.size(); ++i)
        ASSERT_EQ(log.Times[i], KSIM_MS(2) * (i + 1));
}

struct ThreadArgs
{
    KEVENT Go;
    KEVENT Done;
    int Steps = 0;
};

VOID Worker(PVOID Context)
{
    auto* a = static_cast<ThreadArgs*>(Context);
    KeWaitForSingleObject(&a->Go, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER d;
    d.QuadPart = -(LONGLONG)KSIM_MS(5);
    for (int i = 0; i < 3; ++i)
    {
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        KsimTrace("worker step %d", i);
        a->Steps++;
    }
    KeSetEvent(&a->Done, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

std::string RunScenario()
{
    // Both runs need the clock back at zero and an empty trace, or the two texts could not match.
    KsimReset(KsimDeterministic);
    ThreadArgs a;
    KeInitializeEvent(&a.Go, NotificationEvent, FALSE);
    KeInitializeEvent(&a.Done, SynchronizationEvent, FALSE);
    HANDLE h;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, &a),
              STATUS_SUCCESS);
    PVOID thread;
    EXPECT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    KsimTrace("main sets go");
    KeSetEvent(&a.Go, 0, FALSE);
    KeWaitForSingleObject(&a.Done, Executive, KernelMode, FALSE, nullptr);
    KsimTrace("main saw done, steps %d", a.Steps);
    // Done is set before the worker terminates, so only this wait on the thread object makes the
    // count of zero below certain.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_EQ(KsimSystemThreadCount(), 0u);
    return KsimTraceText();
}

TEST_F(KernelTest, SameScenarioGivesTheSameTrace)
{
    std::string first = RunScenario();
    std::string second = RunScenario();
    EXPECT_EQ(first, second);
    // Three delays of 5 ms put the last step at 15 ms, printed in seconds.
    EXPECT_NE(first.find("0.0150000 worker step 2"), std::string::npos) << first;
}
} // namespace
