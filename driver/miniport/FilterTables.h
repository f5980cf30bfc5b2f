// Building a filter's tables (FILTER_TABLES): what the topology and the wave descriptor builders share.
#pragma once

#include "MainMiniportObject.h"

// Allocates zeroed arrays for a filter of at most that many pins, nodes and connections (the node list only
// where asked); on failure the tables are freed.
NTSTATUS AllocateFilterTables(FILTER_TABLES* pTables, ULONG ulPins, ULONG ulNodes, ULONG ulConnections,
                              BOOLEAN bNodeList);
// Appends a connection unless ulMaximum are made (*pulConnections counts them).
NTSTATUS AddFilterConnection(FILTER_TABLES* pTables, ULONG* pulConnections, ULONG ulMaximum, ULONG ulFromNode,
                             ULONG ulFromPin, ULONG ulToNode, ULONG ulToPin);
// Fills the descriptor over the arrays built.
void DescribeFilter(FILTER_TABLES* pTables, const PCAUTOMATION_TABLE* pAutomation, ULONG ulNodes,
                    ULONG ulConnections);
