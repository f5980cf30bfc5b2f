// COutputConverterStream: the head of the output chain. The engine's output mixer renders each block into
// its staging ring; the stream below pulls the block as regions of that ring. It picks the chain's shape
// (straight PCM, or through an S/PDIF encoder stream) from the miniport's output format.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "MiniportOwners.h"
#include "OutputChain.h"
#include "PoolTag.h"

class CEngineHost;

#define OUTPUT_CONVERTER_POOL_TAG PoolTag("REND")
#define OUTPUT_RING_POOL_TAG PoolTag("VRND")

class COutputConverterStream : public COutputStreamSlots,
                               public CAudioNodeDefaults,
                               public CAudioStreamSlots,
                               public IBufferInfo,
                               public IStreamSource,
                               public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    COutputConverterStream(PUNKNOWN pUnknownOuter, IOutputConverterOwner* pMiniport, CEngineHost* pHost,
                           IOutputStream* pNext);
    ~COutputConverterStream() override;

    // IOutputStream
    NTSTATUS STDMETHODCALLTYPE Init(const WAVEFORMATEX* pFormat) override;
    NTSTATUS OutputStop() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Connect(REFIID riid, IUnknown* pNode) override;
    NTSTATUS STDMETHODCALLTYPE PowerStateChanged(ULONG, const ULONG*) override { return STATUS_SUCCESS; }

    // IAudioNode: only SetSink.
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;

    // IAudioStream: forwarded to the sink.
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

    // IBufferInfo (not offered through QueryInterface)
    NTSTATUS STDMETHODCALLTYPE GetBuffer(PVOID* ppAddress, PULONG pulSize,
                                         OUTPUT_BUFFER_FORMAT* pFormat) override;
    NTSTATUS STDMETHODCALLTYPE GetWriteOffset(PULONG pulOffset) override;

    // IStreamSource
    NTSTATUS STDMETHODCALLTYPE GetData(PVOID* ppFirst, PULONG pulFirst, PVOID* ppSecond,
                                       PULONG pulSecond) override;

    const WAVEFORMATEX& OutFormat() const { return m_OutFormat; }
    IOutputStream* Next() const { return m_pNext; }

  private:
    void FreeRing();

    IOutputConverterOwner* m_pMiniport;
    CEngineHost* m_pHost;
    IOutputStream* m_pNext; // referenced
    IAudioNode* m_pNode;    // the output mixer, not referenced
    IAudioStream* m_pSink;  // referenced
    PUCHAR m_pRing;
    ULONG m_ulRingBytes;
    ULONG m_ulWriteOffset;
    ULONG m_ulFrameBytes;
    ULONG m_ulNextFrameBytes;
    WAVEFORMATEX m_Format;
    WAVEFORMATEX m_OutFormat;
    BOOLEAN m_bRunning;
    BOOLEAN m_bNextInitialised;
};

// A converter with one reference (the engine's, once the host hands it out), or null.
COutputConverterStream* NewOutputConverterStream(IOutputConverterOwner* pMiniport, CEngineHost* pHost,
                                                 IOutputStream* pNext);
