// Rate stages of a mix bus and the links that deliver into them.
//
// A bus keeps one stage per internal rate and channel pair. Sources deliver into a rate's primary stage
// through a CBusLink; the stage accumulates one block, and the bus then chains its stages to the bus rate.
#pragma once

#include "EngineObject.h"
#include "IAudioNode.h"

class CSoundEngine;
class CBusLink;

// Internal rates by index.
enum : ULONG
{
    RATE_INDEX_11025 = 0,
    RATE_INDEX_22050 = 1,
    RATE_INDEX_44100 = 2,
    RATE_INDEX_48000 = 3,
    RATE_INDEX_96000 = 4,
    RATE_INDEX_192000 = 5,
    RATE_INDEX_COUNT = 6,
    RATE_INDEX_NONE = 0xFFFFFFFF,
};

inline constexpr ULONG kInternalRates[RATE_INDEX_COUNT] = {11025, 22050, 44100, 48000, 96000, 192000};
ULONG RateIndexOf(ULONG ulRate); // RATE_INDEX_NONE for other rates

// Pass flags of a stage mix and a bus pass.
enum : ULONG
{
    PASS_START_BLOCK = 0x1,   // clear the present flags; the first pass ever resets the stage
    PASS_ALL_INPUTS = 0x2,    // every link delivers
    PASS_DIRECT_INPUTS = 0x4, // direct inputs (voices); the bus skips its chaining
    PASS_LATE_INPUTS = 0x8,   // the remaining inputs, then chaining and the push to the sink
};

enum : ULONG
{
    STAGE_PAIRS = 4,
    STAGE_HISTORY_FLOATS = 72,
    // The history frames a polyphase converter reads from its source (its taps, and the frames a block
    // leaves to the next).
    STAGE_POLYPHASE_HISTORY = 32,
    STAGE_CARRY_FLOATS = 256,
    STAGE_RAMP_LENGTH = 128,
};

// A stage's planes and present flags by pair (null past its pairs), as its links deliver into them.
struct STAGE_PLANES
{
    float* apL[STAGE_PAIRS];
    float* apR[STAGE_PAIRS];
    PULONG apPresent[STAGE_PAIRS];
};

// Float variant by default; Init picks the fixed-point variant (32-bit integer accumulators for integer
// links, converted to float at the points of the pass) when the engine is not on the float path.
class CRateStage final
{
  public:
    CRateStage();
    virtual ~CRateStage();

    static void* operator new(size_t cb) noexcept { return AllocateEngineObject(cb); }
    static void operator delete(void* p) noexcept { FreeAligned(p); }

    // Sizes and allocates the buffer (zero-filled); the pair stages belong to a primary stage.
    NTSTATUS Init(ULONG ulRate, CRateStage* pPair1, CRateStage* pPair2, CRateStage* pPair3,
                  CSoundEngine* pEngine, ULONG ulBusKind);

    virtual void Planes(float** ppL, float** ppR);
    // Zeroes the filter state: history, carry, converter position and phase.
    virtual void Reset();
    // Cross-fade ramps for the voices (float variant only; the fixed variant has none).
    virtual const float* RisingRamp() const { return m_ulFixed ? nullptr : m_afRising; }
    virtual const float* FallingRamp() const { return m_ulFixed ? nullptr : m_afFalling; }
    // Converter output carried into the next block (a pair stage's converter state is its primary's).
    virtual ULONG CarryCount() const { return ConverterState()->m_ulCarry; }

    // Accumulates one block (primary stages only). A stage without links that the last block start left
    // without signal, at the same block size, is already in the state a mix would leave.
    void Mix(ULONG ulFlags, ULONG ulFrames)
    {
        if (m_pLinkHead || ulFrames + 1 != m_ulQuietMark)
        {
            MixBlock(ulFlags, ulFrames);
        }
    }

    void InsertLink(CBusLink* pLink);
    void RemoveLink(CBusLink* pLink);
    // Detaches every link; each link's source drops it (SetSink(null)).
    void DetachLinks();

    ULONG Rate() const { return m_ulRate; }
    ULONG Capacity() const { return m_ulCapacity; }
    ULONG BlockFrames() const { return m_ulBlockFrames; }
    ULONG Pairs() const { return m_ulPairs; }
    ULONG Fixed() const { return m_ulFixed; }
    CRateStage* PairStage(ULONG ulPair) { return ulPair == 0 ? this : m_apPairs[ulPair - 1]; }
    // Whether the pair received signal this block.
    ULONG PairPresent(ULONG ulPair) const { return m_aulPairPresent[ulPair]; }
    PULONG PairPresentFlag(ULONG ulPair)
    {
        m_ulQuietMark = 0;
        return &m_aulPairPresent[ulPair];
    }
    // This stage's own planes received signal this block (set by Mix and by the converters).
    ULONG Present() const { return m_ulPresent; }
    // Whether a 2:1 converter from this stage has anything to filter (signal now or in the history).
    BOOL HasSignalOrTail() const { return m_ulPresent || m_ulHistoryLive; }
    // Primary stages: no stage of the pairs has signal, history or carry, so no converter from them filters.
    BOOL PairsIdle() const { return m_ulQuietMark != 0 && m_ulTailMask == 0; }
    ULONG LinkCount() const { return m_ulLinkCount; }
    // Converter state (44.1 kHz stage for 44.1 -> 48, 48 kHz stage for 48 -> 44.1).
    ULONG ConverterPosition() const { return ConverterState()->m_ulConvPosition; }
    ULONG ConverterPhase() const { return ConverterState()->m_ulConvPhase; }

  private:
    friend struct CRateConverter; // the kernels of RateConversion.cpp
    // Where this stage's converter state is kept up to date: a pair stage reset with its primary converts
    // from the primary's (the bus's conversion of its pairs), one reset on its own keeps its own.
    const CRateStage* ConverterState() const
    {
        return m_pPrimary && !(m_pPrimary->m_ulOwnStateMask & (1u << m_ulPairIndex)) ? m_pPrimary : this;
    }
    friend class CBusLink; // its read-ahead mark counts here

    void MixBlock(ULONG ulFlags, ULONG ulFrames);
    void ForwardLinks(ULONG ulSelect, ULONG ulFrames);
    void ReadAheadLinks(ULONG ulSelect, ULONG ulFrames); // the marked links' ReadAhead
    static ULONG LinkKind(const CBusLink* pLink);        // index into m_aulKindLinks
    ULONG SelectedLinks(ULONG ulSelect) const;           // links a selection of ForwardLinks takes
    // The rest of Mix for a stage with links: the deliveries in the pass's order.
    void MixLinks(ULONG ulFlags, ULONG ulFrames);
    // The first block start: this stage and its pair stages reset.
    void ResetAll();
    // Fixed variant: adds the integer accumulators of every pair that received them into its float planes.
    void ConvertAccumulators();
    // Marks this stage's planes as holding signal (and the pair flag of its primary).
    void SetPresent();
    // Moves the last history frames before the plane start after a block of ulFrames input frames; a stage
    // whose reader takes fewer (ulKeep) moves only those.
    void ShiftHistory(ULONG ulFrames, ULONG ulKeep = STAGE_HISTORY_FLOATS);
    // Records in the primary's tail mask whether this stage's history or carry may hold signal.
    void NoteTail();

    // What a pass reads of every stage first (its first two cache lines), then the rest.
    CBusLink* m_pLinkHead;
    // Block frames + 1 of the last block start of this stage without links, while every present flag of it
    // and its pair stages is still clear (0: no such state).
    ULONG m_ulQuietMark;
    // Primary stages: bit p set while pair p's history or carry may hold signal.
    ULONG m_ulTailMask;
    // Primary stages: the pairs (bit per pair) reset on their own, whose converter state is their own.
    ULONG m_ulOwnStateMask;
    ULONG m_ulPresent;
    ULONG m_aulPairPresent[STAGE_PAIRS];
    ULONG m_ulBlockFrames;
    ULONG m_ulCapacity;
    ULONG m_ulCarry;
    // Frames at the start of the carry planes that may hold signal (the rest are zeros).
    ULONG m_ulCarryLive;
    // Frames at the end of the history that may hold signal (0: the history is all zeros).
    ULONG m_ulHistoryLive;
    ULONG m_ulConvPosition;
    ULONG m_ulConvBlock;
    ULONG m_ulConvPhase;
    // Frames at the end of the carry (counted in it and in its live part) that the last block left to the
    // next block's first group: the input frame of the first lies m_ulHeldBack frames before the block
    // start, at phase m_ulHeldPhase. Position, phase and carry above count them as made.
    ULONG m_ulHeld;
    ULONG m_ulHeldBack;
    ULONG m_ulHeldPhase;
    ULONG m_ulPairIndex;
    CRateStage* m_pPrimary; // for pair stages
    float* m_pL;
    float* m_pR;
    float* m_pCarryL;
    float* m_pCarryR;
    ULONG m_ulFixed;
    ULONG m_ulPairs;
    ULONG m_aulIntPresent[STAGE_PAIRS];
    LONG* m_pIntL;
    LONG* m_pIntR;
    CRateStage* m_apPairs[STAGE_PAIRS - 1];
    ULONG m_bFirstUseDone;
    ULONG m_ulBusKind;
    CSoundEngine* m_pEngine;
    ULONG m_ulRate;
    float* m_pBuffer;
    ULONG m_ulLinkCount;
    ULONG m_ulReadAheadLinks; // links marked SetReadAhead(1)
    // Links by kind, index (immediate ? 2 : 0) + (late ? 1 : 0): a pass's selection that holds none skips
    // the walk over the links.
    ULONG m_aulKindLinks[4];
    // Primary stages: where the links deliver, the float planes and (fixed variant) the integer
    // accumulators of every pair (set by Init; the pair stages are made first).
    STAGE_PLANES m_FloatPlanes;
    STAGE_PLANES m_IntegerPlanes;
    // Last: the pass reads the fields above for every stage, the ramps only for voices.
    float m_afRising[STAGE_RAMP_LENGTH];
    float m_afFalling[STAGE_RAMP_LENGTH];
};

// A source's delivery into a stage; the source holds it as its sink.
class CBusLink : public IAudioStream, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    CBusLink(CRateStage* pOwner, IAudioNode* pSource, ULONG ulImmediate, ULONG ulLate);
    ~CBusLink() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    NTSTATUS STDMETHODCALLTYPE Start() override;
    NTSTATUS STDMETHODCALLTYPE Stop() override;
    NTSTATUS STDMETHODCALLTYPE Transfer() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Hold() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return STATUS_NOT_IMPLEMENTED; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 0; }

    // Calls the source's planar read of the owner's width, while enabled, with the owner's planes and
    // present flags: the float planes, or for an integer source on a fixed-point stage the integer
    // accumulators.
    void Forward(ULONG ulFrames, const STAGE_PLANES& q);

    ULONG Immediate() const { return m_ulImmediate; }
    ULONG Late() const { return m_ulLate; }
    ULONG Enabled() const { return m_ulEnabled; }
    IAudioNode* Source() const { return m_pSource; }
    // An integer source (fixed-point voice) writes 32-bit integer samples; on a fixed-point stage it
    // delivers into the stage's integer accumulators, which the pass converts to float.
    void SetIntegerSource(ULONG ulOn) { m_ulInteger = ulOn; }
    ULONG IntegerSource() const { return m_ulInteger; }
    // A source that reads its client ahead of its planar read (IAudioNode::ReadAhead): the stage asks all
    // of them before the reads.
    void SetReadAhead(ULONG ulOn);

  private:
    friend class CRateStage;
    CRateStage* m_pOwner;
    IAudioNode* m_pSource; // not referenced: the source holds the link
    ULONG m_ulChannels;
    ULONG m_ulEnabled;
    ULONG m_ulImmediate;
    ULONG m_ulLate;
    ULONG m_ulInteger;
    ULONG m_ulReadAhead;
    AUDIO_CLIENT_READ m_Read; // the source's booked client read of this pass
    CBusLink* m_pNext;
    CBusLink* m_pPrev;
};

// Planar read helper: add (present set) or copy (then set) a source pair into a destination pair.
void AddOrCopyPair(float* pDstL, float* pDstR, PULONG pPresent, const float* pSrcL, const float* pSrcR,
                   ULONG ulFrames);
// What AddOrCopyPair adds from a pair of zeros into a present pair: x + 0 (which turns -0 into +0).
void AddZerosPair(float* pDstL, float* pDstR, ULONG ulFrames);
