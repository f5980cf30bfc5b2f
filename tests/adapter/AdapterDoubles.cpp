// Test doubles of the device layer's adapter-common object and of the main miniport.
#include "AdapterDoubles.h"

#include "AdapterExtension.h"
#include "PeriodicTimer.h"
#include "Settings.h"

#include <algorithm>

namespace
{

// Shared state of both doubles and the tests: the factories and methods below write events and
// counters into it, and the tests set its behaviour fields to steer them. It outlives the objects,
// so an event such as "adapter.destroy" can still be read after the object that logged it is gone.
DoubleLog g_Log;

// One tag covers the objects and the blocks they allocate; each ExFreePoolWithTag below has to
// pass the tag its block was allocated with.
const ULONG kTagDouble = 'BLDT';

// ---------------------------------------------------------------------------------------------------------------
class CFakeAdapterCommon : public IAdapterCommon,
                           public IUsbAudioDevice,
                           public IAdapterPowerManagement,
                           public CUnknown
{
  public:
    DEFINE_STD_CONSTRUCTOR(CFakeAdapterCommon);
    ~CFakeAdapterCommon() override
    {
        // The block is null when Init never ran or its allocation failed, and the destructor also
        // runs in those cases.
        if (m_pWork)
        {
            ExFreePoolWithTag(m_pWork, kTagDouble);
        }
        g_Log.Events.push_back("adapter.destroy");
    }
    DECLARE_STD_UNKNOWN();

    // IAdapterCommon
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT DeviceObject, const HARDWARE_ID* pHardwareId) override
    {
        // Logged before anything can fail, so the event means that Init was entered, not that it
        // succeeded.
        g_Log.Events.push_back("adapter.init");
        m_pDeviceObject = DeviceObject;
        // Copied by value, so the tests can compare the record after the caller's own is gone.
        g_Log.InitHardwareId = *pHardwareId;
        // Starts at 0 and the result of AccessSetting is ignored, so a start without a "Probe"
        // setting goes on and logs whatever the variable then holds.
        ULONG ulProbe = 0;
        AccessSetting(DeviceObject, SETTING_READ, &ulProbe, sizeof(ulProbe), u"Probe");
        g_Log.ulSettingSeenByInit = ulProbe;
        // Allocated before InitStatus is returned. A simulated Init failure therefore leaves a
        // block that only the destructor frees, and a start that forgets to release the object
        // shows up in the pool count.
        m_pWork = ExAllocatePoolWithTag(NonPagedPool, 64, kTagDouble);
        if (!m_pWork)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return g_Log.InitStatus;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return m_pDeviceObject; }
    NTSTATUS OpenStream(STREAM_OPEN_REQUEST*, IUsbAudioStream** ppStream) override
    {
        *ppStream = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS GetDeviceInfo(DEVICE_INFO* pInfo) override
    {
        RtlZeroMemory(pInfo, sizeof(*pInfo));
        return STATUS_SUCCESS;
    }
    NTSTATUS DispatchIoctl(PDEVICE_OBJECT, PIRP) override
    {
        g_Log.ulDispatchIoctl++;
        // The refusal lets the driver pass the request on: the test of an unknown control code
        // expects one count here and then one request at the port class.
        return STATUS_NOT_IMPLEMENTED;
    }
    BOOLEAN IsConnected() override { return TRUE; }

    // IUsbAudioDevice
    NTSTATUS Reserved(PVOID, PVOID) override { return STATUS_SUCCESS; }
    // A single function, numbered 0. The start test accordingly expects slot 0 of the wave ports
    // filled and slot 1 null.
    NTSTATUS GetFunctionCount(PULONG pulCount) override
    {
        *pulCount = 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS RegisterCapabilityHandlers(ULONG ulFunction, PVOID) override
    {
        g_Log.Events.push_back("adapter.register_capabilities");
        // Sampled at the moment of the call, because looking at the extension after the start
        // could not show whether the private interface was stored before or after the
        // registration. Needs m_pDeviceObject, so Init must have run.
        g_Log.bPrivateSetAtRegister =
            ulFunction == 0 && GetAdapterExtension(m_pDeviceObject)->m_apMiniportPrivate[0];
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFunctionInfo(ULONG, AUDIO_FUNCTION_INFO* pInfo) override
    {
        RtlZeroMemory(pInfo, sizeof(*pInfo));
        return STATUS_SUCCESS;
    }
    BOOLEAN IsLineEnabled(ULONG, ULONG) override { return TRUE; }
    BOOLEAN IsNodeEnabled(ULONG, ULONG) override { return TRUE; }
    NTSTATUS FindControlNode(ULONG, ULONG, CONTROL_NODE_INFO*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS SetPipeState(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetDeviceProperty(ULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE) override { g_Log.ulAdapterPowerChanges++; }
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

  private:
    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    PVOID m_pWork = nullptr;
};

// Each interface base sits at its own offset in the object, so the pointer is cast to the
// requested base before it is stored as a PVOID; storing plain "this" would give the caller the
// wrong vtable. An unknown IID yields a null pointer and no reference.
NTSTATUS CFakeAdapterCommon::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IAdapterCommon))
    {
        *ppvObject = static_cast<IAdapterCommon*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IUsbAudioDevice))
    {
        *ppvObject = static_cast<IUsbAudioDevice*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IAdapterPowerManagement))
    {
        *ppvObject = static_cast<IAdapterPowerManagement*>(this);
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The stored pointer can be used as an unknown because every interface offered here begins
    // with the IUnknown methods. The reference belongs to the caller.
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
const PCPIN_DESCRIPTOR g_aPins[3] = {};

// Three pins, numbered 0 to 2, which is the range that the default aulPins uses on either side.
// There are no nodes, internal connections or categories. The wave descriptor has the same shape
// but is a separate object, so each filter gets its own address.
const PCFILTER_DESCRIPTOR g_TopologyDescriptor = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, g_aPins, 0, 0, nullptr, 0, nullptr, 0, nullptr};
const PCFILTER_DESCRIPTOR g_WaveDescriptor = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, g_aPins, 0, 0, nullptr, 0, nullptr, 0, nullptr};

// One object serves as the miniport of both the topology and the wave port. The two Init overloads
// are told apart by the type of their port argument, and the flags below record which of them have
// run.
class CFakeMiniport : public IMiniportWaveCyclic,
                      public IMiniportTopology,
                      public IMiniportPrivate,
                      public IPowerNotify,
                      public CUnknown
{
  public:
    DEFINE_STD_CONSTRUCTOR(CFakeMiniport);
    ~CFakeMiniport() override
    {
        // A non-null m_pTimer means that a slot is held. The slot is returned before the memory
        // goes, since the timer calls back with this object as context. The timer itself must
        // still exist here, as no reference to it is kept.
        if (m_pTimer)
        {
            g_Log.bTimerSlotFreed = NT_SUCCESS(m_pTimer->RemoveCallback(m_ulSlot));
        }
        // Either block may be null when its Init did not run or ran out of memory.
        for (PVOID p : {m_pTopologyWork, m_pWaveWork})
        {
            if (p)
            {
                ExFreePoolWithTag(p, kTagDouble);
            }
        }
        g_Log.Events.push_back("miniport.destroy");
    }
    DECLARE_STD_UNKNOWN();

    // Has no argument that says which port is asking, so the answer follows from the Init calls so
    // far, and each descriptor is handed out once. With topology first, the call after the
    // topology Init finds m_bWaveInit false and gives the topology descriptor; the call after the
    // wave Init gives the wave one; a third call fails. If both Inits ran before the first call,
    // the wave descriptor would come first.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        if (m_bWaveInit && !m_bWaveGiven)
        {
            m_bWaveGiven = true;
            *Description = const_cast<PPCFILTER_DESCRIPTOR>(&g_WaveDescriptor);
            return STATUS_SUCCESS;
        }
        if (m_bTopologyInit && !m_bTopologyGiven)
        {
            m_bTopologyGiven = true;
            *Description = const_cast<PPCFILTER_DESCRIPTOR>(&g_TopologyDescriptor);
            return STATUS_SUCCESS;
        }
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC) override
    {
        g_Log.Events.push_back("miniport.wave_init");
        m_pWaveWork = ExAllocatePoolWithTag(PagedPool, 32, kTagDouble);
        if (!m_pWaveWork)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Optional, so that tests without interest in the timer run without a callback. A missing
        // timer or a refused slot does not fail the Init.
        if (g_Log.bMiniportUsesTimer)
        {
            PVOID pv = nullptr;
            if (NT_SUCCESS(UnknownAdapter->QueryInterface(IID_IAdapterCommon, &pv)))
            {
                IAdapterCommon* pAdapterCommon = static_cast<IAdapterCommon*>(pv);
                CPeriodicTimer* pTimer = GetAdapterExtension(pAdapterCommon->GetDeviceObject())->m_pTimer;
                // The adapter-common object is needed only to reach the device extension, so the
                // reference from QueryInterface is dropped at once, whether or not a slot is
                // obtained afterwards.
                pAdapterCommon->Release();
                // The context is the plain CFakeMiniport pointer, and TimerCallback casts back to
                // exactly that type. Passing one of the interface bases instead could shift the
                // address.
                const TIMER_CALLBACK_ENTRY Entry = {ULONG(-1), this, TimerCallback};
                if (pTimer && NT_SUCCESS(pTimer->AddCallback(&Entry, &m_ulSlot)))
                {
                    // Stored only after the slot was granted; m_ulSlot means nothing while this
                    // pointer is null.
                    m_pTimer = pTimer;
                }
            }
        }
        m_bWaveInit = true;
        return STATUS_SUCCESS;
    }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                       PDMACHANNEL*, PSERVICEGROUP*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override
    {
        g_Log.Events.push_back("miniport.topology_init");
        m_pTopologyWork = ExAllocatePoolWithTag(PagedPool, 32, kTagDouble);
        if (!m_pTopologyWork)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_bTopologyInit = true;
        return STATUS_SUCCESS;
    }

    // IMiniportPrivate
    NTSTATUS GetConnectionPins(PULONG p0, PULONG p1, PULONG p2, PULONG p3, PULONG p4, PULONG p5) override
    {
        // On failure the six outputs stay untouched, so the caller may not read them.
        if (!NT_SUCCESS(g_Log.GetConnectionPinsStatus))
        {
            return g_Log.GetConnectionPinsStatus;
        }
        // The order of the arguments is the order of aulPins, so a test can set all six pins with
        // one copy.
        PULONG apOut[6] = {p0, p1, p2, p3, p4, p5};
        for (int i = 0; i < 6; i++)
        {
            *apOut[i] = g_Log.aulPins[i];
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS RegisterNode(ULONG, IProcessingNode*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetSoundEngine(ISoundEngine** ppEngine) override
    {
        *ppEngine = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS WaitForStreamsClosed() override
    {
        // Only counts; the double opens no streams, so there is nothing to wait for.
        g_Log.ulWaitForStreams++;
        return STATUS_SUCCESS;
    }

    // IPowerNotify
    void PowerChangeNotify(POWER_STATE PowerState) override
    {
        // Only transitions to D3 count, which keeps the power-up of the start out of the number.
        if (PowerState.DeviceState == PowerDeviceD3)
        {
            g_Log.ulPowerNotifyD3++;
        }
    }

  private:
    static NTSTATUS TimerCallback(PVOID Context, PVOID, PVOID)
    {
        static_cast<CFakeMiniport*>(Context)->m_ulTicks++;
        g_Log.ulTimerTicks++;
        return STATUS_SUCCESS;
    }

    bool m_bWaveInit = false, m_bWaveGiven = false, m_bTopologyInit = false, m_bTopologyGiven = false;
    CPeriodicTimer* m_pTimer = nullptr;
    ULONG m_ulSlot = 0;
    ULONG m_ulTicks = 0;
    PVOID m_pTopologyWork = nullptr;
    PVOID m_pWaveWork = nullptr;
};

NTSTATUS CFakeMiniport::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The same rule as in the adapter double: cast to the requested base first, then store.
    // IMiniport is a base of both the wave and the topology interface, so it has to be answered
    // through one of them, here the wave side.
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IMiniport) ||
        IsEqualGUIDAligned(riid, IID_IMiniportWaveCyclic))
    {
        *ppvObject = static_cast<IMiniportWaveCyclic*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IMiniportTopology))
    {
        *ppvObject = static_cast<IMiniportTopology*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IMiniportPrivate))
    {
        *ppvObject = static_cast<IMiniportPrivate*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IPowerNotify))
    {
        *ppvObject = static_cast<IPowerNotify*>(this);
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

bool DoubleLog::Happened(const std::string& strEvent) const
{
    return std::find(Events.begin(), Events.end(), strEvent) != Events.end();
}

size_t DoubleLog::IndexOf(const std::string& strEvent) const
{
    // An absent event gives Events.size(), which is greater than the index of any recorded event:
    // with three events logged, a missing one gives 3.
    return size_t(std::find(Events.begin(), Events.end(), strEvent) - Events.begin());
}

DoubleLog& Log()
{
    // The reference stays valid across ResetLog, which assigns to the same object.
    return g_Log;
}

void ResetLog()
{
    // Restores the behaviour fields to their defaults along with the records, so a test sets its
    // failures after the reset, not before.
    g_Log = DoubleLog();
}

// The link seam: these replace the device layer's and the miniport's factories in this test program.
NTSTATUS NewAdapterCommon(PUNKNOWN* ppUnknown)
{
    if (!ppUnknown)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Logged before the allocation, so the event means that the factory was called, even if no
    // object came of it.
    g_Log.Events.push_back("adapter.create");
    CFakeAdapterCommon* p = new (NonPagedPool, kTagDouble) CFakeAdapterCommon(nullptr);
    if (!p)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ppUnknown = static_cast<IAdapterCommon*>(p);
    // A CUnknown starts with a count of 0; this is the one reference that the caller owns and must
    // release.
    p->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CreateMainMiniport(PUNKNOWN* ppUnknown, REFCLSID, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType)
{
    g_Log.Events.push_back("miniport.create");
    CFakeMiniport* p = new (PoolType, kTagDouble) CFakeMiniport(pUnknownOuter);
    if (!p)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ppUnknown = p->GetNonDelegatingUnknown();
    // Counts on the object itself. With an outer unknown, the delegating AddRef would count on the
    // outer object instead, and the miniport would be left at 0.
    p->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}
