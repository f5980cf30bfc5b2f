// CEngineOutputStream: the tail of the output chain. It owns front end 0 while the output is open, copies
// each rendered block from its producer into the front end, keeps the write position in the device ring and
// runs the 2 ms timer callback that services the render streams and ticks the engine.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "AdapterCommon.h"
#include "MiniportOwners.h"
#include "OutputChain.h"
#include "ProcessingNode.h"
#include "UsbAudioStream.h"
#include "PoolTag.h"

class CPeriodicTimer;

#define ENGINE_OUTPUT_POOL_TAG PoolTag("WAVE")

class CEngineOutputStream : public COutputStreamSlots,
                            public CAudioStreamSlots,
                            public IBufferInfo,
                            public IStreamInput,
                            public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CEngineOutputStream(PUNKNOWN pUnknownOuter, IEngineOutputOwner* pMiniport, IAdapterCommon* pAdapterCommon,
                        IProcessingNode* pRecorder);
    ~CEngineOutputStream() override;

    // IOutputStream
    NTSTATUS STDMETHODCALLTYPE Init(const WAVEFORMATEX* pFormat) override;
    NTSTATUS OutputStop() override;
    NTSTATUS STDMETHODCALLTYPE Connect(REFIID riid, IUnknown* pNode) override;
    NTSTATUS STDMETHODCALLTYPE PowerStateChanged(ULONG ulKind, const ULONG* pulDeviceState) override;

    // IAudioStream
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

    // IBufferInfo
    NTSTATUS STDMETHODCALLTYPE GetBuffer(PVOID* ppAddress, PULONG pulSize,
                                         OUTPUT_BUFFER_FORMAT* pFormat) override;
    NTSTATUS STDMETHODCALLTYPE GetWriteOffset(PULONG pulOffset) override;

    // IStreamInput
    NTSTATUS STDMETHODCALLTYPE Connect(IStreamSource* pSource) override;

    static NTSTATUS TimerCallback(PVOID pContext, PVOID pArgument1, PVOID pArgument2);

    BOOLEAN IsOpen() const { return m_pFrontEnd != nullptr; }
    BOOLEAN IsRunning() const { return m_bRunning != 0; }
    BOOLEAN IsSuspended() const { return m_bSuspended; }
    ULONG RingBytes() const { return m_ulRingBytes; }

  private:
    NTSTATUS Run();
    void Halt();
    // The timer callback reads the flag without the miniport mutex under which it changes.
    void SetRunning(BOOLEAN bRunning) { WriteNoFence(&m_bRunning, bRunning ? 1 : 0); }
    ULONG DevicePosition() const;

    IEngineOutputOwner* m_pMiniport;
    IAdapterCommon* m_pAdapterCommon; // referenced
    IAudioNode* m_pUpstreamNode;      // not referenced
    IStreamSource* m_pSource;         // not referenced
    ULONGLONG m_llStartTime;
    IUsbAudioStream* m_pFrontEnd; // held open by Open, given back by Close
    IDmaChannel* m_pFrontEndDma;  // referenced
    ULONG m_ulRingBytes;
    ULONG m_ulFrameBytes;
    ULONG m_ulWriteOffset;
    CPeriodicTimer* m_pTimer;
    ULONG m_ulTimerSlot;
    BOOLEAN m_bTimerSlotHeld;
    WAVEFORMATEX m_Format;
    LONG m_bRunning;
    BOOLEAN m_bSuspended;
    IProcessingNode* m_pRecorder; // referenced, or null
    ULONG m_ulLatencyFrames;      // the last SetPosition, re-applied when the device resumes
};

// The miniport's output stream, as its IOutputStream with one reference.
NTSTATUS NewEngineOutputStream(IEngineOutputOwner* pMiniport, IAdapterCommon* pAdapterCommon,
                               IProcessingNode* pRecorder, IOutputStream** ppStream);
