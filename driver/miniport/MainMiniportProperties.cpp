// KSPROPSETID_DriverSettings: the item table with its minimum sizes, the routing to registered nodes and the
// device, speaker configuration, routing, S/PDIF, user value, recorder and version items.
#include "MainMiniportObject.h"

#include "CaptureProcessor.h"
#include "FeatureObjects.h"
#include "PropertyRequest.h"
#include "SettingNames.h"
#include "Settings.h"

namespace
{

const ULONG kGet = PCPROPERTY_ITEM_FLAG_GET;
const ULONG kSet = PCPROPERTY_ITEM_FLAG_SET;
const ULONG kGetSet = kGet | kSet;

// Line switches of the device layer.
const ULONG kLineSurround = 9;
const ULONG kLineCenterLfe = 10;
const ULONG kLineBack = 11;
const ULONG kLineSpdifOut = 12;

// Extended-function mask bits of the version items.
const ULONG kExtAc3 = 0x01;
const ULONG kExtMatrix = 0x02;
const ULONG kExtVirtualSpeaker = 0x04;
const ULONG kExtHeadphone = 0x08;
const ULONG kExtDts = 0x20;
const ULONG kExtUpmix = 0x40;

// Third operation of SetSpeakerConfig, next to SETTING_READ and SETTING_WRITE. It only judges a
// record and changes nothing, and its value must stay different from those two.
const ULONG kCheckSpeakerConfig = 256;

// The user value's name ("User_" and the text), shared by every device of the driver.
const ULONG kUserNameChars = 5 + USER_VALUE_MAX_CHARS + 1;
// Starts out zeroed, and an empty first character means that no name has been set yet. The size is
// the 5 prefix characters, the longest text and a terminator.
WCHAR g_awszUserValueName[kUserNameChars];
// Guards g_awszUserValueName. The miniport mutex is not enough for it, because each miniport has
// its own mutex while the name is shared by all of them.
KSPIN_LOCK g_UserValueLock;

// A get's answer: the record and its size.
NTSTATUS Answer(PPCPROPERTY_REQUEST pRequest, const void* pRecord, ULONG cbRecord)
{
    // There is no size check here. The caller must already know that the request's buffer holds at
    // least cbRecord bytes.
    RtlCopyMemory(pRequest->Value, pRecord, cbRecord);
    pRequest->ValueSize = cbRecord;
    return STATUS_SUCCESS;
}

// Handlers with both directions branch on this alone, so any verb other than a plain get takes
// their set path.
BOOLEAN IsGet(PPCPROPERTY_REQUEST pRequest)
{
    return pRequest->Verb == KSPROPERTY_TYPE_GET;
}

// Copies at most cbDest - 1 characters into a zeroed buffer, so the result is terminated even when
// the text is cut. "1.0.2" fills five bytes and leaves the others zero.
void CopyText(UCHAR* pDest, ULONG cbDest, const char* pszText)
{
    RtlZeroMemory(pDest, cbDest);
    for (ULONG i = 0; i + 1 < cbDest && pszText[i]; i++)
        pDest[i] = UCHAR(pszText[i]);
}

// A recorder's file path: "\??\X:\" and then a name, terminated within its 256 characters, with no ".."
// component (the open happens in the caller's context with the caller's access).
BOOLEAN IsRecorderPathAllowed(const WCHAR* pPath)
{
    // The count stops at the array's end, so a path without a terminator is not read beyond its
    // buffer.
    ULONG n = 0;
    while (n < VOICE_RECORDER_PATH_CHARS && pPath[n])
        n++;
    // n equal to the full size means that no terminator was found. The prefix takes 7 characters,
    // so 8 is the shortest path that still has a name of one character.
    if (n == VOICE_RECORDER_PATH_CHARS || n < 8)
        return FALSE;
    const WCHAR d = pPath[4];
    if (pPath[0] != u'\\' || pPath[1] != u'?' || pPath[2] != u'?' || pPath[3] != u'\\' ||
        !((d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z')) || pPath[5] != u':' || pPath[6] != u'\\')
    {
        return FALSE;
    }
    // Starts behind the prefix, whose own '?' and ':' would be refused by the test below. It also
    // keeps pPath[i - 1] inside the string: at i = 7 that is the backslash at index 6.
    for (ULONG i = 7; i < n; i++)
    {
        const WCHAR c = pPath[i];
        // Control characters, wildcards and forward slashes are refused. Refusing a second colon
        // also keeps out names of alternate data streams such as "a.wav:x".
        if (c < 0x20 || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
            c == u'|' || c == u'/')
        {
            return FALSE;
        }
        // A component ".." (between separators or at the end).
        if (c == u'.' && pPath[i - 1] == u'\\' && i + 1 < n && pPath[i + 1] == u'.' &&
            (i + 2 == n || pPath[i + 2] == u'\\'))
        {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The item table.

const DRIVER_SETTINGS_ITEM g_aDriverSettingsItems[] = {
    {KSPROPERTY_SETTINGS_SPDIF_OUTPUT, kGetSet, 12},
    {KSPROPERTY_SETTINGS_CHANNEL_VOLUMES, kGetSet, 0},
    {KSPROPERTY_SETTINGS_SPEAKER_CONFIG, kGetSet, 12},
    {KSPROPERTY_SETTINGS_REVERB, kGetSet, 8},
    {KSPROPERTY_SETTINGS_DEVICE_INFO, kGet, 12},
    {KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG, kSet, 12},
    {KSPROPERTY_SETTINGS_VIRTUAL_3D, kGetSet, 20},
    {KSPROPERTY_SETTINGS_EQUALIZER, kGetSet, 8},
    {KSPROPERTY_SETTINGS_CAPABILITIES, kGet, 8},
    {KSPROPERTY_SETTINGS_PANEL_OPTIONS, kGet, 12},
    {KSPROPERTY_SETTINGS_PEAK_LEVELS, kGet, 24},
    {KSPROPERTY_SETTINGS_KARAOKE, kGetSet, 8},
    {KSPROPERTY_SETTINGS_VOICE_EFFECT, kGetSet, 0},
    {KSPROPERTY_SETTINGS_MATRIX_DECODER, kGetSet, 20},
    {KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER, kGetSet, 8},
    {KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER, kGetSet, 8},
    {KSPROPERTY_SETTINGS_BASS_MANAGEMENT, kGetSet, 20},
    {KSPROPERTY_SETTINGS_LEVEL_METER, kGetSet, 40},
    {KSPROPERTY_SETTINGS_MULTI_STREAMING, kGetSet, 4},
    {KSPROPERTY_SETTINGS_OUTPUT_ROUTING, kGetSet, 6},
    {KSPROPERTY_SETTINGS_USER_VALUE, kGetSet, 260},
    {KSPROPERTY_SETTINGS_NODE_45, kGet, 0},
    {KSPROPERTY_SETTINGS_ALT_SETTING_SELECT, kGet, 0},
    {KSPROPERTY_SETTINGS_ALT_SETTING_LIST, kGet, 0},
    {KSPROPERTY_SETTINGS_ALT_SETTING_LIST2, kGetSet, 0},
    {KSPROPERTY_SETTINGS_NODE_40, kGetSet, 0},
    {KSPROPERTY_SETTINGS_NODE_41, kGetSet, 0},
    {KSPROPERTY_SETTINGS_UPMIX, kGetSet, 0},
    {KSPROPERTY_SETTINGS_SPEAKER_MANAGEMENT, kGetSet, 0},
    {KSPROPERTY_SETTINGS_VOICE_RECORDER, kGetSet, 528},
    {KSPROPERTY_SETTINGS_VERSION_INFO, kGetSet, 68},
};
const ULONG g_ulDriverSettingsItemCount = ARRAYSIZE(g_aDriverSettingsItems);

namespace
{

// Every item runs its handler under the miniport mutex (PropertyRequest.h).
#define SETTINGS_ITEM(id, flags, handler)                                                                    \
    {                                                                                                        \
        &KSPROPSETID_DriverSettings, id, flags, UnderMiniportMutex<CMainMiniport::handler>                   \
    }

// The list that PortCls dispatches from. It repeats the ids and access flags of
// g_aDriverSettingsItems in the same order, so an item added or changed in one must be added or
// changed in the other. Ids handled by RoutePrivateProperty have a minimum size of 0 there, since
// their record belongs to the node that answers them.
const PCPROPERTY_ITEM g_aDriverSettingsProperties[] = {
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_SPDIF_OUTPUT, kGetSet, PropertySpdifOutput),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_CHANNEL_VOLUMES, kGetSet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, kGetSet, PropertySpeakerConfig),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_REVERB, kGetSet, PropertyReverb),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_DEVICE_INFO, kGet, PropertyDeviceInfo),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG, kSet, PropertyApplySpeakerConfig),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_VIRTUAL_3D, kGetSet, PropertyVirtual3d),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_EQUALIZER, kGetSet, PropertyEqualizer),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_CAPABILITIES, kGet, PropertyCapabilities),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_PANEL_OPTIONS, kGet, PropertyPanelOptions),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_PEAK_LEVELS, kGet, PropertyPeakLevels),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_KARAOKE, kGetSet, PropertyKaraoke),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_VOICE_EFFECT, kGetSet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_MATRIX_DECODER, kGetSet, PropertyMatrixDecoder),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER, kGetSet, PropertyHeadphoneVirtualizer),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER, kGetSet, PropertyVirtualSpeaker),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_BASS_MANAGEMENT, kGetSet, PropertyBassManagement),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_LEVEL_METER, kGetSet, PropertyLevelMeter),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_MULTI_STREAMING, kGetSet, PropertyMultiStreaming),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_OUTPUT_ROUTING, kGetSet, PropertyOutputRouting),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_USER_VALUE, kGetSet, PropertyUserValue),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_NODE_45, kGet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_ALT_SETTING_SELECT, kGet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_ALT_SETTING_LIST, kGet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_ALT_SETTING_LIST2, kGetSet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_NODE_40, kGetSet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_NODE_41, kGetSet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_UPMIX, kGetSet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_SPEAKER_MANAGEMENT, kGetSet, RoutePrivateProperty),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_VOICE_RECORDER, kGetSet, PropertyVoiceRecorder),
    SETTINGS_ITEM(KSPROPERTY_SETTINGS_VERSION_INFO, kGetSet, PropertyVersionInfo),
};
// This compares the number of entries only. A wrong id or differing flags in one of the two tables
// would still compile.
static_assert(ARRAYSIZE(g_aDriverSettingsProperties) == ARRAYSIZE(g_aDriverSettingsItems),
              "one property item per table entry");

DEFINE_PCAUTOMATION_TABLE_PROP(g_DriverSettingsAutomation, g_aDriverSettingsProperties);

} // namespace

// The automation table has internal linkage, so this accessor is how code elsewhere gets at it.
// The table is static and needs no release.
const PCAUTOMATION_TABLE* DriverSettingsAutomationTable()
{
    return &g_DriverSettingsAutomation;
}

// ---------------------------------------------------------------------------------------------------------------
// Routed ids.

NTSTATUS CMainMiniport::RoutePrivateProperty(PPCPROPERTY_REQUEST pRequest)
{
    // One handler serves many ids. It finds the node registered for the request's id in the
    // miniport's linked list and hands the buffer over: a set goes to the node's Init, a get to
    // its GetParam. Like the other handlers here it works on the miniport that
    // PrepareSettingsRequest returns, and when that is null it returns the status stored in
    // ntStatus.
    PAGED_CODE();
    NTSTATUS ntStatus;
    // The size and the id are read before PrepareSettingsRequest has looked at the request, hence
    // the null tests. Unlike the other handlers, this one has no fixed id to pass, so it passes
    // the request's own.
    const ULONG ulSize = pRequest ? pRequest->ValueSize : 0;
    CMainMiniport* p = PrepareSettingsRequest(
        pRequest, pRequest && pRequest->PropertyItem ? pRequest->PropertyItem->Id : 0, &ntStatus);
    if (!p)
        return ntStatus;
    const ULONG ulId = pRequest->PropertyItem->Id;
    // The first entry with a matching id wins; a later duplicate would not be reached.
    PRIVATE_NODE_ENTRY* pEntry = p->m_pPrivateNodes;
    while (pEntry && pEntry->ulId != ulId)
        pEntry = pEntry->pNext;
    // An id can be in the item table and still have no node on this device. Such a request is
    // refused here.
    if (!pEntry)
        return STATUS_INVALID_PARAMETER;
    // A missing buffer is accepted only together with size 0, and such a request still reaches the
    // node, with a null pointer.
    if (!pRequest->Value && ulSize)
        return STATUS_INVALID_PARAMETER;
    if (!IsGet(pRequest))
        return pEntry->pNode->Init(pRequest->Value, ulSize);
    // The node writes its own record; what it leaves is zero, not what the buffer held.
    if (pRequest->Value)
        RtlZeroMemory(pRequest->Value, ulSize);
    ntStatus = pEntry->pNode->GetParam(pRequest->Value, ulSize);
    // On success the whole buffer is reported, not just the part the node wrote. That is why it
    // has to be zeroed before GetParam. On failure nothing is reported.
    pRequest->ValueSize = NT_SUCCESS(ntStatus) ? ulSize : 0;
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// Device items.

NTSTATUS CMainMiniport::PropertyDeviceInfo(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_DEVICE_INFO, &ntStatus);
    if (!p)
        return ntStatus;
    if (!p->m_pAdapterCommon)
        return STATUS_UNSUCCESSFUL;
    // The adapter fills a local record, so the caller's buffer is written only after the query has
    // succeeded.
    DEVICE_INFO Info = {};
    ntStatus = p->m_pAdapterCommon->GetDeviceInfo(&Info);
    return NT_SUCCESS(ntStatus) ? Answer(pRequest, &Info, sizeof(Info)) : ntStatus;
}

NTSTATUS CMainMiniport::PropertySpdifOutput(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_SPDIF_OUTPUT, &ntStatus);
    if (!p)
        return ntStatus;
    // Applies to both directions: without the USB device, or with the S/PDIF line off for this
    // function, the item can be neither read nor set.
    if (!p->m_pUsbAudioDevice || !p->m_pUsbAudioDevice->IsLineEnabled(p->m_ulFunction, kLineSpdifOut))
        return STATUS_INVALID_PARAMETER;
    if (IsGet(pRequest))
    {
        SPDIF_OUTPUT_RECORD Record = {};
        Record.Bytes[0] = p->m_bSpdifMode;
        Record.Bytes[1] = p->m_bSpdifMask;
        Record.Bytes[5] = 0xFF;
        Record.Bytes[9] = 0xFF;
        return Answer(pRequest, &Record, sizeof(Record));
    }
    // A set uses only the first byte of the record, the one a get fills from m_bSpdifMode. The
    // mask cannot be set through this item.
    return p->SetSpdifOutput(static_cast<const UCHAR*>(pRequest->Value)[0]);
}

NTSTATUS CMainMiniport::PropertyCapabilities(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    // The miniport itself is not needed, only the verdict on the request, because the answer is
    // the same constant for every device.
    if (!PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_CAPABILITIES, &ntStatus))
        return ntStatus;
    const CAPABILITIES_RECORD Record = {{6, 9}};
    return Answer(pRequest, &Record, sizeof(Record));
}

NTSTATUS CMainMiniport::PropertyPanelOptions(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_PANEL_OPTIONS, &ntStatus);
    if (!p)
        return ntStatus;
    PANEL_OPTIONS_RECORD Record = {};
    // The result of ReadSetting is not looked at. Loading the preset again before each read keeps
    // one setting's value from being taken for the next one's when a read stores nothing.
    ULONG ulValue = SETTING_PANEL_PRESET;
    p->ReadSetting(SETTING_OEM_LOGO, &ulValue, sizeof(ulValue));
    Record.OemLogo = ulValue;
    ulValue = SETTING_PANEL_PRESET;
    p->ReadSetting(SETTING_DISABLE_CPL, &ulValue, sizeof(ulValue));
    // Any nonzero value counts as set. The two settings take bits 0 and 1, so with both of them on
    // Flags is 3.
    if (ulValue)
        Record.Flags |= 1;
    ulValue = SETTING_PANEL_PRESET;
    p->ReadSetting(SETTING_DISABLE_ADVANCED, &ulValue, sizeof(ulValue));
    if (ulValue)
        Record.Flags |= 2;
    return Answer(pRequest, &Record, sizeof(Record));
}

NTSTATUS CMainMiniport::PropertyPeakLevels(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_PEAK_LEVELS, &ntStatus);
    if (!p)
        return ntStatus;
    // Zeroed first, because each of the two peak sources below may be skipped or fail; its fields
    // then read as silence and the request still succeeds.
    PEAK_LEVELS_RECORD Record = {};
    WAVEFORMATEX Format;
    p->GetOutputFormat(&Format, nullptr);
    // With AC-3 over S/PDIF as the output format the count is 6 whatever speaker configuration is
    // stored.
    if (Format.wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF)
        Record.Count = 6;
    else
    {
        // The geometry byte in bits 16-23 is no part of the speaker code.
        switch (p->m_SpeakerConfig.SpeakerConfig & 0xFFFF)
        {
        // Turns the speaker code into a number of output peaks. A stored value of 0x00020006 is
        // masked to 6 and gives 6 peaks. Codes not listed, 19 and 20 among them, give 0, and then
        // the engine is not asked.
        case 1:
        case 4:
            Record.Count = 2;
            break;
        case 3:
        case 5:
            Record.Count = 4;
            break;
        case 6:
            Record.Count = 6;
            break;
        case 7:
            Record.Count = 8;
            break;
        default:
            Record.Count = 0;
            break;
        }
    }
    // Without an engine or a counted render stream the output peaks stay zero, but Count is still
    // reported.
    if (p->m_pEngine && p->m_lRenderStreams > 0 && Record.Count)
        p->m_pEngine->GetPeakLevels(Record.Output, Record.Count);
    USHORT ausCapture[2] = {};
    if (p->m_pCaptureProcessor && NT_SUCCESS(GetCapturePeaks(p->m_pCaptureProcessor, ausCapture)))
    {
        Record.CaptureLeft = SHORT(ausCapture[0]);
        Record.CaptureRight = SHORT(ausCapture[1]);
    }
    return Answer(pRequest, &Record, sizeof(Record));
}

NTSTATUS CMainMiniport::PropertyMultiStreaming(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_MULTI_STREAMING, &ntStatus);
    if (!p)
        return ntStatus;
    ULONG ulMaximum = SETTING_MAXIMUM_DEVICE_PRESET;
    p->ReadSetting(SETTING_MAXIMUM_DEVICE, &ulMaximum, sizeof(ulMaximum));
    // Where the setting allows no more than one device the whole item is refused, for gets as well
    // as sets.
    if (ulMaximum <= 1)
        return STATUS_INVALID_PARAMETER;
    if (IsGet(pRequest))
    {
        ULONG ulCount = 0;
        MULTI_STREAMING_RECORD Record = {};
        // A get answers from the number of functions the device has now, not from the stored
        // setting. After a set it may therefore go on returning the old state.
        if (p->m_pUsbAudioDevice && NT_SUCCESS(p->m_pUsbAudioDevice->GetFunctionCount(&ulCount)) &&
            ulCount > 1)
        {
            Record.Value = 1;
        }
        return Answer(pRequest, &Record, sizeof(Record));
    }
    // Any nonzero value is stored as 1. This handler only writes the setting and does not touch
    // the running device.
    ULONG ulValue = static_cast<const MULTI_STREAMING_RECORD*>(pRequest->Value)->Value ? 1 : 0;
    p->WriteSetting(SETTING_MULTI_STREAMING, &ulValue, sizeof(ulValue));
    return STATUS_SUCCESS;
}

NTSTATUS CMainMiniport::PropertyUserValue(PPCPROPERTY_REQUEST pRequest)
{
    // Works in two steps: a set chooses the name, and a later get reads the value stored under
    // that name. The name is shared by the whole driver, but the value is read through the
    // miniport that gets the request.
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_USER_VALUE, &ntStatus);
    if (!p)
        return ntStatus;
    if (!IsGet(pRequest))
    {
        // The text must end within its 256 bytes and hold at most 250 characters.
        const CHAR* pText = static_cast<const USER_VALUE_RECORD*>(pRequest->Value)->Text;
        ULONG n = 0;
        while (n < USER_VALUE_TEXT_BYTES && pText[n])
            n++;
        // One test covers both rules. A text without a terminator counts up to 256, which is above
        // the limit of 250 as well.
        if (n > USER_VALUE_MAX_CHARS)
            return STATUS_INVALID_PARAMETER;
        // The zeroed array supplies the terminator. The longest text, 250 characters, fills
        // indexes 5 to 254 and leaves index 255 zero.
        WCHAR awszName[kUserNameChars] = {};
        RtlCopyMemory(awszName, SETTING_USER_PREFIX, 5 * sizeof(WCHAR));
        // The cast through UCHAR prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
        for (ULONG i = 0; i < n; i++)
            awszName[5 + i] = WCHAR(UCHAR(pText[i]));
        KIRQL Irql;
        // The name was built in a local array, so the lock covers nothing but the copy and a
        // reader never sees half a name.
        KeAcquireSpinLock(&g_UserValueLock, &Irql);
        RtlCopyMemory(g_awszUserValueName, awszName, sizeof(awszName));
        KeReleaseSpinLock(&g_UserValueLock, Irql);
        return STATUS_SUCCESS;
    }
    // Takes a private copy, so that the setting is read after the lock has been released and
    // another device's set cannot change the name in the middle of it.
    WCHAR awszName[kUserNameChars];
    KIRQL Irql;
    KeAcquireSpinLock(&g_UserValueLock, &Irql);
    RtlCopyMemory(awszName, g_awszUserValueName, sizeof(awszName));
    KeReleaseSpinLock(&g_UserValueLock, Irql);
    // True until the first successful set. A set with an empty text does not bring this state
    // back, since it still stores the prefix.
    if (!awszName[0])
        return STATUS_UNSUCCESSFUL;
    USER_VALUE_RECORD Record = {};
    ntStatus = p->ReadSetting(awszName, &Record.Value, sizeof(Record.Value));
    return NT_SUCCESS(ntStatus) ? Answer(pRequest, &Record, sizeof(Record)) : ntStatus;
}

NTSTATUS CMainMiniport::PropertyVoiceRecorder(PPCPROPERTY_REQUEST pRequest)
{
    // Command 2 does not reach a recorder: it stores the block, which later gets use to pick the
    // recorder and as their request. Every other command goes straight to the recorder named in
    // the block.
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_VOICE_RECORDER, &ntStatus);
    if (!p)
        return ntStatus;
    // The selector is kept as raw bytes and copied whole in both directions, so the two sizes must
    // stay equal.
    static_assert(sizeof(p->m_abRecorderSelector) == sizeof(VOICE_RECORDER_BLOCK), "the stored block");
    VOICE_RECORDER_BLOCK Block;
    if (IsGet(pRequest))
    {
        // The stored block names the recorder and is the request; the caller's buffer is only the answer's.
        RtlCopyMemory(&Block, p->m_abRecorderSelector, sizeof(Block));
        // The index is checked before it is used on the array, and a valid slot may still be
        // empty.
        if (Block.Recorder > 2 || !p->m_apVoiceRecorder[Block.Recorder])
            return STATUS_INVALID_PARAMETER;
        // The recorder overwrites the local copy. The stored selector stays as it was, so a
        // repeated get sends the same request again.
        ntStatus = p->m_apVoiceRecorder[Block.Recorder]->GetParam(&Block, sizeof(Block));
        return NT_SUCCESS(ntStatus) ? Answer(pRequest, &Block, sizeof(Block)) : ntStatus;
    }
    // The block is copied out before any test, so the recorder gets exactly the bytes that were
    // checked.
    RtlCopyMemory(&Block, pRequest->Value, sizeof(Block));
    if (Block.Recorder > 2)
        return STATUS_INVALID_PARAMETER;
    if (Block.Command == 2)
    {
        // The recorder need not exist at this point; a get tests the slot when it uses the
        // selector.
        RtlCopyMemory(p->m_abRecorderSelector, &Block, sizeof(Block));
        return STATUS_SUCCESS;
    }
    if (!p->m_apVoiceRecorder[Block.Recorder])
        return STATUS_INVALID_PARAMETER;
    // Command 1 is the only one whose path is checked. For the others the recorder receives the
    // path field as the caller sent it.
    if (Block.Command == 1 && !IsRecorderPathAllowed(Block.Path))
        return STATUS_INVALID_PARAMETER;
    return p->m_apVoiceRecorder[Block.Recorder]->Init(&Block, sizeof(Block));
}

NTSTATUS CMainMiniport::PropertyVersionInfo(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_VERSION_INFO, &ntStatus);
    if (!p)
        return ntStatus;
    if (!IsGet(pRequest))
    {
        // Selects what the next get describes. Any number is accepted here; one that the switch
        // below does not know makes the get fail instead.
        p->m_ulVersionItem = static_cast<const VERSION_INFO_RECORD*>(pRequest->Value)->Item;
        return STATUS_SUCCESS;
    }
    const ULONG ulMask = p->m_FunctionInfo.ExtendedFunctionMask;
    VERSION_INFO_RECORD Record = {};
    Record.Item = p->m_ulVersionItem;
    // ulNeeded 0 means that the item depends on no extended function. A case must set either
    // pszText or ulComponent, because without a fixed text ulComponent is used as an index and its
    // starting value is not a valid one.
    ULONG ulNeeded = 0;
    ULONG ulComponent = ULONG(-1);
    const char* pszText = nullptr;
    switch (p->m_ulVersionItem)
    {
    case 1:
        pszText = "5.12.01.0101 (Lib v73)";
        break;
    case 2:
        ulNeeded = kExtHeadphone;
        ulComponent = 0;
        break;
    case 3:
        ulNeeded = kExtVirtualSpeaker;
        ulComponent = 1;
        break;
    case 4:
        ulNeeded = kExtAc3;
        pszText = "1.0.2";
        break;
    case 5:
        ulNeeded = kExtMatrix;
        ulComponent = 2;
        break;
    case 7:
        ulNeeded = kExtUpmix;
        ulComponent = 3;
        break;
    case 8:
        ulNeeded = kExtDts;
        pszText = "1.00.22";
        break;
    case 9:
        pszText = "HVPHONE.SYS";
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // Tested before the text is looked up, so an item whose function the device lacks fails even
    // when its text is a constant.
    if (ulNeeded && !(ulMask & ulNeeded))
        return STATUS_UNSUCCESSFUL;
    if (pszText)
        CopyText(Record.Data, sizeof(Record.Data), pszText);
    else
    {
        if (!p->m_pEngine)
            return STATUS_UNSUCCESSFUL;
        EngineInfoRecord Info;
        RtlZeroMemory(&Info, sizeof(Info));
        if (FAILED(p->m_pEngine->GetEngineInfo(&Info)))
            return STATUS_UNSUCCESSFUL;
        // The component's text up to its terminator; the rest of the answer stays zero.
        const char* pszComponent = Info.Components[ulComponent];
        // The loop is bounded by the length of a component, so Record.Data must not be made
        // shorter than that.
        for (ULONG i = 0; i < sizeof(Info.Components[0]) && pszComponent[i]; i++)
            Record.Data[i] = UCHAR(pszComponent[i]);
    }
    return Answer(pRequest, &Record, sizeof(Record));
}

// ---------------------------------------------------------------------------------------------------------------
// Speaker configuration and output routing.

void CMainMiniport::BuildChannelMap(ULONG aulMap[8]) const
{
    // Entry i holds the channel for position i. With CenterBassXchg the default becomes
    // 0,1,5,4,2,3,6,7, and with the side and rear exchange added 0,1,5,4,6,7,2,3. The exchanged
    // pairs do not overlap, so the order of the steps does not matter.
    static const ULONG kDefault[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    RtlCopyMemory(aulMap, kDefault, sizeof(kDefault));
    // The exchanges go by value: the entries holding the two channels swap what they hold.
    auto Exchange = [aulMap](ULONG a, ULONG b) {
        for (ULONG i = 0; i < 8; i++)
        {
            // The else is needed: with two separate tests an entry just changed from a to b would
            // be changed back at once.
            if (aulMap[i] == a)
                aulMap[i] = b;
            else if (aulMap[i] == b)
                aulMap[i] = a;
        }
    };
    if (m_SpeakerConfig.CenterBassXchg)
        Exchange(4, 5);
    if (m_ulSideRearXchg)
    {
        Exchange(2, 6);
        Exchange(3, 7);
    }
    // The left and right exchange takes effect only while the headphone configuration is active.
    // The flag itself is kept for when that configuration returns.
    if (m_ulHeadphoneLRXchg && (m_SpeakerConfig.SpeakerConfig & 0xFFFF) == SPEAKER_CODE_HEADPHONES)
        Exchange(0, 1);
}

// Decides whether a configuration can be used on this device without changing anything. It has to
// be in the rule table, must not be disabled for its listener mode, and every line it needs must
// be enabled.
NTSTATUS CMainMiniport::CheckSpeakerConfig(const SPEAKER_CONFIG_RECORD& Record)
{
    if (Record.HeadphonesAsRear)
        return STATUS_INVALID_PARAMETER;
    // Each of the two listener modes has its own mask of disabled configurations. With any other
    // mode the mask stays 0 and only the line tests apply.
    UCHAR bDisable = 0;
    if (Record.ListenerMode == 1)
        bDisable = m_bDisableSonviaSpk;
    else if (Record.ListenerMode == 0)
        bDisable = m_bDisableCommSpk;
    static const struct
    {
        ULONG ulConfig;
        ULONG aulLines[3];
        UCHAR bDisableBit;
    } kRules[] = {
        {1, {}, 0x01},
        {4, {}, 0x02},
        {3, {kLineSurround}, 0x04},
        {5, {kLineSurround}, 0x04},
        {6, {kLineCenterLfe}, 0x08},
        {7, {kLineSurround, kLineCenterLfe, kLineBack}, 0x40},
        {19, {kLineCenterLfe}, 0x20},
        {20, {kLineCenterLfe}, 0x10},
    };
    for (const auto& Rule : kRules)
    {
        if (Rule.ulConfig != (Record.SpeakerConfig & 0xFFFF))
            continue;
        if (bDisable & Rule.bDisableBit)
            return STATUS_INVALID_PARAMETER;
        for (ULONG ulLine : Rule.aulLines)
        {
            if (ulLine && (!m_pUsbAudioDevice || !m_pUsbAudioDevice->IsLineEnabled(m_ulFunction, ulLine)))
                return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// Entry point for reading, checking and writing the configuration. A write updates the members,
// sends the channel map to the engine, stores the settings and then reconfigures the output, in
// that order, because the later steps work from the updated members.
NTSTATUS CMainMiniport::SetSpeakerConfig(ULONG ulOperation, SPEAKER_CONFIG_RECORD* pRecord)
{
    PAGED_CODE();
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    if (ulOperation == kCheckSpeakerConfig)
        return CheckSpeakerConfig(*pRecord);
    if (ulOperation == SETTING_READ)
    {
        *pRecord = m_SpeakerConfig;
        pRecord->Reserved = 0;
        return STATUS_SUCCESS;
    }
    if (ulOperation != SETTING_WRITE)
        return STATUS_INVALID_PARAMETER;
    // Reserved is left out of the comparison, so a difference there alone does not count as a
    // change.
    const BOOLEAN bSame = pRecord->ListenerMode == m_SpeakerConfig.ListenerMode &&
                          pRecord->SpeakerConfig == m_SpeakerConfig.SpeakerConfig &&
                          pRecord->CenterBassXchg == m_SpeakerConfig.CenterBassXchg &&
                          pRecord->FrontRearXchg == m_SpeakerConfig.FrontRearXchg &&
                          pRecord->HeadphonesAsRear == m_SpeakerConfig.HeadphonesAsRear;
    // During a restore an equal configuration is still carried through, so that the engine and the
    // output receive it even though the members already match.
    if (bSame && !m_bRestoring)
        return STATUS_SUCCESS;
    m_SpeakerConfig.ListenerMode = pRecord->ListenerMode;
    m_SpeakerConfig.SpeakerConfig = pRecord->SpeakerConfig;
    m_SpeakerConfig.CenterBassXchg = pRecord->CenterBassXchg;
    // The front and rear exchange is kept for listener mode 1 only and cleared for any other.
    m_SpeakerConfig.FrontRearXchg = pRecord->ListenerMode == 1 ? pRecord->FrontRearXchg : 0;
    m_SpeakerConfig.HeadphonesAsRear = pRecord->HeadphonesAsRear;
    if (m_pEngine)
    {
        ULONG aulMap[8];
        BuildChannelMap(aulMap);
        m_pEngine->SetChannelMap(aulMap);
    }
    // Nothing is written back to the settings during a restore.
    if (!m_bRestoring)
    {
        const struct
        {
            PCWSTR pwszName;
            ULONG ulValue;
        } Values[] = {
            {SETTING_LISTENER_MODE, m_SpeakerConfig.ListenerMode},
            {SETTING_SPEAKER_CONFIG, m_SpeakerConfig.SpeakerConfig},
            {SETTING_CENTER_BASS_XCHG, m_SpeakerConfig.CenterBassXchg},
            {SETTING_FRONT_REAR_XCHG, m_SpeakerConfig.FrontRearXchg},
            {SETTING_HEADPHONES_AS_REAR, m_SpeakerConfig.HeadphonesAsRear},
        };
        // A value the registry does not take is not stored; the configuration runs all the same.
        for (const auto& v : Values)
        {
            ULONG ulValue = v.ulValue;
            WriteSetting(v.pwszName, &ulValue, sizeof(ulValue));
        }
    }
    return ReconfigureOutput();
}

NTSTATUS CMainMiniport::PropertySpeakerConfig(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_SPEAKER_CONFIG, &ntStatus);
    if (!p)
        return ntStatus;
    SPEAKER_CONFIG_RECORD Record;
    // Starting from the current configuration preserves whatever the request does not supply, such
    // as FrontRearXchg on a set.
    p->SetSpeakerConfig(SETTING_READ, &Record);
    if (IsGet(pRequest))
    {
        // With m_bHideCenterBass set, 0xFF stands in for the real value; FrontRearXchg is answered
        // that way every time.
        Record.CenterBassXchg = p->m_bHideCenterBass ? 0xFF : (Record.CenterBassXchg ? 1 : 0);
        Record.FrontRearXchg = 0xFF;
        return Answer(pRequest, &Record, sizeof(Record));
    }
    const SPEAKER_CONFIG_RECORD& Request = *static_cast<const SPEAKER_CONFIG_RECORD*>(pRequest->Value);
    Record.ListenerMode = Request.ListenerMode;
    Record.SpeakerConfig = Request.SpeakerConfig;
    Record.HeadphonesAsRear = Request.HeadphonesAsRear;
    // When the exchange is hidden the current value is kept, so a caller that sends back the 0xFF
    // it was given does not switch it on.
    if (!p->m_bHideCenterBass)
        Record.CenterBassXchg = Request.CenterBassXchg ? 1 : 0;
    return p->SetSpeakerConfig(SETTING_WRITE, &Record);
}

// Despite its name this applies nothing. It overlays the request on the current configuration and
// returns the verdict of CheckSpeakerConfig; the change itself is made through
// PropertySpeakerConfig.
NTSTATUS CMainMiniport::PropertyApplySpeakerConfig(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG, &ntStatus);
    if (!p)
        return ntStatus;
    SPEAKER_CONFIG_RECORD Record;
    p->SetSpeakerConfig(SETTING_READ, &Record);
    const SPEAKER_CONFIG_RECORD& Request = *static_cast<const SPEAKER_CONFIG_RECORD*>(pRequest->Value);
    Record.ListenerMode = Request.ListenerMode;
    Record.SpeakerConfig = Request.SpeakerConfig;
    Record.HeadphonesAsRear = Request.HeadphonesAsRear;
    return p->SetSpeakerConfig(kCheckSpeakerConfig, &Record);
}

NTSTATUS CMainMiniport::PropertyOutputRouting(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, KSPROPERTY_SETTINGS_OUTPUT_ROUTING, &ntStatus);
    if (!p)
        return ntStatus;
    if (IsGet(pRequest))
    {
        OUTPUT_ROUTING_RECORD Record = {};
        Record.HeadphoneLRXchg = UCHAR(p->m_ulHeadphoneLRXchg);
        Record.Dual2D = UCHAR(p->m_ulDual2D);
        Record.MuteSubwoofer = UCHAR(p->m_ulMuteSubwoofer);
        Record.HeadphoneMuteRear = UCHAR(p->m_ulHeadphoneMuteRear);
        Record.SideRearXchg = UCHAR(p->m_ulSideRearXchg);
        return Answer(pRequest, &Record, sizeof(Record));
    }
    const OUTPUT_ROUTING_RECORD& r = *static_cast<const OUTPUT_ROUTING_RECORD*>(pRequest->Value);
    // An unchanged record ends here, which spares five setting writes and a reconfiguration of the
    // output.
    if (r.HeadphoneLRXchg == p->m_ulHeadphoneLRXchg && r.Dual2D == p->m_ulDual2D &&
        r.MuteSubwoofer == p->m_ulMuteSubwoofer && r.HeadphoneMuteRear == p->m_ulHeadphoneMuteRear &&
        r.SideRearXchg == p->m_ulSideRearXchg)
    {
        return STATUS_SUCCESS;
    }
    // The members must be updated before the engine part below, since BuildChannelMap reads the
    // headphone and side/rear flags from them.
    p->m_ulHeadphoneLRXchg = r.HeadphoneLRXchg;
    p->m_ulDual2D = r.Dual2D;
    p->m_ulMuteSubwoofer = r.MuteSubwoofer;
    p->m_ulHeadphoneMuteRear = r.HeadphoneMuteRear;
    p->m_ulSideRearXchg = r.SideRearXchg;
    p->WriteSetting(SETTING_DUAL_2D, &p->m_ulDual2D, sizeof(ULONG));
    p->WriteSetting(SETTING_MUTE_SUBWOOFER, &p->m_ulMuteSubwoofer, sizeof(ULONG));
    p->WriteSetting(SETTING_HEADPHONE_LR_XCHG, &p->m_ulHeadphoneLRXchg, sizeof(ULONG));
    p->WriteSetting(SETTING_SIDE_REAR_XCHG, &p->m_ulSideRearXchg, sizeof(ULONG));
    p->WriteSetting(SETTING_HEADPHONE_MUTE_REAR, &p->m_ulHeadphoneMuteRear, sizeof(ULONG));
    // Without an engine the new values are only kept in the members and the settings. With one,
    // the map and the two flags are set before ReconfigureOutput runs.
    if (p->m_pEngine)
    {
        ULONG aulMap[8];
        p->BuildChannelMap(aulMap);
        p->m_pEngine->SetChannelMap(aulMap);
        p->m_pEngine->SetDual2D(p->m_ulDual2D);
        p->m_pEngine->SetSilenceChannel5(p->m_ulMuteSubwoofer);
        p->ReconfigureOutput();
    }
    return STATUS_SUCCESS;
}
