// The topology filter "AA_Topology": bridge and output pins, their data ranges and categories.
#pragma once

#include <portcls.h>

// {DFF21CE1-F70F-11D0-B917-00A0C9223196}
DEFINE_GUID(TOPOLOGY_SPEAKER_CATEGORY, 0xDFF21CE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
            0x96);
// {185FEDF7-9905-11D1-95A9-00C04FB925D3}
DEFINE_GUID(TOPOLOGY_SPEAKER_NAME, 0x185FEDF7, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
// {DFF21FE2-F70F-11D0-B917-00A0C9223196}
DEFINE_GUID(TOPOLOGY_SPDIF_OUT_CATEGORY, 0xDFF21FE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
            0x96);
// {2C42DDBD-85D3-4DAE-9473-82FBAF51BC5B}
DEFINE_GUID(TOPOLOGY_SPDIF_OUT_NAME, 0x2C42DDBD, 0x85D3, 0x4DAE, 0x94, 0x73, 0x82, 0xFB, 0xAF, 0x51, 0xBC,
            0x5B);

#define TOPOLOGY_MAX_PINS 16
#define TOPOLOGY_MAX_NODES 69
#define TOPOLOGY_MAX_CONNECTIONS 96

inline KSDATARANGE TopologyRange(const GUID& SubFormat, const GUID& Specifier)
{
    KSDATARANGE Range = {};
    Range.FormatSize = sizeof(KSDATARANGE);
    Range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    Range.SubFormat = SubFormat;
    Range.Specifier = Specifier;
    return Range;
}

inline const KSDATARANGE g_TopologyAnalogRange =
    TopologyRange(KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE);
inline const PKSDATARANGE g_apTopologyAnalogRanges[] = {PKSDATARANGE(&g_TopologyAnalogRange)};
inline const KSDATARANGE g_TopologyDigitalRange =
    TopologyRange(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
inline const PKSDATARANGE g_apTopologyDigitalRanges[] = {PKSDATARANGE(&g_TopologyDigitalRange)};
