// ac3enc INPUT.wav OUTPUT.ac3 [--stereo]
//
// Encodes a 48 kHz WAV file (16-, 24- or 32-bit PCM or 32-bit float; 1 to 6 channels in the WAV order
// L, R, C, LFE, Ls, Rs) with the driver's AC-3 encoder at 640 kbit/s and writes the frames as a raw AC-3
// file that players and ffmpeg read. Six channels give 3/2 with LFE, two channels 2/0 (or always with
// --stereo, which keeps L and R); missing channels are coded as silence. The last frame is padded with
// silence.

#include "../../tests/ac3encoder/Ac3Harness.h"

#include <ksim.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Builds the little-endian value byte by byte, so neither alignment nor host byte order matters.
// The caller must have checked that at + 3 lies inside b.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Loads the whole file, then walks the RIFF chunks and stops at the first data chunk, so the fmt
// chunk has to come before it. Samples come out interleaved; integer formats are scaled to the
// range -1 up to just below 1, while floats pass through without clipping. The sample, channel and
// rate outputs are set on success, *pError on failure.
bool ReadWav(const char* path, std::vector<double>* pSamples, unsigned* pChannels, unsigned* pRate,
             std::string* pError)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
    {
        *pError = "cannot open the input";
        return false;
    }
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    {
        *pError = "not a RIFF WAVE file";
        return false;
    }
    unsigned format = 0, channels = 0, bits = 0, rate = 0;
    for (size_t at = 12; at + 8 <= b.size();)
    {
        const uint32_t size = U32(b, at + 4);
        const size_t body = at + 8;
        if (!std::memcmp(b.data() + at, "fmt ", 4) && size >= 16 && body + 16 <= b.size())
        {
            format = b[body] | b[body + 1] << 8;
            channels = b[body + 2] | b[body + 3] << 8;
            rate = U32(b, body + 4);
            bits = b[body + 14] | b[body + 15] << 8;
            // 0xFFFE marks the extensible header, whose real format code sits 24 bytes into the
            // chunk; hence the need for 26 bytes instead of 16.
            if (format == 0xFFFE && size >= 26 && body + 26 <= b.size())
                format = b[body + 24] | b[body + 25] << 8; // sub-format GUID's first word
        }
        else if (!std::memcmp(b.data() + at, "data", 4))
        {
            // channels is still 0 if no usable fmt chunk came first, so this test also rejects
            // that order and keeps the modulo below from dividing by zero.
            if (!channels || channels > 6 || !(format == 1 || format == 3) ||
                !(bits == 16 || bits == 24 || bits == 32) || (format == 3 && bits != 32))
            {
                *pError = "unsupported format: 16/24/32-bit PCM or 32-bit float, 1 to 6 channels";
                return false;
            }
            // The size field can exceed what the file holds, as in a truncated recording; the
            // samples that are present are still used.
            const size_t bytes = std::min<size_t>(size, b.size() - body);
            const size_t width = bits / 8;
            const size_t count = bytes / width;
            // Drops an incomplete last frame: 1000 samples in six channels become 996, which is
            // 166 frames.
            pSamples->resize(count - count % channels);
            for (size_t i = 0; i < pSamples->size(); ++i)
            {
                const uint8_t* p = b.data() + body + i * width;
                // The 24-bit case puts its three bytes at the top of a 32-bit word, so the sign
                // lands in bit 31 and the 2^31 divisor fits: bytes 00 00 80 give -1.0.
                double v;
                if (format == 3)
                {
                    float fl;
                    std::memcpy(&fl, p, 4);
                    v = fl;
                }
                else if (bits == 16)
                    v = int16_t(p[0] | p[1] << 8) / 32768.0;
                else if (bits == 24)
                    v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) /
                        2147483648.0;
                else
                    v = int32_t(U32(b, body + i * width)) / 2147483648.0;
                (*pSamples)[i] = v;
            }
            *pChannels = channels;
            *pRate = rate;
            return true;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte: size 5 moves on
        // by 8 + 5 + 1 = 14 bytes.
        at = body + size + (size & 1);
    }
    *pError = "no data chunk";
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    bool stereo = false;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i)
    {
        if (!std::strcmp(argv[i], "--stereo"))
            stereo = true;
        else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h"))
            files.clear(), files.push_back(nullptr), files.push_back(nullptr), files.push_back(nullptr);
        else
            files.push_back(argv[i]);
    }
    // A help option has put three entries in the list, so it fails this test too and ends in the
    // usage text.
    if (files.size() != 2)
    {
        std::fprintf(
            stderr,
            "usage: ac3enc INPUT.wav OUTPUT.ac3 [--stereo]\n"
            "  Encodes a 48 kHz WAV (1-6 channels, order L R C LFE Ls Rs) to raw AC-3 at 640 kbit/s:\n"
            "  six channels as 3/2 with LFE, two (or --stereo) as 2/0.\n");
        return 2;
    }
    std::vector<double> in;
    unsigned channels = 0, rate = 0;
    std::string error;
    if (!ReadWav(files[0], &in, &channels, &rate, &error))
    {
        std::fprintf(stderr, "ac3enc: %s: %s\n", files[0], error.c_str());
        return 1;
    }
    if (rate != 48000)
    {
        std::fprintf(stderr, "ac3enc: %s: the encoder takes 48000 Hz, not %u Hz\n", files[0], rate);
        return 1;
    }
    stereo = stereo || channels == 2;

    // WAV order L, R, C, LFE, Ls, Rs to the encoder's L, C, R, Ls, Rs, LFE; mono goes to the centre (or to
    // both sides in 2/0).
    static const int kWavToEncoder[6] = {ac3test::kL,   ac3test::kR,  ac3test::kC,
                                         ac3test::kLfe, ac3test::kLs, ac3test::kRs};
    const size_t frames = in.size() / channels;
    // Rounds up to whole AC-3 frames of 1536 samples: 1537 becomes 3072, and 0 stays 0. The zero
    // fill of x supplies both the padding and the silent channels.
    const size_t padded = (frames + 1535) / 1536 * 1536;
    std::vector<double> x(padded * 6, 0.0);
    for (size_t i = 0; i < frames; ++i)
    {
        // Mono is handled apart because the table would send its one channel to the left.
        if (channels == 1)
        {
            if (stereo)
                x[i * 6 + ac3test::kL] = x[i * 6 + ac3test::kR] = in[i];
            else
                x[i * 6 + ac3test::kC] = in[i];
            continue;
        }
        for (unsigned c = 0; c < channels; ++c)
            x[i * 6 + kWavToEncoder[c]] = in[i * channels + c];
    }

    KsimReset(KsimDeterministic);
    int rc = 0;
    {
        // The inner scope destroys the session before KsimCheckClean runs; s is used within that
        // scope too.
        ac3test::Ac3Session session(stereo ? ac3test::kConfigStereo : ac3test::kConfig51, ac3test::kConfig2);
        if (!session.Encoder())
        {
            std::fprintf(stderr, "ac3enc: out of memory\n");
            return 1;
        }
        const ac3test::EncodedStream& s = session.Encode(x);
        FILE* out = std::fopen(files[1], "wb");
        if (!out || std::fwrite(s.bytes.data(), 1, s.bytes.size(), out) != s.bytes.size())
        {
            std::fprintf(stderr, "ac3enc: cannot write %s\n", files[1]);
            rc = 1;
        }
        // Buffered data may not reach the disk until fclose, so a failure here also sets the exit
        // code. The file is closed even after a short write.
        if (out && std::fclose(out) != 0)
            rc = 1;
        // At 640 kbit/s a frame of 1536 samples lasts 32 ms and takes 2560 bytes, so 256000 bytes
        // are reported as 100 frames and 3.20 s.
        if (!rc)
            std::printf("%s: %zu frames (%.2f s), %s, 640 kbit/s\n", files[1], s.bytes.size() / 2560,
                        double(s.bytes.size() / 2560) * 1536 / 48000.0, stereo ? "2/0" : "3/2 + LFE");
    }
    KsimCheckClean();
    return rc;
}
