/*
 * Turns raw hardware id blocks into upper-cased ids and search keys, and derives the name of an
 * INF's precompiled twin. Case folding covers only a to z, so it does not depend on the locale.
 */
#include "HardwareIds.h"

#include <algorithm>

namespace
{

char UpperChar(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

bool EqualNoCase(const std::string& strA, const std::string& strB)
{
    return strA.size() == strB.size() &&
           std::equal(strA.begin(), strA.end(), strB.begin(),
                      [](char a, char b) { return UpperChar(a) == UpperChar(b); });
}

std::string UpperAscii(std::string str)
{
    for (char& c : str)
        c = UpperChar(c);
    return str;
}

// Reads strings up to an empty one or the end of the block: "a\0B\0A\0\0" adds A and B, as the
// second A is already listed. Earlier entries in ids are kept.
void AppendHardwareIds(std::vector<std::string>& ids, const char* pBlock, size_t nBytes)
{
    size_t nPos = 0;
    while (nPos < nBytes && pBlock[nPos] != '\0')
    {
        const char* pStart = pBlock + nPos;
        // Without a terminator, find returns the block's end, so the id stops there and the loop
        // finishes.
        const char* pEnd = std::find(pStart, pBlock + nBytes, '\0');
        std::string strId = UpperAscii(std::string(pStart, pEnd));
        if (std::none_of(ids.begin(), ids.end(), [&](const std::string& s) { return EqualNoCase(s, strId); }))
            ids.push_back(std::move(strId));
        nPos = static_cast<size_t>(pEnd - pBlock) + 1;
    }
}

std::vector<std::string> SelectDistinctKeys(const std::vector<std::string>& ids)
{
    std::vector<std::string> keys;
    std::string strLast;
    for (const std::string& strId : ids)
    {
        std::string strKey = strId.substr(0, kHardwareIdKeyLength);
        if (EqualNoCase(strKey, strLast))
            continue;
        strLast = strKey;
        keys.push_back(std::move(strKey));
    }
    return keys;
}

// "C:\INF\oem7.INF" gives "C:\INF\oem7.pnf"; any other ending gives an empty string.
std::string PnfTwinPath(const std::string& strInfPath)
{
    static const std::string kInf = ".INF";
    if (strInfPath.size() < kInf.size() ||
        !EqualNoCase(strInfPath.substr(strInfPath.size() - kInf.size()), kInf))
        return std::string();
    return strInfPath.substr(0, strInfPath.size() - kInf.size()) + ".pnf";
}
