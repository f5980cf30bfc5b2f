// The whole driver loaded and its device started over a simulated handset, as the system and the host
// program do it: the driver, the handset's device object with its hardware id, the simulated bus, AddDevice
// and the start. StopDriver removes the device and unloads the driver.
#pragma once

#include <gtest/gtest.h>

#include "Adapter.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <pcsim.h>

#include <memory>

// The first PCM render pin of the device's wave filter; ~0u when there is none.
inline ULONG FirstPcmRenderPin(PDEVICE_OBJECT fdo)
{
    return pcsim::FindSinkPin(fdo, "AA_Wave", KSDATAFORMAT_SUBTYPE_PCM);
}

struct DriverOnHandset
{
    // A failure on the way is a fatal test failure.
    void StartDriver(const hvsim::HandsetProfile& profile)
    {
        m_Handset = std::make_unique<hvsim::SimHandset>(profile);
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        ASSERT_EQ(pcsim::StartDevice(m_Fdo), STATUS_SUCCESS);
    }

    // The removal's status (success when no device was added).
    NTSTATUS StopDriver()
    {
        NTSTATUS status = STATUS_SUCCESS;
        if (m_Fdo)
            status = pcsim::RemoveDevice(m_Fdo);
        m_Fdo = nullptr;
        UnloadDriver();
        return status;
    }

    // After the removal: the bus, the device object and the driver go; the handset stays.
    void UnloadDriver()
    {
        m_Bus.reset();
        if (m_Pdo)
            pcsim::DeletePhysicalDevice(m_Pdo);
        m_Pdo = nullptr;
        if (m_Driver)
            pcsim::UnloadDriver(m_Driver);
        m_Driver = nullptr;
    }

    std::unique_ptr<hvsim::SimHandset> m_Handset;
    std::unique_ptr<hvsim::SimUsbBus> m_Bus;
    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
};
