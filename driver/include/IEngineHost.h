// The host side of the sound engine: opens the engine's output and drives its processing pass.
#pragma once

#include "IAudioNode.h"

// {F0D71141-33B5-11D3-8120-0050046069C0}
DEFINE_GUID(IID_IEngineHost, 0xF0D71141, 0x33B5, 0x11D3, 0x81, 0x20, 0x00, 0x50, 0x04, 0x60, 0x69, 0xC0);

// Kind of output stream the engine asks for.
enum : ULONG
{
    ENGINE_OUTPUT_KIND_PCM = 1,
    ENGINE_OUTPUT_KIND_PCM_ALT = 129,
};

struct IEngineHost : public IUnknown
{
    virtual NTSTATUS STDMETHODCALLTYPE Reserved1() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved2() = 0;
    // Opens the output chain for a format; the stream comes back without an added reference and is
    // connected to the mixer node (the mixer's SetSink receives it).
    virtual NTSTATUS STDMETHODCALLTYPE OpenOutputStream(ULONG ulKind, IAudioStream** ppStream,
                                                        IUnknown* pMixer, const WAVEFORMATEX* pFormat,
                                                        ULONG ulReserved) = 0;
    virtual void STDMETHODCALLTYPE Reserved4() = 0;
    virtual void STDMETHODCALLTYPE Reserved5() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved6() = 0;
    virtual void STDMETHODCALLTYPE Reserved7() = 0;
    virtual void STDMETHODCALLTYPE Reserved8() = 0;
    virtual void STDMETHODCALLTYPE Reserved9() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved10() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE SpeakerConfigChanged(ULONG ulSpeakerConfig) = 0;
    // One engine processing pass (DISPATCH_LEVEL).
    virtual NTSTATUS STDMETHODCALLTYPE Tick() = 0;
};
