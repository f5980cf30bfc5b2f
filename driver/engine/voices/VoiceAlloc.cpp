// Buffer format rules, voice chains, voice accounting and allocation with voice stealing.
#include <string.h>

#include "ChannelSplitSource.h"
#include "MixBus.h"
#include "PcmFetch.h"
#include "SoundEngine.h"
#include "Voice.h"

namespace
{
// A rate must match one of these six exactly, or CreateVoice refuses the voice. CheckBufferFormat
// admits a wider range, 100 to 192000.
BOOL IsVoiceRate(ULONG ulRate)
{
    return ulRate == 11025 || ulRate == 22050 || ulRate == 44100 || ulRate == 48000 || ulRate == 96000 ||
           ulRate == 192000;
}

// A six-channel engine gets 6 whatever the speaker code says. Otherwise the code decides, and a
// code with no case here counts as a stereo pair. Quad speakers give 4 on an eight-channel engine
// but 6 on a six-channel one.
ULONG SpeakerVoiceChannels(ULONG ulCode, ULONG ulEngineChannels)
{
    if (ulEngineChannels == 6)
    {
        return 6;
    }
    switch (ulCode)
    {
    case SPEAKER_CODE_QUAD:
    case SPEAKER_CODE_SURROUND:
    case SPEAKER_CODE_4_1_IN_SIX:
        return 4;
    case SPEAKER_CODE_5POINT1:
        return 6;
    case SPEAKER_CODE_7POINT1:
        return 8;
    default:
        return 2;
    }
}

// All three counts at zero means the buffer holds no voice. AccountVoice uses this to list and
// unlist buffers, FindVictim and AllocateVoice to tell whether a buffer has something to give up.
BOOL UsageZero(const ULONG* pul)
{
    return pul[0] == 0 && pul[1] == 0 && pul[2] == 0;
}
} // namespace

// Each refusal returns the same code, so a caller cannot tell which rule failed. pFormat is read
// without a null check and must be valid.
HRESULT CSoundEngine::CheckBufferFormat(const WAVEFORMATEX* pFormat, ULONG ul3D, ULONG ulMultichannel) const
{
    ULONG ulBits = pFormat->wBitsPerSample;
    ULONG ulChannels = pFormat->nChannels;
    // The multichannel rule only narrows the choice. A format that passes it still goes through
    // the general checks below.
    if (ulMultichannel)
    {
        if ((ulBits != 16 && ulBits != 24) || (ulChannels != 6 && ulChannels != 8))
        {
            return DSERR_ALLOCATED;
        }
    }
    if (ulBits != 8 && ulBits != 16 && ulBits != 24)
    {
        return DSERR_ALLOCATED;
    }
    // A positional buffer is mono or stereo with 8 or 16 bits.
    if (ul3D && (ulChannels >= 3 || ulBits > 16))
    {
        return DSERR_ALLOCATED;
    }
    // Layouts without a converter (8-bit multichannel, 3 or 5 channels, more than 8) and multichannel on an
    // engine of fewer than six channels would overrun the history or the voice's planes.
    if (!CPcmFetch::IsSupported(ulChannels, ulBits, m_ulOutputChannels))
    {
        return DSERR_ALLOCATED;
    }
    // Samples must be packed with no padding: 16-bit stereo needs a block of 4 bytes, 24-bit with
    // six channels needs 18.
    if (pFormat->nSamplesPerSec < 100 || pFormat->nSamplesPerSec > 192000 ||
        pFormat->nBlockAlign != ulChannels * ulBits / 8)
    {
        return DSERR_ALLOCATED;
    }
    return S_OK;
}

// Picks the voice class from the engine's abilities and the channel count from the kind of bus,
// then lets Setup do the rest. On success the caller owns one reference through ppVoice; on
// failure ppVoice stays null.
HRESULT CSoundEngine::CreateVoice(CMixBus* pBus, IAudioStream** ppVoice, IAudioNode* pSource,
                                  const WAVEFORMATEX* pFormat, ULONG ul3D, ULONG ulSpeakerCode)
{
    PAGED_CODE();
    *ppVoice = nullptr;
    // Voices take 16 or 32 bits only. BuildVoiceChain has already turned 8 bits into 16 and 24
    // bits into 32 before it calls here.
    if ((pFormat->wBitsPerSample != 16 && pFormat->wBitsPerSample != 32) ||
        !IsVoiceRate(pFormat->nSamplesPerSec))
    {
        return DSERR_ALLOCATED;
    }
    C2DVoice* pVoice;
    // The float path wins over SSE2 when both are set, and MMX is what remains.
    if (m_ulFloatPath)
    {
        pVoice = new C2DVoiceFloat();
    }
    else if (m_ulSse2)
    {
        pVoice = new C2DVoiceSse2(&m_pPassMixKernels);
    }
    else
    {
        pVoice = new C2DVoiceMmx();
    }
    if (!pVoice)
    {
        return E_OUTOFMEMORY;
    }
    // This is the reference the caller receives. If Setup fails, it is dropped again below.
    pVoice->NonDelegatingAddRef();

    ULONG ulChannels;
    // The channel count follows the bus, not always the source: a mono source on the stereo bus
    // still gets 2, while a bus without a case here takes the count of the format.
    switch (pBus->Kind())
    {
    case BUS_KIND_STEREO:
        ulChannels = 2;
        break;
    case BUS_KIND_44K:
    case BUS_KIND_ENVIRONMENT:
        ulChannels = SpeakerVoiceChannels(ulSpeakerCode, m_ulOutputChannels);
        break;
    default:
        ulChannels = pFormat->nChannels;
        break;
    }
    // A bus may have no stage for this rate. The voice then gets null ramps, but the table length
    // is still set.
    CRateStage* pStage = pBus->StageForRate(pFormat->nSamplesPerSec);
    VOICE_SETUP setup{};
    setup.pEngine = this;
    setup.pBus = pBus;
    setup.pSource = pSource;
    setup.Format = *pFormat;
    setup.ulPositional = ul3D;
    setup.ulFourSpeakerAllowed = m_pSettings->m_ulLevelPanning;
    setup.ulBusChannels = ulChannels;
    setup.ulFullScale = m_ulStreamState;
    setup.pflRising = pStage ? pStage->RisingRamp() : nullptr;
    setup.pflFalling = pStage ? pStage->FallingRamp() : nullptr;
    setup.ulTableLength = STAGE_RAMP_LENGTH;
    HRESULT hr = pVoice->Setup(setup);
    if (FAILED(hr))
    {
        pVoice->NonDelegatingRelease();
        return hr;
    }
    *ppVoice = static_cast<ISoundBuffer*>(pVoice);
    return S_OK;
}

// Derives the voice format, picks a bus that has room and creates the voice there. The counters
// are only read here; AccountVoice is what changes them, using the usage returned in pulUsage. On
// failure pulUsage and pFormat keep what the caller put in, on success pFormat holds the voice's
// format. The two routing values and the force flag have no effect.
HRESULT CSoundEngine::BuildVoiceChain(IAudioNode* pNode, WAVEFORMATEX* pFormat, ULONG ul3D, PULONG pulUsage,
                                      ULONG /*ulRouting0*/, ULONG /*ulRouting1*/, BOOL /*bForce*/,
                                      ULONG ulSplit, IAudioStream** ppVoice)
{
    PAGED_CODE();
    if (ppVoice)
    {
        *ppVoice = nullptr;
    }
    if (!pNode || !pFormat || !pulUsage)
    {
        return E_INVALIDARG;
    }
    ULONG r = pFormat->nSamplesPerSec;
    ULONG n = pFormat->nChannels;
    WAVEFORMATEX voice = *pFormat;
    // With the float path off, 24-bit audio in six channels at 48000 on a two-channel engine
    // becomes 32 bits in 2 channels: a block of 8 bytes and 384000 bytes per second.
    voice.wBitsPerSample = static_cast<USHORT>(pFormat->wBitsPerSample > 16 || m_ulFloatPath ? 32 : 16);
    voice.nChannels = static_cast<USHORT>(n < m_ulOutputChannels ? n : m_ulOutputChannels);
    voice.nBlockAlign = static_cast<USHORT>(voice.nChannels * voice.wBitsPerSample / 8);
    voice.nAvgBytesPerSec = r * voice.nBlockAlign;

    // A split chain needs both buses and is chosen before the voice limits are looked at. It is
    // charged as one voice although it creates two.
    if (ulSplit && m_pMainBus && m_pStereoBus)
    {
        HRESULT hr = BuildSplitChain(pNode, voice, ppVoice);
        if (FAILED(hr))
        {
            return hr;
        }
        pulUsage[0] = 1;
        pulUsage[1] = 0;
        pulUsage[2] = 0;
        *pFormat = voice;
        return S_OK;
    }

    // Index 0 counts all voices, 1 the 2D and 2 the 3D ones, as AccountVoice fills them. b2DRoom
    // is false for a 3D buffer, which also keeps it out of the first three branches.
    BOOL b2DRoom = !ul3D && m_aulVoicesUsed[1] < m_ulLimit2D;
    BOOL bTotalRoom = m_aulVoicesUsed[0] < m_ulLimitTotal;
    CMixBus* pBus = nullptr;
    // Tested first, because stereo at 96000 or more would also match the stereo branch further
    // down.
    if (m_pHighRateBus && r >= 96000 && n == 2 && b2DRoom && m_pSettings->m_ulHighRatePassThrough)
    {
        pBus = m_pHighRateBus;
    }
    else if (n > 2 && bTotalRoom && b2DRoom)
    {
        // The multichannel bus takes 3 to 6 channels. Eight channels, or an engine without that
        // bus, go to the main bus.
        pBus = m_pMultiBus && n <= 6 ? m_pMultiBus : m_pMainBus;
    }
    else if (n <= 2 && !ul3D && bTotalRoom && b2DRoom && m_pStereoBus)
    {
        pBus = m_pStereoBus;
    }
    else if (ul3D && m_pBus44k && bTotalRoom && m_aulVoicesUsed[2] < m_ulLimit3D)
    {
        pBus = m_pBus44k;
    }
    if (!pBus)
    {
        return DSERR_ALLOCATED;
    }
    IAudioStream* pVoice = nullptr;
    HRESULT hr = CreateVoice(pBus, &pVoice, pNode, &voice, ul3D, SpeakerCodeOf(m_ulCurrentConfig));
    if (FAILED(hr))
    {
        // Only a lack of memory keeps its own code. Other failures are reported as no voice being
        // available.
        return hr == E_OUTOFMEMORY ? hr : DSERR_ALLOCATED;
    }
    // The source holds the voice (its SetSink); the caller may keep a reference of its own.
    if (ppVoice)
    {
        *ppVoice = pVoice;
    }
    else
    {
        pVoice->Release();
    }
    pulUsage[0] = 1;
    pulUsage[1] = 0;
    pulUsage[2] = 0;
    *pFormat = voice;
    return S_OK;
}

// Puts a splitter between the source and two voices, which both get the splitter as their source.
// The caller has made sure that the stereo bus exists, so only the other bus is checked. The
// stream handed back is the splitter itself, not one of its voices.
HRESULT CSoundEngine::BuildSplitChain(IAudioNode* pNode, const WAVEFORMATEX& voice, IAudioStream** ppVoice)
{
    PAGED_CODE();
    // The channels past the front pair play on the main bus below seven engine channels, else on the
    // multichannel bus; the front pair on the stereo bus.
    CMixBus* pMultiBus = m_ulOutputChannels < 7 ? m_pMainBus : m_pMultiBus;
    if (!pMultiBus)
    {
        return DSERR_ALLOCATED;
    }
    ULONG ulCode = SpeakerCodeOf(m_ulCurrentConfig);
    CChannelSplitSource* pSplit = new CChannelSplitSource(m_pSettings);
    if (!pSplit)
    {
        return E_OUTOFMEMORY;
    }
    pSplit->NonDelegatingAddRef();
    if (!pSplit->Init(pNode, voice.nSamplesPerSec, m_ulOutputChannels, voice.wBitsPerSample, ulCode,
                      voice.nChannels))
    {
        pSplit->NonDelegatingRelease();
        return E_OUTOFMEMORY;
    }
    IAudioNode* pSplitNode = static_cast<IAudioNode*>(pSplit);
    IAudioStream* pMulti = nullptr;
    IAudioStream* pStereo = nullptr;
    HRESULT hr = CreateVoice(pMultiBus, &pMulti, pSplitNode, &voice, 0, ulCode);
    if (SUCCEEDED(hr))
    {
        // The front pair keeps the rate and sample size of the full voice, so only the sizes
        // derived from the channel count change: 32 bits give a block of 8 bytes.
        WAVEFORMATEX stereo = voice;
        stereo.nChannels = 2;
        stereo.nBlockAlign = static_cast<USHORT>(2 * stereo.wBitsPerSample / 8);
        stereo.nAvgBytesPerSec = stereo.nSamplesPerSec * stereo.nBlockAlign;
        hr = CreateVoice(m_pStereoBus, &pStereo, pSplitNode, &stereo, 0, ulCode);
    }
    // The splitter holds its voices (its SetSink); the references of their creation go.
    SafeRelease(pMulti);
    // This runs on failure too, when pStereo, and perhaps pMulti, is still null.
    SafeRelease(pStereo);
    if (FAILED(hr))
    {
        // Detaching (a null sink) always succeeds.
        pNode->SetSink(nullptr);
        // If only the stereo voice failed, the splitter still holds the multichannel one and lets
        // go of it here, before its own reference is dropped.
        pSplit->SetSink(nullptr);
        pSplit->NonDelegatingRelease();
        return hr;
    }
    if (ppVoice)
    {
        *ppVoice = static_cast<ISoundBuffer*>(pSplit);
    }
    else
    {
        pSplit->NonDelegatingRelease();
    }
    return S_OK;
}

// Changes the buffer's own usage first, then its table slot, then the engine's counters. The last
// two follow from comparing old and new usage, not from the requested amounts, so a removal that
// was cut short moves the counters by what was really taken.
void CSoundEngine::AccountVoice(CEngineBuffer* pBuffer, const ULONG* pulUsage, BOOL bAdd)
{
    if (!pBuffer || !pulUsage)
    {
        return;
    }
    ULONG aulOld[3];
    memcpy(aulOld, pBuffer->m_aulVoiceUsage, sizeof(aulOld));
    for (ULONG i = 0; i < 3; i++)
    {
        ULONG d = pulUsage[i];
        // A removal never takes more than the buffer holds.
        if (!bAdd && d > pBuffer->m_aulVoiceUsage[i])
        {
            d = pBuffer->m_aulVoiceUsage[i];
        }
        pBuffer->m_aulVoiceUsage[i] =
            bAdd ? pBuffer->m_aulVoiceUsage[i] + d : pBuffer->m_aulVoiceUsage[i] - d;
    }
    // An excluded buffer keeps its own usage but enters neither table nor counters, so FindVictim
    // does not come across it.
    if (pBuffer->m_ulAccountExcluded)
    {
        return;
    }
    // The buffer must give the same answer when its voice is removed as when it was added.
    // Otherwise it would be searched in the wrong table and taken off the wrong counter.
    ULONG ul3D = pBuffer->Is3D() ? 1 : 0;
    CEngineBuffer** ppTable = ul3D ? m_ppVoiceTable3D : m_ppVoiceTable2D;
    ULONG ulSize = ul3D ? m_ulTableSize3D : m_ulTableSize2D;
    if (ppTable)
    {
        // A slot is freed only when the usage drops from something to nothing; a partial removal
        // leaves the buffer listed.
        if (UsageZero(pBuffer->m_aulVoiceUsage) && !UsageZero(aulOld))
        {
            for (ULONG i = 0; i < ulSize; i++)
            {
                if (ppTable[i] == pBuffer)
                {
                    ppTable[i] = nullptr;
                    break;
                }
            }
        }
        else if (UsageZero(aulOld) && !UsageZero(pBuffer->m_aulVoiceUsage))
        {
            // The first free slot is taken. Its position matters later, since FindVictim settles
            // ties by slot order.
            for (ULONG i = 0; i < ulSize; i++)
            {
                if (!ppTable[i])
                {
                    ppTable[i] = pBuffer;
                    break;
                }
            }
        }
    }
    ULONG v = 0, ab = 0;
    for (ULONG i = 0; i < 3; i++)
    {
        // Unsigned subtraction cannot wrap here: adding raises the usage and the clamp above keeps
        // a removal from going below zero.
        ULONG d = bAdd ? pBuffer->m_aulVoiceUsage[i] - aulOld[i] : aulOld[i] - pBuffer->m_aulVoiceUsage[i];
        if (i == 0)
        {
            v = d;
        }
        else
        {
            ab += d;
        }
    }
    // Each change is booked twice, under the total and under the buffer's own kind. Adding a usage
    // of {1, 0, 0} for a 2D buffer raises the voice counts and sums at 0 and 1 by one and leaves
    // the resource counts alone.
    for (ULONG k : {0u, ul3D ? 2u : 1u})
    {
        if (bAdd)
        {
            m_aulVoicesUsed[k] += v;
            m_aulResourcesUsed[k] += ab;
            m_aulUsageSums[k] += v + ab;
        }
        else
        {
            // The counters stop at zero. A wrapped value would look like a full engine to the
            // limit checks in BuildVoiceChain.
            m_aulVoicesUsed[k] -= v < m_aulVoicesUsed[k] ? v : m_aulVoicesUsed[k];
            m_aulResourcesUsed[k] -= ab < m_aulResourcesUsed[k] ? ab : m_aulResourcesUsed[k];
            m_aulUsageSums[k] -= v + ab < m_aulUsageSums[k] ? v + ab : m_aulUsageSums[k];
        }
    }
}

// The mode is read at the next search for a victim. Modes 0 and 2 act alike there: they give up
// stopped voices only.
HRESULT CSoundEngine::SetVoiceStealMode(ULONG ulMode)
{
    PAGED_CODE();
    if (ulMode > 3)
    {
        return E_INVALIDARG;
    }
    m_ulStealMode = ulMode;
    return S_OK;
}

// Only names a victim; stopping and releasing it is left to AllocateVoice. The search stays within
// the table of the buffer's own kind, so a 3D buffer cannot push out a 2D one. phr holds the code
// to report when null comes back.
CEngineBuffer* CSoundEngine::FindVictim(CEngineBuffer* pBuffer, HRESULT* phr)
{
    PAGED_CODE();
    ULONG ul3D = pBuffer->Is3D() ? 1 : 0;
    CEngineBuffer** ppTable = ul3D ? m_ppVoiceTable3D : m_ppVoiceTable2D;
    ULONG ulSize = ul3D ? m_ulTableSize3D : m_ulTableSize2D;
    *phr = DSERR_ALLOCATED;
    if (!ppTable)
    {
        return nullptr;
    }
    // A stopped voice is always reclaimed first.
    for (ULONG i = 0; i < ulSize; i++)
    {
        CEngineBuffer* p = ppTable[i];
        if (p && p != pBuffer && p->PlayState() == 2 && !UsageZero(p->m_aulVoiceUsage))
        {
            return p;
        }
    }
    // A playing 2D voice is not taken, whatever the mode.
    if (!ul3D)
    {
        return nullptr;
    }
    // The levels below count the 3D gains: the sets since the last pass first.
    RunPending3D();
    switch (m_ulStealMode)
    {
    case 0:
    case 2:
        return nullptr;
    case 1: {
        // The quietest playing voice, unflagged ones first; the later slot wins a tie.
        CEngineBuffer* pUnflagged = nullptr;
        CEngineBuffer* pFlagged = nullptr;
        ULONG ulUnflagged = 0, ulFlagged = 0;
        for (ULONG i = 0; i < ulSize; i++)
        {
            CEngineBuffer* p = ppTable[i];
            if (!p || p == pBuffer || p->PlayState() != 1)
            {
                continue;
            }
            ULONG ulLevel = p->GetLevel();
            // Flagged voices are tracked apart and used only if no unflagged one is playing, even
            // when they are quieter.
            if (p->AuxWord())
            {
                if (!pFlagged || ulLevel <= ulFlagged)
                {
                    pFlagged = p;
                    ulFlagged = ulLevel;
                }
                continue;
            }
            // Nothing can be quieter than zero, so the search ends here and the first silent slot
            // wins instead of the last.
            if (ulLevel == 0)
            {
                pUnflagged = p;
                ulUnflagged = 0;
                break;
            }
            if (!pUnflagged || ulLevel <= ulUnflagged)
            {
                pUnflagged = p;
                ulUnflagged = ulLevel;
            }
        }
        CEngineBuffer* pVictim = pUnflagged ? pUnflagged : pFlagged;
        ULONG ulVictim = pUnflagged ? ulUnflagged : ulFlagged;
        if (!pVictim)
        {
            return nullptr;
        }
        // The newcomer must be at least an eighth louder than the victim: a victim at 800 needs
        // 900, a silent one needs nothing. The sum is 64 bits wide so that a high level cannot
        // wrap to a low threshold.
        ULONGLONG ullNeeded = static_cast<ULONGLONG>(ulVictim) + ulVictim / 8;
        return pBuffer->GetLevel() >= ullNeeded ? pVictim : nullptr;
    }
    // A larger Priority value gives way first, and among equals the quieter voice does. The search
    // starts from the newcomer's own values, so voices with a smaller value are left alone. For a
    // newcomer at 5 and level 300, a voice at 5 and 200 becomes the candidate, one at 7 and 900
    // replaces it, and one at 7 and 400 replaces that.
    case 3: {
        ULONG P = pBuffer->Priority();
        ULONG E = pBuffer->GetLevel();
        CEngineBuffer* pCandidate = nullptr;
        for (ULONG i = 0; i < ulSize; i++)
        {
            CEngineBuffer* p = ppTable[i];
            if (!p || p == pBuffer || p->PlayState() != 1)
            {
                continue;
            }
            ULONG ulPriority = p->Priority();
            ULONG ulLevel = p->GetLevel();
            if (ulPriority > P)
            {
                pCandidate = p;
                P = ulPriority;
                E = ulLevel;
            }
            else if (ulPriority == P && ulLevel <= E)
            {
                pCandidate = p;
                E = ulLevel;
            }
        }
        return pCandidate;
    }
    default:
        *phr = E_FAIL;
        return nullptr;
    }
}

// Tries to restore the buffer, frees one victim on failure and tries again, until it succeeds or
// no victim is left.
HRESULT CSoundEngine::AllocateVoice(CEngineBuffer* pBuffer, BOOL bForce)
{
    PAGED_CODE();
    if (!pBuffer)
    {
        return E_INVALIDARG;
    }
    // Bounds the loop: with a table of 4 there are at most five steals and six calls of Restore.
    ULONG ulTries = (pBuffer->Is3D() ? m_ulTableSize3D : m_ulTableSize2D) + 1;
    for (;;)
    {
        HRESULT hr = pBuffer->Restore(bForce);
        if (SUCCEEDED(hr))
        {
            return S_OK;
        }
        // Without the option a 2D buffer does not even reclaim stopped voices.
        if (!pBuffer->Is3D() && !(m_ulOptions & ENGINE_OPTION_STEAL_2D))
        {
            return DSERR_ALLOCATED;
        }
        if (ulTries-- == 0)
        {
            return hr;
        }
        HRESULT hrSteal;
        CEngineBuffer* pVictim = FindVictim(pBuffer, &hrSteal);
        if (!pVictim)
        {
            return hrSteal;
        }
        if (pVictim->PlayState() != 2)
        {
            pVictim->StopVoice();
        }
        pVictim->ReleaseVoice();
        // The stopped victim would also be found again on the next round, so the loop ends here.
        if (!UsageZero(pVictim->m_aulVoiceUsage))
        {
            return DSERR_ALLOCATED; // a victim that keeps its voice cannot make room
        }
    }
}
