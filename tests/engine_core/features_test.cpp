// The feature interfaces as far as they set the settings block and the engine, the listener environment
// and listeners.
#include <math.h>

#include "engine_fixture.h"
#include "ListenerEnvironment.h"

namespace
{

// This is 2^-23. The test uses it twice: as the distance stored for a speaker placed at the
// origin, which keeps the division for the gain finite, and as a reference distance too small to
// be accepted.
constexpr float kTiny = 1.0f / 8388608.0f;

// Turns a linear gain into decibels in 16.16 fixed point, cut towards zero. A gain of 0.5 is
// -6.0206 dB and gives -394566; 1e-5 is -100 dB, or -6553600. The gain must be above zero for the
// logarithm.
LONG Db16(double dGain)
{
    return static_cast<LONG>(20.0 * log10(dGain) * 65536.0);
}

// The reference that QueryInterface hands out belongs to the caller, so each test ends its use
// with Release. EXPECT is used because ASSERT returns without a value and only compiles in a void
// function.
template <class T> T* Query(ISoundEngine* pEngine, REFIID riid)
{
    T* p = nullptr;
    EXPECT_EQ(pEngine->QueryInterface(riid, reinterpret_cast<PVOID*>(&p)), S_OK);
    return p;
}

// The expected rows follow from the position: azimuth is the angle from +z towards +x, elevation
// the angle above the horizontal plane, and gain is (reference / distance)^2 capped at 2.37. With
// the starting reference of 1, a speaker at (-1, 0, -1) has azimuth -135, distance sqrt(2) and
// gain 1/2.
TEST_F(EngineTest, SpeakerGeometry)
{
    ISpeakerGeometry* pGeometry = Query<ISpeakerGeometry>(m_pEngine, IID_ISpeakerGeometry);
    CEngineSettings* s = m_pImpl->Settings();
    struct
    {
        ULONG ulSpeaker;
        float x, y, z;
        // The caller's speaker numbers and the settings arrays are ordered differently: callers' 0
        // to 7 land at 0, 1, 4, 7, 2, 3, 5, 6. Reading back by the caller's number would check
        // another speaker.
        ULONG ulStored; // settings order
        float fAzimuth, fElevation, fDistance, fGain;
    } const cases[] = {
        {0, 0, 0, 0, 0, 0, 0, kTiny, 2.37f},
        {4, -1, 0, -1, 2, -135, 0, sqrtf(2.0f), 0.5f},
        {1, 1, 0, 1, 1, 45, 0, sqrtf(2.0f), 0.5f},
        {2, 0, 0, 2, 4, 0, 0, 2, 0.25f},
        {3, 0, 0.5f, 0, 7, 0, 90, 0.5f, 2.37f},
        {6, -1, 0, 0, 5, -90, 0, 1, 1},
        {7, 0, -1, -1, 6, 180, -45, sqrtf(2.0f), 0.5f},
        {5, 1e30f, 0, 0, 3, 90, 0, 1e30f, 1e-5f}, // far away: gain floors at -100 dB
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ulSpeaker);
        ASSERT_EQ(pGeometry->SetSpeakerPosition(c.ulSpeaker, c.x, c.y, c.z), S_OK);
        EXPECT_NEAR(s->m_afAzimuth[c.ulStored], c.fAzimuth, 1e-4);
        EXPECT_NEAR(s->m_afElevation[c.ulStored], c.fElevation, 1e-4);
        EXPECT_FLOAT_EQ(s->m_afDistance[c.ulStored], c.fDistance);
        // The far row is left to the decibel check below, since its linear value is not pinned
        // down here, only the -100 dB floor.
        if (c.fGain > 1e-4f)
        {
            EXPECT_FLOAT_EQ(s->m_afLinearGain[c.ulStored], c.fGain);
        }
        // The tolerance is two steps of 1/65536 dB, room for rounding between the float gain and
        // the double arithmetic here.
        EXPECT_NEAR(s->m_alGainDb[c.ulStored], Db16(c.fGain > 1e-5f ? c.fGain : 1e-5), 2);
        LONG lDb = 0;
        ASSERT_EQ(pGeometry->GetSpeakerGain(c.ulSpeaker, &lDb), S_OK);
        EXPECT_EQ(lDb, s->m_alGainDb[c.ulStored]);
    }
    // Indexes from user mode and non-finite coordinates are refused.
    EXPECT_EQ(pGeometry->SetSpeakerPosition(8, 1, 0, 0), E_INVALIDARG);
    EXPECT_EQ(pGeometry->SetSpeakerPosition(0, NAN, 0, 0), E_INVALIDARG);
    EXPECT_EQ(pGeometry->SetSpeakerPosition(0, 0, INFINITY, 0), E_INVALIDARG);
    LONG lDb;
    EXPECT_EQ(pGeometry->GetSpeakerGain(8, &lDb), E_INVALIDARG);
    EXPECT_EQ(pGeometry->GetSpeakerGain(0, nullptr), E_INVALIDARG);

    // Reference distance 2 with every speaker at 1.0: 4.0, capped at 2.37.
    for (ULONG i = 0; i < 8; i++)
    {
        // Distance 1 for all, while the reference is still 1, so the gains that follow come from
        // the new reference alone.
        pGeometry->SetSpeakerPosition(i, 0, 0, 1);
    }
    ASSERT_EQ(pGeometry->SetReferenceDistance(2.0f), S_OK);
    for (ULONG i = 0; i < 8; i++)
    {
        EXPECT_FLOAT_EQ(s->m_afLinearGain[i], 2.37f) << i;
    }
    ASSERT_EQ(pGeometry->SetReferenceDistance(0.5f), S_OK);
    // (0.5 / 1)^2 = 0.25, below the cap, so the square shows.
    EXPECT_FLOAT_EQ(s->m_afLinearGain[0], 0.25f);
    EXPECT_EQ(pGeometry->SetReferenceDistance(kTiny), E_INVALIDARG);
    EXPECT_EQ(pGeometry->SetReferenceDistance(NAN), E_INVALIDARG);
    // The two refused calls must leave the last accepted distance in place.
    EXPECT_FLOAT_EQ(s->m_fReferenceDistance, 0.5f);

    s->GetGeometryEnable(SETTINGS_READER_MIXER);
    pGeometry->SetGeometryEnable(1);
    EXPECT_EQ(s->GetGeometryEnable(SETTINGS_READER_MIXER), 1u);
    pGeometry->Release();
}

// A gain set for all channels is stored in all eight rows, but only the channels of the started
// speaker code are marked dirty, one bit per channel: 0x03 for two, 0x0F for four, 0x3F for six,
// 0xFF for eight.
TEST_F(EngineTest, EqualizerMarksTheActiveChannels)
{
    IEqualizer* pEq = Query<IEqualizer>(m_pEngine, IID_IEqualizer);
    CEngineSettings* s = m_pImpl->Settings();
    struct
    {
        ULONG ulCode;
        ULONG ulMask;
    } const cases[] = {{4, 0x03},  {1, 0x03}, {3, 0x0F}, {5, 0x0F},
                       {19, 0x0F}, {6, 0x3F}, {7, 0xFF}, {20, 0x03}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        // Taking the bits also clears them. This empties whatever is pending, so the next take
        // shows only what SetBandGain marked.
        s->TakeEqualizerDirty(0xFF);
        ASSERT_EQ(pEq->SetBandGain(0, 10), S_OK);
        EXPECT_EQ(s->TakeEqualizerDirty(0xFF), c.ulMask) << c.ulCode;
        m_pEngine->Stop();
    }
    for (ULONG ch = 0; ch < 8; ch++)
    {
        // The working gain is the band's gain less the mean of the ten bands when that mean is
        // positive. With band 0 at 10 and the rest at 0 the mean is 1, which gives 9 here and -1
        // for the other bands.
        EXPECT_EQ(s->GetWorkingGain(ch, 0), 9);
        EXPECT_EQ(s->GetWorkingGain(ch, 5), -1);
    }
    // Setting one channel marks that channel even though the last speaker code had only two
    // active. The row now sums to 10 - 40 = -30.
    ASSERT_EQ(pEq->SetChannelBandGain(7, 9, -40), S_OK);
    EXPECT_EQ(s->TakeEqualizerDirty(0xFF), 0x80u);
    EXPECT_EQ(s->GetBandGain(7, 9), -40);
    EXPECT_EQ(s->GetWorkingGain(7, 0), 10); // mean -3: the row is used as given
    EXPECT_EQ(pEq->SetChannelBandGain(8, 0, 1), E_INVALIDARG);
    EXPECT_EQ(pEq->SetChannelBandGain(0, 10, 1), E_INVALIDARG);
    EXPECT_EQ(pEq->SetBandGain(10, 1), E_INVALIDARG);
    pEq->SetEnable(1);
    EXPECT_EQ(s->m_ulEqualizerOn, 1u);
    pEq->Release();
}

TEST_F(EngineTest, SpeakerManagementAndSmallSetters)
{
    ISpeakerManagement* pSm = Query<ISpeakerManagement>(m_pEngine, IID_ISpeakerManagement);
    CEngineSettings* s = m_pImpl->Settings();
    ULONG a, b, c;
    // The values are thrown away. The reads are made for their effect on the dirty bits, so that
    // the first setter below is seen alone as 0x01.
    s->GetBassManagement(&a, &b);
    s->GetBassCornerFrequency();
    s->GetSpeakerSizes();
    s->GetSpeakerCompensation();
    s->GetDelays(&a, &b, &c);

    pSm->SetBassManagement(2, 5);
    EXPECT_EQ(s->SpeakerManagementDirty(), 0x01u);
    m_pEngine->SetBassCornerFrequency(80);
    pSm->SetSpeakerSize(5, 1);
    pSm->SetSpeakerCompensation(3);
    pSm->SetSpeakerTrim(2, 1.5f, -1.5f); // caller's centre is the settings' index 4
    pSm->SetDelays(4, 5, 6);
    // Six setters have run without a read in between, each with a bit of its own: 0x3F.
    EXPECT_EQ(s->SpeakerManagementDirty(), 0x3Fu);
    const float* pTrim0;
    const float* pTrim1;
    s->GetSpeakerTrim(&pTrim0, &pTrim1);
    EXPECT_FLOAT_EQ(pTrim0[4], 1.5f);
    EXPECT_FLOAT_EQ(pTrim1[4], -1.5f);
    // Sizes are read back at the index the caller gave, unlike the trim, where 2 becomes 4.
    EXPECT_EQ(s->GetSpeakerSizes()[5], 1u);
    EXPECT_EQ(s->GetBassCornerFrequency(), 80u);
    EXPECT_EQ(pSm->SetSpeakerSize(8, 1), E_INVALIDARG);
    EXPECT_EQ(pSm->SetSpeakerTrim(8, 0, 0), E_INVALIDARG);
    pSm->Release();

    IKaraoke* pKaraoke = Query<IKaraoke>(m_pEngine, IID_IKaraoke);
    pKaraoke->SetVocalCancelLevel(150);
    // Levels above 100 are clamped, not refused.
    EXPECT_EQ(m_pImpl->VocalCancelLevel(), 100u);
    pKaraoke->SetKeyShiftEnable(1);
    EXPECT_TRUE(m_pImpl->KeyShiftActive());
    pKaraoke->SetKaraokeEnable(0);
    // Key shift needs the karaoke switch as well as its own, which is still on here.
    EXPECT_FALSE(m_pImpl->KeyShiftActive());
    pKaraoke->Release();

    IMatrixDecoder* pMatrix = Query<IMatrixDecoder>(m_pEngine, IID_IMatrixDecoder);
    EXPECT_EQ(pMatrix->SetParams(nullptr), E_INVALIDARG);
    MatrixDecoderParams block = {1, 3, 5, 4, 1};
    ASSERT_EQ(pMatrix->SetParams(&block), S_OK);
    // SetParams writes into the caller's block: the top bit is added to Enable. GetParams below
    // returns the plain 1.
    EXPECT_EQ(block.Enable, 0x80000001u);
    MatrixDecoderParams out;
    // A fill pattern makes a field that GetParams fails to write stand out.
    memset(&out, 0xEE, sizeof(out));
    ASSERT_EQ(pMatrix->GetParams(&out), S_OK);
    EXPECT_EQ(out.Enable, 1u);
    EXPECT_EQ(out.Mode, 3u);
    pMatrix->SetOption(0);
    EXPECT_EQ(m_pImpl->Settings()->m_ulMatrixOption, 0u);
    pMatrix->Release();

    IUpmixer* pUpmixer = Query<IUpmixer>(m_pEngine, IID_IUpmixer);
    EXPECT_EQ(pUpmixer->SetParams(nullptr), E_INVALIDARG);
    UpmixerParams up = {1, 2, 0.25f, 3};
    UpmixerParams before;
    // Change is tracked per reader, and reading the parameters marks them as seen for this one.
    // Without this read the check for "unchanged" would have no defined start.
    s->GetUpmixParams(&before, SETTINGS_READER_STEREO_UPMIX);
    EXPECT_FALSE(s->IsUpmixChanged(SETTINGS_READER_STEREO_UPMIX));
    ASSERT_EQ(pUpmixer->SetParams(&up), S_OK);
    EXPECT_TRUE(s->IsUpmixChanged(SETTINGS_READER_STEREO_UPMIX));
    pUpmixer->Release();

    // Dual2D: the switch alone keeps the other two words.
    m_pEngine->SetDual2DParams(1, 12, 5);
    m_pEngine->SetDual2D(0);
    Dual2DParams dual;
    s->GetDual2D(&dual, 0);
    EXPECT_EQ(dual.On, 0u);
    EXPECT_EQ(dual.Balance, 12u);
    EXPECT_EQ(dual.Centre, 5u);
    // Bit 0x80 of the option bits follows the Dual2D switch in both directions.
    EXPECT_EQ(m_pImpl->OptionBits() & 0x80, 0u);
    m_pEngine->SetDual2D(1);
    EXPECT_EQ(m_pImpl->OptionBits() & 0x80, 0x80u);

    IEngineStreamState* pState = Query<IEngineStreamState>(m_pEngine, IID_IEngineStreamState);
    pState->SetState(1);
    EXPECT_EQ(m_pImpl->StreamState(), 1u);
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    // Start resets the stream state that was set before it.
    EXPECT_EQ(m_pImpl->StreamState(), 0u);
    m_pEngine->Stop();
    pState->Release();
}

// The limits are checked after a Start, while option bits and rate code are visible straight after
// Initialize. With the fixture's values each table holds 256 entries more than its limit: 65 + 256
// = 321.
TEST_F(EngineTest, InitializeSetsTheVoiceBudget)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    EXPECT_EQ(m_pImpl->VoiceLimit2D(), 65u);
    EXPECT_EQ(m_pImpl->VoiceLimit3D(), 65u);
    EXPECT_EQ(m_pImpl->VoiceTableSize2D(), 321u);
    EXPECT_EQ(m_pImpl->VoiceTableSize3D(), 321u);
    EXPECT_EQ(m_pImpl->Settings()->m_ulRateCode, 6u);
    EXPECT_EQ(m_pImpl->Settings()->m_ulLatencyMs, 10u);
    m_pEngine->Stop();
    m_pEngine->Initialize(40, 80, 1, 0, 0, 0, 1, 96000, 96000, 20);
    EXPECT_EQ(m_pImpl->OptionBits(), 0x101u);
    EXPECT_EQ(m_pImpl->Settings()->m_ulRateCode, 5u);
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    EXPECT_EQ(m_pImpl->VoiceLimit2D(), 0u);
    EXPECT_EQ(m_pImpl->VoiceLimit3D(), 40u);
    // 20 ms of latency: eight blocks before the output counts as full.
    EXPECT_EQ(TransfersOfOnePass(), 8u);
    m_pEngine->Stop();
}

TEST_F(EngineTest, GlobalReverbSelectsTheEnvironment)
{
    IGlobalReverb* pReverb = Query<IGlobalReverb>(m_pEngine, IID_IGlobalReverb);
    // Room is moved off the off set's -10000, so the later checks can tell which set is in force.
    GlobalReverbParams hall = kGlobalReverbOff;
    hall.Room = -1000;
    hall.DecayTime = 3.5f;

    // Not started: stored, nothing applied.
    EXPECT_EQ(pReverb->SetEnvironment(&hall, GLOBAL_REVERB_VALUES_GIVEN), E_NOTIMPL);
    EXPECT_EQ(m_pImpl->GlobalValuesGiven(), GLOBAL_REVERB_VALUES_GIVEN);
    EXPECT_EQ(pReverb->SetEnvironment(nullptr, GLOBAL_REVERB_VALUES_GIVEN), E_INVALIDARG);

    // Start applies the given values: the listener environment is made and the graph rebuilt with it.
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    ASSERT_NE(m_pImpl->ListenerEnvironment(), nullptr);
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->Model(), ENV_MODEL_GLOBAL);
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->GlobalParameters().Room, -1000);
    EXPECT_NE(m_pImpl->EnvironmentBus(), nullptr);
    EXPECT_TRUE(m_pImpl->Configured());
    EXPECT_EQ(TransfersOfOnePass(), 4u);

    // Flags 0 store the off set even with a block.
    ASSERT_EQ(pReverb->SetEnvironment(&hall, 0), S_OK);
    EXPECT_EQ(m_pImpl->GlobalSetOff(), 1u);
    EXPECT_EQ(m_pImpl->StoredGlobalParams().Room, -10000);
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->GlobalParameters().Room, -10000);

    // The lock holds the model against EAX and I3DL2 selections.
    ASSERT_EQ(pReverb->SetEnvironment(&hall, GLOBAL_REVERB_VALUES_GIVEN | GLOBAL_REVERB_LOCK_MODEL), S_OK);
    EXPECT_EQ(m_pImpl->GlobalSetOff(), 0u);
    EXPECT_EQ(m_pImpl->SelectEax2Model(), E_NOTIMPL);
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->Model(), ENV_MODEL_GLOBAL);
    // The same call without the lock flag lifts the lock, and the selection refused above now
    // succeeds.
    ASSERT_EQ(pReverb->SetEnvironment(&hall, GLOBAL_REVERB_VALUES_GIVEN), S_OK);
    EXPECT_EQ(m_pImpl->SelectEax2Model(), S_OK);
    EXPECT_EQ(m_pImpl->ListenerEnvironment()->Model(), ENV_MODEL_EAX2);
    // The lookup is one-sided: an EAX2 environment also serves a request for I3DL2, but once I3DL2
    // is selected a request for EAX2 finds nothing.
    EXPECT_EQ(m_pImpl->ListenerEnvironmentFor(ENV_MODEL_I3DL2), m_pImpl->ListenerEnvironment());
    EXPECT_EQ(m_pImpl->SelectI3DL2Model(), S_OK);
    EXPECT_EQ(m_pImpl->ListenerEnvironmentFor(ENV_MODEL_EAX2), nullptr);
    EXPECT_EQ(m_pImpl->SetEnvironmentModel(3), E_NOTIMPL);

    pReverb->SetPair(-65536, -131072);
    EXPECT_EQ(m_pImpl->Settings()->m_ulPairSet, 1u);
    EXPECT_EQ(m_pImpl->Settings()->m_lPairRear, -131072);

    // Stop drops the environment; without a graph the selections are refused.
    m_pEngine->Stop();
    EXPECT_EQ(m_pImpl->ListenerEnvironment(), nullptr);
    EXPECT_EQ(m_pImpl->SelectEax1Model(), E_NOTIMPL);
    EXPECT_EQ(m_pImpl->SetEnvironmentModel(ENV_MODEL_EAX1), E_NOTIMPL);
    pReverb->Release();
}

TEST_F(EngineTest, EnvironmentCreationFailureKeepsTheGraph)
{
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    // Makes the next pool allocation fail; 0 switches this off again before the graph is used.
    KsimPoolFailNth(1);
    EXPECT_EQ(m_pImpl->SetEnvironmentModel(ENV_MODEL_I3DL2), E_OUTOFMEMORY);
    KsimPoolFailNth(0);
    EXPECT_TRUE(m_pImpl->Configured());
    EXPECT_EQ(TransfersOfOnePass(), 4u);
    m_pEngine->Stop();
}

TEST_F(EngineTest, RebuildOnceAndListeners)
{
    EXPECT_EQ(m_pImpl->RebuildOnce(), E_FAIL);
    ASSERT_EQ(m_pEngine->Start(48000, 4), S_OK);
    // Taken after Start, which opens the output itself, so the difference counts only the rebuild.
    ULONG ulOpens = m_Host.m_ulOpens;
    EXPECT_EQ(m_pImpl->RebuildOnce(), S_OK);
    EXPECT_EQ(m_Host.m_ulOpens, ulOpens + 1);
    // The second call succeeds without reopening the output.
    EXPECT_EQ(m_pImpl->RebuildOnce(), S_OK);
    EXPECT_EQ(m_Host.m_ulOpens, ulOpens + 1);
    EXPECT_EQ(TransfersOfOnePass(), 4u);

    EXPECT_EQ(m_pImpl->AddListener(7), 1u);
    // The result is a success flag, not a count: the second listener also gives 1. A failed
    // allocation or an unknown id gives 0.
    EXPECT_EQ(m_pImpl->AddListener(9), 1u);
    ASSERT_NE(m_pImpl->FindListener(7), nullptr);
    EXPECT_EQ(m_pImpl->FindListener(7)->m_ulId, 7u);
    EXPECT_EQ(m_pImpl->RemoveListener(7), 1u);
    EXPECT_EQ(m_pImpl->FindListener(7), nullptr);
    EXPECT_EQ(m_pImpl->RemoveListener(7), 0u);
    KsimPoolFailNth(1);
    EXPECT_EQ(m_pImpl->AddListener(11), 0u);
    KsimPoolFailNth(0);
    m_pEngine->Stop();
    // Listener 9 goes with the engine.
}

} // namespace
