// The standard unknown of kernel-mode audio drivers.
#include <stdunk.h>

// The count starts at zero, so the creator must add a reference before the first release. Without
// an outer unknown the pointer aims at this object's own member, so a bytewise copy would still
// refer to the original.
CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0), m_NonDelegating(this)
{
    m_pUnknownOuter = pUnknownOuter ? pUnknownOuter : &m_NonDelegating;
}

CUnknown::~CUnknown() = default;

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_IUnknown))
    {
        *ppvObject = GetNonDelegatingUnknown();
        // The reference goes on this object's own count, bypassing any outer unknown.
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *ppvObject = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef()
{
    return ULONG(InterlockedIncrement(&m_lRefCount));
}

ULONG CUnknown::NonDelegatingRelease()
{
    const LONG lRefCount = InterlockedDecrement(&m_lRefCount);
    if (lRefCount == 0)
    {
        m_lRefCount = 1; // keeps a release from the destructor from deleting twice
        delete this;
    }
    return ULONG(lRefCount);
}

// Because it is noexcept, a null return makes the new expression yield null without running the
// constructor.
void* CUnknown::operator new(size_t cb, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void* p = ExAllocatePoolWithTag(PoolType, cb, Tag);
    if (p)
    {
        RtlZeroMemory(p, cb);
    }
    return p;
}

void* CUnknown::operator new(size_t cb, POOL_TYPE PoolType) noexcept
{
    return operator new(cb, PoolType, 'wNcP'); // the untagged allocator, shown as "PcNw"
}

void CUnknown::operator delete(void* p)
{
    if (p)
    {
        ExFreePool(p);
    }
}
