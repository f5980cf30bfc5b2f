// The software 3D audio engine as subsystem 1 sees it.
#pragma once

#include "EngineRecords.h"
#include "IAudioNode.h"
#include "IEngineHost.h"

// {DD8CF725-08D5-45E4-A2E5-36AF3AEA85E4}
DEFINE_GUID(IID_ISoundEngine, 0xDD8CF725, 0x08D5, 0x45E4, 0xA2, 0xE5, 0x36, 0xAF, 0x3A, 0xEA, 0x85, 0xE4);

struct ISoundBuffer; // a client sound buffer of the engine
class CVoiceEffect;  // the microphone voice effect made on the engine

struct ISoundEngine : public IUnknown
{
    // 1: builds the render graph for a device rate and a speaker configuration word.
    virtual HRESULT STDMETHODCALLTYPE Start(ULONG ulDeviceRate, ULONG ulSpeakerConfig) = 0;
    // 2: tears the graph down; buffers stay and get voices at the next Start.
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // 3
    virtual HRESULT STDMETHODCALLTYPE Initialize(ULONG ulMax2DVoices, ULONG ulMax3DVoices, ULONG ulNo2D,
                                                 ULONG ulPercentage, ULONG ulCallerWord, ULONG ulDual2D,
                                                 ULONG ulSteal2D, ULONG ulMaxSourceRate, ULONG ulDeviceRate,
                                                 ULONG ulLatencyMs) = 0;
    // 4
    virtual HRESULT STDMETHODCALLTYPE CreateSoundBuffer(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                                        const WAVEFORMATEX* pFormat, ULONG ul3D,
                                                        ULONG ulDeferred, IUnknown* pOuter) = 0;
    // 5: the processing pass (DISPATCH_LEVEL, host tick).
    virtual HRESULT STDMETHODCALLTYPE Process() = 0;
    // 6, 7
    virtual HRESULT STDMETHODCALLTYPE SetSpeakerConfig(ULONG ulSpeakerConfig) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDeviceRate(ULONG ulSpeakerConfig, ULONG ulRate) = 0;
    // 8: eight levels, dB in 16.16, output order of the mixer's gain stage.
    virtual HRESULT STDMETHODCALLTYPE SetChannelLevels(const LONG* plLevels) = 0;
    // 9: one source channel (0-7) per output channel, eight words.
    virtual HRESULT STDMETHODCALLTYPE SetChannelMap(const ULONG* pulMap) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;
    // 11, 12
    virtual HRESULT STDMETHODCALLTYPE SetBassManagement(ULONG ulMode, ULONG ulSecond) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBassCornerFrequency(ULONG ulHz) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;
    // 14
    virtual HRESULT STDMETHODCALLTYPE CreateStereoSource(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                                         const WAVEFORMATEX* pFormat, IUnknown* pIgnored) = 0;
    // 15: up to eight 16-bit peak levels.
    virtual HRESULT STDMETHODCALLTYPE GetPeakLevels(SHORT* psLevels, ULONG ulCount) = 0;
    // 16
    virtual HRESULT STDMETHODCALLTYPE SetMaxChannels(ULONG ulCount) = 0;
    // 17
    virtual HRESULT STDMETHODCALLTYPE CreateVoiceEffect(CVoiceEffect** ppEffect) = 0;
    // 18, 19
    virtual HRESULT STDMETHODCALLTYPE SetDual2D(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDual2DParams(ULONG ulOn, ULONG ulBalance, ULONG ulCentre) = 0;
    // 20-25
    virtual HRESULT STDMETHODCALLTYPE SetGainLimit(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutputFormat(ULONG ulCode) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableLevelMeter(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLevelMeter(LONG* plLevels) = 0; // ten levels, dB in 16.16
    virtual HRESULT STDMETHODCALLTYPE SetSilenceChannel5(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpeakerProcessingBypass(ULONG ulOn) = 0;
    // 26
    virtual HRESULT STDMETHODCALLTYPE CreateMultichannelBuffer(ISoundBuffer** ppBuffer, IAudioNode* pClient,
                                                               const WAVEFORMATEX* pFormat,
                                                               IUnknown* pIgnored) = 0;
    // 27-33
    virtual HRESULT STDMETHODCALLTYPE SetDither(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEngineInfo(EngineInfoRecord* pInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDolbyBoost(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDolbyDownmix(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDownmixFlags(ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHighRatePassThrough(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSourceScale(float fScale) = 0;
};

// Creates the engine for a host; the result holds one reference.
HRESULT CreateSoundEngine(ISoundEngine** ppEngine, IEngineHost* pHost, IUnknown* pOuter);
