// The kit dispatch table: the generic column until the first selection, the processor's column after it,
// fallback along the variant's row, and the forwarding entries.

#include "../cpu/FakeCpu.h"

#include <IppDispatch.h>
#include <ippstest.h>
#include <ippsvariants.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{

// These are the EDX feature bits of CPUID leaf 1. Bit 23 is MMX, bit 25 SSE and bit 26 SSE2, so a
// test makes a lesser processor by clearing bits from the top: without bit 26 it has SSE, without
// 26 and 25 just MMX.
constexpr unsigned int kSse2Features =
    (1u << 0) | (1u << 4) | (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26);

// Changes the fake processor alone and does not touch the dispatcher, so a test has to call Select
// afterwards before it looks at the column.
void LoadIntel(FakeCpu& cpu, unsigned int family, unsigned int model, unsigned int features)
{
    cpu.SetVendor("GenuineIntel", 2);
    cpu.SetLeaf(1, CpuSignature(family, model, 1), 0, 0, features);
}

// Current hands out an untyped IPP_FUNCTION, which has to be cast back to the real signature
// before the call. Taking that signature from px_ippsGetLibVersion with decltype keeps the cast in
// step with the declaration.
const char* CurrentVersionName()
{
    auto pfn = reinterpret_cast<decltype(&px_ippsGetLibVersion)>(
        IppDispatcher::Kit().Current(IPP_ENTRY_GET_LIB_VERSION));
    return pfn()->Name;
}

// Runs first in its program: nothing has selected a column yet.
TEST(IppDispatcher, GenericColumnUntilTheFirstSelectionThenTheProcessorsColumn)
{
    IppDispatcher& kit = IppDispatcher::Kit();
    EXPECT_EQ(0u, kit.CurrentColumn());
    EXPECT_STREQ("ippspx", CurrentVersionName());

    // A forwarded call reaches the generic variant.
    HvIppResetVariantCallCounts();
    // The dot product of the array with itself is 2.25 + 4.0 = 6.25, which binary doubles hold
    // exactly.
    double a[2] = {-1.5, 2.0};
    double sum = 0;
    ASSERT_EQ(ippStsNoErr, ippsDotProd_64f(a, a, 2, &sum));
    EXPECT_DOUBLE_EQ(6.25, sum);
    EXPECT_EQ(1ull, HvIppVariantCallCount(HV_IPP_VARIANT_PX));

    FakeCpu cpu;
    LoadIntel(cpu, 15, 2, kSse2Features);
    EXPECT_EQ(1u, kit.Select());
    EXPECT_EQ(3u, kit.CurrentColumn());
    EXPECT_STREQ("ippsw7", CurrentVersionName());
    HvIppResetVariantCallCounts();
    ASSERT_EQ(ippStsNoErr, ippsDotProd_64f(a, a, 2, &sum));
    EXPECT_EQ(1ull, HvIppVariantCallCount(HV_IPP_VARIANT_W7));

    // Selecting again installs the same column; another processor installs its own.
    EXPECT_EQ(1u, kit.Select());
    EXPECT_EQ(3u, kit.CurrentColumn());
    // Without bit 26 the processor has SSE but no SSE2, so the expected column drops from 3 to 2.
    LoadIntel(cpu, 6, 7, kSse2Features & ~(1u << 26));
    EXPECT_EQ(1u, kit.Select());
    EXPECT_EQ(2u, kit.CurrentColumn());
    EXPECT_STREQ("ippsa6", CurrentVersionName());
    // Leaf 1 is not set again here. The change of vendor is enough to bring the selection back to
    // column 0, which also leaves the shared kit on the generic column for the tests that follow.
    cpu.SetVendor("AuthenticAMD", 1);
    EXPECT_EQ(1u, kit.Select());
    EXPECT_EQ(0u, kit.CurrentColumn());
}

TEST(IppDispatcher, EveryColumnIsCompleteAndItsOwn)
{
    IppDispatcher& kit = IppDispatcher::Kit();
    const char* names[IPP_VARIANT_COUNT] = {"ippspx", "ippsm6", "ippsa6", "ippsw7"};
    for (unsigned int column = 0; column < IPP_VARIANT_COUNT; ++column)
    {
        ASSERT_EQ(1u, kit.InstallColumn(column));
        EXPECT_EQ(column, kit.CurrentColumn());
        const IppLibraryVersion* pVersion =
            reinterpret_cast<decltype(&px_ippsGetLibVersion)>(kit.Current(IPP_ENTRY_GET_LIB_VERSION))();
        EXPECT_EQ(2, pVersion->major);
        EXPECT_EQ(0, pVersion->minor);
        EXPECT_EQ(6, pVersion->build);
        EXPECT_STREQ(names[column], pVersion->Name);
        EXPECT_STREQ("v2.0 gold", pVersion->Version);
        EXPECT_STREQ("Dec 10 2001", pVersion->BuildDate);
    }
    EXPECT_EQ(0u, kit.InstallColumn(IPP_VARIANT_COUNT));
    // Each function pointer goes in once, so the set reaches entries times variants only if no two
    // places in the table share a function. One variant borrowing another's function would make it
    // smaller.
    std::set<IPP_FUNCTION> seen;
    for (unsigned int column = 0; column < IPP_VARIANT_COUNT; ++column)
    {
        kit.InstallColumn(column);
        for (unsigned int entry = 0; entry < IPP_ENTRY_COUNT; ++entry)
        {
            ASSERT_NE(nullptr, kit.Current(entry));
            seen.insert(kit.Current(entry));
        }
    }
    EXPECT_EQ(size_t(IPP_ENTRY_COUNT) * size_t(IPP_VARIANT_COUNT), seen.size());
    EXPECT_EQ(nullptr, kit.Current(IPP_ENTRY_COUNT));
    // The kit is one object shared by the whole program, so the generic column is put back for
    // later tests.
    kit.InstallColumn(0);
}

TEST(IppDispatcher, FallbackRows)
{
    // Row v counts down from v to 0 and then holds 4, the variant count, as its end mark. Row 2
    // reads 2, 1, 0, 4.
    const unsigned int expected[IPP_VARIANT_COUNT][IPP_VARIANT_COUNT + 1] = {
        {0, 4, 4, 4, 4}, {1, 0, 4, 4, 4}, {2, 1, 0, 4, 4}, {3, 2, 1, 0, 4}};
    for (unsigned int v = 0; v < IPP_VARIANT_COUNT; ++v)
    {
        // The comparison stops at the end mark, two places in row 0 and five in row 3; what lies
        // behind the mark is not checked.
        for (unsigned int i = 0; i <= v + 1; ++i)
        {
            EXPECT_EQ(expected[v][i], g_aulIppFallback[v][i]) << "variant " << v << " place " << i;
        }
    }
}

// A table of four entries whose columns are tagged by distinct functions.
void F0() {}
void F1() {}
void F2() {}
void F3() {}

struct TestTable
{
    IPP_DISPATCH_ENTRY entries[4];
    TestTable()
    {
        for (auto& entry : entries)
        {
            entry.apfnColumn[0] = F0;
            entry.apfnColumn[1] = F1;
            entry.apfnColumn[2] = F2;
            entry.apfnColumn[3] = F3;
            entry.pfnCurrent.store(F0);
        }
    }
};

// The null sits in entry 2 alone, yet all four entries must move together. With columns 3 and 2
// spoilt, variant 3 walks its row 3, 2, 1, 0 and installs column 1 for the whole table.
TEST(IppDispatcher, MissingEntryFallsBackAlongTheRow)
{
    struct
    {
        const char* pszCase;
        unsigned int ulVariant;
        std::set<unsigned int> missingColumns; // a null in entry 2 of these columns
        unsigned int ulResult;
        unsigned int ulColumn; // installed afterwards (4: unchanged mix)
    } cases[] = {
        {"complete", 3, {}, 1, 3},
        {"sse2 missing", 3, {3}, 1, 2},
        {"sse2 and sse missing", 3, {3, 2}, 1, 1},
        {"all but generic missing", 3, {3, 2, 1}, 1, 0},
        {"mmx missing", 1, {1}, 1, 0},
        {"sse missing, mmx next", 2, {2}, 1, 1},
        {"generic missing for generic", 0, {0}, 0, 4},
        {"whole row missing", 2, {2, 1, 0}, 0, 4},
        {"sse2 missing only matters for sse2", 2, {3}, 1, 2},
        {"variant out of range", 4, {}, 0, 4},
    };
    for (const auto& c : cases)
    {
        TestTable table;
        // Start from a known, mixed state so that "unchanged" shows.
        table.entries[0].pfnCurrent.store(F3);
        // Entries 1 and 2 keep F0 from the constructor, so the table reads F3, F0, F0, F1. No
        // single column gives that pattern, so even a partial installation would show.
        table.entries[3].pfnCurrent.store(F1);
        for (unsigned int column : c.missingColumns)
        {
            // Entries 0 and 1 come before the null, so an installer that stored while it was still
            // checking would already have overwritten them.
            table.entries[2].apfnColumn[column] = nullptr;
        }
        IppDispatcher dispatcher(table.entries, 4);
        EXPECT_EQ(c.ulResult, dispatcher.SelectVariant(c.ulVariant)) << c.pszCase;
        if (c.ulColumn < IPP_VARIANT_COUNT)
        {
            EXPECT_EQ(c.ulColumn, dispatcher.CurrentColumn()) << c.pszCase;
        }
        else
        {
            // A failed installation changes nothing, and never installs a null.
            EXPECT_EQ(F3, table.entries[0].pfnCurrent.load()) << c.pszCase;
            EXPECT_EQ(F0, table.entries[1].pfnCurrent.load()) << c.pszCase;
            EXPECT_EQ(F0, table.entries[2].pfnCurrent.load()) << c.pszCase;
            EXPECT_EQ(F1, table.entries[3].pfnCurrent.load()) << c.pszCase;
        }
    }
}

TEST(IppDispatcher, SelectUsesTheProcessorAndAnEmptyTableSelectsNothing)
{
    FakeCpu cpu;
    LoadIntel(cpu, 6, 8, kSse2Features & ~(1u << 26) & ~(1u << 25)); // MMX only
    TestTable table;
    // Select picks variant 1 for an MMX processor, but entry 1 has no function there, so the table
    // ends on column 0 and the call still reports success.
    table.entries[1].apfnColumn[1] = nullptr;
    IppDispatcher dispatcher(table.entries, 4);
    EXPECT_EQ(1u, dispatcher.Select());
    EXPECT_EQ(0u, dispatcher.CurrentColumn());

    IppDispatcher empty(nullptr, 0);
    EXPECT_EQ(0u, empty.Select());
    EXPECT_EQ(0u, empty.SelectVariant(0));
    EXPECT_EQ(nullptr, empty.Current(0));
}

} // namespace
