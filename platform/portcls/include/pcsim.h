// Simulation control of the port class stand-in, for tests and the host program: what the system would show
// of an adapter (its filters, physical connections, power management), configurable answers of the port
// class, the PnP and device-control requests that reach the driver, and a kernel-streaming client that opens
// pins and sends property requests the way the audio stack does. Driver code never includes this.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pcsim
{

// ---------------------------------------------------------------------------------------------------------------
// Configuration of the port class's own answers (per test; Reset restores the defaults).
struct Config
{
    bool bPortEvents = true;                // ports answer IID_IPortEvents (not on the oldest port class)
    bool bPortClsVersion = true;            // ports answer IID_IPortClsVersion
    ULONG ulPortClsVersion = kVersionWinXP; // what IPortClsVersion::GetVersion reports
    bool bFailNewPort = false;              // PcNewPort fails with STATUS_INSUFFICIENT_RESOURCES
};
Config& GetConfig();
// Defaults again, and forgets every event and counter. Devices of the port class must be gone.
void Reset();

// Live objects of the stand-in (ports, registry keys, service groups, DMA channels, resource lists): 0 when
// everything the driver got from the port class has been released.
ULONG LiveObjectCount();

// ---------------------------------------------------------------------------------------------------------------
// Driver and device life, as the system drives it.

// Creates a driver object and runs the driver's entry point.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE DriverEntry, PDRIVER_OBJECT* ppDriverObject);
void UnloadDriver(PDRIVER_OBJECT DriverObject);

// A physical device of the stand-in bus with a hardware ID (the first string of the multi-string).
PDEVICE_OBJECT CreatePhysicalDevice(const char16_t* pwszHardwareId);
void DeletePhysicalDevice(PDEVICE_OBJECT Pdo);

// Calls the driver's AddDevice; returns the adapter's device object (the top of the stack) through ppFdo.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PDEVICE_OBJECT* ppFdo);

// Sends a PnP request with this minor code to the top of the device's stack and returns its status.
NTSTATUS SendPnp(PDEVICE_OBJECT Fdo, UCHAR MinorFunction);
inline NTSTATUS StartDevice(PDEVICE_OBJECT Fdo)
{
    return SendPnp(Fdo, IRP_MN_START_DEVICE);
}
inline NTSTATUS RemoveDevice(PDEVICE_OBJECT Fdo)
{
    return SendPnp(Fdo, IRP_MN_REMOVE_DEVICE);
}

// A METHOD_BUFFERED device-control request as it comes from user mode (or kernel mode), with real input and
// output lengths; the output bytes that the IRP reports (Information) are copied back.
struct DeviceControlResult
{
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};
DeviceControlResult DeviceControl(PDEVICE_OBJECT Fdo, ULONG IoControlCode, const void* pInput, ULONG cbInput,
                                  void* pOutput, ULONG cbOutput, KPROCESSOR_MODE RequestorMode = UserMode,
                                  PFILE_OBJECT pFile = nullptr);

// A handle that the current process opens on the device, as CreateFile does: IRP_MJ_CREATE with a new file
// object. DeviceControl through it names the file object in the request. CloseDevice is the handle's last
// close, in the current process: IRP_MJ_CLEANUP, then IRP_MJ_CLOSE, then the file object is gone.
PFILE_OBJECT OpenDevice(PDEVICE_OBJECT Fdo);
void CloseDevice(PFILE_OBJECT pFile);

// ---------------------------------------------------------------------------------------------------------------
// What the port class knows of an adapter.
struct PhysicalConnection
{
    std::string From;
    ULONG FromPin;
    std::string To;
    ULONG ToPin;
};

std::vector<std::string> SubdeviceNames(PDEVICE_OBJECT Fdo);
std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT Fdo);
bool HasPowerManagement(PDEVICE_OBJECT Fdo);
// The registered port of a subdevice (no reference added), or null.
PPORT FindSubdevicePort(PDEVICE_OBJECT Fdo, const char* pszName);
// The filter descriptor that the miniport gave its port, or null.
const PCFILTER_DESCRIPTOR* FilterDescriptor(PDEVICE_OBJECT Fdo, const char* pszName);
// The first sink pin that data flows into (a render pin), from ulFrom on, with a data range of the subformat;
// ~0u when there is none.
ULONG FindSinkPin(PDEVICE_OBJECT Fdo, const char* pszName, const GUID& SubFormat, ULONG ulFrom = 0);
// Device-control requests that reached the port class's own dispatch, and the last code.
ULONG PortClsDeviceControlCount(PDEVICE_OBJECT Fdo);
ULONG PortClsLastDeviceControlCode(PDEVICE_OBJECT Fdo);
// PnP requests of each minor code that reached the port class.
ULONG PortClsPnpCount(PDEVICE_OBJECT Fdo, UCHAR MinorFunction);

// A device power change as the port class delivers it: to the miniports that answer IPowerNotify (once per
// subdevice) and to the adapter's power management; miniports first when powering down, last when powering
// up.
void ChangeAdapterPowerState(PDEVICE_OBJECT Fdo, DEVICE_POWER_STATE State);

// Events that miniports generated through IPortEvents.
struct GeneratedEvent
{
    GUID Set;
    ULONG EventId;
    BOOL PinEvent;
    ULONG PinId;
    BOOL NodeEvent;
    ULONG NodeId;
};
std::vector<GeneratedEvent> GeneratedEvents();

// ---------------------------------------------------------------------------------------------------------------
// Kernel-streaming client.

class Pin;

// Data-range intersection as the system does it before opening a pin: each of the pin's ranges that matches
// the client's range in major format, sub-format and specifier (or their wildcards) is offered to the
// miniport, first with no buffer to learn the size, then with a buffer of that size. The first match wins.
NTSTATUS Intersect(PDEVICE_OBJECT Fdo, const char* pszFilter, ULONG PinId, const KSDATARANGE* pClientRange,
                   std::vector<uint8_t>* pFormat);

// Opens a pin of a wave-cyclic filter with a data format (checked against the pin's ranges and instance
// limits), through the miniport's NewStream.
NTSTATUS OpenPin(PDEVICE_OBJECT Fdo, const char* pszFilter, ULONG PinId, const KSDATAFORMAT* pFormat,
                 Pin** ppPin);

class Pin
{
  public:
    // Steps through the intermediate states (STOP, ACQUIRE, PAUSE, RUN) as kernel streaming does.
    NTSTATUS SetState(KSSTATE State);
    KSSTATE State() const { return m_State; }
    NTSTATUS SetFormat(const KSDATAFORMAT* pFormat);
    // Stops the stream and releases it.
    void Close();

    PMINIPORTWAVECYCLICSTREAM Stream() const { return m_pStream; }
    PDMACHANNEL DmaChannel() const { return m_pDmaChannel; }
    PSERVICEGROUP ServiceGroup() const { return m_pServiceGroup; }
    ULONG PinId() const { return m_ulPinId; }
    // Service requests that reached the pin through its service group.
    ULONG ServiceCount() const;

    // The stream's position in its cyclic buffer (bytes), read in a DPC as the port does (the stream's
    // GetPosition runs at DISPATCH_LEVEL); DPCs that it queued run before this returns.
    NTSTATUS GetPosition(ULONG* pulPosition);
    // The port's KSPROPERTY_AUDIO_POSITION answer: PlayOffset, the bytes the stream has moved since it left
    // STOP (64-bit, counted across the buffer's wraps from each position the stream reports; a stream that
    // moves a whole buffer between two reports loses that buffer, as on the real port), and WriteOffset,
    // the bytes the client has written (render) or read (capture) since then.
    NTSTATUS GetAudioPosition(PKSAUDIO_POSITION pPosition);
    // Render: copies up to cb bytes into the cyclic buffer at the client's write cursor, no further than the
    // byte before the reported position (the whole buffer but one byte when the cursor is there); returns the
    // bytes written. Capture: copies what the stream has produced since the client's read cursor, up to cb.
    // A capture client that fell a buffer behind (or, on real threads, that the stream nearly caught up with
    // while it copied) gets 0 and an overrun: its cursor moves to the newest data, what was missed is lost.
    ULONG Write(const void* pData, ULONG cb);
    ULONG Read(void* pData, ULONG cb);
    ULONG Overruns() const { return m_ulOverruns; }

    // Internal.
    Pin(void* pPort, ULONG ulPinId, PMINIPORTWAVECYCLICSTREAM pStream, PDMACHANNEL pDma,
        PSERVICEGROUP pGroup);
    ~Pin();
    void ServicePosition(); // the service group's call, in its DPC

  private:
    // The stream's GetPosition, as the port calls it: at DISPATCH_LEVEL, one call at a time.
    NTSTATUS PollPosition(ULONG* pulPosition);
    ULONGLONG Produced();
    void SkipToNewest(ULONG ulPosition);
    static VOID PositionDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID);

    void* m_pPort;
    ULONG m_ulPinId;
    KSSTATE m_State = KSSTATE_STOP;
    PMINIPORTWAVECYCLICSTREAM m_pStream;
    PDMACHANNEL m_pDmaChannel;
    PSERVICEGROUP m_pServiceGroup;
    PSERVICESINK m_pSink;
    ULONG m_ulCursor = 0;
    ULONG m_ulLastPosition = 0;
    ULONGLONG m_ullPlayed = 0;
    ULONGLONG m_ullClientBytes = 0;
    ULONG m_ulOverruns = 0;
};

// A property request through the automation tables: of the node (NodeId other than KSFILTER_NODE), of the pin
// (pPin given) or of the filter. pInstance is what follows the KSPROPERTY / KSNODEPROPERTY header (for
// example the channel of KSNODEPROPERTY_AUDIO_CHANNEL). Verb is KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT.
// The value buffer is passed with its real size; pcbReturned receives the bytes the handler reports.
NTSTATUS Property(PDEVICE_OBJECT Fdo, const char* pszFilter, Pin* pPin, REFGUID Set, ULONG Id, ULONG Verb,
                  ULONG NodeId, const void* pInstance, ULONG cbInstance, void* pValue, ULONG cbValue,
                  ULONG* pcbReturned);

} // namespace pcsim
