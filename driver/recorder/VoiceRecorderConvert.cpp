// The voice recorders' converters: stereo and mono at 48000 Hz, and 48000 <-> 8000 Hz through one 72-tap
// linear-phase low-pass (decimation by six, or six polyphase branches of 12 taps).
#include "VoiceRecorderConvert.h"

#include "FloatScope.h"

namespace
{

// C[35 + n] for n = 0..35; C[35 - n] = C[35 + n], C[71] = 0.
constexpr float kHalf[36] = {
    0.166666672f, 0.158864975f,     0.136829972f,     0.104373701f,     0.066929169f,     0.0304064658f,
    0.0f,         -0.020776825f,    -0.0306213666f,   -0.030445246f,    -0.0228949208f,   -0.0115468297f,
    0.0f,         0.00890791323f,   0.0135903833f,    0.0138303153f,    0.010552817f,     0.0053625186f,
    0.0f,         -0.0041305637f,   -0.00625330815f,  -0.00628894893f,  -0.00472381711f,  -0.00235403236f,
    0.0f,         0.00172329415f,   0.00252713892f,   0.00244992622f,   0.00176403834f,   0.000837195956f,
    0.0f,         -0.000541754649f, -0.000733814435f, -0.000645864115f, -0.000412017223f, -0.000166934857f,
};

// The whole 72-tap filter, unfolded at compile time from its stored half, so the driver needs no
// start-up code to fill it.
struct FilterTable
{
    float C[RECORDER_FILTER_TAPS];
    // Centre tap C[35] comes from kHalf[0]; each further entry lands on both sides of it, so
    // kHalf[1] fills C[36] and C[34], and kHalf[35] fills C[70] and C[0]. That symmetry makes the
    // phase linear, with a delay of 35 samples at 48000 Hz.
    constexpr FilterTable() : C{}
    {
        for (int n = 0; n < 36; n++)
        {
            C[35 + n] = kHalf[n];
            C[35 - n] = kHalf[n];
        }
        // 71 taps are symmetric; the zero pads them to 72, which divides into six branches of 12
        // for Interpolate.
        C[71] = 0.0f;
    }
};
constexpr FilterTable kFilter;

// Clamps before the cast, because converting a float outside the range of SHORT is undefined. In
// range the cast drops the fraction towards zero: 1.9 gives 1 and -1.9 gives -1.
SHORT ToSample(float x)
{
    if (x >= 32767.0f)
        return 32767;
    if (x <= -32768.0f)
        return -32768;
    return SHORT(x);
}

// The integer counterpart of ToSample. A mean of two 16-bit samples already fits, so the clamp
// changes only wider values.
SHORT Limit(LONG x)
{
    return SHORT(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

enum class Query
{
    Convert,
    Size,
    Fault
};

// Sorts a call by its null pointers. The counts are tested first because even a size query reads
// one and writes the other; after that, two null buffers ask for a size and a single null buffer
// is a fault.
Query Classify(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination, PULONG pulDestinationBytes)
{
    if (!pulSourceBytes || !pulDestinationBytes)
        return Query::Fault;
    if (!pSource && !pDestination)
        return Query::Size;
    if (!pSource || !pDestination)
        return Query::Fault;
    return Query::Convert;
}

// Whole blocks that the source holds and the destination takes.
ULONG Blocks(ULONG ulSource, ULONG ulIn, ULONG ulDestination, ULONG ulOut)
{
    // Both divisions round down, so a partial block on either side stays unconverted. With 100
    // source bytes in blocks of 24 and room for 10 bytes in blocks of 4, the answer is min(4, 2) =
    // 2.
    const ULONG a = ulSource / ulIn, b = ulDestination / ulOut;
    return a < b ? a : b;
}

// An expanding conversion in place: the source moves to the end of the destination first, so each output
// block is written only over input already read.
const UCHAR* PlaceSource(PVOID pSource, ULONG ulSourceBytes, PVOID pDestination, ULONG ulDestinationBytes)
{
    PUCHAR s = static_cast<PUCHAR>(pSource), d = static_cast<PUCHAR>(pDestination);
    if (s + ulSourceBytes <= d || d + ulDestinationBytes <= s)
        return s;
    // Needs a destination at least as large as the source. Two mono samples (4 bytes) growing to
    // 48 bytes move to offsets 44 to 47: the first block writes 0 to 23, and the second reads its
    // sample at 46 before writing 24 to 47. The original source bytes are lost.
    PUCHAR pTail = d + ulDestinationBytes - ulSourceBytes;
    RtlMoveMemory(pTail, s, ulSourceBytes);
    return pTail;
}

// Copies bytes instead of dereferencing a SHORT pointer, so p needs no alignment.
SHORT Load16(const UCHAR* p)
{
    SHORT v;
    RtlCopyMemory(&v, p, sizeof(v));
    return v;
}

void Store16(PUCHAR p, SHORT v)
{
    RtlCopyMemory(p, &v, sizeof(v));
}

// What every converter does around its blocks: a fault, a size query (SourceFor answers the source bytes
// of the destination bytes), or a conversion of the whole blocks of ulIn source and ulOut destination bytes
// by Convert(blocks), after which the bytes used and made are reported unless it failed.
template <class Q, class C>
NTSTATUS Frame(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination, PULONG pulDestinationBytes,
               ULONG ulIn, ULONG ulOut, Q SourceFor, C Convert)
{
    // A size query returns here, before Convert runs, so the histories may be null for it and the
    // destination count stays as it was.
    switch (Classify(pSource, pulSourceBytes, pDestination, pulDestinationBytes))
    {
    case Query::Fault:
        return STATUS_UNSUCCESSFUL;
    case Query::Size:
        *pulSourceBytes = SourceFor(*pulDestinationBytes);
        return STATUS_SUCCESS;
    case Query::Convert:
        break;
    }
    // Zero blocks is no error: the call succeeds and reports 0 bytes used and made.
    const ULONG ulBlocks = Blocks(*pulSourceBytes, ulIn, *pulDestinationBytes, ulOut);
    const NTSTATUS ntStatus = Convert(ulBlocks);
    // On failure both counts keep the caller's values, so they must not be read as bytes
    // converted.
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    *pulSourceBytes = ulBlocks * ulIn;
    *pulDestinationBytes = ulBlocks * ulOut;
    return STATUS_SUCCESS;
}

// A filtered conversion: Filter(L, R, index) runs on the two histories inside a floating-point save and
// leaves the index of the newest entry.
template <class F> NTSTATUS Filtered(float* apfHistory[2], PULONG pulHistoryIndex, F Filter)
{
    // Only the filtering converters come through here, so only they need both rings and the index.
    if (!apfHistory || !apfHistory[0] || !apfHistory[1] || !pulHistoryIndex)
        return STATUS_UNSUCCESSFUL;
    // The scope has to live until Filter returns, since all the float arithmetic happens there. If
    // the save fails, neither the rings nor the index nor the buffers have been touched.
    CFloatSaveScope Fp;
    if (!Fp.Saved())
        return STATUS_UNSUCCESSFUL;
    *pulHistoryIndex = Filter(apfHistory[0], apfHistory[1], *pulHistoryIndex & 0xFF);
    return STATUS_SUCCESS;
}

// 48000 -> 8000 Hz: six input frames (4 bytes each) per output frame; bMono writes the mean of both sums.
NTSTATUS Decimate(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination, PULONG pulDestinationBytes,
                  float* apfHistory[2], PULONG pulHistoryIndex, BOOLEAN bMono)
{
    // The size query inverts the block ratio: 160 bytes of mono output need 160 * 12 = 1920 source
    // bytes, and 160 of stereo need 960. Converting in place works going forwards, because each
    // block reads its 24 bytes before writing at most 4 at or below them.
    return Frame(
        pSource, pulSourceBytes, pDestination, pulDestinationBytes, 24, bMono ? 2 : 4,
        [bMono](ULONG ulDestination) { return ulDestination * (bMono ? 12 : 6); },
        [&](ULONG ulBlocks) {
            return Filtered(apfHistory, pulHistoryIndex, [&](float* L, float* R, ULONG ulIndex) {
                const UCHAR* s = static_cast<const UCHAR*>(pSource);
                PUCHAR d = static_cast<PUCHAR>(pDestination);
                for (ULONG b = 0; b < ulBlocks; b++)
                {
                    // All six frames enter the rings before the sum, though only one output frame
                    // is computed from them. The rings outlive the call, so the next buffer of the
                    // same stream continues without a seam if it gets the same rings and index.
                    for (ULONG f = 0; f < 6; f++, s += 4)
                    {
                        ulIndex = (ulIndex + 1) & 0xFF;
                        L[ulIndex] = float(Load16(s));
                        R[ulIndex] = float(Load16(s + 2));
                    }
                    float fLeft = 0.0f, fRight = 0.0f;
                    for (ULONG k = 0; k < RECORDER_FILTER_TAPS; k++)
                    {
                        // k = 0 is the newest frame. The unsigned subtraction may wrap, and the
                        // mask brings it back into the ring: index 3 with k = 5 gives 254. The 256
                        // entries exceed the 72 taps, so no needed frame has been overwritten.
                        const ULONG h = (ulIndex - k) & 0xFF;
                        fLeft += kFilter.C[k] * L[h];
                        fRight += kFilter.C[k] * R[h];
                    }
                    if (bMono)
                    {
                        // The mean is taken before the clamp, so one loud side is not cut first:
                        // sums of 40000 and 20000 give 30000, where clamping each first would give
                        // 26383.
                        Store16(d, ToSample((fLeft + fRight) * 0.5f));
                        d += 2;
                    }
                    else
                    {
                        Store16(d, ToSample(fLeft));
                        Store16(d + 2, ToSample(fRight));
                        d += 4;
                    }
                }
                return ulIndex;
            });
        });
}

// 8000 -> 48000 Hz: one input frame (4 bytes, or 2 for mono) gives six stereo frames (24 bytes).
NTSTATUS Interpolate(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination, PULONG pulDestinationBytes,
                     float* apfHistory[2], PULONG pulHistoryIndex, BOOLEAN bMono)
{
    const ULONG ulIn = bMono ? 2 : 4;
    // The size query counts whole output blocks only: 100 destination bytes hold four blocks of
    // 24, which need 8 source bytes for mono or 16 for stereo.
    return Frame(
        pSource, pulSourceBytes, pDestination, pulDestinationBytes, ulIn, 24,
        [ulIn](ULONG ulDestination) { return ulDestination / 24 * ulIn; },
        [&](ULONG ulBlocks) {
            return Filtered(apfHistory, pulHistoryIndex, [&](float* L, float* R, ULONG ulIndex) {
                // Runs after the checks in Filtered, so a call that fails there leaves the source
                // where it was.
                const UCHAR* s = PlaceSource(pSource, ulBlocks * ulIn, pDestination, ulBlocks * 24);
                PUCHAR d = static_cast<PUCHAR>(pDestination);
                for (ULONG b = 0; b < ulBlocks; b++, s += ulIn)
                {
                    ulIndex = (ulIndex + 1) & 0xFF;
                    L[ulIndex] = float(Load16(s));
                    // Mono input clears the right ring entry, so no older right sample stays in
                    // the window; the output takes its right channel from the left sum.
                    R[ulIndex] = bMono ? 0.0f : float(Load16(s + 2));
                    // Equals putting five zeros between input frames and running all 72 taps: for
                    // output j only the taps j + 6k meet a real sample. For j = 5 those are C[5],
                    // C[11] and so on, all zero but C[35], so that frame repeats the input of five
                    // frames earlier, apart from rounding.
                    for (ULONG j = 0; j < 6; j++, d += 4)
                    {
                        float fLeft = 0.0f, fRight = 0.0f;
                        for (ULONG k = 0; k < 12; k++)
                        {
                            const ULONG h = (ulIndex - k) & 0xFF;
                            fLeft += kFilter.C[j + 6 * k] * L[h];
                            fRight += kFilter.C[j + 6 * k] * R[h];
                        }
                        // Each branch holds about a sixth of the filter's total gain of 1, so the
                        // factor 6 restores the level.
                        const SHORT sLeft = ToSample(6.0f * fLeft);
                        Store16(d, sLeft);
                        Store16(d + 2, bMono ? sLeft : ToSample(6.0f * fRight));
                    }
                }
                return ulIndex;
            });
        });
}

} // namespace

// An array cannot be initialised from another array, so each tap is named singly; as constant
// expressions they too are fixed at compile time.
const float g_afRecorderFilter[RECORDER_FILTER_TAPS] = {
#define HV_TAP(i) kFilter.C[i]
    HV_TAP(0),  HV_TAP(1),  HV_TAP(2),  HV_TAP(3),  HV_TAP(4),  HV_TAP(5),  HV_TAP(6),  HV_TAP(7),
    HV_TAP(8),  HV_TAP(9),  HV_TAP(10), HV_TAP(11), HV_TAP(12), HV_TAP(13), HV_TAP(14), HV_TAP(15),
    HV_TAP(16), HV_TAP(17), HV_TAP(18), HV_TAP(19), HV_TAP(20), HV_TAP(21), HV_TAP(22), HV_TAP(23),
    HV_TAP(24), HV_TAP(25), HV_TAP(26), HV_TAP(27), HV_TAP(28), HV_TAP(29), HV_TAP(30), HV_TAP(31),
    HV_TAP(32), HV_TAP(33), HV_TAP(34), HV_TAP(35), HV_TAP(36), HV_TAP(37), HV_TAP(38), HV_TAP(39),
    HV_TAP(40), HV_TAP(41), HV_TAP(42), HV_TAP(43), HV_TAP(44), HV_TAP(45), HV_TAP(46), HV_TAP(47),
    HV_TAP(48), HV_TAP(49), HV_TAP(50), HV_TAP(51), HV_TAP(52), HV_TAP(53), HV_TAP(54), HV_TAP(55),
    HV_TAP(56), HV_TAP(57), HV_TAP(58), HV_TAP(59), HV_TAP(60), HV_TAP(61), HV_TAP(62), HV_TAP(63),
    HV_TAP(64), HV_TAP(65), HV_TAP(66), HV_TAP(67), HV_TAP(68), HV_TAP(69), HV_TAP(70), HV_TAP(71),
#undef HV_TAP
};

// Integer only, so it ignores the histories. The sum is formed in LONG because two samples can
// exceed 16 bits, and the shift rounds down: -3 and 0 give -2. Going forwards is right in place,
// as output offset 2i never passes input offset 4i.
NTSTATUS ConvertStereoToMono(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination,
                             PULONG pulDestinationBytes, float* apfHistory[2], PULONG pulHistoryIndex)
{
    UNREFERENCED_PARAMETER(apfHistory);
    UNREFERENCED_PARAMETER(pulHistoryIndex);
    return Frame(
        pSource, pulSourceBytes, pDestination, pulDestinationBytes, 4, 2,
        [](ULONG ulDestination) { return 2 * ulDestination; },
        [&](ULONG ulBlocks) {
            const UCHAR* s = static_cast<const UCHAR*>(pSource);
            PUCHAR d = static_cast<PUCHAR>(pDestination);
            for (ULONG i = 0; i < ulBlocks; i++)
                Store16(d + 2 * i, Limit((LONG(Load16(s + 4 * i)) + LONG(Load16(s + 4 * i + 2))) >> 1));
            return STATUS_SUCCESS;
        });
}

NTSTATUS ConvertMonoToStereo(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination,
                             PULONG pulDestinationBytes, float* apfHistory[2], PULONG pulHistoryIndex)
{
    UNREFERENCED_PARAMETER(apfHistory);
    UNREFERENCED_PARAMETER(pulHistoryIndex);
    return Frame(
        pSource, pulSourceBytes, pDestination, pulDestinationBytes, 2, 4,
        [](ULONG ulDestination) { return ulDestination / 2; },
        [&](ULONG ulBlocks) {
            const UCHAR* s = static_cast<const UCHAR*>(pSource);
            PUCHAR d = static_cast<PUCHAR>(pDestination);
            // From the end backwards, so that it works in place.
            for (ULONG i = ulBlocks; i-- > 0;)
            {
                // Read before either store, because for i = 0 in place the first store lands on
                // this very sample. For larger i the stores begin at 4i, past the input still
                // unread, which ends at 2i.
                const SHORT v = Load16(s + 2 * i);
                Store16(d + 4 * i, v);
                Store16(d + 4 * i + 2, v);
            }
            return STATUS_SUCCESS;
        });
}

// 1920 bytes, 10 ms of the stream, become 320.
NTSTATUS Convert48kTo8kStereo(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination,
                              PULONG pulDestinationBytes, float* apfHistory[2], PULONG pulHistoryIndex)
{
    return Decimate(pSource, pulSourceBytes, pDestination, pulDestinationBytes, apfHistory, pulHistoryIndex,
                    FALSE);
}

// 1920 bytes of the stream become 160, one sample per six stereo frames.
NTSTATUS Convert48kTo8kMono(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination,
                            PULONG pulDestinationBytes, float* apfHistory[2], PULONG pulHistoryIndex)
{
    return Decimate(pSource, pulSourceBytes, pDestination, pulDestinationBytes, apfHistory, pulHistoryIndex,
                    TRUE);
}

// 320 bytes become 1920. In place, the buffer must have room for the full output, not just the
// input.
NTSTATUS Convert8kTo48kStereo(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination,
                              PULONG pulDestinationBytes, float* apfHistory[2], PULONG pulHistoryIndex)
{
    return Interpolate(pSource, pulSourceBytes, pDestination, pulDestinationBytes, apfHistory,
                       pulHistoryIndex, FALSE);
}

// 160 bytes become 1920, a twelvefold growth, with both output channels equal.
NTSTATUS Convert8kTo48kMonoToStereo(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination,
                                    PULONG pulDestinationBytes, float* apfHistory[2], PULONG pulHistoryIndex)
{
    return Interpolate(pSource, pulSourceBytes, pDestination, pulDestinationBytes, apfHistory,
                       pulHistoryIndex, TRUE);
}
