// The handset switching the rate of a streaming endpoint by itself: a class request to the endpoint, as the
// host would see a switch on the set, handed to the handset by the bus under its lock, between transfers.
#pragma once

#include "hvsim/UsbBus.h"

#include <cstdint>

inline void SetDeviceRate(hvsim::SimUsbBus& bus, UCHAR endpoint, ULONG rate)
{
    hvsim::SetupPacket s;
    s.bmRequestType = 0x22;
    s.bRequest = 0x01;
    s.wValue = 0x0100;
    s.wIndex = endpoint;
    s.wLength = 3;
    uint8_t data[3] = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)};
    bus.HandsetRequest(s, data, 3);
}
