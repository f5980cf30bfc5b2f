// The host program's --voice: the voice changer's stored settings written before the start, so the
// driver's voice changer restores them and the effect runs on the microphone from the first capture on
// (--record hears it).
#include "HostOptions.h"
#include "SettingNames.h"
#include "Settings.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

struct VoiceName
{
    const char* name;
    long preset; // -1: the echo mode
    const char* what;
};

// The five preset rows of the voice effect, named by their key shift.
const VoiceName kVoices[] = {
    {"echo", -1, "microphone echo at the given level (echo:DB, default 0 dB)"},
    {"dry", 0, "preset 0: no echo, no key shift (the microphone at 7/8)"},
    {"down6", 1, "preset 1: 6 semitones down, echo at 0 dB"},
    {"up10", 2, "preset 2: 10 semitones up, echo at +5 dB"},
    {"down3", 3, "preset 3: 3 semitones down, echo at 0 dB"},
    {"up5", 4, "preset 4: 5 semitones up, echo at 0 dB"},
};

const VoiceName* g_voice = nullptr;
long g_echoDb = 0;

std::string Names()
{
    std::string s;
    for (const VoiceName& v : kVoices)
        s += std::string(s.empty() ? "" : ", ") + v.name;
    return s;
}

int OnVoice(hvhost::HostSettings&, const char* arg)
{
    std::string text(arg ? arg : "");
    std::string name = text.substr(0, text.find(':'));
    for (const VoiceName& v : kVoices)
        if (name == v.name)
            g_voice = &v;
    bool ok = g_voice != nullptr;
    if (ok && text.size() > name.size())
    {
        const std::string level = text.substr(name.size() + 1);
        char* end = nullptr;
        g_echoDb = std::strtol(level.c_str(), &end, 10);
        ok = g_voice->preset < 0 && !level.empty() && end && !*end && g_echoDb >= -100 && g_echoDb <= 23;
    }
    if (!ok)
    {
        std::fprintf(stderr,
                     "hvphone-host: --voice needs one of %s (echo:DB with DB from -100 to 23), not \"%s\"\n",
                     Names().c_str(), text.c_str());
        return hvhost::kExitUsage;
    }
    return hvhost::kExitOk;
}

void Write(hvhost::HostRun& run, PCWSTR name, ULONG value)
{
    AccessSetting(run.fdo, SETTING_WRITE, &value, sizeof(value), name);
}

int WriteVoiceSettings(hvhost::HostRun& run)
{
    if (!g_voice)
        return hvhost::kExitOk;
    const bool preset = g_voice->preset >= 0;
    // The voice presets need the device's voice-changer support; the echo works without it.
    Write(run, SETTING_TARVEL_SUPPORT, preset ? 1 : 0);
    Write(run, SETTING_MIC_EFFECT_MODE, preset ? 1 : 0);
    Write(run, SETTING_TARVEL_MODE, preset ? ULONG(g_voice->preset) : 0);
    Write(run, SETTING_MIC_ECHO_GAIN, ULONG(LONG(g_echoDb) * 65536));
    Write(run, SETTING_ENABLE_TARVEL, preset ? 1 : 0);
    Write(run, SETTING_ENABLE_MIC_ECHO, preset ? 0 : 1);
    Write(run, SETTING_ENABLE_MIC_EFFECT, 1);
    if (!run.settings.quiet)
    {
        if (preset)
            std::printf("Voice: \"%s\", %s.\n", g_voice->name, g_voice->what);
        else
            std::printf("Voice: \"echo\", microphone echo at %ld dB.\n", g_echoDb);
    }
    return hvhost::kExitOk;
}

const hvhost::HostOption kOptions[] = {
    {"--voice", "NAME",
     "the voice changer on the microphone (hear it with --record): echo[:DB] (the\n"
     "microphone echo, default 0 dB) or a voice preset: dry (7/8 of the microphone),\n"
     "down6 (-6 semitones), up10 (+10 semitones, echo +5 dB), down3 (-3), up5 (+5);\n"
     "the presets add the echo at 0 dB",
     OnVoice},
};
hvhost::HostOptionTable g_options(kOptions, 305);
hvhost::HostStep g_step("voice", hvhost::HostStep::kBeforeStart, 305, WriteVoiceSettings);

} // namespace
