#include "ListenerEnvironment.h"

#include <new>

CListenerEnvironment* CListenerEnvironment::Create(ULONG ulModel)
{
    PVOID pBlock = AllocateEngineObject(sizeof(CListenerEnvironment));
    if (!pBlock)
    {
        return nullptr;
    }
    CListenerEnvironment* pEnvironment = new (pBlock) CListenerEnvironment();
    pEnvironment->m_ulLock = 0;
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
    m_ulModel = ulModel;
    m_Global = kGlobalReverbOff;
}

void CListenerEnvironment::SetGlobalParameters(const GlobalReverbParams& params, ULONG ulLock)
{
    m_Global = params;
    m_ulLock = ulLock;
}

CListener3D* CListener3D::Create(ULONG ulId)
{
    PVOID pBlock = AllocateEngineObject(sizeof(CListener3D));
    if (!pBlock)
    {
        return nullptr;
    }
    CListener3D* pListener = new (pBlock) CListener3D();
    pListener->m_ulId = ulId;
    pListener->m_pNext = nullptr;
    return pListener;
}

void CListener3D::Destroy(CListener3D* pListener)
{
    if (pListener)
    {
        pListener->~CListener3D();
        FreeAligned(pListener);
    }
}
