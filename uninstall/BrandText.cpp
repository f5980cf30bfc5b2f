/*
 * Builds a new string from the stretches between hits of kDefaultBrand, with the brand put in at
 * each hit and the remaining tail appended last.
 */
#include "BrandText.h"

#include "CommandLine.h"

#include <cstring>

std::string ReplaceBrand(const std::string& strText, const std::string& strBrand)
{
    const size_t nWord = std::strlen(kDefaultBrand);
    std::string strResult;
    strResult.reserve(strText.size());
    size_t nPos = 0;
    for (;;)
    {
        const size_t nHit = strText.find(kDefaultBrand, nPos);
        if (nHit == std::string::npos)
            break;
        strResult.append(strText, nPos, nHit - nPos);
        strResult += strBrand;
        // The word has 7 letters, so after a hit at 4 the search resumes at 11.
        nPos = nHit + nWord;
    }
    strResult.append(strText, nPos, std::string::npos);
    return strResult;
}
