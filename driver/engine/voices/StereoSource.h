// A plain 16-bit stereo client stream played straight into the output mixer (the capture client's internal
// render stream). The mixer reads it once per block with 2, 4, 6 or 8 planes; each read pulls the block
// from the client and adds it into the planes.
#pragma once

#include "EngineObject.h"
#include "SoundBufferInterfaces.h"

class CSoundEngine;

enum : ULONG
{
    STEREO_SOURCE_BLOCK_FRAMES = 128,
    STEREO_SOURCE_HISTORY = 24,   // input frames the rate filters look back
    STEREO_SOURCE_MAX_PULL = 144, // client frames of one block at 48 kHz into a 44.1 kHz mix, and more
};

// The front gain of the side and back pairs on an eight-plane read.
inline constexpr float kStereoSourceRearGain = 0.7079f;

class CStereoSource : public ISoundBuffer, public CAudioNodeDefaults, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    CStereoSource();
    ~CStereoSource() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // Allocates the work buffer (E_OUTOFMEMORY), records itself as the engine's stereo source and makes
    // itself the client's sink. The client is not referenced: it holds this source. A client rate (44100 or
    // 48000) other than the mix rate goes through the polyphase filters of the bus converters.
    HRESULT Init(IAudioNode* pClient, CSoundEngine* pEngine, ULONG ulRate);
    // The engine goes first: nothing is detached from it later.
    void EngineGone() { m_pEngine = nullptr; }

    // Sound-buffer table: Play and Stop switch the reads; a stopped source delivers nothing and pulls
    // nothing from its client.
    NTSTATUS STDMETHODCALLTYPE Start() override;
    NTSTATUS STDMETHODCALLTYPE Stop() override;
    NTSTATUS STDMETHODCALLTYPE Transfer() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Hold() override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 0; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(LONG, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Restore(ULONG) override { return E_NOTIMPL; }

    // IAudioNode: the sink (the mixer) is recorded, not referenced.
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames,
                                           ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs, float* pRs,
                                           PULONG pPresent1, ULONG ulFrames, ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           ULONG ulFrames, ULONG ulWord) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           float* pLb, float* pRb, PULONG pPresent3, ULONG ulFrames,
                                           ULONG ulWord) override;

    IAudioStream* Sink() const { return m_pSink; }
    ULONG Playing() const { return m_ulPlaying; }

  private:
    // Pulls the block into the work buffer; 0 frames when stopped or without a client.
    ULONG PullBlock(ULONG ulFrames);
    // The block at the mix rate from the client's rate (mode 1: 44.1 -> 48 kHz, 2: 48 -> 44.1 kHz).
    ULONG ConvertBlock(ULONG ulFrames);
    // Adds (present flag set) or copies (flag clear, then set) gain x the left and right samples.
    void DeliverPair(float* pL, float* pR, PULONG pPresent, ULONG ulFrames, float fGain) const;
    // The integer average (L + R) >> 1 into one plane.
    void DeliverMid(float* pC, PULONG pPresent, ULONG ulFrames) const;

    IAudioNode* m_pClient;
    CSoundEngine* m_pEngine;
    SHORT* m_psWork;    // one block of interleaved 16-bit stereo frames
    SHORT* m_psPulled;  // client frames of a converted block
    float* m_pfHistory; // left then right: history plus the frames of one converted block
    IAudioStream* m_pSink;
    ULONG m_ulPlaying;
    ULONG m_ulRate;
    ULONG m_ulMode;
    ULONG m_ulPhase;   // polyphase row of the next output frame
    ULONG m_ulPending; // input frames the next output frame moves on
};
