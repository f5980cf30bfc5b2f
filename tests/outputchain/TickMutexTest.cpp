// The engine tick only tries the miniport mutex: a configuration path that holds it makes the tick skip its
// pass without waiting, also when the tick's DPC interrupted that very path (the mutex itself would let
// its owner's context in again).
#include "ChainFakes.h"

#include "EngineHost.h"

#include <gtest/gtest.h>

namespace
{

class TickMutexTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimSetViolationMode(KsimViolationRecord);
        F.Probe().SetEngineRunning(true);
    }
    void TearDown() override { EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText(); }

    static VOID TickDpc(PKDPC, PVOID pContext, PVOID, PVOID) { static_cast<CEngineHost*>(pContext)->Tick(); }
    static VOID RawTryDpc(PKDPC, PVOID pContext, PVOID, PVOID)
    {
        TickMutexTest* t = static_cast<TickMutexTest*>(pContext);
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        t->RawTry = KeWaitForSingleObject(t->F.Probe().Mutex(), Executive, KernelMode, FALSE, &zero);
        if (t->RawTry == STATUS_SUCCESS)
        {
            KeReleaseMutex(t->F.Probe().Mutex(), FALSE);
        }
    }
    void TickFromDpc() { KsimInterruptWithDpc(TickDpc, F.Probe().Host()); }

    ChainFixture F;
    NTSTATUS RawTry = STATUS_PENDING;
};

TEST_F(TickMutexTest, TickRunsOnePassWhenTheMutexIsFree)
{
    TickFromDpc();
    EXPECT_EQ(F.Engine.ulProcess, 1u);
    F.Probe().SetEngineRunning(false);
    TickFromDpc();
    EXPECT_EQ(F.Engine.ulProcess, 1u) << "no pass while the engine output is not running";
}

TEST_F(TickMutexTest, ADpcInterruptingTheMutexOwnerSkipsThePass)
{
    F.Miniport->LockConfiguration();
    // The kernel's mutex is recursive for its owner: the DPC runs in the owner's context and would get it.
    KsimInterruptWithDpc(RawTryDpc, this);
    EXPECT_EQ(RawTry, STATUS_SUCCESS) << "the stand-in models the DPC in the interrupted thread's context";
    TickFromDpc();
    EXPECT_EQ(F.Engine.ulProcess, 0u) << "the pass must not run in the middle of a configuration";
    // Nested configuration paths (the engine start inside a speaker change) still count as held.
    F.Miniport->LockConfiguration();
    F.Miniport->UnlockConfiguration();
    TickFromDpc();
    EXPECT_EQ(F.Engine.ulProcess, 0u);
    F.Miniport->UnlockConfiguration();
    TickFromDpc();
    EXPECT_EQ(F.Engine.ulProcess, 1u);
    // A path that waits for the mutex itself (a stream's destruction) holds it just the same.
    KeWaitForSingleObject(F.Probe().Mutex(), Executive, KernelMode, FALSE, nullptr);
    TickFromDpc();
    EXPECT_EQ(F.Engine.ulProcess, 1u);
    KeReleaseMutex(F.Probe().Mutex(), FALSE);
    TickFromDpc();
    EXPECT_EQ(F.Engine.ulProcess, 2u);
}

struct Holder
{
    CMainMiniport* pMiniport;
    KEVENT Held;
    KEVENT Release;
    static VOID Thread(PVOID p)
    {
        Holder* h = static_cast<Holder*>(p);
        h->pMiniport->LockConfiguration();
        KeSetEvent(&h->Held, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&h->Release, Executive, KernelMode, FALSE, nullptr);
        h->pMiniport->UnlockConfiguration();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(TickMutexTest, TimerTicksWhileAnotherThreadHoldsTheMutexSkipWithoutWaiting)
{
    Holder h{F.Miniport, {}, {}};
    KeInitializeEvent(&h.Held, NotificationEvent, FALSE);
    KeInitializeEvent(&h.Release, NotificationEvent, FALSE);
    HANDLE hThread = nullptr;
    ASSERT_EQ(
        PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Holder::Thread, &h),
        STATUS_SUCCESS);
    KeWaitForSingleObject(&h.Held, Executive, KernelMode, FALSE, nullptr);

    // The output stream's timer slot ticks the host every 2 ms.
    ASSERT_EQ(NewEngineOutputStream(F.Miniport, &F.Adapter, nullptr, &F.Probe().OutputStream()),
              STATUS_SUCCESS);
    WAVEFORMATEX f = PcmFormat(2, 48000);
    ASSERT_EQ(F.Probe().OutputStream()->Init(&f), STATUS_SUCCESS);
    IAudioStream* pAudio =
        static_cast<IAudioStream*>(static_cast<CEngineOutputStream*>(F.Probe().OutputStream()));
    ASSERT_EQ(pAudio->Start(), STATUS_SUCCESS);
    const ULONGLONG t0 = KsimNow();
    KsimRunFor(KSIM_MS(20));
    EXPECT_EQ(F.Engine.ulProcess, 0u);
    EXPECT_EQ(KsimNow() - t0, KSIM_MS(20)) << "the ticks did not wait for the mutex";

    KeSetEvent(&h.Release, IO_NO_INCREMENT, FALSE);
    KsimRunFor(KSIM_MS(20));
    EXPECT_GE(F.Engine.ulProcess, 9u);
    pAudio->Stop();
    ZwClose(hThread);
}

} // namespace
