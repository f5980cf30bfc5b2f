// What the property handlers of the three files (driver settings, topology nodes, wave nodes) share: the
// miniport a request was made on, the channel of its instance, a LONG answer and the basic-support records.
#pragma once

#include "MainMiniportObject.h"

const ULONG kAccessGetSet = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT; // 0x203
// A volume's basic support: the description, the members header and one stepped range.
const ULONG kVolumeDescriptionSize =
    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "the property description is 40 bytes");
static_assert(kVolumeDescriptionSize == 72, "the volume's basic support is 72 bytes");

// The miniport behind the request's filter (its topology or its wave side); null when there is none. No
// reference is kept: the port holds the miniport for the request's length.
CMainMiniport* TopologyMiniportOf(PPCPROPERTY_REQUEST pRequest);
CMainMiniport* WaveMiniportOf(PPCPROPERTY_REQUEST pRequest);

// The handlers of the topology filter's tables (the driver settings set, the mixer controls) run under the
// miniport mutex: what it changes in the engine, the effects, the feature objects, the capture clients and
// the recorders is what the 2 ms pass uses, and the pass skips its work while the mutex is held.
template <NTSTATUS (*Handler)(PPCPROPERTY_REQUEST)> NTSTATUS UnderMiniportMutex(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CMainMiniport* pMiniport = pRequest ? TopologyMiniportOf(pRequest) : nullptr;
    if (!pMiniport)
        return Handler(pRequest);
    pMiniport->LockConfiguration();
    const NTSTATUS ntStatus = Handler(pRequest);
    pMiniport->UnlockConfiguration();
    return ntStatus;
}

// The checks every KSPROPSETID_DriverSettings handler starts with: its own id in that set, get or set, a
// value of at least the item's minimum size (g_aDriverSettingsItems). A get answers nothing until its handler
// succeeds. Null (and *pStatus STATUS_INVALID_PARAMETER) when a check fails or there is no miniport.
CMainMiniport* PrepareSettingsRequest(PPCPROPERTY_REQUEST pRequest, ULONG ulId, NTSTATUS* pStatus);

// The channel the request's instance names; FALSE without a LONG of instance.
BOOLEAN ChannelOf(PPCPROPERTY_REQUEST pRequest, LONG* plChannel);

// Answers one LONG.
NTSTATUS ReturnLong(PPCPROPERTY_REQUEST pRequest, LONG lValue);

// Writes the description of a KSPROPTYPESETID_General type at the start of the value (which holds at least
// one) and answers that much; cbDescription and ulMembers say what the whole description holds.
void AnswerDescription(PPCPROPERTY_REQUEST pRequest, ULONG ulAccess, ULONG ulType, ULONG cbDescription,
                       ULONG ulMembers);

// Adds the stepped range of a volume after its description (the value holds kVolumeDescriptionSize).
void AnswerSteppedRange(PPCPROPERTY_REQUEST pRequest, const KSPROPERTY_STEPPING_LONG& Range);
