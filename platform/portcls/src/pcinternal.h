// Internals of the port class stand-in.
#pragma once

#include <portcls.h>
#include <pcsim.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace pcsim::detail
{

// Answered only by the stand-in's own ports: the object behind an IPort pointer.
DEFINE_GUID(IID_StandInPort, 0x5C1A7E10, 0x0D1E, 0x4C8B, 0x9A, 0x51, 0x70, 0x6F, 0x72, 0x74, 0x63, 0x6C);

extern std::atomic<LONG> g_lLiveObjects;

// Reference counting of the stand-in's objects (they live on the heap, not in the driver's pool).
class CStandInObject
{
  public:
    CStandInObject() { g_lLiveObjects++; }
    virtual ~CStandInObject() { g_lLiveObjects--; }
    ULONG AddRefObject() { return ULONG(++m_lRefs); }
    ULONG ReleaseObject()
    {
        const LONG lRefs = --m_lRefs;
        if (lRefs == 0)
        {
            delete this;
        }
        return ULONG(lRefs);
    }

  private:
    std::atomic<LONG> m_lRefs{1};
};

#define STANDIN_UNKNOWN()                                                                                    \
    ULONG AddRef() override                                                                                  \
    {                                                                                                        \
        return AddRefObject();                                                                               \
    }                                                                                                        \
    ULONG Release() override                                                                                 \
    {                                                                                                        \
        return ReleaseObject();                                                                              \
    }

class CPort;

struct Subdevice
{
    std::u16string Name;
    CPort* pPort; // one reference
};

struct Connection
{
    CPort* pFrom; // one reference each
    ULONG ulFromPin;
    CPort* pTo;
    ULONG ulToPin;
};

// What the port class keeps per adapter device; its address is the first word of the device extension.
struct DeviceContext
{
    PDEVICE_OBJECT Fdo = nullptr;
    PDEVICE_OBJECT Pdo = nullptr;
    PDEVICE_OBJECT NextDevice = nullptr;
    PCPFNSTARTDEVICE StartDevice = nullptr;
    ULONG ulMaxObjects = 0;
    bool bStarted = false;
    std::vector<Subdevice> Subdevices;
    std::vector<Connection> Connections;
    PADAPTERPOWERMANAGEMENT pPower = nullptr;
    DEVICE_POWER_STATE PowerState = PowerDeviceUnspecified;
    ULONG ulDeviceControls = 0;
    ULONG ulLastDeviceControl = 0;
    ULONG aulPnpCounts[256] = {};
};

DeviceContext* FindDevice(PVOID DeviceObject);
std::mutex& StateLock();

class CPort : public IPortWaveCyclic,
              public IPortTopology,
              public IPortEvents,
              public IPortClsVersion,
              public CStandInObject
{
  public:
    explicit CPort(bool bWaveCyclic) : m_bWaveCyclic(bWaveCyclic) {}
    ~CPort() override;

    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override;
    STANDIN_UNKNOWN()

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override;
    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                               PVOID PropertyBuffer, PULONG ResultLength) override;
    NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                            ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                            ULONG CreateOptions, PULONG Disposition) override;
    // IPortWaveCyclic
    void Notify(PSERVICEGROUP ServiceGroup) override;
    NTSTATUS NewSlaveDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                                ULONG DmaIndex, ULONG MaximumLength, BOOLEAN DemandMode,
                                ULONG DmaSpeed) override;
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                                 ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                 ULONG DmaWidth, ULONG DmaSpeed) override;
    // IPortEvents
    void AddEventToEventList(PVOID EventEntry) override;
    void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                           ULONG NodeId) override;
    // IPortClsVersion
    DWORD GetVersion() override;

    // Breaks the reference cycle of a port and a miniport that holds it, as the device goes away.
    void ReleaseChildren();

    bool IsWaveCyclic() const { return m_bWaveCyclic; }
    PMINIPORT Miniport() const { return m_pMiniport; }
    PMINIPORTWAVECYCLIC WaveMiniport() const { return m_pWaveMiniport; }
    const PCFILTER_DESCRIPTOR* Descriptor() const { return m_pDescriptor; }
    PDEVICE_OBJECT DeviceObject() const { return m_pDeviceObject; }
    std::vector<ULONG>& PinInstances() { return m_aulPinInstances; }

  private:
    bool m_bWaveCyclic;
    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    PMINIPORT m_pMiniport = nullptr;
    PMINIPORTWAVECYCLIC m_pWaveMiniport = nullptr;
    PMINIPORTTOPOLOGY m_pTopologyMiniport = nullptr;
    const PCFILTER_DESCRIPTOR* m_pDescriptor = nullptr;
    std::vector<ULONG> m_aulPinInstances;
};

CPort* PortFromUnknown(PUNKNOWN pUnknown); // no reference added

// The port's member of a stream's service group: in the group's DPC it reads the stream's position, as the
// real port does to move the data of a running pin.
class CServiceSink : public IServiceSink, public CStandInObject
{
  public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override;
    STANDIN_UNKNOWN()
    void RequestService() override;
    ULONG Requests() const { return m_ulRequests; }
    void Attach(pcsim::Pin* pPin)
    {
        std::lock_guard<std::recursive_mutex> Guard(m_Lock);
        m_pPin = pPin;
    }
    // Held around each call of the stream's position: the port makes one at a time.
    std::recursive_mutex& Lock() { return m_Lock; }

  private:
    std::atomic<ULONG> m_ulRequests{0};
    std::recursive_mutex m_Lock;
    pcsim::Pin* m_pPin = nullptr;
};

void RecordEvent(const GeneratedEvent& Event);

} // namespace pcsim::detail
