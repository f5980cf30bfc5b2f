// The S/PDIF output mode of the main miniport on the default handset (S/PDIF output, AC-3 and DTS among its
// modes): the modes the device takes, the stored mode loaded at the start, the setter's checks and what it
// stores, and the output format that follows.
#include "../support/driver_on_handset.h"
#include "../support/miniport_probe.h"

#include "AdapterExtension.h"
#include "MainMiniportObject.h"
#include "MixerControl.h"
#include "TopologyFilterTables.h"
#include "Settings.h"

#include <ksim.h>

#include <string>

namespace
{

struct Started : DriverOnHandset
{
    // The driver started with "SpDigitalOut" stored beforehand (ULONG(-1): none), as the host's --spdif does.
    void Start(ULONG ulStored)
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        m_Handset = std::make_unique<hvsim::SimHandset>(
            *hvsim::MakeHandsetProfile(hvsim::DefaultHandsetProfileName()));
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        if (ulStored != ULONG(-1))
            AccessSetting(m_Fdo, SETTING_WRITE, &ulStored, sizeof(ulStored), u"SpDigitalOut");
        ASSERT_EQ(pcsim::StartDevice(m_Fdo), STATUS_SUCCESS);
        Miniport = static_cast<CMainMiniport*>(GetAdapterExtension(m_Fdo)->m_apMiniportPrivate[0]);
        ASSERT_NE(Miniport, nullptr);
    }
    ~Started() { StopDriver(); }
    ULONG Stored()
    {
        ULONG v = 0xDEAD;
        AccessSetting(m_Fdo, SETTING_READ, &v, sizeof(v), u"SpDigitalOut");
        return v;
    }
    // The S/PDIF item as a control program reads it: byte 0 the mode, byte 1 the modes the device refuses.
    SPDIF_OUTPUT_RECORD SpdifItem()
    {
        SPDIF_OUTPUT_RECORD r = {};
        ULONG cb = 0;
        EXPECT_EQ(pcsim::Property(m_Fdo, "AA_Topology", nullptr, KSPROPSETID_DriverSettings,
                                  KSPROPERTY_SETTINGS_SPDIF_OUTPUT, KSPROPERTY_TYPE_GET, KSFILTER_NODE,
                                  nullptr, 0, &r, sizeof(r), &cb),
                  STATUS_SUCCESS);
        return r;
    }
    USHORT OutputTag()
    {
        WAVEFORMATEX f;
        Miniport->GetOutputFormat(&f, nullptr);
        return f.wFormatTag;
    }
    CMainMiniport* Miniport = nullptr;
};

TEST(SpdifMode, TheStartLoadsTheStoredModeAndTheSetterStoresWhatItTakes)
{
    Started d;
    d.Start(ULONG(-1));
    // PCM at 48 and 44.1 kHz, AC-3 and DTS: the other bits stay set in the mask; bytes 5 and 9 are 0xFF.
    EXPECT_EQ(d.SpdifItem().Bytes[1],
              0xFF & ~(SPDIF_MODE_48000 | SPDIF_MODE_44100 | SPDIF_MODE_AC3 | SPDIF_MODE_DTS));
    EXPECT_EQ(MiniportProbe(d.Miniport).SpdifInfo()[3], 0xFF);
    EXPECT_EQ(MiniportProbe(d.Miniport).SpdifInfo()[7], 0xFF);
    // Without a stored value the S/PDIF line's mode is PCM at 48 kHz.
    EXPECT_EQ(d.SpdifItem().Bytes[0], SPDIF_MODE_48000);
    EXPECT_EQ(d.Stored(), 1u);
    EXPECT_EQ(d.OutputTag(), WAVE_FORMAT_PCM);
    // The topology's S/PDIF output switch follows the mode.
    CMixerControl* pSwitch = nullptr;
    ASSERT_EQ(FindNodeByType(MiniportProbe(d.Miniport).MixerControls(), CONTROL_SPDIF_OUT, &pSwitch),
              STATUS_SUCCESS);
    EXPECT_EQ(pSwitch->Value[0], 1);

    struct Step
    {
        UCHAR mode;
        NTSTATUS expected;
        ULONG stored;
        USHORT tag;
    };
    const Step steps[] = {
        {SPDIF_MODE_AC3, STATUS_SUCCESS, 16, WAVE_FORMAT_DOLBY_AC3_SPDIF},
        {3, STATUS_UNSUCCESSFUL, 16, WAVE_FORMAT_DOLBY_AC3_SPDIF}, // not a mode: nothing changes
        {SPDIF_MODE_DTS, STATUS_SUCCESS, 32, WAVE_FORMAT_DTS},
        {SPDIF_MODE_OFF, STATUS_SUCCESS, 0, WAVE_FORMAT_PCM},
        {SPDIF_MODE_96000, STATUS_SUCCESS, 64, WAVE_FORMAT_PCM}, // the device does not take it: still stored
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(int(s.mode));
        EXPECT_EQ(d.Miniport->SetSpdifOutput(s.mode), s.expected);
        EXPECT_EQ(d.Stored(), s.stored);
        EXPECT_EQ(d.OutputTag(), s.tag);
        EXPECT_EQ(pSwitch->Value[0], s.stored ? 1 : 0);
    }
}

TEST(SpdifMode, AStoredEncodedModeChoosesTheEncoderAtTheStart)
{
    for (ULONG mode : {16u, 32u})
    {
        Started d;
        d.Start(mode);
        EXPECT_EQ(d.SpdifItem().Bytes[0], mode);
        EXPECT_EQ(d.OutputTag(), mode == 16 ? WAVE_FORMAT_DOLBY_AC3_SPDIF : WAVE_FORMAT_DTS);
    }
}

// The front pair of the 8-channel frames the handset received on its playback endpoint.
std::vector<uint8_t> FrontPair(const hvsim::Bytes& received)
{
    std::vector<uint8_t> pair;
    for (size_t i = 0; i + 16 <= received.size(); i += 16)
        pair.insert(pair.end(), received.begin() + std::ptrdiff_t(i),
                    received.begin() + std::ptrdiff_t(i + 4));
    return pair;
}

size_t CountPreambles(const std::vector<uint8_t>& b)
{
    size_t n = 0;
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        n += b[i] == 0x72 && b[i + 1] == 0xF8 && b[i + 2] == 0x1F && b[i + 3] == 0x4E;
    return n;
}

// The running engine output follows a mode change at once: PCM, then AC-3 bursts, then DTS, then PCM again.
TEST(SpdifMode, TheRunningOutputFollowsTheMode)
{
    Started d;
    d.Start(ULONG(-1));
    ASSERT_TRUE(NT_SUCCESS(d.Miniport->OpenEngineOutput()));
    ASSERT_TRUE(MiniportProbe(d.Miniport).EngineRunning());
    struct Step
    {
        UCHAR mode;
        size_t bursts; // at least, in 300 ms
    };
    const Step steps[] = {
        {SPDIF_MODE_48000, 0}, {SPDIF_MODE_AC3, 8}, {SPDIF_MODE_DTS, 25}, {SPDIF_MODE_48000, 0}};
    for (const Step& s : steps)
    {
        SCOPED_TRACE(int(s.mode));
        EXPECT_TRUE(NT_SUCCESS(d.Miniport->SetSpdifOutput(s.mode)));
        KsimRunFor(KSIM_MS(100));
        d.m_Handset->ClearReceived();
        KsimRunFor(KSIM_MS(300));
        const std::vector<uint8_t> pair = FrontPair(d.m_Handset->Received(1));
        EXPECT_GT(pair.size(), 14000u * 4);
        if (s.bursts)
            EXPECT_GE(CountPreambles(pair), s.bursts);
        else
            EXPECT_EQ(CountPreambles(pair), 0u);
    }
    d.Miniport->CloseEngineOutput();
    KsimRunFor(KSIM_MS(100));
}

// A registry that refuses the value changes nothing of the item: the change runs and the item succeeds; only
// the next start goes back to what was stored before.
TEST(SpdifMode, AModeOrASpeakerConfigurationThatCannotBeStoredRunsAndTheItemSucceeds)
{
    Started d;
    d.Start(ULONG(-1));
    const NTSTATUS kFull = STATUS_INSUFFICIENT_RESOURCES; // what a full hive answers
    KsimRegFailWrites(u"SpDigitalOut", kFull);
    EXPECT_EQ(d.Miniport->SetSpdifOutput(SPDIF_MODE_AC3), STATUS_SUCCESS);
    EXPECT_EQ(d.OutputTag(), WAVE_FORMAT_DOLBY_AC3_SPDIF) << "the mode runs";
    EXPECT_EQ(d.Stored(), 1u) << "the stored mode is the one before";
    KsimRegFailWrites(u"SpDigitalOut", STATUS_SUCCESS);
    EXPECT_EQ(d.Miniport->SetSpdifOutput(SPDIF_MODE_48000), STATUS_SUCCESS);

    // Each of the speaker configuration's five values.
    ULONG ulConfig = 6;
    for (PCWSTR pwszName :
         {u"ListenerMode", u"SpeakerConfig", u"CenterBassXchg", u"FrontRearXchg", u"HeadphonesAsRear"})
    {
        KsimRegFailWrites(pwszName, kFull);
        SPEAKER_CONFIG_RECORD Record = {};
        d.Miniport->SetSpeakerConfig(SETTING_READ, &Record);
        Record.SpeakerConfig = ulConfig;
        EXPECT_EQ(d.Miniport->SetSpeakerConfig(SETTING_WRITE, &Record), STATUS_SUCCESS);
        d.Miniport->SetSpeakerConfig(SETTING_READ, &Record);
        EXPECT_EQ(Record.SpeakerConfig, ulConfig) << "the configuration runs";
        ULONG ulStored = 0;
        EXPECT_EQ(AccessSetting(d.m_Fdo, SETTING_READ, &ulStored, sizeof(ulStored), u"SpeakerConfig"),
                  STATUS_SUCCESS);
        EXPECT_EQ(ulStored == ulConfig, pwszName != std::u16string(u"SpeakerConfig"));
        KsimRegFailWrites(pwszName, STATUS_SUCCESS);
        ulConfig = ulConfig == 6 ? 4 : 6;
    }
}

} // namespace
