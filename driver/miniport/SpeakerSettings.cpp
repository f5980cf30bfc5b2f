// CSpeakerManagement (speaker sizes, delays, bass management) and CUpmixSettings (the upmixer's block).
#include "FeatureObjects.h"

#include "SettingNames.h"
#include "Settings.h"

namespace
{

// The engine's speaker index of a record item (3 is no speaker).
const ULONG kNoSpeaker = ULONG(-1);
// Indexed by record item: item 2 is engine speaker 4, items 4 and 5 are 2 and 3, and 0, 1, 6 and 7
// keep their numbers. The kSizes table in Load holds the same mapping as pairs of engine speaker
// and item, so the two must change together.
const ULONG kEngineSpeaker[8] = {0, 1, 4, kNoSpeaker, 2, 3, 6, 7};
// This item addresses settings that belong to no single speaker: bass management and corner
// frequency under kind 0, speaker compensation under kind 1.
const ULONG kGroupItem = 8;

} // namespace

// The members are the object's own copy of the settings, from which GetParam answers. They stay
// zero until Load fills them, and without the engine interface that Load fetches, Init accepts
// only selections.
CSpeakerManagement::CSpeakerManagement(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject)
    : CProcessingNode(pOuter), m_pDeviceObject(pDeviceObject),
      m_pEngineSpeakerManagement(nullptr), m_Selector{}, m_ulBassManagement(0), m_ulBassCornerFrequency(0),
      m_ulSpeakerSize(0), m_ulSpeakerCompensation(0), m_ulCenterDelay(0), m_ulLsRsDelay(0), m_ulLbRbDelay(0)
{
}

// Gives back the reference that the query in Load took; the pointer is null when the engine has no
// speaker management.
CSpeakerManagement::~CSpeakerManagement()
{
    if (m_pEngineSpeakerManagement)
        m_pEngineSpeakerManagement->Release();
}

void CSpeakerManagement::WriteSetting(PCWSTR pwszName, PULONG pulValue)
{
    // A failed write only leaves the stored value behind; the change applies all the same.
    AccessSetting(m_pDeviceObject, SETTING_WRITE, pulValue, sizeof(ULONG), pwszName);
}

// Each setting takes the same path: the preset goes into the member, a stored value is read over
// it, and the member is handed to the engine. An engine without the interface does not fail the
// load; the settings are then not read at all.
NTSTATUS CSpeakerManagement::Load(IMiniportPrivate* pMiniport)
{
    PAGED_CODE();
    ISoundEngine* pEngine;
    NTSTATUS ntStatus = FeatureEngine(pMiniport, &pEngine);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    if (!NT_SUCCESS(pEngine->QueryInterface(IID_ISpeakerManagement,
                                            reinterpret_cast<PVOID*>(&m_pEngineSpeakerManagement))) ||
        !m_pEngineSpeakerManagement)
    {
        // Makes sure Init and the destructor see null after a failed query, since both decide by
        // this pointer.
        m_pEngineSpeakerManagement = nullptr;
        return STATUS_SUCCESS;
    }
    ISpeakerManagement* p = m_pEngineSpeakerManagement;
    m_ulBassManagement = SETTING_BASS_MANAGEMENT_PRESET_SPEAKERS;
    // Absent values keep their presets; the engine's setters take any value.
    AccessSetting(m_pDeviceObject, SETTING_READ, &m_ulBassManagement, sizeof(ULONG), SETTING_BASS_MANAGEMENT);
    p->SetBassManagement(m_ulBassManagement, 0);
    m_ulBassCornerFrequency = SETTING_BASS_CORNER_FREQUENCY_PRESET_SPEAKERS;
    AccessSetting(m_pDeviceObject, SETTING_READ, &m_ulBassCornerFrequency, sizeof(ULONG),
                  SETTING_BASS_CORNER_FREQUENCY);
    p->SetBassCornerFrequency(m_ulBassCornerFrequency);
    m_ulSpeakerSize = 0;
    AccessSetting(m_pDeviceObject, SETTING_READ, &m_ulSpeakerSize, sizeof(ULONG), SETTING_SPEAKER_SIZE);
    static const ULONG kSizes[][2] = {{0, 0}, {1, 1}, {4, 2}, {2, 4}, {3, 5}, {6, 6}, {7, 7}};
    // The stored mask has one bit per record item, while the engine takes one speaker per call
    // under its own number. A mask of 0x14 has bits 2 and 4 set, so engine speakers 4 and 2 get 1
    // and the other five get 0.
    for (const ULONG* pair : kSizes)
        p->SetSpeakerSize(pair[0], (m_ulSpeakerSize >> pair[1]) & 1);
    m_ulSpeakerCompensation = 0;
    AccessSetting(m_pDeviceObject, SETTING_READ, &m_ulSpeakerCompensation, sizeof(ULONG),
                  SETTING_SPEAKER_COMPENSATION);
    p->SetSpeakerCompensation(m_ulSpeakerCompensation);
    m_ulCenterDelay = SETTING_CENTER_DELAY_PRESET;
    m_ulLsRsDelay = SETTING_LS_RS_DELAY_PRESET;
    m_ulLbRbDelay = SETTING_LB_RB_DELAY_PRESET;
    AccessSetting(m_pDeviceObject, SETTING_READ, &m_ulCenterDelay, sizeof(ULONG), SETTING_CENTER_DELAY);
    AccessSetting(m_pDeviceObject, SETTING_READ, &m_ulLsRsDelay, sizeof(ULONG), SETTING_LS_RS_DELAY);
    AccessSetting(m_pDeviceObject, SETTING_READ, &m_ulLbRbDelay, sizeof(ULONG), SETTING_LB_RB_DELAY);
    // The engine takes the three delays in one call, so all of them are read first.
    p->SetDelays(m_ulCenterDelay, m_ulLsRsDelay, m_ulLbRbDelay);
    return STATUS_SUCCESS;
}

// Takes either a selection, which only prepares the next GetParam, or a change. For a change, Kind
// 0 covers speaker sizes and bass management, and Kind 1 covers delays and compensation. The
// engine is asked first, and a setting is written to the registry only once the engine has
// accepted it.
NTSTATUS CSpeakerManagement::Init(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock || cbBlock < sizeof(SPEAKER_MANAGEMENT_RECORD))
        return STATUS_UNSUCCESSFUL;
    const SPEAKER_MANAGEMENT_RECORD& r = *static_cast<const SPEAKER_MANAGEMENT_RECORD*>(pBlock);
    // A selection touches only m_Selector, so it is accepted before the engine pointer is checked.
    if (r.Item & SETTINGS_SELECT)
    {
        m_Selector = r;
        return STATUS_SUCCESS;
    }
    ISpeakerManagement* p = m_pEngineSpeakerManagement;
    if (!p)
        return STATUS_UNSUCCESSFUL;
    // The range test must come first because it guards the table index. Item 3 and the group item
    // both give FALSE.
    const BOOLEAN bSpeaker = r.Item < 8 && kEngineSpeaker[r.Item] != kNoSpeaker;
    if (r.Kind == 1)
    {
        if (r.Item == kGroupItem)
        {
            const NTSTATUS ntStatus = NTSTATUS(p->SetSpeakerCompensation(r.Value1));
            if (NT_SUCCESS(ntStatus))
            {
                m_ulSpeakerCompensation = r.Value1;
                WriteSetting(SETTING_SPEAKER_COMPENSATION, &m_ulSpeakerCompensation);
            }
            return ntStatus;
        }
        // SetDelays needs all three delays, so the addressed one is updated first and the other
        // two go along with their current values. Items 4 and 5 share one delay, as do 6 and 7, so
        // a record for item 5 also moves item 4.
        if (r.Item == 2)
            m_ulCenterDelay = r.Value1;
        else if (r.Item == 4 || r.Item == 5)
            m_ulLsRsDelay = r.Value1;
        else if (r.Item == 6 || r.Item == 7)
            m_ulLbRbDelay = r.Value1;
        else
            return STATUS_INVALID_PARAMETER;
        const NTSTATUS ntStatus = NTSTATUS(p->SetDelays(m_ulCenterDelay, m_ulLsRsDelay, m_ulLbRbDelay));
        if (NT_SUCCESS(ntStatus))
        {
            WriteSetting(SETTING_CENTER_DELAY, &m_ulCenterDelay);
            WriteSetting(SETTING_LS_RS_DELAY, &m_ulLsRsDelay);
            WriteSetting(SETTING_LB_RB_DELAY, &m_ulLbRbDelay);
        }
        return ntStatus;
    }
    if (r.Kind == 0)
    {
        if (r.Item == kGroupItem)
        {
            // The two values are tried separately, so a refusal of one does not hold back the
            // other. The answer is success either way, and a later get shows which values were
            // taken.
            if (NT_SUCCESS(NTSTATUS(p->SetBassManagement(r.Value1, 0))))
            {
                m_ulBassManagement = r.Value1;
                WriteSetting(SETTING_BASS_MANAGEMENT, &m_ulBassManagement);
            }
            if (NT_SUCCESS(NTSTATUS(p->SetBassCornerFrequency(r.Value2))))
            {
                m_ulBassCornerFrequency = r.Value2;
                WriteSetting(SETTING_BASS_CORNER_FREQUENCY, &m_ulBassCornerFrequency);
            }
            return STATUS_SUCCESS;
        }
        if (!bSpeaker)
            return STATUS_INVALID_PARAMETER;
        const NTSTATUS ntStatus = NTSTATUS(p->SetSpeakerSize(kEngineSpeaker[r.Item], r.Value1));
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        // The bit follows the record item, not the engine's speaker number, and any non-zero
        // Value1 sets it. Item 2 with Value1 1 turns a mask of 0 into 4, although the engine was
        // told about speaker 4.
        if (r.Value1)
            m_ulSpeakerSize |= 1u << r.Item;
        else
            m_ulSpeakerSize &= ~(1u << r.Item);
        WriteSetting(SETTING_SPEAKER_SIZE, &m_ulSpeakerSize);
        return ntStatus;
    }
    return STATUS_INVALID_PARAMETER;
}

// Second half of a two-step read: Init stores a record with SETTINGS_SELECT in its Item, and this
// call fills in the values from the members without asking the engine.
NTSTATUS CSpeakerManagement::GetParam(PVOID pBlock, ULONG cbBlock)
{
    if (!pBlock || cbBlock < sizeof(SPEAKER_MANAGEMENT_RECORD) || !(m_Selector.Item & SETTINGS_SELECT))
        return STATUS_UNSUCCESSFUL;
    // A selection answers one get.
    m_Selector.Item &= ~SETTINGS_SELECT;
    // The copy is taken after the flag is cleared, so the answer and the tests below see the plain
    // item number. An item or kind that is refused further down has used up the selection as well,
    // while a block that is too short leaves it in place.
    SPEAKER_MANAGEMENT_RECORD Answer = m_Selector;
    const ULONG ulItem = Answer.Item;
    const BOOLEAN bSpeaker = ulItem < 8 && kEngineSpeaker[ulItem] != kNoSpeaker;
    if (Answer.Kind == 0)
    {
        // With a mask of 0x14, item 4 answers 1 and item 5 answers 0.
        if (bSpeaker)
            Answer.Value1 = (m_ulSpeakerSize >> ulItem) & 1;
        else if (ulItem == kGroupItem)
        {
            Answer.Value1 = m_ulBassManagement;
            Answer.Value2 = m_ulBassCornerFrequency;
        }
        else
            return STATUS_INVALID_PARAMETER;
    }
    else if (Answer.Kind == 1)
    {
        if (ulItem == 2)
            Answer.Value1 = m_ulCenterDelay;
        else if (ulItem == 4 || ulItem == 5)
            Answer.Value1 = m_ulLsRsDelay;
        else if (ulItem == 6 || ulItem == 7)
            Answer.Value1 = m_ulLbRbDelay;
        else if (ulItem == kGroupItem)
            Answer.Value1 = m_ulSpeakerCompensation;
        else
            return STATUS_INVALID_PARAMETER;
    }
    else
        return STATUS_UNSUCCESSFUL;
    *static_cast<SPEAKER_MANAGEMENT_RECORD*>(pBlock) = Answer;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------

CUpmixSettings::CUpmixSettings(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject)
    : CProcessingNode(pOuter), m_pDeviceObject(pDeviceObject), m_pUpmixer(nullptr), m_UpmixerParams{}
{
}

CUpmixSettings::~CUpmixSettings()
{
    if (m_pUpmixer)
        m_pUpmixer->Release();
}

// As with the speaker settings, an engine without the interface still loads. Init and GetParam
// then return STATUS_UNSUCCESSFUL, because both need m_pUpmixer.
NTSTATUS CUpmixSettings::Load(IMiniportPrivate* pMiniport)
{
    PAGED_CODE();
    ISoundEngine* pEngine;
    NTSTATUS ntStatus = FeatureEngine(pMiniport, &pEngine);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    if (!NT_SUCCESS(pEngine->QueryInterface(IID_IUpmixer, reinterpret_cast<PVOID*>(&m_pUpmixer))) ||
        !m_pUpmixer)
    {
        m_pUpmixer = nullptr;
        return STATUS_SUCCESS;
    }
    // The preset, as bytes: {enable 0, type 1, level 0.5, preset 7}.
    static const ULONG kPreset[4] = {0, 1, 0x3F000000, 7};
    // The level is held as the bit pattern of a float, 0x3F000000 for 0.5, so it has to be copied
    // as raw memory; assigning the integer to a float would convert it to a huge number.
    RtlCopyMemory(&m_UpmixerParams, kPreset, sizeof(m_UpmixerParams));
    // Absent, the preset stands; the upmixer checks the values it takes.
    AccessSetting(m_pDeviceObject, SETTING_READ, &m_UpmixerParams, sizeof(m_UpmixerParams),
                  SETTING_NEO_PARAM);
    m_pUpmixer->SetParams(&m_UpmixerParams);
    return STATUS_SUCCESS;
}

// Takes the whole parameter block at once, with no selection step as in CSpeakerManagement.
NTSTATUS CUpmixSettings::Init(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock || cbBlock < sizeof(UpmixerParams) || !m_pUpmixer)
        return STATUS_UNSUCCESSFUL;
    UpmixerParams Params;
    // The upmixer gets a local copy, and m_UpmixerParams changes only after it accepts. After a
    // refusal GetParam goes on answering the previous block.
    RtlCopyMemory(&Params, pBlock, sizeof(Params));
    const NTSTATUS ntStatus = NTSTATUS(m_pUpmixer->SetParams(&Params));
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    RtlCopyMemory(&m_UpmixerParams, &Params, sizeof(Params));
    // A failed write only leaves the stored value behind; the change applies all the same.
    AccessSetting(m_pDeviceObject, SETTING_WRITE, &m_UpmixerParams, sizeof(m_UpmixerParams),
                  SETTING_NEO_PARAM);
    return STATUS_SUCCESS;
}

// Answers from the object's own copy, which holds the block from Load or the last one Init had
// accepted; the upmixer itself is not asked.
NTSTATUS CUpmixSettings::GetParam(PVOID pBlock, ULONG cbBlock)
{
    if (!pBlock || cbBlock < sizeof(UpmixerParams) || !m_pUpmixer)
        return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(pBlock, &m_UpmixerParams, sizeof(m_UpmixerParams));
    return STATUS_SUCCESS;
}
