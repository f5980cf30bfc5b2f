// The listener's environment: which parameter model (EAX 1.0, I3DL2, global reverb, EAX 2.0) the reverb
// follows, the I3DL2 and global sets, and the reverb block they are applied to.
#pragma once

#include "EaxListener.h"
#include "EngineObject.h"
#include "EngineRecords.h"
#include "ReverbParamBlock.h"
#include "Source3D.h"

enum : ULONG
{
    I3DL2_VALUE_COUNT = 12,
    I3DL2_DIRTY_ALL = 0xFFF,
};

class CListenerEnvironment : public CReverbParamBlock
{
  public:
    static CListenerEnvironment* Create(ULONG ulModel, CSoundEngine* pEngine = nullptr);
    static void Destroy(CListenerEnvironment* pEnvironment);

    ULONG Model() const { return m_ulModel; }
    // Resets the parameters to the defaults of a model (the I3DL2 and global models to the off set).
    void ResetToModel(ULONG ulModel);
    void ResetToI3DL2();
    void ResetToGlobal();
    // Keeps the reverb, resets the block; returns 1.
    ULONG AttachReverb(IReverbParameters* pReverb);
    // The reverb goes (the graph is torn down); the block stays.
    void DetachReverb() { m_pReverb = nullptr; }
    // Marks every value of the model's current set for the next Update (a new reverb gets them all).
    void ReapplyAll();

    // The global set, applied at the next Update; while locked, I3DL2 and EAX changes are only stored.
    void SetGlobalParameters(const GlobalReverbParams& params, ULONG ulLock);
    const GlobalReverbParams& GlobalParameters() const { return m_Global; }
    ULONG Locked() const { return m_ulLock; }
    ULONG GlobalPending() const { return m_ulGlobalPending; }
    // The current I3DL2 set: all twelve values, or one (index 0..11 in record order), stored unchecked.
    void SetI3DL2Parameters(const GlobalReverbParams& params);
    void SetI3DL2Value(ULONG ulIndex, const void* pValue);
    const GlobalReverbParams& I3DL2() const { return m_I3DL2; }
    ULONG I3DL2Dirty() const { return m_ulI3DL2Dirty; }

    // Once per processing block (and after a listener change): the global set, the I3DL2 changes, the
    // EAX 1.0 changes, then the block to the reverb.
    void Update();

    // The EAX 2.0 and EAX 1.0 layers, writing the same block.
    CEaxListener& Eax() { return m_Eax; }

  private:
    explicit CListenerEnvironment(CSoundEngine* pEngine);
    void ApplyI3DL2();
    void ApplyGlobalParameters();
    // Clamps the values whose bits are set (in place) and writes them into the block.
    void ApplySet(GlobalReverbParams& set, ULONG ulBits);

    ULONG m_ulLock;
    ULONG m_ulReserved;
    GlobalReverbParams m_Global;
    GlobalReverbParams m_I3DL2;
    ULONG m_ulGlobalPending;
    ULONG m_ulI3DL2Dirty;
    CEaxListener m_Eax;
};
