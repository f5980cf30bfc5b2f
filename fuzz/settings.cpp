// The settings file and the hardware id it is matched by: any hardware-id text parses or is left zero,
// and any plain or embedded settings file is applied or ignored, at PASSIVE_LEVEL, without a pool block
// left behind or a rule of the kernel broken (the stand-in aborts on those).
//
// Input: one byte with the length of the hardware-id text, the text (its characters widened), the length
// of the plain file (u16), the plain file, and the rest as the image file that holds the embedded copy.
#include "FuzzSupport.h"
#include "HardwareId.h"
#include "SettingsFile.h"

#include <ksim.h>
#include <pcsim.h>

namespace
{
const char16_t kDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{"
                              u"4D36E96C-E325-11CE-BFC1-08002BE10318}\\0001";

NTSTATUS NoAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
}
NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST)
{
    return STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    CFuzzInput in(pData, uSize);
    const uint8_t uHead = in.U8();
    std::u16string strHardwareId;
    for (uint8_t c : in.Bytes(uHead))
        strHardwareId += c ? char16_t(c) : u'?';
    const std::vector<uint8_t> plain = in.Bytes(in.U16());
    const std::vector<uint8_t> image = in.Rest();

    KsimReset(KsimDeterministic);
    pcsim::Reset();
    static const std::string strSandbox = FuzzScratchFolder("settings");
    KsimSetSandboxRoot(strSandbox.c_str());
    WriteSandboxFile(u"\\SystemRoot\\hvphone.ini", plain);
    WriteSandboxFile(u"\\SystemRoot\\system32\\hvphone.dll", image);

    PDRIVER_OBJECT pDriver = KsimCreateDriverObject(reinterpret_cast<PCWSTR>(u"\\Driver\\settings"));
    HV_FUZZ_CHECK(PcInitializeAdapterDriver(pDriver, nullptr, NoAddDevice) == STATUS_SUCCESS, "driver");
    PDEVICE_OBJECT pPdo = pcsim::CreatePhysicalDevice(strHardwareId.c_str());
    KsimSetDeviceRegistryPath(pPdo, PLUGPLAY_REGKEY_DRIVER, reinterpret_cast<PCWSTR>(kDriverKey));
    HV_FUZZ_CHECK(PcAddAdapterDevice(pDriver, pPdo, NoStart, 5, PORT_CLASS_DEVICE_EXTENSION_SIZE + 128) ==
                      STATUS_SUCCESS,
                  "device");
    PDEVICE_OBJECT pFdo = IoGetAttachedDeviceReference(pPdo);
    ObDereferenceObject(pFdo);

    HARDWARE_ID id = {};
    ParseHardwareId(pFdo, &id);
    LoadSettingsFile(pFdo, id);

    HV_FUZZ_CHECK(pcsim::RemoveDevice(pFdo) == STATUS_SUCCESS, "removal");
    pcsim::DeletePhysicalDevice(pPdo);
    KsimDeleteDriverObject(pDriver);
    HV_FUZZ_CHECK(KsimPoolOutstandingBlocks(0) == 0, "%s", KsimPoolReportText().c_str());
    HV_FUZZ_CHECK(KsimViolationCount() == 0, "%s", KsimViolationText().c_str());
    return 0;
}
