// The wave filter's descriptor: its pins with their data ranges and the nodes of the plain render path (DAC,
// ADC, S/PDIF interface). The topology filter's builder is in TopologyDescriptor.cpp.
#include "MainMiniportObject.h"

#include "OsClass.h"
#include "WaveFilterTables.h"

namespace
{

struct FILTER_BUILDER
{
    FILTER_TABLES* pTables;
    ULONG ulMaxPins;
    ULONG ulNodes;
    ULONG ulConnections;
    ULONG ulMaxConnections;
    KIND_ENTRY aNodes[WAVE_MAX_NODES];
};

ULONG AddPin(FILTER_BUILDER& Builder, ULONG ulKind, ULONG ulInstances, ULONG ulRanges,
             const PKSDATARANGE* ppRanges, KSPIN_DATAFLOW Flow, KSPIN_COMMUNICATION Communication,
             const GUID* pCategory, const GUID* pName)
{
    FILTER_TABLES& Tables = *Builder.pTables;
    const ULONG ulId = Tables.ulPinCount;
    PCPIN_DESCRIPTOR& Pin = Tables.pPins[ulId];
    Pin.MaxGlobalInstanceCount = ulInstances;
    Pin.MaxFilterInstanceCount = ulInstances;
    Pin.MinFilterInstanceCount = 0;
    Pin.AutomationTable = nullptr;
    Pin.KsPinDescriptor.DataRangesCount = ulRanges;
    Pin.KsPinDescriptor.DataRanges = ppRanges;
    Pin.KsPinDescriptor.DataFlow = Flow;
    Pin.KsPinDescriptor.Communication = Communication;
    Pin.KsPinDescriptor.Category = pCategory;
    Pin.KsPinDescriptor.Name = pName;
    Tables.pPinList[ulId].ulKind = ulKind;
    Tables.pPinList[ulId].ulId = ulId;
    Tables.ulPinCount++;
    return ulId;
}

ULONG AddNode(FILTER_BUILDER& Builder, ULONG ulKind, const GUID* pType)
{
    FILTER_TABLES& Tables = *Builder.pTables;
    const ULONG ulId = Builder.ulNodes++;
    Tables.pNodes[ulId].Flags = 0;
    Tables.pNodes[ulId].AutomationTable = nullptr;
    Tables.pNodes[ulId].Type = pType;
    Tables.pNodes[ulId].Name = nullptr;
    Builder.aNodes[ulId].ulKind = ulKind;
    Builder.aNodes[ulId].ulId = ulId;
    return ulId;
}

void Connect(FILTER_BUILDER& Builder, ULONG ulFromNode, ULONG ulFromPin, ULONG ulToNode, ULONG ulToPin)
{
    PCCONNECTION_DESCRIPTOR& Connection = Builder.pTables->pConnections[Builder.ulConnections++];
    Connection.FromNode = ulFromNode;
    Connection.FromNodePin = ulFromPin;
    Connection.ToNode = ulToNode;
    Connection.ToNodePin = ulToPin;
}

// Node pins: 0 is the output, 1 the input.
void ConnectThroughNode(FILTER_BUILDER& Builder, ULONG ulFromPin, ULONG ulNode, ULONG ulToPin)
{
    Connect(Builder, PCFILTER_NODE, ulFromPin, ulNode, 1);
    Connect(Builder, ulNode, 0, PCFILTER_NODE, ulToPin);
}

NTSTATUS AllocateTables(FILTER_TABLES* pTables, ULONG ulPins, ULONG ulNodes, ULONG ulConnections)
{
    RtlZeroMemory(pTables, sizeof(*pTables));
    pTables->pDescriptor = static_cast<PCFILTER_DESCRIPTOR*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(PCFILTER_DESCRIPTOR), DESCRIPTOR_POOL_TAG));
    pTables->pPins = static_cast<PCPIN_DESCRIPTOR*>(
        ExAllocatePoolWithTag(PagedPool, ulPins * sizeof(PCPIN_DESCRIPTOR), DESCRIPTOR_POOL_TAG));
    pTables->pNodes = static_cast<PCNODE_DESCRIPTOR*>(
        ExAllocatePoolWithTag(PagedPool, ulNodes * sizeof(PCNODE_DESCRIPTOR), DESCRIPTOR_POOL_TAG));
    pTables->pConnections = static_cast<PCCONNECTION_DESCRIPTOR*>(ExAllocatePoolWithTag(
        PagedPool, ulConnections * sizeof(PCCONNECTION_DESCRIPTOR), DESCRIPTOR_POOL_TAG));
    pTables->pPinList = static_cast<KIND_ENTRY*>(
        ExAllocatePoolWithTag(NonPagedPool, ulPins * sizeof(KIND_ENTRY), PIN_LIST_POOL_TAG));
    if (!pTables->pDescriptor || !pTables->pPins || !pTables->pNodes || !pTables->pConnections ||
        !pTables->pPinList)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pTables->pDescriptor, sizeof(PCFILTER_DESCRIPTOR));
    RtlZeroMemory(pTables->pPins, ulPins * sizeof(PCPIN_DESCRIPTOR));
    RtlZeroMemory(pTables->pNodes, ulNodes * sizeof(PCNODE_DESCRIPTOR));
    RtlZeroMemory(pTables->pConnections, ulConnections * sizeof(PCCONNECTION_DESCRIPTOR));
    RtlZeroMemory(pTables->pPinList, ulPins * sizeof(KIND_ENTRY));
    return STATUS_SUCCESS;
}

void FinishDescriptor(FILTER_BUILDER& Builder)
{
    FILTER_TABLES& Tables = *Builder.pTables;
    PCFILTER_DESCRIPTOR& Descriptor = *Tables.pDescriptor;
    Descriptor.Version = 0;
    Descriptor.AutomationTable = nullptr;
    Descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
    Descriptor.PinCount = Tables.ulPinCount;
    Descriptor.Pins = Tables.pPins;
    Descriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    Descriptor.NodeCount = Builder.ulNodes;
    Descriptor.Nodes = Tables.pNodes;
    Descriptor.ConnectionCount = Builder.ulConnections;
    Descriptor.Connections = Tables.pConnections;
    Descriptor.CategoryCount = 0;
    Descriptor.Categories = nullptr;
}

} // namespace

void CMainMiniport::FreeFilterTables(FILTER_TABLES* pTables)
{
    PVOID apBlocks[] = {pTables->pDescriptor, pTables->pPins, pTables->pNodes, pTables->pConnections,
                        pTables->pPinList};
    for (PVOID p : apBlocks)
    {
        if (p)
        {
            ExFreePool(p);
        }
    }
    RtlZeroMemory(pTables, sizeof(*pTables));
}

NTSTATUS CMainMiniport::BuildWaveDescriptor()
{
    PAGED_CODE();
    NTSTATUS ntStatus = AllocateTables(&m_Wave, WAVE_MAX_PINS, WAVE_MAX_NODES, WAVE_MAX_CONNECTIONS);
    if (!NT_SUCCESS(ntStatus))
    {
        FreeFilterTables(&m_Wave);
        return ntStatus;
    }
    m_aRenderRanges[0] = WaveRenderRange(KSDATAFORMAT_SPECIFIER_DSOUND, m_ulMaxChannels);
    m_aRenderRanges[1] = WaveRenderRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, m_ulMaxChannels);
    m_apRenderRanges[0] = PKSDATARANGE(&m_aRenderRanges[0]);
    m_apRenderRanges[1] = PKSDATARANGE(&m_aRenderRanges[1]);
    const BOOLEAN bPlain = GetOsClass() == 5 || m_bPlainRenderPath;

    FILTER_BUILDER Builder = {};
    Builder.pTables = &m_Wave;
    ULONG ulCapture = PIN_NOT_PRESENT, ulCaptureBridge = PIN_NOT_PRESENT;
    if (m_FunctionInfo.HasCapture)
    {
        ulCapture = AddPin(Builder, WAVE_PIN_CAPTURE, 1, 2, g_apWaveCaptureRanges, KSPIN_DATAFLOW_OUT,
                           KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE, &WAVE_CAPTURE_PIN_NAME);
        ulCaptureBridge = AddPin(Builder, WAVE_PIN_CAPTURE_BRIDGE, 0, 1, g_apWaveAnalogBridgeRanges,
                                 KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr);
    }
    const ULONG ulRender = AddPin(Builder, WAVE_PIN_RENDER, WAVE_RENDER_INSTANCES, 2,
                                  bPlain ? g_apWaveCaptureRanges : m_apRenderRanges, KSPIN_DATAFLOW_IN,
                                  KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr);
    const ULONG ulRenderBridge =
        AddPin(Builder, WAVE_PIN_RENDER_BRIDGE, 0, 1, g_apWaveAnalogBridgeRanges, KSPIN_DATAFLOW_OUT,
               KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr);
    ULONG ulDigital = PIN_NOT_PRESENT, ulDigitalBridge = PIN_NOT_PRESENT;
    if (!m_bNoDigitalWavePin)
    {
        ulDigital = AddPin(Builder, WAVE_PIN_DIGITAL, 1, 2, g_apWaveDigitalRanges, KSPIN_DATAFLOW_IN,
                           KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr);
        ulDigitalBridge = AddPin(Builder, WAVE_PIN_DIGITAL_BRIDGE, 0, 1, g_apWaveDigitalBridgeRanges,
                                 KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr);
    }

    ULONG ulAdc = PIN_NOT_PRESENT;
    if (m_FunctionInfo.HasCapture)
    {
        ulAdc = AddNode(Builder, WAVE_NODE_ADC, &KSNODETYPE_ADC);
    }
    const ULONG ulDac = AddNode(Builder, WAVE_NODE_DAC, &KSNODETYPE_DAC);
    ULONG ulSpdif = PIN_NOT_PRESENT;
    if (!m_bNoDigitalWavePin)
    {
        ulSpdif = AddNode(Builder, WAVE_NODE_SPDIF, &KSNODETYPE_SPDIF_INTERFACE);
    }

    if (m_FunctionInfo.HasCapture)
    {
        ConnectThroughNode(Builder, ulCaptureBridge, ulAdc, ulCapture);
    }
    ConnectThroughNode(Builder, ulRender, ulDac, ulRenderBridge);
    if (!m_bNoDigitalWavePin)
    {
        ConnectThroughNode(Builder, ulDigital, ulSpdif, ulDigitalBridge);
    }
    FinishDescriptor(Builder);
    return STATUS_SUCCESS;
}
