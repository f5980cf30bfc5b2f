/*
 * Joins a client's PCM source to an engine voice: the voice pulls blocks from the buffer, the
 * buffer pulls client frames through its fetch at the current read step, and the pulled block also
 * feeds the reverb send when there is one. Setters store levels, frequency or format and mark the
 * derived values dirty; the 3D path turns them into pan, ear delays and a rate scale, and the read
 * step is brought up to date just before a read. The voice, its history and its send are built in
 * Activate, which may put that off until Play, and are torn down together in ReleaseVoice. The
 * source environment outlives the voice and is linked to whichever send exists. The send is
 * unlinked under the render lock, because the render pass reads it.
 */
#include "SoundBuffer.h"
#include "EnvironmentSend.h"
#include "SourceEnvironment.h"

#include <string.h>

#include "FloatScope.h"
#include "Panning.h"
#include "SoundEngine.h"
#include "ListenerEnvironment.h"

namespace
{
// Interaural delays (samples) by |azimuth| / 3 at the internal rates 44100, 22050 and 11025.
const UCHAR kDelay44100[64] = {0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 10, 11, 12, 13, 14, 15,
                               16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 25, 28, 27, 29, 29, 27,
                               28, 27, 25, 24, 25, 24, 22, 21, 22, 21, 20, 19, 18, 17, 16, 15,
                               13, 12, 12, 11, 10, 9,  8,  5,  4,  3,  3,  2,  0,  0,  0,  0};
const UCHAR kDelay22050[64] = {0,  0,  2,  1,  3,  2,  4,  3,  5,  4,  6,  5,  7,  6,  8,  7,
                               9,  8,  10, 9,  11, 10, 12, 11, 13, 12, 12, 13, 13, 15, 15, 13,
                               13, 14, 12, 13, 13, 11, 12, 10, 10, 11, 9,  10, 8,  9,  7,  8,
                               6,  7,  5,  6,  4,  5,  3,  2,  3,  1,  2,  0,  0,  0,  0,  0};
const UCHAR kDelay11025[64] = {0, 1, 0, 0, 2, 2, 1, 1, 3, 3, 2, 2, 4, 4, 3, 3, 5, 5, 4, 4, 6, 6,
                               5, 5, 7, 7, 7, 6, 6, 8, 8, 6, 6, 6, 7, 7, 7, 5, 5, 6, 6, 6, 4, 4,
                               5, 5, 3, 3, 4, 4, 2, 2, 3, 3, 1, 2, 2, 0, 0, 1, 0, 0, 0, 0};

// Frames of one block at an internal rate: 128 at 44100, 64 at 22050 and 32 at 11025, but 256 at
// 48000 and in proportion above it (512 at 96000), so the block length in time roughly doubles
// past 44100.
ULONG BlockFramesFor(ULONG ulRate)
{
    return ulRate <= 44100 ? ulRate * 128 / 44100 : ulRate * 256 / 48000;
}
} // namespace

// Turns a client channel index into the engine's plane index, since the client order puts centre
// and LFE before the surrounds while the planes put them after. For a 6-channel client, channel 2
// (centre) gives plane 4 and channel 4 gives plane 2. Other channel counts, and indices past the
// table, come back unchanged, so callers check the range first.
ULONG ClientChannelPlane(ULONG ulChannels, ULONG ulChannel)
{
    static const UCHAR k6[6] = {0, 1, 4, 5, 2, 3};
    static const UCHAR k7[7] = {0, 1, 4, 5, 2, 3, 6};
    static const UCHAR k8[8] = {0, 1, 4, 5, 6, 7, 2, 3};
    switch (ulChannels)
    {
    case 6:
        return ulChannel < 6 ? k6[ulChannel] : ulChannel;
    case 7:
        return ulChannel < 7 ? k7[ulChannel] : ulChannel;
    case 8:
        return ulChannel < 8 ? k8[ulChannel] : ulChannel;
    default:
        return ulChannel;
    }
}

// Picks the lowest internal rate that is not below the client rate, subject to caps: 8000 Hz gives
// 11025, and the read step then makes up the difference. The tests must stay in ascending order,
// because a later one relies on the earlier ones having failed.
ULONG InternalRateFor(ULONG r, ULONG ul3D, ULONG ulEnvironment, ULONG ulRateCode)
{
    if (r <= 11025)
    {
        return 11025;
    }
    if (r <= 22050)
    {
        return 22050;
    }
    // A 3D or reverb buffer stops at 44100 even for a faster client: a 96000 Hz client is then
    // read with a step above unity. The ear delay tables have no entry for a higher rate, and the
    // send runs at 44.1 kHz or below.
    if (r <= 44100 || ul3D || ulEnvironment)
    {
        return 44100;
    }
    // The engine's rate code caps the rest: a 96000 Hz client gets 48000 with code 4 or less and
    // 96000 with code 5 or more.
    if (r <= 48000 || ulRateCode <= 4)
    {
        return 48000;
    }
    if (r <= 96000 || ulRateCode <= 5)
    {
        return 96000;
    }
    return 192000;
}

// The read step starts dirty and m_aulStepFrom starts at zero, so the first UpdateRateStep cannot
// mistake the initial step for a computed one. Scales start at unity (0x10000) and gains at full
// level.
CSoundBuffer::CSoundBuffer(CSoundEngine* pEngine, IUnknown* pOuter)
    : CEngineUnknown(pOuter), m_Source3D{}, m_pEngine(pEngine), m_ul3D(0), m_ulRouting0(0),
      m_ulPlayState(SOUNDBUFFER_PLAY_NEW), m_ulEnvironment(0),
      m_ulFloatPath(0), m_ClientFormat{}, m_InternalFormat{}, m_ulFramesRequested(0), m_ulBlockFrames(0),
      m_ulFraction(0), m_ulReadStep(0x10000), m_ulFrequency(0), m_ulRateScale(0x10000),
      m_ulStepDirty(1), m_aulStepFrom{}, m_aulLevels{}, m_ul3DGain(0xFFFF), m_ulLevelsDirty(1),
      m_pClient(nullptr), m_pSourceEnvironment(nullptr),
      m_pEnvironmentSend(nullptr), m_aulAux{}, m_aulRouting{}, m_ulDeferred(0), m_ulMultichannel(0),
      m_ulVoiceState(VOICE_STATE_IDLE), m_ulListenerId(0), m_pListener(nullptr), m_Usage{},
      m_ulParametersApplied(0), m_bInserted(0), m_bCounted3D(0)
{
    // The node and the property set are embedded objects that reach the buffer through these back
    // pointers, so they must be set before either is handed out.
    m_Node.m_pBuffer = this;
    m_PropertySet.m_pBuffer = this;
    m_ulPriority = 0;
    m_Src3D.Init(pEngine ? pEngine->NearField() : 0);
    m_Source3D.ulGain = 0xFFFF;
    m_Source3D.ulDoppler = 0x10000;
    m_Source3D.ulFront = 0x10000;
    m_Source3D.ulRear = 0x10000;
    m_Source3D.ulNearGain = 0x10000;
    m_Source3D.ulFarGain = 0x10000;
}

// Undoes whatever Init got done, also after a failed Init: the two flags tell whether the buffer
// was listed and counted as 3D. The order matters, because DropSend unlinks the send through the
// source environment, which therefore has to be destroyed after it.
CSoundBuffer::~CSoundBuffer()
{
    if (m_bInserted)
    {
        m_pEngine->RemoveBuffer(this);
        m_bInserted = 0;
    }
    if (m_bCounted3D)
    {
        m_pEngine->Remove3DBuffer();
        m_bCounted3D = 0;
    }
    ReleaseVoice();
    DropSend();
    if (m_pSourceEnvironment)
    {
        m_pSourceEnvironment->Destroy();
        m_pSourceEnvironment = nullptr;
    }
    // Dropping or setting a sink only swaps the pointer; it cannot fail.
    m_Node.SetSink(nullptr);
    // ReleaseVoice returns early when there is no voice, so the sink and the history are dropped
    // here as well for that case.
    m_Fetch.FreeHistory();
}

HRESULT CSoundBuffer::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (!ppv)
    {
        return E_INVALIDARG;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioStream) ||
        IsEqualGUID(riid, IID_ISoundBuffer))
    {
        return EngineReturnInterface(static_cast<ISoundBuffer*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_ISoundBufferFormat))
    {
        return EngineReturnInterface(static_cast<ISoundBufferFormat*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_ISoundBufferAux))
    {
        return EngineReturnInterface(static_cast<ISoundBufferAux*>(this), ppv);
    }
    // The property set is offered on 3D buffers alone; a 2D buffer falls through to E_NOINTERFACE.
    if (m_ul3D && IsEqualGUID(riid, IID_IDsDriverPropertySet))
    {
        return EngineReturnInterface(static_cast<IDsDriverPropertySet*>(&m_PropertySet), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CSoundBuffer::EngineHasReverb() const
{
    return m_pEngine->Reverb() != nullptr;
}

ULONG CSoundBuffer::EngineGlobalEnvironment() const
{
    CListenerEnvironment* p = m_pEngine->ListenerEnvironment();
    return p && p->Model() == ENV_MODEL_GLOBAL;
}

// True for a listener model that is neither global nor 0, so this and EngineGlobalEnvironment
// cannot both hold; without a listener environment both are 0.
ULONG CSoundBuffer::EngineRoomFlag() const
{
    CListenerEnvironment* p = m_pEngine->ListenerEnvironment();
    return p && p->Model() != ENV_MODEL_GLOBAL && p->Model() != 0;
}

// Without a listener environment this gives S_FALSE and a null pointer, which passes a FAILED
// test. A caller has to check the pointer too, as EnsureSourceEnvironment does.
HRESULT CSoundBuffer::NewSourceEnvironment(CSourceEnvironmentBase** ppEnvironment)
{
    *ppEnvironment = nullptr;
    CListenerEnvironment* pListener = m_pEngine->ListenerEnvironment();
    if (!pListener)
    {
        return S_FALSE;
    }
    *ppEnvironment = CSourceEnvironment::Create(pListener, 0);
    return *ppEnvironment ? S_OK : E_OUTOFMEMORY;
}

HRESULT CSoundBuffer::NewEnvironmentSend(ULONG ulFloat, IEnvironmentSend** ppSend)
{
    *ppSend = CreateEnvironmentSend(ulFloat);
    return *ppSend ? S_OK : E_OUTOFMEMORY;
}

HRESULT CSoundBuffer::RegisterEnvironmentSend(IEnvironmentSend* pSend, ULONG ulRate)
{
    return m_pEngine->RegisterEnvironmentSend(pSend->Node(), ulRate, pSend->IntegerOutput());
}

// Makes the source environment on first use and moves it to ulModel when its present model number
// is below ulResetBelow. With a threshold of 2, a block at model 1 is reset while one at model 2
// or above keeps its settings. S_OK does not promise a block, so callers that need one test
// m_pSourceEnvironment afterwards.
HRESULT CSoundBuffer::EnsureSourceEnvironment(ULONG ulModel, ULONG ulResetBelow)
{
    if (!m_pSourceEnvironment)
    {
        if (!m_pEngine->ListenerEnvironment())
        {
            return E_NOTIMPL;
        }
        HRESULT hr = NewSourceEnvironment(&m_pSourceEnvironment);
        if (FAILED(hr))
        {
            m_pSourceEnvironment = nullptr;
            return hr;
        }
        if (!m_pSourceEnvironment)
        {
            return S_OK; // no environment model in the engine: the buffer stays without one
        }
        // A send may exist before the block does; Activate links a new send to an existing block,
        // and this covers the opposite order.
        if (m_pEnvironmentSend)
        {
            m_pSourceEnvironment->LinkSend(m_pEnvironmentSend);
        }
    }
    if (m_pSourceEnvironment->Model() < ulResetBelow)
    {
        m_pSourceEnvironment->ResetToModel(ulModel);
    }
    return S_OK;
}

// Passes the channel levels to the source environment at half scale (0xFFFF becomes 0x7FFF), and
// just for the global model. For 3D buffers ApplyVoiceParametersSaved sets the send levels from
// the ear levels instead.
void CSoundBuffer::HalfLevelsToEnvironment()
{
    if (m_pSourceEnvironment && EngineGlobalEnvironment())
    {
        m_pSourceEnvironment->SetSendLevels(m_aulLevels[0] / 2, m_aulLevels[1] / 2);
    }
}

void CSoundBuffer::DropSend()
{
    if (!m_pEnvironmentSend)
    {
        return;
    }
    // The pass reads the send and walks the bus's links: they go under the render lock.
    IEnvironmentSend* pSend = m_pEnvironmentSend;
    // The member is cleared, the send disabled and both links cut inside one lock hold, so a pass
    // under that lock sees the send either fully linked or gone. The local pointer keeps the
    // reference until after the unlock, which keeps a final release out of the locked region.
    m_pEngine->LockRender();
    m_pEnvironmentSend = nullptr;
    pSend->Disable();
    if (m_pSourceEnvironment)
    {
        m_pSourceEnvironment->LinkSend(nullptr);
    }
    if (IAudioNode* pNode = pSend->Node())
    {
        // Dropping or setting a sink only swaps the pointer; it cannot fail.
        pNode->SetSink(nullptr);
    }
    m_pEngine->UnlockRender();
    pSend->Release();
}

// Runs after a pull and must get the same destination that the pull filled, since SendBlock takes
// the mono or mid plane, or the plane record, from it. It does nothing unless there is a send and
// the reverb flag is still set, so clearing m_ulEnvironment is enough to silence the feed.
void CSoundBuffer::FeedSend(PVOID pBlock, ULONG ulFrames)
{
    if (!m_pEnvironmentSend || !m_ulEnvironment)
    {
        return;
    }
    if (m_pSourceEnvironment)
    {
        // Pending source settings are committed before the block is handed over, so that they are
        // in place for this block.
        m_pSourceEnvironment->Commit();
    }
    BOOL bFloat = FALSE;
    const void* pSendBlock = m_Fetch.SendBlock(pBlock, ulFrames, &bFloat);
    if (pSendBlock)
    {
        // The block is both the dry signal (filtered in place for the direct path) and the room input.
        m_pEnvironmentSend->SetSourceParameters(const_cast<void*>(pSendBlock), pSendBlock, ulFrames);
    }
}

NTSTATUS CSoundBuffer::CBufferNode::QueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioNode))
    {
        *ppv = static_cast<IAudioNode*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Attaches the buffer to a voice, or detaches it when pSink is null. The stream reference is kept
// in any case; the result reports whether a 3D buffer's sink is a positional voice, and on failure
// the stream stays attached. A sink without ISoundBuffer is accepted, and the buffer then sets
// volume through the stream alone.
NTSTATUS CSoundBuffer::CBufferNode::SetSink(IAudioStream* pSink)
{
    if (!pSink)
    {
        SafeRelease(m_pVoice3D);
        SafeRelease(m_pVoiceBuffer);
        SafeRelease(m_pVoiceStream);
        m_pBuffer->m_ulTransferStep = 1;
        return STATUS_SUCCESS;
    }
    // The new reference is taken before the old one is released, so setting the same sink again
    // cannot destroy it in between.
    pSink->AddRef();
    SafeRelease(m_pVoiceStream);
    m_pVoiceStream = pSink;
    NTSTATUS status = STATUS_SUCCESS;
    if (m_pBuffer->m_ul3D)
    {
        SafeRelease(m_pVoice3D);
        status = pSink->QueryInterface(IID_I3DSoundBuffer, reinterpret_cast<PVOID*>(&m_pVoice3D));
    }
    // A positional voice (the sink that answers I3DSoundBuffer) pulls in its reads; its Transfer moves
    // nothing.
    m_pBuffer->m_ulTransferStep = m_pVoice3D ? 0 : 1;
    SafeRelease(m_pVoiceBuffer);
    if (FAILED(pSink->QueryInterface(IID_ISoundBuffer, reinterpret_cast<PVOID*>(&m_pVoiceBuffer))))
    {
        m_pVoiceBuffer = nullptr;
    }
    return status;
}

// Stores the settings, joins the engine's list, asks for a voice and connects the client last. A
// failure leaves the partial state in place; CreateEngineSoundBuffer then releases the buffer, and
// the destructor undoes the steps that the flags record.
HRESULT CSoundBuffer::Init(ISoundBuffer** ppOut, IAudioNode* pClient, const WAVEFORMATEX* pFormat, ULONG ul3D,
                           ULONG ulDeferred, const ULONG* pulRouting, ULONG ulMultichannel)
{
    PAGED_CODE();
    if (!ppOut || !pClient || !pFormat)
    {
        return E_INVALIDARG;
    }
    *ppOut = nullptr;
    // The routing array holds three values, split here over two members; BuildVoiceChain puts them
    // back together in this order. A null array means zeros.
    m_ulRouting0 = pulRouting ? pulRouting[0] : 0;
    m_aulRouting[0] = pulRouting ? pulRouting[1] : 0;
    m_aulRouting[1] = pulRouting ? pulRouting[2] : 0;
    m_pClient = pClient;
    m_ul3D = ul3D ? 1 : 0;
    if (m_ul3D)
    {
        m_pEngine->Add3DBuffer();
        // The flag is set right after the count, so the destructor lowers the engine's 3D count
        // exactly when it was raised.
        m_bCounted3D = 1;
    }
    m_ulDeferred = ulDeferred;
    m_ulMultichannel = ulMultichannel ? 1 : 0;
    // Just the fixed WAVEFORMATEX part is copied; extension bytes after it are not kept.
    memcpy(&m_ClientFormat, pFormat, sizeof(WAVEFORMATEX));
    m_InternalFormat = m_ClientFormat;
    m_ulFrequency = pFormat->nSamplesPerSec;
    memset(&m_Usage, 0, sizeof(m_Usage));
    m_pEnvironmentSend = nullptr;
    m_pSourceEnvironment = nullptr; // the environment model's source block plugs in here
    m_ulVoiceState = VOICE_STATE_IDLE;
    m_ulListenerId = 0;
    m_pListener = nullptr;
    m_ulPlayState = SOUNDBUFFER_PLAY_NEW;
    m_aulAux[0] = m_aulAux[1] = 0;
    for (ULONG& ulLevel : m_aulLevels)
    {
        ulLevel = 0xFFFF;
    }
    m_ulLevelsDirty = 1;
    m_ulFloatPath = m_pEngine->FloatPath();
    // The source environment for the listener environment's model (none while the engine has no
    // environment model).
    if (CListenerEnvironment* pListener = m_pEngine->ListenerEnvironment())
    {
        // A buffer whose environment block cannot be made plays without reverb.
        SelectEnvironmentModel(pListener->Model());
    }

    m_pEngine->InsertBuffer(this);
    m_bInserted = 1;
    HRESULT hr = m_pEngine->AllocateVoice(this, FALSE);
    if (FAILED(hr))
    {
        return hr;
    }
    *ppOut = static_cast<ISoundBuffer*>(this);
    // The client is connected once the voice request has succeeded, so it does not get a sink
    // whose setup failed. If the connection itself fails, the out pointer is cleared again.
    hr = pClient->SetSink(static_cast<IAudioStream*>(static_cast<ISoundBuffer*>(this)));
    if (FAILED(hr))
    {
        *ppOut = nullptr;
    }
    return hr;
}

// Brings the buffer back to a working voice: decides on reverb, activates, sends the stored levels
// to the voice again and restarts playback if the buffer was playing.
HRESULT CSoundBuffer::Restore(ULONG ulForce)
{
    PAGED_CODE();
    // Reverb needs an engine reverb and, besides, a global or room model or a 3D buffer. Activate
    // may still clear the flag when a part of the send cannot be made.
    m_ulEnvironment = EngineHasReverb() && (EngineGlobalEnvironment() || EngineRoomFlag() || m_ul3D) ? 1 : 0;
    HRESULT hr = Activate(ulForce);
    if (FAILED(hr))
    {
        return hr;
    }
    if (m_Node.m_pVoiceBuffer)
    {
        ULONG ulChannels = m_ClientFormat.nChannels > 2 ? m_ClientFormat.nChannels : 2;
        for (ULONG i = 0; i < ulChannels && i < 8; i++)
        {
            // The levels were taken before; the voice only copies them.
            SetChannelVolume(static_cast<LONG>(i), m_aulLevels[i]);
        }
    }
    else
    {
        SetVolume(m_aulLevels);
    }
    if (m_ulPlayState == SOUNDBUFFER_PLAYING)
    {
        // Play returns at once for a playing buffer, so the state is set back to stopped to make
        // it start the new voice.
        m_ulPlayState = SOUNDBUFFER_STOPPED;
        hr = Play();
    }
    return hr;
}

// Builds what playback needs in order: internal format, fetch converter, voice chain, history,
// then the reverb parts. Failures of the send scratch or of the send's own Init make the buffer
// dry rather than fail the call, while a missing converter, voice or history is an error.
HRESULT CSoundBuffer::Activate(ULONG ulForce)
{
    PAGED_CODE();
    m_ulFraction = 0;
    m_ulRateScale = 0x10000;
    m_ulStepDirty = 1;
    // Putting the voice off applies to a buffer that is neither playing nor forced. It returns
    // S_OK with no voice attached, so callers must test HasVoice and not rely on the result.
    if (m_ulPlayState != SOUNDBUFFER_PLAYING && !ulForce &&
        ((m_ul3D && (m_ulDeferred || m_pEngine->VoiceStealMode())) ||
         (m_pEngine->OptionBits() & ENGINE_OPTION_STEAL_2D)))
    {
        // The voice is taken at Play.
        return S_OK;
    }
    m_InternalFormat = m_ClientFormat;
    ULONG ulRate = InternalRateFor(m_ClientFormat.nSamplesPerSec, m_ul3D, m_ulEnvironment,
                                   m_pEngine->Settings()->m_ulRateCode);
    m_InternalFormat.nSamplesPerSec = ulRate;
    // The fetch carries seven channels as eight, with both back planes filled, so the voice is
    // built for eight.
    if (m_InternalFormat.nChannels == 7)
    {
        m_InternalFormat.nChannels = 8;
    }
    m_InternalFormat.nAvgBytesPerSec = ulRate * m_InternalFormat.nBlockAlign;
    if (!NT_SUCCESS(m_Fetch.Configure(m_ClientFormat.nChannels, m_ClientFormat.wBitsPerSample, FetchVariant(),
                                      m_pEngine->OutputChannels())))
    {
        return DSERR_ALLOCATED;
    }
    if (m_ulEnvironment && !m_Fetch.PrepareSend())
    {
        m_ulEnvironment = 0;
    }
    if (!HasVoice())
    {
        HRESULT hr = BuildVoiceChain(ulForce);
        if (FAILED(hr))
        {
            return hr;
        }
        // Accounted once, right after the chain is built; ReleaseVoice takes the same m_Usage
        // figures off again.
        AccountVoice(TRUE);
    }
    if (!m_Fetch.HasHistory())
    {
        m_ulBlockFrames = BlockFramesFor(ulRate);
        ULONG ulMaxRate = m_pEngine->MaxSourceRate();
        // The history is ten blocks long, cut to one block at the engine's highest source rate
        // when there is such a limit, plus 16 spare frames. At 44100 with no limit that is 1280 +
        // 16 frames; with a limit of 192000 it is 1024 + 16.
        ULONG ulFrames = 10 * m_ulBlockFrames;
        if (ulMaxRate)
        {
            ULONG ulMaxBlock = BlockFramesFor(ulMaxRate);
            ulFrames = ulFrames < ulMaxBlock ? ulFrames : ulMaxBlock;
        }
        NTSTATUS status = m_Fetch.AllocateHistory(ulFrames + 16);
        if (!NT_SUCCESS(status))
        {
            return status == STATUS_INSUFFICIENT_RESOURCES ? E_OUTOFMEMORY : DSERR_ALLOCATED;
        }
    }
    if (!m_ulEnvironment)
    {
        return S_OK;
    }
    // The reverb feed: the source environment (I3DL2 defaults unless it has a model), then the send at
    // 44.1 kHz for a 48 kHz buffer, else at the internal rate.
    if (!EngineGlobalEnvironment() && !EngineRoomFlag())
    {
        return E_NOTIMPL;
    }
    HRESULT hr = EnsureSourceEnvironment(SOURCE_ENV_I3DL2, SOURCE_ENV_I3DL2);
    if (FAILED(hr))
    {
        return hr;
    }
    if (!m_pSourceEnvironment)
    {
        m_ulEnvironment = 0; // no environment model to feed: dry
        return S_OK;
    }
    // A send left from an earlier activation is already linked and registered, so it is kept and
    // not registered a second time.
    if (m_pEnvironmentSend)
    {
        return S_OK;
    }
    IEnvironmentSend* pSend = nullptr;
    hr = NewEnvironmentSend(m_ulFloatPath, &pSend);
    if (FAILED(hr) || !pSend)
    {
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    ULONG ulSendRate = ulRate == 48000 ? 44100 : ulRate;
    // The send's block covers the same time as 128 frames at 44100: at 22050 it is 64 frames,
    // within the limit of PCM_SEND_FRAMES.
    if (!pSend->Init(ulSendRate, ulSendRate * 128 / 44100, 1))
    {
        // A send without its blocks must not be enabled: the buffer plays dry.
        pSend->Release();
        m_ulEnvironment = 0;
        return S_OK;
    }
    m_pEnvironmentSend = pSend;
    m_pSourceEnvironment->LinkSend(pSend);
    return RegisterEnvironmentSend(pSend, ulSendRate);
}

HRESULT CSoundBuffer::BuildVoiceChain(ULONG ulForce)
{
    ULONG aulRouting[3] = {m_ulRouting0, m_aulRouting[0], m_aulRouting[1]};
    return EngineBuildVoiceChain(m_pEngine, &m_Node, &m_InternalFormat, m_ul3D, &m_Usage, aulRouting, ulForce,
                                 m_ulMultichannel);
}

void CSoundBuffer::AccountVoice(BOOL bAdd)
{
    EngineAccountVoice(m_pEngine, this, m_Usage, bAdd);
}

// Starts playback, taking a voice first if the buffer has none. Repeated calls on a playing buffer
// return S_OK and do not rewind.
HRESULT CSoundBuffer::Play()
{
    PAGED_CODE();
    if (m_ulPlayState == SOUNDBUFFER_PLAYING)
    {
        return S_OK;
    }
    if (!HasVoice())
    {
        HRESULT hr = m_pEngine->AllocateVoice(this, TRUE);
        // Success from the engine is not enough, since activation can succeed without attaching a
        // voice. A 3D buffer also records the state and passes on the engine's error, while a 2D
        // buffer reports plain E_FAIL.
        if (FAILED(hr) || !HasVoice())
        {
            if (!m_ul3D)
            {
                return E_FAIL;
            }
            m_ulVoiceState = VOICE_STATE_NO_3D_VOICE;
            return FAILED(hr) ? hr : DSERR_ALLOCATED;
        }
    }
    // The history is emptied and the pan and rate are set before the start, so that the first read
    // neither plays frames held from an earlier run nor uses old 3D parameters.
    m_Fetch.ResetRead();
    ApplyVoiceParameters();
    // The voice and its send are switched within one raise and lower of the stop count, as in
    // Stop. The two calls must stay balanced, so no return may be added between them.
    m_pEngine->RaiseStopCount();
    // A voice's Start and Stop only switch its link; they cannot fail.
    m_Node.m_pVoiceStream->Start();
    if (m_pEnvironmentSend)
    {
        m_pEnvironmentSend->Enable();
    }
    m_pEngine->LowerStopCount();
    if (m_Usage.ulResourceA || m_Usage.ulResourceB)
    {
        m_pEngine->SyncVoicePosition(m_Node.m_pVoiceStream);
    }
    m_ulVoiceState = VOICE_STATE_PLAYED;
    m_ulPlayState = SOUNDBUFFER_PLAYING;
    return S_OK;
}

// A buffer that has not played yet is in the NEW state and goes through the full path; one already
// stopped returns at once. The voice stays attached, so a later Play can start it without a new
// allocation.
NTSTATUS CSoundBuffer::Stop()
{
    PAGED_CODE();
    if (m_ulPlayState == SOUNDBUFFER_STOPPED)
    {
        return S_OK;
    }
    m_pEngine->RaiseStopCount();
    if (m_Node.m_pVoiceStream)
    {
        // A voice's Start and Stop only switch its link; they cannot fail.
        m_Node.m_pVoiceStream->Stop();
    }
    if (m_pEnvironmentSend)
    {
        m_pEnvironmentSend->Disable();
    }
    m_pEngine->LowerStopCount();
    m_ulVoiceState = VOICE_STATE_IDLE;
    m_ulPlayState = SOUNDBUFFER_STOPPED;
    return S_OK;
}

// Stops the buffer on the engine's behalf and marks its voice as stolen, which makes GetPosition
// fail with 0 bytes until a Play or Stop that takes effect changes the state. The voice itself
// remains attached until ReleaseVoice.
void CSoundBuffer::StopVoice()
{
    m_ulVoiceState = VOICE_STATE_STOLEN;
    m_ulPlayState = SOUNDBUFFER_STOPPED;
    if (m_Node.m_pVoiceStream)
    {
        // A voice's Start and Stop only switch its link; they cannot fail.
        m_Node.m_pVoiceStream->Stop();
    }
    if (m_pEnvironmentSend)
    {
        m_pEnvironmentSend->Disable();
    }
}

// Detaches the voice and frees what was built with it. The play state is left alone, which lets
// Restore see that the buffer was playing and start it again.
void CSoundBuffer::ReleaseVoice()
{
    if (!HasVoice())
    {
        return;
    }
    // The voice is stopped before its references are dropped, because SetSink(nullptr) clears
    // m_pVoiceStream and the stop could not reach it afterwards.
    m_pEngine->RaiseStopCount();
    // A voice's Start and Stop only switch its link; they cannot fail.
    m_Node.m_pVoiceStream->Stop();
    m_pEngine->LowerStopCount();
    // Dropping or setting a sink only swaps the pointer; it cannot fail.
    m_Node.SetSink(nullptr);
    // The accounting needs the old usage figures, so it comes before they are cleared.
    AccountVoice(FALSE);
    memset(&m_Usage, 0, sizeof(m_Usage));
    // The send goes with the voice; the buffer keeps its source environment.
    DropSend();
    m_Fetch.FreeSend();
    m_Fetch.FreeHistory();
}

NTSTATUS CSoundBuffer::Transfer()
{
    return m_Node.m_pVoiceStream ? m_Node.m_pVoiceStream->Transfer() : S_OK;
}

void CSoundBuffer::TransferStep()
{
    if (m_ulPlayState == SOUNDBUFFER_PLAYING && HasVoice())
    {
        // The pass goes on past a buffer that cannot move its block.
        Transfer();
    }
}

// Takes a left and right pair and leaves the levels of further channels as they are. A 2D buffer
// with a voice passes the pair on directly; a 3D buffer works it into the pan, at once when
// playing and otherwise at Play. Without a voice the levels are kept and sent by Restore.
NTSTATUS CSoundBuffer::SetVolume(const ULONG* pulLevels)
{
    PAGED_CODE();
    if (!pulLevels)
    {
        return E_INVALIDARG;
    }
    m_aulLevels[0] = pulLevels[0];
    m_aulLevels[1] = pulLevels[1];
    m_ulLevelsDirty = 1;
    if (!HasVoice() || m_ul3D)
    {
        if (m_ulPlayState == SOUNDBUFFER_PLAYING)
        {
            ApplyVoiceParameters();
        }
        return S_OK;
    }
    HalfLevelsToEnvironment();
    return m_Node.m_pVoiceStream->SetVolume(m_aulLevels);
}

// Sets one client channel, or the whole set with -1. The level is stored before the voice is
// touched, so a 2D buffer without a voice interface still returns S_OK and Restore sends the level
// later.
HRESULT CSoundBuffer::SetChannelVolume(LONG lChannel, ULONG ulLevel)
{
    PAGED_CODE();
    // A mono client still has the left/right pair.
    ULONG ulChannels = m_ClientFormat.nChannels > 2 ? m_ClientFormat.nChannels : 2;
    // A mono client accepts channels 0 and 1, and a 6-channel client 0 to 5; values below -1 are
    // refused.
    if (lChannel < -1 || (lChannel >= 0 && static_cast<ULONG>(lChannel) >= ulChannels))
    {
        return E_INVALIDARG;
    }
    if (lChannel < 0)
    {
        for (ULONG i = 0; i < ulChannels; i++)
        {
            m_aulLevels[i] = ulLevel;
        }
    }
    else
    {
        m_aulLevels[lChannel] = ulLevel;
    }
    m_ulLevelsDirty = 1;
    if (!m_ul3D)
    {
        HalfLevelsToEnvironment();
        ISoundBuffer* pVoice = m_Node.m_pVoiceBuffer;
        if (!pVoice)
        {
            return S_OK;
        }
        if (lChannel < 0)
        {
            return pVoice->SetChannelVolume(-1, ulLevel);
        }
        // The voice's gains are per plane: the client channel's plane (both back planes for the seventh
        // channel of a 7-channel client).
        ULONG ulPlane = ClientChannelPlane(m_ClientFormat.nChannels, static_cast<ULONG>(lChannel));
        HRESULT hr = pVoice->SetChannelVolume(static_cast<LONG>(ulPlane), ulLevel);
        if (SUCCEEDED(hr) && m_ClientFormat.nChannels == 7 && lChannel == 6)
        {
            hr = pVoice->SetChannelVolume(7, ulLevel);
        }
        return hr;
    }
    if (m_ulPlayState == SOUNDBUFFER_PLAYING)
    {
        ApplyVoiceParameters();
    }
    return S_OK;
}

// The new rate takes effect through the dirty step at the next read. A playing 3D buffer also
// needs its parameters applied again, because the limits on the Doppler scale depend on the
// frequency.
NTSTATUS CSoundBuffer::SetFrequency(ULONG ulHz)
{
    PAGED_CODE();
    if (ulHz == m_ulFrequency)
    {
        return S_OK;
    }
    m_ulFrequency = ulHz;
    m_ulStepDirty = 1;
    if (m_ulPlayState == SOUNDBUFFER_PLAYING)
    {
        ApplyVoiceParameters();
    }
    return S_OK;
}

// Changes the client format of a buffer that is not playing. The format is checked before anything
// is released, so a refused one leaves the old format and voice in use. The voice goes first
// because its chain, history and send were sized for the old format.
HRESULT CSoundBuffer::SetFormat(const WAVEFORMATEX* pFormat)
{
    PAGED_CODE();
    if (m_ulPlayState == SOUNDBUFFER_PLAYING)
    {
        return DSERR_INVALIDCALL;
    }
    // The creation rules hold for a new format too (a 3D buffer stays mono or stereo, at most 16 bits).
    if (!pFormat)
    {
        return E_INVALIDARG;
    }
    HRESULT hr = m_pEngine->CheckBufferFormat(pFormat, m_ul3D, m_ulMultichannel);
    if (FAILED(hr))
    {
        return hr;
    }
    ReleaseVoice();
    memcpy(&m_ClientFormat, pFormat, sizeof(WAVEFORMATEX));
    m_ulFrequency = pFormat->nSamplesPerSec;
    m_ulStepDirty = 1;
    // A buffer without a voice now gets one at Play.
    m_pEngine->AllocateVoice(this, FALSE);
    return S_OK;
}

// The voice's position counts as frames at 44100 Hz and is scaled to client frames, then to bytes.
// For a 22050 Hz, 16-bit stereo client, 44100 frames become 22050 client frames and 88200 bytes.
// The result is cut to 32 bits at the end.
NTSTATUS CSoundBuffer::GetPosition(PULONG pulBytes)
{
    if (!pulBytes)
    {
        return E_INVALIDARG;
    }
    if (m_ulVoiceState == VOICE_STATE_STOLEN)
    {
        *pulBytes = 0;
        return E_NOTIMPL;
    }
    ULONG ulFrames = 0;
    if (m_Node.m_pVoiceStream)
    {
        // A voice that cannot tell leaves 0 frames.
        m_Node.m_pVoiceStream->GetPosition(&ulFrames);
    }
    // 64-bit: frames x frequency passes 2^32 within seconds.
    ULONGLONG ullClientFrames = static_cast<ULONGLONG>(ulFrames) * m_ulFrequency / 44100;
    ULONGLONG ullBytes = ullClientFrames * (m_ClientFormat.wBitsPerSample / 8) * m_ClientFormat.nChannels;
    *pulBytes = static_cast<ULONG>(ullBytes);
    return S_OK;
}

// Computes the 16.16 step by which the fetch moves through the client frames: rate scale times
// client frequency over internal rate.
void CSoundBuffer::UpdateRateStep()
{
    ULONG ulInternal = m_InternalFormat.nSamplesPerSec ? m_InternalFormat.nSamplesPerSec : 44100;
    const ULONG ulMaxRate = m_pEngine->MaxSourceRate();
    m_ulStepDirty = 0;
    // The step is a function of these four alone (a 3D update marks it dirty whether or not the Doppler
    // changed it); the internal rate is never 0, so the first call always makes it.
    if (m_aulStepFrom[0] == m_ulRateScale && m_aulStepFrom[1] == m_ulFrequency &&
        m_aulStepFrom[2] == ulInternal && m_aulStepFrom[3] == ulMaxRate)
    {
        return;
    }
    m_aulStepFrom[0] = m_ulRateScale;
    m_aulStepFrom[1] = m_ulFrequency;
    m_aulStepFrom[2] = ulInternal;
    m_aulStepFrom[3] = ulMaxRate;
    // Working in units of 1/4096 keeps the low four bits of the step zero. At unity scale, 8000 Hz
    // on an internal 11025 gives 4096 * 8000 / 11025 = 2972, times 16 = 47552, about 0.726 client
    // frames per output frame.
    ULONGLONG ullStep = (static_cast<ULONGLONG>(m_ulRateScale / 16) * m_ulFrequency / ulInternal) * 16;
    ULONGLONG ullMaxRate = ulMaxRate;
    // Holds the client frames read per second to the engine's highest source rate, where 0 means
    // no limit. With a limit of 48000 and an internal 44100 the largest step is 4458 * 16 = 71328.
    if (ullMaxRate && ullMaxRate * 4096 < static_cast<ULONGLONG>(ulInternal) * (ullStep / 16))
    {
        ullStep = (ullMaxRate * 4096 / ulInternal) * 16;
    }
    // The fixed ceiling is applied last and in 64 bits, so the narrowing below cannot wrap a large
    // step into a small one.
    if (ullStep > SOUNDBUFFER_MAX_STEP)
    {
        ullStep = SOUNDBUFFER_MAX_STEP;
    }
    m_ulReadStep = static_cast<ULONG>(ullStep);
}

// For callers that do not hold a floating-point save. When the state cannot be saved nothing is
// applied; the stored levels and frequency stay and go out with a later call.
void CSoundBuffer::ApplyVoiceParameters()
{
    if (!m_ul3D || !m_Node.m_pVoice3D)
    {
        return;
    }
    // Reached from the setters at PASSIVE_LEVEL: the voice's pan is float arithmetic.
    CFloatSaveScope fp;
    if (!fp.Saved())
    {
        return;
    }
    // The 3D sets since the last pass first: the parameters below are their results.
    RunPending3D();
    ApplyVoiceParametersSaved();
}

// The caller must hold the floating-point save and have run the pending 3D work, since this reads
// the finished results in m_Source3D. It sets the rate scale, pan, ear delays and send levels, and
// leaves the step itself to the next read.
void CSoundBuffer::ApplyVoiceParametersSaved()
{
    I3DSoundBuffer* pVoice = m_Node.m_pVoice3D;
    if (!m_ul3D || !pVoice)
    {
        return;
    }
    const SOURCE3D_PARAMETERS& s = m_Source3D;
    // In mode 2 the source is not positioned: no Doppler, delay or distance gain, and the two
    // channel levels go to the ears as they are.
    if (s.ulMode == 2)
    {
        m_ulRateScale = 0x10000;
        // SetPan only stores targets for the next read.
        pVoice->SetPan(0, 0, 0, 0, m_aulLevels[0], m_aulLevels[1], 0x10000, 0x10000);
        m_ulStepDirty = 1;
        m_ulParametersApplied = 1;
        return;
    }
    m_ul3DGain = s.ulGain;
    ULONG ulScale = s.ulDoppler;
    ULONG ulFrequency = m_ulFrequency;
    // The shifted frequency stays within 100 Hz .. 100 kHz (64-bit: the product passes 2^32).
    ULONGLONG ullShifted = static_cast<ULONGLONG>(ulFrequency / 4) * (ulScale / 4);
    // The product is frequency times scale over 16, so 100 kHz at unity is 409600000. A 96000 Hz
    // buffer at scale 0x20000 gives 786432000, and its scale becomes 409600000 / 6000 = 68266,
    // just under 100 kHz. The second test keeps the divisor from being 0.
    if (ullShifted > 409600000ull && ulFrequency / 16)
    {
        ulScale = static_cast<ULONG>(409600000ull / (ulFrequency / 16));
    }
    else if (ullShifted < 409600ull && ulFrequency)
    {
        // 0x640000 is 100 in 16.16, so this is the scale that gives 100 Hz: a 50 Hz buffer gets
        // 0x20000. A frequency of 0 is left out to avoid dividing by it.
        ulScale = 0x640000 / ulFrequency;
    }
    m_ulRateScale = ulScale;

    // A positioned source has one level, so the louder of the two channel levels serves both ears
    // and the pan makes the difference between them.
    ULONG ulLeft = m_aulLevels[0] > m_aulLevels[1] ? m_aulLevels[0] : m_aulLevels[1];
    ULONG ulRight = ulLeft;
    if (s.ulNearField)
    {
        // Near the head the level spreads over the two ears by the near and far ear gains.
        DirectionGainLookup(&ulLeft, &ulRight, &m_ul3DGain, s.lAzimuth, s.lElevation, s.ulNearGain,
                            s.ulFarGain);
    }

    ULONG ulLeftDelay = 0;
    ULONG ulRightDelay = 0;
    const UCHAR* pTable = nullptr;
    // The delays are in samples, so the table has to match the internal rate; at another rate the
    // ears get no delay.
    switch (m_InternalFormat.nSamplesPerSec)
    {
    case 44100:
        pTable = kDelay44100;
        break;
    case 22050:
        pTable = kDelay22050;
        break;
    case 11025:
        pTable = kDelay11025;
        break;
    }
    if (pTable)
    {
        // Clamping to 180 degrees keeps the index at 60 or below, inside the 64 entries.
        LONG lAzimuth = s.lAzimuth < -180 ? -180 : s.lAzimuth > 180 ? 180 : s.lAzimuth;
        ULONG ulIndex = static_cast<ULONG>(lAzimuth < 0 ? -lAzimuth : lAzimuth) / 3;
        // A positive azimuth delays the left ear, any other the right. At 90 degrees and 44100 Hz
        // the index is 30 and the left ear lags by 29 samples; at 0 the entry is 0, so neither ear
        // lags.
        if (lAzimuth > 0)
        {
            ulLeftDelay = pTable[ulIndex];
        }
        else
        {
            ulRightDelay = pTable[ulIndex];
        }
    }
    ULONG ulFront = static_cast<ULONG>((static_cast<ULONGLONG>(m_ul3DGain) * s.ulFront) >> 16);
    ULONG ulRear = static_cast<ULONG>((static_cast<ULONGLONG>(m_ul3DGain) * s.ulRear) >> 16);
    // SetPan only stores targets for the next read.
    pVoice->SetPan(s.lAzimuth, s.lElevation, ulLeftDelay, ulRightDelay, ulLeft, ulRight, ulFront, ulRear);
    if (m_pSourceEnvironment)
    {
        m_pSourceEnvironment->SetSendLevels(ulLeft / 4, ulRight / 4);
    }
    // The rate scale may have changed, so the step is marked for the next read; UpdateRateStep
    // skips the work if its inputs turn out the same.
    m_ulStepDirty = 1;
    m_ulParametersApplied = 1;
}

// Mean of the first two levels times the 3D gain. With levels and gain up to 0xFFFF the product
// plus 1 still fits 32 bits (0xFFFE0002), and the added 1 keeps a silent buffer above 0.
ULONG CSoundBuffer::GetLevel() const
{
    return ((m_aulLevels[0] + m_aulLevels[1]) / 2) * m_ul3DGain + 1;
}

HRESULT CSoundBuffer::SelectEnvironmentModel(ULONG ulModel)
{
    // The block is reset only to a later model: EAX 1.0 when it has none, I3DL2 below 2, EAX 2.0 below 8.
    switch (ulModel)
    {
    case ENV_MODEL_EAX1:
        return EnsureSourceEnvironment(SOURCE_ENV_EAX1, 1);
    case ENV_MODEL_I3DL2:
    case ENV_MODEL_GLOBAL:
        return EnsureSourceEnvironment(SOURCE_ENV_I3DL2, 2);
    case ENV_MODEL_EAX2:
        return EnsureSourceEnvironment(SOURCE_ENV_EAX2, 8);
    default:
        // Other models neither make nor reset a block; the result just tells whether the engine
        // has a listener environment.
        return m_pEngine->ListenerEnvironment() ? S_OK : E_NOTIMPL;
    }
}

// Turns reverb off and removes both parts. The send goes first, because DropSend unlinks it
// through the source environment that is destroyed next.
void CSoundBuffer::DeleteSourceEnvironment()
{
    m_ulEnvironment = 0;
    DropSend();
    if (m_pSourceEnvironment)
    {
        m_pSourceEnvironment->Destroy();
        m_pSourceEnvironment = nullptr;
    }
}

// The read paths call this before they use the fetch, so a change made by a setter or a 3D update
// takes effect at a block boundary and not within a block.
void CSoundBuffer::SyncFetchStep()
{
    if (m_ulStepDirty)
    {
        UpdateRateStep();
    }
    m_Fetch.SetStep(m_ulReadStep);
}

// Reads one block for the voice and feeds the same block to the send. The feed runs whatever the
// status, and the status returned is that of the fetch.
NTSTATUS CSoundBuffer::Pull(PVOID pDestination, ULONG ulFrames)
{
    m_ulFramesRequested = ulFrames;
    SyncFetchStep();
    NTSTATUS status = m_Fetch.Pull(m_pClient, pDestination, ulFrames, m_pEngine && m_pEngine->PassAvx2());
    FeedSend(pDestination, ulFrames);
    return status;
}

NTSTATUS CSoundBuffer::PullMixPair(const AUDIO_MIX_PAIR* pMix, ULONG ulFrames)
{
    // Mixing straight into the voice's planes leaves no separate block for the send, so a buffer
    // with an active send refuses before anything is read and the caller can use Pull instead.
    if (m_pEnvironmentSend && m_ulEnvironment)
    {
        return STATUS_NOT_IMPLEMENTED; // the send reads the pulled block (FeedSend)
    }
    m_ulFramesRequested = ulFrames;
    SyncFetchStep();
    return m_Fetch.PullMixPair(m_pClient, pMix, ulFrames);
}

NTSTATUS CSoundBuffer::ReadAhead(ULONG ulFrames, AUDIO_CLIENT_READ* pRead)
{
    SyncFetchStep(); // the step the pull will read with
    return m_Fetch.ReadAhead(m_pClient, ulFrames, pRead);
}

NTSTATUS CSoundBuffer::PullStereo(float* pMid, float* pL, float* pR, ULONG ulFrames)
{
    m_ulFramesRequested = ulFrames;
    SyncFetchStep();
    NTSTATUS status = m_Fetch.PullStereo(m_pClient, pMid, pL, pR, ulFrames);
    // The mid plane is the mono signal that the send takes for a stereo client.
    FeedSend(pMid, ulFrames);
    return status;
}

// Checks the format, makes the float or fixed variant to suit the engine's path and initialises
// it. On failure *ppBuffer stays null once the arguments have been accepted.
HRESULT CreateEngineSoundBuffer(CSoundEngine* pEngine, ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                const WAVEFORMATEX* pFormat, ULONG ul3D, ULONG ulDeferred,
                                ULONG ulMultichannel, IUnknown* pOuter)
{
    PAGED_CODE();
    if (!pEngine || !ppBuffer || !pClient || !pFormat)
    {
        return E_INVALIDARG;
    }
    *ppBuffer = nullptr;
    HRESULT hr = pEngine->CheckBufferFormat(pFormat, ul3D, ulMultichannel);
    if (FAILED(hr))
    {
        return hr;
    }
    CSoundBuffer* pBuffer;
    if (pEngine->FloatPath())
    {
        pBuffer = new CSoundBufferFloat(pEngine, pOuter);
    }
    else
    {
        pBuffer = new CSoundBufferFixed(pEngine, pOuter);
    }
    if (!pBuffer)
    {
        return E_OUTOFMEMORY;
    }
    // This reference keeps the buffer alive through Init. On failure its release destroys the
    // buffer and so undoes a partial Init; on success it passes to the caller with no further
    // AddRef.
    pBuffer->NonDelegatingAddRef();
    ISoundBuffer* pOut = nullptr;
    hr = pBuffer->Init(&pOut, pClient, pFormat, ul3D, ulDeferred, nullptr, ulMultichannel);
    if (FAILED(hr))
    {
        pBuffer->NonDelegatingRelease();
        return hr;
    }
    // The caller's reference is the creation reference.
    *ppBuffer = pOut;
    return S_OK;
}
