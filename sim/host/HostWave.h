// The wave filter's pins and nodes in the host program.
#pragma once

#include <ntddk.h>

#include <string>

namespace hvhost
{

// Prints the wave filter's pins and nodes of the started adapter, with what its nodes answer without a
// stream.
void PrintWaveNodes(PDEVICE_OBJECT fdo);

// Sets a wave filter item by name ("ChannelConfig", "SpeakerGeometry") through the DAC node's property, as
// the system's speaker setup sets it, and prints the answer. False for another name; *result becomes 1 when
// the driver refused the value, 2 for a bad value.
bool SetWaveItem(PDEVICE_OBJECT fdo, const std::string& name, const std::string& text, int* result);

} // namespace hvhost
