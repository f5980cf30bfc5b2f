// The engine's object for one client sound stream: pulls the client's PCM on demand, converts it at an
// internal rate and hands it to a voice on a mix bus. The fixed variant converts to 16-bit samples, the
// float variant to floats; they differ only in the converters and the send scratch.
#pragma once

#include "EngineBuffer.h"
#include "EngineObject.h"
#include "PcmFetch.h"
#include "SoundBufferEnvironment.h"
#include "SoundBufferInterfaces.h"
#include "Source3D.h"

class CSoundEngine;
class CSoundBuffer;
class CListenerEnvironment;
class CSourceEnvironment;

// Voices, and the two resource counters that the engine's chains leave at 0.
struct VOICE_USAGE
{
    ULONG ulVoices;
    ULONG ulResourceA;
    ULONG ulResourceB;
};

// The voice side of the engine (bus choice, voice creation and accounting; SoundBufferVoiceChain.cpp).
HRESULT EngineBuildVoiceChain(CSoundEngine* pEngine, IAudioNode* pNode, WAVEFORMATEX* pFormat, ULONG ul3D,
                              VOICE_USAGE* pUsage, const ULONG* pulRouting, ULONG ulForce, ULONG ulSplit);
void EngineAccountVoice(CSoundEngine* pEngine, CSoundBuffer* pBuffer, const VOICE_USAGE& usage, BOOL bAdd);

// What the 3D source model (per-source 3D update) gives a buffer's voice parameters.
struct SOURCE3D_PARAMETERS
{
    ULONG ulMode;      // 2: 3D processing disabled
    ULONG ulGain;      // direct-path gain, 0..0xFFFF
    ULONG ulDoppler;   // 16.16 rate scale
    LONG lAzimuth;     // azimuth index (degrees on the table grid), -180..180
    LONG lElevation;   // elevation index (degrees, a multiple of 6)
    ULONG ulFront;     // front factor (0x10000 = 1.0)
    ULONG ulRear;      // rear factor
    ULONG ulNearField; // near-field strength; non-zero: the direction gain adjusts the levels
    ULONG ulNearGain;  // near-ear gain (Q16)
    ULONG ulFarGain;   // far-ear gain (Q16)
};

enum : ULONG
{
    SOUNDBUFFER_PLAY_NEW = 0,
    SOUNDBUFFER_PLAYING = 1,
    SOUNDBUFFER_STOPPED = 2,
    VOICE_STATE_PLAYED = 0,
    VOICE_STATE_IDLE = 1,
    VOICE_STATE_STOLEN = 2,
    VOICE_STATE_NO_3D_VOICE = 3,
    SOUNDBUFFER_MAX_STEP = 0xA0000,
};

// Client channel -> voice plane for a client channel count (the plane order of the converters); 7-channel
// clients put channel 6 on planes 6 and 7.
ULONG ClientChannelPlane(ULONG ulChannels, ULONG ulChannel);
// The internal rate for a client rate (Activate's table).
ULONG InternalRateFor(ULONG ulClientRate, ULONG ul3D, ULONG ulEnvironment, ULONG ulRateCode);

class CSoundBuffer : public ISoundBuffer,
                     public ISoundBufferAux,
                     public ISoundBufferFormat,
                     public CEngineUnknown,
                     public CEngineBuffer
{
  public:
    DECLARE_ENGINE_UNKNOWN

    CSoundBuffer(CSoundEngine* pEngine, IUnknown* pOuter);
    ~CSoundBuffer() override;

    // IUnknown, IAudioStream, ISoundBuffer, ISoundBufferFormat, ISoundBufferAux; IDsDriverPropertySet for
    // 3D buffers only.
    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    HRESULT Init(ISoundBuffer** ppOut, IAudioNode* pClient, const WAVEFORMATEX* pFormat, ULONG ul3D,
                 ULONG ulDeferred, const ULONG* pulRouting, ULONG ulMultichannel);

    // ISoundBuffer / IAudioStream
    NTSTATUS STDMETHODCALLTYPE Start() override { return Play(); }
    NTSTATUS STDMETHODCALLTYPE Stop() override;
    NTSTATUS STDMETHODCALLTYPE Transfer() override;
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG ulHz) override;
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG* pulLevels) override;
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG pulBytes) override;
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Hold() override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return HasVoice(); }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(LONG lChannel, ULONG ulLevel) override;
    HRESULT STDMETHODCALLTYPE Restore(ULONG ulForce) override;
    // ISoundBufferAux
    HRESULT STDMETHODCALLTYPE SetAuxWord0(ULONG ulValue) override
    {
        m_aulAux[0] = ulValue;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAuxWord1(ULONG ulValue) override
    {
        m_aulAux[1] = ulValue;
        return S_OK;
    }
    // ISoundBufferFormat
    HRESULT STDMETHODCALLTYPE SetFormat(const WAVEFORMATEX* pFormat) override;

    HRESULT Play();
    ULONG HasVoice() const { return m_Node.m_pVoiceStream ? 1 : 0; }
    HRESULT Activate(ULONG ulForce);
    void StopVoice() override;
    void UpdateRateStep();
    // The fetch's step brought up to date before a read (UpdateRateStep when the rate changed).
    void SyncFetchStep();
    void ApplyVoiceParameters();
    // ApplyVoiceParameters inside the caller's floating-point save (the 3D update and its loops over the
    // buffers save once for all of them).
    void ApplyVoiceParametersSaved();
    // ((level 0 + level 1) / 2) x 3D gain + 1, for voice stealing.
    ULONG GetLevel() const override;

    // The voice's pull (the buffer node forwards here); the variant's converters fill the destination.
    NTSTATUS Pull(PVOID pDestination, ULONG ulFrames);
    NTSTATUS PullStereo(float* pMid, float* pL, float* pR, ULONG ulFrames);
    // Pull and the voice's two-plane mix in one pass where the fetch can (not while the send reads the
    // block).
    NTSTATUS PullMixPair(const AUDIO_MIX_PAIR* pMix, ULONG ulFrames);
    // The fetch's client read of the next pull, booked ahead (CPcmFetch::ReadAhead).
    NTSTATUS ReadAhead(ULONG ulFrames, AUDIO_CLIENT_READ* pRead);

    // CEngineBuffer
    void PreStep() override {}
    void TransferStep() override;
    HRESULT Restore(BOOL bForce) override { return Restore(static_cast<ULONG>(bForce)); }
    void ReleaseVoice() override;
    HRESULT SelectEnvironmentModel(ULONG ulModel) override;
    void DeleteSourceEnvironment() override;
    ULONG Is3D() const override { return m_ul3D; }
    ULONG ListenerId() const override { return m_ulListenerId; }
    void Apply3DParameters() override { Update3DLocked(); }
    ULONG Priority() const override { return m_ulPriority; }

    // What the voices, the engine and the tests read.
    ULONG PlayState() const override { return m_ulPlayState; }
    ULONG VoiceState() const { return m_ulVoiceState; }
    const WAVEFORMATEX& ClientFormat() const { return m_ClientFormat; }
    const WAVEFORMATEX& InternalFormat() const { return m_InternalFormat; }
    ULONG ReadStep() const { return m_ulReadStep; }
    ULONG BlockFrames() const { return m_ulBlockFrames; }
    ULONG HistoryBytes() const { return m_Fetch.HistoryBytes(); }
    ULONG Level(ULONG i) const { return m_aulLevels[i]; }
    ULONG Frequency() const { return m_ulFrequency; }
    ULONG Gain3D() const { return m_ul3DGain; }
    ULONG AuxWord() const override { return m_aulAux[0]; }
    IAudioNode* ClientSource() const { return m_pClient; }
    IAudioNode* Node() { return &m_Node; }
    IAudioStream* VoiceStream() const { return m_Node.m_pVoiceStream; }
    ULONG EnvironmentFlag() const { return m_ulEnvironment; }
    CSourceEnvironmentBase* SourceEnvironment() const { return m_pSourceEnvironment; }
    IEnvironmentSend* EnvironmentSend() const { return m_pEnvironmentSend; }
    // Where the 3D model leaves the source's parameters (applied by ApplyVoiceParameters).
    SOURCE3D_PARAMETERS m_Source3D;
    // The source's DirectSound 3D state.
    CSource3D m_Src3D;
    // Binds the buffer to a listener and runs the 3D update (under the engine's render lock).
    void Update3D(ULONG ulInstanceId);
    // The 3D update with the render lock held: the source update, then the voice parameters; it takes a
    // pending update with it.
    void Update3DLocked();
    // Runs the buffer's pending 3D update, if any, inside the caller's floating-point save (a reader of the
    // 3D values outside the pass).
    void RunPending3D();
    // The source update and the source environment's part; the change flags handled.
    ULONG Source3DUpdate(const LISTENER3D_VIEW& listener);
    // The property sets (BufferPropertySets.cpp).
    HRESULT PropertyGet(PDSPROPERTY p, PVOID pData, ULONG cbData, PULONG pcbReturned);
    HRESULT PropertySet(PDSPROPERTY p, PVOID pData, ULONG cbData);
    // A DirectSound 3D buffer item: the record checked and stored, the update marked pending (no float
    // arithmetic, no floating-point save).
    HRESULT Buffer3DSet(PDSPROPERTY p, PVOID pData, ULONG cbData);
    ULONG PropertySupport(REFGUID set, ULONG ulId);

  protected:
    // The voice chain for the internal format (the engine's; tests put their own voices here).
    virtual HRESULT BuildVoiceChain(ULONG ulForce);
    virtual void AccountVoice(BOOL bAdd);
    // The engine's environment side: its reverb, its global-environment flag (the listener environment
    // follows the global model) and its room flag (an EAX or I3DL2 model is in use).
    virtual ULONG EngineHasReverb() const;
    virtual ULONG EngineGlobalEnvironment() const;
    virtual ULONG EngineRoomFlag() const;
    // A new source environment block for the engine's listener environment: S_OK with the block,
    // S_FALSE and null while the engine has no environment model, E_OUTOFMEMORY.
    virtual HRESULT NewSourceEnvironment(CSourceEnvironmentBase** ppEnvironment);
    // A new, reset send of the variant (float path or fixed): S_OK or E_OUTOFMEMORY.
    virtual HRESULT NewEnvironmentSend(ULONG ulFloat, IEnvironmentSend** ppSend);
    // Registers the send with the engine's environment bus at a rate.
    virtual HRESULT RegisterEnvironmentSend(IEnvironmentSend* pSend, ULONG ulRate);
    // The variant of the converters (PCM_FETCH_FIXED or PCM_FETCH_FLOAT).
    virtual ULONG FetchVariant() const = 0;
    // The converters and the history (PCM fetch).
    CPcmFetch m_Fetch;

    CSoundEngine* m_pEngine;
    ULONG m_ul3D;
    ULONG m_ulRouting0;
    ULONG m_ulPlayState;
    ULONG m_ulEnvironment;
    ULONG m_ulFloatPath;
    WAVEFORMATEX m_ClientFormat;
    WAVEFORMATEX m_InternalFormat;
    ULONG m_ulFramesRequested;
    ULONG m_ulBlockFrames;
    ULONG m_ulFraction;
    ULONG m_ulReadStep;
    ULONG m_ulFrequency;
    ULONG m_ulRateScale;
    ULONG m_ulStepDirty;
    ULONG
        m_aulStepFrom[4]; // rate scale, frequency, internal rate and maximum rate m_ulReadStep was made from
    ULONG m_aulLevels[8];
    ULONG m_ul3DGain;
    ULONG m_ulLevelsDirty;
    IAudioNode* m_pClient; // not referenced: the client holds the buffer
    CSourceEnvironmentBase* m_pSourceEnvironment;
    IEnvironmentSend* m_pEnvironmentSend;
    ULONG m_aulAux[2];
    ULONG m_aulRouting[2];
    ULONG m_ulDeferred;
    ULONG m_ulMultichannel;
    ULONG m_ulVoiceState;
    ULONG m_ulListenerId;
    PVOID m_pListener;

    // The node through which the voice pulls.
    struct CBufferNode : public CAudioNodeDefaults
    {
        CSoundBuffer* m_pBuffer = nullptr;
        IAudioStream* m_pVoiceStream = nullptr;
        I3DSoundBuffer* m_pVoice3D = nullptr;
        ISoundBuffer* m_pVoiceBuffer = nullptr;

        NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override { return m_pBuffer->GetOuterUnknown()->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_pBuffer->GetOuterUnknown()->Release(); }
        NTSTATUS STDMETHODCALLTYPE Pull(PVOID pDestination, ULONG ulFrames) override
        {
            return m_pBuffer->Pull(pDestination, ulFrames);
        }
        NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
        NTSTATUS STDMETHODCALLTYPE PullMixPair(const AUDIO_MIX_PAIR* pMix, ULONG ulFrames) override
        {
            return m_pBuffer->PullMixPair(pMix, ulFrames);
        }
        NTSTATUS STDMETHODCALLTYPE ReadAhead(ULONG ulFrames, AUDIO_CLIENT_READ* pRead) override
        {
            return m_pBuffer->ReadAhead(ulFrames, pRead);
        }
        NTSTATUS STDMETHODCALLTYPE PullStereo(float* pMid, float* pL, float* pR, ULONG ulFrames) override
        {
            return m_pBuffer->PullStereo(pMid, pL, pR, ulFrames);
        }
    };
    CBufferNode m_Node;

    // The DirectSound driver property interface of a 3D buffer (BufferPropertySets.cpp). The listener part
    // answers the DirectSound 3D listener and speaker-configuration sets: S_FALSE (support 0) when the set is
    // not one of its own.
    struct CListenerPropertySet : public IDsDriverPropertySet
    {
        CSoundBuffer* m_pBuffer = nullptr;
        HRESULT ListenerGet(PDSPROPERTY p, PVOID pData, ULONG cbData, PULONG pcbReturned);
        HRESULT ListenerSet(PDSPROPERTY p, PVOID pData, ULONG cbData);
        ULONG ListenerSupport(REFGUID set, ULONG ulId);
    };
    // Every other set: each operation asks the listener part first.
    struct CBufferPropertySet : public CListenerPropertySet
    {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
        {
            return m_pBuffer->GetOuterUnknown()->QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_pBuffer->GetOuterUnknown()->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_pBuffer->GetOuterUnknown()->Release(); }
        HRESULT Get(PDSPROPERTY pProperty, PVOID pParams, ULONG cbParams, PVOID pData, ULONG cbData,
                    PULONG pcbReturned) override;
        HRESULT Set(PDSPROPERTY pProperty, PVOID pParams, ULONG cbParams, PVOID pData, ULONG cbData) override;
        HRESULT QuerySupport(REFGUID SetId, ULONG ulId, PULONG pulSupport) override;
    };
    CBufferPropertySet m_PropertySet;

    HRESULT SelectModelFor(const GUID& set, CListenerEnvironment** ppListener, CSourceEnvironment** ppSource);
    HRESULT EnvironmentGet(PDSPROPERTY p, PVOID pData, ULONG cbData, PULONG pcbReturned);
    HRESULT EnvironmentSet(PDSPROPERTY p, PVOID pData, ULONG cbData);
    HRESULT EnvironmentGetLocked(PDSPROPERTY p, PVOID pData, ULONG cbData, PULONG pcbReturned,
                                 CListenerEnvironment* pListener, CSourceEnvironment* pSource);
    HRESULT EnvironmentSetLocked(PDSPROPERTY p, PVOID pData, ULONG cbData, CListenerEnvironment* pListener,
                                 CSourceEnvironment* pSource, PBOOL pbUpdate);
    ULONG m_ulPriority;

    // Source environment for a model: created when missing (needs the listener environment), reset unless
    // its model already covers the wanted one.
    HRESULT EnsureSourceEnvironment(ULONG ulModel, ULONG ulResetBelow);
    // Halved levels 0 and 1 to the source environment when the engine's global environment is on.
    void HalfLevelsToEnvironment();
    // Disables and releases the send; the source environment loses its link.
    void DropSend();
    // After a pull: commits the source environment and hands the send its block.
    void FeedSend(PVOID pBlock, ULONG ulFrames);

    VOICE_USAGE m_Usage;
    ULONG m_ulParametersApplied;
    ULONG m_bInserted;
    ULONG m_bCounted3D;
};

// 16-bit samples for the voice's integer kernels.
class CSoundBufferFixed : public CSoundBuffer
{
  public:
    using CSoundBuffer::CSoundBuffer;

  protected:
    ULONG FetchVariant() const override { return PCM_FETCH_FIXED; }
};

// 32-bit float samples at 16-bit scale.
class CSoundBufferFloat : public CSoundBuffer
{
  public:
    using CSoundBuffer::CSoundBuffer;

  protected:
    ULONG FetchVariant() const override { return PCM_FETCH_FLOAT; }
};

// The engine's CreateSoundBuffer / CreateMultichannelBuffer: the variant by the engine's float path.
HRESULT CreateEngineSoundBuffer(CSoundEngine* pEngine, ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                const WAVEFORMATEX* pFormat, ULONG ul3D, ULONG ulDeferred,
                                ULONG ulMultichannel, IUnknown* pOuter);
