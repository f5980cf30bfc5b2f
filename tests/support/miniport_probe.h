// The one test-only view of CMainMiniport: what tests look at that no control program or port can ask for.
// Tests name here what they read instead of reaching into the miniport's members; what a control program
// can set or read goes through the filters' automation tables (pcsim::Property) instead.
//
// The accessors that return a reference are for the tests that stand in for a part of the driver: a
// miniport built without its Init (the test sets what the Init would have), a test engine in the engine's
// place, a test stream that clears its open flag as the real stream's destruction does.
#pragma once

#include "CaptureProcessorObject.h"
#include "LoopbackSource.h"
#include "MainMiniportObject.h"

class MiniportProbe
{
  public:
    explicit MiniportProbe(CMainMiniport* pMiniport) : m_p(pMiniport) {}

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
    // The output chain towards the device is open; the capture pin has its one stream; the streams of
    // both filters that removal waits for, and the event it waits on.
    bool OutputOpen() const { return m_p->m_bOutputOpen != 0; }
    bool CaptureStreamOpen() const { return m_p->m_bCaptureStreamOpen != 0; }
    LONG OpenStreams() const { return m_p->m_lOpenStreams; }
    PKEVENT NoStreamEvent() const { return &m_p->m_NoStreamEvent; }

    // The objects the miniport built at its start: the mixer controls, the filters' tables, the voice effect
    // (null when the device has none) and the voice recorders (record, playback, mixture).
    CMixerControl* MixerControls() const { return m_p->m_pMixerControls; }
    const FILTER_TABLES& Wave() const { return m_p->m_Wave; }
    const FILTER_TABLES& Topology() const { return m_p->m_Topology; }
    IProcessingNode* Tarvel() const { return m_p->m_pTarvel; }
    IProcessingNode* VoiceRecorder(ULONG ulIndex) const { return m_p->m_apVoiceRecorder[ulIndex]; }
    // The head of the mixer control list and where the controls persist, for a test that adds a control.
    CMixerControl** MixerControlList() const { return &m_p->m_pMixerControls; }
    MIXER_PERSISTENCE* MixerPersistence() const { return &m_p->m_MixerPersistence; }
    // The channel volumes the topology's volume controls are bound to.
    IProcessingNode* ChannelVolumes() const { return m_p->m_pChannelVolumes; }

    // How far each filter's Init got and whether the port took its descriptor.
    bool TopologyInitDone() const { return m_p->m_bTopologyInitDone != 0; }
    bool WaveInitDone() const { return m_p->m_bWaveInitDone != 0; }
    bool TopologyDescriptorGiven() const { return m_p->m_bTopologyDescriptorGiven != 0; }
    bool WaveDescriptorGiven() const { return m_p->m_bWaveDescriptorGiven != 0; }
    // The service groups the streams get, the device power state the port last notified.
    PSERVICEGROUP RenderServiceGroup() const { return m_p->m_pRenderServiceGroup; }
    PSERVICEGROUP CaptureServiceGroup() const { return m_p->m_pCaptureServiceGroup; }
    ULONG PowerState() const { return m_p->m_ulPowerState; }
    // The device the miniport talks to, the engine host of the output chain.
    IUsbAudioDevice* UsbAudioDevice() const { return m_p->m_pUsbAudioDevice; }
    CEngineHost* Host() const { return m_p->m_pEngineHost; }

    // Output settings as the start restored them.
    UCHAR CutMsSpeaker() const { return m_p->m_bCutMsSpeaker; }
    bool Restoring() const { return m_p->m_bRestoring != 0; }
    // This miniport's render data ranges (their channel maximum is the device's).
    const KSDATARANGE_AUDIO& RenderRange(ULONG ulIndex) const { return m_p->m_aRenderRanges[ulIndex]; }
    // The S/PDIF information block the start read from the device.
    const UCHAR* SpdifInfo() const { return m_p->m_SpdifInfo; }
    // The feature objects the start created for the device's extended functions (null when not created).
    IHeadphoneVirtualizer* HeadphoneVirtualizer() const { return m_p->m_pHeadphoneVirtualizer; }
    IVirtualSpeaker* VirtualSpeaker() const { return m_p->m_pVirtualSpeaker; }
    // The virtual 3D geometry as last set.
    const VSPEAKER_POSITION& SpeakerPosition(ULONG ulIndex) const { return m_p->m_aSpeakerPosition[ulIndex]; }
    const HEAD_POSITION& HeadPosition() const { return m_p->m_HeadPosition; }

    // What the Init sets, for a miniport built without it and for a test that changes the device's lot.
    AUDIO_FUNCTION_INFO& FunctionInfo() const { return m_p->m_FunctionInfo; }
    SPEAKER_CONFIG_RECORD& SpeakerConfig() const { return m_p->m_SpeakerConfig; }
    UCHAR& SpdifMode() const { return m_p->m_bSpdifMode; }
    UCHAR& SpdifMask() const { return m_p->m_bSpdifMask; }
    ULONG& MaxChannels() const { return m_p->m_ulMaxChannels; }
    UCHAR& NoDigitalWavePin() const { return m_p->m_bNoDigitalWavePin; }
    IAdapterCommon*& AdapterCommon() const { return m_p->m_pAdapterCommon; }
    IOutputStream*& OutputStream() const { return m_p->m_pOutputStream; }
    // The engine and the engine interfaces, for a test engine or effect in their place.
    ISoundEngine*& Engine() const { return m_p->m_pEngine; }
    IGlobalReverb*& GlobalReverb() const { return m_p->m_pGlobalReverb; }
    ISpeakerGeometry*& SpeakerGeometry() const { return m_p->m_pSpeakerGeometry; }
    // The open flags, for a test that opens the engine output or a stream its own way and closes it again.
    void SetEngineRunning(bool bRunning) const { m_p->m_bEngineRunning = bRunning ? 1 : 0; }
    void SetCaptureStreamOpen(bool bOpen) const { m_p->m_bCaptureStreamOpen = bOpen ? 1 : 0; }
    void SetDirectStreamOpen(bool bOpen) const { m_p->m_bDirectStreamOpen = bOpen ? 1 : 0; }

    // The miniport mutex itself, for a test that waits for it as a stream's destruction does.
    PKMUTEX Mutex() const { return &m_p->m_Mutex; }

  private:
    CMainMiniport* m_p;
};
