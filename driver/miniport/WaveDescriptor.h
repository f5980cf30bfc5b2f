// The wave filter's descriptor, built from the pin, node and path tables below for one set of switches, and
// the automation tables of its nodes.
#pragma once

#include "MainMiniportObject.h"
#include "PropertySetIds.h"
#include "WaveFilterTables.h"

// The engine's sets that the 3D node passes to the render stream.
inline constexpr const GUID& EngineControlPropertySet = DSPROPSETID_EngineControl;
inline constexpr const GUID& VoiceManagerPropertySet = DSPROPSETID_VoiceManager2;
inline constexpr const GUID& SourceExtentPropertySet = DSPROPSETID_SourceExtent;

// What decides the wave filter's shape.
struct WAVE_SWITCHES
{
    BOOLEAN bHasCapture; // the function has a microphone path
    BOOLEAN bPlain;      // OS class 5 or the plain render path: no engine nodes
    BOOLEAN bNo3dNode;   // "ControlFlags" bit 0
    BOOLEAN bNoDigital;  // no S/PDIF wave pin
};

// When a row of the tables below is present.
enum WAVE_CONDITION : UCHAR
{
    WAVE_ALWAYS,
    WAVE_WITH_CAPTURE,
    WAVE_NOT_PLAIN,
    WAVE_WITH_3D, // not plain, and the 3D node not switched off
    WAVE_WITH_DIGITAL,
};

// The automation table a node carries.
enum WAVE_TABLE : UCHAR
{
    WAVE_TABLE_NONE,
    WAVE_TABLE_VOLUME,
    WAVE_TABLE_3D,
    WAVE_TABLE_SRC,
    WAVE_TABLE_DAC,
};

// Which data ranges a pin offers.
enum WAVE_RANGES : UCHAR
{
    WAVE_RANGES_CAPTURE,
    WAVE_RANGES_RENDER, // the miniport's own copy; the plain ranges on the plain path
    WAVE_RANGES_DIGITAL,
    WAVE_RANGES_ANALOG_BRIDGE,
    WAVE_RANGES_DIGITAL_BRIDGE,
};

struct WAVE_PIN_ROW
{
    ULONG Kind;
    WAVE_CONDITION When;
    ULONG Instances;
    WAVE_RANGES Ranges;
    KSPIN_DATAFLOW Flow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
};

struct WAVE_NODE_ROW
{
    ULONG Kind;
    WAVE_CONDITION When;
    const GUID* Type;
    const GUID* Name;
    WAVE_TABLE Table;
};

// A path: a filter pin, the nodes it passes in order (absent ones are skipped), and a filter pin.
#define WAVE_PATH_LENGTH 8
#define WAVE_PATH_END ULONG(-1)
struct WAVE_PATH_ROW
{
    WAVE_CONDITION When;
    ULONG FromPin;
    ULONG Nodes[WAVE_PATH_LENGTH]; // node kinds, WAVE_PATH_END after the last
    ULONG ToPin;
};

extern const WAVE_PIN_ROW g_aWavePins[WAVE_PIN_KINDS];
extern const WAVE_NODE_ROW g_aWaveNodes[WAVE_NODE_KINDS];
extern const WAVE_PATH_ROW g_aWavePaths[3];

BOOLEAN WaveConditionHolds(WAVE_CONDITION When, const WAVE_SWITCHES& Switches);

// Allocates and fills the descriptor, its pins, nodes and connections and the pin and node lists; the render
// pin offers ppRenderRanges (two entries) unless the path is plain. On failure the tables are freed.
NTSTATUS BuildWaveTables(const WAVE_SWITCHES& Switches, const PKSDATARANGE* ppRenderRanges,
                         FILTER_TABLES* pTables);

// The kind of a node id, or -1 when the filter has no such node.
ULONG WaveNodeKind(const FILTER_TABLES& Tables, ULONG ulNode);
// The id of the node of that kind, or -1.
ULONG FindWaveNode(const FILTER_TABLES& Tables, ULONG ulKind);

// The automation table of a node table kind (null for none).
const PCAUTOMATION_TABLE* WaveAutomationTable(WAVE_TABLE Table);

// The speaker configuration code of a KSPROPERTY_AUDIO_CHANNEL_CONFIG speaker mask; "DisableSonviaSpk" bits
// 0x02 / 0x10 choose code 20 for stereo, 0x04 / 0x20 code 19 for quad.
ULONG WaveSpeakerCode(ULONG ulChannelMask, UCHAR bDisableSonviaSpk);

// The node property handlers of the automation tables.
NTSTATUS WaveVolumeHandler(PPCPROPERTY_REQUEST pRequest);
NTSTATUS WaveVolumeBasicSupport(PPCPROPERTY_REQUEST pRequest);
NTSTATUS WaveCpuResourcesHandler(PPCPROPERTY_REQUEST pRequest);
NTSTATUS WaveSpeakerConfigHandler(PPCPROPERTY_REQUEST pRequest);
NTSTATUS WaveSamplingRateHandler(PPCPROPERTY_REQUEST pRequest);
NTSTATUS Ds3dBufferHandler(PPCPROPERTY_REQUEST pRequest);
NTSTATUS Ds3dListenerHandler(PPCPROPERTY_REQUEST pRequest);
NTSTATUS WaveNodeEnableHandler(PPCPROPERTY_REQUEST pRequest);
NTSTATUS Wave3dPropertyHandler(PPCPROPERTY_REQUEST pRequest);
