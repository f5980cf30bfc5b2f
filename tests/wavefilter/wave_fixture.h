// The whole driver over simulated handsets, one or more devices at once, each with its own driver key; a
// render pin and the wave filter's node properties as the audio stack sends them.
#pragma once

#include <gtest/gtest.h>

#include "Adapter.h"
#include "AdapterExtension.h"
#include "MainMiniportObject.h"
#include "WaveDescriptor.h"
#include "../support/miniport_probe.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Builds the driver key from the class key and one digit: device 1 ends in \0001. A single
// character is appended, so the number must be between 0 and 9.
inline std::u16string WaveDriverKey(int device)
{
    std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class"
                         u"\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\000";
    key += char16_t(u'0' + device);
    return key;
}
inline std::u16string WaveSettingsKey(int device)
{
    return WaveDriverKey(device) + u"\\Settings";
}

// One simulated device with the hardware behind it. The two device objects are raw pointers that
// StopDevice releases; destroying this struct alone does not remove them.
struct WaveDevice
{
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::unique_ptr<hvsim::SimHandset> handset;
    // Declared after the handset it was built on, so it is also destroyed before it.
    std::unique_ptr<hvsim::SimUsbBus> bus;

    CMainMiniport* Miniport() const
    {
        // Goes through the extension of the functional device object, so it may be used only after
        // AddDevice has filled in fdo. The cast relies on slot 0 holding the main miniport.
        return static_cast<CMainMiniport*>(GetAdapterExtension(fdo)->m_apMiniportPrivate[0]);
    }
    const FILTER_TABLES& Wave() const { return MiniportProbe(Miniport()).Wave(); }
    ULONG Node(ULONG kind) const { return FindWaveNode(Wave(), kind); }
};

class WaveFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        // Violations are recorded while the test runs and counted in TearDown, which then fails
        // with their text.
        KsimSetViolationMode(KsimViolationRecord);
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
    }
    // Takes things down in the reverse order of their creation: pins, devices, driver. Only after
    // the unload can a remaining pool block or object be called a leak, so the counts come last.
    void TearDown() override
    {
        ClosePins();
        // From the last device to the first, so the index passed is always valid.
        while (!m_Devices.empty())
            StopDevice(int(m_Devices.size()) - 1);
        if (m_Driver)
            pcsim::UnloadDriver(m_Driver);
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(pcsim::LiveObjectCount(), 0u);
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
        pcsim::Reset();
    }

    // Takes the first cb bytes of the value, so 1 stores just the low byte on a little-endian
    // machine.
    void SetSetting(int device, const char16_t* name, ULONG value, ULONG cb = 4)
    {
        const std::u16string key = WaveSettingsKey(device);
        KsimRegCreateKey(key.c_str());
        KsimRegSetValue(key.c_str(), name, REG_BINARY, &value, cb);
    }

    // Starts device number m_Devices.size() with the handset profile.
    WaveDevice& StartDevice(const char* profile = "t4a0-315")
    {
        // The number selects the registry key. With devices 0 and 1 running, stopping 0 would give
        // the next device number 1, the key still in use, so stop from the end when another start
        // follows.
        const int n = int(m_Devices.size());
        m_Devices.push_back(std::make_unique<WaveDevice>());
        WaveDevice& d = *m_Devices.back();
        d.pdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        // Has to precede AddDevice and StartDevice, so that the driver finds this device's own key
        // when it first looks for its settings.
        KsimSetDeviceRegistryPath(d.pdo, PLUGPLAY_REGKEY_DRIVER, WaveDriverKey(n).c_str());
        d.handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile(profile));
        d.bus = std::make_unique<hvsim::SimUsbBus>(*d.handset, d.pdo);
        EXPECT_EQ(pcsim::AddDevice(m_Driver, d.pdo, &d.fdo), STATUS_SUCCESS);
        EXPECT_EQ(pcsim::StartDevice(d.fdo), STATUS_SUCCESS);
        return d;
    }
    void StopDevice(int n)
    {
        WaveDevice& d = *m_Devices[size_t(n)];
        // fdo stays null if AddDevice failed, and then there is nothing to remove. Removal runs
        // while the bus and the handset still exist, and they are released only afterwards.
        if (d.fdo)
        {
            EXPECT_EQ(pcsim::RemoveDevice(d.fdo), STATUS_SUCCESS);
        }
        d.bus.reset();
        d.handset.reset();
        if (d.pdo)
            pcsim::DeletePhysicalDevice(d.pdo);
        m_Devices.erase(m_Devices.begin() + n);
    }
    WaveDevice& Device(int n = 0) { return *m_Devices[size_t(n)]; }

    // A render pin with 16-bit PCM at this rate and channel count.
    pcsim::Pin* OpenRender(WaveDevice& d, ULONG rate = 48000, USHORT channels = 2)
    {
        std::vector<uint8_t> format(sizeof(KSDATAFORMAT_WAVEFORMATEX), 0);
        KSDATAFORMAT_WAVEFORMATEX* f = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(format.data());
        f->DataFormat.FormatSize = ULONG(format.size());
        f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        // At 48000 Hz with two channels this gives 192000 bytes a second and a block of 4 bytes.
        f->WaveFormatEx = {WAVE_FORMAT_PCM,      channels, rate, rate * 2u * channels,
                           USHORT(2 * channels), 16,       0};
        f->DataFormat.SampleSize = f->WaveFormatEx.nBlockAlign;
        pcsim::Pin* pin = nullptr;
        EXPECT_EQ(pcsim::OpenPin(d.fdo, "AA_Wave", d.Miniport()->FindPin(d.Wave(), WAVE_PIN_RENDER),
                                 &f->DataFormat, &pin),
                  STATUS_SUCCESS);
        // The fixture owns each opened pin and deletes it in ClosePins, so a test must not. On
        // failure the caller gets null.
        if (pin)
            m_Pins.push_back(pin);
        return pin;
    }
    void ClosePins()
    {
        for (pcsim::Pin* p : m_Pins)
        {
            p->Close();
            delete p;
        }
        m_Pins.clear();
    }

    // A node property of the wave filter; *pcb gets the bytes the handler reported.
    NTSTATUS Property(WaveDevice& d, pcsim::Pin* pin, REFGUID set, ULONG id, ULONG verb, ULONG node,
                      const void* instance, ULONG cbInstance, void* value, ULONG cbValue,
                      ULONG* pcb = nullptr)
    {
        // Starts at 0, so a request that reports no count yields 0 and not a leftover from the
        // caller.
        ULONG cb = 0;
        NTSTATUS s = pcsim::Property(d.fdo, "AA_Wave", pin, set, id, verb, node, instance, cbInstance, value,
                                     cbValue, &cb);
        if (pcb)
            *pcb = cb;
        return s;
    }
    // The channel is sent as instance data with every request, including items that have no
    // channels, where it is simply 0 by default.
    NTSTATUS SetLong(WaveDevice& d, pcsim::Pin* pin, REFGUID set, ULONG id, ULONG node, LONG value,
                     LONG channel = 0)
    {
        return Property(d, pin, set, id, KSPROPERTY_TYPE_SET, node, &channel, sizeof(channel), &value,
                        sizeof(value));
    }
    NTSTATUS GetLong(WaveDevice& d, pcsim::Pin* pin, REFGUID set, ULONG id, ULONG node, LONG* value,
                     LONG channel = 0)
    {
        return Property(d, pin, set, id, KSPROPERTY_TYPE_GET, node, &channel, sizeof(channel), value,
                        sizeof(*value));
    }

    PDRIVER_OBJECT m_Driver = nullptr;
    std::vector<std::unique_ptr<WaveDevice>> m_Devices;
    std::vector<pcsim::Pin*> m_Pins;
};
