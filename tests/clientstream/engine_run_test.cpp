// The real engine behind a render stream opened through the port class's client side, for minutes of
// device time: the client writes numbered frames up to the position it reads, the engine pulls them as the
// device's 2 ms ticks ask, and the handset receives every frame once and in order. At 48 kHz the engine
// runs at the client's rate, so the front pair of each device frame is the client's front pair (the other
// channels are silent, so the stereo fold adds nothing).
#include "client_fixture.h"

#include "RenderStream.h"

#include <cstring>

namespace
{

struct RunFormat
{
    USHORT usChannels, usBits;
};

// Frame n of the client's stream: front left and right carry the low and high halves of n + 1 (no frame is
// digital silence), at the top of each sample; the other channels are 0.
void NumberedFrame(const RunFormat& f, uint64_t n, uint8_t* p)
{
    const uint32_t v = uint32_t(n + 1);
    const ULONG ulSample = f.usBits / 8;
    std::memset(p, 0, f.usChannels * ulSample);
    const uint16_t halves[2] = {uint16_t(v & 0xFFFF), uint16_t(v >> 16)};
    for (int c = 0; c < 2; c++)
    {
        p[c * ulSample + ulSample - 2] = uint8_t(halves[c]);
        p[c * ulSample + ulSample - 1] = uint8_t(halves[c] >> 8);
    }
}

// What a run delivered.
struct RunResult
{
    uint64_t ullWrittenFrames = 0;
    uint64_t ullDeviceFrames = 0; // numbered frames the handset received in order
    KSAUDIO_POSITION Position = {};
    ULONGLONG ullStreamBytes = 0; // the render stream's count of pulled bytes
    ULONG ulBufferSize = 0;
};

class EngineRunTest : public ClientStreamTest
{
  protected:
    // Opens the render pin with the driver's intersection of a 48 kHz client range, runs it for the seconds
    // of device time and checks every device frame as it arrives.
    void Run(const RunFormat& f, ULONGLONG ullSeconds, RunResult* pResult)
    {
        const ULONG ulFrameBytes = f.usChannels * f.usBits / 8;
        const ULONG ulPin = RenderPin();
        KSDATARANGE_AUDIO range = ClientRange(f.usChannels, f.usBits, 48000);
        std::vector<uint8_t> format;
        ASSERT_EQ(pcsim::Intersect(m_Fdo, "AA_Wave", ulPin, &range.DataRange, &format), STATUS_SUCCESS);
        ASSERT_EQ(reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format.data())->WaveFormatEx.nBlockAlign,
                  ulFrameBytes);
        pcsim::Pin* pPin = nullptr;
        ASSERT_EQ(pcsim::OpenPin(m_Fdo, "AA_Wave", ulPin,
                                 reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pPin),
                  STATUS_SUCCESS);
        CRenderStream* pStream = static_cast<CRenderStream*>(pPin->Stream());
        const ULONG ulSize = pPin->DmaChannel()->BufferSize();
        pResult->ulBufferSize = ulSize;

        // The client writes whole frames up to the byte before the position it reads.
        uint64_t& ullWritten = pResult->ullWrittenFrames;
        std::vector<uint8_t> chunk(ulSize);
        auto Feed = [&]() {
            KSAUDIO_POSITION position = {};
            ASSERT_EQ(pPin->GetAudioPosition(&position), STATUS_SUCCESS);
            const ULONG ulFrames =
                ULONG((ulSize - 1 - (position.WriteOffset - position.PlayOffset)) / ulFrameBytes);
            for (ULONG i = 0; i < ulFrames; i++)
                NumberedFrame(f, ullWritten + i, &chunk[i * ulFrameBytes]);
            ASSERT_EQ(pPin->Write(chunk.data(), ulFrames * ulFrameBytes), ulFrames * ulFrameBytes);
            ullWritten += ulFrames;
        };
        ASSERT_EQ(pPin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        Feed();
        m_Handset->ClearReceived();
        ASSERT_EQ(pPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);

        uint8_t endpoint = 0;
        uint32_t ulNext = 1; // the number the next device frame must carry (the low 32 bits of n + 1)
        uint64_t& ullArrived = pResult->ullDeviceFrames;
        size_t bad = 0;
        for (ULONGLONG ms = 0; ms < ullSeconds * 1000; ms++)
        {
            KsimRunFor(KSIM_MS(1));
            Feed();
            if (!endpoint)
                for (uint8_t a = 1; a < 16 && !endpoint; ++a)
                    if (m_Handset->ActiveEndpoint(a))
                        endpoint = a;
            if (!endpoint || ms % 100 != 99)
                continue;
            // Check what arrived and forget it.
            const hvsim::Bytes& got = m_Handset->Received(endpoint);
            for (size_t i = 0; i + 4 <= got.size(); i += 4)
            {
                const uint32_t v = uint32_t(got[i] | got[i + 1] << 8) | uint32_t(got[i + 2] | got[i + 3] << 8)
                                                                            << 16;
                if (!ullArrived && !v)
                    continue; // the pipe's silence before the first frame
                if (v != ulNext && bad++ < 3)
                    ADD_FAILURE() << "device frame " << ullArrived << " holds client frame " << v - 1;
                ulNext++;
                ullArrived++;
            }
            m_Handset->ClearReceived();
            ASSERT_EQ(bad, 0u);
        }
        ASSERT_EQ(pPin->GetAudioPosition(&pResult->Position), STATUS_SUCCESS);
        pResult->ullStreamBytes = pStream->BytesPulled();
        pPin->Close();
        delete pPin;
    }

    // What every run must show: the device behind the client by what the buffer, the engine and the pipe
    // hold, the port's and the stream's counts the same.
    static void CheckCounts(const RunFormat& f, ULONGLONG ullSeconds, const RunResult& r)
    {
        const ULONG ulFrameBytes = f.usChannels * f.usBits / 8;
        EXPECT_GT(r.ullDeviceFrames, (ullSeconds - 1) * 48000);
        EXPECT_LE(r.ullDeviceFrames, r.ullWrittenFrames);
        EXPECT_EQ(r.Position.WriteOffset, r.ullWrittenFrames * ulFrameBytes);
        EXPECT_LT(r.Position.WriteOffset - r.Position.PlayOffset, r.ulBufferSize);
        EXPECT_EQ(r.Position.PlayOffset, r.ullStreamBytes);
    }
};

TEST_F(EngineRunTest, MinutesOfStereoThroughTheRealEngineArriveFrameForFrame)
{
    const RunFormat f{2, 16};
    RunResult r;
    Run(f, 180, &r);
    if (!HasFatalFailure())
        CheckCounts(f, 180, r);
}

// Past 2^32 bytes through the real engine: 8 channels of 24 bits at 48 kHz move 1,152,000 bytes a second,
// so 3730 s pass 4 GB (the buffer of 28,032 bytes wraps about 153,000 times). About 35 s of wall time in
// the default preset and some minutes under the sanitizers; the hour of the client side alone is
// ClientHourTest (a pulling stand-in engine, 1.5 s).
TEST_F(EngineRunTest, AnHourAndMoreThroughTheRealEngineArrivesFrameForFramePastFourGigabytes)
{
    const RunFormat f{8, 24};
    RunResult r;
    Run(f, 3730, &r);
    if (HasFatalFailure())
        return;
    CheckCounts(f, 3730, r);
    EXPECT_GT(r.Position.PlayOffset, 0xFFFFFFFFull);
}

} // namespace
