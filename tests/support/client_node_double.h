// A client source as the engine sees it (a render stream's node): answers IUnknown and IAudioNode, counts
// references (atomically: passes on other threads take them too) without freeing itself, and holds a
// reference on the sink it is given. Doubles add the reads.
#pragma once

#include "IAudioNode.h"

#include <atomic>

class CTestClientNode : public CAudioNodeDefaults
{
  public:
    virtual ~CTestClientNode() = default;
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioNode))
        {
            *ppv = static_cast<IAudioNode*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_lRefs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_lRefs; }
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override
    {
        if (pSink)
        {
            pSink->AddRef();
        }
        if (m_pSink)
        {
            m_pSink->Release();
        }
        m_pSink = pSink;
        return STATUS_SUCCESS;
    }

    IAudioStream* m_pSink = nullptr;
    std::atomic<LONG> m_lRefs{1};
};
