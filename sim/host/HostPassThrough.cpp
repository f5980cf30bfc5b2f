// The host program's compressed pass-through: --passthrough plays an IEC 61937 file (AC-3 or DTS bursts)
// through the wave filter's pass-through pin and writes what the handset received as a raw file of the same
// kind.
#include "HostOptions.h"
#include "PassThrough.h"

#include <cstdio>
#include <string>

namespace
{

std::string g_inputPath;
std::string g_outputPath = "hvphone-passthrough.spdif";

int OnPassThrough(hvhost::HostSettings& s, const char* arg)
{
    g_inputPath = arg;
    s.otherAction = true;
    return hvhost::kExitOk;
}

int OnPassThroughOut(hvhost::HostSettings&, const char* arg)
{
    g_outputPath = arg;
    return hvhost::kExitOk;
}

int RunPassThrough(hvhost::HostRun& run)
{
    if (g_inputPath.empty())
        return hvhost::kExitOk;
    std::vector<uint8_t> input;
    std::string error;
    if (!hvhost::ReadSpdifFile(g_inputPath, &input, &error))
    {
        std::fprintf(stderr, "hvphone-host: --passthrough: %s\n", error.c_str());
        return hvhost::kExitUsage;
    }
    const size_t bursts = hvhost::BurstOffsets(input).size();
    if (!run.settings.quiet)
        std::printf("Passing \"%s\" through: %zu bytes, %zu bursts, %.2f s at 48000 Hz\n",
                    g_inputPath.c_str(), input.size(), bursts, double(input.size()) / 192000.0);
    hvhost::PassThroughOptions opt;
    opt.progress = run.settings.playOptions.progress && !run.settings.quiet;
    hvhost::PassThroughResult result;
    if (hvhost::PassThrough(run.fdo, run.handset, input, opt, &result))
    {
        std::printf("Pass-through: the driver refused the pass-through pin or its state (status %08x); it "
                    "exists only on a handset with an S/PDIF output.\n",
                    unsigned(result.status));
        return hvhost::kExitRefused;
    }
    FILE* f = std::fopen(g_outputPath.c_str(), "wb");
    const bool written =
        f && std::fwrite(result.received.data(), 1, result.received.size(), f) == result.received.size();
    if (f && std::fclose(f) != 0)
        f = nullptr;
    if (!written || !f)
    {
        std::fprintf(stderr, "hvphone-host: cannot write \"%s\"\n", g_outputPath.c_str());
        return hvhost::kExitUsage;
    }
    const size_t at = hvhost::FindUnchanged(result.received, input);
    std::printf(
        "Pass-through: the handset received %zu bytes on endpoint 0x%02x, %zu bursts; %s Written to "
        "%s.\n",
        result.received.size(), unsigned(result.endpoint), hvhost::BurstOffsets(result.received).size(),
        at == SIZE_MAX ? "the input did NOT arrive unchanged."
                       : ("the input arrived unchanged from byte " + std::to_string(at) + ".").c_str(),
        g_outputPath.c_str());
    return at == SIZE_MAX ? hvhost::kExitIncomplete : hvhost::kExitOk;
}

const hvhost::HostOption kOptions[] = {
    {"--passthrough", "FILE",
     "after the start, pass an IEC 61937 file (AC-3 or DTS bursts in 16-bit stereo at\n"
     "48 kHz, e.g. from \"ffmpeg -i IN -c:a ac3 -f spdif FILE\") through the pass-through pin,\n"
     "past the engine, to a handset with an S/PDIF output (the default one has it)",
     OnPassThrough},
    {"--passthrough-out", "FILE",
     "where what the handset received goes, raw (default: hvphone-passthrough.spdif;\n"
     "\"ffmpeg -f spdif -i FILE\" reads it)",
     OnPassThroughOut},
};
hvhost::HostOptionTable g_options(kOptions, 350);
hvhost::HostStep g_step("passthrough", hvhost::HostStep::kAfterStart, 450, RunPassThrough);

} // namespace
