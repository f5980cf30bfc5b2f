// The host program's shared-ring recording: --ring-record takes the microphone through the driver's shared
// capture ring, as a user-mode program of its own would, instead of the capture pin; with --input while the
// file plays, else for --ring-ms.
#include "HostOptions.h"
#include "Record.h"
#include "SharedRing.h"

#include "hvsim/UsbBus.h"

#include <ksim.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// The two options store a path and a duration, and the steps turn them into one recording whose
// reader and file live in these globals. StartRing opens the ring, then the file, and joins them
// with a sink, so that Poll moves bytes from the driver into the file. FinishRing runs the clock
// itself when nothing plays, closes both and judges the length. An empty path means the option was
// not given, and StartRing then opens nothing.
std::string g_path;
unsigned long g_ms = 3000;
hvhost::SharedRingReader g_reader;
hvhost::RecordFile g_file;

int OnRingRecord(hvhost::HostSettings& s, const char* arg)
{
    g_path = arg;
    s.otherAction = true;
    // The playback loop lets the reader take the ring after every millisecond it plays.
    std::function<void()> previous = s.playOptions.tick;
    // The earlier tick is captured by value and runs first, so another option that hooked the same
    // callback keeps working.
    s.playOptions.tick = [previous] {
        if (previous)
            previous();
        g_reader.Poll();
    };
    return hvhost::kExitOk;
}

int OnRingMs(hvhost::HostSettings&, const char* arg)
{
    return hvhost::ParseMilliseconds("--ring-ms", arg, &g_ms);
}

int StartRing(hvhost::HostRun& run)
{
    if (g_path.empty())
        return hvhost::kExitOk;
    // The session is opened before the file, so a refused capture slot leaves the file at the path
    // untouched.
    const NTSTATUS status = g_reader.Open(run.fdo);
    if (!NT_SUCCESS(status))
    {
        std::printf("Shared ring: the driver refused the session (status %08x); the ring and the capture pin "
                    "(--record) share one capture slot.\n",
                    unsigned(status));
        g_reader.Close();
        return hvhost::kExitRefused;
    }
    // What the reader takes goes to the file as it arrives: 48000 Hz, 2 channels, 16 bits.
    std::string error;
    if (!g_file.Open(g_path, hvhost::RecordFormat(), &error))
    {
        std::fprintf(stderr, "hvphone-host: --ring-record: %s\n", error.c_str());
        // The session is already open here and is closed so that a run that cannot record does not
        // hold the capture slot.
        g_reader.Close();
        return hvhost::kExitUsage;
    }
    g_reader.SetSink([](const uint8_t* bytes, size_t count) { g_file.Take(bytes, count); });
    return hvhost::kExitOk;
}

int FinishRing(hvhost::HostRun& run)
{
    if (!g_reader.IsOpen())
        return hvhost::kExitOk;
    // With an input file the playback tick has polled the ring already. Without one, this loop
    // advances the simulated clock 1 ms at a time and empties the ring as it fills.
    if (!run.settings.PlaysInput())
        for (unsigned long ms = 0; ms < g_ms; ms++)
        {
            KsimRunFor(KSIM_MS(1));
            g_reader.Poll();
            run.bus.ClearLog(); // as while a file plays
        }
    g_reader.Close();
    const hvhost::RecordReport report = g_file.Report();
    const uint64_t bytes = g_file.Bytes();
    std::string error;
    const bool written = g_file.Close(&error);
    if (!run.settings.quiet)
        std::printf("Shared ring: a user-mode reader took %llu bytes of 48000 Hz 16-bit stereo.\n",
                    (unsigned long long)bytes);
    std::printf("%s %s\n", report.text.c_str(),
                written ? ("Written to " + g_path + ".").c_str() : error.c_str());
    if (!written)
        return hvhost::kExitUsage;
    const double expected = run.settings.PlaysInput() ? 0.0 : double(g_ms) / 1000.0;
    // A tenth of a second may be missing: with the default 3000 ms, 2.9 s of sound is enough. With
    // an input file the expected length is 0, so any length passes.
    return report.seconds + 0.1 >= expected ? hvhost::kExitOk : hvhost::kExitIncomplete;
}

const hvhost::HostOption kOptions[] = {
    {"--ring-record", "FILE",
     "after the start, record the microphone through the shared capture ring (as a user-mode\n"
     "program maps it) into FILE, a 48000 Hz 16-bit stereo WAV; with --input while the file\n"
     "plays, else for --ring-ms; not together with --record",
     OnRingRecord},
    {"--ring-ms", "MS", "how long --ring-record records when nothing plays (default 3000)", OnRingMs},
};
hvhost::HostOptionTable g_options(kOptions, 320);
hvhost::HostStep g_startStep("ring", hvhost::HostStep::kAfterStart, 410, StartRing);
hvhost::HostStep g_finishStep("ring-finish", hvhost::HostStep::kAfterStart, 610, FinishRing);
// The reader's Close may come a second time here, after FinishRing; the file is closed just when
// it is still open.
hvhost::HostStep g_closeStep("ring-close", hvhost::HostStep::kBeforeRemoval, 610,
                             [](hvhost::HostRun&) -> int {
                                 g_reader.Close();
                                 std::string error;
                                 if (g_file.IsOpen())
                                     g_file.Close(&error);
                                 return hvhost::kExitOk;
                             });

} // namespace
