// CUsbAudioStream: the stream front end. It couples one stream kind (PCM playback, capture, compressed
// playback) to its pipe: IUsbAudioStream controls it, and its IDmaChannel moves the stream's bytes into or
// out of the pipe's ring with CopyTo and CopyFrom.
#pragma once

#include <portcls.h>

#include "DmaBuffer.h"
#include "IUsbAudioPipe.h"
#include "UsbAudioStream.h"

// Run states.
#define FRONT_END_STOPPED 0
#define FRONT_END_RUNNING 2

class CUsbAudioStream : public IUsbAudioStream, public CDmaBuffer
{
  public:
    DECLARE_STD_UNKNOWN();
    // Hal: CHalUsb's unknown; Pipe: the chip's pipe (neither referenced). Kind: PIPE_KIND_*.
    CUsbAudioStream(PUNKNOWN Hal, PUSBAUDIOPIPE Pipe, ULONG Kind);
    ~CUsbAudioStream() override;

    // IUsbAudioStream
    NTSTATUS Init() override;
    NTSTATUS Open(const WAVEFORMATEX* pFormat, UCHAR bCapture, UCHAR bNonPcm,
                  FORMAT_CHANGE_CALLBACK* pCallback) override;
    NTSTATUS Close() override;
    NTSTATUS Run() override;
    NTSTATUS Stop() override;
    NTSTATUS Reserved6() override;
    NTSTATUS Reserved7() override;
    NTSTATUS Reserved8() override;
    NTSTATUS SetFormat(const WAVEFORMATEX* pFormat) override;
    ULONG GetPosition() override;
    NTSTATUS SetState(ULONG ulState) override;

    // IDmaChannel: the pipe's ring instead of the buffer alone.
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    ULONG Kind() const { return m_ucKind; }
    BOOLEAN IsOpen() const { return m_lOpen != 0; }
    ULONG RunState() const { return m_ulRunState; }
    ULONG FrameBytes() const { return m_ulFrameBytes; }
    const WAVEFORMATEX& Format() const { return m_Format; }

  private:
    // Moves the ring offset on by the frames given, in the pipe's device frames.
    void AdvanceRingOffset(ULONG ulFrames);

    PUNKNOWN m_pHal;       // no reference
    PUSBAUDIOPIPE m_pPipe; // no reference: the chip owns the pipe
    UCHAR m_ucKind;
    volatile LONG m_lOpen;
    UCHAR m_bCapture;
    UCHAR m_bNonPcm;
    ULONG m_ulRunState;
    ULONG m_ulPipeState;
    ULONG m_ulFrameBytes;
    ULONG m_ulRingOffset;
    WAVEFORMATEX m_Format;
    ULONG m_ulLastPipePosition;
    ULONG m_ulBufferPosition;
    FORMAT_CHANGE_CALLBACK m_Callback;
};

// A front end with one reference, Init already called. STATUS_UNSUCCESSFUL without memory; Init's failure.
NTSTATUS CreateUsbAudioStream(PUNKNOWN Hal, PUSBAUDIOPIPE Pipe, ULONG Kind, ULONG PoolTag,
                              CUsbAudioStream** ppStream);
