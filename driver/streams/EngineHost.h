// CEngineHost: the sound engine's host. It opens the output chain for the engine and runs one engine pass
// per tick, skipping the tick while a configuration path holds the miniport mutex.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "IEngineHost.h"
#include "MiniportOwners.h"
#include "PoolTag.h"

class COutputConverterStream;

#define ENGINE_HOST_POOL_TAG PoolTag("WAVE")

class CEngineHost : public IEngineHost, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CEngineHost(PUNKNOWN pUnknownOuter, IEngineHostOwner* pMiniport);

    NTSTATUS STDMETHODCALLTYPE Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE OpenOutputStream(ULONG ulKind, IAudioStream** ppStream, IUnknown* pMixer,
                                                const WAVEFORMATEX* pFormat, ULONG ulReserved) override;
    void STDMETHODCALLTYPE Reserved4() override {}
    void STDMETHODCALLTYPE Reserved5() override {}
    NTSTATUS STDMETHODCALLTYPE Reserved6() override { return STATUS_NOT_IMPLEMENTED; }
    void STDMETHODCALLTYPE Reserved7() override {}
    void STDMETHODCALLTYPE Reserved8() override {}
    void STDMETHODCALLTYPE Reserved9() override {}
    NTSTATUS STDMETHODCALLTYPE Reserved10() override { return 0; }
    NTSTATUS STDMETHODCALLTYPE SpeakerConfigChanged(ULONG ulSpeakerConfig) override;
    NTSTATUS STDMETHODCALLTYPE Tick() override;

    // The converter's destructor.
    void ConverterClosed(COutputConverterStream* pConverter);
    COutputConverterStream* OutputConverter() const { return m_pOutputConverter; }

  private:
    IEngineHostOwner* m_pMiniport; // the owner, not referenced
    KSPIN_LOCK m_TickLock;
    COutputConverterStream* m_pOutputConverter;
};

// The host of a miniport with one reference, or null.
CEngineHost* NewEngineHost(IEngineHostOwner* pMiniport);
