// CPeriodicTimer on the virtual clock: slots, arming, order, removal and deletion.
#include <gtest/gtest.h>

#include <ksim.h>

#include "OsClass.h"
#include "PeriodicTimer.h"

#include <string>
#include <vector>

namespace
{
// Drives the periodic timer on a virtual clock and compares what its callbacks logged with the
// exact expected sequence. Each logged call is a string of milliseconds and client name, such as
// "7:a", so one comparison covers time, order and number of calls. The fixture creates a timer for
// each test and, after deleting it, checks that no timer resolution request or pool block remains.
// The deletion and trace tests create and delete their own timers. Clients are locals of the
// tests, so the clock must not run with a callback still registered once its client is gone.
struct Recorder
{
    std::vector<std::string> Calls;
};

// Passed as the callback's context. Count is kept apart from the log, so clearing the log does not
// lose it.
struct Client
{
    Recorder* Log;
    const char* Name;
    int Count = 0;
};

NTSTATUS RecordCallback(PVOID Context, PVOID Argument1, PVOID Argument2)
{
    auto* c = static_cast<Client*>(Context);
    EXPECT_EQ(Argument1, nullptr);
    EXPECT_EQ(Argument2, nullptr);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    c->Count++;
    // Interrupt time counts units of 100 ns, so 10000 of them make a millisecond: 70000 is logged
    // as 7.
    c->Log->Calls.push_back(std::to_string(KeQueryInterruptTime() / 10000) + ":" + c->Name);
    return STATUS_UNSUCCESSFUL; // ignored by the timer
}

TIMER_CALLBACK_ENTRY Entry(Client* c)
{
    TIMER_CALLBACK_ENTRY e;
    e.Cookie = (ULONG)-1;
    e.Context = c;
    e.Callback = RecordCallback;
    return e;
}

class PeriodicTimerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        m_pTimer = CreatePeriodicTimer();
        ASSERT_NE(m_pTimer, nullptr);
    }
    void TearDown() override
    {
        // The timer holds its resolution request and its memory until it is deleted, so the
        // balances can be zero only after this call.
        DeletePeriodicTimer(m_pTimer);
        EXPECT_EQ(KsimTimerResolutionBalance(), 0);
        EXPECT_EQ(KsimPoolOutstandingBlocks(PERIODIC_TIMER_POOL_TAG), 0u);
    }
    CPeriodicTimer* m_pTimer = nullptr;
    Recorder m_Log;
};

// Each tick logs two entries, slot 0 before slot 1: entries 6 and 7 are "6:a" and "6:b". The run
// stops one clock unit short of 10 s, which leaves out the tick due at 10000 ms and gives exactly
// 5000 per slot.
TEST_F(PeriodicTimerTest, TenSecondsGiveExactlyFiveThousandTicksPerSlotInSlotOrder)
{
    Client a{&m_Log, "a"}, b{&m_Log, "b"};
    TIMER_CALLBACK_ENTRY ea = Entry(&a), eb = Entry(&b);
    ULONG sa, sb;
    ASSERT_EQ(m_pTimer->AddCallback(&ea, &sa), STATUS_SUCCESS);
    ASSERT_EQ(m_pTimer->AddCallback(&eb, &sb), STATUS_SUCCESS);
    EXPECT_EQ(sa, 0u);
    EXPECT_EQ(sb, 1u);
    // The first tick comes at once (t = 0), then every 2 ms: 0, 2, ..., 9998 ms.
    KsimRunFor(KSIM_SEC(10) - 1);
    EXPECT_EQ(a.Count, 5000);
    EXPECT_EQ(b.Count, 5000);
    ASSERT_EQ(m_Log.Calls.size(), 10000u);
    for (size_t i = 0; i < 5000; ++i)
    {
        ASSERT_EQ(m_Log.Calls[2 * i], std::to_string(2 * i) + ":a");
        ASSERT_EQ(m_Log.Calls[2 * i + 1], std::to_string(2 * i) + ":b");
    }
    EXPECT_EQ(m_pTimer->RemoveCallback(sa), STATUS_SUCCESS);
    EXPECT_EQ(m_pTimer->RemoveCallback(sb), STATUS_SUCCESS);
}

TEST_F(PeriodicTimerTest, FirstTickComesAtOnceNotAfterAPeriod)
{
    // An odd start shows that the period counts from the registration: ticks come at 7, 9 and 11
    // ms, not on even milliseconds.
    KsimRunFor(KSIM_MS(7)); // an idle timer at some later time
    Client a{&m_Log, "a"};
    TIMER_CALLBACK_ENTRY e = Entry(&a);
    ULONG s;
    ASSERT_EQ(m_pTimer->AddCallback(&e, &s), STATUS_SUCCESS);
    KsimRunPending();
    ASSERT_EQ(m_Log.Calls.size(), 1u);
    EXPECT_EQ(m_Log.Calls[0], "7:a");
    // Ends at 11 ms, and a tick due exactly at the end of the run is still included.
    KsimRunFor(KSIM_MS(4));
    EXPECT_EQ(m_Log.Calls, (std::vector<std::string>{"7:a", "9:a", "11:a"}));
    m_pTimer->RemoveCallback(s);
}

TEST_F(PeriodicTimerTest, SeventhCallbackIsRefusedAndChangesNothing)
{
    Client c[7] = {{&m_Log, "0"}, {&m_Log, "1"}, {&m_Log, "2"}, {&m_Log, "3"},
                   {&m_Log, "4"}, {&m_Log, "5"}, {&m_Log, "6"}};
    ULONG slots[7];
    for (int i = 0; i < 6; ++i)
    {
        TIMER_CALLBACK_ENTRY e = Entry(&c[i]);
        ASSERT_EQ(m_pTimer->AddCallback(&e, &slots[i]), STATUS_SUCCESS);
        EXPECT_EQ(slots[i], (ULONG)i);
    }
    TIMER_CALLBACK_ENTRY e = Entry(&c[6]);
    // No slot has this number, so a refused call that wrote to the output would show.
    slots[6] = 77;
    EXPECT_EQ(m_pTimer->AddCallback(&e, &slots[6]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(slots[6], 77u);
    EXPECT_EQ(m_pTimer->GetActiveCount(), 6u);
    // Long enough for the immediate tick but not for the one at 2 ms, hence one call per client.
    KsimRunFor(KSIM_MS(1));
    EXPECT_EQ(c[6].Count, 0);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(c[i].Count, 1);
        EXPECT_EQ(m_pTimer->RemoveCallback(slots[i]), STATUS_SUCCESS);
    }
}

TEST_F(PeriodicTimerTest, InvalidRemovalsAreRefused)
{
    Client a{&m_Log, "a"};
    TIMER_CALLBACK_ENTRY e = Entry(&a);
    ULONG s;
    ASSERT_EQ(m_pTimer->AddCallback(&e, &s), STATUS_SUCCESS);
    // One past the last slot, two valid slots that are empty, and the largest ULONG, which must
    // not pass as a small negative index.
    const ULONG bad[] = {PERIODIC_TIMER_SLOTS, 1, 5, 0xFFFFFFFF};
    for (ULONG index : bad)
        EXPECT_EQ(m_pTimer->RemoveCallback(index), STATUS_INVALID_PARAMETER) << index;
    EXPECT_EQ(m_pTimer->GetActiveCount(), 1u);
    EXPECT_EQ(m_pTimer->RemoveCallback(s), STATUS_SUCCESS);
    EXPECT_EQ(m_pTimer->RemoveCallback(s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_pTimer->GetActiveCount(), 0u);
}

TEST_F(PeriodicTimerTest, NullEntryOrCallbackIsRefused)
{
    ULONG s = 9;
    EXPECT_EQ(m_pTimer->AddCallback(nullptr, &s), STATUS_INVALID_PARAMETER);
    // The entry itself is valid here; its last member, the callback, is null.
    TIMER_CALLBACK_ENTRY e = {(ULONG)-1, nullptr, nullptr};
    EXPECT_EQ(m_pTimer->AddCallback(&e, &s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s, 9u);
    EXPECT_EQ(m_pTimer->GetActiveCount(), 0u);
}

// The clock stands at 3 ms when the slot is removed. Waiting for idle then finds nothing armed and
// uses no time, so 10 ms more lead to 13 ms, where the second registration ticks at once and again
// at 15 ms.
TEST_F(PeriodicTimerTest, LastRemovalCancelsAndAddRearms)
{
    Client a{&m_Log, "a"};
    TIMER_CALLBACK_ENTRY e = Entry(&a);
    ULONG s;
    ASSERT_EQ(m_pTimer->AddCallback(&e, &s), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(3)); // ticks at 0 and 2
    ASSERT_EQ(m_pTimer->RemoveCallback(s), STATUS_SUCCESS);
    EXPECT_TRUE(KsimRunUntilIdle(KSIM_SEC(1))) << "the timer stays armed after the last removal";
    EXPECT_EQ(a.Count, 2);
    KsimRunFor(KSIM_MS(10));
    ASSERT_EQ(m_pTimer->AddCallback(&e, &s), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(3));
    EXPECT_EQ(m_Log.Calls, (std::vector<std::string>{"0:a", "2:a", "13:a", "15:a"}));
    m_pTimer->RemoveCallback(s);
}

// The lowest free slot is taken, so c gets slot 0 and runs before b although it registered later.
// The clock has not moved during the setup, so the first tick is still logged at 0 ms and a,
// removed before it, is never called.
TEST_F(PeriodicTimerTest, FreedLowSlotIsReusedAndRunsFirst)
{
    Client a{&m_Log, "a"}, b{&m_Log, "b"}, c{&m_Log, "c"};
    TIMER_CALLBACK_ENTRY ea = Entry(&a), eb = Entry(&b), ec = Entry(&c);
    ULONG sa, sb, sc;
    ASSERT_EQ(m_pTimer->AddCallback(&ea, &sa), STATUS_SUCCESS);
    ASSERT_EQ(m_pTimer->AddCallback(&eb, &sb), STATUS_SUCCESS);
    ASSERT_EQ(m_pTimer->RemoveCallback(sa), STATUS_SUCCESS);
    ASSERT_EQ(m_pTimer->AddCallback(&ec, &sc), STATUS_SUCCESS);
    EXPECT_EQ(sc, 0u);
    m_Log.Calls.clear();
    KsimRunFor(KSIM_MS(5));
    EXPECT_EQ(m_Log.Calls, (std::vector<std::string>{"0:c", "0:b", "2:c", "2:b", "4:c", "4:b"}));
    EXPECT_EQ(a.Count, 0);
    m_pTimer->RemoveCallback(sb);
    m_pTimer->RemoveCallback(sc);
}

TEST_F(PeriodicTimerTest, ResolutionIsRequestedForTheObjectsLifetime)
{
    EXPECT_EQ(KsimTimerResolutionBalance(), 1);
    EXPECT_EQ(KsimTimerResolutionSetCount(), 1u);
    CPeriodicTimer* second = CreatePeriodicTimer();
    ASSERT_NE(second, nullptr);
    // One request per object: the fixture's timer holds one and the second timer adds its own.
    EXPECT_EQ(KsimTimerResolutionBalance(), 2);
    DeletePeriodicTimer(second);
    EXPECT_EQ(KsimTimerResolutionBalance(), 1);
}

TEST_F(PeriodicTimerTest, CreationFailsCleanlyWhenThePoolIsExhausted)
{
    KsimPoolFailTag(PERIODIC_TIMER_POOL_TAG, TRUE);
    EXPECT_EQ(CreatePeriodicTimer(), nullptr);
    KsimPoolFailTag(PERIODIC_TIMER_POOL_TAG, FALSE);
    // The one request left belongs to the fixture's timer; the failed creation must not leave
    // another.
    EXPECT_EQ(KsimTimerResolutionBalance(), 1);
}

// A client that removes its own slot from inside its callback (the stream stopping itself).
struct SelfRemover
{
    CPeriodicTimer* Timer;
    ULONG Slot;
    int Calls = 0;
};

// The third call removes the slot while the timer is still inside the callback. A removal that
// waited here for the running pass to end would wait for itself.
NTSTATUS RemoveSelf(PVOID Context, PVOID, PVOID)
{
    auto* s = static_cast<SelfRemover*>(Context);
    if (++s->Calls == 3)
    {
        EXPECT_EQ(s->Timer->RemoveCallback(s->Slot), STATUS_SUCCESS);
    }
    return STATUS_SUCCESS;
}

TEST_F(PeriodicTimerTest, CallbackMayRemoveItsOwnSlot)
{
    // AddCallback writes Slot before the clock runs, so the callback finds its real slot number.
    SelfRemover r{m_pTimer, 0};
    TIMER_CALLBACK_ENTRY e = {(ULONG)-1, &r, RemoveSelf};
    ASSERT_EQ(m_pTimer->AddCallback(&e, &r.Slot), STATUS_SUCCESS);
    // Without the removal, ticks from 0 to 20 ms would make 11 calls; the third one, at 4 ms, must
    // be the last.
    KsimRunFor(KSIM_MS(20));
    EXPECT_EQ(r.Calls, 3);
    EXPECT_EQ(m_pTimer->GetActiveCount(), 0u);
}

TEST(PeriodicTimerDeletion, DeletingAnArmedTimerStopsItsCallbacks)
{
    KsimReset(KsimDeterministic);
    Recorder log;
    Client a{&log, "a"};
    CPeriodicTimer* t = CreatePeriodicTimer();
    ASSERT_NE(t, nullptr);
    TIMER_CALLBACK_ENTRY e = Entry(&a);
    ULONG s;
    ASSERT_EQ(t->AddCallback(&e, &s), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(3));
    DeletePeriodicTimer(t); // a client that never removed its slot
    // Idle within the limit means that nothing is armed any more, so the count stays at the ticks
    // of 0 and 2 ms.
    EXPECT_TRUE(KsimRunUntilIdle(KSIM_SEC(1)));
    EXPECT_EQ(a.Count, 2);
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);
    EXPECT_TRUE(KsimCheckClean());
}

TEST(PeriodicTimerTrace, SameScenarioTwiceGivesTheSameTrace)
{
    // Each run resets the simulator first, so both start at time zero and their logs can be
    // compared as text.
    auto run = [] {
        KsimReset(KsimDeterministic);
        Recorder log;
        Client a{&log, "a"}, b{&log, "b"};
        CPeriodicTimer* t = CreatePeriodicTimer();
        TIMER_CALLBACK_ENTRY ea = Entry(&a), eb = Entry(&b);
        ULONG sa, sb;
        t->AddCallback(&ea, &sa);
        KsimRunFor(KSIM_MS(5));
        t->AddCallback(&eb, &sb);
        KsimRunFor(KSIM_MS(5));
        t->RemoveCallback(sa);
        KsimRunFor(KSIM_MS(5));
        t->RemoveCallback(sb);
        DeletePeriodicTimer(t);
        std::string trace;
        for (auto& c : log.Calls)
            trace += c + "\n";
        return trace;
    };
    std::string first = run();
    EXPECT_EQ(first, run());
    // b joins at the tick after 5 ms; at 10 ms the tick runs before the removal.
    EXPECT_EQ(first, "0:a\n2:a\n4:a\n6:a\n6:b\n8:a\n8:b\n10:a\n10:b\n12:b\n14:b\n");
}
} // namespace
