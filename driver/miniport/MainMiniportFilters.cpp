// The wave filter's descriptor from the miniport's switches (the tables are in WaveDescriptor.cpp), and the
// allocation, connections, descriptor and release of a filter's tables. The topology filter's builder is in
// TopologyDescriptor.cpp.
#include "MainMiniportObject.h"

#include "FilterTables.h"
#include "OsClass.h"
#include "SettingNames.h"
#include "WaveDescriptor.h"

namespace
{

// "ControlFlags" bits.
const ULONG kControlNo3dNode = 0x01;
const ULONG kControlPlainRenderPath = 0x02;
const ULONG kControlNoSpeakerGeometry = 0x04;

} // namespace

// Takes a set that is only partly filled, since null pointers are skipped. The failure path of
// AllocateFilterTables, ReleaseWaveInit and the destructor all rely on that.
void CMainMiniport::FreeFilterTables(FILTER_TABLES* pTables)
{
    PVOID apBlocks[] = {pTables->pDescriptor,  pTables->pPins,    pTables->pNodes,
                        pTables->pConnections, pTables->pPinList, pTables->pNodeList};
    for (PVOID p : apBlocks)
    {
        if (p)
        {
            ExFreePool(p);
        }
    }
    // Clears the pointers and the counts, so a second call on the same set frees nothing.
    RtlZeroMemory(pTables, sizeof(*pTables));
}

// All or nothing: on success pTables owns zeroed arrays until FreeFilterTables, on failure it
// holds only nulls. Old pointers are overwritten, not freed, so the set passed in must own no
// blocks.
NTSTATUS AllocateFilterTables(FILTER_TABLES* pTables, ULONG ulPins, ULONG ulNodes, ULONG ulConnections,
                              BOOLEAN bNodeList)
{
    // Without this a failed allocation would send stray values to ExFreePool. It also sets
    // ulPinCount to 0, which has to be filled in before DescribeFilter reads it.
    RtlZeroMemory(pTables, sizeof(*pTables));
    pTables->pDescriptor = static_cast<PCFILTER_DESCRIPTOR*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(PCFILTER_DESCRIPTOR), DESCRIPTOR_POOL_TAG));
    pTables->pPins = static_cast<PCPIN_DESCRIPTOR*>(
        ExAllocatePoolWithTag(PagedPool, ulPins * sizeof(PCPIN_DESCRIPTOR), DESCRIPTOR_POOL_TAG));
    pTables->pNodes = static_cast<PCNODE_DESCRIPTOR*>(
        ExAllocatePoolWithTag(PagedPool, ulNodes * sizeof(PCNODE_DESCRIPTOR), DESCRIPTOR_POOL_TAG));
    pTables->pConnections = static_cast<PCCONNECTION_DESCRIPTOR*>(ExAllocatePoolWithTag(
        PagedPool, ulConnections * sizeof(PCCONNECTION_DESCRIPTOR), DESCRIPTOR_POOL_TAG));
    // The kind lists are in nonpaged pool, unlike the descriptor tables, so reading them at
    // DISPATCH_LEVEL cannot cause a page fault.
    pTables->pPinList = static_cast<KIND_ENTRY*>(
        ExAllocatePoolWithTag(NonPagedPool, ulPins * sizeof(KIND_ENTRY), PIN_LIST_POOL_TAG));
    if (bNodeList)
    {
        pTables->pNodeList = static_cast<KIND_ENTRY*>(
            ExAllocatePoolWithTag(NonPagedPool, ulNodes * sizeof(KIND_ENTRY), PIN_LIST_POOL_TAG));
    }
    if (!pTables->pDescriptor || !pTables->pPins || !pTables->pNodes || !pTables->pConnections ||
        !pTables->pPinList || (bNodeList && !pTables->pNodeList))
    {
        CMainMiniport::FreeFilterTables(pTables);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory arrives with arbitrary contents; zeroing leaves every field that is not filled
    // in later null or 0.
    RtlZeroMemory(pTables->pDescriptor, sizeof(PCFILTER_DESCRIPTOR));
    RtlZeroMemory(pTables->pPins, ulPins * sizeof(PCPIN_DESCRIPTOR));
    RtlZeroMemory(pTables->pNodes, ulNodes * sizeof(PCNODE_DESCRIPTOR));
    RtlZeroMemory(pTables->pConnections, ulConnections * sizeof(PCCONNECTION_DESCRIPTOR));
    RtlZeroMemory(pTables->pPinList, ulPins * sizeof(KIND_ENTRY));
    if (bNodeList)
        RtlZeroMemory(pTables->pNodeList, ulNodes * sizeof(KIND_ENTRY));
    return STATUS_SUCCESS;
}

// The count is also the next free index: with a maximum of 3 and a count of 2, element 2 is
// written and the count becomes 3; the next call fails and writes nothing. The maximum must not
// exceed the number of connections allocated.
NTSTATUS AddFilterConnection(FILTER_TABLES* pTables, ULONG* pulConnections, ULONG ulMaximum, ULONG ulFromNode,
                             ULONG ulFromPin, ULONG ulToNode, ULONG ulToPin)
{
    if (*pulConnections >= ulMaximum)
        return STATUS_INSUFFICIENT_RESOURCES;
    PCCONNECTION_DESCRIPTOR& c = pTables->pConnections[(*pulConnections)++];
    c.FromNode = ulFromNode;
    c.FromNodePin = ulFromPin;
    c.ToNode = ulToNode;
    c.ToNodePin = ulToPin;
    return STATUS_SUCCESS;
}

// Stores pointers, not copies: the arrays and the automation table must live as long as the
// descriptor is in use.
void DescribeFilter(FILTER_TABLES* pTables, const PCAUTOMATION_TABLE* pAutomation, ULONG ulNodes,
                    ULONG ulConnections)
{
    PCFILTER_DESCRIPTOR& Descriptor = *pTables->pDescriptor;
    Descriptor.Version = 0;
    Descriptor.AutomationTable = pAutomation;
    Descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
    Descriptor.PinCount = pTables->ulPinCount;
    Descriptor.Pins = pTables->pPins;
    Descriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    Descriptor.NodeCount = ulNodes;
    Descriptor.Nodes = pTables->pNodes;
    Descriptor.ConnectionCount = ulConnections;
    Descriptor.Connections = pTables->pConnections;
    Descriptor.CategoryCount = 0;
    Descriptor.Categories = nullptr;
}

// Needs m_FunctionInfo from InitTopology and the values of ReadOutputSettings. It must run before
// QueryEngineFeatures, which tests m_bNoSpeakerGeometry.
NTSTATUS CMainMiniport::BuildWaveDescriptor()
{
    PAGED_CODE();
    // The bits combine: 0x06 selects the plain render path and no speaker geometry, and leaves
    // m_bNo3dNode at 0.
    ULONG ulControlFlags = 0;
    ReadSetting(SETTING_CONTROL_FLAGS, &ulControlFlags, sizeof(ulControlFlags));
    m_bNo3dNode = (ulControlFlags & kControlNo3dNode) ? 1 : 0;
    m_bPlainRenderPath = (ulControlFlags & kControlPlainRenderPath) ? 1 : 0;
    m_bNoSpeakerGeometry = (ulControlFlags & kControlNoSpeakerGeometry) ? 1 : 0;
    // 0x22 passes this test; 0x30 fails because bit 0x02 is clear, 0x32 because bit 0x10 is set.
    if ((m_bDisableSonviaSpk & 0x02) && !(m_bDisableSonviaSpk & 0x10))
    {
        m_SpeakerConfig.SpeakerConfig = 20;
    }

    // This miniport's own render ranges: the channel maximum is the device's.
    m_aRenderRanges[0] = WaveRenderRange(KSDATAFORMAT_SPECIFIER_DSOUND, m_ulMaxChannels);
    m_aRenderRanges[1] = WaveRenderRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, m_ulMaxChannels);
    // The pointers lead into this object, so the ranges stay valid for as long as the miniport
    // exists.
    m_apRenderRanges[0] = PKSDATARANGE(&m_aRenderRanges[0]);
    m_apRenderRanges[1] = PKSDATARANGE(&m_aRenderRanges[1]);

    WAVE_SWITCHES Switches = {};
    Switches.bHasCapture = m_FunctionInfo.HasCapture != 0;
    // OS class 5 takes the plain path whatever the control flags say.
    Switches.bPlain = GetOsClass() == 5 || m_bPlainRenderPath;
    Switches.bNo3dNode = m_bNo3dNode;
    Switches.bNoDigital = m_bNoDigitalWavePin;
    return BuildWaveTables(Switches, m_apRenderRanges, &m_Wave);
}
