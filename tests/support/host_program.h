// Running the host program from a test: a folder for the test program's files, a 16-bit 48 kHz stereo WAV
// to play, and one run of hvphone-host that writes what the handset received as a WAV file.
// The test program defines HV_BINARY_DIR (the build tree, where sim/hvphone-host is).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace hvtest
{

// HV_BINARY_DIR/<name>_<pid>, made at the first call.
inline std::string HostTestDir(const char* name)
{
    static std::string dir;
    if (dir.empty())
    {
        dir = std::string(HV_BINARY_DIR) + "/" + name + "_" + std::to_string(getpid());
        std::system(("mkdir -p " + dir).c_str());
    }
    return dir;
}

// Writes `frames` stereo frames; sample(i) is the i-th sample, interleaved (left first).
template <class F> std::string WriteStereoWav(const std::string& path, uint32_t frames, F sample)
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](uint32_t x) { o.write(reinterpret_cast<const char*>(&x), 4); };
    auto u16 = [&](uint16_t x) { o.write(reinterpret_cast<const char*>(&x), 2); };
    o.write("RIFF", 4), u32(36 + frames * 4), o.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(2), u32(48000), u32(48000 * 4), u16(4), u16(16);
    o.write("data", 4), u32(frames * 4);
    for (uint32_t i = 0; i < frames * 2; i++)
        u16(uint16_t(sample(i)));
    return path;
}

// Plays `input` through the host program with `options`; the output WAV's path (dir/name.wav, the log
// beside it).
inline std::string PlayThroughHost(const std::string& dir, const std::string& input,
                                   const std::string& options, const std::string& name)
{
    std::string out = dir + "/" + name + ".wav";
    std::string command = std::string(HV_BINARY_DIR) + "/sim/hvphone-host --quiet --no-progress --input " +
                          input + " --output " + out + " " + options + " > " + dir + "/" + name + ".log 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
}

} // namespace hvtest
