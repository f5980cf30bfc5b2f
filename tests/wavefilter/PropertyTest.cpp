// The wave filter's node properties on a started device: the volume's basic support at every buffer size,
// each item's minimum buffer, gets into poisoned buffers, the speaker configuration, the stream volumes and
// rate, "ControlFlags", and two devices with their own render ranges.
#include "wave_fixture.h"

#include "PropertySetIds.h"
#include "RenderStream.h"
#include "SettingNames.h"

#include <dsdriver.h>

#include <map>

namespace
{

using WavePropertyTest = WaveFixture;

// The speaker configuration code as a control program reads it from the device's topology filter.
ULONG SpeakerCode(WaveDevice& d)
{
    // Zeroed first, so if the request fails the helper returns 0, a code that no row of the
    // speaker test expects.
    SPEAKER_CONFIG_RECORD r = {};
    ULONG cb = 0;
    // The request goes to the topology filter with KSFILTER_NODE, meaning the filter itself and
    // not one of its nodes. The tests write through the wave filter, so a changed answer here
    // shows that the new value reached state outside that filter.
    EXPECT_EQ(pcsim::Property(d.fdo, "AA_Topology", nullptr, KSPROPSETID_DriverSettings,
                              KSPROPERTY_SETTINGS_SPEAKER_CONFIG, KSPROPERTY_TYPE_GET, KSFILTER_NODE, nullptr,
                              0, &r, sizeof(r), &cb),
              STATUS_SUCCESS);
    return r.SpeakerConfig;
}

// The sizes sit on both sides of each step in the reply: 4 bytes for the access flags, 40 for the
// whole KSPROPERTY_DESCRIPTION, and 72 once a 16-byte members header and a 16-byte stepped range
// follow it. A size between two steps gets the smaller reply, so 71 returns 40.
TEST_F(WavePropertyTest, VolumeBasicSupportAtEveryBufferSize)
{
    WaveDevice& d = StartDevice();
    struct Row
    {
        ULONG size;
        NTSTATUS status;
        ULONG returned;
    } rows[] = {
        {0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {3, STATUS_INVALID_DEVICE_REQUEST, 0},
        {4, STATUS_SUCCESS, 4},
        {39, STATUS_SUCCESS, 4},
        {40, STATUS_SUCCESS, 40},
        {71, STATUS_SUCCESS, 40},
        {72, STATUS_SUCCESS, 72},
        {200, STATUS_SUCCESS, 72},
    };
    // Both volume nodes must give the same answer, so the whole table runs once for each.
    for (ULONG kind : {ULONG(WAVE_NODE_VOLUME), ULONG(WAVE_NODE_VOLUME2)})
    {
        for (const Row& r : rows)
        {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " size " << r.size);
            // The 0xCD fill makes a stray write visible. For size 0 the vector is empty and the
            // request passes a null pointer.
            std::vector<uint8_t> value(r.size, 0xCD);
            ULONG cb = 0;
            LONG channel = 0;
            EXPECT_EQ(Property(d, nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                               KSPROPERTY_TYPE_BASICSUPPORT, d.Node(kind), &channel, sizeof(channel),
                               value.empty() ? nullptr : value.data(), r.size, &cb),
                      r.status);
            EXPECT_EQ(cb, r.returned);
            // Checks from the end of the reply to the end of the buffer: with size 71 that is
            // bytes 40 to 70. ASSERT stops the test at the first bad byte and so avoids a message
            // for each one.
            for (ULONG i = r.returned; i < r.size; i++)
                ASSERT_EQ(value[i], 0xCD) << "byte " << i << " past the answer";
            // A refused request has left nothing to decode, and at size 0 there are no bytes to
            // copy from.
            if (r.returned == 0)
                continue;
            ULONG access;
            std::memcpy(&access, value.data(), 4);
            // 0x203 is KSPROPERTY_TYPE_BASICSUPPORT (0x200) with the set (2) and get (1) bits, the
            // verbs that the volume level accepts.
            EXPECT_EQ(access, 0x203u);
            if (r.returned < 40)
                continue;
            const KSPROPERTY_DESCRIPTION* desc =
                reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(value.data());
            // The size field names the full 72 bytes even when only the first 40 were returned, so
            // a caller can learn from the short reply how much to allocate.
            EXPECT_EQ(desc->DescriptionSize, 72u);
            EXPECT_TRUE(IsEqualGUID(desc->PropTypeSet.Set, KSPROPTYPESETID_General));
            EXPECT_EQ(desc->PropTypeSet.Id, ULONG(VT_I4));
            EXPECT_EQ(desc->PropTypeSet.Flags, 0u);
            EXPECT_EQ(desc->MembersListCount, 1u);
            EXPECT_EQ(desc->Reserved, 0u);
            if (r.returned < 72)
                continue;
            // The members header starts right behind the 40-byte description, and its single range
            // starts 16 bytes later, at offset 56.
            const KSPROPERTY_MEMBERSHEADER* header =
                reinterpret_cast<const KSPROPERTY_MEMBERSHEADER*>(value.data() + 40);
            EXPECT_EQ(header->MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
            // The size of one member: a KSPROPERTY_STEPPING_LONG is the step, a reserved field and
            // two bounds, four bytes each.
            EXPECT_EQ(header->MembersSize, 16u);
            EXPECT_EQ(header->MembersCount, 1u);
            EXPECT_EQ(header->Flags, 0u);
            const KSPROPERTY_STEPPING_LONG* range =
                reinterpret_cast<const KSPROPERTY_STEPPING_LONG*>(value.data() + 56);
            // Levels count in 1/65536 dB, so 0x10000 is a step of 1 dB. The minimum 0xFFC00000 is
            // -4194304 as a LONG, or -64 dB, and the maximum is 0 dB.
            EXPECT_EQ(range->SteppingDelta, 0x10000u);
            EXPECT_EQ(range->Reserved, 0u);
            EXPECT_EQ(range->Bounds.SignedMinimum, LONG(0xFFC00000));
            EXPECT_EQ(range->Bounds.SignedMaximum, 0);
        }
    }
}

TEST_F(WavePropertyTest, TwoDevicesKeepTheirOwnRenderRanges)
{
    // The first device has no back speakers and keeps six channels; the second has eight.
    SetSetting(0, SETTING_MAX_SONVIA_CHANNELS, 6);
    // Both values go under device 0's key only, and before it starts. The second device has no
    // such settings, so any effect on its channel count would mean shared state.
    SetSetting(0, SETTING_DISABLE_BACK, 1);
    // The first reference stays valid when the second device is added, because the fixture's
    // vector holds pointers and moves only those when it grows.
    WaveDevice& six = StartDevice();
    WaveDevice& eight = StartDevice();
    ASSERT_EQ(MiniportProbe(six.Miniport()).MaxChannels(), 6u);
    ASSERT_EQ(MiniportProbe(eight.Miniport()).MaxChannels(), 8u);
    // Reads the maximum from the descriptor that the filter publishes, not from the miniport's own
    // count. The pin number is looked up for each device, since it comes from that device's own
    // tables.
    auto Channels = [](WaveDevice& d, ULONG range) {
        const PCFILTER_DESCRIPTOR* f = pcsim::FilterDescriptor(d.fdo, "AA_Wave");
        const ULONG pin = d.Miniport()->FindPin(d.Wave(), WAVE_PIN_RENDER);
        return reinterpret_cast<const KSDATARANGE_AUDIO*>(f->Pins[pin].KsPinDescriptor.DataRanges[range])
            ->MaximumChannels;
    };
    // The ranges are read only after both devices have started. If they shared one table, the
    // later start would have put its 8 over the first device's 6.
    for (ULONG range : {0u, 1u})
    {
        EXPECT_EQ(Channels(six, range), 6u);
        EXPECT_EQ(Channels(eight, range), 8u);
    }
    // The first device's pin still intersects to six channels at most.
    KSDATARANGE_AUDIO client = WaveRenderRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8);
    std::vector<uint8_t> format;
    // The client range offers eight channels and the pin allows six, so the format that comes back
    // must carry the smaller number.
    ASSERT_EQ(pcsim::Intersect(six.fdo, "AA_Wave", six.Miniport()->FindPin(six.Wave(), WAVE_PIN_RENDER),
                               &client.DataRange, &format),
              STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format.data())->WaveFormatEx.nChannels, 6);
    // Removing the second device must leave the first one's descriptor intact. The reference named
    // eight is dangling from here on, so only six may be used.
    StopDevice(1);
    EXPECT_EQ(Channels(six, 0), 6u);
}

// One device is started afresh for each flag value. In the table, 1 takes away the 3D node, 2
// takes away the 3D node and the volume node, and 4 keeps both nodes but leaves the speaker
// geometry object null.
TEST_F(WavePropertyTest, ControlFlagsShapeTheFilter)
{
    struct Row
    {
        ULONG flags;
        bool has3d, hasVolume, speakerGeometry;
    } rows[] = {
        {0, true, true, true}, {1, false, true, true}, {2, false, false, true}, {4, true, true, false}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.flags);
        // The simulated registry outlives the device, so the settings key is deleted before each
        // row. Otherwise values stored during one pass would still be there for the next.
        KsimRegDeleteTree(WaveSettingsKey(0).c_str());
        SetSetting(0, SETTING_CONTROL_FLAGS, r.flags);
        WaveDevice& d = StartDevice();
        // Node gives ULONG(-1) when the filter has no node of that kind, so the comparison turns a
        // lookup into present or absent.
        EXPECT_EQ(d.Node(WAVE_NODE_3D) != ULONG(-1), r.has3d);
        EXPECT_EQ(d.Node(WAVE_NODE_VOLUME) != ULONG(-1), r.hasVolume);
        // The DAC node must be there whatever the flags are.
        EXPECT_NE(d.Node(WAVE_NODE_DAC), ULONG(-1));
        EXPECT_EQ(MiniportProbe(d.Miniport()).SpeakerGeometry() != nullptr, r.speakerGeometry);
        // Stopping the device empties the list, so the next StartDevice is number 0 again and
        // reads the key that the next row writes.
        StopDevice(0);
    }
}

// The rows run on one device and build on each other, so their order matters. Geometry 5 leaves
// the code at 6, the one that mask 0x3F set just before it, while geometry -1 changes it to 1. The
// masks 0x60F and 0x3F both have six bits set and still give 4 and 6, so the code depends on which
// channels are present and not on how many.
TEST_F(WavePropertyTest, ChannelConfigAndGeometryChooseTheSpeakerCode)
{
    // With this setting at 0 a channel mask changes the speaker code. The next test shows the
    // preset of 1, where the mask is only stored.
    SetSetting(0, SETTING_CUT_MS_SPEAKER, 0);
    // The last argument makes this a one-byte value, so only the low byte 0x04 is written.
    SetSetting(0, SETTING_DISABLE_SONVIA_SPK, 0x04, 1);
    WaveDevice& d = StartDevice();
    // Sets go through the DAC node and gets through the 3D node, so each row also proves that the
    // two nodes work on the same stored value.
    const ULONG dac = d.Node(WAVE_NODE_DAC), node3d = d.Node(WAVE_NODE_3D);
    struct Row
    {
        ULONG id;
        LONG value;
        ULONG code; // the speaker configuration afterwards
    } rows[] = {
        {KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x33, 19},       {KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x60F, 4},
        {KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0x3F, 6},        {KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, 5, 6},
        {KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, -1, 1}, {KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0xFF, 7},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << r.id << " " << r.value);
        EXPECT_EQ(SetLong(d, nullptr, KSPROPSETID_Audio, r.id, dac, r.value), STATUS_SUCCESS);
        EXPECT_EQ(SpeakerCode(d), r.code);
        LONG stored = 0;
        ULONG type = 0, cb = sizeof(stored);
        // The code must be in the device's settings key straight after the set, not only once the
        // device stops.
        ASSERT_EQ(KsimRegGetValue(WaveSettingsKey(0).c_str(), SETTING_SPEAKER_CONFIG, &type, &stored, &cb),
                  STATUS_SUCCESS);
        EXPECT_EQ(ULONG(stored), r.code) << "persisted";
        LONG got = 0;
        EXPECT_EQ(GetLong(d, nullptr, KSPROPSETID_Audio, r.id, node3d, &got), STATUS_SUCCESS);
        // The get returns the raw value of the set and not the code derived from it: after
        // geometry 5 it answers 5, while the speaker code is still 6.
        EXPECT_EQ(got, r.value);
    }
    // The DAC answers sets only.
    LONG got = 0;
    EXPECT_EQ(GetLong(d, nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, dac, &got),
              STATUS_INVALID_DEVICE_REQUEST);
}

// No setting is written here, so the test depends on the driver's own preset for a missing value.
TEST_F(WavePropertyTest, WhileMsSpeakersAreCutTheMaskIsOnlyStored)
{
    WaveDevice& d = StartDevice(); // "CutMsSpeaker" preset 1
    // Compared with itself later, so the test does not depend on which code a fresh device starts
    // with.
    const ULONG before = SpeakerCode(d);
    // The set succeeds although it has no effect on the speakers, so a caller cannot tell from the
    // status that the mask was only kept.
    EXPECT_EQ(
        SetLong(d, nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, d.Node(WAVE_NODE_DAC), 0x3F),
        STATUS_SUCCESS);
    LONG channels = 0;
    EXPECT_EQ(GetLong(d, nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, d.Node(WAVE_NODE_3D),
                      &channels),
              STATUS_SUCCESS);
    EXPECT_EQ(channels, 0x3F);
    EXPECT_EQ(SpeakerCode(d), before);
}

// Follows values from the node properties into the stream object and back. The two volume nodes
// must keep separate level arrays, channel numbers must be checked before they index these arrays,
// and the rate must be the one of the open stream.
TEST_F(WavePropertyTest, StreamVolumesAndRateReachTheRenderStream)
{
    WaveDevice& d = StartDevice();
    pcsim::Pin* pin = OpenRender(d);
    ASSERT_NE(pin, nullptr);
    // The cast is unchecked and holds because OpenRender opened the render pin. It lets the test
    // read the level arrays directly and not trust the get handler to confirm the set handler.
    CRenderStream* stream = static_cast<CRenderStream*>(pin->Stream());
    const ULONG vol = d.Node(WAVE_NODE_VOLUME), vol2 = d.Node(WAVE_NODE_VOLUME2), src = d.Node(WAVE_NODE_SRC);

    // -10 << 16 is -655360, which is -10 dB in steps of 1/65536 dB. Channel 1 is used so that a
    // handler which ignores the instance data and writes to channel 0 is noticed.
    EXPECT_EQ(SetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, vol, -10 << 16, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(stream->m_alLevel[1], -10 << 16);
    // For a set, channel -1 means more than one channel: a single request changes both level 0 and
    // level 1 of the second volume.
    EXPECT_EQ(SetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, vol2, -3 << 16, -1),
              STATUS_SUCCESS);
    EXPECT_EQ(stream->m_alLevel2[0], -3 << 16);
    EXPECT_EQ(stream->m_alLevel2[1], -3 << 16);
    LONG level = 0;
    // Still -10 dB after the second volume was set to -3 dB, so the nodes do not overwrite each
    // other.
    EXPECT_EQ(GetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, vol, &level, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(level, -10 << 16);
    EXPECT_EQ(GetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, vol2, &level, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(level, -3 << 16);

    // Channels outside the stream's eight levels, and requests without a stream, are refused.
    for (LONG channel : {8, 100, -2, LONG(0x80000000)})
    {
        SCOPED_TRACE(channel);
        EXPECT_EQ(GetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, vol, &level, channel),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(SetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, vol, 0, channel),
                  STATUS_INVALID_PARAMETER);
    }
    // Channel -1 is accepted by a set but refused by a get, which has room for one level only.
    EXPECT_EQ(GetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, vol, &level, -1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetLong(d, nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, vol, &level, 0),
              STATUS_INVALID_PARAMETER);
    // The channel is instance data: without it nothing is read.
    EXPECT_EQ(Property(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, vol,
                       nullptr, 0, &level, sizeof(level)),
              STATUS_INVALID_PARAMETER);

    LONG rate = 0;
    EXPECT_EQ(GetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, src, &rate), STATUS_SUCCESS);
    // 48000 is the default rate with which OpenRender opened the pin.
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(SetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, src, 44100), STATUS_SUCCESS);
    EXPECT_EQ(GetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, src, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100);
    // Without a stream the rate request fails with STATUS_UNSUCCESSFUL, while the volume request
    // above fails with STATUS_INVALID_PARAMETER. Each handler has its own status, and the capture
    // test below expects the same pair.
    EXPECT_EQ(GetLong(d, nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, src, &rate),
              STATUS_UNSUCCESSFUL);
}

// A capture pin also carries a stream, so a handler that checks only for a non-null stream would
// treat the wrong class as a render stream. Each request here must fail as if there were no render
// stream.
TEST_F(WavePropertyTest, RequestsOnACaptureStreamAreNotTakenForARenderStream)
{
    WaveDevice& d = StartDevice();
    const ULONG capturePin = d.Miniport()->FindPin(d.Wave(), WAVE_PIN_CAPTURE);
    ASSERT_NE(capturePin, ULONG(-1)) << "the handset has a microphone";
    std::vector<uint8_t> format(sizeof(KSDATAFORMAT_WAVEFORMATEX), 0);
    KSDATAFORMAT_WAVEFORMATEX* f = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(format.data());
    f->DataFormat.FormatSize = ULONG(format.size());
    f->DataFormat.SampleSize = 4;
    f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // Two channels of 16 bits make a 4-byte block, and 48000 blocks a second make 192000 bytes.
    // SampleSize above is the same 4.
    f->WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    pcsim::Pin* pin = nullptr;
    ASSERT_EQ(pcsim::OpenPin(d.fdo, "AA_Wave", capturePin, &f->DataFormat, &pin), STATUS_SUCCESS);
    // The pin was opened without OpenRender, so it has to be added by hand for TearDown to close
    // and delete it.
    m_Pins.push_back(pin);
    // A marker that both gets below must leave untouched. The set in between sends its own copy of
    // 8000 and does not use this variable.
    LONG value = 0x5A5A5A5A;
    // Channel 0, the default, is valid on a render stream, so the refusal can come only from the
    // kind of stream.
    EXPECT_EQ(
        GetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, d.Node(WAVE_NODE_VOLUME), &value),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetLong(d, pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, d.Node(WAVE_NODE_SRC), 8000),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Property(d, pin, KSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_MODE,
                       KSPROPERTY_TYPE_GET, d.Node(WAVE_NODE_3D), nullptr, 0, &value, sizeof(value)),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(value, 0x5A5A5A5A);
}

// Makes the stream a 3D stream with listener 1.
void Allocate3D(WaveFixture& f, WaveDevice& d, pcsim::Pin* pin, ULONG node3d)
{
    (void)f;
    // The listener number travels as instance data and the switch as the value. The request goes
    // to pcsim directly because the fixture's Property is protected and this is a free function.
    // ASSERT_EQ needs a void function and on failure leaves only this helper, not the calling
    // test.
    ULONG instance = 1, on = 1;
    ULONG cb = 0;
    ASSERT_EQ(pcsim::Property(d.fdo, "AA_Wave", pin, KSPROPSETID_DirectSound3DListener,
                              DSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION, KSPROPERTY_TYPE_SET, node3d,
                              &instance, sizeof(instance), &on, sizeof(on), &cb),
              STATUS_SUCCESS);
}

// Each item x verb at its minimum size and one byte less: the shorter buffer is refused, with nothing
// written; the value of a set is what a get answered before, so the set itself is valid.
TEST_F(WavePropertyTest, EveryItemAtItsMinimumAndOneByteLess)
{
    WaveDevice& d = StartDevice();
    pcsim::Pin* pin = OpenRender(d);
    ASSERT_NE(pin, nullptr);
    const ULONG node3d = d.Node(WAVE_NODE_3D);
    // Must come before the table runs: its 3D rows address instance 1, which is created here.
    Allocate3D(*this, d, pin, node3d);
    // Short names, so that a row of the table fits on one line.
    const GUID& B = KSPROPSETID_DirectSound3DBuffer;
    const GUID& L = KSPROPSETID_DirectSound3DListener;
    const GUID& A = KSPROPSETID_Audio;
    const ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, Q = KSPROPERTY_TYPE_BASICSUPPORT;
    struct Row
    {
        ULONG kind;
        const GUID* set;
        ULONG id;
        ULONG verb;
        // The smallest accepted size in bytes. The position and velocity rows take 12, a vector of
        // three floats, and listener item 3 takes 24, two such vectors.
        ULONG min;
        // The status for one byte less, which differs by handler: the audio items and the 60-byte
        // records say too small, the single 3D items say invalid parameter, and basic support says
        // invalid device request.
        NTSTATUS shortStatus;
        // Whether the request is sent on the open pin. Rows with false pass no pin and so show
        // that the item works on the filter alone.
        bool stream;
    } rows[] = {
        {WAVE_NODE_VOLUME, &A, KSPROPERTY_AUDIO_VOLUMELEVEL, G, 4, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_VOLUME, &A, KSPROPERTY_AUDIO_VOLUMELEVEL, S, 4, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_VOLUME, &A, KSPROPERTY_AUDIO_VOLUMELEVEL, Q, 4, STATUS_INVALID_DEVICE_REQUEST, false},
        {WAVE_NODE_VOLUME2, &A, KSPROPERTY_AUDIO_VOLUMELEVEL, G, 4, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_VOLUME2, &A, KSPROPERTY_AUDIO_VOLUMELEVEL, S, 4, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_VOLUME2, &A, KSPROPERTY_AUDIO_VOLUMELEVEL, Q, 4, STATUS_INVALID_DEVICE_REQUEST, false},
        {WAVE_NODE_VOLUME, &A, KSPROPERTY_AUDIO_CPU_RESOURCES, G, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_VOLUME2, &A, KSPROPERTY_AUDIO_CPU_RESOURCES, G, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_SRC, &A, KSPROPERTY_AUDIO_CPU_RESOURCES, G, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_3D, &A, KSPROPERTY_AUDIO_CPU_RESOURCES, G, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_SRC, &A, KSPROPERTY_AUDIO_SAMPLING_RATE, G, 4, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_SRC, &A, KSPROPERTY_AUDIO_SAMPLING_RATE, S, 4, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_DAC, &A, KSPROPERTY_AUDIO_CHANNEL_CONFIG, S, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_DAC, &A, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, S, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_3D, &A, KSPROPERTY_AUDIO_CHANNEL_CONFIG, G, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_3D, &A, KSPROPERTY_AUDIO_CHANNEL_CONFIG, S, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_3D, &A, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, G, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_3D, &A, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, S, 4, STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_3D, &KSPROPSETID_TopologyNode, KSPROPERTY_TOPOLOGYNODE_ENABLE, G, 4,
         STATUS_BUFFER_TOO_SMALL, false},
        {WAVE_NODE_3D, &KSPROPSETID_TopologyNode, KSPROPERTY_TOPOLOGYNODE_ENABLE, S, 4,
         STATUS_BUFFER_TOO_SMALL, false},
        // DirectSound 3D buffer: all (the 60-byte kernel-streaming record), position, velocity, cone angles,
        // cone orientation, outside volume, minimum and maximum distance, mode.
        {WAVE_NODE_3D, &B, 0, G, 60, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_3D, &B, 0, S, 60, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_3D, &B, 1, G, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 1, S, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 2, G, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 2, S, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 3, G, 8, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 3, S, 8, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 4, G, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 4, S, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 5, G, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 5, S, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 6, G, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 6, S, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 7, G, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 7, S, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 8, G, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &B, 8, S, 4, STATUS_INVALID_PARAMETER, true},
        // DirectSound 3D listener: all, position, velocity, orientation, distance, rolloff and Doppler
        // factors, batch, allocation (set only).
        {WAVE_NODE_3D, &L, 0, G, 60, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_3D, &L, 0, S, 60, STATUS_BUFFER_TOO_SMALL, true},
        {WAVE_NODE_3D, &L, 1, G, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 1, S, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 2, G, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 2, S, 12, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 3, G, 24, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 3, S, 24, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 4, G, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 4, S, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 5, G, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 5, S, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 6, G, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 6, S, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 7, G, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 7, S, 4, STATUS_INVALID_PARAMETER, true},
        {WAVE_NODE_3D, &L, 8, S, 4, STATUS_INVALID_PARAMETER, true},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message()
                     << "node kind " << r.kind << " id " << r.id << " verb " << r.verb << " min " << r.min);
        const ULONG node = d.Node(r.kind);
        ASSERT_NE(node, ULONG(-1));
        pcsim::Pin* p = r.stream ? pin : nullptr;
        // Listener 1 exists; the allocation row makes listener 2.
        ULONG instance = (r.set == &L && r.id == 8) ? 2 : 1;
        // The value a set gives: what a get answers now (one for the allocation, zero for the rest).
        std::vector<uint8_t> current(r.min, 0);
        // Sending back the present value means that a set at its full size can fail only because
        // of the size, never because the value is out of range.
        if (r.verb == S)
        {
            // Allocation has no get to ask, so the value is built here: a first byte of 1 and
            // three zero bytes make a little-endian 1.
            if (r.set == &L && r.id == 8)
                current[0] = 1;
            else
            {
                // 256 bytes is more than any minimum in the table, so the get is not refused for a
                // short buffer.
                std::vector<uint8_t> got(256, 0);
                ULONG cb = 0;
                // The DAC refuses gets, so its present value is read through the 3D node. If the
                // get fails, the value stays all zero. The copy is limited to the smaller of the
                // reply and the row's minimum, as the reply may be longer than the set needs.
                if (NT_SUCCESS(Property(d, p, *r.set, r.id, G, r.kind == WAVE_NODE_DAC ? node3d : node,
                                        &instance, sizeof(instance), got.data(), ULONG(got.size()), &cb)))
                    std::memcpy(current.data(), got.data(), std::min<size_t>(cb, r.min));
            }
        }
        // The short size goes first, so the refused attempt must leave things in such a state that
        // the exact size still succeeds. For the allocation row this means that listener 2 has not
        // been created by the refused request.
        for (ULONG size : {r.min - 1, r.min})
        {
            // Exactly the size: a handler that touches a byte more is caught by the pool or the sanitizer.
            std::vector<uint8_t> value(current.begin(), current.begin() + size);
            ULONG cb = 0;
            const NTSTATUS s = Property(d, p, *r.set, r.id, r.verb, node, &instance, sizeof(instance),
                                        value.empty() ? nullptr : value.data(), size, &cb);
            if (size < r.min)
            {
                EXPECT_EQ(s, r.shortStatus) << "size " << size;
                // A refusal must also report zero bytes and not the size it would have needed.
                EXPECT_EQ(cb, 0u);
            }
            else
            {
                EXPECT_EQ(s, STATUS_SUCCESS) << "size " << size;
                // The byte count is checked only for gets and basic support, which return data.
                // Nothing is required of the count after a set.
                if (r.verb != S)
                {
                    EXPECT_LE(cb, size);
                }
            }
        }
    }
}

// Every get item of every node at each buffer size from 0 up to the first that answers, into a buffer filled
// with 0xCD and once more with 0x5A, with guard bytes after it: the smaller sizes are refused with nothing
// written, and the answer is the same both times, holds no 0xCD byte, and leaves every byte after its reply
// untouched.
TEST_F(WavePropertyTest, GetsIntoPoisonedBuffersReturnOnlyTheirReply)
{
    WaveDevice& d = StartDevice();
    pcsim::Pin* pin = OpenRender(d);
    ASSERT_NE(pin, nullptr);
    // Done before the walk, so that the 3D items have a stream with listener 1 to answer from.
    Allocate3D(*this, d, pin, d.Node(WAVE_NODE_3D));
    // The items come from the filter's own tables and not from a list in the test, so a new get
    // item is covered without further work, apart from the count at the end.
    const PCFILTER_DESCRIPTOR* f = pcsim::FilterDescriptor(d.fdo, "AA_Wave");
    ASSERT_NE(f, nullptr);
    // The guard bytes follow the size told to the handler, so an overrun lands in memory that the
    // test owns and can compare. 200 is the largest size tried; an item that refuses every size is
    // still checked for leaving its buffer alone.
    const ULONG kGuard = 32, kLargest = 200;
    // The key is the first field of the set's GUID as eight hex digits, so sets are told apart
    // only while they differ in that field.
    std::map<std::string, int> answered; // per property set: the gets that answered
    ULONG items = 0;
    for (ULONG node = 0; node < f->NodeCount; node++)
    {
        const PCAUTOMATION_TABLE* t = f->Nodes[node].AutomationTable;
        // A node may have no automation table, hence the test of t in the loop condition.
        for (ULONG i = 0; t && i < t->PropertyCount; i++)
        {
            const PCPROPERTY_ITEM& item = t->Properties[i];
            if (!(item.Flags & PCPROPERTY_ITEM_FLAG_GET))
                continue;
            items++;
            char setName[40];
            std::snprintf(setName, sizeof setName, "%08lX", (unsigned long)item.Set->Data1);
            SCOPED_TRACE(testing::Message()
                         << "node " << node << " set " << setName << " id " << std::hex << item.Id);
            // One value serves all items: the volume nodes read it as channel 1 and the 3D
            // listener items as the listener made above.
            ULONG instance = 1;
            // Up to the first size that answers, then once more with room to spare.
            ULONG larger = 0;
            // An item that needs 4 bytes is tried at 0, 1, 2 and 3, answers at 4, and is then
            // tried once more at 44. If the first answer comes above 160, the larger size would
            // pass 200 and the loop ends without that second try.
            for (ULONG size = 0; size <= kLargest; size = larger ? larger : size + 1)
            {
                NTSTATUS status[2];
                ULONG cb[2];
                std::vector<uint8_t> buffer[2];
                // Two different fills expose a byte that the handler counts in its reply but never
                // writes: it reads 0xCD in the first run and 0x5A in the second.
                const uint8_t fill[2] = {0xCD, 0x5A};
                for (int k = 0; k < 2; k++)
                {
                    // Filled anew for each run and size, so nothing from an earlier request
                    // remains. The size passed on leaves out the guard.
                    buffer[k].assign(size + kGuard, fill[k]);
                    cb[k] = 0;
                    status[k] = Property(d, pin, *item.Set, item.Id, KSPROPERTY_TYPE_GET, node, &instance,
                                         sizeof(instance), size ? buffer[k].data() : nullptr, size, &cb[k]);
                }
                // The outcome must not depend on what the buffer held before. From here on it is
                // enough to look at the first status.
                ASSERT_EQ(status[0], status[1]) << "size " << size;
                if (!NT_SUCCESS(status[0]))
                {
                    EXPECT_EQ(cb[0], 0u);
                    // Covers the whole buffer and the guard behind it, since a refused request may
                    // write nowhere at all.
                    for (ULONG b = 0; b < size + kGuard; b++)
                        ASSERT_EQ(buffer[0][b], 0xCD) << "a refused get wrote byte " << b << " of " << size;
                    // An item may accept only its exact size. A refusal at the larger size ends
                    // the walk for this item and is not an error.
                    if (larger)
                        break;
                    continue;
                }
                // Counted at the first answer only, so the second pass with more room does not
                // count an item twice.
                if (!larger)
                    answered[setName]++;
                ASSERT_EQ(cb[0], cb[1]);
                ASSERT_LE(cb[0], size);
                for (ULONG b = 0; b < cb[0]; b++)
                {
                    // Stricter than comparing the two runs: no byte of a real reply may be 0xCD
                    // either, so the stream's state must not hold a value that contains it.
                    EXPECT_NE(buffer[0][b], 0xCD) << "byte " << b << " of " << cb[0];
                    EXPECT_EQ(buffer[0][b], buffer[1][b]) << "byte " << b << " depends on the buffer";
                }
                // Runs from the end of the reply through the guard, so a handler that writes more
                // than it reports is caught even when the buffer has room.
                for (ULONG b = cb[0]; b < size + kGuard; b++)
                    ASSERT_EQ(buffer[0][b], 0xCD) << "byte " << b << " past the reply of " << cb[0];
                if (larger)
                    break;
                // 40 bytes more than needed, to show that the reply does not grow or spill when
                // there is room to spare.
                larger = size + 40;
            }
        }
    }
    // The sum is 134. It guards the walk itself, since a table that went missing would otherwise
    // pass unseen. Adding or removing a get item on any node means changing the matching number
    // here.
    EXPECT_EQ(items, 2u + 2u + 2u + 9u + 9u + 1u + 2u + 1u + 5u + 3u + 5u + 2u + 32u + 30u + 13u + 12u + 4u)
        << "the volumes' and the SRC's, and the 3D node's get items";
    // Every property set of the filter answered gets.
    for (const GUID* set : {&KSPROPSETID_Audio, &KSPROPSETID_DirectSound3DBuffer,
                            &KSPROPSETID_DirectSound3DListener, &KSPROPSETID_TopologyNode,
                            &EngineControlPropertySet, &VoiceManagerPropertySet, &DSPROPSETID_Eax10Listener,
                            &DSPROPSETID_Eax10Buffer, &DSPROPSETID_Eax20Listener, &DSPROPSETID_Eax20Buffer,
                            &DSPROPSETID_I3DL2Listener, &DSPROPSETID_I3DL2Buffer, &SourceExtentPropertySet})
    {
        char setName[40];
        // Must be formatted like the key above. A set with no answered get is missing from the
        // map, so the lookup creates a 0 and the check fails with its name.
        std::snprintf(setName, sizeof setName, "%08lX", (unsigned long)set->Data1);
        EXPECT_GT(answered[setName], 0) << setName;
    }
}

} // namespace
