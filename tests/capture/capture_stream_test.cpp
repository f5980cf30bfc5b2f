// The capture pin end to end on the virtual clock: a counting microphone recorded through front end 1, the
// capture processor and the capture stream.
#include "capture_fixture.h"

#include "CaptureStream.h"

namespace
{

class CaptureStreamTest : public testing::Test, protected CaptureFixture
{
  protected:
    void SetUp() override
    {
        Start();
        std::string error;
        ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, "counting", &error)) << error;
    }
    void TearDown() override
    {
        m_Session.Close();
        EXPECT_EQ(Stop(), STATUS_SUCCESS);
    }
    NTSTATUS Stop() { return StopDriver(); }

    hvhost::CaptureSession m_Session;
};

TEST_F(CaptureStreamTest, CountingMicrophoneArrivesUnbrokenAcrossWrapsAndRestarts)
{
    ASSERT_EQ(m_Session.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    EXPECT_EQ(Processor()->StagingSize(), 4096u);
    EXPECT_EQ(Processor()->FrontEndSize(), 4096u);
    ASSERT_EQ(m_Session.Run(), STATUS_SUCCESS);
    RunAndRead(m_Session, 300);
    // 300 ms are over 14 rings of 4096 bytes; the pipe's first requests take some 50 ms.
    EXPECT_GE(m_Session.Data().size(), 4u * 48 * 200);
    const std::vector<int16_t> first = Samples16(m_Session.Data());
    EXPECT_GE(ExpectUnbrokenCount(first, "first run"), 48u * 200);

    // A pause and a new run start a new stretch; each stretch counts without a break, and nothing recorded
    // before the pause comes again.
    ASSERT_EQ(m_Session.Pause(), STATUS_SUCCESS);
    RunAndRead(m_Session, 50);
    m_Session.Data().clear();
    ASSERT_EQ(m_Session.Run(), STATUS_SUCCESS);
    RunAndRead(m_Session, 200);
    const std::vector<int16_t> second = Samples16(m_Session.Data());
    EXPECT_GE(ExpectUnbrokenCount(second, "after the restart"), 48u * 120);
    ASSERT_GE(first.size(), 2u);
    ASSERT_GE(second.size(), 2u);
    size_t f = 0;
    while (f + 1 < second.size() / 2 && second[2 * f] == 0)
        f++;
    EXPECT_GT(uint16_t(second[2 * f]), uint16_t(first[first.size() - 2]))
        << "no stale audio after the restart";
}

// A client that does not read for longer than the buffer lasts has lost what was overwritten: it is told
// (an overrun, nothing read), and then reads the newest data, unbroken, from where the stream is.
TEST_F(CaptureStreamTest, AClientABufferBehindIsToldAndGoesOnFromTheNewestData)
{
    ASSERT_EQ(m_Session.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(m_Session.Run(), STATUS_SUCCESS);
    RunAndRead(m_Session, 100);
    const std::vector<int16_t> before = Samples16(m_Session.Data());
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(m_Session.Pin()->Overruns(), 0u);

    KsimRunFor(KSIM_MS(60)); // the 4096-byte buffer holds 21 ms
    m_Session.Data().clear();
    EXPECT_EQ(m_Session.Poll(), 0u);
    EXPECT_EQ(m_Session.Pin()->Overruns(), 1u);

    RunAndRead(m_Session, 50);
    const std::vector<int16_t> after = Samples16(m_Session.Data());
    EXPECT_GE(ExpectUnbrokenCount(after, "after the overrun"), 48u * 40);
    EXPECT_EQ(m_Session.Pin()->Overruns(), 1u);
    // 60 ms passed unread: the next frame is at least that far on.
    ASSERT_GE(after.size(), 2u);
    EXPECT_GE(uint16_t(uint16_t(after[0]) - uint16_t(before[before.size() - 2])), 48u * 55);
}

} // namespace
