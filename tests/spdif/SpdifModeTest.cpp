// The S/PDIF output mode of the main miniport on the default handset (S/PDIF output, AC-3 and DTS among its
// modes): the modes the device takes, the stored mode loaded at the start, the setter's checks and what it
// stores, and the output format that follows.
#include "../support/driver_on_handset.h"

#include "AdapterExtension.h"
#include "MainMiniportObject.h"
#include "MixerControl.h"
#include "TopologyFilterTables.h"
#include "Settings.h"

#include <ksim.h>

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
    EXPECT_EQ(d.Miniport->m_bSpdifMask,
              0xFF & ~(SPDIF_MODE_48000 | SPDIF_MODE_44100 | SPDIF_MODE_AC3 | SPDIF_MODE_DTS));
    EXPECT_EQ(d.Miniport->m_SpdifInfo[3], 0xFF);
    EXPECT_EQ(d.Miniport->m_SpdifInfo[7], 0xFF);
    // Without a stored value the S/PDIF line's mode is PCM at 48 kHz.
    EXPECT_EQ(d.Miniport->m_bSpdifMode, SPDIF_MODE_48000);
    EXPECT_EQ(d.Stored(), 1u);
    EXPECT_EQ(d.OutputTag(), WAVE_FORMAT_PCM);
    // The topology's S/PDIF output switch follows the mode.
    CMixerControl* pSwitch = nullptr;
    ASSERT_EQ(FindNodeByType(d.Miniport->m_pMixerControls, CONTROL_SPDIF_OUT, &pSwitch), STATUS_SUCCESS);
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
        EXPECT_EQ(d.Miniport->m_bSpdifMode, mode);
        EXPECT_EQ(d.OutputTag(), mode == 16 ? WAVE_FORMAT_DOLBY_AC3_SPDIF : WAVE_FORMAT_DTS);
    }
}

} // namespace
