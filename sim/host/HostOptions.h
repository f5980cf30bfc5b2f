// The host program's options and the steps it runs around the adapter's start.
//
// Each feature of the host program lives in its own file and hooks itself in with a table of options and,
// when it does something with the started adapter, a step:
//
//     namespace {
//     std::string g_recordPath;
//     int OnRecord(hvhost::HostSettings& s, const char* arg)
//     {
//         g_recordPath = arg;
//         s.otherAction = true; // no default playback unless --input is given
//         return hvhost::kExitOk;
//     }
//     int RunRecord(hvhost::HostRun& run) { ...; return hvhost::kExitOk; }
//     const hvhost::HostOption kOptions[] = {
//         {"--record", "FILE", "after the start, record from the handset into FILE", OnRecord},
//     };
//     hvhost::HostOptionTable g_options(kOptions, 300);
//     hvhost::HostStep g_step("record", hvhost::HostStep::kAfterStart, 300, RunRecord);
//     }
//
// Options appear in --help by table order (lower first), steps run by their order (lower first).
#pragma once

#include "Play.h"

#include <ntddk.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hvsim
{
class SimHandset;
class SimUsbBus;
} // namespace hvsim

namespace hvhost
{

// The host program's exit status, as --help tells it.
enum HostExit : int
{
    kExitOk = 0,
    kExitRefused = 1,    // the driver refused the handset or a stream
    kExitUsage = 2,      // bad usage or a bad input file
    kExitIncomplete = 3, // what was played did not reach the handset whole
};
// An option handler's answer for "done, exit 0 now" (--help, --list).
constexpr int kExitDone = -1;

// What the options chose. A feature keeps its own choices in its own file.
struct HostSettings
{
    std::string handset;      // simulated handset profile
    std::string settingsFile; // "none" for no settings file
    long maxRequests = 60;    // bus requests shown (-1 all)
    bool quiet = false;       // only the result line
    bool play = true;         // play playOptions.input through a render stream
    bool inputChosen = false; // --input was given
    bool otherAction = false; // an option asked for something else after the start
    uint32_t speakerCode = 0; // 0: what the settings say
    PlayOptions playOptions;

    // Whether the default playback runs: not after --no-play, nor when another action was asked for and
    // no --input was given.
    bool PlaysInput() const { return play && (inputChosen || !otherAction); }
};

// One option. The handler gets the argument (nullptr for a switch) and returns kExitOk, kExitDone, or
// an exit status after printing why to standard error.
struct HostOption
{
    const char* name;     // "--record"
    const char* argument; // "FILE", or nullptr for a switch
    const char* help;     // '\n' starts a continuation line
    int (*handler)(HostSettings& settings, const char* argument);
};

// Adds a table of options to the host program (an object at namespace scope).
class HostOptionTable
{
  public:
    template <size_t N>
    HostOptionTable(const HostOption (&options)[N], int order) : HostOptionTable(options, N, order)
    {
    }
    HostOptionTable(const HostOption* options, size_t count, int order);
};

// The adapter the steps work on.
struct HostRun
{
    PDEVICE_OBJECT fdo; // after AddDevice; started in kAfterStart steps
    hvsim::SimHandset& handset;
    hvsim::SimUsbBus& bus;
    const HostSettings& settings;
};

// A step that runs with the adapter: kBeforeStart after AddDevice and before the start (e.g. to write a
// registry value the driver reads at its start), kAfterStart once the adapter started. Steps run by
// order; one returning nonzero ends the steps and becomes the exit status. kBeforeRemoval steps run
// whenever the adapter started, also after a failed step, just before its removal: they close what an
// earlier step left open (their result is ignored).
class HostStep
{
  public:
    enum Phase
    {
        kBeforeStart,
        kAfterStart,
        kBeforeRemoval
    };
    HostStep(const char* name, Phase phase, int order, int (*run)(HostRun& run));
};

// Parses the command line into settings. Returns kExitOk to go on, kExitDone, or an exit status.
int ParseHostOptions(int argc, char** argv, HostSettings* settings);
// The options block of --help.
std::string HostOptionsHelp();
// Runs the steps of a phase; returns the first nonzero status, else kExitOk.
int RunHostSteps(HostStep::Phase phase, HostRun& run);

// The comma-separated pieces of an option's argument, empty ones included (one for an empty text).
std::vector<std::string> SplitAtCommas(const std::string& text);
// A whole decimal number from low to high, unsigned and with nothing after it.
bool ParseUnsigned(const char* text, unsigned long low, unsigned long high, unsigned long* value);
// One to `most` comma-separated whole numbers, the n-th from low[n] to high[n], into values[0...]; the
// values not given keep theirs.
bool ParseUnsignedList(const std::string& text, size_t most, const unsigned long* low,
                       const unsigned long* high, unsigned long* values);
// An option's milliseconds, 1 to 3600000: kExitOk, or kExitUsage after saying so on standard error.
int ParseMilliseconds(const char* option, const char* arg, unsigned long* ms);

} // namespace hvhost
