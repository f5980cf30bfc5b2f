// The main miniport's private interface (for the adapter and the device layer) and its factory.
#pragma once

#include <portcls.h>

#include "ProcessingNode.h"

DEFINE_GUID(IID_IMiniportPrivate, 0x688EBE75, 0xC7AF, 0x4335, 0xB1, 0xD6, 0x39, 0x74, 0xC9, 0x80, 0x31, 0x1A);

struct ISoundEngine;

// Pin kinds whose pins the adapter connects between the two filters.
#define PIN_NOT_PRESENT ULONG(-1)

struct IMiniportPrivate : public IUnknown
{
    // Pin ids of the kinds (-1 where the filter has no such pin): wave pins of kinds 3, 1 and 5, topology
    // pins of kinds 0, 14 and 12.
    virtual NTSTATUS GetConnectionPins(PULONG pulWaveRender, PULONG pulWaveCapture, PULONG pulWaveDigital,
                                       PULONG pulTopologyRender, PULONG pulTopologyCapture,
                                       PULONG pulTopologyDigital) = 0;
    // Route non-zero: the node answers the private property `ulId`; route 0: the node is bound to the mixer
    // control of type `ulId`.
    virtual NTSTATUS RegisterNode(ULONG ulId, IProcessingNode* pNode, ULONG ulRoute) = 0;
    virtual NTSTATUS GetSoundEngine(ISoundEngine** ppEngine) = 0;
    // Blocks until the miniport has no open stream.
    virtual NTSTATUS WaitForStreamsClosed() = 0;
};
typedef IMiniportPrivate* PMINIPORTPRIVATE;

// Creates CMainMiniport: the non-delegating unknown with one reference.
NTSTATUS CreateMainMiniport(PUNKNOWN* ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter,
                            POOL_TYPE PoolType);
