// Playback through the driver: a WAV file goes into a render stream of the wave filter, and what the
// simulated handset received on its playback endpoint comes back out as a WAV file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ntddk.h>

namespace hvsim
{
class SimHandset;
}

namespace hvhost
{

struct WavData
{
    uint16_t formatTag = 1; // PCM
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint16_t blockAlign = 0;
    uint32_t channelMask = 0;
    bool extensible = false;
    std::vector<uint8_t> data;
    double Seconds() const { return blockAlign && rate ? double(data.size() / blockAlign) / rate : 0.0; }
};

// Reads a RIFF WAVE file of integer PCM (8, 16, 24 or 32 bits, 1 to 8 channels, also as
// WAVE_FORMAT_EXTENSIBLE). On failure returns false with a message.
bool ReadWav(const std::string& path, WavData* wav, std::string* error);
// Writes 16-bit PCM.
bool WriteWav16(const std::string& path, uint16_t channels, uint32_t rate,
                const std::vector<int16_t>& samples, std::string* error);

// Speaker configuration names and codes: stereo 4, headphones 1, mono 2, quad 3, surround 5, 5.1 6, 7.1 7
// (a plain number is taken as it is). Returns 0 for an unknown name.
uint32_t SpeakerCodeByName(const std::string& name);

struct PlayOptions
{
    std::string input;
    std::string output;
    bool realTime = false;
    bool progress = true; // a progress line on standard error, when it is a terminal
    bool quiet = false;   // only the result line
};

struct PlayReport
{
    uint16_t channels = 0;
    uint32_t rate = 0;
    double seconds = 0.0;
    double peakDb = -200.0;
    double rmsDb = -200.0;      // over the channels that carry sound
    unsigned soundChannels = 0; // channels with any sound
    unsigned dropouts = 0;
    std::string text;
};

// What the handset received on its playback endpoint.
struct Captured
{
    NTSTATUS status = STATUS_SUCCESS; // of the stream open or start that failed
    uint8_t endpoint = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

// Plays the inputs at once, each through its own render stream of the started adapter (fdo), and returns
// what the handset received meanwhile. Returns 0 when every stream ran, 1 when the driver refused one.
int PlayWavs(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const std::vector<WavData>& inputs,
             const PlayOptions& opt, Captured* out);
// Level, duration and dropouts (runs of 1 ms or more of digital silence inside the sound that the input
// does not have) of what was captured.
PlayReport Measure(const Captured& c, const WavData& input);
// Runs of at least 1 ms of digital silence between the first and the last sound.
unsigned SilentRuns(const std::vector<int16_t>& samples, unsigned channels, uint32_t rate);
// The samples of a WAV as 16-bit values.
std::vector<int16_t> To16(const WavData& w);

// Plays opt.input through the started adapter (fdo) and writes what the handset received on its playback
// endpoint to opt.output. Returns 0 on success, 1 when the driver refused the stream, 2 for a bad input
// file or an output that cannot be written, 3 when only silence arrived from a file with sound.
int PlayThroughDriver(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const PlayOptions& opt,
                      PlayReport* report);

} // namespace hvhost
