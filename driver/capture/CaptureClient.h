// CCaptureClient: the internal capture client (slot 0). It converts every captured block into a small
// jitter ring and moves it from there into an internal render stream, which the engine plays as a stereo
// source.
#pragma once

#include <portcls.h>

#include "CaptureProcessor.h"
#include "MiniportOwners.h"
#include "capture/CaptureStages.h"
#include "PoolTag.h"

#define CAPTURE_CLIENT_TAG PoolTag("CAP2")
#define CAPTURE_JITTER_BYTES 4096
#define CAPTURE_JITTER_PRIME 1024
#define CAPTURE_RENDER_BYTES 8192

class CCaptureClient : public ICaptureClient
{
  public:
    explicit CCaptureClient(ICaptureClientOwner* pMiniport);
    ~CCaptureClient();

    // With PCM, 2 channels, 48000 Hz, 16 bits. A failure closes what was opened.
    NTSTATUS Init(const WAVEFORMATEX* pFormat);
    void Close();

    // ICaptureClient
    NTSTATUS Write(PVOID pData, ULONG ulBytes) override;
    NTSTATUS FormatChanged(WAVEFORMATEX* pFormat) override;

    // What tests look at.
    LONG RenderWriteOffset() const { return m_lRenderWrite; }
    ULONG JitterRead() const { return m_ulLocalRead; }
    ULONG JitterWrite() const { return m_LocalRing.ulWriteOffset; }

    void* operator new(size_t, void* pPlace) { return pPlace; }
    void operator delete(void*, void*) {}

  private:
    IDmaChannel* m_pRenderDma;
    IMiniportWaveCyclicStream* m_pRenderStream;
    ICaptureTap* m_pTap;
    PUCHAR m_pRenderBase;
    ULONG m_ulRenderSize;
    LONG m_lRenderWrite; // -1 until synchronised with the engine
    ICaptureClientOwner* m_pMiniport;
    CAPTURE_RING m_LocalRing;
    ULONG m_ulLocalRead;
    IProcessingNode* m_pConverter;
    WAVEFORMATEX m_Format;
    WAVEFORMATEX m_SourceFormat;
    BOOLEAN m_bRegistered;
};

// The format the miniport's internal clients open with: PCM, 2 channels, 48000 Hz, 16 bits.
inline WAVEFORMATEX InternalCaptureFormat()
{
    WAVEFORMATEX Format = {};
    Format.wFormatTag = WAVE_FORMAT_PCM;
    Format.nChannels = 2;
    Format.nSamplesPerSec = 48000;
    Format.nAvgBytesPerSec = 192000;
    Format.nBlockAlign = 4;
    Format.wBitsPerSample = 16;
    return Format;
}

// A client for the miniport (non-paged), not yet initialised; null when the pool is exhausted.
CCaptureClient* CreateCaptureClient(ICaptureClientOwner* pMiniport);
// Closes and frees.
void DeleteCaptureClient(CCaptureClient* pClient);
