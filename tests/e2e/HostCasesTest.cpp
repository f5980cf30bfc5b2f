// What a person meets in the host program: files and options against the message and the exit status;
// and the WAV reader and writer it streams through.
#include <gtest/gtest.h>

#include "../support/oracle.h"
#include "WavFile.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// The folder's path holds the process id, so test processes running side by side keep their files
// apart. Being a function static, it is worked out at the first call and kept. A forked child
// therefore sees its parent's path, provided the parent called this before the fork.
std::string Dir()
{
    static const std::string dir = std::string(HV_BINARY_DIR) + "/host-cases-" + std::to_string(getpid());
    return dir;
}

// The result goes unquoted into some of the shell commands below, so fixture names must hold no
// spaces or shell characters.
std::string PathOf(const std::string& name)
{
    return Dir() + "/" + name;
}

struct HostResult
{
    std::string out, err;
    int status = -1;
};

// Runs the host program through the shell and waits for it. The arguments are pasted in as shell
// text and split at spaces. Both output streams go to fixed file names that the next call
// overwrites, so one process can make only one such run at a time.
HostResult Host(const std::string& args)
{
    const std::string outPath = PathOf("stdout.txt"), errPath = PathOf("stderr.txt");
    // The change of folder comes first so that the bare names in the arguments, such as tone.wav,
    // are found among the fixtures, and recordings land there too.
    std::string command = "cd " + Dir() + " && " + std::string(HV_BINARY_DIR) + "/sim/hvphone-host " + args +
                          " >" + outPath + " 2>" + errPath;
    int rc = std::system(command.c_str());
    HostResult r;
    // A death by signal is reported in the shell's way as 128 plus the signal number, for example
    // 139 for signal 11, so it can't be mistaken for one of the small exit statuses the cases
    // expect.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    // A file that can't be opened reads as an empty string, so the failure shows up as missing
    // text in the caller's checks.
    auto slurp = [](const std::string& path) {
        std::string s;
        if (FILE* f = std::fopen(path.c_str(), "rb"))
        {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                s.append(buf, n);
            std::fclose(f);
        }
        return s;
    };
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

// Builds the little-endian order that WAV needs by shifting, whatever the byte order of the
// machine: 0x1234 becomes 34 12.
void Put16(std::string& s, uint16_t v)
{
    s += char(v & 0xFF);
    s += char(v >> 8);
}
// The low half goes first: 48000, which is 0x0000BB80, becomes 80 BB 00 00.
void Put32(std::string& s, uint32_t v)
{
    Put16(s, uint16_t(v));
    Put16(s, uint16_t(v >> 16));
}

// Puts an id and a length in front of a body. A negative size means the body's real length;
// another value is written as it stands, which is how a fixture gets a header that disagrees with
// its contents. The id must have at least four characters.
std::string Chunk(const char* id, const std::string& body, int64_t size = -1)
{
    std::string c(id, 4);
    Put32(c, size < 0 ? uint32_t(body.size()) : uint32_t(size));
    // RIFF chunks start at even offsets, so an odd body gets a zero byte after it. The length
    // field doesn't count that byte.
    return c + body + (body.size() & 1 ? std::string(1, '\0') : "");
}

// Gives a complete format chunk: a 16-byte body behind an 8-byte header, 24 bytes in all. For
// stereo, 48000 Hz and 16 bits the byte rate is 48000 * 2 * 16 / 8 = 192000 and the block size is
// 4.
std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    std::string b;
    Put16(b, tag);
    Put16(b, channels);
    Put32(b, rate);
    Put32(b, rate * channels * bits / 8);
    Put16(b, uint16_t(channels * bits / 8));
    Put16(b, bits);
    return Chunk("fmt ", b);
}

// 16-bit stereo at 48 kHz: a 1 kHz square wave, or digital silence.
std::string Samples(double seconds, bool sound)
{
    std::string b;
    // 0.1 s gives 4800 frames of 4 bytes, so 19200 bytes, the number the messages about
    // longdata.wav quote.
    for (int i = 0; i < int(seconds * 48000); i++)
    {
        // The sign flips every 24 frames, so a period is 48 frames, which is 1 kHz at 48 kHz.
        int16_t v = sound ? ((i / 24) % 2 ? 8000 : -8000) : 0;
        Put16(b, uint16_t(v));
        Put16(b, uint16_t(v));
    }
    return b;
}

// The real size counts the four bytes of "WAVE" and the chunks, but not the 8 bytes before them.
// For the tone that is 4 + 24 + 8 + 19200 = 19236. As in Chunk, a size that isn't negative
// replaces it.
std::string Riff(const std::string& chunks, int64_t size = -1)
{
    std::string f = "RIFF";
    Put32(f, size < 0 ? uint32_t(4 + chunks.size()) : uint32_t(size));
    return f + "WAVE" + chunks;
}

void WriteFile(const std::string& name, const std::string& bytes)
{
    FILE* f = std::fopen(PathOf(name).c_str(), "wb");
    // A failed assertion returns from this helper only; the caller goes on, with the failure
    // recorded. The macro needs a function returning void.
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// One run of the host program and what it must show. A row looks at one output stream only, so a
// file that must both warn and play takes two rows.
struct HostCase
{
    const char* name;
    const char* args;   // {dir} is the fixture folder
    const char* stream; // "out" or "err": where the message goes
    // Any part of the stream may match, so a row can quote just the words that matter.
    const char* message;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const HostCase& c, std::ostream* os)
{
    *os << c.args;
}

// The fixture files, made once.
class HostCases : public testing::TestWithParam<HostCase>
{
  public:
    // GoogleTest calls this once before the first case of the suite. It is public because the
    // HostOutput test, which doesn't use this fixture, calls it by hand.
    static void SetUpTestSuite()
    {
        mkdir(Dir().c_str(), 0755);
        // A directory with a WAV name serves two purposes: an input that is no file, and an output
        // path that can't be opened for writing, even by root.
        mkdir(PathOf("folder.wav").c_str(), 0755);
        const std::string fmt = Fmt(1, 2, 48000, 16), tone = Samples(0.1, true);
        WriteFile("tone.wav", Riff(fmt + Chunk("data", tone)));
        WriteFile("silence.wav", Riff(fmt + Chunk("data", Samples(0.1, false))));
        WriteFile("text.wav", "this is no sound file\n");
        WriteFile("nofmt.wav", Riff(Chunk("data", tone)));
        WriteFile("nodata.wav", Riff(fmt));
        // The body has 10 bytes, fewer than the 16 of the basic format fields.
        WriteFile("shortfmt.wav", Riff(Chunk("fmt ", std::string(10, '\1')) + Chunk("data", tone)));
        WriteFile("float.wav", Riff(Fmt(3, 2, 48000, 32) + Chunk("data", tone)));
        // Nine 16-bit channels make 18-byte frames, so the data is 100 whole frames and only the
        // channel count is out of the ordinary.
        WriteFile("ninech.wav", Riff(Fmt(1, 9, 48000, 16) + Chunk("data", tone.substr(0, 18 * 100))));
        // The header claims 19200 + 96000 = 115200 bytes while 19200 follow.
        WriteFile("longdata.wav", Riff(fmt + Chunk("data", tone, int64_t(tone.size()) + 96000)));
        // The first data chunk is 0.05 s, the second 0.1 s: the first plays.
        WriteFile("twodata.wav",
                  Riff(fmt + Chunk("data", tone.substr(0, tone.size() / 2)) + Chunk("data", tone)));
        // A second format chunk of mono 8 kHz would make the data 1.2 s long.
        WriteFile("twofmt.wav", Riff(fmt + Fmt(1, 1, 8000, 16) + Chunk("data", tone)));
        // The RIFF header says 1000 although 19236 bytes follow it; the chunks inside are sound.
        WriteFile("riffsize.wav", Riff(fmt + Chunk("data", tone), 1000));
        // The data chunk is there but empty, which is a different case from nodata.wav: it plays
        // for 0.00 s with status 0.
        WriteFile("emptydata.wav", Riff(fmt + Chunk("data", "")));
    }
    static void TearDownTestSuite()
    {
        std::string command = "rm -rf " + Dir();
        // A folder that can't be removed is only reported and fails no test.
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", Dir().c_str());
    }
};

TEST_P(HostCases, MessageAndExitStatus)
{
    const HostCase& c = GetParam();
    HostResult r = Host(c.args);
    const std::string& text = std::string(c.stream) == "out" ? r.out : r.err;
    // Both streams are printed on failure, since the text may have gone to the other one.
    EXPECT_NE(text.find(c.message), std::string::npos) << c.args << "\nstdout:\n"
                                                       << r.out << "stderr:\n"
                                                       << r.err;
    EXPECT_EQ(r.status, c.status) << c.args << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
}

const HostCase kHostCases[] = {
    // Input files the render pin cannot take, refused before the driver loads.
    {"Directory", "--quiet --input folder.wav", "err", "\"folder.wav\" is a directory, not a WAV file", 2},
    {"Missing", "--quiet --input missing.wav", "err", "cannot open \"missing.wav\": No such file", 2},
    {"NotRiff", "--quiet --input text.wav", "err", "\"text.wav\" is not a RIFF WAVE file", 2},
    {"NoFormat", "--quiet --input nofmt.wav", "err", "\"nofmt.wav\" has no format chunk", 2},
    {"NoData", "--quiet --input nodata.wav", "err", "\"nodata.wav\" has no data chunk", 2},
    {"ShortFormat", "--quiet --input shortfmt.wav", "err",
     "the format chunk of \"shortfmt.wav\" is cut short", 2},
    {"Float", "--quiet --input float.wav", "err", "\"float.wav\" is not integer PCM (format tag 3)", 2},
    {"NineChannels", "--quiet --input ninech.wav", "err",
     "\"ninech.wav\" has a format the render pin does not take (9 channels", 2},
    // Malformed but readable: the first format and data chunks play, with a warning.
    {"DataPastTheEnd", "--quiet --input longdata.wav", "err",
     "warning: \"longdata.wav\"'s data chunk says 115200 bytes, but the file ends after 19200; those 19200 "
     "play",
     0},
    {"TwoDataChunks", "--quiet --input twodata.wav", "err",
     "warning: \"twodata.wav\" has a second data chunk (at byte 9644); only the first one plays", 0},
    {"FirstDataChunkPlays", "--quiet --input twodata.wav", "out", "Played 0.05 s:", 0},
    {"TwoFormatChunks", "--quiet --input twofmt.wav", "err",
     "warning: \"twofmt.wav\" has a second format chunk (at byte 36); the first one is used", 0},
    {"FirstFormatChunkCounts", "--quiet --input twofmt.wav", "out", "Played 0.10 s:", 0},
    {"WrongRiffSize", "--quiet --input riffsize.wav", "err",
     "warning: \"riffsize.wav\"'s RIFF size says 1000 bytes, but the file holds 19236", 0},
    // Playback results.
    {"Tone", "--quiet --input tone.wav", "out", "Played 0.10 s: the device received 8 channels, 48000 Hz", 0},
    {"SilenceIsNoFailure", "--quiet --input silence.wav", "out", "Played 0.10 s:", 0},
    {"OutputNotWritable", "--quiet --input tone.wav --output folder.wav", "err",
     "cannot write \"folder.wav\"", 2},
    {"EmptyDataChunk", "--quiet --input emptydata.wav", "out", "Played 0.00 s:", 0},
    // A dropout is a gap where the input had sound, not the padding between S/PDIF bursts.
    {"AC3BurstsAreNoDropouts", "--quiet --spdif ac3 --input tone.wav", "out", ", 0 dropouts;", 0},
    {"DtsBurstsAreNoDropouts", "--quiet --spdif dts --input tone.wav", "out", ", 0 dropouts;", 0},
    // The engine output alone.
    {"PlayWavNotWritable", "--quiet --play 100 --wav folder.wav", "err", "--wav: cannot write \"folder.wav\"",
     2},
    // Recording through the capture pin.
    {"RecordFormatRefused", "--quiet --record rec.wav --record-format 96000,2,24 --record-ms 100", "out",
     "the driver refused a capture stream of 96000 Hz, 2 channels, 24 bits", 1},
    {"RecordNotWritable", "--quiet --record folder.wav --record-ms 100", "err",
     "--record: cannot write \"folder.wav\"", 2},
    {"RingRecordNotWritable", "--quiet --ring-record folder.wav --ring-ms 100", "err",
     "--ring-record: cannot write \"folder.wav\"", 2},
    // Speaker configurations the handset cannot play.
    {"FiveOneOnStereo", "--quiet --handset t4b0-110 --speakers 5.1 --input tone.wav", "err",
     "--speakers 5.1 needs 6 playback channels, but handset \"t4b0-110\" plays at most 2.\n"
     "  With this handset use one of: headphones, mono, stereo.\n"
     "  For 5.1 use a handset with 6 or more channels (--handset t4a0-315",
     2},
    {"QuadOnStereo", "--quiet --handset t4c0-113 --speakers quad", "err",
     "--speakers quad needs 4 playback channels, but handset \"t4c0-113\" plays at most 2", 2},
    {"SevenOneOnEight", "--quiet --handset t4a0alt-440 --speakers 7.1 --input tone.wav", "out",
     "the device received 8 channels", 0},
    // Usage.
    {"TopologyControlsListed", "--nodes", "out", "15 19 MasterVol       volume   +0 dB / +0 dB", 0},
    {"TopologyControlSetByName", "--set MasterVol=-6", "out",
     "Set the topology node 15 (MasterVol) to -6: status 00000000, now -6 dB / -6 dB (kept in the registry "
     "as "
     "MasterVolL and R)",
     0},
    {"UnknownControl", "--set Bogus=1", "out", "The chip has no node \"Bogus\" (see --nodes).", 2},
    {"UnknownOption", "--loud", "err", "unknown option \"--loud\" (see --help)", 2},
    {"MissingArgument", "--play", "err", "--play needs MS (see --help)", 2},
    {"BadSpeakers", "--speakers 9", "err", "unknown speaker configuration \"9\"", 2},
    {"RefusedHandset", "--quiet --handset unknown-120-sig", "out", "Adapter not started: the driver refused",
     1},
    {"HelpTellsTheExitStatus", "--help", "out", "2 on bad usage or a bad input file, 3 when what was played",
     0},
    {"HelpTellsTheBassCornerDefault", "--help", "out", "(40 to 1000 Hz, default 120)", 0},
    {"VoiceRecorderOfThePlayback",
     "--quiet --speakers stereo --input tone.wav --recorder rec.wav --recorder-format 8000,1", "out",
     "Voice recorder 0 (what the handset plays): rec.wav written, 8000 Hz, 1 channel", 0},
    {"VoiceRecorderRefusesAFormat", "--quiet --recorder rec.wav --recorder-format 44100,2", "out",
     "the driver refused to record 44100 Hz, 2 channels", 1},
    {"VoiceRecorderSource", "--recorder-source line", "err", "--recorder-source is play or mic, not \"line\"",
     2},
};

INSTANTIATE_TEST_SUITE_P(Host, HostCases, testing::ValuesIn(kHostCases),
                         [](const testing::TestParamInfo<HostCase>& info) {
                             // GoogleTest makes this part of the test's name, so each row needs a
                             // unique name of letters and digits.
                             return std::string(info.param.name);
                         });

// --quiet prints the result line only, and with standard error not a terminal no progress line appears.
TEST(HostOutput, QuietIsOneLineAndNoProgressWithoutATerminal)
{
    // The fixture files belong to another suite, which may have removed them already or may not
    // run at all, so this test makes its own set.
    HostCases::SetUpTestSuite();
    HostResult quiet = Host("--quiet --input tone.wav");
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1) << quiet.out;
    EXPECT_EQ(quiet.err, "");
    HostResult full = Host("--input tone.wav");
    EXPECT_EQ(full.status, 0) << full.out << full.err;
    EXPECT_NE(full.out.find("Device received: 8 channels"), std::string::npos) << full.out;
    // Host sends standard error to a file, which is what makes it no terminal here.
    EXPECT_EQ(full.err.find("Playing"), std::string::npos) << full.err;
    // The checks above are of the EXPECT kind, which don't return on failure, so the folder is
    // removed in that case too.
    HostCases::TearDownTestSuite();
}

// The peak memory of one run of the host program (its output thrown away), in KiB.
long HostPeakKb(const std::vector<std::string>& args)
{
    // Forks and executes the program directly instead of going through the shell, so that wait4
    // reports the resource usage of this very process. Returns -1 if the run can't be started or
    // doesn't exit with status 0. The caller must have made the fixture folder.
    const std::string host = std::string(HV_BINARY_DIR) + "/sim/hvphone-host";
    // The array borrows the characters of host and args, which outlive the call to execv. The
    // casts are there because execv takes pointers to non-const characters, which it doesn't
    // modify.
    std::vector<char*> argv{const_cast<char*>(host.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The folder's path was fixed in the parent, so the child doesn't derive one from its own
        // process id. The child leaves by _exit, which doesn't flush the output buffers copied
        // from the parent or run its exit handlers. Status 127 turns into -1 in the parent.
        if (chdir(Dir().c_str()) != 0 || !freopen("/dev/null", "w", stdout))
            _exit(127);
        // Under the address sanitizer freed blocks wait in a quarantine, which grows with the run's length.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Appended to the options already set, so those stay in force for the child.
        const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        execv(host.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    // The test for a failed fork must come first: wait4 with a pid of -1 would wait for any child.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // Linux gives this value in KiB, the unit the caller compares in.
    return usage.ru_maxrss;
}

// A recording goes to its file as it arrives: a minute takes no more memory than a second (a minute of
// 48 kHz 16-bit stereo is 11 MiB).
TEST(HostRecording, MemoryStaysFlatWhateverTheLength)
{
    mkdir(Dir().c_str(), 0755);
    for (const char* kind : {"--record", "--ring-record"})
    {
        SCOPED_TRACE(kind);
        const std::string ms = std::string(kind) == "--record" ? "--record-ms" : "--ring-ms";
        // The short run measures what the program needs anyway; only the growth beyond it counts
        // against the limit.
        const long second = HostPeakKb({"--quiet", "--mic", "tone", kind, "rec.wav", ms, "1000"});
        // This overwrites the same file, so the reader below sees the minute's recording.
        const long minute = HostPeakKb({"--quiet", "--mic", "tone", kind, "rec.wav", ms, "60000"});
        // Two failed runs would both give -1 and a difference of 0, which would pass the
        // comparison below, so they are caught here.
        ASSERT_GT(second, 0);
        ASSERT_GT(minute, 0);
        // Kept in memory, the minute would add its 11 MiB; the allocator's own growth under the sanitizers
        // stays a few MiB below half of that.
        EXPECT_LT(minute - second, 11 * 1024 / 2)
            << second << " KiB for a second, " << minute << " KiB for a minute";
        // Shows that the long run really wrote its minute; a recording that stopped early would
        // also use little memory.
        hvhost::WavReader r;
        std::string error;
        ASSERT_TRUE(r.Open(PathOf("rec.wav"), &error)) << error;
        EXPECT_GT(r.Seconds(), 59.9);
    }
}

// The microphone through voice recorder 2 into a file that soxi and ffprobe read as asked.
TEST(HostVoiceRecorder, TheMicrophoneIntoAFile)
{
    HV_REQUIRE_ORACLE(std::system("command -v soxi >/dev/null && command -v ffprobe >/dev/null") == 0,
                      "soxi and ffprobe");
    mkdir(Dir().c_str(), 0755);
    HostResult r = Host("--quiet --no-play --mic tone:1000 --recorder mic.wav --recorder-source mic "
                        "--recorder-format 48000,1 --recorder-ms 600");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Voice recorder 2 (the microphone with the playback): mic.wav written"),
              std::string::npos)
        << r.out;
    const std::string path = PathOf("mic.wav");
    // soxi prints the duration as a bare number on the first line, and ffprobe's listing follows
    // if soxi succeeded. That order lets atof below take the duration from the start of the text;
    // with no number there it gives 0 and the lower bound fails.
    FILE* p = popen(("soxi -D '" + path + "' && ffprobe -v error -show_streams '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    // 600 ms of device time, less the some 50 ms the capture pipe takes to deliver its first packets.
    const double seconds = std::atof(out.c_str());
    EXPECT_GT(seconds, 0.5) << out;
    EXPECT_LE(seconds, 0.6) << out;
    EXPECT_NE(out.find("sample_rate=48000"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=1"), std::string::npos) << out;
}

// The writer's RF64 switch, at a small limit: our reader, sox and ffprobe read the result. The samples go
// in one write of whole blocks, which leaves other bytes on the stack than the header Open wrote.
TEST(WavStreams, PastTheRiffLimitTheFileBecomesRf64)
{
    mkdir(Dir().c_str(), 0755);
    const std::string path = PathOf("rf64.wav");
    // 8192 samples are 4096 stereo frames, or 16384 bytes.
    std::vector<int16_t> samples(8192);
    // The products pass 32767 and wrap to negative values, so both signs occur: the last, 8191 * 7
    // = 57337, becomes -8199.
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = int16_t(i * 7);
    std::string error;
    // The 16384 bytes of samples stay far below the first limit and pass the second, so the same
    // data gives a plain RIFF file and then an RF64 one at the same path.
    for (uint64_t limit : {uint64_t(0xFFFFFFFF), uint64_t(1000)})
    {
        hvhost::WavWriter w;
        ASSERT_TRUE(w.Open(path, 2, 44100, &error, limit)) << error;
        ASSERT_TRUE(w.Write(samples.data(), samples.size()));
        // The header is examined only after Close, when the file's final form is settled.
        ASSERT_TRUE(w.Close(&error)) << error;
        // Bytes 0 to 3 hold the form, 12 to 15 the id of the first chunk and 16 to 19 its size.
        uint8_t head[20];
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
        std::fclose(f);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), limit == 1000 ? "RF64" : "RIFF");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 12, 4), limit == 1000 ? "ds64" : "JUNK");
        // An RF64 size chunk without a table has three 64-bit numbers and one 32-bit count, 28
        // bytes. The JUNK chunk has the same size, so one can take the other's place without
        // moving the samples.
        EXPECT_EQ(head[16] | head[17] << 8 | head[18] << 16 | head[19] << 24, 28) << "the chunk's size";

        hvhost::WavReader r;
        ASSERT_TRUE(r.Open(path, &error)) << error;
        // The message is evaluated only when the check fails, so the first warning is taken only
        // if there is one.
        EXPECT_TRUE(r.Warnings().empty()) << r.Warnings()[0];
        EXPECT_EQ(r.Format().channels, 2);
        EXPECT_EQ(r.Format().rate, 44100u);
        EXPECT_EQ(r.Frames(), 4096u);
        std::vector<uint8_t> back(16384);
        size_t got = 0;
        // The odd request size makes reads end in the middle of samples and frames. With full
        // reads, sixteen bring 16016 bytes and the seventeenth the last 368. The buffer is exactly
        // as long as the data, so Read must stop at the end of the data chunk.
        for (size_t n; (n = r.Read(back.data() + got, 1001)) > 0;)
            got += n;
        // Stops here on a short read, so the comparison below covers only bytes that were read.
        ASSERT_EQ(got, 16384u);
        EXPECT_EQ(std::memcmp(back.data(), samples.data(), 16384), 0);

        // Error output is merged in, so a complaint from ffprobe appears in the text of a failed
        // check.
        FILE* p = popen(("ffprobe -v error -show_entries stream=sample_rate,channels,duration_ts -of "
                         "default=noprint_wrappers=1 " +
                         path + " 2>&1")
                            .c_str(),
                        "r");
        ASSERT_NE(p, nullptr);
        char buf[512] = {};
        size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        pclose(p);
        std::string probe(buf, n);
        EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
        // The duration is in units of the stream's time base, one sample period for WAV, so it
        // equals the number of frames.
        EXPECT_NE(probe.find("duration_ts=4096"), std::string::npos) << probe;
    }
    std::remove(path.c_str());
    // Removes the folder only if it is empty; files left by other tests in the same process keep
    // it in place.
    rmdir(Dir().c_str());
}

} // namespace
