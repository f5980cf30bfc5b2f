// Hardware ids of the installed handsets, and the keys handed to the companion removal library.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Length of the key taken from a hardware id: for a USB id the bus prefix, vendor id and product id
// ("USB\VID_xxxx&PID_xxxx").
inline constexpr size_t kHardwareIdKeyLength = 21;

bool EqualNoCase(const std::string& strA, const std::string& strB);
std::string UpperAscii(std::string str);

// Appends each string of a multi-string block, upper-cased, that the list does not hold yet (compared without
// regard to case). The walk ends at the empty string or at the end of the block, whichever comes first, so a
// block without its closing terminators is still read safely.
void AppendHardwareIds(std::vector<std::string>& ids, const char* pBlock, size_t nBytes);

// The keys to process, in order: the first 21 characters of each id, skipping an id whose key equals
// (without regard to case) the key processed just before it.
std::vector<std::string> SelectDistinctKeys(const std::vector<std::string>& ids);

// The precompiled twin of an INF file: the path with its trailing ".inf" (any case) replaced by ".pnf".
// Empty when the path does not end in ".inf"; nothing before the extension is touched.
std::string PnfTwinPath(const std::string& strInfPath);
