// hvphone-host: runs the driver against a simulated handset and tells what happened.
//
// It loads the driver into the kernel and port class stand-ins, attaches a simulated handset of the chosen
// chip class on a simulated USB port, starts the adapter as the system's PnP manager would, prints what
// the device offered, what the driver asked of it and which chip class it chose, and removes the adapter
// again.

#include "Adapter.h"
#include "AdapterExtension.h"
#include "HostNodes.h"
#include "HostPlayback.h"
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

const char kDefaultSettings[] = HV_HOST_DEFAULT_SETTINGS;
const char kDefaultWav[] = HV_HOST_DEFAULT_WAV;

// Puts the settings file where the driver looks for it ("\\SystemRoot\\hvphone.ini" in the sandbox).
bool InstallSettingsFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    char host[1024];
    if (!KsimSandboxPath(u"\\SystemRoot\\hvphone.ini", host, sizeof host))
        return false;
    std::string dir(host);
    dir = dir.substr(0, dir.find_last_of('/'));
    for (size_t pos = 1; pos <= dir.size(); ++pos)
        if (pos == dir.size() || dir[pos] == '/')
            mkdir(dir.substr(0, pos).c_str(), 0755);
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return bool(out);
}

void PrintHelp()
{
    std::printf(
        "Usage: hvphone-host [options]\n"
        "\n"
        "Runs the HVPHONE driver on this machine's kernel and port class stand-ins against a simulated USB\n"
        "handset: loads the driver, plugs in the handset, starts the adapter and reports what happened.\n"
        "\n"
        "Options:\n"
        "  --handset NAME   the simulated handset (default: %s); see --list\n"
        "  --settings FILE  the settings file the driver finds in the Windows folder (default: the bundled\n"
        "                   %s); \"none\" starts without one\n"
        "  --chip CLASS     the first simulated handset of that chip class (see --list)\n"
        "  --input FILE     the WAV file to play through a render stream (default: the bundled\n"
        "                   %s)\n"
        "  --no-play        only start the adapter and report\n"
        "  --output FILE    where what the handset received goes, as a WAV file (default: hvphone-out.wav)\n"
        "  --speakers CFG   speaker configuration: headphones, mono, stereo, quad, surround, 5.1, 7.1 or a\n"
        "                   speaker code (default: what the settings say, stereo)\n"
        "  --realtime       play at the wall clock's pace (default: as fast as the virtual clock runs)\n"
        "  --no-progress    no progress line\n"
        "  --list           list the simulated handsets and the chip class each one should get\n"
        "  --requests N     show at most N bus requests (default 60; 0 shows none, -1 all)\n"
        "  --play MS        after the start, stream the engine's output for MS milliseconds of device time\n"
        "                   and report what the handset received\n"
        "  --wav FILE       with --play: write what the handset received as a WAV file\n"
        "  --nodes          after the start, list the chip's control nodes\n"
        "  --set NODE=VALUE after the start, set a control node (by name, e.g. MasterVol, or id) and show "
        "the\n"
        "                   requests the device received: dB for volumes (-inf mutes), a number for the\n"
        "                   others (MasterMute=1); may be repeated. With --nodes or --set nothing plays\n"
        "                   unless --input or --play is given\n"
        "  --quiet          only the result line\n"
        "  --help           this text\n"
        "\n"
        "Exit status: 0 when the adapter started (and the file played), 1 when the driver refused the\n"
        "handset or the stream, 2 on bad usage or a bad input file, 3 when the --play stretch did not reach\n"
        "the handset whole.\n",
        hvsim::DefaultHandsetProfileName().c_str(), kDefaultSettings, kDefaultWav);
}

void PrintList()
{
    std::printf("Simulated handsets (the first is the default):\n");
    for (const std::string& name : hvsim::HandsetProfileNames())
    {
        auto p = hvsim::MakeHandsetProfile(name);
        std::printf("  %-18s %-15s %s\n", name.c_str(),
                    p->expectedClass.empty() ? "(refused)" : p->expectedClass.c_str(),
                    p->description.c_str());
    }
}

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

std::vector<uint8_t> Unhex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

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
    char path[] = "/tmp/hvphone-host-registry-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    std::string out;
    if (NT_SUCCESS(KsimRegSaveToFile(path)))
    {
        std::ifstream in(path);
        std::string line, key;
        bool inSettings = false;
        while (std::getline(in, line))
        {
            std::istringstream ls(line);
            std::string kind, a, type, data;
            ls >> kind >> a;
            if (kind == "K")
            {
                key = Narrow(Unhex(a));
                size_t at = key.find("\\Settings");
                inSettings = at != std::string::npos;
                if (inSettings)
                    key = key.substr(at + 1);
            }
            else if (kind == "V" && inSettings)
            {
                ls >> type >> data;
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
    std::remove(path);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    std::string handsetName = hvsim::DefaultHandsetProfileName();
    std::string settingsFile = kDefaultSettings;
    long maxRequests = 60;
    bool quiet = false;
    unsigned long playMs = 0;
    std::string wavPath;
    bool play = true;
    uint32_t speakerCode = 0;
    bool listNodes = false, explicitPlay = false;
    std::vector<hvhost::NodeSetting> nodeSettings;
    hvhost::PlayOptions playOptions;
    playOptions.input = kDefaultWav;
    playOptions.output = "hvphone-out.wav";
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (a == "--help" || a == "-h")
        {
            PrintHelp();
            return 0;
        }
        if (a == "--list")
        {
            PrintList();
            return 0;
        }
        if (a == "--quiet")
            quiet = true;
        else if (a == "--nodes")
            listNodes = true;
        else if (a == "--set" && i + 1 < argc)
        {
            hvhost::NodeSetting setting;
            if (!hvhost::ParseNodeSetting(argv[++i], &setting))
            {
                std::fprintf(stderr, "hvphone-host: --set needs NODE=VALUE, not \"%s\"\n", argv[i]);
                return 2;
            }
            nodeSettings.push_back(setting);
        }
        else if (a == "--play" && i + 1 < argc)
        {
            std::string v = argv[++i];
            char* end = nullptr;
            playMs = std::strtoul(v.c_str(), &end, 10);
            if (!end || *end || v.empty() || playMs == 0 || playMs > 3600000)
            {
                std::fprintf(stderr, "hvphone-host: --play needs milliseconds (1 to 3600000), not \"%s\"\n",
                             v.c_str());
                return 2;
            }
        }
        else if (a == "--wav" && i + 1 < argc)
            wavPath = argv[++i];
        else if (a == "--no-play")
            play = false;
        else if (a == "--realtime")
            playOptions.realTime = true;
        else if (a == "--no-progress")
            playOptions.progress = false;
        else if ((a == "--input" || a == "--output" || a == "--speakers" || a == "--chip") && i + 1 < argc)
        {
            std::string v = argv[++i];
            if (a == "--input")
                playOptions.input = v, play = true, explicitPlay = true;
            else if (a == "--output")
                playOptions.output = v;
            else if (a == "--speakers")
            {
                speakerCode = hvhost::SpeakerCodeByName(v);
                if (!speakerCode)
                {
                    std::fprintf(stderr, "hvphone-host: unknown speaker configuration \"%s\" (see --help)\n",
                                 v.c_str());
                    return 2;
                }
            }
            else
            {
                std::string found;
                for (const std::string& n : hvsim::HandsetProfileNames())
                    if (found.empty() && hvsim::MakeHandsetProfile(n)->expectedClass == v)
                        found = n;
                if (found.empty())
                {
                    std::fprintf(stderr,
                                 "hvphone-host: no simulated handset of chip class \"%s\" (see --list)\n",
                                 v.c_str());
                    return 2;
                }
                handsetName = found;
            }
        }
        else if ((a == "--handset" || a == "--requests" || a == "--settings") && i + 1 < argc)
        {
            std::string v = argv[++i];
            if (a == "--handset")
                handsetName = v;
            else if (a == "--settings")
                settingsFile = v;
            else
            {
                char* end = nullptr;
                maxRequests = std::strtol(v.c_str(), &end, 10);
                if (!end || *end || v.empty())
                {
                    std::fprintf(stderr, "hvphone-host: --requests needs a number, not \"%s\"\n", v.c_str());
                    return 2;
                }
            }
        }
        else
        {
            std::fprintf(stderr, "hvphone-host: unknown option \"%s\" (see --help)\n", a.c_str());
            return 2;
        }
    }
    if ((listNodes || !nodeSettings.empty()) && !explicitPlay && !playMs)
        play = false;
    if (play && !playMs)
    {
        // A file the render pin cannot take is refused before the driver loads.
        hvhost::WavData wav;
        std::string error;
        if (!hvhost::ReadWav(playOptions.input, &wav, &error))
        {
            std::fprintf(stderr, "hvphone-host: %s\n", error.c_str());
            return 2;
        }
    }
    auto profile = hvsim::MakeHandsetProfile(handsetName);
    if (!profile)
    {
        std::fprintf(stderr, "hvphone-host: no simulated handset \"%s\"; these exist:\n",
                     handsetName.c_str());
        for (const std::string& n : hvsim::HandsetProfileNames())
            std::fprintf(stderr, "  %s\n", n.c_str());
        return 2;
    }

    KsimReset(KsimDeterministic);
    pcsim::Reset();
    hvsim::SimHandset handset(*profile);
    if (settingsFile != "none" && !InstallSettingsFile(settingsFile))
    {
        std::fprintf(stderr, "hvphone-host: cannot read the settings file \"%s\"\n", settingsFile.c_str());
        return 2;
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
    NTSTATUS status = pcsim::LoadDriver(DriverEntry, &driver);
    if (!NT_SUCCESS(status))
    {
        std::printf("The driver did not load: status %08x\n", unsigned(status));
        return 1;
    }
    const std::u16string hardwareId = hvsim::HandsetHardwareId();
    const std::string ascii(hardwareId.begin(), hardwareId.end());
    PDEVICE_OBJECT pdo = pcsim::CreatePhysicalDevice(hardwareId.c_str());
    int exitCode = 1;
    {
        hvsim::SimUsbBus bus(handset, pdo);
        PDEVICE_OBJECT fdo = nullptr;
        status = pcsim::AddDevice(driver, pdo, &fdo);
        if (NT_SUCCESS(status) && speakerCode)
        {
            // The main miniport restores the speaker configuration from this value at its start.
            ULONG code = speakerCode;
            AccessSetting(fdo, SETTING_WRITE, &code, sizeof(code), u"SpeakerConfig");
        }
        if (NT_SUCCESS(status))
            status = pcsim::StartDevice(fdo);

        if (!quiet)
        {
#ifdef HV_HOST_MINIPORT_PLACEHOLDER
            std::printf("(This build has no main miniport yet: the host gave the adapter an empty one.)\n");
#endif
            std::printf("Plugged in as %s; the adapter's start sent these requests:\n", ascii.c_str());
            size_t shown = maxRequests < 0 ? SIZE_MAX : size_t(maxRequests);
            if (shown)
                PrintIndented(bus.LogText(shown), "");
            std::printf("\nWhat the driver said:\n");
            std::string said = KsimDebugText();
            PrintIndented(said.empty() ? "(nothing)" : said, "  ");
        }

        USB_CHIP_CLASS chip = USB_CHIP_NONE;
        if (NT_SUCCESS(status) && fdo)
        {
            IAdapterCommon* common = GetAdapterExtension(fdo)->m_pAdapterCommon;
            IHalUsb* hal = nullptr;
            if (common && NT_SUCCESS(common->QueryInterface(IID_IHalUsb, (PVOID*)&hal)))
            {
                chip = hal->GetChipClass();
                hal->Release();
            }
        }
        if (!quiet)
        {
            std::string settings = SettingsValues();
            if (settingsFile != "none")
                std::printf("\nSettings file: %s\n", settingsFile.c_str());
            std::printf("\nRegistry settings after the start:\n");
            PrintIndented(settings.empty() ? "(none)" : settings, "  ");
            std::printf("\n");
        }
        if (NT_SUCCESS(status))
        {
            std::printf("Adapter started: chip class %s (configuration %zu bytes, %u interfaces).\n",
                        UsbChipClassName(chip), profile->configuration.size(), profile->configuration[4]);
            exitCode = 0;
            if (listNodes && fdo)
                hvhost::PrintNodes(fdo);
            if (!nodeSettings.empty() && fdo)
                exitCode = hvhost::ApplyNodeSettings(fdo, bus, nodeSettings);
            if (exitCode != 0)
                ;
            else if (playMs && fdo)
            {
                if (RunEnginePlayback(fdo, handset, unsigned(playMs), wavPath) != 0)
                    exitCode = 3;
            }
            else if (play)
            {
#ifdef HV_HOST_MINIPORT_PLACEHOLDER
                std::printf("Nothing played: this build has no main miniport (use --no-play).\n");
                exitCode = 1;
#else
                exitCode = hvhost::PlayThroughDriver(fdo, handset, playOptions, nullptr);
#endif
            }
        }
        else
            std::printf("Adapter not started: the driver refused the handset (status %08x).\n",
                        unsigned(status));

        if (fdo)
            pcsim::RemoveDevice(fdo);
    }
    pcsim::DeletePhysicalDevice(pdo);
    pcsim::UnloadDriver(driver);
    return exitCode;
}
