// CHalUsb: the adapter-common object and the driver's only gate to the USB driver stack.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "AdapterCommon.h"
#include "IHalUsb.h"
#include "PoolTag.h"

// Pool tags of the layer (each reads as the four letters in memory).
#define HALUSB_TAG_OBJECT PoolTag("PcCr")
#define HALUSB_TAG_IRP PoolTag("IRP ")
#define HALUSB_TAG_URB PoolTag("URB ")
#define HALUSB_TAG_BUFFER PoolTag("Wdm ")

// Bytes of the string descriptor buffer of the chip-class test.
#define HALUSB_STRING_BUFFER_BYTES 104
// The string descriptor that carries the chip signature, and its language.
#define HALUSB_SIGNATURE_STRING_INDEX 50
#define HALUSB_SIGNATURE_LANGUAGE 0x0409

class CHalUsb : public IAdapterCommon, public IHalUsb, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CHalUsb(PUNKNOWN pUnknownOuter);
    ~CHalUsb() override;

    // IAdapterCommon
    NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject,
                  const HARDWARE_ID* HardwareId) override;
    PDEVICE_OBJECT GetDeviceObject() override;
    NTSTATUS OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream) override;
    NTSTATUS GetDeviceInfo(DEVICE_INFO* Info) override;
    NTSTATUS DispatchIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) override;
    BOOLEAN IsConnected() override;

    // IHalUsb
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override;
    PURB_HOLDER AllocateUrb() override;
    NTSTATUS FreeUrb(PURB_HOLDER Holder) override;
    PIRP_HOLDER AllocateIrp() override;
    NTSTATUS FreeIrp(PIRP_HOLDER Holder) override;
    NTSTATUS SetConnectStatus(BOOLEAN Connected) override;
    NTSTATUS CallDriver(PIRP Irp) override;
    NTSTATUS CallUSBD(PURB Urb) override;
    NTSTATUS BuildSelectInterfaceUrb(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, USHORT UrbSize,
                                     PURB Urb) override;
    NTSTATUS BuildResetPipeUrb(ULONG Reserved, PUSBD_PIPE_INFORMATION PipeInformation, PURB Urb) override;
    NTSTATUS BuildAbortPipeUrb(ULONG Reserved, PUSBD_PIPE_INFORMATION PipeInformation, PURB Urb) override;
    NTSTATUS SubmitUrbAsync(PURB Urb) override;
    CCHAR GetStackSize() override;
    IUsbAudioChip* GetChip() override;
    void SetTimerResolutionHold(BOOLEAN Hold) override;
    USB_CHIP_CLASS GetChipClass() override;

  private:
    NTSTATUS CreatePools();
    void FreeHolderLists();
    NTSTATUS ReadDescriptor(UCHAR Type, UCHAR Index, USHORT LanguageId, PVOID Buffer, ULONG Length,
                            PULONG Returned);
    NTSTATUS ReadDescriptors();
    NTSTATUS SelectConfiguration();
    NTSTATUS ChooseChipClass(USB_CHIP_CLASS* ChipClass);
    NTSTATUS SendOnHolder(PIRP_HOLDER Holder, ULONG IoControlCode, PVOID Argument1);
    void ReinitializeIrp(PIRP Irp);
    NTSTATUS BuildPipeUrb(USHORT Function, PUSBD_PIPE_INFORMATION PipeInformation, PURB Urb);

    static NTSTATUS SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
    static NTSTATUS AsyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

    PUNKNOWN m_pChipUnknown;           // one reference
    IUsbAudioChip* m_pChip;            // no reference
    IUsbAudioDevice* m_pDevice;        // no reference
    KMUTEX m_PoolMutex;                // guards the four holder lists
    IAdapterPowerManagement* m_pPower; // no reference
    ULONG m_ulDeviceId;                // VendorId | DeviceId << 16
    ULONG m_ulDeviceIdCopy;
    ULONG m_ulChipVersion;          // 0xFFFFFFFF until first asked
    PDEVICE_OBJECT m_pDeviceObject; // the adapter's functional device object
    PDEVICE_OBJECT m_pLowerDevice;  // target of every IRP
    PIRP_HOLDER m_pIrpFree;
    PIRP_HOLDER m_pIrpBusy;
    PURB_HOLDER m_pUrbFree;
    PURB_HOLDER m_pUrbBusy;
    PUSB_CONFIGURATION_DESCRIPTOR m_pConfigurationDescriptor; // wTotalLength bytes, owned
    USBD_CONFIGURATION_HANDLE m_hConfiguration;
    BOOLEAN m_bConnected;
    CCHAR m_cStackSize;
    BOOLEAN m_bTimerResolutionHeld;
    BOOLEAN m_bPoolMutexReady;
    BOOLEAN m_bChipVersionAsked;
    USB_CHIP_CLASS m_ChipClass;
};
