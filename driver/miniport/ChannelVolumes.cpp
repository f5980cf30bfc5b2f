// CChannelVolumes: the per-channel output levels under the master volume and mute.
#include "FeatureObjects.h"

#include "SettingNames.h"
#include "Settings.h"

namespace
{

// Registry names in the member order (WaveOutVolL, WaveOutVolR, RearVolL, RearVolR, CentreVol, LfeVol,
// SideVolL, SideVolR) and, for each record word, the member it is.
const PCWSTR kLevelNames[8] = {SETTING_WAVE_OUT_VOL_L, SETTING_WAVE_OUT_VOL_R, SETTING_REAR_VOL_L,
                               SETTING_REAR_VOL_R,     SETTING_CENTRE_VOL,     SETTING_LFE_VOL,
                               SETTING_SIDE_VOL_L,     SETTING_SIDE_VOL_R};
// Words 2 and 3 of a record (centre, LFE) go to members 4 and 5, words 4 and 5 (rear) to members 2
// and 3. Init and GetParam both index by record word, so one table serves both directions.
const ULONG kRecordToMember[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// Adds in 64 bits, so the sum itself cannot wrap, then clamps it. Anything below -0x7FFFFFFF
// becomes LEVEL_SILENT.
LONG SaturatingAdd(LONG a, LONG b)
{
    const LONGLONG sum = LONGLONG(a) + LONGLONG(b);
    if (sum > LONGLONG(0x7FFFFFFF))
        return 0x7FFFFFFF;
    if (sum < -LONGLONG(0x7FFFFFFF))
        return LEVEL_SILENT;
    return LONG(sum);
}

} // namespace

CChannelVolumes::CChannelVolumes(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject, ULONG ulChannelMask)
    : CProcessingNode(pOuter), m_pDeviceObject(pDeviceObject), m_pEngine(nullptr),
      m_ulChannelMask(ulChannelMask), m_alMasterMute{}, m_alMasterLevel{}, m_alLevel{}, m_lBassLevel(0)
{
}

CChannelVolumes::~CChannelVolumes()
{
    // Null when Load never got an engine.
    if (m_pEngine)
        m_pEngine->Release();
}

NTSTATUS CChannelVolumes::Load(IMiniportPrivate* pMiniport)
{
    PAGED_CODE();
    ISoundEngine* pEngine;
    NTSTATUS ntStatus = FeatureEngine(pMiniport, &pEngine);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    m_pEngine = pEngine;
    // FeatureEngine only lends the pointer; this reference is the one the destructor releases.
    m_pEngine->AddRef();
    for (ULONG i = 0; i < 8; i++)
    {
        m_alLevel[i] = 0;
        // Absent, the level stays 0 dB.
        AccessSetting(m_pDeviceObject, SETTING_READ, &m_alLevel[i], sizeof(LONG), kLevelNames[i]);
    }
    return Update();
}

LONG CChannelVolumes::ChannelLevel(LONG lLevel, LONG lMaster, ULONG ulBit) const
{
    // The cap comes before the master is added, so the master attenuates from the capped value: a
    // level of 0x140000 (+20 dB) under a master of -0x60000 (-6 dB) gives 0x60000 (+6 dB).
    if (lLevel > CHANNEL_LEVEL_CAP)
        lLevel = CHANNEL_LEVEL_CAP;
    // A channel outside the mask ignores the master mute as well as the master level.
    if (!(m_ulChannelMask & ulBit))
        return lLevel;
    // Tested apart from the sum, since LEVEL_SILENT plus a positive level would no longer be the
    // silent value.
    if (lMaster == LEVEL_SILENT)
        return LEVEL_SILENT;
    return SaturatingAdd(lLevel, lMaster);
}

NTSTATUS CChannelVolumes::Update()
{
    // Without an engine the values are only kept; the Update at the end of Load applies them.
    if (!m_pEngine)
        return STATUS_SUCCESS;
    LONG alMaster[2];
    for (ULONG i = 0; i < 2; i++)
    {
        alMaster[i] = m_alMasterMute[i] ? LEVEL_SILENT : m_alMasterLevel[i];
        // The master can only attenuate; a positive level counts as 0 dB.
        if (alMaster[i] > 0)
            alMaster[i] = 0;
    }
    // Centre and LFE follow the louder side: with left muted and right at -6 dB they get -6 dB.
    // LEVEL_SILENT is the smallest LONG, so they fall silent only when both sides are.
    const LONG lL = alMaster[0], lR = alMaster[1], lBoth = lL > lR ? lL : lR;
    // The bass level is added to the LFE level before the cap, so both together cannot exceed +12
    // dB.
    const LONG alLevels[8] = {
        ChannelLevel(m_alLevel[0], lL, CHANNEL_FRONT_LEFT),
        ChannelLevel(m_alLevel[1], lR, CHANNEL_FRONT_RIGHT),
        ChannelLevel(m_alLevel[2], lL, CHANNEL_REAR_LEFT),
        ChannelLevel(m_alLevel[3], lR, CHANNEL_REAR_RIGHT),
        ChannelLevel(m_alLevel[4], lBoth, CHANNEL_CENTRE),
        ChannelLevel(SaturatingAdd(m_alLevel[5], m_lBassLevel), lBoth, CHANNEL_LFE),
        ChannelLevel(m_alLevel[6], lL, CHANNEL_SIDE_LEFT),
        ChannelLevel(m_alLevel[7], lR, CHANNEL_SIDE_RIGHT),
    };
    m_pEngine->SetChannelLevels(alLevels);
    return STATUS_SUCCESS;
}

NTSTATUS CChannelVolumes::SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType)
{
    // One null pointer is allowed and leaves that side as it was.
    if (!plLeft && !plRight)
        return STATUS_UNSUCCESSFUL;
    LONG* pl;
    if (ulControlType == 19)
        pl = m_alMasterLevel;
    else if (ulControlType == 20)
        pl = m_alMasterMute;
    else
        return STATUS_UNSUCCESSFUL;
    if (plLeft)
        pl[0] = *plLeft;
    if (plRight)
        pl[1] = *plRight;
    return Update();
}

NTSTATUS CChannelVolumes::Init(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock)
        return STATUS_UNSUCCESSFUL;
    // The block's size selects its meaning: exactly 4 bytes is the bass level, which is applied
    // but not written to the registry.
    if (cbBlock == sizeof(LONG))
    {
        m_lBassLevel = *static_cast<const LONG*>(pBlock);
        return Update();
    }
    if (cbBlock < sizeof(CHANNEL_VOLUME_RECORD))
        return STATUS_UNSUCCESSFUL;
    const LONG* plRecord = static_cast<const LONG*>(pBlock);
    for (ULONG i = 0; i < 8; i++)
    {
        const ULONG m = kRecordToMember[i];
        // Only changed levels are written to the registry.
        if (m_alLevel[m] != plRecord[i])
        {
            m_alLevel[m] = plRecord[i];
            // A failed write only leaves the stored value behind; the change applies all the same.
            AccessSetting(m_pDeviceObject, SETTING_WRITE, &m_alLevel[m], sizeof(LONG), kLevelNames[m]);
        }
    }
    return Update();
}

NTSTATUS CChannelVolumes::GetParam(PVOID pBlock, ULONG cbBlock)
{
    if (!pBlock || cbBlock < sizeof(CHANNEL_VOLUME_RECORD))
        return STATUS_UNSUCCESSFUL;
    LONG* plRecord = static_cast<LONG*>(pBlock);
    // Returns the levels as set, before cap, bass and master.
    for (ULONG i = 0; i < 8; i++)
        plRecord[i] = m_alLevel[kRecordToMember[i]];
    return STATUS_SUCCESS;
}
