// The whole driver over a simulated handset with a driver key in the registry, so that the mixer controls
// persist; restartable, to see what the next start restores.
#pragma once

#include <gtest/gtest.h>

#include "../support/driver_key_fixture.h"
#include "../support/miniport_probe.h"

#include "MixerControl.h"

#include <vector>

// One SET_CUR the device received.
struct SetCur
{
    USHORT wValue;
    USHORT wIndex;
    std::vector<uint8_t> data;
};

class TopologyFixture : public DriverKeyFixture
{
  protected:
    void Start(const char* profile = "t4a0-315")
    {
        ASSERT_EQ(Plug(profile, hvsim::HandsetHardwareId().c_str()), STATUS_SUCCESS);
    }

    CMixerControl* Control(LONG type) const
    {
        CMixerControl* p = nullptr;
        FindNodeByType(MiniportProbe(Miniport()).MixerControls(), type, &p);
        return p;
    }
    ULONG NodeOf(LONG type) const
    {
        CMixerControl* p = Control(type);
        return p ? ULONG(p->lNodeId) : ULONG(-1);
    }

    // A KSPROPSETID_Audio request on a topology node for a channel; *pcb is the bytes returned.
    NTSTATUS Property(ULONG id, ULONG verb, ULONG node, LONG channel, void* value, ULONG cbValue,
                      ULONG* pcb = nullptr)
    {
        ULONG cb = 0;
        NTSTATUS s = pcsim::Property(m_Fdo, "AA_Topology", nullptr, KSPROPSETID_Audio, id, verb, node,
                                     &channel, sizeof(channel), value, cbValue, &cb);
        if (pcb)
            *pcb = cb;
        return s;
    }
    NTSTATUS SetLong(ULONG id, LONG type, LONG channel, LONG value)
    {
        return Property(id, KSPROPERTY_TYPE_SET, NodeOf(type), channel, &value, sizeof(value));
    }

    std::vector<SetCur> SetCurs()
    {
        std::vector<SetCur> out;
        for (const hvsim::BusLogEntry& e : m_Bus->Log())
            if (e.hasSetup && e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01)
                out.push_back(
                    {e.setup.wValue, e.setup.wIndex, std::vector<uint8_t>(e.data.begin(), e.data.end())});
        return out;
    }
};
