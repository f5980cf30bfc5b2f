// The reverb parameter block of the listener environment: the 17-word block with its dirty word, the
// source environments attached to the listener and the reverb that consumes the block.
#pragma once

#include "EaxListener.h"
#include "EngineObject.h"

class CSoundEngine;
class CSourceEnvironment;

// Dirty bits of the reverb block (one per word, plus the reset-only bits).
enum : ULONG
{
    REVERB_BIT_ROOM = 0x1,
    REVERB_BIT_ROOM_HF = 0x2,
    REVERB_BIT_ROLLOFF = 0x4,
    REVERB_BIT_DECAY = 0x8,
    REVERB_BIT_DECAY_HF_RATIO = 0x10,
    REVERB_BIT_RESET_LOOP = 0x20,
    REVERB_BIT_REFLECTIONS = 0x40,
    REVERB_BIT_REFLECTIONS_DELAY = 0x80,
    REVERB_BIT_REVERB = 0x100,
    REVERB_BIT_REVERB_DELAY = 0x200,
    REVERB_BIT_SIZE = 0x400,
    REVERB_BIT_DIFFUSION = 0x800,
    REVERB_BIT_AIR_ABSORPTION = 0x1000,
    REVERB_BIT_HF_REFERENCE = 0x2000,
    REVERB_BIT_MODULATION_RATE = 0x4000,
    REVERB_BIT_MODULATION_DEPTH = 0x8000,
    REVERB_BIT_FLAGS = 0x10000,
    REVERB_BIT_RESET_ROOM = 0x100000,
    REVERB_BIT_RESET_MATRIX = 0x200000,
};

// What the block is handed to: the reverb's parameter entry (it clears the bits it has handled).
class IReverbParameters
{
  public:
    virtual void SetParameters(const ReverbParams* pBlock, PULONG pulDirty) = 0;
};

class CReverbParamBlock
{
  public:
    explicit CReverbParamBlock(CSoundEngine* pEngine);
    ~CReverbParamBlock();

    // 1 when the source was added (0 when its node cannot be allocated).
    ULONG AddSource(CSourceEnvironment* pSource);
    void RemoveSource(CSourceEnvironment* pSource);
    ULONG SourceCount() const;
    // Zeroed block with the HF limit 20 s and the HF reference 5000 Hz; every bit dirty.
    void ResetBlock();
    // Hands a dirty block to the reverb.
    void Commit();

    ReverbParams& Block() { return m_Block; }
    const ReverbParams& Block() const { return m_Block; }
    ULONG BlockDirty() const { return m_ulBlockDirty; }
    PULONG BlockDirtyWord() { return &m_ulBlockDirty; }
    IReverbParameters* Reverb() const { return m_pReverb; }
    CSoundEngine* Engine() const { return m_pEngine; }

  protected:
    struct SOURCE_NODE
    {
        CSourceEnvironment* pSource;
        SOURCE_NODE* pNext;
    };
    SOURCE_NODE* m_pSources;
    IReverbParameters* m_pReverb;
    ReverbParams m_Block;
    ULONG m_ulBlockDirty;
    ULONG m_ulModel;
    CSoundEngine* m_pEngine;
};
