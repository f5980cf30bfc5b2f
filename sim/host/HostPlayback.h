// The host program's playback: the engine output runs for a stretch of device time, and what the handset
// received on its playback endpoint is reported (and written as a WAV file when asked).
#pragma once

#include "hvsim/Handset.h"

#include <ntddk.h>

#include <string>

// Opens the engine output as the first render stream does, lets the 2 ms tick stream it to the handset
// for the given milliseconds of device time, closes it and prints what arrived. Returns 0 when the device
// received the whole stretch without a gap, 1 when it did not, 2 when the WAV file cannot be written.
int RunEnginePlayback(PDEVICE_OBJECT Fdo, hvsim::SimHandset& Handset, unsigned Milliseconds,
                      const std::string& WavPath);
