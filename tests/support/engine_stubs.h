// Stubs of the engine's and the miniport's interfaces for doubles to derive from: a double overrides what
// it records or answers otherwise. No interface beyond its own; the references are not counted.
#pragma once

#include "ISoundEngine.h"
#include "MainMiniport.h"

// Every setter and Start, Stop and Process answer S_OK; the creators answer E_NOTIMPL.
class SoundEngineStub : public ISoundEngine
{
  public:
    // No interface is granted, not even IUnknown, and the out pointer is nulled first, so a caller
    // that tests the pointer instead of the status also sees the refusal. A double that has parts
    // to hand out overrides this.
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The constant 1 means a caller never sees the count reach zero, so whoever created the stub
    // decides how long it lives. An unbalanced AddRef or Release goes unnoticed here; a double
    // that should show it overrides both.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Start(ULONG, ULONG) override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
    HRESULT Initialize(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) override
    {
        return S_OK;
    }
    // The out pointer is left as the caller had it, so only the failing status tells that there is
    // no buffer. The other creators behave the same way.
    HRESULT CreateSoundBuffer(ISoundBuffer**, IAudioNode*, const WAVEFORMATEX*, ULONG, ULONG,
                              IUnknown*) override
    {
        return E_NOTIMPL;
    }
    HRESULT Process() override { return S_OK; }
    HRESULT SetSpeakerConfig(ULONG) override { return S_OK; }
    HRESULT SetDeviceRate(ULONG, ULONG) override { return S_OK; }
    HRESULT SetChannelLevels(const LONG*) override { return S_OK; }
    HRESULT SetChannelMap(const ULONG*) override { return S_OK; }
    HRESULT Reserved10() override { return S_OK; }
    HRESULT SetBassManagement(ULONG, ULONG) override { return S_OK; }
    HRESULT SetBassCornerFrequency(ULONG) override { return S_OK; }
    HRESULT Reserved13() override { return S_OK; }
    HRESULT CreateStereoSource(ISoundBuffer**, IAudioNode*, const WAVEFORMATEX*, IUnknown*) override
    {
        return E_NOTIMPL;
    }
    // Success is reported without writing the array, so the caller reads back whatever it put
    // there before the call. GetLevelMeter and GetEngineInfo leave their output untouched too.
    HRESULT GetPeakLevels(SHORT*, ULONG) override { return S_OK; }
    HRESULT SetMaxChannels(ULONG) override { return S_OK; }
    HRESULT CreateVoiceEffect(CVoiceEffect**) override { return E_NOTIMPL; }
    HRESULT SetDual2D(ULONG) override { return S_OK; }
    HRESULT SetDual2DParams(ULONG, ULONG, ULONG) override { return S_OK; }
    HRESULT SetGainLimit(ULONG) override { return S_OK; }
    HRESULT SetOutputFormat(ULONG) override { return S_OK; }
    HRESULT EnableLevelMeter(ULONG) override { return S_OK; }
    HRESULT GetLevelMeter(LONG*) override { return S_OK; }
    HRESULT SetSilenceChannel5(ULONG) override { return S_OK; }
    HRESULT SetSpeakerProcessingBypass(ULONG) override { return S_OK; }
    HRESULT CreateMultichannelBuffer(ISoundBuffer**, IAudioNode*, const WAVEFORMATEX*, IUnknown*) override
    {
        return E_NOTIMPL;
    }
    HRESULT SetDither(ULONG) override { return S_OK; }
    HRESULT GetEngineInfo(EngineInfoRecord*) override { return S_OK; }
    HRESULT SetDolbyBoost(ULONG) override { return S_OK; }
    HRESULT SetDolbyDownmix(ULONG) override { return S_OK; }
    HRESULT SetDownmixFlags(ULONG) override { return S_OK; }
    HRESULT SetHighRatePassThrough(ULONG) override { return S_OK; }
    HRESULT SetSourceScale(float) override { return S_OK; }
};

// Registrations are taken and dropped, there is no engine, no stream is open.
class MiniportPrivateStub : public IMiniportPrivate
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // None of the six outputs is written; the failing status is the only answer.
    NTSTATUS GetConnectionPins(PULONG, PULONG, PULONG, PULONG, PULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The node is neither kept nor called back, so its parameters stay as they were before the
    // registration.
    NTSTATUS RegisterNode(ULONG, IProcessingNode*, ULONG) override { return STATUS_SUCCESS; }
    // The pointer is not nulled on this failure, so a caller must go by the status.
    NTSTATUS GetSoundEngine(ISoundEngine**) override { return STATUS_NOT_IMPLEMENTED; }
    // Returns at once, since no stream is ever counted here.
    NTSTATUS WaitForStreamsClosed() override { return STATUS_SUCCESS; }
};
