// The driver's private property set in the host program: its items listed by name with --items and set by
// name with --set, through the topology filter as a control program reaches them.
#pragma once

#include <ntddk.h>

#include <string>

namespace hvhost
{

// Prints every item of the started adapter with its fields and current values.
void PrintDriverSettingsItems(PDEVICE_OBJECT fdo);

// Sets the item of that name ("Reverb", "Equalizer.Band3") from comma-separated field values (an empty
// value keeps the field) and prints the answer and the item read back. False when no item has that name;
// *result becomes 1 when the driver refused the request, 2 for a bad value.
bool SetDriverSettingsItem(PDEVICE_OBJECT fdo, const std::string& name, const std::string& text, int* result);

} // namespace hvhost
