// One 2 ms Service pass of the capture processor with both client slots running over a 48 kHz tone from
// the simulated handset: slot 0 converts to 96 kHz, slot 1 to 44.1 kHz, each into its own ring. The
// virtual clock advances 2 ms outside the timed region (the handset fills the front end); the pass itself
// is timed ("us_per_tick", and "tick_load_percent" as a share of the 2 ms period). "pool_allocations"
// counts pool allocation calls made inside the timed passes; any makes the benchmark fail.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <time.h>
#include <vector>

#include "Adapter.h"
#include "AdapterExtension.h"
#include "CaptureProcessorObject.h"
#include "MainMiniportObject.h"
#include "PeriodicTimer.h"
#include "capture/CaptureStages.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

namespace
{

// A client converting what it is written into its own 16-bit stereo ring; it only counts what it got.
class ConvertingClient : public ICaptureClient
{
  public:
    explicit ConvertingClient(ULONG ulRate) : m_ulRate(ulRate), m_Buffer(65536) {}
    ~ConvertingClient()
    {
        if (m_pConverter)
            m_pConverter->Release();
    }
    NTSTATUS Init(const WAVEFORMATEX& source)
    {
        m_Ring.pBase = m_Buffer.data();
        m_Ring.ulSize = ULONG(m_Buffer.size());
        m_Ring.ulWriteOffset = 0;
        m_Ring.Format = {WAVE_FORMAT_PCM, 2, m_ulRate, m_ulRate * 4, 4, 16};
        if (!m_pConverter && !NT_SUCCESS(CreateSampleRateConverter(&m_pConverter, nullptr)))
            return STATUS_INSUFFICIENT_RESOURCES;
        CAPTURE_SRC_INIT block = {&m_Ring, {}};
        std::memcpy(&block.Source, &source, sizeof(block.Source));
        return m_pConverter->Init(&block, sizeof(block));
    }
    NTSTATUS Write(PVOID pData, ULONG ulBytes) override
    {
        m_ulBytesIn += ulBytes;
        if (m_pConverter)
            m_pConverter->Process(pData, ulBytes / 4);
        return STATUS_SUCCESS;
    }
    NTSTATUS FormatChanged(WAVEFORMATEX* pFormat) override { return Init(*pFormat); }
    ULONGLONG m_ulBytesIn = 0;

  private:
    ULONG m_ulRate;
    std::vector<UCHAR> m_Buffer;
    CAPTURE_RING m_Ring{};
    IProcessingNode* m_pConverter = nullptr;
};

struct Driver
{
    std::unique_ptr<hvsim::SimHandset> Handset;
    std::unique_ptr<hvsim::SimUsbBus> Bus;
    PDRIVER_OBJECT pDriver = nullptr;
    PDEVICE_OBJECT pPdo = nullptr;
    PDEVICE_OBJECT pFdo = nullptr;

    bool Start()
    {
        Handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile("t4a0-315"));
        Handset->SetMicrophoneGenerator([](uint64_t frame, unsigned channel) {
            return int16_t(16000.0 * std::sin(2 * 3.14159265358979 * (channel ? 1499.0 : 997.0) *
                                              double(frame) / 48000.0));
        });
        if (pcsim::LoadDriver(DriverEntry, &pDriver) != STATUS_SUCCESS)
            return false;
        pPdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        Bus = std::make_unique<hvsim::SimUsbBus>(*Handset, pPdo);
        return pcsim::AddDevice(pDriver, pPdo, &pFdo) == STATUS_SUCCESS &&
               pcsim::StartDevice(pFdo) == STATUS_SUCCESS;
    }
    ~Driver()
    {
        if (pFdo)
            pcsim::RemoveDevice(pFdo);
        Bus.reset();
        if (pPdo)
            pcsim::DeletePhysicalDevice(pPdo);
        if (pDriver)
            pcsim::UnloadDriver(pDriver);
    }
};

void BM_CaptureService(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    pcsim::Reset();
    Driver d;
    if (!d.Start())
    {
        state.SkipWithError("driver start failed");
        return;
    }
    CMainMiniport* pMiniport =
        static_cast<CMainMiniport*>(GetAdapterExtension(d.pFdo)->m_apMiniportPrivate[0]);
    CCaptureProcessor* p = static_cast<CCaptureProcessor*>(pMiniport->m_pCaptureProcessor);
    CPeriodicTimer* pTimer = GetAdapterExtension(d.pFdo)->m_pTimer;
    if (!p || !pTimer)
    {
        state.SkipWithError("no capture processor");
        return;
    }
    ConvertingClient internal(96000), stream(44100);
    WAVEFORMATEX zero;
    std::memset(&zero, 0, sizeof(zero));
    WAVEFORMATEX device = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    if (p->AddClient(&internal, &zero) != STATUS_SUCCESS ||
        p->AddClient(&stream, &device) != STATUS_SUCCESS ||
        internal.Init(p->CaptureFormat()) != STATUS_SUCCESS ||
        stream.Init(p->CaptureFormat()) != STATUS_SUCCESS)
    {
        state.SkipWithError("clients not added");
        return;
    }
    // The processor takes the lowest free timer slot; that slot is learnt first, so its callback can be
    // taken off the timer and the pass driven here instead.
    TIMER_CALLBACK_ENTRY probe = {ULONG(-1), p, CCaptureProcessor::TimerCallback};
    ULONG ulSlot = 0;
    pTimer->AddCallback(&probe, &ulSlot);
    pTimer->RemoveCallback(ulSlot);
    if (p->StartClient(&internal) != STATUS_SUCCESS || p->StartClient(&stream) != STATUS_SUCCESS)
    {
        state.SkipWithError("clients not started");
        return;
    }
    KsimRunFor(KSIM_MS(200)); // the front end runs and the pipe settles
    pTimer->RemoveCallback(ulSlot);

    ULONGLONG ullAllocations = 0;
    double dSeconds = 0.0;
    const ULONGLONG ullInternalBefore = internal.m_ulBytesIn, ullStreamBefore = stream.m_ulBytesIn;
    for (auto _ : state)
    {
        state.PauseTiming();
        KsimRunFor(KSIM_MS(2));
        const ULONGLONG ullBefore = KsimPoolAllocationCount();
        state.ResumeTiming();
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        p->Service();
        KeLowerIrql(oldIrql);
        clock_gettime(CLOCK_MONOTONIC, &end);
        state.PauseTiming();
        ullAllocations += KsimPoolAllocationCount() - ullBefore;
        dSeconds += double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
        state.ResumeTiming();
    }
    const double dIterations = double(state.iterations());
    state.counters["pool_allocations"] = double(ullAllocations);
    state.counters["slot0_bytes_per_pass"] = double(internal.m_ulBytesIn - ullInternalBefore) / dIterations;
    state.counters["slot1_bytes_per_pass"] = double(stream.m_ulBytesIn - ullStreamBefore) / dIterations;
    state.counters["us_per_tick"] = dSeconds * 1e6 / dIterations;
    state.counters["tick_load_percent"] = 100.0 * dSeconds / dIterations / 0.002;
    if (ullAllocations)
        state.SkipWithError("the Service pass allocated pool");
    if (internal.m_ulBytesIn == ullInternalBefore || stream.m_ulBytesIn == ullStreamBefore)
        state.SkipWithError("a client received nothing");

    // The processor's callback back on its slot, so that stopping removes it as usual.
    TIMER_CALLBACK_ENTRY entry = {ULONG(-1), p, CCaptureProcessor::TimerCallback};
    ULONG ulBack = 0;
    pTimer->AddCallback(&entry, &ulBack);
    p->StopClient(&stream);
    p->StopClient(&internal);
    p->RemoveClient(&stream);
    p->RemoveClient(&internal);
}
BENCHMARK(BM_CaptureService)->Unit(benchmark::kMicrosecond);

} // namespace
