/*
 * Turns blocks of mixer planes into a two-channel signal in planes 0 and 1, working in 16-bit
 * samples from conversion until the final gain. ProcessPlanes drives the chain: the router derives
 * centre and surround from the front pair, ambience and reverb add into the same channel blocks,
 * and the ear filters sum the five channels into two ears. Low-frequency signal, peak filter and
 * output gain follow, then the crosstalk stage in speaker mode. Delay lines, filter states and
 * channel history persist between calls, so blocks must arrive in stream order. Init must succeed
 * before any block is accepted, and Uninit ends that.
 */
#include "SpeakerVirtualizer.h"

#include <math.h>
#include <string.h>

#include "Biquad.h"
#include "FixedPoint16.h"
#include "FloatScope.h"
#include "MathConstants.h"

namespace
{

// Router taps over the side signal (delay, Q16).
const SparseTap kRouterLs[5] = {{0, 16383}, {58, 8192}, {82, 8192}, {172, -8192}, {176, -8192}};
// Tap 0 has the same sign for both surrounds while the four later taps are inverted against
// kRouterLs, so the delayed parts reach Ls and Rs in opposite phase. The longest delay, 176, must
// stay below SV_ROUTER_SIDE.
const SparseTap kRouterRs[5] = {{0, 16383}, {58, -8192}, {82, -8192}, {172, 8192}, {176, 8192}};

// Ambience taps over the comb line: front unit to L (A0) and R (B0), surround unit to Ls (A1) and Rs (B1).
const SparseTap kAmbienceA0[SV_SPARSE_TAPS] = {{111, 32717},  {165, -30272}, {239, 27187}, {349, 23181},
                                               {444, -20224}, {525, 17984},  {595, 16256}, {712, -13734},
                                               {779, 12480},  {833, -11533}, {960, -9600}, {1056, -8358},
                                               {1145, 7347},  {1240, -6400}, {1240, 6106}, {1273, -5440}};
// Delays here count back from the newest comb sample and must stay below SV_AMBIENCE_COMB (1440);
// the longest in the four tables is 1418.
const SparseTap kAmbienceB0[SV_SPARSE_TAPS] = {{120, 32269},  {204, -28608}, {246, 26931},  {326, -23987},
                                               {449, -20070}, {499, 18688},  {576, -16717}, {717, 13645},
                                               {788, -12301}, {844, 11341},  {959, 9472},   {1068, 8205},
                                               {1158, 7206},  {1179, -7002}, {1260, 6221},  {1418, -4954}};
const SparseTap kAmbienceA1[SV_SPARSE_TAPS] = {{111, 32436},  {170, 29807},  {234, -27191}, {365, 22479},
                                               {426, -20587}, {506, -18352}, {600, -16015}, {701, 13843},
                                               {786, 12243},  {883, 10655},  {937, -9843},  {1030, -8611},
                                               {1108, 7696},  {1195, -6782}, {1322, 5639},  {1389, 5131}};
const SparseTap kAmbienceB1[SV_SPARSE_TAPS] = {{108, 32576},  {208, -28207}, {294, 24917}, {377, 22098},
                                               {425, -20638}, {548, -17259}, {624, 15469}, {710, 13665},
                                               {748, -12941}, {875, -10782}, {957, 9576},  {1057, -8280},
                                               {1091, -7887}, {1241, 6350},  {1274, 6045}, {1377, 5220}};

// Comb feedback 0.25: Q15 8192 stored doubled for the >> 16.
const LONG kCombFeedback = 16384;

// The speaker virtualiser's fixed room: silent (every level at -10000 mB).
const RoomReverbParams kRoomPreset = {-10000, 0,      0.0f, 1.0f,   0.5f,   -10000,
                                      0.02f,  -10000, 0.0f, 100.0f, 100.0f, 5000.0f};

// Index of the sample d before position w in a ring of n.
inline ULONG Back(ULONG w, ULONG d, ULONG n)
{
    // Needs w < n and d < n. With n = 200, w = 10 and d = 58 the result is 10 + 200 - 58 = 152;
    // the sum is formed before the subtraction, so the unsigned value does not wrap.
    return w >= d ? w - d : w + n - d;
}

// Sum of (x[w - delay] x coefficient >> 16) over the taps, saturating at every addition.
SHORT SparseFir(const SHORT* psLine, ULONG ulLength, ULONG w, const SparseTap* pTaps, ULONG ulTaps)
{
    // Because the sum is clamped after each tap, the order of the taps can change the result for
    // loud signals; reordering a table is not neutral.
    SHORT s = 0;
    for (ULONG k = 0; k < ulTaps; k++)
    {
        // The product of two 16-bit values fits a LONG. The shift rounds towards minus infinity,
        // so a small negative product contributes -1 rather than 0.
        LONG l =
            (static_cast<LONG>(psLine[Back(w, pTaps[k].usDelay, ulLength)]) * pTaps[k].sCoefficient) >> 16;
        s = Saturate16(static_cast<LONG>(s) + l);
    }
    return s;
}
} // namespace

// ---------------------------------------------------------------------------------------------------------
// Building blocks

void CHighPassCascade::Design(double dRate, double dPass, double dPassDb, double dStop, double dStopDb)
{
    // Clears coefficients and filter state together, so designing again in mid-stream also drops
    // the filter's memory. This works because the class holds plain numbers and has no virtual
    // functions.
    memset(this, 0, sizeof(*this));
    // Both edges are prewarped with tan so that they land on the wanted frequencies after the
    // bilinear transform. dPass must lie above dStop, or the logarithm of wp / ws below is zero or
    // negative.
    double wp = tan(kPi * dPass / dRate);
    double ws = tan(kPi * dStop / dRate);
    double dOrder =
        log10(sqrt((pow(10.0, dStopDb / 10.0) - 1.0) / (pow(10.0, dPassDb / 10.0) - 1.0))) / log10(wp / ws);
    // Rounds to the nearest whole order. The ambience design (550 Hz at 0.1 dB, 500 Hz at 1 dB, 48
    // kHz) gives about 12.6 and therefore order 13.
    ULONG ulOrder = static_cast<ULONG>(dOrder + 0.5);
    if (ulOrder < 2)
    {
        ulOrder = 2;
    }
    // The cap is order 15: seven second-order sections and one first-order section fill the eight
    // slots of the arrays.
    if (ulOrder > 2 * SV_HIGHPASS_MAX_SECTIONS - 1)
    {
        ulOrder = 2 * SV_HIGHPASS_MAX_SECTIONS - 1;
    }
    m_ulOrder = ulOrder;
    // |H|^2 = 1 / (1 + (wc / w)^2N): fPass lies dPassDb down.
    double wc = wp * pow(pow(10.0, dPassDb / 10.0) - 1.0, 1.0 / (2.0 * ulOrder));
    ULONG ulPairs = ulOrder / 2;
    for (ULONG k = 0; k < ulPairs; k++)
    {
        // s^2 / (s^2 + 2 zeta wc s + wc^2) with s = (1 - z^-1) / (1 + z^-1).
        double zeta = sin((2.0 * k + 1.0) * kPi / (2.0 * ulOrder));
        // Dividing by a0 makes the leading denominator coefficient 1, which is why m_afA stores
        // two values per section. The numerator g, -2g, g sums to zero, so a constant input is
        // blocked.
        double a0 = 1.0 + 2.0 * zeta * wc + wc * wc;
        double g = 1.0 / a0;
        m_afB[k][0] = static_cast<float>(g);
        m_afB[k][1] = static_cast<float>(-2.0 * g);
        m_afB[k][2] = static_cast<float>(g);
        m_afA[k][0] = static_cast<float>(2.0 * (wc * wc - 1.0) / a0);
        m_afA[k][1] = static_cast<float>((1.0 - 2.0 * zeta * wc + wc * wc) / a0);
    }
    m_ulSections = ulPairs;
    // An odd order leaves one real pole. Zero second-order terms let it run through the same
    // biquad routine as the pairs; order 13 thus uses six pairs and this seventh section.
    if (ulOrder & 1)
    {
        // s / (s + wc).
        double g = 1.0 / (1.0 + wc);
        m_afB[ulPairs][0] = static_cast<float>(g);
        m_afB[ulPairs][1] = static_cast<float>(-g);
        m_afB[ulPairs][2] = 0.0f;
        m_afA[ulPairs][0] = static_cast<float>((wc - 1.0) / (1.0 + wc));
        m_afA[ulPairs][1] = 0.0f;
        m_ulSections++;
    }
}

// Filters in place. A sample stays in float through the whole cascade and is converted to 16 bits
// once at the end, so rounding does not build up from section to section.
void CHighPassCascade::Process(SHORT* ps, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        float x = ps[i];
        for (ULONG k = 0; k < m_ulSections; k++)
        {
            x = RunBiquadTdf2(x, m_afB[k], m_afA[k], m_afState[k]);
        }
        ps[i] = FloatToSat16(x);
    }
}

// The response is exactly K at the centre frequency and 1 at zero and at half the sample rate. A
// dGain of 2 gives K = 10^0.2, so samples at the centre are multiplied by about 1.585. The state
// is cleared as well.
void CPeakFilter::Design(double dRate, double dWidth, double dCentre, double dGain)
{
    double k = pow(10.0, dGain / 10.0);
    double t = tan(kPi * dWidth / dRate);
    double c = cos(2.0 * kPi * dCentre / dRate);
    m_afB[0] = static_cast<float>((1.0 + k * t) / (1.0 + t));
    m_afB[1] = static_cast<float>(-2.0 * c / (1.0 + t));
    m_afB[2] = static_cast<float>((1.0 - k * t) / (1.0 + t));
    m_afA[0] = static_cast<float>(-2.0 * c / (1.0 + t));
    m_afA[1] = static_cast<float>((1.0 - t) / (1.0 + t));
    m_afState[0] = m_afState[1] = 0.0f;
}

void CPeakFilter::Process(SHORT* ps, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        ps[i] = FloatToSat16(RunBiquadTdf2(static_cast<float>(ps[i]), m_afB, m_afA, m_afState));
    }
}

void CCrosstalkCanceller::Reset()
{
    memset(this, 0, sizeof(*this));
}

void CCrosstalkCanceller::Process(float* pfLeft, float* pfRight, ULONG n)
{
    // The offset below touches sample 0 of both channels, so an empty block must leave first.
    if (n == 0)
    {
        return;
    }
    // A tiny offset once per block keeps the recursive state from decaying into denormal numbers
    // during silence, where float arithmetic can become very slow.
    pfLeft[0] += 1e-8f;
    pfRight[0] += 1e-8f;
    float s1 = m_fS1, s2 = m_fS2;
    ULONG r = m_ulRing;
    for (ULONG i = 0; i < n; i++)
    {
        s1 = s1 - 0.058502197f * m_afRingL[r] - 0.07601929f * s1;
        s2 = s2 - 0.058502197f * m_afRingR[r] - 0.07601929f * s2;
        pfLeft[i] += s2;
        m_afRingL[r] = pfLeft[i];
        pfRight[i] += s1;
        m_afRingR[r] = pfRight[i];
        if (++r == SV_CROSSTALK_RING)
        {
            r = 0;
        }
    }
    m_fS1 = s1;
    m_fS2 = s2;
    m_ulRing = r;
}

// Must run before Process, since m_pFilters has no initial value. Any nonzero mode selects the
// second filter set.
void CEarFilterBank::Init(ULONG ulSpeakerMode)
{
    m_pFilters = g_asEarFilters[ulSpeakerMode ? 1 : 0];
}

// Computes one filter output for the block's sample n. With a source delay of 10 it reads psIn[n -
// 11] back to psIn[n - 60]. At n = 0 these reads fall into the history before psIn, so the delay
// plus 50 taps must not exceed SV_HISTORY (82), which limits the delay to 32.
SHORT CEarFilterBank::Term(const SHORT* psIn, ULONG ulFilter, ULONG n) const
{
    // The 50 coefficients occupy h[0] to h[49]; the last element, h[50], is the source delay and
    // not a coefficient.
    const SHORT* h = m_pFilters[ulFilter];
    // Tap k (1..50) reads the source delayed by its delay plus k; taps go in pairs.
    const SHORT* x = psIn + n - h[SV_EAR_TAPS];
    LONG lSum = 0;
    for (ULONG k = 1; k <= SV_EAR_TAPS; k += 2)
    {
        LONG lPair = (static_cast<LONG>(x[-static_cast<LONG>(k)]) * h[k - 1] +
                      static_cast<LONG>(x[-static_cast<LONG>(k) - 1]) * h[k]) >>
                     15;
        // Clamping after each pair keeps lSum within 16 bits, so the cast on return loses nothing;
        // it also makes the result depend on the order of the pairs.
        lSum = Saturate16(lSum + lPair);
    }
    return static_cast<SHORT>(lSum);
}

// The two ears mirror each other: a left channel uses its near filter for the left ear and its far
// filter for the right ear, and a right channel the opposite. The centre has a separate filter per
// ear. Gains are applied after filtering, and the running sum saturates at each addition, so the
// order of the terms matters for loud input.
void CEarFilterBank::Process(const SHORT* const* pp, const SHORT* g, SHORT* psLeft, SHORT* psRight,
                             ULONG n) const
{
    for (ULONG i = 0; i < n; i++)
    {
        SHORT sl = Saturate16(MulQ15(g[SV_L], Term(pp[SV_L], 3, i)));
        sl = AddSat16(sl, Saturate16(MulQ15(g[SV_C], Term(pp[SV_C], 0, i))));
        sl = AddSat16(sl, Saturate16(MulQ15(g[SV_R], Term(pp[SV_R], 2, i))));
        sl = AddSat16(sl, Saturate16(MulQ15(g[SV_LS], Term(pp[SV_LS], 5, i))));
        sl = AddSat16(sl, Saturate16(MulQ15(g[SV_RS], Term(pp[SV_RS], 4, i))));
        SHORT sr = Saturate16(MulQ15(g[SV_R], Term(pp[SV_R], 3, i)));
        sr = AddSat16(sr, Saturate16(MulQ15(g[SV_C], Term(pp[SV_C], 1, i))));
        sr = AddSat16(sr, Saturate16(MulQ15(g[SV_L], Term(pp[SV_L], 2, i))));
        sr = AddSat16(sr, Saturate16(MulQ15(g[SV_RS], Term(pp[SV_RS], 5, i))));
        sr = AddSat16(sr, Saturate16(MulQ15(g[SV_LS], Term(pp[SV_LS], 4, i))));
        psLeft[i] = sl;
        psRight[i] = sr;
    }
}

// ---------------------------------------------------------------------------------------------------------
// CSpeakerVirtualizer

CSpeakerVirtualizer::CSpeakerVirtualizer(ULONG ulMixerChannels, IUnknown* pOuter)
    : CEngineUnknown(pOuter), m_ulMixerChannels(ulMixerChannels), m_ulInitialised(0), m_ulSpeakerMode(0),
      m_ulBlock(SV_BLOCK), m_pBuffers(nullptr), m_apsChannel{}, m_psLfe(nullptr), m_psLeftEar(nullptr),
      m_psRightEar(nullptr), m_apsWork{}, m_fBalanceLr(0.0f), m_fBalanceFb(0.0f), m_fCentreLevel(1.0f),
      m_fLfeLevel(1.0f), m_fMasterLevel(1.0f), m_ulHeadphoneExtras(1), m_ulEffectLevel(50), m_ulReverbSend(1),
      m_ulRouterMode(2), m_RoomParams(kRoomPreset), m_asGain{}, m_aAmbience{}, m_ulHighPassDesigned(0),
      m_ulPeakDesigned(0), m_pReverb(nullptr), m_aplSend{}, m_apsReturn{}
{
    // The canceller's members have no initial values, so its rings and filter states are cleared
    // here.
    m_Crosstalk.Reset();
}

CSpeakerVirtualizer::~CSpeakerVirtualizer()
{
    Uninit();
}

// Uninit frees the buffers even if another reference keeps the object alive; ProcessPlanes then
// returns E_FAIL. The release comes last because the object may not exist after it.
void CSpeakerVirtualizer::Destroy()
{
    Uninit();
    NonDelegatingRelease();
}

// Balance only attenuates: a positive left/right value lowers the left side and a negative one the
// right; a positive front/back value lowers the surrounds and a negative one the front. A
// left/right balance of 0.25 at full master gives the left gain 0.75 x 32767 = 24575. Balances
// must stay within -1..1 and levels within 0..1, or the casts to SHORT leave their range.
void CSpeakerVirtualizer::UpdateGains()
{
    float a = 1.0f, b = 1.0f, c = 1.0f, d = 1.0f;
    if (m_fBalanceLr >= 0.0f)
    {
        a = 1.0f - m_fBalanceLr;
    }
    else
    {
        b = 1.0f + m_fBalanceLr;
    }
    if (m_fBalanceFb >= 0.0f)
    {
        c = 1.0f - m_fBalanceFb;
    }
    else
    {
        d = 1.0f + m_fBalanceFb;
    }
    float e = m_fMasterLevel * 32767.0f;
    m_asGain[0] = static_cast<SHORT>(a * d * e);
    m_asGain[1] = static_cast<SHORT>(m_fCentreLevel * e);
    m_asGain[2] = static_cast<SHORT>(b * d * e);
    m_asGain[3] = static_cast<SHORT>(a * c * e);
    m_asGain[4] = static_cast<SHORT>(b * c * e);
    m_asGain[5] = static_cast<SHORT>(m_fLfeLevel * e);
}

// The first and last parameters are ignored. The buffers are sized for SV_BLOCK whatever ulBlock
// is; a smaller value just lowers the frame count ProcessPlanes accepts. A second Init without
// Uninit between them fails and leaves the running state alone.
HRESULT CSpeakerVirtualizer::Init(ULONG, ULONG ulSpeakerMode, ULONG ulBlock, ULONG)
{
    if (m_ulInitialised || ulBlock == 0 || ulBlock > SV_BLOCK)
    {
        return E_FAIL;
    }
    m_ulSpeakerMode = ulSpeakerMode ? 1 : 0;
    m_ulBlock = ulBlock;
    UpdateGains();

    // One allocation: five channels with history, LFE, two ears, two work buffers, the router's lines, the
    // ambience lines, the reverb's sends and returns.
    const SIZE_T cbChannel = (SV_HISTORY + SV_BLOCK) * sizeof(SHORT);
    const SIZE_T cbBlock = SV_BLOCK * sizeof(SHORT);
    const SIZE_T cbRouter = (2 * SV_ROUTER_STEREO + SV_ROUTER_SIDE) * sizeof(SHORT);
    const SIZE_T cbAmbience = 2 * (SV_AMBIENCE_PREDELAY + SV_AMBIENCE_COMB) * sizeof(SHORT);
    const SIZE_T cbSends = 2 * SV_BLOCK * sizeof(LONG);
    const SIZE_T cbReturns = 4 * cbBlock;
    // This sum must match the carving below piece by piece; it comes to 49,860 bytes. The LONG
    // sends are placed first so that they are aligned, and the SHORT buffers can follow at any
    // even offset.
    const SIZE_T cb = cbSends + 5 * cbChannel + 5 * cbBlock + cbRouter + cbAmbience + cbReturns;
    m_pBuffers = ExAllocatePoolWithTag(NonPagedPool, cb, kSpeakerVirtualizerPoolTag);
    if (!m_pBuffers)
    {
        Uninit();
        return E_FAIL;
    }
    // Pool memory arrives with arbitrary contents. Zeroing it makes the channel history and all
    // delay lines start as silence, so it also does not matter at which write position a ring
    // resumes.
    memset(m_pBuffers, 0, cb);
    PUCHAR p = static_cast<PUCHAR>(m_pBuffers);
    m_aplSend[0] = reinterpret_cast<LONG*>(p);
    m_aplSend[1] = m_aplSend[0] + SV_BLOCK;
    p += cbSends;
    for (ULONG i = 0; i < 5; i++)
    {
        m_apsChannel[i] = reinterpret_cast<SHORT*>(p);
        p += cbChannel;
    }
    SHORT* ps = reinterpret_cast<SHORT*>(p);
    m_psLfe = ps;
    m_psLeftEar = ps + SV_BLOCK;
    m_psRightEar = ps + 2 * SV_BLOCK;
    m_apsWork[0] = ps + 3 * SV_BLOCK;
    m_apsWork[1] = ps + 4 * SV_BLOCK;
    ps += 5 * SV_BLOCK;
    // The stereo line interleaves left and right, so it takes 2 x SV_ROUTER_STEREO samples and the
    // side line starts 18432 samples after it.
    m_Router.Attach(ps, ps + 2 * SV_ROUTER_STEREO);
    ps += 2 * SV_ROUTER_STEREO + SV_ROUTER_SIDE;
    for (ULONG i = 0; i < 2; i++)
    {
        m_aAmbience[i].psPredelay = ps;
        ps += SV_AMBIENCE_PREDELAY;
        m_aAmbience[i].psComb = ps;
        ps += SV_AMBIENCE_COMB;
    }
    for (ULONG i = 0; i < 4; i++)
    {
        m_apsReturn[i] = ps;
        ps += SV_BLOCK;
    }

    m_Ears.Init(m_ulSpeakerMode);
    // Clearing these flags makes the next block design the filters afresh, which also wipes the
    // filter state of an earlier session.
    m_ulHighPassDesigned = 0;
    m_ulPeakDesigned = 0;
    m_Crosstalk.Reset();

    m_pReverb = new CRoomReverb();
    if (m_pReverb)
    {
        if (m_pReverb->Init(48000, 1, 0, SV_BLOCK) != 0)
        {
            Uninit();
            return E_OUTOFMEMORY;
        }
        m_pReverb->SetParameters(&m_RoomParams);
    }
    // Set last, so each failure path above leaves the object refusing blocks.
    m_ulInitialised = 1;
    return S_OK;
}

// Also serves as cleanup for a half-finished Init: it frees whatever exists although it then
// returns E_FAIL. Pointers are cleared after freeing, so repeated calls do nothing more. Buffer
// pointers other than the five channels keep their old values, so m_ulInitialised must be checked
// before any of them is used.
HRESULT CSpeakerVirtualizer::Uninit()
{
    HRESULT hr = m_ulInitialised ? S_OK : E_FAIL;
    if (m_pReverb)
    {
        delete m_pReverb;
        m_pReverb = nullptr;
    }
    if (m_pBuffers)
    {
        ExFreePoolWithTag(m_pBuffers, kSpeakerVirtualizerPoolTag);
        m_pBuffers = nullptr;
    }
    for (ULONG i = 0; i < 5; i++)
    {
        m_apsChannel[i] = nullptr;
    }
    m_ulInitialised = 0;
    return hr;
}

void CStereoToSurround::Process(SHORT* const* ps, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
    {
        ULONG ws = m_ulSideWrite;
        // Halving before subtracting keeps the difference in range: 32767 and -32768 give 16383 +
        // 16384 = 32767. The side signal is taken from the undelayed input and so runs 240 samples
        // ahead of the front pair.
        m_psSide[ws] = static_cast<SHORT>(ps[SV_L][i] / 2 - ps[SV_R][i] / 2);
        ULONG w = m_ulStereoWrite;
        m_psStereo[2 * w] = ps[SV_L][i];
        m_psStereo[2 * w + 1] = ps[SV_R][i];
        ULONG r = Back(w, SV_ROUTER_DELAY, SV_ROUTER_STEREO);
        SHORT sL = m_psStereo[2 * r];
        SHORT sR = m_psStereo[2 * r + 1];
        // The front input is overwritten here, which is why both delay lines had to take their
        // samples first.
        ps[SV_L][i] = sL;
        ps[SV_R][i] = sR;
        ps[SV_C][i] = AddSat16(ps[SV_C][i], Saturate16(static_cast<LONG>(sL / 4) + sR / 4));
        // The side sample is already in the line at ws, so the tap with delay 0 reads the current
        // one. The write position may advance only after both filters have run.
        ps[SV_LS][i] = AddSat16(ps[SV_LS][i], SparseFir(m_psSide, SV_ROUTER_SIDE, ws, kRouterLs, 5));
        ps[SV_RS][i] = AddSat16(ps[SV_RS][i], SparseFir(m_psSide, SV_ROUTER_SIDE, ws, kRouterRs, 5));
        m_ulSideWrite = ws + 1 == SV_ROUTER_SIDE ? 0 : ws + 1;
        m_ulStereoWrite = w + 1 == SV_ROUTER_STEREO ? 0 : w + 1;
    }
}

// Runs one mono feed through a pre-delay and a feedback comb, then adds two different tap patterns
// of the comb to a pair of channels. With 352 samples of pre-delay and a shortest front tap of
// 111, the first front echo comes 463 samples after its input.
void CSpeakerVirtualizer::AmbienceUnit(Ambience& a, const SHORT* psIn, const SparseTap* pA,
                                       const SparseTap* pB, SHORT* psA, SHORT* psB, ULONG n)
{
    // Turns the effect level into a Q15 factor: 50 gives 16350, about one half, and 100 gives
    // 32700, just under full scale.
    const LONG lLevel = static_cast<LONG>(m_ulEffectLevel * 327);
    for (ULONG i = 0; i < n; i++)
    {
        ULONG wp = a.ulPredelayWrite;
        // The whole ring is the delay: read the oldest sample before it is replaced.
        SHORT sDelayed = a.psPredelay[wp];
        a.psPredelay[wp] = psIn[i];
        a.ulPredelayWrite = wp + 1 == SV_AMBIENCE_PREDELAY ? 0 : wp + 1;
        // The comb: the oldest sample is the one this write replaces.
        ULONG wc = a.ulCombWrite;
        // The slot holds the sample from 1440 positions ago and must be read before it is
        // replaced. A quarter of it is fed back, so 4000 returns as 1000 and then as 250.
        SHORT sOldest = a.psComb[wc];
        a.psComb[wc] = Saturate16(static_cast<LONG>(sDelayed) + ((kCombFeedback * sOldest) >> 16));
        SHORT sA = SparseFir(a.psComb, SV_AMBIENCE_COMB, wc, pA, SV_SPARSE_TAPS);
        SHORT sB = SparseFir(a.psComb, SV_AMBIENCE_COMB, wc, pB, SV_SPARSE_TAPS);
        a.ulCombWrite = wc + 1 == SV_AMBIENCE_COMB ? 0 : wc + 1;
        psA[i] = AddSat16(psA[i], Saturate16(MulQ15(lLevel, sA)));
        psB[i] = AddSat16(psB[i], Saturate16(MulQ15(lLevel, sB)));
    }
}

// Mixes front and surround into separate mono feeds in the work buffers, high-passes them and adds
// the ambience to the channel blocks. The separate buffers keep the added echoes out of the feed
// they are made from.
void CSpeakerVirtualizer::Extras(ULONG n)
{
    SHORT* ps[5];
    Blocks(ps);
    const SHORT* g = m_asGain;
    SHORT* psFront = m_apsWork[0];
    SHORT* psSurround = m_apsWork[1];
    for (ULONG i = 0; i < n; i++)
    {
        SHORT f = Saturate16(MulQ15(g[0], ps[SV_L][i]));
        f = AddSat16(f, Saturate16(MulQ15(g[1], ps[SV_C][i])));
        f = AddSat16(f, Saturate16(MulQ15(g[2], ps[SV_R][i])));
        psFront[i] = f;
        SHORT s = Saturate16(MulQ15(g[3], ps[SV_LS][i]));
        psSurround[i] = AddSat16(s, Saturate16(MulQ15(g[4], ps[SV_RS][i])));
    }
    if (!m_ulHighPassDesigned)
    {
        // 13th order: 0.1 dB down at 550 Hz, 1 dB at 500 Hz.
        m_aHighPass[0].Design(48000.0, 550.0, 0.1, 500.0, 1.0);
        // The copy is made before any sample is filtered, so both filters start with the same
        // coefficients and a clear state, then keep separate states.
        m_aHighPass[1] = m_aHighPass[0];
        m_ulHighPassDesigned = 1;
    }
    m_aHighPass[0].Process(psFront, n);
    m_aHighPass[1].Process(psSurround, n);
    AmbienceUnit(m_aAmbience[0], psFront, kAmbienceA0, kAmbienceB0, ps[SV_L], ps[SV_R], n);
    AmbienceUnit(m_aAmbience[1], psSurround, kAmbienceA1, kAmbienceB1, ps[SV_LS], ps[SV_RS], n);
}

// Each send takes half of its side's front and surround channels and a quarter of the centre.
// Full-scale channels can add up to about 40,000, beyond 16 bits, hence the LONG buffers. The
// caller must have checked m_pReverb.
void CSpeakerVirtualizer::ReverbStep(ULONG n)
{
    SHORT* ps[5];
    Blocks(ps);
    const SHORT* g = m_asGain;
    for (ULONG i = 0; i < n; i++)
    {
        LONG c = MulQ15(g[1], ps[SV_C][i]) / 4;
        m_aplSend[0][i] = c + MulQ15(g[0], ps[SV_L][i]) / 2 + MulQ15(g[3], ps[SV_LS][i]) / 2;
        m_aplSend[1][i] = c + MulQ15(g[2], ps[SV_R][i]) / 2 + MulQ15(g[4], ps[SV_RS][i]) / 2;
    }
    // The returns add into the block: left front, right front, left rear, right rear.
    SHORT* apsOut[4] = {ps[SV_L], ps[SV_R], ps[SV_LS], ps[SV_RS]};
    m_pReverb->Process(m_aplSend[0], m_aplSend[1], 1, apsOut, 0xF, n);
}

// Reads planes 0 to 5, and also 6 and 7 when the mixer has more than six channels, so those must
// exist. A refused block leaves the planes untouched. The order of the stages matters: ambience is
// built from the routed channels, and the reverb sends include that ambience.
HRESULT CSpeakerVirtualizer::ProcessPlanes(float* const* pp, ULONG n)
{
    if (!m_ulInitialised || !pp || n > m_ulBlock)
    {
        return E_FAIL;
    }
    // Engine planes: 0 L, 1 R, 2 Ls, 3 Rs, 4 C, 5 LFE, 6 Lb, 7 Rb.
    SHORT* ps[5];
    Blocks(ps);
    const BOOL bBackPair = m_ulMixerChannels > 6;
    for (ULONG i = 0; i < n; i++)
    {
        float fLs = pp[2][i];
        float fRs = pp[3][i];
        if (bBackPair)
        {
            // Each back channel goes mostly to the surround on its own side: a left back sample of
            // 1000 adds 800 to Ls and 400 to Rs.
            fLs += 0.8f * pp[6][i] + 0.4f * pp[7][i];
            fRs += 0.4f * pp[6][i] + 0.8f * pp[7][i];
        }
        // Plane values are on the 16-bit sample scale, not -1..1. All input is copied out here
        // before planes 0 and 1 are overwritten with the output.
        ps[SV_L][i] = FloatToSat16(pp[0][i]);
        ps[SV_R][i] = FloatToSat16(pp[1][i]);
        ps[SV_LS][i] = FloatToSat16(fLs);
        ps[SV_RS][i] = FloatToSat16(fRs);
        ps[SV_C][i] = FloatToSat16(pp[4][i]);
        m_psLfe[i] = FloatToSat16(pp[5][i]);
    }

    m_Router.Process(ps, n);
    if (m_ulSpeakerMode == 0 && m_ulHeadphoneExtras)
    {
        Extras(n);
    }
    if (m_pReverb && m_ulReverbSend)
    {
        ReverbStep(n);
    }

    m_Ears.Process(ps, m_asGain, m_psLeftEar, m_psRightEar, n);
    for (ULONG c = 0; c < 5; c++)
    {
        // Keeps the newest 82 samples as history for the next block. With n = 128 these are block
        // samples 46 to 127; with n = 32, 50 older history samples stay in front of the 32 new
        // ones. The ranges overlap when n is below 82, so memmove is required. It must follow the
        // ear filters, which still need the old history.
        memmove(m_apsChannel[c], m_apsChannel[c] + n, SV_HISTORY * sizeof(SHORT));
    }

    for (ULONG i = 0; i < n; i++)
    {
        // The LFE bypasses the ear filters and enters both ears equally.
        SHORT sLfe = Saturate16(MulQ15(m_asGain[5], m_psLfe[i]));
        m_psLeftEar[i] = AddSat16(m_psLeftEar[i], sLfe);
        m_psRightEar[i] = AddSat16(m_psRightEar[i], sLfe);
    }
    if (m_ulSpeakerMode == 0)
    {
        if (!m_ulPeakDesigned)
        {
            // The default effect level of 50 gives a gain argument of 2. The design happens once
            // per Init, so a later change of level would not reach this filter by itself.
            m_aPeak[0].Design(48000.0, 250.0, 240.0, m_ulEffectLevel * 0.04);
            m_aPeak[1] = m_aPeak[0];
            m_ulPeakDesigned = 1;
        }
        m_aPeak[0].Process(m_psLeftEar, n);
        m_aPeak[1].Process(m_psRightEar, n);
    }
    for (ULONG i = 0; i < n; i++)
    {
        // The gain is applied in float without clamping, so a full-scale sample leaves as about
        // 45,874, above the 16-bit range. The remaining planes keep their input.
        pp[0][i] = m_psLeftEar[i] * 1.4f;
        pp[1][i] = m_psRightEar[i] * 1.4f;
    }
    if (m_ulSpeakerMode)
    {
        // Runs after the gain because it works in place on the float output planes; its stored
        // state is therefore on the same scale.
        m_Crosstalk.Process(pp[0], pp[1], n);
    }
    return S_OK;
}

IMixerSpeakerVirtualizer* CreateSpeakerVirtualizer(CSoundEngine*, ULONG ulChannels, ULONG ulSpeakerMode,
                                                   ULONG ulBlock, ULONG ulWord)
{
    CSpeakerVirtualizer* p = new CSpeakerVirtualizer(ulChannels, nullptr);
    if (!p)
    {
        return nullptr;
    }
    // The reference taken here is the one Destroy drops later, or the failure path below.
    p->NonDelegatingAddRef();
    // Init computes its gains in floating point; the mixer makes its effects at PASSIVE_LEVEL.
    HRESULT hr = E_FAIL;
    {
        CFloatSaveScope fp;
        // If the floating-point state cannot be saved, Init is skipped and hr stays E_FAIL, so the
        // caller receives null.
        if (fp.Saved())
            hr = p->Init(0, ulSpeakerMode, ulBlock, ulWord);
    }
    if (FAILED(hr))
    {
        p->NonDelegatingRelease();
        return nullptr;
    }
    return p;
}
