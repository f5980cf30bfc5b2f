// Allocation, reference counting, events and spin locks of the sound engine's objects.
#pragma once

#include <atomic>
#include <stddef.h>

#include "EngineCom.h"
#include "PoolTag.h"

// Pool tag of every engine object: "Wdm ".
inline constexpr ULONG kEnginePoolTag = PoolTag("Wdm ");

// Non-paged pool of size + 32 bytes; returns the first 16-byte aligned address at least 16 bytes into the
// block and keeps the raw block pointer in the word 16 bytes before it. The block is zero-filled.
PVOID AllocateEngineObject(SIZE_T cbSize);
// Same routine; the letters are not used (the tag is always "Wdm ").
PVOID AllocateAligned(SIZE_T cbSize, ULONG ulLetters);
void FreeAligned(PVOID pBlock);

// Reference-counted base of every engine object. The IUnknown slots of each interface forward to the
// outer unknown (the object's own non-delegating unknown when none is given).
class CEngineUnknown
{
  public:
    explicit CEngineUnknown(IUnknown* pOuter = nullptr);
    virtual ~CEngineUnknown();

    // Answers IID_IUnknown; objects with interfaces override and fall back to this.
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv);
    ULONG NonDelegatingAddRef();
    ULONG NonDelegatingRelease();
    IUnknown* GetOuterUnknown() const { return m_pOuter; }
    LONG RefCount() const { return m_lRefCount.load(); }

    static void* operator new(size_t cb) noexcept { return AllocateEngineObject(cb); }
    static void operator delete(void* p) noexcept { FreeAligned(p); }

  private:
    struct CSelf : public IUnknown
    {
        CEngineUnknown* m_pOwner;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
        {
            return m_pOwner->NonDelegatingQueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_pOwner->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_pOwner->NonDelegatingRelease(); }
    };

    std::atomic<LONG> m_lRefCount;
    IUnknown* m_pOuter;
    CSelf m_Self;
};

// The IUnknown slots of a class's interfaces, forwarded to the outer unknown.
#define DECLARE_ENGINE_UNKNOWN                                                                               \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override                               \
    {                                                                                                        \
        return GetOuterUnknown()->QueryInterface(riid, ppv);                                                 \
    }                                                                                                        \
    ULONG STDMETHODCALLTYPE AddRef() override                                                                \
    {                                                                                                        \
        return GetOuterUnknown()->AddRef();                                                                  \
    }                                                                                                        \
    ULONG STDMETHODCALLTYPE Release() override                                                               \
    {                                                                                                        \
        return GetOuterUnknown()->Release();                                                                 \
    }

// Returns the interface with a reference added.
template <class T> inline HRESULT EngineReturnInterface(T* pInterface, PVOID* ppv)
{
    *ppv = pInterface;
    pInterface->AddRef();
    return S_OK;
}

template <class T> inline void SafeRelease(T*& p)
{
    if (p)
    {
        T* q = p;
        p = nullptr;
        q->Release();
    }
}

// The engine's three notification events, created signalled.
enum : ULONG
{
    ENGINE_EVENT_PASS = 0,         // cleared while a processing pass runs
    ENGINE_EVENT_PITCH_SHIFT = 1,  // cleared while the mixer runs the pitch shifter
    ENGINE_EVENT_VOICE_EFFECT = 2, // cleared while the voice effect processes captured audio
    ENGINE_EVENT_COUNT = 3,
};

class CEngineEvents
{
  public:
    static CEngineEvents* Create();
    static void Destroy(CEngineEvents* pEvents);

    void SignalEngineEvent(ULONG ulIndex) { KeSetEvent(m_apEvents[ulIndex], 0, FALSE); }
    void ClearEngineEvent(ULONG ulIndex) { KeResetEvent(m_apEvents[ulIndex]); }
    // Waits without a time-out. The wait is not alertable: an early return would free what a pass uses.
    void WaitEngineEvent(ULONG ulIndex);

  private:
    PKEVENT m_apEvents[ENGINE_EVENT_COUNT];
};

// One kernel spin lock and the IRQL saved by its acquisition.
class CSpinLock
{
  public:
    void Initialize() { KeInitializeSpinLock(&m_Lock); }
    void Acquire()
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        m_OldIrql = irql;
    }
    void Release() { KeReleaseSpinLock(&m_Lock, m_OldIrql); }

  private:
    KSPIN_LOCK m_Lock;
    KIRQL m_OldIrql;
};
