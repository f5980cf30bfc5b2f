#pragma once

// Drives the AC-3 encoder the way its stream does (six blocks of 256 frames per frame, in the timer DPC's
// context: DISPATCH_LEVEL inside the driver's floating-point save), and decodes frames with ffmpeg.

#include <encoders/ac3/Ac3Encoder.h>

#include <PeriodicTimer.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef HV_BINARY_DIR
#define HV_BINARY_DIR "/tmp"
#endif

namespace ac3test
{

// Input channel order of the encoder.
enum
{
    kL = 0,
    kC = 1,
    kR = 2,
    kLs = 3,
    kRs = 4,
    kLfe = 5
};

constexpr ULONG kConfig51 = 15;    // 3/2 with LFE, 48 kHz
constexpr ULONG kConfigStereo = 2; // 2/0
constexpr ULONG kConfig2 = 0x49F;  // dialnorm 31, surround mode 0, bandwidth 9

struct EncodedStream
{
    std::vector<uint8_t> bytes;             // frames as a raw AC-3 file (big-endian words)
    std::vector<AC3_ENCODE_RESULT> results; // one per block
};

// Runs one command at DISPATCH_LEVEL inside the floating-point save, as the timer DPC does.
inline AC3_ENCODE_RESULT EncodeInDpc(CAc3Encoder* pEncoder, ULONG ulCommand, AC3_ENCODE_COMMAND* pCommand)
{
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    FLOATING_POINT_SAVE_AREA save;
    NTSTATUS fp = SaveFloatingPointState(&save);
    AC3_ENCODE_RESULT result = pEncoder->EncodeCommand(ulCommand, pCommand);
    if (NT_SUCCESS(fp))
        RestoreFloatingPointState(&save);
    KeLowerIrql(oldIrql);
    return result;
}

// Encodes whole frames of interleaved input (six channels in encoder order, `frames` frames; a trailing
// partial frame is dropped).
class Ac3Session
{
  public:
    explicit Ac3Session(ULONG ulConfig = kConfig51, ULONG ulConfig2 = kConfig2)
        : m_ulConfig(ulConfig), m_ulConfig2(ulConfig2), m_pEncoder(CreateAc3Encoder())
    {
        for (ULONG c = 0; c < AC3_INPUT_CHANNELS; ++c)
        {
            m_Pointers[c] = m_pEncoder ? m_pEncoder->m_Input + c : nullptr;
            m_Strides[c] = AC3_INPUT_CHANNELS;
            m_Zero[c] = 0;
        }
    }
    ~Ac3Session() { DeleteAc3Encoder(m_pEncoder); }
    Ac3Session(const Ac3Session&) = delete;
    Ac3Session& operator=(const Ac3Session&) = delete;

    CAc3Encoder* Encoder() { return m_pEncoder; }
    ULONG* Strides() { return m_Strides; }

    // One block of 256 interleaved frames.
    AC3_ENCODE_RESULT EncodeBlock(const double* pInterleaved, ULONG ulCommand = AC3_COMMAND_ENCODE_BLOCK)
    {
        for (ULONG i = 0; i < AC3_INPUT_CHANNELS * AC3_BLOCK_SAMPLES; ++i)
            m_pEncoder->m_Input[i] = pInterleaved[i] + 1e-20;
        AC3_ENCODE_COMMAND& cmd = m_pEncoder->m_Command;
        if (m_ulBlock == 0)
        {
            for (auto& w : m_Frame)
                w = 0;
            cmd.WordsWritten = 0;
        }
        cmd.Signature = AC3_COMMAND_RECORD_SIGNATURE;
        cmd.ppChannels = m_Pointers;
        cmd.pStrides = m_Strides;
        cmd.pReserved = m_Zero;
        cmd.Config = m_ulConfig;
        cmd.Config2 = m_ulConfig2;
        cmd.pOutput = m_Frame;
        cmd.BlockIndex = m_ulBlock;
        AC3_ENCODE_RESULT result = EncodeInDpc(m_pEncoder, ulCommand, &cmd);
        m_ulBlock = cmd.BlockIndex;
        if (m_ulBlock == 0)
        {
            for (USHORT w : m_Frame)
            {
                m_Stream.bytes.push_back(uint8_t(w >> 8));
                m_Stream.bytes.push_back(uint8_t(w & 0xFF));
            }
        }
        m_Stream.results.push_back(result);
        return result;
    }

    EncodedStream& Encode(const std::vector<double>& interleaved)
    {
        const size_t blocks = interleaved.size() / (AC3_INPUT_CHANNELS * AC3_BLOCK_SAMPLES);
        for (size_t b = 0; b + (AC3_BLOCKS_PER_FRAME - 1 - (b % 6)) < blocks; ++b)
            EncodeBlock(interleaved.data() + b * AC3_INPUT_CHANNELS * AC3_BLOCK_SAMPLES);
        return m_Stream;
    }

    EncodedStream& Stream() { return m_Stream; }
    const USHORT* LastFrame() const { return m_Frame; }

  private:
    ULONG m_ulConfig, m_ulConfig2;
    CAc3Encoder* m_pEncoder;
    const double* m_Pointers[AC3_INPUT_CHANNELS];
    ULONG m_Strides[AC3_INPUT_CHANNELS];
    ULONG m_Zero[AC3_INPUT_CHANNELS];
    ULONG m_ulBlock = 0;
    USHORT m_Frame[AC3_FRAME_WORDS] = {};
    EncodedStream m_Stream;
};

// Music-like input in encoder order: six harmonics on a different fundamental per channel with a 0.5 Hz
// tremolo and a little noise (one harmonic, no noise on the LFE), peaking near -3 dBFS. Built as a 2 s loop.
inline std::vector<double> MusicLike(double seconds, unsigned seed)
{
    constexpr double kTwoPi = 6.283185307179586;
    constexpr size_t kLoop = 96000;
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<double> loop(kLoop * 6);
    for (int c = 0; c < 6; ++c)
    {
        const int harmonics = c == kLfe ? 1 : 6;
        const double base = c == kLfe ? 45.0 : 110.0 * (1 + c);
        for (size_t i = 0; i < kLoop; ++i)
        {
            const double t = double(i) / 48000.0;
            double v = 0;
            for (int h = 1; h <= harmonics; ++h)
                v += std::sin(kTwoPi * base * h * t + c) / h;
            v *= 0.3 * (1 + 0.5 * std::sin(kTwoPi * 0.5 * t + c));
            loop[i * 6 + c] = std::clamp(v + (c == kLfe ? 0.0 : noise(rng)), -0.99, 0.99);
        }
    }
    const size_t frames = size_t(seconds * 48000.0);
    std::vector<double> x(frames * 6);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = loop[i % loop.size()];
    return x;
}

// White noise at -12 dBFS RMS on every channel.
inline std::vector<double> Noise(double seconds, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 0.25);
    std::vector<double> x(size_t(seconds * 48000.0) * 6);
    for (double& v : x)
        v = std::clamp(n(rng), -0.99, 0.99);
    return x;
}

inline bool HaveFfmpeg()
{
    static const bool have = std::system("ffmpeg -nostdin -version >/dev/null 2>&1") == 0;
    return have;
}

inline std::string ReadText(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb"))
    {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Float samples and the channel count of a WAV file as ffmpeg writes it (format 3 or extensible).
inline bool ParseFloatWav(const std::string& wav, std::vector<float>* pSamples, int* pChannels)
{
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
        return false;
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(wav[at])) | uint32_t(uint8_t(wav[at + 1])) << 8 |
               uint32_t(uint8_t(wav[at + 2])) << 16 | uint32_t(uint8_t(wav[at + 3])) << 24;
    };
    int channels = 0;
    for (size_t at = 12; at + 8 <= wav.size();)
    {
        const std::string id = wav.substr(at, 4);
        size_t size = u32(at + 4);
        if (id == "fmt " && at + 12 <= wav.size())
            channels = uint8_t(wav[at + 10]) | uint8_t(wav[at + 11]) << 8;
        if (id == "data")
        {
            size = std::min(size, wav.size() - at - 8);
            pSamples->resize(size / 4);
            std::memcpy(pSamples->data(), wav.data() + at + 8, pSamples->size() * 4);
            *pChannels = channels;
            return channels > 0;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

// Decodes a raw AC-3 stream with ffmpeg, CRC checks on and any error fatal. Returns false when ffmpeg
// refuses the stream or reports anything; the samples are interleaved floats in ffmpeg's channel order
// (5.1: L, R, C, LFE, Ls, Rs).
inline bool DecodeWithFfmpeg(const std::vector<uint8_t>& bytes, const std::string& name,
                             std::vector<float>* pSamples, int* pChannels, std::string* pLog)
{
    const std::string dir = std::string(HV_BINARY_DIR) + "/ac3test";
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string in = dir + "/" + name + ".ac3";
    const std::string out = dir + "/" + name + ".wav";
    const std::string log = dir + "/" + name + ".log";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f)
        return false;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::remove(out.c_str());
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -v error -xerror -err_detect crccheck+explode -f ac3 -i '" + in +
        "' -c:a pcm_f32le -f wav -y '" + out + "' 2>'" + log + "'";
    const int rc = std::system(cmd.c_str());
    const std::string text = ReadText(log);
    if (pLog)
        *pLog = text;
    if (rc != 0 || !text.empty())
        return false;
    std::vector<float> samples;
    int channels = 0;
    if (!ParseFloatWav(ReadText(out), &samples, &channels))
        return false;
    if (pSamples)
        *pSamples = std::move(samples);
    if (pChannels)
        *pChannels = channels;
    return true;
}

} // namespace ac3test

namespace ac3test
{
// Reads the first fields of a frame: syncinfo, BSI and block 0 up to its SNR offsets.
struct FrameFields
{
    unsigned sync = 0, crc1 = 0, fscod = 0, frmsizecod = 0, bsid = 0, acmod = 0, dsurmod = 0, lfeon = 0,
             dialnorm = 0;
    unsigned nfchans = 0;
    unsigned blksw[5] = {}, dithflag[5] = {}, chexpstr[5] = {}, chbwcod[5] = {};
    unsigned cplstre = 0, cplinu = 0, rematstr = 0, rematflg = 0, lfeexpstr = 0;
    unsigned exp0[6] = {};
    unsigned baie = 0, csnroffst = 0, fsnroffst = 0;
};

class BitReader
{
  public:
    BitReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    unsigned Get(unsigned bits)
    {
        unsigned v = 0;
        for (unsigned i = 0; i < bits; ++i, ++m_pos)
            v = (v << 1) | (m_pos / 8 < m_n ? (m_p[m_pos / 8] >> (7 - m_pos % 8)) & 1 : 0);
        return v;
    }

  private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
};

inline FrameFields ParseFrame(const uint8_t* p, size_t n)
{
    static const unsigned kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    FrameFields f;
    BitReader r(p, n);
    f.sync = r.Get(16);
    f.crc1 = r.Get(16);
    f.fscod = r.Get(2);
    f.frmsizecod = r.Get(6);
    f.bsid = r.Get(5);
    r.Get(3);
    f.acmod = r.Get(3);
    if ((f.acmod & 1) && f.acmod != 1)
        r.Get(2);
    if (f.acmod & 4)
        r.Get(2);
    if (f.acmod == 2)
        f.dsurmod = r.Get(2);
    f.lfeon = r.Get(1);
    f.dialnorm = r.Get(5);
    if (r.Get(1))
        r.Get(8);
    if (r.Get(1))
        r.Get(8);
    if (r.Get(1))
        r.Get(7);
    r.Get(2);
    if (r.Get(1))
        r.Get(14);
    if (r.Get(1))
        r.Get(14);
    if (r.Get(1))
    {
        const unsigned bytes = r.Get(6) + 1;
        for (unsigned i = 0; i < bytes; ++i)
            r.Get(8);
    }
    f.nfchans = kChannels[f.acmod];
    for (unsigned c = 0; c < f.nfchans; ++c)
        f.blksw[c] = r.Get(1);
    for (unsigned c = 0; c < f.nfchans; ++c)
        f.dithflag[c] = r.Get(1);
    if (r.Get(1))
        r.Get(8);
    f.cplstre = r.Get(1);
    if (f.cplstre)
        f.cplinu = r.Get(1);
    if (f.acmod == 2)
    {
        f.rematstr = r.Get(1);
        if (f.rematstr)
            f.rematflg = r.Get(4);
    }
    for (unsigned c = 0; c < f.nfchans; ++c)
        f.chexpstr[c] = r.Get(2);
    if (f.lfeon)
        f.lfeexpstr = r.Get(1);
    for (unsigned c = 0; c < f.nfchans; ++c)
        f.chbwcod[c] = r.Get(6);
    for (unsigned c = 0; c < f.nfchans + f.lfeon; ++c)
    {
        const bool lfe = c == f.nfchans;
        const unsigned end = lfe ? 7 : 37 + 3 * (f.chbwcod[c] + 12);
        const unsigned strategy = lfe ? 1 : f.chexpstr[c];
        const unsigned groups = lfe             ? 2
                                : strategy == 1 ? (end - 1) / 3
                                : strategy == 2 ? (end + 2) / 6
                                                : (end + 8) / 12;
        f.exp0[c] = r.Get(4);
        for (unsigned g = 0; g < groups; ++g)
            r.Get(7);
        if (!lfe)
            r.Get(2);
    }
    f.baie = r.Get(1);
    if (f.baie)
        r.Get(11);
    if (r.Get(1))
    {
        f.csnroffst = r.Get(6);
        f.fsnroffst = r.Get(4);
    }
    return f;
}

// Plain bitwise CRC-16 (x^16 + x^15 + x^2 + 1, MSB first, register starting at 0) of a byte range.
inline unsigned BitwiseCrc(const uint8_t* p, size_t n)
{
    unsigned crc = 0;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b)
        {
            const unsigned bit = ((p[i] >> b) & 1) ^ ((crc >> 15) & 1);
            crc = (crc << 1) & 0xFFFF;
            if (bit)
                crc ^= 0x8005;
        }
    return crc;
}
} // namespace ac3test
