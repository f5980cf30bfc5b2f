// Built into the host program only while the driver has no main miniport of its own (sim/CMakeLists.txt
// checks): an empty miniport for both filters, without pins or nodes, so that the adapter can start and the
// USB side can be seen working. It goes away by itself once the driver defines CreateMainMiniport.

#include "MainMiniport.h"

#include <stdunk.h>

#include <initializer_list>

namespace
{

const ULONG kTagPlaceholder = 'PHmp';

const PCFILTER_DESCRIPTOR g_EmptyFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr};

// One object can serve either filter: it derives from the wave, topology and private miniport
// interfaces at once, and CUnknown supplies the reference count and the delegation to an outer
// object.
class CHostMiniport : public IMiniportWaveCyclic,
                      public IMiniportTopology,
                      public IMiniportPrivate,
                      public CUnknown
{
  public:
    DEFINE_STD_CONSTRUCTOR(CHostMiniport);
    DECLARE_STD_UNKNOWN();

    // The cast is needed because the interface hands out a non-const pointer. The caller gets the
    // static descriptor itself, so it must neither write to it nor free it.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        *Description = const_cast<PPCFILTER_DESCRIPTOR>(&g_EmptyFilter);
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC) override { return STATUS_SUCCESS; }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                       PDMACHANNEL*, PSERVICEGROUP*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }

    // The call reports success, so each of the six outputs is filled; otherwise the caller would
    // go on with uninitialised pin numbers.
    NTSTATUS GetConnectionPins(PULONG p0, PULONG p1, PULONG p2, PULONG p3, PULONG p4, PULONG p5) override
    {
        for (PULONG p : {p0, p1, p2, p3, p4, p5})
            *p = PIN_NOT_PRESENT;
        return STATUS_SUCCESS;
    }
    NTSTATUS RegisterNode(ULONG, IProcessingNode*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetSoundEngine(ISoundEngine** ppEngine) override
    {
        *ppEngine = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS WaitForStreamsClosed() override { return STATUS_SUCCESS; }
};

// The base interfaces lie at different offsets in the object, so each answer needs the cast to its
// own base. IUnknown and IMiniport are reachable through more than one base, and the wave
// interface stands for them.
NTSTATUS CHostMiniport::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IMiniport) ||
        IsEqualGUIDAligned(riid, IID_IMiniportWaveCyclic))
        *ppvObject = static_cast<IMiniportWaveCyclic*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IMiniportTopology))
        *ppvObject = static_cast<IMiniportTopology*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IMiniportPrivate))
        *ppvObject = static_cast<IMiniportPrivate*>(this);
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CreateMainMiniport(PUNKNOWN* ppUnknown, REFCLSID, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType)
{
    CHostMiniport* p = new (PoolType, kTagPlaceholder) CHostMiniport(pUnknownOuter);
    // A failed pool allocation gives null here, and *ppUnknown is then left untouched.
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ppUnknown = p->GetNonDelegatingUnknown();
    // A new CUnknown starts with a count of zero, so this reference is the one the caller owns and
    // has to release.
    p->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}
