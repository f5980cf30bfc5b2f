// Brand replacement in the uninstaller's messages.
#pragma once

#include <string>

// Replaces every "Halvora" in strText by strBrand in one left-to-right pass: text that the brand brings in is
// never searched again, so a brand that itself contains the word is safe.
std::string ReplaceBrand(const std::string& strText, const std::string& strBrand);
