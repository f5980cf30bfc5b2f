// The topology filter "AA_Topology" as data: its pins, its nodes with their mixer controls, and the
// connections between them, each row with the line switches L(n), node switches N(n) and the capture flag
// that decide whether it exists. The builder (driver/miniport/TopologyDescriptor.cpp) walks these tables in order.
#pragma once

#include <portcls.h>

#define TOPOLOGY_MAX_PINS 16
#define TOPOLOGY_MAX_NODES 69
#define TOPOLOGY_MAX_CONNECTIONS 128

// ---------------------------------------------------------------------------------------------------------------
// Categories (besides the platform's KSNODETYPE_ connector types) and names.

DEFINE_GUID(TOPOLOGY_PHONE_CATEGORY, 0xDFF21EE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
            0x96);
DEFINE_GUID(TOPOLOGY_SPDIF_OUT_CATEGORY, 0xDFF21FE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
            0x96);
DEFINE_GUID(TOPOLOGY_TUNER_CATEGORY, 0xDFF220EC, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
            0x96);

DEFINE_GUID(TOPOLOGY_SPEAKER_NAME, 0x185FEDF7, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
DEFINE_GUID(TOPOLOGY_LINE_IN_NAME, 0x185FEDF9, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
// "Front Line-In"
DEFINE_GUID(TOPOLOGY_FRONT_LINE_IN_NAME, 0x3A8FE731, 0xDA60, 0x4BD7, 0xAD, 0x6F, 0x7E, 0x16, 0xE4, 0x0C, 0x8A,
            0x84);
// "Aux"
DEFINE_GUID(TOPOLOGY_AUX_NAME, 0xAF24C5CC, 0xA32D, 0x479F, 0x9F, 0xFB, 0xBF, 0xD0, 0x0E, 0x13, 0x5B, 0xA9);
// "Mono In"
DEFINE_GUID(TOPOLOGY_MONO_IN_NAME, 0x51C53816, 0x3407, 0x4BA0, 0x8B, 0x4D, 0xB4, 0xFC, 0xAD, 0xC6, 0x5A,
            0x54);
// "TV Tuner Audio"
DEFINE_GUID(TOPOLOGY_TV_TUNER_NAME, 0x32E06BEE, 0xBD20, 0x48B8, 0x95, 0x52, 0xE5, 0x24, 0x0E, 0xAF, 0x05,
            0xBC);
// "Stereo Mix"
DEFINE_GUID(TOPOLOGY_STEREO_MIX_NAME, 0x3EC8502B, 0x5D89, 0x4D2D, 0xA7, 0x8A, 0xFF, 0x45, 0xCA, 0x18, 0xA3,
            0xB7);
DEFINE_GUID(TOPOLOGY_MONO_MIX_NAME, 0x00DFF078, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB,
            0x68);
// "SPDIF In"
DEFINE_GUID(TOPOLOGY_SPDIF_IN_NAME, 0x5AEA5794, 0xAA8A, 0x4AAF, 0xAB, 0x8B, 0x48, 0x54, 0xC9, 0x7B, 0x5D,
            0x90);
DEFINE_GUID(TOPOLOGY_SPDIF_OUT_NAME, 0x2C42DDBD, 0x85D3, 0x4DAE, 0x94, 0x73, 0x82, 0xFB, 0xAF, 0x51, 0xBC,
            0x5B);

// Node names.
#define TOPOLOGY_NAME_185FED(name, b)                                                                        \
    DEFINE_GUID(name, 0x185FED00 | (b), 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3)
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_MASTER_VOL, 0xE3);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_MASTER_MUTE, 0xE4);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_WAVE_VOL, 0xE5);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_WAVE_MUTE, 0xE6);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_CD_VOL, 0xE9);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_CD_MUTE, 0xEA);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_LINE_MUTE, 0xEC);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_MIC_VOL, 0xED);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_MIC_MUTE, 0xEE);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_RECORD_SELECT, 0xEF);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_BEEP_VOL, 0xF0);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_BEEP_MUTE, 0xF1);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_LINE_VOL, 0xF4);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_AUX_VOL, 0xFC);
TOPOLOGY_NAME_185FED(TOPOLOGY_NAME_AUX_MUTE, 0xFD);
#undef TOPOLOGY_NAME_185FED
DEFINE_GUID(TOPOLOGY_NAME_MIC_BOOST, 0x2BC31D6A, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB,
            0x68);
DEFINE_GUID(TOPOLOGY_NAME_MIC_SELECT, 0x2BC31D6B, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB,
            0x68);
DEFINE_GUID(TOPOLOGY_NAME_VIDEO_VOL, 0x9B46E708, 0x992A, 0x11D2, 0xAC, 0x4D, 0x00, 0xC0, 0x4F, 0x8E, 0xFB,
            0x68);
DEFINE_GUID(TOPOLOGY_NAME_VIDEO_MUTE, 0x9B46E709, 0x992A, 0x11D2, 0xAC, 0x4D, 0x00, 0xC0, 0x4F, 0x8E, 0xFB,
            0x68);
// "Phone Volume", "Phone Mute"
DEFINE_GUID(TOPOLOGY_NAME_PHONE_VOL, 0x0A8C1A87, 0x42B0, 0x11D2, 0x95, 0xD2, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
DEFINE_GUID(TOPOLOGY_NAME_PHONE_MUTE, 0x0A8C1A88, 0x42B0, 0x11D2, 0x95, 0xD2, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
// "Monitoring"
DEFINE_GUID(TOPOLOGY_NAME_MONITORING, 0xE23E291E, 0x1B5B, 0x4657, 0xB0, 0x46, 0x01, 0x90, 0x38, 0x3A, 0xBC,
            0xA1);
// "Validity Check"
DEFINE_GUID(TOPOLOGY_NAME_VALIDITY, 0xD0DF1519, 0x7207, 0x4135, 0x9E, 0xFD, 0x93, 0x40, 0x61, 0x11, 0x3F,
            0xFA);
DEFINE_GUID(TOPOLOGY_NAME_STEREO_MIX_VOL, 0x1AD247ED, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E,
            0xFB, 0x68);
DEFINE_GUID(TOPOLOGY_NAME_MONO_MIX_VOL, 0x22B0EAFE, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB,
            0x68);

// ---------------------------------------------------------------------------------------------------------------
// Data ranges.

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

// ---------------------------------------------------------------------------------------------------------------
// Conditions.

#define L(n) (1u << (n))
#define N(n) (1u << (n))

enum : UCHAR
{
    HC_ANY = 0,
    HC_WITH = 1,
};

// Holds when every line of Lines and every node of Nodes is on, no node of NotNodes is on, and the capture
// interface exists when Capture is HC_WITH.
struct TOPOLOGY_CONDITION
{
    ULONG Lines;
    ULONG Nodes;
    ULONG NotNodes;
    UCHAR Capture;
};

#define ALWAYS                                                                                               \
    {                                                                                                        \
        0, 0, 0, HC_ANY                                                                                      \
    }

// ---------------------------------------------------------------------------------------------------------------
// Pins, in creation order (pin ids follow it). An input pin exists on its line switch alone, whether or not a
// mix or record path leads from it.

struct TOPOLOGY_PIN_ROW
{
    ULONG Kind;
    TOPOLOGY_CONDITION When;
    KSPIN_DATAFLOW Flow;
    const GUID* Category;
    const GUID* Name;
    BOOLEAN Digital;
};

inline const TOPOLOGY_PIN_ROW g_aTopologyPins[] = {
    {0, ALWAYS, KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr, FALSE},
    {1, {L(0), 0, 0, HC_ANY}, KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &TOPOLOGY_LINE_IN_NAME, FALSE},
    // Named by "AuxLineIn1NameAux" (g_aTopologyAuxNames).
    {2, {L(1), 0, 0, HC_ANY}, KSPIN_DATAFLOW_IN, &KSNODETYPE_ANALOG_CONNECTOR, &TOPOLOGY_AUX_NAME, FALSE},
    // Category and name by the CD name settings (g_aTopologyCdNames).
    {3, {L(2), 0, 0, HC_ANY}, KSPIN_DATAFLOW_IN, &KSNODETYPE_CD_PLAYER, nullptr, FALSE},
    {4, {L(3), 0, 0, HC_ANY}, KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE, nullptr, FALSE},
    {5, {L(4), 0, 0, HC_ANY}, KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &TOPOLOGY_MONO_IN_NAME, FALSE},
    {6,
     {L(5), 0, 0, HC_ANY},
     KSPIN_DATAFLOW_IN,
     &KSNODETYPE_ANALOG_CONNECTOR,
     &TOPOLOGY_TV_TUNER_NAME,
     FALSE},
    {7,
     {L(6), 0, 0, HC_ANY},
     KSPIN_DATAFLOW_IN,
     &KSNODETYPE_ANALOG_CONNECTOR,
     &TOPOLOGY_STEREO_MIX_NAME,
     FALSE},
    {8,
     {L(7), 0, 0, HC_ANY},
     KSPIN_DATAFLOW_IN,
     &KSNODETYPE_ANALOG_CONNECTOR,
     &TOPOLOGY_MONO_MIX_NAME,
     FALSE},
    {10, {L(8), 0, 0, HC_ANY}, KSPIN_DATAFLOW_IN, &TOPOLOGY_PHONE_CATEGORY, nullptr, FALSE},
    {11,
     {L(13), 0, 0, HC_ANY},
     KSPIN_DATAFLOW_IN,
     &KSNODETYPE_SPDIF_INTERFACE,
     &TOPOLOGY_SPDIF_IN_NAME,
     FALSE},
    {13, ALWAYS, KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &TOPOLOGY_SPEAKER_NAME, FALSE},
    {14, {0, 0, 0, HC_WITH}, KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr, FALSE},
    {12, {L(12), 0, 0, HC_ANY}, KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr, TRUE},
    {15,
     {L(12), 0, 0, HC_ANY},
     KSPIN_DATAFLOW_OUT,
     &TOPOLOGY_SPDIF_OUT_CATEGORY,
     &TOPOLOGY_SPDIF_OUT_NAME,
     TRUE},
};

// Pin kind 2 by "AuxLineIn1NameAux": 0 "Aux", non-zero "Front Line-In".
inline const GUID* const g_apTopologyAuxNames[] = {&TOPOLOGY_AUX_NAME, &TOPOLOGY_FRONT_LINE_IN_NAME};

// Pin kind 3 by the first non-zero of "TvTunerNameCD", "AuxInNameCD", "LineInNameCD" (TOPOLOGY_CD_NAME).
enum : ULONG
{
    TOPOLOGY_CD_NAME_NONE = 0,
    TOPOLOGY_CD_NAME_TV_TUNER = 1,
    TOPOLOGY_CD_NAME_AUX = 2,
    TOPOLOGY_CD_NAME_LINE_IN = 3,
};
struct TOPOLOGY_PIN_NAME
{
    const GUID* Category;
    const GUID* Name;
};
inline const TOPOLOGY_PIN_NAME g_aTopologyCdNames[] = {
    {&KSNODETYPE_CD_PLAYER, nullptr},
    {&TOPOLOGY_TUNER_CATEGORY, &TOPOLOGY_TV_TUNER_NAME},
    {&TOPOLOGY_TUNER_CATEGORY, &TOPOLOGY_AUX_NAME},
    {&KSNODETYPE_ANALOG_CONNECTOR, &TOPOLOGY_LINE_IN_NAME},
};

// ---------------------------------------------------------------------------------------------------------------
// Nodes and their mixer controls, in creation order (node ids follow it). Every node carries the mixer
// control of its row's type.

// The automation table of a node.
enum TOPOLOGY_TABLE : UCHAR
{
    TOPOLOGY_TABLE_NONE,
    TOPOLOGY_TABLE_VOLUME,
    TOPOLOGY_TABLE_MUTE,
    TOPOLOGY_TABLE_SWITCH, // AGC and LOUDNESS nodes used as on/off switches
    TOPOLOGY_TABLE_MUX,
};

// Device control: the device layer's control node of the same type is bound when it exists; its flag word
// decides one or two channels, Stereo when the device has none. Without device control a control has two
// channels.
enum : UCHAR
{
    DEVICE_NONE = 0,
    DEVICE_MONO = 1,   // looked up; one channel when the device has no node
    DEVICE_STEREO = 2, // looked up; two channels when the device has no node
};

struct TOPOLOGY_CONTROL_ROW
{
    UCHAR Type;
    const GUID* NodeType;
    const GUID* Name;
    TOPOLOGY_TABLE Table;
    UCHAR Device;
    LONG Initial;
    TOPOLOGY_CONDITION When;
};

// Control types (also the device layer's control node ids).
enum : ULONG
{
    CONTROL_WAVE_VOL = 0,
    CONTROL_WAVE_MUTE = 1,
    CONTROL_MIC_VOL = 8,
    CONTROL_MIC_MUTE = 9,
    CONTROL_MIC_BOOST = 10,
    CONTROL_MIC_SELECT = 11,
    CONTROL_PC_BEEP_VOL = 12,
    CONTROL_SUM = 18,
    CONTROL_MASTER_VOL = 19,
    CONTROL_MASTER_MUTE = 20,
    CONTROL_RECORD_SELECT = 21,
    CONTROL_INPUT_MIC_VOL = 25,
    CONTROL_MONITOR_FIRST = 38, // line in; 38 + k - 1 for record input k = 1..6, 44 for S/PDIF in
    CONTROL_MONITOR_LAST = 44,
    CONTROL_SPDIF_OUT = 52, // no topology node
    CONTROL_TYPES = 70,
};

#define VOL &KSNODETYPE_VOLUME
#define MUTE &KSNODETYPE_MUTE
#define AGC &KSNODETYPE_AGC
#define LOUD &KSNODETYPE_LOUDNESS

// One analogue input with a mix path (volume, mute: both with N(mix)), a monitoring switch (without
// N(mix), with capture), and a record volume (with N(rec)) or its unnamed stand-in (without).
#define TOPOLOGY_INPUT_ROWS(vol, mute, mon, rec, stub, line, mix, recsw, volName, muteName, stereo)          \
    {vol, VOL, &volName, TOPOLOGY_TABLE_VOLUME, stereo, 0, {L(line), N(mix), 0, HC_ANY}},                    \
        {mute, MUTE, &muteName, TOPOLOGY_TABLE_MUTE, stereo, 0, {L(line), N(mix), 0, HC_ANY}},               \
        {mon,         AGC, &TOPOLOGY_NAME_MONITORING,    TOPOLOGY_TABLE_SWITCH,                              \
         DEVICE_MONO, 0,   {L(line), 0, N(mix), HC_WITH}},                                                   \
        {rec, VOL, &volName, TOPOLOGY_TABLE_VOLUME, DEVICE_STEREO, 0, {L(line), N(recsw), 0, HC_WITH}},      \
    {                                                                                                        \
        stub, MUTE, nullptr, TOPOLOGY_TABLE_NONE, DEVICE_NONE, 0,                                            \
        {                                                                                                    \
            L(line), 0, N(recsw), HC_WITH                                                                    \
        }                                                                                                    \
    }

inline const TOPOLOGY_CONTROL_ROW g_aTopologyControls[] = {
    {0, VOL, &TOPOLOGY_NAME_WAVE_VOL, TOPOLOGY_TABLE_VOLUME, DEVICE_NONE, 0, ALWAYS},
    {1, MUTE, &TOPOLOGY_NAME_WAVE_MUTE, TOPOLOGY_TABLE_MUTE, DEVICE_NONE, 0, ALWAYS},
    {29, VOL, &TOPOLOGY_NAME_WAVE_VOL, TOPOLOGY_TABLE_VOLUME, DEVICE_NONE, 0, {0, 0, 0, HC_WITH}},
    TOPOLOGY_INPUT_ROWS(2, 3, 38, 22, 45, 0, 0, 7, TOPOLOGY_NAME_LINE_VOL, TOPOLOGY_NAME_LINE_MUTE,
                        DEVICE_STEREO),
    TOPOLOGY_INPUT_ROWS(4, 5, 39, 23, 46, 1, 1, 8, TOPOLOGY_NAME_AUX_VOL, TOPOLOGY_NAME_AUX_MUTE,
                        DEVICE_STEREO),
    TOPOLOGY_INPUT_ROWS(6, 7, 40, 24, 47, 2, 3, 10, TOPOLOGY_NAME_CD_VOL, TOPOLOGY_NAME_CD_MUTE,
                        DEVICE_STEREO),
    // The microphone: its select and boost switches come before the mix path.
    {11,
     LOUD,
     &TOPOLOGY_NAME_MIC_SELECT,
     TOPOLOGY_TABLE_SWITCH,
     DEVICE_MONO,
     1,
     {L(3) | L(14), 0, 0, HC_ANY}},
    {10, AGC, &TOPOLOGY_NAME_MIC_BOOST, TOPOLOGY_TABLE_SWITCH, DEVICE_MONO, 0, {L(3), N(6), 0, HC_ANY}},
    {8, VOL, &TOPOLOGY_NAME_MIC_VOL, TOPOLOGY_TABLE_VOLUME, DEVICE_MONO, 0, {L(3), N(2), 0, HC_ANY}},
    {9, MUTE, &TOPOLOGY_NAME_MIC_MUTE, TOPOLOGY_TABLE_MUTE, DEVICE_MONO, 1, {L(3), N(2), 0, HC_ANY}},
    {41, AGC, &TOPOLOGY_NAME_MONITORING, TOPOLOGY_TABLE_SWITCH, DEVICE_MONO, 0, {L(3), 0, N(2), HC_WITH}},
    {25, VOL, &TOPOLOGY_NAME_MIC_VOL, TOPOLOGY_TABLE_VOLUME, DEVICE_STEREO, 0, {L(3), N(9), 0, HC_WITH}},
    {48, MUTE, nullptr, TOPOLOGY_TABLE_NONE, DEVICE_NONE, 0, {L(3), 0, N(9), HC_WITH}},
    {12, VOL, &TOPOLOGY_NAME_BEEP_VOL, TOPOLOGY_TABLE_VOLUME, DEVICE_MONO, 0, {L(4), 0, 0, HC_ANY}},
    {13, MUTE, &TOPOLOGY_NAME_BEEP_MUTE, TOPOLOGY_TABLE_MUTE, DEVICE_MONO, 0, {L(4), 0, 0, HC_ANY}},
    TOPOLOGY_INPUT_ROWS(14, 15, 42, 26, 49, 5, 4, 11, TOPOLOGY_NAME_VIDEO_VOL, TOPOLOGY_NAME_VIDEO_MUTE,
                        DEVICE_STEREO),
    TOPOLOGY_INPUT_ROWS(16, 17, 43, 27, 50, 8, 5, 12, TOPOLOGY_NAME_PHONE_VOL, TOPOLOGY_NAME_PHONE_MUTE,
                        DEVICE_STEREO),
    {63, MUTE, nullptr, TOPOLOGY_TABLE_MUTE, DEVICE_NONE, 0, {L(13), 0, 0, HC_WITH}},
    {58, AGC, &TOPOLOGY_NAME_VALIDITY, TOPOLOGY_TABLE_SWITCH, DEVICE_NONE, 0, {L(13), 0, 0, HC_WITH}},
    {44, AGC, &TOPOLOGY_NAME_MONITORING, TOPOLOGY_TABLE_SWITCH, DEVICE_MONO, 0, {L(13), N(13), 0, HC_WITH}},
    {30, VOL, &TOPOLOGY_NAME_STEREO_MIX_VOL, TOPOLOGY_TABLE_VOLUME, DEVICE_STEREO, 0, {L(6), 0, 0, HC_WITH}},
    {31, VOL, &TOPOLOGY_NAME_MONO_MIX_VOL, TOPOLOGY_TABLE_VOLUME, DEVICE_MONO, 0, {L(7), 0, 0, HC_WITH}},
    {21,
     &KSNODETYPE_MUX,
     &TOPOLOGY_NAME_RECORD_SELECT,
     TOPOLOGY_TABLE_MUX,
     DEVICE_MONO,
     4,
     {0, 0, 0, HC_WITH}},
    {18, &KSNODETYPE_SUM, nullptr, TOPOLOGY_TABLE_NONE, DEVICE_NONE, 0, ALWAYS},
    {19, VOL, &TOPOLOGY_NAME_MASTER_VOL, TOPOLOGY_TABLE_VOLUME, DEVICE_STEREO, 0, ALWAYS},
    {20, MUTE, &TOPOLOGY_NAME_MASTER_MUTE, TOPOLOGY_TABLE_MUTE, DEVICE_STEREO, 0, ALWAYS},
    {64, MUTE, nullptr, TOPOLOGY_TABLE_NONE, DEVICE_NONE, 0, {L(12), 0, 0, HC_ANY}},
    {65, &KSNODETYPE_MUX, nullptr, TOPOLOGY_TABLE_NONE, DEVICE_NONE, 0, {L(12), 0, 0, HC_ANY}},
};

#undef TOPOLOGY_INPUT_ROWS
#undef VOL
#undef MUTE
#undef AGC
#undef LOUD

// The control without a node: the S/PDIF output switch, found by type.
inline const TOPOLOGY_CONTROL_ROW g_TopologySpdifOutControl = {
    CONTROL_SPDIF_OUT, nullptr, nullptr, TOPOLOGY_TABLE_NONE, DEVICE_MONO, 0, {L(12), 0, 0, HC_ANY}};

// ---------------------------------------------------------------------------------------------------------------
// Connections, by control type and pin kind. A chain runs from the first of its sources that exists through
// each of its nodes that exists to its end; a chain without an end only links its nodes.

enum : USHORT
{
    CHAIN_NONE = 0xFFFF,
    CHAIN_PIN = 0x100, // | pin kind: a filter pin
    CHAIN_SUM = 0x200, // | input: a SUM input pin
    CHAIN_MUX = 0x400, // | input: a MUX input pin (= the record-source kind)
};
#define P(kind) USHORT(CHAIN_PIN | (kind))
#define SUM(n) USHORT(CHAIN_SUM | (n))
#define MUX(n) USHORT(CHAIN_MUX | (n))
#define X CHAIN_NONE

struct TOPOLOGY_CHAIN_ROW
{
    TOPOLOGY_CONDITION When;
    USHORT Sources[3];
    USHORT Through[4];
    USHORT To;
};

// An analogue input's record path: with its mix path, the record volume on the input or, without the
// record volume, the stand-in after the mix volume; without the mix path, monitoring switch, then the record
// volume or its stand-in.
#define TOPOLOGY_RECORD_CHAINS(source, vol, mon, rec, stub, line, mix, recsw, input)                         \
    {{L(line), N(mix) | N(recsw), 0, HC_WITH}, {source, X, X}, {rec, X, X, X}, MUX(input)},                  \
        {{L(line), N(mix), N(recsw), HC_WITH}, {vol, X, X}, {stub, X, X, X}, MUX(input)},                    \
    {                                                                                                        \
        {L(line), 0, N(mix), HC_WITH}, {source, X, X}, {mon, rec, stub, X}, MUX(input)                       \
    }

inline const TOPOLOGY_CHAIN_ROW g_aTopologyChains[] = {
    // Playback mix into the SUM, then the master to the speaker.
    {ALWAYS, {P(0), X, X}, {0, 1, X, X}, SUM(8)},
    {{L(0), N(0), 0, HC_ANY}, {P(1), X, X}, {2, 3, X, X}, SUM(1)},
    {{L(1), N(1), 0, HC_ANY}, {P(2), X, X}, {4, 5, X, X}, SUM(2)},
    {{L(2), N(3), 0, HC_ANY}, {P(3), X, X}, {6, 7, X, X}, SUM(3)},
    {{L(3), 0, 0, HC_ANY}, {P(4), X, X}, {11, 10, X, X}, X},
    {{L(3), N(2), 0, HC_ANY}, {10, 11, P(4)}, {8, 9, X, X}, SUM(4)},
    {{L(4), 0, 0, HC_ANY}, {P(5), X, X}, {12, 13, X, X}, SUM(11)},
    {{L(5), N(4), 0, HC_ANY}, {P(6), X, X}, {14, 15, X, X}, SUM(5)},
    {{L(8), N(5), 0, HC_ANY}, {P(10), X, X}, {16, 17, X, X}, SUM(6)},
    {{L(12), 0, 0, HC_ANY}, {P(12), X, X}, {64, 65, X, X}, P(15)},
    {ALWAYS, {CONTROL_SUM, X, X}, {19, 20, X, X}, P(13)},
    // Record paths into the MUX, then to the capture bridge.
    {{0, 0, 0, HC_WITH}, {P(0), X, X}, {29, X, X, X}, MUX(8)},
    TOPOLOGY_RECORD_CHAINS(P(1), 2, 38, 22, 45, 0, 0, 7, 1),
    TOPOLOGY_RECORD_CHAINS(P(2), 4, 39, 23, 46, 1, 1, 8, 2),
    TOPOLOGY_RECORD_CHAINS(P(3), 6, 40, 24, 47, 2, 3, 10, 3),
    // The microphone is recorded after its boost switch, else from its pin.
    {{L(3), N(2) | N(9), 0, HC_WITH}, {10, P(4), X}, {25, X, X, X}, MUX(4)},
    {{L(3), N(2), N(9), HC_WITH}, {8, X, X}, {48, X, X, X}, MUX(4)},
    {{L(3), 0, N(2), HC_WITH}, {10, P(4), X}, {41, 25, 48, X}, MUX(4)},
    TOPOLOGY_RECORD_CHAINS(P(6), 14, 42, 26, 49, 5, 4, 11, 5),
    TOPOLOGY_RECORD_CHAINS(P(10), 16, 43, 27, 50, 8, 5, 12, 6),
    {{L(13), 0, 0, HC_WITH}, {P(11), X, X}, {63, 58, 44, X}, MUX(7)},
    {{L(6), 0, 0, HC_WITH}, {P(7), X, X}, {30, X, X, X}, MUX(9)},
    {{L(7), 0, 0, HC_WITH}, {P(8), X, X}, {31, X, X, X}, MUX(10)},
    {{0, 0, 0, HC_WITH}, {CONTROL_RECORD_SELECT, X, X}, {X, X, X, X}, P(14)},
};

#undef TOPOLOGY_RECORD_CHAINS
#undef P
#undef SUM
#undef MUX
#undef X
#undef ALWAYS
#undef L
#undef N

// ---------------------------------------------------------------------------------------------------------------
// Registry value names of the controls by type (a type without a name is not persisted).

inline const WCHAR* const MIXER_VALUE_NAMES[CONTROL_TYPES] = {
    u"WaveOutVol",   u"WaveOutMute",    u"LineInVol",      u"LineInMute",    u"AuxVol",
    u"AuxMute",      u"CDVol",          u"CDMute",         u"MicVol",        u"MicMute",
    u"MicBoost",     u"MicSel",         u"PcBeepVol",      u"PcBeepMute",    u"VideoVol",
    u"VideoMute",    u"PhoneVol",       u"PhoneMute",      nullptr,          u"MasterVol",
    u"MasterMute",   u"RecordSel",      u"InputLineInVol", u"InputAuxVol",   u"InputCDVol",
    u"InputMicVol",  u"InputVideoVol",  u"InputPhoneVol",  u"InputSpdifVol", u"InputWaveOutVol",
    u"InputSMixVol", u"InputMMixVol",   u"tRearVol",       u"tCentreLfeVol", u"tSideVol",
    u"tRearMute",    u"tCentrelfeMute", u"tSideMute",
};
