// Speaker virtualiser: the mixer's multichannel planes to two channels with short built-in filters, in
// 16-bit fixed point. Headphone mode renders binaurally (with an ambience and a peak filter); speaker mode
// adds a crosstalk canceller for two speakers. Designed for 48 kHz; other rates scale every frequency.
#pragma once

#include "EngineObject.h"
#include "MixerEffects.h"
#include "RoomReverb.h"
#include "PoolTag.h"

enum : ULONG
{
    SV_BLOCK = 128,
    SV_HISTORY = 82,
    SV_EAR_MODES = 2,
    SV_EAR_FILTERS = 6,
    SV_EAR_TAPS = 50,
    SV_ROUTER_STEREO = 9216, // 192 ms at 48 kHz
    SV_ROUTER_DELAY = 240,
    SV_ROUTER_SIDE = 200,
    SV_AMBIENCE_PREDELAY = 352,
    SV_AMBIENCE_COMB = 1440,
    SV_SPARSE_TAPS = 16,
    SV_CROSSTALK_RING = 11,
    SV_HIGHPASS_MAX_SECTIONS = 8,
};

// Channel buffers of the virtualiser, in the ear filters' order.
enum : ULONG
{
    SV_L,
    SV_C,
    SV_R,
    SV_LS,
    SV_RS,
};

// Pool tag "HPTV" of the virtualiser's buffers.
inline constexpr ULONG kSpeakerVirtualizerPoolTag = PoolTag("HPTV");

// Per mode (0 headphones, 1 speakers) six filters: centre to left ear, centre to right ear, front far ear,
// front near ear, surround far ear, surround near ear; each h[1..50] (applied to the input delayed by 1..50
// samples, Q15) and its source delay in samples.
extern const SHORT g_asEarFilters[SV_EAR_MODES][SV_EAR_FILTERS][SV_EAR_TAPS + 1];

struct SparseTap
{
    USHORT usDelay;
    SHORT sCoefficient; // Q16
};

// Butterworth high-pass by the bilinear transform, in float sections over 16-bit samples.
class CHighPassCascade
{
  public:
    // Order from the pass-band edge (fPass, at most dPassDb down) and the stop-band edge (fStop, at least
    // dStopDb down), at least 2; the corner puts fPass exactly dPassDb down. Clears the state.
    void Design(double dRate, double dPass, double dPassDb, double dStop, double dStopDb);
    void Process(SHORT* ps, ULONG n);
    ULONG Order() const { return m_ulOrder; }

  private:
    ULONG m_ulOrder;
    ULONG m_ulSections;
    float m_afB[SV_HIGHPASS_MAX_SECTIONS][3];
    float m_afA[SV_HIGHPASS_MAX_SECTIONS][2];
    float m_afState[SV_HIGHPASS_MAX_SECTIONS][2];
};

// Second-order peak filter over 16-bit samples.
class CPeakFilter
{
  public:
    // Bandwidth w and centre f in Hz, gain G: K = 10^(G / 10).
    void Design(double dRate, double dWidth, double dCentre, double dGain);
    void Process(SHORT* ps, ULONG n);

  private:
    float m_afB[3];
    float m_afA[2];
    float m_afState[2];
};

// The stereo-to-surround router over the five channel blocks (SV_L..SV_RS order): the front pair is
// replaced by its value SV_ROUTER_DELAY samples earlier, a quarter of each goes into the centre, and the side
// signal (L/2 - R/2) reaches the surround pair through sparse taps.
class CStereoToSurround
{
  public:
    // The stereo line (2 x SV_ROUTER_STEREO, interleaved L, R) and the side line (SV_ROUTER_SIDE).
    void Attach(SHORT* psStereo, SHORT* psSide)
    {
        m_psStereo = psStereo;
        m_psSide = psSide;
    }
    void Process(SHORT* const* ps, ULONG n);

  private:
    SHORT* m_psStereo = nullptr;
    SHORT* m_psSide = nullptr;
    ULONG m_ulStereoWrite = 0;
    ULONG m_ulSideWrite = 0;
};

// Each output receives the other output of 11 samples earlier, inverted and one-pole low-passed.
class CCrosstalkCanceller
{
  public:
    void Reset();
    void Process(float* pfLeft, float* pfRight, ULONG n);

  private:
    float m_fS1;
    float m_fS2;
    float m_afRingL[SV_CROSSTALK_RING];
    float m_afRingR[SV_CROSSTALK_RING];
    ULONG m_ulRing;
};

// The twelve ear filters of one mode over channel buffers that carry SV_HISTORY samples before the block.
class CEarFilterBank
{
  public:
    void Init(ULONG ulSpeakerMode);
    // Channel buffers L, C, R, Ls, Rs point at the block's first sample; gains Q15 in that order.
    void Process(const SHORT* const* ppsChannels, const SHORT* psGains, SHORT* psLeftEar, SHORT* psRightEar,
                 ULONG n) const;

  private:
    SHORT Term(const SHORT* psIn, ULONG ulFilter, ULONG n) const;
    const SHORT (*m_pFilters)[SV_EAR_TAPS + 1];
};

class CSpeakerVirtualizer final : public CEngineUnknown, public IMixerSpeakerVirtualizer
{
  public:
    CSpeakerVirtualizer(ULONG ulMixerChannels, IUnknown* pOuter);
    ~CSpeakerVirtualizer() override;

    // 0; E_FAIL when initialised already or a buffer is missing (everything released); E_OUTOFMEMORY when
    // the reverb has no buffers. Without a reverb object it runs without reverb.
    HRESULT Init(ULONG ulIgnored, ULONG ulSpeakerMode, ULONG ulBlock, ULONG ulIgnored2);
    // Planes in the engine order; output on planes 0 and 1. More frames than the block length are refused.
    HRESULT ProcessPlanes(float* const* ppPlanes, ULONG ulFrames);
    HRESULT Uninit();

    void Process(float* const* ppPlanes, ULONG ulFrames) override { ProcessPlanes(ppPlanes, ulFrames); }
    void Destroy() override;

    ULONG SpeakerMode() const { return m_ulSpeakerMode; }
    BOOL HasReverb() const { return m_pReverb != nullptr; }
    const CHighPassCascade& HighPass(ULONG i) const { return m_aHighPass[i]; }

  private:
    struct Ambience
    {
        SHORT* psPredelay;
        SHORT* psComb;
        ULONG ulPredelayWrite;
        ULONG ulCombWrite;
    };

    // The five channels' blocks (after their history), in the SV_L..SV_RS order.
    void Blocks(SHORT** ps) const
    {
        for (ULONG c = 0; c < 5; c++)
        {
            ps[c] = m_apsChannel[c] + SV_HISTORY;
        }
    }
    void UpdateGains();
    void Extras(ULONG n);
    void AmbienceUnit(Ambience& a, const SHORT* psIn, const SparseTap* pA, const SparseTap* pB, SHORT* psA,
                      SHORT* psB, ULONG n);
    void ReverbStep(ULONG n);

    ULONG m_ulMixerChannels;
    ULONG m_ulInitialised;
    ULONG m_ulSpeakerMode;
    ULONG m_ulBlock;
    PVOID m_pBuffers;       // one allocation carved into the buffers below
    SHORT* m_apsChannel[5]; // L, C, R, Ls, Rs: SV_HISTORY samples, then the block
    SHORT* m_psLfe;
    SHORT* m_psLeftEar;
    SHORT* m_psRightEar;
    SHORT* m_apsWork[2];
    float m_fBalanceLr;
    float m_fBalanceFb;
    float m_fCentreLevel;
    float m_fLfeLevel;
    float m_fMasterLevel;
    ULONG m_ulHeadphoneExtras;
    ULONG m_ulEffectLevel;
    ULONG m_ulReverbSend;
    ULONG m_ulRouterMode;
    RoomReverbParams m_RoomParams;
    SHORT m_asGain[6]; // L, C, R, Ls, Rs, LFE
    CStereoToSurround m_Router;
    Ambience m_aAmbience[2]; // front, surround
    CHighPassCascade m_aHighPass[2];
    CPeakFilter m_aPeak[2];
    ULONG m_ulHighPassDesigned;
    ULONG m_ulPeakDesigned;
    CEarFilterBank m_Ears;
    CRoomReverb* m_pReverb;
    LONG* m_aplSend[2];
    SHORT* m_apsReturn[4];
    CCrosstalkCanceller m_Crosstalk;
};

IMixerSpeakerVirtualizer* CreateSpeakerVirtualizer(CSoundEngine* pEngine, ULONG ulChannels,
                                                   ULONG ulSpeakerMode, ULONG ulBlock, ULONG ulWord);
