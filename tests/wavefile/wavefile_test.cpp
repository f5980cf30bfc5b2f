// The recording and playback files: the layout of a finished and an unfinished recording, writes that
// arrive at the file in any order, a writer running ahead of the file, the duration, and the parser on
// files of sox and ffmpeg and on broken chunks.
#include "wavefile_fixture.h"

#include "../support/oracle.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace
{

// Records and plays files through CWaveFile and compares the bytes on the host with patterns,
// hand-built chunks or the output of sox and ffmpeg. Record and Play share one course: open,
// transfer in pieces at DISPATCH_LEVEL, let the queued work items run at low IRQL between pieces,
// then Finish, Close and delete. Tests that need another course, such as a skipped Finish or
// shuffled workers, drive the object themselves or through Record's flags. The expected sizes rest
// on a 68-byte header, write buffers of 24000 bytes and a closing LIST chunk of 44 bytes.
const char16_t kRecording[] = u"\\??\\C:\\rec\\take.wav";
const char16_t kInput[] = u"\\??\\C:\\rec\\input.wav";
// A marker for table rows where any failing status will do; it is never expected as a result
// itself.
const NTSTATUS kAnyFailure = NTSTATUS(0xC0DEFFFF);

// A pseudo-random byte pattern, so that a misplaced or repeated block shows.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed = 1)
{
    std::vector<uint8_t> v(bytes);
    uint32_t x = seed;
    for (size_t i = 0; i < bytes; i++)
    {
        // The byte comes from bits 23 to 30, because the low bits of such a generator repeat after
        // very few steps. The same seed gives the same bytes, so a test can build its expected
        // audio a second time.
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t(x >> 23);
    }
    return v;
}

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    // Low byte first, as RIFF wants it: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

void PutId(std::vector<uint8_t>& b, const char* id)
{
    // Exactly four characters are taken, so a shorter name must carry its blanks, as "fmt " does.
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(id[i]));
}

// A chunk with its pad byte when the size is odd.
void PutChunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint8_t>& body, bool pad = true)
{
    PutId(b, id);
    // The size field leaves the pad byte out: a 5-byte body is announced as 5 but takes 6 bytes
    // after the header.
    Put32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (pad && (body.size() & 1))
        b.push_back(0);
}

std::vector<uint8_t> Fmt16(uint16_t channels, uint32_t rate)
{
    std::vector<uint8_t> f;
    // For 2 channels at 48000 Hz this is 4, which makes the byte rate 192000. The fields add up to
    // 2+2+4+4+2+2 = 16 bytes, the format without an extension.
    const uint16_t align = uint16_t(2 * channels);
    for (uint16_t w : {uint16_t(1), channels})
        f.insert(f.end(), {uint8_t(w), uint8_t(w >> 8)});
    Put32(f, rate);
    Put32(f, rate * align);
    for (uint16_t w : {align, uint16_t(16)})
        f.insert(f.end(), {uint8_t(w), uint8_t(w >> 8)});
    return f;
}

std::vector<uint8_t> Riff(const std::vector<uint8_t>& chunks)
{
    std::vector<uint8_t> b;
    PutId(b, "RIFF");
    // The RIFF size counts "WAVE" and the chunks but not its own 8-byte header. With no chunks the
    // result is a 12-byte file of size 4; bytes a test appends later do not change that field.
    Put32(b, uint32_t(chunks.size() + 4));
    PutId(b, "WAVE");
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

class WaveFileTest : public WaveFileFixture
{
  protected:
    void SetUp() override
    {
        // The base must run first, since it resets the simulator the sandbox path is asked from.
        WaveFileFixture::SetUp();
        std::filesystem::create_directories(Host(u"\\??\\C:\\rec"));
    }

    // Records the bytes in pieces of the given sizes as the timer DPC does (at DISPATCH_LEVEL), the workers
    // running after each piece when asked; returns the file's bytes after Finish and Close.
    std::vector<uint8_t> Record(const std::vector<uint8_t>& audio, const std::vector<ULONG>& pieces,
                                bool yield = true, ULONG* dropped = nullptr, bool finish = true)
    {
        // The object is used at DISPATCH_LEVEL, where a page fault cannot be served, so it lives
        // in nonpaged pool.
        CWaveFile* file = new (NonPagedPool, 'tseT') CWaveFile(m_Device);
        WAVE_FILE_FORMAT format = RecorderFormat(48000, 2);
        EXPECT_EQ(file->OpenWave(kRecording, TRUE, &format), STATUS_SUCCESS);
        size_t at = 0;
        for (size_t i = 0; at < audio.size(); i++)
        {
            // The sizes are used in turn and the last piece is cut to what remains: 100000 bytes
            // in pieces of 4096 end with one of 1696. The list must not be empty, and a size of 0
            // alone would never end the loop.
            const ULONG n = ULONG(std::min<size_t>(pieces[i % pieces.size()], audio.size() - at));
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            // The status is not looked at here; a caller that expects losses asks for the dropped
            // byte count instead.
            file->WriteBuffered(audio.data() + at, n);
            KeLowerIrql(old);
            at += n;
            // Work items get their turn only after the IRQL is lowered. Without this step full
            // buffers stay queued until Finish or Close, which is how the overrun test fills them
            // all.
            if (yield)
                KsimRunPending();
        }
        if (dropped)
            *dropped = file->DroppedBytes();
        // Leaving Finish out stands for a recording that was broken off: Close then runs alone.
        if (finish)
        {
            EXPECT_EQ(file->Finish(), STATUS_SUCCESS);
        }
        file->Close();
        delete file;
        // Read back only after Close, when no queued write can still change the file.
        return ReadHost(Host(kRecording));
    }

    // Opens the file for reading; on success reads `bytes` through the buffer ring, at DISPATCH_LEVEL in
    // capture-sized pieces.
    NTSTATUS Play(const char16_t* path, WAVE_FILE_FORMAT* format, size_t bytes, std::vector<uint8_t>* out)
    {
        CWaveFile* file = new (NonPagedPool, 'tseT') CWaveFile(m_Device);
        NTSTATUS status = file->OpenWave(path, FALSE, format);
        if (NT_SUCCESS(status))
        {
            // Filled with a value that is not silence, so a byte ReadBuffered leaves untouched
            // cannot pass for the zeros expected after the data.
            out->assign(bytes, 0xEE);
            for (size_t at = 0; at < bytes;)
            {
                // At 48000 Hz, 16-bit stereo, 1920 bytes are 10 ms of audio, the same time the
                // simulator is advanced after each piece. That gives the reading work items time
                // to refill the ring before it runs dry.
                const ULONG n = ULONG(std::min<size_t>(1920, bytes - at));
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                file->ReadBuffered(out->data() + at, n);
                KeLowerIrql(old);
                at += n;
                KsimRunFor(KSIM_MS(10));
            }
            file->Finish();
        }
        // Reached after a failed open too, so the leak checks cover the error paths of OpenWave.
        // In that case the output vector is left as it was.
        file->Close();
        delete file;
        return status;
    }
};

TEST_F(WaveFileTest, A96000ByteRecordingMakesA96112ByteFileThatTheToolsRead)
{
    const std::vector<uint8_t> audio = Pattern(96000);
    const std::vector<uint8_t> file = Record(audio, {4096});
    // The parts are 12 bytes of RIFF header, 8+40 of format, 8 of data header, 96000 of audio and
    // 8+36 of LIST. The RIFF size is 8 less than the whole, 96104.
    ASSERT_EQ(file.size(), 96112u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(U32(file, 4), 96104u);
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(U32(file, 16), 40u);
    EXPECT_EQ(U32(file, 20) & 0xFFFF, 1u) << "PCM";
    EXPECT_EQ(std::string(file.begin() + 60, file.begin() + 64), "data");
    EXPECT_EQ(U32(file, 64), 96000u);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), file.begin() + 68)) << "the audio in order";
    EXPECT_EQ(std::string(file.begin() + 96068, file.begin() + 96072), "LIST");
    // The 36 bytes are "INFO", "ICOP", a 4-byte size and the 24 characters of text.
    EXPECT_EQ(U32(file, 96072), 36u);
    EXPECT_EQ(std::string(file.begin() + 96076, file.begin() + 96084), "INFOICOP");
    EXPECT_EQ(U32(file, 96084), 24u);
    EXPECT_EQ(std::string(file.begin() + 96088, file.end()), g_szWaveFileCopyright);

    HV_REQUIRE_ORACLE(HaveTool("soxi") && HaveTool("ffprobe"), "soxi and ffprobe");
    const std::string path = Host(kRecording);
    // soxi counts samples per channel: 96000 bytes / 4 per frame = 24000, which at 48000 Hz is the
    // half second ffprobe is asked for below.
    EXPECT_EQ(Shell("soxi -s '" + path + "'"), "24000\n");
    const std::string probe = Shell("ffprobe -v error -show_streams '" + path + "'");
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration=0.500000"), std::string::npos) << probe;
}

TEST_F(WaveFileTest, AnUnfinishedRecordingKeepsZeroSizesAndReopeningTruncates)
{
    // A longer file is put there first. If the second open did not truncate, its tail would show
    // in the size checked below.
    Record(Pattern(100000), {4096});
    const std::vector<uint8_t> file = Record(Pattern(48000, 7), {4000}, true, nullptr, false);
    // Two whole buffers reached the file, the partial one and the LIST chunk did not.
    ASSERT_EQ(file.size(), 68u + 48000u);
    // Both sizes are still the zeros written at the start, since only Finish fills them in.
    EXPECT_EQ(U32(file, 4), 0u);
    EXPECT_EQ(U32(file, 64), 0u);
    const std::vector<uint8_t> audio = Pattern(48000, 7);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), file.begin() + 68));
}

TEST_F(WaveFileTest, SeveralWorkersInRandomOrderWriteTheSameFile)
{
    const std::vector<uint8_t> audio = Pattern(24000 * 20 + 1234);
    // One round of the five sizes is 30356 bytes. They share no common step with the 24000-byte
    // buffer, so pieces often straddle two buffers, and the audio ends in a partial buffer of 1234
    // bytes.
    const std::vector<ULONG> pieces = {1920, 4096, 333, 24000, 7};
    // The writer runs ahead (no yield) in bursts of up to seven buffers, so many items wait at once.
    const std::vector<uint8_t> reference = Record(audio, pieces);
    // The reference came from the single worker. Its device and driver go now because every pass
    // resets the simulator and makes its own pair.
    IoDeleteDevice(m_Device);
    KsimDeleteDriverObject(m_Driver);
    for (ULONG seed : {1u, 2u, 3u, 99u})
    {
        SCOPED_TRACE(seed);
        // Four workers may take the queued items in an order that depends on the seed, so a write
        // that relied on arriving in sequence would land in the wrong place.
        KsimSetWorkQueue(4, seed);
        KsimReset(KsimDeterministic);
        m_Driver = KsimCreateDriverObject(u"\\Driver\\wavefile");
        ASSERT_EQ(IoCreateDevice(m_Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_Device),
                  STATUS_SUCCESS);
        std::filesystem::create_directories(Host(u"\\??\\C:\\rec"));
        CWaveFile* file = new (NonPagedPool, 'tseT') CWaveFile(m_Device);
        WAVE_FILE_FORMAT format = RecorderFormat(48000, 2);
        ASSERT_EQ(file->OpenWave(kRecording, TRUE, &format), STATUS_SUCCESS);
        size_t at = 0;
        for (size_t i = 0; at < audio.size(); i++)
        {
            const ULONG n = ULONG(std::min<size_t>(pieces[i % pieces.size()], audio.size() - at));
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            EXPECT_EQ(file->WriteBuffered(audio.data() + at, n), STATUS_SUCCESS);
            KeLowerIrql(old);
            at += n;
            // Twenty pieces are four rounds, 121424 bytes, so five or six buffers fill between two
            // pauses. That stays below the eight that can wait, which is why no byte may be
            // dropped.
            if (i % 20 == 19)
                KsimRunPending(); // several buffers queued at a time
        }
        EXPECT_EQ(file->DroppedBytes(), 0u);
        // The last pause comes after piece index 59. The remaining 116962 bytes complete five more
        // buffers, so Finish meets a queue that is still full of shuffled writes and must see them
        // through before it completes the file.
        EXPECT_EQ(file->Finish(), STATUS_SUCCESS);
        file->Close();
        delete file;
        EXPECT_TRUE(ReadHost(Host(kRecording)) == reference) << "the file differs with shuffled workers";
        // Asked in every pass, so that a violation is reported under the seed that caused it.
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
        IoDeleteDevice(m_Device);
        KsimDeleteDriverObject(m_Driver);
    }
    // Back to one worker, with a new driver and device, because TearDown deletes whatever the two
    // members hold.
    KsimSetWorkQueue(1, 0);
    KsimReset(KsimDeterministic);
    m_Driver = KsimCreateDriverObject(u"\\Driver\\wavefile");
    ASSERT_EQ(IoCreateDevice(m_Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_Device), STATUS_SUCCESS);
}

TEST_F(WaveFileTest, AWriterAheadOfTheFileDropsWhatFindsNoFreeBufferAndOverwritesNothing)
{
    // Ten buffers' worth with no worker running between: eight are queued, the rest finds them all busy.
    const std::vector<uint8_t> audio = Pattern(24000 * 10);
    ULONG dropped = 0;
    const std::vector<uint8_t> file = Record(audio, {4000}, false, &dropped);
    // 240000 bytes were offered and eight buffers hold 192000, so 48000 are lost. Pieces of 4000
    // divide a buffer evenly, so the loss starts exactly at a buffer's edge.
    EXPECT_EQ(dropped, 24000u * 2);
    ASSERT_EQ(file.size(), 68u + 24000u * 8 + 44u);
    // The header must give the bytes that reached the file, not those offered, or a player would
    // take the LIST chunk for audio.
    EXPECT_EQ(U32(file, 64), 24000u * 8);
    // Had a busy buffer been filled again before its write ran, later audio would stand in an
    // earlier place.
    EXPECT_TRUE(std::equal(audio.begin(), audio.begin() + 24000 * 8, file.begin() + 68))
        << "every queued buffer reached the file as it was filled";
}

TEST_F(WaveFileTest, CloseWaitsForQueuedWrites)
{
    CWaveFile* file = new (NonPagedPool, 'tseT') CWaveFile(m_Device);
    WAVE_FILE_FORMAT format = RecorderFormat(8000, 1);
    ASSERT_EQ(file->OpenWave(kRecording, TRUE, &format), STATUS_SUCCESS);
    const std::vector<uint8_t> audio = Pattern(24000 * 3);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // One call of 72000 bytes is spread over three buffers and fills each to the end, so nothing
    // partial is left that only Finish would write.
    file->WriteBuffered(audio.data(), ULONG(audio.size()));
    KeLowerIrql(old);
    // Nothing ran yet: Close must wait for the three items before it frees their buffers.
    file->Close();
    delete file;
    EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    const std::vector<uint8_t> bytes = ReadHost(Host(kRecording));
    // No LIST chunk is expected, as Finish was not called.
    ASSERT_EQ(bytes.size(), 68u + audio.size());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), bytes.begin() + 68));
}

TEST_F(WaveFileTest, DurationCountsTheAudioBytes)
{
    CWaveFile* file = new (NonPagedPool, 'tseT') CWaveFile(m_Device);
    WAVE_FILE_FORMAT format = RecorderFormat(8000, 1); // 16000 bytes a second
    ASSERT_EQ(file->OpenWave(kRecording, TRUE, &format), STATUS_SUCCESS);
    const std::vector<uint8_t> audio = Pattern(24000 * 2 + 100);
    // Two full buffers and 100 bytes in a third, which reach the file only through Finish.
    file->WriteBuffered(audio.data(), ULONG(audio.size()));
    EXPECT_EQ(file->Finish(), STATUS_SUCCESS);
    // Set to the opposite of the expected answer, so a call that leaves it alone fails the test.
    BOOLEAN error = TRUE;
    ULONG ms = 0;
    EXPECT_EQ(file->GetDurationMs(&error, &ms), STATUS_SUCCESS);
    EXPECT_FALSE(error);
    // 48100000 / 16000 is 3006.25, so 3006 ms are expected: the fraction is cut off, and neither
    // the header nor the LIST chunk is counted.
    EXPECT_EQ(ms, 48100u * 1000 / 16000);
    EXPECT_EQ(file->Finish(), STATUS_SUCCESS) << "a second Finish";
    file->Close();
    delete file;
    const std::vector<uint8_t> bytes = ReadHost(Host(kRecording));
    // The size also shows that the second Finish added no second LIST chunk.
    EXPECT_EQ(bytes.size(), 68u + 48100u + 44u);
    EXPECT_EQ(U32(bytes, 64), 48100u);
}

TEST_F(WaveFileTest, ReadingA48kStereoFileUsesQuarterSecondBuffersAndEndsInSilence)
{
    const std::vector<uint8_t> audio = Pattern(48000 * 3 + 400);
    std::vector<uint8_t> chunks;
    PutChunk(chunks, "fmt ", Fmt16(2, 48000));
    PutChunk(chunks, "data", audio);
    // What follows the data is no audio, the recorders' own LIST chunk included.
    std::vector<uint8_t> list(36, 'L');
    // The body is made of non-zero bytes, so playing on into this chunk would spoil the silence
    // check.
    PutChunk(chunks, "LIST", list);
    WriteHost(Host(kInput), Riff(chunks));
    CWaveFile* file = new (NonPagedPool, 'tseT') CWaveFile(m_Device);
    WAVE_FILE_FORMAT format{};
    ASSERT_EQ(file->OpenWave(kInput, FALSE, &format), STATUS_SUCCESS);
    // 192000 bytes a second / 4. The audio of 144400 bytes thus takes three full buffers and 400
    // bytes of a fourth, which covers the switch from data to silence inside a buffer.
    EXPECT_EQ(file->BufferSize(), 48000u);
    EXPECT_EQ(format.Format.nChannels, 2);
    EXPECT_EQ(format.Format.cbSize, 0) << "a 16-byte format has no extension";
    file->Close();
    delete file;
    std::vector<uint8_t> out;
    ASSERT_EQ(Play(kInput, &format, audio.size() + 5000, &out), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(audio.size()), out.end(), [](uint8_t b) {
        return b == 0;
    })) << "silence after the data";
}

TEST_F(WaveFileTest, FilesOfSoxAndFfmpegPlayAsTheToolsDecodeThem)
{
    HV_REQUIRE_ORACLE(HaveTool("sox") && HaveTool("ffmpeg"), "sox and ffmpeg");
    const std::string dir = Host(u"\\??\\C:\\rec");
    // OUT in a command is replaced by the quoted host path. The six-channel file has the
    // extensible format tag 0xFFFE and carries a speaker mask; the plain PCM formats have none, so
    // 0 is expected for them.
    struct Case
    {
        const char* name;
        std::string make;
        USHORT tag, channels;
        ULONG rate, mask;
    } cases[] = {
        {"sox-8k-mono.wav", "sox -n -r 8000 -c 1 -b 16 OUT synth 0.7 sine 440", 1, 1, 8000, 0},
        {"sox-48k-stereo.wav", "sox -n -r 48000 -c 2 -b 16 OUT synth 0.7 sine 440 sine 880", 1, 2, 48000, 0},
        {"ffmpeg-48k-stereo.wav",
         "ffmpeg -v error -y -f lavfi -i sine=1000:d=0.7 -ar 48000 -ac 2 -c:a pcm_s16le OUT", 1, 2, 48000, 0},
        {"ffmpeg-6ch.wav", "ffmpeg -v error -y -f lavfi -i sine=500:d=0.7 -ar 48000 -ac 6 -c:a pcm_s16le OUT",
         0xFFFE, 6, 48000, 0x3F},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        std::string make = c.make;
        // Every command must contain OUT, as replace throws when find comes back empty-handed.
        make.replace(make.find("OUT"), 3, "'" + path + "'");
        Shell(make);
        const std::string raw = path + ".raw";
        Shell("ffmpeg -v error -y -i '" + path + "' -f s16le -c:a pcm_s16le '" + raw + "'");
        const std::vector<uint8_t> expected = ReadHost(raw);
        // Without this a tool that failed would leave nothing to compare, and the sample check
        // would pass on an empty range.
        ASSERT_FALSE(expected.empty());
        std::u16string kernel = u"\\??\\C:\\rec\\";
        // The names are plain ASCII, so widening each character is a full conversion.
        for (const char* p = c.name; *p; p++)
            kernel += char16_t(*p);
        WAVE_FILE_FORMAT format{};
        std::vector<uint8_t> out;
        ASSERT_EQ(Play(kernel.c_str(), &format, expected.size() + 2000, &out), STATUS_SUCCESS);
        EXPECT_EQ(format.Format.wFormatTag, c.tag);
        EXPECT_EQ(format.Format.nChannels, c.channels);
        EXPECT_EQ(format.Format.nSamplesPerSec, c.rate);
        EXPECT_EQ(format.Format.wBitsPerSample, 16);
        EXPECT_EQ(format.ChannelMask, c.mask);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
            << "the samples the tools decode";
        EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(expected.size()), out.end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(WaveFileTest, BrokenChunksAreRefusedWithoutReadingPastTheFile)
{
    const std::vector<uint8_t> audio = Pattern(4000);
    auto chunked = [&](std::initializer_list<std::pair<const char*, std::vector<uint8_t>>> list) {
        std::vector<uint8_t> c;
        for (auto& p : list)
            PutChunk(c, p.first, p.second);
        return Riff(c);
    };
    std::vector<uint8_t> hugeFmt = Riff({});
    PutId(hugeFmt, "fmt ");
    // The body starts at byte 20, and 20 + 0xFFFFFFF0 wraps to 4 in 32 bits. A bounds check on the
    // wrapped sum would accept this chunk.
    Put32(hugeFmt, 0xFFFFFFF0u);
    hugeFmt.insert(hugeFmt.end(), 16, 0);
    std::vector<uint8_t> hugeJunk = Riff({});
    PutId(hugeJunk, "junk");
    // Here the end is 0x80000004, which turns negative in a signed 32-bit offset.
    Put32(hugeJunk, 0x7FFFFFF0u);
    std::vector<uint8_t> longData = chunked({{"fmt ", Fmt16(1, 8000)}});
    PutId(longData, "data");
    // Announces 8000 bytes where 4000 follow.
    Put32(longData, 8000);
    longData.insert(longData.end(), audio.begin(), audio.end());
    std::vector<uint8_t> oddNoPad;
    {
        std::vector<uint8_t> c;
        PutChunk(c, "fmt ", Fmt16(1, 8000));
        // A parser that skips 3+1 bytes lands on the "a" after the "d" of "data". The id it reads
        // is unknown, and its size mixes the rest of the real size with the first audio byte, so
        // the row does not fix which error comes out.
        PutChunk(c, "junk", std::vector<uint8_t>(3, 'j'), false); // the pad byte missing: data is misread
        PutChunk(c, "data", audio);
        oddNoPad = Riff(c);
    }
    std::vector<uint8_t> cut = Riff({});
    PutId(cut, "fmt ");
    // Leaves 15 bytes: the RIFF header and three of the four id characters.
    cut.pop_back();
    // The expected status tells two cases apart: a chunk whose size cannot be right is a data
    // error, while a file that ends where more was needed, or before a required chunk, is an end
    // of file.
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        NTSTATUS status;
    } cases[] = {
        {"an odd chunk with its pad byte before fmt and data",
         chunked({{"junk", std::vector<uint8_t>(5, 'j')}, {"fmt ", Fmt16(1, 8000)}, {"data", audio}}),
         STATUS_SUCCESS},
        {"an odd chunk without its pad byte", oddNoPad, kAnyFailure},
        {"a format chunk larger than the file", hugeFmt, STATUS_DATA_ERROR},
        {"a huge chunk before the format", hugeJunk, STATUS_DATA_ERROR},
        {"a data chunk longer than the file", longData, STATUS_DATA_ERROR},
        {"a 14-byte format", chunked({{"fmt ", std::vector<uint8_t>(14, 1)}, {"data", audio}}),
         STATUS_DATA_ERROR},
        {"no format", chunked({{"data", audio}}), STATUS_END_OF_FILE},
        {"no data", chunked({{"fmt ", Fmt16(1, 8000)}}), STATUS_END_OF_FILE},
        {"cut inside a chunk header", cut, STATUS_END_OF_FILE},
        {"ten bytes", std::vector<uint8_t>(10, 'R'), STATUS_END_OF_FILE},
        {"empty", {}, STATUS_END_OF_FILE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteHost(Host(kInput), c.bytes);
        const ULONG before = KsimPoolAllocationCount();
        WAVE_FILE_FORMAT format;
        // Filled with junk, so the check for a cleared format cannot pass by luck.
        std::memset(&format, 0x5A, sizeof format);
        std::vector<uint8_t> out;
        const NTSTATUS status = Play(kInput, &format, audio.size() + 100, &out);
        if (c.status == kAnyFailure)
        {
            EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
        }
        else
        {
            EXPECT_EQ(status, c.status);
        }
        if (c.status == STATUS_SUCCESS)
        {
            EXPECT_TRUE(std::equal(audio.begin(), audio.end(), out.begin()));
        }
        else
        {
            const std::vector<uint8_t> zero(sizeof format, 0);
            EXPECT_EQ(std::memcmp(&format, zero.data(), sizeof format), 0)
                << "the caller's format is cleared";
        }
        // Asked after the file object is gone, for refused files as well as for the good one.
        EXPECT_EQ(KsimPoolOutstandingBlocks(WAVE_FILE_CHUNK_POOL_TAG), 0u);
        EXPECT_LT(KsimPoolAllocationCount() - before, 40u) << "no block per chunk";
    }
}

TEST_F(WaveFileTest, AReadErrorIsKeptAndRefusesFurtherTransfers)
{
    CWaveFile* file = new (NonPagedPool, 'tseT') CWaveFile(m_Device);
    WAVE_FILE_FORMAT format = RecorderFormat(48000, 2);
    ASSERT_EQ(file->OpenWave(kRecording, TRUE, &format), STATUS_SUCCESS);
    UCHAR b[4] = {};
    // A value other than 0, to see that the failed read really sets the count.
    ULONG n = 7;
    EXPECT_FALSE(NT_SUCCESS(file->Read(b, sizeof b, &n, nullptr))) << "a write handle cannot read";
    EXPECT_EQ(n, 0u);
    // The handle was opened for recording, so this write is refused because of the kept error and
    // not for lack of access.
    EXPECT_EQ(file->Write(b, sizeof b, &n, nullptr), STATUS_UNSUCCESSFUL) << "after the error";
    BOOLEAN error = FALSE;
    ULONG ms = 0;
    // The call itself succeeds; the kept error comes back through the flag.
    EXPECT_EQ(file->GetDurationMs(&error, &ms), STATUS_SUCCESS);
    EXPECT_TRUE(error);
    file->Close();
    delete file;
}

} // namespace
