// The whole driver over a simulated handset whose device has a driver key in the registry, so that the
// settings and the mixer controls persist and a restart shows what the next start restores. The teardown
// stops the driver and checks that no pool block, port object or kernel-rule violation is left.
#pragma once

#include <gtest/gtest.h>

#include "driver_on_handset.h"

#include "AdapterExtension.h"
#include "MainMiniportObject.h"

#include <ksim.h>
#include <pcsim.h>

#include <memory>

inline const char16_t kDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class"
                                     u"\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000";
inline const char16_t kSettingsKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class"
                                       u"\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000\\Settings";

class DriverKeyFixture : public ::testing::Test, public DriverOnHandset
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        KsimSetViolationMode(KsimViolationRecord);
    }
    void TearDown() override
    {
        Stop();
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(pcsim::LiveObjectCount(), 0u);
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
        pcsim::Reset();
    }

    // Loads the driver, adds the device of the hardware id over a handset of the profile and starts it; the
    // status of the step that failed.
    NTSTATUS Plug(const char* profile, const char16_t* hardwareId)
    {
        NTSTATUS s = pcsim::LoadDriver(DriverEntry, &m_Driver);
        EXPECT_EQ(s, STATUS_SUCCESS);
        if (!NT_SUCCESS(s))
            return s;
        m_Pdo = pcsim::CreatePhysicalDevice(hardwareId);
        KsimSetDeviceRegistryPath(m_Pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
        m_Handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile(profile));
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        s = pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo);
        return NT_SUCCESS(s) ? pcsim::StartDevice(m_Fdo) : s;
    }
    // The removal must succeed.
    void Remove()
    {
        EXPECT_EQ(pcsim::RemoveDevice(m_Fdo), STATUS_SUCCESS);
        m_Fdo = nullptr;
    }
    void Unload()
    {
        UnloadDriver();
        m_Handset.reset();
    }
    // Whatever the test left started; a fixture that opens more closes it first.
    virtual void Stop()
    {
        if (m_Fdo)
            Remove();
        Unload();
    }

    // A value stored before the next start (as the settings file or a control panel leaves it).
    void Store(const char16_t* name, ULONG value, ULONG cb = sizeof(ULONG))
    {
        KsimRegCreateKey(kSettingsKey);
        KsimRegSetValue(kSettingsKey, name, REG_BINARY, &value, cb);
    }
    // A stored value of exactly cb bytes.
    bool Stored(const char16_t* name, void* value, ULONG cb)
    {
        ULONG type = 0, got = cb;
        return NT_SUCCESS(KsimRegGetValue(kSettingsKey, name, &type, value, &got)) && got == cb;
    }
    template <class T> bool Stored(const char16_t* name, T* value) { return Stored(name, value, sizeof(T)); }

    CMainMiniport* Miniport() const
    {
        return static_cast<CMainMiniport*>(GetAdapterExtension(m_Fdo)->m_apMiniportPrivate[0]);
    }
};
