// The sink of the stereo bus and of the multichannel bus: once per block it takes the bus's output, applies
// the matrix decoder, the upmixer or the Dual2D spread, and hands the result to the main bus through its
// link. The decoder and the upmixer are made and configured from the settings blocks; one that cannot be
// made is left absent and its block falls through to the Dual2D spread or to plain stereo.
#pragma once

#include "EngineRecords.h"
#include "MixBus.h"
#include "UpmixEffects.h"

enum : ULONG
{
    UPMIX_BLOCK_FRAMES = 128,
    UPMIX_PLANES = 8,
};

inline constexpr float kUpmixGuard = 1e-12f;              // keeps the planes off denormals
inline constexpr float kUpmixBehindDecoder = 0.70794576f; // the multichannel bus behind the 7.1 decoder
inline constexpr float kUpmixSideDolby = 2.3584907f;      // 1 / 0.424: side pair of a Dolby fold-down
inline constexpr float kUpmixFrontDolby = 2.6595745f;     // 1 / 0.376: front pair of a Dolby stereo fold
inline constexpr float kUpmixSideToBack = 0.7079f;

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
    ULONG HistoryFrames() const { return m_ulHistoryFrames; }
    IMatrixDecoderUnit* MatrixDecoder() const { return m_pDecoder; }
    IUpmixerUnit* Upmixer() const { return m_pUpmixer; }

  private:
    void ReadParameters();
    void ApplyMatrixParams();
    void ApplyUpmixParams();
    void FreeUnits();
    // The Dual2D spread of the stereo bus by a layout's rule (2, 4, 5 or 7).
    void Spread(ULONG ulRule);
    // Planes ulFirst .. ulEnd - 1 may hold anything now.
    void MarkWritten(ULONG ulFirst, ULONG ulEnd);
    void StereoBusBlock();
    void SecondBusBlock();
    void Guard(ULONG ulFirst, ULONG ulEnd);
    void Scale(ULONG ulPlane, float fFactor);
    void ZeroPlane(ULONG ulPlane);
    // Planes of the layout: 2, 4, 6 or 8.
    ULONG LayoutPlanes() const;
    // After a read by the main bus: the history keeps the last frames of (history, block).
    void MoveHistory();
    // Group g: 0 L/R, 1 C/LFE, 2 Ls/Rs, 3 Lb/Rb (planes in engine order).
    void DeliverGroup(ULONG ulGroup, float* pL, float* pR, PULONG pPresent, ULONG ulFrames);

    IAudioNode* m_pUpstream;
    CMixBus* m_pBus; // the upstream bus (m_pUpstream holds the reference)
    IAudioStream* m_pSink;
    CSoundEngine* m_pEngine;
    IMatrixDecoderUnit* m_pDecoder;
    MatrixDecoderParams m_Matrix;
    IUpmixerUnit* m_pUpmixer;
    UpmixerParams m_Upmix;
    ULONG m_ulHistoryFrames;
    ULONG m_ulDelayed; // this block goes out from the delayed view
    // Second bus without the delayed view: the last block had nothing from the bus, so every plane and flag
    // holds what such a block leaves, and the main bus's read delivers nothing.
    ULONG m_ulQuiet;
    ULONG m_ulSpeakerCode;
    ULONG m_ulEngineChannels;
    ULONG m_ulSecondBus;
    ULONG m_ulMixRate;
    ULONG m_ulReaderBit;
    float* m_pPlaneBlock;
    float* m_apPlanes[UPMIX_PLANES];
    // Planes 0 and 1 of this source; the stereo bus's own planes stand in for them in a block the bus has.
    float* m_apOwnFront[2];
    // What each plane's block is known to hold (UPMIX_PLANE_*), so that clearing a clear plane costs nothing.
    UCHAR m_aucPlaneState[UPMIX_PLANES];
    ULONG m_aulGroupPresent[4];
    ULONG m_ulLayout;
    Dual2DParams m_Dual2D;
    DUAL2D_GAINS m_Gains;
};
