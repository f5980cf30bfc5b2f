// The wave filter's descriptor from the miniport's switches (the tables are in WaveDescriptor.cpp), and the
// release of a filter's tables. The topology filter's builder is in TopologyDescriptor.cpp.
#include "MainMiniportObject.h"

#include "OsClass.h"
#include "SettingNames.h"
#include "WaveDescriptor.h"

namespace
{

// "ControlFlags" bits.
const ULONG kControlNo3dNode = 0x01;
const ULONG kControlPlainRenderPath = 0x02;
const ULONG kControlNoSpeakerGeometry = 0x04;

} // namespace

void CMainMiniport::FreeFilterTables(FILTER_TABLES* pTables)
{
    PVOID apBlocks[] = {pTables->pDescriptor,  pTables->pPins,    pTables->pNodes,
                        pTables->pConnections, pTables->pPinList, pTables->pNodeList};
    for (PVOID p : apBlocks)
    {
        if (p)
        {
            ExFreePool(p);
        }
    }
    RtlZeroMemory(pTables, sizeof(*pTables));
}

NTSTATUS CMainMiniport::BuildWaveDescriptor()
{
    PAGED_CODE();
    ULONG ulControlFlags = 0;
    ReadSetting(SETTING_CONTROL_FLAGS, &ulControlFlags, sizeof(ulControlFlags));
    m_bNo3dNode = (ulControlFlags & kControlNo3dNode) ? 1 : 0;
    m_bPlainRenderPath = (ulControlFlags & kControlPlainRenderPath) ? 1 : 0;
    m_bNoSpeakerGeometry = (ulControlFlags & kControlNoSpeakerGeometry) ? 1 : 0;
    if ((m_bDisableSonviaSpk & 0x02) && !(m_bDisableSonviaSpk & 0x10))
    {
        m_SpeakerConfig.SpeakerConfig = 20;
    }

    // This miniport's own render ranges: the channel maximum is the device's.
    m_aRenderRanges[0] = WaveRenderRange(KSDATAFORMAT_SPECIFIER_DSOUND, m_ulMaxChannels);
    m_aRenderRanges[1] = WaveRenderRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, m_ulMaxChannels);
    m_apRenderRanges[0] = PKSDATARANGE(&m_aRenderRanges[0]);
    m_apRenderRanges[1] = PKSDATARANGE(&m_aRenderRanges[1]);

    WAVE_SWITCHES Switches = {};
    Switches.bHasCapture = m_FunctionInfo.HasCapture != 0;
    Switches.bPlain = GetOsClass() == 5 || m_bPlainRenderPath;
    Switches.bNo3dNode = m_bNo3dNode;
    Switches.bNoDigital = m_bNoDigitalWavePin;
    return BuildWaveTables(Switches, m_apRenderRanges, &m_Wave);
}
