// hvphone-host: runs the driver against a simulated handset and tells what happened.
//
// It loads the driver into the kernel and port class stand-ins, attaches a simulated handset of the chosen
// chip class on a simulated USB port, starts the adapter as the system's PnP manager would, prints what
// the device offered, what the driver asked of it and which chip class it chose, and removes the adapter
// again.

#include "Adapter.h"
#include "AdapterExtension.h"
#include "HostOptions.h"
#include "IHalUsb.h"
#include "Play.h"
#include "Settings.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Turns the command line into a HostSettings and then takes one simulated device through its life:
// load, add, start, steps, removal, unload. The option handlers store choices, or print something
// and end the run; main acts on the choices once parsing is over. Work around the start is not
// called by name: main hands a HostRun to RunHostSteps at three points, and objects such as
// g_playStep supply functions like PlayInput for them. Settings reach the driver as a file copied
// into the sandbox before it loads, and are shown afterwards from a dump of the registry.
const char kDefaultSettings[] = HV_HOST_DEFAULT_SETTINGS;
const char kDefaultWav[] = HV_HOST_DEFAULT_WAV;

// Puts the settings file where the driver looks for it ("\\SystemRoot\\hvphone.ini" in the sandbox).
bool InstallSettingsFile(const std::string& file)
{
    // The source is opened first, so a missing file fails before any folder is made in the
    // sandbox.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    char host[1024];
    // The driver's NT path has to be turned into a path on this machine before ordinary file calls
    // can use it.
    if (!KsimSandboxPath(u"\\SystemRoot\\hvphone.ini", host, sizeof host))
        return false;
    std::string dir(host);
    // Cuts off the file name, leaving the folder that must exist before the file can be created.
    dir = dir.substr(0, dir.find_last_of('/'));
    // Makes each parent folder in turn: for /a/b/c it makes /a, /a/b and /a/b/c. Starting at 1
    // skips the leading slash, and pos == dir.size() covers the last folder, which has no slash
    // after it. The result of mkdir is ignored because a folder that already exists also reports
    // an error; a real failure shows when the file is written.
    for (size_t pos = 1; pos <= dir.size(); ++pos)
        if (pos == dir.size() || dir[pos] == '/')
            mkdir(dir.substr(0, pos).c_str(), 0755);
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    // Copies the whole file in one go. Inserting a stream buffer that yields no characters sets
    // the fail bit, so an empty settings file also makes the function return false.
    out << in.rdbuf();
    return bool(out);
}

void PrintList()
{
    std::printf("Simulated handsets (the first is the default):\n");
    for (const std::string& name : hvsim::HandsetProfileNames())
    {
        // The class and the description live in the profile, so one is built for each name just to
        // print its line. An empty expectedClass marks a handset that the driver should refuse.
        auto p = hvsim::MakeHandsetProfile(name);
        std::printf("  %-18s %-15s %s\n", name.c_str(),
                    p->expectedClass.empty() ? "(refused)" : p->expectedClass.c_str(),
                    p->description.c_str());
    }
}

// Prints line by line, so that the indent stands before each one. Empty text prints nothing, a
// last line without a newline is still printed, and a newline at the very end adds no blank line,
// because pos then equals the size.
void PrintIndented(const std::string& text, const char* indent)
{
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::printf("%s%s\n", indent, text.substr(pos, end - pos).c_str());
        pos = end + 1;
    }
}

// Takes two hex digits per byte, so "41004200" gives 41 00 42 00. An odd digit at the end is
// dropped, and an empty string gives no bytes.
std::vector<uint8_t> Unhex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Joins byte pairs, low byte first, into UTF-16 units and keeps the ASCII ones: 41 00 becomes "A".
// A zero unit and anything from 0x80 up become "?", so the result stays printable on a plain
// terminal.
std::string Narrow(const std::vector<uint8_t>& utf16)
{
    std::string s;
    for (size_t i = 0; i + 1 < utf16.size(); i += 2)
    {
        unsigned c = utf16[i] | utf16[i + 1] << 8;
        s += c && c < 0x80 ? char(c) : '?';
    }
    return s;
}

// Every value below a "Settings" key of the stand-in's registry, one "key: name = value" line each.
std::string SettingsValues()
{
    // mkstemp replaces the six X characters in place, so path must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/hvphone-host-registry-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    // mkstemp also opens the file, but the registry dump is written by path, so the descriptor is
    // closed at once.
    close(fd);
    std::string out;
    if (NT_SUCCESS(KsimRegSaveToFile(path)))
    {
        std::ifstream in(path);
        std::string line, key;
        // Carries over from one line to the next: a K line names a key, and the V lines after it
        // belong to that key until the next K line.
        bool inSettings = false;
        while (std::getline(in, line))
        {
            std::istringstream ls(line);
            std::string kind, a, type, data;
            ls >> kind >> a;
            if (kind == "K")
            {
                key = Narrow(Unhex(a));
                // Keeps the part of the key from "Settings" on, so a key ending in \Settings\Mixer
                // is shown as Settings\Mixer. Values of keys without that part are skipped.
                size_t at = key.find("\\Settings");
                inSettings = at != std::string::npos;
                if (inSettings)
                    key = key.substr(at + 1);
            }
            else if (kind == "V" && inSettings)
            {
                ls >> type >> data;
                // Names and data are both hex in the dump, the type is decimal. The type decides
                // below whether the bytes are shown as text, as a number or as a hex dump.
                std::vector<uint8_t> bytes = Unhex(data);
                std::string name = Narrow(Unhex(a));
                std::string value;
                unsigned t = unsigned(std::strtoul(type.c_str(), nullptr, 10));
                if (t == REG_SZ)
                    value = "\"" + Narrow(bytes) + "\"";
                else if ((t == REG_DWORD || t == REG_BINARY) && bytes.size() == 4)
                    value =
                        std::to_string(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | unsigned(bytes[3]) << 24);
                else
                {
                    // Exactly room for two hex digits, the space and the terminator.
                    char b[4];
                    for (uint8_t x : bytes)
                    {
                        std::snprintf(b, sizeof b, "%02x ", x);
                        value += b;
                    }
                }
                out += key + ": " + (name.empty() ? "(default)" : name) + " = " + value + "\n";
            }
        }
    }
    // Removed whether or not the dump worked, since mkstemp has created the file in either case.
    std::remove(path);
    return out;
}

void PrintHelp()
{
    std::string options = hvhost::HostOptionsHelp();
    const std::pair<std::string, std::string> defaults[] = {
        {"{handset}", hvsim::DefaultHandsetProfileName()},
        {"{settings}", kDefaultSettings},
        {"{wav}", kDefaultWav},
    };
    // Fills in the placeholders that the option tables use in their help texts. The search goes on
    // at the place of the replacement, so a default must not contain its own placeholder, or the
    // loop would not end.
    for (const auto& d : defaults)
        for (size_t at = options.find(d.first); at != std::string::npos; at = options.find(d.first, at))
            options.replace(at, d.first.size(), d.second);
    std::printf(
        "Usage: hvphone-host [options]\n"
        "\n"
        "Runs the HVPHONE driver on this machine's kernel and port class stand-ins against a simulated USB\n"
        "handset: loads the driver, plugs in the handset, starts the adapter and reports what happened.\n"
        "\n"
        "Options:\n"
        "%s"
        "\n"
        "Exit status: 0 when the adapter started and everything asked for ran, 1 when the driver refused\n"
        "the handset or a stream, 2 on bad usage or a bad input file, 3 when what was played did not\n"
        "reach the handset whole (a gap in a --play stretch, or only silence from a file with sound).\n",
        options.c_str());
}

using hvhost::HostSettings;
using hvhost::kExitDone;
using hvhost::kExitOk;
using hvhost::kExitUsage;

// kExitDone ends the run early without being an error: main turns it into exit status 0 before
// anything is loaded.
int OnHelp(HostSettings&, const char*)
{
    PrintHelp();
    return kExitDone;
}

int OnList(HostSettings&, const char*)
{
    PrintList();
    return kExitDone;
}

int OnHandset(HostSettings& s, const char* arg)
{
    s.handset = arg;
    return kExitOk;
}

// Takes the first profile, in the order of --list, whose expected class matches exactly, case
// included. It fills the same field as --handset, so whichever of the two is handled last wins.
int OnChip(HostSettings& s, const char* arg)
{
    for (const std::string& n : hvsim::HandsetProfileNames())
        if (hvsim::MakeHandsetProfile(n)->expectedClass == arg)
        {
            s.handset = n;
            return kExitOk;
        }
    std::fprintf(stderr, "hvphone-host: no simulated handset of chip class \"%s\" (see --list)\n", arg);
    return kExitUsage;
}

int OnSettings(HostSettings& s, const char* arg)
{
    s.settingsFile = arg;
    return kExitOk;
}

int OnRequests(HostSettings& s, const char* arg)
{
    char* end = nullptr;
    s.maxRequests = std::strtol(arg, &end, 10);
    // Refuses text after the number, as in "12x", and an empty argument, for which strtol stops at
    // the terminator and would pass as 0. Negative numbers are let through, because main takes
    // them as no limit.
    if (!end || *end || !*arg)
    {
        std::fprintf(stderr, "hvphone-host: --requests needs a number, not \"%s\"\n", arg);
        return kExitUsage;
    }
    return kExitOk;
}

// The input path is never empty, as main puts the bundled file there, so inputChosen is what tells
// a file the user asked for from the default.
int OnInput(HostSettings& s, const char* arg)
{
    s.playOptions.input = arg;
    s.play = true;
    s.inputChosen = true;
    return kExitOk;
}

int OnOutput(HostSettings& s, const char* arg)
{
    s.playOptions.output = arg;
    return kExitOk;
}

int OnNoPlay(HostSettings& s, const char*)
{
    s.play = false;
    return kExitOk;
}

int OnRealtime(HostSettings& s, const char*)
{
    s.playOptions.realTime = true;
    return kExitOk;
}

// main clears the same flag for --quiet and when standard error is not a terminal, so progress
// stays on only if none of the three applies.
int OnNoProgress(HostSettings& s, const char*)
{
    s.playOptions.progress = false;
    return kExitOk;
}

int OnQuiet(HostSettings& s, const char*)
{
    s.quiet = true;
    return kExitOk;
}

// A null second field marks an option without an argument. The words in braces are replaced by
// PrintHelp; a new placeholder needs an entry in its list of defaults too.
const hvhost::HostOption kHandsetOptions[] = {
    {"--handset", "NAME", "the simulated handset (default: {handset}); see --list", OnHandset},
    {"--chip", "CLASS", "the first simulated handset of that chip class (see --list)", OnChip},
    {"--list", nullptr, "list the simulated handsets and the chip class each one should get", OnList},
    {"--settings", "FILE",
     "the settings file the driver finds in the Windows folder (default: the bundled\n"
     "{settings}); \"none\" starts without one",
     OnSettings},
    {"--requests", "N", "show at most N bus requests (default 60; 0 shows none, -1 all)", OnRequests},
};
hvhost::HostOptionTable g_handsetOptions(kHandsetOptions, 0);

const hvhost::HostOption kPlayOptions[] = {
    {"--input", "FILE",
     "the WAV file to play through a render stream (default: the bundled\n"
     "{wav})",
     OnInput},
    {"--output", "FILE", "where what the handset received goes, as a WAV file (default: hvphone-out.wav)",
     OnOutput},
    {"--no-play", nullptr, "only start the adapter and report", OnNoPlay},
    {"--realtime", nullptr, "play at the wall clock's pace (default: as fast as the virtual clock runs)",
     OnRealtime},
    {"--no-progress", nullptr, "no progress line (it is shown only when standard error is a terminal)",
     OnNoProgress},
};
hvhost::HostOptionTable g_playOptions(kPlayOptions, 100);

const hvhost::HostOption kGeneralOptions[] = {
    {"--quiet", nullptr, "only the result line (and error messages)", OnQuiet},
    {"--help", nullptr, "this text", OnHelp},
};
hvhost::HostOptionTable g_generalOptions(kGeneralOptions, 1000);

// Returns kExitOk when there is nothing to play, so a run that only starts the adapter still ends
// with success. Otherwise the result of playing becomes the result of the step.
int PlayInput(hvhost::HostRun& run)
{
    if (!run.settings.PlaysInput())
        return kExitOk;
    // Works on a copy, so the tick function added below stays out of the run's settings.
    hvhost::PlayOptions opt = run.settings.playOptions;
    opt.quiet = run.settings.quiet;
    // While the file plays the bus records a request per isochronous transfer; nothing reads them here, and
    // kept they would grow with the file's length.
    std::function<void()> previous = opt.tick;
    hvsim::SimUsbBus* bus = &run.bus;
    // The earlier tick runs first, so it can still read the requests before they are cleared. The
    // function holds a plain pointer to the bus and must not be kept longer than the run.
    opt.tick = [previous, bus] {
        if (previous)
            previous();
        bus->ClearLog();
    };
    return hvhost::PlayThroughDriver(run.fdo, run.handset, opt, nullptr);
}
hvhost::HostStep g_playStep("play", hvhost::HostStep::kAfterStart, 500, PlayInput);

} // namespace

int main(int argc, char** argv)
{
    HostSettings settings;
    // The defaults go in before parsing, so that an option simply overwrites them.
    settings.handset = hvsim::DefaultHandsetProfileName();
    settings.settingsFile = kDefaultSettings;
    settings.playOptions.input = kDefaultWav;
    settings.playOptions.output = "hvphone-out.wav";
    int rc = hvhost::ParseHostOptions(argc, argv, &settings);
    if (rc == kExitDone)
        return kExitOk;
    if (rc != kExitOk)
        return rc;
    const bool quiet = settings.quiet;
    // Done after parsing, so it also overrides what the options left in place.
    if (quiet || !isatty(2))
        settings.playOptions.progress = false;
    if (settings.PlaysInput())
    {
        // A file the render pin cannot take is refused before the driver loads.
        hvhost::WavReader reader;
        std::string error;
        if (!reader.Open(settings.playOptions.input, &error))
        {
            std::fprintf(stderr, "hvphone-host: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    // Null for an unknown name. --chip stores names taken from the list, so this mainly catches a
    // mistyped --handset.
    auto profile = hvsim::MakeHandsetProfile(settings.handset);
    if (!profile)
    {
        std::fprintf(stderr, "hvphone-host: no simulated handset \"%s\"; these exist:\n",
                     settings.handset.c_str());
        for (const std::string& n : hvsim::HandsetProfileNames())
            std::fprintf(stderr, "  %s\n", n.c_str());
        return kExitUsage;
    }

    KsimReset(KsimDeterministic);
    pcsim::Reset();
    hvsim::SimHandset handset(*profile);
    // The file must be in place before LoadDriver, since the driver looks for it by itself. The
    // word "none" is compared literally; a file of that name has to be given with a path, such as
    // ./none.
    if (settings.settingsFile != "none" && !InstallSettingsFile(settings.settingsFile))
    {
        std::fprintf(stderr, "hvphone-host: cannot read the settings file \"%s\"\n",
                     settings.settingsFile.c_str());
        return kExitUsage;
    }

    if (!quiet)
    {
        std::printf("Handset \"%s\": %s\n\n", profile->name.c_str(), profile->description.c_str());
        std::printf("Descriptors the handset offers:\n");
        PrintIndented(hvsim::DescribeDescriptors(profile->deviceDescriptor), "  ");
        PrintIndented(hvsim::DescribeDescriptors(profile->configuration), "  ");
        std::printf("\n");
    }

    PDRIVER_OBJECT driver = nullptr;
    // A driver that does not load counts as a refusal, and the message appears even with --quiet.
    NTSTATUS status = pcsim::LoadDriver(DriverEntry, &driver);
    if (!NT_SUCCESS(status))
    {
        std::printf("The driver did not load: status %08x\n", unsigned(status));
        return hvhost::kExitRefused;
    }
    const std::u16string hardwareId = hvsim::HandsetHardwareId();
    // Copies each UTF-16 unit into one char, which holds for an ASCII hardware id.
    const std::string ascii(hardwareId.begin(), hardwareId.end());
    PDEVICE_OBJECT pdo = pcsim::CreatePhysicalDevice(hardwareId.c_str());
    // Starts as refused, so the path on which the adapter does not start needs no assignment of
    // its own.
    int exitCode = hvhost::kExitRefused;
    {
        // The bus is built on pdo and must go first: the inner block ends its life before
        // DeletePhysicalDevice is called.
        hvsim::SimUsbBus bus(handset, pdo);
        PDEVICE_OBJECT fdo = nullptr;
        hvhost::HostRun run{nullptr, handset, bus, settings};
        status = pcsim::AddDevice(driver, pdo, &fdo);
        // AddDevice creates the device object, so the run is built with a null pointer and gets
        // the real one here, before the first step uses it.
        run.fdo = fdo;
        // A step that fails before the start keeps the adapter from being started. status then
        // still holds the success of AddDevice, which is why stepResult is tested first further
        // down.
        int stepResult = kExitOk;
        if (NT_SUCCESS(status))
            stepResult = hvhost::RunHostSteps(hvhost::HostStep::kBeforeStart, run);
        if (NT_SUCCESS(status) && stepResult == kExitOk)
            status = pcsim::StartDevice(fdo);

        if (!quiet)
        {
            std::printf("Plugged in as %s; the adapter's start sent these requests:\n", ascii.c_str());
            // A negative limit becomes the largest size, which shows the whole log; 0 skips the
            // log altogether.
            size_t shown = settings.maxRequests < 0 ? SIZE_MAX : size_t(settings.maxRequests);
            if (shown)
                PrintIndented(bus.LogText(shown), "");
            std::printf("\nWhat the driver said:\n");
            std::string said = KsimDebugText();
            PrintIndented(said.empty() ? "(nothing)" : said, "  ");
        }

        // Stays at none unless the adapter started and its common object offers IHalUsb.
        USB_CHIP_CLASS chip = USB_CHIP_NONE;
        if (NT_SUCCESS(status) && fdo)
        {
            IAdapterCommon* common = GetAdapterExtension(fdo)->m_pAdapterCommon;
            IHalUsb* hal = nullptr;
            if (common && NT_SUCCESS(common->QueryInterface(IID_IHalUsb, (PVOID*)&hal)))
            {
                chip = hal->GetChipClass();
                // QueryInterface handed out a reference, which has to be given back before the
                // device is removed.
                hal->Release();
            }
        }
        if (!quiet)
        {
            // Read after the start, so values that the driver wrote while starting are included.
            std::string values = SettingsValues();
            if (settings.settingsFile != "none")
                std::printf("\nSettings file: %s\n", settings.settingsFile.c_str());
            std::printf("\nRegistry settings after the start:\n");
            PrintIndented(values.empty() ? "(none)" : values, "  ");
            std::printf("\n");
        }
        // A failed step before the start sets the exit status itself and skips both the success
        // and the refusal message.
        if (stepResult != kExitOk)
            exitCode = stepResult;
        else if (NT_SUCCESS(status) && fdo)
        {
            // With --quiet this is the result line only when nothing else runs after the start.
            if (!quiet || (!settings.PlaysInput() && !settings.otherAction))
                std::printf("Adapter started: chip class %s (configuration %zu bytes, %u interfaces).\n",
                            UsbChipClassName(chip), profile->configuration.size(), profile->configuration[4]);
            // The steps after the start decide the exit status. Those before the removal run even
            // when one of these failed, and their result does not change the status.
            exitCode = hvhost::RunHostSteps(hvhost::HostStep::kAfterStart, run);
            hvhost::RunHostSteps(hvhost::HostStep::kBeforeRemoval, run);
        }
        else
            std::printf("Adapter not started: the driver refused the handset (status %08x).\n",
                        unsigned(status));

        // A device object can exist although the start failed, so removal depends on fdo and not
        // on status.
        if (fdo)
            pcsim::RemoveDevice(fdo);
    }
    // Taken down in the reverse order of creation: the function device, the bus, the physical
    // device and last the driver, whose code must stay loaded while its device is removed.
    pcsim::DeletePhysicalDevice(pdo);
    pcsim::UnloadDriver(driver);
    return exitCode;
}
