// The holder of a control program's event.
#include "UserEvent.h"
#include "PoolTag.h"

#include <stdunk.h>

namespace
{
// Keeps one referenced event per holder: ReferenceByHandle turns a caller's handle into an object
// pointer, and Dereference gives the reference back. DeleteUserEvent does the same before it frees
// the holder, so an event still set is not leaked.
const ULONG kTagUserEvent = PoolTag("EVEN");
}

NTSTATUS CUserEvent::ReferenceByHandle(PIRP Irp)
{
    PAGED_CODE();
    // A second event is refused until Dereference clears the first; overwriting the pointer would
    // lose its reference.
    if (m_pEvent)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // User-mode handles are 32-bit values; they are sign-extended as the system does for 32-bit callers.
    LONG lHandle = 0;
    RtlCopyMemory(&lHandle, Irp->AssociatedIrp.SystemBuffer, sizeof(lHandle));
    PVOID pObject = nullptr;
    // RequestorMode makes the system check a user-mode caller's access to the handle.
    const NTSTATUS ntStatus =
        ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(LONG_PTR(lHandle)), EVENT_MODIFY_STATE,
                                  *ExEventObjectType, Irp->RequestorMode, &pObject, nullptr);
    if (NT_SUCCESS(ntStatus))
    {
        m_pEvent = static_cast<PKEVENT>(pObject);
    }
    return ntStatus;
}

NTSTATUS CUserEvent::Dereference()
{
    PAGED_CODE();
    if (m_pEvent)
    {
        ObDereferenceObject(m_pEvent);
        m_pEvent = nullptr;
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
