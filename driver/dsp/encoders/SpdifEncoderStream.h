// The S/PDIF encoder streams of the output chain: CAc3EncoderStream and CDtsEncoderStream sit between the
// output converter and the engine output stream, cut the engine's multichannel PCM into encoder blocks and
// hand the finished IEC 61937 bursts on as 2-channel, 16-bit, 48 kHz PCM, frame for frame.
//
// Each stream keeps an input ring of 2,048 input frames and an output ring of two halves of one burst
// period. A half is filled by the encoder, becomes ready when its burst is complete, is handed out as
// regions of the ring (valid until the next GetData) and is only refilled once the reader has left it, so
// a burst is never handed out torn, whatever the producer brings per call.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "OutputChain.h"
#include "PoolTag.h"

class CAc3Encoder;
class CDtsEncoder;

#define SPDIF_STREAM_POOL_TAG PoolTag("VRND") // the converter allocates the stream
#define SPDIF_INPUT_RING_POOL_TAG PoolTag("PcNw")
#define SPDIF_INPUT_RING_FRAMES 2048
#define SPDIF_OUTPUT_FRAME_BYTES 4 // 2 channels x 16 bits
#define SPDIF_RATE 48000

// IEC 61937 burst preamble.
#define IEC61937_PA 0xF872
#define IEC61937_PB 0x4E1F
#define IEC61937_PC_AC3 0x0001
#define IEC61937_PD_AC3 0x5000 // 1,280 words x 16 bits
#define IEC61937_PC_DTS1 0x000B
#define IEC61937_PD_DTS1 0x3F78 // 2,031 bytes x 8

class CSpdifEncoderStream : public COutputStreamSlots,
                            public CAudioNodeDefaults,
                            public CAudioStreamSlots,
                            public IBufferInfo,
                            public IStreamSource,
                            public IStreamInput,
                            public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CSpdifEncoderStream(PUNKNOWN pUnknownOuter, IOutputStream* pNext, ULONG ulBlockFrames,
                        ULONG ulPeriodFrames);
    ~CSpdifEncoderStream() override;

    // IOutputStream
    NTSTATUS STDMETHODCALLTYPE Init(const WAVEFORMATEX* pFormat) override;
    NTSTATUS OutputStop() override;
    NTSTATUS STDMETHODCALLTYPE Connect(REFIID riid, IUnknown* pNode) override;
    NTSTATUS STDMETHODCALLTYPE PowerStateChanged(ULONG, const ULONG*) override { return STATUS_SUCCESS; }

    // IAudioNode: SetSink (and, on the AC-3 stream, the 2-channel interleaved read).
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;

    // IAudioStream: driven by the producer node, forwarded to the sink.
    NTSTATUS STDMETHODCALLTYPE Start() override;
    NTSTATUS StreamStop() override;
    NTSTATUS STDMETHODCALLTYPE Transfer() override;
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG pulFrames) override;
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG ulFrames) override;
    NTSTATUS STDMETHODCALLTYPE Hold() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return STATUS_NOT_IMPLEMENTED; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG ulFrames) override;

    // IBufferInfo: only the write offset (of the input ring).
    NTSTATUS STDMETHODCALLTYPE GetBuffer(PVOID*, PULONG, OUTPUT_BUFFER_FORMAT*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE GetWriteOffset(PULONG pulOffset) override;

    // IStreamSource: the bursts, as up to two regions of the output ring.
    NTSTATUS STDMETHODCALLTYPE GetData(PVOID* ppFirst, PULONG pulFirst, PVOID* ppSecond,
                                       PULONG pulSecond) override;

    // IStreamInput
    NTSTATUS STDMETHODCALLTYPE Connect(IStreamSource* pSource) override;

    // For tests and tools.
    ULONG BufferedInputFrames() const
    {
        return m_ulInputBuffered / (m_ulInputFrameBytes ? m_ulInputFrameBytes : 1);
    }
    ULONG PendingOutputBytes() const { return m_ulOutputPending; }
    ULONG DroppedInputFrames() const { return m_ulDroppedFrames; }
    ULONG BurstCount() const { return m_ulBursts; }
    BOOLEAN InputDrained() const { return m_bInputDrained; }

  protected:
    // The encoder's part. CreateEncoder runs at PASSIVE_LEVEL; the rest in the DPC.
    virtual BOOLEAN AcceptsChannels(ULONG ulChannels) const = 0;
    virtual NTSTATUS CreateEncoder(ULONG ulBitsPerSample) = 0;
    virtual VOID DeleteEncoder() = 0;
    virtual BOOLEAN HasEncoder() const = 0;
    virtual PUCHAR OutputRing() = 0;
    // Whether the next block starts a burst (its half is cleared and filled from the start).
    virtual BOOLEAN NextBlockStartsBurst() const = 0;
    // Encodes the staging block into pHalf; *pbBurstDone when the burst in pHalf is complete.
    virtual NTSTATUS EncodeBlock(PUCHAR pHalf, BOOLEAN* pbBurstDone) = 0;

    // Pulls the producer node's interleaved block into the input ring, encodes and copies the output into the
    // caller's ring at *pulPosition (the AC-3 stream's Render).
    NTSTATUS RenderInto(PVOID pBuffer, ULONG ulLength, PULONG pulPosition);

    ULONG m_ulChannels;
    ULONG m_ulBytesPerSample; // 2 or 4
    PUCHAR m_pStaging;        // one encoder block of input frames

  private:
    enum HALF_STATE : UCHAR
    {
        HALF_FREE,    // may be refilled
        HALF_FILLING, // the encoder writes its burst
        HALF_READY,   // complete, not yet handed out to its end
        HALF_HANDED,  // handed out to its end; its regions stay valid until the next GetData
    };

    VOID FreeBuffers();
    VOID ResetOutput();
    ULONG FreeInputBytes() const { return m_ulInputRingBytes - m_ulInputBuffered; }
    ULONG AppendInput(const UCHAR* pData, ULONG ulBytes);
    VOID ReleaseHandedHalves();
    NTSTATUS EncodeAvailable();
    VOID HandOut(PVOID* ppFirst, PULONG pulFirst, PVOID* ppSecond, PULONG pulSecond);

    IOutputStream* m_pNext;   // referenced from construction to destruction
    IAudioNode* m_pNode;      // not referenced
    IAudioStream* m_pSink;    // referenced
    IStreamSource* m_pSource; // not referenced
    PUCHAR m_pInputRing;
    ULONG m_ulInputRingBytes;
    ULONG m_ulInputWrite;
    ULONG m_ulInputRead;
    ULONG m_ulInputBuffered; // bytes between the read and the write offset (the ring may be full)
    ULONG m_ulInputFrameBytes;
    WAVEFORMATEX m_InputFormat;
    WAVEFORMATEX m_OutputFormat;
    BOOLEAN m_bInputDrained;
    BOOLEAN m_bNextInitialised;

    const ULONG m_ulBlockFrames;
    const ULONG m_ulHalfBytes;
    ULONG m_ulCurrentHalf; // the half the encoder fills next
    HALF_STATE m_aHalf[2];
    ULONG m_ulOutputRead;    // byte offset of the next region
    ULONG m_ulOutputPending; // bytes owed to the consumer (4 per input frame taken)
    ULONG m_ulDroppedFrames; // input frames that found no room in the input ring
    ULONG m_ulBursts;
};

// AC-3: 2, 4 or 6 channels (L R / L R Ls Rs / L R C LFE Ls Rs), blocks of 256 frames, bursts of 1,536 frames.
class CAc3EncoderStream : public CSpdifEncoderStream
{
  public:
    CAc3EncoderStream(PUNKNOWN pUnknownOuter, IOutputStream* pNext);
    ~CAc3EncoderStream() override;

    // IAudioNode: the 2-channel interleaved read.
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved2(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return RenderInto(pRing, ulCapacity, pOffset);
    }

    ULONG FrameCount() const { return m_ulFrames; }

  protected:
    BOOLEAN AcceptsChannels(ULONG ulChannels) const override;
    NTSTATUS CreateEncoder(ULONG ulBitsPerSample) override;
    VOID DeleteEncoder() override;
    BOOLEAN HasEncoder() const override { return m_pEncoder != nullptr; }
    PUCHAR OutputRing() override;
    BOOLEAN NextBlockStartsBurst() const override { return m_usBlock == 0; }
    NTSTATUS EncodeBlock(PUCHAR pHalf, BOOLEAN* pbBurstDone) override;

  private:
    // Converts and encodes the staging block (inside the floating-point save); the encoder's status word.
    ULONG EncodeStaged(PUCHAR pHalf);

    CAc3Encoder* m_pEncoder;
    DECLSPEC_ALIGN(16) UCHAR m_Staging[6 * 4 * 256];
    USHORT m_usBlock;       // 0..5
    BOOLEAN m_bFrameFailed; // the encoder refused this frame: its half stays silent
    ULONG m_ulFrames;
    const double* m_apChannels[6];
    ULONG m_aulStrides[6];
    ULONG m_aulReserved[6];
};

// DTS: 6 channels (L R C LFE Ls Rs), one 2,048-byte burst per 512 frames.
class CDtsEncoderStream : public CSpdifEncoderStream
{
  public:
    CDtsEncoderStream(PUNKNOWN pUnknownOuter, IOutputStream* pNext);
    ~CDtsEncoderStream() override;

    // Stop frees the encoder (the stream is initialised again before it encodes) and forwards.
    NTSTATUS OutputStop() override;

  protected:
    BOOLEAN AcceptsChannels(ULONG ulChannels) const override { return ulChannels == 6; }
    NTSTATUS CreateEncoder(ULONG ulBitsPerSample) override;
    VOID DeleteEncoder() override;
    BOOLEAN HasEncoder() const override { return m_pEncoder != nullptr; }
    PUCHAR OutputRing() override { return m_OutputRing; }
    BOOLEAN NextBlockStartsBurst() const override { return TRUE; }
    NTSTATUS EncodeBlock(PUCHAR pHalf, BOOLEAN* pbBurstDone) override;

  private:
    CDtsEncoder* m_pEncoder;
    DECLSPEC_ALIGN(16) UCHAR m_Staging[512 * 6 * 4];
    DECLSPEC_ALIGN(16) UCHAR m_OutputRing[2 * 2048];
};

// Allocates (non-paged, the converter's tag) and constructs a stream with the next stream of the chain; the
// IOutputStream with one reference, or null.
IOutputStream* NewAc3EncoderStream(IOutputStream* pNext);
IOutputStream* NewDtsEncoderStream(IOutputStream* pNext);
