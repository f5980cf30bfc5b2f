// The host program's --spdif: the S/PDIF output mode the driver finds at its start ("SpDigitalOut", as the
// private property's S/PDIF item stores it). In the AC-3 and DTS modes the engine's multichannel mix leaves
// the driver as IEC 61937 bursts in the handset's front pair; after the playback the output file is rewritten
// as that 2-channel stream, and the bursts in it are counted.
#include "HostOptions.h"
#include "Settings.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

struct SpdifName
{
    const char* name;
    ULONG mode;
};

const SpdifName kModes[] = {{"off", 0},  {"pcm", 1},    {"pcm44", 2},   {"ac3", 16},
                            {"dts", 32}, {"pcm96", 64}, {"pcm192", 128}};

ULONG g_mode = ULONG(-1);

int OnSpdif(hvhost::HostSettings&, const char* arg)
{
    for (const SpdifName& m : kModes)
        if (!std::strcmp(arg, m.name))
        {
            g_mode = m.mode;
            return hvhost::kExitOk;
        }
    std::fprintf(
        stderr, "hvphone-host: unknown S/PDIF mode \"%s\" (ac3, dts, pcm, pcm44, pcm96, pcm192, off)\n", arg);
    return hvhost::kExitUsage;
}

int WriteSpdifMode(hvhost::HostRun& run)
{
    if (g_mode == ULONG(-1))
        return hvhost::kExitOk;
    // The main miniport loads the mode from this value at the end of its restore.
    ULONG mode = g_mode;
    AccessSetting(run.fdo, SETTING_WRITE, &mode, sizeof(mode), u"SpDigitalOut");
    return hvhost::kExitOk;
}

struct BurstCount
{
    unsigned ac3 = 0, dts = 0, other = 0;
    size_t firstFrame = 0;
};

// Bursts whose preamble starts a frame of the 2-channel stream.
BurstCount CountBursts(const std::vector<int16_t>& stereo)
{
    BurstCount c;
    bool first = true;
    for (size_t i = 0; i + 3 < stereo.size(); i += 2)
    {
        if (uint16_t(stereo[i]) != 0xF872 || uint16_t(stereo[i + 1]) != 0x4E1F)
            continue;
        const unsigned type = uint16_t(stereo[i + 2]) & 0x1F;
        (type == 1 ? c.ac3 : type == 11 ? c.dts : c.other)++;
        if (first)
            c.firstFrame = i / 2;
        first = false;
    }
    return c;
}

// Rewrites the output as the stream the S/PDIF link carries: the front pair of the received frames.
int RewriteOutput(hvhost::HostRun& run)
{
    if ((g_mode != 16 && g_mode != 32) || !run.settings.PlaysInput())
        return hvhost::kExitOk;
    const std::string& path = run.settings.playOptions.output;
    hvhost::WavData wav;
    std::string error;
    if (!hvhost::ReadWav(path, &wav, &error) || wav.bits != 16 || wav.channels < 2)
    {
        std::fprintf(stderr, "hvphone-host: cannot read back \"%s\": %s\n", path.c_str(), error.c_str());
        return hvhost::kExitUsage;
    }
    const std::vector<int16_t> all = hvhost::To16(wav);
    std::vector<int16_t> stereo;
    stereo.reserve(all.size() / wav.channels * 2);
    for (size_t i = 0; i + wav.channels <= all.size(); i += wav.channels)
    {
        stereo.push_back(all[i]);
        stereo.push_back(all[i + 1]);
    }
    if (!hvhost::WriteWav16(path, 2, wav.rate, stereo, &error))
    {
        std::fprintf(stderr, "hvphone-host: %s\n", error.c_str());
        return hvhost::kExitUsage;
    }
    const BurstCount c = CountBursts(stereo);
    const unsigned wanted = g_mode == 16 ? c.ac3 : c.dts;
    std::printf("S/PDIF: %u %s bursts in the front pair (the first at frame %zu), %u of another kind; the "
                "2-channel stream is in %s (ffmpeg -f spdif -i %s out.wav decodes it)\n",
                wanted, g_mode == 16 ? "AC-3" : "DTS", c.firstFrame,
                g_mode == 16 ? c.dts + c.other : c.ac3 + c.other, path.c_str(), path.c_str());
    if (!wanted)
    {
        std::printf("No %s burst arrived at the handset.\n", g_mode == 16 ? "AC-3" : "DTS");
        return hvhost::kExitIncomplete;
    }
    return hvhost::kExitOk;
}

const hvhost::HostOption kSpdifOptions[] = {
    {"--spdif", "MODE",
     "S/PDIF output mode stored before the start: ac3 or dts (the mix as real-time AC-3 or\n"
     "DTS in IEC 61937 bursts; the output file then holds the 2-channel burst stream),\n"
     "pcm, pcm44, pcm96, pcm192 or off",
     OnSpdif},
};
hvhost::HostOptionTable g_spdifOptions(kSpdifOptions, 60);
hvhost::HostStep g_spdifStep("spdif", hvhost::HostStep::kBeforeStart, 10, WriteSpdifMode);
hvhost::HostStep g_spdifOutputStep("spdif-output", hvhost::HostStep::kAfterStart, 550, RewriteOutput);

} // namespace
