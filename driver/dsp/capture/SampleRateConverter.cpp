// Sample-rate converter of the capture clients: interleaved stereo source frames (16 or 32 bits at 44.1, 48,
// 96 or 192 kHz) into a destination ring (16, 24 or 32 bits) at the client's rate, through a cascade of at
// most two float stages: 2:1 half-band, 4:1 quarter-band and 48/44.1 kHz polyphase.
#include "CaptureStages.h"

#include "CaptureFilterTables.h"
#include "CaptureSrcKernels.h"
#include "ProcessingNodeBase.h"

namespace
{
// What the three stages hold, in this order: each channel's input buffer (just after its history), each
// channel's allocation (its history), each channel's output plane, the end of the left output plane, the
// input capacity in floats per channel, the output capacity in frames, the read index into the input buffer
// and the input frames of the current block. A stage adds its direction (and the 48/44.1 stage its phase
// before it).
struct SRC_STAGE_CORE
{
    float* apIn[2];
    float* apHistory[2];
    float* apOut[2];
    float* pOutEnd;
    ULONG ulInCapacity;
    ULONG ulOutCapacity;
    ULONG ulIndex;
    ULONG ulCount;
};

// Behaviour shared by the stages: allocation of the channels, Reset and the end of a block. TStage gives
// kHistory, its input capacity for an output capacity and RunBlock.
template <class TStage> class CSrcStage
{
  public:
    ~CSrcStage()
    {
        for (int c = 0; c < 2; c++)
        {
            if (m_Core.apHistory[c])
                ExFreePoolWithTag(m_Core.apHistory[c], SRC_CHANNEL_TAG);
        }
    }

    // Allocates both channels' history and input buffers; the stage writes into pOutLeft/pOutRight.
    NTSTATUS Allocate(float* pOutLeft, float* pOutRight, ULONG ulOutCapacity)
    {
        m_Core.apOut[0] = pOutLeft;
        m_Core.apOut[1] = pOutRight;
        m_Core.pOutEnd = pOutLeft + ulOutCapacity;
        m_Core.ulOutCapacity = ulOutCapacity;
        ULONGLONG ull = Self().InputFrames(ulOutCapacity) / 4 * 4;
        m_Core.ulInCapacity = ull > 0x0FFFFFFF ? 0 : ULONG(ull);
        if (!m_Core.ulInCapacity)
            return STATUS_INSUFFICIENT_RESOURCES;
        for (int c = 0; c < 2; c++)
        {
            m_Core.apHistory[c] = static_cast<float*>(ExAllocatePoolWithTag(
                NonPagedPoolCacheAligned, (SIZE_T(TStage::kHistory) + m_Core.ulInCapacity) * sizeof(float),
                SRC_CHANNEL_TAG));
            if (!m_Core.apHistory[c])
                return STATUS_INSUFFICIENT_RESOURCES;
            m_Core.apIn[c] = m_Core.apHistory[c] + TStage::kHistory;
        }
        Reset();
        return STATUS_SUCCESS;
    }

    void Reset()
    {
        for (int c = 0; c < 2; c++)
        {
            if (m_Core.apHistory[c])
                RtlZeroMemory(m_Core.apHistory[c], TStage::kHistory * sizeof(float));
        }
        m_Core.ulIndex = 0;
        m_Core.ulCount = 0;
        Self().ResetPhase();
    }

    float* Input(int c) const { return m_Core.apIn[c]; }
    ULONG InputCapacity() const { return m_Core.ulInCapacity; }

    // Runs the block of ulFrames input frames; returns the number of output frames written.
    ULONG Run(const CAPTURE_SRC_KERNELS* pKernels, ULONG ulFrames)
    {
        if (ulFrames > m_Core.ulInCapacity)
            ulFrames = m_Core.ulInCapacity;
        m_Core.ulCount = ulFrames;
        ULONG ulIndex = m_Core.ulIndex;
        const ULONG ulOut = Self().RunBlock(pKernels, ulIndex);
        // A step past the block carries into the next one; a full output plane drops the rest of the block.
        if (ulIndex < ulFrames)
            ulIndex = ulFrames;
        m_Core.ulIndex = ulIndex - ulFrames;
        for (int c = 0; c < 2; c++)
            RtlMoveMemory(m_Core.apHistory[c], m_Core.apHistory[c] + ulFrames,
                          TStage::kHistory * sizeof(float));
        return ulOut;
    }

  protected:
    CSrcStage() : m_Core() {}

    // Output frames a block can write.
    ULONG OutCapacity() const { return ULONG(m_Core.pOutEnd - m_Core.apOut[0]); }

    // A band stage's block. Down: an output at every kFactor-th index, over the kHistory inputs up to it;
    // up: kFactor outputs an input.
    template <ULONG kFactor>
    ULONG RunBand(ULONG ulDirection, PFN_CAPTURE_SRC_DOWN pfnDown, PFN_CAPTURE_SRC_UP pfnUp, ULONG& rulIndex)
    {
        const ULONG n = m_Core.ulCount;
        ULONG i = rulIndex;
        if (i >= n)
            return 0;
        ULONG ulOut;
        if (ulDirection == 0)
        {
            ulOut = (n - i + kFactor - 1) / kFactor;
            if (ulOut > OutCapacity())
                ulOut = OutCapacity();
            const LONG lFirst = LONG(i) - LONG(TStage::kHistory - 1);
            const float* apx[2] = {m_Core.apIn[0] + lFirst, m_Core.apIn[1] + lFirst};
            pfnDown(apx, m_Core.apOut, ulOut);
            rulIndex = i + kFactor * ulOut;
        }
        else
        {
            ULONG ulInputs = n - i;
            if (ulInputs > OutCapacity() / kFactor)
                ulInputs = OutCapacity() / kFactor;
            const float* apx[2] = {m_Core.apIn[0] + i, m_Core.apIn[1] + i};
            pfnUp(apx, m_Core.apOut, ulInputs);
            ulOut = kFactor * ulInputs;
            rulIndex = i + ulInputs;
        }
        return ulOut;
    }

    SRC_STAGE_CORE m_Core;

  private:
    TStage& Self() { return *static_cast<TStage*>(this); }
};

// 2:1 half-band stage (record SRC_HALF_BAND_TAG): 66 symmetric taps; direction 0 = down, 1 = up.
class CHalfBandStage : public CSrcStage<CHalfBandStage>
{
  public:
    static constexpr ULONG kHistory = 66;
    explicit CHalfBandStage(ULONG ulDirection) : m_ulDirection(ulDirection) {}

    ULONGLONG InputFrames(ULONG a) const
    {
        return m_ulDirection ? ULONGLONG(a) / 2 + 2 : 2 * ULONGLONG(a) + 2;
    }
    void ResetPhase() {}

    // Down: output at each even index, over x[index - 65] .. x[index]. Up: two outputs per input.
    ULONG RunBlock(const CAPTURE_SRC_KERNELS* pKernels, ULONG& rulIndex)
    {
        return RunBand<2>(m_ulDirection, pKernels->pfnHalfBandDown, pKernels->pfnHalfBandUp, rulIndex);
    }

  private:
    ULONG m_ulDirection;
};

// 4:1 quarter-band stage (record SRC_QUARTER_BAND_TAG): 132 symmetric taps; direction 0 = down, 1 = up.
class CQuarterBandStage : public CSrcStage<CQuarterBandStage>
{
  public:
    static constexpr ULONG kHistory = 132;
    explicit CQuarterBandStage(ULONG ulDirection) : m_ulDirection(ulDirection) {}

    ULONGLONG InputFrames(ULONG a) const
    {
        return m_ulDirection ? ULONGLONG(a) / 4 + 2 : 4 * ULONGLONG(a) + 2;
    }
    void ResetPhase() {}

    // Down: output at every fourth index, over x[index - 131] .. x[index]. Up: four outputs per input.
    ULONG RunBlock(const CAPTURE_SRC_KERNELS* pKernels, ULONG& rulIndex)
    {
        return RunBand<4>(m_ulDirection, pKernels->pfnQuarterBandDown, pKernels->pfnQuarterBandUp, rulIndex);
    }

  private:
    ULONG m_ulDirection;
};

// 48,000 <-> 44,100 Hz polyphase stage (record SRC_48_44_TAG): direction 0 = 48 to 44.1 kHz (147 rows of 24
// taps), 1 = 44.1 to 48 kHz (160 rows of 20 taps, with 24 floats of history).
class CRate48To441Stage : public CSrcStage<CRate48To441Stage>
{
  public:
    static constexpr ULONG kHistory = 24;
    explicit CRate48To441Stage(ULONG ulDirection) : m_ulPhase(0), m_ulDirection(ulDirection) {}

    ULONGLONG InputFrames(ULONG a) const
    {
        return (m_ulDirection ? ULONGLONG(a) * 44100 / 48000 : ULONGLONG(a) * 48000 / 44100) + 4;
    }
    void ResetPhase() { m_ulPhase = 0; }

    ULONG RunBlock(const CAPTURE_SRC_KERNELS* pKernels, ULONG& rulIndex)
    {
        const PFN_CAPTURE_SRC_POLYPHASE pfn = m_ulDirection ? pKernels->pfn441To48 : pKernels->pfn48To441;
        return pfn(m_Core.apIn, m_Core.apOut, OutCapacity(), m_Core.ulCount, &rulIndex, &m_ulPhase);
    }

  private:
    ULONG m_ulPhase;
    ULONG m_ulDirection;
};

int RateIndex(ULONG ulRate)
{
    switch (ulRate)
    {
    case 44100:
        return 0;
    case 48000:
        return 1;
    case 96000:
        return 2;
    case 192000:
        return 3;
    default:
        return -1;
    }
}

enum SRC_STAGE_KIND
{
    SrcHalfBand,
    SrcQuarterBand,
    SrcRate48To441,
};

struct SRC_CASCADE_STEP
{
    SRC_STAGE_KIND Kind;
    ULONG ulDirection;
};

struct SRC_CASCADE
{
    ULONG ulStages;
    SRC_CASCADE_STEP aStep[2]; // in processing order
};

// [source][destination], rates in the order 44.1, 48, 96, 192 kHz.
const SRC_CASCADE g_aCascades[4][4] = {
    {{0, {}},
     {1, {{SrcRate48To441, 1}}},
     {2, {{SrcRate48To441, 1}, {SrcHalfBand, 1}}},
     {2, {{SrcRate48To441, 1}, {SrcQuarterBand, 1}}}},
    {{1, {{SrcRate48To441, 0}}}, {0, {}}, {1, {{SrcHalfBand, 1}}}, {1, {{SrcQuarterBand, 1}}}},
    {{2, {{SrcHalfBand, 0}, {SrcRate48To441, 0}}}, {1, {{SrcHalfBand, 0}}}, {0, {}}, {1, {{SrcHalfBand, 1}}}},
    {{2, {{SrcQuarterBand, 0}, {SrcRate48To441, 0}}},
     {1, {{SrcQuarterBand, 0}}},
     {1, {{SrcHalfBand, 0}}},
     {0, {}}},
};

// Ring writer: whole frames where they fit before the ring's end, byte by byte across it.
class CRingWriter
{
  public:
    CRingWriter(PCAPTURE_RING pRing) : m_pBase(pRing->pBase), m_ulSize(pRing->ulSize)
    {
        m_ulOffset = ULONG(ReadNoFence(reinterpret_cast<volatile LONG*>(&pRing->ulWriteOffset))) % m_ulSize;
    }

    template <ULONG cbSample> void WriteFrame(ULONG ulLeft, ULONG ulRight)
    {
        UCHAR ab[2 * cbSample];
        for (ULONG b = 0; b < cbSample; b++)
        {
            ab[b] = UCHAR(ulLeft >> (8 * b));
            ab[cbSample + b] = UCHAR(ulRight >> (8 * b));
        }
        if (m_ulSize - m_ulOffset > 2 * cbSample)
        {
            RtlCopyMemory(m_pBase + m_ulOffset, ab, 2 * cbSample);
            m_ulOffset += 2 * cbSample;
            return;
        }
        for (ULONG b = 0; b < 2 * cbSample; b++)
        {
            m_pBase[m_ulOffset] = ab[b];
            m_ulOffset = m_ulOffset + 1 == m_ulSize ? 0 : m_ulOffset + 1;
        }
    }

    void WriteBytes(const UCHAR* pSource, ULONG ulBytes)
    {
        while (ulBytes)
        {
            ULONG ulChunk = m_ulSize - m_ulOffset;
            if (ulChunk > ulBytes)
                ulChunk = ulBytes;
            RtlCopyMemory(m_pBase + m_ulOffset, pSource, ulChunk);
            pSource += ulChunk;
            ulBytes -= ulChunk;
            m_ulOffset += ulChunk;
            if (m_ulOffset == m_ulSize)
                m_ulOffset = 0;
        }
    }

    // Frames of cbFrame bytes that fit before the ring's end with the offset staying below it.
    ULONG FramesBeforeEnd(ULONG cbFrame) const
    {
        const ULONG ulRoom = m_ulSize - m_ulOffset;
        return ulRoom > cbFrame ? (ulRoom - 1) / cbFrame : 0;
    }
    PUCHAR Cursor() const { return m_pBase + m_ulOffset; }
    void Advance(ULONG cb) { m_ulOffset += cb; }

    ULONG Offset() const { return m_ulOffset; }

  private:
    PUCHAR m_pBase;
    ULONG m_ulSize;
    ULONG m_ulOffset;
};

// Float to integer, limits applied after rounding (a value just below 1.0 cannot round past the positive
// limit).
inline LONG FloatToFixed(float x, double dScale, LONG lMax, LONG lMin)
{
    if (x >= 1.0f)
        return lMax;
    if (x <= -1.0f)
        return lMin;
    const double y = double(x) * dScale;
    const double r = y >= 0.0 ? y + 0.5 : y - 0.5;
    if (r >= double(lMax))
        return lMax;
    if (r <= double(lMin))
        return lMin;
    return LONG(r);
}

inline LONG FloatTo32(float x)
{
    if (x >= 1.0f)
        return 2147483647;
    if (x <= -1.0f)
        return -2147483647;
    return LONG(double(x) * 2147483648.0);
}

class CSampleRateConverter : public CProcessingNode
{
  public:
    explicit CSampleRateConverter(PUNKNOWN pUnknownOuter) : CProcessingNode(pUnknownOuter) {}
    ~CSampleRateConverter() override
    {
        DestroyStages();
        FreePlanes();
    }

    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override
    {
        if (!pBlock || cbBlock < sizeof(CAPTURE_SRC_INIT))
            return STATUS_INSUFFICIENT_RESOURCES;
        const CAPTURE_SRC_INIT* pInit = static_cast<const CAPTURE_SRC_INIT*>(pBlock);
        m_pRing = pInit->pRing;
        m_Source = pInit->Source;

        // Until this Init succeeds, Process writes nothing.
        m_bConfigured = FALSE;
        DestroyStages();
        FreePlanes();
        m_apInput[0] = m_apInput[1] = NULL;
        m_ulInputCapacity = 0;
        if (!m_pRing)
            return STATUS_INSUFFICIENT_RESOURCES;
        m_Destination = m_pRing->Format;

        const ULONG ulDestFrameBytes = m_Destination.wBitsPerSample / 8 * 2;
        const ULONG ulFrames = ulDestFrameBytes ? m_pRing->ulSize / ulDestFrameBytes : 0;
        if (ulFrames)
        {
            m_pPlanes = static_cast<float*>(ExAllocatePoolWithTag(
                NonPagedPoolCacheAligned, SIZE_T(ulFrames) * 2 * sizeof(float), SRC_PLANES_TAG));
            if (!m_pPlanes)
                return STATUS_INSUFFICIENT_RESOURCES;
            m_apOutput[0] = m_pPlanes;
            m_apOutput[1] = m_pPlanes + ulFrames;
            m_ulOutputCapacity = ulFrames;
        }

        const int iSource = RateIndex(m_Source.nSamplesPerSec);
        if (iSource < 0)
            return STATUS_INSUFFICIENT_RESOURCES;
        const int iDestination = RateIndex(m_Destination.nSamplesPerSec);
        if (iDestination >= 0 && ulFrames)
        {
            // From the output end backwards: each stage writes into the next one's input buffers.
            const SRC_CASCADE& rCascade = g_aCascades[iSource][iDestination];
            float* apOut[2] = {m_apOutput[0], m_apOutput[1]};
            ULONG ulOutCapacity = m_ulOutputCapacity;
            for (LONG s = LONG(rCascade.ulStages) - 1; s >= 0; s--)
            {
                const SRC_CASCADE_STEP& rStep = rCascade.aStep[s];
                NTSTATUS status;
                switch (rStep.Kind)
                {
                case SrcHalfBand:
                    status =
                        BuildStage(m_pHalfBand, SRC_HALF_BAND_TAG, rStep.ulDirection, apOut, ulOutCapacity);
                    break;
                case SrcQuarterBand:
                    status = BuildStage(m_pQuarterBand, SRC_QUARTER_BAND_TAG, rStep.ulDirection, apOut,
                                        ulOutCapacity);
                    break;
                default:
                    status =
                        BuildStage(m_pRate48To441, SRC_48_44_TAG, rStep.ulDirection, apOut, ulOutCapacity);
                    break;
                }
                if (!NT_SUCCESS(status))
                    return status;
            }
            if (rCascade.ulStages)
            {
                m_apInput[0] = apOut[0];
                m_apInput[1] = apOut[1];
                m_ulInputCapacity = ulOutCapacity;
            }
        }
        SelectCaptureSrcKernels();
        // Reset only clears the stages (always STATUS_SUCCESS).
        Reset();
        m_bConfigured = TRUE;
        return STATUS_SUCCESS;
    }

    NTSTATUS Process(PVOID pBuffer, ULONG ulFrames) override
    {
        if (!m_bConfigured || !pBuffer || !m_pRing->pBase || !m_pRing->ulSize)
            return STATUS_SUCCESS;
        const ULONG ulSourceBits = m_Source.wBitsPerSample;
        const ULONG ulDestBits = m_Destination.wBitsPerSample;
        CRingWriter Writer(m_pRing);
        if (m_Source.nSamplesPerSec == m_Destination.nSamplesPerSec)
        {
            if (!CopyWidth(Writer, pBuffer, ulFrames, ulSourceBits, ulDestBits))
                return STATUS_SUCCESS;
        }
        else
        {
            if (!m_ulInputCapacity || (ulSourceBits != 16 && ulSourceBits != 32))
                return STATUS_SUCCESS;
            ULONG ulFirst = 0;
            if (ulFrames > m_ulInputCapacity)
            {
                ulFirst = ulFrames - m_ulInputCapacity;
                ulFrames = m_ulInputCapacity;
            }
            // The AVX2 column uses the upper halves of the YMM registers, which the pass's floating-point
            // save does not cover: it runs inside a save of the AVX state, else the SSE2 column runs.
            const CAPTURE_SRC_KERNELS* pKernels = CaptureSrcKernels();
            XSTATE_SAVE YmmSave;
            BOOLEAN bYmmSaved = FALSE;
            if (pKernels == &g_CaptureSrcKernelsAvx2)
            {
                if (NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &YmmSave)))
                    bYmmSaved = TRUE;
                else
                    pKernels = &g_CaptureSrcKernelsSse2;
            }
            ToFloat(pKernels, pBuffer, ulFirst, ulFrames, ulSourceBits);
            // Up from 44.1 kHz the polyphase stage comes first; down to 44.1 kHz it comes last.
            ULONG ulOut = ulFrames;
            if (m_pRate48To441 && m_Source.nSamplesPerSec == 44100)
                ulOut = m_pRate48To441->Run(pKernels, ulOut);
            if (m_pHalfBand)
                ulOut = m_pHalfBand->Run(pKernels, ulOut);
            if (m_pQuarterBand)
                ulOut = m_pQuarterBand->Run(pKernels, ulOut);
            if (m_pRate48To441 && m_Source.nSamplesPerSec != 44100)
                ulOut = m_pRate48To441->Run(pKernels, ulOut);
            const bool bWritten = WriteFloat(pKernels, Writer, ulOut, ulDestBits);
            if (bYmmSaved)
                KeRestoreExtendedProcessorState(&YmmSave);
            if (!bWritten)
                return STATUS_SUCCESS;
        }
        WriteNoFence(reinterpret_cast<volatile LONG*>(&m_pRing->ulWriteOffset), LONG(Writer.Offset()));
        return STATUS_SUCCESS;
    }

    NTSTATUS Reset() override
    {
        if (m_pHalfBand)
            m_pHalfBand->Reset();
        if (m_pQuarterBand)
            m_pQuarterBand->Reset();
        if (m_pRate48To441)
            m_pRate48To441->Reset();
        return STATUS_SUCCESS;
    }

  private:
    static bool CopyWidth(CRingWriter& rWriter, PVOID pBuffer, ULONG ulFrames, ULONG ulSourceBits,
                          ULONG ulDestBits)
    {
        if (ulSourceBits == ulDestBits)
        {
            if (ulSourceBits != 16 && ulSourceBits != 24 && ulSourceBits != 32)
                return false;
            rWriter.WriteBytes(static_cast<const UCHAR*>(pBuffer), ulFrames * (ulSourceBits / 8) * 2);
            return true;
        }
        if (ulSourceBits == 16)
        {
            const SHORT* p = static_cast<const SHORT*>(pBuffer);
            if (ulDestBits == 24)
            {
                for (ULONG i = 0; i < ulFrames; i++)
                    rWriter.WriteFrame<3>(ULONG(LONG(p[2 * i]) * 256), ULONG(LONG(p[2 * i + 1]) * 256));
                return true;
            }
            if (ulDestBits == 32)
            {
                for (ULONG i = 0; i < ulFrames; i++)
                    rWriter.WriteFrame<4>(ULONG(LONG(p[2 * i]) * 65536), ULONG(LONG(p[2 * i + 1]) * 65536));
                return true;
            }
            return false;
        }
        if (ulSourceBits == 32)
        {
            const LONG* p = static_cast<const LONG*>(pBuffer);
            if (ulDestBits == 16)
            {
                for (ULONG i = 0; i < ulFrames; i++)
                    rWriter.WriteFrame<2>(ULONG(p[2 * i] >> 16), ULONG(p[2 * i + 1] >> 16));
                return true;
            }
            if (ulDestBits == 24)
            {
                for (ULONG i = 0; i < ulFrames; i++)
                    rWriter.WriteFrame<3>(ULONG(p[2 * i] >> 8), ULONG(p[2 * i + 1] >> 8));
                return true;
            }
        }
        return false;
    }

    void ToFloat(const CAPTURE_SRC_KERNELS* pKernels, PVOID pBuffer, ULONG ulFirst, ULONG ulFrames,
                 ULONG ulSourceBits)
    {
        if (ulSourceBits == 16)
            pKernels->pfnToPlanes16(static_cast<const SHORT*>(pBuffer) + 2 * SIZE_T(ulFirst), m_apInput[0],
                                    m_apInput[1], ulFrames);
        else
            pKernels->pfnToPlanes32(static_cast<const LONG*>(pBuffer) + 2 * SIZE_T(ulFirst), m_apInput[0],
                                    m_apInput[1], ulFrames);
    }

    bool WriteFloat(const CAPTURE_SRC_KERNELS* pKernels, CRingWriter& rWriter, ULONG ulFrames,
                    ULONG ulDestBits) const
    {
        const float* pLeft = m_apOutput[0];
        const float* pRight = m_apOutput[1];
        switch (ulDestBits)
        {
        case 16:
            while (ulFrames)
            {
                // Whole frames before the ring's end in one run; the frame across the end byte by byte.
                ULONG n = rWriter.FramesBeforeEnd(4);
                if (!n)
                {
                    rWriter.WriteFrame<2>(ULONG(FloatToFixed(pLeft[0], 32768.0, 32767, -32768)),
                                          ULONG(FloatToFixed(pRight[0], 32768.0, 32767, -32768)));
                    n = 1;
                }
                else
                {
                    if (n > ulFrames)
                        n = ulFrames;
                    pKernels->pfnFromPlanes16(pLeft, pRight, rWriter.Cursor(), n);
                    rWriter.Advance(4 * n);
                }
                pLeft += n;
                pRight += n;
                ulFrames -= n;
            }
            return true;
        case 24:
            for (ULONG i = 0; i < ulFrames; i++)
                rWriter.WriteFrame<3>(ULONG(FloatToFixed(pLeft[i], 8388608.0, 8388607, -8388608)),
                                      ULONG(FloatToFixed(pRight[i], 8388608.0, 8388607, -8388608)));
            return true;
        case 32:
            for (ULONG i = 0; i < ulFrames; i++)
                rWriter.WriteFrame<4>(ULONG(FloatTo32(pLeft[i])), ULONG(FloatTo32(pRight[i])));
            return true;
        default:
            return false;
        }
    }

    // Builds a stage writing into apOut with the given capacity; apOut and the capacity become its input.
    template <class TStage>
    static NTSTATUS BuildStage(TStage*& rpStage, ULONG ulTag, ULONG ulDirection, float* apOut[2],
                               ULONG& rulCapacity)
    {
        rpStage = PcNewPoolObject<TStage>(NonPagedPool, ulTag, ulDirection);
        if (!rpStage)
            return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = rpStage->Allocate(apOut[0], apOut[1], rulCapacity);
        if (!NT_SUCCESS(status))
            return status;
        apOut[0] = rpStage->Input(0);
        apOut[1] = rpStage->Input(1);
        rulCapacity = rpStage->InputCapacity();
        return STATUS_SUCCESS;
    }

    void DestroyStages()
    {
        PcDeletePoolObject(m_pHalfBand);
        PcDeletePoolObject(m_pQuarterBand);
        PcDeletePoolObject(m_pRate48To441);
        m_pHalfBand = NULL;
        m_pQuarterBand = NULL;
        m_pRate48To441 = NULL;
    }

    void FreePlanes()
    {
        if (m_pPlanes)
            ExFreePoolWithTag(m_pPlanes, SRC_PLANES_TAG);
        m_pPlanes = NULL;
        m_apOutput[0] = m_apOutput[1] = NULL;
        m_ulOutputCapacity = 0;
    }

    PCAPTURE_RING m_pRing = NULL;
    CHalfBandStage* m_pHalfBand = NULL;
    CQuarterBandStage* m_pQuarterBand = NULL;
    CRate48To441Stage* m_pRate48To441 = NULL;
    CAPTURE_PCM_FORMAT m_Source = {};
    CAPTURE_PCM_FORMAT m_Destination = {};
    float* m_apInput[2] = {};
    float* m_pPlanes = NULL;
    float* m_apOutput[2] = {};
    ULONG m_ulInputCapacity = 0;
    ULONG m_ulOutputCapacity = 0;
    BOOLEAN m_bConfigured = FALSE;
};
} // namespace

NTSTATUS CreateSampleRateConverter(IProcessingNode** ppNode, PUNKNOWN pUnknownOuter)
{
    if (!ppNode)
        return STATUS_INVALID_PARAMETER;
    *ppNode = NULL;
    CSampleRateConverter* pObject = new (NonPagedPool, SRC_OBJECT_TAG) CSampleRateConverter(pUnknownOuter);
    if (!pObject)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = pObject->NonDelegatingQueryInterface(IID_IProcessingNode, (PVOID*)ppNode);
    if (!NT_SUCCESS(status))
        delete pObject;
    return status;
}
