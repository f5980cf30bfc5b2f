// The holder of a control program's event.
#include "UserEvent.h"
#include "PoolTag.h"

#include <stdunk.h>

namespace
{
const ULONG kTagUserEvent = PoolTag("EVEN");
}

// Two control programs may set and clear at once, with no lock between them: the event word changes only by
// interlocked exchanges, so each reference taken is released exactly once.
NTSTATUS CUserEvent::ReferenceByHandle(PIRP Irp)
{
    PAGED_CODE();
    PVOID volatile* const ppEvent = reinterpret_cast<PVOID volatile*>(&m_pEvent);
    if (InterlockedCompareExchangePointer(ppEvent, nullptr, nullptr))
    {
        return STATUS_UNSUCCESSFUL;
    }
    // User-mode handles are 32-bit values; they are sign-extended as the system does for 32-bit callers.
    LONG lHandle = 0;
    RtlCopyMemory(&lHandle, Irp->AssociatedIrp.SystemBuffer, sizeof(lHandle));
    PVOID pObject = nullptr;
    const NTSTATUS ntStatus =
        ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(LONG_PTR(lHandle)), EVENT_MODIFY_STATE,
                                  *ExEventObjectType, Irp->RequestorMode, &pObject, nullptr);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    // Another set got in first: its event stays, this reference goes back.
    if (InterlockedCompareExchangePointer(ppEvent, pObject, nullptr))
    {
        ObDereferenceObject(pObject);
        return STATUS_UNSUCCESSFUL;
    }
    return ntStatus;
}

NTSTATUS CUserEvent::Dereference()
{
    PAGED_CODE();
    PVOID pEvent = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pEvent), nullptr);
    if (pEvent)
    {
        ObDereferenceObject(pEvent);
    }
    return STATUS_UNSUCCESSFUL;
}

CUserEvent* NewUserEvent()
{
    return PcNewPoolObject<CUserEvent>(NonPagedPool, kTagUserEvent);
}

void DeleteUserEvent(CUserEvent* pUserEvent)
{
    if (pUserEvent)
    {
        pUserEvent->Dereference();
        PcDeletePoolObject(pUserEvent);
    }
}
