// The software 3D audio engine object.
#pragma once

#include <atomic>

#include "CpuInfo.h"
#include "EngineBuffer.h"
#include "EngineFeatures.h"
#include "EngineObject.h"
#include "EngineSettings.h"
#include "ISoundEngine.h"

class COutputMixer;
struct MIX_KERNELS;
class CMixBus;
class CListenerEnvironment;
class CListener3D;
class CUpmixSource;
class CStereoSource;
class CFilterTableLoader;
class CSoundEngine;

// The engine's own output port: its first interface, not reachable by QueryInterface.
struct IEngineOutputPort : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenOutputStream(ULONG ulKind, IAudioStream** ppStream,
                                                       IUnknown* pMixer, const WAVEFORMATEX* pFormat,
                                                       ULONG ulWord) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
};

// Handshake constants of the version report.
inline constexpr ULONG kEngineVersionKey = 0x33445648;    // word 0 of the caller's record
inline constexpr ULONG kEngineVersionMarker = 0x4B4F4B48; // stored when the key matched

// Option bits of the engine (capability word 7).
enum : ULONG
{
    ENGINE_OPTION_NO_2D = 0x1,         // no 2D voices: the 3D limit is the whole limit
    ENGINE_OPTION_NO_3D = 0x2,         // no 3D voices
    ENGINE_OPTION_NO_2D_RESERVE = 0x4, // no reserve slots in the 2D voice table
    ENGINE_OPTION_NO_3D_RESERVE = 0x8, // no reserve slots in the 3D voice table
    ENGINE_OPTION_PERCENTAGE = 0x10,   // voice limits scaled by a percentage
    ENGINE_OPTION_DEFERRED = 0x20,     // Start leaves Configure to a later call
    ENGINE_OPTION_DUAL_2D = 0x80,      // the Dual2D switch is on
    ENGINE_OPTION_STEAL_2D = 0x100,    // 2D buffers may take a voice from another
};

// Upper bound of blocks rendered in one pass (a sink that always reports room cannot hold the DPC).
inline constexpr ULONG kMaxBlocksPerPass = 64;

// IUnknown slots of the engine's feature parts, forwarded to the engine's outer unknown.
#define DECLARE_ENGINE_PART_UNKNOWN                                                                          \
    CSoundEngine* m_pEngine = nullptr;                                                                       \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override;                              \
    ULONG STDMETHODCALLTYPE AddRef() override;                                                               \
    ULONG STDMETHODCALLTYPE Release() override;

class CSoundEngine : public ISoundEngine, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    explicit CSoundEngine(IUnknown* pOuter);
    ~CSoundEngine() override;

    HRESULT Init(IEngineHost* pHost);
    // Reads the filter-table file once (PASSIVE_LEVEL).
    void LoadFilterTables();
    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // ISoundEngine
    HRESULT STDMETHODCALLTYPE Start(ULONG ulDeviceRate, ULONG ulSpeakerConfig) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Initialize(ULONG ulMax2DVoices, ULONG ulMax3DVoices, ULONG ulNo2D,
                                         ULONG ulPercentage, ULONG ulCallerWord, ULONG ulDual2D,
                                         ULONG ulSteal2D, ULONG ulMaxSourceRate, ULONG ulDeviceRate,
                                         ULONG ulLatencyMs) override;
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                                const WAVEFORMATEX* pFormat, ULONG ul3D, ULONG ulDeferred,
                                                IUnknown* pOuter) override;
    HRESULT STDMETHODCALLTYPE Process() override;
    HRESULT STDMETHODCALLTYPE SetSpeakerConfig(ULONG ulSpeakerConfig) override;
    HRESULT STDMETHODCALLTYPE SetDeviceRate(ULONG ulSpeakerConfig, ULONG ulRate) override;
    HRESULT STDMETHODCALLTYPE SetChannelLevels(const LONG* plLevels) override;
    HRESULT STDMETHODCALLTYPE SetChannelMap(const ULONG* pulMap) override;
    HRESULT STDMETHODCALLTYPE Reserved10() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetBassManagement(ULONG ulMode, ULONG ulSecond) override;
    HRESULT STDMETHODCALLTYPE SetBassCornerFrequency(ULONG ulHz) override;
    HRESULT STDMETHODCALLTYPE Reserved13() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CreateStereoSource(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                                 const WAVEFORMATEX* pFormat, IUnknown* pIgnored) override;
    HRESULT STDMETHODCALLTYPE GetPeakLevels(SHORT* psLevels, ULONG ulCount) override;
    HRESULT STDMETHODCALLTYPE SetMaxChannels(ULONG ulCount) override;
    HRESULT STDMETHODCALLTYPE CreateVoiceEffect(CVoiceEffect** ppEffect) override;
    HRESULT STDMETHODCALLTYPE SetDual2D(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetDual2DParams(ULONG ulOn, ULONG ulBalance, ULONG ulCentre) override;
    HRESULT STDMETHODCALLTYPE SetGainLimit(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetOutputFormat(ULONG ulCode) override;
    HRESULT STDMETHODCALLTYPE EnableLevelMeter(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE GetLevelMeter(LONG* plLevels) override;
    HRESULT STDMETHODCALLTYPE SetSilenceChannel5(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetSpeakerProcessingBypass(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE CreateMultichannelBuffer(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                                       const WAVEFORMATEX* pFormat,
                                                       IUnknown* pIgnored) override;
    HRESULT STDMETHODCALLTYPE SetDither(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE GetEngineInfo(EngineInfoRecord* pInfo) override;
    HRESULT STDMETHODCALLTYPE SetDolbyBoost(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetDolbyDownmix(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetDownmixFlags(ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE SetHighRatePassThrough(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetSourceScale(float fScale) override;

    // Lifecycle and graph.
    HRESULT SetupStream(ULONG ulDeviceRate, ULONG ulSpeakerConfig);
    void ReleaseStream();
    HRESULT Configure();
    void Teardown();
    HRESULT ChangeSpeakerConfig(ULONG ulSpeakerConfig);
    // Frames of one block at the device rate that the output can take now; 0 stops the pass.
    ULONG FramesWanted(ULONG ulBlockFrames);
    void RenderBlock();
    // RenderBlock inside its save of the AVX state (or without one).
    void RenderBlockInSave();
    // Links a source node into the bus's stage for a rate; the link becomes the source's sink.
    HRESULT Link(CMixBus* pBus, IAudioNode* pSource, ULONG ulRate, ULONG ulImmediate, ULONG ulLate,
                 ULONG ulInteger = 0);
    // A buffer's environment send into the environment bus (an immediate link, under the render lock).
    HRESULT RegisterEnvironmentSend(IAudioNode* pSend, ULONG ulRate, ULONG ulInteger);
    HRESULT OpenOutputStream(ULONG ulKind, IAudioStream** ppStream, IUnknown* pMixer,
                             const WAVEFORMATEX* pFormat, ULONG ulWord);
    HRESULT RebuildOnce();
    void SyncVoicePosition(IAudioStream* pVoice);

    // Stop count: a pass renders nothing while it is raised (buffers bracket voice start and stop).
    void RaiseStopCount() { InterlockedIncrement(&m_lStopCount); }
    void LowerStopCount() { InterlockedDecrement(&m_lStopCount); }
    LONG StopCount() { return InterlockedCompareExchange(&m_lStopCount, 0, 0); }

    // Environment and listeners.
    HRESULT SetEnvironmentModel(ULONG ulModel);
    HRESULT SelectEax1Model() { return SelectModel(ENV_MODEL_EAX1); }
    HRESULT SelectEax2Model() { return SelectModel(ENV_MODEL_EAX2); }
    HRESULT SelectI3DL2Model() { return SelectModel(ENV_MODEL_I3DL2); }
    CListenerEnvironment* ListenerEnvironmentFor(ULONG ulModel);
    HRESULT ApplyGlobalEnvironment();
    ULONG AddListener(ULONG ulId);
    CListener3D* FindListener(ULONG ulId);
    ULONG RemoveListener(ULONG ulId);
    // Re-runs the 3D update of every 3D buffer bound to a listener (under the render lock).
    void UpdateListenerBuffers(ULONG ulId);
    // Pending 3D updates (render lock held): a buffer is marked once whatever number of sets came before;
    // clearing a buffer that is not marked does nothing.
    void Mark3DPending(CEngineBuffer* pBuffer);
    void Clear3DPending(CEngineBuffer* pBuffer);
    // Runs every pending 3D update: inside the caller's floating-point save and render lock (the pass), or
    // taking both (a control path that reads the 3D values of other buffers).
    void RunPending3DLocked();
    void RunPending3D();
    ULONG ListenerCount() const { return m_ulListenerCount; }
    void LockRender() { m_RenderLock.Acquire(); }
    void UnlockRender() { m_RenderLock.Release(); }
    // The word that only the engine-control set stores and returns.
    ULONG ControlWord() const { return m_ulControlWord; }
    void SetControlWord(ULONG ulWord) { m_ulControlWord = ulWord; }
    void Add3DBuffer();
    void Remove3DBuffer();

    // Version report.
    void SetVersionKey(const EngineVersionRecord* pRecord);
    HRESULT GetVersionRecord(EngineVersionRecord* pRecord);
    static ULONG ReadNearFieldSetting(ULONG ulHive);

    // Buffer list and voices.
    void InsertBuffer(CEngineBuffer* pBuffer);
    void RemoveBuffer(CEngineBuffer* pBuffer);
    HRESULT AllocateVoice(CEngineBuffer* pBuffer, BOOL bForce);
    // Creation rules of the buffer formats (VoiceAlloc.cpp): S_OK or DSERR_ALLOCATED.
    HRESULT CheckBufferFormat(const WAVEFORMATEX* pFormat, ULONG ul3D, ULONG ulMultichannel) const;
    // Places a source node on the first bus that fits and creates its voice; *pFormat becomes the voice
    // format and pulUsage the voice usage {1, 0, 0}.
    HRESULT BuildVoiceChain(IAudioNode* pNode, WAVEFORMATEX* pFormat, ULONG ul3D, PULONG pulUsage,
                            ULONG ulRouting0, ULONG ulRouting1, BOOL bForce, ULONG ulSplit,
                            IAudioStream** ppVoice);
    // The split path of a multichannel buffer: a channel splitter with a multichannel and a stereo voice.
    HRESULT BuildSplitChain(IAudioNode* pNode, const WAVEFORMATEX& voice, IAudioStream** ppVoice);
    HRESULT CreateVoice(CMixBus* pBus, IAudioStream** ppVoice, IAudioNode* pSource,
                        const WAVEFORMATEX* pFormat, ULONG ul3D, ULONG ulSpeakerCode);
    void AccountVoice(CEngineBuffer* pBuffer, const ULONG* pulUsage, BOOL bAdd);
    HRESULT SetVoiceStealMode(ULONG ulMode);
    ULONG VoiceStealMode() const { return m_ulStealMode; }
    // Used voices: 0 total, 1 2D, 2 3D.
    ULONG VoicesUsed(ULONG ulKind) const { return m_aulVoicesUsed[ulKind]; }
    CEngineBuffer* VoiceSlot(ULONG ul3D, ULONG ulSlot) const
    {
        CEngineBuffer** pp = ul3D ? m_ppVoiceTable3D : m_ppVoiceTable2D;
        ULONG ulSize = ul3D ? m_ulTableSize3D : m_ulTableSize2D;
        return pp && ulSlot < ulSize ? pp[ulSlot] : nullptr;
    }

    // Feature interface operations (the parts below forward here).
    HRESULT SetGlobalEnvironment(const GlobalReverbParams* pParams, ULONG ulFlags);
    HRESULT SetGlobalPair(LONG lFront, LONG lRear);
    HRESULT SetStreamState(ULONG ulState);
    HRESULT SetGeometryEnable(ULONG ulOn);
    HRESULT SetSpeakerPosition(ULONG ulSpeaker, float fX, float fY, float fZ);
    HRESULT SetReferenceDistance(float fDistance);
    HRESULT GetSpeakerGain(ULONG ulSpeaker, LONG* plGainDb);
    HRESULT SetEqualizerEnable(ULONG ulOn);
    HRESULT SetBandGain(ULONG ulBand, LONG lGain);
    HRESULT SetChannelBandGain(ULONG ulChannel, ULONG ulBand, LONG lGain);
    HRESULT SetKaraokeEnable(ULONG ulOn);
    HRESULT SetKeyShiftEnable(ULONG ulOn);
    HRESULT SetKeyShiftLevel(LONG lLevel);
    HRESULT SetVocalCancelEnable(ULONG ulOn);
    HRESULT SetVocalCancelLevel(ULONG ulLevel);
    HRESULT SetMatrixParams(MatrixDecoderParams* pParams);
    HRESULT GetMatrixParams(MatrixDecoderParams* pParams);
    HRESULT SetMatrixOption(ULONG ulOption);
    HRESULT SetHeadphoneEnable(ULONG ulOn);
    HRESULT SetHeadphoneRoom(ULONG ulRoom);
    HRESULT SetVirtualSpeakerEnable(ULONG ulOn);
    HRESULT SetVirtualSpeakerMode(ULONG ulMode);
    HRESULT SetUpmixParams(const UpmixerParams* pParams);
    HRESULT SetSpeakerSize(ULONG ulSpeaker, ULONG ulLarge);
    HRESULT SetSpeakerCompensation(ULONG ulCompensation);
    HRESULT SetSpeakerTrim(ULONG ulSpeaker, float fTrim0, float fTrim1);
    HRESULT SetDelays(ULONG ulCentre, ULONG ulSide, ULONG ulBack);

    // What the graph's nodes read.
    CEngineSettings* Settings() const { return m_pSettings; }
    // The stereo virtualiser's filter tables; null when the file was missing or refused.
    CFilterTableLoader* FilterTables() const { return m_pFilterTables; }
    CEngineEvents* Events() const { return m_pEvents; }
    const ULONG* ChannelOrder() const { return m_aulChannelOrder; }
    ULONG GainLimit() const { return m_ulGainLimit; }
    ULONG KeyShiftActive() const { return m_ulKaraokeOn && m_ulKeyShiftOn; }
    ULONG VocalCancelActive() const { return m_ulKaraokeOn && m_ulVocalCancelOn; }
    LONG KeyShiftLevel() const { return m_lKeyShiftLevel; }
    ULONG VocalCancelLevel() const { return m_ulVocalCancelLevel; }
    ULONG FloatPath() const { return m_ulFloatPath; }
    ULONG Sse2Path() const { return m_ulSse2; }
    ULONG SseOrSse2Path() const { return m_ulSseOrSse2; }
    // During a pass: the block holds the save of the AVX state, so the bus pass's AVX2 helpers may run
    // (the render lock is held).
    BOOL PassAvx2() const { return m_ulPassAvx2 != 0; }
    ULONG MixRate() const { return m_ulMixRate; }
    ULONG DeviceRate() const { return m_ulDeviceRate; }
    ULONG EnvironmentRate() const { return m_ulEnvironmentRate; }
    ULONG OutputChannels() const { return m_ulOutputChannels; }
    ULONG CurrentSpeakerConfig() const { return m_ulCurrentConfig; }
    ULONG Started() const { return m_ulStarted; }
    ULONG Configured() const { return m_ulConfigured; }
    ULONG NearField() const { return m_ulNearField; }
    ULONG StreamState() const { return m_ulStreamState; }
    ULONG OptionBits() const { return m_ulOptions; }
    ULONG MaxSourceRate() const { return m_ulMaxSourceRate; }
    ULONG VoiceLimit2D() const { return m_ulLimit2D; }
    ULONG VoiceLimit3D() const { return m_ulLimit3D; }
    ULONG VoiceTableSize2D() const { return m_ulTableSize2D; }
    ULONG VoiceTableSize3D() const { return m_ulTableSize3D; }
    ULONG DeviceRateChanged() const { return m_ulRateChanged; }
    CMixBus* MainBus() const { return m_pMainBus; }
    CMixBus* Bus44k() const { return m_pBus44k; }
    CMixBus* StereoBus() const { return m_pStereoBus; }
    CMixBus* MultichannelBus() const { return m_pMultiBus; }
    CMixBus* HighRateBus() const { return m_pHighRateBus; }
    CMixBus* EnvironmentBus() const { return m_pEnvironmentBus; }
    class CEnvironmentNode* EnvironmentNode() const { return m_pEnvironmentNode; }
    class CReverb* Reverb() const { return m_pReverb; }
    COutputMixer* Mixer() const { return m_pMixer; }
    CStereoSource* StereoSource() const { return m_pStereoSource; }
    CUpmixSource* StereoUpmix() const { return m_pStereoUpmix; }
    CUpmixSource* MultichannelUpmix() const { return m_pMultiUpmix; }
    // The stereo source records itself at its Init and detaches itself (from the engine and the mixer,
    // under the render lock) when it goes.
    void RecordStereoSource(CStereoSource* pSource) { m_pStereoSource = pSource; }
    void DetachStereoSource(CStereoSource* pSource);
    CListenerEnvironment* ListenerEnvironment() const { return m_pListenerEnvironment; }
    ULONG ModelLocked() const { return m_ulModelLock; }
    ULONG GlobalValuesGiven() const { return m_ulGlobalValuesGiven; }
    ULONG GlobalSetOff() const { return m_ulGlobalSetOff; }
    const GlobalReverbParams& StoredGlobalParams() const { return m_GlobalParams; }
    CEngineBuffer* FirstBuffer() const { return m_pBufferHead; }
    ULONG BufferCount() const { return m_ulBufferCount; }
    const CpuInfo& Cpu() const { return m_CpuInfo; }

  private:
    HRESULT ApplySpeakerConfig();
    HRESULT SelectModel(ULONG ulModel);
    HRESULT CreateBus(CMixBus** ppBus, ULONG ulKind, ULONG ulRate, ULONG ulChannels);
    // Takes the voices away and releases every bus, source and the mixer, in teardown order.
    void ReleaseGraph();
    void ReleaseBus(CMixBus*& pBus);
    // The steps of Configure, in order; a failed one leaves the rest to ReleaseGraph.
    HRESULT CreateMainBusAndMixer(ULONG ulCode);
    HRESULT OpenOutput(ULONG ulOutputChannels);
    // The environment bus, its node and the reverb; without them the engine runs dry.
    HRESULT ConfigureEnvironment();
    HRESULT CreateBus44k();
    HRESULT CreateUpmixBus(CMixBus** ppBus, CUpmixSource** ppUpmix, ULONG ulKind, ULONG ulChannels,
                           ULONG ulCode, ULONG ulSecondBus);
    HRESULT CreateHighRateBus();
    void StartGraph();
    void ReleaseEnvironment();
    void ReleaseUpmix(CUpmixSource*& pSource);
    HRESULT SetupVoiceTables();
    CEngineBuffer* FindVictim(CEngineBuffer* pBuffer, HRESULT* phr);
    void FreeVoiceTables();
    void MarkActiveEqualizerChannels();
    void RecomputeSpeakerGain(ULONG ulSettingsSpeaker);

    struct CGlobalReverbPart : public IGlobalReverb
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetEnvironment(const GlobalReverbParams* p, ULONG f) override
        {
            return m_pEngine->SetGlobalEnvironment(p, f);
        }
        HRESULT STDMETHODCALLTYPE SetPair(LONG a, LONG b) override { return m_pEngine->SetGlobalPair(a, b); }
    };
    struct CStreamStatePart : public IEngineStreamState
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetState(ULONG s) override { return m_pEngine->SetStreamState(s); }
    };
    struct CSpeakerGeometryPart : public ISpeakerGeometry
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetGeometryEnable(ULONG on) override
        {
            return m_pEngine->SetGeometryEnable(on);
        }
        HRESULT STDMETHODCALLTYPE SetSpeakerPosition(ULONG i, float x, float y, float z) override
        {
            return m_pEngine->SetSpeakerPosition(i, x, y, z);
        }
        HRESULT STDMETHODCALLTYPE SetReferenceDistance(float d) override
        {
            return m_pEngine->SetReferenceDistance(d);
        }
        HRESULT STDMETHODCALLTYPE GetSpeakerGain(ULONG i, LONG* p) override
        {
            return m_pEngine->GetSpeakerGain(i, p);
        }
        HRESULT STDMETHODCALLTYPE Reserved5() override { return S_OK; }
        HRESULT STDMETHODCALLTYPE Reserved6() override { return S_OK; }
    };
    struct CEqualizerPart : public IEqualizer
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetEnable(ULONG on) override { return m_pEngine->SetEqualizerEnable(on); }
        HRESULT STDMETHODCALLTYPE SetBandGain(ULONG b, LONG g) override
        {
            return m_pEngine->SetBandGain(b, g);
        }
        HRESULT STDMETHODCALLTYPE SetChannelBandGain(ULONG c, ULONG b, LONG g) override
        {
            return m_pEngine->SetChannelBandGain(c, b, g);
        }
    };
    struct CKaraokePart : public IKaraoke
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetKaraokeEnable(ULONG on) override
        {
            return m_pEngine->SetKaraokeEnable(on);
        }
        HRESULT STDMETHODCALLTYPE SetKeyShiftEnable(ULONG on) override
        {
            return m_pEngine->SetKeyShiftEnable(on);
        }
        HRESULT STDMETHODCALLTYPE SetKeyShiftLevel(LONG l) override { return m_pEngine->SetKeyShiftLevel(l); }
        HRESULT STDMETHODCALLTYPE SetVocalCancelEnable(ULONG on) override
        {
            return m_pEngine->SetVocalCancelEnable(on);
        }
        HRESULT STDMETHODCALLTYPE SetVocalCancelLevel(ULONG l) override
        {
            return m_pEngine->SetVocalCancelLevel(l);
        }
    };
    struct CMatrixDecoderPart : public IMatrixDecoder
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetParams(MatrixDecoderParams* p) override
        {
            return m_pEngine->SetMatrixParams(p);
        }
        HRESULT STDMETHODCALLTYPE GetParams(MatrixDecoderParams* p) override
        {
            return m_pEngine->GetMatrixParams(p);
        }
        HRESULT STDMETHODCALLTYPE SetOption(ULONG o) override { return m_pEngine->SetMatrixOption(o); }
        HRESULT STDMETHODCALLTYPE Reserved4() override { return S_OK; }
    };
    struct CHeadphonePart : public IHeadphoneVirtualizer
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetEnable(ULONG on) override { return m_pEngine->SetHeadphoneEnable(on); }
        HRESULT STDMETHODCALLTYPE SetRoom(ULONG r) override { return m_pEngine->SetHeadphoneRoom(r); }
    };
    struct CVirtualSpeakerPart : public IVirtualSpeaker
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetEnable(ULONG on) override
        {
            return m_pEngine->SetVirtualSpeakerEnable(on);
        }
        HRESULT STDMETHODCALLTYPE SetMode(ULONG m) override { return m_pEngine->SetVirtualSpeakerMode(m); }
    };
    struct CUpmixerPart : public IUpmixer
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetParams(const UpmixerParams* p) override
        {
            return m_pEngine->SetUpmixParams(p);
        }
        HRESULT STDMETHODCALLTYPE Reserved2() override { return S_OK; }
    };
    struct CSpeakerManagementPart : public ISpeakerManagement
    {
        DECLARE_ENGINE_PART_UNKNOWN
        HRESULT STDMETHODCALLTYPE SetBassManagement(ULONG m, ULONG s) override
        {
            return m_pEngine->SetBassManagement(m, s);
        }
        HRESULT STDMETHODCALLTYPE SetBassCornerFrequency(ULONG hz) override
        {
            return m_pEngine->SetBassCornerFrequency(hz);
        }
        HRESULT STDMETHODCALLTYPE SetSpeakerSize(ULONG i, ULONG l) override
        {
            return m_pEngine->SetSpeakerSize(i, l);
        }
        HRESULT STDMETHODCALLTYPE SetSpeakerCompensation(ULONG c) override
        {
            return m_pEngine->SetSpeakerCompensation(c);
        }
        HRESULT STDMETHODCALLTYPE SetSpeakerTrim(ULONG i, float a, float b) override
        {
            return m_pEngine->SetSpeakerTrim(i, a, b);
        }
        HRESULT STDMETHODCALLTYPE SetDelays(ULONG c, ULONG s, ULONG b) override
        {
            return m_pEngine->SetDelays(c, s, b);
        }
    };
    struct COutputPortPart : public IEngineOutputPort
    {
        CSoundEngine* m_pEngine = nullptr;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppv) override
        {
            if (ppv)
            {
                *ppv = nullptr;
            }
            return DSERR_INVALIDCALL;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(DSERR_INVALIDCALL); }
        ULONG STDMETHODCALLTYPE Release() override { return 0; }
        HRESULT STDMETHODCALLTYPE Reserved4() override { return 0; }
        HRESULT STDMETHODCALLTYPE OpenOutputStream(ULONG k, IAudioStream** pp, IUnknown* m,
                                                   const WAVEFORMATEX* f, ULONG w) override
        {
            return m_pEngine->OpenOutputStream(k, pp, m, f, w);
        }
        HRESULT STDMETHODCALLTYPE Reserved6() override { return 0; }
    };

  public:
    COutputPortPart m_OutputPort;

  private:
    CEngineEvents* m_pEvents;
    CMixBus* m_pMainBus;
    CMixBus* m_pBus44k;
    CMixBus* m_pStereoBus;
    CMixBus* m_pMultiBus;
    CMixBus* m_pHighRateBus;
    CUpmixSource* m_pStereoUpmix;
    CUpmixSource* m_pMultiUpmix;
    CEngineSettings* m_pSettings;
    CFilterTableLoader* m_pFilterTables;
    ULONG m_ulDirtyMask;
    UCHAR m_abVersionArea[32];
    ULONG m_ulHandshake;
    ULONG m_aulCapability[21];
    ULONG m_ulRequestedConfig;
    ULONG m_ulAltConfig;
    ULONG m_ulCurrentConfig;
    ULONG m_ulStealMode;
    ULONG m_ulMixRate;
    ULONG m_ulEnvironmentRate;
    ULONG m_ulDeviceRate;
    CMixBus* m_pEnvironmentBus;
    class CEnvironmentNode* m_pEnvironmentNode = nullptr;
    class CReverb* m_pReverb = nullptr;
    CListenerEnvironment* m_pListenerEnvironment;
    ULONG m_ulModelLock;
    ULONG m_ulGlobalValuesGiven;
    volatile LONG m_lStopCount;
    ULONG m_ulGraphHold; // the stop count holds one raise for the missing graph
    GlobalReverbParams m_GlobalParams;
    float m_fReported;
    ULONG m_ulNearField;
    ULONG m_ulFloatPath;
    ULONG m_ulSse2;
    ULONG m_ulSseOrSse2;
    // Each block saves the AVX state (m_ulAvx2Pass: a vector path on a processor with AVX2 whose OS saves the
    // YMM state); m_ulPassAvx2 marks the block that holds the save. Inside it the SSE2 voices' kernels are
    // the AVX2 column (m_ulAvx2Mix: the integer path on SSE2), else the SSE2 one.
    ULONG m_ulAvx2Pass;
    ULONG m_ulPassAvx2;
    ULONG m_ulAvx2Mix;
    const MIX_KERNELS* m_pPassMixKernels;
    CEngineBuffer* m_pBufferHead;
    ULONG m_ulBufferCount;
    ULONG m_ul3DPendingCount; // buffers with a pending 3D update (render lock)
    CListener3D* m_pListenerHead;
    ULONG m_ulListenerCount = 0;
    ULONG m_ulControlWord = 0;
    CEngineBuffer** m_ppVoiceTable3D;
    CEngineBuffer** m_ppVoiceTable2D;
    ULONG m_ulTableSize2D;
    ULONG m_ulTableSize3D;
    ULONG m_ulLimitTotal;
    ULONG m_ulLimit2D;
    ULONG m_ulLimit3D;
    ULONG m_aulVoicesUsed[3] = {0, 0, 0};    // total, 2D, 3D
    ULONG m_aulResourcesUsed[3] = {0, 0, 0}; // the two resource counters, summed
    ULONG m_aulUsageSums[3] = {0, 0, 0};     // voices plus resources
    ULONG m_ulDeferred;
    ULONG m_ulConfigured;
    ULONG m_ulRebuilt;
    CSpinLock m_RenderLock;
    CSpinLock m_BufferListLock;
    CpuInfo m_CpuInfo;
    ULONG m_ulStarted;
    ULONG m_ulMaxSourceRate;
    ULONG m_ulOptions;
    ULONG m_ulStreamState;
    ULONG m_ulRateChanged;
    IEngineHost* m_pHost;
    ULONG m_ulKaraokeOn;
    ULONG m_ulKeyShiftOn;
    ULONG m_ulVocalCancelOn;
    LONG m_lKeyShiftLevel;
    ULONG m_ulVocalCancelLevel;
    ULONG m_aulChannelOrder[8];
    COutputMixer* m_pMixer;
    CStereoSource* m_pStereoSource = nullptr; // not referenced: its client holds it
    IAudioStream* m_pOutputStream;
    ULONG m_ulGlobalSetOff;
    ULONG m_ulOutputChannels;
    ULONG m_ulGainLimit;
    LONG m_l3DBufferCount;
    ULONG m_ulRevertToGlobal;

    CGlobalReverbPart m_GlobalReverb;
    CStreamStatePart m_StreamState;
    CSpeakerGeometryPart m_SpeakerGeometry;
    CEqualizerPart m_Equalizer;
    CKaraokePart m_Karaoke;
    CMatrixDecoderPart m_MatrixDecoder;
    CHeadphonePart m_Headphone;
    CVirtualSpeakerPart m_VirtualSpeaker;
    CUpmixerPart m_Upmixer;
    CSpeakerManagementPart m_SpeakerManagement;
};
