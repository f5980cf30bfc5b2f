// Pool blocks have exactly the size asked for: a one-byte overrun of an odd-sized block is caught.
#include "fixture.h"

#include <string>

namespace
{
// Checks that a pool block is accounted and guarded at exactly its requested size, with no slack
// from rounding. The overrun test has two forms: under AddressSanitizer the bad write itself ends
// the process, otherwise the damage is reported when the block is freed.
class PoolOverrun : public KernelFixture
{
};

TEST_F(PoolOverrun, BlocksAreAlignedAsTheTargetAlignsThem)
{
    for (SIZE_T size : {SIZE_T(1), SIZE_T(13), SIZE_T(100), SIZE_T(PAGE_SIZE), SIZE_T(3 * PAGE_SIZE + 7)})
    {
        SCOPED_TRACE(size);
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, size, KsimTag("Ovrn"));
        ASSERT_NE(p, nullptr);
        // Blocks of a page or more start on a page boundary, smaller ones on 16 bytes.
        EXPECT_EQ((ULONG_PTR)p % (size >= PAGE_SIZE ? PAGE_SIZE : 16), 0u);
        EXPECT_EQ(KsimPoolOutstandingBytes(KsimTag("Ovrn")), size);
        ExFreePoolWithTag(p, KsimTag("Ovrn"));
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(PoolOverrun, AOneByteOverrunOfAnOddSizedBlockIsCaught)
{
    // The threadsafe style runs the death test in a freshly started process, so the abort leaves
    // this one unharmed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 13, KsimTag("Ovrn")));
            p[13] = 1;
        },
        "heap-buffer-overflow");
}
#else
TEST_F(PoolOverrun, AOneByteOverrunOfAnOddSizedBlockIsCaught)
{
    // One size below a page and one above. The write at index size is the first byte past the end.
    for (SIZE_T size : {SIZE_T(13), SIZE_T(PAGE_SIZE + 3)})
    {
        SCOPED_TRACE(size);
        auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, KsimTag("Ovrn")));
        p[size] = 1;
        KsimClearViolations();
        EXPECT_EQ(Violations([&] { ExFreePoolWithTag((PVOID)p, KsimTag("Ovrn")); }), 1u);
        std::string expected = "pool block of tag 'Ovrn' (" + std::to_string(size) +
                               " bytes) written past its end, at byte " + std::to_string(size);
        EXPECT_NE(KsimViolationText().find(expected), std::string::npos) << KsimViolationText();
    }
}
#endif

TEST_F(PoolOverrun, ABlockWrittenToItsLastByteFreesCleanly)
{
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 13, KsimTag("Ovrn")));
    // Fills indexes 0 to 12, the whole block, so the free has nothing to report.
    memset(p, 0xFB ^ 0xFF, 13);
    EXPECT_EQ(Violations([&] { ExFreePoolWithTag(p, KsimTag("Ovrn")); }), 0u) << KsimViolationText();
}
} // namespace
