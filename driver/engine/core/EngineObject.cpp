/*
 * Supplies the engine's zeroed, 16-byte aligned pool blocks, a base class that counts references
 * and can be aggregated, and a set of kernel events. AllocateEngineObject keeps the raw pool
 * pointer just below the block, and FreeAligned reads it back from there, so a block from the one
 * must go back through the other. The events and their holder are such blocks.
 */
#include "EngineObject.h"

#include <string.h>

PVOID AllocateEngineObject(SIZE_T cbSize)
{
    PUCHAR pRaw = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, cbSize + 32, kEnginePoolTag));
    if (!pRaw)
    {
        return nullptr;
    }
    memset(pRaw, 0, cbSize + 32);
    // Leaves room for the stored pointer, then rounds up: raw 0x1008 gives block 0x1020 with the
    // pointer kept at 0x1010. The shift is at most 31 bytes, which the extra 32 cover.
    ULONG_PTR ulAligned = (reinterpret_cast<ULONG_PTR>(pRaw) + 16 + 15) & ~static_cast<ULONG_PTR>(15);
    PUCHAR pBlock = reinterpret_cast<PUCHAR>(ulAligned);
    *reinterpret_cast<PVOID*>(pBlock - 16) = pRaw;
    return pBlock;
}

PVOID AllocateAligned(SIZE_T cbSize, ULONG /*ulLetters*/)
{
    return AllocateEngineObject(cbSize);
}

void FreeAligned(PVOID pBlock)
{
    if (pBlock)
    {
        ExFreePoolWithTag(*reinterpret_cast<PVOID*>(static_cast<PUCHAR>(pBlock) - 16), kEnginePoolTag);
    }
}

CEngineUnknown::CEngineUnknown(IUnknown* pOuter) : m_lRefCount(0)
{
    m_Self.m_pOwner = this;
    // Without an outer object the object is its own outer, so m_pOuter is not null after
    // construction.
    m_pOuter = pOuter ? pOuter : &m_Self;
}

CEngineUnknown::~CEngineUnknown() = default;

HRESULT CEngineUnknown::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IUnknown))
    {
        return EngineReturnInterface(static_cast<IUnknown*>(&m_Self), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CEngineUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(++m_lRefCount);
}

ULONG CEngineUnknown::NonDelegatingRelease()
{
    LONG lCount = --m_lRefCount;
    if (lCount == 0)
    {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(lCount);
}

CEngineEvents* CEngineEvents::Create()
{
    CEngineEvents* pEvents = static_cast<CEngineEvents*>(AllocateEngineObject(sizeof(CEngineEvents)));
    if (!pEvents)
    {
        return nullptr;
    }
    for (ULONG i = 0; i < ENGINE_EVENT_COUNT; i++)
    {
        pEvents->m_apEvents[i] = static_cast<PKEVENT>(AllocateEngineObject(sizeof(KEVENT)));
        if (!pEvents->m_apEvents[i])
        {
            // Entries not yet filled are still null from the zeroed block, so Destroy can free a
            // half-built set.
            Destroy(pEvents);
            return nullptr;
        }
        // Starts signalled and stays so until it is reset, so a wait before that passes at once.
        KeInitializeEvent(pEvents->m_apEvents[i], NotificationEvent, TRUE);
    }
    return pEvents;
}

void CEngineEvents::Destroy(CEngineEvents* pEvents)
{
    if (!pEvents)
    {
        return;
    }
    for (ULONG i = 0; i < ENGINE_EVENT_COUNT; i++)
    {
        FreeAligned(pEvents->m_apEvents[i]);
    }
    FreeAligned(pEvents);
}

void CEngineEvents::WaitEngineEvent(ULONG ulIndex)
{
    // A non-alertable kernel wait without a time-out returns only STATUS_SUCCESS.
    KeWaitForSingleObject(m_apEvents[ulIndex], Executive, KernelMode, FALSE, nullptr);
}
