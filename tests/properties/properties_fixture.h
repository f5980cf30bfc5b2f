// The whole driver over a simulated handset with a driver key in the registry, reached through the port
// class's client side with KSPROPSETID_DriverSettings requests on the topology filter; restartable, so a
// test sees what the next start restores.
#pragma once

#include <gtest/gtest.h>

#include "Adapter.h"
#include "AdapterExtension.h"
#include "DriverSettingsProperty.h"
#include "FeatureObjects.h"
#include "MainMiniportObject.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

inline const char16_t kPropertiesDriverKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class"
    u"\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000";
inline const char16_t kPropertiesSettingsKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}"
    u"\\0000\\Settings";

class PropertiesFixture : public ::testing::Test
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

    // A value stored before the next start (as the settings file or a control panel leaves it).
    void Store(const char16_t* name, ULONG value)
    {
        KsimRegCreateKey(kPropertiesSettingsKey);
        KsimRegSetValue(kPropertiesSettingsKey, name, REG_BINARY, &value, sizeof(value));
    }
    bool Stored(const char16_t* name, void* value, ULONG cb)
    {
        ULONG type = 0, got = cb;
        return NT_SUCCESS(KsimRegGetValue(kPropertiesSettingsKey, name, &type, value, &got)) && got == cb;
    }

    void Start(const char* profile = nullptr)
    {
        const std::string name = profile ? profile : hvsim::DefaultHandsetProfileName();
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(m_HardwareId.empty() ? hvsim::HandsetHardwareId().c_str()
                                                                 : m_HardwareId.c_str());
        KsimSetDeviceRegistryPath(m_Pdo, PLUGPLAY_REGKEY_DRIVER, kPropertiesDriverKey);
        m_Handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile(name));
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        ASSERT_EQ(pcsim::StartDevice(m_Fdo), STATUS_SUCCESS);
    }
    void Stop()
    {
        if (m_Pin)
        {
            m_Pin->Close();
            delete m_Pin;
        }
        m_Pin = nullptr;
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
    void Restart()
    {
        Stop();
        Start();
    }

    CMainMiniport* Miniport() const
    {
        return static_cast<CMainMiniport*>(GetAdapterExtension(m_Fdo)->m_apMiniportPrivate[0]);
    }

    // A request of the set on the topology filter; *pcb the bytes returned.
    NTSTATUS Property(ULONG id, ULONG verb, void* value, ULONG cb, ULONG* pcb = nullptr)
    {
        ULONG got = 0;
        NTSTATUS s = pcsim::Property(m_Fdo, "AA_Topology", nullptr, KSPROPSETID_DriverSettings, id, verb,
                                     KSFILTER_NODE, nullptr, 0, value, cb, &got);
        if (pcb)
            *pcb = got;
        return s;
    }
    template <class R> NTSTATUS Set(ULONG id, const R& record)
    {
        R copy = record;
        return Property(id, KSPROPERTY_TYPE_SET, &copy, sizeof(copy));
    }
    template <class R> NTSTATUS Get(ULONG id, R* record, ULONG* pcb = nullptr)
    {
        return Property(id, KSPROPERTY_TYPE_GET, record, sizeof(*record), pcb);
    }

    // A PCM render stream running on the wave filter, so the engine output is open.
    void RunRenderStream()
    {
        const PCFILTER_DESCRIPTOR* filter = pcsim::FilterDescriptor(m_Fdo, "AA_Wave");
        ASSERT_NE(filter, nullptr);
        ULONG pin = ~0u;
        const UCHAR* pins = reinterpret_cast<const UCHAR*>(filter->Pins);
        for (ULONG i = 0; i < filter->PinCount && pin == ~0u; i++)
        {
            const KSPIN_DESCRIPTOR& ks =
                reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + i * filter->PinSize)->KsPinDescriptor;
            if (ks.DataFlow != KSPIN_DATAFLOW_IN || ks.Communication != KSPIN_COMMUNICATION_SINK)
                continue;
            for (ULONG r = 0; r < ks.DataRangesCount; r++)
                if (IsEqualGUIDAligned(ks.DataRanges[r]->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
                    pin = i;
        }
        ASSERT_NE(pin, ~0u);
        KSDATAFORMAT_WAVEFORMATEX format = {};
        format.DataFormat.FormatSize = sizeof(format);
        format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
        format.WaveFormatEx.nChannels = 2;
        format.WaveFormatEx.nSamplesPerSec = 48000;
        format.WaveFormatEx.wBitsPerSample = 16;
        format.WaveFormatEx.nBlockAlign = 4;
        format.WaveFormatEx.nAvgBytesPerSec = 192000;
        format.DataFormat.SampleSize = 4;
        ASSERT_EQ(pcsim::OpenPin(m_Fdo, "AA_Wave", pin, &format.DataFormat, &m_Pin), STATUS_SUCCESS);
        ASSERT_EQ(m_Pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_TRUE(Miniport()->m_bEngineRunning);
    }

    // The product that offers every extended function (matrix decoder, both virtualisers, upmixer, AC-3,
    // DTS).
    static constexpr const char16_t* kFullFeatureId = u"USB\\VID_ABCD&PID_1234&MI_00";
    std::u16string m_HardwareId = kFullFeatureId;

    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
    pcsim::Pin* m_Pin = nullptr;
    std::unique_ptr<hvsim::SimHandset> m_Handset;
    std::unique_ptr<hvsim::SimUsbBus> m_Bus;
};
