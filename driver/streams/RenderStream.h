// The stream of every playback pin of the wave filter but the pass-through pin: it hands its cyclic buffer
// to the sound engine as a client source, and the engine pulls PCM out of it while it mixes.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "IAudioNode.h"
#include "MiniportOwners.h"
#include "IEngineHost.h"
#include "ISoundEngine.h"
#include "EngineFeatures.h"
#include "SoundBufferInterfaces.h"
#include "PoolTag.h"

// Answered by a render stream alone, with its IMiniportWaveCyclicStream: how a node property's stream is
// known to be a render stream. {E77D3856-AD25-4AC9-9A50-8EAA5D8BC360}
DEFINE_GUID(IID_CRenderStream, 0xE77D3856, 0xAD25, 0x4AC9, 0x9A, 0x50, 0x8E, 0xAA, 0x5D, 0x8B, 0xC3, 0x60);

enum : ULONG
{
    RENDER_BUFFER_FRAMES = 1168,
    RENDER_NOTIFY_MS = 10,
    RENDER_IDLE_TRANSFER_COUNT = 16384,
    RENDER_MAX_BUFFER_SIZE = 65536,
    RENDER_POOL_TAG = PoolTag("CHAN"),
};
inline constexpr LONG kInternalPinKind = -1;

class CMainMiniport;

// The main miniport as a render stream's owner.
class CRenderStream : public IMiniportWaveCyclicStream,
                      public IDmaChannel,
                      public CAudioNodeDefaults,
                      public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CRenderStream);
    ~CRenderStream() override;

    // Allocates the cyclic buffer (channels x bytes per sample x 1168 bytes) and stores the format. The
    // creator counts the stream (opens the engine output, and for a pin stream the open-stream count) only
    // after this succeeded; destruction reports back only then.
    NTSTATUS Init(IRenderStreamOwner* pOwner, LONG lPinKind, const WAVEFORMATEX* pFormat,
                  ULONG ulDrivesEngine, ULONG ulInternal);

    // IMiniportWaveCyclicStream
    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override;
    ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) override;
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PULONG Position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    void Silence(PVOID Buffer, ULONG ByteCount) override;

    // IDmaChannel (the stream's own buffer)
    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override { return m_ulTransferCount; }
    ULONG MaximumBufferSize() override { return RENDER_MAX_BUFFER_SIZE; }
    ULONG AllocatedBufferSize() override { return m_ulDmaSize; }
    ULONG BufferSize() override { return m_ulSetBufferSize ? m_ulSetBufferSize : m_ulDmaSize; }
    void SetBufferSize(ULONG BufferSize) override { m_ulSetBufferSize = BufferSize; }
    PVOID SystemAddress() override { return m_pDmaBuffer; }
    PHYSICAL_ADDRESS PhysicalAddress() override;
    PVOID GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    void CopyFrom(PVOID, PVOID, ULONG) override {}

    // IAudioNode: the client source of the engine buffer
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID pDestination, ULONG ulFrames) override;
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;

    // Creates the engine buffer when there is none (before Play and for the 3D, volume and frequency
    // requests of the pin). The caller holds the owner's mutex: a 3D buffer's voice may be another's.
    NTSTATUS EnsureSoundBuffer();

    // Node properties of the pin (RenderStream3D.cpp). Levels in 16.16 dB; channel -1 means all; on
    // multichannel streams the other channels follow the front pair.
    NTSTATUS SetChannelLevel(LONG lChannel, LONG lLevel);
    NTSTATUS SetChannelLevel2(LONG lChannel, LONG lLevel);
    NTSTATUS SetFrequency(ULONG ulHz);
    ULONG GetFrequency();
    // The DirectSound 3D buffer (listener flag 0) or listener (1) sets of a 3D node (node kind 2).
    NTSTATUS DirectSound3DProperty(PPCPROPERTY_REQUEST pRequest, ULONG ulListener, ULONG ulNodeKind);
    // Every other set of a 3D node, once the stream is a 3D stream.
    NTSTATUS BufferProperty(PPCPROPERTY_REQUEST pRequest, ULONG ulSet);
    NTSTATUS BufferPropertySupport(PPCPROPERTY_REQUEST pRequest);

    // What the pin's property handlers and tests read.
    KSSTATE State() const { return m_State; }
    const WAVEFORMATEX& Format() const { return m_Format; }
    ISoundBuffer* SoundBuffer() const { return m_pSoundBuffer; }
    IAudioStream* Sink() const { return m_pSink; }
    // The offset is published whole: the pass moves it on one processor while a position query reads it on
    // another.
    ULONG ReadOffset() const
    {
        return static_cast<ULONG>(ReadNoFence(reinterpret_cast<const volatile LONG*>(&m_ulReadOffset)));
    }
    ULONGLONG BytesPulled() const { return m_ullBytesPulled; }
    ULONG DrivesEngine() const { return m_bDrivesEngine; }
    ULONG Internal() const { return m_bInternal; }
    // Set by the first DirectSound 3D property request.
    void Set3D() { m_b3D = 1; }
    ULONG Is3D() const { return m_b3D; }
    ULONG Is3DAtCreate() const { return m_b3DAtCreate; }
    // Per-channel levels (16.16 dB) of the pin's two volume nodes, given to the engine buffer as
    // DbToLinear(level, level2).
    LONG m_alLevel[8];
    LONG m_alLevel2[8];
    ULONG m_ulFrequency; // last frequency given to the engine buffer; 0 = none yet

  private:
    friend NTSTATUS NewRenderStream(CMainMiniport*, PUNKNOWN, POOL_TYPE, ULONG, PWAVEFORMATEX, BOOLEAN,
                                    BOOLEAN, PUNKNOWN*, PDMACHANNEL*);
    static ULONG BufferBytesFor(const WAVEFORMATEX& format);
    // A cyclic buffer of cb bytes (non-paged, cache-aligned, tag 'CHAN'), or null.
    static PUCHAR NewCyclicBuffer(ULONG cb);
    void LeaveRun();
    void SetReadOffset(ULONG ulOffset)
    {
        WriteNoFence(reinterpret_cast<volatile LONG*>(&m_ulReadOffset), static_cast<LONG>(ulOffset));
    }
    // The owner's mutex around the paths that change the engine buffer's voices.
    void LockOwner();
    void UnlockOwner();
    NTSTATUS SetFormatLocked(PKSDATAFORMAT DataFormat);
    NTSTATUS SetStateLocked(KSSTATE State);
    NTSTATUS ApplyChannelLevel(LONG* plLevels, LONG lChannel, LONG lLevel);
    // The engine buffer's property interface (created when missing); null on failure.
    IDsDriverPropertySet* BufferPropertySet();
    // The node properties' bodies, with the owner's mutex held.
    NTSTATUS DirectSound3DPropertyLocked(PPCPROPERTY_REQUEST pRequest, ULONG ulListener, ULONG ulNodeKind);
    NTSTATUS BufferPropertyLocked(PPCPROPERTY_REQUEST pRequest, ULONG ulSet);
    NTSTATUS BufferPropertySupportLocked(PPCPROPERTY_REQUEST pRequest);

    IRenderStreamOwner* m_pMiniport;
    LONG m_lPinKind;
    ULONG m_ulNotifyMs;
    KSSTATE m_State;
    WAVEFORMATEX m_Format;
    ISoundBuffer* m_pSoundBuffer;
    IAudioStream* m_pSink;
    ULONG m_b3D;
    ULONG m_b3DAtCreate;
    ULONG m_ulSetBufferSize;
    ULONG m_ulReadOffset;
    ULONG m_ulTransferCount;
    ULONGLONG m_ullBytesPulled; // 64-bit: a 32-bit count wraps within an hour at the high formats
    ULONG m_bDrivesEngine;
    ULONG m_bInternal;
    ULONG m_bCounted;
    PUCHAR m_pDmaBuffer;
    ULONG m_ulDmaSize;
};
