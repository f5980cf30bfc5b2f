// The voice recorders' converters and data path: size queries and in-place conversion, the 48 to 8 kHz
// filter measured with sox, block sizes that change nothing, the pending block of a recording and the
// pending tail of a playback, and the requestor's access to the paths it names.
#include "wavefile_fixture.h"

#include "../support/oracle.h"
#include "FeatureObjects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace
{

// One row per converter, so a test can run the same checks over the whole table through the shared
// function signature.
struct Converter
{
    const char* name;
    PFN_RECORDER_CONVERT fn;
    ULONG in, out;     // bytes per block
    // Worked out as 48 / out * in: stereo to mono needs 48 / 2 * 4 = 96 bytes, 48 to 8 kHz mono 48
    // / 2 * 24 = 576.
    ULONG sourceFor48; // the size query's answer for 48 destination bytes
};

// The order matters: the square wave test and the sox test take the 48 to 8 kHz stereo converter
// as kConverters[2].
const Converter kConverters[] = {
    {"stereo to mono", ConvertStereoToMono, 4, 2, 96},
    {"mono to stereo", ConvertMonoToStereo, 2, 4, 24},
    {"48 to 8 kHz stereo", Convert48kTo8kStereo, 24, 4, 288},
    {"48 to 8 kHz mono", Convert48kTo8kMono, 24, 2, 576},
    {"8 to 48 kHz stereo", Convert8kTo48kStereo, 4, 24, 8},
    {"8 to 48 kHz mono to stereo", Convert8kTo48kMonoToStereo, 2, 24, 4},
};

// The filter state a caller keeps between converter calls, starting as silence. One object belongs
// to one stream. rings points into the object's own arrays, so a copy would still refer to the
// original's samples.
struct History
{
    float left[RECORDER_HISTORY_FLOATS] = {};
    float right[RECORDER_HISTORY_FLOATS] = {};
    float* rings[2] = {left, right};
    ULONG index = 0;
};

// A fixed seed gives the same samples on each call, which lets separate runs be compared byte for
// byte. The range stays inside int16_t, so the cast loses nothing.
std::vector<int16_t> Noise(size_t samples, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-20000, 20000);
    std::vector<int16_t> v(samples);
    for (auto& s : v)
        s = int16_t(d(rng));
    return v;
}

// Runs a converter over the whole input in pieces of the given byte sizes (whole blocks carried over).
std::vector<int16_t> ConvertAll(const Converter& c, const std::vector<int16_t>& input,
                                std::vector<ULONG> pieces)
{
    // One history serves all the pieces, so the filter runs on across their borders. A fresh one
    // per piece would restart it from silence.
    History h;
    std::vector<int16_t> out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(input.data());
    size_t left = input.size() * 2, i = 0;
    std::vector<uint8_t> carry;
    while (left)
    {
        // The sizes are reused from the start when they run out. The list must not be empty, and
        // its sizes must not all be zero, or the loop would never finish.
        const size_t n = std::min<size_t>(pieces[i++ % pieces.size()], left);
        carry.insert(carry.end(), p, p + n);
        p += n;
        left -= n;
        // On entry src is the number of bytes offered; on return it is the number consumed, and
        // the erase below removes just those.
        ULONG src = ULONG(carry.size());
        // The division comes first to drop a partial block: 50 bytes at 24 in and 4 out give 2 * 4
        // = 8, and 2 bytes stay in carry for the next piece.
        ULONG dst = src / c.in * c.out;
        // The 8 spare bytes keep the pointer non-null when a piece completes no block and dst is
        // 0. An empty vector may return null, which the converters refuse as a destination.
        std::vector<uint8_t> o(dst + 8);
        EXPECT_EQ(c.fn(carry.data(), &src, o.data(), &dst, h.rings, &h.index), STATUS_SUCCESS);
        carry.erase(carry.begin(), carry.begin() + src);
        // Joins the bytes low one first. Testing b + 1 < dst instead of b < dst - 1 keeps a dst of
        // 0 from wrapping round to a huge unsigned bound.
        for (ULONG b = 0; b + 1 < dst; b += 2)
            out.push_back(int16_t(o[b] | o[b + 1] << 8));
    }
    return out;
}

TEST(RecorderConverters, SizeQueriesFaultsAndInPlaceConversion)
{
    for (const Converter& c : kConverters)
    {
        SCOPED_TRACE(c.name);
        // Both buffers null make the call a size query, which needs no history either. 48 is a
        // multiple of each output block size in the table (2, 4 and 24), so the answer has no
        // rounding in it.
        ULONG src = 0, dst = 48;
        ASSERT_EQ(c.fn(nullptr, &src, nullptr, &dst, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(src, c.sourceFor48) << "the source bytes for the destination";
        History h;
        uint8_t a[64] = {}, b[64] = {};
        ULONG s = 8, d = 64;
        // A missing size pointer, or one buffer missing without the other, is an error and not a
        // size query.
        EXPECT_EQ(c.fn(a, nullptr, b, &d, h.rings, &h.index), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(c.fn(a, &s, b, nullptr, h.rings, &h.index), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(c.fn(a, &s, nullptr, &d, h.rings, &h.index), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(c.fn(nullptr, &s, b, &d, h.rings, &h.index), STATUS_UNSUCCESSFUL);

        // The same samples converted into another buffer and in place.
        const std::vector<int16_t> input = Noise(c.in * 120 / 2 + 3, 5);
        // The 3 extra samples leave a partial block where a block is larger than one sample:
        // 24-byte blocks get 2886 bytes, which is 120 blocks and 6 bytes over; 4-byte blocks get
        // 486, which is 121 and 2 over.
        const ULONG inBytes = ULONG(input.size() * 2);
        const ULONG outBytes = inBytes / c.in * c.out;
        // The shared buffer must hold the larger side: 8 to 48 kHz stereo turns 486 bytes into 121
        // * 24 = 2904.
        std::vector<uint8_t> apart(outBytes), together(std::max(inBytes, outBytes));
        std::memcpy(together.data(), input.data(), inBytes);
        // Two histories, so that both runs start from silence; a shared one would hand the second
        // run the first one's samples.
        History h1, h2;
        ULONG s1 = inBytes, d1 = outBytes, s2 = inBytes, d2 = ULONG(together.size());
        ASSERT_EQ(c.fn(const_cast<int16_t*>(input.data()), &s1, apart.data(), &d1, h1.rings, &h1.index),
                  STATUS_SUCCESS);
        // The expanding converters are the hard case here: output written from the front would
        // cover source samples not yet read. d2 offers the whole buffer, so the source must be
        // what limits the output.
        ASSERT_EQ(c.fn(together.data(), &s2, together.data(), &d2, h2.rings, &h2.index), STATUS_SUCCESS);
        EXPECT_EQ(s1, inBytes / c.in * c.in) << "whole blocks only";
        EXPECT_EQ(d1, outBytes);
        EXPECT_EQ(d2, d1);
        EXPECT_EQ(std::memcmp(apart.data(), together.data(), d1), 0) << "in place as apart";
    }
}

TEST(RecorderConverters, StereoToMonoMeansAndTheFilterLimitsItsOvershoot)
{
    History h;
    // The first pair sums to 65534, which needs more than 16 bits before halving. The second sums
    // to -32767, and its half, -16383.5, is expected to round down to -16384, not towards zero.
    int16_t st[4] = {32767, 32767, -32768, 1};
    int16_t mono[2] = {};
    ULONG s = 8, d = 4;
    ASSERT_EQ(ConvertStereoToMono(st, &s, mono, &d, h.rings, &h.index), STATUS_SUCCESS);
    EXPECT_EQ(mono[0], 32767);
    EXPECT_EQ(mono[1], -16384);
    // A full-scale square wave rings past full scale in the low-pass: limited, never wrapped.
    std::vector<int16_t> square;
    // The sign changes every 24 frames, so a period is 48 frames, or 1 kHz at 48 kHz.
    for (int i = 0; i < 4800; i++)
    {
        const int16_t v = (i / 24) % 2 ? 32767 : -32768;
        square.push_back(v);
        square.push_back(v);
    }
    const std::vector<int16_t> out = ConvertAll(kConverters[2], square, {4800 * 4});
    int top = 0, bottom = 0;
    // The first 80 samples, 40 stereo frames, are skipped: there the filter is still starting from
    // its zeroed history.
    for (size_t i = 80; i < out.size(); i++)
    {
        top += out[i] == 32767;
        bottom += out[i] == -32768;
        if (i > 80)
        {
            // Samples are interleaved, so i - 2 is the previous one of the same channel. A wrap
            // between the two limits would show as a step of about 65535, well above the bound.
            ASSERT_LT(std::abs(int(out[i]) - int(out[i - 2])), 40000) << "a wrapped sample at " << i;
        }
    }
    // Both limits must have been reached, or the wrap check above would have passed without
    // meeting an overshoot.
    EXPECT_GT(top, 0);
    EXPECT_GT(bottom, 0);
}

TEST(RecorderConverters, RandomBlockSizesGiveTheSameOutput)
{
    std::mt19937 rng(11);
    for (const Converter& c : kConverters)
    {
        SCOPED_TRACE(c.name);
        // 96000 bytes is a whole number of blocks for each converter (4000 of the 24-byte ones),
        // so no input is left over at the end.
        const std::vector<int16_t> input = Noise(48000, 3);
        const std::vector<int16_t> whole = ConvertAll(c, input, {ULONG(input.size() * 2)});
        std::vector<ULONG> pieces;
        // Sizes from 1 to 5000 bytes include odd ones, which split a sample, and ones shorter than
        // a block, which yield no output by themselves.
        for (int i = 0; i < 200; i++)
            pieces.push_back(1 + rng() % 5000);
        EXPECT_TRUE(ConvertAll(c, input, pieces) == whole);
    }
}

// The 48 to 8 kHz converter on sox's tones: 1 kHz passes at its level, 6 kHz (folding to 2 kHz) is attenuated
// by what the filter's response gives at 6 kHz.
TEST(RecorderConverters, The48To8kFilterMeasuredWithSox)
{
    HV_REQUIRE_ORACLE(HaveTool("sox"), "sox");
    // The process id keeps test runs going on at the same time out of each other's files.
    const std::string dir = std::string(HV_BINARY_DIR) + "/recorder-filter-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    double response6k = 0;
    {
        // Sums the taps against a cosine and a sine at 6 kHz, which is the filter's frequency
        // response at that one point; its magnitude in dB is the expected attenuation.
        double re = 0, im = 0;
        const double w = 2 * M_PI * 6000.0 / 48000.0;
        for (int k = 0; k < RECORDER_FILTER_TAPS; k++)
        {
            re += g_afRecorderFilter[k] * std::cos(w * k);
            im -= g_afRecorderFilter[k] * std::sin(w * k);
        }
        response6k = 20 * std::log10(std::hypot(re, im));
    }
    // Pins the coefficient table itself, so a changed tap shows here apart from any fault in the
    // converter's arithmetic.
    EXPECT_NEAR(response6k, -67.3, 0.1);
    // Returns the overall RMS level from sox's stats, leaving out the first 0.1 s where the filter
    // starts up. The 10 added to the position is the length of the label. With no label found the
    // result is NAN, which fails the EXPECT_NEAR checks below.
    auto rms = [&](const std::string& input) {
        const std::string stats = Shell("sox " + input + " -n trim 0.1 stats");
        const size_t at = stats.find("RMS lev dB");
        return at == std::string::npos ? NAN : std::atof(stats.c_str() + at + 10);
    };
    for (int hz : {1000, 6000})
    {
        SCOPED_TRACE(hz);
        const std::string in = dir + "/tone" + std::to_string(hz) + ".raw";
        Shell("sox -n -r 48000 -c 2 -b 16 -e signed -t raw '" + in + "' synth 1 sine " + std::to_string(hz) +
              " vol 0.5");
        std::vector<uint8_t> bytes = WaveFileFixture::ReadHost(in);
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        // 4096 is not a multiple of 24: the first piece gives 170 blocks and carries 16 bytes, so
        // the measured signal also crosses piece borders.
        const std::vector<int16_t> out = ConvertAll(kConverters[2], samples, {4096});
        const std::string outFile = dir + "/out" + std::to_string(hz) + ".raw";
        WaveFileFixture::WriteHost(
            outFile, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(out.data()),
                                          reinterpret_cast<const uint8_t*>(out.data()) + out.size() * 2));
        const double input = rms("-r 48000 -c 2 -b 16 -e signed -t raw '" + in + "'");
        const double output = rms("-r 8000 -c 2 -b 16 -e signed -t raw '" + outFile + "'");
        std::printf("%d Hz: in %.2f dB RMS, out %.2f dB RMS\n", hz, input, output);
        if (hz == 1000)
        {
            EXPECT_NEAR(output - input, 0.0, 0.1) << "1 kHz at its level";
        }
        else
        {
            // The tolerance is wider than at 1 kHz because a half-scale tone lowered by 67.3 dB
            // peaks at about 7 steps of a 16-bit sample, where rounding affects the level.
            EXPECT_NEAR(output - input, response6k, 2.0) << "6 kHz attenuated as the filter says";
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace

namespace
{

// Drives real CVoiceRecorder objects against files on the host. In these tests recorders 0 and 2
// write and recorder 1 plays, and the index given to the constructor is the one put in the command
// block.
class RecorderPathTest : public WaveFileFixture
{
  protected:
    void SetUp() override
    {
        WaveFileFixture::SetUp();
        std::filesystem::create_directories(Host(u"\\??\\C:\\rec"));
    }

    // The property's open command for a recorder.
    static NTSTATUS Open(CVoiceRecorder& r, ULONG index, const char16_t* path, ULONG rate, ULONG channels)
    {
        VOICE_RECORDER_BLOCK b{};
        b.Command = 1;
        b.Recorder = index;
        std::u16string p(path);
        // Copies the terminator too, hence size + 1. The path with its terminator has to fit
        // b.Path, as nothing here checks the length.
        std::memcpy(b.Path, p.c_str(), (p.size() + 1) * 2);
        b.SampleRate = rate;
        b.Channels = channels;
        return r.Init(&b, sizeof b);
    }
    // Command 2 answers in the same block: the duration in milliseconds replaces the first 4 bytes
    // of Path, and memcpy reads it from there.
    static ULONG Duration(CVoiceRecorder& r, ULONG index)
    {
        VOICE_RECORDER_BLOCK b{};
        b.Command = 2;
        b.Recorder = index;
        EXPECT_EQ(r.GetParam(&b, sizeof b), STATUS_SUCCESS);
        ULONG v;
        std::memcpy(&v, b.Path, 4);
        return v;
    }
    // Process at DISPATCH_LEVEL, as the timer DPC calls it.
    static NTSTATUS Process(CVoiceRecorder& r, void* data, ULONG bytes)
    {
        KIRQL old;
        // The level is restored right after the call, so the callers can run the queued work
        // outside DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        const NTSTATUS s = r.Process(data, bytes);
        KeLowerIrql(old);
        return s;
    }
    // The file's audio bytes (its data chunk).
    std::vector<uint8_t> Audio(const char16_t* path)
    {
        const std::vector<uint8_t> f = ReadHost(Host(path));
        // The layout relied on is a 68-byte header with the data chunk's length in its last 4
        // bytes. A file shorter than that length claims gives an empty result, and chunks after
        // the audio are left out.
        const uint32_t n = U32(f, 64);
        return f.size() >= 68 + n ? std::vector<uint8_t>(f.begin() + 68, f.begin() + 68 + n)
                                  : std::vector<uint8_t>{};
    }
    // Records the stream through recorder 0 in pieces of the given sizes; returns the file's audio.
    std::vector<uint8_t> RecordStream(const std::vector<int16_t>& stream, ULONG rate, ULONG channels,
                                      const std::vector<ULONG>& pieces)
    {
        CVoiceRecorder r(nullptr, m_Device, 0);
        EXPECT_EQ(Open(r, 0, u"\\??\\C:\\rec\\r.wav", rate, channels), STATUS_SUCCESS);
        // Process takes a writable pointer, so it gets a copy; comparing that with the stream
        // afterwards shows whether a conversion was done in the caller's block.
        std::vector<int16_t> copy = stream;
        uint8_t* p = reinterpret_cast<uint8_t*>(copy.data());
        size_t left = copy.size() * 2;
        for (size_t i = 0; left; i++)
        {
            const ULONG n = ULONG(std::min<size_t>(pieces[i % pieces.size()], left));
            Process(r, p, n);
            p += n;
            left -= n;
            // Runs the file's workers between blocks, so that full buffers get written while the
            // recording goes on.
            KsimRunPending();
        }
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), stream.begin()))
            << "the caller's audio is left as it was";
        // Close comes before the file is read, because a partly filled buffer has not gone out
        // until then.
        r.Close();
        return Audio(u"\\??\\C:\\rec\\r.wav");
    }
    // Plays the file through recorder 1 into capture blocks of the given sizes.
    std::vector<uint8_t> PlayFile(const char16_t* path, size_t bytes, const std::vector<ULONG>& pieces)
    {
        CVoiceRecorder r(nullptr, m_Device, 1);
        // Rate and channels are 0 for playback: the format comes from the file.
        EXPECT_EQ(Open(r, 1, path, 0, 0), STATUS_SUCCESS);
        // The 0xEE fill tells bytes that playback never wrote from silence, which is 0.
        std::vector<uint8_t> out(bytes, 0xEE);
        for (size_t at = 0, i = 0; at < bytes; i++)
        {
            const ULONG n = ULONG(std::min<size_t>(pieces[i % pieces.size()], bytes - at));
            EXPECT_EQ(Process(r, out.data() + at, n), STATUS_SUCCESS);
            at += n;
            // Lets simulated time pass between capture blocks, so the workers can read further
            // into the file.
            KsimRunFor(KSIM_MS(5));
        }
        r.Close();
        return out;
    }
};

TEST_F(RecorderPathTest, RecordingBlocksAndThePendingBlock)
{
    const std::vector<int16_t> block = Noise(2048, 9); // 4096 bytes of the stream
    struct Case
    {
        // For 8 kHz, 4096 / 24 gives 170 whole blocks, at 4 bytes each in stereo (680) and 2 in
        // mono (340).
        ULONG rate, channels, written;
    } cases[] = {
        {48000, 2, 4096}, // the stream's own format
        {48000, 1, 2048}, // halved
        {8000, 2, 680},   // 170 frames; 16 bytes wait for the next call
        {8000, 1, 340},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        EXPECT_EQ(RecordStream(block, c.rate, c.channels, {4096}).size(), c.written);
    }
    // The 16 pending bytes and the next block's first 8 make a whole block: 8192 bytes give 341 frames.
    std::vector<int16_t> two = block;
    // Without the pending block each half would give 170 frames, 340 in all. The 341st appears
    // only if the 16 bytes survive between the calls.
    two.insert(two.end(), block.begin(), block.end());
    EXPECT_EQ(RecordStream(two, 8000, 2, {4096}).size(), 341u * 4);
}

TEST_F(RecorderPathTest, RandomBlockSizesRecordAndPlayTheSameBytes)
{
    std::mt19937 rng(21);
    std::vector<ULONG> pieces;
    // Sizes are multiples of 4 up to 4800, and each seventh has 2 bytes more. That splits a stereo
    // frame, and the blocks after it start in mid-frame until the next such size.
    for (int i = 0; i < 300; i++)
        pieces.push_back(4 * (1 + rng() % 1200) + (i % 7 == 0 ? 2 : 0));
    const std::vector<int16_t> stream = Noise(48000 * 2, 4);
    for (ULONG rate : {48000u, 8000u})
        for (ULONG channels : {1u, 2u})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channels");
            // The reference is the whole second, 192000 bytes, handed over in a single call.
            const std::vector<uint8_t> whole =
                RecordStream(stream, rate, channels, {ULONG(stream.size() * 2)});
            ASSERT_FALSE(whole.empty());
            EXPECT_TRUE(RecordStream(stream, rate, channels, pieces) == whole) << "recording";
            // The recording played back: capture blocks of any size give the same stream as 10 ms blocks.
            const size_t bytes = 48000 * 4;
            const std::vector<uint8_t> one = PlayFile(u"\\??\\C:\\rec\\r.wav", bytes, {1920});
            EXPECT_TRUE(PlayFile(u"\\??\\C:\\rec\\r.wav", bytes, pieces) == one) << "playback";
            // At 48 kHz stereo nothing is converted, so playback must return the recorded bytes
            // exactly; the other formats have dropped data and can be compared just with
            // themselves.
            if (rate == 48000 && channels == 2)
            {
                EXPECT_TRUE(
                    std::equal(one.begin(), one.end(), reinterpret_cast<const uint8_t*>(stream.data())));
            }
        }
}

TEST_F(RecorderPathTest, An8kMonoFileIntoA4096ByteCaptureBlock)
{
    // 340 source bytes give 4080 bytes; the last 16 come from a converted pending block.
    const std::vector<int16_t> mono = Noise(8000, 8);
    {
        // Opened and closed without audio, just to obtain a valid header for 8 kHz mono.
        CVoiceRecorder w(nullptr, m_Device, 2);
        ASSERT_EQ(Open(w, 2, u"\\??\\C:\\rec\\m.wav", 8000, 1), STATUS_SUCCESS);
        w.Close();
    }
    // A file of exactly these samples.
    std::vector<uint8_t> file = ReadHost(Host(u"\\??\\C:\\rec\\m.wav"));
    // Keeps the header alone; the data length is then patched low byte first (16000 is 80 3E 00
    // 00) and the samples follow.
    file.resize(68);
    const uint32_t n = uint32_t(mono.size() * 2);
    for (int i = 0; i < 4; i++)
        file[64 + i] = uint8_t(n >> (8 * i));
    file.insert(file.end(), reinterpret_cast<const uint8_t*>(mono.data()),
                reinterpret_cast<const uint8_t*>(mono.data()) + n);
    WriteHost(Host(u"\\??\\C:\\rec\\m.wav"), file);

    History h;
    std::vector<uint8_t> expected(4096 + 96);
    // 340 bytes are 170 samples, or 170 * 24 = 4080 bytes. The 171st sample supplies the 16 still
    // needed; 348 bytes convert to 4176, so the expected data reaches past the 4096 compared.
    ULONG src = 348, dst = ULONG(expected.size());
    ASSERT_EQ(Convert8kTo48kMonoToStereo(const_cast<int16_t*>(mono.data()), &src, expected.data(), &dst,
                                         h.rings, &h.index),
              STATUS_SUCCESS);
    const std::vector<uint8_t> out = PlayFile(u"\\??\\C:\\rec\\m.wav", 4096, {4096});
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
}

TEST_F(RecorderPathTest, PlaybackPastTheEndIsSilenceAndTheDurationQuery)
{
    // 28800 samples are 57600 bytes, at 192 bytes per millisecond of 48 kHz stereo.
    const std::vector<int16_t> stream = Noise(48000 * 2 / 10 * 3, 6); // 300 ms
    CVoiceRecorder r(nullptr, m_Device, 0);
    ASSERT_EQ(Open(r, 0, u"\\??\\C:\\rec\\d.wav", 48000, 2), STATUS_SUCCESS);
    std::vector<int16_t> copy = stream;
    Process(r, copy.data(), ULONG(copy.size() * 2));
    KsimRunPending();
    // One more frame, which leaves the total at 300 whole milliseconds and makes the audio end off
    // a 10 ms border.
    Process(r, copy.data(), 4);
    KsimRunPending();
    EXPECT_EQ(Duration(r, 0), 0u) << "300 ms answer 0";
    // Two blocks in a row without running the workers between them. The total is 3 * 57600 + 4 =
    // 172804 bytes, which is 900 ms rounded down.
    Process(r, copy.data(), ULONG(copy.size() * 2));
    Process(r, copy.data(), ULONG(copy.size() * 2));
    KsimRunPending();
    EXPECT_EQ(Duration(r, 0), 900u) << "what the recorder took, written or not";
    r.Close();
    const std::vector<uint8_t> out = PlayFile(u"\\??\\C:\\rec\\d.wav", 192000, {1920});
    // The audio ends at byte 172804 of the 192000 played, which leaves 19196 bytes that must be
    // zero.
    const size_t audio = 3 * copy.size() * 2 + 4;
    EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(audio), out.end(), [](uint8_t b) { return b == 0; }))
        << "silence past the end; the LIST chunk is not played";
}

// The duration a recording reports while it runs is what the recorder has taken, in the file's format,
// however much of it the file's workers have written (a buffer goes out only when it is full).
TEST_F(RecorderPathTest, TheDurationCountsWhatTheRecorderTook)
{
    // The reported time must not depend on the file's format, although a millisecond takes 16
    // bytes in 8 kHz mono and 192 in 48 kHz stereo.
    const struct
    {
        ULONG rate, channels, ms, reported;
    } cases[] = {
        {8000, 1, 2950, 2950},  {8000, 2, 2950, 2950}, {48000, 2, 2950, 2950},
        {48000, 1, 2950, 2950}, {8000, 1, 1000, 1000}, {48000, 2, 390, 0}, // below 400 ms: 0
    };
    const std::vector<int16_t> block = Noise(480 * 2, 3); // 10 ms of the stream
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.ms << " ms");
        CVoiceRecorder r(nullptr, m_Device, 0);
        ASSERT_EQ(Open(r, 0, u"\\??\\C:\\rec\\t.wav", c.rate, c.channels), STATUS_SUCCESS);
        // Each 1920-byte block is exactly 80 filter blocks of 24 bytes, so no pending bytes
        // shorten the 8 kHz durations.
        for (ULONG i = 0; i < c.ms / 10; i++)
        {
            std::vector<int16_t> copy = block;
            ASSERT_EQ(Process(r, copy.data(), ULONG(copy.size() * 2)), STATUS_SUCCESS);
            KsimRunPending();
        }
        EXPECT_EQ(Duration(r, 0), c.reported);
        r.Close();
    }
}

// The path is the requestor's: a user process may not truncate a system file or play a file it may not read,
// while the same paths stay the system's own.
TEST_F(RecorderPathTest, TheRequestorsAccessDecides)
{
    const char16_t kSystemFile[] = u"\\SystemRoot\\System32\\drivers\\hvphone.sys";
    const char16_t kSecret[] = u"\\??\\C:\\secret\\sam.wav";
    std::filesystem::create_directories(Host(u"\\SystemRoot\\System32\\drivers"));
    std::filesystem::create_directories(Host(u"\\??\\C:\\secret"));
    const std::vector<uint8_t> image(5000, 0x4D);
    WriteHost(Host(kSystemFile), image);
    {
        // Recorded before the access is taken away and the user process attached, so the file
        // exists and is a valid WAV file for the last open below.
        CVoiceRecorder w(nullptr, m_Device, 0);
        ASSERT_EQ(Open(w, 0, kSecret, 48000, 2), STATUS_SUCCESS);
        std::vector<int16_t> s = Noise(2048, 1);
        Process(w, s.data(), 4096);
        w.Close();
    }
    KsimSetUserFileAccess(u"\\??\\C:\\secret", 0);
    PEPROCESS user = KsimCreateUserProcess();
    // From here until the detach, Open runs as the user process, and its rights decide.
    KsimAttachProcess(user);
    CVoiceRecorder record(nullptr, m_Device, 0), play(nullptr, m_Device, 1);
    EXPECT_EQ(Open(record, 0, kSystemFile, 48000, 2), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(record.IsOpen());
    // The refusal has to come before the file is opened for overwriting; a check made afterwards
    // would already have emptied it.
    EXPECT_TRUE(ReadHost(Host(kSystemFile)) == image) << "the system file is untouched";
    EXPECT_EQ(Open(play, 1, kSecret, 0, 0), STATUS_ACCESS_DENIED);
    // The different status shows that the open itself was allowed and the contents were refused:
    // 5000 equal bytes hold no WAV header.
    EXPECT_EQ(Open(play, 1, kSystemFile, 0, 0), STATUS_DATA_ERROR) << "read access, but no WAV file";
    EXPECT_EQ(Open(record, 0, u"\\??\\C:\\rec\\mine.wav", 8000, 1), STATUS_SUCCESS)
        << "the user's own folder";
    record.Close();
    // Detached before the process is deleted, so the last open runs as the system again. It uses
    // the same play object, which must still work after two failed opens.
    KsimAttachProcess(nullptr);
    KsimDeleteUserProcess(user);
    EXPECT_EQ(Open(play, 1, kSecret, 0, 0), STATUS_SUCCESS) << "the system may";
    play.Close();
}

} // namespace
