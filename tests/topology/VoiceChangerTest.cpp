// The voice changer's capture client through the whole driver: open exactly while the effect is on and the
// microphone is the record source, whichever of the two changes.
#include "topology_fixture.h"

#include "../support/feature_fakes.h"
#include "../support/miniport_probe.h"
#include "CaptureClient.h"
#include "CaptureProcessorObject.h"
#include "FeatureObjects.h"

namespace
{

using VoiceChangerTest = TopologyFixture;

TEST_F(VoiceChangerTest, TheCaptureClientFollowsTheActiveRuleAndTheRecordSource)
{
    Start();
    ULONG one = 1;
    KsimRegSetValue(kSettingsKey, u"KaraokeSupport", REG_BINARY, &one, 4);
    KsimRegSetValue(kSettingsKey, u"TarvelSupport", REG_BINARY, &one, 4);
    // The engine's voice effect is a recording one; the record selector and the capture path are the
    // driver's.
    FakeFeatureEngine engine;
    FakeMiniportPrivate objects;
    objects.engine = &engine;
    objects.bound[0] = Control(21)->Value[0];
    CCaptureClient* client = CreateCaptureClient(Miniport());
    ASSERT_NE(client, nullptr);
    IProcessingNode* node = nullptr;
    ASSERT_EQ(CreateTarvel(&node, &objects, Miniport()->DeviceObject(), nullptr, client), STATUS_SUCCESS);
    ASSERT_EQ(Miniport()->RegisterNode(21, node, 0), STATUS_SUCCESS);
    CTarvel* tarvel = static_cast<CTarvel*>(node);
    CCaptureProcessor* processor = MiniportProbe(Miniport()).CaptureProcessor();

    struct Case
    {
        ULONG effect, mode, echo, voice, source;
        bool active;
    };
    const Case cases[] = {
        {0, 0, 1, 1, 4, false}, {1, 0, 1, 0, 4, true}, {1, 0, 0, 1, 4, false}, {1, 1, 0, 1, 4, true},
        {1, 1, 1, 0, 4, false}, {1, 0, 1, 0, 1, true}, {1, 0, 1, 0, 8, true},  {1, 0, 1, 0, 4, true},
        {0, 0, 1, 0, 4, false}, {1, 1, 0, 1, 9, true}, {1, 1, 0, 1, 4, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "effect " << c.effect << " mode " << c.mode << " echo " << c.echo
                                        << " voice " << c.voice << " source " << c.source);
        ASSERT_EQ(SetLong(KSPROPERTY_AUDIO_MUX_SOURCE, 21, 0, LONG(c.source)), STATUS_SUCCESS);
        const VOICE_EFFECT_RECORD records[] = {{1, c.mode}, {2, c.echo}, {5, c.voice}, {0, c.effect}};
        for (const VOICE_EFFECT_RECORD& r : records)
            ASSERT_EQ(node->Init(const_cast<VOICE_EFFECT_RECORD*>(&r), sizeof r), STATUS_SUCCESS);
        EXPECT_EQ(bool(tarvel->IsActive()), c.active);
        const bool open = c.active && c.source == 4;
        EXPECT_EQ(bool(tarvel->IsStreamAllocated()), open);
        EXPECT_EQ(processor->Client(0) == static_cast<ICaptureClient*>(client), open);
    }

    // A client that fails to open is not taken as open: the next change opens it.
    VOICE_EFFECT_RECORD off = {0, 0}, on = {0, 1};
    ASSERT_EQ(node->Init(&off, sizeof off), STATUS_SUCCESS);
    KsimPoolFailNth(1);
    ASSERT_EQ(node->Init(&on, sizeof on), STATUS_SUCCESS);
    KsimPoolFailNth(0);
    EXPECT_FALSE(tarvel->IsStreamAllocated());
    EXPECT_NE(processor->Client(0), static_cast<ICaptureClient*>(client));
    ASSERT_EQ(node->Init(&on, sizeof on), STATUS_SUCCESS);
    EXPECT_TRUE(tarvel->IsStreamAllocated());
    EXPECT_EQ(processor->Client(0), static_cast<ICaptureClient*>(client));

    node->Release();
    Stop(); // the voice effect outlives the object
}

} // namespace
