// A render stream's node operations: the front-pair level rule, frequency, and the 3D, EAX and
// engine-control traffic towards a recording property set, by verb, set and whether the stream is 3D.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Levels.h"
#include "WaveFilterTables.h"
#include "render_doubles.h"

namespace
{
// This set reaches the buffer's property set unchanged, unlike the two DirectSound 3D sets, whose
// KSPROPSETID is exchanged for the matching DSPROPSETID on the way.
DEFINE_GUID(kEax2Listener, 0x0306A6A8, 0xB224, 0x11D2, 0x99, 0xE5, 0x00, 0x00, 0xE8, 0xD8, 0xC7, 0x22);
// Item 6 of this set is the global reverb, which the stream sends to its owner's IGlobalReverb.
DEFINE_GUID(kEngineControl, 0x24A4A6C0, 0x900D, 0x11D1, 0xB9, 0xD1, 0xD9, 0xD0, 0x9B, 0xDE, 0x7E, 0x20);

// An engine buffer with a property set that records what reaches it.
class CPropertyStream : public CTestSoundStream, public IDsDriverPropertySet
{
  public:
    using CTestSoundStream::CTestSoundStream;
    // One Get or Set as it arrived. The property is copied, so it stays valid after the stream's
    // own structure is gone; words holds the data of a Set and stays empty for a Get.
    struct Call
    {
        std::string verb;
        DSPROPERTY property;
        ULONG cb;
        std::vector<ULONG> words;
    };
    std::vector<Call> m_Calls;
    // The support mask that QuerySupport reports for whatever set and id: 1 is get, 2 is set, so 3
    // is both.
    ULONG m_ulSupport = 3;
    // Calls that came without this mutex held (none watched: null).
    PKMUTEX m_pWatched = nullptr;
    ULONG m_ulUnlockedCalls = 0;
    void Watch()
    {
        // A state above 0 means the mutex is free. The state does not tell which thread holds it,
        // so this check fits a test where nobody but the stream under test takes the mutex.
        if (m_pWatched && KeReadStateMutex(m_pWatched) > 0)
            m_ulUnlockedCalls++;
    }

    // Adds the property set to the interfaces of the plain test stream. The cast picks the right
    // base, as the object has more than one IUnknown part, and the reference goes to the shared
    // count.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IDsDriverPropertySet))
        {
            *ppv = static_cast<IDsDriverPropertySet*>(this);
            CTestSoundStream::AddRef();
            return S_OK;
        }
        return CTestSoundStream::QueryInterface(riid, ppv);
    }
    // Both bases declare AddRef and Release; these overrides send both to one count, so a
    // reference taken through the property set also keeps the sound buffer alive.
    ULONG STDMETHODCALLTYPE AddRef() override { return CTestSoundStream::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return CTestSoundStream::Release(); }
    // With cb 64 the caller receives 16 words: 64, 101, 102 and so on up to 115. The distinct
    // values let a test see which word ended up where.
    HRESULT Get(PDSPROPERTY p, PVOID, ULONG, PVOID pData, ULONG cb, PULONG pcb) override
    {
        Watch();
        m_Calls.push_back({"get", *p, cb, {}});
        // Fills the record with its word indexes (the size word 64 first).
        for (ULONG i = 0; i < cb / 4; i++)
            static_cast<PULONG>(pData)[i] = i == 0 ? 64 : 100 + i;
        *pcb = cb;
        return S_OK;
    }
    HRESULT Set(PDSPROPERTY p, PVOID, ULONG, PVOID pData, ULONG cb) override
    {
        Watch();
        // Copied at once, because the caller's memory may be reused after the call. A size of 12
        // gives 3 words; bytes beyond a multiple of 4 are dropped.
        std::vector<ULONG> words(static_cast<PULONG>(pData), static_cast<PULONG>(pData) + cb / 4);
        m_Calls.push_back({"set", *p, cb, words});
        return S_OK;
    }
    // Checked for the mutex but not added to m_Calls, so basic support requests do not disturb the
    // call counts the tests compare.
    HRESULT QuerySupport(REFGUID, ULONG, PULONG pul) override
    {
        Watch();
        *pul = m_ulSupport;
        return S_OK;
    }
};

// The owner is its own global reverb. Its AddRef and Release keep no count, so a stream that
// releases the reverb pointer cannot destroy the fixture's member.
class CReverbOwner : public CFakeOwner, public IGlobalReverb
{
  public:
    // The flags of each SetEnvironment call, in the order they came.
    std::vector<ULONG> m_Flags;
    ULONG m_ulUnlockedReverbCalls = 0;
    IGlobalReverb* GlobalReverb() override { return this; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetEnvironment(const GlobalReverbParams*, ULONG ulFlags) override
    {
        m_Flags.push_back(ulFlags);
        if (KeReadStateMutex(&m_Mutex) > 0)
            m_ulUnlockedReverbCalls++;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPair(LONG, LONG) override { return S_OK; }
};

// Streams opened here get a CPropertyStream as their engine buffer. A test must release each
// stream it opens, since TearDown expects no block left under the render pool tag.
class RenderStream3DTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        // Keeps the buffer under its full type, since the engine's own m_pLast knows it just as a
        // CTestSoundStream. The pointer holds no reference and goes stale when the buffer is
        // freed.
        m_Owner.m_Engine.m_MakeBuffer = [this](IAudioNode* pClient) {
            m_pLast = new CPropertyStream(pClient);
            return m_pLast;
        };
    }
    void TearDown() override { EXPECT_EQ(KsimPoolOutstandingBlocks(RENDER_POOL_TAG), 0u); }
    // Returns an initialised stream that has no engine buffer yet; the buffer comes with
    // EnsureSoundBuffer or the first request that needs it. The caller ends the stream with
    // NonDelegatingRelease.
    CRenderStream* Open(ULONG ulChannels)
    {
        CRenderStream* p = new (NonPagedPool) CRenderStream(nullptr);
        // A CUnknown starts with a count of 0, so this takes the first reference, the one the test
        // later gives back.
        p->NonDelegatingAddRef();
        WAVEFORMATEX f = PcmFormat(48000, ulChannels, 16);
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(p->Init(&m_Owner, 0, &f, 0, 0), STATUS_SUCCESS);
        return p;
    }
    CReverbOwner m_Owner;
    CPropertyStream* m_pLast = nullptr;
};

// The request keeps pointers to the item, the instance and the value, so these must outlive it.
// Handlers write the resulting size back into ValueSize, which is why the tests build a new
// request for each call.
PCPROPERTY_REQUEST Request(const PCPROPERTY_ITEM& item, ULONG verb, PULONG pInstance, PVOID value, ULONG cb)
{
    PCPROPERTY_REQUEST r = {};
    r.PropertyItem = &item;
    r.Verb = verb;
    r.Instance = pInstance;
    // The instance is a single ULONG.
    r.InstanceSize = 4;
    r.Value = value;
    r.ValueSize = cb;
    return r;
}
} // namespace

TEST_F(RenderStream3DTest, FrontPairRuleAndFrequency)
{
    // Levels are in whole dB, and channel -1 means all channels. With 4 channels, 0 at -10 takes 2
    // along and leaves 3 with 1. With 8, 2 and 3 stay at the louder front's 0 dB, while 4 and 6 go
    // to -10 with channel 0. With 2 channels there is nothing to follow.
    struct Case
    {
        ULONG channels;
        LONG channel;
        std::vector<LONG> before, after;
    } cases[] = {
        // 6 channels: 1 at -10 dB with 0 at 0 dB: 2 and 3 follow the louder front, 5 follows 1.
        {6, 1, {0, 0, 0, 0, 0, 0}, {0, -10, 0, 0, 0, -10}},
        {6, -1, {0, 0, 0, 0, 0, 0}, {-10, -10, -10, -10, -10, -10}},
        {4, 0, {0, 0, 0, 0}, {-10, 0, -10, 0}},
        {8, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {-10, 0, 0, 0, -10, 0, -10, 0}},
        {2, 1, {0, 0}, {0, -10}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, channel " << c.channel);
        CRenderStream* p = Open(c.channels);
        // Makes this stream's buffer first, so that m_pLast belongs to it and not to the stream of
        // the case before.
        ASSERT_EQ(p->EnsureSoundBuffer(), STATUS_SUCCESS);
        // Levels are held in steps of 1/65536 dB, so -10 dB is -655360.
        ASSERT_EQ(p->SetChannelLevel(c.channel, -10 << 16), STATUS_SUCCESS);
        for (ULONG i = 0; i < c.channels; i++)
        {
            EXPECT_EQ(p->m_alLevel[i], c.after[i] << 16) << i;
        }
        // Every channel reaches the engine buffer as DbToLinear of the two levels.
        EXPECT_EQ(m_pLast->m_ChannelVolumes.back(),
                  std::make_pair(LONG(c.channels - 1), DbToLinear(p->m_alLevel[c.channels - 1], 0)));
        // The channel count is one past the last index, the first value out of range.
        EXPECT_EQ(p->SetChannelLevel2(LONG(c.channels), 0), STATUS_INVALID_PARAMETER);
        p->NonDelegatingRelease();
    }
    // A fresh stream reports the rate of its format until SetFrequency changes it.
    CRenderStream* p = Open(2);
    EXPECT_EQ(p->GetFrequency(), 48000u);
    EXPECT_EQ(p->SetFrequency(22050), STATUS_SUCCESS);
    EXPECT_EQ(p->GetFrequency(), 22050u);
    p->NonDelegatingRelease();
}

// One stream goes through the whole test and the order matters: the EAX refusals need a stream
// that is not yet 3D, and the first DirectSound 3D request turns it into one for good as far as
// this test goes.
TEST_F(RenderStream3DTest, RequestsByVerbSetAndKind)
{
    CRenderStream* p = Open(1);
    // A value other than 0, so that finding it in InstanceId shows it was passed on.
    ULONG instance = 7;
    ULONG value[16] = {};
    KSPROPERTY_DESCRIPTION description;

    // Before any DirectSound 3D request: EAX gets and sets fail, basic support reports no access.
    PCPROPERTY_ITEM eax = {&kEax2Listener, 2, 0, nullptr};
    PCPROPERTY_REQUEST r = Request(eax, KSPROPERTY_TYPE_GET, &instance, value, 4);
    EXPECT_EQ(p->BufferProperty(&r, 0), STATUS_UNSUCCESSFUL);
    // Starts at a value the stream would not report, so the 0 below must have been written by the
    // call.
    ULONG access = 99;
    r = Request(eax, KSPROPERTY_TYPE_BASICSUPPORT, &instance, &access, 4);
    EXPECT_EQ(p->BufferPropertySupport(&r), STATUS_SUCCESS);
    EXPECT_EQ(access, 0u);
    EXPECT_EQ(r.ValueSize, 4u);
    // The refused get and the support query must not create an engine buffer.
    EXPECT_EQ(p->SoundBuffer(), nullptr);

    // A listener get of id 0: the 64-byte record, its 15 words after the size word come back as 60 bytes.
    PCPROPERTY_ITEM all = {&KSPROPSETID_DirectSound3DListener, 0, 0, nullptr};
    r = Request(all, KSPROPERTY_TYPE_GET, &instance, value, 60);
    // The second argument is 1 for the listener and 0 for the buffer. This request makes the
    // stream 3D before its engine buffer exists, so the buffer is created as a 3D one.
    ASSERT_EQ(p->DirectSound3DProperty(&r, 1, WAVE_NODE_3D), STATUS_SUCCESS);
    EXPECT_EQ(p->Is3D(), 1u);
    EXPECT_EQ(p->Is3DAtCreate(), 1u);
    ASSERT_EQ(m_pLast->m_Calls.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(m_pLast->m_Calls[0].property.Set, DSPROPSETID_DirectSound3DListener));
    EXPECT_EQ(m_pLast->m_Calls[0].property.InstanceId, 7u);
    // The caller offered 60 bytes, but the property set is asked for the full record with its size
    // word.
    EXPECT_EQ(m_pLast->m_Calls[0].cb, 64u);
    // The double's word 0, the size 64, is dropped, so its word 1 (101) comes first and its word
    // 15 (115) lands in value[14].
    EXPECT_EQ(value[0], 101u);
    EXPECT_EQ(value[14], 115u);
    EXPECT_EQ(r.ValueSize, 60u);
    // A buffer set of id 0 gets the size word put back; a short value is refused.
    for (ULONG i = 0; i < 15; i++)
        value[i] = 200 + i;
    PCPROPERTY_ITEM ball = {&KSPROPSETID_DirectSound3DBuffer, 0, 0, nullptr};
    r = Request(ball, KSPROPERTY_TYPE_SET, &instance, value, 60);
    ASSERT_EQ(p->DirectSound3DProperty(&r, 0, WAVE_NODE_3D), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(m_pLast->m_Calls.back().property.Set, DSPROPSETID_DirectSound3DBuffer));
    EXPECT_EQ(m_pLast->m_Calls.back().words[0], 64u);
    // The values move up by one behind the size word: value[14], which is 214, becomes word 15.
    EXPECT_EQ(m_pLast->m_Calls.back().words[15], 214u);
    // 56 bytes are one word short of the 60 that the record needs.
    r = Request(ball, KSPROPERTY_TYPE_SET, &instance, value, 56);
    EXPECT_EQ(p->DirectSound3DProperty(&r, 0, WAVE_NODE_3D), STATUS_BUFFER_TOO_SMALL);
    // Ids 1-8 pass the value and its size; id 9 and a node of another kind fail.
    PCPROPERTY_ITEM position = {&KSPROPSETID_DirectSound3DBuffer, 1, 0, nullptr};
    r = Request(position, KSPROPERTY_TYPE_SET, &instance, value, 12);
    ASSERT_EQ(p->DirectSound3DProperty(&r, 0, WAVE_NODE_3D), STATUS_SUCCESS);
    EXPECT_EQ(m_pLast->m_Calls.back().cb, 12u);
    // Remembered so that the check after the two refusals can show that neither reached the
    // buffer.
    size_t calls = m_pLast->m_Calls.size();
    PCPROPERTY_ITEM nine = {&KSPROPSETID_DirectSound3DBuffer, 9, 0, nullptr};
    r = Request(nine, KSPROPERTY_TYPE_SET, &instance, value, 4);
    EXPECT_EQ(p->DirectSound3DProperty(&r, 0, WAVE_NODE_3D), STATUS_UNSUCCESSFUL);
    r = Request(position, KSPROPERTY_TYPE_SET, &instance, value, 12);
    EXPECT_EQ(p->DirectSound3DProperty(&r, 0, WAVE_NODE_VOLUME), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_pLast->m_Calls.size(), calls);

    // Now a 3D stream: EAX requests reach the buffer with their own set, id and instance.
    r = Request(eax, KSPROPERTY_TYPE_SET, &instance, value, 4);
    ASSERT_EQ(p->BufferProperty(&r, 1), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(m_pLast->m_Calls.back().property.Set, kEax2Listener));
    EXPECT_EQ(m_pLast->m_Calls.back().property.Id, 2u);
    // Basic support: 40-byte description from QuerySupport (get and set), or the flags word.
    r = Request(eax, KSPROPERTY_TYPE_BASICSUPPORT, &instance, &description, sizeof(description));
    ASSERT_EQ(p->BufferPropertySupport(&r), STATUS_SUCCESS);
    EXPECT_EQ(description.AccessFlags,
              ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
    // The size of one KSPROPERTY_DESCRIPTION: two ULONGs, a 24-byte type identifier and two more
    // ULONGs.
    EXPECT_EQ(description.DescriptionSize, 40u);
    EXPECT_EQ(r.ValueSize, 40u);
    // With support for get alone, the set flag must vanish from the answer. The 4-byte value also
    // asks for the plain flags word in place of the description.
    m_pLast->m_ulSupport = 1;
    r = Request(eax, KSPROPERTY_TYPE_BASICSUPPORT, &instance, &access, 4);
    ASSERT_EQ(p->BufferPropertySupport(&r), STATUS_SUCCESS);
    EXPECT_EQ(access, ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET));
    // Two bytes can hold neither the description nor the flags word.
    r = Request(eax, KSPROPERTY_TYPE_BASICSUPPORT, &instance, &access, 2);
    EXPECT_EQ(p->BufferPropertySupport(&r), STATUS_UNSUCCESSFUL);

    // The engine-control global reverb item goes to IGlobalReverb (3 with word 12 set, else 2), never to the
    // buffer; its get fails and its support is basic support and set.
    PCPROPERTY_ITEM reverb = {&kEngineControl, 6, 0, nullptr};
    // 13 words are 52 bytes, and word 12 is the last of them. The 48-byte request below ends just
    // before it and is refused.
    ULONG record[13] = {};
    calls = m_pLast->m_Calls.size();
    r = Request(reverb, KSPROPERTY_TYPE_SET, &instance, record, sizeof(record));
    EXPECT_EQ(p->BufferProperty(&r, 1), STATUS_SUCCESS);
    record[12] = 1;
    r = Request(reverb, KSPROPERTY_TYPE_SET, &instance, record, sizeof(record));
    EXPECT_EQ(p->BufferProperty(&r, 1), STATUS_SUCCESS);
    r = Request(reverb, KSPROPERTY_TYPE_SET, &instance, record, 48);
    EXPECT_EQ(p->BufferProperty(&r, 1), STATUS_BUFFER_TOO_SMALL);
    // Word 12 was 0 for the first set and 1 for the second; the refused short set adds no third
    // entry.
    EXPECT_EQ(m_Owner.m_Flags, (std::vector<ULONG>{2, 3}));
    r = Request(reverb, KSPROPERTY_TYPE_GET, &instance, record, sizeof(record));
    EXPECT_EQ(p->BufferProperty(&r, 0), STATUS_UNSUCCESSFUL);
    r = Request(reverb, KSPROPERTY_TYPE_BASICSUPPORT, &instance, &access, 4);
    ASSERT_EQ(p->BufferPropertySupport(&r), STATUS_SUCCESS);
    // 0x202 is basic support (0x200) with set (0x2). The buffer's mask is still 1, get alone, so
    // this answer does not come from its QuerySupport.
    EXPECT_EQ(access, 0x202u);
    EXPECT_EQ(m_pLast->m_Calls.size(), calls);
    p->NonDelegatingRelease();
}

// Every node property of a stream reaches the engine with the owner's mutex held, as SetState does: it may
// create the engine buffer (a 3D one may take another buffer's voice), and what the buffer's property set
// does (model switches rebuild the graph, a listener may be freed) must not meet a pass or another stream's
// open, close or state change.
TEST_F(RenderStream3DTest, NodePropertiesReachTheEngineUnderTheOwnersMutex)
{
    // The requests below capture these by reference, so they are declared ahead of the table and
    // live as long as it does.
    ULONG instance = 0;
    ULONG value[16] = {};
    ULONG record[13] = {};
    KSPROPERTY_DESCRIPTION description;
    const PCPROPERTY_ITEM position = {&KSPROPSETID_DirectSound3DBuffer, 1, 0, nullptr};
    const PCPROPERTY_ITEM listener = {&KSPROPSETID_DirectSound3DListener, 0, 0, nullptr};
    const PCPROPERTY_ITEM eax = {&kEax2Listener, 2, 0, nullptr};
    const PCPROPERTY_ITEM reverb = {&kEngineControl, 6, 0, nullptr};
    // Each case sends one request to a fresh stream, and the mutex is looked at in three places:
    // when the engine makes a buffer, in the calls to the buffer's property set, and in the
    // reverb's SetEnvironment.
    struct Case
    {
        const char* name;
        std::function<NTSTATUS(CRenderStream*)> request;
        // How many engine buffers the request must create: 0 for the global reverb, which goes to
        // the owner, and 1 for the others, as the stream starts without a buffer.
        ULONG ulCreates;
    };
    const Case cases[] = {
        {"frequency", [](CRenderStream* p) { return p->SetFrequency(22050); }, 1},
        {"3D buffer position",
         [&](CRenderStream* p) {
             PCPROPERTY_REQUEST r = Request(position, KSPROPERTY_TYPE_SET, &instance, value, 12);
             return p->DirectSound3DProperty(&r, 0, WAVE_NODE_3D);
         },
         1},
        {"3D listener record",
         [&](CRenderStream* p) {
             PCPROPERTY_REQUEST r = Request(listener, KSPROPERTY_TYPE_GET, &instance, value, 60);
             return p->DirectSound3DProperty(&r, 1, WAVE_NODE_3D);
         },
         1},
        {"3D basic support",
         [&](CRenderStream* p) {
             // Even a support query creates the buffer, since the answer comes from the buffer's
             // property set.
             PCPROPERTY_REQUEST r = Request(position, KSPROPERTY_TYPE_BASICSUPPORT, &instance, &description,
                                            sizeof(description));
             return p->DirectSound3DProperty(&r, 0, WAVE_NODE_3D);
         },
         1},
        {"EAX listener set",
         [&](CRenderStream* p) {
             // EAX requests fail on a stream that is not 3D. Set3D marks it without creating a
             // buffer, so the creation counted here is the EAX request's own.
             p->Set3D();
             PCPROPERTY_REQUEST r = Request(eax, KSPROPERTY_TYPE_SET, &instance, value, 4);
             return p->BufferProperty(&r, 1);
         },
         1},
        {"EAX basic support",
         [&](CRenderStream* p) {
             p->Set3D();
             PCPROPERTY_REQUEST r =
                 Request(eax, KSPROPERTY_TYPE_BASICSUPPORT, &instance, &description, sizeof(description));
             return p->BufferPropertySupport(&r);
         },
         1},
        {"global reverb",
         [&](CRenderStream* p) {
             p->Set3D();
             PCPROPERTY_REQUEST r = Request(reverb, KSPROPERTY_TYPE_SET, &instance, record, sizeof(record));
             return p->BufferProperty(&r, 1);
         },
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Fresh for each case. The hook below captures them by reference and is replaced on each
        // pass, so it is not called with the counters of an earlier case.
        ULONG ulCreated = 0, ulCreatedUnlocked = 0;
        m_Owner.m_Engine.m_OnCreate = [&] {
            ulCreated++;
            if (KeReadStateMutex(&m_Owner.m_Mutex) > 0)
                ulCreatedUnlocked++;
        };
        // Replaces the factory from SetUp, so that the buffer watches the mutex before the stream
        // can make its first property call.
        m_Owner.m_Engine.m_MakeBuffer = [this](IAudioNode* pClient) {
            m_pLast = new CPropertyStream(pClient);
            m_pLast->m_pWatched = &m_Owner.m_Mutex;
            return m_pLast;
        };
        // Drops the pointer to the buffer of the case before, which may be freed. It stays null
        // when the request creates no buffer, as with the global reverb.
        m_pLast = nullptr;
        m_Owner.m_ulUnlockedReverbCalls = 0;
        CRenderStream* p = Open(1);
        EXPECT_EQ(c.request(p), STATUS_SUCCESS);
        // Checks that the request really took the path under test; without a creation, the
        // unlocked count of 0 would prove nothing.
        EXPECT_EQ(ulCreated, c.ulCreates);
        EXPECT_EQ(ulCreatedUnlocked, 0u) << "the engine buffer was made without the owner's mutex";
        const ULONG ulUnlockedCalls = m_pLast ? m_pLast->m_ulUnlockedCalls : 0;
        EXPECT_EQ(ulUnlockedCalls, 0u) << "the buffer's property set was called without it";
        EXPECT_EQ(m_Owner.m_ulUnlockedReverbCalls, 0u);
        // Exactly 1 means free, with each acquire matched by a release. A mutex left held would
        // also make the checks of the following cases pass without cause.
        EXPECT_EQ(KeReadStateMutex(&m_Owner.m_Mutex), 1) << "the mutex is given back";
        p->NonDelegatingRelease();
    }
}
