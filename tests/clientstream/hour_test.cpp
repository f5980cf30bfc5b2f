// An hour of device time on one render stream opened through the port class's client side: the driver's
// intersection picks the format, the pin steps STOP -> ACQUIRE -> PAUSE -> RUN, the client feeds the
// cyclic buffer up to the position it reads, and each position query ticks the engine, which pulls what
// the device time asks for. The engine here is a pulling stand-in for the sound engine (the real engine's
// pull is the same Pull; its mixing would make the hour take minutes): it checks that every byte it gets
// is the byte the client wrote at that place of the stream, across every wrap of the buffer, and the
// positions are counted past 2^32 bytes.
#include "client_fixture.h"

#include "../renderstream/render_doubles.h"
#include "../support/miniport_probe.h"

#include <cstring>

namespace
{

// The engine of the miniport during the hour: buffers as the render-stream tests make them; a pass pulls
// the frames that the device time since the run asks for, in blocks of 128, and checks them. Each frame
// of the stream is 8 bytes and holds its own frame number.
class CPullingEngine : public CFakeEngine
{
  public:
    HRESULT STDMETHODCALLTYPE Start(ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Process() override
    {
        if (!m_pLast || !m_ulLive || !m_pLast->m_bPlaying || !m_ulRate)
            return S_OK;
        const ULONGLONG ullDue = (KsimNow() - m_ullStart) * m_ulRate / 10000000ull;
        while (m_ullFrames < ullDue)
        {
            const ULONG n = ULONG(ullDue - m_ullFrames < 128 ? ullDue - m_ullFrames : 128);
            m_pLast->m_pClient->Pull(m_aullBlock, n);
            for (ULONG f = 0; f < n; f++, m_ullFrames++)
                if (m_aullBlock[f] != m_ullFrames && m_ullBad++ == 0)
                    m_ullFirstBad = m_ullFrames;
        }
        return S_OK;
    }

    ULONG m_ulRate = 0;
    ULONGLONG m_ullStart = 0;
    ULONGLONG m_ullFrames = 0; // pulled
    ULONGLONG m_ullBad = 0, m_ullFirstBad = 0;

  private:
    ULONGLONG m_aullBlock[128];
};

class ClientHourTest : public ClientStreamTest
{
  protected:
    void SetUp() override
    {
        ClientStreamTest::SetUp();
        M = Miniport();
        ASSERT_NE(M, nullptr);
        m_pRealEngine = MiniportProbe(M).Engine();
        MiniportProbe(M).Engine() = &m_Engine;
    }
    void TearDown() override
    {
        if (M)
            MiniportProbe(M).Engine() = m_pRealEngine;
        ClientStreamTest::TearDown();
    }
    CMainMiniport* M = nullptr;
    ISoundEngine* m_pRealEngine = nullptr;
    CPullingEngine m_Engine;
};

TEST_F(ClientHourTest, AnHourOfDeviceTimePullsExactlyTheBytesWrittenPastFourGigabytes)
{
    // 192 kHz, 4 channels of 16 bits: 1.5 MB a second, 5.5 GB in the hour; the cyclic buffer of 1168 frames
    // lasts 6 ms and wraps about 600,000 times.
    const ULONG ulPin = RenderPin();
    KSDATARANGE_AUDIO range = ClientRange(4, 16, 192000);
    std::vector<uint8_t> format;
    ASSERT_EQ(pcsim::Intersect(m_Fdo, "AA_Wave", ulPin, &range.DataRange, &format), STATUS_SUCCESS);
    const WAVEFORMATEX& wave =
        reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format.data())->WaveFormatEx;
    ASSERT_EQ(wave.nChannels, 4);
    ASSERT_EQ(wave.wBitsPerSample, 16);
    ASSERT_EQ(wave.nSamplesPerSec, 192000u);
    const ULONG ulFrameBytes = wave.nBlockAlign;
    ASSERT_EQ(ulFrameBytes, 8u);

    pcsim::Pin* pPin = nullptr;
    ASSERT_EQ(
        pcsim::OpenPin(m_Fdo, "AA_Wave", ulPin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pPin),
        STATUS_SUCCESS);
    CRenderStream* pStream = static_cast<CRenderStream*>(pPin->Stream());
    const ULONG ulSize = pPin->DmaChannel()->BufferSize();
    ASSERT_EQ(ulSize, 1168u * ulFrameBytes);

    // The client's stream: 8-byte frames numbered from 0. Feeding writes from the client's byte count up
    // to the byte before the position it has just read.
    ULONGLONG ullWritten = 0;
    std::vector<uint64_t> chunk(ulSize / 8 + 2);
    auto Feed = [&]() -> bool {
        ULONG ulPosition = 0;
        if (!NT_SUCCESS(pPin->GetPosition(&ulPosition)) || ulPosition >= ulSize)
            return false;
        const ULONGLONG ullPulled = m_Engine.m_ullFrames * ulFrameBytes;
        const ULONG ulSpace = ULONG(ulSize - 1 - (ullWritten - ullPulled));
        const ULONGLONG ullFirstWord = ullWritten / 8;
        const ULONG ulWords = (ULONG(ullWritten % 8) + ulSpace + 7) / 8;
        for (ULONG i = 0; i < ulWords; i++)
            chunk[i] = ullFirstWord + i;
        const ULONG ulDone =
            pPin->Write(reinterpret_cast<const uint8_t*>(chunk.data()) + ullWritten % 8, ulSpace);
        ullWritten += ulDone;
        return ulDone == ulSpace;
    };

    ASSERT_EQ(pPin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_TRUE(Feed());
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_NE(m_Engine.m_pLast, nullptr) << "the run made the engine buffer";
    ASSERT_TRUE(m_Engine.m_pLast->m_bPlaying);
    m_Engine.m_ulRate = wave.nSamplesPerSec;
    m_Engine.m_ullStart = KsimNow();

    const ULONGLONG ullHour = KSIM_SEC(3600);
    ULONGLONG ullMismatch = 0;
    while (KsimNow() - m_Engine.m_ullStart < ullHour && !m_Engine.m_ullBad)
    {
        KsimRunFor(KSIM_MS(2));
        ASSERT_TRUE(Feed()) << "at " << (KsimNow() - m_Engine.m_ullStart) / 10000 << " ms";
        if (pStream->BytesPulled() != m_Engine.m_ullFrames * ulFrameBytes && !ullMismatch++)
            ADD_FAILURE() << "the stream counts other bytes than the engine pulled";
    }
    EXPECT_EQ(m_Engine.m_ullBad, 0u) << "first wrong frame " << m_Engine.m_ullFirstBad;

    const ULONGLONG ullHourBytes = 3600ull * 192000 * ulFrameBytes;
    EXPECT_EQ(m_Engine.m_ullFrames * ulFrameBytes, ullHourBytes);
    EXPECT_EQ(pStream->BytesPulled(), ullHourBytes);
    KSAUDIO_POSITION position = {};
    ASSERT_EQ(pPin->GetAudioPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, ullHourBytes);
    EXPECT_GT(position.PlayOffset, 0xFFFFFFFFull);
    EXPECT_EQ(position.WriteOffset, ullWritten);
    EXPECT_EQ(ullWritten - position.PlayOffset, ulSize - 1u) << "the client keeps the buffer full";
    // The port's time for the position: an hour in 100 ns units.
    LONGLONG llPosition = LONGLONG(position.PlayOffset);
    ASSERT_EQ(pStream->NormalizePhysicalPosition(&llPosition), STATUS_SUCCESS);
    EXPECT_EQ(llPosition, 3600ll * 10000000);

    ASSERT_EQ(pPin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_FALSE(m_Engine.m_pLast->m_bPlaying);
    EXPECT_EQ(pStream->ReadOffset(), 0u);
    pPin->Close();
    delete pPin;
    EXPECT_EQ(m_Engine.m_ulLive, 0u) << "the engine buffer went with the stream";
}

} // namespace
