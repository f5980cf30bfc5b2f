// The driver started over a simulated handset on the virtual clock, with a recording client on the capture
// pin and helpers to read what it recorded.
#pragma once

#include <gtest/gtest.h>

#include "../support/device_rate.h"
#include "../support/driver_on_handset.h"
#include "../support/miniport_probe.h"
#include "AdapterExtension.h"
#include "CaptureProcessorObject.h"
#include "MainMiniportObject.h"
#include "MixerControl.h"
#include "TopologyFilterTables.h"
#include "Record.h"
#include "Settings.h"
#include "Play.h"

#include <ksim.h>
#include <pcsim.h>

#include <cmath>
#include <cstdint>
#include <vector>

inline const UCHAR kCaptureEndpoint = 0x82;

// A 48 kHz 16-bit stereo tone to play: channel c at hz[c], both at the amplitude.
inline hvhost::WavData StereoTone(double seconds, double amplitude, double hzLeft, double hzRight)
{
    hvhost::WavData w;
    w.channels = 2;
    w.rate = 48000;
    w.bits = 16;
    w.blockAlign = 4;
    const size_t frames = size_t(seconds * 48000);
    w.data.resize(frames * 4);
    const double hz[2] = {hzLeft, hzRight};
    for (size_t f = 0; f < frames; f++)
        for (unsigned c = 0; c < 2; c++)
        {
            const int16_t s =
                int16_t(std::lround(amplitude * std::sin(2.0 * M_PI * hz[c] * double(f) / 48000)));
            w.data[f * 4 + 2 * c] = uint8_t(s);
            w.data[f * 4 + 2 * c + 1] = uint8_t(uint16_t(s) >> 8);
        }
    return w;
}

// Interleaved 16-bit samples of a byte stream.
inline std::vector<int16_t> Samples16(const std::vector<uint8_t>& bytes)
{
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = int16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

class CaptureFixture : public DriverOnHandset
{
  public:
    void Start(const char* profile = "t4a0-315")
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        StartDriver(*hvsim::MakeHandsetProfile(profile));
        // The record selector starts on the microphone, which switches the DC blocker on; these cases
        // compare samples exactly, so they start without it (the stages cases switch it per input).
        if (m_Fdo && Processor() && Processor()->DcBinding())
        {
            LONG lNoDc = 7;
            Processor()->DcBinding()->SetParam(&lNoDc, nullptr, 21);
        }
    }
    void Stop() { StopDriver(); }

    // A start with a record source stored as a control panel leaves it ("RecordSel").
    void StartWithRecordSource(LONG kind, const char* profile = "t4a0-315")
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        m_Handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile(profile));
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        ASSERT_EQ(AccessSetting(m_Fdo, SETTING_WRITE, &kind, sizeof(kind), u"RecordSel"), STATUS_SUCCESS);
        ASSERT_EQ(pcsim::StartDevice(m_Fdo), STATUS_SUCCESS);
    }

    // A microphone that counts on the left (one step a frame, modulo 1000) and is silent on the right.
    void CountingMicrophone()
    {
        m_Handset->SetMicrophoneGenerator([](uint64_t frame, unsigned channel) {
            return int16_t(channel == 0 ? int16_t(frame % 1000) : 0);
        });
    }

    // Plays a 1 s stereo tone (440 and 880 Hz) through a render stream while the pin records: the pin's
    // samples, and the front pair of what the handset received.
    void PlayToneWhileRecording(hvhost::CaptureSession& pin, std::vector<int16_t>* pRec,
                                std::vector<int16_t>* pPlayed)
    {
        const hvhost::WavData input = StereoTone(1.0, 8000.0, 440.0, 880.0);
        hvhost::PlayOptions opt;
        opt.progress = false;
        opt.quiet = true;
        opt.tick = [&] { pin.Poll(); };
        hvhost::Captured out;
        ASSERT_EQ(hvhost::PlayWavs(m_Fdo, *m_Handset, {input}, opt, &out), 0);
        pPlayed->clear();
        for (size_t f = 0; out.channels && f < out.samples.size() / out.channels; f++)
        {
            pPlayed->push_back(out.samples[f * out.channels]);
            pPlayed->push_back(out.samples[f * out.channels + 1]);
        }
        *pRec = Samples16(pin.Data());
        pin.Close();
    }

    CMainMiniport* Miniport() const
    {
        return static_cast<CMainMiniport*>(GetAdapterExtension(m_Fdo)->m_apMiniportPrivate[0]);
    }
    CCaptureProcessor* Processor() const { return MiniportProbe(Miniport()).CaptureProcessor(); }

    // The record selector set as a control program sets it: MUX_SOURCE on the selector's node of the
    // topology filter.
    NTSTATUS SelectRecordSource(LONG kind)
    {
        CMixerControl* pMux = nullptr;
        if (!NT_SUCCESS(
                FindNodeByType(MiniportProbe(Miniport()).MixerControls(), CONTROL_RECORD_SELECT, &pMux)))
            return STATUS_NOT_FOUND;
        LONG channel = 0;
        ULONG cb = 0;
        return pcsim::Property(m_Fdo, "AA_Topology", nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                               KSPROPERTY_TYPE_SET, ULONG(pMux->lNodeId), &channel, sizeof(channel), &kind,
                               sizeof(kind), &cb);
    }

    // Runs the virtual clock in 1 ms steps, the client reading after each.
    void RunAndRead(hvhost::CaptureSession& session, unsigned ms)
    {
        for (unsigned i = 0; i < ms; i++)
        {
            KsimRunFor(KSIM_MS(1));
            session.Poll();
        }
    }

    // The handset's capture rate, switched by the handset itself.
    void SetDeviceRate(ULONG rate) { ::SetDeviceRate(*m_Bus, kCaptureEndpoint, rate); }
};

// Checks a counting recording (left n, right ~n, one step a frame): from the first non-zero frame on, every
// frame is the next count. Returns the frames checked.
inline size_t ExpectUnbrokenCount(const std::vector<int16_t>& s, const char* what)
{
    size_t f = 0;
    const size_t frames = s.size() / 2;
    while (f < frames && s[2 * f] == 0 && s[2 * f + 1] == 0)
        f++;
    size_t checked = 0;
    for (; f + 1 < frames; f++, checked++)
    {
        const uint16_t l = uint16_t(s[2 * f]), r = uint16_t(s[2 * f + 1]);
        const uint16_t next = uint16_t(s[2 * f + 2]);
        if (r != uint16_t(~l) || next != uint16_t(l + 1))
        {
            ADD_FAILURE() << what << ": frame " << f << " holds " << l << "/" << r << ", the next " << next;
            return checked;
        }
    }
    return checked;
}
