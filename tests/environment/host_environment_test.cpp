// End to end: the host program plays a short burst in a room chosen by name and writes what the handset
// received; the room's reverberation follows the burst and has died away by its tail length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wav_file.h"

namespace
{
// 0.3 s of white noise (RMS about 6000), stereo at 48 kHz.
void WriteNoiseBurst(const std::string& path)
{
    const uint32_t rate = 48000;
    std::vector<int16_t> s;
    uint32_t seed = 7;
    for (uint32_t i = 0; i < rate * 3 / 10 * 2; i++)
    {
        seed = seed * 1664525u + 1013904223u;
        s.push_back(int16_t(int32_t(seed >> 16) / 3 - 10922));
    }
    WriteTestWav(path, 1, 2, rate, 16, s.data(), uint32_t(s.size() * 2));
}

void WriteBurst(const std::string& path)
{
    const uint32_t rate = 48000;
    std::vector<int16_t> s;
    for (uint32_t i = 0; i < rate * 3 / 10; i++)
    {
        int16_t v = int16_t(12000.0 * std::sin(2 * M_PI * 700.0 * i / rate) * std::exp(-double(i) / 4000.0));
        s.push_back(v);
        s.push_back(v);
    }
    WriteTestWav(path, 1, 2, rate, 16, s.data(), uint32_t(s.size() * 2));
}

// RMS (dBFS) of a 16-bit WAV over [from, to) seconds, all channels.
struct Wav
{
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;
    double Rms(double from, double to) const
    {
        size_t a = size_t(from * rate), b = std::min(size_t(to * rate), samples.size() / channels);
        double sum = 0;
        for (size_t f = a; f < b; f++)
            for (unsigned c = 0; c < channels; c++)
                sum += double(samples[f * channels + c]) * samples[f * channels + c];
        double rms = b > a ? std::sqrt(sum / double((b - a) * channels)) : 0.0;
        return rms > 0 ? 20 * std::log10(rms / 32768.0) : -200.0;
    }
};

bool ReadWav(const std::string& path, Wav* w)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    for (size_t at = 12; at + 8 <= b.size();)
    {
        uint32_t size;
        std::memcpy(&size, &b[at + 4], 4);
        if (!std::memcmp(&b[at], "fmt ", 4))
        {
            std::memcpy(&w->channels, &b[at + 10], 2);
            std::memcpy(&w->rate, &b[at + 12], 4);
        }
        else if (!std::memcmp(&b[at], "data", 4))
        {
            size = uint32_t(std::min<size_t>(size, b.size() - at - 8));
            w->samples.resize(size / 2);
            std::memcpy(w->samples.data(), &b[at + 8], w->samples.size() * 2);
        }
        at += 8 + size + (size & 1);
    }
    return w->channels && w->rate && !w->samples.empty();
}

Wav RunHost(const std::string& extra, const std::string& tag, bool bNoise = false)
{
    std::string in = ScratchPath("burst.wav"), out = ScratchPath("room_" + tag + ".wav");
    if (bNoise)
        WriteNoiseBurst(in);
    else
        WriteBurst(in);
    std::remove(out.c_str());
    std::string cmd = std::string(HV_BINARY_DIR) + "/sim/hvphone-host --quiet " + extra + " --input " + in +
                      " --output " + out + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Wav w;
    EXPECT_TRUE(ReadWav(out, &w)) << out;
    std::remove(in.c_str());
    std::remove(out.c_str());
    return w;
}
} // namespace

TEST(HostEnvironment, ARoomByNameAddsItsTail)
{
    Wav dry = RunHost("", "dry");
    Wav wet = RunHost("--environment 'stone room'", "stone");
    ASSERT_FALSE(dry.samples.empty());
    ASSERT_FALSE(wet.samples.empty());
    // The run goes on for the tail (1.25 x 2.31 s) after the burst.
    EXPECT_GT(double(wet.samples.size()) / wet.channels / wet.rate, 3.0);
    // Half a second after the burst: silence dry, the room's reverberation wet.
    EXPECT_LT(dry.Rms(0.8, 1.3), -90.0);
    EXPECT_GT(wet.Rms(0.8, 1.3), -60.0);
    // The reverb follows the burst at a lower level and decays.
    EXPECT_LT(wet.Rms(0.8, 1.3), wet.Rms(0.0, 0.3));
    EXPECT_LT(wet.Rms(2.0, 2.5), wet.Rms(0.8, 1.3) - 20.0);
    // A name that is no room is refused with the list of names.
    std::string cmd = std::string(HV_BINARY_DIR) + "/sim/hvphone-host --environment 'no such room' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char line[4096];
    while (std::fgets(line, sizeof(line), p))
        text += line;
    EXPECT_NE(pclose(p), 0);
    EXPECT_NE(text.find("concert hall"), std::string::npos) << text;
}

// After a noise burst the rooms' tails die away into digital silence on every channel of the handset
// before the reverb's tail counter ends them (the output runs on for 1.25 x the decay after the burst).
TEST(HostEnvironment, TailsDieIntoSilenceBeforeTheirEnd)
{
    const struct
    {
        const char* pszRoom;
        double decay;
    } aRooms[] = {{"concert hall", 3.92}, {"eax:dizzy", 17.23}, {"plain", 1.49}, {"stone room", 2.31}};
    for (const auto& room : aRooms)
    {
        SCOPED_TRACE(room.pszRoom);
        Wav wet = RunHost(std::string("--environment '") + room.pszRoom + "'", "tail", true);
        ASSERT_FALSE(wet.samples.empty());
        size_t frames = wet.samples.size() / wet.channels, last = 0;
        for (size_t f = 0; f < frames; f++)
            for (unsigned c = 0; c < wet.channels; c++)
                if (wet.samples[f * wet.channels + c] != 0)
                    last = f;
        double end = 0.3 + 1.25 * room.decay; // where the tail counter stops the reverb
        EXPECT_GT(double(frames) / wet.rate, end);
        EXPECT_GT(double(last) / wet.rate, 0.8) << "the room is heard after the burst";
        EXPECT_LT(double(last) / wet.rate, end - 0.25) << "the last sound ends the tail";
    }
}
