// The pipe ring and the chip pipes' sizes, formats, frame writers and capture copies, without the thread.
#include "PipeFixture.h"

#include <cstring>

namespace
{

// Holds a ring over its own storage. The ring keeps the address passed to Attach, so buffer must
// not be resized or reallocated while the ring is in use.
struct Ring
{
    std::vector<UCHAR> buffer;
    CPipeRing ring{};
    // Sizes are in bytes. Storage may be larger than the ring: 13440 allocated for a ring of 11520
    // leaves one 1920-byte request past the end, which is where MirrorHead puts its copy. The
    // format sizes are set for stereo at 48 kHz, so a test that needs another format must call
    // SetFormatSizes again.
    Ring(ULONG frame, ULONG packet, ULONG request, ULONG ringBytes, ULONG allocated)
    {
        // The non-zero fill lets a check for silence tell bytes that were written as zero from
        // bytes that were not touched.
        buffer.assign(allocated, 0xEE);
        ring.Attach(buffer.data(), allocated);
        ring.ResetCounters();
        EXPECT_EQ(ring.SetGeometry(frame, packet, request, ringBytes), STATUS_SUCCESS);
        WAVEFORMATEX f = PcmFormat(2, 48000);
        ring.SetFormatSizes(&f);
    }
};

// The pattern repeats after 251 bytes, a prime, so it does not line up with packet or request
// sizes and data copied to the wrong packet shows up. With the default start the values run from 1
// to 251 and contain no zero; a start of 50 or 100 wraps past 255 and does contain zeros.
std::vector<UCHAR> Pattern(size_t n, UCHAR start = 1)
{
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = UCHAR(start + i % 251);
    return v;
}

TEST(PipeRing, QueuedAndFreeFollowThePositionsUnlessAFlagOverrides)
{
    struct Case
    {
        // Equal positions are ambiguous, so the flags decide: 300/300 with full set is 1000 bytes
        // queued, 0/0 with empty set is none. Without a flag the distance wraps: 900 to 100 is 100
        // + 1000 - 900 = 200. The empty flag also wins over unequal positions, as 10/500 shows.
        ULONG read, write;
        bool full, empty;
        ULONG queued, free;
    };
    for (Case c : {Case{0, 0, false, true, 0, 1000}, Case{100, 300, false, false, 200, 800},
                   Case{900, 100, false, false, 200, 800}, Case{300, 300, true, false, 1000, 0},
                   Case{10, 500, false, true, 0, 1000}})
    {
        Ring r(4, 100, 1000, 1000, 2000);
        r.ring.m_ulRead = c.read;
        r.ring.m_ulWrite = c.write;
        r.ring.m_bFull = c.full;
        r.ring.m_bEmpty = c.empty;
        EXPECT_EQ(r.ring.Queued(), c.queued) << c.read << " " << c.write;
        EXPECT_EQ(r.ring.Free(), c.free) << c.read << " " << c.write;
    }
}

TEST(PipeRing, AWriteLargerThanTheRoomStoresWhatFitsAndSetsFull)
{
    Ring r(4, 192, 1920, 11520, 13440);
    auto data = Pattern(12000);
    // The return value is the number of bytes stored, not the number offered: the last 480 of the
    // 12000 are refused and the caller has to account for them.
    EXPECT_EQ(r.ring.WritePlain(data.data(), 12000), 11520u);
    EXPECT_TRUE(r.ring.m_bFull);
    EXPECT_EQ(r.ring.Queued(), 11520u);
    EXPECT_EQ(0, memcmp(r.buffer.data(), data.data(), 11520));

    // A write that fills the ring exactly is full too (read == write must not read as empty).
    Ring e(4, 192, 1920, 11520, 13440);
    e.ring.WritePlain(data.data(), 11520);
    EXPECT_TRUE(e.ring.m_bFull);
    EXPECT_EQ(e.ring.Queued(), 11520u);
    EXPECT_EQ(e.ring.Free(), 0u);
}

TEST(PipeRing, EightWideFramesPlaceEachChannelCount)
{
    struct Case
    {
        ULONG channels;
        bool back;
        int map[8]; // device channel -> source channel, -1 silent
    };
    // Sources three and four of a quad stream go to device channels 4 and 5, or to 6 and 7 with
    // back set. For six channels, back moves only the last pair; the first four stay in place.
    const Case cases[] = {
        {2, false, {0, 1, -1, -1, -1, -1, -1, -1}}, {2, true, {0, 1, -1, -1, -1, -1, -1, -1}},
        {4, false, {0, 1, -1, -1, 2, 3, -1, -1}},   {4, true, {0, 1, -1, -1, -1, -1, 2, 3}},
        {6, false, {0, 1, 2, 3, 4, 5, -1, -1}},     {6, true, {0, 1, 2, 3, -1, -1, 4, 5}},
        {8, false, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.channels << " back " << c.back);
        Ring r(16, 768, 7680, 46080, 53760);
        std::vector<uint16_t> in(3 * c.channels);
        // Each sample carries its frame and channel, for example 0x203 for the second frame's
        // third channel. None is zero, so a silent device channel cannot be mistaken for a copied
        // one.
        for (ULONG f = 0; f < 3; ++f)
            for (ULONG ch = 0; ch < c.channels; ++ch)
                in[f * c.channels + ch] = uint16_t(0x100 * (f + 1) + ch + 1);
        // The result counts device bytes: 3 frames of 8 two-byte samples are 48, whatever the
        // source's channel count.
        EXPECT_EQ(r.ring.WriteEightWide((const UCHAR*)in.data(), 3, c.channels, c.back), 48u);
        const uint16_t* out = (const uint16_t*)r.buffer.data();
        for (ULONG f = 0; f < 3; ++f)
            for (int d = 0; d < 8; ++d)
            {
                uint16_t want = c.map[d] < 0 ? 0 : uint16_t(0x100 * (f + 1) + c.map[d] + 1);
                EXPECT_EQ(out[f * 8 + d], want) << "frame " << f << " device channel " << d;
            }
    }
}

TEST(PipeRing, TheMirroredHeadFollowsWritesThatTouchIt)
{
    // 6 channels at 48 kHz: 12-byte frames, a 5760-byte request, ring 34560, head = one request.
    Ring r(12, 576, 5760, 34560, 53760);
    WAVEFORMATEX f = PcmFormat(6, 48000);
    // Replaces the stereo sizes set by the constructor; the mirrored head is one request of this
    // six-channel format, 5760 bytes.
    r.ring.SetFormatSizes(&f);
    auto data = Pattern(1200);
    // WritePlain advances m_ulWrite, so the start of the write has to be saved first for
    // MirrorHead to know which bytes changed.
    ULONG old = r.ring.m_ulWrite;
    r.ring.WritePlain(data.data(), 1200);
    r.ring.MirrorHead(old, 1200);
    EXPECT_EQ(0, memcmp(r.buffer.data() + 34560, r.buffer.data(), 5760));
    // A write far from the head leaves the mirror alone.
    r.ring.m_ulWrite = 12000;
    // With both positions at 12000 the ring would be ambiguous, so the empty flag is set along
    // with them. The write then covers 12000 to 13199, well outside the head at 0 to 5759.
    r.ring.m_ulRead = 12000;
    r.ring.m_bEmpty = TRUE;
    // Marks the mirror. The head now begins with the pattern's first byte, 1, so an unwanted copy
    // would replace the 0x55.
    std::memset(r.buffer.data() + 34560, 0x55, 5760);
    old = r.ring.m_ulWrite;
    r.ring.WritePlain(data.data(), 1200);
    r.ring.MirrorHead(old, 1200);
    EXPECT_EQ(r.buffer[34560], 0x55);
}

TEST(PipeRing, AnUnderrunSendsSilenceAndTheReadPositionNeverPassesTheWritePosition)
{
    Ring r(4, 192, 1920, 11520, 13440);
    // If the missing part were sent without being cleared, the check for zeros below would find
    // 0x77.
    std::fill(r.buffer.begin(), r.buffer.end(), UCHAR(0x77)); // stale bytes of an earlier pass
    auto data = Pattern(1000);
    r.ring.WritePlain(data.data(), 1000);
    std::vector<UCHAR> urbBytes(GET_ISO_URB_SIZE(10));
    PURB urb = (PURB)urbBytes.data();
    // A whole request of ten 192-byte packets is built although only 1000 bytes are queued; the
    // other 920 are silence.
    EXPECT_EQ(r.ring.BuildPlaybackRequest(urb, nullptr), 1920u);
    const UCHAR* sent = (const UCHAR*)urb->UrbIsochronousTransfer.TransferBuffer;
    EXPECT_EQ(0, memcmp(sent, data.data(), 1000));
    for (ULONG i = 1000; i < 1920; ++i)
        ASSERT_EQ(sent[i], 0) << i;
    EXPECT_TRUE(r.ring.m_bEmpty);
    // The read position moves by the full request, and the write position is carried along from
    // 1000 to 1920. Were it left behind, the distance between the two would wrap and the ring
    // would seem nearly full of data.
    EXPECT_EQ(r.ring.m_ulRead, 1920u);
    EXPECT_EQ(r.ring.m_ulWrite, 1920u);
    // Priming from an empty ring sends silence and keeps the positions together.
    r.ring.BuildPlaybackRequest(urb, nullptr);
    EXPECT_EQ(r.ring.m_ulRead, r.ring.m_ulWrite);
    // New data continues at the read position.
    auto more = Pattern(1920, 50);
    r.ring.WritePlain(more.data(), 1920);
    r.ring.BuildPlaybackRequest(urb, nullptr);
    EXPECT_EQ(0, memcmp(urb->UrbIsochronousTransfer.TransferBuffer, more.data(), 1920));
}

TEST(PipeRing, AWriteNeverOverwritesARequestTheDeviceIsStillReading)
{
    // The ring holds exactly six requests, so after the fill below, room can only come from
    // completed requests.
    Ring r(4, 192, 1920, 11520, 13440);
    auto data = Pattern(11520);
    r.ring.WritePlain(data.data(), 11520);
    std::vector<UCHAR> urbBytes(GET_ISO_URB_SIZE(10));
    PURB urb = (PURB)urbBytes.data();
    ULONG tickets[3];
    for (ULONG& t : tickets)
        r.ring.BuildPlaybackRequest(urb, nullptr, &t);
    // Three requests are with the bus: their bytes are not room yet.
    EXPECT_EQ(r.ring.Free(), 0u);
    // Starts at 100 where the old data starts at 1, so an overwrite of the bytes in flight would
    // show in the comparison.
    auto fresh = Pattern(1920, 100);
    EXPECT_EQ(r.ring.WritePlain(fresh.data(), 1920), 0u);
    EXPECT_EQ(0, memcmp(r.buffer.data(), data.data(), 3 * 1920));
    // The last one comes back first, cancelled, while the device still reads the first two: no room yet.
    r.ring.RequestDone(tickets[2], FALSE);
    // Room is given back in ring order. The third request's bytes lie behind two that are still
    // being read, so they stay reserved although it has completed.
    EXPECT_EQ(r.ring.Free(), 0u);
    r.ring.RequestDone(tickets[0], TRUE);
    // Only the first request's 1920 bytes are released: the second, still outstanding, holds back
    // the third.
    EXPECT_EQ(r.ring.Free(), 1920u);
    EXPECT_EQ(r.ring.WritePlain(fresh.data(), 1920), 1920u);
    EXPECT_EQ(0, memcmp(r.buffer.data() + 1920, data.data() + 1920, 2 * 1920)) << "still in flight";
    // The second completes: it and the third, done before, are room together; a repeated or stale ticket
    // changes nothing.
    r.ring.RequestDone(tickets[1], FALSE);
    // The second completes without its frames having gone out, and that still closes the gap: 2 x
    // 1920 = 3840 bytes come free at once.
    EXPECT_EQ(r.ring.Free(), 2 * 1920u);
    r.ring.RequestDone(tickets[1], TRUE);
    // One less than the first ticket of this round stands for a request that is no longer
    // outstanding.
    r.ring.RequestDone(tickets[0] - 1, TRUE);
    EXPECT_EQ(r.ring.Free(), 2 * 1920u);

    // A request whose frames went out tells that the ones before it went out too, however late their own
    // completions come.
    for (ULONG& t : tickets)
        r.ring.BuildPlaybackRequest(urb, nullptr, &t);
    // Passing TRUE for the middle ticket also retires the one before it: of 3 x 1920 = 5760 bytes
    // in flight, 1920 remain. The late completion of the first must then not subtract its bytes a
    // second time.
    r.ring.RequestDone(tickets[1], TRUE);
    EXPECT_EQ(r.ring.m_ulInFlight, 1920u);
    r.ring.RequestDone(tickets[0], TRUE);
    EXPECT_EQ(r.ring.m_ulInFlight, 1920u);
}

TEST(PipeRing, CaptureOverflowDropsTheOldest30MsAndOversizePacketsAreClamped)
{
    // The packet limit of 200 bytes leaves room for two frames more than the 192 that 1 ms of
    // stereo at 48 kHz needs.
    Ring r(4, 200, 2000, 12000, 12000);
    auto packet = Pattern(192);
    for (int i = 0; i < 62; ++i)
        r.ring.CapturePacket(packet.data(), 192, FALSE);
    // 62 x 192 = 11904 fit; the 63rd does not and moves the read position by 3 x 1920.
    EXPECT_EQ(r.ring.m_ulRead, 0u);
    r.ring.CapturePacket(packet.data(), 192, FALSE);
    // The amount dropped follows the format, 3 x 1920 bytes for 30 ms, and not the request size,
    // which would give 3 x 2000 = 6000.
    EXPECT_EQ(r.ring.m_ulRead, 5760u);
    // The new packet is stored whole across the end of the ring: 63 x 192 = 12096, which wraps to
    // 96.
    EXPECT_EQ(r.ring.m_ulWrite, (63u * 192) % 12000);

    Ring o(4, 200, 2000, 12000, 12000);
    std::vector<UCHAR> big(400, 9);
    o.ring.CapturePacket(big.data(), 400, FALSE);
    // Of the 400 bytes only one packet limit, 200, is taken.
    EXPECT_EQ(o.ring.m_ulWrite, 200u);
}

TEST(PipeRing, MonoCaptureIsDuplicatedIntoStereoFrames)
{
    Ring r(4, 100, 1000, 12000, 12000);
    std::vector<int16_t> mono(48);
    for (int i = 0; i < 48; ++i)
        mono[i] = int16_t(100 + i);
    // The 100-byte packet limit applies to the mono bytes as received. 96 pass it, although they
    // become 192 in the ring.
    r.ring.CapturePacket((const UCHAR*)mono.data(), 96, TRUE);
    EXPECT_EQ(r.ring.m_ulWrite, 192u);
    const int16_t* out = (const int16_t*)r.buffer.data();
    for (int i = 0; i < 48; ++i)
    {
        EXPECT_EQ(out[2 * i], mono[i]);
        EXPECT_EQ(out[2 * i + 1], mono[i]);
    }
    // Across the ring's end: two frames before it, the rest from offset 0.
    Ring w(4, 100, 1000, 12000, 12000);
    // Eight bytes before the end leave space for two stereo frames, so the duplicating copy has to
    // split there. The other 46 frames take 184 bytes from offset 0, and their last sample, index
    // 91, belongs to mono sample 47.
    w.ring.m_ulWrite = w.ring.m_ulRead = 12000 - 8;
    w.ring.CapturePacket((const UCHAR*)mono.data(), 96, TRUE);
    EXPECT_EQ(w.ring.m_ulWrite, 184u);
    const int16_t* tail = (const int16_t*)(w.buffer.data() + 12000 - 8);
    EXPECT_EQ(tail[0], mono[0]);
    EXPECT_EQ(tail[3], mono[1]);
    const int16_t* head = (const int16_t*)w.buffer.data();
    EXPECT_EQ(head[0], mono[2]);
    EXPECT_EQ(head[1], mono[2]);
    EXPECT_EQ(head[91], mono[47]);
}

TEST(PipeRing, AShortReadIsCompletedWithSilence)
{
    Ring r(4, 200, 2000, 12000, 12000);
    auto packet = Pattern(192);
    r.ring.CapturePacket(packet.data(), 192, FALSE);
    // The 0xAA fill proves that Read clears the rest of the caller's buffer itself.
    std::vector<UCHAR> out(400, 0xAA);
    // The count covers recorded bytes only, so a caller can tell an underrun from a full read even
    // though all 400 bytes are written.
    EXPECT_EQ(r.ring.Read(out.data(), 400), 192u);
    EXPECT_EQ(0, memcmp(out.data(), packet.data(), 192));
    for (size_t i = 192; i < 400; ++i)
        ASSERT_EQ(out[i], 0);
    EXPECT_TRUE(r.ring.m_bEmpty);
}

TEST(PipeRing, PositionsStandStillOnAnEmptyCaptureRingAndStayExactAfterTenHours)
{
    Ring r(4, 200, 2000, 12000, 12000);
    PIPE_POSITION_STATE s{};
    // The later calls pass larger times with the same state; with nothing captured, elapsed time
    // alone must not move the position.
    ULONG first = r.ring.CapturePosition(&s, KSIM_MS(50));
    EXPECT_EQ(r.ring.CapturePosition(&s, KSIM_MS(70)), first);
    EXPECT_EQ(r.ring.CapturePosition(&s, KSIM_MS(90)), first);

    // Playback after ten hours on a ring that stays half full: the offset is the time's, in 64 bits.
    Ring p(16, 768, 7680, 46080, 53760);
    auto data = Pattern(16 * 960);
    p.ring.WritePlain(data.data(), 16 * 960); // 1.5 requests queued: no trim
    PIPE_POSITION_STATE ps{};
    ULONGLONG t = KSIM_SEC(36000) + KSIM_MS(7);
    ULONG pos = p.ring.PlaybackPosition(&ps, t);
    ULONGLONG ms = 36000007ull;
    // Ten hours are 3600000 requests, or 27648000000 bytes, far beyond 32 bits. They are a whole
    // number of ring passes, so the remaining 7 ms give the offset 7 x 768 = 5376. A product cut
    // to 32 bits would land elsewhere.
    EXPECT_EQ(pos, ULONG(((ms / 10) * 7680 + (ms % 10) * 768) % 46080));
}

// The chip pipes' capture copies with the drop count and the rate detection.
template <class Base> class TestCapturePipeOf : public Base
{
    using Base::m_PendingFormat;
    using Base::m_Ring;

  public:
    // Sets the pipe up by hand so that completions can be fed to it directly, with no device or
    // thread. The URB, the data and the ring storage belong to this object and the slot only
    // points to them, so the vectors must keep their size.
    TestCapturePipeOf() : Base(nullptr, PIPE_CAPTURE_INTERFACE)
    {
        m_buffer.assign(12000, 0);
        m_Ring.Attach(m_buffer.data(), 12000);
        WAVEFORMATEX f = PcmFormat(2, 48000);
        // The base depends on a template parameter, so its members are found only through this->
        // or the using declarations above.
        this->ApplyFormat(&f);
        m_PendingFormat = f;
        m_Ring.ResetCounters();
        m_urb.assign(GET_ISO_URB_SIZE(10), 0);
        m_data.assign(2000, 1);
        m_slot.Urb = (PURB)m_urb.data();
        m_slot.CaptureBuffer = m_data.data();
    }
    // One completed request whose ten packets carry `bytes` each.
    void Complete(ULONG bytes)
    {
        // The packet length stands for the device's rate: 192 bytes per millisecond are 48 stereo
        // frames, 176 are 44.
        auto& t = m_slot.Urb->UrbIsochronousTransfer;
        t.NumberOfPackets = 10;
        t.TransferBufferLength = bytes * 10;
        for (ULONG k = 0; k < 10; ++k)
        {
            // Offsets stay 200 apart whatever the length, so short packets leave gaps that the
            // copy must step over. Ten of them fill the 2000 bytes of m_data.
            t.IsoPacket[k].Offset = 200 * k;
            t.IsoPacket[k].Length = bytes;
            t.IsoPacket[k].Status = USBD_STATUS_SUCCESS;
        }
        this->OnCaptureComplete(&m_slot);
    }
    ULONG PendingRate() const { return m_PendingFormat.nSamplesPerSec; }
    LONG RateChange() const { return m_Ring.m_lRateChange; }
    LONG RateCounter() const { return m_Ring.m_lRateCounter; }
    ULONG Written() const { return m_Ring.m_ulWrite; }

  private:
    std::vector<UCHAR> m_buffer, m_urb, m_data;
    PIPE_REQUEST_SLOT m_slot{};
};
using TestCapturePipe = TestCapturePipeOf<CPipeT4A0>;

class PipeCaptureTest : public ::testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
};

TEST_F(PipeCaptureTest, TheFourthCompletionIsMeasuredNotCopiedAndTwoAgreeingOnesSwitchTheRate)
{
    // The pipe is allocated from the simulated pool, so the check at the end of the test also
    // covers its release.
    TestCapturePipe* p = new (NonPagedPool, 'TSET') TestCapturePipe();
    for (int i = 0; i < 3; ++i)
        p->Complete(192);
    EXPECT_EQ(p->Written(), 0u);
    // Ten packets of 176 bytes are 440 frames in 10 ms, which is taken as 44100 Hz. One such
    // measurement only raises the counter; the pending format keeps its rate.
    p->Complete(176); // fourth: dropped, but measured
    EXPECT_EQ(p->Written(), 0u);
    EXPECT_EQ(p->RateCounter(), 1);
    EXPECT_EQ(p->PendingRate(), 48000u);
    p->Complete(176); // fifth agrees: switch
    // The completion that triggers the switch is itself copied, 10 x 176 bytes, so Written shows
    // this one request and none of the four before it.
    EXPECT_EQ(p->Written(), 1760u);
    EXPECT_EQ(p->PendingRate(), 44100u);
    EXPECT_EQ(p->RateChange(), 1);
    delete p;

    // One 176-byte completion followed by a 192-byte one does not switch and resets the counter.
    p = new (NonPagedPool, 'TSET') TestCapturePipe();
    for (int i = 0; i < 3; ++i)
        p->Complete(192);
    p->Complete(176);
    p->Complete(192);
    // A single measurement at the other rate is not enough to change the pending format.
    EXPECT_EQ(p->PendingRate(), 48000u);
    EXPECT_EQ(p->RateCounter(), 2);
    EXPECT_EQ(p->RateChange(), 0);
    delete p;
    EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
}

TEST_F(PipeCaptureTest, TheAlternativeClassMeasuresItsCaptureRateButNeverAsksForTheSwitch)
{
    auto* p = new (NonPagedPool, 'TSET') TestCapturePipeOf<CPipeT4A0Alt>();
    for (int i = 0; i < 3; ++i)
        p->Complete(192);
    p->Complete(176);
    p->Complete(176);
    // The pending format changes here without a request for the switch, so the pending rate alone
    // does not tell that one was asked for; m_lRateChange does.
    EXPECT_EQ(p->PendingRate(), 44100u);
    EXPECT_EQ(p->RateChange(), 0);
    delete p;
    EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
}

TEST_F(PipeCaptureTest, FormatsAreCheckedPerChipClassAndOnlyCaptureOpensAreRewritten)
{
    struct Case
    {
        USB_CHIP_CLASS chip;
        USHORT channels;
        ULONG rate;
        bool rewrite;
        NTSTATUS status;
        USHORT channelsAfter;
    };
    // The rewrite turns mono at any listed rate into stereo at 48 kHz, even from 32000. T4D0
    // refuses mono with the rewrite too, and leaves the format as it was.
    const Case cases[] = {
        {USB_CHIP_T4A0, 6, 44100, false, STATUS_SUCCESS, 6},
        {USB_CHIP_T4A0, 1, 48000, false, STATUS_UNSUCCESSFUL, 1},
        {USB_CHIP_T4A0, 1, 32000, true, STATUS_SUCCESS, 2},
        {USB_CHIP_T4A0_ALT, 8, 48000, false, STATUS_SUCCESS, 8},
        {USB_CHIP_T4C0, 6, 48000, false, STATUS_UNSUCCESSFUL, 6},
        {USB_CHIP_T4C0, 1, 48000, true, STATUS_SUCCESS, 2},
        {USB_CHIP_T4D0, 2, 44100, false, STATUS_SUCCESS, 2},
        {USB_CHIP_T4D0, 1, 48000, true, STATUS_UNSUCCESSFUL, 1},
        {USB_CHIP_T4B0, 2, 44100, false, STATUS_UNSUCCESSFUL, 2},
        {USB_CHIP_T4B0, 2, 48000, false, STATUS_SUCCESS, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << UsbChipClassName(c.chip) << " " << c.channels << " " << c.rate);
        PUSBAUDIOPIPE pipe = nullptr;
        // Every pipe is made for the playback interface, so it is the rewrite argument and not the
        // interface that allows the change.
        ASSERT_EQ(CreateUsbAudioPipe(c.chip, nullptr, PIPE_PLAYBACK_INTERFACE, NonPagedPool, 'TSET', &pipe),
                  STATUS_SUCCESS);
        // CheckFormat changes the structure in place, so each case needs a fresh one.
        WAVEFORMATEX f = PcmFormat(c.channels, c.rate);
        EXPECT_EQ(pipe->CheckFormat(&f, PIPE_KIND_PCM, c.rewrite), c.status);
        EXPECT_EQ(f.nChannels, c.channelsAfter);
        // A rewrite must keep the derived fields consistent: 2 channels of 2 bytes are 4 per
        // frame, times 48000 is 192000 bytes per second.
        if (c.channelsAfter != c.channels)
        {
            EXPECT_EQ(f.nSamplesPerSec, 48000u);
            EXPECT_EQ(f.nAvgBytesPerSec, 192000u);
            EXPECT_EQ(f.nBlockAlign, 4);
        }
        pipe->Release();
    }
    EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
}

// Request geometry per chip class and format, read from the requests the pipes build.
TEST(PipeGeometry, EachChipClassBuildsItsRequestsAndRing)
{
    struct Case
    {
        const char* profile;
        ULONG interfaceNumber;
        USHORT channels;
        ULONG rate;
        ULONG frame, firstPacket, lastPacket, request, ring;
    };
    // At 44.1 kHz a 10 ms request carries 441 frames: nine packets of 44 and a last one of 45.
    // With 16-byte frames that is 9 x 704 + 720 = 7056 bytes. Playback rings hold six requests;
    // the capture rings are 12000 bytes, six requests of 2000 or twelve of 1000.
    const Case cases[] = {
        {"t4a0-315", 1, 2, 48000, 16, 768, 768, 7680, 46080},
        {"t4a0-315", 1, 2, 44100, 16, 704, 720, 7056, 42336},
        {"t4a0-315", 1, 6, 48000, 16, 768, 768, 7680, 46080},
        {"t4a0-315", 2, 2, 48000, 4, 200, 200, 2000, 12000},
        {"t4b0-110", 1, 2, 48000, 4, 192, 192, 1920, 11520},
        {"t4c0-228", 1, 2, 44100, 4, 176, 180, 1764, 10584},
        {"t4c0-228", 2, 2, 48000, 4, 100, 100, 1000, 12000},
        {"t4d0-116", 1, 2, 48000, 4, 192, 192, 1920, 11520},
        {"t4a0alt-440", 1, 6, 48000, 12, 576, 576, 5760, 34560},
        {"t4a0alt-440", 1, 8, 44100, 16, 704, 720, 7056, 42336},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << c.profile << " if " << c.interfaceNumber << " " << c.channels << " " << c.rate);
        PipeBench b(c.profile);
        CUsbAudioPipeEngine* pipe = b.MakePipe(c.interfaceNumber);
        ASSERT_NE(pipe, nullptr);
        ULONG kind = c.interfaceNumber == 2 ? PIPE_KIND_CAPTURE : PIPE_KIND_PCM;
        WAVEFORMATEX f = PcmFormat(c.channels, c.rate);
        // Open sets the format the sizes come from, so it has to precede the size queries and
        // BuildIsoRequest. The stream is not started; the request is built directly into a local
        // slot.
        ASSERT_EQ(pipe->Open(&f, kind, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(pipe->GetFrameBytes(kind), c.frame);
        EXPECT_EQ(pipe->GetRingSize(kind, 0), c.ring);
        std::vector<UCHAR> urb(GET_ISO_URB_SIZE(10));
        std::vector<UCHAR> capture(2000);
        PIPE_REQUEST_SLOT slot{};
        slot.Urb = (PURB)urb.data();
        slot.CaptureBuffer = capture.data();
        pipe->BuildIsoRequest(&slot);
        auto& t = slot.Urb->UrbIsochronousTransfer;
        EXPECT_EQ(t.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
        EXPECT_EQ(t.NumberOfPackets, 10u);
        EXPECT_EQ(t.TransferBufferLength, c.request);
        if (kind == PIPE_KIND_CAPTURE)
        {
            // Capture must allow short transfers, since a packet reserves more than 1 ms of audio.
            // The packet lengths are not checked here because for an IN transfer the USB stack
            // fills them in on completion.
            EXPECT_EQ(t.TransferFlags, ULONG(USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN |
                                             USBD_SHORT_TRANSFER_OK));
            EXPECT_EQ(t.IsoPacket[1].Offset, c.firstPacket);
            EXPECT_EQ(t.IsoPacket[9].Offset, 9 * c.lastPacket);
            // Capture data lands in the slot's own buffer and reaches the ring only when the
            // completion copies it.
            EXPECT_EQ(t.TransferBuffer, capture.data());
        }
        else
        {
            EXPECT_EQ(t.TransferFlags, ULONG(USBD_START_ISO_TRANSFER_ASAP));
            EXPECT_EQ(t.IsoPacket[0].Length, c.firstPacket);
            EXPECT_EQ(t.IsoPacket[8].Length, c.firstPacket);
            EXPECT_EQ(t.IsoPacket[9].Length, c.lastPacket);
            // The longer packet comes last, so the offsets before it stay multiples of the shorter
            // size: 9 x 704 = 6336 at 44.1 kHz.
            EXPECT_EQ(t.IsoPacket[9].Offset, 9 * c.firstPacket);
        }
        pipe->Close(kind);
        b.Teardown();
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }
}

} // namespace
