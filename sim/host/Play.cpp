/*
 * Plays PCM sources through the render pins of the driver's wave filter in virtual time, gathers
 * what the simulated handset received, and measures its level and gaps. PlayStreams is the core:
 * it opens a pin per source, keeps the cyclic buffers fed, steps the clock and hands whole 16-bit
 * frames to a sink. PlayWavs wraps it with sources and a sink in memory, PlayThroughDriver with
 * files that are measured as they pass. A LevelMeter carries its state from one Add to the next;
 * one that compares with the input's meter needs the input measured ahead of what arrived.
 */
#include "Play.h"

#include "hvsim/Handset.h"

#include <ks.h>
#include <ksim.h>
#include <ksmedia.h>
#include <pcsim.h>
#include <portcls.h>

#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace hvhost
{
namespace
{

uint32_t Le32(const uint8_t* p)
{
    // The top byte is widened before the shift: as a plain int, a byte of 0x80 or more would be
    // shifted into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
// Whole frames of any width as 16-bit samples: 24- and 32-bit samples rounded half away from zero.
void Frames16(const uint8_t* data, size_t frames, const WavFormat& f, std::vector<int16_t>* out)
{
    const size_t n = frames * f.channels;
    out->resize(n);
    if (!n)
        return; // an empty data chunk: no buffer on either side
    int16_t* o = out->data();
    // Half a step is added to the magnitude, so ties move away from zero: with a shift of 8, 128
    // gives 1 and -128 gives -1. The clamp is for the top end, where the 24-bit 0x7FFFFF rounds to
    // 32768 and becomes 32767. 64-bit arithmetic keeps the added half from overflowing a 32-bit
    // sample.
    auto Round = [](int64_t v, unsigned shift) {
        const int64_t half = int64_t(1) << (shift - 1);
        int64_t r = v >= 0 ? (v + half) >> shift : -((-v + half) >> shift);
        return int16_t(std::clamp<int64_t>(r, -32768, 32767));
    };
    const unsigned width = f.bits / 8;
    const size_t gap = f.blockAlign - size_t(f.channels) * width; // bytes after the samples of a frame
    if (std::endian::native == std::endian::little && f.bits == 16 && gap == 0)
    {
        std::memcpy(o, data, n * sizeof(int16_t));
        return;
    }
    const uint8_t* p = data;
    for (size_t i = 0; i < frames; i++, p += gap)
        for (unsigned c = 0; c < f.channels; c++, p += width, o++)
            switch (f.bits)
            {
            // 8-bit WAV samples are unsigned around 128: 0 becomes -32768, 128 becomes 0 and 255
            // becomes 32512.
            case 8:
                *o = int16_t((int(p[0]) - 128) * 256);
                break;
            case 16:
                *o = int16_t(Le16(p));
                break;
            // The three bytes are placed at the top of the word and shifted back down, which
            // extends the sign: FF FF FF becomes -1 before the rounding.
            case 24:
                *o =
                    Round(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8, 8);
                break;
            default:
                *o = Round(int32_t(Le32(p)), 16);
                break;
            }
}

// A WAV in memory as a source.
class MemorySource : public PcmSource
{
  public:
    explicit MemorySource(const WavData& w) : m_wav(w) {}
    const WavFormat& Format() const override { return m_wav; }
    double Seconds() const override { return m_wav.Seconds(); }
    size_t Read(uint8_t* buffer, size_t max) override
    {
        // max is cut to whole frames first, so a read does not split a frame: 65536 bytes of
        // 6-byte frames become 65532. The result is 0 once the data is used up, which is the end
        // for the caller.
        size_t n = std::min(max / m_wav.blockAlign * m_wav.blockAlign, m_wav.data.size() - m_pos);
        if (!n)
            return 0;
        std::memcpy(buffer, m_wav.data.data() + m_pos, n);
        m_pos += n;
        return n;
    }

  private:
    // A reference, not a copy: the WAV has to outlive the source.
    const WavData& m_wav;
    size_t m_pos = 0;
};

// A WAV file as a source; what it reads is measured on the way.
class FileSource : public PcmSource
{
  public:
    explicit FileSource(WavReader& r) : m_reader(r) {}
    const WavFormat& Format() const override { return m_reader.Format(); }
    double Seconds() const override { return m_reader.Seconds(); }
    size_t Read(uint8_t* buffer, size_t max) override
    {
        size_t n = m_reader.Read(buffer, max);
        const WavFormat& f = m_reader.Format();
        const size_t frames = n / f.blockAlign;
        if (std::endian::native == std::endian::little && f.bits == 16 && f.blockAlign == 2 * f.channels &&
            reinterpret_cast<uintptr_t>(buffer) % alignof(int16_t) == 0)
        {
            // Already 16-bit frames: measured where they were read.
            meter.Add(reinterpret_cast<const int16_t*>(buffer), frames, f.channels, f.rate);
            return n;
        }
        // The converted samples serve the meter only; the caller still gets the bytes in the
        // file's own width.
        Frames16(buffer, frames, f, &m_block);
        meter.Add(m_block.data(), frames, f.channels, f.rate);
        return n;
    }
    LevelMeter meter;

  private:
    WavReader& m_reader;
    std::vector<int16_t> m_block;
};

// What arrived, kept in memory.
class MemorySink : public CaptureSink
{
  public:
    void Take(const int16_t* samples, size_t frames, uint16_t channels, uint32_t) override
    {
        // The parameters hide the members of the same names, hence the explicit this.
        this->channels = channels;
        this->samples.insert(this->samples.end(), samples, samples + frames * channels);
    }
    uint16_t channels = 0;
    std::vector<int16_t> samples;
};

// What arrived, written to a WAV file and measured as it comes.
class FileSink : public CaptureSink
{
  public:
    explicit FileSink(const std::string& path) : m_path(path) {}
    void Take(const int16_t* samples, size_t frames, uint16_t channels, uint32_t rate) override
    {
        if (!Start(channels, rate))
            return;
        m_writer.Write(samples, frames * channels);
        meter.Add(samples, frames, channels, rate);
    }
    // Opens the file on the first call, with the format of that call; later formats are not looked
    // at. m_started keeps a failed open from being tried again, while m_opened remembers how it
    // went.
    bool Start(uint16_t channels, uint32_t rate)
    {
        if (!m_started)
        {
            m_started = true;
            m_opened = m_writer.Open(m_path, channels, rate, &m_error);
        }
        return m_opened;
    }
    // Starting here as well creates the file when no sample arrived. It is also where a failed
    // open is reported, since Take drops its samples without a word in that case.
    bool Finish(uint16_t channels, uint32_t rate, std::string* error)
    {
        if (!Start(channels, rate) || !m_writer.Close(&m_error))
        {
            *error = m_error;
            return false;
        }
        return true;
    }
    LevelMeter meter;

  private:
    std::string m_path, m_error;
    WavWriter m_writer;
    bool m_started = false, m_opened = false;
};

// The data format for the render pin: WAVEFORMATEX for up to two channels of 8 or 16 bits, otherwise
// WAVEFORMATEXTENSIBLE.
std::vector<uint8_t> PinFormat(const WavData& w)
{
    // Stereo at 24 bits is extensible because of its width, and six channels at 16 bits because of
    // their count.
    bool extensible = w.channels > 2 || w.bits > 16;
    std::vector<uint8_t> f(extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)
                                      : sizeof(KSDATAFORMAT_WAVEFORMATEX));
    KSDATAFORMAT* df = reinterpret_cast<KSDATAFORMAT*>(f.data());
    df->FormatSize = ULONG(f.size());
    df->SampleSize = w.blockAlign;
    df->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    df->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    df->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wfx.nChannels = w.channels;
    wfx.nSamplesPerSec = w.rate;
    wfx.wBitsPerSample = w.bits;
    wfx.nBlockAlign = w.blockAlign;
    wfx.nAvgBytesPerSec = w.rate * w.blockAlign;
    // The 22 bytes by which WAVEFORMATEXTENSIBLE exceeds WAVEFORMATEX: 2 for the valid bits, 4 for
    // the channel mask and 16 for the subformat GUID.
    wfx.cbSize = extensible ? 22 : 0;
    if (extensible)
    {
        WAVEFORMATEXTENSIBLE ext = {};
        ext.Format = wfx;
        ext.Samples.wValidBitsPerSample = w.bits;
        // The speaker mask for a file that names none, indexed by the channel count from 0 to 8.
        // Each entry has as many bits set as there are channels: 0x33 has four.
        static const uint32_t masks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
        ext.dwChannelMask = w.channelMask ? w.channelMask : masks[w.channels];
        ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        std::memcpy(f.data() + sizeof(KSDATAFORMAT), &ext, sizeof(ext));
    }
    else
        std::memcpy(f.data() + sizeof(KSDATAFORMAT), &wfx, sizeof(wfx));
    return f;
}

// The first sink pin of the wave filter that takes PCM and opens with this format.
NTSTATUS OpenRenderPin(PDEVICE_OBJECT fdo, const std::vector<uint8_t>& format, pcsim::Pin** pin, ULONG* pinId)
{
    if (!pcsim::FilterDescriptor(fdo, "AA_Wave"))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Holds the latest refusal, so when no pin takes the format the caller learns why the last
    // candidate failed; it stays "not found" if there was no candidate.
    NTSTATUS last = STATUS_NOT_FOUND;
    for (ULONG i = pcsim::FindSinkPin(fdo, "AA_Wave", KSDATAFORMAT_SUBTYPE_PCM); i != ~0u;
         i = pcsim::FindSinkPin(fdo, "AA_Wave", KSDATAFORMAT_SUBTYPE_PCM, i + 1))
    {
        last = pcsim::OpenPin(fdo, "AA_Wave", i, reinterpret_cast<const KSDATAFORMAT*>(format.data()), pin);
        if (NT_SUCCESS(last))
        {
            *pinId = i;
            return last;
        }
    }
    return last;
}

void Progress(bool on, double done, double total)
{
    if (!on)
        return;
    int width = 30;
    // Adding 0.5 rounds to the nearest mark: 1 s of 4 s is 7.5 + 0.5 = 8 marks and 22 blanks. A
    // total of zero shows a full bar instead of dividing by it.
    int filled = total > 0 ? int(std::min(1.0, done / total) * width + 0.5) : width;
    std::fprintf(stderr, "\rPlaying %6.2f / %.2f s [%.*s%*s]", done, total, filled,
                 "##############################", width - filled, "");
    std::fflush(stderr);
}

std::string Db(double v)
{
    char b[32];
    // The meters answer -200 for silence; the threshold just above it avoids comparing doubles for
    // equality.
    if (v <= -199.0)
        std::snprintf(b, sizeof b, "-inf");
    else
        std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

} // namespace

// Looks for an isochronous endpoint towards the device: address bit 7 clear, transfer type 1. One
// in an interface's active alternate setting wins; failing that, the first one in the
// configuration is returned, or 0 when there is none. The answer can therefore change once the
// driver has started a stream.
uint8_t PlaybackEndpoint(const hvsim::SimHandset& handset)
{
    uint8_t any = 0;
    for (const auto& itf : handset.Configuration().interfaces)
        for (const auto& ep : itf.endpoints)
            if (!(ep.address & 0x80) && (ep.attributes & 3) == 1)
            {
                if (!any)
                    any = ep.address;
                if (handset.AlternateSetting(itf.number) == itf.alternateSetting)
                    return ep.address;
            }
    return any;
}

bool ReadWav(const std::string& path, WavData* wav, std::string* error, std::vector<std::string>* warnings)
{
    WavReader reader;
    if (!reader.Open(path, error))
        return false;
    if (reader.DataBytes() > SIZE_MAX / 2)
    {
        *error = "\"" + path + "\" is too long to hold in memory";
        return false;
    }
    static_cast<WavFormat&>(*wav) = reader.Format();
    // Sized by what the header promises and then cut to what was read, so a short file does not
    // end in zeros that were never in it. A read error is told apart from that afterwards; wav has
    // been overwritten by then.
    wav->data.resize(size_t(reader.DataBytes()));
    size_t n = reader.Read(wav->data.data(), wav->data.size());
    wav->data.resize(n);
    if (reader.Failed())
    {
        *error = "cannot read \"" + path + "\" to its end";
        return false;
    }
    if (warnings)
        *warnings = reader.Warnings();
    return true;
}

bool WriteWav16(const std::string& path, uint16_t channels, uint32_t rate,
                const std::vector<int16_t>& samples, std::string* error)
{
    WavWriter w;
    if (!w.Open(path, channels, rate, error))
        return false;
    w.Write(samples.data(), samples.size());
    return w.Close(error);
}

namespace
{
// Squares, the peak, the channels heard and each frame's silence of interleaved frames (C channels, 0: any
// count), 64 frames at a time.
template <unsigned C>
void MeasureFrames(LevelMeter& m, const int16_t* s, size_t frames, unsigned channels, uint64_t* squares,
                   int* peak, uint64_t* heard)
{
    // With C nonzero the channel count is a compile-time constant in the inner loop; only C = 0
    // uses the channels argument.
    const unsigned n = C ? C : channels;
    uint64_t sum = 0;
    int top = *peak;
    uint64_t any = 0;
    while (frames)
    {
        // One bit of silent per frame limits a round to 64 frames.
        const unsigned count = unsigned(std::min<size_t>(frames, 64));
        uint64_t silent = 0;
        for (unsigned k = 0; k < count; k++, s += n)
        {
            int frame = 0;
            for (unsigned c = 0; c < n; c++)
            {
                const int v = s[c];
                sum += uint64_t(int64_t(v) * v);
                // Taken as an int, so that -32768 gives 32768, which 16 bits cannot hold.
                const int a = v < 0 ? -v : v;
                top = a > top ? a : top;
                // The OR of a frame's samples is zero only if each of them is zero, so one quiet
                // channel does not make a silent frame.
                frame |= v;
                any |= uint64_t(v != 0) << (c & 63);
            }
            silent |= uint64_t(frame == 0) << k;
        }
        m.Runs(silent, count);
        frames -= count;
    }
    *squares += sum;
    *peak = top;
    *heard |= any;
}
#if defined(__SSE2__)
// Bit k of the result: every word of c[k] is 0xFFFF. A signed pack of 32-bit lanes into 16 bits gives 0xFFFF
// exactly where both words were 0xFFFF (other pairs saturate to 0x7FFF or 0x8000, or stay 0), so three rounds
// leave one word per frame, in frame order.
inline unsigned AllSetFrames8(const __m128i* c)
{
    const __m128i a0 = _mm_packs_epi32(c[0], c[1]), a1 = _mm_packs_epi32(c[2], c[3]);
    const __m128i a2 = _mm_packs_epi32(c[4], c[5]), a3 = _mm_packs_epi32(c[6], c[7]);
    const __m128i d = _mm_packs_epi32(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
    const __m128i e = _mm_cmpeq_epi16(d, _mm_set1_epi16(-1));
    // Packing e with itself repeats the eight results in the upper half of the mask, which the
    // 0xFF drops.
    return unsigned(_mm_movemask_epi8(_mm_packs_epi16(e, e))) & 0xFFu;
}

// The same for two or eight channels with the vector unit: pairs of squares by one multiply-add (a pair of
// -32768 gives 2^31, so the lanes are taken unsigned), the peak from the largest and smallest sample, the
// channels heard from an OR, a frame's silence from a compare against zero (of a 32-bit lane for two
// channels; of eight frames at once for eight). Frames per vector: four of two channels, one of eight.
template <unsigned C>
void MeasureFramesVector(LevelMeter& m, const int16_t* s, size_t frames, uint64_t* squares, int* peak,
                         uint64_t* heard)
{
    static_assert(C == 2 || C == 8, "two or eight channels");
    constexpr unsigned kPerVector = 8 / C;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero, hi16 = zero, lo16 = zero, any = zero;
    auto Take = [&](const int16_t* p) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i sq = _mm_madd_epi16(x, x);
        // Each 32-bit sum is widened with zeros to 64 bits before it is added, which keeps it
        // unsigned and leaves room for long inputs.
        acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(sq, zero), _mm_unpackhi_epi32(sq, zero)));
        hi16 = _mm_max_epi16(hi16, x);
        // The smallest sample is kept on its own because negating -32768 does not fit 16 bits; the
        // sign is turned at the end, in int.
        lo16 = _mm_min_epi16(lo16, x);
        any = _mm_or_si128(any, x);
        return x;
    };
    size_t f = 0;
    while (frames - f >= kPerVector)
    {
        // A round covers at most 64 frames again: 16 vectors of stereo or 64 vectors of eight
        // channels.
        const size_t vectors = std::min<size_t>((frames - f) / kPerVector, 64 / kPerVector);
        uint64_t silent = 0;
        size_t j = 0;
        if (C == 8)
        {
            for (; j + 8 <= vectors; j += 8)
            {
                __m128i c[8];
                // A vector is one frame of eight channels here, and its comparison is all ones
                // when the frame is silent, which is the form AllSetFrames8 takes.
                for (unsigned k = 0; k < 8; k++, s += 8)
                    c[k] = _mm_cmpeq_epi16(Take(s), zero);
                silent |= uint64_t(AllSetFrames8(c)) << j;
            }
        }
        for (; j < vectors; j++, s += 8)
        {
            const __m128i x = Take(s);
            // A stereo vector yields four bits, one per frame, so vector j fills the bits from 4j
            // to 4j + 3: vector 2 covers frames 8 to 11.
            if (C == 8)
                silent |= uint64_t(_mm_movemask_epi8(_mm_cmpeq_epi16(x, zero)) == 0xFFFF) << j;
            else
                silent |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, zero)))) << (4 * j);
        }
        m.Runs(silent, unsigned(vectors * kPerVector));
        f += vectors * kPerVector;
    }
    uint64_t lanes[2];
    std::memcpy(lanes, &acc, sizeof lanes);
    *squares += lanes[0] + lanes[1];
    int16_t top[8], bottom[8], ors[8];
    std::memcpy(top, &hi16, sizeof top);
    std::memcpy(bottom, &lo16, sizeof bottom);
    std::memcpy(ors, &any, sizeof ors);
    // Lane j always held channel j % C, so for stereo the lanes 0, 2, 4 and 6 are the first
    // channel. Both extremes started at zero, hence they can only raise the peak.
    for (unsigned j = 0; j < 8; j++)
    {
        *peak = std::max({*peak, int(top[j]), -int(bottom[j])});
        *heard |= uint64_t(ors[j] != 0) << (j % C);
    }
    // Up to three stereo frames are left over, and none for eight channels. They have to come
    // after the vector rounds, because Runs counts positions in the order it is called.
    MeasureFrames<C>(m, s, frames - f, C, squares, peak, heard);
}
#endif
} // namespace

void LevelMeter::Runs(uint64_t silent, unsigned frames)
{
    // Per frame: a sound frame ends a silent run (counted when it lasted minRun and followed sound); a silent
    // frame after sound lengthens the run. Here a stretch of either kind at a time.
    while (frames)
    {
        const unsigned quiet = silent == ~uint64_t(0) ? 64u : unsigned(std::countr_one(silent));
        const unsigned q = std::min(quiet, frames);
        // Silence before the first sound is not a run. m_run is a member, so a run may span
        // several blocks and Add calls.
        if (m_sound)
            m_run += q;
        frames -= q;
        m_pos += q;
        if (!frames)
            break;
        // Shifting by 64 would be undefined. A q of 64 cannot get here, since it uses up the at
        // most 64 frames of the call and leaves the loop above.
        silent >>= q; // q < 64 here
        // The shift brought in zero bits from the top, which look like sound; the limit to frames
        // keeps them out.
        const unsigned loud = std::min(unsigned(std::countr_zero(silent)), frames);
        // At 48 kHz m_minRun is 48, so 47 zero frames between sounds pass and 48 count. m_pos
        // stands on the first sound frame after the run: a run over frames 1000 to 1099 is passed
        // on as 1000, 1100. Silence that no sound follows is never counted.
        if (m_sound && m_run >= m_minRun)
        {
            m_runs++;
            // Between bursts the silence is the stream's padding; a missing burst is found by its preambles.
            if (!m_bursts)
                Gap(m_pos - m_run, m_pos);
        }
        if (!m_sound)
            m_first = m_pos;
        m_sound = true;
        m_run = 0;
        frames -= loud;
        m_pos += loud;
        // The same guard against a shift by 64, for a block of sound only.
        silent = loud < 64 ? silent >> loud : 0;
    }
}

namespace
{
// 32768 x 10^(-60/20) is 32.8, rounded up.
const int kSoundPeak = 33; // -60 dBFS
}

// Keeps one bit per millisecond, 64 to a word, set when the loudest sample of that millisecond
// reaches kSoundPeak. Time starts at the first nonzero sample, however faint, so that delays
// before the sound do not matter when two meters are compared.
void LevelMeter::Map(const int16_t* s, size_t frames, unsigned channels)
{
    for (size_t f = 0; f < frames; f++, s += channels)
    {
        int peak = 0;
        for (unsigned c = 0; c < channels; c++)
            peak = std::max(peak, std::abs(int(s[c])));
        if (!m_mapStarted)
        {
            // Leading zero frames only move the position; the map holds nothing for them.
            if (!peak)
            {
                m_mapPos++;
                continue;
            }
            m_mapStarted = true;
            m_mapFirst = m_mapPos;
        }
        m_mapPeak = std::max(m_mapPeak, peak);
        m_mapPos++;
        // Millisecond k holds the frames [k x rate / 1000, (k + 1) x rate / 1000) after the first sound.
        if (m_mapPos - m_mapFirst >= (m_mapMs + 1) * m_rate / 1000)
        {
            // Each 64th millisecond begins a new word, so back() below is the word of the current
            // one.
            if (m_mapMs % 64 == 0)
                m_map.push_back(0);
            if (m_mapPeak >= kSoundPeak)
                m_map.back() |= uint64_t(1) << (m_mapMs % 64);
            m_mapMs++;
            m_mapPeak = 0;
        }
    }
}

bool LevelMeter::HadSound(uint64_t fromMs, uint64_t toMs) const
{
    // Also keeps the word index below inside m_map, which holds bits only for finished
    // milliseconds.
    if (!m_mapStarted || toMs > m_mapMs)
        return false; // past the end of the input (or not read yet)
    // The range excludes toMs, and a single quiet millisecond is enough for false: a gap counts
    // only where the input sounded throughout.
    for (uint64_t k = fromMs; k < toMs; k++)
        if (!((m_map[k / 64] >> (k % 64)) & 1))
            return false;
    return true;
}

void LevelMeter::Gap(uint64_t start, uint64_t end)
{
    // Without an input to compare with, a gap is a dropout by itself.
    if (!m_input)
    {
        m_dropouts++;
        return;
    }
    if (!m_rate || end <= m_first)
        return;
    // A start before the first sound would wrap around in the unsigned subtraction below.
    start = std::max(start, m_first);
    // The start is rounded down and the end up, so partly covered milliseconds are checked too. At
    // 48 kHz with the first sound at frame 0, the gap 1000 to 1100 gives 20 and 23, that is
    // milliseconds 20 to 22. Milliseconds since the first sound make meters of different rates
    // comparable.
    const uint64_t fromMs = (start - m_first) * 1000 / m_rate;
    const uint64_t toMs = ((end - m_first) * 1000 + m_rate - 1) / m_rate;
    if (m_input->HadSound(fromMs, toMs))
        m_dropouts++;
}

// Looks for the sync pair in the first two channels of a frame and reports a burst that comes
// late. If the pair sits in the last frame of a block, its type word is not in reach and the
// period of the burst before stays in force.
void LevelMeter::FindBursts(const int16_t* s, size_t frames, unsigned channels)
{
    if (channels < 2)
        return;
    for (size_t f = 0; f < frames; f++, s += channels)
    {
        if (uint16_t(s[0]) != 0xF872 || uint16_t(s[1]) != 0x4E1F)
            continue;
        // Add raises m_frames only at its end, so here it still counts the blocks before this one.
        const uint64_t pos = m_frames + f;
        if (m_bursts && m_burstPeriod)
        {
            // With AC-3 bursts at frames 0 and 3072, the second was due at 1536. It is 1536 frames
            // late, so the stretch from 1536 to 3072 is judged as a gap.
            const uint64_t due = m_lastBurst + m_burstPeriod;
            if (pos > due && pos - due >= m_minRun)
                Gap(due, pos);
        }
        m_bursts++;
        m_lastBurst = pos;
        // The data type in the next word (the next frame's first channel): AC-3 1536 frames a burst, DTS
        // types I to III 512, 1024, 2048; others keep the period.
        if (f + 1 < frames)
            switch (uint16_t(s[channels]) & 0x1F)
            {
            case 1:
                m_burstPeriod = 1536;
                break;
            case 11:
                m_burstPeriod = 512;
                break;
            case 12:
                m_burstPeriod = 1024;
                break;
            case 13:
                m_burstPeriod = 2048;
                break;
            default:
                break;
            }
    }
}

void LevelMeter::Add(const int16_t* s, size_t frames, unsigned channels, uint32_t rate)
{
    // One millisecond of frames, 44 at 44.1 kHz, and at least one frame at very low rates.
    m_minRun = std::max<uint32_t>(1, rate / 1000);
    m_rate = rate;
    if (m_mapSound)
        Map(s, frames, channels);
    // Runs ahead of the measuring below, because Runs leaves silent stretches alone once m_bursts
    // is nonzero: the padding of this block must already be known as such.
    FindBursts(s, frames, channels);
    switch (channels)
    {
    case 1:
        MeasureFrames<1>(*this, s, frames, channels, &m_squares, &m_peak, &m_heard);
        break;
#if defined(__SSE2__)
    case 2:
        MeasureFramesVector<2>(*this, s, frames, &m_squares, &m_peak, &m_heard);
        break;
    case 8:
        MeasureFramesVector<8>(*this, s, frames, &m_squares, &m_peak, &m_heard);
        break;
#else
    case 2:
        MeasureFrames<2>(*this, s, frames, channels, &m_squares, &m_peak, &m_heard);
        break;
    case 8:
        MeasureFrames<8>(*this, s, frames, channels, &m_squares, &m_peak, &m_heard);
        break;
#endif
    case 6:
        MeasureFrames<6>(*this, s, frames, channels, &m_squares, &m_peak, &m_heard);
        break;
    default:
        MeasureFrames<0>(*this, s, frames, channels, &m_squares, &m_peak, &m_heard);
        break;
    }
    // Last, since FindBursts reads it as the position of the block's first frame.
    m_frames += frames;
}

double LevelMeter::PeakDb() const
{
    // Half of full scale, 16384, gives -6.02 dB. Silence has no logarithm and gets -200 instead.
    return m_peak > 0 ? 20.0 * std::log10(m_peak / 32768.0) : -200.0;
}

unsigned LevelMeter::SoundChannels() const
{
    return unsigned(std::popcount(m_heard));
}

// The mean is taken over the channels that carried sound, so a tone in two of eight channels is
// not diluted by the six silent ones. A sum above zero implies at least one such channel and one
// frame, so the division has no zero below it.
double LevelMeter::RmsDb() const
{
    const double sum = double(m_squares);
    unsigned n = SoundChannels();
    return sum > 0 ? 10.0 * std::log10(sum / (double(m_frames) * n) / (32768.0 * 32768.0)) : -200.0;
}

uint32_t SpeakerCodeByName(const std::string& name)
{
    static const std::pair<const char*, uint32_t> names[] = {
        {"headphones", 1}, {"mono", 2}, {"quad", 3}, {"stereo", 4}, {"surround", 5}, {"5.1", 6}, {"7.1", 7}};
    for (const auto& n : names)
        if (name == n.first)
            return n.second;
    char* end = nullptr;
    unsigned long v = std::strtoul(name.c_str(), &end, 10);
    // The number has to fill the whole text and be a listed code: "6" gives 6, while "6x", "8" and
    // an empty text give 0, the answer for an unknown name. "5.1" never comes this far, since the
    // table is tried first.
    if (!name.empty() && end && !*end && ((v >= 1 && v <= 7) || v == 19 || v == 20))
        return uint32_t(v);
    return 0;
}

unsigned SilentRuns(const std::vector<int16_t>& s, unsigned channels, uint32_t rate)
{
    LevelMeter m;
    // Zero channels are measured as zero frames, which gives no runs.
    m.Add(s.data(), channels ? s.size() / channels : 0, channels, rate);
    return m.SilentRuns();
}

std::vector<int16_t> To16(const WavData& w)
{
    std::vector<int16_t> out;
    // The division drops an incomplete last frame, and a block size of zero yields no samples.
    Frames16(w.data.data(), w.blockAlign ? w.data.size() / w.blockAlign : 0, w, &out);
    return out;
}

int PlayStreams(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const std::vector<PcmSource*>& sources,
                const PlayOptions& opt, CaptureSink& sink, Captured* out)
{
    struct Stream
    {
        PcmSource* source;
        pcsim::Pin* pin = nullptr;
        std::vector<uint8_t> block; // read from the source, not yet taken by the pin
        size_t taken = 0;
        bool ended = false;
        std::vector<uint8_t> silence;
    };
    const size_t kBlockBytes = 1 << 16;
    std::vector<Stream> streams;
    double seconds = 0.0;
    NTSTATUS status = STATUS_SUCCESS;
    for (PcmSource* source : sources)
    {
        Stream st;
        st.source = source;
        const WavFormat& f = source->Format();
        // Silence of 480 frames in the source's own format; unsigned 8-bit samples are silent at
        // 0x80, wider ones at 0.
        st.silence.assign(size_t(f.blockAlign) * 480, f.bits == 8 ? 0x80 : 0);
        ULONG pinId = 0;
        // PinFormat takes a WavData but uses only its format, so an empty one is enough.
        WavData shape;
        static_cast<WavFormat&>(shape) = f;
        status = OpenRenderPin(fdo, PinFormat(shape), &st.pin, &pinId);
        if (!NT_SUCCESS(status))
            break;
        // Added only after its pin opened, so CloseAll meets no null pin, and the size plus one is
        // the number of a refused stream.
        streams.push_back(std::move(st));
        seconds = std::max(seconds, source->Seconds());
    }
    auto CloseAll = [&]() {
        for (Stream& st : streams)
        {
            st.pin->SetState(KSSTATE_STOP);
            st.pin->Close();
            delete st.pin;
            st.pin = nullptr;
        }
    };
    if (!NT_SUCCESS(status))
    {
        std::printf("The driver refused render stream %zu (status %08x).\n", streams.size() + 1,
                    unsigned(status));
        CloseAll();
        out->status = status;
        return 1;
    }
    handset.ClearReceived();

    // Feed each stream like a client: whatever its cyclic buffer has room for, then silence, so that
    // nothing stale plays after the end.
    auto Feed = [&](Stream& st) {
        for (int guard = 0; guard < 64; guard++)
        {
            // A new block is read only when the pin has taken the whole old one. An empty read
            // marks the end for good, and silence follows from then on.
            if (st.taken == st.block.size() && !st.ended)
            {
                // Grown to full size for the read, then cut to the bytes that came.
                st.block.resize(kBlockBytes);
                st.block.resize(st.source->Read(st.block.data(), st.block.size()));
                st.taken = 0;
                st.ended = st.block.empty();
            }
            const ULONG asked = ULONG(st.ended ? st.silence.size() : st.block.size() - st.taken);
            ULONG n = st.ended ? st.pin->Write(st.silence.data(), asked)
                               : st.pin->Write(st.block.data() + st.taken, asked);
            if (!st.ended)
                st.taken += n;
            // A full write says nothing about the room left, so the loop goes on with the next
            // block; a short one ends it.
            if (n < asked)
                break; // the cyclic buffer is full
        }
    };
    for (Stream& st : streams)
    {
        // The buffer is filled before the run state, so the first step already has data to play.
        Feed(st);
        status = st.pin->SetState(KSSTATE_RUN);
        if (!NT_SUCCESS(status))
        {
            std::printf("A render stream did not start (status %08x).\n", unsigned(status));
            CloseAll();
            out->status = status;
            return 1;
        }
    }

    // What arrived on the playback endpoint goes to the sink after each step, in whole frames.
    const uint8_t endpoint = PlaybackEndpoint(handset);
    uint16_t activeChannels = 0;
    std::vector<uint8_t> pending;
    std::vector<int16_t> frames;
    auto Drain = [&]() {
        const hvsim::Bytes& received = handset.Received(endpoint);
        if (received.empty())
            return;
        // Two channels are assumed until the endpoint has been seen active; the frame size follows
        // from this.
        const uint16_t channels = activeChannels ? activeChannels : 2;
        const size_t frameBytes = 2 * size_t(channels);
        uint32_t rate = handset.SamplingFrequency(endpoint);
        rate = rate ? rate : 48000;
        if (pending.empty() && std::endian::native == std::endian::little &&
            reinterpret_cast<uintptr_t>(received.data()) % alignof(int16_t) == 0)
        {
            // Whole frames straight from the handset's buffer; a partial one waits for the rest.
            const size_t n = received.size() / frameBytes;
            if (n)
                sink.Take(reinterpret_cast<const int16_t*>(received.data()), n, channels, rate);
            // The bytes after the last whole frame are copied before the clear, which empties the
            // buffer that received refers to. For stereo, 198 bytes give 49 frames and leave 2
            // bytes here.
            pending.assign(received.begin() + std::ptrdiff_t(n * frameBytes), received.end());
            handset.ClearReceived();
            return;
        }
        // With a partial frame waiting, the new bytes must go behind it, or the samples would be
        // split at the wrong places.
        pending.insert(pending.end(), received.begin(), received.end());
        handset.ClearReceived();
        const size_t n = pending.size() / frameBytes;
        frames.resize(n * channels);
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(frames.data(), pending.data(), 2 * frames.size());
        else
            for (size_t i = 0; i < frames.size(); i++)
                frames[i] = int16_t(Le16(pending.data() + 2 * i));
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(2 * frames.size()));
        sink.Take(frames.data(), n, channels, rate);
    };

    // The virtual clock in 1 ms steps; in real time each step waits for the wall clock.
    const ULONGLONG start = KsimNow();
    // The longest source sets the end, and 200 ms more let the buffered sound go out: 2 s without
    // extra time runs for 2200 ms.
    const ULONGLONG end = start + KSIM_MS(ULONGLONG((seconds + opt.extraSeconds) * 1000.0) + 200);
    auto wallStart = std::chrono::steady_clock::now();
    const bool tty = opt.progress && isatty(2);
    double lastShown = -1.0;
    // A client's period: a quarter of the shortest cyclic buffer (about 26 ms at 44.1 kHz), at least a step.
    unsigned feedSteps = 1000;
    for (const Stream& st : streams)
    {
        const WavFormat& f = st.source->Format();
        // A buffer of 7680 bytes at 48 kHz and 4 bytes a frame lasts 40 ms, which means feeding
        // each 10 steps. Without a DMA channel the length counts as 0 and the pin is fed at each
        // step. The shortest buffer decides for all streams.
        const ULONG bytes = st.pin->DmaChannel() ? st.pin->DmaChannel()->BufferSize() : 0;
        const double ms = f.blockAlign && f.rate ? 1000.0 * bytes / f.blockAlign / f.rate : 0.0;
        feedSteps = std::min(feedSteps, std::max(1u, unsigned(ms / 4)));
    }
    unsigned step = 0;
    while (KsimNow() < end)
    {
        KsimRunFor(KSIM_MS(1));
        // Read before the drain, so that the bytes of this step are split by the current channel
        // count. If the endpoint goes inactive, the last count stays.
        if (const hvsim::EndpointInfo* active = handset.ActiveEndpoint(endpoint))
            activeChannels = active->channels;
        Drain();
        if (++step % feedSteps == 0)
            for (Stream& st : streams)
                Feed(st);
        if (opt.tick)
            opt.tick();
        // The virtual clock counts units of 100 ns, hence 1e7 to the second.
        double done = double(KsimNow() - start) / 1e7;
        // The target is reckoned from the start, not from the previous step, so late wake-ups do
        // not add up.
        if (opt.realTime)
            std::this_thread::sleep_until(wallStart + std::chrono::duration<double>(done));
        if (tty && done - lastShown >= 0.05)
        {
            Progress(true, std::min(done, seconds), seconds);
            lastShown = done;
        }
    }
    if (tty)
    {
        // The line ends at the full length.
        Progress(true, seconds, seconds);
        std::fprintf(stderr, "\n");
    }
    CloseAll();
    // The engine output closes and the pipe drains.
    KsimRunFor(KSIM_MS(100));
    Drain();

    Captured c;
    c.endpoint = endpoint;
    // The channel count of the alternate setting the driver selected while it played.
    c.channels = activeChannels ? activeChannels : 2;
    c.rate = handset.SamplingFrequency(c.endpoint);
    if (!c.rate)
        c.rate = 48000;
    *out = std::move(c);
    return 0;
}

int PlayWavs(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const std::vector<WavData>& inputs,
             const PlayOptions& opt, Captured* out)
{
    std::vector<MemorySource> sources;
    // The pointers below refer to elements of this vector, so it must not reallocate while it
    // grows.
    sources.reserve(inputs.size());
    std::vector<PcmSource*> pointers;
    for (const WavData& w : inputs)
    {
        sources.emplace_back(w);
        pointers.push_back(&sources.back());
    }
    MemorySink sink;
    int rc = PlayStreams(fdo, handset, pointers, opt, sink, out);
    // PlayStreams replaces *out as a whole on success, so the samples can only be moved in
    // afterwards.
    if (rc == 0)
        out->samples = std::move(sink.samples);
    return rc;
}

// The input goes through its meter completely before the captured samples, as Gap looks the
// input's sound up in a finished map. MapSound has to be on before the first Add, or there is no
// map to look in.
PlayReport Measure(const Captured& c, const WavData& input)
{
    LevelMeter in, got;
    in.MapSound();
    got.CompareWith(&in);
    std::vector<int16_t> in16 = To16(input);
    in.Add(in16.data(), input.channels ? in16.size() / input.channels : 0, input.channels, input.rate);
    got.Add(c.samples.data(), c.channels ? c.samples.size() / c.channels : 0, c.channels, c.rate);
    PlayReport r;
    r.channels = c.channels;
    r.rate = c.rate;
    r.seconds = c.rate ? double(got.Frames()) / c.rate : 0.0;
    r.peakDb = got.PeakDb();
    r.rmsDb = got.RmsDb();
    r.soundChannels = got.SoundChannels();
    r.dropouts = got.Dropouts();
    return r;
}

// Returns 0 when played, 1 when the driver refused a stream, 2 when a file could not be read or
// written, and 3 when the input had sound but only silence arrived.
int PlayThroughDriver(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const PlayOptions& opt,
                      PlayReport* report)
{
    WavReader reader;
    std::string error;
    if (!reader.Open(opt.input, &error))
    {
        std::fprintf(stderr, "hvphone-host: %s\n", error.c_str());
        return 2;
    }
    for (const std::string& w : reader.Warnings())
        std::fprintf(stderr, "hvphone-host: warning: %s\n", w.c_str());
    const WavFormat& wav = reader.Format();
    if (!opt.quiet)
        std::printf("Playing \"%s\": %u channels, %u Hz, %u bits, %.2f s\n", opt.input.c_str(), wav.channels,
                    wav.rate, wav.bits, reader.Seconds());
    FileSource source(reader);
    FileSink sink(opt.output);
    // The input is read ahead of what arrives: each gap is judged against the input's sound.
    source.meter.MapSound();
    sink.meter.CompareWith(&source.meter);
    Captured c;
    int rc = PlayStreams(fdo, handset, {&source}, opt, sink, &c);
    if (rc)
        return rc;
    // To PlayStreams a read error looks like the end of the input, so it can only be told apart
    // here, once the stream is over.
    if (reader.Failed())
    {
        std::fprintf(stderr, "hvphone-host: cannot read \"%s\" to its end\n", opt.input.c_str());
        return 2;
    }
    if (!sink.Finish(c.channels, c.rate, &error))
    {
        std::fprintf(stderr, "hvphone-host: %s\n", error.c_str());
        return 2;
    }
    PlayReport r;
    r.channels = c.channels;
    r.rate = c.rate;
    r.seconds = c.rate ? double(sink.meter.Frames()) / c.rate : 0.0;
    r.peakDb = sink.meter.PeakDb();
    r.rmsDb = sink.meter.RmsDb();
    r.soundChannels = sink.meter.SoundChannels();
    r.dropouts = sink.meter.Dropouts();
    const bool inputHasSound = source.meter.PeakDb() > -199.0;
    char text[512];
    if (opt.quiet)
        std::snprintf(text, sizeof text,
                      "Played %.2f s: the device received %u channels, %u Hz, %.3f s, peak %s dBFS, RMS %s "
                      "dBFS, %u dropouts; written to %s\n",
                      reader.Seconds(), r.channels, r.rate, r.seconds, Db(r.peakDb).c_str(),
                      Db(r.rmsDb).c_str(), r.dropouts, opt.output.c_str());
    else
        std::snprintf(text, sizeof text,
                      "Device received: %u channels, %u Hz, 16 bits, %.3f s (%llu bytes on endpoint 0x%02x)\n"
                      "Level: peak %s dBFS, RMS %s dBFS (%u of %u channels carry sound)\n"
                      "Dropouts: %u\n"
                      "Written to %s\n",
                      r.channels, r.rate, r.seconds,
                      (unsigned long long)(sink.meter.Frames() * r.channels * 2), c.endpoint,
                      Db(r.peakDb).c_str(), Db(r.rmsDb).c_str(), r.soundChannels, unsigned(r.channels),
                      r.dropouts, opt.output.c_str());
    r.text = text;
    std::printf("%s", text);
    // Filled before the silence check, so the caller has the numbers with result 3 as well.
    if (report)
        *report = r;
    // A silent input that arrives silent is a success; only sound that was lost gives 3.
    if (r.peakDb <= -199.0 && inputHasSound)
    {
        std::printf("Nothing but silence arrived at the handset, though \"%s\" has sound.\n",
                    opt.input.c_str());
        return 3;
    }
    return 0;
}

} // namespace hvhost
