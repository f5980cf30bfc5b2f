/*
 * Loads the driver over a simulated handset, starts its device, optionally plays a short stream,
 * and tears everything down again. RunDriver resets the simulated kernel first, so one input
 * cannot affect the next. A refused start is a valid outcome, but removal and the final leak and
 * rule checks run either way, and a failed check aborts the process.
 */
#include "DriverRun.h"

#include "Adapter.h"
#include "WaveFilterTables.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <memory>

const char16_t kFuzzDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{"
                                  u"4D36E96C-E325-11CE-BFC1-08002BE10318}\\0001";

std::u16string FuzzSettingsKey()
{
    return std::u16string(kFuzzDriverKey) + u"\\Settings";
}

void RunShortStream(PDEVICE_OBJECT pFdo, ULONG ulChannels, ULONG ulRate,
                    const std::function<void(void* pPin)>& whileOpen)
{
    const ULONG ulPin = pcsim::FindSinkPin(pFdo, "AA_Wave", KSDATAFORMAT_SUBTYPE_PCM);
    if (ulPin == ~0u)
        return;
    // Equal lower and upper limits leave the intersection one sample size and one rate to choose.
    KSDATARANGE_AUDIO range = WaveAudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                                             ulChannels, 16, 16, ulRate, ulRate);
    std::vector<uint8_t> format;
    if (!NT_SUCCESS(pcsim::Intersect(pFdo, "AA_Wave", ulPin, &range.DataRange, &format)))
        return;
    pcsim::Pin* pPin = nullptr;
    if (!NT_SUCCESS(pcsim::OpenPin(pFdo, "AA_Wave", ulPin,
                                   reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pPin)))
        return;
    if (whileOpen)
        whileOpen(pPin);
    pPin->SetState(KSSTATE_PAUSE);
    // Holds one whole DMA buffer of 16-bit samples, hence the division by 2. It is written while
    // paused, so data is waiting when the stream runs.
    std::vector<int16_t> level(pPin->DmaChannel()->BufferSize() / 2, 0x1234);
    pPin->Write(level.data(), ULONG(level.size() * 2));
    pPin->SetState(KSSTATE_RUN);
    KsimRunFor(KSIM_MS(30));
    pPin->SetState(KSSTATE_PAUSE);
    pPin->Close();
    delete pPin;
}

bool RunDriver(const hvsim::HandsetProfile& profile, const DRIVER_RUN& run)
{
    KsimReset(KsimDeterministic);
    pcsim::Reset();
    // A sandbox of its own in memory, kept from one input to the next: no settings file in it.
    static const std::string strSandbox = FuzzScratchFolder("driver");
    KsimSetSandboxRoot(strSandbox.c_str());
    // Must follow the resets, which would otherwise wipe what the callback seeds.
    if (run.beforeStart)
        run.beforeStart();

    auto pHandset = std::make_unique<hvsim::SimHandset>(profile);
    PDRIVER_OBJECT pDriver = nullptr;
    HV_FUZZ_CHECK(pcsim::LoadDriver(DriverEntry, &pDriver) == STATUS_SUCCESS, "driver entry");
    PDEVICE_OBJECT pPdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
    KsimSetDeviceRegistryPath(pPdo, PLUGPLAY_REGKEY_DRIVER, reinterpret_cast<PCWSTR>(kFuzzDriverKey));
    auto pBus = std::make_unique<hvsim::SimUsbBus>(*pHandset, pPdo);
    PDEVICE_OBJECT pFdo = nullptr;
    HV_FUZZ_CHECK(pcsim::AddDevice(pDriver, pPdo, &pFdo) == STATUS_SUCCESS, "add device");
    const bool bStarted = NT_SUCCESS(pcsim::StartDevice(pFdo));
    if (bStarted)
    {
        if (run.bStream)
            RunShortStream(pFdo, 2, 48000);
        if (run.whileStarted)
            run.whileStarted(pFdo);
    }
    // Removal comes while the bus still exists, since the driver may talk to the device on its way
    // out. The bus goes next, as it was built on both the physical device and the handset.
    pcsim::RemoveDevice(pFdo);
    pBus.reset();
    pcsim::DeletePhysicalDevice(pPdo);
    pcsim::UnloadDriver(pDriver);
    // Counted only after the unload, when the driver has had its last chance to release objects.
    HV_FUZZ_CHECK(pcsim::LiveObjectCount() == 0, "%u port-class objects left",
                  unsigned(pcsim::LiveObjectCount()));
    HV_FUZZ_CHECK(KsimCheckClean(), "%s%s", KsimViolationText().c_str(), KsimPoolReportText().c_str());
    return bStarted;
}
