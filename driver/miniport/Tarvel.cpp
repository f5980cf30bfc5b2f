// CTarvel: the voice changer's settings, applied to the engine's voice effect, and the capture client that
// feeds the effect while it is on and the microphone is the record source.
#include "FeatureObjects.h"

#include "CaptureClient.h"
#include "SettingNames.h"
#include "Settings.h"

namespace
{

// Keeps the microphone effect's switches, modes and levels in step between the stored settings,
// the engine's voice effect and the capture client. Load creates the effect and fills it from the
// settings; after that Init changes one item at a time, stores it and passes it on, and GetParam
// reads it back. m_bActive, derived from three switches, and the record source given to SetParam
// together decide whether the capture client is open. Process hands each buffer to the effect.
const ULONG kRecordSourceMicrophone = 4;
const ULONG kRecordSelectType = 21;

// These values arrive from the caller in VOICE_EFFECT_RECORD.Item, so renumbering them changes
// what Init and GetParam do with a given record.
enum : ULONG
{
    ITEM_ENABLE_MIC_EFFECT = 0,
    ITEM_MIC_EFFECT_MODE = 1,
    ITEM_ENABLE_MIC_ECHO = 2,
    ITEM_MIC_ECHO_GAIN = 3,
    ITEM_TARVEL_MODE = 4,
    ITEM_ENABLE_TARVEL = 5,
};

ULONG ReadULong(PDEVICE_OBJECT pDevice, PCWSTR pwszName)
{
    // The result of the read is dropped, so Load cannot tell an absent setting from a stored zero.
    ULONG ul = 0;
    // Absent, the preset 0 stands.
    AccessSetting(pDevice, SETTING_READ, &ul, sizeof(ul), pwszName);
    return ul;
}

} // namespace

// Takes over pClient, which may be null: the destructor deletes it unless TakeCaptureClient has
// removed it first. There is no effect until Load succeeds, and until then Init refuses item
// changes.
CTarvel::CTarvel(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject, CCaptureClient* pClient)
    : CProcessingNode(pOuter), m_pDeviceObject(pDeviceObject), m_pVoiceEffect(nullptr), m_lMicEchoGain(0),
      m_ulMicEffectMode(0), m_ulTarvelMode(0), m_bEnableMicEffect(0), m_bEnableMicEcho(0), m_bEnableTarvel(0),
      m_bTarvelSupport(0), m_bActive(0), m_bStreamAllocated(0), m_ulRecordSource(0), m_Selector{},
      m_pCaptureClient(pClient)
{
}

CTarvel::~CTarvel()
{
    // The client is closed before it is deleted; FreeStream does nothing if it was not opened.
    FreeStream();
    if (m_pCaptureClient)
        DeleteCaptureClient(m_pCaptureClient);
    if (m_pVoiceEffect)
        m_pVoiceEffect->Release();
}

CCaptureClient* CTarvel::TakeCaptureClient()
{
    // Ownership moves to the caller. With the member null, the destructor, AllocateStream and
    // FreeStream leave the client alone; one that is open is handed over still open.
    CCaptureClient* pClient = m_pCaptureClient;
    m_pCaptureClient = nullptr;
    return pClient;
}

void CTarvel::WriteSetting(PCWSTR pwszName, PVOID pData, ULONG cb)
{
    // A failed write only leaves the stored value behind; the change applies all the same.
    AccessSetting(m_pDeviceObject, SETTING_WRITE, pData, cb, pwszName);
}

void CTarvel::ApplyActiveRule()
{
    // The main switch gates both effects, and the mode picks which second switch counts. With the
    // main switch 1, echo 1 and Tarvel 0, mode 0 gives 1 and mode 1 gives 0. This only recomputes
    // the flag: telling the effect and moving the stream is left to the caller.
    m_bActive = m_bEnableMicEffect && (m_ulMicEffectMode == 1 ? m_bEnableTarvel : m_bEnableMicEcho);
}

NTSTATUS CTarvel::Load(IMiniportPrivate* pMiniport)
{
    PAGED_CODE();
    ISoundEngine* pEngine;
    NTSTATUS ntStatus = FeatureEngine(pMiniport, &pEngine);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    m_bTarvelSupport = ReadULong(m_pDeviceObject, SETTING_TARVEL_SUPPORT) != 0;
    ntStatus = NTSTATUS(pEngine->CreateVoiceEffect(&m_pVoiceEffect));
    // Success without an object counts as a failure too. The pointer is nulled so that Init,
    // Process and the destructor see no effect.
    if (!NT_SUCCESS(ntStatus) || !m_pVoiceEffect)
    {
        m_pVoiceEffect = nullptr;
        return NT_SUCCESS(ntStatus) ? STATUS_UNSUCCESSFUL : ntStatus;
    }
    // Without Tarvel support the stored mode is ignored and mode 0 stands, so the echo switch
    // decides in ApplyActiveRule. The enable goes to the effect last, after mode, preset and echo
    // level.
    m_ulMicEffectMode = m_bTarvelSupport ? ReadULong(m_pDeviceObject, SETTING_MIC_EFFECT_MODE) : 0;
    // The stored values go to the effect as they are; one it refuses leaves its previous value.
    m_pVoiceEffect->SetMode(m_ulMicEffectMode);
    m_ulTarvelMode = ReadULong(m_pDeviceObject, SETTING_TARVEL_MODE);
    m_pVoiceEffect->SetPreset(m_ulTarvelMode);
    m_lMicEchoGain = LONG(ReadULong(m_pDeviceObject, SETTING_MIC_ECHO_GAIN));
    m_pVoiceEffect->SetEchoLevel(m_lMicEchoGain);
    m_bEnableTarvel = ReadULong(m_pDeviceObject, SETTING_ENABLE_TARVEL) != 0;
    m_bEnableMicEcho = ReadULong(m_pDeviceObject, SETTING_ENABLE_MIC_ECHO) != 0;
    m_bEnableMicEffect = ReadULong(m_pDeviceObject, SETTING_ENABLE_MIC_EFFECT) != 0;
    ApplyActiveRule();
    // The stored values go to the effect as they are; one it refuses leaves its previous value.
    m_pVoiceEffect->SetEnable(m_bActive);
    return STATUS_SUCCESS;
}

NTSTATUS CTarvel::AllocateStream()
{
    PAGED_CODE();
    if (!m_pCaptureClient)
        return STATUS_SUCCESS;
    DbgPrint("CTarvel Stream\n");
    // The last test keeps Init from running on a client that is already open. Conditions that do
    // not hold are no error: the caller gets success and nothing is opened.
    if (!m_bActive || m_ulRecordSource != kRecordSourceMicrophone || m_bStreamAllocated)
        return STATUS_SUCCESS;
    DbgPrint("CTarvel :: Allocate Stream\n");
    const WAVEFORMATEX Format = InternalCaptureFormat();
    const NTSTATUS ntStatus = m_pCaptureClient->Init(&Format);
    // Only an opened client counts, so a failed open is tried again at the next change.
    if (NT_SUCCESS(ntStatus))
        m_bStreamAllocated = 1;
    return ntStatus;
}

NTSTATUS CTarvel::FreeStream()
{
    // Closes the client but keeps it, so that AllocateStream can open it again. Clearing the flag
    // makes a repeated call do nothing.
    if (!m_pCaptureClient || !m_bStreamAllocated)
        return STATUS_SUCCESS;
    DbgPrint("CTarvel :: Deallocate Stream\n");
    m_pCaptureClient->Close();
    m_bStreamAllocated = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CTarvel::Init(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock || cbBlock < sizeof(VOICE_EFFECT_RECORD))
        return STATUS_UNSUCCESSFUL;
    const VOICE_EFFECT_RECORD r = *static_cast<const VOICE_EFFECT_RECORD*>(pBlock);
    // A record with the select flag changes no setting: it is kept to tell the next GetParam which
    // item to answer. This comes before the effect test, so selecting works without an effect.
    if (r.Item & SETTINGS_SELECT)
    {
        m_Selector = r;
        return STATUS_SUCCESS;
    }
    if (!m_pVoiceEffect)
        return STATUS_UNSUCCESSFUL;
    switch (r.Item)
    {
    case ITEM_ENABLE_MIC_EFFECT:
    case ITEM_ENABLE_MIC_ECHO:
    case ITEM_ENABLE_TARVEL: {
        // The member and the setting name are picked by the same item and must stay paired. Only
        // the low byte of Value counts: 0x100 switches off, 0x101 switches on.
        UCHAR* pSwitch = r.Item == ITEM_ENABLE_MIC_EFFECT ? &m_bEnableMicEffect
                         : r.Item == ITEM_ENABLE_MIC_ECHO ? &m_bEnableMicEcho
                                                          : &m_bEnableTarvel;
        PCWSTR pwszName = r.Item == ITEM_ENABLE_MIC_EFFECT ? SETTING_ENABLE_MIC_EFFECT
                          : r.Item == ITEM_ENABLE_MIC_ECHO ? SETTING_ENABLE_MIC_ECHO
                                                           : SETTING_ENABLE_TARVEL;
        *pSwitch = (r.Value & 0xFF) != 0;
        WriteSetting(pwszName, pSwitch, 1);
        ApplyActiveRule();
        // The effect's answer is what the caller gets, but the switch is already stored by now and
        // the stream is still brought into line below.
        const NTSTATUS ntStatus = NTSTATUS(m_pVoiceEffect->SetEnable(m_bActive));
        if (m_pCaptureClient)
        {
            // Closing first is what lets the client be reopened: with m_bStreamAllocated still
            // set, AllocateStream would return at once. The result of the open is not passed on.
            FreeStream();
            if (m_bActive && m_ulRecordSource == kRecordSourceMicrophone)
                AllocateStream();
        }
        return ntStatus;
    }
    case ITEM_MIC_EFFECT_MODE:
        m_ulMicEffectMode = r.Value;
        WriteSetting(SETTING_MIC_EFFECT_MODE, &m_ulMicEffectMode, sizeof(ULONG));
        // The setting is stored either way; a value the effect refuses leaves its previous one.
        if (m_ulMicEffectMode == 1)
        {
            // The preset goes with mode 1 and the echo level with mode 0. Each is sent again on
            // the change of mode, because the two cases below hold back a value that arrives while
            // the other mode is on.
            m_pVoiceEffect->SetMode(1);
            m_pVoiceEffect->SetPreset(m_ulTarvelMode);
        }
        else
        {
            m_pVoiceEffect->SetMode(0);
            m_pVoiceEffect->SetEchoLevel(m_lMicEchoGain);
        }
        return STATUS_SUCCESS;
    case ITEM_MIC_ECHO_GAIN:
        m_lMicEchoGain = LONG(r.Value);
        WriteSetting(SETTING_MIC_ECHO_GAIN, &m_lMicEchoGain, sizeof(LONG));
        // In mode 1 the gain is only kept and stored; leaving that mode sends it.
        if (m_ulMicEffectMode == 0)
            m_pVoiceEffect->SetEchoLevel(m_lMicEchoGain);
        return STATUS_SUCCESS;
    case ITEM_TARVEL_MODE:
        m_ulTarvelMode = r.Value;
        WriteSetting(SETTING_TARVEL_MODE, &m_ulTarvelMode, sizeof(ULONG));
        // Outside mode 1 the preset is only kept and stored; entering that mode sends it.
        if (m_ulMicEffectMode == 1)
            m_pVoiceEffect->SetPreset(m_ulTarvelMode);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CTarvel::GetParam(PVOID pBlock, ULONG cbBlock)
{
    if (!pBlock || cbBlock < sizeof(VOICE_EFFECT_RECORD))
        return STATUS_UNSUCCESSFUL;
    VOICE_EFFECT_RECORD* p = static_cast<VOICE_EFFECT_RECORD*>(pBlock);
    if (m_Selector.Item & SETTINGS_SELECT)
    {
        // The flag is cleared before the copy, so the switch below sees the bare item and the
        // selection serves one call only. With SETTINGS_SELECT | 3 kept, this call answers the
        // echo gain whatever item the block came with; the next goes by its own block.
        m_Selector.Item &= ~SETTINGS_SELECT;
        *p = m_Selector;
    }
    switch (p->Item)
    {
    // The switches answer in the first byte of Value alone; the other bytes keep what the record
    // held.
    case ITEM_ENABLE_MIC_EFFECT:
        *reinterpret_cast<UCHAR*>(&p->Value) = m_bEnableMicEffect;
        return STATUS_SUCCESS;
    case ITEM_ENABLE_MIC_ECHO:
        *reinterpret_cast<UCHAR*>(&p->Value) = m_bEnableMicEcho;
        return STATUS_SUCCESS;
    case ITEM_MIC_EFFECT_MODE:
        p->Value = m_ulMicEffectMode;
        return STATUS_SUCCESS;
    case ITEM_MIC_ECHO_GAIN:
        p->Value = ULONG(m_lMicEchoGain);
        return STATUS_SUCCESS;
    case ITEM_TARVEL_MODE:
        // The two Tarvel items can be read only if Load found the support setting non-zero.
        if (!m_bTarvelSupport)
            return STATUS_UNSUCCESSFUL;
        p->Value = m_ulTarvelMode;
        return STATUS_SUCCESS;
    case ITEM_ENABLE_TARVEL:
        if (!m_bTarvelSupport)
            return STATUS_UNSUCCESSFUL;
        *reinterpret_cast<UCHAR*>(&p->Value) = m_bEnableTarvel;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CTarvel::SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType)
{
    UNREFERENCED_PARAMETER(plRight);
    // These two types are accepted without any effect here; every other type but the record select
    // fails.
    if (ulControlType == 8 || ulControlType == 25)
        return STATUS_SUCCESS;
    if (ulControlType != kRecordSelectType || !plLeft)
        return STATUS_UNSUCCESSFUL;
    // Kept even while the effect is off, because Init looks at it when a switch turns the effect
    // on later.
    m_ulRecordSource = ULONG(*plLeft);
    if (m_ulRecordSource != kRecordSourceMicrophone)
        FreeStream();
    else if (m_bActive)
        AllocateStream();
    return STATUS_SUCCESS;
}

NTSTATUS CTarvel::Process(PVOID pBuffer, ULONG ulFrames)
{
    if (m_pVoiceEffect)
        // Per block: a block the effect cannot take passes unchanged.
        m_pVoiceEffect->ProcessInterleaved16(static_cast<PSHORT>(pBuffer), ulFrames, 1);
    return STATUS_SUCCESS;
}
