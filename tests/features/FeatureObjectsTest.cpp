// The feature objects against a recording engine and miniport, with their values in the registry: channel
// levels, speaker management, upmix settings, the voice changer's settings and the voice recorders.
#include "../settings/SettingsFixture.h"
#include "../support/feature_fakes.h"

#include "FeatureObjects.h"

#include <cstring>

namespace
{

// Levels are LONGs in steps of 1/65536 dB, so -6 * dB is -393216 and the fraction sits in the low
// 16 bits.
const LONG dB = 65536;
// The lowest LONG stands for silence instead of a real level, so sums must stop here and not wrap
// round to a loud positive value.
const LONG kSilent = LONG(0x80000000);

// Each test creates its object on the device of the settings fixture, stores values through the
// registry helpers and then reads what the fakes recorded.
class FeatureObjectsTest : public SettingsFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture is set up first. The miniport then gets its engine, which must happen
        // before a test creates an object, because the objects reach the engine through the
        // miniport.
        SettingsFixture::SetUp();
        miniport.engine = &engine;
    }
    // Writes four raw bytes. A negative level keeps its bit pattern through the cast: -4 dB is
    // stored as 0xFFFC0000 and read back by casting to LONG.
    void Store(const char16_t* name, ULONG value) { SetValue(SettingsKey(), name, REG_BINARY, &value, 4); }
    // Returns false and leaves the output alone when the value is missing or empty, so callers
    // test the result before they look at the number.
    bool Stored(const char16_t* name, ULONG* value)
    {
        std::vector<uint8_t> v = GetValue(SettingsKey(), name);
        if (v.empty())
            return false;
        *value = 0;
        // At most four bytes are copied over a zeroed number, so a shorter value cannot leave old
        // bytes behind and a longer one cannot overrun it.
        std::memcpy(value, v.data(), std::min<size_t>(v.size(), 4));
        return true;
    }

    // Declared before the miniport, which points to it, so that it is destroyed after the
    // miniport.
    FakeFeatureEngine engine;
    FakeMiniportPrivate miniport;
};

TEST_F(FeatureObjectsTest, ChannelLevelsCapAtPlus12AddTheMasterAndUnderflowToSilence)
{
    // Mask: everything but the side pair.
    CChannelVolumes volumes(nullptr, m_Fdo, 0x3F);
    struct Case
    {
        LONG level, master;
        ULONG bit;
        LONG expected;
    };
    // The cap applies to the channel's own level, before the master is added: 20 dB becomes 12 dB,
    // and a master of -3 dB gives 9 dB. Adding first would give 17 dB and end at 12 dB. The last
    // row lands exactly on the silent value without overflowing; the row before it would overflow
    // a LONG.
    const Case cases[] = {
        {0, 0, CHANNEL_FRONT_LEFT, 0},
        {-6 * dB, -10 * dB, CHANNEL_FRONT_LEFT, -16 * dB},
        {20 * dB, 0, CHANNEL_FRONT_LEFT, 12 * dB},        // capped at +12 dB
        {20 * dB, -3 * dB, CHANNEL_CENTRE, 9 * dB},       // capped before the master
        {-6 * dB, kSilent, CHANNEL_FRONT_RIGHT, kSilent}, // a silent master
        {-6 * dB, kSilent, CHANNEL_SIDE_LEFT, -6 * dB},   // outside the mask: its own level
        {20 * dB, kSilent, CHANNEL_SIDE_RIGHT, 12 * dB},
        {kSilent + 5, -100 * dB, CHANNEL_LFE, kSilent}, // a sum below the range: silence
        {LONG(0x80000001), -1, CHANNEL_REAR_LEFT, kSilent},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.master << " bit " << c.bit);
        EXPECT_EQ(volumes.ChannelLevel(c.level, c.master, c.bit), c.expected);
    }
}

TEST_F(FeatureObjectsTest, ChannelVolumesFollowTheMastersAndTheirRecord)
{
    // Stored before the object is created, because the levels are loaded at creation. Channels
    // without a stored value start at 0 dB.
    Store(u"LfeVol", ULONG(10 * dB));
    Store(u"SideVolL", ULONG(-4 * dB));
    IProcessingNode* node = nullptr;
    ASSERT_EQ(CreateChannelVolumes(&node, &miniport, m_Fdo, nullptr, 0x3F), STATUS_SUCCESS);
    // The ids 19 and 20 return below as the last argument of SetParam: 19 carries the left and
    // right master levels, 20 the mute switches.
    const std::vector<FakeMiniportPrivate::Registration> registered = {{3, 1}, {20, 0}, {19, 0}};
    EXPECT_EQ(miniport.registrations, registered);

    // The bass level of 6 dB (a 4-byte set) adds to LfeVol 10 dB: +12 dB at most.
    LONG bass = 6 * dB;
    // Init tells its inputs apart by size: 4 bytes are the bass level, a full record sets the
    // channel levels, and a size such as 20 is refused. Here 10 + 6 = 16 dB is capped at 12 dB.
    ASSERT_EQ(node->Init(&bass, 4), STATUS_SUCCESS);
    ULONG stored = 0;
    EXPECT_FALSE(Stored(u"BassLevel", &stored));
    // Front L, R, rear L, R, centre, LFE, side L, R.
    EXPECT_EQ(engine.levels, (std::vector<LONG>{0, 0, 0, 0, 0, 12 * dB, -4 * dB, 0}));

    // Master -3/-9 dB: the masked channels follow, the centre and LFE the louder side.
    LONG left = -3 * dB, right = -9 * dB;
    ASSERT_EQ(node->SetParam(&left, &right, 19), STATUS_SUCCESS);
    // The LFE shows the order of the steps: 10 dB plus 6 dB of bass is capped at 12 dB, then the
    // louder master of -3 dB gives 9 dB.
    EXPECT_EQ(engine.levels,
              (std::vector<LONG>{-3 * dB, -9 * dB, -3 * dB, -9 * dB, -3 * dB, 9 * dB, -4 * dB, 0}));
    // Master mute: every masked channel is silent, the side pair keeps its own levels.
    LONG on = 1;
    ASSERT_EQ(node->SetParam(&on, &on, 20), STATUS_SUCCESS);
    EXPECT_EQ(engine.levels,
              (std::vector<LONG>{kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, -4 * dB, 0}));
    EXPECT_EQ(node->SetParam(nullptr, nullptr, 20), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node->SetParam(&on, nullptr, 21), STATUS_UNSUCCESSFUL);
    // The mute has to go before the record test, or the centre would stay silent there. The
    // masters of -3 and -9 dB remain in force.
    LONG off = 0;
    node->SetParam(&off, &off, 20);

    // The 40-byte record (L, R, C, LFE, RL, RR, SL, SR): only changed levels are written.
    CHANNEL_VOLUME_RECORD r = {};
    // Read first so that the fields not edited below equal the current levels. The record holds
    // the channels' own levels: LfeVol is 10 dB, without bass, cap or master.
    ASSERT_EQ(node->GetParam(&r, sizeof r), STATUS_SUCCESS);
    EXPECT_EQ(r.LfeVol, 10 * dB);
    EXPECT_EQ(r.SideVolL, -4 * dB);
    r.CentreVol = 2 * dB;
    r.RearVolR = -1 * dB;
    ASSERT_EQ(node->Init(&r, sizeof r), STATUS_SUCCESS);
    EXPECT_TRUE(Stored(u"CentreVol", &stored) && LONG(stored) == 2 * dB);
    EXPECT_TRUE(Stored(u"RearVolR", &stored) && LONG(stored) == -1 * dB);
    EXPECT_FALSE(Stored(u"WaveOutVolL", &stored)) << "unchanged levels are not written";
    // Index 4 is the centre: its new 2 dB plus the louder master of -3 dB gives -1 dB.
    EXPECT_EQ(engine.levels[4], 2 * dB - 3 * dB);
    EXPECT_EQ(node->Init(&r, 20), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node->GetParam(&r, 39), STATUS_UNSUCCESSFUL);
    node->Release();
    // A count of one again shows that the node has given back the references it took on the
    // engine.
    EXPECT_EQ(engine.refs, 1u);
}

TEST_F(FeatureObjectsTest, SpeakerManagementLoadsItsPresetsAndAnswersOneGetPerSelection)
{
    IProcessingNode* node = nullptr;
    ASSERT_EQ(CreateSpeakerManagement(&node, &miniport, m_Fdo, nullptr), STATUS_SUCCESS);
    // The whole list is compared, so a changed order or an extra call fails too. This test has
    // stored nothing, so these are the values used without settings.
    const std::vector<std::string> loaded = {"bass 1 0", "corner 100",     "size 0 0",      "size 1 0",
                                             "size 4 0", "size 2 0",       "size 3 0",      "size 6 0",
                                             "size 7 0", "compensation 0", "delays 5 15 15"};
    EXPECT_EQ(engine.speakers.calls, loaded);

    SPEAKER_MANAGEMENT_RECORD r = {};
    EXPECT_EQ(node->GetParam(&r, sizeof r), STATUS_UNSUCCESSFUL) << "no selection";
    // Item 4 (Ls) is engine speaker 2; its size is bit 4.
    engine.speakers.calls.clear();
    SPEAKER_MANAGEMENT_RECORD set = {4, 0, 1, 0};
    ASSERT_EQ(node->Init(&set, sizeof set), STATUS_SUCCESS);
    EXPECT_EQ(engine.speakers.calls, (std::vector<std::string>{"size 2 1"}));
    ULONG stored = 0;
    EXPECT_TRUE(Stored(u"SpeakerSize", &stored) && stored == 0x10);
    // With the select flag, Init changes no setting but prepares the next get. The selection
    // carries 0 as its first value, so the 1 read back comes from the object, and the item returns
    // without the flag.
    SPEAKER_MANAGEMENT_RECORD select = {4 | SETTINGS_SELECT, 0, 0, 77};
    ASSERT_EQ(node->Init(&select, sizeof select), STATUS_SUCCESS);
    ASSERT_EQ(node->GetParam(&r, sizeof r), STATUS_SUCCESS);
    EXPECT_EQ(r.Item, 4u);
    EXPECT_EQ(r.Value1, 1u);
    EXPECT_EQ(r.Value2, 77u) << "the untouched value is what the selection carried";
    EXPECT_EQ(node->GetParam(&r, sizeof r), STATUS_UNSUCCESSFUL) << "a selection answers one get";

    // Delays: a failing engine leaves the registry as it was.
    engine.speakers.result = E_FAIL;
    SPEAKER_MANAGEMENT_RECORD delay = {6, 1, 20, 0};
    EXPECT_EQ(node->Init(&delay, sizeof delay), NTSTATUS(E_FAIL));
    EXPECT_FALSE(Stored(u"LbRbDelay", &stored));
    engine.speakers.result = S_OK;
    ASSERT_EQ(node->Init(&delay, sizeof delay), STATUS_SUCCESS);
    EXPECT_TRUE(Stored(u"LbRbDelay", &stored) && stored == 20);

    // Item 3 is no speaker; a record shorter than 16 bytes is refused.
    SPEAKER_MANAGEMENT_RECORD bad = {3, 0, 1, 0};
    EXPECT_EQ(node->Init(&bad, sizeof bad), STATUS_INVALID_PARAMETER);
    // The record itself is valid and only its size is short. A wrong size gives
    // STATUS_UNSUCCESSFUL, an unknown item STATUS_INVALID_PARAMETER.
    EXPECT_EQ(node->Init(&set, 12), STATUS_UNSUCCESSFUL);
    node->Release();
}

TEST_F(FeatureObjectsTest, UpmixSettingsKeepTheirBlockAsNeoParam)
{
    IProcessingNode* node = nullptr;
    ASSERT_EQ(CreateUpmixSettings(&node, &miniport, m_Fdo, nullptr), STATUS_SUCCESS);
    // Creation alone already sends one set of parameters to the upmixer, with type 1 and preset 7
    // when nothing is stored.
    EXPECT_EQ(engine.upmixer.sets, 1);
    EXPECT_EQ(engine.upmixer.last.Type, 1u);
    EXPECT_EQ(engine.upmixer.last.Preset, 7u);
    UpmixerParams p = {1, 2, 0.25f, 3};
    ASSERT_EQ(node->Init(&p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(GetValue(SettingsKey(), u"NeoParam").size(), 16u);
    UpmixerParams got = {};
    ASSERT_EQ(node->GetParam(&got, sizeof got), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&got, &p, sizeof p), 0);
    EXPECT_EQ(node->Init(&p, 15), STATUS_UNSUCCESSFUL);
    node->Release();

    // Without the engine's upmixer both get and set are refused.
    engine.withParts = false;
    ASSERT_EQ(CreateUpmixSettings(&node, &miniport, m_Fdo, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(node->GetParam(&got, sizeof got), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node->Init(&p, sizeof p), STATUS_UNSUCCESSFUL);
    node->Release();
}

TEST_F(FeatureObjectsTest, TheVoiceChangerLoadsItsSwitchesAndPersistsBeforeTheEngineSeesThem)
{
    IProcessingNode* node = nullptr;
    EXPECT_EQ(CreateTarvel(&node, &miniport, m_Fdo, nullptr, nullptr), STATUS_NOT_SUPPORTED)
        << "without KaraokeSupport";
    Store(u"KaraokeSupport", 1);
    Store(u"MicEffectMode", 1); // ignored without TarvelSupport
    // Preset 3 reaches the engine at creation, although reading the same setting back is refused
    // below.
    Store(u"TarvelMode", 3);
    ASSERT_EQ(CreateTarvel(&node, &miniport, m_Fdo, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(engine.effect.calls, (std::vector<std::string>{"mode 0", "preset 3", "echo 0", "enable 0"}));
    EXPECT_EQ(miniport.registrations, (std::vector<FakeMiniportPrivate::Registration>{{24, 1}}))
        << "no record-source binding without a capture client";
    VOICE_EFFECT_RECORD r = {4, 0};
    EXPECT_EQ(node->GetParam(&r, sizeof r), STATUS_UNSUCCESSFUL) << "TarvelMode without TarvelSupport";
    r = {5, 0};
    EXPECT_EQ(node->GetParam(&r, sizeof r), STATUS_UNSUCCESSFUL);

    // Mode 0 (echo): the effect is on with the master switch and the echo switch.
    engine.effect.calls.clear();
    // Every switch change sends the combined state: the master switch alone still gives "enable
    // 0", and the echo switch then gives "enable 1".
    VOICE_EFFECT_RECORD on = {0, 1}, echo = {2, 1};
    ASSERT_EQ(node->Init(&on, sizeof on), STATUS_SUCCESS);
    ASSERT_EQ(node->Init(&echo, sizeof echo), STATUS_SUCCESS);
    EXPECT_EQ(engine.effect.calls, (std::vector<std::string>{"enable 0", "enable 1"}));
    EXPECT_EQ(GetValue(SettingsKey(), u"EnableMicEcho"), (std::vector<uint8_t>{1}));
    VOICE_EFFECT_RECORD gain = {3, ULONG(-6 * dB)};
    ASSERT_EQ(node->Init(&gain, sizeof gain), STATUS_SUCCESS);
    EXPECT_EQ(engine.effect.calls.back(), "echo " + std::to_string(-6 * dB));

    // A selection: the next get answers the stored item.
    VOICE_EFFECT_RECORD select = {3 | SETTINGS_SELECT, 0};
    ASSERT_EQ(node->Init(&select, sizeof select), STATUS_SUCCESS);
    // Cleared so that the item 3 found afterwards must come from the selection and not from the
    // request.
    r = {0, 0};
    ASSERT_EQ(node->GetParam(&r, sizeof r), STATUS_SUCCESS);
    EXPECT_EQ(r.Item, 3u);
    EXPECT_EQ(LONG(r.Value), -6 * dB);
    VOICE_EFFECT_RECORD bad = {6, 0};
    EXPECT_EQ(node->Init(&bad, sizeof bad), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node->Init(&on, 7), STATUS_UNSUCCESSFUL);

    // Process runs the effect on interleaved 16-bit stereo with the mix flag.
    SHORT block[256] = {};
    node->Process(block, 128);
    EXPECT_EQ(engine.effect.processed, 128u);
    node->Release();
    EXPECT_EQ(engine.effect.refs, 1u);

    // An engine without the voice effect: no object.
    engine.withVoiceEffect = false;
    EXPECT_FALSE(NT_SUCCESS(CreateTarvel(&node, &miniport, m_Fdo, nullptr, nullptr)));
    // The pointer still held the address of the released object, so null here proves that a failed
    // creation clears it.
    EXPECT_EQ(node, nullptr);
}

TEST_F(FeatureObjectsTest, RecorderFormatsByRateAndChannels)
{
    struct Case
    {
        ULONG rate, channels;
        BOOLEAN ok;
        USHORT tag;
        ULONG mask, blockBytes;
    };
    const Case cases[] = {
        {48000, 2, TRUE, 1, 0x3, 0},  {48000, 1, TRUE, 1, 0x1, 4},  {8000, 2, TRUE, 1, 0x3, 24},
        {8000, 1, TRUE, 1, 0x1, 24},  {44100, 2, FALSE, 1, 0x3, 0}, {48000, 6, FALSE, 0xFFFE, 0x3F, 0},
        {16000, 1, FALSE, 1, 0x1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        VOICE_RECORDER_FORMAT f;
        ULONG block = 0;
        // The format is filled in even when the rate or channel count is refused, so the fields
        // are checked for every row and the block size only for accepted ones.
        EXPECT_EQ(ChooseRecordingFormat(c.rate, c.channels, &f, &block), c.ok);
        EXPECT_EQ(f.Format.wFormatTag, c.tag);
        EXPECT_EQ(f.ChannelMask, c.mask);
        // Samples are 16 bits wide: 8000 Hz stereo has 4 bytes a frame and 32000 bytes a second.
        EXPECT_EQ(f.Format.nBlockAlign, 2 * c.channels);
        EXPECT_EQ(f.Format.nAvgBytesPerSec, 2 * c.channels * c.rate);
        EXPECT_EQ(f.Format.cbSize, 22);
        if (c.ok)
        {
            EXPECT_EQ(block, c.blockBytes);
        }
    }
    VOICE_RECORDER_FORMAT file;
    ULONG block = 0;
    ChooseRecordingFormat(8000, 1, &file, &block);
    EXPECT_TRUE(ChoosePlaybackConversion(file, &block));
    EXPECT_EQ(block, 48u);
    // Only the tag changes, to IEEE float, so the refusal depends on the tag alone.
    file.Format.wFormatTag = 3;
    EXPECT_FALSE(ChoosePlaybackConversion(file, &block));
}

TEST_F(FeatureObjectsTest, RecordersExistPerSwitchAndAnswerOnlyTheirOwnIndex)
{
    // Two switches fill slots 0 and 2 and leave slot 1 null, so each entry needs a null check
    // before use.
    IProcessingNode* recorders[3] = {};
    EXPECT_EQ(CreateVoiceRecorders(recorders, m_Fdo, nullptr), STATUS_NOT_SUPPORTED);
    Store(u"VmRecord", 1);
    Store(u"VmMixture", 1);
    ASSERT_EQ(CreateVoiceRecorders(recorders, m_Fdo, nullptr), STATUS_SUCCESS);
    ASSERT_NE(recorders[0], nullptr);
    EXPECT_EQ(recorders[1], nullptr);
    ASSERT_NE(recorders[2], nullptr);

    VOICE_RECORDER_BLOCK b = {};
    b.Command = 1;
    b.Recorder = 2;
    b.SampleRate = 44100;
    b.Channels = 2;
    // 14 characters and the terminator, two bytes each, make 30 bytes.
    std::memcpy(b.Path, u"\\??\\C:\\rec.wav", 30);
    EXPECT_EQ(recorders[0]->Init(&b, sizeof b), STATUS_NOT_IMPLEMENTED) << "another recorder's block";
    EXPECT_EQ(recorders[2]->Init(&b, sizeof b), STATUS_UNSUCCESSFUL) << "no converter for 44.1 kHz";
    EXPECT_FALSE(static_cast<CVoiceRecorder*>(recorders[2])->IsOpen());
    for (WCHAR& c : b.Path)
        c = u'x';
    // A rate that has a converter, so that the missing terminator is what gets the block refused.
    b.SampleRate = 8000;
    EXPECT_EQ(recorders[2]->Init(&b, sizeof b), STATUS_INVALID_PARAMETER) << "a path without its end";
    b.Command = 2;
    EXPECT_EQ(recorders[2]->GetParam(&b, sizeof b), STATUS_NOT_IMPLEMENTED) << "no file to ask";
    // Command 0 succeeds with no file open and does not look at the path, which still has no
    // terminator.
    b.Command = 0;
    EXPECT_EQ(recorders[2]->Init(&b, sizeof b), STATUS_SUCCESS);
    for (IProcessingNode* p : recorders)
        if (p)
            p->Release();
}

} // namespace
