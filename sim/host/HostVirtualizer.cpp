// The host program's virtualisers: --virtualizer renders the mix to two channels for headphones or two
// speakers, either with the filter-table file's long filters (headphones, speakers) or with the built-in
// short filters (headphones-3d, speakers-3d). The filter-table file is installed before the adapter
// starts (the engine reads it once when it is created); the switches are set after the start, before
// anything plays.
#include "HostEngine.h"

#include "EngineFeatures.h"
#include "FilterTableWriter.h"
#include "Settings.h"

#include <ksim.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

// Two option-driven steps share g_choice: the handlers fill it while the command line is read,
// InstallTables acts on it before the adapter starts, and ApplyVirtualizer acts on it afterwards.
// The first step settles the speaker code and puts the filter-table file in place. The second
// fetches the engine interface that belongs to the chosen mode and switches it on. With no mode
// chosen the second step does nothing, while the first still installs a table that was named
// explicitly.
enum class Mode
{
    None,
    Headphones,   // stereo virtualiser, headphone rooms
    Speakers,     // stereo virtualiser, virtual speaker modes
    Headphones3d, // speaker virtualiser, binaural
    Speakers3d,   // speaker virtualiser, crosstalk-cancelled
};

// Written by the option handlers and read by both steps. The defaults mean "not given", so each
// step can tell an explicit choice from a missing one.
struct VirtualizerChoices
{
    Mode mode = Mode::None;
    // Room 0 is a valid choice, so the unset state needs a value outside 0 to 255.
    long room = -1;    // -1: 1 for headphones, 5 for speakers
    std::string table; // empty: the designed tables; "none": no file
    // Tells a table named by the user from the designed default. It also makes InstallTables write
    // the file when no mode is set.
    bool tableChosen = false;
    uint32_t userSpeakers = 0;
} g_choice;

// The one list behind both the option's names and the speaker codes. A new mode needs a row here,
// a case in ApplyVirtualizer and a mention in the error text of OnVirtualizer.
const struct
{
    const char* name;
    Mode mode;
    uint32_t speakers; // the speaker code the mode needs
} kModes[] = {{"headphones", Mode::Headphones, 1},
              {"speakers", Mode::Speakers, 4},
              {"headphones-3d", Mode::Headphones3d, 1},
              {"speakers-3d", Mode::Speakers3d, 4}};

// Looks the mode up in kModes. None has no row and gives 0, but InstallTables asks only for a real
// mode.
uint32_t SpeakersOf(Mode m)
{
    for (const auto& k : kModes)
        if (k.mode == m)
            return k.speakers;
    return 0;
}

int OnVirtualizer(hvhost::HostSettings&, const char* arg)
{
    // The match is exact and case-sensitive. An unknown name leaves g_choice as it was, and a
    // repeated option replaces the earlier mode.
    for (const auto& k : kModes)
        if (std::strcmp(arg, k.name) == 0)
        {
            g_choice.mode = k.mode;
            return hvhost::kExitOk;
        }
    std::fprintf(stderr,
                 "hvphone-host: --virtualizer takes headphones, speakers, headphones-3d or speakers-3d, not "
                 "\"%s\"\n",
                 arg);
    return hvhost::kExitUsage;
}

int OnRoom(hvhost::HostSettings&, const char* arg)
{
    char* end = nullptr;
    // The end pointer exposes trailing text: "5x" stops at the x and is refused, as is an empty
    // argument. A number too large for long saturates and then fails the 255 limit.
    long v = std::strtol(arg, &end, 10);
    if (!*arg || *end || v < 0 || v > 255)
    {
        std::fprintf(stderr, "hvphone-host: --virtualizer-room needs a room from 0 to 255, not \"%s\"\n",
                     arg);
        return hvhost::kExitUsage;
    }
    g_choice.room = v;
    return hvhost::kExitOk;
}

int OnTable(hvhost::HostSettings&, const char* arg)
{
    g_choice.table = arg;
    g_choice.tableChosen = true;
    return hvhost::kExitOk;
}

// Before the start: the filter-table file in the sandbox's System folder, and the speaker configuration
// the mode needs unless --speakers chose one.
int InstallTables(hvhost::HostRun& run)
{
    // A table given without a mode still goes on to be installed; only when both are missing is
    // there nothing to do.
    if (g_choice.mode == Mode::None && !g_choice.tableChosen)
        return hvhost::kExitOk;
    if (g_choice.mode != Mode::None)
    {
        uint32_t wanted = SpeakersOf(g_choice.mode);
        // Zero means that no --speakers was given. Any other value is checked against the mode and
        // never overwritten.
        uint32_t chosen = run.settings.speakerCode;
        // Two speakers with a subwoofer render like stereo (and 3d like headphones' binaural).
        bool fits = !chosen || chosen == wanted || (wanted == 4 && (chosen == 2 || chosen == 20)) ||
                    (g_choice.mode == Mode::Headphones3d && chosen == 20);
        // Example: speakers wants code 4, so a chosen 4, 2 or 20 passes and a chosen 1 ends with
        // the usage error.
        if (!fits)
        {
            std::fprintf(stderr,
                         "hvphone-host: --virtualizer renders two channels: use it with --speakers %s\n",
                         wanted == 1 ? "headphones" : "stereo");
            return hvhost::kExitUsage;
        }
        // With no code chosen, the one the mode needs is stored as SpeakerConfig: 1 for the
        // headphone modes, 4 for the speaker modes.
        if (!chosen)
        {
            ULONG code = wanted;
            AccessSetting(run.fdo, SETTING_WRITE, &code, sizeof(code), u"SpeakerConfig");
        }
    }
    // Tested after the speaker setting, so "none" skips only the file and the mode still gets its
    // speaker code.
    if (g_choice.table == "none")
        return hvhost::kExitOk;
    char path[1024];
    if (!KsimSandboxPath(u"\\SystemRoot\\System\\HviFltr.dll", path, sizeof(path)))
        return hvhost::kExitRefused;
    std::string dir(path);
    // Cuts the file name off at the last slash, so ".../System/HviFltr.dll" leaves ".../System",
    // the folder that must exist before the file can be written.
    dir = dir.substr(0, dir.rfind('/'));
    std::system(("mkdir -p '" + dir + "'").c_str());
    std::vector<uint8_t> bytes;
    if (g_choice.tableChosen)
    {
        // Opened in binary mode and copied byte for byte; the content is not examined here, only
        // whether the file opens.
        std::ifstream in(g_choice.table, std::ios::binary);
        if (!in)
        {
            std::fprintf(stderr, "hvphone-host: cannot read the filter table \"%s\"\n",
                         g_choice.table.c_str());
            return hvhost::kExitUsage;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    else
    {
        // Without --filter-table the designed blocks are encoded in memory, so no input file is
        // needed.
        bytes = filtertable::EncodeFile(filtertable::DesignedBlocks());
    }
    if (!filtertable::WriteFile(path, bytes))
        return hvhost::kExitRefused;
    return hvhost::kExitOk;
}

// Turns on one engine feature for the mode. Success needs the interface to be there and each call
// on it to succeed; otherwise the step returns kExitRefused.
int ApplyVirtualizer(hvhost::HostRun& run)
{
    if (g_choice.mode == Mode::None)
        return hvhost::kExitOk;
    KFLOATING_SAVE save;
    // The kernel requires floating-point state to be saved before such code runs there, and
    // restored by the same thread. No case below may return early, or the restore after the switch
    // would be skipped.
    if (!NT_SUCCESS(KeSaveFloatingPointState(&save)))
        return hvhost::kExitRefused;
    // Stays false when the engine does not hand out the interface, so a missing feature is
    // reported as a refusal.
    bool ok = false;
    const char* what = "";
    // An explicit room wins, including 0. Otherwise headphones takes 1 and the rest take 5; the 3d
    // modes compute a value but neither use nor print it.
    ULONG room = ULONG(g_choice.room >= 0 ? g_choice.room : g_choice.mode == Mode::Headphones ? 1 : 5);
    switch (g_choice.mode)
    {
    case Mode::Headphones:
        if (IHeadphoneVirtualizer* p = hvhost::EngineFeature<IHeadphoneVirtualizer>(
                hvhost::EngineOf(run.fdo), IID_IHeadphoneVirtualizer))
        {
            // The room is set before the switch, and a refused room stops the chain, so the
            // virtualiser is not enabled with a room the user did not ask for.
            ok = SUCCEEDED(p->SetRoom(room)) && SUCCEEDED(p->SetEnable(1));
            // Gives back the reference on the interface, whether or not the calls succeeded.
            p->Release();
        }
        what = "headphone virtualiser (filter tables)";
        break;
    case Mode::Speakers:
        if (IVirtualSpeaker* p =
                hvhost::EngineFeature<IVirtualSpeaker>(hvhost::EngineOf(run.fdo), IID_IVirtualSpeaker))
        {
            // Same order as for headphones, but here the room number is passed as the speaker
            // mode.
            ok = SUCCEEDED(p->SetMode(room)) && SUCCEEDED(p->SetEnable(1));
            p->Release();
        }
        what = "virtual speakers (filter tables)";
        break;
    case Mode::Headphones3d:
    case Mode::Speakers3d:
        if (ISpeakerGeometry* p =
                hvhost::EngineFeature<ISpeakerGeometry>(hvhost::EngineOf(run.fdo), IID_ISpeakerGeometry))
        {
            // Both 3d modes make the same call. What separates them is the speaker code, settled
            // before the start.
            ok = SUCCEEDED(p->SetGeometryEnable(1));
            p->Release();
        }
        what = g_choice.mode == Mode::Headphones3d ? "speaker virtualiser (headphones)"
                                                   : "speaker virtualiser (two speakers)";
        break;
    case Mode::None:
        break;
    }
    KeRestoreFloatingPointState(&save);
    // Quiet mode hides only the success line; a refusal is always printed.
    if (!run.settings.quiet || !ok)
    {
        if (g_choice.mode == Mode::Headphones || g_choice.mode == Mode::Speakers)
            std::printf("Virtualizer: %s, room %lu%s\n", what, static_cast<unsigned long>(room),
                        ok ? "" : " (the engine refused it)");
        else
            std::printf("Virtualizer: %s%s\n", what, ok ? "" : " (the engine refused it)");
    }
    return ok ? hvhost::kExitOk : hvhost::kExitRefused;
}

const hvhost::HostOption kOptions[] = {
    {"--virtualizer", "MODE",
     "render the mix to two channels: headphones or speakers (long filters from the\n"
     "filter-table file), headphones-3d or speakers-3d (built-in short filters; the\n"
     "speakers modes cancel the crosstalk between two speakers); sets --speakers\n"
     "headphones or stereo unless it is given",
     OnVirtualizer},
    {"--virtualizer-room", "N",
     "the filter table's room for headphones or speakers (default 1 for headphones,\n"
     "5 for speakers; the designed tables: headphone rooms 1-3, speaker rooms 5-6,\n"
     "matrix-only 0 and 4, dry binaural 7)",
     OnRoom},
    {"--filter-table", "FILE",
     "install FILE as the filter-table file before the start (default: the designed\n"
     "tables of tools/filtertable; \"none\" for no file: the engine runs without a\n"
     "stereo virtualiser)",
     OnTable},
};
hvhost::HostOptionTable g_options(kOptions, 360);
// InstallTables has to run before the start and ApplyVirtualizer after it, because the second
// needs a running engine to ask for its interfaces.
hvhost::HostStep g_installStep("filter-table", hvhost::HostStep::kBeforeStart, 10, InstallTables);
hvhost::HostStep g_applyStep("virtualizer", hvhost::HostStep::kAfterStart, 160, ApplyVirtualizer);

} // namespace
