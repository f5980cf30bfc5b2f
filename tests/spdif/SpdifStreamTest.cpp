// The AC-3 and DTS encoder streams between doubles of their producer and of the next stream: the burst
// preambles and the silent first period, producers that bring 96 to 2,048 frames a call (every burst whole,
// decoded by ffmpeg's spdif demuxer), Init's checks and undoing, positions, connections, Stop and Render.
#include "SpdifChain.h"

#include "../support/oracle.h"
#include "encoders/dts/DtsEncoder.h"

#include <algorithm>
#include <map>
#include <memory>

using namespace spdiftest;

namespace
{

enum class Kind
{
    Ac3,
    Dts
};

const char* Name(Kind k)
{
    return k == Kind::Ac3 ? "ac3" : "dts";
}

ULONG Period(Kind k)
{
    return k == Kind::Ac3 ? 1536 : 512;
}

struct Rig
{
    explicit Rig(Kind k) : kind(k)
    {
        stream = k == Kind::Ac3 ? NewAc3EncoderStream(&next) : NewDtsEncoderStream(&next);
        EXPECT_NE(stream, nullptr);
    }
    ~Rig()
    {
        if (stream)
            stream->Release();
    }
    CSpdifEncoderStream* Object() { return static_cast<CSpdifEncoderStream*>(stream); }
    IAudioStream* Audio() { return static_cast<IAudioStream*>(Object()); }
    IStreamSource* Source() { return static_cast<IStreamSource*>(Object()); }
    NTSTATUS Open(const WAVEFORMATEX& f)
    {
        NTSTATUS s = stream->Init(&f);
        return NT_SUCCESS(s) ? stream->Connect(IID_IAudioNode, &node) : s;
    }

    // Pulls as the engine output stream does while the producer brings `chunk` frames whenever the stream has
    // room for them (the engine renders only then), until `total` frames went in and what they owe came out.
    std::vector<size_t> Run(FakeProducer& producer, ULONG chunk, size_t total)
    {
        Attach(producer);
        std::vector<size_t> perCall;
        InDpc dpc;
        for (int idle = 0; idle < 16;)
        {
            const size_t left = total - producer.Produced();
            const bool offer = left && Audio()->HasSpace(chunk);
            if (offer)
                producer.Offer(ULONG(std::min<size_t>(left, chunk)));
            else if (!left && Object()->PendingOutputBytes() == 0)
                break;
            ULONG bytes = 0;
            EXPECT_TRUE(NT_SUCCESS(next.Pull(&bytes)));
            perCall.push_back(bytes);
            idle = offer || bytes ? 0 : idle + 1;
        }
        return perCall;
    }
    void Attach(FakeProducer& producer)
    {
        IStreamInput* input = static_cast<IStreamInput*>(Object());
        input->Connect(nullptr);
        input->Connect(&producer);
    }

    Kind kind;
    FakeNext next;
    FakeNode node;
    IOutputStream* stream = nullptr;
};

TEST(SpdifStream, TheFirstPeriodIsSilentAndTheNextStartsWithTheBurstPreamble)
{
    struct Case
    {
        Kind kind;
        unsigned bits;
        std::vector<uint16_t> head; // the first words of the second period
    };
    const Case cases[] = {
        {Kind::Ac3, 32, {0xF872, 0x4E1F, 0x0001, 0x5000, 0x0B77}},
        {Kind::Ac3, 16, {0xF872, 0x4E1F, 0x0001, 0x5000, 0x0B77}},
        {Kind::Dts, 32, {0xF872, 0x4E1F, 0x000B, 0x3F78, 0x7FFE, 0x8001}},
        {Kind::Dts, 16, {0xF872, 0x4E1F, 0x000B, 0x3F78, 0x7FFE, 0x8001}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(Name(c.kind)) + " " + std::to_string(c.bits) + " bits");
        Rig rig(c.kind);
        ASSERT_EQ(rig.Open(Pcm(6, 48000, c.bits)), STATUS_SUCCESS);
        EXPECT_EQ(rig.next.Format.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
        EXPECT_EQ(rig.next.Format.nChannels, 2);
        EXPECT_EQ(rig.next.Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(rig.next.Format.wBitsPerSample, 16);
        FakeProducer producer(6, c.bits);
        // 96 frames in give 384 bytes out, whether or not a block was encoded.
        for (size_t bytes : rig.Run(producer, 96, 3 * Period(c.kind)))
            EXPECT_EQ(bytes, 384u);
        const std::vector<uint8_t>& out = rig.next.Received;
        ASSERT_EQ(out.size(), 3 * Period(c.kind) * 4);
        const size_t half = Period(c.kind) * 4;
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + half, [](uint8_t b) { return b == 0; }));
        for (size_t w = 0; w < c.head.size(); w++)
            EXPECT_EQ(Word(out, half + 2 * w), c.head[w]) << "word " << w;
        if (c.kind == Kind::Ac3)
        {
            // Zeros from the end of the 1,280-word frame to the end of the period.
            EXPECT_TRUE(std::all_of(out.begin() + half + 8 + 2560, out.begin() + 2 * half,
                                    [](uint8_t b) { return b == 0; }));
        }
    }
}

// Any chunk size gives the same stream as small chunks do: every burst whole and at its period, none lost;
// ffmpeg decodes every period without a message, CRCs checked.
TEST(SpdifStream, EveryChunkSizeGivesWholeBurstsThatDecode)
{
    HV_REQUIRE_ORACLE(HaveFfmpeg(), "ffmpeg");
    const size_t total = 16 * 1536; // about half a second, whole periods of both
    for (Kind kind : {Kind::Ac3, Kind::Dts})
    {
        std::vector<uint8_t> reference;
        for (ULONG chunk : {96u, 300u, 700u, 2048u})
        {
            SCOPED_TRACE(std::string(Name(kind)) + ", " + std::to_string(chunk) + " frames a call");
            Rig rig(kind);
            ASSERT_EQ(rig.Open(Pcm(6)), STATUS_SUCCESS);
            FakeProducer producer(6, 32);
            rig.Run(producer, chunk, total);
            EXPECT_EQ(rig.Object()->DroppedInputFrames(), 0u);
            const std::vector<uint8_t>& out = rig.next.Received;
            // All input but the last partial block came out; the rest waits for its burst.
            const size_t period = Period(kind);
            // Every frame that went in came out; the last burst is only encoded once the reader needs it.
            const size_t bursts = rig.Object()->BurstCount();
            EXPECT_GE(bursts, total / period - 1);
            EXPECT_EQ(out.size(), total * 4);
            const std::vector<size_t> at = BurstFrames(out);
            ASSERT_EQ(at.size(), std::min(bursts, (out.size() - 8) / (4 * period)));
            for (size_t i = 0; i < at.size(); i++)
                ASSERT_EQ(at[i], (i + 1) * period) << "burst " << i;
            if (reference.empty())
                reference = out;
            const size_t common = std::min(reference.size(), out.size());
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(common), reference.begin()));

            const Decoded d = DecodeSpdifBytes(out, std::string(Name(kind)) + std::to_string(chunk));
            EXPECT_EQ(d.status, 0) << d.errors;
            EXPECT_EQ(d.errors, "");
            EXPECT_EQ(d.Frames(), at.size() * period);
        }
    }
}

// 2 channels (L R) and 4 (L R Ls Rs): each input channel's tone on its decoded channel, the channels the
// input lacks coded as silence.
TEST(SpdifStream, Ac3FromFewerChannelsCodesTheMissingOnesAsSilence)
{
    HV_REQUIRE_ORACLE(HaveFfmpeg(), "ffmpeg");
    struct Case
    {
        unsigned channels;
        std::vector<int> decodedAs; // ffmpeg's 5.1 order L R C LFE Ls Rs
    };
    const Case cases[] = {{2, {0, 1}}, {4, {0, 1, 4, 5}}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.channels) + " channels");
        Rig rig(Kind::Ac3);
        ASSERT_EQ(rig.Open(Pcm(k.channels, 48000, 16)), STATUS_SUCCESS);
        FakeProducer producer(k.channels, 16);
        rig.Run(producer, 128, 20 * 1536);
        const Decoded d = DecodeSpdifBytes(rig.next.Received, "fewer" + std::to_string(k.channels));
        ASSERT_EQ(d.status, 0) << d.errors;
        ASSERT_GT(d.Frames(), 10u * 1536);
        const double expected = 20 * std::log10(0.25 / 2); // the encoder halves the level
        for (int c = 0; c < 6; c++)
        {
            const auto in = std::find(k.decodedAs.begin(), k.decodedAs.end(), c);
            if (in != k.decodedAs.end())
            {
                const double f = kTones[in - k.decodedAs.begin()];
                EXPECT_NEAR(FitTone(d.samples, 6, c, f, 3072, 9216).levelDb, expected, 0.5)
                    << "channel " << c;
                continue;
            }
            double peak = 0;
            for (size_t n = 1536; n < d.Frames(); n++)
                peak = std::max(peak, double(std::fabs(d.samples[n * 6 + c])));
            EXPECT_LT(peak, 1e-4) << "channel " << c;
        }
    }
}

TEST(SpdifStream, InitRefusesWhatTheEncodersDoNotTakeAndUndoesEverything)
{
    struct Case
    {
        const char* what;
        Kind kind;
        WAVEFORMATEX format;
        NTSTATUS next;    // the next stream's Init
        NTSTATUS connect; // its IStreamInput Connect
        ULONG failTag;    // a pool tag that fails
        NTSTATUS expected;
        ULONG nextInits, nextStops;
    };
    WAVEFORMATEX misaligned = Pcm(6);
    misaligned.nBlockAlign = 18;
    // Right channels, rate and alignment under a tag that is not PCM.
    WAVEFORMATEX floats = Pcm(6);
    floats.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    WAVEFORMATEX bursts = Pcm(2, 48000, 16);
    bursts.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    WAVEFORMATEX dtsTagged = Pcm(6, 48000, 16);
    dtsTagged.wFormatTag = WAVE_FORMAT_DTS;
    WAVEFORMATEX extensible = Pcm(6);
    extensible.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    const Case cases[] = {
        {"5.1 at 44.1 kHz", Kind::Ac3, Pcm(6, 44100), 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"DTS from 2 channels", Kind::Dts, Pcm(2), 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"8 channels", Kind::Ac3, Pcm(8), 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"24-bit packed samples", Kind::Ac3, Pcm(6, 48000, 24), 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"8-bit samples", Kind::Ac3, Pcm(2, 48000, 8), 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"DTS, 24-bit packed samples", Kind::Dts, Pcm(6, 48000, 24), 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"a block align that is not the frame", Kind::Dts, misaligned, 0, 0, 0, STATUS_INVALID_PARAMETER, 0,
         0},
        {"float samples", Kind::Ac3, floats, 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"DTS, float samples", Kind::Dts, floats, 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"AC-3 bursts as input", Kind::Ac3, bursts, 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"DTS, a DTS tag as input", Kind::Dts, dtsTagged, 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"an extensible format", Kind::Ac3, extensible, 0, 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"no pool for the AC-3 encoder", Kind::Ac3, Pcm(6), 0, 0, SPDIF_INPUT_RING_POOL_TAG,
         STATUS_INSUFFICIENT_RESOURCES, 0, 0},
        {"no pool for the DTS encoder", Kind::Dts, Pcm(6), 0, 0, DTS_ENCODER_POOL_TAG,
         STATUS_INSUFFICIENT_RESOURCES, 0, 0},
        {"no pool for the DTS input ring", Kind::Dts, Pcm(6), 0, 0, SPDIF_INPUT_RING_POOL_TAG,
         STATUS_INSUFFICIENT_RESOURCES, 0, 0},
        {"the next stream refuses", Kind::Ac3, Pcm(6), STATUS_DEVICE_NOT_READY, 0, 0, STATUS_DEVICE_NOT_READY,
         1, 0},
        {"the next stream refuses its producer", Kind::Dts, Pcm(6), 0, STATUS_UNSUCCESSFUL, 0,
         STATUS_UNSUCCESSFUL, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ULONG before = KsimPoolOutstandingBlocks(0);
        {
            Rig rig(c.kind);
            rig.next.InitStatus = c.next;
            rig.next.ConnectStatus = c.connect;
            if (c.failTag)
                KsimPoolFailTag(c.failTag, TRUE);
            EXPECT_EQ(rig.stream->Init(&c.format), c.expected);
            if (c.failTag)
                KsimPoolFailTag(c.failTag, FALSE);
            EXPECT_EQ(rig.next.ulInits, c.nextInits);
            EXPECT_EQ(rig.next.ulStops, c.nextStops);
            // Only the stream object itself is left.
            EXPECT_EQ(KsimPoolOutstandingBlocks(0), before + 1);
            // A failed stream hands out nothing.
            PVOID a = nullptr, b = nullptr;
            ULONG na = 0, nb = 0;
            EXPECT_FALSE(NT_SUCCESS(rig.Source()->GetData(&a, &na, &b, &nb)));
            EXPECT_EQ(na + nb, 0u);
        }
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), before);
    }
}

TEST(SpdifStream, PositionsAreTheDevicesQueueAndSetPositionDrainsTheInput)
{
    Rig rig(Kind::Ac3);
    ASSERT_EQ(rig.Open(Pcm(6)), STATUS_SUCCESS);
    FakeProducer producer(6, 32);
    rig.Attach(producer);
    InDpc dpc;
    producer.Offer(200);
    ASSERT_EQ(rig.next.Pull(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Object()->BufferedInputFrames(), 200u);
    EXPECT_FALSE(rig.Object()->InputDrained());
    ULONG frames = 0;
    rig.next.ulQueuedFrames = 100;
    ASSERT_EQ(rig.Audio()->GetPosition(&frames), STATUS_SUCCESS);
    EXPECT_EQ(frames, 100u); // the device's queue
    ULONG offset = 0;
    rig.Object()->GetWriteOffset(&offset);
    EXPECT_EQ(offset, 200u * 24);
    // The input ring has room for 1,848 frames more.
    EXPECT_TRUE(rig.Audio()->HasSpace(1848));
    EXPECT_FALSE(rig.Audio()->HasSpace(1849));
    rig.next.bHasSpace = 0;
    EXPECT_FALSE(rig.Audio()->HasSpace(1));
    rig.next.bHasSpace = 1;

    // SetPosition puts both input offsets at the next stream's frame position and drains the input.
    rig.next.ulWriteOffset = 1000 * 4;
    ASSERT_EQ(rig.Audio()->SetPosition(480), STATUS_SUCCESS);
    rig.Object()->GetWriteOffset(&offset);
    EXPECT_EQ(offset, 1000u * 24);
    EXPECT_TRUE(rig.Object()->InputDrained());
    EXPECT_EQ(rig.Object()->BufferedInputFrames(), 0u);
    EXPECT_TRUE(rig.Audio()->HasSpace(100000)); // the input ring is not asked while drained

    // Without a sink: nothing.
    rig.stream->Connect(IID_IAudioNode, nullptr);
    EXPECT_EQ(rig.Audio()->GetPosition(&frames), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frames, 0u);
    EXPECT_FALSE(rig.Audio()->HasSpace(1));
    EXPECT_EQ(rig.Audio()->SetPosition(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(rig.Audio()->Start(), STATUS_UNSUCCESSFUL);
}

TEST(SpdifStream, InterfacesAndConnectionsKeepTheFirstAndDestructionUndoesThem)
{
    for (Kind kind : {Kind::Ac3, Kind::Dts})
    {
        SCOPED_TRACE(Name(kind));
        Rig rig(kind);
        ASSERT_EQ(rig.Open(Pcm(6)), STATUS_SUCCESS);
        const GUID* known[] = {&IID_IUnknown,    &IID_IOutputStream, &IID_IAudioNode,  &IID_IAudioStream,
                               &IID_IBufferInfo, &IID_IStreamSource, &IID_IStreamInput};
        for (const GUID* g : known)
        {
            IUnknown* p = nullptr;
            EXPECT_EQ(rig.stream->QueryInterface(*g, reinterpret_cast<PVOID*>(&p)), STATUS_SUCCESS);
            ASSERT_NE(p, nullptr);
            p->Release();
        }
        IUnknown* p = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(rig.stream->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&p)),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(p, nullptr);

        // The node, the sink (the next stream's) and the producer (this stream, on the next stream's side).
        EXPECT_EQ(rig.node.pSink, rig.Audio());
        EXPECT_EQ(rig.next.pNodeHeld, static_cast<IAudioNode*>(rig.Object()));
        EXPECT_EQ(rig.next.pSource, rig.Source());
        FakeNode other;
        EXPECT_EQ(rig.stream->Connect(IID_IAudioNode, &other), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(other.ulSetSinks, 0u);
        EXPECT_EQ(rig.stream->Connect(IID_IAudioStream, nullptr), STATUS_UNSUCCESSFUL);
        IAudioNode* asNode = static_cast<IAudioNode*>(rig.Object());
        EXPECT_EQ(asNode->SetSink(static_cast<IAudioStream*>(&rig.next)), STATUS_UNSUCCESSFUL);
        FakeProducer second(6, 32);
        IStreamInput* input = static_cast<IStreamInput*>(rig.Object());
        EXPECT_EQ(input->Connect(&second), STATUS_SUCCESS); // none was held on this side
        EXPECT_EQ(input->Connect(&second), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(input->Connect(nullptr), STATUS_SUCCESS);
        EXPECT_EQ(input->Connect(nullptr), STATUS_UNSUCCESSFUL);
        PVOID b = nullptr;
        ULONG size = 0;
        EXPECT_EQ(static_cast<IBufferInfo*>(rig.Object())->GetBuffer(&b, &size, nullptr),
                  STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(asNode->ReadStage2(nullptr, nullptr), STATUS_NOT_IMPLEMENTED);

        // Unbinding the node clears both sinks; a second unbind is refused.
        EXPECT_EQ(rig.stream->Connect(IID_IAudioNode, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(rig.node.pSink, nullptr);
        EXPECT_EQ(rig.next.pNodeHeld, nullptr);
        EXPECT_EQ(rig.stream->Connect(IID_IAudioNode, nullptr), STATUS_UNSUCCESSFUL);
        ASSERT_EQ(rig.stream->Connect(IID_IAudioNode, &rig.node), STATUS_SUCCESS);

        rig.stream->Release();
        rig.stream = nullptr;
        EXPECT_EQ(rig.next.pSource, nullptr);
        EXPECT_EQ(rig.next.pNodeHeld, nullptr);
        EXPECT_EQ(rig.next.ulStops, 1u);
        EXPECT_EQ(rig.next.lRefs, 0);
    }
}

TEST(SpdifStream, TheDtsStreamDropsItsEncoderAtStopAndHandsOutNothingUntilInitialisedAgain)
{
    const ULONG kDtsTag = DTS_ENCODER_POOL_TAG;
    Rig rig(Kind::Dts);
    ASSERT_EQ(rig.Open(Pcm(6)), STATUS_SUCCESS);
    FakeProducer producer(6, 32);
    rig.Run(producer, 128, 2048);
    EXPECT_EQ(KsimPoolOutstandingBlocks(kDtsTag), 1u);
    EXPECT_EQ(rig.stream->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(rig.next.ulStops, 1u);
    EXPECT_EQ(KsimPoolOutstandingBlocks(kDtsTag), 0u);
    {
        InDpc dpc;
        producer.Offer(1024);
        ULONG bytes = 1;
        EXPECT_EQ(rig.next.Pull(&bytes), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(bytes, 0u);
    }
    // Initialised again, it starts over with a silent period.
    rig.stream->Connect(IID_IAudioNode, nullptr);
    rig.next.Received.clear();
    ASSERT_EQ(rig.Open(Pcm(6)), STATUS_SUCCESS);
    rig.Run(producer, 128, producer.Produced() + 1024);
    ASSERT_EQ(rig.next.Received.size(), 1024u * 4);
    EXPECT_EQ(BurstFrames(rig.next.Received), std::vector<size_t>{512});

    // The AC-3 stream keeps its encoder at Stop.
    Rig ac3(Kind::Ac3);
    ASSERT_EQ(ac3.Open(Pcm(6)), STATUS_SUCCESS);
    EXPECT_EQ(ac3.stream->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(ac3.next.ulStops, 1u);
    FakeProducer p2(6, 32);
    ac3.Run(p2, 256, 1536 * 2);
    EXPECT_EQ(BurstFrames(ac3.next.Received), std::vector<size_t>{1536});
}

// The AC-3 stream's Render: the node's interleaved block into the input ring, the bursts into the caller's
// ring.
TEST(SpdifStream, Ac3RenderPullsTheNodeAndWritesTheBurstsIntoTheCallersRing)
{
    Rig rig(Kind::Ac3);
    ASSERT_EQ(rig.Open(Pcm(6)), STATUS_SUCCESS);
    IAudioNode* node = static_cast<IAudioNode*>(rig.Object());
    std::vector<uint8_t> ring(6000); // not a multiple of a block: the copies wrap
    std::vector<uint8_t> played;
    ULONG position = 0;
    for (int i = 0; i < 36; i++)
    {
        InDpc dpc;
        const ULONG before = position;
        ASSERT_EQ(node->ReadInterleaved2(ring.data(), ULONG(ring.size()), &position), STATUS_SUCCESS);
        EXPECT_EQ(position, (before + FakeNode::kBlock * 4) % ring.size());
        for (ULONG n = 0; n < FakeNode::kBlock * 4; n++)
            played.push_back(ring[(before + n) % ring.size()]);
    }
    EXPECT_EQ(BurstFrames(played), (std::vector<size_t>{1536, 3072}));
    EXPECT_EQ(Word(played, 1536 * 4 + 8), 0x0B77);
    {
        InDpc dpc;
        EXPECT_EQ(node->ReadInterleaved2(ring.data(), 4002, &position), STATUS_INVALID_PARAMETER);
    }

    Rig dts(Kind::Dts);
    ASSERT_EQ(dts.Open(Pcm(6)), STATUS_SUCCESS);
    position = 0;
    EXPECT_EQ(static_cast<IAudioNode*>(dts.Object())->ReadInterleaved2(ring.data(), 6000, &position),
              STATUS_NOT_IMPLEMENTED);
}

} // namespace
