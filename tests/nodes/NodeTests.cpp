// Control nodes: the wire value of every volume mapping, the SET_CUR requests the device receives, value,
// mute with its shared hold, selector maps, volume groups, register switches and Reset.

#include "ChipRegisters.h"
#include "ControlNode.h"

#include "../usb/HalFixture.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Converts decibels to the 16.16 fixed-point LONG the nodes take: dB(-10.25) is -10.25 * 65536 =
// -671744, or 0xFFF5C000. The cast drops any fraction below 1/65536 dB; the values used here
// convert exactly.
constexpr LONG dB(double v)
{
    return (LONG)(v * 65536.0);
}
constexpr LONG kMinusInf = LEVEL_MINUS_INFINITY;
constexpr ULONG kTag = 0x30413454; // 'T4A0'

// The range members are maximum, minimum and step, in that order and in the same 16.16 format. The
// trailing comments give them in dB.
const NODE_RANGE kMasterRange{0, -0x2E8000, 0x4000};              // 0 / -46.5 / 0.25
const NODE_RANGE kMemberARange{0xC0000, -0x228000, 0x18000};      // +12 / -34.5 / 1.5
const NODE_RANGE kStepARange{0x168000, 0, 0x18000};               // +22.5 / 0 / 1.5
const NODE_RANGE kMemberBRange{0x78100, (LONG)0xFFE80000, 0x100}; // +7.50390625 / -24 / 1/256
const NODE_RANGE kPlainBRange{0xB1000, (LONG)0xFFF00000, 0x100};  // +11.0625 / -16 / 1/256

// Builds the address of a control with one or two sides. With right == NODE_NONE the right
// selector becomes NODE_NONE too, so both right fields agree that the side is absent. Channel 0 is
// a real channel and must not be used to mean "no side".
FEATURE_ADDRESS Address(UCHAR unit, UCHAR selector, UCHAR left, UCHAR right, UCHAR bytes)
{
    return FEATURE_ADDRESS{selector, left, (UCHAR)(right == NODE_NONE ? NODE_NONE : selector), right, unit,
                           0,        bytes};
}

// One wire-value table per mapping; a group offset of 0 unless given.
struct WireRow
{
    // The level and the offset are 16.16 dB values; wire is the 16-bit number before it is split
    // into bytes, low byte first.
    LONG level;
    LONG offset;
    USHORT wire;
};

// Checks a mapping without a device: the node gets a null HAL pointer, and only WireValue is
// called, so nothing has to be sent. The unit and channels in the address play no part in the
// expected values.
void CheckWires(VOLUME_MAPPING mapping, const NODE_RANGE& range, const std::vector<WireRow>& rows)
{
    CVolumeControl node(nullptr, 8, mapping, 0, 0, Address(9, UAC_VOLUME_CONTROL, 1, 2, 2), FALSE);
    node.Bind(&range, 0, TRUE);
    // The failing row is identified by its level and offset in hex, because the tables mix clamped
    // and unclamped inputs that share a wire value.
    for (const WireRow& r : rows)
        EXPECT_EQ(node.WireValue(r.level, r.offset), r.wire)
            << "mapping " << mapping << " level 0x" << std::hex << r.level << " offset 0x" << r.offset;
}

TEST(VolumeMapping, PlainIsOneTwoHundredFiftySixthDecibel)
{
    // The wire value is the clamped level shifted down by 8 bits, as a signed 16-bit number:
    // -10.25 dB is 0xFFF5C000, which gives 0xF5C0. Minus infinity bypasses the clamp and gives
    // 0x8000; clamped, it would have come out as 0xD180, the audible minimum.
    CheckWires(VOLUME_PLAIN, kMasterRange,
               {{dB(0), 0, 0x0000},
                {dB(-46.5), 0, 0xD180},
                {dB(-47), 0, 0xD180}, // below the minimum: clamped
                {dB(3), 0, 0x0000},   // above the maximum: clamped
                {dB(-10.25), 0, 0xF5C0},
                {kMinusInf, 0, 0x8000}});
}

TEST(VolumeMapping, MemberAIsTheStepIndexAboveMinus34_5)
{
    // The sum of level and offset is clamped, then counted in 1.5 dB steps from the minimum, with
    // the index in the high byte. For 12 dB that is (12 + 34.5) / 1.5 = 31 = 0x1F, so 0x1F00; an
    // offset of -3 dB takes two steps off, giving 0x1D00. Minus infinity on either input gives
    // 0x8000, and must be tested before the addition because LEVEL_MINUS_INFINITY plus a negative
    // offset would not fit a LONG.
    CheckWires(VOLUME_MEMBER_A, kMemberARange,
               {{dB(12), 0, 0x1F00},
                {dB(12), dB(-3), 0x1D00},
                {kMinusInf, 0, 0x8000},
                {kMinusInf, dB(-3), 0x8000}, // no overflow of the sum
                {dB(0), kMinusInf, 0x8000},
                {dB(-34.5), 0, 0x0000},
                {dB(-40), 0, 0x0000},      // clamped to the minimum
                {dB(12), dB(-50), 0x0000}, // the sum below the minimum
                {dB(13.5), 0, 0x1F00},     // the sum above the maximum is held at the maximum
                {dB(0), dB(0), 0x1700},
                {dB(-33), 0, 0x0100}});
}

TEST(VolumeMapping, StepAIsTheStepIndex)
{
    // The index keeps a fraction in its low byte: 2 dB / 1.5 dB = 1.333, times 256 is 341, or
    // 0x0155. Only levels on a whole step have a zero low byte.
    CheckWires(VOLUME_STEP_A, kStepARange,
               {{dB(0), 0, 0x0000},
                {dB(1.5), 0, 0x0100},
                {dB(22.5), 0, 0x0F00},
                {dB(30), 0, 0x0F00},
                {dB(-3), 0, 0x0000},
                {dB(2), 0, 0x0155},
                {kMinusInf, 0, 0x8000}});
}

TEST(VolumeMapping, AttenuationTable)
{
    // A is the attenuation in hundredths of a decibel, so -30 dB gives 3000. That lies above the
    // threshold 2962 and not above 4443, which selects 0xE4FF.
    CheckWires(VOLUME_ATTENUATION, kMasterRange,
               {{dB(-100), 0, 0xE43F}, // clamped to -46.5 dB: A = 4650
                {dB(-46.5), 0, 0xE43F},
                {dB(-30), 0, 0xE4FF}, // A = 3000
                {dB(0), 0, 0xFFF0},
                {dB(2), 0, 0xFFF0},
                {kMinusInf, 0, 0x8000}});
    // Every threshold t gives its own row, t + 1 the next one.
    const struct
    {
        // The threshold is the largest attenuation that still belongs to its row, so the
        // comparison has to be inclusive.
        LONG threshold;
        // wire is expected at the threshold itself and next one hundredth of a decibel beyond it.
        // Together they catch a boundary that is off by one in either direction.
        USHORT wire, next;
    } thresholds[] = {{0, 0xFFF0, 0xFF3F},    {25, 0xFF3F, 0xFE7F},   {101, 0xFCFF, 0xFC3F},
                      {1020, 0xED3F, 0xEC7F}, {2962, 0xE5BF, 0xE4FF}, {4443, 0xE4FF, 0xE43F}};
    for (const auto& t : thresholds)
    {
        EXPECT_EQ(AttenuationWireValue(t.threshold), t.wire) << t.threshold;
        EXPECT_EQ(AttenuationWireValue(t.threshold + 1), t.next) << t.threshold + 1;
    }
    // Attenuations beyond the last threshold stay on the final row.
    EXPECT_EQ(AttenuationWireValue(65535), 0xE43F);
    EXPECT_EQ(AttenuationWireValue(70000), 0xE43F);
}

TEST(VolumeMapping, OffsetVolume)
{
    // The wire value is the distance from the minimum in 1/256 dB, so it is not negative for a
    // finite level: 0 dB is 34.5 * 256 = 8832 = 0x2280, and 12 dB is 46.5 * 256 = 0x2E80.
    CheckWires(VOLUME_OFFSET, kMemberARange,
               {{dB(0), 0, 0x2280},
                {dB(12), 0, 0x2E80},
                {dB(-34.5), 0, 0x0000},
                {dB(-40), 0, 0x0000},
                {dB(20), 0, 0x2E80},
                {kMinusInf, 0, 0x8000}});
}

TEST(VolumeMapping, MemberBAndPlainB)
{
    // Both mappings send signed 1/256 dB, and member volume B also adds the group offset before
    // clamping: -3 dB with an offset of -3 dB is -6 dB, or 0xFA00, while 0 dB with -30 dB stops at
    // the minimum of -24 dB, or 0xE800.
    CheckWires(VOLUME_MEMBER_B, kMemberBRange,
               {{dB(0), 0, 0x0000},
                {dB(7.50390625), 0, 0x0781},
                {dB(-24), 0, 0xE800},
                {dB(0), dB(-30), 0xE800},
                {dB(10), 0, 0x0781},
                {dB(-3), dB(-3), 0xFA00},
                {kMinusInf, dB(-3), 0x8000},
                {dB(-3), kMinusInf, 0x8000}});
    CheckWires(VOLUME_PLAIN_B, kPlainBRange,
               {{dB(11.0625), 0, 0x0B10},
                {dB(-16), 0, 0xF000},
                {dB(-17), 0, 0xF000},
                {dB(12), 0, 0x0B10},
                {kMinusInf, 0, 0x8000}});
}

// Nodes against the simulated handset: what the device log shows.
class NodeBusTest : public ::testing::Test
{
  protected:
    // The simulated kernel is reset before each test, so that pool use and violations found in
    // TearDown belong to that test alone.
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override
    {
        // The nodes are released before the HAL goes, since they were built on its m_common. The
        // clean check comes last: any earlier, the pool blocks of live nodes and of the HAL would
        // still be in use.
        for (CControlNode* n : m_nodes)
            n->Release();
        m_nodes.clear();
        m_hal.reset();
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    }

    // Brings up the HAL on the named handset profile. It has to run before Make, which passes the
    // HAL's common object to each node.
    void Start(const char* profile)
    {
        m_hal = std::make_unique<HalFixture>(*hvsim::MakeHandsetProfile(profile));
        ASSERT_EQ(m_hal->Init(), STATUS_SUCCESS);
        // Drops the traffic of the initialization, so that the first Requests() call returns only
        // what the test itself caused.
        m_hal->m_bus->ClearLog();
    }
    PUNKNOWN Hal() { return m_hal->m_common; }

    // Creates a node with the HAL as its first argument and keeps it for TearDown. A new node
    // starts with a reference count of 0, so the AddRef here is the one reference that TearDown
    // gives back; a test must not release the returned pointer.
    template <class T, class... A> T* Make(A&&... args)
    {
        T* p = new (NonPagedPool, kTag) T(Hal(), std::forward<A>(args)...);
        p->AddRef();
        m_nodes.push_back(p);
        return p;
    }

    // SET_CUR requests the device received since the last call: {wValue, wIndex, data}.
    struct Request
    {
        // value holds the control selector in its high byte and the channel in the low one; index
        // holds the unit in its high byte. Thus 0x0201 with 0x0900 is the volume control of
        // channel 1 on unit 9.
        uint16_t value, index;
        std::vector<uint8_t> data;
        bool operator==(const Request&) const = default;
    };
    // Reading empties the log, so each expectation covers only the calls since the previous one. A
    // bare call is used to discard requests of a setup step.
    std::vector<Request> Requests()
    {
        std::vector<Request> out;
        // 0x21 is a class request from host to device addressed to an interface. Reads and other
        // traffic are left out of the comparison.
        for (const auto& e : m_hal->m_bus->Log())
            if (e.hasSetup && e.setup.bmRequestType == 0x21 && e.setup.bRequest == UAC_SET_CUR)
                out.push_back({e.setup.wValue, e.setup.wIndex, e.data});
        m_hal->m_bus->ClearLog();
        return out;
    }

    std::unique_ptr<HalFixture> m_hal;
    std::vector<CControlNode*> m_nodes;
};

TEST_F(NodeBusTest, VolumeSendsLeftThenRightAndMirrors)
{
    Start("t4a0-315");
    // MicVol: member volume A, unit 9, channels 1 and 2, flag 0: a left level is mirrored to the right.
    auto* mic =
        Make<CVolumeControl>(8, VOLUME_MEMBER_A, 0, 0, Address(9, UAC_VOLUME_CONTROL, 1, 2, 2), FALSE);
    mic->Bind(&kMemberARange, 0, TRUE);
    LONG l = dB(12);
    EXPECT_EQ(mic->SetParam(&l, nullptr, 8), STATUS_SUCCESS);
    EXPECT_EQ(Requests(),
              (std::vector<Request>{{0x0201, 0x0900, {0x00, 0x1F}}, {0x0202, 0x0900, {0x00, 0x1F}}}));
    // The simulated handset is also asked for channel 2, which confirms that the mirrored value
    // was accepted and not just sent.
    EXPECT_EQ(m_hal->m_handset.UnitValue(9, 2, 2), (int16_t)0x1F00);
    // Flag 1: the two sides are separate.
    mic->Bind(&kMemberARange, 1, TRUE);
    // -34.5 dB is the minimum of the range, step index 0. With a right level alone, channel 1 gets
    // no request.
    LONG r = dB(-34.5);
    EXPECT_EQ(mic->SetParam(nullptr, &r, 8), STATUS_SUCCESS);
    EXPECT_EQ(Requests(), (std::vector<Request>{{0x0202, 0x0900, {0x00, 0x00}}}));
    // Without a level for either side the call fails and sends nothing.
    EXPECT_EQ(mic->SetParam(nullptr, nullptr, 8), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(NodeBusTest, DisabledVolumeControls)
{
    Start("t4a0-315");
    // A disabled CVolumeControl refuses; a disabled member volume answers 0; neither sends.
    auto* plain = Make<CVolumeControl>(19, VOLUME_PLAIN, 0x0200, 0,
                                       Address(13, UAC_VOLUME_CONTROL, 0, NODE_NONE, 2), FALSE);
    plain->Bind(&kMasterRange, 1, FALSE);
    auto* member =
        Make<CVolumeControl>(8, VOLUME_MEMBER_A, 0, 0, Address(9, UAC_VOLUME_CONTROL, 1, 2, 2), FALSE);
    member->Bind(&kMemberARange, 0, FALSE);
    LONG l = dB(-6);
    EXPECT_EQ(plain->SetParam(&l, nullptr, 19), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(member->SetParam(&l, nullptr, 8), STATUS_SUCCESS);
    // Reset of a disabled node succeeds although it sends nothing, unlike SetParam on the plain
    // volume.
    EXPECT_EQ(plain->Reset(), STATUS_SUCCESS);
    EXPECT_TRUE(Requests().empty());
    // Enabled, the plain volume sends its one side and Reset resends the last wire value.
    plain->Bind(&kMasterRange, 1, TRUE);
    EXPECT_EQ(plain->Reset(), STATUS_SUCCESS);
    // The value sent is the initial wire value 0x0200 from the constructor. The refused -6 dB was
    // not remembered, otherwise 0xFA00 would appear here.
    EXPECT_EQ(Requests(), (std::vector<Request>{{0x0200, 0x0D00, {0x00, 0x02}}}));
    EXPECT_EQ(plain->SetParam(&l, nullptr, 19), STATUS_SUCCESS);
    EXPECT_EQ(plain->Reset(), STATUS_SUCCESS);
    EXPECT_EQ(Requests(),
              (std::vector<Request>{{0x0200, 0x0D00, {0x00, 0xFA}}, {0x0200, 0x0D00, {0x00, 0xFA}}}));
}

TEST_F(NodeBusTest, GroupOffsetsReachTheMembers)
{
    Start("t4a0-315");
    auto* group = Make<CVolumeGroupControl>(19, 0, 0, Address(13, UAC_VOLUME_CONTROL, 0, NODE_NONE, 2));
    // The group is bound as disabled, yet its SetParam still passes offsets to the members. The
    // expected lists hold requests for units 9 and 11 and none for the group's own unit 13.
    group->Bind(&kMasterRange, 1, FALSE);
    auto* mic =
        Make<CVolumeControl>(8, VOLUME_MEMBER_A, 0, 0, Address(9, UAC_VOLUME_CONTROL, 1, 2, 2), FALSE);
    mic->Bind(&kMemberARange, 0, TRUE);
    auto* line =
        Make<CVolumeControl>(2, VOLUME_MEMBER_A, 0, 0, Address(11, UAC_VOLUME_CONTROL, 1, 2, 2), FALSE);
    line->Bind(&kMemberARange, 1, TRUE);
    ASSERT_EQ(group->AddMember(mic), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(line), STATUS_SUCCESS);
    // A node can be a member only once; a second entry would make each group change reach it
    // twice.
    EXPECT_EQ(group->AddMember(mic), STATUS_UNSUCCESSFUL);
    LONG l = dB(12);
    mic->SetParam(&l, nullptr, 8);
    LONG both[2] = {dB(12), dB(12)};
    line->SetParam(&both[0], &both[1], 2);
    // Discards the requests of the two starting levels, so that the next list shows the effect of
    // the group alone.
    Requests();

    LONG master = dB(-3);
    // The left level becomes 12 - 3 = 9 dB, step 29 = 0x1D. The mirrored right side of the mic
    // still gives 0x1F00, because offsets are kept per side and its right offset is still 0.
    EXPECT_EQ(group->SetParam(&master, nullptr, 19), STATUS_SUCCESS);
    // The mic (flag 0) mirrors its left level; the line-in sends only its left side with the left offset.
    EXPECT_EQ(Requests(), (std::vector<Request>{{0x0201, 0x0900, {0x00, 0x1D}},
                                                {0x0202, 0x0900, {0x00, 0x1F}},
                                                {0x0201, 0x0B00, {0x00, 0x1D}}}));
    // Minus infinity as a group offset silences the right side of both members with 0x8000,
    // whatever their own levels are. The left sides are not sent again.
    LONG masterRight = kMinusInf;
    EXPECT_EQ(group->SetParam(nullptr, &masterRight, 19), STATUS_SUCCESS);
    EXPECT_EQ(Requests(),
              (std::vector<Request>{{0x0202, 0x0900, {0x00, 0x80}}, {0x0202, 0x0B00, {0x00, 0x80}}}));
    EXPECT_EQ(group->SetParam(nullptr, nullptr, 19), STATUS_UNSUCCESSFUL);

    ULONG block[8];
    // The fill pattern makes a word that GetParam leaves unwritten differ from the expected zeros.
    memset(block, 0xEE, sizeof block);
    EXPECT_EQ(group->GetParam(block, sizeof block), STATUS_SUCCESS);
    EXPECT_EQ(block[0], 0u);
    EXPECT_EQ(block[2], 1u);
    // Words 3 to 5 return the bound range as maximum, minimum and step.
    EXPECT_EQ(block[3], 0u);
    EXPECT_EQ(block[4], (ULONG)-0x2E8000);
    EXPECT_EQ(block[5], 0x4000u);
    EXPECT_EQ(block[6], 0u);
    // The block is 32 bytes, eight ULONGs; one byte less is refused, as is a null buffer.
    EXPECT_EQ(group->GetParam(block, 31), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(group->GetParam(nullptr, 32), STATUS_UNSUCCESSFUL);
}

TEST_F(NodeBusTest, ValueAndSelectorControls)
{
    Start("t4a0-315");
    auto* boost = Make<CValueControl>(10, Address(8, UAC_AUTOMATIC_GAIN_CONTROL, 0, NODE_NONE, 1));
    LONG on = 1;
    EXPECT_EQ(boost->SetParam(&on, nullptr, 10), STATUS_UNSUCCESSFUL); // not enabled yet
    EXPECT_TRUE(Requests().empty());
    boost->Enable(0, TRUE);
    EXPECT_EQ(boost->SetParam(&on, nullptr, 10), STATUS_SUCCESS);
    EXPECT_EQ(Requests(), (std::vector<Request>{{0x0700, 0x0800, {0x01}}}));

    // RecordSel on the T4A0 map: value -> input, one data byte to unit 7.
    auto* sel =
        Make<CSelectorControl>(21, Address(7, UAC_SELECTOR_CONTROL, 0, NODE_NONE, 1), SELECTOR_MAP_T4A0);
    sel->Enable(0, TRUE);
    // Before any SetParam the selector already reports value 4 with input 1, the same pair as the
    // {4, 1} row below.
    EXPECT_EQ(sel->LeftLevel(), 4);
    EXPECT_EQ(sel->LeftWire(), 1);
    const struct
    {
        // Values 8 and 9 share input 4, so the wire value alone can't tell which was chosen. The
        // node therefore has to keep the caller's value as its level, which the loop checks after
        // each accepted row.
        LONG value;
        int input; // -1: refused
    } t4a0[] = {{1, 2}, {4, 1}, {7, 3}, {8, 4}, {9, 4}, {2, -1}, {0, -1}, {10, -1}};
    for (const auto& row : t4a0)
    {
        LONG v = row.value;
        NTSTATUS s = sel->SetParam(&v, nullptr, 21);
        auto reqs = Requests();
        if (row.input < 0)
        {
            EXPECT_EQ(s, STATUS_UNSUCCESSFUL) << row.value;
            EXPECT_TRUE(reqs.empty());
        }
        else
        {
            EXPECT_EQ(s, STATUS_SUCCESS) << row.value;
            EXPECT_EQ(reqs, (std::vector<Request>{{0x0000, 0x0700, {(uint8_t)row.input}}})) << row.value;
            EXPECT_EQ(sel->LeftLevel(), row.value);
        }
    }
    // The last accepted row was value 9, input 4. The refused rows after it left the device's
    // selection alone.
    EXPECT_EQ(m_hal->m_handset.UnitValue(7, 0, 0), 4);
    EXPECT_EQ(sel->SetParam(nullptr, nullptr, 21), STATUS_UNSUCCESSFUL);

    // The T4C0 map: 1..11, values other than 4, 8 and 9 become 4 in the caller's variable; input 1 always.
    auto* sel4c =
        Make<CSelectorControl>(21, Address(7, UAC_SELECTOR_CONTROL, 0, NODE_NONE, 1), SELECTOR_MAP_T4C0);
    sel4c->Enable(0, TRUE);
    const struct
    {
        // stored is the value expected in both the caller's variable and the node's level; -1
        // marks a refused value. 0 and 12 lie just outside the accepted range.
        LONG value, stored;
    } t4c0[] = {{4, 4}, {8, 8}, {9, 9}, {1, 4}, {11, 4}, {0, -1}, {12, -1}};
    for (const auto& row : t4c0)
    {
        // SetParam writes through this pointer, so it gets a copy and the table row keeps the
        // original value.
        LONG v = row.value;
        NTSTATUS s = sel4c->SetParam(&v, nullptr, 21);
        auto reqs = Requests();
        if (row.stored < 0)
        {
            EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
            EXPECT_TRUE(reqs.empty());
            continue;
        }
        EXPECT_EQ(s, STATUS_SUCCESS);
        EXPECT_EQ(v, row.stored);
        EXPECT_EQ(sel4c->LeftLevel(), row.stored);
        EXPECT_EQ(reqs, (std::vector<Request>{{0x0000, 0x0700, {0x01}}}));
    }

    ULONG block[8] = {};
    block[0] = 0x55;
    sel->GetParam(block, 32);
    EXPECT_EQ(block[0], 0x55u); // untouched
    EXPECT_EQ(block[1], 1u);
}

TEST_F(NodeBusTest, MuteHoldIsSharedAndNeverSticks)
{
    Start("t4a0-315");
    // MuteHold and SetParam work on one hold count, and a request goes out only when it changes
    // from 0 to 1 or from 1 to 0. The order of the releases does not matter: the device stays
    // muted until the last one.
    auto* mute = Make<CMuteControl>(20, Address(13, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), TRUE);
    mute->Enable(1, TRUE);

    // Non-PCM output takes a hold: the device mutes.
    EXPECT_EQ(mute->MuteHold(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Requests(), (std::vector<Request>{{0x0100, 0x0D00, {0x01}}}));
    // The topology mute while it plays sends nothing (1 -> 2); its unmute leaves the device muted.
    LONG on = 1, off = 0;
    EXPECT_EQ(mute->SetParam(&on, nullptr, 20), STATUS_SUCCESS);
    EXPECT_EQ(mute->HoldCount(), 2);
    EXPECT_EQ(mute->SetParam(&off, nullptr, 20), STATUS_SUCCESS);
    EXPECT_EQ(mute->HoldCount(), 1);
    EXPECT_TRUE(Requests().empty());
    // The non-PCM mode ends: unmuted.
    EXPECT_EQ(mute->MuteHold(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Requests(), (std::vector<Request>{{0x0100, 0x0D00, {0x00}}}));

    // Any non-zero value means muted: a change from 1 to 2 takes no second hold.
    LONG two = 2;
    EXPECT_EQ(mute->SetParam(&on, nullptr, 20), STATUS_SUCCESS);
    EXPECT_EQ(mute->SetParam(&two, nullptr, 20), STATUS_SUCCESS);
    // Had the value 2 taken another hold, the single unmute below would leave the count at 1 and
    // the device muted.
    EXPECT_EQ(mute->HoldCount(), 1);
    EXPECT_EQ(mute->SetParam(&off, nullptr, 20), STATUS_SUCCESS);
    EXPECT_EQ(mute->HoldCount(), 0);
    EXPECT_EQ(Requests(), (std::vector<Request>{{0x0100, 0x0D00, {0x01}}, {0x0100, 0x0D00, {0x00}}}));

    // A release without a hold does nothing.
    EXPECT_EQ(mute->MuteHold(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(mute->HoldCount(), 0);
    EXPECT_TRUE(Requests().empty());

    // A mute the device refused keeps no hold: the next try mutes.
    hvsim::SimUsbBus::FaultRule fault;
    // The rule fails one class request to an interface, so the first mute attempt fails and the
    // retry gets through.
    fault.function = URB_FUNCTION_CLASS_INTERFACE;
    fault.count = 1;
    m_hal->m_bus->AddFault(fault);
    EXPECT_NE(mute->SetParam(&on, nullptr, 20), STATUS_SUCCESS);
    EXPECT_EQ(mute->HoldCount(), 0);
    // The level has to go back to 0 together with the count. If it stayed at 1, the retry would
    // look unchanged and send nothing.
    EXPECT_EQ(mute->LeftLevel(), 0);
    EXPECT_EQ(mute->SetParam(&on, nullptr, 20), STATUS_SUCCESS);
    EXPECT_EQ(mute->HoldCount(), 1);
    EXPECT_EQ(m_hal->m_handset.UnitValue(13, 1, 0), 1);
}

TEST_F(NodeBusTest, MuteUnchangedAnswersPerClass)
{
    Start("t4b0-110");
    // The last constructor argument decides how a call with nothing to do is answered: FALSE gives
    // STATUS_UNSUCCESSFUL, TRUE gives STATUS_SUCCESS. Here that means a disabled node or an
    // unchanged value.
    auto* strict = Make<CMuteControl>(20, Address(13, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), FALSE);
    auto* lenient = Make<CMuteControl>(20, Address(13, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), TRUE);
    // A new mute node is at level 0, so the first "off" after Enable is already an unchanged
    // value.
    LONG off = 0, on = 1;
    // Disabled.
    EXPECT_EQ(strict->SetParam(&on, nullptr, 20), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lenient->SetParam(&on, nullptr, 20), STATUS_SUCCESS);
    strict->Enable(1, TRUE);
    lenient->Enable(1, TRUE);
    // Unchanged.
    EXPECT_EQ(strict->SetParam(&off, nullptr, 20), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lenient->SetParam(&off, nullptr, 20), STATUS_SUCCESS);
    // Covers the disabled and the unchanged calls together, as the log was not read in between.
    EXPECT_TRUE(Requests().empty());
}

TEST_F(NodeBusTest, RegisterSwitchMaskAndInversion)
{
    Start("t4b0-110");
    CChipRegisters regs;
    regs.Initialize(Hal(), CHIP_REGISTERS_VENDOR_INDEX, 16);
    const CHIP_REGISTER_INIT init[] = {{9, 0x02, CHIP_REG_RESTORE}};
    regs.SetEntries(init, 1);
    // Register 9, shift 1, width 1, inverted: the mask is 0x02, and value 0 sets the bit while
    // value 1 clears it.
    auto* sw = Make<CRegisterSwitchNode>(52, &regs, 9, 1, 1, TRUE);
    LONG v = 0;
    EXPECT_EQ(sw->SetParam(&v, nullptr, 52), STATUS_SUCCESS); // on: bit set
    EXPECT_EQ(m_hal->m_handset.Register(9), 0x02);
    v = 1;
    EXPECT_EQ(sw->SetParam(&v, nullptr, 52), STATUS_SUCCESS);
    EXPECT_EQ(m_hal->m_handset.Register(9), 0x00);
    EXPECT_EQ(sw->SetParam(nullptr, nullptr, 52), STATUS_UNSUCCESSFUL);
    // Not inverted, width 1 at shift 6: the value's low byte << shift inside the mask.
    auto* sw4c = Make<CRegisterSwitchNode>(52, &regs, 9, 6, 1, FALSE);
    v = 1;
    EXPECT_EQ(sw4c->SetParam(&v, nullptr, 52), STATUS_SUCCESS);
    // 1 << 6 is 0x40. The register holds nothing else because the inverted switch, which shares
    // regs, cleared its bit 1 just before.
    EXPECT_EQ(m_hal->m_handset.Register(9), 0x40);
    v = 0;
    EXPECT_EQ(sw4c->SetParam(&v, nullptr, 52), STATUS_SUCCESS);
    EXPECT_EQ(m_hal->m_handset.Register(9), 0x00);
    EXPECT_EQ(sw->GetParam(&v, 32), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(sw->Reset(), STATUS_SUCCESS);
}

TEST_F(NodeBusTest, ResetResendsBothSidesOrFails)
{
    Start("t4c0-113");
    // MasterVol of the T4C0: attenuation table volume with initial wire values 0xFFF0 on channels 1 and 2.
    auto* master = Make<CVolumeControl>(19, VOLUME_ATTENUATION, 0xFFF0, 0xFFF0,
                                        Address(9, UAC_VOLUME_CONTROL, 1, 2, 2), FALSE);
    master->Bind(&kMasterRange, 1, TRUE);
    EXPECT_EQ(master->Reset(), STATUS_SUCCESS);
    EXPECT_EQ(Requests(),
              (std::vector<Request>{{0x0201, 0x0900, {0xF0, 0xFF}}, {0x0202, 0x0900, {0xF0, 0xFF}}}));
    // The left level is clamped to -46.5 dB and maps to 0xE43F, the right one to 0xE4FF. The data
    // bytes carry the low byte first, hence 0x3F, 0xE4.
    LONG l = dB(-100), r = dB(-30);
    EXPECT_EQ(master->SetParam(&l, &r, 19), STATUS_SUCCESS);
    EXPECT_EQ(Requests(),
              (std::vector<Request>{{0x0201, 0x0900, {0x3F, 0xE4}}, {0x0202, 0x0900, {0xFF, 0xE4}}}));
    EXPECT_EQ(master->Reset(), STATUS_SUCCESS);
    EXPECT_EQ(Requests(),
              (std::vector<Request>{{0x0201, 0x0900, {0x3F, 0xE4}}, {0x0202, 0x0900, {0xFF, 0xE4}}}));
    // A node with neither side fails its Reset.
    auto* none = Make<CValueControl>(9, FEATURE_ADDRESS{NODE_NONE, NODE_NONE, NODE_NONE, NODE_NONE, 9, 0, 1});
    none->Enable(0, TRUE);
    EXPECT_EQ(none->Reset(), STATUS_UNSUCCESSFUL);
    // A left failure returns at once.
    hvsim::SimUsbBus::FaultRule fault;
    fault.function = URB_FUNCTION_CLASS_INTERFACE;
    fault.count = 1;
    // The fault hits the first request of the Reset, which is the left side.
    m_hal->m_bus->AddFault(fault);
    EXPECT_NE(master->Reset(), STATUS_SUCCESS);
    auto reqs = Requests();
    // Allows for the failed request being logged or not; two entries would mean that the right
    // side was still sent.
    EXPECT_LE(reqs.size(), 1u);
}

TEST(ControlNodeInterfaces, QueryInterfaceAndNames)
{
    // This test does not use the fixture, so it resets the simulated kernel itself and ends with
    // the same clean check.
    KsimReset(KsimDeterministic);
    CControlNode* node = new (NonPagedPool, kTag) CControlNode(nullptr, 19);
    // The node starts at a count of 0; this reference is the one whose Release below must return
    // 0.
    node->AddRef();
    IProcessingNode* p = nullptr;
    EXPECT_EQ(node->QueryInterface(IID_IProcessingNode, (PVOID*)&p), STATUS_SUCCESS);
    EXPECT_EQ(p, static_cast<IProcessingNode*>(node));
    p->Release();
    // The pointer starts non-null to show that a refused QueryInterface sets it to null.
    PVOID q = (PVOID)1;
    EXPECT_EQ(node->QueryInterface(IID_IHalUsb, &q), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(q, nullptr);
    // These are the answers of the base class itself: GetParam, Init and Process are not
    // implemented, while Reset succeeds, so a node with nothing to restore does not make a Reset
    // fail.
    EXPECT_EQ(node->GetParam(nullptr, 0), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(node->Init(nullptr, 0), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(node->Process(nullptr, 0), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(node->Reset(), STATUS_SUCCESS);
    EXPECT_STREQ(node->Name(), "MasterVol");
    EXPECT_EQ(node->Release(), 0u);
    EXPECT_STREQ(ControlNodeName(30), "InputSMixVol");
    // An id without a name gives a null pointer, so callers have to check before using the string.
    EXPECT_EQ(ControlNodeName(18), nullptr);
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
}

} // namespace
