// The reverb inside the render graph: the sink of the environment bus, read by the main bus through its
// link. Each read pulls the room sends from the environment bus, runs the reverb block by block and hands
// the four wet planes (front pair, rear pair) on with the settings' wet gains. Standalone (the microphone
// echo's private chain) it has no main-bus link and hands the wet planes out as 32-bit integers.
#pragma once

#include "EngineObject.h"
#include "IAudioNode.h"
#include "Reverb.h"

class CMixBus;
class CSoundEngine;

class CEnvironmentNode : public IAudioStream, public CAudioNodeDefaults, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    CEnvironmentNode();
    ~CEnvironmentNode() override;
    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // Links into the main bus at the rate (unless standalone), allocates the planes, initialises the
    // reverb (E_FAIL when it cannot allocate) and becomes the environment bus's sink. The bus is the
    // engine's environment bus, or standalone a single send.
    HRESULT Init(CSoundEngine* pEngine, CReverb* pReverb, IAudioNode* pBus, ULONG ulRate, ULONG ulStandalone);
    // Drops the main-bus link.
    void Disconnect();

    // IAudioStream (the environment bus's sink)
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

    // IAudioNode: the four-plane read; the two-, six- and eight-plane reads forward to it.
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames,
                                           ULONG ulSkip) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float* pL, float* pR, PULONG pFrontValid, float* pLs, float* pRs,
                                           PULONG pRearValid, ULONG ulFrames, ULONG ulSkip) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           ULONG ulFrames, ULONG ulSkip) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC, float* pLfe,
                                           PULONG pPresent2, float* pLs, float* pRs, PULONG pPresent1,
                                           float* pLb, float* pRb, PULONG pPresent3, ULONG ulFrames,
                                           ULONG ulSkip) override;

    ULONG BlockFrames() const { return m_ulBlockFrames; }
    ULONG ReverbActive() const { return m_ulActive; }
    ULONG Started() const { return m_ulStarted; }
    float FrontGain() const { return m_flFrontGain; }
    float RearGain() const { return m_flRearGain; }

  private:
    void Pull(ULONG ulFrames);
    void FreePlanes();

    CSoundEngine* m_pEngine;
    CReverb* m_pReverb;
    IAudioNode* m_pBus; // not referenced: the bus holds the node as its sink
    IAudioStream* m_pLink;
    ULONG m_ulRate;
    ULONG m_ulBlockFrames;
    ULONG m_ulStandalone;
    ULONG m_ulFixed;
    ULONG m_ulStarted;
    ULONG m_ulActive;
    ULONG m_ulInputFill;
    ULONG m_ulInputPresent;
    ULONG m_ulOutputFill;
    ULONG m_ulPlaneFrames;
    float m_flFrontGain;
    float m_flRearGain;
    PVOID m_pPlaneBlock;
    float* m_apIn[2];
    float* m_apOut[4];
};
