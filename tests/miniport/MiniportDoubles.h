// What the test's stream factories record, and the full driver over a simulated handset.
#pragma once

#include "Adapter.h"
#include "MainMiniportObject.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

enum class StreamKind
{
    Render,
    Capture,
    Direct
};
struct StreamRecord
{
    StreamKind Kind;
    WAVEFORMATEX Format;
    BOOLEAN bDrivesEngine;
};
std::vector<StreamRecord>& StreamLog();
NTSTATUS& StreamCreateStatus();

inline const char16_t kDriverKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C-"
    u"E325-11CE-BFC1-08002BE10318}\\0000";
inline const char16_t kSettingsKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                       u"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000\\Settings";

// DriverEntry, AddDevice and start with the real device layer and miniport over a simulated handset.
class DriverFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        KsimSetWdmVersion(1, 0x30);
        KsimSetViolationMode(KsimViolationRecord);
        StreamLog().clear();
        StreamCreateStatus() = STATUS_SUCCESS;
    }
    void TearDown() override
    {
        if (m_Fdo)
            Remove();
        Unload();
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(pcsim::LiveObjectCount(), 0u);
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
        pcsim::Reset();
    }

    void SetSetting(const char16_t* pwszName, ULONG ulValue, ULONG cb = 4)
    {
        KsimRegCreateKey(kSettingsKey);
        KsimRegSetValue(kSettingsKey, pwszName, REG_BINARY, &ulValue, cb);
    }

    NTSTATUS Start()
    {
        EXPECT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(u"USB\\VID_ABCD&PID_000E&MI_00");
        KsimSetDeviceRegistryPath(m_Pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
        m_Handset = std::make_unique<hvsim::SimHandset>(
            *hvsim::MakeHandsetProfile(hvsim::DefaultHandsetProfileName()));
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        NTSTATUS s = pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo);
        return NT_SUCCESS(s) ? pcsim::StartDevice(m_Fdo) : s;
    }
    void Remove()
    {
        EXPECT_EQ(pcsim::RemoveDevice(m_Fdo), STATUS_SUCCESS);
        m_Fdo = nullptr;
    }
    void Unload()
    {
        m_Bus.reset();
        m_Handset.reset();
        if (m_Pdo)
            pcsim::DeletePhysicalDevice(m_Pdo);
        m_Pdo = nullptr;
        if (m_Driver)
            pcsim::UnloadDriver(m_Driver);
        m_Driver = nullptr;
    }

    CMainMiniport* Miniport()
    {
        IMiniportPrivate* p = GetAdapterExtension(m_Fdo)->m_apMiniportPrivate[0];
        return p ? static_cast<CMainMiniport*>(p) : nullptr;
    }

    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
    std::unique_ptr<hvsim::SimHandset> m_Handset;
    std::unique_ptr<hvsim::SimUsbBus> m_Bus;
};
