// The ZIP kit on any archive: the directory opens or is refused with the kit's exception, every member
// extracts to memory or is refused, and extraction to a folder writes nothing outside it, whatever the
// member paths say.
#include "FuzzSupport.h"
#include "PackageInstall.h"
#include "ZipArchive.h"

#include <filesystem>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static const fs::path root = FuzzScratchFolder("zip");
    // A few megabytes keep the runs quick; the limit itself is what is checked.
    constexpr uint64_t kLimit = 4u << 20;
    try
    {
        CZipArchive zip;
        zip.SetMaxTotalSize(kLimit);
        zip.OpenFrom(pData, uSize);
        uint64_t uTotal = 0;
        for (unsigned i = 0; i < zip.GetCount(); ++i)
        {
            std::vector<uint8_t> data;
            try
            {
                zip.ExtractToMemory(i, data);
            }
            catch (const CZipException&)
            {
            }
            uTotal += data.size();
            HV_FUZZ_CHECK(uTotal <= kLimit, "%llu bytes extracted", static_cast<unsigned long long>(uTotal));
        }
    }
    catch (const CZipException& e)
    {
        HV_FUZZ_CHECK(!e.GetErrorMessage().empty(), "an exception without a message");
    }

    // Through the launcher's own extraction, into a folder two levels below the scratch folder.
    std::error_code ec;
    fs::remove_all(root / "a", ec);
    fs::create_directories(root / "a" / "b", ec);
    const fs::path archive = root / "input.zip";
    FILE* f = std::fopen(archive.c_str(), "wb");
    HV_FUZZ_CHECK(f, "cannot write %s", archive.c_str());
    std::fwrite(pData, 1, uSize, f);
    std::fclose(f);
    const fs::path target = root / "a" / "b" / "target";
    std::vector<std::string> written;
    ExtractZipArchive(
        archive.string(), target.string(), [](const std::string&) {}, &written);
    for (const std::string& strPath : written)
        HV_FUZZ_CHECK(strPath.rfind(target.string() + "/", 0) == 0, "wrote %s", strPath.c_str());
    for (const auto& entry : fs::recursive_directory_iterator(root, ec))
    {
        const fs::path& p = entry.path();
        if (p == archive || p == root / "a" || p == root / "a" / "b")
            continue;
        HV_FUZZ_CHECK(p.string().rfind(target.string(), 0) == 0, "%s lies outside the target folder",
                      p.c_str());
    }
    return 0;
}
