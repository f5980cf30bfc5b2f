// The host program's recording: --mic chooses what the simulated handset's microphone plays, --record opens
// the capture pin at the asked format and writes what the client read as a WAV file. With --input the
// recording runs while the file plays.
#include "HostOptions.h"
#include "Record.h"

#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

std::string g_micSource;
std::string g_recordPath;
hvhost::RecordFormat g_format;
unsigned long g_recordMs = 3000;
bool g_quiet = false;
bool g_recording = false;
hvhost::CaptureSession g_session;
hvhost::RecordFile g_file;

int OnMic(hvhost::HostSettings&, const char* arg)
{
    g_micSource = arg;
    return hvhost::kExitOk;
}

int OnRecord(hvhost::HostSettings& s, const char* arg)
{
    g_recordPath = arg;
    s.otherAction = true;
    // The playback loop lets the recording client read after every millisecond it plays.
    s.playOptions.tick = [] { g_session.Poll(); };
    return hvhost::kExitOk;
}

int OnRecordFormat(hvhost::HostSettings&, const char* arg)
{
    // Rate, channels and bits.
    static const unsigned long kLow[3] = {1, 1, 8}, kHigh[3] = {1000000, 8, 32};
    unsigned long v[3] = {0, 2, 16};
    if (!hvhost::ParseUnsignedList(arg, 3, kLow, kHigh, v) || v[2] % 8)
    {
        std::fprintf(stderr, "hvphone-host: --record-format needs RATE[,CHANNELS[,BITS]], not \"%s\"\n", arg);
        return hvhost::kExitUsage;
    }
    g_format.rate = uint32_t(v[0]);
    g_format.channels = uint16_t(v[1]);
    g_format.bits = uint16_t(v[2]);
    return hvhost::kExitOk;
}

int OnRecordMs(hvhost::HostSettings&, const char* arg)
{
    return hvhost::ParseMilliseconds("--record-ms", arg, &g_recordMs);
}

int SetMic(hvhost::HostRun& run)
{
    if (g_micSource.empty())
        return hvhost::kExitOk;
    std::string error;
    if (!hvhost::SetMicrophone(run.handset, g_micSource, &error))
    {
        std::fprintf(stderr, "hvphone-host: --mic: %s\n", error.c_str());
        return hvhost::kExitUsage;
    }
    return hvhost::kExitOk;
}

int StartRecording(hvhost::HostRun& run)
{
    if (g_recordPath.empty())
        return hvhost::kExitOk;
    g_quiet = run.settings.quiet;
    NTSTATUS status = g_session.Open(run.fdo, g_format);
    if (NT_SUCCESS(status))
        status = g_session.Run();
    if (!NT_SUCCESS(status))
    {
        std::printf("Recording: the driver refused a capture stream of %u Hz, %u channels, %u bits (status "
                    "%08x); the capture pin takes 44100 or 48000 Hz, 2 channels, 16 bits.\n",
                    unsigned(g_format.rate), unsigned(g_format.channels), unsigned(g_format.bits),
                    unsigned(status));
        g_session.Close();
        return hvhost::kExitRefused;
    }
    // What the client reads goes to the file as it arrives.
    std::string error;
    if (!g_file.Open(g_recordPath, g_format, &error))
    {
        std::fprintf(stderr, "hvphone-host: --record: %s\n", error.c_str());
        g_session.Close();
        return hvhost::kExitUsage;
    }
    g_session.SetSink([](const uint8_t* bytes, size_t count) { g_file.Take(bytes, count); });
    g_recording = true;
    return hvhost::kExitOk;
}

int FinishRecording(hvhost::HostRun& run)
{
    if (!g_recording)
        return hvhost::kExitOk;
    g_recording = false;
    const bool tty = !g_quiet && isatty(2);
    if (!run.settings.PlaysInput())
    {
        // Nothing played: the recording runs on its own for the asked time. As while a file plays, the bus's
        // record of its requests is dropped as it grows.
        double lastShown = -1.0;
        for (unsigned long ms = 1; ms <= g_recordMs; ms++)
        {
            KsimRunFor(KSIM_MS(1));
            g_session.Poll();
            run.bus.ClearLog();
            const double done = double(ms) / 1000.0;
            if (tty && (done - lastShown >= 0.05 || ms == g_recordMs))
            {
                std::fprintf(stderr, "\rRecording %5.1f / %.1f s", done, double(g_recordMs) / 1000.0);
                lastShown = done;
            }
        }
        if (tty)
            std::fprintf(stderr, "\n");
    }
    g_session.Close();
    const hvhost::RecordReport report = g_file.Report();
    std::string error;
    const uint64_t bytes = g_file.Bytes();
    const bool written = g_file.Close(&error);
    if (!g_quiet)
        std::printf("Recording: microphone %s; the client read %llu bytes.\n",
                    g_micSource.empty() ? "silent" : g_micSource.c_str(), (unsigned long long)bytes);
    std::printf("%s %s\n", report.text.c_str(),
                written ? ("Written to " + g_recordPath + ".").c_str() : error.c_str());
    if (!written)
        return hvhost::kExitUsage;
    // The pipe's first requests take some 50 ms; a recording short of more than that lost data.
    const double expected = run.settings.PlaysInput() ? 0.0 : double(g_recordMs) / 1000.0;
    return report.seconds + 0.1 >= expected ? hvhost::kExitOk : hvhost::kExitIncomplete;
}

const hvhost::HostOption kOptions[] = {
    {"--mic", "SOURCE",
     "what the handset's microphone plays: a WAV file (looped, at the device rate),\n"
     "\"counting\" (left the frame number, right its complement) or \"tone[:HZ]\"",
     OnMic},
    {"--record", "FILE",
     "after the start, record from the capture pin into FILE (a WAV file); with --input\n"
     "while the file plays, else for --record-ms",
     OnRecord},
    {"--record-format", "RATE[,CH[,BITS]]",
     "the client's format for --record: 44100 or 48000 Hz, 2 channels, 16 bits\n"
     "(default 48000,2,16; others are offered to the driver, which refuses them)",
     OnRecordFormat},
    {"--record-ms", "MS", "how long --record records when nothing plays (default 3000)", OnRecordMs},
};
hvhost::HostOptionTable g_options(kOptions, 300);
hvhost::HostStep g_micStep("mic", hvhost::HostStep::kBeforeStart, 300, SetMic);
hvhost::HostStep g_startStep("record", hvhost::HostStep::kAfterStart, 400, StartRecording);
hvhost::HostStep g_finishStep("record-finish", hvhost::HostStep::kAfterStart, 600, FinishRecording);
// A later step that failed leaves the capture pin open: it closes before the removal.
hvhost::HostStep g_closeStep("record-close", hvhost::HostStep::kBeforeRemoval, 600,
                             [](hvhost::HostRun&) -> int {
                                 g_session.Close();
                                 std::string error;
                                 if (g_file.IsOpen())
                                     g_file.Close(&error);
                                 return hvhost::kExitOk;
                             });

} // namespace
