// DTS core encoder: analysis, per-band modes, scale factors, LFE, bit allocation, quantisation and packing.
#include "DtsEncoder.h"

#include "DtsTables.h"
#include "MathConstants.h"
#include "FloatingPointSave.h"

#include <math.h>
#include <new>

namespace
{
constexpr ULONG kSync = 0x7FFE8001;
// Hard ceiling for one frame. AllocateBits will not take a step past it, and FitAfterRepack lowers
// ABITS until the total is back under it or no band is above ABITS 1.
constexpr LONG kFrameBits = DTS_FRAME_BYTES * 8;
// Soft goal: the allocation loop stops as soon as the running total reaches it, while kFrameBits
// limits how far the last step may overshoot.
constexpr LONG kAllocationTarget = 16233;
constexpr ULONG kAllocationSteps = 1000;
constexpr ULONG kMaxScaleIndex = 124; // 125..127 are not valid
constexpr LONG kMax24 = 8388607;
constexpr LONG kMin24 = -8388608;
// Block scale before the filterbank: unity gain through the decoder's synthesis with this modulation
// (unnormalised cosines), measured by decoding tones.
constexpr float kAnalysisGain = 2.0f;
// Prediction has to cut the power by this factor, about 4.5 dB, before Predict accepts it. The
// 12-bit codebook index is paid for out of the same frame.
constexpr float kPredictionGain = 2.8284271f;
constexpr float kLfeStep = 0.035f;

// Transient modes with codebook D (THUFF 3) are sent as plain 2-bit values.
constexpr ULONG kTmodeBits = 2;

// Bits of one band's 16 samples by ABITS.
LONG BandBits(ULONG ulAbits)
{
    // Four block codes cover 16 samples, so each entry is four times the width in kBlockBits, for
    // example 4 * 19 = 76 for ABITS 7. The two tables must change together or the bit count drifts
    // from what Pack writes.
    static const LONG kLow[8] = {0, 28, 40, 48, 52, 60, 68, 76};
    // From ABITS 8 on a sample takes ABITS - 3 bits, hence 16 * (a - 3): 80 bits at ABITS 8.
    return ulAbits < 8 ? kLow[ulAbits] : 16 * static_cast<LONG>(ulAbits) - 48;
}

// Block codes for ABITS 1..7: levels and code width.
const ULONG kBlockLevels[8] = {0, 3, 5, 7, 9, 13, 17, 25};
// Each width holds levels to the fourth power: 3^4 = 81 fits in 7 bits and 25^4 = 390625 fits in
// 19.
const ULONG kBlockBits[8] = {0, 7, 10, 12, 13, 15, 17, 19};

// Transient threshold by subband.
const float kTransientRatio[DTS_SUBBANDS] = {
    6.0f,    6.315f,  6.63f,   6.945f,  7.26f,   7.575f,  7.89f,   8.205f,  8.52f,   8.835f,  9.165f,
    9.48f,   9.795f,  10.11f,  10.425f, 10.74f,  11.055f, 11.37f,  11.685f, 12.0f,   1498.5f, 1498.5f,
    1498.5f, 1498.5f, 1498.5f, 1498.5f, 1498.5f, 1498.5f, 1498.5f, 1498.5f, 1498.5f, 1498.5f};

// Noise estimate factor for raising a band from ABITS a to a + 1.
float NoiseFactor(ULONG ulAbits)
{
    // These factors scale power, not amplitude. Above the table one more ABITS is one more bit per
    // sample, which halves the step and so quarters the noise power.
    static const float kFactor[8] = {0.088388f, 0.353553f, 0.5f, 0.707107f, 0.5f, 0.5f, 0.5f, 0.707107f};
    return ulAbits < 8 ? kFactor[ulAbits] : 0.25f;
}

// LFE low-pass: input gain, then three sections (c1, c2, d1).
constexpr float kLfeGain = 3.1028377e-5f;
// Each section has the numerator 1, d1, 1 and feeds back through c1 and c2. Together with kLfeGain
// the three have a gain of about 1 at DC, so changing one coefficient means recomputing the input
// gain.
const float kLfeSection[3][3] = {{1.96960407f, -0.96985309f, -1.96433582f},
                                 {1.97855458f, -0.97879385f, -1.99518472f},
                                 {1.99227871f, -0.99250961f, -1.99741806f}};

// Takes 64 bits so that products and sums of 24-bit values saturate here instead of wrapping
// before the test.
LONG Clamp24(LONG64 v)
{
    return v > kMax24 ? kMax24 : v < kMin24 ? kMin24 : static_cast<LONG>(v);
}

LONG RoundToLong(float f)
{
    return static_cast<LONG>(f < 0 ? f - 0.5f : f + 0.5f);
}

// Reconstructed value of a code, as a decoder dequantises it.
LONG Dequantise(LONG lCode, ULONG ulAbits, ULONG ulScaleIndex)
{
    // The step size has 22 fraction bits. The product with the scale factor stays in 64 bits, and
    // adding 2^21 before the shift rounds to the nearest integer.
    LONG64 llStepScale = static_cast<LONG64>(g_aiDtsStepSizeQ22[ulAbits]) * g_aiDtsScaleFactor7[ulScaleIndex];
    LONG64 v = static_cast<LONG64>(lCode) * llStepScale;
    return Clamp24((v + (1LL << 21)) >> 22);
}

// Fourth-order prediction with coefficients of 13 fraction bits, so 8192 means 1.0 and 4096 is the
// rounding half. plHistory[0] is the newest reconstructed sample. The integer arithmetic gives the
// same value each time for the same history, which the prediction loop depends on.
LONG PredictSample(const short* psCoef, const LONG* plHistory)
{
    LONG64 llSum = 0;
    for (int k = 0; k < 4; k++)
    {
        llSum += static_cast<LONG64>(psCoef[k]) * plHistory[k];
    }
    return Clamp24((llSum + 4096) >> 13);
}
} // namespace

// Writes fields most significant bit first into 32-bit words. A writer that starts inside a word
// expects the unused low bits of that word to be zero, because new bits are ORed in.
struct CDtsEncoder::BitWriter
{
    ULONG* pWords;
    ULONG ulWord;
    ULONG ulBit; // bits used in pWords[ulWord]
    ULONG ulLimit;

    VOID Put(ULONG ulValue, ULONG ulBits)
    {
        while (ulBits > 0)
        {
            // At the limit the remaining bits are dropped without an error and Position stops
            // advancing, so the callers have to keep the frame within its budget beforehand.
            if (ulWord >= ulLimit)
            {
                return;
            }
            ULONG ulRoom = 32 - ulBit;
            ULONG n = ulBits < ulRoom ? ulBits : ulRoom;
            // Takes the upper n of the bits still to go. A 12-bit field with 5 bits of room sends
            // its top 5 bits now and its low 7 at the start of the next word. The full-word case
            // is separate because shifting a 32-bit value by 32 is undefined.
            ULONG ulPart = (ulValue >> (ulBits - n)) & (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1));
            // Clearing a word on first use removes the previous frame's bits, so the buffer needs
            // no clearing before packing.
            if (ulBit == 0)
            {
                pWords[ulWord] = 0;
            }
            pWords[ulWord] |= n == 32 ? ulPart : ulPart << (ulRoom - n);
            ulBit += n;
            ulBits -= n;
            if (ulBit == 32)
            {
                ulWord++;
                ulBit = 0;
            }
        }
    }
    ULONG Position() const { return ulWord * 32 + ulBit; }
};

// Returns null when the pool is exhausted. The block must be freed through Destroy, which uses the
// same pool tag.
CDtsEncoder* CDtsEncoder::Create(ULONG ulSourceBits)
{
    PVOID pBlock = ExAllocatePoolWithTag(NonPagedPool, sizeof(CDtsEncoder), DTS_ENCODER_POOL_TAG);
    if (!pBlock)
    {
        return nullptr;
    }
    // The filter histories, LFE state, prediction history and previous tails start as silence
    // through this clearing; the constructor body does not set them.
    RtlZeroMemory(pBlock, sizeof(CDtsEncoder));
    return new (pBlock) CDtsEncoder(ulSourceBits);
}

// Accepts null. The object was built by placement new, so the destructor is called explicitly
// before the memory goes back to the pool.
VOID CDtsEncoder::Destroy(CDtsEncoder* pEncoder)
{
    if (pEncoder)
    {
        pEncoder->~CDtsEncoder();
        ExFreePoolWithTag(pEncoder, DTS_ENCODER_POOL_TAG);
    }
}

// SetDefaults has to come before WriteHeader, which reads m_Params. Both use integers only and can
// run before the floating-point state is saved; the tables below cannot.
CDtsEncoder::CDtsEncoder(ULONG ulSourceBits)
{
    m_ulSourceBits = ulSourceBits;
    m_ulRandom = 1;
    SetDefaults(5, 1, ulSourceBits <= 16 ? 16 : 24);
    WriteHeader();
    FLOATING_POINT_SAVE_AREA Save;
    if (NT_SUCCESS(SaveFloatingPointState(&Save)))
    {
        for (ULONG i = 0; i < 127; i++)
        {
            // Entry i is the border between scale indices i and i + 1, so ScaleIndex finds the
            // nearest factor by comparison alone. With neighbouring factors 10 and 12 the border
            // is 11, and an RMS of 10.9 keeps the lower index.
            m_afMidpoint[i] = (static_cast<float>(g_aiDtsScaleFactor7[i]) +
                               static_cast<float>(g_aiDtsScaleFactor7[i + 1])) *
                              0.5f;
        }
        // Analysis modulation over the window taken newest first: cos((2k + 1)(i - 15.5) pi / 64).
        for (ULONG k = 0; k < DTS_SUBBANDS; k++)
            for (ULONG i = 0; i < 64; i++)
                m_afCos[k][i] =
                    static_cast<float>(cos((2.0 * k + 1.0) * (static_cast<double>(i) - 15.5) * kPi / 64.0));
        // Restoring a save that succeeded cannot fail.
        RestoreFloatingPointState(&Save);
    }
}

// Types above 5 are treated as 5. The constructor asks for type 5, which gives amode 9 and five
// primary channels.
VOID CDtsEncoder::SetDefaults(ULONG ulType, ULONG ulLfe, ULONG ulSourceBits)
{
    static const ULONG kAmodeByType[6] = {0, 0, 2, 5, 8, 9};
    static const ULONG kChannelsByAmode[10] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5};
    m_Params.ulAmode = kAmodeByType[ulType <= 5 ? ulType : 5];
    m_Params.ulChannels = kChannelsByAmode[m_Params.ulAmode];
    m_Params.ulSubbands = DTS_SUBBANDS;
    m_Params.ulVqStart = DTS_VQ_START;
    m_Params.ulSfreq = 13;
    m_Params.ulRate = 24;
    m_Params.ulFrameBytes = DTS_FRAME_BYTES;
    m_Params.ulLff = ulLfe ? 2 : 0;
    // The constructor passes 16 or 24, so the field becomes 0 or 6 there.
    m_Params.ulPcmr = ulSourceBits <= 16 ? 0 : ulSourceBits <= 20 ? 2 : 6;
}

// Runs once, from the constructor. Its end position is kept, and Pack resumes there for each
// frame, so a later change of m_Params would reach the stream only after another call. SideBits
// also takes the header's size from that position.
VOID CDtsEncoder::WriteHeader()
{
    BitWriter w = {m_aulFrame, 0, 0, 512};
    w.Put(kSync, 32);
    w.Put(1, 1);  // normal frame
    w.Put(31, 5); // no deficit samples
    w.Put(0, 1);  // no CRC
    w.Put(DTS_SAMPLES_PER_BAND - 1, 7);
    w.Put(m_Params.ulFrameBytes - 1, 14);
    w.Put(m_Params.ulAmode, 6);
    w.Put(m_Params.ulSfreq, 4);
    w.Put(m_Params.ulRate, 5);
    w.Put(0, 5); // MIX, DYNF, TIMEF, AUXF, HDCD
    w.Put(0, 3); // extension audio id
    w.Put(0, 1); // no extension audio
    // This promises the 0xFFFF word that Pack writes after each subsubframe and that SideBits
    // counts as 2 * 16 bits.
    w.Put(1, 1); // DSYNC after every subsubframe
    w.Put(m_Params.ulLff, 2);
    // Matches m_alHistory, which is carried from one burst to the next and not reset at a frame
    // start.
    w.Put(1, 1); // prediction history carries across frames
    w.Put(0, 1); // non-perfect-reconstruction filterbank
    w.Put(7, 4); // encoder version
    w.Put(1, 2); // copy history
    w.Put(m_Params.ulPcmr, 3);
    w.Put(0, 2); // no sum/difference coding
    w.Put(0, 4); // dialogue normalisation
    // Coding header.
    w.Put(0, 4); // one subframe
    w.Put(m_Params.ulChannels - 1, 3);
    ULONG ulCh;
    for (ulCh = 0; ulCh < m_Params.ulChannels; ulCh++)
        w.Put(m_Params.ulSubbands - 2, 5);
    for (ulCh = 0; ulCh < m_Params.ulChannels; ulCh++)
        w.Put(m_Params.ulVqStart - 1, 5);
    for (ulCh = 0; ulCh < m_Params.ulChannels; ulCh++)
        w.Put(0, 3); // no joint intensity
    for (ulCh = 0; ulCh < m_Params.ulChannels; ulCh++)
        w.Put(3, 2); // transient-mode codebook D
    for (ulCh = 0; ulCh < m_Params.ulChannels; ulCh++)
        w.Put(6, 3); // 7-bit scale indices
    for (ulCh = 0; ulCh < m_Params.ulChannels; ulCh++)
        w.Put(6, 3); // 5-bit ABITS
    // Code selection per ABITS 1..10, codebook-major: block codes (1..7) and linear codes (8..10).
    static const ULONG kSelBits[10] = {1, 2, 2, 2, 2, 3, 3, 3, 3, 3};
    // Each selector is all ones in its width, 24 bits per channel in total. They announce
    // fixed-length codes, and the bit accounting in BandBits holds only as long as Pack writes
    // those.
    static const ULONG kSel[10] = {1, 3, 3, 3, 3, 7, 7, 7, 7, 7};
    for (ULONG n = 0; n < 10; n++)
        for (ulCh = 0; ulCh < m_Params.ulChannels; ulCh++)
            w.Put(kSel[n], kSelBits[n]);
    // Pack masks the partly filled word at this position and continues from it, so the header bits
    // survive from frame to frame.
    m_ulHeaderWord = w.ulWord;
    m_ulHeaderBit = w.ulBit;
}

// Linear congruential generator that wraps modulo 2^32. The result comes from the upper half
// because the low bits of such a generator repeat after short periods. The fixed seed makes a run
// reproducible.
ULONG CDtsEncoder::NextRandom()
{
    m_ulRandom = m_ulRandom * 1103515245u + 12345u;
    return (m_ulRandom >> 16) & 0x7FFF;
}

// Encodes one burst: planes, subbands, modes, LFE and ABITS are settled first, then the codes are
// made and packed. If the payload happens to contain the sync word, one band's layout is changed
// and only quantisation and packing are repeated.
VOID CDtsEncoder::EncodeBurst(const VOID* pInput, PUCHAR pOutput)
{
    FLOATING_POINT_SAVE_AREA Save;
    if (!NT_SUCCESS(SaveFloatingPointState(&Save)))
    {
        // Without the floating-point state nothing can be computed, so the burst is zeros and the
        // encoder's histories stay as they were.
        RtlZeroMemory(pOutput, DTS_BURST_BYTES);
        return;
    }
    LoadPlanes(pInput);
    Analyse();
    ChooseModes();
    EncodeLfe();
    AllocateBits();
    // Quantise advances the prediction history. A second pass must start from the same history as
    // the first, or its predictions would no longer follow on from the previous frame.
    RtlCopyMemory(m_alHistorySaved, m_alHistory, sizeof(m_alHistory));
    Quantise();
    Pack();
    OnPacked(m_aulFrame, DTS_FRAME_WORDS);
    // The order of the test matters: SwitchOneBandToTransient changes the modes and must run only
    // when a false sync was found. When no band qualifies it changes nothing and the first packing
    // stands.
    if (EmulatesSync() && SwitchOneBandToTransient())
    {
        m_ulRepacks++;
        FitAfterRepack();
        RtlCopyMemory(m_alHistory, m_alHistorySaved, sizeof(m_alHistory));
        Quantise();
        Pack();
        OnPacked(m_aulFrame, DTS_FRAME_WORDS);
    }
    // Restoring a save that succeeded cannot fail.
    RestoreFloatingPointState(&Save);
    WriteBurst(pOutput);
}

// Splits the interleaved input into planes of 24-bit range. A 16-bit sample of 1000 becomes
// 256000, and the same level in a 32-bit container, 65536000, also gives 256000 after the shift.
VOID CDtsEncoder::LoadPlanes(const VOID* pInput)
{
    // Input order L, R, C, LFE, Ls, Rs; planes C, L, R, Ls, Rs, LFE.
    static const ULONG kSourceOf[DTS_CHANNELS] = {2, 0, 1, 4, 5, 3};
    for (ULONG ulPlane = 0; ulPlane < DTS_CHANNELS; ulPlane++)
    {
        ULONG ulSrc = kSourceOf[ulPlane];
        LONG* pl = m_alPlane[ulPlane];
        if (m_ulSourceBits <= 16)
        {
            const SHORT* ps = static_cast<const SHORT*>(pInput) + ulSrc;
            for (ULONG i = 0; i < DTS_FRAMES_PER_BURST; i++)
                pl[i] = static_cast<LONG>(ps[i * DTS_CHANNELS]) * 256;
        }
        else
        {
            const LONG* ps = static_cast<const LONG*>(pInput) + ulSrc;
            for (ULONG i = 0; i < DTS_FRAMES_PER_BURST; i++)
                pl[i] = ps[i * DTS_CHANNELS] >> 8;
        }
    }
    // Adds one 24-bit step to plane 0, the centre channel, so digital silence still reaches its
    // filterbank as a nonzero constant.
    for (ULONG i = 0; i < DTS_FRAMES_PER_BURST; i++)
        m_alPlane[0][i] += 1;
}

VOID CDtsEncoder::Analyse()
{
    for (ULONG ulCh = 0; ulCh < DTS_PRIMARY_CHANNELS; ulCh++)
    {
        float* pfHist = m_afHistory[ulCh];
        // All channels start from the same position. The shared member is updated after the last
        // channel only, otherwise the later ones would write to the wrong place in their history.
        ULONG ulPos = m_ulHistoryPos;
        for (ULONG ulBlock = 0; ulBlock < DTS_SAMPLES_PER_BAND; ulBlock++)
        {
            const LONG* pl = m_alPlane[ulCh] + ulBlock * 32;
            for (ULONG i = 0; i < 32; i++)
            {
                // The position moves down, so higher indices are older samples.
                ulPos = (ulPos - 1) & 511;
                float f = static_cast<float>(pl[i]) * kAnalysisGain;
                pfHist[ulPos] = f;
                // The second copy lets the filter read 512 samples in a row without wrapping: at
                // position 511 it reads 511 to 1022.
                pfHist[ulPos + 512] = f;
            }
            const float* x = pfHist + ulPos; // x[0] newest
            float y[64];
            for (ULONG i = 0; i < 64; i++)
            {
                // The 512 taps fold into 64 sums before the modulation. Moving i by 64 adds an odd
                // multiple of pi and flips the cosine's sign; no sign is applied here, so the
                // prototype table has to carry it.
                float s = 0;
                for (ULONG j = 0; j < 8; j++)
                    s += g_afDtsQmfPrototype[i + 64 * j] * x[i + 64 * j];
                y[i] = s;
            }
            for (ULONG k = 0; k < DTS_SUBBANDS; k++)
            {
                float s = 0;
                for (ULONG i = 0; i < 64; i++)
                    s += m_afCos[k][i] * y[i];
                // Bands 1, 2, 5, 6, ... carry the opposite sign in the decoder's synthesis.
                m_afSubband[ulCh][k][ulBlock] = ((k + 1) & 2) ? -s : s;
            }
        }
        if (ulCh == DTS_PRIMARY_CHANNELS - 1)
            m_ulHistoryPos = ulPos;
    }
}

// Returns the index of the nearest scale factor, assuming the midpoints ascend. Zero gives index
// 0, and a value above the last border gives kMaxScaleIndex.
ULONG CDtsEncoder::ScaleIndex(float fRms) const
{
    for (ULONG i = 0; i < kMaxScaleIndex; i++)
    {
        if (m_afMidpoint[i] >= fRms)
            return i;
    }
    return kMaxScaleIndex;
}

// Picks the transient mode, prediction and scale indices of each band. Predict must run before the
// scale indices are looked up, since it may replace the RMS, and before the tail is overwritten,
// since it reads the previous frame's.
VOID CDtsEncoder::ChooseModes()
{
    for (ULONG ulCh = 0; ulCh < DTS_PRIMARY_CHANNELS; ulCh++)
    {
        for (ULONG b = 0; b < DTS_SUBBANDS; b++)
        {
            const float* s = m_afSubband[ulCh][b];
            float e1 = 0, e2 = 0;
            for (ULONG n = 0; n < 8; n++)
            {
                e1 += s[n] * s[n];
                e2 += s[n + 8] * s[n + 8];
            }
            e1 *= 0.125f;
            e2 *= 0.125f;
            m_aucPmode[ulCh][b] = 0;
            m_ausPvq[ulCh][b] = 0;
            // A band is transient when its second half has at least the threshold times the energy
            // of the first. In band 0, with ratio 6, energies of 100 and 600 are transient, 100
            // and 599 are not. A silent band compares 0 with 0 and lands in the transient branch.
            // A falling level stays in the steady branch.
            if (b >= DTS_VQ_START || kTransientRatio[b] * e1 > e2)
            {
                m_aucTmode[ulCh][b] = 0;
                m_afRms[ulCh][b][0] = m_afRms[ulCh][b][1] = sqrtf((e1 + e2) * 0.5f);
                m_afEnergy[ulCh][b] = (e1 + e2) * 0.5f;
                if (b < DTS_PREDICTED_BANDS)
                    Predict(ulCh, b);
            }
            else
            {
                m_aucTmode[ulCh][b] = 1;
                m_afRms[ulCh][b][0] = sqrtf(e1);
                m_afRms[ulCh][b][1] = sqrtf(e2);
                // The louder second half drives the bit allocation, as the average would
                // understate the attack.
                m_afEnergy[ulCh][b] = e2;
            }
            m_aulScale[ulCh][b][0] = ScaleIndex(m_afRms[ulCh][b][0]);
            m_aulScale[ulCh][b][1] = ScaleIndex(m_afRms[ulCh][b][1]);
            // High bands carry no sample codes. A random 10-bit vector index gives them a
            // noise-like shape, and the scale index sets the level.
            if (b >= DTS_VQ_START)
                m_ausHfVq[ulCh][b] = static_cast<USHORT>(NextRandom() & 1023);
            // The last four samples seed the next frame's autocorrelation.
            for (ULONG k = 0; k < 4; k++)
                m_afPrevTail[ulCh][b][k] = s[12 + k];
        }
    }
}

// Looks for a four-tap predictor and switches it on only if it pays. The early returns leave the
// band unpredicted, because ChooseModes has already cleared the mode and set the plain RMS.
// m_afEnergy is left alone, so allocation still works from the signal's energy.
VOID CDtsEncoder::Predict(ULONG ulCh, ULONG ulBand)
{
    // 20 samples: 4 from the previous frame, then this frame's 16.
    float x[20];
    for (ULONG k = 0; k < 4; k++)
        x[k] = m_afPrevTail[ulCh][ulBand][k];
    for (ULONG n = 0; n < 16; n++)
        x[4 + n] = m_afSubband[ulCh][ulBand][n];
    float r[5];
    for (ULONG lag = 0; lag < 5; lag++)
    {
        float s = 0;
        for (ULONG n = lag; n < 20; n++)
            s += x[n] * x[n - lag];
        r[lag] = s;
    }
    // A silent band has nothing to predict, and r[0] is the first divisor of the recursion.
    if (r[0] <= 0)
        return;
    // Levinson-Durbin for x[n] ~ sum a[k] x[n - k].
    float a[5] = {0, 0, 0, 0, 0};
    float fErr = r[0];
    for (ULONG m = 1; m <= 4; m++)
    {
        float acc = r[m];
        for (ULONG k = 1; k < m; k++)
            acc -= a[k] * r[m - k];
        if (fErr <= 0)
            return;
        float kRefl = acc / fErr;
        // The update of a[k] needs a[m - k] of the previous order, so the new values wait in tmp
        // until all are computed.
        float tmp[5];
        for (ULONG k = 1; k < m; k++)
            tmp[k] = a[k] - kRefl * a[m - k];
        for (ULONG k = 1; k < m; k++)
            a[k] = tmp[k];
        a[m] = kRefl;
        fErr *= 1 - kRefl * kRefl;
    }
    // Brings the coefficients to the codebook's scale, in which 8192 is 1.0.
    float c[4];
    for (ULONG k = 0; k < 4; k++)
        c[k] = a[k + 1] * 8192.0f;
    // Two-stage codebook match: the nearest group leader, then the nearest entry of its group.
    ULONG ulBest = 0;
    float fBest = 0;
    // The entries at multiples of 64 act as group leaders. Testing 64 leaders and then 64 members
    // takes 128 distances instead of 4096, at the price of sometimes missing the closest entry.
    // The index stays below 4096 and fits the 12 bits Pack gives it.
    for (ULONG g = 0; g < 64; g++)
    {
        const short* e = g_asDtsPredictionCodebook[g * 64];
        float d = 0;
        for (ULONG k = 0; k < 4; k++)
            d += (c[k] - e[k]) * (c[k] - e[k]);
        if (g == 0 || d < fBest)
        {
            fBest = d;
            ulBest = g * 64;
        }
    }
    ULONG ulGroup = ulBest;
    for (ULONG i = ulGroup; i < ulGroup + 64; i++)
    {
        const short* e = g_asDtsPredictionCodebook[i];
        float d = 0;
        for (ULONG k = 0; k < 4; k++)
            d += (c[k] - e[k]) * (c[k] - e[k]);
        if (d < fBest)
        {
            fBest = d;
            ulBest = i;
        }
    }
    // Error power with the codebook entry over this frame's samples.
    const short* e = g_asDtsPredictionCodebook[ulBest];
    float fPower = 0;
    // Uses the unquantised past samples, so this is an estimate. QuantiseBand later predicts from
    // reconstructed samples.
    for (ULONG n = 4; n < 20; n++)
    {
        float p = 0;
        for (ULONG k = 0; k < 4; k++)
            p += static_cast<float>(e[k]) * x[n - 1 - k];
        p = static_cast<float>(Clamp24(RoundToLong(p * (1.0f / 8192.0f))));
        float d = x[n] - p;
        fPower += d * d;
    }
    fPower *= 1.0f / 16.0f;
    float fRms = m_afRms[ulCh][ulBand][0];
    // With a mean square of 100 the error power must be below 35.4 for prediction to be used.
    if (fPower * kPredictionGain < fRms * fRms)
    {
        m_aucPmode[ulCh][ulBand] = 1;
        m_ausPvq[ulCh][ulBand] = static_cast<USHORT>(ulBest);
        // The residual is what gets quantised, so the scale factor and the step must follow its
        // RMS and not the signal's.
        m_afRms[ulCh][ulBand][0] = m_afRms[ulCh][ulBand][1] = sqrtf(fPower);
    }
}

// Low-passes the LFE plane, keeps one sample in 64 and quantises those with a single scale factor.
// The filter state lives in the encoder, so there is no break between bursts.
VOID CDtsEncoder::EncodeLfe()
{
    float* pfState = &m_afLfeState[0][0];
    float afDecimated[DTS_LFE_SAMPLES];
    const LONG* pl = m_alPlane[5];
    for (ULONG i = 0; i < DTS_FRAMES_PER_BURST; i++)
    {
        float v = static_cast<float>(pl[i]) * kLfeGain;
        for (ULONG s = 0; s < 3; s++)
        {
            float& w1 = pfState[s * 2];
            float& w2 = pfState[s * 2 + 1];
            // w1 and w2 are the section's last two internal values. They are shifted only after
            // the output has been formed from the old ones.
            float w = v + kLfeSection[s][0] * w1 + kLfeSection[s][1] * w2;
            v = w + kLfeSection[s][2] * w1 + w2;
            w2 = w1;
            w1 = w;
        }
        if ((i & 63) == 63)
            afDecimated[i >> 6] = v;
    }
    float fSum = 0;
    for (ULONG n = 0; n < DTS_LFE_SAMPLES; n++)
        fSum += afDecimated[n] * afDecimated[n];
    float fRms = sqrtf(fSum / DTS_LFE_SAMPLES);
    float fLow = static_cast<float>(g_aiDtsScaleFactor7[0]);
    float fHigh = static_cast<float>(g_aiDtsScaleFactor7[kMaxScaleIndex]);
    // Keeps the RMS within the table, so the search below ends on a valid index and silence uses
    // the smallest factor.
    fRms = fRms < fLow ? fLow : fRms > fHigh ? fHigh : fRms;
    ULONG ulIndex = 0;
    // Rounds up to the first factor not below the RMS, unlike ScaleIndex, which takes the nearest.
    while (ulIndex < kMaxScaleIndex && static_cast<float>(g_aiDtsScaleFactor7[ulIndex]) < fRms)
        ulIndex++;
    m_ulLfeScale = ulIndex;
    float fStep = static_cast<float>(g_aiDtsScaleFactor7[ulIndex]) * kLfeStep;
    for (ULONG n = 0; n < DTS_LFE_SAMPLES; n++)
    {
        // With a factor of 1000 the step is 35: a sample of 2000 gives code 57, and 5000 would
        // give 143 and is held at 127, as the code is a signed byte.
        LONG q = RoundToLong(afDecimated[n] / fStep);
        m_alLfe[n] = q > 127 ? 127 : q < -128 ? -128 : q;
    }
}

// Side information besides the band codes, for the current modes and ABITS.
LONG CDtsEncoder::SideBits() const
{
    // The count mirrors Pack field by field. A field added to one must be added to the other, or
    // the allocation works with a wrong total.
    LONG lBits = static_cast<LONG>(m_ulHeaderWord * 32 + m_ulHeaderBit);
    lBits += 2 + 3;                               // subsubframe count, partial samples
    lBits += DTS_PRIMARY_CHANNELS * DTS_SUBBANDS; // prediction modes
    lBits += DTS_PRIMARY_CHANNELS * DTS_VQ_START * 5;
    lBits += DTS_PRIMARY_CHANNELS * (DTS_SUBBANDS - DTS_VQ_START) * (7 + 10);
    lBits += DTS_LFE_SAMPLES * 8 + 8;
    lBits += 2 * 16; // DSYNC
    for (ULONG ulCh = 0; ulCh < DTS_PRIMARY_CHANNELS; ulCh++)
    {
        for (ULONG b = 0; b < DTS_SUBBANDS; b++)
        {
            if (m_aucPmode[ulCh][b])
                lBits += 12;
            if (b < DTS_VQ_START && m_aucAbits[ulCh][b])
            {
                // A band with ABITS 0 sends neither mode nor scale index. Otherwise a steady band
                // costs 2 + 7 bits and a transient one 2 + 14.
                ULONG t = m_aucTmode[ulCh][b];
                lBits += static_cast<LONG>(kTmodeBits) + (t ? 14 : 7);
            }
        }
    }
    return lBits;
}

// Greedy allocation: from a fixed start pattern, the band with the highest estimated noise gets
// the next steps until the target is met or no band can grow.
VOID CDtsEncoder::AllocateBits()
{
    float afNoise[DTS_PRIMARY_CHANNELS][DTS_VQ_START];
    BOOLEAN abActive[DTS_PRIMARY_CHANNELS][DTS_VQ_START];
    for (ULONG ulCh = 0; ulCh < DTS_PRIMARY_CHANNELS; ulCh++)
    {
        for (ULONG b = 0; b < DTS_VQ_START; b++)
        {
            ULONG a;
            if (m_Params.ulAmode == 0)
                a = 26;
            else if (m_Params.ulAmode == 2)
                a = b == 0 ? 11 : b == 1 ? 8 : b == 2 ? 7 : b == 3 ? 3 : b < 10 ? 2 : 1;
            else
                a = b == 0 ? 9 : b == 1 ? 7 : b == 2 ? 6 : b == 3 ? 2 : 1;
            m_aucAbits[ulCh][b] = static_cast<UCHAR>(a);
            // Starts from the band's energy and applies the factor of each step already granted,
            // so the estimate matches the starting ABITS.
            float n = m_afEnergy[ulCh][b];
            for (ULONG s = 0; s < a; s++)
                n *= NoiseFactor(s);
            afNoise[ulCh][b] = n;
            abActive[ulCh][b] = a < 26;
        }
    }
    // Needs the starting ABITS in place. They are all at least 1 and only grow here, so the side
    // information stays constant and the loop can update the total by BandBits differences.
    LONG lTotal = SideBits();
    for (ULONG ulCh = 0; ulCh < DTS_PRIMARY_CHANNELS; ulCh++)
        for (ULONG b = 0; b < DTS_VQ_START; b++)
            lTotal += BandBits(m_aucAbits[ulCh][b]);
    if (m_Params.ulAmode == 0)
        return;
    for (ULONG ulStep = 0; ulStep < kAllocationSteps && lTotal < kAllocationTarget; ulStep++)
    {
        LONG lBestCh = -1, lBestBand = -1;
        float fBest = -1;
        for (ULONG ulCh = 0; ulCh < DTS_PRIMARY_CHANNELS; ulCh++)
            for (ULONG b = 0; b < DTS_VQ_START; b++)
                if (abActive[ulCh][b] && afNoise[ulCh][b] > fBest)
                {
                    fBest = afNoise[ulCh][b];
                    lBestCh = static_cast<LONG>(ulCh);
                    lBestBand = static_cast<LONG>(b);
                }
        if (lBestCh < 0)
            break;
        UCHAR& a = m_aucAbits[lBestCh][lBestBand];
        // Coarse steps while much of the frame is free, single steps near the end, which saves
        // searches without losing precision at the limit.
        ULONG ulSteps = lTotal <= 9999 ? 4 : lTotal <= 11999 ? 3 : lTotal <= 13999 ? 2 : 1;
        if (a + ulSteps > 26)
            ulSteps = 26 - a;
        // Never beyond the frame: take fewer steps, or retire the band when not even one fits.
        while (ulSteps > 0 && lTotal + BandBits(a + ulSteps) - BandBits(a) > kFrameBits)
            ulSteps--;
        if (ulSteps == 0)
        {
            // A band that cannot grow would win the search again and again; retiring it lets the
            // next noisiest have its turn.
            abActive[lBestCh][lBestBand] = FALSE;
            continue;
        }
        // Going from ABITS 7 to 9 adds 96 - 76 = 20 bits and multiplies the noise estimate by
        // 0.707 * 0.25.
        lTotal += BandBits(a + ulSteps) - BandBits(a);
        for (ULONG s = 0; s < ulSteps; s++)
            afNoise[lBestCh][lBestBand] *= NoiseFactor(a + s);
        a = static_cast<UCHAR>(a + ulSteps);
        if (a >= 26)
            abActive[lBestCh][lBestBand] = FALSE;
    }
}

VOID CDtsEncoder::Quantise()
{
    for (ULONG ulCh = 0; ulCh < DTS_PRIMARY_CHANNELS; ulCh++)
        for (ULONG b = 0; b < DTS_VQ_START; b++)
            QuantiseBand(ulCh, b);
}

// Quantises one band in a closed loop: predict from reconstructed samples, code the difference,
// then rebuild the sample as a decoder would. The quantisation error therefore does not build up
// in the prediction.
VOID CDtsEncoder::QuantiseBand(ULONG ulCh, ULONG ulBand)
{
    ULONG a = m_aucAbits[ulCh][ulBand];
    LONG* plHist = m_alHistory[ulCh][ulBand];
    LONG* plCode = m_alCode[ulCh][ulBand];
    const float* pfIn = m_afSubband[ulCh][ulBand];
    const short* psCoef =
        m_aucPmode[ulCh][ulBand] ? g_asDtsPredictionCodebook[m_ausPvq[ulCh][ulBand]] : nullptr;
    LONG lMax, lMin;
    if (a == 0)
    {
        lMax = lMin = 0;
    }
    else if (a < 8)
    {
        // Symmetric range for block codes: 25 levels give -12 to 12.
        lMax = static_cast<LONG>(kBlockLevels[a] - 1) / 2;
        lMin = -lMax;
    }
    else
    {
        // Two's complement range of ABITS - 3 bits: ABITS 8 gives -16 to 15.
        lMax = (1L << (a - 4)) - 1;
        lMin = -(1L << (a - 4));
    }
    for (ULONG n = 0; n < DTS_SAMPLES_PER_BAND; n++)
    {
        // A transient band changes to its second scale index at sample 8, the same split
        // ChooseModes measured.
        ULONG ulScale = m_aulScale[ulCh][ulBand][m_aucTmode[ulCh][ulBand] && n >= 8 ? 1 : 0];
        LONG lPred = psCoef ? PredictSample(psCoef, plHist) : 0;
        LONG lCode = 0;
        if (a > 0)
        {
            float fStep = static_cast<float>(g_aiDtsStepSizeQ22[a]) * (1.0f / 4194304.0f) *
                          static_cast<float>(g_aiDtsScaleFactor7[ulScale]);
            // Clamps before the prediction is subtracted, since the reconstruction is limited to
            // 24 bits as well.
            float fResidual = static_cast<float>(Clamp24(RoundToLong(pfIn[n]))) - static_cast<float>(lPred);
            lCode = RoundToLong(fResidual / fStep);
            lCode = lCode > lMax ? lMax : lCode < lMin ? lMin : lCode;
        }
        plCode[n] = lCode;
        LONG lRec = Clamp24(static_cast<LONG64>(Dequantise(lCode, a, ulScale)) + lPred);
        // The history advances even without prediction or codes, because the next frame may switch
        // prediction on and will start from these four values.
        plHist[3] = plHist[2];
        plHist[2] = plHist[1];
        plHist[1] = plHist[0];
        plHist[0] = lRec;
    }
}

// Writes everything after the header in bitstream order and can be called again for the same
// frame. The modes, ABITS, scale indices and codes must all be final.
VOID CDtsEncoder::Pack()
{
    // Back to the end of the header: keep its bits of the last, partly filled word.
    if (m_ulHeaderBit)
        m_aulFrame[m_ulHeaderWord] &= 0xFFFFFFFFu << (32 - m_ulHeaderBit);
    BitWriter w = {m_aulFrame, m_ulHeaderWord, m_ulHeaderBit, 512};
    const ULONG ulChannels = DTS_PRIMARY_CHANNELS;
    w.Put(1, 2); // two subsubframes
    w.Put(0, 3); // no partial subsubframe
    for (ULONG c = 0; c < ulChannels; c++)
        for (ULONG b = 0; b < DTS_SUBBANDS; b++)
            w.Put(m_aucPmode[c][b], 1);
    for (ULONG c = 0; c < ulChannels; c++)
        for (ULONG b = 0; b < DTS_SUBBANDS; b++)
            if (m_aucPmode[c][b])
                w.Put(m_ausPvq[c][b], 12);
    for (ULONG c = 0; c < ulChannels; c++)
        for (ULONG b = 0; b < DTS_VQ_START; b++)
            w.Put(m_aucAbits[c][b], 5);
    for (ULONG c = 0; c < ulChannels; c++)
        for (ULONG b = 0; b < DTS_VQ_START; b++)
            if (m_aucAbits[c][b])
                w.Put(m_aucTmode[c][b], kTmodeBits);
    for (ULONG c = 0; c < ulChannels; c++)
    {
        for (ULONG b = 0; b < DTS_VQ_START; b++)
        {
            if (m_aucAbits[c][b])
            {
                w.Put(m_aulScale[c][b][0], 7);
                if (m_aucTmode[c][b])
                    w.Put(m_aulScale[c][b][1], 7);
            }
        }
        // High bands have one scale index each; ChooseModes does not make them transient.
        for (ULONG b = DTS_VQ_START; b < DTS_SUBBANDS; b++)
            w.Put(m_aulScale[c][b][0], 7);
    }
    for (ULONG c = 0; c < ulChannels; c++)
        for (ULONG b = DTS_VQ_START; b < DTS_SUBBANDS; b++)
            w.Put(m_ausHfVq[c][b], 10);
    // The mask keeps the low byte of the two's complement value, so -3 is sent as 0xFD.
    for (ULONG n = 0; n < DTS_LFE_SAMPLES; n++)
        w.Put(static_cast<ULONG>(m_alLfe[n]) & 0xFF, 8);
    w.Put(m_ulLfeScale, 8);
    for (ULONG ulSub = 0; ulSub < 2; ulSub++)
    {
        for (ULONG c = 0; c < ulChannels; c++)
        {
            for (ULONG b = 0; b < DTS_VQ_START; b++)
            {
                ULONG a = m_aucAbits[c][b];
                const LONG* pl = m_alCode[c][b] + ulSub * 8;
                if (a == 0)
                    continue;
                if (a < 8)
                {
                    // Four samples per code, the earliest as the least significant base-L digit.
                    ULONG L = kBlockLevels[a];
                    LONG lOffset = static_cast<LONG>(L - 1) / 2;
                    for (ULONG g = 0; g < 2; g++)
                    {
                        // With three levels the samples 1, 0, -1, 1 become the digits 2, 1, 0, 2
                        // and the code 2 + 1 * 3 + 0 * 9 + 2 * 27 = 59. The offset keeps the
                        // digits from going negative.
                        ULONG ulCode = 0;
                        for (LONG i = 3; i >= 0; i--)
                            ulCode = ulCode * L + static_cast<ULONG>(pl[g * 4 + i] + lOffset);
                        w.Put(ulCode, kBlockBits[a]);
                    }
                }
                else
                {
                    ULONG ulMask = (1u << (a - 3)) - 1;
                    for (ULONG n = 0; n < 8; n++)
                        w.Put(static_cast<ULONG>(pl[n]) & ulMask, a - 3);
                }
            }
        }
        w.Put(0xFFFF, 16);
    }
    m_ulFrameBits = w.Position();
    // Whole words up to the end of the burst: clear what the frame does not use.
    if (w.ulBit)
        w.ulWord++;
    // A partly filled last word already has zeros in its tail from Put, so clearing starts at the
    // word after it. This removes the remains of a longer earlier frame.
    for (ULONG i = w.ulWord; i < DTS_FRAME_WORDS; i++)
        m_aulFrame[i] = 0;
}

// Looks for the sync word at 32-bit and 16-bit boundaries. The search starts at word 1 because
// word 0 is the real sync; a match straddling words 0 and 1 is impossible, as it would have to
// begin with 0x8001.
BOOLEAN CDtsEncoder::EmulatesSync() const
{
    for (ULONG i = 1; i < DTS_FRAME_WORDS; i++)
    {
        if (m_aulFrame[i] == kSync)
            return TRUE;
        if (i + 1 < DTS_FRAME_WORDS && ((m_aulFrame[i] << 16) | (m_aulFrame[i + 1] >> 16)) == kSync)
            return TRUE;
    }
    return FALSE;
}

// Copying the scale index makes the second half decode with the same step as before. What changes
// is the layout: a different mode value and 7 extra bits, which move the data after them.
// Predicted bands and bands without codes are passed over.
BOOLEAN CDtsEncoder::SwitchOneBandToTransient()
{
    for (ULONG c = 0; c < DTS_PRIMARY_CHANNELS; c++)
    {
        for (ULONG b = 0; b < DTS_VQ_START; b++)
        {
            if (m_aucTmode[c][b] == 0 && m_aucPmode[c][b] == 0 && m_aucAbits[c][b])
            {
                m_aucTmode[c][b] = 1;
                m_aulScale[c][b][1] = m_aulScale[c][b][0];
                return TRUE;
            }
        }
    }
    return FALSE;
}

// The switched band's extra scale index may not fit: take ABITS steps from the widest bands until it does.
VOID CDtsEncoder::FitAfterRepack()
{
    for (;;)
    {
        LONG lTotal = SideBits();
        ULONG ulWideCh = 0, ulWideBand = 0, ulWide = 0;
        for (ULONG c = 0; c < DTS_PRIMARY_CHANNELS; c++)
        {
            for (ULONG b = 0; b < DTS_VQ_START; b++)
            {
                lTotal += BandBits(m_aucAbits[c][b]);
                if (m_aucAbits[c][b] > ulWide)
                {
                    ulWide = m_aucAbits[c][b];
                    ulWideCh = c;
                    ulWideBand = b;
                }
            }
        }
        // Stops once the frame fits, or when no band is above ABITS 1, so a band is not taken down
        // to zero and the loop is sure to end.
        if (lTotal <= kFrameBits || ulWide <= 1)
            return;
        m_aucAbits[ulWideCh][ulWideBand]--;
    }
}

// Puts the IEC 61937 preamble, two sync words, the data type and the payload length in bits, ahead
// of the frame. pOutput must have room for 4 + 2 * DTS_FRAME_WORDS 16-bit words. It uses integers
// only, so it can run after the floating-point state is restored.
VOID CDtsEncoder::WriteBurst(PUCHAR pOutput) const
{
    USHORT* pw = reinterpret_cast<USHORT*>(pOutput);
    pw[0] = 0xF872;
    pw[1] = 0x4E1F;
    pw[2] = 0x000B;
    pw[3] = DTS_FRAME_BYTES * 8;
    for (ULONG i = 0; i < DTS_FRAME_WORDS; i++)
    {
        // The upper half of each word goes first, which keeps the bitstream in order when the
        // burst is sent as 16-bit samples.
        pw[4 + 2 * i] = static_cast<USHORT>(m_aulFrame[i] >> 16);
        pw[5 + 2 * i] = static_cast<USHORT>(m_aulFrame[i] & 0xFFFF);
    }
}
