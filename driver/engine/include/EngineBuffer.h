// What the engine's graph rebuilds and processing pass need of a client sound buffer. Sound buffers
// derive from this entry of the engine's buffer list.
#pragma once

#include "EngineCom.h"

class CEngineBuffer
{
  public:
    virtual ~CEngineBuffer() = default;

    // Before the block loop of a pass: buffers whose voice resamples by itself move one block.
    virtual void PreStep() = 0;
    // Once per rendered block: a playing buffer with a voice moves one block into it.
    virtual void TransferStep() = 0;
    // Rebuilds the voice chain (voice allocation); force is set when the buffer starts playing.
    virtual HRESULT Restore(BOOL bForce) = 0;
    // Takes the voice away (graph teardown, voice stealing).
    virtual void ReleaseVoice() = 0;
    // Switches the buffer's environment block to a model (1, 2, 4 or 8).
    virtual HRESULT SelectEnvironmentModel(ULONG ulModel) = 0;
    // Drops the environment processing (the listener environment goes away).
    virtual void DeleteSourceEnvironment() = 0;
    virtual ULONG Is3D() const = 0;
    virtual ULONG ListenerId() const = 0;
    // Re-applies the 3D parameters (a listener changed).
    virtual void Apply3DParameters() = 0;

    // What voice allocation and stealing read of a buffer.
    // 0 new, 1 playing, 2 stopped.
    virtual ULONG PlayState() const { return 0; }
    // ((level 0 + level 1) / 2) x 3D gain + 1.
    virtual ULONG GetLevel() const { return 1; }
    // Voice-manager priority; larger values are stolen first.
    virtual ULONG Priority() const { return 0; }
    // The auxiliary word that keeps a voice out of quietest-first stealing while others qualify.
    virtual ULONG AuxWord() const { return 0; }
    // Marks the buffer stopped before its voice is taken (voice stealing).
    virtual void StopVoice() {}

    // Voice usage of the buffer {voices, resources, resources}, kept by CSoundEngine::AccountVoice; a buffer
    // with the exclusion word set takes no voice slot and moves no count.
    ULONG m_aulVoiceUsage[3] = {0, 0, 0};
    ULONG m_ulAccountExcluded = 0;

    // Buffer-list links, owned by the engine.
    CEngineBuffer* m_pNextBuffer = nullptr;
    // 0 when TransferStep would move nothing (the buffer's voice pulls in its own reads): the pass leaves
    // the call out.
    ULONG m_ulTransferStep = 1;
    CEngineBuffer* m_pPrevBuffer = nullptr;
    // A 3D update is pending (a DirectSound 3D set stored its record): owned by the engine, under the
    // render lock; the next pass, or the first reader of the 3D values before it, runs Apply3DParameters.
    ULONG m_ul3DPending = 0;
};
