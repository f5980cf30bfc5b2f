// DC blocker and volume stage: Init sizes, the filter's decay and measured response, the gains applied at
// each width with their limits and rounding, the 50-block peak meter, and the gain table of level settings.
#include "capture_dsp_fixture.h"

#include "Levels.h"

namespace
{
using DcBlockerTest = CaptureDspTest;
using VolumeStageTest = CaptureDspTest;

// Levels are decibels in 16.16 fixed point: Db(-6) is -393216 and Db(-0.5) is -32768. The cast
// truncates toward zero.
constexpr LONG Db(double d)
{
    return LONG(d * 65536.0);
}

TEST_F(DcBlockerTest, FactoriesFailCleanlyWithoutPool)
{
    struct Case
    {
        ULONG ulTag;
        int iKind;
    };
    for (const Case& c : {Case{DC_BLOCKER_TAG, 0}, Case{VOLUME_STAGE_TAG, 1}, Case{SRC_OBJECT_TAG, 2}})
    {
        // The non-null start value makes the null check below prove that the factory itself
        // cleared the output pointer on failure.
        IProcessingNode* p = reinterpret_cast<IProcessingNode*>(1);
        KsimPoolFailTag(c.ulTag, TRUE);
        NTSTATUS status = c.iKind == 0   ? CreateDcBlocker(&p, nullptr)
                          : c.iKind == 1 ? CreateVolumeStage(&p, 16, nullptr)
                                         : CreateSampleRateConverter(&p, nullptr);
        // Failing is switched off before the next round, so each round refuses just its own tag.
        KsimPoolFailTag(c.ulTag, FALSE);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << c.iKind;
        EXPECT_EQ(p, nullptr) << c.iKind;
    }
}

TEST_F(DcBlockerTest, InitTakesExactlyAPcmFormat)
{
    IProcessingNode* pDc = nullptr;
    IProcessingNode* pVol = nullptr;
    ASSERT_EQ(CreateDcBlocker(&pDc, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(CreateVolumeStage(&pVol, 16, nullptr), STATUS_SUCCESS);
    Keep(pDc);
    Keep(pVol);
    UCHAR ab[24] = {};
    // The refused lengths lie on both sides of the accepted sizeof(f), so a longer buffer is
    // refused just as a short one is. The array of 24 bytes covers the largest length tried.
    for (ULONG cb : {0u, 15u, 17u, 18u, 20u})
    {
        EXPECT_EQ(pDc->Init(ab, cb), STATUS_UNSUCCESSFUL) << cb;
        EXPECT_EQ(pVol->Init(ab, cb), STATUS_UNSUCCESSFUL) << cb;
    }
    CAPTURE_PCM_FORMAT f = Format(48000, 32);
    EXPECT_EQ(pDc->Init(&f, sizeof(f)), STATUS_SUCCESS);
    EXPECT_EQ(pVol->Init(&f, sizeof(f)), STATUS_SUCCESS);
    EXPECT_EQ(pDc->SetParam(nullptr, nullptr, 0), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(pDc->GetParam(ab, 4), STATUS_NOT_IMPLEMENTED);
}

TEST_F(DcBlockerTest, ConstantInputDecaysWithTheFilterTimeConstant)
{
    IProcessingNode* p = NewDcBlocker(16);
    std::vector<SHORT> v(2 * 4000);
    for (size_t i = 0; i < v.size(); i += 2)
        v[i] = 1000; // right stays silent
    ASSERT_EQ(p->Process(v.data(), 4000), STATUS_SUCCESS);
    // y[n] = 1000 a R^n: about 1 / (1 - R) = 1,061 samples to fall to 1/e.
    const double a = 0.999529f;
    const double R = 0.99905795f;
    for (ULONG n : {0u, 1u, 100u, 1061u, 2000u, 3999u})
    {
        // The tolerance of 1.0 leaves room for rounding to whole samples. At n = 1061 the formula
        // gives about 367.7, which the check after the loop compares with 1000 / e = 367.9.
        EXPECT_NEAR(v[2 * n], 1000.0 * a * std::pow(R, n), 1.0) << n;
        EXPECT_EQ(v[2 * n + 1], 0) << n;
    }
    EXPECT_NEAR(v[2 * 1061], 1000.0 / std::exp(1.0), 2.0);
    // Reset forgets the history: the same block starts over.
    std::vector<SHORT> w(2 * 10, 0);
    for (size_t i = 0; i < w.size(); i += 2)
        w[i] = 1000;
    p->Reset();
    p->Process(w.data(), 10);
    // The first output is 1000 * 0.999529 = 999.5, rounded to 1000. Had the history survived
    // Reset, the constant input would have continued its decay, at about 1000 * R^4000 = 23.
    EXPECT_EQ(w[0], 1000);
}

TEST_F(DcBlockerTest, MeasuredResponseAtTheCornerAndAbove)
{
    struct Point
    {
        double dHz;
        double dExpectedDb;
    };
    // One-pole high-pass with a = (1 + R) / 2: -3 dB at 7.2 Hz, -0.53 dB at 20 Hz, -0.02 dB at 100 Hz, unity
    // at half the sample rate.
    for (const Point& pt : {Point{7.2, -3.0}, Point{20.0, -0.53}, Point{100.0, -0.02}, Point{1000.0, 0.0}})
    {
        // A new node for each frequency keeps the history of one sine out of the next. The corner
        // follows from R: (1 - R) * 48000 / (2 * pi) = 7.2 Hz.
        IProcessingNode* p = NewDcBlocker(32);
        const ULONG n = 48000 * 3;
        std::vector<LONG> v(2 * n);
        // A peak of 1.0e9 is under half of full scale, so the output limit cannot bend the
        // measured response.
        for (ULONG i = 0; i < n; i++)
            v[2 * i] = v[2 * i + 1] = LONG(1.0e9 * std::sin(2 * kCapturePi * pt.dHz * i / 48000.0));
        p->Process(v.data(), n);
        std::vector<double> x;
        // The first 48,000 frames, about 45 time constants, are dropped so that the start-up
        // transient does not enter the fit. Dividing by the input's peak makes the fitted
        // amplitude the gain itself.
        for (ULONG i = n / 3; i < n; i++)
            x.push_back(double(v[2 * i]) / 1.0e9);
        const double dDb = ToDb(FitAmplitudes(x, 48000.0, {pt.dHz})[0]);
        std::printf("DC blocker at %.1f Hz: %.3f dB\n", pt.dHz, dDb);
        EXPECT_NEAR(dDb, pt.dExpectedDb, 0.05) << pt.dHz;
    }
}

TEST_F(DcBlockerTest, FullScaleStepsSaturateAndOtherWidthsPassUntouched)
{
    IProcessingNode* p = NewDcBlocker(32);
    // Full-scale swings: the step of 2^32 passes the negative limit, the step back stays positive.
    LONG al[6] = {2147483647, 0, LONG(-2147483647 - 1), 0, 2147483647, 0};
    p->Process(al, 3);
    // The tolerance is in 32-bit sample units and allows for single-precision arithmetic, whose
    // neighbouring values are 128 apart just below 2^31.
    EXPECT_NEAR(al[0], 2147483647.0 * double(0.999529f), 256.0);
    // The step contributes -2^32 * 0.999529, about -4.2929e9, and the decayed previous output adds
    // back about 2.1445e9. The sum of -2.1485e9 is beyond the range and is held at -2147483647,
    // one above the lowest LONG.
    EXPECT_EQ(al[2], -2147483647);
    EXPECT_GT(al[4], 2000000000);
    // The OR is zero only if all three right samples are zero, so nothing of the left channel's
    // swings reaches the right.
    EXPECT_EQ(al[1] | al[3] | al[5], 0);

    // Init accepts 24 bits, but Process must then leave the data alone. The 12 bytes are two
    // stereo frames of 6 bytes.
    IProcessingNode* p24 = NewDcBlocker(24);
    UCHAR ab[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    UCHAR abCopy[12];
    memcpy(abCopy, ab, sizeof(ab));
    p24->Process(ab, 2);
    EXPECT_EQ(memcmp(ab, abCopy, sizeof(ab)), 0);
}

TEST_F(VolumeStageTest, GainsLimitsAndRounding)
{
    const double dUnity = DbToGain(0);
    struct Case
    {
        const char* pszName;
        USHORT wBits;
        LONG lLevel; // applied to both channels; 1 = leave the initial gain of 1.0
        LONG lIn;
        LONG lOut;
        LONG lPeak; // GetParam's 16-bit value after the block
    };
    // A final 0 in a row means that the expected peak is derived from lOut further down. At 0 dB
    // the 16-bit maximum loses just under half a step, 32767 / 65536, so rounding restores 32767,
    // while the 32-bit path truncates.
    const Case cases[] = {
        {"-32768 at gain 1.0 stays, peak 32767", 16, 1, -32768, -32768, 32767},
        {"32767 at 0 dB rounds back up", 16, Db(0), 32767, 32767, 32767},
        {"+3 dB counts as 0 dB", 16, Db(3), 32767, 32767, 32767},
        {"-6 dB halves, rounded", 16, Db(-6), 10001, LONG(std::lround(10001 * double(DbToGain(Db(-6))))), 0},
        {"-100 dB silences", 16, Db(-100), 30000, 0, 0},
        {"32-bit at 0 dB truncates", 32, Db(0), 2147483647, LONG(2147483647.0 * dUnity), 0},
        {"32-bit negative limit", 32, 1, LONG(-2147483647 - 1), -2147483647, 32767},
        {"32-bit peak is the magnitude >> 16", 32, 1, 0x12345678, 0x12345678, 0x1234},
    };
    for (const Case& c : cases)
    {
        // A new stage per case starts with gain 1.0 and an empty meter, so neither a level nor a
        // peak carries over from the row before.
        IProcessingNode* p = NewVolumeStage(c.wBits);
        if (c.lLevel != 1)
        {
            LONG l = c.lLevel;
            LONG r = c.lLevel;
            EXPECT_EQ(p->SetParam(&l, &r, 0), STATUS_SUCCESS);
        }
        ULONG ulPeak = 0;
        if (c.wBits == 16)
        {
            SHORT as[2] = {SHORT(c.lIn), SHORT(c.lIn)};
            p->Process(as, 1);
            EXPECT_EQ(as[0], c.lOut) << c.pszName;
            EXPECT_EQ(as[1], c.lOut) << c.pszName;
        }
        else
        {
            LONG al[2] = {c.lIn, c.lIn};
            p->Process(al, 1);
            EXPECT_EQ(al[0], c.lOut) << c.pszName;
            EXPECT_EQ(al[1], c.lOut) << c.pszName;
        }
        ASSERT_EQ(p->GetParam(&ulPeak, sizeof(ulPeak)), STATUS_SUCCESS);
        // The meter reads the samples after the gain, so the expected peak comes from the output:
        // 2147451135 >> 16 is 32767 for the 32-bit 0 dB row. The -32768 row states its peak,
        // because its magnitude does not fit and is reported as 32767.
        LONG lPeak = c.lPeak ? c.lPeak : (c.wBits == 16 ? std::abs(c.lOut) : LONG(std::abs(c.lOut) >> 16));
        EXPECT_EQ(ulPeak, (ULONG(lPeak) << 16) | ULONG(lPeak)) << c.pszName;
    }
    EXPECT_EQ(LONG(2147483647.0 * dUnity), 2147451135); // 0 dB is 65,535/65,536 rounded up to a float
}

TEST_F(VolumeStageTest, SetParamTakesEachGivenChannelAndOnlyValidWidths)
{
    IProcessingNode* p = NewVolumeStage(16);
    LONG r = Db(-6);
    // A null pointer leaves that channel's gain as it was: the left stays at the initial 1.0 while
    // the right takes -6 dB.
    EXPECT_EQ(p->SetParam(nullptr, &r, 24), STATUS_SUCCESS); // width 24 ignored: still 16-bit
    SHORT as[2] = {20000, 20000};
    p->Process(as, 1);
    EXPECT_EQ(as[0], 20000);
    EXPECT_EQ(as[1], SHORT(std::lround(20000 * double(DbToGain(Db(-6))))));
    EXPECT_NEAR(DbToGain(Db(-6)), 0.501, 0.001);

    // The gains persist across Init and Reset; Init takes the width.
    CAPTURE_PCM_FORMAT f = Format(48000, 32);
    p->Init(&f, sizeof(f));
    p->Reset();
    LONG al[2] = {1 << 30, 1 << 30};
    p->Process(al, 1);
    EXPECT_EQ(al[0], 1 << 30);
    EXPECT_NEAR(al[1], double(1 << 30) * 0.501, 1e6);
    // Width through SetParam.
    EXPECT_EQ(p->SetParam(nullptr, nullptr, 16), STATUS_SUCCESS);
    SHORT as2[2] = {1000, 1000};
    p->Process(as2, 1);
    EXPECT_EQ(as2[0], 1000);
    EXPECT_NEAR(as2[1], 501, 1);
}

TEST_F(VolumeStageTest, MeterCoversTheLastFiftyBlocks)
{
    IProcessingNode* p = NewVolumeStage(16);
    ULONG ulPeak = 0;
    EXPECT_EQ(p->GetParam(&ulPeak, 3), STATUS_UNSUCCESSFUL);
    SHORT asLoud[2] = {-12000, 5};
    // The larger channel's magnitude decides the reading: -12000 on the left hides the 5 on the
    // right, and both halves of the result hold 12000.
    p->Process(asLoud, 1);
    // The loud block and these 49 make 50, so it is just inside the window. The single block after
    // the first reading pushes it out and the peak drops to 0.
    for (int i = 0; i < 49; i++)
        p->Process(nullptr, 0); // a block without frames still counts
    p->GetParam(&ulPeak, 4);
    EXPECT_EQ(ulPeak, (12000u << 16) | 12000u);
    p->Process(nullptr, 0);
    p->GetParam(&ulPeak, 4);
    EXPECT_EQ(ulPeak, 0u);
    // Reset clears the peaks; a width outside 16/32 records nothing and leaves the samples.
    p->Process(asLoud, 1);
    p->Reset();
    p->GetParam(&ulPeak, 4);
    EXPECT_EQ(ulPeak, 0u);
    CAPTURE_PCM_FORMAT f = Format(48000, 24);
    p->Init(&f, sizeof(f));
    // The two 24-bit samples are the positive and negative extremes, so a meter that did look at
    // them could not read 0.
    UCHAR ab[6] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80};
    p->Process(ab, 1);
    p->GetParam(&ulPeak, 4);
    EXPECT_EQ(ulPeak, 0u);
    EXPECT_EQ(ab[2], 0x7F);
}

TEST_F(VolumeStageTest, GainTableOfLevelSettings)
{
    std::printf("level (dB)  DbToGain    measured gain (dB)\n");
    // The list covers a level above the 0 dB cap, fractions between whole decibels, and the silent
    // end of the scale.
    for (double dLevel : {3.0, 0.0, -0.5, -1.0, -3.0, -6.0, -10.0, -20.0, -40.0, -60.0, -80.0, -99.0, -100.0})
    {
        IProcessingNode* p = NewVolumeStage(32);
        LONG l = Db(dLevel);
        p->SetParam(&l, &l, 32);
        // 4,800 frames hold exactly 100 cycles of the 1 kHz tone.
        const ULONG n = 4800;
        std::vector<LONG> v(2 * n);
        std::vector<double> x(n);
        for (ULONG i = 0; i < n; i++)
            v[2 * i] = v[2 * i + 1] = LONG(1.5e9 * std::sin(2 * kCapturePi * 1000.0 * i / 48000.0));
        p->Process(v.data(), n);
        for (ULONG i = 0; i < n; i++)
            x[i] = double(v[2 * i]) / 1.5e9;
        const double dGain = FitAmplitudes(x, 48000.0, {1000.0})[0];
        std::printf("%10.1f  %.8f  %10.3f\n", dLevel, double(DbToGain(l)), ToDb(dGain));
        // The gain is the level's linear value, interpolated between whole decibels (within 0.02 dB) in steps
        // of 2^-16 (so -99 dB is already silent).
        const double dNominal = std::pow(10.0, std::min(dLevel, 0.0) / 20.0);
        EXPECT_NEAR(dGain, double(DbToGain(l)), 1e-7) << dLevel;
        // The wider of two bounds applies. The relative 0.0025 is about 0.02 dB and governs down
        // to roughly -44 dB; below that one gain step of 1 / 65536 takes over. At -99 dB the
        // nominal 0.0000112 is less than that step, so a gain of 0 passes.
        EXPECT_NEAR(dGain, dNominal, std::max(1.0 / 65536.0, dNominal * 0.0025)) << dLevel;
    }
}
} // namespace
