// The host program's --recorder: records what the handset plays (voice recorder 0) or its microphone mixed
// with what plays (recorder 2) into a WAV file, as a control program does: the recorder is switched on in
// the registry before the start, and opened and closed with the recorder's property block from a user
// process, whose access to the path counts. The driver writes the file in the simulated file system; it is
// copied to the asked path when the recorder closes.
#include "HostOptions.h"
#include "Record.h"

#include "AdapterExtension.h"
#include "FeatureObjects.h"
#include "MainMiniportObject.h"
#include "Settings.h"

#include <ksim.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

// The option handlers store the request in globals, and four steps carry it out: one sets the
// registry switch, one opens the recorder, one queries, closes and copies the file, and one closes
// whatever is still open at removal. Every request to the driver goes through Send, which fills a
// complete block from those globals. g_index picks the registry setting, the recorder object and
// whether a capture stream is needed. g_open is true only between a successful open and the close,
// and so decides whether the later steps have work.
const char16_t kKernelPath[] = u"\\??\\C:\\hvphone-recorder.wav";

// Destination on the host. Empty means no recording was asked for, and SwitchOn and Start then do
// nothing.
std::string g_path;
ULONG g_index = 0; // 0 the playback mix, 2 the microphone (mixed with the playback)
ULONG g_rate = 48000, g_channels = 2;
// Used only when no input is played.
unsigned long g_ms = 3000;
bool g_open = false;
// Keeps the capture path running for the microphone source. Close is also called on paths where it
// was never opened.
hvhost::CaptureSession g_capture;

int OnRecorder(hvhost::HostSettings&, const char* arg)
{
    g_path = arg;
    return hvhost::kExitOk;
}

int OnSource(hvhost::HostSettings&, const char* arg)
{
    if (!std::strcmp(arg, "play"))
        g_index = 0;
    else if (!std::strcmp(arg, "mic"))
        g_index = 2;
    else
    {
        std::fprintf(stderr, "hvphone-host: --recorder-source is play or mic, not \"%s\"\n", arg);
        return hvhost::kExitUsage;
    }
    return hvhost::kExitOk;
}

int OnFormat(hvhost::HostSettings&, const char* arg)
{
    // Rate and channels; the driver checks them.
    static const unsigned long kLow[2] = {0, 0}, kHigh[2] = {ULONG_MAX, ULONG_MAX};
    // The channel count starts at 2 for an argument that gives only the rate, such as "8000".
    unsigned long v[2] = {0, 2};
    if (!hvhost::ParseUnsignedList(arg, 2, kLow, kHigh, v))
    {
        std::fprintf(stderr, "hvphone-host: --recorder-format needs RATE[,CHANNELS], not \"%s\"\n", arg);
        return hvhost::kExitUsage;
    }
    g_rate = ULONG(v[0]);
    g_channels = ULONG(v[1]);
    return hvhost::kExitOk;
}

int OnMs(hvhost::HostSettings&, const char* arg)
{
    return hvhost::ParseMilliseconds("--recorder-ms", arg, &g_ms);
}

// Finds the recorder object that g_index selects. Null when the miniport or that recorder is
// missing; Send turns this into STATUS_INVALID_PARAMETER.
IProcessingNode* Recorder(PDEVICE_OBJECT fdo)
{
    CMainMiniport* miniport = static_cast<CMainMiniport*>(GetAdapterExtension(fdo)->m_apMiniportPrivate[0]);
    return miniport ? miniport->m_apVoiceRecorder[g_index] : nullptr;
}

// The recorder's property block, sent from a control program's process.
NTSTATUS Send(PDEVICE_OBJECT fdo, ULONG command, VOICE_RECORDER_BLOCK* answer = nullptr)
{
    IProcessingNode* node = Recorder(fdo);
    if (!node)
        return STATUS_INVALID_PARAMETER;
    // Zeroed first, so fields not set below do not carry stack contents to the driver.
    VOICE_RECORDER_BLOCK b{};
    b.Command = command;
    b.Recorder = g_index;
    // sizeof counts bytes and includes the terminating zero, so the path arrives complete.
    std::memcpy(b.Path, kKernelPath, sizeof kKernelPath);
    b.SampleRate = g_rate;
    b.Channels = g_channels;
    PEPROCESS process = KsimCreateUserProcess();
    // The request must run while attached, since the driver judges the path by the current
    // process. Detaching comes before the delete, so the thread never stays attached to a process
    // that is gone.
    KsimAttachProcess(process);
    // The query reads through GetParam, which writes its answer into the same block; the other
    // commands go to Init.
    const NTSTATUS status = command == 2 ? node->GetParam(&b, sizeof b) : node->Init(&b, sizeof b);
    KsimAttachProcess(nullptr);
    KsimDeleteUserProcess(process);
    if (answer)
        *answer = b;
    return status;
}

int SwitchOn(hvhost::HostRun& run)
{
    if (g_path.empty())
        return hvhost::kExitOk;
    ULONG on = 1;
    // Each source has its own switch: recorder 0 uses VmRecord, recorder 2 uses VmMixture.
    AccessSetting(run.fdo, SETTING_WRITE, &on, sizeof on, g_index == 0 ? u"VmRecord" : u"VmMixture");
    return hvhost::kExitOk;
}

int Start(hvhost::HostRun& run)
{
    if (g_path.empty())
        return hvhost::kExitOk;
    // The microphone reaches the recorder while the capture path runs; --record may run it already.
    if (g_index == 2 && NT_SUCCESS(g_capture.Open(run.fdo, {48000, 2, 16})))
        g_capture.Run();
    const NTSTATUS status = Send(run.fdo, 1);
    if (!NT_SUCCESS(status))
    {
        std::printf(
            "Voice recorder: the driver refused to record %u Hz, %u channels (status %08x); the recorders "
            "take 48000 or 8000 Hz, 1 or 2 channels.\n",
            unsigned(g_rate), unsigned(g_channels), unsigned(status));
        // Stops the capture started above, because g_open stays false and Finish will return
        // before its own Close.
        g_capture.Close();
        return hvhost::kExitRefused;
    }
    g_open = true;
    return hvhost::kExitOk;
}

int Finish(hvhost::HostRun& run)
{
    // Also covers a start that was refused, not just a missing --recorder.
    if (!g_open)
        return hvhost::kExitOk;
    if (!run.settings.PlaysInput())
    {
        // Time advances in 1 ms slices, so the capture session is polled between them; the default
        // makes 3000 rounds.
        for (unsigned long ms = 0; ms < g_ms; ms++)
        {
            KsimRunFor(KSIM_MS(1));
            g_capture.Poll();
        }
    }
    VOICE_RECORDER_BLOCK answer{};
    // The length has to be asked for before the close below.
    Send(run.fdo, 2, &answer);
    ULONG ms = 0;
    // The answer to the query comes back in the first bytes of the Path field, over the path that
    // was sent. The value 0xFFFFFFFF stands for a file error instead of a length.
    std::memcpy(&ms, answer.Path, sizeof ms);
    // Closed before the copy, so the driver has finished with the file when it is read.
    Send(run.fdo, 0);
    g_open = false;
    g_capture.Close();
    char host[1024];
    std::error_code ec;
    // The kernel path is translated to its place in the sandbox first. The error code overload
    // makes a failed copy return false instead of throwing, and an existing destination is
    // replaced.
    if (!KsimSandboxPath(kKernelPath, host, sizeof host) ||
        !std::filesystem::copy_file(host, g_path, std::filesystem::copy_options::overwrite_existing, ec))
    {
        std::printf("Voice recorder: cannot write \"%s\"\n", g_path.c_str());
        return hvhost::kExitUsage;
    }
    std::printf("Voice recorder %u (%s): %s written, %u Hz, %u channel%s; the driver counted %lu ms%s.\n",
                unsigned(g_index),
                g_index == 0 ? "what the handset plays" : "the microphone with the playback", g_path.c_str(),
                unsigned(g_rate), unsigned(g_channels), g_channels == 1 ? "" : "s",
                ms == 0xFFFFFFFF ? 0ul : (unsigned long)ms, ms == 0xFFFFFFFF ? " before a file error" : "");
    // After a file error the partial recording has still been copied, and the exit code marks it
    // as incomplete.
    return ms == 0xFFFFFFFF ? hvhost::kExitIncomplete : hvhost::kExitOk;
}

const hvhost::HostOption kOptions[] = {
    {"--recorder", "FILE",
     "record through a voice recorder into FILE (a WAV file with its LIST/ICOP chunk): what\n"
     "the handset plays, or its microphone (--recorder-source); opened and closed as a\n"
     "control program does with the recorder's property block",
     OnRecorder},
    {"--recorder-source", "SRC",
     "play (the default: recorder 0, the played mix) or mic (recorder 2: the microphone,\n"
     "mixed with what plays)",
     OnSource},
    {"--recorder-format", "RATE[,CH]", "the recording's format: 48000 or 8000 Hz, 1 or 2 channels (48000,2)",
     OnFormat},
    {"--recorder-ms", "MS", "how long --recorder records when nothing plays (default 3000)", OnMs},
};
hvhost::HostOptionTable g_options(kOptions, 310);
hvhost::HostStep g_switchStep("recorder-switch", hvhost::HostStep::kBeforeStart, 310, SwitchOn);
// Start must come before Finish, as Finish relies on g_open; the numbers 420 and 590 keep that
// order.
hvhost::HostStep g_startStep("recorder", hvhost::HostStep::kAfterStart, 420, Start);
hvhost::HostStep g_finishStep("recorder-finish", hvhost::HostStep::kAfterStart, 590, Finish);
// Covers a run that ends without Finish. The recorder is closed but nothing is copied; after a
// normal Finish g_open is false and no second close is sent.
hvhost::HostStep g_closeStep("recorder-close", hvhost::HostStep::kBeforeRemoval, 590,
                             [](hvhost::HostRun& run) -> int {
                                 if (g_open)
                                     Send(run.fdo, 0);
                                 g_open = false;
                                 g_capture.Close();
                                 return hvhost::kExitOk;
                             });

} // namespace
