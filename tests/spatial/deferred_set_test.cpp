// A DirectSound 3D buffer set is heard from the next pass on, or from the first step before it that needs
// the buffer's 3D values (a start, voice stealing, a listener's commit): scripts of sets, starts, passes and
// releases on a running stereo engine, compared with scripts that must sound the same; buffers that lose
// their voice or go away between a set and the pass; stealing by the levels of sets not yet rendered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include <ksim.h>

#include "../engine_core/engine_doubles.h"
#include "../support/pcm_format.h"
#include "../support/tone_client.h"
#include "EngineObject.h"
#include "PropertySetIds.h"
#include "SoundBuffer.h"
#include "SoundEngine.h"

namespace
{
const ULONG kRate = 48000;

enum Op
{
    kPosition,         // the buffer's position set (x, y, z)
    kVelocity,         // the buffer's velocity set
    kListenerPosition, // the listener's position set: its commit updates the bound buffers
    kStart,
    kStop,
    kRelease,    // the buffer's last reference goes
    kPass,       // one pass; its output is heard
    kSilentPass, // one pass whose output is not kept
};

struct Step
{
    Op op;
    ULONG ulBuffer;
    float x, y, z;
};

Step P(ULONG b, float x, float y, float z)
{
    return {kPosition, b, x, y, z};
}
Step V(ULONG b, float x, float y, float z)
{
    return {kVelocity, b, x, y, z};
}
Step Do(Op op, ULONG b = 0)
{
    return {op, b, 0, 0, 0};
}

// One engine on a fresh kernel with mono 3D buffers (a tone each) bound to listener 1.
class CScript
{
  public:
    explicit CScript(ULONG ulMax3DVoices = 65, ULONG ulBuffers = 2)
    {
        KsimReset(KsimDeterministic);
        EXPECT_EQ(CreateSoundEngine(&m_pEngine, &m_Host, nullptr), S_OK);
        m_pEngine->Initialize(65, ulMax3DVoices, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
        EXPECT_EQ(m_pEngine->Start(kRate, 4), S_OK);
        for (ULONG b = 0; b < ulBuffers; b++)
        {
            CreateBuffer(b);
        }
        const ULONG on = 1;
        EXPECT_EQ(
            Set(0, DSPROPSETID_DirectSound3DListener, DSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION, &on, 4),
            S_OK);
    }
    ~CScript()
    {
        for (ULONG b = 0; b < 3; b++)
        {
            Drop(b);
        }
        EXPECT_EQ(m_pEngine->Release(), 0u);
        EXPECT_EQ(m_Host.m_LiveOutputs.load(), 0);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u) << KsimPoolReportText();
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    }
    void CreateBuffer(ULONG b)
    {
        WAVEFORMATEX f = PcmFormat(kRate, 1, 16);
        ASSERT_EQ(m_pEngine->CreateSoundBuffer(&m_apBuffer[b], &m_aClient[b], &f, 1, 0, nullptr), S_OK);
        ASSERT_EQ(
            m_apBuffer[b]->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&m_apSet[b])),
            S_OK);
    }
    HRESULT Set(ULONG b, const GUID& set, ULONG id, const void* p, ULONG cb)
    {
        DSPROPERTY d{set, id, 0, 1};
        return m_apSet[b]->Set(&d, nullptr, 0, const_cast<void*>(p), cb);
    }
    ULONG VoiceState(ULONG b)
    {
        DSPROPERTY d{DSPROPSETID_VoiceManager, 2, 0, 1};
        ULONG ul = 99, cb = 0;
        EXPECT_EQ(m_apSet[b]->Get(&d, nullptr, 0, &ul, 4, &cb), S_OK);
        return ul;
    }
    void Run(const std::vector<Step>& steps)
    {
        for (const Step& s : steps)
        {
            float v[3] = {s.x, s.y, s.z};
            switch (s.op)
            {
            case kPosition:
            case kVelocity:
                ASSERT_EQ(Set(s.ulBuffer, DSPROPSETID_DirectSound3DBuffer,
                              s.op == kPosition ? DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION
                                                : DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY,
                              v, sizeof(v)),
                          S_OK);
                break;
            case kListenerPosition:
                ASSERT_EQ(Set(s.ulBuffer, DSPROPSETID_DirectSound3DListener,
                              DSPROPERTY_DIRECTSOUND3DLISTENER_POSITION, v, sizeof(v)),
                          S_OK);
                break;
            case kStart:
                ASSERT_EQ(m_apBuffer[s.ulBuffer]->Start(), S_OK);
                break;
            case kStop:
                m_apBuffer[s.ulBuffer]->Stop();
                break;
            case kRelease:
                Drop(s.ulBuffer);
                break;
            case kPass:
            case kSilentPass:
                Pass(s.op == kPass);
                break;
            }
        }
    }
    void Pass(bool bKeep)
    {
        CTestOutput* pOutput = m_Host.m_pOutput;
        ULONG ulSamples = static_cast<ULONG>(pOutput->m_Ring.size() / 2);
        ULONG ulFrom = pOutput->m_ulWrite / 2;
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        m_pEngine->Process();
        KeLowerIrql(oldIrql);
        for (ULONG k = ulFrom; bKeep && k != pOutput->m_ulWrite / 2; k = (k + 1) % ulSamples)
        {
            m_Heard.push_back(pOutput->Samples16()[k]);
        }
        pOutput->Drain();
    }
    void Drop(ULONG b)
    {
        if (m_apSet[b])
        {
            m_apSet[b]->Release();
            m_apSet[b] = nullptr;
        }
        if (m_apBuffer[b])
        {
            m_apBuffer[b]->Release();
            m_apBuffer[b] = nullptr;
        }
        m_aClient[b].SetSink(nullptr);
    }

    CTestHost m_Host;
    ISoundEngine* m_pEngine = nullptr;
    CToneClient m_aClient[3];
    ISoundBuffer* m_apBuffer[3] = {};
    IDsDriverPropertySet* m_apSet[3] = {};
    std::vector<SHORT> m_Heard;
};

std::vector<SHORT> Heard(const std::vector<Step>& steps)
{
    CScript script;
    script.Run(steps);
    return script.m_Heard;
}

double Rms(const std::vector<SHORT>& s, ULONG ulChannel)
{
    double e = 0;
    for (size_t i = ulChannel; i < s.size(); i += 2)
    {
        e += double(s[i]) * s[i];
    }
    return s.size() ? std::sqrt(2 * e / double(s.size())) : 0.0;
}
} // namespace

// Whatever number of sets came before a pass, the pass hears their final values, with one cross-fade from
// what was heard before them; a start hears the sets made while the buffer was stopped.
TEST(Deferred3DSet, ScriptsThatSoundTheSame)
{
    struct Row
    {
        const char* name;
        std::vector<Step> a, b;
    };
    std::vector<Row> rows = {
        {"two positions before a pass: the last one",
         {P(0, 1, 0, 2), Do(kStart), Do(kPass), P(0, -3, 0, 1), P(0, 3, 0, 1), Do(kPass), Do(kPass),
          Do(kPass)},
         {P(0, 1, 0, 2), Do(kStart), Do(kPass), P(0, 3, 0, 1), Do(kPass), Do(kPass), Do(kPass)}},
        {"moved away and back before a pass: nothing to fade",
         {P(0, 1, 0, 2), Do(kStart), Do(kPass), P(0, -3, 0, 0.5f), P(0, 1, 0, 2), Do(kPass), Do(kPass)},
         {P(0, 1, 0, 2), Do(kStart), Do(kPass), Do(kPass), Do(kPass)}},
        {"position and velocity in either order",
         {P(0, 1, 0, 2), Do(kStart), Do(kPass), P(0, -2, 0, 1), V(0, 30, 0, 0), Do(kPass), Do(kPass)},
         {P(0, 1, 0, 2), Do(kStart), Do(kPass), V(0, 30, 0, 0), P(0, -2, 0, 1), Do(kPass), Do(kPass)}},
        {"a start after a set starts where the set put the source",
         {P(0, -3, 0, 1), Do(kStart), Do(kPass), Do(kPass)},
         {P(0, -3, 0, 1), {kListenerPosition, 0, 0, 0, 0}, Do(kStart), Do(kPass), Do(kPass)}},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::vector<SHORT> a = Heard(r.a), b = Heard(r.b);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.size(), b.size());
        size_t ulDiffer = 0;
        for (size_t i = 0; i < a.size(); i++)
        {
            ulDiffer += a[i] != b[i];
        }
        EXPECT_EQ(ulDiffer, 0u) << "samples that differ of " << a.size();
    }
}

// A buffer stopped, released or robbed of its voice between its set and the pass: the pass runs the others'
// updates and plays on (under ASan: no touch of a freed buffer).
TEST(Deferred3DSet, BuffersThatGoBeforeThePass)
{
    struct Row
    {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"stopped", {Do(kStart), Do(kPass), P(0, -3, 0, 1), Do(kStop), Do(kSilentPass)}},
        {"released while playing", {Do(kStart), Do(kPass), P(0, -3, 0, 1), Do(kRelease), Do(kSilentPass)}},
        {"released, never started", {P(0, -3, 0, 1), Do(kRelease), Do(kSilentPass)}},
        {"set twice, released", {Do(kStart), P(0, -3, 0, 1), V(0, 1, 0, 0), Do(kRelease), Do(kSilentPass)}},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        CScript script;
        script.Run(r.steps);
        // The other buffer, set and started after, is heard where its set put it.
        script.m_Heard.clear();
        script.Run({P(1, 3, 0, 1), Do(kStart, 1), Do(kSilentPass), Do(kPass), Do(kPass)});
        EXPECT_GT(Rms(script.m_Heard, 1), 2.0 * Rms(script.m_Heard, 0));
        EXPECT_GT(Rms(script.m_Heard, 1), 1000.0);
    }
}

// Quietest-first stealing compares the levels of the sets made since the last pass.
TEST(Deferred3DSet, StealingCountsTheSetsNotYetRendered)
{
    CScript script(2, 2);
    const ULONG ulQuietest = 1;
    ASSERT_EQ(script.Set(0, DSPROPSETID_VoiceManager, 0, &ulQuietest, 4), S_OK);
    script.CreateBuffer(2); // takes its voice at its start
    // Two sources side by side, as loud: on a tie the later slot (buffer 1) would go.
    script.Run({P(0, 0, 0, 2), P(1, 0, 0, 2), Do(kStart, 0), Do(kStart, 1), Do(kPass), Do(kPass)});
    // Buffer 0 turns a closed cone at -100 dB away from the listener: the quietest now, though no pass has
    // rendered it yet.
    const ULONG aulAngles[2] = {0, 0};
    const float afAway[3] = {0, 0, 1};
    const LONG lOutside = -10000;
    ASSERT_EQ(script.Set(0, DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_CONEANGLES,
                         aulAngles, sizeof(aulAngles)),
              S_OK);
    ASSERT_EQ(script.Set(0, DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_CONEORIENTATION,
                         afAway, sizeof(afAway)),
              S_OK);
    ASSERT_EQ(script.Set(0, DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_CONEOUTSIDEVOLUME,
                         &lOutside, 4),
              S_OK);
    script.Run({Do(kStart, 2)});
    EXPECT_EQ(script.VoiceState(0), ULONG(VOICE_STATE_STOLEN));
    EXPECT_EQ(script.VoiceState(1), ULONG(VOICE_STATE_PLAYED));
    EXPECT_EQ(script.VoiceState(2), ULONG(VOICE_STATE_PLAYED));
    // Buffer 0 has lost its voice with its sets applied; the pass plays the other two.
    script.Run({Do(kPass), Do(kPass)});
    EXPECT_GT(Rms(script.m_Heard, 1), 1000.0);
}

// The set checks its item on the floats' bits from a driver context, where float arithmetic outside a save
// traps (a compare of a NaN or a denormal would): finite vectors, distances finite and above zero, cone
// angles up to 360, an outside volume from -10000, a known mode. A refused item leaves the record as it was;
// a taken one changes only its own bytes.
TEST(Deferred3DSet, ItemChecksAtTheEdgesOfThePatterns)
{
    DS3DBUFFER valid = {};
    valid.dwSize = sizeof(DS3DBUFFER);
    valid.vPosition = {1.0f, 2.0f, 3.0f};
    valid.dwInsideConeAngle = 90;
    valid.dwOutsideConeAngle = 180;
    valid.vConeOrientation = {0.0f, 0.0f, 1.0f};
    valid.lConeOutsideVolume = -600;
    valid.flMinDistance = 2.0f;
    valid.flMaxDistance = 50.0f;
    valid.dwMode = DS3DMODE_NORMAL;
    auto Record = [&valid](size_t ulOffset, ULONG ulWord) {
        DS3DBUFFER r = valid;
        memcpy(reinterpret_cast<UCHAR*>(&r) + ulOffset, &ulWord, 4);
        return r;
    };
    const DS3DBUFFER badMode = Record(offsetof(DS3DBUFFER, dwMode), 3);
    const DS3DBUFFER badOrientation = Record(offsetof(DS3DBUFFER, vConeOrientation) + 4, 0x7FC00000);
    const DS3DBUFFER badMaximum = Record(offsetof(DS3DBUFFER, flMaxDistance), 0);
    struct Row
    {
        const char* name;
        ULONG ulId;
        std::vector<ULONG> words; // the item, or with one word the whole record below for ALL
        const DS3DBUFFER* pRecord;
        HRESULT hr;
    } rows[] = {
        {"position quiet NaN",
         DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
         {0x7FC00000, 0, 0},
         nullptr,
         E_INVALIDARG},
        {"position signalling NaN",
         DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
         {0, 0x7F800001, 0},
         nullptr,
         E_INVALIDARG},
        {"position negative NaN",
         DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
         {0, 0, 0xFFC00001},
         nullptr,
         E_INVALIDARG},
        {"position +infinity",
         DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
         {0x7F800000, 0, 0},
         nullptr,
         E_INVALIDARG},
        {"position -infinity",
         DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
         {0, 0xFF800000, 0},
         nullptr,
         E_INVALIDARG},
        {"position largest, denormal, -0",
         DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
         {0x7F7FFFFF, 0x00000001, 0x80000000},
         nullptr,
         S_OK},
        {"position -largest, -denormal",
         DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION,
         {0xFF7FFFFF, 0x807FFFFF, 0},
         nullptr,
         S_OK},
        {"velocity NaN", DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY, {0, 0x7FFFFFFF, 0}, nullptr, E_INVALIDARG},
        {"velocity largest", DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY, {0, 0, 0x7F7FFFFF}, nullptr, S_OK},
        {"cone orientation -infinity",
         DSPROPERTY_DIRECTSOUND3DBUFFER_CONEORIENTATION,
         {0, 0, 0xFF800000},
         nullptr,
         E_INVALIDARG},
        {"cone orientation zero", DSPROPERTY_DIRECTSOUND3DBUFFER_CONEORIENTATION, {0, 0, 0}, nullptr, S_OK},
        {"cone angles 360, 360", DSPROPERTY_DIRECTSOUND3DBUFFER_CONEANGLES, {360, 360}, nullptr, S_OK},
        {"cone inside angle 361",
         DSPROPERTY_DIRECTSOUND3DBUFFER_CONEANGLES,
         {361, 360},
         nullptr,
         E_INVALIDARG},
        {"cone outside angle 2^32 - 1",
         DSPROPERTY_DIRECTSOUND3DBUFFER_CONEANGLES,
         {0, 0xFFFFFFFF},
         nullptr,
         E_INVALIDARG},
        {"outside volume -10000",
         DSPROPERTY_DIRECTSOUND3DBUFFER_CONEOUTSIDEVOLUME,
         {ULONG(-10000)},
         nullptr,
         S_OK},
        {"outside volume -10001",
         DSPROPERTY_DIRECTSOUND3DBUFFER_CONEOUTSIDEVOLUME,
         {ULONG(-10001)},
         nullptr,
         E_INVALIDARG},
        {"minimum distance smallest denormal",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE,
         {0x00000001},
         nullptr,
         S_OK},
        {"minimum distance largest", DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE, {0x7F7FFFFF}, nullptr, S_OK},
        {"minimum distance +0",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE,
         {0x00000000},
         nullptr,
         E_INVALIDARG},
        {"minimum distance -0",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE,
         {0x80000000},
         nullptr,
         E_INVALIDARG},
        {"minimum distance -denormal",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE,
         {0x80000001},
         nullptr,
         E_INVALIDARG},
        {"minimum distance +infinity",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE,
         {0x7F800000},
         nullptr,
         E_INVALIDARG},
        {"minimum distance NaN",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MINDISTANCE,
         {0x7F800001},
         nullptr,
         E_INVALIDARG},
        {"maximum distance -1",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MAXDISTANCE,
         {0xBF800000},
         nullptr,
         E_INVALIDARG},
        {"maximum distance denormal",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MAXDISTANCE,
         {0x007FFFFF},
         nullptr,
         S_OK},
        {"maximum distance negative NaN",
         DSPROPERTY_DIRECTSOUND3DBUFFER_MAXDISTANCE,
         {0xFFFFFFFF},
         nullptr,
         E_INVALIDARG},
        {"mode disable", DSPROPERTY_DIRECTSOUND3DBUFFER_MODE, {DS3DMODE_DISABLE}, nullptr, S_OK},
        {"mode 3", DSPROPERTY_DIRECTSOUND3DBUFFER_MODE, {3}, nullptr, E_INVALIDARG},
        {"whole record", DSPROPERTY_DIRECTSOUND3DBUFFER_ALL, {}, &valid, S_OK},
        {"whole record, mode 3", DSPROPERTY_DIRECTSOUND3DBUFFER_ALL, {}, &badMode, E_INVALIDARG},
        {"whole record, NaN in the cone orientation",
         DSPROPERTY_DIRECTSOUND3DBUFFER_ALL,
         {},
         &badOrientation,
         E_INVALIDARG},
        {"whole record, maximum distance 0",
         DSPROPERTY_DIRECTSOUND3DBUFFER_ALL,
         {},
         &badMaximum,
         E_INVALIDARG},
    };
    // Where each item lies in the record, by Id.
    const size_t kOffset[] = {0,
                              offsetof(DS3DBUFFER, vPosition),
                              offsetof(DS3DBUFFER, vVelocity),
                              offsetof(DS3DBUFFER, dwInsideConeAngle),
                              offsetof(DS3DBUFFER, vConeOrientation),
                              offsetof(DS3DBUFFER, lConeOutsideVolume),
                              offsetof(DS3DBUFFER, flMinDistance),
                              offsetof(DS3DBUFFER, flMaxDistance),
                              offsetof(DS3DBUFFER, dwMode)};
    CScript script(65, 1);
    auto Stored = [&script]() {
        DS3DBUFFER r = {};
        ULONG cb = 0;
        DSPROPERTY d{DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_ALL, 0, 1};
        EXPECT_EQ(script.m_apSet[0]->Get(&d, nullptr, 0, &r, sizeof(r), &cb), S_OK);
        return r;
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        const DS3DBUFFER before = Stored();
        const void* pItem = r.pRecord ? static_cast<const void*>(r.pRecord) : r.words.data();
        const ULONG cb = r.pRecord ? sizeof(DS3DBUFFER) : ULONG(r.words.size() * 4);
        HRESULT hr;
        {
            KsimDriverCall dispatch(KsimCallDispatch, nullptr, "3D buffer set");
            hr = script.Set(0, DSPROPSETID_DirectSound3DBuffer, r.ulId, pItem, cb);
        }
        EXPECT_EQ(hr, r.hr);
        DS3DBUFFER want = before;
        if (r.hr == S_OK)
        {
            const size_t ulOffset = kOffset[r.ulId];
            memcpy(reinterpret_cast<UCHAR*>(&want) + ulOffset, pItem, cb);
            want.dwSize = sizeof(DS3DBUFFER);
        }
        const DS3DBUFFER after = Stored();
        EXPECT_EQ(memcmp(&after, &want, sizeof(want)), 0);
    }
    EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
}
