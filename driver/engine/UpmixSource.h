// The sink of the stereo bus and of the multichannel bus: takes the bus's block, spreads a stereo block over
// the layout (Dual2D) and hands it to the main bus through its link. The matrix decoder and the upmixer plug
// into Transfer; while they do not exist their blocks are absent and fall through to the Dual2D spread or to
// plain stereo.
#pragma once

#include "EngineRecords.h"
#include "MixBus.h"

enum : ULONG
{
    UPMIX_BLOCK_FRAMES = 128,
    UPMIX_PLANES = 8,
};

class CUpmixSource : public IAudioStream, public CAudioNodeDefaults, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    CUpmixSource();
    ~CUpmixSource() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // Becomes the bus's sink; the second-bus source (flag 1) serves the multichannel bus.
    HRESULT Init(CSoundEngine* pEngine, CMixBus* pBus, ULONG ulSpeakerCode, ULONG ulMixRate,
                 ULONG ulEngineChannels, ULONG ulSecondBus);
    // Drops the upstream bus and the link into the main bus.
    void Disconnect();

    // IAudioStream (called by the bus at the end of its pass)
    NTSTATUS STDMETHODCALLTYPE Start() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE Stop() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE Transfer() override;
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Hold() override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 0; }

    // IAudioNode (read by the main bus through the link)
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames,
                                           ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                                           PULONG pPresent1, ULONG ulFrames, ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           ULONG ulFrames, ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           float* pLb, float* pRb, PULONG pPresent3, ULONG ulFrames,
                                           ULONG ulWord) override;

    // Dual2D gains from the block {switch, balance 0-14, centre 0-7}; values past the ranges count as the
    // range ends (a negative square root would fill the mix with NaN).
    struct DUAL2D_GAINS
    {
        float fFront, fSurround, fCentre, fFrontWithCentre, fSurround71;
    };
    static DUAL2D_GAINS Dual2DGains(const Dual2DParams& params);
    ULONG Layout() const { return m_ulLayout; }
    const DUAL2D_GAINS& Gains() const { return m_Gains; }
    float* Plane(ULONG i) const { return m_apPlanes[i]; }
    ULONG GroupPresent(ULONG g) const { return m_aulGroupPresent[g]; }

  private:
    void ReadParameters();
    void Spread();
    // Group g: 0 L/R, 1 C/LFE, 2 Ls/Rs, 3 Lb/Rb (planes in engine order).
    void DeliverGroup(ULONG ulGroup, float* pL, float* pR, PULONG pPresent, ULONG ulFrames);

    IAudioNode* m_pUpstream;
    IAudioStream* m_pSink;
    CSoundEngine* m_pEngine;
    ULONG m_ulSpeakerCode;
    ULONG m_ulEngineChannels;
    ULONG m_ulSecondBus;
    ULONG m_ulMixRate;
    ULONG m_ulReaderBit;
    float* m_pPlaneBlock;
    float* m_apPlanes[UPMIX_PLANES];
    ULONG m_aulGroupPresent[4];
    ULONG m_ulLayout;
    Dual2DParams m_Dual2D;
    DUAL2D_GAINS m_Gains;
};
