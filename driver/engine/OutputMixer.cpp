/*
 * Renders the main bus into a device ring: Render pulls one interleaved block from upstream,
 * RenderBlock spreads it into planes and repeats samples up to the device rate, and WritePcm
 * converts them to PCM in the resolved channel order. Configure must succeed first, since it sizes
 * the buffers and makes this object the bus's sink. Transport calls such as Start, Stop and
 * GetPosition go on to the mixer's own sink.
 */
#include "OutputMixer.h"

#include <math.h>
#include <string.h>

#include "EngineSettings.h"
#include "SoundEngine.h"

// Any code without a case of its own gets the stereo layout, so Configure has a usable channel
// count for unknown values too.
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

// Turns an eight-entry channel table into one source plane per output. Entries too large for the
// output count are skipped: {0, 1, 4, 5, 2, 3, 6, 7} with four outputs becomes 0, 1, 2, 3. The
// results stay below ulOutputChannels, which WritePcm needs when it indexes the planes; duplicates
// in the table are kept.
void ResolveChannelOrder(const ULONG* pulTable, ULONG ulOutputChannels, ULONG* pulResolved)
{
    static const ULONG kDefault[MIXER_MAX_CHANNELS] = {0, 1, 4, 5, 2, 3, 6, 7};
    // Runs on across the outputs, so a table entry is used at most once.
    ULONG ulNext = 0;
    for (ULONG i = 0; i < ulOutputChannels; i++)
    {
        ULONG ulValue = MIXER_MAX_CHANNELS;
        while (ulNext < MIXER_MAX_CHANNELS)
        {
            ULONG ulEntry = pulTable[ulNext++];
            // With eight outputs an entry is taken as it stands, and one out of range then gets
            // the default for its own position instead of shifting the later ones.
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
                // Counts the default entries that fit and takes the one at position i. The table
                // {0, 9, 9, 9, 9, 9, 9, 9} with four outputs gives 0 for the first and 1, 2, 3
                // from here.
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
    : m_pUpstream(nullptr), m_pSink(nullptr), m_pEngine(nullptr), m_pSettings(nullptr), m_ulMode(4),
      m_ulOutputChannels(2), m_ulEngineChannels(8), m_ulBassSpeakers(2), m_ulMixRate(48000),
      m_ulDeviceRate(48000), m_ulRateFactor(1), m_ulOutputFormat(0), m_ulOutputFrames(MIXER_BLOCK_FRAMES),
      m_pWork(nullptr), m_pInput(nullptr), m_apInputPlanes{}, m_apOutputPlanes{},
      m_aulChannelOrder{0, 1, 4, 5, 2, 3, 6, 7}, m_aulResolved{}, m_ulGainLimit(1), m_ulKeyShiftOn(0),
      m_lKeyShiftLevel(2), m_ulVocalCancelOn(0), m_ulVocalCancelLevel(0), m_ulVirtualizerRoom(0)
{
}

COutputMixer::~COutputMixer()
{
    Disconnect();
    FreeAligned(m_pWork);
}

HRESULT COutputMixer::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    // IUnknown is answered through the IAudioStream base, so repeated queries return the same
    // pointer, as COM identity requires. The casts matter because the two interfaces are separate
    // bases.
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

// On failure m_pUpstream stays unset for a new mixer, and Render then refuses to run. A work block
// already allocated is left to the destructor.
HRESULT COutputMixer::Configure(CSoundEngine* pEngine, CMixBus* pMainBus, ULONG ulSpeakerCode,
                                ULONG ulMixRate, ULONG ulDeviceRate, ULONG ulEngineChannels)
{
    m_pEngine = pEngine;
    m_pSettings = pEngine->Settings();
    m_ulMixRate = ulMixRate;
    m_ulDeviceRate = ulDeviceRate;
    m_ulEngineChannels = ulEngineChannels;
    MixerLayout layout = MixerLayoutOf(ulSpeakerCode);
    m_ulMode = layout.ulMode;
    m_ulOutputChannels = layout.ulOutputChannels;
    m_ulBassSpeakers = layout.ulBassSpeakers;
    // Whole-number repetition from block rate to device rate: 96000 gives 2 and 192000 gives 4.
    m_ulRateFactor = ulDeviceRate >= 192000 ? 4 : ulDeviceRate >= 96000 ? 2 : 1;
    m_ulOutputFrames = MIXER_BLOCK_FRAMES * m_ulRateFactor;
    m_ulOutputFormat = m_pSettings->m_ulOutputFormat;

    // Interleaved input block, eight input planes with history (all eight, so every fold-down finds its
    // planes), one output plane per output channel with room for the 4x rate.
    ULONG ulInputFloats = m_ulEngineChannels * MIXER_BLOCK_FRAMES;
    ULONG ulPlaneFloats = MIXER_INPUT_HISTORY + MIXER_BLOCK_FRAMES;
    ULONG ulOutputFloats = MIXER_BLOCK_FRAMES * MIXER_MAX_RATE_FACTOR;
    // One allocation holds the buffers, so freeing m_pWork releases them together and the plane
    // pointers must not be freed.
    ULONG ulTotal = ulInputFloats + MIXER_MAX_CHANNELS * ulPlaneFloats + m_ulOutputChannels * ulOutputFloats;
    m_pWork = static_cast<float*>(AllocateEngineObject(ulTotal * sizeof(float)));
    if (!m_pWork)
    {
        return E_OUTOFMEMORY;
    }
    m_pInput = m_pWork;
    float* p = m_pWork + ulInputFloats;
    for (ULONG i = 0; i < MIXER_MAX_CHANNELS; i++, p += ulPlaneFloats)
    {
        // The pointer skips the history, so negative indices down to -MIXER_INPUT_HISTORY stay
        // inside the allocation.
        m_apInputPlanes[i] = p + MIXER_INPUT_HISTORY;
    }
    for (ULONG i = 0; i < m_ulOutputChannels; i++, p += ulOutputFloats)
    {
        m_apOutputPlanes[i] = p;
    }

    m_pSettings->MarkChannelLevels(SETTINGS_READER_MIXER);
    // Needs m_ulOutputChannels from above, because the table is resolved for that count.
    SetChannelMap(pEngine->ChannelOrder());
    m_ulGainLimit = pEngine->GainLimit();
    m_ulVocalCancelLevel = pEngine->VocalCancelLevel();
    m_ulVocalCancelOn = pEngine->VocalCancelActive();
    m_lKeyShiftLevel = pEngine->KeyShiftLevel();
    m_ulKeyShiftOn = pEngine->KeyShiftActive();

    IAudioNode* pNode = nullptr;
    HRESULT hr = pMainBus->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode));
    if (FAILED(hr))
    {
        return hr;
    }
    // Keeps the reference that QueryInterface returned; Disconnect releases it.
    m_pUpstream = pNode;
    // Comes last, when buffers and upstream are ready for calls arriving from the bus.
    pMainBus->SetSink(static_cast<IAudioStream*>(this));
    return S_OK;
}

void COutputMixer::Disconnect()
{
    SafeRelease(m_pUpstream);
    SafeRelease(m_pSink);
}

// Keeps the table as given and the resolved form beside it; the table must have MIXER_MAX_CHANNELS
// entries.
void COutputMixer::SetChannelMap(const ULONG* pulTable)
{
    memcpy(m_aulChannelOrder, pulTable, sizeof(m_aulChannelOrder));
    ResolveChannelOrder(m_aulChannelOrder, m_ulOutputChannels, m_aulResolved);
}

HRESULT COutputMixer::GetPeakLevels(SHORT* psLevels, ULONG ulCount)
{
    if (!psLevels || ulCount != m_ulOutputChannels)
    {
        return E_INVALIDARG;
    }
    memset(psLevels, 0, ulCount * sizeof(SHORT));
    return S_OK;
}

void COutputMixer::SetSpeakerPosition(ULONG /*ulSpeaker*/, float /*fAzimuth*/, float /*fGain*/) {}

HRESULT COutputMixer::SetKaraoke(ULONG ulOn)
{
    m_ulKeyShiftOn = ulOn;
    return S_OK;
}

void COutputMixer::SetKeyShiftLevel(LONG lLevel)
{
    m_lKeyShiftLevel = lLevel;
}

ULONG COutputMixer::EnableStereoVirtualizer(ULONG ulOn)
{
    // Without filter tables no virtualiser can be made.
    return ulOn ? 0 : 1;
}

ULONG COutputMixer::OutputBytesPerBlock() const
{
    // Samples other than PCM16 take 4 bytes, as 24-bit values travel in 32-bit words. Six channels
    // thus need 12 or 24 bytes a frame.
    ULONG ulSampleBytes = m_ulOutputFormat == ENGINE_OUTPUT_PCM16 ? 2 : 4;
    return m_ulOutputFrames * m_ulOutputChannels * ulSampleBytes;
}

NTSTATUS COutputMixer::SetSink(IAudioStream* pSink)
{
    // The new sink is referenced before the old one is released, so setting the same sink again
    // cannot drop its last reference. Null detaches the current one.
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
    // Puts the level meters at their floor so that a new run does not begin with old readings.
    // Settings are absent before Configure, hence the test.
    if (m_pSettings)
    {
        LONG alFloor[LEVEL_METER_BANDS];
        for (LONG& l : alFloor)
        {
            l = kLevelMeterFloor;
        }
        m_pSettings->StoreLevels(alFloor);
    }
    // Without a sink Start and Stop succeed, having nothing to do, whereas Transfer and the
    // position calls report failure.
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

// Produces one block and advances the byte offset. The arguments are checked before anything is
// pulled, so a bad ring does not cost an upstream block; a failed read leaves ring and offset
// unchanged.
NTSTATUS COutputMixer::Render(PVOID pRing, ULONG ulCapacity, PULONG pOffset)
{
    if (!m_pUpstream || !m_pWork)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG ulFrameBytes = m_ulOutputChannels * (m_ulOutputFormat == ENGINE_OUTPUT_PCM16 ? 2 : 4);
    // A ring that is not whole frames, or an offset inside a frame, would tear frames apart.
    if (!pRing || !pOffset || ulCapacity == 0 || ulCapacity % ulFrameBytes != 0 || *pOffset >= ulCapacity ||
        *pOffset % ulFrameBytes != 0)
    {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG ulInputOffset = 0;
    ULONG ulInputBytes = m_ulEngineChannels * MIXER_BLOCK_FRAMES * sizeof(float);
    // Any channel count but 6 uses the eight-channel reader.
    NTSTATUS status = m_ulEngineChannels == 6
                          ? m_pUpstream->ReadInterleaved6(m_pInput, ulInputBytes, &ulInputOffset)
                          : m_pUpstream->ReadInterleaved8(m_pInput, ulInputBytes, &ulInputOffset);
    if (!NT_SUCCESS(status))
    {
        return status;
    }
    RenderBlock();

    // Cyclic write: the frames up to the ring end, the rest from its start.
    PUCHAR pBytes = static_cast<PUCHAR>(pRing);
    ULONG ulOutputBytes = m_ulOutputFrames * ulFrameBytes;
    ULONG ulRoom = ulCapacity - *pOffset;
    // With 4-byte frames, a 128-frame block and offset 3840 in a ring of 4096, 256 bytes remain:
    // 64 frames go there, 64 to the start, and the offset becomes 4352 % 4096 = 256.
    if (ulRoom < ulOutputBytes)
    {
        ULONG ulFirst = ulRoom / ulFrameBytes;
        WritePcm(pBytes + *pOffset, 0, ulFirst);
        ULONG ulRest = m_ulOutputFrames - ulFirst;
        // A ring smaller than a block takes what fits.
        ULONG ulFits = ulCapacity / ulFrameBytes;
        WritePcm(pBytes, ulFirst, ulRest < ulFits ? ulRest : ulFits);
    }
    else
    {
        WritePcm(pBytes + *pOffset, 0, m_ulOutputFrames);
    }
    *pOffset = static_cast<ULONG>((static_cast<ULONGLONG>(*pOffset) + ulOutputBytes) % ulCapacity);
    return STATUS_SUCCESS;
}

void COutputMixer::RenderBlock()
{
    // De-interleave the engine planes (L, R, Ls, Rs, C, LFE, Lb, Rb).
    for (ULONG c = 0; c < MIXER_MAX_CHANNELS; c++)
    {
        float* pPlane = m_apInputPlanes[c];
        if (c < m_ulEngineChannels)
        {
            for (ULONG i = 0; i < MIXER_BLOCK_FRAMES; i++)
            {
                pPlane[i] = m_pInput[i * m_ulEngineChannels + c];
            }
        }
        else
        {
            // Six engine channels leave the last two planes without data; cleared, they are silent
            // on an eight-channel output.
            memset(pPlane, 0, MIXER_BLOCK_FRAMES * sizeof(float));
        }
    }
    // Output planes at the device rate; each sample is held for the rate factor until the upsamplers
    // take this place.
    for (ULONG c = 0; c < m_ulOutputChannels; c++)
    {
        // Output plane c takes input plane c unchanged in order; the channel map is applied later
        // in WritePcm.
        const float* pIn = m_apInputPlanes[c];
        float* pOut = m_apOutputPlanes[c];
        for (ULONG i = 0; i < MIXER_BLOCK_FRAMES; i++)
        {
            for (ULONG k = 0; k < m_ulRateFactor; k++)
            {
                // At factor 2 the samples a, b become a, a, b, b.
                pOut[i * m_ulRateFactor + k] = pIn[i];
            }
        }
    }
}

namespace
{
// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The limits come before the cast,
// because converting an out-of-range float to an integer is undefined.
SHORT ToPcm16(float x)
{
    if (x >= 32767.0f)
    {
        return 32767;
    }
    if (x <= -32768.0f)
    {
        return -32768;
    }
    return static_cast<SHORT>(x >= 0 ? floorf(x + 0.5f) : ceilf(x - 0.5f));
}

LONG ToPcm24In32(float x)
{
    // Input is in 16-bit scale, and 256 raises it to 24 bits. Full scale 32768 becomes 8388608 and
    // is held at 8388607, the largest 24-bit value.
    float s = x * 256.0f;
    if (s > 8388607.0f)
    {
        s = 8388607.0f;
    }
    else if (s < -8388608.0f)
    {
        s = -8388608.0f;
    }
    LONG l = static_cast<LONG>(lrintf(s));
    // Places the 24 bits at the top of the word: an input of 1.0 gives 256 and then 65536. The
    // shift is done unsigned because shifting a negative value left may be undefined.
    return static_cast<LONG>(static_cast<ULONG>(l) << 8);
}
} // namespace

// Writes a contiguous run of frames; the caller splits at the ring's end. ulFirstFrame counts
// frames at the device rate within the current block.
void COutputMixer::WritePcm(PUCHAR pDestination, ULONG ulFirstFrame, ULONG ulFrames)
{
    for (ULONG f = 0; f < ulFrames; f++)
    {
        for (ULONG c = 0; c < m_ulOutputChannels; c++)
        {
            float x = m_apOutputPlanes[m_aulResolved[c]][ulFirstFrame + f];
            if (m_ulOutputFormat == ENGINE_OUTPUT_PCM16)
            {
                SHORT s = ToPcm16(x);
                // Copied bytewise, so the destination needs no alignment.
                memcpy(pDestination, &s, sizeof(s));
                pDestination += sizeof(s);
            }
            else
            {
                LONG l = ToPcm24In32(x);
                memcpy(pDestination, &l, sizeof(l));
                pDestination += sizeof(l);
            }
        }
    }
}
