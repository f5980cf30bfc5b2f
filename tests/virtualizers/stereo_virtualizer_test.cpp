// Stereo virtualiser and its filter-table file: the writer and loader round trip, malformed files refused
// whole (the engine still starts), the convolution against SciPy's, and the room selection, matrix-only
// rooms, the headphone LFE and the boost.
#include <gtest/gtest.h>

#include <ksim.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../effects/oracle.h"
#include "../engine_core/engine_doubles.h"
#include "../support/oracle.h"
#include "EngineObject.h"
#include "EngineSettings.h"
#include "FilterTableWriter.h"
#include "SoundEngine.h"
#include "output/FilterTableLoader.h"
#include "output/StereoVirtualizer.h"

namespace
{
using filtertable::BlockSpec;
using Blocks = std::vector<std::vector<uint8_t>>;

// A kernel of n taps with one tap of `value` at `at`.
std::vector<int32_t> Delta(size_t n, size_t at, int32_t value)
{
    std::vector<int32_t> h(n, 0);
    h[at] = value;
    return h;
}

// Matrix-only block of a room and rate.
std::vector<uint8_t> MatrixBlock(uint8_t room, uint8_t rate, const int16_t (&m)[10])
{
    BlockSpec s;
    s.roomKey = room;
    s.rateCode = rate;
    for (int i = 0; i < 10; i++)
        s.matrix[i] = m[i];
    return filtertable::EncodeBlock(s);
}

// Block whose L input reaches the left ear and R the right ear through one tap at `tap` (e = 16: the
// integer 32768 is 1.0).
std::vector<uint8_t> TapBlock(uint8_t room, uint8_t rate, size_t tap)
{
    BlockSpec s;
    s.roomKey = room;
    s.rateCode = rate;
    s.scaleExponent = 16;
    s.widthMax = 17;
    s.direct[0][0] = Delta(1024, tap, 32768);
    s.direct[0][1] = std::vector<int32_t>(1024, 0);
    s.direct[2][0] = std::vector<int32_t>(1024, 0);
    s.direct[2][1] = Delta(1024, tap, 32768);
    return filtertable::EncodeBlock(s);
}

class FilterTableTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        char path[512];
        ASSERT_TRUE(KsimSandboxPath(u"\\SystemRoot\\System\\HviFltr.dll", path, sizeof(path)));
        m_path = path;
        std::system(("mkdir -p '" + m_path.substr(0, m_path.rfind('/')) + "'").c_str());
        m_pSettings = CEngineSettings::Create(nullptr);
        ASSERT_NE(m_pSettings, nullptr);
    }
    void TearDown() override
    {
        if (m_pVirtualizer)
            m_pVirtualizer->Destroy();
        delete m_pLoader;
        CEngineSettings::Destroy(m_pSettings);
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
    }
    void Install(const std::vector<uint8_t>& file) { ASSERT_TRUE(filtertable::WriteFile(m_path, file)); }
    void Install(const Blocks& blocks) { Install(filtertable::EncodeFile(blocks)); }
    // Loads the installed file and makes a virtualiser on it (room 1 at 48000 built).
    void Make()
    {
        m_pLoader = new CFilterTableLoader();
        ASSERT_EQ(m_pLoader->LoadFromFile("HviFltr.dll"), 1u);
        m_pVirtualizer = new CStereoVirtualizer(m_pLoader, nullptr, m_pSettings);
        ASSERT_EQ(m_pVirtualizer->CreateFft(), 1u);
        ASSERT_EQ(m_pVirtualizer->Init(), 1u);
    }
    // Runs calls of 128 frames over five inputs (L, C, R, Ls, Rs) and the LFE; returns left and right.
    std::vector<std::vector<double>> Run(const std::vector<std::vector<double>>& in,
                                         const std::vector<double>* lfe)
    {
        size_t frames = in[0].size();
        std::vector<std::vector<double>> out(2, std::vector<double>(frames));
        std::vector<float> data(8 * 128);
        float* pp[8];
        for (int i = 0; i < 8; i++)
            pp[i] = data.data() + 128 * i;
        const int plane[5] = {0, 4, 1, 2, 3}; // L C R Ls Rs in the engine's planes
        for (size_t f = 0; f < frames; f += 128)
        {
            for (int k = 0; k < 5; k++)
                for (int i = 0; i < 128; i++)
                    pp[plane[k]][i] = float(in[k][f + i]);
            for (int i = 0; i < 128; i++)
                pp[5][i] = lfe ? float((*lfe)[f + i]) : 0.0f;
            m_pVirtualizer->Process(pp, 128);
            for (int i = 0; i < 128; i++)
            {
                out[0][f + i] = pp[0][i];
                out[1][f + i] = pp[1][i];
            }
        }
        return out;
    }
    std::string m_path;
    CEngineSettings* m_pSettings = nullptr;
    CFilterTableLoader* m_pLoader = nullptr;
    CStereoVirtualizer* m_pVirtualizer = nullptr;
};

TEST_F(FilterTableTest, WriterAndLoaderRoundTripEveryBlock)
{
    Blocks blocks = filtertable::DesignedBlocks();
    ASSERT_EQ(blocks.size(), 13u);
    Install(blocks);
    CFilterTableLoader loader;
    ASSERT_EQ(loader.LoadFromFile("HviFltr.dll"), 1u);
    const UCHAR* tables[13];
    ASSERT_EQ(loader.CopyTables(tables), 1u);
    for (size_t i = 0; i < 13; i++)
    {
        CFilterBlock b(tables[i]);
        ASSERT_EQ(b.Size(), blocks[i].size()) << i;
        EXPECT_EQ(std::vector<uint8_t>(tables[i], tables[i] + b.Size()), blocks[i]) << i;
        EXPECT_TRUE(b.HeaderUsable()) << i;
    }
    // Read once: a second load keeps the blocks.
    EXPECT_EQ(loader.LoadFromFile("HviFltr.dll"), 1u);
    loader.FreeTables();
    EXPECT_EQ(loader.CopyTables(tables), 0u);
    EXPECT_EQ(tables[0], nullptr);
}

TEST_F(FilterTableTest, TheScramblingStreamRunsOnAcrossBlocks)
{
    Blocks blocks = filtertable::DesignedBlocks();
    std::vector<uint8_t> file = filtertable::EncodeFile(blocks);
    size_t at = FILTER_TABLE_OFFSET + blocks[0].size();
    // The second block unscrambled by itself from the key's start: its header comes out wrong.
    std::vector<uint8_t> second(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + 11));
    CFilterTableScrambler fresh;
    fresh.Apply(second.data(), second.size());
    EXPECT_NE(std::vector<uint8_t>(blocks[1].begin(), blocks[1].begin() + 11), second);
}

TEST_F(FilterTableTest, MalformedFilesAreRefusedWholeAndTheEngineStillStarts)
{
    Blocks good = filtertable::DesignedBlocks();
    // The size field of block i, in the unscrambled bytes.
    auto SetSize = [](std::vector<uint8_t>& b, uint32_t size) {
        for (int k = 0; k < 4; k++)
            b[FILTER_HEADER_SIZE + k] = uint8_t(size >> (8 * k));
    };
    size_t total = FILTER_TABLE_OFFSET;
    for (auto& b : good)
        total += b.size();
    struct Case
    {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
    } cases[] = {
        {"size below the header",
         [&] {
             Blocks b = good;
             SetSize(b[4], 5);
             return filtertable::EncodeFile(b);
         }},
        {"size past the file",
         [&] {
             Blocks b = good;
             SetSize(b[12], uint32_t(b[12].size() + 1));
             return filtertable::EncodeFile(b);
         }},
        {"huge size",
         [&] {
             Blocks b = good;
             SetSize(b[0], 0xFFFFFFF0u);
             return filtertable::EncodeFile(b);
         }},
        {"short read in a header",
         [&] {
             std::vector<uint8_t> f = filtertable::EncodeFile(good);
             size_t at = FILTER_TABLE_OFFSET;
             for (int i = 0; i < 7; i++)
                 at += good[i].size();
             f.resize(at + 5);
             return f;
         }},
        {"short read in a body",
         [&] {
             std::vector<uint8_t> f = filtertable::EncodeFile(good);
             f.resize(total - 100);
             return f;
         }},
        {"shorter than the tables' offset", [&] { return std::vector<uint8_t>(20000, 0); }},
        {"empty", [&] { return std::vector<uint8_t>(); }},
    };
    const ULONG ulBaseline = KsimPoolOutstandingBlocks(kEnginePoolTag); // the settings block
    for (const Case& c : cases)
    {
        Install(c.make());
        CFilterTableLoader loader;
        EXPECT_EQ(loader.LoadFromFile("HviFltr.dll"), 0u) << c.name;
        const UCHAR* tables[13];
        EXPECT_EQ(loader.CopyTables(tables), 0u) << c.name;
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), ulBaseline) << c.name;
        // The engine starts without the tables; the mixer cannot make a stereo virtualiser.
        CTestHost host;
        ISoundEngine* pEngine = nullptr;
        ASSERT_EQ(CreateSoundEngine(&pEngine, &host, nullptr), S_OK) << c.name;
        EXPECT_EQ(static_cast<CSoundEngine*>(pEngine)->FilterTables(), nullptr) << c.name;
        EXPECT_EQ(CreateStereoVirtualizer(static_cast<CSoundEngine*>(pEngine)), nullptr) << c.name;
        pEngine->Release();
    }
    // The good file: the engine keeps its tables and makes a virtualiser.
    Install(good);
    CTestHost host;
    ISoundEngine* pEngine = nullptr;
    ASSERT_EQ(CreateSoundEngine(&pEngine, &host, nullptr), S_OK);
    EXPECT_NE(static_cast<CSoundEngine*>(pEngine)->FilterTables(), nullptr);
    IMixerStereoVirtualizer* p = CreateStereoVirtualizer(static_cast<CSoundEngine*>(pEngine));
    ASSERT_NE(p, nullptr);
    p->Destroy();
    pEngine->Release();
}

TEST_F(FilterTableTest, ConvolutionMatchesSciPyAfterTheLatency)
{
    HV_REQUIRE_ORACLE(std::system("/usr/bin/python3 -c 'import scipy.signal' 2>/dev/null") == 0, "SciPy");
    // Random direct kernels on every input and a random long filter, every bin of every partition.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> tap(-30000, 30000);
    BlockSpec s;
    s.roomKey = 1;
    s.rateCode = 0;
    s.scaleExponent = 20; // integers x 2^-19
    s.widthMax = 16;
    const int16_t sends[5] = {9000, -4000, 7000, 3000, -12000};
    for (int k = 0; k < 5; k++)
        s.sendGains[k] = sends[k];
    for (int j = 0; j < 12; j++)
        s.binCounts[j] = 512;
    for (int e = 0; e < 2; e++)
    {
        s.longFilter[e].resize(6144);
        for (auto& v : s.longFilter[e])
            v = tap(rng);
        for (int k = 0; k < 5; k++)
        {
            s.direct[k][e].resize(1024);
            for (auto& v : s.direct[k][e])
                v = tap(rng);
        }
    }
    Install(Blocks(13, filtertable::EncodeBlock(s)));
    Make();

    const size_t frames = 8192; // beyond the long filter's 6144 taps
    std::normal_distribution<double> noise(0, 3000);
    std::vector<std::vector<double>> in(5, std::vector<double>(frames));
    for (auto& ch : in)
        for (auto& v : ch)
            v = noise(rng);
    auto out = Run(in, nullptr);

    // The oracle: every input through its direct filters plus the weighted send through the long one.
    std::vector<std::vector<double>> args = in;
    auto Kernel = [](const std::vector<int32_t>& h) {
        std::vector<double> d(h.size());
        for (size_t i = 0; i < h.size(); i++)
            d[i] = std::ldexp(double(h[i]), -19);
        return d;
    };
    for (int e = 0; e < 2; e++)
    {
        for (int k = 0; k < 5; k++)
            args.push_back(Kernel(s.direct[k][e]));
        args.push_back(Kernel(s.longFilter[e]));
    }
    args.push_back(std::vector<double>(sends, sends + 5));
    std::vector<double> y = oracle::Run("stereo_virtualizer",
                                        "n = len(x[0]); g = x[17] / 16384.0\n"
                                        "send = sum(g[k] * x[k] for k in range(5))\n"
                                        "y = []\n"
                                        "for e in range(2):\n"
                                        "    b = 5 + 6 * e\n"
                                        "    s = sum(sig.fftconvolve(x[k], x[b + k])[:n] for k in range(5))\n"
                                        "    y.append(s + sig.fftconvolve(send, x[b + 5])[:n])\n"
                                        "y = np.concatenate(y)",
                                        args);
    ASSERT_EQ(y.size(), 2 * frames);
    const size_t latency = 384;
    for (int e = 0; e < 2; e++)
    {
        double err = 0, ref = 0;
        for (size_t i = 0; i + latency < frames; i++)
        {
            double d = out[e][i + latency] - y[e * frames + i];
            err = std::max(err, std::fabs(d));
            ref += y[e * frames + i] * y[e * frames + i];
        }
        double rms = std::sqrt(ref / (frames - latency));
        // Single-precision transforms: the largest error stays below 1e-5 of the output's RMS.
        EXPECT_LT(err, 1e-5 * rms) << "ear " << e << " rms " << rms;
        // Nothing before the latency.
        for (size_t i = 0; i < latency; i++)
            ASSERT_LT(std::fabs(out[e][i]), 1e-3) << i;
    }
}

TEST_F(FilterTableTest, RoomsRatesMatrixKeysLfeAndBoost)
{
    const int16_t m0[10] = {16384, 0, 8192, 8192, 0, 16384, 8192, 0, 0, 8192};
    const int16_t m4[10] = {8192, -4096, 4096, 4096, -4096, 8192, 4096, 0, 0, 4096};
    Blocks blocks = {TapBlock(1, 0, 0),     MatrixBlock(0, 0xFF, m0), MatrixBlock(4, 0xFF, m4),
                     TapBlock(2, 0xFF, 10), TapBlock(3, 1, 20),       TapBlock(3, 0, 30)};
    while (blocks.size() < 13)
        blocks.push_back(MatrixBlock(200, 5, m0)); // rate code 5: unusable
    Install(blocks);
    Make();

    const size_t frames = 2048;
    auto Impulse = [&](double l, double r) {
        std::vector<std::vector<double>> in(5, std::vector<double>(frames, 0.0));
        in[0][0] = l;
        in[2][0] = r;
        return in;
    };
    auto FirstAt = [](const std::vector<double>& v) {
        for (size_t i = 0; i < v.size(); i++)
            if (std::fabs(v[i]) > 1e-2)
                return long(i);
        return -1l;
    };
    struct Case
    {
        const char* name;
        ULONG room, rate;
        long leftAt;     // where L's impulse shows on the left
        double leftGain; // and its size
        double rightGain;
    } cases[] = {
        {"room 1 at 48000", 1, 48000, 384, 1.0, 0.0},
        {"any rate serves 44100", 2, 44100, 394, 1.0, 0.0},
        {"the first matching block", 3, 48000, 414, 1.0, 0.0},
        {"by the rate", 3, 44100, 404, 1.0, 0.0},
        {"a room without a block keeps room 1", 9, 48000, 384, 1.0, 0.0},
        {"an unusable block is never chosen", 200, 48000, 384, 1.0, 0.0},
        {"matrix key 0", 0, 48000, 384, 1.0, 0.0},
        {"matrix key 4", 4, 44100, 384, 0.5, -0.25},
    };
    for (const Case& c : cases)
    {
        m_pVirtualizer->SetRoom(c.room, c.rate);
        Run(Impulse(0, 0), nullptr); // take the room; let the previous impulse pass
        auto out = Run(Impulse(10000, 0), nullptr);
        EXPECT_EQ(FirstAt(out[0]), c.leftAt) << c.name;
        EXPECT_NEAR(out[0][size_t(c.leftAt)], 10000 * c.leftGain, 1.0) << c.name;
        EXPECT_NEAR(out[1][size_t(c.leftAt)], 10000 * c.rightGain, 1.0) << c.name;
    }

    // Headphones take the LFE into L and R; two speakers drop it. The boost doubles the output.
    m_pVirtualizer->SetRoom(1, 48000);
    std::vector<double> lfe(frames, 0.0);
    lfe[0] = 5000;
    struct Mode
    {
        ULONG code, boost;
        double gain;
    } modes[] = {
        {SPEAKER_CODE_HEADPHONES, 0, 5000}, {SPEAKER_CODE_STEREO, 0, 0}, {SPEAKER_CODE_HEADPHONES, 1, 10000}};
    for (const Mode& m : modes)
    {
        m_pSettings->m_ulSpeakerCode = m.code;
        m_pSettings->m_ulDolbyBoost = m.boost;
        Run(Impulse(0, 0), nullptr);
        auto out = Run(Impulse(0, 0), &lfe);
        EXPECT_NEAR(out[0][384], m.gain, 1.0) << "code " << m.code << " boost " << m.boost;
        EXPECT_NEAR(out[1][384], m.gain, 1.0) << "code " << m.code << " boost " << m.boost;
    }
}

TEST(KernelBitReader, WidthsAboveTheMaximumShiftAndBytesPastTheBlockReadAsZero)
{
    // A block of 73 bytes whose stream starts at 71: group 0 has w = 6 with w_max 4 (samples shifted
    // left by 2), then zeros; the bytes after the block (set to 0xFF here) read as 0.
    std::vector<uint8_t> b(96, 0xFF);
    std::fill(b.begin(), b.begin() + 73, 0);
    b[FILTER_HEADER_SIZE] = 73;
    // Bits: w = 6 (00110 LSB first: 0,1,1,0,0), then 16 samples of 4 bits: -1 (1111), then 0.
    std::vector<int> bits = {0, 1, 1, 0, 0, 1, 1, 1, 1};
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i])
            b[71 + i / 8] |= uint8_t(1u << (i % 8));
    CFilterBlock block(b.data());
    CKernelBitReader r(block, 71);
    std::vector<float> out(512, 99.0f);
    r.ExpandPartition(4, 0.5f, out.data());
    EXPECT_EQ(out[0], -4 * 0.5f); // -1 shifted left by 2, x scale
    for (int i = 1; i < 512; i++)
        ASSERT_EQ(out[i], 0.0f) << i;
}

} // namespace
