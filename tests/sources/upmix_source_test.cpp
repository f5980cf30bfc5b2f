// The stereo bus's upmix source: the Dual2D gains and spread over each speaker layout, through the graph to
// the output's device order (L, R, C, LFE, Ls, Rs, Lb, Rb).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../engine_core/engine_fixture.h"
#include "UpmixSource.h"

TEST(Dual2D, GainsAndOutOfRangeBlocks)
{
    // {1, 7, 3}: front 0.7071, surround 0.7071, centre 0.5345, front with centre 0.5976.
    CUpmixSource::DUAL2D_GAINS g = CUpmixSource::Dual2DGains({1, 7, 3});
    EXPECT_NEAR(g.fFront, 0.7071, 1e-4);
    EXPECT_NEAR(g.fSurround, 0.7071, 1e-4);
    EXPECT_NEAR(g.fCentre, 0.5345, 1e-4);
    EXPECT_NEAR(g.fFrontWithCentre, 0.5976, 1e-4);
    EXPECT_NEAR(g.fSurround71, 0.7079 * 0.7071, 1e-4);
    // Past the ranges the block counts as the range ends: no NaN reaches the mix.
    struct Case
    {
        Dual2DParams params;
        Dual2DParams clamped;
    } aCases[] = {
        {{1, 15, 3}, {1, 14, 3}}, {{1, 7, 8}, {1, 7, 7}}, {{1, 0xFFFFFFFF, 0xFFFFFFFF}, {1, 14, 7}}};
    for (const Case& c : aCases)
    {
        CUpmixSource::DUAL2D_GAINS a = CUpmixSource::Dual2DGains(c.params);
        CUpmixSource::DUAL2D_GAINS b = CUpmixSource::Dual2DGains(c.clamped);
        for (float f : {a.fFront, a.fSurround, a.fCentre, a.fFrontWithCentre, a.fSurround71})
        {
            EXPECT_FALSE(std::isnan(f));
        }
        EXPECT_EQ(a.fFront, b.fFront);
        EXPECT_EQ(a.fCentre, b.fCentre);
    }
}

class UpmixTest : public EngineTest
{
};

TEST_F(UpmixTest, StereoBusSpreadByLayout)
{
    const float L = -1400, R = 2600;
    CUpmixSource::DUAL2D_GAINS g = CUpmixSource::Dual2DGains({1, 7, 3});
    auto Q = [](float f) { return static_cast<SHORT>(std::lround(f)); };
    struct Case
    {
        ULONG ulCode;
        ULONG ulDual2D;
        std::vector<float> device; // expected in the device order L, R, C, LFE, Ls, Rs, Lb, Rb
    } aCases[] = {
        {4, 1, {L, R}},                                                         // stereo: nothing to spread
        {3, 1, {g.fFront * L, g.fFront * R, g.fSurround * L, g.fSurround * R}}, // quad: L R Ls Rs
        {6,
         1,
         {g.fFrontWithCentre * L, g.fFrontWithCentre * R, g.fCentre * (L + R), 0, g.fSurround * L,
          g.fSurround * R}},
        {6, 0, {L, R, 0, 0, 0, 0}}, // switch off: surround, centre and LFE silent
        {7,
         1,
         {g.fFrontWithCentre * L, g.fFrontWithCentre * R, g.fCentre * (L + R), 0, g.fSurround71 * L,
          g.fSurround71 * R, g.fSurround71 * L, g.fSurround71 * R}},
    };
    for (const Case& c : aCases)
    {
        m_pEngine->SetDual2D(c.ulDual2D);
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        const float afLevels[8] = {L, R, 0, 0, 0, 0, 0, 0};
        CTestSource source(afLevels);
        ASSERT_EQ(m_pImpl->Link(m_pImpl->StereoBus(), &source, 48000, 0, 0), S_OK);
        Pass();
        const SHORT* ps = m_Host.m_pOutput->Samples16();
        size_t n = c.device.size();
        for (size_t ch = 0; ch < n; ch++)
        {
            EXPECT_NEAR(ps[n * 100 + ch], Q(c.device[ch]), 1) << "code " << c.ulCode << " channel " << ch;
        }
        m_pEngine->Stop();
    }
}

namespace
{
// Matrix decoders and upmixers made by the upmix sources, with what they were told.
struct CFakeDecoder final : IMatrixDecoderUnit
{
    ULONG Init(ULONG ulLayout, ULONG ulChannelCode, ULONG ulSecondary, ULONG, ULONG ulRate) override
    {
        aulInit = {ulLayout, ulChannelCode, ulSecondary, ulRate};
        ulSecondaryFlag = ulSecondary;
        return s_ulInitResult;
    }
    void SetEnable(ULONG v) override { Log("E", v); }
    void SetMode(ULONG v) override { Log("M", v); }
    void SetControlA(ULONG v) override { Log("A", v); }
    void SetControlB(ULONG v) override { Log("B", v); }
    void SetControlFlag(ULONG v) override { Log("F", v); }
    void SetHostFlag(ULONG v) override { Log("H", v); }
    // Primary: plane k = 100 (k + 1), LFE 0. Secondary: sides 11 and 22, backs += 33 and 44.
    ULONG Process(const float* pIn0, const float* pIn1, float* const* pp, ULONG n, ULONG ulSecondary) override
    {
        ulProcessed++;
        pLastIn0 = pIn0;
        pLastIn1 = pIn1;
        for (ULONG i = 0; i < n; i++)
        {
            if (ulSecondary)
            {
                pp[2][i] = 11;
                pp[3][i] = 22;
                pp[6][i] += 33;
                pp[7][i] += 44;
            }
            else
            {
                for (ULONG k = 0; k < 8; k++)
                {
                    pp[k][i] = k == 5 ? 0.0f : 100.0f * static_cast<float>(k + 1);
                }
            }
        }
        return 1;
    }
    void Destroy() override
    {
        s_Live.erase(std::find(s_Live.begin(), s_Live.end(), this));
        delete this;
    }
    void Log(const char* psz, ULONG v) { calls.push_back(psz + std::to_string(v)); }

    std::vector<ULONG> aulInit;
    ULONG ulSecondaryFlag = 0;
    std::vector<std::string> calls;
    ULONG ulProcessed = 0;
    const float* pLastIn0 = nullptr;
    const float* pLastIn1 = nullptr;

    static IMatrixDecoderUnit* Create(CSoundEngine*)
    {
        CFakeDecoder* p = new CFakeDecoder();
        s_Live.push_back(p);
        return p;
    }
    static CFakeDecoder* Find(ULONG ulSecondary)
    {
        for (CFakeDecoder* p : s_Live)
        {
            if (p->ulSecondaryFlag == ulSecondary)
            {
                return p;
            }
        }
        return nullptr;
    }
    static inline std::vector<CFakeDecoder*> s_Live;
    static inline ULONG s_ulInitResult = 1;
};

struct CFakeUpmixer final : IUpmixerUnit
{
    void SetType(ULONG v) override { calls.push_back("T" + std::to_string(v)); }
    void SetLevel(float f) override { calls.push_back("L" + std::to_string(f)); }
    void SetPreset(ULONG v) override { calls.push_back("P" + std::to_string(v)); }
    // The layout's planes: L, R, Ls, Rs, C = 1..5 thousand (6 and 7 on mode 7).
    void Process(const float* const*, float* const* pp) override
    {
        ulProcessed++;
        for (ULONG i = 0; i < 128; i++)
        {
            for (ULONG k : {0u, 1u, 2u, 3u, 4u})
            {
                pp[k][i] = 1000.0f * static_cast<float>(k + 1);
            }
        }
    }
    void Destroy() override
    {
        s_pLive = nullptr;
        delete this;
    }
    static IUpmixerUnit* Create(CSoundEngine*, ULONG ulMode, ULONG ulRate)
    {
        s_pLive = new CFakeUpmixer();
        s_pLive->ulMode = ulMode;
        s_pLive->ulRate = ulRate;
        return s_pLive;
    }
    std::vector<std::string> calls;
    ULONG ulMode = 0, ulRate = 0, ulProcessed = 0;
    static inline CFakeUpmixer* s_pLive = nullptr;
};

const UpmixEffectFactories kFakeUnits = {CFakeDecoder::Create, CFakeUpmixer::Create};
const UpmixEffectFactories kNoUnits = {nullptr, nullptr};

class UpmixUnitsTest : public EngineTest
{
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CFakeDecoder::s_ulInitResult = 1;
        SetUpmixEffectFactories(&kFakeUnits);
    }
    void TearDown() override
    {
        SetUpmixEffectFactories(nullptr);
        EXPECT_TRUE(CFakeDecoder::s_Live.empty());
        EXPECT_EQ(CFakeUpmixer::s_pLive, nullptr);
        EngineTest::TearDown();
    }
    CEngineSettings* Settings() { return m_pImpl->Settings(); }
    void SetMatrix(MatrixDecoderParams m) { Settings()->SetMatrixParams(&m); }
    // The first frames of every pass carry the guard: look one frame in.
    static float At(CUpmixSource* p, ULONG ulPlane) { return p->Plane(ulPlane)[1]; }
};
} // namespace

TEST_F(UpmixUnitsTest, DecodersAreMadeAndConfiguredPerBusAndFreedWithTheirBlock)
{
    using Calls = std::vector<std::string>;
    struct Case
    {
        ULONG ulEngineChannels, ulCode;
        MatrixDecoderParams params;
        std::vector<ULONG> stereoInit; // layout, channel code, secondary flag, rate
        Calls stereo;
        std::vector<ULONG> secondInit; // empty: no second-bus decoder
        Calls second;
    } aCases[] = {
        // Mode 2 reaches the stereo-bus decoder as given, the second-bus decoder as A = B = 3.
        {8,
         7,
         {1, 2, 7, 3, 1},
         {7, 9, 0, 48000},
         {"E1", "M2", "B3", "A7", "F1", "H0"},
         {7, 6, 1, 48000},
         {"E1", "M2", "B3", "A3", "F0", "H1"}},
        // Other modes: B = 0, A = 3, flag 0.
        {8,
         7,
         {1, 3, 12, 5, 1},
         {7, 9, 0, 48000},
         {"E1", "M3", "B0", "A3", "F0", "H0"},
         {7, 6, 1, 48000},
         {"E1", "M3", "B0", "A3", "F0", "H1"}},
        // Six engine channels: channel code 7 and no multichannel bus; 8 channels on 5.1: no second decoder.
        {6, 6, {1, 2, 7, 3, 0}, {6, 7, 0, 48000}, {"E1", "M2", "B3", "A7", "F0", "H0"}, {}, {}},
        {8, 6, {1, 2, 7, 3, 0}, {6, 9, 0, 48000}, {"E1", "M2", "B3", "A7", "F0", "H0"}, {}, {}},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.ulEngineChannels << " channels, code " << c.ulCode << ", mode " << c.params.Mode);
        ASSERT_EQ(m_pEngine->SetMaxChannels(c.ulEngineChannels), S_OK);
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        SetMatrix(c.params);
        Pass();
        CFakeDecoder* pStereo = CFakeDecoder::Find(0);
        CFakeDecoder* pSecond = CFakeDecoder::Find(1);
        ASSERT_NE(pStereo, nullptr);
        EXPECT_EQ(pStereo->aulInit, c.stereoInit);
        EXPECT_EQ(pStereo->calls, c.stereo);
        ASSERT_EQ(pSecond != nullptr, !c.secondInit.empty());
        if (pSecond)
        {
            EXPECT_EQ(pSecond->aulInit, c.secondInit);
            EXPECT_EQ(pSecond->calls, c.second);
        }
        // A change reaches the decoders that exist; enable 0 frees them.
        MatrixDecoderParams mode3 = c.params;
        mode3.Mode = 3;
        SetMatrix(mode3);
        m_Host.m_pOutput->Drain();
        Pass();
        EXPECT_EQ(pStereo->calls.size(), 12u);
        SetMatrix({0, 2, 7, 3, 0});
        m_Host.m_pOutput->Drain();
        Pass();
        EXPECT_TRUE(CFakeDecoder::s_Live.empty());
        m_pEngine->Stop();
    }
}

TEST_F(UpmixUnitsTest, WithoutADecoderTheMatrixBlockFallsThroughToTheSpread)
{
    // Quad output of an eight-channel engine, matrix on: without a decoder (none built in, or its Init
    // fails) the stereo bus spreads by the 7.1 rule; with the Dual2D switch off it stays stereo.
    const float L = 1000, R = -500;
    CUpmixSource::DUAL2D_GAINS g = CUpmixSource::Dual2DGains({1, 7, 3});
    for (int iVariant = 0; iVariant < 3; iVariant++)
    {
        SCOPED_TRACE(iVariant);
        SetUpmixEffectFactories(iVariant == 0 ? &kNoUnits : &kFakeUnits);
        CFakeDecoder::s_ulInitResult = iVariant == 1 ? 0 : 1;
        m_pEngine->SetDual2D(iVariant == 2 ? 0 : 1);
        ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_QUAD), S_OK);
        SetMatrix({1, 2, 7, 3, 0});
        const float afLevels[8] = {L, R, 0, 0, 0, 0, 0, 0};
        CTestSource source(afLevels);
        ASSERT_EQ(m_pImpl->Link(m_pImpl->StereoBus(), &source, 48000, 0, 0), S_OK);
        Pass();
        CUpmixSource* p = m_pImpl->StereoUpmix();
        if (iVariant == 2)
        {
            // The fake decoder exists and is active: it decodes.
            EXPECT_EQ(At(p, 4), 500.0f);
        }
        else
        {
            EXPECT_EQ(p->MatrixDecoder(), nullptr);
            EXPECT_FLOAT_EQ(At(p, 0), g.fFrontWithCentre * L);
            EXPECT_FLOAT_EQ(At(p, 2), g.fSurround71 * L);
            EXPECT_FLOAT_EQ(At(p, 4), g.fCentre * (L + R));
            EXPECT_FLOAT_EQ(At(p, 6), g.fSurround71 * L);
            EXPECT_FLOAT_EQ(At(p, 7), g.fSurround71 * R);
        }
        m_pEngine->Stop();
        SetMatrix({0, 2, 7, 3, 0});
    }
}

TEST_F(UpmixUnitsTest, StereoBusBlockByDecoderUpmixerAndSwitches)
{
    const float L = 1000, R = -500;
    struct Case
    {
        const char* pszName;
        ULONG ulCode;
        ULONG ulDownmix, ulDolby, ulDual2D, ulMatrix, ulUpmix;
        std::vector<float> planes; // engine order L, R, Ls, Rs, C, LFE, Lb, Rb at frame 1
    } aCases[] = {
        {"decoder", 7, 0, 0, 1, 1, 1, {100, 200, 300, 400, 500, 0, 700, 800}},
        // 5.1 fold-down behind the decoder: backs cleared, sides compensated with the Dolby downmix.
        {"decoder, fold-down", 6, 1, 0, 1, 1, 0, {100, 200, 300, 400, 500, 0, 0, 0}},
        {"decoder, Dolby fold-down",
         6,
         1,
         1,
         1,
         1,
         0,
         {100, 200, 300 * 2.3584907f, 400 * 2.3584907f, 500, 0, 0, 0}},
        {"upmixer", 7, 0, 0, 1, 0, 1, {1000, 2000, 3000, 4000, 5000, 0, 0, 0}},
        {"switch off", 6, 0, 0, 0, 0, 0, {L, R, 0, 0, 0, 0, 0, 0}},
        // Stereo fold-down with the Dolby downmix: the splitter's 0.376 undone.
        {"Dolby stereo", 4, 1, 1, 0, 0, 0, {L * 2.6595745f, R * 2.6595745f, 0, 0, 0, 0, 0, 0}},
        {"stereo fold-down", 4, 1, 0, 0, 0, 0, {L, R, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        m_pEngine->SetDual2D(c.ulDual2D);
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        Settings()->m_ulDownmixFlags = c.ulDownmix;
        Settings()->m_ulDolbyDownmix = c.ulDolby;
        SetMatrix({c.ulMatrix, 2, 7, 3, 0});
        UpmixerParams upmix = {c.ulUpmix, 2, 0.25f, 3};
        Settings()->SetUpmixParams(&upmix);
        const float afLevels[8] = {L, R, 0, 0, 0, 0, 0, 0};
        CTestSource source(afLevels);
        ASSERT_EQ(m_pImpl->Link(m_pImpl->StereoBus(), &source, 48000, 0, 0), S_OK);
        Pass();
        CUpmixSource* p = m_pImpl->StereoUpmix();
        for (ULONG k = 0; k < 8; k++)
        {
            EXPECT_FLOAT_EQ(At(p, k), c.planes[k]) << "plane " << k;
            EXPECT_EQ(p->GroupPresent(k / 2), 1u);
        }
        // Every plane of the layout carries the guard in its first sample; silent planes the guard alone.
        EXPECT_GT(p->Plane(5)[0], 0.0f);
        EXPECT_LT(p->Plane(5)[0], 1e-11f);
        if (!c.ulMatrix && !c.ulUpmix)
        {
            for (ULONG k = 2; k < 8; k++)
            {
                EXPECT_EQ(p->Plane(k)[0], kUpmixGuard) << "plane " << k;
            }
        }
        if (c.ulUpmix)
        {
            ASSERT_NE(CFakeUpmixer::s_pLive, nullptr);
            EXPECT_EQ(CFakeUpmixer::s_pLive->ulMode, 7u);
            EXPECT_EQ(CFakeUpmixer::s_pLive->calls, (std::vector<std::string>{"T2", "L0.250000", "P3"}));
            EXPECT_EQ(CFakeUpmixer::s_pLive->ulProcessed > 0, !c.ulMatrix) << "the decoder comes first";
        }
        if (c.ulMatrix)
        {
            CFakeDecoder* pDecoder = CFakeDecoder::Find(0);
            ASSERT_NE(pDecoder, nullptr);
            EXPECT_EQ(pDecoder->pLastIn0, p->Plane(0));
            EXPECT_EQ(pDecoder->pLastIn1, p->Plane(1));
        }
        m_pEngine->Stop();
        SetMatrix({0, 2, 7, 3, 0});
        upmix.Enable = 0;
        Settings()->SetUpmixParams(&upmix);
        Settings()->m_ulDownmixFlags = 0;
        Settings()->m_ulDolbyDownmix = 0;
    }
}

TEST_F(UpmixUnitsTest, MultichannelBusSidesBacksAndTheDelayedDecoderOutput)
{
    const float afLevels[8] = {1000, -1000, 2000, -2000, 3000, -3000, 400, -400}; // L R Ls Rs C LFE Lb Rb
    const float k = kUpmixBehindDecoder;
    struct Case
    {
        const char* pszName;
        ULONG ulCode, ulDownmix, ulDolby, ulDual2D, ulMatrix;
        std::vector<float> planes;
    } aCases[] = {
        {"7.1 Dual2D: sides into backs",
         7,
         0,
         0,
         1,
         0,
         {1000, -1000, 2000, -2000, 3000, -3000, 400 + 0.7079f * 2000, -400 - 0.7079f * 2000}},
        {"7.1 switch off", 7, 0, 0, 0, 0, {1000, -1000, 2000, -2000, 3000, -3000, 400, -400}},
        {"5.1 Dolby fold-down",
         6,
         1,
         1,
         0,
         0,
         {1000, -1000, 2000 * 2.3584907f, -2000 * 2.3584907f, 3000, -3000, 400, -400}},
        {"5.1 fold-down", 6, 1, 0, 0, 0, {1000, -1000, 2000, -2000, 3000, -3000, 400, -400}},
        // Behind the 7.1 decoder: groups but C/LFE at 0.708, then the surround pair decoded.
        {"7.1 decoder",
         7,
         0,
         0,
         1,
         1,
         {1000 * k, -1000 * k, 11, 22, 3000, -3000, 400 * k + 33, -400 * k + 44}},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        m_pEngine->SetDual2D(c.ulDual2D);
        m_Host.m_ulRingFrames = 4096;
        ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
        Settings()->m_ulDownmixFlags = c.ulDownmix;
        Settings()->m_ulDolbyDownmix = c.ulDolby;
        SetMatrix({c.ulMatrix, 2, 7, 3, 0});
        CTestSource source(afLevels);
        ASSERT_EQ(m_pImpl->Link(m_pImpl->MultichannelBus(), &source, 48000, 0, 0), S_OK);
        Pass();
        CUpmixSource* p = m_pImpl->MultichannelUpmix();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->HistoryFrames(), c.ulCode == 7 ? 240u : 0u);
        for (ULONG ch = 0; ch < 8; ch++)
        {
            EXPECT_NEAR(At(p, ch), c.planes[ch], 1e-3) << "plane " << ch;
        }
        if (c.ulMatrix)
        {
            // The decoded planes reach the output 5 ms (240 frames) late: the centre starts at frame 240.
            ASSERT_EQ(m_Host.m_pOutput->m_Format.nChannels, 8);
            const SHORT* ps = m_Host.m_pOutput->Samples16();
            EXPECT_EQ(ps[239 * 8 + 2], 0);
            EXPECT_EQ(ps[240 * 8 + 2], 3000);
            EXPECT_EQ(ps[240 * 8 + 4], 11); // Ls from the decoder
        }
        m_pEngine->Stop();
        SetMatrix({0, 2, 7, 3, 0});
        Settings()->m_ulDownmixFlags = 0;
        Settings()->m_ulDolbyDownmix = 0;
    }
}
