// The level controls, the meter and the position reader run beside Process on another processor: each shared
// word is read and written whole (the ThreadSanitizer build runs this).
#include "converter_run.h"

#include <atomic>
#include <thread>

namespace
{
using StressCaptureStages = CaptureDspTest;

TEST_F(StressCaptureStages, LevelsMeterAndPositionBesideProcess)
{
    IProcessingNode* pVolume = NewVolumeStage(16);
    CConverterRun run(48000, 16, 44100, 16, 4096);
    std::atomic<bool> bDone{false};
    std::thread controls([&] {
        ULONG ulIterations = 0;
        while (!bDone.load() || ulIterations < 100)
        {
            LONG l = -LONG(ulIterations % 40) * 65536;
            pVolume->SetParam(&l, &l, (ulIterations & 1) ? 16 : 24); // 24 is ignored
            ULONG ulPeak = 0;
            pVolume->GetParam(&ulPeak, sizeof(ulPeak));
            EXPECT_EQ(ulPeak >> 16, ulPeak & 0xFFFF);
            const ULONG ulOffset =
                ULONG(ReadNoFence(reinterpret_cast<volatile LONG*>(&run.m_Ring.m_Ring.ulWriteOffset)));
            EXPECT_LT(ulOffset, 4096u);
            EXPECT_EQ(ulOffset % 4, 0u);
            ulIterations++;
        }
    });
    std::vector<SHORT> block(2 * 96);
    for (int b = 0; b < 3000; b++)
    {
        for (size_t i = 0; i < block.size(); i++)
            block[i] = SHORT((b * 37 + int(i) * 11) % 20000 - 10000);
        pVolume->Process(block.data(), 96);
        run.m_pNode->Process(block.data(), 96);
    }
    bDone = true;
    controls.join();
    // The last level set is applied to a new block.
    LONG l = 0;
    pVolume->SetParam(&l, &l, 16);
    SHORT as[2] = {1000, -1000};
    pVolume->Process(as, 1);
    EXPECT_EQ(as[0], 1000);
    EXPECT_EQ(as[1], -1000);
}
} // namespace
