// The last node of the render graph: the main bus's sink and the output stream's producer.
//
// This is the mixer's frame: its place in the graph, its operations towards the engine and the PCM it
// writes. The playback effects (panner, equaliser, karaoke, virtualisers, bass manager), the gain stage
// and the rate raisers plug into RenderBlock.
#pragma once

#include "MixBus.h"

class CEngineSettings;

enum : ULONG
{
    MIXER_BLOCK_FRAMES = 128,
    MIXER_MAX_CHANNELS = 8,
    MIXER_INPUT_HISTORY = 20,
    MIXER_MAX_RATE_FACTOR = 4,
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

class COutputMixer : public IAudioNode, public IAudioStream, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    COutputMixer();
    ~COutputMixer() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // Makes itself the main bus's sink.
    HRESULT Configure(CSoundEngine* pEngine, CMixBus* pMainBus, ULONG ulSpeakerCode, ULONG ulMixRate,
                      ULONG ulDeviceRate, ULONG ulEngineChannels);
    // Drops the upstream node and the sink (graph teardown).
    void Disconnect();

    // Operations of the engine and its feature interfaces.
    void SetGainLimit(ULONG ulOn) { m_ulGainLimit = ulOn; }
    void SetChannelMap(const ULONG* pulTable);
    HRESULT GetPeakLevels(SHORT* psLevels, ULONG ulCount);
    void SetSpeakerPosition(ULONG ulSpeaker, float fAzimuth, float fGain);
    HRESULT SetKaraoke(ULONG ulOn);
    void SetKeyShiftLevel(LONG lLevel);
    void SetVocalCancel(ULONG ulOn) { m_ulVocalCancelOn = ulOn; }
    void SetVocalCancelLevel(ULONG ulLevel) { m_ulVocalCancelLevel = ulLevel; }
    ULONG EnableStereoVirtualizer(ULONG ulOn);
    void SetVirtualizerRoom(ULONG ulRoom) { m_ulVirtualizerRoom = ulRoom; }

    ULONG Mode() const { return m_ulMode; }
    ULONG OutputChannels() const { return m_ulOutputChannels; }
    ULONG OutputBytesPerBlock() const;

    // IAudioNode
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    NTSTATUS STDMETHODCALLTYPE Reserved5() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE ReadStage2(float*, float*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved7() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE PullStereo(float*, float*, float*, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float*, float*, PULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float*, float*, PULONG, float*, float*, PULONG, ULONG,
                                           ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Reserved11() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved12() override { return STATUS_NOT_IMPLEMENTED; }
    // Render: one block into the sink's cyclic buffer at *pOffset.
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved2(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return Render(pRing, ulCapacity, pOffset);
    }
    NTSTATUS STDMETHODCALLTYPE Reserved14() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved15() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved4(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return Render(pRing, ulCapacity, pOffset);
    }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved6(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return Render(pRing, ulCapacity, pOffset);
    }
    NTSTATUS STDMETHODCALLTYPE Reserved18() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved19() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float*, float*, PULONG, float*, float*, PULONG, float*, float*,
                                           PULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float*, float*, PULONG, float*, float*, PULONG, float*, float*,
                                           PULONG, float*, float*, PULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved8(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        return Render(pRing, ulCapacity, pOffset);
    }
    NTSTATUS STDMETHODCALLTYPE Reserved23() override { return STATUS_NOT_IMPLEMENTED; }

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

  private:
    NTSTATUS Render(PVOID pRing, ULONG ulCapacity, PULONG pOffset);
    void RenderBlock();
    void WritePcm(PUCHAR pDestination, ULONG ulFirstFrame, ULONG ulFrames);

    IAudioNode* m_pUpstream;
    IAudioStream* m_pSink;
    CSoundEngine* m_pEngine;
    CEngineSettings* m_pSettings;
    ULONG m_ulMode;
    ULONG m_ulOutputChannels;
    ULONG m_ulEngineChannels;
    ULONG m_ulBassSpeakers;
    ULONG m_ulMixRate;
    ULONG m_ulDeviceRate;
    ULONG m_ulRateFactor;
    ULONG m_ulOutputFormat;
    ULONG m_ulOutputFrames;
    float* m_pWork;
    float* m_pInput;
    float* m_apInputPlanes[MIXER_MAX_CHANNELS];
    float* m_apOutputPlanes[MIXER_MAX_CHANNELS];
    ULONG m_aulChannelOrder[MIXER_MAX_CHANNELS];
    ULONG m_aulResolved[MIXER_MAX_CHANNELS];
    ULONG m_ulGainLimit;
    ULONG m_ulKeyShiftOn;
    LONG m_lKeyShiftLevel;
    ULONG m_ulVocalCancelOn;
    ULONG m_ulVocalCancelLevel;
    ULONG m_ulVirtualizerRoom;
};
