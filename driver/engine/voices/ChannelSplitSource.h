// Splits a multichannel sound buffer into its front pair, played by a stereo voice on the stereo bus (so
// that the matrix decoder and the upmixer see it), and the other channels, played by a multichannel voice
// on the main or the multichannel bus. The sound buffer's node is the client; both voices pull from here.
#pragma once

#include "EngineObject.h"
#include "SoundBufferInterfaces.h"

class CEngineSettings;

// {53B9525F-4312-4206-898B-4D52AE0CD543}
DEFINE_GUID(IID_IChannelSplitSource, 0x53B9525F, 0x4312, 0x4206, 0x89, 0x8B, 0x4D, 0x52, 0xAE, 0x0C, 0xD5,
            0x43);

// Identifies a channel splitter among a buffer's voice streams.
struct IChannelSplitSource : public IUnknown
{
};

enum : ULONG
{
    SPLIT_MAX_CHANNELS = 8,
    SPLIT_VOICE_MULTICHANNEL = 0, // the first voice attached
    SPLIT_VOICE_STEREO = 1,       // the second
};

// Q15 factors of the 16-bit path; the float path uses the values beside them.
inline constexpr LONG kSplitFrontFoldQ15 = 12321; // 0.376: front pair of a folded stereo output
inline constexpr LONG kSplitMatrixQ15 = 23197;    // 0.70794576: channels behind the matrix decoder
inline constexpr LONG kSplitMatrixSideQ15 = 9836; // 0.30016902: side pair behind the decoder, folded
inline constexpr LONG kSplitSideFoldQ15 = 13894;  // 0.424: side pair of a fold-down
inline constexpr float kSplitFrontFold = 0.376f;
inline constexpr float kSplitMatrix = 0.70794576f;
inline constexpr float kSplitMatrixSide = 0.30016902f;
inline constexpr float kSplitSideFold = 0.424f;

class CChannelSplitSource : public ISoundBuffer,
                            public CAudioNodeDefaults,
                            public IChannelSplitSource,
                            public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    explicit CChannelSplitSource(CEngineSettings* pSettings);
    ~CChannelSplitSource() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // Intermediate bits 16 (SHORT samples) or 32 (floats at 16-bit scale) only; ulChannels planes (at most
    // the engine's channel count) of (block + 5 ms) samples; becomes the client's sink (the client is not
    // referenced: it holds this splitter). Returns 1 on success, 0 otherwise.
    ULONG Init(IAudioNode* pClient, ULONG ulRate, ULONG ulEngineChannels, ULONG ulBits, ULONG ulSpeakerCode,
               ULONG ulChannels);

    // Sound-buffer table: forwarded to both voices.
    NTSTATUS STDMETHODCALLTYPE Start() override;
    NTSTATUS STDMETHODCALLTYPE Stop() override;
    NTSTATUS STDMETHODCALLTYPE Transfer() override;
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG* pulLevels) override;
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG pulFrames) override;
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG ulFrames) override;
    NTSTATUS STDMETHODCALLTYPE Hold() override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 1; }
    // Planes 0 and 1 (and -1) reach both voices, the others the multichannel voice.
    HRESULT STDMETHODCALLTYPE SetChannelVolume(LONG lIndex, ULONG ulLevel) override;
    HRESULT STDMETHODCALLTYPE Restore(ULONG) override { return E_NOTIMPL; }

    // IAudioNode. SetSink: the first voice (multichannel), then the second (stereo), each held; a third
    // is refused with DSERR_ALLOCATED; null drops both.
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    // The multichannel voice's read (a PCM_PLANES record): channels 0 and 1 silent, the others from the
    // block that the stereo voice pulled (each block is handed out once).
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID pDestination, ULONG ulFrames) override;
    // The stereo voice's read: pulls the client's block; channels 0 and 1 into L and R, the mid plane 0.
    NTSTATUS STDMETHODCALLTYPE PullStereo(float* pMid, float* pL, float* pR, ULONG ulFrames) override;

    // (x k + 0x4000) >> 15, saturated to 16 bits.
    static SHORT ScaleQ15(SHORT sValue, LONG lFactor);

    IAudioStream* Voice(ULONG i) const { return i < 2 ? m_apVoices[i] : nullptr; }
    ULONG Channels() const { return m_ulChannels; }
    ULONG HistoryFrames() const { return m_ulHistoryFrames; }
    ULONG BlockFrames() const { return m_ulBlockFrames; }

  private:
    // Both voices get the call; the first failure is the answer.
    template <class Call> NTSTATUS ForEachVoice(Call call)
    {
        NTSTATUS status = STATUS_SUCCESS;
        for (IAudioStream* pVoice : m_apVoices)
        {
            if (pVoice)
            {
                NTSTATUS s = call(pVoice);
                status = NT_SUCCESS(status) ? s : status;
            }
        }
        return status;
    }
    PUCHAR Plane(ULONG ulChannel) const
    {
        return m_pBuffers +
               static_cast<SIZE_T>(ulChannel) * (m_ulBlockFrames + m_ulHistoryFrames) * m_ulBytes;
    }
    // Copies n samples from pIn to pOut, scaled by one of the factor pairs (Q15 0: unity).
    void CopyScaled(PVOID pOut, const UCHAR* pIn, ULONG n, LONG lQ15, float fFactor) const;
    BOOL FoldsFrontPair();
    void ClearBuffers();

    CEngineSettings* m_pSettings;
    IAudioStream* m_apVoices[2];
    ISoundBuffer* m_apVoiceBuffers[2];
    IAudioNode* m_pClient;
    ULONG m_ulChannels;
    ULONG m_ulBytes;
    ULONG m_ulHistoryFrames;
    ULONG m_ulBlockFrames;
    PUCHAR m_pBuffers;
    ULONG m_ulSpeakerCode;
    ULONG m_ulPulled; // frames of the current block
    ULONG m_ulUnread; // the current block is still to be handed to the multichannel voice
};
