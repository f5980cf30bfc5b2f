// KSPROPSETID_DriverSettings effect items: reverb, equaliser, virtual 3D geometry, karaoke, matrix decoder,
// the two virtualisers, bass management and the level meter; their bodies keep the value, pass it to the
// engine's feature interface and persist it, and the restores of the start push the stored values again.
#include "MainMiniportObject.h"

#include "FloatingPointSave.h"
#include "PropertyRequest.h"
#include "SettingNames.h"
#include "Settings.h"

#include <cmath>

namespace
{

// Handles the property requests of the sound effects. A request goes from its Property method
// through RecordItem or SelectorItem, which fetch the miniport and prepare a record, to a Set
// method that serves both reading and writing; RunBody copies the record back for a get. A write
// typically updates the member, the engine interface and the stored setting, while a read mostly
// answers from the members. The Restore methods load stored values over defaults and push them
// into the engine, provided its feature interfaces are there.
const ULONG kExtMatrix = 0x02;

template <class T> void ReleaseInterface(T*& p)
{
    if (p)
    {
        p->Release();
        p = nullptr;
    }
}

// Compares the whole verb; the helpers below handle anything else as a set.
BOOLEAN IsGet(PPCPROPERTY_REQUEST pRequest)
{
    return pRequest->Verb == KSPROPERTY_TYPE_GET;
}

// Runs the body on a copy of the request (zeroed for a get) and answers the record on a successful get.
// (The item table runs the handler, and so the body, under the miniport mutex.)
template <class R>
NTSTATUS RunBody(PPCPROPERTY_REQUEST pRequest, CMainMiniport* p, NTSTATUS (CMainMiniport::*pBody)(ULONG, R*),
                 R* pRecord)
{
    const BOOLEAN bGet = IsGet(pRequest);
    const NTSTATUS ntStatus = (p->*pBody)(bGet ? SETTING_READ : SETTING_WRITE, pRecord);
    // A failed get leaves the caller's buffer and its size as they were. A set answers nothing but
    // the status.
    if (bGet && NT_SUCCESS(ntStatus))
    {
        RtlCopyMemory(pRequest->Value, pRecord, sizeof(R));
        pRequest->ValueSize = sizeof(R);
    }
    return ntStatus;
}

// The selector protocol of items 9, 10 and 16: a set with bit 31 in the first word stores the request; a
// get answers the stored one (once). Without a stored request a get fails unless the caller's own buffer
// may serve as the request.
template <class R, LONG R::*First>
NTSTATUS SelectorRequest(PPCPROPERTY_REQUEST pRequest, R* pSlot, R* pRecord, BOOLEAN bOwnRequest,
                         BOOLEAN* pbStored)
{
    *pbStored = FALSE;
    // Copied before the verb is looked at, so a get without a stored request can still run on the
    // caller's own record.
    RtlCopyMemory(pRecord, pRequest->Value, sizeof(R));
    if (!IsGet(pRequest))
    {
        // For example 0x80000008 stores a request for index 8 and runs no body. A set without the
        // bit returns with *pbStored FALSE, and its values go to the body.
        if (ULONG(pRecord->*First) & SETTINGS_SELECT)
        {
            *pSlot = *pRecord;
            *pbStored = TRUE;
        }
        return STATUS_SUCCESS;
    }
    if (ULONG(pSlot->*First) & SETTINGS_SELECT)
    {
        // Clearing the bit does two things: the stored request serves only one get, and the body
        // sees the plain index. With the bit left in, 0x80000008 would be a negative index and be
        // refused.
        pSlot->*First = LONG(ULONG(pSlot->*First) & ~SETTINGS_SELECT);
        *pRecord = *pSlot;
        return STATUS_SUCCESS;
    }
    // Karaoke passes TRUE here, while the equaliser and the 3D geometry need a selecting set
    // before each get.
    return bOwnRequest ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// An item whose body takes the caller's record on a set and a zeroed one on a get.
template <class R>
NTSTATUS RecordItem(PPCPROPERTY_REQUEST pRequest, ULONG ulId, NTSTATUS (CMainMiniport::*pBody)(ULONG, R*))
{
    NTSTATUS ntStatus;
    // Null means the request was not accepted; ntStatus then holds the answer to return.
    CMainMiniport* p = PrepareSettingsRequest(pRequest, ulId, &ntStatus);
    if (!p)
        return ntStatus;
    R Record = {};
    // A get leaves the record zeroed, so bytes the body does not fill are answered as 0 and not as
    // stack contents.
    if (!IsGet(pRequest))
        RtlCopyMemory(&Record, pRequest->Value, sizeof(Record));
    return RunBody(pRequest, p, pBody, &Record);
}

// A selector item: the body runs on the request SelectorRequest leaves, unless a set only stored it.
template <class R, LONG R::*First>
NTSTATUS SelectorItem(PPCPROPERTY_REQUEST pRequest, ULONG ulId, R CMainMiniport::*pSlot, BOOLEAN bOwnRequest,
                      NTSTATUS (CMainMiniport::*pBody)(ULONG, R*))
{
    NTSTATUS ntStatus;
    CMainMiniport* p = PrepareSettingsRequest(pRequest, ulId, &ntStatus);
    if (!p)
        return ntStatus;
    R Record;
    BOOLEAN bStored;
    ntStatus = SelectorRequest<R, First>(pRequest, &(p->*pSlot), &Record, bOwnRequest, &bStored);
    // A set that only stored its request ends here with success; its index still carries bit 31
    // and must not reach the body.
    if (!NT_SUCCESS(ntStatus) || bStored)
        return ntStatus;
    return RunBody(pRequest, p, pBody, &Record);
}

// Reads three floats in a row, so callers that pass the address of X rely on Y and Z following it
// directly.
BOOLEAN IsFinite3(const float* pf)
{
    return std::isfinite(pf[0]) && std::isfinite(pf[1]) && std::isfinite(pf[2]);
}

} // namespace

// Indexed by speaker number, as X, Y and Z. All eight lie at about the same distance from the
// origin in the X/Z plane: 0.303 in both directions gives about 0.4285, and 3/7 is about 0.4286.
// RestoreVirtual3d falls back to these entries.
const VSPEAKER_POSITION g_aDefaultSpeakerPositions[8] = {
    {-0.303f, 0.05f, 0.303f, 1, {}},   {0.303f, 0.05f, 0.303f, 1, {}},   {0.0f, 0.05f, 3.0f / 7.0f, 0, {}},
    {3.0f / 7.0f, 0.05f, 0.0f, 0, {}}, {-0.303f, 0.05f, -0.303f, 0, {}}, {0.303f, 0.05f, -0.303f, 0, {}},
    {-0.111f, 0.05f, -0.414f, 0, {}},  {0.111f, 0.05f, -0.414f, 0, {}},
};

// ---------------------------------------------------------------------------------------------------------------
// Reverb.

void CMainMiniport::ApplyGlobalReverbPreset()
{
    PAGED_CODE();
    // Takes the mutex itself; a property handler that already holds it simply nests, as the mutex
    // is recursive.
    LockConfiguration();
    if (m_pGlobalReverb)
    {
        const LONG lEnvironment = m_GlobalReverb.lEnvironment;
        // Room size 1, 2 and 0 are the tables in this order; any other size takes the medium table.
        ULONG ulTable = 0;
        if (m_GlobalReverb.lRoomSize == 2)
            ulTable = 1;
        else if (m_GlobalReverb.lRoomSize == 0)
            ulTable = 2;
        // The range test guards the table index. An environment outside the table, such as "off",
        // sends the first entry of the table with flag 0 instead of GLOBAL_REVERB_VALUES_GIVEN.
        if (lEnvironment >= 0 && lEnvironment < GLOBAL_REVERB_PRESETS)
            m_pGlobalReverb->SetEnvironment(&g_aaGlobalReverbPresets[ulTable][lEnvironment],
                                            GLOBAL_REVERB_VALUES_GIVEN);
        else
            m_pGlobalReverb->SetEnvironment(&g_aaGlobalReverbPresets[ulTable][0], 0);
    }
    UnlockConfiguration();
}

NTSTATUS CMainMiniport::SetGlobalReverb(ULONG ulOperation, REVERB_RECORD* pRecord)
{
    PAGED_CODE();
    if (!m_pGlobalReverb || !pRecord)
        return STATUS_INVALID_PARAMETER;
    // Answers the kept values; the engine is not asked.
    if (ulOperation == SETTING_READ)
    {
        pRecord->Environment = m_GlobalReverb.lEnvironment;
        pRecord->RoomSize = m_GlobalReverb.lRoomSize;
        return STATUS_SUCCESS;
    }
    if (ulOperation != SETTING_WRITE)
        return STATUS_INVALID_PARAMETER;
    // A room size selects one of three tables; a negative environment is "off".
    if (pRecord->RoomSize < 0 || pRecord->RoomSize > 2)
        return STATUS_INVALID_PARAMETER;
    // Folds all negative environments into one value, so switching off twice with different
    // negative numbers compares as unchanged below.
    const LONG lEnvironment = pRecord->Environment < 0 ? GLOBAL_REVERB_OFF : pRecord->Environment;
    // An unchanged setting costs no engine call and no write. A restore skips this shortcut, since
    // the engine has to receive the values even when the members already hold them.
    if (lEnvironment == m_GlobalReverb.lEnvironment && pRecord->RoomSize == m_GlobalReverb.lRoomSize &&
        !m_bRestoring)
    {
        return STATUS_SUCCESS;
    }
    if (lEnvironment >= GLOBAL_REVERB_OFF && m_GlobalReverb.lEnvironment >= GLOBAL_REVERB_OFF &&
        !m_bRestoring)
        m_GlobalReverb.lRoomSize = pRecord->RoomSize;
    else
    {
        m_GlobalReverb.lEnvironment = lEnvironment;
        m_GlobalReverb.lRoomSize = pRecord->RoomSize;
        ApplyGlobalReverbPreset();
    }
    // During a restore the values are not written back to the settings.
    if (!m_bRestoring)
    {
        WriteSetting(SETTING_GLOBAL_REVERB, &m_GlobalReverb, sizeof(m_GlobalReverb));
        WriteSetting(SETTING_ROOM_SIZE, &m_GlobalReverb.lRoomSize, sizeof(LONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMainMiniport::PropertyReverb(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    return RecordItem(pRequest, KSPROPERTY_SETTINGS_REVERB, &CMainMiniport::SetGlobalReverb);
}

// ---------------------------------------------------------------------------------------------------------------
// Equaliser.

NTSTATUS CMainMiniport::SetEqualizer(ULONG ulOperation, EQUALIZER_RECORD* pRecord)
{
    PAGED_CODE();
    if (!m_pEqualizer || !pRecord)
        return STATUS_INVALID_PARAMETER;
    const LONG lIndex = pRecord->Index;
    // EQ_BANDS itself is a valid index: 0 to EQ_BANDS - 1 are the band gains, and EQ_BANDS is the
    // on/off switch.
    if (lIndex < 0 || lIndex > EQ_BANDS)
        return STATUS_INVALID_PARAMETER;
    if (ulOperation == SETTING_READ)
    {
        pRecord->Value = lIndex == EQ_BANDS ? LONG(m_bEqEnable) : m_alEqGain[lIndex];
        return STATUS_SUCCESS;
    }
    if (ulOperation != SETTING_WRITE)
        return STATUS_INVALID_PARAMETER;
    if (lIndex == EQ_BANDS)
    {
        // Only the low byte counts: 0x101 becomes 1 and 0x100 becomes 0.
        const UCHAR bOn = UCHAR(pRecord->Value & 0xFF);
        const NTSTATUS ntStatus = EngineResultToStatus(m_pEqualizer->SetEnable(bOn));
        // The member and the setting follow only when the engine has accepted the value, so a
        // refused switch keeps the old state in both.
        if (NT_SUCCESS(ntStatus))
        {
            m_bEqEnable = bOn;
            WriteSetting(SETTING_EQ_ENABLE, &m_bEqEnable, 1);
        }
        return ntStatus;
    }
    FLOATING_POINT_SAVE_AREA Area;
    // The gain call is bracketed by saving and restoring the floating-point state, which kernel
    // code must preserve for the interrupted thread. Nothing may return between the two calls.
    NTSTATUS ntStatus = SaveFloatingPointState(&Area);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    ntStatus = EngineResultToStatus(m_pEqualizer->SetBandGain(ULONG(lIndex), pRecord->Value));
    RestoreFloatingPointState(&Area);
    if (NT_SUCCESS(ntStatus))
    {
        m_alEqGain[lIndex] = pRecord->Value;
        // The setting holds the gains of all bands as one array, so a change to one band rewrites
        // the whole of it.
        WriteSetting(SETTING_EQ_GAIN, m_alEqGain, sizeof(m_alEqGain));
    }
    return ntStatus;
}

NTSTATUS CMainMiniport::PropertyEqualizer(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    // FALSE: a get works only after a set has selected the band, because the caller's own buffer
    // is not taken as the request.
    return SelectorItem<EQUALIZER_RECORD, &EQUALIZER_RECORD::Index>(pRequest, KSPROPERTY_SETTINGS_EQUALIZER,
                                                                    &CMainMiniport::m_EqualizerSelector,
                                                                    FALSE, &CMainMiniport::SetEqualizer);
}

// ---------------------------------------------------------------------------------------------------------------
// Virtual 3D geometry.

NTSTATUS CMainMiniport::SetVirtual3d(ULONG ulOperation, VIRTUAL_3D_RECORD* pRecord)
{
    PAGED_CODE();
    if (!m_pSpeakerGeometry || !pRecord)
        return STATUS_INVALID_PARAMETER;
    const LONG lIndex = pRecord->Index;
    const LONG lSub = pRecord->SubItem;
    // The index and sub-item form an address: 0 to 7 are the speakers (position, enable, gain), 8
    // holds the common values (3 enable, 4 reference distance, 5 channel limit) and 9 is the head
    // position. The gain and the channel limit can only be read.
    const BOOLEAN bSpeaker = lIndex >= 0 && lIndex < 8;
    if (ulOperation == SETTING_READ)
    {
        // Cleared first, because several answers fill just one byte or one word of Data.
        RtlZeroMemory(pRecord->Data, sizeof(pRecord->Data));
        if (lIndex == 8 && lSub == 3)
            pRecord->Data[0] = UCHAR(m_ulGeometryEnable);
        else if (lIndex == 8 && lSub == 4)
            RtlCopyMemory(pRecord->Data, &m_fReferenceDistance, sizeof(float));
        else if (lIndex == 8 && lSub == 5)
            RtlCopyMemory(pRecord->Data, &m_ulMaxChannels, sizeof(ULONG));
        else if (bSpeaker && lSub == 0)
            RtlCopyMemory(pRecord->Data, &m_aSpeakerPosition[lIndex], 3 * sizeof(float));
        else if (bSpeaker && lSub == 1)
            pRecord->Data[0] = m_aSpeakerPosition[lIndex].Enable;
        else if (bSpeaker && lSub == 2)
        {
            // The gain is kept in no member here, so this is the one read that asks the engine,
            // and its status becomes the answer.
            LONG lGain = 0;
            const NTSTATUS ntStatus =
                EngineResultToStatus(m_pSpeakerGeometry->GetSpeakerGain(ULONG(lIndex), &lGain));
            RtlCopyMemory(pRecord->Data, &lGain, sizeof(lGain));
            return ntStatus;
        }
        else if (lIndex == 9 && lSub == 0)
            RtlCopyMemory(pRecord->Data, &m_HeadPosition, 3 * sizeof(float));
        else
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    // Changes are accepted only in listener mode 1, whereas reads work in any mode.
    if (ulOperation != SETTING_WRITE || m_SpeakerConfig.ListenerMode != 1)
        return STATUS_INVALID_PARAMETER;
    float afValue[3];
    // Data is a byte array, so the floats are copied out instead of being read through a cast
    // pointer. The switch items ignore them and use the first byte.
    RtlCopyMemory(afValue, pRecord->Data, sizeof(afValue));
    FLOATING_POINT_SAVE_AREA Area;
    // From here on no branch may return directly: each sets ntStatus and falls through to the
    // restore at the end.
    NTSTATUS ntStatus = SaveFloatingPointState(&Area);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    if (lIndex == 8 && lSub == 3)
    {
        ULONG ulOn = pRecord->Data[0];
        ntStatus = EngineResultToStatus(m_pSpeakerGeometry->SetGeometryEnable(ulOn));
        if (NT_SUCCESS(ntStatus))
        {
            m_ulGeometryEnable = ulOn;
            WriteSetting(SETTING_ENABLE_SONVIA_3D, &m_ulGeometryEnable, sizeof(ULONG));
        }
    }
    else if (lIndex == 8 && lSub == 4)
    {
        // A distance that is no finite number reaches no engine.
        ntStatus = std::isfinite(afValue[0])
                       ? EngineResultToStatus(m_pSpeakerGeometry->SetReferenceDistance(afValue[0]))
                       : STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(ntStatus))
        {
            m_fReferenceDistance = afValue[0];
            WriteSetting(SETTING_SONVIA_DIST_0DB, &m_fReferenceDistance, sizeof(float));
        }
    }
    else if (bSpeaker && lSub == 0)
    {
        // Numbers that are not finite are turned away before they can enter the subtraction, the
        // engine or the stored array.
        if (!IsFinite3(afValue))
            ntStatus = STATUS_INVALID_PARAMETER;
        else
        {
            // The engine works with positions relative to the head, while the members and the
            // setting keep the absolute ones. A speaker at X 0.303 with the head at 0.1 is sent as
            // 0.203.
            m_pSpeakerGeometry->SetSpeakerPosition(ULONG(lIndex), afValue[0] - m_HeadPosition.X,
                                                   afValue[1] - m_HeadPosition.Y,
                                                   afValue[2] - m_HeadPosition.Z);
            m_aSpeakerPosition[lIndex].X = afValue[0];
            m_aSpeakerPosition[lIndex].Y = afValue[1];
            m_aSpeakerPosition[lIndex].Z = afValue[2];
            WriteSetting(SETTING_VSPEAKER_POS, m_aSpeakerPosition, sizeof(m_aSpeakerPosition));
        }
    }
    else if (bSpeaker && lSub == 1)
        m_aSpeakerPosition[lIndex].Enable = pRecord->Data[0];
    else if (lIndex == 9 && lSub == 0)
    {
        if (!IsFinite3(afValue))
            ntStatus = STATUS_INVALID_PARAMETER;
        else
        {
            m_HeadPosition.X = afValue[0];
            m_HeadPosition.Y = afValue[1];
            m_HeadPosition.Z = afValue[2];
            // Moving the head changes the relative position of every speaker, so all eight are
            // sent again although their own coordinates stay the same.
            for (ULONG i = 0; i < 8; i++)
            {
                const VSPEAKER_POSITION& s = m_aSpeakerPosition[i];
                m_pSpeakerGeometry->SetSpeakerPosition(i, s.X - m_HeadPosition.X, s.Y - m_HeadPosition.Y,
                                                       s.Z - m_HeadPosition.Z);
            }
            // Here the result of storing the value is the answer to the caller; the other branches
            // ignore it.
            ntStatus = WriteSetting(SETTING_HEAD_POS, &m_HeadPosition, sizeof(m_HeadPosition));
        }
    }
    else
        ntStatus = STATUS_INVALID_PARAMETER;
    RestoreFloatingPointState(&Area);
    return ntStatus;
}

void CMainMiniport::RestoreVirtual3d()
{
    PAGED_CODE();
    // Talks to the engine directly and not through SetVirtual3d, which would refuse the values in
    // any listener mode but 1 and write them to the settings again.
    if (!m_pSpeakerGeometry)
        return;
    FLOATING_POINT_SAVE_AREA Area;
    // Without a saved floating-point state nothing is restored, and the members keep what they
    // had.
    if (!NT_SUCCESS(SaveFloatingPointState(&Area)))
        return;
    // The defaults go in before the reads, so they are the starting point for settings that have
    // not been stored.
    RtlCopyMemory(m_aSpeakerPosition, g_aDefaultSpeakerPositions, sizeof(m_aSpeakerPosition));
    RtlZeroMemory(&m_HeadPosition, sizeof(m_HeadPosition));
    ReadSetting(SETTING_VSPEAKER_POS, m_aSpeakerPosition, sizeof(m_aSpeakerPosition));
    ReadSetting(SETTING_HEAD_POS, &m_HeadPosition, sizeof(m_HeadPosition));
    // Stored values that are no finite numbers fall back to the defaults.
    for (ULONG i = 0; i < 8; i++)
    {
        // Checked speaker by speaker: one bad entry is replaced as a whole and the other seven
        // keep their stored positions.
        if (!IsFinite3(&m_aSpeakerPosition[i].X))
            m_aSpeakerPosition[i] = g_aDefaultSpeakerPositions[i];
    }
    if (!IsFinite3(&m_HeadPosition.X))
        RtlZeroMemory(&m_HeadPosition, sizeof(m_HeadPosition));
    m_ulGeometryEnable = 0;
    ReadSetting(SETTING_ENABLE_SONVIA_3D, &m_ulGeometryEnable, sizeof(ULONG));
    m_pSpeakerGeometry->SetGeometryEnable(m_ulGeometryEnable);
    m_fReferenceDistance = SETTING_SONVIA_DIST_0DB_PRESET;
    ReadSetting(SETTING_SONVIA_DIST_0DB, &m_fReferenceDistance, sizeof(float));
    // Checked before the engine sees it, under the same rule SetVirtual3d applies to a new
    // distance.
    if (!std::isfinite(m_fReferenceDistance))
        m_fReferenceDistance = SETTING_SONVIA_DIST_0DB_PRESET;
    m_pSpeakerGeometry->SetReferenceDistance(m_fReferenceDistance);
    // Contains each index from 0 to 7 once, with 4 and 5 ahead of 2 and 3, so no speaker is left
    // out. The head position must be final by now, because it is subtracted from each one.
    static const ULONG kOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (ULONG i : kOrder)
    {
        const VSPEAKER_POSITION& s = m_aSpeakerPosition[i];
        m_pSpeakerGeometry->SetSpeakerPosition(i, s.X - m_HeadPosition.X, s.Y - m_HeadPosition.Y,
                                               s.Z - m_HeadPosition.Z);
    }
    RestoreFloatingPointState(&Area);
}

NTSTATUS CMainMiniport::PropertyVirtual3d(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    return SelectorItem<VIRTUAL_3D_RECORD, &VIRTUAL_3D_RECORD::Index>(
        pRequest, KSPROPERTY_SETTINGS_VIRTUAL_3D, &CMainMiniport::m_Virtual3dSelector, FALSE,
        &CMainMiniport::SetVirtual3d);
}

// ---------------------------------------------------------------------------------------------------------------
// Karaoke.

NTSTATUS CMainMiniport::SetKaraoke(ULONG ulOperation, KARAOKE_RECORD* pRecord)
{
    PAGED_CODE();
    // The interface is fetched by RestoreKaraoke; until that has succeeded, reads and writes both
    // fail here.
    if (!m_pKaraoke)
        return STATUS_UNSUCCESSFUL;
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    if (ulOperation == SETTING_READ)
    {
        // Selectors 0, 1 and 3 are switches, 2 and 4 are levels. The write below uses the same
        // numbers, and so does the table in RestoreKaraoke, so the three have to change together.
        switch (pRecord->Selector)
        {
        case 0:
            pRecord->Value = m_bKaraoke;
            return STATUS_SUCCESS;
        case 1:
            pRecord->Value = m_bKeyShift;
            return STATUS_SUCCESS;
        case 2:
            pRecord->Value = m_lKeyShiftLevel;
            return STATUS_SUCCESS;
        case 3:
            pRecord->Value = m_bVocalCancel;
            return STATUS_SUCCESS;
        case 4:
            pRecord->Value = m_lVocalCancelLevel;
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (ulOperation != SETTING_WRITE)
        return STATUS_INVALID_PARAMETER;
    // A switch uses the low byte only, so 0x100 means off. It is stored through ulValue as a full
    // 32-bit number, which lets RestoreKaraoke read all five settings the same way.
    const UCHAR bSwitch = UCHAR(pRecord->Value & 0xFF);
    ULONG ulValue = bSwitch;
    switch (pRecord->Selector)
    {
    case 0:
        m_bKaraoke = bSwitch;
        // The engine's answer is not looked at: the member and the setting take the value in any
        // case.
        m_pKaraoke->SetKaraokeEnable(bSwitch);
        WriteSetting(SETTING_ENABLE_KARAOKE, &ulValue, sizeof(ulValue));
        break;
    case 1:
        m_bKeyShift = bSwitch;
        m_pKaraoke->SetKeyShiftEnable(bSwitch);
        WriteSetting(SETTING_ENABLE_KEY_SHIFT, &ulValue, sizeof(ulValue));
        break;
    case 2:
        m_lKeyShiftLevel = pRecord->Value;
        m_pKaraoke->SetKeyShiftLevel(m_lKeyShiftLevel);
        WriteSetting(SETTING_KEY_SHIFT_LEVEL, &m_lKeyShiftLevel, sizeof(LONG));
        break;
    case 3:
        m_bVocalCancel = bSwitch;
        m_pKaraoke->SetVocalCancelEnable(bSwitch);
        WriteSetting(SETTING_ENABLE_VOCAL_CANCEL, &ulValue, sizeof(ulValue));
        break;
    case 4:
        m_lVocalCancelLevel = pRecord->Value;
        m_pKaraoke->SetVocalCancelLevel(ULONG(m_lVocalCancelLevel));
        WriteSetting(SETTING_VOCAL_CANCEL_LEVEL, &m_lVocalCancelLevel, sizeof(LONG));
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

void CMainMiniport::RestoreKaraoke()
{
    PAGED_CODE();
    if (!m_pEngine)
        return;
    // Releases the interface of an earlier call first, so that running the restore again does not
    // leave a reference behind.
    ReleaseInterface(m_pKaraoke);
    if (!NT_SUCCESS(m_pEngine->QueryInterface(IID_IKaraoke, reinterpret_cast<PVOID*>(&m_pKaraoke))) ||
        !m_pKaraoke)
    {
        m_pKaraoke = nullptr;
        return;
    }
    // Each level comes before its switch, so an effect is turned on with its stored level already
    // in place.
    static const struct
    {
        PCWSTR pwszName;
        LONG lSelector;
    } kOrder[] = {{SETTING_ENABLE_KARAOKE, 0},
                  {SETTING_KEY_SHIFT_LEVEL, 2},
                  {SETTING_ENABLE_KEY_SHIFT, 1},
                  {SETTING_VOCAL_CANCEL_LEVEL, 4},
                  {SETTING_ENABLE_VOCAL_CANCEL, 3}};
    for (const auto& Item : kOrder)
    {
        // The value starts at 0, which means off for the switches. Going through SetKaraoke sets
        // the member and the engine, and also writes the value to the settings again.
        KARAOKE_RECORD Record = {Item.lSelector, 0};
        ReadSetting(Item.pwszName, &Record.Value, sizeof(LONG));
        SetKaraoke(SETTING_WRITE, &Record);
    }
}

NTSTATUS CMainMiniport::PropertyKaraoke(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    // TRUE: a get may name its selector in its own buffer and needs no selecting set before it.
    return SelectorItem<KARAOKE_RECORD, &KARAOKE_RECORD::Selector>(pRequest, KSPROPERTY_SETTINGS_KARAOKE,
                                                                   &CMainMiniport::m_KaraokeSelector, TRUE,
                                                                   &CMainMiniport::SetKaraoke);
}

// ---------------------------------------------------------------------------------------------------------------
// Matrix decoder and the virtualisers.

NTSTATUS CMainMiniport::SetMatrixDecoder(ULONG ulOperation, MatrixDecoderParams* pRecord)
{
    PAGED_CODE();
    if (!m_pMatrixDecoder)
        return STATUS_UNSUCCESSFUL;
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    // The answer is the kept copy, not a query to the engine.
    if (ulOperation == SETTING_READ)
    {
        *pRecord = m_MatrixDecoderParams;
        return STATUS_SUCCESS;
    }
    if (ulOperation != SETTING_WRITE)
        return STATUS_INVALID_PARAMETER;
    // Kept and written whatever the engine answers.
    m_pMatrixDecoder->SetParams(pRecord);
    m_MatrixDecoderParams = *pRecord;
    WriteSetting(SETTING_PL2X_PARAM, &m_MatrixDecoderParams, sizeof(m_MatrixDecoderParams));
    return STATUS_SUCCESS;
}

void CMainMiniport::RestoreMatrixDecoder()
{
    PAGED_CODE();
    // The decoder is fetched only when the function mask has this bit. Otherwise an interface that
    // is already held stays in use, and without one the restore ends below.
    if (m_pEngine && (m_FunctionInfo.ExtendedFunctionMask & kExtMatrix))
    {
        ReleaseInterface(m_pMatrixDecoder);
        if (!NT_SUCCESS(
                m_pEngine->QueryInterface(IID_IMatrixDecoder, reinterpret_cast<PVOID*>(&m_pMatrixDecoder))))
            m_pMatrixDecoder = nullptr;
    }
    if (!m_pMatrixDecoder)
        return;
    // The copy takes the size of the parameter structure, so that structure must not outgrow the
    // five ULONGs, 20 bytes, of the preset.
    const ULONG kPreset[5] = SETTING_PL2X_PARAM_PRESET;
    RtlCopyMemory(&m_MatrixDecoderParams, kPreset, sizeof(m_MatrixDecoderParams));
    ReadSetting(SETTING_PL2X_PARAM, &m_MatrixDecoderParams, sizeof(m_MatrixDecoderParams));
    // Sent straight to the engine, so the restore does not write the setting again as
    // SetMatrixDecoder would.
    m_pMatrixDecoder->SetParams(&m_MatrixDecoderParams);
}

NTSTATUS CMainMiniport::SetHeadphoneVirtualizer(ULONG ulOperation, VIRTUALIZER_RECORD* pRecord)
{
    PAGED_CODE();
    if (!m_pHeadphoneVirtualizer)
        return STATUS_UNSUCCESSFUL;
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    if (ulOperation == SETTING_READ)
    {
        RtlZeroMemory(pRecord, sizeof(*pRecord));
        pRecord->Enable = m_bHeadphoneVirtualizer;
        pRecord->Value = m_ulHeadphoneRoom;
        return STATUS_SUCCESS;
    }
    if (ulOperation != SETTING_WRITE)
        return STATUS_INVALID_PARAMETER;
    m_bHeadphoneVirtualizer = pRecord->Enable;
    // The member is a single byte but the setting is a 32-bit value, so it is widened first;
    // RestoreVirtualizers reads it back at that size.
    ULONG ulEnable = m_bHeadphoneVirtualizer;
    WriteSetting(SETTING_DH_ENABLE, &ulEnable, sizeof(ulEnable));
    m_ulHeadphoneRoom = pRecord->Value;
    WriteSetting(SETTING_DH_ROOM, &m_ulHeadphoneRoom, sizeof(ULONG));
    // The engine comes last, after the members and settings, and its answers do not affect the
    // status returned.
    m_pHeadphoneVirtualizer->SetEnable(ulEnable);
    m_pHeadphoneVirtualizer->SetRoom(m_ulHeadphoneRoom);
    return STATUS_SUCCESS;
}

NTSTATUS CMainMiniport::SetVirtualSpeaker(ULONG ulOperation, VIRTUALIZER_RECORD* pRecord)
{
    PAGED_CODE();
    if (!m_pVirtualSpeaker)
        return STATUS_UNSUCCESSFUL;
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    if (ulOperation == SETTING_READ)
    {
        RtlZeroMemory(pRecord, sizeof(*pRecord));
        pRecord->Enable = m_bVirtualSpeaker;
        pRecord->Value = m_ulVirtualSpeakerMode;
        return STATUS_SUCCESS;
    }
    if (ulOperation != SETTING_WRITE)
        return STATUS_INVALID_PARAMETER;
    m_bVirtualSpeaker = pRecord->Enable;
    // Widened for the same reason as the headphone switch: RestoreVirtualizers reads a ULONG.
    ULONG ulEnable = m_bVirtualSpeaker;
    WriteSetting(SETTING_DVS_ENABLE, &ulEnable, sizeof(ulEnable));
    m_ulVirtualSpeakerMode = pRecord->Value;
    WriteSetting(SETTING_DVS_MODE, &m_ulVirtualSpeakerMode, sizeof(ULONG));
    m_pVirtualSpeaker->SetEnable(ulEnable);
    m_pVirtualSpeaker->SetMode(m_ulVirtualSpeakerMode);
    return STATUS_SUCCESS;
}

void CMainMiniport::RestoreVirtualizers()
{
    PAGED_CODE();
    if (m_pHeadphoneVirtualizer)
    {
        // Off and the preset room are the starting values for the reads. The engine is set
        // directly, so nothing is written back.
        ULONG ulEnable = 0;
        m_ulHeadphoneRoom = SETTING_DH_ROOM_PRESET;
        ReadSetting(SETTING_DH_ENABLE, &ulEnable, sizeof(ulEnable));
        ReadSetting(SETTING_DH_ROOM, &m_ulHeadphoneRoom, sizeof(ULONG));
        m_bHeadphoneVirtualizer = UCHAR(ulEnable);
        m_pHeadphoneVirtualizer->SetEnable(ulEnable);
        m_pHeadphoneVirtualizer->SetRoom(m_ulHeadphoneRoom);
    }
    // Handled apart from the headphone part, so either virtualiser is restored even if the engine
    // lacks the other.
    if (m_pVirtualSpeaker)
    {
        ULONG ulEnable = 0;
        m_ulVirtualSpeakerMode = SETTING_DVS_MODE_PRESET;
        ReadSetting(SETTING_DVS_ENABLE, &ulEnable, sizeof(ulEnable));
        ReadSetting(SETTING_DVS_MODE, &m_ulVirtualSpeakerMode, sizeof(ULONG));
        m_bVirtualSpeaker = UCHAR(ulEnable);
        m_pVirtualSpeaker->SetEnable(ulEnable);
        m_pVirtualSpeaker->SetMode(m_ulVirtualSpeakerMode);
    }
}

NTSTATUS CMainMiniport::PropertyMatrixDecoder(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    return RecordItem(pRequest, KSPROPERTY_SETTINGS_MATRIX_DECODER, &CMainMiniport::SetMatrixDecoder);
}

NTSTATUS CMainMiniport::PropertyHeadphoneVirtualizer(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    return RecordItem(pRequest, KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER,
                      &CMainMiniport::SetHeadphoneVirtualizer);
}

NTSTATUS CMainMiniport::PropertyVirtualSpeaker(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    return RecordItem(pRequest, KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER, &CMainMiniport::SetVirtualSpeaker);
}

// ---------------------------------------------------------------------------------------------------------------
// Bass management and the level meter.

NTSTATUS CMainMiniport::SetBassManagement(ULONG ulOperation, BASS_MANAGEMENT_RECORD* pRecord)
{
    PAGED_CODE();
    // No engine is required here: without one the values are still kept and stored, and only the
    // calls into it are skipped.
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    if (ulOperation == SETTING_READ)
    {
        RtlZeroMemory(pRecord, sizeof(*pRecord));
        pRecord->BassManagement = m_ulBassManagement;
        pRecord->One = 1;
        pRecord->BassCornerFrequency = m_ulBassCornerFrequency;
        pRecord->BassBasedBLevel = m_lBassBasedBLevel;
        return STATUS_SUCCESS;
    }
    if (ulOperation != SETTING_WRITE)
        return STATUS_INVALID_PARAMETER;
    // The three values are handled one by one, each only if it changed; a restore forces all of
    // them. A request that changes just the level leaves the corner frequency alone, sends the
    // level and then returns at the last comparison.
    if (m_bRestoring || pRecord->BassCornerFrequency != m_ulBassCornerFrequency)
    {
        m_ulBassCornerFrequency = pRecord->BassCornerFrequency;
        WriteSetting(SETTING_BASS_CORNER_FREQUENCY, &m_ulBassCornerFrequency, sizeof(ULONG));
        if (m_pEngine)
            m_pEngine->SetBassCornerFrequency(m_ulBassCornerFrequency);
    }
    if (m_bRestoring || pRecord->BassBasedBLevel != m_lBassBasedBLevel)
    {
        m_lBassBasedBLevel = pRecord->BassBasedBLevel;
        WriteSetting(SETTING_BASS_BASED_B_LEVEL, &m_lBassBasedBLevel, sizeof(LONG));
        // The channel volumes take the level as a raw LONG with its size. Without them it is only
        // kept and stored.
        if (m_pChannelVolumes)
        {
            LONG lLevel = m_lBassBasedBLevel;
            m_pChannelVolumes->Init(&lLevel, sizeof(lLevel));
        }
    }
    // By now the frequency and the level have been dealt with, so this early success drops no
    // change from the request.
    if (!m_bRestoring && pRecord->BassManagement == m_ulBassManagement)
        return STATUS_SUCCESS;
    m_ulBassManagement = pRecord->BassManagement;
    WriteSetting(SETTING_BASS_MANAGEMENT, &m_ulBassManagement, sizeof(ULONG));
    // With bass management off the channel volumes get level 0, but m_lBassBasedBLevel keeps the
    // user's value, and a later read still reports it.
    if (m_ulBassManagement == 0 && m_pChannelVolumes)
    {
        LONG lLevel = 0;
        m_pChannelVolumes->Init(&lLevel, sizeof(lLevel));
    }
    if (m_pEngine)
        m_pEngine->SetBassManagement(m_ulBassManagement, m_ulBassEnhancement);
    return STATUS_SUCCESS;
}

NTSTATUS CMainMiniport::PropertyBassManagement(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    return RecordItem(pRequest, KSPROPERTY_SETTINGS_BASS_MANAGEMENT, &CMainMiniport::SetBassManagement);
}

NTSTATUS CMainMiniport::SetLevelMeter(ULONG ulOperation, LEVEL_METER_RECORD* pRecord)
{
    PAGED_CODE();
    if (!m_pEngine)
        return STATUS_UNSUCCESSFUL;
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    // The levels are live values from the engine; nothing is kept in a member. If the engine
    // refuses, RunBody copies nothing to the caller.
    if (ulOperation == SETTING_READ)
    {
        RtlZeroMemory(pRecord, sizeof(*pRecord));
        return EngineResultToStatus(m_pEngine->GetLevelMeter(pRecord->Levels));
    }
    // On a write the first level is no level but the switch for the meter. It is not stored, so no
    // restore turns the meter on again.
    if (ulOperation == SETTING_WRITE)
        return EngineResultToStatus(m_pEngine->EnableLevelMeter(ULONG(pRecord->Levels[0])));
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CMainMiniport::PropertyLevelMeter(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    return RecordItem(pRequest, KSPROPERTY_SETTINGS_LEVEL_METER, &CMainMiniport::SetLevelMeter);
}
