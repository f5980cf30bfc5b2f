// The environmental reverb: a stereo room send in, four wet outputs (front left, front right, rear left,
// rear right) out. Two input delay lines give the early reflections and feed four late lines mixed by a
// lossless 4 x 4 matrix, each with its own decay. The fixed-point variant keeps 16-bit lines with Q15
// coefficients, input and loop low-pass filters and line modulation; the float variant has gains only.
#pragma once

#include "EngineObject.h"
#include "EnvironmentKernels.h"
#include "ReverbParamBlock.h"

enum : ULONG
{
    REVERB_LINES = 4,
    REVERB_TAPS = 4,
    REVERB_INIT_OK = 0,
    REVERB_INIT_NO_MEMORY = 5,
};

// Reflection offsets at 11025 Hz and the spread of the late lines.
inline constexpr ULONG kReverbLeftOffsets[REVERB_TAPS] = {40, 72, 128, 168};
inline constexpr ULONG kReverbRightOffsets[REVERB_TAPS] = {40, 88, 112, 144};
inline constexpr float kReverbLineSpread[REVERB_LINES] = {0.746f, 0.0f, 0.273f, 0.638f};

struct REVERB_TAP
{
    ULONG ulPosition;
    ULONG ulOldPosition; // where a moved tap cross-fades from
    float flGain;
    ULONG ulChanged;
};

class CReverb : public IReverbParameters
{
  public:
    CReverb();
    virtual ~CReverb();

    static void* operator new(size_t cb) noexcept { return AllocateEngineObject(cb); }
    static void operator delete(void* p) noexcept { FreeAligned(p); }

    // Sets the base fields; the variant allocates its lines: REVERB_INIT_OK or REVERB_INIT_NO_MEMORY.
    virtual ULONG Init(ULONG ulRate, ULONG ulActive, ULONG ulBlockFrames);
    virtual void Free();
    void SetParameters(const ReverbParams* pBlock, PULONG pulDirty) override;
    virtual void Reset();

    // One block: the input (B frames each side; float or 32-bit integer by the variant) and four output
    // blocks, stored (accumulate 0) or added. 1 while the tail runs, else 0.
    ULONG ProcessBlock(const void* pLeft, const void* pRight, ULONG ulInput, void* const* ppOut,
                       ULONG ulAccumulate);
    // The front pair only (reflections and lines).
    virtual void MixStereo(void* pLeft, void* pRight) = 0;
    virtual ULONG Integer() const = 0;

    ULONG Rate() const { return m_ulRate; }
    ULONG BlockFrames() const { return m_ulBlockFrames; }
    ULONG InputLength() const { return m_ulInputLength; }
    ULONG TailLength() const { return m_ulTailLength; }
    ULONG TailCounter() const { return m_ulTailCounter; }
    ULONG InputWrite() const { return m_ulInputWrite; }
    ULONG LateWrite() const { return m_ulLateWrite; }
    const REVERB_TAP& LeftTap(ULONG i) const { return m_aLeftTaps[i]; }
    const REVERB_TAP& RightTap(ULONG i) const { return m_aRightTaps[i]; }
    const REVERB_TAP& LateTap(ULONG i) const { return m_aLateTaps[i]; }
    ULONG LineRead(ULONG i) const { return m_aulLineRead[i]; }
    double LineDelay(ULONG i) const { return m_adLineDelay[i]; }
    // Blocks of work done (FeedLines runs), for the no-work check after the tail.
    ULONGLONG BlocksWorked() const { return m_ullWorked; }

  protected:
    virtual void WriteInput(const void* pLeft, const void* pRight, ULONG ulInput) = 0;
    virtual void FeedLines() = 0;
    virtual void DampLines() = 0;
    virtual void ReadLines() = 0;
    virtual void MixQuad(void* const* ppOut, ULONG ulAccumulate) = 0;
    virtual void ClearOutputs(void* const* ppOut) = 0;
    // The variant's part of SetParameters (gains, filters), after the base part.
    virtual void SetVariantParameters(const ReverbParams& b, ULONG ulDirty) = 0;
    // Clears the lines' blocks when the tail ends.
    virtual void TailEnded() = 0;

    ULONG Wrap(LONGLONG ll, ULONG ulLength) const
    {
        ll %= static_cast<LONGLONG>(ulLength);
        return static_cast<ULONG>(ll < 0 ? ll + ulLength : ll);
    }
    // Advances the input write position and runs the tail counter by the input-present flag.
    void StepInput(ULONG ulInput);

    ULONG m_ulDirty;
    ULONG m_ulRate;
    ULONG m_ulActive;
    ULONG m_ulBlockFrames;
    ULONG m_ulLines;
    ULONG m_ulTailLength;
    ULONG m_ulTailCounter;
    ULONG m_ulInputLength;
    ULONG m_ulInputWrite;
    ULONG m_ulLateLength;
    ULONG m_ulLateWrite;
    REVERB_TAP m_aLeftTaps[REVERB_TAPS];
    REVERB_TAP m_aRightTaps[REVERB_TAPS];
    REVERB_TAP m_aLateTaps[REVERB_TAPS];
    ULONG m_aulLineRead[REVERB_LINES];
    double m_adLineDelay[REVERB_LINES];
    float m_flReflectionGain; // g_r
    float m_flLateGain;       // late-input gain
    float m_flMatrixDiagonal;
    float m_flMatrixOther;
    ULONGLONG m_ullWorked;
};

// Float lines, gains only.
class CReverbFloat : public CReverb
{
  public:
    struct LINE_RECORD
    {
        float flReflectionA;
        float flReflectionB;
        float flLateGain;
        float flLineGain;
    };
    CReverbFloat();
    ~CReverbFloat() override;
    ULONG Init(ULONG ulRate, ULONG ulActive, ULONG ulBlockFrames) override;
    void Free() override;
    void Reset() override;
    void MixStereo(void* pLeft, void* pRight) override;
    ULONG Integer() const override { return 0; }
    LINE_RECORD& Record(ULONG i) { return m_aRecords[i]; }
    const float* Line(ULONG i) const { return m_apLines[i]; }
    const float* Block(ULONG i) const { return m_apBlocks[i]; }

  protected:
    void WriteInput(const void* pLeft, const void* pRight, ULONG ulInput) override;
    void FeedLines() override;
    void DampLines() override;
    void ReadLines() override;
    void MixQuad(void* const* ppOut, ULONG ulAccumulate) override;
    void ClearOutputs(void* const* ppOut) override;
    void SetVariantParameters(const ReverbParams& b, ULONG ulDirty) override;
    void TailEnded() override;

  private:
    void MixPair(float* pOut, const float* pLine, const REVERB_TAP* pTaps, ULONG ulFirst, const float* pLate,
                 BOOL bAdd);
    float* m_apInput[2];
    float* m_apLines[REVERB_LINES];
    float* m_apBlocks[REVERB_LINES];
    float* m_pScratch;
    LINE_RECORD m_aRecords[REVERB_LINES];
};

// 16-bit lines, Q15 coefficients with saturation, input and loop filters, modulated line reads.
class CReverbFixed : public CReverb
{
  public:
    struct LINE_STATE
    {
        LONG lLoopA;     // Q15 pole of the loop filter
        LONG lLoopW;     // Q15 input gain of the loop filter
        LONG lLoopState; // previous output, 15 fraction bits
        ULONG ulStep;    // 16.16 read step
        LONG lIncrement; // added to the step per block
        ULONG ulPhase;   // 16-bit fraction of the read position
    };
    CReverbFixed();
    ~CReverbFixed() override;
    ULONG Init(ULONG ulRate, ULONG ulActive, ULONG ulBlockFrames) override;
    void Free() override;
    void Reset() override;
    void MixStereo(void* pLeft, void* pRight) override;
    ULONG Integer() const override { return 1; }
    const LINE_STATE& Line(ULONG i) const { return m_aLines[i]; }
    const ONE_POLE_Q15& InputFilter() const { return m_InputFilter; }

  protected:
    void WriteInput(const void* pLeft, const void* pRight, ULONG ulInput) override;
    void FeedLines() override;
    void DampLines() override;
    void ReadLines() override;
    void MixQuad(void* const* ppOut, ULONG ulAccumulate) override;
    void ClearOutputs(void* const* ppOut) override;
    void SetVariantParameters(const ReverbParams& b, ULONG ulDirty) override;
    void TailEnded() override;

  private:
    void MixPair(LONG* pOut, const SHORT* pLine, REVERB_TAP* pTaps, ULONG ulFirst, const GAIN_Q15* pGains,
                 const SHORT* pLate, BOOL bAdd);
    SHORT* m_apInput[2];
    SHORT* m_apLines[REVERB_LINES];
    SHORT* m_apBlocks[REVERB_LINES];
    LONG* m_pScratch;
    LINE_STATE m_aLines[REVERB_LINES];
    GAIN_Q15 m_aLeftGains[REVERB_TAPS];
    GAIN_Q15 m_aRightGains[REVERB_TAPS];
    GAIN_Q15 m_LateGain;
    LONG m_lMatrixDiagonal;
    LONG m_lMatrixOther;
    ONE_POLE_Q15 m_InputFilter;
    LONG m_alInputState[2];
    ULONG m_ulModLow;
    ULONG m_ulModHigh;
};

// The variant of a processor path (float path: CReverbFloat).
CReverb* CreateReverb(ULONG ulFloat);
