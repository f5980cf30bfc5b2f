/*
 * Keeps the engine's settings and lets readers find out what has changed. For groups such as the
 * matrix, upmix and speaker management values, the setter stores first and marks the dirty flags
 * after, while the getter takes the flags first and reads after, so a change arriving in between
 * stays marked for the next read. The speaker management groups share one flag object and have a
 * bit each. The yes-or-no checks combine the speaker code, the virtualizer switches and the force
 * value without changing anything. CSoundEngine also writes some members directly, and those
 * writes carry no mark.
 */
#include "EngineSettings.h"

#include <new>
#include <string.h>

#include "EngineObject.h"

namespace
{
constexpr ULONG kBit31 = 0x80000000;
// 32 characters.
constexpr char kRightsHolder[] = "Copyright (C) Halvora Corp. 2004";
static_assert(sizeof(kRightsHolder) == 33, "the rights-holder text has 32 characters");
} // namespace

CEngineSettings::CEngineSettings(CSoundEngine* pEngine) : m_pEngine(pEngine)
{
    for (LONG& lLevel : m_alBandLevels)
    {
        lLevel = kLevelMeterFloor;
    }
    // The strings below fill just the front of their fields, and CSoundEngine::GetEngineInfo
    // copies the whole record out, so the rest is zeroed first.
    memset(&m_Info, 0, sizeof(m_Info));
    strcpy(m_Info.Version, "1073.2.0.0");
    memcpy(m_Info.RightsHolder, kRightsHolder, sizeof(kRightsHolder));
    strcpy(m_Info.Platform, "x86 32-bit");
    strcpy(m_Info.Components[0], "1.1.3");
    strcpy(m_Info.Components[1], "1.1.3");
    strcpy(m_Info.Components[2], "1.1.4");
    strcpy(m_Info.Components[3], "1.0.1");
}

CEngineSettings* CEngineSettings::Create(CSoundEngine* pEngine)
{
    PVOID pBlock = AllocateEngineObject(sizeof(CEngineSettings));
    // Built in place in an aligned engine block, which is why Destroy runs the destructor by hand
    // and then calls FreeAligned instead of using delete.
    return pBlock ? new (pBlock) CEngineSettings(pEngine) : nullptr;
}

void CEngineSettings::Destroy(CEngineSettings* pSettings)
{
    if (pSettings)
    {
        pSettings->~CEngineSettings();
        FreeAligned(pSettings);
    }
}

ULONG CEngineSettings::GetDual2D(Dual2DParams* pOut, ULONG ulBits)
{
    if (!pOut)
    {
        return 0;
    }
    m_Dual2DDirty.Take(ulBits);
    *pOut = m_Dual2D;
    return 1;
}

ULONG CEngineSettings::GetMatrixParams(MatrixDecoderParams* pOut, ULONG ulBits)
{
    if (!pOut)
    {
        return 0;
    }
    m_MatrixDirty.Take(ulBits);
    *pOut = m_Matrix;
    return 1;
}

ULONG CEngineSettings::GetUpmixParams(UpmixerParams* pOut, ULONG ulBits)
{
    if (!pOut)
    {
        return 0;
    }
    m_UpmixDirty.Take(ulBits);
    *pOut = m_Upmix;
    return 1;
}

ULONG CEngineSettings::SetDual2D(const Dual2DParams* pBlock)
{
    if (!pBlock)
    {
        return 0;
    }
    m_Dual2D = *pBlock;
    m_Dual2DDirty.Mark();
    return 1;
}

// Bit 31 is stripped from the fields before they are stored, and is then written back into the
// caller's block as an answer: mode 3 sets it in Enable, ControlB and Flag, mode 2 clears it
// there, and other modes leave the block as given. With Enable 1 and Mode 3 the engine stores 1
// and the caller gets back 0x80000001.
ULONG CEngineSettings::SetMatrixParams(MatrixDecoderParams* pBlock)
{
    if (!pBlock)
    {
        return 0;
    }
    m_Matrix.Enable = pBlock->Enable & ~kBit31;
    m_Matrix.Mode = pBlock->Mode & ~kBit31;
    m_Matrix.ControlA = pBlock->ControlA & ~kBit31;
    m_Matrix.ControlB = pBlock->ControlB & ~kBit31;
    m_Matrix.Flag = pBlock->Flag & ~kBit31;
    m_MatrixDirty.Mark();
    // Tests the stored mode, since the caller's may still carry bit 31: 0x80000003 counts as 3.
    if (m_Matrix.Mode == 3)
    {
        pBlock->Enable |= kBit31;
        pBlock->ControlB |= kBit31;
        pBlock->Flag |= kBit31;
    }
    else if (m_Matrix.Mode == 2)
    {
        pBlock->Enable &= ~kBit31;
        pBlock->ControlB &= ~kBit31;
        pBlock->Flag &= ~kBit31;
    }
    return 1;
}

ULONG CEngineSettings::SetUpmixParams(const UpmixerParams* pBlock)
{
    if (!pBlock)
    {
        return 0;
    }
    m_Upmix = *pBlock;
    m_UpmixDirty.Mark();
    return 1;
}

void CEngineSettings::MarkSourceBlocks()
{
    m_MatrixDirty.Mark();
    m_UpmixDirty.Mark();
    m_Dual2DDirty.Mark();
}

BOOL CEngineSettings::IsHeadphoneVirtualizerOn() const
{
    return m_ulSpeakerCode == SPEAKER_CODE_HEADPHONES && m_ulHeadphoneOn != 0;
}

BOOL CEngineSettings::IsVirtualSpeakerOn() const
{
    return (m_ulSpeakerCode == SPEAKER_CODE_STEREO || m_ulSpeakerCode == SPEAKER_CODE_2_1_IN_SIX) &&
           m_ulVirtualSpeakerOn != 0;
}

// Unlike the two checks above, this one also counts the force value: stereo with the virtual
// speaker off but force on answers TRUE here and FALSE in IsVirtualSpeakerOn.
BOOL CEngineSettings::IsVirtualizerActive() const
{
    switch (m_ulSpeakerCode)
    {
    case SPEAKER_CODE_HEADPHONES:
        return m_ulHeadphoneOn != 0 || m_ulForce != 0;
    case SPEAKER_CODE_STEREO:
    case SPEAKER_CODE_2_1_IN_SIX:
        return m_ulVirtualSpeakerOn != 0 || m_ulForce != 0;
    default:
        return FALSE;
    }
}

BOOL CEngineSettings::IsFoldDownActive() const
{
    // An exact comparison, not a bit test: the fold-down value with further bits set answers
    // FALSE.
    if (m_ulDownmixFlags != DOWNMIX_FOLD_DOWN)
    {
        return FALSE;
    }
    switch (m_ulSpeakerCode)
    {
    case SPEAKER_CODE_QUAD:
    case SPEAKER_CODE_SURROUND:
    case SPEAKER_CODE_5POINT1:
        return TRUE;
    case SPEAKER_CODE_STEREO:
        // Stereo and headphones fold down here when their virtualizer switch is on;
        // IsFoldDownWithoutVirtualizer answers for the same outputs with the switch off. The force
        // value plays no part in either.
        return m_ulVirtualSpeakerOn != 0;
    case SPEAKER_CODE_HEADPHONES:
        return m_ulHeadphoneOn != 0;
    default:
        return FALSE;
    }
}

BOOL CEngineSettings::IsFoldDownWithoutVirtualizer() const
{
    if (m_ulDownmixFlags != DOWNMIX_FOLD_DOWN)
    {
        return FALSE;
    }
    return (m_ulSpeakerCode == SPEAKER_CODE_STEREO && m_ulVirtualSpeakerOn == 0) ||
           (m_ulSpeakerCode == SPEAKER_CODE_HEADPHONES && m_ulHeadphoneOn == 0);
}

namespace
{
BOOL BlockActive(ULONG ulEnable, ULONG ulCode, ULONG ulHeadphone, ULONG ulVirtualSpeaker, ULONG ulForce)
{
    if (!ulEnable)
    {
        return FALSE;
    }
    // Outputs other than headphones and stereo do not depend on the virtualizer switches, so an
    // enabled block is active for them; SPEAKER_CODE_2_1_IN_SIX is among these. Stereo with the
    // virtual speaker off gives FALSE with force 0 and TRUE with force 1.
    if (ulCode != SPEAKER_CODE_HEADPHONES && ulCode != SPEAKER_CODE_STEREO)
    {
        return TRUE;
    }
    ULONG ulSwitch = ulCode == SPEAKER_CODE_HEADPHONES ? ulHeadphone : ulVirtualSpeaker;
    return ulSwitch != 0 || ulForce != 0;
}
} // namespace

BOOL CEngineSettings::IsMatrixActive() const
{
    return BlockActive(m_Matrix.Enable, m_ulSpeakerCode, m_ulHeadphoneOn, m_ulVirtualSpeakerOn, m_ulForce);
}

BOOL CEngineSettings::IsUpmixActive() const
{
    return BlockActive(m_Upmix.Enable, m_ulSpeakerCode, m_ulHeadphoneOn, m_ulVirtualSpeakerOn, m_ulForce);
}

void CEngineSettings::SetBassManagement(ULONG ulMode, ULONG ulSecond)
{
    m_ulBassMode = ulMode;
    m_ulBassSecond = ulSecond;
    m_SpeakerManagementDirty.Mark(SPKMGMT_DIRTY_MODE);
}

void CEngineSettings::SetBassCornerFrequency(ULONG ulHz)
{
    m_ulBassCorner = ulHz;
    m_SpeakerManagementDirty.Mark(SPKMGMT_DIRTY_CORNER);
}

void CEngineSettings::SetSpeakerSize(ULONG ulSpeaker, ULONG ulLarge)
{
    m_aulSpeakerSize[ulSpeaker] = ulLarge;
    m_SpeakerManagementDirty.Mark(SPKMGMT_DIRTY_SIZES);
}

void CEngineSettings::SetSpeakerCompensation(ULONG ulCompensation)
{
    m_ulCompensation = ulCompensation;
    m_SpeakerManagementDirty.Mark(SPKMGMT_DIRTY_COMPENSATION);
}

void CEngineSettings::SetSpeakerTrim(ULONG ulSpeaker, float fTrim0, float fTrim1)
{
    m_afTrim0[ulSpeaker] = fTrim0;
    m_afTrim1[ulSpeaker] = fTrim1;
    m_SpeakerManagementDirty.Mark(SPKMGMT_DIRTY_TRIMS);
}

void CEngineSettings::SetDelays(ULONG ulCentre, ULONG ulSide, ULONG ulBack)
{
    m_aulDelays[0] = ulCentre;
    m_aulDelays[1] = ulSide;
    m_aulDelays[2] = ulBack;
    m_SpeakerManagementDirty.Mark(SPKMGMT_DIRTY_DELAYS);
}

void CEngineSettings::GetBassManagement(PULONG pulMode, PULONG pulSecond)
{
    m_SpeakerManagementDirty.Take(SPKMGMT_DIRTY_MODE);
    *pulMode = m_ulBassMode;
    *pulSecond = m_ulBassSecond;
}

ULONG CEngineSettings::GetBassCornerFrequency()
{
    m_SpeakerManagementDirty.Take(SPKMGMT_DIRTY_CORNER);
    return m_ulBassCorner;
}

// Returns the live array, not a copy, so a later SetSpeakerSize shows through the pointer.
const ULONG* CEngineSettings::GetSpeakerSizes()
{
    m_SpeakerManagementDirty.Take(SPKMGMT_DIRTY_SIZES);
    return m_aulSpeakerSize;
}

void CEngineSettings::GetSpeakerTrim(const float** ppTrim0, const float** ppTrim1)
{
    m_SpeakerManagementDirty.Take(SPKMGMT_DIRTY_TRIMS);
    *ppTrim0 = m_afTrim0;
    *ppTrim1 = m_afTrim1;
}

ULONG CEngineSettings::GetSpeakerCompensation()
{
    m_SpeakerManagementDirty.Take(SPKMGMT_DIRTY_COMPENSATION);
    return m_ulCompensation;
}

void CEngineSettings::GetDelays(PULONG pulCentre, PULONG pulSide, PULONG pulBack)
{
    m_SpeakerManagementDirty.Take(SPKMGMT_DIRTY_DELAYS);
    *pulCentre = m_aulDelays[0];
    *pulSide = m_aulDelays[1];
    *pulBack = m_aulDelays[2];
}

void CEngineSettings::StoreLevels(const LONG* plLevels)
{
    memcpy(m_alBandLevels, plLevels, sizeof(m_alBandLevels));
}

void CEngineSettings::GetLevels(LONG* plLevels) const
{
    memcpy(plLevels, m_alBandLevels, sizeof(m_alBandLevels));
}

void CEngineSettings::SetForceOn(ULONG ulValue)
{
    m_ulForce = ulValue;
    m_ForceDirty.Mark();
}

ULONG CEngineSettings::GetForceOn(ULONG ulBits)
{
    m_ForceDirty.Take(ulBits);
    return m_ulForce;
}

void CEngineSettings::SetGeometryEnable(ULONG ulValue)
{
    m_ulGeometryOn = ulValue;
    m_GeometryDirty.Mark();
}

ULONG CEngineSettings::GetGeometryEnable(ULONG ulBits)
{
    m_GeometryDirty.Take(ulBits);
    return m_ulGeometryOn;
}

void CEngineSettings::SetChannelLevels(const LONG* plLevels)
{
    memcpy(m_alChannelLevels, plLevels, sizeof(m_alChannelLevels));
    m_ChannelLevelDirty.Mark();
}

ULONG CEngineSettings::GetChannelLevels(const LONG** pplLevels, ULONG ulBits)
{
    // The values are handed out whether or not they changed; the return value is what tells a
    // reader that they did.
    ULONG ulChanged = m_ChannelLevelDirty.Take(ulBits) ? 1 : 0;
    *pplLevels = m_alChannelLevels;
    return ulChanged;
}

// The requested gains stay in m_alEqGain and the whole working row is derived from them anew, so
// repeated calls do not pile up corrections. A positive mean is subtracted: with mean 3, gains of
// 8 and 0 become 5 and -3. A mean of zero or below leaves the row as requested.
void CEngineSettings::SetBandGain(ULONG ulChannel, ULONG ulBand, LONG lGain)
{
    LONG* plRow = m_alEqGain[ulChannel];
    plRow[ulBand] = lGain;
    // 64-bit, so large gains cannot overflow the sum. The division drops the fraction: a positive
    // sum smaller than EQ_BANDS gives mean 0 and no shift.
    LONGLONG llSum = 0;
    for (ULONG i = 0; i < EQ_BANDS; i++)
    {
        llSum += plRow[i];
    }
    LONGLONG llMean = llSum / EQ_BANDS;
    for (ULONG i = 0; i < EQ_BANDS; i++)
    {
        m_alEqWorking[ulChannel][i] = llMean > 0 ? static_cast<LONG>(plRow[i] - llMean) : plRow[i];
    }
}

ULONG CEngineSettings::TakeEqualizerDirty(ULONG ulMask)
{
    return m_EqualizerDirty.TakeBits(ulMask);
}
