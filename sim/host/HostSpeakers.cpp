// The host program's --speakers: the speaker configuration the driver finds at its start, refused with
// the choices that work when the handset has fewer playback channels than the configuration needs.
#include "HostOptions.h"
#include "Settings.h"
#include "hvsim/Handset.h"

#include <cstdio>
#include <string>

namespace
{

// Turns a speaker name or code into the value stored for the driver, after weighing it against
// what the handset can play. OnSpeakers keeps the code and the typed name in globals. Before the
// start, WriteSpeakerConfig looks the code up in the table, compares its channel need with
// PlaybackChannels, and either stores the code or ends the run with a list of alternatives. A code
// of 0 means the option was not given, and the stored setting then stays as it is.
struct SpeakerName
{
    const char* name;
    uint32_t code;
    unsigned channels;
};

const SpeakerName kSpeakers[] = {{"headphones", 1, 2}, {"mono", 2, 1}, {"stereo", 4, 2}, {"quad", 3, 4},
                                 {"surround", 5, 4},   {"5.1", 6, 6},  {"7.1", 7, 8}};

uint32_t g_code = 0;
std::string g_name;

// The most channels a playback alternate setting of the configuration carries.
unsigned PlaybackChannels(const hvsim::ConfigurationInfo& config)
{
    // A clear bit 0x80 means OUT, and 1 in the low two attribute bits means isochronous. The
    // result is 0 when no such endpoint exists.
    unsigned most = 0;
    for (const hvsim::InterfaceInfo& itf : config.interfaces)
        for (const hvsim::EndpointInfo& ep : itf.endpoints)
            if (!(ep.address & 0x80) && (ep.attributes & 3) == 1 && ep.channels > most)
                most = ep.channels;
    return most;
}

int OnSpeakers(hvhost::HostSettings& s, const char* arg)
{
    s.speakerCode = hvhost::SpeakerCodeByName(arg);
    if (!s.speakerCode)
    {
        std::fprintf(stderr, "hvphone-host: unknown speaker configuration \"%s\" (see --help)\n", arg);
        return hvhost::kExitUsage;
    }
    g_code = s.speakerCode;
    g_name = arg;
    return hvhost::kExitOk;
}

int WriteSpeakerConfig(hvhost::HostRun& run)
{
    if (!g_code)
        return hvhost::kExitOk;
    const SpeakerName* wanted = nullptr;
    for (const SpeakerName& n : kSpeakers)
        if (n.code == g_code)
            wanted = &n;
    const unsigned have = PlaybackChannels(run.handset.Configuration());
    // A code outside the table, or a handset without a playback endpoint, skips the check, as
    // there is nothing to compare. For example, 5.1 needs 6 channels, so a handset with 2 is
    // refused and headphones, mono and stereo are offered.
    if (wanted && have && wanted->channels > have)
    {
        std::string fits, bigger;
        for (const SpeakerName& n : kSpeakers)
            if (n.channels <= have)
                fits += std::string(fits.empty() ? "" : ", ") + n.name;
        // Profiles with an empty expectedClass are passed over; the others are measured by the
        // same function as the handset in use, so both counts mean the same.
        for (const std::string& name : hvsim::HandsetProfileNames())
        {
            auto p = hvsim::MakeHandsetProfile(name);
            if (!p->expectedClass.empty() &&
                PlaybackChannels(hvsim::ParseConfiguration(p->configuration)) >= wanted->channels)
                bigger += std::string(bigger.empty() ? "" : ", ") + name;
        }
        std::fprintf(
            stderr,
            "hvphone-host: --speakers %s needs %u playback channels, but handset \"%s\" plays at most %u.\n"
            "  With this handset use one of: %s.\n"
            "  For %s use a handset with %u or more channels (--handset %s).\n",
            g_name.c_str(), wanted->channels, run.handset.Profile().name.c_str(), have, fits.c_str(),
            wanted->name, wanted->channels, bigger.empty() ? "(none)" : bigger.c_str());
        return hvhost::kExitUsage;
    }
    // The main miniport restores the speaker configuration from this value at its start.
    ULONG code = g_code;
    AccessSetting(run.fdo, SETTING_WRITE, &code, sizeof(code), u"SpeakerConfig");
    return hvhost::kExitOk;
}

const hvhost::HostOption kSpeakerOptions[] = {
    {"--speakers", "CFG",
     "speaker configuration: headphones, mono, stereo, quad, surround, 5.1, 7.1 or a\n"
     "speaker code (default: what the settings say, stereo); one that needs more\n"
     "channels than the handset plays is refused",
     OnSpeakers},
};
hvhost::HostOptionTable g_speakerOptions(kSpeakerOptions, 50);
hvhost::HostStep g_speakerStep("speakers", hvhost::HostStep::kBeforeStart, 0, WriteSpeakerConfig);

} // namespace
