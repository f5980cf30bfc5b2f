/*
 * Gathers five input channels into blocks of 512 frames and turns each full block into two output
 * channels, which Process hands back over planes 0 and 1. CreateFft must run before Init: it makes
 * the work area, the twiddles and the filter state that BuildFilters fills with kernel spectra.
 * ProcessBlock then multiplies those spectra with the spectra of recent input blocks, or mixes
 * through a plain matrix for two of the keys. A room change is left in one atomic word by SetRoom
 * and picked up at the start of the next Process, so filters are not rebuilt in the middle of a
 * block's convolution.
 */
#include "StereoVirtualizer.h"

#include <math.h>
#include <string.h>

#include "EngineObject.h"
#include "EngineSettings.h"
#include "FloatScope.h"
#include "MathConstants.h"
#include "SoundEngine.h"

namespace
{
// 2^-7.5: with 1/sqrt(2) in each of the three twiddles it cancels the unscaled FFT's 2^9.
const float kKernelScale = 0.0055242717f;
// Marks the word as holding a request, so that even room 0 at rate 0 differs from the empty value
// 0.
const ULONGLONG kPendingBit = 1ull << 63;

// Complex multiply and accumulate. acc must not be the same object as a or b, because its real
// part is written before the imaginary part is worked out.
inline void MulAdd(Ipp32fc& acc, const Ipp32fc& a, const Ipp32fc& b)
{
    acc.re += a.re * b.re - a.im * b.im;
    acc.im += a.re * b.im + a.im * b.re;
}
} // namespace

// Being noexcept, a null result makes the new expression yield null without running the
// constructor, which is what the null test in CreateStereoVirtualizer relies on.
void* CStereoVirtualizer::operator new(size_t cb) noexcept
{
    return AllocateEngineObject(cb);
}

void CStereoVirtualizer::operator delete(void* p) noexcept
{
    FreeAligned(p);
}

// Without an engine the settings stay null, which Process takes as no headphones and no boost.
CStereoVirtualizer::CStereoVirtualizer(CFilterTableLoader* pLoader, CSoundEngine* pEngine)
    : CStereoVirtualizer(pLoader, pEngine, pEngine ? pEngine->Settings() : nullptr)
{
}

// Allocates nothing. What can fail is left to CreateFft and Init, whose results the creator can
// test.
CStereoVirtualizer::CStereoVirtualizer(CFilterTableLoader* pLoader, CSoundEngine* pEngine,
                                       CEngineSettings* pSettings)
    : m_pLoader(pLoader), m_pEngine(pEngine), m_pSettings(pSettings), m_afInput{}, m_afOutput{}, m_ulFill(0),
      m_ulRoom(1), m_ulRate(48000), m_ullPending(0), m_apBlocks{}, m_alSelectRate{}, m_aulSelectKey{},
      m_ulKey(0), m_afHistory{}, m_pWork(nullptr), m_afTwiddle{}, m_pFft(nullptr), m_pFftBuffer(nullptr),
      m_pState(nullptr)
{
}

CStereoVirtualizer::~CStereoVirtualizer()
{
    Release();
}

// Each pointer is cleared after its memory is freed, so a Release after a failed CreateFft can be
// followed by the one in the destructor.
void CStereoVirtualizer::Release()
{
    if (m_pFft)
    {
        ippsFFTFree_C_32fc(m_pFft);
        m_pFft = nullptr;
    }
    FreeAligned(m_pFftBuffer);
    m_pFftBuffer = nullptr;
    FreeAligned(m_pWork);
    m_pWork = nullptr;
    FreeAligned(m_pState);
    m_pState = nullptr;
}

void CStereoVirtualizer::Destroy()
{
    delete this;
}

// Does nothing when the transform already exists. On a failed allocation Release undoes the
// partial work, so a later call starts afresh.
ULONG CStereoVirtualizer::CreateFft()
{
    if (m_pFft)
    {
        return 1;
    }
    // Order 9 is a 512-point transform. NODIV leaves both directions unscaled, which is why the
    // scale sits in the kernels.
    if (ippsFFTInitAlloc_C_32fc(&m_pFft, 9, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate) != ippStsNoErr ||
        !m_pFft)
    {
        m_pFft = nullptr;
        return 0;
    }
    int cb = 0;
    if (ippsFFTGetBufSize_C_32fc(m_pFft, &cb) != ippStsNoErr)
    {
        cb = 0;
    }
    // A transform that needs no buffer reports size 0. Asking for at least 4 bytes lets null below
    // mean a failed allocation.
    m_pFftBuffer = static_cast<Ipp8u*>(AllocateEngineObject(cb < 4 ? 4 : static_cast<SIZE_T>(cb)));
    // The filter state belongs to this virtualiser (each device has its own).
    m_pState = static_cast<FilterState*>(AllocateEngineObject(sizeof(FilterState)));
    m_pWork = static_cast<Ipp32fc*>(AllocateEngineObject(4 * SV2_BINS * sizeof(Ipp32fc)));
    if (!m_pFftBuffer || !m_pState || !m_pWork)
    {
        Release();
        return 0;
    }
    for (ULONG m = 0; m <= SV2_BLOCK; m++)
    {
        // A quarter sine wave, so entry 512 - n is the cosine belonging to the sine at n. Entry 0
        // is 0 and entry 512 is 1/sqrt(2); the loop includes SV2_BLOCK because n = 0 reads that
        // last entry.
        m_afTwiddle[m] = static_cast<float>(sin(kPi * m / 1024.0) / sqrt(2.0));
    }
    return 1;
}

// Needs the state from CreateFft. Copies the block pointers, caches each block's rate and key for
// SelectTable, and builds room 1 as the fallback that stays in force when Process finds no block
// for the requested room.
ULONG CStereoVirtualizer::Init()
{
    if (!m_pState || !m_pLoader || !m_pLoader->CopyTables(m_apBlocks))
    {
        return 0;
    }
    memset(m_afHistory, 0, sizeof(m_afHistory));
    for (ULONG i = 0; i < FILTER_TABLE_BLOCKS; i++)
    {
        CFilterBlock block(m_apBlocks[i]);
        if (block.HeaderUsable())
        {
            m_alSelectRate[i] = FilterTableRate(block.Byte(FILTER_HEADER_RATE));
            m_aulSelectKey[i] = block.Byte(FILTER_HEADER_ROOM);
        }
        else
        {
            m_alSelectRate[i] = 0;
            m_aulSelectKey[i] = 0;
        }
    }
    // (A room waiting in m_ullPending stays there: Process takes it.)
    return BuildFilters(1, 48000);
}

// Room and rate travel in one atomic store, so Process cannot see the room of one call with the
// rate of another. A second call before the next Process replaces the first. Room 2 at 48000 gives
// 0x800000020000BB80.
void CStereoVirtualizer::SetRoom(ULONG ulRoom, ULONG ulRate)
{
    m_ullPending.store(kPendingBit | (static_cast<ULONGLONG>(ulRoom & 0x7FFFFFFF) << 32) | ulRate);
}

// The order of the blocks decides: an any-rate block (-1) that comes first wins over a later block
// with the exact rate.
const UCHAR* CStereoVirtualizer::SelectTable(ULONG ulRoom, ULONG ulRate) const
{
    for (ULONG i = 0; i < FILTER_TABLE_BLOCKS; i++)
    {
        if (m_apBlocks[i] && m_aulSelectKey[i] == ulRoom &&
            (m_alSelectRate[i] == static_cast<LONG>(ulRate) || m_alSelectRate[i] == -1))
        {
            return m_apBlocks[i];
        }
    }
    return nullptr;
}

// A kernel partition is 512 samples followed by 512 zeros. The zero half would be the imaginary
// part, so each real sample is simply multiplied by the complex twiddle.
void CStereoVirtualizer::TransformKernel(const float* pfKernel, Ipp32fc* pOut)
{
    Ipp32fc* z = m_pWork;
    for (ULONG n = 0; n < SV2_BLOCK; n++)
    {
        float h = pfKernel[n] * kKernelScale;
        z[n].re = h * m_afTwiddle[SV2_BLOCK - n];
        z[n].im = h * m_afTwiddle[n];
    }
    ippsFFTFwd_CToC_32fc(z, pOut, m_pFft, m_pFftBuffer);
}

// Packs 1024 real samples into 512 complex ones, older half real and newer half imaginary. The
// twiddle turns by half a bin, so 512 bins describe the whole real window without a separate bin
// for DC or Nyquist.
void CStereoVirtualizer::TransformInput(const float* pfPrevious, const float* pfCurrent, Ipp32fc* pOut)
{
    Ipp32fc* z = m_pWork;
    for (ULONG n = 0; n < SV2_BLOCK; n++)
    {
        // (previous + j current) x (w[512 - n] + j w[n])
        float a = pfPrevious[n], b = pfCurrent[n];
        float c = m_afTwiddle[SV2_BLOCK - n], d = m_afTwiddle[n];
        z[n].re = a * c - b * d;
        z[n].im = a * d + b * c;
    }
    ippsFFTFwd_CToC_32fc(z, pOut, m_pFft, m_pFftBuffer);
}

ULONG CStereoVirtualizer::BuildFilters(ULONG ulRoom, ULONG ulRate)
{
    if (!m_pState || !m_pFft)
    {
        return 0;
    }
    const UCHAR* pb = SelectTable(ulRoom, ulRate);
    if (!pb)
    {
        return 0;
    }
    CFilterBlock block(pb);
    // Tested again because Init stores key 0 and rate 0 for an unusable block, and a request for
    // room 0 at rate 0 would match that.
    if (!block.HeaderUsable())
    {
        return 0;
    }
    FilterState& s = *m_pState;
    m_ulKey = block.Byte(FILTER_HEADER_ROOM);
    for (ULONG k = 0; k < FILTER_INPUTS; k++)
    {
        // Signed fixed point with 14 fraction bits: 16384 becomes 1.0 and -8192 becomes -0.5.
        s.afSend[k] = block.S16(FILTER_BODY_SENDS + 2 * k) / 16384.0f;
        s.afMatrix[k][0] = block.S16(FILTER_BODY_MATRIX + 4 * k) / 16384.0f;
        s.afMatrix[k][1] = block.S16(FILTER_BODY_MATRIX + 4 * k + 2) / 16384.0f;
    }
    const ULONG ulFlags = block.Byte(FILTER_BODY_FLAGS);
    const ULONG ulWidthMax = block.Byte(FILTER_BODY_WIDTH);
    // The stored byte is a negative exponent offset by one: 1 gives a scale of 1.0, 15 gives
    // 2^-14.
    const float fScale = static_cast<float>(ldexp(1.0, 1 - static_cast<int>(block.Byte(FILTER_BODY_SCALE))));
    for (ULONG b = 0; b < SV2_BINS; b++)
    {
        ULONG c = 0;
        for (ULONG j = 0; j < FILTER_LONG_PARTITIONS; j++)
        {
            // Counts the partitions whose bin limit lies above b. ProcessBlock runs partitions 0
            // to c - 1, so the count fits the limits as long as they do not rise with j.
            if (block.S16(FILTER_BODY_BINS + 2 * j) > static_cast<LONG>(b))
            {
                c++;
            }
        }
        s.aulActive[b] = c;
    }

    // One sequential reader serves all kernels, so the loops below must keep their order: long
    // filters by ear and partition, then direct filters by input, ear and partition. A filter
    // whose flag is clear takes no bits from the stream.
    CKernelBitReader bits(block, FILTER_BODY_STREAM + block.Byte(FILTER_BODY_SKIP));
    // TransformKernel writes its input to the first quarter of m_pWork, so the expanded kernel
    // sits in the last quarter, where it is not overwritten while being read.
    float* pfKernel = reinterpret_cast<float*>(m_pWork + 3 * SV2_BINS); // the transform-output area
    s.ulLong = (ulFlags & FILTER_FLAG_LONG) ? 1 : 0;
    for (ULONG e = 0; e < 2; e++)
    {
        for (ULONG j = 0; j < FILTER_LONG_PARTITIONS; j++)
        {
            if (s.ulLong)
            {
                bits.ExpandPartition(ulWidthMax, fScale, pfKernel);
                TransformKernel(pfKernel, s.aLong[e][j]);
            }
            else
            {
                memset(s.aLong[e][j], 0, sizeof(s.aLong[e][j]));
            }
        }
    }
    static const ULONG kInputFlag[FILTER_INPUTS] = {FILTER_FLAG_DIRECT_LR, FILTER_FLAG_DIRECT_C,
                                                    FILTER_FLAG_DIRECT_LR, FILTER_FLAG_DIRECT_LS,
                                                    FILTER_FLAG_DIRECT_RS};
    for (ULONG k = 0; k < FILTER_INPUTS; k++)
    {
        s.aulDirect[k] = (ulFlags & kInputFlag[k]) ? 1 : 0;
        for (ULONG e = 0; e < 2; e++)
        {
            for (ULONG p = 0; p < FILTER_DIRECT_PARTITIONS; p++)
            {
                if (s.aulDirect[k])
                {
                    bits.ExpandPartition(ulWidthMax, fScale, pfKernel);
                    TransformKernel(pfKernel, s.aDirect[k][e][p]);
                }
                else
                {
                    memset(s.aDirect[k][e][p], 0, sizeof(s.aDirect[k][e][p]));
                }
            }
        }
    }
    return 1;
}

void CStereoVirtualizer::ProcessBlock()
{
    FilterState& s = *m_pState;
    // These keys use the matrix alone and skip every transform.
    if (m_ulKey == 0 || m_ulKey == 4)
    {
        // Matrix only.
        for (ULONG n = 0; n < SV2_BLOCK; n++)
        {
            float l = 0.0f, r = 0.0f;
            for (ULONG k = 0; k < FILTER_INPUTS; k++)
            {
                l += s.afMatrix[k][0] * m_afInput[k][n];
                r += s.afMatrix[k][1] * m_afInput[k][n];
            }
            m_afOutput[0][n] = l;
            m_afOutput[1][n] = r;
        }
        for (ULONG k = 0; k < FILTER_INPUTS; k++)
        {
            memcpy(m_afHistory[k], m_afInput[k], sizeof(m_afHistory[k]));
        }
        return;
    }

    Ipp32fc* pAcc[2] = {m_pWork + SV2_BINS, m_pWork + 2 * SV2_BINS};
    Ipp32fc* pOut = m_pWork + 3 * SV2_BINS;
    // The two spectra of each input swap roles, so the previous block's spectrum is kept without a
    // copy.
    s.ulInputSlot ^= 1;
    const ULONG ulNow = s.ulInputSlot, ulBefore = ulNow ^ 1;
    // The ring runs backwards, so the send of j blocks ago lies j slots further on. From slot 0 it
    // steps to the last slot, and the previous send is then found by wrapping to 0.
    s.ulSendSlot = s.ulSendSlot == 0 ? FILTER_LONG_PARTITIONS - 1 : s.ulSendSlot - 1;
    Ipp32fc* pSend = s.aSendHistory[s.ulSendSlot];
    memset(pAcc[0], 0, SV2_BINS * sizeof(Ipp32fc));
    memset(pAcc[1], 0, SV2_BINS * sizeof(Ipp32fc));
    memset(pSend, 0, SV2_BINS * sizeof(Ipp32fc));

    for (ULONG k = 0; k < FILTER_INPUTS; k++)
    {
        Ipp32fc* X = s.aInputHistory[k][ulNow];
        // Must precede the memcpy, which replaces the previous block with the current one.
        TransformInput(m_afHistory[k], m_afInput[k], X);
        memcpy(m_afHistory[k], m_afInput[k], sizeof(m_afHistory[k]));
        const float g = s.afSend[k];
        // All inputs are summed into one send spectrum, so the long filters run once per ear and
        // not once per input.
        if (s.ulLong && g != 0.0f)
        {
            for (ULONG b = 0; b < SV2_BINS; b++)
            {
                pSend[b].re += g * X[b].re;
                pSend[b].im += g * X[b].im;
            }
        }
        if (s.aulDirect[k])
        {
            const Ipp32fc* Xp = s.aInputHistory[k][ulBefore];
            for (ULONG e = 0; e < 2; e++)
            {
                const Ipp32fc* D0 = s.aDirect[k][e][0];
                const Ipp32fc* D1 = s.aDirect[k][e][1];
                Ipp32fc* A = pAcc[e];
                for (ULONG b = 0; b < SV2_BINS; b++)
                {
                    // Partition 0 meets the current window and partition 1 the one before,
                    // together a filter of 1024 taps.
                    MulAdd(A[b], X[b], D0[b]);
                    MulAdd(A[b], Xp[b], D1[b]);
                }
            }
        }
    }
    if (s.ulLong)
    {
        for (ULONG b = 0; b < SV2_BINS; b++)
        {
            const ULONG ulParts = s.aulActive[b];
            ULONG ulSlot = s.ulSendSlot;
            for (ULONG j = 0; j < ulParts; j++)
            {
                // The send of j blocks ago.
                const Ipp32fc& x = s.aSendHistory[ulSlot][b];
                MulAdd(pAcc[0][b], x, s.aLong[0][j][b]);
                MulAdd(pAcc[1][b], x, s.aLong[1][j][b]);
                if (++ulSlot == FILTER_LONG_PARTITIONS)
                {
                    ulSlot = 0;
                }
            }
        }
    }
    // Back: the conjugated sums through the same forward transform.
    for (ULONG e = 0; e < 2; e++)
    {
        Ipp32fc* A = pAcc[e];
        for (ULONG b = 0; b < SV2_BINS; b++)
        {
            // The conjugate of a forward transform of conjugated data is the unscaled inverse, so
            // one transform direction is enough.
            A[b].im = -A[b].im;
        }
        ippsFFTFwd_CToC_32fc(A, pOut, m_pFft, m_pFftBuffer);
        for (ULONG n = 0; n < SV2_BLOCK; n++)
        {
            // Undoes the half-bin twiddle and takes the imaginary part, the newer 512 samples. The
            // older half in the real part carries the wrapped-around tail of the convolution and
            // is dropped.
            m_afOutput[e][n] = -(m_afTwiddle[SV2_BLOCK - n] * pOut[n].im + m_afTwiddle[n] * pOut[n].re);
        }
    }
}

void CStereoVirtualizer::Process(float* const* pp, ULONG ulFrames)
{
    if (!m_pState || !pp)
    {
        return;
    }
    // The exchange takes the request and empties the word in one step, so a SetRoom arriving later
    // waits for the next call.
    ULONGLONG ullPending = m_ullPending.exchange(0);
    if (ullPending & kPendingBit)
    {
        m_ulRoom = static_cast<ULONG>((ullPending >> 32) & 0x7FFFFFFF);
        m_ulRate = static_cast<ULONG>(ullPending);
        Init();
        BuildFilters(m_ulRoom, m_ulRate);
    }
    const BOOL bHeadphones = m_pSettings && m_pSettings->m_ulSpeakerCode == SPEAKER_CODE_HEADPHONES;
    const float fOut = (m_pSettings && m_pSettings->m_ulDolbyBoost) ? 65536.0f : 32768.0f;
    const float fIn = 1.0f / 32768.0f;
    // Engine planes: 0 L, 1 R, 2 Ls, 3 Rs, 4 C, 5 LFE.
    ULONG ulDone = 0;
    while (ulDone < ulFrames)
    {
        // A call never straddles a block: the part up to the block's end first.
        ULONG n = ulFrames - ulDone;
        if (n > SV2_BLOCK - m_ulFill)
        {
            n = SV2_BLOCK - m_ulFill;
        }
        // Input is read before the output loop because planes 0 and 1 serve as both. Inputs are
        // ordered L, C, R, Ls, Rs, and the LFE joins L and R for headphones.
        for (ULONG i = 0; i < n; i++)
        {
            ULONG f = m_ulFill + i, x = ulDone + i;
            float lfe = bHeadphones ? pp[5][x] : 0.0f;
            m_afInput[0][f] = (pp[0][x] + lfe) * fIn;
            m_afInput[1][f] = pp[4][x] * fIn;
            m_afInput[2][f] = (pp[1][x] + lfe) * fIn;
            m_afInput[3][f] = pp[2][x] * fIn;
            m_afInput[4][f] = pp[3][x] * fIn;
        }
        m_ulFill += n;
        if (m_ulFill == SV2_BLOCK)
        {
            ProcessBlock();
            m_ulFill = 0;
        }
        for (ULONG i = 0; i < n; i++)
        {
            // With calls of 128, the fourth fills the block and resets m_ulFill to 0, so it
            // returns outputs 0-127. The next call returns 128-255.
            ULONG f = (m_ulFill + i) % SV2_BLOCK, x = ulDone + i;
            pp[0][x] = m_afOutput[0][f] * fOut;
            pp[1][x] = m_afOutput[1][f] * fOut;
        }
        ulDone += n;
    }
}

IMixerStereoVirtualizer* CreateStereoVirtualizer(CSoundEngine* pEngine)
{
    CFilterTableLoader* pLoader = pEngine ? pEngine->FilterTables() : nullptr;
    if (!pLoader)
    {
        return nullptr;
    }
    CStereoVirtualizer* p = new CStereoVirtualizer(pLoader, pEngine);
    if (!p)
    {
        return nullptr;
    }
    // Init builds the room-1 filters in floating point; the mixer makes its effects at PASSIVE_LEVEL.
    ULONG ulOk = 0;
    {
        CFloatSaveScope fp;
        // The order matters: no floating point before the state is saved, and CreateFft before
        // Init, which needs its memory.
        ulOk = fp.Saved() && p->CreateFft() && p->Init();
    }
    if (!ulOk)
    {
        p->Destroy();
        return nullptr;
    }
    return p;
}
