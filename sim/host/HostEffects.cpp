// The output effects from the host program: the equaliser, bass management with
// speaker delays, free speaker placement and dither, set on the driver's engine after the adapter's start
// (before anything plays, so that the output mixer is built with them).
#include "HostEngine.h"

#include "EngineFeatures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// One --speaker-position request: the speaker's index in OnPlace's name table (0 to 7) and its
// place in metres.
struct SpeakerPlace
{
    ULONG speaker;
    float x, y, z;
};

// What the command line asked for. The option handlers fill it in while options are parsed, and
// ApplyEffects reads it once the adapter has started.
struct EffectChoices
{
    bool eq = false;
    double eqGains[10] = {};
    bool bass = false;
    // 0 means no frequency was given, which cannot clash with a real one because OnCorner accepts
    // nothing below 40.
    unsigned corner = 0;
    bool delays = false;
    unsigned delayMs[3] = {};
    std::vector<SpeakerPlace> places;
    bool dither = false;
    bool Any() const { return eq || bass || corner || delays || !places.empty() || dither; }
} g_choices;

// Comma-separated numbers; false unless exactly `count` finite ones.
bool ParseList(const char* arg, double* out, size_t count)
{
    size_t n = 0;
    for (const std::string& item : hvhost::SplitAtCommas(arg ? arg : ""))
    {
        char* stop = nullptr;
        double v = std::strtod(item.c_str(), &stop);
        // The whole item must be a number, so "3dB" and the gap in "1,,2" fail. Testing n == count
        // before the store keeps a surplus number from being written past the end of out.
        if (item.empty() || *stop || !std::isfinite(v) || n == count)
            return false;
        out[n++] = v;
    }
    return n == count;
}

int OnEq(hvhost::HostSettings&, const char* arg)
{
    if (!ParseList(arg, g_choices.eqGains, 10))
    {
        std::fprintf(stderr,
                     "hvphone-host: --eq needs ten band gains in dB separated by commas, not \"%s\"\n", arg);
        return hvhost::kExitUsage;
    }
    // ParseList has already written the gains into g_choices, but eq is switched on only after the
    // ten values pass this range check.
    for (double g : g_choices.eqGains)
        if (g < -96 || g > 24)
        {
            std::fprintf(stderr, "hvphone-host: --eq gains lie between -96 and 24 dB, not %g\n", g);
            return hvhost::kExitUsage;
        }
    g_choices.eq = true;
    return hvhost::kExitOk;
}

int OnBass(hvhost::HostSettings&, const char*)
{
    g_choices.bass = true;
    return hvhost::kExitOk;
}

int OnCorner(hvhost::HostSettings&, const char* arg)
{
    double hz = 0;
    // Comparing with floor rejects fractions: 120 passes, 120.5 does not.
    if (!ParseList(arg, &hz, 1) || hz < 40 || hz > 1000 || hz != std::floor(hz))
    {
        std::fprintf(stderr, "hvphone-host: --bass-corner needs whole Hz from 40 to 1000, not \"%s\"\n", arg);
        return hvhost::kExitUsage;
    }
    g_choices.corner = unsigned(hz);
    // A corner frequency means nothing without bass management, so this option turns that on as
    // well.
    g_choices.bass = true;
    return hvhost::kExitOk;
}

int OnDelays(hvhost::HostSettings&, const char* arg)
{
    double ms[3];
    // The order is centre, surround, back, the same in which SetDelays receives them. Negative
    // values must be refused before the conversion to unsigned below.
    if (!ParseList(arg, ms, 3) || ms[0] < 0 || ms[1] < 0 || ms[2] < 0 || ms[0] > 20 || ms[1] > 20 ||
        ms[2] > 20)
    {
        std::fprintf(stderr,
                     "hvphone-host: --speaker-delays needs centre,surround,back in whole ms (0 to 20), not "
                     "\"%s\"\n",
                     arg);
        return hvhost::kExitUsage;
    }
    for (int i = 0; i < 3; i++)
        g_choices.delayMs[i] = unsigned(ms[i]);
    g_choices.delays = true;
    return hvhost::kExitOk;
}

int OnPlace(hvhost::HostSettings&, const char* arg)
{
    // The position in this table is the speaker number handed to the engine, so the order must not
    // change.
    static const char* const kNames[8] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lb", "Rb"};
    std::string s(arg);
    size_t eq = s.find('=');
    double xyz[3];
    // 8 is one past the last index and stands for "no such speaker".
    ULONG speaker = 8;
    // The whole text before '=' must equal a name, so "L" does not match "LFE" or "Ls".
    if (eq != std::string::npos)
        for (ULONG i = 0; i < 8; i++)
            if (s.compare(0, eq, kNames[i]) == 0)
                speaker = i;
    // For "Ls=-1,0,-2" the '=' is at index 2, the speaker becomes 4 and the coordinates are parsed
    // from index 3.
    if (speaker == 8 || !ParseList(s.c_str() + eq + 1, xyz, 3))
    {
        std::fprintf(
            stderr,
            "hvphone-host: --speaker-position needs SPEAKER=X,Y,Z (SPEAKER one of L R C LFE Ls Rs Lb "
            "Rb), not \"%s\"\n",
            arg);
        return hvhost::kExitUsage;
    }
    // Repeated options add up; if a speaker is named twice, both places are sent in order and the
    // later one is set last.
    g_choices.places.push_back({speaker, float(xyz[0]), float(xyz[1]), float(xyz[2])});
    return hvhost::kExitOk;
}

int OnDither(hvhost::HostSettings&, const char*)
{
    g_choices.dither = true;
    return hvhost::kExitOk;
}

int ApplyEffects(hvhost::HostRun& run)
{
    // Without an effect option the engine is not touched and nothing is printed.
    if (!g_choices.Any())
        return hvhost::kExitOk;
    // ApplyToEngine runs this between saving and restoring the floating-point state. A missing
    // interface or a refused value clears e.ok but does not stop the rest, so the remaining
    // effects are still set and the step then reports a refusal.
    return hvhost::ApplyToEngine(run, "Effects", [](ISoundEngine* pEngine, hvhost::EngineSettings& e) {
        if (g_choices.eq)
        {
            // EngineFeature hands over a reference, so the pointer is released once its settings
            // are made; the other interfaces below follow the same rule.
            if (IEqualizer* p = hvhost::EngineFeature<IEqualizer>(pEngine, IID_IEqualizer))
            {
                e.Check(p->SetEnable(1));
                // The engine takes gains as fixed point with 16 fraction bits: -6.5 dB becomes
                // -425984, and 24 dB becomes 1572864.
                for (ULONG k = 0; k < 10; k++)
                    e.Check(p->SetBandGain(k, LONG(std::lround(g_choices.eqGains[k] * 65536))));
                p->Release();
                e.said += " equaliser";
            }
            else
                e.ok = false;
        }
        // Bass management and delays share one interface, so it is fetched once for either or
        // both.
        if (g_choices.bass || g_choices.delays)
        {
            if (ISpeakerManagement* p =
                    hvhost::EngineFeature<ISpeakerManagement>(pEngine, IID_ISpeakerManagement))
            {
                if (g_choices.bass)
                {
                    // Size 0 marks a speaker as small; this goes to the eight speakers before bass
                    // management is switched on.
                    for (ULONG s = 0; s < 8; s++)
                        e.Check(p->SetSpeakerSize(s, 0));
                    e.Check(p->SetBassManagement(1, 0));
                    // Skipped when no frequency was given, so the engine keeps its default.
                    if (g_choices.corner)
                        e.Check(p->SetBassCornerFrequency(g_choices.corner));
                    e.said += " bass-management";
                }
                if (g_choices.delays)
                {
                    e.Check(p->SetSpeakerCompensation(1));
                    e.Check(p->SetDelays(g_choices.delayMs[0], g_choices.delayMs[1], g_choices.delayMs[2]));
                    e.said += " speaker-delays";
                }
                p->Release();
            }
            else
                e.ok = false;
        }
        if (!g_choices.places.empty())
        {
            if (ISpeakerGeometry* p = hvhost::EngineFeature<ISpeakerGeometry>(pEngine, IID_ISpeakerGeometry))
            {
                e.Check(p->SetGeometryEnable(1));
                for (const SpeakerPlace& s : g_choices.places)
                    e.Check(p->SetSpeakerPosition(s.speaker, s.x, s.y, s.z));
                p->Release();
                e.said += " speaker-positions";
            }
            else
                e.ok = false;
        }
        if (g_choices.dither)
        {
            // Dither is a method of the engine interface itself, so there is no feature to look up
            // or release.
            e.Check(pEngine->SetDither(1));
            e.said += " dither";
        }
    });
}

const hvhost::HostOption kOptions[] = {
    {"--eq", "G0,...,G9",
     "the ten-band equaliser on with these gains in dB (bands at about 31, 63, 125,\n"
     "250, 500 Hz, 1, 2, 4, 8 and 16 kHz; -96 to 24); a positive mean is taken out",
     OnEq},
    {"--bass-management", nullptr,
     "every speaker small: their bass goes to the LFE output (5.1, 7.1), or is\n"
     "dropped without one; outputs of three or more channels",
     OnBass},
    {"--bass-corner", "HZ", "bass management with this crossover frequency (40 to 1000 Hz, default 120)",
     OnCorner},
    {"--speaker-delays", "C,S,B",
     "speaker compensation: delay the centre, the surrounds and the backs by\nthese ms (0 to 20)", OnDelays},
    {"--speaker-position", "SPK=X,Y,Z",
     "place a speaker (L R C LFE Ls Rs Lb Rb) at X,Y,Z metres (listener at the\n"
     "origin facing +z, +x right) and pan the channels onto the layout's speakers;\n"
     "may be repeated",
     OnPlace},
    {"--dither", nullptr, "triangular dither with error feedback on the 16-bit output", OnDither},
};
// Constructing these two objects registers the options and the step, so no other code here calls
// ApplyEffects.
hvhost::HostOptionTable g_options(kOptions, 350);
hvhost::HostStep g_applyStep("effects", hvhost::HostStep::kAfterStart, 150, ApplyEffects);

} // namespace
