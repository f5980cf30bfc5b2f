// Upmixer: its filterbank's round trip, steering of mono, anti-phase and silent inputs, the identity preset
// and the preset gains, SetType's reconfiguration and the type-2 and layout-4 rules.
#include <gtest/gtest.h>

#include <ksim.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "EngineObject.h"
#include "upmix/UpmixFilterbank.h"
#include "upmix/Upmixer.h"

namespace
{

// Runs noise through the filterbank and through whole upmixers, and compares the planes that come
// out with what the steering, the presets and the type rules call for. The filterbank test drives
// Analyse and Synthesise directly; the others take upmixers from CreateUpmixer, mostly by way of
// Make, feed them with Run and judge the planes by level, sample by sample or against a second
// upmixer. The fixture keeps the upmixers until TearDown, which destroys them and then looks for
// pool blocks left behind. Run's marker value lets a test tell a written plane from one left
// alone.
TEST(UpmixFilterbank, AnalysisThenSynthesisGivesTheInputBackDelayed)
{
    KsimReset(KsimDeterministic);
    {
        CUpmixFilterbank bank;
        ASSERT_EQ(bank.Create(), 1u);
        bank.DesignTables();
        std::mt19937 rng(4);
        std::normal_distribution<double> g(0, 1000);
        const size_t n = 32 * 600;
        std::vector<double> x(n), y(n), hist(UPMIX_TAPS, 0.0);
        for (double& v : x)
            v = g(rng);
        UPMIX_SYNTH_STATE* st = new UPMIX_SYNTH_STATE{};
        double sub[32];
        for (size_t at = 0; at < n; at += 32)
        {
            // hist is a sliding window of UPMIX_TAPS samples, oldest first: the 32 oldest fall out
            // and the new 32 go in at the end. Source and destination overlap, hence memmove.
            memmove(hist.data(), hist.data() + 32, (UPMIX_TAPS - 32) * sizeof(double));
            for (int i = 0; i < 32; i++)
                hist[UPMIX_TAPS - 32 + i] = x[at + i];
            bank.Analyse(hist.data(), sub);
            bank.Synthesise(sub, st, y.data() + at);
        }
        delete st;
        bank.Free();
        // Analysis and synthesis together scale the signal by 2^-5 / sqrt(2), about 0.0221, so a
        // sample of 1000 comes back as about 22.1. Dividing y by this lets the error be taken
        // against the input itself.
        const double gain = std::pow(2.0, -5) / std::sqrt(2.0);
        double e = 0, s = 0;
        // Starting at 4000 leaves the start-up from zero histories out of the measure and keeps i
        // - UPMIX_BANK_DELAY from wrapping below zero.
        for (size_t i = 4000; i < n; i++)
        {
            double d = y[i] / gain - x[i - UPMIX_BANK_DELAY];
            e += d * d, s += x[i - UPMIX_BANK_DELAY] * x[i - UPMIX_BANK_DELAY];
        }
        // Error energy over signal energy: below -60 dB the error holds less than a millionth of
        // the input's energy.
        double db = 10 * std::log10(e / s);
        RecordProperty("round_trip_error_db", std::to_string(db));
        EXPECT_LT(db, -60.0) << "round trip error";
    }
    // Counted outside the inner scope, when the bank has been both freed and destroyed.
    EXPECT_EQ(KsimPoolOutstandingBlocks('Wdm '), 0u);
}

const char* const kPlaneNames[8] = {"L", "R", "Ls", "Rs", "C", "LFE", "Lb", "Rb"};

class UpmixerTest : public testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override
    {
        // The upmixers have to go before the blocks are counted, or their own memory would be
        // reported as a leak.
        for (CUpmixer* p : m_made)
            p->Destroy();
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u);
        EXPECT_EQ(KsimPoolOutstandingBlocks('Wdm '), 0u);
    }
    // Sets type, level and preset before the first block, so a test begins with a configured
    // upmixer. The pointer stays the fixture's: m_made holds it for TearDown, and a test must not
    // destroy it itself.
    CUpmixer* Make(ULONG ulLayout, ULONG ulType = 1, ULONG ulPreset = 7, float fLevel = 0.5f)
    {
        CUpmixer* p = static_cast<CUpmixer*>(CreateUpmixer(nullptr, ulLayout, 48000));
        EXPECT_NE(p, nullptr);
        m_made.push_back(p);
        p->SetType(ulType);
        p->SetLevel(fLevel);
        p->SetPreset(ulPreset);
        return p;
    }
    // Runs the inputs through in blocks of 128 (planes start at a marker value); 8 planes out.
    static std::vector<std::vector<double>> Run(CUpmixer* p, const std::vector<double>& l,
                                                const std::vector<double>& r, size_t from = 0, size_t to = 0)
    {
        std::vector<std::vector<double>> out(8);
        std::vector<float> planes(8 * 128);
        float* pp[8];
        for (int i = 0; i < 8; i++)
            pp[i] = planes.data() + 128 * i;
        // A to of 0 stands for the end of the input. Only whole blocks are run: 300 samples would
        // give two blocks and lose the last 44, so the tests use lengths and split points that are
        // multiples of 128.
        to = to ? to : l.size();
        for (size_t at = from; at + 128 <= to; at += 128)
        {
            // The marker is written again before each block, so a plane that Process leaves alone
            // reads 7 throughout and not what an earlier block left. 7 is exact in float, so it
            // can be compared for equality.
            for (float& v : planes)
                v = 7.0f;
            for (int i = 0; i < 128; i++)
                pp[0][i] = float(l[at + i]), pp[1][i] = float(r[at + i]);
            // The inputs are output planes 0 and 1 themselves, so Process is run in place and has
            // to have read a sample before it overwrites it.
            const float* in[2] = {pp[0], pp[1]};
            p->Process(in, pp);
            for (int c = 0; c < 8; c++)
                out[c].insert(out[c].end(), pp[c], pp[c] + 128);
        }
        return out;
    }
    std::vector<CUpmixer*> m_made;
};

// White noise with an RMS of about 3000. The same seed gives the same samples, so runs can be
// compared exactly, and different seeds give independent channels.
std::vector<double> Noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 3000);
    std::vector<double> v(n);
    for (double& x : v)
        x = g(rng);
    return v;
}

// Mean square of v from sample from onwards, in dB against reference: an RMS equal to the
// reference gives 0 dB, sqrt(2) times it gives about 3 dB. The 1e-30 keeps the logarithm finite
// for an all-zero plane, which reads -300 dB.
double Db(const std::vector<double>& v, size_t from, double reference)
{
    double s = 0;
    for (size_t i = from; i < v.size(); i++)
        s += v[i] * v[i];
    return 10 * std::log10(s / double(v.size() - from) / (reference * reference) + 1e-30);
}

TEST_F(UpmixerTest, MonoGoesToTheCentreAntiPhaseToTheSurroundsSilenceStaysSilent)
{
    const size_t n = 128 * 200;
    std::vector<double> x = Noise(n, 1), minus(n), zero(n, 0.0);
    for (size_t i = 0; i < n; i++)
        minus[i] = -x[i];
    // dB against the input's level; 0 marks a plane that carries less than -30 dB; planes the layout
    // does not have keep their marker.
    const double kQuiet = -30.0;
    struct Case
    {
        const char* name;
        ULONG layout;
        const std::vector<double>* r;
        // Mono puts both channels into one plane at sqrt(2) times the amplitude, hence 3.0 for the
        // centre. Anti-phase gives two planes at the input's own level, hence 0.0, the same number
        // that marks a quiet plane, so the loop below decides by the case which of the two is
        // meant.
        double want[8];
    } const cases[] = {
        {"mono, 5.1", 5, &x, {0, 0, 0, 0, 3.0, 0, 0, 0}},
        {"mono, 7.1", 7, &x, {0, 0, 0, 0, 3.0, 0, 0, 0}},
        {"anti-phase, 5.1", 5, &minus, {0, 0, 0.0, 0.0, 0, 0, 0, 0}},
        {"anti-phase, 7.1", 7, &minus, {0, 0, 0, 0, 0, 0, 0.0, 0.0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CUpmixer* p = Make(c.layout);
        std::vector<std::vector<double>> out = Run(p, x, *c.r);
        // Equal power left and right puts lr at 0 in both cases. The sign of fb tells them apart:
        // near +1 for mono, near -1 for anti-phase.
        for (ULONG g = 0; g < UPMIX_GROUPS; g++)
        {
            UPMIX_STEERING s = p->Group(g);
            EXPECT_NEAR(s.lr, 0.0, 1e-9) << "group " << g;
            EXPECT_NEAR(std::fabs(s.fb), 1.0, 0.02) << "group " << g; // the +4 of the ratio
            EXPECT_EQ(s.fb > 0, c.r == &x) << "group " << g;
        }
        std::string table;
        for (int k = 0; k < 8; k++)
        {
            // Plane 5 is not written by layout 5 or 7, and planes 6 and 7 are not written by
            // layout 5, so all their samples must still be the marker.
            if (k == 5 || (c.layout == 5 && k >= 6))
            {
                for (double v : out[k])
                    ASSERT_EQ(v, 7.0) << kPlaneNames[k] << " is not the layout's";
                continue;
            }
            // Only the second half is measured, 12800 of 25600 samples, so the smoothed steering
            // has had time to settle.
            double db = Db(out[k], n / 2, 3000);
            table += std::string(kPlaneNames[k]) + " " + std::to_string(db) + "  ";
            const bool bAnti = c.r != &x;
            // Mono belongs in the centre. Anti-phase goes to Ls and Rs on layout 5 but to Lb and
            // Rb on layout 7, where Ls and Rs then have to be quiet.
            bool bCarries = (!bAnti && k == 4) || (bAnti && c.layout == 5 && (k == 2 || k == 3)) ||
                            (bAnti && c.layout == 7 && (k == 6 || k == 7));
            if (bCarries)
                EXPECT_NEAR(db, c.want[k], 0.5) << kPlaneNames[k];
            else
                EXPECT_LT(db, kQuiet) << kPlaneNames[k];
        }
        RecordProperty(c.name, table);
    }

    // Zero input must give exact zeros and a neutral steering, so the power ratios may not turn
    // into a NaN when both sides are 0. Plane 5 is left out because it keeps its marker.
    CUpmixer* p = Make(7);
    std::vector<std::vector<double>> out = Run(p, zero, zero);
    for (int k : {0, 1, 2, 3, 4, 6, 7})
        for (double v : out[k])
            ASSERT_EQ(v, 0.0) << kPlaneNames[k];
    EXPECT_EQ(p->Broadband().lr, 0.0);
    EXPECT_EQ(p->Broadband().fb, 0.0);
}

TEST_F(UpmixerTest, PresetsMoveLevelAndSevenIsTheIdentity)
{
    const size_t n = 128 * 60;
    std::vector<double> l = Noise(n, 2), r = Noise(n, 3);
    // Mixing half of l into r gives the pair a correlation of about 0.71, between independent and
    // mono, so the signal is not steered wholly to one place.
    for (size_t i = 0; i < n; i++)
        r[i] = 0.5 * r[i] + 0.5 * l[i];
    std::vector<std::vector<double>> neutral = Run(Make(7), l, r);
    std::vector<std::vector<double>> seven = Run(Make(7, 1, 7), l, r);
    EXPECT_EQ(seven, neutral) << "preset 7";

    double a, b, c;
    // Preset 0 moves everything to the rear: L is added in full to Ls, and the centre goes to Lb
    // at 0.7071. The first gain of 0 empties the front planes, which therefore must be exactly
    // zero.
    CUpmixer* p0 = Make(7, 1, 0);
    p0->PresetGains(&a, &b, &c);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 1.0);
    EXPECT_NEAR(c, 0.7071, 1e-12);
    std::vector<std::vector<double>> zero = Run(p0, l, r);
    for (size_t i = 0; i < n; i++)
    {
        ASSERT_EQ(zero[0][i], 0.0);
        ASSERT_EQ(zero[4][i], 0.0);
        // The sums are made here in double from planes already rounded to float, so a small
        // tolerance is needed where the zeros above can be compared exactly.
        ASSERT_NEAR(zero[2][i], neutral[2][i] + neutral[0][i], 1e-2);
        ASSERT_NEAR(zero[6][i], neutral[6][i] + c * neutral[4][i], 1e-2);
    }
    // The other end of the range: the surround and back planes are folded into the front at full
    // gain, so L becomes the neutral L + Ls + Lb and Ls is emptied.
    CUpmixer* p14 = Make(7, 1, 20);
    p14->PresetGains(&a, &b, &c);
    EXPECT_EQ(a, 1.0) << "20 counts as 14";
    EXPECT_EQ(b, 0.0);
    std::vector<std::vector<double>> front = Run(p14, l, r);
    for (size_t i = 0; i < n; i++)
    {
        ASSERT_NEAR(front[0][i], neutral[0][i] + neutral[2][i] + neutral[6][i], 1e-2);
        ASSERT_EQ(front[2][i], 0.0);
    }
}

TEST_F(UpmixerTest, SetTypeRestartsOnlyOnANewTypeAndTypeTwoKeepsTheInput)
{
    const size_t n = 128 * 40;
    std::vector<double> l = Noise(n, 4), r = Noise(n, 5);
    CUpmixer* whole = Make(5);
    std::vector<std::vector<double>> ref = Run(whole, l, r);
    // The same input in two runs with SetType(1) between them. n / 2 is 2560 samples, 20 blocks,
    // so the cut falls on a block boundary and the joined output must equal the unbroken run bit
    // for bit.
    CUpmixer* split = Make(5);
    std::vector<std::vector<double>> first = Run(split, l, r, 0, n / 2);
    split->SetType(1);
    std::vector<std::vector<double>> second = Run(split, l, r, n / 2);
    for (int k : {0, 1, 2, 3, 4})
    {
        first[k].insert(first[k].end(), second[k].begin(), second[k].end());
        EXPECT_EQ(first[k], ref[k]) << "the same type again changes nothing";
    }
    // A new type starts from zero histories and outputs: as a fresh upmixer of that type from there on,
    // and silence after the change is silence (layout 4 in type 1 folds a centre that type 2 does not make).
    const struct
    {
        ULONG ulLayout, ulFrom, ulTo;
    } changes[] = {{5, 1, 3}, {4, 1, 2}, {4, 1, 3}, {7, 3, 2}};
    const std::vector<double> silence(n / 2, 0.0);
    for (const auto& c : changes)
    {
        SCOPED_TRACE(testing::Message()
                     << "layout " << c.ulLayout << ", type " << c.ulFrom << " to " << c.ulTo);
        CUpmixer* changed = Make(c.ulLayout, c.ulFrom);
        // This run fills the filter histories and the steering with the old type's signal; its
        // output is thrown away. Anything SetType fails to clear would show up in the next run.
        Run(changed, l, r, 0, n / 2);
        changed->SetType(c.ulTo);
        std::vector<std::vector<double>> restarted = Run(changed, l, r, 0, n / 2);
        std::vector<std::vector<double>> fresh = Run(Make(c.ulLayout, c.ulTo), l, r, 0, n / 2);
        CUpmixer* quiet = Make(c.ulLayout, c.ulFrom);
        Run(quiet, l, r, 0, n / 2);
        quiet->SetType(c.ulTo);
        // Silence shows a leftover most plainly: a history that still held signal would ring out
        // into the first blocks after the change.
        std::vector<std::vector<double>> silent = Run(quiet, silence, silence);
        for (int k = 0; k < 8; k++)
        {
            double dDiff = 0, dPeak = 0;
            for (size_t i = 0; i < fresh[k].size(); i++)
                dDiff = std::max(dDiff, std::fabs(restarted[k][i] - fresh[k][i]));
            for (double v : silent[k])
                dPeak = std::max(dPeak, std::fabs(v == 7.0 ? 0.0 : v)); // 7 marks a plane not written
            EXPECT_EQ(dDiff, 0.0) << kPlaneNames[k] << " against a fresh upmixer";
            EXPECT_EQ(dPeak, 0.0) << kPlaneNames[k] << " of silence";
        }
    }

    // Type 2: the centre gain is the level (0 on layout 4); a level that is not finite is ignored.
    CUpmixer* t2 = Make(5, 2, 7, 0.25f);
    // 0.25 and 0.75 are exact in float, so the gain can be compared for equality after its
    // conversion to double.
    EXPECT_EQ(t2->CentreGain(), 0.25);
    t2->SetLevel(std::nanf(""));
    EXPECT_EQ(t2->Level(), 0.25f);
    CUpmixer* quad = Make(4, 2, 7, 0.75f);
    // Layout 4 forces only the centre gain to 0; the level that was set is kept and still reads
    // back.
    EXPECT_EQ(quad->CentreGain(), 0.0);
    EXPECT_EQ(quad->Level(), 0.75f);
    EXPECT_EQ(Make(5, 9)->Type(), 1u) << "an unknown type counts as 1";

    // Type 2 with level 0 passes the input pair through the filterbank: L and R come back 480 late.
    CUpmixer* pass = Make(5, 2, 7, 0.0f);
    std::vector<std::vector<double>> out = Run(pass, l, r);
    const double gain = 1.0; // the bank's scale is undone by the input and output scales
    double e = 0, s = 0;
    // Both channels go into one error ratio. Starting at 2000 skips the start-up and keeps the
    // delayed index inside the input.
    for (size_t i = 2000; i < n; i++)
        for (int c = 0; c < 2; c++)
        {
            double want = (c ? r : l)[i - UPMIX_BANK_DELAY];
            double d = out[c][i] / gain - want;
            e += d * d, s += want * want;
        }
    double db = 10 * std::log10(e / s);
    RecordProperty("type2_round_trip_error_db", std::to_string(db));
    EXPECT_LT(db, -60.0);
}

// The smoothing's new weights by rate: the broadband ones scaled from 48 kHz's by the rate's factor (192 kHz
// a set of its own, a rate outside the list 48 kHz's), the groups' by the table of the rate's group.
TEST_F(UpmixerTest, SmoothingFollowsTheRateTables)
{
    // A broadband weight is the 48 kHz one times the rate's factor: the third at 96 kHz is 0.004 *
    // 0.5 = 0.002. The 44.1 kHz factor is the rounded 1.088, not 48000 / 44100 = 1.08844, and the
    // tolerance of 1e-12 tells the two apart.
    const double kBroadband48[4] = {0.05, 0.0125, 0.004, 0.005};
    const double kGroups48[UPMIX_GROUPS] = {0.05, 0.15, 0.25, 0.3, 0.35, 0.4, 0.4,
                                            0.4,  0.4,  0.4,  0.4, 0.5,  0.5};
    const struct
    {
        ULONG ulRate;
        double broadband, groups;
    } rates[] = {{32000, 1.5, 1},      {44100, 1.088, 1},        {48000, 1, 1},
                 {64000, 0.75, 1},     {88200, 0.54421769, 0.5}, {96000, 0.5, 0.5},
                 {176400, 0.25, 0.25}, {192000, 0.25, 0.25},     {22050, 1, 1},
                 {8000, 1, 1}};
    for (const auto& r : rates)
    {
        SCOPED_TRACE(r.ulRate);
        // Created directly because Make is fixed to 48 kHz. It still goes into m_made, after the
        // null check, so that TearDown destroys it.
        CUpmixer* p = static_cast<CUpmixer*>(CreateUpmixer(nullptr, 5, r.ulRate));
        ASSERT_NE(p, nullptr);
        m_made.push_back(p);
        double broadband[4], groups[UPMIX_GROUPS];
        p->Smoothing(broadband, groups);
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(broadband[i], kBroadband48[i] * r.broadband, 1e-12) << "broadband " << i;
        for (ULONG g = 0; g < UPMIX_GROUPS; g++)
            EXPECT_NEAR(groups[g], kGroups48[g] * r.groups, 1e-12) << "group " << g;
    }
}

} // namespace
