// The simulated host controller and the handset's port: the device object below the driver that takes
// IOCTL_INTERNAL_USB_SUBMIT_URB, the port-status and port-reset codes, a 1 ms frame clock on the kernel
// stand-in's virtual clock, fault injection and a log of every request.
#pragma once

#include "hvsim/Handset.h"

#include <ntddk.h>
#include <usbdi.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hvsim
{

// One request as the bus saw it.
struct BusLogEntry
{
    ULONGLONG time = 0;    // interrupt time (100 ns) when the request completed
    std::string request;   // "GET_DESCRIPTOR_FROM_DEVICE", "ISOCH_TRANSFER", "GET_PORT_STATUS", ...
    bool hasSetup = false; // control transfers: the setup packet
    SetupPacket setup;
    Bytes data;           // control data (OUT data, or the IN data returned); empty for isochronous requests
    uint8_t endpoint = 0; // isochronous and pipe requests
    ULONG startFrame = 0; // isochronous requests
    ULONG packets = 0;
    ULONG bytes = 0; // bytes moved
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
};

class SimUsbBus
{
  public:
    enum class Completion
    {
        Immediate, // completed inside IoCallDriver
        Pending,   // IoCallDriver returns STATUS_PENDING; completed at the next frame
    };

    // Creates the device object that stands for the handset's USB function on its port. The kernel stand-in
    // must be reset (KsimReset) before. With a physical device object given, the bus device sits on top of it
    // (PnP and power requests go down to it, and a driver attached to that physical device finds the bus
    // device below itself); without one the bus device is the bottom of its stack.
    explicit SimUsbBus(SimHandset& handset, PDEVICE_OBJECT physicalDevice = nullptr);
    ~SimUsbBus();
    SimUsbBus(const SimUsbBus&) = delete;
    SimUsbBus& operator=(const SimUsbBus&) = delete;

    PDEVICE_OBJECT DeviceObject() const { return m_pDevice; }
    SimHandset& Handset() { return m_handset; }

    // The 1 ms frame number at the current virtual time.
    ULONG CurrentFrame() const;

    // --- timing of control requests and port-status queries
    void SetControlCompletion(Completion c);
    void SetPortStatusCompletion(Completion c);
    // While holding, control requests stay pending until ReleaseHeld.
    void HoldControlRequests(bool hold);
    size_t HeldCount();
    void ReleaseHeld();
    // Cancelled requests complete inside IoCancelIrp (default) or at the next frame.
    void SetDeferredCancel(bool deferred);

    // --- port
    void Unplug(); // the device is gone: every request fails with STATUS_DEVICE_NOT_CONNECTED
    void SetPortEnabled(bool enabled); // a disabled port fails requests until a port reset
    bool PortEnabled();
    // Port-status queries fail with this status (STATUS_SUCCESS: they answer normally).
    void FailPortStatusQueries(NTSTATUS status);
    // Port-status queries answer these USBD_PORT_* bits whatever the port's state (a request can then fail
    // while the port reports the device gone); ClearReportedPortStatus returns to the real state.
    void ReportPortStatus(ULONG bits);
    void ClearReportedPortStatus();

    // --- the handset's own side
    // A control request that reaches the handset from elsewhere than the host (a switch on the set that
    // changes its capture rate, say). It runs under the bus's lock, as the requests the bus carries do, so it
    // never meets the handset halfway through a transfer. Not logged: the host did not send it.
    ControlResult HandsetRequest(const SetupPacket& setup, uint8_t* data, uint32_t dataCapacity);

    // --- request faults. A matching rule fails the next count requests with the statuses.
    struct FaultRule
    {
        int function = -1; // URB function, -1 any
        int bRequest = -1; // control setup bRequest, -1 any
        int wValue = -1;   // control setup wValue, -1 any
        int endpoint = -1; // isochronous/pipe requests: endpoint address, -1 any
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        USBD_STATUS usbdStatus = USBD_STATUS_REQUEST_FAILED;
        int count = 1;            // -1: for ever
        bool synchronous = false; // the failure is returned by IoCallDriver itself, nothing pends
    };
    void AddFault(const FaultRule& rule);
    void ClearFaults();

    // --- isochronous faults on an endpoint
    void StallEndpoint(uint8_t endpoint); // until SYNC_RESET_PIPE_AND_CLEAR_STALL
    void FailPackets(uint8_t endpoint, int count, USBD_STATUS status = USBD_STATUS_DATA_UNDERRUN);
    void ZeroLengthPackets(uint8_t endpoint, int count); // IN packets that carry nothing
    void OversizePackets(uint8_t endpoint, int count);   // IN packets whose reported Length exceeds the slot
    // The next request on the endpoint starts gapMs frames late (the frames in between carry nothing).
    void DelayNextRequest(uint8_t endpoint, ULONG gapMs);
    // The next request on the endpoint completes lateMs after its last frame, behind requests queued after
    // it. This breaks the order of completions on purpose (a driver must not reuse a request still with the
    // bus); the request's frames still reach the device in order.
    void DelayNextCompletion(uint8_t endpoint, ULONG lateMs);

    // --- log
    std::vector<BusLogEntry> Log();
    std::string LogText(size_t maxEntries = SIZE_MAX);
    void ClearLog();
    size_t CountRequests(const std::string& request);

    // Counters of the port codes.
    ULONG PortResets();
    // Isochronous requests queued and not completed.
    size_t PendingIsochronous();

  private:
    struct Pipe
    {
        uint8_t endpoint = 0;
        uint8_t interfaceNumber = 0;
        USBD_PIPE_TYPE type = UsbdPipeTypeControl;
        uint16_t maxPacket = 0;
        bool halted = false;
        ULONG nextFrame = 0; // first free frame after the queued requests
    };
    struct Pending
    {
        PIRP irp = nullptr;
        ULONG_PTR cookie = 0;
        bool cancelled = false;
        bool fired = false;
        bool iso = false;
        uint8_t endpoint = 0;
        ULONG startFrame = 0;
        ULONG endFrame = 0;      // isochronous: the frame after its last packet
        void* context = nullptr; // the scheduled callback's context while it is scheduled
        uint64_t serial = 0;     // tells this request from a later one on the same IRP
        bool executed = false;   // isochronous: its frames have been moved already (only completion is left)
        bool late = false;       // isochronous: completes out of order (DelayNextCompletion)
        bool done = false;       // isochronous: due and executed, waiting for the requests queued before it
    };
    // An endpoint's completions are delivered one at a time and in the order its requests were queued:
    // whichever context finds the endpoint not completing takes the mark and completes what is ready, also
    // what other contexts make ready meanwhile; those never wait for it.
    struct EndpointQueue
    {
        std::deque<Pending*> order; // queued requests not yet delivered, in the order they were queued
        std::deque<PIRP> ready;     // results filled in, to be completed in this order
        bool completing = false;
    };
    struct CancelledContext
    {
        SimUsbBus* bus = nullptr;
        PIRP irp = nullptr;
        uint8_t endpoint = 0;
        ULONG_PTR cookie = 0;
    };

    static NTSTATUS Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
    static VOID CancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
    static VOID DueCallback(PVOID Context);
    static VOID CompleteCancelledCallback(PVOID Context);
    static VOID CancelledDueCallback(PVOID Context);

    NTSTATUS OnIrp(PIRP Irp);
    // A new request record (lock held); an isochronous one joins its endpoint's order unless it is late.
    Pending* NewPending(PIRP Irp, ULONGLONG due, bool iso, uint8_t endpoint, ULONG startFrame, bool late);
    // Pends the IRP and schedules its completion.
    NTSTATUS Pend(Pending* p, ULONGLONG due);
    void OnDue(Pending* p);
    void CallbackDone();
    // Moves the requests at the front of the endpoint's order that are done to its ready list (lock held).
    void PromoteDone(EndpointQueue& q);
    // Completes the endpoint's ready requests unless another context already does (lock held by g; released
    // around each completion).
    void Deliver(EndpointQueue& q, std::unique_lock<std::recursive_mutex>& g);
    // Moves the frames of the endpoint's queued requests that start before `p` (lock held).
    void ExecuteEarlier(const Pending* p);
    void OnCancel(PIRP Irp);
    // Carries out the request (control, selection, isochronous data) and fills in the statuses.
    void Execute(PIRP Irp, bool iso, ULONG startFrame);
    NTSTATUS Validate(PIRP Irp, ULONG* startFrame, ULONGLONG* due, bool* iso, uint8_t* endpoint, bool* late);
    bool TakeFault(PURB urb, const SetupPacket* setup, uint8_t endpoint, FaultRule* out);
    void ExecuteControl(PURB urb, const SetupPacket& setup, uint8_t* data, ULONG length, bool in,
                        BusLogEntry& log);
    void ExecuteSelectConfiguration(PURB urb, BusLogEntry& log);
    void ExecuteSelectInterface(PURB urb, BusLogEntry& log);
    void ExecuteIsochronous(PURB urb, ULONG startFrame, BusLogEntry& log);
    bool SetupFor(PURB urb, SetupPacket* setup, uint8_t** data, ULONG* length, bool* in);
    USBD_PIPE_HANDLE NewPipe(const EndpointInfo& e);
    void DropPipesOf(uint8_t interfaceNumber);
    Pipe* FindPipe(USBD_PIPE_HANDLE handle);
    void Record(BusLogEntry e);
    void Finish(PIRP Irp, NTSTATUS status, ULONG_PTR information);

    SimHandset& m_handset;
    PDRIVER_OBJECT m_pDriver = nullptr;
    PDEVICE_OBJECT m_pDevice = nullptr;
    PDEVICE_OBJECT m_pBelow = nullptr; // the physical device object under the bus device, if any

    std::recursive_mutex m_lock;
    Completion m_controlCompletion = Completion::Pending;
    Completion m_portStatusCompletion = Completion::Immediate;
    bool m_hold = false;
    bool m_deferredCancel = false;
    std::vector<PIRP> m_held;
    bool m_unplugged = false;
    bool m_portEnabled = true;
    NTSTATUS m_portStatusFailure = STATUS_SUCCESS;
    bool m_portStatusOverridden = false;
    ULONG m_reportedPortStatus = 0;
    ULONG m_portResets = 0;
    std::vector<FaultRule> m_faults;
    struct PacketFaults
    {
        int failed = 0;
        USBD_STATUS failStatus = USBD_STATUS_DATA_UNDERRUN;
        int zeroLength = 0;
        int oversize = 0;
        ULONG gap = 0;
        ULONG late = 0;
    };
    std::map<uint8_t, PacketFaults> m_packetFaults;
    std::map<uintptr_t, Pipe> m_pipes; // handle value -> pipe
    uintptr_t m_nextPipe = 0x5000;
    uintptr_t m_configurationHandle = 0;
    std::map<PIRP, Pending*> m_pending;
    std::map<uint8_t, EndpointQueue> m_queues; // isochronous endpoints
    int m_delivering = 0;                      // contexts completing an endpoint's requests
    int m_callbacks = 0; // due and deferred-cancel callbacks scheduled and not yet finished or withdrawn
    std::condition_variable_any m_delivered;
    std::vector<CancelledContext*> m_cancelledLater; // deferred cancellations not yet completed
    uint64_t m_nextSerial = 1;
    std::vector<BusLogEntry> m_log;
};

} // namespace hvsim
