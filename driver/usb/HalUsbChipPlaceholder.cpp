// A minimal chip object for every chip class until the classes themselves exist: it answers the three
// interfaces that CHalUsb aggregates, reports chip version 0, opens no streams, and keeps the adapter's timer
// resolution request in step with the power state.

#include "HalUsb.h"

namespace
{

#define CHIP_PLACEHOLDER_TAG ((ULONG)0x50484348) // 'HCHP'

class CUsbChipPlaceholder : public IUsbAudioChip,
                            public IUsbAudioDevice,
                            public IAdapterPowerManagement,
                            public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    // The base class receives the outer unknown, so AddRef, Release and QueryInterface made
    // through the three chip interfaces go to the outer object. The device object stays NULL until
    // Init.
    CUsbChipPlaceholder(PUNKNOWN pUnknownOuter, USB_CHIP_CLASS ChipClass)
        : CUnknown(pUnknownOuter), m_ChipClass(ChipClass)
    {
    }

    // IUsbAudioChip
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, const HARDWARE_ID* HardwareId) override
    {
        UNREFERENCED_PARAMETER(HardwareId);
        // The pointer is stored without taking a reference, so it must not outlive the device
        // object it names.
        m_pDeviceObject = DeviceObject;
        return STATUS_SUCCESS;
    }
    NTSTATUS OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream) override
    {
        UNREFERENCED_PARAMETER(Request);
        // The output is cleared before the failure is returned, so a caller that looks at it
        // anyway finds NULL and not an old pointer.
        if (Stream)
            *Stream = NULL;
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS SetNonPcmMode(BOOLEAN On, ULONG Phase) override
    {
        UNREFERENCED_PARAMETER(On);
        UNREFERENCED_PARAMETER(Phase);
        return STATUS_SUCCESS;
    }
    NTSTATUS SetMuteLed(BOOLEAN On) override
    {
        UNREFERENCED_PARAMETER(On);
        return STATUS_SUCCESS;
    }
    NTSTATUS DispatchIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) override
    {
        UNREFERENCED_PARAMETER(DeviceObject);
        UNREFERENCED_PARAMETER(Irp);
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS InitChip() override { return STATUS_SUCCESS; }
    NTSTATUS RestoreRegisters() override { return STATUS_SUCCESS; }
    NTSTATUS CreateStreams() override { return STATUS_SUCCESS; }
    NTSTATUS SetPipeState(ULONG State) override
    {
        UNREFERENCED_PARAMETER(State);
        return STATUS_SUCCESS;
    }

    // IUsbAudioDevice
    NTSTATUS Reserved(PVOID pArgument1, PVOID pArgument2) override
    {
        UNREFERENCED_PARAMETER(pArgument1);
        UNREFERENCED_PARAMETER(pArgument2);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFunctionCount(PULONG pulCount) override
    {
        if (pulCount)
            *pulCount = 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS RegisterCapabilityHandlers(ULONG ulFunction, PVOID pIgnored) override
    {
        UNREFERENCED_PARAMETER(ulFunction);
        UNREFERENCED_PARAMETER(pIgnored);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFunctionInfo(ULONG ulFunction, AUDIO_FUNCTION_INFO* pInfo) override
    {
        // GetFunctionCount reports one function, so index 0 is the one valid value here; index 1
        // fails. A valid call gets a structure of zeros, which leaves no field uninitialised.
        if (ulFunction != 0 || !pInfo)
            return STATUS_UNSUCCESSFUL;
        RtlZeroMemory(pInfo, sizeof(*pInfo));
        return STATUS_SUCCESS;
    }
    BOOLEAN IsLineEnabled(ULONG ulFunction, ULONG ulId) override
    {
        UNREFERENCED_PARAMETER(ulFunction);
        UNREFERENCED_PARAMETER(ulId);
        return FALSE;
    }
    BOOLEAN IsNodeEnabled(ULONG ulFunction, ULONG ulId) override
    {
        UNREFERENCED_PARAMETER(ulFunction);
        UNREFERENCED_PARAMETER(ulId);
        return FALSE;
    }
    NTSTATUS FindControlNode(ULONG ulFunction, ULONG ulNodeId, CONTROL_NODE_INFO* pInfo) override
    {
        UNREFERENCED_PARAMETER(ulFunction);
        UNREFERENCED_PARAMETER(ulNodeId);
        UNREFERENCED_PARAMETER(pInfo);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS GetDeviceProperty(ULONG ulId, PULONG pulValue) override
    {
        // Property 0 is answered with the value 0; another id, or a null output pointer, gets
        // STATUS_NOT_IMPLEMENTED and the output stays untouched.
        if (ulId != 0 || !pulValue)
            return STATUS_NOT_IMPLEMENTED;
        *pulValue = 0;
        return STATUS_SUCCESS;
    }

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE NewState) override
    {
        // A repeated state returns early, so the timer hold is set or dropped once per change.
        // m_PowerState starts as PowerDeviceUnspecified, so the first D0 is a change and takes the
        // hold. D0 to D2 drops it, and D2 to D3 sends a second FALSE, because the two are
        // different states. A value outside D0 to D3 changes nothing.
        DEVICE_POWER_STATE state = NewState.DeviceState;
        if (state == m_PowerState)
            return;
        PHALUSB pHal = Hal();
        if (state == PowerDeviceD0)
        {
            m_PowerState = state;
            if (pHal)
                pHal->SetTimerResolutionHold(TRUE);
        }
        else if (state == PowerDeviceD1 || state == PowerDeviceD2 || state == PowerDeviceD3)
        {
            m_PowerState = state;
            if (pHal)
                pHal->SetTimerResolutionHold(FALSE);
        }
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override
    {
        DEVICE_POWER_STATE state = NewStateQuery.DeviceState;
        // Only D0 and D3 are accepted when asked in advance, although PowerChangeState also acts
        // on D1 and D2 if they arrive.
        return state == PowerDeviceD0 || state == PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override
    {
        UNREFERENCED_PARAMETER(PowerDeviceCaps);
        return STATUS_SUCCESS;
    }

  private:
    // The outer CHalUsb's IHalUsb, no reference kept.
    PHALUSB Hal()
    {
        // The query goes through the outer unknown because this object does not implement IHalUsb
        // itself. The reference is given back at once: keeping it would make the outer object hold
        // itself alive through its own chip object. Callers therefore use the pointer within the
        // current call and test it for NULL.
        PHALUSB pHal = NULL;
        if (!NT_SUCCESS(GetOuterUnknown()->QueryInterface(IID_IHalUsb, (PVOID*)&pHal)))
            return NULL;
        pHal->Release();
        return pHal;
    }

    USB_CHIP_CLASS m_ChipClass;
    PDEVICE_OBJECT m_pDeviceObject = NULL;
    // The unspecified start value lets the first real power state through the equality test in
    // PowerChangeState.
    DEVICE_POWER_STATE m_PowerState = PowerDeviceUnspecified;
};

// The aggregating object calls this to reach the chip's own interfaces. An unknown interface id
// leaves NULL in the output and returns STATUS_INVALID_PARAMETER.
NTSTATUS CUsbChipPlaceholder::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
        return STATUS_INVALID_PARAMETER;
    *ppvObject = NULL;
    if (IsEqualGUIDAligned(riid, IID_IUnknown))
        *ppvObject = GetNonDelegatingUnknown();
    else if (IsEqualGUIDAligned(riid, IID_IUsbAudioChip))
        *ppvObject = static_cast<IUsbAudioChip*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IUsbAudioDevice))
        *ppvObject = static_cast<IUsbAudioDevice*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IAdapterPowerManagement))
        *ppvObject = static_cast<IAdapterPowerManagement*>(this);
    if (!*ppvObject)
        return STATUS_INVALID_PARAMETER;
    // For IID_IUnknown this counts on the object's own count; for the other interfaces it is
    // delegated and counts on the outer object.
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

// Creates the chip object for aggregation and hands back its non-delegating unknown with one
// reference. CUnknown starts its count at 0, so the AddRef below brings it to 1, and the caller's
// single Release destroys the object. USB_CHIP_NONE is refused before the output is touched.
NTSTATUS CreateUsbAudioChip(USB_CHIP_CLASS ChipClass, PUNKNOWN Outer, POOL_TYPE PoolType, PUNKNOWN* Unknown)
{
    if (!Unknown || ChipClass == USB_CHIP_NONE)
        return STATUS_INVALID_PARAMETER;
    *Unknown = NULL;
    CUsbChipPlaceholder* p = new (PoolType, CHIP_PLACEHOLDER_TAG) CUsbChipPlaceholder(Outer, ChipClass);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = p->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}
