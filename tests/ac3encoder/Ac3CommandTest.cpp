// The encoder's command entry: command and configuration checks, block index and state words, frame
// accounting, and running without its kit objects.

#include "Ac3Harness.h"

#include <ksim.h>

#include <gtest/gtest.h>

using namespace ac3test;

namespace
{
class Ac3Command : public ::testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override { EXPECT_TRUE(KsimCheckClean()) << KsimViolationText(); }
    std::vector<double> m_Block = std::vector<double>(6 * 256, 0.25);
};

constexpr ULONG Status(ULONG error) { return (error << 16) | AC3_STATUS_BASE; }
} // namespace

TEST_F(Ac3Command, UnknownCommandsAreRefused)
{
    Ac3Session session;
    for (ULONG command : {0u, 17u, 19u, 0x10012u + 1})
    {
        const AC3_ENCODE_RESULT r = session.EncodeBlock(m_Block.data(), command);
        EXPECT_EQ(0xFFFFFFFFu, r.Status) << command;
        EXPECT_EQ(nullptr, r.pStateWords) << command;
    }
    EXPECT_EQ(0u, session.Encoder()->m_Command.BlockIndex);
    AC3_ENCODE_RESULT r = session.Encoder()->EncodeCommand(AC3_COMMAND_ENCODE_BLOCK, nullptr);
    EXPECT_EQ(0xFFFFFFFFu, r.Status);
}

// A non-zero upper half codes nothing and comes back as the error field.
TEST_F(Ac3Command, UpperHalfComesBackAsError)
{
    Ac3Session session;
    const AC3_ENCODE_RESULT r = session.EncodeBlock(m_Block.data(), (7u << 16) | AC3_COMMAND_ENCODE_BLOCK);
    EXPECT_EQ(Status(7), r.Status);
    EXPECT_EQ(0u, session.Encoder()->m_Command.WordsWritten);
    for (ULONG i = 0; i < AC3_FRAME_WORDS; ++i)
        ASSERT_EQ(0, session.LastFrame()[i]);
}

// Block 0 refuses a configuration the encoder does not code; that frame codes nothing.
TEST_F(Ac3Command, ConfigurationErrors)
{
    struct Case
    {
        ULONG config, config2, error;
    } cases[] = {
        {kConfig51, kConfig2, AC3_ERROR_NONE},
        {kConfigStereo, kConfig2, AC3_ERROR_NONE},
        {kConfigStereo | 8, kConfig2 | (3 << 5), AC3_ERROR_NONE}, // 2/0 with LFE, surround mode 3
        {1, kConfig2, AC3_ERROR_ACMOD},
        {6 | 8, kConfig2, AC3_ERROR_ACMOD},
        {kConfig51 | (1 << 12), kConfig2, AC3_ERROR_FSCOD},
        {kConfig51 | (2 << 12), kConfig2, AC3_ERROR_FSCOD},
        {kConfig51, kConfig2 & ~31u, AC3_ERROR_DIALNORM},
        {kConfig51, (kConfig2 & ~(15u << 7)) | (8 << 7), AC3_ERROR_BANDWIDTH},
    };
    for (const Case& c : cases)
    {
        Ac3Session session(c.config, c.config2);
        for (int b = 0; b < 6; ++b)
        {
            const AC3_ENCODE_RESULT r = session.EncodeBlock(m_Block.data());
            ASSERT_EQ(Status(c.error), r.Status) << "config " << c.config << " block " << b;
            ASSERT_NE(nullptr, r.pStateWords);
            EXPECT_EQ(13u, r.pStateWords[0]);
        }
        if (c.error == AC3_ERROR_NONE)
        {
            EXPECT_EQ(0x0B77, session.LastFrame()[0]);
            EXPECT_EQ(ULONG(AC3_FRAME_WORDS), session.Encoder()->m_Command.WordsWritten);
        }
        else
        {
            EXPECT_EQ(0u, session.Encoder()->m_Command.WordsWritten) << c.config;
            for (ULONG i = 0; i < AC3_FRAME_WORDS; ++i)
                ASSERT_EQ(0, session.LastFrame()[i]) << c.config;
        }
    }
}

// The block index runs 0..5 and wraps; each block reports its words, and the six add up to the frame.
TEST_F(Ac3Command, BlockIndexAndStateWords)
{
    Ac3Session session;
    for (int frame = 0; frame < 3; ++frame)
    {
        ULONG total = 0;
        for (ULONG b = 0; b < 6; ++b)
        {
            const AC3_ENCODE_RESULT r = session.EncodeBlock(m_Block.data());
            EXPECT_EQ((b + 1) % 6, session.Encoder()->m_Command.BlockIndex);
            total += r.pStateWords[1];
            EXPECT_EQ(total, r.pStateWords[3]);
            EXPECT_EQ(total, session.Encoder()->m_Command.WordsWritten);
            if (b < 5)
            {
                EXPECT_LT(total, ULONG(AC3_FRAME_WORDS));
            }
        }
        EXPECT_EQ(ULONG(AC3_FRAME_WORDS), total);
    }
}

// Absent channels (stride 0) are silence: the frame equals one coded from zero input on those channels.
TEST_F(Ac3Command, AbsentChannelsAreSilence)
{
    std::vector<double> tone(6 * 256 * 12);
    for (size_t i = 0; i < tone.size() / 6; ++i)
        for (int c = 0; c < 6; ++c)
            tone[i * 6 + c] = (c == kL || c == kR) ? 0.3 * std::sin(0.05 * double(i) * (c + 1)) : 0.0;
    std::vector<double> loud = tone;
    for (size_t i = 0; i < loud.size() / 6; ++i)
        for (int c : {kC, kLs, kRs, kLfe})
            loud[i * 6 + c] = 0.9;
    Ac3Session reference;
    Ac3Session strided;
    for (int c : {kC, kLs, kRs, kLfe})
        strided.Strides()[c] = 0;
    EXPECT_EQ(reference.Encode(tone).bytes, strided.Encode(loud).bytes);
}

// A new encoder selects the kit's variant; without its kit objects (pool exhausted for the kit) it still
// writes whole frames with valid CRCs.
TEST_F(Ac3Command, RunsWithoutKitObjects)
{
    KsimPoolFailTag(KsimTag("Wdm "), TRUE);
    Ac3Session session;
    KsimPoolFailTag(KsimTag("Wdm "), FALSE);
    ASSERT_NE(nullptr, session.Encoder());
    std::vector<double> x(6 * 256 * 12, 0.5);
    const EncodedStream& s = session.Encode(x);
    ASSERT_EQ(2u * 2560, s.bytes.size());
    for (int f = 0; f < 2; ++f)
    {
        EXPECT_EQ(0u, BitwiseCrc(s.bytes.data() + f * 2560 + 2, 1598));
        EXPECT_EQ(0u, BitwiseCrc(s.bytes.data() + f * 2560 + 2, 2558));
    }
}
