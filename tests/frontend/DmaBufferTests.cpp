// CDmaBuffer: sizes of the pool buffer, the bounds of CopyTo and CopyFrom, AllocateBuffer and FreeBuffer.

#include "DmaBuffer.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

// Exercises CDmaBuffer inside the kernel simulator, with a fresh object for each test. SetUp
// resets the simulator before anything is allocated and takes the one reference that TearDown
// later drops. The object starts without memory, so a test that needs a buffer calls
// AllocateBuffer first. Pool failures are forced by tag, and the count of outstanding blocks under
// that tag shows whether buffers are replaced and freed without leaks.
class DmaBufferTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        m_dma = new (NonPagedPool, 'TSET') CDmaBuffer(nullptr);
        m_dma->AddRef();
    }
    void TearDown() override
    {
        if (m_dma)
        {
            // The result must be 0, so a test has to give back every reference it took. This runs
            // before the clean check, which would otherwise still see the object's own pool block.
            EXPECT_EQ(m_dma->Release(), 0u);
        }
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    }
    CDmaBuffer* m_dma = nullptr;
};

TEST_F(DmaBufferTest, PoolBufferSizes)
{
    EXPECT_EQ(m_dma->SystemAddress(), nullptr);
    ASSERT_EQ(m_dma->AllocateBuffer((PPORTWAVECYCLIC) nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m_dma->TransferCount(), 16384u);
    EXPECT_EQ(m_dma->AllocatedBufferSize(), 16384u);
    EXPECT_EQ(m_dma->BufferSize(), 16384u);
    EXPECT_EQ(m_dma->MaximumBufferSize(), 65536u);
    EXPECT_EQ(KsimPoolOutstandingBlocks(DMABUFFER_TAG), 1u);
    // Only the reported BufferSize shrinks; TransferCount still gives the 16384 bytes allocated.
    m_dma->SetBufferSize(4096);
    EXPECT_EQ(m_dma->BufferSize(), 4096u);
    EXPECT_EQ(m_dma->TransferCount(), 16384u);
    EXPECT_EQ(m_dma->PhysicalAddress().QuadPart, 0);
    EXPECT_EQ(m_dma->GetAdapterObject(), nullptr);
    // A new size replaces the buffer, zeroed; both sizes follow.
    ASSERT_EQ(m_dma->AllocateBuffer(2048, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m_dma->BufferSize(), 2048u);
    EXPECT_EQ(m_dma->TransferCount(), 2048u);
    EXPECT_EQ(KsimPoolOutstandingBlocks(DMABUFFER_TAG), 1u);
    // A failed allocation keeps the old buffer.
    PVOID old = m_dma->SystemAddress();
    KsimPoolFailTag(DMABUFFER_TAG, TRUE);
    EXPECT_EQ(m_dma->AllocateBuffer(8192, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    KsimPoolFailTag(DMABUFFER_TAG, FALSE);
    // The same pointer and the old size of 2048 show that the old block is not given up before the
    // new one is obtained.
    EXPECT_EQ(m_dma->SystemAddress(), old);
    EXPECT_EQ(m_dma->AllocatedBufferSize(), 2048u);
    m_dma->FreeBuffer();
    EXPECT_EQ(m_dma->SystemAddress(), nullptr);
    EXPECT_EQ(m_dma->BufferSize(), 0u);
    EXPECT_EQ(KsimPoolOutstandingBlocks(DMABUFFER_TAG), 0u);
}

TEST_F(DmaBufferTest, PoolExhaustedReleasesEverything)
{
    KsimPoolFailTag(DMABUFFER_TAG, TRUE);
    EXPECT_EQ(m_dma->AllocateBuffer((PPORTWAVECYCLIC) nullptr), STATUS_INSUFFICIENT_RESOURCES);
    KsimPoolFailTag(DMABUFFER_TAG, FALSE);
    EXPECT_EQ(m_dma->AllocatedBufferSize(), 0u);
    EXPECT_EQ(m_dma->SystemAddress(), nullptr);
}

TEST_F(DmaBufferTest, CopiesStayInsideTheBuffer)
{
    ASSERT_EQ(m_dma->AllocateBuffer((PPORTWAVECYCLIC) nullptr), STATUS_SUCCESS);
    PUCHAR base = static_cast<PUCHAR>(m_dma->SystemAddress());
    // The 16 spare bytes put real memory behind the 16385-byte row, so only the huge count exceeds
    // these vectors.
    std::vector<UCHAR> source(16400, 0xAB), sink(16400, 0);
    struct Row
    {
        const char* what;
        LONG_PTR offset; // from the buffer start
        ULONG bytes;
        bool copies;
    };
    // A copy is allowed when offset plus bytes is at most 16384: 16383 + 1 fits, 16383 + 2 does
    // not. In the last row 16 + 0xFFFFFFF0 wraps to 0 in 32 bits, so a bounds check on that sum
    // would wrongly pass.
    const Row rows[] = {
        {"whole buffer", 0, 16384, true},        {"last byte", 16383, 1, true},
        {"empty at the end", 16384, 0, true},    {"one byte before", -1, 1, false},
        {"one past the end", 16383, 2, false},   {"whole buffer plus one", 0, 16385, false},
        {"start past the end", 16385, 0, false}, {"huge count", 16, 0xFFFFFFF0u, false},
    };
    for (const Row& r : rows)
    {
        // CopyTo checks the destination inside the buffer.
        std::memset(base, 0, 16384);
        PUCHAR at = base + r.offset;
        if (r.bytes <= source.size())
        {
            m_dma->CopyTo(at, source.data(), r.bytes);
            // The offset is tested before base is read, so rows outside the buffer never index it.
            // For 16383 with 2 bytes the last byte must stay 0: the copy is refused whole, not
            // shortened.
            bool copied = r.bytes && r.offset >= 0 && r.offset < 16384 && base[r.offset] == 0xAB;
            EXPECT_EQ(copied, r.copies && r.bytes > 0) << r.what;
        }
        else
            m_dma->CopyTo(at, source.data(), r.bytes); // must not touch memory
        // CopyFrom checks the source inside the buffer.
        std::memset(base, 0xCD, 16384);
        std::fill(sink.begin(), sink.end(), 0);
        if (r.copies && r.bytes)
        {
            m_dma->CopyFrom(sink.data(), at, r.bytes);
            EXPECT_EQ(sink[0], 0xCD) << r.what;
            EXPECT_EQ(sink[r.bytes - 1], 0xCD) << r.what;
        }
        else if (r.bytes <= sink.size())
        {
            m_dma->CopyFrom(sink.data(), at, r.bytes);
            EXPECT_EQ(sink[0], 0) << r.what;
        }
        else
            m_dma->CopyFrom(sink.data(), at, r.bytes);
    }
    // Null pointers copy nothing.
    m_dma->CopyTo(base, nullptr, 4);
    m_dma->CopyTo(nullptr, source.data(), 4);
    m_dma->CopyFrom(nullptr, base, 4);
    m_dma->CopyFrom(sink.data(), nullptr, 4);
}

TEST_F(DmaBufferTest, QueryInterface)
{
    IDmaChannel* channel = nullptr;
    ASSERT_EQ(m_dma->QueryInterface(IID_IDmaChannel, (PVOID*)&channel), STATUS_SUCCESS);
    EXPECT_EQ(channel, static_cast<IDmaChannel*>(m_dma));
    channel->Release();
    // Starting from a non-null value proves that the failed query itself clears the pointer.
    PVOID other = (PVOID)1;
    EXPECT_EQ(m_dma->QueryInterface(IID_IServiceSink, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
}

} // namespace
