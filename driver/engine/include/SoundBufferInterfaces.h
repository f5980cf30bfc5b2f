// The interfaces of an engine sound buffer as its client (the render stream) and the voices see them.
#pragma once

#include <dsdriver.h>

#include "IAudioNode.h"

// {C42F8E00-6C63-11D4-AF01-0050044F07BE}
DEFINE_GUID(IID_ISoundBuffer, 0xC42F8E00, 0x6C63, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {F289CF21-C5D5-11D3-AF00-0050044F07BE}
DEFINE_GUID(IID_ISoundBufferFormat, 0xF289CF21, 0xC5D5, 0x11D3, 0xAF, 0x00, 0x00, 0x50, 0x04, 0x4F, 0x07,
            0xBE);
// {8AB37965-07B1-11D3-BB8F-00104B276553}
DEFINE_GUID(IID_ISoundBufferAux, 0x8AB37965, 0x07B1, 0x11D3, 0xBB, 0x8F, 0x00, 0x10, 0x4B, 0x27, 0x65, 0x53);
// {B9FF62A3-C1BC-11D2-8E38-00A0C99CFEB4}
DEFINE_GUID(IID_I3DSoundBuffer, 0xB9FF62A3, 0xC1BC, 0x11D2, 0x8E, 0x38, 0x00, 0xA0, 0xC9, 0x9C, 0xFE, 0xB4);

// The stream table of a sound buffer (and of a voice): IAudioStream's places with the buffer's meanings
// (3 Play, 4 Stop, 5 Transfer, 6 SetFrequency (Hz), 7 SetVolume (levels 0 and 1, 0xFFFF = unity),
// 8 GetPosition (bytes of the client's format), 9-11 not implemented, 12 HasVoice), then:
struct ISoundBuffer : public IAudioStream
{
    // 13: level (0xFFFF = unity) of one channel, or of every channel for index -1.
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolume(LONG lChannel, ULONG ulLevel) = 0;
    // 14: rebuilds the voice chain (a voice's table has its setup here instead).
    virtual HRESULT STDMETHODCALLTYPE Restore(ULONG ulForce) = 0;
};

struct ISoundBufferFormat : public IUnknown
{
    // DSERR_INVALIDCALL while playing.
    virtual HRESULT STDMETHODCALLTYPE SetFormat(const WAVEFORMATEX* pFormat) = 0;
};

// Two words stored for the client; nothing in the engine reads them but voice stealing (the first one).
struct ISoundBufferAux : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetAuxWord0(ULONG ulValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAuxWord1(ULONG ulValue) = 0;
};

// The positional part of a voice.
struct I3DSoundBuffer : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetPan(LONG lAzimuth, LONG lElevation, ULONG ulLeftDelay,
                                             ULONG ulRightDelay, ULONG ulLeftLevel, ULONG ulRightLevel,
                                             ULONG ulFront, ULONG ulRear) = 0;
};
