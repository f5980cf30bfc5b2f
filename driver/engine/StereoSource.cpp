/*
 * Turns a client's interleaved 16-bit stereo into float planes for 2, 4, 6 or 8 output channels.
 * Init makes this object the client's sink; each ReadPlanar call then pulls one block into the
 * work buffer and spreads it over the speaker pairs, adding or overwriting by the pair's present
 * flag. When playback is stopped or the pull fails, planes and flags stay as they were and the
 * read still reports success.
 */
#include "StereoSource.h"

#include <string.h>

#include "SoundEngine.h"

CStereoSource::CStereoSource()
    : m_pClient(nullptr), m_pEngine(nullptr), m_psWork(nullptr), m_pSink(nullptr), m_ulPlaying(0)
{
}

CStereoSource::~CStereoSource()
{
    if (m_pEngine)
    {
        m_pEngine->DetachStereoSource(this);
    }
    FreeAligned(m_psWork);
}

HRESULT CStereoSource::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (!ppv)
    {
        return E_INVALIDARG;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISoundBuffer))
    {
        return EngineReturnInterface(static_cast<ISoundBuffer*>(this), ppv);
    }
    if (IsEqualGUID(riid, IID_IAudioNode))
    {
        return EngineReturnInterface(static_cast<IAudioNode*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT CStereoSource::Init(IAudioNode* pClient, CSoundEngine* pEngine)
{
    if (!pClient || !pEngine)
    {
        return E_INVALIDARG;
    }
    m_psWork = static_cast<SHORT*>(AllocateEngineObject(STEREO_SOURCE_BLOCK_FRAMES * 2 * sizeof(SHORT)));
    if (!m_psWork)
    {
        return E_OUTOFMEMORY;
    }
    // Stored only once the work buffer exists. The destructor detaches whenever it is set, so the
    // record made here is undone even if SetSink fails.
    m_pEngine = pEngine;
    pEngine->RecordStereoSource(this);
    m_pClient = pClient;
    NTSTATUS status = pClient->SetSink(static_cast<IAudioStream*>(static_cast<ISoundBuffer*>(this)));
    if (!NT_SUCCESS(status))
    {
        m_pClient = nullptr;
        return status;
    }
    return S_OK;
}

NTSTATUS CStereoSource::Start()
{
    m_ulPlaying = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::Stop()
{
    m_ulPlaying = 0;
    return STATUS_SUCCESS;
}

// The first sink stays until a null one clears it; another sink offered meanwhile is ignored,
// though success is returned.
NTSTATUS CStereoSource::SetSink(IAudioStream* pSink)
{
    if (!pSink)
    {
        m_pSink = nullptr;
    }
    else if (!m_pSink)
    {
        m_pSink = pSink;
    }
    return STATUS_SUCCESS;
}

// Returns how many frames of the work buffer are to be delivered, at most
// STEREO_SOURCE_BLOCK_FRAMES, or 0 for none. Callers must loop over this count, not the one they
// asked for.
ULONG CStereoSource::PullBlock(ULONG ulFrames)
{
    if (!m_ulPlaying || !m_pClient || !m_psWork)
    {
        return 0;
    }
    if (ulFrames > STEREO_SOURCE_BLOCK_FRAMES)
    {
        ulFrames = STEREO_SOURCE_BLOCK_FRAMES;
    }
    if (!NT_SUCCESS(m_pClient->Pull(m_psWork, ulFrames)))
    {
        return 0;
    }
    return ulFrames;
}

// Samples keep their 16-bit scale: 32767 at gain 1 is written as 32767.0, not as 1.0.
void CStereoSource::DeliverPair(float* pL, float* pR, PULONG pPresent, ULONG ulFrames, float fGain) const
{
    if (!pL || !pR || !pPresent)
    {
        return;
    }
    const SHORT* ps = m_psWork;
    if (*pPresent)
    {
        for (ULONG i = 0; i < ulFrames; i++)
        {
            pL[i] += fGain * static_cast<float>(ps[2 * i]);
            pR[i] += fGain * static_cast<float>(ps[2 * i + 1]);
        }
    }
    else
    {
        for (ULONG i = 0; i < ulFrames; i++)
        {
            pL[i] = fGain * static_cast<float>(ps[2 * i]);
            pR[i] = fGain * static_cast<float>(ps[2 * i + 1]);
        }
        *pPresent = 1;
    }
}

void CStereoSource::DeliverMid(float* pC, PULONG pPresent, ULONG ulFrames) const
{
    if (!pC || !pPresent)
    {
        return;
    }
    const SHORT* ps = m_psWork;
    BOOL bAdd = *pPresent != 0;
    for (ULONG i = 0; i < ulFrames; i++)
    {
        // Widening to LONG keeps the sum from overflowing 16 bits: 30000 and 20000 add up to 50000
        // and give 25000.
        LONG lMid = (static_cast<LONG>(ps[2 * i]) + static_cast<LONG>(ps[2 * i + 1])) >> 1;
        pC[i] = (bAdd ? pC[i] : 0.0f) + static_cast<float>(lMid);
    }
    *pPresent = 1;
}

NTSTATUS CStereoSource::ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames, ULONG)
{
    ULONG n = PullBlock(ulFrames);
    if (n)
    {
        DeliverPair(pL, pR, pPresent, n, 1.0f);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                                    PULONG pPresent1, ULONG ulFrames, ULONG)
{
    ULONG n = PullBlock(ulFrames);
    if (n)
    {
        DeliverPair(pL, pR, pPresent0, n, 1.0f);
        DeliverPair(pLs, pRs, pPresent1, n, 1.0f);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                    PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                    ULONG ulFrames, ULONG)
{
    ULONG n = PullBlock(ulFrames);
    if (n)
    {
        DeliverPair(pL, pR, pPresent0, n, 1.0f);
        DeliverPair(pLs, pRs, pPresent1, n, 1.0f);
        // Centre and LFE share one flag, which DeliverMid sets although it writes only the centre.
        // The LFE must be zeroed before that, or the next source would add to samples left from an
        // earlier block.
        if (pLfe && pPresent2 && !*pPresent2)
        {
            memset(pLfe, 0, n * sizeof(float));
        }
        DeliverMid(pC, pPresent2, n);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStereoSource::ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                    PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1, float* pLb,
                                    float* pRb, PULONG pPresent3, ULONG ulFrames, ULONG)
{
    ULONG n = PullBlock(ulFrames);
    if (n)
    {
        DeliverPair(pL, pR, pPresent0, n, 1.0f);
        // Surround and back pairs are both scaled by kStereoSourceRearGain here, while the four
        // and six channel reads give the surrounds full level.
        DeliverPair(pLs, pRs, pPresent1, n, kStereoSourceRearGain);
        if (pLfe && pPresent2 && !*pPresent2)
        {
            memset(pLfe, 0, n * sizeof(float));
        }
        DeliverMid(pC, pPresent2, n);
        DeliverPair(pLb, pRb, pPresent3, n, kStereoSourceRearGain);
    }
    return STATUS_SUCCESS;
}
