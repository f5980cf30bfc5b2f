// Generic kernels of the capture converter's stages: double-precision sums, four independent sums where the
// additions of one sum would otherwise wait on each other. And the selection of the installed column.
#include "CaptureSrcKernels.h"

#include <atomic>

#include "CaptureFilterTables.h"
#include "CaptureSampleIo.h"
#include "CpuIdentification.h"

namespace
{
// x points at the newest input; tap k weighs x[-k].
template <int N> inline double DotBackward(const float* pTaps, const float* x)
{
    static_assert(N % 4 == 0, "four sums");
    // Tap k goes to sum k mod 4. The caller must have N - 1 valid inputs before x, since the last
    // product reads x[-(N - 1)].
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
    // With N = 33 this loop covers k = 0 .. 31 and the next one adds k = 32, which pairs x[32]
    // with x[33]. With N = 66 it leaves k = 64 and 65.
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

// Output j starts at x[2j] and spans 66 inputs, so ulCount outputs (at least one) read 2 ulCount +
// 64 inputs of each channel. The planes must hold that look-ahead; nothing is checked here.
void HalfBandDown(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    for (int c = 0; c < 2; c++)
    {
        const float* x = apx[c];
        float* pOut = apOut[c];
        for (ULONG j = 0; j < ulCount; j++)
            pOut[j] = float(DotSymmetric<33>(g_afCaptureHalfBand, x + 2 * SIZE_T(j)));
    }
}

// Works as HalfBandDown does, with 132 taps and a step of four: ulCount outputs (at least one)
// read 4 ulCount + 128 inputs of each channel.
void QuarterBandDown(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    for (int c = 0; c < 2; c++)
    {
        const float* x = apx[c];
        float* pOut = apOut[c];
        for (ULONG j = 0; j < ulCount; j++)
            pOut[j] = float(DotSymmetric<66>(g_afCaptureQuarterBand, x + 4 * SIZE_T(j)));
    }
}

// Two polyphase branches of 33 taps: h[2k] and h[2k + 1] weigh x[m - k].
void HalfBandUp(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    const float* h = g_afCaptureHalfBand;
    for (int c = 0; c < 2; c++)
    {
        float* pOut = apOut[c];
        for (ULONG m = 0; m < ulCount; m++)
        {
            const float* p = apx[c] + m;
            // Even and odd k keep separate sums in both branches, so consecutive additions do not
            // wait on each other.
            double adEven[2] = {};
            double adOdd[2] = {};
            for (int k = 0; k < 32; k += 2)
            {
                adEven[0] += double(h[2 * k]) * double(p[-k]);
                adOdd[0] += double(h[2 * k + 1]) * double(p[-k]);
                adEven[1] += double(h[2 * k + 2]) * double(p[-k - 1]);
                adOdd[1] += double(h[2 * k + 3]) * double(p[-k - 1]);
            }
            // The loop pairs up k = 0 .. 31; the 33rd tap of each branch, k = 32, is left over and
            // is added here. It reaches back to p[-32], so 32 earlier inputs must lie before the
            // plane pointer.
            const double dEven = adEven[0] + adEven[1] + double(h[64]) * double(p[-32]);
            const double dOdd = adOdd[0] + adOdd[1] + double(h[65]) * double(p[-32]);
            // HalfBandDown uses the same taps unscaled, but an output here sums only half of them,
            // so the factor 2 makes up the level.
            pOut[2 * m] = float(2.0 * dEven);
            pOut[2 * m + 1] = float(2.0 * dOdd);
        }
    }
}

// Four polyphase branches of 33 taps: t[4k + q] weighs x[m - k] for output phase q.
void QuarterBandUp(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    const float* t = g_afCaptureQuarterBand;
    for (int c = 0; c < 2; c++)
    {
        float* pOut = apOut[c];
        for (ULONG m = 0; m < ulCount; m++)
        {
            const float* p = apx[c] + m;
            double adSum[4] = {};
            double adSum2[4] = {};
            for (int k = 0; k < 32; k += 2)
            {
                const double dx = p[-k];
                const double dx2 = p[-k - 1];
                for (int q = 0; q < 4; q++)
                {
                    // adSum takes the even k and adSum2 the odd k. At k = 30 the second line reads
                    // t[124 + q], which leaves t[128 + q] for the step after the loop.
                    adSum[q] += double(t[4 * k + q]) * dx;
                    adSum2[q] += double(t[4 * k + 4 + q]) * dx2;
                }
            }
            for (int q = 0; q < 4; q++)
                adSum[q] += adSum2[q] + double(t[128 + q]) * double(p[-32]);
            // An output sums one tap in four of the table, hence the factor 4 where HalfBandUp has
            // 2.
            for (int q = 0; q < 4; q++)
                pOut[4 * m + q] = float(4.0 * adSum[q]);
        }
    }
}

// 147 outputs for 160 inputs: the phase steps by 13 and an extra input is skipped when it wraps.
ULONG Rate48To441(const float* const apx[2], float* const apOut[2], ULONG ulCapacity, ULONG ulCount,
                  ULONG* pulIndex, ULONG* pulPhase)
{
    ULONG ulOut = 0;
    ULONG i = *pulIndex;
    ULONG ulPhase = *pulPhase;
    // Either limit can end the loop, and index and phase are written back so that the next call
    // resumes at the following output. The index can end one past ulCount: from index ulCount - 1
    // and phase 140, the phase wraps to 6 and the index becomes ulCount + 1. The caller has to
    // carry that excess over.
    while (i < ulCount && ulOut < ulCapacity)
    {
        const float* pRow = g_afCapture48To441[ulPhase];
        apOut[0][ulOut] = float(DotBackward<CAPTURE_48_TO_441_TAPS>(pRow, apx[0] + i));
        apOut[1][ulOut] = float(DotBackward<CAPTURE_48_TO_441_TAPS>(pRow, apx[1] + i));
        ulOut++;
        // From phase 0 the twelfth output uses phase 143; the step to 156 wraps to 9 and moves the
        // index from 11 to 13.
        ulPhase += 13;
        i++;
        if (ulPhase >= 147)
        {
            ulPhase -= 147;
            i++;
        }
    }
    *pulIndex = i;
    *pulPhase = ulPhase;
    return ulOut;
}

// 160 outputs for 147 inputs: the phase steps by 147 and the index by one when it wraps.
ULONG Rate441To48(const float* const apx[2], float* const apOut[2], ULONG ulCapacity, ULONG ulCount,
                  ULONG* pulIndex, ULONG* pulPhase)
{
    ULONG ulOut = 0;
    ULONG i = *pulIndex;
    ULONG ulPhase = *pulPhase;
    while (i < ulCount && ulOut < ulCapacity)
    {
        const float* pRow = g_afCapture441To48[ulPhase];
        apOut[0][ulOut] = float(DotBackward<CAPTURE_441_TO_48_TAPS>(pRow, apx[0] + i));
        apOut[1][ulOut] = float(DotBackward<CAPTURE_441_TO_48_TAPS>(pRow, apx[1] + i));
        ulOut++;
        ulPhase += 147;
        // The phase stays in 0 .. 159, the rows of the table, if it starts there: the largest sum,
        // 159 + 147 = 306, needs one subtraction. Without a wrap the index stays, so from phase 0
        // the first two outputs weigh the same inputs, with rows 0 and 147.
        if (ulPhase > 159)
        {
            ulPhase -= 160;
            i++;
        }
    }
    *pulIndex = i;
    *pulPhase = ulPhase;
    return ulOut;
}

inline SHORT FloatTo16(float x)
{
    // The product is exact in double, so the only rounding is the one to the sample: 0.5 gives
    // 16384, while 1.0 gives 32768 and is limited to 32767.
    return CaptureRoundToSample<SHORT>(double(x) * 32768.0);
}

// Starts at the generic column, so a reader that comes before the first selection still gets a
// valid pointer.
std::atomic<const CAPTURE_SRC_KERNELS*> g_pCaptureSrcKernels{&g_CaptureSrcKernelsGeneric};
} // namespace

// The order must match the fields of the structure. Several neighbours share a function type, such
// as the two rate converters, so a swapped pair would still compile.
const CAPTURE_SRC_KERNELS g_CaptureSrcKernelsGeneric = {HalfBandDown,
                                                        HalfBandUp,
                                                        QuarterBandDown,
                                                        QuarterBandUp,
                                                        Rate48To441,
                                                        Rate441To48,
                                                        CaptureToPlanes16Generic,
                                                        CaptureToPlanes32Generic,
                                                        CaptureFromPlanes16Generic};

void CaptureToPlanes16Generic(const SHORT* pSource, float* pLeft, float* pRight, ULONG ulFrames)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        // Exact, as 16 bits fit a float's 24-bit significand and the scale is a power of two:
        // -32768 gives -1.0.
        pLeft[i] = float(pSource[2 * i]) * (1.0f / 32768.0f);
        pRight[i] = float(pSource[2 * i + 1]) * (1.0f / 32768.0f);
    }
}

void CaptureToPlanes32Generic(const LONG* pSource, float* pLeft, float* pRight, ULONG ulFrames)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        // The conversion to float rounds to 24 significant bits, so 2147483647 becomes 2^31 and
        // gives exactly 1.0.
        pLeft[i] = float(pSource[2 * i]) * (1.0f / 2147483648.0f);
        pRight[i] = float(pSource[2 * i + 1]) * (1.0f / 2147483648.0f);
    }
}

void CaptureFromPlanes16Generic(const float* pLeft, const float* pRight, UCHAR* pDest, ULONG ulFrames)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        // The frame is built in an aligned local and copied as four bytes, left sample first,
        // because pDest may not be aligned for SHORT.
        const SHORT as[2] = {FloatTo16(pLeft[i]), FloatTo16(pRight[i])};
        RtlCopyMemory(pDest + 4 * SIZE_T(i), as, sizeof(as));
    }
}

// Gives other files access to the kernel above, which is local to this one. A caller that passes
// advanced pointers for a tail must still have the 32 inputs before them in place, because the
// filter reads backward.
void CaptureHalfBandUpGeneric(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    HalfBandUp(apx, apOut, ulCount);
}

void CaptureQuarterBandUpGeneric(const float* const apx[2], float* const apOut[2], ULONG ulCount)
{
    QuarterBandUp(apx, apOut, ulCount);
}

void SelectCaptureSrcKernels()
{
    // The choice only moves up from the generic column, which stays in force when CPUID or SSE2 is
    // absent.
    const CAPTURE_SRC_KERNELS* pKernels = &g_CaptureSrcKernelsGeneric;
    if (HasCpuid())
    {
        CPU_IDENTIFICATION Id;
        IdentifyCpu(&Id);
        if ((Id.ulFeatures & CPU_FEATURE_SSE2) != 0)
        {
            const unsigned int ulVector = GetCpuVectorExtensions();
            // Both bits must be set: a processor with AVX2 but no FMA gets the SSE2 column.
            pKernels = (ulVector & (CPU_VECTOR_AVX2 | CPU_VECTOR_FMA)) == (CPU_VECTOR_AVX2 | CPU_VECTOR_FMA)
                           ? &g_CaptureSrcKernelsAvx2
                           : &g_CaptureSrcKernelsSse2;
        }
    }
    // Relaxed order is enough, since the pointer leads to constant tables and publishes no other
    // data.
    g_pCaptureSrcKernels.store(pKernels, std::memory_order_relaxed);
}

const CAPTURE_SRC_KERNELS* CaptureSrcKernels()
{
    // Two calls can return different columns if a selection runs between them; a caller that needs
    // one column throughout keeps the pointer.
    return g_pCaptureSrcKernels.load(std::memory_order_relaxed);
}
