// The callback node: Init and GetParam reach the wrapped function; the other slots are not implemented.
#include "ProcessingNodeBase.h"
#include "Settings.h"

#include <ksim.h>

#include <gtest/gtest.h>

namespace
{

struct Calls
{
    // The values of the latest call only; count covers all calls.
    ULONG op = 0;
    PVOID block = nullptr;
    ULONG size = 0;
    int count = 0;
};

// Returns an error that the node would hardly produce by itself, so a test can tell that the
// status was passed through.
NTSTATUS Record(ULONG op, PVOID block, ULONG size, PVOID context)
{
    auto* c = static_cast<Calls*>(context);
    c->op = op;
    c->block = block;
    c->size = size;
    ++c->count;
    return STATUS_BUFFER_TOO_SMALL;
}

class CallbackNodeTest : public ::testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    // A node that a test forgets to release shows up here as a pool leak.
    void TearDown() override { EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText(); }
};

TEST_F(CallbackNodeTest, InitWritesAndGetParamReadsThroughTheCallback)
{
    Calls calls;
    // The first argument comes back as the callback's context, which is how Record finds calls.
    IProcessingNode* node = CreateCallbackNode(&calls, Record);
    ASSERT_NE(node, nullptr);
    // Left uninitialized, since Record keeps the address and never reads the contents.
    ULONG block[4];
    EXPECT_EQ(node->Init(block, 16), STATUS_BUFFER_TOO_SMALL) << "the callback's status comes back";
    EXPECT_EQ(calls.op, ULONG(SETTING_WRITE));
    EXPECT_EQ(calls.block, block);
    EXPECT_EQ(calls.size, 16u);
    node->GetParam(block, 8);
    EXPECT_EQ(calls.op, ULONG(SETTING_READ));
    EXPECT_EQ(calls.size, 8u);
    LONG l = 0;
    EXPECT_EQ(node->SetParam(&l, &l, 19), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(node->Process(block, 4), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(node->Reset(), STATUS_NOT_IMPLEMENTED);
    // Still two after the three calls above, so the unimplemented slots did not reach the
    // callback.
    EXPECT_EQ(calls.count, 2);
    EXPECT_EQ(KsimPoolOutstandingBlocks(CALLBACK_NODE_TAG), 1u);
    // Creation gave the caller the only reference, so this release brings the count to zero.
    EXPECT_EQ(node->Release(), 0u);
}

TEST_F(CallbackNodeTest, WithoutACallbackInitAndGetParamFail)
{
    // Creation succeeds without a callback; only Init and GetParam fail later.
    IProcessingNode* node = CreateCallbackNode(nullptr, nullptr);
    ASSERT_NE(node, nullptr);
    ULONG block = 0;
    EXPECT_EQ(node->Init(&block, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node->GetParam(&block, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node->SetParam(nullptr, nullptr, 0), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(node->Process(&block, 1), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(node->Reset(), STATUS_NOT_IMPLEMENTED);
    node->Release();
}

TEST_F(CallbackNodeTest, QueryInterfaceAnswersOnlyUnknownAndTheNodeInterface)
{
    IProcessingNode* node = CreateCallbackNode(nullptr, nullptr);
    PVOID p = nullptr;
    EXPECT_EQ(node->QueryInterface(IID_IUnknown, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, node);
    // Each successful query adds a reference, which has to be given back for the final release to
    // reach zero.
    node->Release();
    EXPECT_EQ(node->QueryInterface(IID_IProcessingNode, &p), STATUS_SUCCESS);
    node->Release();
    // A non-null start value shows that a failed query clears the pointer.
    p = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(node->QueryInterface(IID_IAdapterPowerManagement, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(node->Release(), 0u);
    // Out of memory: no node.
    KsimPoolFailTag(CALLBACK_NODE_TAG, TRUE);
    EXPECT_EQ(CreateCallbackNode(nullptr, nullptr), nullptr);
    // Switched off again so that later allocations with this tag succeed.
    KsimPoolFailTag(CALLBACK_NODE_TAG, FALSE);
}

} // namespace
