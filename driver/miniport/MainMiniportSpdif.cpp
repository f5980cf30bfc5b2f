// CMainMiniport: the S/PDIF output mode: which modes the device takes, the stored mode and the setter that
// the private property's S/PDIF item calls. The engine output follows the mode through GetOutputFormat.
#include "MainMiniportObject.h"

#include "MixerControl.h"
#include "TopologyFilterTables.h"

#include "SettingNames.h"
#include "Settings.h"

namespace
{
const ULONG kLineSpdifOut = 12;

// The mode bits that flag word B of the function info marks as supported.
const struct
{
    ULONG ulFlag;
    UCHAR bMode;
} kFlagModes[] = {
    {0x10, SPDIF_MODE_44100}, {0x20, SPDIF_MODE_48000}, {0x40, SPDIF_MODE_96000}, {0x80, SPDIF_MODE_192000}};
const ULONG kExtAc3 = 0x01;
const ULONG kExtDts = 0x20;

// The modes the setter takes.
BOOLEAN IsSpdifMode(ULONG ulMode)
{
    switch (ulMode)
    {
    case SPDIF_MODE_OFF:
    case SPDIF_MODE_48000:
    case SPDIF_MODE_44100:
    case SPDIF_MODE_AC3:
    case SPDIF_MODE_DTS:
    case SPDIF_MODE_96000:
    case SPDIF_MODE_192000:
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

NTSTATUS CMainMiniport::SetSpdifOutput(UCHAR bMode)
{
    PAGED_CODE();
    if (!IsSpdifMode(bMode))
        return STATUS_UNSUCCESSFUL;
    const BOOLEAN bChanged = bMode != m_bSpdifMode;
    m_bSpdifMode = bMode;
    ULONG ulValue = bMode;
    // A mode the registry does not take is not stored; it runs all the same.
    WriteSetting(SETTING_SP_DIGITAL_OUT, &ulValue, sizeof(ulValue));

    // The topology's S/PDIF output switch follows (and through it the chip's): on for every mode but off.
    CMixerControl* pSwitch = nullptr;
    if (NT_SUCCESS(FindNodeByType(m_pMixerControls, CONTROL_SPDIF_OUT, &pSwitch)))
    {
        pSwitch->SetValue(bMode != SPDIF_MODE_OFF ? 1 : 0, -1);
    }
    return bChanged ? ReconfigureOutput() : STATUS_SUCCESS;
}

void CMainMiniport::LoadSpdifOutput()
{
    PAGED_CODE();
    // Byte 1 is the mask of the modes the device does not take; bytes 5 and 9 are 0xFF.
    m_bSpdifMask = 0xFF;
    m_SpdifInfo[3] = 0xFF;
    m_SpdifInfo[7] = 0xFF;
    if (!m_pUsbAudioDevice)
    {
        return;
    }
    AUDIO_FUNCTION_INFO FunctionInfo = {};
    if (NT_SUCCESS(m_pUsbAudioDevice->GetFunctionInfo(m_ulFunction, &FunctionInfo)))
    {
        for (const auto& f : kFlagModes)
        {
            if (FunctionInfo.FlagWordB & f.ulFlag)
            {
                m_bSpdifMask &= static_cast<UCHAR>(~f.bMode);
            }
        }
        if (FunctionInfo.ExtendedFunctionMask & kExtAc3)
        {
            m_bSpdifMask &= static_cast<UCHAR>(~SPDIF_MODE_AC3);
        }
        if (FunctionInfo.ExtendedFunctionMask & kExtDts)
        {
            m_bSpdifMask &= static_cast<UCHAR>(~SPDIF_MODE_DTS);
        }
    }
    ULONG ulMode =
        m_pUsbAudioDevice->IsLineEnabled(m_ulFunction, kLineSpdifOut) ? SPDIF_MODE_48000 : SPDIF_MODE_OFF;
    const ULONG ulPreset = ulMode;
    ReadSetting(SETTING_SP_DIGITAL_OUT, &ulMode, sizeof(ulMode));
    // A stored mode the setter would refuse is not kept: the preset stands.
    if (!IsSpdifMode(ulMode))
        ulMode = ulPreset;
    m_bSpdifMode = static_cast<UCHAR>(ulMode);
    SetSpdifOutput(m_bSpdifMode);
}
