// The real adapter start: DriverEntry to a started adapter with CHalUsb and CMainMiniport on both filters,
// the engine made, the settings restored; removal leaves nothing behind.
#include "MiniportDoubles.h"

#include "../support/miniport_probe.h"

#include "SettingNames.h"

namespace
{

// The helpers read what a client of the driver would see, through the property interface and the
// registered filter descriptor, while MiniportProbe shows the miniport's inner state. Tests store
// settings before Start, and call Remove before Unload.
class AdapterStartTest : public DriverFixture
{
  protected:
    // A settings item as a control program reads it from the topology filter.
    template <class R> R Item(ULONG ulId)
    {
        // Zeroed so that a failed read returns a defined record. The check is an EXPECT because a
        // fatal assertion cannot be used in a function that returns a value.
        R r = {};
        ULONG cb = 0;
        EXPECT_EQ(pcsim::Property(m_Fdo, "AA_Topology", nullptr, KSPROPSETID_DriverSettings, ulId,
                                  KSPROPERTY_TYPE_GET, KSFILTER_NODE, nullptr, 0, &r, sizeof(r), &cb),
                  STATUS_SUCCESS)
            << "item " << ulId;
        return r;
    }
    // The render pin's data range as the port offers it.
    ULONG RenderRangeChannels(ULONG ulRange)
    {
        const PCFILTER_DESCRIPTOR* pWave = pcsim::FilterDescriptor(m_Fdo, "AA_Wave");
        // The pin is looked up by kind, as its index depends on which pins the miniport built.
        const ULONG ulPin = Miniport()->FindPin(MiniportProbe(Miniport()).Wave(), WAVE_PIN_RENDER);
        // An audio range begins with the general KSDATARANGE the array points to, so the cast
        // reaches the channel limit behind it.
        return reinterpret_cast<const KSDATARANGE_AUDIO*>(
                   pWave->Pins[ulPin].KsPinDescriptor.DataRanges[ulRange])
            ->MaximumChannels;
    }
};

// Follows one full life of the adapter: start, the links between the two filters, the descriptor
// the port holds, then removal and unload with an empty pool.
TEST_F(AdapterStartTest, StartsBothFiltersOnOneMiniportWithTheEngine)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(pcsim::SubdeviceNames(m_Fdo), (std::vector<std::string>{"AA_Topology", "AA_Wave"}));
    CMainMiniport* pMiniport = Miniport();
    ASSERT_NE(pMiniport, nullptr);
    const MiniportProbe probe(pMiniport);
    EXPECT_TRUE(probe.TopologyInitDone() && probe.WaveInitDone());
    EXPECT_TRUE(probe.TopologyDescriptorGiven() && probe.WaveDescriptorGiven());
    // The start has already fetched the topology and the wave descriptor, so a third request has
    // nothing left to return and fails.
    PPCFILTER_DESCRIPTOR pThird = nullptr;
    EXPECT_EQ(pMiniport->GetDescription(&pThird), STATUS_DEVICE_CONFIGURATION_ERROR);

    ISoundEngine* pEngine = nullptr;
    EXPECT_EQ(pMiniport->GetSoundEngine(&pEngine), STATUS_SUCCESS);
    EXPECT_NE(pEngine, nullptr);
    EXPECT_NE(probe.OutputStream(), nullptr);
    EXPECT_NE(probe.RenderServiceGroup(), nullptr);
    EXPECT_NE(probe.CaptureServiceGroup(), nullptr);
    EXPECT_EQ(probe.PowerState(), ULONG(PowerDeviceD0));

    // Render: wave render bridge to the topology's render input.
    const std::vector<pcsim::PhysicalConnection> connections = pcsim::PhysicalConnections(m_Fdo);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_GE(connections.size(), 1u);
    // (with a capture interface the capture bridge and the S/PDIF path are connected too)
    const ULONG ulRenderBridge = pMiniport->FindPin(probe.Wave(), WAVE_PIN_RENDER_BRIDGE);
    // Starts at the last connection so that the pointer is valid even without a match; the four
    // checks below then fail and show which link was found.
    const pcsim::PhysicalConnection* pRender = &connections.back();
    for (const pcsim::PhysicalConnection& c : connections)
        if (c.From == "AA_Wave" && c.FromPin == ulRenderBridge)
            pRender = &c;
    const pcsim::PhysicalConnection& render = *pRender;
    EXPECT_EQ(render.From, "AA_Wave");
    EXPECT_EQ(render.FromPin, pMiniport->FindPin(probe.Wave(), WAVE_PIN_RENDER_BRIDGE));
    EXPECT_EQ(render.To, "AA_Topology");
    EXPECT_EQ(render.ToPin, pMiniport->FindPin(probe.Topology(), TOPOLOGY_PIN_WAVE_RENDER));

    // The port got the descriptor the miniport built; the render pin takes 65 streams.
    const PCFILTER_DESCRIPTOR* pWave = pcsim::FilterDescriptor(m_Fdo, "AA_Wave");
    // Compares addresses: the port must use the very descriptor the miniport built, so the pin
    // indexes found in one hold for the other.
    ASSERT_EQ(pWave, probe.Wave().pDescriptor);
    const ULONG ulRender = pMiniport->FindPin(probe.Wave(), WAVE_PIN_RENDER);
    // Guards the array access on the next line.
    ASSERT_LT(ulRender, pWave->PinCount);
    EXPECT_EQ(pWave->Pins[ulRender].MaxFilterInstanceCount, 65u);

    // With no stream open, removal's wait returns at once.
    EXPECT_EQ(pMiniport->WaitForStreamsClosed(), STATUS_SUCCESS);
    Remove();
    Unload();
    // Counted only after both removal and unload, since either may still free blocks.
    EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
}

// Everything is stored before Start, because the values are read there. The results are then read
// back partly as settings items and partly from the miniport's state.
TEST_F(AdapterStartTest, StoredSettingsAreRestoredAtStart)
{
    Store(SETTING_SPEAKER_CONFIG, 6);
    Store(SETTING_CUT_MS_SPEAKER, 0);
    Store(SETTING_MUTE_SUBWOOFER, 1);
    Store(SETTING_BASS_CORNER_FREQUENCY, 80);
    Store(SETTING_MAX_SONVIA_CHANNELS, 6);
    // Needed for the stored 6 channels to hold: with the back speakers enabled a stored 6 becomes
    // 8, as the cases of the next test show.
    Store(SETTING_DISABLE_BACK, 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CMainMiniport* pMiniport = Miniport();
    const MiniportProbe probe(pMiniport);
    EXPECT_EQ(Item<SPEAKER_CONFIG_RECORD>(KSPROPERTY_SETTINGS_SPEAKER_CONFIG).SpeakerConfig, 6u);
    EXPECT_EQ(probe.CutMsSpeaker(), 0);
    const OUTPUT_ROUTING_RECORD routing = Item<OUTPUT_ROUTING_RECORD>(KSPROPERTY_SETTINGS_OUTPUT_ROUTING);
    EXPECT_EQ(routing.MuteSubwoofer, 1);
    EXPECT_EQ(Item<BASS_MANAGEMENT_RECORD>(KSPROPERTY_SETTINGS_BASS_MANAGEMENT).BassCornerFrequency, 80u);
    EXPECT_EQ(routing.HeadphoneMuteRear, 1) << "the preset of an absent value";
    EXPECT_EQ(probe.MaxChannels(), 6u) << "the handset has no back speakers";
    EXPECT_FALSE(probe.Restoring());
    WAVEFORMATEX f;
    ULONG ulSpeakers = 0;
    // The restored speaker configuration reaches the output format too: configuration 6 gives 6
    // channels.
    pMiniport->GetOutputFormat(&f, &ulSpeakers);
    EXPECT_EQ(f.nChannels, 6);
    EXPECT_EQ(ulSpeakers, 6u);
}

TEST_F(AdapterStartTest, MaxChannelsAreSixOrEight)
{
    // Every value here differs from 6, whether below, between or far above the two limits, and
    // each must end as 8.
    for (ULONG ulStored : {5u, 7u, 8u, 100u})
    {
        SCOPED_TRACE(ulStored);
        Store(SETTING_MAX_SONVIA_CHANNELS, ulStored);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(MiniportProbe(Miniport()).MaxChannels(), 8u);
        EXPECT_EQ(RenderRangeChannels(1), 8u);
        Remove();
        Unload();
    }
    // Six stays six only without back speakers, or when a disable byte has bit 0x40.
    struct Case
    {
        // With 6 stored, a disabled back gives 6, an enabled back gives 8, and an enabled back
        // with disable byte 0x70 gives 6 again, since 0x70 contains 0x40.
        ULONG ulDisableBack;
        ULONG ulDisableSonvia; // 0: absent
        ULONG ulExpected;
    } cases[] = {{1, 0, 6}, {0, 0, 8}, {0, 0x70, 6}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.ulDisableBack << " " << c.ulDisableSonvia);
        // Clears what earlier rounds stored, so that a 0 in ulDisableSonvia really means an absent
        // value.
        KsimRegDeleteTree(kSettingsKey);
        Store(SETTING_MAX_SONVIA_CHANNELS, 6);
        Store(SETTING_DISABLE_BACK, c.ulDisableBack);
        if (c.ulDisableSonvia)
            Store(SETTING_DISABLE_SONVIA_SPK, c.ulDisableSonvia, 1);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(MiniportProbe(Miniport()).UsbAudioDevice()->IsLineEnabled(0, 11), c.ulDisableBack == 0);
        EXPECT_EQ(MiniportProbe(Miniport()).MaxChannels(), c.ulExpected);
        EXPECT_EQ(RenderRangeChannels(0), c.ulExpected);
        Remove();
        Unload();
    }
}

TEST_F(AdapterStartTest, ExtendedFunctionsForceDual2DOff)
{
    // 0 and 1 are stored as they are; 2 stands for no stored value. Dual2D must read 0 in all
    // three rounds, even when 1 was stored.
    for (ULONG ulStored : {0u, 1u, 2u})
    {
        SCOPED_TRACE(ulStored);
        KsimRegDeleteTree(kSettingsKey);
        if (ulStored < 2)
            Store(SETTING_DUAL_2D, ulStored);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // The default handset has extended functions, none of them the two virtualisers.
        const MiniportProbe probe(Miniport());
        // The two assertions check the premise: some extended function is present, but neither bit
        // of 0x0C, so both virtualiser pointers have to be null.
        const ULONG ulMask = probe.FunctionInfo().ExtendedFunctionMask;
        ASSERT_NE(ulMask, 0u);
        ASSERT_EQ(ulMask & 0x0C, 0u);
        EXPECT_EQ(Item<OUTPUT_ROUTING_RECORD>(KSPROPERTY_SETTINGS_OUTPUT_ROUTING).Dual2D, 0);
        EXPECT_EQ(probe.HeadphoneVirtualizer(), nullptr);
        EXPECT_EQ(probe.VirtualSpeaker(), nullptr);
        Remove();
        Unload();
    }
}

// Every allocation of the start fails in turn: the start reports it, and removal leaves no block behind.
TEST_F(AdapterStartTest, AFailedAllocationAnywhereInTheStartLeaksNothing)
{
    // An undisturbed round first: if the start failed without an injected failure, the failures
    // counted in the loop would prove nothing.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Remove();
    Unload();
    pcsim::Reset();
    ULONG ulFailures = 0;
    for (ULONG n = 1; n < 400; ++n)
    {
        // Each round builds its simulated system anew, so the version, violation mode, driver,
        // device and handset are all set up again after the reset.
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        KsimSetWdmVersion(1, 0x30);
        KsimSetViolationMode(KsimViolationRecord);
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(u"USB\\VID_ABCD&PID_000E&MI_00");
        KsimSetDeviceRegistryPath(m_Pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
        m_Handset = std::make_unique<hvsim::SimHandset>(
            *hvsim::MakeHandsetProfile(hvsim::DefaultHandsetProfileName()));
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        // Taken after DriverEntry and the set-up, so n counts only the allocations of AddDevice
        // and StartDevice.
        const ULONGLONG ulBase = KsimPoolAllocationCount();
        KsimPoolFailNth(n);
        NTSTATUS s = pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo);
        if (NT_SUCCESS(s))
            s = pcsim::StartDevice(m_Fdo);
        // Switched off before removal, so that the clean-up runs without an injected failure.
        KsimPoolFailNth(0);
        // If a start makes 50 allocations, n = 51 leaves the count at base + 50, below base + 51:
        // the failure was never reached and every allocation has had its turn. Success is required
        // as well, because a start that stopped early also has a low count.
        const bool bDone = NT_SUCCESS(s) && KsimPoolAllocationCount() < ulBase + n;
        // A start that succeeds although an allocation failed is not counted, but it must pass the
        // same leak checks.
        if (!NT_SUCCESS(s))
            ++ulFailures;
        if (m_Fdo)
            Remove();
        Unload();
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << "allocation " << n << ": " << KsimPoolReportText();
        EXPECT_EQ(pcsim::LiveObjectCount(), 0u) << "allocation " << n;
        EXPECT_EQ(KsimViolationCount(), 0u) << "allocation " << n << ": " << KsimViolationText();
        // Leaves only after the checks, so the undisturbed last round is checked for leaks too.
        if (bDone)
            break;
    }
    // Keeps the test from passing on a loop in which the injected failures hardly ever hit the
    // start.
    EXPECT_GT(ulFailures, 10u);
}

} // namespace
