// The engine object: creation, interfaces, lifecycle and the ISoundEngine setters.
#include "SoundEngine.h"
#include "ListenerEnvironment.h"
#include "SoundBuffer.h"

#include <string.h>

#include "OutputMixer.h"
#include "CpuIdentification.h"
#include "MixKernels.h"
#include "RateConversion.h"
#include "output/FilterTableLoader.h"
#include "StereoSource.h"
#include "UpmixSource.h"
#include "VoiceEffectObject.h"

namespace
{
// Entries 2 and 3 trade places with entries 4 and 5; the others hold their own index.
// SetChannelMap can overwrite the engine's copy, while this table stays as it is.
constexpr ULONG kDefaultChannelOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};

bool IsDeviceRate(ULONG ulRate)
{
    return ulRate == 44100 || ulRate == 48000 || ulRate == 96000 || ulRate == 192000;
}
} // namespace

HRESULT CreateSoundEngine(ISoundEngine** ppEngine, IEngineHost* pHost, IUnknown* pOuter)
{
    if (!ppEngine)
    {
        return E_INVALIDARG;
    }
    *ppEngine = nullptr;
    CSoundEngine* pEngine = new CSoundEngine(pOuter);
    if (!pEngine)
    {
        return E_OUTOFMEMORY;
    }
    // The count goes from 0 to 1 before Init, so the object cannot be deleted while it is being
    // set up. If Init fails, the release below brings it back to 0 and the destructor frees
    // whatever Init had already made.
    pEngine->NonDelegatingAddRef();
    HRESULT hr = pEngine->Init(pHost);
    if (SUCCEEDED(hr))
    {
        hr = pEngine->NonDelegatingQueryInterface(IID_ISoundEngine, reinterpret_cast<PVOID*>(ppEngine));
    }
    pEngine->NonDelegatingRelease();
    // Allocation failures are reported as such; any other failure of the creation is E_FAIL.
    return SUCCEEDED(hr) ? S_OK : hr == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_FAIL;
}

// The engine starts without a graph: m_lStopCount is 1, and m_ulGraphHold is 1 to record that this
// raise has been made. SetupStream looks at m_ulGraphHold to avoid raising a second time.
CSoundEngine::CSoundEngine(IUnknown* pOuter)
    : CEngineUnknown(pOuter), m_pEvents(nullptr), m_pMainBus(nullptr), m_pBus44k(nullptr),
      m_pStereoBus(nullptr), m_pMultiBus(nullptr), m_pHighRateBus(nullptr), m_pStereoUpmix(nullptr),
      m_pMultiUpmix(nullptr), m_pSettings(nullptr), m_pFilterTables(nullptr),
      m_ulDirtyMask(SETTINGS_READER_ENGINE), m_abVersionArea{}, m_ulHandshake(0), m_aulCapability{},
      m_ulRequestedConfig(SPEAKER_CODE_STEREO), m_ulAltConfig(0), m_ulCurrentConfig(SPEAKER_CODE_STEREO),
      m_ulStealMode(0), m_ulMixRate(48000), m_ulEnvironmentRate(44100), m_ulDeviceRate(48000),
      m_pEnvironmentBus(nullptr), m_pListenerEnvironment(nullptr), m_ulModelLock(0), m_ulGlobalValuesGiven(0),
      m_lStopCount(1), m_ulGraphHold(1), m_GlobalParams(kGlobalReverbOff), m_fReported(1.0f),
      m_ulNearField(100), m_ulFloatPath(1), m_ulSse2(0), m_ulSseOrSse2(0), m_ulAvx2Pass(0), m_ulPassAvx2(0),
      m_ulAvx2Mix(0), m_pPassMixKernels(Sse2MixKernels()), m_pBufferHead(nullptr), m_ulBufferCount(0),
      m_ul3DPendingCount(0), m_pListenerHead(nullptr), m_ppVoiceTable3D(nullptr), m_ppVoiceTable2D(nullptr),
      m_ulTableSize2D(0), m_ulTableSize3D(0), m_ulLimitTotal(0), m_ulLimit2D(0), m_ulLimit3D(0),
      m_ulDeferred(0), m_ulConfigured(0), m_ulRebuilt(0), m_CpuInfo{}, m_ulStarted(0),
      m_ulMaxSourceRate(192000), m_ulOptions(0), m_ulStreamState(0), m_ulRateChanged(0), m_pHost(nullptr),
      m_ulKaraokeOn(1), m_ulKeyShiftOn(0), m_ulVocalCancelOn(0), m_lKeyShiftLevel(2),
      m_ulVocalCancelLevel(0), m_aulChannelOrder{}, m_pMixer(nullptr), m_pOutputStream(nullptr),
      m_ulGlobalSetOff(1), m_ulOutputChannels(8), m_ulGainLimit(1), m_l3DBufferCount(0), m_ulRevertToGlobal(0)
{
    memcpy(m_aulChannelOrder, kDefaultChannelOrder, sizeof(m_aulChannelOrder));
    // The parts are members that reach the engine through this back pointer, for reference
    // counting too, so it must be set before an interface is handed out.
    m_OutputPort.m_pEngine = this;
    m_GlobalReverb.m_pEngine = this;
    m_StreamState.m_pEngine = this;
    m_SpeakerGeometry.m_pEngine = this;
    m_Equalizer.m_pEngine = this;
    m_Karaoke.m_pEngine = this;
    m_MatrixDecoder.m_pEngine = this;
    m_Headphone.m_pEngine = this;
    m_VirtualSpeaker.m_pEngine = this;
    m_Upmixer.m_pEngine = this;
    m_SpeakerManagement.m_pEngine = this;
    // Spin locks live as long as the engine: a Start never re-initialises a lock another thread may hold.
    m_RenderLock.Initialize();
    m_BufferListLock.Initialize();
}

// Frees what Init and Start built, and copes with an engine whose Init stopped halfway: the
// pointers start as null, and both CEngineEvents::Destroy and CEngineSettings::Destroy accept
// null.
CSoundEngine::~CSoundEngine()
{
    if (m_ulStarted)
    {
        ReleaseStream();
    }
    // The stereo source belongs to its client; it only forgets the engine.
    if (m_pStereoSource)
    {
        m_pStereoSource->EngineGone();
        m_pStereoSource = nullptr;
    }
    while (m_pListenerHead)
    {
        CListener3D* pNext = m_pListenerHead->m_pNext;
        CListener3D::Destroy(m_pListenerHead);
        m_pListenerHead = pNext;
    }
    CListenerEnvironment::Destroy(m_pListenerEnvironment);
    m_pListenerEnvironment = nullptr;
    delete m_pFilterTables;
    m_pFilterTables = nullptr;
    CEngineEvents::Destroy(m_pEvents);
    CEngineSettings::Destroy(m_pSettings);
    SafeRelease(m_pHost);
}

// A failure undoes nothing here; the destructor does that. The host is referenced last, after the
// steps that can fail, so m_pHost is still null after a failure and no reference is released that
// was not taken.
HRESULT CSoundEngine::Init(IEngineHost* pHost)
{
    // PAGED_CODE checks, in checked builds, that the IRQL is low enough for a page fault, so this
    // and the other methods that carry it must not be called with a spin lock held.
    PAGED_CODE();
    if (!pHost)
    {
        return E_INVALIDARG;
    }
    m_pSettings = CEngineSettings::Create(this);
    if (!m_pSettings)
    {
        return E_OUTOFMEMORY;
    }
    m_pEvents = CEngineEvents::Create();
    if (!m_pEvents)
    {
        return E_OUTOFMEMORY;
    }
    if (!GetCpuInfo(&m_CpuInfo))
    {
        return E_FAIL;
    }
    // A processor with MMX, SSE2 and AVX2 gets m_ulFloatPath 0, m_ulSse2 1, m_ulAvx2Pass 1 and
    // m_ulAvx2Mix 1. Without MMX the float path is chosen, and m_ulAvx2Mix is then 0 even if AVX2
    // is there.
    m_ulFloatPath = m_CpuInfo.ulMmx ? 0 : 1;
    m_ulSse2 = m_CpuInfo.ulSse2 ? 1 : 0;
    m_ulSseOrSse2 = (m_CpuInfo.ulSse || m_CpuInfo.ulSse2) ? 1 : 0;
    const unsigned int ulVector = GetCpuVectorExtensions();
    // The pass's AVX2 helpers run on either vector path; the SSE2 voices (the integer path on an SSE2
    // processor) take the AVX2 column too.
    m_ulAvx2Pass = m_ulSseOrSse2 && (ulVector & CPU_VECTOR_AVX2) != 0 ? 1 : 0;
    m_ulAvx2Mix = m_ulAvx2Pass && !m_ulFloatPath && m_ulSse2 ? 1 : 0;
    LoadFilterTables();
    PrepareRateConverters((ulVector & CPU_VECTOR_AVX) != 0 ? TRUE : FALSE);
    pHost->AddRef();
    m_pHost = pHost;
    return S_OK;
}

void CSoundEngine::LoadFilterTables()
{
    PAGED_CODE();
    // Without the file (or with one that is refused) there is no stereo virtualiser; the engine starts.
    m_pFilterTables = new CFilterTableLoader();
    // A loader that could not load is deleted, so m_pFilterTables afterwards is either null or
    // holds loaded tables.
    if (m_pFilterTables && !m_pFilterTables->LoadFromFile("HviFltr.dll"))
    {
        delete m_pFilterTables;
        m_pFilterTables = nullptr;
    }
}

// Interfaces other than ISoundEngine and IUnknown belong to part members inside the engine, so no
// object is created here. IUnknown answers with the same pointer as ISoundEngine. An unknown
// identifier clears the caller's pointer.
HRESULT CSoundEngine::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (!ppv)
    {
        return E_INVALIDARG;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISoundEngine))
    {
        return EngineReturnInterface(static_cast<ISoundEngine*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_IGlobalReverb))
    {
        return EngineReturnInterface(static_cast<IGlobalReverb*>(&m_GlobalReverb), ppv);
    }
    if (IsEqualGUID(riid, IID_IEngineStreamState))
    {
        return EngineReturnInterface(static_cast<IEngineStreamState*>(&m_StreamState), ppv);
    }
    if (IsEqualGUID(riid, IID_ISpeakerGeometry))
    {
        return EngineReturnInterface(static_cast<ISpeakerGeometry*>(&m_SpeakerGeometry), ppv);
    }
    if (IsEqualGUID(riid, IID_IEqualizer))
    {
        return EngineReturnInterface(static_cast<IEqualizer*>(&m_Equalizer), ppv);
    }
    if (IsEqualGUID(riid, IID_IKaraoke))
    {
        return EngineReturnInterface(static_cast<IKaraoke*>(&m_Karaoke), ppv);
    }
    if (IsEqualGUID(riid, IID_IMatrixDecoder))
    {
        return EngineReturnInterface(static_cast<IMatrixDecoder*>(&m_MatrixDecoder), ppv);
    }
    if (IsEqualGUID(riid, IID_IHeadphoneVirtualizer))
    {
        return EngineReturnInterface(static_cast<IHeadphoneVirtualizer*>(&m_Headphone), ppv);
    }
    if (IsEqualGUID(riid, IID_IVirtualSpeaker))
    {
        return EngineReturnInterface(static_cast<IVirtualSpeaker*>(&m_VirtualSpeaker), ppv);
    }
    if (IsEqualGUID(riid, IID_IUpmixer))
    {
        return EngineReturnInterface(static_cast<IUpmixer*>(&m_Upmixer), ppv);
    }
    if (IsEqualGUID(riid, IID_ISpeakerManagement))
    {
        return EngineReturnInterface(static_cast<ISpeakerManagement*>(&m_SpeakerManagement), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Writes the three IUnknown methods for a part. They go to the outer unknown, so a reference on a
// part keeps the whole object alive and a query on a part can reach the other interfaces too.
#define DEFINE_ENGINE_PART_UNKNOWN(Part)                                                                     \
    HRESULT STDMETHODCALLTYPE CSoundEngine::Part::QueryInterface(REFIID riid, PVOID* ppv)                    \
    {                                                                                                        \
        return m_pEngine->GetOuterUnknown()->QueryInterface(riid, ppv);                                      \
    }                                                                                                        \
    ULONG STDMETHODCALLTYPE CSoundEngine::Part::AddRef()                                                     \
    {                                                                                                        \
        return m_pEngine->GetOuterUnknown()->AddRef();                                                       \
    }                                                                                                        \
    ULONG STDMETHODCALLTYPE CSoundEngine::Part::Release()                                                    \
    {                                                                                                        \
        return m_pEngine->GetOuterUnknown()->Release();                                                      \
    }

DEFINE_ENGINE_PART_UNKNOWN(CGlobalReverbPart)
DEFINE_ENGINE_PART_UNKNOWN(CStreamStatePart)
DEFINE_ENGINE_PART_UNKNOWN(CSpeakerGeometryPart)
DEFINE_ENGINE_PART_UNKNOWN(CEqualizerPart)
DEFINE_ENGINE_PART_UNKNOWN(CKaraokePart)
DEFINE_ENGINE_PART_UNKNOWN(CMatrixDecoderPart)
DEFINE_ENGINE_PART_UNKNOWN(CHeadphonePart)
DEFINE_ENGINE_PART_UNKNOWN(CVirtualSpeakerPart)
DEFINE_ENGINE_PART_UNKNOWN(CUpmixerPart)
DEFINE_ENGINE_PART_UNKNOWN(CSpeakerManagementPart)

// ---------------------------------------------------------------------------------------------------------
// Lifecycle

HRESULT CSoundEngine::Initialize(ULONG ulMax2DVoices, ULONG ulMax3DVoices, ULONG ulNo2D, ULONG ulPercentage,
                                 ULONG ulCallerWord, ULONG ulDual2D, ULONG ulSteal2D, ULONG ulMaxSourceRate,
                                 ULONG ulDeviceRate, ULONG ulLatencyMs)
{
    // Records limits and options for a later Start and allocates no voice tables. SetupVoiceTables
    // reads entries 3 to 6 of m_aulCapability, where 5 and 6 are the reserves of 256. The device
    // rate given here just selects a rate code; the stream's own rate comes from Start.
    PAGED_CODE();
    memset(m_aulCapability, 0, sizeof(m_aulCapability));
    m_aulCapability[3] = ulMax2DVoices;
    m_aulCapability[4] = ulMax3DVoices;
    m_aulCapability[5] = 256;
    m_aulCapability[6] = 256;
    m_aulCapability[8] = ulCallerWord;

    ULONG ulOptions = 0;
    if (ulPercentage)
    {
        ulOptions |= ENGINE_OPTION_PERCENTAGE;
    }
    if (ulNo2D)
    {
        ulOptions |= ENGINE_OPTION_NO_2D;
    }
    if (ulSteal2D)
    {
        ulOptions |= ENGINE_OPTION_STEAL_2D;
    }
    // Replaces the whole option word, so SetDual2D has to come after it: that call adds
    // ENGINE_OPTION_DUAL_2D to m_ulOptions. Entry 7 is copied before that and so lacks the bit.
    m_ulOptions = ulOptions;
    m_aulCapability[7] = ulOptions;
    if (ulDual2D)
    {
        // SetDual2D answers only S_OK.
        SetDual2D(ulDual2D);
    }

    m_ulMaxSourceRate = ulMaxSourceRate;
    // 96000 gives code 5 and 192000 gives 6; 44100, 48000 and any other value give 4.
    m_pSettings->m_ulRateCode = ulDeviceRate == 96000 ? 5 : ulDeviceRate == 192000 ? 6 : 4;
    m_pSettings->m_ulLatencyMs = ulLatencyMs;
    return S_OK;
}

HRESULT CSoundEngine::Start(ULONG ulDeviceRate, ULONG ulSpeakerConfig)
{
    PAGED_CODE();
    return SetupStream(ulDeviceRate, ulSpeakerConfig);
}

HRESULT CSoundEngine::Stop()
{
    PAGED_CODE();
    if (m_ulStarted)
    {
        ReleaseStream();
    }
    return S_OK;
}

// Builds a stream in order: state, voice tables, graph. A failure in the last two goes through
// ReleaseStream, so the engine ends up stopped, not half started. With ENGINE_OPTION_DEFERRED the
// graph is not built here and no global environment is applied.
HRESULT CSoundEngine::SetupStream(ULONG ulDeviceRate, ULONG ulSpeakerConfig)
{
    PAGED_CODE();
    // Checked before a running stream is touched, so a refused Start leaves that stream as it was.
    if (!IsValidSpeakerCode(SpeakerCodeOf(ulSpeakerConfig)) || !IsDeviceRate(ulDeviceRate))
    {
        return E_INVALIDARG;
    }
    if (m_ulStarted)
    {
        ReleaseStream();
    }

    m_ulDeviceRate = ulDeviceRate;
    // Device rates of 96000 and above are mixed at 48000: 192000 gives 48000, while 44100 stays
    // 44100.
    m_ulMixRate = ulDeviceRate >= 96000 ? 48000 : ulDeviceRate;
    m_ulEnvironmentRate = 44100;
    m_ulStarted = 1;
    m_aulCapability[0] = 84;
    m_ulDeferred = m_ulOptions & ENGINE_OPTION_DEFERRED;

    m_ulHandshake = 0;
    m_ulRequestedConfig = ulSpeakerConfig;
    m_ulCurrentConfig = ulSpeakerConfig;
    m_pSettings->m_ulSpeakerCode = SpeakerCodeOf(ulSpeakerConfig);
    // ApplySpeakerConfig prefers a non-zero m_ulAltConfig to the requested configuration, so one
    // from an earlier stream must not remain.
    m_ulAltConfig = 0;
    m_ulStealMode = 0;
    // The count already holds the raise for the missing graph; it is never dropped to 0 here.
    if (!m_ulGraphHold)
    {
        RaiseStopCount();
        m_ulGraphHold = 1;
    }
    m_ulModelLock = 0;
    m_fReported = 1.0f;
    m_ulStreamState = 0;
    m_ulRebuilt = 0;
    m_ulNearField = ReadNearFieldSetting(0);

    HRESULT hr = SetupVoiceTables();
    if (FAILED(hr))
    {
        ReleaseStream();
        return hr;
    }
    if (!m_ulDeferred)
    {
        hr = Configure();
        if (FAILED(hr))
        {
            ReleaseStream();
            return hr;
        }
        if (m_ulGlobalValuesGiven)
        {
            ApplyGlobalEnvironment();
        }
    }
    m_l3DBufferCount = 0;
    m_ulRevertToGlobal = 0;
    return S_OK;
}

// Takes the graph down first, then frees the voice tables, then the environments; the buffers
// themselves stay in the list. SetupStream also uses it on failure, when one or both tables may be
// null.
void CSoundEngine::ReleaseStream()
{
    PAGED_CODE();
    Teardown();
    FreeVoiceTables();
    if (m_pListenerEnvironment)
    {
        for (CEngineBuffer* p = m_pBufferHead; p; p = p->m_pNextBuffer)
        {
            p->DeleteSourceEnvironment();
        }
        CListenerEnvironment::Destroy(m_pListenerEnvironment);
        m_pListenerEnvironment = nullptr;
    }
    m_ulStarted = 0;
}

// Works out voice limits and table sizes. The total follows the 2D maximum, and 3D cannot exceed
// it. With maxima of 64 and 128, no options and the reserves of 256 from Initialize, the three
// limits are 64 and both tables have size 320. With ENGINE_OPTION_NO_2D added, the 2D limit is 0,
// its table has size 256, and the total becomes the 3D limit of 64.
HRESULT CSoundEngine::SetupVoiceTables()
{
    PAGED_CODE();
    ULONG ulReserve2D = m_aulCapability[5];
    ULONG ulReserve3D = m_aulCapability[6] < m_aulCapability[5] ? m_aulCapability[6] : m_aulCapability[5];
    if (m_ulOptions & ENGINE_OPTION_NO_3D_RESERVE)
    {
        ulReserve3D = 0;
    }
    if (m_ulOptions & ENGINE_OPTION_NO_2D_RESERVE)
    {
        ulReserve2D = 0;
    }
    ULONG ulMax2D = m_aulCapability[3];
    ULONG ulMax3D = m_aulCapability[4];
    m_ulLimitTotal = m_ulLimit2D = ulMax2D;
    m_ulLimit3D = ulMax3D < ulMax2D ? ulMax3D : ulMax2D;
    if (m_ulOptions & ENGINE_OPTION_NO_3D)
    {
        m_ulLimit3D = 0;
    }
    // Has to follow the 3D test: the total is taken from m_ulLimit3D, so with both options set it
    // is 0.
    if (m_ulOptions & ENGINE_OPTION_NO_2D)
    {
        m_ulLimit2D = 0;
        m_ulLimitTotal = m_ulLimit3D;
    }
    m_ulTableSize2D = m_ulLimit2D + ulReserve2D;
    m_ulTableSize3D = m_ulLimit3D + ulReserve3D;
    // One entry more than the table size is allocated; the block comes zeroed, so that last entry
    // starts as null.
    m_ppVoiceTable2D =
        static_cast<CEngineBuffer**>(AllocateEngineObject((m_ulTableSize2D + 1) * sizeof(CEngineBuffer*)));
    m_ppVoiceTable3D =
        static_cast<CEngineBuffer**>(AllocateEngineObject((m_ulTableSize3D + 1) * sizeof(CEngineBuffer*)));
    // A table that did get its memory is not freed here; SetupStream calls ReleaseStream on this
    // failure, and FreeAligned ignores the null one.
    if (!m_ppVoiceTable2D || !m_ppVoiceTable3D)
    {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CSoundEngine::FreeVoiceTables()
{
    PAGED_CODE();
    FreeAligned(m_ppVoiceTable2D);
    FreeAligned(m_ppVoiceTable3D);
    m_ppVoiceTable2D = m_ppVoiceTable3D = nullptr;
    m_ulTableSize2D = m_ulTableSize3D = 0;
}

HRESULT CSoundEngine::ApplySpeakerConfig()
{
    PAGED_CODE();
    ULONG ulConfig = m_ulAltConfig ? m_ulAltConfig : m_ulRequestedConfig;
    if (!IsValidSpeakerCode(SpeakerCodeOf(ulConfig)))
    {
        return E_INVALIDARG;
    }
    if (!m_ulStarted)
    {
        // Kept for the next Start.
        m_ulCurrentConfig = ulConfig;
        m_pSettings->m_ulSpeakerCode = SpeakerCodeOf(ulConfig);
        return S_OK;
    }
    // The speaker code changes while the graph is down, and the host is told before Configure
    // builds the new graph. If the host refuses, the graph stays down, and ChangeSpeakerConfig
    // then tries another configuration.
    Teardown();
    m_ulCurrentConfig = ulConfig;
    m_pSettings->m_ulSpeakerCode = SpeakerCodeOf(ulConfig);
    HRESULT hr = m_pHost->SpeakerConfigChanged(ulConfig);
    if (FAILED(hr))
    {
        return hr;
    }
    return Configure();
}

// Tries the new configuration, then a quad one if 5.1 was asked for, then goes back to the
// previous one. When quad takes over, the result is S_OK and m_ulRequestedConfig holds the quad
// value. Otherwise the caller gets the failure of the first attempt, not that of a later one.
HRESULT CSoundEngine::ChangeSpeakerConfig(ULONG ulSpeakerConfig)
{
    PAGED_CODE();
    if (!IsValidSpeakerCode(SpeakerCodeOf(ulSpeakerConfig)))
    {
        return E_INVALIDARG;
    }
    ULONG ulPrevious = m_ulRequestedConfig;
    m_ulRequestedConfig = ulSpeakerConfig;
    HRESULT hr = ApplySpeakerConfig();
    if (SUCCEEDED(hr))
    {
        return hr;
    }
    if (SpeakerCodeOf(ulSpeakerConfig) == SPEAKER_CODE_5POINT1)
    {
        // The geometry goes back into the upper 16 bits above the quad code: a geometry of 5 gives
        // 0x00050000 plus SPEAKER_CODE_QUAD.
        m_ulRequestedConfig = (SpeakerGeometryOf(ulSpeakerConfig) << 16) + SPEAKER_CODE_QUAD;
        if (SUCCEEDED(ApplySpeakerConfig()))
        {
            return S_OK;
        }
    }
    // Nothing the device takes: back to the previous configuration, reporting the failure.
    m_ulRequestedConfig = ulPrevious;
    ApplySpeakerConfig();
    return hr;
}

HRESULT CSoundEngine::SetSpeakerConfig(ULONG ulSpeakerConfig)
{
    PAGED_CODE();
    return ChangeSpeakerConfig(ulSpeakerConfig);
}

HRESULT CSoundEngine::SetDeviceRate(ULONG ulSpeakerConfig, ULONG ulRate)
{
    PAGED_CODE();
    // Cleared before the checks, so a refused call also leaves it 0; it becomes 1 when the rate
    // differs from the one before.
    m_ulRateChanged = 0;
    if (!IsDeviceRate(ulRate) || !IsValidSpeakerCode(SpeakerCodeOf(ulSpeakerConfig)))
    {
        return E_INVALIDARG;
    }
    // The pass reads the rates: they change only with the graph down.
    if (m_ulStarted)
    {
        // ApplySpeakerConfig calls Teardown again on its way to Configure, so Teardown must accept
        // a graph that is already down.
        Teardown();
    }
    ULONG ulPrevious = m_ulDeviceRate;
    m_ulDeviceRate = ulRate;
    m_ulMixRate = ulRate >= 96000 ? 48000 : ulRate;
    if (ulPrevious != ulRate)
    {
        m_ulRateChanged = 1;
    }
    // This is what brings the graph up again after the teardown above, so ChangeSpeakerConfig must
    // not skip a configuration that equals the current one.
    return ChangeSpeakerConfig(ulSpeakerConfig);
}

// ---------------------------------------------------------------------------------------------------------
// Buffer creation: the format gates; the buffers themselves come with the voice chains.

HRESULT CSoundEngine::CreateSoundBuffer(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                        const WAVEFORMATEX* pFormat, ULONG ul3D, ULONG ulDeferred,
                                        IUnknown* pOuter)
{
    PAGED_CODE();
    if (!ppBuffer || !pClient || !pFormat)
    {
        return E_INVALIDARG;
    }
    *ppBuffer = nullptr;
    HRESULT hr = CheckBufferFormat(pFormat, ul3D, 0);
    if (FAILED(hr))
    {
        return hr;
    }
    return CreateEngineSoundBuffer(this, ppBuffer, pClient, pFormat, ul3D, ulDeferred, 0, pOuter);
}

HRESULT CSoundEngine::CreateMultichannelBuffer(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                               const WAVEFORMATEX* pFormat, IUnknown* /*pIgnored*/)
{
    PAGED_CODE();
    if (!ppBuffer || !pClient || !pFormat)
    {
        return E_INVALIDARG;
    }
    *ppBuffer = nullptr;
    HRESULT hr = CheckBufferFormat(pFormat, 0, 1);
    if (FAILED(hr))
    {
        return hr;
    }
    // Shares the path of CreateSoundBuffer, with 3D and deferral off, the multichannel argument
    // set to 1 and no outer object.
    return CreateEngineSoundBuffer(this, ppBuffer, pClient, pFormat, 0, 0, 1, nullptr);
}

HRESULT CSoundEngine::CreateStereoSource(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                         const WAVEFORMATEX* pFormat, IUnknown* /*pIgnored*/)
{
    PAGED_CODE();
    if (!ppBuffer || !pClient || !pFormat)
    {
        return E_INVALIDARG;
    }
    *ppBuffer = nullptr;
    // Takes 16-bit stereo at 44100 or 48000 and nothing else. A 24-bit format at 48000 is refused
    // with DSERR_ALLOCATED, the same code as for a source that already exists.
    if (pFormat->wBitsPerSample != 16 || pFormat->nChannels != 2 ||
        (pFormat->nSamplesPerSec != 44100 && pFormat->nSamplesPerSec != 48000))
    {
        return DSERR_ALLOCATED;
    }
    // One stereo source at a time: a second would replace the first in the engine's record while the
    // mixer still plays the first.
    if (m_pStereoSource)
    {
        return DSERR_ALLOCATED;
    }
    CStereoSource* pSource = new CStereoSource();
    if (!pSource)
    {
        return E_OUTOFMEMORY;
    }
    // This one reference is what the caller receives on success, as the pointer is handed over
    // below without another AddRef; on failure it is dropped again.
    pSource->NonDelegatingAddRef();
    HRESULT hr = pSource->Init(pClient, this, pFormat->nSamplesPerSec);
    if (SUCCEEDED(hr))
    {
        // Without a mixer the source is created all the same, and hr keeps the success of Init.
        // With one, it is attached under the render lock, which DetachStereoSource takes as well,
        // so the two cannot overlap.
        if (m_pMixer)
        {
            m_RenderLock.Acquire();
            hr = m_pMixer->AttachStereoSource(static_cast<ISoundBuffer*>(pSource));
            m_RenderLock.Release();
        }
        if (FAILED(hr))
        {
            // Dropping or setting a sink only swaps the pointer; it cannot fail.
            pClient->SetSink(nullptr);
        }
    }
    if (FAILED(hr))
    {
        m_pStereoSource = nullptr;
        pSource->EngineGone();
        pSource->NonDelegatingRelease();
        return hr;
    }
    *ppBuffer = static_cast<ISoundBuffer*>(pSource);
    return S_OK;
}

void CSoundEngine::DetachStereoSource(CStereoSource* pSource)
{
    PAGED_CODE();
    m_RenderLock.Acquire();
    // The record and the mixer are tested separately, because a source can be in the one and not
    // in the other, for instance when there is no mixer. A source that is in neither changes
    // nothing.
    if (m_pStereoSource == pSource)
    {
        m_pStereoSource = nullptr;
    }
    if (m_pMixer && m_pMixer->StereoSource() == static_cast<IAudioNode*>(pSource))
    {
        m_pMixer->DetachStereoSource();
    }
    m_RenderLock.Release();
}

HRESULT CSoundEngine::CreateVoiceEffect(CVoiceEffect** ppEffect)
{
    PAGED_CODE();
    if (!ppEffect)
    {
        return E_INVALIDARG;
    }
    *ppEffect = nullptr;
    CVoiceEffectObject* pEffect = new CVoiceEffectObject(this);
    if (!pEffect)
    {
        return E_OUTOFMEMORY;
    }
    pEffect->NonDelegatingAddRef();
    *ppEffect = pEffect;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Setters

HRESULT CSoundEngine::SetChannelLevels(const LONG* plLevels)
{
    PAGED_CODE();
    if (!plLevels)
    {
        return E_INVALIDARG;
    }
    m_pSettings->SetChannelLevels(plLevels);
    return S_OK;
}

// Checks the entries for the channels in use before copying, so a bad map leaves the old order
// whole. With six output channels, entries 0 to 5 are replaced, and 6 and 7 keep their values.
// Duplicates are accepted. The order is kept in the engine even without a mixer.
HRESULT CSoundEngine::SetChannelMap(const ULONG* pulMap)
{
    PAGED_CODE();
    if (!pulMap)
    {
        return E_INVALIDARG;
    }
    ULONG ulCount = m_ulOutputChannels <= 8 ? m_ulOutputChannels : 8;
    for (ULONG i = 0; i < ulCount; i++)
    {
        if (pulMap[i] > 7)
        {
            return E_INVALIDARG;
        }
    }
    memcpy(m_aulChannelOrder, pulMap, ulCount * sizeof(ULONG));
    if (m_pMixer)
    {
        m_pMixer->SetChannelMap(m_aulChannelOrder);
    }
    return S_OK;
}

HRESULT CSoundEngine::SetBassManagement(ULONG ulMode, ULONG ulSecond)
{
    PAGED_CODE();
    m_pSettings->SetBassManagement(ulMode, ulSecond);
    return S_OK;
}

HRESULT CSoundEngine::SetBassCornerFrequency(ULONG ulHz)
{
    PAGED_CODE();
    m_pSettings->SetBassCornerFrequency(ulHz);
    return S_OK;
}

HRESULT CSoundEngine::GetPeakLevels(SHORT* psLevels, ULONG ulCount)
{
    PAGED_CODE();
    if (!psLevels || ulCount > 8)
    {
        return E_INVALIDARG;
    }
    // Without a mixer the caller gets zeros and S_OK, so the levels can be polled while no graph
    // is up.
    memset(psLevels, 0, ulCount * sizeof(SHORT));
    if (!m_pMixer)
    {
        return S_OK;
    }
    return m_pMixer->GetPeakLevels(psLevels, ulCount);
}

HRESULT CSoundEngine::SetMaxChannels(ULONG ulCount)
{
    PAGED_CODE();
    if (m_ulStarted)
    {
        return E_NOTIMPL;
    }
    // The mixer's planes and the bus stages are laid out for six or eight channels.
    if (ulCount != 6 && ulCount != 8)
    {
        return E_INVALIDARG;
    }
    m_ulOutputChannels = ulCount;
    return S_OK;
}

// Keeps the switch in two places: the option bit in m_ulOptions and the On field of the settings
// block.
HRESULT CSoundEngine::SetDual2D(ULONG ulOn)
{
    PAGED_CODE();
    if (ulOn)
    {
        m_ulOptions |= ENGINE_OPTION_DUAL_2D;
    }
    else
    {
        m_ulOptions &= ~static_cast<ULONG>(ENGINE_OPTION_DUAL_2D);
    }
    Dual2DParams block;
    // The current block is read first so that its other values survive and just On changes.
    m_pSettings->GetDual2D(&block, 0);
    block.On = ulOn;
    m_pSettings->SetDual2D(&block);
    return S_OK;
}

// Replaces the three values at once and marks them for the readers; the option bit that SetDual2D
// sets stays as it is.
HRESULT CSoundEngine::SetDual2DParams(ULONG ulOn, ULONG ulBalance, ULONG ulCentre)
{
    PAGED_CODE();
    Dual2DParams block = {ulOn, ulBalance, ulCentre};
    m_pSettings->SetDual2D(&block);
    return S_OK;
}

HRESULT CSoundEngine::SetGainLimit(ULONG ulOn)
{
    PAGED_CODE();
    // Kept in the engine as well, so the choice is not lost when there is no mixer to receive it.
    m_ulGainLimit = ulOn;
    if (m_pMixer)
    {
        m_pMixer->SetGainLimit(ulOn);
    }
    return S_OK;
}

HRESULT CSoundEngine::SetOutputFormat(ULONG ulCode)
{
    PAGED_CODE();
    // Only these two have a PCM writer that matches what the output stream is told.
    if (ulCode != ENGINE_OUTPUT_PCM16 && ulCode != ENGINE_OUTPUT_PCM24_IN_32)
    {
        return E_INVALIDARG;
    }
    m_pSettings->m_ulOutputFormat = ulCode;
    return S_OK;
}

HRESULT CSoundEngine::EnableLevelMeter(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->m_ulLevelMeterOn = ulOn;
    return S_OK;
}

HRESULT CSoundEngine::GetLevelMeter(LONG* plLevels)
{
    PAGED_CODE();
    if (!plLevels)
    {
        return E_INVALIDARG;
    }
    if (!m_pSettings->m_ulLevelMeterOn)
    {
        return E_FAIL;
    }
    if (!m_pMixer)
    {
        for (ULONG i = 0; i < LEVEL_METER_BANDS; i++)
        {
            plLevels[i] = kLevelMeterFloor;
        }
    }
    m_pSettings->GetLevels(plLevels);
    return S_OK;
}

HRESULT CSoundEngine::SetSilenceChannel5(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->m_ulSilenceLfe = ulOn;
    return S_OK;
}

HRESULT CSoundEngine::SetSpeakerProcessingBypass(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->m_ulSpeakerBypass = ulOn;
    return S_OK;
}

HRESULT CSoundEngine::SetDither(ULONG ulOn)
{
    PAGED_CODE();
    if (m_ulStarted)
    {
        return E_FAIL;
    }
    m_pSettings->m_ulDither = ulOn;
    return S_OK;
}

HRESULT CSoundEngine::GetEngineInfo(EngineInfoRecord* pInfo)
{
    PAGED_CODE();
    if (!pInfo)
    {
        return E_INVALIDARG;
    }
    memset(pInfo, 0, sizeof(*pInfo));
    // The CEngineSettings constructor fills this record, so the answer is available before Start.
    memcpy(pInfo, &m_pSettings->GetInfo(), sizeof(*pInfo));
    return S_OK;
}

// From here on the setters write their settings member directly: no check, no dirty mark and no
// rebuild. A reader sees the new value when it next looks at the member.
HRESULT CSoundEngine::SetDolbyBoost(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->m_ulDolbyBoost = ulOn;
    return S_OK;
}

HRESULT CSoundEngine::SetDolbyDownmix(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->m_ulDolbyDownmix = ulOn;
    return S_OK;
}

HRESULT CSoundEngine::SetDownmixFlags(ULONG ulFlags)
{
    PAGED_CODE();
    // IsFoldDownActive and IsFoldDownWithoutVirtualizer compare the whole word with
    // DOWNMIX_FOLD_DOWN, so extra bits set here turn both answers to FALSE.
    m_pSettings->m_ulDownmixFlags = ulFlags;
    return S_OK;
}

HRESULT CSoundEngine::SetHighRatePassThrough(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->m_ulHighRatePassThrough = ulOn;
    return S_OK;
}

HRESULT CSoundEngine::SetSourceScale(float fScale)
{
    PAGED_CODE();
    m_pSettings->m_fSourceScale = fScale;
    return S_OK;
}
