#include "FuzzSupport.h"

#include <sys/stat.h>
#include <unistd.h>

std::string FuzzScratchFolder(const char* szTag)
{
    struct stat st;
    std::string strRoot = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string strFolder = strRoot + "/hvfuzz-" + szTag + "-" + std::to_string(getpid());
    mkdir(strFolder.c_str(), 0700);
    return strFolder;
}
