// CDirectStream: the stream of the wave filter's compressed pass-through pin. A client's IEC 61937 bursts
// go from its cyclic buffer straight into USB stream front end 2, past the engine: every 2 ms tick moves as
// many bytes as the device consumed since the last one.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "DmaBuffer.h"
#include "MiniportOwners.h"
#include "UsbAudioStream.h"
#include "PoolTag.h"

class CPeriodicTimer;

#define DIRECT_STREAM_BUFFER_TAG PoolTag("CAPT")
#define DIRECT_STREAM_NOTIFY_MS 2
#define DIRECT_STREAM_NO_SLOT ULONG(-1)

// Bytes of the front end's buffer and of the cyclic buffer: 3072 on OS classes 4 and 5, else 8192.
ULONG DirectStreamBufferBytes(ULONG ulOsClass);

class CDirectStream : public IMiniportWaveCyclicStream, public CDmaBuffer
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CDirectStream(PUNKNOWN pUnknownOuter);
    ~CDirectStream() override;

    NTSTATUS Init(IDirectStreamOwner* pMiniport, ULONG ulPinKind, PKSDATAFORMAT pDataFormat,
                  IAdapterCommon* pAdapterCommon);

    // IMiniportWaveCyclicStream
    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override;
    ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) override;
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PULONG Position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    void Silence(PVOID Buffer, ULONG ByteCount) override;

    // IDmaChannel: the cyclic buffer ('CAPT'); the rest (SetBufferSize, bounded CopyTo...) as CDmaBuffer
    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    void FreeBuffer() override;

    // The timer's callback: moves what the device consumed, then notifies the port.
    static NTSTATUS TimerTick(PVOID Context, PVOID Argument1, PVOID Argument2);
    NTSTATUS Tick();

    const WAVEFORMATEX& Format() const { return m_Format; }
    ULONG FrontEndSize() const { return m_ulFrontEndSize; }
    // The miniport counts the stream from here and tells it of power changes; its destruction reports the
    // close.
    void MarkCounted();
    // A device power change (PASSIVE_LEVEL, miniport mutex held): D1 to D3 stop a running stream's tick and
    // front end, D0 runs them again.
    void SetPowerState(ULONG ulState);
    static VOID PowerHook(PVOID Context, ULONG ulDeviceState);

  private:
    NTSTATUS SetStateLocked(KSSTATE State);
    // The tick and the front end's run, together.
    NTSTATUS StartFeed();
    void StopFeed();
    // Moves ulLength bytes of the cyclic buffer, from the read offset on, to the front end at ulStart.
    void MoveSpan(PUCHAR pFrontEndBase, ULONG ulStart, ULONG ulLength);
    void Teardown();

    IDirectStreamOwner* m_pMiniport; // referenced from Init to destruction
    LONG m_lPinKind;
    KSSTATE m_State;
    CPeriodicTimer* m_pTimer;
    ULONG m_ulTimerSlot;
    ULONG m_ulNotifyMs;
    WAVEFORMATEX m_Format;
    ULONG m_ulReadOffset;
    IUsbAudioStream* m_pFrontEnd;
    IDmaChannel* m_pFrontEndDma;
    WAVEFORMATEX m_OpenFormat;
    ULONG m_ulFrontEndSize;
    ULONG m_ulFrontEndPos;
    BOOLEAN m_bFrontEndOpen;
    BOOLEAN m_bCounted;
    BOOLEAN m_bSuspended; // running, and stopped by a power-down
};
