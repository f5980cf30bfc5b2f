// The shared capture buffer through its device-control code, as user-mode programs use it: the command
// table, a reader of the mapped ring while the counting microphone plays, a forged write index, requests
// from another process, and a handle that goes without a close.
#include "capture_fixture.h"

#include "Adapter.h"
#include "SharedBufferObject.h"

#include "Play.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

struct Field
{
    ULONG ulOffset;
    ULONG ulBytes; // 1, 2 or 4
    ULONG ulValue;
};

class SharedBufferTest : public testing::Test, protected CaptureFixture
{
  protected:
    void SetUp() override
    {
        Start();
        std::string error;
        ASSERT_TRUE(hvhost::SetMicrophone(*m_Handset, "counting", &error)) << error;
        m_pProcess = KsimCreateUserProcess();
        KsimAttachProcess(m_pProcess);
        m_pHandle = pcsim::OpenDevice(m_Fdo);
        ASSERT_NE(m_pHandle, nullptr);
    }
    void TearDown() override
    {
        KsimAttachProcess(m_pProcess);
        pcsim::CloseDevice(m_pHandle);
        KsimAttachProcess(nullptr);
        KsimDeleteUserProcess(m_pProcess);
        EXPECT_EQ(StopDriver(), STATUS_SUCCESS);
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }

    CSharedBuffer* Buffer() const
    {
        return static_cast<CSharedBuffer*>(GetAdapterExtension(m_Fdo)->m_pSharedBufferContext);
    }

    // One request: the header words (and the word at 16) in, cbIn bytes sent, cbOut bytes of output.
    pcsim::DeviceControlResult Send(ULONG ulOpened, ULONG ulCommand, ULONG ulSub, ULONG ulSize,
                                    ULONG ulWord16, ULONG cbIn, ULONG cbOut,
                                    std::vector<UCHAR>* pOut = nullptr, PFILE_OBJECT pHandle = nullptr)
    {
        std::vector<UCHAR> in(64, 0);
        const ULONG words[5] = {ulOpened, ulCommand, ulSub, ulSize, ulWord16};
        std::memcpy(in.data(), words, sizeof(words));
        std::vector<UCHAR> out(64, 0xCC);
        pcsim::DeviceControlResult r =
            pcsim::DeviceControl(m_Fdo, IOCTL_DRIVER_SHARED_BUFFER, in.data(), cbIn, out.data(), cbOut,
                                 UserMode, pHandle ? pHandle : m_pHandle);
        if (pOut)
            *pOut = out;
        return r;
    }
    NTSTATUS Open() { return Send(0, 1, 0, 20, 1, 20, 36).Status; }
    NTSTATUS SetRun(ULONG ulState) { return Send(1, 5, 2, 20, ulState, 20, 20).Status; }
    SHARED_RING* UserRing()
    {
        std::vector<UCHAR> out;
        if (Send(1, 4, 0, 8, 0, 16, 24, &out).Status != STATUS_SUCCESS)
            return nullptr;
        ULONG ulAddress = 0;
        std::memcpy(&ulAddress, out.data() + 20, 4);
        return reinterpret_cast<SHARED_RING*>(ULONG_PTR(ulAddress));
    }

    PEPROCESS m_pProcess = nullptr;
    PFILE_OBJECT m_pHandle = nullptr;
    hvhost::CaptureSession m_Session;
};

// Each row runs after the ones above it. The output starts as 0xCC bytes: after a success, the Information
// bytes are the header as sent (Opened set by the open), the reply's fields and zeros, never anything else.
TEST_F(SharedBufferTest, CommandsAgainstStatusAndReplyBytes)
{
    struct Row
    {
        const char* what;
        ULONG ulOpened, ulCommand, ulSub, ulSize, ulWord16, cbIn, cbOut;
        NTSTATUS Status;
        std::vector<Field> fields; // besides the header
    } rows[] = {
        {"no input", 0, 1, 0, 20, 1, 0, 36, STATUS_INVALID_PARAMETER, {}},
        {"a header cut short", 0, 1, 0, 20, 1, 12, 36, STATUS_INVALID_PARAMETER, {}},
        {"a command before the open", 1, 3, 1, 16, 0, 16, 32, STATUS_INVALID_PARAMETER, {}},
        {"open with Size 16", 0, 1, 0, 16, 1, 20, 36, STATUS_INVALID_PARAMETER, {}},
        {"open with byte 16 zero", 0, 1, 0, 20, 0, 20, 36, STATUS_INVALID_PARAMETER, {}},
        {"open without byte 16", 0, 1, 0, 20, 1, 16, 36, STATUS_INVALID_PARAMETER, {}},
        {"open into a buffer short of the reply", 0, 1, 0, 20, 1, 20, 20, STATUS_INVALID_PARAMETER, {}},
        {"open",
         0,
         1,
         0,
         20,
         1,
         20,
         40,
         STATUS_SUCCESS,
         {{0, 4, 1}, {20, 4, 48000}, {24, 4, 48000}, {28, 2, 2}, {30, 2, 2}, {32, 2, 16}, {34, 2, 16}}},
        {"a second open", 0, 1, 0, 20, 1, 20, 36, STATUS_INVALID_PARAMETER, {}},
        {"format with SubCommand 0", 1, 3, 0, 16, 0, 16, 32, STATUS_INVALID_PARAMETER, {}},
        {"format with Size 15", 1, 3, 1, 15, 0, 16, 32, STATUS_INVALID_PARAMETER, {}},
        {"format into a short buffer", 1, 3, 1, 16, 0, 16, 30, STATUS_INVALID_PARAMETER, {}},
        {"format without Opened", 0, 3, 1, 16, 0, 16, 32, STATUS_INVALID_PARAMETER, {}},
        {"format",
         1,
         3,
         1,
         16,
         0,
         16,
         48,
         STATUS_SUCCESS,
         {{16, 2, 1}, {18, 2, 2}, {20, 4, 48000}, {30, 2, 16}}},
        {"buffer with Size 7", 1, 4, 0, 7, 0, 16, 24, STATUS_INVALID_PARAMETER, {}},
        {"buffer into a short buffer", 1, 4, 0, 8, 0, 16, 20, STATUS_INVALID_PARAMETER, {}},
        {"buffer", 1, 4, 0, 8, 0, 16, 24, STATUS_SUCCESS, {{16, 4, 8200}, {20, 4, 0 /* checked apart */}}},
        {"run state before any set", 1, 5, 1, 4, 0, 16, 20, STATUS_SUCCESS, {{16, 4, 0}}},
        {"run state with Size 3", 1, 5, 1, 3, 0, 16, 20, STATUS_INVALID_PARAMETER, {}},
        {"set run state 3", 1, 5, 2, 20, 3, 20, 20, STATUS_INVALID_PARAMETER, {}},
        {"set without the state's bytes", 1, 5, 2, 20, 2, 16, 20, STATUS_INVALID_PARAMETER, {}},
        {"set running", 1, 5, 2, 20, 2, 20, 20, STATUS_SUCCESS, {}},
        {"set running again", 1, 5, 2, 20, 2, 20, 20, STATUS_INVALID_PARAMETER, {}},
        {"run state while running", 1, 5, 1, 4, 0, 16, 24, STATUS_SUCCESS, {{16, 4, 2}}},
        {"set stopped", 1, 5, 2, 20, 1, 20, 20, STATUS_SUCCESS, {}},
        {"command 6", 1, 6, 0, 20, 0, 20, 20, STATUS_INVALID_PARAMETER, {}},
        {"close", 1, 2, 0, 16, 0, 16, 16, STATUS_SUCCESS, {}},
        {"buffer after the close", 1, 4, 0, 8, 0, 16, 24, STATUS_INVALID_PARAMETER, {}},
        {"open again",
         0,
         1,
         0,
         20,
         1,
         20,
         36,
         STATUS_SUCCESS,
         {{0, 4, 1}, {20, 4, 48000}, {24, 4, 48000}, {28, 2, 2}, {30, 2, 2}, {32, 2, 16}, {34, 2, 16}}},
        {"set running after reopening", 1, 5, 2, 20, 2, 20, 20, STATUS_SUCCESS, {}},
        {"close while running", 1, 2, 0, 16, 0, 16, 16, STATUS_SUCCESS, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::vector<UCHAR> out;
        const pcsim::DeviceControlResult r =
            Send(row.ulOpened, row.ulCommand, row.ulSub, row.ulSize, row.ulWord16, row.cbIn, row.cbOut, &out);
        ASSERT_EQ(r.Status, row.Status);
        if (!NT_SUCCESS(r.Status))
        {
            EXPECT_EQ(r.Information, 0u);
            continue;
        }
        ASSERT_EQ(r.Information, row.cbOut);
        std::vector<UCHAR> expected(row.cbOut, 0);
        const ULONG header[4] = {row.ulOpened, row.ulCommand, row.ulSub, row.ulSize};
        std::memcpy(expected.data(), header, 16);
        for (const Field& f : row.fields)
            std::memcpy(expected.data() + f.ulOffset, &f.ulValue, f.ulBytes);
        if (row.ulCommand == 4)
            std::memcpy(expected.data() + 20, out.data() + 20, 4);
        EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + row.cbOut), expected);
        for (size_t i = row.cbOut; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xCC) << "byte " << i << " lies past the output";
    }
    EXPECT_FALSE(Buffer()->IsOpened());
}

// A user-mode reader with its own read index follows the published write index while capture runs on the
// virtual clock and gets the counting microphone unbroken across many wraps; an index it forges in the ring
// changes nothing in what the driver writes; the ring's pages show nothing past the ring.
TEST_F(SharedBufferTest, ReaderFollowsTheCountingMicrophone)
{
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    SHARED_RING* pRing = UserRing();
    ASSERT_NE(pRing, nullptr);
    EXPECT_EQ(pRing->DataSize, 8192u);
    const PUCHAR pPage = reinterpret_cast<PUCHAR>(pRing);
    for (ULONG i = sizeof(SHARED_RING); i < ROUND_TO_PAGES(sizeof(SHARED_RING)); i++)
        ASSERT_EQ(pPage[i], 0) << "byte " << i << " of the mapped pages";
    ASSERT_EQ(SetRun(2), STATUS_SUCCESS);

    std::vector<uint8_t> got;
    ULONG ulRead = 0;
    auto ReadNew = [&]() {
        const ULONG ulWrite = pRing->WriteIndex;
        ASSERT_LT(ulWrite, 8192u);
        while (ulRead != ulWrite)
        {
            got.push_back(pRing->Data[ulRead]);
            ulRead = (ulRead + 1) % 8192;
        }
    };
    for (int ms = 0; ms < 1500; ms++)
    {
        KsimRunFor(KSIM_MS(1));
        ReadNew();
        if (ms % 250 == 125)
        {
            // A forged index (and size) that a copy steered by it would run far past the ring with.
            pRing->WriteIndex = 0x7FFFFFF0;
            pRing->DataSize = 0xFFFFFFFF;
            for (int wait = 0; wait < 50 && pRing->WriteIndex == 0x7FFFFFF0; wait++)
                KsimRunFor(KSIM_MS(1));
            EXPECT_EQ(pRing->WriteIndex, Buffer()->WriteIndex());
            ReadNew();
        }
    }
    EXPECT_GT(ExpectUnbrokenCount(Samples16(got), "shared ring"), 60000u);

    // A stop puts the index back to 0 and keeps the data.
    const UCHAR ucKept = pRing->Data[100];
    ASSERT_EQ(SetRun(1), STATUS_SUCCESS);
    EXPECT_EQ(pRing->WriteIndex, 0u);
    EXPECT_EQ(pRing->Data[100], ucKept);
    KsimRunFor(KSIM_MS(20));
    EXPECT_EQ(pRing->WriteIndex, 0u) << "a stopped session receives nothing";
}

// The wrap and a block larger than the ring, written straight into the client.
TEST_F(SharedBufferTest, WritesWrapTheRing)
{
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    SHARED_RING* pRing = UserRing();
    ASSERT_NE(pRing, nullptr);
    std::vector<UCHAR> block(4096);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = UCHAR(i * 7 + 1);
    ICaptureClient* pClient = Buffer();
    std::vector<UCHAR> fill(6144, 0x5A);
    pClient->Write(fill.data(), ULONG(fill.size()));
    ASSERT_EQ(pRing->WriteIndex, 6144u);
    pClient->Write(block.data(), ULONG(block.size()));
    EXPECT_EQ(pRing->WriteIndex, 2048u);
    EXPECT_EQ(std::memcmp(pRing->Data + 6144, block.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(pRing->Data, block.data() + 2048, 2048), 0);

    // 17408 bytes (a 192 kHz loop-back tick): the newest 8192 stay, where they would have landed.
    std::vector<UCHAR> big(17408);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = UCHAR(i / 4 * 3 + 5);
    pClient->Write(big.data(), ULONG(big.size()));
    const ULONG ulEnd = (2048 + 17408) % 8192;
    EXPECT_EQ(pRing->WriteIndex, ulEnd);
    for (ULONG i = 0; i < 8192; i++)
        ASSERT_EQ(pRing->Data[(ulEnd + i) % 8192], big[17408 - 8192 + i]) << i;
}

// Another process, or another handle of the owner, can neither stop nor close the session nor learn its
// address, whatever it puts in Opened; the slot stays the owner's.
TEST_F(SharedBufferTest, OnlyTheOwningHandleIsServed)
{
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    ASSERT_EQ(SetRun(2), STATUS_SUCCESS);
    PFILE_OBJECT pSecond = pcsim::OpenDevice(m_Fdo);
    PEPROCESS pOther = KsimCreateUserProcess();
    KsimAttachProcess(pOther);
    PFILE_OBJECT pForeign = pcsim::OpenDevice(m_Fdo);
    struct
    {
        const char* what;
        ULONG ulCommand, ulSub, ulWord16;
    } requests[] = {{"close", 2, 0, 0}, {"stop", 5, 2, 1}, {"buffer", 4, 0, 0}, {"format", 3, 1, 0}};
    for (const auto& q : requests)
    {
        SCOPED_TRACE(q.what);
        EXPECT_EQ(Send(1, q.ulCommand, q.ulSub, 20, q.ulWord16, 20, 36, nullptr, pForeign).Status,
                  STATUS_ACCESS_DENIED);
        // The owner's handle from the other process is refused as well.
        EXPECT_EQ(Send(1, q.ulCommand, q.ulSub, 20, q.ulWord16, 20, 36, nullptr, m_pHandle).Status,
                  STATUS_ACCESS_DENIED);
    }
    EXPECT_EQ(Send(0, 1, 0, 20, 1, 20, 36, nullptr, pForeign).Status, STATUS_INVALID_PARAMETER)
        << "a second open while the session runs";
    pcsim::CloseDevice(pForeign);
    KsimAttachProcess(nullptr);
    KsimDeleteUserProcess(pOther);

    KsimAttachProcess(m_pProcess);
    for (const auto& q : requests)
    {
        EXPECT_EQ(Send(1, q.ulCommand, q.ulSub, 20, q.ulWord16, 20, 36, nullptr, pSecond).Status,
                  STATUS_ACCESS_DENIED)
            << q.what;
    }
    pcsim::CloseDevice(pSecond);
    EXPECT_TRUE(Buffer()->IsOpened()) << "another handle's clean-up leaves the session";
    KsimRunFor(KSIM_MS(100));
    EXPECT_NE(UserRing()->WriteIndex, 0u) << "the session still runs";
    EXPECT_EQ(Send(1, 2, 0, 16, 0, 16, 16).Status, STATUS_SUCCESS);
}

// The owning handle closed without a close command (as at a process's end): the session ends, the mapping
// leaves the process, slot 1 is free for the capture pin; a session still open at removal is ended too.
TEST_F(SharedBufferTest, HandleClosedWithoutACloseEndsTheSession)
{
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    ASSERT_EQ(SetRun(2), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(20));
    EXPECT_EQ(KsimUserMappingCount(m_pProcess), 1u);
    pcsim::CloseDevice(m_pHandle);
    m_pHandle = pcsim::OpenDevice(m_Fdo);
    EXPECT_FALSE(Buffer()->IsOpened());
    EXPECT_EQ(KsimUserMappingCount(m_pProcess), 0u);
    hvhost::RecordFormat format;
    ASSERT_EQ(m_Session.Open(m_Fdo, format), STATUS_SUCCESS) << "slot 1 is free again";
    EXPECT_EQ(Open(), STATUS_INSUFFICIENT_RESOURCES) << "slot 1 is the capture pin's";
    m_Session.Close();

    // Open again and leave it open through the removal (the destructor ends it in the owner's space).
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    ASSERT_EQ(SetRun(2), STATUS_SUCCESS);
    KsimAttachProcess(nullptr);
    EXPECT_EQ(StopDriver(), STATUS_SUCCESS);
    EXPECT_EQ(KsimUserMappingCount(m_pProcess), 0u);
    // The device is gone: its handle goes without requests.
    delete m_pHandle;
    m_pHandle = nullptr;
}

} // namespace

namespace
{

// The host program's reader: a tone through the shared ring into a WAV file arrives as the capture pin
// records it (the host's record path may filter, so the two are compared, not a counting sequence); the pin
// and the ring cannot both hold the slot.
TEST(SharedRingHost, RecordsTheMicrophoneThroughTheRing)
{
    const std::string base = std::string(HV_BINARY_DIR) + "/shared-ring-" + std::to_string(getpid());
    const std::string host = std::string(HV_BINARY_DIR) + "/sim/hvphone-host --quiet --mic tone:1000 ";
    ASSERT_EQ(std::system((host + "--ring-record '" + base + "-ring.wav' --ring-ms 1000 >/dev/null").c_str()),
              0);
    ASSERT_EQ(std::system((host + "--record '" + base + "-pin.wav' --record-ms 1000 >/dev/null").c_str()), 0);
    hvhost::WavData ring, pin;
    std::string error;
    ASSERT_TRUE(hvhost::ReadWav(base + "-ring.wav", &ring, &error)) << error;
    ASSERT_TRUE(hvhost::ReadWav(base + "-pin.wav", &pin, &error)) << error;
    EXPECT_EQ(ring.rate, 48000u);
    EXPECT_EQ(ring.channels, 2u);
    const hvhost::RecordFormat format;
    const hvhost::RecordReport fromRing = hvhost::MeasureRecording(format, ring.data);
    const hvhost::RecordReport fromPin = hvhost::MeasureRecording(format, pin.data);
    EXPECT_NEAR(fromRing.seconds, fromPin.seconds, 0.02);
    EXPECT_GT(fromRing.rmsDb, -40.0);
    EXPECT_NEAR(fromRing.rmsDb, fromPin.rmsDb, 0.2);

    const int status = std::system(
        (host + "--record '" + base + "-pin.wav' --ring-record '" + base + "-ring.wav' >/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "refused: the capture pin holds the slot";
    std::remove((base + "-ring.wav").c_str());
    std::remove((base + "-pin.wav").c_str());
}

} // namespace
