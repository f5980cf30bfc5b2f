// The host program's environment: a named room (an I3DL2 preset, or an EAX 2.0 environment) as the
// engine's global reverb, so that everything played gets that room's reverberation; the playback runs on
// for the reverb's tail.
#include "HostEngine.h"

#include "EngineFeatures.h"
#include "EnvironmentPresets.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace
{
// Set only after a room name has been found; until then g_name and g_params hold nothing to apply.
bool g_chosen = false;
std::string g_name;
GlobalReverbParams g_params;

// An EAX 2.0 environment as the twelve global values (density 100 %).
GlobalReverbParams FromEax2(const EAX2_LISTENER& v, float flHFReference)
{
    // The values are matched by position, so their order must follow GlobalReverbParams. EAX gives
    // diffusion as a fraction and the engine takes percent: 0.5 becomes 50.
    return GlobalReverbParams{v.lRoom,
                              v.lRoomHF,
                              v.flRoomRolloffFactor,
                              v.flDecayTime,
                              v.flDecayHFRatio,
                              v.lReflections,
                              v.flReflectionsDelay,
                              v.lReverb,
                              v.flReverbDelay,
                              v.flEnvironmentDiffusion * 100.0f,
                              100.0f,
                              flHFReference};
}

std::string Names()
{
    std::string s = "I3DL2:";
    for (const I3DL2_PRESET& p : g_aI3DL2Presets)
        s += std::string(" \"") + p.pszName + "\"";
    s += "\nEAX 2.0 (as \"eax:NAME\" where a name is in both):";
    for (const char* psz : g_apszEax2EnvironmentNames)
        s += std::string(" \"") + psz + "\"";
    return s;
}

int OnEnvironment(hvhost::HostSettings& s, const char* arg)
{
    std::string name = arg ? arg : "";
    // Asking for the list ends option handling with kExitDone and chooses no room.
    if (name == "list")
    {
        std::printf("%s\n", Names().c_str());
        return hvhost::kExitDone;
    }
    // rfind with position 0 matches only at the very start, so "eax:" further inside a name is not
    // taken as the prefix.
    bool bEax = name.rfind("eax:", 0) == 0;
    std::string bare = bEax ? name.substr(4) : name;
    // I3DL2 names are looked up first, so a name found in both sets means the I3DL2 room unless
    // the prefix is given.
    const I3DL2_PRESET* p = bEax ? nullptr : FindI3DL2Preset(bare.c_str());
    if (p)
    {
        g_params = p->values;
    }
    else
    {
        LONG l = FindEax2Environment(bare.c_str());
        if (l < 0)
        {
            std::fprintf(stderr, "--environment: no room named \"%s\"; the names:\n%s\n", name.c_str(),
                         Names().c_str());
            return hvhost::kExitUsage;
        }
        g_params = FromEax2(g_aEax2Presets[l].values, g_aEax2Presets[l].flHFReference);
    }
    g_chosen = true;
    g_name = name;
    // The tail: 1.25 times the longer decay time.
    double decay = std::min(20.0, double(g_params.DecayTime));
    // With a ratio above 1 the high frequencies ring longer than the rest. For a decay of 4 s and
    // a ratio of 1.5, the longer time is 6 s and the extra playback 7.5 s. The 20 s limit applies
    // before this factor.
    if (g_params.DecayHFRatio > 1.0f)
        decay *= g_params.DecayHFRatio;
    // Taking the larger value keeps a longer run-on that was already set.
    s.playOptions.extraSeconds = std::max(s.playOptions.extraSeconds, 1.25 * decay);
    return hvhost::kExitOk;
}

int ApplyEnvironment(hvhost::HostRun& run)
{
    // Without the option the engine's reverb is left as it is.
    if (!g_chosen)
        return hvhost::kExitOk;
    ISoundEngine* pEngine = hvhost::EngineOf(run.fdo);
    if (!pEngine)
    {
        std::printf("Environment: the driver has no sound engine.\n");
        return hvhost::kExitRefused;
    }
    // This holds a reference, which must be released on the later paths, the failed floating-point
    // save included.
    IGlobalReverb* pReverb = hvhost::EngineFeature<IGlobalReverb>(pEngine, IID_IGlobalReverb);
    if (!pReverb)
    {
        std::printf("Environment: the engine has no global reverb.\n");
        return hvhost::kExitRefused;
    }
    KFLOATING_SAVE save;
    if (!NT_SUCCESS(KeSaveFloatingPointState(&save)))
    {
        pReverb->Release();
        return hvhost::kExitRefused;
    }
    // Stored now; the engine applies it when its output starts (before that it answers E_NOTIMPL).
    HRESULT hr = pReverb->SetEnvironment(&g_params, GLOBAL_REVERB_VALUES_GIVEN);
    // Restored before the result is looked at, so the early return below cannot leave the state
    // saved.
    KeRestoreFloatingPointState(&save);
    pReverb->Release();
    if (FAILED(hr) && hr != E_NOTIMPL)
    {
        std::printf("Environment: the engine refused \"%s\" (%08x).\n", g_name.c_str(), unsigned(hr));
        return hvhost::kExitRefused;
    }
    // Levels are in millibels, hundredths of a decibel: -1000 mB is -10 dB. The line shows the
    // chosen values, not ones read back from the engine.
    if (!run.settings.quiet)
        std::printf("Environment: \"%s\", decay %.2f s, reverb %d mB, reflections %d mB\n", g_name.c_str(),
                    double(g_params.DecayTime), int(g_params.Reverb), int(g_params.Reflections));
    return hvhost::kExitOk;
}

const hvhost::HostOption kOptions[] = {
    {"--environment", "NAME",
     "play in a room: the engine's global reverb with the I3DL2 preset NAME (e.g.\n"
     "\"concert hall\", \"stone room\"; \"eax:NAME\" for an EAX 2.0 environment);\n"
     "the output runs on for the reverb's tail; \"list\" prints the names",
     OnEnvironment},
};
// The option is handled before the adapter starts, the step runs after; g_params carries the room
// from one to the other.
hvhost::HostOptionTable g_options(kOptions, 360);
hvhost::HostStep g_step("environment", hvhost::HostStep::kAfterStart, 160, ApplyEnvironment);
} // namespace
