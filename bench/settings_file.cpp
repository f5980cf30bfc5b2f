// Start-up cost of the settings file: the scrambled copy at the end of a 1 MiB image file, found by the
// marker scan and applied to the registry.
#include "SettingsFile.h"

#include "../tools/scramble/Scramble.h"

#include <ksim.h>
#include <pcsim.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

namespace
{

// The port class calls need an add-device and a start routine. These do nothing but succeed, as
// the benchmark wants only a device object to load settings for.
NTSTATUS NoAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
}
NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST)
{
    return STATUS_SUCCESS;
}

void BM_LoadEmbeddedSettings(benchmark::State& state)
{
    KsimReset(KsimDeterministic);
    PDRIVER_OBJECT Driver = KsimCreateDriverObject(u"\\Driver\\bench");
    PcInitializeAdapterDriver(Driver, nullptr, NoAddDevice);
    PDEVICE_OBJECT Pdo = pcsim::CreatePhysicalDevice(u"USB\\VID_ABCD&PID_000E&MI_00");
    PcAddAdapterDevice(Driver, Pdo, NoStart, 5, PORT_CLASS_DEVICE_EXTENSION_SIZE);
    // The reference is dropped at once. The pointer stays usable because the device remains in its
    // stack until RemoveDevice below.
    PDEVICE_OBJECT Fdo = IoGetAttachedDeviceReference(Pdo);
    ObDereferenceObject(Fdo);

    // The HALVORA section maps a hardware ID to the section holding its values, here D. The
    // vendor, device and subsystem numbers must agree with Id below, or the 40 values would not
    // belong to this device.
    std::string strText =
        "[VERSION]\r\nHALVORA=1\r\n[HALVORA]\r\nPCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = D\r\n[D]\r\n";
    for (int i = 0; i < 40; i++)
    {
        strText += "Value" + std::to_string(i) + " = 0x00000001\r\n";
    }
    const std::vector<uint8_t> abFile = scramble::MakeEmbeddedCopy(strText, size_t(state.range(0)), 0);
    char szHost[1024];
    KsimSandboxPath(u"\\SystemRoot\\system32\\hvphone.dll", szHost, sizeof(szHost));
    std::filesystem::create_directories(std::filesystem::path(szHost).parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before the first load reads it.
    std::ofstream(szHost, std::ios::binary)
        .write(reinterpret_cast<const char*>(abFile.data()), std::streamsize(abFile.size()));

    const HARDWARE_ID Id = {0xABCD, 0x000E, 0};
    for (auto _ : state)
    {
        // Each pass starts without the IniVersion value that an earlier load may have left. The
        // deletion is inside the timed loop and counts in the result.
        KsimRegDeleteValue(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-"
                           u"11CE-BFC1-08002BE10318}"
                           u"\\0000\\Settings",
                           u"IniVersion");
        LoadSettingsFile(Fdo, Id);
    }
    // Teardown runs from the top down: the function device, the physical device under it, then the
    // driver object.
    pcsim::RemoveDevice(Fdo);
    IoDeleteDevice(Pdo);
    KsimDeleteDriverObject(Driver);
}
BENCHMARK(BM_LoadEmbeddedSettings)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace
