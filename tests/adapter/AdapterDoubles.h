// Test doubles behind the adapter's two factories: the adapter-common object of the device layer and the main
// miniport. Both live in tagged pool, so the pool's accounting and failure injection cover them.
#pragma once

#include "AdapterCommon.h"
#include "MainMiniport.h"

#include <stdunk.h>

#include <string>
#include <vector>

struct DoubleLog
{
    // What happened, in order: "adapter.create", "adapter.init", "miniport.create", ...
    std::vector<std::string> Events;
    HARDWARE_ID InitHardwareId = {};
    ULONG ulSettingSeenByInit = 0;      // "Probe" under Settings when the device layer's Init ran
    bool bPrivateSetAtRegister = false; // the extension held the miniport's private interface by then
    ULONG ulDispatchIoctl = 0;
    ULONG ulPowerNotifyD3 = 0;
    ULONG ulWaitForStreams = 0;
    ULONG ulAdapterPowerChanges = 0;
    ULONG ulTimerTicks = 0;       // calls of the miniport's timer callback
    bool bTimerSlotFreed = false; // the miniport gave its slot back on destruction

    // Behaviour.
    NTSTATUS InitStatus = STATUS_SUCCESS;
    NTSTATUS GetConnectionPinsStatus = STATUS_SUCCESS;
    bool bMiniportUsesTimer = false; // the wave Init takes a slot of the device's timer, as a stream does
    ULONG aulPins[6] = {0, 1, 2, 0, 1, 2}; // wave 3, wave 1, wave 5, topology 0, topology 14, topology 12

    bool Happened(const std::string& strEvent) const;
    size_t IndexOf(const std::string& strEvent) const;
};

DoubleLog& Log();
void ResetLog();
