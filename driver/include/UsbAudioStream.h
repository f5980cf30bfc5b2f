// The stream front end of the USB device layer as the streams of the driver use it: IUsbAudioStream controls
// it; its IDmaChannel moves frames into (CopyTo) or out of (CopyFrom) the pipe's ring.
#pragma once

#include "AdapterCommon.h"

// Front-end pipe states given to SetState.
#define USB_STREAM_PIPE_STATE_ACTIVE 1
#define USB_STREAM_PIPE_STATE_OFF 4

struct IUsbAudioStream : public IUnknown
{
    virtual NTSTATUS Init() = 0;
    virtual NTSTATUS Open(const WAVEFORMATEX* pFormat, UCHAR bCapture, UCHAR bNonPcm,
                          FORMAT_CHANGE_CALLBACK* pCallback) = 0;
    virtual NTSTATUS Close() = 0;
    virtual NTSTATUS Run() = 0;
    virtual NTSTATUS Stop() = 0;
    virtual NTSTATUS Reserved6() = 0;
    virtual NTSTATUS Reserved7() = 0;
    virtual NTSTATUS Reserved8() = 0;
    // Refused while running.
    virtual NTSTATUS SetFormat(const WAVEFORMATEX* pFormat) = 0;
    // Byte offset of the device's progress in the front end's buffer; 0 unless running.
    virtual ULONG GetPosition() = 0;
    virtual NTSTATUS SetState(ULONG ulState) = 0;
};
typedef IUsbAudioStream* PUSBAUDIOSTREAM;

// The buffer of a front end that OpenStream gave: queries its DMA channel, allocates ulBytes there (a channel
// that gives less fails with STATUS_INSUFFICIENT_RESOURCES) and sets the format. On success *ppDma holds the
// channel's reference; on failure nothing is held and the caller closes the front end.
NTSTATUS OpenFrontEndBuffer(IUsbAudioStream* pFrontEnd, ULONG ulBytes, const WAVEFORMATEX* pFormat,
                            IDmaChannel** ppDma);
