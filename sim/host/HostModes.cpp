// The host program's listening modes: karaoke key shift, the matrix decoder and the upmixer, set on the
// driver's engine after the adapter's start (before anything plays, so that the render graph is built
// with them). The decoder and the upmixer turn the stereo bus into the layout of a 5.1 or 7.1 handset.
#include "HostEngine.h"

#include "EngineFeatures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// Collects the listening modes from the command line and hands them to the engine once the adapter
// runs. The option handlers check their numbers and leave them in the shared g_modes without
// touching the driver; ApplyModes, run as a step after the start, reads them and sets each chosen
// mode through its own engine interface. The flags tell which modes were asked for, and the
// numbers beside them are the defaults for whatever an option leaves out.
struct ModeChoices
{
    bool keyShift = false;
    long key = 0;
    bool matrix = false;
    long matrixParams[3] = {2, 7, 3}; // mode, control A, control B
    bool upmix = false;
    long upmixParams[2] = {1, 7}; // type, preset
    // Kept apart from upmixParams so that --upmix and --upmix-level can be given in either order
    // without undoing each other.
    double upmixLevel = 0.5;
} g_modes;

// Comma-separated integers; false unless 1 to `most` of them, each within its bounds.
bool ParseInts(const char* arg, long* out, size_t most, size_t* pCount, const long* lo, const long* hi)
{
    // Counts the items accepted so far and is also the index of the next bound and output slot.
    size_t n = 0;
    for (const std::string& item : hvhost::SplitAtCommas(arg ? arg : ""))
    {
        char* stop = nullptr;
        long v = std::strtol(item.c_str(), &stop, 10);
        // n == most is tested before lo[n] and hi[n], so a surplus item is refused without reading
        // past the bounds. strtol accepts an empty item as 0, hence the separate test, and it
        // clamps a huge number, which then fails the bounds.
        if (item.empty() || *stop || n == most || v < lo[n] || v > hi[n])
            return false;
        // Slots without an item keep the caller's values: "2,9" for the matrix decoder sets the
        // first two and leaves the third at 3. When a later item is bad, the earlier ones have
        // already been written.
        out[n++] = v;
    }
    *pCount = n;
    return n > 0;
}

// A shift of 0 is valid and still turns karaoke and key shift on, since ApplyModes looks at the
// flag and not at the number.
int OnKeyShift(hvhost::HostSettings&, const char* arg)
{
    const long lo[] = {-12}, hi[] = {12};
    size_t n = 0;
    if (!ParseInts(arg, &g_modes.key, 1, &n, lo, hi))
    {
        std::fprintf(stderr, "hvphone-host: --key-shift needs whole semitones from -12 to 12, not \"%s\"\n",
                     arg);
        return hvhost::kExitUsage;
    }
    g_modes.keyShift = true;
    return hvhost::kExitOk;
}

int OnMatrix(hvhost::HostSettings&, const char* arg)
{
    const long lo[] = {0, 0, 0}, hi[] = {10, 14, 7};
    // Starts from the defaults and not from g_modes, so "3" always means 3,7,3, even after an
    // earlier --matrix-decoder. g_modes changes once the whole argument has passed.
    long v[3] = {2, 7, 3};
    size_t n = 0;
    if (!ParseInts(arg, v, 3, &n, lo, hi))
    {
        std::fprintf(stderr,
                     "hvphone-host: --matrix-decoder needs MODE[,A[,B]] (mode 0 to 10, control A 0 to 14, "
                     "control B 0 to 7), not \"%s\"\n",
                     arg);
        return hvhost::kExitUsage;
    }
    for (size_t i = 0; i < 3; i++)
        g_modes.matrixParams[i] = v[i];
    g_modes.matrix = true;
    return hvhost::kExitOk;
}

int OnUpmix(hvhost::HostSettings&, const char* arg)
{
    const long lo[] = {1, 0}, hi[] = {3, 14};
    // Same scheme as for the matrix decoder: "2" gives type 2 with the neutral preset 7.
    long v[2] = {1, 7};
    size_t n = 0;
    if (!ParseInts(arg, v, 2, &n, lo, hi))
    {
        std::fprintf(stderr,
                     "hvphone-host: --upmix needs TYPE[,PRESET] (type 1 to 3, preset 0 to 14), not \"%s\"\n",
                     arg);
        return hvhost::kExitUsage;
    }
    g_modes.upmixParams[0] = v[0];
    g_modes.upmixParams[1] = v[1];
    g_modes.upmix = true;
    return hvhost::kExitOk;
}

int OnUpmixLevel(hvhost::HostSettings&, const char* arg)
{
    char* stop = nullptr;
    double v = std::strtod(arg ? arg : "", &stop);
    // Written as a negated range test so that "nan" is refused too, because comparisons with NaN
    // are false.
    if (!arg || !*arg || *stop || !(v >= 0.0 && v <= 1.0))
    {
        std::fprintf(stderr, "hvphone-host: --upmix-level needs a level from 0 to 1, not \"%s\"\n", arg);
        return hvhost::kExitUsage;
    }
    g_modes.upmixLevel = v;
    // The level alone is enough to switch the upmixer on; type and preset then come from their
    // defaults, 1 and 7.
    g_modes.upmix = true;
    return hvhost::kExitOk;
}

int ApplyModes(hvhost::HostRun& run)
{
    // Without a chosen mode the engine is not even looked up, so a plain run is left as it was.
    if (!g_modes.keyShift && !g_modes.matrix && !g_modes.upmix)
        return hvhost::kExitOk;
    // The function needs no captures because g_modes is a file-wide variable. A feature that the
    // engine does not offer clears e.ok, and the remaining modes are still tried.
    return hvhost::ApplyToEngine(run, "Modes", [](ISoundEngine* pEngine, hvhost::EngineSettings& e) {
        if (g_modes.keyShift)
        {
            if (IKaraoke* p = hvhost::EngineFeature<IKaraoke>(pEngine, IID_IKaraoke))
            {
                // The level goes in before the two switches, so the shift does not come on with
                // some other level.
                e.Check(p->SetKeyShiftLevel(LONG(g_modes.key)));
                e.Check(p->SetKaraokeEnable(1));
                e.Check(p->SetKeyShiftEnable(1));
                p->Release();
                e.said += " key-shift " + std::to_string(g_modes.key);
            }
            else
                e.ok = false;
        }
        if (g_modes.matrix)
        {
            if (IMatrixDecoder* p = hvhost::EngineFeature<IMatrixDecoder>(pEngine, IID_IMatrixDecoder))
            {
                // "--matrix-decoder 2,9" arrives here as {1, 2, 9, 3, 0}: mode, control A and
                // control B take the second to fourth places.
                MatrixDecoderParams params = {1, ULONG(g_modes.matrixParams[0]),
                                              ULONG(g_modes.matrixParams[1]), ULONG(g_modes.matrixParams[2]),
                                              0};
                e.Check(p->SetParams(&params));
                p->Release();
                e.said += " matrix-decoder " + std::to_string(g_modes.matrixParams[0]);
            }
            else
                e.ok = false;
        }
        if (g_modes.upmix)
        {
            if (IUpmixer* p = hvhost::EngineFeature<IUpmixer>(pEngine, IID_IUpmixer))
            {
                // The level sits between type and preset, unlike the order in upmixParams:
                // "--upmix 2,10" with level 0.25 gives {1, 2, 0.25, 10}.
                UpmixerParams params = {1, ULONG(g_modes.upmixParams[0]), float(g_modes.upmixLevel),
                                        ULONG(g_modes.upmixParams[1])};
                e.Check(p->SetParams(&params));
                p->Release();
                e.said += " upmix " + std::to_string(g_modes.upmixParams[0]);
            }
            else
                e.ok = false;
        }
    });
}

const hvhost::HostOption kOptions[] = {
    {"--key-shift", "K",
     "karaoke key shift: every channel K semitones up or down (-12 to 12) at the\n"
     "same duration; the output lags about 37 ms",
     OnKeyShift},
    {"--matrix-decoder", "MODE[,A[,B]]",
     "decode the stereo into the layout's channels (5.1, 7.1; quad and surround get\n"
     "the surround pair): mode 2 (default; surrounds band-limited, controls A and\n"
     "B apply) or 3 (surrounds delayed 10 ms, backs 20 ms), 0 to 10 as the\n"
     "registry's block; A the front/back balance 0 to 14 (7 neutral), B the\n"
     "centre's width 0 to 7 (default 3); no bass below 80 Hz on the surrounds",
     OnMatrix},
    {"--upmix", "TYPE[,PRESET]",
     "upmix the stereo in 32 subbands to 5.1 or 7.1 (six- and eight-channel engines):\n"
     "type 1 (default), 2 (the input pair kept, the centre taken out of it by the\n"
     "level) or 3 (wider fronts); preset 0 to 6 moves level from the front to the\n"
     "sides, 8 to 14 back to the front, 7 (default) neither; the output lags 10 ms",
     OnUpmix},
    {"--upmix-level", "LEVEL", "the upmixer's level, 0 to 1 (default 0.5): its type-2 centre", OnUpmixLevel},
};
hvhost::HostOptionTable g_options(kOptions, 360);
// ApplyModes has no direct caller; it is reached through this object when main runs the steps
// after the start.
hvhost::HostStep g_applyStep("modes", hvhost::HostStep::kAfterStart, 160, ApplyModes);

} // namespace
