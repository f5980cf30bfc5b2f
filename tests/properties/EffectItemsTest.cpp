// The effect items through the client side: what reaches the engine's feature interfaces (recording doubles
// for the reverb and the speaker geometry), the rules of each body, and every item set on a running device
// reaching the engine, surviving a restart of the device and reading back.
// The engine's own header first: the miniport's header defines EQ_BANDS as a macro.
#include "SoundEngine.h"

#include "properties_fixture.h"

#include "SettingNames.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

// Records the calls that reach it; stands in for the engine's interface on the miniport.
template <class I> struct Recorder : I
{
    // The doubles live on the test's stack, so the reference count is a constant 1 and Release
    // deletes nothing, however often the miniport calls it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Refuses every interface without writing the out pointer, so a caller has to go by the
    // result.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
};

// Keeps the arguments of SetEnvironment in call order, so a test can tell how often the reverb was
// set and from which preset row.
struct ReverbRecorder : Recorder<IGlobalReverb>
{
    struct Call
    {
        // The pointer itself is kept, not a copy of the values: the test compares it with the
        // address of a row in g_aaGlobalReverbPresets, which also proves which table was used.
        const GlobalReverbParams* params;
        ULONG flags;
    };
    std::vector<Call> calls;
    HRESULT STDMETHODCALLTYPE SetEnvironment(const GlobalReverbParams* p, ULONG f) override
    {
        calls.push_back({p, f});
        return S_OK;
    }
    // Accepted but not recorded, so the size of calls counts SetEnvironment alone.
    HRESULT STDMETHODCALLTYPE SetPair(LONG, LONG) override { return S_OK; }
};

// Records speaker positions only; the other calls succeed without a trace, so an empty list means
// that no position was sent, not that the interface was left alone.
struct GeometryRecorder : Recorder<ISpeakerGeometry>
{
    struct Position
    {
        ULONG speaker;
        float x, y, z;
    };
    std::vector<Position> positions;
    HRESULT STDMETHODCALLTYPE SetGeometryEnable(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSpeakerPosition(ULONG s, float x, float y, float z) override
    {
        positions.push_back({s, x, y, z});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetReferenceDistance(float) override { return S_OK; }
    // The gain is written even here, so the caller does not go on with an unset value after S_OK.
    HRESULT STDMETHODCALLTYPE GetSpeakerGain(ULONG, LONG* p) override
    {
        *p = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return S_OK; }
};

// Swaps an interface pointer of the miniport for a double for the life of the scope.
template <class I> struct Swap
{
    // The slot is a reference to the miniport's own pointer, and the old pointer is saved before
    // the body overwrites it. No reference is taken or dropped on either one. The double has to be
    // declared before the Swap: locals are destroyed in reverse order, so the real interface is
    // back in place before the double goes away.
    Swap(I*& slot, I* double_) : slot(slot), saved(slot) { slot = double_; }
    ~Swap() { slot = saved; }
    I*& slot;
    I* saved;
};

// Builds a record whose Data begins with three floats, copied as raw bytes; Data beyond them stays
// zero. The index picks the target: in these tests 2 and 4 are speakers and 9 is the head.
VIRTUAL_3D_RECORD Geometry(LONG index, LONG sub, float x = 0, float y = 0, float z = 0)
{
    VIRTUAL_3D_RECORD r = {index, sub, {}};
    const float v[3] = {x, y, z};
    std::memcpy(r.Data, v, sizeof(v));
    return r;
}

class EffectItems : public PropertiesFixture
{
  protected:
    // Asks the miniport anew at each call, so a test that restarts the device gets the engine the
    // miniport holds then. A pointer kept across the restart would not follow it.
    CSoundEngine* Engine() { return static_cast<CSoundEngine*>(MiniportProbe(Miniport()).Engine()); }
};

// Environment x room size -> what reaches SetEnvironment: a preset row with its values, or the "off" row
// without; a negative environment is off, and a room size outside the three tables is refused.
TEST_F(EffectItems, ReverbEnvironmentAndRoomSizeSelectTheRow)
{
    Start();
    ReverbRecorder reverb;
    Swap<IGlobalReverb> swap(MiniportProbe(Miniport()).GlobalReverb(), &reverb);
    // Table 0 holds the medium decays, 1 the large and 2 the small ones, so the room size is not
    // the table index: room size 2 with environment 7 has to give row 7 of table 1.
    const ULONG kTable[3] = {2, 0, 1}; // room size 0, 1, 2 -> table
    for (LONG room : {0, 1, 2, 3})
    {
        // The values sit on both sides of each limit: 0 and 27 are the first and last preset,
        // while -1, 28 and 29 all mean off.
        for (LONG environment : {-1, 0, 27, 28, 29, 5})
        {
            SCOPED_TRACE(testing::Message() << "environment " << environment << " room " << room);
            // From a known other state, so the set is a change.
            ASSERT_EQ(Set(KSPROPERTY_SETTINGS_REVERB, REVERB_RECORD{3, room == 1 ? 0 : 1}), STATUS_SUCCESS);
            // Drops the call made by the preparing set, so that the count of one below belongs to
            // the set under test.
            reverb.calls.clear();
            const NTSTATUS s = Set(KSPROPERTY_SETTINGS_REVERB, REVERB_RECORD{environment, room});
            // The refusal has to come before the engine is reached, whatever the environment is,
            // so no call may have been recorded.
            if (room == 3)
            {
                EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
                EXPECT_TRUE(reverb.calls.empty());
                continue;
            }
            ASSERT_EQ(s, STATUS_SUCCESS);
            ASSERT_EQ(reverb.calls.size(), 1u);
            // Environment 0 and the off cases both point at row 0; only the flags tell them apart.
            // With room size 2, environment 27 gives row 27 of table 1 with the flag, 29 gives row
            // 0 of table 1 with flags 0, and 0 gives that same row 0 with the flag.
            const bool preset = environment >= 0 && environment < 28;
            EXPECT_EQ(reverb.calls[0].params,
                      &g_aaGlobalReverbPresets[kTable[room]][preset ? environment : 0]);
            EXPECT_EQ(reverb.calls[0].flags, preset ? ULONG(GLOBAL_REVERB_VALUES_GIVEN) : 0u);
            REVERB_RECORD back = {};
            ASSERT_EQ(Get(KSPROPERTY_SETTINGS_REVERB, &back), STATUS_SUCCESS);
            // Only negative values are folded to 28. An environment of 29 is off as well, but
            // reads back as 29.
            EXPECT_EQ(back.Environment, environment < 0 ? 28 : environment);
            EXPECT_EQ(back.RoomSize, room);
        }
    }
    // Off to off with another room size: stored and written, the engine untouched.
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_REVERB, REVERB_RECORD{28, 1}), STATUS_SUCCESS);
    reverb.calls.clear();
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_REVERB, REVERB_RECORD{28, 2}), STATUS_SUCCESS);
    EXPECT_TRUE(reverb.calls.empty());
    // The eight-byte GlobalReverb value holds the environment and then the room size. The room
    // size is also stored on its own as RoomSize, which is read into the first element below.
    LONG stored[2] = {};
    ASSERT_TRUE(Stored(u"GlobalReverb", stored, 8));
    EXPECT_EQ(stored[0], 28);
    EXPECT_EQ(stored[1], 2);
    ASSERT_TRUE(Stored(u"RoomSize", stored, 4));
    EXPECT_EQ(stored[0], 2);
}

// The given rows of the three tables, and the scaling of the derived ones (twice and half the decay).
TEST_F(EffectItems, ReverbPresetTablesKeepTheirGivenRows)
{
    // Row 0 is the same in all three tables, and the comparison is byte for byte, so a preset
    // changed even in its last digit fails here.
    const GlobalReverbParams off = {-10000, -10000, 0.0f,   0.1f, 0.5f, -10000,
                                    0.02f,  -10000, 0.001f, 100,  100,  5000};
    // In table order: medium, large, small. These rows are given, not scaled: the decay of 1.49
    // goes with 3.246 and 0.755, not with exactly 2.98 and 0.745. That is why the scaling loop
    // below starts at row 2.
    const GlobalReverbParams generic[3] = {
        {-1000, -100, 0.0f, 1.49f, 0.83f, -1479, 0.02f, 200, 0.03f, 100, 100, 5000},
        {-1000, -100, 0.0f, 3.246f, 0.83f, -2155, 0.044f, -476, 0.065f, 100, 100, 5000},
        {-1000, -100, 0.0f, 0.755f, 0.83f, -889, 0.01f, 790, 0.015f, 100, 100, 5000},
    };
    for (ULONG t = 0; t < 3; t++)
    {
        EXPECT_EQ(std::memcmp(&g_aaGlobalReverbPresets[t][0], &off, sizeof(off)), 0) << "table " << t;
        EXPECT_EQ(std::memcmp(&g_aaGlobalReverbPresets[t][1], &generic[t], sizeof(off)), 0) << "table " << t;
    }
    for (ULONG row = 2; row < GLOBAL_REVERB_PRESETS; row++)
    {
        // The bounds leave room for rounding and for a limit on long decays. A medium decay of 2.0
        // needs a large one above 3.8 and a small one below 1.11; for a medium decay of 12.0 the
        // large one only has to exceed 19.9, as 22.8 would be beyond that limit.
        const float medium = g_aaGlobalReverbPresets[0][row].DecayTime;
        const float large = g_aaGlobalReverbPresets[1][row].DecayTime;
        const float small = g_aaGlobalReverbPresets[2][row].DecayTime;
        EXPECT_GT(large, std::min(medium * 1.9f, 19.9f)) << "row " << row;
        EXPECT_LT(small, medium * 0.55f + 0.01f) << "row " << row;
        // The added 1 lets the large room's level equal the medium one, but not rise a whole unit
        // above it.
        EXPECT_LT(g_aaGlobalReverbPresets[1][row].Reverb, g_aaGlobalReverbPresets[0][row].Reverb + 1) << row;
    }
}

TEST_F(EffectItems, MovingTheHeadResendsEverySpeakerRelativeToIt)
{
    Start();
    GeometryRecorder geometry;
    Swap<ISpeakerGeometry> swap(MiniportProbe(Miniport()).SpeakerGeometry(), &geometry);
    // Gives speaker 2 a known place first, so that one result can be checked below as a plain
    // number as well as by the formula. The clear then drops what this set sent.
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, Geometry(2, 0, 0.0f, 0.5f, 1.0f)), STATUS_SUCCESS);
    geometry.positions.clear();
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, Geometry(9, 0, 0.25f, 0.0f, -0.5f)), STATUS_SUCCESS);
    ASSERT_EQ(geometry.positions.size(), 8u);
    for (ULONG i = 0; i < 8; i++)
    {
        // The miniport keeps the speaker positions as they were set and subtracts the head only in
        // what it sends. Speaker 2 at z 1.0 with the head at z -0.5 is sent as 1.0 + 0.5 = 1.5.
        // Writing the difference back to the kept position would add up with each move of the
        // head.
        const VSPEAKER_POSITION& s = MiniportProbe(Miniport()).SpeakerPosition(i);
        EXPECT_EQ(geometry.positions[i].speaker, i);
        EXPECT_FLOAT_EQ(geometry.positions[i].x, s.X - 0.25f);
        EXPECT_FLOAT_EQ(geometry.positions[i].y, s.Y);
        EXPECT_FLOAT_EQ(geometry.positions[i].z, s.Z + 0.5f);
    }
    EXPECT_FLOAT_EQ(geometry.positions[2].z, 1.5f);
    HEAD_POSITION head = {};
    ASSERT_TRUE(Stored(u"HeadPos", &head, sizeof(head)));
    EXPECT_FLOAT_EQ(head.X, 0.25f);

    // The communication listener takes no geometry, and a position that is no number reaches nothing.
    geometry.positions.clear();
    const float nan = std::nanf("");
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, Geometry(0, 0, nan, 0, 0)), STATUS_INVALID_PARAMETER);
    // Listener mode 0 is the communication listener. The change of mode itself is expected to
    // succeed, and the two geometry sets after it, one for a speaker and one for the head, are
    // refused.
    SPEAKER_CONFIG_RECORD comm = {};
    comm.ListenerMode = 0;
    comm.SpeakerConfig = 4;
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, comm), STATUS_SUCCESS);
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, Geometry(0, 0, 1, 1, 1)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, Geometry(9, 0, 1, 1, 1)), STATUS_INVALID_PARAMETER);
    // Covers the three refused sets and the change of mode alike: none of them sent a position.
    // The head is checked too, as a refused set must not leave its value of 1 behind in the
    // miniport.
    EXPECT_TRUE(geometry.positions.empty());
    EXPECT_FLOAT_EQ(MiniportProbe(Miniport()).HeadPosition().X, 0.25f);
}

TEST_F(EffectItems, KaraokeNeedsItsSupportSwitch)
{
    Store(u"KaraokeSupport", 0);
    Start();
    // The record itself is valid: the restart test sets the same one with KaraokeSupport at 1 and
    // succeeds. The refusal therefore comes from the switch, for the get as well as for the set.
    KARAOKE_RECORD r = {0, 1};
    EXPECT_EQ(Set(KSPROPERTY_SETTINGS_KARAOKE, r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Get(KSPROPERTY_SETTINGS_KARAOKE, &r), STATUS_UNSUCCESSFUL);
}

TEST_F(EffectItems, StartDefaultsReachTheEngine)
{
    Start();
    // No stored bass values: 120 Hz; no stored matrix block: {0, 2, 7, 3, 0}.
    EXPECT_EQ(Engine()->Settings()->GetBassCornerFrequency(), 120u);
    BASS_MANAGEMENT_RECORD bass = {};
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_BASS_MANAGEMENT, &bass), STATUS_SUCCESS);
    EXPECT_EQ(bass.BassCornerFrequency, 120u);
    EXPECT_EQ(bass.One, 1u);
    MatrixDecoderParams matrix = {};
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_MATRIX_DECODER, &matrix), STATUS_SUCCESS);
    EXPECT_EQ(matrix.Mode, 2u);
    EXPECT_EQ(matrix.ControlA, 7u);
    // The default is checked twice, as the item reports it and as the engine holds it, because the
    // two could differ if the start filled only one of them.
    VIRTUALIZER_RECORD v = {};
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.Value, 5u);
    EXPECT_EQ(Engine()->Settings()->GetVirtualSpeakerMode(), 5u);
    // A block the engine refuses is kept and written all the same.
    MatrixDecoderParams odd = {1, 77, 0, 0, 0};
    // Success here does not mean that the engine took the block; the stored value read below shows
    // only that it was kept.
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_MATRIX_DECODER, odd), STATUS_SUCCESS);
    ASSERT_TRUE(Stored(u"Pl2xParam", &matrix, sizeof(matrix)));
    EXPECT_EQ(matrix.Mode, 77u);
}

// Every item set on a running device reaches the engine, is restored by the next start and reads back.
TEST_F(EffectItems, SettingsReachTheEngineSurviveARestartAndReadBack)
{
    // Without this the karaoke sets in setAll would fail with STATUS_UNSUCCESSFUL.
    Store(u"KaraokeSupport", 1);
    Start();
    // A stream comes before the sets, so that they act on an engine already at work and not only
    // on values picked up at the next start.
    RunRenderStream();

    SPEAKER_CONFIG_RECORD speakers = {};
    speakers.ListenerMode = 1;
    speakers.SpeakerConfig = 6;
    speakers.CenterBassXchg = 1;
    OUTPUT_ROUTING_RECORD routing = {};
    routing.SideRearXchg = 1;
    routing.MuteSubwoofer = 1;
    routing.HeadphoneMuteRear = 1;
    const float distance = 0.75f;
    VIRTUAL_3D_RECORD reference = {8, 4, {}};
    std::memcpy(reference.Data, &distance, 4);
    const MatrixDecoderParams matrix = {1, 2, 5, 3, 0};
    const BASS_MANAGEMENT_RECORD bass = {1, 0, 80, 0, 0x30000};

    // An ASSERT inside a lambda leaves only that lambda, which must return void for it to compile.
    // After a failed set the rest of setAll is skipped, but the checks still run and report their
    // own failures.
    auto setAll = [&] {
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, speakers), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_OUTPUT_ROUTING, routing), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_REVERB, REVERB_RECORD{7, 2}), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_EQUALIZER, EQUALIZER_RECORD{3, 0x50000}), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_EQUALIZER, EQUALIZER_RECORD{10, 1}), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, VIRTUAL_3D_RECORD{8, 3, {1}}), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, reference), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, Geometry(4, 0, -0.5f, 0.05f, -0.25f)), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_KARAOKE, KARAOKE_RECORD{0, 1}), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_KARAOKE, KARAOKE_RECORD{2, -3}), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_KARAOKE, KARAOKE_RECORD{4, 60}), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_MATRIX_DECODER, matrix), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER, VIRTUALIZER_RECORD{1, {}, 2}),
                  STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER, VIRTUALIZER_RECORD{1, {}, 3}), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_BASS_MANAGEMENT, bass), STATUS_SUCCESS);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_LEVEL_METER, LEVEL_METER_RECORD{{1}}), STATUS_SUCCESS);
    };
    auto checkEngine = [&](const char* when) {
        SCOPED_TRACE(when);
        CSoundEngine* e = Engine();
        CEngineSettings* s = e->Settings();
        // Room size 2 selects table 1, so the set of environment 7 must have left the decay of row
        // 7 of that table in the engine.
        EXPECT_EQ(e->StoredGlobalParams().DecayTime, g_aaGlobalReverbPresets[1][7].DecayTime);
        EXPECT_EQ(e->GlobalValuesGiven(), ULONG(GLOBAL_REVERB_VALUES_GIVEN));
        EXPECT_EQ(s->GetBandGain(0, 3), 0x50000);
        EXPECT_FLOAT_EQ(s->m_fReferenceDistance, distance);
        EXPECT_EQ(e->KeyShiftLevel(), -3);
        EXPECT_EQ(e->VocalCancelLevel(), 60u);
        MatrixDecoderParams m = {};
        s->GetMatrixParams(&m, 0);
        // The top bit of Enable is masked out, so only the lower 31 bits have to match what was
        // set.
        EXPECT_EQ(m.Enable & 0x7FFFFFFF, 1u);
        EXPECT_EQ(m.ControlA, 5u);
        EXPECT_EQ(s->GetHeadphoneEnable(), 1u);
        EXPECT_EQ(s->GetHeadphoneRoom(), 2u);
        EXPECT_EQ(s->GetVirtualSpeakerEnable(), 1u);
        EXPECT_EQ(s->GetVirtualSpeakerMode(), 3u);
        ULONG mode = 0, second = 0;
        s->GetBassManagement(&mode, &second);
        EXPECT_EQ(mode, 1u);
        EXPECT_EQ(s->GetBassCornerFrequency(), 80u);
        EXPECT_EQ(s->m_ulSilenceLfe, 1u);
    };
    auto checkReadBack = [&](const char* when) {
        SCOPED_TRACE(when);
        SPEAKER_CONFIG_RECORD sc = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, &sc), STATUS_SUCCESS);
        EXPECT_EQ(sc.SpeakerConfig, 6u);
        EXPECT_EQ(sc.CenterBassXchg, 1);
        OUTPUT_ROUTING_RECORD rr = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_OUTPUT_ROUTING, &rr), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(&rr, &routing, sizeof(rr)), 0);
        std::array<ULONG, 8> map = {};
        Miniport()->BuildChannelMap(map.data());
        // Without exchanges the map is 0, 1, 4, 5, 2, 3, 6, 7. The centre/bass flag turns 4, 5
        // into 5, 4, and the side/rear flag makes the pairs 2, 3 and 6, 7 change places.
        EXPECT_EQ(map, (std::array<ULONG, 8>{0, 1, 5, 4, 6, 7, 2, 3}));
        REVERB_RECORD rv = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_REVERB, &rv), STATUS_SUCCESS);
        EXPECT_EQ(rv.Environment, 7);
        EXPECT_EQ(rv.RoomSize, 2);
        // A set with SETTINGS_SELECT in the index only chooses which band the next get answers
        // for. Its value of 0 is not taken as a gain, or the get would not return 0x50000. The
        // select has to come directly before its get.
        EQUALIZER_RECORD eq = {LONG(SETTINGS_SELECT | 3), 0};
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_EQUALIZER, eq), STATUS_SUCCESS);
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_EQUALIZER, &eq), STATUS_SUCCESS);
        EXPECT_EQ(eq.Value, 0x50000);
        // The same selection for speaker 4: the zero coordinates passed along must not replace the
        // stored ones.
        VIRTUAL_3D_RECORD g = Geometry(LONG(SETTINGS_SELECT | 4), 0);
        ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, g), STATUS_SUCCESS);
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_VIRTUAL_3D, &g), STATUS_SUCCESS);
        float xyz[3];
        std::memcpy(xyz, g.Data, sizeof(xyz));
        EXPECT_FLOAT_EQ(xyz[0], -0.5f);
        EXPECT_FLOAT_EQ(xyz[2], -0.25f);
        // No selecting set is needed here. The last karaoke set was for index 4, yet the get with
        // index 2 in its buffer answers -3, the value set for index 2.
        KARAOKE_RECORD k = {2, 0};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_KARAOKE, &k), STATUS_SUCCESS);
        EXPECT_EQ(k.Value, -3);
        MatrixDecoderParams m = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_MATRIX_DECODER, &m), STATUS_SUCCESS);
        EXPECT_EQ(m.ControlA, 5u);
        VIRTUALIZER_RECORD v = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER, &v), STATUS_SUCCESS);
        EXPECT_EQ(v.Enable, 1);
        EXPECT_EQ(v.Value, 2u);
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER, &v), STATUS_SUCCESS);
        EXPECT_EQ(v.Value, 3u);
        BASS_MANAGEMENT_RECORD b = {};
        ASSERT_EQ(Get(KSPROPERTY_SETTINGS_BASS_MANAGEMENT, &b), STATUS_SUCCESS);
        EXPECT_EQ(b.BassManagement, 1u);
        EXPECT_EQ(b.BassCornerFrequency, 80u);
        EXPECT_EQ(b.BassBasedBLevel, 0x30000);
    };

    setAll();
    // The running engine takes the map for its output channels (centre/LFE and side/rear exchanged).
    const std::vector<ULONG> kMap = {0, 1, 5, 4, 6, 7, 2, 3};
    auto engineMap = [&] {
        // Limited to the eight entries of kMap. At least six channels are expected with the 5.1
        // configuration, and the callers compare only as many entries as there are: for six
        // channels 0, 1, 5, 4, 6, 7. EXPECT is used since ASSERT cannot stand in a lambda that
        // returns a value.
        const ULONG n = std::min<ULONG>(Engine()->OutputChannels(), 8);
        EXPECT_GE(n, 6u);
        return std::vector<ULONG>(Engine()->ChannelOrder(), Engine()->ChannelOrder() + n);
    };
    EXPECT_EQ(engineMap(), std::vector<ULONG>(kMap.begin(), kMap.begin() + engineMap().size()));
    // Checked here and not in checkEngine, so the level meter switch is tested on the running
    // device only and nothing is asserted about it after the restart.
    EXPECT_EQ(Engine()->Settings()->m_ulLevelMeterOn, 1u);
    checkEngine("set on the running device");
    checkReadBack("set on the running device");

    // setAll is not called again, so whatever the checks find now was restored from the stored
    // settings. They run before the next stream, which means that the start alone must have
    // brought the values back.
    Restart();
    checkEngine("after the restart");
    checkReadBack("after the restart");
    // The channel order is compared after a stream has been run, as it was before the restart.
    RunRenderStream();
    EXPECT_EQ(engineMap(), std::vector<ULONG>(kMap.begin(), kMap.begin() + engineMap().size()));
}

} // namespace
