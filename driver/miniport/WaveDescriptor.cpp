// The wave filter's pins, nodes and paths as tables, and the builder that lays them out for one set of
// switches. Node ids are given in kind order among the nodes present, so leaving a node out moves the later
// ones down.
#include "WaveDescriptor.h"

#include "FilterTables.h"

// Row order fixes the pin ids, because the rows that are present are numbered from top to bottom:
// without capture the render pin's id is two lower. Flow is seen from the filter, so recorded data
// leaves by an OUT pin. The bridge rows allow 0 instances because they stand for the physical side
// and are not opened by clients.
const WAVE_PIN_ROW g_aWavePins[WAVE_PIN_KINDS] = {
    {WAVE_PIN_CAPTURE, WAVE_WITH_CAPTURE, 1, WAVE_RANGES_CAPTURE, KSPIN_DATAFLOW_OUT,
     KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE, &WAVE_CAPTURE_PIN_NAME},
    {WAVE_PIN_CAPTURE_BRIDGE, WAVE_WITH_CAPTURE, 0, WAVE_RANGES_ANALOG_BRIDGE, KSPIN_DATAFLOW_IN,
     KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr},
    {WAVE_PIN_RENDER, WAVE_ALWAYS, WAVE_RENDER_INSTANCES, WAVE_RANGES_RENDER, KSPIN_DATAFLOW_IN,
     KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr},
    {WAVE_PIN_RENDER_BRIDGE, WAVE_ALWAYS, 0, WAVE_RANGES_ANALOG_BRIDGE, KSPIN_DATAFLOW_OUT,
     KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr},
    {WAVE_PIN_DIGITAL, WAVE_WITH_DIGITAL, 1, WAVE_RANGES_DIGITAL, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
     &KSCATEGORY_AUDIO, nullptr},
    {WAVE_PIN_DIGITAL_BRIDGE, WAVE_WITH_DIGITAL, 0, WAVE_RANGES_DIGITAL_BRIDGE, KSPIN_DATAFLOW_OUT,
     KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr},
};

// With every switch favourable the DAC is node 7 and the S/PDIF interface 8; on the plain path
// with capture they are 1 and 2. Code outside the builder must therefore go through the kind,
// never a fixed id. The two volume nodes share one type GUID, so the kind is also what tells them
// apart.
const WAVE_NODE_ROW g_aWaveNodes[WAVE_NODE_KINDS] = {
    {WAVE_NODE_ADC, WAVE_WITH_CAPTURE, &KSNODETYPE_ADC, nullptr, WAVE_TABLE_NONE},
    {WAVE_NODE_VOLUME, WAVE_NOT_PLAIN, &KSNODETYPE_VOLUME, nullptr, WAVE_TABLE_VOLUME},
    {WAVE_NODE_3D, WAVE_WITH_3D, &KSNODETYPE_3D_EFFECTS, nullptr, WAVE_TABLE_3D},
    {WAVE_NODE_SUPERMIX, WAVE_NOT_PLAIN, &KSNODETYPE_SUPERMIX, nullptr, WAVE_TABLE_NONE},
    {WAVE_NODE_VOLUME2, WAVE_NOT_PLAIN, &KSNODETYPE_VOLUME, nullptr, WAVE_TABLE_VOLUME},
    {WAVE_NODE_SRC, WAVE_NOT_PLAIN, &KSNODETYPE_SRC, nullptr, WAVE_TABLE_SRC},
    {WAVE_NODE_SUM, WAVE_NOT_PLAIN, &KSNODETYPE_SUM, &WAVE_SUM_NODE_NAME, WAVE_TABLE_NONE},
    {WAVE_NODE_DAC, WAVE_ALWAYS, &KSNODETYPE_DAC, nullptr, WAVE_TABLE_DAC},
    {WAVE_NODE_SPDIF, WAVE_WITH_DIGITAL, &KSNODETYPE_SPDIF_INTERFACE, nullptr, WAVE_TABLE_NONE},
};

// The end mark must be written out: entries left out of the initializer are zero, which BuildPath
// would read as a node kind. The render row's seven nodes and its mark fill all eight places, so a
// longer path needs a larger WAVE_PATH_LENGTH.
const WAVE_PATH_ROW g_aWavePaths[3] = {
    {WAVE_WITH_CAPTURE, WAVE_PIN_CAPTURE_BRIDGE, {WAVE_NODE_ADC, WAVE_PATH_END}, WAVE_PIN_CAPTURE},
    {WAVE_ALWAYS,
     WAVE_PIN_RENDER,
     {WAVE_NODE_VOLUME, WAVE_NODE_3D, WAVE_NODE_SUPERMIX, WAVE_NODE_VOLUME2, WAVE_NODE_SRC, WAVE_NODE_SUM,
      WAVE_NODE_DAC, WAVE_PATH_END},
     WAVE_PIN_RENDER_BRIDGE},
    {WAVE_WITH_DIGITAL, WAVE_PIN_DIGITAL, {WAVE_NODE_SPDIF, WAVE_PATH_END}, WAVE_PIN_DIGITAL_BRIDGE},
};

BOOLEAN WaveConditionHolds(WAVE_CONDITION When, const WAVE_SWITCHES& Switches)
{
    switch (When)
    {
    case WAVE_ALWAYS:
        return TRUE;
    case WAVE_WITH_CAPTURE:
        return Switches.bHasCapture;
    case WAVE_NOT_PLAIN:
        return !Switches.bPlain;
    case WAVE_WITH_3D:
        // The plain path drops the 3D node whatever bNo3dNode says.
        return !Switches.bPlain && !Switches.bNo3dNode;
    case WAVE_WITH_DIGITAL:
        return !Switches.bNoDigital;
    }
    // A condition outside the enum counts as not met, so its row is left out.
    return FALSE;
}

namespace
{

// Marks a kind that got no pin or node in this build; the lookups at the end of the file return it
// too.
const ULONG kAbsent = ULONG(-1);

// Picks the range list and its length together. The render count is fixed at 2, so both the
// caller's list and the plain one must hold two entries. The pin keeps the pointer and not a copy,
// so the caller's array must outlive the tables.
const PKSDATARANGE* RangesOf(const WAVE_PIN_ROW& Row, const WAVE_SWITCHES& Switches,
                             const PKSDATARANGE* ppRenderRanges, ULONG* pulCount)
{
    switch (Row.Ranges)
    {
    case WAVE_RANGES_CAPTURE:
        *pulCount = ARRAYSIZE(g_apWaveCaptureRanges);
        return g_apWaveCaptureRanges;
    case WAVE_RANGES_RENDER:
        *pulCount = 2;
        return Switches.bPlain ? g_apWavePlainRenderRanges : ppRenderRanges;
    case WAVE_RANGES_DIGITAL:
        *pulCount = ARRAYSIZE(g_apWaveDigitalRanges);
        return g_apWaveDigitalRanges;
    case WAVE_RANGES_ANALOG_BRIDGE:
        *pulCount = 1;
        return g_apWaveAnalogBridgeRanges;
    case WAVE_RANGES_DIGITAL_BRIDGE:
        *pulCount = 1;
        return g_apWaveDigitalBridgeRanges;
    }
    *pulCount = 0;
    return nullptr;
}

// State of one build. The two arrays translate a kind into the id it was given, which is how the
// path rows, written in kinds, become connections between ids. The pin count is kept in the tables
// themselves, the node and connection counts here.
struct WAVE_BUILDER
{
    FILTER_TABLES* pTables;
    ULONG aulPinOfKind[WAVE_PIN_KINDS];
    ULONG aulNodeOfKind[WAVE_NODE_KINDS];
    ULONG ulNodes;
    ULONG ulConnections;
};

NTSTATUS Connect(WAVE_BUILDER& Builder, ULONG ulFromNode, ULONG ulFromPin, ULONG ulToNode, ULONG ulToPin)
{
    return AddFilterConnection(Builder.pTables, &Builder.ulConnections, WAVE_MAX_CONNECTIONS, ulFromNode,
                               ulFromPin, ulToNode, ulToPin);
}

// Node pins: 0 is the output, 1 the input.
NTSTATUS BuildPath(WAVE_BUILDER& Builder, const WAVE_PATH_ROW& Row)
{
    const ULONG ulFromPin = Builder.aulPinOfKind[Row.FromPin];
    const ULONG ulToPin = Builder.aulPinOfKind[Row.ToPin];
    // A path needs both of its end pins; without one it is left out and the build goes on.
    if (ulFromPin == kAbsent || ulToPin == kAbsent)
        return STATUS_SUCCESS;
    // The walk keeps the open end of the path, a node and its pin, and starts at the filter itself
    // with the entry pin.
    ULONG ulFromNode = PCFILTER_NODE, ulFrom = ulFromPin;
    for (ULONG i = 0; i < WAVE_PATH_LENGTH && Row.Nodes[i] != WAVE_PATH_END; i++)
    {
        // The kind is checked against the array size before it is used as an index.
        const ULONG ulNode = Row.Nodes[i] < WAVE_NODE_KINDS ? Builder.aulNodeOfKind[Row.Nodes[i]] : kAbsent;
        // Skipping leaves the open end where it was, so the previous node is joined to the next
        // one present. On the plain path the render pin goes straight to the DAC, giving two
        // connections where the full path has eight.
        if (ulNode == kAbsent)
            continue;
        NTSTATUS ntStatus = Connect(Builder, ulFromNode, ulFrom, ulNode, 1);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        ulFromNode = ulNode;
        ulFrom = 0;
    }
    // Closes the path at the exit pin; if no node was present, this joins the two filter pins
    // directly.
    return Connect(Builder, ulFromNode, ulFrom, PCFILTER_NODE, ulToPin);
}

void AddWavePin(WAVE_BUILDER& Builder, const WAVE_PIN_ROW& Row, const PKSDATARANGE* ppRanges, ULONG ulRanges)
{
    FILTER_TABLES& Tables = *Builder.pTables;
    // The count before the increment is both the id and the index, so the pin array has no gaps.
    const ULONG ulId = Tables.ulPinCount++;
    PCPIN_DESCRIPTOR& Pin = Tables.pPins[ulId];
    Pin.MaxGlobalInstanceCount = Row.Instances;
    Pin.MaxFilterInstanceCount = Row.Instances;
    Pin.MinFilterInstanceCount = 0;
    Pin.AutomationTable = nullptr;
    Pin.KsPinDescriptor.DataRanges = ppRanges;
    Pin.KsPinDescriptor.DataRangesCount = ulRanges;
    Pin.KsPinDescriptor.DataFlow = Row.Flow;
    Pin.KsPinDescriptor.Communication = Row.Communication;
    Pin.KsPinDescriptor.Category = Row.Category;
    Pin.KsPinDescriptor.Name = Row.Name;
    // The list entry at index ulId records the kind, so an id can be turned back into its kind
    // later.
    Tables.pPinList[ulId].ulKind = Row.Kind;
    Tables.pPinList[ulId].ulId = ulId;
    Builder.aulPinOfKind[Row.Kind] = ulId;
}

void AddWaveNode(WAVE_BUILDER& Builder, const WAVE_NODE_ROW& Row)
{
    FILTER_TABLES& Tables = *Builder.pTables;
    const ULONG ulId = Builder.ulNodes++;
    PCNODE_DESCRIPTOR& Node = Tables.pNodes[ulId];
    Node.Flags = 0;
    // A row with WAVE_TABLE_NONE gets a null automation table and so has no property handlers.
    Node.AutomationTable = WaveAutomationTable(Row.Table);
    Node.Type = Row.Type;
    Node.Name = Row.Name;
    Tables.pNodeList[ulId].ulKind = Row.Kind;
    Tables.pNodeList[ulId].ulId = ulId;
    Builder.aulNodeOfKind[Row.Kind] = ulId;
}

void BuildWavePins(WAVE_BUILDER& Builder, const WAVE_SWITCHES& Switches, const PKSDATARANGE* ppRenderRanges)
{
    for (const WAVE_PIN_ROW& Row : g_aWavePins)
    {
        if (!WaveConditionHolds(Row.When, Switches))
            continue;
        ULONG ulRanges = 0;
        const PKSDATARANGE* ppRanges = RangesOf(Row, Switches, ppRenderRanges, &ulRanges);
        AddWavePin(Builder, Row, ppRanges, ulRanges);
    }
}

void BuildWaveNodes(WAVE_BUILDER& Builder, const WAVE_SWITCHES& Switches)
{
    for (const WAVE_NODE_ROW& Row : g_aWaveNodes)
    {
        if (WaveConditionHolds(Row.When, Switches))
            AddWaveNode(Builder, Row);
    }
}

// Runs after the pins and nodes, since BuildPath reads the ids they were given.
NTSTATUS BuildWaveConnections(WAVE_BUILDER& Builder, const WAVE_SWITCHES& Switches)
{
    for (const WAVE_PATH_ROW& Row : g_aWavePaths)
    {
        if (!WaveConditionHolds(Row.When, Switches))
            continue;
        NTSTATUS ntStatus = BuildPath(Builder, Row);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS BuildWaveTables(const WAVE_SWITCHES& Switches, const PKSDATARANGE* ppRenderRanges,
                         FILTER_TABLES* pTables)
{
    NTSTATUS ntStatus =
        AllocateFilterTables(pTables, WAVE_MAX_PINS, WAVE_MAX_NODES, WAVE_MAX_CONNECTIONS, TRUE);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    WAVE_BUILDER Builder;
    Builder.pTables = pTables;
    // Both maps must be filled with kAbsent before any row is added, as BuildPath relies on it to
    // see which kinds were left out.
    for (ULONG& ul : Builder.aulPinOfKind)
        ul = kAbsent;
    for (ULONG& ul : Builder.aulNodeOfKind)
        ul = kAbsent;
    Builder.ulNodes = 0;
    Builder.ulConnections = 0;

    BuildWavePins(Builder, Switches, ppRenderRanges);
    BuildWaveNodes(Builder, Switches);
    ntStatus = BuildWaveConnections(Builder, Switches);
    if (!NT_SUCCESS(ntStatus))
    {
        // Gives back what the allocation above obtained, so the caller has nothing to free after
        // an error.
        CMainMiniport::FreeFilterTables(pTables);
        return ntStatus;
    }

    // Comes last because it needs the final node and connection counts.
    DescribeFilter(pTables, nullptr, Builder.ulNodes, Builder.ulConnections);
    return STATUS_SUCCESS;
}

ULONG WaveNodeKind(const FILTER_TABLES& Tables, ULONG ulNode)
{
    // The descriptor is tested before its NodeCount is read, so filter tables that are not built
    // yet answer kAbsent.
    if (!Tables.pDescriptor || !Tables.pNodeList || ulNode >= Tables.pDescriptor->NodeCount)
        return kAbsent;
    return Tables.pNodeList[ulNode].ulKind;
}

ULONG FindWaveNode(const FILTER_TABLES& Tables, ULONG ulKind)
{
    // The null tests sit in the loop condition, so missing tables end the search at once with
    // kAbsent.
    for (ULONG i = 0; Tables.pDescriptor && Tables.pNodeList && i < Tables.pDescriptor->NodeCount; i++)
    {
        if (Tables.pNodeList[i].ulKind == ulKind)
            return Tables.pNodeList[i].ulId;
    }
    return kAbsent;
}
