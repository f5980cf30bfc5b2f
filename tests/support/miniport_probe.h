// The one test-only view of CMainMiniport: what tests look at that no control program or port can ask for.
// Tests name here what they read instead of reaching into the miniport's members; what a control program
// can set or read goes through the filters' automation tables (pcsim::Property) instead.
#pragma once

#include "CaptureProcessorObject.h"
#include "LoopbackSource.h"
#include "MainMiniportObject.h"

class MiniportProbe
{
  public:
    explicit MiniportProbe(const CMainMiniport* pMiniport) : m_p(pMiniport) {}

    CCaptureProcessor* CaptureProcessor() const
    {
        return static_cast<CCaptureProcessor*>(m_p->m_pCaptureProcessor);
    }
    // The loop-back record source the capture processor registered with the miniport.
    CLoopbackSource* Loopback() const { return static_cast<CLoopbackSource*>(m_p->m_pLoopback); }
    // The record selector's input is the engine's output (the wave input or the stereo mix).
    bool LoopbackSelected() const { return m_p->m_bLoopbackSelected != 0; }
    // The driver mixes the playback into the microphone itself (a selector that cannot).
    bool LoopbackMix() const { return m_p->m_bLoopbackMix != 0; }
    // The input-monitoring client while the record source is monitored.
    CCaptureClient* MonitorClient() const { return m_p->m_pMonitorClient; }

    // The engine runs while render streams are open; how many are; whether the pass-through pin is open.
    bool EngineRunning() const { return m_p->m_bEngineRunning != 0; }
    LONG RenderStreams() const { return m_p->m_lRenderStreams; }
    bool DirectStreamOpen() const { return m_p->m_bDirectStreamOpen != 0; }

    // The objects the miniport built at its start: the mixer controls, the filters' tables, the voice effect
    // (null when the device has none) and the voice recorders (record, playback, mixture).
    CMixerControl* MixerControls() const { return m_p->m_pMixerControls; }
    const FILTER_TABLES& Wave() const { return m_p->m_Wave; }
    const FILTER_TABLES& Topology() const { return m_p->m_Topology; }
    IProcessingNode* Tarvel() const { return m_p->m_pTarvel; }
    IProcessingNode* VoiceRecorder(ULONG ulIndex) const { return m_p->m_apVoiceRecorder[ulIndex]; }

  private:
    const CMainMiniport* m_p;
};
