// The simulated host controller on its own: selections, the isochronous frame clock, cancellation and faults.

#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{

using hvsim::SimHandset;
using hvsim::SimUsbBus;

// One request in flight: the IRP, the URB it carries, and what its completion saw.
struct Request
{
    // New allocates it and TearDown frees it. The completion routines used here leave it alone, so
    // it stays readable after completion.
    PIRP irp = nullptr;
    // Raw bytes, because the length of an URB depends on how many pipes or packets it carries.
    // Once the request is sent, the IRP points into this storage, so it must not be resized.
    std::vector<UCHAR> urbBytes;
    std::vector<UCHAR> buffer;
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;
    ULONGLONG completedAt = 0;
    PURB Urb() { return (PURB)urbBytes.data(); }
};

// Runs for every request sent with Send. The context is the Request itself, so its address has to
// stay the same until the IRP completes.
NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* r = static_cast<Request*>(Context);
    r->completed = true;
    r->status = Irp->IoStatus.Status;
    r->completedAt = KsimNow();
    // This status stops the I/O manager from processing the IRP further. The test keeps ownership,
    // and TearDown can free it with IoFreeIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class UsbBusTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The simulated kernel is reset first, so that the device object and IRPs created below
        // belong to the fresh state.
        KsimReset(KsimDeterministic);
        m_handset = std::make_unique<SimHandset>(*hvsim::MakeHandsetProfile("t4a0-315"));
        m_bus = std::make_unique<SimUsbBus>(*m_handset);
    }
    // Also called in the middle of a test that rebuilds the fixture per case, so it must leave
    // everything ready for another SetUp. Each request must have completed by now, since an IRP
    // still held by a driver may not be freed.
    void TearDown() override
    {
        for (auto& r : m_requests)
            IoFreeIrp(r->irp);
        m_requests.clear();
        m_bus.reset();
        // The leak check comes last, after the IRPs and the bus are gone; otherwise it would count
        // them as left over.
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    }

    // The returned pointer is owned by m_requests. The vector holds unique_ptrs, so a Request
    // keeps its address while the vector grows, and completion contexts stay valid.
    Request* New(size_t urbBytes, size_t bufferBytes = 0)
    {
        auto r = std::make_unique<Request>();
        r->irp = IoAllocateIrp(m_bus->DeviceObject()->StackSize, FALSE);
        r->urbBytes.assign(urbBytes, 0);
        r->buffer.assign(bufferBytes, 0);
        m_requests.push_back(std::move(r));
        return m_requests.back().get();
    }

    // Fills the next stack location, the one the bus sees after IoCallDriver advances the IRP.
    // Returns the immediate dispatch status; for a request that pends, the final result arrives
    // later in r->status.
    NTSTATUS Send(Request* r, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB, PVOID argument = nullptr)
    {
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(r->irp);
        s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        s->Parameters.DeviceIoControl.IoControlCode = code;
        s->Parameters.Others.Argument1 = argument ? argument : r->Urb();
        // The three TRUE flags ask for the routine on success, error and cancellation alike, so
        // failed and cancelled requests are recorded too.
        IoSetCompletionRoutine(r->irp, OnComplete, r, TRUE, TRUE, TRUE);
        return IoCallDriver(m_bus->DeviceObject(), r->irp);
    }

    // Sends an URB request with another completion routine.
    NTSTATUS SendWith(Request* r, PIO_COMPLETION_ROUTINE routine, PVOID context)
    {
        // OnComplete does not run here, so the Request fields change only if the given routine
        // sets them. That routine must also return STATUS_MORE_PROCESSING_REQUIRED, because
        // TearDown frees the IRP.
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(r->irp);
        s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        s->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        s->Parameters.Others.Argument1 = r->Urb();
        IoSetCompletionRoutine(r->irp, routine, context, TRUE, TRUE, TRUE);
        return IoCallDriver(m_bus->DeviceObject(), r->irp);
    }

    // Meant for control-type requests. Two simulated milliseconds are too short for a ten-packet
    // isochronous request, which needs ten frames.
    NTSTATUS SendAndWait(Request* r)
    {
        Send(r);
        KsimRunFor(KSIM_MS(2));
        EXPECT_TRUE(r->completed);
        return r->status;
    }

    // Configures the device and selects the given alternate setting; returns the pipe.
    USBD_PIPE_INFORMATION Select(UCHAR number, UCHAR alternate)
    {
        const hvsim::ConfigurationInfo& cfg = m_handset->Configuration();
        // A local copy, since the parser and the request builder take non-const pointers. The list
        // entries point into it, so it has to outlive the call that builds the request.
        std::vector<UCHAR> config = m_handset->Profile().configuration;
        auto* c = (PUSB_CONFIGURATION_DESCRIPTOR)config.data();
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        // Takes alternate setting 0 of each interface; the -1 arguments match any class, subclass
        // and protocol. Interfaces are assumed to be numbered from 0 without gaps.
        for (LONG n = 0; n < c->bNumInterfaces; ++n)
            list.push_back({USBD_ParseConfigurationDescriptorEx(c, c, n, 0, -1, -1, -1), nullptr});
        // The entry with a null descriptor ends the list.
        list.push_back({nullptr, nullptr});
        PURB select = USBD_CreateConfigurationRequestEx(c, list.data());
        // The URB is copied into a tracked Request so that its pool block can be freed at once.
        // The Interface pointers in the list refer to that freed block and are not used
        // afterwards.
        Request* rc = New(select->UrbHeader.Length);
        std::memcpy(rc->Urb(), select, select->UrbHeader.Length);
        ExFreePool(select);
        EXPECT_EQ(SendAndWait(rc), STATUS_SUCCESS);
        // The bus writes the handle into the URB on completion, so it is read only after the wait.
        USBD_CONFIGURATION_HANDLE handle = rc->Urb()->UrbSelectConfiguration.ConfigurationHandle;

        const hvsim::InterfaceInfo* iface = cfg.Find(number, alternate);
        EXPECT_NE(iface, nullptr);
        // The request needs room for one pipe record per endpoint, because the bus fills in the
        // pipe handles there.
        USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(iface->endpoints.size());
        Request* ri = New(size);
        UsbBuildSelectInterfaceRequest(ri->Urb(), size, handle, number, alternate);
        EXPECT_EQ(SendAndWait(ri), STATUS_SUCCESS);
        USBD_PIPE_INFORMATION none = {};
        // Only the first pipe is returned, or a zeroed record if the setting has no endpoints.
        // Each call configures the device anew, so a pipe from an earlier call should not be used
        // for further transfers.
        return iface->endpoints.empty() ? none : ri->Urb()->UrbSelectInterface.Interface.Pipes[0];
    }

    // Builds a request but does not send it. Packets lie packetBytes apart: with 192 bytes, packet
    // 3 starts at offset 576. Tests may still alter the URB before sending it.
    Request* Iso(const USBD_PIPE_INFORMATION& pipe, ULONG packetBytes, ULONG packets = 10, UCHAR fill = 0)
    {
        Request* r = New(GET_ISO_URB_SIZE(packets), packetBytes * packets);
        auto& t = r->Urb()->UrbIsochronousTransfer;
        t.Hdr.Length = GET_ISO_URB_SIZE(packets);
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipe.PipeHandle;
        // Bit 7 of an endpoint address gives the direction: 0x82 is an IN endpoint, 0x01 an OUT
        // endpoint.
        bool in = pipe.EndpointAddress & 0x80;
        // With the ASAP flag the bus chooses the start frame and writes it to StartFrame, where
        // the tests read it back.
        t.TransferFlags =
            USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0);
        t.TransferBufferLength = packetBytes * packets;
        t.TransferBuffer = r->buffer.data();
        t.NumberOfPackets = packets;
        for (ULONG k = 0; k < packets; ++k)
        {
            t.IsoPacket[k].Offset = k * packetBytes;
            // An IN packet starts at length 0 and the bus reports the received length here; an OUT
            // packet states how much to send.
            t.IsoPacket[k].Length = in ? 0 : packetBytes;
        }
        std::memset(r->buffer.data(), fill, r->buffer.size());
        return r;
    }

    std::unique_ptr<SimHandset> m_handset;
    std::unique_ptr<SimUsbBus> m_bus;
    std::vector<std::unique_ptr<Request>> m_requests;
};

TEST_F(UsbBusTest, IsochronousRequestsCompleteInOrderOnTheFrameClock)
{
    USBD_PIPE_INFORMATION pipe = Select(1, 1);
    EXPECT_EQ(pipe.EndpointAddress, 0x01);
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeIsochronous);
    // Taken before the first send, as the start frame is derived from it. At 4 ms, for example,
    // the three requests start at frames 5, 15 and 25.
    ULONGLONG t0 = KsimNow();
    Request* r[3];
    for (int i = 0; i < 3; ++i)
    {
        // A different fill byte per request shows later whose data arrived where.
        r[i] = Iso(pipe, 768, 10, UCHAR(0x10 + i));
        EXPECT_EQ(Send(r[i]), STATUS_PENDING);
    }
    ULONG first = r[0]->Urb()->UrbIsochronousTransfer.StartFrame;
    EXPECT_EQ(first, ULONG(t0 / KSIM_MS(1)) + 1);
    EXPECT_EQ(r[1]->Urb()->UrbIsochronousTransfer.StartFrame, first + 10);
    EXPECT_EQ(r[2]->Urb()->UrbIsochronousTransfer.StartFrame, first + 20);
    // Three requests of ten frames plus the wait for the next frame take at most 31 ms.
    KsimRunFor(KSIM_MS(40));
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(r[i]->completed);
        EXPECT_EQ(r[i]->status, STATUS_SUCCESS);
        // A request completes when its last frame ends. Starting at frame 5, the first one uses
        // frames 5 to 14 and completes at exactly 15 ms.
        EXPECT_EQ(r[i]->completedAt, KSIM_MS(first + 10 * (i + 1)));
    }
    const hvsim::Bytes& got = m_handset->Received(0x01);
    // Each request carries 10 packets of 768 bytes, which is 7680. The checks below look at the
    // first byte of requests 0 and 1 and the very last byte of request 2.
    ASSERT_EQ(got.size(), 3u * 7680);
    EXPECT_EQ(got[0], 0x10);
    EXPECT_EQ(got[7680], 0x11);
    EXPECT_EQ(got[2 * 7680 + 7679], 0x12);

    // After the pipe ran dry the next request starts at the next frame, not in the past.
    KsimRunFor(KSIM_MS(5));
    Request* late = Iso(pipe, 768);
    Send(late);
    EXPECT_EQ(late->Urb()->UrbIsochronousTransfer.StartFrame, ULONG(KsimNow() / KSIM_MS(1)) + 1);
    // A gap: the controller starts the next request 30 frames late.
    m_bus->DelayNextRequest(0x01, 30);
    Request* gapped = Iso(pipe, 768);
    Send(gapped);
    // The late request still occupies its ten frames, and the injected gap is added after them. If
    // late starts at frame 50, this one starts at 90.
    EXPECT_EQ(gapped->Urb()->UrbIsochronousTransfer.StartFrame,
              late->Urb()->UrbIsochronousTransfer.StartFrame + 10 + 30);
    // The gapped request ends 50 frames after late started, so 60 ms is enough.
    KsimRunFor(KSIM_MS(60));
    EXPECT_TRUE(gapped->completed);
}

TEST_F(UsbBusTest, CancellationAtOnceOrDeferred)
{
    USBD_PIPE_INFORMATION pipe = Select(1, 1);
    for (bool deferred : {false, true})
    {
        // Without deferral the completion routine runs inside IoCancelIrp; with it, the IRP
        // completes only once simulated time moves on.
        m_bus->SetDeferredCancel(deferred);
        Request* a = Iso(pipe, 768);
        Request* b = Iso(pipe, 768);
        Request* c = Iso(pipe, 768);
        Send(a);
        Send(b);
        Send(c);
        // The middle request is cancelled, so both neighbours can show that they still succeed.
        // TRUE means that a cancel routine was set and has been called.
        EXPECT_TRUE(IoCancelIrp(b->irp));
        EXPECT_EQ(b->completed, !deferred);
        KsimRunFor(KSIM_MS(35));
        EXPECT_EQ(a->status, STATUS_SUCCESS);
        EXPECT_EQ(b->status, STATUS_CANCELLED);
        EXPECT_EQ(b->Urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(c->status, STATUS_SUCCESS);
        // The next pass reuses the same pipe, so nothing may be left queued.
        EXPECT_EQ(m_bus->PendingIsochronous(), 0u);
    }

    // ABORT_PIPE cancels everything queued on the pipe.
    m_bus->SetDeferredCancel(false);
    Request* x = Iso(pipe, 768);
    Request* y = Iso(pipe, 768);
    Send(x);
    Send(y);
    Request* abort = New(sizeof(struct _URB_PIPE_REQUEST));
    abort->Urb()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort->Urb()->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort->Urb()->UrbPipeRequest.PipeHandle = pipe.PipeHandle;
    // No simulated time passes between this call and the checks below: both queued requests must
    // be complete when the abort returns.
    EXPECT_EQ(Send(abort), STATUS_SUCCESS);
    EXPECT_EQ(x->status, STATUS_CANCELLED);
    EXPECT_EQ(y->status, STATUS_CANCELLED);
}

// Completion routines of one endpoint's requests: the order they ran in, how many ran at once, and what a
// routine does while it runs.
struct CompletionOrder
{
    std::vector<int> entered;
    // Routines entered but not yet left. A value of 2 would mean that one completion ran inside
    // another.
    int inside = 0;
    int most = 0;
    // Optional; called with the request's index while that request still counts as inside.
    std::function<void(int)> during;
};

// Its address is the completion context, so it must stay in place until the request has completed.
struct Tagged
{
    Request* request;
    int index;
    CompletionOrder* log;
};

NTSTATUS OnOrderedComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* t = static_cast<Tagged*>(Context);
    CompletionOrder& log = *t->log;
    // Counted up before anything else and down again at the end. A nested routine would therefore
    // raise the maximum to 2, and it would stay there.
    log.most = std::max(log.most, ++log.inside);
    log.entered.push_back(t->index);
    t->request->completed = true;
    t->request->status = Irp->IoStatus.Status;
    if (log.during)
        log.during(t->index);
    --log.inside;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Requests 0, 1 and 2 occupy ten frames each, so their frames end roughly 11, 21 and 31 ms after
// sending. Stalling or delaying the first completion makes it collide with the later ones. Each
// case checks the order of the routines, that none overlap, and that the audio still follows queue
// order.
TEST_F(UsbBusTest, AnEndpointCompletesOneRequestAtATimeInTheOrderTheyWereQueued)
{
    struct Case
    {
        const char* name;
        bool cancelFirst; // the first request is cancelled at once, from this thread
        ULONG stallUs;    // the first request's routine is interrupted this long (at PASSIVE_LEVEL)
        ULONG lateMs;     // the first request completes this late (out of order on purpose)
        std::vector<int> order;
    };
    // In the first case the 35 ms stall outlasts the end of request 2 at about 31 ms, so both
    // completions fall due during it. In the second, request 0 moves from about 11 to 26 ms and
    // lands between request 1 at 21 and request 2 at 31.
    const Case cases[] = {
        // The frames of the next two requests end while the first routine runs: their completions wait
        // for it instead of running inside it.
        {"a routine interrupted by the next two completions", true, 35000, 0, {0, 1, 2}},
        {"a late completion", false, 0, 15, {1, 0, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The first case uses the fixture that gtest has set up. Later ones rebuild it, so that no
        // clock, queue or microphone state carries over.
        if (&c != cases)
        {
            TearDown();
            SetUp();
        }
        // A microphone that counts stereo frames: each request's first frame tells where it was recorded.
        std::vector<int16_t> mic;
        // 3000 frames at 48 kHz last 62.5 ms, longer than the 30 frames captured. The left channel
        // rises from 1, so a later recording position always has a larger value.
        for (int n = 1; n <= 3000; ++n)
        {
            mic.push_back(int16_t(n));
            mic.push_back(int16_t(-n));
        }
        m_handset->SetMicrophone(mic);
        USBD_PIPE_INFORMATION in = Select(2, 1);
        CompletionOrder log;
        log.during = [&](int index) {
            if (index == 0 && c.stallUs)
                KeStallExecutionProcessor(c.stallUs);
        };
        // Set before anything is sent, so that the delay falls on request 0.
        if (c.lateMs)
            m_bus->DelayNextCompletion(0x82, c.lateMs);
        Request* r[3];
        Tagged tags[3];
        for (int i = 0; i < 3; ++i)
        {
            // 192 bytes hold 48 stereo frames of 16-bit samples, one millisecond at 48 kHz.
            r[i] = Iso(in, 192);
            tags[i] = {r[i], i, &log};
            EXPECT_EQ(SendWith(r[i], OnOrderedComplete, &tags[i]), STATUS_PENDING);
        }
        if (c.cancelFirst)
        {
            // The routine of request 0 runs within this call, including its stall, so the other
            // two fall due before IoCancelIrp returns.
            EXPECT_TRUE(IoCancelIrp(r[0]->irp));
        }
        KsimRunFor(KSIM_MS(50));
        EXPECT_EQ(log.entered, c.order);
        EXPECT_EQ(log.most, 1) << "two routines of the endpoint ran at once";
        // What the requests carry was recorded in the order they were queued.
        int16_t previous = 0;
        // A cancelled request carries no recording to compare, so the check starts at the next
        // one.
        for (int i = c.cancelFirst ? 1 : 0; i < 3; ++i)
        {
            ASSERT_EQ(r[i]->status, STATUS_SUCCESS) << i;
            // Joins two little-endian bytes into the first left-channel sample.
            int16_t first = int16_t(r[i]->buffer[0] | r[i]->buffer[1] << 8);
            EXPECT_GT(first, previous) << i;
            previous = first;
        }
        EXPECT_EQ(m_bus->PendingIsochronous(), 0u);
    }
}

TEST_F(UsbBusTest, StallsAndPacketFaults)
{
    USBD_PIPE_INFORMATION out = Select(1, 1);
    m_bus->StallEndpoint(0x01);
    Request* stalled = Iso(out, 768);
    // The stall does not show when the request is sent, only in its completion.
    EXPECT_EQ(Send(stalled), STATUS_PENDING);
    KsimRunFor(KSIM_MS(12));
    EXPECT_EQ(stalled->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled->Urb()->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    // Clears the halt on the pipe; the transfer after it must succeed again without a new
    // selection.
    Request* reset = New(sizeof(struct _URB_PIPE_REQUEST));
    reset->Urb()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    reset->Urb()->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset->Urb()->UrbPipeRequest.PipeHandle = out.PipeHandle;
    EXPECT_EQ(SendAndWait(reset), STATUS_SUCCESS);
    Request* fine = Iso(out, 768);
    Send(fine);
    KsimRunFor(KSIM_MS(12));
    EXPECT_EQ(fine->status, STATUS_SUCCESS);

    // Capture packets: failed, empty and over-long ones, then normal 48 kHz stereo packets of 192 bytes.
    USBD_PIPE_INFORMATION in = Select(2, 1);
    EXPECT_EQ(in.EndpointAddress, 0x82);
    // The faults are used up in packet order: packets 0 and 1 fail, packet 2 is empty, packet 3 is
    // too long, and 4 to 9 are normal.
    m_bus->FailPackets(0x82, 2);
    m_bus->ZeroLengthPackets(0x82, 1);
    m_bus->OversizePackets(0x82, 1);
    // Slots of 200 bytes leave 8 bytes spare after a normal 192-byte packet, so the reported
    // length can be told from the slot size.
    Request* cap = Iso(in, 200);
    Send(cap);
    KsimRunFor(KSIM_MS(12));
    ASSERT_EQ(cap->status, STATUS_SUCCESS);
    auto& t = cap->Urb()->UrbIsochronousTransfer;
    // Only the failed packets count as errors, not the empty or over-long ones, and the request as
    // a whole still succeeds.
    EXPECT_EQ(t.ErrorCount, 2u);
    EXPECT_EQ(t.IsoPacket[0].Status, USBD_STATUS_DATA_UNDERRUN);
    EXPECT_EQ(t.IsoPacket[1].Status, USBD_STATUS_DATA_UNDERRUN);
    EXPECT_EQ(t.IsoPacket[2].Length, 0u);
    // The reported length is 264 although the slot has 200 bytes, so a reader cannot take Length
    // as bounded by the slot.
    EXPECT_EQ(t.IsoPacket[3].Length, 200u + 64);
    for (int k = 4; k < 10; ++k)
        EXPECT_EQ(t.IsoPacket[k].Length, 192u) << k;

    // Every packet failing fails the request.
    m_bus->FailPackets(0x82, 10);
    Request* dead = Iso(in, 200);
    Send(dead);
    KsimRunFor(KSIM_MS(12));
    EXPECT_EQ(dead->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dead->Urb()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
}

TEST_F(UsbBusTest, MalformedRequestsAreRefusedWithoutWritingPastThem)
{
    USBD_PIPE_INFORMATION pipe = Select(1, 1);
    // A select-interface request sized for no pipes, for an alternate setting with one endpoint.
    USBD_CONFIGURATION_HANDLE handle = m_requests[0]->Urb()->UrbSelectConfiguration.ConfigurationHandle;
    // m_requests[0] above is the select-configuration request, the first that Select creates. Its
    // handle is still valid here, so only the size is wrong.
    USHORT small = GET_SELECT_INTERFACE_REQUEST_SIZE(0);
    Request* r = New(small);
    UsbBuildSelectInterfaceRequest(r->Urb(), small, handle, 1, 1);
    EXPECT_EQ(SendAndWait(r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r->Urb()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);

    // An isochronous request whose packets run past its buffer, and one larger than the endpoint takes.
    Request* bad = Iso(pipe, 768);
    // Packet 9 normally starts at 6912 in the 7680-byte buffer; this offset lies far outside it.
    bad->Urb()->UrbIsochronousTransfer.IsoPacket[9].Offset = 99999;
    EXPECT_EQ(Send(bad), STATUS_INVALID_PARAMETER);
    // The buffer matches its packets here, 10 times 1000 bytes, so only the packet size can cause
    // the refusal.
    Request* big = Iso(pipe, 1000);
    EXPECT_EQ(Send(big), STATUS_INVALID_PARAMETER);
    // A stale pipe handle after another selection.
    Select(1, 0);
    // Built with the handle from the first Select, which the selection just made has replaced.
    Request* stale = Iso(pipe, 768);
    EXPECT_EQ(Send(stale), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->Urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UsbBusTest, PortCodesAndUnplug)
{
    // Preset to a value with other bits set, so the check fails if the bus leaves it untouched.
    ULONG bits = 0xFFFF;
    Request* ps = New(0);
    EXPECT_EQ(Send(ps, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, ULONG(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));

    // A disabled port is still connected: its status loses only the enabled bit, while transfers
    // to the device fail until the port is reset.
    m_bus->SetPortEnabled(false);
    Request* ps2 = New(0);
    Send(ps2, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits);
    EXPECT_EQ(bits, ULONG(USBD_PORT_CONNECTED));
    Request* d = New(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), 18);
    UsbBuildGetDescriptorRequest(d->Urb(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), 1, 0, 0,
                                 d->buffer.data(), NULL, 18, NULL);
    EXPECT_EQ(SendAndWait(d), STATUS_UNSUCCESSFUL);
    Request* reset = New(0);
    Send(reset, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
    // The reset finishes only after simulated time has passed, and it enables the port again.
    KsimRunFor(KSIM_MS(2));
    EXPECT_EQ(reset->status, STATUS_SUCCESS);
    EXPECT_TRUE(m_bus->PortEnabled());
    EXPECT_EQ(m_bus->PortResets(), 1u);

    m_bus->Unplug();
    Request* gone = New(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), 18);
    UsbBuildGetDescriptorRequest(gone->Urb(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), 1, 0, 0,
                                 gone->buffer.data(), NULL, 18, NULL);
    // After unplugging, the request is refused straight from the dispatch call.
    EXPECT_EQ(Send(gone), STATUS_DEVICE_NOT_CONNECTED);
    Request* ps3 = New(0);
    Send(ps3, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits);
    EXPECT_EQ(bits, 0u);

    // The log names every request with its setup packet.
    std::string log = m_bus->LogText();
    EXPECT_NE(log.find("GET_DESCRIPTOR_FROM_DEVICE"), std::string::npos);
    // Setup bytes of the descriptor requests above: 80 is device-to-host, 06 is GET_DESCRIPTOR,
    // 0100 is type 1 with index 0, then index 0000 and length 0012, which is 18.
    EXPECT_NE(log.find("setup 80 06 0100 0000 0012"), std::string::npos) << log;
    EXPECT_NE(log.find("RESET_PORT"), std::string::npos);
}

} // namespace
