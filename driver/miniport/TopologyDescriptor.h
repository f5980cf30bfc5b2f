// The topology filter's descriptor, built from the tables of include/TopologyFilterTables.h for one set of
// line and node switches.
#pragma once

#include "MainMiniportObject.h"
#include "TopologyFilterTables.h"

// What decides the topology: the device layer's switches and the pin-name settings.
struct TOPOLOGY_SWITCHES
{
    ULONG ulLines; // bit n: line switch n
    ULONG ulNodes; // bit n: node switch n
    BOOLEAN bHasCapture;
    BOOLEAN bAuxFrontName; // "AuxLineIn1NameAux"
    ULONG ulCdName;        // TOPOLOGY_CD_NAME_...
};

// The control row of each node id.
struct TOPOLOGY_LAYOUT
{
    const TOPOLOGY_CONTROL_ROW* apNodeRows[TOPOLOGY_MAX_NODES];
    ULONG ulNodes;
};

BOOLEAN TopologyConditionHolds(const TOPOLOGY_CONDITION& When, const TOPOLOGY_SWITCHES& Switches);

// Allocates and fills the descriptor, its pins, nodes and connections, and the pin list. On failure the
// tables are freed.
NTSTATUS BuildTopologyTables(const TOPOLOGY_SWITCHES& Switches, FILTER_TABLES* pTables,
                             TOPOLOGY_LAYOUT* pLayout);

// The automation table of a node's table kind (null for none).
const PCAUTOMATION_TABLE* TopologyAutomationTable(TOPOLOGY_TABLE Table);
