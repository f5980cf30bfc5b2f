// hvfiltertable: writes the stereo virtualiser's filter-table file ("HviFltr.dll") from the designed
// filters (the model is at the top of FilterTableDesign.cpp).
//
//   hvfiltertable OUT        the designed 13 blocks
//
// Install it as <SystemRoot>\System\HviFltr.dll (the host program's --filter-table does this).
#include "FilterTableWriter.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0)
    {
        std::fprintf(stderr, "usage: hvfiltertable OUT\n  writes the designed filter-table file to OUT\n");
        return argc == 2 ? 0 : 2;
    }
    std::vector<uint8_t> file = filtertable::EncodeFile(filtertable::DesignedBlocks());
    if (!filtertable::WriteFile(argv[1], file))
    {
        std::fprintf(stderr, "hvfiltertable: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu bytes, 13 blocks\n", argv[1], file.size());
    return 0;
}
