// The host program's playback of the engine output (see HostPlayback.h).
#include "HostPlayback.h"
#include "HostOptions.h"
#include "WavFile.h"

#include "AdapterExtension.h"
#include "MainMiniportObject.h"

#include <ksim.h>

#include <cstdio>
#include <cstdlib>

namespace
{

bool WriteWav(const std::string& path, const hvsim::Bytes& data, unsigned channels, unsigned rate,
              std::string* error)
{
    hvhost::WavWriter writer;
    if (!writer.Open(path, uint16_t(channels), rate, error))
        return false;
    writer.WriteBytes(data.data(), data.size() & ~size_t(1));
    return writer.Close(error);
}

} // namespace

int RunEnginePlayback(PDEVICE_OBJECT Fdo, hvsim::SimHandset& Handset, unsigned Milliseconds,
                      const std::string& WavPath)
{
    IMiniportPrivate* pPrivate = GetAdapterExtension(Fdo)->m_apMiniportPrivate[0];
    if (!pPrivate)
    {
        std::printf("Playback: the adapter has no main miniport.\n");
        return 1;
    }
    CMainMiniport* pMiniport = static_cast<CMainMiniport*>(pPrivate);
    Handset.ClearReceived();
    const NTSTATUS status = pMiniport->OpenEngineOutput();
    if (!pMiniport->m_bEngineRunning)
    {
        std::printf("Playback: the engine output did not start (status %08x).\n", unsigned(status));
        pMiniport->CloseEngineOutput();
        return 1;
    }
    WAVEFORMATEX format;
    ULONG speakers = 0;
    pMiniport->GetOutputFormat(&format, &speakers);

    // The playback endpoint: the OUT endpoint of the selected alternate setting.
    uint8_t endpoint = 0;
    unsigned channels = 0;
    KsimRunFor(KSIM_MS(20));
    for (uint8_t address = 1; address < 16 && !endpoint; ++address)
    {
        if (const hvsim::EndpointInfo* info = Handset.ActiveEndpoint(address))
        {
            endpoint = address;
            channels = info->channels;
        }
    }
    const size_t before = endpoint ? Handset.Received(endpoint).size() : 0;
    KsimRunFor(KSIM_MS(Milliseconds));
    const size_t during = endpoint ? Handset.Received(endpoint).size() - before : 0;
    pMiniport->CloseEngineOutput();
    KsimRunFor(KSIM_MS(100));

    if (!endpoint || !channels)
    {
        std::printf("Playback: the handset selected no playback endpoint.\n");
        return 1;
    }
    const hvsim::Bytes& data = Handset.Received(endpoint);
    const unsigned frameBytes = channels * 2;
    const unsigned rate = Handset.SamplingFrequency(endpoint);
    int peak = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
    {
        const int v = std::abs(int(int16_t(data[i] | (data[i + 1] << 8))));
        peak = v > peak ? v : peak;
    }
    const double receivedMs = rate ? 1000.0 * double(during) / double(frameBytes) / double(rate) : 0.0;
    std::printf("Playback: the engine rendered %u Hz, %u channels (speaker configuration %lu) for %u ms of "
                "device time.\n",
                unsigned(format.nSamplesPerSec), unsigned(format.nChannels), (unsigned long)speakers,
                Milliseconds);
    std::printf(
        "Playback: endpoint 0x%02x received %zu bytes in all (%u channels of 16 bits at %u Hz); %.1f ms "
        "of audio arrived in the %u ms, peak level %d.\n",
        endpoint, data.size(), channels, rate, receivedMs, Milliseconds, peak);
    if (!WavPath.empty())
    {
        std::string error;
        if (!WriteWav(WavPath, data, channels, rate, &error))
        {
            std::fprintf(stderr, "hvphone-host: --wav: %s\n", error.c_str());
            return 2;
        }
        std::printf("Playback: what the device received is in %s.\n", WavPath.c_str());
    }
    // A device fed without a gap receives the whole stretch (the packets of the last request may be short).
    return receivedMs + 12.0 >= double(Milliseconds) ? 0 : 1;
}

namespace
{

unsigned long g_playMs = 0;
std::string g_playWav;

int OnPlay(hvhost::HostSettings& s, const char* arg)
{
    const int result = hvhost::ParseMilliseconds("--play", arg, &g_playMs);
    if (result != hvhost::kExitOk)
        return result;
    s.otherAction = true;
    return hvhost::kExitOk;
}

int OnWav(hvhost::HostSettings&, const char* arg)
{
    g_playWav = arg;
    return hvhost::kExitOk;
}

int PlayEngine(hvhost::HostRun& run)
{
    if (!g_playMs)
        return hvhost::kExitOk;
    switch (RunEnginePlayback(run.fdo, run.handset, unsigned(g_playMs), g_playWav))
    {
    case 0:
        return hvhost::kExitOk;
    case 2:
        return hvhost::kExitUsage;
    default:
        return hvhost::kExitIncomplete;
    }
}

const hvhost::HostOption kEngineOptions[] = {
    {"--play", "MS",
     "after the start, stream the engine's output for MS milliseconds of device time\n"
     "and report what the handset received",
     OnPlay},
    {"--wav", "FILE", "with --play: write what the handset received as a WAV file", OnWav},
};
hvhost::HostOptionTable g_engineOptions(kEngineOptions, 200);
hvhost::HostStep g_engineStep("engine", hvhost::HostStep::kAfterStart, 200, PlayEngine);

} // namespace
