// Compressed pass-through: an IEC 61937 stream (AC-3 or DTS bursts in 16-bit stereo at 48 kHz, as
// "ffmpeg -f spdif" writes it) goes through the wave filter's pass-through pin, and what the simulated
// handset received on its playback endpoint comes back.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hvsim
{
class SimHandset;
}

namespace hvhost
{

struct PassThroughOptions
{
    unsigned pauseAtMs = 0;  // with pauseForMs: pause the stream after this much device time
    unsigned pauseForMs = 0; // and run it again after this long
    unsigned leadBytes = 0;  // write at most this far ahead of the position (0: as far as the buffer takes)
    bool progress = true;    // a progress line on standard error, when it is a terminal
};

struct PassThroughResult
{
    NTSTATUS status = STATUS_SUCCESS; // of the pin open or a state change that failed
    uint8_t endpoint = 0;
    // What the playback endpoint received while the pin was open: its first two channels (the S/PDIF pair)
    std::vector<uint8_t> received;
};

// Opens the pass-through pin, keeps its cyclic buffer filled ahead of the reported position like a client
// (the input, then zeros), runs the virtual clock until the input has played out, and closes the pin.
// Returns 0, or 1 when the driver refused the pin or a state (out->status tells why).
int PassThrough(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const std::vector<uint8_t>& input,
                const PassThroughOptions& opt, PassThroughResult* out);

// IEC 61937 bursts in a byte stream: the offsets of each Pa Pb sync pair on a 16-bit word boundary.
std::vector<size_t> BurstOffsets(const std::vector<uint8_t>& stream);

// Where the input arrived unchanged: the offset in received at which the input's bytes from its first burst
// to its end follow one another with nothing in between; SIZE_MAX when they do not.
size_t FindUnchanged(const std::vector<uint8_t>& received, const std::vector<uint8_t>& input);

// A raw IEC 61937 file; false with a message when it cannot be read or holds no burst.
bool ReadSpdifFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

} // namespace hvhost
