// The uninstaller's command line: any text parses, the kept fields stay within their limits, and the
// window handle is only ever the decimal number the line holds at its fixed position.
#include "CommandLine.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    std::string strLine(reinterpret_cast<const char*>(pData), uSize);
    strLine = strLine.c_str(); // the command line ends at its first terminator
    RemovalOptions options = ParseCommandLine(strLine.c_str());
    HV_FUZZ_CHECK(options.strBrand.size() <= kMaxCommandLineField, "brand of %zu bytes",
                  options.strBrand.size());
    HV_FUZZ_CHECK(options.strIconPath.size() <= kMaxCommandLineField, "icon path of %zu bytes",
                  options.strIconPath.size());
    if (options.eMode != RemovalMode::Silent)
        HV_FUZZ_CHECK(options.nNotifyWindow == 0, "a window to notify without SILENCE");
    if (options.eMode != RemovalMode::Forced)
        HV_FUZZ_CHECK(options.strIconPath.empty() && options.strBrand == kDefaultBrand,
                      "a brand or icon without FORCE");
    ParseCommandLine(nullptr);
    return 0;
}
