// The whole driver over a simulated handset with a driver key in the registry, so that the mixer controls
// persist; restartable, to see what the next start restores.
#pragma once

#include <gtest/gtest.h>

#include "Adapter.h"
#include "AdapterExtension.h"
#include "MainMiniportObject.h"
#include "MixerControl.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <memory>
#include <vector>

inline const char16_t kTopologyDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class"
                                             u"\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000";
inline const char16_t kTopologySettingsKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}"
    u"\\0000\\Settings";

// One SET_CUR the device received.
struct SetCur
{
    USHORT wValue;
    USHORT wIndex;
    std::vector<uint8_t> data;
};

class TopologyFixture : public ::testing::Test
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

    void Start(const char* profile = "t4a0-315")
    {
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        KsimSetDeviceRegistryPath(m_Pdo, PLUGPLAY_REGKEY_DRIVER, kTopologyDriverKey);
        m_Handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile(profile));
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        ASSERT_EQ(pcsim::StartDevice(m_Fdo), STATUS_SUCCESS);
    }
    void Stop()
    {
        if (m_Fdo)
        {
            EXPECT_EQ(pcsim::RemoveDevice(m_Fdo), STATUS_SUCCESS);
        }
        m_Fdo = nullptr;
        m_Bus.reset();
        m_Handset.reset();
        if (m_Pdo)
            pcsim::DeletePhysicalDevice(m_Pdo);
        m_Pdo = nullptr;
        if (m_Driver)
            pcsim::UnloadDriver(m_Driver);
        m_Driver = nullptr;
    }

    CMainMiniport* Miniport() const
    {
        return static_cast<CMainMiniport*>(GetAdapterExtension(m_Fdo)->m_apMiniportPrivate[0]);
    }
    CMixerControl* Control(LONG type) const
    {
        CMixerControl* p = nullptr;
        FindNodeByType(Miniport()->m_pMixerControls, type, &p);
        return p;
    }
    ULONG NodeOf(LONG type) const
    {
        CMixerControl* p = Control(type);
        return p ? ULONG(p->lNodeId) : ULONG(-1);
    }

    // A KSPROPSETID_Audio request on a topology node for a channel; *pcb is the bytes returned.
    NTSTATUS Property(ULONG id, ULONG verb, ULONG node, LONG channel, void* value, ULONG cbValue,
                      ULONG* pcb = nullptr)
    {
        ULONG cb = 0;
        NTSTATUS s = pcsim::Property(m_Fdo, "AA_Topology", nullptr, KSPROPSETID_Audio, id, verb, node,
                                     &channel, sizeof(channel), value, cbValue, &cb);
        if (pcb)
            *pcb = cb;
        return s;
    }
    NTSTATUS SetLong(ULONG id, LONG type, LONG channel, LONG value)
    {
        return Property(id, KSPROPERTY_TYPE_SET, NodeOf(type), channel, &value, sizeof(value));
    }

    std::vector<SetCur> SetCurs()
    {
        std::vector<SetCur> out;
        for (const hvsim::BusLogEntry& e : m_Bus->Log())
            if (e.hasSetup && e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01)
                out.push_back(
                    {e.setup.wValue, e.setup.wIndex, std::vector<uint8_t>(e.data.begin(), e.data.end())});
        return out;
    }

    bool Stored(const char16_t* name, LONG* value)
    {
        ULONG type = 0, cb = sizeof(*value);
        return NT_SUCCESS(KsimRegGetValue(kTopologySettingsKey, name, &type, value, &cb)) &&
               cb == sizeof(*value);
    }

    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
    std::unique_ptr<hvsim::SimHandset> m_Handset;
    std::unique_ptr<hvsim::SimUsbBus> m_Bus;
};
