// The host program with --spdif ac3 and --spdif dts on the default handset (its chip has the S/PDIF output
// and both encoded modes): a 5.1 file with a tone per channel plays through a render stream, the engine's
// mix leaves the driver as IEC 61937 bursts, and what the handset received decodes in ffmpeg's spdif
// demuxer to six channels with each tone on its own channel, within the encoder's stated SNR.
#include "SpdifChain.h"

#include "../support/oracle.h"

#include <sys/wait.h>

using namespace spdiftest;

namespace
{

void PutLe(std::string& s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A 16-bit 5.1 WAV at 48 kHz: the programme's tone on each channel (L R C LFE Ls Rs).
void WriteTones(const std::string& path, size_t frames)
{
    std::string data;
    for (size_t n = 0; n < frames; n++)
        for (unsigned c = 0; c < 6; c++)
            PutLe(data, uint16_t(int16_t(std::lrint(Programme(n, c) * 32767))), 2);
    std::string wav = "RIFF";
    PutLe(wav, uint32_t(36 + data.size()), 4);
    wav += "WAVEfmt ";
    PutLe(wav, 16, 4);
    PutLe(wav, 1, 2);
    PutLe(wav, 6, 2);
    PutLe(wav, 48000, 4);
    PutLe(wav, 48000 * 12, 4);
    PutLe(wav, 12, 2);
    PutLe(wav, 16, 2);
    wav += "data";
    PutLe(wav, uint32_t(data.size()), 4);
    std::ofstream(path, std::ios::binary) << wav << data;
}

struct ModeCase
{
    const char* mode;
    double gainDb; // of the encoder and decoder together
    double snrDb;  // full-bandwidth channels
    double lfeSnrDb;
};

TEST(SpdifHost, TheHandsetReceivesBurstsThatDecodeToTheTonesOfEachChannel)
{
    HV_REQUIRE_ORACLE(HaveFfmpeg(), "ffmpeg");
    const std::string input = TempPath("tones51.wav");
    WriteTones(input, 48000);
    // The AC-3 encoder halves the level and keeps each tone 30 dB above the rest of its channel; the DTS
    // encoder keeps the level, 70 dB for the full-bandwidth channels and 40 dB for the LFE.
    const ModeCase cases[] = {{"ac3", -6.02, 30.0, 30.0}, {"dts", 0.0, 70.0, 40.0}};
    for (const ModeCase& m : cases)
    {
        SCOPED_TRACE(m.mode);
        const std::string output = TempPath(std::string(m.mode) + ".wav");
        const std::string log = TempPath("host.txt");
        const std::string cmd = std::string(HV_BINARY_DIR) + "/sim/hvphone-host --quiet --spdif " + m.mode +
                                " --input '" + input + "' --output '" + output + "' >'" + log + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        const std::string said = ReadFile(log);
        ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << said;
        EXPECT_NE(said.find(std::string("S/PDIF: ")), std::string::npos) << said;

        // Every burst in the stream whole but the last, which the close may cut.
        const std::string wav = ReadFile(output);
        const size_t data = wav.find("data");
        ASSERT_NE(data, std::string::npos);
        const std::vector<uint8_t> stream(wav.begin() + std::ptrdiff_t(data + 8), wav.end());
        const std::vector<size_t> at = BurstFrames(stream);
        const size_t period = std::string(m.mode) == "ac3" ? 1536 : 512;
        ASSERT_GT(at.size(), 48000 / period);
        for (size_t i = 1; i < at.size(); i++)
            ASSERT_EQ(at[i] - at[i - 1], period) << "burst " << i;

        const Decoded d = DecodeSpdif(output, false);
        ASSERT_EQ(d.status, 0) << d.errors;
        ASSERT_GT(d.Frames(), 48000u);
        size_t first = 0;
        while (first < d.Frames() && std::fabs(d.samples[first * 6]) < 1e-3)
            first++;
        ASSERT_LT(first + 36000, d.Frames());
        const double expected = 20 * std::log10(0.25) + m.gainDb;
        for (int c = 0; c < 6; c++)
        {
            const ToneFit fit = FitTone(d.samples, 6, c, kTones[c], first + 4800, 28800);
            EXPECT_NEAR(fit.levelDb, expected, 0.5) << "channel " << c;
            EXPECT_GT(fit.snrDb, c == 3 ? m.lfeSnrDb : m.snrDb) << "channel " << c;
            std::printf("%s channel %d (%g Hz): level %.2f dB (expected %.2f), SNR %.1f dB\n", m.mode, c,
                        kTones[c], fit.levelDb, expected, fit.snrDb);
        }
        std::remove(output.c_str());
        std::remove(log.c_str());
    }
    std::remove(input.c_str());
}

TEST(SpdifHost, AnUnknownModeIsRefusedBeforeTheDriverLoads)
{
    const std::string log = TempPath("refused.txt");
    const int rc = std::system(
        (std::string(HV_BINARY_DIR) + "/sim/hvphone-host --spdif ac4 --no-play >'" + log + "' 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
    EXPECT_NE(ReadFile(log).find("unknown S/PDIF mode \"ac4\""), std::string::npos) << ReadFile(log);
    std::remove(log.c_str());
}

} // namespace
