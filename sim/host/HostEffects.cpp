// The output effects from the host program: the equaliser, bass management with
// speaker delays, free speaker placement and dither, set on the driver's engine after the adapter's start
// (before anything plays, so that the output mixer is built with them).
#include "HostOptions.h"

#include "AdapterExtension.h"
#include "EngineFeatures.h"
#include "ISoundEngine.h"
#include "MainMiniport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct SpeakerPlace
{
    ULONG speaker;
    float x, y, z;
};

struct EffectChoices
{
    bool eq = false;
    double eqGains[10] = {};
    bool bass = false;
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
    std::string s(arg ? arg : "");
    size_t n = 0, pos = 0;
    while (pos <= s.size())
    {
        size_t end = s.find(',', pos);
        if (end == std::string::npos)
            end = s.size();
        std::string item = s.substr(pos, end - pos);
        char* stop = nullptr;
        double v = std::strtod(item.c_str(), &stop);
        if (item.empty() || *stop || !std::isfinite(v) || n == count)
            return false;
        out[n++] = v;
        pos = end + 1;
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
    if (!ParseList(arg, &hz, 1) || hz < 40 || hz > 1000 || hz != std::floor(hz))
    {
        std::fprintf(stderr, "hvphone-host: --bass-corner needs whole Hz from 40 to 1000, not \"%s\"\n", arg);
        return hvhost::kExitUsage;
    }
    g_choices.corner = unsigned(hz);
    g_choices.bass = true;
    return hvhost::kExitOk;
}

int OnDelays(hvhost::HostSettings&, const char* arg)
{
    double ms[3];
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
    static const char* const kNames[8] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lb", "Rb"};
    std::string s(arg);
    size_t eq = s.find('=');
    double xyz[3];
    ULONG speaker = 8;
    if (eq != std::string::npos)
        for (ULONG i = 0; i < 8; i++)
            if (s.compare(0, eq, kNames[i]) == 0)
                speaker = i;
    if (speaker == 8 || !ParseList(s.c_str() + eq + 1, xyz, 3))
    {
        std::fprintf(
            stderr,
            "hvphone-host: --speaker-position needs SPEAKER=X,Y,Z (SPEAKER one of L R C LFE Ls Rs Lb "
            "Rb), not \"%s\"\n",
            arg);
        return hvhost::kExitUsage;
    }
    g_choices.places.push_back({speaker, float(xyz[0]), float(xyz[1]), float(xyz[2])});
    return hvhost::kExitOk;
}

int OnDither(hvhost::HostSettings&, const char*)
{
    g_choices.dither = true;
    return hvhost::kExitOk;
}

ISoundEngine* EngineOf(PDEVICE_OBJECT fdo)
{
    IMiniportPrivate* pPrivate = fdo ? GetAdapterExtension(fdo)->m_apMiniportPrivate[0] : nullptr;
    ISoundEngine* pEngine = nullptr;
    if (!pPrivate || !NT_SUCCESS(pPrivate->GetSoundEngine(&pEngine)))
        return nullptr;
    return pEngine;
}

template <class I> I* Feature(ISoundEngine* pEngine, REFIID iid)
{
    I* p = nullptr;
    return SUCCEEDED(pEngine->QueryInterface(iid, reinterpret_cast<PVOID*>(&p))) ? p : nullptr;
}

int ApplyEffects(hvhost::HostRun& run)
{
    if (!g_choices.Any())
        return hvhost::kExitOk;
    ISoundEngine* pEngine = EngineOf(run.fdo);
    if (!pEngine)
    {
        std::printf("Effects: the driver has no sound engine.\n");
        return hvhost::kExitRefused;
    }
    // The engine's setters compute in floating point, as the driver's property handlers do inside a save.
    KFLOATING_SAVE save;
    if (!NT_SUCCESS(KeSaveFloatingPointState(&save)))
        return hvhost::kExitRefused;
    std::string said;
    bool ok = true;
    auto Check = [&ok](HRESULT hr) { ok = ok && SUCCEEDED(hr); };
    if (g_choices.eq)
    {
        if (IEqualizer* p = Feature<IEqualizer>(pEngine, IID_IEqualizer))
        {
            Check(p->SetEnable(1));
            for (ULONG k = 0; k < 10; k++)
                Check(p->SetBandGain(k, LONG(std::lround(g_choices.eqGains[k] * 65536))));
            p->Release();
            said += " equaliser";
        }
        else
            ok = false;
    }
    if (g_choices.bass || g_choices.delays)
    {
        if (ISpeakerManagement* p = Feature<ISpeakerManagement>(pEngine, IID_ISpeakerManagement))
        {
            if (g_choices.bass)
            {
                for (ULONG s = 0; s < 8; s++)
                    Check(p->SetSpeakerSize(s, 0));
                Check(p->SetBassManagement(1, 0));
                if (g_choices.corner)
                    Check(p->SetBassCornerFrequency(g_choices.corner));
                said += " bass-management";
            }
            if (g_choices.delays)
            {
                Check(p->SetSpeakerCompensation(1));
                Check(p->SetDelays(g_choices.delayMs[0], g_choices.delayMs[1], g_choices.delayMs[2]));
                said += " speaker-delays";
            }
            p->Release();
        }
        else
            ok = false;
    }
    if (!g_choices.places.empty())
    {
        if (ISpeakerGeometry* p = Feature<ISpeakerGeometry>(pEngine, IID_ISpeakerGeometry))
        {
            Check(p->SetGeometryEnable(1));
            for (const SpeakerPlace& s : g_choices.places)
                Check(p->SetSpeakerPosition(s.speaker, s.x, s.y, s.z));
            p->Release();
            said += " speaker-positions";
        }
        else
            ok = false;
    }
    if (g_choices.dither)
    {
        Check(pEngine->SetDither(1));
        said += " dither";
    }
    KeRestoreFloatingPointState(&save);
    if (!run.settings.quiet || !ok)
        std::printf("Effects:%s%s\n", said.c_str(), ok ? "" : " (the engine refused a setting)");
    return ok ? hvhost::kExitOk : hvhost::kExitRefused;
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
    {"--bass-corner", "HZ", "bass management with this crossover frequency (40 to 1000 Hz, default 100)",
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
hvhost::HostOptionTable g_options(kOptions, 350);
hvhost::HostStep g_applyStep("effects", hvhost::HostStep::kAfterStart, 150, ApplyEffects);

} // namespace
