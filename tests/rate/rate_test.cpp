// Rate conversion: the 2:1 filters, the 44.1 <-> 48 kHz polyphase converters, their silent bookkeeping,
// and a comparison with sox's resampler.
#include <gtest/gtest.h>
#include <ksim.h>
#include "../support/oracle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "CpuIdentification.h"
#include "MixBus.h"
#include "rate_fixture.h"

namespace
{
constexpr double kPi = 3.14159265358979323846;

// The table stores half of a symmetric 66-tap filter, so the second half is read backwards: j = 33
// gives entry 32 and j = 65 gives entry 0. j must stay below 66, or 65 - j wraps.
double HalfBand(ULONG j)
{
    return j < 33 ? g_afHalfBand[j] : g_afHalfBand[65 - j];
}

// Magnitude in dB of the prototype rebuilt from the polyphase rows, at f Hz (common rate 7,056,000 Hz).
template <ULONG Phases, ULONG Taps> double PrototypeDb(const float (*pRows)[Taps], double f)
{
    // Coefficient k of row p is sample k * Phases + p of the prototype, and the double loop sums
    // its Fourier transform at f. The common rate is 44100 * 160 = 48000 * 147.
    double dRe = 0.0;
    double dIm = 0.0;
    for (ULONG p = 0; p < Phases; p++)
    {
        for (ULONG k = 0; k < Taps; k++)
        {
            double w = 2.0 * kPi * f * static_cast<double>(k * Phases + p) / 7056000.0;
            dRe += pRows[p][k] * std::cos(w);
            dIm -= pRows[p][k] * std::sin(w);
        }
    }
    // Each row sums to 1, so the whole prototype sums to Phases at f = 0; dividing by Phases puts
    // a constant at 0 dB.
    return 20.0 * std::log10(std::sqrt(dRe * dRe + dIm * dIm) / Phases);
}

// Least-squares amplitude of a sine of known frequency (cycles per sample) over a range.
double ToneAmplitude(const std::vector<float>& v, size_t first, size_t last, double dCycles)
{
    // Fits a * cos + b * sin by the 2x2 normal equations, so neither the phase of the tone nor a
    // range of broken cycles biases the result. The frequency must not be 0 or half a cycle per
    // sample, where all sines vanish and the determinant goes to zero.
    double dC = 0.0, dS = 0.0, dCC = 0.0, dSS = 0.0, dCS = 0.0;
    for (size_t i = first; i < last; i++)
    {
        double c = std::cos(2.0 * kPi * dCycles * static_cast<double>(i));
        double s = std::sin(2.0 * kPi * dCycles * static_cast<double>(i));
        dC += v[i] * c;
        dS += v[i] * s;
        dCC += c * c;
        dSS += s * s;
        dCS += c * s;
    }
    double dDet = dCC * dSS - dCS * dCS;
    double a = (dC * dSS - dS * dCS) / dDet;
    double b = (dS * dCC - dC * dCS) / dDet;
    return std::sqrt(a * a + b * b);
}

// Frequency (cycles per sample) from the rising zero crossings of a range.
double ZeroCrossingFrequency(const std::vector<float>& v, size_t first, size_t last)
{
    double dFirst = -1.0, dLast = -1.0;
    int iCount = 0;
    for (size_t i = first + 1; i < last; i++)
    {
        if (v[i - 1] < 0.0f && v[i] >= 0.0f)
        {
            // The crossing is placed between the two samples by linear interpolation: values -1
            // and 3 give i - 1 + 0.25. Without the fraction the estimate would carry up to a
            // sample of error at each end.
            double t = static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
            if (dFirst < 0.0)
            {
                dFirst = t;
            }
            dLast = t;
            iCount++;
        }
    }
    // n crossings enclose n - 1 periods, so the range must hold at least two of them.
    return (iCount - 1) / (dLast - dFirst);
}

// Runs a whole signal through one converter and returns ulBlocks * 128 frames of the left plane,
// filter delay included. Input past the end of the vector reads as zeros, so a caller that wants
// no trailing silence must choose ulBlocks to suit the input length.
std::vector<float> Convert(bool b44To48, const std::vector<float>& in, ULONG ulBlocks)
{
    // The pipe is declared before the source so that it is destroyed after it: the source's
    // destructor drops its link while the stage still exists.
    CConverterPipe pipe(b44To48);
    CSignalSource source;
    source.m_Signal = [&](ULONG i) { return i < in.size() ? in[i] : 0.0f; };
    LinkSource(pipe.m_pSource, &source);
    std::vector<float> out;
    for (ULONG i = 0; i < ulBlocks; i++)
    {
        pipe.RunBlock(&out);
    }
    return out;
}
} // namespace

TEST(HalfBand, TableIsSymmetricWithUnityDcAndImpulseResponses)
{
    double dSum = 0.0;
    for (ULONG j = 0; j < 66; j++)
    {
        dSum += HalfBand(j);
    }
    EXPECT_NEAR(dSum, 1.0, 0.0011); // the given coefficients sum to 1.00101

    // Interpolation of an impulse gives 2 h[j] at output j; decimation gives h[2n - j].
    for (ULONG ulImpulse : {0u, 1u, 5u})
    {
        // Each impulse position gets fresh stages, since the filters keep history from block to
        // block and a leftover tail would add to the expected response.
        CRateStage* pSource = new CRateStage();
        CRateStage* pUp = new CRateStage();
        CRateStage* pDown = new CRateStage();
        pSource->Init(48000, nullptr, nullptr, nullptr, nullptr, 0);
        pUp->Init(96000, nullptr, nullptr, nullptr, nullptr, 0);
        pDown->Init(96000, nullptr, nullptr, nullptr, nullptr, 0);
        CSignalSource source;
        source.m_Signal = [&](ULONG i) { return i == ulImpulse ? 1.0f : 0.0f; };
        LinkSource(pSource, &source);
        pSource->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 128);
        // The upper stage has no source of its own; this pass opens its block at 256 frames, twice
        // the source's 128, before the filter delivers into it.
        pUp->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 256);
        Upsample2x(pUp, pSource);
        float* pL;
        float* pR;
        pUp->Planes(&pL, &pR);
        ASSERT_TRUE(pUp->Present());
        for (ULONG m = 0; m < 256; m++)
        {
            // Input frame i lands on output 2i, so an impulse at frame 5 starts its response at
            // output 10, where j is 0.
            LONG j = static_cast<LONG>(m) - 2 * static_cast<LONG>(ulImpulse);
            // The factor 2 makes up for the doubled rate: an output meets just every other tap,
            // and those sum to about one half.
            double dWant = j >= 0 && j < 66 ? 2.0 * HalfBand(static_cast<ULONG>(j)) : 0.0;
            ASSERT_NEAR(pL[m], dWant, 1e-6) << "impulse " << ulImpulse << " output " << m;
        }

        // The interpolated block decimated again: an impulse through both filters (DC gain ~1).
        CRateStage* pBack = new CRateStage();
        pBack->Init(48000, nullptr, nullptr, nullptr, nullptr, 0);
        pBack->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 128);
        Decimate2x(pBack, pUp);
        float* pBL;
        float* pBR;
        pBack->Planes(&pBL, &pBR);
        for (ULONG n = 0; n < 128; n++)
        {
            double dWant = 0.0;
            for (LONG j = 0; j < 66; j++)
            {
                // Output n is the sum of h[j] times input 2n - j. For small n this reaches before
                // the block, where the fresh filter has silence, so those terms are left out; n =
                // 3 uses j = 0 to 6.
                LONG m = 2 * static_cast<LONG>(n) - j;
                if (m >= 0 && m < 256)
                {
                    dWant += HalfBand(static_cast<ULONG>(j)) * pL[m];
                }
            }
            ASSERT_NEAR(pBL[n], dWant, 1e-6);
        }
        delete pBack;
        delete pSource;
        delete pUp;
        delete pDown;
    }
}

TEST(Polyphase, TablesPassBelow16kHzAndRejectAbove26kHz)
{
    // The template arguments give the phase count and the taps per phase of each table, 160 x 20
    // and 147 x 24, and PrototypeDb needs them to put the coefficients back in order.
    struct Case
    {
        const char* pszName;
        std::function<double(double)> response;
    } aCases[] = {
        {"44.1->48", [](double f) { return PrototypeDb<160, 20>(g_afRate44To48, f); }},
        {"48->44.1", [](double f) { return PrototypeDb<147, 24>(g_afRate48To44, f); }},
    };
    for (const Case& c : aCases)
    {
        double dRipple = 0.0;
        for (double f = 0.0; f <= 16000.0; f += 250.0)
        {
            dRipple = std::max(dRipple, std::fabs(c.response(f)));
        }
        double dStop = -400.0;
        // The prototypes have 3200 and 3528 coefficients at 7,056,000 Hz, so their side lobes are
        // roughly 2205 and 2000 Hz wide. A step of 137 Hz samples each lobe about 15 times and
        // does not step over a peak.
        for (double f = 26100.0; f <= 400000.0; f += 137.0)
        {
            dStop = std::max(dStop, c.response(f));
        }
        std::printf("%s: pass band 0-16 kHz within %.4f dB, stop band from 26.1 kHz %.1f dB\n", c.pszName,
                    dRipple, dStop);
        EXPECT_LT(dRipple, 0.02) << c.pszName;
        EXPECT_LT(dStop, -72.0) << c.pszName;
    }
    // Every row sums to 1: a constant comes through every phase unchanged.
    for (ULONG p = 0; p < 160; p++)
    {
        // The response test above looks at the prototype as a whole; an error in one row would
        // hardly show there, but would modulate the output each time that phase comes round.
        double d = 0.0;
        for (float f : g_afRate44To48[p])
        {
            d += f;
        }
        ASSERT_NEAR(d, 1.0, 1e-5);
    }
    for (ULONG p = 0; p < 147; p++)
    {
        double d = 0.0;
        for (float f : g_afRate48To44[p])
        {
            d += f;
        }
        ASSERT_NEAR(d, 1.0, 1e-5);
    }
}

TEST(Polyphase, OutputLengthIsExactlyTheRateRatioAndCarryStaysBelowAPlane)
{
    for (bool b44To48 : {true, false})
    {
        CConverterPipe pipe(b44To48);
        CSignalSource source;
        source.m_Signal = [](ULONG i) { return static_cast<float>(i % 7); };
        // Silence in stretches, so that active and silent blocks alternate.
        source.m_Delivering = [](ULONG i) { return (i / 5000) % 3 != 1; };
        LinkSource(pipe.m_pSource, &source);
        ULONG ulWholePeriods = 0;
        for (ULONG n = 0; n < 100000; n++)
        {
            pipe.RunBlock(nullptr);
            unsigned long long ullIn = pipe.m_ulInputFrames;
            // Output m exists once its input position, m * 147 / 160 rounded down, has arrived, so
            // the count is the ratio rounded up. 128 input frames at 44.1 kHz give 20480 / 147 =
            // 139.3, hence 140 outputs: 128 delivered and 12 carried.
            unsigned long long ullWant = b44To48 ? (ullIn * 160 + 146) / 147 : (ullIn * 147 + 159) / 160;
            ASSERT_EQ(pipe.Produced(), ullWant) << "block " << n;
            ASSERT_LE(pipe.m_pSource->CarryCount(), 256u);
            // After whole periods the ratio holds with no rounding, so a frame lost or gained over
            // the long run cannot hide in the rounding above.
            if (ullIn % (b44To48 ? 147 : 160) == 0)
            {
                ulWholePeriods++;
                ASSERT_EQ(pipe.Produced() * (b44To48 ? 147ull : 160ull), ullIn * (b44To48 ? 160 : 147));
            }
        }
        // Guards against the exact check inside the loop having been skipped throughout.
        EXPECT_GT(ulWholePeriods, 10u);
    }
}

// Every converter output is the scalar form's sum: four partial sums over the taps k mod 4, each in tap
// order from 0, added as (s0 + s2) + (s1 + s3); bit for bit on both planes, whichever vector form runs.
TEST(Polyphase, EveryOutputHasTheBitsOfTheScalarSum)
{
    // Unlike CSignalSource it gives the two planes different data, so a mix-up between them shows.
    // It overwrites the planes without looking at the present flag, which is right just while it
    // is the stage's sole source.
    struct CTwoPlaneSource : public CTestClientNode
    {
        std::vector<float> m_afL, m_afR;
        ULONG m_ulFrame = 0;
        ~CTwoPlaneSource() { SetSink(nullptr); }
        NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG n, ULONG) override
        {
            for (ULONG i = 0; i < n; i++, m_ulFrame++)
            {
                pL[i] = m_afL[m_ulFrame];
                pR[i] = m_afR[m_ulFrame];
            }
            *pPresent = 1;
            return STATUS_SUCCESS;
        }
    };
    // Comparing the bit patterns also tells +0 from -0, which == would accept as equal.
    auto Bits = [](float f) {
        unsigned u;
        memcpy(&u, &f, sizeof(u));
        return u;
    };
    // The 44.1 -> 48 kHz loop's columns: SSE2, and AVX where this processor has it (the other direction has
    // the SSE2 one only).
    const bool bMachineAvx = (GetCpuVectorExtensions() & CPU_VECTOR_AVX) != 0;
    // Case 0 is 44.1 to 48 kHz with SSE2, case 1 the same direction with AVX, case 2 is 48 to 44.1
    // kHz.
    for (int iCase = 0; iCase < 3; iCase++)
    {
        const bool b44To48 = iCase < 2;
        const bool bAvx = iCase == 1;
        if (bAvx && !bMachineAvx)
        {
            continue;
        }
        // The choice of vector form outlives this pipe, so it is made anew for each case, before
        // the first block and before the save counter is read.
        PrepareRateConverters(bAvx ? TRUE : FALSE);
        const ULONGLONG ullSaves = KsimExtendedStateSaveCount();
        const ULONG ulPhases = b44To48 ? RATE44TO48_PHASES : RATE48TO44_PHASES;
        const ULONG ulTaps = b44To48 ? RATE44TO48_TAPS : RATE48TO44_TAPS;
        const ULONG ulStep = b44To48 ? RATE44TO48_STEP : RATE48TO44_STEP;
        auto Row = [&](ULONG p, ULONG k) { return b44To48 ? g_afRate44To48[p][k] : g_afRate48To44[p][k]; };
        CConverterPipe pipe(b44To48);
        CTwoPlaneSource source;
        // Levels from tiny to full scale, a silent stretch, and values of both signs on each plane.
        std::mt19937 random(11);
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        const ULONG ulInput = 300 * 256;
        for (ULONG i = 0; i < ulInput; i++)
        {
            // The exponent runs from -15 to 14, so the bound on a sample runs from 1 to 2^29. With
            // such a spread the order of the additions changes the rounding, and a different
            // summing order shows in the last bits.
            float fScale = std::ldexp(1.0f, static_cast<int>(random() % 30) - 15);
            bool bSilent = i > 20000 && i < 20700;
            source.m_afL.push_back(bSilent ? 0.0f : 32768.0f * fScale * level(random));
            source.m_afR.push_back(bSilent ? 0.0f : 32768.0f * fScale * level(random));
        }
        LinkSource(pipe.m_pSource, &source);
        std::vector<float> outL, outR;
        // A block reads at most 256 frames and the source does not check its index, so the loop
        // stops while a full block is still available.
        while (pipe.m_ulInputFrames + 256 <= ulInput)
        {
            std::vector<float> out;
            pipe.RunBlock(&out);
            float* pL;
            float* pR;
            pipe.m_pDestination->Planes(&pL, &pR);
            outL.insert(outL.end(), out.begin(), out.end());
            // RunBlock returns just the left plane; the right one has to be copied here, before
            // the next block reuses the destination's planes.
            outR.insert(outR.end(), pR, pR + 128);
        }
        for (size_t m = 0; m < outL.size(); m++)
        {
            // Output m sits at m * step / phases input frames: the quotient is the newest input
            // frame, the remainder the table row. With 160 phases and step 147, output 1 is frame
            // 0 row 147, and output 2 is 294, so frame 1 row 134.
            ULONGLONG ullTotal = static_cast<ULONGLONG>(m) * ulStep;
            LONG lPosition = static_cast<LONG>(ullTotal / ulPhases);
            ULONG ulPhase = static_cast<ULONG>(ullTotal % ulPhases);
            for (int c = 0; c < 2; c++)
            {
                const std::vector<float>& x = c ? source.m_afR : source.m_afL;
                float s[4] = {};
                for (ULONG k = 0; k < ulTaps; k++)
                {
                    // Tap k looks k frames back; the first outputs reach before frame 0, where the
                    // converter's history is zero.
                    LONG lAt = lPosition - static_cast<LONG>(k);
                    s[k % 4] += Row(ulPhase, k) * (lAt >= 0 ? x[lAt] : 0.0f);
                }
                // Float addition is not associative, so the brackets are part of the expected
                // result: adding the four sums left to right could differ in the last bit.
                float fWant = (s[0] + s[2]) + (s[1] + s[3]);
                float fGot = c ? outR[m] : outL[m];
                ASSERT_EQ(Bits(fWant), Bits(fGot))
                    << (b44To48 ? "44.1 -> 48" : "48 -> 44.1") << (bAvx ? " AVX" : " SSE2") << " output " << m
                    << " plane " << c;
            }
        }
        EXPECT_GT(outL.size(), 60000u);
        // The AVX column runs inside one save of the AVX state a block; the SSE2 one takes none.
        const ULONGLONG ullBlocks = outL.size() / 128;
        if (bAvx)
        {
            EXPECT_EQ(KsimExtendedStateSaveCount() - ullSaves, ullBlocks);
        }
        else
        {
            EXPECT_EQ(KsimExtendedStateSaveCount(), ullSaves);
        }
    }
    // Goes back to the SSE2 form so that later tests do not inherit the choice of the last case.
    PrepareRateConverters(FALSE);
}

TEST(Polyphase, SilentBookkeepingMatchesTheLoopOnZerosAndALateStartHasNoClick)
{
    std::mt19937 random(7);
    for (bool b44To48 : {true, false})
    {
        // Pipe A gets zeros delivered (the active loop runs on them); pipe B gets nothing until the start.
        CConverterPipe a(b44To48);
        CConverterPipe b(b44To48);
        // The 37 puts the onset inside a block: block starts are multiples of 64 and 48000 is one
        // too, so the tone begins 37 or more frames into its block.
        const ULONG ulStart = 48000 + 37;
        auto Signal = [&](ULONG i) {
            return i < ulStart ? 0.0f
                               : 12000.0f * static_cast<float>(std::sin(2.0 * kPi * 997.0 * i / 44100.0));
        };
        CSignalSource sourceA;
        CSignalSource sourceB;
        sourceA.m_Signal = Signal;
        sourceB.m_Signal = Signal;
        // Delivery begins with the first block that could contain the onset, taking the largest
        // block size of 256. A block at frame 47744 ends by 48000 and is skipped, one at 47808
        // might reach 48037 and is delivered, with zeros up to the onset.
        sourceB.m_Delivering = [&](ULONG i) { return i + 256 > ulStart; };
        LinkSource(a.m_pSource, &sourceA);
        LinkSource(b.m_pSource, &sourceB);
        std::vector<float> outA, outB;
        for (ULONG n = 0; n < 1500; n++)
        {
            // Block sizes as the bus would choose them, sometimes forced to the other size.
            ULONG ulBlock = a.NextSourceBlock();
            if (random() % 5 == 0)
            {
                ulBlock = b44To48 ? (ulBlock == 128 ? 64 : 128) : 128;
                // 128 frames at 48 kHz yield 117 or 118 outputs, so a smaller block fills the 128
                // destination frames for certain just when 11 are already carried: 117 + 11 = 128.
                // Below that the larger block is used.
                if (!b44To48 && b.m_pSource->CarryCount() < 11)
                {
                    ulBlock = 256;
                }
            }
            a.RunBlock(&outA, ulBlock);
            b.RunBlock(&outB, ulBlock);
            // Checked after each block, so a drift between the silent shortcut and the real loop
            // is reported where it starts and not at the onset of the tone.
            ASSERT_EQ(a.m_pSource->ConverterPhase(), b.m_pSource->ConverterPhase()) << n;
            ASSERT_EQ(a.m_pSource->ConverterPosition(), b.m_pSource->ConverterPosition()) << n;
            ASSERT_EQ(a.m_pSource->CarryCount(), b.m_pSource->CarryCount()) << n;
        }
        ASSERT_EQ(outA.size(), outB.size());
        for (size_t i = 0; i < outA.size(); i++)
        {
            // Equality is exact: pipe B must enter the tone with the same phase and history as
            // pipe A, or the first frames after the onset would differ.
            ASSERT_EQ(outA[i], outB[i]) << "frame " << i;
        }
    }
}

TEST(Polyphase, SineThereAndBackKeepsFrequencyAndLevelAndRejectsImages)
{
    const double dFrequency = 1000.0;
    std::vector<float> in(44100 * 2);
    for (size_t i = 0; i < in.size(); i++)
    {
        in[i] = 16384.0f * static_cast<float>(std::sin(2.0 * kPi * dFrequency * i / 44100.0));
    }
    // 700 blocks are 89600 frames at 48 kHz and use about 82320 of the 88200 input frames. The 640
    // blocks back need about 89165 of those 89600, so neither direction runs into the zeros after
    // the input.
    std::vector<float> at48 = Convert(true, in, 700);
    std::vector<float> back = Convert(false, at48, 640);
    // The ranges start at frame 2000, well after the filters have filled, and end before the last
    // output.
    double d48 = ZeroCrossingFrequency(at48, 2000, 80000) * 48000.0;
    double dBack = ZeroCrossingFrequency(back, 2000, 75000) * 44100.0;
    double dLevel48 = 20.0 * std::log10(ToneAmplitude(at48, 2000, 80000, dFrequency / 48000.0) / 16384.0);
    double dLevelBack = 20.0 * std::log10(ToneAmplitude(back, 2000, 75000, dFrequency / 44100.0) / 16384.0);
    std::printf("1 kHz: at 48 kHz %.4f Hz %.4f dB; back at 44.1 kHz %.4f Hz %.4f dB\n", d48, dLevel48, dBack,
                dLevelBack);
    EXPECT_NEAR(d48, dFrequency, 0.01);
    EXPECT_NEAR(dBack, dFrequency, 0.01);
    EXPECT_NEAR(dLevel48, 0.0, 0.01);
    EXPECT_NEAR(dLevelBack, 0.0, 0.01);

    // Images: 10 kHz at 44.1 kHz images to 34.1 kHz, which lands at 13.9 kHz in the 48 kHz output; 16 kHz at
    // 48 kHz images to 32 kHz, which lands at 12.1 kHz in the 44.1 kHz output.
    struct Case
    {
        bool b44To48;
        double dIn, dRateIn, dRateOut, dImage;
    } aCases[] = {{true, 10000.0, 44100.0, 48000.0, 13900.0}, {false, 16000.0, 48000.0, 44100.0, 12100.0}};
    for (const Case& c : aCases)
    {
        std::vector<float> tone(static_cast<size_t>(c.dRateIn));
        for (size_t i = 0; i < tone.size(); i++)
        {
            tone[i] = 16384.0f * static_cast<float>(std::sin(2.0 * kPi * c.dIn * i / c.dRateIn));
        }
        // 300 blocks make 38400 frames and need 35280 input frames at 44.1 kHz or about 41800 at
        // 48 kHz, less than the one second generated, so the end of the tone stays outside the
        // measured range.
        std::vector<float> out = Convert(c.b44To48, tone, 300);
        double dTone = ToneAmplitude(out, 1000, 36000, c.dIn / c.dRateOut);
        double dImage = ToneAmplitude(out, 1000, 36000, c.dImage / c.dRateOut);
        // The image is measured against the tone in the same output, so a small level error of the
        // pass band does not enter the rejection.
        double dRejection = 20.0 * std::log10(dImage / dTone);
        std::printf("%.0f Hz at %.0f Hz: image at %.0f Hz %.1f dB\n", c.dIn, c.dRateIn, c.dImage, dRejection);
        EXPECT_LT(dRejection, -70.0);
    }
}

namespace
{
// Writes a mono 32-bit float WAV file. The fields go out in the machine's byte order, which has to
// be little-endian as the format demands. A failed open ends just this helper; the caller goes on.
void WriteFloatWav(const std::string& path, const std::vector<float>& v, ULONG ulRate)
{
    FILE* p = std::fopen(path.c_str(), "wb");
    ASSERT_NE(p, nullptr);
    auto U32 = [&](uint32_t x) { std::fwrite(&x, 4, 1, p); };
    auto U16 = [&](uint16_t x) { std::fwrite(&x, 2, 1, p); };
    uint32_t cbData = static_cast<uint32_t>(v.size() * 4);
    std::fwrite("RIFF", 1, 4, p);
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples.
    U32(36 + cbData);
    std::fwrite("WAVEfmt ", 1, 8, p);
    U32(16);
    // Format tag 3 stands for IEEE float samples; with 1, the tag of integer PCM, the data would
    // be misread.
    U16(3);
    U16(1);
    U32(ulRate);
    U32(ulRate * 4);
    U16(4);
    U16(32);
    std::fwrite("data", 1, 4, p);
    U32(cbData);
    std::fwrite(v.data(), 4, v.size(), p);
    std::fclose(p);
}

// Returns the samples of the data chunk, or an empty vector if the file cannot be opened or has no
// such chunk. The format chunk is not looked at: the caller must know that the file is mono 32-bit
// float.
std::vector<float> ReadFloatWav(const std::string& path)
{
    std::vector<float> v;
    FILE* p = std::fopen(path.c_str(), "rb");
    if (!p)
    {
        return v;
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
    {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    std::fclose(p);
    // The first 12 bytes are the RIFF header; chunks follow from there, and others may stand
    // before the samples, so the position of the data is searched for.
    size_t pos = 12;
    while (pos + 8 <= bytes.size())
    {
        uint32_t cb;
        memcpy(&cb, &bytes[pos + 4], 4);
        if (memcmp(&bytes[pos], "data", 4) == 0)
        {
            // The size in the header may exceed what was read, so the count is cut to the bytes
            // present.
            size_t count = std::min<size_t>(cb, bytes.size() - pos - 8) / 4;
            v.resize(count);
            memcpy(v.data(), &bytes[pos + 8], count * 4);
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
        pos += 8 + cb + (cb & 1);
    }
    return v;
}
} // namespace

TEST(Polyphase, AgreesWithSoxsResamplerOnTheSameInput)
{
    HV_REQUIRE_ORACLE(std::system("sox --version > /dev/null 2>&1") == 0, "sox");
    // Three tones within the pass band, full scale = 32768.
    std::vector<float> in(44100 * 2);
    for (size_t i = 0; i < in.size(); i++)
    {
        double t = static_cast<double>(i) / 44100.0;
        // The amplitudes add up to 0.6, so the sum cannot clip on its way through sox.
        in[i] = static_cast<float>(0.3 * std::sin(2 * kPi * 440.0 * t) +
                                   0.2 * std::sin(2 * kPi * 1000.0 * t + 1.0) +
                                   0.1 * std::sin(2 * kPi * 5000.0 * t + 2.0));
    }
    std::string dir = std::string(HV_BINARY_DIR) + "/rate_test_sox";
    std::system(("mkdir -p " + dir).c_str());
    WriteFloatWav(dir + "/in.wav", in, 44100);
    std::string command =
        "sox -V1 " + dir + "/in.wav -e floating-point -b 32 " + dir + "/sox.wav rate -v 48000";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<float> sox = ReadFloatWav(dir + "/sox.wav");
    // Two seconds should give about 96000 frames; the comparison below reads up to frame 85053 and
    // relies on this check.
    ASSERT_GT(sox.size(), 90000u);

    std::vector<float> scaled(in.size());
    for (size_t i = 0; i < in.size(); i++)
    {
        // The file holds samples in the range of 1, the converter is fed on the scale of 32768;
        // the residual divides the factor out again.
        scaled[i] = in[i] * 32768.0f;
    }
    std::vector<float> ours = Convert(true, scaled, 700);

    // Our converter delays by its prototype's centre, 1599.5 / 147 output frames; sox compensates its
    // delay. Shift sox's output by the same fraction with a windowed-sinc interpolator.
    const double dDelay = 1599.5 / 147.0;
    std::vector<double> residual;
    std::vector<double> reference;
    for (size_t m = 3000; m < 85000; m++)
    {
        double t = static_cast<double>(m) - dDelay;
        LONG lBase = static_cast<LONG>(std::floor(t));
        double dSum = 0.0;
        // These 128 points surround t, and x stays within -64 to 64, inside the window's half
        // width of 64.5, so the weights remain positive and fade out towards both ends.
        for (LONG j = lBase - 63; j <= lBase + 64; j++)
        {
            double x = t - j;
            double w = 0.5 + 0.5 * std::cos(kPi * x / 64.5);
            double s = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            dSum += sox[static_cast<size_t>(j)] * s * w;
        }
        residual.push_back(ours[m] / 32768.0 - dSum);
        reference.push_back(dSum);
    }
    double dResidual = RmsDb(residual) - RmsDb(reference);
    std::printf("44.1 -> 48 kHz against sox rate -v: residual %.1f dB relative to the signal\n", dResidual);
    EXPECT_LT(dResidual, -60.0);
}

// A bus whose stages sit without links, and sources that join and leave them, against the same bus with every
// source linked throughout (delivering only while it plays) and its pass made here as every stage and
// converter in turn: the idle stages and converters skip their work, and the output, flags, block sizes and
// converter state must be those of the full pass on every block.
TEST(IdleStages, SourcesJoiningLongIdleStagesMatchTheFullPass)
{
    // The bus pass with every stage mixed and every converter of every pair called, pair by pair.
    auto FullPass = [](CMixBus* pBus, ULONG ulRate) {
        // Block size of the 44.1 kHz stage. The limit is 128 * 201 / 441 = 58: 64 frames convert
        // to at least 69, so half a block is enough once 59 are carried, as 59 + 69 = 128.
        ULONG b = 128;
        if (ulRate != 44100 && 128 * 201 / 441 < pBus->Stage(RATE_INDEX_44100)->CarryCount())
        {
            b /= 2;
        }
        ULONG c = 128;
        // The same rule for the 48 kHz stage of a 44.1 kHz bus. The limit is 4992 / 480 = 10: with
        // 10 or fewer carried, 128 frames might yield just 117 and fall short, so the block is
        // doubled.
        if (ulRate == 44100 && 128 * 39 / 480 >= pBus->Stage(RATE_INDEX_48000)->CarryCount())
        {
            c *= 2;
        }
        // Stages tied by 2:1 filters keep a fixed ratio of block sizes: b = 64 gives 16, 32 and 64
        // frames in the 44.1 kHz family.
        const ULONG aulSizes[RATE_INDEX_COUNT] = {b / 4, b / 2, b, c, 2 * c, 4 * c};
        for (ULONG r = 0; r < RATE_INDEX_COUNT; r++)
        {
            pBus->Stage(r)->Mix(PASS_START_BLOCK | PASS_LATE_INPUTS, aulSizes[r]);
        }
        for (ULONG p = 0; p < STAGE_PAIRS; p++)
        {
            auto S = [&](ULONG r) { return pBus->Stage(r, p); };
            auto Up = [&](ULONG to, ULONG from) {
                // The 2:1 filters have nothing to do without signal or tail. The polyphase
                // converters are called regardless, as their phase, position and carry move on
                // during silence too.
                if (S(from)->HasSignalOrTail())
                {
                    Upsample2x(S(to), S(from));
                }
            };
            auto Down = [&](ULONG to, ULONG from) {
                if (S(from)->HasSignalOrTail())
                {
                    Decimate2x(S(to), S(from));
                }
            };
            auto To48 = [&] {
                Resample44To48(S(RATE_INDEX_44100), S(RATE_INDEX_48000), S(RATE_INDEX_44100)->BlockFrames());
            };
            // The order matters: each stage must have received what comes from below or above
            // before it is converted onward. At 96 kHz, for example, To48 runs before the step
            // from 48 to 96 kHz, or the 44.1 kHz family would miss this block.
            Up(RATE_INDEX_22050, RATE_INDEX_11025);
            Up(RATE_INDEX_44100, RATE_INDEX_22050);
            switch (ulRate)
            {
            case 44100:
                Down(RATE_INDEX_96000, RATE_INDEX_192000);
                Down(RATE_INDEX_48000, RATE_INDEX_96000);
                Resample48To44(S(RATE_INDEX_48000), S(RATE_INDEX_44100), S(RATE_INDEX_48000)->BlockFrames());
                break;
            case 48000:
                Down(RATE_INDEX_96000, RATE_INDEX_192000);
                Down(RATE_INDEX_48000, RATE_INDEX_96000);
                To48();
                break;
            case 96000:
                To48();
                Down(RATE_INDEX_96000, RATE_INDEX_192000);
                Up(RATE_INDEX_96000, RATE_INDEX_48000);
                break;
            default:
                To48();
                Up(RATE_INDEX_96000, RATE_INDEX_48000);
                Up(RATE_INDEX_192000, RATE_INDEX_96000);
                break;
            }
        }
    };
    // Stands in for the output so that the buses have a sink. It lives on the stack, so its
    // reference counts are fixed and nothing deletes it.
    struct CSink : public IAudioStream
    {
        NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppv) override
        {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
        NTSTATUS STDMETHODCALLTYPE Start() override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE Stop() override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE Transfer() override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG) override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE Hold() override { return STATUS_SUCCESS; }
        NTSTATUS STDMETHODCALLTYPE Unhold() override { return STATUS_SUCCESS; }
        ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 1; }
    };
    // Delivers a tone into one pair of an eight-channel stage while the block is inside its windows.
    struct CPairSource : public CTestClientNode
    {
        ULONG m_ulGroup = 0; // which pair of the planar read
        std::vector<std::pair<ULONG, ULONG>> m_Windows;
        const ULONG* m_pulBlock = nullptr;
        ~CPairSource() { SetSink(nullptr); }
        bool Playing() const
        {
            for (const auto& w : m_Windows)
            {
                // Windows are half open: {330, 331} plays for block 330 alone.
                if (*m_pulBlock >= w.first && *m_pulBlock < w.second)
                {
                    return true;
                }
            }
            return false;
        }
        NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG p0, float* pC, float* pLfe,
                                               PULONG p2, float* pLs, float* pRs, PULONG p1, float* pLb,
                                               float* pRb, PULONG p3, ULONG n, ULONG) override
        {
            // The flags do not follow the order of their numbers: group 1 goes with p2 and group 2
            // with p1. A mismatch here would mark the wrong pair as present.
            float* apL[4] = {pL, pC, pLs, pLb};
            float* apR[4] = {pR, pLfe, pRs, pRb};
            PULONG apPresent[4] = {p0, p2, p1, p3};
            if (!Playing())
            {
                return STATUS_SUCCESS;
            }
            float* l = apL[m_ulGroup];
            float* r = apR[m_ulGroup];
            PULONG pPresent = apPresent[m_ulGroup];
            for (ULONG i = 0; i < n; i++)
            {
                // The phase comes from the shared block number, not from a counter of its own, so
                // a source linked a moment ago delivers the same samples as its twin that was
                // linked from the start.
                float f = 9000.0f * static_cast<float>(std::sin(0.05 * (*m_pulBlock * 131 + i)));
                l[i] = *pPresent ? l[i] + f : f;
                // The right plane gets the inverted tone, so exchanged planes cannot pass
                // unnoticed.
                r[i] = *pPresent ? r[i] - f : -f;
            }
            *pPresent = 1;
            return STATUS_SUCCESS;
        }
    };
    struct CSourceCase
    {
        ULONG ulRate;
        ULONG ulGroup;
        std::vector<std::pair<ULONG, ULONG>> windows;
    };
    const std::vector<CSourceCase> sources = {
        {11025, 2, {{40, 90}, {200, 230}}}, // the 2:1 chain into 44.1 kHz, long silences between
        {44100, 1, {{120, 160}, {330, 331}}},
        {192000, 3, {{60, 63}}},
        {48000, 0, {{300, 305}}},
        {96000, 1, {{250, 252}}},
    };
    for (ULONG ulBusRate : {48000u, 44100u, 96000u, 192000u})
    {
        CSink sink;
        ULONG ulBlock = 0;
        CMixBus full(nullptr);
        CMixBus idle(nullptr);
        ASSERT_EQ(full.Init(BUS_KIND_MULTICHANNEL, ulBusRate, ulBusRate, 8, 6, 0), STATUS_SUCCESS);
        ASSERT_EQ(idle.Init(BUS_KIND_MULTICHANNEL, ulBusRate, ulBusRate, 8, 6, 0), STATUS_SUCCESS);
        full.SetSink(&sink);
        idle.SetSink(&sink);
        // The vectors are created at full size and not resized afterwards, because the links hold
        // pointers to their elements.
        std::vector<CPairSource> fullSources(sources.size()), idleSources(sources.size());
        for (size_t i = 0; i < sources.size(); i++)
        {
            for (CPairSource* p : {&fullSources[i], &idleSources[i]})
            {
                p->m_ulGroup = sources[i].ulGroup;
                p->m_Windows = sources[i].windows;
                p->m_pulBlock = &ulBlock;
            }
            LinkSource(full.StageForRate(sources[i].ulRate), &fullSources[i]);
        }
        for (; ulBlock < 420; ulBlock++)
        {
            // The idle bus has a source linked only while it plays (it joins a stage idle until then).
            for (size_t i = 0; i < sources.size(); i++)
            {
                // The sink pointer doubles as the record of whether the source is linked; joining
                // or leaving happens before the pass, so it takes effect in this very block.
                bool bLinked = idleSources[i].m_pSink != nullptr;
                if (idleSources[i].Playing() != bLinked)
                {
                    if (bLinked)
                    {
                        idleSources[i].SetSink(nullptr);
                    }
                    else
                    {
                        LinkSource(idle.StageForRate(sources[i].ulRate), &idleSources[i]);
                    }
                }
            }
            if (ulBlock == 100)
            {
                // Pairs whose converters no longer move in step.
                for (CMixBus* pBus : {&full, &idle})
                {
                    // Block 100 lies between the windows, so no source is playing. Resetting one
                    // pair alone gives it another converter phase than its neighbours, which a
                    // pass that advanced all pairs by the state of the first would get wrong.
                    pBus->Stage(RATE_INDEX_44100, 2)->Reset();
                    pBus->Stage(RATE_INDEX_48000, 1)->Reset();
                }
            }
            FullPass(&full, ulBusRate);
            idle.ProcessPass(PASS_START_BLOCK | PASS_LATE_INPUTS, 128);
            for (ULONG r = 0; r < RATE_INDEX_COUNT; r++)
            {
                for (ULONG p = 0; p < STAGE_PAIRS; p++)
                {
                    CRateStage* a = full.Stage(r, p);
                    CRateStage* b = idle.Stage(r, p);
                    ASSERT_EQ(a == nullptr, b == nullptr);
                    if (!a)
                    {
                        continue;
                    }
                    SCOPED_TRACE(testing::Message() << "bus " << ulBusRate << " block " << ulBlock << " rate "
                                                    << kInternalRates[r] << " pair " << p);
                    ASSERT_EQ(a->Present(), b->Present());
                    ASSERT_EQ(full.Stage(r)->PairPresent(p), idle.Stage(r)->PairPresent(p));
                    ASSERT_EQ(a->BlockFrames(), b->BlockFrames());
                    ASSERT_EQ(a->ConverterPosition(), b->ConverterPosition());
                    ASSERT_EQ(a->ConverterPhase(), b->ConverterPhase());
                    ASSERT_EQ(a->CarryCount(), b->CarryCount());
                    // Samples are compared at the bus rate, where all the paths end, and just for
                    // pairs flagged present, since the planes of a silent pair need not have been
                    // written.
                    if (r == RateIndexOf(ulBusRate) && full.Stage(r)->PairPresent(p))
                    {
                        float *pAL, *pAR, *pBL, *pBR;
                        a->Planes(&pAL, &pAR);
                        b->Planes(&pBL, &pBR);
                        for (ULONG i = 0; i < a->BlockFrames(); i++)
                        {
                            ASSERT_EQ(pAL[i], pBL[i]) << "frame " << i;
                            ASSERT_EQ(pAR[i], pBR[i]) << "frame " << i;
                        }
                    }
                }
            }
        }
        // Both buses are taken apart while the sources and the sink they refer to are still in
        // scope.
        full.Disconnect();
        idle.Disconnect();
    }
}
