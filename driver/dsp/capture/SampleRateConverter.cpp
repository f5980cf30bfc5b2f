// Sample-rate converter of the capture clients: interleaved stereo source frames (16 or 32 bits at 44.1, 48,
// 96 or 192 kHz) into a destination ring (16, 24 or 32 bits) at the client's rate, through a cascade of at
// most two float stages: 2:1 half-band, 4:1 quarter-band and 48/44.1 kHz polyphase.
#include "CaptureStages.h"

#include "CaptureFilterTables.h"
#include "ProcessingNodeBase.h"

namespace
{
enum SRC_STAGE_KIND
{
    SrcHalfBand,
    SrcQuarterBand,
    SrcRate48To441,
};

// Dot products in double precision with four independent sums (the additions of one sum do not wait on each
// other's results). x points at the newest input; tap k weighs x[-k].
template <int N> inline double DotBackward(const float* pTaps, const float* x)
{
    static_assert(N % 4 == 0, "four sums");
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (int k = 0; k < N; k += 4)
    {
        a0 += double(pTaps[k]) * double(x[-k]);
        a1 += double(pTaps[k + 1]) * double(x[-k - 1]);
        a2 += double(pTaps[k + 2]) * double(x[-k - 2]);
        a3 += double(pTaps[k + 3]) * double(x[-k - 3]);
    }
    return (a0 + a1) + (a2 + a3);
}

// Symmetric filter of 2N taps over x[0] .. x[2N - 1]: N products of pre-added mirrored pairs.
template <int N> inline double DotSymmetric(const float* pTaps, const float* x)
{
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    int k = 0;
    for (; k + 4 <= N; k += 4)
    {
        a0 += double(pTaps[k]) * (double(x[k]) + double(x[2 * N - 1 - k]));
        a1 += double(pTaps[k + 1]) * (double(x[k + 1]) + double(x[2 * N - 2 - k]));
        a2 += double(pTaps[k + 2]) * (double(x[k + 2]) + double(x[2 * N - 3 - k]));
        a3 += double(pTaps[k + 3]) * (double(x[k + 3]) + double(x[2 * N - 4 - k]));
    }
    for (; k < N; k++)
        a0 += double(pTaps[k]) * (double(x[k]) + double(x[2 * N - 1 - k]));
    return (a0 + a1) + (a2 + a3);
}

// Direction: for the band stages 0 = down, 1 = up; for the polyphase stage 0 = 48 to 44.1 kHz, 1 = 44.1 to
// 48 kHz.
class CSrcStage
{
  public:
    CSrcStage(SRC_STAGE_KIND Kind, ULONG ulDirection) : m_Kind(Kind), m_ulDirection(ulDirection) {}
    ~CSrcStage()
    {
        for (int c = 0; c < 2; c++)
        {
            if (m_apAlloc[c])
                ExFreePoolWithTag(m_apAlloc[c], SRC_CHANNEL_TAG);
        }
    }

    // Input capacity for an output capacity of a frames.
    static ULONG InputCapacity(SRC_STAGE_KIND Kind, ULONG ulDirection, ULONG a)
    {
        ULONGLONG ull;
        switch (Kind)
        {
        case SrcHalfBand:
            ull = ulDirection ? (ULONGLONG(a) / 2 + 2) : (2 * ULONGLONG(a) + 2);
            break;
        case SrcQuarterBand:
            ull = ulDirection ? (ULONGLONG(a) / 4 + 2) : (4 * ULONGLONG(a) + 2);
            break;
        default:
            ull = (ulDirection ? ULONGLONG(a) * 44100 / 48000 : ULONGLONG(a) * 48000 / 44100) + 4;
            break;
        }
        ull = ull / 4 * 4;
        return ull > 0x0FFFFFFF ? 0 : ULONG(ull);
    }

    ULONG History() const { return m_Kind == SrcHalfBand ? 66 : m_Kind == SrcQuarterBand ? 132 : 24; }

    // Allocates both channels' history and input buffers; the stage writes into pOutLeft/pOutRight.
    NTSTATUS Allocate(float* pOutLeft, float* pOutRight, ULONG ulOutCapacity)
    {
        m_apOut[0] = pOutLeft;
        m_apOut[1] = pOutRight;
        m_ulOutCapacity = ulOutCapacity;
        m_ulInCapacity = InputCapacity(m_Kind, m_ulDirection, ulOutCapacity);
        if (!m_ulInCapacity)
            return STATUS_INSUFFICIENT_RESOURCES;
        for (int c = 0; c < 2; c++)
        {
            m_apAlloc[c] = static_cast<float*>(
                ExAllocatePoolWithTag(NonPagedPoolCacheAligned,
                                      (SIZE_T(History()) + m_ulInCapacity) * sizeof(float), SRC_CHANNEL_TAG));
            if (!m_apAlloc[c])
                return STATUS_INSUFFICIENT_RESOURCES;
            m_apIn[c] = m_apAlloc[c] + History();
        }
        Reset();
        return STATUS_SUCCESS;
    }

    void Reset()
    {
        for (int c = 0; c < 2; c++)
        {
            if (m_apAlloc[c])
                RtlZeroMemory(m_apAlloc[c], History() * sizeof(float));
        }
        m_ulIndex = 0;
        m_ulCount = 0;
        m_ulPhase = 0;
    }

    float* Input(int c) const { return m_apIn[c]; }
    ULONG InputCapacity() const { return m_ulInCapacity; }

    // Runs the block of ulFrames input frames; returns the number of output frames written.
    ULONG Run(ULONG ulFrames)
    {
        if (ulFrames > m_ulInCapacity)
            ulFrames = m_ulInCapacity;
        m_ulCount = ulFrames;
        ULONG ulOut = 0;
        ULONG ulIndex = m_ulIndex;
        ULONG ulPhase = m_ulPhase;
        for (int c = 0; c < 2; c++)
        {
            ulIndex = m_ulIndex;
            ulPhase = m_ulPhase;
            ulOut = RunChannel(m_apIn[c], m_apOut[c], ulIndex, ulPhase);
        }
        // A step past the block carries into the next one; a full output plane drops the rest of the block.
        m_ulIndex = ulIndex >= ulFrames ? ulIndex - ulFrames : 0;
        m_ulPhase = ulPhase;
        for (int c = 0; c < 2; c++)
            RtlMoveMemory(m_apAlloc[c], m_apAlloc[c] + ulFrames, History() * sizeof(float));
        return ulOut;
    }

  private:
    ULONG RunChannel(const float* x, float* pOut, ULONG& rulIndex, ULONG& rulPhase) const
    {
        const ULONG n = m_ulCount;
        const ULONG ulCap = m_ulOutCapacity;
        ULONG ulOut = 0;
        ULONG i = rulIndex;
        ULONG ulPhase = rulPhase;
        switch (m_Kind)
        {
        case SrcHalfBand:
            if (m_ulDirection == 0)
            {
                const float* h = g_afCaptureHalfBand;
                for (; i < n && ulOut < ulCap; i += 2)
                {
                    pOut[ulOut++] = float(DotSymmetric<33>(h, x + LONG(i) - 65));
                }
            }
            else
            {
                const float* h = g_afCaptureHalfBand;
                for (; i < n && ulOut + 2 <= ulCap; i++)
                {
                    const float* p = x + i;
                    double adEven[2] = {};
                    double adOdd[2] = {};
                    for (int k = 0; k < 32; k += 2)
                    {
                        adEven[0] += double(h[2 * k]) * double(p[-k]);
                        adOdd[0] += double(h[2 * k + 1]) * double(p[-k]);
                        adEven[1] += double(h[2 * k + 2]) * double(p[-k - 1]);
                        adOdd[1] += double(h[2 * k + 3]) * double(p[-k - 1]);
                    }
                    const double dEven = adEven[0] + adEven[1] + double(h[64]) * double(p[-32]);
                    const double dOdd = adOdd[0] + adOdd[1] + double(h[65]) * double(p[-32]);
                    pOut[ulOut++] = float(2.0 * dEven);
                    pOut[ulOut++] = float(2.0 * dOdd);
                }
            }
            break;
        case SrcQuarterBand:
            if (m_ulDirection == 0)
            {
                const float* t = g_afCaptureQuarterBand;
                for (; i < n && ulOut < ulCap; i += 4)
                {
                    pOut[ulOut++] = float(DotSymmetric<66>(t, x + LONG(i) - 131));
                }
            }
            else
            {
                const float* t = g_afCaptureQuarterBand;
                for (; i < n && ulOut + 4 <= ulCap; i++)
                {
                    const float* p = x + i;
                    double adSum[4] = {};
                    double adSum2[4] = {};
                    for (int k = 0; k < 32; k += 2)
                    {
                        const double dx = p[-k];
                        const double dx2 = p[-k - 1];
                        for (int q = 0; q < 4; q++)
                        {
                            adSum[q] += double(t[4 * k + q]) * dx;
                            adSum2[q] += double(t[4 * k + 4 + q]) * dx2;
                        }
                    }
                    for (int q = 0; q < 4; q++)
                        adSum[q] += adSum2[q] + double(t[128 + q]) * double(p[-32]);
                    for (int q = 0; q < 4; q++)
                        pOut[ulOut++] = float(4.0 * adSum[q]);
                }
            }
            break;
        default:
            if (m_ulDirection == 0)
            {
                while (i < n && ulOut < ulCap)
                {
                    pOut[ulOut++] =
                        float(DotBackward<CAPTURE_48_TO_441_TAPS>(g_afCapture48To441[ulPhase], x + i));
                    ulPhase += 13;
                    i++;
                    if (ulPhase >= 147)
                    {
                        ulPhase -= 147;
                        i++;
                    }
                }
            }
            else
            {
                while (i < n && ulOut < ulCap)
                {
                    pOut[ulOut++] =
                        float(DotBackward<CAPTURE_441_TO_48_TAPS>(g_afCapture441To48[ulPhase], x + i));
                    ulPhase += 147;
                    if (ulPhase > 159)
                    {
                        ulPhase -= 160;
                        i++;
                    }
                }
            }
            break;
        }
        rulIndex = i < n ? n : i; // an early stop (full plane) drops the rest of the block
        rulPhase = ulPhase;
        return ulOut;
    }

    SRC_STAGE_KIND m_Kind;
    ULONG m_ulDirection;
    float* m_apIn[2] = {};
    float* m_apAlloc[2] = {};
    float* m_apOut[2] = {};
    ULONG m_ulInCapacity = 0;
    ULONG m_ulOutCapacity = 0;
    ULONG m_ulIndex = 0;
    ULONG m_ulCount = 0;
    ULONG m_ulPhase = 0;
};

ULONG StageTag(SRC_STAGE_KIND Kind)
{
    return Kind == SrcHalfBand      ? SRC_HALF_BAND_TAG
           : Kind == SrcQuarterBand ? SRC_QUARTER_BAND_TAG
                                    : SRC_48_44_TAG;
}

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
            const SRC_CASCADE& rCascade = g_aCascades[iSource][iDestination];
            float* pOutLeft = m_apOutput[0];
            float* pOutRight = m_apOutput[1];
            ULONG ulOutCapacity = m_ulOutputCapacity;
            for (LONG s = LONG(rCascade.ulStages) - 1; s >= 0; s--)
            {
                const SRC_CASCADE_STEP& rStep = rCascade.aStep[s];
                CSrcStage* pStage = PcNewPoolObject<CSrcStage>(NonPagedPool, StageTag(rStep.Kind), rStep.Kind,
                                                               rStep.ulDirection);
                if (!pStage)
                    return STATUS_INSUFFICIENT_RESOURCES;
                m_apStages[s] = pStage;
                NTSTATUS status = pStage->Allocate(pOutLeft, pOutRight, ulOutCapacity);
                if (!NT_SUCCESS(status))
                    return status;
                pOutLeft = pStage->Input(0);
                pOutRight = pStage->Input(1);
                ulOutCapacity = pStage->InputCapacity();
            }
            m_ulStages = rCascade.ulStages;
            if (m_ulStages)
            {
                m_apInput[0] = pOutLeft;
                m_apInput[1] = pOutRight;
                m_ulInputCapacity = ulOutCapacity;
            }
        }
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
            if (!m_ulStages || (ulSourceBits != 16 && ulSourceBits != 32))
                return STATUS_SUCCESS;
            ULONG ulFirst = 0;
            if (ulFrames > m_ulInputCapacity)
            {
                ulFirst = ulFrames - m_ulInputCapacity;
                ulFrames = m_ulInputCapacity;
            }
            ToFloat(pBuffer, ulFirst, ulFrames, ulSourceBits);
            ULONG ulOut = ulFrames;
            for (ULONG s = 0; s < m_ulStages; s++)
                ulOut = m_apStages[s]->Run(ulOut);
            if (!WriteFloat(Writer, ulOut, ulDestBits))
                return STATUS_SUCCESS;
        }
        WriteNoFence(reinterpret_cast<volatile LONG*>(&m_pRing->ulWriteOffset), LONG(Writer.Offset()));
        return STATUS_SUCCESS;
    }

    NTSTATUS Reset() override
    {
        for (ULONG s = 0; s < 2; s++)
        {
            if (m_apStages[s])
                m_apStages[s]->Reset();
        }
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

    void ToFloat(PVOID pBuffer, ULONG ulFirst, ULONG ulFrames, ULONG ulSourceBits)
    {
        float* pLeft = m_apInput[0];
        float* pRight = m_apInput[1];
        if (ulSourceBits == 16)
        {
            const SHORT* p = static_cast<const SHORT*>(pBuffer) + 2 * SIZE_T(ulFirst);
            for (ULONG i = 0; i < ulFrames; i++)
            {
                pLeft[i] = float(p[2 * i]) * (1.0f / 32768.0f);
                pRight[i] = float(p[2 * i + 1]) * (1.0f / 32768.0f);
            }
        }
        else
        {
            const LONG* p = static_cast<const LONG*>(pBuffer) + 2 * SIZE_T(ulFirst);
            for (ULONG i = 0; i < ulFrames; i++)
            {
                pLeft[i] = float(p[2 * i]) * (1.0f / 2147483648.0f);
                pRight[i] = float(p[2 * i + 1]) * (1.0f / 2147483648.0f);
            }
        }
    }

    bool WriteFloat(CRingWriter& rWriter, ULONG ulFrames, ULONG ulDestBits) const
    {
        const float* pLeft = m_apOutput[0];
        const float* pRight = m_apOutput[1];
        switch (ulDestBits)
        {
        case 16:
            for (ULONG i = 0; i < ulFrames; i++)
                rWriter.WriteFrame<2>(ULONG(FloatToFixed(pLeft[i], 32768.0, 32767, -32768)),
                                      ULONG(FloatToFixed(pRight[i], 32768.0, 32767, -32768)));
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

    void DestroyStages()
    {
        for (ULONG s = 0; s < 2; s++)
        {
            PcDeletePoolObject(m_apStages[s]);
            m_apStages[s] = NULL;
        }
        m_ulStages = 0;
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
    CSrcStage* m_apStages[2] = {};
    ULONG m_ulStages = 0;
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
