// 2D voices: the renderer a bus stage owns for one source. Each block the voice pulls converted samples from
// its source (a sound buffer's node or a channel splitter) and mixes them into the bus's planes with
// per-channel gains that cross-fade when they change; a positional voice renders its mono source as two ears
// with their own delays, front and rear gains, and on 5.1/7.1 buses also feeds the centre and back planes.
//
// Variants: C2DVoiceMmx (16-bit samples into 32-bit integer accumulators, portable kernels), C2DVoiceSse2
// (the same arithmetic with SSE2 kernels; bit-identical) and C2DVoiceFloat (float samples and accumulators).
#pragma once

#include "EngineObject.h"
#include "IAudioNode.h"
#include "MixKernels.h"
#include "SoundBufferInterfaces.h"

class CMixBus;
class CSoundEngine;
struct CPlaneWrites;

enum : ULONG
{
    VOICE_VARIANT_MMX = 0,
    VOICE_VARIANT_SSE2 = 1,
    VOICE_VARIANT_FLOAT = 2,
    VOICE_CARRY_SAMPLES = 64, // carried-over history before each plane (delayed reads)
    VOICE_PLANES = 8,
    VOICE_UPDATE_NONE = 0,
    VOICE_UPDATE_AT_ONCE = 1,
    VOICE_UPDATE_CROSSFADE = 2,
    // Pass word of the planar reads: 0 mixes every playing voice; the others only one kind.
    VOICE_PASS_ALL = 0,
    VOICE_PASS_POSITIONAL = 1,
    VOICE_PASS_NON_POSITIONAL = 2,
};

struct VOICE_SETUP
{
    CSoundEngine* pEngine; // null in tests: the voice then has no bus link
    CMixBus* pBus;
    IAudioNode* pSource;
    WAVEFORMATEX Format; // the voice's format: 16-bit or 32-bit float samples
    ULONG ulPositional;
    ULONG ulFourSpeakerAllowed; // the bus allows four-speaker positional output
    ULONG ulBusChannels;        // output channel count of the voice on this bus
    ULONG ulFullScale;          // the engine's stream-state word
    const float* pflRising;     // cross-fade tables of the stage (float variant; null: linear)
    const float* pflFalling;
    ULONG ulTableLength;
};

class C2DVoice : public ISoundBuffer, public CAudioNodeDefaults, public I3DSoundBuffer, public CEngineUnknown
{
  public:
    C2DVoice(ULONG ulVariant, const MIX_KERNELS* pKernels, const MIX_KERNELS* const* ppPassKernels = nullptr);
    ~C2DVoice() override;

    // One IUnknown for the three tables, forwarded to the outer unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
    {
        return GetOuterUnknown()->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOuterUnknown()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return GetOuterUnknown()->Release(); }
    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // Stores the parts, allocates the history, makes the voice the source's sink and links it into the bus
    // at its rate. On failure nothing stays linked.
    HRESULT Setup(const VOICE_SETUP& setup);

    // IAudioStream / sound-buffer table
    NTSTATUS STDMETHODCALLTYPE Start() override;
    NTSTATUS STDMETHODCALLTYPE Stop() override;
    NTSTATUS STDMETHODCALLTYPE Transfer() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG* pulLevels) override;
    // Frames mixed since the voice started, counted at 44.1 kHz.
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG pulFrames) override;
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG ulFrames) override;
    NTSTATUS STDMETHODCALLTYPE Hold() override
    {
        m_ulHold = 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Unhold() override
    {
        m_ulHold = 0;
        return STATUS_SUCCESS;
    }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 1; }
    // Index -1 sets every source channel's target gain (0xFFFF = unity).
    HRESULT STDMETHODCALLTYPE SetChannelVolume(LONG lIndex, ULONG ulLevel) override;
    // A voice is set up once (Setup); it has no chain to rebuild.
    HRESULT STDMETHODCALLTYPE Restore(ULONG) override { return E_NOTIMPL; }

    // I3DSoundBuffer
    HRESULT STDMETHODCALLTYPE SetPan(LONG lAzimuth, LONG lElevation, ULONG ulLeftDelay, ULONG ulRightDelay,
                                     ULONG ulLeftLevel, ULONG ulRightLevel, ULONG ulFront,
                                     ULONG ulRear) override;

    // IAudioNode
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    // The source's client read of the next Read (a mono source), booked ahead of the pass.
    NTSTATUS STDMETHODCALLTYPE ReadAhead(ULONG ulFrames, AUDIO_CLIENT_READ* pRead) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames,
                                           ULONG ulPass) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                                           PULONG pPresent1, ULONG ulFrames, ULONG ulPass) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           ULONG ulFrames, ULONG ulPass) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           float* pLb, float* pRb, PULONG pPresent3, ULONG ulFrames,
                                           ULONG ulPass) override;

    // Update rule: a playing voice takes changed targets with the given state (1 at once, 2 cross-fade).
    void Update(ULONG ulState);

    // Q14 gain of a gain word for the integer kernels.
    static SHORT ScaleGain(ULONG ulGain, ULONG ulFullScale);
    static SHORT ScalePositionalGain(ULONG ulGain);
    static ULONG BlockFramesForRate(ULONG ulRate);

    // State for tests and the buffer.
    ULONG Playing() const { return m_ulPlaying; }
    ULONG Positional() const { return m_ulPositional; }
    ULONG UpdateState() const { return m_ulUpdateState; }
    ULONG AppliedGain(ULONG i) const { return m_aulApplied[i]; }
    ULONG TargetGain(ULONG i) const { return m_aulTarget[i]; }
    ULONG AppliedDelay(ULONG i) const { return m_ausAppliedDelay[i]; }
    ULONG BlockFrames() const { return m_ulBlockFrames; }
    ULONG RampFrames() const { return m_ulRampFrames; }
    ULONG OutputChannels() const { return m_ulOutputChannels; }
    ULONG SourceChannels() const { return m_ulSourceChannels; }
    ULONG MultiOutput() const { return m_ulMultiOutput; }
    ULONG Variant() const { return m_ulVariant; }
    // The ear level reported for the block ((front-left + front-right) / 2 of the current record).
    ULONG LastLevel() const { return m_ulLastLevel; }
    IAudioStream* Link() const { return m_pLink; }

  private:
    struct EAR
    {
        ULONG ulDelay;
        ULONG ulFront;
        ULONG ulRear;
        SHORT sFront; // the gains in Q14 (ScalePositionalGain), kept with the record
        SHORT sRear;
    };
    struct POSITIONAL
    {
        EAR aEar[2];
    };
    // What a steady block of the current record mixes with, kept until the record or the feeds change.
    struct STEADY_EARS
    {
        ULONG ulAny; // some ear gain is not 0
        ULONG aulRear[2];
        ULONG aulDelayBytes[2];
        SHORT asGains[4]; // Q14: front 0, front 1, rear 0, rear 1
        float afGains[4];
        ULONG ulCentre; // centre and back feed gains (integer voices on 5.1 / 7.1 buses)
        ULONG ulBack;
        SHORT sCentre; // Q15
        SHORT sBack;
        float flCentre; // the same feeds for the float voice
        float flBack;
        ULONG ulLevel;
    };

    // One planar read: planes in engine order (L, R, Ls, Rs, C, LFE, Lb, Rb; null where not requested) and
    // one present flag per plane group (0 L/R, 1 Ls/Rs, 2 C/LFE, 3 Lb/Rb).
    NTSTATUS Read(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulPlanes, ULONG ulFrames,
                  ULONG ulPass);
    void PullSource(ULONG ulFrames);
    void MixChannels(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulFrames);
    // A positional block with an update or a cross-fade, or one MixSteadyEars leaves: the steps below in
    // order, then the plane bookkeeping and the carry-over.
    void MixPositional(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulFrames);
    inline void TakePositionalUpdate();
    static inline BOOL AllZero(const POSITIONAL& r);
    inline ULONG CrossFadeEars(float* const* ppPlanes, CPlaneWrites& writes, ULONG ulFrames, BOOL* abRamped,
                               BOOL* abRampAcc);
    inline void MixEars(float* const* ppPlanes, CPlaneWrites& writes, ULONG ulFrom, ULONG ulFrames,
                        const BOOL* abRamped, const BOOL* abRampAcc);
    inline void FeedCentreAndBack(float* const* ppPlanes, CPlaneWrites& writes, ULONG ulFrames);
    // A block without an update or a cross-fade whose planes all add (every voice of the stage after its
    // first writer): both ears in one pass, then the feeds. FALSE (nothing done) otherwise.
    BOOL MixSteadyEars(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulFrames);
    BOOL MixMovingEars(float* const* ppPlanes, PULONG const* ppPresent, ULONG ulPlanes, ULONG ulFrames);
    // The planes a read of ulPlanes (at most VOICE_PLANES) planes writes: bit p for plane p.
    ULONG WrittenPlanes(ULONG ulPlanes) const { return m_ulPlaneMask & ((1u << ulPlanes) - 1); }
    void CacheSteadyEars();
    // Writes or adds one contribution into a plane; bStore on the group's first writer.
    void MixPlane(float* pOut, const void* pIn, ULONG ulFrames, ULONG ulGain, BOOL bAccumulate,
                  BOOL bPositional);
    // MixPlane of one source into two planes at once.
    void MixPlanePair(float* pOutA, float* pOutB, const void* pIn, ULONG ulFrames, ULONG ulGainA,
                      ULONG ulGainB, BOOL bAccumulateA, BOOL bAccumulateB, BOOL bPositional);
    void RampPlane(float* pOut, const void* pIn, ULONG ulFrames, ULONG ulFrom, ULONG ulTo, BOOL bAccumulate,
                   BOOL bPositional);
    PVOID HistoryPlane(ULONG ulPlane) const; // start of the block (after the carry-over)
    // The source ulDelay samples before the block's start, from frame ulOffset on.
    inline const void* Delayed(ULONG ulDelay, ULONG ulOffset) const;
    // A float voice's gain for a gain word, scaled as the integer voices scale theirs.
    float FloatGain(ULONG ulGain, BOOL bPositional) const;
    ULONG SampleBytes() const { return m_ulFloatSamples ? 4 : 2; }
    void ClearCarry(BOOL bWhole);
    void CarryOver(ULONG ulFrames);

    // First and together, what a read of the mono pair's mixed pull takes (Read): the lines the stage
    // fetches ahead for the next link's source.
    ULONG m_ulVariant;
    ULONG m_ulPlaying;
    const MIX_KERNELS* m_pKernels;
    // The engine's kernels of the pass under way (its AVX2 column inside the pass's save), or null: then
    // m_pKernels.
    const MIX_KERNELS* const* m_ppPassKernels;
    const MIX_KERNELS* Kernels() const { return m_ppPassKernels ? *m_ppPassKernels : m_pKernels; }
    IAudioNode* m_pSource; // not referenced: the source holds the voice
    PUCHAR m_pHistory;
    ULONGLONG m_ullFramesMixed;
    ULONG m_ulFullScale;
    ULONG m_ulPositional;
    ULONG m_ulUpdateState;
    ULONG m_ulMonoPair; // a 2D mono voice whose pair Read fetches and mixes in one pass where it can
    ULONG m_ulCrossFade;
    ULONG m_ulBlockFrames;
    ULONG m_aulCurrent[VOICE_PLANES];
    CSoundEngine* m_pEngine;
    IAudioStream* m_pLink; // the bus link (the voice's sink), held
    CMixBus* m_pBus;
    ULONG m_ulHold;
    ULONG m_ulMultiOutput;
    ULONG m_ulPlaneMask; // bit p: the voice writes plane p
    ULONG m_ulFourSpeaker;
    ULONG m_ulRampFrames;
    ULONG m_ulRateCapped;
    ULONG m_ulRate;
    ULONG m_ulSourceChannels;
    ULONG m_aulApplied[VOICE_PLANES];
    ULONG m_ausAppliedDelay[2];
    ULONG m_ausTargetDelay[2];
    ULONG m_aulTarget[VOICE_PLANES];
    WAVEFORMATEX m_Format;
    ULONG m_ulOutputChannels;
    ULONG m_ulFloatSamples; // history holds floats (float variant, or 32-bit samples)
    ULONG m_ulFloatOutput;  // planes take floats (float variant, or 32-bit samples)
    ULONG m_ulPlaneSamples; // carry-over + block, per plane
    ULONG m_aulPending[VOICE_PLANES];
    POSITIONAL m_Current;
    POSITIONAL m_Pending;
    STEADY_EARS m_SteadyEars;
    ULONG m_ulSteadyEarsCached;
    const float* m_pflRising;
    const float* m_pflFalling;
    ULONG m_ulTableLength;
    ULONG m_ulLastLevel;
    ULONG m_ulRampShift; // log2 of m_ulRampFrames where that is a power of two, else 32
};

class C2DVoiceMmx : public C2DVoice
{
  public:
    C2DVoiceMmx() : C2DVoice(VOICE_VARIANT_MMX, PortableMixKernels()) {}
    ~C2DVoiceMmx() override; // out of line: the tables live in the driver
};

class C2DVoiceSse2 : public C2DVoice
{
  public:
    // ppPassKernels: the engine's kernels of the pass under way (null: the SSE2 table always).
    explicit C2DVoiceSse2(const MIX_KERNELS* const* ppPassKernels = nullptr)
        : C2DVoice(VOICE_VARIANT_SSE2, Sse2MixKernels(), ppPassKernels)
    {
    }
    ~C2DVoiceSse2() override; // out of line: the tables live in the driver
};

class C2DVoiceFloat : public C2DVoice
{
  public:
    C2DVoiceFloat() : C2DVoice(VOICE_VARIANT_FLOAT, PortableMixKernels()) {}
    ~C2DVoiceFloat() override; // out of line: the tables live in the driver
};
