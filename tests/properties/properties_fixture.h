// The whole driver over a simulated handset with a driver key in the registry, reached through the port
// class's client side with KSPROPSETID_DriverSettings requests on the topology filter; restartable, so a
// test sees what the next start restores.
#pragma once

#include <gtest/gtest.h>

#include "../support/driver_key_fixture.h"
#include "../support/miniport_probe.h"

#include "DriverSettingsProperty.h"
#include "FeatureObjects.h"

#include <cstring>
#include <string>
#include <vector>

class PropertiesFixture : public DriverKeyFixture
{
  protected:
    void Start(const char* profile = nullptr)
    {
        const std::string name = profile ? profile : hvsim::DefaultHandsetProfileName();
        ASSERT_EQ(Plug(name.c_str(),
                       m_HardwareId.empty() ? hvsim::HandsetHardwareId().c_str() : m_HardwareId.c_str()),
                  STATUS_SUCCESS);
    }
    void Stop() override
    {
        if (m_Pin)
        {
            m_Pin->Close();
            delete m_Pin;
        }
        m_Pin = nullptr;
        DriverKeyFixture::Stop();
    }
    void Restart()
    {
        Stop();
        Start();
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
        const ULONG pin = FirstPcmRenderPin(m_Fdo);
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
        ASSERT_TRUE(MiniportProbe(Miniport()).EngineRunning());
    }

    // The product that offers every extended function (matrix decoder, both virtualisers, upmixer, AC-3,
    // DTS).
    static constexpr const char16_t* kFullFeatureId = u"USB\\VID_ABCD&PID_1234&MI_00";
    std::u16string m_HardwareId = kFullFeatureId;

    pcsim::Pin* m_Pin = nullptr;
};
