// hvpacker: appends a payload chain to a built launcher.
//   hvpacker LAUNCHER.exe OUTPUT.exe INI [NAME=]FILE...
// INI is the package INI (stored as "HvCust.dll" unless NAME= gives another name); the FILEs follow in the
// order the launcher processes them, each stored under its file name or the NAME given.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "ChainWriter.h"

#include <sys/stat.h>

namespace
{
std::vector<uint8_t> ReadFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        throw CChainError("cannot open \"" + strPath + "\"");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw CChainError("cannot read \"" + strPath + "\"");
    return data;
}

PAYLOAD_ITEM ReadItem(const std::string& strArgument, const char* szDefaultName)
{
    PAYLOAD_ITEM item;
    std::string strPath = strArgument;
    std::size_t uEquals = strArgument.find('=');
    if (uEquals != std::string::npos)
    {
        item.strName = strArgument.substr(0, uEquals);
        strPath = strArgument.substr(uEquals + 1);
    }
    else if (szDefaultName)
    {
        item.strName = szDefaultName;
    }
    else
    {
        std::size_t uSlash = strPath.find_last_of("/\\");
        item.strName = uSlash == std::string::npos ? strPath : strPath.substr(uSlash + 1);
    }
    item.data = ReadFile(strPath);
    return item;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::cerr
            << "usage: hvpacker LAUNCHER.exe OUTPUT.exe INI [NAME=]FILE...\n"
               "  INI is stored as \"HvCust.dll\" unless NAME= is given; the FILEs follow in the order\n"
               "  the launcher processes them (\"Ringtone.zip\", \"driver.zip\", \"HvAp.dat\",\n"
               "  \"_SetupPackage.dat\" in the product's package).\n";
        return 2;
    }
    try
    {
        std::vector<uint8_t> image = ReadFile(argv[1]);
        PAYLOAD_ITEM ini = ReadItem(argv[3], "HvCust.dll");
        std::vector<PAYLOAD_ITEM> entries;
        for (int i = 4; i < argc; ++i)
            entries.push_back(ReadItem(argv[i], nullptr));
        AppendPayloadChain(image, ini, entries);

        std::string strOutput = argv[2];
        std::string strPartial = strOutput + ".part";
        {
            std::ofstream out(strPartial, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data()),
                      static_cast<std::streamsize>(image.size()));
            out.close();
            if (!out)
            {
                std::remove(strPartial.c_str());
                throw CChainError("cannot write \"" + strPartial + "\"");
            }
        }
        // The package is a program like the launcher it was made from.
        const mode_t uMask = umask(0);
        umask(uMask);
        if (chmod(strPartial.c_str(), 0777 & ~uMask) != 0 ||
            std::rename(strPartial.c_str(), strOutput.c_str()) != 0)
        {
            std::remove(strPartial.c_str());
            throw CChainError("cannot write \"" + strOutput + "\"");
        }
    }
    catch (const CChainError& e)
    {
        std::cerr << "hvpacker: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
