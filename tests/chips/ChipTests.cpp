// The chip classes against their simulated handsets: InitChip (model, suffix characters, mask, capability
// bits, switches and nodes), capability rows, registry options, SetNonPcmMode and the mute LED as register
// traffic.

#include "ChipFixture.h"

#include "SettingNames.h"

#include <gtest/gtest.h>

namespace
{

using Regs = std::map<unsigned, uint16_t>;

// One handset with register overrides and what InitChip has to report for it. Registers that a row
// does not name keep the value of the profile.
struct InitRow
{
    const char* profile;
    Regs registers;
    ULONG model;
    // 0 stands for no character at that position.
    char first, second;
    ULONG mask;
    ULONG capabilityBits;
    ULONG hasCapture;
    std::vector<ULONG> nodes; // in creation order
};

class ChipInitTest : public ChipFixture, public ::testing::WithParamInterface<InitRow>
{
};

TEST_P(ChipInitTest, ModelSuffixMaskAndNodes)
{
    const InitRow& r = GetParam();
    Start(r.profile, r.registers);
    ASSERT_EQ(InitChip(), STATUS_SUCCESS);
    // The version word packs the model into bits 0-15, the first character into bits 16-23 and the
    // second into bits 24-31. Model 39 with '+' and 'L' is 0x4C2B0027.
    EXPECT_EQ(m_context.m_ulChipVersion & 0xFFFF, r.model);
    EXPECT_EQ(char((m_context.m_ulChipVersion >> 16) & 0xFF), r.first);
    EXPECT_EQ(char(m_context.m_ulChipVersion >> 24), r.second);
    EXPECT_EQ(m_context.m_info.ExtendedFunctionMask, r.mask);
    EXPECT_EQ(m_context.m_info.CapabilityBits, r.capabilityBits);
    EXPECT_EQ(m_context.m_info.HasCapture, r.hasCapture);
    // The order is compared too, so a node created earlier or later than listed fails the row even
    // if the set of ids is the same.
    EXPECT_EQ(m_context.NodeIds(), r.nodes);
}

const std::vector<ULONG> kT4A0Nodes{20, 8, 9, 2, 3, 10, 25, 22, 30, 21, 19, 52};
const std::vector<ULONG> kT4B0Nodes{19, 20, 52};

// The same profile appears in several rows and the register value decides the outcome. The mask
// applied to it shows in the t4d0 rows: with the string readable, 0x40 survives & 0x61 and gives
// model 37, while without it 0x40 & 0x21 is 0, so the row expects the same as register value 0x00.
INSTANTIATE_TEST_SUITE_P(
    Classes, ChipInitTest,
    ::testing::Values(
        // Register 9 = 0x12: '+' and 'L', mask 0x61.
        InitRow{"t4a0-315", {{9, 0x12}}, 39, '+', 'L', 0x61, 0xFF, 1, kT4A0Nodes},
        InitRow{"t4a0-315", {{9, 0x00}}, 39, 'D', 'F', 0, 0xFF, 1, kT4A0Nodes},
        InitRow{"t4a0-119", {{9, 0x11}}, 39, 0, 'L', 0, 0xFF, 0, kT4A0Nodes},
        InitRow{"t4b0-110", {{9, 0x03}}, 37, 0, 0, 0, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4b0-110", {{9, 0x02}}, 36, 0, 'S', 1, 0xFF, 0, kT4B0Nodes},
        // Bonding 0x06: model 44, capability bits 0xFF, mask 8; 0x00: model 45, mask 0.
        InitRow{"t4c0-199", {{26, 0x06}}, 44, 0, 0, 8, 0xFF, 1, {19, 20, 10, 25, 21, 52}},
        InitRow{"t4c0-113", {{26, 0x00}}, 45, 0, 0, 0, 0xFC, 0, {19, 20, 10, 25, 21, 52}},
        InitRow{"t4c0-228", {{26, 0x14}}, 41, 0, 0, 0, 0xFC, 1, {19, 20, 8, 9, 10, 25, 21, 52}},
        InitRow{"t4c0-199", {{26, 0x08}}, 42, 0, 0, 0, 0xFC, 1, {19, 20, 10, 25, 21, 52}},
        InitRow{"t4c0-199", {{26, 0x0C}}, 42, 0, 0, 0, 0xFC, 1, {19, 20, 10, 25, 21, 52}},
        // String descriptor 50 readable: by register 9 & 0x61.
        InitRow{"t4d0-116", {{9, 0x00}}, 36, '+', 'S', 1, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116", {{9, 0x01}}, 38, 'D', 'D', 0x61, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116", {{9, 0x20}}, 37, '+', 'S', 0, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116", {{9, 0x21}}, 38, '+', 'S', 0, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116", {{9, 0x40}}, 37, '+', 'A', 0, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116", {{9, 0x41}}, 38, '+', 'A', 0, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116", {{9, 0x61}}, 38, 0, '+', 0, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116", {{9, 0x60}}, 37, 0, 0, 0, 0xFF, 0, kT4B0Nodes},
        // Not readable: by register 9 & 0x21.
        InitRow{"t4d0-116-nostr50", {{9, 0x00}}, 36, 0, 'S', 1, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116-nostr50", {{9, 0x40}}, 36, 0, 'S', 1, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4d0-116-nostr50", {{9, 0x21}}, 37, 0, 0, 0, 0xFF, 0, kT4B0Nodes},
        InitRow{"t4a0alt-120a", {{9, 0x00}}, 46, 0, 0, 0, 0xFF, 0, {20, 9, 25, 21, 19}},
        InitRow{"t4a0alt-440",
                {{9, 0x01}},
                47,
                0,
                0,
                0,
                0xFF,
                1,
                {20, 8, 9, 2, 3, 25, 22, 30, 21, 19, 33, 32, 34, 52}}),
    [](const ::testing::TestParamInfo<InitRow>& info) {
        // Test names may not contain '-', and profiles repeat, so the dash is replaced and the
        // index keeps names apart: the first row becomes t4a0_315_0.
        std::string name = std::string(info.param.profile) + "_" + std::to_string(info.index);
        for (char& c : name)
            if (c == '-')
                c = '_';
        return name;
    });

// Adds a view of the log that is independent of the register protocol, so one table can hold the
// expected writes of different chip classes.
class ChipTest : public ChipFixture
{
  protected:
    // Register writes the device received since the last call: {register, value}.
    std::vector<std::pair<unsigned, unsigned>> Writes()
    {
        std::vector<std::pair<unsigned, unsigned>> out;
        for (const auto& e : m_bus->Log())
        {
            // Bit 7 of the request type marks a transfer from the device to the host, so register
            // reads are left out.
            if (!e.hasSetup || (e.setup.bmRequestType & 0x80))
                continue;
            // The report carries the low byte, the high byte and then the register number: {0x20,
            // 0x34, 0x12, 0x01} becomes {1, 0x1234}. Mute requests are class requests too, but
            // with another request code, so they do not appear in the result.
            if (e.setup.bRequest == CHIP_HID_SET_REPORT && e.data.size() == 4)
                out.push_back({e.data[3], unsigned(e.data[1] | e.data[2] << 8)});
            else if (e.setup.bmRequestType == 0x43 && e.setup.bRequest == CHIP_VENDOR_WRITE_INDEX)
                out.push_back({e.setup.wIndex, e.setup.wValue});
            else if (e.setup.bmRequestType == 0x43 && e.setup.bRequest == CHIP_VENDOR_WRITE_VALUE &&
                     e.data.size() == 1)
                out.push_back({e.setup.wValue, e.data[0]});
        }
        // Clearing the log makes each call return what was written since the previous one. Tests
        // also call Writes just to discard earlier traffic.
        m_bus->ClearLog();
        return out;
    }
    using W = std::vector<std::pair<unsigned, unsigned>>;
    // The cast relies on the master mute id belonging to a CMuteControl. A missing node gives
    // null, and the pointer is borrowed from the context's list.
    CMuteControl* Mute() { return static_cast<CMuteControl*>(m_context.FindControlNode(NODE_MASTER_MUTE)); }
};

TEST_F(ChipTest, T4A0CapabilityRowsFollowTheLineSwitches)
{
    // The two switches are set in opposite directions: 1 turns the back line off, and 0 keeps
    // line-in on whatever its default is. Entry 0 then has five rows, against six for the same
    // handset in SwitchValuesAndTheMicSwitch.
    SetSetting(SETTING_DISABLE_BACK, 1);
    SetSetting(SETTING_DISABLE_LINE_IN, 0);
    Start("t4a0-315");
    ASSERT_EQ(InitChip(), STATUS_SUCCESS);
    const CAPABILITY_TABLE& t = m_context.m_table;
    // The count checks are assertions because the lines below index into the entries and rows.
    ASSERT_EQ(t.EntryCount, 2u);
    EXPECT_EQ(t.Entries[0].EntryId, 0u);
    ASSERT_EQ(t.Entries[0].RowCount, 5u);
    const ULONG expect0[5][4] = {
        {1, 1, 0x21, 0}, {4, 2, 2, 0}, {5, 4, 4, 0}, {3, 0x80, 0x80, 0}, {2, 0x40, 0x40, 0}};
    for (int i = 0; i < 5; ++i)
    {
        const CAPABILITY_ROW& row = t.Entries[0].Rows[i];
        // Comparing the four fields as one vector prints the whole row on a mismatch, and the loop
        // index tells which row it was.
        EXPECT_EQ((std::vector<ULONG>{row.A, row.B, row.C, row.D}),
                  (std::vector<ULONG>(expect0[i], expect0[i] + 4)))
            << i;
    }
    EXPECT_EQ(t.Entries[1].EntryId, 1u);
    ASSERT_EQ(t.Entries[1].RowCount, 2u);
    EXPECT_EQ(t.Entries[1].Rows[0].B, 0x10u);
    EXPECT_EQ(t.Entries[1].Rows[1].B, 0x100u);
    EXPECT_EQ(t.Entries[1].Rows[1].D, 4u);
    EXPECT_FALSE(m_context.IsLineEnabled(LINE_BACK));
    EXPECT_TRUE(m_context.IsLineEnabled(LINE_LINE_IN));
    EXPECT_EQ(m_context.m_info.FlagWordA, 0x30u);
}

TEST_F(ChipTest, SwitchValuesAndTheMicSwitch)
{
    // "DisableMic": absent on a capture device: on; 0: on; 1: off; absent without capture: off.
    const struct
    {
        // The third row differs from the first two by the stored 1, which costs entry 0 one row (6
        // to 5). The last row stores nothing and gets its "off" from the default for a handset
        // without capture.
        const char* profile;
        int value; // -1 absent
        BOOLEAN on;
        ULONG rows; // of capability entry 0
    } rows[] = {{"t4a0-315", -1, TRUE, 6},
                {"t4a0-315", 0, TRUE, 6},
                {"t4a0-315", 1, FALSE, 5},
                {"t4a0-119", -1, FALSE, 4}};
    for (const auto& r : rows)
    {
        // Each row needs a fresh simulated system, so the fixture is cycled by hand. The first
        // pass tears down what SetUp alone has built.
        TearDown();
        SetUp();
        // Has to follow TearDown: the assignment overwrites the list head without releasing nodes,
        // so the list must already be empty. It also clears the switches and tables of the
        // previous row.
        m_context = TestChipContext();
        if (r.value >= 0)
            SetSetting(SETTING_DISABLE_MIC, ULONG(r.value));
        Start(r.profile);
        ASSERT_EQ(InitChip(), STATUS_SUCCESS);
        EXPECT_EQ(m_context.IsLineEnabled(LINE_MIC), r.on) << r.profile << " " << r.value;
        EXPECT_EQ(m_context.m_table.Entries[0].RowCount, r.rows) << r.profile << " " << r.value;
    }
}

TEST_F(ChipTest, SpdifSwitchGatesTheRegisterSwitchNode)
{
    // Without the switch, node 52 is missing from the usual 19, 20, 52, and the capability table
    // has a single entry.
    SetSetting(SETTING_DISABLE_SPDIF_OUT_0, 1);
    Start("t4b0-110");
    ASSERT_EQ(InitChip(), STATUS_SUCCESS);
    EXPECT_EQ(m_context.NodeIds(), (std::vector<ULONG>{19, 20}));
    EXPECT_EQ(m_context.m_table.EntryCount, 1u);
    EXPECT_EQ(m_context.m_info.FlagWordA, 0x20u);
}

TEST_F(ChipTest, HideExtendFunctionClearsMaskBits)
{
    // Register 9 = 0x12 yields mask 0x61, as in the init table, and the setting takes its bits
    // away: 0x61 & ~0x21 = 0x40.
    SetSetting(SETTING_HIDE_EXTEND_FUNCTION, 0x21);
    Start("t4a0-315", {{9, 0x12}});
    ASSERT_EQ(InitChip(), STATUS_SUCCESS);
    EXPECT_EQ(m_context.m_info.ExtendedFunctionMask, 0x40u);
}

TEST_F(ChipTest, T4C0SpeakerProductWritesItsSettings)
{
    // The bonding value is left at the profile's 0x06, which by itself gives mask 8. Registers 18
    // and 19 with these values add 0x40, hence 0x48.
    Start("t4c0-199", {{18, 0x35}, {19, 0x12}});
    ASSERT_EQ(InitChip(), STATUS_SUCCESS);
    EXPECT_EQ(m_context.m_info.ExtendedFunctionMask, 0x48u);
    // Setting returns the raw bytes, so these checks also fix the width: one byte for the two
    // speaker switches, four for the configuration.
    EXPECT_EQ(Setting(SETTING_DISABLE_COMM_SPK), (std::vector<uint8_t>{0xFE}));
    EXPECT_EQ(Setting(SETTING_DISABLE_SONVIA_SPK), (std::vector<uint8_t>{0xFE}));
    EXPECT_EQ(Setting(SETTING_SPEAKER_CONFIG), (std::vector<uint8_t>{1, 0, 0, 0}));
    // The text is matched exactly, including its uneven spacing, so a change to the driver's debug
    // message has to be repeated here.
    EXPECT_NE(KsimDebugText().find("T4C Bond = 0x6 ChipVersion =44\n"), std::string::npos) << KsimDebugText();
}

TEST_F(ChipTest, FeatureAvailabilityIsWrittenOnceWithCapture)
{
    Start("t4a0-315");
    ASSERT_EQ(InitChip(), STATUS_SUCCESS);
    // Nothing was stored beforehand, so both values come from InitChip itself, each as a four-byte
    // 1.
    EXPECT_EQ(Setting(SETTING_KARAOKE_SUPPORT), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(Setting(SETTING_TARVEL_SUPPORT), (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(ChipTest, FeatureAvailabilityIsLeftAloneWithoutCaptureOrWhenPresent)
{
    // A value that already exists has to survive, even when it is 0. That 0 then also keeps the
    // second value from being written.
    SetSetting(SETTING_KARAOKE_SUPPORT, 0);
    Start("t4a0-315");
    ASSERT_EQ(InitChip(), STATUS_SUCCESS);
    EXPECT_EQ(Setting(SETTING_KARAOKE_SUPPORT), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_TRUE(Setting(SETTING_TARVEL_SUPPORT).empty()); // karaoke is not 1
}

TEST_F(ChipTest, NonPcmModeAsRegisterWritesWithTheSharedHold)
{
    // Each list continues from the register state the previous one left. For t4a0-315, register 0
    // starts at 0x0004: switching on sets bit 1 (0x0006), then bit 12 (0x1006). Back to PCM clears
    // them in the same order (0x1004, 0x0004), and idle sets bit 12 again (0x1004).
    const struct
    {
        const char* profile;
        W on;        // SetNonPcmMode(TRUE, 2)
        W streamPcm; // SetNonPcmMode(FALSE, 2) after it
        W idle;      // SetNonPcmMode(FALSE, 0)
    } rows[] = {
        {"t4a0-315", {{0, 0x0006}, {0, 0x1006}}, {{0, 0x1004}, {0, 0x0004}}, {{0, 0x1004}}},
        {"t4b0-110", {{2, 0x12}, {3, 0xA0}}, {{2, 0x10}, {3, 0x20}}, {{3, 0xA0}}},
        {"t4d0-116", {{2, 0x12}, {3, 0xA0}}, {{2, 0x10}, {3, 0x20}}, {{3, 0xA0}}},
        {"t4c0-199", {{27, 0x22}, {27, 0x32}}, {{27, 0x30}, {27, 0x20}}, {{27, 0x30}}},
        {"t4a0alt-440", {{0, 0x2006}, {1, 0x3000}}, {{0, 0x2004}, {1, 0x3008}}, {{1, 0x3000}}},
    };
    for (const auto& r : rows)
    {
        TearDown();
        SetUp();
        m_context = TestChipContext();
        Start(r.profile);
        ASSERT_EQ(InitChip(), STATUS_SUCCESS) << r.profile;
        // Brings the registers to their restore values, from which the expected merged values are
        // worked out. The writes this causes are thrown away on the next line.
        ASSERT_EQ(m_part->RestoreRegisters(), STATUS_SUCCESS) << r.profile;
        Writes();
        ASSERT_NE(Mute(), nullptr);
        EXPECT_EQ(m_part->SetNonPcmMode(TRUE, 2), STATUS_SUCCESS) << r.profile;
        EXPECT_EQ(Writes(), r.on) << r.profile;
        // The mode takes one hold on the mute when it starts and gives it back when it ends. The
        // mute request itself is not part of the lists, because Writes filters it out.
        EXPECT_EQ(Mute()->HoldCount(), 1) << r.profile;
        EXPECT_EQ(m_part->SetNonPcmMode(FALSE, 2), STATUS_SUCCESS) << r.profile;
        EXPECT_EQ(Writes(), r.streamPcm) << r.profile;
        EXPECT_EQ(Mute()->HoldCount(), 0) << r.profile;
        EXPECT_EQ(m_part->SetNonPcmMode(FALSE, 0), STATUS_SUCCESS) << r.profile;
        EXPECT_EQ(Writes(), r.idle) << r.profile;
    }
}

TEST_F(ChipTest, FailedModeWriteStillPairsTheHold)
{
    Start("t4b0-110");
    ASSERT_EQ(InitChip(), STATUS_SUCCESS);
    // Refuses a single register write, so the mode change reports an error while the later switch
    // back can succeed.
    hvsim::SimUsbBus::FaultRule fault;
    fault.bRequest = CHIP_VENDOR_WRITE_INDEX;
    fault.count = 1;
    m_bus->AddFault(fault);
    EXPECT_NE(m_part->SetNonPcmMode(TRUE, 2), STATUS_SUCCESS);
    // The mode and its hold are kept despite the error. Otherwise the following
    // SetNonPcmMode(FALSE, 0) would have nothing to give back, or would take the count below its
    // holders.
    EXPECT_TRUE(m_part->NonPcmMode());
    EXPECT_EQ(Mute()->HoldCount(), 1);
    EXPECT_EQ(m_part->SetNonPcmMode(FALSE, 0), STATUS_SUCCESS);
    EXPECT_EQ(Mute()->HoldCount(), 0);
    EXPECT_EQ(m_handset->UnitValue(13, 1, 0), 0);
}

// A mute request the device refuses while the non-PCM mode takes or gives back its hold: the count stays
// with its holders, so the user's mute and unmute around it still reach the device.
TEST_F(ChipTest, FailedMuteRequestKeepsTheHoldWithTheMode)
{
    enum Fails
    {
        kHoldFails,    // the non-PCM mode's mute at the start of the stream
        kReleaseFails, // its unmute at the end
    };
    const struct
    {
        Fails fails;
        int mutedAfterMode;   // the device after the stream ended, the user's mute still on
        int mutedAfterUnmute; // after the user's unmute
    } rows[] = {
        {kHoldFails, 1, 0},
        {kReleaseFails, 1, 0},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.fails == kHoldFails ? "hold fails" : "release fails");
        TearDown();
        SetUp();
        m_context = TestChipContext();
        Start("t4a0-315");
        ASSERT_EQ(InitChip(), STATUS_SUCCESS);
        ASSERT_NE(Mute(), nullptr);
        // The URB function is needed as well as the request code, because the vendor register
        // write of other chip classes also uses request 0x01. The count of 1 lets the user's later
        // requests through.
        hvsim::SimUsbBus::FaultRule fault;
        fault.function = URB_FUNCTION_CLASS_INTERFACE;
        fault.bRequest = 0x01; // SET_CUR of the mute control
        fault.count = 1;
        LONG on = 1, off = 0;
        if (r.fails == kHoldFails)
        {
            m_bus->AddFault(fault);
            // The status is not checked, since the test is about the count. The device refused the
            // mute, yet the mode is counted as a holder.
            m_part->SetNonPcmMode(TRUE, 2);
            EXPECT_EQ(Mute()->HoldCount(), 1);
            // The user mutes while the stream plays, and the stream ends.
            EXPECT_EQ(Mute()->SetParam(&on, nullptr, NODE_MASTER_MUTE), STATUS_SUCCESS);
            // The count goes from two holders, mode and user, to one, so the device has to stay
            // muted.
            m_part->SetNonPcmMode(FALSE, 0);
        }
        else
        {
            EXPECT_EQ(m_part->SetNonPcmMode(TRUE, 2), STATUS_SUCCESS);
            // Armed after the mode has taken its hold, so the request that fails is the unmute at
            // the end. The count still drops to 0, and the user's mute brings it to 1.
            m_bus->AddFault(fault);
            m_part->SetNonPcmMode(FALSE, 0);
            EXPECT_EQ(Mute()->HoldCount(), 0);
            // Later the user mutes.
            EXPECT_EQ(Mute()->SetParam(&on, nullptr, NODE_MASTER_MUTE), STATUS_SUCCESS);
        }
        // Both paths meet here with the user as the one remaining holder. The unmute below takes
        // the count to 0 and has to reach the device.
        EXPECT_EQ(Mute()->HoldCount(), 1);
        EXPECT_EQ(m_handset->UnitValue(13, 1, 0), r.mutedAfterMode);
        EXPECT_EQ(Mute()->SetParam(&off, nullptr, NODE_MASTER_MUTE), STATUS_SUCCESS);
        EXPECT_EQ(Mute()->HoldCount(), 0);
        EXPECT_EQ(m_handset->UnitValue(13, 1, 0), r.mutedAfterUnmute);
    }
}

TEST_F(ChipTest, LedOptions)
{
    // The normal and reverse options swap the two states. For t4a0-315, register 1 goes from
    // 0xB000 to 0xB030 or 0xB010, so bits 4-5 carry the LED. The t4c0 rows spread it over
    // registers 4 to 7, where just register 5 changes between the states. The t4b0 row expects no
    // writes even with the option set.
    const struct
    {
        const char* profile;
        const char16_t* option; // set to 1, or none
        W atInit;
        W muted;   // SetMuteLed(TRUE)
        W unmuted; // SetMuteLed(FALSE)
    } rows[] = {
        {"t4a0-315", nullptr, {}, {}, {}},
        {"t4a0-315", SETTING_NEED_MUTE_LED, {}, {{1, 0xB030}}, {{1, 0xB010}}},
        // Reverse: dark when muted (bits 4-5 = 01), lit when unmuted (11), driven unmuted at once.
        {"t4a0-315", SETTING_REVERSE_MUTE_LED, {{1, 0xB030}}, {{1, 0xB010}}, {{1, 0xB030}}},
        {"t4a0-315", SETTING_SET_GPIO0_HIGH, {{1, 0xB030}}, {}, {}},
        {"t4a0alt-120a", SETTING_NEED_MUTE_LED, {}, {{1, 0x3030}}, {{1, 0x3010}}},
        {"t4c0-199",
         SETTING_NEED_MUTE_LED,
         {},
         {{4, 0}, {5, 1}, {6, 1}, {7, 0}},
         {{4, 0}, {5, 0}, {6, 1}, {7, 0}}},
        {"t4c0-199",
         SETTING_REVERSE_MUTE_LED,
         {{4, 0}, {5, 1}, {6, 1}, {7, 0}},
         {{4, 0}, {5, 0}, {6, 1}, {7, 0}},
         {{4, 0}, {5, 1}, {6, 1}, {7, 0}}},
        {"t4c0-199", SETTING_SET_GPIO0_HIGH, {{5, 1}, {6, 1}}, {}, {}},
        {"t4b0-110", SETTING_NEED_MUTE_LED, {}, {}, {}},
    };
    for (const auto& r : rows)
    {
        TearDown();
        SetUp();
        m_context = TestChipContext();
        if (r.option)
            SetSetting(r.option, 1);
        Start(r.profile);
        ASSERT_EQ(InitChip(), STATUS_SUCCESS);
        // Start has cleared the log, so this list is exactly what InitChip wrote to registers.
        EXPECT_EQ(Writes(), r.atInit) << r.profile;
        // Success is expected even in rows where no write follows: a chip without an LED option
        // accepts the call and does nothing.
        EXPECT_EQ(m_part->SetMuteLed(TRUE), STATUS_SUCCESS);
        EXPECT_EQ(Writes(), r.muted) << r.profile;
        EXPECT_EQ(m_part->SetMuteLed(FALSE), STATUS_SUCCESS);
        EXPECT_EQ(Writes(), r.unmuted) << r.profile;
    }
}

TEST_F(ChipTest, RestoreRegistersPerClass)
{
    // The lists are in write order, which is ascending by register, and hold full values. Register
    // 9 of t4b0-110 goes back as 0x02, the value that handset itself holds.
    const struct
    {
        const char* profile;
        W writes;
    } rows[] = {
        {"t4a0-315", {{0, 0x0004}, {1, 0xB000}, {2, 0x8004}, {3, 0x003F}}},
        {"t4a0alt-120a", {{0, 0x2004}, {1, 0x3000}, {2, 0x8004}, {3, 0x103F}, {4, 0}, {5, 0x3000}}},
        {"t4b0-110", {{2, 0x10}, {3, 0x20}, {9, 0x02}}},
        {"t4c0-199", {{4, 0}, {5, 0}, {6, 0}, {7, 0}, {12, 0x98}, {27, 0x20}}},
    };
    for (const auto& r : rows)
    {
        TearDown();
        SetUp();
        m_context = TestChipContext();
        Start(r.profile);
        ASSERT_EQ(InitChip(), STATUS_SUCCESS);
        // Discards what InitChip may have written, so that the next list belongs to
        // RestoreRegisters alone.
        Writes();
        EXPECT_EQ(m_part->RestoreRegisters(), STATUS_SUCCESS) << r.profile;
        EXPECT_EQ(Writes(), r.writes) << r.profile;
    }
}

TEST_F(ChipTest, NodesResendAgainstTheirHandsets)
{
    // Every node of every class reaches a control its handset has.
    for (const char* profile : {"t4a0-315", "t4a0-119", "t4b0-110", "t4c0-113", "t4c0-199", "t4c0-228",
                                "t4d0-116", "t4a0alt-120a", "t4a0alt-440"})
    {
        TearDown();
        SetUp();
        m_context = TestChipContext();
        Start(profile);
        ASSERT_EQ(InitChip(), STATUS_SUCCESS);
        for (CControlNode* p = m_context.m_pNodes; p; p = p->Next())
        {
            // Reset makes the node send its state again. A node aimed at a unit or control the
            // handset does not have would come back with an error status.
            NTSTATUS s = p->Reset();
            EXPECT_TRUE(NT_SUCCESS(s)) << profile << " node " << p->Id() << " " << std::hex << s;
        }
    }
}

TEST_F(ChipTest, InitChipFailsWithoutMemoryForANode)
{
    Start("t4a0-315");
    // The pool is made to fail by the tag of this class, which is why the class is named directly
    // instead of asking the hal. The first Create has to fail as a whole and return null.
    KsimPoolFailTag(CHIP_TAG_T4A0, TRUE);
    m_part = CChipPart::Create(USB_CHIP_T4A0, NonPagedPool);
    EXPECT_EQ(m_part, nullptr);
    KsimPoolFailTag(CHIP_TAG_T4A0, FALSE);
    m_part = CChipPart::Create(USB_CHIP_T4A0, NonPagedPool);
    ASSERT_NE(m_part, nullptr);
    m_part->Attach(&m_context);
    // Now the chip object exists and the allocations inside InitChip fail. TearDown's pool check
    // afterwards proves that nothing of the partly built chip is left behind.
    KsimPoolFailTag(CHIP_TAG_T4A0, TRUE);
    EXPECT_EQ(m_part->InitChip(), STATUS_INSUFFICIENT_RESOURCES);
    KsimPoolFailTag(CHIP_TAG_T4A0, FALSE);
}

} // namespace

namespace
{

// Through the whole device layer: the chip object inside CHalUsb, its mute node found as the topology finds
// it, and the LED the mute drives.
TEST_F(ChipTest, ReverseMuteLedFollowsTheTopologyMute)
{
    // Stored before Start, because here the chip object belongs to CHalUsb and is set up during
    // Init. m_part stays null throughout this test.
    SetSetting(SETTING_REVERSE_MUTE_LED, 1);
    Start("t4a0-315");
    IUsbAudioDevice* device = nullptr;
    ASSERT_EQ(m_common->QueryInterface(IID_IUsbAudioDevice, (PVOID*)&device), STATUS_SUCCESS);
    CONTROL_NODE_INFO info{};
    ASSERT_EQ(device->FindControlNode(0, NODE_MASTER_MUTE, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.ulFlag, 1u);
    LONG on = 1, off = 0;
    ASSERT_EQ(info.pNode->SetParam(&on, nullptr, NODE_MASTER_MUTE), STATUS_SUCCESS);
    // The last write is examined because it decides the final LED state. The mute request goes to
    // the device separately and is checked through the unit value.
    W muted = Writes();
    ASSERT_FALSE(muted.empty());
    EXPECT_EQ(muted.back().first, 1u);
    EXPECT_EQ(muted.back().second & 0x30, 0x10u); // bits 4-5 = 01: dark while muted
    EXPECT_EQ(m_handset->UnitValue(13, 1, 0), 1);
    ASSERT_EQ(info.pNode->SetParam(&off, nullptr, NODE_MASTER_MUTE), STATUS_SUCCESS);
    W unmuted = Writes();
    ASSERT_FALSE(unmuted.empty());
    EXPECT_EQ(unmuted.back().second & 0x30, 0x30u); // 11: lit
    EXPECT_EQ(m_handset->UnitValue(13, 1, 0), 0);
    // Non-PCM output holds the mute across a topology unmute.
    IHalUsb* hal = nullptr;
    ASSERT_EQ(m_common->QueryInterface(IID_IHalUsb, (PVOID*)&hal), STATUS_SUCCESS);
    EXPECT_EQ(hal->GetChip()->SetNonPcmMode(TRUE, 2), STATUS_SUCCESS);
    // The mode holds the mute, the user adds a second hold and takes it away again. One holder
    // remains, so the device stays muted until the mode ends.
    EXPECT_EQ(info.pNode->SetParam(&on, nullptr, NODE_MASTER_MUTE), STATUS_SUCCESS);
    EXPECT_EQ(info.pNode->SetParam(&off, nullptr, NODE_MASTER_MUTE), STATUS_SUCCESS);
    EXPECT_EQ(m_handset->UnitValue(13, 1, 0), 1);
    EXPECT_EQ(hal->GetChip()->SetNonPcmMode(FALSE, 0), STATUS_SUCCESS);
    EXPECT_EQ(m_handset->UnitValue(13, 1, 0), 0);
    // Both interfaces are given back before TearDown, whose pool check would otherwise find the
    // hal still alive.
    hal->Release();
    device->Release();
}

} // namespace
