// Doubles around an S/PDIF encoder stream: the next stream of the chain (the engine output stream's part:
// it takes the bursts through GetData), a PCM producer that brings a chosen number of frames a call, and the
// producer node. Plus the stream's output as the test collects it, and ffmpeg's spdif demuxer on it.
#pragma once

#include "encoders/SpdifEncoderStream.h"

#include <ksim.h>

#include <gtest/gtest.h>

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

namespace spdiftest
{

// The next stream: initialised with the burst format, takes this stream as its producer and pulls.
class FakeNext : public COutputStreamSlots, public CAudioStreamSlots, public IStreamInput, public IBufferInfo
{
  public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUIDAligned(riid, IID_IStreamInput) && bOfferInput)
            *ppv = static_cast<IStreamInput*>(this);
        else if (IsEqualGUIDAligned(riid, IID_IBufferInfo))
            *ppv = static_cast<IBufferInfo*>(this);
        else if (IsEqualGUIDAligned(riid, IID_IOutputStream) || IsEqualGUIDAligned(riid, IID_IUnknown))
            *ppv = static_cast<IOutputStream*>(this);
        else
        {
            *ppv = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        ++lRefs;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ULONG(++lRefs); }
    ULONG Release() override { return ULONG(--lRefs); }

    // IOutputStream
    NTSTATUS Init(const WAVEFORMATEX* pFormat) override
    {
        ++ulInits;
        Format = *pFormat;
        return InitStatus;
    }
    NTSTATUS OutputStop() override
    {
        ++ulStops;
        return STATUS_SUCCESS;
    }
    NTSTATUS Connect(REFIID, IUnknown* pNode) override
    {
        IAudioNode* p = static_cast<IAudioNode*>(pNode);
        if (p)
            p->SetSink(static_cast<IAudioStream*>(this));
        else if (pNodeHeld)
            pNodeHeld->SetSink(nullptr);
        pNodeHeld = p;
        return STATUS_SUCCESS;
    }
    NTSTATUS PowerStateChanged(ULONG, const ULONG*) override { return STATUS_SUCCESS; }

    // IAudioStream (the sink the stream forwards to)
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS StreamStop() override { return STATUS_SUCCESS; }
    NTSTATUS Transfer() override { return STATUS_SUCCESS; }
    NTSTATUS SetFrequency(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetVolume(const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetPosition(PULONG p) override
    {
        *p = ulQueuedFrames;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetPosition(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS Hold() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Unhold() override { return STATUS_NOT_IMPLEMENTED; }
    ULONG HasSpace(ULONG) override { return bHasSpace; }

    // IStreamInput
    NTSTATUS Connect(IStreamSource* p) override
    {
        if (!NT_SUCCESS(ConnectStatus))
            return ConnectStatus;
        pSource = p;
        return STATUS_SUCCESS;
    }
    // IBufferInfo
    NTSTATUS GetBuffer(PVOID*, PULONG, OUTPUT_BUFFER_FORMAT*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetWriteOffset(PULONG p) override
    {
        *p = ulWriteOffset;
        return STATUS_SUCCESS;
    }

    // One pull, as the engine output stream's Transfer makes it; the regions are appended to Received.
    NTSTATUS Pull(ULONG* pulBytes = nullptr)
    {
        PVOID a[2] = {nullptr, nullptr};
        ULONG n[2] = {0, 0};
        NTSTATUS s = pSource ? pSource->GetData(&a[0], &n[0], &a[1], &n[1]) : STATUS_UNSUCCESSFUL;
        for (int i = 0; i < 2; i++)
            if (a[i] && n[i])
                Received.insert(Received.end(), static_cast<uint8_t*>(a[i]),
                                static_cast<uint8_t*>(a[i]) + n[i]);
        if (pulBytes)
            *pulBytes = n[0] + n[1];
        return s;
    }

    long lRefs = 0;
    bool bOfferInput = true;
    ULONG ulInits = 0, ulStops = 0;
    NTSTATUS InitStatus = STATUS_SUCCESS, ConnectStatus = STATUS_SUCCESS;
    WAVEFORMATEX Format = {};
    IAudioNode* pNodeHeld = nullptr;
    IStreamSource* pSource = nullptr;
    ULONG bHasSpace = 1;
    ULONG ulQueuedFrames = 0;
    ULONG ulWriteOffset = 0;
    std::vector<uint8_t> Received;
};

// Frame n of the test programme: a tone per channel, 16-bit samples or 32-bit containers (24 bits on top).
constexpr double kTones[6] = {500, 700,  900,
                              25,  1300, 1700}; // the LFE tone where both decoders pass it // L R C LFE Ls Rs

inline double Programme(size_t n, unsigned c)
{
    return 0.25 * std::sin(2 * M_PI * kTones[c] * double(n) / 48000.0);
}

// The producer above the stream: its own ring of PCM, handed out as up to two regions per call.
class FakeProducer : public IStreamSource
{
  public:
    FakeProducer(unsigned channels, unsigned bits) : m_channels(channels), m_bits(bits)
    {
        m_ring.resize(size_t(kRingFrames) * FrameBytes());
    }
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = this;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    size_t FrameBytes() const { return m_channels * m_bits / 8; }

    // The next GetData brings this many new frames.
    void Offer(ULONG frames) { m_offer = frames; }
    NTSTATUS GetData(PVOID* p1, PULONG n1, PVOID* p2, PULONG n2) override
    {
        const size_t fb = FrameBytes();
        const size_t start = m_pos % kRingFrames;
        for (ULONG i = 0; i < m_offer; i++)
        {
            uint8_t* f = m_ring.data() + ((m_pos + i) % kRingFrames) * fb;
            for (unsigned c = 0; c < m_channels; c++)
            {
                const double v = Programme(m_pos + i, c);
                if (m_bits == 16)
                {
                    const int16_t s = int16_t(std::lrint(v * 32767));
                    std::memcpy(f + 2 * c, &s, 2);
                }
                else
                {
                    const int32_t s = int32_t(std::lrint(v * 8388607)) * 256;
                    std::memcpy(f + 4 * c, &s, 4);
                }
            }
        }
        const size_t first = std::min<size_t>(m_offer, kRingFrames - start);
        *p1 = m_ring.data() + start * fb;
        *n1 = ULONG(first * fb);
        if (m_offer > first)
        {
            *p2 = m_ring.data();
            *n2 = ULONG((m_offer - first) * fb);
        }
        m_pos += m_offer;
        m_offer = 0;
        return STATUS_SUCCESS;
    }
    size_t Produced() const { return m_pos; }

  private:
    static constexpr size_t kRingFrames = 3000; // not a multiple of any block: regions split anywhere
    unsigned m_channels, m_bits;
    std::vector<uint8_t> m_ring;
    size_t m_pos = 0;
    ULONG m_offer = 0;
};

// The producer node (the converter's IAudioNode); its interleaved reads render the programme into a ring.
class FakeNode : public CAudioNodeDefaults
{
  public:
    // 32-bit containers of the given channel count.
    explicit FakeNode(unsigned channels = 6) : m_channels(channels) {}
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = this;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS SetSink(IAudioStream* p) override
    {
        ++ulSetSinks;
        pSink = p;
        return STATUS_SUCCESS;
    }
    NTSTATUS ReadInterleaved6(PVOID pRing, ULONG ulCapacity, PULONG pOffset) override
    {
        const size_t fb = m_channels * 4;
        for (ULONG i = 0; i < kBlock; i++)
        {
            for (unsigned c = 0; c < m_channels; c++)
            {
                const int32_t s = int32_t(std::lrint(Programme(m_pos + i, c) * 8388607)) * 256;
                std::memcpy(static_cast<uint8_t*>(pRing) + *pOffset + 4 * c, &s, 4);
            }
            *pOffset = ULONG((*pOffset + fb) % ulCapacity);
        }
        m_pos += kBlock;
        return STATUS_SUCCESS;
    }
    static constexpr ULONG kBlock = 128;
    IAudioStream* pSink = nullptr;
    ULONG ulSetSinks = 0;

  private:
    unsigned m_channels;
    size_t m_pos = 0;
};

inline WAVEFORMATEX Pcm(unsigned channels, unsigned rate = 48000, unsigned bits = 32)
{
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = USHORT(channels);
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = USHORT(bits);
    f.nBlockAlign = USHORT(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// The DPC's context for the data path.
struct InDpc
{
    InDpc() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
    ~InDpc() { KeLowerIrql(old); }
    KIRQL old;
};

inline uint16_t Word(const std::vector<uint8_t>& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

inline bool HaveFfmpeg()
{
    static const bool have = std::system("ffmpeg -nostdin -version >/dev/null 2>&1") == 0;
    return have;
}

inline std::string TempPath(const std::string& name)
{
    return std::string(HV_BINARY_DIR) + "/spdif-" + std::to_string(getpid()) + "-" + name;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Decoded
{
    int status = -1;
    std::string errors;
    std::vector<float> samples; // interleaved, 6 channels
    size_t Frames() const { return samples.size() / 6; }
};

// ffmpeg's spdif demuxer and its decoders on a stream of 16-bit stereo frames (raw, or a WAV file: the
// demuxer looks for the burst preambles); any decoder message or a failed CRC makes it fail (-xerror).
inline Decoded DecodeSpdif(const std::string& path, bool strict = true)
{
    const std::string out = path + ".f32", err = path + ".err";
    std::remove(out.c_str());
    const std::string cmd = std::string("ffmpeg -nostdin -hide_banner -v error ") +
                            (strict ? "-xerror -err_detect crccheck+explode " : "") + "-f spdif -i '" + path +
                            "' -ac 6 -f f32le -y '" + out + "' 2>'" + err + "'";
    Decoded d;
    d.status = std::system(cmd.c_str());
    d.errors = ReadFile(err);
    const std::string bytes = ReadFile(out);
    d.samples.resize(bytes.size() / 4);
    std::memcpy(d.samples.data(), bytes.data(), d.samples.size() * 4);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return d;
}

inline Decoded DecodeSpdifBytes(const std::vector<uint8_t>& stream, const std::string& name,
                                bool strict = true)
{
    const std::string path = TempPath(name + ".spdif");
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    Decoded d = DecodeSpdif(path, strict);
    std::remove(path.c_str());
    return d;
}

// Least-squares fit of a tone of known frequency on one decoded channel: level in dB (full scale 1.0) and
// the ratio of the tone's power to the rest of the channel.
struct ToneFit
{
    double levelDb;
    double snrDb;
};

inline ToneFit FitTone(const std::vector<float>& y, int channels, int channel, double freq, size_t from,
                       size_t count)
{
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
    for (size_t n = from; n < from + count; n++)
    {
        const double x = y[n * channels + channel];
        const double ph = 2 * M_PI * freq * double(n) / 48000.0;
        const double s = std::sin(ph), c = std::cos(ph);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x * s;
        xc += x * c;
        xx += x * x;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    const double tone = a * xs + b * xc, rest = xx - tone;
    return {20 * std::log10(std::hypot(a, b) + 1e-30), 10 * std::log10(tone / (rest > 1e-30 ? rest : 1e-30))};
}

// Burst preambles at the start of frames of a 16-bit stereo stream: their frame positions.
inline std::vector<size_t> BurstFrames(const std::vector<uint8_t>& b)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 8 <= b.size(); i += 4)
        if (Word(b, i) == 0xF872 && Word(b, i + 2) == 0x4E1F)
            at.push_back(i / 4);
    return at;
}

} // namespace spdiftest
