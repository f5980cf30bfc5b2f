// Speed of the simulated USB side on the deterministic clock: 10 ms isochronous requests of 8-channel
// playback kept three deep, each resubmitted from its completion, as the pipe threads will do. The counter
// "virtual_s_per_s" is the device time simulated per second of real time, which sizes soak runs.
#include <benchmark/benchmark.h>

#include <ksim.h>
#include <usbdlib.h>

#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// A request carries 10 packets of 768 bytes, 7680 bytes in all. The buffer size, the packet
// offsets and the transfer length are all derived from these two values.
constexpr ULONG kPackets = 10;
constexpr ULONG kPacketBytes = 768;

// One request that is reused for the whole run. The IRP's completion context is the Slot's address
// and the URB points into data, so a Slot must not move, nor its vectors be resized, while its
// request is outstanding.
struct Slot
{
    PIRP irp;
    std::vector<UCHAR> urb;
    std::vector<UCHAR> data;
    PDEVICE_OBJECT target;
    ULONG completions;
    bool stop;
};

void Submit(Slot* s);

// Completion routine that keeps the stream going. STATUS_MORE_PROCESSING_REQUIRED leaves the IRP
// with this code on both paths: either Submit has already sent it again, or stop is set and it
// lies idle until the benchmark frees it.
NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    auto* s = static_cast<Slot*>(Context);
    ++s->completions;
    if (s->stop)
        return STATUS_MORE_PROCESSING_REQUIRED;
    // Reuse clears the IRP's stack locations, so Submit has to fill in the next one and set the
    // completion routine again each time.
    IoReuseIrp(s->irp, STATUS_SUCCESS);
    Submit(s);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void Submit(Slot* s)
{
    PURB urb = (PURB)s->urb.data();
    auto& t = urb->UrbIsochronousTransfer;
    // The status and length are written afresh for each round, because a completed transfer may
    // have changed them. The other URB fields are set once, before the first Submit.
    t.Hdr.Status = 0;
    t.TransferBufferLength = kPackets * kPacketBytes;
    PIO_STACK_LOCATION st = IoGetNextIrpStackLocation(s->irp);
    st->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    st->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    st->Parameters.Others.Argument1 = urb;
    // The three TRUE flags ask for the callback on success, error and cancel. The shutdown relies
    // on the cancel case.
    IoSetCompletionRoutine(s->irp, Resubmit, s, TRUE, TRUE, TRUE);
    IoCallDriver(s->target, s->irp);
}

// Signals the waiting Call and keeps the IRP from being completed further, so that Call can still
// read its status and free it.
NTSTATUS Wait(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A control request on the bus, waited for.
NTSTATUS Call(PDEVICE_OBJECT target, PURB urb)
{
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION st = IoGetNextIrpStackLocation(irp);
    st->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    st->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    st->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, Wait, &done, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp);
    // The wait is needed whatever IoCallDriver returned: the event lives on this stack frame and
    // the routine signals it.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

void BM_PlaybackStreaming(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    hvsim::SimHandset handset(*hvsim::MakeHandsetProfile("t4a0-315"));
    auto bus = std::make_unique<hvsim::SimUsbBus>(handset);
    PDEVICE_OBJECT target = bus->DeviceObject();

    std::vector<UCHAR> config = handset.Profile().configuration;
    auto* c = (PUSB_CONFIGURATION_DESCRIPTOR)config.data();
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // One entry per interface at alternate setting 0, with -1 matching any class, subclass and
    // protocol. The null entry after the loop ends the list.
    for (LONG n = 0; n < c->bNumInterfaces; ++n)
        list.push_back({USBD_ParseConfigurationDescriptorEx(c, c, n, 0, -1, -1, -1), nullptr});
    list.push_back({nullptr, nullptr});
    PURB select = USBD_CreateConfigurationRequestEx(c, list.data());
    Call(target, select);
    // The handle is copied out before the URB that holds it is freed.
    USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(select);
    // Room for one pipe; the request selects interface 1, alternate setting 1.
    std::vector<UCHAR> si(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    UsbBuildSelectInterfaceRequest((PURB)si.data(), USHORT(si.size()), handle, 1, 1);
    if (!NT_SUCCESS(Call(target, (PURB)si.data())))
    {
        state.SkipWithError("select failed");
        return;
    }
    USBD_PIPE_HANDLE pipe = ((PURB)si.data())->UrbSelectInterface.Interface.Pipes[0].PipeHandle;

    Slot slots[3];
    for (Slot& s : slots)
    {
        s.irp = IoAllocateIrp(target->StackSize, FALSE);
        s.urb.assign(GET_ISO_URB_SIZE(kPackets), 0);
        s.data.assign(kPackets * kPacketBytes, 0x11);
        s.target = target;
        s.completions = 0;
        s.stop = false;
        auto& t = ((PURB)s.urb.data())->UrbIsochronousTransfer;
        t.Hdr.Length = GET_ISO_URB_SIZE(kPackets);
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipe;
        // With ASAP the bus chooses the start frame, so StartFrame can stay zero.
        t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
        t.TransferBuffer = s.data.data();
        t.NumberOfPackets = kPackets;
        // Packets lie back to back: packet 9 starts at 6912 and ends at the buffer's end, 7680.
        for (ULONG k = 0; k < kPackets; ++k)
            t.IsoPacket[k].Offset = k * kPacketBytes;
        Submit(&s);
    }

    double virtualSeconds = 0, realSeconds = 0;
    for (auto _ : state)
    {
        auto t0 = std::chrono::steady_clock::now();
        // Completions and resubmissions happen inside this call. The two clears below come after
        // the clock is read, so they do not count in virtual_s_per_s.
        KsimRunFor(KSIM_SEC(1));
        realSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        virtualSeconds += 1;
        handset.ClearReceived();
        bus->ClearLog();
    }
    state.counters["virtual_s_per_s"] = realSeconds > 0 ? virtualSeconds / realSeconds : 0;
    // Summed before the shutdown, so cancelled requests are not counted.
    ULONG completions = slots[0].completions + slots[1].completions + slots[2].completions;
    state.counters["requests_per_virtual_s"] = virtualSeconds > 0 ? completions / virtualSeconds : 0;

    // Every stop flag is set before the first cancel; otherwise a cancelled request would be
    // submitted again from its completion.
    for (Slot& s : slots)
        s.stop = true;
    for (Slot& s : slots)
        IoCancelIrp(s.irp);
    // Lets simulated time pass for the cancelled requests to complete. The bus is then destroyed
    // before the IRPs are freed.
    KsimRunFor(KSIM_MS(40));
    bus.reset();
    for (Slot& s : slots)
        IoFreeIrp(s.irp);
}
BENCHMARK(BM_PlaybackStreaming)->Unit(benchmark::kMillisecond);

} // namespace
