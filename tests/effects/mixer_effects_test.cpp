// The built-in effects inside the engine's output mixer, switched on through the engine's interfaces.
#include <cmath>
#include <vector>

#include "../engine_core/engine_fixture.h"
#include "EngineFeatures.h"
#include "EngineSettings.h"

namespace
{

class MixerEffectsTest : public EngineTest
{
  protected:
    // Passes of constant levels per plane (L, R, Ls, Rs, C, LFE, Lb, Rb) until at least ulFrames frames
    // came out; the device-order samples.
    std::vector<SHORT> Render(const float (&afLevels)[8], ULONG ulFrames, ULONG* pulChannels)
    {
        CTestSource source(afLevels);
        EXPECT_EQ(m_pImpl->Link(m_pImpl->MainBus(), &source, m_pImpl->MixRate(), 0, 0), S_OK);
        std::vector<SHORT> out;
        CTestOutput* pOutput = m_Host.m_pOutput;
        *pulChannels = pOutput->m_ulFrameBytes / 2;
        for (int i = 0; i < 1000 && out.size() < size_t(ulFrames) * *pulChannels; i++)
        {
            pOutput->Drain();
            Pass();
            ULONG ulRing = ULONG(pOutput->m_Ring.size());
            ULONG ulStart = (pOutput->m_ulWrite + ulRing - pOutput->m_ulQueuedBytes) % ulRing;
            for (ULONG b = 0; b < pOutput->m_ulQueuedBytes; b += 2)
            {
                const UCHAR* pb = pOutput->m_Ring.data() + (ulStart + b) % ulRing;
                out.push_back(SHORT(pb[0] | pb[1] << 8));
            }
        }
        pOutput->Drain();
        source.SetSink(nullptr);
        return out;
    }
    template <class I> I* Feature(REFIID iid)
    {
        I* p = nullptr;
        EXPECT_EQ(m_pEngine->QueryInterface(iid, reinterpret_cast<PVOID*>(&p)), S_OK);
        return p;
    }
};

TEST_F(MixerEffectsTest, BassOfSmallSpeakersReachesTheLfe)
{
    ISpeakerManagement* p = Feature<ISpeakerManagement>(IID_ISpeakerManagement);
    ASSERT_NE(p, nullptr);
    for (ULONG s = 0; s < 8; s++)
        p->SetSpeakerSize(s, 0);
    p->SetBassManagement(1, 0);
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_5POINT1), S_OK);
    const float afLevels[8] = {2000, 0, 0, 0, 0, 0, 0, 0};
    ULONG n = 0;
    std::vector<SHORT> v = Render(afLevels, 4800, &n);
    p->Release();
    ASSERT_EQ(n, 6u);
    // DC is all bass: L (device 0) falls silent, the LFE (device 3) carries it at -10 dB.
    size_t f = v.size() / n - 1;
    EXPECT_NEAR(v[f * n + 0], 0, 2);
    EXPECT_NEAR(v[f * n + 3], 2000 * 0.31622776, 3);
}

TEST_F(MixerEffectsTest, GeometryPlacesAChannelOnAnotherSpeaker)
{
    ISpeakerGeometry* p = Feature<ISpeakerGeometry>(IID_ISpeakerGeometry);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_5POINT1), S_OK);
    const float afLevels[8] = {1000, 0, 0, 0, 0, 0, 0, 0};
    ULONG n = 0;
    std::vector<SHORT> before = Render(afLevels, 512, &n);
    EXPECT_NEAR(before[100 * n + 0], 1000, 1);
    // Left speaker (caller order 0) moved to the right: 1 m to the right of the listener.
    p->SetGeometryEnable(1);
    ASSERT_EQ(p->SetSpeakerPosition(0, 1.0f, 0.0f, 0.0f), S_OK);
    std::vector<SHORT> after = Render(afLevels, 512, &n);
    size_t f = after.size() / n - 1;
    // Azimuth 90 lies between R (45) and the right surround (135) at equal distance.
    EXPECT_NEAR(after[f * n + 0], 0, 1);
    EXPECT_NEAR(after[f * n + 1], 1000 * std::sqrt(0.5), 2);
    EXPECT_NEAR(after[f * n + 5], 1000 * std::sqrt(0.5), 2);
    p->Release();
}

TEST_F(MixerEffectsTest, DitherKeepsAFractionalLevelOnAverage)
{
    ASSERT_EQ(m_pEngine->SetDither(1), S_OK);
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_STEREO), S_OK);
    const float afLevels[8] = {1000.4f, -300.75f, 0, 0, 0, 0, 0, 0};
    ULONG n = 0;
    std::vector<SHORT> v = Render(afLevels, 48000, &n);
    ASSERT_EQ(n, 2u);
    double l = 0, r = 0;
    size_t frames = v.size() / 2;
    ASSERT_GT(frames, 1000u);
    for (size_t i = 0; i < frames; i++)
        l += v[2 * i], r += v[2 * i + 1];
    EXPECT_NEAR(l / frames, 1000.4, 0.05);
    EXPECT_NEAR(r / frames, -300.75, 0.05);
}

TEST_F(MixerEffectsTest, LevelMeterAndEqualizerThroughTheEngine)
{
    IEqualizer* p = Feature<IEqualizer>(IID_IEqualizer);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(m_pEngine->EnableLevelMeter(1), S_OK);
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_STEREO), S_OK);
    // A step into a constant: the resonators ring and the meter reads it; once they settle DC passes
    // unchanged.
    const float afLevels[8] = {10000, 10000, 0, 0, 0, 0, 0, 0};
    ULONG n = 0;
    p->SetEnable(1);
    p->SetBandGain(0, 12 * 65536);
    Render(afLevels, 512, &n);
    LONG alLevels[10];
    ASSERT_EQ(m_pEngine->GetLevelMeter(alLevels), S_OK);
    EXPECT_GT(alLevels[0], -40 * 65536) << "the step rings in the raised band";
    std::vector<SHORT> v = Render(afLevels, 24000, &n);
    p->Release();
    EXPECT_NEAR(v[v.size() - 2], 10000, 40);
}

} // namespace
