// Stereo virtualiser: L, C, R, Ls and Rs to two channels with long filters from the filter-table file
// (binaural for headphones, speaker virtualisation for two speakers), by a partitioned frequency-domain
// convolution over blocks of 512 frames. Its output lags its input by 512 - n frames for calls of n
// frames (384 with the mixer's blocks).
#pragma once

#include <atomic>

#include <ipps.h>

#include "FilterTableLoader.h"
#include "MixerEffects.h"

enum : ULONG
{
    SV2_BLOCK = FILTER_PARTITION,
    SV2_BINS = FILTER_PARTITION,
};

class CStereoVirtualizer final : public IMixerStereoVirtualizer
{
  public:
    CStereoVirtualizer(CFilterTableLoader* pLoader, CSoundEngine* pEngine);
    // With the settings block given (the engine's by default).
    CStereoVirtualizer(CFilterTableLoader* pLoader, CSoundEngine* pEngine, CEngineSettings* pSettings);
    ~CStereoVirtualizer();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    ULONG CreateFft();
    // 0 without loaded blocks or without a usable block for room 1 at 48000.
    ULONG Init();
    // Taken at the next Process (the filters are rebuilt there).
    void SetRoom(ULONG ulRoom, ULONG ulRate) override;
    // The first block whose key is the room and whose rate is the rate or any rate; null when none.
    const UCHAR* SelectTable(ULONG ulRoom, ULONG ulRate) const;
    // 0, the filters as they were, without a block or with a header that does not parse.
    ULONG BuildFilters(ULONG ulRoom, ULONG ulRate);
    // Planes in the engine order; writes planes 0 and 1.
    void Process(float* const* ppPlanes, ULONG ulFrames) override;
    void Release();
    void Destroy() override;

    ULONG Key() const { return m_ulKey; }

  private:
    struct FilterState
    {
        Ipp32fc aLong[2][FILTER_LONG_PARTITIONS][SV2_BINS];                    // ear, partition
        Ipp32fc aDirect[FILTER_INPUTS][2][FILTER_DIRECT_PARTITIONS][SV2_BINS]; // input, ear, partition
        Ipp32fc aSendHistory[FILTER_LONG_PARTITIONS][SV2_BINS];
        Ipp32fc aInputHistory[FILTER_INPUTS][2][SV2_BINS];
        ULONG aulActive[SV2_BINS]; // long partitions in use per bin
        ULONG ulSendSlot;
        ULONG ulInputSlot;
        float afSend[FILTER_INPUTS];
        float afMatrix[FILTER_INPUTS][2];
        ULONG ulLong;                   // the block has a long filter
        ULONG aulDirect[FILTER_INPUTS]; // the input has direct filters
    };

    // Kernel partition or block pair into its spectrum (the half-bin-shifted transform).
    void TransformKernel(const float* pfKernel, Ipp32fc* pOut);
    void TransformInput(const float* pfPrevious, const float* pfCurrent, Ipp32fc* pOut);
    void ProcessBlock();

    CFilterTableLoader* m_pLoader;
    CSoundEngine* m_pEngine;
    CEngineSettings* m_pSettings;
    float m_afInput[FILTER_INPUTS][SV2_BLOCK];
    float m_afOutput[2][SV2_BLOCK];
    ULONG m_ulFill;
    ULONG m_ulRoom;
    ULONG m_ulRate;
    // Bit 63: a room is waiting; bits 32-62 the room, 0-31 the rate.
    std::atomic<ULONGLONG> m_ullPending;
    const UCHAR* m_apBlocks[FILTER_TABLE_BLOCKS];
    LONG m_alSelectRate[FILTER_TABLE_BLOCKS];
    ULONG m_aulSelectKey[FILTER_TABLE_BLOCKS];
    ULONG m_ulKey;
    float m_afHistory[FILTER_INPUTS][SV2_BLOCK];
    Ipp32fc* m_pWork; // transform input, left and right accumulators, transform output
    float m_afTwiddle[SV2_BLOCK + 1];
    IppsFFTSpec_C_32fc* m_pFft;
    Ipp8u* m_pFftBuffer;
    FilterState* m_pState;
};

IMixerStereoVirtualizer* CreateStereoVirtualizer(CSoundEngine* pEngine);
