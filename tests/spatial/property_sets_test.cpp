// The twelve property sets of a 3D buffer on a running engine: one table of requests and what they give,
// then the deferred EAX 2.0 commit, the model switch by a get and QuerySupport without a render graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "../engine_core/engine_fixture.h"
#include "../support/client_node_double.h"
#include "../support/pcm_format.h"
#include "ListenerEnvironment.h"
#include "PropertySetIds.h"
#include "SoundBuffer.h"
#include "SourceEnvironment.h"

namespace
{
// Drives a sound buffer's property set interface with gets and sets, and checks results, returned
// sizes and the engine state behind them. A fixture starts the engine, creates one mono buffer fed
// with silence and keeps its property interface; two small helpers turn a set, an id and an
// instance into a request. The tests then read the buffer's 3D record, the listener environment
// and the computed gain directly, so a request that reports success without taking effect still
// fails. State carries over from request to request within a test, so the order of requests
// matters, while each test gets a fresh fixture.
class CSilentClient : public CTestClientNode
{
  public:
    ~CSilentClient() { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        // Two bytes per count match the mono 16-bit format that SetUp gives the buffer: 441
        // samples clear 882 bytes. A wider sample or a second channel in that format needs a
        // larger factor here.
        memset(p, 0, n * 2);
        return STATUS_SUCCESS;
    }
};

// Holds two references to the same sound buffer, one from its creation and one from
// QueryInterface, and gives both back in TearDown. The tests reach the engine's internals through
// the base fixture's m_pImpl.
class PropertySetTest : public EngineTest
{
  protected:
    // The engine is started before the buffer is created, so the tests begin with a render graph
    // in place. A failed ASSERT here skips the test body but not TearDown, which is why the two
    // pointers start as null.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
        WAVEFORMATEX f = PcmFormat(44100, 1, 16);
        ISoundBuffer* pBuffer = nullptr;
        ASSERT_EQ(m_pEngine->CreateSoundBuffer(&pBuffer, &m_Client, &f, 1, 0, nullptr), S_OK);
        // The class pointer is kept instead of the interface because the tests read fields such as
        // m_Src3D and m_Source3D. It carries the reference that CreateSoundBuffer returned.
        m_pBuffer = static_cast<CSoundBuffer*>(pBuffer);
        ASSERT_EQ(pBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&m_pSet)), S_OK);
    }
    // Undoes SetUp in reverse: the property interface, the buffer, the client's sink, and last the
    // engine. The null checks cover a SetUp that stopped halfway.
    void TearDown() override
    {
        if (m_pSet)
        {
            m_pSet->Release();
        }
        if (m_pBuffer)
        {
            // The cast releases the reference through the interface type on which it was received.
            static_cast<ISoundBuffer*>(m_pBuffer)->Release();
        }
        m_Client.SetSink(nullptr);
        EngineTest::TearDown();
    }
    // Sends one set request without instance data. The const_cast is there because the interface
    // takes a non-const pointer for both directions. The default instance 1 is the listener that
    // the table test allocates.
    HRESULT Set(const GUID& set, ULONG id, const void* p, ULONG cb, ULONG instance = 1)
    {
        DSPROPERTY d{set, id, 0, instance};
        return m_pSet->Set(&d, nullptr, 0, const_cast<void*>(p), cb);
    }
    // Sends one get request; cb is the room offered and pcb receives the size the driver reports,
    // which the table also checks for refused gets.
    HRESULT Get(const GUID& set, ULONG id, void* p, ULONG cb, ULONG* pcb, ULONG instance = 1)
    {
        DSPROPERTY d{set, id, 0, instance};
        return m_pSet->Get(&d, nullptr, 0, p, cb, pcb);
    }
    // The buffer is given this object's address, so it has to live until TearDown has released the
    // buffer; a local variable in SetUp would be gone too early.
    CSilentClient m_Client;
    CSoundBuffer* m_pBuffer = nullptr;
    IDsDriverPropertySet* m_pSet = nullptr;
};

// Gives the bit pattern of a float, so that floats and integers fit in the same table of words.
// U(1) converts 1 to 1.0f first and yields 0x3F800000, not 1. Comparisons of such words are
// therefore exact.
ULONG U(float f)
{
    ULONG u;
    memcpy(&u, &f, 4);
    return u;
}
// NaN is neither below nor above a limit, so a check that only refuses values outside a range
// would let it through. The rows that send it expect E_INVALIDARG.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
} // namespace

// Runs the rows from top to bottom on one engine, and many depend on earlier ones: "buffer all"
// expects the z of 2.0 that "buffer position" stored, and "i3dl2 all back" expects the decay set
// just before it. Inserting or moving a row can change what later rows and the closing checks see.
TEST_F(PropertySetTest, TableOfRequests)
{
    const ULONG on = 1;
    // Id 8 allocates a listener whose number is the value given. Without this call the listener
    // rows would address a listener that does not exist, the case "unknown listener" tests with
    // instance 2. The row that allocates number 1 again expects E_FAIL for the same reason.
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DListener, 8, &on, 4), S_OK); // listener 1 exists
    struct Row
    {
        const char* name;
        const GUID* set;
        ULONG id;
        bool bSet;
        std::vector<ULONG> value; // words given (set) or the buffer size in words (get)
        // Kept apart from the word count of value because some requests are not whole words, such
        // as a voice mode sent as a single byte.
        ULONG cb;                 // value size in bytes
        HRESULT hr;
        ULONG cbReturned;          // gets only
        std::vector<ULONG> expect; // leading words expected from a get
    };
    const float two = 2.0f, half = 0.5f;
    std::vector<Row> rows = {
        // DirectSound 3D listener
        {"listener position",
         &DSPROPSETID_DirectSound3DListener,
         1,
         true,
         {U(1), U(2), U(3)},
         12,
         S_OK,
         0,
         {}},
        {"listener position back",
         &DSPROPSETID_DirectSound3DListener,
         1,
         false,
         {0, 0, 0},
         12,
         S_OK,
         12,
         {U(1), U(2), U(3)}},
        {"listener all, 64 bytes",
         &DSPROPSETID_DirectSound3DListener,
         0,
         false,
         std::vector<ULONG>(16),
         64,
         S_OK,
         64,
         {64, U(1)}},
        {"listener position short",
         &DSPROPSETID_DirectSound3DListener,
         1,
         true,
         {U(1), U(2)},
         8,
         E_INVALIDARG,
         0,
         {}},
        {"listener NaN position",
         &DSPROPSETID_DirectSound3DListener,
         1,
         true,
         {U(kNaN), 0, 0},
         12,
         E_INVALIDARG,
         0,
         {}},
        {"listener distance factor 0",
         &DSPROPSETID_DirectSound3DListener,
         4,
         true,
         {U(0.0f)},
         4,
         E_INVALIDARG,
         0,
         {}},
        {"listener rolloff 2", &DSPROPSETID_DirectSound3DListener, 5, true, {U(two)}, 4, S_OK, 0, {}},
        {"listener negative Doppler",
         &DSPROPSETID_DirectSound3DListener,
         6,
         true,
         {U(-1.0f)},
         4,
         E_INVALIDARG,
         0,
         {}},
        {"unknown listener", &DSPROPSETID_DirectSound3DListener, 1, false, {0, 0, 0}, 12, E_FAIL, 0, {}},
        {"listener id 9", &DSPROPSETID_DirectSound3DListener, 9, false, {0}, 4, E_NOTIMPL, 0, {}},
        {"second allocation of id 1", &DSPROPSETID_DirectSound3DListener, 8, true, {1}, 4, E_FAIL, 0, {}},
        // speaker configuration
        {"speaker config", &DSPROPSETID_DirectSoundSpeakerConfig, 0, false, {0}, 4, S_OK, 4, {4}},
        // DirectSound 3D buffer
        {"buffer position", &DSPROPSETID_DirectSound3DBuffer, 1, true, {U(0), U(0), U(two)}, 12, S_OK, 0, {}},
        {"buffer all",
         &DSPROPSETID_DirectSound3DBuffer,
         0,
         false,
         std::vector<ULONG>(16),
         64,
         S_OK,
         64,
         {64, 0, 0, U(two), 0, 0, 0, 360, 360}},
        {"outside volume -10001",
         &DSPROPSETID_DirectSound3DBuffer,
         5,
         true,
         {ULONG(-10001)},
         4,
         E_INVALIDARG,
         0,
         {}},
        {"minimum distance 0", &DSPROPSETID_DirectSound3DBuffer, 6, true, {U(0.0f)}, 4, E_INVALIDARG, 0, {}},
        {"mode 3", &DSPROPSETID_DirectSound3DBuffer, 8, true, {3}, 4, E_INVALIDARG, 0, {}},
        {"cone angles 400", &DSPROPSETID_DirectSound3DBuffer, 3, true, {400, 400}, 8, E_INVALIDARG, 0, {}},
        // EAX 2.0 listener (sizes exact)
        {"eax2 room", &DSPROPSETID_Eax20Listener, 2, true, {ULONG(-500)}, 4, S_OK, 0, {}},
        {"eax2 room back", &DSPROPSETID_Eax20Listener, 2, false, {0}, 4, S_OK, 4, {ULONG(-500)}},
        {"eax2 room 8 bytes", &DSPROPSETID_Eax20Listener, 2, true, {0, 0}, 8, E_INVALIDARG, 0, {}},
        {"eax2 none", &DSPROPSETID_Eax20Listener, 0, false, {}, 0, S_OK, 0, {}},
        {"eax2 id 16", &DSPROPSETID_Eax20Listener, 16, false, {0}, 4, E_NOTIMPL, 0, {}},
        // EAX 2.0 buffer
        {"eax2 buffer direct 1001", &DSPROPSETID_Eax20Buffer, 2, true, {1001}, 4, E_INVALIDARG, 0, {}},
        {"eax2 buffer occlusion -1000", &DSPROPSETID_Eax20Buffer, 9, true, {ULONG(-1000)}, 4, S_OK, 0, {}},
        {"eax2 buffer occlusion back", &DSPROPSETID_Eax20Buffer, 9, false, {0}, 4, S_OK, 4, {ULONG(-1000)}},
        {"eax2 buffer NaN LF ratio", &DSPROPSETID_Eax20Buffer, 10, true, {U(kNaN)}, 4, E_INVALIDARG, 0, {}},
        // I3DL2 listener and buffer
        {"i3dl2 decay", &DSPROPSETID_I3DL2Listener, 4, true, {U(two)}, 4, S_OK, 0, {}},
        {"i3dl2 all back",
         &DSPROPSETID_I3DL2Listener,
         0,
         false,
         std::vector<ULONG>(12),
         48,
         S_OK,
         48,
         {ULONG(-10000), 0, 0, U(two)}},
        {"i3dl2 infinite decay",
         &DSPROPSETID_I3DL2Listener,
         4,
         true,
         {U(std::numeric_limits<float>::infinity())},
         4,
         E_INVALIDARG,
         0,
         {}},
        {"i3dl2 buffer occlusion pair",
         &DSPROPSETID_I3DL2Buffer,
         2,
         true,
         {ULONG(-2000), U(half)},
         8,
         S_OK,
         0,
         {}},
        {"i3dl2 buffer pair back",
         &DSPROPSETID_I3DL2Buffer,
         2,
         false,
         {0, 0},
         8,
         S_OK,
         8,
         {ULONG(-2000), U(half)}},
        {"i3dl2 buffer room HF +1", &DSPROPSETID_I3DL2Buffer, 6, true, {1}, 4, E_INVALIDARG, 0, {}},
        // EAX 1.0
        {"eax1 volume 0.5", &DSPROPSETID_Eax10Listener, 2, true, {U(half)}, 4, S_OK, 0, {}},
        {"eax1 all back", &DSPROPSETID_Eax10Listener, 0, false, {0, 0, 0, 0}, 16, S_OK, 16, {0, U(half)}},
        {"eax1 buffer mix 1.5", &DSPROPSETID_Eax10Buffer, 1, true, {U(1.5f)}, 4, E_INVALIDARG, 0, {}},
        {"eax1 buffer mix 0.5", &DSPROPSETID_Eax10Buffer, 1, true, {U(half)}, 4, S_OK, 0, {}},
        {"eax1 buffer mix back (id 0)", &DSPROPSETID_Eax10Buffer, 0, false, {0}, 4, S_OK, 4, {U(half)}},
        // voice manager
        {"voice mode 4", &DSPROPSETID_VoiceManager, 0, true, {4}, 4, E_INVALIDARG, 0, {}},
        {"voice mode 3 from a byte", &DSPROPSETID_VoiceManager2, 0, true, {3}, 1, S_OK, 0, {}},
        {"voice mode as a byte", &DSPROPSETID_VoiceManager, 0, false, {0}, 1, S_OK, 1, {}},
        {"voice priority 2 bytes", &DSPROPSETID_VoiceManager, 1, true, {7}, 2, E_INVALIDARG, 0, {}},
        {"voice priority", &DSPROPSETID_VoiceManager, 1, true, {7}, 4, S_OK, 0, {}},
        {"voice priority back", &DSPROPSETID_VoiceManager, 1, false, {0}, 4, S_OK, 4, {7}},
        {"voice state into 2 bytes", &DSPROPSETID_VoiceManager, 2, false, {0}, 2, E_INVALIDARG, 0, {}},
        // source extent
        {"extent strength", &DSPROPSETID_SourceExtent, 3, true, {1000}, 4, S_OK, 0, {}},
        {"extent all back",
         &DSPROPSETID_SourceExtent,
         0,
         false,
         std::vector<ULONG>(13),
         52,
         S_OK,
         52,
         {0, 0, 0, 0, 0, 0, 0, 0, U(1.0f)}},
        {"extent box 20 bytes",
         &DSPROPSETID_SourceExtent,
         1,
         true,
         std::vector<ULONG>(5),
         20,
         E_INVALIDARG,
         0,
         {}},
        // engine control
        {"control word", &DSPROPSETID_EngineControl, 1, true, {0x1234}, 4, S_OK, 0, {}},
        {"control word back", &DSPROPSETID_EngineControl, 1, false, {0}, 4, S_OK, 4, {0x1234}},
        {"version into 80 bytes",
         &DSPROPSETID_EngineControl,
         0,
         false,
         std::vector<ULONG>(20),
         80,
         E_INVALIDARG,
         0,
         {}},
        {"version", &DSPROPSETID_EngineControl, 0, false, std::vector<ULONG>(21), 84, S_OK, 84, {}},
        {"control id 2", &DSPROPSETID_EngineControl, 2, true, {0}, 4, E_NOTIMPL, 0, {}},
        {"control speaker config", &DSPROPSETID_EngineControl, 9, false, {0}, 4, S_OK, 4, {4}},
        {"unknown set", &IID_IUnknown, 0, false, {0}, 4, E_NOTIMPL, 0, {}},
    };
    for (Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::vector<ULONG> buffer = r.value;
        // Leaves at least 16 zeroed words beyond the stated size. The pointer is then valid even
        // for a row of 0 bytes, and the sizes of 1 and 2 bytes, for which cb / 4 is 0, still have
        // storage.
        buffer.resize(16 + r.cb / 4);
        // No row expects 99, so a row that expects 0 shows that the get wrote the size itself,
        // also when it refused the request.
        ULONG cbReturned = 99;
        HRESULT hr;
        // The instance is chosen by the row's name. If that row is renamed, its get goes to
        // listener 1, which exists, and the expected E_FAIL no longer comes.
        ULONG instance = std::string(r.name) == "unknown listener" ? 2 : 1;
        if (r.bSet)
        {
            hr = Set(*r.set, r.id, buffer.data(), r.cb, instance);
        }
        else
        {
            hr = Get(*r.set, r.id, buffer.data(), r.cb, &cbReturned, instance);
            EXPECT_EQ(cbReturned, r.cbReturned);
            // Only the leading words a row lists are compared. In "buffer all", word 0 is the size
            // 64, word 3 the z of 2.0, and words 7 and 8 the cone angles of 360.
            for (size_t i = 0; i < r.expect.size(); i++)
            {
                EXPECT_EQ(buffer[i], r.expect[i]) << "word " << i;
            }
        }
        EXPECT_EQ(hr, r.hr);
    }
    // Effects behind the table: the buffer's record, the listener model and the EAX 1.0 room.
    EXPECT_EQ(m_pBuffer->m_Src3D.m_Applied.vPosition.z, 2.0f);
    EXPECT_EQ(m_pEngine != nullptr, true);
    CListenerEnvironment* pEnvironment = m_pImpl->ListenerEnvironment();
    ASSERT_NE(pEnvironment, nullptr);
    // The EAX 1.0 rows come after the EAX 2.0 and I3DL2 ones, so theirs is the model left in
    // force.
    EXPECT_EQ(pEnvironment->Model(), ULONG(ENV_MODEL_EAX1));
    // The EAX 1.0 volume of 0.5 is held as a room level in hundredths of a decibel: 2000 *
    // log10(0.5) = -602.
    EXPECT_EQ(pEnvironment->Eax().Block().lRoom, -602);
    // The refused mode 4 left no trace; the 3 comes from the one-byte set made through the second
    // voice manager id.
    EXPECT_EQ(m_pImpl->VoiceStealMode(), 3u);
}

// Follows one engine through a chain of steps in which each starts from the block the previous one
// left, so steps cannot be moved freely.
TEST_F(PropertySetTest, DeferredEax2AndModelSwitchByGet)
{
    // A get on an I3DL2 engine switches it to EAX 2.0 and returns the generic preset.
    ULONG decay = U(2.0f);
    // Puts the engine on the I3DL2 model first, so that the switch made by the get below can be
    // seen.
    ASSERT_EQ(Set(DSPROPSETID_I3DL2Listener, 4, &decay, 4), S_OK);
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->Model(), ULONG(ENV_MODEL_I3DL2));
    EAX2_LISTENER all{};
    ULONG cb = 0;
    ASSERT_EQ(Get(DSPROPSETID_Eax20Listener, 1, &all, sizeof(all), &cb), S_OK);
    // 56 bytes are the whole listener record, 14 fields of four bytes.
    EXPECT_EQ(cb, 56u);
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->Model(), ULONG(ENV_MODEL_EAX2));
    EXPECT_EQ(all.lRoom, -1000);
    EXPECT_EQ(all.lReflections, -2602);
    // A reference and not a copy, so each check below reads the block as the latest set left it.
    CEaxListener& eax = m_pImpl->ListenerEnvironment()->Eax();
    // Deferred: stored only; the block keeps the preset's room until the Id 0 set applies it.
    LONG lRoom = -2000;
    // The top bit of the id marks the set as deferred and the rest, 2, is the room property. Room
    // is bit 0 of the pending mask, hence the 0x1.
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 0x80000002, &lRoom, 4), S_OK);
    EXPECT_EQ(eax.Eax2Pending(), 0x1u);
    EXPECT_EQ(eax.Block().lRoom, -1000);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 0, nullptr, 0), S_OK);
    EXPECT_EQ(eax.Eax2Pending(), 0u);
    EXPECT_EQ(eax.Block().lRoom, -2000);
    // The apply step clamps: rolloff 15 -> 10, decay 0.05 -> 0.1, environment 40 -> 25.
    float rolloff = 15.0f, decayTime = 0.05f;
    ULONG environment = 40;
    // Ids without the top bit take effect at once. Values out of range are accepted with S_OK and
    // limited, whereas the buffer properties in the table answer E_INVALIDARG.
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 4, &rolloff, 4), S_OK);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 5, &decayTime, 4), S_OK);
    EXPECT_EQ(eax.Block().flRoomRolloffFactor, 10.0f);
    EXPECT_EQ(eax.Block().flDecayTime, 0.1f);
    // Choosing an environment also replaces the decay time, so the 0.1 from the previous step
    // gives way to the preset's value.
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 11, &environment, 4), S_OK);
    EXPECT_FLOAT_EQ(eax.Block().flDecayTime, 7.56f); // psychotic
    // Doubling the size with the reverb-scale flag lowers the reverb by 602 mB.
    ULONG flags = 0x8;
    float size = 1.0f, doubled = 2.0f;
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 15, &flags, 4), S_OK);
    // The size is brought to 1 before the reverb is set, so only the later step from 1 to 2 scales
    // the 100. That step subtracts 2000 * log10(2) = 602 and leaves -502.
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 12, &size, 4), S_OK);
    LONG lReverb = 100;
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 9, &lReverb, 4), S_OK);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 12, &doubled, 4), S_OK);
    EXPECT_EQ(eax.Block().lReverb, 100 - 602);
    // An EAX 2.0 buffer record whose room HF is +1 keeps direct, direct HF and room and is refused.
    EAX2_BUFFER b{-100, -200, -300, 1, 0.0f, 0, 0.0f, 0, 0.25f, 0.5f, 0, 1.0f, 7};
    EXPECT_EQ(Set(DSPROPSETID_Eax20Buffer, 1, &b, sizeof(b)), E_INVALIDARG);
    CSourceEnvironment* pSource = m_pBuffer->SourceEnvironment()->Record();
    ASSERT_NE(pSource, nullptr);
    EXPECT_EQ(pSource->m_Applied.lDirect, -100);
    EXPECT_EQ(pSource->m_Applied.lRoom, -300);
    // Room HF still has its earlier 0: the record is taken field by field up to the first bad
    // value, so E_INVALIDARG does not mean that nothing changed.
    EXPECT_EQ(pSource->m_Applied.lRoomHF, 0);
    // Direct -600 mB halves the 3D gain of a source at the listener.
    LONG lDirect = -602;
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, 2, &lDirect, 4), S_OK);
    // Full gain is 65535, and 10^(-602 / 2000) is about 0.5, which gives roughly 32770.
    EXPECT_NEAR(double(m_pBuffer->m_Source3D.ulGain), 32767.0, 40.0);
    // The evaluated levels are converted as the 3D code converts: occlusion -1000 x LF ratio 0.25 is
    // exactly -250.0, which gives -249 mB (truncation would give -250, 57 gain steps lower).
    LONG lZero = 0, lOcclusion = -1000;
    // Direct goes back to 0 so that the occlusion alone sets the gain. The LF ratio of 0.25 is the
    // buffer's own starting value, as the refused record stopped before reaching that field.
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, 2, &lZero, 4), S_OK);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, 9, &lOcclusion, 4), S_OK);
    // -249 gives about 49200 and -250 about 49144, so a tolerance of 3 tells the two roundings
    // apart.
    EXPECT_NEAR(double(m_pBuffer->m_Source3D.ulGain), std::floor(std::pow(10.0, -249 / 2000.0) * 65535.0),
                3.0);
}

// The answer is a bit mask: 1 for get, 2 for set, 3 for both, 0 for neither. The EAX and I3DL2
// sets drop to 0 when the graph goes, while the DirectSound, voice manager and engine control rows
// keep their answers.
TEST_F(PropertySetTest, QuerySupportFollowsTheRenderGraph)
{
    ULONG ul = 9;
    struct Row
    {
        const GUID* set;
        ULONG id;
        ULONG withGraph, withoutGraph;
    } rows[] = {
        {&DSPROPSETID_DirectSound3DListener, 7, 3, 3}, {&DSPROPSETID_DirectSound3DListener, 8, 2, 2},
        {&DSPROPSETID_DirectSound3DBuffer, 8, 3, 3},   {&DSPROPSETID_Eax20Listener, 15, 3, 0},
        {&DSPROPSETID_Eax20Buffer, 14, 3, 0},          {&DSPROPSETID_I3DL2Listener, 12, 3, 0},
        {&DSPROPSETID_I3DL2Buffer, 11, 3, 0},          {&DSPROPSETID_Eax10Listener, 4, 3, 0},
        {&DSPROPSETID_Eax10Buffer, 1, 3, 0},           {&DSPROPSETID_VoiceManager, 2, 1, 1},
        {&DSPROPSETID_EngineControl, 3, 1, 1},         {&DSPROPSETID_Eax20Listener, 16, 0, 0},
    };
    for (const Row& r : rows)
    {
        // The call returns S_OK even for an id that is not supported, such as EAX 2.0 listener id
        // 16, so the mask and not the result tells whether a property can be used.
        ASSERT_EQ(m_pSet->QuerySupport(*r.set, r.id, &ul), S_OK);
        EXPECT_EQ(ul, r.withGraph) << r.id;
    }
    // Stopping takes the render graph away but leaves the buffer and its property interface
    // usable, so the same rows can be asked again.
    m_pEngine->Stop();
    for (const Row& r : rows)
    {
        ASSERT_EQ(m_pSet->QuerySupport(*r.set, r.id, &ul), S_OK);
        EXPECT_EQ(ul, r.withoutGraph) << r.id;
    }
    // Without a graph a model switch is refused.
    ULONG cb = 0;
    LONG lRoom = 0;
    // The same request succeeds in the table while the engine runs. Here it gets E_NOTIMPL, the
    // result an unknown set or id also gives.
    EXPECT_EQ(Get(DSPROPSETID_Eax20Listener, 2, &lRoom, 4, &cb), E_NOTIMPL);
}
