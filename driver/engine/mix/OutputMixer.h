// The last node of the render graph: the main bus's sink and the output stream's producer.
//
// Each block: read the main bus, add the stereo source, run the playback effects in their fixed order,
// raise the rate for 96 and 192 kHz devices, apply the channel gains with the peak limiter and the
// volume ramps, dither, and write PCM into the output stream's cyclic buffer.
#pragma once

#include <atomic>

#include "MixBus.h"
#include "MixerEffects.h"
#include "MixerMath.h"

class CEngineSettings;

enum : ULONG
{
    MIXER_BLOCK_FRAMES = 128,
    MIXER_MAX_CHANNELS = 8,
    MIXER_INPUT_HISTORY = 20,
    MIXER_MAX_RATE_FACTOR = 4,
    MIXER_OUTPUT_PLANE = MIXER_BLOCK_FRAMES * MIXER_MAX_RATE_FACTOR,
    MIXER_PITCH_BLOCK_LIMIT = 140,
};

// Output mode, output channels and bass-manager speakers of a speaker code.
struct MixerLayout
{
    ULONG ulMode;
    ULONG ulOutputChannels;
    ULONG ulBassSpeakers;
    ULONG ulLfeOutput;
};
MixerLayout MixerLayoutOf(ULONG ulSpeakerCode);

// Resolves the engine's channel order table for an output channel count: output channel i is written
// from plane pulResolved[i].
void ResolveChannelOrder(const ULONG* pulTable, ULONG ulOutputChannels, ULONG* pulResolved);

class COutputMixer : public CAudioNodeDefaults, public IAudioStream, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    COutputMixer();
    ~COutputMixer() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // Makes itself the main bus's sink.
    HRESULT Configure(CSoundEngine* pEngine, CMixBus* pMainBus, ULONG ulSpeakerCode, ULONG ulMixRate,
                      ULONG ulDeviceRate, ULONG ulEngineChannels);
    // Drops the upstream node, the stereo source, the high-rate bus and the sink (graph teardown).
    void Disconnect();

    // The stereo source adds into the planes of each block; it gets the mixer as its sink.
    // The stereo source is held without a reference (it detaches itself before it goes).
    HRESULT AttachStereoSource(IUnknown* pSource);
    void DetachStereoSource();
    IAudioNode* StereoSource() const { return m_pStereoSource; }
    // The high-rate bus adds its sources into the front pair at the device rate (96 and 192 kHz); the
    // mixer becomes its sink through a stream whose Transfer does nothing (the mixer reads the bus
    // itself in its block).
    HRESULT AttachHighRateBus(CMixBus* pBus);

    // Operations of the engine and its feature interfaces.
    void SetGainLimit(ULONG ulOn) { m_ulGainLimit = ulOn; }
    void SetChannelMap(const ULONG* pulTable);
    // psLevels holds eight entries in the fixed positions L, R, C, LFE, Ls, Rs, Lb, Rb; ulCount must be
    // the output channel count.
    HRESULT GetPeakLevels(SHORT* psLevels, ULONG ulCount);
    void SetSpeakerPosition(ULONG ulSpeaker, float fAzimuth, float fGain);
    HRESULT SetKaraoke(ULONG ulOn);
    void SetKeyShiftLevel(LONG lLevel);
    void SetVocalCancel(ULONG ulOn) { m_ulVocalCancelOn = ulOn; }
    void SetVocalCancelLevel(ULONG ulLevel) { m_ulVocalCancelLevel = ulLevel > 100 ? 100 : ulLevel; }
    // 1 when done, 0 when the virtualiser could not be made.
    ULONG EnableStereoVirtualizer(ULONG ulOn);
    void SetVirtualizerRoom(ULONG ulRoom);

    ULONG Mode() const { return m_ulMode; }
    ULONG OutputChannels() const { return m_ulOutputChannels; }
    ULONG EngineChannels() const { return m_ulEngineChannels; }
    ULONG BassSpeakers() const { return m_ulBassSpeakers; }
    ULONG LfeOutput() const { return m_ulLfeOutput; }
    ULONG OutputBytesPerBlock() const;
    ULONG KeyShiftOn() const { return m_ulKeyShiftOn.load(); }
    ULONG GeometryCopy() const { return m_ulGeometry; }
    BOOL HasStereoVirtualizer() const { return m_pStereoVirtualizer.load() != nullptr; }
    BOOL HasSpeakerVirtualizer() const { return m_pSpeakerVirtualizer != nullptr; }
    ULONG SpeakerVirtualizerOn() const { return m_ulSpeakerVirtualizerOn; }
    const CGainStage& GainStage() const { return m_GainStage; }
    float* const* InputPlanes() { return m_apInputPlanes; }

    // IAudioNode
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    // Render: one block into the sink's cyclic buffer at *pOffset.
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved2(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return Render(pRing, ulCapacity, pOffset);
    }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved4(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return Render(pRing, ulCapacity, pOffset);
    }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved6(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return Render(pRing, ulCapacity, pOffset);
    }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved8(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return Render(pRing, ulCapacity, pOffset);
    }

    // IAudioStream
    NTSTATUS STDMETHODCALLTYPE Start() override;
    NTSTATUS STDMETHODCALLTYPE Stop() override;
    NTSTATUS STDMETHODCALLTYPE Transfer() override;
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG pulFrames) override;
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG ulFrames) override;
    NTSTATUS STDMETHODCALLTYPE Hold() override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG ulFrames) override;

    // One block from the interleaved input buffer into the cyclic buffer at *pOffset; returns the wraps (0
    // or 1).
    ULONG RenderBlock(PUCHAR pRing, ULONG ulCapacity, PULONG pOffset);
    // The same from the input planes.
    ULONG RenderPlanes(PUCHAR pRing, ULONG ulCapacity, PULONG pOffset);
    float* InputBuffer() { return m_pInput; }

  private:
    NTSTATUS Render(PVOID pRing, ULONG ulCapacity, PULONG pOffset);
    // The steps of RenderPlanes, in order.
    void RefreshGeometry();
    inline void ShiftKey();
    inline void CancelVocals();
    inline void AddStereoSource();
    // pVirtualizer: the stereo virtualiser as the pass found it inside its bracket, or null.
    void Layout(IMixerStereoVirtualizer* pVirtualizer);
    // Clears the planes of the silent groups the read left uncleared.
    void ClearSilentGroups();
    inline void Equalize();
    inline void ManageSpeakers();
    // The planes at the device rate: the output planes, or at the mix rate the input planes themselves.
    float* const* RaiseRate(ULONG* pulOutputBytes);
    inline void AddHighRateBus(float* const* ppOut);
    ULONG VectorForm() const;
    inline void ApplyGains(float* const* ppOut, ULONG ulFrames);
    inline void DitherOutput(float* const* ppOut, ULONG ulFrames);
    inline ULONG WriteRing(float* const* ppOut, PUCHAR pRing, ULONG ulCapacity, PULONG pOffset,
                           ULONG ulOutputBytes, ULONG ulFrameBytes, ULONG ulFrames);
    void WritePcm(float* const* ppPlanes, PUCHAR pDestination, ULONG ulFirstFrame, ULONG ulFrames);
    void FreeEffects();

    IAudioNode* m_pUpstream;
    IAudioNode* m_pStereoSource;
    IAudioStream* m_pSink;
    CSoundEngine* m_pEngine;
    CEngineSettings* m_pSettings;
    const MixerEffectFactories* m_pFactories;
    IMixerSpeakerPanner* m_pPanner;
    IMixerEqualizer* m_pEqualizer;
    std::atomic<IMixerPitchShifter*> m_pPitchShifter;
    IMixerBassManager* m_pBassManager;
    // Published once made and set up; taken out, then freed after engine event 1 (the pass's layout step).
    std::atomic<IMixerStereoVirtualizer*> m_pStereoVirtualizer;
    IMixerUpsampler4x* m_apUpsamplers[MIXER_MAX_CHANNELS];
    IMixerDither* m_apDither[MIXER_MAX_CHANNELS];
    ULONG m_ulDitherSeed;
    IAudioNode* m_pHighRateBus;
    struct CHighRateTap : public IAudioStream
    {
        COutputMixer* m_pMixer;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
        {
            return m_pMixer->GetOuterUnknown()->QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_pMixer->GetOuterUnknown()->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_pMixer->GetOuterUnknown()->Release(); }
        NTSTATUS STDMETHODCALLTYPE Start() override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE Stop() override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE Transfer() override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
        NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
        NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
        NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
        NTSTATUS STDMETHODCALLTYPE Hold() override { return STATUS_NOT_IMPLEMENTED; }
        NTSTATUS STDMETHODCALLTYPE Unhold() override { return STATUS_NOT_IMPLEMENTED; }
        ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 0; }
    } m_HighRateTap;
    IMixerSpeakerVirtualizer* m_pSpeakerVirtualizer;
    ULONG m_ulMode;
    ULONG m_ulOutputChannels;
    ULONG m_ulEngineChannels;
    ULONG m_ulBassSpeakers;
    ULONG m_ulLfeOutput;
    ULONG m_ulBlockFrames;
    ULONG m_ulMixRate;
    ULONG m_ulDeviceRate;
    ULONG m_ulRateFactor;
    ULONG m_ulOutputFormat;
    ULONG m_ulOutputFrames;
    float* m_pWork;
    float* m_pInput;
    float* m_apInputPlanes[MIXER_MAX_CHANNELS];
    float* m_apOutputPlanes[MIXER_MAX_CHANNELS];
    float* m_pScratch;
    ULONG m_ulSse;
    ULONG m_ulGeometry;
    ULONG m_ulSpeakerVirtualizerOn;
    CGainStage m_GainStage;
    ULONG m_aulChannelOrder[MIXER_MAX_CHANNELS];
    ULONG m_aulResolved[MIXER_MAX_CHANNELS];
    std::atomic<ULONG> m_ulKeyShiftOn;
    ULONG m_ulVocalCancelOn;
    ULONG m_ulVocalCancelLevel;
    LONG m_lKeyShiftLevel;
    ULONG m_ulGainLimit;
    ULONG m_ulVirtualizerRoom;
    // Groups of this block (bit g: planes 2g and 2g + 1) that the main bus did not have: silent. The read
    // clears their planes, or on a two-channel output leaves that to the first step that reads them
    // (m_ulUnclearedGroups).
    ULONG m_ulZeroGroups;
    ULONG m_ulUnclearedGroups;
};
