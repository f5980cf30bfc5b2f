// The real engine behind a render stream opened through the port class's client side, for minutes of
// device time: the client writes numbered frames up to the position it reads, the engine pulls them as the
// device's 2 ms ticks ask, and the handset receives every frame once and in order (48 kHz stereo 16-bit
// plays at unity, so the device frames are the client's).
#include "client_fixture.h"

namespace
{

// Frame n of the client's stream: the low and high halves of n + 1 (no frame is digital silence).
inline void NumberedFrame(uint64_t n, int16_t* p)
{
    const uint32_t v = uint32_t(n + 1);
    p[0] = int16_t(v & 0xFFFF);
    p[1] = int16_t(v >> 16);
}

TEST_F(ClientStreamTest, MinutesThroughTheRealEngineArriveFrameForFrame)
{
    const ULONG ulPin = RenderPin();
    KSDATARANGE_AUDIO range = ClientRange(2, 16, 48000);
    std::vector<uint8_t> format;
    ASSERT_EQ(pcsim::Intersect(m_Fdo, "AA_Wave", ulPin, &range.DataRange, &format), STATUS_SUCCESS);
    pcsim::Pin* pPin = nullptr;
    ASSERT_EQ(
        pcsim::OpenPin(m_Fdo, "AA_Wave", ulPin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pPin),
        STATUS_SUCCESS);
    const ULONG ulSize = pPin->DmaChannel()->BufferSize();

    // The client writes whole frames up to the byte before the position it reads.
    uint64_t ullWrittenFrames = 0;
    std::vector<int16_t> chunk(ulSize / 2);
    auto Feed = [&]() {
        KSAUDIO_POSITION position = {};
        ASSERT_EQ(pPin->GetAudioPosition(&position), STATUS_SUCCESS);
        const ULONG ulFrames = ULONG((ulSize - 1 - (position.WriteOffset - position.PlayOffset)) / 4);
        for (ULONG f = 0; f < ulFrames; f++)
            NumberedFrame(ullWrittenFrames + f, &chunk[2 * f]);
        ASSERT_EQ(pPin->Write(chunk.data(), ulFrames * 4), ulFrames * 4);
        ullWrittenFrames += ulFrames;
    };
    ASSERT_EQ(pPin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Feed();
    m_Handset->ClearReceived();
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    uint8_t endpoint = 0;
    uint64_t ullExpected = 0; // next frame number the device must receive
    bool bStarted = false;
    size_t bad = 0;
    const ULONGLONG ullSeconds = 180;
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
        const size_t frames = got.size() / 4;
        for (size_t i = 0; i < frames; i++)
        {
            const int16_t l = int16_t(got[4 * i] | got[4 * i + 1] << 8);
            const int16_t r = int16_t(got[4 * i + 2] | got[4 * i + 3] << 8);
            if (!bStarted && !l && !r)
                continue; // the pipe's silence before the first frame
            bStarted = true;
            int16_t want[2];
            NumberedFrame(ullExpected++, want);
            if ((l != want[0] || r != want[1]) && bad++ < 3)
                ADD_FAILURE() << "device frame " << ullExpected - 1 << " holds " << l << ", " << r;
        }
        m_Handset->ClearReceived();
        ASSERT_EQ(bad, 0u);
    }
    EXPECT_TRUE(bStarted);
    // The device is behind the client by what the buffer, the engine and the pipe hold.
    EXPECT_GT(ullExpected, (ullSeconds - 1) * 48000);
    EXPECT_LE(ullExpected, ullWrittenFrames);
    KSAUDIO_POSITION position = {};
    ASSERT_EQ(pPin->GetAudioPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.WriteOffset, ullWrittenFrames * 4);
    EXPECT_LT(position.WriteOffset - position.PlayOffset, ulSize);
    pPin->Close();
    delete pPin;
}

} // namespace
