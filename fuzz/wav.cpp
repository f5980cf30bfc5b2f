// The host program's WAV reader: any file opens or is refused with a message, what opens reads to its end
// in whole frames, never more than the data it states, and a rewind reads the same bytes again.
#include "FuzzSupport.h"
#include "WavFile.h"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static const std::string strPath = FuzzScratchFolder("wav") + "/input.wav";
    FILE* f = std::fopen(strPath.c_str(), "wb");
    HV_FUZZ_CHECK(f, "cannot write %s", strPath.c_str());
    std::fwrite(pData, 1, uSize, f);
    std::fclose(f);

    hvhost::WavReader reader;
    std::string strError;
    if (!reader.Open(strPath, &strError))
    {
        HV_FUZZ_CHECK(!strError.empty(), "refused without a message");
        return 0;
    }
    const hvhost::WavFormat& format = reader.Format();
    HV_FUZZ_CHECK(format.blockAlign > 0, "a playable format without a frame size");
    std::string strWhy;
    HV_FUZZ_CHECK(hvhost::PinTakes(format, "input", &strWhy), "opened a format the pin refuses: %s",
                  strWhy.c_str());
    uint8_t buffer[4096];
    uint64_t uFirst = 0;
    for (int pass = 0; pass < 2; ++pass)
    {
        uint64_t uTotal = 0;
        for (size_t n; (n = reader.Read(buffer, 1000 + pass * 3000)) > 0;)
        {
            HV_FUZZ_CHECK(n % format.blockAlign == 0, "a read of %zu bytes in frames of %u", n,
                          unsigned(format.blockAlign));
            uTotal += n;
        }
        HV_FUZZ_CHECK(uTotal <= reader.DataBytes() && uTotal <= uSize, "read %llu of %llu bytes",
                      static_cast<unsigned long long>(uTotal),
                      static_cast<unsigned long long>(reader.DataBytes()));
        if (pass == 0)
        {
            uFirst = uTotal;
            if (!reader.Rewind())
                break;
        }
        else
            HV_FUZZ_CHECK(uTotal == uFirst, "the rewind read %llu bytes, the first pass %llu",
                          static_cast<unsigned long long>(uTotal), static_cast<unsigned long long>(uFirst));
    }
    return 0;
}
