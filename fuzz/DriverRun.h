// The whole driver started over a simulated handset for one fuzz input, as the system starts it, then a
// short render stream, then removal; every step may fail, but nothing may be left behind and no rule of the
// kernel, the port class or the bus may be broken.
#pragma once

#include "FuzzSupport.h"
#include "hvsim/Handset.h"

#include <ntddk.h>

#include <functional>

// The driver key of the handset's device; its Settings subkey holds the driver's registry settings.
extern const char16_t kFuzzDriverKey[];
std::u16string FuzzSettingsKey();

struct DRIVER_RUN
{
    // Before the start: seeds the registry (the kernel is fresh).
    std::function<void()> beforeStart;
    // After a successful start and the stream: more requests to the started device.
    std::function<void(PDEVICE_OBJECT pFdo)> whileStarted;
    bool bStream = true;
};

// Starts the driver on the profile, runs the stream and the callbacks, removes the device and checks
// that the kernel is clean. Returns whether the start succeeded.
bool RunDriver(const hvsim::HandsetProfile& profile, const DRIVER_RUN& run);

// A render stream on the first PCM render pin of "AA_Wave": opened, filled, run for 30 ms of device time,
// paused and closed. Returns the opened pin to the callback first when one is given.
void RunShortStream(PDEVICE_OBJECT pFdo, ULONG ulChannels, ULONG ulRate,
                    const std::function<void(void* pPin)>& whileOpen = nullptr);
