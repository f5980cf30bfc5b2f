// The device items of the private property set through the client side: speaker configuration and its
// check, the output channel map, S/PDIF, version texts, multi-streaming, the user value, peak levels and the
// voice recorder's selection and path rules.
#include "properties_fixture.h"

#include "SettingNames.h"
#include "WaveDescriptor.h"
#include "PropertySetIds.h"

#include <array>
#include <filesystem>
#include <ksim_io.h>

namespace
{

class DeviceItems : public PropertiesFixture
{
};

SPEAKER_CONFIG_RECORD Speakers(ULONG mode, ULONG config, UCHAR centreBass = 0, UCHAR frontRear = 0,
                               UCHAR headphonesAsRear = 0)
{
    SPEAKER_CONFIG_RECORD r = {};
    r.ListenerMode = mode;
    r.SpeakerConfig = config;
    r.CenterBassXchg = centreBass;
    r.FrontRearXchg = frontRear;
    r.HeadphonesAsRear = headphonesAsRear;
    return r;
}

// The map goes by value: the documented example of both exchanges, and each flag alone on headphones and 5.1.
TEST_F(DeviceItems, ChannelMapFollowsTheExchangeFlags)
{
    Start();
    struct Case
    {
        UCHAR centreBass, sideRear, headphoneLR;
        ULONG config;
        std::array<ULONG, 8> map;
    };
    const Case cases[] = {
        {0, 0, 0, 6, {0, 1, 4, 5, 2, 3, 6, 7}}, {1, 0, 0, 6, {0, 1, 5, 4, 2, 3, 6, 7}},
        {0, 1, 0, 6, {0, 1, 4, 5, 6, 7, 2, 3}}, {1, 1, 0, 6, {0, 1, 5, 4, 6, 7, 2, 3}},
        {0, 0, 1, 6, {0, 1, 4, 5, 2, 3, 6, 7}}, {0, 0, 1, 1, {1, 0, 4, 5, 2, 3, 6, 7}},
        {1, 1, 1, 1, {1, 0, 5, 4, 6, 7, 2, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << int(c.centreBass) << int(c.sideRear) << int(c.headphoneLR) << " config " << c.config);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, Speakers(1, c.config, c.centreBass)),
                  STATUS_SUCCESS);
        OUTPUT_ROUTING_RECORD routing = {};
        routing.HeadphoneLRXchg = c.headphoneLR;
        routing.SideRearXchg = c.sideRear;
        routing.HeadphoneMuteRear = 1;
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_OUTPUT_ROUTING, routing), STATUS_SUCCESS);
        std::array<ULONG, 8> map = {};
        Miniport()->BuildChannelMap(map.data());
        EXPECT_EQ(map, c.map);
        OUTPUT_ROUTING_RECORD back = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_OUTPUT_ROUTING, &back), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(&back, &routing, sizeof(back)), 0);
    }
}

// The apply item's check: listener mode x configuration x the device's lines x the disable bits. It never
// changes the configuration.
TEST_F(DeviceItems, TheApplyItemChecksWithoutChanging)
{
    struct Case
    {
        const char* profile; // t4a0-315: surround, centre/LFE and back lines; t4d0-116: none of them
        UCHAR disableSonvia, disableComm;
        ULONG mode, config;
        UCHAR headphonesAsRear;
        NTSTATUS expected;
    };
    const NTSTATUS OK = STATUS_SUCCESS, NO = STATUS_INVALID_PARAMETER;
    const Case cases[] = {
        {"t4a0-315", 0x30, 0x30, 1, 4, 0, OK},       {"t4a0-315", 0x30, 0x30, 1, 4, 1, NO},
        {"t4a0-315", 0x30, 0x30, 1, 6, 0, OK},       {"t4a0-315", 0x30, 0x30, 1, 7, 0, OK},
        {"t4a0-315", 0x30, 0x30, 1, 19, 0, NO},      {"t4a0-315", 0x30, 0x30, 1, 20, 0, NO},
        {"t4a0-315", 0x00, 0x30, 1, 19, 0, OK},      {"t4a0-315", 0x30, 0x00, 0, 20, 0, OK},
        {"t4a0-315", 0x02, 0x00, 1, 4, 0, NO},       {"t4a0-315", 0x02, 0x00, 0, 4, 0, OK},
        {"t4a0-315", 0xFF, 0xFF, 2, 7, 0, OK},       {"t4a0-315", 0x30, 0x30, 1, 8, 0, NO},
        {"t4a0-315", 0x30, 0x30, 1, 0x10006, 0, OK}, {"t4d0-116", 0x30, 0x30, 1, 6, 0, NO},
        {"t4d0-116", 0x30, 0x30, 1, 3, 0, NO},       {"t4d0-116", 0x30, 0x30, 1, 1, 0, OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.profile << " mode " << c.mode << " config " << c.config);
        KsimRegCreateKey(kSettingsKey);
        KsimRegSetValue(kSettingsKey, u"DisableSonviaSpk", REG_BINARY, &c.disableSonvia, 1);
        KsimRegSetValue(kSettingsKey, u"DisableCommSpk", REG_BINARY, &c.disableComm, 1);
        Start(c.profile);
        SPEAKER_CONFIG_RECORD before = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, &before), STATUS_SUCCESS);
        EXPECT_EQ(Set(KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG,
                      Speakers(c.mode, c.config, 0, 0, c.headphonesAsRear)),
                  c.expected);
        SPEAKER_CONFIG_RECORD after = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, &after), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof(after)), 0);
        Stop();
    }
}

TEST_F(DeviceItems, SpeakerConfigurationReportsAndKeepsItsFixedBytes)
{
    Start();
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, Speakers(1, 6, 1, 1, 1)), STATUS_SUCCESS);
    SPEAKER_CONFIG_RECORD r = {};
    ULONG cb = 0;
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, &r, &cb), STATUS_SUCCESS);
    EXPECT_EQ(cb, 12u);
    EXPECT_EQ(r.SpeakerConfig, 6u);
    EXPECT_EQ(r.CenterBassXchg, 1);
    EXPECT_EQ(r.FrontRearXchg, 0xFF) << "byte 9 reads 0xFF";
    EXPECT_EQ(r.HeadphonesAsRear, 1);
    EXPECT_EQ(MiniportProbe(Miniport()).SpeakerConfig().FrontRearXchg, 0)
        << "the set cannot change FrontRearXchg";

    // The values already held: nothing is written.
    KsimRegDeleteValue(kSettingsKey, u"SpeakerConfig");
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, Speakers(1, 6, 1, 0, 1)), STATUS_SUCCESS);
    ULONG stored = 0;
    EXPECT_FALSE(Stored(u"SpeakerConfig", &stored, 4));
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, Speakers(1, 4)), STATUS_SUCCESS);
    ASSERT_TRUE(Stored(u"SpeakerConfig", &stored, 4));
    EXPECT_EQ(stored, 4u);

    // A geometry byte in bits 16-23 is no part of the code: 5.1 still counts six peaks.
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, Speakers(1, 0x00120006)), STATUS_SUCCESS);
    PEAK_LEVELS_RECORD peaks = {};
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_PEAK_LEVELS, &peaks), STATUS_SUCCESS);
    EXPECT_EQ(peaks.Count, 6u);
}

TEST_F(DeviceItems, HiddenCentreBassExchangeReadsAsUnknownAndCannotBeSet)
{
    Store(u"HideCenterBass", 1);
    Start();
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, Speakers(1, 6, 1)), STATUS_SUCCESS);
    SPEAKER_CONFIG_RECORD r = {};
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.CenterBassXchg, 0xFF);
    EXPECT_EQ(MiniportProbe(Miniport()).SpeakerConfig().CenterBassXchg, 0);
}

TEST_F(DeviceItems, SpdifModesAndTheStoredMode)
{
    Store(u"SpDigitalOut", 3); // no mode: the start keeps the preset
    Start();
    SPDIF_OUTPUT_RECORD r = {};
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_SPDIF_OUTPUT, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.Bytes[0], SPDIF_MODE_48000);
    EXPECT_EQ(r.Bytes[5], 0xFF);
    EXPECT_EQ(r.Bytes[9], 0xFF);
    EXPECT_EQ(r.Bytes[1], 0xFF & ~(SPDIF_MODE_48000 | SPDIF_MODE_44100 | SPDIF_MODE_AC3 | SPDIF_MODE_DTS));

    SPDIF_OUTPUT_RECORD set = {};
    set.Bytes[0] = 3;
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_SPDIF_OUTPUT, set), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_SPDIF_OUTPUT, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.Bytes[0], SPDIF_MODE_48000) << "the refused mode left the mode as it was";
    set.Bytes[0] = 0;
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_SPDIF_OUTPUT, set), STATUS_SUCCESS);
    ULONG stored = 0xFF;
    ASSERT_TRUE(Stored(u"SpDigitalOut", &stored, 4));
    EXPECT_EQ(stored, 0u);
    Stop();

    // Without the S/PDIF line the item is not there.
    Start("t4a0alt-440");
    if (!MiniportProbe(Miniport()).UsbAudioDevice()->IsLineEnabled(0, 12))
    {
        EXPECT_EQ(Get(KSPROPERTY_SETTINGS_SPDIF_OUTPUT, &r), STATUS_INVALID_PARAMETER);
    }
}

// Each version item against the extended-function bit it needs ("HideExtendFunction" clears bits).
TEST_F(DeviceItems, VersionItemsFollowTheFunctionMask)
{
    struct Case
    {
        ULONG item;
        ULONG bit; // 0: always there
        const char* text;
    };
    const Case cases[] = {{1, 0, "5.12.01.0101 (Lib v73)"},
                          {2, 0x08, nullptr},
                          {3, 0x04, nullptr},
                          {4, 0x01, "1.0.2"},
                          {5, 0x02, nullptr},
                          {7, 0x40, nullptr},
                          {8, 0x20, "1.00.22"},
                          {9, 0, "HVPHONE.SYS"}};
    // The full-feature product has every bit; the plain one (AC-3, DTS, upmixer) with the upmixer hidden
    // keeps only DTS.
    const struct
    {
        bool fullFeature;
        ULONG hide, mask;
    } devices[] = {{true, 0, 0x6F}, {false, 0x41, 0x20}};
    for (const auto& d : devices)
    {
        m_HardwareId = d.fullFeature ? kFullFeatureId : hvsim::HandsetHardwareId();
        Store(u"HideExtendFunction", d.hide);
        Start();
        ASSERT_EQ(MiniportProbe(Miniport()).FunctionInfo().ExtendedFunctionMask, d.mask);
        const ULONG hide = ~d.mask;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "item " << c.item << " mask " << d.mask);
            ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VERSION_INFO, VERSION_INFO_RECORD{c.item, {}}), STATUS_SUCCESS);
            VERSION_INFO_RECORD r = {};
            ULONG cb = 0xFF;
            const NTSTATUS s = Get(KSPROPERTY_SETTINGS_VERSION_INFO, &r, &cb);
            if (c.bit && (hide & c.bit))
            {
                EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
                EXPECT_EQ(cb, 0u);
                continue;
            }
            ASSERT_EQ(s, STATUS_SUCCESS);
            EXPECT_EQ(cb, 68u);
            if (c.text)
            {
                EXPECT_STREQ(reinterpret_cast<const char*>(r.Data), c.text);
            }
        }
        for (ULONG item : {0u, 6u, 10u})
        {
            ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VERSION_INFO, VERSION_INFO_RECORD{item, {}}), STATUS_SUCCESS);
            VERSION_INFO_RECORD r = {};
            EXPECT_EQ(Get(KSPROPERTY_SETTINGS_VERSION_INFO, &r), STATUS_INVALID_PARAMETER) << "item " << item;
        }
        Stop();
    }
}

TEST_F(DeviceItems, MultiStreamingNeedsAMaximumOfTwoDevices)
{
    Start();
    MULTI_STREAMING_RECORD r = {1};
    EXPECT_EQ(Get(KSPROPERTY_SETTINGS_MULTI_STREAMING, &r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_MULTI_STREAMING, r), STATUS_INVALID_PARAMETER);
    Store(u"MaximumDevice", 2);
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_MULTI_STREAMING, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.Value, 0u);
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_MULTI_STREAMING, MULTI_STREAMING_RECORD{7}), STATUS_SUCCESS);
    ULONG stored = 0;
    ASSERT_TRUE(Stored(u"MultiStreaming", &stored, 4));
    EXPECT_EQ(stored, 1u);
}

// The user value's text is copied bounded: a text without its terminator in 256 bytes, or longer than 250
// characters, names nothing.
TEST_F(DeviceItems, UserValueNamesAreBounded)
{
    Store(u"User_Colour", 42);
    Start();
    USER_VALUE_RECORD r = {};
    std::strcpy(r.Text, "Colour");
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_USER_VALUE, r), STATUS_SUCCESS);
    USER_VALUE_RECORD answer = {};
    ULONG cb = 0;
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_USER_VALUE, &answer, &cb), STATUS_SUCCESS);
    EXPECT_EQ(cb, 260u);
    EXPECT_EQ(answer.Value, 42u);

    USER_VALUE_RECORD longText = {};
    std::memset(longText.Text, 'a', sizeof(longText.Text));
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_USER_VALUE, longText), STATUS_INVALID_PARAMETER);
    longText.Text[251] = 0;
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_USER_VALUE, longText), STATUS_INVALID_PARAMETER);
    longText.Text[250] = 0;
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_USER_VALUE, longText), STATUS_SUCCESS);
    // That name has no value: the get fails and answers nothing.
    cb = 0xFF;
    EXPECT_FALSE(NT_SUCCESS(Get(KSPROPERTY_SETTINGS_USER_VALUE, &answer, &cb)));
    EXPECT_EQ(cb, 0u);
}

// The recorder get answers from the recorder the stored selection names, not the one its own buffer names;
// a path is taken only as "\??\X:\..." ending within its 256 characters and without "..".
TEST_F(DeviceItems, RecorderSelectionAndPathRules)
{
    Store(u"VmPlayback", 1); // only recorder 1 exists
    Start();
    auto block = [](ULONG command, ULONG recorder, const char16_t* path) {
        VOICE_RECORDER_BLOCK b = {};
        b.Command = command;
        b.Recorder = recorder;
        b.SampleRate = 48000;
        b.Channels = 2;
        for (ULONG i = 0; path && path[i] && i < VOICE_RECORDER_PATH_CHARS; i++)
            b.Path[i] = path[i];
        return b;
    };
    VOICE_RECORDER_BLOCK get = block(0, 0, nullptr);
    // Selected recorder 0, which does not exist: refused, whatever the get's own buffer names.
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, block(2, 0, nullptr)), STATUS_SUCCESS);
    get.Recorder = 1;
    EXPECT_EQ(Get(KSPROPERTY_SETTINGS_VOICE_RECORDER, &get), STATUS_INVALID_PARAMETER);
    // Selected recorder 1: it answers (it has no open file), also when the get names recorder 0.
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, block(2, 1, nullptr)), STATUS_SUCCESS);
    get.Recorder = 0;
    EXPECT_EQ(Get(KSPROPERTY_SETTINGS_VOICE_RECORDER, &get), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, block(2, 3, nullptr)), STATUS_INVALID_PARAMETER);

    VOICE_RECORDER_BLOCK unterminated = block(1, 1, nullptr);
    for (WCHAR& c : unterminated.Path)
        c = u'a';
    std::memcpy(unterminated.Path, u"\\??\\C:\\", 14);
    const VOICE_RECORDER_BLOCK refused[] = {
        block(1, 1, u"C:\\rec.wav"),
        block(1, 1, u"\\SystemRoot\\rec.wav"),
        block(1, 1, u"\\??\\C:\\music\\..\\..\\Windows\\rec.wav"),
        block(1, 1, u"\\??\\C:\\.."),
        block(1, 1, u"\\??\\C:\\a*b.wav"),
        block(1, 1, u"\\??\\UNC\\server\\share\\rec.wav"),
        block(1, 1, u""),
        unterminated,
    };
    for (const VOICE_RECORDER_BLOCK& b : refused)
    {
        EXPECT_EQ(Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, b), STATUS_INVALID_PARAMETER);
    }
    // A path of the allowed form reaches the recorder (which opens in the caller's context).
    EXPECT_NE(Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, block(1, 1, u"\\??\\C:\\music\\..rec.wav")),
              STATUS_INVALID_PARAMETER);
    // Nothing was created.
    const std::filesystem::path sandbox = KsimGetSandboxRoot();
    size_t files = 0;
    if (std::filesystem::exists(sandbox))
        for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox))
            files += e.is_regular_file() && e.path().extension() == ".wav";
    EXPECT_EQ(files, 0u);
}

} // namespace

namespace
{

// The recorder opens in the caller's context with the caller's access: a file the calling process may only
// read is not created, one it may write gets the recording.
TEST_F(DeviceItems, RecorderFilesOpenWithTheCallersAccess)
{
    Store(u"VmRecord", 1);
    Start();
    KsimSetUserFileAccess(u"\\??\\C:\\locked.wav", GENERIC_READ);
    PEPROCESS process = KsimCreateUserProcess();
    KsimAttachProcess(process);
    auto open = [&](const char16_t* path) {
        VOICE_RECORDER_BLOCK b = {};
        b.Command = 1;
        b.Recorder = 0;
        b.SampleRate = 48000;
        b.Channels = 2;
        for (ULONG i = 0; path[i]; i++)
            b.Path[i] = path[i];
        return Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, b);
    };
    EXPECT_EQ(open(u"\\??\\C:\\locked.wav"), STATUS_ACCESS_DENIED);
    EXPECT_EQ(open(u"\\??\\C:\\rec.wav"), STATUS_SUCCESS);
    VOICE_RECORDER_BLOCK close = {};
    close.Recorder = 0;
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, close), STATUS_SUCCESS);
    KsimAttachProcess(nullptr);
    KsimDeleteUserProcess(process);
    char host[512];
    ASSERT_TRUE(KsimSandboxPath(u"\\??\\C:\\locked.wav", host, sizeof(host)));
    EXPECT_FALSE(std::filesystem::exists(host));
    ASSERT_TRUE(KsimSandboxPath(u"\\??\\C:\\rec.wav", host, sizeof(host)));
    EXPECT_TRUE(std::filesystem::exists(host));
}

} // namespace

// A speaker change rebuilds the engine's graph, and with it the environment chain of a 3D client's EAX 2.0
// environment: its parameters are derived again in floating point, which the kernel allows only inside a
// save (the fixture's teardown fails on a use outside one).
TEST_F(DeviceItems, SpeakerChangeAfterAnEaxEnvironmentKeepsTheFloatingPointRules)
{
    Start("t4a0-315");
    // A 3D client: its first 3D request comes before it plays.
    KSDATAFORMAT_WAVEFORMATEX format = {};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.WaveFormatEx = {WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
    format.DataFormat.SampleSize = 2;
    ASSERT_EQ(pcsim::OpenPin(m_Fdo, "AA_Wave", FirstPcmRenderPin(m_Fdo), &format.DataFormat, &m_Pin),
              STATUS_SUCCESS);
    const ULONG node = FindWaveNode(MiniportProbe(Miniport()).Wave(), WAVE_NODE_3D);
    ASSERT_NE(node, ~0u);
    auto Node = [&](const GUID& set, ULONG id, void* value, ULONG cb) {
        ULONG instance = 0, got = 0;
        return pcsim::Property(m_Fdo, "AA_Wave", m_Pin, set, id, KSPROPERTY_TYPE_SET, node, &instance,
                               sizeof(instance), value, cb, &got);
    };
    float position[3] = {1.0f, 0.0f, 2.0f};
    ASSERT_EQ(Node(KSPROPSETID_DirectSound3DBuffer, 1, position, sizeof(position)), STATUS_SUCCESS);
    LONG environment = 5;
    ASSERT_EQ(Node(DSPROPSETID_Eax20Listener, 11, &environment, sizeof(environment)), STATUS_SUCCESS);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (ULONG config : {6u, 4u, 1u})
    {
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, Speakers(1, config)), STATUS_SUCCESS) << config;
    }
    EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
}

namespace
{

// The block's channel count is a 32-bit word: a count the recorder cannot take as it stands is refused, with
// no file, and never cut to its low half.
TEST_F(DeviceItems, RecordingChannelCountsAreTakenWhole)
{
    Store(u"VmRecord", 1);
    Start();
    const struct
    {
        ULONG channels;
        NTSTATUS status;
    } rows[] = {
        {2, STATUS_SUCCESS},
        {1, STATUS_SUCCESS},
        {65538, STATUS_INVALID_PARAMETER}, // not 2
        {0x10001, STATUS_INVALID_PARAMETER},
        {0xFFFF0002, STATUS_INVALID_PARAMETER},
        {3, STATUS_UNSUCCESSFUL}, // a format the recorders do not convert
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.channels);
        const char16_t path[] = u"\\??\\C:\\chan.wav";
        char host[512];
        ASSERT_TRUE(KsimSandboxPath(path, host, sizeof(host)));
        std::filesystem::remove(host);
        VOICE_RECORDER_BLOCK b = {};
        b.Command = 1;
        b.Recorder = 0;
        b.SampleRate = 48000;
        b.Channels = r.channels;
        std::memcpy(b.Path, path, sizeof(path));
        EXPECT_EQ(Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, b), r.status);
        VOICE_RECORDER_BLOCK close = {};
        close.Recorder = 0;
        EXPECT_EQ(Set(KSPROPERTY_SETTINGS_VOICE_RECORDER, close), STATUS_SUCCESS);
        EXPECT_EQ(std::filesystem::exists(host), NT_SUCCESS(r.status));
    }
}

} // namespace
