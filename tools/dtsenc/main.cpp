// Encodes a six-channel 48 kHz PCM WAV file (16, 24 or 32 bits; channels L, R, C, LFE, Ls, Rs) with the
// driver's DTS encoder and writes the core frames as a raw DTS stream (2,031 bytes a frame). The last
// partial block is padded with silence.
//
// Usage: dtsenc IN.wav OUT.dts
#include "encoders/dts/DtsEncoder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
// The top byte is cast before the shift because a value of 0x80 or more would reach the sign bit
// of int; the lower three fit.
uint32_t Le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The format fields stay 0 until a fmt chunk is read. data holds the raw bytes of the data chunk,
// decoded later in main.
struct Wav
{
    unsigned channels = 0, rate = 0, bits = 0, format = 0;
    std::vector<unsigned char> data;
};

// Checks the container and leaves the sample format to main. It succeeds if a fmt chunk precedes
// the first data chunk; on failure wav may already be partly filled.
bool ReadWav(const char* path, Wav& wav)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // A failed ftell gives -1 and thus an empty buffer, which the 12-byte test below turns away.
    std::vector<unsigned char> all(size > 0 ? static_cast<size_t>(size) : 0);
    bool read = std::fread(all.data(), 1, all.size(), f) == all.size();
    std::fclose(f);
    if (!read)
        return false;
    if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) || std::memcmp(all.data() + 8, "WAVE", 4))
        return false;
    size_t pos = 12;
    bool haveFmt = false;
    while (pos + 8 <= all.size())
    {
        uint32_t size = Le32(&all[pos + 4]);
        size_t body = pos + 8;
        // The loop condition keeps body within the file, so the subtraction can't wrap. After this
        // clamp, the size tests below are enough to keep the reads in bounds.
        if (size > all.size() - body)
            size = static_cast<uint32_t>(all.size() - body);
        if (!std::memcmp(&all[pos], "fmt ", 4) && size >= 16)
        {
            wav.format = all[body] | (all[body + 1] << 8);
            wav.channels = all[body + 2] | (all[body + 3] << 8);
            wav.rate = Le32(&all[body + 4]);
            wav.bits = all[body + 14] | (all[body + 15] << 8);
            if (wav.format == 0xFFFE && size >= 26)
                wav.format = all[body + 24] | (all[body + 25] << 8);
            haveFmt = true;
        }
        else if (!std::memcmp(&all[pos], "data", 4))
        {
            wav.data.assign(all.begin() + static_cast<long>(body),
                            all.begin() + static_cast<long>(body + size));
            return haveFmt;
        }
        pos = body + size + (size & 1);
    }
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: dtsenc IN.wav OUT.dts\n"
                             "  IN.wav: 6 channels (L R C LFE Ls Rs), 48000 Hz, 16-, 24- or 32-bit PCM\n");
        return 2;
    }
    Wav wav;
    if (!ReadWav(argv[1], wav))
    {
        std::fprintf(stderr, "dtsenc: %s is not a readable WAV file\n", argv[1]);
        return 1;
    }
    if (wav.format != 1 || wav.channels != 6 || wav.rate != 48000 ||
        (wav.bits != 16 && wav.bits != 24 && wav.bits != 32))
    {
        std::fprintf(stderr, "dtsenc: need 6-channel 48000 Hz 16/24/32-bit PCM (got %u ch, %u Hz, %u bits)\n",
                     wav.channels, wav.rate, wav.bits);
        return 1;
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (!out)
    {
        std::fprintf(stderr, "dtsenc: cannot write %s\n", argv[2]);
        return 1;
    }
    const unsigned bytesPerSample = wav.bits / 8;
    // The division drops an incomplete last frame: 1000 bytes of 16-bit audio, at 12 bytes a
    // frame, give 83 frames.
    const size_t frames = wav.data.size() / (6 * bytesPerSample);
    CDtsEncoder* pEncoder = CDtsEncoder::Create(wav.bits);
    if (!pEncoder)
    {
        std::fclose(out);
        return 1;
    }
    // One of the two buffers is filled and passed on, chosen by the bit depth: in16 for 16 bits,
    // in32 for 24 and 32.
    std::vector<int16_t> in16(DTS_FRAMES_PER_BURST * 6);
    std::vector<int32_t> in32(DTS_FRAMES_PER_BURST * 6);
    std::vector<unsigned char> burst(DTS_BURST_BYTES);
    size_t blocks = 0;
    for (size_t first = 0; first < frames; first += DTS_FRAMES_PER_BURST, blocks++)
    {
        // Clearing on each pass matters for a short last block, which would otherwise end with
        // samples of the block before. With 512 frames a block, 1000 input frames leave 488 for
        // the second block and 24 of silence.
        std::fill(in16.begin(), in16.end(), 0);
        std::fill(in32.begin(), in32.end(), 0);
        // i counts single interleaved samples, not frames, hence the factor 6 on both limits.
        for (size_t i = 0; i < DTS_FRAMES_PER_BURST * 6 && (first * 6 + i) < frames * 6; i++)
        {
            const unsigned char* p = &wav.data[(first * 6 + i) * bytesPerSample];
            // 24-bit samples are aligned to the top of the 32-bit word, which keeps the sign and
            // gives both depths the same full scale: FF FF FF, or -1, becomes -256.
            if (wav.bits == 16)
                in16[i] = static_cast<int16_t>(p[0] | (p[1] << 8));
            else if (wav.bits == 24)
                in32[i] =
                    static_cast<int32_t>((p[0] << 8) | (p[1] << 16) | (static_cast<uint32_t>(p[2]) << 24));
            else
                in32[i] = static_cast<int32_t>(Le32(p));
        }
        // burst receives the encoder's output but isn't written to the file; the file gets the
        // core frame that Frame() returns after this call.
        pEncoder->EncodeBurst(wav.bits == 16 ? static_cast<const void*>(in16.data()) : in32.data(),
                              burst.data());
        // The core frame as bytes, most significant first.
        unsigned char frame[DTS_FRAME_WORDS * 4];
        const ULONG* pw = pEncoder->Frame();
        // Shifting makes the byte order independent of the host: 0x7FFE8001 is stored as 7F FE 80
        // 01.
        for (unsigned w = 0; w < DTS_FRAME_WORDS; w++)
        {
            frame[4 * w] = static_cast<unsigned char>(pw[w] >> 24);
            frame[4 * w + 1] = static_cast<unsigned char>(pw[w] >> 16);
            frame[4 * w + 2] = static_cast<unsigned char>(pw[w] >> 8);
            frame[4 * w + 3] = static_cast<unsigned char>(pw[w]);
        }
        // The length is given in bytes because a frame doesn't end on a word: 2,031 bytes are 507
        // words and three bytes of the next.
        std::fwrite(frame, 1, DTS_FRAME_BYTES, out);
    }
    CDtsEncoder::Destroy(pEncoder);
    // fclose flushes the last buffered frames, so its result decides the exit code.
    bool ok = std::fclose(out) == 0;
    std::fprintf(stderr, "dtsenc: %zu frames of 512 samples\n", blocks);
    return ok ? 0 : 1;
}
