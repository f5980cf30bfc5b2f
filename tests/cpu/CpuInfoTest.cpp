// Processor identification: model names from CPUID dumps, flags, L2 size, the clock and variant choice.

#include "FakeCpu.h"

#include <CpuInfo.h>
#include <IppDispatch.h>

#include "CpuIdentification.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace
{

// Leaf-1 EDX words.
constexpr unsigned int kFpuTsc = CPU_FEATURE_FPU | CPU_FEATURE_TSC;
// Each mask adds one bit to the one before it, so a later mask holds everything the earlier ones
// do: kSse2 also carries FPU, TSC, MMX, FXSR and SSE.
constexpr unsigned int kMmx = kFpuTsc | CPU_FEATURE_MMX;
constexpr unsigned int kMmxFxsr = kMmx | CPU_FEATURE_FXSR;
constexpr unsigned int kSse = kMmxFxsr | CPU_FEATURE_SSE;
constexpr unsigned int kSse2 = kSse | CPU_FEATURE_SSE2;

// One row is both the input of a simulated processor and the result expected from it. The MMX,
// FXSR, SSE, SSE2 and FPU flags and the clock have no expected column, because the test derives
// them from ulFeatures.
struct CpuDump
{
    const char* pszCase;
    const char* pszVendor;
    // Highest basic leaf, reported in leaf 0 EAX. Below 2, Load does not enter leaf2 and FakeCpu
    // answers that leaf with zeros.
    unsigned int ulMaxLeaf;
    unsigned int ulSignature; // leaf 1 EAX
    unsigned int ulBrand;     // leaf 1 EBX
    unsigned int ulFeatures;  // leaf 1 EDX
    CPUID_REGISTERS leaf2;
    // Zero stands for a processor without extended leaves: Load then leaves out 0x80000000 and
    // above, and the two extended fields below have no effect.
    unsigned int ulMaxExtendedLeaf;
    unsigned int ulExtendedFeatures; // 0x80000001 EDX
    // The upper 16 bits are the L2 size in KB: 0x01004220 >> 16 is 0x0100, so the K6-III row
    // expects 256.
    unsigned int ulL2Ecx;            // 0x80000006 ECX
    // Expected:
    const char* pszVendorName;
    const char* pszModelName;
    unsigned int ulL2KB;
    unsigned int ul3DNow;
    unsigned int ulVariant;
};

// Leaf-2 words of period processors: the first byte of EAX is the repeat count.
constexpr CPUID_REGISTERS kLeaf2(unsigned int l2Descriptor)
{
    // The descriptor is ORed into the empty low byte of EDX, so 0x43 gives 0x0C040843. It has to
    // fit in one byte, or it would alter the neighbouring descriptor 0x08.
    return CPUID_REGISTERS{0x03020101, 0, 0, 0x0C040800u | l2Descriptor};
}

// Several rows differ in one input to pin down one decision. The four Coppermine rows share family
// and model, and their brand values 0 to 3 lead to different names. The Athlon has SSE and the AMD
// family 15 row has SSE2, yet both expect the generic variant, so the vendor counts as well as the
// flags. Intel family 15 without SSE2 expects generic too, even though SSE is present. OtherVendor
// carries an L2 size in its extended leaf but expects 0 KB.
const CpuDump kDumps[] = {
    {"Intel486",
     "GenuineIntel",
     1,
     CpuSignature(4, 8, 0),
     0,
     CPU_FEATURE_FPU,
     {},
     0,
     0,
     0,
     "Intel",
     "80486",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"PentiumP54C",
     "GenuineIntel",
     1,
     CpuSignature(5, 2, 5),
     0,
     kFpuTsc,
     {},
     0,
     0,
     0,
     "Intel",
     "Pentium",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"PentiumPro", "GenuineIntel", 2, CpuSignature(6, 1, 9), 0, kFpuTsc, kLeaf2(0x42), 0, 0, 0, "Intel",
     "Pentium Pro", 256, 0, IPP_VARIANT_GENERIC},
    {"PentiumIIKlamath", "GenuineIntel", 2, CpuSignature(6, 3, 3), 0, kMmx, kLeaf2(0x43), 0, 0, 0, "Intel",
     "Pentium II", 512, 0, IPP_VARIANT_MMX},
    {"Model5Descriptor40", "GenuineIntel", 2, CpuSignature(6, 5, 0), 0, kMmxFxsr, kLeaf2(0x40), 0, 0, 0,
     "Intel", "Celeron", 0, 0, IPP_VARIANT_MMX},
    {"Model5Descriptor43", "GenuineIntel", 2, CpuSignature(6, 5, 1), 0, kMmxFxsr, kLeaf2(0x43), 0, 0, 0,
     "Intel", "Pentium II", 512, 0, IPP_VARIANT_MMX},
    {"Model5Descriptor44", "GenuineIntel", 2, CpuSignature(6, 5, 2), 0, kMmxFxsr, kLeaf2(0x44), 0, 0, 0,
     "Intel", "Pentium II Xeon", 1024, 0, IPP_VARIANT_MMX},
    {"CeleronMendocino", "GenuineIntel", 2, CpuSignature(6, 6, 0), 0, kMmxFxsr, kLeaf2(0x41), 0, 0, 0,
     "Intel", "Celeron", 128, 0, IPP_VARIANT_MMX},
    {"PentiumIIIKatmai", "GenuineIntel", 2, CpuSignature(6, 7, 3), 0, kSse, kLeaf2(0x43), 0, 0, 0, "Intel",
     "Pentium III", 512, 0, IPP_VARIANT_SSE},
    {"PentiumIIIXeonKatmai", "GenuineIntel", 2, CpuSignature(6, 7, 3), 0, kSse, kLeaf2(0x45), 0, 0, 0,
     "Intel", "Pentium III Xeon", 2048, 0, IPP_VARIANT_SSE},
    {"CoppermineBrand0", "GenuineIntel", 2, CpuSignature(6, 8, 1), 0, kSse, kLeaf2(0x82), 0, 0, 0, "Intel",
     "*** Unknown ***", 256, 0, IPP_VARIANT_SSE},
    {"CoppermineBrand1", "GenuineIntel", 2, CpuSignature(6, 8, 1), 1, kSse, kLeaf2(0x41), 0, 0, 0, "Intel",
     "Celeron", 128, 0, IPP_VARIANT_SSE},
    {"CoppermineBrand2", "GenuineIntel", 2, CpuSignature(6, 8, 6), 2, kSse, kLeaf2(0x82), 0, 0, 0, "Intel",
     "Pentium III", 256, 0, IPP_VARIANT_SSE},
    {"CoppermineBrand3", "GenuineIntel", 2, CpuSignature(6, 8, 6), 3, kSse, kLeaf2(0x84), 0, 0, 0, "Intel",
     "Pentium III Xeon", 1024, 0, IPP_VARIANT_SSE},
    // Trace-cache and TLB descriptors (0x50, 0x5B, 0x66, 0x70) come before the L2 descriptor 0x7A.
    {"Pentium4Sample",
     "GenuineIntel",
     2,
     CpuSignature(15, 1, 2),
     0,
     kSse2,
     {0x665B5001, 0, 0, 0x007A7040},
     0,
     0,
     0,
     "Intel",
     "Pentium 4 (sample)",
     256,
     0,
     IPP_VARIANT_SSE2},
    {"Pentium4",
     "GenuineIntel",
     2,
     CpuSignature(15, 2, 7),
     0,
     kSse2,
     {0x665B5001, 0, 0, 0x007B7040},
     0,
     0,
     0,
     "Intel",
     "Pentium 4",
     512,
     0,
     IPP_VARIANT_SSE2},
    // A register with bit 31 set carries no descriptors.
    {"Leaf2InvalidRegister",
     "GenuineIntel",
     2,
     CpuSignature(15, 2, 7),
     0,
     kSse2,
     {0x00000001, 0x80000043, 0, 0},
     0,
     0,
     0,
     "Intel",
     "Pentium 4",
     0,
     0,
     IPP_VARIANT_SSE2},
    {"IntelFamily15WithoutSse2",
     "GenuineIntel",
     2,
     CpuSignature(15, 0, 7),
     0,
     kSse,
     {},
     0,
     0,
     0,
     "Intel",
     "Pentium 4",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"IntelFamily6WithoutMmx",
     "GenuineIntel",
     2,
     CpuSignature(6, 1, 9),
     0,
     kFpuTsc,
     {},
     0,
     0,
     0,
     "Intel",
     "Pentium Pro",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"IntelFamily6Model15",
     "GenuineIntel",
     2,
     CpuSignature(6, 15, 6),
     0,
     kSse2,
     {0x00000001, 0, 0, 0x00000049},
     0,
     0,
     0,
     "Intel",
     "*** Unknown ***",
     0,
     0,
     IPP_VARIANT_SSE2},
    // A later processor whose model number ends in 5 is not a Pentium II.
    {"IntelExtendedModel",
     "GenuineIntel",
     0x16,
     CpuSignature(6, 5, 4, 5),
     0,
     kSse2,
     {0x00FEFF01, 0, 0, 0},
     0,
     0,
     0,
     "Intel",
     "*** Unknown ***",
     0,
     0,
     IPP_VARIANT_SSE2},
    {"Amd486",
     "AuthenticAMD",
     1,
     CpuSignature(4, 3, 0),
     0,
     CPU_FEATURE_FPU,
     {},
     0,
     0,
     0,
     "AMD",
     "486 or 5x86",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"AmdK5",
     "AuthenticAMD",
     1,
     CpuSignature(5, 1, 1),
     0,
     kFpuTsc,
     {},
     0x80000005,
     kFpuTsc,
     0,
     "AMD",
     "K5",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"AmdK6",
     "AuthenticAMD",
     1,
     CpuSignature(5, 6, 2),
     0,
     kMmx,
     {},
     0x80000005,
     kMmx,
     0,
     "AMD",
     "K6",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"AmdK6_2",
     "AuthenticAMD",
     1,
     CpuSignature(5, 8, 12),
     0,
     kMmx,
     {},
     0x80000005,
     kMmx | CPU_EXTENDED_FEATURE_3DNOW,
     0,
     "AMD",
     "K6-2",
     0,
     1,
     IPP_VARIANT_GENERIC},
    {"AmdK6_III",
     "AuthenticAMD",
     1,
     CpuSignature(5, 9, 1),
     0,
     kMmx,
     {},
     0x80000006,
     kMmx | CPU_EXTENDED_FEATURE_3DNOW,
     0x01004220,
     "AMD",
     "K6-III",
     256,
     1,
     IPP_VARIANT_GENERIC},
    {"AmdAthlonWithSse",
     "AuthenticAMD",
     1,
     CpuSignature(6, 4, 2),
     0,
     kSse,
     {},
     0x80000008,
     kMmxFxsr | CPU_EXTENDED_FEATURE_3DNOW,
     0x01008140,
     "AMD",
     "Athlon",
     256,
     1,
     IPP_VARIANT_GENERIC},
    {"AmdDuron",
     "AuthenticAMD",
     1,
     CpuSignature(6, 3, 1),
     0,
     kMmxFxsr,
     {},
     0x80000006,
     kMmxFxsr | CPU_EXTENDED_FEATURE_3DNOW,
     0x00408140,
     "AMD",
     "Duron",
     64,
     1,
     IPP_VARIANT_GENERIC},
    {"AmdFamily15WithSse2",
     "AuthenticAMD",
     1,
     CpuSignature(15, 4, 8),
     0,
     kSse2,
     {},
     0x80000018,
     kSse2,
     0x02006140,
     "AMD",
     "*** Unknown ***",
     512,
     0,
     IPP_VARIANT_GENERIC},
    {"CyrixMediaGX",
     "CyrixInstead",
     1,
     CpuSignature(4, 4, 0),
     0,
     CPU_FEATURE_FPU,
     {},
     0,
     0,
     0,
     "Cyrix",
     "MediaGX",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"Cyrix6x86",
     "CyrixInstead",
     1,
     CpuSignature(5, 2, 0),
     0,
     CPU_FEATURE_FPU,
     {},
     0,
     0,
     0,
     "Cyrix",
     "6x86",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"CyrixGXm",
     "CyrixInstead",
     1,
     CpuSignature(5, 4, 0),
     0,
     kMmx,
     {},
     0,
     0,
     0,
     "Cyrix",
     "GXm",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"Cyrix6x86MX",
     "CyrixInstead",
     1,
     CpuSignature(6, 0, 0),
     0,
     kMmx,
     {},
     0x80000005,
     kMmx | CPU_EXTENDED_FEATURE_3DNOW,
     0,
     "Cyrix",
     "6x86MX",
     0,
     1,
     IPP_VARIANT_GENERIC},
    {"CyrixFamily5Model3",
     "CyrixInstead",
     1,
     CpuSignature(5, 3, 0),
     0,
     kMmx,
     {},
     0,
     0,
     0,
     "Cyrix",
     "*** Unknown ***",
     0,
     0,
     IPP_VARIANT_GENERIC},
    {"WinChip",
     "CentaurHauls",
     1,
     CpuSignature(5, 4, 1),
     0,
     kMmx,
     {},
     0x80000005,
     kMmx | CPU_EXTENDED_FEATURE_3DNOW,
     0,
     "IDT",
     "WinChip C6",
     0,
     1,
     IPP_VARIANT_GENERIC},
    {"OtherVendor",
     "GenuineTMx86",
     1,
     CpuSignature(5, 4, 3),
     0,
     kMmx,
     {},
     0x80000006,
     kMmx,
     0x01004220,
     "<unknown>",
     "<unknown>",
     0,
     0,
     IPP_VARIANT_GENERIC},
};

// A fresh deterministic kernel for each test; faults are recorded so tests can look at them.
class KernelEnvironment : public testing::Environment
{
  public:
    // googletest calls this once before the first test of a run, not before each test. Kernel
    // state such as recorded violations therefore carries over between tests, and a test that
    // counts violations has to clear them first.
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        KsimSetViolationMode(KsimViolationRecord);
    }
};
// The initializer runs before main, so the environment is registered before the tests start.
// googletest takes ownership of the object and deletes it, so nothing here may do so.
const testing::Environment* const g_pKernel = testing::AddGlobalTestEnvironment(new KernelEnvironment);

// Fills the simulated processor from one row. Leaves that are not entered read as all zeros, which
// is how FakeCpu represents an absent leaf.
void Load(FakeCpu& cpu, const CpuDump& dump)
{
    cpu.SetVendor(dump.pszVendor, dump.ulMaxLeaf);
    cpu.SetLeaf(1, dump.ulSignature, dump.ulBrand, 0, dump.ulFeatures);
    if (dump.ulMaxLeaf >= 2)
    {
        cpu.SetLeaf(2, dump.leaf2.Eax, dump.leaf2.Ebx, dump.leaf2.Ecx, dump.leaf2.Edx);
    }
    // All three extended leaves are entered whatever the stated maximum is. Rows whose maximum is
    // 0x80000005 keep ulL2Ecx at 0, so leaf 0x80000006 adds no size to them.
    if (dump.ulMaxExtendedLeaf != 0)
    {
        cpu.SetLeaf(0x80000000u, dump.ulMaxExtendedLeaf, 0, 0, 0);
        cpu.SetLeaf(0x80000001u, 0, 0, 0, dump.ulExtendedFeatures);
        cpu.SetLeaf(0x80000006u, 0, 0, dump.ulL2Ecx, 0);
    }
    // FakeCpu's clock defaults to 0 Hz, at which its time-stamp counter stands still. 500 MHz
    // gives the rows with TSC a definite value to expect.
    cpu.ullClockHz = 500000000;
}

class CpuDumpTest : public testing::TestWithParam<CpuDump>
{
};

TEST_P(CpuDumpTest, NamesFlagsCacheAndVariant)
{
    const CpuDump& dump = GetParam();
    // The constructor installs this object as the source of CPU instructions and the destructor
    // puts the previous one back, so it has to stay alive until the last call that reads the
    // processor.
    FakeCpu cpu;
    Load(cpu, dump);

    CpuInfo info;
    // Stops the test on failure, because the comparisons below are meaningful only for a filled
    // record.
    ASSERT_EQ(1u, GetCpuInfo(&info));
    EXPECT_STREQ(dump.pszVendorName, info.pszVendorName);
    EXPECT_STREQ(dump.pszModelName, info.pszModelName);
    EXPECT_EQ(dump.ulL2KB, info.ulL2CacheKB);
    // The bit positions are written out instead of using the CPU_FEATURE_ constants that built
    // ulFeatures, so a constant with the wrong bit would show up here. A kMmx row has bit 23 set
    // and bits 24 to 26 clear, giving 1, 0, 0, 0.
    EXPECT_EQ((dump.ulFeatures >> 23) & 1, info.ulMmx);
    EXPECT_EQ((dump.ulFeatures >> 24) & 1, info.ulFxsr);
    EXPECT_EQ((dump.ulFeatures >> 25) & 1, info.ulSse);
    EXPECT_EQ((dump.ulFeatures >> 26) & 1, info.ulSse2);
    EXPECT_EQ(dump.ulFeatures & 1, info.ulFpu);
    EXPECT_EQ(dump.ul3DNow, info.ul3DNow);
    // 500000000 Hz is 500 MHz, already a multiple of 50, so rounding leaves it alone. Rows without
    // the TSC bit, such as Intel486, expect 0 although the simulated clock runs.
    EXPECT_EQ((dump.ulFeatures & CPU_FEATURE_TSC) != 0 ? 500u : 0u, info.ulClockMHz);
    // SelectIppVariant is not given the record. It depends on the simulated processor still being
    // installed.
    EXPECT_EQ(dump.ulVariant, SelectIppVariant());
}

INSTANTIATE_TEST_SUITE_P(Processors, CpuDumpTest, testing::ValuesIn(kDumps),
                         [](const testing::TestParamInfo<CpuDump>& info) {
                             // googletest requires these names to be unique and made of letters,
                             // digits and underscores, so every pszCase has to follow that rule.
                             return std::string(info.param.pszCase);
                         });

TEST(CpuInfo, IntelGetsNoExtendedLeaves)
{
    // An Intel processor that would answer the extended leaves still reports no 3DNow!.
    FakeCpu cpu;
    cpu.SetVendor("GenuineIntel", 2);
    cpu.SetLeaf(1, CpuSignature(6, 8, 3), 2, 0, kSse);
    cpu.SetLeaf(0x80000000u, 0x80000008u, 0, 0, 0);
    // The 3DNow! bit is really there to be read, so a result of 0 comes from the vendor check and
    // not from a missing leaf.
    cpu.SetLeaf(0x80000001u, 0, 0, 0, CPU_EXTENDED_FEATURE_3DNOW);
    CpuInfo info;
    ASSERT_EQ(1u, GetCpuInfo(&info));
    EXPECT_EQ(0u, info.ul3DNow);
}

TEST(CpuInfo, WithoutCpuidTheRecordIsZeroedAndTheVariantGeneric)
{
    FakeCpu cpu;
    // The leaves below still describe a processor with SSE2. The zeros and the generic variant
    // must therefore come from this switch and not from an empty table.
    cpu.bHasCpuid = false;
    cpu.SetVendor("GenuineIntel", 2);
    cpu.SetLeaf(1, CpuSignature(15, 2, 7), 0, 0, kSse2);
    CpuInfo info;
    // Fills the record with a nonzero pattern, so that zeros found afterwards must have been
    // written by GetCpuInfo.
    memset(&info, 0xA5, sizeof(info));
    EXPECT_EQ(0u, GetCpuInfo(&info));
    EXPECT_EQ(nullptr, info.pszVendorName);
    EXPECT_EQ(nullptr, info.pszModelName);
    // Walks the record as eight consecutive unsigned int fields starting at ulClockMHz. Adding,
    // removing or reordering fields in CpuInfo means adjusting the loop count and this starting
    // point.
    const unsigned int* pFields = &info.ulClockMHz;
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(0u, pFields[i]) << "field " << i + 3;
    }
    // Checked before SelectIppVariant runs, so the count covers GetCpuInfo alone: it must not
    // execute CPUID at all.
    EXPECT_EQ(0, cpu.nCpuidCalls);
    EXPECT_EQ(unsigned(IPP_VARIANT_GENERIC), SelectIppVariant());
}

TEST(CpuInfo, WithoutTimeStampCounterTheClockIsZero)
{
    FakeCpu cpu;
    cpu.SetVendor("GenuineIntel", 1);
    cpu.SetLeaf(1, CpuSignature(5, 2, 5), 0, 0, CPU_FEATURE_FPU);
    // The simulated counter does advance, at 100 MHz, so the expected 0 follows from the missing
    // TSC flag and not from a counter at rest.
    cpu.ullClockHz = 100000000;
    CpuInfo info;
    ASSERT_EQ(1u, GetCpuInfo(&info));
    EXPECT_EQ(0u, info.ulClockMHz);
}

TEST(CpuInfo, L2DescriptorsOfLeaf2)
{
    // The decoder works on the registers alone, so no FakeCpu is needed. In 0x00004301, byte 0 is
    // skipped and byte 1, 0x43, gives 512 KB. In the row with EBX 0x80004400, bit 31 discards that
    // register and its 0x44, leaving 0x42 in EDX for 256 KB.
    struct
    {
        CPUID_REGISTERS leaf2;
        unsigned int ulKB;
    } cases[] = {
        {{0x00000001, 0, 0, 0}, 0},
        // The repeat count in EAX byte 0 is no descriptor, even when it looks like one.
        {{0x00000043, 0, 0, 0}, 0},
        {{0x00004301, 0, 0, 0}, 512},
        // "No L2" next to a real L2 descriptor means no L3.
        {{0x00000001, 0, 0, 0x00440040}, 1024},
        {{0x00000001, 0x80004400, 0, 0x00000042}, 256},
        {{0x00000001, 0, 0x00000087, 0}, 1024},
        {{0x00FF0001, 0, 0, 0}, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.ulKB, DecodeIntelL2Descriptors(c.leaf2))
            << std::hex << c.leaf2.Eax << " " << c.leaf2.Ebx << " " << c.leaf2.Ecx << " " << c.leaf2.Edx;
    }
}

TEST(CpuClock, Rounding)
{
    // 1037 MHz becomes 1033, which is 4 away, and not 1050, which is 13 away. 999999 Hz gives 0,
    // so a part of a megahertz is not rounded up to 1.
    struct
    {
        // 64 bits wide because 4500123456 does not fit in 32.
        unsigned long long ullHz;
        unsigned int ulMHz;
    } cases[] = {
        {1998000000ull, 2000}, // multiple of 50 within 20
        {1333000000ull, 1333}, // third of a hundred
        {1260000000ull, 1250}, // multiple of 50 within 13
        {2999000000ull, 3000}, // above 2^31 Hz
        {133330000ull, 133},   {166000000ull, 166}, {733000000ull, 733},
        {1037000000ull, 1033}, {449999999ull, 450}, {37000000ull, 37}, // nothing close enough: unchanged
        {4500123456ull, 4500},                                         // above 2^32 Hz
        {999999ull, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.ulMHz, RoundCpuClock(c.ullHz)) << c.ullHz << " Hz";
    }
}

TEST(CpuClock, MeasuredOnTheVirtualClock)
{
    FakeCpu cpu;
    cpu.SetVendor("GenuineIntel", 2);
    cpu.SetLeaf(1, CpuSignature(15, 2, 7), 0, 0, kSse2);
    // One clock below 2^31 Hz, one between 2^31 and 2^32, and one above 2^32, so both signed and
    // unsigned 32-bit overflow would be noticed.
    for (unsigned long long hz : {1998000000ull, 2999000000ull, 4700000000ull})
    {
        cpu.ullClockHz = hz;
        LARGE_INTEGER frequency;
        // The performance counter and the simulated time-stamp counter share one virtual time
        // base, so the difference across the call is the time the measurement waited.
        LONGLONG before = KeQueryPerformanceCounter(&frequency).QuadPart;
        unsigned long long measured = MeasureCpuClock();
        LONGLONG elapsed = KeQueryPerformanceCounter(nullptr).QuadPart - before;
        // MeasureCpuClock returns the unrounded rate, so the allowance is one part in a million:
        // 1998 Hz at 1998 MHz.
        EXPECT_NEAR(double(hz), double(measured), double(hz) * 1e-6);
        // One 100 ms wait.
        EXPECT_NEAR(0.1, double(elapsed) / double(frequency.QuadPart), 0.01);
    }
    cpu.ullClockHz = 1998000000ull;
    CpuInfo info;
    // The same clock through the whole path: 1998 MHz is measured and then rounded to 2000 in the
    // record.
    ASSERT_EQ(1u, GetCpuInfo(&info));
    EXPECT_EQ(2000u, info.ulClockMHz);
}

TEST(CpuClock, CounterGoingBackwardsRepeatsTheMeasurement)
{
    FakeCpu cpu;
    cpu.ullClockHz = 1260000000ull;
    // Counts time-stamp reads across both attempts. The lambda holds it by reference, so it has to
    // outlive the measurement.
    int reads = 0;
    // The second read of the first attempt is lower than the first (a wrapped or reset counter).
    cpu.tscOverride = [&reads](unsigned long long tsc) { return ++reads == 2 ? 5 : tsc + 1000000000000ull; };
    LARGE_INTEGER frequency;
    LONGLONG before = KeQueryPerformanceCounter(&frequency).QuadPart;
    unsigned long long measured = MeasureCpuClock();
    LONGLONG elapsed = KeQueryPerformanceCounter(nullptr).QuadPart - before;
    // Reads 1 and 2 form the rejected attempt, where 5 is below the first value. Reads 3 and 4
    // form the accepted one. The added 1000000000000 keeps read 1 above 5 even when virtual time
    // has barely started, and it cancels out in the difference of reads 3 and 4.
    EXPECT_EQ(4, reads);
    EXPECT_NEAR(1.26e9, double(measured), 1.26e3);
    // Two waits of 100 ms, one for each attempt.
    EXPECT_NEAR(0.2, double(elapsed) / double(frequency.QuadPart), 0.02);
}

TEST(CpuClock, CountersThatNeverAdvanceGiveZero)
{
    FakeCpu cpu;
    // Both reads return 1000, so their difference is 0. Unlike a counter that goes backwards, this
    // must not lead to endless repeats. The clock rate set below only feeds the argument that this
    // override ignores.
    cpu.tscOverride = [](unsigned long long) { return 1000ull; };
    cpu.ullClockHz = 1000000000ull;
    // A stuck time-stamp counter measures 0 Hz rather than hanging or dividing by zero.
    EXPECT_EQ(0ull, MeasureCpuClock());
}

TEST(CpuInfo, RunsAtPassiveLevelOnly)
{
    FakeCpu cpu;
    cpu.SetVendor("GenuineIntel", 1);
    cpu.SetLeaf(1, CpuSignature(5, 2, 5), 0, 0, CPU_FEATURE_FPU);
    // Earlier tests may have left violations in the shared kernel state, so the count starts from
    // zero here.
    KsimClearViolations();
    CpuInfo info;
    EXPECT_EQ(1u, GetCpuInfo(&info));
    EXPECT_EQ(0u, KsimViolationCount());
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    // The return value does not matter here. The call is made for the violation it records at
    // raised IRQL.
    GetCpuInfo(&info);
    // Lowered before the check, so that the rest of this test and the following ones run at the
    // original level again.
    KeLowerIrql(oldIrql);
    EXPECT_GE(KsimViolationCount(), 1u) << KsimViolationText();
    // Removes the violation provoked on purpose, so that it is not carried into later tests.
    KsimClearViolations();
}

// The default instructions read CPUID through the kernel stand-in, so its CPUID overrides give any processor.
TEST(CpuInfo, MachineInstructionsFollowTheStandInsCpuidOverrides)
{
    // Null selects the default machine instructions in place of a table such as FakeCpu's. The
    // returned pointer is kept to undo this at the end.
    const CPU_INSTRUCTIONS* pPrevious = SetCpuInstructions(nullptr);
    // The values are in the order EAX, EBX, ECX, EDX, but the vendor text runs through EBX, EDX,
    // ECX, so its last four characters stand before the middle four. EAX 1 makes leaf 1 the
    // highest basic leaf.
    const int vendor[4] = {1, 0x68747541, 0x444D4163, 0x69746E65}; // "AuthenticAMD"
    const int leaf1[4] = {int(CpuSignature(5, 8, 12)), 0, 0, int(CPU_FEATURE_FPU | CPU_FEATURE_MMX)};
    // The highest extended leaf is 0x80000001, just enough for the 3DNow! flag and too low for the
    // L2 size leaf.
    const int extended[4] = {int(0x80000001u), 0, 0, 0};
    const int extendedFeatures[4] = {0, 0, 0, int(CPU_EXTENDED_FEATURE_3DNOW | CPU_FEATURE_MMX)};
    KsimSetCpuidOverride(0, vendor);
    KsimSetCpuidOverride(1, leaf1);
    KsimSetCpuidOverride(int(0x80000000u), extended);
    KsimSetCpuidOverride(int(0x80000001u), extendedFeatures);
    CpuInfo info;
    unsigned int ulResult = GetCpuInfo(&info);
    unsigned int ulVariant = SelectIppVariant();
    // The overrides and the instruction table are global. They are put back before the first
    // ASSERT, which would leave the function on failure and let them leak into other tests.
    KsimClearCpuidOverrides();
    SetCpuInstructions(pPrevious);

    ASSERT_EQ(1u, ulResult);
    EXPECT_STREQ("AMD", info.pszVendorName);
    EXPECT_STREQ("K6-2", info.pszModelName);
    EXPECT_EQ(1u, info.ul3DNow);
    EXPECT_EQ(0u, info.ulClockMHz); // no time-stamp counter in leaf 1
    EXPECT_EQ(unsigned(IPP_VARIANT_GENERIC), ulVariant);
}

// On the virtual clock the stand-in's time-stamp counter runs at the rate it is given, so the measured clock
// of the machine instructions is that rate, not the host processor's counter against virtual time.
TEST(CpuInfo, MachineClockFollowsTheStandInsTimeStampRate)
{
    const CPU_INSTRUCTIONS* pPrevious = SetCpuInstructions(nullptr);
    const int vendor[4] = {1, 0x756E6547, 0x6C65746E, 0x49656E69}; // "GenuineIntel"
    const int leaf1[4] = {int(CpuSignature(6, 8, 3)), 0, 0, int(CPU_FEATURE_FPU | CPU_FEATURE_TSC)};
    KsimSetCpuidOverride(0, vendor);
    KsimSetCpuidOverride(1, leaf1);
    // Has to be set before GetCpuInfo, which measures the clock during the call.
    KsimSetTimeStampFrequency(1800000000ull);
    CpuInfo info;
    unsigned int ulResult = GetCpuInfo(&info);
    // The rate is global as well. It is left at 2.4 GHz for the tests that follow, before any
    // check can end this one.
    KsimSetTimeStampFrequency(2400000000ull);
    KsimClearCpuidOverrides();
    SetCpuInstructions(pPrevious);

    ASSERT_EQ(1u, ulResult);
    EXPECT_EQ(1800u, info.ulClockMHz);
}

// On the machine itself the flags agree with what the operating system reports.
TEST(CpuInfo, MachineFlagsAgreeWithProcCpuinfo)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (!cpuinfo)
    {
        GTEST_SKIP() << "no /proc/cpuinfo";
    }
    std::set<std::string> flags;
    std::string vendor;
    for (std::string line; std::getline(cpuinfo, line);)
    {
        // Searching backwards from position 0 can match only at the start of the line, so this
        // tests for a prefix. The second condition keeps the first processor's vendor.
        if (line.rfind("vendor_id", 0) == 0 && vendor.empty())
        {
            // Skips the colon and the blank after it, because the text is compared exactly later
            // on. The flags need only the colon skipped, since stream extraction drops blanks.
            vendor = line.substr(line.find(':') + 2);
        }
        if (line.rfind("flags", 0) == 0)
        {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string word; words >> word;)
            {
                flags.insert(word);
            }
            // The first processor's flags are enough. Its vendor_id line comes earlier in the same
            // block, so the vendor is already known.
            break;
        }
    }
    // An empty set would look like a processor without any features and make the comparisons below
    // meaningless.
    ASSERT_FALSE(flags.empty());

    // The machine's CPUID, with the time-stamp counter on the virtual clock.
    FakeCpu clock;
    clock.ullClockHz = 3000000000ull;
    const CPU_INSTRUCTIONS* pMachine = GetMachineCpuInstructions();
    // Starts from the table FakeCpu has just installed and replaces only the CPUID entries, so the
    // time-stamp counter stays the simulated one at 3 GHz. The copy is a local, so it has to be
    // uninstalled before it goes out of scope.
    CPU_INSTRUCTIONS mixed = *GetCpuInstructions();
    mixed.HasCpuid = pMachine->HasCpuid;
    mixed.Cpuid = pMachine->Cpuid;
    const CPU_INSTRUCTIONS* pPrevious = SetCpuInstructions(&mixed);

    CpuInfo info;
    unsigned int ulResult = GetCpuInfo(&info);
    unsigned int ulVariant = SelectIppVariant();
    // Puts FakeCpu's own table back. Its destructor then restores the one that was active before
    // this test.
    SetCpuInstructions(pPrevious);

    ASSERT_EQ(1u, ulResult);
    // A set holds a word at most once, so count gives 0 or 1 and can be compared directly with the
    // flag.
    EXPECT_EQ(flags.count("mmx"), info.ulMmx);
    EXPECT_EQ(flags.count("fxsr"), info.ulFxsr);
    EXPECT_EQ(flags.count("sse"), info.ulSse);
    EXPECT_EQ(flags.count("sse2"), info.ulSse2);
    EXPECT_EQ(flags.count("fpu"), info.ulFpu);
    // GetCpuInfo reports no 3DNow! for Intel whatever the extended leaves say, so the system's
    // flag is used only for other vendors.
    EXPECT_EQ(vendor == "GenuineIntel" ? 0u : flags.count("3dnow"), info.ul3DNow);
    EXPECT_EQ(flags.count("tsc") ? 3000u : 0u, info.ulClockMHz);
    if (vendor == "GenuineIntel")
    {
        EXPECT_STREQ("Intel", info.pszVendorName);
    }
    else if (vendor == "AuthenticAMD")
    {
        EXPECT_STREQ("AMD", info.pszVendorName);
        // Holds for any AMD machine, including those with SSE2, just as in the AMD rows of the
        // table.
        EXPECT_EQ(unsigned(IPP_VARIANT_GENERIC), ulVariant);
    }
}

} // namespace
