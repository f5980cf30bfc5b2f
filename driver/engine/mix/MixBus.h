// A mix bus: rate stages per internal rate and channel pair, chained to the bus rate once per block.
#pragma once

#include "RateStage.h"

// {302EFA20-2112-11D4-AF01-0050044F07BE}
DEFINE_GUID(IID_IMixBus, 0x302EFA20, 0x2112, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);

enum : ULONG
{
    BUS_KIND_MAIN = 0,
    BUS_KIND_44K = 1,
    BUS_KIND_STEREO = 2,
    BUS_KIND_MULTICHANNEL = 3,
    BUS_KIND_HIGH_RATE = 4,
    BUS_KIND_ENVIRONMENT = 5,
};

class CMixBus : public CAudioNodeDefaults, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    explicit CMixBus(CSoundEngine* pEngine);
    ~CMixBus() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // Kinds 1 and 5 have the 11025, 22050 and 44100 stages; the others one stage per rate up to the
    // settings rate code (and at least up to the bus rate).
    NTSTATUS Init(ULONG ulKind, ULONG ulRate, ULONG ulDeviceRate, ULONG ulChannels, ULONG ulRateCode,
                  ULONG ulLatencyMs);

    // One bus pass: mix the stages, chain them to the bus rate (unless PASS_DIRECT_INPUTS), push the
    // block to the sink (PASS_LATE_INPUTS).
    void ProcessPass(ULONG ulFlags, ULONG ulFrames);
    // Drops the sink and detaches every link into the stages (graph teardown).
    void Disconnect();

    CRateStage* Stage(ULONG ulRateIndex, ULONG ulPair = 0) const
    {
        return ulRateIndex < RATE_INDEX_COUNT && ulPair < STAGE_PAIRS ? m_apStages[ulRateIndex][ulPair]
                                                                      : nullptr;
    }
    CRateStage* StageForRate(ULONG ulRate) const { return Stage(RateIndexOf(ulRate)); }
    IAudioStream* Sink() const { return m_pSink; }
    ULONG Rate() const { return m_ulRate; }
    ULONG Kind() const { return m_ulKind; }
    ULONG Channels() const { return m_ulChannels; }
    // Frames of the bus-rate stage in the current block.
    ULONG BlockFrames() const;
    // Whether a planar read of this block gets any pair.
    BOOL AnyPairPresent() const
    {
        const CRateStage* pStage = Stage(m_ulRateIndex);
        return pStage && (pStage->PairPresent(0) | pStage->PairPresent(1) | pStage->PairPresent(2) |
                          pStage->PairPresent(3)) != 0;
    }
    // The bus-rate stage's planes of a present pair whose block holds at least ulFrames frames, for a sink
    // that works in them for the rest of the block (nothing reads them after the sink); FALSE otherwise.
    BOOL PairPlanes(ULONG ulPair, ULONG ulFrames, float** ppL, float** ppR) const;

    // IAudioNode
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    NTSTATUS STDMETHODCALLTYPE ReadStage2(float* pL, float* pR) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames,
                                           ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                                           PULONG pPresent1, ULONG ulFrames, ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved2(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override;
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved4(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override;
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved6(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           ULONG ulFrames, ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           float* pLb, float* pRb, PULONG pPresent3, ULONG ulFrames,
                                           ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved8(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override;

  private:
    void ReadPair(ULONG ulPair, float* pL, float* pR, PULONG pPresent, ULONG ulFrames);
    // ReadPair of a present pair.
    void CopyPair(ULONG ulPair, float* pL, float* pR, PULONG pPresent, ULONG ulFrames);
    NTSTATUS ReadInterleaved(ULONG ulChannels, PVOID pRing, ULONG ulCapacity, PULONG pOffset);
    void ChainStages();
    // The converters of ChainStages in their order, each for every pair (set by Init).
    void BuildChain();

    enum : UCHAR
    {
        CHAIN_UP,
        CHAIN_DOWN,
        CHAIN_TO48,
        CHAIN_TO44,
        CHAIN_MAX_STEPS = 5,
    };
    struct CHAIN_STEP
    {
        UCHAR ucKind;
        UCHAR ucFrom; // rate indexes
        UCHAR ucTo;
    };

    CSoundEngine* m_pEngine;
    ULONG m_ulRate;
    ULONG m_ulDeviceRate;
    ULONG m_ulRateIndex;
    ULONG m_ulChannels;
    ULONG m_ulBlockFrames;
    IAudioStream* m_pSink;
    ULONG m_ulPassFlags;
    ULONG m_ulKind;
    ULONG m_ulStageCount;
    ULONG m_ulLatencyMs;
    CRateStage* m_apStages[RATE_INDEX_COUNT][STAGE_PAIRS];
    CHAIN_STEP m_aChain[CHAIN_MAX_STEPS];
    ULONG m_ulChainSteps;
};
