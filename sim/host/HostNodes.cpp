// The chip's control nodes in the host program.

#include "HostNodes.h"
#include "HostItems.h"
#include "HostOptions.h"
#include "HostTopology.h"
#include "HostWave.h"

#include "AdapterExtension.h"
#include "ChipDevice.h"
#include "ControlNode.h"
#include "hvsim/UsbBus.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hvhost
{

namespace
{

// Lists and changes the controls of the started adapter for --nodes and --set. The option handlers
// record the requests in two globals, and two steps after the start carry them out, since the
// controls can be reached only then. A setting is offered in turn to the driver's property set,
// the wave filter and the topology filter, and the first that knows the name takes it; what is
// left goes straight to a chip node. A name shared by a filter and a chip node therefore reaches
// the filter.
const ULONG kMaxNodeId = 70;

// Goes from the device extension to the adapter's common object and asks that for the chip device.
// A null fdo, a missing common object and a refused interface all give null; otherwise the caller
// must release the result.
IUsbAudioDevice* Device(PDEVICE_OBJECT fdo)
{
    IAdapterCommon* common = fdo ? GetAdapterExtension(fdo)->m_pAdapterCommon : nullptr;
    IUsbAudioDevice* device = nullptr;
    if (!common || !NT_SUCCESS(common->QueryInterface(IID_IUsbAudioDevice, (PVOID*)&device)))
        return nullptr;
    return device; // one reference
}

std::string Level(LONG level)
{
    // Minus infinity is a marker and not a level, so it has to be caught before the division.
    // Other levels count 1/65536 dB: -425984 prints as "-6.5 dB".
    if (level == LEVEL_MINUS_INFINITY)
        return "-inf dB";
    char b[32];
    std::snprintf(b, sizeof b, "%+.4g dB", level / 65536.0);
    return b;
}

std::string Channels(const FEATURE_ADDRESS& a)
{
    char b[96];
    // No left channel means the control has no channel at all; no right channel means it has one.
    if (a.LeftChannel == NODE_NONE)
        return "no channel";
    if (a.RightChannel == NODE_NONE)
        std::snprintf(b, sizeof b, "unit %u control %u channel %u", a.UnitId, a.LeftSelector, a.LeftChannel);
    else
        std::snprintf(b, sizeof b, "unit %u control %u channels %u/%u", a.UnitId, a.LeftSelector,
                      a.LeftChannel, a.RightChannel);
    return b;
}

// Accepts a node's name or its decimal id. The node comes back without a reference of its own, so
// the caller uses it while still holding the device. *flag is written only when a node is found.
CControlNode* FindNode(IUsbAudioDevice* device, const std::string& name, ULONG* flag)
{
    char* end = nullptr;
    unsigned long id = std::strtoul(name.c_str(), &end, 10);
    // True only if the whole text is a number. Such text is compared with ids and never with
    // names, while a node without a name can be reached only by its id.
    bool numeric = !name.empty() && end && !*end;
    for (ULONG i = 0; i < kMaxNodeId; ++i)
    {
        // Cleared for each id, so that nothing is left over from the node before. Ids can have
        // gaps, so a failed lookup goes on to the next one.
        CONTROL_NODE_INFO info{};
        if (!NT_SUCCESS(device->FindControlNode(0, i, &info)) || !info.pNode)
            continue;
        CControlNode* node = static_cast<CControlNode*>(info.pNode);
        const char* n = node->Name();
        if ((numeric && i == id) || (!numeric && n && name == n))
        {
            *flag = info.ulFlag;
            return node;
        }
    }
    return nullptr;
}

} // namespace

bool ParseNodeSetting(const std::string& text, NodeSetting* setting)
{
    // Splits at the first equals sign, so "A=B=C" sets A to "B=C". An empty name or value is
    // refused, and *setting then stays as it was.
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        return false;
    setting->node = text.substr(0, eq);
    setting->value = text.substr(eq + 1);
    return true;
}

void PrintNodes(PDEVICE_OBJECT fdo)
{
    IUsbAudioDevice* device = Device(fdo);
    if (!device)
    {
        std::printf("No chip device: no nodes.\n");
        return;
    }
    std::printf("Control nodes of function 0:\n");
    for (ULONG i = 0; i < kMaxNodeId; ++i)
    {
        CONTROL_NODE_INFO info{};
        if (!NT_SUCCESS(device->FindControlNode(0, i, &info)) || !info.pNode)
            continue;
        CControlNode* node = static_cast<CControlNode*>(info.pNode);
        const char* name = node->Name();
        std::printf("  %2lu %-15s %-25s flag %lu", (unsigned long)i, name ? name : "-", node->ClassName(),
                    (unsigned long)info.ulFlag);
        // These tests guard the unchecked cast below: only a node that is a CFeatureControl may
        // pass. The class is told by its name string, so a renamed class must be changed here too.
        if (node->IsVolume() || node->IsMute() || std::strcmp(node->ClassName(), "CValueControl") == 0 ||
            std::strcmp(node->ClassName(), "CSelectorControl") == 0)
        {
            CFeatureControl* f = static_cast<CFeatureControl*>(node);
            std::printf(", %s, %s", Channels(f->Address()).c_str(), f->Enabled() ? "enabled" : "not enabled");
            // A volume control can lack a range; its level is then printed as the raw number, like
            // that of a switch.
            if (node->IsVolume() && f->Range())
                std::printf(", range %s .. %s step %s, now %s", Level(f->Range()->Minimum).c_str(),
                            Level(f->Range()->Maximum).c_str(), Level(f->Range()->Step).c_str(),
                            Level(f->LeftLevel()).c_str());
            else
                std::printf(", now %ld", (long)f->LeftLevel());
            std::printf(", wire 0x%04x/0x%04x", f->LeftWire(), f->RightWire());
        }
        else if (std::strcmp(node->ClassName(), "CRegisterSwitchNode") == 0)
            std::printf(", chip register %lu",
                        (unsigned long)static_cast<CRegisterSwitchNode*>(node)->Register());
        std::printf("\n");
    }
    device->Release();
}

// Applies the settings in the order given. A request that is refused leaves 1 as the result and
// the loop goes on; a bad value or an unknown name gives 2 and stops it, with the earlier settings
// still in force.
int ApplyNodeSettings(PDEVICE_OBJECT fdo, hvsim::SimUsbBus& bus, const std::vector<NodeSetting>& settings)
{
    IUsbAudioDevice* device = Device(fdo);
    if (!device)
    {
        std::printf("No chip device: nothing set.\n");
        return 2;
    }
    int result = 0;
    for (const NodeSetting& s : settings)
    {
        // An item of the driver's property set, as a control program sets it.
        if (SetDriverSettingsItem(fdo, s.node, s.value, &result))
        {
            // True from the call means that the name was found there, so the setting must not be
            // offered to the next target. Only a bad value ends the loop.
            if (result == 2)
                break;
            continue;
        }
        // A wave filter item or a topology control of that name is set through its filter, as the system or a
        // mixer application sets it.
        if (SetWaveItem(fdo, s.node, s.value, &result))
        {
            if (result == 2)
                break;
            continue;
        }
        if (SetTopologyControl(fdo, bus, s.node, s.value, &result))
        {
            if (result == 2)
                break;
            continue;
        }
        ULONG flag = 0;
        // Reached when none of the three filters' item lists knew the name.
        CControlNode* node = FindNode(device, s.node, &flag);
        if (!node)
        {
            std::printf("The chip has no node \"%s\" (see --nodes).\n", s.node.c_str());
            result = 2;
            break;
        }
        LONG value = 0;
        char* end = nullptr;
        if (node->IsVolume())
        {
            // Tested before strtod, which would read "-inf" as an infinity that the check for
            // finite values refuses.
            if (s.value == "-inf")
                value = LEVEL_MINUS_INFINITY;
            else
            {
                double dB = std::strtod(s.value.c_str(), &end);
                // The limit keeps the fixed-point value within a 32-bit LONG: 32000 * 65536 is
                // 2097152000, just below 2147483647.
                if (!end || *end || !std::isfinite(dB) || dB < -32000 || dB > 32000)
                {
                    std::printf("\"%s\" is no level in dB for %s.\n", s.value.c_str(), s.node.c_str());
                    result = 2;
                    break;
                }
                // The reverse of Level(): -6.5 dB becomes -425984.
                value = LONG(std::lround(dB * 65536.0));
            }
        }
        else
        {
            long v = std::strtol(s.value.c_str(), &end, 10);
            // Checked while still a long, which can be wider than LONG, so that the cast below
            // does not cut off high bits.
            if (!end || *end || s.value.empty() || v < -0x7FFFFFFFL || v > 0x7FFFFFFFL)
            {
                std::printf("\"%s\" is no number for %s.\n", s.value.c_str(), s.node.c_str());
                result = 2;
                break;
            }
            value = LONG(v);
        }
        // Empties the log so that the text read after SetParam holds just the requests of this one
        // setting.
        bus.ClearLog();
        LONG left = value, right = value;
        // A two-channel control (flag 1) takes the value on both channels, as the topology filter sets them.
        NTSTATUS status = node->SetParam(&left, flag ? &right : nullptr, node->Id());
        const char* name = node->Name();
        std::printf("Set %s (%lu) to %s: status %08x\n", name ? name : s.node.c_str(),
                    (unsigned long)node->Id(), s.value.c_str(), unsigned(status));
        std::string requests = bus.LogText();
        std::printf("The device received:\n%s", requests.empty() ? "  (nothing)\n" : "");
        size_t at = 0;
        while (at < requests.size())
        {
            size_t nl = requests.find('\n', at);
            // On a last line without a newline nl is npos; the length is then huge and substr
            // stops at the end of the text, after which at moves there and ends the loop.
            std::printf("  %s\n", requests.substr(at, nl - at).c_str());
            at = nl == std::string::npos ? requests.size() : nl + 1;
        }
        if (!NT_SUCCESS(status))
            result = 1;
    }
    device->Release();
    return result;
}

} // namespace hvhost

namespace
{

bool g_listNodes = false;
// Kept in command-line order; a name given twice is set twice, and the later value stands.
std::vector<hvhost::NodeSetting> g_nodeSettings;

// otherAction tells the rest of the program that something besides playing was asked for; with
// --quiet, main then leaves out its own result line.
int OnNodes(hvhost::HostSettings& s, const char*)
{
    g_listNodes = true;
    s.otherAction = true;
    return hvhost::kExitOk;
}

int OnSet(hvhost::HostSettings& s, const char* arg)
{
    hvhost::NodeSetting setting;
    // Checks just the form NODE=VALUE. Whether the name exists and the value suits it can be told
    // only after the start, in ApplyNodeSettings.
    if (!hvhost::ParseNodeSetting(arg, &setting))
    {
        std::fprintf(stderr, "hvphone-host: --set needs NODE=VALUE, not \"%s\"\n", arg);
        return hvhost::kExitUsage;
    }
    g_nodeSettings.push_back(setting);
    s.otherAction = true;
    return hvhost::kExitOk;
}

int ListNodes(hvhost::HostRun& run)
{
    if (g_listNodes)
    {
        hvhost::PrintNodes(run.fdo);
        hvhost::PrintTopologyControls(run.fdo);
        hvhost::PrintWaveNodes(run.fdo);
    }
    return hvhost::kExitOk;
}

int SetNodes(hvhost::HostRun& run)
{
    // The 0, 1 or 2 from ApplyNodeSettings is passed on as the step's exit code, so the two sets
    // of numbers must stay in agreement.
    return g_nodeSettings.empty() ? hvhost::kExitOk
                                  : hvhost::ApplyNodeSettings(run.fdo, run.bus, g_nodeSettings);
}

const hvhost::HostOption kNodeOptions[] = {
    {"--nodes", nullptr,
     "after the start, list the chip's control nodes, the topology filter's mixer\n"
     "controls, and the wave filter's pins, nodes (volume, 3D, SRC: per stream; DAC:\n"
     "the speaker items) and connections",
     OnNodes},
    {"--set", "NODE=VALUE",
     "after the start, set an item of the driver's property set (see --items), a\n"
     "wave filter speaker item (ChannelConfig=5.1 or a speaker mask such as 0x3F;\n"
     "SpeakerGeometry=headphones, wide or degrees), a topology mixer control by name\n"
     "(e.g. MasterVol, MicMute, RecordSel), or else a chip control node by name or\n"
     "id, and show the requests the device received: dB for volumes (-inf mutes), a\n"
     "number for the others (MasterMute=1, RecordSel=8); topology values persist, the\n"
     "speaker items choose the speaker configuration unless CutMsSpeaker is set. May\n"
     "be repeated. With --nodes or --set nothing plays unless --input is given",
     OnSet},
};
hvhost::HostOptionTable g_nodeOptions(kNodeOptions, 250);
// Both steps are registered in every run and do nothing unless their option was given.
hvhost::HostStep g_listStep("nodes", hvhost::HostStep::kAfterStart, 100, ListNodes);
hvhost::HostStep g_setStep("set", hvhost::HostStep::kAfterStart, 110, SetNodes);

} // namespace
