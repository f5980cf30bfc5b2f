// The wave filter's node properties: the stream volumes with their basic support, CPU resources, the speaker
// configuration, the sampling rate, the DirectSound 3D buffer and listener sets, node enable, and the 3D
// node's further sets, which go to the render stream the request was made on.
#include "WaveDescriptor.h"

#include "PropertyRequest.h"
#include "RenderStream.h"
#include "Settings.h"

namespace
{

// Valid channels are 0 to 7; the volume handler checks against this before it indexes a level
// list.
const ULONG kStreamLevels = 8; // levels per list of a render stream
// Has the same value WaveNodeKind returns for an unknown id, so one comparison covers a filter
// request, no miniport and a node that does not exist.
const ULONG kNoKind = ULONG(-1);

// The render stream the request was made on; null for a filter request or a stream of another kind.
CRenderStream* RenderStreamOf(PPCPROPERTY_REQUEST pRequest)
{
    // The private interface id is what proves the stream's class. Other stream kinds do not answer
    // it, and the cast below is valid only after this query succeeded.
    IMiniportWaveCyclicStream* pStream = nullptr;
    if (!pRequest->MinorTarget ||
        !NT_SUCCESS(
            pRequest->MinorTarget->QueryInterface(IID_CRenderStream, reinterpret_cast<PVOID*>(&pStream))) ||
        !pStream)
    {
        return nullptr;
    }
    CRenderStream* pRender = static_cast<CRenderStream*>(pStream);
    // The reference from the query is dropped here, so the result is borrowed: it rests on the
    // request's own hold on the stream. Callers must not release it or keep it beyond the request.
    pStream->Release();
    return pRender;
}

// The kind of the request's node; kNoKind for a filter request or without a miniport.
ULONG NodeKindOf(PPCPROPERTY_REQUEST pRequest)
{
    CMainMiniport* pMiniport = WaveMiniportOf(pRequest);
    if (!pMiniport || pRequest->Node == KSFILTER_NODE)
        return kNoKind;
    // Handlers compare kinds, not ids, because the id of a node shifts with the switches the
    // filter was built for.
    return WaveNodeKind(pMiniport->m_Wave, pRequest->Node);
}

// The values handled in this file are 32 bits wide, so one size test serves both reading and
// writing them.
BOOLEAN HasValue(PPCPROPERTY_REQUEST pRequest)
{
    return pRequest->Value && pRequest->ValueSize >= sizeof(ULONG);
}

} // namespace

// The higher bit of each pair cancels the lower one. For stereo, 0x02 gives 20 while 0x12 gives 4
// again; for quad, 0x04 gives 19 and 0x24 gives 3. A mask that is not listed is treated as plain
// stereo, code 4.
ULONG WaveSpeakerCode(ULONG ulChannelMask, UCHAR bDisableSonviaSpk)
{
    switch (ulChannelMask)
    {
    case KSAUDIO_SPEAKER_STEREO:
        return ((bDisableSonviaSpk & 0x02) && !(bDisableSonviaSpk & 0x10)) ? 20 : 4;
    case KSAUDIO_SPEAKER_MONO:
        return 2;
    case KSAUDIO_SPEAKER_QUAD:
        return ((bDisableSonviaSpk & 0x04) && !(bDisableSonviaSpk & 0x20)) ? 19 : 3;
    case KSAUDIO_SPEAKER_5POINT1:
        return 6;
    case KSAUDIO_SPEAKER_7POINT1:
        return 7;
    case KSAUDIO_SPEAKER_SURROUND:
        return 5;
    default:
        return 4;
    }
}

// Answers as much as the buffer holds, in three steps: the access flags alone in a ULONG, then the
// description header, then the header with the stepped range behind it.
NTSTATUS WaveVolumeBasicSupport(PPCPROPERTY_REQUEST pRequest)
{
    // A null buffer counts as size 0 whatever ValueSize says, and is refused by the next test.
    const ULONG cbValue = pRequest->Value ? pRequest->ValueSize : 0;
    if (cbValue < sizeof(ULONG))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (cbValue < sizeof(KSPROPERTY_DESCRIPTION))
        return ReturnLong(pRequest, LONG(kAccessGetSet));
    // The full size is passed even when only the header fits, so that the caller can learn how
    // much to allocate for the range.
    AnswerDescription(pRequest, kAccessGetSet, VT_I4, kVolumeDescriptionSize, 1);
    if (cbValue < kVolumeDescriptionSize)
        return STATUS_SUCCESS;
    KSPROPERTY_STEPPING_LONG Range = {};
    // Levels are in units of 1/65536 dB: 0xFFC00000 is -4194304 as a signed number, and divided by
    // 65536 that is -64.
    Range.SteppingDelta = 0x10000;                 // 1 dB
    Range.Bounds.SignedMinimum = LONG(0xFFC00000); // -64 dB
    Range.Bounds.SignedMaximum = 0;
    AnswerSteppedRange(pRequest, Range);
    return STATUS_SUCCESS;
}

// One handler serves both volume nodes; the node kind selects which of the stream's two level
// lists is read or set. The order of the tests decides which status a bad request gets.
NTSTATUS WaveVolumeHandler(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    const ULONG ulKind = NodeKindOf(pRequest);
    if ((ulKind != WAVE_NODE_VOLUME && ulKind != WAVE_NODE_VOLUME2) ||
        pRequest->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Comes before the stream lookup because the range is the same for every stream, so a request
    // without a render stream can still be answered.
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return WaveVolumeBasicSupport(pRequest);
    CRenderStream* pStream = RenderStreamOf(pRequest);
    LONG lChannel = 0;
    if (!pStream || !ChannelOf(pRequest, &lChannel))
        return STATUS_INVALID_PARAMETER;
    if (!HasValue(pRequest))
        return STATUS_BUFFER_TOO_SMALL;
    // Get is tested first, so a verb with both bits set is treated as a get.
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
    {
        // The channel indexes the stream's level lists.
        if (ULONG(lChannel) >= kStreamLevels)
            return STATUS_INVALID_PARAMETER;
        return ReturnLong(pRequest, ulKind == WAVE_NODE_VOLUME ? pStream->m_alLevel[lChannel]
                                                               : pStream->m_alLevel2[lChannel]);
    }
    if (pRequest->Verb & KSPROPERTY_TYPE_SET)
    {
        // A set also lets channel -1 through to the stream, which a get refuses: as a ULONG, -1 is
        // far above 7.
        if (lChannel != -1 && ULONG(lChannel) >= kStreamLevels)
            return STATUS_INVALID_PARAMETER;
        const LONG lLevel = *static_cast<const LONG*>(pRequest->Value);
        return ulKind == WAVE_NODE_VOLUME ? pStream->SetChannelLevel(lChannel, lLevel)
                                          : pStream->SetChannelLevel2(lChannel, lLevel);
    }
    return STATUS_INVALID_PARAMETER;
}

// The item is shared by the volume, SRC and 3D tables, so any node that exists is accepted and the
// answer does not depend on its kind.
NTSTATUS WaveCpuResourcesHandler(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    if (NodeKindOf(pRequest) == kNoKind || !(pRequest->Verb & KSPROPERTY_TYPE_GET) ||
        pRequest->PropertyItem->Id != KSPROPERTY_AUDIO_CPU_RESOURCES)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (!HasValue(pRequest))
        return STATUS_BUFFER_TOO_SMALL;
    return ReturnLong(pRequest, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
}

// Keeps the last value set for each of the two properties and turns it into one speaker code for
// the configuration record. The node is not checked, since both the DAC and the 3D node lead here;
// the DAC table lists these items as set only, so gets come through the 3D node.
NTSTATUS WaveSpeakerConfigHandler(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CMainMiniport* pMiniport = WaveMiniportOf(pRequest);
    const ULONG ulId = pRequest->PropertyItem->Id;
    if (!pMiniport ||
        (ulId != KSPROPERTY_AUDIO_CHANNEL_CONFIG && ulId != KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY) ||
        !(pRequest->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)))
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (!HasValue(pRequest))
        return STATUS_BUFFER_TOO_SMALL;
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
    {
        // A get returns the value as it was set, not the speaker code derived from it.
        return ReturnLong(pRequest, ulId == KSPROPERTY_AUDIO_CHANNEL_CONFIG
                                        ? LONG(pMiniport->m_ulChannelConfig)
                                        : pMiniport->m_lStereoGeometry);
    }
    const LONG lValue = *static_cast<const LONG*>(pRequest->Value);
    // The lock spans the stored value, the copy of the record and its write, so that two sets
    // cannot mix their changes. There must be no return before the unlock below.
    pMiniport->LockConfiguration();
    BOOLEAN bApply;
    ULONG ulCode;
    if (ulId == KSPROPERTY_AUDIO_CHANNEL_CONFIG)
    {
        pMiniport->m_ulChannelConfig = ULONG(lValue);
        // For example, a stereo mask with "DisableSonviaSpk" at 0x02 gives code 20 here.
        ulCode = WaveSpeakerCode(ULONG(lValue), pMiniport->m_bDisableSonviaSpk);
        bApply = TRUE;
    }
    else
    {
        pMiniport->m_lStereoGeometry = lValue;
        // Only the headphone geometry changes the configuration, with code 1. Other geometries are
        // stored for a later get and leave the current speaker code alone.
        ulCode = 1;
        bApply = lValue == KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE;
    }
    // With m_bCutMsSpeaker set, the new value is still remembered but the speaker configuration is
    // not touched.
    if (bApply && !pMiniport->m_bCutMsSpeaker)
    {
        // Starts from the current record so that its other fields are written back unchanged.
        SPEAKER_CONFIG_RECORD Record = pMiniport->m_SpeakerConfig;
        Record.SpeakerConfig = ulCode;
        pMiniport->SetSpeakerConfig(SETTING_WRITE, &Record);
    }
    pMiniport->UnlockConfiguration();
    return STATUS_SUCCESS;
}

// Works on the stream, not the filter, so a request without a render stream fails. A wrong node,
// property or verb gets STATUS_UNSUCCESSFUL here, where the volume handler answers
// STATUS_INVALID_PARAMETER.
NTSTATUS WaveSamplingRateHandler(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CRenderStream* pStream = RenderStreamOf(pRequest);
    if (!pStream || NodeKindOf(pRequest) != WAVE_NODE_SRC ||
        pRequest->PropertyItem->Id != KSPROPERTY_AUDIO_SAMPLING_RATE)
    {
        return STATUS_UNSUCCESSFUL;
    }
    if (!HasValue(pRequest))
        return STATUS_BUFFER_TOO_SMALL;
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
        return ReturnLong(pRequest, LONG(pStream->GetFrequency()));
    // The rate is handed on as given, and the stream's status becomes the answer.
    if (pRequest->Verb & KSPROPERTY_TYPE_SET)
        return pStream->SetFrequency(*static_cast<const ULONG*>(pRequest->Value));
    return STATUS_UNSUCCESSFUL;
}

namespace
{

// A request without a render stream: a set is accepted and dropped, a get has nothing to answer.
NTSTATUS Ds3dProperty(PPCPROPERTY_REQUEST pRequest, ULONG ulListener)
{
    PAGED_CODE();
    CRenderStream* pStream = RenderStreamOf(pRequest);
    if (!pStream)
        return (pRequest->Verb & KSPROPERTY_TYPE_GET) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    // The node kind is passed along unchecked, so the stream may receive kNoKind; ulListener tells
    // it which of the two sets was addressed.
    return pStream->DirectSound3DProperty(pRequest, ulListener, NodeKindOf(pRequest));
}

} // namespace

NTSTATUS Ds3dBufferHandler(PPCPROPERTY_REQUEST pRequest)
{
    return Ds3dProperty(pRequest, 0);
}

// Property ids 0 to 8 occur in both DirectSound 3D sets, so the 1 is needed to tell a listener
// request from a buffer request.
NTSTATUS Ds3dListenerHandler(PPCPROPERTY_REQUEST pRequest)
{
    return Ds3dProperty(pRequest, 1);
}

NTSTATUS WaveNodeEnableHandler(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    // Only the 3D node can be asked; for other kinds the property is reported as not implemented.
    if (NodeKindOf(pRequest) != WAVE_NODE_3D)
        return STATUS_NOT_IMPLEMENTED;
    if (pRequest->PropertyItem->Id != KSPROPERTY_TOPOLOGYNODE_ENABLE ||
        !(pRequest->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)))
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The 3D node is always on: a set changes nothing, a get says so.
    if (!HasValue(pRequest))
        return STATUS_BUFFER_TOO_SMALL;
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
        return ReturnLong(pRequest, TRUE);
    return STATUS_SUCCESS;
}

// Passes a request on to the render stream after checking the node. The property set and id are
// not looked at here, so a new set needs only its items in the 3D table and support in the stream.
NTSTATUS Wave3dPropertyHandler(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CRenderStream* pStream = RenderStreamOf(pRequest);
    if (!pStream || NodeKindOf(pRequest) != WAVE_NODE_3D)
        return STATUS_UNSUCCESSFUL;
    // Must come before the get and set test, which would otherwise take a verb that carries those
    // bits as well.
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return pStream->BufferPropertySupport(pRequest);
    // The second argument is 0 for a get and 1 for a set; with both bits present, get wins.
    if (pRequest->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET))
        return pStream->BufferProperty(pRequest, (pRequest->Verb & KSPROPERTY_TYPE_GET) ? 0 : 1);
    return STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------------------------
// The automation tables.

namespace
{

const ULONG kGet = PCPROPERTY_ITEM_FLAG_GET;
const ULONG kSet = PCPROPERTY_ITEM_FLAG_SET;
const ULONG kBasic = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
const ULONG kAll = kGet | kSet | kBasic;

// Written once because three tables contain it. It lists get only, which matches the verb test in
// WaveCpuResourcesHandler.
#define CPU_RESOURCES_ITEM                                                                                   \
    {                                                                                                        \
        &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGet, WaveCpuResourcesHandler                    \
    }

const PCPROPERTY_ITEM g_aVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kAll, WaveVolumeHandler},
    CPU_RESOURCES_ITEM,
};
// The macro takes the item count from the array itself, so the array must be defined first and an
// added item needs no other change here.
DEFINE_PCAUTOMATION_TABLE_PROP(g_VolumeAutomation, g_aVolumeProperties);

const PCPROPERTY_ITEM g_aDacProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kSet, WaveSpeakerConfigHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kSet, WaveSpeakerConfigHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_DacAutomation, g_aDacProperties);

const PCPROPERTY_ITEM g_aSrcProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kGet | kSet, WaveSamplingRateHandler},
    CPU_RESOURCES_ITEM,
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_SrcAutomation, g_aSrcProperties);

#define ITEM(set, id, flags, handler)                                                                        \
    {                                                                                                        \
        &set, id, flags, handler                                                                             \
    }
// Nine items, ids 0 to 8, without basic support, since Ds3dProperty has no branch for it.
#define DS3D_ITEMS(set, handler)                                                                             \
    ITEM(set, 0, kGet | kSet, handler), ITEM(set, 1, kGet | kSet, handler),                                  \
        ITEM(set, 2, kGet | kSet, handler), ITEM(set, 3, kGet | kSet, handler),                              \
        ITEM(set, 4, kGet | kSet, handler), ITEM(set, 5, kGet | kSet, handler),                              \
        ITEM(set, 6, kGet | kSet, handler), ITEM(set, 7, kGet | kSet, handler),                              \
        ITEM(set, 8, kGet | kSet, handler)
#define STREAM_ITEM(set, id) ITEM(set, id, kAll, Wave3dPropertyHandler)
// The larger macros are built from this one by moving the start id. STREAM_ITEMS_12 from
// 0x80000000 covers ids up to 0x8000000B, which is why 0x8000000C to 0x8000000E are listed singly.
#define STREAM_ITEMS_4(set, first)                                                                           \
    STREAM_ITEM(set, (first)), STREAM_ITEM(set, (first) + 1), STREAM_ITEM(set, (first) + 2),                 \
        STREAM_ITEM(set, (first) + 3)
#define STREAM_ITEMS_8(set, first) STREAM_ITEMS_4(set, first), STREAM_ITEMS_4(set, (first) + 4)
#define STREAM_ITEMS_12(set, first) STREAM_ITEMS_8(set, first), STREAM_ITEMS_4(set, (first) + 8)
#define STREAM_ITEMS_16(set, first) STREAM_ITEMS_8(set, first), STREAM_ITEMS_8(set, (first) + 8)

// Each id needs its own item, so ids with the top bit set are listed apart from the same numbers
// without it. The flags decide which verbs an item offers, and Wave3dPropertyHandler does not
// repeat the set-only and get-only limits.
const PCPROPERTY_ITEM g_a3dProperties[] = {
    DS3D_ITEMS(KSPROPSETID_DirectSound3DBuffer, Ds3dBufferHandler),
    DS3D_ITEMS(KSPROPSETID_DirectSound3DListener, Ds3dListenerHandler),
    CPU_RESOURCES_ITEM,
    ITEM(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGet | kSet, WaveSpeakerConfigHandler),
    ITEM(KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kGet | kSet, WaveSpeakerConfigHandler),
    ITEM(KSPROPSETID_TopologyNode, KSPROPERTY_TOPOLOGYNODE_ENABLE, kGet | kSet, WaveNodeEnableHandler),
    // The engine's control set: 2 and 6 are set only, 3 and 4 get only.
    STREAM_ITEM(EngineControlPropertySet, 0),
    STREAM_ITEM(EngineControlPropertySet, 1),
    ITEM(EngineControlPropertySet, 2, kSet | kBasic, Wave3dPropertyHandler),
    ITEM(EngineControlPropertySet, 3, kGet | kBasic, Wave3dPropertyHandler),
    ITEM(EngineControlPropertySet, 4, kGet | kBasic, Wave3dPropertyHandler),
    STREAM_ITEM(EngineControlPropertySet, 5),
    ITEM(EngineControlPropertySet, 6, kSet | kBasic, Wave3dPropertyHandler),
    STREAM_ITEM(VoiceManagerPropertySet, 0),
    STREAM_ITEM(VoiceManagerPropertySet, 1),
    ITEM(VoiceManagerPropertySet, 2, kGet | kBasic, Wave3dPropertyHandler),
    STREAM_ITEMS_4(DSPROPSETID_Eax10Listener, 0),
    STREAM_ITEM(DSPROPSETID_Eax10Listener, 4),
    STREAM_ITEM(DSPROPSETID_Eax10Buffer, 0),
    STREAM_ITEM(DSPROPSETID_Eax10Buffer, 1),
    STREAM_ITEMS_16(DSPROPSETID_Eax20Listener, 0),
    STREAM_ITEMS_16(DSPROPSETID_Eax20Listener, 0x80000000),
    STREAM_ITEMS_12(DSPROPSETID_Eax20Buffer, 0),
    STREAM_ITEM(DSPROPSETID_Eax20Buffer, 12),
    STREAM_ITEM(DSPROPSETID_Eax20Buffer, 13),
    STREAM_ITEM(DSPROPSETID_Eax20Buffer, 14),
    STREAM_ITEMS_12(DSPROPSETID_Eax20Buffer, 0x80000000),
    STREAM_ITEM(DSPROPSETID_Eax20Buffer, 0x8000000C),
    STREAM_ITEM(DSPROPSETID_Eax20Buffer, 0x8000000D),
    STREAM_ITEM(DSPROPSETID_Eax20Buffer, 0x8000000E),
    STREAM_ITEMS_12(DSPROPSETID_I3DL2Listener, 0),
    STREAM_ITEM(DSPROPSETID_I3DL2Listener, 12),
    STREAM_ITEMS_12(DSPROPSETID_I3DL2Buffer, 0),
    STREAM_ITEMS_4(SourceExtentPropertySet, 0),
};
// The sum is 18 DirectSound 3D items, 4 for CPU resources, speakers and enable, 7 engine control,
// 3 voice manager, 7 EAX 1.0, 62 EAX 2.0, 25 I3DL2 and 4 source extent. Adding or removing an item
// means changing this number too.
static_assert(ARRAYSIZE(g_a3dProperties) == 130, "the 3D node answers 130 items");
DEFINE_PCAUTOMATION_TABLE_PROP(g_3dAutomation, g_a3dProperties);

#undef STREAM_ITEMS_16
#undef STREAM_ITEMS_12
#undef STREAM_ITEMS_8
#undef STREAM_ITEMS_4
#undef STREAM_ITEM
#undef DS3D_ITEMS
#undef ITEM
#undef CPU_RESOURCES_ITEM

} // namespace

// The tables are static, so node descriptors can keep these pointers and nobody frees them.
// WAVE_TABLE_NONE takes the default branch.
const PCAUTOMATION_TABLE* WaveAutomationTable(WAVE_TABLE Table)
{
    switch (Table)
    {
    case WAVE_TABLE_VOLUME:
        return &g_VolumeAutomation;
    case WAVE_TABLE_3D:
        return &g_3dAutomation;
    case WAVE_TABLE_SRC:
        return &g_SrcAutomation;
    case WAVE_TABLE_DAC:
        return &g_DacAutomation;
    default:
        return nullptr;
    }
}
