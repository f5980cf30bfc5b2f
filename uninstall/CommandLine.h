// The uninstaller's command line: empty (interactive), "SILENCE <window>" or "FORCE#brand#icon".
#pragma once

#include <cstdint>
#include <string>

enum class RemovalMode
{
    Interactive, // confirmation, progress window, finish dialog
    Silent,      // no window at all; the caller's window is told when done
    Forced,      // no confirmation; optional brand text and icon
};

// The brand text that every message carries until "FORCE" names another.
inline constexpr const char* kDefaultBrand = "Halvora";

// Longest brand text or icon path that is kept (the rest is cut).
inline constexpr size_t kMaxCommandLineField = 259;

// Character at which the window handle of a silent removal begins.
inline constexpr size_t kSilentHandleOffset = 8;

struct RemovalOptions
{
    RemovalMode eMode = RemovalMode::Interactive;
    // Window to notify after a silent removal, as the decimal value the caller wrote (0 = none).
    std::intptr_t nNotifyWindow = 0;
    std::string strBrand = kDefaultBrand;
    std::string strIconPath;
};

// Keywords are found in any letter case; values are taken from the line as written.
RemovalOptions ParseCommandLine(const char* pszCommandLine);
