// CMainMiniport: the one miniport of the audio function. It serves the topology filter and the wave filter,
// owns the sound engine, its host and the output stream towards front end 0, creates the streams and keeps
// the device's settings.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "AdapterCommon.h"
#include "AdapterExtension.h"
#include "DriverSettingsProperty.h"
#include "EngineFeatures.h"
#include "ISoundEngine.h"
#include "MainMiniport.h"
#include "MiniportOwners.h"
#include "MiniportStreams.h"
#include "MixerControl.h"
#include "OutputChain.h"
#include "PoolTag.h"

class CEngineHost;
class CCaptureClient;
struct ICaptureProcessor;
struct TOPOLOGY_CONTROL_ROW;

#define MAIN_MINIPORT_POOL_TAG PoolTag("PcCr")
#define DESCRIPTOR_POOL_TAG PoolTag("Wdm ")
#define PIN_LIST_POOL_TAG PoolTag("TOPO")

// Wave pin kinds.
enum : ULONG
{
    WAVE_PIN_CAPTURE = 0,
    WAVE_PIN_CAPTURE_BRIDGE = 1,
    WAVE_PIN_RENDER = 2,
    WAVE_PIN_RENDER_BRIDGE = 3,
    WAVE_PIN_DIGITAL = 4,
    WAVE_PIN_DIGITAL_BRIDGE = 5,
    WAVE_PIN_KINDS = 6,
};

// Topology pin kinds the adapter connects.
enum : ULONG
{
    TOPOLOGY_PIN_WAVE_RENDER = 0,
    TOPOLOGY_PIN_SPEAKER = 13,
    TOPOLOGY_PIN_WAVE_CAPTURE = 14,
    TOPOLOGY_PIN_WAVE_DIGITAL = 12,
    TOPOLOGY_PIN_SPDIF_OUT = 15,
};

// S/PDIF output modes.
enum : UCHAR
{
    SPDIF_MODE_OFF = 0,
    SPDIF_MODE_48000 = 1,
    SPDIF_MODE_44100 = 2,
    SPDIF_MODE_AC3 = 16,
    SPDIF_MODE_DTS = 32,
    SPDIF_MODE_96000 = 64,
    SPDIF_MODE_192000 = 128,
};

// A {kind, id} list entry of the pin and node lists.
struct KIND_ENTRY
{
    ULONG ulKind;
    ULONG ulId;
};

// A filter's descriptor with room for its arrays and its {kind, id} list.
struct FILTER_TABLES
{
    PCFILTER_DESCRIPTOR* pDescriptor;
    PCPIN_DESCRIPTOR* pPins;
    PCNODE_DESCRIPTOR* pNodes;
    PCCONNECTION_DESCRIPTOR* pConnections;
    KIND_ENTRY* pPinList;  // one entry per pin
    KIND_ENTRY* pNodeList; // the wave filter's: one entry per node
    ULONG ulPinCount;
};

// A node registered for the private property set.
struct PRIVATE_NODE_ENTRY
{
    PRIVATE_NODE_ENTRY* pNext;
    ULONG ulId;
    IProcessingNode* pNode; // one reference
};

#pragma pack(push, 1)
struct SPEAKER_CONFIG_RECORD
{
    ULONG ListenerMode;
    ULONG SpeakerConfig;
    UCHAR CenterBassXchg;
    UCHAR FrontRearXchg;
    UCHAR Reserved;
    UCHAR HeadphonesAsRear;
};
#pragma pack(pop)
static_assert(sizeof(SPEAKER_CONFIG_RECORD) == 12, "the speaker configuration record is 12 bytes");

struct GLOBAL_REVERB_SETTING
{
    LONG lEnvironment;
    LONG lRoomSize;
};
static_assert(sizeof(GLOBAL_REVERB_SETTING) == 8, "GlobalReverb is 8 bytes");

#define EQ_BANDS 10

class CMainMiniport;

// The render streams' owner: the main miniport seen through IRenderStreamOwner.
class CMainMiniportOwner : public IRenderStreamOwner
{
  public:
    CMainMiniport* m_pMiniport = nullptr;

    ULONG OwnerAddRef() override;
    ULONG OwnerRelease() override;
    NTSTATUS ValidateFormat(PKSDATAFORMAT pFormat) override;
    ISoundEngine* SoundEngine() override;
    BOOL EngineRunning() override;
    IEngineHost* EngineHost() override;
    PKMUTEX Mutex() override;
    void CloseEngineOutput() override;
    void StreamClosed() override;
    NTSTATUS StartEngineOutput() override;
    IGlobalReverb* GlobalReverb() override;
};

class CMainMiniport : public IMiniportWaveCyclic,
                      public IMiniportTopology,
                      public IMiniportPrivate,
                      public IPowerNotify,
                      public ICaptureStreamOwner,
                      public IDirectStreamOwner,
                      public IEngineHostOwner,
                      public IOutputConverterOwner,
                      public IEngineOutputOwner,
                      public ICaptureProcessorOwner,
                      public ICaptureClientOwner,
                      public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CMainMiniport(PUNKNOWN pUnknownOuter);
    ~CMainMiniport() override;

    // False when the engine host could not be made.
    BOOLEAN IsConstructed() const { return m_pEngineHost != nullptr; }

    // IMiniport (both filters)
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* ppDescription) override;
    NTSTATUS DataRangeIntersection(ULONG ulPinId, PKSDATARANGE pClientRange, PKSDATARANGE pOwnRange,
                                   ULONG ulOutputLength, PVOID pResultantFormat,
                                   PULONG pulResultantFormatLength) override;
    // IMiniportWaveCyclic
    NTSTATUS Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTWAVECYCLIC pPort) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* ppStream, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType,
                       ULONG ulPin, BOOLEAN bCapture, PKSDATAFORMAT pDataFormat, PDMACHANNEL* ppDmaChannel,
                       PSERVICEGROUP* ppServiceGroup) override;
    // IMiniportTopology
    NTSTATUS Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTTOPOLOGY pPort) override
    {
        return InitTopology(pUnknownAdapter, pResourceList, pPort);
    }
    // IMiniportPrivate
    NTSTATUS GetConnectionPins(PULONG pulWaveRender, PULONG pulWaveCapture, PULONG pulWaveDigital,
                               PULONG pulTopologyRender, PULONG pulTopologyCapture,
                               PULONG pulTopologyDigital) override;
    NTSTATUS RegisterNode(ULONG ulId, IProcessingNode* pNode, ULONG ulRoute) override;
    NTSTATUS GetSoundEngine(ISoundEngine** ppEngine) override;
    NTSTATUS WaitForStreamsClosed() override;
    // IPowerNotify
    void PowerChangeNotify(POWER_STATE NewState) override;

    NTSTATUS InitTopology(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTTOPOLOGY pPort);

    // For the streams and the output chain.
    void StreamOpened();
    void StreamClosed() override;
    NTSTATUS ValidateFormat(BOOLEAN bCapture, PKSDATAFORMAT pDataFormat,
                            PWAVEFORMATEX* ppWaveFormat) override;
    void GetOutputFormat(PWAVEFORMATEX pFormat, PULONG pulSpeakerConfig) override;
    NTSTATUS OpenEngineOutput();
    // Starts the engine output when it is not running (a render stream's RUN after a failed start).
    NTSTATUS StartEngineOutput();
    void CloseEngineOutput();
    NTSTATUS ReconfigureOutput();
    NTSTATUS NewInternalRenderStream(PVOID* ppStream, PDMACHANNEL* ppDmaChannel, PWAVEFORMATEX pFormat,
                                     ULONG ulNoStream) override;

    // The miniport mutex. Configuration paths (PASSIVE_LEVEL) wait for it (LockConfiguration, or m_Mutex
    // directly); the DPC paths only try it with TryLockFromDpc, which fails while any path holds it, also
    // when the DPC interrupted the very thread that holds it (the mutex itself would let its owner's
    // context in).
    void LockConfiguration() override;
    // The same, unless pGiveUp is signalled first (FALSE: the mutex is not held).
    BOOLEAN LockConfigurationUnless(PKEVENT pGiveUp) override;
    void UnlockConfiguration() override;
    BOOLEAN TryLockFromDpc() override;
    void UnlockFromDpc() override;

    // The owner interfaces of the streams, the engine host and the capture side (MiniportOwners.h); the
    // mutex, the format check, the open-stream count and the node registration above serve them too.
    ULONG OwnerAddRef() override;
    ULONG OwnerRelease() override;
    void NotifyCaptureService() override;
    void NotifyRenderService() override;
    ICaptureProcessor* CaptureProcessor() override;
    void CaptureStreamClosed() override;
    STREAM_POWER_HOOK& DirectStreamPower() override;
    void DirectStreamClosed() override;
    void SetOutputOpen(UCHAR bOpen) override;
    UCHAR OutputOpen() override;
    BOOL EngineRunning() override;
    ISoundEngine* Engine() override;
    IOutputStream* OutputStream() override;
    IOutputConverterOwner* ConverterOwner() override;
    PVOID Loopback() override;
    void SetLoopback(PVOID pLoopback) override;
    UCHAR LoopbackMix() override;
    IProcessingNode* VoiceChanger() override;
    IUsbAudioDevice* UsbAudioDevice() override;
    CMainMiniportOwner m_RenderStreamOwner;

    // The speaker configuration: get (1), set (2). Set stores and persists (unless restoring) and
    // reconfigures the running output.
    NTSTATUS SetSpeakerConfig(ULONG ulOperation, SPEAKER_CONFIG_RECORD* pRecord);
    // The S/PDIF output mode (0 off, 1, 2, 16 AC-3, 32 DTS, 64, 128): stored, persisted as "SpDigitalOut",
    // the chip's S/PDIF switch set, and the running output reconfigured when it changed. Other modes:
    // STATUS_UNSUCCESSFUL. LoadSpdifOutput (the last step of the restore) finds the device's modes and the
    // stored mode and applies it.
    NTSTATUS SetSpdifOutput(UCHAR bMode);
    void LoadSpdifOutput();

    // KSPROPSETID_DriverSettings. Each handler checks the item's id and its minimum size, then answers from
    // the members below; the routed ids go to the nodes registered for them.
    static NTSTATUS PropertyDeviceInfo(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertySpdifOutput(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertySpeakerConfig(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyApplySpeakerConfig(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyCapabilities(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyPanelOptions(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyPeakLevels(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyMultiStreaming(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyOutputRouting(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyUserValue(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyVoiceRecorder(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyVersionInfo(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS RoutePrivateProperty(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyReverb(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyEqualizer(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyVirtual3d(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyKaraoke(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyMatrixDecoder(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHeadphoneVirtualizer(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyVirtualSpeaker(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyBassManagement(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyLevelMeter(PPCPROPERTY_REQUEST pRequest);

    // The configuration check of the apply item (op 256 of SetSpeakerConfig): whether the device's lines
    // and the disable bits allow the record.
    NTSTATUS CheckSpeakerConfig(const SPEAKER_CONFIG_RECORD& Record);
    // The eight output positions' source channels from the exchange flags.
    void BuildChannelMap(ULONG aulMap[8]) const;

    // Effect bodies: op SETTING_READ (get) or SETTING_WRITE (set) on the item's record.
    NTSTATUS SetGlobalReverb(ULONG ulOperation, REVERB_RECORD* pRecord);
    NTSTATUS SetEqualizer(ULONG ulOperation, EQUALIZER_RECORD* pRecord);
    NTSTATUS SetVirtual3d(ULONG ulOperation, VIRTUAL_3D_RECORD* pRecord);
    NTSTATUS SetKaraoke(ULONG ulOperation, KARAOKE_RECORD* pRecord);
    NTSTATUS SetMatrixDecoder(ULONG ulOperation, MatrixDecoderParams* pRecord);
    NTSTATUS SetHeadphoneVirtualizer(ULONG ulOperation, VIRTUALIZER_RECORD* pRecord);
    NTSTATUS SetVirtualSpeaker(ULONG ulOperation, VIRTUALIZER_RECORD* pRecord);
    NTSTATUS SetBassManagement(ULONG ulOperation, BASS_MANAGEMENT_RECORD* pRecord);
    NTSTATUS SetLevelMeter(ULONG ulOperation, LEVEL_METER_RECORD* pRecord);
    // Restores of the start.
    void ApplyGlobalReverbPreset();
    void RestoreVirtual3d();
    void RestoreKaraoke();
    void RestoreMatrixDecoder();
    void RestoreVirtualizers();

    // Selector slots of the items 9, 10 and 16, the stored voice-recorder block and the version item.
    EQUALIZER_RECORD m_EqualizerSelector;
    VIRTUAL_3D_RECORD m_Virtual3dSelector;
    KARAOKE_RECORD m_KaraokeSelector;
    UCHAR m_abRecorderSelector[528];
    ULONG m_ulVersionItem;
    // Virtual 3D geometry, karaoke, matrix decoder and the virtualisers as last set.
    VSPEAKER_POSITION m_aSpeakerPosition[8];
    HEAD_POSITION m_HeadPosition;
    ULONG m_ulGeometryEnable;
    float m_fReferenceDistance;
    UCHAR m_bKaraoke;
    UCHAR m_bKeyShift;
    UCHAR m_bVocalCancel;
    LONG m_lKeyShiftLevel;
    LONG m_lVocalCancelLevel;
    MatrixDecoderParams m_MatrixDecoderParams;
    UCHAR m_bHeadphoneVirtualizer;
    ULONG m_ulHeadphoneRoom;
    UCHAR m_bVirtualSpeaker;
    ULONG m_ulVirtualSpeakerMode;

    PDEVICE_OBJECT DeviceObject() const;
    IEngineHost* EngineHost() const override;

    // Members that the streams, the engine host and the capture side read or write directly.
    ULONG m_ulFunction;
    IPortTopology* m_pTopologyPort;
    FILTER_TABLES m_Topology;
    BOOLEAN m_bHideCenterBass;
    UCHAR m_bSpdifMode;
    UCHAR m_bSpdifMask;
    UCHAR m_SpdifInfo[10];
    IUsbAudioDevice* m_pUsbAudioDevice;
    IAdapterCommon* m_pAdapterCommon;
    IPortWaveCyclic* m_pPort;
    FILTER_TABLES m_Wave;
    KSDATARANGE_AUDIO m_aRenderRanges[2]; // this miniport's copy: the channel maximum is per device
    PKSDATARANGE m_apRenderRanges[2];
    PRIVATE_NODE_ENTRY* m_pPrivateNodes;
    ULONG m_ulBassManagement;
    ULONG m_ulBassCornerFrequency;
    LONG m_lBassBasedBLevel;
    UCHAR m_bCaptureStreamOpen;
    UCHAR m_bOutputOpen;
    UCHAR m_bDirectStreamOpen;
    UCHAR m_bRestoring;
    UCHAR m_bCutMsSpeaker;
    UCHAR m_bNo3dNode;
    UCHAR m_bPlainRenderPath;
    UCHAR m_bNoSpeakerGeometry;
    UCHAR m_bDisableCommSpk;
    UCHAR m_bDisableSonviaSpk;
    KMUTEX m_Mutex;
    ULONG m_ulPowerState;
    ULONG m_ulChannelConfig;
    LONG m_lStereoGeometry;
    LONG m_lRenderStreams;
    ULONG m_ulMmx;
    CEngineHost* m_pEngineHost;
    ISoundEngine* m_pEngine;
    IGlobalReverb* m_pGlobalReverb;
    IEngineStreamState* m_pEngineStreamState;
    GLOBAL_REVERB_SETTING m_GlobalReverb;
    PSERVICEGROUP m_pRenderServiceGroup;
    PSERVICEGROUP m_pCaptureServiceGroup;
    SPEAKER_CONFIG_RECORD m_SpeakerConfig;
    IOutputStream* m_pOutputStream;
    ICaptureProcessor* m_pCaptureProcessor; // one reference
    STREAM_POWER_HOOK m_DirectStreamPower;  // the open pass-through stream's, or none; under m_Mutex
    PVOID m_pLoopback;                      // set by the capture processor's Init
    IEqualizer* m_pEqualizer;
    ISpeakerGeometry* m_pSpeakerGeometry;
    IKaraoke* m_pKaraoke;
    IMatrixDecoder* m_pMatrixDecoder;
    IHeadphoneVirtualizer* m_pHeadphoneVirtualizer;
    IVirtualSpeaker* m_pVirtualSpeaker;
    LONG m_alEqGain[EQ_BANDS];
    AUDIO_FUNCTION_INFO m_FunctionInfo;
    IProcessingNode* m_apVoiceRecorder[3]; // record, playback, mixture; null when switched off
    ULONG m_ulDual2D;
    ULONG m_ulMuteSubwoofer;
    ULONG m_ulHeadphoneLRXchg;
    ULONG m_ulSideRearXchg;
    ULONG m_ulHeadphoneMuteRear;
    UCHAR m_bEqEnable;
    UCHAR m_bNoDigitalWavePin;
    UCHAR m_bWaveInitDone;
    UCHAR m_bWaveDescriptorGiven;
    UCHAR m_bTopologyInitDone;
    UCHAR m_bTopologyDescriptorGiven;
    UCHAR m_bLoopbackMix;
    ULONG m_ulMaxChannels;
    ULONG m_ulBassEnhancement;
    KEVENT m_NoStreamEvent;
    volatile LONG m_lOpenStreams;
    ULONG m_bEngineRunning;
    UCHAR m_bLoopbackSelected;

    // The topology's mixer controls (one per node, and the node-less S/PDIF output switch), where they
    // persist, and the input-monitoring client.
    CMixerControl* m_pMixerControls;
    MIXER_PERSISTENCE m_MixerPersistence;
    CCaptureClient* m_pMonitorClient;

    // The record source (the MUX input kind, 1 to 10): stored, the loop-back flags and the loop-back source
    // follow, and the input monitoring with them.
    NTSTATUS SetRecordSource(ULONG ulKind);
    // Opens the monitoring client while the record source is an analogue input (1 to 6) whose monitoring
    // switch is on, and closes it otherwise.
    void UpdateInputMonitor();
    BOOLEAN MuxHasInput(ULONG ulKind) const;
    NTSTATUS BindMixerControl(ULONG ulType, IProcessingNode* pNode);

    // The feature objects (one reference each, null when not created): channel volumes, upmix settings,
    // speaker management and the voice changer.
    IProcessingNode* m_pChannelVolumes;
    IProcessingNode* m_pUpmixSettings;
    IProcessingNode* m_pSpeakerManagement;
    IProcessingNode* m_pTarvel;

    // The filter descriptors, from the function info, the switches and the flags above.
    NTSTATUS BuildTopologyDescriptor();
    NTSTATUS BuildWaveDescriptor();
    static void FreeFilterTables(FILTER_TABLES* pTables);
    ULONG WavePinKind(ULONG ulPinId) const;
    ULONG FindPin(const FILTER_TABLES& Tables, ULONG ulKind) const;

  private:
    NTSTATUS ReadSetting(PCWSTR pwszName, PVOID pData, ULONG ulSize);
    NTSTATUS WriteSetting(PCWSTR pwszName, PVOID pData, ULONG ulSize);
    void RestoreSettings();
    // The steps of the wave Init, in order; each that returns a status ends the Init when it fails.
    void ReadOutputSettings();
    NTSTATUS CreateEngine();
    void ConfigureEngine(ULONG ulExtendedFunctionMask);
    void QueryEngineFeatures(ULONG ulExtendedFunctionMask);
    NTSTATUS CreateCaptureProcessor();
    void RestoreRecordSource();
    void ReleaseWaveInit();
    void ReleaseEngineInterfaces();
    NTSTATUS CreateTopologyControl(const TOPOLOGY_CONTROL_ROW& Row, LONG lNodeId, CMixerControl*** pppTail);
    void DestroyTopology();
    void CreateFeatureObjects(ULONG ulExtendedFunctionMask);
    void ReleaseFeatureObjects();
};

// Its non-delegating unknown with one reference in *ppUnknown.
NTSTATUS NewMainMiniport(PUNKNOWN* ppUnknown, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType);
