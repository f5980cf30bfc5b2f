// CCaptureProcessor: opens front end 1 for its first client, and every 2 ms takes the new captured bytes
// (or the loop-back source's), runs the capture stages on them in place and writes them to the running
// clients.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "AdapterCommon.h"
#include "CaptureProcessor.h"
#include "LoopbackSource.h"
#include "MiniportOwners.h"
#include "UsbAudioStream.h"

class CPeriodicTimer;

// Slot 0: the internal capture client; slot 1: the capture stream or the shared buffer.
#define CAPTURE_SLOTS 2
#define CAPTURE_STAGING_INITIAL 4096

// Staging ring, mirror and front-end buffer size of a capture format.
inline ULONG CaptureRingBytes(ULONG ulRate, ULONG ulFrameBytes)
{
    return (ulRate / 11025) * ulFrameBytes * 256;
}

class CCaptureProcessor : public ICaptureProcessor, public ICaptureTap, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CCaptureProcessor(PUNKNOWN pUnknownOuter, ICaptureProcessorOwner* pMiniport,
                      IAdapterCommon* pAdapterCommon, IProcessingNode* pInjectRecorder,
                      IProcessingNode* pMixtureRecorder);
    ~CCaptureProcessor() override;

    // ICaptureProcessor
    NTSTATUS Init() override;
    NTSTATUS AddClient(ICaptureClient* pClient, WAVEFORMATEX* pFormat) override;
    NTSTATUS RemoveClient(ICaptureClient* pClient) override;
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }

    // ICaptureTap
    NTSTATUS StartClient(ICaptureClient* pClient) override;
    NTSTATUS StopClient(ICaptureClient* pClient) override;
    NTSTATUS Service() override;
    NTSTATUS SetPowerState(ULONG ulState) override;

    NTSTATUS GetCapturePeaks(PUSHORT pusPeaks);

    // The device layer's format callback and the loop-back source's notify.
    static NTSTATUS FormatChangeCallback(PVOID pContext, WAVEFORMATEX* pFormat);
    static NTSTATUS LoopbackCallback(PVOID pContext, WAVEFORMATEX* pFormat);
    static NTSTATUS TimerCallback(PVOID pContext, PVOID pArgument1, PVOID pArgument2);

    // What tests and the miniport's level meter look at.
    const WAVEFORMATEX& CaptureFormat() const { return m_Format; }
    ULONG StagingSize() const { return m_ulStagingSize; }
    ULONG FrontEndSize() const { return m_ulFrontEndSize; }
    ULONG RunningMask() const { return m_ulRunningMask; }
    BOOLEAN IsStarted() const { return m_bStarted; }
    BOOLEAN IsSuspended() const { return m_bSuspended; }
    BOOLEAN IsLoopbackMode() const { return m_bLoopbackMode; }
    BOOLEAN IsHardwareOpen() const { return m_pFrontEnd != nullptr; }
    ICaptureClient* Client(ULONG ulSlot) const
    {
        return ulSlot < CAPTURE_SLOTS ? m_apClient[ulSlot] : nullptr;
    }
    IProcessingNode* VolumeSelectBinding() const { return m_pVolumeSelectBinding; }
    IProcessingNode* RecordLevelBinding() const { return m_pRecordLevelBinding; }
    IProcessingNode* DcBinding() const { return m_pDcBinding; }
    IProcessingNode* VolumeStage1() const { return m_pVolumeStage1; }
    IProcessingNode* VolumeStage2() const { return m_pVolumeStage2; }

  private:
    NTSTATUS OnFormatChange(WAVEFORMATEX* pFormat);
    NTSTATUS OnLoopback(WAVEFORMATEX* pFormat);
    NTSTATUS OpenCapture();
    NTSTATUS OpenHardware();
    void CloseHardware();
    NTSTATUS RunFrontEnd();
    void StopCapture(NTSTATUS* pStatus);
    void StopSlot(ULONG ulSlot);
    LONG SlotOf(ICaptureClient* pClient) const;
    BOOLEAN HardwareUsed() const { return !(m_bLoopbackMode && !LoopbackMix()); }
    BOOLEAN LoopbackMix() const;
    BOOLEAN Is48kStereo16() const;
    CLoopbackSource* Loopback() const;
    void InitStages();
    void SetLoopbackCaptureFormat(const WAVEFORMATEX* pLoopbackFormat);
    void Lock();
    void Unlock();

    ULONG HardwareFill(ULONG ulOffset, BOOLEAN bMix);
    ULONG LoopbackFill(ULONG ulOffset);
    ULONG SilenceFill(ULONG ulOffset);
    ULONG CopyIntoStaging(ULONG ulOffset, ULONG ulSpanStart, ULONG ulBytes, BOOLEAN bMix);
    void ProcessRegion(PUCHAR pRegion, ULONG ulBytes, BOOLEAN bHardware, BOOLEAN bHardwareOnly);

    ICaptureProcessorOwner* m_pMiniport;
    IAdapterCommon* m_pAdapterCommon;
    KSPIN_LOCK m_TapLock;
    volatile LONG m_lInService; // a Service pass is running (a client's Write may reach Service again)
    CPeriodicTimer* m_pTimer;
    ULONG m_ulTimerSlot;
    ICaptureClient* m_apClient[CAPTURE_SLOTS];
    IProcessingNode* m_pVolumeSelectBinding;
    IProcessingNode* m_pRecordLevelBinding;
    IProcessingNode* m_pVolumeStage2;
    IProcessingNode* m_pVolumeStage1;
    IProcessingNode* m_pDcStage;
    IProcessingNode* m_pDcBinding;
    IProcessingNode* m_pInjectRecorder;
    IProcessingNode* m_pMixtureRecorder;
    PUCHAR m_pStaging;
    ULONG m_ulStagingOffset;
    ULONG m_ulStagingSize;
    ULONGLONG m_llSilenceTime;
    IUsbAudioStream* m_pFrontEnd;
    IDmaChannel* m_pFrontEndDma;
    PUCHAR m_pFrontEndBuffer;
    ULONG m_ulFrontEndSize;
    ULONG m_ulFrontEndPos;
    PUCHAR m_pMirror;
    ULONG m_ulMirrorStart;
    ULONG m_bMirrorArmed;
    ULONG m_ulFrameBytes;
    WAVEFORMATEX m_Format;
    WAVEFORMATEX m_LoopbackFormat;
    FORMAT_CHANGE_CALLBACK m_FormatCallback;
    KEVENT m_evClosing; // set while CloseHardware closes the front end
    ULONG m_ulRunningMask;
    BOOLEAN m_bStarted;
    BOOLEAN m_bSuspended;
    BOOLEAN m_bLoopbackMode;
    BOOLEAN m_bSkipVolume2;
};
