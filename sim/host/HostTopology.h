// The topology filter's mixer controls in the host program.
#pragma once

#include <ntddk.h>

#include <string>

namespace hvsim
{
class SimUsbBus;
}

namespace hvhost
{

// Prints the topology filter's mixer controls of the started adapter.
void PrintTopologyControls(PDEVICE_OBJECT fdo);

// Sets the topology control of that registry name ("MasterVol") through its node property and prints the
// answer and the requests the device received. False when the topology has no such control; *result becomes
// 1 when the driver refused the value, 2 for a bad value.
bool SetTopologyControl(PDEVICE_OBJECT fdo, hvsim::SimUsbBus& bus, const std::string& name,
                        const std::string& text, int* result);

} // namespace hvhost
