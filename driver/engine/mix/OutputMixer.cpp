#include "OutputMixer.h"

#include <math.h>
#include <string.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "EngineSettings.h"
#include "FoldDown.h"
#include "PcmWriter.h"
#include "SoundEngine.h"

MixerLayout MixerLayoutOf(ULONG ulSpeakerCode)
{
    switch (ulSpeakerCode)
    {
    case SPEAKER_CODE_HEADPHONES:
        return {1, 2, 2, 0};
    case SPEAKER_CODE_QUAD:
        return {3, 4, 4, 0};
    case SPEAKER_CODE_SURROUND:
        return {5, 4, 4, 0};
    case SPEAKER_CODE_5POINT1:
        return {6, 6, 5, 1};
    case SPEAKER_CODE_7POINT1:
        return {7, 8, 7, 1};
    case SPEAKER_CODE_4_1_IN_SIX:
        return {19, 6, 4, 1};
    case SPEAKER_CODE_2_1_IN_SIX:
        return {20, 6, 2, 1};
    default: // stereo, and mono rendered as stereo
        return {4, 2, 2, 0};
    }
}

void ResolveChannelOrder(const ULONG* pulTable, ULONG ulOutputChannels, ULONG* pulResolved)
{
    static const ULONG kDefault[MIXER_MAX_CHANNELS] = {0, 1, 4, 5, 2, 3, 6, 7};
    ULONG ulNext = 0;
    for (ULONG i = 0; i < ulOutputChannels; i++)
    {
        ULONG ulValue = MIXER_MAX_CHANNELS;
        while (ulNext < MIXER_MAX_CHANNELS)
        {
            ULONG ulEntry = pulTable[ulNext++];
            if (ulEntry < ulOutputChannels || ulOutputChannels == MIXER_MAX_CHANNELS)
            {
                ulValue = ulEntry;
                break;
            }
        }
        if (ulValue >= ulOutputChannels)
        {
            // The table ran out: the rest follows the default order.
            ulValue = i;
            for (ULONG k = 0, n = 0; k < MIXER_MAX_CHANNELS; k++)
            {
                if (kDefault[k] < ulOutputChannels && n++ == i)
                {
                    ulValue = kDefault[k];
                    break;
                }
            }
        }
        pulResolved[i] = ulValue;
    }
}

COutputMixer::COutputMixer()
    : m_pUpstream(nullptr), m_pStereoSource(nullptr), m_pSink(nullptr), m_pEngine(nullptr),
      m_pSettings(nullptr), m_pFactories(nullptr), m_pPanner(nullptr), m_pEqualizer(nullptr),
      m_pPitchShifter(nullptr), m_pBassManager(nullptr),
      m_pStereoVirtualizer(nullptr), m_apUpsamplers{}, m_apDither{}, m_ulDitherSeed(1),
      m_pHighRateBus(nullptr), m_pSpeakerVirtualizer(nullptr), m_ulMode(4), m_ulOutputChannels(2),
      m_ulEngineChannels(8), m_ulBassSpeakers(2), m_ulLfeOutput(0), m_ulBlockFrames(MIXER_BLOCK_FRAMES),
      m_ulMixRate(48000), m_ulDeviceRate(48000), m_ulRateFactor(1), m_ulOutputFormat(0),
      m_ulOutputFrames(MIXER_BLOCK_FRAMES), m_pWork(nullptr),
      m_pInput(nullptr), m_apInputPlanes{}, m_apOutputPlanes{}, m_pScratch(nullptr), m_ulSse(0),
      m_ulGeometry(0),
      m_ulSpeakerVirtualizerOn(0), m_aulChannelOrder{0, 1, 4, 5, 2, 3, 6, 7}, m_aulResolved{0, 1, 2, 3,
                                                                                            4, 5, 6, 7},
      m_ulKeyShiftOn(0), m_ulVocalCancelOn(0), m_ulVocalCancelLevel(0), m_lKeyShiftLevel(0), m_ulGainLimit(1),
      m_ulVirtualizerRoom(0), m_ulZeroGroups(0), m_ulUnclearedGroups(0)
{
    m_HighRateTap.m_pMixer = this;
}

COutputMixer::~COutputMixer()
{
    Disconnect();
    FreeEffects();
    FreeAligned(m_pWork);
}

template <class T> static void DestroyEffect(T*& p)
{
    if (p)
    {
        T* q = p;
        p = nullptr;
        q->Destroy();
    }
}

void COutputMixer::FreeEffects()
{
    DestroyEffect(m_pPanner);
    DestroyEffect(m_pEqualizer);
    IMixerPitchShifter* pPitch = m_pPitchShifter.exchange(nullptr);
    if (pPitch)
    {
        pPitch->Destroy();
    }
    DestroyEffect(m_pBassManager);
    IMixerStereoVirtualizer* pVirtualizer = m_pStereoVirtualizer.exchange(nullptr);
    if (pVirtualizer)
    {
        pVirtualizer->Destroy();
    }
    DestroyEffect(m_pSpeakerVirtualizer);
    for (ULONG i = 0; i < MIXER_MAX_CHANNELS; i++)
    {
        DestroyEffect(m_apUpsamplers[i]);
        DestroyEffect(m_apDither[i]);
    }
}

HRESULT COutputMixer::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioStream))
    {
        return EngineReturnInterface(static_cast<IAudioStream*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_IAudioNode))
    {
        return EngineReturnInterface(static_cast<IAudioNode*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT COutputMixer::Configure(CSoundEngine* pEngine, CMixBus* pMainBus, ULONG ulSpeakerCode,
                                ULONG ulMixRate, ULONG ulDeviceRate, ULONG ulEngineChannels)
{
    PAGED_CODE();
    if (!pEngine || !pMainBus || m_pWork || (ulEngineChannels != 6 && ulEngineChannels != 8))
    {
        return E_INVALIDARG;
    }
    // 1. What the blocks depend on.
    m_pEngine = pEngine;
    m_pSettings = pEngine->Settings();
    m_pFactories = GetMixerEffectFactories();
    m_ulSse = pEngine->SseOrSse2Path();
    m_ulMixRate = ulMixRate;
    m_ulDeviceRate = ulDeviceRate;
    m_ulGeometry = m_pSettings->GetGeometryEnable(SETTINGS_READER_MIXER);
    m_ulEngineChannels = ulEngineChannels;
    MixerLayout layout = MixerLayoutOf(ulSpeakerCode);
    m_ulMode = layout.ulMode;
    m_ulOutputChannels = layout.ulOutputChannels;
    m_ulBassSpeakers = layout.ulBassSpeakers;
    m_ulLfeOutput = layout.ulLfeOutput;
    m_ulRateFactor = ulDeviceRate >= 192000 ? 4 : ulDeviceRate >= 96000 ? 2 : 1;
    m_ulOutputFrames = MIXER_BLOCK_FRAMES * m_ulRateFactor;
    m_ulOutputFormat = m_pSettings->m_ulOutputFormat;
    if (PcmSampleBytes(m_ulOutputFormat) == 0)
    {
        return E_INVALIDARG;
    }

    // 2. One zero-filled block: the interleaved input, eight input planes with history (all eight, so
    // every fold-down finds its planes), one output plane per output channel with room for the 4x rate,
    // and the vector writer's scratch area.
    ULONG ulInputFloats = m_ulEngineChannels * MIXER_BLOCK_FRAMES;
    ULONG ulPlaneFloats = MIXER_INPUT_HISTORY + MIXER_BLOCK_FRAMES;
    ULONG ulScratchFloats = MIXER_OUTPUT_PLANE * MIXER_MAX_CHANNELS;
    ULONG ulTotal = ulInputFloats + MIXER_MAX_CHANNELS * ulPlaneFloats +
                    m_ulOutputChannels * MIXER_OUTPUT_PLANE + ulScratchFloats;
    m_pWork = static_cast<float*>(AllocateEngineObject(ulTotal * sizeof(float)));
    if (!m_pWork)
    {
        return E_OUTOFMEMORY;
    }
    m_pInput = m_pWork;
    float* p = m_pWork + ulInputFloats;
    for (ULONG i = 0; i < MIXER_MAX_CHANNELS; i++, p += ulPlaneFloats)
    {
        m_apInputPlanes[i] = p + MIXER_INPUT_HISTORY;
    }
    for (ULONG i = 0; i < m_ulOutputChannels; i++, p += MIXER_OUTPUT_PLANE)
    {
        m_apOutputPlanes[i] = p;
    }
    m_pScratch = p;

    // 3. Channel gains, with the ramps starting at them.
    m_pSettings->MarkChannelLevels(SETTINGS_READER_MIXER);
    const LONG* plLevels = nullptr;
    m_pSettings->GetChannelLevels(&plLevels, SETTINGS_READER_MIXER);
    m_GainStage.SetLevels(plLevels, m_ulOutputChannels);
    m_GainStage.StartRamps(m_ulOutputChannels);

    // 4. Channel order.
    SetChannelMap(pEngine->ChannelOrder());

    // 5. Upstream: the main bus.
    IAudioNode* pNode = nullptr;
    HRESULT hr = pMainBus->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode));
    if (FAILED(hr))
    {
        return hr;
    }
    m_pUpstream = pNode;
    // Dropping or setting a sink only swaps the pointer; it cannot fail.
    pMainBus->SetSink(static_cast<IAudioStream*>(this));
    // The planes of the groups the bus carries are its stage's planes at the mix rate (no converter reads
    // that stage, and nothing reads it after the mixer): the mixer works in them, and its read of a present
    // group is no copy. The rest keep their own planes.
    static_assert(ULONG(STAGE_HISTORY_FLOATS) >= ULONG(MIXER_INPUT_HISTORY),
                  "the stage's history holds the mixer's");
    const ULONG ulRateIndex = RateIndexOf(ulMixRate);
    for (ULONG g = 0; g < MIXER_MAX_CHANNELS / 2; g++)
    {
        CRateStage* pStage = pMainBus->Stage(ulRateIndex, g);
        if (pStage && pStage->Capacity() >= MIXER_BLOCK_FRAMES)
        {
            pStage->Planes(&m_apInputPlanes[2 * g], &m_apInputPlanes[2 * g + 1]);
        }
    }

    // 6. Speaker panner with the settings' speaker positions.
    if (m_pFactories->pfnCreatePanner)
    {
        m_pPanner = m_pFactories->pfnCreatePanner(pEngine, m_ulEngineChannels, m_ulMode);
        if (m_pPanner)
        {
            for (ULONG s = 0; s < m_ulEngineChannels; s++)
            {
                m_pPanner->SetSpeakerPosition(s, m_pSettings->m_afAzimuth[s], m_pSettings->m_afLinearGain[s]);
            }
        }
    }
    m_pSettings->MarkGeometry();

    // 7. Graphic equaliser.
    if (m_pFactories->pfnCreateEqualizer)
    {
        ULONG ulChannels = m_ulOutputChannels < m_ulEngineChannels ? m_ulOutputChannels : m_ulEngineChannels;
        m_pEqualizer = m_pFactories->pfnCreateEqualizer(pEngine, m_apInputPlanes, ulChannels);
    }

    // 8. Karaoke.
    SetVocalCancelLevel(pEngine->VocalCancelLevel());
    m_ulVocalCancelOn = pEngine->VocalCancelActive();
    m_lKeyShiftLevel = pEngine->KeyShiftLevel();
    SetKaraoke(pEngine->KeyShiftActive());

    // 9. Limiter switch.
    m_ulGainLimit = pEngine->GainLimit();

    // 10. Virtualisers. The speaker virtualiser of the two-speaker modes is made here whatever the force
    // word says; the pass only switches it on and off, it never allocates.
    if (m_pSettings->IsHeadphoneVirtualizerOn() || m_pSettings->IsVirtualSpeakerOn())
    {
        EnableStereoVirtualizer(1);
    }
    if ((m_ulMode == 1 || m_ulMode == 4 || m_ulMode == 20) && m_pFactories->pfnCreateSpeakerVirtualizer)
    {
        // The engine's channel count: with eight planes the back pair folds into the surrounds.
        m_pSpeakerVirtualizer = m_pFactories->pfnCreateSpeakerVirtualizer(pEngine, m_ulEngineChannels,
                                                                          m_ulMode == 4 ? 1 : 0, 128, 64);
    }
    m_ulSpeakerVirtualizerOn = m_pSettings->GetForceOn(SETTINGS_READER_MIXER) != 0;

    // 11. Bass manager at the rate of the blocks it sees (before the rate is raised).
    if (m_pFactories->pfnCreateBassManager)
    {
        ULONG ulBlockRate = ulDeviceRate / m_ulRateFactor;
        m_pBassManager = m_pFactories->pfnCreateBassManager(m_pSettings, m_ulBassSpeakers, m_ulLfeOutput,
                                                            100.0f, ulBlockRate, 0, 1);
    }

    // 13. Rate raisers and dither per output channel.
    BOOL bFailed = FALSE;
    if (ulDeviceRate == 192000 && m_pFactories->pfnCreateUpsampler4x)
    {
        for (ULONG i = 0; i < m_ulOutputChannels && !bFailed; i++)
        {
            m_apUpsamplers[i] = m_pFactories->pfnCreateUpsampler4x();
            bFailed = m_apUpsamplers[i] == nullptr;
        }
    }
    m_ulDitherSeed = 1;
    if (m_pSettings->m_ulDither && m_pFactories->pfnCreateDither)
    {
        for (ULONG i = 0; i < m_ulOutputChannels && !bFailed; i++)
        {
            m_apDither[i] = m_pFactories->pfnCreateDither();
            bFailed = m_apDither[i] == nullptr;
        }
    }
    if (bFailed)
    {
        for (ULONG i = 0; i < MIXER_MAX_CHANNELS; i++)
        {
            DestroyEffect(m_apUpsamplers[i]);
            DestroyEffect(m_apDither[i]);
        }
        FreeAligned(m_pWork);
        m_pWork = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void COutputMixer::Disconnect()
{
    DetachStereoSource();
    // Detaching answers only S_OK.
    AttachHighRateBus(nullptr);
    SafeRelease(m_pUpstream);
    SafeRelease(m_pSink);
}

HRESULT COutputMixer::AttachStereoSource(IUnknown* pSource)
{
    if (!pSource)
    {
        return E_INVALIDARG;
    }
    if (m_pStereoSource)
    {
        return DSERR_ALLOCATED;
    }
    IAudioNode* pNode = nullptr;
    HRESULT hr = pSource->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode));
    if (FAILED(hr) || !pNode)
    {
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    m_pStereoSource = pNode;
    // Dropping or setting a sink only swaps the pointer; it cannot fail.
    pNode->SetSink(static_cast<IAudioStream*>(this));
    // Its client owns the source; a reference here would keep it playing after the client is gone.
    pNode->Release();
    return S_OK;
}

void COutputMixer::DetachStereoSource()
{
    IAudioNode* pNode = m_pStereoSource;
    if (pNode)
    {
        m_pStereoSource = nullptr;
        // Dropping or setting a sink only swaps the pointer; it cannot fail.
        pNode->SetSink(nullptr);
    }
}

HRESULT COutputMixer::AttachHighRateBus(CMixBus* pBus)
{
    IAudioNode* pNode = nullptr;
    if (pBus)
    {
        HRESULT hr = pBus->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode));
        if (FAILED(hr))
        {
            return hr;
        }
        // The bus mixes its stages only while it has a sink.
        pBus->SetSink(&m_HighRateTap);
    }
    IAudioNode* pOld = m_pHighRateBus;
    m_pHighRateBus = pNode;
    if (pOld)
    {
        // Dropping or setting a sink only swaps the pointer; it cannot fail.
        pOld->SetSink(nullptr);
        pOld->Release();
    }
    return S_OK;
}

void COutputMixer::SetChannelMap(const ULONG* pulTable)
{
    if (!pulTable)
    {
        return;
    }
    ULONG ulCount = m_ulOutputChannels > m_ulEngineChannels ? m_ulOutputChannels : m_ulEngineChannels;
    for (ULONG i = 0; i < ulCount && i < MIXER_MAX_CHANNELS; i++)
    {
        m_aulChannelOrder[i] = pulTable[i];
    }
    ResolveChannelOrder(m_aulChannelOrder, m_ulOutputChannels, m_aulResolved);
}

HRESULT COutputMixer::GetPeakLevels(SHORT* psLevels, ULONG ulCount)
{
    if (!psLevels || ulCount != m_ulOutputChannels)
    {
        return E_INVALIDARG;
    }
    memset(psLevels, 0, ulCount * sizeof(SHORT));
    // Fixed positions L, R, C, LFE, Ls, Rs, Lb, Rb from the planes L, R, Ls, Rs, C, LFE, Lb, Rb.
    psLevels[0] = m_GainStage.PeakLevel(PLANE_L);
    psLevels[1] = m_GainStage.PeakLevel(PLANE_R);
    if (m_ulOutputChannels > 5)
    {
        psLevels[2] = m_GainStage.PeakLevel(PLANE_C);
        psLevels[3] = m_GainStage.PeakLevel(PLANE_LFE);
    }
    if (m_ulOutputChannels >= 4)
    {
        psLevels[4] = m_GainStage.PeakLevel(PLANE_LS);
        psLevels[5] = m_GainStage.PeakLevel(PLANE_RS);
    }
    if (m_ulOutputChannels == 8)
    {
        psLevels[6] = m_GainStage.PeakLevel(PLANE_LB);
        psLevels[7] = m_GainStage.PeakLevel(PLANE_RB);
    }
    return S_OK;
}

void COutputMixer::SetSpeakerPosition(ULONG ulSpeaker, float fAzimuth, float fGain)
{
    if (m_pPanner && ulSpeaker < MIXER_MAX_CHANNELS)
    {
        m_pPanner->SetSpeakerPosition(ulSpeaker, fAzimuth, fGain);
    }
}

HRESULT COutputMixer::SetKaraoke(ULONG ulOn)
{
    PAGED_CODE();
    if (ulOn)
    {
        IMixerPitchShifter* pPitch = m_pPitchShifter.load();
        if (!pPitch)
        {
            if (!m_pFactories || !m_pFactories->pfnCreatePitchShifter)
            {
                m_ulKeyShiftOn = 0;
                return E_NOTIMPL;
            }
            pPitch = m_pFactories->pfnCreatePitchShifter(m_pEngine, m_ulEngineChannels,
                                                         MIXER_PITCH_BLOCK_LIMIT, 1);
            if (!pPitch)
            {
                m_ulKeyShiftOn = 0;
                return E_OUTOFMEMORY;
            }
            m_pPitchShifter = pPitch;
        }
        pPitch->SetKeyShift(m_lKeyShiftLevel);
        m_ulKeyShiftOn = 1;
        return S_OK;
    }
    // Off: the pass stops using the shifter; it goes once the pass is out of its pitch-shift step.
    m_ulKeyShiftOn = 0;
    IMixerPitchShifter* pPitch = m_pPitchShifter.load();
    if (pPitch)
    {
        if (m_pEngine && m_pEngine->Events())
        {
            m_pEngine->Events()->WaitEngineEvent(ENGINE_EVENT_PITCH_SHIFT);
        }
        m_pPitchShifter = nullptr;
        pPitch->Destroy();
    }
    return S_OK;
}

void COutputMixer::SetKeyShiftLevel(LONG lLevel)
{
    m_lKeyShiftLevel = lLevel;
    IMixerPitchShifter* pPitch = m_pPitchShifter.load();
    if (m_ulKeyShiftOn && pPitch)
    {
        pPitch->SetKeyShift(lLevel);
    }
}

ULONG COutputMixer::EnableStereoVirtualizer(ULONG ulOn)
{
    PAGED_CODE();
    if (!ulOn)
    {
        // As the pitch shifter: the pass no longer finds it, and it goes once the pass is out of its layout.
        IMixerStereoVirtualizer* pOld = m_pStereoVirtualizer.exchange(nullptr);
        if (pOld)
        {
            if (m_pEngine && m_pEngine->Events())
            {
                m_pEngine->Events()->WaitEngineEvent(ENGINE_EVENT_PITCH_SHIFT);
            }
            pOld->Destroy();
        }
        return 1;
    }
    IMixerStereoVirtualizer* pVirtualizer = m_pStereoVirtualizer.load();
    if (!pVirtualizer)
    {
        if (!m_pFactories || !m_pFactories->pfnCreateStereoVirtualizer)
        {
            return 0;
        }
        pVirtualizer = m_pFactories->pfnCreateStereoVirtualizer(m_pEngine);
        if (!pVirtualizer)
        {
            return 0;
        }
    }
    m_ulVirtualizerRoom =
        m_ulMode == 1 ? m_pSettings->GetHeadphoneRoom() : m_pSettings->GetVirtualSpeakerMode();
    pVirtualizer->SetRoom(m_ulVirtualizerRoom, m_ulMixRate);
    // A new one is published with its room set; the store orders everything before it for the pass.
    m_pStereoVirtualizer.store(pVirtualizer);
    return 1;
}

void COutputMixer::SetVirtualizerRoom(ULONG ulRoom)
{
    m_ulVirtualizerRoom = ulRoom;
    IMixerStereoVirtualizer* pVirtualizer = m_pStereoVirtualizer.load();
    if (pVirtualizer)
    {
        pVirtualizer->SetRoom(ulRoom, m_ulMixRate);
    }
}

ULONG COutputMixer::OutputBytesPerBlock() const
{
    return m_ulOutputFrames * m_ulOutputChannels * PcmSampleBytes(m_ulOutputFormat);
}

NTSTATUS COutputMixer::SetSink(IAudioStream* pSink)
{
    if (pSink)
    {
        pSink->AddRef();
    }
    IAudioStream* pOld = m_pSink;
    m_pSink = pSink;
    if (pOld)
    {
        pOld->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS COutputMixer::Start()
{
    if (m_pSettings)
    {
        LONG alFloor[LEVEL_METER_BANDS];
        for (LONG& l : alFloor)
        {
            l = kLevelMeterFloor;
        }
        m_pSettings->StoreLevels(alFloor);
    }
    if (m_pEqualizer)
    {
        m_pEqualizer->ResetLevels();
    }
    return m_pSink ? m_pSink->Start() : STATUS_SUCCESS;
}

NTSTATUS COutputMixer::Stop()
{
    return m_pSink ? m_pSink->Stop() : STATUS_SUCCESS;
}

NTSTATUS COutputMixer::Transfer()
{
    return m_pSink ? m_pSink->Transfer() : STATUS_UNSUCCESSFUL;
}

NTSTATUS COutputMixer::GetPosition(PULONG pulFrames)
{
    if (!m_pSink)
    {
        if (pulFrames)
        {
            *pulFrames = 0;
        }
        return STATUS_UNSUCCESSFUL;
    }
    return m_pSink->GetPosition(pulFrames);
}

NTSTATUS COutputMixer::SetPosition(ULONG ulFrames)
{
    return m_pSink ? m_pSink->SetPosition(ulFrames) : STATUS_UNSUCCESSFUL;
}

ULONG COutputMixer::HasSpace(ULONG ulFrames)
{
    return m_pSink ? m_pSink->HasSpace(ulFrames) : 0;
}

NTSTATUS COutputMixer::Render(PVOID pRing, ULONG ulCapacity, PULONG pOffset)
{
    if (!m_pUpstream || !m_pWork)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG ulFrameBytes = m_ulOutputChannels * PcmSampleBytes(m_ulOutputFormat);
    // A ring of torn frames, an offset inside a frame or a ring that cannot hold one block would put
    // samples where they do not belong: refused before anything is read.
    if (!pRing || !pOffset || ulCapacity % ulFrameBytes != 0 || ulCapacity < OutputBytesPerBlock() ||
        *pOffset >= ulCapacity || *pOffset % ulFrameBytes != 0)
    {
        return STATUS_INVALID_PARAMETER;
    }

    // 1. One block from the main bus straight into the planes (L, R, Ls, Rs, C, LFE, Lb, Rb); groups the
    // bus does not have, and planes the engine does not carry, are silent.
    float* const* pp = m_apInputPlanes;
    ULONG aulPresent[4] = {};
    NTSTATUS status =
        m_ulEngineChannels == 6
            ? m_pUpstream->ReadPlanar6(pp[PLANE_L], pp[PLANE_R], &aulPresent[0], pp[PLANE_C], pp[PLANE_LFE],
                                       &aulPresent[2], pp[PLANE_LS], pp[PLANE_RS], &aulPresent[1],
                                       MIXER_BLOCK_FRAMES, 0)
            : m_pUpstream->ReadPlanar8(pp[PLANE_L], pp[PLANE_R], &aulPresent[0], pp[PLANE_C], pp[PLANE_LFE],
                                       &aulPresent[2], pp[PLANE_LS], pp[PLANE_RS], &aulPresent[1],
                                       pp[PLANE_LB], pp[PLANE_RB], &aulPresent[3], MIXER_BLOCK_FRAMES, 0);
    if (!NT_SUCCESS(status))
    {
        return status;
    }
    // A two-channel output reads the other groups only in its layout step, which clears them where it reads
    // them (ClearSilentGroups).
    m_ulZeroGroups = 0;
    m_ulUnclearedGroups = 0;
    for (ULONG g = 0; g < 4; g++)
    {
        if (!aulPresent[g] || (g == 3 && m_ulEngineChannels == 6))
        {
            m_ulZeroGroups |= 1u << g;
            if (g != 0 && m_ulOutputChannels == 2)
            {
                m_ulUnclearedGroups |= 1u << g;
                continue;
            }
            ClearPlane(pp[2 * g], MIXER_BLOCK_FRAMES);
            ClearPlane(pp[2 * g + 1], MIXER_BLOCK_FRAMES);
        }
    }
    // 2.
    m_ulBlockFrames = MIXER_BLOCK_FRAMES;
    RenderPlanes(static_cast<PUCHAR>(pRing), ulCapacity, pOffset);
    return STATUS_SUCCESS;
}

void COutputMixer::RefreshGeometry()
{
    if (m_pSettings->IsGeometryChanged(SETTINGS_READER_MIXER))
    {
        m_ulGeometry = m_pSettings->GetGeometryEnable(SETTINGS_READER_MIXER);
        BOOL bTwoSpeakerMode = m_ulMode == 1 || m_ulMode == 4 || m_ulMode == 20;
        m_pSettings->SetForceOn(bTwoSpeakerMode ? m_ulGeometry : 0);
    }
    if (m_pSettings->IsForceChanged(SETTINGS_READER_MIXER))
    {
        m_ulSpeakerVirtualizerOn = m_pSettings->GetForceOn(SETTINGS_READER_MIXER) != 0;
    }
}

void COutputMixer::Layout(IMixerStereoVirtualizer* const pVirtualizer)
{
    ULONG n = m_ulBlockFrames;
    float* const* pp = m_apInputPlanes;
    FoldDownCase fc = {m_ulMode, m_ulEngineChannels, m_pSettings->IsVirtualizerActive(), m_ulZeroGroups};
    BOOL bDolby = m_pSettings->m_ulDolbyDownmix != 0;
    ULONG ulFlags = m_pSettings->m_ulDownmixFlags;
    BOOL bFoldFlag = (ulFlags & DOWNMIX_FOLD_DOWN) != 0;
    // Every step here reads the silent groups the read left uncleared, but the basic fold that finds them all
    // silent.
    auto Cleared = [this]() {
        ClearSilentGroups();
        return m_apInputPlanes;
    };
    auto Basic = [&]() {
        if (!FoldDownBasicReadsFrontOnly(fc))
        {
            FoldDownBasic(Cleared(), n, fc);
        }
        else if (m_ulOutputFormat == PCM_FORMAT_FLOAT32)
        {
            // x + 0 only turns -0 into +0, which a float output keeps; the integer formats write both as 0,
            // and the steps before the write give the same values for both but the sign of a zero.
            FoldDownBasic(pp, n, fc);
        }
    };
    if (bFoldFlag)
    {
        if (bDolby)
        {
            FoldDownDolby(Cleared(), n, fc);
        }
        else
        {
            Basic();
        }
        if (m_ulBassSpeakers == 2 && pVirtualizer)
        {
            pVirtualizer->Process(Cleared(), n);
        }
    }
    else if (m_ulBassSpeakers > 2)
    {
        if (m_ulGeometry && m_pPanner)
        {
            m_pPanner->Process(Cleared(), n);
        }
        else
        {
            FoldDown(Cleared(), n, fc, bDolby, bFoldFlag, m_ulGeometry != 0);
        }
    }
    else
    {
        if (m_ulGeometry && m_pPanner)
        {
            m_pPanner->Process(Cleared(), n);
        }
        if (pVirtualizer)
        {
            if (m_ulEngineChannels == 8)
            {
                FoldDownWide(Cleared(), n, fc);
            }
            pVirtualizer->Process(Cleared(), n);
        }
        else if (m_pSpeakerVirtualizer && m_ulSpeakerVirtualizerOn)
        {
            m_pSpeakerVirtualizer->Process(Cleared(), n);
        }
        else if ((ulFlags & DOWNMIX_HEADPHONE_SIX_TO_TWO) && m_ulMode == 1)
        {
            FoldDownWide(Cleared(), n, fc);
        }
        else if (bDolby && !m_ulGeometry)
        {
            FoldDown(Cleared(), n, fc, bDolby, bFoldFlag, FALSE);
        }
        else
        {
            // What FoldDown gives without the Dolby downmix, or with geometry.
            Basic();
        }
    }
}

void COutputMixer::ClearSilentGroups()
{
    for (ULONG g = 0; m_ulUnclearedGroups; g++)
    {
        if (m_ulUnclearedGroups & (1u << g))
        {
            ClearPlane(m_apInputPlanes[2 * g], MIXER_BLOCK_FRAMES);
            ClearPlane(m_apInputPlanes[2 * g + 1], MIXER_BLOCK_FRAMES);
            m_ulUnclearedGroups &= ~(1u << g);
        }
    }
}

float* const* COutputMixer::RaiseRate(ULONG* pulOutputBytes)
{
    ULONG n = m_ulBlockFrames;
    if (m_ulDeviceRate == 96000)
    {
        for (ULONG c = 0; c < m_ulOutputChannels; c++)
        {
            Upsample2x(m_apInputPlanes[c], m_apOutputPlanes[c], n);
        }
        *pulOutputBytes *= 2;
    }
    else if (m_ulDeviceRate == 192000)
    {
        for (ULONG c = 0; c < m_ulOutputChannels; c++)
        {
            if (m_apUpsamplers[c])
            {
                m_apUpsamplers[c]->Process(m_apInputPlanes[c], m_apOutputPlanes[c]);
            }
            else
            {
                // Without a 4x upsampler built in, each sample is held for four output samples.
                const float* pIn = m_apInputPlanes[c];
                float* pOut = m_apOutputPlanes[c];
                for (ULONG i = 0; i < n; i++)
                {
                    pOut[4 * i] = pOut[4 * i + 1] = pOut[4 * i + 2] = pOut[4 * i + 3] = pIn[i];
                }
            }
        }
        *pulOutputBytes *= 4;
    }
    else
    {
        // The mix rate is the device rate: the rest of the block runs on the input planes (the next block
        // writes them anew).
        return m_apInputPlanes;
    }
    return m_apOutputPlanes;
}

namespace
{
// Interleaved frames of Channels (6 or 8) samples into the first Channels planes; with the vector unit
// four frames at a time by a transpose.
template <ULONG Channels> void Deinterleave(const float* pInput, float* const* apPlanes, ULONG n)
{
    float* P[Channels];
    for (ULONG c = 0; c < Channels; c++)
    {
        P[c] = apPlanes[c];
    }
    ULONG i = 0;
#if defined(__SSE__)
    for (; i + 4 <= n; i += 4, pInput += 4 * Channels)
    {
        // Rows: channels 0-3 and 4-7 (4-5 and two spare lanes for six) of frames i .. i + 3.
        __m128 a[4], b[4];
        for (ULONG j = 0; j < 4; j++)
        {
            float af[8] = {};
            memcpy(af, pInput + j * Channels, Channels * sizeof(float));
            a[j] = _mm_loadu_ps(af);
            b[j] = _mm_loadu_ps(af + 4);
        }
        _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
        _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
        for (ULONG c = 0; c < 4; c++)
        {
            _mm_storeu_ps(P[c] + i, a[c]);
        }
        for (ULONG c = 4; c < Channels; c++)
        {
            _mm_storeu_ps(P[c] + i, b[c - 4]);
        }
    }
#endif
    for (; i < n; i++, pInput += Channels)
    {
        for (ULONG c = 0; c < Channels; c++)
        {
            P[c][i] = pInput[c];
        }
    }
}
} // namespace

ULONG COutputMixer::RenderBlock(PUCHAR pRing, ULONG ulCapacity, PULONG pOffset)
{
    // De-interleave (L, R, Ls, Rs, C, LFE, Lb, Rb); planes the engine does not carry are silent.
    ULONG n = m_ulBlockFrames;
    if (m_ulEngineChannels == 8)
    {
        Deinterleave<8>(m_pInput, m_apInputPlanes, n);
    }
    else
    {
        Deinterleave<6>(m_pInput, m_apInputPlanes, n);
        memset(m_apInputPlanes[6], 0, n * sizeof(float));
        memset(m_apInputPlanes[7], 0, n * sizeof(float));
    }
    m_ulZeroGroups = 0;
    m_ulUnclearedGroups = 0;
    return RenderPlanes(pRing, ulCapacity, pOffset);
}

// Key shift on the planes (the caller brackets it by engine event 1 for the setter that frees the shifter).
void COutputMixer::ShiftKey()
{
    IMixerPitchShifter* pPitch = m_pPitchShifter.load();
    if (m_ulKeyShiftOn.load() && pPitch)
    {
        ClearSilentGroups();
        pPitch->Process(m_apInputPlanes, m_ulBlockFrames);
        m_ulZeroGroups = 0;
    }
}

void COutputMixer::CancelVocals()
{
    ULONG n = m_ulBlockFrames;
    float* const* pp = m_apInputPlanes;
    if (m_ulVocalCancelOn)
    {
        // The sides and backs become written planes.
        ClearSilentGroups();
        m_ulZeroGroups &= m_ulOutputChannels >= 4 ? 0x4 : 0xF;
        if (m_ulOutputChannels == 8)
        {
            VocalCancelPair(pp[PLANE_LB], pp[PLANE_RB], n, m_ulVocalCancelLevel);
        }
        if (m_ulOutputChannels >= 4)
        {
            VocalCancelPair(pp[PLANE_LS], pp[PLANE_RS], n, m_ulVocalCancelLevel);
        }
        VocalCancelPair(pp[PLANE_L], pp[PLANE_R], n, m_ulVocalCancelLevel);
    }
}

// The stereo source adds into the planes: the front pair, or with Dual2D on as many planes as the output
// has.
void COutputMixer::AddStereoSource()
{
    ULONG n = m_ulBlockFrames;
    float* const* pp = m_apInputPlanes;
    if (m_pStereoSource)
    {
        Dual2DParams dual = {};
        m_pSettings->GetDual2D(&dual, SETTINGS_READER_MIXER);
        ULONG p0 = 1, p1 = 1, p2 = 1, p3 = 1;
        if (!dual.On || m_ulOutputChannels < 4)
        {
            // The present flags say what the source had; a failed read leaves them 0 (silence).
            m_pStereoSource->ReadPlanar2(pp[PLANE_L], pp[PLANE_R], &p0, n, 0);
            return;
        }
        // The source adds into the other groups too.
        ClearSilentGroups();
        m_ulZeroGroups = 0;
        if (m_ulOutputChannels < 6)
        {
            m_pStereoSource->ReadPlanar4(pp[PLANE_L], pp[PLANE_R], &p0, pp[PLANE_LS], pp[PLANE_RS], &p1, n,
                                         0);
        }
        else if (m_ulOutputChannels < 8)
        {
            m_pStereoSource->ReadPlanar6(pp[PLANE_L], pp[PLANE_R], &p0, pp[PLANE_C], pp[PLANE_LFE], &p2,
                                         pp[PLANE_LS], pp[PLANE_RS], &p1, n, 0);
        }
        else
        {
            m_pStereoSource->ReadPlanar8(pp[PLANE_L], pp[PLANE_R], &p0, pp[PLANE_C], pp[PLANE_LFE], &p2,
                                         pp[PLANE_LS], pp[PLANE_RS], &p1, pp[PLANE_LB], pp[PLANE_RB], &p3, n,
                                         0);
        }
    }
}

// The equaliser (and its band meter).
void COutputMixer::Equalize()
{
    if (m_pEqualizer)
    {
        m_pEqualizer->Process(m_ulBlockFrames);
    }
}

// What each speaker carries: the backs of an eight-channel output from the sides of a six-plane mix, bass
// management, and the silent LFE.
void COutputMixer::ManageSpeakers()
{
    ULONG n = m_ulBlockFrames;
    float* const* pp = m_apInputPlanes;
    // Past the layout a two-channel output reads only its front pair; the others find every group cleared.
    if (m_ulOutputChannels > 2)
    {
        ClearSilentGroups();
    }
    if (m_ulEngineChannels == 6 && m_ulOutputChannels == 8)
    {
        FillBacksFromSides(pp, n);
    }
    if (m_pBassManager && m_ulOutputChannels >= 3 && !m_pSettings->m_ulSpeakerBypass)
    {
        m_pBassManager->Process(pp, n);
    }
    if (m_pSettings->m_ulSilenceLfe && m_ulOutputChannels >= 5)
    {
        memset(pp[PLANE_LFE], 0, n * sizeof(float));
    }
}

// The high-rate bus adds its sources into the front pair at the device rate.
void COutputMixer::AddHighRateBus(float* const* ppOut)
{
    if (m_pHighRateBus)
    {
        ULONG ulPresent = 1;
        // The present flag says what the bus had; a failed read leaves it 0 (silence).
        m_pHighRateBus->ReadPlanar2(ppOut[PLANE_L], ppOut[PLANE_R], &ulPresent,
                                    m_ulDeviceRate * MIXER_BLOCK_FRAMES / 48000, 0);
    }
}

// The vector form of the gains and the PCM write: AVX2 in a block that holds the pass's AVX save.
ULONG COutputMixer::VectorForm() const
{
    if (!m_ulSse)
    {
        return MIXER_VECTOR_NONE;
    }
    return m_pEngine && m_pEngine->PassAvx2() ? MIXER_VECTOR_AVX2 : MIXER_VECTOR_SSE;
}

// Channel gains, limiter and ramps.
void COutputMixer::ApplyGains(float* const* ppOut, ULONG ulFrames)
{
    if (ulFrames)
    {
        const LONG* plLevels = nullptr;
        if (m_pSettings->GetChannelLevels(&plLevels, SETTINGS_READER_MIXER))
        {
            m_GainStage.SetLevels(plLevels, m_ulOutputChannels);
        }
        m_GainStage.Apply(ppOut, m_ulOutputChannels, ulFrames, m_ulGainLimit != 0, VectorForm());
    }
}

// Dither of 16-bit output.
void COutputMixer::DitherOutput(float* const* ppOut, ULONG ulFrames)
{
    if (m_pSettings->m_ulDither && m_ulOutputFormat == PCM_FORMAT_INT16)
    {
        for (ULONG c = 0; c < m_ulOutputChannels; c++)
        {
            if (m_apDither[c])
            {
                m_apDither[c]->Process(ppOut[c], ulFrames, &m_ulDitherSeed);
            }
        }
    }
}

// PCM into the cyclic buffer; what does not fit before its end goes to its start. Advances the offset and
// returns the wraps.
ULONG COutputMixer::WriteRing(float* const* ppOut, PUCHAR pRing, ULONG ulCapacity, PULONG pOffset,
                              ULONG ulOutputBytes, ULONG ulFrameBytes, ULONG ulFrames)
{
    ULONG ulWraps = 0;
    ULONG ulRoom = ulCapacity - *pOffset;
    if (ulRoom < ulOutputBytes)
    {
        ULONG ulFirst = ulRoom / ulFrameBytes;
        WritePcm(ppOut, pRing + *pOffset, 0, ulFirst);
        WritePcm(ppOut, pRing, ulFirst, ulFrames - ulFirst);
        ulWraps = 1;
    }
    else
    {
        WritePcm(ppOut, pRing + *pOffset, 0, ulFrames);
        ulWraps = ulRoom == ulOutputBytes ? 1 : 0;
    }
    *pOffset = static_cast<ULONG>((static_cast<ULONGLONG>(*pOffset) + ulOutputBytes) % ulCapacity);
    return ulWraps;
}

ULONG COutputMixer::RenderPlanes(PUCHAR pRing, ULONG ulCapacity, PULONG pOffset)
{
    // Output size of the block at the mix rate.
    ULONG ulFrameBytes = m_ulOutputChannels * PcmSampleBytes(m_ulOutputFormat);
    ULONG ulOutputBytes = m_ulBlockFrames * ulFrameBytes;

    RefreshGeometry();
    // Key shift and layout, each bracketed by engine event 1: the setters that free the pitch shifter and
    // the stereo virtualiser wait on it. A step that finds no such object before its bracket uses none, and
    // needs no bracket; one that finds it looks again inside.
    CEngineEvents* pEvents = m_pEngine->Events();
    if (m_pPitchShifter.load())
    {
        pEvents->ClearEngineEvent(ENGINE_EVENT_PITCH_SHIFT);
        ShiftKey();
        pEvents->SignalEngineEvent(ENGINE_EVENT_PITCH_SHIFT);
    }
    CancelVocals();
    AddStereoSource();
    if (m_pStereoVirtualizer.load())
    {
        pEvents->ClearEngineEvent(ENGINE_EVENT_PITCH_SHIFT);
        Layout(m_pStereoVirtualizer.load());
        pEvents->SignalEngineEvent(ENGINE_EVENT_PITCH_SHIFT);
    }
    else
    {
        Layout(nullptr);
    }
    Equalize();
    ManageSpeakers();

    float* const* ppOut = RaiseRate(&ulOutputBytes);
    AddHighRateBus(ppOut);
    ULONG ulFrames = ulOutputBytes / ulFrameBytes;
    ApplyGains(ppOut, ulFrames);
    DitherOutput(ppOut, ulFrames);
    return WriteRing(ppOut, pRing, ulCapacity, pOffset, ulOutputBytes, ulFrameBytes, ulFrames);
}

void COutputMixer::WritePcm(float* const* ppPlanes, PUCHAR pDestination, ULONG ulFirstFrame, ULONG ulFrames)
{
    if (ulFrames == 0)
    {
        return;
    }
    if (m_ulSse)
    {
        WritePcmVector(m_ulOutputFormat, ppPlanes, m_aulResolved, m_ulOutputChannels, ulFirstFrame, ulFrames,
                       pDestination, m_pScratch, VectorForm() == MIXER_VECTOR_AVX2);
    }
    else
    {
        WritePcmScalar(m_ulOutputFormat, ppPlanes, m_aulResolved, m_ulOutputChannels, ulFirstFrame, ulFrames,
                       pDestination);
    }
}
