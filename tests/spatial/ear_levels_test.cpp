// What a listener hears from a 3D buffer on a running stereo engine, set through the buffer's property
// sets: the ear levels of sources around the head against a model written from the definitions (near-field
// gains, the lateral lookup, the four-speaker pan), a source switched to DS3DMODE_DISABLE and back, and
// deferred EAX 2.0 buffer and listener sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../engine_core/engine_fixture.h"
#include "../support/pcm_format.h"
#include "../support/tone_client.h"
#include "EaxListener.h"
#include "Panning.h"
#include "PropertySetIds.h"
#include "SoundBuffer.h"
#include "SourceEnvironment.h"
#include "ListenerEnvironment.h"

namespace
{
const ULONG kRate = 48000;
const double kTone = CToneClient::kHz;

struct Heard
{
    double rms[2];
    double hz; // from the zero crossings of the louder ear
};

class EarLevelTest : public EngineTest
{
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(m_pEngine->Start(kRate, 4), S_OK); // stereo
        ASSERT_EQ(m_Host.m_LastFormat.nChannels, 2u);
        WAVEFORMATEX f = PcmFormat(kRate, 1, 16);
        ISoundBuffer* pBuffer = nullptr;
        ASSERT_EQ(m_pEngine->CreateSoundBuffer(&pBuffer, &m_Client, &f, 1, 0, nullptr), S_OK);
        m_pBuffer = pBuffer;
        ASSERT_EQ(pBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&m_pSet)), S_OK);
        const ULONG on = 1;
        ASSERT_EQ(Set(DSPROPSETID_DirectSound3DListener, DSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION, &on, 4),
                  S_OK);
        ASSERT_EQ(pBuffer->Start(), S_OK);
    }
    void TearDown() override
    {
        if (m_pSet)
        {
            m_pSet->Release();
        }
        if (m_pBuffer)
        {
            m_pBuffer->Stop();
            m_pBuffer->Release();
        }
        m_Client.SetSink(nullptr);
        EngineTest::TearDown();
    }
    HRESULT Set(const GUID& set, ULONG id, const void* p, ULONG cb)
    {
        DSPROPERTY d{set, id, 0, 1};
        return m_pSet->Set(&d, nullptr, 0, const_cast<void*>(p), cb);
    }
    HRESULT Get(const GUID& set, ULONG id, void* p, ULONG cb)
    {
        DSPROPERTY d{set, id, 0, 1};
        ULONG cbReturned = 0;
        return m_pSet->Get(&d, nullptr, 0, p, cb, &cbReturned);
    }
    HRESULT SetVector(ULONG id, float x, float y, float z, bool listener = false)
    {
        float v[3] = {x, y, z};
        return Set(listener ? DSPROPSETID_DirectSound3DListener : DSPROPSETID_DirectSound3DBuffer, id, v,
                   sizeof(v));
    }
    // The interleaved stereo frames of the next passes (the device plays all of each).
    std::vector<SHORT> Passes(ULONG ulPasses)
    {
        std::vector<SHORT> out;
        for (ULONG i = 0; i < ulPasses; i++)
        {
            CTestOutput* pOutput = m_Host.m_pOutput;
            ULONG ulSamples = static_cast<ULONG>(pOutput->m_Ring.size() / 2);
            ULONG ulFrom = pOutput->m_ulWrite / 2;
            Pass();
            for (ULONG k = ulFrom; k != pOutput->m_ulWrite / 2; k = (k + 1) % ulSamples)
            {
                out.push_back(pOutput->Samples16()[k]);
            }
            pOutput->Drain();
        }
        return out;
    }
    static Heard Measure(const std::vector<SHORT>& s)
    {
        Heard h{};
        // Whole periods of the tone: the level does not depend on where the window starts.
        size_t frames = s.size() / 2;
        size_t period = static_cast<size_t>(kRate / kTone);
        for (ULONG c = 0; c < 2; c++)
        {
            double e = 0;
            size_t n = frames / period * period;
            for (size_t f = 0; f < n; f++)
            {
                e += double(s[f * 2 + c]) * s[f * 2 + c];
            }
            h.rms[c] = n ? std::sqrt(e / n) : 0.0;
        }
        ULONG c = h.rms[1] > h.rms[0] ? 1 : 0;
        size_t first = 0, last = 0, crossings = 0;
        for (size_t f = 1; f < frames; f++)
        {
            if (s[(f - 1) * 2 + c] < 0 && s[f * 2 + c] >= 0)
            {
                first = crossings ? first : f;
                last = f;
                crossings++;
            }
        }
        h.hz = crossings > 1 ? double(crossings - 1) * kRate / double(last - first) : 0.0;
        return h;
    }
    // Settled: the passes after a change, once its cross-fade is over.
    Heard Settled()
    {
        Passes(2);
        return Measure(Passes(4));
    }

    CToneClient m_Client;
    ISoundBuffer* m_pBuffer = nullptr;
    IDsDriverPropertySet* m_pSet = nullptr;
};

double Db(double x)
{
    return 20.0 * std::log10(x);
}

// ---------------------------------------------------------------------------------------------------
// The model: the ear levels (0..0xFFFF) a source at (x, y = 0, z) of a listener at the origin facing +z
// is given, from the definitions; the tables are data.

// The 3D code's float-to-integer conversion: x - 0.5 to the nearest (ties to even), +1 when negative.
long Conv(double x)
{
    double r = std::nearbyint(x - 0.5);
    return static_cast<long>(r < 0 ? r + 1 : r);
}

struct Ears
{
    double left, right;
};

Ears ModelEars(double x, double z, ULONG ulStrength)
{
    double d = std::sqrt(x * x + z * z);
    double r = x / d, f = z / d;
    // Octant azimuth: 0 ahead, positive to the right.
    double a = std::fabs(f) > std::fabs(r) ? std::fabs(r) / std::fabs(f) * 45.0
                                           : 90.0 - std::fabs(f) / std::fabs(r) * 45.0;
    a = f < 0 ? 180.0 - a : a;
    a = r < 0 ? -a : a;
    a = a == -180.0 ? 180.0 : a;
    // Elevation 0: azimuth index rounded half away from zero to 3 degrees; elevation column 15.
    long lIndex = Conv(a >= 0 ? a + 1.5 : a - 1.5) / 3 * 3;
    lIndex = lIndex < -177 ? lIndex + 360 : lIndex;
    const long kColumn = 15;
    // Inverse-distance attenuation beyond the minimum distance of 1 m.
    double att = d > 1.0 ? -2000.0 * std::log10(d) : 0.0;
    double g = std::floor(std::pow(10.0, att / 2000.0) * 65535.0);
    double G = g > 65535.0 ? 65535.0 : g;
    // Near-field gains: first for the left ear, second for the right; 1.0 beyond 1 m.
    double c = 65536.0, e = 65536.0;
    if (d <= 1.0)
    {
        long lCm = Conv(d * 100.0);
        long lCol = (lCm < 20 ? 20 : lCm) - 20;
        long a3 = static_cast<long>(a);
        a3 -= a3 % 3;
        ULONG ulClass = g_abDirectionClass[std::labs(a3) / 3][kColumn];
        double k = ulStrength * 0.00025;
        double n = std::floor(std::pow(10.0, k * g_afNearFieldNear[ulClass][lCol]) * 65536.0);
        double fa = std::floor(std::pow(10.0, k * g_afNearFieldFar[ulClass][lCol]) * 65536.0);
        c = a3 < 0 ? n : fa;
        e = a3 < 0 ? fa : n;
    }
    // The lateral lookup on level 0xFFFF (the buffer's volume) with the 3D gain folded in.
    ULONG v = static_cast<ULONG>((65535.0 * G) / 65536.0);
    double m = std::max(c, e), lo = std::min(c, e), louder, softer;
    if (m <= 65536.0 || (std::floor(m / 256) + 1) * ((v >> 4) + 1) < 0x100001)
    {
        louder = std::fmod(std::floor(m * v / 65536.0), 65536.0);
        softer = std::fmod(std::floor(lo * v / 65536.0), 65536.0);
    }
    else
    {
        ULONG ulClass = g_abDirectionClass[std::labs(lIndex) / 3][kColumn];
        louder = 65535.0;
        softer = g_aulLateralLevel[ulClass * 128 + (v >> 9)];
    }
    Ears ears = e < c ? Ears{louder, softer} : Ears{softer, louder};
    // The four-speaker pan by the azimuth index.
    double h;
    if (lIndex < 0)
    {
        h = lIndex >= -44 ? (45.0 - lIndex) / 90.0 : lIndex >= -134 ? 1.0 : (lIndex + 225.0) / 90.0;
        ears = {std::floor(h * ears.left), std::floor((1.0 - h) * ears.right)};
    }
    else
    {
        h = lIndex <= 44 ? (lIndex + 45.0) / 90.0 : lIndex < 135 ? 1.0 : (225.0 - lIndex) / 90.0;
        ears = {std::floor((1.0 - h) * ears.left), std::floor(h * ears.right)};
    }
    // On a stereo output the front and rear factors (summing to 1) add up again.
    return ears;
}
} // namespace

TEST_F(EarLevelTest, SourcesAroundTheHeadAgainstTheModel)
{
    ULONG ulStrength = 0;
    ASSERT_EQ(Get(DSPROPSETID_SourceExtent, 3, &ulStrength, 4), S_OK);
    ASSERT_NE(ulStrength, 0u); // the engine's default
    struct Case
    {
        const char* name;
        float x, z;
        bool headRelative; // with the listener elsewhere, turned to face +x
    } cases[] = {
        {"right 0.3 m", 0.3f, 0.0f, false},
        {"left 0.3 m", -0.3f, 0.0f, false},
        {"right 1 m", 1.0f, 0.0f, false},
        {"left 1 m", -1.0f, 0.0f, false},
        {"right 3 m", 3.0f, 0.0f, false},
        {"left 3 m", -3.0f, 0.0f, false},
        {"ahead right 0.3 m", 0.1f, 0.28f, false},
        {"ahead left 0.3 m", -0.1f, 0.28f, false},
        {"ahead right 3 m", 1.0f, 2.83f, false},
        {"ahead left 3 m", -1.0f, 2.83f, false},
        {"behind right 0.5 m", 0.15f, -0.47f, false},
        {"behind left 0.5 m", -0.15f, -0.47f, false},
        {"ahead 0.3 m", 0.0f, 0.3f, false},
        {"behind 0.3 m", 0.0f, -0.3f, false},
        {"ahead 1 m", 0.0f, 1.0f, false},
        {"ahead 3 m", 0.0f, 3.0f, false},
        {"behind 3 m", 0.0f, -3.0f, false},
        {"head-relative right 0.3 m", 0.3f, 0.0f, true},
        {"head-relative ahead left 0.3 m", -0.1f, 0.28f, true},
    };
    // The scale from ear level to output: a source ahead at 1 m, at full level on both ears.
    ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, 0.0f, 0.0f, 1.0f), S_OK);
    Heard reference = Settled();
    Ears referenceEars = ModelEars(0.0, 1.0, ulStrength);
    ASSERT_GT(reference.rms[0], 100.0);
    double scale = reference.rms[0] / referenceEars.left;
    std::vector<Heard> heard;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ULONG ulMode = c.headRelative ? DS3DMODE_HEADRELATIVE : DS3DMODE_NORMAL;
        ASSERT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_MODE, &ulMode, 4),
                  S_OK);
        float orientation[6] = {c.headRelative ? 1.0f : 0.0f, 0.0f, c.headRelative ? 0.0f : 1.0f, 0, 1, 0};
        ASSERT_EQ(Set(DSPROPSETID_DirectSound3DListener, DSPROPERTY_DIRECTSOUND3DLISTENER_ORIENTATION,
                      orientation, sizeof(orientation)),
                  S_OK);
        ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DLISTENER_POSITION, c.headRelative ? 7.0f : 0.0f, 0.0f,
                            c.headRelative ? -4.0f : 0.0f, true),
                  S_OK);
        ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, c.x, 0.0f, c.z), S_OK);
        Heard h = Settled();
        heard.push_back(h);
        Ears model = ModelEars(c.x, c.z, ulStrength);
        const double* pModel = &model.left;
        for (ULONG ear = 0; ear < 2; ear++)
        {
            SCOPED_TRACE(ear ? "right ear" : "left ear");
            if (pModel[ear] == 0.0)
            {
                EXPECT_LT(h.rms[ear], 1.0);
            }
            else
            {
                ASSERT_GT(h.rms[ear], 1.0);
                EXPECT_NEAR(Db(h.rms[ear]), Db(pModel[ear] * scale), 0.1);
            }
        }
    }
    // What the model shows in general terms: mirror positions give mirror levels, the nearer ear is the
    // louder one, and a near source is at least as loud as the same source farther away.
    for (size_t i = 0; i + 1 < 12; i += 2)
    {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NEAR(Db(heard[i].rms[1] + 1e-9), Db(heard[i + 1].rms[0] + 1e-9), 0.1);
        EXPECT_NEAR(Db(heard[i].rms[0] + 1e-9), Db(heard[i + 1].rms[1] + 1e-9), 0.1);
        EXPECT_GT(heard[i].rms[1], heard[i].rms[0]);
        EXPECT_GT(heard[i + 1].rms[0], heard[i + 1].rms[1]);
    }
    for (size_t side = 0; side < 2; side++)
    {
        // 0.3 m, 1 m and 3 m on each side.
        double nearest = heard[side].rms[1 - side], middle = heard[2 + side].rms[1 - side],
               farthest = heard[4 + side].rms[1 - side];
        EXPECT_GE(Db(nearest), Db(middle) - 0.05);
        EXPECT_GT(Db(middle), Db(farthest) + 9.0);
    }
}

TEST_F(EarLevelTest, DisabledSourceIsCentredAndUnattenuatedAndComesBack)
{
    // The source at the listener, still: no distance attenuation, centred.
    Heard atListener = Settled();
    // A source 3 m to the front right, receding at 34.2 m/s: quieter, lower and to the right.
    ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, 2.0f, 0.0f, 2.2f), S_OK);
    ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY, 23.0f, 0.0f, 25.3f), S_OK);
    Heard moving = Settled();
    EXPECT_GT(moving.rms[1], moving.rms[0] * 2.0);
    EXPECT_NEAR(moving.hz, 900.0, 15.0);
    ULONG ulMode = DS3DMODE_DISABLE;
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_MODE, &ulMode, 4), S_OK);
    // The next pass, after its first block (whose first half cross-fades): centred, unattenuated, the
    // tone's own pitch.
    std::vector<SHORT> next = Passes(1);
    ASSERT_GT(next.size(), 2u * 128 * 3);
    next.erase(next.begin(), next.begin() + 2 * 128);
    Heard disabled = Measure(next);
    EXPECT_NEAR(Db(disabled.rms[0]), Db(disabled.rms[1]), 0.05);
    EXPECT_NEAR(disabled.hz, kTone, 15.0);
    EXPECT_GE(Db(disabled.rms[0]), Db(atListener.rms[0]) - 0.05);
    EXPECT_GT(Db(disabled.rms[0]), Db(moving.rms[1]) + 6.0);
    // While disabled, a new position and velocity change nothing heard ...
    ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, -20.0f, 0.0f, 1.0f), S_OK);
    Heard still = Settled();
    EXPECT_NEAR(Db(still.rms[0]), Db(disabled.rms[0]), 0.05);
    EXPECT_NEAR(Db(still.rms[1]), Db(disabled.rms[1]), 0.05);
    // ... the position read back is the caller's ...
    float position[3] = {};
    ASSERT_EQ(Get(DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, position, 12),
              S_OK);
    EXPECT_EQ(position[0], -20.0f);
    // ... and the normal mode brings the 3D parameters back: the source where it was last put.
    ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, 2.0f, 0.0f, 2.2f), S_OK);
    ulMode = DS3DMODE_NORMAL;
    ASSERT_EQ(Set(DSPROPSETID_DirectSound3DBuffer, DSPROPERTY_DIRECTSOUND3DBUFFER_MODE, &ulMode, 4), S_OK);
    Heard back = Settled();
    EXPECT_NEAR(Db(back.rms[0]), Db(moving.rms[0]), 0.1);
    EXPECT_NEAR(Db(back.rms[1]), Db(moving.rms[1]), 0.1);
    EXPECT_NEAR(back.hz, moving.hz, 15.0);
}

TEST_F(EarLevelTest, DeferredEax2SetsAreHeardOnlyAfterTheirCommit)
{
    // The EAX 2.0 model on the buffer and the listener; no room (the reverb would blur the levels).
    EAX2_BUFFER b{};
    ASSERT_EQ(Get(DSPROPSETID_Eax20Buffer, 1, &b, sizeof(b)), S_OK);
    LONG lNoRoom = -10000;
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 2, &lNoRoom, 4), S_OK);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, 4, &lNoRoom, 4), S_OK);
    b.lRoom = lNoRoom;
    ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, 0.4f, 0.0f, 1.5f), S_OK);
    Heard before = Settled();
    ASSERT_GT(before.rms[1], 100.0);
    const ULONG kDeferred = 0x80000000u;
    // Direct -2000 mB, then the occlusion pair and the flags, all deferred: nothing heard changes, even
    // as the source moves (its 3D update evaluates the environment again) ...
    LONG lDirect = -2000, lOcclusion = -250;
    float flRatio = 1.0f; // all of the occlusion on the direct level, none on its high frequencies
    ULONG ulFlags = 0;
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, kDeferred | 2, &lDirect, 4), S_OK);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, kDeferred | 9, &lOcclusion, 4), S_OK);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, kDeferred | 10, &flRatio, 4), S_OK);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, kDeferred | 14, &ulFlags, 4), S_OK);
    Heard deferred = Settled();
    EXPECT_NEAR(Db(deferred.rms[0]), Db(before.rms[0]), 0.02);
    EXPECT_NEAR(Db(deferred.rms[1]), Db(before.rms[1]), 0.02);
    ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, 0.4f, 0.0f, 1.6f), S_OK);
    ASSERT_EQ(SetVector(DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, 0.4f, 0.0f, 1.5f), S_OK);
    Heard moved = Settled();
    EXPECT_NEAR(Db(moved.rms[1]), Db(before.rms[1]), 0.02);
    // ... the values read back are the pending ones ...
    LONG lRead = 0;
    ASSERT_EQ(Get(DSPROPSETID_Eax20Buffer, 2, &lRead, 4), S_OK);
    EXPECT_EQ(lRead, -2000);
    // ... and the commit item makes them heard: direct -2000 + occlusion -250 (-2250 mB; the 3D code's
    // conversion makes the exact -250.0 -249).
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, 0, nullptr, 0), S_OK);
    Heard committed = Settled();
    EXPECT_NEAR(Db(committed.rms[1]) - Db(before.rms[1]), -22.49, 0.03);
    EXPECT_NEAR(Db(committed.rms[0]) - Db(before.rms[0]), -22.49, 0.03);
    ULONG ulCommittedGain = static_cast<CSoundBuffer*>(m_pBuffer)->m_Source3D.ulGain;

    // The same values set without the deferred bit on a fresh record give exactly the same output.
    b.lDirect = -2000;
    b.lOcclusion = -250;
    b.flOcclusionLFRatio = 1.0f;
    b.ulFlags = 0;
    LONG lZero = 0;
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, 2, &lZero, 4), S_OK);
    Heard reset = Settled();
    EXPECT_GT(reset.rms[1], committed.rms[1] * 10.0);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Buffer, 1, &b, sizeof(b)), S_OK);
    Heard direct = Settled();
    EXPECT_NEAR(Db(direct.rms[0]), Db(committed.rms[0]), 0.01); // the output's rounding
    EXPECT_NEAR(Db(direct.rms[1]), Db(committed.rms[1]), 0.01);
    EXPECT_EQ(static_cast<CSoundBuffer*>(m_pBuffer)->m_Source3D.ulGain, ulCommittedGain);
}

TEST_F(EarLevelTest, DeferredEax2ListenerSetsWaitForTheirCommit)
{
    EAX2_LISTENER all{};
    ASSERT_EQ(Get(DSPROPSETID_Eax20Listener, 1, &all, sizeof(all)), S_OK);
    CListenerEnvironment* pEnvironment = m_pImpl->ListenerEnvironment();
    ASSERT_NE(pEnvironment, nullptr);
    const CEaxListener& eax = pEnvironment->Eax();
    Passes(2);
    ReverbParams block = eax.Block();
    // A deferred room, and a deferred all-parameters record (a hangar's decay in a generic room): the reverb
    // block, what the reverb is given, stays as it is through the passes ...
    const ULONG kDeferred = 0x80000000u;
    LONG lRoom = -400;
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, kDeferred | 2, &lRoom, 4), S_OK);
    EAX2_LISTENER changed = all;
    changed.lRoom = -300;
    changed.flDecayTime = 10.05f;
    changed.flAirAbsorptionHF = -20.0f;
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, kDeferred | 1, &changed, sizeof(changed)), S_OK);
    Passes(2);
    EXPECT_EQ(std::memcmp(&eax.Block(), &block, sizeof(block)), 0);
    EXPECT_EQ(eax.Eax2Pending(), ULONG(EAX2_PENDING_ALL));
    // A graph rebuild meanwhile (an extent set) builds the block again from what was committed.
    ULONG ulStrength = 500;
    ASSERT_EQ(Set(DSPROPSETID_SourceExtent, 3, &ulStrength, 4), S_OK);
    Passes(2);
    EXPECT_EQ(std::memcmp(&eax.Block(), &block, sizeof(block)), 0);
    EXPECT_EQ(eax.Eax2Pending(), ULONG(EAX2_PENDING_ALL));
    // ... until the commit item, which rebuilds the block from the record.
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 0, nullptr, 0), S_OK);
    EXPECT_EQ(eax.Block().lRoom, -300);
    EXPECT_FLOAT_EQ(eax.Block().flDecayTime, 10.05f);
    EXPECT_FLOAT_EQ(eax.Block().flAirAbsorptionHF, -20.0f);
    ReverbParams committed = eax.Block();
    // The same record set without the deferred bit gives the same block.
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 1, &all, sizeof(all)), S_OK);
    ASSERT_EQ(Set(DSPROPSETID_Eax20Listener, 1, &changed, sizeof(changed)), S_OK);
    EXPECT_EQ(std::memcmp(&eax.Block(), &committed, sizeof(committed)), 0);
}
