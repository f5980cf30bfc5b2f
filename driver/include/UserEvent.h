// Holder of the event that a control program registers with the driver.
#pragma once

#include <ntddk.h>

class CUserEvent
{
  public:
    // References the event whose handle is in the first 4 bytes of the IRP's system buffer.
    NTSTATUS ReferenceByHandle(PIRP Irp);
    // Releases a held event. Always STATUS_UNSUCCESSFUL, as the control programs expect.
    NTSTATUS Dereference();

    PKEVENT m_pEvent; // changed only by interlocked exchanges: set and clear may come at once
};

// Non-paged, tag 'EVEN', zero-filled; null when the pool is exhausted.
CUserEvent* NewUserEvent();
// Dereferences a held event and frees the holder.
void DeleteUserEvent(CUserEvent* pUserEvent);
