// The topology descriptor builder: pins, nodes and connections from the tables, and the mixer control of
// every node.
#include "TopologyDescriptor.h"

#include "CaptureClient.h"
#include "FilterTables.h"
#include "MixerControl.h"
#include "SettingNames.h"
#include "Settings.h"

// Turns the static topology tables into a PortCls filter descriptor for the lines and nodes that
// are switched on, and makes a mixer control for each node. Every table row must first pass this
// condition. BuildTopologyTables adds pins, then nodes, then connections, because the chains find
// their ends through the id maps that the first two steps fill in TOPOLOGY_BUILDER.
// BuildTopologyDescriptor gathers the switches, calls it, and creates the controls from the layout
// it returns; DestroyTopology takes both down again.
BOOLEAN TopologyConditionHolds(const TOPOLOGY_CONDITION& When, const TOPOLOGY_SWITCHES& Switches)
{
    if ((Switches.ulLines & When.Lines) != When.Lines || (Switches.ulNodes & When.Nodes) != When.Nodes ||
        (Switches.ulNodes & When.NotNodes) != 0)
    {
        return FALSE;
    }
    // Only HC_WITH is tested; any other Capture value puts no demand on the function.
    if (When.Capture == HC_WITH && !Switches.bHasCapture)
        return FALSE;
    return TRUE;
}

namespace
{

// Ids are table indexes that start at 0, so 0 cannot mean "no id".
const ULONG kAbsent = ULONG(-1);

// State of one build. The two maps lead from a pin kind or control type to the id it got, since
// ids depend on which rows were kept.
struct TOPOLOGY_BUILDER
{
    FILTER_TABLES* pTables;
    ULONG aulPinOfKind[TOPOLOGY_MAX_PINS];
    ULONG aulNodeOfType[CONTROL_TYPES];
    ULONG ulNodes;
    ULONG ulConnections;
};

void AddPin(TOPOLOGY_BUILDER& Builder, const TOPOLOGY_PIN_ROW& Row, const GUID* pCategory, const GUID* pName)
{
    FILTER_TABLES& Tables = *Builder.pTables;
    // The id is the next free index, so a row left out shifts the ids of all rows after it. Chains
    // therefore name pins by kind and look the id up.
    const ULONG ulId = Tables.ulPinCount++;
    PCPIN_DESCRIPTOR& Pin = Tables.pPins[ulId];
    Pin.KsPinDescriptor.DataRangesCount = 1;
    Pin.KsPinDescriptor.DataRanges = Row.Digital ? g_apTopologyDigitalRanges : g_apTopologyAnalogRanges;
    Pin.KsPinDescriptor.DataFlow = Row.Flow;
    Pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    Pin.KsPinDescriptor.Category = pCategory;
    Pin.KsPinDescriptor.Name = pName;
    Tables.pPinList[ulId].ulKind = Row.Kind;
    Tables.pPinList[ulId].ulId = ulId;
    Builder.aulPinOfKind[Row.Kind] = ulId;
}

// A chain element's end: a pin (from its id) or a node (output pin 0, input pin 1 or the SUM/MUX input).
struct CHAIN_END
{
    ULONG ulNode; // PCFILTER_NODE for a filter pin
    ULONG ulPin;
};

// Turns a chain element into a node and pin number. FALSE means that the element is not part of
// this topology, which BuildChain takes as something to skip, not as an error.
BOOLEAN Resolve(const TOPOLOGY_BUILDER& Builder, USHORT usElement, CHAIN_END* pEnd)
{
    if (usElement == CHAIN_NONE)
        return FALSE;
    if (usElement & CHAIN_PIN)
    {
        const ULONG ulKind = usElement & 0xFF;
        if (ulKind >= TOPOLOGY_MAX_PINS || Builder.aulPinOfKind[ulKind] == kAbsent)
            return FALSE;
        *pEnd = {PCFILTER_NODE, Builder.aulPinOfKind[ulKind]};
        return TRUE;
    }
    // The low byte is the input pin on the shared node: CHAIN_MUX | 4 gives input 4 of the record
    // selector.
    if (usElement & (CHAIN_SUM | CHAIN_MUX))
    {
        const ULONG ulNode =
            Builder.aulNodeOfType[(usElement & CHAIN_SUM) ? CONTROL_SUM : CONTROL_RECORD_SELECT];
        if (ulNode == kAbsent)
            return FALSE;
        *pEnd = {ulNode, ULONG(usElement & 0xFF)};
        return TRUE;
    }
    // A plain element is a control type, and the end given is its output. Whoever connects into it
    // must use pin 1 instead.
    if (usElement >= CONTROL_TYPES || Builder.aulNodeOfType[usElement] == kAbsent)
        return FALSE;
    *pEnd = {Builder.aulNodeOfType[usElement], 0};
    return TRUE;
}

NTSTATUS Connect(TOPOLOGY_BUILDER& Builder, const CHAIN_END& From, const CHAIN_END& To)
{
    PCCONNECTION_DESCRIPTOR* pConnections = Builder.pTables->pConnections;
    // Chains may run through the same stretch, and the same connection must then appear only once
    // in the descriptor.
    for (ULONG i = 0; i < Builder.ulConnections; i++)
    {
        const PCCONNECTION_DESCRIPTOR& c = pConnections[i];
        if (c.FromNode == From.ulNode && c.FromNodePin == From.ulPin && c.ToNode == To.ulNode &&
            c.ToNodePin == To.ulPin)
        {
            return STATUS_SUCCESS;
        }
    }
    return AddFilterConnection(Builder.pTables, &Builder.ulConnections, TOPOLOGY_MAX_CONNECTIONS, From.ulNode,
                               From.ulPin, To.ulNode, To.ulPin);
}

NTSTATUS BuildChain(TOPOLOGY_BUILDER& Builder, const TOPOLOGY_CHAIN_ROW& Row)
{
    CHAIN_END From;
    BOOLEAN bSource = FALSE;
    // The sources are alternatives in order of preference: the first one present starts the chain.
    for (USHORT usSource : Row.Sources)
    {
        if (Resolve(Builder, usSource, &From))
        {
            bSource = TRUE;
            break;
        }
    }
    // With no source there is nothing to connect, and the row is dropped without an error.
    if (!bSource)
        return STATUS_SUCCESS;
    for (USHORT usThrough : Row.Through)
    {
        CHAIN_END Node;
        // An absent node is bridged. For a source pin, a volume and a missing mute, the pin goes
        // to the volume's input and the volume's output goes straight on to the next element.
        if (!Resolve(Builder, usThrough, &Node))
            continue;
        NTSTATUS ntStatus = Connect(Builder, From, {Node.ulNode, 1});
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        // For a plain control Resolve gave output pin 0, so the same end can start the next
        // connection.
        From = Node;
    }
    CHAIN_END To;
    if (!Resolve(Builder, Row.To, &To))
        return STATUS_SUCCESS;
    // A plain control is entered at its input, pin 1. A filter pin keeps its id and a SUM or MUX
    // its input number, so neither may be overwritten.
    if (To.ulNode != PCFILTER_NODE && !(Row.To & (CHAIN_SUM | CHAIN_MUX)))
        To.ulPin = 1;
    return Connect(Builder, From, To);
}

void BuildTopologyPins(TOPOLOGY_BUILDER& Builder, const TOPOLOGY_SWITCHES& Switches)
{
    for (const TOPOLOGY_PIN_ROW& Row : g_aTopologyPins)
    {
        if (!TopologyConditionHolds(Row.When, Switches))
            continue;
        const GUID* pCategory = Row.Category;
        const GUID* pName = Row.Name;
        // The names of kinds 2 and 3 follow the settings rather than the row. A ulCdName beyond
        // the name table leaves the row's own category and name.
        if (Row.Kind == 2)
            pName = g_apTopologyAuxNames[Switches.bAuxFrontName ? 1 : 0];
        else if (Row.Kind == 3 && Switches.ulCdName < ARRAYSIZE(g_aTopologyCdNames))
        {
            pCategory = g_aTopologyCdNames[Switches.ulCdName].Category;
            pName = g_aTopologyCdNames[Switches.ulCdName].Name;
        }
        AddPin(Builder, Row, pCategory, pName);
    }
}

NTSTATUS BuildTopologyNodes(TOPOLOGY_BUILDER& Builder, const TOPOLOGY_SWITCHES& Switches,
                            TOPOLOGY_LAYOUT* pLayout)
{
    for (const TOPOLOGY_CONTROL_ROW& Row : g_aTopologyControls)
    {
        if (!TopologyConditionHolds(Row.When, Switches))
            continue;
        // The map holds one id per control type, so a second kept row of the same type fails the
        // build. Rows that share a type need conditions that exclude each other.
        if (Builder.ulNodes >= TOPOLOGY_MAX_NODES || Builder.aulNodeOfType[Row.Type] != kAbsent)
            return STATUS_INSUFFICIENT_RESOURCES;
        const ULONG ulId = Builder.ulNodes++;
        PCNODE_DESCRIPTOR& Node = Builder.pTables->pNodes[ulId];
        Node.Flags = 0;
        Node.AutomationTable = TopologyAutomationTable(Row.Table);
        Node.Type = Row.NodeType;
        Node.Name = Row.Name;
        Builder.aulNodeOfType[Row.Type] = ulId;
        // Node ids follow the order of the kept rows; this is how BuildTopologyDescriptor later
        // finds the row for each id.
        pLayout->apNodeRows[ulId] = &Row;
    }
    pLayout->ulNodes = Builder.ulNodes;
    return STATUS_SUCCESS;
}

NTSTATUS BuildTopologyConnections(TOPOLOGY_BUILDER& Builder, const TOPOLOGY_SWITCHES& Switches)
{
    for (const TOPOLOGY_CHAIN_ROW& Row : g_aTopologyChains)
    {
        if (!TopologyConditionHolds(Row.When, Switches))
            continue;
        NTSTATUS ntStatus = BuildChain(Builder, Row);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS BuildTopologyTables(const TOPOLOGY_SWITCHES& Switches, FILTER_TABLES* pTables,
                             TOPOLOGY_LAYOUT* pLayout)
{
    NTSTATUS ntStatus =
        AllocateFilterTables(pTables, TOPOLOGY_MAX_PINS, TOPOLOGY_MAX_NODES, TOPOLOGY_MAX_CONNECTIONS, FALSE);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    RtlZeroMemory(pLayout, sizeof(*pLayout));
    TOPOLOGY_BUILDER Builder;
    Builder.pTables = pTables;
    // Both maps must read as absent before anything is added, or Resolve would take leftover
    // memory for an id.
    for (ULONG& ul : Builder.aulPinOfKind)
        ul = kAbsent;
    for (ULONG& ul : Builder.aulNodeOfType)
        ul = kAbsent;
    Builder.ulNodes = 0;
    Builder.ulConnections = 0;

    BuildTopologyPins(Builder, Switches);
    ntStatus = BuildTopologyNodes(Builder, Switches, pLayout);
    if (NT_SUCCESS(ntStatus))
        ntStatus = BuildTopologyConnections(Builder, Switches);
    if (!NT_SUCCESS(ntStatus))
    {
        CMainMiniport::FreeFilterTables(pTables);
        return ntStatus;
    }

    // Comes last because the node and connection counts are final only now.
    DescribeFilter(pTables, DriverSettingsAutomationTable(), Builder.ulNodes, Builder.ulConnections);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// The miniport's topology: the descriptor and the control list.

namespace
{

NTSTATUS PersistValue(MIXER_PERSISTENCE* pContext, ULONG ulOperation, LONG lChannel, PLONG plData,
                      PCWSTR pwszBaseName)
{
    return PersistMixerControlValue(pContext, ulOperation, lChannel, plData, pwszBaseName);
}

} // namespace

NTSTATUS CMainMiniport::CreateTopologyControl(const TOPOLOGY_CONTROL_ROW& Row, LONG lNodeId,
                                              CMixerControl*** pppTail)
{
    IProcessingNode* pDeviceNode = nullptr;
    ULONG ulFlag = 0;
    // A device node that is not found is no error. The control is still created, with a null node
    // and the mark that its row names a device.
    if (Row.Device != DEVICE_NONE && m_pUsbAudioDevice)
    {
        CONTROL_NODE_INFO Info = {};
        if (NT_SUCCESS(m_pUsbAudioDevice->FindControlNode(m_ulFunction, Row.Type, &Info)) && Info.pNode)
        {
            pDeviceNode = Info.pNode;
            ulFlag = Info.ulFlag;
        }
    }
    CMixerControl* pControl = nullptr;
    // The new control is hung on the tail and the tail moved to its pNext, so the list keeps the
    // order of creation without being walked.
    NTSTATUS ntStatus =
        CreateMixerControl(&m_MixerPersistence, Row.Type, lNodeId, pDeviceNode, Row.Device != DEVICE_NONE,
                           ulFlag, Row.Device == DEVICE_STEREO, Row.Initial, &pControl);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    **pppTail = pControl;
    *pppTail = &pControl->pNext;
    return STATUS_SUCCESS;
}

NTSTATUS CMainMiniport::BuildTopologyDescriptor()
{
    PAGED_CODE();
    TOPOLOGY_SWITCHES Switches = {};
    // One bit per switch, 32 to a mask. Without a USB device both masks stay 0 and only rows that
    // require no line or node remain.
    for (ULONG i = 0; i < 32 && m_pUsbAudioDevice; i++)
    {
        if (m_pUsbAudioDevice->IsLineEnabled(m_ulFunction, i))
            Switches.ulLines |= 1u << i;
        if (m_pUsbAudioDevice->IsNodeEnabled(m_ulFunction, i))
            Switches.ulNodes |= 1u << i;
    }
    Switches.bHasCapture = m_FunctionInfo.HasCapture != 0;
    ULONG ulValue = 0;
    // Absent, the preset 0 (the default name) stands.
    ReadSetting(SETTING_AUX_LINE_IN1_NAME_AUX, &ulValue, sizeof(ulValue));
    Switches.bAuxFrontName = ulValue != 0;
    const PCWSTR apCdNames[] = {SETTING_TV_TUNER_NAME_CD, SETTING_AUX_IN_NAME_CD, SETTING_LINE_IN_NAME_CD};
    // The first non-zero setting wins and ends the loop. If the first is 0 and the second is 1,
    // the result is TOPOLOGY_CD_NAME_TV_TUNER + 1, so this array and the constants must keep the
    // same order.
    for (ULONG i = 0; i < ARRAYSIZE(apCdNames) && Switches.ulCdName == TOPOLOGY_CD_NAME_NONE; i++)
    {
        // Cleared each time, since an absent setting leaves the variable as it was.
        ulValue = 0;
        ReadSetting(apCdNames[i], &ulValue, sizeof(ulValue));
        if (ulValue)
            Switches.ulCdName = TOPOLOGY_CD_NAME_TV_TUNER + i;
    }

    TOPOLOGY_LAYOUT Layout;
    NTSTATUS ntStatus = BuildTopologyTables(Switches, &m_Topology, &Layout);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;

    // Filled before the loop because every control is created with a pointer to this context.
    m_MixerPersistence.pfnPersist = PersistValue;
    m_MixerPersistence.pDeviceObject = DeviceObject();
    m_MixerPersistence.ulInstance = m_ulFunction;
    CMixerControl** ppTail = &m_pMixerControls;
    for (ULONG ulNode = 0; ulNode < Layout.ulNodes && NT_SUCCESS(ntStatus); ulNode++)
        ntStatus = CreateTopologyControl(*Layout.apNodeRows[ulNode], LONG(ulNode), &ppTail);
    // This control has no node in the descriptor, hence the id -1; it can be found only by its
    // type.
    if (NT_SUCCESS(ntStatus) && TopologyConditionHolds(g_TopologySpdifOutControl.When, Switches))
        ntStatus = CreateTopologyControl(g_TopologySpdifOutControl, -1, &ppTail);
    if (!NT_SUCCESS(ntStatus))
    {
        // Each control was linked as soon as it was made, so this also removes a list that is only
        // partly built, together with the tables.
        DestroyTopology();
        return ntStatus;
    }
    return STATUS_SUCCESS;
}

void CMainMiniport::DestroyTopology()
{
    if (m_pMonitorClient)
    {
        DeleteCaptureClient(m_pMonitorClient);
        m_pMonitorClient = nullptr;
    }
    DeleteMixerControls(m_pMixerControls);
    m_pMixerControls = nullptr;
    FreeFilterTables(&m_Topology);
}

NTSTATUS CMainMiniport::BindMixerControl(ULONG ulType, IProcessingNode* pNode)
{
    // Looked up by control type, not node id, so a control without a node can be bound too.
    CMixerControl* pControl = nullptr;
    if (!NT_SUCCESS(FindNodeByType(m_pMixerControls, LONG(ulType), &pControl)))
        return STATUS_UNSUCCESSFUL;
    return pControl->Bind(pNode);
}

// The selector's input pin number is the record source kind, as Resolve took it from the chain
// element. Kind 4 therefore exists only if some connection ends at pin 4 of the selector; a source
// that is absent was left out by BuildChain.
BOOLEAN CMainMiniport::MuxHasInput(ULONG ulKind) const
{
    CMixerControl* pMux = nullptr;
    if (!NT_SUCCESS(FindNodeByType(m_pMixerControls, CONTROL_RECORD_SELECT, &pMux)) || pMux->lNodeId < 0 ||
        !m_Topology.pDescriptor)
    {
        return FALSE;
    }
    const PCFILTER_DESCRIPTOR& Descriptor = *m_Topology.pDescriptor;
    for (ULONG i = 0; i < Descriptor.ConnectionCount; i++)
    {
        const PCCONNECTION_DESCRIPTOR& c = Descriptor.Connections[i];
        if (c.ToNode == ULONG(pMux->lNodeId) && c.ToNodePin == ulKind)
            return TRUE;
    }
    return FALSE;
}
