/*
 * Turns planar float samples, scaled so that 32768 is full scale, into interleaved PCM.
 * WritePcmScalar converts one sample at a time. WritePcmVector sends 16-bit stereo and 16-bit
 * eight-channel audio straight to the destination in groups of frames; the frames these leave
 * over, and other layouts, are interleaved into the caller's scratch and converted in groups of
 * samples, with StoreScalar finishing the last few. Both writers leave the destination untouched
 * when PcmSampleBytes gives 0 for the format. Nothing is kept between calls.
 */
#include "PcmWriter.h"

#include "MixerAvx2.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>

ULONG PcmSampleBytes(ULONG ulFormat)
{
    switch (ulFormat)
    {
    case PCM_FORMAT_INT16:
        return 2;
    case PCM_FORMAT_INT24_IN_32:
    case PCM_FORMAT_INT24_LOW_32:
    case PCM_FORMAT_FLOAT32:
        return 4;
    default:
        return 0;
    }
}

// The limits are tested before the cast because converting an out-of-range float to SHORT is
// undefined. Ties go away from zero: 2.5 gives 3 and -2.5 gives -3, whereas PackFloatToInt16 gives
// 2 and -2 under nearest-even rounding.
SHORT PcmToInt16(float x)
{
    if (x >= 32767.0f)
    {
        return 32767;
    }
    if (x <= -32768.0f)
    {
        return -32768;
    }
    // NaN fails both limit comparisons above, so it has to be caught here before it reaches the
    // cast.
    if (x != x)
    {
        return 0;
    }
    // Half away from zero: the sum is past zero on the sample's side, so truncation is floor or ceiling.
    return static_cast<SHORT>(x >= 0.0f ? x + 0.5f : x - 0.5f);
}

LONG PcmToInt24(float x)
{
    // The input is in 16-bit units, so 256 adds the eight extra bits: 1.5 becomes 384. Both limits
    // below fit a float exactly, so the clamp itself adds no rounding error.
    float s = x * 256.0f;
    if (s >= 8388607.0f)
    {
        return 8388607;
    }
    if (s <= -8388608.0f)
    {
        return -8388608;
    }
    if (s != s)
    {
        return 0;
    }
    // Rounds in the current mode, by default ties to even: 2.5 gives 2, as the vector conversion
    // does, unlike the half-away rule of PcmToInt16.
    return static_cast<LONG>(nearbyintf(s));
}

LONG PcmToInt24In32(float x)
{
    // The shift is done unsigned so that negative values keep their bit pattern without a signed
    // left shift: -1 becomes 0xFFFFFF00. The low eight bits are always zero.
    return static_cast<LONG>(static_cast<ULONG>(PcmToInt24(x)) << 8);
}

float PcmToFloat32(float x)
{
    float f = x / 32768.0f;
    if (f > 1.0f)
    {
        return 1.0f;
    }
    if (f < -1.0f)
    {
        return -1.0f;
    }
    // NaN passes both limit tests unchanged and becomes silence here.
    return f != f ? 0.0f : f;
}

namespace
{
void StoreScalar(ULONG ulFormat, float x, PUCHAR p)
{
    switch (ulFormat)
    {
    case PCM_FORMAT_INT16: {
        SHORT s = PcmToInt16(x);
        // memcpy lets the sample land at any byte address, so the destination needs no alignment.
        memcpy(p, &s, sizeof(s));
        break;
    }
    case PCM_FORMAT_INT24_IN_32: {
        LONG l = PcmToInt24In32(x);
        memcpy(p, &l, sizeof(l));
        break;
    }
    case PCM_FORMAT_INT24_LOW_32: {
        LONG l = PcmToInt24(x);
        memcpy(p, &l, sizeof(l));
        break;
    }
    case PCM_FORMAT_FLOAT32: {
        float f = PcmToFloat32(x);
        memcpy(p, &f, sizeof(f));
        break;
    }
    default:
        break;
    }
}
} // namespace

void WritePcmScalar(ULONG ulFormat, float* const* ppPlanes, const ULONG* pulResolved, ULONG ulChannels,
                    ULONG ulFirstFrame, ULONG ulFrames, PVOID pDestination)
{
    ULONG ulBytes = PcmSampleBytes(ulFormat);
    if (ulBytes == 0)
    {
        return;
    }
    if (ulFormat == PCM_FORMAT_INT16)
    {
        PUCHAR p = static_cast<PUCHAR>(pDestination);
        for (ULONG f = 0; f < ulFrames; f++)
        {
            // p runs on across both loops, which is what interleaves the frames. pulResolved may
            // name one plane for several channels, since planes are only read.
            for (ULONG c = 0; c < ulChannels; c++, p += sizeof(SHORT))
            {
                SHORT s = PcmToInt16(ppPlanes[pulResolved[c]][ulFirstFrame + f]);
                memcpy(p, &s, sizeof(s));
            }
        }
        return;
    }
    PUCHAR p = static_cast<PUCHAR>(pDestination);
    for (ULONG f = 0; f < ulFrames; f++)
    {
        for (ULONG c = 0; c < ulChannels; c++, p += ulBytes)
        {
            StoreScalar(ulFormat, ppPlanes[pulResolved[c]][ulFirstFrame + f], p);
        }
    }
}

namespace
{
// Four frames of eight planes: frame k's channels 0-3 in ak, 4-7 in bk.
// Two groups of four samples to 16 bits: converted with the current rounding (nearest even) and packed with
// signed saturation.
inline __m128i PackFloatToInt16(__m128 a, __m128 b)
{
    // Values beyond 16 bits are limited by the pack, not before it: 40000.0 converts to 40000 and
    // is stored as 32767. The samples of a come first in the result.
    return _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
}

// Each register is loaded with four frames of one plane; the transposes turn that into one frame
// of four channels, so a1 and b1 together are frame f + 1. Reads frames f to f + 3, so callers
// check f + 4 against the frame count first.
inline void Transposed8(const float* const* P, ULONG f, __m128& a0, __m128& a1, __m128& a2, __m128& a3,
                        __m128& b0, __m128& b1, __m128& b2, __m128& b3)
{
    a0 = _mm_loadu_ps(P[0] + f), a1 = _mm_loadu_ps(P[1] + f);
    a2 = _mm_loadu_ps(P[2] + f), a3 = _mm_loadu_ps(P[3] + f);
    b0 = _mm_loadu_ps(P[4] + f), b1 = _mm_loadu_ps(P[5] + f);
    b2 = _mm_loadu_ps(P[6] + f), b3 = _mm_loadu_ps(P[7] + f);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
}

// The planes in output order, interleaved into the scratch area; two and eight channels four frames at a
// time (unpacks and 4x4 transposes), the others sample by sample.
void InterleaveInto(float* pScratch, float* const* ppPlanes, const ULONG* pulResolved, ULONG ulChannels,
                    ULONG ulFirstFrame, ULONG ulFrames)
{
    // Only the two- and eight-channel loops read P, so its limit of eight does not restrict other
    // channel counts: the last loop looks the planes up itself.
    const float* P[8] = {};
    for (ULONG c = 0; c < ulChannels && c < 8; c++)
    {
        P[c] = ppPlanes[pulResolved[c]] + ulFirstFrame;
    }
    float* s = pScratch;
    ULONG f = 0;
    if (ulChannels == 2)
    {
        for (; f + 4 <= ulFrames; f += 4, s += 8)
        {
            // With l = L0..L3 and r = R0..R3, the low unpack gives L0 R0 L1 R1 and the high one L2
            // R2 L3 R3.
            __m128 l = _mm_loadu_ps(P[0] + f), r = _mm_loadu_ps(P[1] + f);
            _mm_storeu_ps(s, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(s + 4, _mm_unpackhi_ps(l, r));
        }
    }
    else if (ulChannels == 8)
    {
        for (; f + 4 <= ulFrames; f += 4, s += 32)
        {
            __m128 a0, a1, a2, a3, b0, b1, b2, b3;
            Transposed8(P, f, a0, a1, a2, a3, b0, b1, b2, b3);
            _mm_storeu_ps(s, a0);
            _mm_storeu_ps(s + 4, b0);
            _mm_storeu_ps(s + 8, a1);
            _mm_storeu_ps(s + 12, b1);
            _mm_storeu_ps(s + 16, a2);
            _mm_storeu_ps(s + 20, b2);
            _mm_storeu_ps(s + 24, a3);
            _mm_storeu_ps(s + 28, b3);
        }
    }
    // Goes on from f and s: at most three frames remain after a vector loop, or the whole run for
    // other channel counts.
    for (; f < ulFrames; f++)
    {
        for (ULONG c = 0; c < ulChannels; c++)
        {
            *s++ = ppPlanes[pulResolved[c]][ulFirstFrame + f];
        }
    }
}
} // namespace

void WritePcmVector(ULONG ulFormat, float* const* ppPlanes, const ULONG* pulResolved, ULONG ulChannels,
                    ULONG ulFirstFrame, ULONG ulFrames, PVOID pDestination, float* pScratch, BOOL bAvx2)
{
    ULONG ulBytes = PcmSampleBytes(ulFormat);
    if (ulBytes == 0)
    {
        return;
    }
    if (ulFormat == PCM_FORMAT_INT16 && ulChannels == 2)
    {
        // Stereo 16-bit: interleave and convert four frames at a time without the scratch (the same
        // conversion as below); the rest goes the common way. Likewise eight channels below.
        const float* pL = ppPlanes[pulResolved[0]] + ulFirstFrame;
        const float* pR = ppPlanes[pulResolved[1]] + ulFirstFrame;
        PUCHAR pOut = static_cast<PUCHAR>(pDestination);
        // The result is taken as the number of frames already written, and the SSE2 loop continues
        // from there.
        ULONG f = bAvx2 ? WriteStereoInt16Avx2(pL, pR, pOut, ulFrames) : 0;
        for (; f + 4 <= ulFrames; f += 4)
        {
            __m128 l = _mm_loadu_ps(pL + f);
            __m128 r = _mm_loadu_ps(pR + f);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + f * 4),
                             PackFloatToInt16(_mm_unpacklo_ps(l, r), _mm_unpackhi_ps(l, r)));
        }
        if (f == ulFrames)
        {
            return;
        }
        // Plane offset, frame count and destination must move together. With 10 frames and f = 8,
        // two frames remain, starting at byte 32, as a stereo frame takes 4 bytes.
        ulFirstFrame += f;
        ulFrames -= f;
        pDestination = pOut + f * 4;
    }
    else if (ulFormat == PCM_FORMAT_INT16 && ulChannels == 8)
    {
        // Eight channels, 16-bit: four frames transposed and converted at once, one frame a store.
        const float* P[8];
        for (ULONG c = 0; c < 8; c++)
        {
            P[c] = ppPlanes[pulResolved[c]] + ulFirstFrame;
        }
        PUCHAR pOut = static_cast<PUCHAR>(pDestination);
        ULONG f = 0;
        for (; f + 4 <= ulFrames; f += 4)
        {
            __m128 a0, a1, a2, a3, b0, b1, b2, b3;
            Transposed8(P, f, a0, a1, a2, a3, b0, b1, b2, b3);
            // One frame is eight 16-bit samples, 16 bytes, so each step of q is a whole frame.
            __m128i* q = reinterpret_cast<__m128i*>(pOut + f * 16);
            _mm_storeu_si128(q, PackFloatToInt16(a0, b0));
            _mm_storeu_si128(q + 1, PackFloatToInt16(a1, b1));
            _mm_storeu_si128(q + 2, PackFloatToInt16(a2, b2));
            _mm_storeu_si128(q + 3, PackFloatToInt16(a3, b3));
        }
        if (f == ulFrames)
        {
            return;
        }
        ulFirstFrame += f;
        ulFrames -= f;
        pDestination = pOut + f * 16;
    }
    // After a direct 16-bit path above, only one to three frames are left for this.
    InterleaveInto(pScratch, ppPlanes, pulResolved, ulChannels, ulFirstFrame, ulFrames);
    ULONG ulSamples = ulFrames * ulChannels;
    PUCHAR p = static_cast<PUCHAR>(pDestination);
    ULONG i = 0;
    switch (ulFormat)
    {
    case PCM_FORMAT_INT16:
        for (; i + 8 <= ulSamples; i += 8)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 2),
                             PackFloatToInt16(_mm_loadu_ps(pScratch + i), _mm_loadu_ps(pScratch + i + 4)));
        }
        for (; i + 4 <= ulSamples; i += 4)
        {
            // Passing a twice only fills the register; the low half is stored, so exactly 8 bytes
            // are written and the destination is not overrun.
            __m128 a = _mm_loadu_ps(pScratch + i);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + i * 2), PackFloatToInt16(a, a));
        }
        break;
    case PCM_FORMAT_INT24_IN_32:
    case PCM_FORMAT_INT24_LOW_32: {
        const __m128 scale = _mm_set1_ps(256.0f);
        const __m128 high = _mm_set1_ps(8388607.0f);
        const __m128 low = _mm_set1_ps(-8388608.0f);
        for (; i + 4 <= ulSamples; i += 4)
        {
            __m128 v = _mm_mul_ps(_mm_loadu_ps(pScratch + i), scale);
            // SSE min returns its second operand when either is NaN, so the operand order matters.
            // Clamping before the conversion keeps each result within 24 bits, so the shift below
            // loses nothing.
            v = _mm_max_ps(_mm_min_ps(v, high), low); // NaN ends at the upper limit
            __m128i w = _mm_cvtps_epi32(v);
            if (ulFormat == PCM_FORMAT_INT24_IN_32)
            {
                w = _mm_slli_epi32(w, 8);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4), w);
        }
        break;
    }
    case PCM_FORMAT_FLOAT32: {
        // The reciprocal of a power of two is exact, so multiplying gives the same value as the
        // division in PcmToFloat32.
        const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 minusOne = _mm_set1_ps(-1.0f);
        for (; i + 4 <= ulSamples; i += 4)
        {
            __m128 v = _mm_mul_ps(_mm_loadu_ps(pScratch + i), scale);
            _mm_storeu_ps(reinterpret_cast<float*>(p + i * 4), _mm_max_ps(_mm_min_ps(v, one), minusOne));
        }
        break;
    }
    default:
        break;
    }
    // At most three samples are left, and these follow the scalar rules. Three stereo 16-bit
    // frames make six samples: four are converted as a vector and two here.
    for (; i < ulSamples; i++)
    {
        StoreScalar(ulFormat, pScratch[i], p + i * ulBytes);
    }
}
