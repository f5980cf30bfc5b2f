// The engine settings block: defaults, per-reader dirty words, the caller-block marking and predicates.
#include <gtest/gtest.h>

#include <string.h>

#include "EngineSettings.h"

namespace
{

// Pins down the contract of the settings object that the engine's parts read from. Setters store a
// group and raise its dirty bits, getters copy or point to the stored values and clear bits, and
// the predicates combine speaker code, enables and downmix flags into yes or no answers. The
// object is built on the stack with a null constructor argument, so no state passes from one test
// to the next. Within a test the order of calls matters, because a read changes what later dirty
// checks return.
TEST(EngineSettings, FreshBlockDefaults)
{
    CEngineSettings s(nullptr);
    LONG alLevels[LEVEL_METER_BANDS];
    s.GetLevels(alLevels);
    for (LONG l : alLevels)
    {
        // The cast compares raw bits. As a signed LONG the pattern 0xFFA00000 is -6291456, which
        // is -96 * 65536.
        EXPECT_EQ(static_cast<ULONG>(l), 0xFFA00000u);
    }
    // Must come before the getters below, since reading the corner frequency or the speaker sizes
    // clears dirty bits. 0x37 has bits 0, 1, 2, 4 and 5 set.
    EXPECT_EQ(s.SpeakerManagementDirty(), 0x37u);
    EXPECT_EQ(s.m_ulSpeakerCode, 4u);
    EXPECT_EQ(s.GetBassCornerFrequency(), 100u);
    const ULONG* pulSizes = s.GetSpeakerSizes();
    const ULONG aulSizes[8] = {1, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(pulSizes, aulSizes, sizeof(aulSizes)), 0);

    MatrixDecoderParams matrix;
    // Reader mask 0 copies the block on behalf of no reader. That keeps the dirty bits raised,
    // which the IsMatrixChanged and IsDual2DChanged checks at the end of this test depend on.
    ASSERT_EQ(s.GetMatrixParams(&matrix, 0), 1u);
    EXPECT_EQ(matrix.Enable, 0u);
    EXPECT_EQ(matrix.Mode, 2u);
    EXPECT_EQ(matrix.ControlA, 7u);
    EXPECT_EQ(matrix.ControlB, 3u);
    EXPECT_EQ(matrix.Flag, 0u);
    Dual2DParams dual;
    ASSERT_EQ(s.GetDual2D(&dual, 0), 1u);
    EXPECT_EQ(dual.On, 1u);
    EXPECT_EQ(dual.Balance, 7u);
    EXPECT_EQ(dual.Centre, 3u);
    UpmixerParams upmix;
    ASSERT_EQ(s.GetUpmixParams(&upmix, 0), 1u);
    EXPECT_EQ(upmix.Enable, 0u);
    EXPECT_EQ(upmix.Type, 1u);
    EXPECT_FLOAT_EQ(upmix.Level, 0.5f);

    EXPECT_EQ(s.m_ulMatrixOption, 1u);
    EXPECT_EQ(s.GetHeadphoneRoom(), 1u);
    EXPECT_EQ(s.GetVirtualSpeakerMode(), 4u);
    EXPECT_EQ(s.m_ulLevelPanning, 1u);
    EXPECT_FLOAT_EQ(s.m_fReferenceDistance, 1.0f);
    const float afAzimuth[8] = {-45, 45, -135, 135, 0, -165, 165, 90};
    for (int i = 0; i < 8; i++)
    {
        EXPECT_FLOAT_EQ(s.m_afAzimuth[i], afAzimuth[i]) << i;
        EXPECT_FLOAT_EQ(s.m_afDistance[i], 1.0f) << i;
    }
    EXPECT_FLOAT_EQ(s.m_fSourceScale, 1.0f);
    // Every reader sees every group once at the start.
    EXPECT_TRUE(s.IsMatrixChanged(SETTINGS_READER_STEREO_UPMIX));
    EXPECT_TRUE(s.IsDual2DChanged(SETTINGS_READER_MIXER));
    EXPECT_TRUE(s.IsGeometryChanged(SETTINGS_READER_MIXER));
}

TEST(EngineSettings, InfoRecordTexts)
{
    CEngineSettings s(nullptr);
    const EngineInfoRecord& info = s.GetInfo();
    EXPECT_STREQ(info.Version, "1073.2.0.0");
    // Only the length of this text is pinned, not its wording.
    EXPECT_EQ(strlen(info.RightsHolder), 32u);
    EXPECT_STREQ(info.Platform, "x86 32-bit");
    EXPECT_STREQ(info.Components[0], "1.1.3");
    EXPECT_STREQ(info.Components[1], "1.1.3");
    EXPECT_STREQ(info.Components[2], "1.1.4");
    EXPECT_STREQ(info.Components[3], "1.0.1");
    // Nothing after a terminator is left undefined.
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&info);
    // The index counts from the start of the record, so this is the last byte of Version only
    // while Version stays the first member.
    EXPECT_EQ(p[sizeof(info.Version) - 1], 0);
    EXPECT_EQ(p[127], 0);
}

TEST(EngineSettings, TwoReadersSeeEachChangeOnce)
{
    CEngineSettings s(nullptr);
    Dual2DParams block;
    // Or-ing the two masks acknowledges the initial change for both readers in a single read, so
    // that the checks after SetDual2D see only that set.
    s.GetDual2D(&block, SETTINGS_READER_STEREO_UPMIX | SETTINGS_READER_MIXER);
    EXPECT_FALSE(s.IsDual2DChanged(SETTINGS_READER_STEREO_UPMIX));
    EXPECT_FALSE(s.IsDual2DChanged(SETTINGS_READER_MIXER));

    Dual2DParams changed = {0, 10, 2};
    s.SetDual2D(&changed);
    EXPECT_TRUE(s.IsDual2DChanged(SETTINGS_READER_STEREO_UPMIX));
    EXPECT_TRUE(s.IsDual2DChanged(SETTINGS_READER_MIXER));

    // A read clears the bit of the reader named in the mask and no other, so the mixer still has
    // the change pending afterwards.
    ASSERT_EQ(s.GetDual2D(&block, SETTINGS_READER_STEREO_UPMIX), 1u);
    EXPECT_EQ(block.Balance, 10u);
    EXPECT_FALSE(s.IsDual2DChanged(SETTINGS_READER_STEREO_UPMIX));
    EXPECT_TRUE(s.IsDual2DChanged(SETTINGS_READER_MIXER));

    ASSERT_EQ(s.GetDual2D(&block, SETTINGS_READER_MIXER), 1u);
    EXPECT_FALSE(s.IsDual2DChanged(SETTINGS_READER_MIXER));
    // A null destination reads nothing and keeps the bits.
    s.SetDual2D(&changed);
    // Returning 0 without clearing the bit matters: a failed read that cleared it would lose the
    // change for the mixer.
    EXPECT_EQ(s.GetDual2D(nullptr, SETTINGS_READER_MIXER), 0u);
    EXPECT_TRUE(s.IsDual2DChanged(SETTINGS_READER_MIXER));
    EXPECT_EQ(s.SetDual2D(nullptr), 0u);
}

TEST(EngineSettings, SpeakerManagementBitsPerGetter)
{
    CEngineSettings s(nullptr);
    ULONG a, b, c;
    // These five getters together bring the initial 0x37 down to 0. The values read are not used;
    // GetSpeakerTrim is not needed for this.
    s.GetBassManagement(&a, &b);
    s.GetBassCornerFrequency();
    s.GetSpeakerSizes();
    s.GetSpeakerCompensation();
    s.GetDelays(&a, &b, &c);
    EXPECT_EQ(s.SpeakerManagementDirty(), 0u);

    s.SetSpeakerTrim(4, 0.5f, -0.5f);
    EXPECT_EQ(s.SpeakerManagementDirty(), SPKMGMT_DIRTY_TRIMS);
    s.SetDelays(1, 2, 3);
    // Dirty bits accumulate across setters: the pending trims bit survives SetDelays, and each of
    // the two is later cleared by its own getter.
    EXPECT_EQ(s.SpeakerManagementDirty(), SPKMGMT_DIRTY_TRIMS | SPKMGMT_DIRTY_DELAYS);
    const float* pTrim0;
    const float* pTrim1;
    s.GetSpeakerTrim(&pTrim0, &pTrim1);
    EXPECT_FLOAT_EQ(pTrim0[4], 0.5f);
    EXPECT_FLOAT_EQ(pTrim1[4], -0.5f);
    EXPECT_EQ(s.SpeakerManagementDirty(), SPKMGMT_DIRTY_DELAYS);
    s.GetDelays(&a, &b, &c);
    EXPECT_EQ(a + b + c, 6u);
    EXPECT_EQ(s.SpeakerManagementDirty(), 0u);
}

TEST(EngineSettings, MatrixParamsMarkTheCallersBlock)
{
    CEngineSettings s(nullptr);
    MatrixDecoderParams mode3 = {1, 3, 5, 4, 1};
    ASSERT_EQ(s.SetMatrixParams(&mode3), 1u);
    // In mode 3 the setter writes back into the caller's block, setting bit 31 of Enable, ControlB
    // and Flag: 4 becomes 0x80000004. Mode and ControlA keep their values, so the argument cannot
    // be const or shared with code that expects it unchanged.
    EXPECT_EQ(mode3.Enable, 0x80000001u);
    EXPECT_EQ(mode3.Mode, 3u);
    EXPECT_EQ(mode3.ControlA, 5u);
    EXPECT_EQ(mode3.ControlB, 0x80000004u);
    EXPECT_EQ(mode3.Flag, 0x80000001u);
    MatrixDecoderParams stored;
    s.GetMatrixParams(&stored, 0);
    EXPECT_EQ(stored.Enable, 1u);
    EXPECT_EQ(stored.ControlB, 4u);
    EXPECT_EQ(stored.Flag, 1u);

    // Mode 2 clears the marks, whatever bit 31 the caller brought (the stored copy never has it).
    MatrixDecoderParams mode2 = {0x80000001u, 0x80000002u, 7, 0x80000003u, 0x80000000u};
    s.SetMatrixParams(&mode2);
    EXPECT_EQ(mode2.Enable, 1u);
    EXPECT_EQ(mode2.ControlB, 3u);
    EXPECT_EQ(mode2.Flag, 0u);
    // The caller's Mode keeps its bit 31, yet the block was handled as mode 2. The mode is
    // therefore chosen with that bit masked off: 0x80000002 & 0x7FFFFFFF = 2.
    EXPECT_EQ(mode2.Mode, 0x80000002u);
    s.GetMatrixParams(&stored, 0);
    EXPECT_EQ(stored.Mode, 2u);

    // Other modes leave the caller's block alone.
    MatrixDecoderParams mode9 = {0x80000001u, 9, 1, 2, 3};
    // Taken before the call, because SetMatrixParams may write to the block it is given.
    MatrixDecoderParams copy = mode9;
    s.SetMatrixParams(&mode9);
    EXPECT_EQ(memcmp(&mode9, &copy, sizeof(copy)), 0);
    EXPECT_EQ(s.SetMatrixParams(nullptr), 0u);
}

TEST(EngineSettings, ChannelLevelsReportOneChange)
{
    CEngineSettings s(nullptr);
    const LONG* pl;
    // Uses up the initial change, so the 1 returned further down can only come from the sets.
    s.GetChannelLevels(&pl, SETTINGS_READER_MIXER);
    LONG alFirst[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    LONG alSecond[8] = {-1, -2, -3, -4, -5, -6, -7, -8};
    s.SetChannelLevels(alFirst);
    s.SetChannelLevels(alSecond);
    // Two sets before a read leave one pending change, and the last values win. The result here
    // tells whether the levels changed since this reader's last call, so the repeat returns 0.
    EXPECT_EQ(s.GetChannelLevels(&pl, SETTINGS_READER_MIXER), 1u);
    EXPECT_EQ(memcmp(pl, alSecond, sizeof(alSecond)), 0);
    EXPECT_EQ(s.GetChannelLevels(&pl, SETTINGS_READER_MIXER), 0u);
}

TEST(EngineSettings, EqualizerWorkingRows)
{
    CEngineSettings s(nullptr);
    s.SetBandGain(0, 0, 10);
    // The working gain is the given gain minus the mean of its row. One band at 10 gives a
    // whole-number mean of 1, so that band becomes 10 - 1 = 9 and the others 0 - 1 = -1.
    EXPECT_EQ(s.GetWorkingGain(0, 0), 9);
    for (ULONG b = 1; b < EQ_BANDS; b++)
    {
        EXPECT_EQ(s.GetWorkingGain(0, b), -1) << b;
    }
    // A negative mean leaves the row as given.
    CEngineSettings t(nullptr);
    t.SetBandGain(2, 3, -25);
    // A lone -25 makes the mean negative. Subtracting it would raise the untouched bands above 0,
    // so the row stays as it was set.
    EXPECT_EQ(t.GetWorkingGain(2, 3), -25);
    EXPECT_EQ(t.GetWorkingGain(2, 4), 0);
    // Large gains do not overflow the mean.
    CEngineSettings u(nullptr);
    for (ULONG b = 0; b < EQ_BANDS; b++)
    {
        u.SetBandGain(1, b, 0x7FFFFFFF);
    }
    // With every band at 0x7FFFFFFF the mean is that same value and the difference is 0. Two such
    // gains already exceed a signed 32-bit sum, so the total needs a wider type.
    EXPECT_EQ(u.GetWorkingGain(1, 0), 0);
}

// One row of the truth table: five inputs, then the expected answer of five predicates. The rows
// are filled by position, so the field order must match them.
struct PredicateCase
{
    ULONG ulCode;
    ULONG ulHeadphone;
    ULONG ulVirtualSpeaker;
    ULONG ulForce;
    ULONG ulDownmix;
    BOOL bHeadphoneOn;
    BOOL bVirtualSpeakerOn;
    BOOL bVirtualizerActive;
    BOOL bFoldDown;
    BOOL bFoldDownWithout;
};

TEST(EngineSettings, VirtualizerAndFoldDownPredicates)
{
    // The force flag makes the virtualizer active for codes 1 and 4 but does not count as
    // headphone or virtual speaker. In row {1, 0, 0, 1, 1} the virtualizer is active, yet the
    // plain fold-down is false and the one without virtualizer is true. Code 3 ignores all three
    // switches.
    const PredicateCase cases[] = {
        // code hp vs force downmix | hpOn vsOn active fold foldWithout
        {1, 0, 0, 0, 0, FALSE, FALSE, FALSE, FALSE, FALSE},
        {1, 1, 0, 0, 1, TRUE, FALSE, TRUE, TRUE, FALSE},
        {1, 0, 0, 1, 1, FALSE, FALSE, TRUE, FALSE, TRUE},
        {1, 0, 1, 0, 1, FALSE, FALSE, FALSE, FALSE, TRUE},
        {4, 0, 1, 0, 1, FALSE, TRUE, TRUE, TRUE, FALSE},
        {4, 0, 0, 0, 1, FALSE, FALSE, FALSE, FALSE, TRUE},
        {4, 0, 0, 1, 0, FALSE, FALSE, TRUE, FALSE, FALSE},
        {20, 0, 1, 0, 1, FALSE, TRUE, TRUE, FALSE, FALSE},
        {20, 0, 0, 1, 1, FALSE, FALSE, TRUE, FALSE, FALSE},
        {3, 1, 1, 1, 1, FALSE, FALSE, FALSE, TRUE, FALSE},
        {5, 0, 0, 0, 1, FALSE, FALSE, FALSE, TRUE, FALSE},
        {6, 0, 0, 0, 1, FALSE, FALSE, FALSE, TRUE, FALSE},
        {6, 0, 0, 0, 9, FALSE, FALSE, FALSE, FALSE, FALSE}, // downmix flags must equal 1
        {7, 0, 0, 0, 1, FALSE, FALSE, FALSE, FALSE, FALSE},
        {19, 0, 0, 0, 1, FALSE, FALSE, FALSE, FALSE, FALSE},
        {2, 0, 1, 0, 1, FALSE, FALSE, FALSE, FALSE, FALSE},
    };
    for (const PredicateCase& c : cases)
    {
        CEngineSettings s(nullptr);
        s.m_ulSpeakerCode = c.ulCode;
        s.SetHeadphoneEnable(c.ulHeadphone);
        s.SetVirtualSpeakerEnable(c.ulVirtualSpeaker);
        s.SetForceOn(c.ulForce);
        s.m_ulDownmixFlags = c.ulDownmix;
        SCOPED_TRACE(testing::Message()
                     << "code " << c.ulCode << " hp " << c.ulHeadphone << " vs " << c.ulVirtualSpeaker
                     << " force " << c.ulForce << " downmix " << c.ulDownmix);
        // A BOOL predicate may return any nonzero value for true, so both sides are reduced to 0
        // or 1 before comparing.
        EXPECT_EQ(!!s.IsHeadphoneVirtualizerOn(), !!c.bHeadphoneOn);
        EXPECT_EQ(!!s.IsVirtualSpeakerOn(), !!c.bVirtualSpeakerOn);
        EXPECT_EQ(!!s.IsVirtualizerActive(), !!c.bVirtualizerActive);
        EXPECT_EQ(!!s.IsFoldDownActive(), !!c.bFoldDown);
        EXPECT_EQ(!!s.IsFoldDownWithoutVirtualizer(), !!c.bFoldDownWithout);
    }
}

struct BlockActiveCase
{
    ULONG ulCode;
    ULONG ulEnable;
    ULONG ulHeadphone;
    ULONG ulVirtualSpeaker;
    ULONG ulForce;
    // One expectation serves both the matrix decoder and the upmixer, which follow the same rule.
    BOOL bActive;
};

TEST(EngineSettings, MatrixAndUpmixActive)
{
    // Enable is required throughout. Codes 3, 6, 7 and 20 need nothing more, while 1 and 4 also
    // need an active virtualizer: {4, 1, 1, 0, 0} is false because the headphone switch has no
    // effect at code 4, and {4, 1, 0, 0, 1} is true through force.
    const BlockActiveCase cases[] = {
        {6, 0, 0, 0, 0, FALSE}, {6, 1, 0, 0, 0, TRUE},  {7, 1, 0, 0, 0, TRUE},  {3, 1, 0, 0, 0, TRUE},
        {20, 1, 0, 0, 0, TRUE}, {1, 1, 0, 0, 0, FALSE}, {1, 1, 1, 0, 0, TRUE},  {1, 1, 0, 1, 0, FALSE},
        {4, 1, 0, 0, 0, FALSE}, {4, 1, 0, 1, 0, TRUE},  {4, 1, 1, 0, 0, FALSE}, {4, 1, 0, 0, 1, TRUE},
        {1, 1, 0, 0, 1, TRUE},  {4, 0, 0, 1, 1, FALSE},
    };
    for (const BlockActiveCase& c : cases)
    {
        CEngineSettings s(nullptr);
        s.m_ulSpeakerCode = c.ulCode;
        s.SetHeadphoneEnable(c.ulHeadphone);
        s.SetVirtualSpeakerEnable(c.ulVirtualSpeaker);
        s.SetForceOn(c.ulForce);
        // Mode 2 with controls 7 and 3 repeats the defaults, so Enable is the only matrix value
        // that varies between rows.
        MatrixDecoderParams matrix = {c.ulEnable, 2, 7, 3, 0};
        s.SetMatrixParams(&matrix);
        UpmixerParams upmix = {c.ulEnable, 1, 0.5f, 7};
        s.SetUpmixParams(&upmix);
        SCOPED_TRACE(testing::Message()
                     << "code " << c.ulCode << " enable " << c.ulEnable << " hp " << c.ulHeadphone << " vs "
                     << c.ulVirtualSpeaker << " force " << c.ulForce);
        EXPECT_EQ(!!s.IsMatrixActive(), !!c.bActive);
        EXPECT_EQ(!!s.IsUpmixActive(), !!c.bActive);
    }
}

TEST(EngineSettings, ForceAndGeometryReaders)
{
    CEngineSettings s(nullptr);
    // Clears the mixer's initial bits, so the change reported below comes from the two sets.
    s.GetForceOn(SETTINGS_READER_MIXER);
    s.GetGeometryEnable(SETTINGS_READER_MIXER);
    s.SetForceOn(1);
    s.SetGeometryEnable(1);
    EXPECT_TRUE(s.IsGeometryChanged(SETTINGS_READER_MIXER));
    EXPECT_EQ(s.GetForceOn(SETTINGS_READER_MIXER), 1u);
    EXPECT_EQ(s.GetGeometryEnable(SETTINGS_READER_MIXER), 1u);
    EXPECT_FALSE(s.IsGeometryChanged(SETTINGS_READER_MIXER));
    // The engine reader has not read the group since construction, and the mixer's reads leave its
    // bit alone.
    EXPECT_TRUE(s.IsGeometryChanged(SETTINGS_READER_ENGINE));
}

} // namespace
