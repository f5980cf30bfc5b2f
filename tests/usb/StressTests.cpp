// Free-running (real threads, real time): concurrent synchronous requests with injected failures. Asserts
// invariants only: every request ends with a status the rules allow, the device stays connected, every
// holder comes back, nothing leaks.

#include "HalFixture.h"

#include <atomic>

namespace
{

struct Worker
{
    IHalUsb* hal;
    int requests;
    std::atomic<int>* unexpected;
    std::atomic<int>* ok;
};

VOID WorkerThread(PVOID Context)
{
    auto* w = static_cast<Worker*>(Context);
    for (int i = 0; i < w->requests; ++i)
    {
        UCHAR buffer[18] = {};
        NTSTATUS s = ReadDeviceDescriptor(w->hal, buffer);
        if (s == STATUS_SUCCESS && buffer[0] == 18)
            ++*w->ok;
        else if (s != STATUS_IO_TIMEOUT && s != STATUS_UNSUCCESSFUL)
            ++*w->unexpected;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(UsbStress, ConcurrentCallUsbdWithFaults)
{
    KsimReset(KsimFreeRunning);
    {
        HalFixture f(*hvsim::MakeHandsetProfile("t4b0-110"));
        ASSERT_EQ(f.Init(), STATUS_SUCCESS);
        hvsim::SimUsbBus::FaultRule rule;
        rule.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        rule.status = STATUS_IO_TIMEOUT;
        rule.count = 40;
        f.m_bus->AddFault(rule);
        rule.synchronous = true;
        f.m_bus->AddFault(rule);

        std::atomic<int> unexpected{0}, ok{0};
        constexpr int kThreads = 14; // more than the pool holds: some requests find no holder
        constexpr int kRequests = 60;
        Worker workers[kThreads];
        PKTHREAD threads[kThreads];
        for (int i = 0; i < kThreads; ++i)
        {
            workers[i] = {f.m_hal, kRequests, &unexpected, &ok};
            HANDLE h = nullptr;
            ASSERT_EQ(
                PsCreateSystemThread(&h, THREAD_ALL_ACCESS, NULL, NULL, NULL, WorkerThread, &workers[i]),
                STATUS_SUCCESS);
            ASSERT_EQ(
                ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, NULL, KernelMode, (PVOID*)&threads[i], NULL),
                STATUS_SUCCESS);
            ZwClose(h);
        }
        for (PKTHREAD t : threads)
        {
            KeWaitForSingleObject(t, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(t);
        }
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_GT(ok.load(), 0);
        EXPECT_TRUE(f.m_common->IsConnected());
        EXPECT_EQ(KsimLiveIrpCount(), ULONG(HALUSB_POOL_HOLDERS));
    }
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    KsimReset(KsimDeterministic); // stops the free-running timer thread
}

} // namespace
