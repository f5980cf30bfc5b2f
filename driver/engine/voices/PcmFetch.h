// PCM fetch: a sound buffer's client frames through a small history, stepped with a 16.16 read step and
// linear interpolation, converted to the voice's sample type and split into the engine's planes.
//
// Variants: fixed (16-bit samples for 8- and 16-bit clients) and float (32-bit floats at 16-bit scale);
// 24-bit clients always give floats. Plane order: 0 L, 1 R, 2 Ls, 3 Rs, 4 C, 5 LFE, 6 Lb, 7 Rb.
#pragma once

#include "IAudioNode.h"

enum : ULONG
{
    PCM_FETCH_FIXED = 0,
    PCM_FETCH_FLOAT = 1,
    PCM_MAX_PLANES = 8,
    PCM_STEP_UNITY = 0x10000,
    PCM_SEND_FRAMES = 128, // frames of one send block (environment sends run at 44.1 kHz or below)
};

// Destination of a multichannel pull: one plane per engine channel (SHORT or float samples).
struct PCM_PLANES
{
    PVOID apPlanes[PCM_MAX_PLANES];
};

// Fold weights of 7- and 8-channel clients on a 6-channel engine (Q15 and float).
inline constexpr LONG kFoldSideQ15 = 13893;
inline constexpr LONG kFoldNearQ15 = 12101;
inline constexpr LONG kFoldFarQ15 = 6807;
inline constexpr float kFoldSide = 0.424f;
inline constexpr float kFoldNear = 0.369304f;
inline constexpr float kFoldFar = 0.20776f;

class CPcmFetch
{
  public:
    CPcmFetch();
    ~CPcmFetch();
    CPcmFetch(const CPcmFetch&) = delete;
    CPcmFetch& operator=(const CPcmFetch&) = delete;

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // Whether a client layout has a converter: 1, 2, 4, 6, 7 or 8 channels; 8-bit only up to 2 channels;
    // more than 2 channels only on an engine of at least 6 channels.
    static BOOL IsSupported(ULONG ulChannels, ULONG ulBits, ULONG ulEngineChannels);
    // Client layout, variant and the internal channel count (6 folds 7- and 8-channel clients; 7 is
    // carried as 8). Drops the history. STATUS_INVALID_PARAMETER for a layout without a converter.
    NTSTATUS Configure(ULONG ulChannels, ULONG ulBits, ULONG ulVariant, ULONG ulEngineChannels);

    // History of ulFrames client frames (converted 24-bit samples take 4 bytes); fill and fraction 0.
    NTSTATUS AllocateHistory(ULONG ulFrames);
    void FreeHistory();
    BOOL HasHistory() const { return m_pHistory != nullptr; }
    ULONG HistoryBytes() const { return m_ulHistoryBytes; }
    // Restarts the read: fill 0, fraction 0 (the buffer starts to play).
    void ResetRead()
    {
        m_ulFill = 0;
        m_ulStraight = 0;
        m_ulFraction = 0;
    }

    void SetStep(ULONG ulStep) { m_ulStep = ulStep; }
    ULONG Step() const { return m_ulStep; }
    ULONG Fraction() const { return m_ulFraction; }
    void SetFraction(ULONG ulFraction) { m_ulFraction = ulFraction & 0xFFFF; }
    ULONG Fill() const { return m_ulFill; }
    ULONG FramesRequested() const { return m_ulRequested; }
    ULONG Channels() const { return m_ulChannels; }
    ULONG Bits() const { return m_ulBits; }
    ULONG InternalChannels() const { return m_ulInternalChannels; }
    // Samples out are floats (float variant or a 24-bit client), else SHORTs.
    BOOL FloatOutput() const { return m_ulVariant == PCM_FETCH_FLOAT || m_ulBits == 24; }

    // n frames for a mono client (pDestination: one sample array) or a client of 4 or more channels
    // (pDestination: PCM_PLANES). A stereo client gives its mid plane here (PullStereo gives all three).
    // bAvx2: the caller holds the pass's save of the AVX state (the mono 16-bit reads near unity then run
    // sixteen frames a step; the same bits).
    NTSTATUS Pull(IAudioNode* pClient, PVOID pDestination, ULONG ulFrames, BOOL bAvx2 = FALSE);
    // A mono 16-bit client's plain copy (unity step, no fraction) mixed straight into two planes, the bits of
    // Pull and then the mix: on the float variant converted (MixInt16FloatGain2), on the fixed variant's
    // straight copy through pMix->pfnFixed2 into 32-bit accumulators; STATUS_NOT_IMPLEMENTED (nothing read)
    // for any other read.
    NTSTATUS PullMixPair(IAudioNode* pClient, const AUDIO_MIX_PAIR* pMix, ULONG ulFrames);
    // Books the client read that a mono 16-bit pull of ulFrames frames at the current step and fraction will
    // make, where that pull runs in one chunk, and gives it in *pRead for the caller to make
    // (MakeClientRead) before the next pull (which then finds its frames held; the fixed variant's straight
    // copy holds exactly its frames); STATUS_NOT_IMPLEMENTED otherwise (nothing booked, pRead->ulFrames 0).
    NTSTATUS ReadAhead(IAudioNode* pClient, ULONG ulFrames, AUDIO_CLIENT_READ* pRead);
    // A stereo client as mid, left and right planes.
    NTSTATUS PullStereo(IAudioNode* pClient, PVOID pMid, PVOID pLeft, PVOID pRight, ULONG ulFrames);
    // Stereo client to one mono plane ((L + R) / 2, truncated; 16-bit samples in both variants).
    NTSTATUS PullStereoToMono(IAudioNode* pClient, SHORT* psMono, ULONG ulFrames);

    // Send scratch for the environment send; FALSE when it cannot be allocated.
    BOOL PrepareSend();
    void FreeSend();
    // The mono block of the send after a pull into pDestination (the mono or mid plane for up to 2
    // channels, the PCM_PLANES record otherwise); *pbFloat tells the sample type. Null without a send
    // scratch where one is needed. At most PCM_SEND_FRAMES frames.
    const void* SendBlock(const void* pDestination, ULONG ulFrames, PBOOL pbFloat);

    // Interface-only operations: clear (count samples from offset) and split of stereo pairs.
    static void ClearSamples(PVOID pDestination, ULONG ulCount, ULONG ulOffset, BOOL bFloat);
    static void SplitStereoPairs(const ULONG* pulSource, ULONG ulStride, PVOID pLeft, PVOID pRight,
                                 ULONG ulCount, ULONG ulOffset, BOOL bFloat);

  private:
    enum class Kind
    {
        MonoPacked, // fixed variant, mono 8/16-bit: 15-bit weights, saturation
        Floor,      // fixed variant scalar: 16-bit weights, flooring shift
        Trunc,      // float variant: 16-bit weights, division truncated toward zero
        Float24,    // 24-bit clients: float interpolation
    };

    // Makes sure the history holds needed frames (pulls the rest from the client).
    void FillHistory(IAudioNode* pClient, ULONG ulNeeded);
    // FillHistory of a 16-bit client with the client read booked in *pRead, not made.
    void BookHistory(IAudioNode* pClient, ULONG ulNeeded, AUDIO_CLIENT_READ* pRead);
    void Consume(ULONG ulConsumed);
    // Fixed variant mono 16-bit at unity step without a fraction, the history empty or holding only frames
    // read ahead for it: the plain copy that takes exactly its frames from the client.
    BOOL StraightCopy() const
    {
        return m_ulVariant == PCM_FETCH_FIXED && m_ulStep == PCM_STEP_UNITY && m_ulFraction == 0 &&
               m_ulFill == m_ulStraight && m_ulBits == 16 && m_ulChannels == 1;
    }
    // The straight copy's client read of n frames appended to the history (silence when the client fails).
    void ReadStraight(IAudioNode* pClient, ULONG ulFrames);
    // ReadStraight with the client read booked in *pRead, not made.
    void BookStraight(IAudioNode* pClient, ULONG ulFrames, AUDIO_CLIENT_READ* pRead);
    // The first n held straight frames dropped.
    void ConsumeStraight(ULONG ulFrames);
    // Largest frame count whose pull fits the history.
    ULONG ChunkFrames(ULONG ulFrames, ULONG ulExtra) const;
    // Interpolated (or copied, bCopy) value of one channel at frame i with weight w.
    LONG IntSample(ULONG ulChannel, ULONG i) const;
    float FloatSample(ULONG ulChannel, ULONG i) const;
    LONG InterpInt(Kind kind, ULONG ulChannel, ULONG i, ULONG w) const;
    float InterpFloat(Kind kind, ULONG ulChannel, ULONG i, ULONG w) const;
    Kind KindOf(BOOL bMono) const;
    // Runs the common frame for n frames a chunk at a time: Copy(k0, n) stores output frames k0.. from
    // held frames 0.. (unity step, no fraction); Step(k0, n, p, s) stores them from read point p (16.16)
    // stepping by s and returns the read point after them.
    template <class C, class S>
    void RunBlocks(IAudioNode* pClient, ULONG ulFrames, ULONG ulExtra, C&& Copy, S&& Step);
    // Runs the common frame for n frames; Emit(k, i, w, copy) stores output frame k.
    template <class F> void Run(IAudioNode* pClient, ULONG ulFrames, ULONG ulExtra, F&& Emit);
    void PullMono16(IAudioNode* pClient, PVOID pDestination, ULONG ulFrames, BOOL bAvx2);
    void EmitPlanes(const PCM_PLANES* pPlanes, ULONG k, ULONG i, ULONG w, BOOL bCopy, Kind kind);

    ULONG m_ulChannels;
    ULONG m_ulBits;
    ULONG m_ulVariant;
    ULONG m_ulInternalChannels;
    ULONG m_ulFrameBytes; // bytes of one held frame (4 per sample for 24-bit)
    PUCHAR m_pHistory;
    ULONG m_ulHistoryBytes;
    ULONG m_ulHistoryFrames;
    ULONG m_ulFill;
    ULONG m_ulStraight; // held frames that a straight copy read ahead (then all of m_ulFill)
    ULONG m_ulFraction;
    ULONG m_ulStep;
    ULONG m_ulRequested;
    PVOID m_pSend;
};
