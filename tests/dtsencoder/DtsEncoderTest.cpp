// DTS encoder: frame header and burst layout, clean decoding by ffmpeg and libdca, channel placement and
// levels of tones, and the repack of a frame that emulates the sync word.
#include "DtsDecoders.h"
#include "../support/oracle.h"

#include <gtest/gtest.h>
#include <ksim.h>

#include <memory>

using namespace dtstest;

namespace
{
constexpr uint32_t kSync = 0x7FFE8001;

struct EncoderDeleter
{
    void operator()(CDtsEncoder* p) const { CDtsEncoder::Destroy(p); }
};
using EncoderPtr = std::unique_ptr<CDtsEncoder, EncoderDeleter>;

// Reads a raw frame's fields most significant bit first.
class BitReader
{
  public:
    BitReader(const std::string& s, size_t offset) : m_s(s), m_base(offset * 8) {}
    uint32_t Get(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, m_pos++)
        {
            size_t bit = m_base + m_pos;
            v = (v << 1) | ((static_cast<unsigned char>(m_s[bit / 8]) >> (7 - bit % 8)) & 1);
        }
        return v;
    }
    size_t Position() const { return m_pos; }

  private:
    const std::string& m_s;
    size_t m_base;
    size_t m_pos = 0;
};

struct Header
{
    uint32_t sync, ftype, shortBlocks, cpf, nblks, fsize, amode, sfreq, rate, aspf, lff, hflag, filts, pcmr;
};

Header ParseHeader(const std::string& stream, size_t frame)
{
    BitReader r(stream, frame * DTS_FRAME_BYTES);
    Header h{};
    h.sync = r.Get(32);
    h.ftype = r.Get(1);
    h.shortBlocks = r.Get(5);
    h.cpf = r.Get(1);
    h.nblks = r.Get(7);
    h.fsize = r.Get(14);
    h.amode = r.Get(6);
    h.sfreq = r.Get(4);
    h.rate = r.Get(5);
    r.Get(5 + 3 + 1); // MIX..HDCD, extension audio id and flag
    h.aspf = r.Get(1);
    h.lff = r.Get(2);
    h.hflag = r.Get(1);
    h.filts = r.Get(1);
    r.Get(4 + 2); // version, copy history
    h.pcmr = r.Get(3);
    return h;
}

// Per band of every channel: the transient and prediction modes of a frame, read from its side information.
struct Modes
{
    int tmode[5][32];
    int pmode[5][32];
};

Modes ParseModes(const std::string& stream, size_t frame)
{
    BitReader r(stream, frame * DTS_FRAME_BYTES);
    r.Get(104);                     // frame header
    r.Get(7 + 5 * 21);              // subframe and channel counts, per-channel coding fields
    r.Get(5 * (1 + 4 * 2 + 5 * 3)); // code selection
    r.Get(5);                       // subsubframes, partial samples
    Modes m{};
    for (int c = 0; c < 5; c++)
        for (int b = 0; b < 32; b++)
            m.pmode[c][b] = static_cast<int>(r.Get(1));
    for (int c = 0; c < 5; c++)
        for (int b = 0; b < 32; b++)
            if (m.pmode[c][b])
                r.Get(12);
    int abits[5][30];
    for (int c = 0; c < 5; c++)
        for (int b = 0; b < 30; b++)
            abits[c][b] = static_cast<int>(r.Get(5));
    for (int c = 0; c < 5; c++)
        for (int b = 0; b < 30; b++)
            m.tmode[c][b] = abits[c][b] ? static_cast<int>(r.Get(2)) : 0;
    return m;
}

// Six channels of tones (amplitude in full scale), in the input order L, R, C, LFE, Ls, Rs.
template <typename Sample>
std::vector<Sample> Tones(const double (&freq)[6], double amplitude, double seconds)
{
    size_t frames = static_cast<size_t>(seconds * kRate) / DTS_FRAMES_PER_BURST * DTS_FRAMES_PER_BURST;
    std::vector<Sample> v(frames * kChannels);
    for (size_t n = 0; n < frames; n++)
        for (int c = 0; c < kChannels; c++)
        {
            double x = amplitude * std::sin(2 * M_PI * freq[c] * static_cast<double>(n) / kRate);
            if constexpr (sizeof(Sample) == 2)
                v[n * kChannels + c] = static_cast<Sample>(std::lround(x * 32767));
            else
                v[n * kChannels + c] = static_cast<Sample>(std::lround(x * 8388607) * 256);
        }
    return v;
}

// A minute of varied 16-bit programme: silence, tones, noise bursts with hard onsets, clicks and sweeps,
// different on every channel.
std::vector<int16_t> Programme(double seconds)
{
    size_t frames = static_cast<size_t>(seconds * kRate) / DTS_FRAMES_PER_BURST * DTS_FRAMES_PER_BURST;
    std::vector<int16_t> v(frames * kChannels);
    uint32_t seed = 12345;
    for (size_t n = 0; n < frames; n++)
    {
        double t = static_cast<double>(n) / kRate;
        int section = static_cast<int>(t / 1.5);
        for (int c = 0; c < kChannels; c++)
        {
            seed = seed * 1664525u + 1013904223u;
            double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 2;
            double x = 0;
            switch ((section + c) % 6)
            {
            case 0: // silence
                break;
            case 1: // tone
                x = 0.5 * std::sin(2 * M_PI * (110.0 * (c + 1)) * t);
                break;
            case 2: // noise bursts starting hard every 0.1 s
                x = std::fmod(t, 0.1) < 0.03 ? 0.7 * noise : 0;
                break;
            case 3: // clicks
                x = (n % 4800) < 3 ? 0.9 : 0;
                break;
            case 4: // sweep
                x = 0.4 * std::sin(2 * M_PI * (50.0 + 4000.0 * std::fmod(t, 1.5)) * t);
                break;
            default: // full-scale noise
                x = 0.99 * noise;
                break;
            }
            v[n * kChannels + c] = static_cast<int16_t>(std::lround(x * 32767));
        }
    }
    return v;
}

// Plants the sync word in the first packing of chosen frames.
class CPlantingEncoder : public CDtsEncoder
{
  public:
    explicit CPlantingEncoder(ULONG ulBits) : CDtsEncoder(ulBits) {}
    static CPlantingEncoder* Create(ULONG ulBits)
    {
        void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(CPlantingEncoder), DTS_ENCODER_POOL_TAG);
        RtlZeroMemory(p, sizeof(CPlantingEncoder));
        return new (p) CPlantingEncoder(ulBits);
    }
    static void Destroy(CPlantingEncoder* p)
    {
        p->~CPlantingEncoder();
        ExFreePoolWithTag(p, DTS_ENCODER_POOL_TAG);
    }
    ~CPlantingEncoder() override = default;

    ULONG m_ulPlantFrame = ~0u; // frame to plant in; ~0u plants in every frame
    ULONG m_ulFrame = 0;
    ULONG m_ulPacks = 0;
    bool m_bHalfWord = false;

  protected:
    VOID OnPacked(ULONG* pWords, ULONG ulWords) override
    {
        // The first packing of a frame follows a new count; a repack comes before the next frame.
        if (m_ulPacksThisFrame++ == 0 && (m_ulPlantFrame == ~0u || m_ulPlantFrame == m_ulFrame))
        {
            if (m_bHalfWord)
            {
                pWords[200] = (pWords[200] & 0xFFFF0000u) | (kSync >> 16);
                pWords[201] = (pWords[201] & 0x0000FFFFu) | (kSync << 16);
            }
            else
            {
                pWords[ulWords - 2] = kSync;
            }
        }
        m_ulPacks++;
    }

  public:
    void NextFrame()
    {
        m_ulFrame++;
        m_ulPacksThisFrame = 0;
    }

  private:
    ULONG m_ulPacksThisFrame = 0;
};

template <typename Sample>
std::string EncodePlanting(CPlantingEncoder& enc, const std::vector<Sample>& input, std::vector<ULONG>* pBits)
{
    std::string stream;
    std::vector<unsigned char> burst(DTS_BURST_BYTES);
    for (size_t first = 0; first + DTS_FRAMES_PER_BURST * kChannels <= input.size();
         first += DTS_FRAMES_PER_BURST * kChannels)
    {
        enc.EncodeBurst(input.data() + first, burst.data());
        enc.NextFrame();
        pBits->push_back(enc.FrameBits());
        for (size_t i = 0; i < DTS_FRAME_BYTES; i++)
            stream.push_back(static_cast<char>(burst[8 + 2 * (i / 2) + (i & 1 ? 0 : 1)]));
    }
    return stream;
}

const double kToneFreqs[6] = {500.0, 700.0, 1100.0, 25.0, 1700.0, 2300.0}; // L R C LFE Ls Rs
} // namespace

struct ResolutionCase
{
    ULONG bits;
    uint32_t pcmr;
};

class DtsHeader : public ::testing::TestWithParam<ResolutionCase>
{
};

TEST_P(DtsHeader, FieldsAndBurstLayout)
{
    const ResolutionCase rc = GetParam();
    EncoderPtr enc(CDtsEncoder::Create(rc.bits));
    ASSERT_TRUE(enc);
    std::vector<unsigned char> burst(DTS_BURST_BYTES);
    std::vector<int16_t> in16(DTS_FRAMES_PER_BURST * kChannels, 1000);
    std::vector<int32_t> in32(DTS_FRAMES_PER_BURST * kChannels, 1000 << 16);
    ULONGLONG saves = KsimFloatingPointSaveCount();
    enc->EncodeBurst(rc.bits <= 16 ? static_cast<const void*>(in16.data()) : in32.data(), burst.data());
    EXPECT_GT(KsimFloatingPointSaveCount(), saves);
    EXPECT_EQ(KsimFloatingPointDepth(), 0u);

    uint16_t w[4];
    std::memcpy(w, burst.data(), sizeof w);
    EXPECT_EQ(w[0], 0xF872);
    EXPECT_EQ(w[1], 0x4E1F);
    EXPECT_EQ(w[2], 0x000B);
    EXPECT_EQ(w[3], 16248);
    // The payload is the frame's 510 words, each as its upper then its lower half.
    for (int i = 0; i < DTS_FRAME_WORDS; i++)
    {
        uint16_t hi, lo;
        std::memcpy(&hi, &burst[8 + 4 * i], 2);
        std::memcpy(&lo, &burst[10 + 4 * i], 2);
        ASSERT_EQ((static_cast<uint32_t>(hi) << 16) | lo, enc->Frame()[i]) << "word " << i;
    }
    std::string stream;
    for (int f = 0; f < 3; f++)
    {
        std::vector<int32_t> noise(in32.size());
        for (size_t i = 0; i < noise.size(); i++)
            noise[i] = static_cast<int32_t>((i * 2654435761u + f) & 0xFFFFFF00u);
        std::vector<int16_t> noise16(in16.size());
        for (size_t i = 0; i < noise16.size(); i++)
            noise16[i] = static_cast<int16_t>(noise[i] >> 16);
        stream += rc.bits <= 16 ? Encode(*enc, noise16) : Encode(*enc, noise);
    }
    for (size_t f = 0; f < 3; f++)
    {
        Header h = ParseHeader(stream, f);
        EXPECT_EQ(h.sync, kSync);
        EXPECT_EQ(h.ftype, 1u);
        EXPECT_EQ(h.shortBlocks, 31u);
        EXPECT_EQ(h.cpf, 0u);
        EXPECT_EQ(h.nblks, 15u);
        EXPECT_EQ(h.fsize, 2030u);
        EXPECT_EQ(h.amode, 9u);
        EXPECT_EQ(h.sfreq, 13u);
        EXPECT_EQ(h.rate, 24u);
        EXPECT_EQ(h.aspf, 1u);
        EXPECT_EQ(h.lff, 2u);
        EXPECT_EQ(h.hflag, 1u);
        EXPECT_EQ(h.filts, 0u);
        EXPECT_EQ(h.pcmr, rc.pcmr);
    }
}

INSTANTIATE_TEST_SUITE_P(DtsEncoder, DtsHeader,
                         ::testing::Values(ResolutionCase{16, 0}, ResolutionCase{24, 6},
                                           ResolutionCase{32, 6}),
                         [](const ::testing::TestParamInfo<ResolutionCase>& info) {
                             return std::to_string(info.param.bits) + "BitSource";
                         });

TEST(DtsEncoder, SixtySecondsDecodeCleanlyInBothDecoders)
{
    HV_REQUIRE_ORACLE(HaveTool("ffmpeg"), "ffmpeg");
    HV_REQUIRE_ORACLE(HaveTool("dcadec"), "dcadec (libdca-utils)");
    EncoderPtr enc(CDtsEncoder::Create(16));
    ASSERT_TRUE(enc);
    std::vector<int16_t> input = Programme(60.0);
    std::vector<ULONG> bits;
    std::string stream = Encode(*enc, input, &bits);
    const size_t frames = input.size() / kChannels / DTS_FRAMES_PER_BURST;
    ASSERT_EQ(stream.size(), frames * DTS_FRAME_BYTES);
    for (size_t f = 0; f < bits.size(); f++)
        ASSERT_LE(bits[f], DTS_FRAME_BYTES * 8u) << "frame " << f;

    // The programme exercises transient bands and predicted bands.
    size_t transient = 0, predicted = 0;
    for (size_t f = 0; f < frames; f++)
    {
        Modes m = ParseModes(stream, f);
        for (int c = 0; c < 5; c++)
            for (int b = 0; b < 32; b++)
            {
                transient += m.tmode[c][b] != 0;
                predicted += m.pmode[c][b] != 0;
            }
    }
    EXPECT_GT(transient, 0u);
    EXPECT_GT(predicted, 0u);

    Decoded ff = DecodeFfmpeg(stream, false);
    EXPECT_EQ(ff.status, 0);
    EXPECT_EQ(ff.errors, "") << "ffmpeg reported problems";
    EXPECT_EQ(ff.errors.find("Read past end"), std::string::npos);
    EXPECT_EQ(ff.errors.find("DSYNC check failed"), std::string::npos);
    EXPECT_EQ(ff.Frames(), frames * DTS_FRAMES_PER_BURST);

    Decoded dca = DecodeDcadec(stream, false);
    EXPECT_EQ(dca.status, 0) << dca.errors;
    EXPECT_EQ(dca.Frames(), frames * DTS_FRAMES_PER_BURST) << dca.errors;
    EXPECT_EQ(dca.errors.find("error"), std::string::npos) << dca.errors;
}

// Each channel's tone comes back on that channel at its level, far above the other channels' leakage.
// Floors for a tone at -6 dBFS: 70 dB on the full-bandwidth channels, 40 dB on the 8-bit LFE channel; the
// LFE tone is 25 Hz, where the decoders' LFE interpolation is within 0.3 dB.
TEST(DtsEncoder, TonesComeBackOnTheirChannels)
{
    HV_REQUIRE_ORACLE(HaveTool("ffmpeg"), "ffmpeg");
    HV_REQUIRE_ORACLE(HaveTool("dcadec"), "dcadec (libdca-utils)");
    const double amplitude = 0.5;
    for (ULONG bits : {16u, 24u})
    {
        EncoderPtr enc(CDtsEncoder::Create(bits));
        ASSERT_TRUE(enc);
        std::string stream = bits == 16 ? Encode(*enc, Tones<int16_t>(kToneFreqs, amplitude, 4.0))
                                        : Encode(*enc, Tones<int32_t>(kToneFreqs, amplitude, 4.0));
        for (int decoder = 0; decoder < 2; decoder++)
        {
            Decoded d = decoder == 0 ? DecodeFfmpeg(stream) : DecodeDcadec(stream);
            SCOPED_TRACE(std::string(decoder == 0 ? "ffmpeg" : "dcadec") + ", " + std::to_string(bits) +
                         " bits");
            ASSERT_EQ(d.status, 0) << d.errors;
            ASSERT_GE(d.Frames(), 3 * 48000u);
            for (int c = 0; c < kChannels; c++)
            {
                ToneFit fit = FitTone(d.samples, c, kToneFreqs[c], 48000, 2 * 48000);
                double levelDb = 20 * std::log10(fit.amplitude / amplitude);
                EXPECT_NEAR(levelDb, 0.0, 0.5) << "channel " << c;
                EXPECT_GT(fit.snrDb, c == 3 ? 40.0 : 70.0) << "channel " << c;
                for (int other = 0; other < kChannels; other++)
                {
                    if (other == c)
                        continue;
                    ToneFit leak = FitTone(d.samples, other, kToneFreqs[c], 48000, 2 * 48000);
                    EXPECT_LT(20 * std::log10(leak.amplitude / amplitude + 1e-12), -60.0)
                        << "tone of channel " << c << " on channel " << other;
                }
            }
        }
    }
}

// A frame whose packing emulates the sync word (whole or from a word's lower half) is packed once more with
// the first plain band switched to two scale factors, and decodes.
TEST(DtsEncoder, ForcedSyncPatternRepacksOnce)
{
    HV_REQUIRE_ORACLE(HaveTool("ffmpeg"), "ffmpeg");
    for (bool halfWord : {false, true})
    {
        SCOPED_TRACE(halfWord ? "sync from a lower half" : "sync in a whole word");
        std::vector<int16_t> input = Tones<int16_t>(kToneFreqs, 0.3, 0.5);
        CPlantingEncoder* plant = CPlantingEncoder::Create(16);
        plant->m_ulPlantFrame = 20;
        plant->m_bHalfWord = halfWord;
        std::vector<ULONG> bits;
        std::string planted = EncodePlanting(*plant, input, &bits);
        EXPECT_EQ(plant->RepackCount(), 1u);
        const size_t frames = bits.size();
        EXPECT_EQ(plant->m_ulPacks, frames + 1);
        CPlantingEncoder::Destroy(plant);

        EncoderPtr plain(CDtsEncoder::Create(16));
        std::string reference = Encode(*plain, input);
        EXPECT_EQ(plain->RepackCount(), 0u);
        // Only frame 20 differs: one band has gone from one to two scale factors.
        for (size_t f = 0; f < frames; f++)
        {
            Modes a = ParseModes(planted, f), b = ParseModes(reference, f);
            int changed = 0;
            for (int c = 0; c < 5; c++)
                for (int band = 0; band < 30; band++)
                    if (a.tmode[c][band] != b.tmode[c][band])
                    {
                        changed++;
                        EXPECT_EQ(b.pmode[c][band], 0);
                        EXPECT_EQ(a.tmode[c][band], 1);
                    }
            EXPECT_EQ(changed, f == 20 ? 1 : 0) << "frame " << f;
        }
        Decoded d = DecodeFfmpeg(planted, false);
        EXPECT_EQ(d.errors, "");
        EXPECT_EQ(d.Frames(), frames * DTS_FRAMES_PER_BURST);
    }
}

// The extra scale index of a repack never pushes a frame past its declared size, even in frames that the
// allocation has filled.
TEST(DtsEncoder, RepackStaysWithinTheFrame)
{
    HV_REQUIRE_ORACLE(HaveTool("ffmpeg"), "ffmpeg");
    std::vector<int16_t> input = Programme(6.0);
    CPlantingEncoder* plant = CPlantingEncoder::Create(16);
    std::vector<ULONG> bits;
    std::string stream = EncodePlanting(*plant, input, &bits);
    EXPECT_EQ(plant->RepackCount(), bits.size());
    CPlantingEncoder::Destroy(plant);
    ULONG fullest = 0;
    for (size_t f = 0; f < bits.size(); f++)
    {
        ASSERT_LE(bits[f], DTS_FRAME_BYTES * 8u) << "frame " << f;
        fullest = std::max(fullest, bits[f]);
    }
    EXPECT_GT(fullest, DTS_FRAME_BYTES * 8u - 7u) << "no frame needed the fit";
    Decoded d = DecodeFfmpeg(stream, false);
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(d.Frames(), bits.size() * DTS_FRAMES_PER_BURST);
}

// Digital silence on every input still fills whole frames that decode, to silence.
TEST(DtsEncoder, SilenceDecodesToSilence)
{
    HV_REQUIRE_ORACLE(HaveTool("ffmpeg"), "ffmpeg");
    EncoderPtr enc(CDtsEncoder::Create(16));
    std::vector<int16_t> input(DTS_FRAMES_PER_BURST * kChannels * 40, 0);
    std::string stream = Encode(*enc, input);
    Decoded d = DecodeFfmpeg(stream);
    EXPECT_EQ(d.errors, "");
    ASSERT_EQ(d.Frames(), 40u * DTS_FRAMES_PER_BURST);
    float peak = 0;
    for (float s : d.samples)
        peak = std::max(peak, std::fabs(s));
    EXPECT_LT(peak, 1e-4f);
}
