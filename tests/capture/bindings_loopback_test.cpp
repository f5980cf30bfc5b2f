// The record-control bindings against a stage that records what it is given, and the loop-back source's
// frame conversion against an output buffer of each render format.
#include <gtest/gtest.h>

#include "CaptureBindings.h"
#include "LoopbackSource.h"

#include <ksim.h>

#include <cstring>
#include <vector>

namespace
{

// Stands in for the real stage behind a binding. It counts the calls that reach it and keeps the
// last pair it was given, so a test can see both what a binding forwarded and that a refused call
// forwarded nothing.
class RecordingStage : public CProcessingNode
{
  public:
    RecordingStage() : CProcessingNode(nullptr) {}
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulType) override
    {
        calls++;
        // A null pointer is recorded as 12345, a value no test here expects, so a binding that
        // passed null on would fail the level checks instead of looking like 0.
        left = plLeft ? *plLeft : 12345;
        right = plRight ? *plRight : 12345;
        type = ulType;
        return STATUS_SUCCESS;
    }
    NTSTATUS Process(PVOID, ULONG) override
    {
        processed++;
        return STATUS_SUCCESS;
    }
    NTSTATUS Reset() override
    {
        resets++;
        return STATUS_SUCCESS;
    }
    int calls = 0, processed = 0, resets = 0;
    LONG left = 0, right = 0;
    ULONG type = 99;
};

// One decibel in 16.16 fixed point, so -6 * kDb is -393216.
const LONG kDb = 0x10000;

struct BindingTest : testing::Test
{
    void SetUp() override { KsimReset(KsimDeterministic); }
    // Creates a binding over a fresh stage. The extra reference keeps the stage alive while the
    // binding is made and is then dropped, so a test may read stage only until it releases the
    // returned binding.
    IProcessingNode* Make(STAGE_BINDING_KIND kind)
    {
        stage = new (NonPagedPool, 'tseT') RecordingStage;
        stage->AddRef();
        IProcessingNode* p = CreateStageBinding(kind, stage);
        stage->Release();
        return p;
    }
    RecordingStage* stage = nullptr;
};

TEST_F(BindingTest, VolumeSelectGivesTheSelectedIndexItsPairAndEveryOtherIndexZeroDb)
{
    IProcessingNode* b = Make(STAGE_BINDING_VOLUME_SELECT);
    ASSERT_NE(b, nullptr);
    struct Step
    {
        // The rows run in order on one binding and build on each other: the pair stored by the
        // first row with type 29 is what the second row brings out when type 21 selects index 8.
        ULONG type;
        LONG left, right;
        NTSTATUS status;
        LONG stageLeft, stageRight;
    } steps[] = {
        {29, -6 * kDb, -3 * kDb, STATUS_SUCCESS, 0, 0}, // index 8's pair stored; 0 is selected
        {21, 8, 8, STATUS_SUCCESS, -6 * kDb, -3 * kDb}, // index 8 selected: its pair
        {22, 1, 1, STATUS_SUCCESS, -6 * kDb, -3 * kDb}, // accepted, nothing stored
        {21, 4, 4, STATUS_SUCCESS, 0, 0},               // any other index: 0 dB
        {21, 10, 10, STATUS_SUCCESS, 0, 0},             // beyond the pairs: 0 dB
        {21, -5, -5, STATUS_SUCCESS, 0, 0},             // negative: 0 dB
        {31, 8, 8, STATUS_UNSUCCESSFUL, 0, 0},          // not a record type
    };
    for (const Step& s : steps)
    {
        LONG l = s.left, r = s.right;
        // An accepted type must reach the stage exactly once, even when the resulting pair is
        // unchanged; a refused type must not reach it at all.
        const int before = stage->calls;
        EXPECT_EQ(b->SetParam(&l, &r, s.type), s.status) << "type " << s.type;
        if (NT_SUCCESS(s.status))
        {
            EXPECT_EQ(stage->calls, before + 1);
            EXPECT_EQ(stage->left, s.stageLeft) << "type " << s.type << " value " << s.left;
            EXPECT_EQ(stage->right, s.stageRight) << "type " << s.type << " value " << s.left;
        }
        else
            EXPECT_EQ(stage->calls, before);
    }
    b->Release();
}

TEST_F(BindingTest, RecordLevelIsLevelAMinusLevelBPerChannelAndMuteSilencesOneSide)
{
    IProcessingNode* b = Make(STAGE_BINDING_RECORD_LEVEL);
    ASSERT_NE(b, nullptr);
    // Type 8 sets level A and type 25 level B, so the stage should get -6 dB - (-2 dB) = -4 dB on
    // each side.
    LONG a = -6 * kDb, bl = -2 * kDb;
    ASSERT_EQ(b->SetParam(&a, &a, 8), STATUS_SUCCESS);
    ASSERT_EQ(b->SetParam(&bl, &bl, 25), STATUS_SUCCESS);
    EXPECT_EQ(stage->left, -4 * kDb);
    EXPECT_EQ(stage->right, -4 * kDb);
    LONG on = 1;
    // Type 9 is the mute. The null right pointer leaves that channel as it was, which is why the
    // right side stays at -4 dB.
    ASSERT_EQ(b->SetParam(&on, nullptr, 9), STATUS_SUCCESS);
    EXPECT_EQ(stage->left, CAPTURE_LEVEL_SILENCE);
    EXPECT_EQ(stage->right, -4 * kDb);
    // The difference saturates instead of wrapping.
    LONG high = 0x7FFF0000, low = -0x7FFF0000, off = 0;
    // The mute has to come off first, or the left side would still report silence and hide the
    // saturated difference.
    ASSERT_EQ(b->SetParam(&off, &off, 9), STATUS_SUCCESS);
    ASSERT_EQ(b->SetParam(&high, &high, 8), STATUS_SUCCESS);
    ASSERT_EQ(b->SetParam(&low, &low, 25), STATUS_SUCCESS);
    // 0x7FFF0000 - (-0x7FFF0000) is 0xFFFE0000, which would read as -2 dB if it wrapped in 32
    // bits; the result is held at the largest LONG instead.
    EXPECT_EQ(stage->left, 0x7FFFFFFF);
    EXPECT_EQ(b->SetParam(nullptr, nullptr, 8), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b->SetParam(&a, &a, 21), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b->Init(nullptr, 16), STATUS_NOT_IMPLEMENTED);
    b->Release();
}

TEST_F(BindingTest, DcSelectorStartsOffAndIndexesSevenAndEightSwitchItOffWithAReset)
{
    IProcessingNode* b = Make(STAGE_BINDING_DC);
    ASSERT_NE(b, nullptr);
    SHORT frame[2] = {};
    b->Process(frame, 1);
    EXPECT_EQ(stage->processed, 0) << "off until the selector reports an input";
    struct Step
    {
        LONG index;
        bool on;
        // A running total, not a count per step: it rises when index 7 or 8 turns the stage off
        // and stays put when another index turns it on again.
        int resets;
    } steps[] = {{4, true, 0}, {7, false, 1}, {1, true, 1}, {8, false, 2}, {4, true, 2}};
    for (const Step& s : steps)
    {
        LONG v = s.index;
        // Compared as a difference because the counter keeps growing over the steps.
        const int before = stage->processed;
        ASSERT_EQ(b->SetParam(&v, &v, 21), STATUS_SUCCESS);
        b->Process(frame, 1);
        EXPECT_EQ(stage->processed - before, s.on ? 1 : 0) << "index " << s.index;
        EXPECT_EQ(stage->resets, s.resets) << "index " << s.index;
    }
    LONG v = 1;
    EXPECT_EQ(b->SetParam(&v, &v, 22), STATUS_UNSUCCESSFUL);
    b->Release();
}

// An engine output buffer of a given format with a settable write offset.
class FakeOutput : public IBufferInfo
{
  public:
    FakeOutput(USHORT tag, USHORT channels, USHORT bits, ULONG frames)
    {
        format.wFormatTag = tag;
        format.nChannels = channels;
        format.wBitsPerSample = bits;
        format.nSamplesPerSec = 48000;
        format.nBlockAlign = USHORT(channels * bits / 8);
        // Samples wider than 16 bits sit in 4-byte containers, so a stereo 24-bit frame takes 8
        // bytes in the buffer.
        frameBytes = channels * (bits > 16 ? 4 : 2);
        buffer.assign(frames * frameBytes, 0);
    }
    NTSTATUS QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    // The object lives on the test's stack, so references are not counted and Release never frees
    // it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS GetBuffer(PVOID* ppAddress, PULONG pulSize, OUTPUT_BUFFER_FORMAT* pFormat) override
    {
        // The whole 20-byte record is written, padding included.
        std::memset(pFormat, 0xEE, sizeof(*pFormat));
        pFormat->Format = format;
        *ppAddress = buffer.data();
        *pulSize = ULONG(buffer.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetWriteOffset(PULONG pulOffset) override
    {
        *pulOffset = write;
        return STATUS_SUCCESS;
    }
    // Writes one frame in the buffer's layout. Samples of 24 bits are passed already shifted to
    // the top of the LONG, as in 0x12345600; 16-bit ones are narrowed. There must be no more
    // samples than channels.
    void PutFrame(ULONG frame, const std::vector<LONG>& samples)
    {
        for (size_t c = 0; c < samples.size(); c++)
        {
            uint8_t* p = buffer.data() + frame * frameBytes + c * (format.wBitsPerSample > 16 ? 4 : 2);
            if (format.wBitsPerSample > 16)
                std::memcpy(p, &samples[c], 4);
            else
            {
                const SHORT s = SHORT(samples[c]);
                std::memcpy(p, &s, 2);
            }
        }
    }
    WAVEFORMATEX format = {};
    ULONG frameBytes = 0;
    // A byte offset, so the tests multiply frame numbers by frameBytes.
    ULONG write = 0;
    std::vector<uint8_t> buffer;
};

TEST(LoopbackSourceTest, ConvertsEachRenderFormatToSixteenBitStereoInCopyAndMixMode)
{
    KsimReset(KsimDeterministic);
    struct Case
    {
        const char* what;
        USHORT tag, channels, bits;
        std::vector<LONG> frame;
        // The first two channels cut to their top 16 bits: 0x12345600 gives 0x1234. Mixing clamps
        // the sum, and the low limit is -32767: -32767 + -32768 comes out as -32767. The AC-3
        // burst is not PCM, so it copies as silence and leaves a mixed destination unchanged.
        SHORT copyL, copyR;
        SHORT mixL, mixR; // added to a destination of -32767 / 1000
    } cases[] = {
        {"stereo 16", WAVE_FORMAT_PCM, 2, 16, {1000, -2000}, 1000, -2000, -31767, -1000},
        {"6 channels 16", WAVE_FORMAT_PCM, 6, 16, {300, 400, 5, 6, 7, 8}, 300, 400, -32467, 1400},
        {"stereo 24 in 32", WAVE_FORMAT_PCM, 2, 24, {0x12345600, -0x10000}, 0x1234, -1, -32767 + 0x1234, 999},
        {"8 channels 32",
         WAVE_FORMAT_PCM,
         8,
         32,
         {LONG(0x80000000), 0x7FFFFFFF, 1, 2, 3, 4, 5, 6},
         -32768,
         32767,
         -32767,
         32767},
        {"AC-3 burst", WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 16, {0x72F8, 0x1F4E}, 0, 0, -32767, 1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A ring of 64 frames, all filled alike, so the expected samples don't depend on the read
        // position.
        FakeOutput out(c.tag, c.channels, c.bits, 64);
        for (ULONG f = 0; f < 64; f++)
            out.PutFrame(f, c.frame);
        CLoopbackSource* src = CreateLoopbackSource();
        ASSERT_NE(src, nullptr);
        ASSERT_EQ(src->AttachRenderStream(&out, TRUE), STATUS_SUCCESS);
        // A second attach is refused while a stream is attached.
        EXPECT_EQ(src->AttachRenderStream(&out, TRUE), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(src->Format().nChannels, c.channels) << "the format is the record's first 18 bytes";
        EXPECT_FALSE(src->IsActive()) << "the record's padding lands nowhere";
        // The first read only synchronises with the writer.
        SHORT dst[2 * 16] = {};
        // On entry the room in dst, 64 bytes or 16 stereo frames; on return the bytes produced.
        ULONG bytes = sizeof(dst);
        EXPECT_EQ(src->Read(dst, &bytes, FALSE), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(bytes, 0u);
        // Ten frames written past the end of the ring and on from its start.
        out.write = 0;
        // Makes the next read synchronise again, so each part of the test can choose its own
        // starting offset.
        src->SetNotify(nullptr, nullptr);
        bytes = 4;
        src->Read(dst, &bytes, FALSE); // primes at 0
        out.write = 10 * out.frameBytes;
        bytes = sizeof(dst);
        ASSERT_EQ(src->Read(dst, &bytes, FALSE), STATUS_SUCCESS);
        // The output is always 4 bytes a frame, whatever the size of the render frame.
        ASSERT_EQ(bytes, 10u * 4);
        EXPECT_EQ(dst[0], c.copyL);
        EXPECT_EQ(dst[1], c.copyR);
        // Left sample of frame 9, the last of the ten.
        EXPECT_EQ(dst[18], c.copyL);
        for (ULONG f = 0; f < 16; f++)
        {
            dst[2 * f] = -32767;
            dst[2 * f + 1] = 1000;
        }
        // The previous read stopped at frame 10, so moving the writer to 20 offers ten new frames.
        out.write = 20 * out.frameBytes;
        bytes = sizeof(dst);
        ASSERT_EQ(src->Read(dst, &bytes, TRUE), STATUS_SUCCESS);
        ASSERT_EQ(bytes, 10u * 4);
        EXPECT_EQ(dst[0], c.mixL);
        EXPECT_EQ(dst[1], c.mixR);
        EXPECT_EQ(dst[20], -32767) << "frames beyond the data stay as they were";
        // Wrapping: from frame 60 to frame 4 gives 8 frames.
        src->SetNotify(nullptr, nullptr);
        bytes = 4;
        // Four frames remain before the end of the 64-frame ring and four follow from its start,
        // which makes the 8 expected below.
        out.write = 60 * out.frameBytes;
        src->Read(dst, &bytes, FALSE);
        out.write = 4 * out.frameBytes;
        bytes = sizeof(dst);
        ASSERT_EQ(src->Read(dst, &bytes, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(bytes, 8u * 4);
        // Detaching works once; a second detach and any read without a stream are refused.
        EXPECT_EQ(src->AttachRenderStream(nullptr, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(src->AttachRenderStream(nullptr, FALSE), STATUS_UNSUCCESSFUL);
        bytes = sizeof(dst);
        EXPECT_EQ(src->Read(dst, &bytes, FALSE), STATUS_UNSUCCESSFUL);
        DeleteLoopbackSource(src);
    }
}

} // namespace
