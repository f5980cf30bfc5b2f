// The private property set's item table through the port class's client side: every item and verb at its
// minimum size and one byte below, every get over a poisoned buffer, and the selector protocol.
#include "properties_fixture.h"

#include "SettingNames.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace
{

const ULONG GET = KSPROPERTY_TYPE_GET;
const ULONG SET = KSPROPERTY_TYPE_SET;

class ItemTable : public PropertiesFixture
{
  protected:
    // The default handset with the optional features switched on: karaoke, the voice changer, recorder 1.
    void StartFeatured()
    {
        Store(u"KaraokeSupport", 1);
        Store(u"TarvelSupport", 1);
        Store(u"VmPlayback", 1);
        Store(u"MaximumDevice", 2);
        Store(u"User_Probe", 0x12345678);
        Start();
    }

    // A request of `size` bytes that the item takes: zeros but for the words that name what it asks.
    std::vector<uint8_t> Request(ULONG id, ULONG verb, ULONG size)
    {
        std::vector<uint8_t> b(size, 0);
        auto word = [&](ULONG at, ULONG v) {
            if (at + 4 <= b.size())
                std::memcpy(&b[at], &v, 4);
        };
        switch (id)
        {
        case KSPROPERTY_SETTINGS_SPEAKER_CONFIG:
        case KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG:
            word(0, 1);
            word(4, 4);
            break;
        case KSPROPERTY_SETTINGS_REVERB:
            word(0, 28);
            word(4, 1);
            break;
        case KSPROPERTY_SETTINGS_EQUALIZER:
            word(0, verb == SET ? 10 : 0);
            break;
        case KSPROPERTY_SETTINGS_VIRTUAL_3D:
            word(0, 8);
            word(4, 3);
            break;
        case KSPROPERTY_SETTINGS_MATRIX_DECODER:
            word(4, 2);
            break;
        case KSPROPERTY_SETTINGS_VOICE_RECORDER:
            word(0, 2); // select
            word(4, 1);
            break;
        case KSPROPERTY_SETTINGS_VERSION_INFO:
            word(0, 9);
            break;
        case KSPROPERTY_SETTINGS_LEVEL_METER:
            word(0, 1);
            break;
        case KSPROPERTY_SETTINGS_USER_VALUE:
            if (size > 6)
                std::memcpy(b.data(), "Probe", 6);
            break;
        default:
            break;
        }
        return b;
    }

    NTSTATUS Call(ULONG id, ULONG verb, std::vector<uint8_t>& b, ULONG* pcb = nullptr)
    {
        return Property(id, verb, b.empty() ? nullptr : b.data(), ULONG(b.size()), pcb);
    }
};

// Item x verb x {minimum - 1, minimum} -> status. The routed items have no minimum of their own: their node
// checks its record (the channel volumes 40 bytes, the voice changer 8, the upmix block 16), and an id that
// no node registered is refused at any size.
TEST_F(ItemTable, EveryItemAndVerbAtItsMinimumAndOneByteBelow)
{
    StartFeatured();
    // Get requests that need a selection made first.
    struct Row
    {
        ULONG id;
        ULONG verb;
        ULONG size;
        NTSTATUS below;
        NTSTATUS at;
    };
    const NTSTATUS INVALID = STATUS_INVALID_PARAMETER;
    const NTSTATUS OK = STATUS_SUCCESS;
    // The voice changer's node exists only where the engine made its voice effect.
    const bool voice = MiniportProbe(Miniport()).Tarvel() != nullptr;
    const Row rows[] = {
        {KSPROPERTY_SETTINGS_SPDIF_OUTPUT, GET, 12, INVALID, OK},
        {KSPROPERTY_SETTINGS_SPDIF_OUTPUT, SET, 12, INVALID, OK},
        {KSPROPERTY_SETTINGS_CHANNEL_VOLUMES, GET, 40, STATUS_UNSUCCESSFUL, OK},
        {KSPROPERTY_SETTINGS_CHANNEL_VOLUMES, SET, 40, STATUS_UNSUCCESSFUL, OK},
        {KSPROPERTY_SETTINGS_SPEAKER_CONFIG, GET, 12, INVALID, OK},
        {KSPROPERTY_SETTINGS_SPEAKER_CONFIG, SET, 12, INVALID, OK},
        {KSPROPERTY_SETTINGS_REVERB, GET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_REVERB, SET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_DEVICE_INFO, GET, 12, INVALID, OK},
        {KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG, SET, 12, INVALID, OK},
        {KSPROPERTY_SETTINGS_VIRTUAL_3D, GET, 20, INVALID, OK},
        {KSPROPERTY_SETTINGS_VIRTUAL_3D, SET, 20, INVALID, OK},
        {KSPROPERTY_SETTINGS_EQUALIZER, GET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_EQUALIZER, SET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_CAPABILITIES, GET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_PANEL_OPTIONS, GET, 12, INVALID, OK},
        {KSPROPERTY_SETTINGS_PEAK_LEVELS, GET, 24, INVALID, OK},
        {KSPROPERTY_SETTINGS_KARAOKE, GET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_KARAOKE, SET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_VOICE_EFFECT, GET, 8, voice ? STATUS_UNSUCCESSFUL : INVALID,
         voice ? OK : INVALID},
        {KSPROPERTY_SETTINGS_VOICE_EFFECT, SET, 8, voice ? STATUS_UNSUCCESSFUL : INVALID,
         voice ? OK : INVALID},
        {KSPROPERTY_SETTINGS_MATRIX_DECODER, GET, 20, INVALID, OK},
        {KSPROPERTY_SETTINGS_MATRIX_DECODER, SET, 20, INVALID, OK},
        {KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER, GET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER, SET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER, GET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER, SET, 8, INVALID, OK},
        {KSPROPERTY_SETTINGS_BASS_MANAGEMENT, GET, 20, INVALID, OK},
        {KSPROPERTY_SETTINGS_BASS_MANAGEMENT, SET, 20, INVALID, OK},
        {KSPROPERTY_SETTINGS_LEVEL_METER, SET, 40, INVALID, OK},
        {KSPROPERTY_SETTINGS_LEVEL_METER, GET, 40, INVALID, OK},
        {KSPROPERTY_SETTINGS_MULTI_STREAMING, GET, 4, INVALID, OK},
        {KSPROPERTY_SETTINGS_MULTI_STREAMING, SET, 4, INVALID, OK},
        {KSPROPERTY_SETTINGS_OUTPUT_ROUTING, GET, 6, INVALID, OK},
        {KSPROPERTY_SETTINGS_OUTPUT_ROUTING, SET, 6, INVALID, OK},
        {KSPROPERTY_SETTINGS_USER_VALUE, SET, 260, INVALID, OK},
        {KSPROPERTY_SETTINGS_USER_VALUE, GET, 260, INVALID, OK},
        {KSPROPERTY_SETTINGS_NODE_45, GET, 4, INVALID, INVALID},
        {KSPROPERTY_SETTINGS_NODE_40, GET, 4, INVALID, INVALID},
        {KSPROPERTY_SETTINGS_NODE_40, SET, 4, INVALID, INVALID},
        {KSPROPERTY_SETTINGS_NODE_41, GET, 4, INVALID, INVALID},
        {KSPROPERTY_SETTINGS_NODE_41, SET, 4, INVALID, INVALID},
        {KSPROPERTY_SETTINGS_UPMIX, GET, 16, STATUS_UNSUCCESSFUL, OK},
        {KSPROPERTY_SETTINGS_UPMIX, SET, 16, STATUS_UNSUCCESSFUL, OK},
        {KSPROPERTY_SETTINGS_VOICE_RECORDER, SET, 528, INVALID, OK},
        // Recorder 1 is selected; with no file open it has nothing to answer.
        {KSPROPERTY_SETTINGS_VOICE_RECORDER, GET, 528, INVALID, STATUS_NOT_IMPLEMENTED},
        {KSPROPERTY_SETTINGS_VERSION_INFO, SET, 68, INVALID, OK},
        {KSPROPERTY_SETTINGS_VERSION_INFO, GET, 68, INVALID, OK},
    };
    // Every item of the table with a minimum appears with each of its verbs.
    for (ULONG i = 0; i < g_ulDriverSettingsItemCount; i++)
    {
        const DRIVER_SETTINGS_ITEM& item = g_aDriverSettingsItems[i];
        for (ULONG verb : {GET, SET})
        {
            if (!(item.Flags & verb) || !item.MinimumSize)
                continue;
            const bool listed = std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) {
                return r.id == item.Id && r.verb == verb && r.size == item.MinimumSize;
            });
            EXPECT_TRUE(listed) << "item " << item.Id << " verb " << verb;
        }
    }
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "item " << r.id << (r.verb == GET ? " get" : " set"));
        for (ULONG size : {r.size - 1, r.size})
        {
            // The equaliser and virtual 3D gets answer a selection.
            if (r.verb == GET && r.id == KSPROPERTY_SETTINGS_EQUALIZER)
            {
                ASSERT_EQ(Set(r.id, EQUALIZER_RECORD{LONG(SETTINGS_SELECT | 10), 0}), STATUS_SUCCESS);
            }
            if (r.verb == GET && r.id == KSPROPERTY_SETTINGS_VIRTUAL_3D)
            {
                ASSERT_EQ(Set(r.id, VIRTUAL_3D_RECORD{LONG(SETTINGS_SELECT | 8), 3, {}}), STATUS_SUCCESS);
            }
            std::vector<uint8_t> b = Request(r.id, r.verb, size);
            ULONG cb = 0xFFFF;
            const NTSTATUS s = Call(r.id, r.verb, b, &cb);
            EXPECT_EQ(s, size < r.size ? r.below : r.at) << "size " << size;
            if (r.verb == GET && size == r.size && NT_SUCCESS(s))
            {
                EXPECT_EQ(cb, r.size);
            }
            if (r.verb == GET && !NT_SUCCESS(s))
            {
                EXPECT_EQ(cb, 0u);
            }
        }
    }
}

// Every get over a buffer filled with 0xCD, larger than the record: what comes back holds no 0xCD byte, and
// nothing past the reply is written.
TEST_F(ItemTable, NoGetReturnsUndefinedBytesOrWritesPastItsReply)
{
    StartFeatured();
    std::map<ULONG, NTSTATUS> results;
    for (ULONG i = 0; i < g_ulDriverSettingsItemCount; i++)
    {
        const DRIVER_SETTINGS_ITEM& item = g_aDriverSettingsItems[i];
        if (!(item.Flags & PCPROPERTY_ITEM_FLAG_GET))
            continue;
        SCOPED_TRACE(testing::Message() << "item " << item.Id);
        // The selections a get answers.
        if (item.Id == KSPROPERTY_SETTINGS_EQUALIZER)
        {
            ASSERT_EQ(Set(item.Id, EQUALIZER_RECORD{LONG(SETTINGS_SELECT | 3), 0}), STATUS_SUCCESS);
        }
        if (item.Id == KSPROPERTY_SETTINGS_VIRTUAL_3D)
        {
            ASSERT_EQ(Set(item.Id, VIRTUAL_3D_RECORD{LONG(SETTINGS_SELECT | 9), 0, {}}), STATUS_SUCCESS);
        }
        if (item.Id == KSPROPERTY_SETTINGS_KARAOKE)
        {
            ASSERT_EQ(Set(item.Id, KARAOKE_RECORD{LONG(SETTINGS_SELECT | 2), 0}), STATUS_SUCCESS);
        }
        if (item.Id == KSPROPERTY_SETTINGS_VOICE_EFFECT && MiniportProbe(Miniport()).Tarvel())
        {
            ASSERT_EQ(Set(item.Id, VOICE_EFFECT_RECORD{SETTINGS_SELECT | 0, 0}), STATUS_SUCCESS);
        }
        if (item.Id == KSPROPERTY_SETTINGS_LEVEL_METER)
        {
            ASSERT_EQ(Set(item.Id, LEVEL_METER_RECORD{{1}}), STATUS_SUCCESS);
        }
        if (item.Id == KSPROPERTY_SETTINGS_USER_VALUE)
        {
            USER_VALUE_RECORD r = {};
            std::strcpy(r.Text, "Probe");
            ASSERT_EQ(Set(item.Id, r), STATUS_SUCCESS);
        }
        for (ULONG version : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u})
        {
            if (item.Id != KSPROPERTY_SETTINGS_VERSION_INFO)
                break;
            VERSION_INFO_RECORD select = {version, {}};
            ASSERT_EQ(Set(item.Id, select), STATUS_SUCCESS);
            std::vector<uint8_t> b(200, 0xCD);
            ULONG cb = 0;
            ASSERT_EQ(Call(item.Id, GET, b, &cb), STATUS_SUCCESS) << "version item " << version;
            ASSERT_EQ(cb, 68u);
            EXPECT_EQ(std::count(b.begin(), b.begin() + cb, 0xCD), 0) << "version item " << version;
            EXPECT_EQ(std::count(b.begin() + cb, b.end(), 0xCD), long(b.size() - cb));
        }
        std::vector<uint8_t> b(600, 0xCD);
        ULONG cb = 0;
        const NTSTATUS s = Call(item.Id, GET, b, &cb);
        results[item.Id] = s;
        if (!NT_SUCCESS(s))
        {
            EXPECT_EQ(cb, 0u);
            continue;
        }
        ASSERT_LE(cb, b.size());
        if (item.Id == KSPROPERTY_SETTINGS_DEVICE_INFO)
        {
            // The vendor id's low byte is 0xCD: the three words are the device's own.
            DEVICE_INFO info = {};
            MiniportProbe(Miniport()).AdapterCommon()->GetDeviceInfo(&info);
            ASSERT_EQ(cb, sizeof(info));
            EXPECT_EQ(std::memcmp(b.data(), &info, sizeof(info)), 0);
        }
        else
        {
            EXPECT_EQ(std::count(b.begin(), b.begin() + cb, 0xCD), 0);
        }
        EXPECT_EQ(std::count(b.begin() + cb, b.end(), 0xCD), long(b.size() - cb));
    }
    // Only what has nothing to answer fails: the ids no node registered, and the recorder whose file is not
    // open.
    for (const auto& [id, status] : results)
    {
        const bool mayFail =
            id == KSPROPERTY_SETTINGS_NODE_40 || id == KSPROPERTY_SETTINGS_NODE_41 ||
            id == KSPROPERTY_SETTINGS_NODE_45 || id == KSPROPERTY_SETTINGS_VOICE_RECORDER ||
            id == KSPROPERTY_SETTINGS_SPEAKER_MANAGEMENT ||
            (id == KSPROPERTY_SETTINGS_VOICE_EFFECT && !MiniportProbe(Miniport()).Tarvel()) ||
            (id >= KSPROPERTY_SETTINGS_ALT_SETTING_LIST && id <= KSPROPERTY_SETTINGS_ALT_SETTING_SELECT);
        if (!mayFail)
        {
            EXPECT_EQ(status, STATUS_SUCCESS) << "item " << id;
        }
    }
}

// Select, get, and a second get that has nothing left to answer; the karaoke item falls back to the
// caller's own request.
TEST_F(ItemTable, ASelectionAnswersOneGet)
{
    StartFeatured();
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_EQUALIZER, EQUALIZER_RECORD{3, 0x40000}), STATUS_SUCCESS);
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_VIRTUAL_3D, VIRTUAL_3D_RECORD{8, 3, {1}}), STATUS_SUCCESS);
    ASSERT_EQ(Set(KSPROPERTY_SETTINGS_KARAOKE, KARAOKE_RECORD{2, 5}), STATUS_SUCCESS);

    struct Case
    {
        ULONG id;
        std::vector<uint8_t> select; // the record with bit 31 in its first word
        ULONG at;                    // where the answer lies
        LONG answer;
        bool secondFails;
    };
    auto rec = [](auto r) {
        std::vector<uint8_t> v(sizeof(r));
        std::memcpy(v.data(), &r, sizeof(r));
        return v;
    };
    const Case cases[] = {
        {KSPROPERTY_SETTINGS_EQUALIZER, rec(EQUALIZER_RECORD{LONG(SETTINGS_SELECT | 3), 0}), 4, 0x40000,
         true},
        {KSPROPERTY_SETTINGS_VIRTUAL_3D, rec(VIRTUAL_3D_RECORD{LONG(SETTINGS_SELECT | 8), 3, {}}), 8, 1,
         true},
        {KSPROPERTY_SETTINGS_KARAOKE, rec(KARAOKE_RECORD{LONG(SETTINGS_SELECT | 2), 0}), 4, 5, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "item " << c.id);
        std::vector<uint8_t> b(c.select.size(), 0);
        ULONG cb = 0xFFFF;
        EXPECT_EQ(Call(c.id, GET, b, &cb), c.secondFails ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS)
            << "a get before any selection";
        std::vector<uint8_t> select = c.select;
        ASSERT_EQ(Call(c.id, SET, select), STATUS_SUCCESS);
        std::fill(b.begin(), b.end(), 0);
        ASSERT_EQ(Call(c.id, GET, b, &cb), STATUS_SUCCESS);
        LONG answer = 0;
        std::memcpy(&answer, &b[c.at], 4);
        EXPECT_EQ(c.id == KSPROPERTY_SETTINGS_VIRTUAL_3D ? (answer & 0xFF) : answer, c.answer);
        ULONG first = 0;
        std::memcpy(&first, b.data(), 4);
        EXPECT_EQ(first & SETTINGS_SELECT, 0u) << "the answer carries the request without its selection bit";
        std::fill(b.begin(), b.end(), 0);
        EXPECT_EQ(Call(c.id, GET, b, &cb), c.secondFails ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS)
            << "a second get";
        if (c.secondFails)
        {
            EXPECT_EQ(cb, 0u);
        }
    }
    // Karaoke without a selection: the caller's own selector 2 is the request.
    KARAOKE_RECORD own = {2, 0};
    ASSERT_EQ(Get(KSPROPERTY_SETTINGS_KARAOKE, &own), STATUS_SUCCESS);
    EXPECT_EQ(own.Value, 5);
}

} // namespace
