// Against sox: the converter's output for a sox-made signal compared, after alignment by the cascade's delay,
// with sox's very-high-quality resampling of the same input, for every rate pair and width; and the DC
// blocker's output of a signal with a 10% DC offset measured by sox's stats.
#include "converter_run.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace
{
class SoxTest : public CaptureDspTest
{
  protected:
    void SetUp() override
    {
        CaptureDspTest::SetUp();
        ASSERT_EQ(std::system("sox --version > /dev/null 2>&1"), 0)
            << "sox is needed (scripts/deps.sh installs it)";
        m_Dir = std::string(HV_BINARY_DIR) + "/capturedsp_sox_" + std::to_string(getpid());
        ASSERT_EQ(std::system(("mkdir -p " + m_Dir).c_str()), 0);
    }
    void TearDown() override
    {
        std::system(("rm -rf " + m_Dir).c_str());
        CaptureDspTest::TearDown();
    }

    static std::vector<UCHAR> ReadFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<UCHAR>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    static void WriteFile(const std::string& path, const std::vector<UCHAR>& v)
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
    }
    static std::string Raw(ULONG ulRate, ULONG ulBits)
    {
        return "-t raw -r " + std::to_string(ulRate) + " -c 2 -b " + std::to_string(ulBits) +
               " -e signed-integer ";
    }

    std::string m_Dir;
};

struct PairCase
{
    ULONG ulSource, ulDest;
    double dDelay;    // output frames: each stage's filter centre carried to the output rate
    double dMinSnrDb; // from the stated responses, below
};

// Each stage's stated pass band (within 0.01 dB: an amplitude error of 0.00115) and stop band (images and
// aliases at -60 dB for the band stages; at -99 dB or lower for the 48/44.1 kHz stages, negligible here)
// bound the residual of a signal inside all pass bands: one polyphase stage 0.00115 (58.7 dB), one band stage
// 0.00215 (53.3 dB), a band stage and a polyphase stage 0.0033 (49.6 dB).
constexpr double kPolyDelay48To441 = 1616.5 / 160.0;
constexpr double kPolyDelay441To48 = 1600.0 / 147.0;
const PairCase kPairs[] = {
    {48000, 44100, kPolyDelay48To441, 58.7},
    {44100, 48000, kPolyDelay441To48, 58.7},
    {96000, 48000, 32.5 / 2, 53.3},
    {192000, 96000, 32.5 / 2, 53.3},
    {192000, 48000, 65.5 / 4, 53.3},
    {48000, 96000, 32.5, 53.3},
    {96000, 192000, 32.5, 53.3},
    {48000, 192000, 65.5, 53.3},
    {96000, 44100, 32.5 / 2 * 44100.0 / 48000.0 + kPolyDelay48To441, 49.6},
    {192000, 44100, 65.5 / 4 * 44100.0 / 48000.0 + kPolyDelay48To441, 49.6},
    {44100, 96000, kPolyDelay441To48 * 2 + 32.5, 49.6},
    {44100, 192000, kPolyDelay441To48 * 4 + 65.5, 49.6},
};

// sox's output delayed by d frames (windowed-sinc interpolation), interleaved stereo.
std::vector<double> Delayed(const std::vector<float>& sox, double d)
{
    const size_t frames = sox.size() / 2;
    std::vector<double> out(sox.size(), 0.0);
    for (size_t n = 0; n < frames; n++)
    {
        const double t = double(n) - d;
        const long lBase = long(std::floor(t));
        for (int c = 0; c < 2; c++)
        {
            double dSum = 0.0;
            for (long j = lBase - 63; j <= lBase + 64; j++)
            {
                if (j < 0 || size_t(j) >= frames)
                    continue;
                const double x = t - double(j);
                const double w = 0.5 + 0.5 * std::cos(kCapturePi * x / 64.5);
                const double s = x == 0.0 ? 1.0 : std::sin(kCapturePi * x) / (kCapturePi * x);
                dSum += sox[2 * size_t(j) + c] * s * w;
            }
            out[2 * n + c] = dSum;
        }
    }
    return out;
}

class SoxPairTest : public SoxTest, public ::testing::WithParamInterface<PairCase>
{
};

// Every pair in 16 -> 16 and 32 -> 32 bits; the other width pairs on one pair of each direction.
TEST_P(SoxPairTest, AgreesWithSoxVeryHighQualityAfterTheCascadeDelay)
{
    const PairCase& p = GetParam();
    const bool bAllWidths =
        (p.ulSource == 48000 && p.ulDest == 44100) || (p.ulSource == 44100 && p.ulDest == 192000);
    std::printf("source -> dest   bits   aligned SNR vs sox rate -v (threshold)\n");
    {
        for (USHORT wSource : {16, 32})
        {
            // Left 997 Hz, right 6,007 Hz and 11,003 Hz, each at -6 dBFS: inside every stage's flat pass
            // band.
            const std::string in = m_Dir + "/in.raw";
            const std::string ref = m_Dir + "/ref.raw";
            ASSERT_EQ(std::system(("sox -n " + Raw(p.ulSource, wSource) + in +
                                   " synth 0.3 sine 997 sine 6007 " + "synth 0.3 sine mix 11003 vol 0.5")
                                      .c_str()),
                      0);
            ASSERT_EQ(
                std::system(("sox " + Raw(p.ulSource, wSource) + in + " -t raw -e floating-point -b 32 " +
                             ref + " rate -v " + std::to_string(p.ulDest))
                                .c_str()),
                0);
            std::vector<UCHAR> source = ReadFile(in);
            std::vector<UCHAR> refBytes = ReadFile(ref);
            std::vector<float> sox(refBytes.size() / 4);
            memcpy(sox.data(), refBytes.data(), sox.size() * 4);
            const ULONG ulFrames = ULONG(source.size() / (wSource / 8 * 2));
            ASSERT_GT(ulFrames, p.ulSource / 4);
            const std::vector<double> expected = Delayed(sox, p.dDelay);

            for (USHORT wDest : {16, 24, 32})
            {
                if (!bAllWidths && wDest != wSource)
                    continue;
                CConverterRun run(p.ulSource, wSource, p.ulDest, wDest);
                ASSERT_EQ(run.m_InitStatus, STATUS_SUCCESS);
                std::vector<double> ours =
                    SamplesOf(run.Run(source.data(), ulFrames, p.ulSource / 500), wDest);
                // The output is the rate ratio of the input.
                const double dFrames = double(ulFrames) * p.ulDest / p.ulSource;
                EXPECT_NEAR(double(ours.size() / 2), dFrames, 1.0) << p.ulSource << " -> " << p.ulDest;
                EXPECT_NEAR(double(sox.size() / 2), dFrames, 1.0)
                    << "sox " << p.ulSource << " -> " << p.ulDest;
                // Compare away from both ends (filter start-up, sox's end of input).
                const size_t skip = p.ulDest / 200;
                const size_t end = std::min(ours.size(), expected.size()) / 2 - skip;
                double dSignal = 0.0;
                double dError = 0.0;
                for (size_t i = 2 * skip; i < 2 * end; i++)
                {
                    dSignal += expected[i] * expected[i];
                    dError += (ours[i] - expected[i]) * (ours[i] - expected[i]);
                }
                const double dSnr = 10.0 * std::log10(dSignal / std::max(dError, 1e-30));
                std::printf("%6u -> %6u  %2u->%2u  %6.1f dB (%.1f)\n", p.ulSource, p.ulDest, wSource, wDest,
                            dSnr, p.dMinSnrDb);
                EXPECT_GE(dSnr, p.dMinSnrDb)
                    << p.ulSource << " -> " << p.ulDest << " " << wSource << "->" << wDest;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RatePairs, SoxPairTest, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase>& i) {
                             return std::to_string(i.param.ulSource) + "to" + std::to_string(i.param.ulDest);
                         });

double StatsDcOffset(const std::string& output, int iColumn)
{
    std::istringstream s(output);
    std::string line;
    while (std::getline(s, line))
    {
        if (line.rfind("DC offset", 0) == 0)
        {
            std::istringstream l(line.substr(9));
            double a[3] = {};
            l >> a[0] >> a[1] >> a[2];
            return a[iColumn];
        }
    }
    ADD_FAILURE() << "no DC offset in sox stats: " << output;
    return 1.0;
}

TEST_F(SoxTest, DcBlockerRemovesATenPercentOffset)
{
    for (USHORT wBits : {16, 32})
    {
        const std::string in = m_Dir + "/dc.raw";
        const std::string out = m_Dir + "/dc-out.raw";
        ASSERT_EQ(std::system(
                      ("sox -n " + Raw(48000, wBits) + in + " synth 2 sine 1000 sine 300 vol 0.5 dcshift 0.1")
                          .c_str()),
                  0);
        const double dIn = StatsDcOffset(RunCommand("sox " + Raw(48000, wBits) + in + " -n stats 2>&1"), 0);
        std::vector<UCHAR> v = ReadFile(in);
        IProcessingNode* p = NewDcBlocker(wBits);
        const ULONG cbFrame = wBits / 8 * 2;
        for (size_t off = 0; off < v.size(); off += 96 * cbFrame)
            p->Process(v.data() + off, ULONG(std::min<size_t>(96, (v.size() - off) / cbFrame)));
        WriteFile(out, v);
        // After the filter has settled (its time constant is 22 ms).
        const std::string stats = RunCommand("sox " + Raw(48000, wBits) + out + " -n trim 0.5 stats 2>&1");
        const double dLeft = StatsDcOffset(stats, 1);
        const double dRight = StatsDcOffset(stats, 2);
        std::printf("%u-bit: DC offset in %.6f, out %.6f / %.6f\n", wBits, dIn, dLeft, dRight);
        EXPECT_NEAR(dIn, 0.1, 0.002);
        EXPECT_LT(std::fabs(dLeft), 0.0005);
        EXPECT_LT(std::fabs(dRight), 0.0005);
    }
}
} // namespace
