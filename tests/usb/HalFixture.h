// A functional device object with the adapter's extension over the simulated bus, and CHalUsb on it.
#pragma once

#include "HalUsb.h"

#include "AdapterExtension.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <memory>

// Sets up CHalUsb without the port class: a driver object, a device object with the adapter's
// extension and the simulated bus as its lower device. The constructor stops short of starting the
// hal, so a test can change the extension, the bus or the pool first and then call Init. m_common
// holds the only reference the fixture keeps, and m_hal is valid just as long as it is. Teardown
// may be called early by a test, and the destructor calls it again without harm.
class HalFixture
{
  public:
    explicit HalFixture(hvsim::HandsetProfile profile) : m_handset(std::move(profile))
    {
        m_bus = std::make_unique<hvsim::SimUsbBus>(m_handset);
        m_driver = KsimCreateDriverObject(u"\\Driver\\hvphone");
        NTSTATUS status =
            IoCreateDevice(m_driver, ADAPTER_DEVICE_EXTENSION_SIZE, NULL, FILE_DEVICE_KS, 0, FALSE, &m_fdo);
        EXPECT_EQ(status, STATUS_SUCCESS);
        // A driver's IRPs need one stack location more than the device below it takes.
        m_fdo->StackSize = (CCHAR)(m_bus->DeviceObject()->StackSize + 1);
        GetAdapterExtension(m_fdo)->m_pLowerDevice = m_bus->DeviceObject();
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateHalUsb(&unknown), STATUS_SUCCESS);
        EXPECT_EQ(unknown->QueryInterface(IID_IAdapterCommon, (PVOID*)&m_common), STATUS_SUCCESS);
        EXPECT_EQ(m_common->QueryInterface(IID_IHalUsb, (PVOID*)&m_hal), STATUS_SUCCESS);
        m_hal->Release(); // m_hal borrows the reference of m_common
        unknown->Release();
    }
    ~HalFixture() { Teardown(); }

    void Teardown()
    {
        // The hal goes first, while the bus and the device object it works with still exist. The
        // pointers are cleared so that a second call does nothing.
        if (m_common)
        {
            m_common->Release();
            m_common = nullptr;
            m_hal = nullptr;
        }
        m_bus.reset();
        if (m_fdo)
        {
            IoDeleteDevice(m_fdo);
            m_fdo = nullptr;
        }
        if (m_driver)
        {
            KsimDeleteDriverObject(m_driver);
            m_driver = nullptr;
        }
    }

    NTSTATUS Init()
    {
        HARDWARE_ID id{hvsim::kHandsetVendorId, hvsim::kHandsetProductId, 0};
        NTSTATUS status = m_common->Init(nullptr, m_fdo, &id);
        // The baseline for leak checks: after a request has finished, the count of live IRPs must
        // be back at this value.
        m_ulIrpsAfterInit = KsimLiveIrpCount();
        return status;
    }

    // IRPs alive once started: the hal's holders and the request slots of the chip's pipes.
    ULONG m_ulIrpsAfterInit = 0;

    hvsim::SimHandset m_handset;
    std::unique_ptr<hvsim::SimUsbBus> m_bus;
    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_fdo = nullptr;
    IAdapterCommon* m_common = nullptr;
    IHalUsb* m_hal = nullptr;
};

// A GET_DESCRIPTOR request through CallUSBD on a started CHalUsb.
inline NTSTATUS ReadDeviceDescriptor(IHalUsb* hal, UCHAR* buffer)
{
    PURB_HOLDER h = hal->AllocateUrb();
    if (!h)
        return STATUS_UNSUCCESSFUL;
    // Holders are reused, so what an earlier request left in the URB is cleared before the new one
    // is built.
    RtlZeroMemory(h->Urb, sizeof(URB));
    // 18 bytes is the full length of a USB device descriptor, so buffer must have room for that
    // many.
    UsbBuildGetDescriptorRequest(h->Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, NULL, 18, NULL);
    NTSTATUS status = hal->CallUSBD(h->Urb);
    hal->FreeUrb(h);
    return status;
}
