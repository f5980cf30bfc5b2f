// CCaptureStream: the stream of the wave filter's capture pin. Client slot 1 of the capture processor; its
// sample-rate converter writes every captured block into the cyclic buffer in the client's format.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "CaptureProcessor.h"
#include "DmaBuffer.h"
#include "MiniportOwners.h"
#include "capture/CaptureStages.h"
#include "PoolTag.h"

#define CAPTURE_STREAM_BUFFER_TAG PoolTag("CAPT")
#define CAPTURE_NOTIFY_MS 10

// Cyclic buffer bytes of a capture stream: (rate / 11025) x 256 x bits / 8 x channels, with a floor of one
// 11025 Hz step for lower rates.
inline ULONG CaptureStreamBufferBytes(ULONG ulRate, ULONG ulBits, ULONG ulChannels)
{
    const ULONG ulSteps = ulRate / 11025 ? ulRate / 11025 : 1;
    return ulSteps * 256 * ulBits / 8 * ulChannels;
}

class CCaptureStream : public IMiniportWaveCyclicStream, public ICaptureClient, public CDmaBuffer
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CCaptureStream(PUNKNOWN pUnknownOuter);
    ~CCaptureStream() override;

    NTSTATUS Init(ICaptureStreamOwner* pMiniport, const WAVEFORMATEX* pFormat);

    // IMiniportWaveCyclicStream
    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override;
    ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) override;
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PULONG Position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    void Silence(PVOID Buffer, ULONG ByteCount) override;

    // IDmaChannel: the stream's own cyclic buffer
    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    void FreeBuffer() override;

    // ICaptureClient
    NTSTATUS Write(PVOID pData, ULONG ulBytes) override;
    NTSTATUS FormatChanged(WAVEFORMATEX* pFormat) override;

    const WAVEFORMATEX& Format() const { return m_Format; }
    const WAVEFORMATEX& SourceFormat() const { return m_SourceFormat; }
    ULONG WriteOffset() const { return m_Ring.ulWriteOffset; }
    // The miniport counts the stream from here; its destruction reports the close.
    void MarkCounted() { m_bCounted = TRUE; }

  private:
    NTSTATUS InitConverter();
    void SetRingFormat(const WAVEFORMATEX& Format);
    void Teardown();

    ICaptureStreamOwner* m_pMiniport; // referenced from Init to destruction
    KSSTATE m_State;
    ULONG m_ulNotifyMs;
    ULONGLONG m_llLastNotify;
    ICaptureTap* m_pTap;
    CAPTURE_RING m_Ring;
    IProcessingNode* m_pConverter;
    WAVEFORMATEX m_Format;
    WAVEFORMATEX m_SourceFormat;
    BOOLEAN m_bRegistered; // the stream holds slot 1
    BOOLEAN m_bCounted;
};
