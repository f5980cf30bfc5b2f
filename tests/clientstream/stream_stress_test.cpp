// Free-running (real threads, real time, several processors): client threads open render pins, run, pause
// and stop them, change their formats and close them while the engine renders from its 2 ms timer and from
// the position queries of the stream that drives it. Every run builds a voice chain, every pause, format
// change and close releases one, all of them in the lists the processing pass walks on another processor.
// Asserts that every request succeeds, that a stream run afterwards is played, and (in the fixture) that
// nothing leaks.
#include "client_fixture.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace
{

struct StressFormat
{
    ULONG ulChannels, ulBits, ulRate;
};

// Formats the engine plays: resampled and not, mono to 8 channels (the channel-split chain), 8 to 24 bits.
const StressFormat kFormats[] = {
    {2, 16, 48000}, {1, 8, 22050},  {2, 24, 44100}, {6, 16, 48000},
    {8, 24, 96000}, {1, 16, 11025}, {4, 16, 32000}, {2, 16, 192000},
};
constexpr size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

class StreamStressTest : public ClientStreamTest
{
  protected:
    StreamStressTest() { m_KernelMode = KsimFreeRunning; }

    void SetUp() override
    {
        KsimSetProcessorCount(4);
        ClientStreamTest::SetUp();
        if (HasFatalFailure())
            return;
        m_ulPin = RenderPin();
        for (size_t i = 0; i < kFormatCount; i++)
        {
            KSDATARANGE_AUDIO range =
                ClientRange(kFormats[i].ulChannels, kFormats[i].ulBits, kFormats[i].ulRate);
            ASSERT_EQ(pcsim::Intersect(m_Fdo, "AA_Wave", m_ulPin, &range.DataRange, &m_aFormats[i]),
                      STATUS_SUCCESS)
                << "format " << i;
        }
    }

    void TearDown() override
    {
        ClientStreamTest::TearDown();
        // Back to one processor and one thread: the free-running kernel's threads end.
        KsimSetProcessorCount(1);
        KsimReset(KsimDeterministic);
    }

    const KSDATAFORMAT* Format(size_t i) const
    {
        return reinterpret_cast<const KSDATAFORMAT*>(m_aFormats[i].data());
    }

    ULONG m_ulPin = 0;
    std::vector<uint8_t> m_aFormats[kFormatCount];
};

// What one client thread saw.
struct ClientLog
{
    std::vector<std::string> Failures;
    ULONGLONG ullPlayed = 0; // bytes the engine pulled from this thread's streams, by their positions
    ULONG ulRuns = 0, ulFormatChanges = 0, ulCloses = 0;

    void Check(bool bOk, const char* pszWhat, NTSTATUS status)
    {
        if (!bOk && Failures.size() < 5)
            Failures.push_back(std::string(pszWhat) + " failed with " + std::to_string(status));
    }
};

TEST_F(StreamStressTest, StateAndFormatChangesWhileTheEnginePassRunsOnOtherProcessors)
{
    // Five clients of up to 13 pins each: all 65 render instances, as many voices as the engine has.
    constexpr int kClients = 5;
    constexpr size_t kPinsPerClient = 13;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    ClientLog logs[kClients];

    auto Client = [&](int iClient) {
        ClientLog& log = logs[iClient];
        std::mt19937 rng(20261216u + iClient);
        struct Open
        {
            pcsim::Pin* pPin;
            size_t iFormat;
            ULONGLONG ullLast;
        };
        std::vector<Open> pins;
        auto Close = [&](size_t i) {
            pins[i].pPin->Close();
            delete pins[i].pPin;
            pins.erase(pins.begin() + long(i));
            log.ulCloses++;
        };
        while (std::chrono::steady_clock::now() < deadline)
        {
            const unsigned action = rng() % 10;
            if (pins.empty() || (action < 2 && pins.size() < kPinsPerClient))
            {
                const size_t iFormat = rng() % kFormatCount;
                pcsim::Pin* pPin = nullptr;
                NTSTATUS status = pcsim::OpenPin(m_Fdo, "AA_Wave", m_ulPin, Format(iFormat), &pPin);
                log.Check(status == STATUS_SUCCESS && pPin, "OpenPin", status);
                if (status != STATUS_SUCCESS || !pPin)
                    break;
                pins.push_back({pPin, iFormat, 0});
                continue;
            }
            const size_t i = rng() % pins.size();
            Open& open = pins[i];
            NTSTATUS status = STATUS_SUCCESS;
            switch (action)
            {
            case 0:
            case 1:
            case 2:
            case 3:
                status = open.pPin->SetState(KSSTATE_RUN);
                log.Check(status == STATUS_SUCCESS, "run", status);
                log.ulRuns++;
                break;
            case 4:
                status = open.pPin->SetState(KSSTATE_PAUSE);
                log.Check(status == STATUS_SUCCESS, "pause", status);
                break;
            case 5:
                status = open.pPin->SetState(KSSTATE_STOP);
                log.Check(status == STATUS_SUCCESS, "stop", status);
                break;
            case 6: {
                // A format change needs a stream that is not running.
                if (open.pPin->State() == KSSTATE_RUN)
                {
                    status = open.pPin->SetState(KSSTATE_PAUSE);
                    log.Check(status == STATUS_SUCCESS, "pause before a format change", status);
                }
                const size_t iFormat = (open.iFormat + 1 + rng() % (kFormatCount - 1)) % kFormatCount;
                status = open.pPin->SetFormat(Format(iFormat));
                log.Check(status == STATUS_SUCCESS, "format change", status);
                if (status == STATUS_SUCCESS)
                    open.iFormat = iFormat;
                log.ulFormatChanges++;
                if (rng() % 2)
                {
                    status = open.pPin->SetState(KSSTATE_RUN);
                    log.Check(status == STATUS_SUCCESS, "run after a format change", status);
                }
                break;
            }
            case 7: {
                // The first stream's query also runs a pass on this thread.
                KSAUDIO_POSITION position = {};
                status = open.pPin->GetAudioPosition(&position);
                log.Check(status == STATUS_SUCCESS, "position", status);
                if (position.PlayOffset > open.ullLast)
                    log.ullPlayed += position.PlayOffset - open.ullLast;
                open.ullLast = position.PlayOffset;
                break;
            }
            default:
                Close(i);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
        }
        while (!pins.empty())
            Close(pins.size() - 1);
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++)
        threads.emplace_back(Client, i);
    for (std::thread& t : threads)
        t.join();
    // Whatever the stress left behind, a stream run now is played. (While the clients change streams the
    // passes they hold the mutex for are skipped, so on a loaded machine the engine may not have pulled at
    // all until here.)
    {
        pcsim::Pin* pPin = nullptr;
        ASSERT_EQ(pcsim::OpenPin(m_Fdo, "AA_Wave", m_ulPin, Format(0), &pPin), STATUS_SUCCESS);
        ASSERT_EQ(pPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        KSAUDIO_POSITION position = {};
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (position.PlayOffset == 0 && std::chrono::steady_clock::now() < limit)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(pPin->GetAudioPosition(&position), STATUS_SUCCESS);
        }
        EXPECT_GT(position.PlayOffset, 0u) << "the engine no longer pulls from a running stream";
        pPin->Close();
        delete pPin;
    }
    // The last close stopped the engine output; the playback pipe drains what it has in flight before the
    // device goes.
    KsimRunFor(KSIM_MS(200));

    ULONGLONG ullPlayed = 0;
    ULONG ulRuns = 0, ulFormatChanges = 0;
    for (const ClientLog& log : logs)
    {
        for (const std::string& failure : log.Failures)
            ADD_FAILURE() << failure;
        ullPlayed += log.ullPlayed;
        ulRuns += log.ulRuns;
        ulFormatChanges += log.ulFormatChanges;
    }
    EXPECT_GT(ulRuns, 0u);
    EXPECT_GT(ulFormatChanges, 0u);
    RecordProperty("bytes_played", std::to_string(ullPlayed));
    ASSERT_NE(Miniport(), nullptr);
}

} // namespace
