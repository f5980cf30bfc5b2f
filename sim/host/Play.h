// Playback through the driver: a WAV file goes into a render stream of the wave filter, and what the
// simulated handset received on its playback endpoint comes back out as a WAV file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ntddk.h>

#include "WavFile.h"

namespace hvsim
{
class SimHandset;
}

namespace hvhost
{

// A whole WAV file in memory (tests and short fixtures; the host program streams, see WavFile.h).
struct WavData : WavFormat
{
    std::vector<uint8_t> data;
    double Seconds() const { return blockAlign && rate ? double(data.size() / blockAlign) / rate : 0.0; }
};

// Reads a RIFF or RF64 WAVE file of integer PCM (8, 16, 24 or 32 bits, 1 to 8 channels, also as
// WAVE_FORMAT_EXTENSIBLE) into memory. On failure returns false with a message; warnings (see
// WavReader) go to *warnings when given.
bool ReadWav(const std::string& path, WavData* wav, std::string* error,
             std::vector<std::string>* warnings = nullptr);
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
    bool progress = true;       // a progress line on standard error, when it is a terminal
    bool quiet = false;         // only the result line
    std::function<void()> tick; // after every 1 ms step of device time (a recording client reads there)
    double extraSeconds = 0.0;  // device time after the input ends (a reverb's tail)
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

// The playback endpoint: the OUT isochronous endpoint of the streaming alternate setting now selected, else
// the first one the configuration has.
uint8_t PlaybackEndpoint(const hvsim::SimHandset& handset);

// A render stream's PCM, read a block at a time.
class PcmSource
{
  public:
    virtual ~PcmSource() = default;
    virtual const WavFormat& Format() const = 0;
    virtual double Seconds() const = 0;
    // Up to max bytes in whole frames; 0 at the end.
    virtual size_t Read(uint8_t* buffer, size_t max) = 0;
};

// Where what the handset received goes, in whole frames of 16-bit samples, as it arrives.
class CaptureSink
{
  public:
    virtual ~CaptureSink() = default;
    virtual void Take(const int16_t* samples, size_t frames, uint16_t channels, uint32_t rate) = 0;
};

// Level, silent runs and dropouts of 16-bit frames, taken a block at a time.
//
// A dropout is a gap of at least 1 ms in what arrived where the input had sound: a run of digital silence
// between the first and the last sound or, in a stream of IEC 61937 bursts (their preambles in the first
// two channels), a burst that came later than one burst period after the one before (the zero padding
// between bursts is no gap). The input is the meter given to CompareWith, which maps its sound (every
// millisecond whose peak reaches -60 dBFS, a bit each); both are aligned on their first sample other than 0.
// Without an input every gap counts.
class LevelMeter
{
  public:
    void Add(const int16_t* samples, size_t frames, unsigned channels, uint32_t rate);
    double PeakDb() const;
    double RmsDb() const; // over the channels that carry sound
    unsigned SoundChannels() const;
    // Runs of at least 1 ms of digital silence between the first and the last sound.
    unsigned SilentRuns() const { return m_runs; }
    uint64_t Frames() const { return m_frames; }

    // This meter's frames are the input: keep the map of where it has sound.
    void MapSound() { m_mapSound = true; }
    // Gaps count as dropouts only where this input (a meter with MapSound, fed before the gap ends) had
    // sound.
    void CompareWith(const LevelMeter* input) { m_input = input; }
    unsigned Dropouts() const { return m_dropouts; }
    // Bursts seen (IEC 61937 preambles at the start of a frame).
    uint64_t Bursts() const { return m_bursts; }

    // The run state after frames whose silence bits (bit k: frame k silent) are given, up to 64.
    void Runs(uint64_t silent, unsigned frames);

  private:
    void Map(const int16_t* samples, size_t frames, unsigned channels);
    void FindBursts(const int16_t* samples, size_t frames, unsigned channels);
    void Gap(uint64_t start, uint64_t end); // frames [start, end) were silent or missing
    bool HadSound(uint64_t fromMs, uint64_t toMs) const;

    int m_peak = 0;         // largest magnitude, 16-bit scale
    uint64_t m_squares = 0; // sum of squares over all channels
    uint64_t m_heard = 0;   // bit c: channel c had a sample other than 0 (channels 64 and up share bits)
    uint64_t m_frames = 0;
    uint32_t m_rate = 0;
    uint64_t m_minRun = 1; // frames in 1 ms
    bool m_sound = false;
    uint64_t m_run = 0;
    unsigned m_runs = 0;
    uint64_t m_pos = 0;   // frames the run state has taken
    uint64_t m_first = 0; // the first frame with sound
    unsigned m_dropouts = 0;
    const LevelMeter* m_input = nullptr;
    // The input's sound map: bit k for the millisecond k after its first sound.
    bool m_mapSound = false, m_mapStarted = false;
    std::vector<uint64_t> m_map;
    uint64_t m_mapMs = 0;    // milliseconds mapped
    int m_mapPeak = 0;       // of the millisecond being mapped
    uint64_t m_mapPos = 0;   // frames the map has taken
    uint64_t m_mapFirst = 0; // the input's first frame with sound
    // Bursts.
    uint64_t m_bursts = 0;
    uint64_t m_lastBurst = 0;   // frame of the last preamble
    uint64_t m_burstPeriod = 0; // frames, by the last burst's data type (0: unknown)
};

// Plays the sources at once, each through its own render stream of the started adapter (fdo), and hands
// what the handset received meanwhile to the sink. Returns 0 when every stream ran, 1 when the driver
// refused one (out->status tells why); out gets the endpoint, channels and rate, not the samples.
int PlayStreams(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const std::vector<PcmSource*>& sources,
                const PlayOptions& opt, CaptureSink& sink, Captured* out);

// Plays the inputs at once, each through its own render stream of the started adapter (fdo), and returns
// what the handset received meanwhile. Returns 0 when every stream ran, 1 when the driver refused one.
int PlayWavs(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const std::vector<WavData>& inputs,
             const PlayOptions& opt, Captured* out);
// Level, duration and dropouts (gaps of 1 ms or more where the input had sound, see LevelMeter) of what
// was captured.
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
