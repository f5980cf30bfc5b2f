// The streams of the output chain between the engine's output mixer and front end 0: the primary interface
// of every chain stream, and the producer / consumer pair through which rendered bytes travel.
#pragma once

#include "IAudioNode.h"

// {8E37B365-9801-487D-824A-45A64ECA04BE}
DEFINE_GUID(IID_IOutputStream, 0x8E37B365, 0x9801, 0x487D, 0x82, 0x4A, 0x45, 0xA6, 0x4E, 0xCA, 0x04, 0xBE);
// {57F44E55-E64A-475D-BDDC-C58A29CCE72F}
DEFINE_GUID(IID_IStreamInput, 0x57F44E55, 0xE64A, 0x475D, 0xBD, 0xDC, 0xC5, 0x8A, 0x29, 0xCC, 0xE7, 0x2F);
// {6F80FF3E-6A30-4409-8456-E46C2CB4BEDD}
DEFINE_GUID(IID_IStreamSource, 0x6F80FF3E, 0x6A30, 0x4409, 0x84, 0x56, 0xE4, 0x6C, 0x2C, 0xB4, 0xBE, 0xDD);
// {4896880A-4973-409C-8D63-9FCCBD9683B5}
DEFINE_GUID(IID_IBufferInfo, 0x4896880A, 0x4973, 0x409C, 0x8D, 0x63, 0x9F, 0xCC, 0xBD, 0x96, 0x83, 0xB5);

// Power notification kind that the engine output stream acts on.
#define OUTPUT_POWER_DEVICE_STATE 1

struct IOutputStream : public IUnknown
{
    // Prepare for this input format and initialise the streams below.
    virtual NTSTATUS STDMETHODCALLTYPE Init(const WAVEFORMATEX* pFormat) = 0;
    // End this stream's part in the chain. Calling it again does nothing.
    virtual NTSTATUS STDMETHODCALLTYPE Stop() = 0;
    // Bind (or with null unbind) the producer node above; only IID_IAudioNode is accepted.
    virtual NTSTATUS STDMETHODCALLTYPE Connect(REFIID riid, IUnknown* pNode) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE PowerStateChanged(ULONG ulKind, const ULONG* pulDeviceState) = 0;
};

// A consumer's producer, not referenced: taken when none is held, dropped on null.
struct IStreamSource;
struct IStreamInput : public IUnknown
{
    virtual NTSTATUS STDMETHODCALLTYPE Connect(IStreamSource* pSource) = 0;
};

struct IStreamSource : public IUnknown
{
    // The bytes made ready since the last call as up to two regions of the producer's ring (the second starts
    // at the ring's start); valid until the next call. The caller zeroes the four outputs first.
    virtual NTSTATUS STDMETHODCALLTYPE GetData(PVOID* ppFirst, PULONG pulFirst, PVOID* ppSecond,
                                               PULONG pulSecond) = 0;
};

// GetBuffer's format record: the stream's WAVEFORMATEX and two bytes of padding (zero).
#pragma pack(push, 1)
struct OUTPUT_BUFFER_FORMAT
{
    WAVEFORMATEX Format;
    USHORT usPadding;
};
#pragma pack(pop)
static_assert(sizeof(OUTPUT_BUFFER_FORMAT) == 20, "the buffer format record is 20 bytes");

struct IBufferInfo : public IUnknown
{
    virtual NTSTATUS STDMETHODCALLTYPE GetBuffer(PVOID* ppAddress, PULONG pulSize,
                                                 OUTPUT_BUFFER_FORMAT* pFormat) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE GetWriteOffset(PULONG pulOffset) = 0;
};

// Ring size of a chain stream: (rate / 11025) x frame bytes x 512, in integer arithmetic (8192 bytes for
// 16-bit stereo at 44100 or 48000 Hz).
inline ULONG OutputRingBytes(ULONG ulRate, ULONG ulFrameBytes)
{
    return (ulRate / 11025) * ulFrameBytes * 512;
}

// A chain stream offers IOutputStream and IAudioStream, whose Stop slots mean different things: these
// bases give the two their own names.
struct COutputStreamSlots : public IOutputStream
{
    NTSTATUS STDMETHODCALLTYPE Stop() final { return OutputStop(); }
    virtual NTSTATUS OutputStop() = 0;
};

struct CAudioStreamSlots : public IAudioStream
{
    NTSTATUS STDMETHODCALLTYPE Stop() final { return StreamStop(); }
    virtual NTSTATUS StreamStop() = 0;
};

// What the chain streams above the engine output stream share.
// Binds (a sink given, none held) or releases (null, one held) the stream's sink, held with a reference.
NTSTATUS BindChainSink(IAudioStream** ppSink, IAudioStream* pSink);
// Makes pSource the producer of pNext through its IStreamInput (null: drops it); a next stream without the
// interface is refused.
NTSTATUS ConnectChainProducer(IOutputStream* pNext, IStreamSource* pSource);
// Lets go of the next stream: the producer dropped, the node unbound (which clears the caller's sink), the
// next stream stopped and released, *ppNext null.
void ReleaseNextChainStream(IOutputStream** ppNext);
