// USB descriptors from the handset, through a whole start and a short stream: the configuration, the
// device descriptor or string 50 of a real handset, edited or replaced. The driver starts or refuses the
// device, and nothing is left behind.
//
// Input: a byte choosing the handset, a byte choosing the descriptor, a byte choosing the edit (0: flip
// bytes at the given offsets; 1: cut or extend to a length, then flip; 2: replace with the rest).
#include "DriverRun.h"
#include "Profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 4096)
        return 0;
    CFuzzInput in(pData, uSize);
    hvsim::HandsetProfile profile = FuzzProfile(in.U8());
    const uint8_t uPart = in.U8() % 3;
    hvsim::Bytes& part = uPart == 0   ? profile.configuration
                         : uPart == 1 ? profile.deviceDescriptor
                                      : profile.strings[50];
    const uint8_t uEdit = in.U8() % 3;
    if (uEdit == 2)
    {
        part = in.Rest();
    }
    else
    {
        if (uEdit == 1)
            part.resize(in.U16() % 1024);
        while (!in.Empty() && !part.empty())
        {
            const uint16_t uAt = in.U16();
            part[uAt % part.size()] ^= in.U8();
        }
    }
    DRIVER_RUN run;
    RunDriver(profile, run);
    return 0;
}
