// CKernelFile: a file opened for the requestor, its synchronous I/O under the mutex, and the ring of eight
// buffers that DISPATCH_LEVEL code fills or empties while work items write or refill them at PASSIVE_LEVEL.
#include "WaveFile.h"

#ifdef HV_KERNEL_FILE_PROBE
void KernelFileWorkDone();
#endif

void* CKernelFile::operator new(size_t cb, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    PVOID p = ExAllocatePoolWithTag(PoolType, cb, Tag);
    if (p)
        RtlZeroMemory(p, cb);
    return p;
}

void CKernelFile::operator delete(void* p) noexcept
{
    if (p)
        ExFreePool(p);
}

CKernelFile::CKernelFile(PDEVICE_OBJECT pDeviceObject)
    : m_pDeviceObject(pDeviceObject), m_hFile(nullptr), m_IoStatus{}, m_apBuffer{}, m_ulBufferIndex(0),
      m_ulBufferOffset(0), m_ulBufferSize(0), m_ullPosition(0), m_bOpen(0), m_bWrite(0), m_bError(0),
      m_lPending(0), m_aItem{}, m_alBusy{}, m_ullFileOffset(0), m_ullStreamOffset(0), m_ullReadEnd(0),
      m_ulDropped(0), m_llAccepted(0)
{
    KeInitializeMutex(&m_Mutex, 0);
    KeInitializeEvent(&m_IdleEvent, SynchronizationEvent, FALSE);
}

CKernelFile::~CKernelFile()
{
    CKernelFile::Close();
}

void CKernelFile::Lock()
{
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
}

void CKernelFile::Unlock()
{
    KeReleaseMutex(&m_Mutex, FALSE);
}

void CKernelFile::FreeBuffers()
{
    for (ULONG i = 0; i < KERNEL_FILE_BUFFERS; i++)
    {
        if (m_apBuffer[i])
            ExFreePoolWithTag(m_apBuffer[i], KERNEL_FILE_BUFFER_POOL_TAG);
        m_apBuffer[i] = nullptr;
        if (m_aItem[i].pWorkItem)
            IoFreeWorkItem(m_aItem[i].pWorkItem);
        m_aItem[i].pWorkItem = nullptr;
    }
}

NTSTATUS CKernelFile::Open(PCWSTR pwszPath, BOOLEAN bWrite)
{
    PAGED_CODE();
    if (m_bOpen || m_hFile)
        Close();
    if (!pwszPath)
        return STATUS_INVALID_PARAMETER;
    Lock();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_ulBufferSize = 24000;
    for (ULONG i = 0; i < KERNEL_FILE_BUFFERS && NT_SUCCESS(ntStatus); i++)
    {
        m_apBuffer[i] = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPoolCacheAligned, m_ulBufferSize, KERNEL_FILE_BUFFER_POOL_TAG));
        m_aItem[i].pWorkItem = IoAllocateWorkItem(m_pDeviceObject);
        m_aItem[i].pFile = this;
        m_aItem[i].ulIndex = i;
        m_alBusy[i] = 0;
        if (!m_apBuffer[i] || !m_aItem[i].pWorkItem)
            ntStatus = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(ntStatus))
    {
        // The path comes from the requestor: the handle is the kernel's, the access check is the caller's.
        UNICODE_STRING Name;
        RtlInitUnicodeString(&Name, pwszPath);
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Name,
                                   OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK, nullptr,
                                   nullptr);
        ntStatus = ZwCreateFile(&m_hFile, bWrite ? GENERIC_WRITE : GENERIC_READ, &Attributes, &m_IoStatus,
                                nullptr, FILE_ATTRIBUTE_NORMAL, bWrite ? 0 : FILE_SHARE_READ,
                                bWrite ? FILE_OVERWRITE_IF : FILE_OPEN,
                                FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
        if (!NT_SUCCESS(ntStatus))
            m_hFile = nullptr;
    }
    if (NT_SUCCESS(ntStatus))
    {
        m_bOpen = 1;
        m_bError = 0;
        m_bWrite = bWrite ? 1 : 0;
    }
    m_ulBufferIndex = 0;
    m_ulBufferOffset = 0;
    m_lPending = 0;
    m_ullPosition = 0;
    m_ullFileOffset = 0;
    m_ullStreamOffset = 0;
    m_ullReadEnd = 0;
    m_ulDropped = 0;
    m_llAccepted = 0;
    Unlock();
    if (!NT_SUCCESS(ntStatus))
        Close();
    return ntStatus;
}

void CKernelFile::Close()
{
    PAGED_CODE();
    // Queued items use the buffers, their work items and this object: they finish first.
    CKernelFile::WaitIdle();
    Lock();
    m_bOpen = 0;
    FreeBuffers();
    if (m_hFile)
        ZwClose(m_hFile);
    m_hFile = nullptr;
    Unlock();
}

NTSTATUS CKernelFile::AllocateBuffers(ULONG ulSize)
{
    PAGED_CODE();
    if (ulSize <= m_ulBufferSize)
        return STATUS_SUCCESS;
    CKernelFile::WaitIdle();
    Lock();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_ulBufferSize = ulSize;
    for (ULONG i = 0; i < KERNEL_FILE_BUFFERS; i++)
    {
        if (m_apBuffer[i])
            ExFreePoolWithTag(m_apBuffer[i], KERNEL_FILE_BUFFER_POOL_TAG);
        m_apBuffer[i] = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPoolCacheAligned, ulSize, KERNEL_FILE_BUFFER_POOL_TAG));
        if (!m_apBuffer[i])
            ntStatus = STATUS_UNSUCCESSFUL;
    }
    Unlock();
    return ntStatus;
}

void CKernelFile::SetReadRange(ULONGLONG ullStart, ULONGLONG ullEnd)
{
    Lock();
    m_ullFileOffset = ullStart;
    m_ullStreamOffset = ullStart;
    m_ullReadEnd = ullEnd;
    Unlock();
}

NTSTATUS CKernelFile::PrimeRead()
{
    PAGED_CODE();
    Lock();
    m_ullPosition = 0;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG i = 0; i < 2 && NT_SUCCESS(ntStatus); i++)
    {
        if (!m_apBuffer[i])
        {
            ntStatus = STATUS_UNSUCCESSFUL;
            break;
        }
        const ULONGLONG ullLeft = m_ullReadEnd > m_ullStreamOffset ? m_ullReadEnd - m_ullStreamOffset : 0;
        const ULONG ulWant = ullLeft < m_ulBufferSize ? ULONG(ullLeft) : m_ulBufferSize;
        ULONG ulRead = 0;
        if (ulWant)
        {
            LARGE_INTEGER Offset;
            Offset.QuadPart = LONGLONG(m_ullStreamOffset);
            ntStatus = Read(m_apBuffer[i], ulWant, &ulRead, &Offset);
        }
        // Past the last byte read the buffer is silence.
        RtlZeroMemory(m_apBuffer[i] + ulRead, m_ulBufferSize - ulRead);
        m_ullStreamOffset += m_ulBufferSize;
        m_alBusy[i] = 0;
    }
    m_ulBufferIndex = 0;
    m_ulBufferOffset = 0;
    Unlock();
    return ntStatus;
}

NTSTATUS CKernelFile::ResetPosition()
{
    Lock();
    m_ullPosition = 0;
    m_llAccepted = 0;
    // Buffered writing goes on from where the unbuffered calls left the file.
    m_ullStreamOffset = m_ullFileOffset;
    Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS CKernelFile::GetPosition(PULONGLONG pullPosition)
{
    if (!pullPosition)
        return STATUS_INVALID_PARAMETER;
    Lock();
    *pullPosition = m_ullPosition;
    Unlock();
    return STATUS_SUCCESS;
}

ULONGLONG CKernelFile::AcceptedBytes()
{
    // The DPC side adds while this reads.
    return ULONGLONG(InterlockedCompareExchange64(&m_llAccepted, 0, 0));
}

ULONGLONG CKernelFile::FileSize()
{
    ULONGLONG ullSize = 0;
    Lock();
    if (m_hFile)
    {
        FILE_STANDARD_INFORMATION Info{};
        if (NT_SUCCESS(
                ZwQueryInformationFile(m_hFile, &m_IoStatus, &Info, sizeof(Info), FileStandardInformation)) &&
            Info.EndOfFile.QuadPart > 0)
            ullSize = ULONGLONG(Info.EndOfFile.QuadPart);
    }
    Unlock();
    return ullSize;
}

NTSTATUS CKernelFile::Read(PVOID pBuffer, ULONG ulLength, PULONG pulRead, PLARGE_INTEGER pOffset)
{
    PAGED_CODE();
    if (pulRead)
        *pulRead = 0;
    Lock();
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    if (m_bOpen && !m_bError && m_hFile)
    {
        LARGE_INTEGER Offset;
        Offset.QuadPart = pOffset ? pOffset->QuadPart : LONGLONG(m_ullFileOffset);
        ntStatus =
            ZwReadFile(m_hFile, nullptr, nullptr, nullptr, &m_IoStatus, pBuffer, ulLength, &Offset, nullptr);
        // Reading at the end of the file gives nothing, which is no fault.
        if (ntStatus == STATUS_END_OF_FILE)
        {
            ntStatus = STATUS_SUCCESS;
            m_IoStatus.Information = 0;
        }
        if (!NT_SUCCESS(ntStatus))
        {
            m_bError = 1;
        }
        else
        {
            const ULONG ulDone = ULONG(m_IoStatus.Information);
            m_ullPosition += ulDone;
            m_ullFileOffset = ULONGLONG(Offset.QuadPart) + ulDone;
            if (pulRead)
                *pulRead = ulDone;
        }
    }
    Unlock();
    return ntStatus;
}

NTSTATUS CKernelFile::Write(const VOID* pBuffer, ULONG ulLength, PULONG pulWritten, PLARGE_INTEGER pOffset)
{
    PAGED_CODE();
    if (pulWritten)
        *pulWritten = 0;
    Lock();
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    if (m_bOpen && !m_bError && m_hFile)
    {
        LARGE_INTEGER Offset;
        Offset.QuadPart = pOffset ? pOffset->QuadPart : LONGLONG(m_ullFileOffset);
        ntStatus = ZwWriteFile(m_hFile, nullptr, nullptr, nullptr, &m_IoStatus, const_cast<PVOID>(pBuffer),
                               ulLength, &Offset, nullptr);
        if (NT_SUCCESS(ntStatus) && m_IoStatus.Information != ulLength)
            ntStatus = STATUS_DISK_FULL;
        if (!NT_SUCCESS(ntStatus))
        {
            m_bError = 1;
        }
        else
        {
            m_ullPosition += ulLength;
            m_ullFileOffset = ULONGLONG(Offset.QuadPart) + ulLength;
            if (pulWritten)
                *pulWritten = ulLength;
        }
    }
    Unlock();
    return ntStatus;
}

NTSTATUS CKernelFile::WaitIdle()
{
    PAGED_CODE();
    // Without a bound: what a queued item uses stays until it is done. The count alone says so; the event
    // only wakes this early, since the last item signals it before its decrement (then this polls again).
    LARGE_INTEGER Poll;
    Poll.QuadPart = -10000; // 1 ms
    while (InterlockedCompareExchange(&m_lPending, 0, 0) != 0)
        KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, &Poll);
    return STATUS_SUCCESS;
}

VOID NTAPI CKernelFile::WorkRoutine(PDEVICE_OBJECT pDeviceObject, PVOID pContext)
{
    UNREFERENCED_PARAMETER(pDeviceObject);
    KERNEL_FILE_ITEM* pItem = static_cast<KERNEL_FILE_ITEM*>(pContext);
    CKernelFile* pFile = pItem->pFile;
    PUCHAR pBuffer = pFile->m_apBuffer[pItem->ulIndex];
    LARGE_INTEGER Offset;
    Offset.QuadPart = LONGLONG(pItem->ullOffset);
    if (pItem->bWrite)
    {
        pFile->Write(pBuffer, pItem->ulLength, nullptr, &Offset);
    }
    else
    {
        // A refill reads up to the end of the audio; the rest of the buffer is silence.
        const ULONGLONG ullEnd = pFile->m_ullReadEnd;
        const ULONGLONG ullLeft = ullEnd > pItem->ullOffset ? ullEnd - pItem->ullOffset : 0;
        const ULONG ulWant = ullLeft < pItem->ulLength ? ULONG(ullLeft) : pItem->ulLength;
        ULONG ulRead = 0;
        if (ulWant)
            pFile->Read(pBuffer, ulWant, &ulRead, &Offset);
        RtlZeroMemory(pBuffer + ulRead, pItem->ulLength - ulRead);
    }
    InterlockedExchange(&pFile->m_alBusy[pItem->ulIndex], 0);
    // The decrement is the last touch of the object: once the count is 0 a waiter may free it, so the waiter
    // is woken before (and polls the count itself).
    KeSetEvent(&pFile->m_IdleEvent, IO_NO_INCREMENT, FALSE);
    InterlockedDecrement(&pFile->m_lPending);
#ifdef HV_KERNEL_FILE_PROBE
    // Test builds only: where the routine has let go of the file.
    KernelFileWorkDone();
#endif
}

void CKernelFile::QueueBuffer(ULONG ulIndex, ULONG ulLength, BOOLEAN bWrite)
{
    KERNEL_FILE_ITEM& Item = m_aItem[ulIndex];
    Item.ulLength = ulLength;
    Item.ullOffset = m_ullStreamOffset;
    Item.bWrite = bWrite;
    m_ullStreamOffset += ulLength;
    InterlockedExchange(&m_alBusy[ulIndex], 1);
    InterlockedIncrement(&m_lPending);
    IoQueueWorkItem(Item.pWorkItem, WorkRoutine, DelayedWorkQueue, &Item);
}

NTSTATUS CKernelFile::ReadBuffered(PVOID pDestination, ULONG ulLength)
{
    PUCHAR pOut = static_cast<PUCHAR>(pDestination);
    while (ulLength > 0 && m_bOpen && !m_bWrite)
    {
        const ULONG i = m_ulBufferIndex;
        PUCHAR pBuffer = m_apBuffer[i];
        if (!pBuffer)
            return STATUS_UNSUCCESSFUL;
        if (m_alBusy[i])
        {
            // Its refill has not arrived yet: silence now, the buffer when it is there.
            RtlZeroMemory(pOut, ulLength);
            return STATUS_SUCCESS;
        }
        const ULONG ulAvailable = m_ulBufferSize - m_ulBufferOffset;
        if (ulAvailable <= ulLength)
        {
            RtlCopyMemory(pOut, pBuffer + m_ulBufferOffset, ulAvailable);
            pOut += ulAvailable;
            ulLength -= ulAvailable;
            m_ulBufferOffset = 0;
            // The one after the next is refilled while the next is read.
            const ULONG ulRefill = (i + 2) % KERNEL_FILE_BUFFERS;
            if (!m_alBusy[ulRefill])
                QueueBuffer(ulRefill, m_ulBufferSize, FALSE);
            m_ulBufferIndex = (i + 1) % KERNEL_FILE_BUFFERS;
        }
        else
        {
            RtlCopyMemory(pOut, pBuffer + m_ulBufferOffset, ulLength);
            m_ulBufferOffset += ulLength;
            ulLength = 0;
        }
    }
    if (ulLength > 0)
    {
        RtlZeroMemory(pOut, ulLength);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKernelFile::WriteBuffered(const VOID* pData, ULONG ulLength)
{
    if (!m_bOpen || !m_bWrite)
        return STATUS_UNSUCCESSFUL;
    const UCHAR* pIn = static_cast<const UCHAR*>(pData);
    while (ulLength > 0)
    {
        const ULONG i = m_ulBufferIndex;
        if (m_alBusy[i] || !m_apBuffer[i])
        {
            // Every buffer is still on its way to the file: this audio is lost, the file stays whole.
            m_ulDropped += ulLength;
            return STATUS_UNSUCCESSFUL;
        }
        const ULONG ulRoom = m_ulBufferSize - m_ulBufferOffset;
        const ULONG ulPiece = ulLength < ulRoom ? ulLength : ulRoom;
        RtlCopyMemory(m_apBuffer[i] + m_ulBufferOffset, pIn, ulPiece);
        InterlockedExchangeAdd64(&m_llAccepted, LONG64(ulPiece));
        m_ulBufferOffset += ulPiece;
        pIn += ulPiece;
        ulLength -= ulPiece;
        // A buffer goes to the file once it is full, and is not touched again until it is written.
        if (m_ulBufferOffset == m_ulBufferSize)
        {
            QueueBuffer(i, m_ulBufferSize, TRUE);
            m_ulBufferOffset = 0;
            m_ulBufferIndex = (i + 1) % KERNEL_FILE_BUFFERS;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKernelFile::FlushBuffered()
{
    PAGED_CODE();
    CKernelFile::WaitIdle();
    if (!m_bWrite || m_ulBufferOffset == 0 || !m_apBuffer[m_ulBufferIndex])
        return STATUS_SUCCESS;
    LARGE_INTEGER Offset;
    Offset.QuadPart = LONGLONG(m_ullStreamOffset);
    const NTSTATUS ntStatus = Write(m_apBuffer[m_ulBufferIndex], m_ulBufferOffset, nullptr, &Offset);
    m_ullStreamOffset += m_ulBufferOffset;
    m_ulBufferOffset = 0;
    return ntStatus;
}
