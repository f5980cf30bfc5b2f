// Stream creation on the started adapter: which stream each pin gets, the one-capture and one-pass-through
// rules, the open-stream count behind removal's wait, and the engine output the render streams drive.
#include "MiniportDoubles.h"

#include "../support/miniport_probe.h"

#include <cstring>

namespace
{

// Opens streams through CMainMiniport::NewStream on a started adapter and compares the returned
// status, the stream log and the counters read through the probe. SetUp has to start the device
// before it fetches M, and everything else works through that pointer. A stream opened without pp
// goes into m_Streams and is closed by TearDown; one handed out through pp belongs to the test,
// which must close it. A test that closes a listed stream itself has to take it off the list as
// well, or it would be released twice.
class NewStreamTest : public DriverFixture
{
  protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        // A failed start ends SetUp here with M still null; the test body is then skipped, and
        // TearDown finds m_Streams empty, so it doesn't use M.
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        M = Miniport();
    }
    void TearDown() override
    {
        // Closing calls into M and the stream's destructor calls back into the miniport, so the
        // streams have to go before the base fixture takes the driver down.
        for (PMINIPORTWAVECYCLICSTREAM p : m_Streams)
            Close(p);
        DriverFixture::TearDown();
    }

    // Builds the format in a zeroed byte buffer that the caller owns. Samples are fixed at 16
    // bits, so Pcm(6, 48000) has 12 bytes a frame and 576000 bytes a second.
    static std::vector<UCHAR> Pcm(ULONG ulChannels, ULONG ulRate, const GUID& Sub = KSDATAFORMAT_SUBTYPE_PCM)
    {
        std::vector<UCHAR> b(sizeof(KSDATAFORMAT_WAVEFORMATEX), 0);
        KSDATAFORMAT_WAVEFORMATEX* f = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(b.data());
        f->DataFormat.FormatSize = sizeof(*f);
        f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f->DataFormat.SubFormat = Sub;
        f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        // Any subtype but PCM gets the AC-3 S/PDIF tag, so another subtype would need its own case
        // here.
        f->WaveFormatEx.wFormatTag =
            Sub == KSDATAFORMAT_SUBTYPE_PCM ? WAVE_FORMAT_PCM : WAVE_FORMAT_DOLBY_AC3_SPDIF;
        f->WaveFormatEx.nChannels = USHORT(ulChannels);
        f->WaveFormatEx.nSamplesPerSec = ulRate;
        f->WaveFormatEx.wBitsPerSample = 16;
        f->WaveFormatEx.nBlockAlign = USHORT(ulChannels * 2);
        f->WaveFormatEx.nAvgBytesPerSec = ulRate * ulChannels * 2;
        return b;
    }

    // Asks for a stream with no outer unknown and returns NewStream's status. The format is taken
    // by value because NewStream gets a non-const pointer to its bytes.
    NTSTATUS Open(ULONG ulPin, BOOLEAN bCapture, std::vector<UCHAR> format,
                  PMINIPORTWAVECYCLICSTREAM* pp = nullptr)
    {
        PMINIPORTWAVECYCLICSTREAM pStream = nullptr;
        PDMACHANNEL pDma = nullptr;
        PSERVICEGROUP pGroup = nullptr;
        NTSTATUS s = M->NewStream(&pStream, nullptr, NonPagedPool, ulPin, bCapture,
                                  reinterpret_cast<PKSDATAFORMAT>(format.data()), &pDma, &pGroup);
        if (NT_SUCCESS(s))
        {
            EXPECT_NE(pDma, nullptr);
            // The condition groups as (capture or digital pin) ? capture group : render group, so
            // a pass-through stream is expected on the capture service group although it plays.
            EXPECT_EQ(pGroup, bCapture || M->WavePinKind(ulPin) == WAVE_PIN_DIGITAL
                                  ? Probe().CaptureServiceGroup()
                                  : Probe().RenderServiceGroup());
            // NewStream hands out a reference to each of these; the stream's own reference keeps
            // the object alive until Close.
            pDma->Release();
            pGroup->Release();
            if (pp)
                *pp = pStream;
            else
                m_Streams.push_back(pStream);
        }
        else
        {
            // A refused stream must leave all three outputs null, so there is nothing to release
            // on this path.
            EXPECT_EQ(pStream, nullptr);
            EXPECT_EQ(pDma, nullptr);
            EXPECT_EQ(pGroup, nullptr);
        }
        return s;
    }
    // The fake's destructor updates the miniport's state without taking the lock itself, so the
    // release that may run it is made with the lock held.
    void Close(PMINIPORTWAVECYCLICSTREAM p)
    {
        M->LockConfiguration(); // as a stream's destruction does
        p->Release();
        M->UnlockConfiguration();
    }

    // Built afresh from M on every call, so it follows M when a test starts another device.
    MiniportProbe Probe() const { return MiniportProbe(M); }

    CMainMiniport* M = nullptr;
    std::vector<PMINIPORTWAVECYCLICSTREAM> m_Streams;
};

TEST_F(NewStreamTest, RenderStreamsDriveTheEngineOutput)
{
    const ULONG ulRender = M->FindPin(Probe().Wave(), WAVE_PIN_RENDER);
    PMINIPORTWAVECYCLICSTREAM p1 = nullptr, p2 = nullptr;
    ASSERT_EQ(Open(ulRender, FALSE, Pcm(2, 44100), &p1), STATUS_SUCCESS);
    ASSERT_EQ(Open(ulRender, FALSE, Pcm(6, 48000), &p2), STATUS_SUCCESS);
    ASSERT_EQ(StreamLog().size(), 2u);
    EXPECT_EQ(StreamLog()[0].Kind, StreamKind::Render);
    // Only the first of two render streams is told to drive the engine; the second joins while it
    // is already driven.
    EXPECT_TRUE(StreamLog()[0].bDrivesEngine);
    EXPECT_FALSE(StreamLog()[1].bDrivesEngine);
    EXPECT_EQ(StreamLog()[1].Format.nChannels, 6);
    EXPECT_EQ(Probe().RenderStreams(), 2);
    EXPECT_EQ(Probe().OpenStreams(), 2);
    // The first stream started the engine, whose output chain is open while it runs.
    EXPECT_EQ(Probe().OutputOpen(), Probe().EngineRunning());
    EXPECT_EQ(KeReadStateEvent(Probe().NoStreamEvent()), 0);
    // The engine is checked only after both closes, so the test doesn't say what happens between
    // them, when the driving stream has gone and the other is still open.
    Close(p1);
    Close(p2);
    EXPECT_EQ(Probe().RenderStreams(), 0);
    EXPECT_EQ(Probe().OpenStreams(), 0);
    EXPECT_FALSE(Probe().EngineRunning());
    EXPECT_FALSE(Probe().OutputOpen());
    EXPECT_NE(KeReadStateEvent(Probe().NoStreamEvent()), 0);
    EXPECT_EQ(M->WaitForStreamsClosed(), STATUS_SUCCESS);
}

TEST_F(NewStreamTest, FormatsAreCheckedBeforeAnyStreamIsMade)
{
    const ULONG ulRender = M->FindPin(Probe().Wave(), WAVE_PIN_RENDER);
    EXPECT_EQ(Open(ulRender, FALSE, Pcm(2, 4000)), STATUS_INVALID_PARAMETER);
    std::vector<UCHAR> hostile = Pcm(2, 48000);
    // The header now claims 65536 bytes while the buffer holds a single KSDATAFORMAT_WAVEFORMATEX.
    // The empty log below shows that the refusal comes before a factory is called.
    reinterpret_cast<KSDATAFORMAT*>(hostile.data())->FormatSize = 0x10000;
    EXPECT_EQ(Open(ulRender, FALSE, hostile), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(StreamLog().empty());
    EXPECT_EQ(Probe().OpenStreams(), 0);
}

TEST_F(NewStreamTest, OneCaptureStreamAtATime)
{
    EXPECT_EQ(Open(0, TRUE, Pcm(2, 48000)), STATUS_SUCCESS);
    EXPECT_EQ(StreamLog().back().Kind, StreamKind::Capture);
    EXPECT_TRUE(Probe().CaptureStreamOpen());
    EXPECT_EQ(Open(0, TRUE, Pcm(2, 48000)), STATUS_INVALID_DEVICE_REQUEST);
    // The size is still 1, so the second request was turned down without reaching the capture
    // factory.
    EXPECT_EQ(StreamLog().size(), 1u);
    // Destroying the fake clears the capture-open flag, which lets the next open succeed, here at
    // another rate.
    Close(m_Streams.back());
    m_Streams.pop_back();
    EXPECT_EQ(Open(0, TRUE, Pcm(2, 44100)), STATUS_SUCCESS);
}

TEST_F(NewStreamTest, OnePassThroughStreamAtATime)
{
    // The default handset has no S/PDIF output: start one that has, so the wave filter has its digital pins.
    Remove();
    Unload();
    ASSERT_EQ(Plug("t4b0-110", u"USB\\VID_ABCD&PID_000E&MI_00"), STATUS_SUCCESS);
    // The pointer fetched in SetUp belonged to the device just removed, so it has to be replaced
    // before Open or Probe is used.
    M = Miniport();
    const ULONG ulDigital = M->FindPin(Probe().Wave(), WAVE_PIN_DIGITAL);
    ASSERT_NE(ulDigital, PIN_NOT_PRESENT);
    EXPECT_EQ(Open(ulDigital, FALSE, Pcm(2, 48000, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF)), STATUS_SUCCESS);
    EXPECT_EQ(StreamLog().back().Kind, StreamKind::Direct);
    EXPECT_EQ(Open(ulDigital, FALSE, Pcm(2, 48000, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF)),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Probe().RenderStreams(), 0) << "the pass-through stream does not use the engine";
    for (PMINIPORTWAVECYCLICSTREAM p : m_Streams)
        Close(p);
    // Emptied so that TearDown doesn't release these streams again.
    m_Streams.clear();
}

TEST_F(NewStreamTest, AFailedStreamLeavesNothingCounted)
{
    // Stays set for both opens below; the next fixture's SetUp puts it back to success. No fake
    // object is made, so no destructor runs to undo a count, and the zeros below depend on the
    // miniport alone.
    StreamCreateStatus() = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(Open(M->FindPin(Probe().Wave(), WAVE_PIN_RENDER), FALSE, Pcm(2, 48000)),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Open(0, TRUE, Pcm(2, 48000)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(Probe().CaptureStreamOpen());
    EXPECT_EQ(Probe().RenderStreams(), 0);
    EXPECT_EQ(Probe().OpenStreams(), 0);
}

} // namespace
