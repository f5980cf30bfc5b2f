// A minimal WAV writer for the environment tests (PCM 16-bit or 32-bit float samples), and their scratch
// file names.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

// A file name of this process's own in the temporary folder (other test runs share the folder).
inline std::string ScratchPath(const std::string& name)
{
    return testing::TempDir() + "/hv_environment_" + std::to_string(getpid()) + "_" + name;
}

inline bool WriteTestWav(const std::string& path, uint16_t tag, uint16_t channels, uint32_t rate,
                         uint16_t bits, const void* samples, uint32_t bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    uint32_t riff = 36 + bytes, fmt = 16, byteRate = rate * channels * bits / 8;
    uint16_t align = uint16_t(channels * bits / 8);
    std::fwrite("RIFF", 1, 4, f), std::fwrite(&riff, 4, 1, f), std::fwrite("WAVEfmt ", 1, 8, f);
    std::fwrite(&fmt, 4, 1, f), std::fwrite(&tag, 2, 1, f), std::fwrite(&channels, 2, 1, f);
    std::fwrite(&rate, 4, 1, f), std::fwrite(&byteRate, 4, 1, f), std::fwrite(&align, 2, 1, f);
    std::fwrite(&bits, 2, 1, f), std::fwrite("data", 1, 4, f), std::fwrite(&bytes, 4, 1, f);
    std::fwrite(samples, 1, bytes, f);
    return std::fclose(f) == 0;
}
