// The engine output stream: opening front end 0, the ring sizes, block transfer into the device ring,
// positions, the timer slot, suspend and resume, and the recorder tap.
#include "ChainFakes.h"

#include <gtest/gtest.h>

namespace
{

// A producer that hands out prepared regions.
class FakeSource : public IStreamSource
{
  public:
    // Offers no interfaces: the tests pass the source to Connect directly.
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // A constant count, because the source lives on the test's stack. It cannot reveal a missing
    // or surplus Release by the stream.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Returns the same regions on every call until the test changes the fields, and does not move
    // on by itself. A region of length 0 stands for none.
    NTSTATUS GetData(PVOID* p1, PULONG l1, PVOID* p2, PULONG l2) override
    {
        *p1 = pFirst;
        *l1 = ulFirst;
        *p2 = pSecond;
        *l2 = ulSecond;
        return STATUS_SUCCESS;
    }
    PVOID pFirst = nullptr, pSecond = nullptr;
    ULONG ulFirst = 0, ulSecond = 0;
};

// Out and Audio are two views of one stream that sits in the miniport's stream field. The tests
// use Out for opening and connecting, and Audio for what the engine calls.
class EngineOutputStreamTest : public ::testing::Test
{
  protected:
    void SetUp() override { KsimSetViolationMode(KsimViolationRecord); }
    void TearDown() override { EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText(); }

    // Creates the stream without opening it. A failing ASSERT here leaves just this helper, not
    // the test that called it.
    void Make(IProcessingNode* pRecorder = nullptr)
    {
        ASSERT_EQ(NewEngineOutputStream(F.Miniport, &F.Adapter, pRecorder, &F.Probe().OutputStream()),
                  STATUS_SUCCESS);
        Out = static_cast<CEngineOutputStream*>(F.Probe().OutputStream());
        Audio = static_cast<IAudioStream*>(Out);
    }
    // Leaves the stream open but not started; a test that transfers data must call Start, because
    // the front end refuses copies until it runs.
    void Open(const WAVEFORMATEX& f)
    {
        Make();
        ASSERT_EQ(Out->Init(&f), STATUS_SUCCESS);
    }

    ChainFixture F;
    CEngineOutputStream* Out = nullptr;
    IAudioStream* Audio = nullptr;
};

TEST_F(EngineOutputStreamTest, InitOpensFrontEndZeroWithARingForTheFormat)
{
    struct Case
    {
        // Every expected ring is a multiple of 4096 bytes. At 44100 and 48000 Hz it holds 2048
        // frames: 2048 * 4 = 8192 and 2048 * 16 = 32768. At 96000 Hz it is 4096 * 12 = 49152. The
        // 24-bit row's 69632 is 17 * 4096, which is not a whole number of 6-byte frames.
        ULONG ulChannels, ulBits, ulRate, ulRing;
    } cases[] = {
        {2, 16, 48000, 8192},   {2, 16, 44100, 8192},  {8, 16, 48000, 32768},
        {2, 24, 192000, 69632}, {6, 16, 96000, 49152},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.ulChannels << " ch " << c.ulBits << " bits " << c.ulRate);
        // Each case has a stream of its own, released at the end of the loop, so an open state
        // cannot carry over.
        IOutputStream* p = nullptr;
        ASSERT_EQ(NewEngineOutputStream(F.Miniport, &F.Adapter, nullptr, &p), STATUS_SUCCESS);
        WAVEFORMATEX f = PcmFormat(c.ulChannels, c.ulRate, c.ulBits);
        ASSERT_EQ(p->Init(&f), STATUS_SUCCESS);
        EXPECT_EQ(static_cast<CEngineOutputStream*>(p)->RingBytes(), c.ulRing);
        EXPECT_EQ(F.Adapter.FrontEnd.Buffer.size(), c.ulRing);
        const STREAM_OPEN_REQUEST& r = F.Adapter.Requests.back();
        // One sum checks that all three fields are 0.
        EXPECT_EQ(r.Function + r.Capture + r.NonPcm, 0u);
        EXPECT_EQ(r.FormatCallback, nullptr);
        EXPECT_EQ(std::memcmp(&r.Format, &f, sizeof(f)), 0);
        EXPECT_EQ(p->Init(&f), STATUS_UNSUCCESSFUL) << "a second open";
        // Stop through IOutputStream closes the front end.
        EXPECT_EQ(p->Stop(), STATUS_SUCCESS);
        EXPECT_FALSE(F.Adapter.FrontEnd.bOpen);
        EXPECT_EQ(p->Stop(), STATUS_SUCCESS) << "closing twice does nothing";
        p->Release();
    }
    EXPECT_EQ(F.Adapter.FrontEnd.lRefs, 0);
}

TEST_F(EngineOutputStreamTest, FailedOpenOrFormatLeavesTheFrontEndClosed)
{
    Make();
    WAVEFORMATEX f = PcmFormat(2, 48000);
    // The two failures hit different steps. Here the open itself is refused; with SetFormatStatus
    // below, the front end is already open when the format is refused, so Init has to close it
    // again before returning the error.
    F.Adapter.FrontEnd.OpenStatus = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(Out->Init(&f), STATUS_DEVICE_NOT_CONNECTED);
    F.Adapter.FrontEnd.OpenStatus = STATUS_SUCCESS;
    F.Adapter.FrontEnd.SetFormatStatus = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(Out->Init(&f), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(F.Adapter.FrontEnd.bOpen);
    EXPECT_EQ(F.Adapter.FrontEnd.lRefs, 0);
    EXPECT_FALSE(Out->IsOpen());
    // Preset to a value other than 0, so the check shows that the failing call still writes its
    // result.
    ULONG ulOffset = 7;
    EXPECT_EQ(Out->GetWriteOffset(&ulOffset), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ulOffset, 0u);
}

TEST_F(EngineOutputStreamTest, TransferCopiesRegionsIntoTheRingAndWraps)
{
    Open(PcmFormat(2, 48000));
    // The front end accepts copies only while running.
    ASSERT_EQ(Audio->Start(), STATUS_SUCCESS);
    FakeSource src;
    EXPECT_EQ(Audio->Transfer(), STATUS_UNSUCCESSFUL) << "no producer";
    ASSERT_EQ(Out->Connect(&src), STATUS_SUCCESS);
    EXPECT_EQ(Out->Connect(&src), STATUS_UNSUCCESSFUL) << "a second producer";

    std::vector<UCHAR> block(6000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = UCHAR(i * 7);
    // 6000 bytes, then 2192 that end exactly at the ring's end, then a piece split over the end.
    src.pFirst = block.data();
    // 6000 + 2192 = 8192, so the first two transfers fill the ring exactly and neither has to be
    // split.
    src.ulFirst = 6000;
    Audio->Transfer();
    src.ulFirst = 2192;
    Audio->Transfer();
    ULONG ulOffset = 1;
    Out->GetWriteOffset(&ulOffset);
    EXPECT_EQ(ulOffset, 0u) << "a region ending at the ring end leaves the offset at 0";

    // The position is counted in frames ahead of the device, which still stands at 0: 2000 frames
    // of 4 bytes give offset 8000.
    ASSERT_EQ(Out->SetPosition(2000), STATUS_SUCCESS); // offset 8000
    // From offset 8000 only 192 of these 400 bytes fit before the end; the other 208 go to the
    // start of the ring, and the second region's 100 bytes follow at 208. The offset ends at 308.
    src.ulFirst = 400;
    src.pSecond = block.data() + 400;
    src.ulSecond = 100;
    Audio->Transfer();
    Out->GetWriteOffset(&ulOffset);
    EXPECT_EQ(ulOffset, (8000u + 500u) % 8192u);
    const auto& pieces = F.Adapter.FrontEnd.Pieces;
    // One piece each for the 6000 and 2192 bytes, then 192, 208 and 100 from the split transfer.
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[2].ulOffset, 8000u);
    EXPECT_EQ(pieces[2].cb, 192u);
    EXPECT_EQ(pieces[3].ulOffset, 0u);
    EXPECT_EQ(pieces[3].cb, 208u) << "the rest of the first region";
    EXPECT_EQ(pieces[4].ulOffset, 208u);
    EXPECT_EQ(pieces[4].cb, 100u) << "the second region follows it";
    EXPECT_EQ(std::memcmp(F.Adapter.FrontEnd.Buffer.data() + 8000, block.data(), 192), 0);
    // The two regions lie next to each other in the block, so the 208 and 100 bytes at the ring's
    // start must equal 308 consecutive source bytes from 192 on.
    EXPECT_EQ(std::memcmp(F.Adapter.FrontEnd.Buffer.data(), block.data() + 192, 308), 0);
    EXPECT_EQ(F.Adapter.FrontEnd.ulRefusedCopies, 0u);
    // The source is a local variable while the stream lives on in the fixture, so it is
    // disconnected before it goes out of scope.
    Out->Connect(static_cast<IStreamSource*>(nullptr));
}

TEST_F(EngineOutputStreamTest, PositionsAndFreeSpaceFollowTheDevice)
{
    Open(PcmFormat(2, 48000));
    ASSERT_EQ(Audio->Start(), STATUS_SUCCESS);
    // The ring in frames: 2048 at 4 bytes each.
    const ULONG ulFrames = 8192 / 4;
    // Equal write and device offsets read as a full ring; the engine always places its latency ahead.
    for (ULONG n : {1u, 480u, 2047u})
    {
        SCOPED_TRACE(n);
        ASSERT_EQ(Audio->SetPosition(n), STATUS_SUCCESS);
        // The values of k lie around the limit. With n = 480 queued, 2048 - 480 = 1568 frames are
        // free: 1567 and 1568 fit, 1569 does not.
        for (ULONG k : {0u, 1u, ulFrames - n - 1, ulFrames - n, ulFrames - n + 1})
            EXPECT_EQ(Audio->HasSpace(k) != 0, k * 4 <= 8192 - n * 4) << "k = " << k;
        ULONG ulQueued = 0;
        ASSERT_EQ(Audio->GetPosition(&ulQueued), STATUS_SUCCESS);
        EXPECT_EQ(ulQueued, n);
    }
    // The device moves on: what it consumed leaves the queue.
    Audio->SetPosition(960);
    // The device has played 400 of the 960 frames, so 560 stay queued and 2048 - 560 = 1488 are
    // free. The two checks below ask for exactly that many and one more.
    F.Adapter.FrontEnd.ulPosition = 400 * 4;
    ULONG ulQueued = 0;
    Audio->GetPosition(&ulQueued);
    EXPECT_EQ(ulQueued, 560u);
    EXPECT_TRUE(Audio->HasSpace(ulFrames - 560));
    EXPECT_FALSE(Audio->HasSpace(ulFrames - 559));
}

// At 96000 Hz the queue is reported as 0 even with the write position placed 1000 frames ahead, so
// a caller cannot read the latency there. HasSpace still answers.
TEST_F(EngineOutputStreamTest, HighRatesReportNoQueuedFrames)
{
    Open(PcmFormat(2, 96000));
    ASSERT_EQ(Audio->Start(), STATUS_SUCCESS);
    Audio->SetPosition(1000);
    ULONG ulQueued = 5;
    EXPECT_EQ(Audio->GetPosition(&ulQueued), STATUS_SUCCESS);
    EXPECT_EQ(ulQueued, 0u);
    EXPECT_TRUE(Audio->HasSpace(100));
}

// The stream exists but was not opened. HasSpace answers 0, so an engine loop that transfers while
// there is space ends at once.
TEST_F(EngineOutputStreamTest, ClosedOutputAnswersNothing)
{
    Make();
    ULONG ulFrames = 9;
    EXPECT_EQ(Audio->GetPosition(&ulFrames), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ulFrames, 0u);
    EXPECT_EQ(Audio->SetPosition(10), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Audio->HasSpace(1), 0u);
    EXPECT_EQ(Audio->Transfer(), STATUS_UNSUCCESSFUL);
}

TEST_F(EngineOutputStreamTest, StartTakesATimerSlotAndStopAlwaysGivesItBack)
{
    Open(PcmFormat(2, 48000));
    ASSERT_EQ(Audio->Start(), STATUS_SUCCESS);
    EXPECT_EQ(F.Timer()->GetActiveCount(), 1u);
    // A second Start succeeds without running the front end again.
    EXPECT_EQ(Audio->Start(), STATUS_SUCCESS) << "already running";
    EXPECT_EQ(F.Adapter.FrontEnd.ulRuns, 1u);

    // A front end that refuses to stop still frees the slot: a slot left behind would fire into the
    // stream after it is gone.
    F.Adapter.FrontEnd.StopStatus = STATUS_UNSUCCESSFUL;
    // Stop reports success although the front end refused. The stream counts as stopped, while the
    // fake's own bRunning stays true.
    EXPECT_EQ(Audio->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(F.Timer()->GetActiveCount(), 0u);
    EXPECT_FALSE(Out->IsRunning());
}

TEST_F(EngineOutputStreamTest, StartWithEveryTimerSlotTakenFailsAndLeavesNoStaleSlot)
{
    Open(PcmFormat(2, 48000));
    struct Counter
    {
        static NTSTATUS Callback(PVOID p, PVOID, PVOID)
        {
            ++*static_cast<ULONG*>(p);
            return STATUS_SUCCESS;
        }
    };
    ULONG ulCalls = 0;
    ULONG aulSlots[PERIODIC_TIMER_SLOTS];
    // Fills the timer completely, so the Start below finds no free slot.
    for (ULONG& s : aulSlots)
    {
        TIMER_CALLBACK_ENTRY e = {ULONG(-1), &ulCalls, Counter::Callback};
        ASSERT_EQ(F.Timer()->AddCallback(&e, &s), STATUS_SUCCESS);
    }
    // The failing Start has to undo its work: the front end must not be left running without a
    // timer slot.
    EXPECT_FALSE(NT_SUCCESS(Audio->Start()));
    EXPECT_FALSE(Out->IsRunning());
    EXPECT_FALSE(F.Adapter.FrontEnd.bRunning) << "the front end is stopped again";
    // A Stop after the failed Start must not remove a slot, because the stream owns none and all
    // the occupied ones belong to the counters.
    EXPECT_EQ(Audio->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(F.Timer()->GetActiveCount(), PERIODIC_TIMER_SLOTS) << "another client's slot stays";
    // The callbacks point to the local ulCalls, so they are removed before it goes out of scope.
    for (ULONG s : aulSlots)
        F.Timer()->RemoveCallback(s);
}

TEST_F(EngineOutputStreamTest, PowerDownSuspendsAndD0Resumes)
{
    Open(PcmFormat(2, 48000));
    // PowerStateChanged takes the state by address, hence the variables.
    ULONG ulD0 = PowerDeviceD0, ulD3 = PowerDeviceD3;
    // D0 without an earlier power-down does nothing.
    ASSERT_EQ(Audio->Start(), STATUS_SUCCESS);
    Out->PowerStateChanged(OUTPUT_POWER_DEVICE_STATE, &ulD0);
    EXPECT_EQ(F.Adapter.FrontEnd.ulRuns, 1u);
    Audio->SetPosition(480);

    Out->PowerStateChanged(2, &ulD3); // another kind: nothing
    EXPECT_TRUE(F.Adapter.FrontEnd.bRunning);
    Out->PowerStateChanged(OUTPUT_POWER_DEVICE_STATE, &ulD3);
    EXPECT_FALSE(F.Adapter.FrontEnd.bRunning);
    EXPECT_EQ(F.Timer()->GetActiveCount(), 0u);
    // Suspended and running hold at the same time: the front end and the timer slot are gone, but
    // the stream remembers that it was started, and D0 brings it back.
    EXPECT_TRUE(Out->IsRunning());
    EXPECT_TRUE(Out->IsSuspended());

    // Taken as a snapshot because Init has already set the format once; the resume must set it
    // exactly once more.
    const ULONG ulFormats = F.Adapter.FrontEnd.ulSetFormats;
    Out->PowerStateChanged(OUTPUT_POWER_DEVICE_STATE, &ulD0);
    EXPECT_TRUE(F.Adapter.FrontEnd.bRunning);
    EXPECT_EQ(F.Adapter.FrontEnd.ulRuns, 2u);
    EXPECT_EQ(F.Adapter.FrontEnd.ulSetFormats, ulFormats + 1);
    EXPECT_EQ(F.Timer()->GetActiveCount(), 1u);
    EXPECT_FALSE(Out->IsSuspended());
    // The device ring restarts empty and the engine's latency lies ahead of it again.
    ULONG ulQueued = 0;
    // The run put the device back at 0, so 480 queued frames mean that the write position was
    // placed anew, 480 * 4 = 1920 bytes ahead.
    Audio->GetPosition(&ulQueued);
    EXPECT_EQ(ulQueued, 480u);
    EXPECT_TRUE(Audio->HasSpace(128));
    Audio->Stop();
}

TEST_F(EngineOutputStreamTest, RecorderTakesPlayedPcmOnlyAt48kStereo)
{
    struct Case
    {
        WAVEFORMATEX Format;
        // Whether the recorder is expected to get the data. The second row differs from the first
        // in the rate alone, the third in the channels alone, so each condition is tested by
        // itself.
        bool bTapped;
    } cases[] = {
        {PcmFormat(2, 48000), true},
        {PcmFormat(2, 44100), false},
        {PcmFormat(6, 48000), false},
    };
    for (const Case& c : cases)
    {
        FakeRecorder rec;
        IOutputStream* p = nullptr;
        ASSERT_EQ(NewEngineOutputStream(F.Miniport, &F.Adapter, &rec, &p), STATUS_SUCCESS);
        // The stream holds one reference to the recorder, given back when the stream is released.
        // As rec lives inside the loop, the release has to come before the end of each pass.
        EXPECT_EQ(rec.lRefs, 1);
        ASSERT_EQ(p->Init(&c.Format), STATUS_SUCCESS);
        IAudioStream* a = static_cast<IAudioStream*>(static_cast<CEngineOutputStream*>(p));
        ASSERT_EQ(a->Start(), STATUS_SUCCESS);
        FakeSource src;
        // 512 bytes are 128 frames of 16-bit stereo, and the tap must deliver either the whole
        // block or nothing.
        std::vector<UCHAR> block(512, 0x5A);
        src.pFirst = block.data();
        src.ulFirst = 512;
        static_cast<CEngineOutputStream*>(p)->Connect(&src);
        a->Transfer();
        EXPECT_EQ(rec.Bytes.size(), c.bTapped ? 512u : 0u);
        // Taken down in order: playing stops, the front end is closed, and then the last reference
        // goes.
        a->Stop();
        p->Stop();
        p->Release();
        EXPECT_EQ(rec.lRefs, 0);
    }
}

TEST_F(EngineOutputStreamTest, BufferInfoDescribesTheDeviceRingWithoutStrayBytes)
{
    Open(PcmFormat(2, 48000));
    IBufferInfo* pInfo = nullptr;
    ASSERT_EQ(Out->QueryInterface(IID_IBufferInfo, reinterpret_cast<PVOID*>(&pInfo)), STATUS_SUCCESS);
    OUTPUT_BUFFER_FORMAT rec;
    // Filled with a pattern first, so a field that GetBuffer leaves unwritten shows up as 0xCD
    // instead of passing as zero. The padding check below depends on it.
    std::memset(&rec, 0xCD, sizeof(rec));
    PVOID pAddress = nullptr;
    ULONG ulSize = 0;
    ASSERT_EQ(pInfo->GetBuffer(&pAddress, &ulSize, &rec), STATUS_SUCCESS);
    // The address is the front end's own DMA buffer, not a copy.
    EXPECT_EQ(pAddress, F.Adapter.FrontEnd.Buffer.data());
    EXPECT_EQ(ulSize, 8192u);
    EXPECT_EQ(rec.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(rec.usPadding, 0u);
    // Gives back the reference taken by QueryInterface.
    pInfo->Release();
}

} // namespace
