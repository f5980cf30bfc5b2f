// scramble: writes the scrambled copy of a settings file, for fixtures.
//   scramble [--before N] [--after N] INPUT OUTPUT
#include "Scramble.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace
{

int Usage()
{
    std::cerr
        << "usage: scramble [--before N] [--after N] INPUT OUTPUT\n"
           "  writes OUTPUT holding the scrambled copy of the settings file INPUT, with N filler bytes\n"
           "  before and after it\n";
    return 2;
}

// Accepts only a whole decimal number: strtoull must stop at the terminator, so "12k" and an empty
// string fail. The limit is 64 << 20 = 67108864 bytes; "-1" wraps to a huge value and fails the
// same test. *pcb is left untouched on failure.
bool ParseCount(const char* psz, size_t* pcb)
{
    char* pEnd = nullptr;
    const unsigned long long ull = std::strtoull(psz, &pEnd, 10);
    if (!*psz || *pEnd || ull > (64ull << 20))
    {
        return false;
    }
    *pcb = size_t(ull);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    size_t cbBefore = 0;
    size_t cbAfter = 0;
    int i = 1;
    // Options come in pairs, hence the step of two. The loop stops at the first argument without
    // "--", which is then INPUT.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2)
    {
        size_t* pcb = std::strcmp(argv[i], "--before") == 0  ? &cbBefore
                      : std::strcmp(argv[i], "--after") == 0 ? &cbAfter
                                                             : nullptr;
        if (!pcb || i + 1 >= argc || !ParseCount(argv[i + 1], pcb))
        {
            return Usage();
        }
    }
    if (argc - i != 2)
    {
        return Usage();
    }
    std::ifstream in(argv[i], std::ios::binary);
    if (!in)
    {
        std::cerr << "scramble: cannot read " << argv[i] << "\n";
        return 1;
    }
    const std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header holds exactly ten digits of length, so 9999999999 is the largest size it can
    // state; snprintf would cut a longer number.
    if (strText.size() > 9999999999ull)
    {
        std::cerr << "scramble: " << argv[i] << " is too large\n";
        return 1;
    }
    const std::vector<uint8_t> abFile = scramble::MakeEmbeddedCopy(strText, cbBefore, cbAfter);
    std::ofstream out(argv[i + 1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(abFile.data()), std::streamsize(abFile.size()));
    // Closing flushes the buffered bytes, so a late write error shows in the test below.
    out.close();
    if (!out)
    {
        std::cerr << "scramble: cannot write " << argv[i + 1] << "\n";
        return 1;
    }
    return 0;
}
