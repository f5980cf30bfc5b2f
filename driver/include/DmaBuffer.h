// CDmaBuffer: the driver's software DMA channel. A pool buffer, or a port class master DMA channel when the
// owner gives a port; the base of the USB stream front ends and of the capture stream.
#pragma once

#include "PoolTag.h"

#include <portcls.h>
#include <stdunk.h>

#define DMABUFFER_TAG PoolTag("CDMA")
// Sizes of the two kinds of buffer that AllocateBuffer(port) makes.
#define DMABUFFER_POOL_BYTES 16384
#define DMABUFFER_PORT_BYTES 65536

// TRUE when [Address, Address + ByteCount) lies inside the ulSize bytes at pBase. Offsets, not end pointers:
// a huge count must not wrap the address range.
inline BOOLEAN IsInsideRange(const VOID* pBase, ULONG ulSize, const VOID* Address, ULONG ByteCount)
{
    if (!pBase || !Address)
        return FALSE;
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(Address);
    ULONG_PTR base = reinterpret_cast<ULONG_PTR>(pBase);
    if (address < base)
        return FALSE;
    ULONG_PTR offset = address - base;
    return offset <= ulSize && ByteCount <= ulSize - offset;
}

class CDmaBuffer : public IDmaChannel, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CDmaBuffer(PUNKNOWN pUnknownOuter);
    ~CDmaBuffer() override;

    // With a port: a 65536-byte master channel of the port; without: a 16384-byte non-paged pool buffer.
    // On failure everything obtained is released again.
    NTSTATUS AllocateBuffer(PPORTWAVECYCLIC pPort);

    // IDmaChannel
    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override;
    ULONG MaximumBufferSize() override;
    ULONG AllocatedBufferSize() override;
    ULONG BufferSize() override;
    void SetBufferSize(ULONG BufferSize) override;
    PVOID SystemAddress() override;
    PHYSICAL_ADDRESS PhysicalAddress() override;
    PVOID GetAdapterObject() override;
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

  protected:
    // TRUE when [Address, Address + ByteCount) lies inside the allocated buffer.
    BOOLEAN IsInsideBuffer(const VOID* Address, ULONG ByteCount);
    // A stream's Silence: fills a range inside the buffer with 0x80 for 8-bit samples, else 0.
    void SilenceInBuffer(PVOID Buffer, ULONG ByteCount, ULONG ulBitsPerSample);
    void ReleaseAll();

    PDMACHANNEL m_pPortDmaChannel; // one reference, or null for a pool buffer
    ULONG m_ulAllocatedSize;
    ULONG m_ulBufferSize; // 0: the allocated size
    PUCHAR m_pBuffer;     // the pool buffer when there is no port channel
};
