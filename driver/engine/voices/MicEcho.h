// The microphone echo: a private, standalone environmental-reverb chain (listener environment, source
// environment, send, environment node and reverb) at 44.1 kHz in blocks of 128 frames, fed with a mono
// mix of the microphone and scaled by a level word given to the source environment as its send levels.
#pragma once

#include "EngineObject.h"
#include "EngineRecords.h"

class CSoundEngine;
class CEnvironmentNode;
class CReverb;
class CListenerEnvironment;
class CSourceEnvironment;
class CEnvironmentSend;

enum : ULONG
{
    MIC_ECHO_BLOCK = 128,
    MIC_ECHO_RATE = 44100,
    MIC_ECHO_LEVEL_START = 0x7FFF,
};

// The room every echo chain starts with.
extern const GlobalReverbParams MicEchoEnvironment;

class CMicEcho
{
  public:
    CMicEcho();
    ~CMicEcho() { Release(); }

    static void* operator new(size_t cb) noexcept { return AllocateEngineObject(cb); }
    static void operator delete(void* p) noexcept { FreeAligned(p); }

    // Builds the chain on the engine's processor path; E_OUTOFMEMORY when any part of it fails (what
    // was built stays for Release). Runs float arithmetic: call inside a floating-point save.
    HRESULT BuildChain(CSoundEngine* pEngine);
    // The level word as both send levels; E_FAIL without a source environment.
    HRESULT SetLevel(ULONG ulWord);
    // The echo's room, taken at the next Process.
    void SetEnvironment(const GlobalReverbParams* pParams);
    // 128 frames in place: with the mix flag 7/8 of dry plus wet, else the wet signal alone. Returns 1.
    // Runs float arithmetic: call inside a floating-point save.
    ULONG Process(SHORT* psLeft, SHORT* psRight, ULONG ulMix);
    // Frees the chain; the object can build again.
    void Release();

    ULONG LevelWord() const { return m_ulLevel; }
    ULONG FloatPath() const { return m_ulFloat; }
    CListenerEnvironment* Listener() const { return m_pListener; }
    CSourceEnvironment* Source() const { return m_pSource; }
    CEnvironmentSend* Send() const { return m_pSend; }
    CEnvironmentNode* Node() const { return m_pNode; }
    CReverb* Reverb() const { return m_pReverb; }
    // The wet planes of the last block: front left, front right, rear left, rear right.
    const LONG* WetPlane(ULONG ulPlane) const { return m_aplPlanes[ulPlane]; }

  private:
    CSoundEngine* m_pEngine;
    CEnvironmentNode* m_pNode; // not referenced once it is the send's sink
    CReverb* m_pReverb;
    CListenerEnvironment* m_pListener;
    CSourceEnvironment* m_pSource;
    CEnvironmentSend* m_pSend;
    PVOID m_pBuffer;
    LONG* m_aplPlanes[4];
    PVOID m_pMono; // float samples on the float path, int16 on the fixed path
    ULONG m_ulLevel;
    ULONG m_ulFloat;
    ULONG m_ulNodeIsSink;
};
