// The wave filter "AA_Wave" in the host program: its pins, nodes and connections with --nodes, and the
// speaker items of its DAC node with --set, through the filter's node properties as the system sets them.

#include "HostWave.h"

#include "AdapterExtension.h"
#include "MainMiniportObject.h"
#include "WaveDescriptor.h"

#include <pcsim.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hvhost
{

namespace
{

// Reads the started adapter's wave filter in two ways: the layout straight from the miniport's
// descriptor, and the speaker items through property requests sent to the filter. PrintWaveNodes
// walks the descriptor's pins, nodes and connections and then queries the 3D node; SetWaveItem
// turns a name or number into a LONG and sends it to the DAC node. Node ids are positions in the
// descriptor while kinds are fixed, so nodes are looked up by kind before a request. Both entry
// points start from this lookup, which gives null for a null device or an absent miniport, and
// both test for it.
CMainMiniport* Miniport(PDEVICE_OBJECT fdo)
{
    IMiniportPrivate* p = fdo ? GetAdapterExtension(fdo)->m_apMiniportPrivate[0] : nullptr;
    return p ? static_cast<CMainMiniport*>(p) : nullptr;
}

// Indexed by pin kind, so the order must follow the WAVE_PIN_ constants. A kind added without a
// name here would leave a null pointer for the print.
const char* const kPinRoles[WAVE_PIN_KINDS] = {"capture",       "capture bridge", "render",
                                               "render bridge", "digital render", "digital bridge"};
// Indexed by node kind in the same way.
const char* const kNodeNames[WAVE_NODE_KINDS] = {"ADC", "volume", "3D",  "supermix", "volume 2",
                                                 "SRC", "sum",    "DAC", "S/PDIF"};

// A name and its value for both speaker items. Geometries are stored as ULONG too, and Parse
// converts them back to LONG.
struct MaskName
{
    const char* name;
    ULONG mask;
};
const MaskName kMasks[] = {{"mono", KSAUDIO_SPEAKER_MONO},   {"stereo", KSAUDIO_SPEAKER_STEREO},
                           {"quad", KSAUDIO_SPEAKER_QUAD},   {"surround", KSAUDIO_SPEAKER_SURROUND},
                           {"5.1", KSAUDIO_SPEAKER_5POINT1}, {"7.1", KSAUDIO_SPEAKER_7POINT1}};
// The headphone constant is negative, hence the cast; converting back to LONG restores it.
const MaskName kGeometries[] = {{"headphones", ULONG(KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE)},
                                {"min", KSAUDIO_STEREO_SPEAKER_GEOMETRY_MIN},
                                {"narrow", KSAUDIO_STEREO_SPEAKER_GEOMETRY_NARROW},
                                {"wide", KSAUDIO_STEREO_SPEAKER_GEOMETRY_WIDE},
                                {"max", KSAUDIO_STEREO_SPEAKER_GEOMETRY_MAX}};

// Gives the hex value, with a name only when the whole mask equals a row: 0x3 becomes "0x3
// (stereo)", while 0x7 stays "0x7".
std::string MaskText(ULONG mask)
{
    char b[48];
    std::snprintf(b, sizeof b, "0x%lx", (unsigned long)mask);
    for (const MaskName& m : kMasks)
        if (m.mask == mask)
            return std::string(b) + " (" + m.name + ")";
    return b;
}

std::string RangeText(const KSDATARANGE* r)
{
    if (IsEqualGUID(r->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG))
        return "analogue";
    const bool ac3 = IsEqualGUID(r->SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
    // Must come before the cast below: a range shorter than KSDATARANGE_AUDIO has no channel, bit
    // or rate fields to read.
    if (r->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return ac3 ? "AC-3 S/PDIF" : "-";
    const KSDATARANGE_AUDIO* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(r);
    char b[96];
    // A two-channel 16-bit range from 44100 to 48000 Hz reads "PCM 2 ch 16-16 bits 44100-48000
    // Hz". Anything that is neither analogue nor AC-3 is labelled PCM.
    std::snprintf(b, sizeof b, "%s %lu ch %lu-%lu bits %lu-%lu Hz", ac3 ? "AC-3 S/PDIF" : "PCM",
                  (unsigned long)a->MaximumChannels, (unsigned long)a->MinimumBitsPerSample,
                  (unsigned long)a->MaximumBitsPerSample, (unsigned long)a->MinimumSampleFrequency,
                  (unsigned long)a->MaximumSampleFrequency);
    return b;
}

// What a node's table answers.
std::string Answers(ULONG kind, const PCAUTOMATION_TABLE* table)
{
    switch (kind)
    {
    case WAVE_NODE_VOLUME:
    case WAVE_NODE_VOLUME2:
        return "per stream: level per channel (-64 to 0 dB in 1 dB steps); CPU resources";
    case WAVE_NODE_3D:
        return "per stream: DirectSound 3D buffer and listener, EAX 1.0 and 2.0, I3DL2,\n"
               "                 engine control, voice manager, source extent; ChannelConfig,\n"
               "                 SpeakerGeometry, enable, CPU resources (" +
               std::to_string(table ? table->PropertyCount : 0) + " items)";
    case WAVE_NODE_SRC:
        return "per stream: sampling rate; CPU resources";
    case WAVE_NODE_DAC:
        return "set: ChannelConfig, SpeakerGeometry";
    default:
        return "-";
    }
}

// Tries the names first, then a number. *value is written only on success.
bool Parse(const std::string& text, const MaskName* names, size_t count, LONG* value)
{
    for (size_t i = 0; i < count; i++)
        if (text == names[i].name)
            return *value = LONG(names[i].mask), true;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex and octal with a leading 0, so "0x3" is 3 and "010" is 8.
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // The range spans both the signed and the unsigned 32-bit forms, so "-1" and "0xFFFFFFFF" are
    // accepted and give the same LONG. Empty text, trailing characters and overflow are refused.
    if (text.empty() || !end || *end || v < -0x80000000LL || v > 0xFFFFFFFFLL)
        return false;
    *value = LONG(v);
    return true;
}

} // namespace

void PrintWaveNodes(PDEVICE_OBJECT fdo)
{
    CMainMiniport* m = Miniport(fdo);
    const PCFILTER_DESCRIPTOR* d = m ? m->m_Wave.pDescriptor : nullptr;
    if (!d)
        return;
    std::printf("Pins of the wave filter \"AA_Wave\" (id, kind, role, instances, data ranges):\n");
    for (ULONG i = 0; i < d->PinCount; i++)
    {
        // pPinList runs parallel to the descriptor's pins, so one index serves both.
        const ULONG kind = m->m_Wave.pPinList[i].ulKind;
        const KSPIN_DESCRIPTOR& p = d->Pins[i].KsPinDescriptor;
        std::string ranges;
        // The first range is always listed, and later ones only when their text differs from the
        // first. Texts A, A, B give "A; B", which keeps ranges that differ only in unprinted
        // fields off the line.
        for (ULONG r = 0; r < p.DataRangesCount; r++)
            if (r == 0 || RangeText(p.DataRanges[r]) != RangeText(p.DataRanges[0]))
                ranges += (ranges.empty() ? "" : "; ") + RangeText(p.DataRanges[r]);
        // A kind outside the table prints "?" and does not index past its end.
        std::printf("  %2lu %lu %-15s %2lu  %s\n", (unsigned long)i, (unsigned long)kind,
                    kind < WAVE_PIN_KINDS ? kPinRoles[kind] : "?",
                    (unsigned long)d->Pins[i].MaxFilterInstanceCount, ranges.c_str());
    }
    std::printf("Nodes of the wave filter \"AA_Wave\" (id, kind, type, what it answers):\n");
    for (ULONG i = 0; i < d->NodeCount; i++)
    {
        const ULONG kind = WaveNodeKind(m->m_Wave, i);
        std::printf("  %2lu %lu %-9s %s\n", (unsigned long)i, (unsigned long)kind,
                    kind < WAVE_NODE_KINDS ? kNodeNames[kind] : "?",
                    Answers(kind, d->Nodes[i].AutomationTable).c_str());
    }
    std::printf("Connections (pin P<id>, node <id>):");
    for (ULONG i = 0; i < d->ConnectionCount; i++)
    {
        const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
        // PCFILTER_NODE stands for the filter itself, so that end is one of the filter's pins and
        // is shown as P and its number. For a real node only the node id is shown; its own pin
        // number is dropped. A link from filter pin 2 to node 0 reads "P2>0".
        auto End = [](ULONG node, ULONG pin) {
            return node == PCFILTER_NODE ? "P" + std::to_string(pin) : std::to_string(node);
        };
        std::printf(" %s>%s", End(c.FromNode, c.FromNodePin).c_str(), End(c.ToNode, c.ToNodePin).c_str());
    }
    std::printf("\n");
    // The speaker items through the 3D node, as a client reads them.
    LONG mask = LONG(m->m_ulChannelConfig), geometry = m->m_lStereoGeometry;
    const ULONG node3d = FindWaveNode(m->m_Wave, WAVE_NODE_3D);
    // FindWaveNode reports a missing kind as ULONG(-1), which must not be sent on as a node id.
    if (node3d != ULONG(-1))
    {
        ULONG cb = 0;
        pcsim::Property(fdo, "AA_Wave", nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                        KSPROPERTY_TYPE_GET, node3d, nullptr, 0, &mask, sizeof(mask), &cb);
        pcsim::Property(fdo, "AA_Wave", nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY,
                        KSPROPERTY_TYPE_GET, node3d, nullptr, 0, &geometry, sizeof(geometry), &cb);
    }
    // The configuration code is the low 16 bits of SpeakerConfig, so the upper bits are masked
    // off.
    std::printf("Speaker items: ChannelConfig %s, SpeakerGeometry %ld; speaker configuration code %lu%s\n",
                MaskText(ULONG(mask)).c_str(), long(geometry),
                (unsigned long)(m->m_SpeakerConfig.SpeakerConfig & 0xFFFF),
                m->m_bCutMsSpeaker ? " (CutMsSpeaker is set: the items are only stored)" : "");
}

// The return value tells only whether the name is a wave item; the outcome goes to *result, which
// is left untouched on success.
bool SetWaveItem(PDEVICE_OBJECT fdo, const std::string& name, const std::string& text, int* result)
{
    ULONG id;
    const MaskName* names;
    size_t count;
    // The property id and its table of names are chosen together, so a name such as "wide" is
    // accepted for SpeakerGeometry but not for ChannelConfig.
    if (name == "ChannelConfig")
        id = KSPROPERTY_AUDIO_CHANNEL_CONFIG, names = kMasks, count = sizeof kMasks / sizeof kMasks[0];
    else if (name == "SpeakerGeometry")
        id = KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, names = kGeometries,
        count = sizeof kGeometries / sizeof kGeometries[0];
    else
        return false;
    CMainMiniport* m = Miniport(fdo);
    const ULONG dac = m ? FindWaveNode(m->m_Wave, WAVE_NODE_DAC) : ULONG(-1);
    LONG value = 0;
    // A missing miniport or DAC node ends here as well, with result 2. Past this point m is known
    // to be valid, which the reads of its fields below depend on.
    if (dac == ULONG(-1) || !Parse(text, names, count, &value))
    {
        std::printf("\"%s\" is no value for %s.\n", text.c_str(), name.c_str());
        *result = 2;
        return true;
    }
    ULONG cb = 0;
    // The items are set on the DAC node, while PrintWaveNodes reads them back through the 3D node.
    const NTSTATUS status = pcsim::Property(fdo, "AA_Wave", nullptr, KSPROPSETID_Audio, id,
                                            KSPROPERTY_TYPE_SET, dac, nullptr, 0, &value, sizeof(value), &cb);
    // Printed before the status is tested, so a refused request is shown too. The configuration
    // code is read after the request and shows the state it left behind.
    std::printf(
        "Set the wave filter's %s (DAC node %lu) to %s: status %08x, speaker configuration code now %lu%s\n",
        name.c_str(), (unsigned long)dac, text.c_str(), unsigned(status),
        (unsigned long)(m->m_SpeakerConfig.SpeakerConfig & 0xFFFF),
        m->m_bCutMsSpeaker ? " (CutMsSpeaker is set: only stored)" : "");
    // A refusal still returns true, because the name was recognised and handled.
    if (!NT_SUCCESS(status))
        *result = 1;
    return true;
}

} // namespace hvhost
