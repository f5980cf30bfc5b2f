// The port class stand-in: the standard unknown, ports and their configurable answers, registry keys, service
// groups, the time interval, and the kernel-streaming client (intersection, pins, states, property requests).
#include <ksim.h>
#include <pcsim.h>
#include <stdunk.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Pool tag for the probes, streams and miniports made here. The tests count blocks and inject
// allocation failures by it, so an object allocated under another tag would slip past those
// checks.
const ULONG kTag = 'TSCP';

// ---------------------------------------------------------------------------------------------------------------
// The standard unknown.

struct IProbe : public IUnknown
{
    virtual ULONG Value() = 0;
};
DEFINE_GUID(IID_IProbe, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

// Counts CProbe destructor runs, so a test can tell when the object died without touching its
// freed memory. SetUp sets it back to zero.
int g_iDestroyed = 0;

// Has two bases with different roles: IProbe is the interface clients call, CUnknown holds the
// object's own count. The IUnknown methods from DECLARE_STD_UNKNOWN forward to the outer unknown,
// which is the object itself when it was constructed with nullptr.
class CProbe : public IProbe, public CUnknown
{
  public:
    DEFINE_STD_CONSTRUCTOR(CProbe);
    ~CProbe() override { g_iDestroyed++; }
    DECLARE_STD_UNKNOWN();
    ULONG Value() override { return 42; }
};

// Answers the one interface this class adds and leaves the rest to the base. A successful query
// hands the caller a reference that it must release.
NTSTATUS CProbe::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_IProbe))
    {
        *ppvObject = static_cast<IProbe*>(this);
        // The cast matters on the line above, because a PVOID keeps no type: the caller casts it
        // straight back to IProbe, so it must hold the address of that base and not of the
        // CUnknown part.
        static_cast<IProbe*>(this)->AddRef();
        return STATUS_SUCCESS;
    }
    // The base answers IID_IUnknown with the non-delegating unknown. For an interface it does not
    // know it fails and nulls the output, and the test below checks both.
    return CUnknown::NonDelegatingQueryInterface(riid, ppvObject);
}

// Plays the aggregating object. It lives on the stack, so Release only counts and never deletes,
// and the count starts at 1 so that a forwarded AddRef shows up as 2.
class OuterUnknown : public IUnknown
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = this;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++m_lRefs; }
    ULONG Release() override { return --m_lRefs; }
    LONG m_lRefs = 1;
};

// Gives the tests a fresh simulator and port class state, and fails a test that leaves pool
// blocks, live port class objects or recorded violations behind.
class PortClsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        g_iDestroyed = 0;
    }
    void TearDown() override
    {
        // The checks run before the final Reset, so that clearing the port class state cannot hide
        // an object the test forgot to release.
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(pcsim::LiveObjectCount(), 0u);
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
        pcsim::Reset();
    }
};

TEST_F(PortClsTest, StandardUnknownCountsAndDelegates)
{
    CProbe* pProbe = new (NonPagedPool, kTag) CProbe(nullptr);
    ASSERT_NE(pProbe, nullptr);
    EXPECT_EQ(KsimPoolOutstandingBlocks(kTag), 1u);
    PUNKNOWN pInner = pProbe->GetNonDelegatingUnknown();
    // A new CUnknown starts with a count of zero, so this AddRef takes the first reference. The
    // count then goes 1 here, 2 after the IProbe query, 3 after the IUnknown query, and back to 2,
    // 1 and 0 with the three releases.
    pInner->AddRef();
    PVOID pv = nullptr;
    ASSERT_EQ(pInner->QueryInterface(IID_IProbe, &pv), STATUS_SUCCESS);
    IProbe* pIProbe = static_cast<IProbe*>(pv);
    EXPECT_EQ(pIProbe->Value(), 42u);
    PVOID pvUnknown = nullptr;
    ASSERT_EQ(pIProbe->QueryInterface(IID_IUnknown, &pvUnknown), STATUS_SUCCESS);
    EXPECT_EQ(pvUnknown, pInner) << "IID_IUnknown gives the object's own unknown";
    static_cast<PUNKNOWN>(pvUnknown)->Release();
    // A non-null start value, so that the null checked afterwards can only have been written by
    // the failing query.
    PVOID pvNone = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(pIProbe->QueryInterface(IID_IPortEvents, &pvNone), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pvNone, nullptr);
    // Leaves only the reference taken through pInner. The object must survive this release and die
    // with the next one.
    pIProbe->Release();
    EXPECT_EQ(g_iDestroyed, 0);
    pInner->Release();
    EXPECT_EQ(g_iDestroyed, 1);
    EXPECT_EQ(KsimPoolOutstandingBlocks(kTag), 0u);

    // Aggregated: the interfaces' reference counts go to the outer unknown.
    OuterUnknown outer;
    // With an outer unknown the two kinds of reference part ways: calls through IProbe count on
    // outer, calls through the inner unknown count on the probe itself.
    CProbe* pAggregated = new (NonPagedPool, kTag) CProbe(&outer);
    PUNKNOWN pAggregatedInner = pAggregated->GetNonDelegatingUnknown();
    pAggregatedInner->AddRef();
    static_cast<IProbe*>(pAggregated)->AddRef();
    // One from the initial count and one from the IProbe AddRef. The AddRef on the inner unknown
    // must not appear here, or the outer object would be kept alive by its own part.
    EXPECT_EQ(outer.m_lRefs, 2);
    static_cast<IProbe*>(pAggregated)->Release();
    // Takes the probe's own count from 1 to 0 and destroys it. The IProbe reference has to be
    // given back first, since forwarding that Release goes through the probe.
    pAggregatedInner->Release();
    // The counter runs on from the first half of the test, so 2 means one probe destroyed there
    // and one here.
    EXPECT_EQ(g_iDestroyed, 2);

    // While the tag fails, the new expression yields null, which is the result NewStream below
    // tests for. The failure is switched off again so that it does not reach later allocations.
    KsimPoolFailTag(kTag, TRUE);
    EXPECT_EQ(new (NonPagedPool, kTag) CProbe(nullptr), nullptr);
    KsimPoolFailTag(kTag, FALSE);
}

// Runs the four combinations of the two optional port interfaces against two port classes, then
// the two ways in which creating a port fails.
TEST_F(PortClsTest, PortsAnswerEventsAndVersionAsConfigured)
{
    struct
    {
        bool bEvents;
        bool bVersion;
        // Compared only in rows where bVersion is true; the zeros in the other rows are never read
        // as a version.
        ULONG ulVersion;
    } cases[] = {{true, true, 9}, {false, true, 3}, {true, false, 0}, {false, false, 0}};
    for (const auto& c : cases)
    {
        // The configuration is written before PcNewPort, so the port is both created and queried
        // under the settings of this row.
        pcsim::GetConfig().bPortEvents = c.bEvents;
        pcsim::GetConfig().bPortClsVersion = c.bVersion;
        pcsim::GetConfig().ulPortClsVersion = c.ulVersion;
        for (const GUID* pClass : {&CLSID_PortWaveCyclic, &CLSID_PortTopology})
        {
            PPORT pPort = nullptr;
            ASSERT_EQ(PcNewPort(&pPort, *pClass), STATUS_SUCCESS);
            // Has to be null before each query, because the pointer and not the status decides
            // below whether there is a reference to release.
            PVOID pv = nullptr;
            EXPECT_EQ(NT_SUCCESS(pPort->QueryInterface(IID_IPortEvents, &pv)), c.bEvents);
            if (pv)
            {
                // The query added a reference. Without this release the port would outlive
                // pPort->Release() and TearDown would report a live object.
                static_cast<PUNKNOWN>(pv)->Release();
            }
            pv = nullptr;
            EXPECT_EQ(NT_SUCCESS(pPort->QueryInterface(IID_IPortClsVersion, &pv)), c.bVersion);
            if (pv)
            {
                EXPECT_EQ(static_cast<PPORTCLSVERSION>(pv)->GetVersion(), c.ulVersion);
                static_cast<PUNKNOWN>(pv)->Release();
            }
            pv = nullptr;
            // Compares addresses, not GUID contents, which works because the loop runs over
            // pointers to these same two constants.
            const bool bWave = pClass == &CLSID_PortWaveCyclic;
            EXPECT_EQ(NT_SUCCESS(pPort->QueryInterface(IID_IPortWaveCyclic, &pv)), bWave);
            if (pv)
            {
                static_cast<PUNKNOWN>(pv)->Release();
            }
            pPort->Release();
        }
    }
    pcsim::GetConfig().bFailNewPort = true;
    // Again a non-null start value, to prove that a failed PcNewPort clears the caller's pointer.
    PPORT pPort = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(PcNewPort(&pPort, CLSID_PortWaveCyclic), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pPort, nullptr);
    // Switched off before the next call, so that the failure there comes from the class ID, which
    // names no port class, and not from the forced error.
    pcsim::GetConfig().bFailNewPort = false;
    EXPECT_FALSE(NT_SUCCESS(PcNewPort(&pPort, IID_IUnknown)));
}

TEST_F(PortClsTest, ServiceGroupsAndTheTimeInterval)
{
    PSERVICEGROUP pGroup = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&pGroup, nullptr), STATUS_SUCCESS);

    // Sinks on the stack, so Release must not delete. The count starts at 1 and the call counter
    // at 0, which makes the group's own references and service calls directly visible.
    struct CountingSink : public IServiceSink
    {
        NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
        {
            *ppv = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        ULONG AddRef() override { return ++m_lRefs; }
        ULONG Release() override { return --m_lRefs; }
        void RequestService() override { m_ulCalls++; }
        LONG m_lRefs = 1;
        ULONG m_ulCalls = 0;
    } a, b;
    EXPECT_EQ(pGroup->AddMember(&a), STATUS_SUCCESS);
    EXPECT_EQ(pGroup->AddMember(&b), STATUS_SUCCESS);
    // AddMember takes a reference: 1 from the start plus 1 held by the group. RemoveMember gives
    // it back below.
    EXPECT_EQ(a.m_lRefs, 2);
    pGroup->RequestService();
    EXPECT_EQ(a.m_ulCalls, 1u);
    EXPECT_EQ(b.m_ulCalls, 1u);
    pGroup->RemoveMember(&a);
    EXPECT_EQ(a.m_lRefs, 1);
    // Comes before the delayed request, which relies on the group having been prepared for delayed
    // service.
    pGroup->SupportDelayedService();
    pGroup->RequestDelayedService(GTI_MILLISECONDS(5));
    // Brackets the 5 ms delay: nothing may have happened after 4 ms, and after 2 more, at 6 ms,
    // exactly one further call has reached b. The removed sink a stays at its single call.
    KsimRunFor(KSIM_MS(4));
    EXPECT_EQ(b.m_ulCalls, 1u);
    KsimRunFor(KSIM_MS(2));
    EXPECT_EQ(b.m_ulCalls, 2u);
    EXPECT_EQ(a.m_ulCalls, 1u);
    // The last reference to the group goes, and with it the group's reference on b, which falls
    // from 2 to 1. A reference kept here would point to a stack object about to vanish.
    pGroup->Release();
    EXPECT_EQ(b.m_lRefs, 1);

    // An argument of zero gives the current time, and passing that value back gives the time
    // elapsed since. The exact comparison below depends on the simulated clock advancing by just
    // the 7 ms that KsimRunFor runs.
    const ULONGLONG ullStart = PcGetTimeInterval(0);
    KsimRunFor(KSIM_MS(7));
    EXPECT_EQ(PcGetTimeInterval(ullStart), GTI_MILLISECONDS(7));
}

// ---------------------------------------------------------------------------------------------------------------
// An adapter device with one filter served by a test miniport.

std::vector<std::string> g_Calls;
// Byte offset in the cyclic buffer that CTestStream reports, set by the tests to play the part of
// the hardware. SetUp does not reset it, so a test that moves it must set it first or put it back
// to zero.
ULONG g_ulStreamPosition = 0;

// What the test stream's GetPosition does besides answering.
enum class PositionFault
{
    None,
    Waits,         // waits for an event with a time-out
    IsPageable,    // runs from a pageable section
    TakesAMutex,   // takes a fast mutex
    AllocatesPaged // allocates paged pool
};
PositionFault g_PositionFault = PositionFault::None;
// The IRQL of each GetPosition call in order, so its size also tells how many calls there were.
std::vector<KIRQL> g_PositionIrqls;
// Initialized but never signalled, so a wait on it can only end through its time-out. The test
// that selects the Waits fault initializes it, and the mutex below, before use.
KEVENT g_NeverSet;
FAST_MUTEX g_PositionMutex;
PCPROPERTY_REQUEST g_LastRequest;
// A copy of the instance bytes, because the Instance pointer in g_LastRequest is only good during
// the handler call.
std::vector<uint8_t> g_LastInstance;

// Serves the node, filter and pin tables alike. It notes what the port passed in, then answers a
// get with a fixed LONG; other verbs succeed without touching the value.
NTSTATUS RecordingHandler(PPCPROPERTY_REQUEST pRequest)
{
    // Copied before ValueSize is changed below, so the tests see the size the port passed in and
    // not the one the handler returns.
    g_LastRequest = *pRequest;
    g_LastInstance.assign(static_cast<UCHAR*>(pRequest->Instance),
                          static_cast<UCHAR*>(pRequest->Instance) + pRequest->InstanceSize);
    if (pRequest->Verb & KSPROPERTY_TYPE_GET)
    {
        if (pRequest->ValueSize < sizeof(LONG))
        {
            pRequest->ValueSize = sizeof(LONG);
            return pRequest->ValueSize ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
        }
        *static_cast<PLONG>(pRequest->Value) = 0x1234;
        // Reports the bytes written. This is what the caller gets back as the returned length, 4
        // in the successful get of the property test.
        pRequest->ValueSize = sizeof(LONG);
    }
    return STATUS_SUCCESS;
}

// Offers get and set but not basic support, which leaves that verb to the port. The property test
// depends on this when it asks for the access flags.
const PCPROPERTY_ITEM g_NodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
     RecordingHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_NodeAutomation, g_NodeProperties);
// Get only, so that a set on this property exercises the case of a known item that lacks the verb.
const PCPROPERTY_ITEM g_FilterProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_GET, RecordingHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_FilterAutomation, g_FilterProperties);
const PCPROPERTY_ITEM g_PinProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     RecordingHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(g_PinAutomation, g_PinProperties);

// Builds the one range both pins offer: PCM, up to 2 channels, 8 to 16 bits, 8000 to 48000 Hz.
// FormatSize covers the whole audio structure, since readers start from the embedded header and
// need it to know that more follows.
KSDATARANGE_AUDIO MakePcmRange()
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 16;
    range.MinimumSampleFrequency = 8000;
    range.MaximumSampleFrequency = 48000;
    return range;
}
const KSDATARANGE_AUDIO g_PcmRange = MakePcmRange();
// Points at the header embedded in g_PcmRange, so that object must stay in place for as long as a
// port uses the descriptors. The cast is there because the pointer type has no const.
const PKSDATARANGE g_apRanges[] = {const_cast<PKSDATARANGE>(&g_PcmRange.DataRange)};

// Pin 0 is the streaming pin: data flows in, it is a sink and it has an automation table. Pin 1 is
// a bridge pin without communication or properties. The instance limit of 1 on pin 0 is what makes
// a second open fail in the pin test.
const PCPIN_DESCRIPTOR g_Pins[] = {
    {1,
     1,
     0,
     &g_PinAutomation,
     {0,
      nullptr,
      0,
      nullptr,
      1,
      g_apRanges,
      KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO,
      nullptr,
      {}}},
    {1,
     1,
     0,
     nullptr,
     {0,
      nullptr,
      0,
      nullptr,
      1,
      g_apRanges,
      KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_SPEAKER,
      nullptr,
      {}}},
};
const PCNODE_DESCRIPTOR g_Nodes[] = {{0, &g_NodeAutomation, &KSNODETYPE_VOLUME, nullptr}};
// The element sizes let a reader step through the arrays, and the counts 2 and 1 must be kept
// equal to the lengths of g_Pins and g_Nodes. The tests use pins 2 and 5 and node 7 as numbers
// beyond those ends.
const PCFILTER_DESCRIPTOR g_Filter = {0,
                                      &g_FilterAutomation,
                                      sizeof(PCPIN_DESCRIPTOR),
                                      2,
                                      g_Pins,
                                      sizeof(PCNODE_DESCRIPTOR),
                                      1,
                                      g_Nodes,
                                      0,
                                      nullptr,
                                      0,
                                      nullptr};

// A stream without hardware: it logs its state changes, reports the position the test has set and
// can misbehave on request inside GetPosition.
class CTestStream : public IMiniportWaveCyclicStream, public CUnknown
{
  public:
    DEFINE_STD_CONSTRUCTOR(CTestStream);
    DECLARE_STD_UNKNOWN();
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    ULONG SetNotificationFreq(ULONG Interval, PULONG) override { return Interval; }
    NTSTATUS SetState(KSSTATE State) override
    {
        // Indexed by the KSSTATE value, so the order must follow the enumeration: stop is 0,
        // acquire 1, pause 2 and run 3.
        static const char* const kNames[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
        g_Calls.push_back(std::string("state ") + kNames[State]);
        return STATUS_SUCCESS;
    }
    // Records the IRQL, commits the selected fault, then answers as usual. Since a fault does not
    // change the result, the test has to find it in the violation report and not in the status.
    NTSTATUS GetPosition(PULONG Position) override
    {
        g_PositionIrqls.push_back(KeGetCurrentIrql());
        switch (g_PositionFault)
        {
        case PositionFault::Waits: {
            LARGE_INTEGER timeout;
            // A negative value is a relative time in units of 100 ns, so this is 1 ms. A non-zero
            // time-out makes it a real wait, which is not allowed at DISPATCH_LEVEL.
            timeout.QuadPart = -10000;
            KeWaitForSingleObject(&g_NeverSet, Executive, KernelMode, FALSE, &timeout);
            break;
        }
        case PositionFault::IsPageable:
            // The macro checks the IRQL as a routine in a pageable section would, so the code need
            // not actually be placed in one.
            PAGED_CODE();
            break;
        case PositionFault::TakesAMutex:
            ExAcquireFastMutex(&g_PositionMutex);
            ExReleaseFastMutex(&g_PositionMutex);
            break;
        case PositionFault::AllocatesPaged:
            // Freed at once, so that only the IRQL of the paged allocation is at fault and the
            // leak check in TearDown stays quiet.
            ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 16, kTag), kTag);
            break;
        case PositionFault::None:
            break;
        }
        *Position = g_ulStreamPosition;
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    void Silence(PVOID, ULONG) override {}
};

NTSTATUS CTestStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_IMiniportWaveCyclicStream))
    {
        *ppvObject = static_cast<IMiniportWaveCyclicStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppvObject);
}

// The miniport behind the filter tests. Init must run before NewStream, which creates the DMA
// channel through the port stored there.
class CTestMiniport : public IMiniportWaveCyclic, public CUnknown
{
  public:
    DEFINE_STD_CONSTRUCTOR(CTestMiniport);
    ~CTestMiniport() override
    {
        // Null if the miniport is destroyed without Init ever having stored a port.
        if (m_pPort)
        {
            m_pPort->Release();
        }
    }
    DECLARE_STD_UNKNOWN();
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        *Description = const_cast<PPCFILTER_DESCRIPTOR>(&g_Filter);
        return STATUS_SUCCESS;
    }
    // Follows the two-call protocol: a call with length 0 returns STATUS_BUFFER_OVERFLOW and the
    // size needed, and a second call with that size gets the format. The size is 82 bytes, 64 for
    // KSDATAFORMAT plus 18 for WAVEFORMATEX.
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientRange, PKSDATARANGE,
                                   ULONG OutputBufferLength, PVOID ResultantFormat,
                                   PULONG ResultantFormatLength) override
    {
        g_Calls.push_back("intersect " + std::to_string(OutputBufferLength));
        // Checked before the length is set, so a refused range yields no size. Only the exact PCM
        // subformat passes; the wildcard is refused as well.
        if (!IsEqualGUIDAligned(ClientRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
        {
            return STATUS_NO_MATCH;
        }
        *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
        // A length of zero is a question about the size and not a buffer that is too short, hence
        // a status of its own. The test of zero has to come first, as zero would also satisfy the
        // comparison below.
        if (OutputBufferLength == 0)
        {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        {
            return STATUS_BUFFER_TOO_SMALL;
        }
        KSDATAFORMAT_WAVEFORMATEX format = {};
        // Takes over the client's major format and subformat. Size and specifier are then
        // replaced, because the client's values describe a bare range and its specifier may be a
        // wildcard.
        format.DataFormat = *ClientRange;
        format.DataFormat.FormatSize = sizeof(format);
        format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        // The derived fields must agree: 2 channels of 16 bits make a block of 4 bytes, and 48000
        // blocks a second make 192000 bytes.
        format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        std::memcpy(ResultantFormat, &format, sizeof(format));
        return STATUS_SUCCESS;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port) override
    {
        m_pPort = Port;
        // The port pointer is kept beyond this call, so it needs a reference of its own; the
        // destructor gives it back.
        m_pPort->AddRef();
        return STATUS_SUCCESS;
    }
    // Hands the port the three objects a pin needs: the stream, a DMA channel with a 4096-byte
    // buffer and a service group. Each step runs only if the one before it succeeded.
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN, POOL_TYPE PoolType, ULONG Pin,
                       BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                       PSERVICEGROUP* ServiceGroup) override
    {
        g_Calls.push_back("new stream " + std::to_string(Pin) + (Capture ? " capture" : " render") +
                          " size " + std::to_string(DataFormat->FormatSize));
        // The new stream has a reference count of zero. It is counted only on the success path, so
        // until then a plain delete is the way to dispose of it.
        CTestStream* pStream = new (PoolType, kTag) CTestStream(nullptr);
        if (!pStream)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS ntStatus =
            m_pPort->NewMasterDmaChannel(DmaChannel, nullptr, nullptr, 4096, TRUE, FALSE, 0, 0);
        if (NT_SUCCESS(ntStatus))
        {
            // This size is the modulus for the position arithmetic in the tests: 4095 writable
            // bytes, and a wrap after 4096.
            ntStatus = (*DmaChannel)->AllocateBuffer(4096, nullptr);
        }
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = PcNewServiceGroup(ServiceGroup, nullptr);
        }
        if (!NT_SUCCESS(ntStatus))
        {
            delete pStream;
            return ntStatus;
        }
        *Stream = pStream;
        // This reference belongs to the caller, who ends the stream's life by releasing it.
        pStream->AddRef();
        return STATUS_SUCCESS;
    }

  private:
    PPORTWAVECYCLIC m_pPort = nullptr;
};

NTSTATUS CTestMiniport::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // One pointer can serve both IDs because IMiniportWaveCyclic derives from IMiniport.
    if (IsEqualGUIDAligned(riid, IID_IMiniportWaveCyclic) || IsEqualGUIDAligned(riid, IID_IMiniport))
    {
        *ppvObject = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppvObject);
}

// Registry path given to the physical device as its driver key. The registry test reads back below
// this path to prove where the port class has written.
const char16_t kDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Test\\0000";

// Builds a complete adapter for each test: driver, physical device, functional device and a
// subdevice named Wave whose miniport is CTestMiniport.
class FilterTest : public PortClsTest
{
  protected:
    static NTSTATUS NoAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
    static NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }

    void SetUp() override
    {
        // The base goes first because it resets the simulator; objects created before that would
        // belong to the state being cleared.
        PortClsTest::SetUp();
        g_Calls.clear();
        g_PositionFault = PositionFault::None;
        g_PositionIrqls.clear();
        m_Driver = KsimCreateDriverObject(u"\\Driver\\pctest");
        ASSERT_EQ(PcInitializeAdapterDriver(m_Driver, nullptr, NoAddDevice), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(u"USB\\VID_1111&PID_2222");
        KsimSetDeviceRegistryPath(m_Pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
        ASSERT_EQ(PcAddAdapterDevice(m_Driver, m_Pdo, NoStart, 2, PORT_CLASS_DEVICE_EXTENSION_SIZE),
                  STATUS_SUCCESS);
        m_Fdo = IoGetAttachedDeviceReference(m_Pdo);
        // The lookup returned a referenced pointer. The reference is dropped at once, so m_Fdo is
        // only borrowed and is valid until TearDown removes the device.
        ObDereferenceObject(m_Fdo);

        PPORT pPort = nullptr;
        ASSERT_EQ(PcNewPort(&pPort, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        CTestMiniport* pMiniport = new (NonPagedPool, kTag) CTestMiniport(nullptr);
        PUNKNOWN pMiniportUnknown = pMiniport->GetNonDelegatingUnknown();
        // Keeps the miniport alive until the port has taken it over in Init. The matching release
        // is at the end of SetUp.
        pMiniportUnknown->AddRef();
        ASSERT_EQ(pPort->Init(m_Fdo, nullptr, pMiniportUnknown, nullptr, nullptr), STATUS_SUCCESS);
        char16_t wszName[] = u"Wave";
        ASSERT_EQ(PcRegisterSubdevice(m_Fdo, wszName, pPort), STATUS_SUCCESS);
        // The same name again must be refused, while the first registration stays usable for the
        // tests.
        EXPECT_EQ(PcRegisterSubdevice(m_Fdo, wszName, pPort), STATUS_OBJECT_NAME_COLLISION);
        EXPECT_EQ(PcRegisterPhysicalConnection(m_Fdo, pPort, 1, pPort, 2), STATUS_INVALID_PARAMETER)
            << "pin 2 does not exist";
        EXPECT_EQ(PcRegisterPhysicalConnection(m_Fdo, pPort, 1, pPort, 0), STATUS_SUCCESS);
        pMiniportUnknown->Release();
        // The test gives up its own references here. From now on the registered subdevice keeps
        // port and miniport alive, and the tests reach them by name.
        pPort->Release();
    }

    void TearDown() override
    {
        // Undone in the reverse order of SetUp, with the base last: its leak checks only hold once
        // the device, and with it the port, miniport and their blocks, is gone.
        EXPECT_EQ(pcsim::RemoveDevice(m_Fdo), STATUS_SUCCESS);
        pcsim::DeletePhysicalDevice(m_Pdo);
        KsimDeleteDriverObject(m_Driver);
        PortClsTest::TearDown();
    }

    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
};

TEST_F(FilterTest, IntersectionAsksForTheSizeFirst)
{
    KSDATARANGE client = {};
    client.FormatSize = sizeof(KSDATARANGE);
    client.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    client.SubFormat = KSDATAFORMAT_SUBTYPE_WILDCARD;
    client.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD;
    std::vector<uint8_t> format;
    // The wildcard subformat reaches the miniport, which refuses it on the size query, so there is
    // no second call and only one entry in the log.
    EXPECT_EQ(pcsim::Intersect(m_Fdo, "Wave", 0, &client, &format), STATUS_NO_MATCH);
    EXPECT_EQ(g_Calls, (std::vector<std::string>{"intersect 0"}));

    g_Calls.clear();
    client.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    ASSERT_EQ(pcsim::Intersect(m_Fdo, "Wave", 0, &client, &format), STATUS_SUCCESS);
    // The size query with length 0 and then the real call with the 82 bytes it asked for.
    EXPECT_EQ(g_Calls, (std::vector<std::string>{"intersect 0", "intersect 82"}));
    ASSERT_EQ(format.size(), 82u);

    // A subformat GUID used as a major format, which no range of the pin carries. The next check
    // uses a pin number beyond the two that exist.
    client.MajorFormat = KSDATAFORMAT_SUBTYPE_PCM;
    EXPECT_EQ(pcsim::Intersect(m_Fdo, "Wave", 0, &client, &format), STATUS_NO_MATCH) << "no range matches";
    EXPECT_EQ(pcsim::Intersect(m_Fdo, "Wave", 5, &client, &format), STATUS_INVALID_PARAMETER);
}

TEST_F(FilterTest, PinsOpenWithAMatchingFormatAndStepThroughStates)
{
    KSDATAFORMAT_WAVEFORMATEX format = {};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    pcsim::Pin* pPin = nullptr;
    // The float subformat is not among the pin's ranges, so the open fails; the same structure
    // then succeeds once the subformat is PCM.
    EXPECT_EQ(pcsim::OpenPin(m_Fdo, "Wave", 0, &format.DataFormat, &pPin), STATUS_NO_MATCH);
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    EXPECT_EQ(pcsim::OpenPin(m_Fdo, "Wave", 1, &format.DataFormat, &pPin), STATUS_INVALID_DEVICE_REQUEST)
        << "a bridge pin has no stream";
    ASSERT_EQ(pcsim::OpenPin(m_Fdo, "Wave", 0, &format.DataFormat, &pPin), STATUS_SUCCESS);
    pcsim::Pin* pSecond = nullptr;
    EXPECT_EQ(pcsim::OpenPin(m_Fdo, "Wave", 0, &format.DataFormat, &pSecond), STATUS_INSUFFICIENT_RESOURCES)
        << "one instance at most";

    // A single request from stop to run. The log checked at the end shows that the client passes
    // through acquire and pause on the way, as the stream must see neighbouring states only.
    EXPECT_EQ(pPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(pPin->State(), KSSTATE_RUN);
    EXPECT_EQ(pPin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    pPin->ServiceGroup()->RequestService();
    EXPECT_EQ(pPin->ServiceCount(), 1u);
    EXPECT_NE(pPin->DmaChannel()->SystemAddress(), nullptr);
    EXPECT_EQ(pPin->DmaChannel()->BufferSize(), 4096u);

    // The client feeds the cyclic buffer up to the byte before the reported position.
    std::vector<uint8_t> data(5000, 0x5A);
    g_ulStreamPosition = 0;
    // With the position at 0, of the 4096 bytes only 4095 may be filled. The free byte keeps a
    // full buffer distinguishable from an empty one, and the second write therefore finds no room.
    EXPECT_EQ(pPin->Write(data.data(), 5000), 4095u);
    EXPECT_EQ(pPin->Write(data.data(), 10), 0u);
    g_ulStreamPosition = 100;
    // The write offset is 4095 and the reported position 100, so the last byte of the buffer and
    // bytes 0 to 98 are free: 1 + 99 = 100 bytes. The check after it looks at that last byte.
    EXPECT_EQ(pPin->Write(data.data(), 5000), 100u);
    EXPECT_EQ(static_cast<uint8_t*>(pPin->DmaChannel()->SystemAddress())[4095], 0x5A);
    g_ulStreamPosition = 0;
    delete pPin; // closing stops the stream
    EXPECT_EQ(g_Calls,
              (std::vector<std::string>{"new stream 0 render size 82", "state ACQUIRE", "state PAUSE",
                                        "state RUN", "state PAUSE", "state ACQUIRE", "state STOP"}));
    ASSERT_EQ(pcsim::OpenPin(m_Fdo, "Wave", 0, &format.DataFormat, &pPin), STATUS_SUCCESS)
        << "the instance is free";
    // Closes explicitly and then deletes, whereas the first pin was closed by its destructor
    // alone. Deleting a pin that is already closed must work too.
    pPin->Close();
    delete pPin;
}

TEST_F(FilterTest, TheAudioPositionCountsTheStreamsWrapsAndTheClientsBytes)
{
    KSDATAFORMAT_WAVEFORMATEX format = {};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    pcsim::Pin* pPin = nullptr;
    g_ulStreamPosition = 0;
    ASSERT_EQ(pcsim::OpenPin(m_Fdo, "Wave", 0, &format.DataFormat, &pPin), STATUS_SUCCESS);
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<uint8_t> data(4096, 1);
    EXPECT_EQ(pPin->Write(data.data(), 3000), 3000u);
    // Positions in the 4096-byte buffer: forward steps add up across the wrap.
    struct
    {
        // What the stream reports, an offset within the buffer; the field below it is the running
        // total expected from the pin.
        ULONG ulPosition;
        ULONGLONG ullPlayed;
    } const steps[] = {{1000, 1000}, {4000, 4000}, {100, 4196}, {100, 4196}, {3000, 7096}};
    // A step is the distance forward modulo 4096. From 4000 to 100 it is 100 - 4000 + 4096 = 196,
    // giving 4196; the repeated 100 adds nothing; from 100 to 3000 adds 2900, giving 7096.
    for (const auto& step : steps)
    {
        g_ulStreamPosition = step.ulPosition;
        KSAUDIO_POSITION position = {};
        ASSERT_EQ(pPin->GetAudioPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position.PlayOffset, step.ullPlayed) << step.ulPosition;
        // Counts the bytes the client has written, so it stays at 3000 even when the play offset
        // has run past it.
        EXPECT_EQ(position.WriteOffset, 3000u);
    }
    EXPECT_EQ(pPin->GetAudioPosition(nullptr), STATUS_INVALID_PARAMETER);
    // Stopped, the stream and its counts start again from the buffer's beginning.
    ASSERT_EQ(pPin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    g_ulStreamPosition = 0;
    // Starts with ones, so that the zeros below must have been written by the call.
    KSAUDIO_POSITION position = {1, 1};
    ASSERT_EQ(pPin->GetAudioPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    EXPECT_EQ(position.WriteOffset, 0u);
    EXPECT_EQ(pPin->Write(data.data(), 10), 10u);
    EXPECT_EQ(static_cast<uint8_t*>(pPin->DmaChannel()->SystemAddress())[0], 1);
    delete pPin;
}

// The port calls the stream's position routine from its DPCs: the service of the stream's group after a
// Notify, and its own position reads. A routine that waits, pages or takes a mutex is caught, and named.
TEST_F(FilterTest, ThePortReadsTheStreamsPositionInItsDpcs)
{
    KSDATAFORMAT_WAVEFORMATEX format = {};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    pcsim::Pin* pPin = nullptr;
    ASSERT_EQ(pcsim::OpenPin(m_Fdo, "Wave", 0, &format.DataFormat, &pPin), STATUS_SUCCESS);
    ULONG ulPosition = 0;
    // A direct read on a stopped pin still calls the stream, at DISPATCH_LEVEL. The service
    // request after it does not, which is why the list holds one entry.
    EXPECT_EQ(pPin->GetPosition(&ulPosition), STATUS_SUCCESS);
    pPin->ServiceGroup()->RequestService();
    EXPECT_EQ(g_PositionIrqls, (std::vector<KIRQL>{DISPATCH_LEVEL})) << "a stopped pin is not serviced";

    // Running: a Notify from the miniport's DPC services the pin once that DPC has returned.
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    g_PositionIrqls.clear();
    PPORTWAVECYCLIC pPort = nullptr;
    // The query adds a reference to the port, released after the DPCs have been delivered.
    ASSERT_EQ(pcsim::FindSubdevicePort(m_Fdo, "Wave")
                  ->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&pPort)),
              STATUS_SUCCESS);
    struct Notifying
    {
        PPORTWAVECYCLIC pPort;
        PSERVICEGROUP pGroup;
        // Starts at 1 so that the expected 0 proves the DPC ran and stored its count.
        size_t callsInTheDpc;
    } notifying = {pPort, pPin->ServiceGroup(), 1};
    // The lambda captures nothing, as it has to convert to a plain DPC routine; what it needs
    // travels through the context pointer. The structure is on the stack, so the DPC must have run
    // before the test leaves this scope.
    KsimInterruptWithDpc(
        [](PKDPC, PVOID Context, PVOID, PVOID) {
            Notifying* p = static_cast<Notifying*>(Context);
            p->pPort->Notify(p->pGroup);
            // Sampled while the notifying DPC is still running. A position read made directly
            // inside Notify would show up here as 1.
            p->callsInTheDpc = g_PositionIrqls.size();
        },
        &notifying);
    EXPECT_EQ(notifying.callsInTheDpc, 0u) << "the service waits until the notifying DPC has returned";
    KsimDeliverDpcs();
    pPort->Release();
    EXPECT_EQ(g_PositionIrqls, (std::vector<KIRQL>{DISPATCH_LEVEL}));
    // One from the RequestService while the pin was stopped and one from the Notify. The stopped
    // pin's service is counted although it reads no position.
    EXPECT_EQ(pPin->ServiceCount(), 2u);

    struct Case
    {
        PositionFault fault;
        // Text the violation report must contain. The IRQL 2 in it is DISPATCH_LEVEL, the level at
        // which the port calls GetPosition.
        const char* report;
    } const cases[] = {
        {PositionFault::Waits, "wait with a time-out at IRQL 2"},
        {PositionFault::IsPageable, "pageable code at IRQL 2"},
        {PositionFault::TakesAMutex, "fast mutex acquired at IRQL 2"},
        {PositionFault::AllocatesPaged, "at IRQL 2"},
    };
    KeInitializeEvent(&g_NeverSet, NotificationEvent, FALSE);
    ExInitializeFastMutex(&g_PositionMutex);
    // The faults below are deliberate, so violations are recorded for inspection instead of ending
    // the run. The mode is set back to abort after the loop.
    KsimSetViolationMode(KsimViolationRecord);
    for (const Case& c : cases)
    {
        g_PositionFault = c.fault;
        // Each fault is provoked on both paths into GetPosition, the client's position read and
        // the service of the group, as both must report it.
        for (bool bService : {false, true})
        {
            SCOPED_TRACE(testing::Message() << c.report << (bService ? " (service)" : " (position read)"));
            // Cleared for each round, so that the text examined below stems from this fault and
            // this path only.
            KsimClearViolations();
            if (bService)
            {
                pPin->ServiceGroup()->RequestService();
            }
            else
            {
                EXPECT_EQ(pPin->GetPosition(&ulPosition), STATUS_SUCCESS);
            }
            const std::string text = KsimViolationText();
            EXPECT_NE(text.find(c.report), std::string::npos) << text;
            // The report must also name the routine and its context, so that a reader can tell
            // which miniport method broke the rule.
            EXPECT_NE(text.find("in IMiniportWaveCyclicStream::GetPosition (DPC)"), std::string::npos)
                << text;
        }
    }
    // Needed before TearDown, which expects a violation count of zero.
    KsimClearViolations();
    KsimSetViolationMode(KsimViolationAbort);
    // Reset before the pin is deleted, so that a position read while closing could not commit the
    // last fault with the abort mode back on.
    g_PositionFault = PositionFault::None;
    delete pPin;
}

TEST_F(FilterTest, PropertiesReachTheirAutomationTablesWithRealSizes)
{
    // A node property: the channel after the node header is the request's instance.
    const LONG alChannel[2] = {1, 0};
    LONG lValue = 0;
    ULONG cbReturned = 0;
    // Three bytes cannot hold the LONG, so the handler refuses the request. The size must reach it
    // unrounded for that.
    EXPECT_EQ(pcsim::Property(m_Fdo, "Wave", nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                              KSPROPERTY_TYPE_GET, 0, alChannel, sizeof(alChannel), &lValue, 3, &cbReturned),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(g_LastRequest.ValueSize, 3u) << "the handler sees the real value size";
    EXPECT_EQ(pcsim::Property(m_Fdo, "Wave", nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                              KSPROPERTY_TYPE_GET, 0, alChannel, sizeof(alChannel), &lValue, 4, &cbReturned),
              STATUS_SUCCESS);
    EXPECT_EQ(lValue, 0x1234);
    EXPECT_EQ(cbReturned, 4u);
    EXPECT_EQ(g_LastRequest.Node, 0u);
    EXPECT_EQ(g_LastRequest.MinorTarget, nullptr);
    // The two LONGs of alChannel, without the node header that precedes them in the request. The
    // first byte is 1 because the channel number is stored little-endian.
    EXPECT_EQ(g_LastRequest.InstanceSize, 8u);
    EXPECT_EQ(g_LastInstance.size(), 8u);
    EXPECT_EQ(g_LastInstance[0], 1);

    // Each row varies the ID, verb or node. The statuses tell two failures apart: STATUS_NOT_FOUND
    // when no item matches on the target, STATUS_INVALID_DEVICE_REQUEST when the item exists but
    // lacks the verb. KSFILTER_NODE addresses the filter's own table instead of a node's.
    struct
    {
        const char* Name;
        ULONG Id;
        ULONG Verb;
        ULONG Node;
        NTSTATUS Status;
    } cases[] = {
        {"set is served", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, STATUS_SUCCESS},
        {"unknown id on the node", KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 0, STATUS_NOT_FOUND},
        {"no such node", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 7, STATUS_NOT_FOUND},
        {"filter property", KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_GET, KSFILTER_NODE,
         STATUS_SUCCESS},
        {"verb the item lacks", KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_SET, KSFILTER_NODE,
         STATUS_INVALID_DEVICE_REQUEST},
        {"node property on the filter", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, KSFILTER_NODE,
         STATUS_NOT_FOUND},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Name);
        lValue = 5;
        EXPECT_EQ(pcsim::Property(m_Fdo, "Wave", nullptr, KSPROPSETID_Audio, c.Id, c.Verb, c.Node, alChannel,
                                  sizeof(alChannel), &lValue, sizeof(lValue), &cbReturned),
                  c.Status);
    }

    // The port answers basic support for an item without it.
    KSPROPERTY_DESCRIPTION description = {};
    EXPECT_EQ(pcsim::Property(m_Fdo, "Wave", nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                              KSPROPERTY_TYPE_BASICSUPPORT, 0, alChannel, sizeof(alChannel), &description,
                              sizeof(description), &cbReturned),
              STATUS_SUCCESS);
    EXPECT_EQ(cbReturned, sizeof(description));
    // The access flags come from the item's entry in g_NodeProperties, so they change with the
    // verbs listed there.
    EXPECT_EQ(description.AccessFlags, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));

    // A pin property goes to the pin's table with its stream as the minor target.
    KSDATAFORMAT_WAVEFORMATEX format = {};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    pcsim::Pin* pPin = nullptr;
    ASSERT_EQ(pcsim::OpenPin(m_Fdo, "Wave", 0, &format.DataFormat, &pPin), STATUS_SUCCESS);
    KSAUDIO_POSITION position = {};
    EXPECT_EQ(pcsim::Property(m_Fdo, "Wave", pPin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION,
                              KSPROPERTY_TYPE_GET, KSFILTER_NODE, nullptr, 0, &position, sizeof(position),
                              &cbReturned),
              STATUS_SUCCESS);
    EXPECT_EQ(g_LastRequest.MinorTarget, pPin->Stream());
    // The full structure size, recorded before the handler replaced it with the 4 bytes it writes.
    EXPECT_EQ(g_LastRequest.ValueSize, sizeof(position));
    delete pPin;
}

TEST_F(FilterTest, RegistryKeysOfTheDevice)
{
    PREGISTRYKEY pDriverKey = nullptr;
    ASSERT_EQ(PcNewRegistryKey(&pDriverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, m_Fdo, nullptr,
                               nullptr, 0, nullptr),
              STATUS_SUCCESS);
    // A writable array and not a literal, because UNICODE_STRING holds a non-const pointer to its
    // text.
    char16_t wszSub[] = u"Settings";
    UNICODE_STRING usSub;
    RtlInitUnicodeString(&usSub, wszSub);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &usSub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    PREGISTRYKEY pSettings = nullptr;
    ULONG ulDisposition = 0;
    ASSERT_EQ(pDriverKey->NewSubKey(&pSettings, nullptr, KEY_ALL_ACCESS, &oa, REG_OPTION_NON_VOLATILE,
                                    &ulDisposition),
              STATUS_SUCCESS);
    char16_t wszName[] = u"Value";
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, wszName);
    ULONG ulValue = 0xA1B2C3D4;
    EXPECT_EQ(pSettings->SetValueKey(&usName, REG_BINARY, &ulValue, 4), STATUS_SUCCESS);
    // Room for the information header and the 4 data bytes, aligned because it is read through a
    // structure pointer below.
    alignas(8) UCHAR ab[64];
    ULONG cb = 0;
    ASSERT_EQ(pSettings->QueryValueKey(&usName, KeyValuePartialInformation, ab, sizeof(ab), &cb),
              STATUS_SUCCESS);
    const KEY_VALUE_PARTIAL_INFORMATION* pInfo = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(ab);
    EXPECT_EQ(pInfo->DataLength, 4u);
    EXPECT_EQ(std::memcmp(pInfo->Data, &ulValue, 4), 0);
    // The keys are released before the value is read again by its full path, which shows that the
    // data is in the registry and does not depend on the open key objects.
    pSettings->Release();
    pDriverKey->Release();

    // cbData goes in as the capacity of ulRead, which is 4 bytes.
    ULONG ulType = 0, cbData = 4;
    ULONG ulRead = 0;
    EXPECT_EQ(KsimRegGetValue((std::u16string(kDriverKey) + u"\\Settings").c_str(), u"Value", &ulType,
                              &ulRead, &cbData),
              STATUS_SUCCESS);
    EXPECT_EQ(ulRead, ulValue);

    PREGISTRYKEY pNone = nullptr;
    // The physical device was never added through PcAddAdapterDevice, unlike m_Fdo, so the port
    // class has no driver key to open for it.
    EXPECT_EQ(PcNewRegistryKey(&pNone, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, m_Pdo, nullptr, nullptr, 0,
                               nullptr),
              STATUS_INVALID_PARAMETER)
        << "only adapter devices have the port class's keys";
}

TEST_F(FilterTest, EventsThatMiniportsGenerateAreRecorded)
{
    // A borrowed pointer: it is not released here, while the IPortEvents reference from the query
    // is.
    PPORT pPort = pcsim::FindSubdevicePort(m_Fdo, "Wave");
    ASSERT_NE(pPort, nullptr);
    PVOID pv = nullptr;
    ASSERT_EQ(pPort->QueryInterface(IID_IPortEvents, &pv), STATUS_SUCCESS);
    GUID set = KSEVENTSETID_AudioControlChange;
    // Describes a node event: the pin flag is FALSE with -1 as its pin number, the node flag is
    // TRUE with node 3. The filter has only node 0, so the recorder keeps what it was given
    // without checking it against the descriptor.
    static_cast<PPORTEVENTS>(pv)->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, 3);
    static_cast<PPORTEVENTS>(pv)->Release();
    const std::vector<pcsim::GeneratedEvent> events = pcsim::GeneratedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(IsEqualGUIDAligned(events[0].Set, KSEVENTSETID_AudioControlChange));
    EXPECT_EQ(events[0].NodeId, 3u);
    EXPECT_TRUE(events[0].NodeEvent);
}

} // namespace
