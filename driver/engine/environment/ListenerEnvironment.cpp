/*
 * Stores the parameter sets of the listener's reverb and turns them into one block of reverb
 * parameters. The setters copy values and mark what changed; Update then clamps the marked values,
 * writes them into the block and commits it. The I3DL2 and global sets both pass through ApplySet,
 * while the EAX layer is bound to the same block and its dirty bits and writes them itself. The
 * lock given with the global set holds back the I3DL2 and EAX 1.0 steps of Update.
 */
#include "ListenerEnvironment.h"

#include <string.h>

#include <new>

CListenerEnvironment::CListenerEnvironment(CSoundEngine* pEngine)
    : CReverbParamBlock(pEngine), m_ulLock(0), m_ulReserved(0), m_Global(kGlobalReverbOff),
      m_I3DL2(kGlobalReverbOff), m_ulGlobalPending(0), m_ulI3DL2Dirty(0)
{
    memset(&m_Eax, 0, sizeof(m_Eax));
    m_Eax.Bind(&m_Block, &m_ulBlockDirty);
}

// The object is built by placement new in engine memory, so it has to be released through Destroy;
// a plain delete would not match the allocation. Returns null when the memory cannot be had.
CListenerEnvironment* CListenerEnvironment::Create(ULONG ulModel, CSoundEngine* pEngine)
{
    PVOID pBlock = AllocateEngineObject(sizeof(CListenerEnvironment));
    if (!pBlock)
    {
        return nullptr;
    }
    CListenerEnvironment* pEnvironment = new (pBlock) CListenerEnvironment(pEngine);
    pEnvironment->ResetBlock();
    pEnvironment->ResetToModel(ulModel);
    return pEnvironment;
}

void CListenerEnvironment::Destroy(CListenerEnvironment* pEnvironment)
{
    if (pEnvironment)
    {
        pEnvironment->~CListenerEnvironment();
        FreeAligned(pEnvironment);
    }
}

void CListenerEnvironment::ResetToModel(ULONG ulModel)
{
    switch (ulModel)
    {
    case ENV_MODEL_I3DL2:
        ResetToI3DL2();
        break;
    case ENV_MODEL_GLOBAL:
        ResetToGlobal();
        break;
    case ENV_MODEL_EAX2:
        m_ulModel = ulModel;
        m_Eax.ResetEax2();
        break;
    case ENV_MODEL_EAX1:
        m_ulModel = ulModel;
        m_Eax.ResetEax1();
        break;
    default:
        m_ulModel = ulModel;
        break;
    }
}

void CListenerEnvironment::ResetToI3DL2()
{
    m_ulModel = ENV_MODEL_I3DL2;
    m_I3DL2 = kGlobalReverbOff;
    m_ulI3DL2Dirty = I3DL2_DIRTY_ALL;
    if (!m_ulLock)
    {
        ResetBlock();
    }
}

void CListenerEnvironment::ResetToGlobal()
{
    // Runs first because it sets the I3DL2 model, which the next line then replaces.
    ResetToI3DL2();
    m_ulModel = ENV_MODEL_GLOBAL;
}

ULONG CListenerEnvironment::AttachReverb(IReverbParameters* pReverb)
{
    m_pReverb = pReverb;
    ResetBlock();
    return 1;
}

void CListenerEnvironment::ReapplyAll()
{
    switch (m_ulModel)
    {
    case ENV_MODEL_EAX2:
        m_Eax.ReapplyEax2();
        break;
    case ENV_MODEL_EAX1:
        m_Eax.SetEax1Changes(0xF);
        break;
    default:
        m_ulI3DL2Dirty = I3DL2_DIRTY_ALL;
        break;
    }
}

void CListenerEnvironment::SetGlobalParameters(const GlobalReverbParams& params, ULONG ulLock)
{
    m_Global = params;
    m_ulLock = ulLock;
    m_ulGlobalPending = 1;
    // Done even under the lock, unlike in SetI3DL2Parameters; the set itself reaches the block
    // only in the next Update.
    ResetBlock();
}

void CListenerEnvironment::SetI3DL2Parameters(const GlobalReverbParams& params)
{
    m_I3DL2 = params;
    m_ulI3DL2Dirty = I3DL2_DIRTY_ALL;
    if (!m_ulLock)
    {
        ResetBlock();
    }
}

void CListenerEnvironment::SetI3DL2Value(ULONG ulIndex, const void* pValue)
{
    if (ulIndex >= I3DL2_VALUE_COUNT)
    {
        return;
    }
    // The record is addressed as 4-byte values: index 3 writes bytes 12 to 15 and marks bit 0x8,
    // the one ApplySet reads as the decay time. Reordering the record would break this pairing.
    memcpy(reinterpret_cast<UCHAR*>(&m_I3DL2) + ulIndex * 4, pValue, 4);
    m_ulI3DL2Dirty |= 1u << ulIndex;
}

// The clamped values go back into the set as well, so after an Update its getter returns what is
// in use.
void CListenerEnvironment::ApplySet(GlobalReverbParams& v, ULONG ulBits)
{
    ReverbParams& b = m_Block;
    ULONG d = 0;
    BOOL bSize = FALSE;
    if (ulBits & 0x1)
    {
        b.lRoom = v.Room = ClampLong(v.Room, -10000, 0);
        d |= REVERB_BIT_ROOM;
    }
    if (ulBits & 0x2)
    {
        b.lRoomHF = v.RoomHF = ClampLong(v.RoomHF, -10000, 0);
        d |= REVERB_BIT_ROOM_HF;
    }
    if (ulBits & 0x4)
    {
        b.flRoomRolloffFactor = v.RoomRolloffFactor = ClampFloat(v.RoomRolloffFactor, 0.0f, 10.0f);
        d |= REVERB_BIT_ROLLOFF;
    }
    if (ulBits & 0x8)
    {
        b.flDecayTime = v.DecayTime = ClampFloat(v.DecayTime, 0.1f, 20.0f);
        d |= REVERB_BIT_DECAY | REVERB_BIT_SIZE;
        bSize = TRUE;
    }
    if (ulBits & 0x10)
    {
        b.flDecayHFRatio = v.DecayHFRatio = ClampFloat(v.DecayHFRatio, 0.1f, 2.0f);
        d |= REVERB_BIT_DECAY_HF_RATIO;
    }
    if (ulBits & 0x20)
    {
        b.lReflections = v.Reflections = ClampLong(v.Reflections, -10000, 1000);
        d |= REVERB_BIT_REFLECTIONS;
    }
    if (ulBits & 0x40)
    {
        b.flReflectionsDelay = v.ReflectionsDelay = ClampFloat(v.ReflectionsDelay, 0.0f, 0.3f);
        d |= REVERB_BIT_REFLECTIONS_DELAY;
    }
    if (ulBits & 0x80)
    {
        b.lReverb = v.Reverb = ClampLong(v.Reverb, -10000, 2000);
        d |= REVERB_BIT_REVERB;
    }
    if (ulBits & 0x100)
    {
        b.flReverbDelay = v.ReverbDelay = ClampFloat(v.ReverbDelay, 0.0f, 0.1f);
        d |= REVERB_BIT_REVERB_DELAY;
    }
    if (ulBits & 0x200)
    {
        v.Diffusion = ClampFloat(v.Diffusion, 0.0f, 100.0f);
        b.flDiffusion = v.Diffusion * 0.01f;
        d |= REVERB_BIT_DIFFUSION;
    }
    if (ulBits & 0x400)
    {
        v.Density = ClampFloat(v.Density, 0.0f, 100.0f);
        d |= REVERB_BIT_SIZE;
        bSize = TRUE;
    }
    if (ulBits & 0x800)
    {
        b.flHFReference = v.HFReference = ClampFloat(v.HFReference, 20.0f, 20000.0f);
        d |= REVERB_BIT_HF_REFERENCE;
    }
    // Decay time 2 and density 100 give 1 x 1 x 5 = 5; density 0 doubles that to 10. Decay times
    // of 1 s and below come out at zero or less and are raised to 1. The decay time is read from
    // the block, so a change of density alone works with the one applied last.
    if (bSize)
    {
        // The room grows with the decay time, more so at low density.
        float flSize = (2.0f - v.Density * 0.01f) * (b.flDecayTime - 1.0f) * 5.0f;
        b.flEnvironmentSize = ClampFloat(flSize, 1.0f, 60.0f);
    }
    m_ulBlockDirty |= d;
}

void CListenerEnvironment::ApplyI3DL2()
{
    ApplySet(m_I3DL2, m_ulI3DL2Dirty);
    m_ulI3DL2Dirty = 0;
    m_Eax.RefreshEax1View();
}

void CListenerEnvironment::ApplyGlobalParameters()
{
    ApplySet(m_Global, I3DL2_DIRTY_ALL);
    m_ulGlobalPending = 0;
    m_ulBlockDirty = REVERB_DIRTY_ALL;
    // The current set reads back what was applied.
    const ReverbParams& b = m_Block;
    m_I3DL2.Room = b.lRoom;
    m_I3DL2.RoomHF = b.lRoomHF;
    m_I3DL2.RoomRolloffFactor = b.flRoomRolloffFactor;
    m_I3DL2.DecayTime = b.flDecayTime;
    m_I3DL2.DecayHFRatio = b.flDecayHFRatio;
    m_I3DL2.Reflections = b.lReflections;
    m_I3DL2.ReflectionsDelay = b.flReflectionsDelay;
    m_I3DL2.Reverb = b.lReverb;
    m_I3DL2.ReverbDelay = b.flReverbDelay;
    m_I3DL2.Diffusion = b.flDiffusion * 100.0f;
    // ApplySet writes no density into the block, only the size made from it, so this value comes
    // from the global set, already clamped.
    m_I3DL2.Density = m_Global.Density;
    m_I3DL2.HFReference = b.flHFReference;
    m_Eax.RefreshEax1View();
}

void CListenerEnvironment::Update()
{
    // The global set goes first and overwrites the I3DL2 set, so I3DL2 bits still marked write
    // those same values again. While locked, the I3DL2 and EAX 1.0 marks stay set.
    if (m_ulGlobalPending)
    {
        ApplyGlobalParameters();
    }
    if (!m_ulLock && m_ulI3DL2Dirty)
    {
        ApplyI3DL2();
    }
    if (!m_ulLock && m_ulModel == ENV_MODEL_EAX1 && m_Eax.Eax1Changes())
    {
        m_Eax.ApplyEax1();
    }
    Commit();
}
