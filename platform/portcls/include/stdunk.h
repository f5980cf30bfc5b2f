// The standard unknown of kernel-mode audio drivers: reference counting, delegation to an outer unknown,
// and the tagged pool allocation helpers.
#pragma once

#include "punknown.h"

#include <new>

class CUnknown : public INonDelegatingUnknown
{
  public:
    explicit CUnknown(PUNKNOWN pUnknownOuter);
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }
    // The object's own IUnknown, which does not delegate: what a factory hands out to an aggregating outer.
    PUNKNOWN GetNonDelegatingUnknown() { return &m_NonDelegating; }

    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // Objects of this family live in pool: "new (NonPagedPool, 'TAG ') CClass(...)" gives zero-filled,
    // tagged memory or null; deleting returns it to the pool.
    static void* operator new(size_t cb, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void* operator new(size_t cb, POOL_TYPE PoolType) noexcept;
    static void operator delete(void* p);

  protected:
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

  private:
    class CNonDelegatingUnknown final : public IUnknown
    {
      public:
        explicit CNonDelegatingUnknown(CUnknown* pOwner) : m_pOwner(pOwner) {}
        NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override
        {
            return m_pOwner->NonDelegatingQueryInterface(riid, ppvObject);
        }
        ULONG AddRef() override { return m_pOwner->NonDelegatingAddRef(); }
        ULONG Release() override { return m_pOwner->NonDelegatingRelease(); }

      private:
        CUnknown* m_pOwner;
    };
    CNonDelegatingUnknown m_NonDelegating;
};
typedef CUnknown* PCUNKNOWN;

// Declares the delegating IUnknown methods of a CUnknown-based class.
#define DECLARE_STD_UNKNOWN()                                                                                \
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;                            \
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override                                          \
    {                                                                                                        \
        return GetOuterUnknown()->QueryInterface(riid, ppvObject);                                           \
    }                                                                                                        \
    ULONG AddRef() override                                                                                  \
    {                                                                                                        \
        return GetOuterUnknown()->AddRef();                                                                  \
    }                                                                                                        \
    ULONG Release() override                                                                                 \
    {                                                                                                        \
        return GetOuterUnknown()->Release();                                                                 \
    }

#define DEFINE_STD_CONSTRUCTOR(Class)                                                                        \
    explicit Class(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

// Allocation of plain (non-CUnknown) driver objects in tagged pool; the memory is zero-filled.
// Pair with PcDeletePoolObject.
template <class T, class... Args> T* PcNewPoolObject(POOL_TYPE PoolType, ULONG Tag, Args&&... args) noexcept
{
    void* p = ExAllocatePoolWithTag(PoolType, sizeof(T), Tag);
    if (!p)
    {
        return nullptr;
    }
    RtlZeroMemory(p, sizeof(T));
    return new (p) T(static_cast<Args&&>(args)...);
}

template <class T> void PcDeletePoolObject(T* p) noexcept
{
    if (p)
    {
        p->~T();
        ExFreePool(p);
    }
}
