// The listener's environment: which parameter model (EAX 1.0, I3DL2, global reverb, EAX 2.0) the reverb
// follows, and the global reverb set. The parameter model itself and the reverb attach here.
#pragma once

#include "EngineObject.h"
#include "EaxListener.h"
#include "EngineRecords.h"
#include "Source3D.h"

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
    // The EAX 2.0 and EAX 1.0 layers and their reverb block.
    CEaxListener& Eax() { return m_Eax; }
    // The I3DL2 listener set (the values the I3DL2 property set reads and writes).
    GlobalReverbParams m_I3DL2;

  private:
    ULONG m_ulModel;
    ULONG m_ulLock;
    GlobalReverbParams m_Global;
    CEaxListener m_Eax;
};
