// Sample-rate converter: Init failures, same-rate copies and width conversions, ring wrap, the frame counts
// of every rate pair, the lag after Reset, the float limits, allocation failures, and the filter responses
// measured with tones at the stated design points.
#include "converter_run.h"

#include "../cpu/FakeCpu.h"
#include "CpuIdentification.h"
#include "capture/CaptureSrcKernels.h"

#include <algorithm>
#include <functional>

namespace
{
using ConverterTest = CaptureDspTest;

// Supported rates, used for both source and destination, so nested loops over this array cover all
// 16 pairs. The case table in EachPairBuildsItsStagesUnderTheirTags lists the same 16 by hand and
// has to grow with it.
const ULONG kRates[] = {44100, 48000, 96000, 192000};

// One converter is taken through refused, accepted but idle, and working states in turn, so each
// Init has to replace the state the one before it left.
TEST_F(ConverterTest, InitRefusesShortBlocksAndUnknownSourceRates)
{
    CTestRing ring(4096, 48000, 16);
    IProcessingNode* p = nullptr;
    ASSERT_EQ(CreateSampleRateConverter(&p, nullptr), STATUS_SUCCESS);
    Keep(p);
    CAPTURE_SRC_INIT init = {&ring.m_Ring, Format(48000, 16)};
    EXPECT_EQ(p->Init(&init, 16), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(p->SetParam(nullptr, nullptr, 0), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(p->GetParam(&init, sizeof(init)), STATUS_NOT_IMPLEMENTED);

    std::vector<SHORT> in(2 * 96, 1234);
    init.Source = Format(32000, 16);
    // A refused Init does not show up in later Process calls: they still return STATUS_SUCCESS and
    // leave the write offset alone. The status of Init is the one place where a caller learns of
    // the refusal.
    EXPECT_EQ(p->Init(&init, sizeof(init)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(p->Process(in.data(), 96), STATUS_SUCCESS); // refused: writes nothing
    EXPECT_EQ(ring.m_Ring.ulWriteOffset, 0u);

    // A destination rate outside the four is accepted and gets nothing.
    ring.m_Ring.Format = Format(32000, 16);
    // The init block holds a pointer to the ring, so the destination rate is changed through
    // ring.m_Ring.Format before Init is called, while the source rate sits in the block itself.
    init.Source = Format(48000, 16);
    EXPECT_EQ(p->Init(&init, sizeof(init)), STATUS_SUCCESS);
    EXPECT_EQ(p->Process(in.data(), 96), STATUS_SUCCESS);
    EXPECT_EQ(ring.m_Ring.ulWriteOffset, 0u);
    EXPECT_TRUE(ring.GuardsIntact());

    // Back to a supported pair: converts again.
    ring.m_Ring.Format = Format(44100, 16);
    EXPECT_EQ(p->Init(&init, sizeof(init)), STATUS_SUCCESS);
    p->Process(in.data(), 96);
    // 96 frames at 48 kHz give about 88 at 44.1 kHz, some 350 bytes. That is far below the 4096
    // bytes of the ring, so the offset cannot have wrapped back to 0 and a non-zero value proves
    // output.
    EXPECT_GT(ring.m_Ring.ulWriteOffset, 0u);
}

TEST_F(ConverterTest, SameRateCopiesAndConvertsWidths)
{
    struct Case
    {
        USHORT wSource;
        USHORT wDest;
        std::vector<LONG> in;     // two frames
        std::vector<UCHAR> bytes; // what the ring receives
    };
    // Widening puts the sample in the high bytes and fills the low ones with zeros: 0x1234 becomes
    // 00 34 12 at 24 bits. Narrowing drops the low bytes without rounding: 0x12345678 becomes
    // 0x1234, and -1 becomes 0xFFFF, not 0. Rounding would also push 0x7FFFFFFF past the 16-bit
    // limit.
    const Case cases[] = {
        {16, 16, {0x1234, -2, 0x7FFF, -32768}, {0x34, 0x12, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80}},
        {16,
         24,
         {0x1234, -2, 0x7FFF, -32768},
         {0x00, 0x34, 0x12, 0x00, 0xFE, 0xFF, 0x00, 0xFF, 0x7F, 0x00, 0x00, 0x80}},
        {16,
         32,
         {0x1234, -2, 0x7FFF, -32768},
         {0, 0, 0x34, 0x12, 0, 0, 0xFE, 0xFF, 0, 0, 0xFF, 0x7F, 0, 0, 0x00, 0x80}},
        {32,
         16,
         {0x12345678, -1, 0x7FFFFFFF, LONG(0x80000000)},
         {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}},
        {32,
         24,
         {0x12345678, -256, 0x7FFFFFFF, LONG(0x80000000)},
         {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}},
        {32,
         32,
         {0x12345678, -1, 0x7FFFFFFF, LONG(0x80000000)},
         {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}},
    };
    for (const Case& c : cases)
    {
        CConverterRun run(48000, c.wSource, 48000, c.wDest, 60);
        ASSERT_EQ(run.m_InitStatus, STATUS_SUCCESS);
        std::vector<UCHAR> src;
        // Lays each value out low byte first in the source width, so 0x1234 at 16 bits becomes 34
        // 12. Going through ULONG keeps the right shift well defined for negative samples.
        for (LONG l : c.in)
            for (int b = 0; b < c.wSource / 8; b++)
                src.push_back(UCHAR(ULONG(l) >> (8 * b)));
        // Ten passes of two frames: the ring wraps (60 bytes is not a multiple of every frame size).
        for (int pass = 0; pass < 10; pass++)
        {
            std::vector<UCHAR> out = run.Run(src.data(), 2, 2);
            EXPECT_EQ(out, c.bytes) << c.wSource << " -> " << c.wDest << " pass " << pass;
            // The offset is a plain byte count modulo the ring size. With 32-bit output a pass
            // writes 16 bytes, so the fourth covers 48 to 64: its second frame has four bytes at
            // the end of the ring and four at the start, and the offset becomes 4.
            EXPECT_EQ(run.m_Ring.m_Ring.ulWriteOffset, (pass + 1) * c.bytes.size() % 60);
        }
    }
}

TEST_F(ConverterTest, SameRateBlockLongerThanTheRingWrapsEveryTime)
{
    CConverterRun run(44100, 16, 44100, 16, 40);
    std::vector<SHORT> in(2 * 25);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = SHORT(i + 1);
    // One call writes two and a half times the ring's size, so the copy has to wrap repeatedly
    // within a single Process; handling one wrap per call would run into the guards.
    run.m_pNode->Process(in.data(), 25); // 100 bytes into 40
    EXPECT_EQ(run.m_Ring.m_Ring.ulWriteOffset, 100u % 40u);
    EXPECT_TRUE(run.m_Ring.GuardsIntact());
    // The ring holds the last 40 bytes written, starting at offset 20.
    SHORT as[20];
    // The samples are 1 to 50 and the last 20 of them, 31 to 50, survive. The final offset of 20
    // bytes is sample index 10, where the oldest survivor lies: as[10] is 31, as[19] is 40, as[0]
    // is 41 and as[9] is 50.
    memcpy(as, run.m_Ring.m_Ring.pBase, 40);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(as[(i + 10) % 20], SHORT(30 + i + 1)) << i;
}

// Checks that no frames are lost or gained across block borders. At 44.1 kHz a block is 44100 /
// 500 = 88 frames, not a multiple of the 147 input frames after which the 48 kHz ratio repeats, so
// the position between input frames has to carry over from block to block.
TEST_F(ConverterTest, EveryRatePairGivesTheRateRatioOfFrames)
{
    for (ULONG ulSource : kRates)
    {
        for (ULONG ulDest : kRates)
        {
            CConverterRun run(ulSource, 16, ulDest, 16);
            ASSERT_EQ(run.m_InitStatus, STATUS_SUCCESS);
            const ULONG ulFrames = ulSource / 2; // half a second in 2 ms blocks
            std::vector<SHORT> in(2 * ulFrames, 100);
            std::vector<UCHAR> out = run.Run(in.data(), ulFrames, ulSource / 500);
            const double dExpected = double(ulFrames) * ulDest / ulSource;
            // A stereo 16-bit frame is 4 bytes. 22050 frames at 44.1 kHz should give 24000 at 48
            // kHz; one frame of slack covers where the last output step falls.
            EXPECT_NEAR(double(out.size() / 4), dExpected, 1.0) << ulSource << " -> " << ulDest;
        }
    }
}

TEST_F(ConverterTest, SteadyStateBlocksOfTheStatedSizes)
{
    struct Case
    {
        ULONG ulSource, ulDest, ulIn, ulOut;
    };
    // Each input size is a whole number of periods of the rate ratio: 48000 / 44100 reduces to 160
    // / 147, and 192000 / 44100 to 640 / 147. The position between input frames is therefore the
    // same at the end of every block, and the output count must be constant, not just right on
    // average.
    for (const Case& c : {Case{48000, 44100, 160, 147}, Case{44100, 48000, 147, 160},
                          Case{192000, 44100, 640, 147}, Case{96000, 44100, 320, 147},
                          Case{44100, 192000, 147, 640}, Case{96000, 48000, 2, 1}, Case{48000, 192000, 1, 4}})
    {
        CConverterRun run(c.ulSource, 16, c.ulDest, 16);
        std::vector<SHORT> in(2 * c.ulIn, 7);
        for (int b = 0; b < 20; b++)
        {
            std::vector<UCHAR> out = run.Run(in.data(), c.ulIn, c.ulIn);
            if (b > 0) // the first block may still carry a step
            {
                EXPECT_EQ(out.size() / 4, c.ulOut) << c.ulSource << " -> " << c.ulDest << " block " << b;
            }
        }
    }
}

// 44.1 to 48 kHz turns 147 input frames into 160 output frames, so 1470 frames give exactly 1600.
// Where an output lies exactly on an input frame the result must equal that input bit for bit,
// which makes the lag measurable without any tolerance.
TEST_F(ConverterTest, RowZeroIsAPureDelayOfTenInputsAfterReset)
{
    CConverterRun run(44100, 16, 48000, 16);
    std::vector<SHORT> in(2 * 1470);
    uint32_t seed = 12345;
    // A noise-like sequence from a fixed seed: a lag wrong by even one frame, or swapped channels,
    // shows up as a mismatch, which a slow tone or a constant could hide. The fixed seed makes
    // failures repeatable.
    for (SHORT& s : in)
    {
        seed = seed * 1664525u + 1013904223u;
        s = SHORT(seed >> 16);
    }
    for (int pass = 0; pass < 2; pass++)
    {
        // Reset has to clear both the filter history and the position. The second pass proves it:
        // with the history kept, output 0 would be the previous pass's input frame 1460 instead of
        // silence.
        run.m_pNode->Reset();
        run.m_Ring.Take();
        std::vector<UCHAR> bytes = run.Run(in.data(), 1470, 441);
        std::vector<SHORT> out(bytes.size() / 2);
        memcpy(out.data(), bytes.data(), out.size() * 2);
        ASSERT_EQ(out.size(), 2u * 1600u);
        // Output 160 q lies on input 147 q, which row 0 delays by 10 frames (zeros before the start).
        for (ULONG q = 0; q < 10; q++)
        {
            // For q = 0 this is -10, before the start of the signal, so silence is expected; for q
            // = 1 output frame 160 must equal input frame 137.
            const LONG lInput = LONG(147 * q) - 10;
            for (int c = 0; c < 2; c++)
                EXPECT_EQ(out[2 * 160 * q + c], lInput < 0 ? 0 : in[2 * lInput + c])
                    << "pass " << pass << " q " << q;
        }
    }
}

TEST_F(ConverterTest, FullScaleRoundTripsAndNoWrapNearTheLimits)
{
    struct Case
    {
        USHORT wSource;
        LONG lIn;
        USHORT wDest;
        LONG lExact; // output on the pure-delay row
        LONG lMin, lMax;
    };
    // Constant input near full scale. 0x7FFFFF80 is 0.99999994, which times 32768 is 32767.998 and
    // would round to 32768, wrapping to -32768 in a SHORT unless it is clipped. The 32-bit output
    // stops at -2147483647 on the negative side, one above the LONG minimum, while 16-bit output
    // does reach -32768. The wider range lMin to lMax leaves room for filter rows whose gain is
    // not exactly one.
    const Case cases[] = {
        {16, -32768, 16, -32768, -32768, -32760},
        {32, LONG(0x80000000), 32, -2147483647, -2147483647, -2147000000},
        {32, 0x7FFFFF80, 16, 32767, 32760, 32767},       // 0.99999994 rounds to the limit, not past it
        {32, 0x7FFFFF80, 24, 8388607, 8388000, 8388607}, // the same at 24 bits
        {16, 32767, 16, 32767, 32760, 32767},
    };
    for (const Case& c : cases)
    {
        CConverterRun run(44100, c.wSource, 48000, c.wDest);
        std::vector<LONG> in32(2 * 1470, c.lIn);
        std::vector<SHORT> in16(2 * 1470, SHORT(c.lIn));
        // The cast is needed because SHORT* and LONG* have no common type for the conditional
        // operator; once one side is const void* the other converts.
        const void* p = c.wSource == 16 ? static_cast<const void*>(in16.data()) : in32.data();
        std::vector<double> out = SamplesOf(run.Run(p, 1470, 441), c.wDest);
        ASSERT_EQ(out.size(), 2u * 1600u);
        // Skips the first 200 output frames, where the filter still mixes in the zeros from before
        // the start and the level has not settled. The index counts samples, hence the factor 2.
        for (size_t i = 2 * 200; i < out.size(); i++)
        {
            // Turns the fraction back into an integer at the destination width: at 16 bits 1.0
            // stands for 2^15. A double holds 32-bit samples exactly, so this adds no rounding of
            // its own.
            const LONG l = LONG(std::ldexp(out[i], int(c.wDest) - 1));
            EXPECT_GE(l, c.lMin) << c.wSource << " -> " << c.wDest << " at " << i;
            EXPECT_LE(l, c.lMax) << c.wSource << " -> " << c.wDest << " at " << i;
            // i / 2 is the frame number, and every 160th frame is on the pure-delay row, where the
            // limit must be hit exactly.
            if ((i / 2) % 160 == 0)
            {
                EXPECT_EQ(l, c.lExact) << c.wSource << " -> " << c.wDest << " at " << i;
            }
        }
    }
}

TEST_F(ConverterTest, PackedFramesNeverPassTheRingsEnd)
{
    // 1,000 bytes: not a multiple of the 6-byte frame.
    CConverterRun run(48000, 16, 44100, 24, 1000);
    std::vector<SHORT> in(2 * 96, -1000);
    ULONG ulTotal = 0;
    for (int b = 0; b < 20; b++)
    {
        std::vector<UCHAR> out = run.Run(in.data(), 96, 96);
        ulTotal += ULONG(out.size());
        ASSERT_TRUE(run.m_Ring.GuardsIntact());
    }
    // Counts whole frames only: a frame cut at the end of the ring would leave a remainder. The
    // 1920 input frames give 1764 output frames, or 10584 bytes, so the ring wraps ten times
    // during the loop.
    EXPECT_EQ(ulTotal % 6, 0u);
    EXPECT_NEAR(ulTotal / 6.0, 20 * 96 * 44100.0 / 48000.0, 1.0);
}

TEST_F(ConverterTest, AllocationFailuresFailInitAndLeaveNothingBehind)
{
    struct Case
    {
        ULONG ulSource, ulDest, ulTag;
    };
    // Each pair is chosen because it needs the allocation that is made to fail: 96 to 48 kHz needs
    // the half-band stage, 192 to 48 kHz the quarter-band one, 48 to 44.1 kHz the rational one. A
    // pair that does not use the tag would initialise normally and the test would fail.
    for (const Case& c : {Case{48000, 44100, SRC_PLANES_TAG}, Case{96000, 48000, SRC_HALF_BAND_TAG},
                          Case{192000, 48000, SRC_QUARTER_BAND_TAG}, Case{48000, 44100, SRC_48_44_TAG},
                          Case{192000, 44100, SRC_CHANNEL_TAG}})
    {
        // The constructor has already initialised the converter once, so the failing Init below is
        // a second one. The empty output after it shows that the earlier, working stages are not
        // used any more.
        CConverterRun run(c.ulSource, 16, c.ulDest, 16);
        KsimPoolFailTag(c.ulTag, TRUE);
        EXPECT_EQ(run.Init(), STATUS_INSUFFICIENT_RESOURCES);
        KsimPoolFailTag(c.ulTag, FALSE);
        std::vector<SHORT> in(2 * 384, 3000);
        EXPECT_TRUE(run.Run(in.data(), 384, 384).empty()); // a failed Init writes nothing
        EXPECT_EQ(run.Init(), STATUS_SUCCESS);
        EXPECT_FALSE(run.Run(in.data(), 384, 384).empty());
    }
}

TEST_F(ConverterTest, EachPairBuildsItsStagesUnderTheirTags)
{
    // Stage records by tag (half-band, quarter-band, 48/44.1); each stage adds two channel buffers.
    struct Case
    {
        ULONG ulSource, ulDest, ulHalf, ulQuarter, ul48To441;
    };
    // Conversions to or from 44.1 kHz go by way of 48 kHz. 192 to 44.1 kHz takes a quarter-band
    // and a 48/44.1 stage, so four channel buffers are expected; 96 to 192 kHz needs a single
    // half-band stage. Equal rates build no stage at all.
    const Case cases[] = {
        {44100, 44100, 0, 0, 0},   {44100, 48000, 0, 0, 1},  {44100, 96000, 1, 0, 1},
        {44100, 192000, 0, 1, 1},  {48000, 44100, 0, 0, 1},  {48000, 48000, 0, 0, 0},
        {48000, 96000, 1, 0, 0},   {48000, 192000, 0, 1, 0}, {96000, 44100, 1, 0, 1},
        {96000, 48000, 1, 0, 0},   {96000, 96000, 0, 0, 0},  {96000, 192000, 1, 0, 0},
        {192000, 44100, 0, 1, 1},  {192000, 48000, 0, 1, 0}, {192000, 96000, 1, 0, 0},
        {192000, 192000, 0, 0, 0},
    };
    // One converter initialised again for every pair: each Init replaces what the last one built.
    CTestRing ring(4096, 48000, 16);
    IProcessingNode* p = nullptr;
    ASSERT_EQ(CreateSampleRateConverter(&p, nullptr), STATUS_SUCCESS);
    Keep(p);
    for (const Case& c : cases)
    {
        ring.m_Ring.Format = Format(c.ulDest, 16);
        CAPTURE_SRC_INIT init = {&ring.m_Ring, Format(c.ulSource, 16)};
        ASSERT_EQ(p->Init(&init, sizeof(init)), STATUS_SUCCESS);
        // The counts cover everything outstanding under a tag, not just what the last Init
        // allocated. A stage left over from the previous pair would therefore raise the count,
        // which is why a single converter is reused and no second one may be alive here.
        EXPECT_EQ(KsimPoolOutstandingBlocks(SRC_HALF_BAND_TAG), c.ulHalf) << c.ulSource << " -> " << c.ulDest;
        EXPECT_EQ(KsimPoolOutstandingBlocks(SRC_QUARTER_BAND_TAG), c.ulQuarter)
            << c.ulSource << " -> " << c.ulDest;
        EXPECT_EQ(KsimPoolOutstandingBlocks(SRC_48_44_TAG), c.ul48To441) << c.ulSource << " -> " << c.ulDest;
        EXPECT_EQ(KsimPoolOutstandingBlocks(SRC_CHANNEL_TAG), 2 * (c.ulHalf + c.ulQuarter + c.ul48To441))
            << c.ulSource << " -> " << c.ulDest;
        // The sample planes and the object itself exist exactly once for every pair, including
        // equal rates, where no filter is built.
        EXPECT_EQ(KsimPoolOutstandingBlocks(SRC_PLANES_TAG), 1u);
        EXPECT_EQ(KsimPoolOutstandingBlocks(SRC_OBJECT_TAG), 1u);
    }
}

// A processor that reports everything up to SSE but no SSE2.
struct CNoSse2Cpu : FakeCpu
{
    CNoSse2Cpu()
    {
        SetVendor("GenuineIntel", 1);
        // The arguments after the leaf are EAX, EBX, ECX and EDX. Bit 26 of EDX announces SSE2; it
        // is missing here and is the one feature bit that CVectorCpu adds in this register.
        SetLeaf(1, 0x673, 0, 0, (1u << 0) | (1u << 4) | (1u << 23) | (1u << 24) | (1u << 25));
    }
};

// A processor with SSE2 and the given leaf-1 ECX, leaf-7 EBX and XCR0 (highest basic leaf 7 unless given).
struct CVectorCpu : FakeCpu
{
    CVectorCpu(unsigned int ulEcx, unsigned int ulLeaf7Ebx, unsigned long long ullXcr,
               unsigned int ulMaxLeaf = 7)
    {
        SetVendor("AuthenticAMD", ulMaxLeaf);
        SetLeaf(1, 0xF00, 0, ulEcx,
                (1u << 0) | (1u << 4) | (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26));
        SetLeaf(7, 0, ulLeaf7Ebx, 0, 0);
        // Stored whatever ulEcx says, so a case can offer a perfect XCR0 while OSXSAVE is clear
        // and check that the value is not relied on.
        ullXcr0 = ullXcr;
    }
};

constexpr unsigned int kAvxEcx = CPU_FEATURE2_OSXSAVE | CPU_FEATURE2_AVX | CPU_FEATURE2_FMA;
// Bit 0 is the x87 state, which is always set in XCR0; the SSE and YMM bits are both needed before
// AVX registers may be used.
constexpr unsigned long long kYmmXcr0 = 1 | CPU_XCR0_SSE | CPU_XCR0_YMM;

// Whether this machine can run the AVX2 column.
bool MachineRunsAvx2()
{
    // Passing null selects the processor's own instructions and returns what was installed before,
    // so a fake that is active at the time is put back afterwards.
    const CPU_INSTRUCTIONS* pPrevious = SetCpuInstructions(nullptr);
    const unsigned int ulVector = GetCpuVectorExtensions();
    SetCpuInstructions(pPrevious);
    return (ulVector & (CPU_VECTOR_AVX2 | CPU_VECTOR_FMA)) == (CPU_VECTOR_AVX2 | CPU_VECTOR_FMA);
}

TEST_F(ConverterTest, InitInstallsTheColumnTheProcessorAndTheOsSupport)
{
    // AVX2 needs FMA, OSXSAVE, the SSE and YMM state in XCR0 and leaf 7 within the highest basic leaf; XCR0
    // is never read without OSXSAVE (the instruction would fault).
    struct Case
    {
        const char* pszName;
        unsigned int ulEcx;
        unsigned int ulLeaf7Ebx;
        unsigned long long ullXcr0;
        unsigned int ulMaxLeaf;
        const CAPTURE_SRC_KERNELS* pExpected;
    };
    // The first row has everything AVX2 needs, and each of the next five takes away one thing, so
    // a failure points at the check concerned. The row without OSXSAVE keeps a good XCR0, so
    // testing only that value would wrongly pick AVX2.
    const Case cases[] = {
        {"AVX2, FMA, YMM saved", kAvxEcx, CPU_LEAF7_AVX2, kYmmXcr0, 7, &g_CaptureSrcKernelsAvx2},
        {"YMM not saved", kAvxEcx, CPU_LEAF7_AVX2, 1 | CPU_XCR0_SSE, 7, &g_CaptureSrcKernelsSse2},
        {"no OSXSAVE", kAvxEcx & ~CPU_FEATURE2_OSXSAVE, CPU_LEAF7_AVX2, kYmmXcr0, 7,
         &g_CaptureSrcKernelsSse2},
        {"no FMA", kAvxEcx & ~CPU_FEATURE2_FMA, CPU_LEAF7_AVX2, kYmmXcr0, 7, &g_CaptureSrcKernelsSse2},
        {"no AVX2", kAvxEcx, 0, kYmmXcr0, 7, &g_CaptureSrcKernelsSse2},
        {"leaf 7 beyond the highest", kAvxEcx, CPU_LEAF7_AVX2, kYmmXcr0, 6, &g_CaptureSrcKernelsSse2},
        {"SSE2 only", 0, 0, 0, 7, &g_CaptureSrcKernelsSse2},
    };
    for (const Case& c : cases)
    {
        CConverterRun run(96000, 16, 48000, 16);
        {
            CVectorCpu cpu(c.ulEcx, c.ulLeaf7Ebx, c.ullXcr0, c.ulMaxLeaf);
            ASSERT_EQ(run.Init(), STATUS_SUCCESS) << c.pszName;
            // The selection is one shared pointer set by Init, not a property of a converter, so
            // it is read straight after the Init under the fake processor. The braces end the
            // fake's life before the next one starts.
            EXPECT_EQ(CaptureSrcKernels(), c.pExpected) << c.pszName;
            EXPECT_EQ(cpu.nXgetbvFaults, 0) << c.pszName;
        }
        {
            // Besides checking the generic column, this moves the shared selection away between
            // cases. Several rows in a row expect SSE2, and without this step an Init that
            // installed nothing would still pass on the previous row's pointer.
            CNoSse2Cpu cpu;
            ASSERT_EQ(run.Init(), STATUS_SUCCESS);
            EXPECT_EQ(CaptureSrcKernels(), &g_CaptureSrcKernelsGeneric);
        }
    }
    CConverterRun run(96000, 16, 48000, 16); // this machine's column again
}

TEST_F(ConverterTest, VectorKernelsAgreeWithTheGenericOnes)
{
    // Every pair, 32 bits in and out, a two-tone signal with a little noise in odd block sizes: the filter
    // outputs within the stated tolerance (double sums: one float rounding step); 16 bits out within one
    // step. The AVX2 column runs where this machine has it.
    uint32_t seed = 99;
    // The lambda advances seed on each call, so calling it again gives different noise. The input
    // vectors are therefore built once per source rate, outside the column loop, and all columns
    // filter identical samples. The peak of 0.45 + 0.45 + 0.05 = 0.95 keeps the input below full
    // scale.
    auto signal = [&](int c, ULONG i) {
        seed = seed * 1664525u + 1013904223u;
        return 0.45 * std::sin(0.031 * i + c) + 0.45 * std::sin(0.73 * i) +
               0.05 * (int32_t(seed) / 2147483648.0);
    };
    const bool bAvx2 = MachineRunsAvx2();
    if (!bAvx2)
        std::printf(
            "this machine has no AVX2 and FMA with the YMM state saved: the AVX2 column is not run\n");
    const CAPTURE_SRC_KERNELS* apColumns[] = {&g_CaptureSrcKernelsGeneric, &g_CaptureSrcKernelsSse2,
                                              &g_CaptureSrcKernelsAvx2};
    for (ULONG ulSource : kRates)
    {
        const std::vector<LONG> in32 = Signal32(ulSource / 10, signal);
        const std::vector<SHORT> in16 = Signal16(ulSource / 10, signal);
        for (ULONG ulDest : kRates)
        {
            if (ulSource == ulDest)
                continue;
            for (USHORT wBits : {16, 32})
            {
                const void* pIn = wBits == 16 ? static_cast<const void*>(in16.data()) : in32.data();
                std::vector<double> aOut[3];
                for (int iColumn = 0; iColumn < (bAvx2 ? 3 : 2); iColumn++)
                {
                    CConverterRun run(ulSource, wBits, ulDest, wBits);
                    if (iColumn == 0)
                    {
                        // The fake is needed only while Init picks the column, and the run below
                        // happens after it is gone. The constructor has already installed this
                        // machine's own column, so Init has to be repeated under the fake.
                        CNoSse2Cpu cpu;
                        ASSERT_EQ(run.Init(), STATUS_SUCCESS);
                    }
                    else if (iColumn == 1)
                    {
                        CVectorCpu cpu(0, 0, 0);
                        ASSERT_EQ(run.Init(), STATUS_SUCCESS);
                    }
                    else
                    {
                        ASSERT_EQ(run.Init(), STATUS_SUCCESS);
                    }
                    EXPECT_EQ(CaptureSrcKernels(), apColumns[iColumn]);
                    // The added 3 makes the blocks 91, 99, 195 and 387 frames long, so kernels
                    // that work on several frames at a time are left with a remainder.
                    aOut[iColumn] = SamplesOf(run.Run(pIn, ulSource / 10, ulSource / 500 + 3), wBits);
                }
                for (int iColumn = 1; iColumn < (bAvx2 ? 3 : 2); iColumn++)
                {
                    const char* pszColumn = iColumn == 1 ? "SSE2" : "AVX2";
                    ASSERT_EQ(aOut[0].size(), aOut[iColumn].size()) << ulSource << " -> " << ulDest;
                    // Guards against comparing next to nothing. A tenth of a second gives about
                    // ulDest / 5 samples over both channels, four times this bound.
                    ASSERT_GT(aOut[0].size(), size_t(ulDest / 20));
                    double dMax = 0.0;
                    for (size_t i = 0; i < aOut[0].size(); i++)
                        dMax = std::max(dMax, std::fabs(aOut[0][i] - aOut[iColumn][i]));
                    // At 16 bits a tiny difference before rounding can tip a value near a half
                    // either way, so a whole step of 1 / 32768 is allowed; at 32 bits the filter's
                    // own tolerance applies.
                    const double dLimit = wBits == 16 ? 1.0 / 32768.0 : CAPTURE_SRC_SSE2_TOLERANCE;
                    EXPECT_LE(dMax, dLimit)
                        << pszColumn << " " << ulSource << " -> " << ulDest << " at " << wBits << " bits";
                    std::printf("%s %6u -> %6u %2u bits: largest difference %.3g of full scale\n", pszColumn,
                                ulSource, ulDest, wBits, dMax);
                }
            }
        }
    }
}

TEST_F(ConverterTest, Avx2ColumnRunsInsideOneSaveOfTheAvxStateAProcess)
{
    if (!MachineRunsAvx2())
        GTEST_SKIP() << "this machine has no AVX2 and FMA with the YMM state saved";
    // Violations are recorded instead of ending the process, because the last part provokes them
    // on purpose and counts them. The mode is put back at the end of the test.
    KsimSetViolationMode(KsimViolationRecord);
    auto signal = [](int c, ULONG i) { return 0.6 * std::sin(0.021 * i + c); };
    const ULONG kBlocks = 20;

    // One save and one restore a Process on each cascade, none where no filter runs or the SSE2 column is
    // installed.
    struct Case
    {
        ULONG ulSource, ulDest;
        bool bSse2;
        ULONG ulSaves;
    };
    // The expected number is one per Process call, not per stage: 44.1 to 192 kHz runs two filter
    // stages and still expects 20 saves for 20 blocks.
    const Case cases[] = {{44100, 48000, false, kBlocks}, {48000, 44100, false, kBlocks},
                          {96000, 44100, false, kBlocks}, {192000, 48000, false, kBlocks},
                          {48000, 96000, false, kBlocks}, {44100, 192000, false, kBlocks},
                          {48000, 48000, false, 0},       {96000, 48000, true, 0}};
    for (const Case& c : cases)
    {
        const ULONG ulBlock = c.ulSource / 500;
        const std::vector<SHORT> in = Signal16(kBlocks * ulBlock, signal);
        CConverterRun run(c.ulSource, 16, c.ulDest, 16);
        if (c.bSse2)
        {
            CVectorCpu cpu(0, 0, 0);
            ASSERT_EQ(run.Init(), STATUS_SUCCESS);
        }
        // Read after any Init, so the differences below count what the run alone saves and
        // restores.
        const ULONGLONG ullSaves = KsimExtendedStateSaveCount();
        const ULONGLONG ullRestores = KsimExtendedStateRestoreCount();
        EXPECT_FALSE(run.Run(in.data(), kBlocks * ulBlock, ulBlock).empty());
        EXPECT_EQ(KsimExtendedStateSaveCount() - ullSaves, c.ulSaves) << c.ulSource << " -> " << c.ulDest;
        EXPECT_EQ(KsimExtendedStateRestoreCount() - ullRestores, c.ulSaves)
            << c.ulSource << " -> " << c.ulDest;
        EXPECT_EQ(KsimExtendedStateDepth(), 0u);
    }
    EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();

    // A failed save runs the SSE2 column for that call: its output, and no AVX2 filter outside a save.
    for (ULONG ulSource : {44100u, 192000u})
    {
        const ULONG ulBlock = ulSource / 500;
        const std::vector<LONG> in = Signal32(kBlocks * ulBlock, signal);
        CConverterRun sse2(ulSource, 32, 48000, 32);
        {
            CVectorCpu cpu(0, 0, 0);
            ASSERT_EQ(sse2.Init(), STATUS_SUCCESS);
        }
        // Run before the AVX2 converter is built, since building that one changes the shared
        // column selection.
        const std::vector<UCHAR> expected = sse2.Run(in.data(), kBlocks * ulBlock, ulBlock);
        CConverterRun avx2(ulSource, 32, 48000, 32);
        ASSERT_EQ(CaptureSrcKernels(), &g_CaptureSrcKernelsAvx2);
        KsimExtendedStateFailSaves(TRUE);
        const std::vector<UCHAR> fallback = avx2.Run(in.data(), kBlocks * ulBlock, ulBlock);
        KsimExtendedStateFailSaves(FALSE);
        // Compared byte for byte, without the tolerance used between columns, because after a
        // failed save the same SSE2 code must produce the output.
        EXPECT_EQ(fallback, expected) << ulSource;
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    }

    // Each filter of the column called without the save is reported; inside one it is not.
    std::vector<float> in(512, 0.25f), out(512);
    // Both channels read the same input, starting 160 floats in, so a filter that reaches back for
    // earlier samples stays inside the buffer. The outputs get separate halves of 256 floats.
    const float* apx[2] = {in.data() + 160, in.data() + 160};
    float* apOut[2] = {out.data(), out.data() + 256};
    const CAPTURE_SRC_KERNELS& k = g_CaptureSrcKernelsAvx2;
    // The polyphase filters take their position through pointers. Fresh locals on each call make
    // the unsaved and the saved call start from the same place.
    auto polyphase = [&](PFN_CAPTURE_SRC_POLYPHASE pfn) {
        ULONG ulIndex = 24, ulPhase = 0;
        pfn(apx, apOut, 8, 48, &ulIndex, &ulPhase);
    };
    const std::function<void()> filters[] = {[&] { k.pfnHalfBandDown(apx, apOut, 4); },
                                             [&] { k.pfnHalfBandUp(apx, apOut, 4); },
                                             [&] { k.pfnQuarterBandDown(apx, apOut, 4); },
                                             [&] { k.pfnQuarterBandUp(apx, apOut, 4); },
                                             [&] { polyphase(k.pfn48To441); },
                                             [&] { polyphase(k.pfn441To48); }};
    for (size_t i = 0; i < std::size(filters); i++)
    {
        // The count accumulates, so it is cleared before each of the two calls; otherwise the
        // violation from the unsaved call would be charged to the saved one.
        KsimClearViolations();
        filters[i]();
        EXPECT_EQ(KsimViolationCount(), 1u) << "filter " << i;
        EXPECT_NE(KsimViolationText().find("KsimExtendedStateSaved("), std::string::npos)
            << KsimViolationText();
        KsimClearViolations();
        XSTATE_SAVE save;
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_SUCCESS);
        filters[i]();
        KeRestoreExtendedProcessorState(&save);
        EXPECT_EQ(KsimViolationCount(), 0u) << "filter " << i << ": " << KsimViolationText();
    }
    KsimSetViolationMode(KsimViolationAbort);
}

TEST(CaptureSrcKernelsTest, SampleConversionsOfBothColumnsAreBitExact)
{
    // Limits, values next to them, halves, signed zeros, and a sweep; 13 frames (a four-frame step and a
    // tail).
    std::vector<float> values = {1.0f,
                                 -1.0f,
                                 0.99999994f,
                                 -0.99999994f,
                                 2.5f,
                                 -7.0f,
                                 0.0f,
                                 -0.0f,
                                 0.5f / 32768,
                                 -0.5f / 32768,
                                 1.5f / 32768,
                                 -1.5f / 32768,
                                 32766.5f / 32768,
                                 -32767.5f / 32768,
                                 1e-30f,
                                 -1e-30f};
    // The factor reaches 1.006, so some peaks of the sweep lie just beyond full scale and both
    // columns have to clip them alike.
    for (int i = 0; i < 4000; i++)
        values.push_back(std::sin(0.37f * float(i)) * (1.0f + float(i % 7) * 1e-3f));
    for (size_t i = 0; i < values.size(); i += 13)
    {
        const ULONG n = ULONG(std::min<size_t>(13, values.size() - i));
        // The right channel is the left one reversed, so swapped or mixed-up channels give
        // different bytes.
        std::vector<float> right(values.begin() + i, values.begin() + i + n);
        std::reverse(right.begin(), right.end());
        // One extra byte lets the output start at an odd address, so a store that requires
        // alignment would fault.
        UCHAR ab[2][13 * 4 + 1];
        g_CaptureSrcKernelsGeneric.pfnFromPlanes16(&values[i], right.data(), ab[0] + 1, n);
        g_CaptureSrcKernelsSse2.pfnFromPlanes16(&values[i], right.data(), ab[1] + 1, n);
        ASSERT_EQ(memcmp(ab[0] + 1, ab[1] + 1, 4 * n), 0) << "values from " << i;
    }
    std::vector<SHORT> s16;
    std::vector<LONG> s32;
    // 1003 frames are 250 steps of four and a tail of three. The multiplications spread the values
    // over the full range of each width, and the extremes are then set explicitly.
    for (int i = 0; i < 2 * 1003; i++)
    {
        s16.push_back(SHORT(i * 977 - 32768));
        s32.push_back(LONG(uint32_t(i) * 2654435761u));
    }
    s16[0] = -32768;
    s32[0] = LONG(0x80000000);
    s32[1] = 0x7FFFFFFF;
    for (int iWidth = 0; iWidth < 2; iWidth++)
    {
        std::vector<float> planes[2][2];
        for (int iColumn = 0; iColumn < 2; iColumn++)
        {
            const CAPTURE_SRC_KERNELS& k = iColumn ? g_CaptureSrcKernelsSse2 : g_CaptureSrcKernelsGeneric;
            planes[iColumn][0].assign(1003, 0.0f);
            planes[iColumn][1].assign(1003, 0.0f);
            if (iWidth == 0)
                k.pfnToPlanes16(s16.data(), planes[iColumn][0].data(), planes[iColumn][1].data(), 1003);
            else
                k.pfnToPlanes32(s32.data(), planes[iColumn][0].data(), planes[iColumn][1].data(), 1003);
        }
        EXPECT_EQ(planes[0][0], planes[1][0]) << iWidth;
        EXPECT_EQ(planes[0][1], planes[1][1]) << iWidth;
    }
}

TEST_F(ConverterTest, BlocksLongerThanTheInputCapacityKeepTheirLastFrames)
{
    // A ring of 1,025 frames: a 48 -> 96 kHz stage takes at most 512 input frames.
    CConverterRun run(48000, 16, 96000, 16, 4100);
    // Silence except for the last 300 frames. Of the 5000 frames at most 512 can be taken: keeping
    // the first ones would end in silence, keeping the last ones ends at 20000.
    std::vector<SHORT> in(2 * 5000, 0);
    for (size_t i = 2 * 4700; i < in.size(); i++)
        in[i] = 20000;
    std::vector<double> out = SamplesOf(run.Run(in.data(), 5000, 5000), 16);
    // 512 input frames give at most 1024 output frames of two samples each. The lower bound shows
    // that nearly the whole capacity is used.
    ASSERT_LE(out.size(), 2u * 1024u);
    ASSERT_GT(out.size(), 2u * 900u);
    EXPECT_NEAR(out[out.size() - 2], 20000.0 / 32768.0, 0.01); // the end of the block made it
}

// Tone responses: input frequency (Hz), output frequency measured (the tone itself or an image or alias),
// expected level, tolerance (dB); a tolerance of 0 means "at or below the level".
struct ResponsePoint
{
    const char* pszStage;
    ULONG ulSource, ulDest;
    double dInHz, dOutHz, dDb, dTolerance;
};

// The output frequency is where the tone, alias or image lands. 0.27 of 96 kHz is 25920 Hz and
// folds to 22080 Hz at 48 kHz output; 20 kHz in 48 kHz input has an image at 28 kHz, which lands
// at 16100 Hz at 44.1 kHz. Some entries come out negative, such as 0.40 * 96000 - 48000 = -9600,
// and the test takes the absolute value.
const ResponsePoint kResponses[] = {
    // 2:1 half-band (frequencies as fractions of its 96 kHz input).
    {"half-band down", 96000, 48000, 0.10 * 96000, 0.10 * 96000, 0.0, 0.012},
    {"half-band down", 96000, 48000, 0.23 * 96000, 0.23 * 96000, 0.0, 0.012},
    {"half-band down", 96000, 48000, 0.24 * 96000, 0.24 * 96000, -0.65, 0.1},
    {"half-band down", 96000, 48000, 0.27 * 96000, 48000 - 0.27 * 96000, -23.0, 1.0},
    {"half-band down", 96000, 48000, 0.28 * 96000, 48000 - 0.28 * 96000, -60.0, 0},
    {"half-band down", 96000, 48000, 0.40 * 96000, 0.40 * 96000 - 48000, -60.0, 0},
    {"half-band up", 48000, 96000, 0.23 * 96000, 0.23 * 96000, 0.0, 0.012},
    {"half-band up", 48000, 96000, 0.23 * 96000, 48000 - 0.23 * 96000, -23.0, 1.0}, // image at 0.27
    {"half-band up", 48000, 96000, 0.20 * 96000, 48000 - 0.20 * 96000, -60.0, 0},   // image at 0.30
    // 4:1 quarter-band (fractions of its 192 kHz input).
    {"quarter-band down", 192000, 48000, 0.115 * 192000, 0.115 * 192000, 0.0, 0.012},
    {"quarter-band down", 192000, 48000, 0.125 * 192000 - 20, 0.125 * 192000 - 20, -3.4, 0.15},
    {"quarter-band down", 192000, 48000, 0.14 * 192000, 48000 - 0.14 * 192000, -60.0, 0},
    {"quarter-band down", 192000, 48000, 0.30 * 192000, 0.30 * 192000 - 48000, -60.0, 0},
    {"quarter-band up", 48000, 192000, 0.10 * 192000, 0.10 * 192000, 0.0, 0.012},
    {"quarter-band up", 48000, 192000, 0.10 * 192000, 48000 - 0.10 * 192000, -60.0, 0}, // image at 0.15
    {"quarter-band up", 48000, 192000, 0.10 * 192000, 48000 + 0.10 * 192000, -60.0, 0}, // image at 0.35
    // 48 -> 44.1 kHz prototype: pass band at the tone, stop band where an image at 48 kHz - f aliases.
    {"48 -> 44.1", 48000, 44100, 15000, 15000, 0.0, 0.01},
    {"48 -> 44.1", 48000, 44100, 19000, 19000, -0.4, 0.1},
    {"48 -> 44.1", 48000, 44100, 20000, 20000, -1.0, 0.1},
    {"48 -> 44.1", 48000, 44100, 21500, 21500, -3.0, 0.15},
    {"48 -> 44.1", 48000, 44100, 20000, 44100 - 28000, -46.0, 1.5}, // image at 28 kHz
    {"48 -> 44.1", 48000, 44100, 18000, 44100 - 30000, -99.0, 0},   // image at 30 kHz
    // 44.1 -> 48 kHz prototype.
    {"44.1 -> 48", 44100, 48000, 15000, 15000, 0.0, 0.01},
    {"44.1 -> 48", 44100, 48000, 18000, 18000, -0.26, 0.05},
    {"44.1 -> 48", 44100, 48000, 20000, 20000, -1.7, 0.1},
    {"44.1 -> 48", 44100, 48000, 20050, 44100 - 20050, -14.0, 1.0},           // image at 24.05 kHz
    {"44.1 -> 48", 44100, 48000, 16100, 48000 - (44100 - 16100), -58.0, 2.0}, // image at 28 kHz
    {"44.1 -> 48", 44100, 48000, 14100, 48000 - (44100 - 14100), -100.0, 0},  // image at 30 kHz
};

TEST_F(ConverterTest, MeasuredResponsesMeetTheDesignPoints)
{
    for (const ResponsePoint& r : kResponses)
    {
        CConverterRun run(r.ulSource, 32, r.ulDest, 32);
        const ULONG ulFrames = r.ulSource / 4;
        std::vector<LONG> in = Signal32(ulFrames, [&](int, ULONG i) {
            return 0.5 * std::sin(2 * kCapturePi * r.dInHz * i / r.ulSource);
        });
        std::vector<double> out =
            Channel(SamplesOf(run.Run(in.data(), ulFrames, r.ulSource / 500), 32), 0, 400);
        // The measured point goes in first, because the level is taken from element 0 of the fit.
        std::vector<double> freqs = {std::fabs(r.dOutHz)};
        // The tone itself (or where it folds) is fitted along with the point measured.
        const double dTone = r.dInHz < r.ulDest / 2.0 ? r.dInHz : std::fabs(r.dInHz - r.ulDest);
        // A weak image is measured beside a much stronger tone, which would leak into the estimate
        // if it were not fitted too. When both are the same frequency it must not be added twice,
        // as two identical components cannot be told apart.
        if (std::fabs(std::fabs(r.dOutHz) - dTone) > 1.0)
            freqs.push_back(dTone);
        // Divided by the input amplitude of 0.5, so 0 dB means unity gain.
        const double dDb = ToDb(FitAmplitudes(out, r.ulDest, freqs)[0] / 0.5);
        std::printf("%-18s %6.0f -> %6.0f Hz: %8.2f dB (stated %.2f)\n", r.pszStage, r.dInHz,
                    std::fabs(r.dOutHz), dDb, r.dDb);
        // Stop-band points are upper bounds with half a decibel of slack: a stated -60 dB passes
        // up to -59.5 dB, and any lower level passes too.
        if (r.dTolerance == 0)
            EXPECT_LE(dDb, r.dDb + 0.5) << r.pszStage << " " << r.dInHz << " Hz";
        else
            EXPECT_NEAR(dDb, r.dDb, r.dTolerance) << r.pszStage << " " << r.dInHz << " Hz";
    }
}
} // namespace
