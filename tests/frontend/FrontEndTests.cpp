// Stream front ends: the state table and the position arithmetic over a scripted pipe, and end to end over
// the chip's own pipes and the simulated handset (frames copied in reach the device; captured frames come
// out).

#include "UsbAudioStreamImpl.h"

#include "../chips/ChipFixture.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits = 16)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = WORD(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// A pipe whose answers the test sets, recording what the front end asks of it.
class CScriptedPipe : public IUsbAudioPipe, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CScriptedPipe() : CUnknown(nullptr) {}
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS ApplyFormat(const WAVEFORMATEX*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS BuildIsoRequest(struct _PIPE_REQUEST_SLOT*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ChooseAlternateSetting() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SelectAlternateSetting() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SelectIdleSetting() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS PadWithSilence(struct _PIPE_REQUEST_SLOT*) override { return STATUS_NOT_IMPLEMENTED; }
    BOOLEAN OnControlEvent(const WAVEFORMATEX*) override { return TRUE; }
    void Reserved() override {}
    ULONG PacketsPerRequest() override { return 10; }
    ULONG RequestsInFlight() override { return 3; }
    NTSTATUS OnCaptureComplete(struct _PIPE_REQUEST_SLOT*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS OnIrpComplete(PDEVICE_OBJECT, PIRP, struct _PIPE_REQUEST_SLOT*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS ComputeRates(ULONG, const WAVEFORMATEX*) override { return STATUS_SUCCESS; }
    NTSTATUS CheckFormat(WAVEFORMATEX* f, ULONG, BOOLEAN rewrite) override
    {
        if (f->nChannels == 2)
            return STATUS_SUCCESS;
        if (!rewrite)
            return STATUS_UNSUCCESSFUL;
        *f = Pcm(2, 48000);
        return STATUS_SUCCESS;
    }
    NTSTATUS Open(const WAVEFORMATEX*, ULONG, const FORMAT_CHANGE_CALLBACK*) override
    {
        ++opens;
        return openStatus;
    }
    NTSTATUS Close(ULONG) override
    {
        calls += "close ";
        return STATUS_SUCCESS;
    }
    NTSTATUS StartKind(ULONG) override
    {
        calls += "start ";
        return startStatus;
    }
    NTSTATUS StopKind(ULONG) override
    {
        calls += "stop ";
        return STATUS_SUCCESS;
    }
    NTSTATUS WriteFrames(ULONG, PVOID at, const VOID*, ULONG frames) override
    {
        written.push_back({at, frames});
        return STATUS_SUCCESS;
    }
    NTSTATUS ReadFrames(ULONG, PVOID, PVOID at, ULONG frames) override
    {
        written.push_back({at, frames});
        return STATUS_SUCCESS;
    }
    ULONG GetRingSize(ULONG, ULONG) override { return ring; }
    PUCHAR GetRingBuffer(ULONG, ULONG) override { return ringBuffer; }
    ULONG GetFrameBytes(ULONG) override { return frameBytes; }
    ULONG GetPosition(ULONG) override { return position; }
    ULONG GetRingPosition(ULONG, ULONG* r, ULONG* f) override
    {
        *r = ring;
        *f = frameBytes;
        return ring && frameBytes ? position : 0;
    }
    NTSTATUS SetPipeState(ULONG s) override
    {
        state = s;
        return STATUS_SUCCESS;
    }

    int opens = 0;
    NTSTATUS openStatus = STATUS_SUCCESS, startStatus = STATUS_SUCCESS;
    std::string calls;
    std::vector<std::pair<PVOID, ULONG>> written;
    ULONG ring = 46080, frameBytes = 16, position = 0, state = 0;
    PUCHAR ringBuffer = reinterpret_cast<PUCHAR>(0x10000);
};

NTSTATUS CScriptedPipe::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    *ppv = nullptr;
    if (!IsEqualGUIDAligned(riid, IID_IUnknown) && !IsEqualGUIDAligned(riid, IID_IUsbAudioPipe))
        return STATUS_INVALID_PARAMETER;
    *ppv = static_cast<IUsbAudioPipe*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

class FrontEndTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        m_pipe = new (NonPagedPool, 'EPIP') CScriptedPipe();
        m_pipe->AddRef();
        ASSERT_EQ(CreateUsbAudioStream(nullptr, m_pipe, PIPE_KIND_PCM, 'TNRF', &m_fe), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_fe->Close();
        EXPECT_EQ(m_fe->Release(), 0u);
        EXPECT_EQ(m_pipe->Release(), 0u);
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    }
    CScriptedPipe* m_pipe = nullptr;
    CUsbAudioStream* m_fe = nullptr;
};

TEST_F(FrontEndTest, OpenCloseRunStopStates)
{
    // Run before Open works on the pipe state alone; SetState(4) refuses it.
    WAVEFORMATEX six = Pcm(6, 48000);
    EXPECT_EQ(m_fe->Open(&six, 0, 0, nullptr), STATUS_UNSUCCESSFUL); // no rewrite for playback
    EXPECT_EQ(m_pipe->opens, 0);
    WAVEFORMATEX mono = Pcm(1, 44100);
    EXPECT_EQ(m_fe->Open(&mono, 1, 0, nullptr), STATUS_SUCCESS); // a capture open is rewritten
    EXPECT_EQ(mono.nChannels, 2);
    EXPECT_EQ(mono.nSamplesPerSec, 48000u);
    EXPECT_EQ(m_fe->FrameBytes(), 4u);
    EXPECT_EQ(m_fe->Open(&mono, 1, 0, nullptr), STATUS_SUCCESS); // already open: the pipe is not opened again
    EXPECT_EQ(m_pipe->opens, 1);

    EXPECT_EQ(m_fe->SetState(PIPE_STATE_SLEEP), STATUS_SUCCESS);
    EXPECT_EQ(m_pipe->state, ULONG(PIPE_STATE_SLEEP));
    EXPECT_EQ(m_fe->Run(), STATUS_UNSUCCESSFUL);
    m_fe->SetState(PIPE_STATE_RUN);
    m_pipe->startStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(m_fe->Run(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_fe->RunState(), ULONG(FRONT_END_STOPPED));
    m_pipe->startStatus = STATUS_SUCCESS;
    EXPECT_EQ(m_fe->Run(), STATUS_SUCCESS);
    EXPECT_EQ(m_fe->Run(), STATUS_SUCCESS);
    // SetFormat while running fails and keeps the frame size.
    WAVEFORMATEX eight = Pcm(8, 48000);
    EXPECT_EQ(m_fe->SetFormat(&eight), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_fe->FrameBytes(), 4u);
    // Close stops first, then closes the pipe.
    EXPECT_EQ(m_fe->Close(), STATUS_SUCCESS);
    EXPECT_EQ(m_pipe->calls, "start start stop close ");
    EXPECT_FALSE(m_fe->IsOpen());
    EXPECT_EQ(m_fe->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(m_fe->SetFormat(&eight), STATUS_SUCCESS);
    EXPECT_EQ(m_fe->FrameBytes(), 16u);
    // A failed pipe open leaves the front end closed.
    m_pipe->openStatus = STATUS_INSUFFICIENT_RESOURCES;
    WAVEFORMATEX two = Pcm(2, 48000);
    EXPECT_EQ(m_fe->Open(&two, 0, 0, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(m_fe->IsOpen());
}

TEST_F(FrontEndTest, PositionIsThePipesProgressInStreamBytes)
{
    WAVEFORMATEX two = Pcm(2, 48000);
    ASSERT_EQ(m_fe->Open(&two, 0, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m_fe->GetPosition(), 0u); // not running
    ASSERT_EQ(m_fe->Run(), STATUS_SUCCESS);
    // 7680 ring bytes of 16-byte device frames are 1920 bytes of 4-byte stream frames.
    m_pipe->position = 7680;
    EXPECT_EQ(m_fe->GetPosition(), 1920u);
    m_pipe->position = 7680;
    EXPECT_EQ(m_fe->GetPosition(), 1920u);
    // Across the ring's end.
    m_pipe->position = 46080 - 160;
    EXPECT_EQ(m_fe->GetPosition(), 1920u + (46080 - 160 - 7680) / 4);
    m_pipe->position = 160;
    EXPECT_EQ(m_fe->GetPosition(), 1920u + (46080 - 160 - 7680) / 4 + 80);
    // Wrapped at the stream's buffer size.
    m_fe->SetBufferSize(4096);
    m_pipe->position = 160 + 16 * 1000;
    ULONG p = m_fe->GetPosition();
    EXPECT_LT(p, 4096u);
    // A pipe that reports no ring does not divide by zero.
    m_pipe->ring = 0;
    EXPECT_EQ(m_fe->GetPosition(), p);
}

TEST_F(FrontEndTest, CopiesStayInsideTheBufferAndMoveWholeFrames)
{
    WAVEFORMATEX two = Pcm(2, 48000);
    ASSERT_EQ(m_fe->Open(&two, 0, 0, nullptr), STATUS_SUCCESS);
    PUCHAR base = static_cast<PUCHAR>(m_fe->SystemAddress());
    std::vector<UCHAR> src(16384, 0x5A);
    m_fe->CopyTo(base, src.data(), 64); // not running: nothing
    EXPECT_TRUE(m_pipe->written.empty());
    ASSERT_EQ(m_fe->Run(), STATUS_SUCCESS);
    m_fe->CopyTo(base, src.data(), 66); // 16 whole frames
    ASSERT_EQ(m_pipe->written.size(), 1u);
    EXPECT_EQ(m_pipe->written[0].second, 16u);
    EXPECT_EQ(base[0], 0x5A);
    EXPECT_EQ(m_pipe->written[0].first, m_pipe->ringBuffer);
    m_fe->CopyTo(base + 64, src.data(), 4);
    ASSERT_EQ(m_pipe->written.size(), 2u);
    EXPECT_EQ(m_pipe->written[1].first, m_pipe->ringBuffer + 16 * 16); // the ring offset in device frames
    m_fe->CopyTo(base - 1, src.data(), 4);
    m_fe->CopyTo(base + 16384 - 3, src.data(), 4);
    m_fe->CopyTo(base, nullptr, 4);
    m_fe->CopyFrom(src.data(), base + 16384, 4);
    EXPECT_EQ(m_pipe->written.size(), 2u);
    m_fe->CopyFrom(src.data(), base, 8);
    EXPECT_EQ(m_pipe->written.size(), 3u);
    EXPECT_EQ(m_pipe->written[2].second, 2u);
}

TEST_F(FrontEndTest, InterfacesOfTheFrontEnd)
{
    IDmaChannel* dma = nullptr;
    ASSERT_EQ(m_fe->QueryInterface(IID_IDmaChannel, (PVOID*)&dma), STATUS_SUCCESS);
    EXPECT_EQ(dma->BufferSize(), 16384u);
    IUsbAudioStream* s = nullptr;
    ASSERT_EQ(dma->QueryInterface(IID_IUsbAudioStream, (PVOID*)&s), STATUS_SUCCESS);
    EXPECT_EQ(s, static_cast<IUsbAudioStream*>(m_fe));
    s->Release();
    dma->Release();
    EXPECT_EQ(m_fe->Reserved6(), STATUS_NOT_IMPLEMENTED);
    PVOID other = (PVOID)1;
    EXPECT_EQ(m_fe->QueryInterface(IID_IUsbAudioPipe, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
}

// End to end through CHalUsb, the chip class and its pipes.
class FrontEndDeviceTest : public ChipFixture
{
  protected:
    IUsbAudioStream* Open(ULONG capture, ULONG nonPcm, WAVEFORMATEX format, NTSTATUS expect = STATUS_SUCCESS)
    {
        STREAM_OPEN_REQUEST r{};
        r.Capture = capture;
        r.NonPcm = nonPcm;
        r.Format = format;
        IUsbAudioStream* s = nullptr;
        EXPECT_EQ(m_common->OpenStream(&r, &s), expect);
        m_lastFormat = r.Format;
        return s;
    }
    WAVEFORMATEX m_lastFormat{};
};

TEST_F(FrontEndDeviceTest, OpenByFormatPerClass)
{
    Start("t4c0-199");
    EXPECT_EQ(Open(0, 0, Pcm(6, 48000), STATUS_UNSUCCESSFUL), nullptr);
    IUsbAudioStream* capture = Open(1, 0, Pcm(1, 44100));
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(m_lastFormat.nChannels, 2);
    EXPECT_EQ(m_lastFormat.nSamplesPerSec, 48000u);
    capture->Close();
    STREAM_OPEN_REQUEST bad{};
    bad.Function = 1;
    bad.Format = Pcm(2, 48000);
    IUsbAudioStream* s = (IUsbAudioStream*)1;
    EXPECT_EQ(m_common->OpenStream(&bad, &s), STATUS_UNSUCCESSFUL);
}

TEST_F(FrontEndDeviceTest, PlaybackOnlyClassesRefuseCapture)
{
    Start("t4b0-110");
    EXPECT_EQ(Open(1, 0, Pcm(2, 48000), STATUS_UNSUCCESSFUL), nullptr);
    IUsbAudioStream* nonPcm = Open(0, 1, Pcm(2, 48000));
    IUsbAudioStream* pcm = Open(0, 0, Pcm(2, 48000));
    ASSERT_NE(nonPcm, nullptr);
    ASSERT_NE(pcm, nullptr);
    EXPECT_NE(nonPcm, pcm);
    pcm->Close();
    nonPcm->Close();
}

TEST_F(FrontEndDeviceTest, FramesCopiedInReachTheDeviceAndPositionsFollow)
{
    Start("t4b0-110");
    IUsbAudioStream* fe = Open(0, 0, Pcm(2, 48000));
    ASSERT_NE(fe, nullptr);
    IDmaChannel* dma = nullptr;
    ASSERT_EQ(fe->QueryInterface(IID_IDmaChannel, (PVOID*)&dma), STATUS_SUCCESS);
    ASSERT_EQ(fe->SetFormat(&m_lastFormat), STATUS_SUCCESS);
    ASSERT_EQ(fe->Run(), STATUS_SUCCESS);
    PUCHAR base = static_cast<PUCHAR>(dma->SystemAddress());
    const ULONG size = dma->BufferSize();
    // Feed a ramp by the reported position, as a stream does every 2 ms, for 300 ms.
    std::vector<int16_t> ramp;
    ULONG written = 0, frame = 0;
    ULONG lastPosition = 0;
    ULONGLONG consumedByPosition = 0;
    for (int tick = 0; tick < 150; ++tick)
    {
        // Keep 20 ms written ahead of the reported position, as a stream does.
        ULONG ahead = ULONG(consumedByPosition + 3840 - written);
        std::vector<int16_t> block(ahead / 2);
        for (size_t i = 0; i < block.size(); i += 2, ++frame)
            block[i] = block[i + 1] = int16_t(frame);
        ramp.insert(ramp.end(), block.begin(), block.end());
        ULONG at = written % size;
        ULONG first = std::min(ahead, size - at);
        dma->CopyTo(base + at, block.data(), first);
        if (first < ahead)
            dma->CopyTo(base, reinterpret_cast<PUCHAR>(block.data()) + first, ahead - first);
        written += ahead;
        KsimRunFor(KSIM_MS(2));
        ULONG p = fe->GetPosition();
        consumedByPosition += (p + size - lastPosition) % size;
        lastPosition = p;
    }
    const hvsim::Bytes& received = m_handset->Received(0x01);
    ASSERT_GT(received.size(), 40000u);
    // The device got the ramp in order (after any leading silence).
    size_t start = 0;
    while (start + 4 <= received.size() && received[start] == 0 && received[start + 1] == 0 &&
           received[start + 2] == 0 && received[start + 3] == 0)
        start += 4;
    const int16_t* got = reinterpret_cast<const int16_t*>(received.data() + start);
    size_t samples = (received.size() - start) / 2;
    ASSERT_GT(samples, 1000u);
    for (size_t i = 0; i < samples && i < ramp.size(); ++i)
        ASSERT_EQ(got[i], ramp[i + 2 * (got[0] - ramp[0])]) << "sample " << i;
    // The position moved as far as the device consumed (the silence it was sent before the first frames
    // included), within one 10 ms request.
    EXPECT_NEAR((double)consumedByPosition, (double)received.size(), 1920.0);
    EXPECT_EQ(size_t(got[samples - 2]) * 4 + start, received.size()); // every frame, none lost
    EXPECT_GT(consumedByPosition, 40000u);
    fe->Close();
    dma->Release();
}

TEST_F(FrontEndDeviceTest, CopyFromReturnsCapturedFrames)
{
    Start("t4a0-315");
    std::vector<int16_t> mic;
    for (int i = 0; i < 4800; ++i)
    {
        mic.push_back(int16_t(i));
        mic.push_back(int16_t(-i));
    }
    m_handset->SetMicrophone(mic);
    IUsbAudioStream* fe = Open(1, 0, Pcm(2, 48000));
    ASSERT_NE(fe, nullptr);
    IDmaChannel* dma = nullptr;
    ASSERT_EQ(fe->QueryInterface(IID_IDmaChannel, (PVOID*)&dma), STATUS_SUCCESS);
    ASSERT_EQ(fe->Run(), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(120));
    PUCHAR base = static_cast<PUCHAR>(dma->SystemAddress());
    std::vector<int16_t> got(960 * 2, 0x7777);
    dma->CopyFrom(got.data(), base, 960 * 4);
    // Stereo frames of the microphone's pattern, in order: right = -left, each frame one more than the last.
    int nonZero = 0;
    for (size_t i = 0; i + 3 < got.size(); i += 2)
    {
        EXPECT_EQ(got[i + 1], int16_t(-got[i])) << i;
        if (got[i] || got[i + 2])
        {
            EXPECT_EQ(int16_t(got[i + 2] - got[i]), 1) << i;
            ++nonZero;
        }
    }
    EXPECT_GT(nonZero, 900);
    EXPECT_NE(fe->GetPosition(), 0u);
    fe->Close();
    dma->Release();
}

VOID ReleaseHeldRequests(PVOID context)
{
    static_cast<hvsim::SimUsbBus*>(context)->ReleaseHeld();
}

// The device layer's last release comes while the playback pipe's thread, its stream stopped, is still
// writing the chip's mode register: the release waits for the thread, and nothing is left behind.
TEST_F(FrontEndDeviceTest, TheLastReleaseWhileThePipeThreadWritesTheChipWaitsForIt)
{
    Start("t4d0-116");
    IUsbAudioStream* fe = Open(0, 0, Pcm(2, 48000));
    ASSERT_NE(fe, nullptr);
    ASSERT_EQ(fe->SetFormat(&m_lastFormat), STATUS_SUCCESS);
    ASSERT_EQ(fe->Run(), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(50));
    fe->Stop();
    fe->Close();
    // After the drain the thread selects the idle setting, then writes the chip: the write is held.
    auto HoldNext = [&]() {
        m_bus->HoldControlRequests(true);
        for (int ms = 0; ms < 2000 && m_bus->HeldCount() == 0; ms++)
            KsimRunFor(KSIM_MS(1));
        return m_bus->HeldCount();
    };
    m_bus->ClearLog();
    ASSERT_EQ(HoldNext(), 1u);
    m_bus->ReleaseHeld();
    ASSERT_EQ(HoldNext(), 1u);
    ASSERT_EQ(m_bus->CountRequests("SELECT_INTERFACE"), 1u);
    ASSERT_EQ(m_bus->CountRequests("VENDOR_OTHER"), 0u);
    KsimScheduleCallback(KeQueryInterruptTime() + KSIM_MS(20), ReleaseHeldRequests, m_bus.get());
    m_common->Release();
    m_common = nullptr;
    EXPECT_EQ(KsimSystemThreadCount(), 0u) << "the pipes' threads end with the device layer";
}

} // namespace
