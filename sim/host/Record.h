// Recording through the driver: a client opens the wave filter's capture pin at the format it wants, runs
// it and reads what the driver converted from the simulated handset's microphone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ntddk.h>

#include "WavFile.h"

namespace pcsim
{
class Pin;
}
namespace hvsim
{
class SimHandset;
}

namespace hvhost
{

struct RecordFormat
{
    uint32_t rate = 48000;
    uint16_t channels = 2;
    uint16_t bits = 16;
    uint16_t BlockAlign() const { return uint16_t(channels * bits / 8); }
};

// The KSDATAFORMAT a recording client opens the capture pin with: WAVEFORMATEX for 16 bits, otherwise
// WAVEFORMATEXTENSIBLE.
std::vector<uint8_t> CaptureDataFormat(const RecordFormat& format);

// One capture pin of a started adapter, read by the client's cursor.
class CaptureSession
{
  public:
    ~CaptureSession() { Close(); }
    // STATUS_NOT_FOUND when the wave filter has no capture pin; else the pin open's status.
    NTSTATUS Open(PDEVICE_OBJECT fdo, const RecordFormat& format);
    NTSTATUS Run();
    NTSTATUS Pause();
    // Takes what the stream produced since the last read: into Data(), or to the sink when one is set;
    // returns the bytes read.
    size_t Poll();
    void Close();
    // Where Poll hands what it read instead of keeping it (null: kept in Data()).
    void SetSink(std::function<void(const uint8_t*, size_t)> sink) { m_sink = std::move(sink); }

    const RecordFormat& Format() const { return m_format; }
    const std::vector<uint8_t>& Data() const { return m_data; }
    std::vector<uint8_t>& Data() { return m_data; }
    pcsim::Pin* Pin() const { return m_pin; }

  private:
    pcsim::Pin* m_pin = nullptr;
    RecordFormat m_format;
    std::vector<uint8_t> m_data;
    std::vector<uint8_t> m_scratch;
    std::function<void(const uint8_t*, size_t)> m_sink;
};

// A microphone for the handset: a WAV file (looped; mono files play on both channels, wider samples keep
// their upper 16 bits), "counting" (left = frame number, right = its complement, both modulo 2^16) or
// "tone[:HZ]" (a half-scale sine, 1000 Hz unless given). False with a message for a file that cannot be
// read.
bool SetMicrophone(hvsim::SimHandset& handset, const std::string& source, std::string* error);

// Integer PCM WAV writer (16, 24 or 32 bits).
bool WriteWavPcm(const std::string& path, const RecordFormat& format, const std::vector<uint8_t>& data,
                 std::string* error);

struct RecordReport
{
    double seconds = 0.0;
    double peakDb = -200.0;
    double rmsDb = -200.0;
    std::string text;
};
RecordReport MeasureRecording(const RecordFormat& format, const std::vector<uint8_t>& data);

// Level and length of a recording, taken a block of whole frames at a time.
class RecordMeter
{
  public:
    explicit RecordMeter(const RecordFormat& format) : m_format(format) {}
    void Add(const uint8_t* frames, size_t bytes);
    RecordReport Report() const;

  private:
    RecordFormat m_format;
    uint64_t m_samples = 0;
    double m_peak = 0.0, m_sum = 0.0;
};

// A recording written to a WAV file as it arrives, in whole frames, and measured on the way: its memory
// stays the same whatever the recording's length.
class RecordFile
{
  public:
    RecordFile() = default;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool Open(const std::string& path, const RecordFormat& format, std::string* error);
    // Any number of bytes; a frame cut between two calls is completed by the next.
    void Take(const uint8_t* bytes, size_t count);
    // Completes the file; false with a message when anything could not be written.
    bool Close(std::string* error);
    bool IsOpen() const { return m_open; }
    uint64_t Bytes() const { return m_bytes; } // taken, a cut frame included
    RecordReport Report() const { return m_meter.Report(); }

  private:
    WavWriter m_writer;
    RecordFormat m_format;
    RecordMeter m_meter{RecordFormat{}};
    std::vector<uint8_t> m_partial; // the start of a frame cut by the last call
    uint64_t m_bytes = 0;
    bool m_open = false;
};

} // namespace hvhost
