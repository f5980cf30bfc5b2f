// CSharedBuffer: the ring, its user mapping, the five commands and the capture client's Write.
#include "SharedBufferObject.h"

#include <stdunk.h>

#include <stddef.h>

namespace
{

// The ring takes whole pages of its own, so that the mapping shows the process nothing but the ring.
const ULONG kRingAllocation = ROUND_TO_PAGES(sizeof(SHARED_RING));

} // namespace

CSharedBuffer::CSharedBuffer(ADAPTER_EXTENSION* pExtension, ICaptureProcessor* pCaptureProcessor)
    : m_pExtension(pExtension), m_pCaptureProcessor(pCaptureProcessor), m_pTap(nullptr), m_pRing(nullptr),
      m_ulRingSize(sizeof(SHARED_RING)), m_pUserAddress(nullptr), m_pData(nullptr), m_ulRunState(0),
      m_pMdl(nullptr), m_bOpened(FALSE), m_Format{}, m_ulWriteIndex(0), m_pOwnerProcess(nullptr),
      m_pOwnerFile(nullptr)
{
    m_Format.wFormatTag = WAVE_FORMAT_PCM;
    m_Format.nChannels = 2;
    m_Format.nSamplesPerSec = 48000;
    m_Format.wBitsPerSample = 16;
    KeInitializeMutex(&m_CommandLock, 0);
    if (m_pCaptureProcessor)
    {
        m_pCaptureProcessor->AddRef();
    }
    m_pExtension->m_pSharedBufferContext = this;
    m_pExtension->m_pfnSharedBufferCommand = Command;
    m_pExtension->m_pfnSharedBufferCleanup = Cleanup;
}

CSharedBuffer::~CSharedBuffer()
{
    // A removal with a session still open (its handle never closed) ends it in the owner's address space.
    if (m_bOpened)
    {
        CloseSession();
    }
    if (m_pMdl)
    {
        IoFreeMdl(m_pMdl);
        m_pMdl = nullptr;
    }
    if (m_pTap)
    {
        m_pTap->Release();
        m_pTap = nullptr;
    }
    if (m_pCaptureProcessor)
    {
        m_pCaptureProcessor->Release();
        m_pCaptureProcessor = nullptr;
    }
    m_pExtension->m_pSharedBufferContext = nullptr;
    m_pExtension->m_pfnSharedBufferCommand = nullptr;
    m_pExtension->m_pfnSharedBufferCleanup = nullptr;
    if (m_pRing)
    {
        ExFreePoolWithTag(m_pRing, SHARED_BUFFER_TAG);
        m_pRing = nullptr;
        m_pData = nullptr;
    }
}

NTSTATUS CSharedBuffer::Init()
{
    PAGED_CODE();
    m_pRing =
        static_cast<SHARED_RING*>(ExAllocatePoolWithTag(NonPagedPool, kRingAllocation, SHARED_BUFFER_TAG));
    if (!m_pRing)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pRing, kRingAllocation);
    m_pData = m_pRing->Data;
    m_pRing->DataSize = SHARED_RING_DATA_BYTES;
    m_pMdl = IoAllocateMdl(m_pRing, m_ulRingSize, FALSE, TRUE, nullptr);
    if (!m_pMdl)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(m_pMdl);
    if (!m_pCaptureProcessor)
    {
        return STATUS_INVALID_PARAMETER;
    }
    return m_pCaptureProcessor->QueryInterface(IID_ICaptureTap, reinterpret_cast<PVOID*>(&m_pTap));
}

// ---------------------------------------------------------------------------------------------------------------
// Commands.

NTSTATUS CSharedBuffer::Command(PVOID Context, PFILE_OBJECT FileObject, PVOID SystemBuffer, ULONG InputLength,
                                ULONG BufferLength)
{
    PAGED_CODE();
    CSharedBuffer* pThis = static_cast<CSharedBuffer*>(Context);
    // The four header words must have come in; what the buffer cannot hold is never read or written.
    if (!pThis || !SystemBuffer || InputLength < SHARED_BUFFER_HEADER_BYTES || BufferLength < InputLength)
    {
        return STATUS_INVALID_PARAMETER;
    }
    KeWaitForSingleObject(&pThis->m_CommandLock, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS ntStatus = pThis->Dispatch(FileObject, static_cast<SHARED_BUFFER_REQUEST*>(SystemBuffer),
                                              InputLength, BufferLength);
    KeReleaseMutex(&pThis->m_CommandLock, FALSE);
    return ntStatus;
}

VOID CSharedBuffer::Cleanup(PVOID Context, PFILE_OBJECT FileObject)
{
    PAGED_CODE();
    CSharedBuffer* pThis = static_cast<CSharedBuffer*>(Context);
    if (!pThis || !FileObject)
    {
        return;
    }
    KeWaitForSingleObject(&pThis->m_CommandLock, Executive, KernelMode, FALSE, nullptr);
    if (pThis->m_bOpened && pThis->m_pOwnerFile == FileObject)
    {
        pThis->CloseSession();
    }
    KeReleaseMutex(&pThis->m_CommandLock, FALSE);
}

NTSTATUS CSharedBuffer::Dispatch(PFILE_OBJECT FileObject, SHARED_BUFFER_REQUEST* pRequest, ULONG ulInput,
                                 ULONG ulBuffer)
{
    // Without its ring, MDL and tap (a failed Init) the object serves nothing.
    if (!m_pRing || !m_pMdl || !m_pTap)
    {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG ulCommand = pRequest->Command;
    if (ulCommand == SHARED_BUFFER_OPEN)
    {
        return Open(FileObject, pRequest, ulInput, ulBuffer);
    }
    if (ulCommand < SHARED_BUFFER_CLOSE || ulCommand > SHARED_BUFFER_RUN_STATE || pRequest->Opened != 1 ||
        !m_bOpened)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // A session answers only the handle that opened it.
    if (PsGetCurrentProcess() != m_pOwnerProcess || FileObject != m_pOwnerFile)
    {
        return STATUS_ACCESS_DENIED;
    }
    // The reply of each command fills the request up to this length; after a success the rest of the buffer
    // goes back as zeros.
    ULONG ulReply = SHARED_BUFFER_HEADER_BYTES;
    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    switch (ulCommand)
    {
    case SHARED_BUFFER_CLOSE:
        CloseSession();
        ntStatus = STATUS_SUCCESS;
        break;
    case SHARED_BUFFER_GET_FORMAT:
        ulReply = SHARED_BUFFER_FORMAT_REPLY_BYTES;
        if (pRequest->Size > 15 && pRequest->SubCommand == 1 && ulBuffer >= ulReply)
        {
            ntStatus = STATUS_SUCCESS;
        }
        break;
    case SHARED_BUFFER_GET_BUFFER:
        ulReply = SHARED_BUFFER_BUFFER_REPLY_BYTES;
        if (pRequest->Size >= 8 && ulBuffer >= ulReply)
        {
            ntStatus = STATUS_SUCCESS;
        }
        break;
    case SHARED_BUFFER_RUN_STATE:
        if (pRequest->Size <= 3)
        {
            break;
        }
        if (pRequest->SubCommand == SHARED_BUFFER_RUN_STATE_GET && ulBuffer >= SHARED_BUFFER_RUN_STATE_BYTES)
        {
            ulReply = SHARED_BUFFER_RUN_STATE_BYTES;
            ntStatus = STATUS_SUCCESS;
        }
        else if (pRequest->SubCommand == SHARED_BUFFER_RUN_STATE_SET &&
                 ulInput >= SHARED_BUFFER_RUN_STATE_BYTES)
        {
            ntStatus = SetRunState(pRequest->RunState.State);
        }
        break;
    }
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    RtlZeroMemory(reinterpret_cast<PUCHAR>(pRequest) + SHARED_BUFFER_HEADER_BYTES,
                  ulBuffer - SHARED_BUFFER_HEADER_BYTES);
    if (ulCommand == SHARED_BUFFER_GET_FORMAT)
    {
        pRequest->Format.FormatTag = m_Format.wFormatTag;
        pRequest->Format.Channels = m_Format.nChannels;
        pRequest->Format.Rate = m_Format.nSamplesPerSec;
        pRequest->Format.Bits = m_Format.wBitsPerSample;
    }
    else if (ulCommand == SHARED_BUFFER_GET_BUFFER)
    {
        pRequest->Buffer.RingSize = m_ulRingSize;
        pRequest->Buffer.UserAddress = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m_pUserAddress));
    }
    else if (ulCommand == SHARED_BUFFER_RUN_STATE && ulReply == SHARED_BUFFER_RUN_STATE_BYTES)
    {
        pRequest->RunState.State = m_ulRunState;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSharedBuffer::Open(PFILE_OBJECT FileObject, SHARED_BUFFER_REQUEST* pRequest, ULONG ulInput,
                             ULONG ulBuffer)
{
    // The enable byte must have come in, and the whole reply must fit the buffer.
    if (pRequest->Size < 20 || ulInput <= offsetof(SHARED_BUFFER_REQUEST, Open.Enable) ||
        !pRequest->Open.Enable || ulBuffer < SHARED_BUFFER_OPEN_REPLY_BYTES || m_bOpened)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The pages are mapped cached, as the driver's own view of them is.
    PVOID pUser = MmMapLockedPagesSpecifyCache(m_pMdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
    if (!pUser)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The reply carries the address in 32 bits.
    if (reinterpret_cast<ULONG_PTR>(pUser) > 0xFFFFFFFFu)
    {
        MmUnmapLockedPages(pUser, m_pMdl);
        return STATUS_INVALID_PARAMETER;
    }
    WAVEFORMATEX Format = m_Format;
    NTSTATUS ntStatus = m_pCaptureProcessor->AddClient(this, &Format);
    if (!NT_SUCCESS(ntStatus))
    {
        MmUnmapLockedPages(pUser, m_pMdl);
        return ntStatus;
    }
    // Whatever the capture processor wrote back, the ring carries 48000 Hz, 16 bits, 2 channels.
    m_pUserAddress = pUser;
    m_pOwnerProcess = PsGetCurrentProcess();
    m_pOwnerFile = FileObject;
    m_ulRunState = 0;
    m_ulWriteIndex = 0;
    PublishWriteIndex();
    m_bOpened = TRUE;

    RtlZeroMemory(reinterpret_cast<PUCHAR>(pRequest) + SHARED_BUFFER_HEADER_BYTES,
                  ulBuffer - SHARED_BUFFER_HEADER_BYTES);
    pRequest->Open.Rate = m_Format.nSamplesPerSec;
    pRequest->Open.Rate2 = m_Format.nSamplesPerSec;
    pRequest->Open.Channels = m_Format.nChannels;
    pRequest->Open.Channels2 = m_Format.nChannels;
    pRequest->Open.Bits = m_Format.wBitsPerSample;
    pRequest->Open.Bits2 = m_Format.wBitsPerSample;
    pRequest->Opened = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CSharedBuffer::SetRunState(ULONG ulState)
{
    if ((ulState != SHARED_BUFFER_STOPPED && ulState != SHARED_BUFFER_RUNNING) || ulState == m_ulRunState)
    {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus;
    if (ulState == SHARED_BUFFER_RUNNING)
    {
        ntStatus = m_pTap->StartClient(this);
    }
    else
    {
        // The stop holds the miniport mutex that Service needs: no Write runs while the index goes back.
        ntStatus = m_pTap->StopClient(this);
        m_ulWriteIndex = 0;
        PublishWriteIndex();
    }
    if (NT_SUCCESS(ntStatus))
    {
        m_ulRunState = ulState;
    }
    return ntStatus;
}

void CSharedBuffer::CloseSession()
{
    // Unregistering waits for the miniport mutex, so no Write is running or will run for this session.
    if (m_ulRunState == SHARED_BUFFER_RUNNING)
    {
        // Teardown: nothing to undo when the slot is already gone.
        m_pTap->StopClient(this);
    }
    m_pCaptureProcessor->RemoveClient(this);
    // The user address means something only in the owner's address space.
    KAPC_STATE ApcState;
    const BOOLEAN bAttach = PsGetCurrentProcess() != m_pOwnerProcess;
    if (bAttach)
    {
        KeStackAttachProcess(m_pOwnerProcess, &ApcState);
    }
    MmUnmapLockedPages(m_pUserAddress, m_pMdl);
    if (bAttach)
    {
        KeUnstackDetachProcess(&ApcState);
    }
    m_pUserAddress = nullptr;
    m_pOwnerProcess = nullptr;
    m_pOwnerFile = nullptr;
    m_bOpened = FALSE;
    m_ulRunState = 0;
    m_ulWriteIndex = 0;
    PublishWriteIndex();
}

void CSharedBuffer::PublishWriteIndex()
{
    // A reader that sees the new index sees the bytes before it.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_pRing->WriteIndex),
                        static_cast<LONG>(m_ulWriteIndex));
}

// ---------------------------------------------------------------------------------------------------------------
// ICaptureClient.

NTSTATUS CSharedBuffer::Write(PVOID pData, ULONG ulBytes)
{
    if (!m_pData || !pData || !ulBytes)
    {
        return STATUS_SUCCESS;
    }
    PUCHAR pSource = static_cast<PUCHAR>(pData);
    // More than the ring holds: only the newest 8192 bytes stay, where they would have landed.
    if (ulBytes > SHARED_RING_DATA_BYTES)
    {
        const ULONG ulSkip = ulBytes - SHARED_RING_DATA_BYTES;
        m_ulWriteIndex = (m_ulWriteIndex + ulSkip) % SHARED_RING_DATA_BYTES;
        pSource += ulSkip;
        ulBytes = SHARED_RING_DATA_BYTES;
    }
    const ULONG ulRoom = SHARED_RING_DATA_BYTES - m_ulWriteIndex;
    if (ulBytes < ulRoom)
    {
        RtlCopyMemory(m_pData + m_ulWriteIndex, pSource, ulBytes);
        m_ulWriteIndex += ulBytes;
    }
    else
    {
        RtlCopyMemory(m_pData + m_ulWriteIndex, pSource, ulRoom);
        RtlCopyMemory(m_pData, pSource + ulRoom, ulBytes - ulRoom);
        m_ulWriteIndex = ulBytes - ulRoom;
    }
    PublishWriteIndex();
    return STATUS_SUCCESS;
}

NTSTATUS CSharedBuffer::FormatChanged(WAVEFORMATEX* pFormat)
{
    UNREFERENCED_PARAMETER(pFormat);
    return STATUS_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------------------------------------------

NTSTATUS CreateSharedBuffer(ADAPTER_EXTENSION* pExtension, ICaptureProcessor* pCaptureProcessor)
{
    PAGED_CODE();
    if (!pExtension)
    {
        return STATUS_INVALID_PARAMETER;
    }
    CSharedBuffer* pBuffer =
        PcNewPoolObject<CSharedBuffer>(NonPagedPool, SHARED_BUFFER_TAG, pExtension, pCaptureProcessor);
    if (!pBuffer)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return pBuffer->Init();
}

VOID DeleteSharedBuffer(ADAPTER_EXTENSION* pExtension)
{
    PAGED_CODE();
    if (pExtension && pExtension->m_pSharedBufferContext)
    {
        PcDeletePoolObject(static_cast<CSharedBuffer*>(pExtension->m_pSharedBufferContext));
    }
}
