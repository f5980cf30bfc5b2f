// WAV files read and written a block at a time, so that a file of any length takes bounded memory.
//
// The reader takes RIFF and RF64 WAVE files. As other readers do, it plays the first format and data
// chunks; a later format or data chunk, a data chunk that runs past the end of the file and a RIFF size
// that does not match the file are warnings, not errors. The writer writes integer PCM (16 bits unless
// asked) and switches to RF64 when the data passes the 4 GiB a RIFF size can count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace hvhost
{

struct WavFormat
{
    uint16_t formatTag = 1; // 1 PCM (also for WAVE_FORMAT_EXTENSIBLE with the PCM subformat)
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint16_t blockAlign = 0;
    uint32_t channelMask = 0;
    bool extensible = false;
};

class WavReader
{
  public:
    WavReader() = default;
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    ~WavReader();

    // Reads the chunk list. Refuses (false, with a message naming the file) what is no WAVE file, has no
    // format or data chunk, or holds a format the render pin does not take (see PinTakes).
    bool Open(const std::string& path, std::string* error);
    const WavFormat& Format() const { return m_format; }
    // The data bytes the file holds, in whole frames.
    uint64_t DataBytes() const { return m_dataBytes; }
    uint64_t Frames() const { return m_format.blockAlign ? m_dataBytes / m_format.blockAlign : 0; }
    double Seconds() const { return m_format.rate ? double(Frames()) / m_format.rate : 0.0; }
    // What was odd about the file but did not stop it from playing, one sentence each.
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    // Reads up to max bytes of data, in whole frames; 0 at the end. A read error ends the data early
    // and sets Failed().
    size_t Read(uint8_t* buffer, size_t max);
    bool Failed() const { return m_failed; }
    // Back to the first frame.
    bool Rewind();

  private:
    FILE* m_file = nullptr;
    std::string m_path;
    WavFormat m_format;
    uint64_t m_dataOffset = 0;
    uint64_t m_dataBytes = 0;
    uint64_t m_dataRead = 0;
    bool m_failed = false;
    std::vector<std::string> m_warnings;
};

// Whether the render pin takes the format: integer PCM of 8, 16, 24 or 32 bits, 1 to 8 channels,
// 100 to 192000 Hz. When not, why, in a sentence about "what".
bool PinTakes(const WavFormat& format, const std::string& what, std::string* why);

class WavWriter
{
  public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // Starts a 16-bit PCM file. riffLimit is the largest RIFF size written as such; past it the file
    // becomes RF64 (smaller limits only for tests).
    bool Open(const std::string& path, uint16_t channels, uint32_t rate, std::string* error,
              uint64_t riffLimit = 0xFFFFFFFFull);
    // Starts a PCM file of 8, 16, 24 or 32 bits; its samples go in through WriteBytes.
    bool OpenPcm(const std::string& path, uint16_t channels, uint32_t rate, uint16_t bits,
                 std::string* error);
    bool Write(const int16_t* samples, size_t count);    // 16-bit files
    bool WriteBytes(const uint8_t* bytes, size_t count); // little-endian samples of the file's width
    // Completes the header. False (with a message) when anything could not be written.
    bool Close(std::string* error);
    uint64_t DataBytes() const { return m_dataBytes; }

  private:
    bool Start(const std::string& path, uint16_t channels, uint32_t rate, uint16_t bits, std::string* error,
               uint64_t riffLimit);

    FILE* m_file = nullptr;
    std::unique_ptr<char[]> m_buffer; // the stream's: few, large writes
    std::string m_path;
    uint64_t m_dataBytes = 0;
    uint64_t m_riffLimit = 0;
    uint16_t m_blockAlign = 0;
    bool m_failed = false;
    bool m_regular = false; // a regular file: cut to its length at Close
};

} // namespace hvhost
