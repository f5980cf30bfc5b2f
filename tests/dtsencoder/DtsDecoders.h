// Encoding helpers and the two outside decoders (ffmpeg, and libdca's dcadec) for the DTS encoder tests.
#pragma once

#include "encoders/dts/DtsEncoder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace dtstest
{
// Input channel order of the encoder: L, R, C, LFE, Ls, Rs (also the order both decoders output).
constexpr int kChannels = 6;
constexpr double kRate = 48000.0;

struct Decoded
{
    std::vector<float> samples; // interleaved, 6 channels, full scale 1.0 (when asked for)
    size_t frames = 0;          // decoded frames of 6 samples
    std::string errors;         // what the decoder wrote to stderr
    int status = -1;
    size_t Frames() const { return frames; }
};

inline bool HaveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string TempPath(const char* name)
{
    return std::string(HV_BINARY_DIR) + "/dtsencoder-" + std::to_string(getpid()) + "-" + name;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a command with stdout into a file and stderr into pErrors; returns the exit status.
inline int Run(const std::string& command, const std::string& outPath, std::string* pErrors)
{
    std::string errPath = TempPath("stderr.txt");
    int status = std::system((command + " >'" + outPath + "' 2>'" + errPath + "'").c_str());
    *pErrors = ReadFile(errPath);
    std::remove(errPath.c_str());
    return status;
}

// Encodes whole 512-frame blocks of interleaved input (int16_t for 16-bit sources, int32_t otherwise) and
// returns the raw stream: each burst's core frame, 2,031 bytes, taken from the burst's 16-bit words.
template <typename Sample>
std::string Encode(CDtsEncoder& enc, const std::vector<Sample>& input,
                   std::vector<ULONG>* pFrameBits = nullptr)
{
    std::string stream;
    stream.reserve(input.size() / (DTS_FRAMES_PER_BURST * kChannels) * DTS_FRAME_BYTES);
    std::vector<unsigned char> burst(DTS_BURST_BYTES);
    for (size_t first = 0; first + DTS_FRAMES_PER_BURST * kChannels <= input.size();
         first += DTS_FRAMES_PER_BURST * kChannels)
    {
        enc.EncodeBurst(input.data() + first, burst.data());
        if (pFrameBits)
            pFrameBits->push_back(enc.FrameBits());
        for (size_t i = 0; i < DTS_FRAME_BYTES; i++)
        {
            // Word w of the payload sits at burst bytes 8 + 2w (little endian); its high byte comes first.
            size_t w = i / 2;
            stream.push_back(static_cast<char>(burst[8 + 2 * w + (i & 1 ? 0 : 1)]));
        }
    }
    return stream;
}

// Reads the float samples of a decoder's output file from byte `offset` on; only counts them unless asked.
inline void LoadSamples(const std::string& path, size_t offset, bool wantSamples, Decoded& d)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    size_t size = static_cast<size_t>(in.tellg());
    size_t count = size > offset ? (size - offset) / 4 : 0;
    d.frames = count / kChannels;
    if (wantSamples)
    {
        d.samples.resize(count);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(d.samples.data()), static_cast<std::streamsize>(count * 4));
    }
}

inline Decoded DecodeFfmpeg(const std::string& stream, bool wantSamples = true)
{
    std::string path = TempPath("ffmpeg.dts");
    std::string outPath = path + ".f32";
    std::ofstream(path, std::ios::binary) << stream;
    Decoded d;
    d.status =
        Run("ffmpeg -nostdin -hide_banner -v error -f dts -i '" + path + "' -f f32le -acodec pcm_f32le -",
            outPath, &d.errors);
    LoadSamples(outPath, 0, wantSamples, d);
    std::remove(path.c_str());
    std::remove(outPath.c_str());
    return d;
}

// libdca's decoder writes a six-channel float WAV file.
inline Decoded DecodeDcadec(const std::string& stream, bool wantSamples = true)
{
    std::string path = TempPath("dcadec.dts");
    std::string outPath = path + ".wav";
    std::ofstream(path, std::ios::binary) << stream;
    Decoded d;
    d.status = Run("dcadec -o wav6 '" + path + "'", outPath, &d.errors);
    std::string head(4096, '\0');
    {
        std::ifstream in(outPath, std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(in.gcount()));
    }
    size_t pos = 12;
    while (pos + 8 <= head.size())
    {
        uint32_t size;
        std::memcpy(&size, head.data() + pos + 4, 4);
        if (!head.compare(pos, 4, "data"))
        {
            LoadSamples(outPath, pos + 8, wantSamples, d);
            break;
        }
        pos += 8 + size + (size & 1);
    }
    std::remove(path.c_str());
    std::remove(outPath.c_str());
    return d;
}

// Least-squares fit of a sinusoid of known frequency to one channel from frame `from` on: amplitude (full
// scale 1.0) and the ratio of the tone's power to everything else, in dB.
struct ToneFit
{
    double amplitude;
    double snrDb;
};

inline ToneFit FitTone(const std::vector<float>& interleaved, int channel, double freq, size_t from,
                       size_t count)
{
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
    for (size_t n = from; n < from + count; n++)
    {
        double x = interleaved[n * kChannels + channel];
        double ph = 2 * M_PI * freq * static_cast<double>(n) / kRate;
        double s = std::sin(ph), c = std::cos(ph);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x * s;
        xc += x * c;
        xx += x * x;
    }
    double det = ss * cc - sc * sc;
    double a = (xs * cc - xc * sc) / det;
    double b = (xc * ss - xs * sc) / det;
    double tone = a * xs + b * xc; // energy the fit explains
    double rest = xx - tone;
    ToneFit f;
    f.amplitude = std::hypot(a, b);
    f.snrDb = 10 * std::log10(tone / (rest > 1e-30 ? rest : 1e-30));
    return f;
}
} // namespace dtstest
