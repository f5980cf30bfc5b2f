// The microphone voice effect that the engine makes for the voice changer: a key shift and an echo on the
// captured 16-bit stereo data.
#pragma once

#include <portcls.h>

struct GlobalReverbParams;

class CVoiceEffect : public IUnknown
{
  public:
    virtual HRESULT STDMETHODCALLTYPE SetEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEchoEnable(ULONG ulOn) = 0;
    // dB in 16.16.
    virtual HRESULT STDMETHODCALLTYPE SetEchoLevel(LONG lLevel) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEchoEnvironment(const GlobalReverbParams* pParams) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKeyShiftEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKeyShift(LONG lSemitones) = 0;
    // 128 frames, in place.
    virtual HRESULT STDMETHODCALLTYPE Process(PSHORT psLeft, PSHORT psRight, ULONG ulMix) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessInterleaved32(PLONG plBuffer, ULONG ulFrames, ULONG ulMix) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessInterleaved16(PSHORT psBuffer, ULONG ulFrames, ULONG ulMix) = 0;
    // 0 microphone echo, 1 voice preset.
    virtual HRESULT STDMETHODCALLTYPE SetMode(ULONG ulMode) = 0;
    // 0 to 4.
    virtual HRESULT STDMETHODCALLTYPE SetPreset(ULONG ulPreset) = 0;
};
