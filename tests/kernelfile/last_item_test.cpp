// A recorder closed while the last work item of its file is finishing: the file is freed as soon as the
// close may go on, and the work routine must not touch it after that. The probe holds the work routine where
// it has let go of the file while the recorder closes and frees it; AddressSanitizer sees any later touch.
#include "../wavefile/wavefile_fixture.h"

#include "FeatureObjects.h"

#include <cstring>
#include <filesystem>
#include <vector>

namespace
{

KEVENT g_InProbe;
KEVENT g_Freed;
bool g_bArmed = false;

} // namespace

void KernelFileWorkDone()
{
    if (!g_bArmed)
        return;
    g_bArmed = false;
    KeSetEvent(&g_InProbe, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&g_Freed, Executive, KernelMode, FALSE, nullptr);
}

namespace
{

class LastItemTest : public WaveFileFixture
{
};

TEST_F(LastItemTest, TheRecorderClosedUnderItsLastWorkItemFreesTheFileAfterTheItemLetGo)
{
    std::filesystem::create_directories(Host(u"\\??\\C:\\rec"));
    KeInitializeEvent(&g_InProbe, NotificationEvent, FALSE);
    KeInitializeEvent(&g_Freed, NotificationEvent, FALSE);
    CVoiceRecorder r(nullptr, m_Device, 0);
    VOICE_RECORDER_BLOCK b{};
    b.Command = 1;
    b.Recorder = 0;
    const std::u16string path = u"\\??\\C:\\rec\\last.wav";
    std::memcpy(b.Path, path.c_str(), (path.size() + 1) * 2);
    b.SampleRate = 48000;
    b.Channels = 2;
    ASSERT_EQ(r.Init(&b, sizeof b), STATUS_SUCCESS);

    // One whole buffer of the stream, as the timer DPC hands it over: its write is queued.
    std::vector<uint8_t> audio(24000, 0x5A);
    g_bArmed = true;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_EQ(r.Process(audio.data(), ULONG(audio.size())), STATUS_SUCCESS);
    KeLowerIrql(old);

    // The item has written the buffer and let go; the recorder closes (Finish, Close, delete) right then.
    KeWaitForSingleObject(&g_InProbe, Executive, KernelMode, FALSE, nullptr);
    b.Command = 0;
    EXPECT_EQ(r.Init(&b, sizeof b), STATUS_SUCCESS);
    KeSetEvent(&g_Freed, IO_NO_INCREMENT, FALSE);
    KsimRunPending();

    const std::vector<uint8_t> file = ReadHost(Host(path.c_str()));
    ASSERT_EQ(file.size(), 68u + audio.size() + 44u);
    EXPECT_EQ(U32(file, 64), audio.size());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), file.begin() + 68));
}

} // namespace
