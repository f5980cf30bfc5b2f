// The channel splitter: its 16-bit scaling, the reads of its two voices under the fold-down and matrix
// settings, the 5 ms delay, the voices it takes, and a multichannel buffer through the split voice chain.
#include <cmath>
#include <vector>

#include "../engine_core/engine_fixture.h"
#include "ChannelSplitSource.h"
#include "PcmFetch.h"
#include "../support/client_node_double.h"
#include "../support/pcm_format.h"

namespace
{
// The sound buffer's node as the splitter sees it: plane c of every block holds value(c, frame).
class CPlaneClient : public CTestClientNode
{
  public:
    explicit CPlaneClient(ULONG ulBytes) : m_ulBytes(ulBytes) {}
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID pDestination, ULONG n) override
    {
        PCM_PLANES* p = static_cast<PCM_PLANES*>(pDestination);
        for (ULONG c = 0; c < PCM_MAX_PLANES; c++)
        {
            for (ULONG i = 0; p->apPlanes[c] && i < n; i++)
            {
                LONG v = Value(c, m_ulFrame + i);
                if (m_ulBytes == 2)
                {
                    static_cast<SHORT*>(p->apPlanes[c])[i] = static_cast<SHORT>(v);
                }
                else
                {
                    static_cast<float*>(p->apPlanes[c])[i] = static_cast<float>(v);
                }
            }
        }
        m_ulFrame += n;
        m_ulPulls++;
        return STATUS_SUCCESS;
    }
    // Constant levels per channel, or (ramp) the frame number plus one on channels 2 and up.
    LONG Value(ULONG c, ULONG ulFrame) const
    {
        if (m_bRamp && c >= 2)
        {
            return static_cast<LONG>(ulFrame + 1);
        }
        return m_alLevels[c];
    }

    LONG m_alLevels[8] = {-32768, 32767, 1000, -1000, 3001, -2999, 7, -7};
    bool m_bRamp = false;
    ULONG m_ulBytes;
    ULONG m_ulFrame = 0;
    ULONG m_ulPulls = 0;
};

// A voice as the splitter sees it: counts what is forwarded.
class CCountingVoice : public ISoundBuffer
{
  public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_ISoundBuffer) || IsEqualGUID(riid, IID_IAudioStream) ||
            IsEqualGUID(riid, IID_IUnknown))
        {
            *ppv = static_cast<ISoundBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_lRefs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_lRefs); }
    NTSTATUS STDMETHODCALLTYPE Start() override { return Count("Start"); }
    NTSTATUS STDMETHODCALLTYPE Stop() override { return Count("Stop"); }
    NTSTATUS STDMETHODCALLTYPE Transfer() override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return Count("SetVolume"); }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Hold() override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 1; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(LONG lIndex, ULONG) override
    {
        m_Channels.push_back(lIndex);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Restore(ULONG) override { return E_NOTIMPL; }

    NTSTATUS Count(const char* psz)
    {
        m_Calls.push_back(psz);
        return STATUS_SUCCESS;
    }
    std::vector<std::string> m_Calls;
    std::vector<LONG> m_Channels;
    LONG m_lRefs = 1;
};

class ChannelSplitTest : public EngineTest
{
  protected:
    CEngineSettings* Settings() { return m_pImpl->Settings(); }

    // A splitter over the client with 16- or 32-bit planes; the caller releases it.
    CChannelSplitSource* Make(CPlaneClient& client, ULONG ulBits, ULONG ulCode, ULONG ulChannels = 8)
    {
        CChannelSplitSource* p = new CChannelSplitSource(Settings());
        p->NonDelegatingAddRef();
        EXPECT_EQ(p->Init(&client, 48000, 8, ulBits, ulCode, ulChannels), 1u);
        Settings()->m_ulSpeakerCode = ulCode;
        return p;
    }
    static void Free(CChannelSplitSource* p, CPlaneClient& client)
    {
        client.SetSink(nullptr);
        EXPECT_EQ(p->NonDelegatingRelease(), 0u);
    }
};

// One block through both reads: the stereo voice's planes and the multichannel voice's planes.
struct SplitBlock
{
    std::vector<SHORT> mid, left, right;
    std::vector<std::vector<SHORT>> planes;
};

SplitBlock ReadBlock(CChannelSplitSource* p, ULONG n)
{
    SplitBlock b;
    b.mid.assign(n, 99);
    b.left.assign(n, 0);
    b.right.assign(n, 0);
    b.planes.assign(p->Channels(), std::vector<SHORT>(n, 99));
    p->PullStereo(reinterpret_cast<float*>(b.mid.data()), reinterpret_cast<float*>(b.left.data()),
                  reinterpret_cast<float*>(b.right.data()), n);
    PCM_PLANES planes = {};
    for (ULONG c = 0; c < p->Channels(); c++)
    {
        planes.apPlanes[c] = b.planes[c].data();
    }
    p->Pull(&planes, n);
    return b;
}
} // namespace

TEST(ChannelSplitScale, Q15RoundsHalfUpAndSaturates)
{
    struct Case
    {
        SHORT sIn;
        LONG lFactor;
        SHORT sOut;
    } aCases[] = {
        {1, 16384, 1},                                  // 0.5 rounds up
        {-1, 16384, 0},                                 // -0.5 rounds up too
        {3, 16384, 2},                                  // 1.5
        {1, 23197, 1},                                  // 0.708
        {-1, 23197, -1},                                // -0.708
        {32767, 12321, 12321},                          // 12320.6
        {-1000, 23197, -708},                           // -707.92
        {-3, 23197, -2},                                // -2.12
        {-32768, 9836, -9836},   {32767, 40000, 32767}, // past the range: saturated
        {-32768, 40000, -32768},
    };
    for (const Case& c : aCases)
    {
        EXPECT_EQ(CChannelSplitSource::ScaleQ15(c.sIn, c.lFactor), c.sOut) << c.sIn << " x " << c.lFactor;
    }
}

TEST_F(ChannelSplitTest, ReadsScaleByFoldDownAndMatrixSettings)
{
    // Client levels: L -32768, R 32767, Ls 1000, Rs -1000, C 3001, LFE -2999, Lb 7, Rb -7.
    auto Q = [](LONG v, LONG k) { return static_cast<LONG>(CChannelSplitSource::ScaleQ15(SHORT(v), k)); };
    struct Case
    {
        const char* pszName;
        ULONG ulCode;
        ULONG ulDownmix;
        ULONG ulDual2D;
        ULONG ulMatrix;
        ULONG ulVirtualSpeaker;
        std::vector<LONG> front;  // L, R from the stereo voice
        std::vector<LONG> others; // planes 2-7 from the multichannel voice (steady state)
    } aCases[] = {
        {"plain", 6, 0, 1, 0, 0, {-32768, 32767}, {1000, -1000, 3001, -2999, 7, -7}},
        {"stereo fold-down", 4, 1, 0, 0, 0, {-12321, 12321}, {1000, -1000, 3001, -2999, 7, -7}},
        {"headphone fold-down", 1, 1, 0, 0, 0, {-12321, 12321}, {1000, -1000, 3001, -2999, 7, -7}},
        // The Dual2D spread, a virtualiser or the matrix decoder take the front pair as it is.
        {"fold-down with Dual2D", 4, 1, 1, 0, 0, {-32768, 32767}, {1000, -1000, 3001, -2999, 7, -7}},
        // With the virtual speaker the stereo output folds down like a surround one: side pair at 0.424.
        {"fold-down with virtual speaker", 4, 1, 0, 0, 1, {-32768, 32767}, {424, -424, 3001, -2999, 7, -7}},
        // 5.1 fold-down: the side pair at 0.424.
        {"5.1 fold-down",
         6,
         1,
         1,
         0,
         0,
         {-32768, 32767},
         {Q(1000, 13894), Q(-1000, 13894), 3001, -2999, 7, -7}},
        // Behind the matrix decoder: 0.708, the side pair at 0.300 while folding down.
        {"matrix",
         6,
         0,
         1,
         1,
         0,
         {-32768, 32767},
         {Q(1000, 23197), Q(-1000, 23197), Q(3001, 23197), Q(-2999, 23197), Q(7, 23197), Q(-7, 23197)}},
        {"matrix with fold-down",
         6,
         1,
         1,
         1,
         0,
         {-32768, 32767},
         {Q(1000, 9836), Q(-1000, 9836), Q(3001, 23197), Q(-2999, 23197), Q(7, 23197), Q(-7, 23197)}},
        // 7.1 decodes its surround pair on the multichannel bus: nothing scaled here.
        {"matrix on 7.1", 7, 1, 1, 1, 0, {-32768, 32767}, {1000, -1000, 3001, -2999, 7, -7}},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        CPlaneClient client(2);
        CChannelSplitSource* p = Make(client, 16, c.ulCode);
        Settings()->m_ulDownmixFlags = c.ulDownmix;
        Dual2DParams dual = {c.ulDual2D, 7, 3};
        Settings()->SetDual2D(&dual);
        MatrixDecoderParams matrix = {c.ulMatrix, 2, 7, 3, 0};
        Settings()->SetMatrixParams(&matrix);
        Settings()->SetVirtualSpeakerEnable(c.ulVirtualSpeaker);
        // Two blocks: the second is past the 5 ms delay.
        ReadBlock(p, 256);
        SplitBlock b = ReadBlock(p, 256);
        EXPECT_EQ(client.m_ulPulls, 2u) << "the stereo voice's read pulls the client, the other does not";
        for (ULONG i : {0u, 255u})
        {
            EXPECT_EQ(b.mid[i], 0);
            EXPECT_EQ(b.left[i], c.front[0]) << i;
            EXPECT_EQ(b.right[i], c.front[1]) << i;
            EXPECT_EQ(b.planes[0][i], 0) << "the front pair plays through the stereo voice only";
            EXPECT_EQ(b.planes[1][i], 0);
            for (ULONG ch = 2; ch < 8; ch++)
            {
                EXPECT_EQ(b.planes[ch][i], c.others[ch - 2]) << "channel " << ch << " frame " << i;
            }
        }
        Free(p, client);
    }
}

TEST_F(ChannelSplitTest, BehindTheDecoderTheOtherChannelsCome5msLateAndEachBlockOnce)
{
    for (ULONG ulMatrix : {0u, 1u})
    {
        SCOPED_TRACE(ulMatrix);
        CPlaneClient client(4);
        client.m_bRamp = true;
        CChannelSplitSource* p = Make(client, 32, SPEAKER_CODE_5POINT1, 6);
        ASSERT_EQ(p->HistoryFrames(), 240u);
        MatrixDecoderParams matrix = {ulMatrix, 2, 7, 3, 0};
        Settings()->SetMatrixParams(&matrix);
        const ULONG d = ulMatrix ? 240 : 0;
        const float k = ulMatrix ? kSplitMatrix : 1.0f;
        std::vector<float> mid(256), l(256), r(256), plane(256);
        PCM_PLANES planes = {};
        std::vector<std::vector<float>> out(6, std::vector<float>(256));
        for (ULONG c = 0; c < 6; c++)
        {
            planes.apPlanes[c] = out[c].data();
        }
        // Blocks of 256, 100 and 256 frames: the history follows whatever was pulled.
        ULONG ulStart = 0;
        for (ULONG n : {256u, 100u, 256u})
        {
            p->PullStereo(mid.data(), l.data(), r.data(), n);
            p->Pull(&planes, n);
            for (ULONG i = 0; i < n; i++)
            {
                LONG lFrame = static_cast<LONG>(ulStart + i) - static_cast<LONG>(d);
                float fExpected = lFrame < 0 ? 0.0f : k * static_cast<float>(lFrame + 1);
                ASSERT_FLOAT_EQ(out[2][i], fExpected) << "frame " << ulStart + i;
                ASSERT_FLOAT_EQ(out[5][i], fExpected) << "frame " << ulStart + i;
            }
            // A second read of the same block gets silence, not the block again.
            p->Pull(&planes, n);
            EXPECT_EQ(out[2][n - 1], 0.0f);
            ulStart += n;
        }
        Free(p, client);
    }
}

TEST_F(ChannelSplitTest, TwoVoicesGetTheForwardedCallsAndAThirdIsRefused)
{
    CPlaneClient client(2);
    CChannelSplitSource* p = Make(client, 16, SPEAKER_CODE_5POINT1);
    EXPECT_EQ(client.m_pSink, static_cast<IAudioStream*>(static_cast<ISoundBuffer*>(p)));
    CCountingVoice multi, stereo, third;
    ASSERT_EQ(p->SetSink(&multi), STATUS_SUCCESS);
    ASSERT_EQ(p->SetSink(&stereo), STATUS_SUCCESS);
    EXPECT_EQ(p->SetSink(&third), DSERR_ALLOCATED);
    EXPECT_EQ(third.m_lRefs, 1);
    EXPECT_EQ(p->Voice(SPLIT_VOICE_MULTICHANNEL), &multi);
    EXPECT_EQ(p->Voice(SPLIT_VOICE_STEREO), &stereo);

    const ULONG aulLevels[2] = {0x8000, 0x8000};
    p->Start();
    p->SetVolume(aulLevels);
    p->Stop();
    for (CCountingVoice* v : {&multi, &stereo})
    {
        EXPECT_EQ(v->m_Calls, (std::vector<std::string>{"Start", "SetVolume", "Stop"}));
    }
    for (LONG i : {-1, 0, 1, 2, 5})
    {
        p->SetChannelVolume(i, 0x4000);
    }
    EXPECT_EQ(multi.m_Channels, (std::vector<LONG>{-1, 0, 1, 2, 5}));
    EXPECT_EQ(stereo.m_Channels, (std::vector<LONG>{-1, 0, 1})) << "the stereo voice has the front pair only";

    // Null drops both voices.
    p->SetSink(nullptr);
    EXPECT_EQ(multi.m_lRefs, 1);
    EXPECT_EQ(stereo.m_lRefs, 1);
    Free(p, client);
}

TEST_F(ChannelSplitTest, InitTakes16Or32IntermediateBitsOnly)
{
    for (ULONG ulBits : {8u, 16u, 24u, 32u})
    {
        CPlaneClient client(2);
        CChannelSplitSource* p = new CChannelSplitSource(Settings());
        p->NonDelegatingAddRef();
        EXPECT_EQ(p->Init(&client, 48000, 8, ulBits, SPEAKER_CODE_5POINT1, 6),
                  ulBits == 16 || ulBits == 32 ? 1u : 0u)
            << ulBits;
        EXPECT_EQ(client.m_pSink != nullptr, ulBits == 16 || ulBits == 32);
        Free(p, client);
    }
    // Above 48 kHz the block grows with the rate; the history is 5 ms.
    CPlaneClient client(2);
    CChannelSplitSource* p = new CChannelSplitSource(Settings());
    p->NonDelegatingAddRef();
    ASSERT_EQ(p->Init(&client, 96000, 8, 16, SPEAKER_CODE_5POINT1, 6), 1u);
    EXPECT_EQ(p->BlockFrames(), 512u);
    EXPECT_EQ(p->HistoryFrames(), 480u);
    Free(p, client);
}

namespace
{
// A multichannel client: the same interleaved 16-bit frame (client order) over and over.
class CPcmClient : public CTestClientNode
{
  public:
    explicit CPcmClient(std::vector<SHORT> frame) : m_Frame(std::move(frame)) {}
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID pDestination, ULONG n) override
    {
        PUCHAR pb = static_cast<PUCHAR>(pDestination);
        for (ULONG i = 0; i < n; i++)
        {
            for (SHORT v : m_Frame)
            {
                // 24-bit samples carry the value in their upper 16 bits.
                LONG l = m_ulBytes == 3 ? static_cast<LONG>(v) * 256 : v;
                for (ULONG b = 0; b < m_ulBytes; b++)
                {
                    *pb++ = static_cast<UCHAR>(static_cast<ULONG>(l) >> (8 * b));
                }
            }
        }
        return STATUS_SUCCESS;
    }
    std::vector<SHORT> m_Frame;
    ULONG m_ulBytes = 2;
};

} // namespace

// The engine made again on a processor whose leaf 1 reports the given features (0: the host's own).
class ChannelSplitPathTest : public ChannelSplitTest
{
  protected:
    void TearDown() override
    {
        KsimClearCpuidOverrides();
        ChannelSplitTest::TearDown();
    }
    void RemakeEngine(unsigned int uFeatures)
    {
        if (uFeatures)
        {
            const int vendor[4] = {1, 0x756E6547, 0x6C65746E, 0x49656E69}; // "GenuineIntel"
            const int leaf1[4] = {0x683, 0, 0, static_cast<int>(uFeatures)};
            KsimSetCpuidOverride(0, vendor);
            KsimSetCpuidOverride(1, leaf1);
        }
        else
        {
            KsimClearCpuidOverrides();
        }
        ASSERT_EQ(m_pEngine->Release(), 0u);
        ASSERT_EQ(CreateSoundEngine(&m_pEngine, &m_Host, nullptr), S_OK);
        m_pImpl = static_cast<CSoundEngine*>(m_pEngine);
        m_pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    }
};

TEST_F(ChannelSplitPathTest, MultichannelBufferPlaysItsFrontPairThroughTheStereoBus)
{
    struct Case
    {
        ULONG ulEngineChannels;
        ULONG ulCode;
        ULONG ulDual2D;
        std::vector<SHORT>
            client; // client order: L, R, C, LFE, Ls, Rs (six), L, R, C, LFE, Lb, Rb, Ls, Rs (eight)
        std::vector<SHORT> device; // the output frame: L, R, C, LFE, Ls, Rs (, Lb, Rb)
        USHORT usBits = 16;
    } aCases[] = {
        // Dual2D off: every channel arrives once, unchanged (main bus below seven engine channels, else the
        // multichannel bus).
        {6, 6, 0, {1000, -2000, 3000, -4000, 5000, -6000}, {1000, -2000, 3000, -4000, 5000, -6000}},
        {8, 6, 0, {1000, -2000, 3000, -4000, 5000, -6000}, {1000, -2000, 3000, -4000, 5000, -6000}},
        {8,
         7,
         0,
         {1000, -2000, 3000, -4000, 5000, -6000, 700, -800},
         {1000, -2000, 3000, -4000, 700, -800, 5000, -6000}},
        // 24-bit clients split with float planes on every path.
        {8, 6, 0, {1000, -2000, 3000, -4000, 5000, -6000}, {1000, -2000, 3000, -4000, 5000, -6000}, 24},
        // Dual2D on: the front pair alone is spread by the stereo bus's source (front 0.5976, centre 0.5345,
        // surround 0.7071), so it went through the stereo bus and nowhere else.
        {6, 6, 1, {1000, 0, 0, 0, 0, 0}, {598, 0, 535, 0, 707, 0}},
        {8, 6, 1, {1000, 0, 0, 0, 0, 0}, {598, 0, 535, 0, 707, 0}},
    };
    const struct
    {
        const char* pszName;
        unsigned int uFeatures;
    } aPaths[] = {{"host", 0}, {"integer", (1u << 0) | (1u << 23)}, {"float", 1u << 0}};
    for (const auto& path : aPaths)
    {
        RemakeEngine(path.uFeatures);
        if (path.uFeatures)
        {
            ASSERT_EQ(m_pImpl->FloatPath(), (path.uFeatures & (1u << 23)) ? 0u : 1u);
        }
        for (const Case& c : aCases)
        {
            SCOPED_TRACE(testing::Message()
                         << path.pszName << " path, " << c.ulEngineChannels << " engine channels, code "
                         << c.ulCode << ", Dual2D " << c.ulDual2D << ", " << c.usBits << " bits");
            ASSERT_EQ(m_pEngine->SetMaxChannels(c.ulEngineChannels), S_OK);
            m_pEngine->SetDual2D(c.ulDual2D);
            ASSERT_EQ(m_pEngine->Start(48000, c.ulCode), S_OK);
            m_pImpl->SetStreamState(1); // voices at full scale
            ASSERT_EQ(m_pImpl->MultichannelBus() != nullptr, c.ulEngineChannels > 6);
            CPcmClient client(c.client);
            client.m_ulBytes = c.usBits / 8;
            WAVEFORMATEX format = PcmFormat(48000, static_cast<USHORT>(c.client.size()), c.usBits);
            ISoundBuffer* pBuffer = nullptr;
            ASSERT_EQ(m_pEngine->CreateMultichannelBuffer(&pBuffer, &client, &format, nullptr), S_OK);
            ASSERT_EQ(pBuffer->Start(), S_OK);
            EXPECT_EQ(m_pImpl->VoicesUsed(0), 1u) << "one voice for the split chain";
            // Blocks later (past the voices' start), one frame in the device order.
            Pass();
            m_Host.m_pOutput->Drain();
            ULONG ulStart = m_Host.m_pOutput->m_ulWrite;
            Pass();
            ULONG n = m_Host.m_pOutput->m_ulFrameBytes / 2;
            ASSERT_EQ(n, c.device.size());
            const SHORT* ps = m_Host.m_pOutput->Samples16() + ulStart / 2 + 64 * n;
            for (ULONG ch = 0; ch < n; ch++)
            {
                EXPECT_NEAR(ps[ch], c.device[ch], 1) << "channel " << ch;
            }
            pBuffer->Stop();
            pBuffer->Release();
            client.SetSink(nullptr); // the client held the buffer
            EXPECT_EQ(m_pImpl->VoicesUsed(0), 0u);
            m_pEngine->Stop();
        }
    }
}

TEST_F(ChannelSplitPathTest, ASpeakerChangeRebuildsTheSplitChainOfAPlayingBuffer)
{
    m_pEngine->SetDual2D(0);
    ASSERT_EQ(m_pEngine->Start(48000, SPEAKER_CODE_7POINT1), S_OK);
    m_pImpl->SetStreamState(1); // voices at full scale
    CPcmClient client({1000, -2000, 3000, -4000, 5000, -6000});
    WAVEFORMATEX format = PcmFormat(48000, 6, 16);
    ISoundBuffer* pBuffer = nullptr;
    ASSERT_EQ(m_pEngine->CreateMultichannelBuffer(&pBuffer, &client, &format, nullptr), S_OK);
    ASSERT_EQ(pBuffer->Start(), S_OK);
    for (ULONG ulCode : {SPEAKER_CODE_5POINT1, SPEAKER_CODE_7POINT1, SPEAKER_CODE_5POINT1})
    {
        SCOPED_TRACE(ulCode);
        // The graph goes down and up again; the playing buffer gets a new split chain in the new graph.
        ASSERT_EQ(m_pEngine->SetSpeakerConfig(ulCode), S_OK);
        EXPECT_EQ(m_pImpl->VoicesUsed(0), 1u);
        Pass();
        m_Host.m_pOutput->Drain();
        ULONG ulStart = m_Host.m_pOutput->m_ulWrite;
        Pass();
        ULONG n = m_Host.m_pOutput->m_ulFrameBytes / 2;
        const SHORT* ps = m_Host.m_pOutput->Samples16() + ulStart / 2 + 64 * n;
        // Device order L, R, C, LFE, Ls, Rs: each channel once.
        std::vector<SHORT> expected = {1000, -2000, 3000, -4000, 5000, -6000};
        for (ULONG ch = 0; ch < 6; ch++)
        {
            EXPECT_NEAR(ps[ch], expected[ch], 1) << "channel " << ch;
        }
    }
    pBuffer->Release();
    client.SetSink(nullptr);
    m_pEngine->Stop();
}
