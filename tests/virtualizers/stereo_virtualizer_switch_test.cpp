// The stereo virtualiser switched on and off while the processing pass runs on another thread
// (free-running kernel): the pass must never call a virtualiser that is being freed (AddressSanitizer shows
// a call into a freed one). The setting words themselves are plain words the pass reads at its next block;
// on the driver the miniport mutex keeps the setter and the pass apart (the control-plane stress test runs
// under ThreadSanitizer), so this engine-level test is no stress test.
#include <gtest/gtest.h>

#include <ksim.h>

#include <chrono>
#include <string>

#include "../engine_core/engine_doubles.h"
#include "../support/engine_pass_thread.h"
#include "EngineObject.h"
#include "FilterTableWriter.h"
#include "SoundEngine.h"

namespace
{

TEST(StereoVirtualizerSwitch, OnAndOffWhileThePassRuns)
{
    KsimReset(KsimFreeRunning);
    char path[512];
    ASSERT_TRUE(KsimSandboxPath(u"\\SystemRoot\\System\\HviFltr.dll", path, sizeof(path)));
    const std::string file(path);
    std::system(("mkdir -p '" + file.substr(0, file.rfind('/')) + "'").c_str());
    ASSERT_TRUE(filtertable::WriteFile(file, filtertable::EncodeFile(filtertable::DesignedBlocks())));

    CTestHost host;
    host.m_bAutoDrain = true; // the output keeps playing: every pass renders blocks
    ISoundEngine* pEngine = nullptr;
    ASSERT_EQ(CreateSoundEngine(&pEngine, &host, nullptr), S_OK);
    CSoundEngine* pImpl = static_cast<CSoundEngine*>(pEngine);
    ASSERT_NE(pImpl->FilterTables(), nullptr);
    pEngine->Initialize(65, 65, 0, 0, 0xFFFFFFFF, 0, 0, 192000, 192000, 10);
    struct Case
    {
        const char* name;
        ULONG ulSpeakers;
        HRESULT (CSoundEngine::*pfnEnable)(ULONG);
    };
    const Case cases[] = {
        {"virtual speaker, stereo", 4, &CSoundEngine::SetVirtualSpeakerEnable},
        {"headphone virtualiser, headphones", 1, &CSoundEngine::SetHeadphoneEnable},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pEngine->Start(48000, c.ulSpeakers), S_OK);
        EnginePassThread passes(pEngine);
        // Bounded in time as well as in count: the sanitizer builds are slower.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        ULONG ulToggles = 0;
        for (; ulToggles < 2000 && std::chrono::steady_clock::now() < deadline; ulToggles++)
        {
            EXPECT_EQ((pImpl->*c.pfnEnable)(ulToggles % 2 == 0), S_OK);
        }
        (pImpl->*c.pfnEnable)(0);
        passes.Stop();
        EXPECT_GT(passes.Count(), 0u);
        pEngine->Stop();
    }
    EXPECT_EQ(pEngine->Release(), 0u);
    EXPECT_EQ(host.m_LiveOutputs.load(), 0);
    EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
    EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    KsimReset(KsimDeterministic);
}

} // namespace
