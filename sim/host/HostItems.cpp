// The driver's private property set in the host program: --items lists every item by name with its fields
// and values, --set NAME=VALUES changes one through the topology filter, as a control program does.

#include "HostItems.h"
#include "HostOptions.h"

#include "DriverSettingsProperty.h"

#include <pcsim.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace hvhost
{

namespace
{

// A field of an item's record: 'b' byte, 'h' signed 16 bits, 'u' unsigned 32, 'i' signed 32, 'x' unsigned
// 32 shown in hex, 'f' float, 's' text.
struct Field
{
    // Only the pointer is kept, so the name must be a literal or otherwise outlive the table.
    const char* name;
    // Counted in bytes from the start of the whole record, request words included: a Virtual3D X
    // lies at 8, behind the index and the sub-item.
    ULONG offset;
    char kind;
};

// How a get names what it asks: nothing, a selection (bit 31 in the first word, then the get), or the
// version item's set of the item number before the get.
enum Selection
{
    kPlain,
    kSelect,
    kVersion
};

// One row of the table that drives listing, reading and setting. Show and Parse do not check
// bounds, so each field's offset plus its width must fit within size.
struct Item
{
    std::string name;
    ULONG id;
    // The exact length of the buffer sent with a request, including bytes that no field describes.
    ULONG size;
    Selection selection;
    std::vector<LONG> prefix; // the request words before the fields (index, sub-item)
    std::vector<Field> fields;
    // Whether the item can be read; an item without this is listed by its field names alone.
    bool get;
    bool set;
};

// Builds the table anew on each call, so a pointer to an item is valid only as long as the
// returned vector is kept.
std::vector<Item> Items()
{
    // The speaker configuration record (items 4 and 6) and a position of the virtual 3D item.
    const std::vector<Field> kSpeakerConfig = {{"ListenerMode", 0, 'u'},
                                               {"SpeakerConfig", 4, 'u'},
                                               {"CenterBassXchg", 8, 'b'},
                                               {"HeadphonesAsRear", 11, 'b'}};
    const std::vector<Field> kPosition = {{"X", 8, 'f'}, {"Y", 12, 'f'}, {"Z", 16, 'f'}};
    // A row of the virtual 3D item: its index and sub-item select it.
    auto Virtual3d = [](std::string name, LONG index, LONG sub, std::vector<Field> fields, bool set) {
        // The 20 bytes are two request words (8 bytes) and room for three 4-byte values, enough
        // for a position; smaller rows use only the first of these.
        return Item{std::move(name),
                    KSPROPERTY_SETTINGS_VIRTUAL_3D,
                    20,
                    kSelect,
                    {index, sub},
                    std::move(fields),
                    true,
                    set};
    };
    // The fields are what --set takes, in this order. Bytes between them are not shown, but a set
    // sends them back as they were read.
    std::vector<Item> items = {
        {"DeviceInfo",
         KSPROPERTY_SETTINGS_DEVICE_INFO,
         12,
         kPlain,
         {},
         {{"DeviceId", 0, 'x'}, {"ChipVersion", 8, 'x'}},
         true,
         false},
        {"SpdifOutput",
         KSPROPERTY_SETTINGS_SPDIF_OUTPUT,
         12,
         kPlain,
         {},
         {{"Mode", 0, 'b'}, {"Unsupported", 1, 'b'}},
         true,
         true},
        {"SpeakerConfig", KSPROPERTY_SETTINGS_SPEAKER_CONFIG, 12, kPlain, {}, kSpeakerConfig, true, true},
        {"ApplySpeakerConfig",
         KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG,
         12,
         kPlain,
         {},
         kSpeakerConfig,
         false,
         true},
        {"OutputRouting",
         KSPROPERTY_SETTINGS_OUTPUT_ROUTING,
         6,
         kPlain,
         {},
         {{"HeadphoneLRXchg", 0, 'b'},
          {"Dual2D", 1, 'b'},
          {"MuteSubwoofer", 2, 'b'},
          {"HeadphoneMuteRear", 3, 'b'},
          {"SideRearXchg", 4, 'b'}},
         true,
         true},
        {"Capabilities",
         KSPROPERTY_SETTINGS_CAPABILITIES,
         8,
         kPlain,
         {},
         {{"Word0", 0, 'u'}, {"Word1", 4, 'u'}},
         true,
         false},
        {"PanelOptions",
         KSPROPERTY_SETTINGS_PANEL_OPTIONS,
         12,
         kPlain,
         {},
         {{"OemLogo", 0, 'u'}, {"Flags", 4, 'u'}},
         true,
         false},
        {"PeakLevels",
         KSPROPERTY_SETTINGS_PEAK_LEVELS,
         24,
         kPlain,
         {},
         {{"Count", 0, 'u'},
          {"Out0", 4, 'h'},
          {"Out1", 6, 'h'},
          {"Out2", 8, 'h'},
          {"Out3", 10, 'h'},
          {"Out4", 12, 'h'},
          {"Out5", 14, 'h'},
          {"Out6", 16, 'h'},
          {"Out7", 18, 'h'},
          {"CaptureL", 20, 'h'},
          {"CaptureR", 22, 'h'}},
         true,
         false},
        {"MultiStreaming",
         KSPROPERTY_SETTINGS_MULTI_STREAMING,
         4,
         kPlain,
         {},
         {{"Value", 0, 'u'}},
         true,
         true},
        {"Reverb",
         KSPROPERTY_SETTINGS_REVERB,
         8,
         kPlain,
         {},
         {{"Environment", 0, 'i'}, {"RoomSize", 4, 'i'}},
         true,
         true},
        {"Equalizer.Enable",
         KSPROPERTY_SETTINGS_EQUALIZER,
         8,
         kSelect,
         {10},
         {{"Enable", 4, 'i'}},
         true,
         true},
    };
    // Bands use indexes 0 to 9 of the equaliser item; the index after them, 10, is the enable
    // switch above.
    for (LONG band = 0; band < 10; band++)
        items.push_back({"Equalizer.Band" + std::to_string(band),
                         KSPROPERTY_SETTINGS_EQUALIZER,
                         8,
                         kSelect,
                         {band},
                         {{"Gain", 4, 'i'}},
                         true,
                         true});
    // Indexes 0 to 7 of this item are speakers, so the settings that belong to no single speaker
    // sit at index 8 and the head at 9.
    items.push_back(Virtual3d("Virtual3D.Geometry", 8, 3, {{"On", 8, 'b'}}, true));
    items.push_back(Virtual3d("Virtual3D.Distance", 8, 4, {{"Metres", 8, 'f'}}, true));
    items.push_back(Virtual3d("Virtual3D.MaxChannels", 8, 5, {{"Count", 8, 'u'}}, false));
    static const char* const kSpeakers[8] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lb", "Rb"};
    // Each speaker gets three rows told apart by sub-item: 0 the position, 1 the enable switch, 2
    // the gain, which can only be read. For Ls the index is 4, so its gain has the prefix 4, 2.
    for (LONG s = 0; s < 8; s++)
    {
        const std::string base = std::string("Virtual3D.") + kSpeakers[s];
        items.push_back(Virtual3d(base, s, 0, kPosition, true));
        items.push_back(Virtual3d(base + ".Enable", s, 1, {{"On", 8, 'b'}}, true));
        items.push_back(Virtual3d(base + ".Gain", s, 2, {{"Gain", 8, 'i'}}, false));
    }
    items.push_back(Virtual3d("Virtual3D.Head", 9, 0, kPosition, true));
    static const char* const kKaraoke[5] = {"Karaoke", "KeyShift", "KeyShiftLevel", "VocalCancel",
                                            "VocalCancelLevel"};
    for (LONG k = 0; k < 5; k++)
        items.push_back({std::string("Karaoke.") + kKaraoke[k],
                         KSPROPERTY_SETTINGS_KARAOKE,
                         8,
                         kSelect,
                         {k},
                         {{"Value", 4, 'i'}},
                         true,
                         true});
    items.push_back({"MatrixDecoder",
                     KSPROPERTY_SETTINGS_MATRIX_DECODER,
                     20,
                     kPlain,
                     {},
                     {{"Enable", 0, 'x'},
                      {"Mode", 4, 'u'},
                      {"ControlA", 8, 'u'},
                      {"ControlB", 12, 'x'},
                      {"Flag", 16, 'x'}},
                     true,
                     true});
    items.push_back({"HeadphoneVirtualizer",
                     KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER,
                     8,
                     kPlain,
                     {},
                     {{"Enable", 0, 'b'}, {"Room", 4, 'u'}},
                     true,
                     true});
    items.push_back({"VirtualSpeaker",
                     KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER,
                     8,
                     kPlain,
                     {},
                     {{"Enable", 0, 'b'}, {"Mode", 4, 'u'}},
                     true,
                     true});
    items.push_back(
        {"BassManagement",
         KSPROPERTY_SETTINGS_BASS_MANAGEMENT,
         20,
         kPlain,
         {},
         {{"BassManagement", 0, 'u'}, {"BassCornerFrequency", 8, 'u'}, {"BassBasedBLevel", 16, 'i'}},
         true,
         true});
    // The ten fields are added in a loop, 4 bytes apart, so the last one starts at 36 and ends at
    // the record's 40 bytes.
    Item meter = {"LevelMeter", KSPROPERTY_SETTINGS_LEVEL_METER, 40, kPlain, {}, {}, true, true};
    for (ULONG b = 0; b < 10; b++)
    {
        // Static, because the fields keep pointers to these names after the loop has ended.
        static const char* const kBands[10] = {"Band0", "Band1", "Band2", "Band3", "Band4",
                                               "Band5", "Band6", "Band7", "Band8", "Band9"};
        meter.fields.push_back({kBands[b], 4 * b, 'i'});
    }
    items.push_back(meter);
    // There is no entry for 6. A record is the 4-byte item number followed by 64 bytes of text, 68
    // in all.
    for (LONG v : {1, 2, 3, 4, 5, 7, 8, 9})
        items.push_back({"Version." + std::to_string(v),
                         KSPROPERTY_SETTINGS_VERSION_INFO,
                         68,
                         kVersion,
                         {v},
                         {{"Text", 4, 's'}},
                         true,
                         false});
    return items;
}

// Sends one get or set to the topology filter itself rather than to one of its nodes. The same
// buffer carries the request words in and, for a get, the answer out.
NTSTATUS Request(PDEVICE_OBJECT fdo, ULONG id, ULONG verb, std::vector<uint8_t>& b, ULONG* returned)
{
    return pcsim::Property(fdo, "AA_Topology", nullptr, KSPROPSETID_DriverSettings, id, verb, KSFILTER_NODE,
                           nullptr, 0, b.data(), ULONG(b.size()), returned);
}

// Writes the request words at the start of the record; with select, bit 31 is added to the first
// word only. Virtual3D.Ls.Gain gives 0x80000004, 2 for selecting and 4, 2 otherwise. An item
// without a prefix is left unchanged.
void PutPrefix(const Item& item, std::vector<uint8_t>& b, bool select)
{
    for (size_t i = 0; i < item.prefix.size(); i++)
    {
        ULONG w = ULONG(item.prefix[i]);
        if (i == 0 && select)
            w |= 0x80000000u;
        std::memcpy(&b[4 * i], &w, 4);
    }
}

// The item's current record, as a get answers it.
NTSTATUS Read(PDEVICE_OBJECT fdo, const Item& item, std::vector<uint8_t>* record)
{
    record->assign(item.size, 0);
    ULONG returned = 0;
    // A get has no other way to say which row it wants, so a set names the row first and the get
    // follows it directly. The two belong together: a selection of another row in between would
    // change what is read.
    if (item.selection != kPlain)
    {
        PutPrefix(item, *record, item.selection == kSelect);
        // If the selection fails the get is not sent, since its answer could belong to a different
        // row.
        const NTSTATUS s = Request(fdo, item.id, KSPROPERTY_TYPE_SET, *record, &returned);
        if (!NT_SUCCESS(s))
            return s;
        // Takes bit 31 out again, so the get and a later set built from this record carry the
        // plain index.
        PutPrefix(item, *record, false);
    }
    return Request(fdo, item.id, KSPROPERTY_TYPE_GET, *record, &returned);
}

std::string Show(const Field& f, const std::vector<uint8_t>& r)
{
    char b[80];
    const uint8_t* p = r.data() + f.offset;
    ULONG u = 0;
    // Fields of these kinds can lie too close to the end for a 4-byte read: CaptureR starts at 22
    // of 24 bytes and HeadphonesAsRear at 11 of 12.
    if (f.kind != 'b' && f.kind != 'h' && f.kind != 's')
        std::memcpy(&u, p, 4);
    switch (f.kind)
    {
    case 'b':
        std::snprintf(b, sizeof b, "%u", p[0]);
        break;
    case 'h': {
        SHORT h;
        std::memcpy(&h, p, 2);
        std::snprintf(b, sizeof b, "%d", h);
        break;
    }
    case 'i':
        // The same 32 bits read as signed: 0xFFFFFFFF prints as -1.
        std::snprintf(b, sizeof b, "%ld", long(LONG(u)));
        break;
    case 'x':
        std::snprintf(b, sizeof b, "0x%lx", (unsigned long)u);
        break;
    case 'f': {
        float v;
        std::memcpy(&v, p, 4);
        std::snprintf(b, sizeof b, "%g", v);
        break;
    }
    case 's': {
        // The length is limited to the 64 bytes of the text area, so a text that fills it without
        // a terminator is still read within the record.
        std::string text(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 64));
        for (char& c : text)
            if (c < 0x20 || c > 0x7E)
                c = '.';
        return "\"" + text + "\"";
    }
    default:
        std::snprintf(b, sizeof b, "%lu", (unsigned long)u);
        break;
    }
    return b;
}

// Turns one value into the field's bytes. The whole text must be used up, so "5x" fails, and a
// failure leaves the record as it was. Empty text must be kept out by the caller, because strtoll
// and strtof would take it as 0.
bool Parse(const Field& f, const std::string& text, std::vector<uint8_t>& r)
{
    char* end = nullptr;
    uint8_t* p = r.data() + f.offset;
    if (f.kind == 'f')
    {
        const float v = std::strtof(text.c_str(), &end);
        // An overflow such as 1e99 comes back as infinity and is refused here too.
        if (!end || *end || !std::isfinite(v))
            return false;
        std::memcpy(p, &v, 4);
        return true;
    }
    if (f.kind == 's')
        return false;
    // Base 0 accepts decimal, hex with 0x and octal with a leading 0, so "010" is 8.
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // The range covers signed and unsigned 32-bit values together, because one check serves both
    // kinds: -1 and 4294967295 are both accepted and store the same bits.
    if (!end || *end || v < -0x80000000LL || v > 0xFFFFFFFFLL)
        return false;
    if (f.kind == 'b')
    {
        if (v < 0 || v > 255)
            return false;
        p[0] = uint8_t(v);
    }
    else if (f.kind == 'h')
    {
        const SHORT h = SHORT(v);
        std::memcpy(p, &h, 2);
    }
    else
    {
        const ULONG u = ULONG(v);
        std::memcpy(p, &u, 4);
    }
    return true;
}

void PrintRecord(const Item& item, const std::vector<uint8_t>& r)
{
    for (const Field& f : item.fields)
        std::printf(" %s=%s", f.name, Show(f, r).c_str());
}

} // namespace

void PrintDriverSettingsItems(PDEVICE_OBJECT fdo)
{
    std::printf("Items of the driver's property set on \"AA_Topology\" (name: field=value ...):\n");
    for (const Item& item : Items())
    {
        std::printf("  %-24s", item.name.c_str());
        // No request is sent for such an item; its field names still tell what --set expects.
        if (!item.get)
        {
            std::printf(" set only:");
            for (const Field& f : item.fields)
                std::printf(" %s", f.name);
            std::printf("\n");
            continue;
        }
        std::vector<uint8_t> r;
        const NTSTATUS s = Read(fdo, item, &r);
        // A failed read is noted on the item's own line and the list goes on with the next.
        if (!NT_SUCCESS(s))
            std::printf(" (status %08x)", unsigned(s));
        else
            PrintRecord(item, r);
        std::printf("%s\n", item.set ? "" : " (read only)");
    }
}

// Returns whether the name is known, not whether the set worked. *result is written only on
// failure, 2 for a wrong request and 1 when the driver refuses, so the caller must give it a
// starting value.
bool SetDriverSettingsItem(PDEVICE_OBJECT fdo, const std::string& name, const std::string& text, int* result)
{
    // Kept in a local because item points into it until the function returns.
    const std::vector<Item> items = Items();
    const Item* item = nullptr;
    for (const Item& i : items)
        if (i.name == name)
            item = &i;
    if (!item)
        return false;
    if (!item->set)
    {
        std::printf("The item %s is read only.\n", name.c_str());
        *result = 2;
        return true;
    }
    // Start from what the item holds, so a field left out keeps its value.
    std::vector<uint8_t> r(item->size, 0);
    // A failed read may have left a partial record, so the set starts from zeros instead. For an
    // item that cannot be read, fields left out are sent as 0.
    if (item->get && !NT_SUCCESS(Read(fdo, *item, &r)))
        r.assign(item->size, 0);
    // Needed after the zeroing above and for items that were not read. Bit 31 stays clear, because
    // with it the request would be a selection. For Equalizer.Band3=65536 the record is then 3
    // followed by 65536.
    PutPrefix(*item, r, false);
    const std::vector<std::string> values = SplitAtCommas(text);
    // Only too many values are an error; with fewer, the fields at the end keep what the record
    // holds.
    if (values.size() > item->fields.size())
    {
        std::printf("%s takes %zu value%s:", name.c_str(), item->fields.size(),
                    item->fields.size() == 1 ? "" : "s");
        for (const Field& f : item->fields)
            std::printf(" %s", f.name);
        std::printf("\n");
        *result = 2;
        return true;
    }
    for (size_t i = 0; i < values.size(); i++)
    {
        // This is how ",6" works for SpeakerConfig: ListenerMode stays and the second field
        // becomes 6.
        if (values[i].empty())
            continue;
        // The values are parsed before the set is sent, so a bad one late in the list leaves the
        // item as it was.
        if (!Parse(item->fields[i], values[i], r))
        {
            std::printf("\"%s\" is no value for %s of %s.\n", values[i].c_str(), item->fields[i].name,
                        name.c_str());
            *result = 2;
            return true;
        }
    }
    ULONG returned = 0;
    const NTSTATUS s = Request(fdo, item->id, KSPROPERTY_TYPE_SET, r, &returned);
    std::printf("Set %s to %s: status %08x", name.c_str(), text.c_str(), unsigned(s));
    std::vector<uint8_t> now;
    // Read back rather than repeated from the input, so the line shows what the driver now holds,
    // even after it refused the set.
    if (item->get && NT_SUCCESS(Read(fdo, *item, &now)))
    {
        std::printf(", now");
        PrintRecord(*item, now);
    }
    std::printf("\n");
    if (!NT_SUCCESS(s))
        *result = 1;
    return true;
}

} // namespace hvhost

namespace
{

bool g_listItems = false;

// Only notes the wish, since the items can be read only once the adapter has started; ListItems
// then does the work.
int OnItems(hvhost::HostSettings& s, const char*)
{
    g_listItems = true;
    s.otherAction = true;
    return hvhost::kExitOk;
}

// Succeeds even when single items could not be read; their status appears in the list.
int ListItems(hvhost::HostRun& run)
{
    if (g_listItems)
        hvhost::PrintDriverSettingsItems(run.fdo);
    return hvhost::kExitOk;
}

const hvhost::HostOption kItemOptions[] = {
    {"--items", nullptr,
     "after the start, list the driver's property-set items by name with their fields\n"
     "and values (SpeakerConfig, OutputRouting, Reverb, Equalizer.Band0-9, Virtual3D.*,\n"
     "Karaoke.*, MatrixDecoder, HeadphoneVirtualizer, VirtualSpeaker, BassManagement,\n"
     "LevelMeter, Version.N ...); --set ITEM=V1,V2,... changes one (an empty value keeps\n"
     "a field: --set SpeakerConfig=,6 for 5.1, --set Reverb=5,2, --set Equalizer.Band3=65536);\n"
     "items persist and are restored at the next start",
     OnItems},
};
// The table and the step register themselves when constructed, before main runs.
hvhost::HostOptionTable g_itemOptions(kItemOptions, 255);
// After the --set step, so the list shows what was set.
hvhost::HostStep g_itemStep("items", hvhost::HostStep::kAfterStart, 115, ListItems);

} // namespace
