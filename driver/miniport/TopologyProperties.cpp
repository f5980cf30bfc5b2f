// The topology nodes' KSPROPSETID_Audio handlers and their automation tables, the record source and the
// input monitoring.
#include "TopologyDescriptor.h"

#include "CaptureClient.h"
#include "LoopbackSource.h"
#include "PropertyRequest.h"

namespace
{

// Answers the audio property requests on the topology's nodes from the mixer controls, and keeps
// loop-back and input monitoring in line with them. TopologyAutomationTable gives each node its
// table, whose level, switch and selector handlers run through UnderMiniportMutex. A handler finds
// its control by node id, checks the type where it matters and then branches on the verb. Setting
// the record source or a monitoring switch leads on to UpdateInputMonitor, which works from the
// values the controls hold at that moment.
const ULONG kAccessGet = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT; // 0x201

// A type missing here is refused by PropertyVolume. A new one also needs a case in VolumeRange,
// unless the default range suits it when the device reports none.
BOOLEAN IsVolumeType(LONG lType)
{
    switch (lType)
    {
    case 0:
    case 2:
    case 4:
    case 6:
    case 8:
    case 12:
    case 14:
    case 16:
    case 19:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 29:
    case 30:
    case 31:
        return TRUE;
    default:
        return FALSE;
    }
}

// These types may have a right channel in PropertyBoolean; its other on/off controls have channel
// 0 only.
BOOLEAN IsMuteType(LONG lType)
{
    switch (lType)
    {
    case 1:
    case 3:
    case 5:
    case 7:
    case 9:
    case 11:
    case 13:
    case 15:
    case 17:
    case 20:
        return TRUE;
    default:
        return FALSE;
    }
}

BOOLEAN IsMonitorType(LONG lType)
{
    // The types must stay contiguous, because UpdateInputMonitor computes one from the record
    // source kind.
    return lType >= LONG(CONTROL_MONITOR_FIRST) && lType <= LONG(CONTROL_MONITOR_LAST);
}

// The control of the request's node, and the miniport it belongs to where ppMiniport asks for it.
CMixerControl* ControlOf(PPCPROPERTY_REQUEST pRequest, CMainMiniport** ppMiniport = nullptr)
{
    // The miniport is handed out even when no control is found, and may be null. A control that is
    // not null proves that the miniport is there as well, so callers need to test only the
    // control.
    CMainMiniport* pMiniport = TopologyMiniportOf(pRequest);
    if (ppMiniport)
        *ppMiniport = pMiniport;
    return pMiniport ? FindControlByNode(pMiniport->m_pMixerControls, pRequest->Node) : nullptr;
}

// Basic support of a property without members: the 40-byte description, or the access word alone.
NTSTATUS PlainBasicSupport(PPCPROPERTY_REQUEST pRequest, ULONG ulAccess, ULONG ulType, NTSTATUS ntTooSmall)
{
    // The larger answer is tried first: 40 bytes or more get the description, 4 to 39 the access
    // word alone. Below that the caller's own status is returned, as the handlers differ in it.
    if (pRequest->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION))
    {
        AnswerDescription(pRequest, ulAccess, ulType, sizeof(KSPROPERTY_DESCRIPTION), 0);
        return STATUS_SUCCESS;
    }
    if (pRequest->ValueSize >= sizeof(ULONG))
        return ReturnLong(pRequest, LONG(ulAccess));
    return ntTooSmall;
}

// A volume's range: what its device node reports (maximum, minimum, step in words 3 to 5), else the default
// of its type.
KSPROPERTY_STEPPING_LONG VolumeRange(CMixerControl* pControl)
{
    KSPROPERTY_STEPPING_LONG Range = {};
    ULONG aulRecord[MIXER_NODE_VALUE_WORDS];
    // Type 29 takes its fixed range without asking the device. For the others a record whose step
    // is 0 and whose maximum equals its minimum holds no usable range, so the defaults below
    // apply.
    if (pControl->lType != 29 && NT_SUCCESS(pControl->GetNodeValue(aulRecord)) &&
        (aulRecord[5] != 0 || aulRecord[3] != aulRecord[4]))
    {
        Range.SteppingDelta = aulRecord[5];
        Range.Bounds.SignedMaximum = LONG(aulRecord[3]);
        Range.Bounds.SignedMinimum = LONG(aulRecord[4]);
        return Range;
    }
    // Levels count in 1/65536 dB: 0x168000 is 22.5 * 65536. Type 25 thus has 15 steps of 1.5 dB
    // above 0, and the default range 15 steps of 3 dB below it.
    switch (pControl->lType)
    {
    case 22:
    case 23:
    case 24:
    case 26:
    case 27:
    case 30:
    case 31:
        Range.SteppingDelta = 0x18000; // 1.5 dB
        Range.Bounds.SignedMinimum = 0;
        Range.Bounds.SignedMaximum = 0x60000; // +6 dB
        break;
    case 25:
        Range.SteppingDelta = 0x18000;
        Range.Bounds.SignedMinimum = 0;
        Range.Bounds.SignedMaximum = 0x168000; // +22.5 dB
        break;
    case 29:
        Range.SteppingDelta = 0x18000;
        // The high word 0xFFD3 is -45 as a signed number; the cast is needed because the literal
        // is unsigned.
        Range.Bounds.SignedMinimum = LONG(0xFFD30000); // -45 dB
        Range.Bounds.SignedMaximum = 0;
        break;
    default:
        Range.SteppingDelta = 0x30000; // 3 dB
        Range.Bounds.SignedMinimum = LONG(0xFFD30000);
        Range.Bounds.SignedMaximum = 0;
        break;
    }
    return Range;
}

// A get of a control's channel: 0, or 1 where bRight allows it; bOnOff answers 0 or 1.
NTSTATUS GetChannelValue(PPCPROPERTY_REQUEST pRequest, const CMixerControl* pControl, LONG lChannel,
                         BOOLEAN bRight, BOOLEAN bOnOff)
{
    // Checked before Value is indexed. Channel -1, which a set takes as all channels, is refused
    // here because a get returns a single value.
    if (pRequest->ValueSize < sizeof(LONG) || (lChannel != 0 && !(lChannel == 1 && bRight)))
        return STATUS_INVALID_PARAMETER;
    const LONG lValue = pControl->Value[lChannel];
    return ReturnLong(pRequest, bOnOff ? LONG(lValue != 0) : lValue);
}

NTSTATUS PropertyCpuResources(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    // The answer is the same for every node; the lookup only turns away nodes that have no
    // control.
    if (!ControlOf(pRequest))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return PlainBasicSupport(pRequest, kAccessGet, VT_I4, STATUS_INVALID_DEVICE_REQUEST);
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
    {
        if (pRequest->ValueSize < sizeof(LONG))
            return STATUS_BUFFER_TOO_SMALL;
        return ReturnLong(pRequest, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS PropertyVolume(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CMixerControl* pControl = ControlOf(pRequest);
    if (!pControl || !IsVolumeType(pControl->lType))
        return STATUS_INVALID_PARAMETER;
    // The beep has one level, kept in channel 0, so its right channel can be neither read nor set.
    const BOOLEAN bBeep = pControl->lType == CONTROL_PC_BEEP_VOL;
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    {
        // Too small for a description, so at best the access word is returned.
        if (pRequest->ValueSize < sizeof(KSPROPERTY_DESCRIPTION))
            return PlainBasicSupport(pRequest, kAccessGetSet, VT_I4, STATUS_INVALID_PARAMETER);
        // The description alone; PropertyVolumeLevel adds the range when there is room for it.
        AnswerDescription(pRequest, kAccessGetSet, VT_I4, kVolumeDescriptionSize, 1);
        return STATUS_SUCCESS;
    }
    LONG lChannel = 0;
    if (!ChannelOf(pRequest, &lChannel))
        return STATUS_INVALID_PARAMETER;
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
    {
        return GetChannelValue(pRequest, pControl, lChannel, pControl->IsStereo() && !bBeep, FALSE);
    }
    if (pRequest->Verb & KSPROPERTY_TYPE_SET)
    {
        // A set needs exactly one LONG, while a get accepts a larger buffer.
        if (pRequest->ValueSize != sizeof(LONG) || (lChannel != 0 && lChannel != 1 && lChannel != -1))
            return STATUS_INVALID_PARAMETER;
        const LONG lValue = *static_cast<const LONG*>(pRequest->Value);
        // Channel -1 is taken as channel 0 here.
        if (bBeep)
            return lChannel == 1 ? STATUS_INVALID_PARAMETER : pControl->SetValue(lValue, 0);
        NTSTATUS ntStatus = STATUS_SUCCESS;
        // Channel -1 passes both tests, so right is set first and then left. If the right one
        // fails, the left keeps its value and the caller gets that error.
        if (lChannel != 0)
            ntStatus = pControl->SetValue(lValue, 1);
        if (NT_SUCCESS(ntStatus) && lChannel != 1)
            ntStatus = pControl->SetValue(lValue, 0);
        return ntStatus;
    }
    return STATUS_INVALID_PARAMETER;
}

// The volume's basic support with room for the members: the stepped range follows the description.
NTSTATUS PropertyVolumeLevel(PPCPROPERTY_REQUEST pRequest)
{
    // Saved before the call, because a PortCls handler reports the length of its answer in
    // ValueSize and the size of the caller's buffer would be lost.
    const ULONG cbValue = pRequest->ValueSize;
    NTSTATUS ntStatus = PropertyVolume(pRequest);
    if (NT_SUCCESS(ntStatus) && (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) &&
        cbValue >= kVolumeDescriptionSize)
    {
        // ControlOf finds a control here: PropertyVolume succeeds only if it found one for the
        // same node.
        AnswerSteppedRange(pRequest, VolumeRange(ControlOf(pRequest)));
    }
    return ntStatus;
}

// KSPROPERTY_AUDIO_MUTE, _AGC and _LOUDNESS: the on/off controls.
NTSTATUS PropertyBoolean(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CMainMiniport* pMiniport;
    CMixerControl* pControl = ControlOf(pRequest, &pMiniport);
    if (!pControl)
        return STATUS_INVALID_PARAMETER;
    const LONG lType = pControl->lType;
    // Answered before the type is checked, so every control on such a node gets it.
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return PlainBasicSupport(pRequest, kAccessGetSet, VT_BOOL, STATUS_INVALID_PARAMETER);
    const BOOLEAN bMute = IsMuteType(lType);
    // Microphone boost and the monitoring switches have no right channel: a get takes channel 0, a
    // set 0 or -1.
    const BOOLEAN bLeftOnly = lType == CONTROL_MIC_BOOST || IsMonitorType(lType);
    if (!bMute && !bLeftOnly)
        return STATUS_INVALID_PARAMETER;
    LONG lChannel = 0;
    if (!ChannelOf(pRequest, &lChannel))
        return STATUS_INVALID_PARAMETER;
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
    {
        return GetChannelValue(pRequest, pControl, lChannel, bMute && pControl->IsStereo(), TRUE);
    }
    if (!(pRequest->Verb & KSPROPERTY_TYPE_SET) || pRequest->ValueSize != sizeof(LONG))
        return STATUS_INVALID_PARAMETER;
    // Any non-zero value becomes 1, so the controls only ever receive 0 or 1 from here.
    const LONG lOn = *static_cast<const LONG*>(pRequest->Value) != 0;
    if (bMute)
    {
        if (lChannel != 0 && lChannel != 1 && lChannel != -1)
            return STATUS_INVALID_PARAMETER;
        NTSTATUS ntStatus = STATUS_SUCCESS;
        // Channel -1 sets left and then right; if the left one fails, the right is not touched.
        if (lChannel != 1)
            ntStatus = pControl->SetValue(lOn, 0);
        if (NT_SUCCESS(ntStatus) && lChannel != 0)
            ntStatus = pControl->SetValue(lOn, 1);
        return ntStatus;
    }
    if (lChannel != 0 && lChannel != -1)
        return STATUS_INVALID_PARAMETER;
    if (lType == CONTROL_MIC_BOOST)
        return pControl->SetValue(lOn, 0);
    // A monitoring switch: the monitoring client follows under the miniport mutex.
    pMiniport->LockConfiguration();
    NTSTATUS ntStatus = pControl->SetValue(lOn, 0);
    // UpdateInputMonitor reads the switch back from the control, so the set must come first. It
    // takes the configuration lock again on this thread, so that lock has to allow nesting.
    if (NT_SUCCESS(ntStatus))
        pMiniport->UpdateInputMonitor();
    pMiniport->UnlockConfiguration();
    return ntStatus;
}

NTSTATUS PropertyMuxSource(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CMainMiniport* pMiniport;
    CMixerControl* pControl = ControlOf(pRequest, &pMiniport);
    if (!pControl || pControl->lType != CONTROL_RECORD_SELECT)
        return STATUS_INVALID_PARAMETER;
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
    {
        if (pRequest->ValueSize < sizeof(LONG))
            return STATUS_INVALID_PARAMETER;
        // This is the input the selector really took, which may differ from the last one asked
        // for.
        return ReturnLong(pRequest, pControl->Value[0]);
    }
    if ((pRequest->Verb & KSPROPERTY_TYPE_SET) && pRequest->ValueSize == sizeof(ULONG))
        return pMiniport->SetRecordSource(*static_cast<const ULONG*>(pRequest->Value));
    return STATUS_INVALID_PARAMETER;
}

// The row that all four tables share. Unlike the other rows it goes straight to its handler
// without the mutex wrapper; the handler changes nothing and returns a constant.
#define CPU_RESOURCES_ITEM                                                                                   \
    {                                                                                                        \
        &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,                                                  \
            PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyCpuResources               \
    }

const PCPROPERTY_ITEM g_aVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     UnderMiniportMutex<PropertyVolumeLevel>},
    CPU_RESOURCES_ITEM,
};
const PCEVENT_ITEM g_aControlChangeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, nullptr},
};
// Only the volume table carries the control change event.
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(g_VolumeAutomation, g_aVolumeProperties, g_aControlChangeEvents);

const PCPROPERTY_ITEM g_aMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     UnderMiniportMutex<PropertyBoolean>},
    CPU_RESOURCES_ITEM,
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_MuteAutomation, g_aMuteProperties);

// Both properties lead to the same handler, which goes by the control's type and not by the
// property asked for.
const PCPROPERTY_ITEM g_aSwitchProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     UnderMiniportMutex<PropertyBoolean>},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     UnderMiniportMutex<PropertyBoolean>},
    CPU_RESOURCES_ITEM,
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_SwitchAutomation, g_aSwitchProperties);

const PCPROPERTY_ITEM g_aMuxProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     UnderMiniportMutex<PropertyMuxSource>},
    CPU_RESOURCES_ITEM,
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_MuxAutomation, g_aMuxProperties);

#undef CPU_RESOURCES_ITEM

} // namespace

const PCAUTOMATION_TABLE* TopologyAutomationTable(TOPOLOGY_TABLE Table)
{
    // The tables are static, so the descriptor can keep these pointers. A new table kind needs a
    // case here, or its nodes get no properties at all.
    switch (Table)
    {
    case TOPOLOGY_TABLE_VOLUME:
        return &g_VolumeAutomation;
    case TOPOLOGY_TABLE_MUTE:
        return &g_MuteAutomation;
    case TOPOLOGY_TABLE_SWITCH:
        return &g_SwitchAutomation;
    case TOPOLOGY_TABLE_MUX:
        return &g_MuxAutomation;
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Record source and input monitoring.

NTSTATUS CMainMiniport::SetRecordSource(ULONG ulKind)
{
    PAGED_CODE();
    CMixerControl* pControl = nullptr;
    // The kind must have a connection into the selector, not just lie in 1 to 10, so an input
    // whose line is off is refused before anything changes.
    if (!NT_SUCCESS(FindNodeByType(m_pMixerControls, CONTROL_RECORD_SELECT, &pControl)) || ulKind < 1 ||
        ulKind > 10 || !MuxHasInput(ulKind))
    {
        return STATUS_INVALID_PARAMETER;
    }
    LockConfiguration();
    ULONG aulRecord[MIXER_NODE_VALUE_WORDS];
    // A node that cannot answer gives a zeroed record: the driver then mixes the playback in itself.
    pControl->GetNodeValue(aulRecord);
    NTSTATUS ntStatus = pControl->SetValue(LONG(ulKind), 0);
    if (NT_SUCCESS(ntStatus))
    {
        // The device's selector may have taken another input than the one asked for.
        const LONG lKind = pControl->Value[0];
        // Kind 8 selects loop-back and makes the source active. Kind 9 does so only if word 1 is
        // 0; otherwise it counts as selected but the source stays inactive. With kind 4 both flags
        // are cleared and the source goes inactive.
        m_bLoopbackSelected = lKind == 8 || lKind == 9;
        // Word 1 of the selector's block: the device mixes the playback into its record path itself.
        m_bLoopbackMix = lKind == 9 && aulRecord[1] == 0;
        // Must follow SetValue, since it goes by the kind the selector now holds.
        UpdateInputMonitor();
        if (m_pLoopback)
            static_cast<CLoopbackSource*>(m_pLoopback)->SetActive(lKind == 8 || m_bLoopbackMix);
    }
    UnlockConfiguration();
    return ntStatus;
}

void CMainMiniport::UpdateInputMonitor()
{
    PAGED_CODE();
    // Works out whether monitoring is wanted and acts only if that differs from what is running,
    // so repeated calls change nothing. Callers may already hold the lock.
    LockConfiguration();
    CMixerControl* pMux = nullptr;
    // Without a selector the kind is 0, which lies outside the range below and turns monitoring
    // off.
    const LONG lKind =
        NT_SUCCESS(FindNodeByType(m_pMixerControls, CONTROL_RECORD_SELECT, &pMux)) ? pMux->Value[0] : 0;
    // Only an analogue input is monitored: the loop-back inputs and both mixes carry the playback itself.
    BOOLEAN bMonitor = FALSE;
    if (lKind >= 1 && lKind <= 6)
    {
        // Each input has its own switch: kind 1 belongs to CONTROL_MONITOR_FIRST, kind 4 to the
        // type three above it.
        CMixerControl* pSwitch = nullptr;
        bMonitor =
            NT_SUCCESS(FindNodeByType(m_pMixerControls, LONG(CONTROL_MONITOR_FIRST) + lKind - 1, &pSwitch)) &&
            pSwitch->Value[0] != 0;
    }
    // A client that is already running stays open when the source moves between two monitored
    // inputs, such as from kind 1 to 4 with both switches on.
    if (bMonitor && !m_pMonitorClient)
    {
        CCaptureClient* pClient = CreateCaptureClient(this);
        if (pClient)
        {
            const WAVEFORMATEX Format = InternalCaptureFormat();
            // Only a client that opened is kept. After a failure the member stays null, so the
            // next call tries again.
            if (NT_SUCCESS(pClient->Init(&Format)))
                m_pMonitorClient = pClient;
            else
                DeleteCaptureClient(pClient);
        }
    }
    else if (!bMonitor && m_pMonitorClient)
    {
        DeleteCaptureClient(m_pMonitorClient);
        m_pMonitorClient = nullptr;
    }
    UnlockConfiguration();
}
