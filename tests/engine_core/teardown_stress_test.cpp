// Teardown and rebuilds while the processing pass runs on another thread (free-running kernel).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <ksim.h>

#include "../support/engine_pass_thread.h"
#include "EngineObject.h"
#include "SoundEngine.h"
#include "engine_doubles.h"

namespace
{

TEST(EngineStress, TeardownWhileAPassRuns)
{
    KsimReset(KsimFreeRunning);
    CTestHost host;
    // The outputs keep playing, so every pass renders a few blocks.
    host.m_bAutoDrain = true;
    ISoundEngine* pEngine = nullptr;
    ASSERT_EQ(CreateSoundEngine(&pEngine, &host, nullptr), S_OK);
    CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    ASSERT_EQ(pEngine->Start(48000, 4), S_OK);

    EnginePassThread passes(pEngine);

    // Rebuilds of every kind: speaker changes, rate changes, stop and start, a rebuild with the
    // listener environment.
    const ULONG aulCodes[] = {4, 7, 6, 3, 1};
    const ULONG aulRates[] = {48000, 96000, 44100, 192000};
    for (ULONG i = 0; i < 60; i++)
    {
        ULONG ulStart = passes.Count();
        switch (i % 4)
        {
        case 0:
            EXPECT_EQ(pEngine->SetSpeakerConfig(aulCodes[i % 5]), S_OK);
            break;
        case 1:
            EXPECT_EQ(pEngine->SetDeviceRate(aulCodes[(i + 1) % 5], aulRates[i % 4]), S_OK);
            break;
        case 2:
            pEngine->Stop();
            EXPECT_EQ(pEngine->Start(aulRates[(i / 4) % 4], aulCodes[i % 5]), S_OK);
            break;
        default:
            EXPECT_EQ(pImpl->RebuildOnce(), S_OK);
            break;
        }
        // Let the pass run over the new graph for a while.
        passes.WaitUntil(ulStart + 20);
    }
    passes.Stop();
    EXPECT_GT(passes.Count(), 1000u);
    EXPECT_EQ(pEngine->Release(), 0u);
    EXPECT_EQ(host.m_LiveOutputs.load(), 0);
    EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u) << KsimPoolReportText();
    EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    // Back to one thread: the free-running kernel's timer thread ends.
    KsimReset(KsimDeterministic);
}

} // namespace
