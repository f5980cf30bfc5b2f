// The chip device classes: the chip device base with each class's chip part, and their creation.

#include "ChipDevice.h"
#include "UsbAudioDevice.h"

namespace
{

// A chip device object: the base keeps the switches, control lists and records and serves the adapter; the
// part does what is particular to the chip.
class CChipDevice : public CUsbAudioDevice
{
  public:
    CChipDevice(PUNKNOWN pUnknownOuter, CChipPart* pPart) : CUsbAudioDevice(pUnknownOuter, pPart->PoolTag())
    {
        m_pPart = pPart;
        m_pPart->Attach(ChipContext());
        m_ulFunctionCount = 1;
    }
    // The front ends and the pipes go first; the base then frees the lists and releases the nodes.
    ~CChipDevice() override { CChipPart::Destroy(m_pPart); }

    NTSTATUS InitChip() override
    {
        NTSTATUS ntStatus = m_pPart->InitChip();
        m_ulSelectedEntry = m_CapabilityTable.EntryCount; // no selection yet
        return ntStatus;
    }
    NTSTATUS RestoreRegisters() override { return m_pPart->RestoreRegisters(); }
    NTSTATUS CreateStreams() override { return m_pPart->CreateStreams(); }
    NTSTATUS OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream) override
    {
        return m_pPart->OpenStream(Request, Stream);
    }
    NTSTATUS SetNonPcmMode(BOOLEAN On, ULONG Phase) override { return m_pPart->SetNonPcmMode(On, Phase); }
    NTSTATUS SetMuteLed(BOOLEAN On) override { return m_pPart->SetMuteLed(On); }
    NTSTATUS SetPipeState(ULONG ulState) override { return m_pPart->SetPipeState(ulState); }

  private:
    CChipPart* m_pPart; // owned
};

} // namespace

NTSTATUS CreateUsbAudioChip(USB_CHIP_CLASS ChipClass, PUNKNOWN Outer, POOL_TYPE PoolType, PUNKNOWN* Unknown)
{
    if (!Unknown || ChipClass == USB_CHIP_NONE)
        return STATUS_INVALID_PARAMETER;
    *Unknown = NULL;
    CChipPart* pPart = CChipPart::Create(ChipClass, PoolType);
    if (!pPart)
        return STATUS_INSUFFICIENT_RESOURCES;
    CChipDevice* p = new (PoolType, pPart->PoolTag()) CChipDevice(Outer, pPart);
    if (!p)
    {
        CChipPart::Destroy(pPart);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = p->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}
