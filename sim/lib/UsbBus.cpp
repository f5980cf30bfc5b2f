/*
 * Plays the USB bus driver below a function driver: it takes URBs and port requests as IRPs, runs
 * them against a SimHandset and completes them at simulated times. OnIrp answers a request at
 * once, holds it, or passes it to Pend, which schedules DueCallback; OnDue then executes and
 * completes it, unless OnCancel got there first. Isochronous requests also pass through a queue
 * for each endpoint, which keeps their completions in order. One recursive lock guards the
 * handset, the pipes, the queues and the log, and it is released before an IRP is completed. The
 * destructor waits for the counted callbacks before the devices go away.
 */
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <usbdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hvsim
{

namespace
{

constexpr ULONGLONG kFrame = 10000; // 1 ms in 100 ns units

// The names are also keys: CountRequests compares them exactly, and LogText recognises isochronous
// entries by theirs.
const char* FunctionName(USHORT f)
{
    switch (f)
    {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return "SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE:
        return "SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE:
        return "ABORT_PIPE";
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return "GET_CURRENT_FRAME_NUMBER";
    case URB_FUNCTION_CONTROL_TRANSFER:
        return "CONTROL_TRANSFER";
    case URB_FUNCTION_ISOCH_TRANSFER:
        return "ISOCH_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_VENDOR_DEVICE:
        return "VENDOR_DEVICE";
    case URB_FUNCTION_VENDOR_INTERFACE:
        return "VENDOR_INTERFACE";
    case URB_FUNCTION_VENDOR_ENDPOINT:
        return "VENDOR_ENDPOINT";
    case URB_FUNCTION_CLASS_DEVICE:
        return "CLASS_DEVICE";
    case URB_FUNCTION_CLASS_INTERFACE:
        return "CLASS_INTERFACE";
    case URB_FUNCTION_CLASS_ENDPOINT:
        return "CLASS_ENDPOINT";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return "SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case URB_FUNCTION_CLASS_OTHER:
        return "CLASS_OTHER";
    case URB_FUNCTION_VENDOR_OTHER:
        return "VENDOR_OTHER";
    default:
        return "URB_FUNCTION_UNKNOWN";
    }
}

// The functions that SetupFor can turn into a setup packet. The two lists must agree: a function
// added only here would fail in Execute with an invalid parameter.
bool IsControlFunction(USHORT f)
{
    switch (f)
    {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
        return true;
    default:
        return false;
    }
}

// Lives in the device extension, so the static dispatch and cancel routines can find their bus
// from the device object alone. A null below marks the bottom of the stack.
struct BusExtension
{
    SimUsbBus* bus;
    PDEVICE_OBJECT below;
};

SimUsbBus* BusOf(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<BusExtension*>(DeviceObject->DeviceExtension)->bus;
}

// Handles the major functions other than internal device control.
NTSTATUS OtherDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT below = static_cast<BusExtension*>(DeviceObject->DeviceExtension)->below;
    if (below)
    {
        // The lower driver gets the same stack location with the same parameters. That is enough
        // because no completion routine is needed here.
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(below, Irp);
    }
    // The bus driver's answer to PnP and power requests that reach the bottom of the stack.
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (s->MajorFunction == IRP_MJ_PNP || s->MajorFunction == IRP_MJ_POWER)
        status = STATUS_SUCCESS;
    // The result is kept in a local variable, because the IRP may already be freed once it has
    // been completed.
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

SimUsbBus::SimUsbBus(SimHandset& handset, PDEVICE_OBJECT physicalDevice) : m_handset(handset)
{
    m_pDriver = KsimCreateDriverObject(u"\\Driver\\hvusbsim");
    // The default goes into all entries first and the one special entry is set after it; the other
    // way round it would be overwritten.
    for (auto& f : m_pDriver->MajorFunction)
        f = OtherDispatch;
    m_pDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    NTSTATUS status =
        IoCreateDevice(m_pDriver, sizeof(BusExtension), NULL, FILE_DEVICE_USB, 0, FALSE, &m_pDevice);
    if (!NT_SUCCESS(status))
    {
        // Leaves an object without a device. The destructor checks each pointer, so it can still
        // be destroyed.
        m_pDevice = nullptr;
        return;
    }
    auto* ext = static_cast<BusExtension*>(m_pDevice->DeviceExtension);
    // Filled in before the device joins the stack, since requests may arrive from then on.
    ext->bus = this;
    ext->below = nullptr;
    // An IRP needs one stack location for each device it can pass through: one here, plus those of
    // the device below if there is one.
    m_pDevice->StackSize = 1;
    if (physicalDevice)
    {
        m_pBelow = IoAttachDeviceToDeviceStack(m_pDevice, physicalDevice);
        ext->below = m_pBelow;
        if (m_pBelow)
            m_pDevice->StackSize = (CCHAR)(m_pBelow->StackSize + 1);
    }
    // A device created outside DriverEntry has to clear this flag itself.
    m_pDevice->Flags &= ~DO_DEVICE_INITIALIZING;
}

// What a scheduled completion carries. Whoever settles the callback frees it: DueCallback when it
// runs, or OnCancel or the destructor when they succeed in withdrawing it.
struct DueContext
{
    SimUsbBus* bus;
    void* pending;
};

// Shuts down in stages: wait for running deliveries, take the lists out under the lock, withdraw
// the scheduled callbacks, wait for those that could not be withdrawn, and only then remove the
// devices. The callbacks use the bus, so the second wait has to come before any member goes away.
SimUsbBus::~SimUsbBus()
{
    std::vector<Pending*> left;
    std::vector<CancelledContext*> cancelled;
    {
        std::unique_lock<std::recursive_mutex> g(m_lock);
        // A context may still be on its way back from the last completion, which its owner waited for.
        m_delivered.wait(g, [this] { return m_delivering == 0; });
        for (auto& [irp, p] : m_pending)
            left.push_back(p);
        m_pending.clear();
        // Finished requests that wait for an earlier one have already left m_pending, so the
        // endpoint queues hold the last pointer to them. The others in a queue are also in the
        // list gathered above and must not be freed twice.
        for (auto& [endpoint, q] : m_queues)
            for (Pending* p : q.order)
                if (p->done)
                    delete p; // no longer pending: only the requests queued before it held it back
        m_queues.clear();
        // After the swap a callback that still runs finds the member list empty, and its removal
        // step does nothing.
        cancelled.swap(m_cancelledLater);
    }
    for (Pending* p : left)
    {
        std::unique_lock<std::recursive_mutex> g(m_lock);
        // A successful withdrawal means DueCallback will not run, so its context, the Pending and
        // its share of m_callbacks are settled here instead.
        if (p->cookie && KsimCancelCallback(p->cookie))
        {
            --m_callbacks;
            delete static_cast<DueContext*>(p->context);
            delete p;
        }
        else
            p->cancelled = true; // the callback, should it still run, only frees it
    }
    // A cancellation due a frame later completes now: its callback must not find the bus gone.
    for (CancelledContext* c : cancelled)
    {
        bool withdrawn = false;
        {
            // The count changes under the same lock as the withdrawal; the IRP itself is completed
            // below with the lock released.
            std::lock_guard<std::recursive_mutex> g(m_lock);
            withdrawn = KsimCancelCallback(c->cookie);
            if (withdrawn)
                --m_callbacks;
        }
        if (withdrawn)
        {
            CompleteCancelledCallback(c->irp);
            delete c;
        }
    }
    {
        // A callback that had already started when it was withdrawn still uses the bus until it returns.
        std::unique_lock<std::recursive_mutex> g(m_lock);
        m_delivered.wait(g, [this] { return m_callbacks == 0 && m_delivering == 0; });
    }
    // The reverse of the constructor: detach from the device below, delete the device, then the
    // driver object.
    if (m_pBelow)
        IoDetachDevice(m_pBelow);
    if (m_pDevice)
        IoDeleteDevice(m_pDevice);
    if (m_pDriver)
        KsimDeleteDriverObject(m_pDriver);
}

// Whole milliseconds of simulated time, rounded down: 125000 units of 100 ns are frame 12.
ULONG SimUsbBus::CurrentFrame() const
{
    return ULONG(KsimNow() / kFrame);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings

void SimUsbBus::SetControlCompletion(Completion c)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Applies to port resets and to URBs other than isochronous transfers and pipe aborts. It is
    // read when a request arrives, so requests already pending keep their timing.
    m_controlCompletion = c;
}

void SimUsbBus::SetPortStatusCompletion(Completion c)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_portStatusCompletion = c;
}

// Affects URBs that arrive later. Isochronous transfers, pipe aborts, pipe resets and port
// requests are never held. Switching it off does not free what is already held; ReleaseHeld does.
void SimUsbBus::HoldControlRequests(bool hold)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_hold = hold;
}

size_t SimUsbBus::HeldCount()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_held.size();
}

void SimUsbBus::ReleaseHeld()
{
    std::vector<PIRP> released;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_hold = false;
        // One whose cancel routine is already on its way stays listed: that routine finds it and completes
        // it.
        std::vector<PIRP> cancelling;
        // Getting the routine back means that no cancellation has claimed the IRP, so it can be
        // released. NULL means that the cancel routine has been taken and will run.
        for (PIRP irp : m_held)
            (IoSetCancelRoutine(irp, NULL) == NULL ? cancelling : released).push_back(irp);
        m_held.swap(cancelling);
    }
    for (PIRP irp : released)
    {
        // Due at once, but still completed from a scheduled callback, not inside this call.
        // NewPending needs the lock held, whereas Pend takes it itself.
        ULONGLONG now = KsimNow();
        Pending* p;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            p = NewPending(irp, now, false, 0, 0, false);
        }
        Pend(p, now);
    }
}

// When set, a cancelled request completes one frame after its cancellation, not within the call
// that cancelled it. This models a controller that needs time to give a request back.
void SimUsbBus::SetDeferredCancel(bool deferred)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_deferredCancel = deferred;
}

// From here on new URBs are answered inside IoCallDriver with STATUS_DEVICE_NOT_CONNECTED.
// Requests already pending keep their due time and fail with the same status when they are
// executed.
void SimUsbBus::Unplug()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_unplugged = true;
}

// While the port is disabled, URBs that reach Execute fail as if the device did not respond. A
// port reset enables it again.
void SimUsbBus::SetPortEnabled(bool enabled)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_portEnabled = enabled;
}

bool SimUsbBus::PortEnabled()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_portEnabled;
}

// Port status queries return this status as long as it is an error; passing a success status ends
// the failure.
void SimUsbBus::FailPortStatusQueries(NTSTATUS status)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_portStatusFailure = status;
}

// These bits replace the real state, even that of an unplugged device. A failure set through
// FailPortStatusQueries still comes first.
void SimUsbBus::ReportPortStatus(ULONG bits)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_portStatusOverridden = true;
    m_reportedPortStatus = bits;
}

void SimUsbBus::ClearReportedPortStatus()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_portStatusOverridden = false;
}

// Speaks to the handset directly, under the bus lock: no log entry, no fault rule, no hold and no
// delay.
ControlResult SimUsbBus::HandsetRequest(const SetupPacket& setup, uint8_t* data, uint32_t dataCapacity)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_handset.Control(setup, data, dataCapacity);
}

// Rules are tried in the order they were added and the first match wins, so a narrow rule must be
// added before a broad one.
void SimUsbBus::AddFault(const FaultRule& rule)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_faults.push_back(rule);
}

// Also drops the per-endpoint settings, including a delay that no request has used yet.
void SimUsbBus::ClearFaults()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_faults.clear();
    m_packetFaults.clear();
}

// Marks the pipes open at this moment. Requests on them fail when executed, until a pipe reset
// clears the mark.
void SimUsbBus::StallEndpoint(uint8_t endpoint)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto& [h, p] : m_pipes)
        if (p.endpoint == endpoint)
            p.halted = true;
}

// Kept by endpoint address, not by pipe, so the setting survives a change of the alternate
// setting. Each packet executed uses up one of the count, and a new call replaces what was left.
void SimUsbBus::FailPackets(uint8_t endpoint, int count, USBD_STATUS status)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_packetFaults[endpoint].failed = count;
    m_packetFaults[endpoint].failStatus = status;
}

void SimUsbBus::ZeroLengthPackets(uint8_t endpoint, int count)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_packetFaults[endpoint].zeroLength = count;
}

// Used up only by IN packets that carry data.
void SimUsbBus::OversizePackets(uint8_t endpoint, int count)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_packetFaults[endpoint].oversize = count;
}

// The next accepted transfer starts that many frames later, which leaves a gap in the stream: one
// that would start in frame 101 starts in 106 with a gap of 5.
void SimUsbBus::DelayNextRequest(uint8_t endpoint, ULONG gapMs)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_packetFaults[endpoint].gap = gapMs;
}

// Delays the completion alone: the request keeps its frames, and later requests neither wait for
// it nor move.
void SimUsbBus::DelayNextCompletion(uint8_t endpoint, ULONG lateMs)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_packetFaults[endpoint].late = lateMs;
}

ULONG SimUsbBus::PortResets()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_portResets;
}

// Counts requests still to be executed or completed, plus those finished but held back by an
// earlier one. The latter are no longer in m_pending, so nothing is counted twice. Adding a bool
// adds 0 or 1.
size_t SimUsbBus::PendingIsochronous()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    size_t n = 0;
    for (auto& [irp, p] : m_pending)
        n += p->iso && !p->cancelled;
    for (auto& [endpoint, q] : m_queues)
        for (const Pending* p : q.order)
            n += p->done;
    return n;
}

// ---------------------------------------------------------------------------------------------------------------
// Log

void SimUsbBus::Record(BusLogEntry e)
{
    // Stamps the entry itself, so callers leave the time at 0. It takes no lock: the caller must
    // hold m_lock.
    e.time = KsimNow();
    m_log.push_back(std::move(e));
}

// Returns a copy, so the caller can read it while requests go on.
std::vector<BusLogEntry> SimUsbBus::Log()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_log;
}

void SimUsbBus::ClearLog()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_log.clear();
}

// Compares the whole name, so a request logged as cancelled, which has a suffix, does not count
// under its plain name. Transfers that failed validation do count.
size_t SimUsbBus::CountRequests(const std::string& request)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return size_t(std::count_if(m_log.begin(), m_log.end(),
                                [&](const BusLogEntry& e) { return e.request == request; }));
}

std::string SimUsbBus::LogText(size_t maxEntries)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::string out;
    char buf[256];
    size_t n = 0;
    for (const BusLogEntry& e : m_log)
    {
        // Reports how many entries were left out: with 50 entries and a limit of 40, the last line
        // says 10 more.
        if (n++ >= maxEntries)
        {
            out += "  ... " + std::to_string(m_log.size() - maxEntries) + " more\n";
            break;
        }
        std::snprintf(buf, sizeof buf, "%10.3f ms  %-32s", double(e.time) / 10000.0, e.request.c_str());
        out += buf;
        if (e.hasSetup)
        {
            std::snprintf(buf, sizeof buf, " setup %02x %02x %04x %04x %04x", e.setup.bmRequestType,
                          e.setup.bRequest, e.setup.wValue, e.setup.wIndex, e.setup.wLength);
            out += buf;
        }
        if (e.request == "ISOCH_TRANSFER")
        {
            std::snprintf(buf, sizeof buf, " ep %02x frame %u, %u packets, %u bytes", e.endpoint,
                          e.startFrame, e.packets, e.bytes);
            out += buf;
        }
        if (!e.data.empty())
        {
            out += " data";
            // Shows at most 24 bytes to keep a line readable; the full size follows when there are
            // more.
            for (size_t i = 0; i < e.data.size() && i < 24; ++i)
            {
                std::snprintf(buf, sizeof buf, " %02x", e.data[i]);
                out += buf;
            }
            if (e.data.size() > 24)
                out += " ... (" + std::to_string(e.data.size()) + " bytes)";
        }
        if (NT_SUCCESS(e.status))
            out += "  ok\n";
        else
        {
            std::snprintf(buf, sizeof buf, "  failed: status %08x, USBD status %08x\n", unsigned(e.status),
                          unsigned(e.usbdStatus));
            out += buf;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Dispatch, pending requests and cancellation

NTSTATUS SimUsbBus::Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KsimStandInCode standIn;
    return BusOf(DeviceObject)->OnIrp(Irp);
}

VOID SimUsbBus::CancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KsimStandInCode standIn;
    // The I/O manager enters a cancel routine with the cancel spin lock held. It is released
    // first, because OnCancel waits for the bus lock and completes the IRP.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    BusOf(DeviceObject)->OnCancel(Irp);
}

// The status must be in the IRP before it is completed. After that the IRP belongs to its sender
// again and must not be touched.
void SimUsbBus::Finish(PIRP Irp, NTSTATUS status, ULONG_PTR information)
{
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Decides how a request is answered. Errors found here finish the IRP inside the call, Immediate
// timing also executes it here, and the rest returns STATUS_PENDING. Each exit that completes an
// IRP unlocks first, since a completion routine may send the next request straight away.
NTSTATUS SimUsbBus::OnIrp(PIRP Irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    if (s->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL)
    {
        Finish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    Completion timing;
    bool iso = false;
    uint8_t endpoint = 0;
    ULONG startFrame = 0;
    // The default is one frame from now; for isochronous transfers Validate replaces it with the
    // end of their last frame.
    ULONGLONG due = KsimNow() + kFrame;
    Pending* pending = nullptr;
    {
        std::unique_lock<std::recursive_mutex> g(m_lock);
        if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS)
            timing = m_portStatusCompletion;
        else if (code == IOCTL_INTERNAL_USB_RESET_PORT)
            timing = m_controlCompletion;
        else if (code == IOCTL_INTERNAL_USB_SUBMIT_URB)
        {
            PURB urb = (PURB)s->Parameters.Others.Argument1;
            // The length is checked before the function code is trusted to be there.
            if (!urb || urb->UrbHeader.Length < sizeof(struct _URB_HEADER))
            {
                Record({0,
                        "URB_INVALID",
                        false,
                        {},
                        {},
                        0,
                        0,
                        0,
                        0,
                        STATUS_INVALID_PARAMETER,
                        USBD_STATUS_INVALID_PARAMETER});
                g.unlock();
                Finish(Irp, STATUS_INVALID_PARAMETER, 0);
                return STATUS_INVALID_PARAMETER;
            }
            USHORT f = urb->UrbHeader.Function;
            // Set before the request can become visible elsewhere; each later outcome overwrites
            // it.
            urb->UrbHeader.Status = USBD_STATUS_PENDING;
            FaultRule rule;
            SetupPacket setup;
            uint8_t* data = nullptr;
            ULONG length = 0;
            bool in = false;
            bool haveSetup = IsControlFunction(f) && SetupFor(urb, &setup, &data, &length, &in);
            // The order matters: an unplugged device does not use up a fault rule, because
            // TakeFault is then not called. The endpoint 0xFF tells it that this is the check at
            // submission.
            if (m_unplugged || TakeFault(urb, haveSetup ? &setup : nullptr, 0xFF, &rule) ||
                (f == URB_FUNCTION_ISOCH_TRANSFER && !FindPipe(urb->UrbIsochronousTransfer.PipeHandle)))
            {
                // Answered inside IoCallDriver: the device is gone, the rule says so, or the pipe is unknown.
                NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
                USBD_STATUS usbd = USBD_STATUS_DEVICE_GONE;
                // At this stage TakeFault matches synchronous rules only, so the flag separates a
                // matched rule from the remaining cause, an unknown pipe.
                if (!m_unplugged && rule.synchronous)
                {
                    status = rule.status;
                    usbd = rule.usbdStatus;
                }
                else if (!m_unplugged)
                {
                    status = STATUS_INVALID_PARAMETER;
                    usbd = USBD_STATUS_INVALID_PIPE_HANDLE;
                }
                urb->UrbHeader.Status = usbd;
                BusLogEntry e;
                e.request = FunctionName(f);
                e.hasSetup = haveSetup;
                e.setup = setup;
                e.status = status;
                e.usbdStatus = usbd;
                Record(e);
                g.unlock();
                Finish(Irp, status, 0);
                return status;
            }
            if (f == URB_FUNCTION_ISOCH_TRANSFER)
            {
                bool late = false;
                // On success this has already booked the transfer's frames on the pipe. The lock
                // stays held until the request has also joined the endpoint's queue, so two
                // senders cannot book in one order and queue in the other.
                NTSTATUS status = Validate(Irp, &startFrame, &due, &iso, &endpoint, &late);
                if (!NT_SUCCESS(status))
                {
                    g.unlock();
                    Finish(Irp, status, 0);
                    return status;
                }
                // Joins the endpoint's order together with taking its frames.
                pending = NewPending(Irp, due, true, endpoint, startFrame, late);
                // Isochronous transfers are never completed inside the call, whatever timing is
                // set for control requests.
                timing = Completion::Pending;
            }
            else if (f == URB_FUNCTION_ABORT_PIPE)
            {
                Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
                std::vector<PIRP> victims;
                if (pipe)
                {
                    // The requests are only collected here and cancelled after the unlock.
                    // Cancelling runs OnCancel on this thread, and as the lock is recursive, it
                    // would otherwise stay held through their completion routines.
                    for (auto& [irp, p] : m_pending)
                        if (p->iso && !p->cancelled && p->endpoint == pipe->endpoint)
                            victims.push_back(irp);
                    // The next ASAP transfer starts in the frame after the current one. OnCancel
                    // raises the value again if other requests of the endpoint remain queued.
                    pipe->nextFrame = 0;
                }
                BusLogEntry e;
                e.request = FunctionName(f);
                e.endpoint = pipe ? pipe->endpoint : 0;
                e.status = pipe ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
                e.usbdStatus = pipe ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PIPE_HANDLE;
                urb->UrbHeader.Status = e.usbdStatus;
                Record(e);
                g.unlock();
                for (PIRP v : victims)
                    IoCancelIrp(v);
                Finish(Irp, e.status, 0);
                return e.status;
            }
            else if (m_hold && f != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
            {
                // Must precede the entry in m_held: from then on another thread may release and
                // complete the IRP.
                IoMarkIrpPending(Irp);
                m_held.push_back(Irp);
                IoSetCancelRoutine(Irp, CancelRoutine);
                // Closes a race: if the IRP was cancelled before the routine was installed, nobody
                // has called it. Getting the routine back here means this thread must do the
                // cancelling; getting NULL means the routine is already on its way.
                bool cancelled =
                    __atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(Irp, NULL) != NULL;
                g.unlock();
                if (cancelled)
                    OnCancel(Irp);
                return STATUS_PENDING;
            }
            else
                timing = m_controlCompletion;
        }
        else
        {
            g.unlock();
            Finish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (timing == Completion::Immediate)
        {
            Execute(Irp, false, 0);
            // Read before completion, because the IRP may be gone afterwards.
            NTSTATUS status = Irp->IoStatus.Status;
            g.unlock();
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return status;
        }
        // Isochronous requests already have their record, made under the same lock as the booking
        // of their frames.
        if (!pending)
            pending = NewPending(Irp, due, false, 0, 0, false);
    }
    // Runs without the lock. In this short gap an isochronous request is in its endpoint's queue
    // but not yet in m_pending, which OnCancel takes into account.
    return Pend(pending, due);
}

// Creates the record of a request that completes later. The caller must hold m_lock. The record is
// in no map yet; Pend adds it.
SimUsbBus::Pending* SimUsbBus::NewPending(PIRP Irp, ULONGLONG due, bool iso, uint8_t endpoint,
                                          ULONG startFrame, bool late)
{
    Pending* p = new Pending;
    p->irp = Irp;
    p->iso = iso;
    p->endpoint = endpoint;
    p->startFrame = startFrame;
    p->endFrame = ULONG(due / kFrame);
    p->serial = m_nextSerial++;
    p->late = late;
    if (iso)
    {
        // A late completion does not hold the frames after the request's own.
        PURB urb = (PURB)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1;
        // The first frame after the request: ten packets from frame 100 end at 110, where the next
        // request may start.
        p->endFrame = startFrame + urb->UrbIsochronousTransfer.NumberOfPackets;
        if (!late)
            m_queues[endpoint].order.push_back(p);
    }
    return p;
}

// Makes the request cancellable and schedules its completion. Must be called without the lock
// held, because a request that turns out to be cancelled is completed here.
NTSTATUS SimUsbBus::Pend(Pending* p, ULONGLONG due)
{
    PIRP Irp = p->irp;
    // Before anything is scheduled: the callback may complete the IRP on another processor before
    // this function returns.
    IoMarkIrpPending(Irp);
    bool cancelled = false;
    {
        // The cancel routine waits for the lock: until it is released the IRP is still the bus's to touch,
        // whoever cancels it meanwhile.
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // Listed before the cancel routine is installed, because OnCancel does nothing for an IRP
        // it cannot find.
        m_pending[Irp] = p;
        IoSetCancelRoutine(Irp, CancelRoutine);
        if (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(Irp, NULL) != NULL)
            cancelled = true; // cancelled before the cancel routine was in place
        else
        {
            // The context and the cookie are stored under the lock. A callback or a cancellation
            // that is already running waits for it and then sees both.
            auto* ctx = new DueContext{this, p};
            p->context = ctx;
            // Counted before it is scheduled, so the destructor can never see a scheduled callback
            // that is not counted.
            ++m_callbacks;
            p->cookie = KsimScheduleCallback(due, DueCallback, ctx);
        }
    }
    if (cancelled)
    {
        // No callback was scheduled, so OnCancel finds neither a cookie nor a fired mark and
        // leaves the record alone. That is why it is freed here.
        OnCancel(Irp);
        delete p;
    }
    // Right even when the IRP has completed by now: it was marked pending, and the return value
    // must agree with that.
    return STATUS_PENDING;
}

// CallbackDone comes last, because once the count falls to 0 the destructor may go on and the bus
// must not be used any more.
VOID SimUsbBus::DueCallback(PVOID Context)
{
    auto* ctx = static_cast<DueContext*>(Context);
    SimUsbBus* bus = ctx->bus;
    Pending* p = static_cast<Pending*>(ctx->pending);
    delete ctx;
    bus->OnDue(p);
    bus->CallbackDone();
}

// Notifies while holding the lock, so a waiting destructor cannot proceed before the notification
// has been sent.
void SimUsbBus::CallbackDone()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    --m_callbacks;
    m_delivered.notify_all();
}

// Runs when a request's time has come. It has to settle with a cancellation that may be happening
// at the same moment; whoever takes the cancel routine out of the IRP owns its completion.
void SimUsbBus::OnDue(Pending* p)
{
    std::unique_lock<std::recursive_mutex> g(m_lock);
    p->context = nullptr;
    // The cancelling side could not withdraw this callback and has dealt with the IRP itself; only
    // the record is left to free.
    if (p->cancelled)
    {
        g.unlock();
        delete p;
        return;
    }
    PIRP irp = p->irp;
    if (IoSetCancelRoutine(irp, NULL) == NULL)
    {
        // The cancel routine is on its way and completes the request.
        p->fired = true;
        return;
    }
    m_pending.erase(irp);
    // Gives the handset the earlier frames first, should their own callbacks not have run yet.
    if (p->iso)
        ExecuteEarlier(p);
    // A request of later frames may already have executed this one; running it twice would play or
    // record its data twice.
    if (!p->executed)
        Execute(irp, p->iso, p->startFrame);
    if (!p->iso)
    {
        g.unlock();
        delete p;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    // An isochronous request completes after those queued before it, even when this context reached the lock
    // first; the one that comes late on purpose does not wait and is not waited for.
    EndpointQueue& q = m_queues[p->endpoint];
    if (p->late)
    {
        q.ready.push_back(irp);
        delete p;
    }
    else
    {
        // The record stays in the queue until those in front of it are done as well.
        p->done = true;
        PromoteDone(q);
    }
    Deliver(q, g);
}

// Moves the finished run at the head of the queue to the ready list. With A, B and C queued, B
// finishing first moves nothing; when A finishes, A and B move together and C stays. The records
// are freed here, and only the IRPs go on.
void SimUsbBus::PromoteDone(EndpointQueue& q)
{
    while (!q.order.empty() && q.order.front()->done)
    {
        Pending* p = q.order.front();
        q.order.pop_front();
        q.ready.push_back(p->irp);
        delete p;
    }
}

// Completes the ready IRPs one at a time, with the lock released around each completion. Expects
// the lock held and returns with it held. A completion routine may send or cancel requests, which
// can add to the list, so the list is looked at anew in each round.
void SimUsbBus::Deliver(EndpointQueue& q, std::unique_lock<std::recursive_mutex>& g)
{
    if (q.completing)
        return; // that context completes what was added here, after what it is completing now
    // Keeps a second context from completing on the same endpoint at the same time, which would
    // let completions overtake each other.
    q.completing = true;
    // The destructor waits for this to reach 0, since the loop still uses the queue after each
    // completion.
    ++m_delivering;
    while (!q.ready.empty())
    {
        PIRP irp = q.ready.front();
        q.ready.pop_front();
        // Nothing of the IRP is touched once it is completed: its sender may resend it at once.
        g.unlock();
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        g.lock();
    }
    q.completing = false;
    --m_delivering;
    m_delivered.notify_all();
}

// Executes earlier requests without completing them: each is marked as executed and completes from
// its own callback. If the request for frame 120 gets the lock first, those for 100 and 110 run
// here in that order.
void SimUsbBus::ExecuteEarlier(const Pending* p)
{
    // Due callbacks may run on several processors at once and reach the lock out of order; the device still
    // sees an endpoint's frames in order, whichever request's completion comes first.
    std::vector<Pending*> earlier;
    for (auto& [irp, q] : m_pending)
        if (q->iso && !q->cancelled && !q->executed && q->endpoint == p->endpoint &&
            q->startFrame < p->startFrame)
            earlier.push_back(q);
    std::sort(earlier.begin(), earlier.end(),
              [](const Pending* a, const Pending* b) { return a->startFrame < b->startFrame; });
    for (Pending* q : earlier)
    {
        Execute(q->irp, true, q->startFrame);
        q->executed = true;
    }
}

// Uses the IRP alone and never the bus. It can therefore be scheduled without being counted in
// m_callbacks, or be called directly.
VOID SimUsbBus::CompleteCancelledCallback(PVOID Context)
{
    PIRP irp = static_cast<PIRP>(Context);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID SimUsbBus::CancelledDueCallback(PVOID Context)
{
    auto* c = static_cast<CancelledContext*>(Context);
    SimUsbBus* bus = c->bus;
    std::unique_lock<std::recursive_mutex> g(bus->m_lock);
    auto& later = bus->m_cancelledLater;
    // Taken off the list first, so the destructor cannot settle the same cancellation a second
    // time.
    later.erase(std::remove(later.begin(), later.end(), c), later.end());
    PIRP irp = c->irp;
    EndpointQueue& q = bus->m_queues[c->endpoint];
    delete c;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    q.ready.push_back(irp);
    bus->Deliver(q, g);
    // Deliver returns with the lock held. It is released before CallbackDone, after which the bus
    // may be gone.
    g.unlock();
    bus->CallbackDone();
}

// Completes a cancelled request, whether it is held or pending. The record, the callback's context
// and the IRP can each be in use elsewhere, so the steps below settle one after the other who
// frees what.
void SimUsbBus::OnCancel(PIRP Irp)
{
    std::unique_lock<std::recursive_mutex> g(m_lock);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    // Port requests carry no URB, so their argument must not be read as one.
    PURB urb = s->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB
                   ? (PURB)s->Parameters.Others.Argument1
                   : nullptr;
    Pending* p = nullptr;
    auto held = std::find(m_held.begin(), m_held.end(), Irp);
    if (held != m_held.end())
        m_held.erase(held);
    else
    {
        auto it = m_pending.find(Irp);
        // The request is in neither list, so there is nothing to settle here.
        if (it == m_pending.end())
            return;
        p = it->second;
        m_pending.erase(it);
        // If the callback can no longer be withdrawn, it sees this mark and only frees the record.
        p->cancelled = true;
        if (p->iso)
        {
            // The cancelled request's frames are free again: the pipe's next request follows the last one
            // still queued.
            ULONG next = 0;
            for (auto& [other, q] : m_pending)
                if (q->iso && !q->cancelled && q->endpoint == p->endpoint)
                    next = std::max(next, q->endFrame);
            // The endpoint's order also holds those moved already and waiting for one queued before them,
            // and one that has taken its frames but is not pending yet (its submitter is on the way to Pend).
            for (const Pending* q : m_queues[p->endpoint].order)
                if (q != p)
                    next = std::max(next, q->endFrame);
            for (auto& [h, pipe] : m_pipes)
                if (pipe.endpoint == p->endpoint)
                    pipe.nextFrame = next;
        }
    }
    if (urb)
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    BusLogEntry e;
    e.request = std::string(urb ? FunctionName(urb->UrbHeader.Function) : "REQUEST") + " (cancelled)";
    e.endpoint = p ? p->endpoint : 0;
    e.status = STATUS_CANCELLED;
    e.usbdStatus = USBD_STATUS_CANCELED;
    Record(e);
    // What is still needed is copied out of the record, which may be freed below before the IRP is
    // completed.
    bool deferred = m_deferredCancel;
    bool iso = p && p->iso;
    uint8_t endpoint = p ? p->endpoint : 0;
    ULONG_PTR cookie = p ? p->cookie : 0;
    bool fired = p ? p->fired : false;
    DueContext* ctx = p ? static_cast<DueContext*>(p->context) : nullptr;
    EndpointQueue* queue = nullptr;
    if (iso)
    {
        // A cancelled request carries nothing: it leaves the endpoint's order at once and does not wait for
        // the requests queued before it. It still completes through the endpoint's queue, so never while
        // another of the endpoint's completions runs.
        queue = &m_queues[endpoint];
        auto& order = queue->order;
        order.erase(std::remove(order.begin(), order.end(), p), order.end());
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        if (deferred)
        {
            auto* c = new CancelledContext{this, Irp, endpoint, 0};
            // Listed and counted, so that the destructor can either withdraw the callback or wait
            // for it.
            m_cancelledLater.push_back(c);
            ++m_callbacks;
            c->cookie = KsimScheduleCallback(KsimNow() + kFrame, CancelledDueCallback, c);
        }
        else
            queue->ready.push_back(Irp);
        PromoteDone(*queue); // the requests it held back
    }
    // Three outcomes: withdrawn, so the context and the record are freed here; already fired, so
    // only the record is left to free; or just running, so the callback frees both. When Pend
    // calls with no callback scheduled, Pend frees the record.
    bool removed = cookie && KsimCancelCallback(cookie);
    if (removed)
    {
        --m_callbacks;
        delete ctx;
    }
    if (p && (removed || fired))
        delete p;
    if (iso)
    {
        // Needed for a deferred cancellation too, because requests that this one held back may
        // have become ready.
        Deliver(*queue, g);
        return;
    }
    g.unlock();
    // Not counted in m_callbacks, since this callback does not use the bus.
    if (deferred)
        KsimScheduleCallback(KsimNow() + kFrame, CompleteCancelledCallback, Irp);
    else
        CompleteCancelledCallback(Irp);
}

// ---------------------------------------------------------------------------------------------------------------
// Faults

bool SimUsbBus::TakeFault(PURB urb, const SetupPacket* setup, uint8_t endpoint, FaultRule* out)
{
    // Looks for the first rule that fits the request and uses up one of its count. Negative fields
    // in a rule match anything. A count of 0 means used up, a negative count never runs out, and a
    // count of 2 hits two requests.
    USHORT f = urb->UrbHeader.Function;
    if (endpoint == 0xFF)
    {
        // Submission-time check: only rules that answer inside IoCallDriver.
        for (FaultRule& r : m_faults)
        {
            if (!r.synchronous || r.count == 0)
                continue;
            // A rule that asks for a bRequest or wValue never fits a request without a setup
            // packet.
            if ((r.function >= 0 && r.function != f) ||
                (setup && r.bRequest >= 0 && r.bRequest != setup->bRequest) ||
                (setup && r.wValue >= 0 && r.wValue != setup->wValue) ||
                (!setup && (r.bRequest >= 0 || r.wValue >= 0)))
                continue;
            // The endpoint is not passed in at submission, so rules naming one cannot apply here.
            if (r.endpoint >= 0)
                continue;
            if (r.count > 0)
                --r.count;
            *out = r;
            return true;
        }
        return false;
    }
    // The check at execution is the counterpart: it skips synchronous rules and can compare the
    // endpoint, which is 0 for anything but isochronous transfers.
    for (FaultRule& r : m_faults)
    {
        if (r.synchronous || r.count == 0)
            continue;
        if (r.function >= 0 && r.function != f)
            continue;
        if (r.bRequest >= 0 && (!setup || r.bRequest != setup->bRequest))
            continue;
        if (r.wValue >= 0 && (!setup || r.wValue != setup->wValue))
            continue;
        if (r.endpoint >= 0 && r.endpoint != endpoint)
            continue;
        if (r.count > 0)
            --r.count;
        *out = r;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Pipes

USBD_PIPE_HANDLE SimUsbBus::NewPipe(const EndpointInfo& e)
{
    Pipe p;
    p.endpoint = e.address;
    p.interfaceNumber = e.interfaceNumber;
    // Indexed by the transfer type in the low two bits of the attributes: 0x09 and 0x05 both give
    // 1, isochronous, and 0x03 gives interrupt.
    static const USBD_PIPE_TYPE types[] = {UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk,
                                           UsbdPipeTypeInterrupt};
    p.type = types[e.attributes & 3];
    p.maxPacket = e.maxPacketSize;
    // Handles are running numbers and are not reused, so one kept from an earlier configuration or
    // alternate setting is no longer found.
    uintptr_t h = m_nextPipe++;
    m_pipes[h] = p;
    return (USBD_PIPE_HANDLE)h;
}

// Called when an interface changes its alternate setting. The pipes of other interfaces keep their
// handles.
void SimUsbBus::DropPipesOf(uint8_t interfaceNumber)
{
    for (auto it = m_pipes.begin(); it != m_pipes.end();)
    {
        if (it->second.interfaceNumber == interfaceNumber)
            it = m_pipes.erase(it);
        else
            ++it;
    }
}

// Null for a handle that was dropped or never given out. The pointer holds only until that pipe is
// erased, so it must not be kept beyond the lock.
SimUsbBus::Pipe* SimUsbBus::FindPipe(USBD_PIPE_HANDLE handle)
{
    auto it = m_pipes.find((uintptr_t)handle);
    return it == m_pipes.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------------------------
// Requests

bool SimUsbBus::SetupFor(PURB urb, SetupPacket* setup, uint8_t** data, ULONG* length, bool* in)
{
    // Converts the three URB layouts for control requests into one setup packet, a buffer and a
    // direction. Each layout's length is checked before its fields are read. A false result means
    // the URB cannot be executed.
    USHORT f = urb->UrbHeader.Function;
    if (f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
    {
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
            return false;
        auto& r = urb->UrbControlDescriptorRequest;
        *setup = {0x80, USB_REQUEST_GET_DESCRIPTOR, uint16_t(r.DescriptorType << 8 | r.Index), r.LanguageId,
                  uint16_t(r.TransferBufferLength)};
        *data = (uint8_t*)r.TransferBuffer;
        *length = r.TransferBufferLength;
        *in = true;
        // A setup packet has 16 bits for the length. A transfer of 0x10000 bytes would appear as
        // 0, so anything longer is refused.
        return r.TransferBufferLength <= 0xFFFF;
    }
    if (f == URB_FUNCTION_CONTROL_TRANSFER)
    {
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_TRANSFER))
            return false;
        // The packet's own last two bytes are ignored; the length comes from the URB, so the two
        // cannot disagree.
        auto& r = urb->UrbControlTransfer;
        const UCHAR* sp = r.SetupPacket;
        *setup = {sp[0], sp[1], uint16_t(sp[2] | sp[3] << 8), uint16_t(sp[4] | sp[5] << 8),
                  uint16_t(r.TransferBufferLength)};
        *data = (uint8_t*)r.TransferBuffer;
        *length = r.TransferBufferLength;
        *in = sp[0] & 0x80;
        return r.TransferBufferLength <= 0xFFFF;
    }
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
        return false;
    auto& r = urb->UrbControlVendorClassRequest;
    // The function code supplies the type and the recipient, and the transfer flags the direction.
    // A class request to an interface with OUT data becomes 0x21, a vendor request to the device
    // with IN data 0xC0.
    uint8_t type = 0, recipient = 0;
    switch (f)
    {
    case URB_FUNCTION_VENDOR_DEVICE:
        type = BMREQUEST_VENDOR, recipient = BMREQUEST_TO_DEVICE;
        break;
    case URB_FUNCTION_VENDOR_INTERFACE:
        type = BMREQUEST_VENDOR, recipient = BMREQUEST_TO_INTERFACE;
        break;
    case URB_FUNCTION_VENDOR_ENDPOINT:
        type = BMREQUEST_VENDOR, recipient = BMREQUEST_TO_ENDPOINT;
        break;
    case URB_FUNCTION_VENDOR_OTHER:
        type = BMREQUEST_VENDOR, recipient = BMREQUEST_TO_OTHER;
        break;
    case URB_FUNCTION_CLASS_DEVICE:
        type = BMREQUEST_CLASS, recipient = BMREQUEST_TO_DEVICE;
        break;
    case URB_FUNCTION_CLASS_INTERFACE:
        type = BMREQUEST_CLASS, recipient = BMREQUEST_TO_INTERFACE;
        break;
    case URB_FUNCTION_CLASS_ENDPOINT:
        type = BMREQUEST_CLASS, recipient = BMREQUEST_TO_ENDPOINT;
        break;
    case URB_FUNCTION_CLASS_OTHER:
        type = BMREQUEST_CLASS, recipient = BMREQUEST_TO_OTHER;
        break;
    default:
        return false;
    }
    *in = r.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
    *setup = {
        uint8_t(USB_MAKE_REQUEST_TYPE(*in ? 1 : 0, type, recipient) | (r.RequestTypeReservedBits & 0x1C)),
        r.Request, r.Value, r.Index, uint16_t(r.TransferBufferLength)};
    *data = (uint8_t*)r.TransferBuffer;
    *length = r.TransferBufferLength;
    return r.TransferBufferLength <= 0xFFFF;
}

// Checks an isochronous URB and, if it is sound, books its frames. A rejected request changes
// neither the pipe nor the endpoint's pending delays. The caller must hold the lock and queue the
// request before releasing it.
NTSTATUS SimUsbBus::Validate(PIRP Irp, ULONG* startFrame, ULONGLONG* due, bool* iso, uint8_t* endpoint,
                             bool* late)
{
    PURB urb = (PURB)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1;
    auto& t = urb->UrbIsochronousTransfer;
    Pipe* pipe = FindPipe(t.PipeHandle);
    BusLogEntry e;
    e.request = "ISOCH_TRANSFER";
    e.endpoint = pipe ? pipe->endpoint : 0;
    USBD_STATUS bad = USBD_STATUS_SUCCESS;
    // The tests build on each other: the fixed part must be present before NumberOfPackets is
    // read, and the packet array must fit into the URB before the loop reads it.
    if (!pipe || pipe->type != UsbdPipeTypeIsochronous)
        bad = USBD_STATUS_INVALID_PIPE_HANDLE;
    else if (urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) ||
             t.NumberOfPackets == 0 || t.NumberOfPackets > 255 ||
             urb->UrbHeader.Length < GET_ISO_URB_SIZE(t.NumberOfPackets) || !t.TransferBuffer)
        bad = USBD_STATUS_INVALID_PARAMETER;
    else
    {
        ULONG prev = 0;
        for (ULONG k = 0; k < t.NumberOfPackets && !bad; ++k)
        {
            ULONG off = t.IsoPacket[k].Offset;
            // A packet ends where the next one begins, and the last one at the end of the buffer.
            // Offsets 0, 192 and 384 with a length of 576 make three slots of 192 bytes.
            ULONG end = k + 1 < t.NumberOfPackets ? t.IsoPacket[k + 1].Offset : t.TransferBufferLength;
            // Offsets must not fall and must stay inside the buffer. ExecuteIsochronous relies on
            // this and does not check again. Equal offsets are allowed and give an empty slot.
            if (off < prev || off > t.TransferBufferLength || end < off || end > t.TransferBufferLength)
                bad = USBD_STATUS_INVALID_PARAMETER;
            else if (!(pipe->endpoint & 0x80) && end - off > pipe->maxPacket)
                bad = USBD_STATUS_INVALID_PARAMETER; // an OUT packet larger than the endpoint takes
            prev = off;
        }
    }
    if (bad)
    {
        urb->UrbHeader.Status = bad;
        e.status = STATUS_INVALID_PARAMETER;
        e.usbdStatus = bad;
        Record(e);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG now = CurrentFrame();
    ULONG start;
    // Joins directly onto the previous request while the stream runs, and otherwise starts in the
    // next frame. With the current frame at 100 and the pipe booked up to 110 the start is 110;
    // for an idle pipe it is 101.
    if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)
        start = std::max(pipe->nextFrame, now + 1);
    else if (t.StartFrame > now)
        start = t.StartFrame;
    else
    {
        urb->UrbHeader.Status = USBD_STATUS_BAD_START_FRAME;
        e.status = STATUS_UNSUCCESSFUL;
        e.usbdStatus = USBD_STATUS_BAD_START_FRAME;
        Record(e);
        return STATUS_UNSUCCESSFUL;
    }
    // Both delays apply once: they are taken by the first request that passes the checks and then
    // set back to 0.
    PacketFaults& pf = m_packetFaults[pipe->endpoint];
    start += pf.gap;
    pf.gap = 0;
    // The sender learns from the URB which frame its transfer was given.
    t.StartFrame = start;
    // Leaves out a late completion, so the following request still joins on without a gap. Only
    // the due time below includes it: ten packets from frame 101 are due at frame 111, or at 114
    // if 3 ms late.
    pipe->nextFrame = start + t.NumberOfPackets;
    *startFrame = start;
    *due = ULONGLONG(start + t.NumberOfPackets + pf.late) * kFrame;
    *late = pf.late != 0;
    pf.late = 0;
    *iso = true;
    *endpoint = pipe->endpoint;
    return STATUS_SUCCESS;
}

// Carries out one request and fills in its status, but does not complete the IRP; the callers do
// that in their own order. Expects the lock held. Whatever the outcome, one log entry is written.
void SimUsbBus::Execute(PIRP Irp, bool iso, ULONG startFrame)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    BusLogEntry e;
    e.status = STATUS_SUCCESS;

    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS)
    {
        e.request = "GET_PORT_STATUS";
        PULONG bits = (PULONG)s->Parameters.Others.Argument1;
        // A set failure comes first, then the overriding bits, then an unplugged device, which
        // reports 0. Otherwise the port is connected and, if not disabled, enabled.
        if (!bits)
            e.status = STATUS_INVALID_PARAMETER;
        else if (!NT_SUCCESS(m_portStatusFailure))
            e.status = m_portStatusFailure;
        else
        {
            *bits = m_portStatusOverridden ? m_reportedPortStatus
                    : m_unplugged          ? 0
                                           : USBD_PORT_CONNECTED | (m_portEnabled ? USBD_PORT_ENABLED : 0);
            e.data = {uint8_t(*bits)};
        }
        Irp->IoStatus.Status = e.status;
        Irp->IoStatus.Information = 0;
        Record(e);
        return;
    }
    if (code == IOCTL_INTERNAL_USB_RESET_PORT)
    {
        e.request = "RESET_PORT";
        if (m_unplugged)
            e.status = STATUS_DEVICE_NOT_CONNECTED;
        else
        {
            // Only the port is affected: the selected configuration and the pipes stay as they
            // were.
            m_portEnabled = true;
            ++m_portResets;
        }
        Irp->IoStatus.Status = e.status;
        Irp->IoStatus.Information = 0;
        Record(e);
        return;
    }

    PURB urb = (PURB)s->Parameters.Others.Argument1;
    USHORT f = urb->UrbHeader.Function;
    e.request = FunctionName(f);
    SetupPacket setup;
    uint8_t* data = nullptr;
    ULONG length = 0;
    bool in = false;
    bool control = IsControlFunction(f);
    // Built again from the URB, since the packet made at submission is not kept.
    bool setupOk = control && SetupFor(urb, &setup, &data, &length, &in);
    e.hasSetup = setupOk;
    e.setup = setup;
    uint8_t endpoint = 0;
    if (iso)
    {
        // The pipe may have been dropped since the request was accepted. The log then shows
        // endpoint 0, and ExecuteIsochronous reports the error.
        Pipe* pipe = FindPipe(urb->UrbIsochronousTransfer.PipeHandle);
        endpoint = pipe ? pipe->endpoint : 0;
        e.endpoint = endpoint;
        e.startFrame = startFrame;
        e.packets = urb->UrbIsochronousTransfer.NumberOfPackets;
    }
    FaultRule rule;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    // The state of the device comes before the fault rules, so a rule is not used up by a request
    // that would have failed anyway. A rule whose status counts as success leaves the request to
    // run normally.
    if (m_unplugged)
    {
        e.status = STATUS_DEVICE_NOT_CONNECTED;
        usbd = USBD_STATUS_DEVICE_GONE;
    }
    else if (!m_portEnabled)
    {
        e.status = STATUS_UNSUCCESSFUL;
        usbd = USBD_STATUS_DEV_NOT_RESPONDING;
    }
    else if (TakeFault(urb, setupOk ? &setup : nullptr, endpoint, &rule))
    {
        e.status = rule.status;
        usbd = rule.usbdStatus;
    }
    if (!NT_SUCCESS(e.status))
    {
        urb->UrbHeader.Status = usbd;
        e.usbdStatus = usbd;
        // A driver may look at each packet rather than at the URB as a whole, so the packets get
        // the error too.
        if (iso)
            for (ULONG k = 0; k < urb->UrbIsochronousTransfer.NumberOfPackets; ++k)
                urb->UrbIsochronousTransfer.IsoPacket[k].Status = usbd;
        Irp->IoStatus.Status = e.status;
        Irp->IoStatus.Information = 0;
        Record(e);
        return;
    }

    e.usbdStatus = USBD_STATUS_SUCCESS;
    if (control)
    {
        // A transfer with a length but no buffer would make the handset read or write through a
        // null pointer.
        if (!setupOk || (length && !data))
        {
            e.status = STATUS_INVALID_PARAMETER;
            e.usbdStatus = USBD_STATUS_INVALID_PARAMETER;
        }
        else
            ExecuteControl(urb, setup, data, length, in, e);
    }
    else if (f == URB_FUNCTION_SELECT_CONFIGURATION)
        ExecuteSelectConfiguration(urb, e);
    else if (f == URB_FUNCTION_SELECT_INTERFACE)
        ExecuteSelectInterface(urb, e);
    else if (f == URB_FUNCTION_ISOCH_TRANSFER)
        ExecuteIsochronous(urb, startFrame, e);
    else if (f == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
    {
        // The length is checked first, because the handle lies behind the header.
        Pipe* pipe = urb->UrbHeader.Length >= sizeof(struct _URB_PIPE_REQUEST)
                         ? FindPipe(urb->UrbPipeRequest.PipeHandle)
                         : nullptr;
        if (!pipe)
        {
            e.status = STATUS_INVALID_PARAMETER;
            e.usbdStatus = USBD_STATUS_INVALID_PIPE_HANDLE;
        }
        else
        {
            // Ends a stall set through StallEndpoint and lets the next ASAP transfer start right
            // after the current frame.
            pipe->halted = false;
            pipe->nextFrame = 0;
            e.endpoint = pipe->endpoint;
        }
    }
    else if (f == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER)
        urb->UrbGetCurrentFrameNumber.FrameNumber = CurrentFrame();
    else
    {
        e.status = STATUS_INVALID_PARAMETER;
        e.usbdStatus = USBD_STATUS_INVALID_URB_FUNCTION;
    }
    urb->UrbHeader.Status = e.usbdStatus;
    Irp->IoStatus.Status = e.status;
    Irp->IoStatus.Information = 0;
    Record(e);
}

// Passes the request to the handset and writes the number of bytes moved back into the URB. The
// buffer's length is also the capacity that the handset must not exceed.
void SimUsbBus::ExecuteControl(PURB urb, const SetupPacket& setup, uint8_t* data, ULONG length, bool in,
                               BusLogEntry& e)
{
    ControlResult r = m_handset.Control(setup, data, length);
    // The field lies in a different structure for each kind of URB, so its address is chosen once
    // and used for both outcomes.
    ULONG* tbl = urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
                     ? &urb->UrbControlDescriptorRequest.TransferBufferLength
                 : urb->UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER
                     ? &urb->UrbControlTransfer.TransferBufferLength
                     : &urb->UrbControlVendorClassRequest.TransferBufferLength;
    if (r.stalled)
    {
        *tbl = 0;
        e.status = STATUS_UNSUCCESSFUL;
        e.usbdStatus = USBD_STATUS_STALL_PID;
        // The bytes of a refused write are still logged, to show what the handset did not accept.
        if (!in && data)
            e.data.assign(data, data + length);
        return;
    }
    // A read reports what the handset returned, often less than was asked for; a write counts as
    // moved in full.
    ULONG moved = in ? std::min<ULONG>(r.length, length) : length;
    *tbl = moved;
    e.bytes = moved;
    if (data)
        e.data.assign(data, data + moved);
}

// Selects a configuration in two passes: the first checks all interface records in the URB, the
// second changes the device and fills in the handles. A malformed request thus leaves the old
// configuration and its pipes working.
void SimUsbBus::ExecuteSelectConfiguration(PURB urb, BusLogEntry& e)
{
    // A refusal by the device becomes STATUS_UNSUCCESSFUL, a faulty request
    // STATUS_INVALID_PARAMETER.
    auto fail = [&](USBD_STATUS s) {
        e.status = s == USBD_STATUS_STALL_PID ? STATUS_UNSUCCESSFUL : STATUS_INVALID_PARAMETER;
        e.usbdStatus = s;
    };
    const size_t headerBytes = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    if (urb->UrbHeader.Length < headerBytes)
        return fail(USBD_STATUS_INVALID_PARAMETER);
    PUSB_CONFIGURATION_DESCRIPTOR desc = urb->UrbSelectConfiguration.ConfigurationDescriptor;
    // A missing descriptor is the request to unconfigure: the pipes go, and with a handle of 0 no
    // interface can be selected until the next configuration.
    if (!desc)
    {
        m_handset.SetConfiguration(0);
        m_pipes.clear();
        m_configurationHandle = 0;
        e.hasSetup = true;
        e.setup = {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
        return;
    }
    const ConfigurationInfo& cfg = m_handset.Configuration();
    e.hasSetup = true;
    e.setup = {0x00, USB_REQUEST_SET_CONFIGURATION, desc->bConfigurationValue, 0, 0};

    // Check every interface record before anything changes.
    struct Choice
    {
        PUSBD_INTERFACE_INFORMATION info;
        const InterfaceInfo* iface;
    };
    std::vector<Choice> choices;
    size_t pos = headerBytes;
    for (unsigned i = 0; i < desc->bNumInterfaces; ++i)
    {
        // The records vary in length and follow each other directly, so the fixed part must lie
        // inside the URB before its fields are read. The record's own Length then leads to the
        // next one.
        if (pos + GET_USBD_INTERFACE_SIZE(0) > urb->UrbHeader.Length)
            return fail(USBD_STATUS_INVALID_PARAMETER);
        auto* info = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)urb + pos);
        const InterfaceInfo* iface = cfg.Find(info->InterfaceNumber, info->AlternateSetting);
        // The number of pipes must match the alternate setting exactly, because the second pass
        // writes one entry for each endpoint without a further check.
        if (!iface || info->Length < GET_USBD_INTERFACE_SIZE(iface->endpoints.size()) ||
            pos + info->Length > urb->UrbHeader.Length || info->NumberOfPipes != iface->endpoints.size())
            return fail(USBD_STATUS_INVALID_PARAMETER);
        choices.push_back({info, iface});
        pos += info->Length;
    }
    if (!m_handset.SetConfiguration(desc->bConfigurationValue))
        return fail(USBD_STATUS_STALL_PID);
    // Pipe handles of the previous configuration end here, after the device has accepted the new
    // one. Transfers still pending on them fail when executed.
    m_pipes.clear();
    for (const Choice& c : choices)
    {
        // Follows SetConfiguration, which sets all alternates back to 0 and without which the
        // handset would refuse the call.
        m_handset.SetInterface(c.iface->number, c.iface->alternateSetting);
        c.info->Class = c.iface->cls;
        c.info->SubClass = c.iface->subClass;
        c.info->Protocol = c.iface->protocol;
        c.info->InterfaceHandle = (USBD_INTERFACE_HANDLE)(uintptr_t)(0x100 + c.iface->number);
        for (size_t k = 0; k < c.iface->endpoints.size(); ++k)
        {
            const EndpointInfo& ep = c.iface->endpoints[k];
            USBD_PIPE_INFORMATION& pi = c.info->Pipes[k];
            pi.MaximumPacketSize = ep.maxPacketSize;
            pi.EndpointAddress = ep.address;
            pi.Interval = ep.interval;
            pi.PipeHandle = NewPipe(ep);
            pi.PipeType = m_pipes[(uintptr_t)pi.PipeHandle].type;
        }
    }
    // Changes with each selection and is never 0: 0 leads to 0xC0F1, and 0xC0F1 % 16 = 1 leads to
    // 0xC0F2. A handle left over from the previous selection is thus recognised as stale; the
    // values repeat after sixteen.
    m_configurationHandle = 0xC0F1 + m_configurationHandle % 16;
    urb->UrbSelectConfiguration.ConfigurationHandle = (USBD_CONFIGURATION_HANDLE)m_configurationHandle;
}

// Changes one interface's alternate setting and replaces its pipes. Checks come first, as for a
// configuration, so a refused request leaves the old pipes open.
void SimUsbBus::ExecuteSelectInterface(PURB urb, BusLogEntry& e)
{
    auto fail = [&]() {
        e.status = STATUS_INVALID_PARAMETER;
        e.usbdStatus = USBD_STATUS_INVALID_PARAMETER;
    };
    const size_t headerBytes = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    if (urb->UrbHeader.Length < headerBytes + GET_USBD_INTERFACE_SIZE(0))
        return fail();
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
    e.hasSetup = true;
    e.setup = {0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0};
    // Refuses the request when nothing is configured or when the handle stems from an earlier
    // selection.
    if (!m_configurationHandle ||
        (uintptr_t)urb->UrbSelectInterface.ConfigurationHandle != m_configurationHandle)
        return fail();
    const InterfaceInfo* iface =
        m_handset.Configuration().Find(info->InterfaceNumber, info->AlternateSetting);
    // The request must have room for every pipe of the alternate setting: nothing is written past its end.
    if (!iface || info->Length < GET_USBD_INTERFACE_SIZE(iface->endpoints.size()) ||
        headerBytes + info->Length > urb->UrbHeader.Length)
        return fail();
    if (!m_handset.SetInterface(iface->number, iface->alternateSetting))
    {
        e.status = STATUS_UNSUCCESSFUL;
        e.usbdStatus = USBD_STATUS_STALL_PID;
        return;
    }
    // Only after the handset has agreed. Going to alternate 0 of a streaming interface drops its
    // pipes and opens none.
    DropPipesOf(iface->number);
    info->Class = iface->cls;
    info->SubClass = iface->subClass;
    info->Protocol = iface->protocol;
    info->InterfaceHandle = (USBD_INTERFACE_HANDLE)(uintptr_t)(0x100 + iface->number);
    // An output here, whereas a configuration request must state the right number beforehand.
    info->NumberOfPipes = ULONG(iface->endpoints.size());
    for (size_t k = 0; k < iface->endpoints.size(); ++k)
    {
        const EndpointInfo& ep = iface->endpoints[k];
        USBD_PIPE_INFORMATION& pi = info->Pipes[k];
        pi.MaximumPacketSize = ep.maxPacketSize;
        pi.EndpointAddress = ep.address;
        pi.Interval = ep.interval;
        pi.PipeHandle = NewPipe(ep);
        pi.PipeType = m_pipes[(uintptr_t)pi.PipeHandle].type;
    }
}

// Moves the packets of one transfer between the buffer and the handset and applies the packet
// faults on the way. Validate has already checked the offsets, so the slots lie inside the buffer.
void SimUsbBus::ExecuteIsochronous(PURB urb, ULONG startFrame, BusLogEntry& e)
{
    auto& t = urb->UrbIsochronousTransfer;
    Pipe* pipe = FindPipe(t.PipeHandle);
    // Possible although the pipe was valid at submission: a new configuration or alternate setting
    // may have dropped it in the meantime.
    if (!pipe)
    {
        e.status = STATUS_UNSUCCESSFUL;
        e.usbdStatus = USBD_STATUS_INVALID_PIPE_HANDLE;
        return;
    }
    if (pipe->halted)
    {
        for (ULONG k = 0; k < t.NumberOfPackets; ++k)
            t.IsoPacket[k].Status = USBD_STATUS_STALL_PID;
        e.status = STATUS_UNSUCCESSFUL;
        e.usbdStatus = USBD_STATUS_ENDPOINT_HALTED;
        return;
    }
    bool in = pipe->endpoint & 0x80;
    PacketFaults& pf = m_packetFaults[pipe->endpoint];
    PUCHAR buffer = (PUCHAR)t.TransferBuffer;
    ULONG total = 0, errors = 0;
    for (ULONG k = 0; k < t.NumberOfPackets; ++k)
    {
        USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[k];
        ULONG end = k + 1 < t.NumberOfPackets ? t.IsoPacket[k + 1].Offset : t.TransferBufferLength;
        ULONG slot = end - p.Offset;
        p.Status = USBD_STATUS_SUCCESS;
        // A failed packet never reaches the handset: OUT data is missing from what was received,
        // and for IN the microphone does not advance.
        if (pf.failed > 0)
        {
            --pf.failed;
            p.Status = pf.failStatus;
            if (in)
                p.Length = 0;
            ++errors;
            continue;
        }
        if (in)
        {
            // A slot may be larger than the endpoint's packets; the handset still delivers no more
            // than one packet.
            ULONG cap = std::min<ULONG>(slot, pipe->maxPacket);
            ULONG n = m_handset.IsoIn(pipe->endpoint, buffer + p.Offset, cap);
            // Applied after the handset was asked, so the samples of this frame are lost and the
            // stream's time goes on.
            if (pf.zeroLength > 0)
            {
                --pf.zeroLength;
                n = 0;
            }
            p.Length = n;
            if (n > 0 && pf.oversize > 0)
            {
                --pf.oversize;
                p.Length = slot + 64; // what a misbehaving controller reports; the data stays inside the slot
            }
            // Counts the bytes really delivered, not the exaggerated length reported above.
            total += n;
        }
        else
        {
            m_handset.IsoOut(pipe->endpoint, buffer + p.Offset, slot);
            total += slot;
        }
    }
    t.ErrorCount = errors;
    // Must wait until the loop is over, because the last packet's slot is computed from the same
    // field.
    if (in)
        t.TransferBufferLength = total;
    e.bytes = total;
    e.startFrame = startFrame;
    // A transfer with some good packets succeeds and shows the bad ones only in ErrorCount and
    // their own status. It fails as a whole when all have failed; Validate made sure that there is
    // at least one.
    if (errors == t.NumberOfPackets)
    {
        e.status = STATUS_UNSUCCESSFUL;
        e.usbdStatus = USBD_STATUS_ISOCH_REQUEST_FAILED;
    }
}

} // namespace hvsim
