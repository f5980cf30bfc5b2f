// Compressed pass-through: IEC 61937 bursts made by ffmpeg go through the wave filter's pass-through pin and
// front end 2 to the simulated handset, which must receive them unchanged; the stream's own answers.
#include <gtest/gtest.h>

#include "../support/driver_on_handset.h"
#include "../support/miniport_probe.h"
#include "../support/oracle.h"
#include "AdapterExtension.h"
#include "DirectStream.h"
#include "MainMiniportObject.h"
#include "PassThrough.h"
#include "Play.h"

#include <ksim.h>
#include <ksmedia.h>
#include <pcsim.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace
{

bool HaveFfmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

std::string TempPath(const std::string& name)
{
    return std::string(HV_BINARY_DIR) + "/passthrough-" + std::to_string(getpid()) + "-" + name;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An IEC 61937 stream of a second of a stereo tone, made by ffmpeg's encoder and spdif muxer (made once).
const std::vector<uint8_t>& Bursts(const std::string& codec)
{
    static std::map<std::string, std::vector<uint8_t>> made;
    auto it = made.find(codec);
    if (it != made.end())
        return it->second;
    const std::string path = TempPath(codec + ".spdif");
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "\"sine=frequency=440:duration=1,aformat=channel_layouts=stereo\" -ar 48000 -c:a " +
        codec + " -strict -2 -f spdif '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<uint8_t>& bytes = made[codec];
    bytes = ReadBytes(path);
    std::remove(path.c_str());
    return bytes;
}

// What ffmpeg's spdif demuxer and the codec's decoder make of a stream: the MD5 of the decoded audio.
std::string DecodedHash(const std::vector<uint8_t>& stream, const std::string& name)
{
    const std::string in = TempPath(name + ".spdif"), out = TempPath(name + ".md5");
    WriteBytes(in, stream);
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -f spdif -i '" + in + "' -f md5 - >'" + out + "'";
    const int status = std::system(command.c_str());
    std::vector<uint8_t> text = ReadBytes(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return status == 0 ? std::string(text.begin(), text.end()) : "ffmpeg failed";
}

// Whether received is the input with runs of zero bytes put in between (and around) its bytes: no byte
// that the input does not have there, none lost, none repeated.
bool IsInputWithZerosBetween(const std::vector<uint8_t>& received, const std::vector<uint8_t>& input,
                             std::string* why)
{
    size_t i = 0;
    for (size_t j = 0; j < received.size(); j++)
    {
        if (i < input.size() && received[j] == input[i])
            i++;
        else if (received[j] != 0)
        {
            *why =
                "byte " + std::to_string(j) + " of what arrived is not the input's byte " + std::to_string(i);
            return false;
        }
    }
    if (i != input.size())
    {
        *why = "only " + std::to_string(i) + " of " + std::to_string(input.size()) + " input bytes arrived";
        return false;
    }
    return true;
}

// The bursts (sync words, burst info, length and payload, without the stuffing) of the input that arrived
// whole and in their place among the bursts of what was received.
size_t WholeBursts(const std::vector<uint8_t>& received, const std::vector<uint8_t>& input)
{
    const std::vector<size_t> in = hvhost::BurstOffsets(input), got = hvhost::BurstOffsets(received);
    size_t whole = 0;
    for (size_t k = 0; k < in.size() && k < got.size(); k++)
    {
        const size_t bits = input[in[k] + 6] | input[in[k] + 7] << 8;
        const size_t length = 8 + (bits + 7) / 8;
        whole +=
            in[k] + length <= input.size() && got[k] + length <= received.size() &&
            std::equal(input.begin() + std::ptrdiff_t(in[k]), input.begin() + std::ptrdiff_t(in[k] + length),
                       received.begin() + std::ptrdiff_t(got[k]));
    }
    return whole;
}

class PassThroughTest : public DriverOnHandset, public ::testing::Test
{
  protected:
    void Start(const char* profile)
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        StartDriver(*hvsim::MakeHandsetProfile(profile));
    }
    void TearDown() override
    {
        StopDriver();
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }
    CMainMiniport* Miniport() const
    {
        return static_cast<CMainMiniport*>(GetAdapterExtension(m_Fdo)->m_apMiniportPrivate[0]);
    }
    NTSTATUS OpenPin(pcsim::Pin** pin)
    {
        const PCFILTER_DESCRIPTOR* filter = pcsim::FilterDescriptor(m_Fdo, "AA_Wave");
        const ULONG id = filter ? Miniport()->FindPin(MiniportProbe(Miniport()).Wave(), WAVE_PIN_DIGITAL)
                                : PIN_NOT_PRESENT;
        if (id == PIN_NOT_PRESENT)
            return STATUS_NOT_FOUND;
        KSDATAFORMAT_WAVEFORMATEX f = {};
        f.DataFormat.FormatSize = sizeof(f);
        f.DataFormat.SampleSize = 4;
        f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
        f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        f.WaveFormatEx = {WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 192000, 4, 16, 0};
        return pcsim::OpenPin(m_Fdo, "AA_Wave", id, &f.DataFormat, pin);
    }
};

// Each stream on a stereo handset and on one whose playback endpoint carries eight channels, decoded by
// ffmpeg to the input's hash; and paused for 90 ms in the middle, which puts only zeros in between.
TEST_F(PassThroughTest, BurstsReachTheHandsetUnchanged)
{
    HV_REQUIRE_ORACLE(HaveFfmpeg(), "ffmpeg");
    struct Case
    {
        const char* codec;
        const char* profile;
        unsigned pauseAtMs, pauseForMs;
    } cases[] = {
        {"ac3", "t4b0-110", 0, 0}, {"dca", "t4b0-110", 0, 0},    {"ac3", "t4a0-315", 0, 0},
        {"dca", "t4a0-315", 0, 0}, {"ac3", "t4c0-113", 385, 90}, {"dca", "t4b0-110", 344, 90},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.codec) + " on " + c.profile + (c.pauseForMs ? ", paused" : ""));
        const std::vector<uint8_t>& input = Bursts(c.codec);
        ASSERT_GT(hvhost::BurstOffsets(input).size(), 20u);
        Start(c.profile);
        hvhost::PassThroughOptions opt;
        opt.progress = false;
        opt.pauseAtMs = c.pauseAtMs;
        opt.pauseForMs = c.pauseForMs;
        // A client that keeps 10 ms ahead of the position across the pause.
        opt.leadBytes = c.pauseForMs ? 1920 : 0;
        hvhost::PassThroughResult result;
        ASSERT_EQ(hvhost::PassThrough(m_Fdo, *m_Handset, input, opt, &result), 0)
            << std::hex << result.status;
        std::string why;
        EXPECT_TRUE(IsInputWithZerosBetween(result.received, input, &why)) << why;
        const size_t bursts = hvhost::BurstOffsets(input).size();
        if (c.pauseForMs)
        {
            // The pause may fall inside one burst, which then arrives in two pieces; every other one is
            // whole.
            EXPECT_GE(WholeBursts(result.received, input), bursts - 1);
            EXPECT_LE(hvhost::BurstOffsets(result.received).size(), bursts);
        }
        else
        {
            EXPECT_NE(hvhost::FindUnchanged(result.received, input), SIZE_MAX);
            EXPECT_EQ(WholeBursts(result.received, input), bursts);
            EXPECT_EQ(DecodedHash(result.received, "received"), DecodedHash(input, "input"));
        }
        StopDriver();
        EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    }
}

// A buffer that cannot be allocated fails the open with nothing left behind: the front end is closed again
// (a second open succeeds and streams) and the miniport counts no stream.
TEST_F(PassThroughTest, AFailedOpenLeavesNothing)
{
    Start("t4b0-110");
    for (const ULONG tag : {KsimTag("CAPT"), KsimTag("CDMA")})
    {
        SCOPED_TRACE(tag);
        KsimPoolFailTag(tag, TRUE);
        pcsim::Pin* pin = nullptr;
        EXPECT_EQ(OpenPin(&pin), STATUS_INSUFFICIENT_RESOURCES);
        KsimPoolFailTag(tag, FALSE);
        EXPECT_FALSE(MiniportProbe(Miniport()).DirectStreamOpen());
    }
    pcsim::Pin* pin = nullptr;
    ASSERT_EQ(OpenPin(&pin), STATUS_SUCCESS);
    std::vector<uint8_t> ones(8192, 0x11);
    pin->Write(ones.data(), ULONG(ones.size()));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    m_Handset->ClearReceived();
    KsimRunFor(KSIM_MS(100));
    const hvsim::Bytes& received = m_Handset->Received(hvhost::PlaybackEndpoint(*m_Handset));
    EXPECT_NE(std::find(received.begin(), received.end(), 0x11), received.end());
    pin->Close();
    delete pin;
}

// On the oldest systems (OS class 4: WDM 1.00, here with a port class that enables the pin) both buffers are
// 3072 bytes, and the bursts still arrive unchanged.
TEST_F(PassThroughTest, SmallBuffersOnTheOldestSystems)
{
    HV_REQUIRE_ORACLE(HaveFfmpeg(), "ffmpeg");
    const std::vector<uint8_t>& input = Bursts("ac3");
    KsimReset(KsimDeterministic);
    pcsim::Reset();
    KsimSetWdmVersion(1, 0x00);
    pcsim::GetConfig().ulPortClsVersion = 6;
    StartDriver(*hvsim::MakeHandsetProfile("t4b0-110"));
    pcsim::Pin* pin = nullptr;
    ASSERT_EQ(OpenPin(&pin), STATUS_SUCCESS);
    EXPECT_EQ(pin->DmaChannel()->BufferSize(), 3072u);
    EXPECT_EQ(static_cast<CDirectStream*>(pin->DmaChannel())->FrontEndSize(), 3072u);
    pin->Close();
    delete pin;
    hvhost::PassThroughOptions opt;
    opt.progress = false;
    hvhost::PassThroughResult result;
    ASSERT_EQ(hvhost::PassThrough(m_Fdo, *m_Handset, input, opt, &result), 0) << std::hex << result.status;
    EXPECT_NE(hvhost::FindUnchanged(result.received, input), SIZE_MAX);
    StopDriver();
    KsimSetWdmVersion(1, 0x30);
}

// The pin's answers while it runs: the position never reads as the buffer's size, every tick notifies, the
// notification interval and framing; one pass-through stream at a time; no run without a buffer.
TEST_F(PassThroughTest, StreamAnswers)
{
    Start("t4b0-110");
    pcsim::Pin* pin = nullptr;
    ASSERT_EQ(OpenPin(&pin), STATUS_SUCCESS);
    pcsim::Pin* second = nullptr;
    EXPECT_FALSE(NT_SUCCESS(OpenPin(&second)));

    ULONG framing = 0;
    EXPECT_EQ(pin->Stream()->SetNotificationFreq(10, &framing), 2u);
    EXPECT_EQ(framing, 384u);
    const ULONG size = pin->DmaChannel()->BufferSize();
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(static_cast<CDirectStream*>(pin->DmaChannel())->FrontEndSize(), 8192u);

    std::vector<uint8_t> ones(size, 0x11);
    pin->Write(ones.data(), ULONG(ones.size()));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const ULONG services = pin->ServiceCount();
    ULONG last = 0, moved = 0, wraps = 0;
    for (int ms = 0; ms < 400; ms++)
    {
        KsimRunFor(KSIM_MS(1));
        ULONG position = 0;
        ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
        ASSERT_LT(position, size);
        wraps += position < last;
        moved += (position + size - last) % size;
        last = position;
        pin->Write(ones.data(), ULONG(ones.size()));
    }
    EXPECT_GE(wraps, 8u);
    // 400 ms of 192000 bytes a second, within the pipe's start-up lead.
    EXPECT_NEAR(double(moved), 76800.0, 8000.0);
    EXPECT_GE(pin->ServiceCount() - services, 199u);

    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    pin->DmaChannel()->FreeBuffer();
    EXPECT_EQ(pin->Stream()->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(pin->DmaChannel()->AllocateBuffer(4096, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pin->Stream()->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(20));
    EXPECT_EQ(pin->Stream()->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    pin->Close();
    delete pin;
    EXPECT_FALSE(MiniportProbe(Miniport()).DirectStreamOpen());
}

// A power cycle while the stream runs: nothing reaches the sleeping device and the position stands still;
// after D0 the stream plays again without the client starting it anew, as PCM playback does.
TEST_F(PassThroughTest, APowerCycleWhileItRunsPlaysAgainAtD0)
{
    Start("t4b0-110");
    pcsim::Pin* pin = nullptr;
    ASSERT_EQ(OpenPin(&pin), STATUS_SUCCESS);
    std::vector<uint8_t> ones(pin->DmaChannel()->BufferSize(), 0x11);
    pin->Write(ones.data(), ULONG(ones.size()));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const uint8_t endpoint = hvhost::PlaybackEndpoint(*m_Handset);
    auto Played = [&] {
        const hvsim::Bytes& r = m_Handset->Received(endpoint);
        return size_t(std::count(r.begin(), r.end(), 0x11));
    };
    KsimRunFor(KSIM_MS(200));
    EXPECT_GT(Played(), 0u);

    pcsim::ChangeAdapterPowerState(m_Fdo, PowerDeviceD3);
    KsimRunFor(KSIM_MS(50));
    const size_t asleep = m_Handset->Received(endpoint).size();
    ULONG position = 0, later = 0;
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(200));
    EXPECT_EQ(m_Handset->Received(endpoint).size(), asleep) << "nothing reaches the sleeping device";
    ASSERT_EQ(pin->GetPosition(&later), STATUS_SUCCESS);
    EXPECT_EQ(later, position);

    pcsim::ChangeAdapterPowerState(m_Fdo, PowerDeviceD0);
    const size_t before = Played();
    KsimRunFor(KSIM_MS(500));
    // 500 ms of 192000 bytes a second, less the pipe's start.
    EXPECT_GE(Played() - before, size_t(0.4 * 192000)) << "the stream plays again after D0";
    ASSERT_EQ(pin->GetPosition(&later), STATUS_SUCCESS);
    EXPECT_NE(later, position);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    pin->Close();
    delete pin;
}

} // namespace

namespace
{

struct HostResult
{
    int status = -1;
    std::string out;
};

HostResult Host(const std::string& args)
{
    const std::string outPath = TempPath("host-stdout.txt");
    const std::string command =
        std::string(HV_BINARY_DIR) + "/sim/hvphone-host " + args + " >'" + outPath + "' 2>&1";
    const int rc = std::system(command.c_str());
    HostResult r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    const std::vector<uint8_t> text = ReadBytes(outPath);
    r.out.assign(text.begin(), text.end());
    std::remove(outPath.c_str());
    return r;
}

// The host program passes a file through and writes what the handset received; a file without bursts is
// refused as bad usage.
TEST(PassThroughHost, WritesWhatTheHandsetReceived)
{
    HV_REQUIRE_ORACLE(HaveFfmpeg(), "ffmpeg");
    const std::vector<uint8_t>& input = Bursts("ac3");
    const std::string in = TempPath("host-in.spdif"), out = TempPath("host-out.spdif");
    WriteBytes(in, input);
    HostResult r = Host("--quiet --passthrough '" + in + "' --passthrough-out '" + out + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("the input arrived unchanged"), std::string::npos) << r.out;
    EXPECT_NE(hvhost::FindUnchanged(ReadBytes(out), input), SIZE_MAX);

    WriteBytes(in, std::vector<uint8_t>(4096, 0x55));
    r = Host("--quiet --passthrough '" + in + "' --passthrough-out '" + out + "'");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("holds no IEC 61937 burst"), std::string::npos) << r.out;
    std::remove(in.c_str());
    std::remove(out.c_str());
}

} // namespace
