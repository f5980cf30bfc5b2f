// Free-running (real threads, real time): concurrent synchronous requests with injected failures. Asserts
// invariants only: every request ends with a status the rules allow, the device stays connected, every
// holder comes back, nothing leaks.

#include "HalFixture.h"

#include <atomic>
#include <vector>

namespace
{

// One per thread. The two counters are shared by all workers and, like the Worker array, live on
// the test's stack, so the test has to wait for every thread before it leaves that scope.
struct Worker
{
    IHalUsb* hal;
    int requests;
    std::atomic<int>* unexpected;
    std::atomic<int>* ok;
};

// Sorts each read into one of three outcomes: a success whose first byte is 18 counts as ok, a
// timeout or STATUS_UNSUCCESSFUL is tolerated and counted nowhere, and the rest is unexpected. A
// success with a wrong first byte also lands in unexpected, because it fails the first test and is
// neither of the tolerated codes.
VOID WorkerThread(PVOID Context)
{
    auto* w = static_cast<Worker*>(Context);
    for (int i = 0; i < w->requests; ++i)
    {
        // Zeroed on each pass, so an 18 left by the previous read can't make a success that wrote
        // nothing look good.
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
        // Added after Init(), so start-up runs without these faults. The same rule goes in twice,
        // the second time with synchronous set. The workers send 14 * 60 = 840 requests against
        // two counts of 40, which leaves plenty to succeed.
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
            // The wait below needs the thread object, not the handle. The reference keeps that
            // object valid after ZwClose, even if the thread has already ended.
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
        // Compared while the fixture still lives, so the baseline is whatever it holds after
        // Init(); a higher count would mean that a request left its IRP behind.
        EXPECT_EQ(KsimLiveIrpCount(), f.m_ulIrpsAfterInit);
    }
    // Checked outside the inner scope, once the fixture's destructor has run.
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    KsimReset(KsimDeterministic); // stops the free-running timer thread
}

} // namespace

namespace
{

// The endpoint's completion routines: never two at once, and the requests that carried data complete in the
// order of their frames.
struct EndpointWatch
{
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Starts at 0, and an equal frame counts as a step back too, so the first successful request
    // must report a frame above 0.
    std::atomic<ULONG> lastFrame{0};
    std::atomic<int> backward{0};
    std::atomic<ULONG> backwardFrom{0}, backwardTo{0}; // the first step back
};

// Three isochronous requests resubmitted from their completions while another thread cancels them at random.
struct IsoSlot
{
    EndpointWatch* watch = nullptr;
    PIRP irp = nullptr;
    std::vector<UCHAR> urb;
    std::vector<UCHAR> data;
    PDEVICE_OBJECT target = nullptr;
    std::atomic<bool>* stop = nullptr;
    std::atomic<int> completed{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> unexpected{0};
    // Set once the slot has ended and its IRP won't be submitted again; only then may the test
    // free the IRP.
    KEVENT idle;
    // Who may touch the IRP: the canceller calls IoCancelIrp only on a request in flight, and a completion
    // that comes meanwhile leaves the resubmission to it, so no cancel meets the IRP being re-initialised.
    enum : int
    {
        InFlight,
        Completing,
        Cancelling,
        CompletedWhileCancelling
    };
    // Normal round: InFlight, Completing, InFlight. A cancel that meets no completion goes
    // InFlight, Cancelling, InFlight. If the completion comes in between, it goes Cancelling,
    // CompletedWhileCancelling, Completing, and the canceller carries on from there. An ended slot
    // stays in Completing, so a later CancelSlot leaves it alone.
    std::atomic<int> state{InFlight};
};

void SubmitIso(IsoSlot* s);

// STATUS_MORE_PROCESSING_REQUIRED stops further completion of the IRP, so CallBus still owns it,
// can read its status and frees it itself.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request on the bus, waited for.
NTSTATUS CallBus(PDEVICE_OBJECT target, PURB urb)
{
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION st = IoGetNextIrpStackLocation(irp);
    st->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    st->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    st->Parameters.Others.Argument1 = urb;
    // Called on success, error and cancel alike; otherwise the wait below could last forever.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Call only while holding the slot in Completing: that state gives the caller sole use of the IRP.
void ResubmitOrEnd(IsoSlot* s)
{
    if (s->stop->load())
        KeSetEvent(&s->idle, IO_NO_INCREMENT, FALSE);
    else
        SubmitIso(s);
}

NTSTATUS IsoDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* s = static_cast<IsoSlot*>(Context);
    if (++s->watch->inside > 1)
        ++s->watch->overlaps;
    NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_SUCCESS)
    {
        ++s->completed;
        ULONG frame = ((PURB)s->urb.data())->UrbIsochronousTransfer.StartFrame;
        // The exchange gives each completion its predecessor's frame. After frame 130, a request
        // reporting 120 gets last = 130 and counts as a step back; 140 would not. Cancelled
        // requests don't take part.
        ULONG last = s->watch->lastFrame.exchange(frame);
        if (last >= frame && s->watch->backward++ == 0)
        {
            s->watch->backwardFrom = last;
            s->watch->backwardTo = frame;
        }
    }
    else if (status == STATUS_CANCELLED)
        ++s->cancelled;
    else
        ++s->unexpected;
    // Decides who resubmits. A failed exchange loads the current state into e, so e is set again
    // on each pass. If the canceller returns the state to InFlight between the two exchanges, the
    // second one fails and the next pass takes Completing.
    for (;;)
    {
        int e = IsoSlot::InFlight;
        if (s->state.compare_exchange_strong(e, IsoSlot::Completing))
            break;
        if (e == IsoSlot::Cancelling &&
            s->state.compare_exchange_strong(e, IsoSlot::CompletedWhileCancelling))
        {
            --s->watch->inside;
            return STATUS_MORE_PROCESSING_REQUIRED; // the canceller resubmits once its IoCancelIrp returned
        }
    }
    ResubmitOrEnd(s);
    --s->watch->inside;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The bus log's isochronous entries that start between two frames (a few either side).
std::string FramesLog(hvsim::SimUsbBus& bus, ULONG from, ULONG to)
{
    std::string out;
    // Adds 30 to the entry's frame rather than subtracting it from the lower bound, which would
    // wrap for an unsigned frame below 30. For 100 to 110 it lists entries starting at frames 70
    // to 140.
    for (const hvsim::BusLogEntry& e : bus.Log())
        if (e.request.find("ISOCH") != std::string::npos && e.startFrame + 30 >= from &&
            e.startFrame <= to + 30)
            out += std::to_string(e.time / 10000) + " ms  " + e.request + " frame " +
                   std::to_string(e.startFrame) + " status " + std::to_string(e.status) + "\n";
    return out;
}

void CancelSlot(IsoSlot* s)
{
    int e = IsoSlot::InFlight;
    if (!s->state.compare_exchange_strong(e, IsoSlot::Cancelling))
        return; // being completed and resubmitted right now
    IoCancelIrp(s->irp);
    e = IsoSlot::Cancelling;
    // Fails only if IsoDone ran meanwhile and left CompletedWhileCancelling. The resubmission, or
    // the end of the slot, is then this thread's job.
    if (!s->state.compare_exchange_strong(e, IsoSlot::InFlight))
    {
        s->state = IsoSlot::Completing;
        ResubmitOrEnd(s);
    }
}

void SubmitIso(IsoSlot* s)
{
    IoReuseIrp(s->irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION st = IoGetNextIrpStackLocation(s->irp);
    st->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    st->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    st->Parameters.Others.Argument1 = s->urb.data();
    IoSetCompletionRoutine(s->irp, IsoDone, s, TRUE, TRUE, TRUE);
    // Must come before IoCallDriver, since the completion may run before that call returns. If
    // IsoDone still found Completing, neither of its exchanges could succeed and it would loop
    // forever.
    s->state = IsoSlot::InFlight;
    IoCallDriver(s->target, s->irp);
}

TEST(UsbStress, IsochronousCompletionsRaceCancellation)
{
    KsimSetProcessorCount(4); // completions due close together may run on several processors
    KsimReset(KsimFreeRunning);
    {
        hvsim::SimHandset handset(*hvsim::MakeHandsetProfile("t4a0-315"));
        hvsim::SimUsbBus bus(handset);
        // Select through the bus so that it hands out a pipe handle.
        std::vector<UCHAR> config = handset.Profile().configuration;
        auto* c = (PUSB_CONFIGURATION_DESCRIPTOR)config.data();
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG n = 0; n < c->bNumInterfaces; ++n)
            list.push_back({USBD_ParseConfigurationDescriptorEx(c, c, n, 0, -1, -1, -1), nullptr});
        // The null entry ends the list for USBD_CreateConfigurationRequestEx.
        list.push_back({nullptr, nullptr});
        PURB select = USBD_CreateConfigurationRequestEx(c, list.data());
        ASSERT_EQ(CallBus(bus.DeviceObject(), select), STATUS_SUCCESS);
        USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(select);
        std::vector<UCHAR> si(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
        UsbBuildSelectInterfaceRequest((PURB)si.data(), USHORT(si.size()), handle, 1, 1);
        ASSERT_EQ(CallBus(bus.DeviceObject(), (PURB)si.data()), STATUS_SUCCESS);
        USBD_PIPE_HANDLE pipe = ((PURB)si.data())->UrbSelectInterface.Interface.Pipes[0].PipeHandle;

        std::atomic<bool> stop{false};
        EndpointWatch watch;
        IsoSlot slots[3];
        for (IsoSlot& s : slots)
        {
            s.watch = &watch;
            s.irp = IoAllocateIrp(bus.DeviceObject()->StackSize, FALSE);
            s.urb.assign(GET_ISO_URB_SIZE(10), 0);
            s.data.assign(7680, 0x22);
            s.target = bus.DeviceObject();
            s.stop = &stop;
            KeInitializeEvent(&s.idle, NotificationEvent, FALSE);
            auto& t = ((PURB)s.urb.data())->UrbIsochronousTransfer;
            t.Hdr.Length = GET_ISO_URB_SIZE(10);
            t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            t.PipeHandle = pipe;
            t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
            t.TransferBufferLength = 7680;
            t.TransferBuffer = s.data.data();
            t.NumberOfPackets = 10;
            // Offsets run 0, 768, ... 6912, so the last packet ends at 10 * 768 = 7680, the buffer
            // length.
            for (ULONG k = 0; k < 10; ++k)
                t.IsoPacket[k].Offset = k * 768;
            // From here on the slot may complete and resubmit itself on another thread, so
            // everything above must be filled in first.
            SubmitIso(&s);
        }
        bus.SetDeferredCancel(false);
        // Each slot is cancelled about every 50 ms, longer than a request waits behind the other two.
        for (int i = 0; i < 70; ++i)
        {
            if (i == 35)
                bus.SetDeferredCancel(true);
            // Passes 0, 2, 4, 6 cancel slots 0, 1, 2, 0. The wait cycles through 4 to 16 ms over
            // seven passes, so the cancels fall at shifting points of a transfer.
            if (i % 2 == 0)
                CancelSlot(&slots[(i / 2) % 3]);
            LARGE_INTEGER wait;
            wait.QuadPart = -LONGLONG(KSIM_MS(4 + 2 * (i % 7)));
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
        // Set before the last cancels, so that their completions end the slots. A completion that
        // read stop just before this resubmits once more, and that request ends its slot when it
        // completes.
        stop = true;
        for (IsoSlot& s : slots)
        {
            CancelSlot(&s);
            KeWaitForSingleObject(&s.idle, Executive, KernelMode, FALSE, NULL);
        }
        int completed = 0, cancelled = 0;
        for (IsoSlot& s : slots)
        {
            EXPECT_EQ(s.unexpected.load(), 0);
            completed += s.completed;
            cancelled += s.cancelled;
            IoFreeIrp(s.irp);
        }
        // Both outcomes must have occurred, or the run would say nothing about the race between
        // them.
        EXPECT_GT(completed, 0) << cancelled << "\n" << bus.LogText(40);
        EXPECT_GT(cancelled, 0);
        EXPECT_EQ(watch.overlaps.load(), 0);
        // The step back ran from the higher frame to the lower, so the two are swapped to give
        // FramesLog an ascending range.
        EXPECT_EQ(watch.backward.load(), 0)
            << "from frame " << watch.backwardFrom << " to " << watch.backwardTo << "\n"
            << FramesLog(bus, watch.backwardTo, watch.backwardFrom);
        EXPECT_EQ(bus.PendingIsochronous(), 0u);
    }
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    KsimSetProcessorCount(1);
    KsimReset(KsimDeterministic);
}

} // namespace
