// The EAX 2.0 and EAX 1.0 listener layers of the listener environment, and the reverb parameter block they
// fill (the listener environment's block, see ReverbParamBlock.h).
#pragma once

#include "EngineCom.h"

#pragma pack(push, 4)
// The EAX 2.0 listener's all-parameters record (56 bytes).
struct EAX2_LISTENER
{
    LONG lRoom;
    LONG lRoomHF;
    float flRoomRolloffFactor;
    float flDecayTime;
    float flDecayHFRatio;
    LONG lReflections;
    float flReflectionsDelay;
    LONG lReverb;
    float flReverbDelay;
    ULONG ulEnvironment;
    float flEnvironmentSize;
    float flEnvironmentDiffusion;
    float flAirAbsorptionHF;
    ULONG ulFlags;
};
// The EAX 1.0 listener's all-parameters record (16 bytes).
struct EAX1_LISTENER
{
    ULONG ulEnvironment;
    float flVolume;
    float flDecayTime;
    float flDamping;
};
// The reverb parameter block (17 words).
struct ReverbParams
{
    LONG lRoom;
    LONG lRoomHF;
    float flRoomRolloffFactor;
    float flDecayTime;
    float flDecayHFRatio;
    float flDecayHFLimit;
    LONG lReflections;
    float flReflectionsDelay;
    LONG lReverb;
    float flReverbDelay;
    float flEnvironmentSize;
    float flDiffusion;
    float flAirAbsorptionHF;
    float flHFReference;
    float flModulationRate;
    float flModulationDepth;
    ULONG ulReserved;
};
#pragma pack(pop)
static_assert(sizeof(EAX2_LISTENER) == 56, "the EAX 2.0 listener record is 56 bytes");
static_assert(sizeof(EAX1_LISTENER) == 16, "the EAX 1.0 listener record is 16 bytes");
static_assert(sizeof(ReverbParams) == 68, "the reverb block is 17 words");

enum : ULONG
{
    EAX_ENVIRONMENT_COUNT = 26,
    EAX2_ITEM_NONE = 0,
    EAX2_ITEM_ALL = 1,
    EAX2_ITEM_FLAGS = 15, // items 2..15: the record's fields in order
    EAX2_PENDING_ALL = 0x3FFF,
    EAX2_FLAG_DECAY_SCALE = 0x1,
    EAX2_FLAG_REFLECTIONS_SCALE = 0x2,
    EAX2_FLAG_REFLECTIONS_DELAY_SCALE = 0x4,
    EAX2_FLAG_REVERB_SCALE = 0x8,
    EAX2_FLAG_REVERB_DELAY_SCALE = 0x10,
    EAX2_FLAG_DECAY_HF_LIMIT = 0x20,
    REVERB_DIRTY_ALL = 0x31FFFF,
};

// One preset row: the EAX 2.0 record values an environment index selects, with its HF reference.
struct EAX_PRESET
{
    EAX2_LISTENER values;
    float flHFReference;
};
extern const EAX_PRESET g_aEax2Presets[EAX_ENVIRONMENT_COUNT];
extern const EAX_PRESET g_aEax1Presets[EAX_ENVIRONMENT_COUNT];

class CEaxListener
{
  public:
    // The block the layers write (the listener environment's).
    void Bind(ReverbParams* pBlock, PULONG pulBlockDirty)
    {
        m_pBlock = pBlock;
        m_pulBlockDirty = pulBlockDirty;
    }
    // EAX 2.0 reset (model 8): generic preset, committed at once.
    void ResetEax2();
    // EAX 1.0 reset (model 1).
    void ResetEax1();

    // EAX 2.0: stores an item as pending (items 1..15; size checked by the caller).
    void SetEax2Item(ULONG ulItem, const void* pValue);
    // The pending value of an item into pValue; its size, or 0 for an unknown item.
    ULONG GetEax2Item(ULONG ulItem, void* pValue) const;
    // committed |= pending; pending = 0.
    void CommitEax2();
    // The apply step: committed values clamped into the block.
    void ApplyEax2();

    // EAX 1.0: item 0 all, 1..4 one by one; the change mask collects what was set.
    void SetEax1Item(ULONG ulItem, const void* pValue);
    ULONG GetEax1Item(ULONG ulItem, void* pValue) const;
    void ApplyEax1();
    // Applies every committed EAX 2.0 value again (the environment's preset first, then each value);
    // values still pending wait for their commit.
    void ReapplyEax2();
    void SetEax1Changes(ULONG ul) { m_ulEax1Changes |= ul; }
    // The EAX 1.0 view (volume, decay time, damping) of the block's values.
    void RefreshEax1View();

    const EAX2_LISTENER& Eax2() const { return m_Eax2; }
    const EAX1_LISTENER& Eax1() const { return m_Eax1; }
    const ReverbParams& Block() const { return *m_pBlock; }
    ULONG BlockDirty() const { return *m_pulBlockDirty; }
    ULONG Eax2Pending() const { return m_ulPending; }
    ULONG Eax2Committed() const { return m_ulCommitted; }
    ULONG Eax1Changes() const { return m_ulEax1Changes; }

  private:
    void RefreshReferences();
    void Rescale();
    void DeriveHFLimit();
    void CopyPresetToPending(ULONG ulIndex);
    void CopyPresetToBlock(const EAX_PRESET& preset);
    // The committed fields of the set record into the applied one.
    void TakeCommitted(ULONG ulCommitted);
    // The applied record's fields named by m_ulCommitted into the block.
    void ApplyCommitted();
    // The block to its initial state, every change bit set (as the listener environment's reset).
    void ResetBlock();

    // What the caller set (a get returns it, deferred values included) and what the block was built from.
    EAX2_LISTENER m_Eax2;
    EAX2_LISTENER m_Applied;
    float m_flRefSize;
    float m_flRefDecay;
    LONG m_lRefReflections;
    float m_flRefReflectionsDelay;
    LONG m_lRefReverb;
    float m_flRefReverbDelay;
    ULONG m_ulPending;
    ULONG m_ulCommitted;
    // The all-parameters item resets the block before its values are applied: pending until the
    // commit, then done by the apply step.
    ULONG m_ulResetPending;
    ULONG m_ulResetCommitted;
    EAX1_LISTENER m_Eax1;
    ULONG m_ulEax1Changes;
    ReverbParams* m_pBlock;
    PULONG m_pulBlockDirty;
};

// Clamps that take NaN to the lower bound.
float ClampFloat(float f, float flLow, float flHigh);
LONG ClampLong(LONG l, LONG lLow, LONG lHigh);
