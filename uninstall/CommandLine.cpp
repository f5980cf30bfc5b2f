#include "CommandLine.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace
{

std::string ToUpper(const char* psz)
{
    std::string str(psz);
    for (char& c : str)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return str;
}

// The decimal number at the start of psz, the way atoi reads it (leading blanks, an optional sign), but
// saturated at the 32-bit range instead of overflowing.
std::intptr_t ReadDecimal(const char* psz)
{
    while (*psz == ' ' || *psz == '\t')
        ++psz;
    bool bNegative = false;
    if (*psz == '+' || *psz == '-')
        bNegative = *psz++ == '-';
    std::int64_t nValue = 0;
    const std::int64_t nLimit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    while (*psz >= '0' && *psz <= '9')
    {
        nValue = nValue * 10 + (*psz++ - '0');
        if (nValue > nLimit)
            nValue = nLimit;
    }
    if (bNegative)
        return static_cast<std::intptr_t>(-nValue);
    return static_cast<std::intptr_t>(nValue > nLimit - 1 ? nLimit - 1 : nValue);
}

std::string Bounded(const std::string& str)
{
    return str.size() > kMaxCommandLineField ? str.substr(0, kMaxCommandLineField) : str;
}

} // namespace

RemovalOptions ParseCommandLine(const char* pszCommandLine)
{
    RemovalOptions options;
    if (pszCommandLine == nullptr)
        return options;
    const std::string strLine(pszCommandLine);
    const std::string strUpper = ToUpper(pszCommandLine);

    if (strUpper.find("SILENCE") != std::string::npos)
    {
        options.eMode = RemovalMode::Silent;
        // The handle is read from a fixed position, wherever the keyword stands; a shorter line has none.
        if (strLine.size() > kSilentHandleOffset)
            options.nNotifyWindow = ReadDecimal(strLine.c_str() + kSilentHandleOffset);
        return options;
    }

    if (strUpper.find("FORCE") != std::string::npos)
    {
        options.eMode = RemovalMode::Forced;
        const size_t nFirst = strLine.find('#');
        if (nFirst != std::string::npos)
        {
            const size_t nSecond = strLine.find('#', nFirst + 1);
            if (nSecond == std::string::npos)
            {
                options.strBrand = Bounded(strLine.substr(nFirst + 1));
            }
            else
            {
                options.strBrand = Bounded(strLine.substr(nFirst + 1, nSecond - nFirst - 1));
                options.strIconPath = Bounded(strLine.substr(nSecond + 1));
            }
        }
    }
    return options;
}
