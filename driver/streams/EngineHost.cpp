// CEngineHost: opening the engine's output chain and the engine tick.
#include "EngineHost.h"

#include "MiniportOwners.h"
#include "OutputConverter.h"

// Connects the sound engine to its output and drives it. OpenOutputStream builds one converter on
// top of the miniport's output stream, links it to the engine's mixer and hands it to the caller;
// Tick runs one engine pass. The host remembers the converter without owning it, so the converter
// has to report its end through ConverterClosed before another can be opened. Passes are
// serialized by a spin lock and run only when the miniport's mutex can be had.
CEngineHost::CEngineHost(PUNKNOWN pUnknownOuter, IEngineHostOwner* pMiniport)
    : CUnknown(pUnknownOuter), m_pMiniport(pMiniport), m_pOutputConverter(nullptr)
{
    KeInitializeSpinLock(&m_TickLock);
}

CEngineHost* NewEngineHost(IEngineHostOwner* pMiniport)
{
    CEngineHost* p = new (NonPagedPool, ENGINE_HOST_POOL_TAG) CEngineHost(nullptr, pMiniport);
    if (p)
    {
        // A new CUnknown counts zero references; this one belongs to the caller.
        p->NonDelegatingAddRef();
    }
    return p;
}

NTSTATUS CEngineHost::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(riid, IID_IUnknown))
    {
        *ppvObject = GetNonDelegatingUnknown();
    }
    else if (IsEqualGUIDAligned(riid, IID_IEngineHost))
    {
        *ppvObject = static_cast<IEngineHost*>(this);
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CEngineHost::OpenOutputStream(ULONG ulKind, IAudioStream** ppStream, IUnknown* pMixer,
                                       const WAVEFORMATEX* pFormat, ULONG ulReserved)
{
    UNREFERENCED_PARAMETER(ulReserved);
    // Other kinds are turned away before any argument is looked at, so ppStream is not written for
    // them.
    if (ulKind != ENGINE_OUTPUT_KIND_PCM)
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (!ppStream || !pFormat || !pMixer)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppStream = nullptr;
    // One output at a time: a converter that is still alive blocks a new one until its
    // ConverterClosed call.
    if (m_pMiniport->OutputOpen() || m_pOutputConverter)
    {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG ulRate = pFormat->nSamplesPerSec;
    const ULONG ulChannels = pFormat->nChannels;
    if ((ulRate != 44100 && ulRate != 48000 && ulRate != 96000 && ulRate != 192000) ||
        (ulChannels != 2 && ulChannels != 4 && ulChannels != 6 && ulChannels != 8))
    {
        return STATUS_UNSUCCESSFUL;
    }

    COutputConverterStream* pConverter =
        NewOutputConverterStream(m_pMiniport->ConverterOwner(), this, m_pMiniport->OutputStream());
    if (!pConverter)
    {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS ntStatus = pConverter->Init(pFormat);
    if (!NT_SUCCESS(ntStatus))
    {
        // The only reference goes, which destroys the converter. m_pOutputConverter is not set
        // yet, so the host never points at an object that failed to open.
        pConverter->GetNonDelegatingUnknown()->Release();
        return ntStatus;
    }
    m_pOutputConverter = pConverter;
    // The converter's one reference goes to the engine with the stream interface.
    *ppStream = static_cast<IAudioStream*>(pConverter);

    IAudioNode* pNode = nullptr;
    // The link to the mixer is optional: a mixer without IID_IAudioNode, or a failed Connect,
    // still leaves the open successful. The reference from the query is returned once Connect is
    // done.
    if (NT_SUCCESS(pMixer->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode))) && pNode)
    {
        pConverter->Connect(IID_IAudioNode, pNode);
        pNode->Release();
    }
    return ntStatus;
}

NTSTATUS CEngineHost::SpeakerConfigChanged(ULONG ulSpeakerConfig)
{
    UNREFERENCED_PARAMETER(ulSpeakerConfig);
    return 0;
}

NTSTATUS CEngineHost::Tick()
{
    KIRQL OldIrql;
    // Keeps two ticks from running a pass at once. It also raises to DISPATCH_LEVEL, where waiting
    // for a mutex is not allowed, hence the try below.
    KeAcquireSpinLock(&m_TickLock, &OldIrql);
    // A configuration path holding the mutex makes this tick skip its pass; the next pass renders what
    // the output has room for.
    if (m_pMiniport->TryLockFromDpc())
    {
        // Asked again under the mutex, as the timer callback reads EngineRunning without it and
        // the answer may have changed since.
        if (m_pMiniport->EngineRunning() && m_pMiniport->Engine())
        {
            m_pMiniport->Engine()->Process();
        }
        m_pMiniport->UnlockFromDpc();
    }
    KeReleaseSpinLock(&m_TickLock, OldIrql);
    return 0;
}

void CEngineHost::ConverterClosed(COutputConverterStream* pConverter)
{
    // Only the remembered converter clears the pointer; one that failed in Init was never
    // remembered and must not erase another.
    if (m_pOutputConverter == pConverter)
    {
        m_pOutputConverter = nullptr;
    }
}
