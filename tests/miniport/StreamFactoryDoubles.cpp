// Stream factories for NewStream: a minimal wave-cyclic stream that records how it was made. Defining them
// here keeps the library's own factories out of this test program.
#include "MiniportDoubles.h"

#include "../support/miniport_probe.h"

#include "MiniportStreams.h"

#include <stdunk.h>

namespace
{

// Stands in for the real streams: the three factories log their arguments through Make, which
// either fails with the status the test chose or creates one object serving as both stream and DMA
// channel. It moves no audio; what matters is its lifetime, since its destructor gives back in the
// miniport what the open stream held. The log and the status are shared by all tests in the
// program, so the fixture resets them before each one.
class CFakeStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CFakeStream(PUNKNOWN pOuter, CMainMiniport* pMiniport, StreamKind Kind)
        : CUnknown(pOuter), m_pMiniport(pMiniport), m_Kind(Kind)
    {
    }
    // Undoes the open according to kind: capture and direct streams clear their flag, a render
    // stream closes its hold on the engine output. StreamClosed comes last, so the stream still
    // counts as open until its other state has been given back.
    ~CFakeStream() override
    {
        if (m_Kind == StreamKind::Capture)
            MiniportProbe(m_pMiniport).SetCaptureStreamOpen(false);
        else if (m_Kind == StreamKind::Direct)
            MiniportProbe(m_pMiniport).SetDirectStreamOpen(false);
        else
            m_pMiniport->CloseEngineOutput();
        m_pMiniport->StreamClosed();
    }
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    ULONG SetNotificationFreq(ULONG, PULONG) override { return 10; }
    NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS GetPosition(PULONG p) override
    {
        *p = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    void Silence(PVOID, ULONG) override {}
    NTSTATUS AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_SUCCESS; }
    void FreeBuffer() override {}
    ULONG TransferCount() override { return 0; }
    ULONG MaximumBufferSize() override { return 0; }
    ULONG AllocatedBufferSize() override { return 0; }
    ULONG BufferSize() override { return 0; }
    void SetBufferSize(ULONG) override {}
    PVOID SystemAddress() override { return nullptr; }
    // There is no buffer behind the channel: AllocateBuffer succeeds without allocating, and the
    // sizes and both addresses stay zero or null.
    PHYSICAL_ADDRESS PhysicalAddress() override
    {
        PHYSICAL_ADDRESS a;
        a.QuadPart = 0;
        return a;
    }
    PVOID GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID, PVOID, ULONG) override {}
    void CopyFrom(PVOID, PVOID, ULONG) override {}

  private:
    CMainMiniport* m_pMiniport;
    StreamKind m_Kind;
};

// Both interfaces derive from IUnknown, so the cast has to name one; IUnknown requests go through
// the wave-cyclic side, which gives the object a single identity pointer.
NTSTATUS CFakeStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IMiniportWaveCyclicStream))
        *ppv = static_cast<IMiniportWaveCyclicStream*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IDmaChannel))
        *ppv = static_cast<IDmaChannel*>(this);
    else
    {
        *ppv = nullptr;
        // An unknown interface yields a null pointer and no added reference.
        return STATUS_INVALID_PARAMETER;
    }
    // Works for either pointer because each interface begins with the IUnknown methods.
    static_cast<IUnknown*>(*ppv)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS Make(CMainMiniport* pMiniport, PUNKNOWN pOuter, POOL_TYPE PoolType, StreamKind Kind,
              const WAVEFORMATEX* pFormat, BOOLEAN bDrivesEngine, PUNKNOWN* ppStream, PDMACHANNEL* ppDma)
{
    // Logged before the status is looked at, so a creation that is made to fail leaves a record
    // too. A null format is stored as a zeroed WAVEFORMATEX.
    StreamLog().push_back({Kind, pFormat ? *pFormat : WAVEFORMATEX{}, bDrivesEngine});
    *ppStream = nullptr;
    *ppDma = nullptr;
    if (!NT_SUCCESS(StreamCreateStatus()))
        return StreamCreateStatus();
    CFakeStream* p = new (PoolType, 'wNcP') CFakeStream(pOuter, pMiniport, Kind);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // CUnknown starts with a count of zero, so this makes the reference that goes out in
    // *ppStream. The non-delegating unknown is returned so that an outer object, if there is one,
    // can control the lifetime.
    p->NonDelegatingAddRef();
    *ppStream = p->GetNonDelegatingUnknown();
    // Adds a second reference for *ppDma; with no outer unknown it is counted on the same object,
    // so the destructor waits for both releases.
    p->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(ppDma));
    return STATUS_SUCCESS;
}

} // namespace

std::vector<StreamRecord>& StreamLog()
{
    // Created on first use and returned by reference, so tests and factories share one log
    // whatever the order of static initialisation.
    static std::vector<StreamRecord> log;
    return log;
}

NTSTATUS& StreamCreateStatus()
{
    static NTSTATUS status = STATUS_SUCCESS;
    return status;
}

// The pin number and the second flag are left unnamed and go unrecorded, so no test can check them
// through the log.
NTSTATUS NewRenderStream(CMainMiniport* pMiniport, PUNKNOWN pOuter, POOL_TYPE PoolType, ULONG,
                         PWAVEFORMATEX pFormat, BOOLEAN bDrivesEngine, BOOLEAN, PUNKNOWN* ppStream,
                         PDMACHANNEL* ppDma)
{
    return Make(pMiniport, pOuter, PoolType, StreamKind::Render, pFormat, bDrivesEngine, ppStream, ppDma);
}

NTSTATUS NewCaptureStream(CMainMiniport* pMiniport, PUNKNOWN pOuter, POOL_TYPE PoolType,
                          PWAVEFORMATEX pFormat, PUNKNOWN* ppStream, PDMACHANNEL* ppDma)
{
    return Make(pMiniport, pOuter, PoolType, StreamKind::Capture, pFormat, FALSE, ppStream, ppDma);
}

NTSTATUS NewDirectStream(CMainMiniport* pMiniport, PUNKNOWN pOuter, POOL_TYPE PoolType, PKSDATAFORMAT,
                         PUNKNOWN* ppStream, PDMACHANNEL* ppDma)
{
    // The format arrives as a PKSDATAFORMAT and is not unpacked, so a Direct record holds a zeroed
    // Format and only its Kind is worth checking.
    return Make(pMiniport, pOuter, PoolType, StreamKind::Direct, nullptr, FALSE, ppStream, ppDma);
}
