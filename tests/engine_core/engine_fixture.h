// The engine made on a test host, over a fresh deterministic kernel; teardown checks that nothing stays.
#pragma once

#include <gtest/gtest.h>

#include <ksim.h>

#include "EngineObject.h"
#include "SoundEngine.h"
#include "engine_doubles.h"

// Creates a real engine on CTestHost for each test and renders by calling its pass at
// DISPATCH_LEVEL. Tests count the blocks through the host's latest output, and read engine state
// through m_pImpl. TearDown releases the engine first and only then looks for live outputs, pool
// blocks and kernel violations.
class EngineTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        ASSERT_EQ(CreateSoundEngine(&m_pEngine, &m_Host, nullptr), S_OK);
        m_pImpl = static_cast<CSoundEngine*>(m_pEngine);
        m_pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    }

    void TearDown() override
    {
        // A test that releases the engine itself sets the pointer to null.
        if (m_pEngine)
        {
            // A count above zero means the test kept a reference.
            EXPECT_EQ(m_pEngine->Release(), 0u);
        }
        EXPECT_EQ(m_Host.m_LiveOutputs.load(), 0);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u) << KsimPoolReportText();
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    }

    // The host's tick runs the pass at DISPATCH_LEVEL.
    void Pass()
    {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        m_pEngine->Process();
        KeLowerIrql(oldIrql);
    }

    ULONG TransfersOfOnePass()
    {
        CTestOutput* pOutput = m_Host.m_pOutput;
        ULONG ulBefore = pOutput ? pOutput->m_ulTransfers : 0;
        Pass();
        // Fetched again because the host's pointer names the latest output, which may be null
        // before the first open.
        pOutput = m_Host.m_pOutput;
        return pOutput ? pOutput->m_ulTransfers - ulBefore : 0;
    }

    CTestHost m_Host;
    ISoundEngine* m_pEngine = nullptr;
    CSoundEngine* m_pImpl = nullptr;
};
