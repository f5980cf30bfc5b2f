// CDmaBuffer: a software IDmaChannel over a pool buffer or a port's master channel.

#include "DmaBuffer.h"

// Implements a DMA channel in software, backed either by pool memory or by a master channel
// obtained from the port. The first AllocateBuffer overload picks the backing, and
// m_pPortDmaChannel being set or not then steers the other methods: address queries and copies go
// to the port's channel or are served from the pool buffer. The allocated size bounds accesses,
// while the separate buffer size is what a client chose to use. ReleaseAll gives up whichever
// backing exists, both at destruction and after a failed allocation.
CDmaBuffer::CDmaBuffer(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    m_pPortDmaChannel = NULL;
    m_ulAllocatedSize = 0;
    m_ulBufferSize = 0;
    m_pBuffer = NULL;
}

CDmaBuffer::~CDmaBuffer()
{
    ReleaseAll();
}

void CDmaBuffer::ReleaseAll()
{
    if (m_pPortDmaChannel)
    {
        m_pPortDmaChannel->Release();
        m_pPortDmaChannel = NULL;
    }
    // A buffer that a derived class allocated under another tag has to be freed by that class
    // before this runs.
    if (m_pBuffer)
    {
        ExFreePoolWithTag(m_pBuffer, DMABUFFER_TAG);
        m_pBuffer = NULL;
    }
    m_ulAllocatedSize = 0;
    m_ulBufferSize = 0;
}

NTSTATUS CDmaBuffer::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
        return STATUS_INVALID_PARAMETER;
    *ppvObject = NULL;
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IDmaChannel))
        *ppvObject = static_cast<IDmaChannel*>(this);
    else
        return STATUS_INVALID_PARAMETER;
    // The caller owns the reference taken here and has to release it.
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CDmaBuffer::AllocateBuffer(PPORTWAVECYCLIC pPort)
{
    NTSTATUS ntStatus;
    if (pPort)
    {
        // Expects an object with no channel and no buffer yet, as the pointers are simply
        // overwritten.
        m_ulAllocatedSize = m_ulBufferSize = DMABUFFER_PORT_BYTES;
        // TRUE and FALSE ask for 32-bit and not 64-bit DMA addresses. The length is the most the
        // channel can be asked for later, which the other overload checks against.
        ntStatus = pPort->NewMasterDmaChannel(&m_pPortDmaChannel, NULL, NULL, DMABUFFER_PORT_BYTES, TRUE,
                                              FALSE, 0, 0);
        if (NT_SUCCESS(ntStatus) && !m_pPortDmaChannel)
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(ntStatus))
            ntStatus = m_pPortDmaChannel->AllocateBuffer(DMABUFFER_PORT_BYTES, NULL);
    }
    else
    {
        m_ulAllocatedSize = m_ulBufferSize = DMABUFFER_POOL_BYTES;
        m_pBuffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPoolCacheAligned, DMABUFFER_POOL_BYTES, DMABUFFER_TAG));
        if (m_pBuffer)
        {
            RtlZeroMemory(m_pBuffer, DMABUFFER_POOL_BYTES);
            ntStatus = STATUS_SUCCESS;
        }
        else
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Undoes a partial result, such as a channel whose buffer could not be allocated, and zeroes
    // the sizes set in advance.
    if (!NT_SUCCESS(ntStatus))
        ReleaseAll();
    return ntStatus;
}

NTSTATUS CDmaBuffer::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint)
{
    if (m_pPortDmaChannel)
    {
        // The channel was created with this maximum length, so a larger request is refused before
        // it reaches the port.
        if (BufferSize > DMABUFFER_PORT_BYTES)
            return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS ntStatus = m_pPortDmaChannel->AllocateBuffer(BufferSize, PhysicalAddressConstraint);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    else
    {
        // Allocated before the old buffer is freed, so on failure the object keeps its old buffer
        // and sizes.
        PUCHAR pNew =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, BufferSize, DMABUFFER_TAG));
        if (!pNew)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (m_pBuffer)
            ExFreePoolWithTag(m_pBuffer, DMABUFFER_TAG);
        m_pBuffer = pNew;
    }
    // Has to come before SystemAddress, which answers null while the allocated size is zero; the
    // clearing below would then be skipped.
    m_ulAllocatedSize = m_ulBufferSize = BufferSize;
    PVOID pAddress = SystemAddress();
    if (pAddress)
        RtlZeroMemory(pAddress, BufferSize);
    return STATUS_SUCCESS;
}

void CDmaBuffer::FreeBuffer()
{
    // A port channel is kept, so a later AllocateBuffer still goes through it. The zero sizes
    // alone make SystemAddress answer null until then.
    if (!m_pPortDmaChannel && m_pBuffer)
    {
        ExFreePoolWithTag(m_pBuffer, DMABUFFER_TAG);
        m_pBuffer = NULL;
    }
    m_ulAllocatedSize = 0;
    m_ulBufferSize = 0;
}

ULONG CDmaBuffer::TransferCount()
{
    return m_ulAllocatedSize;
}

ULONG CDmaBuffer::MaximumBufferSize()
{
    return DMABUFFER_PORT_BYTES;
}

ULONG CDmaBuffer::AllocatedBufferSize()
{
    return m_ulAllocatedSize;
}

ULONG CDmaBuffer::BufferSize()
{
    // Zero means no size was chosen, so the whole allocation counts: after SetBufferSize(0) on
    // 8192 bytes this returns 8192.
    return m_ulBufferSize ? m_ulBufferSize : m_ulAllocatedSize;
}

void CDmaBuffer::SetBufferSize(ULONG BufferSize)
{
    // Not checked against the allocation. A caller that bounds copies by BufferSize has to compare
    // the two, as CDirectStream::MoveSpan does.
    m_ulBufferSize = BufferSize;
}

PVOID CDmaBuffer::SystemAddress()
{
    if (!m_ulAllocatedSize)
        return NULL;
    if (m_pPortDmaChannel)
        return m_pPortDmaChannel->SystemAddress();
    return m_pBuffer;
}

PHYSICAL_ADDRESS CDmaBuffer::PhysicalAddress()
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    // Pool memory reports physical address 0, since only a port channel has a DMA address to give.
    if (m_ulAllocatedSize && m_pPortDmaChannel)
        address = m_pPortDmaChannel->PhysicalAddress();
    return address;
}

PVOID CDmaBuffer::GetAdapterObject()
{
    return m_pPortDmaChannel ? m_pPortDmaChannel->GetAdapterObject() : NULL;
}

BOOLEAN CDmaBuffer::IsInsideBuffer(const VOID* Address, ULONG ByteCount)
{
    // Measured against the allocated size, not the possibly smaller size set by SetBufferSize.
    return IsInsideRange(SystemAddress(), m_ulAllocatedSize, Address, ByteCount);
}

void CDmaBuffer::SilenceInBuffer(PVOID Buffer, ULONG ByteCount, ULONG ulBitsPerSample)
{
    // Silence is 0x80 for unsigned 8-bit samples and 0 for the other widths. A range that is not
    // wholly inside the buffer is left untouched rather than clipped.
    if (Buffer && IsInsideBuffer(Buffer, ByteCount))
        RtlFillMemory(Buffer, ByteCount, ulBitsPerSample == 8 ? 0x80 : 0);
}

void CDmaBuffer::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    if (m_pPortDmaChannel)
    {
        m_pPortDmaChannel->CopyTo(Destination, Source, ByteCount);
        return;
    }
    // Only the destination has to lie in this buffer; the source is the caller's memory and is
    // checked for null alone. A range that does not fit is dropped whole.
    if (Source && IsInsideBuffer(Destination, ByteCount))
        RtlCopyMemory(Destination, Source, ByteCount);
}

void CDmaBuffer::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    if (m_pPortDmaChannel)
    {
        m_pPortDmaChannel->CopyFrom(Destination, Source, ByteCount);
        return;
    }
    // The mirror of CopyTo: here the source has to lie in this buffer.
    if (Destination && IsInsideBuffer(Source, ByteCount))
        RtlCopyMemory(Destination, Source, ByteCount);
}
