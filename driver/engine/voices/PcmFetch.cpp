// PCM fetch: history, interpolation, conversion and plane split of a sound buffer's client frames.
#include "PcmFetch.h"

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "EngineObject.h"
#include "MixKernels.h"
#include "PcmFetchAvx2.h"

namespace
{
inline SHORT Saturate16(LONGLONG v)
{
    return static_cast<SHORT>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

inline SHORT TruncateToShort(float f)
{
    if (!(f > -32768.0f))
    {
        return f != f ? 0 : -32768;
    }
    if (f >= 32767.0f)
    {
        return 32767;
    }
    return static_cast<SHORT>(f); // truncation toward zero
}

inline void Store(PVOID pPlane, ULONG k, BOOL bFloat, float f, LONG l)
{
    if (bFloat)
    {
        static_cast<float*>(pPlane)[k] = f;
    }
    else
    {
        static_cast<SHORT*>(pPlane)[k] = static_cast<SHORT>(l);
    }
}

// Frame k of a stereo pull: left, right and mid into the planes asked for; as floats, mid = (l + r) x 0.5.
inline void StoreStereoFloat(ULONG k, float l, float r, PVOID pMid, PVOID pLeft, PVOID pRight)
{
    if (pLeft)
    {
        static_cast<float*>(pLeft)[k] = l;
    }
    if (pRight)
    {
        static_cast<float*>(pRight)[k] = r;
    }
    if (pMid)
    {
        static_cast<float*>(pMid)[k] = (l + r) * 0.5f;
    }
}

// As 16-bit samples: mid = (l + r) / 2, truncated.
inline void StoreStereoInt(ULONG k, LONG l, LONG r, PVOID pMid, PVOID pLeft, PVOID pRight)
{
    if (pLeft)
    {
        static_cast<SHORT*>(pLeft)[k] = static_cast<SHORT>(l);
    }
    if (pRight)
    {
        static_cast<SHORT*>(pRight)[k] = static_cast<SHORT>(r);
    }
    if (pMid)
    {
        static_cast<SHORT*>(pMid)[k] = static_cast<SHORT>((l + r) / 2);
    }
}

inline void StoreStereo(ULONG k, LONG l, LONG r, BOOL bFloat, PVOID pMid, PVOID pLeft, PVOID pRight)
{
    if (bFloat)
    {
        StoreStereoFloat(k, static_cast<float>(l), static_cast<float>(r), pMid, pLeft, pRight);
    }
    else
    {
        StoreStereoInt(k, l, r, pMid, pLeft, pRight);
    }
}

// Held 16-bit stereo frames 0 .. n - 1 into output frames k0 .. (StoreStereo of each), eight frames a step
// where the processor has the vector unit.
void SplitStereo16(const SHORT* h, ULONG n, ULONG k0, BOOL bFloat, PVOID pMid, PVOID pLeft, PVOID pRight)
{
    ULONG i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8)
    {
        __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 2 * i));
        __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 2 * i + 8));
        __m128i l0 = _mm_srai_epi32(_mm_slli_epi32(x0, 16), 16), r0 = _mm_srai_epi32(x0, 16);
        __m128i l1 = _mm_srai_epi32(_mm_slli_epi32(x1, 16), 16), r1 = _mm_srai_epi32(x1, 16);
        ULONG k = k0 + i;
        if (bFloat)
        {
            __m128 fl0 = _mm_cvtepi32_ps(l0), fr0 = _mm_cvtepi32_ps(r0);
            __m128 fl1 = _mm_cvtepi32_ps(l1), fr1 = _mm_cvtepi32_ps(r1);
            if (pLeft)
            {
                _mm_storeu_ps(static_cast<float*>(pLeft) + k, fl0);
                _mm_storeu_ps(static_cast<float*>(pLeft) + k + 4, fl1);
            }
            if (pRight)
            {
                _mm_storeu_ps(static_cast<float*>(pRight) + k, fr0);
                _mm_storeu_ps(static_cast<float*>(pRight) + k + 4, fr1);
            }
            if (pMid)
            {
                const __m128 half = _mm_set1_ps(0.5f);
                _mm_storeu_ps(static_cast<float*>(pMid) + k, _mm_mul_ps(_mm_add_ps(fl0, fr0), half));
                _mm_storeu_ps(static_cast<float*>(pMid) + k + 4, _mm_mul_ps(_mm_add_ps(fl1, fr1), half));
            }
            continue;
        }
        if (pLeft)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<SHORT*>(pLeft) + k),
                             _mm_packs_epi32(l0, l1));
        }
        if (pRight)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<SHORT*>(pRight) + k),
                             _mm_packs_epi32(r0, r1));
        }
        if (pMid)
        {
            // (l + r) / 2 toward zero: a negative sum gets 1 before the shift.
            __m128i s0 = _mm_add_epi32(l0, r0), s1 = _mm_add_epi32(l1, r1);
            s0 = _mm_srai_epi32(_mm_add_epi32(s0, _mm_srli_epi32(s0, 31)), 1);
            s1 = _mm_srai_epi32(_mm_add_epi32(s1, _mm_srli_epi32(s1, 31)), 1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<SHORT*>(pMid) + k),
                             _mm_packs_epi32(s0, s1));
        }
    }
#endif
    for (; i < n; i++)
    {
        StoreStereo(k0 + i, h[2 * i], h[2 * i + 1], bFloat, pMid, pLeft, pRight);
    }
}

// Client channel -> plane for 4, 6 and 8 (or 7) channels on an 8-plane engine.
const UCHAR kPlanes4[4] = {0, 1, 2, 3};
const UCHAR kPlanes6[6] = {0, 1, 4, 5, 2, 3};
const UCHAR kPlanes8[8] = {0, 1, 4, 5, 6, 7, 2, 3};
const UCHAR kPlanes7[7] = {0, 1, 4, 5, 2, 3, 6}; // channel 6 also goes to plane 7
} // namespace

void* CPcmFetch::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CPcmFetch::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

CPcmFetch::CPcmFetch()
    : m_ulChannels(1), m_ulBits(16), m_ulVariant(PCM_FETCH_FIXED), m_ulInternalChannels(1), m_ulFrameBytes(2),
      m_pHistory(nullptr), m_ulHistoryBytes(0), m_ulHistoryFrames(0), m_ulFill(0), m_ulStraight(0),
      m_ulFraction(0), m_ulStep(PCM_STEP_UNITY), m_ulRequested(0), m_pSend(nullptr)
{
}

CPcmFetch::~CPcmFetch()
{
    FreeHistory();
    FreeSend();
}

BOOL CPcmFetch::IsSupported(ULONG ulChannels, ULONG ulBits, ULONG ulEngineChannels)
{
    if (ulBits != 8 && ulBits != 16 && ulBits != 24)
    {
        return FALSE;
    }
    switch (ulChannels)
    {
    case 1:
    case 2:
        return TRUE;
    case 4:
    case 6:
    case 7:
    case 8:
        return ulBits != 8 && ulEngineChannels >= 6;
    default:
        return FALSE;
    }
}

NTSTATUS CPcmFetch::Configure(ULONG ulChannels, ULONG ulBits, ULONG ulVariant, ULONG ulEngineChannels)
{
    if (!IsSupported(ulChannels, ulBits, ulEngineChannels) || ulVariant > PCM_FETCH_FLOAT)
    {
        return STATUS_INVALID_PARAMETER;
    }
    FreeHistory();
    m_ulChannels = ulChannels;
    m_ulBits = ulBits;
    m_ulVariant = ulVariant;
    if (ulChannels >= 7)
    {
        m_ulInternalChannels = ulEngineChannels >= 8 ? 8 : 6;
    }
    else
    {
        m_ulInternalChannels = ulChannels;
    }
    m_ulFrameBytes = ulChannels * (ulBits == 24 ? 4 : ulBits / 8);
    m_ulFraction = 0;
    m_ulFill = 0;
    m_ulStraight = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CPcmFetch::AllocateHistory(ULONG ulFrames)
{
    FreeHistory();
    if (ulFrames < 32)
    {
        ulFrames = 32;
    }
    ULONG ulBytes = ulFrames * m_ulFrameBytes;
    m_pHistory = static_cast<PUCHAR>(AllocateEngineObject(ulBytes));
    if (!m_pHistory)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ulHistoryBytes = ulBytes;
    m_ulHistoryFrames = ulFrames;
    m_ulFill = 0;
    m_ulStraight = 0;
    m_ulFraction = 0;
    return STATUS_SUCCESS;
}

void CPcmFetch::FreeHistory()
{
    if (m_pHistory)
    {
        FreeAligned(m_pHistory);
        m_pHistory = nullptr;
    }
    m_ulHistoryBytes = 0;
    m_ulHistoryFrames = 0;
    m_ulFill = 0;
    m_ulStraight = 0;
}

void CPcmFetch::BookHistory(IAudioNode* pClient, ULONG ulNeeded, AUDIO_CLIENT_READ* pRead)
{
    // 16-bit clients only: silence is zeros and the frames need no conversion after the read.
    pRead->ulFrames = 0;
    if (m_ulFill >= ulNeeded)
    {
        return;
    }
    ULONG ulNew = ulNeeded - m_ulFill;
    *pRead = {pClient, m_pHistory + m_ulFill * m_ulFrameBytes, ulNew, ulNew * m_ulChannels * 2};
    m_ulFill = ulNeeded;
    m_ulStraight = 0;
}

void CPcmFetch::FillHistory(IAudioNode* pClient, ULONG ulNeeded)
{
    if (m_ulFill >= ulNeeded)
    {
        return;
    }
    ULONG ulNew = ulNeeded - m_ulFill;
    PUCHAR pStart = m_pHistory + m_ulFill * m_ulFrameBytes;
    ULONG ulSamples = ulNew * m_ulChannels;
    NTSTATUS status = pClient ? pClient->Pull(pStart, ulNew) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
    {
        // A client that cannot deliver plays silence.
        ULONG ulClientBytes = ulSamples * (m_ulBits / 8);
        memset(pStart, m_ulBits == 8 ? 0x80 : 0, ulClientBytes);
    }
    if (m_ulBits == 24)
    {
        // In place to float, backwards so that no 4-byte result overwrites an unread 3-byte sample.
        for (ULONG j = ulSamples; j-- > 0;)
        {
            const PUCHAR p = pStart + j * 3;
            LONG l = static_cast<LONG>((static_cast<ULONG>(p[0]) << 8) | (static_cast<ULONG>(p[1]) << 16) |
                                       (static_cast<ULONG>(p[2]) << 24));
            float f = static_cast<float>(l) * (1.0f / 65536.0f);
            memcpy(pStart + j * 4, &f, 4);
        }
    }
    m_ulFill = ulNeeded;
    m_ulStraight = 0; // held frames of a straight read are ordinary history from here
}

void CPcmFetch::Consume(ULONG ulConsumed)
{
    m_ulStraight = 0;
    if (ulConsumed >= m_ulFill)
    {
        m_ulFill = 0;
        return;
    }
    m_ulFill -= ulConsumed;
    memmove(m_pHistory, m_pHistory + ulConsumed * m_ulFrameBytes, m_ulFill * m_ulFrameBytes);
}

void CPcmFetch::BookStraight(IAudioNode* pClient, ULONG ulFrames, AUDIO_CLIENT_READ* pRead)
{
    *pRead = {pClient, m_pHistory + m_ulFill * sizeof(SHORT), ulFrames, ulFrames * 2};
    m_ulFill += ulFrames;
    m_ulStraight = m_ulFill;
}

void CPcmFetch::ReadStraight(IAudioNode* pClient, ULONG ulFrames)
{
    AUDIO_CLIENT_READ read;
    BookStraight(pClient, ulFrames, &read);
    MakeClientRead(read);
}

void CPcmFetch::ConsumeStraight(ULONG ulFrames)
{
    m_ulFill -= ulFrames;
    if (m_ulFill)
    {
        memmove(m_pHistory, m_pHistory + ulFrames * sizeof(SHORT), m_ulFill * sizeof(SHORT));
    }
    m_ulStraight = m_ulFill;
}

ULONG CPcmFetch::ChunkFrames(ULONG ulFrames, ULONG ulExtra) const
{
    if (m_ulStep == 0)
    {
        return ulFrames;
    }
    if (m_ulHistoryFrames < ulExtra + 6)
    {
        return 0;
    }
    ULONGLONG ullSpan = (static_cast<ULONGLONG>(m_ulHistoryFrames - 4 - ulExtra - 1) << 16) - m_ulFraction;
    if (static_cast<ULONGLONG>(ulFrames) * m_ulStep <= ullSpan)
    {
        return ulFrames; // the whole request fits: no division
    }
    ULONGLONG ullMax = ullSpan / m_ulStep;
    if (ullMax == 0)
    {
        return 0;
    }
    return ullMax < ulFrames ? static_cast<ULONG>(ullMax) : ulFrames;
}

inline LONG CPcmFetch::IntSample(ULONG ulChannel, ULONG i) const
{
    if (m_ulBits == 8)
    {
        return static_cast<LONG>(m_pHistory[i * m_ulChannels + ulChannel]) - 128;
    }
    SHORT s;
    memcpy(&s, m_pHistory + (i * m_ulChannels + ulChannel) * 2, 2);
    return s;
}

inline float CPcmFetch::FloatSample(ULONG ulChannel, ULONG i) const
{
    float f;
    memcpy(&f, m_pHistory + (i * m_ulChannels + ulChannel) * 4, 4);
    return f;
}

// 32 bits hold every sum: |a|, |b| <= 2^15 (8-bit samples scaled first or after, at most 2^7 x 2^8) and
// the weights add up to at most 2^16, so the sum lies in [-2^31, 2^31).
inline LONG InterpMonoPacked(LONG a, LONG b, ULONG w)
{
    LONG v = static_cast<LONG>(w >> 1);
    LONG l = (a * (0x7FFF - v) + b * v) >> 15;
    return l > 32767 ? 32767 : l < -32768 ? -32768 : l;
}

inline LONG InterpSum16(LONG a, LONG b, ULONG w)
{
    return a * (0x10000 - static_cast<LONG>(w)) + b * static_cast<LONG>(w);
}

inline LONG CPcmFetch::InterpInt(Kind kind, ULONG ulChannel, ULONG i, ULONG w) const
{
    LONG a = IntSample(ulChannel, i);
    LONG b = IntSample(ulChannel, i + 1);
    if (kind == Kind::MonoPacked)
    {
        if (m_ulBits == 8)
        {
            a *= 256;
            b *= 256;
        }
        return InterpMonoPacked(a, b, w);
    }
    LONG sum = InterpSum16(a, b, w);
    if (m_ulBits == 8)
    {
        sum = static_cast<LONG>(static_cast<ULONG>(sum) * 256u);
    }
    if (kind == Kind::Floor)
    {
        return sum >> 16;
    }
    return sum / 65536; // truncation toward zero
}

float CPcmFetch::InterpFloat(Kind kind, ULONG ulChannel, ULONG i, ULONG w) const
{
    if (kind == Kind::Float24)
    {
        float a = FloatSample(ulChannel, i);
        float b = FloatSample(ulChannel, i + 1);
        return (static_cast<float>(0x10000 - w) * a + static_cast<float>(w) * b) * (1.0f / 65536.0f);
    }
    return static_cast<float>(InterpInt(kind, ulChannel, i, w));
}

CPcmFetch::Kind CPcmFetch::KindOf(BOOL bMono) const
{
    if (m_ulBits == 24)
    {
        return Kind::Float24;
    }
    if (m_ulVariant == PCM_FETCH_FLOAT)
    {
        return Kind::Trunc;
    }
    return bMono ? Kind::MonoPacked : Kind::Floor;
}

template <class C, class S>
void CPcmFetch::RunBlocks(IAudioNode* pClient, ULONG ulFrames, ULONG ulExtra, C&& Copy, S&& Step)
{
    ULONG ulDone = 0;
    while (ulDone < ulFrames)
    {
        ULONG ulChunk = ChunkFrames(ulFrames - ulDone, ulExtra);
        if (ulChunk == 0)
        {
            break;
        }
        ULONG f = m_ulFraction;
        ULONG s = m_ulStep;
        ULONG ulNeeded = static_cast<ULONG>((f + static_cast<ULONGLONG>(s) * ulChunk) >> 16) + 4 + ulExtra;
        FillHistory(pClient, ulNeeded);
        ULONG ulConsumed;
        if (f == 0 && s == PCM_STEP_UNITY)
        {
            Copy(ulDone, ulChunk);
            ulConsumed = ulChunk;
        }
        else
        {
            // The chunk rule keeps the read point inside the history, so it fits in 32 bits.
            ULONG p = Step(ulDone, ulChunk, f, s);
            m_ulFraction = p & 0xFFFF;
            ulConsumed = p >> 16;
        }
        Consume(ulConsumed);
        ulDone += ulChunk;
    }
}

template <class F> void CPcmFetch::Run(IAudioNode* pClient, ULONG ulFrames, ULONG ulExtra, F&& Emit)
{
    RunBlocks(
        pClient, ulFrames, ulExtra,
        [&](ULONG k0, ULONG n) {
            for (ULONG k = 0; k < n; k++)
            {
                Emit(k0 + k, k, 0, TRUE);
            }
        },
        [&](ULONG k0, ULONG n, ULONG p, ULONG s) {
            for (ULONG k = 0; k < n; k++)
            {
                Emit(k0 + k, p >> 16, p & 0xFFFF, FALSE);
                p += s;
            }
            return p;
        });
}

#if defined(__SSE2__)
namespace
{
// Held frames i and i + 1 of read points p .. p + 3s as pairs of 16-bit lanes (lane j: frame of p + js).
inline __m128i Pairs4(const SHORT* h, ULONG p, ULONG s)
{
    int a[4];
    for (ULONG j = 0; j < 4; j++, p += s)
    {
        memcpy(&a[j], h + (p >> 16), sizeof(int));
    }
    __m128i x01 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(a[0]), _mm_cvtsi32_si128(a[1]));
    __m128i x23 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(a[2]), _mm_cvtsi32_si128(a[3]));
    return _mm_unpacklo_epi64(x01, x23);
}

// The fractions of the read points held in the lanes of vp (p + js, modulo 2^32).
inline __m128i Fractions(__m128i vp)
{
    return _mm_and_si128(vp, _mm_set1_epi32(0xFFFF));
}

// Read points p .. p + 3s in the lanes.
inline __m128i ReadPoints(ULONG p, ULONG s)
{
    return _mm_setr_epi32(static_cast<int>(p), static_cast<int>(p + s), static_cast<int>(p + 2 * s),
                          static_cast<int>(p + 3 * s));
}

// InterpMonoPacked of four frames: a (0x7FFF - v) + b v by one multiply-add of 16-bit lanes.
inline __m128i MonoPacked4(__m128i ab, __m128i w)
{
    __m128i v = _mm_srli_epi32(w, 1);
    __m128i weights = _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(0x7FFF), v), _mm_slli_epi32(v, 16));
    return _mm_srai_epi32(_mm_madd_epi16(ab, weights), 15);
}

// InterpSum16 of four frames, divided by 2^16 toward zero: 2^16 a + 2 (b - a) v + (b - a) r with
// w = 2v + r, taken modulo 2^32 (the sum itself fits in 32 bits).
inline __m128i Trunc4(__m128i ab, __m128i w)
{
    __m128i v = _mm_srli_epi32(w, 1);
    // -v in the low 16-bit lane, v in the high one: a (-v) + b v = (b - a) v.
    __m128i weights = _mm_or_si128(
        _mm_and_si128(_mm_sub_epi32(_mm_setzero_si128(), v), _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(v, 16));
    __m128i a = _mm_srai_epi32(_mm_slli_epi32(ab, 16), 16);
    __m128i b = _mm_srai_epi32(ab, 16);
    __m128i diff = _mm_sub_epi32(b, a);
    __m128i r = _mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(w, _mm_set1_epi32(1)));
    __m128i sum = _mm_add_epi32(_mm_slli_epi32(a, 16), _mm_slli_epi32(_mm_madd_epi16(ab, weights), 1));
    sum = _mm_add_epi32(sum, _mm_and_si128(diff, r));
    __m128i bias = _mm_and_si128(_mm_srai_epi32(sum, 31), _mm_set1_epi32(0xFFFF));
    return _mm_srai_epi32(_mm_add_epi32(sum, bias), 16);
}

// Steps within 2^13 of unity: Doppler shifts up to 1/8.
inline BOOL NearUnityStep(ULONG s)
{
    return s >= 0x10000 - 0x2000 && s <= 0x10000 + 0x2000;
}

// j x (the low 16 bits of x) in 16-bit lane j (j = 0 .. 7), modulo 2^16.
inline __m128i LaneMultiples(ULONG x)
{
    return _mm_mullo_epi16(_mm_set1_epi16(static_cast<SHORT>(x)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
}

// The fractions of read points p .. p + 7s in 16-bit lanes.
inline __m128i FractionLanes(ULONG p, ULONG s)
{
    return _mm_add_epi16(_mm_set1_epi16(static_cast<SHORT>(p)), LaneMultiples(s));
}

// Near-unity steps eight frames at a time: the read points p + js (j = 0 .. 7) lie on a run of consecutive
// held frames from p >> 16, except that the lanes past a one-frame drift ((w0 + j (s - 2^16)) >> 16, 1
// above unity (Up), -1 below) read the run one frame on or back; a mask picks those lanes' pairs. Each step
// calls Out(k, a, b, w) with the held frames i and i + 1 of the read points of frames k .. k + 7 and their
// fractions (16-bit lanes); p advances by 8s. The loads stay inside the history the chunk rule fills.
// Returns the frames done (a multiple of 8).
template <bool Up, class F> ULONG NearUnitySteps(const SHORT* h, ULONG n, ULONG* pp, ULONG s, F&& Out)
{
    ULONG p = *pp;
    ULONG ulDrift = Up ? s - 0x10000 : 0x10000 - s;
    // Lane j has drifted when j |s - 2^16| passes the threshold (2^16 - 1 - w0 above unity, w0 below), an
    // unsigned 16-bit compare done signed on values biased by 2^15.
    __m128i w = FractionLanes(p, s);
    const __m128i d = _mm_xor_si128(LaneMultiples(ulDrift), _mm_set1_epi16(static_cast<SHORT>(0x8000)));
    ULONG w0 = p & 0xFFFF;
    __m128i t = _mm_set1_epi16(static_cast<SHORT>((Up ? 0xFFFF - w0 : w0) ^ 0x8000));
    const __m128i w8 = _mm_set1_epi16(static_cast<SHORT>(8 * s));
    const __m128i t8 = _mm_set1_epi16(static_cast<SHORT>(Up ? 0u - 8 * s : 8 * s));
    // Pointer-sized position and count: the loop steps them without re-extending 32-bit values.
    SIZE_T k = 0, q64 = p;
    const SIZE_T s8 = static_cast<SIZE_T>(8) * s;
    for (; k + 8 <= n; k += 8, q64 += s8)
    {
        const SHORT* q = h + (q64 >> 16);
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
        __m128i m = _mm_cmpgt_epi16(d, t);
        // The drifted lanes' pairs: frames j + 1 and j + 2, or j - 1 and j (lane 0 never drifts).
        __m128i x = Up ? b : _mm_slli_si128(a, 2);
        __m128i y = Up ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2)) : a;
        a = _mm_xor_si128(a, _mm_and_si128(_mm_xor_si128(a, x), m));
        b = _mm_xor_si128(b, _mm_and_si128(_mm_xor_si128(b, y), m));
        Out(k, a, b, w);
        w = _mm_add_epi16(w, w8);
        t = _mm_add_epi16(t, t8);
    }
    *pp = static_cast<ULONG>(q64);
    return static_cast<ULONG>(k);
}

template <class F> ULONG NearUnityRun(const SHORT* h, ULONG n, ULONG* pp, ULONG s, F&& Out)
{
    if (n < 8 || !NearUnityStep(s))
    {
        return 0;
    }
    return s >= 0x10000 ? NearUnitySteps<true>(h, n, pp, s, Out) : NearUnitySteps<false>(h, n, pp, s, Out);
}

// MonoPacked4 of the pairs of lanes 0-3 (bHigh: 4-7) of a near-unity step: (0x7FFF - v, v) from w >> 1.
inline __m128i MonoPackedLanes(__m128i ab, __m128i w, bool bHigh)
{
    __m128i v = _mm_srli_epi16(w, 1);
    __m128i vInv = _mm_xor_si128(v, _mm_set1_epi16(0x7FFF));
    __m128i weights = bHigh ? _mm_unpackhi_epi16(vInv, v) : _mm_unpacklo_epi16(vInv, v);
    return _mm_srai_epi32(_mm_madd_epi16(ab, weights), 15);
}

// Trunc4 of a near-unity step's lanes. With w' = w - 2^15 (w ^ 0x8000 as a signed lane) and ~w' = w ^ 0x7FFF
// = 0x7FFF - w, a ~w' + b w' = (b - a) w' - a, so a (2^16 - w) + b w = that + 2^15 (a + b) + a, modulo
// 2^32 (the sum itself fits in 32 bits). The weights (~w', w') of lanes 0-3 or 4-7 (TruncWeights) advance
// by (-8s, 8s) a step.
inline __m128i TruncWeights(__m128i w, bool bHigh)
{
    __m128i lo = _mm_xor_si128(w, _mm_set1_epi16(0x7FFF));
    __m128i hi = _mm_xor_si128(w, _mm_set1_epi16(static_cast<SHORT>(0x8000)));
    return bHigh ? _mm_unpackhi_epi16(lo, hi) : _mm_unpacklo_epi16(lo, hi);
}

inline __m128i TruncLanes(__m128i ab, __m128i weights)
{
    __m128i half = _mm_madd_epi16(ab, _mm_set1_epi16(static_cast<SHORT>(0x8000))); // -2^15 (a + b)
    __m128i a = _mm_srai_epi32(_mm_slli_epi32(ab, 16), 16);
    __m128i sum = _mm_add_epi32(_mm_sub_epi32(_mm_madd_epi16(ab, weights), half), a);
    __m128i bias = _mm_srli_epi32(_mm_srai_epi32(sum, 31), 16);
    return _mm_srai_epi32(_mm_add_epi32(sum, bias), 16);
}

// InterpSum16 / 2^16 toward zero of eight frames in 16-bit lanes, where every b - a fits in 16 bits (else
// FALSE, nothing stored). With d = b - a: floor(d w / 2^16) is pmulhw of d and w taken signed, plus d where
// w >= 2^15; the floor a + that lies between a and b, so it fits, and it moves up by one toward zero where
// it is negative and d w leaves a remainder (the low 16 bits of d w).
inline BOOL TruncNarrow(__m128i a, __m128i b, __m128i w, __m128i* pf)
{
    __m128i d = _mm_sub_epi16(b, a);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(d, _mm_subs_epi16(b, a))) != 0xFFFF)
    {
        return FALSE;
    }
    __m128i f =
        _mm_add_epi16(a, _mm_add_epi16(_mm_mulhi_epi16(d, w), _mm_and_si128(d, _mm_srai_epi16(w, 15))));
    __m128i r = _mm_cmpeq_epi16(_mm_mullo_epi16(d, w), _mm_setzero_si128());
    *pf = _mm_sub_epi16(f, _mm_andnot_si128(r, _mm_srai_epi16(f, 15)));
    return TRUE;
}
} // namespace
#endif

// Mono 16-bit clients a chunk at a time: a block copy or conversion, or the stepped interpolation (four
// frames at a time where the processor has the vector unit; the same bits as the scalar form).
void CPcmFetch::PullMono16(IAudioNode* pClient, PVOID pDestination, ULONG ulFrames, BOOL bAvx2)
{
    const SHORT* h = reinterpret_cast<const SHORT*>(m_pHistory);
    if (m_ulVariant == PCM_FETCH_FIXED)
    {
        SHORT* d = static_cast<SHORT*>(pDestination);
        RunBlocks(
            pClient, ulFrames, 0, [&](ULONG k0, ULONG n) { memcpy(d + k0, h, n * sizeof(SHORT)); },
            [&](ULONG k0, ULONG n, ULONG p, ULONG s) {
                ULONG k = 0;
#if defined(__SSE2__)
                const ULONG ulWide = bAvx2 ? MonoNearUnity16Avx2(h, n, &p, s, d + k0) : 0;
                k = ulWide +
                    NearUnityRun(h, n - ulWide, &p, s, [&](SIZE_T j, __m128i a, __m128i b, __m128i w) {
                        __m128i l0 = MonoPackedLanes(_mm_unpacklo_epi16(a, b), w, false);
                        __m128i l1 = MonoPackedLanes(_mm_unpackhi_epi16(a, b), w, true);
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k0 + ulWide + j),
                                         _mm_packs_epi32(l0, l1));
                    });
                __m128i vp = ReadPoints(p, s);
                const __m128i v4s = _mm_set1_epi32(static_cast<int>(4 * s));
                for (; k + 8 <= n; k += 8, p += 8 * s)
                {
                    __m128i l0 = MonoPacked4(Pairs4(h, p, s), Fractions(vp));
                    vp = _mm_add_epi32(vp, v4s);
                    __m128i l1 = MonoPacked4(Pairs4(h, p + 4 * s, s), Fractions(vp));
                    vp = _mm_add_epi32(vp, v4s);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k0 + k), _mm_packs_epi32(l0, l1));
                }
                for (; k + 4 <= n; k += 4, p += 4 * s)
                {
                    __m128i l = MonoPacked4(Pairs4(h, p, s), Fractions(vp));
                    vp = _mm_add_epi32(vp, v4s);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + k0 + k), _mm_packs_epi32(l, l));
                }
#endif
                for (; k < n; k++, p += s)
                {
                    d[k0 + k] =
                        static_cast<SHORT>(InterpMonoPacked(h[p >> 16], h[(p >> 16) + 1], p & 0xFFFF));
                }
                return p;
            });
        return;
    }
    float* d = static_cast<float*>(pDestination);
    RunBlocks(
        pClient, ulFrames, 0,
        [&](ULONG k0, ULONG n) {
            ULONG k = 0;
#if defined(__SSE2__)
            for (; k + 8 <= n; k += 8)
            {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k));
                _mm_storeu_ps(d + k0 + k, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)));
                _mm_storeu_ps(d + k0 + k + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16)));
            }
#endif
            for (; k < n; k++)
            {
                d[k0 + k] = static_cast<float>(h[k]);
            }
        },
        [&](ULONG k0, ULONG n, ULONG p, ULONG s) {
            ULONG k = 0;
#if defined(__SSE2__)
            k = NearUnityRun(h, n, &p, s, [&](SIZE_T j, __m128i a, __m128i b, __m128i w) {
                __m128i f;
                if (!TruncNarrow(a, b, w, &f))
                {
                    f = _mm_packs_epi32(TruncLanes(_mm_unpacklo_epi16(a, b), TruncWeights(w, false)),
                                        TruncLanes(_mm_unpackhi_epi16(a, b), TruncWeights(w, true)));
                }
                _mm_storeu_ps(d + k0 + j, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(f, f), 16)));
                _mm_storeu_ps(d + k0 + j + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(f, f), 16)));
            });
            __m128i vp = ReadPoints(p, s);
            const __m128i v4s = _mm_set1_epi32(static_cast<int>(4 * s));
            for (; k + 4 <= n; k += 4, p += 4 * s)
            {
                _mm_storeu_ps(d + k0 + k, _mm_cvtepi32_ps(Trunc4(Pairs4(h, p, s), Fractions(vp))));
                vp = _mm_add_epi32(vp, v4s);
            }
#endif
            for (; k < n; k++, p += s)
            {
                d[k0 + k] = static_cast<float>(InterpSum16(h[p >> 16], h[(p >> 16) + 1], p & 0xFFFF) / 65536);
            }
            return p;
        });
}

NTSTATUS CPcmFetch::PullMixPair(IAudioNode* pClient, const AUDIO_MIX_PAIR* pMix, ULONG ulFrames)
{
    if (m_ulVariant == PCM_FETCH_FIXED)
    {
        // The straight copy's frames (those held from its read ahead, the rest from the client) mixed from
        // the history: the frames Pull would copy out, the same client reads.
        if (!pMix->pfnFixed2 || !StraightCopy() || !pClient || !m_pHistory || ulFrames == 0 ||
            ulFrames > m_ulHistoryFrames)
        {
            return STATUS_NOT_IMPLEMENTED;
        }
        m_ulRequested = ulFrames;
        if (m_ulFill < ulFrames)
        {
            ReadStraight(pClient, ulFrames - m_ulFill);
        }
        pMix->pfnFixed2(reinterpret_cast<LONG*>(pMix->pflOutA), reinterpret_cast<LONG*>(pMix->pflOutB),
                        reinterpret_cast<const SHORT*>(m_pHistory), ulFrames, pMix->sGainA, pMix->sGainB,
                        pMix->bAccumulateA, pMix->bAccumulateB);
        ConsumeStraight(ulFrames);
        return STATUS_SUCCESS;
    }
    if (m_ulChannels != 1 || m_ulBits != 16 || m_ulVariant != PCM_FETCH_FLOAT || !m_pHistory ||
        m_ulFraction != 0 || m_ulStep != PCM_STEP_UNITY)
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    m_ulRequested = ulFrames;
    // PullMono16's copy, its converted chunk mixed at once; a copy leaves the fraction at 0, so no chunk
    // steps.
    const SHORT* h = reinterpret_cast<const SHORT*>(m_pHistory);
    if (ulFrames != 0 && ulFrames + 5 <= m_ulHistoryFrames)
    {
        // One chunk (ChunkFrames at unity step without a fraction: up to the history less 5 frames).
        FillHistory(pClient, ulFrames + 4);
        MixInt16FloatGain2(pMix->pflOutA, pMix->pflOutB, h, ulFrames, pMix->flGainA, pMix->flGainB,
                           pMix->bAccumulateA, pMix->bAccumulateB);
        Consume(ulFrames);
        return STATUS_SUCCESS;
    }
    RunBlocks(
        pClient, ulFrames, 0,
        [&](ULONG k0, ULONG n) {
            MixInt16FloatGain2(pMix->pflOutA + k0, pMix->pflOutB + k0, h, n, pMix->flGainA, pMix->flGainB,
                               pMix->bAccumulateA, pMix->bAccumulateB);
        },
        [](ULONG, ULONG, ULONG p, ULONG) { return p; });
    return STATUS_SUCCESS;
}

NTSTATUS CPcmFetch::ReadAhead(IAudioNode* pClient, ULONG ulFrames, AUDIO_CLIENT_READ* pRead)
{
    // Mono 16-bit pulls that run in one chunk: the chunk's fill as RunBlocks makes it, or for the fixed
    // variant's straight copy its frames exactly, held until the copy (or the mixed pull) takes them.
    pRead->ulFrames = 0;
    if (StraightCopy())
    {
        // One chunk at unity step without a fraction: up to the history less 5 frames.
        if (!pClient || !m_pHistory || ulFrames == 0 || ulFrames + 5 > m_ulHistoryFrames)
        {
            return STATUS_NOT_IMPLEMENTED;
        }
        if (m_ulFill < ulFrames)
        {
            BookStraight(pClient, ulFrames - m_ulFill, pRead);
        }
        return STATUS_SUCCESS;
    }
    if (m_ulChannels != 1 || m_ulBits != 16 || !m_pHistory || ulFrames == 0 ||
        ChunkFrames(ulFrames, 0) != ulFrames)
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    BookHistory(pClient,
                static_cast<ULONG>((m_ulFraction + static_cast<ULONGLONG>(m_ulStep) * ulFrames) >> 16) + 4,
                pRead);
    return STATUS_SUCCESS;
}

NTSTATUS CPcmFetch::Pull(IAudioNode* pClient, PVOID pDestination, ULONG ulFrames, BOOL bAvx2)
{
    if (!pDestination)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_ulChannels == 2)
    {
        return PullStereo(pClient, pDestination, nullptr, nullptr, ulFrames); // the mid plane
    }
    m_ulRequested = ulFrames;
    BOOL bFloat = FloatOutput();
    if (m_ulChannels == 1)
    {
        // Mono 16-bit fixed: a plain copy with an empty history goes straight from the client (after the
        // frames held from its read ahead).
        if (StraightCopy() && pClient)
        {
            SHORT* d = static_cast<SHORT*>(pDestination);
            ULONG ulHeld = m_ulFill < ulFrames ? m_ulFill : ulFrames;
            if (ulHeld)
            {
                memcpy(d, m_pHistory, ulHeld * sizeof(SHORT));
                ConsumeStraight(ulHeld);
            }
            if (ulFrames > ulHeld && !NT_SUCCESS(pClient->Pull(d + ulHeld, ulFrames - ulHeld)))
            {
                memset(d + ulHeld, 0, (ulFrames - ulHeld) * sizeof(SHORT));
            }
            return STATUS_SUCCESS;
        }
        if (!m_pHistory)
        {
            ClearSamples(pDestination, ulFrames, 0, bFloat);
            return STATUS_SUCCESS;
        }
        Kind kind = KindOf(TRUE);
        ULONG ulExtra = (m_ulBits == 8 && m_ulVariant == PCM_FETCH_FIXED) ? 8 : 0;
        if (m_ulBits == 16 && m_ulVariant == PCM_FETCH_FIXED && m_ulFraction == 0 && m_ulStep == 0x20000)
        {
            // 2:1 decimation: every second held sample.
            SHORT* ps = static_cast<SHORT*>(pDestination);
            Run(pClient, ulFrames, 0,
                [&](ULONG k, ULONG i, ULONG, BOOL) { ps[k] = static_cast<SHORT>(IntSample(0, i)); });
            return STATUS_SUCCESS;
        }
        if (m_ulBits == 16)
        {
            PullMono16(pClient, pDestination, ulFrames, bAvx2);
            return STATUS_SUCCESS;
        }
        Run(pClient, ulFrames, ulExtra, [&](ULONG k, ULONG i, ULONG w, BOOL bCopy) {
            if (kind == Kind::Float24)
            {
                static_cast<float*>(pDestination)[k] = bCopy ? FloatSample(0, i) : InterpFloat(kind, 0, i, w);
                return;
            }
            LONG l = bCopy ? IntSample(0, i) * (m_ulBits == 8 ? 256 : 1) : InterpInt(kind, 0, i, w);
            Store(pDestination, k, bFloat, static_cast<float>(l), l);
        });
        return STATUS_SUCCESS;
    }

    const PCM_PLANES* pPlanes = static_cast<const PCM_PLANES*>(pDestination);
    if (!m_pHistory)
    {
        for (ULONG p = 0; p < m_ulInternalChannels; p++)
        {
            if (pPlanes->apPlanes[p])
            {
                ClearSamples(pPlanes->apPlanes[p], ulFrames, 0, bFloat);
            }
        }
        return STATUS_SUCCESS;
    }
    Kind kind = KindOf(FALSE);
    Run(pClient, ulFrames, 0,
        [&](ULONG k, ULONG i, ULONG w, BOOL bCopy) { EmitPlanes(pPlanes, k, i, w, bCopy, kind); });
    return STATUS_SUCCESS;
}

void CPcmFetch::EmitPlanes(const PCM_PLANES* pPlanes, ULONG k, ULONG i, ULONG w, BOOL bCopy, Kind kind)
{
    PVOID const* pp = pPlanes->apPlanes;
    BOOL bFloat = FloatOutput();
    ULONG n = m_ulChannels;
    if (bFloat)
    {
        float v[8];
        for (ULONG c = 0; c < n; c++)
        {
            if (kind == Kind::Float24)
            {
                v[c] = bCopy ? FloatSample(c, i) : InterpFloat(kind, c, i, w);
            }
            else
            {
                v[c] = static_cast<float>(bCopy ? IntSample(c, i) : InterpInt(kind, c, i, w));
            }
        }
        auto Put = [&](ULONG p, float f) {
            if (pp[p])
            {
                static_cast<float*>(pp[p])[k] = f;
            }
        };
        if (n == 4 || n == 6)
        {
            const UCHAR* map = n == 4 ? kPlanes4 : kPlanes6;
            for (ULONG c = 0; c < n; c++)
            {
                Put(map[c], v[c]);
            }
            return;
        }
        if (m_ulInternalChannels == 6)
        {
            Put(0, v[0]);
            Put(1, v[1]);
            Put(4, v[2]);
            Put(5, v[3]);
            if (n == 8)
            {
                Put(2, v[6] * kFoldSide + v[4] * kFoldNear + v[5] * kFoldFar);
                Put(3, v[7] * kFoldSide + v[5] * kFoldNear + v[4] * kFoldFar);
            }
            else
            {
                Put(2, v[4] * kFoldSide + v[6] * (kFoldNear + kFoldFar));
                Put(3, v[5] * kFoldSide + v[6] * (kFoldNear + kFoldFar));
            }
            return;
        }
        const UCHAR* map = n == 8 ? kPlanes8 : kPlanes7;
        for (ULONG c = 0; c < n; c++)
        {
            Put(map[c], v[c]);
        }
        if (n == 7)
        {
            Put(7, v[6]);
        }
        return;
    }

    LONG v[8];
    for (ULONG c = 0; c < n; c++)
    {
        v[c] = bCopy ? IntSample(c, i) : InterpInt(kind, c, i, w);
    }
    auto Put = [&](ULONG p, LONGLONG l) {
        if (pp[p])
        {
            static_cast<SHORT*>(pp[p])[k] = Saturate16(l);
        }
    };
    if (n == 4 || n == 6)
    {
        const UCHAR* map = n == 4 ? kPlanes4 : kPlanes6;
        for (ULONG c = 0; c < n; c++)
        {
            Put(map[c], v[c]);
        }
        return;
    }
    if (m_ulInternalChannels == 6)
    {
        Put(0, v[0]);
        Put(1, v[1]);
        Put(4, v[2]);
        Put(5, v[3]);
        if (n == 8)
        {
            Put(2, (static_cast<LONGLONG>(v[6]) * kFoldSideQ15 + static_cast<LONGLONG>(v[4]) * kFoldNearQ15 +
                    static_cast<LONGLONG>(v[5]) * kFoldFarQ15) >>
                       15);
            Put(3, (static_cast<LONGLONG>(v[7]) * kFoldSideQ15 + static_cast<LONGLONG>(v[5]) * kFoldNearQ15 +
                    static_cast<LONGLONG>(v[4]) * kFoldFarQ15) >>
                       15);
        }
        else
        {
            Put(2, (static_cast<LONGLONG>(v[4]) * kFoldSideQ15 +
                    static_cast<LONGLONG>(v[6]) * (kFoldNearQ15 + kFoldFarQ15)) >>
                       15);
            Put(3, (static_cast<LONGLONG>(v[5]) * kFoldSideQ15 +
                    static_cast<LONGLONG>(v[6]) * (kFoldNearQ15 + kFoldFarQ15)) >>
                       15);
        }
        return;
    }
    const UCHAR* map = n == 8 ? kPlanes8 : kPlanes7;
    for (ULONG c = 0; c < n; c++)
    {
        Put(map[c], v[c]);
    }
    if (n == 7)
    {
        Put(7, v[6]);
    }
}

NTSTATUS CPcmFetch::PullStereo(IAudioNode* pClient, PVOID pMid, PVOID pLeft, PVOID pRight, ULONG ulFrames)
{
    if (m_ulChannels != 2)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulRequested = ulFrames;
    BOOL bFloat = FloatOutput();
    if (!m_pHistory)
    {
        for (PVOID p : {pMid, pLeft, pRight})
        {
            if (p)
            {
                ClearSamples(p, ulFrames, 0, bFloat);
            }
        }
        return STATUS_SUCCESS;
    }
    Kind kind = KindOf(FALSE);
    if (m_ulBits == 16)
    {
        // A plain copy splits a chunk at once; a stepped read interpolates frame by frame.
        const SHORT* h = reinterpret_cast<const SHORT*>(m_pHistory);
        RunBlocks(
            pClient, ulFrames, 0,
            [&](ULONG k0, ULONG n) { SplitStereo16(h, n, k0, bFloat, pMid, pLeft, pRight); },
            [&](ULONG k0, ULONG n, ULONG p, ULONG s) {
                for (ULONG k = 0; k < n; k++, p += s)
                {
                    LONG l = InterpInt(kind, 0, p >> 16, p & 0xFFFF);
                    LONG r = InterpInt(kind, 1, p >> 16, p & 0xFFFF);
                    StoreStereo(k0 + k, l, r, bFloat, pMid, pLeft, pRight);
                }
                return p;
            });
        return STATUS_SUCCESS;
    }
    Run(pClient, ulFrames, 0, [&](ULONG k, ULONG i, ULONG w, BOOL bCopy) {
        if (bFloat)
        {
            float l, r;
            if (kind == Kind::Float24)
            {
                l = bCopy ? FloatSample(0, i) : InterpFloat(kind, 0, i, w);
                r = bCopy ? FloatSample(1, i) : InterpFloat(kind, 1, i, w);
            }
            else
            {
                l = static_cast<float>(bCopy ? IntSample(0, i) * (m_ulBits == 8 ? 256 : 1)
                                             : InterpInt(kind, 0, i, w));
                r = static_cast<float>(bCopy ? IntSample(1, i) * (m_ulBits == 8 ? 256 : 1)
                                             : InterpInt(kind, 1, i, w));
            }
            StoreStereoFloat(k, l, r, pMid, pLeft, pRight);
            return;
        }
        LONG l = bCopy ? IntSample(0, i) * (m_ulBits == 8 ? 256 : 1) : InterpInt(kind, 0, i, w);
        LONG r = bCopy ? IntSample(1, i) * (m_ulBits == 8 ? 256 : 1) : InterpInt(kind, 1, i, w);
        StoreStereoInt(k, l, r, pMid, pLeft, pRight);
    });
    return STATUS_SUCCESS;
}

NTSTATUS CPcmFetch::PullStereoToMono(IAudioNode* pClient, SHORT* psMono, ULONG ulFrames)
{
    if (m_ulChannels != 2 || m_ulBits == 24 || !psMono)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulRequested = ulFrames;
    if (!m_pHistory)
    {
        ClearSamples(psMono, ulFrames, 0, FALSE);
        return STATUS_SUCCESS;
    }
    Kind kind = KindOf(FALSE);
    Run(pClient, ulFrames, 0, [&](ULONG k, ULONG i, ULONG w, BOOL bCopy) {
        LONG l = bCopy ? IntSample(0, i) * (m_ulBits == 8 ? 256 : 1) : InterpInt(kind, 0, i, w);
        LONG r = bCopy ? IntSample(1, i) * (m_ulBits == 8 ? 256 : 1) : InterpInt(kind, 1, i, w);
        psMono[k] = static_cast<SHORT>((l + r) / 2);
    });
    return STATUS_SUCCESS;
}

BOOL CPcmFetch::PrepareSend()
{
    if (m_pSend)
    {
        return TRUE;
    }
    m_pSend = AllocateEngineObject(PCM_SEND_FRAMES * sizeof(float));
    if (!m_pSend)
    {
        return FALSE;
    }
    memset(m_pSend, 0, PCM_SEND_FRAMES * sizeof(float));
    return TRUE;
}

void CPcmFetch::FreeSend()
{
    if (m_pSend)
    {
        FreeAligned(m_pSend);
        m_pSend = nullptr;
    }
}

const void* CPcmFetch::SendBlock(const void* pDestination, ULONG ulFrames, PBOOL pbFloat)
{
    if (ulFrames > PCM_SEND_FRAMES)
    {
        ulFrames = PCM_SEND_FRAMES;
    }
    BOOL bFloatVariant = m_ulVariant == PCM_FETCH_FLOAT;
    *pbFloat = bFloatVariant;
    if (m_ulChannels <= 2)
    {
        if (bFloatVariant || m_ulBits != 24)
        {
            return pDestination;
        }
        if (!m_pSend)
        {
            return nullptr;
        }
        const float* pf = static_cast<const float*>(pDestination);
        SHORT* ps = static_cast<SHORT*>(m_pSend);
        for (ULONG k = 0; k < ulFrames; k++)
        {
            ps[k] = TruncateToShort(pf[k]);
        }
        return m_pSend;
    }
    if (!m_pSend)
    {
        return nullptr;
    }
    const PCM_PLANES* pPlanes = static_cast<const PCM_PLANES*>(pDestination);
    // Planes summed: all but the LFE plane, of those that exist.
    ULONG aulPlanes[7];
    ULONG ulCount = 0;
    static const UCHAR kSum[7] = {0, 1, 2, 3, 4, 6, 7};
    ULONG ulLimit = m_ulInternalChannels;
    if (m_ulChannels == 7 && ulLimit == 8 && FloatOutput())
    {
        ulLimit = 7; // by the client channel count: the seventh channel counts once
    }
    for (UCHAR p : kSum)
    {
        if (p < ulLimit && pPlanes->apPlanes[p])
        {
            aulPlanes[ulCount++] = p;
        }
    }
    if (!FloatOutput())
    {
        // Fixed variant, 16-bit client: by the internal channel count.
        LONG lShift = m_ulInternalChannels == 8 ? 2 : 1;
        SHORT* ps = static_cast<SHORT*>(m_pSend);
        for (ULONG k = 0; k < ulFrames; k++)
        {
            LONG lSum = 0;
            for (ULONG j = 0; j < ulCount; j++)
            {
                lSum += static_cast<const SHORT*>(pPlanes->apPlanes[aulPlanes[j]])[k];
            }
            ps[k] = Saturate16(lSum >> lShift);
        }
        return m_pSend;
    }
    float flFactor = m_ulChannels == 4 ? 0.5f : 0.25f;
    for (ULONG k = 0; k < ulFrames; k++)
    {
        float f = 0.0f;
        for (ULONG j = 0; j < ulCount; j++)
        {
            f += static_cast<const float*>(pPlanes->apPlanes[aulPlanes[j]])[k];
        }
        f *= flFactor;
        if (bFloatVariant)
        {
            static_cast<float*>(m_pSend)[k] = f;
        }
        else
        {
            static_cast<SHORT*>(m_pSend)[k] = TruncateToShort(f);
        }
    }
    return m_pSend;
}

void CPcmFetch::ClearSamples(PVOID pDestination, ULONG ulCount, ULONG ulOffset, BOOL bFloat)
{
    if (bFloat)
    {
        memset(static_cast<float*>(pDestination) + ulOffset, 0, ulCount * sizeof(float));
    }
    else
    {
        memset(static_cast<SHORT*>(pDestination) + ulOffset, 0, ulCount * sizeof(SHORT));
    }
}

void CPcmFetch::SplitStereoPairs(const ULONG* pulSource, ULONG ulStride, PVOID pLeft, PVOID pRight,
                                 ULONG ulCount, ULONG ulOffset, BOOL bFloat)
{
    for (ULONG k = 0; k < ulCount; k++)
    {
        ULONG w = pulSource[k * ulStride];
        SHORT l = static_cast<SHORT>(w & 0xFFFF);
        SHORT r = static_cast<SHORT>(w >> 16);
        Store(pLeft, ulOffset + k, bFloat, l, l);
        Store(pRight, ulOffset + k, bFloat, r, r);
    }
}
