// The topology filter's mixer controls through the whole driver over the simulated handset: the node
// handlers by item, verb, channel and buffer size; the requests the device receives; persistence by name and
// the restore at the next start; linked nodes; the record source and the input monitoring.
#include "topology_fixture.h"

#include "../support/miniport_probe.h"

#include "CaptureClient.h"
#include "CaptureProcessorObject.h"
#include "LoopbackSource.h"

#include <cstring>

namespace
{

const ULONG GET = KSPROPERTY_TYPE_GET, SET = KSPROPERTY_TYPE_SET, BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
const ULONG VOLUME = KSPROPERTY_AUDIO_VOLUMELEVEL, MUTE = KSPROPERTY_AUDIO_MUTE, AGC = KSPROPERTY_AUDIO_AGC,
            MUX = KSPROPERTY_AUDIO_MUX_SOURCE, CPU = KSPROPERTY_AUDIO_CPU_RESOURCES;

using TopologyControlsTest = TopologyFixture;

TEST_F(TopologyControlsTest, HandlersAnswerByItemVerbChannelAndBufferSize)
{
    Start();
    struct Case
    {
        LONG type; // 19 MasterVol (two channels), 8 MicVol (one), 20 MasterMute, 10 MicBoost, 21 RecordSel
        ULONG id;
        ULONG verb;
        LONG channel;
        ULONG size;
        NTSTATUS status;
        ULONG returned;
    };
    const Case cases[] = {
        {19, VOLUME, GET, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {19, VOLUME, GET, 0, 4, STATUS_SUCCESS, 4},
        {19, VOLUME, GET, 1, 4, STATUS_SUCCESS, 4},
        {19, VOLUME, GET, 2, 4, STATUS_INVALID_PARAMETER, 0},
        {8, VOLUME, GET, 1, 4, STATUS_INVALID_PARAMETER, 0},
        {19, VOLUME, SET, -1, 4, STATUS_SUCCESS, 4},
        {19, VOLUME, SET, 0, 39, STATUS_INVALID_PARAMETER, 0},
        {19, VOLUME, SET, 2, 4, STATUS_INVALID_PARAMETER, 0},
        {8, VOLUME, SET, 1, 4, STATUS_SUCCESS, 4},
        {19, VOLUME, BASIC, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {19, VOLUME, BASIC, 0, 4, STATUS_SUCCESS, 4},
        {19, VOLUME, BASIC, 0, 39, STATUS_SUCCESS, 4},
        {19, VOLUME, BASIC, 0, 40, STATUS_SUCCESS, 40},
        {19, VOLUME, BASIC, 0, 71, STATUS_SUCCESS, 40},
        {19, VOLUME, BASIC, 0, 72, STATUS_SUCCESS, 72},
        {19, CPU, GET, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {19, CPU, GET, 0, 4, STATUS_SUCCESS, 4},
        {19, CPU, BASIC, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {19, CPU, BASIC, 0, 4, STATUS_SUCCESS, 4},
        {19, CPU, BASIC, 0, 39, STATUS_SUCCESS, 4},
        {19, CPU, BASIC, 0, 40, STATUS_SUCCESS, 40},
        {19, CPU, BASIC, 0, 72, STATUS_SUCCESS, 40},
        {20, MUTE, GET, 1, 4, STATUS_SUCCESS, 4},
        {20, MUTE, GET, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {20, MUTE, SET, -1, 4, STATUS_SUCCESS, 4},
        {20, MUTE, SET, 2, 4, STATUS_INVALID_PARAMETER, 0},
        {20, MUTE, BASIC, 0, 4, STATUS_SUCCESS, 4},
        {20, MUTE, BASIC, 0, 40, STATUS_SUCCESS, 40},
        {20, MUTE, BASIC, 0, 72, STATUS_SUCCESS, 40},
        {20, CPU, GET, 0, 4, STATUS_SUCCESS, 4},
        {10, AGC, GET, 1, 4, STATUS_INVALID_PARAMETER, 0},
        {10, AGC, SET, 1, 4, STATUS_INVALID_PARAMETER, 0},
        {10, AGC, SET, -1, 4, STATUS_SUCCESS, 4},
        {21, MUX, GET, 0, 4, STATUS_SUCCESS, 4},
        {21, MUX, GET, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {21, MUX, SET, 0, 40, STATUS_INVALID_PARAMETER, 0},
        {21, CPU, GET, 0, 40, STATUS_SUCCESS, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " id " << c.id << " verb " << c.verb
                                        << " channel " << c.channel << " size " << c.size);
        ASSERT_NE(NodeOf(c.type), ULONG(-1));
        uint8_t buffer[80] = {};
        ULONG returned = 0;
        EXPECT_EQ(
            Property(c.id, c.verb, NodeOf(c.type), c.channel, c.size ? buffer : nullptr, c.size, &returned),
            c.status);
        EXPECT_EQ(returned, c.returned);
        if (c.verb == BASIC && c.returned >= 4)
        {
            ULONG access;
            std::memcpy(&access, buffer, 4);
            EXPECT_EQ(access, c.id == CPU ? 0x201u : 0x203u);
        }
    }
}

TEST_F(TopologyControlsTest, BasicSupportGivesTheRangePerControlType)
{
    Start();
    struct Case
    {
        LONG type;
        ULONG step, minimum, maximum;
    };
    const Case cases[] = {
        {19, 0x4000, 0xFFD18000, 0},  // the device's MasterVol: 0 / -46.5 / 0.25 dB
        {25, 0x18000, 0, 0x168000},   // the device's InputMicVol: +22.5 / 0 / 1.5 dB
        {0, 0x30000, 0xFFD30000, 0},  // WaveOutVol without a device node: -45 .. 0, 3 dB
        {29, 0x18000, 0xFFD30000, 0}, // InputWaveOutVol: always -45 .. 0, 1.5 dB
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        uint8_t b[72] = {};
        ULONG returned = 0;
        ASSERT_EQ(Property(VOLUME, BASIC, NodeOf(c.type), 0, b, sizeof b, &returned), STATUS_SUCCESS);
        ASSERT_EQ(returned, 72u);
        KSPROPERTY_DESCRIPTION d;
        KSPROPERTY_MEMBERSHEADER h;
        KSPROPERTY_STEPPING_LONG r;
        std::memcpy(&d, b, 40);
        std::memcpy(&h, b + 40, 16);
        std::memcpy(&r, b + 56, 16);
        EXPECT_EQ(d.DescriptionSize, 72u);
        EXPECT_EQ(d.PropTypeSet.Id, ULONG(VT_I4));
        EXPECT_EQ(d.MembersListCount, 1u);
        EXPECT_EQ(h.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
        EXPECT_EQ(h.MembersSize, 16u);
        EXPECT_EQ(h.MembersCount, 1u);
        EXPECT_EQ(r.SteppingDelta, c.step);
        EXPECT_EQ(ULONG(r.Bounds.SignedMinimum), c.minimum);
        EXPECT_EQ(ULONG(r.Bounds.SignedMaximum), c.maximum);
    }
    // With 40 bytes the description alone, with its declared size of 72.
    uint8_t b[40] = {};
    ULONG returned = 0;
    ASSERT_EQ(Property(VOLUME, BASIC, NodeOf(19), 0, b, sizeof b, &returned), STATUS_SUCCESS);
    KSPROPERTY_DESCRIPTION d;
    std::memcpy(&d, b, 40);
    EXPECT_EQ(returned, 40u);
    EXPECT_EQ(d.DescriptionSize, 72u);
}

TEST_F(TopologyControlsTest, SetsBecomeDeviceRequestsPersistByNameAndComeBackAtTheNextStart)
{
    Start();
    EXPECT_EQ(Control(9)->Value[0], 1) << "the microphone mute starts muted";
    // The master controls drive the device's group node and the channel volumes.
    ASSERT_NE(MiniportProbe(Miniport()).ChannelVolumes(), nullptr);
    ASSERT_NE(Control(19)->pBindings, nullptr);
    ASSERT_NE(Control(19)->pBindings->pNext, nullptr);
    EXPECT_EQ(Control(19)->pBindings->pNext->pNode, MiniportProbe(Miniport()).ChannelVolumes());
    // MasterVol is the group of the microphone and line-in volumes: -3 dB moves them.
    m_Bus->ClearLog();
    ASSERT_EQ(SetLong(VOLUME, 19, -1, -3 * 65536), STATUS_SUCCESS);
    ASSERT_EQ(SetLong(VOLUME, 8, 0, 12 * 65536), STATUS_SUCCESS);
    ASSERT_EQ(SetLong(MUTE, 20, -1, 1), STATUS_SUCCESS);
    std::vector<SetCur> sent = SetCurs();
    auto Last = [&](USHORT wValue, USHORT wIndex) {
        for (size_t i = sent.size(); i-- > 0;)
            if (sent[i].wValue == wValue && sent[i].wIndex == wIndex)
                return sent[i].data;
        return std::vector<uint8_t>{};
    };
    EXPECT_EQ(Last(0x0201, 0x0900), (std::vector<uint8_t>{0x00, 0x1D}))
        << "MicVol +12 dB with MasterVol -3 dB";
    EXPECT_EQ(Last(0x0202, 0x0900), (std::vector<uint8_t>{0x00, 0x1D}))
        << "a one-channel volume on both sides";
    EXPECT_EQ(Last(0x0100, 0x0D00), (std::vector<uint8_t>{0x01})) << "MasterMute";

    LONG v = 0;
    EXPECT_TRUE(Stored(u"MasterVolL", &v) && v == -3 * 65536);
    EXPECT_TRUE(Stored(u"MasterVolR", &v) && v == -3 * 65536);
    EXPECT_TRUE(Stored(u"MicVol", &v) && v == 12 * 65536);
    EXPECT_FALSE(Stored(u"MicVolR", &v));
    EXPECT_TRUE(Stored(u"MasterMuteL", &v) && v == 1);

    // A failed set is neither stored nor persisted: RecordSel 2 has no MUX input here.
    EXPECT_EQ(SetLong(MUX, 21, 0, 2), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(Stored(u"RecordSel", &v));

    Stop();
    Start();
    EXPECT_EQ(Control(19)->Value[0], -3 * 65536);
    EXPECT_EQ(Control(19)->Value[1], -3 * 65536);
    EXPECT_EQ(Control(8)->Value[0], 12 * 65536);
    EXPECT_EQ(Control(20)->Value[0], 1);
    sent = SetCurs();
    EXPECT_EQ(Last(0x0201, 0x0900), (std::vector<uint8_t>{0x00, 0x1D}))
        << "restored to the device at the start";
    EXPECT_EQ(Last(0x0100, 0x0D00), (std::vector<uint8_t>{0x01}));
}

// A node bound to a control: it gets the current values at once and every change after.
class CRecordingNode : public IProcessingNode
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = this;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    NTSTATUS Init(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulType) override
    {
        calls.push_back({plLeft ? *plLeft : 0x7777, plRight ? *plRight : 0x7777, LONG(ulType)});
        return fail;
    }
    NTSTATUS GetParam(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Process(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reset() override { return STATUS_NOT_IMPLEMENTED; }
    struct Call
    {
        LONG left, right, type;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    NTSTATUS fail = STATUS_SUCCESS;
    ULONG refs = 1;
};

TEST_F(TopologyControlsTest, LinkedNodesFollowAndAFailingOneStopsTheSet)
{
    Start();
    CRecordingNode recorder;
    CRecordingNode* node = &recorder;
    ASSERT_EQ(Miniport()->RegisterNode(19, node, 0), STATUS_SUCCESS);
    ASSERT_EQ(Miniport()->RegisterNode(8, node, 0), STATUS_SUCCESS);
    EXPECT_EQ(Miniport()->RegisterNode(33, node, 0), STATUS_UNSUCCESSFUL) << "no such control";
    ASSERT_EQ(SetLong(VOLUME, 19, -1, -6 * 65536), STATUS_SUCCESS);
    const LONG none = 0x7777, minus6 = -6 * 65536;
    const std::vector<CRecordingNode::Call> expected = {
        {0, 0, 19}, {0, none, 8}, {none, minus6, 19}, {minus6, none, 19}};
    EXPECT_EQ(node->calls, expected) << "bound with both values, a one-channel control with its left alone";

    node->fail = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(SetLong(VOLUME, 19, 0, -12 * 65536), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Control(19)->Value[0], minus6) << "a failing node stops the set";
    node->fail = STATUS_SUCCESS;
    Stop();
    EXPECT_EQ(recorder.refs, 1u) << "every binding released";
}

TEST_F(TopologyControlsTest, RecordSourceAndMonitoringNeverFeedThePlaybackBack)
{
    Start();
    CMainMiniport* m = Miniport();
    const MiniportProbe probe(m);
    CCaptureProcessor* processor = probe.CaptureProcessor();
    CLoopbackSource* loopback = probe.Loopback();
    ASSERT_NE(loopback, nullptr);
    // The handset mixes its line in, so it has no monitoring switch of its own: one is added as a device
    // with an unmixed line in has it.
    CMixerControl* monitor = nullptr;
    ASSERT_EQ(CreateMixerControl(probe.MixerPersistence(), 38, -1, nullptr, TRUE, 0, FALSE, 0, &monitor),
              STATUS_SUCCESS);
    CMixerControl** tail = probe.MixerControlList();
    while (*tail)
        tail = &(*tail)->pNext;
    *tail = monitor;

    struct Case
    {
        ULONG kind;
        LONG monitoring;
        NTSTATUS status;
        bool monitored;
        bool loopbackSelected, loopbackActive;
    };
    const Case cases[] = {
        {1, 1, STATUS_SUCCESS, true, false, false},  // line in, monitored
        {4, 1, STATUS_SUCCESS, false, false, false}, // microphone: no monitoring switch
        {1, 1, STATUS_SUCCESS, true, false, false},
        {8, 1, STATUS_SUCCESS, false, true, true},   // the engine's output: never monitored
        {1, 0, STATUS_SUCCESS, false, false, false}, // monitoring off
        {1, 1, STATUS_SUCCESS, true, false, false},
        {9, 1, STATUS_SUCCESS, false, true, false}, // stereo mix: the device mixes itself
        {1, 1, STATUS_SUCCESS, true, false, false},
        {7, 1, STATUS_SUCCESS, false, false, false}, // S/PDIF in
        {0, 1, STATUS_INVALID_PARAMETER, false, false, false},
        {11, 1, STATUS_INVALID_PARAMETER, false, false, false},
        {3, 1, STATUS_INVALID_PARAMETER, false, false, false}, // no CD input on this device
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " monitoring " << c.monitoring);
        monitor->Value[0] = c.monitoring;
        EXPECT_EQ(SetLong(MUX, 21, 0, LONG(c.kind)), c.status);
        if (!NT_SUCCESS(c.status))
            continue;
        EXPECT_EQ(Control(21)->Value[0], LONG(c.kind));
        EXPECT_EQ(probe.MonitorClient() != nullptr, c.monitored);
        EXPECT_EQ(probe.LoopbackSelected(), c.loopbackSelected);
        EXPECT_EQ(loopback->IsActive() != 0, c.loopbackActive);
        // The monitoring client is the capture processor's slot 0 while it exists.
        if (c.monitored)
        {
            EXPECT_EQ(processor->Client(0), static_cast<ICaptureClient*>(probe.MonitorClient()));
        }
    }

    // The monitoring switch itself opens and closes the client while line in is recorded.
    ASSERT_EQ(SetLong(MUX, 21, 0, 1), STATUS_SUCCESS);
    monitor->Value[0] = 0;
    m->UpdateInputMonitor();
    EXPECT_EQ(probe.MonitorClient(), nullptr);

    // A device whose selector cannot mix the playback: the stereo mix is mixed in software.
    CMixerControl* mux = Control(21);
    MIXER_BINDING* device = mux->pBindings;
    mux->pBindings = device->pNext;
    EXPECT_EQ(SetLong(MUX, 21, 0, 9), STATUS_SUCCESS);
    EXPECT_TRUE(probe.LoopbackMix());
    EXPECT_TRUE(loopback->IsActive());
    EXPECT_EQ(SetLong(MUX, 21, 0, 4), STATUS_SUCCESS);
    EXPECT_FALSE(probe.LoopbackMix());
    EXPECT_FALSE(loopback->IsActive());
    device->pNext = mux->pBindings;
    mux->pBindings = device;
}

} // namespace

namespace
{

// A level of -1 is a level like any other: the right channel of a two-channel control takes it, keeps it
// across a restart and stays settable.
TEST_F(TopologyControlsTest, MinusOneIsALevelNotAOneChannelMark)
{
    Start();
    ASSERT_EQ(SetLong(VOLUME, 19, 1, -1), STATUS_SUCCESS);
    LONG v = 0;
    EXPECT_TRUE(Stored(u"MasterVolR", &v) && v == -1);
    Stop();
    Start();
    EXPECT_EQ(Control(19)->Value[1], -1);
    LONG got = 0;
    ULONG cb = 0;
    ASSERT_EQ(Property(VOLUME, GET, NodeOf(19), 1, &got, sizeof got, &cb), STATUS_SUCCESS);
    EXPECT_EQ(got, -1);
    ASSERT_EQ(SetLong(VOLUME, 19, 1, -6 * 65536), STATUS_SUCCESS) << "still a two-channel control";
    ASSERT_EQ(Property(VOLUME, GET, NodeOf(19), 1, &got, sizeof got, &cb), STATUS_SUCCESS);
    EXPECT_EQ(got, -6 * 65536);
}

// A bound node that fails one side only: with channel -1 the first failure is what the set returns, and
// the other side is not set after it.
class CFailingSideNode : public IProcessingNode
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = this;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    NTSTATUS Init(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG) override
    {
        if (armed && ((failRight && !plLeft && plRight) || (!failRight && plLeft && !plRight)))
            return STATUS_DEVICE_NOT_READY;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetParam(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Process(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reset() override { return STATUS_NOT_IMPLEMENTED; }
    bool armed = false, failRight = false;
    ULONG refs = 1;
};

TEST_F(TopologyControlsTest, BothChannelsSetReturnsTheFirstFailure)
{
    Start();
    CFailingSideNode node;
    ASSERT_EQ(Miniport()->RegisterNode(19, &node, 0), STATUS_SUCCESS);
    ASSERT_EQ(Miniport()->RegisterNode(20, &node, 0), STATUS_SUCCESS);
    struct Case
    {
        ULONG id;
        LONG type;
        bool failRight;
        LONG value;
    };
    // The volume sets the right side first, the mute the left side first.
    const Case cases[] = {{VOLUME, 19, true, -9 * 65536}, {MUTE, 20, false, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        const LONG before[2] = {Control(c.type)->Value[0], Control(c.type)->Value[1]};
        node.armed = true;
        node.failRight = c.failRight;
        EXPECT_EQ(SetLong(c.id, c.type, -1, c.value), STATUS_DEVICE_NOT_READY);
        node.armed = false;
        EXPECT_EQ(Control(c.type)->Value[0], before[0]);
        EXPECT_EQ(Control(c.type)->Value[1], before[1]);
    }
    Stop();
    EXPECT_EQ(node.refs, 1u);
}

// Node 0xFFFFFFFF is how a filter-level request names no node: it never finds the node-less S/PDIF output
// control.
TEST_F(TopologyControlsTest, NodeMinusOneFindsNoControl)
{
    Start();
    ASSERT_NE(Control(52), nullptr);
    EXPECT_EQ(Control(52)->lNodeId, -1);
    EXPECT_EQ(FindControlByNode(MiniportProbe(Miniport()).MixerControls(), ULONG(-1)), nullptr);
    EXPECT_EQ(FindControlByNode(MiniportProbe(Miniport()).MixerControls(), NodeOf(19)), Control(19));
}

} // namespace
