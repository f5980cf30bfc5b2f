/*
 * Gives the fuzz targets a scratch folder per process and writes files into the simulated kernel's
 * sandbox.
 */
#include "FuzzSupport.h"

#include <ksim.h>

#include <sys/stat.h>
#include <unistd.h>

std::string FuzzScratchFolder(const char* szTag)
{
    struct stat st;
    std::string strRoot = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    // The process id keeps fuzzers running in parallel out of each other's files.
    std::string strFolder = strRoot + "/hvfuzz-" + szTag + "-" + std::to_string(getpid());
    mkdir(strFolder.c_str(), 0700);
    return strFolder;
}

void WriteSandboxFile(const char16_t* pwszKernelPath, const std::vector<uint8_t>& data)
{
    char szPath[1024];
    HV_FUZZ_CHECK(KsimSandboxPath(reinterpret_cast<PCWSTR>(pwszKernelPath), szPath, sizeof szPath),
                  "no sandbox path");
    std::string strPath(szPath);
    std::string strFolder = strPath.substr(0, strPath.rfind('/'));
    // Creates each parent in turn: for /a/b first /a, then /a/b. Starting at 1 skips the leading
    // slash, and a folder that already exists just makes mkdir fail harmlessly.
    for (std::size_t i = 1; i <= strFolder.size(); ++i)
        if (i == strFolder.size() || strFolder[i] == '/')
            mkdir(strFolder.substr(0, i).c_str(), 0700);
    FILE* f = std::fopen(szPath, "wb");
    HV_FUZZ_CHECK(f, "cannot write %s", szPath);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}
