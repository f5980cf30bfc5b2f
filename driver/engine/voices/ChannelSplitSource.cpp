/*
 * Keeps one plane per channel, each holding 5 ms of older samples followed by the current block,
 * and serves two voices from it. PullStereo fetches a block from the client and hands out channels
 * 0 and 1; Pull then gives channels 2 and up of that same block to the other voice, so the stereo
 * voice has to read first in each round. m_ulPulled (the block's length) and m_ulUnread (not yet
 * taken) link the two calls. Init must have succeeded before either read, and the voices get their
 * roles from the order in which SetSink receives them.
 */
#include "ChannelSplitSource.h"

#include <string.h>

#include "EngineSettings.h"
#include "PcmFetch.h"

CChannelSplitSource::CChannelSplitSource(CEngineSettings* pSettings)
    : m_pSettings(pSettings), m_apVoices{}, m_apVoiceBuffers{}, m_pClient(nullptr), m_ulChannels(0),
      m_ulBytes(2), m_ulHistoryFrames(0), m_ulBlockFrames(0), m_pBuffers(nullptr),
      m_ulSpeakerCode(SPEAKER_CODE_STEREO), m_ulPulled(0), m_ulUnread(0)
{
}

CChannelSplitSource::~CChannelSplitSource()
{
    // Dropping the sink cannot fail.
    SetSink(nullptr);
    FreeAligned(m_pBuffers);
}

HRESULT CChannelSplitSource::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (!ppv)
    {
        return E_INVALIDARG;
    }
    // More than one base leads to IUnknown, so the cast names one: COM expects the same pointer
    // from each IUnknown query.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISoundBuffer))
    {
        return EngineReturnInterface(static_cast<ISoundBuffer*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_IChannelSplitSource))
    {
        return EngineReturnInterface(static_cast<IChannelSplitSource*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CChannelSplitSource::Init(IAudioNode* pClient, ULONG ulRate, ULONG ulEngineChannels, ULONG ulBits,
                                ULONG ulSpeakerCode, ULONG ulChannels)
{
    if (!pClient || !m_pSettings || (ulBits != 16 && ulBits != 32) || ulRate == 0 || ulChannels < 3 ||
        ulChannels > SPLIT_MAX_CHANNELS || ulChannels > ulEngineChannels)
    {
        return 0;
    }
    m_ulChannels = ulChannels;
    m_ulBytes = ulBits / 8;
    // Rounded down to whole frames: 240 at 48000 Hz, 220 at 44100 Hz.
    m_ulHistoryFrames = ulRate * 5 / 1000;
    // Above 48 kHz the block grows with the rate: 96000 gives 512 frames, while 44100 stays at
    // 256. The 64-bit product keeps a large rate from overflowing.
    m_ulBlockFrames = ulRate > 48000 ? static_cast<ULONG>(static_cast<ULONGLONG>(ulRate) * 256 / 48000) : 256;
    m_ulSpeakerCode = SpeakerCodeOf(ulSpeakerCode);
    // Eight 16-bit channels at 48 kHz take 8 x (256 + 240) x 2 = 7936 bytes. Plane and
    // ClearBuffers compute with the same layout, so the three must change together.
    SIZE_T cb = static_cast<SIZE_T>(m_ulChannels) * (m_ulBlockFrames + m_ulHistoryFrames) * m_ulBytes;
    m_pBuffers = static_cast<PUCHAR>(AllocateEngineObject(cb));
    if (!m_pBuffers)
    {
        return 0;
    }
    ClearBuffers();
    m_pClient = pClient;
    // If the client refuses the sink, m_pClient goes back to null and PullStereo answers
    // STATUS_INVALID_DEVICE_STATE; the buffer stays until the destructor frees it.
    if (!NT_SUCCESS(pClient->SetSink(static_cast<IAudioStream*>(static_cast<ISoundBuffer*>(this)))))
    {
        m_pClient = nullptr;
        return 0;
    }
    return 1;
}

// With m_ulPulled at 0 the next PullStereo moves no history, and with m_ulUnread at 0 Pull gives
// silence until a new block arrives.
void CChannelSplitSource::ClearBuffers()
{
    if (m_pBuffers)
    {
        memset(m_pBuffers, 0,
               static_cast<SIZE_T>(m_ulChannels) * (m_ulBlockFrames + m_ulHistoryFrames) * m_ulBytes);
    }
    m_ulPulled = 0;
    m_ulUnread = 0;
}

NTSTATUS CChannelSplitSource::SetSink(IAudioStream* pSink)
{
    if (!pSink)
    {
        for (ULONG i = 0; i < 2; i++)
        {
            SafeRelease(m_apVoiceBuffers[i]);
            SafeRelease(m_apVoices[i]);
        }
        return STATUS_SUCCESS;
    }
    ULONG i = !m_apVoices[0] ? 0 : !m_apVoices[1] ? 1 : 2;
    if (i == 2)
    {
        return DSERR_ALLOCATED;
    }
    pSink->AddRef();
    m_apVoices[i] = pSink;
    // A voice without ISoundBuffer is still accepted, but SetChannelVolume passes it over. A slot
    // can thus own two references, and the null case above drops both.
    if (FAILED(pSink->QueryInterface(IID_ISoundBuffer, reinterpret_cast<PVOID*>(&m_apVoiceBuffers[i]))))
    {
        m_apVoiceBuffers[i] = nullptr;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CChannelSplitSource::Start()
{
    // A restart does not replay the delay history of the last run.
    ClearBuffers();
    return ForEachVoice([](IAudioStream* pVoice) { return pVoice->Start(); });
}

NTSTATUS CChannelSplitSource::Stop()
{
    return ForEachVoice([](IAudioStream* pVoice) { return pVoice->Stop(); });
}

NTSTATUS CChannelSplitSource::Transfer()
{
    return ForEachVoice([](IAudioStream* pVoice) { return pVoice->Transfer(); });
}

NTSTATUS CChannelSplitSource::SetVolume(const ULONG* pulLevels)
{
    if (!pulLevels)
    {
        return E_INVALIDARG;
    }
    return ForEachVoice([pulLevels](IAudioStream* pVoice) { return pVoice->SetVolume(pulLevels); });
}

NTSTATUS CChannelSplitSource::GetPosition(PULONG pulFrames)
{
    IAudioStream* pVoice = m_apVoices[SPLIT_VOICE_MULTICHANNEL];
    return pVoice ? pVoice->GetPosition(pulFrames) : E_NOTIMPL;
}

NTSTATUS CChannelSplitSource::SetPosition(ULONG ulFrames)
{
    return ForEachVoice([ulFrames](IAudioStream* pVoice) { return pVoice->SetPosition(ulFrames); });
}

HRESULT CChannelSplitSource::SetChannelVolume(LONG lIndex, ULONG ulLevel)
{
    HRESULT hr = S_OK;
    ISoundBuffer* pMulti = m_apVoiceBuffers[SPLIT_VOICE_MULTICHANNEL];
    ISoundBuffer* pStereo = m_apVoiceBuffers[SPLIT_VOICE_STEREO];
    if (pMulti)
    {
        hr = pMulti->SetChannelVolume(lIndex, ulLevel);
    }
    // The index is signed, so -1 passes this test as well.
    if (pStereo && lIndex < 2)
    {
        HRESULT hrStereo = pStereo->SetChannelVolume(lIndex, ulLevel);
        // A failure of the multichannel voice wins over the stereo voice's result; with neither
        // voice attached the answer stays S_OK.
        hr = SUCCEEDED(hr) ? hrStereo : hr;
    }
    return hr;
}

SHORT CChannelSplitSource::ScaleQ15(SHORT sValue, LONG lFactor)
{
    // Adding 0x4000, half of 2^15, rounds to nearest: 1000 x 12321 + 16384 = 12337384, shifted
    // right by 15 gives 376.
    LONG l = (static_cast<LONG>(sValue) * lFactor + 0x4000) >> 15;
    return static_cast<SHORT>(l > 32767 ? 32767 : l < -32768 ? -32768 : l);
}

void CChannelSplitSource::CopyScaled(PVOID pOut, const UCHAR* pIn, ULONG n, LONG lQ15, float fFactor) const
{
    // A zero Q15 factor means a plain copy in both formats and fFactor is then ignored, so callers
    // must set the two factors as a pair.
    if (!lQ15)
    {
        memmove(pOut, pIn, static_cast<SIZE_T>(n) * m_ulBytes);
        return;
    }
    if (m_ulBytes == 2)
    {
        const SHORT* ps = reinterpret_cast<const SHORT*>(pIn);
        SHORT* pd = static_cast<SHORT*>(pOut);
        for (ULONG i = 0; i < n; i++)
        {
            pd[i] = ScaleQ15(ps[i], lQ15);
        }
    }
    else
    {
        const float* ps = reinterpret_cast<const float*>(pIn);
        float* pd = static_cast<float*>(pOut);
        for (ULONG i = 0; i < n; i++)
        {
            pd[i] = ps[i] * fFactor;
        }
    }
}

// True only for a fold-down to stereo or headphones while virtualizer, matrix, Dual2D and upmixer
// are all off; if one of them is on, PullStereo delivers the front pair unscaled.
BOOL CChannelSplitSource::FoldsFrontPair()
{
    if (!(m_pSettings->m_ulDownmixFlags & DOWNMIX_FOLD_DOWN) ||
        (m_ulSpeakerCode != SPEAKER_CODE_STEREO && m_ulSpeakerCode != SPEAKER_CODE_HEADPHONES))
    {
        return FALSE;
    }
    Dual2DParams dual = {};
    m_pSettings->GetDual2D(&dual, 0); // no reader bit: a plain look
    return !m_pSettings->IsVirtualizerActive() && !m_pSettings->IsMatrixActive() && !dual.On &&
           !m_pSettings->IsUpmixActive();
}

// The float pointers are just the interface's type: with 16-bit intermediates the planes receive
// SHORT samples. At most one block is pulled and written, however many frames are asked for.
NTSTATUS CChannelSplitSource::PullStereo(float* pMid, float* pL, float* pR, ULONG ulFrames)
{
    if (!m_pClient || !m_pBuffers)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG n = ulFrames < m_ulBlockFrames ? ulFrames : m_ulBlockFrames;
    const SIZE_T cbHistory = static_cast<SIZE_T>(m_ulHistoryFrames) * m_ulBytes;
    // The last 5 ms of the previous block move in front of the new one (channels 2 and up).
    for (ULONG c = 2; c < m_ulChannels && m_ulPulled; c++)
    {
        // At 48 kHz after a 256-frame block, frames 256 to 495 of the plane move to 0 to 239.
        // After a shorter block, say 128 frames, source and target overlap, hence memmove. This
        // must run before m_ulPulled takes the new length.
        memmove(Plane(c), Plane(c) + static_cast<SIZE_T>(m_ulPulled) * m_ulBytes, cbHistory);
    }
    PCM_PLANES planes = {};
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        planes.apPlanes[c] = Plane(c) + cbHistory;
    }
    // A failed pull becomes a block of silence that still counts as pulled, so the delay history
    // keeps moving and the voice gets success.
    if (!NT_SUCCESS(m_pClient->Pull(&planes, n)))
    {
        for (ULONG c = 0; c < m_ulChannels; c++)
        {
            memset(planes.apPlanes[c], 0, static_cast<SIZE_T>(n) * m_ulBytes);
        }
    }
    m_ulPulled = n;
    // Set even if the previous block was not taken; that block is then replaced, apart from the 5
    // ms kept as history.
    m_ulUnread = 1;

    LONG lQ15 = 0;
    float fFactor = 1.0f;
    if (FoldsFrontPair())
    {
        lQ15 = kSplitFrontFoldQ15;
        fFactor = kSplitFrontFold;
    }
    if (pL)
    {
        CopyScaled(pL, static_cast<const UCHAR*>(planes.apPlanes[0]), n, lQ15, fFactor);
    }
    if (pR)
    {
        CopyScaled(pR, static_cast<const UCHAR*>(planes.apPlanes[1]), n, lQ15, fFactor);
    }
    if (pMid)
    {
        memset(pMid, 0, static_cast<SIZE_T>(n) * m_ulBytes);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CChannelSplitSource::Pull(PVOID pDestination, ULONG ulFrames)
{
    if (!pDestination || !m_pBuffers)
    {
        return STATUS_INVALID_PARAMETER;
    }
    PCM_PLANES* pPlanes = static_cast<PCM_PLANES*>(pDestination);
    ULONG n = ulFrames < m_ulBlockFrames ? ulFrames : m_ulBlockFrames;
    // Each pulled block is handed out once; without a new one the voice gets silence.
    ULONG ulValid = m_ulUnread ? (n < m_ulPulled ? n : m_ulPulled) : 0;
    // Cleared even when n is smaller than m_ulPulled, so the rest of the block is not offered to a
    // later call.
    m_ulUnread = 0;

    BOOL bFoldFlag = (m_pSettings->m_ulDownmixFlags & DOWNMIX_FOLD_DOWN) != 0;
    BOOL bMatrix = m_pSettings->IsMatrixActive();
    // With the matrix on, a 7.1 speaker setting gets the channels neither delayed nor scaled. The
    // side fold below applies only with the matrix off, so a channel gets at most one factor.
    BOOL bBehindDecoder = bMatrix && m_ulSpeakerCode != SPEAKER_CODE_7POINT1;
    BOOL bFoldSides = !bMatrix && m_pSettings->IsFoldDownActive();
    for (ULONG c = 0; c < m_ulChannels; c++)
    {
        PVOID pOut = pPlanes->apPlanes[c];
        if (!pOut)
        {
            continue;
        }
        // The front pair is copied as zero frames, which makes the fill at the end of the loop
        // silence the whole plane.
        ULONG ulCopy = c < 2 ? 0 : ulValid;
        if (ulCopy)
        {
            BOOL bSide = c == 2 || c == 3;
            LONG lQ15 = 0;
            float fFactor = 1.0f;
            const UCHAR* pIn = Plane(c) + static_cast<SIZE_T>(m_ulHistoryFrames) * m_ulBytes;
            if (bBehindDecoder)
            {
                // 5 ms late, in line with the decoded front pair.
                pIn = Plane(c);
                // Reading from the plane's start, a 256-frame pull at 48 kHz gets 240 frames of
                // history and then the first 16 of the new block. The new block's last 240 frames
                // come out with the next one.
                lQ15 = bSide && bFoldFlag ? kSplitMatrixSideQ15 : kSplitMatrixQ15;
                fFactor = bSide && bFoldFlag ? kSplitMatrixSide : kSplitMatrix;
            }
            else if (bFoldSides && bSide)
            {
                lQ15 = kSplitSideFoldQ15;
                fFactor = kSplitSideFold;
            }
            CopyScaled(pOut, pIn, ulCopy, lQ15, fFactor);
        }
        if (ulCopy < n)
        {
            memset(static_cast<PUCHAR>(pOut) + static_cast<SIZE_T>(ulCopy) * m_ulBytes, 0,
                   static_cast<SIZE_T>(n - ulCopy) * m_ulBytes);
        }
    }
    return STATUS_SUCCESS;
}
