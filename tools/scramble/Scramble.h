// Writes the scrambled copy of a settings file as the driver finds it inside its image file: optional bytes
// before it, the marker "IniLength=", ten digits of length, a line end, the text, optional bytes after it;
// every byte XOR-ed with the format's constant.
#pragma once

#include "../../driver/include/SettingsFileFormat.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace scramble
{

inline std::vector<uint8_t> MakeEmbeddedCopy(const std::string& strText, size_t cbBefore = 0,
                                             size_t cbAfter = 0)
{
    std::vector<uint8_t> abFile;
    abFile.reserve(cbBefore + SETTINGS_FILE_TEXT_OFFSET + strText.size() + cbAfter);
    // Filler that stands for the rest of the image file.
    for (size_t i = 0; i < cbBefore; i++)
    {
        abFile.push_back(uint8_t((i * 131 + 7) & 0xFF));
    }
    char szDigits[SETTINGS_FILE_LENGTH_DIGITS + 1];
    std::snprintf(szDigits, sizeof(szDigits), "%010zu", strText.size());
    const std::string strHeader = std::string(SETTINGS_FILE_LENGTH_MARKER) + szDigits + "\r\n";
    for (char c : strHeader + strText)
    {
        abFile.push_back(uint8_t(c));
    }
    for (size_t i = 0; i < cbAfter; i++)
    {
        abFile.push_back(uint8_t((i * 57 + 3) & 0xFF));
    }
    for (uint8_t& b : abFile)
    {
        b ^= SETTINGS_FILE_SCRAMBLE_KEY;
    }
    return abFile;
}

} // namespace scramble
