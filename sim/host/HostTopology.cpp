// The topology filter's mixer controls in the host program: listed with --nodes and set by name with --set,
// through the filter's node properties as a mixer application sets them.

#include "HostTopology.h"

#include "AdapterExtension.h"
#include "MainMiniportObject.h"
#include "MixerControl.h"
#include "TopologyDescriptor.h"
#include "hvsim/UsbBus.h"

#include <pcsim.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace hvhost
{

namespace
{

// Lists the driver's mixer controls and sets one by name. The controls are read straight from the
// main miniport's linked list, but a change goes through a property request on the filter, so the
// driver handles it as it would any client's. Kind links the two sides: it turns a node's
// automation table into the property that acts on it, and that property decides how values are
// parsed, addressed and printed. Without a miniport or a control list, nothing is printed or sent.
CMainMiniport* Miniport(PDEVICE_OBJECT fdo)
{
    IMiniportPrivate* p = fdo ? GetAdapterExtension(fdo)->m_apMiniportPrivate[0] : nullptr;
    return p ? static_cast<CMainMiniport*>(p) : nullptr;
}

std::string Narrow(PCWSTR text)
{
    // Keeps the low byte of each character, which is exact for ASCII names; a null pointer gives
    // an empty string.
    std::string out;
    for (; text && *text; ++text)
        out += char(*text);
    return out;
}

// What the node's automation table answers.
const char* Kind(const CMainMiniport& m, const CMixerControl& c, ULONG* property)
{
    *property = 0;
    // The property stays 0 without a node, a descriptor or a known table, and SetTopologyControl
    // reads that 0 as nothing to set.
    if (c.lNodeId < 0 || !m.m_Topology.pDescriptor)
        return "no node";
    const PCNODE_DESCRIPTOR& node = m.m_Topology.pDescriptor->Nodes[c.lNodeId];
    // Tables are compared by address, so a node matches just when it points at the very table that
    // TopologyAutomationTable returns.
    if (node.AutomationTable == TopologyAutomationTable(TOPOLOGY_TABLE_VOLUME))
        return *property = KSPROPERTY_AUDIO_VOLUMELEVEL, "volume";
    if (node.AutomationTable == TopologyAutomationTable(TOPOLOGY_TABLE_MUTE))
        return *property = KSPROPERTY_AUDIO_MUTE, "mute";
    // One table serves two kinds of switch, so the node's type decides: loudness for a loudness
    // node, AGC for any other.
    if (node.AutomationTable == TopologyAutomationTable(TOPOLOGY_TABLE_SWITCH))
        return *property = IsEqualGUID(*node.Type, KSNODETYPE_LOUDNESS) ? KSPROPERTY_AUDIO_LOUDNESS
                                                                        : KSPROPERTY_AUDIO_AGC,
               "switch";
    if (node.AutomationTable == TopologyAutomationTable(TOPOLOGY_TABLE_MUX))
        return *property = KSPROPERTY_AUDIO_MUX_SOURCE, "selector";
    return "no table";
}

std::string Value(LONG v, bool volume)
{
    char b[32];
    // Levels count 1/65536 dB, so -425984 prints as -6.5 dB. The lowest LONG means minus infinity
    // and is caught before the division.
    if (volume && v == LONG(0x80000000))
        return "-inf dB";
    if (volume)
        std::snprintf(b, sizeof b, "%+.4g dB", v / 65536.0);
    else
        std::snprintf(b, sizeof b, "%ld", long(v));
    return b;
}

} // namespace

void PrintTopologyControls(PDEVICE_OBJECT fdo)
{
    CMainMiniport* m = Miniport(fdo);
    if (!m || !m->m_pMixerControls)
        return;
    std::printf("Mixer controls of the topology filter \"AA_Topology\" (node, type, name, kind, values):\n");
    for (const CMixerControl* c = m->m_pMixerControls; c; c = c->pNext)
    {
        ULONG property = 0;
        const char* kind = Kind(*m, *c, &property);
        const bool volume = property == KSPROPERTY_AUDIO_VOLUMELEVEL;
        const std::string name = Narrow(MixerValueName(c->lType));
        char node[8];
        std::snprintf(node, sizeof node, c->lNodeId < 0 ? "-" : "%ld", long(c->lNodeId));
        std::printf("  %3s %2ld %-15s %-8s %s", node, long(c->lType), name.empty() ? "-" : name.c_str(), kind,
                    Value(c->Value[0], volume).c_str());
        if (c->IsStereo())
            std::printf(" / %s", Value(c->Value[1], volume).c_str());
        ULONG bound = 0;
        for (const MIXER_BINDING* b = c->pBindings; b; b = b->pNext)
            bound++;
        std::printf(", %lu bound node%s\n", (unsigned long)bound, bound == 1 ? "" : "s");
    }
}

bool SetTopologyControl(PDEVICE_OBJECT fdo, hvsim::SimUsbBus& bus, const std::string& name,
                        const std::string& text, int* result)
{
    CMainMiniport* m = Miniport(fdo);
    CMixerControl* control = nullptr;
    // Controls without a node are passed over, and the first match ends the walk. Without a match
    // the function returns false and leaves *result alone, so the caller can tell an unknown name
    // from a failed change.
    for (CMixerControl* c = m ? m->m_pMixerControls : nullptr; c && !control; c = c->pNext)
        if (c->lNodeId >= 0 && name == Narrow(MixerValueName(c->lType)))
            control = c;
    if (!control)
        return false;
    ULONG property = 0;
    Kind(*m, *control, &property);
    if (!property)
    {
        std::printf("The topology control %s has no property to set.\n", name.c_str());
        *result = 2;
        return true;
    }
    LONG value = 0;
    char* end = nullptr;
    if (property == KSPROPERTY_AUDIO_VOLUMELEVEL)
    {
        // The limit of 32000 dB keeps the product inside a LONG: 32000 * 65536 is 2097152000,
        // below 2147483647. Text such as "3dB" leaves end on the d and is refused.
        const double dB = text == "-inf" ? -HUGE_VAL : std::strtod(text.c_str(), &end);
        if (text == "-inf")
            value = LONG(0x80000000);
        else if (!end || *end || !std::isfinite(dB) || dB < -32000 || dB > 32000)
        {
            std::printf("\"%s\" is no level in dB for %s.\n", text.c_str(), name.c_str());
            *result = 2;
            return true;
        }
        else
            value = LONG(std::lround(dB * 65536.0));
    }
    else
    {
        const long v = std::strtol(text.c_str(), &end, 10);
        if (!end || *end || text.empty() || v < -0x7FFFFFFFL || v > 0x7FFFFFFFL)
        {
            std::printf("\"%s\" is no number for %s.\n", text.c_str(), name.c_str());
            *result = 2;
            return true;
        }
        value = LONG(v);
    }
    // Volumes and mutes on both channels at once; switches and the selector on their one channel.
    LONG channel = (property == KSPROPERTY_AUDIO_VOLUMELEVEL || property == KSPROPERTY_AUDIO_MUTE) ? -1 : 0;
    // Clearing the log first makes the text printed below show what this one request caused.
    bus.ClearLog();
    ULONG returned = 0;
    const NTSTATUS status =
        pcsim::Property(fdo, "AA_Topology", nullptr, KSPROPSETID_Audio, property, KSPROPERTY_TYPE_SET,
                        ULONG(control->lNodeId), &channel, sizeof(channel), &value, sizeof(value), &returned);
    // The values are read from the control after the request, so they show what the driver holds
    // now, which can differ from the text asked for.
    std::printf("Set the topology node %ld (%s) to %s: status %08x, now %s", long(control->lNodeId),
                name.c_str(), text.c_str(), unsigned(status),
                Value(control->Value[0], property == KSPROPERTY_AUDIO_VOLUMELEVEL).c_str());
    if (control->IsStereo())
        std::printf(" / %s", Value(control->Value[1], property == KSPROPERTY_AUDIO_VOLUMELEVEL).c_str());
    std::printf(" (kept in the registry as %s%s)\n", name.c_str(), control->IsStereo() ? "L and R" : "");
    const std::string requests = bus.LogText();
    std::printf("The device received:\n%s", requests.empty() ? "  (nothing)\n" : "");
    size_t at = 0;
    while (at < requests.size())
    {
        // A last line without a newline gives npos; substr then stops at the end of the text, and
        // the loop ends.
        const size_t nl = requests.find('\n', at);
        std::printf("  %s\n", requests.substr(at, nl - at).c_str());
        at = nl == std::string::npos ? requests.size() : nl + 1;
    }
    // Success leaves *result as the caller set it. A refused request gives 1, and unusable input
    // gave 2 further up.
    if (!NT_SUCCESS(status))
        *result = 1;
    return true;
}

} // namespace hvhost
