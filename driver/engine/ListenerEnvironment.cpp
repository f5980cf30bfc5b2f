/*
 * Creates, resets and destroys the listener's reverb parameter sets, with the chosen model
 * deciding which defaults are loaded.
 */
#include "ListenerEnvironment.h"

#include <string.h>

#include <new>

CListenerEnvironment* CListenerEnvironment::Create(ULONG ulModel)
{
    PVOID pBlock = AllocateEngineObject(sizeof(CListenerEnvironment));
    if (!pBlock)
    {
        return nullptr;
    }
    CListenerEnvironment* pEnvironment = new (pBlock) CListenerEnvironment();
    // ResetToModel fills m_Eax for the two EAX models alone, so it is zeroed here for the others.
    memset(&pEnvironment->m_Eax, 0, sizeof(pEnvironment->m_Eax));
    pEnvironment->m_ulLock = 0;
    pEnvironment->ResetToModel(ulModel);
    return pEnvironment;
}

void CListenerEnvironment::Destroy(CListenerEnvironment* pEnvironment)
{
    if (pEnvironment)
    {
        // The object was built by placement new in an engine block, so its destructor runs
        // explicitly before the block is freed.
        pEnvironment->~CListenerEnvironment();
        FreeAligned(pEnvironment);
    }
}

void CListenerEnvironment::ResetToModel(ULONG ulModel)
{
    m_ulModel = ulModel;
    m_Global = kGlobalReverbOff;
    m_I3DL2 = kGlobalReverbOff;
    if (ulModel == ENV_MODEL_EAX2)
    {
        m_Eax.ResetEax2();
    }
    else if (ulModel == ENV_MODEL_EAX1)
    {
        m_Eax.ResetEax1();
    }
}

void CListenerEnvironment::SetGlobalParameters(const GlobalReverbParams& params, ULONG ulLock)
{
    m_Global = params;
    m_ulLock = ulLock;
}
