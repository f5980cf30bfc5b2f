// The chip's control nodes in the host program: a listing, and setting a volume, mute or other node value
// with the requests the device received for it.
#pragma once

#include <ntddk.h>

#include <string>
#include <vector>

namespace hvsim
{
class SimUsbBus;
}

namespace hvhost
{

// One --set: a node by name ("MasterVol") or id, and its value (dB for volumes, "-inf" for minus
// infinity; a number for the others).
struct NodeSetting
{
    std::string node;
    std::string value;
};

// Parses "NAME=VALUE"; false for a text without '='.
bool ParseNodeSetting(const std::string& text, NodeSetting* setting);

// Prints the started adapter's control nodes.
void PrintNodes(PDEVICE_OBJECT fdo);

// Applies the settings in order and prints, for each, the node's answer and the requests the device received.
// Returns 0 when every setting was applied, 1 when a node refused one, 2 for an unknown node or a bad value.
int ApplyNodeSettings(PDEVICE_OBJECT fdo, hvsim::SimUsbBus& bus, const std::vector<NodeSetting>& settings);

} // namespace hvhost
