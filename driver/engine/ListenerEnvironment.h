// The listener's environment: which parameter model (EAX 1.0, I3DL2, global reverb, EAX 2.0) the reverb
// follows, and the global reverb set. The parameter model itself and the reverb attach here.
#pragma once

#include "EngineObject.h"
#include "EngineRecords.h"

class CListenerEnvironment
{
  public:
    static CListenerEnvironment* Create(ULONG ulModel);
    static void Destroy(CListenerEnvironment* pEnvironment);

    ULONG Model() const { return m_ulModel; }
    // Resets the parameters to the defaults of a model; the global model's defaults are the off set.
    void ResetToModel(ULONG ulModel);
    void SetGlobalParameters(const GlobalReverbParams& params, ULONG ulLock);
    const GlobalReverbParams& GlobalParameters() const { return m_Global; }
    ULONG Locked() const { return m_ulLock; }
    // Per-block update of the derived reverb parameters.
    void Update() {}

  private:
    ULONG m_ulModel;
    ULONG m_ulLock;
    GlobalReverbParams m_Global;
};

// One DirectSound 3D listener, keyed by its instance id.
class CListener3D
{
  public:
    static CListener3D* Create(ULONG ulId);
    static void Destroy(CListener3D* pListener);

    ULONG m_ulId;
    CListener3D* m_pNext;
};
