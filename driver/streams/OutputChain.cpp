// The chain streams' shared links: the sink, the producer and the next stream.
#include "OutputChain.h"

// An occupied link is never replaced. It has to be cleared with null before another sink can be
// bound, so a second bind, or clearing an empty link, fails and changes nothing.
NTSTATUS BindChainSink(IAudioStream** ppSink, IAudioStream* pSink)
{
    if (pSink && !*ppSink)
    {
        *ppSink = pSink;
        pSink->AddRef();
        return STATUS_SUCCESS;
    }
    if (!pSink && *ppSink)
    {
        IAudioStream* pOld = *ppSink;
        *ppSink = nullptr;
        pOld->Release();
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS ConnectChainProducer(IOutputStream* pNext, IStreamSource* pSource)
{
    IStreamInput* pInput = nullptr;
    NTSTATUS ntStatus = pNext->QueryInterface(IID_IStreamInput, reinterpret_cast<PVOID*>(&pInput));
    if (NT_SUCCESS(ntStatus) && pInput)
    {
        ntStatus = pInput->Connect(pSource);
    }
    else if (NT_SUCCESS(ntStatus))
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    if (pInput)
    {
        pInput->Release();
    }
    return ntStatus;
}

void ReleaseNextChainStream(IOutputStream** ppNext)
{
    IOutputStream* pNext = *ppNext;
    if (!pNext)
    {
        return;
    }
    // The links are taken back while the reference still keeps the stream alive. Results are
    // ignored so that teardown gets as far as the Release whatever fails.
    ConnectChainProducer(pNext, nullptr);
    pNext->Connect(IID_IAudioNode, nullptr);
    pNext->Stop();
    pNext->Release();
    *ppNext = nullptr;
}
