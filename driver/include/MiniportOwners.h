// What the streams, the engine host and the capture side need of the miniport that creates them. The main
// miniport implements each; a client holds the interface, never the miniport's class. None of these is a COM
// interface: the client keeps the miniport alive as its interface says.
#pragma once

#include <portcls.h>

#include "EngineFeatures.h"
#include "IEngineHost.h"
#include "ISoundEngine.h"
#include "MiniportStreams.h"

struct ICaptureProcessor;
struct IOutputStream;
struct IProcessingNode;
struct IUsbAudioDevice;
class CEngineHost;

// What a render stream needs of the miniport that creates it.
class IRenderStreamOwner
{
  public:
    // The stream references its owner unless it is the capture client's internal stream.
    virtual ULONG OwnerAddRef() = 0;
    virtual ULONG OwnerRelease() = 0;
    // The miniport's check of a data format for a render pin.
    virtual NTSTATUS ValidateFormat(PKSDATAFORMAT pFormat) = 0;
    // The engine that makes the stream's sound buffer (no reference added); null when there is none.
    virtual ISoundEngine* SoundEngine() = 0;
    // The engine output runs and the host that ticks it (no reference added; null when there is none).
    virtual BOOL EngineRunning() = 0;
    virtual IEngineHost* EngineHost() = 0;
    // The miniport mutex, held while a stream changes state or format and while it goes; the engine's tick
    // only tries it, so no processing pass overlaps these.
    virtual PKMUTEX Mutex() = 0;
    // Counterparts of what the creator did after a successful Init: the last render stream stops the
    // engine output; a pin stream leaves the open-stream count.
    virtual void CloseEngineOutput() = 0;
    virtual void StreamClosed() = 0;
    // Starts the engine output when an earlier start failed; a RUN asks before it starts its buffer.
    virtual NTSTATUS StartEngineOutput() { return STATUS_SUCCESS; }
    // The miniport's global reverb (no reference added), or null.
    virtual IGlobalReverb* GlobalReverb() { return nullptr; }

  protected:
    ~IRenderStreamOwner() = default;
};

// The miniport mutex as its clients take it. Configuration paths (PASSIVE_LEVEL) wait for it; the DPC paths
// only try it, and the try fails while any path holds it.
class IMiniportLock
{
  public:
    virtual void LockConfiguration() = 0;
    // The same, unless pGiveUp is signalled first (FALSE: the mutex is not held).
    virtual BOOLEAN LockConfigurationUnless(PKEVENT pGiveUp) = 0;
    virtual void UnlockConfiguration() = 0;
    virtual BOOLEAN TryLockFromDpc() = 0;
    virtual void UnlockFromDpc() = 0;

  protected:
    ~IMiniportLock() = default;
};

// The capture and pass-through streams: each references the miniport from its Init to its destruction.
class IPinStreamOwner : public IMiniportLock
{
  public:
    virtual ULONG OwnerAddRef() = 0;
    virtual ULONG OwnerRelease() = 0;
    virtual NTSTATUS ValidateFormat(BOOLEAN bCapture, PKSDATAFORMAT pDataFormat,
                                    PWAVEFORMATEX* ppWaveFormat) = 0;
    // The stream leaves the open-stream count.
    virtual void StreamClosed() = 0;
    // Notifies the port's capture service group, where there are both.
    virtual void NotifyCaptureService() = 0;

  protected:
    ~IPinStreamOwner() = default;
};

class ICaptureStreamOwner : public IPinStreamOwner
{
  public:
    // The capture processor the stream registers with (no reference added), or null.
    virtual ICaptureProcessor* CaptureProcessor() = 0;
    // Clears the miniport's capture-stream-open flag.
    virtual void CaptureStreamClosed() = 0;

  protected:
    ~ICaptureStreamOwner() = default;
};

class IDirectStreamOwner : public IPinStreamOwner
{
  public:
    // The open pass-through stream's power hook in the miniport; read and written under the miniport mutex.
    virtual STREAM_POWER_HOOK& DirectStreamPower() = 0;
    // Clears the miniport's pass-through-open flag.
    virtual void DirectStreamClosed() = 0;

  protected:
    ~IDirectStreamOwner() = default;
};

// The output converter: the output format and the output-open flag it sets while it is open.
class IOutputConverterOwner
{
  public:
    virtual void GetOutputFormat(PWAVEFORMATEX pFormat, PULONG pulSpeakerConfig) = 0;
    virtual void SetOutputOpen(UCHAR bOpen) = 0;

  protected:
    ~IOutputConverterOwner() = default;
};

// The engine host, which the miniport owns: its tick runs the engine under a try of the mutex.
class IEngineHostOwner : public IMiniportLock
{
  public:
    virtual UCHAR OutputOpen() = 0;
    virtual BOOL EngineRunning() = 0;
    // The engine (no reference added), or null.
    virtual ISoundEngine* Engine() = 0;
    // The head of the output chain (no reference added), or null.
    virtual IOutputStream* OutputStream() = 0;
    virtual IOutputConverterOwner* ConverterOwner() = 0;

  protected:
    ~IEngineHostOwner() = default;
};

// The engine's output stream: the loop-back source it feeds, the host it ticks and the render service group
// it notifies.
class IEngineOutputOwner
{
  public:
    // The loop-back source (a CLoopbackSource), or null.
    virtual PVOID Loopback() = 0;
    virtual BOOL EngineRunning() = 0;
    virtual void NotifyRenderService() = 0;
    virtual IEngineHost* EngineHost() const = 0;

  protected:
    ~IEngineOutputOwner() = default;
};

// The capture processor: the loop-back source it makes and keeps in the miniport, the nodes it registers, the
// voice changer it feeds and the device.
class ICaptureProcessorOwner : public IMiniportLock
{
  public:
    virtual NTSTATUS RegisterNode(ULONG ulId, IProcessingNode* pNode, ULONG ulRoute) = 0;
    virtual PVOID Loopback() = 0;
    virtual void SetLoopback(PVOID pLoopback) = 0;
    virtual UCHAR LoopbackMix() = 0;
    // The voice changer's node (no reference added), or null.
    virtual IProcessingNode* VoiceChanger() = 0;
    virtual IUsbAudioDevice* UsbAudioDevice() = 0;

  protected:
    ~ICaptureProcessorOwner() = default;
};

// A capture client: its internal render stream and the capture processor it registers with.
class ICaptureClientOwner : public IMiniportLock
{
  public:
    virtual NTSTATUS NewInternalRenderStream(PVOID* ppStream, PDMACHANNEL* ppDmaChannel,
                                             PWAVEFORMATEX pFormat, ULONG ulNoStream) = 0;
    virtual ICaptureProcessor* CaptureProcessor() = 0;

  protected:
    ~ICaptureClientOwner() = default;
};
